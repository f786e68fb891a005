// The one way the process ends: every ending (the game's end, an uncaught
// script error, the unhandled-exception handler's answer, a closed window, a
// termination signal) stops the threads the runtime started and leaves with
// the exit code kept here.
#pragma once
#include <cstdint>

// The process's exit code: 0 by default, 1 after an uncaught script error,
// the unhandled-exception handler's answer, or the code given to game_end.
extern int32_t g_ExitCode;

// A step of the host (removing its temporary folder, say) that must run
// however the process ends. Steps run once each, latest first.
void ProcessEnd_AddStep(void (*step)());
// Stops the collector thread and the job workers, then runs the host's
// steps. Safe to call more than once and at any point on the main thread.
void ProcessEnd_Finish();
// Sets the exit code, finishes as above and leaves the process. Used where
// the runner cannot return to its main loop (an error that ends the game
// from inside running code).
[[noreturn]] void ProcessEnd_Exit(int32_t code);
// The same for an ending that leaves what a lost system holds as it is (the
// X server gone under the window): the threads are stopped and the steps
// run, but nothing static is torn down (that teardown would reach the lost
// system's state), and the process leaves at once.
[[noreturn]] void ProcessEnd_Leave(int32_t code);

// The one step (removing the temporary folder, say) that still runs when the
// process is ended at once from the signal's grace timer below. It runs
// inside a signal handler: system calls only, no allocation, no locks.
void ProcessEnd_SetSignalStep(void (*step)());

// Termination signals (SIGINT, SIGTERM): the handler only records the
// signal; the main loop asks and ends the game the ordinary way. A second
// signal ends the process at once, and so does the first when the main loop
// has not taken it within two seconds (code that never returns to the loop).
void ProcessEnd_CatchSignals();
// The signal number received (0 when none).
int ProcessEnd_PendingSignal();
// The main loop has seen the signal and is ending the game the ordinary way.
void ProcessEnd_TakeSignal();
