// Fusion at decode time: runs of records the compiled code emits together
// become one operation of the head record, call sites for builtin calls,
// and the counting loops the run loop keeps in registers.
#include "vm/VM_Exec.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Prefault.h"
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
// Fusion: runs of records the compiled code emits together become one
// operation of the head record (see VMFastInsn). Only the records' plain
// operations decide a run, so a run's pieces are already the specialised
// forms the fused operation repeats.

bool g_VMFuse = true;

namespace {
RValue UnsetValue() {
    RValue v;
    RValue_InitUnset(&v);
    return v;
}
} // namespace
KN_STARTUP_WRITTEN extern const RValue g_VMNoGlobalCell = UnsetValue();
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
static_assert(eFop_FArgAddDPush == eFop_FArgAddIPush + 4 && eFop_FArgAddAPop == eFop_FArgAddAPush + 4,
              "argument arith runs by (second form, end, OP)");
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
static_assert(eFop_FBVarAddD == eFop_FBVarAddI + 4 && eFop_FBVarDivI == eFop_FBVarAddI + 3, "builtin runs by (form, OP)");
static_assert(eFop_FRefBVarAddD == eFop_FRefBVarAddI + 4 && eFop_FRefBVarDivI == eFop_FRefBVarAddI + 3,
              "builtin runs by (form, OP)");
static_assert(eFop_FFieldDiv == eFop_FFieldAdd + 3 && eFop_FElemAccDiv == eFop_FElemAccAdd + 3, "runs by OP");
static_assert(eFop_Count <= 256, "inline operations fit a byte");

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
    VM_SiteForgetGlobal(s, 0);
    VM_SiteForgetGlobal(s, 1);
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
    // v = v OP constant, the constant at record k + at: the head becomes the
    // run of the family's first operation (its 'i' forms, then its 'd' ones).
    auto constUpdate = [&](int32_t at, uint8_t first, uint8_t span) {
        const char c = FuseConstForm(f[k + at]);
        const int op = c == 'i' ? ArithOf(f[k + at + 1], eFop_AddIV) : c == 'd' ? ArithOf(f[k + at + 1], eFop_AddDV) : -1;
        if (op < 0) return false;
        h.op = (uint8_t)(first + 4 * (c == 'd') + op);
        h.span = span;
        return true;
    };
    // v a variable of self, other or global
    if (h.plain == eFop_PushObjVar && k + 3 < n && at(3) == eFop_PopObjVar && f[k + 3].aux == h.aux &&
        constUpdate(1, eFop_FVarAddI, 4))
        return true;
    // the same on a builtin instance variable
    if (h.plain == eFop_PushBVar && k + 3 < n && at(3) == eFop_PopBVar && f[k + 3].aux == h.aux &&
        constUpdate(1, eFop_FBVarAddI, 4))
        return true;
    if (h.plain != eFop_PushLocal || k + 2 >= n) return false;
    // o.x = o.x OP constant, o a local and x a builtin instance variable
    if (k + 5 < n && at(1) == eFop_PushStackField && at(4) == eFop_PushLocal && at(5) == eFop_PopStackField &&
        SameLocal(h, f[k + 4]) && f[k + 1].aux == f[k + 5].aux &&
        (uint64_t)f[k + 1].aux < (uint64_t)kBuiltinVariableMax && constUpdate(2, eFop_FRefBVarAddI, 6))
        return true;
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

// Pushes of locals and arguments directly before a script call: the run of
// at most kScriptCallPushes of them that ends at the call (the pushes need
// not be all of the call's arguments: the earlier ones are already on the
// stack). Returns whether record k now heads one.
constexpr int32_t kScriptCallPushes = 8;
bool FuseScriptCallRun(VMDecoded* d, int32_t k) {
    VMFastInsn* f = d->fast;
    int32_t j = k;
    while (j < d->count && j - k < kScriptCallPushes && (f[j].plain == eFop_PushLocal || f[j].plain == eFop_PushArg))
        j++;
    if (j == k || j >= d->count || f[j].plain != eFop_CallScript) return false;
    const bool twoLocals = j - k == 2 && f[k].plain == eFop_PushLocal && f[k + 1].plain == eFop_PushLocal;
    f[k].op = twoLocals ? eFop_FCallScript2L : eFop_FCallScript;
    f[k].pad = (uint8_t)(j - k);
    f[k].span = (uint8_t)(j - k + 1);
    return true;
}

} // namespace

void VM_ResolveCallSite(VMCallSite* s) { ResolveCallSite(s); }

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
        if (FuseScriptCallRun(d, k)) continue;
        if (FuseCallRun(d, k)) continue;
        if (FuseLocalRun(d, k)) continue;
        if (p0 == eFop_PushLocal && f[k + 1].plain == eFop_Ret && VM_Type1(f[k + 1].word) == eVMT_Var) {
            h.op = eFop_FRetLocal;
            h.span = 2;
            continue;
        }
        if (p0 == eFop_PushLocal && f[k + 1].plain == eFop_PushStackField && k + 2 < n &&
            (f[k + 2].plain == eFop_PopZV || f[k + 2].plain == eFop_PopLocal)) {
            h.op = eFop_FLocFieldTo;
            h.pad = f[k + 2].plain == eFop_PopLocal ? 1 : 0;
            h.span = 3;
            continue;
        }
        if (p0 == eFop_PushLocal && f[k + 1].plain == eFop_PopZV) {
            h.op = eFop_FLocDrop;
            h.span = 2;
            continue;
        }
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
        if (!c && f[k + 1].plain == (src == 0 ? eFop_PushLocal : eFop_PushArg)) c = 'v';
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
        const int pop = k + 3 < n && f[k + 3].plain == eFop_PopLocal ? 1 : 0;
        if (src == 1) {
            if (ci == 2) {
                h.op = (uint8_t)(eFop_FArgAddAPush + 4 * pop + op);
                if (pop && k + 5 < n && f[k + 4].plain == eFop_PushLocal && SameLocal(f[k + 3], f[k + 4]) &&
                    f[k + 5].plain == eFop_Ret && VM_Type1(f[k + 5].word) == eVMT_Var) {
                    h.op = eFop_FArgOpRetLocal;
                    h.pad = (uint8_t)op;
                    h.span = 6;
                    continue;
                }
                h.span = (uint8_t)(3 + pop);
                continue;
            }
            h.op = (uint8_t)(eFop_FArgAddIPush + 4 * ci + op);
            h.span = 3;
            continue;
        }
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
