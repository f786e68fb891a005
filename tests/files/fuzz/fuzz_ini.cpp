// libFuzzer target: ini text parsed, changed and written back.
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return knfuzz::FuzzIni(data, size); }
