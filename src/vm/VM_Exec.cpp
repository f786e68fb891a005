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
#include "vm/Extension_Main.h"
#include "vm/LineTable.h"
#include "vm/Script_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Internal.h"
#include "vm/VM_Profile.h"
#include "vm/VM_Try.h"

// ---------------------------------------------------------------------------
// Globals.

VMResumeRequest g_VMResume = {};
int32_t g_ArgCount = 0;
RValue* g_Args = nullptr;
VMExec* g_pCurrentExec = nullptr;
int32_t g_VMMaxLocals = 16;
bool g_VMEnabled = true;
bool g_VMTrace = false;
bool g_VMDebugLoop = false;
int64_t g_VMRunCount = 0;
int64_t g_VMInsnCount = 0;
bool g_VMThrowErrors = false;
int32_t g_VMStaticMarkerId = -1;
VMInstanceServices g_VMInstanceServices = {};
ZQObjectBase* g_pGlobalObject = nullptr;
__thread VMGlobalCellEntry t_VMGlobalCells[kVMGlobalCellCacheSize];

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
void VM_SetProfiling(bool on) {
    g_VMProfiling = on;
    Builtin_NoteChanged();
}
VMDebugStepState g_DebugStepState = {-1, nullptr, 0, 0, false, false, nullptr};
VMDebuggerHooks g_VMDebugger = {};

// ---------------------------------------------------------------------------
// Stack blocks: 16 KB blocks recycled through a free list (main thread only);
// larger blocks (after growth, or for very many arguments) come from the
// memory manager directly.

namespace {
// The free list: a plain array (callbacks from builtins take and return a
// block per call); blocks beyond it go back to the memory manager.
constexpr int kPoolKeep = 64;
uint8_t* s_pool[kPoolKeep];
int s_poolCount = 0;
int s_blocksInUse = 0;

uint8_t* AllocBlock(int32_t size, bool* fromPool) {
    s_blocksInUse++;
    *fromPool = size == kVMStackSize;
    if (size == kVMStackSize && s_poolCount > 0) return s_pool[--s_poolCount];
    return static_cast<uint8_t*>(MemoryManager::AllocAligned((uint64_t)size, 16, "Files/Code/VM_Exec", 3425, false));
}

void FreeBlock(uint8_t* b, bool fromPool) {
    if (!b) return;
    s_blocksInUse--;
    if (fromPool && s_poolCount < kPoolKeep) s_pool[s_poolCount++] = b;
    else KN_FREE(b);
}
} // namespace

int VM_StackBlocksInUse() { return s_blocksInUse; }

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
        if (OwnCell(i)) held.emplace_back(cellIds[i], cellStore[i]);
    EnterSlots(slotBase, n);
    for (auto& [id, v] : held) {
        const int32_t s = VM_LocalSlotOf(buffer ? buffer->m_pDecoded : nullptr, id);
        if (s < 0 || s >= slotCount) {
            RValue_Release(&v);
            continue;
        }
        RValue* c = cellStore + slotBase + s;
        *c = v;
        cellIds[slotBase + s] = id;
        slots[s] = c;
    }
}

RValue* VM_LocalCellSlow(VMExec* ctx, int32_t id, bool create, int32_t slot) {
    if (ctx->cellLocals && slot >= 0 && slot < ctx->slotCount) {
        // A local of this call reached for the first time: its own cell.
        if (!create) return nullptr;
        const int32_t i = ctx->slotBase + slot;
        RValue* c = ctx->cellStore + i;
        RValue_InitUnset(c);
        ctx->cellIds[i] = id;
        ctx->slots[slot] = c;
        return c;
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

ZQObjectBase* VM_CallLocals(VMExec* ctx) {
    if (!ctx) return nullptr;
    if (!ctx->cellLocals) return ctx->locals;
    const int32_t base = ctx->slotBase, end = ctx->slotBase + ctx->slotCount;
    bool any = false;
    for (int32_t i = base; i < end && !any; i++) any = ctx->OwnCell(i);
    if (!any) return ctx->locals;
    ZQObjectBase* l = ctx->locals ? ctx->locals : VM_NewLocals(ctx->depth == 0 ? ctx->lazyScope : nullptr);
    if (!l) return nullptr;
    for (int32_t i = base; i < end; i++) {
        if (!ctx->OwnCell(i)) continue;
        RValue* c = l->FindOrAllocSlot(ctx->cellIds[i]);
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
// The collector's view of the values held in cells: every running context's
// reached cells, the waiting calls' and the current one's.
void MarkCells(GCRootSink) {
    for (VMExec* c = g_pCurrentExec; c; c = c->prev) {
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
    while (s_poolCount > 0) KN_FREE(s_pool[--s_poolCount]);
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
    s_blocksInUse++;
    std::memcpy(nb + add, ctx->stack, (size_t)ctx->stackSize);
    ptrdiff_t disp = (nb + add) - ctx->stack;
    auto move = [disp](auto* p) { return p ? reinterpret_cast<decltype(p)>(reinterpret_cast<uint8_t*>(p) + disp) : p; };
    ctx->frame = move(ctx->frame);
    if (g_Args == ctx->args) g_Args = move(g_Args);
    ctx->args = move(ctx->args);
    FreeBlock(ctx->stack, ctx->ownBlockFromPool);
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
            f = VM_FrameAt(c, f->callerFrame);
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Calls.

namespace {

// Moves `bytes` at sp down by `by` bytes.
inline uint8_t* MoveDown(uint8_t* sp, int32_t bytes, int32_t by) {
    std::memmove(sp - by, sp, (size_t)bytes);
    return sp - by;
}

// Clears the first N bytes at p (16-byte aligned) with vector stores: for
// the few hundred bytes of a context or a frame these beat the string-store
// instruction a memset of that size becomes, whose start-up dominates a
// callback from native code.
template <size_t N>
inline void ClearAligned(void* p) {
    uint8_t* b = static_cast<uint8_t*>(p);
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= N; i += 16) {
        _mm_store_si128(reinterpret_cast<__m128i*>(b + i), _mm_setzero_si128());
        asm volatile("");  // stays a run of stores, not a memset call
    }
#endif
    if (i < N) std::memset(b + i, 0, N - i);
}

void SetUndefined(uint8_t* p, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        RValue u;
        RValue_InitUndefined(&u);
        VM_StoreRV(p + 16 * i, u);
    }
}

} // namespace

namespace {
// The two locals-mode flags of a call, saved in its frame and restored as one.
static_assert(offsetof(VMExec, cellLocals) == offsetof(VMExec, lazyLocals) + 1, "locals-mode flags side by side");
inline int32_t SaveLocalsMode(const VMExec* c) {
    uint16_t m;
    std::memcpy(&m, &c->lazyLocals, 2);
    return m;
}
inline void RestoreLocalsMode(VMExec* c, int32_t saved) {
    const uint16_t m = (uint16_t)saved;
    std::memcpy(&c->lazyLocals, &m, 2);
}

// What every script call keeps of its caller in the new frame f (the fields
// that differ between the general and the lean call are the caller's).
__attribute__((always_inline)) inline void SaveCaller(VMFrame* f, VMExec* ctx) {
    f->tag = kVMFrameTag;
    f->callerArgc = ctx->argc;
    f->callerFrame = VM_DistFromTop(ctx, ctx->frame);  // a running context always has its bottom frame
    f->callerLocalsSupplied = ctx->localsSupplied;
    f->callerArgs = VM_DistFromTop(ctx, ctx->args);
    f->callerSelf = ctx->self;
    f->callerOther = ctx->other;
    f->callerCode = ctx->code;
    f->callerBuffer = ctx->buffer;
    f->tryRecords = nullptr;
    f->callerLocals = ctx->locals;
    f->pad[0] = SaveLocalsMode(ctx);
    f->callerSlotBase = ctx->slotBase;
}

// The context enters code at its start record, its arguments at sp.
__attribute__((always_inline)) inline void EnterCode(VMExec* ctx, CCode* code, VMBuffer* b, VMFrame* f, uint8_t* sp,
                                                     int32_t argc, int32_t startIndex) {
    ctx->code = code;
    ctx->buffer = b;
    ctx->frame = f;
    ctx->args = reinterpret_cast<RValue*>(sp);
    ctx->argc = argc;
    ctx->index = startIndex;
}

// The call and the frame pop proper, inlined into the run loop's call and
// return operations as well as behind the entry points.
__attribute__((always_inline)) inline uint8_t* CallCodeImpl(CCode* code, int32_t argc, uint8_t* sp, VMExec* ctx,
                                                             ZQObjectBase* locals) {
    if (__builtin_expect(g_VMTrace, 0)) g_pConsole->Output("script call = %s\n", code->m_pName ? code->m_pName : "");
    uint8_t* argsEnd = sp + 16 * argc;
    int32_t declared = code->m_argCount > 0 ? code->m_argCount : 0;
    int32_t pad = declared > argc ? declared - argc : 0;
    // Room for the padding, the alignment shift, the frame and the margin.
    int32_t need = 16 * pad + 16 + (int32_t)sizeof(VMFrame);
    if (sp - need < ctx->stackLow) {
        uint8_t* old = sp;
        sp = VM_GrowStack(sp, ctx, need);
        argsEnd += sp - old;
    }
    if (pad) {
        sp = MoveDown(sp, 16 * argc, 16 * pad);
        SetUndefined(sp + 16 * argc, pad);
        argc = declared;
    }
    int32_t shift = 0;
    if ((uintptr_t)sp & 7) {
        shift = (int32_t)((uintptr_t)sp & 7);
        sp = MoveDown(sp, 16 * argc, shift);
    }
    VMBuffer* b = code->m_pVM;
    if (__builtin_expect(!b || b->m_size <= 0 || (!b->m_pDecoded && !b->Decode()), 0)) b = nullptr;
    const int32_t startIndex = b ? b->m_pMap[code->m_startOffset >> 2] : -1;
    if (__builtin_expect(startIndex < 0, 0)) {
        // Nothing to run: the arguments are dropped and the call gives undefined.
        for (int32_t i = 0; i < argc; i++) VM_ReleaseAt(sp + 16 * i);
        uint8_t* res = argsEnd - 16;
        RValue u;
        RValue_InitUndefined(&u);
        VM_StoreRV(res, u);
        return res;
    }
    auto* f = reinterpret_cast<VMFrame*>(sp - sizeof(VMFrame));
    SaveCaller(f, ctx);
    f->argShift = shift;
    // Only a constructor changes self's static link; only then is it read back.
    f->savedStaticLink = (code->IsConstructor() && ctx->self) ? VM_AsObject(ctx->self)->m_prototype : nullptr;
    f->callerIndex = ctx->index;
    f->localsOwned = 0;
    f->pad[1] = 0;

    EnterCode(ctx, code, b, f, sp, argc, startIndex);
    ctx->EnterSlots(ctx->slotBase + ctx->slotCount, b->m_numLocalSlots);
    if (code->IsConstructor() && ctx->self) {
        ZQObjectBase* st = code->GetStaticObject();
        if (st) {
            st->m_className = code->m_pName;
            VM_AsObject(ctx->self)->m_prototype = st;
            GC_WriteBarrier(VM_AsObject(ctx->self), st);
        }
    }
    g_ArgCount = argc;
    g_Args = ctx->args;
    g_ArrayOwner = (int64_t)(intptr_t)ctx->self;
    RestoreLocalsMode(ctx, 0);
    if (code->m_flags & kCodeFlagNoLocals) {
        ctx->localsSupplied = 1;
        ctx->SetLocals(nullptr);
    } else if (locals) {
        ctx->localsSupplied = 1;
        ctx->SetLocals(locals);
    } else {
        ctx->localsSupplied = 0;
        ctx->SetLocals(nullptr);
        ctx->lazyLocals = true;
        // Only the debugger looks at a call's locals object.
        ctx->cellLocals = !g_VMDebugLoop;
        f->localsOwned = 1;
    }
    ctx->depth++;
    if (__builtin_expect(g_VMProfiling, 0) && g_VMProfiler.begin) g_VMProfiler.begin(1, code->m_index);
    return reinterpret_cast<uint8_t*>(f);
}

__attribute__((always_inline)) inline uint8_t* PopFrameImpl(VMExec* ctx) {
    if (__builtin_expect(g_VMProfiling, 0) && g_VMProfiler.end) g_VMProfiler.end();
    VMFrame* f = ctx->frame;
    if (!f || f->tag != kVMFrameTag) __builtin_trap();
    ctx->depth--;
    if (!f->callerBuffer) return reinterpret_cast<uint8_t*>(f) + sizeof(VMFrame);
    if (ctx->code && ctx->code->IsConstructor() && ctx->self) VM_AsObject(ctx->self)->m_prototype = f->savedStaticLink;
    RValue* calleeArgs = ctx->args;
    int32_t calleeArgc = ctx->argc;
    uint8_t* argsEnd = reinterpret_cast<uint8_t*>(calleeArgs) + 16 * calleeArgc + f->argShift;
    ZQObjectBase* calleeLocals = ctx->locals;
    if (ctx->slotCount && ctx->cellLocals) ctx->ReleaseCells();
    ctx->self = f->callerSelf;
    ctx->other = f->callerOther;
    ctx->code = f->callerCode;
    ctx->buffer = f->callerBuffer;
    ctx->frame = VM_FrameAt(ctx, f->callerFrame);
    VMBuffer* b = ctx->buffer;
    // The caller's slots are below the callee's, as they were left.
    ctx->slotCount = ctx->slotBase - f->callerSlotBase;
    ctx->slotBase = f->callerSlotBase;
    ctx->slots = ctx->slotStore + ctx->slotBase;
    RestoreLocalsMode(ctx, f->pad[0]);
    if (__builtin_expect(!b->m_pDecoded, 0)) {
        // Decoded again: the caller's slots are laid out and found again too.
        b->Decode();
        ctx->FitSlots();
    }
    ctx->index = f->callerIndex;
    if (f->localsOwned && calleeLocals) VM_FreeLocals(calleeLocals);
    ctx->localsSupplied = f->callerLocalsSupplied;
    ctx->SetLocals(f->callerLocals);
    if (__builtin_expect(f->tryRecords != nullptr, 0)) VM_FreeTryRecords(f);
    // The argument slots are below the caller's stack pointer from here on:
    // only values that own something need the release.
    // (One mask test: strings, arrays, pointers and structs; every other
    // kind's low five bits miss it.)
    static_assert(VALUE_STRING == 1 && VALUE_ARRAY == 2 && VALUE_PTR == 3 && VALUE_OBJECT == 6, "release mask");
    for (uint8_t *p = reinterpret_cast<uint8_t*>(calleeArgs), *e = p + 16 * calleeArgc; p < e; p += 16) {
        uint32_t kind;
        std::memcpy(&kind, p + 12, 4);
        if (__builtin_expect((0x4eu >> (kind & 31)) & 1u, 0)) VM_ReleaseAt(p);
    }
    ctx->args = reinterpret_cast<RValue*>(ctx->Top() - f->callerArgs);
    ctx->argc = f->callerArgc;
    g_Args = ctx->args;
    g_ArgCount = ctx->argc;
    g_ArrayOwner = (int64_t)(intptr_t)ctx->self;
    return argsEnd;
}

// Finds the start record of a code that CallScriptLean may enter and keeps
// it with the decoding it belongs to; false (nothing kept) for a code that
// must take the general road.
__attribute__((noinline, cold)) bool LeanStartOf(CCode* code, VMBuffer* b) {
    if (code->IsConstructor() || !b->m_pDecoded || b->m_size <= 0 || (uint32_t)code->m_startOffset >= (uint32_t)b->m_size)
        return false;
    const int32_t start = b->m_pMap[code->m_startOffset >> 2];
    if (start < 0) return false;
    code->m_leanFast = b->m_pFast;
    code->m_leanStart = start;
    return true;
}

// The run loop's call of a script in the common case: the arguments already
// aligned and at least as many as the code declares, room on the stack,
// the code decoded, no constructor, no tracing or profiling. It makes the
// same frame and context state as CallCodeImpl (what only a constructor, a
// moved argument block or a supplied locals object needs is left out), and
// returns the callee's start index, or -1 with nothing changed when the
// call needs the general road. callerIndex is the caller's next record; low
// the stack's growth threshold.
__attribute__((always_inline)) inline int32_t CallScriptLean(CCode* code, int32_t argc, uint8_t* sp, VMExec* ctx,
                                                             int32_t callerIndex, const uint8_t* low) {
    VMBuffer* b = code->m_pVM;
    if (__builtin_expect(((uintptr_t)sp & 7) | (uint32_t)(g_VMTrace | g_VMProfiling), 0) || argc < code->m_argCount ||
        !b || sp - (16 + (int32_t)sizeof(VMFrame)) < low)
        return -1;
    // The start found for this decoding stands for every test of the code
    // (decoded, not empty, no constructor, a start that is an instruction).
    // Never found and not decoded: -1 against no instructions, refused below.
    if (__builtin_expect(code->m_leanFast != b->m_pFast, 0) && !LeanStartOf(code, b)) return -1;
    const int32_t startIndex = code->m_leanStart;
    const int32_t base = ctx->slotBase + ctx->slotCount, nSlots = b->m_numLocalSlots;
    if (__builtin_expect((uint32_t)startIndex >= (uint32_t)b->m_numInsns || base + nSlots > ctx->slotCap, 0)) return -1;
    auto* f = reinterpret_cast<VMFrame*>(sp - sizeof(VMFrame));
    SaveCaller(f, ctx);
    f->argShift = 0;
    f->callerIndex = callerIndex;
    f->pad[1] = 1;  // a lean frame: a code's call, no constructor

    EnterCode(ctx, code, b, f, sp, argc, startIndex);
    ctx->slotBase = base;
    ctx->slotCount = nSlots;
    if (nSlots) {
        RValue** slots = ctx->slotStore + base;
        ctx->slots = slots;
        for (int32_t i = 0; i < nSlots; i++) slots[i] = nullptr;
    }
    g_ArgCount = argc;
    g_Args = ctx->args;
    g_ArrayOwner = (int64_t)(intptr_t)ctx->self;
    ctx->locals = nullptr;
    if (code->m_flags & kCodeFlagNoLocals) {
        f->localsOwned = 0;
        ctx->localsSupplied = 1;
        RestoreLocalsMode(ctx, 0);
    } else {
        f->localsOwned = 1;
        ctx->localsSupplied = 0;
        ctx->lazyLocals = true;
        // Only the debugger looks at a call's locals object.
        ctx->cellLocals = !g_VMDebugLoop;
    }
    ctx->depth++;
    return startIndex;
}

// The run loop's return from a frame CallScriptLean made, in the common
// case: no profiling, no try records ever held (they clear pad[1]), the
// caller's code still decoded. The value (16 bytes) goes where the call's
// arguments began; returns the new stack pointer, or null with nothing
// changed when the return needs the general road.
__attribute__((always_inline)) inline uint8_t* ReturnLean(VMExec* ctx, const RValue& v) {
    VMFrame* f = ctx->frame;  // a frame above the bottom one: never null
    if (f->tag != kVMFrameTag) __builtin_trap();
    VMBuffer* b = f->callerBuffer;
    if (__builtin_expect(f->pad[1] != 1 || !b->m_pDecoded || g_VMProfiling, 0)) return nullptr;
    RValue* calleeArgs = ctx->args;
    const int32_t calleeArgc = ctx->argc;
    // A lean call never moves its arguments (argShift 0).
    uint8_t* argsEnd = reinterpret_cast<uint8_t*>(calleeArgs) + 16 * calleeArgc;
    ZQObjectBase* calleeLocals = f->localsOwned ? ctx->locals : nullptr;
    if (ctx->slotCount && ctx->cellLocals) ctx->ReleaseCells();
    ctx->depth--;
    ctx->self = f->callerSelf;
    ctx->other = f->callerOther;
    ctx->code = f->callerCode;
    ctx->buffer = b;
    // A lean call is made by running code, which always has a frame.
    ctx->frame = reinterpret_cast<VMFrame*>(ctx->Top() - f->callerFrame);
    const int32_t callerBase = f->callerSlotBase;
    ctx->slotCount = ctx->slotBase - callerBase;
    ctx->slotBase = callerBase;
    ctx->slots = ctx->slotStore + callerBase;
    RestoreLocalsMode(ctx, f->pad[0]);
    ctx->index = f->callerIndex;
    if (calleeLocals) VM_FreeLocals(calleeLocals);
    ctx->localsSupplied = f->callerLocalsSupplied;
    ctx->locals = f->callerLocals;
    // The argument slots die: only values that own something need the
    // release (the one mask test of PopFrameImpl); one or two arguments
    // without the loop.
    auto release = [](uint8_t* p) {
        uint32_t kind;
        std::memcpy(&kind, p + 12, 4);
        if (__builtin_expect((0x4eu >> (kind & 31)) & 1u, 0)) VM_ReleaseAt(p);
    };
    uint8_t* a0 = reinterpret_cast<uint8_t*>(calleeArgs);
    if (calleeArgc == 1) {
        release(a0);
    } else if (calleeArgc == 2) {
        release(a0);
        release(a0 + 16);
    } else {
        for (uint8_t *p = a0, *e = p + 16 * calleeArgc; p < e; p += 16) release(p);
    }
    RValue* args = reinterpret_cast<RValue*>(ctx->Top() - f->callerArgs);
    const int32_t argc = f->callerArgc;
    ctx->args = args;
    ctx->argc = argc;
    g_Args = args;
    g_ArgCount = argc;
    g_ArrayOwner = (int64_t)(intptr_t)ctx->self;
    VM_StoreRV(argsEnd - 16, v);
    return argsEnd - 16;
}
} // namespace

uint8_t* VM_CallCode(CCode* code, int32_t argc, uint8_t* sp, VMExec* ctx, ZQObjectBase* locals) {
    return CallCodeImpl(code, argc, sp, ctx, locals);
}

uint8_t* VM_CallScript(CScript* script, int32_t argc, uint8_t* sp, VMExec* ctx, ZQObjectBase* locals) {
    if (!script || !script->m_pCode) {
        Error_Fatal(ctx, "call to non-existent script\n");
        return sp;
    }
    return VM_CallCode(script->m_pCode, argc, sp, ctx, locals);
}

uint8_t* VM_PopFrame(VMExec* ctx) { return PopFrameImpl(ctx); }

namespace {

// A builtin by index: arguments at sp (aligned first), result in their
// place. Inlined into the run loop's call operation.
__attribute__((always_inline)) inline uint8_t* CallBuiltinImpl(int32_t f, int32_t argc, uint8_t* sp, VMExec* ctx) {
    if (__builtin_expect(f < 0 || f >= g_BuiltinTable.count, 0)) {
        Error_Fatal(ctx, "DoCall :: Execution Engine - function index %d out of range", f);
        return sp + 16 * argc - 16;
    }
    uint8_t* resPos = sp + 16 * argc - 16;
    uint8_t* a = sp;
    if (__builtin_expect((uintptr_t)a & 7, 0)) a = MoveDown(a, 16 * argc, (int32_t)((uintptr_t)a & 7));
    RFunction* e = &g_BuiltinTable.entries[f];
    RValue result;
    RValue_InitUndefined(&result);
    RFunction* savedBuiltin = g_CurrentBuiltin;
    g_CurrentBuiltin = e;
    uint8_t* savedEnd = ctx->builtinArgsEnd;
    ctx->builtinArgsEnd = sp + 16 * argc;
    if (__builtin_expect(g_VMProfiling, 0) && g_VMProfiler.begin) g_VMProfiler.begin(0, f);
    {
        GCRootScope root(nullptr);
        Builtin_Invoke(e, result, ctx->self, ctx->other, argc, reinterpret_cast<RValue*>(a));
    }
    if (__builtin_expect(g_VMProfiling, 0) && g_VMProfiler.end) g_VMProfiler.end();
    g_CurrentBuiltin = savedBuiltin;
    ctx->builtinArgsEnd = savedEnd;
    g_pCurrentExec = ctx;
    if (__builtin_expect(g_VMResume.pending, 0)) {
        RValue_Release(&result);
        return sp;
    }
    // The argument slots die here: only those that own something need the
    // release (and the neutral state it leaves).
    for (int32_t i = 0; i < argc; i++) {
        uint32_t kind;
        std::memcpy(&kind, a + 16 * i + 12, 4);
        if (RValue_IsOwningKind(kind) || (kind & KIND_MASK) == VALUE_PTR) VM_ReleaseAt(a + 16 * i);
    }
    VM_StoreRV(resPos, result);
    return resPos;
}

} // namespace

uint8_t* VM_DoCallBuiltinIndex(int32_t f, int32_t argc, uint8_t* sp, VMExec* ctx) {
    return CallBuiltinImpl(f, argc, sp, ctx);
}

uint8_t* VM_DoCallExtension(int32_t f, int32_t argc, uint8_t* sp, VMExec* ctx) {
    // Arguments are laid out as for a builtin call; a function that nothing
    // answers (no library bound, handler form turned off) gives the real 0.
    uint8_t* resPos = sp + 16 * argc - 16;
    uint8_t* a = sp;
    if ((uintptr_t)a & 7) a = MoveDown(a, 16 * argc, (int32_t)((uintptr_t)a & 7));
    RValue result;
    RValue_InitReal(&result, 0.0);
    uint8_t* savedEnd = ctx->builtinArgsEnd;
    ctx->builtinArgsEnd = sp + 16 * argc;
    {
        GCRootScope root(nullptr);
        if (!Extension_Call(ctx->self, ctx->other, f, argc, reinterpret_cast<RValue*>(a), &result)) {
            RValue_Release(&result);
            RValue_InitReal(&result, 0.0);
        }
    }
    ctx->builtinArgsEnd = savedEnd;
    g_pCurrentExec = ctx;
    for (int32_t i = 0; i < argc; i++) VM_ReleaseAt(a + 16 * i);
    VM_StoreRV(resPos, result);
    return resPos;
}

namespace {

int32_t ValueToInt(const RValue& v, bool* ok) {
    *ok = true;
    switch (v.Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL: return (int32_t)v.val;
    case VALUE_INT32: return v.v32;
    case VALUE_INT64: return (int32_t)v.v64;
    case VALUE_REF:
        // A script reference holds the function number itself (a script is
        // 100000 plus its slot), as pushed references carry it.
        if (RValue_RefType(&v) == REFTYPE_SCRIPT) return RValue_RefIndex(&v);
        *ok = false;
        return 0;
    default: *ok = false; return 0;
    }
}

// Calls function number f (builtin, script or extension) with argc arguments at sp.
uint8_t* CallByNumber(int32_t f, int32_t argc, uint8_t* sp, VMExec* ctx) {
    if (f >= 500001) return VM_DoCallExtension(f - 500000, argc, sp, ctx);
    if (f >= 100000) return VM_CallScript(Script_Get(f - 100000), argc, sp, ctx, nullptr);
    return VM_DoCallBuiltinIndex(f, argc, sp, ctx);
}

uint8_t* DoCallBuiltin(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    return VM_DoCallBuiltinIndex((int32_t)*op, (int32_t)(w & 0xffff), sp, ctx);
}

uint8_t* DoCallScript(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    int32_t n = (int32_t)*op - 100000;
    CScript* s = (uint32_t)n < (uint32_t)g_ScriptTable.count ? g_ScriptTable.items[n] : nullptr;
    if (!s || !s->m_pCode) {
        Error_Fatal(ctx, "call to non-existent script\n");
        return sp;
    }
    return VM_CallCode(s->m_pCode, (int32_t)(w & 0xffff), sp, ctx, nullptr);
}

uint8_t* DoCallV(uint32_t w, uint8_t* sp, VMExec* ctx) {
    int32_t argc = (int32_t)(w & 0xffff);
    RValue callee = VM_LoadRV(sp);
    RValue selfv = VM_LoadRV(sp + 16);
    uint8_t* args = sp + 32;
    uint8_t* argsEnd = args + 16 * argc;
    uint32_t ck = callee.Kind();
    if (ck == VALUE_UNSET) {
        JS_ThrowReferenceError("Invalid callv target");
        return sp;
    }
    // Numbers and script references call the function of that number with
    // the current self.
    if (ck == VALUE_REAL || ck == VALUE_INT32 || ck == VALUE_INT64 || ck == VALUE_BOOL || ck == VALUE_REF) {
        bool ok;
        int32_t f = ValueToInt(callee, &ok);
        bool valid = ok && f >= 0 &&
                     (f < g_BuiltinTable.count || (f >= 100000 && Script_Exists(f)));
        if (!valid) {
            Error_Fatal(ctx, "attempting to call invalid function with script index %d", f);
            return sp;
        }
        RValue_Release(&selfv);
        uint8_t* r = CallByNumber(f, argc, args, ctx);
        return r;
    }
    if (ck != VALUE_OBJECT || !callee.pObj || callee.pObj->m_objectKind != OBJECT_KIND_SCRIPTREF) {
        Error_Fatal(ctx, "Invalid callv target #2");
        return sp;
    }
    auto* m = static_cast<CScriptRef*>(callee.pObj);
    CCode* code = m->m_callScript ? m->m_callScript->m_pCode : m->m_callCode;
    // Self: the bound self, else by the self value's kind.
    CInstance* chosen = nullptr;
    if (m->m_boundSelf.Kind() == VALUE_OBJECT && m->m_boundSelf.pObj) {
        chosen = VM_AsInstance(m->m_boundSelf.pObj);
    } else {
        switch (selfv.Kind()) {
        case VALUE_REAL: case VALUE_INT32: case VALUE_INT64: chosen = ctx->self; break;
        case VALUE_PTR: case VALUE_OBJECT: chosen = static_cast<CInstance*>(selfv.ptr); break;
        case VALUE_REF: {
            CInstance* i = g_VMInstanceServices.find ? g_VMInstanceServices.find(RValue_RefIndex(&selfv)) : nullptr;
            chosen = i ? i : ctx->self;
            break;
        }
        default: chosen = nullptr; break;
        }
    }
    RValue_Release(&selfv);
    // Bound arguments go in front of the call's own, over the callee and
    // self slots (and below them when there are more than two).
    if (m->m_boundSelf.Kind() == VALUE_OBJECT) {
        RValue* ba = m->FindMember("[[BoundArgs]]");
        ScriptArray* arr = nullptr;
        if (ba && ba->Kind() == VALUE_OBJECT && ba->pObj && ba->pObj->m_slots && ba->pObj->m_slotCount > 1 &&
            ba->pObj->m_slots[1].Kind() == VALUE_ARRAY)
            arr = ba->pObj->m_slots[1].pArray;
        int32_t nb = arr ? Array_GetLength(arr) : 0;
        if (nb > 0) {
            uint8_t* first = args - 16 * nb;
            if (first - 64 < ctx->stackLow) {
                uint8_t* old = sp;
                sp = VM_GrowStack(sp, ctx, (int32_t)(sp - first) + 64);
                args += sp - old;
                argsEnd += sp - old;
                first = args - 16 * nb;
            }
            for (int32_t i = 0; i < nb; i++) {
                RValue c;
                RValue_Copy(&c, Array_GetElement(arr, i));
                VM_StoreRV(first + 16 * i, c);
            }
            args = first;
            argc += nb;
        }
    }
    // A declared length above the count pads with undefined.
    {
        RValue* len = m->FindMember("length");
        int32_t declared = 0;
        if (len && len->Kind() == VALUE_REAL) declared = (int32_t)len->val;
        else if (len && len->Kind() == VALUE_INT32) declared = len->v32;
        if (declared > argc && declared < 0x10000) {
            int32_t pad = declared - argc;
            if (args - 16 * pad - 64 < ctx->stackLow) {
                uint8_t* old = sp;
                sp = VM_GrowStack(sp, ctx, (int32_t)(sp - args) + 16 * pad + 64);
                args += sp - old;
                argsEnd += sp - old;
            }
            args = MoveDown(args, 16 * argc, 16 * pad);
            SetUndefined(args + 16 * argc, pad);
            argc = declared;
        }
    }
    if (code) {
        ZQObjectBase* proto = m->m_scope.Kind() == VALUE_OBJECT ? m->m_scope.pObj : nullptr;
        // The call keeps its locals in its cells unless the debugger can look
        // at them or the code keeps its locals object after the call.
        ZQObjectBase* locals = (code->m_flags & kCodeFlagNoLocals) ||
                                       (!g_VMDebugLoop && !(code->m_flags & kCodeFlagKeepLocals))
                                   ? nullptr
                                   : VM_NewLocals(proto);
        int32_t depthBefore = ctx->depth;
        uint8_t* r = VM_CallCode(code, argc, args, ctx, locals);
        if (ctx->depth > depthBefore) {
            // The call is under way: its locals go with it unless the code
            // keeps them, and it runs with the chosen self.
            if (locals && !(code->m_flags & kCodeFlagKeepLocals)) {
                ctx->frame->localsOwned = 1;
                ctx->localsSupplied = 0;
            }
            ctx->self = chosen;
            g_ArrayOwner = (int64_t)(intptr_t)chosen;
        } else if (locals) {
            VM_FreeLocals(locals);
        }
        return r;
    }
    if (m->m_callBuiltin) {
        uint8_t* a = args;
        if ((uintptr_t)a & 7) a = MoveDown(a, 16 * argc, (int32_t)((uintptr_t)a & 7));
        RValue result;
        RValue_InitUndefined(&result);
        {
            GCRootScope root(nullptr);
            m->m_callBuiltin(result, chosen ? chosen : ctx->self, ctx->other, argc, reinterpret_cast<RValue*>(a));
        }
        g_pCurrentExec = ctx;
        if (g_VMResume.pending) {
            RValue_Release(&result);
            return sp;
        }
        for (int32_t i = 0; i < argc; i++) VM_ReleaseAt(a + 16 * i);
        VM_StoreRV(argsEnd - 16, result);
        return argsEnd - 16;
    }
    Error_Fatal(ctx, "Invalid callv target #1");
    return sp;
}

} // namespace

uint8_t* DoCall(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    uint32_t t = VM_Type1(w);
    if (t == eVMT_Int) {
        int32_t f = (int32_t)*op;
        int32_t argc = (int32_t)(w & 0xffff);
        if (f >= 500001) return VM_DoCallExtension(f - 500000, argc, sp, ctx);
        if (f >= 100000) {
            if (f == 499999) {
                // Indirect: the first argument names the function, the rest are its arguments.
                if (argc < 1) {
                    Error_Fatal(ctx, "call to non-existent script\n");
                    return sp;
                }
                RValue first = VM_LoadRV(sp);
                bool ok;
                int32_t target = ValueToInt(first, &ok);
                RValue_Release(&first);
                uint8_t* rest = sp + 16;
                if (!ok || target < 0) {
                    Error_Fatal(ctx, "call to non-existent script\n");
                    return sp;
                }
                if (target < 100000) target += 100000;
                CScript* s = Script_Get(target - 100000);
                if (!s || !s->m_pCode) {
                    Error_Fatal(ctx, "call to non-existent script\n");
                    return sp;
                }
                return VM_CallCode(s->m_pCode, argc - 1, rest, ctx, nullptr);
            }
            return VM_CallScript(Script_Get(f - 100000), argc, sp, ctx, nullptr);
        }
        return VM_DoCallBuiltinIndex(f, argc, sp, ctx);
    }
    if (t == eVMT_Var) return DoCallV(w, sp, ctx);
    Error_Fatal(ctx, "DoCall :: Execution Engine type error");
    return sp;
}

// ---------------------------------------------------------------------------
// Returns.

namespace {

uint8_t* EndCode(uint8_t* sp, VMExec* ctx) {
    ctx->index = ctx->NumInsns();
    return sp;
}

RValue ReturnValue(uint32_t type, const uint8_t* sp) {
    RValue v;
    switch (type) {
    case eVMT_Double: RValue_InitReal(&v, VM_LoadD(sp)); break;
    case eVMT_Float: {
        float f;
        std::memcpy(&f, sp, 4);
        RValue_InitReal(&v, f);
        break;
    }
    case eVMT_Int: RValue_InitInt32(&v, VM_LoadI(sp)); break;
    case eVMT_Long: RValue_InitInt64(&v, VM_LoadL(sp)); break;
    case eVMT_Bool: RValue_InitBool(&v, VM_LoadI(sp) != 0); break;
    case eVMT_Var: v = VM_LoadRV(sp); break;
    case eVMT_String:
        v.pString = static_cast<SharedString*>(VM_LoadP(sp));
        v.flags = 0;
        v.kind = VALUE_STRING;
        break;
    default: RValue_InitUndefined(&v); break;
    }
    return v;
}

uint8_t* DoRet(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (ctx->depth <= 0) return EndCode(sp, ctx);
    RValue v = ReturnValue(VM_Type1(w), sp);
    uint8_t* end = VM_PopFrame(ctx);
    VM_StoreRV(end - 16, v);
    return end - 16;
}

uint8_t* DoExit(uint32_t, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (ctx->depth <= 0) return EndCode(sp, ctx);
    uint8_t* end = VM_PopFrame(ctx);
    RValue u;
    RValue_InitUndefined(&u);
    VM_StoreRV(end - 16, u);
    return end - 16;
}

// ---------------------------------------------------------------------------
// Branches.

// Byte offset of the instruction whose operand address is op.
inline int32_t InsnOffset(VMExec* ctx, const uint32_t* op) { return (int32_t)((op - 1 - ctx->Words()) * 4); }

uint8_t* DoB(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    ctx->Jump(InsnOffset(ctx, op) + 4 * VM_BranchDist(w));
    return sp;
}

uint8_t* DoBT(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (VM_LoadI(sp)) ctx->Jump(InsnOffset(ctx, op) + 4 * VM_BranchDist(w));
    return sp + 4;
}

uint8_t* DoBF(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (!VM_LoadI(sp)) ctx->Jump(InsnOffset(ctx, op) + 4 * VM_BranchDist(w));
    return sp + 4;
}

// ---------------------------------------------------------------------------
// Environments (with-statements). Entry, from the deepest word: the self and
// other before the statement, then the iteration state: a run of pending
// instances ending with a null word, or (three or more) the marker -1 on top
// of a cursor and the base of an array whose first element is null.

constexpr intptr_t kEnvArrayMarker = -1;

inline uint8_t* PushWord(uint8_t* sp, const void* p) {
    sp -= 8;
    VM_StoreP(sp, p);
    return sp;
}

void AddInst(void* v, CInstance* inst) { static_cast<std::vector<CInstance*>*>(v)->push_back(inst); }

uint8_t* DoPushEnv(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    std::vector<CInstance*> visit;
    bool structForm = (w & (1u << 23)) != 0;
    if (structForm) {
        RValue v = VM_LoadRV(sp);
        sp += 16;
        if (v.Kind() != VALUE_OBJECT || !v.pObj) {
            RValue_Release(&v);
            Error_Fatal(ctx, "FOo");
            return sp;
        }
        visit.push_back(VM_AsInstance(v.pObj));
    } else {
        int32_t target = VM_LoadI(sp);
        sp += 4;
        if (target == eInst_StackTarget) {
            RValue v = VM_LoadRV(sp);
            sp += 16;
            switch (v.Kind()) {
            case VALUE_REAL: case VALUE_BOOL: target = (int32_t)v.val; break;
            case VALUE_INT32: target = v.v32; break;
            case VALUE_INT64: target = (int32_t)v.v64; break;
            case VALUE_REF: target = RValue_RefIndex(&v); break;
            case VALUE_STRING: {
                RValue_Release(&v);
                Error_Fatal(ctx, "invalid with reference");
                return sp;
            }
            case VALUE_UNDEFINED: target = eInst_Noone; break;
            case VALUE_OBJECT:
                if (v.pObj) visit.push_back(VM_AsInstance(v.pObj));
                target = INT32_MIN;
                break;
            default:
                Error_Fatal(ctx, "invalid with reference");
                return sp;
            }
        }
        if (target == INT32_MIN) {
            // struct: already collected
        } else if (target == eInst_Self || target == eInst_Builtin) {
            if (ctx->self) visit.push_back(ctx->self);
        } else if (target == eInst_Other) {
            if (ctx->other) visit.push_back(ctx->other);
        } else if (target == eInst_Global) {
            Error_Fatal(ctx, "Cannot use global in with statement");
            return sp;
        } else if (target == eInst_Local) {
            Error_Fatal(ctx, "Cannot use local in with statement");
            return sp;
        } else if (target == eInst_All || target >= 0) {
            if (g_VMInstanceServices.collect) g_VMInstanceServices.collect(target, AddInst, &visit);
        }
    }
    CInstance* oldSelf = ctx->self;
    CInstance* oldOther = ctx->other;
    sp = PushWord(sp, oldSelf);
    sp = PushWord(sp, oldOther);
    size_t n = visit.size();
    if (n == 0) {
        sp = PushWord(sp, nullptr);
        ctx->Jump(InsnOffset(ctx, op) + 4 * VM_BranchDist(w));
        return sp;
    }
    if (n < 3) {
        sp = PushWord(sp, nullptr);
        if (n == 2) sp = PushWord(sp, visit[1]);
        ctx->self = visit[0];
    } else {
        // From the last collected to the first.
        auto** arr = static_cast<CInstance**>(MemoryManager::Alloc(sizeof(CInstance*) * n, "Files/Code/VM_Exec", 10664, false));
        arr[0] = nullptr;
        for (size_t i = 0; i + 1 < n; i++) arr[i + 1] = visit[i];
        sp = PushWord(sp, arr);
        sp = PushWord(sp, &arr[n - 1]);
        sp = PushWord(sp, reinterpret_cast<void*>(kEnvArrayMarker));
        ctx->self = visit[n - 1];
    }
    ctx->other = oldSelf;
    if (structForm || !g_VMInstanceServices.isInstance || !g_VMInstanceServices.isInstance(ctx->self))
        g_ArrayOwner = (int64_t)(intptr_t)ctx->self;
    return sp;
}

// Drops the state and restores self and other; returns the stack past the entry.
uint8_t* LeaveEnv(uint8_t* sp, VMExec* ctx) {
    void* top = VM_LoadP(sp);
    if (reinterpret_cast<intptr_t>(top) == kEnvArrayMarker) {
        void* base = VM_LoadP(sp + 16);
        KN_FREE(base);
        sp += 24;
    } else {
        while (VM_LoadP(sp)) sp += 8;
        sp += 8;
    }
    ctx->other = static_cast<CInstance*>(VM_LoadP(sp));
    ctx->self = static_cast<CInstance*>(VM_LoadP(sp + 8));
    return sp + 16;
}

uint8_t* DoPopEnv(uint32_t w, uint8_t* sp, const uint32_t* op, VMExec* ctx) {
    if (((w >> 16) & 0xff) == 0xf0) return LeaveEnv(sp, ctx);
    void* top = VM_LoadP(sp);
    CInstance* next = nullptr;
    if (reinterpret_cast<intptr_t>(top) == kEnvArrayMarker) {
        auto** cursor = static_cast<CInstance**>(VM_LoadP(sp + 8));
        next = *cursor;
        if (next) VM_StoreP(sp + 8, cursor - 1);
    } else if (top) {
        next = static_cast<CInstance*>(top);
        sp += 8;
    }
    if (next) {
        ctx->self = next;
        ctx->Jump(InsnOffset(ctx, op) + 4 * VM_BranchDist(w));
        return sp;
    }
    return LeaveEnv(sp, ctx);
}

} // namespace

// ---------------------------------------------------------------------------
// The handler table and the pre-decoder's choice.

VMHandler g_VMHandlers[32] = {
    DoPush, DoPushLocal, DoPushGlobal, DoPushBuiltin, DoPushI, DoPop, DoDup, DoConv,
    DoMul, DoDiv, DoRem, DoMod, DoAdd, DoSub, DoAnd, DoOr,
    DoXor, DoNeg, DoNot, DoShl, DoShr, DoSet, DoB, DoBT,
    DoBF, DoCall, DoPushEnv, DoPopEnv, DoRet, DoExit, DoPopNull, DoPopNull,
};

VMHandler VM_SelectHandler(uint32_t w, const uint32_t* operand) {
    uint32_t op = VM_Op(w);
    if (op == eOp_Pop && (w & 0xFFFFFF) == 0x55FFF9 && (w & kOperandBit)) return DoPopLocal;
    if (op == eOp_Conv) {
        if ((w & 0x00FF0F00) == 0x520000) return DoConvIntToVar;
        if (VMHandler h = VM_SelectOpHandler(w, operand)) return h;
        return DoConv;
    }
    if (op == eOp_Call && VM_Type1(w) == eVMT_Int && (w & kOperandBit)) {
        int32_t f = (int32_t)*operand;
        if (f >= 100000 && f <= 500000 && f != 499999) return DoCallScript;
        if (f < 100000) return DoCallBuiltin;
        return DoCall;
    }
    if (VMHandler h = VM_SelectOpHandler(w, operand)) return h;
    return g_VMHandlers[op];
}

VMFastInsn VM_SelectFastInsn(const VMDecoded* d, int32_t index) {
    VMFastInsn r = {};
    const uint32_t* at = d->ptrs[index];
    r.word = *at;
    r.op = eFop_Handler;
    VMHandler h = d->handlers[index];
    if (h == DoB || h == DoBT || h == DoBF) {
        // The target's index, when it is a valid one; a bad target keeps the
        // handler, which reports it when the branch is taken.
        int32_t target = d->offsets[index] + 4 * VM_BranchDist(r.word);
        if ((uint32_t)target <= (uint32_t)d->size && !(target & 3) && d->map[target >> 2] >= 0) {
            r.aux = d->map[target >> 2];
            r.op = h == DoB ? eFop_B : h == DoBT ? eFop_BT : eFop_BF;
        }
        return r;
    }
    if (h == DoCallScript) {
        r.aux = (int64_t)(int32_t)at[1] - 100000;
        r.op = eFop_CallScript;
        return r;
    }
    if (h == DoCallBuiltin) {
        r.aux = (int32_t)at[1];
        r.op = eFop_CallBuiltin;
        return r;
    }
    if (h == DoRet) {
        r.op = eFop_Ret;
        return r;
    }
    int64_t aux = 0;
    r.op = VM_OpsFastOp(h, r.word, at + 1, &aux);
    r.aux = aux;
    return r;
}

// ---------------------------------------------------------------------------
// Fusion: runs of records the compiled code emits together become one
// operation of the head record (see VMFastInsn). Only the records' plain
// operations decide a run, so a run's pieces are already the specialised
// forms the fused operation repeats.

bool g_VMFuse = true;
VMStructNameBuiltins g_VMStructNameBuiltins = {nullptr, nullptr};

void VM_SetStructNameBuiltins(BuiltinHandler get, BuiltinHandler set) { g_VMStructNameBuiltins = {get, set}; }

void VM_ByNameResolve(VMFastInsn* head) {
    const int32_t n = (int32_t)(uint32_t)head->aux;
    const char* text = Code_GetString(n, nullptr);
    int32_t id = -1;
    // Names the builtins refuse or keep for themselves always take them.
    if (text && text[0] && !(text[0] == '@' && text[1] == '@')) id = VariableNames_FindMember(text);
    if (id < 10000) id = -1;
    head->aux = (int64_t)(uint32_t)n | (int64_t)((uint64_t)(uint32_t)id << 32);
    // An unknown name stays unresolved: the write that makes it comes first.
    head[1].aux = id >= 0 ? (int64_t)VM_ByNameStamp() : 0;
}

namespace {

// The constant a record pushes, in the form the fused runs read: 'i' (aux
// holds the integer) or 'd' (aux holds the double's bits); 0 for anything else.
char FuseConstForm(VMFastInsn& r) {
    if (r.plain == eFop_PushI) {
        r.aux = VM_Imm(r.word);  // push.i.e reads its word; the aux is free
        return 'i';
    }
    if (r.plain == eFop_PushC4 && VM_Type1(r.word) == eVMT_Int) return 'i';
    if (r.plain == eFop_PushC8 && VM_Type1(r.word) == eVMT_Double) return 'd';
    return 0;
}

bool IsCondBranch(const VMFastInsn& r) { return r.plain == eFop_BT || r.plain == eFop_BF; }

// Whether record r pushes the struct of a by-name run: a local, or a
// variable of self or global (instance code in the high half of its aux).
bool ByNameStructPush(const VMFastInsn& r) {
    if (r.plain == eFop_PushLocal) return true;
    if (r.plain != eFop_PushObjVar) return false;
    const int32_t inst = (int32_t)(r.aux >> 32);
    return inst == -1 || inst == -5;
}

// A by-name member run starting at record k (see KN_FUSED_BYNAME): its span
// (4 for a read, 5 for a write), or 0.
int ByNameRun(const VMDecoded* d, int32_t k) {
    const VMFastInsn* f = d->fast;
    const uint32_t w0 = f[k].word, w1 = f[k + 1].word;
    if (VM_Op(w0) != eOp_Push || VM_Type1(w0) != eVMT_String) return 0;
    if (f[k + 1].plain != eFop_Handler || VM_Op(w1) != eOp_Conv || VM_Type1(w1) != eVMT_String ||
        VM_Type2(w1) != eVMT_Var)
        return 0;
    if (!ByNameStructPush(f[k + 2]) || f[k + 3].plain != eFop_CallBuiltin) return 0;
    const int32_t b = (int32_t)f[k + 3].aux, argc = (int32_t)(f[k + 3].word & 0xffff);
    if (b < 0 || b >= g_BuiltinTable.count) return 0;
    const BuiltinHandler h = g_BuiltinTable.entries[b].handler;
    if (!h) return 0;
    if (h == g_VMStructNameBuiltins.get && argc == 2) return 4;
    if (h == g_VMStructNameBuiltins.set && argc == 3 && k + 4 < d->count && f[k + 4].plain == eFop_PopZV) return 5;
    return 0;
}

// Layout the fused operation numbers below rely on.
static_assert(eFop_SubIV == eFop_AddIV + 1 && eFop_DivIV == eFop_AddIV + 3, "arith forms in OP order");
static_assert(eFop_SubDV == eFop_AddDV + 1 && eFop_DivDV == eFop_AddDV + 3, "arith forms in OP order");
static_assert(eFop_SubVV == eFop_AddVV + 1 && eFop_DivVV == eFop_AddVV + 3, "arith forms in OP order");
static_assert(eFop_FLocAddIPop == eFop_FLocAddIPush + 4 && eFop_FLocAddDPush == eFop_FLocAddIPush + 8 &&
                  eFop_FLocAddLPush == eFop_FLocAddIPush + 16 && eFop_FLocDivLPop == eFop_FLocAddIPush + 23,
              "local arith runs by (second form, end, OP)");
static_assert(eFop_FArgAddDPush == eFop_FArgAddIPush + 4, "argument arith runs by (second form, OP)");
static_assert(eFop_FArgCmpIT == eFop_FLocCmpIT + 4 && eFop_FLocCmpDT == eFop_FLocCmpIT + 2 &&
                  eFop_FLocCmpIF == eFop_FLocCmpIT + 1,
              "compare runs by (source, constant form, branch sense)");

static_assert(eFop_FStepAddDIT == eFop_FStepAddIIT + 6 && eFop_FStepSubIIT == eFop_FStepAddIIT + 12 &&
                  eFop_FStepAddIDT == eFop_FStepAddIIT + 2 && eFop_FStepAddILT == eFop_FStepAddIIT + 4 &&
                  eFop_FStepAddIIF == eFop_FStepAddIIT + 1 && eFop_FLocCmpLF == eFop_FLocCmpLT + 1,
              "step runs by (OP, step form, limit form, branch sense)");
static_assert(eFop_FAccAddSubI == eFop_FAccAddAddI + 1 && eFop_FAccAddAddD == eFop_FAccAddAddI + 4 &&
                  eFop_FAccSubAddI == eFop_FAccAddAddI + 8 && eFop_FAccDivDivD == eFop_FAccAddAddI + 31,
              "accumulating runs by (outer OP, constant form, inner OP)");
static_assert(eFop_FVarAddD == eFop_FVarAddI + 4 && eFop_FVarDivI == eFop_FVarAddI + 3, "variable runs by (form, OP)");
static_assert(eFop_FFieldDiv == eFop_FFieldAdd + 3 && eFop_FElemAccDiv == eFop_FElemAccAdd + 3, "runs by OP");
static_assert(eFop_Count <= 256, "inline operations fit a byte");

// Member id of the struct obj as the member arithmetic runs read it: the
// cell a read takes inline (see VMF_FieldRead) when it holds a real, else
// null; own (when asked) tells whether the cell is obj's own rather than a
// prototype's. The caller clears the array index error a builtin id's read
// clears.
RValue* FieldRealCell(ZQObjectBase* obj, int32_t id, bool* own) {
    if (id < 10000 && !VM_StructBuiltinId(id, obj)) return nullptr;
    RValue* c = obj->SlotCell(id);
    if (!c) c = VM_MapCell(obj, id);
    if (own) *own = c != nullptr;
    for (ZQObjectBase* o = obj->m_prototype; !c && o; o = o->m_prototype) c = VM_MapCell(o, id);
    return c && c->Kind() == VALUE_REAL ? c : nullptr;
}

// pop.v.v local.a[] one past the end of an array in the known local cell c
// that has room for it (index, then the value at sp): what the plain store
// does there (the length grows by one, the new cell held the number 0)
// without the general road; null leaves it to that road (growth, copies,
// arrays and structs as values).
uint8_t* AppendLocalElement(RValue* c, int32_t index, uint8_t* sp) {
    if (!c || c->Kind() != VALUE_ARRAY || !c->pArray) return nullptr;
    ScriptArray* a = c->pArray;
    const uint32_t vk = VM_KindAt(sp);
    if (index != a->length || index >= a->capacity || vk == VALUE_ARRAY || vk == VALUE_OBJECT) return nullptr;
    if ((a->flags & SCRIPTARRAY_FLAG_IMMUTABLE) || (g_CopyOnWrite && a->owner != g_ArrayOwner && a->refCount != 1))
        return nullptr;
    ArrayIndexError_Clear();
    if (a->owner == 0) a->owner = g_ArrayOwner;
    a->length = index + 1;
    std::memcpy(static_cast<void*>(&a->items[index]), sp, 16);  // a move: the stack gives up the value
    return sp + 16;
}

// Variable id of obj (a variable of self, other or global, not a builtin)
// when the plain push would read it from obj's own cell and that cell holds
// a real; else null.
RValue* OwnVarReal(ZQObjectBase* obj, int32_t id) {
    if (!obj) return nullptr;
    RValue* c = obj->SlotCell(id);
    if (!c) c = VM_MapCell(obj, id);
    return c && c->Kind() == VALUE_REAL ? c : nullptr;
}

// Whether records a and b name the same local (the same id, so the same slot).
bool SameLocal(const VMFastInsn& a, const VMFastInsn& b) { return a.aux == b.aux; }

// The OP (0-3) of an arithmetic record of the form first (eFop_AddIV,
// eFop_AddDV or eFop_AddVV), or -1.
int ArithOf(const VMFastInsn& r, uint8_t first) { return r.plain >= first && r.plain < first + 4 ? r.plain - first : -1; }

// A push the two-argument builtin run takes: a local, or a variable of self,
// other or global (its instance code in the high half of the aux).
bool CallArgPush(const VMFastInsn& r) {
    if (r.plain == eFop_PushLocal) return true;
    if (r.plain != eFop_PushObjVar) return false;
    const int32_t inst = (int32_t)(r.aux >> 32);
    return inst == -1 || inst == -2 || inst == -5;
}

// Whether records k and k + 1 push a string constant as a value:
// push.s "t"; conv.s.v.
bool IsStringConstPush(const VMDecoded* d, int32_t k) {
    const VMFastInsn* f = d->fast;
    const VMFastInsn& h = f[k];
    return k + 1 < d->count && h.plain == eFop_Handler && VM_Op(h.word) == eOp_Push &&
           VM_Type1(h.word) == eVMT_String && (h.word & kOperandBit) && f[k + 1].plain == eFop_Handler &&
           VM_Op(f[k + 1].word) == eOp_Conv &&
           (f[k + 1].word & 0x00FF0F00) == (uint32_t)((eVMT_Var << 20) | (eVMT_String << 16));
}

// The records one argument of a call run takes from record j: 1 for a push
// FCall2 takes, 2 for a typed constant and its conversion to a value, 0 for
// anything else.
int CallArgSpan(VMDecoded* d, int32_t j) {
    VMFastInsn* f = d->fast;
    if (CallArgPush(f[j])) return 1;
    const uint8_t p = f[j].plain;
    if (j + 1 >= d->count || (p != eFop_PushI && p != eFop_PushC4 && p != eFop_PushC8)) return 0;
    const char c = FuseConstForm(f[j]);
    if (c == 'i' && f[j + 1].plain == eFop_ConvIV) return 2;
    if (c == 'd' && f[j + 1].plain == eFop_ConvDV) return 2;
    return 0;
}

// Finds the fast form of a call site's builtin as its entry now stands.
__attribute__((noinline)) void ResolveCallSite(VMCallSite* s) {
    s->fast = nullptr;
    s->allocates = 0;
    s->generation = g_BuiltinGeneration;
    s->ready = s->lean = 0;
    if (s->builtin < 0 || s->builtin >= g_BuiltinTable.count) return;
    const BuiltinHandler h = g_BuiltinTable.entries[s->builtin].handler;
    const int32_t n = Builtin_FastFormNumber(h);
    if (n <= 0) return;
    s->fast = g_BuiltinFastForms[n - 1].fast;
    s->allocates = g_BuiltinFastForms[n - 1].allocates;
    // While a profiler watches, every call goes the plain way and is seen.
    if (s->fast && !g_VMProfiling) s->ready = s->generation;
    if (!s->allocates) s->lean = s->ready;
}

// What takes the result of the call at record j: popz.v, or pop.v.v into a
// local or a variable of self, other or global (a branch into it runs it on
// its own, as for any record of a run).
uint8_t CallTailAt(const VMDecoded* d, int32_t j) {
    if (j >= d->count) return eCallTail_None;
    if (d->fast[j].plain == eFop_PopZV) return eCallTail_PopZ;
    if (d->fast[j].plain == eFop_PopLocal) return eCallTail_PopLocal;
    if (d->fast[j].plain == eFop_PopObjVar) return eCallTail_PopObjVar;
    return eCallTail_None;
}

// A site's argument `which` with no global cell kept: an unset cell (the
// plain road) under an epoch already past, so the next call looks again.
RValue UnsetValue() {
    RValue v;
    RValue_InitUnset(&v);
    return v;
}
const RValue s_noGlobalCell = UnsetValue();
void SiteForgetGlobal(VMCallSite* s, int which) {
    s->globalCell[which] = &s_noGlobalCell;
    s->globalStamp[which] = g_PropertyCellEpoch.load(std::memory_order_relaxed) - 1;
}

// A new site for the builtin call record `call` (its aux learns the site's
// number in the high half; the low half stays the builtin index). Null when
// the sites cannot grow (the run then stays unfused).
VMCallSite* NewCallSite(VMDecoded* d, VMFastInsn& call, uint8_t tail) {
    const int32_t f = (int32_t)call.aux;
    if (f < 0 || f >= g_BuiltinTable.count) return nullptr;
    if (d->siteCount == d->siteCapacity) {
        const int32_t capacity = d->siteCapacity ? 2 * d->siteCapacity : 4;
        auto* grown = static_cast<VMCallSite*>(KN_REALLOC(d->sites, sizeof(VMCallSite) * (size_t)capacity));
        if (!grown) return nullptr;
        d->sites = grown;
        d->siteCapacity = capacity;
    }
    VMCallSite* s = &d->sites[d->siteCount];
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->builtin = f;
    s->tail = tail;
    SiteForgetGlobal(s, 0);
    SiteForgetGlobal(s, 1);
    ResolveCallSite(s);
    call.aux = (int64_t)(uint32_t)f | ((int64_t)((d->siteCount + 1) * sizeof(VMCallSite)) << 32);
    d->siteCount++;
    return s;
}

constexpr int32_t kFCallMaxArgs = 16;  // 256 bytes of pushes: well inside the stack margin
static_assert(kFCallMaxArgs <= kVMCallSiteArgs && kFCallMaxArgs < 64, "a site holds every argument; pad holds the count");

// pushes of arguments (see FCallN) and the builtin call taking them all,
// for a builtin with a fast form: a general call gains nothing from the
// fused pushes (the plain push operations are as short as the fused run's
// own steps), a fast form skips the pushes and the general call.
bool FuseCallRun(VMDecoded* d, int32_t k) {
    VMFastInsn* f = d->fast;
    const int32_t n = d->count;
    int32_t j = k, argc = 0;
    bool variables = true;
    while (j < n && f[j].plain != eFop_CallBuiltin) {
        const int s = CallArgSpan(d, j);
        if (!s || argc == kFCallMaxArgs) return false;
        variables = variables && s == 1;
        j += s;
        argc++;
    }
    if (j >= n || argc == 0 || (int32_t)(f[j].word & 0xffff) != argc) return false;
    if (argc == 2 && variables) return false;  // FCall2's
    const int32_t fn = (int32_t)f[j].aux;
    if (fn < 0 || fn >= g_BuiltinTable.count || !Builtin_FastFormNumber(g_BuiltinTable.entries[fn].handler)) return false;
    const uint8_t tail = CallTailAt(d, j + 1);
    VMCallSite* site = NewCallSite(d, f[j], tail);
    if (!site) return false;
    // The arguments: constants made once, the rest read at each call (the
    // last pushed is argument 0).
    site->argc = (uint8_t)argc;
    for (int32_t r = k, i = argc - 1; i >= 0; --i) {
        const VMFastInsn& a = f[r];
        if (a.plain == eFop_PushLocal || a.plain == eFop_PushObjVar) {
            site->readArg[site->reads] = (uint8_t)i;
            site->readRecord[site->reads] = r - k;
            site->reads++;
            if (a.plain == eFop_PushLocal) site->localArgs |= 1u << i;
            site->argv[i] = nullptr;
            r += 1;
        } else {
            double v;
            if (f[r + 1].plain == eFop_ConvIV) v = (double)(int32_t)a.aux;
            else std::memcpy(&v, &a.aux, 8);
            RValue_InitReal(&site->consts[i], v);
            site->constArgs |= 1u << i;
            r += 2;
        }
    }
    f[k].op = eFop_FCallN;
    f[k].pad = (uint8_t)(argc | tail << 6);
    f[k].span = (uint8_t)(j - k + 1 + (tail != eCallTail_None));
    return true;
}

// Runs headed by a push of a local (or, for FCall2, of a variable): the
// longer forms first. Returns whether record k now heads one.
bool FuseLocalRun(VMDecoded* d, int32_t k) {
    VMFastInsn* f = d->fast;
    const int32_t n = d->count;
    VMFastInsn& h = f[k];
    auto at = [&](int32_t i) -> uint8_t { return k + i < n ? f[k + i].plain : (uint8_t)eFop_End; };
    if (CallArgPush(h) && k + 2 < n && CallArgPush(f[k + 1]) && at(2) == eFop_CallBuiltin &&
        (f[k + 2].word & 0xffff) == 2) {
        const uint8_t tail = CallTailAt(d, k + 3);
        VMCallSite* site = NewCallSite(d, f[k + 2], tail);
        if (!site) return false;
        for (int which = 0; which < 2; which++)
            if (f[k + which].plain == eFop_PushObjVar && (int32_t)(f[k + which].aux >> 32) == -5)
                site->globalArgs |= (uint8_t)(1 << which);
        h.op = h.plain == eFop_PushLocal && site->globalArgs == 2 && tail == eCallTail_PopZ ? eFop_FCall2LGZ
                                                                                            : eFop_FCall2;
        h.pad = (uint8_t)((h.plain == eFop_PushObjVar ? 1 : 0) | (f[k + 1].plain == eFop_PushObjVar ? 2 : 0) | tail << 2);
        h.span = (uint8_t)(3 + (tail != eCallTail_None));
        return true;
    }
    // v = v OP constant, v a variable of self, other or global
    if (h.plain == eFop_PushObjVar && k + 3 < n && at(3) == eFop_PopObjVar && f[k + 3].aux == h.aux) {
        const char c = FuseConstForm(f[k + 1]);
        const int op = c == 'i' ? ArithOf(f[k + 2], eFop_AddIV) : c == 'd' ? ArithOf(f[k + 2], eFop_AddDV) : -1;
        if (op >= 0) {
            h.op = (uint8_t)(eFop_FVarAddI + 4 * (c == 'd') + op);
            h.span = 4;
            return true;
        }
    }
    if (h.plain != eFop_PushLocal || k + 2 >= n) return false;
    // s = s + "t"
    if (k + 4 < n && IsStringConstPush(d, k + 1) && at(3) == eFop_AddVV && at(4) == eFop_PopLocal &&
        SameLocal(h, f[k + 4])) {
        f[k + 1].aux = (int32_t)d->ptrs[k + 1][1];
        h.op = eFop_FLocAppendStr;
        h.span = 5;
        return true;
    }
    // x = x +/- step; then the test of x against a limit and the branch on it.
    if (k + 7 < n && at(3) == eFop_PopLocal && at(4) == eFop_PushLocal && SameLocal(h, f[k + 3]) &&
        SameLocal(f[k + 3], f[k + 4]) && IsCondBranch(f[k + 7])) {
        const char s = FuseConstForm(f[k + 1]);
        const char l = at(5) == eFop_PushLocal ? 'v' : FuseConstForm(f[k + 5]);
        const int op = s == 'i' ? ArithOf(f[k + 2], eFop_AddIV) : s == 'd' ? ArithOf(f[k + 2], eFop_AddDV) : -1;
        const uint8_t set = l == 'i' ? eFop_SetIV : l == 'd' ? eFop_SetDV : l == 'v' ? eFop_SetVV : eFop_Count;
        if ((op == 0 || op == 1) && at(6) == set) {
            const int lf = l == 'i' ? 0 : l == 'd' ? 1 : 2;
            h.op = (uint8_t)(eFop_FStepAddIIT + 12 * op + 6 * (s == 'd') + 2 * lf + (at(7) == eFop_BT ? 0 : 1));
            h.span = 8;
            return true;
        }
    }
    // x against y and the branch on it
    if (k + 3 < n && at(1) == eFop_PushLocal && at(2) == eFop_SetVV && IsCondBranch(f[k + 3])) {
        h.op = at(3) == eFop_BT ? eFop_FLocCmpLT : eFop_FLocCmpLF;
        h.span = 4;
        return true;
    }
    // z = a OP2 (b OP1 constant)
    if (k + 5 < n && at(1) == eFop_PushLocal && at(5) == eFop_PopLocal) {
        const char c = FuseConstForm(f[k + 2]);
        const int op1 = c == 'i' ? ArithOf(f[k + 3], eFop_AddIV) : c == 'd' ? ArithOf(f[k + 3], eFop_AddDV) : -1;
        const int op2 = ArithOf(f[k + 4], eFop_AddVV);
        if (op1 >= 0 && op2 >= 0) {
            h.op = (uint8_t)(eFop_FAccAddAddI + 8 * op2 + 4 * (c == 'd') + op1);
            h.span = 6;
            return true;
        }
    }
    // z = s OP a[j]
    if (k + 5 < n && at(1) == eFop_PushLocal && at(2) == eFop_ConvVI && at(3) == eFop_PushLocalElement &&
        at(5) == eFop_PopLocal) {
        const int op = ArithOf(f[k + 4], eFop_AddVV);
        if (op >= 0) {
            h.op = (uint8_t)(eFop_FElemAccAdd + op);
            h.span = 6;
            return true;
        }
    }
    // q.h = o.f OP p.g
    if (k + 6 < n && at(1) == eFop_PushStackField && at(2) == eFop_PushLocal && at(3) == eFop_PushStackField &&
        at(5) == eFop_PushLocal && at(6) == eFop_PopStackField) {
        const int op = ArithOf(f[k + 4], eFop_AddVV);
        if (op >= 0) {
            h.op = (uint8_t)(eFop_FFieldAdd + op);
            h.span = 7;
            return true;
        }
    }
    // a[j] read or written
    if (at(1) == eFop_ConvVI && (at(2) == eFop_PushLocalElement || at(2) == eFop_PopLocalElement)) {
        h.op = at(2) == eFop_PushLocalElement ? eFop_FElemPush : eFop_FElemPop;
        h.span = 3;
        return true;
    }
    return false;
}

} // namespace

namespace {

// Marks (pad 1) the step-and-test runs that close a counting loop whose body
// is one local arithmetic run stored back into a local, directly before the
// step and branched back to:
//   L: push.v local.a; push.c b; OP.c.v; pop.v.v local.z;
//      <step of local.x and the test of it, branching to L>
// The run loop then keeps x and z in registers across the iterations (see
// CountingLoop).
void MarkCountingLoops(VMDecoded* d) {
    VMFastInsn* f = d->fast;
    for (int32_t k = 4; k + 7 < d->count; k++) {
        VMFastInsn& h = f[k];
        if (h.op < eFop_FStepAddIIT || h.op > eFop_FStepSubDLF) continue;
        h.pad = 0;
        const uint8_t b = f[k - 4].op;
        if (f[k + 7].aux != k - 4 || b < eFop_FLocAddIPush || b > eFop_FLocDivLPop) continue;
        if ((((b - eFop_FLocAddIPush) >> 2) & 1) == 0) continue;  // the body stores its result
        h.pad = 1;
    }
}

} // namespace

void VM_FuseRecords(VMDecoded* d) {
    VMFastInsn* f = d->fast;
    const int32_t n = d->count;
    for (int32_t k = 0; k + 1 < n; k++) {
        VMFastInsn& h = f[k];
        const uint8_t p0 = h.plain;
        if ((p0 == eFop_SetII || p0 == eFop_SetVV || p0 == eFop_SetIV) && IsCondBranch(f[k + 1])) {
            bool t = f[k + 1].plain == eFop_BT;
            h.op = p0 == eFop_SetII ? (t ? eFop_FSetIIT : eFop_FSetIIF)
                 : p0 == eFop_SetVV ? (t ? eFop_FSetVVT : eFop_FSetVVF)
                                    : (t ? eFop_FSetIVT : eFop_FSetIVF);
            h.span = 2;
            continue;
        }
        if (FuseCallRun(d, k)) continue;
        if (FuseLocalRun(d, k)) continue;
        if (p0 == eFop_PushLocal && (f[k + 1].plain == eFop_PushStackField || f[k + 1].plain == eFop_PopStackField)) {
            h.op = f[k + 1].plain == eFop_PushStackField ? eFop_FLocFieldPush : eFop_FLocFieldPop;
            h.span = 2;
            continue;
        }
        if (p0 == eFop_Handler && k + 3 < n) {
            int span = ByNameRun(d, k);
            if (span) {
                if (f[k + 2].plain == eFop_PushLocal) h.op = span == 4 ? eFop_FStructGet : eFop_FStructSet;
                else h.op = span == 4 ? eFop_FVarStructGet : eFop_FVarStructSet;
                h.aux = (int64_t)(uint32_t)d->ptrs[k][1] | ((int64_t)-1 << 32);
                f[k + 1].aux = 0;  // no stamp yet: the first run resolves the name
                h.span = (uint8_t)span;
                continue;
            }
        }
        if (IsStringConstPush(d, k)) {
            h.op = eFop_FPushStr;
            h.aux = (int32_t)d->ptrs[k][1];
            h.span = 2;
            continue;
        }
        if ((p0 != eFop_PushLocal && p0 != eFop_PushArg) || k + 2 >= n) continue;
        const int src = p0 == eFop_PushArg ? 1 : 0;
        char c = FuseConstForm(f[k + 1]);
        if (!c && src == 0 && f[k + 1].plain == eFop_PushLocal) c = 'v';
        if (!c) continue;
        const uint8_t a = f[k + 2].plain;
        if (c != 'v' && k + 3 < n && IsCondBranch(f[k + 3]) && a == (c == 'i' ? eFop_SetIV : eFop_SetDV)) {
            h.op = (uint8_t)(eFop_FLocCmpIT + 4 * src + (c == 'd' ? 2 : 0) + (f[k + 3].plain == eFop_BT ? 0 : 1));
            h.span = 4;
            continue;
        }
        const uint8_t first = c == 'i' ? eFop_AddIV : c == 'd' ? eFop_AddDV : eFop_AddVV;
        if (a < first || a >= first + 4) continue;
        const int op = a - first, ci = c == 'i' ? 0 : c == 'd' ? 1 : 2;
        if (src == 1) {
            if (ci == 2) continue;
            h.op = (uint8_t)(eFop_FArgAddIPush + 4 * ci + op);
            h.span = 3;
            continue;
        }
        const int pop = k + 3 < n && f[k + 3].plain == eFop_PopLocal ? 1 : 0;
        h.op = (uint8_t)(eFop_FLocAddIPush + 4 * (2 * ci + pop) + op);
        h.span = (uint8_t)(3 + pop);
    }
    MarkCountingLoops(d);
    // The sites have stopped moving: their argument lists can point at
    // their constants.
    for (int32_t i = 0; i < d->siteCount; i++) {
        VMCallSite& s = d->sites[i];
        for (uint32_t c = s.constArgs; c; c &= c - 1) s.argv[__builtin_ctz(c)] = &s.consts[__builtin_ctz(c)];
    }
}

// ---------------------------------------------------------------------------
// VM_Execute and the loops.

namespace {

// What one bottom call of a context must undo when it ends, on every exit
// path: frames an escaping exception or an ended code left, the context's
// link, the argument slots, the argument globals and the call's locals.
// The block and the slot store stay (a prepared callback context keeps them
// for its next call).
struct BottomCall {
    VMExec& ctx;
    RValue* callerArgs;
    int32_t callerArgc;  // slots the caller passed (and owns)
    int32_t total;       // slots in the argument array
    int32_t savedArgCount;
    RValue* savedArgs;
    int64_t savedOwner;

    // The argument array sits right below the top of the block, under one
    // spare value: its distance from the top survives growth.
    static int32_t ArgsDist(int32_t n) { return 16 + 16 * n; }

    __attribute__((always_inline)) void Leave() {
        while (__builtin_expect(ctx.depth > 0, 0) && ctx.frame && ctx.frame->callerBuffer) VM_PopFrame(&ctx);
        if (ctx.frame && __builtin_expect(ctx.frame->tryRecords != nullptr, 0)) VM_FreeTryRecords(ctx.frame);
        g_pCurrentExec = ctx.prev;
        if (ctx.prev) ctx.prev->next = nullptr;
        ctx.next = ctx.prev = nullptr;
        // The passed slots go back to the caller, who owns them; the padding
        // slots are ours.
        int32_t given = callerArgs ? callerArgc : 0;
        uint8_t* bottomArgs = ctx.Top() - ArgsDist(total);
        if (given > 0) std::memcpy(callerArgs, bottomArgs, 16 * (size_t)given);
        for (int32_t i = given; i < total; i++) VM_ReleaseAt(bottomArgs + 16 * i);
        g_ArgCount = savedArgCount;
        g_Args = savedArgs;
        g_ArrayOwner = savedOwner;
        if (!ctx.localsSupplied && ctx.locals) VM_FreeLocals(ctx.locals);
        ctx.locals = nullptr;
        if (ctx.cellLocals && ctx.slotCount) ctx.ReleaseCells();
        ctx.slotCount = 0;
    }
};

// The slot store a context starts with: the inline one.
void InitSlotStore(VMExec& ctx) {
    ctx.slotStore = ctx.slotInline;
    ctx.cellStore = reinterpret_cast<RValue*>(ctx.cellInline);
    ctx.cellIds = ctx.cellIdInline;
    ctx.slotCap = kVMInlineSlots;
}

// Gives back what a context holds beyond one call: a grown slot store and
// its stack block.
void FreeContextStore(VMExec& ctx) {
    if (ctx.slotStore != ctx.slotInline) {
        KN_FREE(ctx.slotStore);
        KN_FREE(ctx.cellStore);
        KN_FREE(ctx.cellIds);
    }
    ctx.slotStore = nullptr;
    FreeBlock(ctx.stack, ctx.ownBlockFromPool);
    ctx.stack = ctx.top = nullptr;
}

// Everything VM_Execute must undo: the call, then the context's own store.
struct ExecScope {
    BottomCall call;
    ~ExecScope() {
        call.Leave();
        FreeContextStore(call.ctx);
    }
};

// The stack room a bottom call of n argument slots needs (the arguments, the
// bottom frame and the margin), and the block size that gives it.
inline int32_t BottomNeed(int32_t n) { return 16 * n + 16 + (int32_t)sizeof(VMFrame) + kVMStackMargin + 256; }
int32_t BottomBlockSize(int32_t n) {
    int32_t need = BottomNeed(n);
    int32_t size = kVMStackSize;
    while (size - need < 0) size += kVMStackSize;
    return size;
}

// Whether code can be run from its start (decoding it if needed).
inline bool Runnable(CCode* code) {
    if (!code || !code->m_pVM) return false;
    VMBuffer* b = code->m_pVM;
    return (b->m_pDecoded || b->Decode()) && b->m_size > 0 && code->m_startOffset >= 0 &&
           code->m_startOffset < b->m_size && b->m_pMap[code->m_startOffset >> 2] >= 0;
}

// The 16 bytes at src moved to p as two 8-byte reads and one 16-byte write:
// a value just written in halves (as native code builds one, and as a return
// leaves one) is read without waiting for those stores to drain, and a wide
// read of p later finds one store to take it from.
inline void CopyHalvesWhole(uint8_t* p, const void* src) {
    uint64_t lo, hi;
    std::memcpy(&lo, src, 8);
    std::memcpy(&hi, static_cast<const uint8_t*>(src) + 8, 8);
    asm("" : "+r"(lo), "+r"(hi));  // kept as two reads, not merged into one wide one
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_set_epi64x((long long)hi, (long long)lo));
#else
    std::memcpy(p, &lo, 8);
    std::memcpy(p + 8, &hi, 8);
#endif
}

// Sets up the bottom call of a context whose block and slot store are in
// place: the n argument slots (the given ones moved or copied in, the rest
// undefined), the bottom frame, the link into the running contexts, the
// slots and the locals mode. Then the caller's BottomCall owns the undoing.
__attribute__((always_inline)) inline void EnterBottom(VMExec& ctx, CCode* code, CInstance* self, CInstance* other, ZQObjectBase* locals,
                 ZQObjectBase* scope, int32_t argc, int32_t n, RValue* args, RValue* const* argPtrs) {
    VMBuffer* b = code->m_pVM;
    ctx.self = self;
    ctx.other = other;
    ctx.code = code;
    ctx.buffer = b;
    uint8_t* argPos = ctx.Top() - BottomCall::ArgsDist(n);
    int32_t given = 0;
    if (argPtrs) {
        // Copies with the references a copy holds, as VM_StoreCopy makes them.
        for (; given < argc; given++) {
            const RValue* src = argPtrs[given];
            if (RValue_IsOwningKind(src->kind)) {
                RValue ref;
                RValue_CopyPayload(&ref, src);
            }
            CopyHalvesWhole(argPos + 16 * given, src);
        }
    } else if (argc > 0 && args) {
        std::memcpy(argPos, args, 16 * (size_t)argc);
        given = argc;
    }
    SetUndefined(argPos + 16 * given, n - given);
    g_ArgCount = n;
    g_Args = reinterpret_cast<RValue*>(argPos);
    g_ArrayOwner = (int64_t)(intptr_t)self;
    ctx.args = g_Args;
    ctx.argc = n;
    auto* f = reinterpret_cast<VMFrame*>(argPos - sizeof(VMFrame));
    ClearAligned<sizeof(VMFrame)>(f);
    f->tag = kVMFrameTag;
    f->callerFrame = -1;
    f->callerArgc = n;
    f->callerArgs = VM_DistFromTop(&ctx, argPos);
    ctx.frame = f;
    ctx.prev = g_pCurrentExec;
    if (ctx.prev) ctx.prev->next = &ctx;
    g_pCurrentExec = &ctx;
    ctx.index = b->m_pMap[code->m_startOffset >> 2];
    ctx.EnterSlots(0, b->m_numLocalSlots);
    if (locals || (code->m_flags & kCodeFlagNoLocals)) {
        ctx.localsSupplied = 1;
        ctx.SetLocals(locals);
    } else {
        ctx.localsSupplied = 0;
        ctx.SetLocals(nullptr);
        ctx.lazyLocals = true;
        ctx.cellLocals = !g_VMDebugLoop;
        ctx.lazyScope = scope;
    }
}

// VM_Execute and VM_ExecuteCall: the arguments come either as an array of
// values (moved in bit for bit and handed back at the end) or as pointers to
// values (copied in with references; the run owns and releases the copies).
bool Execute(CCode* code, CInstance* self, CInstance* other, RValue* result, ZQObjectBase* locals,
             ZQObjectBase* scope, int32_t argc, RValue* args, RValue* const* argPtrs) {
    if (!code || !code->m_pVM) return false;
    if (g_VMTrace) g_pConsole->Output("script = %s\n", code->m_pName ? code->m_pName : "");
    if (!Runnable(code)) return false;
    if (argc < 0) argc = 0;
    int32_t n = std::max(argc, code->m_argCount);
    VMExec ctx;
    // Everything but the inline slot store starts cleared (the slots of a
    // call are cleared when it enters them).
    ClearAligned<offsetof(VMExec, slotInline)>(&ctx);
    int32_t size = BottomBlockSize(n);
    bool fromPool = false;
    ctx.stack = AllocBlock(size, &fromPool);
    if (!ctx.stack) return false;
    ctx.ownBlockFromPool = fromPool;
    ctx.stackSize = size;
    ctx.top = ctx.stack + size;
    ctx.stackLow = ctx.stack + kVMStackMargin;
    InitSlotStore(ctx);
    ExecScope scope_{{ctx, argPtrs ? nullptr : args, argc, n, g_ArgCount, g_Args, g_ArrayOwner}};
    EnterBottom(ctx, code, self, other, locals, scope, argc, n, args, argPtrs);
    if (g_VMDebugLoop) ctx.RunDebug(result);
    else ctx.Run(result);
    return true;
}

} // namespace

bool VM_Execute(CCode* code, CInstance* self, CInstance* other, RValue* result, ZQObjectBase* locals, int32_t argc,
                RValue* args) {
    return Execute(code, self, other, result, locals, nullptr, argc, args, nullptr);
}

bool VM_ExecuteCall(CCode* code, CInstance* self, CInstance* other, RValue* result, ZQObjectBase* scope,
                    int32_t argc, RValue* const* args) {
    return Execute(code, self, other, result, nullptr, scope, argc, nullptr, args);
}

namespace {

// A counting loop MarkCountingLoops found, entered from its step record
// (step) after the step ran and branched back to the body (body): runs the
// body and the step again and again with the counter x and the body's
// result z in registers, each iteration exactly as the two runs do it, and
// writes both back to their cells when it leaves. Nothing else runs in
// between (no call, no allocation, no error), so nothing can look at the
// cells meanwhile. Returns the record to go on from: after the step when
// the test fails, or the run that must take the plain road (with the cells
// as the runs before it left them); the body when the cells are not what
// the loop needs (nothing changed).
const VMFastInsn* CountingLoop(VMExec* ctx, const VMFastInsn* body, const VMFastInsn* step) {
    if (body->op == body->plain || step->op == step->plain) return body;  // a run was unfused
    const int rs = step->op - eFop_FStepAddIIT;
    const int sop = rs / 12, lform = (rs >> 1) % 3;
    const int32_t want = (rs & 1) ? 0 : 1;
    const int rb = body->op - eFop_FLocAddIPush;
    const int bop = rb & 3, bform = rb >> 3;  // 0 'i', 1 'd', 2 a local
    RValue* xc = VM_KnownSlot(ctx, step->aux);
    const RValue* ac = VM_SlotCell(ctx, body->aux);
    RValue* zc = VM_KnownSlot(ctx, body[3].aux);
    if (!xc || !ac || !zc || xc == zc || xc->Kind() != VALUE_REAL || ac->Kind() != VALUE_REAL ||
        RValue_IsOwningKind(zc->kind) || zc->Kind() == VALUE_PTR)
        return body;
    const RValue* bc = nullptr;
    double bk = 0;
    if (bform == 2) {
        bc = VM_SlotCell(ctx, body[1].aux);
        if (!bc || bc->Kind() != VALUE_REAL) return body;
    } else if (bform == 0) {
        bk = (double)(int32_t)body[1].aux;
    } else {
        std::memcpy(&bk, &body[1].aux, 8);
    }
    double sk;
    if (((rs / 6) & 1) == 0) sk = (double)(int32_t)step[1].aux;
    else std::memcpy(&sk, &step[1].aux, 8);
    const RValue* nc = nullptr;
    double nk = 0;
    if (lform == 2) {
        nc = VM_SlotCell(ctx, step[5].aux);
        if (!nc || (nc != xc && nc->Kind() != VALUE_REAL)) return body;
    } else if (lform == 0) {
        nk = (double)(int32_t)step[5].aux;
    } else {
        std::memcpy(&nk, &step[5].aux, 8);
    }
    const uint32_t mask = (uint32_t)step[6].aux;
    const double eps = g_CompareEpsilon;
    // Where each operand comes from: 0 x, 1 z, 2 its cell's value (or the
    // constant), which nothing in the loop writes.
    auto from = [&](const RValue* c) { return c == xc ? 0 : c == zc ? 1 : 2; };
    const int af = from(ac), bf = bc ? from(bc) : 2, nf = nc ? from(nc) : 2;
    const double a0 = ac->val, b0 = bc ? bc->val : bk, n0 = nc && nf == 2 ? nc->val : nk;
    double x = xc->val;
    double z = zc->Kind() == VALUE_REAL ? zc->val : 0;
    const VMFastInsn* next;
    for (;;) {
        // the body: z = a OP b
        const double a = af == 0 ? x : af == 1 ? z : a0;
        const double b = bf == 0 ? x : bf == 1 ? z : b0;
        z = bop == 0 ? a + b : bop == 1 ? a - b : bop == 2 ? a * b : a / b;
        // the step: x = x +/- s, tested against the limit
        const double v = sop == 0 ? x + sk : x - sk;
        const double n = nf == 0 ? v : nf == 1 ? z : n0;
        const double dd = v - n;
        if (__builtin_expect(dd != dd, 0)) {
            next = step;  // the plain step reports or decides it, from x unchanged
            break;
        }
        x = v;
        if (VM_MaskAnswer(mask, VM_RealSign(dd, eps)) != want) {
            next = step + 8;
            break;
        }
    }
    VM_StoreReal16(reinterpret_cast<uint8_t*>(zc), z, 0);
    VM_StoreReal16(reinterpret_cast<uint8_t*>(xc), x, 0);
    return next;
}

// pop.v.v of an array into a local's known cell holding a plain value or an
// array: the stack's reference moves in, as the plain store would leave it.
// Null for anything else (the handler's).
__attribute__((always_inline)) inline uint8_t* VMF_PopLocalArray(VMExec* ctx, RValue* c, uint8_t* sp) {
    if (VM_KindAt(sp) != VALUE_ARRAY || !c || !(ctx->locals || ctx->lazyLocals)) return nullptr;
    const uint32_t ck = c->Kind();
    const bool cellArray = ck == VALUE_ARRAY;
    if (!cellArray && (RValue_IsOwningKind(c->kind) || ck == VALUE_PTR)) return nullptr;
    VM_MoveArrayIntoLocal(ctx, c, VM_LoadRV(sp), cellArray);
    return sp + 16;
}

// The site of a fused call run's builtin record.
__attribute__((always_inline)) inline VMCallSite* SiteOf(VMExec* ctx, const VMFastInsn& call) {
    uint32_t end;  // the aux's high half (x86-64 is little-endian)
    std::memcpy(&end, reinterpret_cast<const uint8_t*>(&call.aux) + 4, 4);
    return reinterpret_cast<VMCallSite*>(ctx->buffer->m_pSites + end) - 1;
}
// Whether a site may have a fast form to try (the run loop's test before
// it hands the run over: a builtin without one goes straight the plain way).
__attribute__((always_inline)) inline bool SiteMayBeFast(const VMCallSite* s) {
    return s->fast || s->generation != g_BuiltinGeneration;
}
// The site with its fast form found again when builtins or fast forms
// changed since; null when there is none, or while a profiler watches the
// calls (turning the profiler on or off moves the generation on).
__attribute__((always_inline)) inline VMCallSite* LiveSite(VMCallSite* s) {
    if (__builtin_expect(s->ready != g_BuiltinGeneration, 0)) {
        if (s->generation != g_BuiltinGeneration) ResolveCallSite(s);
        if (s->ready != g_BuiltinGeneration) return nullptr;
    }
    return s;
}

// Calls a site's fast form; one that makes collectable objects runs under
// the temporary root every builtin call pushes (its barriers see no
// container), unless the top root is already none (no collection runs
// inside a fast form, so barriers are all that root is for).
__attribute__((noinline)) bool CallSiteFormRooted(const VMCallSite* s, RValue* result, int32_t argc,
                                                  const RValue* const* args) {
    GCRootScope root(nullptr);
    return s->fast(result, argc, args);
}
__attribute__((always_inline)) inline bool CallSiteForm(const VMCallSite* s, RValue* result, int32_t argc,
                                                        const RValue* const* args) {
    if (!s->allocates || !GC_TopRoot()) return s->fast(result, argc, args);
    return CallSiteFormRooted(s, result, argc, args);
}

// Where a fused call run goes on: the stack and the next record; a null
// stack when its fast form did not answer (the run then goes the plain way).
struct VMCallStep {
    uint8_t* sp;
    const VMFastInsn* pc;
};

// What takes a fused call's answer (at sp; t the record after the call):
// popz.v drops it in place, pop.v.v into a local or a variable moves it in
// when the plain store would be a move; anything else runs the record t
// itself.
__attribute__((always_inline)) inline VMCallStep CallTail(VMExec* ctx, uint32_t tail, const VMFastInsn* t, uint8_t* sp) {
    if (tail == eCallTail_PopZ) {
        RValue* v = reinterpret_cast<RValue*>(sp);
        if (__builtin_expect(v->Kind() != VALUE_UNSET, 1)) {
            if (RValue_IsOwningKind(v->kind) || v->Kind() == VALUE_PTR) RValue_Release(v);
            return {sp + 16, t + 1};
        }
    } else if (tail == eCallTail_PopLocal) {
        RValue* c = VM_KnownSlot(ctx, t->aux);
        uint8_t* r = VMF_PopLocalPlain(c, sp);
        if (!r) r = VMF_PopLocalArray(ctx, c, sp);
        if (__builtin_expect(r != nullptr, 1)) return {r, t + 1};
    } else if (tail == eCallTail_PopObjVar) {
        // As the record's own inline operation would store it.
        uint8_t* r = VMF_PopObjVar(VM_VarTarget(ctx, (int32_t)(t->aux >> 32)), (int32_t)(uint32_t)t->aux, sp);
        if (__builtin_expect(r != nullptr, 1)) return {r, t + 1};
    }
    return {sp, t};
}

// Whether a variable of this kind is left to the plain push (unset, arrays
// and structs, as VMF_CallArgCell leaves them), told by
// the kind's low five bits, which differ for every kind there is (unset's
// are 31); an unknown kind sharing them merely goes the plain way too.
constexpr uint32_t kPlainPushKinds = (1u << VALUE_ARRAY) | (1u << VALUE_OBJECT) | (1u << (VALUE_UNSET & 31));
static_assert(VALUE_REF < 31 && VALUE_ARRAY < 31 && VALUE_OBJECT < 31, "kinds below unset's low bits");
__attribute__((always_inline)) inline bool PlainPushKind(uint32_t kind) { return kPlainPushKinds >> (kind & 31) & 1; }

// An argument of a two-argument run in a variable of self, other or global
// (see VMF_CallArgCell). A global's own member cell is kept in the site
// while no cell has left a map and the global object stays as it was (see
// g_PropertyCellEpoch and OBJFLAG_CELLS_KEPT).
// (The refill, and variables of self and other, out of line: the common
// case keeps the call run's registers few.)
__attribute__((noinline)) const RValue* SiteVarRefill(VMExec* ctx, VMCallSite* s, int which, const VMFastInsn& r) {
    const uint32_t epoch = g_PropertyCellEpoch.load(std::memory_order_relaxed);
    SiteForgetGlobal(s, which);
    ZQObjectBase* g = g_pGlobalObject;
    if (!g || g->m_slots || !(g->m_flags & OBJFLAG_CELLS_KEPT)) return VMF_CallArgCell(ctx, r, true);
    RValue* own = VM_MapCell(g, (int32_t)(uint32_t)r.aux);
    if (!own) return VMF_CallArgCell(ctx, r, true);
    s->globalCell[which] = own;
    s->globalStamp[which] = epoch;
    return PlainPushKind(own->kind) ? nullptr : own;
}
__attribute__((noinline)) const RValue* ObjVarArgCell(VMExec* ctx, const VMFastInsn& r) {
    return VMF_CallArgCell(ctx, r, true);
}
__attribute__((always_inline)) inline const RValue* SiteVarCell(VMExec* ctx, VMCallSite* s, int which,
                                                               const VMFastInsn& r) {
    // The cell kept for a global, while no member cell has left a map, the
    // global object is the same and has no slot cells (one stamp for all).
    const RValue* c = s->globalCell[which];
    if (__builtin_expect(s->globalStamp[which] != g_PropertyCellEpoch.load(std::memory_order_relaxed), 0))
        return SiteVarRefill(ctx, s, which, r);
    return PlainPushKind(c->kind) ? nullptr : c;
}

// A local argument of a two-argument run: its cell as VMF_CallArgCell
// finds it, with what its push does beyond the copy already done (see
// VMF_NoteLocalPush). A push comes before the call in any case: should the
// other argument decline, the plain run does it again, to the same end. A
// real, the common case, needs nothing more.
__attribute__((always_inline)) inline const RValue* LocalArgCell(VMExec* ctx, const VMFastInsn& r) {
    const RValue* c = VM_SlotCell(ctx, r.aux);
    if (__builtin_expect(!c, 0)) return nullptr;
    const uint32_t k = c->Kind();
    if (__builtin_expect(k == VALUE_REAL, 1)) return c;
    if (k == VALUE_UNSET) return nullptr;
    VMF_NoteLocalPush(c);
    return c;
}

// push.v x; push.v y; call.i <builtin> 2 [; tail] through the builtin's
// fast form of a live site (see LiveSite), the arguments read where they
// lie (the last pushed is argument 0) and the answer written straight into
// the result's slot (sp - 16); pad as the run's head has it (which
// arguments are variables). Whether the form answered. Inline in the run
// loop, which takes the tail itself: the loop's state already sits in
// registers its calls keep, so the common road pays no frame of its own;
// the rare roads (a global's cell found again, variables of self and
// other) are out of line.
__attribute__((always_inline)) inline bool FastCall2(VMExec* ctx, const VMFastInsn* h, uint8_t* sp, VMCallSite* s,
                                                     uint32_t pad) {
    const RValue* x = !(pad & 1) ? LocalArgCell(ctx, h[0])
                      : s->globalArgs & 1 ? SiteVarCell(ctx, s, 0, h[0]) : ObjVarArgCell(ctx, h[0]);
    if (__builtin_expect(!x, 0)) return false;
    const RValue* y = !(pad & 2) ? LocalArgCell(ctx, h[1])
                      : s->globalArgs & 2 ? SiteVarCell(ctx, s, 1, h[1]) : ObjVarArgCell(ctx, h[1]);
    if (__builtin_expect(!y, 0)) return false;
    const RValue* argv[2] = {y, x};
    return CallSiteForm(s, VMF_ResultSlot(sp), 2, argv);
}

using VMFastCallFn = VMCallStep (*)(VMExec*, const VMFastInsn*, uint8_t*, VMCallSite*);

// The same for a run of pushes of locals, variables and typed constants
// (the constants ready in the site).
template <uint32_t TAIL>
__attribute__((noinline)) VMCallStep FastCallN(VMExec* ctx, const VMFastInsn* h, uint8_t* sp, VMCallSite* site) {
    constexpr uint32_t tail = TAIL;
    const VMFastInsn& call = h[h->span - 1 - (tail != eCallTail_None)];
    VMCallSite* s = LiveSite(site);
    if (!s || ((uintptr_t)sp & 7)) return {nullptr, nullptr};
    const uint32_t locals = s->localArgs;
    for (int32_t v = 0, n = s->reads; v < n; ++v) {
        const int32_t i = s->readArg[v];
        const RValue* c = VMF_CallArgCell(ctx, h[s->readRecord[v]], !(locals >> i & 1));
        if (__builtin_expect(!c, 0)) return {nullptr, nullptr};
        s->argv[i] = c;
    }
    for (uint32_t l = locals; l; l &= l - 1) VMF_NoteLocalPush(s->argv[__builtin_ctz(l)]);
    if (!CallSiteForm(s, VMF_ResultSlot(sp), s->argc, s->argv)) return {nullptr, nullptr};
    return CallTail(ctx, tail, &call + 1, sp - 16);
}
constexpr VMFastCallFn kFastCallN[4] = {FastCallN<0>, FastCallN<1>, FastCallN<2>, FastCallN<3>};

// The loop proper; returns when the code has finished, or at once when a
// resume request targets an enclosing context.
//
// Dispatch is threaded over the decoded records: every operation ends with
// its own indirect jump to the next one. The common typed operations run
// inline here, sharing their bodies with their handlers (VMF_*); when a body
// declines (other value kinds), or for any other instruction, the decoded
// handler runs with the context's index set as for a plain call. The next
// index, the stack pointer and the records stay in registers between
// handler calls; after a handler everything is read back from the context,
// since calls, returns, jumps and errors change it.
void RunLoop(VMExec* ctx, uint8_t*& spOut) {
    static void* const kOps[] = {
        &&op_handler, &&op_end, &&op_pushi, &&op_pushc4, &&op_pushc8,
        &&op_addii, &&op_subii, &&op_adddd, &&op_subdd,
#define KN_LABEL(name, ...) &&op_##name,
        KN_FAST_ARITH(KN_LABEL) KN_FAST_SET(KN_LABEL) KN_FAST_MOD(KN_LABEL)
#undef KN_LABEL
        &&op_andbb, &&op_orbb, &&op_xorbb, &&op_andii, &&op_orii, &&op_xorii, &&op_notb,
        &&op_b, &&op_bt, &&op_bf,
        &&op_dup4, &&op_dup8,
        &&op_popz4, &&op_popz8, &&op_popzv,
        &&op_conviv, &&op_convvi, &&op_convvb, &&op_convvd, &&op_convdv, &&op_convbv,
        &&op_pushlocal, &&op_poplocal, &&op_poplocalelement, &&op_poplocalint, &&op_pusharg,
        &&op_pushstackfield, &&op_popstackfield, &&op_pushlocalelement,
        &&op_pushloc, &&op_pushglb, &&op_pushobjvar, &&op_popobjvar,
        &&op_callscript, &&op_callbuiltin, &&op_ret,
#define KN_LABEL(name, ...) &&op_##name,
        KN_FUSED_ARITH(KN_LABEL) KN_FUSED_CMPBR(KN_LABEL) KN_FUSED_SETBR(KN_LABEL) KN_FUSED_FIELD(KN_LABEL)
        KN_FUSED_BYNAME(KN_LABEL) KN_FUSED_STEP(KN_LABEL) KN_FUSED_CMPLL(KN_LABEL) KN_FUSED_VARC(KN_LABEL) KN_FUSED_ACC(KN_LABEL)
        KN_FUSED_FIELDOP(KN_LABEL)
        KN_FUSED_ELEM(KN_LABEL) KN_FUSED_ELEMACC(KN_LABEL) KN_FUSED_MISC(KN_LABEL)
#undef KN_LABEL
    };
    static_assert(sizeof kOps / sizeof kOps[0] == eFop_Count, "one label per inline operation");
    uint8_t* sp = spOut;
    const VMFastInsn* fast;  // the current code's records
    const VMFastInsn* pc;    // the next instruction's record
    const uint8_t* low;      // growth threshold

#define KN_NEXT() goto* kOps[(pc++)->op]
#define KN_IN (pc[-1])
// Operations that push check the growth margin first (the others only pop
// or keep the stack as it is, so the pointer can never pass the margin by
// more than one push).
#define KN_ROOM()                                       \
    do {                                                \
        if (__builtin_expect(sp < low, 0)) goto grow_now; \
    } while (0)
#define KN_TRY(expr)                     \
    do {                                 \
        uint8_t* r_ = (expr);            \
        if (__builtin_expect(!r_, 0)) goto op_handler; \
        sp = r_;                         \
        KN_NEXT();                       \
    } while (0)

reload:
    if (ctx->index >= ctx->buffer->m_numInsns) goto end;
    fast = ctx->buffer->m_pFast;
    pc = fast + ctx->index;
    low = ctx->stackLow;
    KN_NEXT();

grow_now:
    // Grow, then run the same instruction again.
    ctx->index = (int32_t)(pc - fast) - 1;
    spOut = sp;
    sp = VM_GrowStack(sp, ctx, 0);
    goto reload;

op_end:
    ctx->index = (int32_t)(pc - fast) - 1;
end:
    spOut = sp;
    if (ctx->finished || ctx->depth <= 0) return;
    {
        // A called code ran off its end: it returns the real 0.
        uint8_t* e = VM_PopFrame(ctx);
        RValue z;
        RValue_InitReal(&z, 0.0);
        sp = e - 16;
        VM_StoreRV(sp, z);
    }
    goto reload;

op_handler: {
    KN_ROOM();
    int32_t i = (int32_t)(pc - fast);
    ctx->index = i;
    spOut = sp;
    const uint32_t* w = ctx->buffer->m_pInsnPtrs[i - 1];
    sp = ctx->buffer->m_pHandlers[i - 1](*w, sp, w + 1, ctx);
}
after_call:
    if (__builtin_expect(g_VMResume.pending, 0)) {
        if (g_VMResume.target != ctx) {
            spOut = sp;
            return;
        }
        sp = ctx->Top() - g_VMResume.stackPos - 16;
        std::memcpy(sp, g_VMResume.value, 16);
        g_VMResume.pending = false;
        g_ArgCount = ctx->argc = g_VMResume.argc;
        g_Args = ctx->args = reinterpret_cast<RValue*>(ctx->Top() - g_VMResume.argsDist);
    }
    goto reload;

op_pushi:
    KN_ROOM();
    sp -= 4;
    VM_StoreI(sp, VM_Imm(KN_IN.word));
    KN_NEXT();
op_pushc4:
    KN_ROOM();
    sp -= 4;
    VM_StoreI(sp, (int32_t)(uint32_t)KN_IN.aux);
    KN_NEXT();
op_pushc8:
    KN_ROOM();
    sp -= 8;
    std::memcpy(sp, &KN_IN.aux, 8);
    KN_NEXT();
op_addii:
    sp = VMF_AddII(sp);
    KN_NEXT();
op_subii:
    sp = VMF_SubII(sp);
    KN_NEXT();
op_adddd:
    sp = VMF_AddDD(sp);
    KN_NEXT();
op_subdd:
    sp = VMF_SubDD(sp);
    KN_NEXT();
#define KN_ARITH_OP(name, OP, RT, LT) \
    op_##name:                        \
    KN_TRY((VMF_Arith<OP, RT, LT>(sp)));
    KN_FAST_ARITH(KN_ARITH_OP)
#undef KN_ARITH_OP
#define KN_SET_OP(name, RT, LT) \
    op_##name:                  \
    KN_TRY((VMF_Set<RT, LT>((uint32_t)KN_IN.aux, sp)));
    KN_FAST_SET(KN_SET_OP)
#undef KN_SET_OP
#define KN_MOD_OP(name, RT, LT) \
    op_##name:                  \
    KN_TRY((VMF_Mod<RT, LT>(sp)));
    KN_FAST_MOD(KN_MOD_OP)
#undef KN_MOD_OP
op_andbb:
    sp = VMF_LogicBB<0>(sp);
    KN_NEXT();
op_orbb:
    sp = VMF_LogicBB<1>(sp);
    KN_NEXT();
op_xorbb:
    sp = VMF_LogicBB<2>(sp);
    KN_NEXT();
op_andii:
    sp = VMF_BitsII<0>(sp);
    KN_NEXT();
op_orii:
    sp = VMF_BitsII<1>(sp);
    KN_NEXT();
op_xorii:
    sp = VMF_BitsII<2>(sp);
    KN_NEXT();
op_notb:
    sp = VMF_NotB(sp);
    KN_NEXT();
op_b:
    pc = fast + KN_IN.aux;
    KN_NEXT();
op_bt: {
    int32_t c = VM_LoadI(sp);
    sp += 4;
    if (c) pc = fast + KN_IN.aux;
    KN_NEXT();
}
op_bf: {
    int32_t c = VM_LoadI(sp);
    sp += 4;
    if (!c) pc = fast + KN_IN.aux;
    KN_NEXT();
}
op_dup4:
    KN_ROOM();
    if (sp - 4 < low) goto op_handler;
    std::memcpy(sp - 4, sp, 4);
    sp -= 4;
    KN_NEXT();
op_dup8:
    KN_ROOM();
    if (sp - 8 < low) goto op_handler;
    std::memcpy(sp - 8, sp, 8);
    sp -= 8;
    KN_NEXT();
op_popz4:
    sp += 4;
    KN_NEXT();
op_popz8:
    sp += 8;
    KN_NEXT();
op_popzv: {
    // Values that own nothing to release (and are set) just go.
    uint32_t k = VM_KindAt(sp);
    if (k == VALUE_UNSET || k == VALUE_STRING || k == VALUE_PTR) goto op_handler;
    sp += 16;
    KN_NEXT();
}
op_conviv:
    KN_ROOM();
    sp = VMF_ConvIntToVar(sp);
    KN_NEXT();
op_convvi:
    KN_TRY(VMF_ConvVarToInt(sp));
op_convvb:
    KN_TRY(VMF_ConvVarToBool(sp));
op_convvd:
    KN_TRY(VMF_ConvVarToDouble(sp));
op_convdv:
    KN_ROOM();
    sp = VMF_ConvDoubleToVar(sp);
    KN_NEXT();
op_convbv:
    KN_ROOM();
    sp = VMF_ConvBoolToVar(sp);
    KN_NEXT();
op_pushlocal:
    KN_ROOM();
    KN_TRY(VMF_PushLocal(VM_SlotCell(ctx, KN_IN.aux), sp));
op_poplocal:
    KN_TRY(VMF_PopLocalPlain(VM_KnownSlot(ctx, KN_IN.aux), sp));
op_poplocalelement:
    KN_TRY(VMF_PopLocalElement(VM_KnownSlot(ctx, KN_IN.aux), sp));
op_poplocalint:
    KN_TRY(VMF_PopLocalIntPlain(VM_KnownSlot(ctx, KN_IN.aux), sp));
op_pusharg:
    KN_ROOM();
    sp = VMF_PushArg((int32_t)KN_IN.aux, sp, ctx);
    KN_NEXT();
op_pushstackfield:
    KN_TRY(VMF_PushStackField((int32_t)KN_IN.aux, sp));
op_popstackfield:
    KN_TRY(VMF_PopStackField((int32_t)KN_IN.aux, sp));
op_pushlocalelement:
    KN_ROOM();
    KN_TRY(VMF_PushLocalElement(VM_SlotCell(ctx, KN_IN.aux), sp));
op_pushloc:
    KN_ROOM();
    KN_TRY(VMF_PushSlotCopy(VM_SlotCell(ctx, KN_IN.aux), sp));
op_pushglb:
    KN_ROOM();
    KN_TRY(VMF_PushSlotCopy(VM_FindVarCell(VM_GlobalObject(), (int32_t)KN_IN.aux), sp));
op_pushobjvar:
    KN_ROOM();
    KN_TRY(VMF_PushObjVar(VM_VarTarget(ctx, (int32_t)(KN_IN.aux >> 32)), (int32_t)(uint32_t)KN_IN.aux, sp));
op_popobjvar:
    KN_TRY(VMF_PopObjVar(VM_VarTarget(ctx, (int32_t)(KN_IN.aux >> 32)), (int32_t)(uint32_t)KN_IN.aux, sp));
op_callscript: {
    // A script that exists: straight into the call (a missing one is the
    // handler's to report).
    int32_t n = (int32_t)KN_IN.aux;
    CScript* s = (uint32_t)n < (uint32_t)g_ScriptTable.count ? g_ScriptTable.items[n] : nullptr;
    if (__builtin_expect(!s || !s->m_pCode, 0)) goto op_handler;
    {
        // (The quick call wants more room than KN_ROOM, so it tests first.)
        const int32_t start = CallScriptLean(s->m_pCode, (int32_t)(KN_IN.word & 0xffff), sp, ctx, (int32_t)(pc - fast), low);
        if (__builtin_expect(start >= 0, 1)) {
            // Nothing ran that could post a resume or grow the stack.
            sp = reinterpret_cast<uint8_t*>(ctx->frame);
            fast = ctx->buffer->m_pFast;
            pc = fast + start;
            KN_NEXT();
        }
    }
    KN_ROOM();
    ctx->index = (int32_t)(pc - fast);
    spOut = sp;
    sp = CallCodeImpl(s->m_pCode, (int32_t)(KN_IN.word & 0xffff), sp, ctx, nullptr);
    goto after_call;
}
op_callbuiltin:
    KN_ROOM();
    ctx->index = (int32_t)(pc - fast);
    spOut = sp;
    sp = CallBuiltinImpl((int32_t)KN_IN.aux, (int32_t)(KN_IN.word & 0xffff), sp, ctx);
    goto after_call;
op_ret: {
    if (__builtin_expect(ctx->depth <= 0, 0)) {
        // The bottom code's return: the value stays as the run's result.
        ctx->index = ctx->buffer->m_numInsns;
        spOut = sp;
        return;
    }
    const uint32_t rt = VM_Type1(KN_IN.word);
    RValue v = rt == eVMT_Var ? VM_LoadRV(sp) : ReturnValue(rt, sp);
    if (uint8_t* r = ReturnLean(ctx, v); __builtin_expect(r != nullptr, 1)) {
        sp = r;
        fast = ctx->buffer->m_pFast;
        pc = fast + ctx->index;
        low = ctx->stackLow;
        KN_NEXT();
    }
    ctx->index = (int32_t)(pc - fast);
    spOut = sp;
    uint8_t* e = PopFrameImpl(ctx);
    VM_StoreRV(e - 16, v);
    sp = e - 16;
    goto reload;
}

    // Fused runs. Each checks everything it needs before it changes
    // anything; when a check fails, the head runs as its own instruction
    // (and the rest of the run after it), so errors, their lines and
    // exceptions come from the plain operations exactly as unfused.
fused_plain:
    goto* kOps[KN_IN.plain];
#define KN_FSRC(SRC) ((SRC) == 0 ? VM_SlotCell(ctx, KN_IN.aux) : VM_ArgCell(ctx, (int32_t)KN_IN.aux))
#define KN_FCONST(C, rec, out)                      \
    do {                                            \
        if ((C) == 'i') out = (double)(int32_t)(rec).aux; \
        else std::memcpy(&out, &(rec).aux, 8);      \
    } while (0)
#define KN_FUSED_ARITH_OP(name, SRC, OP, C, END)                                                          \
    op_##name: {                                                                                      \
        const RValue* a_ = KN_FSRC(SRC);                                                              \
        if ((OP) == 0 && (C) == 'v' && (END) == 1 && (SRC) == 0 && a_ && a_->Kind() == VALUE_STRING) { \
            /* s = s + t: onto the end of s's own string when s alone holds it. */                    \
            const RValue* b_ = VM_SlotCell(ctx, pc[0].aux);                                           \
            if (pc[2].aux != KN_IN.aux || !b_ || b_->Kind() != VALUE_STRING || !b_->pString ||        \
                !SharedString_AppendInPlace(a_->pString, b_->pString->Text(),                         \
                                            (uint32_t)b_->pString->Length()))                         \
                goto fused_plain;                                                                     \
            const_cast<RValue*>(a_)->flags = 0;                                                       \
            pc += 3;                                                                                  \
            KN_NEXT();                                                                                \
        }                                                                                             \
        if (__builtin_expect(!a_ || a_->Kind() != VALUE_REAL, 0)) goto fused_plain;                   \
        double r_;                                                                                    \
        if ((C) != 'v') {                                                                             \
            KN_FCONST(C, pc[0], r_);                                                                  \
        } else {                                                                                      \
            const RValue* b_ = VM_SlotCell(ctx, pc[0].aux);                                           \
            if (__builtin_expect(!b_ || b_->Kind() != VALUE_REAL, 0)) goto fused_plain;               \
            r_ = b_->val;                                                                             \
        }                                                                                             \
        double v_ = VM_RealOp<OP>(a_->val, r_);                                                       \
        if ((END) == 1) {                                                                             \
            /* Back into the source local: its cell (the call's slot now) holds a real, owning */    \
            /* nothing, so the pop is a move into it. */                                              \
            RValue* z_ = const_cast<RValue*>(a_);                                                     \
            if ((SRC) != 0 || pc[2].aux != KN_IN.aux) {                                               \
                z_ = VM_KnownSlot(ctx, pc[2].aux);                                                    \
                if (__builtin_expect(!z_ || RValue_IsOwningKind(z_->kind) || z_->Kind() == VALUE_PTR, 0)) \
                    goto fused_plain;                                                                 \
            }                                                                                         \
            VM_StoreReal16(reinterpret_cast<uint8_t*>(z_), v_, 0);                                    \
            pc += 3;                                                                                  \
        } else {                                                                                      \
            KN_ROOM();                                                                                \
            sp -= 16;                                                                                 \
            VM_StoreReal16(sp, v_, 0);                                                                \
            pc += 2;                                                                                  \
        }                                                                                             \
        KN_NEXT();                                                                                    \
    }
    KN_FUSED_ARITH(KN_FUSED_ARITH_OP)
#undef KN_FUSED_ARITH_OP
#define KN_FUSED_CMPBR_OP(name, SRC, C, T)                                                               \
    op_##name: {                                                                                     \
        const RValue* a_ = KN_FSRC(SRC);                                                             \
        if (__builtin_expect(!a_ || a_->Kind() != VALUE_REAL, 0)) goto fused_plain;                  \
        double r_;                                                                                   \
        KN_FCONST(C, pc[0], r_);                                                                     \
        double d_ = a_->val - r_;                                                                    \
        if (__builtin_expect(d_ != d_, 0)) goto fused_plain;                                         \
        if (VM_MaskAnswer((uint32_t)pc[1].aux, VM_RealSign(d_, g_CompareEpsilon)) == (T)) pc = fast + pc[2].aux; \
        else pc += 3;                                                                                \
        KN_NEXT();                                                                                   \
    }
    KN_FUSED_CMPBR(KN_FUSED_CMPBR_OP)
#undef KN_FUSED_CMPBR_OP
#define KN_FUSED_SETBR_OP(name, RT, LT, T)                          \
    op_##name: {                                                    \
        uint8_t* r_ = VMF_Set<RT, LT>((uint32_t)KN_IN.aux, sp);     \
        if (__builtin_expect(!r_, 0)) goto fused_plain;             \
        int32_t c_ = VM_LoadI(r_);                                  \
        sp = r_ + 4;                                                \
        if (c_ == (T)) pc = fast + pc[0].aux;                       \
        else pc += 1;                                               \
        KN_NEXT();                                                  \
    }
    KN_FUSED_SETBR(KN_FUSED_SETBR_OP)
#undef KN_FUSED_SETBR_OP
op_FLocFieldPush: {
    ZQObjectBase* o_ = VMF_LocalStruct(VM_KnownSlot(ctx, KN_IN.aux));
    if (__builtin_expect(!o_, 0)) goto fused_plain;
    KN_ROOM();
    if (__builtin_expect(!VMF_FieldRead(o_, (int32_t)pc[0].aux, sp - 16), 0)) goto fused_plain;
    VMF_StructCopyBarrier(o_);
    sp -= 16;
    pc += 1;
    KN_NEXT();
}
op_FLocFieldPop: {
    ZQObjectBase* o_ = VMF_LocalStruct(VM_KnownSlot(ctx, KN_IN.aux));
    if (__builtin_expect(!o_ || !VMF_FieldWrite(o_, (int32_t)pc[0].aux, sp), 0)) goto fused_plain;
    VMF_StructCopyBarrier(o_);
    sp += 16;
    pc += 1;
    KN_NEXT();
}
    // By-name member runs: the builtin's result for a set own member of a
    // struct in a local, reached directly (arguments and result never made).
    // The same with the struct in a variable of self or global, found as the
    // push finds it. That push copies the struct with no collector root on
    // top, so unlike a local's it sets no barrier.
#define KN_BYNAME_GET(object, barrier)                                                                     \
    if (__builtin_expect((uint64_t)pc[0].aux != VM_ByNameStamp() || g_VMProfiling, 0)) goto byname_plain; \
    KN_ROOM();                                                                                            \
    ZQObjectBase* o_ = (object);                                                                          \
    RValue* c_ = VMF_ByNameCell(o_, (int32_t)(KN_IN.aux >> 32));                                          \
    if (__builtin_expect(!c_, 0)) goto fused_plain;                                                       \
    const uint32_t k_ = c_->Kind();                                                                       \
    if (k_ == VALUE_UNSET || k_ == VALUE_ARRAY || k_ == VALUE_OBJECT) goto fused_plain;                   \
    if (barrier) VMF_StructCopyBarrier(o_);                                                               \
    sp -= 16;                                                                                             \
    VM_StoreCopy(sp, c_);                                                                                 \
    pc += 3;                                                                                              \
    KN_NEXT();
#define KN_BYNAME_SET(object, barrier)                                                                     \
    if (__builtin_expect((uint64_t)pc[0].aux != VM_ByNameStamp() || g_VMProfiling, 0)) goto byname_plain; \
    ZQObjectBase* o_ = (object);                                                                          \
    RValue* c_ = VMF_ByNameCell(o_, (int32_t)(KN_IN.aux >> 32));                                          \
    if (__builtin_expect(!c_, 0)) goto fused_plain;                                                       \
    const uint32_t vk_ = VM_KindAt(sp);                                                                   \
    if (vk_ == VALUE_ARRAY || vk_ == VALUE_OBJECT || RValue_IsOwningKind(c_->kind) ||                     \
        c_->Kind() == VALUE_PTR)                                                                          \
        goto fused_plain;                                                                                 \
    if (barrier) VMF_StructCopyBarrier(o_);                                                               \
    std::memcpy(static_cast<void*>(c_), sp, 16); /* a move: the stack gives up the value */               \
    sp += 16;                                                                                             \
    pc += 4;                                                                                              \
    KN_NEXT();
#define KN_VARSTRUCT(rec) \
    VMF_VarStruct(VM_FindVarCell(VM_VarTarget(ctx, (int32_t)((rec).aux >> 32)), (int32_t)(uint32_t)(rec).aux))
op_FStructGet: {
    KN_BYNAME_GET(VMF_LocalStruct(VM_KnownSlot(ctx, pc[1].aux)), true)
}
op_FStructSet: {
    KN_BYNAME_SET(VMF_LocalStruct(VM_KnownSlot(ctx, pc[1].aux)), true)
}
op_FVarStructGet: {
    KN_BYNAME_GET(KN_VARSTRUCT(pc[1]), false)
}
op_FVarStructSet: {
    KN_BYNAME_SET(KN_VARSTRUCT(pc[1]), false)
}
#undef KN_VARSTRUCT
#undef KN_BYNAME_SET
#undef KN_BYNAME_GET
byname_plain:
    if (!g_VMProfiling) VM_ByNameResolve(const_cast<VMFastInsn*>(pc - 1));
    goto fused_plain;

    // A local that may take a real computed by a run: known to the call and
    // owning nothing (as the plain pop requires).
#define KN_FDEST(rec)                                                                                      \
    ({                                                                                                     \
        RValue* z_ = VM_KnownSlot(ctx, (rec).aux);                                                         \
        if (__builtin_expect(!z_ || RValue_IsOwningKind(z_->kind) || z_->Kind() == VALUE_PTR, 0)) goto fused_plain; \
        z_;                                                                                                \
    })
#define KN_FREAL(cell)                                                                         \
    ({                                                                                         \
        const RValue* r_ = (cell);                                                             \
        if (__builtin_expect(!r_ || r_->Kind() != VALUE_REAL, 0)) goto fused_plain;            \
        r_->val;                                                                               \
    })
    // Step and test of a counting loop. The new value and the test are both
    // worked out before the store, so a declining test (NaN) leaves the run
    // to the plain instructions from its start.
#define KN_FUSED_STEP_OP(name, OP, S, L, T)                                                               \
    op_##name: {                                                                                      \
        /* One local throughout: a real in a cell the call has reached owns nothing, so the store */ \
        /* the plain pop makes is a move into the same cell. */                                      \
        RValue* z_ = VM_KnownSlot(ctx, KN_IN.aux);                                                    \
        const double a_ = KN_FREAL(z_);                                                               \
        double s_, n_;                                                                                \
        KN_FCONST(S, pc[0], s_);                                                                      \
        const double v_ = VM_RealOp<OP>(a_, s_);                                                      \
        if ((L) != 'v') {                                                                             \
            KN_FCONST(L, pc[4], n_);                                                                  \
        } else {                                                                                      \
            /* the limit as the plain push would read it: after the store */                         \
            const RValue* nc_ = VM_SlotCell(ctx, pc[4].aux);                                          \
            n_ = nc_ == z_ ? v_ : KN_FREAL(nc_);                                                      \
        }                                                                                             \
        const double d_ = v_ - n_;                                                                    \
        if (__builtin_expect(d_ != d_, 0)) goto fused_plain;                                          \
        VM_StoreReal16(reinterpret_cast<uint8_t*>(z_), v_, 0);                                        \
        if (VM_MaskAnswer((uint32_t)pc[5].aux, VM_RealSign(d_, g_CompareEpsilon)) != (T)) pc += 7;    \
        else if (KN_IN.pad) pc = CountingLoop(ctx, fast + pc[6].aux, pc - 1);                         \
        else pc = fast + pc[6].aux;                                                                   \
        KN_NEXT();                                                                                    \
    }
    KN_FUSED_STEP(KN_FUSED_STEP_OP)
#undef KN_FUSED_STEP_OP
#define KN_FUSED_CMPLL_OP(name, T)                                                                        \
    op_##name: {                                                                                      \
        const double a_ = KN_FREAL(VM_SlotCell(ctx, KN_IN.aux));                                      \
        const double b_ = KN_FREAL(VM_SlotCell(ctx, pc[0].aux));                                      \
        const double d_ = a_ - b_;                                                                    \
        if (__builtin_expect(d_ != d_, 0)) goto fused_plain;                                          \
        if (VM_MaskAnswer((uint32_t)pc[1].aux, VM_RealSign(d_, g_CompareEpsilon)) == (T)) pc = fast + pc[2].aux; \
        else pc += 3;                                                                                 \
        KN_NEXT();                                                                                    \
    }
    KN_FUSED_CMPLL(KN_FUSED_CMPLL_OP)
#undef KN_FUSED_CMPLL_OP
    // v = v OP constant on a variable of self, other or global: the push
    // finds the cell through the object and its prototypes, the pop writes
    // the object's own; when the cell read is the object's own real, the
    // pop's cell is that one and the store goes straight into it.
#define KN_FUSED_VARC_OP(name, OP, C)                                                            \
    op_##name: {                                                                             \
        RValue* c_ = OwnVarReal(VM_VarTarget(ctx, (int32_t)(KN_IN.aux >> 32)), (int32_t)(uint32_t)KN_IN.aux); \
        if (__builtin_expect(!c_, 0)) goto fused_plain;                                      \
        double k_;                                                                           \
        KN_FCONST(C, pc[0], k_);                                                             \
        VM_StoreReal16(reinterpret_cast<uint8_t*>(c_), VM_RealOp<OP>(c_->val, k_), 0);        \
        pc += 3;                                                                             \
        KN_NEXT();                                                                           \
    }
    KN_FUSED_VARC(KN_FUSED_VARC_OP)
#undef KN_FUSED_VARC_OP
#define KN_FUSED_ACC_OP(name, OP1, C, OP2)                                          \
    op_##name: {                                                                \
        const double a_ = KN_FREAL(VM_SlotCell(ctx, KN_IN.aux));                \
        const double b_ = KN_FREAL(VM_SlotCell(ctx, pc[0].aux));                \
        double c_;                                                              \
        KN_FCONST(C, pc[1], c_);                                                \
        const double t_ = VM_Rounded(VM_RealOp<OP1>(b_, c_));                   \
        RValue* z_ = KN_FDEST(pc[4]);                                           \
        VM_StoreReal16(reinterpret_cast<uint8_t*>(z_), VM_RealOp<OP2>(a_, t_), 0); \
        pc += 5;                                                                \
        KN_NEXT();                                                              \
    }
    KN_FUSED_ACC(KN_FUSED_ACC_OP)
#undef KN_FUSED_ACC_OP
    // q.h = o.f OP p.g with real members of structs in locals. The pushes of
    // the structs stand for copies, so each struct gets the barrier once.
#define KN_FUSED_FIELDOP_OP(name, OP)                                                                     \
    op_##name: {                                                                                      \
        ZQObjectBase* o_ = VMF_LocalStruct(VM_KnownSlot(ctx, KN_IN.aux));                             \
        ZQObjectBase* p_ = VMF_LocalStruct(VM_KnownSlot(ctx, pc[1].aux));                             \
        ZQObjectBase* q_ = VMF_LocalStruct(VM_KnownSlot(ctx, pc[4].aux));                             \
        if (__builtin_expect(!o_ || !p_ || !q_, 0)) goto fused_plain;                                 \
        const int32_t fid_ = (int32_t)pc[0].aux, gid_ = (int32_t)pc[2].aux, hid_ = (int32_t)pc[5].aux; \
        bool own_;                                                                                    \
        RValue* fc_ = FieldRealCell(o_, fid_, &own_);                                                 \
        const RValue* gc_ = FieldRealCell(p_, gid_, nullptr);                                         \
        if (__builtin_expect(!fc_ || !gc_, 0)) goto fused_plain;                                      \
        const double v_ = VM_RealOp<OP>(fc_->val, gc_->val);                                          \
        VMF_StructCopyBarrier(o_);                                                                    \
        if (p_ != o_) VMF_StructCopyBarrier(p_);                                                      \
        if (q_ != o_ && q_ != p_) VMF_StructCopyBarrier(q_);                                          \
        if (fid_ < 10000 || gid_ < 10000) ArrayIndexError_Clear();                                    \
        if (q_ == o_ && hid_ == fid_ && own_) {                                                       \
            /* the member just read is the struct's own plain cell: written in place */              \
            VM_StoreReal16(reinterpret_cast<uint8_t*>(fc_), v_, 0);                                   \
        } else {                                                                                      \
            alignas(16) uint8_t w_[16];                                                               \
            VM_StoreReal16(w_, v_, 0);                                                                \
            if (__builtin_expect(!VMF_FieldWrite(q_, hid_, w_), 0)) goto fused_plain;                 \
        }                                                                                             \
        pc += 6;                                                                                      \
        KN_NEXT();                                                                                    \
    }
    KN_FUSED_FIELDOP(KN_FUSED_FIELDOP_OP)
#undef KN_FUSED_FIELDOP_OP
    // a[j]: the index goes just below the stack, where the plain conversion
    // would leave it, and the plain element operation takes it from there.
op_FElemPush: {
    const double j_ = KN_FREAL(VM_SlotCell(ctx, KN_IN.aux));
    KN_ROOM();
    VM_StoreI(sp - 4, VM_RealToInt32(j_));
    uint8_t* r_ = VMF_PushLocalElement(VM_SlotCell(ctx, pc[1].aux), sp - 4);
    if (__builtin_expect(!r_, 0)) goto fused_plain;
    sp = r_;
    pc += 2;
    KN_NEXT();
}
op_FElemPop: {
    const int32_t j_ = VM_RealToInt32(KN_FREAL(VM_SlotCell(ctx, KN_IN.aux)));
    RValue* a_ = VM_KnownSlot(ctx, pc[1].aux);
    VM_StoreI(sp - 4, j_);
    uint8_t* r_ = VMF_PopLocalElement(a_, sp - 4);
    if (!r_) r_ = AppendLocalElement(a_, j_, sp);
    if (__builtin_expect(!r_, 0)) goto fused_plain;
    sp = r_;
    pc += 2;
    KN_NEXT();
}
#define KN_FUSED_ELEMACC_OP(name, OP)                                                                         \
    op_##name: {                                                                                          \
        const double s_ = KN_FREAL(VM_SlotCell(ctx, KN_IN.aux));                                          \
        const double j_ = KN_FREAL(VM_SlotCell(ctx, pc[0].aux));                                          \
        const double e_ = KN_FREAL(VMF_LocalElementReal(VM_SlotCell(ctx, pc[2].aux), VM_RealToInt32(j_))); \
        RValue* z_ = KN_FDEST(pc[4]);                                                                     \
        VM_StoreReal16(reinterpret_cast<uint8_t*>(z_), VM_RealOp<OP>(s_, e_), 0);                         \
        pc += 5;                                                                                          \
        KN_NEXT();                                                                                        \
    }
    KN_FUSED_ELEMACC(KN_FUSED_ELEMACC_OP)
#undef KN_FUSED_ELEMACC_OP
op_FPushStr: {
    // What conv.s.v makes of the pushed constant: the shared string, no flags.
    KN_ROOM();
    RValue v_;
    v_.pString = Code_StringConstant((int32_t)KN_IN.aux);
    v_.flags = 0;
    v_.kind = VALUE_STRING;
    sp -= 16;
    VM_StoreRV(sp, v_);
    pc += 1;
    KN_NEXT();
}
op_FLocAppendStr: {
    // s = s + "t" for a local whose string only it holds: the constant's text
    // goes onto the end of that string's own block. Anything else (a shared
    // string, another kind, a local not reached yet) runs the plain records.
    RValue* c_ = VM_KnownSlot(ctx, KN_IN.aux);
    if (__builtin_expect(!c_ || c_->Kind() != VALUE_STRING, 0)) goto fused_plain;
    int len_ = 0;
    const char* t_ = Code_GetString((int32_t)pc[0].aux, &len_);
    if (!t_ || !SharedString_AppendInPlace(c_->pString, t_, (uint32_t)len_)) goto fused_plain;
    c_->flags = 0;
    pc += 4;
    KN_NEXT();
}
op_FCall2: {
    // Both pushes are checked before either is made; then the call goes as
    // the plain call record would.
    KN_ROOM();
    if (VMCallSite* site_ = LiveSite(SiteOf(ctx, pc[1])); site_ && !((uintptr_t)sp & 7)) {
        if (FastCall2(ctx, pc - 1, sp, site_, KN_IN.pad)) {
            // The tail, read again after the call (no register keeps it).
            const uint32_t tail_ = KN_IN.pad >> 2;
            if (tail_ == eCallTail_PopZ && __builtin_expect(VM_KindAt(sp - 16) == VALUE_REAL, 1)) {
                pc += 3;  // the real answer dropped: the stack as it was
                KN_NEXT();
            }
            const VMCallStep st_ = CallTail(ctx, tail_, pc + 2, sp - 16);
            sp = st_.sp;
            pc = st_.pc;
            KN_NEXT();
        }
    }
fcall2_plain:
    const RValue* x_ = VMF_CallArgCell(ctx, KN_IN, KN_IN.pad & 1);
    const RValue* y_ = VMF_CallArgCell(ctx, pc[0], KN_IN.pad & 2);
    if (__builtin_expect(!x_ || !y_, 0)) goto fused_plain;
#define KN_CALLARG(c, var)                                                 \
    do {                                                                   \
        if (var) {                                                         \
            sp -= 16;                                                      \
            VM_StoreCopy(sp, c);                                           \
        } else {                                                           \
            sp = VMF_PushLocal(const_cast<RValue*>(c), sp);                \
        }                                                                  \
    } while (0)
    KN_CALLARG(x_, KN_IN.pad & 1);
    KN_CALLARG(y_, KN_IN.pad & 2);
#undef KN_CALLARG
    pc += 2;
    ctx->index = (int32_t)(pc - fast);
    spOut = sp;
    sp = CallBuiltinImpl((int32_t)pc[-1].aux, 2, sp, ctx);
    goto after_call;
}
op_FCall2LGZ: {
    // FCall2's common road for a local and a global, the answer dropped, for
    // a lean fast form found under the current generation (anything else,
    // or a site to find again, goes FCall2's way).
    KN_ROOM();
    VMCallSite* const site_ = SiteOf(ctx, pc[1]);
    if (__builtin_expect(site_->lean != g_BuiltinGeneration || ((uintptr_t)sp & 7), 0)) goto op_FCall2;
    {
        const RValue* x_ = LocalArgCell(ctx, KN_IN);
        const RValue* y_ = x_ ? SiteVarCell(ctx, site_, 1, pc[0]) : nullptr;
        if (__builtin_expect(y_ != nullptr, 1)) {
            const RValue* argv_[2] = {y_, x_};
            if (site_->fast(VMF_ResultSlot(sp), 2, argv_)) {
                if (__builtin_expect(VM_KindAt(sp - 16) == VALUE_REAL, 1)) {
                    pc += 3;  // the real answer dropped: the stack as it was
                    KN_NEXT();
                }
                // (The tail reads the answer afresh: the test above then
                // keeps no register for it.)
                asm volatile("" ::: "memory");
                const VMCallStep st_ = CallTail(ctx, eCallTail_PopZ, pc + 2, sp - 16);
                sp = st_.sp;
                pc = st_.pc;
                KN_NEXT();
            }
        }
    }
    goto fcall2_plain;
}
op_FCallN: {
    // The fast form reads the arguments where they lie once every one is
    // found. Otherwise they are pushed one by one as the plain records
    // would push them; one that needs its record's full road (an unset
    // local, a variable of another kind) continues unfused from that record,
    // after the pushes before it, exactly as the plain run would be there.
    KN_ROOM();
    const int32_t argc_ = KN_IN.pad & 63;
    const VMFastInsn* r_ = pc - 1;
    const VMFastInsn& call_ = r_[KN_IN.span - 1 - (KN_IN.pad >> 6 != eCallTail_None)];
    if (VMCallSite* site_ = SiteOf(ctx, call_); SiteMayBeFast(site_)) {
        if (const VMCallStep st_ = kFastCallN[KN_IN.pad >> 6](ctx, pc - 1, sp, site_); st_.sp) {
            sp = st_.sp;
            pc = st_.pc;
            KN_NEXT();
        }
    }
    for (int32_t i = 0; i < argc_; ++i) {
        uint8_t* s_;
        if (r_->plain == eFop_PushLocal) {
            s_ = VMF_PushLocal(VM_SlotCell(ctx, r_->aux), sp);
            if (__builtin_expect(!s_, 0)) goto fcalln_resume;
            r_ += 1;
        } else if (r_->plain == eFop_PushObjVar) {
            s_ = VMF_PushObjVar(VM_VarTarget(ctx, (int32_t)(r_->aux >> 32)), (int32_t)(uint32_t)r_->aux, sp);
            if (__builtin_expect(!s_, 0)) goto fcalln_resume;
            r_ += 1;
        } else {
            double d_;
            KN_FCONST(r_[1].plain == eFop_ConvIV ? 'i' : 'd', *r_, d_);
            s_ = sp - 16;
            VM_StoreReal16(s_, d_, 0);
            r_ += 2;
        }
        sp = s_;
    }
    pc = &call_ + 1;
    ctx->index = (int32_t)(pc - fast);
    spOut = sp;
    sp = CallBuiltinImpl((int32_t)call_.aux, argc_, sp, ctx);
    goto after_call;
fcalln_resume:
    pc = r_ + 1;
    goto* kOps[r_->plain];
}
#undef KN_FREAL
#undef KN_FDEST
#undef KN_FCONST
#undef KN_FSRC
#undef KN_TRY
#undef KN_ROOM
#undef KN_IN
#undef KN_NEXT
}

// Debugging loop: decodes every word itself, lets the debugger step and pause.
void RunDebugLoop(VMExec* ctx, uint8_t*& sp) {
    for (;;) {
        if (ctx->index >= ctx->NumInsns()) {
            if (ctx->finished || ctx->depth <= 0) return;
            uint8_t* end = VM_PopFrame(ctx);
            RValue z;
            RValue_InitReal(&z, 0.0);
            sp = end - 16;
            VM_StoreRV(sp, z);
            continue;
        }
        if (sp < ctx->stackLow) sp = VM_GrowStack(sp, ctx, 0);
        int32_t pc = ctx->buffer->m_pOffsets[ctx->index];
        ctx->current = pc;
        ctx->index++;
        g_VMInsnCount++;
        const uint32_t* words = ctx->Words();
        uint32_t word = words[pc >> 2];
        bool brk = false;
        if (g_VMDebugger.isConnected && g_VMDebugger.isConnected()) {
            VMDebugStepState& st = g_DebugStepState;
            if (st.mode >= 0) {
                // Code without line information is one line.
                VMBuffer* lines = ctx->LineInfo();
                int32_t line = lines ? LineTable_GetLine(LineTable_Find(lines, pc), ctx->Source(), nullptr) : -1;
                int32_t depth = 0;
                for (VMExec* c = ctx; c; c = c->prev) depth += c->depth + 1;
                if (!(ctx->code == st.code && line == st.line)) {
                    if (st.mode == 0) brk = true;
                    else if (st.mode == 1) brk = depth <= st.depth;
                    else if (st.mode == 2) brk = depth <= st.depth && ctx->code != st.code;
                }
            }
            if (st.pauseRequested) brk = true;
        }
        const uint32_t* w = words + (pc >> 2);
        if (brk) {
            // Pause before the instruction (the break word), then run it.
            g_DebugStepState.mode = -1;
            g_DebugStepState.pauseRequested = false;
            sp = DoBreak(0xff0f0000u, sp, w + 1, ctx, false);
            g_pCurrentExec = ctx;
        }
        sp = g_VMHandlers[VM_Op(word)](word, sp, w + 1, ctx);
        g_pCurrentExec = ctx;
        if (g_VMResume.pending) {
            if (g_VMResume.target != ctx) return;
            sp = ctx->Top() - g_VMResume.stackPos - 16;
            std::memcpy(sp, g_VMResume.value, 16);
            g_VMResume.pending = false;
            g_ArgCount = ctx->argc = g_VMResume.argc;
            g_Args = ctx->args = reinterpret_cast<RValue*>(ctx->Top() - g_VMResume.argsDist);
        }
    }
}

void RunWith(VMExec* ctx, RValue* result, void (*loop)(VMExec*, uint8_t*&)) {
    g_VMRunCount++;
    uint8_t* sp = reinterpret_cast<uint8_t*>(ctx->frame);
    const int32_t bottomDist = VM_DistFromTop(ctx, sp);  // the block may move while running
    g_pCurrentExec = ctx;
    for (;;) {
        try {
            loop(ctx, sp);
            break;
        } catch (ZQKNLException& e) {
            g_pCurrentExec = ctx;
            if (!VM_HasTryHandlerFrom(ctx)) throw;
            int depth = GC_RootDepth();
            JS_Throw(e.m_value);
            if (g_VMResume.pending && g_VMResume.target == ctx) {
                sp = ctx->Top() - g_VMResume.stackPos - 16;
                std::memcpy(sp, g_VMResume.value, 16);
                g_VMResume.pending = false;
                g_ArgCount = ctx->argc = g_VMResume.argc;
                g_Args = ctx->args = reinterpret_cast<RValue*>(ctx->Top() - g_VMResume.argsDist);
                int want = g_VMResume.rootDepth;
                if (want >= 0 && GC_RootDepth() > want) GC_PopRoots(GC_RootDepth() - want);
                (void)depth;
                continue;
            }
            break;
        }
    }
    uint8_t* bottom = ctx->Top() - bottomDist;
    if (sp < bottom && !ctx->finished && !g_VMResume.pending) {
        if (result) {
            RValue_Release(result);
            // The return has just stored the value, often as two 8-byte
            // halves (value, then flags and kind).
            CopyHalvesWhole(reinterpret_cast<uint8_t*>(result), sp);
        } else if (sp == bottom - 16) {
            VM_ReleaseAt(sp);
        }
    }
}

} // namespace

void VMExec::Run(RValue* result) { RunWith(this, result, RunLoop); }
void VMExec::RunDebug(RValue* result) { RunWith(this, result, RunDebugLoop); }

// ---------------------------------------------------------------------------
// Calls from native code.

bool VM_IsCallable(const RValue* v) {
    switch (v->Kind()) {
    case VALUE_OBJECT: return v->pObj && v->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF;
    case VALUE_REAL: case VALUE_INT32: case VALUE_INT64: case VALUE_BOOL: case VALUE_REF: {
        if (v->Kind() == VALUE_REF && RValue_RefType(v) != REFTYPE_SCRIPT) return false;
        bool ok;
        int32_t f = ValueToInt(*v, &ok);
        return ok && f >= 0 && (f < g_BuiltinTable.count || (f >= 100000 && Script_Exists(f)));
    }
    default: return false;
    }
}

namespace {
// A contiguous bit-for-bit copy of argc values given by pointer, on the
// native stack for the usual few.
struct PlainArgs {
    static constexpr int32_t kInline = 8;
    RValue inlineValues[kInline];
    std::vector<RValue> heap;
    RValue* values;
    PlainArgs(int32_t argc, RValue* const* args) {
        values = inlineValues;
        if (argc > kInline) {
            heap.resize((size_t)argc);
            values = heap.data();
        }
        for (int32_t i = 0; i < argc; i++) values[i] = *args[i];
    }
};
} // namespace

void VM_CallBuiltin(CInstance* self, CInstance* other, RValue* result, int32_t argc, int32_t index, RValue** args) {
    if (index < 0 || index >= g_BuiltinTable.count) return;
    PlainArgs copy(argc, args);
    RValue_Release(result);
    RValue_InitUndefined(result);
    RFunction* saved = g_CurrentBuiltin;
    g_CurrentBuiltin = &g_BuiltinTable.entries[index];
    Builtin_Invoke(&g_BuiltinTable.entries[index], *result, self, other, argc, copy.values);
    g_CurrentBuiltin = saved;
}

VMCallback::VMCallback(CInstance* self, CInstance* other, const RValue* callable)
    : m_self(self), m_other(other), m_callable(callable) {
    uint32_t k = callable->Kind();
    if (k == VALUE_OBJECT) {
        if (callable->pObj && callable->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF)
            m_method = static_cast<CScriptRef*>(callable->pObj);
        return;
    }
    if (k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL ||
        (k == VALUE_REF && RValue_RefType(callable) == REFTYPE_SCRIPT)) {
        bool ok;
        int32_t f = ValueToInt(*callable, &ok);
        if (!ok || f < 100000 || !Script_Exists(f)) return;
        CScript* s = Script_Get(f - 100000);
        if (s && s->m_pCode) m_scriptCode = s->m_pCode;
    }
}

VMCallback::~VMCallback() {
    if (m_ready) FreeContextStore(m_ctx);
}

bool VMCallback::Prepare(int32_t n) {
    if (m_ready) FreeContextStore(m_ctx);
    m_ready = false;
    VMExec& ctx = m_ctx;
    ClearAligned<offsetof(VMExec, slotInline)>(&ctx);
    const int32_t size = BottomBlockSize(n);
    bool fromPool = false;
    ctx.stack = AllocBlock(size, &fromPool);
    if (!ctx.stack) return false;
    ctx.stackSize = size;
    ctx.ownBlockFromPool = fromPool;
    ctx.top = ctx.stack + size;
    ctx.stackLow = ctx.stack + kVMStackMargin;
    InitSlotStore(ctx);
    m_ready = true;
    return true;
}

// A context kept between calls: every field of its header that a call can
// leave changed is set again below (the block and slot store fields are
// the ones it keeps). A field added to the header must be looked at here.
static_assert(offsetof(VMExec, slotInline) == 200, "VMCallback::Run sets up every field of a kept context");

__attribute__((always_inline)) inline void VMCallback::Run(CCode* code, CInstance* self, ZQObjectBase* scope,
                                                          RValue* result, int32_t argc, RValue** args) {
    RValue_Release(result);
    RValue_InitUndefined(result);
    if (__builtin_expect(m_busy, 0)) {
        Execute(code, self, m_other, result, nullptr, scope, argc, nullptr, args);
        return;
    }
    if (!code->m_pVM) return;
    if (__builtin_expect(g_VMTrace, 0)) g_pConsole->Output("script = %s\n", code->m_pName ? code->m_pName : "");
    if (!Runnable(code)) return;
    if (argc < 0) argc = 0;
    const int32_t n = std::max(argc, code->m_argCount);
    VMExec& ctx = m_ctx;
    if (__builtin_expect(!m_ready || ctx.stackSize < BottomNeed(n), 0) && !Prepare(n)) return;
    // The context as the last call left it (or as prepared): unlinked, at
    // depth 0, without locals. The rest of its state starts here as a new
    // context's would.
    ctx.next = nullptr;
    ctx.top = ctx.stack + ctx.stackSize;
    ctx.stackLow = ctx.stack + kVMStackMargin;
    ctx.reserved = 0;
    ctx.depth = 0;
    ctx.current = 0;
    ctx.finished = false;
    ctx.lazyLocals = false;
    ctx.cellLocals = false;
    ctx.lazyScope = nullptr;
    ctx.builtinArgsEnd = nullptr;
    ctx.slots = nullptr;
    struct Scope {
        BottomCall call;
        bool& busy;
        ~Scope() {
            call.Leave();
            busy = false;
        }
    } scope_{{ctx, nullptr, argc, n, g_ArgCount, g_Args, g_ArrayOwner}, m_busy};
    m_busy = true;
    EnterBottom(ctx, code, self, m_other, nullptr, scope, argc, n, nullptr, args);
    if (g_VMDebugLoop) ctx.RunDebug(result);
    else ctx.Run(result);
}

void VMCallback::Call(RValue* result, int32_t argc, RValue** args) {
    // The direct forms repeat VM_CallMethod's own steps for them.
    CCode* code = m_scriptCode;
    CInstance* self = m_self;
    ZQObjectBase* scope = nullptr;
    if (!code) {
        CScriptRef* m = m_method;
        if (m) code = m->m_callScript ? m->m_callScript->m_pCode : m->m_callCode;
        if (!code || (code->m_flags & kCodeFlagKeepLocals)) {
            VM_CallMethod(m_self, m_other, result, argc, m_callable, args);
            return;
        }
        if (m->m_boundSelf.Kind() == VALUE_OBJECT && m->m_boundSelf.pObj) self = VM_AsInstance(m->m_boundSelf.pObj);
        if (m->m_scope.Kind() == VALUE_OBJECT && !(code->m_flags & kCodeFlagNoLocals)) scope = m->m_scope.pObj;
    }
    Run(code, self, scope, result, argc, args);
}

void VM_CallMethod(CInstance* self, CInstance* other, RValue* result, int32_t argc, const RValue* callable,
                   RValue** args) {
    uint32_t k = callable->Kind();
    if (k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL ||
        (k == VALUE_REF && RValue_RefType(callable) == REFTYPE_SCRIPT)) {
        bool ok;
        int32_t f = ValueToInt(*callable, &ok);
        if (!ok || f < 0 || !(f < g_BuiltinTable.count || (f >= 100000 && Script_Exists(f)))) {
            Error_Raise("attempting to call invalid function with script index %d", f);
            return;
        }
        if (f < 100000) {
            VM_CallBuiltin(self, other, result, argc, f, args);
            return;
        }
        CScript* s = Script_Get(f - 100000);
        if (!s || !s->m_pCode) {
            Error_Raise("attempting to call invalid function with script index %d", f);
            return;
        }
        RValue_Release(result);
        RValue_InitUndefined(result);
        VM_ExecuteCall(s->m_pCode, self, other, result, nullptr, argc, args);
        return;
    }
    if (k != VALUE_OBJECT || !callable->pObj || callable->pObj->m_objectKind != OBJECT_KIND_SCRIPTREF) {
        Error_Raise("argument is not a method, unable to call");
        return;
    }
    auto* m = static_cast<CScriptRef*>(callable->pObj);
    CInstance* s = m->m_boundSelf.Kind() == VALUE_OBJECT && m->m_boundSelf.pObj ? VM_AsInstance(m->m_boundSelf.pObj) : self;
    RValue_Release(result);
    RValue_InitUndefined(result);
    if (m->m_callBuiltin && !m->m_callScript && !m->m_callCode) {
        PlainArgs copy(argc, args);
        m->m_callBuiltin(*result, s, other, argc, copy.values);
        return;
    }
    CCode* code = m->m_callScript ? m->m_callScript->m_pCode : m->m_callCode;
    if (!code) {
        Error_Raise("argument is not a method, unable to call");
        return;
    }
    ZQObjectBase* proto = m->m_scope.Kind() == VALUE_OBJECT ? m->m_scope.pObj : nullptr;
    if (!(code->m_flags & kCodeFlagKeepLocals)) {
        // The locals object (released when the call ends) is made only when
        // the code writes a local.
        VM_ExecuteCall(code, s, other, result, (code->m_flags & kCodeFlagNoLocals) ? nullptr : proto, argc, args);
        return;
    }
    std::vector<RValue> copy((size_t)std::max(argc, 1));
    for (int32_t i = 0; i < argc; i++) RValue_Copy(&copy[(size_t)i], args[i]);
    // A code that keeps its locals gets its object up front and leaves it
    // to the collector.
    ZQObjectBase* locals = (code->m_flags & kCodeFlagNoLocals) ? nullptr : VM_NewLocals(proto);
    VM_Execute(code, s, other, result, locals, argc, copy.data());
    for (int32_t i = 0; i < argc; i++) RValue_Release(&copy[(size_t)i]);
}
