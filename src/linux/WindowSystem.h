// The seam between the window layer and the window system behind it. The
// runtime keeps the window's state and behaviour; every request to the
// window system goes through the ops the executable installs at start-up
// (WindowSystemX11_Install). Without them the runtime behaves as it does when
// no display can be opened, so headless tools link no window-system library.
#pragma once
#include <cstdint>

// Window state both sides read and write (reset by Window_Destroy).
struct WindowShared {
    bool doubleBuffered = false;
    bool fullscreen = false;
    bool mouseLocked = false;
    bool mouseLockChanged = false;
    int cursor = 0;
    bool cursorApplied = false;
    int displayWidth = 0, displayHeight = 0;
    float dpiX = 0, dpiY = 0;
};
extern WindowShared g_WindowShared;

struct WindowSystem {
    // CreateDesktopWindow and Window_Create as a whole.
    bool (*createDesktopWindow)(int width, int height);
    bool (*create)(const char* caption, int width, int height);
    // Releases the dialog, the context, both windows and the display.
    void (*destroy)();
    bool (*isOpen)();  // display and game window
    bool (*makeCurrent)();
    void (*swapBuffers)();
    void* (*xDisplay)();
    unsigned long (*xWindow)();
    unsigned long (*dialogXWindow)();
    void* (*glxContext)();
    void* (*xic)();
    // The rest are only called while isOpen() holds, unless noted.
    void (*setVsync)(uint8_t interval);             // any time
    void (*applyFullscreen)(bool on);               // after the state changed
    void (*storeCaption)(const char* caption);
    void (*monitorRect)(int* x, int* y, int* w, int* h);
    void (*move)(int x, int y);
    void (*resize)(int w, int h, bool fixedSize);
    void (*position)(int* x, int* y);               // on the root window
    void (*applyCursor)();                          // any time
    void (*warpPointer)(int x, int y, bool onRoot);
    bool (*queryPointer)(int* rootX, int* rootY);
    void (*readMonitorSize)();                      // any time
    void (*createInvisibleCursor)();                // any time
    void (*freeCursors)();                          // any time
    // The message dialogs (only while dialogEnabled()).
    bool (*dialogEnabled)();                        // any time
    void (*showMessage)(const char* caption, const char* text, void (*cb)(int), bool wait);
    void (*showQuestion)(const char* caption, const char* text, void (*cb)(int), bool wait);
    void (*showGetString)(const char* caption, const char* prompt, char* textBuffer, void (*cb)(int), bool wait);
    void (*showLogin)(char* userBuffer, char* passwordBuffer, void (*cb)(int));
    void (*showError)(const char* text, void (*cb)(int), bool offerIgnore);
    // The runner's main loop (any time): one pass of event handling (false
    // when the game window is gone), the modal wait while the splash is up,
    // and the frame's pacing wait.
    bool (*loopEvents)();
    bool (*modalWait)();
    void (*frameWait)(int64_t us, bool precise);
};

// Installed once before anything opens a window; nullptr goes back to none.
void Window_InstallSystem(const WindowSystem* system);
const WindowSystem* Window_GetSystem();
