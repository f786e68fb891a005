// The X11 event pump of the runner's main loop: key, text, button, pointer,
// focus, expose, resize and close events into the input and window state,
// the modal wait of dialogs and the splash, and the frame's pacing wait that
// watches for the game window's destruction. Installed with the X11 window
// system's ops.
#include "linux/Events_X11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include "core/Console.h"
#include "core/ProcessEnd.h"
#include "linux/Dialog_X11.h"
#include "linux/Input_X11.h"
#include "core/Timing.h"
#include "linux/Window_X11.h"
#include "linux/x11/WindowSystemX11.h"
#include "game/Kestrelon.h"
#include "game/Run_Main.h"

namespace {
Atom s_wmDelete = 0;

Atom WmDeleteAtom(Display* d) {
    if (!s_wmDelete) s_wmDelete = XInternAtom(d, "WM_DELETE_WINDOW", True);
    return s_wmDelete;
}

void RefreshPointerFromRoot(Display* d) {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int mask;
    if (XQueryPointer(d, Window(Window_GetXWindow()), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
        g_HostMouseX = rx;
        g_HostMouseY = ry;
    }
}

void WindowClosed() {
    g_pConsole->Output("Window closed\n");
    Run_GameRunning = false;
}

void DispatchEvent(Display* d, XEvent& ev) {
    const Window game = Window(Window_GetXWindow());
    if (ev.xany.window == Window(Window_GetDialogXWindow()) && ev.xany.window != 0) {
        Dialog_HandleEvent(&ev);
        return;
    }
    switch (ev.type) {
        case KeyPress: {
            char text[5] = {0};
            KeySym sym = NoSymbol;
            Status status = 0;
            int n = 0;
            if (XIC ic = static_cast<XIC>(Window_GetXIC())) {
                n = Xutf8LookupString(ic, &ev.xkey, text, 4, &sym, &status);
                if (status == XBufferOverflow) n = 0;  // nothing was stored
            } else {
                n = XLookupString(&ev.xkey, text, 4, &sym, nullptr);
            }
            if (n < 0) n = 0;
            if (n > 4) n = 4;
            text[n] = 0;
            if (sym == NoSymbol) sym = XLookupKeysym(&ev.xkey, 0);
            Host_KeyDown(sym, ev.xkey.keycode);
            Host_CharInput(sym, ev.xkey.keycode, text);
            if (sym == 0xffc8 && (Window_GetGameInfoFlags() & 0x80)) WindowSetFullscreen(!WindowGetFullscreen());
            break;
        }
        case KeyRelease: {
            // Auto-repeat arrives as a release and a press with the same time
            // stamp: swallow both so a held key stays down.
            if (XEventsQueued(d, QueuedAfterReading)) {
                XEvent next;
                XPeekEvent(d, &next);
                if (next.type == KeyPress && next.xkey.time == ev.xkey.time &&
                    next.xkey.keycode == ev.xkey.keycode) {
                    XNextEvent(d, &next);
                    break;
                }
            }
            char text[5] = {0};
            KeySym sym = NoSymbol;
            XLookupString(&ev.xkey, text, 4, &sym, nullptr);
            Host_KeyUp(sym, ev.xkey.keycode);
            break;
        }
        case ButtonPress:
        case ButtonRelease: {
            g_HostMouseX = ev.xbutton.x;
            g_HostMouseY = ev.xbutton.y;
            const int b = Host_MapXButton(ev.xbutton.button);
            if (b == 0) break;
            if (ev.type == ButtonPress) Host_MouseButtonDown(b);
            else Host_MouseButtonUp(b);
            break;
        }
        case MotionNotify:
            g_HostMouseX = ev.xmotion.x;
            g_HostMouseY = ev.xmotion.y;
            break;
        case FocusIn:
            g_WindowHasFocus = true;
            break;
        case FocusOut: {
            g_WindowHasFocus = false;
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(d, &focus, &revert);
            if (focus != game && g_RunnerHooks.pauseEventRequest) g_RunnerHooks.pauseEventRequest();
            break;
        }
        case Expose:
            if (ev.xexpose.count == 0) {
                RefreshPointerFromRoot(d);
                MainLoop_Tick();
                Window_SwapBuffers();
            }
            break;
        case ConfigureNotify:
            if (ev.xconfigure.window == game &&
                (ev.xconfigure.width != g_RealDeviceWidth || ev.xconfigure.height != g_RealDeviceHeight)) {
                g_DeviceWidth = g_ClientWidth = g_RealDeviceWidth = ev.xconfigure.width;
                g_DeviceHeight = g_ClientHeight = g_RealDeviceHeight = ev.xconfigure.height;
                if (g_RunnerHooks.windowResize) g_RunnerHooks.windowResize();
                g_pConsole->Output("Window Size w=%d h=%d\n", ev.xconfigure.width, ev.xconfigure.height);
            }
            break;
        case DestroyNotify:
            // Destroyed by someone else: nothing more can be shown.
            if (ev.xdestroywindow.window == game) {
                WindowX11_MarkGone();
                WindowClosed();
            }
            break;
        case ClientMessage:
            if (Atom(ev.xclient.data.l[0]) == WmDeleteAtom(d)) WindowClosed();
            break;
        default:
            break;
    }
}
}  // namespace

int Host_PumpEvents() {
    Display* d = static_cast<Display*>(Window_GetXDisplay());
    if (!d) return 0;
    int handled = 0;
    while (Window_GetXDisplay() && XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        DispatchEvent(d, ev);
        ++handled;
    }
    return handled;
}

// The frame's pacing wait, then a look for the game window's destruction:
// the wait is where a frame spends most of its time, so a window destroyed
// meanwhile is known before the frame draws into it (the GL driver, asked to
// draw into a window that is gone, can take memory without bound).
void Host_FrameWait(int64_t us, bool precise) {
    Timing_Sleep(us, precise);
    Display* d = static_cast<Display*>(Window_GetXDisplay());
    const Window game = Window(Window_GetXWindow());
    if (!d || !game || WindowX11_Gone()) return;
    XSync(d, False);
    XEvent ev;
    if (XCheckTypedWindowEvent(d, game, DestroyNotify, &ev)) {
        WindowX11_MarkGone();
        WindowClosed();
    }
}

bool Window_ModalPump() {
    Display* d = static_cast<Display*>(Window_GetXDisplay());
    bool dialogHidden = false;
    for (;;) {
        if ((!Run_GameRunning && !g_SplashActive) || ProcessEnd_PendingSignal()) return false;
        if (dialogHidden || g_FatalStop || !d) return true;
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.xany.window == Window(Window_GetDialogXWindow())) {
                Dialog_HandleEvent(&ev);
            } else if (ev.type == ClientMessage && Atom(ev.xclient.data.l[0]) == WmDeleteAtom(d)) {
                WindowClosed();
            } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == Window(Window_GetXWindow())) {
                WindowX11_MarkGone();
                WindowClosed();
            } else if (ev.type == Expose && ev.xexpose.count == 0) {
                RefreshPointerFromRoot(d);
                Window_SwapBuffers();
            }
        }
        if (Dialog_IsShown()) Dialog_Update();
        else dialogHidden = true;
        Window_SwapBuffers();
        if (!dialogHidden) usleep(10000);
    }
}

bool Host_LoopEvents() {
    Host_PumpEvents();
    // A request on a window another client destroyed failed before its
    // DestroyNotify came: the game ends all the same.
    if (WindowX11_Gone()) {
        if (Run_GameRunning) WindowClosed();
        return false;
    }
    if (Dialog_IsShown()) Dialog_Update();
    return true;
}

void WindowX11_ForgetAtoms() { s_wmDelete = 0; }
