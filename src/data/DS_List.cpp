// The list records and their index table.
#include "data/DS_List.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "builtins/Function_Collision.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"

namespace {
std::vector<CDS_List*>& Table() {
    static auto* t = new std::vector<CDS_List*>();
    return *t;
}

bool Less(const RValue& a, const RValue& b) {
    const char* sa = RValue_StringText(&a);
    const char* sb = RValue_StringText(&b);
    if (sa || sb) {
        if (!sa) return true;  // numbers first
        if (!sb) return false;
        return std::strcmp(sa, sb) < 0;
    }
    auto num = [](const RValue& v) {
        switch (v.Kind()) {
        case VALUE_REAL:
        case VALUE_BOOL: return v.val;
        case VALUE_INT32: return (double)v.v32;
        case VALUE_INT64:
        case VALUE_REF: return (double)v.v64;
        default: return 0.0;
        }
    };
    return num(a) < num(b);
}
}  // namespace

CDS_List::~CDS_List() {
    Clear();
    KN_FREE(m_items);
}

void CDS_List::Add(const RValue* v) {
    if (m_count == m_capacity) {
        const int32_t cap = m_capacity ? m_capacity * 2 : 16;
        m_items = (RValue*)KN_REALLOC(m_items, sizeof(RValue) * (size_t)cap);
        m_capacity = cap;
    }
    RValue_Copy(&m_items[m_count++], v);
}

void CDS_List::Sort(bool ascending) {
    if (ascending) std::stable_sort(m_items, m_items + m_count, Less);
    else std::stable_sort(m_items, m_items + m_count, [](const RValue& a, const RValue& b) { return Less(b, a); });
}

void CDS_List::Clear() {
    for (int32_t i = 0; i < m_count; ++i) RValue_Free(&m_items[i]);
    m_count = 0;
}

int32_t DS_ListCreate() {
    auto& t = Table();
    for (size_t i = 0; i < t.size(); ++i)
        if (!t[i]) {
            t[i] = new CDS_List();
            return (int32_t)i;
        }
    t.push_back(new CDS_List());
    return (int32_t)t.size() - 1;
}

CDS_List* DS_GetList(int32_t index) {
    auto& t = Table();
    if (index < 0 || (size_t)index >= t.size() || !t[(size_t)index]) {
        Error_Raise("Data structure with index does not exist.");
        return nullptr;
    }
    return t[(size_t)index];
}

bool DS_ListDestroy(int32_t index) {
    auto& t = Table();
    if (index < 0 || (size_t)index >= t.size() || !t[(size_t)index]) return false;
    delete t[(size_t)index];
    t[(size_t)index] = nullptr;
    return true;
}

void DS_ListFreeAll() {
    for (CDS_List*& l : Table()) {
        delete l;
        l = nullptr;
    }
    Table().clear();
}

void DSList_InstallAccess() {
    g_ScriptLists.find = [](int32_t index) -> void* { return DS_GetList(index); };
    g_ScriptLists.add = [](void* list, const RValue* v) { static_cast<CDS_List*>(list)->Add(v); };
}
