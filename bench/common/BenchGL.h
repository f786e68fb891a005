// An offscreen GL context for the drawing benchmarks: a pbuffer on the X
// display (64 × 64 unless sized; with depth and stencil when asked), made
// current on this thread. False when there is no display or it offers no
// such surface.
#pragma once
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdlib>

inline bool Bench_MakePbufferContext(int width = 64, int height = 64, bool depthStencil = false) {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return false;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const int attrs[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_RED_SIZE, 8,
                         GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8, GLX_DOUBLEBUFFER, True,
                         GLX_DEPTH_SIZE, depthStencil ? 24 : 0, GLX_STENCIL_SIZE, depthStencil ? 8 : 0, None};
    int n = 0;
    GLXFBConfig* cfg = glXChooseFBConfig(dpy, DefaultScreen(dpy), attrs, &n);
    if (!cfg || !n) return false;
    const int pb[] = {GLX_PBUFFER_WIDTH, width, GLX_PBUFFER_HEIGHT, height, None};
    GLXPbuffer pbuf = glXCreatePbuffer(dpy, cfg[0], pb);
    GLXContext ctx = glXCreateNewContext(dpy, cfg[0], GLX_RGBA_TYPE, nullptr, True);
    XFree(cfg);
    return pbuf && ctx && glXMakeContextCurrent(dpy, pbuf, pbuf, ctx);
}
