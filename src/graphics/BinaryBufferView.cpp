// The installed route from the graphics builtins to script binary buffers.
#include "graphics/BinaryBufferView.h"

namespace {
BinaryBufferLookup s_lookup = nullptr;
}

void Graphics_SetBinaryBufferLookup(BinaryBufferLookup lookup) { s_lookup = lookup; }

bool Graphics_LookupBinaryBuffer(int32_t index, BinaryBufferView* out) {
    *out = BinaryBufferView{};
    return s_lookup && s_lookup(index, out);
}
