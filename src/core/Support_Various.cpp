// Small support routines: powers of two, the byte-order query, the
// wrapping modulus and the frame clock whose rate is the game speed.
#include "core/Support_Various.h"

#include <cmath>

#include "core/Timing.h"

bool Platform_IsBigEndian() { return false; }

uint32_t NextPowerOfTwo(uint32_t n) {
    if (n == 0 || n > 0x80000000u) return 0;
    // Subtracting first keeps exact powers unchanged: 8 becomes 7, fills to 7 and returns 8, while
    // 5 becomes 4, fills to 7 and also returns 8.
    n -= 1;
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return n + 1;
}

float Math_WrapMod(double value, double modulus) {
    if (modulus <= 0 || (value >= 0 && value < modulus)) return float(value);
    // fmod keeps the sign of the value, so the modulus is added and the remainder taken again: -1
    // with modulus 4 gives -1, then 3.
    return float(std::fmod(std::fmod(value, modulus) + modulus, modulus));
}

int Log2Floor(uint32_t n) {
    static const int kTable[32] = {0,  9,  1,  10, 13, 21, 2,  29, 11, 14, 16, 18, 22, 25, 3, 30,
                                   8,  12, 20, 28, 15, 17, 24, 7,  19, 27, 23, 6,  26, 5,  4, 31};
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    // The multiplier and table belong together and must change together. For 5 the filled value is
    // 7, the index is 6 and the entry is 2.
    return kTable[(n * 0x07C4ACDDu) >> 27];
}

FrameTimer::FrameTimer(ClockFn clock) : m_clock(clock) {}

int64_t FrameTimer::Now() const { return m_clock ? m_clock() : Timing_Time(); }

void FrameTimer::Reset() {
    m_accumulated.exchange(0);
    m_lastDelta.exchange(0);
    m_paused.exchange(false);
    m_lastTick.exchange(m_rate.load() > 0.0 ? Now() : 0);
}

void FrameTimer::SetRate(double framesPerSecond) {
    // The rate must be stored before Reset, which reads it to choose the starting tick.
    m_rate.exchange(framesPerSecond);
    Reset();
}

void FrameTimer::Tick() {
    double rate = m_rate.load();
    int64_t last = m_lastTick.load();
    int64_t tick = rate > 0.0 ? last + static_cast<int64_t>(1.0 / rate * 1000000.0) : Now();
    int64_t delta = tick - last;
    m_lastDelta.exchange(delta);
    // Pausing stops just the accumulated time; the last tick and delta still advance, so resuming
    // causes no jump.
    if (!m_paused.load()) m_accumulated.exchange(m_accumulated.load() + delta);
    m_lastTick.exchange(tick);
}

double FrameTimer::GetFPS() const {
    double rate = m_rate.load();
    if (rate > 0.0) return rate;
    int64_t delta = m_lastDelta.load();
    if (delta < 1) return 30.0;
    return 1000000.0 / static_cast<double>(delta);
}
