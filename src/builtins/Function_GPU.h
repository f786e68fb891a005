// GPU state builtins (render and sampler states, the state stack, the state
// map, flushes).
#pragma once
#include <cstdint>

#include "core/RValue.h"

// The script's ds_map table as the drawing families see it; the data
// structures fill it at start-up. Each call takes the structures' lock.
struct ScriptMapAccess {
    // A new map of n key -> real pairs; result becomes its handle.
    void (*newMapOfReals)(RValue& result, const char* const* keys, const double* values, int32_t n) = nullptr;
    // Calls fn for every entry in iteration order; false when no map has
    // that index.
    bool (*forEach)(int32_t index, void (*fn)(const RValue* key, const RValue* value, void* ctx),
                    void* ctx) = nullptr;
};
extern ScriptMapAccess g_ScriptMaps;

void GPU_ProvideBuiltins();
