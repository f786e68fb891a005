// The variable-name lookups beyond the name list: the remote debugger's
// scoped lookup, the old-format list and each code unit's local names.
#include "vm/Code_VariableNames.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "vm/Code_Variable.h"

namespace {

// Allocated once and never deleted, so the list stays usable while other statics are destroyed at
// exit.
std::vector<char*>& OldNames() {
    static auto* v = new std::vector<char*>();
    return *v;
}

// Owns its strings through plain pointers and has no destructor to free them, so units must pass
// through FreeUnits before they are dropped.
struct LocalUnit {
    char* name;
    std::vector<char*> locals;
};
std::vector<LocalUnit>& Units() {
    static auto* v = new std::vector<LocalUnit>();
    return *v;
}

int BuiltinId(const char* name) { return g_pfnVariableBuiltInFind ? g_pfnVariableBuiltInFind(name) : -1; }

// Compares the bytes left instead of computing pos + 4, which could wrap. With end 20, pos 16
// reads and pos 17 fails; a failure leaves pos and out unchanged.
bool ReadU32(const uint8_t* file, uint32_t end, uint32_t* pos, uint32_t* out) {
    if (*pos > end || end - *pos < 4) return false;
    std::memcpy(out, file + *pos, 4);
    *pos += 4;
    return true;
}

// A NUL-terminated string inside the file, copied; null when it runs off.
char* StringAt(const uint8_t* file, uint32_t fileSize, uint32_t off) {
    if (off >= fileSize) return nullptr;
    const void* nul = std::memchr(file + off, 0, fileSize - off);
    if (!nul) return nullptr;
    return String_Duplicate(reinterpret_cast<const char*>(file + off));
}

void FreeUnits(std::vector<LocalUnit>& units) {
    for (LocalUnit& u : units) {
        KN_FREE(u.name);
        for (char* l : u.locals) KN_FREE(l);
    }
    units.clear();
}

} // namespace

// Builtin names answer for any kind; the kind only decides whether the name list is asked
// afterwards.
int VariableNames_FindScoped(const char* name, int kind) {
    if (!name) return -1;
    int b = BuiltinId(name);
    if (b >= 0) return b;
    if (kind == 0 || kind == 1 || kind == 2 || kind == 4) return VariableNames_Find(name);
    return -1;
}

// A builtin name gives its own id and is not added. In an empty list the first new name gets
// 100000, and asking again finds the same entry.
int VariableNames_FindOrAddOld(const char* name) {
    if (!name) return -1;
    int b = BuiltinId(name);
    if (b >= 0) return b;
    auto& v = OldNames();
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] && std::strcmp(v[i], name) == 0) return 100000 + (int)i;
    v.push_back(String_Duplicate(name));
    return 100000 + (int)(v.size() - 1);
}

const char* VariableNames_GetOldName(int id) {
    auto& v = OldNames();
    size_t n = (size_t)(id - 100000);
    if (id < 100000 || n >= v.size() || !v[n]) return "<unknown variable>";
    return v[n];
}

int VariableNames_OldCount() { return (int)OldNames().size(); }

// Numbering starts again at 100000, so ids and name pointers handed out earlier no longer hold.
void VariableNames_ResetOld() {
    for (char* s : OldNames()) KN_FREE(s);
    OldNames().clear();
}

bool Code_LoadLocalNames(const uint8_t* file, uint32_t fileSize, uint32_t offset, uint32_t size) {
    if (!file || offset > fileSize || size > fileSize - offset) return false;
    uint32_t end = offset + size, pos = offset;
    uint32_t count;
    if (!ReadU32(file, end, &pos, &count)) return false;
    // Every unit takes at least 8 bytes: a larger count is corrupt.
    if (count > (end - pos) / 8) return false;
    // Collected aside, so a failure halfway has only these new strings to free.
    std::vector<LocalUnit> units;
    bool ok = true;
    for (uint32_t u = 0; u < count && ok; u++) {
        uint32_t n, nameOff;
        // Each local also takes 8 bytes, so with 24 bytes left n can be 3 at most. This bounds the
        // loop below before it starts.
        if (!ReadU32(file, end, &pos, &n) || !ReadU32(file, end, &pos, &nameOff) || n > (end - pos) / 8) {
            ok = false;
            break;
        }
        LocalUnit unit{StringAt(file, fileSize, nameOff), {}};
        if (!unit.name) ok = false;
        for (uint32_t i = 0; i < n && ok; i++) {
            // The first word of each pair is read only to step past it.
            uint32_t unused, localOff;
            if (!ReadU32(file, end, &pos, &unused) || !ReadU32(file, end, &pos, &localOff)) {
                ok = false;
                break;
            }
            char* l = StringAt(file, fileSize, localOff);
            if (!l) ok = false;
            else unit.locals.push_back(l);
        }
        // A unit that failed partway is added too, so that FreeUnits below reaches the strings it
        // already holds.
        units.push_back(std::move(unit));
    }
    if (!ok) {
        FreeUnits(units);
        return false;
    }
    // The old strings must go before the assignment, which would drop their pointers unfreed.
    // Names fetched from the previous table are invalid from here on.
    FreeUnits(Units());
    Units() = std::move(units);
    return true;
}

int Code_LocalNamesUnitCount() { return (int)Units().size(); }

const char* Code_LocalNamesUnitName(int unit) {
    return (unit >= 0 && (size_t)unit < Units().size()) ? Units()[(size_t)unit].name : nullptr;
}

int Code_LocalNamesCount(int unit) {
    return (unit >= 0 && (size_t)unit < Units().size()) ? (int)Units()[(size_t)unit].locals.size() : 0;
}

// The text belongs to the table and lasts until the next successful load or Code_FreeLocalNames.
const char* Code_LocalName(int unit, int i) {
    if (unit < 0 || (size_t)unit >= Units().size()) return nullptr;
    auto& l = Units()[(size_t)unit].locals;
    return (i >= 0 && (size_t)i < l.size()) ? l[(size_t)i] : nullptr;
}

void Code_FreeLocalNames() { FreeUnits(Units()); }
