// Test-only GL context: an Xlib display with a double-buffered GLX pbuffer
// (always owns its pixels, unlike an unmapped window; drawing goes to its
// back buffer, so flushes never push pixels to the X server) and a
// compatibility context, made once per process, plus the back end started on
// it at a fixed size.
#pragma once
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Console.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"

namespace gltest {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

struct Context {
    Display* dpy = nullptr;
    GLXPbuffer pbuffer = 0;
    GLXContext ctx = nullptr;
    bool ok = false;
    bool tried = false;
    bool deviceReady = false;
};

inline Context& Get() {
    static Context c;
    return c;
}

inline bool Open() {
    Context& c = Get();
    if (c.tried) return c.ok;
    c.tried = true;
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return false;
    c.dpy = XOpenDisplay(nullptr);
    if (!c.dpy) return false;
    const int attrs[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_RED_SIZE, 8,
                         GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8, GLX_DEPTH_SIZE, 24,
                         GLX_STENCIL_SIZE, 8, GLX_DOUBLEBUFFER, True, None};
    int n = 0;
    GLXFBConfig* cfg = glXChooseFBConfig(c.dpy, DefaultScreen(c.dpy), attrs, &n);
    if (!cfg || n == 0) return false;
    const int pb[] = {GLX_PBUFFER_WIDTH, kWidth, GLX_PBUFFER_HEIGHT, kHeight, None};
    c.pbuffer = glXCreatePbuffer(c.dpy, cfg[0], pb);
    c.ctx = glXCreateNewContext(c.dpy, cfg[0], GLX_RGBA_TYPE, nullptr, True);
    XFree(cfg);
    if (!c.pbuffer || !c.ctx) return false;
    c.ok = glXMakeContextCurrent(c.dpy, c.pbuffer, c.pbuffer, c.ctx);
    return c.ok;
}

inline void MakeCurrent() {
    Context& c = Get();
    if (c.ok) glXMakeContextCurrent(c.dpy, c.pbuffer, c.pbuffer, c.ctx);
}

// Starts the back end on the context once; later calls make it current and
// reinstall the driver table (a recording test may have swapped it).
inline bool StartDevice() {
    if (!Open()) return false;
    MakeCurrent();
    Context& c = Get();
    if (!GLApi_UseDriver()) return false;
    if (!c.deviceReady) {
        // Keep the pbuffer's device apart from the window layer (its own tests
        // open and close real windows in this process).
        GraphicsHostHooks host;
        host.createScreenTarget = [](int, int) { return true; };
        host.freeScreenTarget = [] {};
        Graphics::SetHostHooks(host);
        if (!Graphics::Init(kWidth, kHeight, 0)) return false;
        Graphics::AfterInit();
        c.deviceReady = true;
    }
    Graphics::SetWindowSize(kWidth, kHeight);
    Graphics::ForgetGLBindings();
    return true;
}

}  // namespace gltest

// Display tests: fail in CI without a display, skip elsewhere.
#define KN_REQUIRE_GL()                                                                  \
    do {                                                                                 \
        if (!gltest::StartDevice()) {                                                    \
            const char* ci = std::getenv("CI");                                          \
            if (ci && std::strcmp(ci, "true") == 0) FAIL() << "no GL display in CI";     \
            GTEST_SKIP() << "no X display / GL context";                                 \
        }                                                                                \
    } while (0)

// Collects console output for checks on messages.
struct CapturingConsole final : tagIConsole {
    std::string text;
    tagIConsole* saved;
    CapturingConsole() : saved(g_pConsole) { g_pConsole = this; }
    ~CapturingConsole() override { g_pConsole = saved; }
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        char buf[4096];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        text += buf;
    }
};
