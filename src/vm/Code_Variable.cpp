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
    auto it = N().hash.find(std::string_view(name));
    return it == N().hash.end() ? -1 : it->second;
}

int VariableNames_FindMember(const char* name) {
    if (!name) return -1;
    auto it = N().hash.find(std::string_view(name));
    if (it != N().hash.end()) return it->second;
    return BuiltinFind(name);
}

int VariableNames_FindOrAdd(const char* name) {
    if (!name) return -1;
    Names& n = N();
    auto it = n.hash.find(std::string_view(name));
    if (it != n.hash.end()) return it->second;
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
