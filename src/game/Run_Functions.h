// The builtin families' registrars, in the fixed order a game's function
// numbers depend on. Each family's registrar lives with the subsystem that
// owns its subject; modules that implement names provide their handlers
// first (Builtin_Provide), so a family's rows pick them up by name. The
// registration that calls them in that order is the top floor's
// (run/Run_Builtins.h).
#pragma once

// The camera and view builtins: module start-up's part of the table (they
// take the first numbers, before the game file is read).
void Camera_RegisterBuiltins();

// The families' registrars, in the order InitKNLFunctions calls them.
void HighScore_RegisterBuiltins();
void Game_RegisterBuiltins();
void Math_RegisterBuiltins();
void Graphics_RegisterBuiltins();
void File_RegisterBuiltins();
void Resource_RegisterBuiltins();
void Interaction_RegisterBuiltins();
void Graphics3D_RegisterBuiltins();
void Particle_RegisterBuiltins();
void Misc_RegisterBuiltins();
// (TimeSource_RegisterBuiltins comes here: run/TimeSource.h.)
void DS_RegisterBuiltins();
void Sound_RegisterBuiltins();
void Physics_RegisterBuiltins();
void Gamepad_RegisterBuiltins();
void Buffer_RegisterBuiltins();
void VertexBuffer_RegisterBuiltins();
void Network_RegisterBuiltins();
void Shader_RegisterBuiltins();
void VertexFormat_RegisterBuiltins();
void Vemo_RegisterBuiltins();
void Stub_RegisterBuiltins();
void Layer_RegisterBuiltins();
void Rollback_RegisterBuiltins();
void Wallpaper_RegisterBuiltins();
