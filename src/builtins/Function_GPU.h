// GPU state builtins (render and sampler states, the state stack, flushes).
#pragma once

void GPU_ProvideBuiltins();
