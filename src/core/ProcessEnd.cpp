// Ending the process in order: the collector thread and job workers are
// stopped before anything static is destroyed, so no thread is left waiting
// on a condition variable that exit tears down.
#include "core/ProcessEnd.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/GC.h"
#include "core/JobManager.h"

int32_t g_ExitCode = 0;

namespace {
constexpr int kMaxSteps = 8;
void (*s_steps[kMaxSteps])() = {};
int s_stepCount = 0;
volatile std::sig_atomic_t s_signal = 0;

void OnSignal(int sig) { s_signal = sig; }
}  // namespace

void ProcessEnd_AddStep(void (*step)()) {
    if (!step) return;
    for (int i = 0; i < s_stepCount; ++i)
        if (s_steps[i] == step) return;
    if (s_stepCount < kMaxSteps) s_steps[s_stepCount++] = step;
}

void ProcessEnd_Finish() {
    GC_StopThread();
    JobManager_StopGlobal();
    while (s_stepCount > 0) {
        void (*step)() = s_steps[--s_stepCount];
        s_steps[s_stepCount] = nullptr;
        step();
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

void ProcessEnd_Exit(int32_t code) {
    g_ExitCode = code;
    ProcessEnd_Finish();
    std::exit(code);
}

void ProcessEnd_CatchSignals() {
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // The second signal takes the default action: a game that does not end
    // can still be stopped.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int ProcessEnd_PendingSignal() { return int(s_signal); }
