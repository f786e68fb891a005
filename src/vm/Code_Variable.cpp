// The variable name list: a name's id (100000 plus its index), found or
// added, and the name a message shows for any id, builtin rows included.
#include "vm/Code_Variable.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/NameGeneration.h"

int (*g_pfnVariableBuiltInFind)(const char* name) = nullptr;
const char* (*g_pfnVariableBuiltInGetName)(int id) = nullptr;

namespace {
// Lookups by a text hash it in place (no temporary string per lookup).
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct Names {
    std::vector<std::string> list;
    std::unordered_map<std::string, int, NameHash, std::equal_to<>> hash;
};
Names& N() {
    static auto* n = new Names();
    return *n;
}
int BuiltinFind(const char* name) { return g_pfnVariableBuiltInFind ? g_pfnVariableBuiltInFind(name) : -1; }

// Recent answers of the name list, by the address of the text asked about:
// by-name accesses pass the same string records again and again, so a hit
// costs one short compare with the listed name instead of hashing the text.
// Only ids of listed names are kept (a listed name answers before any
// builtin row, and keeps its id until the list starts again); the text is
// compared every time, so a reused address never answers for another name.
struct RecentName {
    const char* text;
    int32_t id;
    uint32_t generation;
};
constexpr size_t kRecentNames = 256;
RecentName s_recent[kRecentNames];

size_t RecentSlot(const char* name) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(name);
    return (size_t)((a >> 3) ^ (a >> 11)) & (kRecentNames - 1);
}

// Names are short: a plain loop beats a call into the library.
inline bool SameText(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The listed id of name, or -1 when the list does not have it.
int ListedId(const char* name) {
    RecentName& r = s_recent[RecentSlot(name)];
    Names& n = N();
    const size_t at = (size_t)(r.id - 100000);
    if (r.text == name && r.generation == g_VariableNamesGeneration && at < n.list.size() &&
        SameText(n.list[at].c_str(), name))
        return r.id;
    auto it = n.hash.find(std::string_view(name));
    if (it == n.hash.end()) return -1;
    r = {name, it->second, g_VariableNamesGeneration};
    return it->second;
}
} // namespace

void VariableNames_Init(int, int nameCapacity, int) {
    Names& n = N();
    n.list.clear();
    n.hash.clear();
    ++g_VariableNamesGeneration;
    if (nameCapacity > 0) n.list.reserve((size_t)nameCapacity);
}

int VariableNames_Register(const char* name, int) { return VariableNames_FindOrAdd(name); }

int VariableNames_Find(const char* name) {
    if (!name) return -1;
    return ListedId(name);
}

int VariableNames_FindMember(const char* name) {
    if (!name) return -1;
    const int id = ListedId(name);
    if (id >= 0) return id;
    return BuiltinFind(name);
}

int VariableNames_FindOrAdd(const char* name) {
    if (!name) return -1;
    Names& n = N();
    const int listed = ListedId(name);
    if (listed >= 0) return listed;
    int b = BuiltinFind(name);
    if (b >= 0) return b;
    int id = 100000 + (int)n.list.size();
    n.list.emplace_back(name);
    n.hash.emplace(name, id);
    return id;
}

int VariableNames_Count() { return (int)N().list.size(); }

const char* Variable_GetName(int, int id) {
    if (id < 100000) {
        const char* s = (id >= 0 && g_pfnVariableBuiltInGetName) ? g_pfnVariableBuiltInGetName(id) : nullptr;
        return s ? s : "<unknown built-in variable>";
    }
    size_t i = (size_t)(id - 100000);
    if (i < N().list.size()) return N().list[i].c_str();
    return "<unknown variable>";
}
