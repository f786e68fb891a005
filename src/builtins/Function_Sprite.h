// Sprite resource builtins (getters, setters, run-time sprites from files and
// surfaces, copies, merges, PNG saves, collision masks, speeds).
#pragma once

void Sprite_ProvideBuiltins();
