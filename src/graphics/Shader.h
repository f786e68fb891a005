// The game's shaders: the "SHDR" table, each record's GLSL pair compiled
// through the back end, and the current-shader state (select, then apply
// with the built-in uniforms). A record's index is the script's shader
// handle; a shader that failed to compile keeps its handle and its error
// text. Main thread only.
#pragma once
#include <cstdint>

#include "graphics/Graphics_Globals.h"
#include "linux/Graphics_FunctionsM.h"

struct CShader : GLShaderRecord {
    int32_t index = -1;
    const char* name = nullptr;
    int32_t kind = 0;
    const char* texts[8] = {};            // four (vertex, fragment) pairs; pair 1 is GLSL
    const uint8_t* precompiled[6] = {};   // other targets' programs: stored, not used
    int32_t precompiledSize[4] = {};
    uint8_t backEndFlag = 0;
    const char** ownedNames = nullptr;    // attribute names (entries point into the game data)
};

// The lighting state the built-in uniforms upload, supplied by whoever owns
// the lighting builtins.
struct ShaderLighting {
    uint32_t ambient = 0;                 // 0xAABBGGRR
    float direction[8][4] = {};
    float posRange[8][4] = {};
    float colour[8][4] = {};
    float enabled[8] = {};
    bool lightingEnabled = false;
};
using ShaderLightingProvider = void (*)(ShaderLighting* out);
void Shader_SetLightingProvider(ShaderLightingProvider provider);

// Reads a "SHDR" payload; every offset is checked against the image. False
// (with a console line) on a damaged chunk, with the table left empty.
bool Shader_LoadChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize);
// Installs the chunk reader.
void Shader_InstallServices();
void Shader_FreeAll();

int Shader_Count();
CShader* Shader_Get(int index);
bool Shader_Exists(int index);
int Shader_Find(const char* name);
const char* Shader_GetName(int index);

extern CShader* g_ShaderPending;
extern CShader* g_ShaderCurrent;
extern bool g_ShaderChanged;

void Shader_Select(CShader* shader);
void Shader_Apply();

// Registers the shader builtins' handlers (rows: Shader_RegisterBuiltins).
void Shader_ProvideBuiltins();
