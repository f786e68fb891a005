// One GL pbuffer context per test process (on the X display; Xvfb and Mesa in
// CI) with the graphics core started on it, and a read-back of the frame.
// Xlib's macros (None, Bool, Status) clash with test code: include this last.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/MemoryManager.h"
#include "graphics/Graphics_View.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

namespace kntest {

constexpr int kGLW = 64, kGLH = 48;

inline bool StartGLPbuffer() {
    static bool tried = false, ok = false;
    static Display* dpy = nullptr;
    static GLXPbuffer pbuffer = 0;
    static GLXContext ctx = nullptr;
    if (tried && ok && g_WhiteTexture < 0) {
        // A test environment released the device's textures at the end of a
        // run (--gtest_repeat starts another): start it again on the same
        // context, as the runner does after a restart.
        glXMakeContextCurrent(dpy, pbuffer, pbuffer, ctx);
        GLApi_UseDriver();
        ok = GR_D3D_Init(nullptr, kGLW, kGLH, 0);
        return ok;
    }
    if (g_GraphicsReady) return true;  // already started in this process
    if (tried) return ok;
    tried = true;
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return false;
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const int attrs[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_RED_SIZE, 8,
                         GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8, GLX_DEPTH_SIZE, 24,
                         GLX_STENCIL_SIZE, 8, GLX_DOUBLEBUFFER, True, None};
    int n = 0;
    GLXFBConfig* cfg = glXChooseFBConfig(dpy, DefaultScreen(dpy), attrs, &n);
    if (!cfg || n == 0) return false;
    const int pb[] = {GLX_PBUFFER_WIDTH, kGLW, GLX_PBUFFER_HEIGHT, kGLH, None};
    pbuffer = glXCreatePbuffer(dpy, cfg[0], pb);
    ctx = glXCreateNewContext(dpy, cfg[0], GLX_RGBA_TYPE, nullptr, True);
    XFree(cfg);
    if (!pbuffer || !ctx || !glXMakeContextCurrent(dpy, pbuffer, pbuffer, ctx)) return false;
    if (!GLApi_UseDriver()) return false;
    ok = GR_D3D_Init(nullptr, kGLW, kGLH, 0);
    return ok;
}

// The whole frame read back after a flush; pixels as 0xAABBGGRR words.
struct GLFrame {
    uint8_t* px = nullptr;
    int format = -1;
    GLFrame() {
        Graphics::Flush();
        px = Graphics::ReadScreenPixels(0, 0, kGLW, kGLH, &format);
    }
    ~GLFrame() { KN_FREE(px); }
    GLFrame(const GLFrame&) = delete;
    GLFrame& operator=(const GLFrame&) = delete;
    uint32_t operator()(int x, int y) const {
        uint32_t c;
        std::memcpy(&c, px + (size_t(y) * kGLW + size_t(x)) * 4, 4);
        return c;
    }
};

}  // namespace kntest

// Skips the test without a display, but fails it in CI where one is expected.
#define KN_REQUIRE_GRAPHICS()                                                            \
    do {                                                                                 \
        if (!kntest::StartGLPbuffer()) {                                                 \
            const char* ci = std::getenv("CI");                                          \
            if (ci && std::strcmp(ci, "true") == 0) FAIL() << "no GL display in CI";     \
            GTEST_SKIP() << "no X display / GL context";                                 \
        }                                                                                \
    } while (0)
