// The game window: X display, the one game window with its GLX context, the
// message-dialog window, full screen, cursors and the display size. Main
// thread only. Xlib types stay out of this header: the handles are handed
// out as opaque values (cast them to Display*, Window, GLXContext).
#pragma once
#include <cstdint>

// Window and display sizes shared with the graphics core and the room
// drawing (32-bit integers; the new size is -1 when no resize is pending).
extern int32_t g_WindowWidth, g_WindowHeight;
extern int32_t g_ClientWidth, g_ClientHeight;
extern int32_t g_DeviceWidth, g_DeviceHeight;
extern int32_t g_RealDeviceWidth, g_RealDeviceHeight;
extern int32_t g_NewWindowWidth, g_NewWindowHeight;
// Raised by WindowSetSize; the frame code calls GraphicsResetM when it is up.
extern bool g_WindowChanged;

// Settings the game file and options file give the window before it is
// created (the loader fills them; defaults: flags 0, caption "Kestrelon").
// Info flags: 0x1 start full screen, 0x2 vertical sync, 0x40 resizable,
// 0x80 F11 switches full screen.
void Window_SetGameInfoFlags(uint32_t flags);
uint32_t Window_GetGameInfoFlags();
void Window_SetCaptionText(const char* caption);  // copied
const char* Window_GetCaptionText();
void Window_SetShowCursor(bool show);

// Opens the display and the game window with a double-buffered GLX context
// (single-buffered when that is all there is), current on the calling thread,
// plus the hidden dialog window and the input method. Returns false (after
// the message on standard error) when the display, input method or input
// context cannot be opened; the caller ends the process with status 1.
bool CreateDesktopWindow(int width, int height);
bool Window_Create(const char* caption, int width, int height, int unused, bool fullscreenByVideoMode);
// Releases the context, both windows and the display; resets all state.
void Window_Destroy();

bool Window_IsOpen();
bool Window_IsDoubleBuffered();
bool Window_MakeCurrent();       // the game window's context on this thread
void Window_SwapBuffers();       // glXSwapBuffers when double-buffered

void* Window_GetXDisplay();      // Display*
unsigned long Window_GetXWindow();   // Window of the game
unsigned long Window_GetDialogXWindow();
void* Window_GetGLXContext();    // GLXContext
void* Window_GetXIC();           // XIC of the game window

void Window_SetVsync(uint8_t interval);
void Window_SetVsyncHook(uint8_t interval);
void WindowSetFullscreen(bool on);
bool WindowGetFullscreen();
int Window_SetCaption();
void WindowCentre();
void Window_CentreIfWindowed();
void WindowSetPosition(int x, int y);
// The largest window side the host can draw: X carries sizes in 16 bits and
// the GL driver draws no wider than its viewport limit. Larger sizes asked of
// the window are held to it (cut to 16 bits on the way to the server, they
// would overrun the driver's span buffers).
int Window_MaxSide();
void WindowSetSize(int w, int h);
int WindowGetX();
int WindowGetY();
int WindowGetWidth();
int WindowGetHeight();
int WindowGetVisibleRects();
void WindowSetCursor(int cursor);
int WindowGetCursor();
void WindowSetMouseLocked(bool on);
bool WindowGetMouseLocked();
bool Window_TakeMouseLockChanged();  // read-and-clear of the lock-changed flag
void WindowSetMousePosition(int x, int y);

void Window_ReadMonitorSize();
int DisplayGetWidth();
int DisplayGetHeight();
float DisplayGetDpiX();
float DisplayGetDpiY();
int DisplayMouseGetX();
int DisplayMouseGetY();
void DisplayMouseSet(int x, int y);

// Display reset after a window size change: applies the pending size and
// re-creates the screen target through the hook the GL back end installs.
void GraphicsResetM();
// The GL back end's screen render target (created at the device size);
// returns false when it could not be made.
using ScreenTargetHook = bool (*)(int width, int height);
void Window_SetScreenTargetHooks(ScreenTargetHook create, void (*freeTarget)());
void Window_CreateScreenTarget(int width, int height);
void Window_FreeScreenTarget();
void Window_CreateInvisibleCursor();
void Window_FreeCursors();

// Host state of the main loop (see Host_PumpEvents in Events_X11.h).
extern int32_t g_HostMouseX, g_HostMouseY;
extern bool g_WindowHasFocus;
// Set by the process entry while the bundle's splash is shown.
extern bool g_SplashActive;

// The main loop's use of the window system (its ops loopEvents, modalWait
// and frameWait). Without one: nothing to pump (true), no wait (false), and
// the ordinary pacing sleep.
bool Window_PumpEvents();
bool Window_ModalWait();
void Window_FrameWait(int64_t us, bool precise);
