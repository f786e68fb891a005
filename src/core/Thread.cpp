// Threads of the runtime (start, join, stop requests) and the two sleep wrappers.
#include "core/Thread.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "core/Timing.h"

namespace {
void* ThreadTrampoline(void* arg) {
    Thread* t = static_cast<Thread*>(arg);
    t->function(t);
    t->running.store(0, std::memory_order_release);
    return nullptr;
}
}  // namespace

Thread* Thread::Create() {
    void* mem = KN_CALLOC(sizeof(Thread));
    if (!mem) return nullptr;
    Thread* t = new (mem) Thread();
    void* lockMem = KN_CALLOC(sizeof(Mutex));
    if (!lockMem) {
        t->~Thread();
        KN_FREE(mem);
        return nullptr;
    }
    t->termMutex = new (lockMem) Mutex("TermMutex");
    return t;
}

void Thread::Destroy(Thread* t) {
    if (!t) return;
    t->Stop();
    if (t->termMutex) {
        t->termMutex->~Mutex();
        KN_FREE(t->termMutex);
    }
    t->~Thread();
    KN_FREE(t);
}

bool Thread::Start(ThreadFunction fn, void* arg, const char* name) {
    argument = arg;
    function = fn;
    stopRequested.store(0);
    running.store(1);
    creationResult = pthread_create(&handle, nullptr, ThreadTrampoline, this);
    if (creationResult != 0) {
        running.store(0);
        joinable = false;
        return false;
    }
    joinable = true;
    if (name) {
        // The system keeps 15 characters; the name shows in debuggers, the
        // race checker's reports and the threads listed at exit.
        char shortName[16];
        std::snprintf(shortName, sizeof shortName, "%s", name);
        pthread_setname_np(handle, shortName);
    }
    return true;
}

void Thread::Join() {
    if (!joinable) return;
    pthread_join(handle, nullptr);
    joinable = false;
}

void Thread::Stop() {
    if (termMutex) termMutex->Lock();
    stopRequested.store(1);
    if (termMutex) termMutex->Unlock();
    Join();
}

bool Thread::StopRequested() {
    if (termMutex) termMutex->Lock();
    bool stop = stopRequested.load() != 0;
    if (termMutex) termMutex->Unlock();
    return stop;
}

void Thread::Sleep(uint32_t milliseconds) {
    // Whole seconds and the remainder separately: a nanosecond field of a
    // second or more is invalid and would make the call return at once.
    timespec req;
    req.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    req.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void Run_Sleep(int64_t microseconds, bool precise) { Timing_Sleep(microseconds, precise); }
