#include "vm/Code_Strings.h"

#include <cstring>

namespace {
const uint8_t* const* s_entries = nullptr;
int s_count = 0;
const char* const* s_dbgTexts = nullptr;
int s_dbgCount = 0;
} // namespace

void Code_SetStringTable(const uint8_t* const* entries, int count) {
    s_entries = entries;
    s_count = entries ? count : 0;
}

const char* Code_GetString(int n, int* len) {
    if (n < 0 || n >= s_count || !s_entries[n]) {
        if (len) *len = 0;
        return nullptr;
    }
    uint32_t l;
    std::memcpy(&l, s_entries[n], 4);
    if (len) *len = (int)l;
    return reinterpret_cast<const char*>(s_entries[n] + 4);
}

int Code_StringCount() { return s_count; }

void Code_SetDebugStringTable(const char* const* texts, int count) {
    s_dbgTexts = texts;
    s_dbgCount = texts ? count : 0;
}

const char* Code_GetDebugString(int n) { return (n >= 0 && n < s_dbgCount) ? s_dbgTexts[n] : nullptr; }
