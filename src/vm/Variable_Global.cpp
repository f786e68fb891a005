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
#include "core/ValueSerialise.h"
#include "core/IBuffer.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"

namespace {
uint8_t* s_bitmap = nullptr;
int32_t s_capacity = 0;
int32_t s_globalCount = 0;
constexpr int32_t kBufferS32 = 6;

void WriteS32(IBuffer* b, int32_t v) {
    RValue r;
    RValue_InitReal(&r, v);
    b->Write(kBufferS32, &r);
}
bool ReadS32(IBuffer* b, int32_t* v) {
    RValue r;
    RValue_InitUndefined(&r);
    if (b->Read(kBufferS32, &r) != 0) {
        RValue_Release(&r);
        return false;
    }
    *v = Arg_GetInt32(&r, 0);
    RValue_Release(&r);
    return true;
}
} // namespace

void Variable_Global_SetCount(int32_t count) { s_globalCount = count; }
int32_t Variable_Global_GetCount() { return s_globalCount; }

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
    if (!cell) cell = g->FindOrAllocSlot(id);
    if (!cell) {
        RValue_InitUnset(out);
        return false;
    }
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
    bool wasUnset = cell->Kind() == VALUE_UNSET;
    uint32_t flags = cell->flags;
    ZQObjectBase* saved = g_ArrayContainer;
    g_ArrayContainer = g;
    RValue_SetIndexed(cell, value, VM_AsInstance(g), index);
    g_ArrayContainer = saved;
    cell->flags = wasUnset ? 7u : flags;
}

void Variable_Global_Serialise(IBuffer* b) {
    WriteS32(b, s_globalCount);
    ZQObjectBase* g = VM_GlobalObject();
    std::vector<std::pair<int32_t, RValue*>> cells;
    if (g && g->m_properties) {
        g->m_properties->ForEach([&](PropertyMap::Entry& e) {
            if (e.key >= 100000 && e.value && e.value->Kind() != VALUE_UNSET) cells.emplace_back(e.key, e.value);
        });
    }
    WriteS32(b, (int32_t)cells.size());
    for (auto& c : cells) {
        b->WriteString(Variable_GetName(0, c.first));
        RValue_Serialise(c.second, b);
    }
    WriteS32(b, s_capacity);
    for (int32_t i = 0; i < s_capacity; i++) WriteS32(b, s_bitmap[i] ? 1 : 0);
}

bool Variable_Global_Deserialise(IBuffer* b) {
    int32_t g;
    if (!ReadS32(b, &g) || g != s_globalCount) {
        Error_Raise("Save game format has changed");
        return false;
    }
    int32_t n;
    if (!ReadS32(b, &n) || n < 0 || n > b->Remaining()) {
        Error_Raise("Save game format has changed");
        return false;
    }
    // Read everything first so that a cut save leaves the globals as they were.
    std::vector<std::pair<int32_t, RValue>> values;
    bool ok = true;
    for (int32_t i = 0; i < n && ok; i++) {
        char* name = b->ReadString();
        RValue v;
        RValue_InitUndefined(&v);
        if (!name || !RValue_Deserialise(&v, b)) {
            KN_FREE(name);
            RValue_Release(&v);
            ok = false;
            break;
        }
        values.emplace_back(VariableNames_FindOrAdd(name), v);
        KN_FREE(name);
    }
    int32_t cap = 0;
    if (ok && !ReadS32(b, &cap)) ok = false;
    if (ok && cap > b->Remaining()) ok = false;
    std::vector<uint8_t> bits;
    for (int32_t i = 0; ok && i < cap; i++) {
        RValue r;
        RValue_InitUndefined(&r);
        if (b->Read(kBufferS32, &r) != 0) ok = false;
        else bits.push_back(Arg_GetBool(&r, 0) ? 1 : 0);
        RValue_Release(&r);
    }
    if (!ok) {
        for (auto& v : values) RValue_Release(&v.second);
        Error_Raise("Save game format has changed");
        return false;
    }
    for (auto& v : values) {
        Variable_Global_SetValue(v.first, ARRAY_INDEX_WHOLE, &v.second);
        RValue_Release(&v.second);
    }
    if (cap > 0) {
        auto* p = static_cast<uint8_t*>(KN_REALLOC(s_bitmap, (size_t)cap));
        if (p) {
            s_bitmap = p;
            s_capacity = cap;
            std::memcpy(s_bitmap, bits.data(), (size_t)cap);
        }
    } else {
        Variable_Global_Free();
    }
    return true;
}
