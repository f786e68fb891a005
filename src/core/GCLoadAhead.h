// Fields a kind of object's Mark reads beyond the record's first 128 bytes,
// given to the collector so that it loads them ahead of its queue with the
// rest of the record.
#pragma once
#include <cstdint>

// The bytes [offset, offset + bytes) of an object of `kind` (from its
// ZQObjectBase address) are read by its Mark; offset 0 forgets them.
void GC_SetKindLoadAhead(int32_t kind, uint32_t offset, uint32_t bytes);
