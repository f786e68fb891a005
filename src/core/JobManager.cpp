// Short tasks off the main thread: the worker threads, their queues, the
// main thread's queue drained in a frame's spare time, and task tokens.
#include "core/JobManager.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "core/Thread.h"
#include "core/Timing.h"

// Runs queued callbacks on worker threads, or on the main thread through a queue with no thread of
// its own. QueueTask picks a queue and Push appends to its ring; TryRunOne takes out the first
// task whose dependency tokens are gone, runs it and releases its token. The last release of a
// token wakes the workers, because a blocked task may have become runnable. Each ring has its own
// lock and the token map has the manager's lock. A worker lock may be held while the manager's is
// taken, so never nest them the other way round. Init must come before StartThreads, and queues
// are drained before workers are freed.
JobManager* g_pJobManager = nullptr;

namespace {
// Shared by all queues, so an id names one task across the whole manager and CancelTask can search
// by id alone.
std::atomic<int64_t> s_nextTaskId{0};

Mutex* NewMutex(const char* name) {
    void* mem = KN_ALLOC(sizeof(Mutex));
    if (!mem) std::abort();
    return new (mem) Mutex(name);
}

void DeleteMutex(Mutex* m) {
    if (!m) return;
    m->~Mutex();
    KN_FREE(m);
}

// Frees the task and its private copy of the dependency list. The argument belongs to the
// callbacks, and the token must be released beforehand because its number is stored in the task.
void FreeTask(JobTask* t) {
    KN_FREE(t->dependencies);
    KN_FREE(t);
}

JobWorker* NewWorker(JobManager* manager, int index, bool withThread) {
    void* mem = KN_ALLOC(sizeof(JobWorker));
    if (!mem) std::abort();
    JobWorker* w = new (mem) JobWorker();
    w->manager = manager;
    w->index = index;
    w->lock = NewMutex("JobWorker");
    // One slot stays free so that head == tail can only mean empty: 8 slots hold 7 tasks.
    w->capacity = 8;
    w->ring = static_cast<JobTask**>(KN_CALLOC(sizeof(JobTask*) * 8));
    if (withThread) w->thread = Thread::Create();
    return w;
}

void DeleteWorker(JobWorker* w) {
    if (!w) return;
    // Stop comes first because it joins the thread and drains the ring, which needs the lock, the
    // ring and the manager still in place.
    w->Stop();
    Thread::Destroy(w->thread);
    DeleteMutex(w->lock);
    KN_FREE(w->ring);
    w->~JobWorker();
    KN_FREE(w);
}
}  // namespace

void JobWorker::Wake() {
    {
        // The number changes under waitMutex, so a worker that has read the old value but is not
        // yet waiting still notices the wake.
        std::lock_guard<std::mutex> lk(waitMutex);
        ++wakeSeq;
    }
    wakeup.notify_all();
}

int64_t JobWorker::Push(JobFunction fn, JobFunction cancel, void* arg, int32_t token, const int32_t* deps,
                        int32_t depCount) {
    if (!fn) return -1;
    JobTask* t = static_cast<JobTask*>(KN_CALLOC(sizeof(JobTask)));
    if (!t) return -1;
    t->id = s_nextTaskId.fetch_add(1);
    t->function = fn;
    t->cancel = cancel;
    t->argument = arg;
    t->token = -1;
    if (token >= 0) {
        t->token = token;
        // The queued task holds its own reference, so the creator may release the token right
        // after queueing.
        manager->AcquireTaskToken(token);
    }
    if (deps && depCount > 0) {
        t->dependencies = static_cast<int32_t*>(KN_ALLOC(sizeof(int32_t) * uint64_t(depCount)));
        if (t->dependencies) {
            std::memcpy(t->dependencies, deps, sizeof(int32_t) * size_t(depCount));
            t->dependencyCount = depCount;
        }
    }
    // Copied now because a worker may run and free the task as soon as the lock is released.
    const int64_t id = t->id;
    lock->Lock();
    // With capacity 8, the eighth waiting task finds count at 7 and doubles the ring to 16.
    if (count.load() >= capacity - 1) {
        const int32_t old = capacity;
        const int32_t grown = old ? old * 2 : 2;
        JobTask** ring2 = static_cast<JobTask**>(KN_REALLOC(ring, sizeof(JobTask*) * uint64_t(grown)));
        if (!ring2) {
            lock->Unlock();
            if (t->token >= 0) manager->ReleaseTaskToken(t->token);
            FreeTask(t);
            return -1;
        }
        ring = ring2;
        capacity = grown;
        // Example: capacity 8, head 5, tail 4. Slots 0 to 3 are copied to 8 to 11 and tail becomes
        // 12, so the seven tasks run unbroken from 5 to 11.
        if (tail < head) {
            // The wrapped part moves to just behind the old end.
            for (int32_t i = 0; i < tail; ++i) ring[old + i] = ring[i];
            tail += old;
        }
    }
    ring[tail] = t;
    tail = (tail + 1) % capacity;
    const int32_t c = count.fetch_add(1) + 1;
    if (c > highWater) highWater = c;
    lock->Unlock();
    Wake();
    return id;
}

JobWorker::RunResult JobWorker::TryRunOne() {
    // A cheap look without the lock; a push that lands just after it also changes wakeSeq, so the
    // worker does not sleep through it.
    if (count.load() == 0) return RunResult::Empty;
    lock->Lock();
    int32_t found = -1;
    for (int32_t i = head; i != tail; i = (i + 1) % capacity) {
        JobTask* t = ring[i];
        // Takes the manager's lock while this worker's lock is held.
        if (t->dependencyCount == 0 || !manager->AnyTokenLive(t->dependencies, t->dependencyCount)) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        const bool empty = head == tail;
        lock->Unlock();
        return empty ? RunResult::Empty : RunResult::Blocked;
    }
    JobTask* t = ring[found];
    // The skipped head task fills the hole, so order is not strictly first in, first out. With A
    // and B blocked and C runnable, C runs and the queue becomes B, A.
    if (found != head) ring[found] = ring[head];
    ring[head] = nullptr;
    head = (head + 1) % capacity;
    // Marked as running before it leaves the ring, so IsTaskComplete never
    // sees it in neither place.
    currentTask.store(t->id);
    count.fetch_sub(1);
    lock->Unlock();

    // Runs without the lock, so other threads can keep queueing here and the task itself may queue
    // more work.
    t->function(t->argument);
    if (t->token >= 0) manager->ReleaseTaskToken(t->token);
    currentTask.store(-1);
    FreeTask(t);
    return RunResult::Ran;
}

bool JobWorker::RunOne() { return TryRunOne() != RunResult::Blocked; }

// Only tasks still in the ring can be cancelled; one that has started is no longer there and
// yields false.
bool JobWorker::Cancel(int64_t id) {
    lock->Lock();
    for (int32_t i = head; i != tail; i = (i + 1) % capacity) {
        JobTask* t = ring[i];
        if (t->id != id) continue;
        // Close the gap, keeping the order of the rest.
        for (int32_t j = i, k = (i + 1) % capacity; k != tail; j = k, k = (k + 1) % capacity) ring[j] = ring[k];
        // Adding capacity keeps the result from going negative: with tail 0 and capacity 8 it
        // becomes 7.
        tail = (tail - 1 + capacity) % capacity;
        ring[tail] = nullptr;
        count.fetch_sub(1);
        lock->Unlock();
        if (t->cancel) t->cancel(t->argument);
        // A discarded task drops its token too, or a task waiting on that
        // token as a barrier would never run.
        if (t->token >= 0) manager->ReleaseTaskToken(t->token);
        FreeTask(t);
        return true;
    }
    lock->Unlock();
    return false;
}

// Leftover tasks are finished on the calling thread in ring order, without looking at their
// dependencies.
void JobWorker::Stop() {
    state.store(kJobStopped);
    if (thread) {
        if (thread->termMutex) thread->termMutex->Lock();
        thread->stopRequested.store(1);
        if (thread->termMutex) thread->termMutex->Unlock();
        Wake();
        // A task already running finishes before the join returns, so the drain below no longer
        // competes with the thread.
        thread->Join();
    }
    for (;;) {
        // The lock is retaken for each task, so callbacks run unlocked and anything they queue
        // here is drained too.
        lock->Lock();
        if (head == tail) {
            head = tail = 0;
            count.store(0);
            lock->Unlock();
            break;
        }
        JobTask* t = ring[head];
        ring[head] = nullptr;
        head = (head + 1) % capacity;
        count.fetch_sub(1);
        lock->Unlock();
        if (t->cancel) t->cancel(t->argument);
        else t->function(t->argument);
        if (t->token >= 0) manager->ReleaseTaskToken(t->token);
        FreeTask(t);
    }
}

bool JobWorker::Holds(int64_t id) {
    // Under the lock a task is either queued or current, never in between.
    MutexLock l(lock);
    for (int32_t i = head; i != tail; i = (i + 1) % capacity)
        if (ring[i]->id == id) return true;
    return currentTask.load() == id;
}

int JobWorker_Run(Thread* thread) {
    JobWorker* w = static_cast<JobWorker*>(thread->argument);
    for (;;) {
        if (thread->StopRequested()) return 0;
        uint64_t seq;
        {
            std::lock_guard<std::mutex> lk(w->waitMutex);
            // Must be read before the queue is checked. A push or token release after this point
            // makes the number differ, and the wait below returns at once.
            seq = w->wakeSeq;
        }
        if (w->count.load() != 0) {
            w->state.store(kJobBusy);
            // Blocked or Empty falls through to the wait instead of spinning on tasks that cannot
            // run yet.
            if (w->TryRunOne() == JobWorker::RunResult::Ran) continue;
        } else {
            w->state.store(kJobIdle);
        }
        // Nothing runnable: sleep until something changes.
        std::unique_lock<std::mutex> lk(w->waitMutex);
        w->wakeup.wait(lk, [&] { return w->wakeSeq != seq || thread->stopRequested.load() != 0; });
    }
}

JobManager::JobManager() = default;

JobManager::~JobManager() {
    // The workers go first, as draining them may release tokens under m_lock.
    FreeWorkers();
    DeleteMutex(m_lock);
}

// For example, 8 gives 6 and 2 gives 1. A 0, which the system may report when it cannot tell, also
// gives 1.
int JobManager::WorkerCountFor(int hw) { return hw >= 3 ? hw - 2 : 1; }

void JobManager::FreeWorkers() {
    for (int i = 0; i < m_workerCount; ++i) DeleteWorker(m_workers[i]);
    KN_FREE(m_workers);
    m_workers = nullptr;
    m_workerCount = 0;
    DeleteWorker(m_mainQueue);
    m_mainQueue = nullptr;
}

void JobManager::Init(int hardwareThreads) {
    FreeWorkers();
    if (hardwareThreads < 0) hardwareThreads = int(std::thread::hardware_concurrency());
    const int n = WorkerCountFor(hardwareThreads);
    m_workers = static_cast<JobWorker**>(KN_CALLOC(sizeof(JobWorker*) * uint64_t(n)));
    if (!m_workers) std::abort();
    for (int i = 0; i < n; ++i) m_workers[i] = NewWorker(this, i, true);
    m_workerCount = n;
    m_mainQueue = NewWorker(this, -1, false);
    m_nextToken.store(0);
    if (!m_lock) m_lock = NewMutex("JobManager");
    MutexLock l(m_lock);
    m_tokens.clear();
    m_ownsWorkers = true;
}

void JobManager::StartThreads() {
    for (int i = 0; i < m_workerCount; ++i) {
        JobWorker* w = m_workers[i];
        // Threads already running are skipped, so a repeated call does not start them twice.
        if (w->thread && !w->thread->running.load()) w->thread->Start(JobWorker_Run, w, "Job Worker Thread");
    }
}

int64_t JobManager::QueueTask(JobFunction fn, JobFunction cancel, void* arg, int32_t token, const int32_t* deps,
                              int32_t depCount, bool onMainThread) {
    if (!fn) return -1;
    JobWorker* target = nullptr;
    if (m_workerCount == 0 || onMainThread) {
        target = m_mainQueue;
    } else {
        const int samples = m_workerCount < 8 ? m_workerCount : 8;
        int32_t best = 0;
        for (int s = 0; s < samples; ++s) {
            // Up to 8 workers are all looked at in order; beyond that, 8 random picks, possibly
            // repeated, stand in for a full scan.
            JobWorker* w = m_workers[m_workerCount <= 8 ? s : std::rand() % m_workerCount];
            const int32_t c = w->count.load();
            if (c == 0) {
                target = w;
                break;
            }
            // Without an empty queue the shortest sampled one wins, the first on a tie: counts 3,
            // 1, 2 choose the second. A task being run is not in count.
            if (!target || c < best) {
                target = w;
                best = c;
            }
        }
    }
    if (!target) return -1;
    return target->Push(fn, cancel, arg, token, deps, depCount);
}

int64_t JobManager::RunMainQueue(int64_t budget) {
    JobWorker* q = m_mainQueue;
    if (!q || q->count.load() == 0) return budget;
    const int64_t start = Timing_Time();
    do {
        if (q->count.load() < 1) break;
        q->state.store(kJobBusy);
        q->RunOne();
    } while (Timing_Time() < start + budget);
    // The last task may overrun: with a budget of 2000 and 2600 spent, the result is 0, not -600.
    const int64_t left = budget - (Timing_Time() - start);
    return left > 0 ? left : 0;
}

int32_t JobManager::CreateTaskToken() {
    MutexLock l(m_lock);
    int32_t token = m_nextToken.load();
    // Unsigned arithmetic avoids signed overflow; after the largest int32_t the numbering restarts
    // at 0, as negative values mean no token.
    int32_t next = int32_t(uint32_t(token) + 1u);
    m_nextToken.store(next < 0 ? 0 : next);
    // The caller owns this first reference and has to release it, or tasks waiting on the token
    // stay blocked.
    m_tokens[token] = 1;
    return token;
}

void JobManager::AcquireTaskToken(int32_t token) {
    bool missing = false;
    {
        MutexLock l(m_lock);
        auto it = m_tokens.find(token);
        if (it == m_tokens.end()) missing = true;
        else ++it->second;
    }
    // Raised after the scope above has closed, so error handling does not run with m_lock held.
    if (missing) Error_Raise("JobManager::AcquireTaskToken() - token %d doesn't exist\n", token);
}

// Example: a new token has count 1, and two tasks queued with it make 3. The creator's release and
// both tasks finishing bring it down until the entry is erased and waiting tasks may run.
void JobManager::ReleaseTaskToken(int32_t token) {
    enum { kOk, kMissing, kBadCount, kGone } outcome = kOk;
    int32_t count = 0;
    {
        MutexLock l(m_lock);
        auto it = m_tokens.find(token);
        if (it == m_tokens.end()) {
            outcome = kMissing;
        } else if (it->second == 1) {
            m_tokens.erase(it);
            outcome = kGone;
        } else if (it->second >= 2) {
            --it->second;
        } else {
            count = it->second;
            outcome = kBadCount;
        }
    }
    // Called after m_lock is released, since woken workers need that lock to check their
    // dependencies.
    if (outcome == kGone) WakeAll();
    else if (outcome == kMissing) Error_Raise("JobManager::ReleaseTaskToken() - token %d doesn't exist\n", token);
    else if (outcome == kBadCount)
        Error_Raise("JobManager::ReleaseTaskToken() - token %d has invalid refcount %d - have you missed an acquire?\n",
                    token, count - 1);
}

bool JobManager::HasToken(int32_t token) {
    MutexLock l(m_lock);
    return m_tokens.count(token) != 0;
}

// A token absent from the map counts as gone, so it does not hold a task back.
bool JobManager::AnyTokenLive(const int32_t* tokens, int32_t count) {
    MutexLock l(m_lock);
    for (int32_t i = 0; i < count; ++i)
        if (m_tokens.count(tokens[i])) return true;
    return false;
}

bool JobManager::CancelTask(int64_t id) {
    for (int i = 0; i < m_workerCount; ++i)
        if (m_workers[i]->Cancel(id)) return true;
    return m_mainQueue && m_mainQueue->Cancel(id);
}

// Asks only whether a queue still holds the id, so a cancelled task counts as complete as well.
bool JobManager::IsTaskComplete(int64_t id) {
    for (int i = 0; i < m_workerCount; ++i)
        if (m_workers[i]->Holds(id)) return false;
    return !(m_mainQueue && m_mainQueue->Holds(id));
}

// Adds the counts without locking, so the sum may be out of date while other threads work; running
// tasks are left out.
int32_t JobManager::GetQueuedCount() {
    int32_t n = 0;
    for (int i = 0; i < m_workerCount; ++i) n += m_workers[i]->count.load();
    if (m_mainQueue) n += m_mainQueue->count.load();
    return n;
}

void JobManager::StopAll() {
    for (int i = 0; i < m_workerCount; ++i) m_workers[i]->Stop();
    if (m_mainQueue) m_mainQueue->Stop();
}

// The main queue is left out because no thread sleeps on it; RunMainQueue checks it again on its
// next call.
void JobManager::WakeAll() {
    for (int i = 0; i < m_workerCount; ++i) m_workers[i]->Wake();
}

JobManager* JobManager_StartGlobal() {
    if (g_pJobManager) return g_pJobManager;
    void* mem = KN_ALLOC(sizeof(JobManager));
    if (!mem) return nullptr;
    JobManager* jm = new (mem) JobManager();
    jm->Init();
    jm->StartThreads();
    // Published last, so code that finds the pointer set gets a manager with its workers and
    // queues in place.
    g_pJobManager = jm;
    return jm;
}

void JobManager_StopGlobal() {
    JobManager* jm = g_pJobManager;
    if (!jm) return;
    // Drains all queues while every worker still exists, since a token released on the way wakes
    // them all. The global pointer is cleared only afterwards, so callbacks run by the drain can
    // still use it.
    jm->StopAll();
    g_pJobManager = nullptr;
    jm->~JobManager();
    KN_FREE(jm);
}
