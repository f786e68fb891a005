// The runtime's one global pseudo-random generator: a WELL512-form generator
// (tempering mask 0xDA442D20) with a 16-word state seeded by a linear
// congruential sequence. Sequences for a given seed are fixed: games rely on
// them.
#pragma once
#include <cstdint>

struct RandomState {
    uint32_t state[16];
    uint32_t index;
    uint32_t seed;
};
static_assert(sizeof(RandomState) == 72, "saved random state is 72 bytes");

// Start-up: seeds the generator with 0.
void Random_Init();
uint32_t Random_SetSeed(uint32_t seed);   // returns the seed
uint32_t Random_GetSeed();
uint32_t Random_Next();
uint32_t Random_Next31();                  // Random_Next() & 0x7fffffff
double Random_Real(double x);              // [0, 1) scaled by x
// Random_Next() modulo |n| as an unsigned remainder; n must not be 0
// (0 returns 0 here rather than dividing by zero).
uint32_t Random_Int(int32_t n);
void Random_SaveState(RandomState* out);
void Random_RestoreState(const RandomState* in);
