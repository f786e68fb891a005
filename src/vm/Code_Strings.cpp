// The game's string table as the bytecode indexes it: installing it (game
// file, assembler, debug texts) and reading an entry as text or constant.
#include "vm/Code_Strings.h"

#include <cstring>
#include <vector>

#include "core/RValue.h"

namespace {
const uint8_t* const* s_entries = nullptr;
int s_count = 0;
// One record per table entry, made on the first push of that constant and
// kept for the process (SharedString_MakeKept): pushes and copies of it take
// no references, and its count never reads as one, so nothing edits it in
// place. A pushed constant outlives the table (and the code) that made it:
// when the table goes, its records go to the retired list, never freed.
std::vector<SharedString*> s_interned;
std::vector<SharedString*>& Retired() {
    static std::vector<SharedString*>* const retired = new std::vector<SharedString*>;
    return *retired;
}
const char* const* s_dbgTexts = nullptr;
int s_dbgCount = 0;
} // namespace

uint32_t g_CodeStringsGeneration = 1;

void Code_SetStringTable(const uint8_t* const* entries, int count) {
    ++g_CodeStringsGeneration;
    for (SharedString* rec : s_interned)
        if (rec) Retired().push_back(rec);
    s_entries = entries;
    s_count = entries ? count : 0;
    s_interned.assign(s_count > 0 ? (size_t)s_count : 0, nullptr);
}

SharedString* Code_StringConstant(int n) {
    if (n >= 0 && n < s_count && s_interned[(size_t)n]) return s_interned[(size_t)n];
    int len = 0;
    const char* s = Code_GetString(n, &len);
    RValue v;
    RValue_InitStringN(&v, s ? s : "", s ? (uint32_t)len : 0);
    if (!v.pString || n < 0 || n >= s_count) return v.pString;
    SharedString_MakeKept(v.pString);
    s_interned[(size_t)n] = v.pString;
    return v.pString;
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
