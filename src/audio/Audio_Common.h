// Small helpers every layer of the audio code shares: zero-filled aligned
// blocks, the steady clock in nanoseconds and the decibel conversions.
#pragma once
#include <cstddef>
#include <cstdint>

// A zero-filled block of n bytes whose address is a multiple of align (after
// an 8-byte header when align is 0); the raw pointer sits in the 8 bytes just
// before the returned address. Null for n = 0 or when memory runs out.
void* Audio_AlignedAlloc(size_t n, size_t align);
// Frees a block from Audio_AlignedAlloc; null does nothing.
void Audio_AlignedFree(void* p);

// Steady-clock nanoseconds.
int64_t Audio_NowNs();

double lin_to_db(double x);
double db_to_lin(double x);

// Single-precision epsilon the gain ramps compare against.
constexpr float kAudioEpsilon = 1.1920929e-7f;
