// Registration of every builtin family, in the fixed order a game's function
// numbers depend on. Each family's registrar lives with the subsystem that
// owns its subject; modules that implement names provide their handlers
// first (Builtin_Provide), so a family's rows pick them up by name.
#pragma once

// Called by the header pass of the loader when it meets the header chunk:
// provides every module's handlers, then registers the hook builtins and the
// 21 families, announcing each on the start-up console, then "Fini".
void InitKNLFunctions();

// Every module that implements builtins hands its handlers over here.
void Builtins_ProvideAll();

// Module start-up's part of the table (before the game file is read): the
// camera and view builtins take the first numbers.
void Builtins_InitModuleRows();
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
void TimeSource_RegisterBuiltins();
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
