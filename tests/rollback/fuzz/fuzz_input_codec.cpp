// libFuzzer target over the rollback library's FuzzInputCodec body.
#include "fuzz_rollback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return knfuzz::FuzzInputCodec(data, size); }
