// Small support routines: powers of two, the byte-order query, the
// wrapping modulus, and
// FrameTimer, the frame clock whose rate is the game speed.
// (The folder part of a path, Support_ExtractFilePath, is in the host's file
// layer; the CSV loader comes with the grid data structure.)
#pragma once
#include <atomic>
#include <cstdint>

bool Platform_IsBigEndian();
// Smallest power of two >= n; 0 for 0 and for n above 2^31.
uint32_t NextPowerOfTwo(uint32_t n);
// Index of the highest set bit (0 for 0 and 1).
int Log2Floor(uint32_t n);
// The value unchanged when modulus <= 0 or it already lies in [0, modulus);
// otherwise wrapped into that range (computed in double precision). Image
// indices and sequence heads wrap with it.
float Math_WrapMod(double value, double modulus);

// Every field is stored atomically, so other threads may read each one.
class FrameTimer {
public:
    using ClockFn = int64_t (*)();
    // clock: microseconds of a monotonic clock; null uses Timing_Time.
    explicit FrameTimer(ClockFn clock = nullptr);

    // accumulated 0, last delta 0, not paused; last tick = now when a target
    // rate is set, else 0.
    void Reset();
    void SetRate(double framesPerSecond);
    // With a target rate the new tick is last tick + 1e6 / rate (truncated),
    // not the clock; otherwise the clock.
    void Tick();
    // The target rate when set; else 30 below 1 us of delta; else 1e6 / delta.
    double GetFPS() const;

    void SetPaused(bool paused) { m_paused.store(paused); }
    bool IsPaused() const { return m_paused.load(); }
    double GetRate() const { return m_rate.load(); }
    int64_t GetAccumulated() const { return m_accumulated.load(); }
    int64_t GetLastTick() const { return m_lastTick.load(); }
    int64_t GetLastDelta() const { return m_lastDelta.load(); }

private:
    int64_t Now() const;

    std::atomic<int64_t> m_accumulated{0};
    std::atomic<int64_t> m_lastTick{0};
    std::atomic<bool> m_paused{false};
    std::atomic<double> m_rate{0.0};
    std::atomic<int64_t> m_lastDelta{0};
    ClockFn m_clock;
};
