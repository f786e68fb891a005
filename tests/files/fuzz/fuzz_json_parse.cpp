// libFuzzer target: JSON text parsed to values and data structures, then written back.
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return knfuzz::FuzzJson(data, size); }
