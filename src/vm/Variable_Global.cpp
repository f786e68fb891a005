// Global variables: the cells of the global object (scope -5) and the
// global id bitmap, with the builtin-function fallback of unset globals.
#include "vm/Variable_Global.h"

#include <cstring>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"

namespace {
// One byte per global id, not one bit: id 100000 is byte 0. s_capacity is the length of this block
// in bytes, so the two must change together.
uint8_t* s_bitmap = nullptr;
int32_t s_capacity = 0;
int32_t s_globalCount = 0;
} // namespace

void Variable_Global_SetCount(int32_t count) { s_globalCount = count; }
int32_t Variable_Global_GetCount() { return s_globalCount; }

// Covers ids 100000 to 109999. A repeated call reuses the block and clears every mark; if the
// allocation fails, the old block, its marks and its capacity stay as they were.
void Variable_Global_Init() {
    auto* p = static_cast<uint8_t*>(KN_REALLOC(s_bitmap, 10000));
    if (!p) return;
    s_bitmap = p;
    std::memset(s_bitmap, 0, 10000);
    s_capacity = 10000;
}

void Variable_Global_Free() {
    KN_FREE(s_bitmap);
    s_bitmap = nullptr;
    s_capacity = 0;
}

bool Variable_Global_IsMarked(int32_t id) {
    return id >= 100000 && id - 100000 < s_capacity && s_bitmap && s_bitmap[id - 100000] != 0;
}

// The block is not grown here: with a capacity of 10000, marking id 110000 does nothing, and
// Variable_Global_IsMarked goes on answering false for it.
void Variable_Global_Mark(int32_t id) {
    if (id >= 100000 && id - 100000 < s_capacity && s_bitmap) s_bitmap[id - 100000] = 1;
}

bool Variable_Global_GetValue(int32_t id, int32_t index, RValue* out, bool makeArray, bool refMode) {
    ZQObjectBase* g = VM_GlobalObject();
    if (!g) {
        RValue_InitUnset(out);
        return false;
    }
    RValue* cell = g->SlotCell(id);
    // Even a plain read creates the missing cell, so reading a global can add a slot to the global
    // object.
    if (!cell) cell = g->FindOrAllocSlot(id);
    if (!cell) {
        RValue_InitUnset(out);
        return false;
    }
    // A read that needs an array discards whatever other value the cell held, hence the release
    // before the new array goes in.
    if (makeArray && cell->Kind() != VALUE_ARRAY) {
        RValue_Release(cell);
        RValue_InitArray(cell, Array_Create());
        if (cell->pArray && cell->pArray->holder) GC_WriteBarrier(g, cell->pArray->holder);
    }
    ZQObjectBase* saved = g_ArrayContainer;
    g_ArrayContainer = g;
    bool ok = RValue_GetIndexed(out, cell, VM_AsInstance(g), index, refMode, makeArray);
    g_ArrayContainer = saved;
    if (out->Kind() == VALUE_UNSET) {
        // An unassigned global named like a builtin function reads as a
        // method calling it.
        int32_t f;
        // Only numbers below 100000 are builtin functions; script numbers start there. Without a
        // handler the read falls through and returns ok, with out still unset.
        if (Builtin_Find(Variable_GetName(0, id), &f) && f >= 0 && f < 100000) {
            const char* name;
            BuiltinHandler h = nullptr;
            int32_t argc;
            Builtin_GetEntry(f, &name, &h, &argc);
            if (h) {
                RValue_InitMethod(out, h, nullptr);
                return true;
            }
        }
    }
    return ok;
}

void Variable_Global_SetValue(int32_t id, int32_t index, RValue* value) {
    ZQObjectBase* g = VM_GlobalObject();
    if (!g) return;
    GCRootScope root(g);
    RValue* cell = g->SlotCell(id);
    if (!cell) cell = g->FindOrAllocSlot(id);
    if (!cell) return;
    // Kind and flags are taken before the store, which may change both. The first assignment
    // leaves the flags at 7, later ones put back what the cell had.
    bool wasUnset = cell->Kind() == VALUE_UNSET;
    uint32_t flags = cell->flags;
    ZQObjectBase* saved = g_ArrayContainer;
    g_ArrayContainer = g;
    RValue_SetIndexed(cell, value, VM_AsInstance(g), index);
    g_ArrayContainer = saved;
    cell->flags = wasUnset ? 7u : flags;
}

int32_t Variable_Global_Capacity() { return s_capacity; }

// Replaces the marks rather than merging them. bits must hold capacity bytes and lie outside
// s_bitmap, which the reallocation may move.
void Variable_Global_SetBitmap(const uint8_t* bits, int32_t capacity) {
    if (capacity <= 0) {
        Variable_Global_Free();
        return;
    }
    auto* p = static_cast<uint8_t*>(KN_REALLOC(s_bitmap, (size_t)capacity));
    if (!p) return;
    s_bitmap = p;
    s_capacity = capacity;
    std::memcpy(s_bitmap, bits, (size_t)capacity);
}
