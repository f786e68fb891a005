// How the graphics builtins reach a script's binary buffer (uniform arrays,
// vertex buffers filled from bytes). Buffers live above the graphics core,
// so the wiring installs the lookup.
#pragma once
#include <cstdint>

struct BinaryBufferView {
    const uint8_t* data = nullptr;
    int64_t size = 0;   // bytes of the block
    int64_t used = 0;   // bytes written to it
    bool wraps = false; // the wrapping kind: reads past the end continue at 0
};
using BinaryBufferLookup = bool (*)(int32_t index, BinaryBufferView* out);
void Graphics_SetBinaryBufferLookup(BinaryBufferLookup lookup);
// False for no such buffer (or no lookup installed).
bool Graphics_LookupBinaryBuffer(int32_t index, BinaryBufferView* out);
