// Room changes and game control asked for by scripts: going to rooms,
// ending, restarting, saving and loading the game, sleeping. The run loop
// carries the requests out between frames.
#pragma once
#include <cstdint>

#include "core/RValue.h"

// Microseconds a sleep of that many milliseconds lasts: the product in 64
// bits, nothing at or below 0, at most 3 seconds.
int64_t GameControl_SleepMicroseconds(int32_t milliseconds);

void F_GameEnd(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void GameControl_ProvideBuiltins();
