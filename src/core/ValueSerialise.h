// Values in binary buffers (saved games): each value is a sequence of typed
// buffer items (kind word, then the payload by kind; arrays recursively).
// Saved data is outside input: reading checks every kind word and length
// against what the buffer holds and never trusts a stored address.
#pragma once
#include <cstdint>

struct RValue;
class IBuffer;

// Deepest array nesting written or read; deeper arrays are written as
// undefined and refused when read.
constexpr int32_t kSerialiseMaxDepth = 512;

void RValue_Serialise(const RValue* value, IBuffer* buffer);
// Reads one value at the cursor into out (released first). False for
// malformed data; out is then undefined and the cursor is unspecified.
bool RValue_Deserialise(RValue* out, IBuffer* buffer);
