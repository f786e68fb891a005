// The fuzz targets linked into the short-mode binary: each target's sources
// compile with its LLVMFuzzerTestOneInput (and LLVMFuzzerInitialize, if it
// has one) renamed after the target, and the generated FuzzShortTargets.cpp
// lists them in registration order.
#pragma once
#include <cstddef>
#include <cstdint>

struct KnFuzzTarget {
    const char* name;
    int (*run)(const uint8_t* data, size_t size);
    int (*init)(int* argc, char*** argv);  // null when the target has none
};

extern const KnFuzzTarget kKnFuzzTargets[];
extern const size_t kKnFuzzTargetCount;
