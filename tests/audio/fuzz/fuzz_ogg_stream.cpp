// libFuzzer target: arbitrary bytes opened through the streaming workers'
// memory callbacks and decoded in 16384-byte fills. Built and run by scripts/fuzz.sh
// under libFuzzer, and by the test build in short mode.
#include <cstddef>
#include <cstdint>

#include "audio/Audio_Ogg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)Ogg_DecodeMemoryForTest(data, size);
    return 0;
}
