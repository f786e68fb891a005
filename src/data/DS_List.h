// The least of the script's ds_list: a growable array of values with add,
// count, get and sort, and the table that gives lists their indexes. The
// data-structure builtins extend it; until then other families fill lists a
// script passes them (collision queries and the like) through it.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class CDS_List {
public:
    CDS_List() = default;
    ~CDS_List();
    CDS_List(const CDS_List&) = delete;
    CDS_List& operator=(const CDS_List&) = delete;

    // Appends a copy of the value.
    void Add(const RValue* v);
    int32_t Count() const { return m_count; }
    // Null outside 0..count-1.
    const RValue* Get(int32_t i) const { return (i >= 0 && i < m_count) ? &m_items[i] : nullptr; }
    // Numbers before strings; numbers by value, strings by their bytes.
    void Sort(bool ascending);
    void Clear();

private:
    RValue* m_items = nullptr;
    int32_t m_count = 0;
    int32_t m_capacity = 0;
};

// A new empty list; answers its index (free slots are reused first).
int32_t DS_ListCreate();
// The list at index, or null after raising "Data structure with index does
// not exist." when the index is out of range or names a free slot.
CDS_List* DS_GetList(int32_t index);
// Frees the list; false when the index names none.
bool DS_ListDestroy(int32_t index);
void DS_ListFreeAll();

// Gives the builtin families their way to the lists (ScriptListAccess).
void DSList_InstallAccess();
