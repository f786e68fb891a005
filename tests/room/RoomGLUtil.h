// One GL context per test process for the drawing tests (a pbuffer on the
// X display; Xvfb and Mesa in CI), with the graphics core started on it.
#pragma once
#include <GL/glx.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

#include <cstdlib>
#include <string>

#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"
#include "graphics/Graphics_View.h"

namespace roomgl {

constexpr int kW = 64, kH = 48;

inline bool Start() {
    static bool tried = false, ok = false;
    if (g_GraphicsReady) return true;
    if (tried) return ok;
    tried = true;
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return false;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const int attrs[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_RED_SIZE, 8,
                         GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8, GLX_DEPTH_SIZE, 24,
                         GLX_STENCIL_SIZE, 8, GLX_DOUBLEBUFFER, 1, 0L};
    int n = 0;
    GLXFBConfig* cfg = glXChooseFBConfig(dpy, DefaultScreen(dpy), attrs, &n);
    if (!cfg || n == 0) return false;
    const int pb[] = {GLX_PBUFFER_WIDTH, kW, GLX_PBUFFER_HEIGHT, kH, 0L};
    GLXPbuffer pbuffer = glXCreatePbuffer(dpy, cfg[0], pb);
    GLXContext ctx = glXCreateNewContext(dpy, cfg[0], GLX_RGBA_TYPE, nullptr, 1);
    XFree(cfg);
    if (!pbuffer || !ctx || !glXMakeContextCurrent(dpy, pbuffer, pbuffer, ctx)) return false;
    if (!GLApi_UseDriver()) return false;
    ok = GR_D3D_Init(nullptr, kW, kH, 0);
    return ok;
}

}  // namespace roomgl

#define KN_REQUIRE_GL()                                                                  \
    do {                                                                                 \
        if (!roomgl::Start()) {                                                          \
            const char* ci = std::getenv("CI");                                          \
            if (ci && std::string(ci) == "true") FAIL() << "no GL display in CI";        \
            GTEST_SKIP() << "no X display / GL context";                                 \
        }                                                                                \
    } while (0)
