// Ending the process in order: the collector thread and job workers are
// stopped before anything static is destroyed, so no thread is left waiting
// on a condition variable that exit tears down.
#include "core/ProcessEnd.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/GC.h"
#include "core/JobManager.h"

int32_t g_ExitCode = 0;

namespace {
constexpr int kMaxSteps = 8;
void (*s_steps[kMaxSteps])() = {};
int s_stepCount = 0;
volatile std::sig_atomic_t s_signal = 0;

volatile std::sig_atomic_t s_signalTaken = 0;
void (*volatile s_signalStep)() = nullptr;

// Seconds the main loop has to take a termination signal before the process
// is ended from the signal itself: code that never returns to the loop (a
// script that loops for ever, a builtin that does not finish) cannot hold
// the process.
constexpr unsigned kSignalGraceSeconds = 2;

void OnSignal(int sig) {
    if (!s_signal) {
        s_signal = sig;
        alarm(kSignalGraceSeconds);
    }
}

void OnSignalGraceOver(int) {
    if (s_signalTaken) return;
    static const char text[] = "The game did not end after the signal; leaving at once\n";
    ssize_t w = write(2, text, sizeof text - 1);
    (void)w;
    if (void (*step)() = s_signalStep) step();
    _exit(128 + int(s_signal));
}

#if defined(KN_SANITIZED) && !defined(KN_TSAN_BUILD)
// Threads other than the caller listed in /proc/self/task; false when the
// list cannot be read.
bool OtherThreads(long self, long* tids, int room, int* count) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return false;
    *count = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const long tid = std::atol(e->d_name);
        if (tid != self && *count < room) tids[(*count)++] = tid;
    }
    closedir(d);
    return true;
}

// Leak-checked builds name every thread other than the caller that is still
// there when the process is about to end: each thread the runtime started
// must have been stopped and joined by then, since the leak checker's
// stop-the-world pass at exit can fault on a thread that is still running
// or halfway through ending.
void ReportLiveThreads() {
    const long self = syscall(SYS_gettid);
    constexpr int kRoom = 256;
    long tids[kRoom];
    int count = 0;
    // A thread that was just joined can still be listed for a moment: the
    // join returns once the kernel has cleared its id, before the kernel has
    // taken it off the list. Such threads are given a bounded time to go;
    // one still listed after it was left running.
    for (int pass = 0; pass < 500; ++pass) {
        if (!OtherThreads(self, tids, kRoom, &count)) return;
        if (count == 0) return;
        usleep(1000);
    }
    for (int i = 0; i < count; ++i) {
        char path[64], name[32] = "?";
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tids[i]);
        if (FILE* f = std::fopen(path, "r")) {
            if (std::fgets(name, sizeof name, f)) name[std::strcspn(name, "\n")] = 0;
            std::fclose(f);
        }
        std::fprintf(stderr, "ProcessEnd: thread still running at exit: %s\n", name);
    }
}
#else
void ReportLiveThreads() {}
#endif
}  // namespace

void ProcessEnd_AddStep(void (*step)()) {
    if (!step) return;
    for (int i = 0; i < s_stepCount; ++i)
        if (s_steps[i] == step) return;
    if (s_stepCount < kMaxSteps) s_steps[s_stepCount++] = step;
}

void ProcessEnd_SetSignalStep(void (*step)()) { s_signalStep = step; }

namespace {
// The threads stopped and the host's steps run, latest first.
void StopAndRunSteps() {
    // Ending now in order: a signal that came meanwhile is taken, so its
    // grace timer does not cut the orderly end short.
    ProcessEnd_TakeSignal();
    GC_StopThread();
    JobManager_StopGlobal();
    while (s_stepCount > 0) {
        void (*step)() = s_steps[--s_stepCount];
        s_steps[s_stepCount] = nullptr;
        step();
    }
}
}  // namespace

void ProcessEnd_Finish() {
    StopAndRunSteps();
    ReportLiveThreads();
    std::fflush(stdout);
    std::fflush(stderr);
}

void ProcessEnd_Exit(int32_t code) {
    g_ExitCode = code;
    ProcessEnd_Finish();
    std::exit(code);
}

void ProcessEnd_Leave(int32_t code) {
    g_ExitCode = code;
    StopAndRunSteps();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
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
    struct sigaction grace = {};
    grace.sa_handler = OnSignalGraceOver;
    sigemptyset(&grace.sa_mask);
    sigaction(SIGALRM, &grace, nullptr);
}

int ProcessEnd_PendingSignal() { return int(s_signal); }

void ProcessEnd_TakeSignal() {
    if (!s_signal || s_signalTaken) return;
    s_signalTaken = 1;
    alarm(0);
}
