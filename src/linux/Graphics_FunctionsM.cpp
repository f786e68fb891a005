// Device start-up, capability probe, frame bracket, viewport and scissor.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "linux/Graphics_InternalM.h"
#include "linux/Window_X11.h"

// Brings the GL device up and down, brackets each frame and maps top-down rectangles onto GL's
// bottom-up window space. Init sets the fixed state, has ProbeCapabilities fill this record,
// clears the cached bindings, and only then creates the screen target, default texture and
// programs. Shutdown releases them again. StartFrame and EndFrame share s_inFrame, so each acts
// only when the other has run. The host hooks replace or extend the window layer's part, and the
// window and target sizes kept here follow the screen target.
GLCapabilities g_GLCaps;
bool g_GraphicsReady = false;
// With 1, SetViewport and SetScissor flip y from top-down to bottom-up; with another value they
// pass y through as given.
int g_VerticalSign = 1;
int g_FrameCount = 0;

namespace GraphicsInternal {
GraphicsCoreHooks g_Core;
GraphicsHostHooks g_Host;
// Size of the surface being drawn to. It follows the window size only while no render target is
// pushed.
int g_TargetWidth = 0, g_TargetHeight = 0;
int g_Viewport[4] = {0, 0, 0, 0};
int g_WindowW = 640, g_WindowH = 480;
bool g_ClearByQuad = false;

// The host's answer takes precedence; g_WindowH serves when no hook is set.
int WindowHeight() { return g_Host.windowHeight ? g_Host.windowHeight() : g_WindowH; }
}  // namespace GraphicsInternal

using namespace GraphicsInternal;

namespace {
// True from StartFrame to the very end of EndFrame, so the end-of-frame hooks still run inside the
// frame.
bool s_inFrame = false;
int s_deviceOptions = 0;
CDeviceTexture* s_screenTarget = nullptr;

// The copy includes the terminator and belongs to the caller, who releases it with KN_FREE.
char* CopyText(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* c = static_cast<char*>(KN_ALLOC(n));
    std::memcpy(c, s, n);
    return c;
}

#ifdef KN_SANITIZED
// Sanitizer builds: keep the GL driver modules loaded until the process
// ends. Closing the display unloads them, and the driver's own leaks would
// then be reported with stacks that name no module, so the leak
// suppressions for system libraries could not match them.
int PinDriverModule(struct dl_phdr_info* info, size_t, void*) {
    const char* name = info->dlpi_name;
    // The main program is listed with an empty name, hence the test on the first character.
    // RTLD_NOLOAD finds a module only if it is already loaded, and RTLD_NODELETE then keeps it
    // mapped after later closes.
    if (name && *name && (std::strstr(name, "_dri.so") || std::strstr(name, "libLLVM") ||
                          std::strstr(name, "libGLX_mesa") || std::strstr(name, "libglapi")))
        dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    // A value other than zero would end the walk before the remaining modules were seen.
    return 0;
}
void PinDriverModules() { dl_iterate_phdr(PinDriverModule, nullptr); }
#else
void PinDriverModules() {}
#endif

// The minor number counts only when the major numbers are equal: 3.0 passes a test for 2.1, while
// 2.0 does not.
bool AtLeast(int major, int minor) {
    return g_GLCaps.versionMajor > major || (g_GLCaps.versionMajor == major && g_GLCaps.versionMinor >= minor);
}

// The screen target the window layer asks for at start-up and after every
// display reset; the device size it has just set is the window's drawing size.
bool MakeScreenTargetTexture(int w, int h) {
    g_WindowW = g_DeviceWidth > 0 ? g_DeviceWidth : w;
    g_WindowH = g_DeviceHeight > 0 ? g_DeviceHeight : h;
    // While a render target is pushed, the target size describes that surface and must not be
    // overwritten with the window's.
    if (Graphics::GetRenderTargetDepth() == 0) {
        g_TargetWidth = g_WindowW;
        g_TargetHeight = g_WindowH;
    }
    // The previous texture goes first, since the pointer is about to be replaced; a failed
    // allocation leaves it null.
    if (s_screenTarget) Graphics::FreeTexture(s_screenTarget);
    s_screenTarget = Graphics::AllocateTexture(w, h, 1, KN_ALLOC_RENDERTARGET, 6);
    return s_screenTarget != nullptr;
}

// Clearing the pointer keeps a second call, or the next MakeScreenTargetTexture, from freeing the
// same texture again.
void FreeScreenTargetTexture() {
    if (s_screenTarget) Graphics::FreeTexture(s_screenTarget);
    s_screenTarget = nullptr;
}

// A host hook takes over completely. Otherwise the two callbacks have to be registered before the
// window layer is asked for the target, because it obtains the texture through them; the result is
// then read from s_screenTarget.
bool CreateScreenTarget(int w, int h) {
    if (g_Host.createScreenTarget) return g_Host.createScreenTarget(w, h);
    Window_SetScreenTargetHooks(MakeScreenTargetTexture, FreeScreenTargetTexture);
    Window_CreateScreenTarget(w, h);  // ends the process when it cannot be made
    return s_screenTarget != nullptr;
}

void FreeScreenTarget() {
    if (g_Host.freeScreenTarget) g_Host.freeScreenTarget();
    else Window_FreeScreenTarget();
}
}  // namespace

namespace Graphics {

void SetCoreHooks(const GraphicsCoreHooks& hooks) { g_Core = hooks; }
// Replaces the whole set, overlay entries included, so it has to come before SetOverlayHooks or
// those are lost.
void SetHostHooks(const GraphicsHostHooks& hooks) { g_Host = hooks; }

void SetOverlayHooks(void (*init)(), void (*beginFrame)(), void (*endFrame)(),
                     void (*pushMarker)(const char* name, uint32_t colour), void (*popMarker)()) {
    g_Host.overlayInit = init;
    g_Host.overlayBeginFrame = beginFrame;
    g_Host.overlayEndFrame = endFrame;
    g_Host.overlayPushMarker = pushMarker;
    g_Host.overlayPopMarker = popMarker;
}

// Takes the first two runs of digits, skipping any text in front: "OpenGL ES 3.2" gives 3 and 2,
// "4.6.0" gives 4 and 6. Null, or text with fewer than two numbers, returns false and leaves both
// outputs untouched.
bool ParseGLVersion(const char* text, int* major, int* minor) {
    if (!text) return false;
    const char* p = text;
    while (*p && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (!*p) return false;
    int maj = std::atoi(p);
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (!*p) return false;
    ++p;  // the separator behind the major number
    while (*p && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (!*p) return false;
    *major = maj;
    *minor = std::atoi(p);
    return true;
}

// A hit counts only if the name ends there. Looking for GL_EXT_texture, the hit inside
// GL_EXT_texture3D is followed by a 3, so the search moves on past it.
bool HasExtension(const char* list, const char* name) {
    if (!list || !name || !*name) return false;
    size_t n = std::strlen(name);
    const char* p = list;
    while ((p = std::strstr(p, name)) != nullptr) {
        unsigned char after = static_cast<unsigned char>(p[n]);
        if (!std::isalnum(after) && after != '_') return true;
        p += n;
    }
    return false;
}

// Needs a current context, and runs again on each Init. Limits start from their stored values, so
// a query that writes nothing leaves the old limit standing.
void ProbeCapabilities() {
    GLApi& gl = *g_GL;
    const char* version = reinterpret_cast<const char*>(gl.GetString(GL_VERSION));
    g_pConsole->Output("OpenGL: version string %s\n", version ? version : "");
    // The string is an owned copy from an earlier probe and would leak on a restart.
    if (g_GLCaps.glslVersion) KN_FREE(g_GLCaps.glslVersion);
    g_GLCaps.glslVersion = nullptr;
    const char* vendor = reinterpret_cast<const char*>(gl.GetString(GL_VENDOR));
    g_pConsole->Output("OpenGL: vendor string %s\n", vendor ? vendor : "");
    GLint maxTex = g_GLCaps.maxTextureSize;
    gl.GetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTex);
    g_GLCaps.maxTextureSize = maxTex;
    GLint viewport[2] = {g_GLCaps.maxViewportSide, g_GLCaps.maxViewportSide};
    gl.GetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    // Keeps the smaller side, so one number bounds both directions: 16384 by 8192 is stored as
    // 8192.
    if (viewport[0] > 0 && viewport[1] > 0) g_GLCaps.maxViewportSide = std::min(viewport[0], viewport[1]);

    const char* glsl = reinterpret_cast<const char*>(gl.GetString(GL_SHADING_LANGUAGE_VERSION));
    if (glsl) {
        g_GLCaps.glslVersion = CopyText(glsl);
        g_pConsole->Output("OpenGL GLSL: version string %s\n", glsl);
    } else {
        g_pConsole->Output("Error finding GLSL version, using 0\n");
        // The fallback is allocated as well, so that KN_FREE applies to this field in either case.
        g_GLCaps.glslVersion = CopyText("0");
    }

    int major = 0, minor = 0;
    bool skipToVbo = false;
    if (ParseGLVersion(version, &major, &minor)) {
        g_GLCaps.versionMajor = major;
        g_GLCaps.versionMinor = minor;
        g_pConsole->Output("OpenGL version - detected %d.%d\n", major, minor);
    } else {
        g_pConsole->Output("OpenGL version - could not detect\n");
        if (version) {
            if (std::strstr(version, "OpenGL ES-CM 1.1")) g_GLCaps.versionMajor = 1, g_GLCaps.versionMinor = 1;
            if (std::strstr(version, "OpenGL ES 2.0")) g_GLCaps.versionMajor = 2, g_GLCaps.versionMinor = 0;
            if (std::strstr(version, "OpenGL ES 3.2")) g_GLCaps.versionMajor = 3, g_GLCaps.versionMinor = 2, skipToVbo = true;
        }
    }
    (void)skipToVbo;
    if (AtLeast(1, 1)) {
        g_GLCaps.vbos = true;
        g_pConsole->Output("OpenGL: VBOs supported\n");
        if (AtLeast(2, 0)) {
            g_GLCaps.npotTextures = true;
            g_pConsole->Output("OpenGL: Non-power-of-two textures supported\n");
        }
    }

    const char* ext = reinterpret_cast<const char*>(gl.GetString(GL_EXTENSIONS));
    // Mapping a buffer range is core from 3.0, so the extension matters only for older contexts.
    // The list may be null, as core profiles no longer return it as one string.
    g_GLCaps.mapBufferRange = AtLeast(3, 0) || (ext && HasExtension(ext, "GL_ARB_map_buffer_range"));
    if (ext) {
        if (HasExtension(ext, "GL_OES_depth24")) {
            g_GLCaps.depth24 = true;
            g_pConsole->Output("OpenGL: 24bit depth supported\n");
        }
        if (HasExtension(ext, "GL_OES_packed_depth_stencil")) {
            g_GLCaps.packedDepthStencil = true;
            g_pConsole->Output("OpenGL: packed 24bit depth/8bit stencil supported\n");
        }
        if (HasExtension(ext, "GL_OES_stencil8")) {
            g_GLCaps.stencil8 = true;
            g_pConsole->Output("OpenGL: seperate 8bit stencil supported\n");
        }
        if (HasExtension(ext, "GL_EXT_texture_filter_anisotropic")) {
            // Empties the error queue first; an old error would otherwise be blamed on the
            // anisotropy call tested below.
            while (gl.GetError() != GL_NO_ERROR) {
            }
            // A throwaway texture takes the trial setting, so no texture in use has its parameters
            // changed.
            GLuint t = 0;
            gl.GenTextures(1, &t);
            gl.BindTexture(GL_TEXTURE_2D, t);
            gl.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 1.0f);
            if (gl.GetError() == GL_NO_ERROR) {
                g_GLCaps.anisotropic = true;
                GLfloat maxAniso = 1.f;
                gl.GetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &maxAniso);
                g_GLCaps.maxAnisotropy = static_cast<int>(maxAniso);
                g_pConsole->Output("Anisotropic filtering supported, max aniso %d\n", g_GLCaps.maxAnisotropy);
            }
            gl.BindTexture(GL_TEXTURE_2D, 0);
            gl.DeleteTextures(1, &t);
        }
        if (HasExtension(ext, "GL_OES_texture_npot")) {
            g_GLCaps.npotTextures = true;
            g_pConsole->Output("OpenGL: Non-power-of-two textures supported (through extension)\n");
        }
    }
    // These formats are judged by version alone, without looking at the extension list.
    if (AtLeast(3, 0)) {
        g_GLCaps.unorm8_12 = g_GLCaps.sizedUnorm8 = true;
        g_GLCaps.halfFloat4 = g_GLCaps.halfFloat12 = g_GLCaps.sizedHalfFloat = true;
        g_GLCaps.float4 = g_GLCaps.float12 = g_GLCaps.sizedFloat = true;
        g_pConsole->Output("OpenGL: 1 and 2 channel integer surface formats supported\n");
        g_pConsole->Output("OpenGL: 4 channel half-float surface formats supported\n");
        g_pConsole->Output("OpenGL: 1 and 2 channel half-float surface formats supported\n");
        g_pConsole->Output("OpenGL: 4 channel float surface formats supported\n");
        g_pConsole->Output("OpenGL: 1 and 2 channel float surface formats supported\n");
    }
}

// Formats 6 and 11 need no capability. Formats 9 and 10 demand both the four-channel flag and the
// one- and two-channel flag, whereas 14 and 15 need only the four-channel one. The answer is
// meaningful only after ProbeCapabilities.
bool IsSurfaceFormatSupported(int format) {
    switch (format) {
        case 6:
        case 11: return true;
        case 9: return g_GLCaps.halfFloat4 && g_GLCaps.halfFloat12;
        case 10: return g_GLCaps.float4 && g_GLCaps.float12;
        case 12:
        case 13: return g_GLCaps.unorm8_12;
        case 14: return g_GLCaps.halfFloat4;
        case 15: return g_GLCaps.float4;
        default: return false;
    }
}

bool SupportsShaders() { return true; }
int GetDeviceOptions() { return s_deviceOptions; }

// Also serves restarts, so it clears what was remembered about the previous context before
// creating anything. False means there was no driver or no screen target; in the second case the
// default texture and programs have not been set up.
bool Init(int width, int height, int flags) {
    if (!g_GL && !GLApi_UseDriver()) return false;
    GLApi& gl = *g_GL;
    g_GraphicsReady = true;
    g_WindowW = width;
    g_WindowH = height;
    gl.DepthRange(0.0, 1.0);
    // The scissor test stays on, so clears are confined to the rectangle set by SetViewport or
    // SetScissor.
    gl.Enable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_CULL_FACE);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_DITHER);
    gl.DepthFunc(GL_LEQUAL);
    ProbeCapabilities();
    PinDriverModules();
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    // Rows are tightly packed. With GL's default alignment of 4, a row of 3 one-byte pixels would
    // be read as 4 bytes and the image would skew.
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    ResetTargets();
    // A new context (start-up or a restart of the runner) has nothing bound.
    for (int i = 0; i < 8; ++i) g_StageTex[i] = nullptr, g_StageRebind[i] = true;
    g_ActiveStage = 0;
    ForgetProgramBinding();
    FreeStreamBuffers();
    ResetBatch();
    g_TargetWidth = width;
    g_TargetHeight = height;
    if (!CreateScreenTarget(width, height)) return false;
    // Moves flag bits 3 and 4 down to bits 0 and 1: flags 8 give 1, 16 give 2 and 24 give 3.
    s_deviceOptions = ((flags >> 3) & 1) | (((flags >> 4) & 1) << 1);
    CreateDefaultTexture();
    RestorePrograms();
    // Compiles nothing yet; it only allows the built-in slots to be filled on demand.
    CreateBuiltinPrograms();
    return true;
}

void AfterInit() {
    if (g_Host.overlayInit) g_Host.overlayInit();
    // Repeats the assignment from Init because creating the screen target may have changed the
    // window size from the one requested.
    g_TargetWidth = g_WindowW;
    g_TargetHeight = g_WindowH;
}

void Shutdown() {
    FreeScreenTarget();
    // Without a driver there are no GL objects to release, but the screen target has already been
    // handed back above.
    if (!g_GL) return;
    FreeStreamBuffers();
    DeleteProgramObjects();
    FreeDefaultTexture();
    if (g_Core.flushAllTextures) g_Core.flushAllTextures();
    // The slots hold handles into the program list that FreePrograms drops next, so they must not
    // outlive it.
    ResetBuiltinPrograms();
    FreePrograms();
    for (int i = 0; i < 8; ++i) g_StageTex[i] = nullptr, g_StageRebind[i] = true;
    ResetTargets();
    if (g_GLCaps.glslVersion) KN_FREE(g_GLCaps.glslVersion);
    g_GLCaps.glslVersion = nullptr;
}

// A repeated call within a frame does nothing, so g_FrameCount rises once per frame.
void StartFrame() {
    if (s_inFrame || !g_GraphicsReady) return;
    ++g_FrameCount;
    s_inFrame = true;
    if (g_Host.overlayBeginFrame) g_Host.overlayBeginFrame();
    BindDefaultTexture();
}

void EndFrame() {
    if (!s_inFrame) return;
    if (g_Host.overlayEndFrame) g_Host.overlayEndFrame();
    if (g_GraphicsReady) {
        // Pending geometry is submitted before ResetBatch starts the batch afresh; in the other
        // order it would be lost. The overlay hook has already run, so anything it queued is
        // included.
        Flush();
        ResetBatch();
        // The remembered stage and GL's active unit must change together, or later texture binds
        // would go to the wrong unit.
        g_ActiveStage = 0;
        g_GL->ActiveTexture(GL_TEXTURE0);
    }
    if (g_Host.platformEndFrame) g_Host.platformEndFrame();
    s_inFrame = false;
}

bool IsInFrame() { return s_inFrame; }
bool RequestSwap() { return true; }

// The bottom-up y of a rectangle given from the top, in 64 bits: a view port
// may lie as far out as a signed word can put it.
static int FlippedY(int y, int h) {
    // GL measures from the bottom edge: in a window 480 high, y 10 with height 100 becomes 480 -
    // 10 - 100 = 370.
    const int64_t flipped = (int64_t)WindowHeight() - y - h;
    // For y at INT32_MIN the result exceeds an int, so it is clamped to INT32_MAX instead of
    // wrapping.
    return (int)std::clamp<int64_t>(flipped, INT32_MIN, INT32_MAX);
}

// Records the rectangle as given, before any flip and even without a driver, so GetViewport
// returns the caller's own numbers. It also resets the scissor to the same area, so a narrower
// SetScissor has to come afterwards.
void SetViewport(int x, int y, int w, int h) {
    g_Viewport[0] = x;
    g_Viewport[1] = y;
    g_Viewport[2] = w;
    g_Viewport[3] = h;
    if (!g_GL) return;
    if (g_VerticalSign == 1) y = FlippedY(y, h);
    g_GL->Enable(GL_SCISSOR_TEST);
    g_GL->Viewport(x, y, w, h);
    g_GL->Scissor(x, y, w, h);
}

void GetViewport(int* x, int* y, int* w, int* h) {
    *x = g_Viewport[0];
    *y = g_Viewport[1];
    *w = g_Viewport[2];
    *h = g_Viewport[3];
}

// Leaves g_Viewport alone, so the clip can be narrowed without changing what GetViewport reports.
void SetScissor(int x, int y, int w, int h) {
    if (!g_GL) return;
    if (g_VerticalSign == 1) y = FlippedY(y, h);
    g_GL->Enable(GL_SCISSOR_TEST);
    g_GL->Scissor(x, y, w, h);
}

void SetVsync(int interval) {
    if (g_Host.setVsync) g_Host.setVsync(interval);
}

bool ResetDevice() {
    if (g_Host.resetDevice) g_Host.resetDevice();
    return true;
}

bool RecreateScreen() {
    CreateScreenTarget(g_WindowW, g_WindowH);
    return true;
}

void SetWindowSize(int w, int h) {
    g_WindowW = w;
    g_WindowH = h;
    // Under a pushed render target only the window size changes; the target size still belongs to
    // that surface.
    if (GetRenderTargetDepth() == 0) {
        g_TargetWidth = w;
        g_TargetHeight = h;
    }
}

int GetClipMethod() { return 1; }
void AfterStateReset(int) {}
void SetClearByQuad(bool on) { g_ClearByQuad = on; }
CDeviceTexture* GetScreenTarget() { return s_screenTarget; }

// For use after other code has changed GL state directly. The texture pointers in g_StageTex are
// kept and merely marked for rebinding, unlike in Init, where they are dropped.
void ForgetGLBindings() {
    ForgetProgramBinding();
    for (bool& r : g_StageRebind) r = true;
    if (g_GL) {
        // Make the unit GL really has active known again.
        g_GL->ActiveTexture(GL_TEXTURE0);
        g_ActiveStage = 0;
        // Binds the recorded framebuffer again, so drawing continues on the surface the remembered
        // state describes.
        g_GL->BindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(g_CurrentFramebuffer));
    }
}

}  // namespace Graphics
