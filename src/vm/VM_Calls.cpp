// The call, return, branch and environment (with-statement) handlers the
// decoded records name outside the run loop's inline forms, and the
// handler table with the pre-decoder's choice of handler per instruction.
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

namespace {

// Calls function number f (builtin, script or extension) with argc arguments at sp.
uint8_t* CallByNumber(int32_t f, int32_t argc, uint8_t* sp, VMExec* ctx) {
    // The number alone tells the kind of function: 500001 and up are extensions (500001 is passed
    // on as 1), 100000 to 500000 are scripts (100007 is script 7), and what is below is a builtin.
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

// Calls a function value. From sp the stack holds the callee, the self value and then argc
// arguments, 16 bytes each. The callee is either a number, which goes to CallByNumber with the
// running self, or a script reference, which may add bound arguments and padding before its code
// or native function runs. Those additions grow downward, so argsEnd keeps marking where a native
// call's result goes.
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
        int32_t f = VM_ValueToInt(callee, &ok);
        bool valid = ok && f >= 0 &&
                     (f < g_BuiltinTable.count || (f >= 100000 && Script_Exists(f)));
        if (!valid) {
            Error_Fatal(ctx, "attempting to call invalid function with script index %d", f);
            return sp;
        }
        // The self value is unused on this path. The call gets args as its stack pointer, which
        // drops the callee and self slots.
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
            // Looked up at call time; a reference that finds no instance falls back to the running
            // self instead of failing.
            CInstance* i = g_VMInstanceServices.find ? g_VMInstanceServices.find(RValue_RefIndex(&selfv)) : nullptr;
            chosen = i ? i : ctx->self;
            break;
        }
        // Code then runs without a self, while a native function gets the running one.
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
            // Two bound arguments fit exactly over the callee and self slots, so first equals sp;
            // with three it is sp - 16.
            uint8_t* first = args - 16 * nb;
            if (first - 64 < ctx->stackLow) {
                uint8_t* old = sp;
                // Growing may move the stack, so the pointers into it are shifted by the same
                // distance and first is worked out again.
                sp = VM_GrowStack(sp, ctx, (int32_t)(sp - first) + 64);
                args += sp - old;
                argsEnd += sp - old;
                first = args - 16 * nb;
            }
            for (int32_t i = 0; i < nb; i++) {
                RValue c;
                // The stack needs its own copy, as arguments are released after a native call
                // while the bound array lives on for later calls.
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
            // With one argument and a declared length of 3, pad is 2: the argument moves down 32
            // bytes and the two slots after it become undefined. Argument 0 has the lowest
            // address, so the padding has to end up above the given ones.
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
        // The returned stack pointer does not tell whether a call began, so the depth before it is
        // kept for comparison.
        int32_t depthBefore = ctx->depth;
        uint8_t* r = VM_CallCode(code, argc, args, ctx, locals);
        if (ctx->depth > depthBefore) {
            // The call is under way: its locals go with it unless the code
            // keeps them (a call's locals object is released with it when
            // the call was not given it), and it runs with the chosen self.
            if (locals && !(code->m_flags & kCodeFlagKeepLocals)) ctx->localsSupplied = 0;
            ctx->self = chosen;
            g_ArrayOwner = (int64_t)(intptr_t)chosen;
        } else if (locals) {
            VM_FreeLocals(locals);
        }
        return r;
    }
    if (m->m_callBuiltin) {
        uint8_t* a = args;
        // The native function reads the arguments as RValues, which need 8-byte alignment, while
        // 4-byte pushes can leave the stack halfway. An address ending in 4 is moved down by 4
        // bytes; argsEnd stays as it was.
        if ((uintptr_t)a & 7) a = MoveDown(a, 16 * argc, (int32_t)((uintptr_t)a & 7));
        RValue result;
        RValue_InitUndefined(&result);
        {
            GCRootScope root(nullptr);
            PreStep_Flush();  // (no entry here to tell whether it leaves instances alone)
            m->m_callBuiltin(result, chosen ? chosen : ctx->self, ctx->other, argc, reinterpret_cast<RValue*>(a));
        }
        g_pCurrentExec = ctx;
        // With a resume pending the result is dropped and sp goes back unpopped, with no argument
        // released and no result stored.
        if (g_VMResume.pending) {
            RValue_Release(&result);
            return sp;
        }
        for (int32_t i = 0; i < argc; i++) VM_ReleaseAt(a + 16 * i);
        // The result takes the highest argument slot, or the self slot when the call passed none.
        // With two arguments it lands at sp + 48, one value in place of the four that were there.
        VM_StoreRV(argsEnd - 16, result);
        return argsEnd - 16;
    }
    Error_Fatal(ctx, "Invalid callv target #1");
    return sp;
}

} // namespace

// The general call, by number or by value. Plain builtin and script numbers are normally taken by
// the handlers the pre-decoder picks, which leaves extensions, the indirect number 499999 and
// calls through a value; the plain ranges are still handled for a call dispatched through
// g_VMHandlers.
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
                int32_t target = VM_ValueToInt(first, &ok);
                // Released only after its number is out; the target then sees argc - 1 arguments
                // starting one slot up.
                RValue_Release(&first);
                uint8_t* rest = sp + 16;
                if (!ok || target < 0) {
                    Error_Fatal(ctx, "call to non-existent script\n");
                    return sp;
                }
                // Accepts a bare script index as well as a function number: 7 and 100007 both
                // reach script 7. A builtin therefore cannot be called this way.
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

// The value a ret instruction of the given data type returns from sp.
RValue VM_ReturnValue(uint32_t type, const uint8_t* sp) {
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
        // The pointer moves from the stack into the value with no copy or added reference, so the
        // stack word must not be released as well.
        v.pString = static_cast<SharedString*>(VM_LoadP(sp));
        v.flags = 0;
        v.kind = VALUE_STRING;
        break;
    default: RValue_InitUndefined(&v); break;
    }
    return v;
}

namespace {

uint8_t* EndCode(uint8_t* sp, VMExec* ctx) {
    // This index is that of the closing record, so the loop ends there. sp is unchanged, which
    // leaves a returned value on the stack for whoever started the run.
    ctx->index = ctx->NumInsns();
    return sp;
}

uint8_t* DoRet(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (ctx->depth <= 0) return EndCode(sp, ctx);
    RValue v = VM_ReturnValue(VM_Type1(w), sp);
    uint8_t* end = VM_PopFrame(ctx);
    VM_StoreRV(end - 16, v);
    return end - 16;
}

uint8_t* DoExit(uint32_t, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (ctx->depth <= 0) return EndCode(sp, ctx);
    // Leaving without a value still stores undefined, so the calling code finds 16 bytes of result
    // whichever way the called code ended.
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

// The distance counts words from the branch itself, not from the next instruction: -3 at offset 40
// goes to 28.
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

// Starts a with-statement. The target on the stack is resolved into a list of instances, the
// running self and other are saved, one instance becomes self and the rest are left for DoPopEnv,
// which steps through them and ends in LeaveEnv. The list is collected whole before the body runs,
// so instances the body creates are not added to it. Targets that fail return before anything is
// saved.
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
                // Marks a target that needs no lookup. A null object leaves the list empty and so
                // skips the body.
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
        // The saved pair and a lone null are pushed even for an empty list, so a DoPopEnv at the
        // branch target finds a complete entry to undo.
        sp = PushWord(sp, nullptr);
        ctx->Jump(InsnOffset(ctx, op) + 4 * VM_BranchDist(w));
        return sp;
    }
    if (n < 3) {
        sp = PushWord(sp, nullptr);
        // With two, the second waits on top of the null; with one, the null alone ends the loop
        // after the first pass.
        if (n == 2) sp = PushWord(sp, visit[1]);
        ctx->self = visit[0];
    } else {
        // From the last collected to the first.
        auto** arr = static_cast<CInstance**>(MemoryManager::Alloc(sizeof(CInstance*) * n, "Files/Code/VM_Exec", 10664, false));
        arr[0] = nullptr;
        // Collected a, b, c: the array becomes null, a, b, self starts as c, and the cursor starts
        // at b and walks down to the null in front.
        for (size_t i = 0; i + 1 < n; i++) arr[i + 1] = visit[i];
        sp = PushWord(sp, arr);
        sp = PushWord(sp, &arr[n - 1]);
        sp = PushWord(sp, reinterpret_cast<void*>(kEnvArrayMarker));
        ctx->self = visit[n - 1];
    }
    // The body sees the old self as other on every pass, since DoPopEnv changes only self when it
    // steps on.
    ctx->other = oldSelf;
    // The array owner moves to the new self for the struct form and for a self that is not known
    // to be an instance; for an instance it stays as it was.
    if (structForm || !g_VMInstanceServices.isInstance || !g_VMInstanceServices.isInstance(ctx->self))
        g_ArrayOwner = (int64_t)(intptr_t)ctx->self;
    return sp;
}

// Drops the state and restores self and other; returns the stack past the entry.
uint8_t* LeaveEnv(uint8_t* sp, VMExec* ctx) {
    void* top = VM_LoadP(sp);
    if (reinterpret_cast<intptr_t>(top) == kEnvArrayMarker) {
        // The base is kept apart from the cursor so the array can be freed even when the loop is
        // left before its end.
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
    // 0xf0 in these bits marks leaving the loop early: the entry is undone without visiting the
    // rest and without a jump.
    if (((w >> 16) & 0xff) == 0xf0) return LeaveEnv(sp, ctx);
    void* top = VM_LoadP(sp);
    CInstance* next = nullptr;
    if (reinterpret_cast<intptr_t>(top) == kEnvArrayMarker) {
        auto** cursor = static_cast<CInstance**>(VM_LoadP(sp + 8));
        // The null at the array's start ends the loop; the cursor is not moved then, so it never
        // goes below the base.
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
    // Matches var, var and instance code -7 in one compare: a pop into a local, which gets its own
    // handler.
    if (op == eOp_Pop && (w & 0xFFFFFF) == 0x55FFF9 && (w & kOperandBit)) return DoPopLocal;
    if (op == eOp_Conv) {
        if ((w & 0x00FF0F00) == 0x520000) return DoConvIntToVar;
        if (VMHandler h = VM_SelectOpHandler(w, operand)) return h;
        return DoConv;
    }
    // The function number is fixed in the operand, so its range is tested once here instead of at
    // each call. 499999 is left to DoCall because its real target comes from the stack.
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
        // The unsigned compare also throws out negative targets. A target equal to the size
        // passes, as the map's last entry leads to the closing record; one inside an instruction
        // maps to -1 and does not.
        if ((uint32_t)target <= (uint32_t)d->size && !(target & 3) && d->map[target >> 2] >= 0) {
            r.aux = d->map[target >> 2];
            r.op = h == DoB ? eFop_B : h == DoBT ? eFop_BT : eFop_BF;
        }
        return r;
    }
    if (h == DoCallScript) {
        // The code is found at the first call (see eFop_CallScript).
        r.word &= 0xffff;
        r.aux = 0;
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
