// The interpreter's state outside the loop: its globals, frames and slot
// stores, call locals, start-up and shutdown, stack growth and try records.
#include "vm/VM_Exec.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Builtin_Fast.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ValueCells.h"
#include "core/ScriptArray.h"
#include "vm/Code_Main.h"
#include "vm/Code_Strings.h"
#include "vm/Code_Variable.h"
#include "vm/LineTable.h"
#include "vm/Script_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Internal.h"
#include "vm/VM_ExecParts.h"
#include "vm/VM_Profile.h"
#include "vm/VM_Try.h"

// ---------------------------------------------------------------------------
// Globals.

VMResumeRequest g_VMResume = {};
int32_t g_ArgCount = 0;
RValue* g_Args = nullptr;
bool g_ArgsPinned = false;
VMExec* g_pCurrentExec = nullptr;
int32_t g_VMMaxLocals = 16;
bool g_VMEnabled = true;
bool g_VMTrace = false;
uint8_t g_VMCallWatch = 0;
bool g_VMDebugLoop = false;
int64_t g_VMInsnCount = 0;
bool g_VMThrowErrors = false;
int32_t g_VMStaticMarkerId = -1;
VMInstanceServices g_VMInstanceServices = {};
VMExtensionHooks g_VMExtensionHooks = {};
ZQObjectBase* g_pGlobalObject = nullptr;
__thread VMGlobalCellEntry t_VMGlobalCells[kVMGlobalCellCacheSize];

RValue* VM_MapCellMiss(const ZQObjectBase* obj, int32_t id, uint64_t key) {
    RValue** v = obj->m_properties->FindValue(id);
    if (!v) return nullptr;
    ZQObjectBase* w = const_cast<ZQObjectBase*>(obj);
    w->m_lastCell = *v;
    w->m_lastCellKey = key;
    return *v;
}

RValue* VM_GlobalCellMiss(ZQObjectBase* obj, int32_t id) {
    const uint32_t epoch = g_PropertyCellEpoch.load(std::memory_order_relaxed);
    if (RValue* c = VM_MapCell(obj, id)) {
        t_VMGlobalCells[id & (kVMGlobalCellCacheSize - 1)] = {obj, c, id, epoch};
        return c;
    }
    for (ZQObjectBase* o = obj->m_prototype; o; o = o->m_prototype)
        if (RValue* c = VM_MapCell(o, id)) return c;
    return nullptr;
}
bool g_VMProfiling = false;
VMProfilerHooks g_VMProfiler = {};
void VM_SetTrace(bool on) {
    g_VMTrace = on;
    g_VMCallWatch = (uint8_t)(g_VMTrace | g_VMProfiling);
}
void VM_SetProfiling(bool on) {
    g_VMProfiling = on;
    g_VMCallWatch = (uint8_t)(g_VMTrace | g_VMProfiling);
    Builtin_NoteChanged();
}
VMDebugStepState g_DebugStepState = {-1, nullptr, 0, 0, false, false, nullptr};
VMDebuggerHooks g_VMDebugger = {};

int VM_ContextDepth() {
    int n = 0;
    for (VMExec* c = g_pCurrentExec; c; c = c->prev) n++;
    return n;
}

// ---------------------------------------------------------------------------

void VMExec::JumpFail(int32_t target) { Error_Fatal(this, "Invalid branch target %d", target); }

const char* VMExec::Name() const { return code ? code->m_pName : nullptr; }
VMBuffer* VMExec::LineInfo() const { return code ? code->m_pLineInfo : nullptr; }
const char* VMExec::Source() const { return code ? code->m_pSource2 : nullptr; }
int32_t VMFrame::CallerPc() const {
    VMBuffer* b = callerBuffer;
    // A caller's decoding dropped meanwhile is made again as its return would.
    if (!b || (!b->m_pDecoded && !b->Decode())) return callerPc;
    return b->m_pOffsets[callerIndex];
}
const char* VMFrame::CallerName() const { return callerCode ? callerCode->m_pName : nullptr; }
VMBuffer* VMFrame::CallerLineInfo() const { return callerCode ? callerCode->m_pLineInfo : nullptr; }
const char* VMFrame::CallerSource() const { return callerCode ? callerCode->m_pSource2 : nullptr; }

static_assert(VALUE_UNSET == 0x00ffffff, "PrimeCell's unset kind");

bool VMExec::OwnCell(int32_t i) const { return slotStore[i] == cellStore + i; }

void VMExec::ReleaseCells() {
    for (int32_t i = slotBase; i < slotBase + slotCount; i++)
        if (OwnCell(i)) RValue_Release(&cellStore[i]);
}

bool VMExec::GrowSlots(int32_t keep, int32_t need) {
    // Double the store (the stacked calls' slots and cells move with it).
    int64_t cap = (int64_t)slotCap * 2;
    while (cap < need) cap *= 2;
    RValue** store = nullptr;
    RValue* cells = nullptr;
    int32_t* ids = nullptr;
    if (cap <= (1 << 24)) {
        store = static_cast<RValue**>(KN_ALLOC(sizeof(RValue*) * (size_t)cap));
        cells = static_cast<RValue*>(KN_ALLOC(sizeof(RValue) * (size_t)cap));
        ids = static_cast<int32_t*>(KN_ALLOC(sizeof(int32_t) * (size_t)cap));
    }
    if (!store || !cells || !ids) {
        KN_FREE(store);
        KN_FREE(cells);
        KN_FREE(ids);
        // Out of memory (or deep recursion of a code with very many
        // locals): the code ends here (no record of it runs), as when the
        // stack cannot grow.
        Error_Fatal(this, "VM stack overflow");
        return false;
    }
    std::memcpy(static_cast<void*>(cells), cellStore, sizeof(RValue) * (size_t)keep);
    std::memcpy(ids, cellIds, sizeof(int32_t) * (size_t)keep);
    for (int32_t i = 0; i < keep; i++) store[i] = OwnCell(i) ? cells + i : slotStore[i];
    if (slotStore != slotInline) {
        KN_FREE(slotStore);
        KN_FREE(cellStore);
        KN_FREE(cellIds);
    }
    slotStore = store;
    cellStore = cells;
    cellIds = ids;
    slotCap = (int32_t)cap;
    slots = slotStore + slotBase;
    return true;
}

void VMExec::FitSlots() {
    const int32_t n = buffer ? buffer->m_numLocalSlots : 0;
    if (!cellLocals) {
        // The cells are the locals object's: the new slots find them again.
        EnterSlots(slotBase, n);
        return;
    }
    // The code was decoded again and may number its locals differently: the
    // values move to the slots their ids have now (a local the code no
    // longer names is released).
    std::vector<std::pair<int32_t, RValue>> held;
    for (int32_t i = slotBase; i < slotBase + slotCount; i++)
        if (OwnCell(i) && cellStore[i].Kind() != VALUE_UNSET) held.emplace_back(cellIds[i], cellStore[i]);
    EnterSlots(slotBase, n);
    if (slotCount) PrimeCells();
    for (auto& [id, v] : held) {
        const int32_t s = VM_LocalSlotOf(buffer ? buffer->m_pDecoded : nullptr, id);
        if (s < 0 || s >= slotCount) {
            RValue_Release(&v);
            continue;
        }
        cellStore[slotBase + s] = v;
    }
}

RValue* VM_LocalCellSlow(VMExec* ctx, int32_t id, bool create, int32_t slot) {
    if (ctx->cellLocals && slot >= 0 && slot < ctx->slotCount) {
        // (Every slot of such a call is on its own cell from the start.)
        return create ? ctx->slots[slot] : nullptr;
    }
    ZQObjectBase* l = ctx->locals;
    if (!l) {
        // Most calls never write a local: their locals object is made on demand.
        if (!create || !ctx->lazyLocals) return nullptr;
        l = VM_NewLocals(ctx->depth == 0 ? ctx->lazyScope : nullptr);
        if (!l) return nullptr;
        ctx->locals = l;
    }
    RValue* c = create ? l->FindOrAllocSlot(id) : l->FindSlot(id);
    if (c && slot >= 0 && slot < ctx->slotCount) ctx->slots[slot] = c;
    return c;
}

void VM_KeepCellIds(const VMBuffer* b) {
    const int32_t* ids = b->m_pLocalIds;
    const int32_t n = b->m_numLocalSlots;
    if (!ids) return;
    auto keep = [ids, n](VMExec* c, int32_t from, int32_t to) {
        for (int32_t i = from; i < to && i - from < n; i++) c->cellIds[i] = ids[i - from];
    };
    for (VMExec* c = g_pCurrentExec; c; c = c->prev) {
        if (!c->slotStore) continue;
        if (c->buffer == b && c->cellLocals) keep(c, c->slotBase, c->slotBase + c->slotCount);
        // The waiting calls, each below the one it called.
        int32_t calleeBase = c->slotBase;
        for (VMFrame* f = c->frame; f && f->callerBuffer; f = f->callerFrame) {
            if (f->callerBuffer == b && f->callerLocalsMode[2]) keep(c, f->callerSlotBase, calleeBase);
            calleeBase = f->callerSlotBase;
        }
    }
}

ZQObjectBase* VM_CallLocals(VMExec* ctx) {
    if (!ctx) return nullptr;
    if (!ctx->cellLocals) return ctx->locals;
    const int32_t base = ctx->slotBase, end = ctx->slotBase + ctx->slotCount;
    // A cell still unset holds no local yet: it moves nothing, and its slot
    // finds the object's cell once the local is written.
    auto held = [ctx](int32_t i) { return ctx->OwnCell(i) && ctx->cellStore[i].Kind() != VALUE_UNSET; };
    bool any = false;
    for (int32_t i = base; i < end && !any; i++) any = held(i);
    if (!any) return ctx->locals;
    const int32_t* ids = ctx->buffer->m_pLocalIds;  // the current call's slots follow its decoding
    ZQObjectBase* l = ctx->locals ? ctx->locals : VM_NewLocals(ctx->depth == 0 ? ctx->lazyScope : nullptr);
    if (!l) return nullptr;
    for (int32_t i = base; i < end; i++) {
        if (!held(i)) {
            if (ctx->OwnCell(i)) ctx->slotStore[i] = nullptr;
            continue;
        }
        RValue* c = l->FindOrAllocSlot(ids[i - base]);
        if (!c) continue;
        RValue_Release(c);
        *c = ctx->cellStore[i];  // a move: the cell gives up its value
        ctx->slotStore[i] = c;
    }
    // The rest of the call goes through the object, made on demand as
    // before (and released with the call).
    ctx->locals = l;
    ctx->cellLocals = false;
    return l;
}

namespace {
// The collector's view of what running calls hold: every running context's
// reached cells, the waiting calls' and the current one's, and the locals
// objects of the current call and of each waiting one (a call keeps its
// locals in an object under the debugging loop, or for a local its cells do
// not cover): a value only a local holds stays while the call runs, however
// the call keeps it.
void MarkCells(GCRootSink sink) {
    for (VMExec* c = g_pCurrentExec; c; c = c->prev) {
        if (c->locals) sink(c->locals);
        for (const VMFrame* f = c->frame; f; f = f->callerFrame)
            if (f->callerLocals) sink(f->callerLocals);
        if (!c->slotStore) continue;
        for (int32_t i = 0; i < c->slotBase + c->slotCount; i++)
            if (c->OwnCell(i)) RValue_MarkValueEntry(&c->cellStore[i]);
    }
}
} // namespace

ZQObjectBase* VM_NewLocals(ZQObjectBase* prototype) {
    ZQObjectBase* l = ZQObjectBase_Alloc((uint32_t)g_VMMaxLocals, VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
    if (!l) return nullptr;
    l->m_className = "Locals";
    l->m_prototype = prototype;
    if (prototype) GC_WriteBarrier(l, prototype);
    return l;
}

void VM_FreeLocals(ZQObjectBase* locals) {
    if (!locals) return;
    GC_ForgetRemembered(locals);
    ZQObjectBase_Free(locals, true);
}

ZQObjectBase* VM_GlobalObject() {
    if (!g_pGlobalObject) {
        // Cells kept of the object it replaces are stale from here on.
        ValueCells_NoteRemoved();
        g_pGlobalObject = ZQObjectBase_Alloc(RValue_GetStructSlotCount(), VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
        if (g_pGlobalObject) {
            g_pGlobalObject->m_className = "global";
            g_pGlobalObject->m_flags |= OBJFLAG_CELLS_KEPT;
            GC_AddRoot(g_pGlobalObject);
        }
    }
    return g_pGlobalObject;
}

void VM_Init() {
    ObjectModel_Init();
    if (!g_ObjectServices.findVariable) g_ObjectServices.findVariable = VariableNames_FindMember;
    if (!g_ObjectServices.findOrAddVariable) g_ObjectServices.findOrAddVariable = VariableNames_FindOrAdd;
    if (!g_FunctionLookups.findScript) g_FunctionLookups.findScript = Script_FindIndex;
    // Function numbers of scripts are callable values (callbacks, is_callable).
    if (!g_FunctionLookups.scriptExists) g_FunctionLookups.scriptExists = Script_Exists;
    VM_InstallErrorHandler();
    Code_InstallCodeListServices();
    g_VMStaticMarkerId = VariableNames_FindOrAdd("@@static_initialised@@");
    VM_GlobalObject();
    GC_AddRootProvider(MarkCells);
    g_VMThrowErrors = true;
}

void VM_Shutdown() {
    g_VMThrowErrors = false;
    if (g_pGlobalObject) {
        GC_RemoveRoot(g_pGlobalObject);
        g_pGlobalObject = nullptr;
        ValueCells_NoteRemoved();
    }
    VM_FreeStackPool();
}

// ---------------------------------------------------------------------------
// Growth. Distances from the top survive because the old content is copied
// to the top of the new block.

uint8_t* VM_GrowStack(uint8_t* sp, VMExec* ctx, int32_t need) {
    if (sp - need >= ctx->stackLow) return sp;
    int32_t add = kVMStackSize;
    while ((sp - ctx->stack) - need + add < kVMStackMargin) add += kVMStackSize;
    int32_t newSize = ctx->stackSize + add;
    bool fromPool = false;
    uint8_t* nb = static_cast<uint8_t*>(MemoryManager::AllocAligned((uint64_t)newSize, 16, "Files/Code/VM_Exec", 3425, true));
    if (!nb) {
        Error_Fatal(ctx, "VM stack overflow");
        return sp;
    }
    VM_NoteStackBlockTaken();
    std::memcpy(nb + add, ctx->stack, (size_t)ctx->stackSize);
    ptrdiff_t disp = (nb + add) - ctx->stack;
    auto move = [disp](auto* p) { return p ? reinterpret_cast<decltype(p)>(reinterpret_cast<uint8_t*>(p) + disp) : p; };
    ctx->frame = move(ctx->frame);
    if (g_Args == ctx->args) g_Args = move(g_Args);
    ctx->args = move(ctx->args);
    // The frames' links into the block (the bottom frame's arguments may lie
    // outside it).
    const uint8_t *from = ctx->stack, *to = ctx->stack + ctx->stackSize;
    auto moveIn = [&](auto* p) {
        auto* b = reinterpret_cast<const uint8_t*>(p);
        return b >= from && b < to ? move(p) : p;
    };
    for (VMFrame* f = ctx->frame; f; f = f->callerFrame) {
        f->callerFrame = moveIn(f->callerFrame);
        f->callerArgs = moveIn(f->callerArgs);
    }
    VM_FreeStackBlock(ctx->stack, ctx->ownBlockFromPool);
    ctx->ownBlockFromPool = fromPool;
    ctx->stack = nb;
    ctx->stackSize = newSize;
    ctx->top = nb + newSize;
    ctx->stackLow = nb + kVMStackMargin;
    return sp + disp;
}

// ---------------------------------------------------------------------------
// Try records.

void VM_FreeTryRecords(VMFrame* f) {
    VMTryRecord* r = f->tryRecords;
    while (r) {
        VMTryRecord* n = r->next;
        KN_FREE(r);
        r = n;
    }
    f->tryRecords = nullptr;
}

bool VM_HasTryHandlerFrom(VMExec* ctx) {
    for (VMExec* c = ctx; c; c = c->prev) {
        VMFrame* f = c->frame;
        for (int d = 0; f && d <= c->depth; d++) {
            if (f->tag != kVMFrameTag) __builtin_trap();
            if (f->tryRecords) {
                if (f->tryRecords->catchPos != -1 || f->tryRecords->finallyPos != -1) return true;
                break;
            }
            f = f->callerFrame;
        }
    }
    return false;
}
