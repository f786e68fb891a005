// The OpenGL device: start-up and capability probe, the vertex batch,
// render and sampler state, matrices and lights, device textures, GLSL
// programs and render targets. This is the whole interface the graphics core
// uses of the back end. Main thread only (the thread that owns the GL
// context). No GL or X11 headers here: GL enums travel as uint32_t.
//
// Conventions:
// - Matrices are 16 floats, row-vector convention (translation in elements
//   12..14); products read left to right (world x view x projection).
// - Colours are 0xAABBGGRR words (byte 0 red).
// - The back end calls back into the graphics core and the window layer only
//   through the two hook tables below; unset hooks fall back to built-in
//   behaviour so the device also works on its own (tests, tools).
#pragma once
#include <cstdint>

struct CDeviceTexture;
struct CShaderProgram;

// ---------------------------------------------------------------------------
// Capabilities (probed once per Graphics::Init)
struct GLCapabilities {
    int versionMajor = 1, versionMinor = 0;
    char* glslVersion = nullptr;             // owned; "0" when the driver has none
    int maxTextureSize = 2048;
    int maxViewportSide = 16384;             // the smaller of GL_MAX_VIEWPORT_DIMS
    bool vbos = true;
    bool mapBufferRange = false;             // glMapBufferRange (GL 3.0 or the extension)
    bool npotTextures = true;
    bool depth24 = true;
    bool packedDepthStencil = true;
    bool stencil8 = false;
    bool lodRange = true;
    bool lodBias = true;
    bool anisotropic = false;
    int maxAnisotropy = 1;
    bool halfFloat4 = false;                 // surface format 14 (and 9 with halfFloat12)
    bool float4 = false;                     // surface format 15 (and 10 with float12)
    bool halfFloat12 = false;
    bool float12 = false;
    bool unorm8_12 = false;                  // formats 12 and 13
    bool sizedHalfFloat = false;             // GL_R16F / GL_RGBA16F
    bool sizedFloat = false;                 // GL_R32F / GL_RGBA32F
    bool sizedUnorm8 = false;                // GL_R8 / GL_RG8
};
extern GLCapabilities g_GLCaps;

// Device-wide facts the graphics core reads.
extern bool g_GraphicsReady;     // set by Graphics::Init
extern int g_VerticalSign;       // +1 while the window is the target, -1 for a surface
extern int g_FrameCount;         // advanced once per frame by Graphics::StartFrame

// ---------------------------------------------------------------------------
// Device textures
enum : uint32_t {
    KN_TEX_DEPTH = 0x01,        // render target wants a depth-stencil buffer (with 0x08)
    KN_TEX_NOSCALE = 0x02,      // exempt from the core's texture down-scaling
    KN_TEX_NPOT = 0x04,         // a side is not a power of two (or is 0)
    KN_TEX_STENCIL = 0x08,
    KN_TEX_WANTMIPS = 0x10,     // mip levels wanted (mip mode 2); set by the graphics core
    KN_TEX_HASMIPS = 0x20,      // a mip chain was built for the current GL texture
    KN_TEX_RGBA32 = 0x40,       // uploaded from 32-bit RGBA pixels
    KN_TEX_RESIDENT = 0x80,     // uploaded and reported to the texture group status
    KN_TEX_KEEP = 0x100,        // graphics core's own "keep when flushing" mark; not used here
    KN_TEX_FAILED = 0x200,      // its image could not be decoded: never decoded again, the default stands in
};
// Creation flags of Graphics::AllocateTexture.
enum : int { KN_ALLOC_RENDERTARGET = 2, KN_ALLOC_DEPTH = 4 };

struct CDeviceTexture {
    int format = 6;              // surface format id 0..15
    int width = 0, height = 0;
    int levels = 0;              // levels hint given at allocation (stored only)
    int textureId = -1;          // graphics core's texture-table index
    uint32_t flags = 0;
    int glTexture = -1;          // -1 when not resident
    int framebuffer = -1;
    int depthStencilRB = -1;
    int stencilRB = -1;
    // Sampler parameters last applied to this texture.
    int cMag = -1, cMin = -1, cMip = -1, cAddrU = -1, cAddrV = -1;
    float cMinLod = -1.f, cMaxLod = -1.f, cLodBias = -1.f;
    int cMaxAniso = -1;
    bool applyAll = true;
    int appliedCounter = -1;
    uint8_t* pixelBlock = nullptr;   // owned CPU pixels, texture format, top row first
    uint8_t* pixels = nullptr;       // where pixels are read and written
    const uint8_t* source = nullptr; // encoded image (see Graphics::CreateTextureFromImage)
    uint32_t sourceSize = 0;
    CDeviceTexture* next = nullptr;  // list of textures made from images
};

// Filled by the texture creators.
struct DeviceTextureInfo {
    int width = 0, height = 0;
    int bitsPerPixel = 0;
    int mipLevels = 0;
    int textureId = -1;
    int format = 6;
};

// ---------------------------------------------------------------------------
// Vertices
// Primitive kinds: 1 points, 2 lines, 3 line strip, 4 triangles,
// 5 triangle strip, 6 triangle fan.
// Vertex format ids: 16, 24, 36 for the built-in layouts below, or an id with
// bit 0x1000000 naming a vertex format of the graphics core.
enum : int { KN_VF_POSCOLOUR = 16, KN_VF_POSCOLOURUV = 24, KN_VF_POSNORMALCOLOURUV = 36,
             KN_VF_CUSTOM_BIT = 0x1000000 };

struct Vertex_PosColour { float x, y, z; uint32_t colour; };
struct Vertex_PosColourUV { float u, v; uint32_t colour; float x, y, z; };
struct Vertex_PosNormalColourUV { float x, y, z; float nx, ny, nz; uint32_t colour; float u, v; };
static_assert(sizeof(Vertex_PosColour) == 16 && sizeof(Vertex_PosColourUV) == 24 &&
              sizeof(Vertex_PosNormalColourUV) == 36, "vertex layouts");

// A vertex format of the graphics core, as the back end sees it. The core's
// CVertexFormat may derive from this. Element types: 1..4 float x1..x4,
// 5 colour (4 normalised bytes), 6 four bytes. Usages: 1 position,
// 2 colour, 3 normal, 4 texture coordinate (others ignored).
struct GLVertexElement { int offset; int type; int usage; };
struct GLVertexAttribDesc { uint32_t glType; int components; bool normalised; int usageIndex; };
struct GLVertexFormat {
    int elementCount = 0;
    const GLVertexElement* elements = nullptr;
    int stride = 0;
    GLVertexAttribDesc* attribs = nullptr;   // made by Graphics::BuildVertexFormatAttributes
};

// A frozen vertex buffer in a GL buffer object.
struct CVertexBufferObject {
    int usage = 0;               // 2: rewritten often (stream), else static
    uint32_t* glBuffer = nullptr; // heap-held GL name, null when none
    int formatId = 0;
    int stride = 0;
    int vertexCount = 0;
    uint64_t reserved = 0;

    bool Create(int formatId, int vertexCount, int usageFlags);
    void Upload(const void* bytes, uint32_t size);
    bool IsValid() const;
    void Delete();
};

// ---------------------------------------------------------------------------
// Shaders. The graphics core's shader record derives from (or embeds) this;
// Graphics::ShaderLoad reads the sources and attribute names and fills the rest.
struct GLShaderRecord {
    const char* vertexSource = nullptr;   // GLSL
    const char* pixelSource = nullptr;
    int attributeCount = 0;
    const char* const* attributeNames = nullptr;
    char* errorText = nullptr;            // compile/link log, KN_ALLOC'd; the record frees it with KN_FREE
    int failingStage = 0;                 // 0 vertex (or link), 1 pixel
    int program = -1;                     // program-table handle, -1 when not linked
    int baseTextureStage = -1;            // stage of kn_BaseTexture, -1 when none
    // Uniform-table indices (-1 when absent).
    int uMatrices = -1, uLightsDirection = -1, uLightsPosRange = -1, uLightsColour = -1,
        uAmbientColour = -1, uLightingEnabled = -1;
};

// ---------------------------------------------------------------------------
// Hooks into the graphics core (render-state manager, texture table, image
// decoders). Any member left null gets the default described beside it.
enum : int { KN_IMAGE_PNG = 1, KN_IMAGE_GIF = 2, KN_IMAGE_JPEG = 3, KN_IMAGE_QOIF = 4 };

struct GraphicsCoreHooks {
    // RenderStateManager: any-dirty flag (default false) and its Flush,
    // which sends dirty states to Graphics::SetRenderState / SetSamplerState
    // (default: nothing).
    bool (*stateDirty)() = nullptr;
    void (*flushState)() = nullptr;
    // Used by Graphics::Clear. Default: a small stack of the values last given
    // to Graphics::SetRenderState, applied directly.
    void (*pushState)() = nullptr;
    void (*popState)() = nullptr;
    void (*setRenderState)(int id, int value) = nullptr;
    // Wanted / last applied sampler value of a stage (id 9 "mipenable");
    // default: what Graphics::SetSamplerState last received (mipenable 0).
    int (*getSamplerState)(int stage, int id) = nullptr;
    int (*getAppliedSamplerState)(int stage, int id) = nullptr;
    void (*setStageTexture)(int stage, CDeviceTexture* tex) = nullptr;
    void (*forgetTexture)(CDeviceTexture* tex) = nullptr;
    // Texture table: group status after an upload or flush; debug lines.
    void (*updateGroupStatus)(int textureId) = nullptr;
    void (*textureDebug)(CDeviceTexture* tex, bool unpacked) = nullptr;
    void (*flushAllTextures)() = nullptr;            // GR_Texture_Flush(true)
    int (*textureScale)() = nullptr;                 // default 1
    // True when an encoded image lies in memory the texture must not free
    // (game data, embedded images). Default: the texture owns it (KN_FREE).
    bool (*isExternalImage)(const void* p) = nullptr;
    // Image decoders (kind KN_IMAGE_*). decode returns 32-bit RGBA pixels
    // released with freeImage; readHeader gives the size without decoding.
    uint8_t* (*decodeImage)(int kind, const uint8_t* data, uint32_t size, int* w, int* h, bool allowScale) = nullptr;
    void (*freeImage)(int kind, uint8_t* pixels) = nullptr;
    bool (*readImageHeader)(int kind, const uint8_t* data, uint32_t size, int* w, int* h) = nullptr;
    // Vertex formats with bit 0x1000000 (VertexFormat_Find).
    const GLVertexFormat* (*findVertexFormat)(int id) = nullptr;
    // View or projection changed (g_ViewProjChanged).
    void (*viewProjChanged)() = nullptr;
    // Script error from a uniform setter; default prints the message.
    void (*raiseError)(const char* message) = nullptr;
};

// Hooks into the window layer. Defaults in brackets.
struct GraphicsHostHooks {
    // Making and freeing the screen target [through Window_CreateScreenTarget
    // and Window_FreeScreenTarget, with the back end's own render-target
    // texture registered as the window layer's screen-target hooks].
    bool (*createScreenTarget)(int w, int h) = nullptr;
    void (*freeScreenTarget)() = nullptr;
    int (*windowHeight)() = nullptr;                 // [device size of the last screen target / SetWindowSize]
    void (*setVsync)(int interval) = nullptr;        // Window_SetVsyncHook [nothing]
    void (*resetDevice)() = nullptr;                 // GraphicsResetM [nothing]
    void (*platformEndFrame)() = nullptr;            // Platform_EndFrame [nothing]
    // Debug overlay markers [nothing].
    void (*overlayInit)() = nullptr;
    void (*overlayBeginFrame)() = nullptr;
    void (*overlayEndFrame)() = nullptr;
    void (*overlayPushMarker)(const char* name, uint32_t colour) = nullptr;
    void (*overlayPopMarker)() = nullptr;
};

namespace Graphics {

void SetCoreHooks(const GraphicsCoreHooks& hooks);
void SetHostHooks(const GraphicsHostHooks& hooks);
// Sets only the overlay hooks (the overlay installs them after the host's set).
void SetOverlayHooks(void (*init)(), void (*beginFrame)(), void (*endFrame)(),
                     void (*pushMarker)(const char* name, uint32_t colour), void (*popMarker)());

// ---- Device start-up, probe, frame, viewport ------------------------------
// Requires a current GL context. flags bit 3 and bit 4 are kept as device
// options for the graphics core (GetDeviceOptions).
bool Init(int width, int height, int flags);
void AfterInit();
void Shutdown();
void ProbeCapabilities();
// Version text parsing: first run of digits is the major, the run after the
// one character behind it the minor. False when both were not found.
bool ParseGLVersion(const char* text, int* major, int* minor);
// Whole-word test of an extension name in an extension list.
bool HasExtension(const char* list, const char* name);
bool IsSurfaceFormatSupported(int format);
bool SupportsShaders();
int GetDeviceOptions();          // bit 0: flags bit 3, bit 1: flags bit 4 given to Init
void StartFrame();
void EndFrame();
bool IsInFrame();
bool RequestSwap();
void SetViewport(int x, int y, int w, int h);
void GetViewport(int* x, int* y, int* w, int* h);
void SetScissor(int x, int y, int w, int h);
void SetVsync(int interval);
bool ResetDevice();
bool RecreateScreen();
void SetWindowSize(int w, int h);   // window back-buffer size used for flips
int GetClipMethod();
void AfterStateReset(int flag);
// Clear through a drawn quad in place of glClear ("-intel").
void SetClearByQuad(bool on);
CDeviceTexture* GetScreenTarget();
// Forget which program, textures, stage and framebuffer GL has bound, after
// code outside the back end (debug overlay, video) touched them; the next
// uses bind again. Render state is re-sent by the graphics core's ForceFlush.
void ForgetGLBindings();

// ---- Vertex batch ----------------------------------------------------------
void* AllocVerts(int kind, CDeviceTexture* tex, int formatId, int count);
// Reserves vertexCount vertices and indexCount indices of an indexed triangle
// list: *indices is where the indices go, each plus *base (the batch place of
// the first vertex reserved). Null when no batch holds that many vertices.
void* AllocIndexedVerts(CDeviceTexture* tex, int formatId, int vertexCount, int indexCount, uint16_t** indices,
                        int* base);
// How a quad's four vertices make its two triangles, as indices into the
// four: split 0 cuts along the diagonal 0-2, splits 1 and 2 along 1-3 (with
// the second triangle's vertices in two orders, as part and tile draws send
// them).
constexpr int kQuadSplits = 3;
constexpr uint8_t kQuadSplitOrder[kQuadSplits][6] = {{0, 1, 2, 2, 3, 0}, {0, 1, 3, 1, 2, 3}, {0, 1, 3, 3, 1, 2}};
// Reserves quads * 4 vertices, each four drawn as the triangles
// kQuadSplitOrder[split] through a fixed index list. Null when no batch
// holds them (or the split is unknown).
void* AllocQuads(CDeviceTexture* tex, int formatId, int quads, int split);
void ReturnVerts(int n);
void Flush();
void ResetBatch();
int GetMaxBatchVerts();           // 16384
int GetMaxBatchBytes();           // 589824
bool CanUseVertexBufferObjects();
// How batches reach GL: from client memory, or streamed into a GL buffer
// through glMapBufferRange or through glBufferSubData. Read from
// KN_GL_VERTEX_STREAM ("client", "map" or "subdata") on first use; tests
// may set it (flush first).
enum class VertexStream { Client, Map, SubData };
VertexStream GetVertexStream();
void SetVertexStream(VertexStream mode);
// Deletes the GL buffers batches are streamed through (the context is going).
void FreeStreamBuffers();
inline bool SupportsVertexBufferObjects() { return CanUseVertexBufferObjects(); }
void BuildVertexFormatAttributes(GLVertexFormat* format);
void FreeVertexFormatAttributes(GLVertexFormat* format);
bool CreateVertexBufferObject(CVertexBufferObject* vbo, int formatId, int vertexCount, int usage);
void UploadVertexBufferObject(CVertexBufferObject* vbo, const void* data, uint32_t size);
bool HasVertexBufferObject(const CVertexBufferObject* vbo);
void DeleteVertexBufferObject(CVertexBufferObject* vbo);
void SubmitVertexBuffer(int kind, int vertexCount, int formatId, CDeviceTexture* tex, CVertexBufferObject* vbo);
inline void DrawVertexBufferObject(int kind, int vertexCount, int formatId, CDeviceTexture* tex,
                                   CVertexBufferObject* vbo) {
    SubmitVertexBuffer(kind, vertexCount, formatId, tex, vbo);
}
struct BatchStats { int frameVerts; int flushes; int peak; int draws; int binds; int clears; };
BatchStats GetBatchStats();

// ---- Render state, samplers, matrices, lights ------------------------------
// Render-state ids 1..35 (others ignored). Fog start/end are float bit patterns.
void SetRenderState(int id, int value);
// Sampler ids: 0 mag, 1 min, 2 addressu, 3 addressv, 4 mipfilter,
// 5 min LOD, 6 max LOD, 7 LOD bias (5..7 float bit patterns), 8 maxaniso.
void SetSamplerState(int stage, int id, int value);
void ActivateStage(int stage);
void GetMatrix(int index, float out[16]);   // 0 view, 1 projection, 2 world, 3 world-view, 4 wvp
void SetMatrix(int index, const float m[16]);
void SetMatrices(const float* world, const float* view, const float* projection);
// flags bit 0 colour, bit 1 depth and stencil.
void Clear(uint32_t colour, int stencil, int flags, float depth);
void SetAmbientLight(uint32_t colour);
void SetDirectionalLight(int light, uint32_t colour, float x, float y, float z);
void SetPointLight(int light, uint32_t colour, float x, float y, float z, float range);
void EnableLight(int light, bool on);
// Makes the built-in programs available on a started device; each one is
// compiled on its first use.
void CreateBuiltinPrograms();
void ResetBuiltinPrograms();
// Built-in program handle (compiled now if it was not yet): family 0
// colour-only, 1 textured, 2 unlit with normals, 3 lit; variant as in the
// family (lit: lights exponent x 4 + fog + 2 x alpha test).
int GetBuiltinProgram(int family, int variant);
// How many built-in programs were built (or tried) since the device started.
int GetBuiltinProgramsBuilt();

// ---- Device textures -------------------------------------------------------
int BytesPerPixel(int format);
bool GetTextureFormatGL(int format, uint32_t* internalFormat, uint32_t* glFormat, uint32_t* glType);
CDeviceTexture* AllocateTexture(int width, int height, int levels, int creationFlags, int format);
// Keeps (does not copy) the encoded bytes; frees them with the texture unless
// the core's isExternalImage hook claims them. scale: allow down-scaling.
CDeviceTexture* CreateTextureFromImage(const void* data, uint32_t size, DeviceTextureInfo* info, int format,
                                       bool scale);
CDeviceTexture* CreateTextureFromPixels(const void* pixels, uint32_t byteLength, int width, int height,
                                        DeviceTextureInfo* info, int format);
bool CopySurface(CDeviceTexture* tex, int width, int height, const void* pixels, uint32_t byteLength,
                 int format);
inline bool CopySurface(CDeviceTexture* tex, int /*unused*/, int width, int height, const void* pixels,
                        uint32_t byteLength, int format) {
    return CopySurface(tex, width, height, pixels, byteLength, format);
}
void UploadTexture(CDeviceTexture* tex, bool bindDefaultFirst, int mipMode, const uint8_t* pixels, int width,
                   int height);
void PrefetchTexture(CDeviceTexture* tex);
void UploadTexturePixels(CDeviceTexture* tex, const uint8_t* pixels, int width, int height);
inline void PreloadTexture(CDeviceTexture*) {}
inline void SetTexturePriority(CDeviceTexture*, int) {}
void SetTexture(int stage, CDeviceTexture* tex);
void BindDefaultTexture();
CDeviceTexture* GetDefaultTexture();
void FlushTexture(CDeviceTexture* tex);
void FreeTexture(CDeviceTexture* tex);
bool UpdateTextureFromPixels(CDeviceTexture* tex, int x, int y, int width, int height);
inline bool UploadTextureRect(CDeviceTexture* tex, int x, int y, int w, int h) {
    return UpdateTextureFromPixels(tex, x, y, w, h);
}
void WriteTexturePixels(CDeviceTexture* tex, const void* pixels, int x, int y, int width, int height);
// For the PNG loading job: colour type 2 is RGB, otherwise RGBA; the GL name
// goes to *glNameOut.
void CreateTextureFromRows(int* glNameOut, int colourType, int width, int height, int stride, int bitDepth,
                           const uint8_t* pixels);
int GetMaxTextureSize();
void CreateDefaultTexture();
void FreeDefaultTexture();
CDeviceTexture* GetTextureList();

// ---- Shader programs -------------------------------------------------------
int AddProgram(const char* vertexSource, const char* pixelSource, char** errorOut, int* stageOut,
               int attributeCount, const char* const* attributeNames);
CShaderProgram* GetProgram(int index);
int GetProgramCount();
bool ShaderLoad(GLShaderRecord* shader);
void ShaderSelect(GLShaderRecord* shader);    // null: back to the built-in programs
inline void SetShader(GLShaderRecord* shader) { ShaderSelect(shader); }
GLShaderRecord* GetCurrentShader();
void ApplyPendingProgram();
int GetCurrentProgramIndex();
void RestorePrograms();
void DeleteProgramObjects();
void FreePrograms();
int ShaderGetUniform(const GLShaderRecord* shader, const char* name);
int ShaderGetSamplerIndex(const GLShaderRecord* shader, const char* name);
bool ShaderSetUniformI(int index, int count, float x, float y, float z, float w);
bool ShaderSetUniformF(int index, int count, float x, float y, float z, float w);
bool ShaderSetUniformMatrix(int index, int count, const float* matrices);
bool ShaderSetUniformFArray(int index, int n, const float* values);
bool ShaderSetUniformIArray(int index, int n, const int* values);

// ---- Render targets and read-back ------------------------------------------
bool PushRenderTarget();
bool SetRenderTarget(int index, CDeviceTexture* tex);
bool PopRenderTarget();
inline bool PushRenderTargets() { return PushRenderTarget(); }
inline bool PopRenderTargets() { return PopRenderTarget(); }
int GetRenderTargetDepth();
int GetTargetFormat();
// Copies a render-target texture of the window's size onto the window, its
// first row at the top: what a full-window quad of it draws with blending,
// tests and fog off (a straight copy of every pixel), without shading a
// window of fragments. Answers false, having done nothing, when the copy
// could differ from that quad or cannot be made: another target is bound, a
// game shader is current, colour writes are masked, the sizes differ, or the
// driver (before GL 3.0) has no framebuffer blit.
bool CopyTargetToWindow(CDeviceTexture* tex);
// Whether CopyTargetToWindow would copy the texture now (it flushes the
// pending vertices, nothing else).
bool CanCopyTargetToWindow(CDeviceTexture* tex);
// Pixels of the current target; the result's first row is the top of the
// rectangle. KN_FREE the block. *format receives the target format.
uint8_t* ReadScreenPixels(int x, int y, int width, int height, int* format);
// Screen read clamped to (screenW, screenH): the rectangle shrinks to fit
// and *w, *h report what was read; null when nothing is left.
uint8_t* ReadScreenPixels(int screenW, int screenH, int x, int y, int* w, int* h, int* format);
// Rows in GL order (bottom row first), texture format.
uint8_t* ReadSurfacePixels(CDeviceTexture* tex, int x, int y, int width, int height);
uint8_t* ReadTexturePixels(CDeviceTexture* tex, int x, int y, int width, int height);
void BlitSurface(CDeviceTexture* dest, int x, int y, CDeviceTexture* src, int srcX, int srcY, int width,
                 int height);

}  // namespace Graphics

// The name the graphics core uses for loading a shader record.
inline bool Shader_Load(GLShaderRecord* shader) { return Graphics::ShaderLoad(shader); }
