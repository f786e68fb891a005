// libFuzzer target: CSV text split into a ds_grid.
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return knfuzz::FuzzCsv(data, size); }
