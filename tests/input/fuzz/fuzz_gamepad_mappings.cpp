// Fuzz target of the controller-mapping reader: any bytes go through
// Gamepad_AddMappings; every row it keeps prints back as a line that parses
// to the same row, and lookups and the mapped values stay in range.
#include <cstddef>
#include <cstdint>

#include "FuzzMappings.h"
#include "core/Console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_pConsole = &g_DummyConsole;
    if (size > (1u << 16)) return 0;
    kntest::FuzzMappings(data, size);
    return 0;
}
