// State shared between the modules of the OpenGL back end. Internal.
#pragma once
#include <cstdint>

#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"

#ifndef GL_HALF_FLOAT_OES
#define GL_HALF_FLOAT_OES 0x8D61
#endif
#ifndef GL_TEXTURE_MAX_ANISOTROPY_EXT
#define GL_TEXTURE_MAX_ANISOTROPY_EXT 0x84FE
#endif
#ifndef GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT
#define GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT 0x84FF
#endif

struct CShaderSampler { char* name; int location; int stage; };
struct CShaderUniform { char* name; int location; uint32_t type; int components; int columns; int floats; int arraySize; };

struct CShaderProgram {
    int vertexShader = -1, pixelShader = -1, program = -1;
    char* vertexSource = nullptr;
    char* pixelSource = nullptr;
    CShaderSampler* samplers = nullptr;
    int samplerCount = 0;
    int aPosition = -1, aNormal = -1, aTexCoord = -1, aColour = -1;
    int* attribLocations = nullptr;
    int attribCount = 0;
    int* attribUsages = nullptr;
    int* attribUsageIndices = nullptr;
    // kn_Matrices, kn_BaseTexture, kn_LightingEnabled, kn_VS_FogEnabled,
    // kn_FogStart, kn_RcpFogRange, kn_PS_FogEnabled, kn_FogColour,
    // kn_AlphaTestEnabled, kn_AlphaRefValue, u_LightEnv.* (5)
    int uMatrices = -1, uBaseTexture = -1, uLightingEnabled = -1, uVSFogEnabled = -1, uFogStart = -1,
        uRcpFogRange = -1, uPSFogEnabled = -1, uFogColour = -1, uAlphaTestEnabled = -1, uAlphaRefValue = -1,
        uLightAmbient = -1, uDirLightsDir = -1, uDirLightsColour = -1, uPointLightsPosRange = -1,
        uPointLightsColour = -1;
    CShaderUniform* uniforms = nullptr;
    int uniformCount = 0;
    int matrixCounter = -1;
};

namespace GraphicsInternal {

extern GraphicsCoreHooks g_Core;
extern GraphicsHostHooks g_Host;

// Device (start-up module)
extern int g_TargetWidth, g_TargetHeight;     // size of the bound target
extern int g_Viewport[4];                     // as given (y from the top)
extern int g_WindowW, g_WindowH;              // window back-buffer size
extern bool g_ClearByQuad;
int WindowHeight();

// Render state (state module)
struct RenderValues {
    bool depthTest = false, alphaTest = false, fog = false, lighting = false;
    uint32_t srcColour = GL_ZERO, dstColour = GL_ZERO, srcAlpha = GL_ZERO, dstAlpha = GL_ZERO;
    int cullMode = 0;
    int alphaRef = 0;
    float fogStart = 0.f, fogEnd = 0.f;
    float fogColour[4] = {0, 0, 0, 1};
    int stencilFail = 1, stencilZFail = 1, stencilPass = 1, stencilFunc = 8, stencilRef = 0, stencilReadMask = -1;
};
extern RenderValues g_RS;
struct SamplerValues {
    int mag = 1, min = 1, mip = 1, addrU = 1, addrV = 1;
    float minLod = 0.f, maxLod = 16.f, lodBias = 0.f;
    int maxAniso = 1;
};
extern SamplerValues g_Samplers[8];
extern int g_SamplerCounter;
extern float g_Matrices[5][16];
extern int g_MatrixCounter;
extern int g_LightCount;
extern int g_Builtin[28];          // 0..3 colour, 4..7 textured, 8..11 unlit normals, 12..27 lit
// The handle of built-in slot 0..27, compiled and linked on its first use;
// -1 before the device starts or when the program failed to build.
int BuiltinProgram(int slot);
void ApplySamplerState(CDeviceTexture* tex, int stage);
void ApplyCullMode();
void UploadFogUniforms(CShaderProgram* p);
void UploadLightUniforms(CShaderProgram* p, int count);
void MatrixMultiply(float out[16], const float a[16], const float b[16]);
uint32_t StencilOpGL(int value);
uint32_t CompareGL(int value);
uint32_t BlendGL(int value);
uint32_t BlendAlphaGL(int value);
int RecordedRenderState(int id);

// Batch (batch module)
extern int g_Draws, g_Clears;
// Draws count vertices starting at `vertices`; with indexCount > 0, an
// indexed draw of the 16-bit indices starting at `indices`. Each is a client
// address, or an offset into the GL buffer bound to its target.
void DrawArrays(int kind, int count, uintptr_t vertices, int formatId, uintptr_t indices = 0, int indexCount = 0);
CShaderProgram* BindProgramForFormat(int formatId);
void ForgetBatchTexture(CDeviceTexture* tex);

// Textures (texture module)
extern CDeviceTexture* g_StageTex[8];
extern bool g_StageRebind[8];
extern int g_ActiveStage;
extern CDeviceTexture* g_DefaultTexture;
extern int g_BindCount;
void MakeStageActive(int stage);
void MarkActiveStageRebind();
void DropFromStages(CDeviceTexture* tex);
void BindRaw(int stage, CDeviceTexture* tex);
bool NeedsReupload(CDeviceTexture* tex, int mipMode);
int SamplerStateOf(int stage, int id, bool applied);

// Programs (shader module)
extern int g_CurrentProgram, g_PendingProgram;
extern bool g_PendingSwitch;
CShaderProgram* CurrentProgram();
void UseProgramGL(int glProgram);
void ForgetProgramBinding();
}  // namespace GraphicsInternal
namespace Graphics {
char* BuildShaderSource(int variant, const char* prefix, const char* common, const char* main, bool lit);
}  // namespace Graphics
namespace GraphicsInternal {

// Render targets (surface module)
extern int g_CurrentFramebuffer;
extern int g_TargetFormat;
bool IsCurrentTarget(CDeviceTexture* tex);
void CreateTexture(CDeviceTexture* tex, int width, int height);
void ResetTargets();

}  // namespace GraphicsInternal
