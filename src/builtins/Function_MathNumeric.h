// The numeric script builtins: random draws and seeding, rounding, powers,
// logarithms, trigonometry, argument-list reductions, conversions, the math
// epsilon, and the single-precision geometry of distances and directions.
#pragma once
#include <cstdint>

// Set by the rollback subsystem while a rollback game runs: the seed
// builtins then raise instead of reseeding.
extern bool g_RandomSeedLocked;
// The clock randomize reads: microseconds of the monotonic clock including
// its start-up base. Tests install a fixed one; null restores the host's.
void Random_SetRandomizeClock(int64_t (*clock)());
// The seed randomize makes from a clock reading.
uint32_t Random_SeedFromClock(int64_t micros);

void MathNumeric_ProvideBuiltins();
