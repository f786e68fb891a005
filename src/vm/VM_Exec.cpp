// The interpreter's hot path: script and builtin calls and returns as the
// run loop inlines them, and the threaded run loop itself with its fused
// operations. Kept in one translation unit so those stay inlined.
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
// Calls.

namespace {
// The locals mode of a call (localsSupplied, lazyLocals, cellLocals side by
// side), saved in its frame and set as one word.
static_assert(offsetof(VMExec, lazyLocals) == offsetof(VMExec, localsSupplied) + 1 &&
                  offsetof(VMExec, cellLocals) == offsetof(VMExec, localsSupplied) + 2,
              "locals-mode flags side by side");
constexpr uint32_t kModeSupplied = 1u, kModeLazy = 1u << 8, kModeCells = 1u << 16;
inline void SetLocalsMode(VMExec* c, uint32_t m) { std::memcpy(&c->localsSupplied, &m, 4); }
// The mode a call without a locals object of its own starts in: the object
// made on the first local written, or (unless the debugger can look at the
// call's locals) the locals kept in the context's cells.
inline uint32_t LazyLocalsMode() { return kModeLazy | (__builtin_expect(g_VMDebugLoop, 0) ? 0u : kModeCells); }

// Two words stored as one 16-byte move (the call block is read back in
// 16-byte moves: one store per move lets each read take its data from it).
__attribute__((always_inline)) inline void StorePair(void* p, const void* lo, uint64_t hi) {
    uint64_t w[2] = {reinterpret_cast<uint64_t>(lo), hi};
    std::memcpy(p, w, 16);
}

// What every script call keeps of its caller in the new frame f: the call
// block in three moves, the caller's next record, the locals mode and the
// distances of its frame and arguments.
static_assert(offsetof(VMFrame, callerSelf) == 0, "the call block opens the frame");
constexpr size_t kVMBlockMoved = offsetof(VMFrame, callerLocalsMode);  // the part moved as a block
static_assert(kVMBlockMoved == 48, "three 16-byte moves");
__attribute__((always_inline)) inline void SaveCaller(VMFrame* f, VMExec* ctx, int32_t callerIndex) {
    std::memcpy(static_cast<void*>(f), &ctx->self, kVMBlockMoved);
    std::memcpy(f->callerLocalsMode, &ctx->localsSupplied, 4);
    f->callerIndex = callerIndex;
    f->tag = kVMFrameTag;
    f->slow = 0;
    f->tryRecords = nullptr;
    static_assert(offsetof(VMFrame, callerFrame) == offsetof(VMFrame, callerArgs) + 8, "pair moved together");
    std::memcpy(&f->callerArgs, &ctx->args, 16);  // the caller's arguments and frame
    f->argShift = 0;
}

// The return's side: the caller's call block, locals mode and next record
// back in the context (its frame, arguments and slots are the caller's to set).
__attribute__((always_inline)) inline void RestoreCaller(VMExec* ctx, const VMFrame* f) {
    std::memcpy(static_cast<void*>(&ctx->self), f, kVMBlockMoved);
    std::memcpy(&ctx->localsSupplied, f->callerLocalsMode, 4);
    ctx->index = f->callerIndex;
}

// The context enters code at its start record, its arguments at sp, its
// local slots from base.
__attribute__((always_inline)) inline void EnterCode(VMExec* ctx, CCode* code, VMBuffer* b, VMFrame* f, uint8_t* sp,
                                                     int32_t argc, int32_t base, int32_t startIndex) {
    static_assert(offsetof(VMExec, buffer) == offsetof(VMExec, code) + 8 &&
                      offsetof(VMExec, argc) == offsetof(VMExec, locals) + 8 &&
                      offsetof(VMExec, slotBase) == offsetof(VMExec, argc) + 4 &&
                      offsetof(VMExec, frame) == offsetof(VMExec, args) + 8,
                  "pairs stored together");
    StorePair(&ctx->code, code, reinterpret_cast<uint64_t>(b));
    StorePair(&ctx->locals, nullptr, (uint64_t)(uint32_t)argc | (uint64_t)(uint32_t)base << 32);
    StorePair(&ctx->args, sp, reinterpret_cast<uint64_t>(f));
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
    SaveCaller(f, ctx, ctx->index);
    f->argShift = shift;
    // Only a constructor changes self's static link; only then is it read back.
    f->savedStaticLink = (code->IsConstructor() && ctx->self) ? VM_AsObject(ctx->self)->m_prototype : nullptr;
    f->slow = shift != 0 || code->IsConstructor();

    const int32_t base = ctx->slotBase + ctx->slotCount;
    EnterCode(ctx, code, b, f, sp, argc, base, startIndex);
    ctx->slotCount = 0;  // (EnterSlots sets the new call's)
    ctx->EnterSlots(base, b->m_numLocalSlots);
    if (code->IsConstructor() && ctx->self) {
        ZQObjectBase* st = code->GetStaticObject();
        if (st) {
            st->m_className = code->m_pName;
            VM_AsObject(ctx->self)->m_prototype = st;
            GC_WriteBarrier(VM_AsObject(ctx->self), st);
        }
    }
    g_ArrayOwner = (int64_t)(intptr_t)ctx->self;
    // A call given no locals object of its own (the call's own, released on
    // its return, is made when first needed); one given an object, or whose
    // code names no locals, uses what it was given.
    if (code->m_flags & kCodeFlagNoLocals) {
        SetLocalsMode(ctx, kModeSupplied);
    } else if (locals) {
        SetLocalsMode(ctx, kModeSupplied);
        ctx->SetLocals(locals);
    } else {
        SetLocalsMode(ctx, LazyLocalsMode());
        if (ctx->cellLocals && ctx->slotCount) ctx->PrimeCells();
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
    // The callee's locals object goes with it unless it was given one.
    ZQObjectBase* calleeLocals = ctx->localsSupplied ? nullptr : ctx->locals;
    if (ctx->slotCount && ctx->cellLocals) ctx->ReleaseCells();
    const int32_t calleeBase = ctx->slotBase;
    RestoreCaller(ctx, f);
    ctx->frame = f->callerFrame;
    VMBuffer* b = ctx->buffer;
    // The caller's slots are below the callee's, as they were left.
    ctx->slotCount = calleeBase - f->callerSlotBase;
    ctx->slots = ctx->slotStore + f->callerSlotBase;
    if (__builtin_expect(!b->m_pDecoded, 0)) {
        // Decoded again: the caller's slots are laid out and found again too.
        b->Decode();
        ctx->FitSlots();
    }
    if (calleeLocals) VM_FreeLocals(calleeLocals);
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
    ctx->args = f->callerArgs;
    g_ArrayOwner = (int64_t)(intptr_t)ctx->self;
    return argsEnd;
}

// push.v of a string local followed by add.v.v onto a string: the local's
// text joins the string on top (in place when the stack alone holds it,
// else as a new string in one block), as the add would, without the copy
// of the local pushed and released. False leaves everything to the plain
// push and add.
inline bool JoinLocalOntoTop(uint8_t* sp, const RValue* c) {
    RValue top = VM_LoadRV(sp);
    if (top.Kind() != VALUE_STRING || !top.pString) return false;
    const SharedString* b = c->pString;
    if (!SharedString_AppendInPlace(top.pString, b->Text(), (uint32_t)b->Length())) {
        SharedString* n = SharedString_Concat(top.pString, b);
        if (!n) return false;
        SharedString_Release(top.pString);
        top.pString = n;
    }
    top.flags = 0;
    top.kind = VALUE_STRING;
    VM_StoreRV(sp, top);
    return true;
}

// Releases what the returning call's own cells hold from cell i on (the
// rest of ReleaseOwnCells, out of line).
__attribute__((noinline)) void ReleaseOwnCellsFrom(VMExec* ctx, int32_t i) {
    RValue** store = ctx->slotStore;
    RValue* cells = ctx->cellStore;
    for (const int32_t e = ctx->slotBase + ctx->slotCount; i < e; i++)
        if (store[i] == cells + i && ((0x4eu >> (cells[i].kind & 31)) & 1u)) RValue_Release(&cells[i]);
}

// Releases what the returning call's own cells hold (VMExec::ReleaseCells
// inline: a cell whose kind can own nothing, by the mask test of the
// argument release, is only looked at; the first that owns something hands
// the rest to the loop out of line, so the look costs no saved registers).
// The call has at least one slot.
__attribute__((always_inline)) inline void ReleaseOwnCells(VMExec* ctx) {
    RValue** store = ctx->slotStore;
    RValue* cells = ctx->cellStore;
    int32_t i = ctx->slotBase;
    const int32_t e = i + ctx->slotCount;
    do {
        if (__builtin_expect(store[i] == cells + i && ((0x4eu >> (cells[i].kind & 31)) & 1u), 0)) {
            ReleaseOwnCellsFrom(ctx, i);
            return;
        }
    } while (++i < e);
}

// The cell of the local record aux (id low, slot high) that a return may
// move the value out of: the returning call's own cell (a locals object's
// member may outlive the call; a call keeping its locals in cells has every
// slot on its own cell), holding a value whose copy is the bytes alone or a
// string's reference (an array's copy-on-write note, a struct's copy and a
// pointer's stay with the push and the release). Else null.
__attribute__((always_inline)) inline RValue* OwnReturnCell(VMExec* ctx, int64_t aux) {
    if (!ctx->cellLocals) return nullptr;
    RValue* c = ctx->slots[aux >> 32];
    // One mask test on the kind's low five bits: arrays, pointers, structs
    // and unset cells (and any kind sharing their low bits) take the push.
    static_assert(VALUE_ARRAY == 2 && VALUE_PTR == 3 && VALUE_OBJECT == 6 && (VALUE_UNSET & 31) == 31,
                  "move mask");
    return ((0x8000004Cu >> (c->kind & 31)) & 1u) ? nullptr : c;
}

// The code a script call record (raw instruction at `insn`) calls now, kept
// in the record under the current g_ScriptCallGen; null for a missing
// script (nothing kept: the handler reports it).
__attribute__((noinline)) CCode* FindScriptCall(VMFastInsn* rec, const uint32_t* insn) {
    const int32_t n = (int32_t)insn[1] - 100000;
    CScript* s = (uint32_t)n < (uint32_t)g_ScriptTable.count ? g_ScriptTable.items[n] : nullptr;
    if (!s || !s->m_pCode) return nullptr;
    if (g_ScriptCallGen < kScriptCallNoKeep) {
        rec->aux = reinterpret_cast<int64_t>(s->m_pCode);
        rec->word = (rec->word & 0xffff) | g_ScriptCallGen << 16;
        g_ScriptCallKept = true;
    }
    return s->m_pCode;
}

// A fused run's constant record as a real: an int32 ('i') or the double's
// bits ('d') in its aux word.
__attribute__((always_inline)) inline double FusedConstant(char c, const VMFastInsn& rec) {
    double out;
    if (c == 'i') out = (double)(int32_t)rec.aux;
    else std::memcpy(&out, &rec.aux, 8);
    return out;
}

// v = v OP constant on a builtin instance variable through the row's direct
// road: the getter's real, the arithmetic with the constant record's value,
// the setter given the result, as the plain records do them. False, with
// nothing changed, without an instance or a road both ways.
template <int OP, char C>
__attribute__((always_inline)) inline bool BuiltinVarUpdate(CInstance* inst, const BuiltinVarDirect* d,
                                                           const VMFastInsn& constant) {
    double a;
    if (!inst || !d || !VM_BuiltinVarWritable(d) || !VM_BuiltinVarRead(inst, d, &a)) return false;
    VM_BuiltinVarWrite(inst, d, VM_RealOp<OP>(a, FusedConstant(C, constant)));
    return true;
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
// returns the callee's start record (its records in fast), or null with
// nothing changed when the call needs the general road. callerIndex is the
// caller's next record; low the stack's growth threshold.
__attribute__((always_inline)) inline const VMFastInsn* CallScriptLean(CCode* code, int32_t argc, uint8_t* sp,
                                                                       VMExec* ctx, int32_t callerIndex,
                                                                       const uint8_t* low, const VMFastInsn*& fast) {
    VMBuffer* b = code->m_pVM;
    if (__builtin_expect(((uintptr_t)sp & 7) | (uint32_t)g_VMCallWatch, 0) || argc < code->m_argCount ||
        !b || sp - (16 + (int32_t)sizeof(VMFrame)) < low)
        return nullptr;
    // The start found for this decoding stands for every test of the code
    // (decoded, not empty, no constructor, a start that is an instruction).
    // Never found and not decoded: -1 against no instructions, refused below.
    const VMFastInsn* records = b->m_pFast;
    if (__builtin_expect(code->m_leanFast != records, 0) && !LeanStartOf(code, b)) return nullptr;
    const int32_t startIndex = code->m_leanStart;
    const int32_t base = ctx->slotBase + ctx->slotCount, nSlots = b->m_numLocalSlots;
    if (__builtin_expect((uint32_t)startIndex >= (uint32_t)b->m_numInsns || base + nSlots > ctx->slotCap, 0))
        return nullptr;
    auto* f = reinterpret_cast<VMFrame*>(sp - sizeof(VMFrame));
    SaveCaller(f, ctx, callerIndex);
    EnterCode(ctx, code, b, f, sp, argc, base, startIndex);
    ctx->slotCount = nSlots;
    // (A code without locals of its own is the rare one: the common mode and
    // its slots' set-up stay on the call's straight path.)
    const uint32_t mode =
        __builtin_expect(code->m_flags & kCodeFlagNoLocals, 0) ? kModeSupplied : LazyLocalsMode();
    if (nSlots) {
        RValue** slots = ctx->slotStore + base;
        ctx->slots = slots;
        if (__builtin_expect(!(mode & kModeCells), 0)) {
            // The locals live in an object: each slot finds its cell there.
            std::memset(static_cast<void*>(slots), 0, sizeof(RValue*) * (size_t)nSlots);
        } else if (nSlots <= 4) {
            // A few cells by plain steps: the compiler would make the loop
            // a call, and the registers live across it cost more.
            RValue* cells = ctx->cellStore + base;
            VMExec::PrimeCell(slots, cells, 0);
            if (nSlots > 1) VMExec::PrimeCell(slots, cells, 1);
            if (nSlots > 2) VMExec::PrimeCell(slots, cells, 2);
            if (nSlots > 3) VMExec::PrimeCell(slots, cells, 3);
        } else {
            ctx->PrimeCells();
        }
    }
    g_ArrayOwner = (int64_t)(intptr_t)ctx->self;
    SetLocalsMode(ctx, mode);
    ctx->depth++;
    fast = records;
    return records + startIndex;
}

// The run loop's return from a frame that needs nothing of the general road
// (slow clear: no moved arguments, no constructor, no try record ever held),
// with no profiling and the caller's code still decoded. The value (16
// bytes at vp, the callee's top) goes where the call's arguments began;
// returns the new stack pointer (the caller's records and next record in
// fast and pc), or null with nothing changed when the return needs the
// general road.
//
// kMoveCell: vp is the returning call's own cell of a local (see
// OwnReturnCell), whose value moves out rather than being copied and then
// released with the cells: a call whose one local is the one returned has
// nothing left to release.
template <bool kMoveCell = false>
__attribute__((always_inline)) inline uint8_t* ReturnLean(VMExec* ctx, const uint8_t* vp, const VMFastInsn*& fast,
                                                          const VMFastInsn*& pc) {
    VMFrame* f = ctx->frame;  // a frame above the bottom one: never null
    if (f->tag != kVMFrameTag) __builtin_trap();
    VMBuffer* b = f->callerBuffer;
    if (__builtin_expect((f->slow | (int32_t)g_VMProfiling) != 0 || !b->m_pDecoded, 0)) return nullptr;
    RValue* calleeArgs = ctx->args;
    const int32_t calleeArgc = ctx->argc;
    // (A call keeping its locals in cells, as kMoveCell's does, was given
    // no locals object.)
    ZQObjectBase* calleeLocals = (kMoveCell || !ctx->localsSupplied) ? ctx->locals : nullptr;
    alignas(16) uint8_t moved[16];
    if (kMoveCell) {
        // The call's one local is read where it lies, last (nothing below
        // writes the cell store): a copy through a temporary would put a
        // second store and reload on the way of the value returned.
        if (ctx->slotCount != 1) {
            // The cell gives up its value: the release passes over it.
            std::memcpy(moved, vp, 16);
            RValue_InitUndefined(reinterpret_cast<RValue*>(const_cast<uint8_t*>(vp)));
            ReleaseOwnCells(ctx);
            vp = moved;
        }
    } else if (ctx->slotCount && ctx->cellLocals) {
        ReleaseOwnCells(ctx);
    }
    const int32_t calleeBase = ctx->slotBase;
    RestoreCaller(ctx, f);
    ctx->depth--;
    const int32_t callerBase = f->callerSlotBase;
    ctx->slotCount = calleeBase - callerBase;
    ctx->slots = ctx->slotStore + callerBase;
    std::memcpy(&ctx->args, &f->callerArgs, 16);  // the caller's arguments and frame
    fast = b->m_pFast;
    pc = fast + f->callerIndex;
    if (calleeLocals) VM_FreeLocals(calleeLocals);
    // The argument slots die: only values that own something need the
    // release (the one mask test of PopFrameImpl); one or two arguments
    // without the loop.
    auto release = [](uint8_t* p) {
        uint32_t kind;
        std::memcpy(&kind, p + 12, 4);
        if (__builtin_expect((0x4eu >> (kind & 31)) & 1u, 0)) VM_ReleaseAt(p);
    };
    uint8_t* a0 = reinterpret_cast<uint8_t*>(calleeArgs);
    if (calleeArgc == 2) {
        // Both kinds under one test: the pair owning nothing is one branch.
        uint32_t k0, k1;
        std::memcpy(&k0, a0 + 12, 4);
        std::memcpy(&k1, a0 + 28, 4);
        if (__builtin_expect(((0x4eu >> (k0 & 31)) | (0x4eu >> (k1 & 31))) & 1u, 0)) {
            release(a0);
            release(a0 + 16);
        }
    } else if (calleeArgc == 1) {
        release(a0);
    } else {
        for (uint8_t *p = a0, *e = p + 16 * calleeArgc; p < e; p += 16) release(p);
    }
    g_ArrayOwner = (int64_t)(intptr_t)ctx->self;
    // The value last, into the last argument's slot (a call without
    // arguments returns into the top of its frame, read above).
    uint8_t* res = a0 + 16 * calleeArgc - 16;
    std::memcpy(res, vp, 16);
    return res;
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
        if (!g_VMExtensionHooks.call ||
            !g_VMExtensionHooks.call(ctx->self, ctx->other, f, argc, reinterpret_cast<RValue*>(a), &result)) {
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
__attribute__((always_inline)) inline RValue* OwnVarReal(ZQObjectBase* obj, int32_t id) {
    if (!obj) return nullptr;
    RValue* c = obj->SlotCell(id);
    if (!c) c = VM_MapCell(obj, id);
    return c && c->Kind() == VALUE_REAL ? c : nullptr;
}

} // namespace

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
        if (s->generation != g_BuiltinGeneration) VM_ResolveCallSite(s);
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
        if (!r) r = VMF_PopLocalObject(ctx, c, sp);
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
    VM_SiteForgetGlobal(s, which);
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

} // namespace

bool VM_FastOpStaysInLoop(uint8_t op) {
    switch (op) {
    case eFop_End: case eFop_PushI: case eFop_PushC4: case eFop_PushC8:
    case eFop_AddII: case eFop_SubII: case eFop_AddDD: case eFop_SubDD:
    case eFop_AndBB: case eFop_OrBB: case eFop_XorBB: case eFop_AndII: case eFop_OrII: case eFop_XorII: case eFop_NotB:
    case eFop_B: case eFop_BT: case eFop_BF:
    case eFop_Dup4: case eFop_Dup8: case eFop_PopZ4: case eFop_PopZ8:
    case eFop_ConvIV: case eFop_ConvVI: case eFop_ConvVB: case eFop_ConvVD: case eFop_ConvDV: case eFop_ConvBV:
    case eFop_PushObjVar: case eFop_PopObjVar: case eFop_PopObjVarI: case eFop_PopObjVarD:
    case eFop_PushBVar: case eFop_PopBVar:
#define KN_STAYS(name, ...) case eFop_##name:
    KN_FAST_ARITH(KN_STAYS)
    KN_FAST_SET(KN_STAYS)
    KN_FAST_MOD(KN_STAYS)
    KN_FUSED_SETBR(KN_STAYS)
    KN_FUSED_VARC(KN_STAYS)
    KN_FUSED_BVARC(KN_STAYS)
#undef KN_STAYS
        return true;
    default:
        return false;
    }
}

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
void VM_RunLoop(VMExec* ctx, uint8_t*& spOut) {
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
        &&op_pushloc, &&op_pushglb, &&op_pushobjvar, &&op_popobjvar, &&op_pushbvar, &&op_popbvar,
        &&op_popobjvari, &&op_popobjvard,
        &&op_callscript, &&op_callbuiltin, &&op_ret,
#define KN_LABEL(name, ...) &&op_##name,
        KN_FUSED_ARITH(KN_LABEL) KN_FUSED_CMPBR(KN_LABEL) KN_FUSED_SETBR(KN_LABEL) KN_FUSED_FIELD(KN_LABEL)
        KN_FUSED_BYNAME(KN_LABEL) KN_FUSED_STEP(KN_LABEL) KN_FUSED_CMPLL(KN_LABEL) KN_FUSED_VARC(KN_LABEL) KN_FUSED_BVARC(KN_LABEL)
        KN_FUSED_RBVARC(KN_LABEL) KN_FUSED_ACC(KN_LABEL)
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
    ctx->quietBottom = nullptr;  // the block may move
    ctx->index = (int32_t)(pc - fast) - 1;
    spOut = sp;
    sp = VM_GrowStack(sp, ctx, 0);
    goto reload;

op_end:
    // An event entry's quiet run of instances goes on at the code's start,
    // with everything but the instance as it is (see VMEventEntry::Quiet:
    // only the running entry's own context has a quiet bottom).
    if (ctx->quietBottom == sp) {
        VMEventEntry* const e = g_VMRunsOn;
        if (e->QuietTake()) {
            pc = fast + e->RunStart();
            KN_NEXT();
        }
        ctx->index = (int32_t)(pc - fast) - 1;
        spOut = sp;
        return;
    }
    ctx->index = (int32_t)(pc - fast) - 1;
end:
    spOut = sp;
    if (ctx->finished || ctx->depth <= 0) {
        // An event entry's run of instances goes on with the next one here.
        if (__builtin_expect(g_VMRunsOn != nullptr, 0) && !ctx->finished && g_VMRunsOn->RunNext(ctx, spOut)) {
            sp = spOut;
            goto reload;
        }
        return;
    }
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
    ctx->quietBottom = nullptr;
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
op_pushlocal: {
    KN_ROOM();
    RValue* c_ = VM_SlotCell(ctx, KN_IN.aux);
    if (pc[0].op == eFop_AddVV && c_ && c_->Kind() == VALUE_STRING && c_->pString && JoinLocalOntoTop(sp, c_)) {
        ++pc;  // the add is done
        KN_NEXT();
    }
    KN_TRY(VMF_PushLocal(c_, sp));
}
op_poplocal: {
    // (A local first written is an unset cell of the call's, owning nothing,
    // or one of a locals object the handler makes.)
    RValue* c_ = VM_KnownSlot(ctx, KN_IN.aux);
    if (const uint32_t vk_ = VM_KindAt(sp);
        __builtin_expect(c_ != nullptr, 1) && vk_ != VALUE_ARRAY && vk_ != VALUE_OBJECT) {
        // A cell owning nothing takes the value by a move, after one mask
        // test on its kind (a kind sharing the owning kinds' low bits goes
        // on to the tests below).
        if (__builtin_expect(!VM_CellTakesNoMove(c_), 1)) {
            std::memcpy(static_cast<void*>(c_), sp, 16);
            sp += 16;
            KN_NEXT();
        }
        if (c_->Kind() == VALUE_STRING) {
            // A new value over a string (t = a + b again and again): the value
            // moves in and the old string is let go, as the plain store's copy,
            // release of the old and release of the popped value come to.
            SharedString* old_ = c_->pString;
            std::memcpy(static_cast<void*>(c_), sp, 16);
            if (old_) SharedString_Release(old_);
            sp += 16;
            KN_NEXT();
        }
    }
    if (VM_KindAt(sp) == VALUE_OBJECT) KN_TRY(VMF_PopLocalObject(ctx, c_, sp));
    KN_TRY(VMF_PopLocalPlain(c_, sp));
}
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
op_pushbvar:
    KN_ROOM();
    KN_TRY(VMF_PushBuiltinVar(VM_BuiltinVarInstance(ctx, (int32_t)(KN_IN.aux >> 32)), (int32_t)(uint32_t)KN_IN.aux, sp));
op_popbvar:
    KN_TRY(VMF_PopBuiltinVar<'v'>(VM_BuiltinVarInstance(ctx, (int32_t)(KN_IN.aux >> 32)), (int32_t)(uint32_t)KN_IN.aux,
                                  sp));
op_popobjvari:
    KN_TRY(VMF_PopObjVarT<'i'>(VM_VarTarget(ctx, (int32_t)(KN_IN.aux >> 32)), (int32_t)(uint32_t)KN_IN.aux, sp));
op_popobjvard:
    KN_TRY(VMF_PopObjVarT<'d'>(VM_VarTarget(ctx, (int32_t)(KN_IN.aux >> 32)), (int32_t)(uint32_t)KN_IN.aux, sp));
op_callscript: {
    // A script that exists: straight into the call (a missing one is the
    // handler's to report). The record keeps the code it found while no
    // entry or code has changed since.
    CCode* callee = reinterpret_cast<CCode*>(KN_IN.aux);
    if (__builtin_expect((KN_IN.word >> 16) != g_ScriptCallGen, 0)) {
        callee = FindScriptCall(const_cast<VMFastInsn*>(pc - 1), ctx->buffer->m_pInsnPtrs[pc - 1 - fast]);
        if (!callee) goto op_handler;
    }
    {
        // (The quick call wants more room than KN_ROOM, so it tests first.)
        const VMFastInsn* calleeFast;
        if (const VMFastInsn* start = CallScriptLean(callee, (int32_t)(KN_IN.word & 0xffff), sp, ctx,
                                                     (int32_t)(pc - fast), low, calleeFast);
            __builtin_expect(start != nullptr, 1)) {
            // Nothing ran that could post a resume or grow the stack.
            sp -= sizeof(VMFrame);
            fast = calleeFast;
            pc = start;
            KN_NEXT();
        }
    }
    KN_ROOM();
    ctx->index = (int32_t)(pc - fast);
    spOut = sp;
    sp = CallCodeImpl(callee, (int32_t)(KN_IN.word & 0xffff), sp, ctx, nullptr);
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
    // A value is read where it lies on the callee's stack (below its frame);
    // a typed one is made a value first.
    RValue v;
    const uint8_t* vp = sp;
    if (__builtin_expect(rt != eVMT_Var, 0)) {
        v = VM_ReturnValue(rt, sp);
        vp = reinterpret_cast<const uint8_t*>(&v);
    }
    if (uint8_t* r = ReturnLean(ctx, vp, fast, pc); __builtin_expect(r != nullptr, 1)) {
        sp = r;
        low = ctx->stackLow;
        KN_NEXT();
    }
    if (rt == eVMT_Var) v = VM_LoadRV(sp);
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
#define KN_FCONST(C, rec, out) out = FusedConstant((C), (rec))
#define KN_FUSED_ARITH_OP(name, SRC, OP, C, END)                                                          \
    op_##name: {                                                                                      \
        const RValue* a_ = KN_FSRC(SRC);                                                              \
        if ((OP) == 0 && (C) == 'v' && (END) == 0 && (SRC) == 0 && a_ && a_->Kind() == VALUE_STRING) { \
            /* s + t pushed: one new string from both texts, no copies of s and t pushed and */      \
            /* released. */                                                                           \
            KN_ROOM();                                                                                \
            const RValue* b_ = VM_SlotCell(ctx, pc[0].aux);                                           \
            if (!b_ || b_->Kind() != VALUE_STRING || !b_->pString) goto fused_plain;                  \
            SharedString* s_ = SharedString_Concat(a_->pString, b_->pString);                         \
            if (__builtin_expect(!s_, 0)) goto fused_plain;                                           \
            sp -= 16;                                                                                 \
            RValue r_;                                                                                \
            r_.pString = s_;                                                                          \
            r_.flags = 0;                                                                             \
            r_.kind = VALUE_STRING;                                                                   \
            VM_StoreRV(sp, r_);                                                                       \
            pc += 2;                                                                                  \
            KN_NEXT();                                                                                \
        }                                                                                             \
        if ((OP) == 0 && (C) == 'v' && (END) == 1 && (SRC) == 0 && a_ && a_->Kind() == VALUE_STRING) { \
            /* s = s + t: onto the end of s's own string when s alone holds it. u = s + t: one */     \
            /* new string from both texts, straight into u (no copies of s and t pushed and */        \
            /* released), when u holds nothing or a string. */                                        \
            const RValue* b_ = VM_SlotCell(ctx, pc[0].aux);                                           \
            if (!b_ || b_->Kind() != VALUE_STRING || !b_->pString) goto fused_plain;                  \
            if (pc[2].aux == KN_IN.aux) {                                                             \
                if (!SharedString_AppendInPlace(a_->pString, b_->pString->Text(),                     \
                                                (uint32_t)b_->pString->Length()))                     \
                    goto fused_plain;                                                                 \
                const_cast<RValue*>(a_)->flags = 0;                                                   \
            } else {                                                                                  \
                RValue* z_ = VM_KnownSlot(ctx, pc[2].aux);                                            \
                if (!z_ || (z_->Kind() != VALUE_STRING && RValue_IsOwningKind(z_->kind)) ||           \
                    z_->Kind() == VALUE_PTR)                                                          \
                    goto fused_plain;                                                                 \
                SharedString* s_ = SharedString_Concat(a_->pString, b_->pString);                     \
                if (__builtin_expect(!s_, 0)) goto fused_plain;                                       \
                SharedString* old_ = z_->Kind() == VALUE_STRING ? z_->pString : nullptr;              \
                z_->pString = s_;                                                                     \
                z_->flags = 0;                                                                        \
                z_->kind = VALUE_STRING;                                                              \
                if (old_) SharedString_Release(old_);                                                 \
            }                                                                                         \
            pc += 3;                                                                                  \
            KN_NEXT();                                                                                \
        }                                                                                             \
        if (__builtin_expect(!a_ || a_->Kind() != VALUE_REAL, 0)) goto fused_plain;                   \
        double r_;                                                                                    \
        if ((C) != 'v') {                                                                             \
            KN_FCONST(C, pc[0], r_);                                                                  \
        } else {                                                                                      \
            const RValue* b_ = (SRC) == 0 ? VM_SlotCell(ctx, pc[0].aux) : VM_ArgCell(ctx, (int32_t)pc[0].aux); \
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
                /* (a local of the call not yet written: its unset cell, owning nothing) */           \
                if (__builtin_expect(!z_ || VM_CellTakesNoMove(z_), 0)) goto fused_plain;             \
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
    RValue* lc_ = VM_KnownSlot(ctx, KN_IN.aux);
    ZQObjectBase* o_ = VMF_LocalStruct(lc_);
    if (__builtin_expect(!o_, 0)) {
        // A builtin instance variable through a reference to an instance.
        KN_ROOM();
        if (!VMF_LocalRefBuiltinRead(lc_, (int32_t)pc[0].aux, sp - 16)) goto fused_plain;
        sp -= 16;
        pc += 1;
        KN_NEXT();
    }
    KN_ROOM();
    if (__builtin_expect(!VMF_FieldRead(o_, (int32_t)pc[0].aux, sp - 16), 0)) goto fused_plain;
    VMF_StructCopyBarrier(o_);
    sp -= 16;
    pc += 1;
    KN_NEXT();
}
op_FLocFieldPop: {
    RValue* lc_ = VM_KnownSlot(ctx, KN_IN.aux);
    ZQObjectBase* o_ = VMF_LocalStruct(lc_);
    if (__builtin_expect(!o_, 0)) {
        if (!VMF_LocalRefBuiltinWrite(lc_, (int32_t)pc[0].aux, sp)) goto fused_plain;
        sp += 16;
        pc += 1;
        KN_NEXT();
    }
    if (__builtin_expect(!VMF_FieldWrite(o_, (int32_t)pc[0].aux, sp), 0)) goto fused_plain;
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
        if (__builtin_expect(!z_ || VM_CellTakesNoMove(z_), 0)) goto fused_plain;                       \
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
    // The same on a builtin instance variable through the row's direct road:
    // the getter's real, the arithmetic, the setter given the result, as the
    // four plain records do them.
#define KN_FUSED_BVARC_OP(name, OP, C)                                                                    \
    op_##name: {                                                                                      \
        CInstance* i_ = VM_BuiltinVarInstance(ctx, (int32_t)(KN_IN.aux >> 32));                        \
        if (__builtin_expect(!BuiltinVarUpdate<OP, C>(i_, VM_BuiltinVarRoad((int32_t)(uint32_t)KN_IN.aux), pc[0]), 0)) \
            goto fused_plain;                                                                         \
        pc += 3;                                                                                      \
        KN_NEXT();                                                                                    \
    }
    KN_FUSED_BVARC(KN_FUSED_BVARC_OP)
#undef KN_FUSED_BVARC_OP
    // The same through a reference in a local: the reference is the same
    // for the push and the pop (nothing runs between them), so the instance
    // is looked up once. Anything else (a struct in the local, a row
    // without a direct road) runs as the head's member push would.
#define KN_FUSED_RBVARC_OP(name, OP, C)                                                                   \
    op_##name: {                                                                                      \
        const RValue* lc_ = VM_KnownSlot(ctx, KN_IN.aux);                                              \
        CInstance* i_ = lc_ && lc_->Kind() == VALUE_REF                                                \
                            ? VM_StackTargetInstance(reinterpret_cast<const uint8_t*>(lc_))            \
                            : nullptr;                                                                 \
        if (__builtin_expect(!BuiltinVarUpdate<OP, C>(i_, &g_BuiltinVarDirect[(int32_t)pc[0].aux], pc[1]), 0)) \
            goto op_FLocFieldPush;                                                                    \
        pc += 5;                                                                                      \
        KN_NEXT();                                                                                    \
    }
    KN_FUSED_RBVARC(KN_FUSED_RBVARC_OP)
#undef KN_FUSED_RBVARC_OP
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
op_FCallScript: {
    // The pushes as the plain records make them (one that needs its
    // record's full road, an unset local, continues unfused from that
    // record), then the call record's own operation.
    const VMFastInsn* r_ = pc - 1;
    const VMFastInsn* const call_ = r_ + KN_IN.pad;
    if (__builtin_expect(sp - 16 * KN_IN.pad < low, 0)) goto fused_plain;
    for (RValue** const slots_ = ctx->slots; r_ < call_; ++r_) {
        if (r_->plain == eFop_PushLocal) {
            // A set local owning nothing is pushed as its bytes: one mask
            // test on the kind's low five bits sends strings, arrays,
            // structs and unset cells (and any kind sharing their low
            // bits) the plain push's way. (Nothing here moves the slots.)
            static_assert(VALUE_STRING == 1 && VALUE_ARRAY == 2 && VALUE_OBJECT == 6 && (VALUE_UNSET & 31) == 31,
                          "push mask");
            if (const RValue* c_ = slots_[r_->aux >> 32];
                __builtin_expect(c_ != nullptr && !((0x80000046u >> (c_->kind & 31)) & 1u), 1)) {
                sp -= 16;
                std::memcpy(sp, c_, 16);
                continue;
            }
            uint8_t* s_ = VMF_PushLocal(VM_SlotCell(ctx, r_->aux), sp);
            if (__builtin_expect(!s_, 0)) {
                pc = r_ + 1;
                goto* kOps[r_->plain];
            }
            sp = s_;
        } else {
            sp = VMF_PushArg((int32_t)r_->aux, sp, ctx);
        }
    }
    pc = call_ + 1;
    goto op_callscript;
}
op_FCallScript2L: {
    // FCallScript's run of two locals without its loop: both pushed as
    // their bytes when both are set and own nothing (one mask test on the
    // two kinds, as the run's), else the run's own way.
    const VMFastInsn* const r_ = pc - 1;
    if (__builtin_expect(sp - 32 < low, 0)) goto fused_plain;
    RValue** const slots_ = ctx->slots;
    const RValue* const c0_ = slots_[r_[0].aux >> 32];
    const RValue* const c1_ = slots_[r_[1].aux >> 32];
    if (__builtin_expect(c0_ == nullptr || c1_ == nullptr ||
                             (((0x80000046u >> (c0_->kind & 31)) | (0x80000046u >> (c1_->kind & 31))) & 1u),
                         0))
        goto op_FCallScript;
    std::memcpy(sp - 16, c0_, 16);
    std::memcpy(sp - 32, c1_, 16);
    sp -= 32;
    pc = r_ + 3;
    goto op_callscript;
}
op_FRetLocal: {
    // The value returned read from the local's cell (a copy, as the push
    // makes it) rather than pushed first; anything the plain push declines
    // goes the plain way.
    // (The room for the push is there first: the general road pushes it.)
    if (__builtin_expect(ctx->depth <= 0 || sp < low, 0)) goto fused_plain;
    if (RValue* oc_ = OwnReturnCell(ctx, KN_IN.aux); __builtin_expect(oc_ != nullptr, 1)) {
        // The call's own cell: its value moves out (the lean return alone
        // changes anything, and only once it is sure to go through).
        const VMFastInsn* const at_ = pc;
        pc += 1;
        if (uint8_t* r_ = ReturnLean<true>(ctx, reinterpret_cast<const uint8_t*>(oc_), fast, pc);
            __builtin_expect(r_ != nullptr, 1)) {
            sp = r_;
            low = ctx->stackLow;
            KN_NEXT();
        }
        pc = at_;
    }
    alignas(16) uint8_t v_[16];
    if (__builtin_expect(!VMF_PushLocal(VM_SlotCell(ctx, KN_IN.aux), v_ + 16), 0)) goto fused_plain;
    pc += 1;  // the ret record: where a return that needs the general road stands
    if (uint8_t* r_ = ReturnLean(ctx, v_, fast, pc); __builtin_expect(r_ != nullptr, 1)) {
        sp = r_;
        low = ctx->stackLow;
        KN_NEXT();
    }
    // The value goes on the stack as the push would leave it, and the
    // return runs as its own record.
    sp -= 16;
    std::memcpy(sp, v_, 16);
    goto op_ret;
}
op_FArgOpRetLocal: {
    // The local only carries the value to the return: when the call keeps
    // its locals in its own cells (no locals object that outlives it), both
    // arguments are reals and the return goes the lean way, the value is
    // returned as it is and the local, which dies with the call, is never
    // written. Anything else runs as the arithmetic run into the local (and
    // the return after it) would.
    {
        const RValue* a_ = VM_ArgCell(ctx, (int32_t)KN_IN.aux);
        const RValue* b_ = VM_ArgCell(ctx, (int32_t)pc[0].aux);
        if (__builtin_expect(ctx->cellLocals && a_ && b_ && a_->Kind() == VALUE_REAL && b_->Kind() == VALUE_REAL &&
                                 ctx->depth > 0 && sp >= low,
                             1)) {
            const double x_ = a_->val, y_ = b_->val;
            const uint8_t op_ = KN_IN.pad;
            const double v_ = op_ == 0 ? x_ + y_ : op_ == 1 ? x_ - y_ : op_ == 2 ? x_ * y_ : x_ / y_;
            alignas(16) uint8_t r_[16];
            VM_StoreReal16(r_, v_, 0);
            const VMFastInsn* const at_ = pc;
            pc += 5;  // past the ret record, as the local's return leaves it
            if (uint8_t* s_ = ReturnLean(ctx, r_, fast, pc); __builtin_expect(s_ != nullptr, 1)) {
                sp = s_;
                low = ctx->stackLow;
                KN_NEXT();
            }
            pc = at_;
        }
    }
    goto* kOps[eFop_FArgAddAPop + KN_IN.pad];
}
op_FLocDrop: {
    // The push's copy and the pop's drop cancel out for a value that owns
    // nothing; a struct's copy leaves its barrier against the collector's top
    // root behind. An unset local (the push's error), a string, an array or
    // a pointer go the plain way.
    const RValue* c_ = VM_SlotCell(ctx, KN_IN.aux);
    if (__builtin_expect(!c_, 0)) goto fused_plain;
    const uint32_t k_ = c_->Kind();
    if (k_ == VALUE_OBJECT) {
        if (c_->pObj) VMF_StructCopyBarrier(c_->pObj);
    } else if (__builtin_expect(k_ == VALUE_UNSET || k_ == VALUE_PTR || RValue_IsOwningKind(c_->kind), 0)) {
        goto fused_plain;
    }
    pc += 1;
    KN_NEXT();
}
op_FLocFieldTo: {
    // FLocFieldPush's read, then what takes the value: one that owns nothing
    // dropped, or one that is neither array nor struct moved into a local
    // holding a plain value, at once; anything else goes onto the stack for
    // the plain record after the read.
    RValue* lc_ = VM_KnownSlot(ctx, KN_IN.aux);
    ZQObjectBase* o_ = VMF_LocalStruct(lc_);
    KN_ROOM();
    if (__builtin_expect(!o_, 0)) {
        if (!VMF_LocalRefBuiltinRead(lc_, (int32_t)pc[0].aux, sp - 16)) goto fused_plain;
        sp -= 16;
        pc += 1;
        KN_NEXT();
    }
    RValue v_;
    if (__builtin_expect(!VMF_FieldValue(o_, (int32_t)pc[0].aux, &v_), 0)) goto fused_plain;
    VMF_StructCopyBarrier(o_);
    const uint32_t k_ = v_.Kind();
    if (KN_IN.pad == 0) {
        if (__builtin_expect(k_ != VALUE_UNSET && k_ != VALUE_STRING && k_ != VALUE_PTR, 1)) {
            pc += 2;  // pushed and dropped: the stack as it was
            KN_NEXT();
        }
    } else if (k_ != VALUE_ARRAY && k_ != VALUE_OBJECT) {
        RValue* z_ = VM_KnownSlot(ctx, pc[1].aux);
        if (z_ && !RValue_IsOwningKind(z_->kind) && z_->Kind() != VALUE_PTR) {
            VM_MoveBuiltRV(z_, v_);  // a move: the pushed copy goes into the local
            pc += 2;
            KN_NEXT();
        }
    }
    sp -= 16;
    VM_MoveBuiltRV(sp, v_);
    pc += 1;
    KN_NEXT();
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
