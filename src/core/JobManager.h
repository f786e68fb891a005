// Short tasks off the main thread: worker threads each with a task queue,
// plus one queue without a thread that the main thread drains in the spare
// time of a frame. Tasks may hold a reference on a task token and may wait
// until other tokens are gone before they run (a token used as a barrier).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class Mutex;
class JobManager;
struct Thread;

using JobFunction = void (*)(void* argument);

struct JobTask {
    int64_t id;
    JobFunction function;
    JobFunction cancel;  // called instead of function when discarded unrun
    void* argument;
    int32_t token;  // -1: none
    int32_t* dependencies;
    int32_t dependencyCount;
};

enum JobWorkerState : uint32_t { kJobBusy = 1, kJobIdle = 2, kJobStopped = 3 };

struct JobWorker {
    Thread* thread = nullptr;  // null for the main queue
    JobTask** ring = nullptr;
    int32_t head = 0;
    int32_t tail = 0;
    std::atomic<int32_t> count{0};
    int32_t capacity = 0;
    int32_t highWater = 0;
    int32_t index = 0;  // -1 for the main queue
    std::atomic<uint32_t> state{kJobBusy};
    std::atomic<int64_t> currentTask{-1};
    Mutex* lock = nullptr;  // "JobWorker": ring, head, tail, capacity
    JobManager* manager = nullptr;

    // Idle workers block here until a task is queued, a token goes away or
    // the worker is stopped.
    std::mutex waitMutex;
    std::condition_variable wakeup;
    uint64_t wakeSeq = 0;

    int64_t Push(JobFunction fn, JobFunction cancel, void* arg, int32_t token, const int32_t* deps, int32_t depCount);
    // True when it ran a task, or the queue was empty; false when nothing
    // queued was runnable.
    bool RunOne();
    // Discards a queued task (its cancel function runs, its token is
    // released); false when it is not queued here.
    bool Cancel(int64_t id);
    // Stops the thread, then finishes every queued task (cancel function,
    // else function) and empties the queue.
    void Stop();
    bool Holds(int64_t id);
    void Wake();

    enum class RunResult { Ran, Empty, Blocked };
    RunResult TryRunOne();
};

class JobManager {
public:
    JobManager();
    ~JobManager();
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    // Workers: hardware threads less 2 when there are at least 3, else 1.
    // hardwareThreads < 0 asks the system.
    void Init(int hardwareThreads = -1);
    void StartThreads();
    static int WorkerCountFor(int hardwareThreads);

    // The new task's id, or -1 for a null function.
    int64_t QueueTask(JobFunction fn, JobFunction cancel, void* arg, int32_t token, const int32_t* deps,
                      int32_t depCount, bool onMainThread);
    // Runs main-queue tasks until the budget (microseconds) is spent; at least
    // one when any is queued. Returns the budget left, never below 0.
    int64_t RunMainQueue(int64_t budget);

    int32_t CreateTaskToken();
    void AcquireTaskToken(int32_t token);
    void ReleaseTaskToken(int32_t token);
    bool HasToken(int32_t token);
    bool AnyTokenLive(const int32_t* tokens, int32_t count);

    bool CancelTask(int64_t id);
    bool IsTaskComplete(int64_t id);
    int32_t GetQueuedCount();
    void StopAll();

    int WorkerCount() const { return m_workerCount; }
    JobWorker* GetWorker(int i) { return (i >= 0 && i < m_workerCount) ? m_workers[i] : nullptr; }
    JobWorker* GetMainQueue() { return m_mainQueue; }

private:
    void WakeAll();
    void FreeWorkers();

    JobWorker** m_workers = nullptr;
    int32_t m_workerCount = 0;
    JobWorker* m_mainQueue = nullptr;
    std::atomic<int32_t> m_nextToken{0};
    std::unordered_map<int32_t, int32_t> m_tokens;
    Mutex* m_lock = nullptr;  // "JobManager": the token map
    bool m_ownsWorkers = false;
};

// The one job manager of the run (null until start-up creates it).
extern JobManager* g_pJobManager;
// Creates, initialises and starts the global job manager (start-up).
JobManager* JobManager_StartGlobal();
// Stops the workers of the global job manager (tasks still queued are
// cancelled) and frees it; nothing when none was started.
void JobManager_StopGlobal();

int JobWorker_Run(Thread* thread);
