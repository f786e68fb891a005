/*
 * Exercises the recursive mutex, the thread record's life cycle and the sleep calls with real
 * threads and the steady clock. A worker is handed its own record, finds its argument there and
 * polls for a stop request. The test that created the record stops or joins the worker before
 * destroying it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/Mutex.h"
#include "core/Thread.h"
#include "core/Timing.h"

namespace {

TEST(Mutex, RecursiveLockLeavesItFreeAfterMatchingUnlocks) {
    Mutex m("Test");
    ASSERT_TRUE(m.Lock());
    ASSERT_TRUE(m.Lock());
    m.Unlock();
    m.Unlock();
    std::atomic<bool> got{false};
    // The check needs a second thread: the owner could lock a recursive mutex again even with one
    // level still held. A leftover level would show as a hang in join, not as a failed
    // expectation.
    std::thread other([&] {
        m.Lock();
        got = true;
        m.Unlock();
    });
    other.join();
    EXPECT_TRUE(got);
}

int CountUntilStopped(Thread* t) {
    auto* counter = static_cast<std::atomic<int>*>(t->argument);
    while (!t->StopRequested()) {
        counter->fetch_add(1);
        Thread::Sleep(1);
    }
    return 0;
}

TEST(Thread, RunsWithItsRecordAndStopsOnRequest) {
    Thread* t = Thread::Create();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->termMutex, nullptr);
    std::atomic<int> counter{0};
    ASSERT_TRUE(t->Start(CountUntilStopped, &counter, "Test Thread"));
    EXPECT_EQ(t->creationResult, 0);
    while (counter.load() < 3) Thread::Sleep(1);
    // The counter has reached 3 by now, so the function is known to be running. It must end before
    // the test returns, because the counter lives on this stack.
    t->Stop();
    EXPECT_EQ(t->running.load(), 0) << "running reads 0 once the function returned";
    EXPECT_EQ(t->argument, &counter) << "the record stays valid until the owner frees it";
    Thread::Destroy(t);
}

TEST(Thread, ReturningFunctionClearsRunning) {
    Thread* t = Thread::Create();
    ASSERT_TRUE(t->Start([](Thread*) { return 0; }, nullptr, "Test Thread"));
    t->Join();
    EXPECT_EQ(t->running.load(), 0);
    Thread::Destroy(t);
}

// A second or more is split into seconds and nanoseconds, so long sleeps
// really sleep (the nanosecond field alone cannot hold them).
TEST(Thread, SleepNeverReturnsEarly) {
    for (uint32_t ms : {0u, 16u, 1500u}) {
        auto start = std::chrono::steady_clock::now();
        Thread::Sleep(ms);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(ms)) << ms;
    }
}

TEST(Thread, RunSleepForwardsToTheClock) {
    auto start = std::chrono::steady_clock::now();
    // The argument counts microseconds, so this waits at least 2.5 ms.
    Run_Sleep(2500, true);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2500));
}

}  // namespace
