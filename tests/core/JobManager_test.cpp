/*
 * Exercises a job manager that runs callbacks from a main queue and from worker queues, with
 * tokens that make one task wait for others. Some tests start the threads and poll for the result;
 * others leave them stopped and drive a queue by hand, which makes the order exact. Callbacks
 * leave numbers in a shared log, and reported errors are collected in a list. A token is a counted
 * reference: its creator holds one, each task queued with it holds another, and tasks waiting on
 * it may run once all are given back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Error_Raise.h"
#include "core/JobManager.h"
#include "core/Thread.h"

namespace {

// Guards g_log, since the callbacks can run on worker threads while the test reads it.
std::mutex g_logMutex;
std::vector<int> g_log;
void Record(void* arg) {
    std::lock_guard<std::mutex> l(g_logMutex);
    g_log.push_back(int(reinterpret_cast<intptr_t>(arg)));
}
// Logs the negated number, so -1 means that task 1 was cancelled and 1 that it ran. Zero would
// look the same both ways, so tasks are numbered from 1.
void RecordCancel(void* arg) {
    std::lock_guard<std::mutex> l(g_logMutex);
    g_log.push_back(-int(reinterpret_cast<intptr_t>(arg)));
}
// Carries a small number inside the pointer argument; the callbacks turn it back and don't
// dereference it.
void* Arg(int v) { return reinterpret_cast<void*>(intptr_t(v)); }
// Takes and empties the log under one lock, so each check sees just the entries since the one
// before.
std::vector<int> TakeLog() {
    std::lock_guard<std::mutex> l(g_logMutex);
    std::vector<int> out;
    out.swap(g_log);
    return out;
}

std::vector<std::string> g_errors;
void CaptureError(const char* message) { g_errors.emplace_back(message); }

class JobManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TakeLog();
        g_errors.clear();
        // The report handler is shared by the process, so the former one is kept and put back in
        // TearDown.
        m_savedHandler = Error_GetReportHandler();
        Error_SetReportHandler(CaptureError);
    }
    void TearDown() override { Error_SetReportHandler(m_savedHandler); }
    ErrorReportHandler m_savedHandler = nullptr;
};

// Two hardware threads are left free, but there is at least one worker: 8 gives 6, and 1, 2 and 3
// give 1.
TEST_F(JobManagerTest, WorkerCountFromHardwareThreads) {
    EXPECT_EQ(JobManager::WorkerCountFor(1), 1);
    EXPECT_EQ(JobManager::WorkerCountFor(2), 1);
    EXPECT_EQ(JobManager::WorkerCountFor(3), 1);
    EXPECT_EQ(JobManager::WorkerCountFor(8), 6);
    JobManager jm;
    jm.Init(8);
    EXPECT_EQ(jm.WorkerCount(), 6);
    EXPECT_EQ(jm.GetMainQueue()->index, -1);
    EXPECT_EQ(jm.GetWorker(5)->index, 5);
}

TEST_F(JobManagerTest, MainQueueRunsOnlyOnTheMainThread) {
    JobManager jm;
    jm.Init(4);
    jm.StartThreads();
    // A task without a run callback is refused with -1. The arguments are the run callback, the
    // cancel callback, their argument, a token to hold or -1, the tokens to wait for and their
    // number, and whether the task goes to the main queue.
    EXPECT_EQ(jm.QueueTask(nullptr, nullptr, nullptr, -1, nullptr, 0, true), -1);
    int64_t a = jm.QueueTask(Record, nullptr, Arg(1), -1, nullptr, 0, true);
    int64_t b = jm.QueueTask(Record, nullptr, Arg(2), -1, nullptr, 0, true);
    EXPECT_GE(a, 0);
    EXPECT_GT(b, a);
    // Gives the started workers time to take a task, which would then show up in the log.
    Thread::Sleep(20);
    EXPECT_TRUE(TakeLog().empty()) << "workers never take main-queue tasks";
    EXPECT_FALSE(jm.IsTaskComplete(a));
    // A zero budget still runs exactly one task.
    EXPECT_EQ(jm.RunMainQueue(0), 0);
    EXPECT_EQ(TakeLog(), std::vector<int>({1}));
    EXPECT_TRUE(jm.IsTaskComplete(a));
    EXPECT_GT(jm.RunMainQueue(1000000), 0);
    EXPECT_EQ(TakeLog(), std::vector<int>({2}));
    EXPECT_EQ(jm.RunMainQueue(500), 500) << "an empty queue hands the budget back";
    jm.StopAll();
}

TEST_F(JobManagerTest, RingGrowsKeepingOrderAlsoWhenWrapped) {
    JobManager jm;
    jm.Init(3);  // one worker, not started: its queue is driven by hand
    JobWorker* w = jm.GetWorker(0);
    ASSERT_EQ(w->capacity, 8);
    // Wrap the ring first: queue and run five tasks.
    for (int i = 0; i < 5; ++i) w->Push(Record, nullptr, Arg(100 + i), -1, nullptr, 0);
    // After five tasks the ring's start stands at slot 5 of 8. The next pushes fill slots 5 to 7
    // and go on at 0, and the ninth doubles the ring to 16. Growing must join the two parts in
    // order, or 4 to 8 would come out of place.
    for (int i = 0; i < 5; ++i) w->RunOne();
    TakeLog();
    for (int i = 1; i <= 9; ++i) w->Push(Record, nullptr, Arg(i), -1, nullptr, 0);
    EXPECT_EQ(w->capacity, 16);
    EXPECT_EQ(w->count.load(), 9);
    EXPECT_EQ(w->highWater, 9);
    while (w->count.load() > 0) w->RunOne();
    EXPECT_EQ(TakeLog(), std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The texture loader's pattern: decode tasks hold a token, the creator drops
// its reference, and a completion task waits on the token.
TEST_F(JobManagerTest, TokenBarrierRunsCompletionAfterAllTasks) {
    JobManager jm;
    jm.Init(6);
    jm.StartThreads();
    std::atomic<int> done{0};
    std::atomic<int> seenAtCompletion{-1};
    // The tasks keep a pointer to this local object, so the test must not leave before the
    // completion task has run.
    struct Ctx {
        std::atomic<int>* done;
        std::atomic<int>* seen;
    } ctx{&done, &seenAtCompletion};
    int32_t token = jm.CreateTaskToken();
    EXPECT_TRUE(jm.HasToken(token));
    for (int i = 0; i < 32; ++i)
        jm.QueueTask(
            [](void* a) {
                Thread::Sleep(1);
                static_cast<Ctx*>(a)->done->fetch_add(1);
            },
            nullptr, &ctx, token, nullptr, 0, false);
    // Holds no token itself and waits for the one the 32 tasks hold. Holding that same token would
    // make it wait for itself.
    int64_t completion = jm.QueueTask(
        [](void* a) {
            auto* c = static_cast<Ctx*>(a);
            c->seen->store(c->done->load());
        },
        nullptr, &ctx, -1, &token, 1, false);
    // Released after everything is queued. Until then the creator's reference keeps the token
    // alive, even if the first tasks finish before the last are added.
    jm.ReleaseTaskToken(token);
    while (!jm.IsTaskComplete(completion)) Thread::Sleep(1);
    EXPECT_EQ(seenAtCompletion.load(), 32);
    EXPECT_FALSE(jm.HasToken(token));
    EXPECT_TRUE(g_errors.empty());
    jm.StopAll();
}

TEST_F(JobManagerTest, BlockedTaskWaitsWhileLaterTaskRuns) {
    JobManager jm;
    jm.Init(3);
    JobWorker* w = jm.GetWorker(0);
    int32_t token = jm.CreateTaskToken();
    w->Push(Record, nullptr, Arg(1), -1, &token, 1);
    w->Push(Record, nullptr, Arg(2), -1, nullptr, 0);
    // The blocked task is first in the queue, yet RunOne passes over it and runs the second.
    EXPECT_TRUE(w->RunOne());
    // False means that nothing could run, not that the queue is empty.
    EXPECT_FALSE(w->RunOne()) << "only the blocked task is left";
    EXPECT_EQ(TakeLog(), std::vector<int>({2}));
    jm.ReleaseTaskToken(token);
    EXPECT_TRUE(w->RunOne());
    EXPECT_EQ(TakeLog(), std::vector<int>({1}));
}

// A cancelled task gives its token reference back, so the completion task
// waiting on that token still runs.
TEST_F(JobManagerTest, CancelledTaskReleasesItsToken) {
    JobManager jm;
    jm.Init(3);
    JobWorker* w = jm.GetWorker(0);
    int32_t token = jm.CreateTaskToken();
    int64_t a = w->Push(Record, RecordCancel, Arg(1), token, nullptr, 0);
    w->Push(Record, nullptr, Arg(2), token, nullptr, 0);
    w->Push(Record, nullptr, Arg(3), -1, &token, 1);
    // Leaves the references of tasks 1 and 2. The cancel gives back one and running task 2 the
    // other, and then task 3 can run.
    jm.ReleaseTaskToken(token);
    EXPECT_TRUE(jm.CancelTask(a));
    EXPECT_FALSE(jm.CancelTask(a));
    // A cancelled task counts as complete, so a caller polling its id doesn't wait forever.
    EXPECT_TRUE(jm.IsTaskComplete(a));
    while (w->count.load() > 0) ASSERT_TRUE(w->RunOne());
    EXPECT_EQ(TakeLog(), std::vector<int>({-1, 2, 3}));
    EXPECT_FALSE(jm.HasToken(token));
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(JobManagerTest, StopFinishesQueuedTasksAndReleasesTokens) {
    JobManager jm;
    jm.Init(3);
    int32_t token = jm.CreateTaskToken();
    jm.QueueTask(Record, RecordCancel, Arg(1), token, nullptr, 0, true);
    jm.QueueTask(Record, nullptr, Arg(2), token, nullptr, 0, true);
    jm.ReleaseTaskToken(token);
    EXPECT_EQ(jm.GetQueuedCount(), 2);
    // Stopping empties the queue in two ways: the task with a cancel callback is cancelled and
    // logs -1, the one without is run and logs 2. Both give their token reference back.
    jm.StopAll();
    EXPECT_EQ(TakeLog(), std::vector<int>({-1, 2}));
    EXPECT_EQ(jm.GetQueuedCount(), 0);
    EXPECT_FALSE(jm.HasToken(token));
}

TEST_F(JobManagerTest, TokenMisuseIsReported) {
    JobManager jm;
    jm.Init(3);
    int32_t t = jm.CreateTaskToken();
    EXPECT_EQ(jm.CreateTaskToken(), t + 1);
    // The count goes from 1 to 2, and the two releases bring it to 0, which removes the token
    // without an error. The release and acquire after that each report one.
    jm.AcquireTaskToken(t);
    jm.ReleaseTaskToken(t);
    jm.ReleaseTaskToken(t);
    EXPECT_TRUE(g_errors.empty());
    jm.ReleaseTaskToken(t);
    jm.AcquireTaskToken(t);
    ASSERT_EQ(g_errors.size(), 2u);
    EXPECT_EQ(g_errors[0], "JobManager::ReleaseTaskToken() - token " + std::to_string(t) + " doesn't exist\n");
    EXPECT_EQ(g_errors[1], "JobManager::AcquireTaskToken() - token " + std::to_string(t) + " doesn't exist\n");
}

TEST_F(JobManagerTest, ManyProducersAllTasksRun) {
    JobManager jm;
    jm.Init(6);
    jm.StartThreads();
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                jm.QueueTask([](void* a) { static_cast<std::atomic<int>*>(a)->fetch_add(1); }, nullptr, &ran, -1,
                             nullptr, 0, false);
        });
    // Joined first, so no more tasks can arrive while the loop below waits for the queues to empty
    // and the counter to reach 4 * 500 = 2000.
    for (auto& t : producers) t.join();
    while (jm.GetQueuedCount() > 0 || ran.load() < 2000) Thread::Sleep(1);
    EXPECT_EQ(ran.load(), 2000);
    // With nothing queued every worker goes idle (it then sleeps on its
    // condition variable rather than polling).
    auto allIdle = [&] {
        for (int i = 0; i < jm.WorkerCount(); ++i)
            if (jm.GetWorker(i)->state.load() != uint32_t(kJobIdle)) return false;
        return true;
    };
    // A worker may turn idle a little after its last task has counted, hence the wait. It is
    // bounded, so a worker that stays busy fails the test instead of hanging it.
    for (int waited = 0; waited < 5000 && !allIdle(); ++waited) Thread::Sleep(1);
    EXPECT_TRUE(allIdle());
    jm.StopAll();
}

}  // namespace
