// Entering the interpreter from native code: stack blocks, the bottom call
// of a context (VM_Execute), the loops' driver with exception resumption,
// the debugging loop, and calls of builtins and callbacks from engine code.
#include "vm/VM_Exec.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/PreStep.h"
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
void VM_FreeStackBlock(uint8_t* block, bool fromPool) { FreeBlock(block, fromPool); }
void VM_NoteStackBlockTaken() { s_blocksInUse++; }
void VM_FreeStackPool() {
    while (s_poolCount > 0) KN_FREE(s_pool[--s_poolCount]);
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
    bool savedPinned = g_ArgsPinned;

    // The argument array sits right below the top of the block, under one
    // spare value: its distance from the top survives growth.
    static int32_t ArgsDist(int32_t n) { return 16 + 16 * n; }

    // The frames and try records an escaping exception or an ended code left.
    __attribute__((always_inline)) static void EndFrames(VMExec& ctx) {
        while (__builtin_expect(ctx.depth > 0, 0) && ctx.frame && ctx.frame->callerBuffer) VM_PopFrame(&ctx);
        if (ctx.frame && __builtin_expect(ctx.frame->tryRecords != nullptr, 0)) VM_FreeTryRecords(ctx.frame);
    }
    // The call's locals and local cells.
    __attribute__((always_inline)) static void EndLocals(VMExec& ctx) {
        if (!ctx.localsSupplied && ctx.locals) VM_FreeLocals(ctx.locals);
        ctx.locals = nullptr;
        if (ctx.cellLocals && ctx.slotCount) ctx.ReleaseCells();
        ctx.slotCount = 0;
    }

    __attribute__((always_inline)) void Leave() {
        EndFrames(ctx);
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
        g_ArgsPinned = savedPinned;
        g_ArrayOwner = savedOwner;
        EndLocals(ctx);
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
    g_ArgsPinned = false;  // from here the context's calls say what the arguments are
    g_ArrayOwner = (int64_t)(intptr_t)self;
    ctx.args = g_Args;
    ctx.argc = n;
    auto* f = reinterpret_cast<VMFrame*>(argPos - sizeof(VMFrame));
    ClearAligned<sizeof(VMFrame)>(f);
    f->tag = kVMFrameTag;
    f->callerFrame = nullptr;
    f->callerArgc = n;
    f->callerArgs = reinterpret_cast<RValue*>(argPos);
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
        if (ctx.cellLocals && ctx.slotCount) ctx.PrimeCells();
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

// Inlined where the loop is known, so the event entry calls it directly; a
// null result drops the value a run returns where it lies.
__attribute__((always_inline)) inline void RunWith(VMExec* ctx, RValue* result, void (*loop)(VMExec*, uint8_t*&)) {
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

void VMExec::Run(RValue* result) { RunWith(this, result, VM_RunLoop); }
void VMExec::RunDebug(RValue* result) { RunWith(this, result, RunDebugLoop); }

// ---------------------------------------------------------------------------
// Calls from native code.

bool VM_IsCallable(const RValue* v) {
    switch (v->Kind()) {
    case VALUE_OBJECT: return v->pObj && v->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF;
    case VALUE_REAL: case VALUE_INT32: case VALUE_INT64: case VALUE_BOOL: case VALUE_REF: {
        if (v->Kind() == VALUE_REF && RValue_RefType(v) != REFTYPE_SCRIPT) return false;
        bool ok;
        int32_t f = VM_ValueToInt(*v, &ok);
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
        int32_t f = VM_ValueToInt(*callable, &ok);
        if (!ok || f < 100000 || !Script_Exists(f)) return;
        CScript* s = Script_Get(f - 100000);
        if (s && s->m_pCode) m_scriptCode = s->m_pCode;
    }
}

VMCallback::~VMCallback() {
    if (m_ready) FreeContextStore(m_ctx);
}

namespace {

// Gives a kept context a block for n argument slots and a fresh slot store
// (the old ones go back first); ready tells whether it holds them.
bool PrepareKept(VMExec& ctx, bool& ready, int32_t n) {
    if (ready) FreeContextStore(ctx);
    ready = false;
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
    ready = true;
    return true;
}

// A context kept between calls: every field of its header that a call can
// leave changed is set again here (the block and slot store fields are the
// ones it keeps), so it starts as a new context would: unlinked, at depth
// 0, without locals. A field added to the header must be looked at here.
static_assert(offsetof(VMExec, slotInline) == 200, "ResetKept sets up every field of a kept context");
// The part of ResetKept a held entry needs too: the stack, depth and end
// state of a context about to run a bottom call.
__attribute__((always_inline)) inline void ResetKeptRun(VMExec& ctx) {
    ctx.next = nullptr;
    ctx.top = ctx.stack + ctx.stackSize;
    ctx.stackLow = ctx.stack + kVMStackMargin;
    ctx.reserved = 0;
    ctx.depth = 0;
    ctx.current = 0;
    ctx.finished = false;
    ctx.builtinArgsEnd = nullptr;
}

__attribute__((always_inline)) inline void ResetKept(VMExec& ctx) {
    ResetKeptRun(ctx);
    ctx.lazyLocals = false;
    ctx.cellLocals = false;
    ctx.lazyScope = nullptr;
    ctx.slots = nullptr;
}

} // namespace

bool VMCallback::Prepare(int32_t n) { return PrepareKept(m_ctx, m_ready, n); }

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
    ResetKept(ctx);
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

VMEventEntry::~VMEventEntry() {
    Release();
    if (m_ready) FreeContextStore(m_ctx);
}

void VMEventEntry::Release() {
    m_ctx.quietBottom = nullptr;
    if (!m_held) return;
    m_held = false;
    VMExec& ctx = m_ctx;
    g_pCurrentExec = ctx.prev;
    if (ctx.prev) ctx.prev->next = nullptr;
    ctx.next = ctx.prev = nullptr;
    g_ArgCount = m_savedArgCount;
    g_Args = m_savedArgs;
    g_ArgsPinned = m_savedPinned;
    g_ArrayOwner = m_savedOwner;
}

namespace {

// A held entry's fresh call of code from start: empty slots, no locals yet.
// A code known to name no locals (noSlots) skips the slots' layout.
__attribute__((always_inline)) inline void StartHeldCall(VMExec& ctx, CCode* code, VMBuffer* b, int32_t start,
                                                        bool noSlots = false) {
    ctx.index = start;
    ctx.slots = nullptr;
    if (noSlots) {
        ctx.slotBase = 0;
        ctx.slotCount = 0;
    } else {
        ctx.EnterSlots(0, b->m_numLocalSlots);
    }
    ctx.SetLocals(nullptr);
    ctx.lazyScope = nullptr;
    if (code->m_flags & kCodeFlagNoLocals) {
        ctx.localsSupplied = 1;
        ctx.lazyLocals = false;
        ctx.cellLocals = false;
    } else {
        ctx.localsSupplied = 0;
        ctx.lazyLocals = true;
        ctx.cellLocals = true;  // the debugging loop takes the plain road
        if (!noSlots && ctx.slotCount) ctx.PrimeCells();
    }
}

// The held context's next entry: ResetKept and EnterBottom without
// arguments, less what an entry held since the last one left as it is (the
// context linked as the running one above the same previous context, the
// code and its buffer).
__attribute__((always_inline)) inline void EnterHeld(VMExec& ctx, CCode* code, VMBuffer* b, int32_t start,
                                                    CInstance* self, CInstance* other) {
    ResetKeptRun(ctx);
    uint8_t* const top = ctx.top;
    ctx.self = self;
    ctx.other = other;
    ctx.code = code;
    ctx.buffer = b;
    uint8_t* argPos = top - BottomCall::ArgsDist(0);
    g_ArgCount = 0;
    g_Args = reinterpret_cast<RValue*>(argPos);
    g_ArgsPinned = false;
    g_ArrayOwner = (int64_t)(intptr_t)self;
    ctx.args = reinterpret_cast<RValue*>(argPos);
    ctx.argc = 0;
    auto* f = reinterpret_cast<VMFrame*>(argPos - sizeof(VMFrame));
    ClearAligned<sizeof(VMFrame)>(f);
    f->tag = kVMFrameTag;
    f->callerFrame = nullptr;
    f->callerArgs = reinterpret_cast<RValue*>(argPos);
    ctx.frame = f;
    StartHeldCall(ctx, code, b, start);
}

} // namespace

VMEventEntry* g_VMRunsOn = nullptr;

namespace {

// The held context's entry for the next instance of a run whose code just
// ended cleanly at the bottom (see VMEventEntry::RunNext): the bottom frame
// (a run writes only its try records and slow flag, both found clear), the
// code, the depth and the end flags are as the entry before placed them, so
// only the instance, the start, the argument globals and a fresh call's
// slots and locals are set (the locals were ended before).
__attribute__((always_inline)) inline void EnterNext(VMExec& ctx, CCode* code, VMBuffer* b, int32_t start,
                                                    CInstance* inst, bool noSlots = false) {
    ctx.next = nullptr;
    ctx.reserved = 0;
    ctx.current = 0;
    ctx.self = inst;
    ctx.other = inst;
    auto* const args = reinterpret_cast<RValue*>(ctx.Top() - BottomCall::ArgsDist(0));
    g_ArgCount = 0;
    g_Args = args;
    g_ArgsPinned = false;
    g_ArrayOwner = (int64_t)(intptr_t)inst;
    ctx.args = args;
    ctx.argc = 0;
    StartHeldCall(ctx, code, b, start, noSlots);
}

} // namespace

bool VMEventEntry::RunNextChecked(VMExec* running, uint8_t*& sp) {
    VMExec& ctx = m_ctx;
    if (running != &ctx) return false;
    m_ctx.quietBottom = nullptr;
    VMFrame* const f = ctx.frame;
    uint8_t* const bottom = reinterpret_cast<uint8_t*>(f);
    // Only a clean end at the bottom of the held road: anything a run can
    // leave behind for the usual end to undo keeps that road. The code is
    // the one the entry started (its buffer is fixed with it), so its start
    // is the one found then while its decoding is there; the trace's and
    // the profiler's flags are in the call watch.
    if (!m_held || g_pCurrentExec != &ctx || g_VMResume.pending || (g_VMCallWatch | g_VMDebugLoop) ||
        f->tryRecords || f->slow || ctx.builtinArgsEnd || ctx.code != m_heldCode || !m_heldBuffer->m_pDecoded ||
        bottom != ctx.Top() - BottomCall::ArgsDist(0) - sizeof(VMFrame) || (sp != bottom && sp != bottom - 16))
        return false;
    // A code that returned nothing, had no locals and names none (the usual
    // short event) ends and starts its calls with plain stores, which keeps
    // this road to one call (the walk's) and few registers; the rest is
    // the general road's.
    if (__builtin_expect(sp != bottom || (!ctx.localsSupplied && ctx.locals) || ctx.slotCount ||
                             m_heldBuffer->m_numLocalSlots, 0))
        return RunNextFull(sp);
    ctx.locals = nullptr;
    CInstance* const inst = m_source->next(m_source);
    if (!inst) return false;
    EnterNext(ctx, ctx.code, m_heldBuffer, m_runStart, inst, true);
    // Such code names no locals (the test above) and reaches none: its
    // locals object is never made, so the next end finds it as this one.
    if (m_heldBuffer->m_pDecoded->inLoop) {
        ctx.quietBottom = bottom;
    }
    return true;
}

bool VMEventEntry::RunNextFull(uint8_t*& sp) {
    VMExec& ctx = m_ctx;
    uint8_t* const bottom = reinterpret_cast<uint8_t*>(ctx.frame);
    // What the end of this instance's entry undoes, in the same order: the
    // returned value, then the call's locals. The walk looks at the list
    // after them, as it does after an entry.
    if (sp == bottom - 16) VM_ReleaseAt(sp);
    sp = bottom;
    BottomCall::EndLocals(ctx);
    CInstance* const inst = m_source->next(m_source);
    if (!inst) return false;
    EnterNext(ctx, ctx.code, m_heldBuffer, m_runStart, inst);
    return true;
}

void VMEventEntry::Run(CCode* code, CInstance* self, CInstance* other) {
    VMExec& ctx = m_ctx;
    m_ctx.quietBottom = nullptr;
    // What either held road undoes on every way out: the run's source as it
    // was, the frames and locals the code left, and the context itself when
    // an exception escaped.
    struct Held {
        VMEventEntry& entry;
        VMEventEntry* runsOn = g_VMRunsOn;
        bool done = false;
        ~Held() {
            g_VMRunsOn = runsOn;
            BottomCall::EndFrames(entry.m_ctx);
            if (!done) entry.Release();
            BottomCall::EndLocals(entry.m_ctx);
            entry.m_busy = false;
        }
    };
    // The next instance of the code the held context ran last: only the
    // watchers and the decoding can have changed since.
    if (__builtin_expect(code == m_heldCode && m_held && !m_busy, 1) && g_pCurrentExec == &ctx && g_VMEnabled &&
        !(g_VMProfiling | g_VMTrace | g_VMDebugLoop) && code->m_pVM == m_heldBuffer && m_heldBuffer->m_pDecoded) {
        const int32_t start = m_heldBuffer->m_pMap[code->m_startOffset >> 2];
        if (__builtin_expect(start >= 0, 1)) {
            Held held{*this};
            m_busy = true;
            m_runStart = start;
            EnterHeld(ctx, code, m_heldBuffer, start, self, other);
            g_VMRunsOn = m_source ? this : nullptr;
            RunWith(&ctx, nullptr, VM_RunLoop);
            held.done = true;
            return;
        }
    }
    if (!g_VMEnabled || !code) return;
    // What Code_RunDiscard does besides running the code (a constant's copy
    // into the discarded result, the profiler's brackets, the trace line)
    // and a context already in use are its own.
    if (__builtin_expect(m_busy || g_VMProfiling || g_VMTrace || g_VMDebugLoop || (code->m_kind != 1 && code->m_kind != 2), 0)) {
        if (!m_busy) Release();
        Code_RunDiscard(self, other, code);
        return;
    }
    if (!code->m_pVM || code->m_pVM->m_size <= 0 || !Runnable(code)) return;
    if (m_held && code->m_argCount <= 0 && g_pCurrentExec == &ctx && ctx.stackSize >= BottomNeed(0)) {
        // The context is still linked, the globals saved: only the bottom
        // frame is placed (EnterBottom links the context again in the same
        // place) and undone. An exception out of the code undoes all.
        ResetKept(ctx);
        Held held{*this};
        m_busy = true;
        g_pCurrentExec = ctx.prev;
        EnterBottom(ctx, code, self, other, nullptr, nullptr, 0, 0, nullptr, nullptr);
        m_heldCode = code;
        m_heldBuffer = code->m_pVM;
        RunWith(&ctx, nullptr, VM_RunLoop);
        held.done = true;
        return;
    }
    Release();
    // The current arguments are moved in bit for bit and handed back at the
    // end, as VM_Execute takes them.
    const int32_t currentArgc = VM_CurrentArgCount();
    const int32_t argc = currentArgc < 0 ? 0 : currentArgc;
    RValue* const args = VM_CurrentArgs();
    const int32_t n = std::max(argc, code->m_argCount);
    if (__builtin_expect(!m_ready || ctx.stackSize < BottomNeed(n), 0) && !PrepareKept(ctx, m_ready, n)) return;
    ResetKept(ctx);
    struct Scope {
        BottomCall call;
        VMEventEntry& entry;
        RValue result;
        bool keep = false;  // the run ended without arguments: the context stays linked
        ~Scope() {
            if (keep) {
                BottomCall::EndFrames(call.ctx);
                entry.m_held = true;
                entry.m_savedArgCount = call.savedArgCount;
                entry.m_savedArgs = call.savedArgs;
                entry.m_savedPinned = call.savedPinned;
                entry.m_savedOwner = call.savedOwner;
                BottomCall::EndLocals(call.ctx);
            } else {
                call.Leave();
            }
            entry.m_busy = false;
            RValue_Release(&result);
        }
    } scope_{{ctx, args, argc, n, g_ArgCount, g_Args, g_ArrayOwner}, *this, {}};
    RValue_InitUndefined(&scope_.result);
    m_busy = true;
    EnterBottom(ctx, code, self, other, nullptr, nullptr, argc, n, args, nullptr);
    m_heldCode = code;
    m_heldBuffer = code->m_pVM;
    ctx.Run(&scope_.result);
    scope_.keep = n == 0;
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
        int32_t f = VM_ValueToInt(*callable, &ok);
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
        PreStep_Flush();  // (no entry here to tell whether it leaves instances alone)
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
