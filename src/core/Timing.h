// The runner's one time source: a monotonic microsecond clock counted from
// start-up, and the sleep that paces frames.
#pragma once
#include <cstdint>

// Sets the clock's origin to now (module start-up; also a restart pass).
void Timing_Init();
// Makes the current time the origin.
void Timing_ResetOrigin();
// Microseconds of the monotonic clock since the origin.
int64_t Timing_Time();
// The origin as an absolute monotonic microsecond count (read by the random
// seed builtin as the start time).
int64_t Timing_StartTime();
// Sleeps at most 3 s. Not precise: one usleep. Precise: 1 ms naps while more
// than a millisecond remains, then a busy wait, so it never ends early.
void Timing_Sleep(int64_t microseconds, bool precise);
// Number of usleep calls made by precise sleeps (diagnostics and tests).
uint64_t Timing_PreciseNapCount();
