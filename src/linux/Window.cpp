// The window layer as the game and the graphics core see it: sizes, flags,
// caption, cursor and full-screen state, the screen target and the display
// reset. Requests to the window system go through the installed ops; with
// none installed every call behaves as with no display open.
#include "linux/Window_X11.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/Console.h"
#include "core/ProcessEnd.h"
#include "core/Timing.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/WindowSystem.h"
#include "game/Run_Main.h"

// Four size pairs that move together. WindowSetSize only records a request in the g_NewWindow
// pair; GraphicsResetM later copies it to the window and client pairs, and
// Window_CreateScreenTarget then sets the device pair and overwrites the client pair with it.
int32_t g_WindowWidth, g_WindowHeight;
int32_t g_ClientWidth, g_ClientHeight;
int32_t g_DeviceWidth, g_DeviceHeight;
int32_t g_RealDeviceWidth, g_RealDeviceHeight;
// -1 means no size is pending. GraphicsResetM acts only when both differ from -1, then puts them
// back.
int32_t g_NewWindowWidth = -1, g_NewWindowHeight = -1;
bool g_WindowChanged = false;
int32_t g_HostMouseX, g_HostMouseY;
bool g_WindowHasFocus = false;
bool g_SplashActive = false;
WindowShared g_WindowShared;

namespace {
const WindowSystem* s_sys = nullptr;
uint32_t s_gameInfoFlags = 0;
std::string s_caption = "Kestrelon";
bool s_showCursor = true;
ScreenTargetHook s_createTarget = nullptr;
void (*s_freeTarget)() = nullptr;

WindowShared& Shared() { return g_WindowShared; }
}  // namespace

// Keeps the pointer, not a copy, so the table must outlive its use here. Null returns the layer to
// its no-display behaviour.
void Window_InstallSystem(const WindowSystem* system) { s_sys = system; }
const WindowSystem* Window_GetSystem() { return s_sys; }

void Window_SetGameInfoFlags(uint32_t flags) { s_gameInfoFlags = flags; }
uint32_t Window_GetGameInfoFlags() { return s_gameInfoFlags; }
// Stores the text only; an open window shows it after Window_SetCaption. Null becomes an empty
// caption.
void Window_SetCaptionText(const char* caption) { s_caption = caption ? caption : ""; }
const char* Window_GetCaptionText() { return s_caption.c_str(); }
void Window_SetShowCursor(bool show) { s_showCursor = show; }

bool CreateDesktopWindow(int width, int height) {
    if (s_sys) return s_sys->createDesktopWindow(width, height);
    // No window system at all reads as a display that cannot be opened.
    std::printf("display=%p\n", static_cast<void*>(nullptr));
    // Flushed so that this line comes out before the unbuffered stderr message when both go to the
    // same place.
    std::fflush(stdout);
    std::fprintf(stderr, "Cannot open X Display\n");
    return false;
}

// Upper bound for either window side: with a viewport limit of 16384 the answer is 16384, with
// 65536 it is 32767.
int Window_MaxSide() { return std::min(32767, g_GLCaps.maxViewportSide); }

bool Window_Create(const char* caption, int w, int h, int, bool) {
    return s_sys && s_sys->create(caption, std::min(w, Window_MaxSide()), std::min(h, Window_MaxSide()));
}

// The system's destroy runs before the shared state is reset to defaults. The caption, game info
// flags, show-cursor choice and screen target hooks are kept for a later window.
void Window_Destroy() {
    if (s_sys) s_sys->destroy();
    g_WindowShared = WindowShared();
    g_WindowWidth = g_WindowHeight = g_ClientWidth = g_ClientHeight = 0;
    g_DeviceWidth = g_DeviceHeight = g_RealDeviceWidth = g_RealDeviceHeight = 0;
    g_NewWindowWidth = g_NewWindowHeight = -1;
    g_WindowChanged = false;
    g_WindowHasFocus = false;
}

bool Window_IsOpen() { return s_sys && s_sys->isOpen(); }
bool Window_IsDoubleBuffered() { return Shared().doubleBuffered; }
bool Window_MakeCurrent() { return s_sys && s_sys->makeCurrent(); }

void Window_SwapBuffers() {
    if (s_sys) s_sys->swapBuffers();
}

// With no system this answers true while Window_ModalWait answers false, so callers can't treat
// the two results alike.
bool Window_PumpEvents() { return !s_sys || s_sys->loopEvents(); }
bool Window_ModalWait() { return s_sys && s_sys->modalWait(); }

// Falls back to a plain sleep, so the requested wait still takes place with no window system.
void Window_FrameWait(int64_t us, bool precise) {
    if (s_sys) s_sys->frameWait(us, precise);
    else Timing_Sleep(us, precise);
}

void* Window_GetXDisplay() { return s_sys ? s_sys->xDisplay() : nullptr; }
unsigned long Window_GetXWindow() { return s_sys ? s_sys->xWindow() : 0; }
unsigned long Window_GetDialogXWindow() { return s_sys ? s_sys->dialogXWindow() : 0; }
void* Window_GetGLXContext() { return s_sys ? s_sys->glxContext() : nullptr; }
void* Window_GetXIC() { return s_sys ? s_sys->xic() : nullptr; }

void Window_SetVsync(uint8_t interval) {
    if (s_sys) s_sys->setVsync(interval);
}

void Window_SetVsyncHook(uint8_t interval) { Window_SetVsync(interval); }

void WindowSetFullscreen(bool on) {
    if (on == Shared().fullscreen) return;
    g_pConsole->Output("Set Fullscreen %d\n", on ? 1 : 0);
    // Recorded even when no window is open, because Window_CreateScreenTarget picks the device
    // size from this flag.
    Shared().fullscreen = on;
    if (Window_IsOpen()) s_sys->applyFullscreen(on);
}

bool WindowGetFullscreen() { return Shared().fullscreen; }

int Window_SetCaption() {
    if (Window_IsOpen()) s_sys->storeCaption(s_caption.c_str());
    return 0;
}

void WindowCentre() {
    if (!Window_IsOpen()) return;
    int cx, cy, cw, ch;
    s_sys->monitorRect(&cx, &cy, &cw, &ch);
    // The monitor's origin is added so the window lands on that monitor. For a monitor at 1920,0
    // of 1920x1080 and an 800x600 window, x = 1920 + 560 = 2480 and y = 240.
    const int x = cx + (cw - g_WindowWidth) / 2;
    const int y = cy + (ch - g_WindowHeight) / 2;
    g_pConsole->Output("WindowCentre: %d,%d\n", x, y);
    s_sys->move(x, y);
}

void Window_CentreIfWindowed() {
    const bool fs = Shared().fullscreen;
    // WindowSetFullscreen returns early when the state is unchanged. Flipping the flag first makes
    // it see a change, so the current state is sent to the window again.
    Shared().fullscreen = !fs;
    WindowSetFullscreen(fs);
    if (!fs) WindowCentre();
}

void WindowSetPosition(int x, int y) {
    if (Window_IsOpen() && !Shared().fullscreen) s_sys->move(x, y);
}

void WindowSetSize(int w, int h) {
    if (Shared().fullscreen) return;
    w = std::min(w, Window_MaxSide());
    h = std::min(h, Window_MaxSide());
    // Compared after clamping. The request is recorded even with no window open, and also for
    // sizes of zero or less, which the check below keeps from reaching the window system.
    if (w != g_WindowWidth || h != g_WindowHeight) {
        g_NewWindowWidth = w;
        g_NewWindowHeight = h;
        g_WindowChanged = true;
        g_WindowResizeCountdown = 1;
    }
    if (!Window_IsOpen() || w <= 0 || h <= 0) return;
    s_sys->resize(w, h, !(s_gameInfoFlags & 0x40));
}

int WindowGetX() {
    if (!Window_IsOpen()) return 0;
    int x = 0, y = 0;
    s_sys->position(&x, &y);
    return x;
}

int WindowGetY() {
    if (!Window_IsOpen()) return 0;
    int x = 0, y = 0;
    s_sys->position(&x, &y);
    return y;
}

int WindowGetWidth() { return g_DeviceWidth; }
int WindowGetHeight() { return g_DeviceHeight; }
int WindowGetVisibleRects() { return 0; }

void WindowSetCursor(int c) {
    // A hidden cursor turns every request into -1, so the range check below passes and -1 is what
    // gets stored.
    if (!s_showCursor) c = -1;
    if (!Window_IsOpen() || c < -22 || c > 0) return;
    WindowShared& s = Shared();
    // cursorApplied makes the first request reach the system even if it equals the stored value;
    // later repeats are dropped.
    const bool same = s.cursorApplied && c == s.cursor;
    s.cursor = c;
    if (same) return;
    s.cursorApplied = true;
    s_sys->applyCursor();
}

int WindowGetCursor() { return Shared().cursor; }

void WindowSetMouseLocked(bool on) {
    WindowShared& s = Shared();
    if (on == s.mouseLocked) return;
    s.mouseLockChanged = true;
    s.mouseLocked = on;
    // Needs a system but no open window, unlike WindowSetCursor. The new lock state is stored
    // first, so it is in place when the call runs.
    if (s_sys) s_sys->applyCursor();
}

bool WindowGetMouseLocked() { return Shared().mouseLocked; }

// Reading clears the flag, so a change is reported once. Locking and unlocking between two calls
// still reads as one change.
bool Window_TakeMouseLockChanged() {
    const bool changed = Shared().mouseLockChanged;
    Shared().mouseLockChanged = false;
    return changed;
}

void WindowSetMousePosition(int x, int y) {
    if (Window_IsOpen() && g_WindowHasFocus) s_sys->warpPointer(x, y, false);
}

void Window_ReadMonitorSize() {
    if (s_sys) s_sys->readMonitorSize();
}

int DisplayGetWidth() { return Shared().displayWidth; }
int DisplayGetHeight() { return Shared().displayHeight; }
float DisplayGetDpiX() { return Shared().dpiX; }
float DisplayGetDpiY() { return Shared().dpiY; }

namespace {
// Both outputs are zeroed first because the callers ignore the result; with no window they return
// 0 instead of an uninitialised value.
bool QueryRootPointer(int* rx, int* ry) {
    *rx = *ry = 0;
    return Window_IsOpen() && s_sys->queryPointer(rx, ry);
}
}  // namespace

int DisplayMouseGetX() {
    int x, y;
    QueryRootPointer(&x, &y);
    return x;
}

int DisplayMouseGetY() {
    int x, y;
    QueryRootPointer(&x, &y);
    return y;
}

void DisplayMouseSet(int x, int y) {
    if (Window_IsOpen() && g_WindowHasFocus) s_sys->warpPointer(x, y, true);
}

void GraphicsResetM() {
    g_pConsole->Output(
        "GraphicsResetM called with g_NewWindowWidth=%d g_NewWindowHeight=%d g_WindowWidth=%d g_WindowHeight=%d "
        "g_ClientWidth=%d g_ClientHeight=%d\n",
        g_NewWindowWidth, g_NewWindowHeight, g_WindowWidth, g_WindowHeight, g_ClientWidth, g_ClientHeight);
    if (g_NewWindowWidth != -1 && g_NewWindowHeight != -1) {
        g_WindowWidth = g_ClientWidth = g_NewWindowWidth;
        g_WindowHeight = g_ClientHeight = g_NewWindowHeight;
        g_NewWindowWidth = g_NewWindowHeight = -1;
        // Runs after the window pair is updated and before centring, which uses that pair.
        Window_CreateScreenTarget(g_WindowWidth, g_WindowHeight);
    }
    g_WindowChanged = false;
    Window_CentreIfWindowed();
}

void Window_SetScreenTargetHooks(ScreenTargetHook create, void (*freeTarget)()) {
    s_createTarget = create;
    s_freeTarget = freeTarget;
}

// In full screen the device and client sizes follow the display, but the target keeps the
// requested size: a call with 800x600 on a 1920x1080 display gives a 1920x1080 device and an
// 800x600 target.
void Window_CreateScreenTarget(int w, int h) {
    Window_CreateInvisibleCursor();
    const WindowShared& s = Shared();
    if (s.fullscreen) {
        g_DeviceWidth = s.displayWidth;
        g_DeviceHeight = s.displayHeight;
    } else {
        g_DeviceWidth = w;
        g_DeviceHeight = h;
    }
    g_pConsole->Output(
        "This is where it would have set them fullscreen= %d, they are %d,%d    displaywidth/h %d,%d\n",
        s.fullscreen ? 1 : 0, g_DeviceWidth, g_DeviceHeight, s.displayWidth, s.displayHeight);
    g_ClientWidth = g_DeviceWidth;
    g_ClientHeight = g_DeviceHeight;
    // The old target is released before the new one is made. If creation fails, the process ends
    // with -1; with no create hook the step is skipped.
    if (s_freeTarget) s_freeTarget();
    if (s_createTarget && !s_createTarget(w, h)) {
        std::fprintf(stderr, "Unable to create the screen render target\n");
        ProcessEnd_Exit(-1);
    }
}

void Window_FreeScreenTarget() {
    if (s_freeTarget) s_freeTarget();
    Window_FreeCursors();
}

void Window_CreateInvisibleCursor() {
    if (s_sys) s_sys->createInvisibleCursor();
}

void Window_FreeCursors() {
    if (s_sys) s_sys->freeCursors();
}
