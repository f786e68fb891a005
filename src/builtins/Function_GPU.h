// GPU state builtins (render and sampler states, the state stack, the state
// map, flushes).
#pragma once
#include <cstdint>

#include "core/RValue.h"

void GPU_ProvideBuiltins();
