// The live-wallpaper link's script names. This host creates no wallpaper
// configuration or subscription objects, so the names only say so.
#pragma once

// Hands the wallpaper builtins' handlers to the builtin table (by name).
void Wallpaper_ProvideBuiltins();
// Installs the start-up hook that, in wallpaper mode, opens the link to the
// wallpaper host and reads its messages every step.
void Wallpaper_Install();
