// "DsMutex": the lock around every data-structure operation. Almost every
// holder is the main thread, with no other thread near the structures, so
// the main thread's path takes no atomic read-modify-write: it announces
// itself with a plain store and checks whether another thread wants in.
// Another thread (event maps built on workers, the collector, the debugger
// link) queues on a real mutex, raises its want flag, forces a full barrier
// on every thread of the process (membarrier), then waits until the main
// thread is out; a main thread that sees the flag backs off and queues on
// that mutex too. Where the kernel refuses membarrier, both sides use full
// fences instead. All holds nest on the same thread.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <sched.h>

#include <linux/membarrier.h>

#include "data/DS_Manager.h"

__thread DSLockThread t_dsLock = {0};
std::atomic<int> g_dsMainInside{0};
std::atomic<int> g_dsOtherWants{0};
namespace {
// Set once at start-up, before any other thread touches the structures.
std::atomic<bool> g_dsHaveMembarrier{false};
std::recursive_mutex g_queue;  // other threads among themselves, and the main thread backing off
std::once_flag g_mainOnce;

bool RegisterMembarrier() {
    const long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void FullBarrierEverywhere() {
    const bool viaKernel = g_dsHaveMembarrier.load(std::memory_order_relaxed) &&
                           syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
    if (!viaKernel) std::atomic_thread_fence(std::memory_order_seq_cst);
}
}  // namespace

void DS_LockRegisterMainThread() {
    std::call_once(g_mainOnce, [] {
        g_dsHaveMembarrier.store(RegisterMembarrier(), std::memory_order_relaxed);
        const int32_t role = g_dsHaveMembarrier.load(std::memory_order_relaxed) ? kDSLockMainFast : 1;
        t_dsLock.word = (t_dsLock.word & ~3) | role;
    });
}

// The main thread found another thread in (or coming in): it lets that one
// finish and queues behind it.
void DS_LockMainBackOff() {
    g_dsMainInside.store(0, std::memory_order_release);
    g_queue.lock();
    t_dsLock.word |= kDSLockQueued;
}

namespace {
void LockOther() {
    g_queue.lock();
    g_dsOtherWants.store(1, std::memory_order_relaxed);
    FullBarrierEverywhere();
    // The main thread's holds are short as a rule; a long one (a big grid
    // region, a sort) is waited out asleep rather than spinning.
    for (int spins = 0; g_dsMainInside.load(std::memory_order_acquire) != 0; ++spins) {
        if (spins < 64) sched_yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}
}  // namespace

void DS_LockSlow() {
    const int32_t w = t_dsLock.word;
    t_dsLock.word = w + kDSLockHold;
    if (w >= kDSLockHold) return;  // nested
    const int32_t role = w & 3;
    if (role == 0) {
        LockOther();
        return;
    }
    g_dsMainInside.store(1, std::memory_order_relaxed);
    if (role == kDSLockMainFast) std::atomic_signal_fence(std::memory_order_seq_cst);
    else std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_dsOtherWants.load(std::memory_order_acquire) != 0) DS_LockMainBackOff();
}

void DS_UnlockSlow() {
    const int32_t w = t_dsLock.word - kDSLockHold;
    t_dsLock.word = w;
    if (w >= kDSLockHold) return;  // still held further out
    const int32_t role = w & 3;
    if (role != 0 && !(w & kDSLockQueued)) {
        g_dsMainInside.store(0, std::memory_order_release);
        return;
    }
    if (role == 0) g_dsOtherWants.store(0, std::memory_order_release);
    t_dsLock.word = w & ~kDSLockQueued;
    g_queue.unlock();
}
