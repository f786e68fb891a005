// The builtin-variable table the VM owns (rows appended at start-up in id
// order) and the read and write of a variable by id on one object: the hot
// path of instance and struct variables.
#include "vm/Variable_Access.h"

#include <cmath>
#include <cstring>

#include "core/Prefault.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "vm/Code_Main.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Vars.h"
#include "vm/VM_Internal.h"

bool g_VariableNoInstance = false;
VariableInstanceHooks g_VariableInstanceHooks = {};
bool g_ManagedObjectsInUse = false;
int32_t g_ManagedReadOnlyDepth = 0;
const char* g_ManagedReadOnlyReason = "No error";
BuiltinVarDirect g_BuiltinVarDirect[kBuiltinVariableMax];

namespace {

struct Table {
    BuiltinVariable rows[kBuiltinVariableMax];
    int32_t count = 0;
    int32_t instanceCount = 0;
};
KN_STARTUP_WRITTEN Table s_table = {};
KN_STARTUP_WRITTEN bool s_instanceRowsEnded = false;

// Name to row, by open addressing over row numbers (the rows keep the
// names), at most half full and in the program image: no block is made for
// it at start-up. Names are compared as text, so a game variable whose hash
// merely equals a builtin's is not taken for it.
constexpr uint32_t kNameSlots = 1024;
static_assert(kNameSlots >= 2 * kBuiltinVariableMax && (kNameSlots & (kNameSlots - 1)) == 0);
KN_STARTUP_WRITTEN int16_t s_nameSlots[kNameSlots];  // row + 1; 0 is an empty slot

// The row of that name, or -1 with *slot the empty slot that would take it.
int32_t FindRow(const char* name, uint32_t* slot) {
    for (uint32_t i = Hash_String(name) & (kNameSlots - 1);; i = (i + 1) & (kNameSlots - 1)) {
        const int32_t row = s_nameSlots[i] - 1;
        if (row < 0) {
            *slot = i;
            return -1;
        }
        if (std::strcmp(s_table.rows[row].name, name) == 0) return row;
    }
}

// The rows' names are copied into one arena, emptied with the rows: the
// runner's few hundred short names, each a block of its own, would take a
// page of a small-block pool per size at every start. The first chunk is in
// the program image; longer lists go on in heap chunks.
constexpr size_t kNameChunkBytes = 8192;
KN_STARTUP_WRITTEN char s_nameText[kNameChunkBytes];
struct NameChunk {
    NameChunk* next;
    char text[kNameChunkBytes];
};
NameChunk* s_nameChunks = nullptr;  // heap chunks, the newest first
char* s_nameNext = s_nameText;
size_t s_nameLeft = kNameChunkBytes;

char* CopyName(const char* name) {
    const size_t bytes = std::strlen(name) + 1;
    if (bytes > s_nameLeft) {
        // A name longer than a chunk gets a block of its own size.
        const size_t room = bytes > kNameChunkBytes ? bytes : kNameChunkBytes;
        auto* chunk = static_cast<NameChunk*>(KN_ALLOC(sizeof(NameChunk) - kNameChunkBytes + room));
        if (!chunk) return nullptr;
        chunk->next = s_nameChunks;
        s_nameChunks = chunk;
        s_nameNext = chunk->text;
        s_nameLeft = room;
    }
    char* copy = s_nameNext;
    std::memcpy(copy, name, bytes);
    s_nameNext += bytes;
    s_nameLeft -= bytes;
    return copy;
}

void FreeNames() {
    while (NameChunk* c = s_nameChunks) {
        s_nameChunks = c->next;
        KN_FREE(c);
    }
    s_nameNext = s_nameText;
    s_nameLeft = kNameChunkBytes;
}

// The VM's hooks.
bool HookGetBuiltin(CInstance* inst, int32_t id, int32_t index, RValue* out) {
    ZQObjectBase* obj = VM_AsObject(inst);
    if (id >= s_table.instanceCount && id < s_table.count) {
        const BuiltinVariable& r = s_table.rows[id];
        return r.getter ? r.getter(inst, index, out) : false;
    }
    if (!obj) return false;
    ArrayIndexError_Clear();
    Variable_GetValue(obj, id, index, out, false, false);
    return !g_ArrayIndexError.set;
}

bool HookSetBuiltin(CInstance* inst, int32_t id, int32_t index, const RValue* value) {
    RValue* v = const_cast<RValue*>(value);
    if (id >= s_table.instanceCount && id < s_table.count) {
        const BuiltinVariable& r = s_table.rows[id];
        if (!r.canSet) {
            Error_Raise("unable to set built in variable %s\n", r.name);
            return false;
        }
        // The game's own settings (its speed among them) change what a
        // pre-step does.
        PreStep_Flush();
        return r.setter(inst, index, v);
    }
    if (!inst) return false;
    ArrayIndexError_Clear();
    bool ok = Variable_SetValue(VM_AsObject(inst), id, index, v);
    return ok && !g_ArrayIndexError.set;
}

int32_t HookBuiltinCount() { return s_table.count; }

int FindHook(const char* name) { return Variable_BuiltIn_Find(name); }
const char* NameHook(int id) {
    return (id >= 0 && id < s_table.count) ? s_table.rows[id].name : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// The table

void Variable_BuiltIn_Build(void (*registerRows)()) {
    Variable_Free();
    // Sized for the runner's own rows (a few hundred) at once: growing from 8
    // rehashed them five times at every start.
    if (registerRows) registerRows();
    g_pfnVariableBuiltInFind = FindHook;
    g_pfnVariableBuiltInGetName = NameHook;
    g_VMVariableHooks.getBuiltin = HookGetBuiltin;
    g_VMVariableHooks.setBuiltin = HookSetBuiltin;
    g_VMVariableHooks.builtinCount = HookBuiltinCount;
    g_VMStructBuiltinIds = {s_table.instanceCount, HookGetBuiltin, HookSetBuiltin};
    // Argument variables are known to the VM by their names ("argument",
    // "argument0" and up), which the rows keep: its own cached lookup is
    // the fast path, so no argument hook is installed.
}

void Variable_BuiltIn_EndInstanceRows() {
    s_table.instanceCount = s_table.count;
    s_instanceRowsEnded = true;
}

void Variable_BuiltIn_AddDirect(const char* name, BuiltinVarGetter getter, BuiltinVarSetter setter,
                                const BuiltinVarDirect& direct) {
    const int32_t id = s_table.count;
    Variable_BuiltIn_Add(name, getter, setter, false);
    if (s_table.count != id + 1 || s_instanceRowsEnded) return;
    BuiltinVarDirect& d = g_BuiltinVarDirect[id];
    d = direct;
    // A write road only where the row can be written.
    if (!setter) {
        d.storeFloat = -1;
        d.writeReal = nullptr;
    }
}

void Variable_BuiltIn_Add(const char* name, BuiltinVarGetter getter, BuiltinVarSetter setter, bool) {
    if (s_table.count >= kBuiltinVariableMax) {
        g_pConsole->Output("%s\n", "INTERNAL ERROR: Adding too many variables");
        return;
    }
    BuiltinVariable& r = s_table.rows[s_table.count];
    r.name = CopyName(name ? name : "");
    if (!r.name) return;
    r.getter = getter;
    r.setter = setter;
    r.canSet = setter != nullptr;
    // A second row of the same name keeps the first binding for lookups.
    uint32_t slot;
    if (FindRow(r.name, &slot) < 0) s_nameSlots[slot] = int16_t(s_table.count + 1);
    s_table.count++;
}

int32_t Variable_BuiltIn_Find(const char* name) {
    if (!name || s_table.count == 0) return -1;
    uint32_t slot;
    return FindRow(name, &slot);
}

const char* Variable_BuiltIn_GetName(int32_t id) {
    if (id < 0 || id >= s_table.count) return "<unknown built-in variable>";
    return s_table.rows[id].name;
}

const BuiltinVariable* Variable_BuiltIn_Row(int32_t id) {
    return (id >= 0 && id < s_table.count) ? &s_table.rows[id] : nullptr;
}

int32_t Variable_BuiltIn_Count() { return s_table.count; }
int32_t Variable_BuiltIn_InstanceCount() { return s_table.instanceCount; }

void Variable_Free() {
    // Rows are only ever written below the count: the rest were never
    // touched, and reading them would cost pages at the first start.
    for (int32_t i = 0; i < s_table.count; ++i) {
        s_table.rows[i] = BuiltinVariable{};
        g_BuiltinVarDirect[i] = BuiltinVarDirect{};
    }
    // The name slots are emptied only when rows were added: the first start
    // touches none of them here.
    if (s_table.count > 0) std::memset(s_nameSlots, 0, sizeof s_nameSlots);
    s_table.count = 0;
    s_table.instanceCount = 0;
    s_instanceRowsEnded = false;
    FreeNames();
    if (g_pfnVariableBuiltInFind == FindHook) g_pfnVariableBuiltInFind = nullptr;
    if (g_pfnVariableBuiltInGetName == NameHook) g_pfnVariableBuiltInGetName = nullptr;
    if (g_VMVariableHooks.getBuiltin == HookGetBuiltin) {
        g_VMVariableHooks.getBuiltin = nullptr;
        g_VMVariableHooks.setBuiltin = nullptr;
        g_VMVariableHooks.builtinCount = nullptr;
    }
    g_VMStructBuiltinIds = {};
}

// ---------------------------------------------------------------------------
// Access by object

bool Variable_GetValue(ZQObjectBase* obj, int32_t id, int32_t index, RValue* out, bool makeArray, bool refMode) {
    if (!obj) {
        RValue_InitUnset(out);
        return false;
    }
    if (id <= 9999 && id >= 0 && id < s_table.instanceCount && IsInstanceObject(obj)) {
        const BuiltinVariable& r = s_table.rows[id];
        PreStep_CatchUp(VM_AsInstance(obj));
        return r.getter ? r.getter(VM_AsInstance(obj), index, out) : false;
    }
    ZQObjectBase* savedOwner = g_ArrayContainer;
    ZQObjectBase* owner = obj;
    RValue* cell = obj->SlotCell(id);
    if (!cell) cell = obj->FindSlot(id);
    if (!cell) {
        ZQObjectBase* p = obj->m_prototype;
        if (!p && g_pCurrentExec && g_pCurrentExec->code) p = g_pCurrentExec->code->m_pStatic;
        for (; p && !cell; p = p->m_prototype) {
            cell = p->SlotCell(id);
            if (!cell) cell = p->FindSlot(id);
            if (cell) owner = p;
        }
    }
    if (!cell) {
        if (!makeArray) {
            RValue_InitUnset(out);
            return false;
        }
        cell = obj->FindOrAllocSlot(id);
        if (!cell) {
            RValue_InitUnset(out);
            return false;
        }
        RValue_Release(cell);
        RValue_InitArray(cell, Array_Create());
        if (cell->pArray && cell->pArray->holder) GC_WriteBarrier(obj, cell->pArray->holder);
        owner = obj;
    }
    g_ArrayContainer = owner;
    // An unbound accessor found on a prototype acts on the object read
    // through it, not on the prototype.
    ZQObjectBase* self = owner != obj && RValue_IsPropertyAccessor(cell) ? obj : owner;
    bool ok = RValue_GetIndexed(out, cell, VM_AsInstance(self), index, refMode, makeArray);
    g_ArrayContainer = savedOwner;
    return ok;
}

bool Variable_SetValue(ZQObjectBase* obj, int32_t id, int32_t index, RValue* value) {
    if (!obj) return false;
    bool inst = IsInstanceObject(obj);
    // The managed-object guard of rollback sessions: a refused write has
    // raised its error and counts as done.
    if (g_ManagedObjectsInUse && inst && g_VariableInstanceHooks.managedWriteRefused &&
        g_VariableInstanceHooks.managedWriteRefused(VM_AsInstance(obj), id, value))
        return true;
    if (id >= 0 && id <= 9999 && id < s_table.instanceCount && inst) {
        const BuiltinVariable& r = s_table.rows[id];
        PreStep_CatchUp(VM_AsInstance(obj));
        if (r.canSet) return r.setter(VM_AsInstance(obj), index, value);
        Error_Raise("unable to set built in variable %s\n", r.name);
        return false;
    }
    GCRootScope root(obj);
    RValue* cell = obj->SlotCell(id);
    if (!cell) cell = obj->FindSlot(id);
    if (!cell && obj->m_prototype) {
        RValue* pc = obj->m_prototype->FindSlot(id);
        if (pc && RValue_IsPropertyAccessor(pc)) cell = pc;
    }
    if (!cell) cell = obj->FindOrAllocSlot(id);
    if (!cell) return false;
    ZQObjectBase* savedOwner = g_ArrayContainer;
    g_ArrayContainer = obj;
    RValue_SetIndexed(cell, value, VM_AsInstance(obj), index);
    g_ArrayContainer = savedOwner;
    return true;
}

// ---------------------------------------------------------------------------
// Debug printing

void RValue_DebugPrint(tagIConsole* c, const RValue* v) {
    if (!c || !v) return;
    switch (v->Kind()) {
    case VALUE_REAL:
        if (v->val == std::round(v->val) && std::fabs(v->val) < 9.2e18) c->Output("%d", (int)(int64_t)v->val);
        else c->Output("%f", v->val);
        break;
    case VALUE_STRING: c->Output("\"%s\"", RValue_StringText(v) ? RValue_StringText(v) : ""); break;
    case VALUE_ARRAY: {
        c->Output("%s", "{ ");
        int32_t n = v->pArray ? Array_GetLength(v->pArray) : 0;
        for (int32_t i = 0; i < n && i < 30; i++) {
            if (i > 0) c->Output("%s", " ,");
            RValue_DebugPrint(c, Array_GetElement(v->pArray, i));
        }
        if (n > 30) c->Output("%s", " ... ");
        c->Output("%s", " }");
        break;
    }
    case VALUE_PTR: c->Output("%p", v->ptr); break;
    case VALUE_UNDEFINED: c->Output("%s", "undefined"); break;
    case VALUE_OBJECT: c->Output("[[Object %p]]", (void*)v->pObj); break;
    case VALUE_INT32: c->Output("%d", v->v32); break;
    case VALUE_REF: c->Output("%d", RValue_RefIndex(v)); break;
    case VALUE_INT64: c->Output("%ld", (long)v->v64); break;
    case VALUE_BOOL: c->Output("%s", v->val != 0 ? "true" : "false"); break;
    case VALUE_ITERATOR: c->Output("%s", "iterator"); break;
    case VALUE_UNSET: c->Output("%s", "unset"); break;
    default: c->Output("%s", "UNKNOWN TYPE!!!"); break;
    }
}

__thread VMProtoCellEntry t_VMProtoCells[kVMProtoCellSets][2];

RValue* VM_ProtoCellMiss(const ZQObjectBase* proto, int32_t id, const VMProtoCellEntry** hit) {
    VMProtoCellEntry* const set = t_VMProtoCells[VM_ProtoCellSet(id)];
    if (VM_ProtoCellHit(set[1], proto, id)) {
        if (hit) *hit = &set[1];
        return set[1].cell;
    }
    const uint32_t epoch = g_PropertyCellEpoch.load(std::memory_order_relaxed);
    if (RValue* c = VM_MapCell(proto, id)) {
        VMProtoCellEntry e{proto, c, nullptr, id, epoch, 0};
        // An accessor bound to no object whose plain read is a described
        // field: kept with the entry (see VMF_KeptFieldRead).
        if (RValue_IsPropertyAccessor(c)) {
            const ZQObjectBase* prop = c->pObj;
            if (prop->m_slots && prop->m_slotCount >= kPropertySlots && !prop->m_slots[0].ptr) {
                const RValue& plain = prop->m_slots[kPropertyPlainReadSlot];
                if ((plain.kind & KIND_MASK) == VALUE_PTR && plain.ptr && plain.flags) {
                    e.prop = prop;
                    e.field = plain.flags;
                }
            }
        }
        set[1] = set[0];
        set[0] = e;
        if (hit) *hit = &set[0];
        return c;
    }
    for (const ZQObjectBase* o = proto->m_prototype; o; o = o->m_prototype)
        if (RValue* c = VM_MapCell(o, id)) return c;
    return nullptr;
}
