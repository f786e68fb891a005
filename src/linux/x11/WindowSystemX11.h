// The X11 window system: installs the runtime's window ops (the game window
// with GLX, dialogs, cursors). Only the runner executable and the tests and
// benchmarks that open windows link it; call once before opening a window.
#pragma once

void WindowSystemX11_Install();

// The game window was destroyed by another client (a failed request on it,
// or its DestroyNotify): nothing is drawn into it any more.
bool WindowX11_Gone();
// Records that the window is gone (on its DestroyNotify) and lets go of the
// GL context.
void WindowX11_MarkGone();
// The display is closed: atoms interned on it are looked up again on the next.
void WindowX11_ForgetAtoms();
