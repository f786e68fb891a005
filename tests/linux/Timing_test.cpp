/*
 * Checks the microsecond clock and the sleep function against separate readings of
 * CLOCK_MONOTONIC. Sleeps are asked for in microseconds and measured in nanoseconds, hence the
 * factor 1000 in the lower bounds. Those bounds are strict, while the upper ones leave room for a
 * busy machine.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "core/Timing.h"

namespace {

int64_t NowNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that the product is formed in 64 bits even where
    // time_t is narrower.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TEST(Timing, ClockCountsFromItsOrigin) {
    Timing_Init();
    int64_t t0 = Timing_Time();
    EXPECT_GE(t0, 0);
    EXPECT_LT(t0, 1000000);
    int64_t t1 = Timing_Time();
    EXPECT_GE(t1, t0) << "monotonic";
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t abs = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    // Origin plus elapsed time must give the absolute monotonic time; 50000 allows 50 ms between
    // the readings.
    EXPECT_NEAR(double(Timing_StartTime() + Timing_Time()), double(abs), 50000.0);
}

// A precise sleep never ends early, for lengths below, at and above the
// point where it switches from 1 ms naps to the busy wait.
TEST(Timing, PreciseSleepNeverReturnsEarly) {
    for (int64_t us : {1, 10, 250, 999, 1000, 1001, 1500, 4321, 20000}) {
        for (int rep = 0; rep < 3; ++rep) {
            int64_t start = NowNanos();
            Timing_Sleep(us, true);
            EXPECT_GE(NowNanos() - start, us * 1000) << us << " us";
        }
    }
}

TEST(Timing, ShortPreciseSleepsOnlyBusyWait) {
    uint64_t before = Timing_PreciseNapCount();
    Timing_Sleep(1000, true);
    Timing_Sleep(300, true);
    EXPECT_EQ(Timing_PreciseNapCount(), before);
    Timing_Sleep(3500, true);
    EXPECT_GT(Timing_PreciseNapCount(), before) << "longer sleeps yield in 1 ms naps";
}

TEST(Timing, NonPositiveReturnsAtOnceAndLongSleepsAreClamped) {
    int64_t start = NowNanos();
    Timing_Sleep(0, true);
    Timing_Sleep(-5, false);
    EXPECT_LT(NowNanos() - start, 500000000);
    start = NowNanos();
    Timing_Sleep(5000000, false);
    int64_t took = NowNanos() - start;
    // The request was for 5 s, so an unclamped sleep would break the 4.9 s bound.
    EXPECT_GE(took, 3000000000LL);
    EXPECT_LT(took, 4900000000LL) << "clamped to 3 s";
}

TEST(Timing, PlainSleepWaitsAtLeastTheTime) {
    int64_t start = NowNanos();
    Timing_Sleep(2000, false);
    EXPECT_GE(NowNanos() - start, 2000000);
}

}  // namespace
