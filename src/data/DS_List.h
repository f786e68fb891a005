// The script's ds_list: a growable array of script values addressed by
// position, whose values may be marked as naming nested maps and lists. Other
// families fill lists a script passes them (collision queries and the like)
// through DS_GetList and Add.
#pragma once
#include <cstdint>
#include <vector>

#include "core/RValue.h"

class CDS_List {
public:
    CDS_List() = default;
    ~CDS_List();
    CDS_List(const CDS_List&) = delete;
    CDS_List& operator=(const CDS_List&) = delete;

    void Add(const RValue* v);
    int32_t Size() const { return m_size; }
    int32_t Count() const { return m_size; }
    bool Empty() const { return m_size == 0; }
    // Null outside 0..size-1.
    RValue* Get(int32_t i) { return (i >= 0 && i < m_size) ? &m_items[(size_t)i] : nullptr; }
    const RValue* Get(int32_t i) const { return (i >= 0 && i < m_size) ? &m_items[(size_t)i] : nullptr; }
    void Insert(int32_t pos, const RValue* v);
    // False (after raising) for a negative position.
    bool Set(int32_t pos, const RValue* v, RValue* oldOut);
    void Replace(int32_t pos, const RValue* v);
    void Delete(int32_t pos);
    int32_t FindIndex(const RValue* v) const;
    void Sort(bool ascending);
    void Shuffle();
    void Clear();
    void Copy(const CDS_List* source);
    char* WriteToString() const;
    bool ReadFromString(const char* text, bool legacy);

    uint32_t serial = 0;
    bool destroying = false;

private:
    void Grow(int32_t capacity);
    std::vector<RValue> m_items;  // size() is the capacity; new slots hold the real 0
    int32_t m_size = 0;
};

// The list at index, or null after raising "Data structure with index does
// not exist." when the index is out of range or names a free slot.
CDS_List* DS_GetList(int32_t index);
// A new empty list; answers its index (free slots are reused first).
int32_t DS_ListCreate();
// Destroys the list (nested structures included); false when none is there.
bool DS_ListDestroy(int32_t index);
void DS_ListFreeAll();

// The script's ds_list table as other families see it (the collision
// queries' list forms fill lists through it); filled by DSList_InstallAccess,
// each call takes the structures' lock.
struct ScriptListAccess {
    // The list at index, or null after the lookup raised its error.
    void* (*find)(int32_t index) = nullptr;
    void (*add)(void* list, const RValue* v) = nullptr;
};
extern ScriptListAccess g_ScriptLists;

// Gives the builtin families their way to the lists (ScriptListAccess).
void DSList_InstallAccess();
