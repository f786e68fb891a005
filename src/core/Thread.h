// Threads of the runtime and the two sleep wrappers.
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

class Mutex;
struct Thread;

using ThreadFunction = int (*)(Thread* thread);

// One thread the runtime starts. The thread function receives this record and
// reads its argument from it; it checks the stop request under the
// termination lock once per round of its loop and returns when it is set.
struct Thread {
    pthread_t handle{};
    int32_t creationResult = 0;
    std::atomic<uint8_t> stopRequested{0};
    std::atomic<uint8_t> running{0};
    void* argument = nullptr;
    ThreadFunction function = nullptr;
    Mutex* termMutex = nullptr;  // "TermMutex"
    bool joinable = false;

    // A zero-filled record from the memory manager with its termination lock.
    static Thread* Create();
    // Stops (when still running), joins and frees a record made by Create.
    static void Destroy(Thread* t);

    // Starts function(this) on a new thread; false (running cleared) when the
    // thread could not be created. The name (its first 15 characters) becomes
    // the thread's own, as debuggers and race reports show it.
    bool Start(ThreadFunction fn, void* arg, const char* name);
    void Join();
    // Sets the stop request under the termination lock, then joins.
    void Stop();
    // Read by the thread function under the termination lock.
    bool StopRequested();

    // Sleeps the calling thread for the given milliseconds (any length).
    static void Sleep(uint32_t milliseconds);
};

// Sleeps through the host's clock; precise sleeps never end early.
void Run_Sleep(int64_t microseconds, bool precise);
