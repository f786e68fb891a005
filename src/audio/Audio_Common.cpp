// Aligned zero-filled blocks, the steady clock and decibel conversions.
#include "audio/Audio_Common.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Hands out aligned, zeroed memory by over-allocating and rounding the address up past an 8-byte
// gap that keeps the raw pointer. With align 64 and raw address 4096, 4104 rounds up to 4160 and
// the pointer sits at 4152. Audio_AlignedFree reads it back, so neither function mixes with plain
// malloc or free.
void* Audio_AlignedAlloc(size_t n, size_t align) {
    if (n == 0) return nullptr;
    const size_t extra = 8 + (align ? align : 0);
    if (n > SIZE_MAX - extra) return nullptr;
    uint8_t* raw = static_cast<uint8_t*>(std::calloc(1, n + extra));
    if (!raw) return nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(raw) + 8;
    if (align) p = (p + align - 1) / align * align;
    void* rawPtr = raw;
    std::memcpy(reinterpret_cast<uint8_t*>(p) - 8, &rawPtr, sizeof rawPtr);
    return reinterpret_cast<void*>(p);
}

void Audio_AlignedFree(void* p) {
    if (!p) return;
    void* raw;
    std::memcpy(&raw, static_cast<uint8_t*>(p) - 8, sizeof raw);
    std::free(raw);
}

int64_t Audio_NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 0.5 gives about -6.02 dB, and 0 gives minus infinity.
double lin_to_db(double x) { return 20.0 * std::log10(x); }
double db_to_lin(double x) { return std::pow(10.0, x / 20.0); }
