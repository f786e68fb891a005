// Helpers shared by the interpreter's source files. The VM stack holds
// values of 4, 8 and 16 bytes packed by the bytecode's own sizes, so a
// 16-byte value may sit at any 4-byte boundary: every stack access goes
// through these copies.
#pragma once
#include <climits>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "core/ObjectBase.h"
#include "core/PreStep.h"
#include "core/NameGeneration.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "vm/Code_Strings.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Vars.h"
#include "vm/Variable_Access.h"

inline RValue VM_LoadRV(const uint8_t* p) {
    RValue v;
    std::memcpy(&v, p, 16);
    return v;
}
inline void VM_StoreRV(uint8_t* p, const RValue& v) { std::memcpy(p, &v, 16); }
// A value just built field by field in a temporary, moved on as two 8-byte
// halves: one 16-byte read of it would wait for the narrower stores to drain
// instead of taking their data (the halves are kept apart so that the
// compiler does not join them into that read again).
__attribute__((always_inline)) inline void VM_MoveBuiltRV(void* p, const RValue& v) {
    uint64_t lo, hi;
    std::memcpy(&lo, &v, 8);
    std::memcpy(&hi, reinterpret_cast<const uint8_t*>(&v) + 8, 8);
    __asm__("" : "+r"(lo), "+r"(hi));
    std::memcpy(p, &lo, 8);
    std::memcpy(static_cast<uint8_t*>(p) + 8, &hi, 8);
}
// A copy of *src into a stack slot: the references a copy holds are taken
// as RValue_Copy takes them, and the slot gets src's own bytes in one piece.
// A copy is bit for bit its source, so reading the source spares reloading a
// temporary just written in parts (a wide read of narrower fresh stores
// waits for them to drain).
inline void VM_StoreCopy(uint8_t* p, const RValue* src) {
    if (RValue_IsOwningKind(src->kind)) {
        RValue ref;
        RValue_CopyPayload(&ref, src);
    }
    std::memcpy(p, src, 16);
}
inline int32_t VM_LoadI(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void VM_StoreI(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
inline int64_t VM_LoadL(const uint8_t* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void VM_StoreL(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }
inline double VM_LoadD(const uint8_t* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void VM_StoreD(uint8_t* p, double v) { std::memcpy(p, &v, 8); }
inline void* VM_LoadP(const uint8_t* p) {
    void* v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void VM_StoreP(uint8_t* p, const void* v) { std::memcpy(p, &v, 8); }

// Releases the 16-byte value stored at p and leaves it undefined.
inline void VM_ReleaseAt(uint8_t* p) {
    uint32_t kind;
    std::memcpy(&kind, p + 12, 4);
    if (RValue_IsOwningKind(kind) || (kind & KIND_MASK) == VALUE_PTR) {
        RValue v = VM_LoadRV(p);
        RValue_Release(&v);
    }
    static const uint8_t undef[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, VALUE_UNDEFINED, 0, 0, 0};
    std::memcpy(p, undef, 16);
}

// The cell of a local variable, through the current call's slot of that id
// when its code names it, else in the context's locals object (create: make
// the cell, and the locals object when the call makes it on demand). A call
// keeping its locals in cells answers its own cell, unset until written.
RValue* VM_LocalCellSlow(VMExec* ctx, int32_t id, bool create, int32_t slot);
inline RValue* VM_LocalCell(VMExec* ctx, int32_t id, bool create) {
    int32_t s = VM_LocalSlotOf(ctx->buffer ? ctx->buffer->m_pDecoded : nullptr, id);
    if (s >= 0 && s < ctx->slotCount && ctx->slots[s]) return ctx->slots[s];
    return VM_LocalCellSlow(ctx, id, create, s);
}
// The cell of a local the current call has already reached (or, keeping
// its locals in cells, its own cell, perhaps unset), or null.
inline RValue* VM_KnownLocal(VMExec* ctx, int32_t id) {
    int32_t s = VM_LocalSlotOf(ctx->buffer ? ctx->buffer->m_pDecoded : nullptr, id);
    return s >= 0 && s < ctx->slotCount ? ctx->slots[s] : nullptr;
}
// The same for a decoded local record (aux: id low, slot high).
inline RValue* VM_SlotCell(VMExec* ctx, int64_t aux) {
    if (RValue* c = ctx->slots[aux >> 32]) return c;
    return VM_LocalCellSlow(ctx, (int32_t)aux, false, (int32_t)(aux >> 32));
}
// A local record's cell when the call has already reached it (its own cell
// for a call keeping its locals in cells), else null.
inline RValue* VM_KnownSlot(VMExec* ctx, int64_t aux) { return ctx->slots[aux >> 32]; }

// Positions in the stack block by their distance from its top.
inline int32_t VM_DistFromTop(VMExec* ctx, const void* p) {
    return (int32_t)(ctx->Top() - static_cast<const uint8_t*>(p));
}

// Shared handler pieces.
uint8_t* VM_DoCallBuiltinIndex(int32_t f, int32_t argc, uint8_t* sp, VMExec* ctx);
uint8_t* VM_DoCallExtension(int32_t f, int32_t argc, uint8_t* sp, VMExec* ctx);
bool VM_HasTryHandlerFrom(VMExec* ctx);
void VM_FreeTryRecords(VMFrame* f);
// The statics-initialised marker id.
extern int32_t g_VMStaticMarkerId;
extern bool g_VMThrowErrors;

// Handlers defined in VM_Ops.cpp and VM_OpsArith.cpp.
uint8_t* DoPush(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPushLocal(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPushGlobal(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPushBuiltin(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPushI(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPop(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPopLocal(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoDup(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoConv(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoConvIntToVar(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoMul(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoDiv(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoRem(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoMod(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoAdd(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoSub(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoAnd(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoOr(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoXor(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoNeg(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoNot(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoShl(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoShr(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoSet(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoPopNull(uint32_t, uint8_t*, const uint32_t*, VMExec*);
uint8_t* DoBreak(uint32_t, uint8_t*, const uint32_t*, VMExec*, bool fromLoop);
// Specialised forms chosen by the pre-decoder.
VMHandler VM_SelectOpHandler(uint32_t word, const uint32_t* operand);

// ---------------------------------------------------------------------------
// Fast bodies. The specialised handlers and the run loop share these, so the
// loop's inline forms cannot drift from the handlers: each returns the new
// stack pointer, or null when the values need the handler's full road (which
// then runs from the unchanged stack).

extern double g_CompareEpsilon;

// The comparison kinds 1-6 (lt, le, eq, ne, ge, gt) on a difference, with the
// tolerance; NaN is never true.
inline int32_t VM_DecideCompare(int kind, double d, double eps) {
    if (d != d) return 0;
    switch (kind) {
    case 1: return d < -eps;
    case 2: return d <= eps;
    case 3: return d >= -eps && d <= eps;
    case 4: return d < -eps || d > eps;
    case 5: return d >= -eps;
    case 6: return d > eps;
    default: return 0;
    }
}

// A real value written as one 16-byte store: a value written in pieces and
// read back whole by the next instruction would stall the load.
inline void VM_StoreReal16(uint8_t* p, double d, uint32_t flags) {
    uint64_t lo, hi = (uint64_t)flags | ((uint64_t)VALUE_REAL << 32);
    std::memcpy(&lo, &d, 8);
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_set_epi64x((long long)hi, (long long)lo));
#else
    std::memcpy(p, &lo, 8);
    std::memcpy(p + 8, &hi, 8);
#endif
}

inline uint32_t VM_KindAt(const uint8_t* p) {
    uint32_t k;
    std::memcpy(&k, p + 12, 4);
    return k & KIND_MASK;
}

// add.i.i, sub.i.i (wrapping), add.d.d, sub.d.d
inline uint8_t* VMF_AddII(uint8_t* sp) {
    int32_t r = VM_LoadI(sp), l = VM_LoadI(sp + 4);
    VM_StoreI(sp + 4, (int32_t)((uint32_t)l + (uint32_t)r));
    return sp + 4;
}
inline uint8_t* VMF_SubII(uint8_t* sp) {
    int32_t r = VM_LoadI(sp), l = VM_LoadI(sp + 4);
    VM_StoreI(sp + 4, (int32_t)((uint32_t)l - (uint32_t)r));
    return sp + 4;
}
inline uint8_t* VMF_AddDD(uint8_t* sp) {
    VM_StoreD(sp + 8, VM_LoadD(sp + 8) + VM_LoadD(sp));
    return sp + 8;
}
inline uint8_t* VMF_SubDD(uint8_t* sp) {
    VM_StoreD(sp + 8, VM_LoadD(sp + 8) - VM_LoadD(sp));
    return sp + 8;
}

// Typed arithmetic on reals. OP: 0 add, 1 sub, 2 mul, 3 div. RT and LT are
// the stack forms of the right (top) and left operands: 'v' a 16-byte value
// (taken only when it is a real), 'i' a 32-bit integer, 'd' a double. The
// result is a real value where the operands began, with a clear flags word
// (as the general route makes it: a value copied out of a struct member
// carries the member's attribute bits, which no result inherits).
template <int OP>
inline double VM_RealOp(double l, double r) {
    return OP == 0 ? l + r : OP == 1 ? l - r : OP == 2 ? l * r : l / r;
}
template <char T>
constexpr int VM_FormSize() { return T == 'v' ? 16 : T == 'i' ? 4 : 8; }
template <char T>
inline double VM_FormReal(const uint8_t* p) { return T == 'i' ? (double)VM_LoadI(p) : VM_LoadD(p); }

template <int OP, char RT, char LT>
inline uint8_t* VMF_Arith(uint8_t* sp) {
    constexpr int rs = VM_FormSize<RT>(), ls = VM_FormSize<LT>();
    if (RT == 'v' && __builtin_expect(VM_KindAt(sp) != VALUE_REAL, 0)) return nullptr;
    if (LT == 'v' && __builtin_expect(VM_KindAt(sp + rs) != VALUE_REAL, 0)) return nullptr;
    double r = VM_FormReal<RT>(sp), l = VM_FormReal<LT>(sp + rs);
    uint8_t* out = sp + rs + ls - 16;
    VM_StoreReal16(out, VM_RealOp<OP>(l, r), 0);
    return out;
}

// mod of a real left value: the remainder with the sign of the left side
// (fmod), as the general route gives it. A divisor the general route calls
// zero (an integer 0, a real below 1e-10 in size) or any other kind takes
// the handler, which reports it.
template <char RT, char LT>
inline uint8_t* VMF_Mod(uint8_t* sp) {
    constexpr int rs = VM_FormSize<RT>(), ls = VM_FormSize<LT>();
    if (RT == 'v' && __builtin_expect(VM_KindAt(sp) != VALUE_REAL, 0)) return nullptr;
    if (LT == 'v' && __builtin_expect(VM_KindAt(sp + rs) != VALUE_REAL, 0)) return nullptr;
    double r = VM_FormReal<RT>(sp), l = VM_FormReal<LT>(sp + rs);
    if (RT == 'i' ? VM_LoadI(sp) == 0 : std::fabs(r) < 1e-10) return nullptr;
    uint8_t* out = sp + rs + ls - 16;
    VM_StoreReal16(out, std::fmod(l, r), 0);
    return out;
}

// Comparisons as a mask over the sign of (left - right): bit 0 answers
// "below", bit 1 "equal" (within the tolerance for reals), bit 2 "above".
// Kinds 1-6 are lt, le, eq, ne, ge, gt; the decoder only specialises those.
inline uint32_t VM_CompareMask(uint32_t w) {
    static const uint8_t kMasks[16] = {0, 1, 3, 2, 5, 6, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return kMasks[(w >> 8) & 0xf];
}
inline int32_t VM_MaskAnswer(uint32_t mask, int sign) { return (int32_t)((mask >> (sign + 1)) & 1u); }
inline int VM_RealSign(double d, double eps) { return d < -eps ? -1 : (d > eps ? 1 : 0); }

// set with operands of the stack forms RT (right, on top) and LT, as for
// VMF_Arith. Values take part when they are reals or 32-bit integers. Two
// integers compare exactly (their difference is whole and the tolerance is
// below one, so the tolerance could not change the answer); anything with a
// real takes the tolerance. A NaN difference takes the handler.
template <char RT, char LT>
inline uint8_t* VMF_Set(uint32_t mask, uint8_t* sp) {
    constexpr int rs = VM_FormSize<RT>(), ls = VM_FormSize<LT>();
    uint32_t rk = RT == 'v' ? VM_KindAt(sp) : RT == 'i' ? (uint32_t)VALUE_INT32 : (uint32_t)VALUE_REAL;
    uint32_t lk = LT == 'v' ? VM_KindAt(sp + rs) : LT == 'i' ? (uint32_t)VALUE_INT32 : (uint32_t)VALUE_REAL;
    int sign;
    if (rk == VALUE_INT32 && lk == VALUE_INT32) {
        int32_t r = VM_LoadI(sp), l = VM_LoadI(sp + rs);
        sign = (l > r) - (l < r);
    } else {
        if (__builtin_expect((rk != VALUE_REAL && rk != VALUE_INT32) || (lk != VALUE_REAL && lk != VALUE_INT32), 0))
            return nullptr;
        double r = rk == VALUE_INT32 ? (double)VM_LoadI(sp) : VM_LoadD(sp);
        double l = lk == VALUE_INT32 ? (double)VM_LoadI(sp + rs) : VM_LoadD(sp + rs);
        double d = l - r;
        if (__builtin_expect(d != d, 0)) return nullptr;
        sign = VM_RealSign(d, g_CompareEpsilon);
    }
    uint8_t* out = sp + rs + ls - 4;
    VM_StoreI(out, VM_MaskAnswer(mask, sign));
    return out;
}

// conv.i.v and conv.v.i of a real (truncation toward zero, saturating like
// the general conversion).
inline uint8_t* VMF_ConvIntToVar(uint8_t* sp) {
    VM_StoreReal16(sp - 12, (double)VM_LoadI(sp), 0);
    return sp - 12;
}

inline int32_t VM_RealToInt32(double d) {
    if (!(d > -2147483649.0 && d < 2147483648.0)) return d != d ? 0 : (d < 0 ? INT32_MIN : INT32_MAX);
    return (int32_t)d;
}
inline uint8_t* VMF_ConvVarToInt(uint8_t* sp) {
    if (VM_KindAt(sp) != VALUE_REAL) return nullptr;
    VM_StoreI(sp + 12, VM_RealToInt32(VM_LoadD(sp)));
    return sp + 12;
}

// d as a rounded double in a register: a fused run computing a op (b op c)
// in one expression must round the inner result as the unfused instructions
// do (the compiler may not contract the two into one multiply-add).
inline double VM_Rounded(double d) {
#if defined(__x86_64__) || defined(__i386__)
    asm("" : "+x"(d));
#else
    asm volatile("" : "+r"(d));
#endif
    return d;
}

// and/or/xor of two bools (OP 0, 1, 2) and of two 32-bit integers; not.b.
template <int OP>
inline uint8_t* VMF_LogicBB(uint8_t* sp) {
    int32_t b = VM_LoadI(sp) != 0, a = VM_LoadI(sp + 4) != 0;
    VM_StoreI(sp + 4, OP == 0 ? (a && b) : OP == 1 ? (a || b) : (a != b));
    return sp + 4;
}
template <int OP>
inline uint8_t* VMF_BitsII(uint8_t* sp) {
    uint32_t b = (uint32_t)VM_LoadI(sp), a = (uint32_t)VM_LoadI(sp + 4);
    VM_StoreI(sp + 4, (int32_t)(OP == 0 ? (a & b) : OP == 1 ? (a | b) : (a ^ b)));
    return sp + 4;
}
inline uint8_t* VMF_NotB(uint8_t* sp) {
    VM_StoreI(sp, VM_LoadI(sp) == 0 ? 1 : 0);
    return sp;
}

// conv.v.b and conv.v.d of a real or bool value (truth is above one half);
// conv.d.v and conv.b.v.
inline uint8_t* VMF_ConvVarToBool(uint8_t* sp) {
    uint32_t k = VM_KindAt(sp);
    if (k != VALUE_REAL && k != VALUE_BOOL) return nullptr;
    VM_StoreI(sp + 12, VM_LoadD(sp) > 0.5 ? 1 : 0);
    return sp + 12;
}
inline uint8_t* VMF_ConvVarToDouble(uint8_t* sp) {
    uint32_t k = VM_KindAt(sp);
    if (k != VALUE_REAL && k != VALUE_BOOL) return nullptr;
    VM_StoreD(sp + 8, VM_LoadD(sp));
    return sp + 8;
}
inline uint8_t* VMF_ConvDoubleToVar(uint8_t* sp) {
    VM_StoreReal16(sp - 8, VM_LoadD(sp), 0);
    return sp - 8;
}
inline uint8_t* VMF_ConvBoolToVar(uint8_t* sp) {
    RValue v;
    RValue_InitBool(&v, VM_LoadI(sp) != 0);
    VM_StoreRV(sp - 12, v);
    return sp - 12;
}

// push.v of a local without an index: a copy (strings, arrays and structs
// take a reference; an array's owner is set on first read when copy-on-write
// is on). An unset or missing cell takes the handler, which reports it.
inline uint8_t* VMF_PushLocal(RValue* c, uint8_t* sp) {
    if (__builtin_expect(!c, 0)) return nullptr;
    uint32_t k = c->kind;
    if (__builtin_expect((k & KIND_MASK) == VALUE_UNSET, 0)) return nullptr;
    sp -= 16;
    if (RValue_IsOwningKind(k)) {
        if ((k & KIND_MASK) == VALUE_ARRAY && c->pArray && c->pArray->owner == 0 && g_CopyOnWrite)
            c->pArray->owner = g_ArrayOwner;
        VM_StoreCopy(sp, c);
    } else {
        std::memcpy(sp, c, 16);
    }
    return sp;
}

// Whether a cell's value is one a store may not simply overwrite: it owns
// something or is a pointer (the kinds the release mask names: one test on
// the kind's low five bits, which any kind sharing them only sends the
// plain way).
inline bool VM_CellTakesNoMove(const RValue* c) {
    static_assert(VALUE_STRING == 1 && VALUE_ARRAY == 2 && VALUE_PTR == 3 && VALUE_OBJECT == 6, "release mask");
    return ((0x4eu >> (c->kind & 31)) & 1u) != 0;
}

// pop.v.v into a local without an index: a plain value into a plain cell is a
// move. The local forms below take the local's cell when the call has
// already reached it (null leaves the work to the handler, which makes it).
inline uint8_t* VMF_PopLocalPlain(RValue* c, uint8_t* sp) {
    uint32_t vk = VM_KindAt(sp);
    if (vk == VALUE_ARRAY || vk == VALUE_OBJECT) return nullptr;
    if (__builtin_expect(!c, 0)) return nullptr;
    if (RValue_IsOwningKind(c->kind) || c->Kind() == VALUE_PTR) return nullptr;
    std::memcpy(c, sp, 16);
    return sp + 16;
}

// An array moved into a local's cell that holds a plain value or (cellArray)
// an array: the plain store's effect without its copy and release. An array
// with no owner yet takes the writing scope's when the cell held an array,
// the locals get the write barrier, the cell's old array is the collector's
// to drop.
__attribute__((always_inline)) inline void VM_MoveArrayIntoLocal(VMExec* ctx, RValue* c, const RValue& v,
                                                                bool cellArray) {
    ArrayIndexError_Clear();
    if (ScriptArray* a = v.pArray) {
        if (cellArray && a->owner == 0) a->owner = g_ArrayOwner;
        if (ctx->locals) GC_WriteBarrier(ctx->locals, a->holder);
    }
    *c = v;
}

// pop.v.v of a struct or other object value into a local's cell holding
// neither a string, a pointer nor a property's accessor: the stack's
// reference moves in, as the plain store's copy (with the write barrier
// against the locals) and release of the popped value come to; the cell's
// old value owns nothing to let go. Null for anything else (the handler's).
__attribute__((always_inline)) inline uint8_t* VMF_PopLocalObject(VMExec* ctx, RValue* c, uint8_t* sp) {
    if (VM_KindAt(sp) != VALUE_OBJECT || !c || !(ctx->locals || ctx->lazyLocals)) return nullptr;
    const uint32_t ck = c->Kind();
    if (ck == VALUE_STRING || ck == VALUE_PTR) return nullptr;
    if (c->kind == VALUE_OBJECT && c->pObj && c->pObj->m_objectKind == OBJECT_KIND_PROPERTY) return nullptr;
    const RValue v = VM_LoadRV(sp);
    ArrayIndexError_Clear();
    if (ctx->locals && v.pObj) GC_WriteBarrier(ctx->locals, v.pObj);
    *c = v;
    return sp + 16;
}

// pop.v.v local.a[] (index on top, then the value): a value that is neither
// array nor struct into a plain element, within the length, of an array in
// a known local cell that this scope may write without copying; moved.
inline uint8_t* VMF_PopLocalElement(RValue* c, uint8_t* sp) {
    if (__builtin_expect(!c, 0)) return nullptr;
    if (c->Kind() != VALUE_ARRAY || !c->pArray) return nullptr;
    ScriptArray* a = c->pArray;
    int32_t index = VM_LoadI(sp);
    uint32_t vk = VM_KindAt(sp + 4);
    if (index < 0 || index >= a->length || vk == VALUE_ARRAY || vk == VALUE_OBJECT) return nullptr;
    if ((a->flags & SCRIPTARRAY_FLAG_IMMUTABLE) || (g_CopyOnWrite && a->owner != g_ArrayOwner && a->refCount != 1))
        return nullptr;
    RValue* e = &a->items[index];
    if (RValue_IsOwningKind(e->kind) || e->Kind() == VALUE_PTR) return nullptr;
    ArrayIndexError_Clear();
    if (a->owner == 0) a->owner = g_ArrayOwner;
    std::memcpy(e, sp + 4, 16);
    return sp + 20;
}

// pop.v.i into a local without an index, the cell already known and plain.
inline uint8_t* VMF_PopLocalIntPlain(RValue* c, uint8_t* sp) {
    if (__builtin_expect(!c, 0)) return nullptr;
    if (RValue_IsOwningKind(c->kind) || c->Kind() == VALUE_PTR) return nullptr;
    VM_StoreReal16(reinterpret_cast<uint8_t*>(c), (double)VM_LoadI(sp), 0);
    return sp + 4;
}

// The cell of argument n when it was passed, else null.
inline const RValue* VM_ArgCell(VMExec* ctx, int32_t n) { return n < ctx->argc ? ctx->args + n : nullptr; }

// Writing an argument that was not passed: the script error ("illegal
// access of argument ..."); with errors suppressed the running code ends.
void VM_RaiseArgumentAccess(VMExec* ctx);

// push.v of argument n (known when decoded): a copy; past the argument count
// undefined, so scripts can take optional arguments.
inline uint8_t* VMF_PushArg(int32_t n, uint8_t* sp, VMExec* ctx) {
    sp -= 16;
    if (__builtin_expect(n >= ctx->argc, 0)) {
        RValue u;
        RValue_InitUndefined(&u);
        VM_StoreRV(sp, u);
        return sp;
    }
    const uint8_t* src = reinterpret_cast<const uint8_t*>(ctx->args) + 16 * n;
    uint32_t kind;
    std::memcpy(&kind, src + 12, 4);
    if (RValue_IsOwningKind(kind)) {
        RValue v = VM_LoadRV(src), c;
        RValue_Copy(&c, &v);
        VM_StoreRV(sp, c);
    } else {
        std::memcpy(sp, src, 16);
    }
    return sp;
}

// Cell of id in obj or along its prototypes, without creating one.
// An object's member-map cell of id (what FindSlot answers). An event run
// over many instances reads the same member of each: the object remembers
// its last answer (see m_lastCell), so the read waits on the record and the
// cell alone instead of the map, its entries and the cell. The answer holds
// while no cell has left any map since.
inline uint64_t VM_MapCellKey(int32_t id) {
    return (uint64_t)(uint32_t)id | (uint64_t)g_PropertyCellEpoch.load(std::memory_order_relaxed) << 32;
}
// The probe behind a miss, which remembers what it found.
RValue* VM_MapCellMiss(const ZQObjectBase* obj, int32_t id, uint64_t key);
// A remembered answer needs no look at the map: a map is only dropped or
// cleared after the count its key holds has moved on.
inline RValue* VM_MapCell(const ZQObjectBase* obj, int32_t id) {
    const uint64_t key = VM_MapCellKey(id);
    if (__builtin_expect(obj->m_lastCellKey == key && obj->m_lastCell, 1)) return obj->m_lastCell;
    if (!obj->m_properties) return nullptr;
    return VM_MapCellMiss(obj, id, key);
}

// The global object's member cells by id: global variables are read by
// every program, and their cells live in a member map. A cell is stable
// until it leaves the map (see g_PropertyCellEpoch), so a small per-thread
// cache keyed by id, object and that count answers most reads without the
// hash probe. Only the object's own map is cached (a prototype's member
// would be hidden by a later own one), and its slot array, should it get
// one, still comes first.
struct VMGlobalCellEntry {
    const ZQObjectBase* obj;
    RValue* cell;
    int32_t id;
    uint32_t epoch;
};
constexpr int32_t kVMGlobalCellCacheSize = 64;  // a power of two
extern __thread VMGlobalCellEntry t_VMGlobalCells[kVMGlobalCellCacheSize];

// The lookup behind a cache miss (the entry refilled on a hit in the own
// map), then the prototypes.
RValue* VM_GlobalCellMiss(ZQObjectBase* obj, int32_t id);

// Members an object reads through its prototype (a native class's
// accessors, a constructor's methods): the same kind of cache, keyed by the
// prototype and id, for an object with no member map of its own. The set is
// chosen by the id alone, which the reading record holds: the entry's loads
// then wait on nothing the read computes, and only the check of the
// prototype waits on the object. Each set has two ways, so two classes
// with a member of one name read in turn each keep theirs; a lookup looks
// at the first way, a miss at the second (see VM_ProtoCellMiss). An own
// member made later gives the object a map (or is a slot cell, which comes
// first), so until a cell leaves a map the cached cell, in the prototype's
// own map, is the one the walk would find. Cells found further up are not
// kept (the prototype may gain the member later).
// A cell holding an unbound accessor whose plain read is a described field
// (see PlainField_Pack) also keeps the property object and that description,
// so a read loads the field straight from the object it was given: the walk
// from the cell to the property's slots is then only the check that the
// cell still holds that property, which the processor runs beside the load.
struct VMProtoCellEntry {
    const ZQObjectBase* proto;
    RValue* cell;
    const ZQObjectBase* prop;  // null: no described field
    int32_t id;
    uint32_t epoch;
    uint32_t field;
};
constexpr int32_t kVMProtoCellSets = 32;  // a power of two
extern __thread VMProtoCellEntry t_VMProtoCells[kVMProtoCellSets][2];
inline uint32_t VM_ProtoCellSet(int32_t id) { return (uint32_t)id & (kVMProtoCellSets - 1); }
// Whether the entry answers for (proto, id) with cells as they are now.
inline bool VM_ProtoCellHit(const VMProtoCellEntry& e, const ZQObjectBase* proto, int32_t id) {
    return e.proto == proto && e.id == id && e.epoch == g_PropertyCellEpoch.load(std::memory_order_relaxed) && e.cell;
}
// Behind a miss in the first way for an object without a map: the second
// way, else the walk (a hit in the prototype's own map fills the first way,
// its entry moving to the second). A hit in either way is given in *hit
// when asked for.
RValue* VM_ProtoCellMiss(const ZQObjectBase* proto, int32_t id, const VMProtoCellEntry** hit = nullptr);

inline RValue* VM_FindVarCell(ZQObjectBase* obj, int32_t id) {
    if (!obj) return nullptr;
    if (RValue* c = obj->SlotCell(id)) return c;
    if (obj == g_pGlobalObject) {
        const VMGlobalCellEntry& e = t_VMGlobalCells[id & (kVMGlobalCellCacheSize - 1)];
        if (__builtin_expect(e.id == id && e.obj == obj &&
                                 e.epoch == g_PropertyCellEpoch.load(std::memory_order_relaxed) && e.cell,
                             1))
            return e.cell;
        return VM_GlobalCellMiss(obj, id);
    }
    for (ZQObjectBase* o = obj; o; o = o->m_prototype)
        if (RValue* c = VM_MapCell(o, id)) return c;
    return nullptr;
}

// VM_FindVarCell for a struct member read: an object with no member map of
// its own finds a member its prototype holds through t_VMProtoCells.
// A hit in that cache is also given in *hit when asked for.
__attribute__((always_inline)) inline RValue* VM_FindMemberCell(ZQObjectBase* obj, int32_t id,
                                                                const VMProtoCellEntry** hit = nullptr) {
    if (!obj) return nullptr;
    if (obj->m_properties || obj == g_pGlobalObject) return VM_FindVarCell(obj, id);
    if (RValue* c = obj->SlotCell(id)) return c;
    const ZQObjectBase* p = obj->m_prototype;
    if (!p) return nullptr;
    const VMProtoCellEntry& e = t_VMProtoCells[VM_ProtoCellSet(id)][0];
    if (__builtin_expect(VM_ProtoCellHit(e, p, id), 1)) {
        if (hit) *hit = &e;
        return e.cell;
    }
    return VM_ProtoCellMiss(p, id, hit);
}

// The read of obj's member through the cache entry e (a hit, or null) whose
// cell is c, when e keeps a described field and c still holds the property
// it was taken from (bound to no object, with that description): the
// field's load, as the plain read gives it.
__attribute__((always_inline)) inline bool VMF_KeptFieldRead(const ZQObjectBase* obj, const VMProtoCellEntry* e,
                                                             const RValue* c, double* out) {
    if (!e || !e->prop) return false;
    const uint32_t field = e->field;
    if (c->kind != VALUE_OBJECT || c->pObj != e->prop) return false;
    const RValue* slots = e->prop->m_slots;
    if (slots[kPropertyPlainReadSlot].flags != field || slots[0].ptr) return false;
    return PlainField_Load(obj, field, out);
}

// Instance tests in this header are written out rather than calling
// IsInstanceObject: through the helper the compiler predicts their branches
// differently and reorders the run loop and the opcode handlers (a handler's
// fast path can gain a taken jump).

// A builtin id on a struct target: a member of the struct's own (what the
// builtin-variable table's hooks do with it, see VMStructBuiltinIds).
inline bool VM_StructBuiltinId(int32_t id, const ZQObjectBase* obj) {
    return id < g_VMStructBuiltinIds.limit && obj->m_objectKind != OBJECT_KIND_INSTANCE &&
           g_VMVariableHooks.getBuiltin == g_VMStructBuiltinIds.getter &&
           g_VMVariableHooks.setBuiltin == g_VMStructBuiltinIds.setter;
}

// A whole read of obj through the accessor cell c (a property object) by
// its getter's plain read, when it has one that answers for obj: the real
// the getter would give (see PlainRealRead). The object the getter acts on
// is the one the property is bound to, else obj (as the handler has it).
// A read described as a field of the record (see PlainField_Pack) is that
// field's load here: the call through the pointer, and the registers it
// makes the loop save around it, cost more than the read itself.
inline bool VMF_PlainAccessorRead(ZQObjectBase* obj, const RValue* c, double* out) {
    const ZQObjectBase* prop = c->pObj;
    if (!prop->m_slots || prop->m_slotCount < kPropertySlots) return false;
    const RValue& plain = prop->m_slots[kPropertyPlainReadSlot];
    if ((plain.kind & KIND_MASK) != VALUE_PTR || !plain.ptr) return false;
    const auto* target = static_cast<const ZQObjectBase*>(prop->m_slots[0].ptr);
    const ZQObjectBase* of = target ? target : obj;
    if (__builtin_expect(plain.flags != 0, 1)) return PlainField_Load(of, plain.flags, out);
    return reinterpret_cast<PlainRealRead>(plain.ptr)(of, out);
}

// The read of a described field of a native object through the first way
// of its prototype's cache entry, or false. Kept apart from the general
// lookup and tried first, so that the usual read of such a member is a
// short straight path the compiler keeps in registers.
__attribute__((always_inline)) inline bool VMF_KeptFieldFirstWay(const ZQObjectBase* obj, int32_t id, double* out) {
    if (obj->m_properties || obj == g_pGlobalObject || obj->SlotCell(id)) return false;
    const VMProtoCellEntry& e = t_VMProtoCells[VM_ProtoCellSet(id)][0];
    return VM_ProtoCellHit(e, obj->m_prototype, id) && VMF_KeptFieldRead(obj, &e, e.cell, out);
}

// Member id of the struct obj, as the push of it leaves it, written to the
// stack slot at p: a set member that is neither an array nor an accessor
// (a copy), or an accessor's plain read (a real, stored in one piece so the
// next instruction's read of the slot need not wait); false leaves it to
// the handler (and p as it was).
// The same read into v (in registers where the caller keeps it there, so a
// run that takes the value on needs no round trip through the stack).
__attribute__((always_inline)) inline bool VMF_FieldValue(ZQObjectBase* obj, int32_t id, RValue* v) {
    bool builtinId = id < 10000;
    if (double d; !builtinId && VMF_KeptFieldFirstWay(obj, id, &d)) {
        v->val = d;
        v->flags = 0;
        v->kind = VALUE_REAL;
        return true;
    }
    if (builtinId && !VM_StructBuiltinId(id, obj)) return false;
    const VMProtoCellEntry* e = nullptr;
    RValue* c = VM_FindMemberCell(obj, id, &e);
    if (!c) return false;
    if (double d; !builtinId && VMF_KeptFieldRead(obj, e, c, &d)) {
        v->val = d;
        v->flags = 0;
        v->kind = VALUE_REAL;
        return true;
    }
    // (RValue_IsPropertyAccessor's test, written out so the read pays no call.)
    if (c->kind == VALUE_OBJECT && c->pObj && c->pObj->m_objectKind == OBJECT_KIND_PROPERTY) {
        double d;
        if (builtinId || !VMF_PlainAccessorRead(obj, c, &d)) return false;
        v->val = d;
        v->flags = 0;
        v->kind = VALUE_REAL;
        return true;
    }
    const uint32_t k = c->Kind();
    if (k == VALUE_UNSET || k == VALUE_ARRAY) return false;
    if (builtinId) ArrayIndexError_Clear();
    // Copied through a temporary: v's address never reaches a call, so a
    // caller may keep v in registers on the paths above.
    RValue t;
    RValue_Copy(&t, c);
    std::memcpy(static_cast<void*>(v), &t, sizeof t);
    return true;
}
inline bool VMF_FieldRead(ZQObjectBase* obj, int32_t id, uint8_t* p) {
    bool builtinId = id < 10000;
    if (double d; !builtinId && VMF_KeptFieldFirstWay(obj, id, &d)) {
        VM_StoreReal16(p, d, 0);
        return true;
    }
    if (builtinId && !VM_StructBuiltinId(id, obj)) return false;
    const VMProtoCellEntry* e = nullptr;
    RValue* c = VM_FindMemberCell(obj, id, &e);
    if (!c) return false;
    if (double d; !builtinId && VMF_KeptFieldRead(obj, e, c, &d)) {
        VM_StoreReal16(p, d, 0);
        return true;
    }
    // (RValue_IsPropertyAccessor's test, written out so the read pays no call.)
    if (c->kind == VALUE_OBJECT && c->pObj && c->pObj->m_objectKind == OBJECT_KIND_PROPERTY) {
        double d;
        if (builtinId || !VMF_PlainAccessorRead(obj, c, &d)) return false;
        VM_StoreReal16(p, d, 0);
        return true;
    }
    const uint32_t k = c->Kind();
    if (k == VALUE_UNSET || k == VALUE_ARRAY) return false;
    if (builtinId) ArrayIndexError_Clear();
    RValue v;
    RValue_Copy(&v, c);
    VM_StoreRV(p, v);
    return true;
}

inline uint8_t* VMF_PushStackBuiltin(int32_t id, uint8_t* sp);
inline uint8_t* VMF_PopStackBuiltin(int32_t id, uint8_t* sp);

// push.v of a struct member through the target on the stack, without an
// index, as VMF_FieldRead reads it; a builtin instance variable of an
// instance target through the row's direct road.
inline uint8_t* VMF_PushStackField(int32_t id, uint8_t* sp) {
    if ((uint32_t)id < (uint32_t)kBuiltinVariableMax) {
        if (uint8_t* r = VMF_PushStackBuiltin(id, sp)) return r;
    }
    if (VM_KindAt(sp) != VALUE_OBJECT) return nullptr;
    auto* obj = static_cast<ZQObjectBase*>(VM_LoadP(sp));
    // The target (a struct owns nothing to release) gives way.
    if (!obj || !VMF_FieldRead(obj, id, sp)) return nullptr;
    return sp;
}

// The value at p (16 bytes) moved into member id of the struct obj: a value
// that is neither array nor struct into a plain cell; false leaves it (and
// the stack) to the handler.
inline bool VMF_FieldWrite(ZQObjectBase* obj, int32_t id, const uint8_t* p) {
    uint32_t vkind = VM_KindAt(p);
    if (vkind == VALUE_ARRAY || vkind == VALUE_OBJECT) return false;
    bool builtinId = id < 10000;
    if (builtinId && !VM_StructBuiltinId(id, obj)) return false;
    RValue* c = obj->SlotCell(id);
    if (!c && builtinId) {
        // The table's write goes to an accessor its prototype holds, or
        // makes the member: only the plain member is done here.
        c = obj->FindSlot(id);
        if (!c && obj->m_prototype) {
            RValue* pc = obj->m_prototype->FindSlot(id);
            if (pc && RValue_IsPropertyAccessor(pc)) return false;
        }
    }
    if (!c && !builtinId) {
        // A member a prototype holds as an accessor goes through its setter.
        c = obj->FindSlot(id);
        for (ZQObjectBase* o = c ? nullptr : obj->m_prototype; o; o = o->m_prototype)
            if (RValue* pc = o->FindSlot(id); pc && RValue_IsPropertyAccessor(pc)) return false;
    }
    if (!c) c = obj->FindOrAllocSlot(id);
    if (!c || RValue_IsOwningKind(c->kind) || c->Kind() == VALUE_PTR) return false;
    if (builtinId) ArrayIndexError_Clear();
    std::memcpy(c, p, 16);  // a move: the stack gives up the value
    return true;
}

// pop.v.v into a struct member through the target on the stack, without an
// index (the value below the target).
inline uint8_t* VMF_PopStackField(int32_t id, uint8_t* sp) {
    if ((uint32_t)id < (uint32_t)kBuiltinVariableMax) {
        if (uint8_t* r = VMF_PopStackBuiltin(id, sp)) return r;
    }
    if (VM_KindAt(sp) != VALUE_OBJECT) return nullptr;
    auto* obj = static_cast<ZQObjectBase*>(VM_LoadP(sp));
    if (!obj || !VMF_FieldWrite(obj, id, sp + 16)) return nullptr;
    return sp + 32;
}

// The struct a local holds (its cell given), or null.
inline ZQObjectBase* VMF_LocalStruct(const RValue* c) {
    return c && c->Kind() == VALUE_OBJECT ? c->pObj : nullptr;
}
// What pushing a copy of a struct value does besides the copy: the barrier
// against the collector's top root (a fused run that reads the struct in
// place stands for that push, so it keeps the barrier).
inline void VMF_StructCopyBarrier(ZQObjectBase* obj) {
    if (ZQObjectBase* top = GC_TopRoot()) GC_WriteBarrier(top, obj);
}

// The member cell a by-name read or write of a plain struct (not an
// instance) reaches without the builtin: the struct's own cell, when it is
// not an accessor. Null leaves the work to the builtin. (The accessor test
// is RValue_IsPropertyAccessor's, written out so the run pays no call.)
inline RValue* VMF_ByNameCell(ZQObjectBase* obj, int32_t id) {
    if (!obj || obj->m_objectKind == OBJECT_KIND_INSTANCE) return nullptr;
    RValue* c = obj->SlotCell(id);
    if (!c) c = VM_MapCell(obj, id);
    if (!c || (c->kind == VALUE_OBJECT && c->pObj && c->pObj->m_objectKind == OBJECT_KIND_PROPERTY)) return nullptr;
    return c;
}

// The struct a variable of self or global holds (its cell given), when
// pushing it is a plain copy: not an accessor (whose getter the push would
// run); null otherwise.
inline ZQObjectBase* VMF_VarStruct(const RValue* c) {
    if (!c || c->Kind() != VALUE_OBJECT || !c->pObj || c->pObj->m_objectKind == OBJECT_KIND_PROPERTY) return nullptr;
    return c->pObj;
}

// push.l and push.g: a copy of a set local or global slot (the handlers
// report unset ones and give unset globals their function fallback).
inline uint8_t* VMF_PushSlotCopy(RValue* c, uint8_t* sp) {
    if (!c || c->Kind() == VALUE_UNSET) return nullptr;
    sp -= 16;
    VM_StoreCopy(sp, c);
    return sp;
}

// The object behind instance codes -1 (self), -2 (other) and -5 (global).
inline ZQObjectBase* VM_VarTarget(VMExec* ctx, int32_t inst) {
    if (inst == -1) return VM_AsObject(ctx->self);
    if (inst == -2) return VM_AsObject(ctx->other);
    return g_pGlobalObject ? g_pGlobalObject : VM_GlobalObject();  // made on first use
}

// push.v self.x / other.x / global.x without an index (a variable id, not a
// builtin): a set value that is neither array nor struct (those, unset cells
// and builtins take the handler).
inline uint8_t* VMF_PushObjVar(ZQObjectBase* obj, int32_t id, uint8_t* sp) {
    if (!obj) return nullptr;
    RValue* c = VM_FindVarCell(obj, id);
    if (!c) return nullptr;
    uint32_t k = c->Kind();
    if (k == VALUE_UNSET || k == VALUE_ARRAY || k == VALUE_OBJECT) return nullptr;
    sp -= 16;
    VM_StoreCopy(sp, c);
    return sp;
}

// The value at p (16 bytes) moved into such a variable: a value that is
// neither array nor struct into a cell that owns nothing. A variable the
// object does not hold but a prototype holds as an accessor is the
// handler's: its setter runs, and no member of the object's own is made.
inline bool VMF_StoreObjVar(ZQObjectBase* obj, int32_t id, const uint8_t* p) {
    uint32_t vk = VM_KindAt(p);
    if (vk == VALUE_ARRAY || vk == VALUE_OBJECT || !obj) return false;
    RValue* c = obj->SlotCell(id);
    if (!c) c = VM_MapCell(obj, id);
    if (!c) {
        for (ZQObjectBase* o = obj->m_prototype; o; o = o->m_prototype)
            if (RValue* pc = o->FindSlot(id); pc && RValue_IsPropertyAccessor(pc)) return false;
        c = obj->FindOrAllocSlot(id);
    }
    if (!c || RValue_IsOwningKind(c->kind) || c->Kind() == VALUE_PTR) return false;
    std::memcpy(c, p, 16);
    return true;
}

// pop.v.v into such a variable.
inline uint8_t* VMF_PopObjVar(ZQObjectBase* obj, int32_t id, uint8_t* sp) {
    return VMF_StoreObjVar(obj, id, sp) ? sp + 16 : nullptr;
}

// The real a typed pop (pop.v.i, pop.v.d; T the stack form 'i' or 'd') takes
// off the stack, as the general pop turns it into a value.
template <char T>
inline double VM_TypedPopReal(const uint8_t* sp) {
    return T == 'i' ? (double)VM_LoadI(sp) : VM_LoadD(sp);
}

// pop.v.i / pop.v.d into a variable of self, other or global (not a
// builtin): the number as a real value into a cell that owns nothing.
template <char T>
inline uint8_t* VMF_PopObjVarT(ZQObjectBase* obj, int32_t id, uint8_t* sp) {
    alignas(16) uint8_t v[16];
    VM_StoreReal16(v, VM_TypedPopReal<T>(sp), 0);
    return VMF_StoreObjVar(obj, id, v) ? sp + VM_FormSize<T>() : nullptr;
}

// Builtin instance variables (ids of the table's instance rows) of self or
// other, for instance codes -1 (self), -2 (other) and -6 (builtin: self's
// variable for an instance row): the instance a direct read or write acts
// on, when the target is an instance (a struct's cells of those ids, and no
// target, go the general way).
inline CInstance* VM_BuiltinVarInstance(VMExec* ctx, int32_t inst) {
    CInstance* i = inst == -2 ? ctx->other : ctx->self;
    const ZQObjectBase* o = VM_AsObject(i);
    return o && o->m_objectKind == OBJECT_KIND_INSTANCE ? i : nullptr;
}
// The row's direct road, or null when its id has none.
inline const BuiltinVarDirect* VM_BuiltinVarRoad(int32_t id) {
    return (uint32_t)id < (uint32_t)kBuiltinVariableMax ? &g_BuiltinVarDirect[id] : nullptr;
}
// The real the row's getter gives, through its direct road; false when it
// has none.
inline bool VM_BuiltinVarRead(CInstance* inst, const BuiltinVarDirect* d, double* out) {
    PreStep_CatchUp(inst);
    if (d->readFloat >= 0) {
        float f;
        std::memcpy(&f, reinterpret_cast<const uint8_t*>(inst) + d->readFloat, 4);
        *out = f;
        return true;
    }
    if (!d->readReal) return false;
    *out = d->readReal(inst);
    return true;
}
// Whether the row's setter has a direct road now (the managed-object guard
// of rollback sessions looks at every write to an instance).
inline bool VM_BuiltinVarWritable(const BuiltinVarDirect* d) {
    return (d->storeFloat >= 0 || d->writeReal) && !g_ManagedObjectsInUse;
}
// The row's setter given the real v, through its direct road (which
// VM_BuiltinVarWritable found).
inline void VM_BuiltinVarWrite(CInstance* inst, const BuiltinVarDirect* d, double v) {
    PreStep_CatchUp(inst);
    if (d->storeFloat >= 0) {
        const float f = (float)v;
        std::memcpy(reinterpret_cast<uint8_t*>(inst) + d->storeFloat, &f, 4);
        return;
    }
    d->writeReal(inst, v);
}

// The instance a stack target (the 16 bytes at p) designates for a direct
// road: a struct value that is an instance, or a reference resolved by the
// instance lookup as the general access resolves it; null for anything else.
inline CInstance* VM_StackTargetInstance(const uint8_t* p) {
    const uint32_t k = VM_KindAt(p);
    ZQObjectBase* o = nullptr;
    if (k == VALUE_OBJECT) {
        o = static_cast<ZQObjectBase*>(VM_LoadP(p));
    } else if (k == VALUE_REF && g_VMInstanceServices.find) {
        const RValue t = VM_LoadRV(p);
        o = VM_AsObject(g_VMInstanceServices.find(RValue_RefIndex(&t)));
    }
    return o && o->m_objectKind == OBJECT_KIND_INSTANCE ? VM_AsInstance(o) : nullptr;
}

// push.v of a builtin instance variable without an index: the row's real.
inline uint8_t* VMF_PushBuiltinVar(CInstance* inst, int32_t id, uint8_t* sp) {
    const BuiltinVarDirect* d = VM_BuiltinVarRoad(id);
    double v;
    if (!inst || !d || !VM_BuiltinVarRead(inst, d, &v)) return nullptr;
    sp -= 16;
    VM_StoreReal16(sp, v, 0);
    return sp;
}

// push.v stack.x through an instance target (which the value replaces).
inline uint8_t* VMF_PushStackBuiltin(int32_t id, uint8_t* sp) {
    const BuiltinVarDirect* d = &g_BuiltinVarDirect[id];
    if (d->readFloat < 0 && !d->readReal) return nullptr;
    CInstance* inst = VM_StackTargetInstance(sp);
    double v;
    if (!inst || !VM_BuiltinVarRead(inst, d, &v)) return nullptr;
    VM_StoreReal16(sp, v, 0);
    return sp;
}
// pop.v.v stack.x into an instance target, the value (a real) below it.
inline uint8_t* VMF_PopStackBuiltin(int32_t id, uint8_t* sp) {
    const BuiltinVarDirect* d = &g_BuiltinVarDirect[id];
    if (!VM_BuiltinVarWritable(d) || VM_KindAt(sp + 16) != VALUE_REAL) return nullptr;
    CInstance* inst = VM_StackTargetInstance(sp);
    if (!inst) return nullptr;
    VM_BuiltinVarWrite(inst, d, VM_LoadD(sp + 16));
    return sp + 32;
}

// The same through a local (cell c) holding a reference to an instance, for
// the fused push.v local.o; push.v stack.x (the value written at p) and
// push.v local.o; pop.v.v stack.x (the value at p): pushing a reference
// copies nothing that needs more than the copy.
inline bool VMF_LocalRefBuiltinRead(const RValue* c, int32_t id, uint8_t* p) {
    if (!c || c->Kind() != VALUE_REF || (uint32_t)id >= (uint32_t)kBuiltinVariableMax) return false;
    const BuiltinVarDirect* d = &g_BuiltinVarDirect[id];
    if (d->readFloat < 0 && !d->readReal) return false;
    CInstance* inst = VM_StackTargetInstance(reinterpret_cast<const uint8_t*>(c));
    double v;
    if (!inst || !VM_BuiltinVarRead(inst, d, &v)) return false;
    VM_StoreReal16(p, v, 0);
    return true;
}
inline bool VMF_LocalRefBuiltinWrite(const RValue* c, int32_t id, const uint8_t* p) {
    if (!c || c->Kind() != VALUE_REF || (uint32_t)id >= (uint32_t)kBuiltinVariableMax) return false;
    const BuiltinVarDirect* d = &g_BuiltinVarDirect[id];
    if (!VM_BuiltinVarWritable(d) || VM_KindAt(p) != VALUE_REAL) return false;
    CInstance* inst = VM_StackTargetInstance(reinterpret_cast<const uint8_t*>(c));
    if (!inst) return false;
    VM_BuiltinVarWrite(inst, d, VM_LoadD(p));
    return true;
}

// pop.v.v (T 'v', the value a real), pop.v.i or pop.v.d into a builtin
// instance variable without an index: the row's setter given the real.
template <char T>
inline uint8_t* VMF_PopBuiltinVar(CInstance* inst, int32_t id, uint8_t* sp) {
    const BuiltinVarDirect* d = VM_BuiltinVarRoad(id);
    if (!inst || !d || !VM_BuiltinVarWritable(d)) return nullptr;
    if (T == 'v' && VM_KindAt(sp) != VALUE_REAL) return nullptr;
    VM_BuiltinVarWrite(inst, d, T == 'v' ? VM_LoadD(sp) : VM_TypedPopReal<T>(sp));
    return sp + VM_FormSize<T>();
}

// The element index of an array in a local cell c that a read takes, as
// VMF_PushLocalElement would (the array's owner set on first read), when
// it holds a real; else null.
inline const RValue* VMF_LocalElementReal(RValue* c, int32_t index) {
    if (!c || c->Kind() != VALUE_ARRAY || !c->pArray || index < 0 || index >= c->pArray->length) return nullptr;
    ScriptArray* a = c->pArray;
    if (a->owner == 0) a->owner = g_ArrayOwner;
    const RValue* e = &a->items[index];
    return e->Kind() == VALUE_REAL ? e : nullptr;
}

// The cell a push of record r reads for a two-argument builtin run (var: a
// variable of self, other or global, else a local), when the push would
// take it inline; else null.
// What a push of the local cell c does beyond the copy: an array it holds
// gets the copy-on-write owner (see VMF_PushLocal). A call that reads its
// arguments in place does this for each local instead of the push.
inline void VMF_NoteLocalPush(const RValue* c) {
    if ((c->kind & KIND_MASK) == VALUE_ARRAY && c->pArray && c->pArray->owner == 0 && g_CopyOnWrite)
        c->pArray->owner = g_ArrayOwner;
}

// Where a builtin's fast form writes its answer: the slot a push would take
// (sp - 16), undefined to start with, so the next instruction reads what
// was written there in the same pieces (a whole copy from a temporary
// written in parts would wait for those stores to drain). The stack keeps
// 16-byte values at 4-byte boundaries: the slot's address must suit an
// RValue: callers with a misaligned stack make the plain call instead.
inline RValue* VMF_ResultSlot(uint8_t* sp) {
    RValue* r = reinterpret_cast<RValue*>(sp - 16);
    RValue_InitUndefined(r);
    return r;
}

__attribute__((always_inline)) inline const RValue* VMF_CallArgCell(VMExec* ctx, const VMFastInsn& r, bool var) {
    if (!var) {
        const RValue* c = VM_SlotCell(ctx, r.aux);
        return c && c->Kind() != VALUE_UNSET ? c : nullptr;
    }
    ZQObjectBase* obj = VM_VarTarget(ctx, (int32_t)(r.aux >> 32));
    if (!obj) return nullptr;
    const RValue* c = VM_FindVarCell(obj, (int32_t)(uint32_t)r.aux);
    if (!c) return nullptr;
    const uint32_t k = c->Kind();
    return k == VALUE_UNSET || k == VALUE_ARRAY || k == VALUE_OBJECT ? nullptr : c;
}

// push.v local.a[] with the index on the stack: an element of an array in a
// local, within its length and not an accessor.
inline uint8_t* VMF_PushLocalElement(RValue* c, uint8_t* sp) {
    int32_t index = VM_LoadI(sp);
    if (!c || c->Kind() != VALUE_ARRAY || !c->pArray || index < 0 || index >= c->pArray->length) return nullptr;
    ScriptArray* a = c->pArray;
    if (a->owner == 0) a->owner = g_ArrayOwner;
    const RValue* e = &a->items[index];
    if (RValue_IsPropertyAccessor(e)) return nullptr;
    VM_StoreCopy(sp - 12, e);
    return sp - 12;
}

// The typed arithmetic and comparison forms the decoder specialises, as
// (name, OP, right form, left form) and (name, right form, left form); see
// VMF_Arith and VMF_Set. Forms with two typed numbers of which one is a
// double give a raw double, not a value, and stay with the handlers.
#define KN_FAST_ARITH(X)                                                                                 \
    X(AddVV, 0, 'v', 'v') X(SubVV, 1, 'v', 'v') X(MulVV, 2, 'v', 'v') X(DivVV, 3, 'v', 'v')              \
    X(AddIV, 0, 'i', 'v') X(SubIV, 1, 'i', 'v') X(MulIV, 2, 'i', 'v') X(DivIV, 3, 'i', 'v')              \
    X(AddDV, 0, 'd', 'v') X(SubDV, 1, 'd', 'v') X(MulDV, 2, 'd', 'v') X(DivDV, 3, 'd', 'v')              \
    X(AddVI, 0, 'v', 'i') X(SubVI, 1, 'v', 'i') X(MulVI, 2, 'v', 'i') X(DivVI, 3, 'v', 'i')              \
    X(AddVD, 0, 'v', 'd') X(SubVD, 1, 'v', 'd') X(MulVD, 2, 'v', 'd') X(DivVD, 3, 'v', 'd')
#define KN_FAST_SET(X)                                                                                   \
    X(SetII, 'i', 'i') X(SetVV, 'v', 'v') X(SetIV, 'i', 'v') X(SetVI, 'v', 'i') X(SetDV, 'd', 'v')       \
    X(SetVD, 'v', 'd') X(SetDD, 'd', 'd') X(SetID, 'i', 'd') X(SetDI, 'd', 'i')
// mod of a real value by a typed constant or a second value: (name, right form, left form).
#define KN_FAST_MOD(X) X(ModVV, 'v', 'v') X(ModIV, 'i', 'v') X(ModDV, 'd', 'v')

// Fused runs (decode-time superinstructions; see VMFastInsn and
// VM_FuseRecords). Sources: 0 a local (push.v local.x), 1 an argument.
// Second operands: 'i' / 'd' a typed constant (push.i.e, push.i, push.d),
// 'v' a second local (a second argument when the source is an argument).
// Ends: 0 the result is pushed, 1 popped into a local.
//   arith: (name, source, OP, second, end)
//     push.v x; push.c c; OP.c.v [; pop.v.v local.z]
//     push.v local.x; push.v local.y; OP.v.v [; pop.v.v local.z]
//     push.v arg.a; push.v arg.b; OP.v.v [; pop.v.v local.z]
//   compare and branch: (name, source, constant form, branch if)
//     push.v x; push.c c; set.c.v K; bt/bf L
//   set and branch: (name, right form, left form, branch if)
//     set.R.L K; bt/bf L
#define KN_FUSED_ARITH4(X, src, sname, c, cname, end, ename)                                   \
    X(F##sname##Add##cname##ename, src, 0, c, end) X(F##sname##Sub##cname##ename, src, 1, c, end) \
    X(F##sname##Mul##cname##ename, src, 2, c, end) X(F##sname##Div##cname##ename, src, 3, c, end)
#define KN_FUSED_ARITH(X)                                                                      \
    KN_FUSED_ARITH4(X, 0, Loc, 'i', I, 0, Push) KN_FUSED_ARITH4(X, 0, Loc, 'i', I, 1, Pop)      \
    KN_FUSED_ARITH4(X, 0, Loc, 'd', D, 0, Push) KN_FUSED_ARITH4(X, 0, Loc, 'd', D, 1, Pop)      \
    KN_FUSED_ARITH4(X, 0, Loc, 'v', L, 0, Push) KN_FUSED_ARITH4(X, 0, Loc, 'v', L, 1, Pop)      \
    KN_FUSED_ARITH4(X, 1, Arg, 'i', I, 0, Push) KN_FUSED_ARITH4(X, 1, Arg, 'd', D, 0, Push)      \
    KN_FUSED_ARITH4(X, 1, Arg, 'v', A, 0, Push) KN_FUSED_ARITH4(X, 1, Arg, 'v', A, 1, Pop)
#define KN_FUSED_CMPBR(X)                                                                      \
    X(FLocCmpIT, 0, 'i', 1) X(FLocCmpIF, 0, 'i', 0) X(FLocCmpDT, 0, 'd', 1) X(FLocCmpDF, 0, 'd', 0) \
    X(FArgCmpIT, 1, 'i', 1) X(FArgCmpIF, 1, 'i', 0) X(FArgCmpDT, 1, 'd', 1) X(FArgCmpDF, 1, 'd', 0)
//   struct member of a local: (name, end)
//     push.v local.o; push.v stack.x       (end 0)
//     push.v local.o; pop.v.v stack.x      (end 1)
#define KN_FUSED_FIELD(X) X(FLocFieldPush, 0) X(FLocFieldPop, 1)
//   struct member by a constant name through the by-name builtins:
//     push.s "name"; conv.s.v; push.v local.o; call.i <get> 2            (FStructGet)
//     push.s "name"; conv.s.v; push.v local.o; call.i <set> 3; popz.v    (FStructSet)
//   and the same with the struct in a variable of self or global:
//     push.s "name"; conv.s.v; push.v self.o; call.i <get> 2            (FVarStructGet)
//     push.s "name"; conv.s.v; push.v global.o; call.i <set> 3; popz.v  (FVarStructSet)
//   The head's aux holds the string index (low half) and the member id
//   (high half) resolved on the first run; the next record's aux the
//   stamp of the name and string tables the id was resolved against.
#define KN_FUSED_BYNAME(X) X(FStructGet) X(FStructSet) X(FVarStructGet) X(FVarStructSet)
#define KN_FUSED_SETBR(X)                                                                      \
    X(FSetIIT, 'i', 'i', 1) X(FSetIIF, 'i', 'i', 0) X(FSetVVT, 'v', 'v', 1) X(FSetVVF, 'v', 'v', 0) \
    X(FSetIVT, 'i', 'v', 1) X(FSetIVF, 'i', 'v', 0)
//   a loop's step and test: (name, OP, step form, limit form, branch if)
//     push.v local.x; push.c s; OP.c.v; pop.v.v local.x;
//     push.v local.x; push.c n; set.c.v K; bt/bf L
//   OP is add or sub; the step a typed constant, the limit a typed constant
//   ('i', 'd') or a local ('v': push.v local.n; set.v.v K).
#define KN_FUSED_STEP4(X, OP, oname, s, sname)                                              \
    X(FStep##oname##sname##IT, OP, s, 'i', 1) X(FStep##oname##sname##IF, OP, s, 'i', 0)      \
    X(FStep##oname##sname##DT, OP, s, 'd', 1) X(FStep##oname##sname##DF, OP, s, 'd', 0)      \
    X(FStep##oname##sname##LT, OP, s, 'v', 1) X(FStep##oname##sname##LF, OP, s, 'v', 0)
#define KN_FUSED_STEP(X)                                                                    \
    KN_FUSED_STEP4(X, 0, Add, 'i', I) KN_FUSED_STEP4(X, 0, Add, 'd', D)                      \
    KN_FUSED_STEP4(X, 1, Sub, 'i', I) KN_FUSED_STEP4(X, 1, Sub, 'd', D)
//   a variable of self, other or global given a typed constant: (name, OP, constant form)
//     push.v self.v; push.c c; OP.c.v; pop.v.v self.v
#define KN_FUSED_VARC(X)                                                                       \
    X(FVarAddI, 0, 'i') X(FVarSubI, 1, 'i') X(FVarMulI, 2, 'i') X(FVarDivI, 3, 'i')             \
    X(FVarAddD, 0, 'd') X(FVarSubD, 1, 'd') X(FVarMulD, 2, 'd') X(FVarDivD, 3, 'd')
//   the same on a builtin instance variable of self or other with a direct
//   road (see BuiltinVarDirect): (name, OP, constant form)
//     push.v self.x; push.c c; OP.c.v; pop.v.v self.x
#define KN_FUSED_BVARC(X)                                                                      \
    X(FBVarAddI, 0, 'i') X(FBVarSubI, 1, 'i') X(FBVarMulI, 2, 'i') X(FBVarDivI, 3, 'i')         \
    X(FBVarAddD, 0, 'd') X(FBVarSubD, 1, 'd') X(FBVarMulD, 2, 'd') X(FBVarDivD, 3, 'd')
//   the same through a local holding a reference to an instance, the
//   reference read for the push and for the pop: (name, OP, constant form)
//     push.v local.o; push.v stack.x; push.c c; OP.c.v; push.v local.o;
//     pop.v.v stack.x
#define KN_FUSED_RBVARC(X)                                                                     \
    X(FRefBVarAddI, 0, 'i') X(FRefBVarSubI, 1, 'i') X(FRefBVarMulI, 2, 'i') X(FRefBVarDivI, 3, 'i') \
    X(FRefBVarAddD, 0, 'd') X(FRefBVarSubD, 1, 'd') X(FRefBVarMulD, 2, 'd') X(FRefBVarDivD, 3, 'd')
//   two locals compared and the branch on it: (name, branch if)
//     push.v local.x; push.v local.y; set.v.v K; bt/bf L
#define KN_FUSED_CMPLL(X) X(FLocCmpLT, 1) X(FLocCmpLF, 0)
//   a local from a local and a term: (name, inner OP, constant form, outer OP)
//     push.v local.a; push.v local.b; push.c c; OP1.c.v; OP2.v.v; pop.v.v local.z
#define KN_FUSED_ACC4(X, c, cname, OP2, o2name)                                                          \
    X(FAcc##o2name##Add##cname, 0, c, OP2) X(FAcc##o2name##Sub##cname, 1, c, OP2)                         \
    X(FAcc##o2name##Mul##cname, 2, c, OP2) X(FAcc##o2name##Div##cname, 3, c, OP2)
#define KN_FUSED_ACC(X)                                                                                  \
    KN_FUSED_ACC4(X, 'i', I, 0, Add) KN_FUSED_ACC4(X, 'd', D, 0, Add) KN_FUSED_ACC4(X, 'i', I, 1, Sub)   \
    KN_FUSED_ACC4(X, 'd', D, 1, Sub) KN_FUSED_ACC4(X, 'i', I, 2, Mul) KN_FUSED_ACC4(X, 'd', D, 2, Mul)   \
    KN_FUSED_ACC4(X, 'i', I, 3, Div) KN_FUSED_ACC4(X, 'd', D, 3, Div)
//   struct members of locals: (name, OP)
//     push.v local.o; push.v stack.f; push.v local.p; push.v stack.g; OP.v.v;
//     push.v local.q; pop.v.v stack.h
#define KN_FUSED_FIELDOP(X) X(FFieldAdd, 0) X(FFieldSub, 1) X(FFieldMul, 2) X(FFieldDiv, 3)
//   an element of an array in a local, indexed by a local:
//     push.v local.j; conv.v.i; push.v local.a[]                          (FElemPush)
//     push.v local.j; conv.v.i; pop.v.v local.a[]   (value below)          (FElemPop)
//     push.v local.s; push.v local.j; conv.v.i; push.v local.a[]; OP.v.v;
//     pop.v.v local.z                                                     (FElemAcc*)
#define KN_FUSED_ELEM(X) X(FElemPush) X(FElemPop)
#define KN_FUSED_ELEMACC(X) X(FElemAccAdd, 0) X(FElemAccSub, 1) X(FElemAccMul, 2) X(FElemAccDiv, 3)
//   a string constant as a value: push.s "t"; conv.s.v                   (FPushStr; aux: string index)
//   two pushes and a builtin of two arguments, and what takes its result:
//     push.v x; push.v y; call.i <builtin> 2 [; popz.v | pop.v.v z]        (FCall2)
//   x and y each a local or a variable of self, other or global (pad bit 0:
//   x is such a variable, bit 1: y is; bits 2-3: the tail, see VMCallTail:
//   z a local or a variable of self, other or global;
//   the call record's aux: the builtin and its VMCallSite).
//   a string constant appended to a local (aux: the local; the next
//   record's aux: the string index):
//     push.v local.s; push.s "t"; conv.s.v; add.v.v; pop.v.v local.s    (FLocAppendStr)
//   pushes of one to 16 arguments and a builtin with a fast form taking them:
//     <push>...; call.i <builtin> N [; popz.v | pop.v.v z]
//                                          (FCallN; pad: N, and the tail << 6)
//   each push a local, a variable of self, other or global, or a typed
//   constant as a value (push.i/push.i.e/push.d c; conv.c.v). Not the two
//   pushes of variables FCall2 takes.
//   FCall2 of a local x and a global y whose answer is dropped (pad as
//   FCall2's): the common road with nothing left to choose  (FCall2LGZ)
//   pushes of one to eight locals or arguments and the script call taking
//   them all (pad: the count):
//     push.v local.x | push.v arg.a ...; call.i <script> N           (FCallScript)
//   the same run of exactly two locals (pad 2), the common call of a
//   script of two arguments:
//     push.v local.x; push.v local.y; call.i <script> N             (FCallScript2L)
//   a local returned: push.v local.x; ret.v                         (FRetLocal)
//   two arguments' arithmetic stored in a local and that local returned
//   (pad: the OP, 0-3):
//     push.v arg.a; push.v arg.b; OP.v.v; pop.v.v local.t;
//     push.v local.t; ret.v                                        (FArgOpRetLocal)
//   a struct member of a local read into a local or dropped (pad 1: into
//   local.z, 0: dropped):
//     push.v local.o; push.v stack.f; pop.v.v local.z | popz.v       (FLocFieldTo)
//   a local pushed and dropped (a statement of just a variable, the body
//   of a loop that only names its struct):
//     push.v local.x; popz.v                                         (FLocDrop)
#define KN_FUSED_MISC(X) X(FPushStr) X(FCall2) X(FLocAppendStr) X(FCallN) X(FCall2LGZ) \
    X(FCallScript) X(FCallScript2L) X(FRetLocal) X(FLocFieldTo) X(FLocDrop) X(FArgOpRetLocal)

// ---------------------------------------------------------------------------
// The run loop's inline operations, one per instruction in the decoded form
// (VMFastInsn::op). Anything not listed runs through its handler.
enum VMFastOp : uint8_t {
    eFop_Handler = 0, // call the decoded handler
    eFop_End,         // past the last instruction
    eFop_PushI,       // push.i.e (the immediate)
    eFop_PushC4,      // a 4-byte constant (aux)
    eFop_PushC8,      // an 8-byte constant (aux)
    eFop_AddII, eFop_SubII, eFop_AddDD, eFop_SubDD,
#define KN_FOP_NAME(name, ...) eFop_##name,
    KN_FAST_ARITH(KN_FOP_NAME)
    KN_FAST_SET(KN_FOP_NAME) // aux: the comparison mask
    KN_FAST_MOD(KN_FOP_NAME)
#undef KN_FOP_NAME
    eFop_AndBB, eFop_OrBB, eFop_XorBB, eFop_AndII, eFop_OrII, eFop_XorII, eFop_NotB,
    eFop_B, eFop_BT, eFop_BF, // aux: the target's instruction index
    eFop_Dup4, eFop_Dup8,     // dup of one 4- or 8-byte item that owns nothing
    eFop_PopZ4, eFop_PopZ8, eFop_PopZV,
    eFop_ConvIV, eFop_ConvVI, eFop_ConvVB, eFop_ConvVD, eFop_ConvDV, eFop_ConvBV,
    eFop_PushLocal,           // aux: variable id
    eFop_PopLocal,            // aux: variable id
    eFop_PopLocalElement,     // aux: variable id
    eFop_PopLocalInt,         // aux: variable id
    eFop_PushArg,             // aux: argument number
    eFop_PushStackField,      // aux: variable id
    eFop_PopStackField,       // aux: variable id
    eFop_PushLocalElement,    // aux: variable id
    eFop_PushLoc,             // push.l; aux: variable id
    eFop_PushGlb,             // push.g; aux: variable id
    eFop_PushObjVar,          // aux: variable id | instance code (-1, -2, -5) << 32
    eFop_PopObjVar,           // aux: as push
    eFop_PushBVar,            // builtin instance variable; aux: row id | instance code (-1, -2, -6) << 32
    eFop_PopBVar,             // aux: as push
    eFop_PopObjVarI,          // pop.v.i into a variable of self, other or global; aux: as eFop_PushObjVar
    eFop_PopObjVarD,          // pop.v.d into one; aux: as eFop_PushObjVar
    eFop_CallScript,          // aux: the script's code once found | word: argc | g_ScriptCallGen then << 16
    eFop_CallBuiltin,         // aux: builtin index
    eFop_Ret,
#define KN_FOP_NAME(name, ...) eFop_##name,
    KN_FUSED_ARITH(KN_FOP_NAME)
    KN_FUSED_CMPBR(KN_FOP_NAME)
    KN_FUSED_SETBR(KN_FOP_NAME)
    KN_FUSED_FIELD(KN_FOP_NAME)
    KN_FUSED_BYNAME(KN_FOP_NAME)
    KN_FUSED_STEP(KN_FOP_NAME)
    KN_FUSED_CMPLL(KN_FOP_NAME)
    KN_FUSED_VARC(KN_FOP_NAME)
    KN_FUSED_BVARC(KN_FOP_NAME)
    KN_FUSED_RBVARC(KN_FOP_NAME)
    KN_FUSED_ACC(KN_FOP_NAME)
    KN_FUSED_FIELDOP(KN_FOP_NAME)
    KN_FUSED_ELEM(KN_FOP_NAME)
    KN_FUSED_ELEMACC(KN_FOP_NAME)
    KN_FUSED_MISC(KN_FOP_NAME)
#undef KN_FOP_NAME
    eFop_Count
};

// The handlers VM_SetStructNameBuiltins installed (null: nothing is fused).
struct VMStructNameBuiltins {
    BuiltinHandler get;
    BuiltinHandler set;
};
extern VMStructNameBuiltins g_VMStructNameBuiltins;
// The stamp of the variable-name and string tables a by-name run resolved
// its member id against (never 0).
inline uint64_t VM_ByNameStamp() {
    return ((uint64_t)g_VariableNamesGeneration << 32) | g_CodeStringsGeneration;
}
// Resolves the member id of a by-name run whose stamp is out of date (head
// and the record after it); the run then goes the plain way once.
void VM_ByNameResolve(VMFastInsn* head);

// The inline operation for the decoded handler h of word w (and its aux).
uint8_t VM_OpsFastOp(VMHandler h, uint32_t w, const uint32_t* operand, int64_t* aux);

// True for an inline operation that, unless it falls back to its handler,
// only moves values between the stack and the cells of self, other and
// global (builtin instance variables through their direct roads included),
// does arithmetic and comparisons, or branches: it calls no code, builtin
// or script, and changes no state of the running context but its stack and
// its position. Code made only of such records can end without anything
// having run that could change what a held event run checks between two
// instances, as long as no handler ran (VMExec::quietBottom).
bool VM_FastOpStaysInLoop(uint8_t op);
