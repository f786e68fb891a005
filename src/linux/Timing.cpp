// The monotonic microsecond clock counted from start-up and the sleep that
// paces frames.
#include "linux/Timing.h"

#include <atomic>
#include <ctime>
#include <unistd.h>

namespace {
std::atomic<int64_t> s_base{0};
std::atomic<uint64_t> s_preciseNaps{0};

int64_t MonotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>((static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec)) / 1000.0);
}

int64_t MonotonicNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr int64_t kMaxSleep = 3000000;
}  // namespace

void Timing_Init() { s_base.store(MonotonicMicros(), std::memory_order_relaxed); }

void Timing_ResetOrigin() { Timing_Init(); }

int64_t Timing_Time() { return MonotonicMicros() - s_base.load(std::memory_order_relaxed); }

int64_t Timing_StartTime() { return s_base.load(std::memory_order_relaxed); }

uint64_t Timing_PreciseNapCount() { return s_preciseNaps.load(std::memory_order_relaxed); }

void Timing_Sleep(int64_t us, bool precise) {
    if (us <= 0) return;
    if (us > kMaxSleep) us = kMaxSleep;
    if (!precise) {
        usleep(static_cast<useconds_t>(us));
        return;
    }
    // Measured in nanoseconds so that rounding the clock to whole
    // microseconds can never make the sleep end early.
    const int64_t deadline = MonotonicNanos() + us * 1000;
    while (deadline - MonotonicNanos() > 1000000) {
        s_preciseNaps.fetch_add(1, std::memory_order_relaxed);
        usleep(1000);
    }
    while (MonotonicNanos() < deadline) {
    }
}
