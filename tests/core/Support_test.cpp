/*
 * Checks the power-of-two and base-2 logarithm helpers at their 32-bit limits, then steps a frame
 * timer through a fake clock. The timer tests share one global time value, which each sets before
 * its first SetRate call and then moves by hand, so no real time has to pass.
 */
#include <gtest/gtest.h>

#include "core/Support_Various.h"

namespace {

TEST(Support, PowersOfTwo) {
    struct Case {
        uint32_t n, next;
    };
    const Case cases[] = {{0, 0},           {1, 1},          {2, 2},          {3, 4},
                          {16, 16},         {17, 32},        {1000, 1024},    {0x7FFFFFFF, 0x80000000u},
                          {0x80000000u, 0x80000000u}, {0x80000001u, 0}, {0xFFFFFFFFu, 0}};
    // Above 0x80000000 the next power would be 2^32, which does not fit in 32 bits, so the result
    // is 0.
    for (const Case& c : cases) EXPECT_EQ(NextPowerOfTwo(c.n), c.next) << c.n;
    EXPECT_EQ(Log2Floor(0), 0);
    EXPECT_EQ(Log2Floor(1), 0);
    for (uint32_t n = 2; n < 70000; n += 7) {
        // Scans down from bit 31 to the highest set bit; n = 9 stops at 3.
        int ref = 31;
        while (!(n & (1u << ref))) --ref;
        ASSERT_EQ(Log2Floor(n), ref) << n;
    }
    EXPECT_EQ(Log2Floor(0xFFFFFFFFu), 31);
    EXPECT_EQ(Log2Floor(0x80000000u), 31);
    EXPECT_FALSE(Platform_IsBigEndian());
}

int64_t g_now = 0;
int64_t FakeClock() { return g_now; }

TEST(FrameTimer, FreeRunningClock) {
    FrameTimer t(FakeClock);
    g_now = 5000;
    t.SetRate(0);
    EXPECT_EQ(t.GetLastTick(), 0);  // no target rate: last tick 0
    EXPECT_EQ(t.GetFPS(), 30.0);     // no delta yet
    g_now = 100000;
    t.Tick();
    g_now = 120000;
    t.Tick();
    EXPECT_EQ(t.GetLastDelta(), 20000);
    EXPECT_DOUBLE_EQ(t.GetFPS(), 50.0);
    // The first tick measures from last tick 0, so the sum is 100000 + 20000.
    EXPECT_EQ(t.GetAccumulated(), 120000);
    t.SetPaused(true);
    g_now = 150000;
    t.Tick();
    EXPECT_EQ(t.GetAccumulated(), 120000);  // paused ticks do not accumulate
    EXPECT_EQ(t.GetLastDelta(), 30000);
    t.Reset();
    EXPECT_FALSE(t.IsPaused());
    EXPECT_EQ(t.GetAccumulated(), 0);
    EXPECT_EQ(t.GetLastDelta(), 0);
}

TEST(FrameTimer, TargetRateAdvancesByWholePeriods) {
    FrameTimer t(FakeClock);
    g_now = 1000;
    t.SetRate(60.0);
    EXPECT_EQ(t.GetLastTick(), 1000);
    g_now = 999999;  // the clock is not consulted
    t.Tick();
    // 1000000 / 60 is cut to 16666 whole microseconds per tick.
    EXPECT_EQ(t.GetLastTick(), 1000 + 16666);
    t.Tick();
    EXPECT_EQ(t.GetLastTick(), 1000 + 2 * 16666);
    EXPECT_EQ(t.GetAccumulated(), 2 * 16666);
    EXPECT_EQ(t.GetFPS(), 60.0);
    t.SetRate(30.0);
    // Setting a rate reads the clock again and clears the sum.
    EXPECT_EQ(t.GetLastTick(), 999999);
    EXPECT_EQ(t.GetAccumulated(), 0);
}

}  // namespace
