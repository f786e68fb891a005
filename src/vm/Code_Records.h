// The game's code records as units read them, for what looks at every unit
// before any runs (the verifier).
#pragma once
#include <cstdint>

// One code record: code words (null when the record's code is unusable),
// their size, the start offset, counts, flags and name.
struct CodeRecordUnit {
    const uint32_t* words = nullptr;
    int32_t size = 0;
    int32_t start = 0;
    int32_t locals = 0;
    int32_t args = 0;
    uint32_t flags = 0;
    const char* name = nullptr;
};
// False for an index without a record inside the image.
bool Code_ReadRecord(int32_t index, CodeRecordUnit* unit);
int32_t Code_RecordCount();
