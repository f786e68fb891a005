// Helpers of the Linux host tests: the display requirement, waiting for X
// conditions without timing anything, and running a program with a hang
// guard.
#pragma once
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// Display tests fail under CI without a display and skip elsewhere.
#define KN_REQUIRE_DISPLAY()                                                        \
    do {                                                                            \
        const char* d_ = std::getenv("DISPLAY");                                    \
        if (!d_ || !*d_) {                                                          \
            const char* ci_ = std::getenv("CI");                                    \
            if (ci_ && std::string(ci_) == "true") FAIL() << "no DISPLAY under CI"; \
            GTEST_SKIP() << "no DISPLAY";                                           \
        }                                                                           \
    } while (0)

namespace kntest {

// Polls cond (pumping with pump between tries) up to `tries` times, 10 ms
// apart. A guard against hangs only; nothing depends on the delay.
bool WaitFor(const std::function<bool()>& cond, const std::function<void()>& pump = {}, int tries = 500);

// Waits until the window is viewable.
bool WaitViewable(Display* d, Window w);

// Sends WM_DELETE_WINDOW to a window from its own connection.
void SendClose(Window w);

// Runs argv[0] with argv; collects stdout+stderr. While it runs, onRunning
// is called with the child's pid and the output so far until it returns
// true (after which it is not called again). The child is killed after
// `guardSeconds` (a hang) and `hung` is set.
struct RunResult {
    int exitCode = -1;
    bool hung = false;
    std::string output;
};
RunResult RunProgram(const std::vector<std::string>& argv, int guardSeconds,
                     const std::function<bool(int pid, const std::string& out)>& onRunning = {});

// The top-level window whose _NET_WM_PID is pid (0 when none).
Window FindWindowOfPid(Display* d, int pid);

// Writes dir/game.unx with the game-file writer from a manifest (rooms,
// sprites and the rest) and the assembler source it names as "game.asm";
// sprite frames named "dot.png" are the demo's 16 x 16 ball.
bool WriteGraphicsGame(const std::string& dir, const std::string& manifest, const std::string& source,
                       std::string* error);

// A fresh scratch folder under KN_TEST_TMP (or /tmp).
std::string MakeScratchDir(const char* tag);

// True when the items appear in text in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& items, std::string* missing = nullptr);

}  // namespace kntest
