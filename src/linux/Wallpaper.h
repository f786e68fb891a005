// The live-wallpaper link's script names. This host creates no wallpaper
// configuration or subscription objects, so the names only say so.
#pragma once

// Hands the wallpaper builtins' handlers to the builtin table (by name).
void Wallpaper_ProvideBuiltins();
