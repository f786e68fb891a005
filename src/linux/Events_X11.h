// The X11 host's side of the runner's main loop: the event pump that feeds
// the input and window state, the modal wait of dialogs and the splash, and
// the frame's pacing wait that watches for the window's destruction. The
// process entry (src/run) reaches them through the window-system ops
// (Window_PumpEvents, Window_ModalWait, Window_FrameWait in Window_X11.h).
#pragma once
#include <cstdint>

// Drains the pending X events into the input state and the window state
// (dialog-window events go to the dialog). Returns the number handled.
int Host_PumpEvents();
// One pass of the main loop's event handling: pumps the events, ends the game
// as a closed window does when the game window was destroyed by another
// client (false then), and updates a dialog that is up.
bool Host_LoopEvents();
// Keeps the window alive while a modal dialog or the splash is up; see the
// dialog module. Returns 0 at once when the game is not running and no splash
// is shown, 1 when the dialog was answered or a fatal stop is raised.
bool Window_ModalPump();
// The frame's pacing wait, then a look for the game window's destruction.
void Host_FrameWait(int64_t us, bool precise);
