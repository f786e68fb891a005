// The X11 and GLX side of the window layer: the display, the game window
// with its GLX context, the dialog window, input method, cursors and the
// monitor size, handed to the runtime as its window-system ops.
#include "linux/x11/WindowSystemX11.h"

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/xf86vmode.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/ProcessEnd.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/ImageDecode.h"
#include "linux/Dialog_X11.h"
#include "linux/Events_X11.h"
#include "linux/Support_FileM.h"
#include "linux/WindowSystem.h"
#include "linux/Window_X11.h"

namespace {
// Every X and GLX handle of the one game window. A zero or null field means not created, and both
// teardown and the per-call guards rely on that. Assigning a fresh WindowState() forgets the
// handles without freeing them, so DestroyX11 frees first, while OnXIOError skips the freeing
// because the display is dead.
struct WindowState {
    Display* display = nullptr;
    Window window = 0;
    Window dialog = 0;
    GLXContext context = nullptr;
    XVisualInfo* visual = nullptr;
    Colormap colormap = 0;
    Atom wmDelete = 0;
    XIM im = nullptr;
    XIC ic = nullptr;
    Cursor fontCursor = 0;
    Cursor invisibleCursor = 0;
};
WindowState s_w;
WindowShared& s_sh = g_WindowShared;

// The handler that was in place before OnXError. Being non-null also marks OnXError as installed,
// so opening a second window does not install it again.
XErrorHandler s_prevErrorHandler = nullptr;

// Set when a request on the game window failed or its DestroyNotify came:
// another client destroyed it. The GL driver's threads may report errors
// too, hence atomic.
std::atomic<bool> s_windowGone{false};
// A copy of s_w.window for the error handler, which may run on a driver thread and so reads an
// atomic instead of s_w. Zero means there is no game window.
std::atomic<unsigned long> s_gameWindowId{0};

// The window can vanish under us (destroyed by another client); a failed
// request is reported and the runner carries on instead of exiting. A
// failure on the game window itself means it is gone: nothing more is drawn
// into it and the game ends the way a closed window ends it.
int OnXError(Display* d, XErrorEvent* e) {
    const unsigned long game = s_gameWindowId.load();
    // The zero test comes first because an error can carry resource id 0, which would otherwise
    // match while no window exists.
    if (game && e->resourceid == game) {
        // exchange reports the loss once, however many requests fail. Only the flag is set here,
        // since an Xlib error handler must not issue requests on the display; the GL context is
        // released later, from SwapBuffersX11 or WindowX11_MarkGone.
        if (!s_windowGone.exchange(true)) std::fprintf(stderr, "X error on the game window: it is gone\n");
        return 0;
    }
    char text[256];
    XGetErrorText(d, e->error_code, text, sizeof text);
    std::fprintf(stderr, "X error: %s (request %d)\n", text, e->request_code);
    return 0;
}

// The connection to the X server is lost (the server ended, or the session
// did). Xlib would end the process once this handler returned, through exit,
// whose teardown would then wait on threads the runner has not stopped. So
// the runner ends here itself, with status 1 as for a display it cannot
// open: it says why, stops its threads and removes its temporary folder.
// The display is dead, so the window and its dialogs forget it first and
// their teardown does not reach for it; should anything still reach it, the
// process leaves at once.
int OnXIOError(Display*) {
    // The first caller runs the orderly end. Any later entry, from another thread or from the
    // teardown itself, leaves through _exit, which runs no exit handlers.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) _exit(1);
    std::fprintf(stderr, "The connection to the X display is lost; ending the game\n");
    Dialog_ForgetDisplay();
    // With display null, DestroyX11 skips its whole X block if the ending process still calls it.
    s_w = WindowState();
    s_gameWindowId = 0;
    ProcessEnd_Leave(1);
}

// Lets go of the GL context once the window is gone: later GL calls have no
// drawable to reach, so the driver does no work (and keeps no memory) for a
// window that cannot show it.
void ReleaseGoneWindow() {
    if (!s_w.display || !s_w.context || !s_windowGone.load()) return;
    // The current context belongs to a thread, so only the thread that has this one bound can
    // unbind it. Elsewhere the comparison fails and nothing happens.
    if (glXGetCurrentContext() == s_w.context) glXMakeCurrent(s_w.display, None, nullptr);
}

// Attribute lists for glXChooseVisual: boolean names stand alone, sizes are name and minimum
// pairs, and None ends the list. This one is tried first; the single-buffered list below asks for
// less depth and no stencil.
int s_doubleAttribs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 4, GLX_GREEN_SIZE, 4, GLX_BLUE_SIZE, 4,
                         GLX_DEPTH_SIZE, 24, GLX_STENCIL_SIZE, 8, None};
int s_singleAttribs[] = {GLX_RGBA, GLX_RED_SIZE, 4, GLX_GREEN_SIZE, 4, GLX_BLUE_SIZE, 4, GLX_DEPTH_SIZE, 16, None};

// Used for both the game window and the dialog. StructureNotifyMask is what delivers
// DestroyNotify, so the detection of a vanished window depends on it.
constexpr long kEventMask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            ExposureMask | StructureNotifyMask | FocusChangeMask;

// Equal minimum and maximum pin the size, as 640, 480, 640, 480 does; a wider range lets the
// window manager resize in between. If the hints cannot be allocated, the window keeps its earlier
// ones.
void SetFixedSizeHints(Window w, int minW, int minH, int maxW, int maxH) {
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return;
    hints->flags = PMinSize | PMaxSize;
    hints->min_width = minW;
    hints->min_height = minH;
    hints->max_width = maxW;
    hints->max_height = maxH;
    XSetWMNormalHints(s_w.display, w, hints);
    XFree(hints);
}

// The first CRTC is taken as the monitor; without one, the whole screen.
bool FirstCrtc(int* x, int* y, int* w, int* h) {
    *x = *y = 0;
    *w = DisplayWidth(s_w.display, DefaultScreen(s_w.display));
    *h = DisplayHeight(s_w.display, DefaultScreen(s_w.display));
    // The whole-screen rectangle is already stored, so every early return below leaves usable
    // values. The callers here ignore the result for that reason.
    int evBase, errBase;
    if (!XRRQueryExtension(s_w.display, &evBase, &errBase)) return false;
    XRRScreenResources* res = XRRGetScreenResources(s_w.display, DefaultRootWindow(s_w.display));
    if (!res) return false;
    bool found = false;
    // An unused CRTC reports zero width and height and is passed over. With two 1920x1080 monitors
    // side by side the screen is 3840 wide, but the result is the 1920 of the first active CRTC.
    for (int i = 0; i < res->ncrtc && !found; ++i) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(s_w.display, res, res->crtcs[i]);
        if (!crtc) continue;
        if (crtc->width > 0 && crtc->height > 0) {
            *x = crtc->x;
            *y = crtc->y;
            *w = int(crtc->width);
            *h = int(crtc->height);
            found = true;
        }
        // Freed on each pass, also when it is the match, because its numbers have been copied out
        // by then.
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(res);
    return found;
}


// Opens the display, works out the size, creates the window and then the input method. Each
// failure after the display is open goes through Window_Destroy before returning false. The error
// handlers go in before XOpenDisplay, so they cover the connection from its first request.
bool CreateDesktopWindowX11(int width, int height) {
    if (!s_prevErrorHandler) s_prevErrorHandler = XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnXIOError);
    // A server that has just lost its last client resets and refuses
    // connections for a moment: try a few times before giving up.
    for (int attempt = 0; attempt < 20 && !s_w.display; ++attempt) {
        s_w.display = XOpenDisplay(nullptr);
        // Without DISPLAY set there is no server to wait for, so it stops at once. Otherwise 20
        // tries with 50 ms pauses give up after about one second.
        if (!s_w.display && std::getenv("DISPLAY") == nullptr) break;
        if (!s_w.display) usleep(50000);
    }
    std::printf("display=%p\n", static_cast<void*>(s_w.display));
    std::fflush(stdout);
    if (!s_w.display) {
        std::fprintf(stderr, "Cannot open X Display\n");
        return false;
    }
    const int screen = DefaultScreen(s_w.display);
    const int sw = DisplayWidth(s_w.display, screen), sh = DisplayHeight(s_w.display, screen);
    const int mmw = DisplayWidthMM(s_w.display, screen), mmh = DisplayHeightMM(s_w.display, screen);
    g_pConsole->Output("Display Size(Pixels): %d,%d\n", sw, sh);
    // 0.03937008 is inches per millimetre. A screen of 1920 pixels and 508 mm is 20 inches wide,
    // which gives 96 dpi. Some servers report 0 mm, and the test then avoids dividing by zero and
    // takes 96.
    s_sh.dpiX = mmw > 0 ? float(sw) / (float(mmw) * 0.03937008f) : 96.0f;
    s_sh.dpiY = mmh > 0 ? float(sh) / (float(mmh) * 0.03937008f) : 96.0f;

    // A header without a window size must still give a window.
    if (width <= 0) width = 640;
    if (height <= 0) height = 480;
    // The window never starts larger than the screen: 1920x1080 asked for on a 1366x768 screen
    // becomes 1366x768. Width and height are cut separately, so the aspect ratio can change.
    const int w = width < sw ? width : sw;
    const int h = height < sh ? height : sh;
    // All four size pairs start equal. CreateX11 later replaces the window pair with the real
    // geometry, and in fullscreen the device pair with the monitor size.
    g_RealDeviceWidth = g_ClientWidth = g_WindowWidth = g_DeviceWidth = w;
    g_RealDeviceHeight = g_ClientHeight = g_WindowHeight = g_DeviceHeight = h;
    g_pConsole->Output("CreateDesktopWindow %d,%d\n", w, h);

    if (!Window_Create(Window_GetCaptionText(), w, h, 0, false)) {
        Window_Destroy();
        return false;
    }

    s_w.im = XOpenIM(s_w.display, nullptr, nullptr, nullptr);
    if (!s_w.im) {
        // No input-method server: the built-in local one still gives text.
        XSetLocaleModifiers("@im=none");
        s_w.im = XOpenIM(s_w.display, nullptr, nullptr, nullptr);
    }
    if (!s_w.im) {
        std::fprintf(stderr, "Cannot open X Input Method\n");
        Window_Destroy();
        return false;
    }
    // The input context is tied to s_w.window, so it can only be made once the window exists. The
    // two styles leave preedit and status display to the input method, with no callbacks needed
    // from here.
    s_w.ic = XCreateIC(s_w.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, s_w.window,
                       nullptr);
    if (!s_w.ic) {
        std::fprintf(stderr, "Cannot create X Input Context\n");
        Window_Destroy();
        return false;
    }
    XSetICFocus(s_w.ic);
    return true;
}

// Builds everything that hangs on the open display, in dependency order: visual, context,
// colormap, game window, properties, mapping, current context, vsync, dialog. On failure it
// returns false and leaves what it made in s_w, where DestroyX11 finds it handle by handle.
bool CreateX11(const char* caption, int w, int h) {
    Display* d = s_w.display;
    if (!d) return false;
    std::printf("Win #1\n");
    std::fflush(stdout);
    Window_SetCaptionText(caption);
    // The caption is read back from the window layer instead of using the argument, so the title
    // is the text that layer holds.
    const char* title = Window_GetCaptionText();
    const uint32_t flags = Window_GetGameInfoFlags();

    int vmMajor = 0, vmMinor = 0, opcode = 0, evBase = 0, errBase = 0;
    // Asking first keeps Xlib from complaining on servers without it (Xvfb).
    if (XQueryExtension(d, "XFree86-VidModeExtension", &opcode, &evBase, &errBase) &&
        XF86VidModeQueryVersion(d, &vmMajor, &vmMinor))
        g_pConsole->Output("XF86VidModeExtension-Version %d.%d\n", vmMajor, vmMinor);
    else
        g_pConsole->Output("XF86VidModeExtension not available\n");

    const int screen = DefaultScreen(d);
    // The chosen visual decides the depth and colormap of both windows, and the context is made
    // from it too. doubleBuffered records which list matched, and SwapBuffersX11 later depends on
    // it.
    s_w.visual = glXChooseVisual(d, screen, s_doubleAttribs);
    if (s_w.visual) {
        s_sh.doubleBuffered = true;
        g_pConsole->Output("Got Doublebuffered Visual!\n");
    } else {
        s_w.visual = glXChooseVisual(d, screen, s_singleAttribs);
        s_sh.doubleBuffered = false;
        g_pConsole->Output("Only Singlebuffered Visual!\n");
    }
    if (!s_w.visual) {
        std::fprintf(stderr, "No usable GLX visual\n");
        return false;
    }
    int glxMajor = 0, glxMinor = 0;
    glXQueryVersion(d, &glxMajor, &glxMinor);
    g_pConsole->Output("glX-Version %d.%d\n", glxMajor, glxMinor);

    // The null is the share list: no objects are shared with another context. True asks for direct
    // rendering, which the server may decline; glXIsDirect below tells which it became.
    s_w.context = glXCreateContext(d, s_w.visual, nullptr, True);
    if (!s_w.context) {
        std::fprintf(stderr, "Cannot create GLX context\n");
        return false;
    }
    const Window root = RootWindow(d, s_w.visual->screen);
    s_w.colormap = XCreateColormap(d, root, s_w.visual->visual, AllocNone);

    // The visual can differ from the root window's. Border pixel and colormap must then be given
    // explicitly, or XCreateWindow fails with a BadMatch error.
    XSetWindowAttributes attrs;
    std::memset(&attrs, 0, sizeof attrs);
    attrs.border_pixel = 0;
    attrs.colormap = s_w.colormap;
    attrs.event_mask = kEventMask;
    const unsigned long valueMask = CWBorderPixel | CWEventMask | CWColormap;
    s_w.window = XCreateWindow(d, root, 0, 0, unsigned(w), unsigned(h), 0, s_w.visual->depth, InputOutput,
                               s_w.visual->visual, valueMask, &attrs);
    // Both are set before the XSync below. The sync brings in pending errors, so a failed creation
    // is matched to this id, and the flag is not cleared again after OnXError has set it.
    s_gameWindowId = s_w.window;
    s_windowGone = false;
    XSync(d, False);
    s_w.wmDelete = XInternAtom(d, "WM_DELETE_WINDOW", True);
    XSetWMProtocols(d, s_w.window, &s_w.wmDelete, 1);
    XSync(d, False);
    g_pConsole->Output("Creating window of width %d, height %d\n", w, h);
    XSetStandardProperties(d, s_w.window, title, title, None, nullptr, 0, nullptr);
    {
        // The bundle's icon.png as _NET_WM_ICON: width, height, then ARGB
        // words (red and blue exchanged from the decoded RGBA bytes).
        int size = 0;
        if (uint8_t* file = LoadSave_ReadBundleFile("icon.png", &size)) {
            int iw = 0, ih = 0;
            if (uint8_t* px = Image_Decode(file, uint32_t(size), &iw, &ih)) {
                g_pConsole->Output("Icon: w=%d h=%d\n", iw, ih);
                // A format 32 property is passed to Xlib as an array of long, even where long has
                // 64 bits, hence not uint32_t. A 16x16 icon takes 2 + 256 = 258 elements.
                std::vector<long> icon(2 + size_t(iw) * size_t(ih));
                icon[0] = iw;
                icon[1] = ih;
                for (size_t i = 0; i < size_t(iw) * size_t(ih); ++i) {
                    const uint8_t* p = px + i * 4;
                    // The bytes R=0x11, G=0x22, B=0x33, A=0xFF become 0xFF112233. Widening to
                    // uint32_t first keeps an alpha of 128 or more from shifting into the sign bit
                    // of an int.
                    icon[2 + i] = long((uint32_t(p[3]) << 24) | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
                }
                XChangeProperty(d, s_w.window, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(icon.data()), int(icon.size()));
                Image_FreePixels(px);
            }
            KN_FREE(file);
        }
    }
    {
        // Lets the window manager and tools tie the window to this process.
        const long pid = long(getpid());
        XChangeProperty(d, s_w.window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XSync(d, False);
    XMapRaised(d, s_w.window);

    // The monitor size is needed before the centring and again for the device size in fullscreen
    // below.
    Window_ReadMonitorSize();
    WindowCentre();

    // The context must be current before Window_SetVsync further down, as the SGI and MESA swap
    // controls act on the current context.
    glXMakeCurrent(d, s_w.window, s_w.context);
    {
        Window rootRet;
        int x, y;
        unsigned int gw, gh, border, depth;
        // The server is asked for the real size, since a window manager may have given the mapped
        // window another one than requested.
        XGetGeometry(d, s_w.window, &rootRet, &x, &y, &gw, &gh, &border, &depth);
        g_WindowWidth = int(gw);
        g_WindowHeight = int(gh);
        std::printf("Depth %d\n", int(depth));
        std::fflush(stdout);
    }
    if (glXIsDirect(d, s_w.context))
        g_pConsole->Output("Congrats, you have Direct Rendering!\n");
    else
        g_pConsole->Output("Sorry, no Direct Rendering possible!\n");

    // In fullscreen the device size follows the monitor. Otherwise the size is pinned, unless bit
    // 0x40, which ApplyFullscreenX11 reads as resizable, is set.
    if (flags & 0x1) {
        g_pConsole->Output("Setting dimensions to %d by %d\n", s_sh.displayWidth, s_sh.displayHeight);
        g_DeviceWidth = s_sh.displayWidth;
        g_DeviceHeight = s_sh.displayHeight;
    } else if (!(flags & 0x40)) {
        SetFixedSizeHints(s_w.window, w, h, w, h);
    }

    Window_SetVsync(uint8_t((flags & 0x2) ? 1 : 0));
    if (s_sh.doubleBuffered) g_pConsole->Output("DOUBLE BUFFERED\n");

    // The dialog is a child of the root, not of the game window, so it needs its own destroy call.
    // It is not mapped here. For a 1280x720 game it is placed at (400, 240).
    s_w.dialog = XCreateWindow(d, root, (w - 480) / 2, (h - 240) / 2, 480, 240, 0, s_w.visual->depth, InputOutput,
                               s_w.visual->visual, valueMask, &attrs);
    XSetStandardProperties(d, s_w.dialog, title, title, None, nullptr, 0, nullptr);
    XSetWMProtocols(d, s_w.dialog, &s_w.wmDelete, 1);
    // Marks the dialog as belonging to the game window, so window managers keep it above that
    // window.
    XSetTransientForHint(d, s_w.dialog, s_w.window);
    Dialog_Init(d, s_w.dialog, 480, 240);

    // Fullscreen is requested last, when the window is mapped and its size is known, because the
    // request is a message about an existing window.
    if (flags & 0x1) {
        WindowSetFullscreen(true);
        g_pConsole->Output("DeviceWidth/h %d by %d\n", g_DeviceWidth, g_DeviceHeight);
        g_pConsole->Output("ClientWidth/h %d by %d\n", g_ClientWidth, g_ClientHeight);
        g_pConsole->Output("RealDeviceWidth/h %d by %d\n", g_RealDeviceWidth, g_RealDeviceHeight);
        g_pConsole->Output("WindowWidth/h %d by %d\n", g_WindowWidth, g_WindowHeight);
    }
    XSync(d, False);
    return true;
}

// Frees in reverse order of dependence and closes the display last, as every other handle lives on
// it. Each handle is tested, so a creation that stopped half way is cleaned up too. With no
// display only the state is reset.
void DestroyX11() {
    Dialog_Shutdown();
    const bool gone = s_windowGone.load();
    if (s_w.display) {
        if (s_w.context) {
            // Unbound first, because a context that is still current is only marked for
            // destruction and lives on.
            if (!glXMakeCurrent(s_w.display, None, nullptr)) g_pConsole->Output("Could not release drawing context.\n");
            glXDestroyContext(s_w.display, s_w.context);
        }
        // The input context belongs to the input method, so it goes before it.
        if (s_w.ic) XDestroyIC(s_w.ic);
        if (s_w.im) XCloseIM(s_w.im);
        Window_FreeCursors();
        // True throws away the queued events, so none are left for windows about to be destroyed.
        XSync(s_w.display, True);
        if (s_w.dialog) XDestroyWindow(s_w.display, s_w.dialog);
        // If another client destroyed the window, its id is no longer valid and a second destroy
        // would only raise an error.
        if (s_w.window && !gone) XDestroyWindow(s_w.display, s_w.window);
        if (s_w.colormap) XFreeColormap(s_w.display, s_w.colormap);
        if (s_w.visual) XFree(s_w.visual);
        XCloseDisplay(s_w.display);
    }
    // Back to the starting state, so a new window can be opened and is not taken for the vanished
    // one.
    s_w = WindowState();
    s_gameWindowId = 0;
    s_windowGone = false;
    WindowX11_ForgetAtoms();
}

bool IsOpenX11() { return s_w.display && s_w.window && !s_windowGone.load(); }

bool MakeCurrentX11() {
    return s_w.display && s_w.window && s_w.context && !s_windowGone.load() &&
           glXMakeCurrent(s_w.display, s_w.window, s_w.context);
}

void SwapBuffersX11() {
    // Runs once a frame, which makes it the place where a loss noticed by OnXError leads to the
    // context being released on the drawing thread.
    if (s_windowGone.load()) {
        ReleaseGoneWindow();
        return;
    }
    // With a single buffer the drawing is already on screen and there is nothing to swap.
    if (s_w.display && s_w.window && s_sh.doubleBuffered) glXSwapBuffers(s_w.display, s_w.window);
}

// Tries the EXT, SGI and MESA extensions in that order and stops at the first that is both listed
// and has an entry point. The listing has to be checked, because glXGetProcAddressARB may return a
// non-null pointer for a function the driver does not support.
void SetVsyncX11(uint8_t interval) {
    if (!s_w.display || !s_w.window) return;
    const char* ext = glXQueryExtensionsString(s_w.display, DefaultScreen(s_w.display));
    if (!ext) ext = "";
    g_pConsole->Output("sync = %d\n", int(interval));
    g_pConsole->Output("**** GLX Extensions ***\n%s\n", ext);
    g_pConsole->Output("Checking for GLX_EXT_swap_control\n");
    if (std::strstr(ext, "GLX_EXT_swap_control")) {
        using Fn = void (*)(Display*, GLXDrawable, int);
        if (auto fn = reinterpret_cast<Fn>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT")))) {
            g_pConsole->Output("Vsync: GLX_EXT\n");
            // The EXT call names its drawable; the SGI and MESA calls below take only the
            // interval.
            fn(s_w.display, s_w.window, interval);
            return;
        }
    }
    g_pConsole->Output("Checking for GLX_SGI_swap_control\n");
    if (std::strstr(ext, "GLX_SGI_swap_control")) {
        using Fn = int (*)(int);
        if (auto fn = reinterpret_cast<Fn>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalSGI")))) {
            g_pConsole->Output("Vsync: GLX_SGI\n");
            // This extension cannot switch sync off.
            if (interval != 0) fn(interval);
            return;
        }
    }
    g_pConsole->Output("Checking for GLX_MESA_swap_control\n");
    if (std::strstr(ext, "GLX_MESA_swap_control")) {
        using Fn = int (*)(unsigned);
        if (auto fn = reinterpret_cast<Fn>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalMESA")))) {
            g_pConsole->Output("Vsync: GLX_MESA\n");
            fn(interval);
            return;
        }
    }
    g_pConsole->Output("Sync to vblank: Unable to switch on\n");
}

// Asks the window manager for the state change; it does not resize the window itself. Display and
// window must exist, as neither is tested here.
void ApplyFullscreenX11(bool on) {
    const bool resizable = (Window_GetGameInfoFlags() & 0x40) != 0;
    const Window root = DefaultRootWindow(s_w.display);
    // A size pinned by equal hints can make a window manager refuse fullscreen. So the maximum is
    // raised to the root size before the request, and the size is pinned again only after the
    // request to leave.
    if (on && !resizable) {
        XWindowAttributes ra;
        XGetWindowAttributes(s_w.display, root, &ra);
        SetFixedSizeHints(s_w.window, g_WindowWidth, g_WindowHeight, ra.width, ra.height);
    }
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = s_w.window;
    ev.xclient.message_type = XInternAtom(s_w.display, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    // In the _NET_WM_STATE message 1 adds the state and 0 removes it. The next two words name the
    // properties to change, with 0 for no second one.
    ev.xclient.data.l[0] = on ? 1 : 0;
    ev.xclient.data.l[1] = long(XInternAtom(s_w.display, "_NET_WM_STATE_FULLSCREEN", False));
    ev.xclient.data.l[2] = 0;
    // It goes to the root window with the substructure masks because that is where a window
    // manager listens for such requests.
    XSendEvent(s_w.display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(s_w.display, False);
    if (!on && !resizable) SetFixedSizeHints(s_w.window, g_WindowWidth, g_WindowHeight, g_WindowWidth, g_WindowHeight);
}

void StoreCaptionX11(const char* caption) { XStoreName(s_w.display, s_w.window, caption); }

void MonitorRectX11(int* x, int* y, int* w, int* h) { FirstCrtc(x, y, w, h); }

void MoveX11(int x, int y) { XMoveWindow(s_w.display, s_w.window, x, y); }

void ResizeX11(int w, int h, bool fixedSize) {
    // The hints change before the size, otherwise the old pinned size could make the window
    // manager reject the new one.
    if (fixedSize) SetFixedSizeHints(s_w.window, w, h, w, h);
    XWindowChanges ch;
    ch.width = w;
    ch.height = h;
    XConfigureWindow(s_w.display, s_w.window, CWWidth | CWHeight, &ch);
}

void PositionX11(int* x, int* y) {
    Window child;
    // Translates the window's own corner (0,0) to root coordinates. Its stored x and y would not
    // do, as they are relative to the frame a window manager may have put around it.
    XTranslateCoordinates(s_w.display, s_w.window, DefaultRootWindow(s_w.display), 0, 0, x, y, &child);
}

void CreateInvisibleCursorX11() {
    if (!s_w.display || !s_w.window) return;
    if (s_w.invisibleCursor) {
        XFreeCursor(s_w.display, s_w.invisibleCursor);
        s_w.invisibleCursor = 0;
    }
    static const char kEmpty[8] = {0};
    Pixmap bitmap = XCreateBitmapFromData(s_w.display, s_w.window, kEmpty, 8, 8);
    if (!bitmap) return;
    XColor black;
    std::memset(&black, 0, sizeof black);
    // The empty bitmap is both shape and mask. A mask without set bits draws no pixel, so the
    // black colour never shows. The bitmap can be freed right after, as the cursor does not need
    // it any longer.
    s_w.invisibleCursor = XCreatePixmapCursor(s_w.display, bitmap, bitmap, &black, &black, 0, 0);
    XFreePixmap(s_w.display, bitmap);
}

void FreeCursorsX11() {
    if (!s_w.display) return;
    if (s_w.fontCursor) XFreeCursor(s_w.display, s_w.fontCursor);
    if (s_w.invisibleCursor) XFreeCursor(s_w.display, s_w.invisibleCursor);
    // Cleared so that a later call does not free the same cursor twice and ApplyCursorX11 makes
    // new ones.
    s_w.fontCursor = 0;
    s_w.invisibleCursor = 0;
}

// Runtime cursor numbers are zero or negative, and the negated number is the table index: -4 takes
// entry 4, shape 152. c must lie in -22 to 0. Entry 1 is only a filler, since ApplyCursorX11
// handles -1 itself.
Cursor FontCursorFor(int c) {
    static const int kShapes[23] = {68, -1, 68, 30, 152, 68, 120, 116, 120, 108, 114, 150,
                                    58, 0,  0,  0,  0,   0,  0,   150, 92,  58,  120};
    return XCreateFontCursor(s_w.display, unsigned(kShapes[-c]));
}

void ApplyCursorX11() {
    if (!s_w.display || !s_w.window) return;
    // Freeing the cursor while the window still shows it is allowed: the server keeps it until the
    // window is given another one.
    if (s_w.fontCursor) {
        XFreeCursor(s_w.display, s_w.fontCursor);
        s_w.fontCursor = 0;
    }
    if (s_sh.cursor == -1 || s_sh.mouseLocked) {
        // Made on first need and kept, so repeated locking of the mouse reuses it. If it cannot be
        // made, the window keeps the cursor it has.
        if (!s_w.invisibleCursor) Window_CreateInvisibleCursor();
        if (s_w.invisibleCursor) XDefineCursor(s_w.display, s_w.window, s_w.invisibleCursor);
    } else {
        s_w.fontCursor = FontCursorFor(s_sh.cursor);
        XDefineCursor(s_w.display, s_w.window, s_w.fontCursor);
    }
}

void WarpPointerX11(int x, int y, bool onRoot) {
    // With None as source window the pointer moves wherever it is now. x and y count from the
    // screen corner when onRoot is set, otherwise from the corner of the game window.
    XWarpPointer(s_w.display, None, onRoot ? DefaultRootWindow(s_w.display) : s_w.window, 0, 0, 0, 0, x, y);
}

bool QueryPointerX11(int* rx, int* ry) {
    Window root, child;
    int wx, wy;
    unsigned int mask;
    // rx and ry receive root coordinates; the window-relative pair is dropped. The result is false
    // when the pointer is on another screen.
    return XQueryPointer(s_w.display, s_w.window, &root, &child, rx, ry, &wx, &wy, &mask);
}

void ReadMonitorSizeX11() {
    if (!s_w.display) return;
    int x, y;
    FirstCrtc(&x, &y, &s_sh.displayWidth, &s_sh.displayHeight);
    g_pConsole->Output("sw=%d wh=%d\n", s_sh.displayWidth, s_sh.displayHeight);
}

// Filled by position, so the order must follow the fields of WindowSystem exactly. The small
// lambdas read s_w at the time of the call, so after DestroyX11 they return null or 0 instead of
// an old handle.
const WindowSystem kX11System = {
    CreateDesktopWindowX11,
    CreateX11,
    DestroyX11,
    IsOpenX11,
    MakeCurrentX11,
    SwapBuffersX11,
    [] { return static_cast<void*>(s_w.display); },
    [] { return static_cast<unsigned long>(s_w.window); },
    [] { return static_cast<unsigned long>(s_w.dialog); },
    [] { return static_cast<void*>(s_w.context); },
    [] { return static_cast<void*>(s_w.ic); },
    SetVsyncX11,
    ApplyFullscreenX11,
    StoreCaptionX11,
    MonitorRectX11,
    MoveX11,
    ResizeX11,
    PositionX11,
    ApplyCursorX11,
    WarpPointerX11,
    QueryPointerX11,
    ReadMonitorSizeX11,
    CreateInvisibleCursorX11,
    FreeCursorsX11,
    Dialog_IsEnabled,
    Dialog_ShowMessage,
    Dialog_ShowQuestion,
    Dialog_ShowGetString,
    Dialog_ShowLogin,
    Dialog_ShowError,
    Host_LoopEvents,
    Window_ModalPump,
    Host_FrameWait,
};
}  // namespace

void WindowSystemX11_Install() { Window_InstallSystem(&kX11System); }

bool WindowX11_Gone() { return s_windowGone.load(); }

void WindowX11_MarkGone() {
    // Set before the release, because ReleaseGoneWindow does nothing while the flag is false. The
    // handles stay in s_w until DestroyX11.
    s_windowGone = true;
    ReleaseGoneWindow();
}
