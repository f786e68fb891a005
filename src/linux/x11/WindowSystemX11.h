// The X11 window system: installs the runtime's window ops (the game window
// with GLX, dialogs, cursors). Only the runner executable and the tests and
// benchmarks that open windows link it; call once before opening a window.
#pragma once

void WindowSystemX11_Install();
