// An offscreen GL context for the drawing benchmarks: a 64 × 64 pbuffer on
// the X display, made current on this thread. False when there is no display
// or it offers no such surface.
#pragma once
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdlib>

inline bool Bench_MakePbufferContext() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return false;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const int attrs[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_RED_SIZE, 8,
                         GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8, GLX_DOUBLEBUFFER, True, None};
    int n = 0;
    GLXFBConfig* cfg = glXChooseFBConfig(dpy, DefaultScreen(dpy), attrs, &n);
    if (!cfg || !n) return false;
    const int pb[] = {GLX_PBUFFER_WIDTH, 64, GLX_PBUFFER_HEIGHT, 64, None};
    GLXPbuffer pbuf = glXCreatePbuffer(dpy, cfg[0], pb);
    GLXContext ctx = glXCreateNewContext(dpy, cfg[0], GLX_RGBA_TYPE, nullptr, True);
    XFree(cfg);
    return pbuf && ctx && glXMakeContextCurrent(dpy, pbuf, pbuf, ctx);
}
