// The arithmetic family of instruction handlers: operand reading by data
// type, add, sub, mul, div, mod, negation, bitwise and logical operations,
// conversions and comparison, with the script-conversion modes.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vm/JS_Object.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/JSConvert.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/ValueParse.h"
#include "vm/Code_Main.h"
#include "vm/Code_Strings.h"
#include "vm/Code_Variable.h"
#include "vm/VM_Error.h"
#include "vm/VM_Internal.h"
#include "vm/VM_ExecParts.h"
#include "vm/VM_Profile.h"
#include "vm/VM_Try.h"
#include "vm/VM_Vars.h"
#include "vm/Variable_Access.h"
#include "vm/Variable_Global.h"

// ---------------------------------------------------------------------------
// Operand reading for the typed arithmetic, bitwise and comparison modes.

namespace {

// Effective letter of an operand, after a v has been looked into: E_D real, E_F float, E_I int32,
// E_L int64, E_B static bool, E_S string, E_A array, E_U undefined, E_V a v of another kind,
// E_NONE a type with no reading here. The handlers pick their branch by the pair of letters, so a
// v holding an int32 takes the same path as a static int.
enum Eff : uint8_t { E_D, E_F, E_I, E_L, E_B, E_S, E_V, E_U, E_A, E_NONE };

// One decoded stack operand. For integers both l and d are filled, so a mixed pair can be computed
// in d without another conversion. For a v string, s and v.pString name the same single reference,
// so code that gives the string away or frees it must update both views, or ReleaseOperand would
// drop it twice.
struct Operand {
    Eff e;
    bool staticV;     // the static type was v (result is a 16-byte value)
    bool staticS;
    uint32_t kind;    // v operands: the value's kind
    double d;
    int64_t l;
    SharedString* s;  // owned reference (released by the caller)
    RValue v;         // v operands: the whole value
    int32_t size;
};

// Decodes the operand at p without moving the stack pointer; the caller steps over it with
// o->size. Binary handlers read the right operand first, at sp with VM_Type1, then the left at sp
// + R.size with VM_Type2.
void ReadOperand(uint32_t type, const uint8_t* p, Operand* o) {
    o->staticV = type == eVMT_Var;
    o->staticS = type == eVMT_String;
    o->s = nullptr;
    o->kind = 0;
    o->d = 0;
    o->l = 0;
    switch (type) {
    case eVMT_Double: o->e = E_D; o->d = VM_LoadD(p); o->size = 8; return;
    case eVMT_Float: {
        float f;
        std::memcpy(&f, p, 4);
        o->e = E_F;
        o->d = f;
        o->size = 4;
        return;
    }
    // The integer is mirrored into d, which is what lets int + real be computed as L.d + R.d.
    case eVMT_Int: o->e = E_I; o->l = VM_LoadI(p); o->d = (double)o->l; o->size = 4; return;
    case eVMT_Long: o->e = E_L; o->l = VM_LoadL(p); o->d = (double)o->l; o->size = 8; return;
    case eVMT_Bool: o->e = E_B; o->l = VM_LoadI(p); o->d = (double)o->l; o->size = 4; return;
    case eVMT_String: o->e = E_S; o->s = static_cast<SharedString*>(VM_LoadP(p)); o->size = 8; return;
    case eVMT_Var: {
        o->size = 16;
        o->v = VM_LoadRV(p);
        o->kind = o->v.Kind();
        switch (o->kind) {
        // A bool inside a v reads as a real, unlike a static bool, which becomes E_B. The rules
        // for E_B below therefore concern static bools alone.
        case VALUE_REAL: case VALUE_BOOL: o->e = E_D; o->d = o->v.val; return;
        case VALUE_STRING: o->e = E_S; o->s = o->v.pString; return;
        case VALUE_INT32: o->e = E_I; o->l = o->v.v32; o->d = (double)o->l; return;
        case VALUE_INT64: o->e = E_L; o->l = o->v.v64; o->d = (double)o->l; return;
        case VALUE_ARRAY: o->e = E_A; return;
        case VALUE_UNDEFINED: o->e = E_U; return;
        // Pointers, objects, references, null, unset and unknown kinds end up here. Arithmetic and
        // bitwise handlers refuse them, while CmpOperand gives some of them a letter of their own.
        default: o->e = E_V; return;
        }
    }
    // Size 0 means nothing is stepped over; callers test for E_NONE or a non-numeric letter and
    // raise an error.
    default: o->e = E_NONE; o->size = 0; return;
    }
}

void ReleaseOperand(Operand* o) {
    // The string branch comes first because a v string is held through s as well as v; taking both
    // branches would release one reference twice. Once s is null, a static string needs nothing
    // more, but a v operand falls through to RValue_Release and so must hold a value that is right
    // to release.
    if (o->e == E_S && o->s) {
        SharedString_Release(o->s);
        o->s = nullptr;
    } else if (o->staticV) {
        RValue_Release(&o->v);
    }
}

// Turns the kind of a refused v operand into the error text. It reads only o.kind, a plain number,
// so it still works after the operand has been released. isNeg changes just the text for a
// reference.
const char* KindFault(const Operand& o, bool isNeg) {
    switch (o.kind) {
    case VALUE_ARRAY: return "illegal array use";
    case VALUE_PTR: return "illegal pointer use";
    case VALUE_UNDEFINED: return "undefined value";
    case VALUE_REF: return isNeg ? "illegal reference use" : "Malformed variable";
    default: return "Malformed variable";
    }
}

// A faulty v operand: raises the handler's text.
bool CheckKinds(VMExec* ctx, const char* op, const Operand& R, const Operand& L, bool plainTexts) {
    // The right operand is checked first and is numbered 1, the left is numbered 2. With two
    // faulty operands only the right one is reported, for example "DoAdd :1: undefined value".
    const Operand* bad[2] = {&R, &L};
    for (int i = 0; i < 2; i++) {
        const Operand& o = *bad[i];
        if (o.e == E_A || o.e == E_U || o.e == E_V) {
            const char* t = KindFault(o, false);
            // The plain form, asked for by multiplication, leaves out the handler name and operand
            // number and words the malformed case differently.
            if (plainTexts) {
                Error_Fatal(ctx, "%s", std::strcmp(t, "Malformed variable") == 0 ? "Variable is malformed" : t);
            } else {
                Error_Fatal(ctx, "%s :%d: %s", op, i + 1, t);
            }
            // The operands are still held at this point; releasing them is left to the caller.
            return false;
        }
    }
    return true;
}

// Parses the text as a real and reports success through ok instead of raising, because callers
// differ: arithmetic raises an error, while an equality test just answers "not equal". A null
// string is parsed as the empty text.
double StringToReal(SharedString* s, bool* ok) {
    double d = 0;
    *ok = String_TryParseReal(s ? s->Text() : "", &d);
    return d;
}

// Unlike StringToReal this raises the conversion error itself, so callers need no status check.
// DoSet calls String_ParseInt64 directly because it must handle failure without an error for
// equality.
int64_t StringToInt64(SharedString* s) {
    int64_t v = 0;
    const char* t = s ? s->Text() : "";
    if (!String_ParseInt64(t, &v)) Error_Raise("unable to convert string \"%s\" to int64", t);
    return v;
}

// Writes a result of letter e into the slot that starts where the operands began.
uint8_t* PutResult(uint8_t* end, bool asValue, Eff e, double d, int64_t l, SharedString* s) {
    // The stack grows downwards, so the result is placed to finish exactly at end, the address
    // just past both operands, and the returned pointer is the new top. Int + long gives end = sp
    // + 12, and the 8-byte long result starts at sp + 4. With asValue the slot is 16 bytes
    // whatever the letter.
    if (asValue) {
        RValue v;
        switch (e) {
        case E_D: RValue_InitReal(&v, d); break;
        case E_I: RValue_InitInt32(&v, (int32_t)l); break;
        case E_L: RValue_InitInt64(&v, l); break;
        case E_B: RValue_InitBool(&v, l != 0); break;
        // The caller's reference moves into the value with no count added, so the caller must not
        // release s afterwards. The typed E_S store below works the same way.
        case E_S: v.pString = s; v.flags = 0; v.kind = VALUE_STRING; break;
        default: RValue_InitUndefined(&v); break;
        }
        VM_StoreRV(end - 16, v);
        return end - 16;
    }
    switch (e) {
    case E_D: VM_StoreD(end - 8, d); return end - 8;
    case E_L: VM_StoreL(end - 8, l); return end - 8;
    case E_S: VM_StoreP(end - 8, s); return end - 8;
    case E_I: case E_B: VM_StoreI(end - 4, (int32_t)l); return end - 4;
    // A letter with no typed slot pushes nothing: both operands are simply popped.
    default: return end;
    }
}

// Truncates toward zero and clamps instead of overflowing, since casting an out-of-range double to
// int is undefined in C++. 2.9 gives 2, 3e9 gives 2147483647 and NaN gives 0.
inline int32_t Trunc32(double d) {
    // The test is written as a negated range so that NaN, which fails both comparisons, lands in
    // the clamp branch. The lower bound lies one below INT32_MIN because values such as
    // -2147483648.5 still truncate to a valid int.
    if (!(d > -2147483649.0 && d < 2147483648.0)) return d != d ? 0 : (d < 0 ? INT32_MIN : INT32_MAX);
    return (int32_t)d;
}
inline int64_t Trunc64(double d) {
    // -2^63 itself fails the strict lower test, but the clamp returns INT64_MIN, which is the same
    // number.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return d != d ? 0 : (d < 0 ? INT64_MIN : INT64_MAX);
    return (int64_t)d;
}
// The sum is formed in unsigned arithmetic because signed overflow is undefined in C++. INT64_MAX
// + 1 wraps to INT64_MIN; subtraction and multiplication below use the same method.
inline int64_t Wrap64Add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }
inline int64_t Wrap64Sub(int64_t a, int64_t b) { return (int64_t)((uint64_t)a - (uint64_t)b); }
inline int64_t Wrap64Mul(int64_t a, int64_t b) { return (int64_t)((uint64_t)a * (uint64_t)b); }
// Keeps the low 32 bits: 2147483648 becomes -2147483648. Int results are computed in 64 bits and
// cut down here once.
inline int32_t Wrap32(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

// Numeric result letter of an arithmetic pair (d, i, l): d wins, then l, then i.
inline Eff NumPair(Eff L, Eff R) {
    // Expects letters that passed IsNum; any other letter would silently count as an int.
    if (L == E_D || R == E_D) return E_D;
    if (L == E_L || R == E_L) return E_L;
    return E_I;
}
// Floats and static bools are deliberately outside this set, so they never reach the integer or
// real arithmetic that depends on it.
inline bool IsNum(Eff e) { return e == E_D || e == E_I || e == E_L; }

// Script-conversion arithmetic (sub, mul, div, mod, add mode 2).
struct ScriptTexts {
    // Error texts for one operator: before and after are for a left or right operand that is
    // unset, convL and convR for one that cannot become a number.
    const char* before;
    const char* after;
    const char* convL;
    const char* convR;
};

// Pops both operands as values, converts each to a number, computes in doubles and pushes a
// 16-byte real. Each failure path releases both operands, pushes nothing and returns end. Division
// by zero is no error here: 1 / 0 gives infinity by the rules of floating point.
uint8_t* ScriptNumeric(uint32_t w, uint8_t* sp, VMExec*, char op, const ScriptTexts& t) {
    RValue r, l;
    uint8_t* p = StackToRValue(&r, VM_Type1(w), sp);
    uint8_t* end = StackToRValue(&l, VM_Type2(w), p);
    auto release = [&]() {
        RValue_Release(&r);
        RValue_Release(&l);
    };
    // Both unset checks come before any conversion, so a missing variable is reported before a
    // conversion can have side effects. The left operand is looked at first.
    if (l.Kind() == VALUE_UNSET) {
        release();
        JS_ThrowReferenceError(t.before);
        return end;
    }
    if (r.Kind() == VALUE_UNSET) {
        release();
        JS_ThrowReferenceError(t.after);
        return end;
    }
    RValue ln, rn;
    RValue_InitUndefined(&ln);
    RValue_InitUndefined(&rn);
    // Zero means success. Status 1 raises the TypeError here; for any other nonzero status the
    // operation is dropped without raising one in this function. The other script handlers read
    // the status the same way.
    int32_t s = F_JS_ToNumber(ln, l, false);
    if (s) {
        release();
        if (s == 1) JS_ThrowTypeError(t.convL);
        return end;
    }
    // Converted only after the left side succeeded, which keeps the order left to right and avoids
    // running the right side's conversion after a failure.
    s = F_JS_ToNumber(rn, r, false);
    if (s) {
        release();
        if (s == 1) JS_ThrowTypeError(t.convR);
        return end;
    }
    double a = ln.val, b = rn.val, res;
    switch (op) {
    case '+': res = a + b; break;
    case '-': res = a - b; break;
    case '*': res = a * b; break;
    case '/': res = a / b; break;
    default: {
        // ECMAScript remainder.
        if (std::isnan(a) || std::isnan(b) || std::isinf(a) || b == 0) {
            // A fixed quiet NaN with a clear sign bit is stored rather than whatever NaN the
            // hardware would produce, so the bit pattern is the same each time.
            uint64_t bits = 0x7FFFFFFFFFFFFFFFull;
            std::memcpy(&res, &bits, 8);
        } else if (std::isinf(b) || a == 0) {
            // The dividend is returned unchanged: 5 % infinity is 5, and a dividend of -0 keeps
            // its sign.
            res = a;
        } else {
            // fmod takes the sign of the dividend, as the script rule asks: -7 % 3 is -1.
            res = std::fmod(a, b);
        }
    }
    }
    release();
    RValue out;
    RValue_InitReal(&out, res);
    VM_StoreRV(end - 16, out);
    return end - 16;
}

// Script addition with string joining. Both sides are first reduced to primitives, and only then
// is the choice made between joining and adding, so an object that turns into a string also joins.
uint8_t* ScriptAdd(uint32_t w, uint8_t* sp, VMExec*) {
    RValue r, l;
    uint8_t* p = StackToRValue(&r, VM_Type1(w), sp);
    uint8_t* end = StackToRValue(&l, VM_Type2(w), p);
    auto release = [&]() {
        RValue_Release(&r);
        RValue_Release(&l);
    };
    if (l.Kind() == VALUE_UNSET) {
        release();
        JS_ThrowReferenceError("could not find variable before '+' operator");
        return end;
    }
    if (r.Kind() == VALUE_UNSET) {
        release();
        JS_ThrowReferenceError("could not find variable after '+' operator");
        return end;
    }
    RValue lp, rp;
    RValue_InitUndefined(&lp);
    RValue_InitUndefined(&rp);
    // The left side is reduced first. lp and rp are values separate from l and r, so the paths
    // that complete the reduction release all four.
    if (F_JS_ToPrimitive(lp, l, 0)) {
        release();
        JS_ThrowTypeError("Could not convert left-hand-side of add operator to a primitive");
        return end;
    }
    if (F_JS_ToPrimitive(rp, r, 0)) {
        release();
        RValue_Release(&lp);
        JS_ThrowTypeError("Could not convert right-hand-side of add operator to a primitive");
        return end;
    }
    RValue out;
    // One string is enough to turn both sides into text: "1" + 2 gives "12", whereas 1 + 2 goes on
    // to the numeric branch and gives 3.
    if (lp.Kind() == VALUE_STRING || rp.Kind() == VALUE_STRING) {
        RValue ls, rs;
        RValue_InitUndefined(&ls);
        RValue_InitUndefined(&rs);
        F_JS_ToString(ls, lp);
        F_JS_ToString(rs, rp);
        // A side that did not become a string is passed as a null pointer. The new string belongs
        // to out, so ls and rs can be released right after.
        out.pString = SharedString_Concat(ls.Kind() == VALUE_STRING ? ls.pString : nullptr,
                                          rs.Kind() == VALUE_STRING ? rs.pString : nullptr);
        out.flags = 0;
        out.kind = VALUE_STRING;
        RValue_Release(&ls);
        RValue_Release(&rs);
    } else {
        RValue ln, rn;
        RValue_InitUndefined(&ln);
        RValue_InitUndefined(&rn);
        int32_t sl = F_JS_ToNumber(ln, lp, false);
        // The right conversion is skipped when the left fails, and sr is then 0, so the texts
        // below name the side that really failed.
        int32_t sr = sl ? 0 : F_JS_ToNumber(rn, rp, false);
        if (sl || sr) {
            release();
            RValue_Release(&lp);
            RValue_Release(&rp);
            if (sl == 1) JS_ThrowTypeError("Could not convert left-hand-side of add operator to a number");
            else if (sr == 1) JS_ThrowTypeError("Could not convert right-hand-side of add operator to a number");
            return end;
        }
        RValue_InitReal(&out, ln.val + rn.val);
    }
    release();
    RValue_Release(&lp);
    RValue_Release(&rp);
    // Stored last, into the space the operands occupied; the operands were taken off into l and r
    // before, so overwriting their slots loses nothing.
    VM_StoreRV(end - 16, out);
    return end - 16;
}

// The order is tied to kArithName, which TypedArith indexes with the op, so a new operation needs
// its name at the same position. A_REM yields the integer quotient and A_MOD the remainder.
enum ArithOp { A_ADD, A_SUB, A_MUL, A_DIV, A_REM, A_MOD };
const char* const kArithName[] = {"DoAdd", "DoSub", "DoMul", "DoDiv", "DoRem", "DoMod"};

// Typed arithmetic for all six operations. It decodes both operands, refuses faulty kinds, settles
// strings, then computes in doubles, int64 or wrapped int32 by the pair of letters. Results pass
// through PutResult, and every exit must release R and L exactly once.
uint8_t* TypedArith(uint32_t w, uint8_t* sp, VMExec* ctx, ArithOp op) {
    Operand R, L;
    ReadOperand(VM_Type1(w), sp, &R);
    ReadOperand(VM_Type2(w), sp + R.size, &L);
    uint8_t* end = sp + R.size + L.size;
    // One v operand is enough to make the result a v: int + v pushes 16 bytes even when both
    // numbers are int32.
    bool asValue = R.staticV || L.staticV;
    const char* nm = kArithName[op];
    if (!CheckKinds(ctx, nm, R, L, op == A_MUL)) {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        return end;
    }
    // Strings become numbers for everything but add and mul.
    if (op != A_ADD && op != A_MUL) {
        // Add is left out because it joins strings or parses them by the type of the left side,
        // and mul because it repeats them.
        Operand* ops[2] = {&R, &L};
        for (Operand* o : ops) {
            if (o->e != E_S) continue;
            bool ok;
            double d = StringToReal(o->s, &ok);
            if (!ok) {
                // The text belongs to the operand, so the error is raised before the release that
                // may free it.
                const char* t = o->s ? o->s->Text() : "";
                Error_Raise("unable to convert string \"%s\" to float", t);
                ReleaseOperand(&R);
                ReleaseOperand(&L);
                // A bad string in a right-hand v gets the numbered text for division and integer
                // division; other cases use the text without a number.
                if ((op == A_DIV || op == A_REM) && o == &R && o->staticV)
                    Error_Fatal(ctx, "%s :1: Execution Engine - Cannot operate on string type", nm);
                else
                    Error_Fatal(ctx, "%s :: Execution Engine - Cannot operate on string type", nm);
                return end;
            }
            // The string is gone from here on, so s is cleared and the letter becomes E_D; the
            // rest of the function sees a plain real.
            SharedString_Release(o->s);
            o->s = nullptr;
            o->e = E_D;
            o->d = d;
            if (o->staticS) {
                o->staticS = false;
            }
            // ReleaseOperand will now take its v branch. Overwriting v with the real keeps it from
            // releasing the string a second time.
            if (o->staticV) RValue_InitReal(&o->v, d);
        }
    }
    Eff le = L.e, re = R.e;
    // f and b take part in no arithmetic.
    if (le == E_F || re == E_F || le == E_B || re == E_B || le == E_NONE || re == E_NONE) {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, op == A_SUB ? "DoSub:: Execution Error" : "%s :: Execution Error", nm);
        return end;
    }
    uint8_t* res = end;
    if (op == A_ADD && (le == E_S || re == E_S)) {
        if (le == E_S && re == E_S) {
            // A left string that only this operand holds (a fresh result, as
            // in a + b + c) takes the right text onto its own block; anything
            // shared gets a new string made in one block from both stored
            // lengths.
            SharedString* s = nullptr;
            if (L.s && R.s && SharedString_AppendInPlace(L.s, R.s->Text(), (uint32_t)R.s->Length())) {
                s = L.s;
                // The reference has moved into s. Both views of it are cleared so that
                // ReleaseOperand(&L) cannot drop the string that is about to be pushed.
                L.s = nullptr;
                L.v.pString = nullptr;
            } else {
                s = SharedString_Concat(L.s, R.s);
            }
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            return PutResult(end, asValue, E_S, 0, 0, s);
        }
        // A string on the left with a number on the right is refused; only the reverse order is
        // given a meaning, just below.
        if (le == E_S) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "DoAdd :: Execution Error");
            return end;
        }
        // number + string
        if (le == E_D) {
            bool ok;
            double d = StringToReal(R.s, &ok);
            if (!ok) Error_Raise("unable to convert string \"%s\" to float", R.s ? R.s->Text() : "");
            // The parsed text is truncated to an int32 before the addition, so 1.5 + "2.7" gives
            // 3.5, and a text beyond the int32 range counts as the nearest limit.
            res = PutResult(end, asValue, E_D, L.d + (double)Trunc32(d), 0, nullptr);
        } else if (le == E_I) {
            int64_t v = StringToInt64(R.s);
            // Only the low 32 bits of the parsed number take part: 5 + "4294967297" gives 6.
            res = PutResult(end, asValue, E_I, 0, Wrap32(L.l + (int64_t)(int32_t)(uint32_t)v), nullptr);
        } else {
            res = PutResult(end, asValue, E_L, 0, Wrap64Add(L.l, StringToInt64(R.s)), nullptr);
        }
        // Released only now because the branches above still read the text of R. Overwriting the
        // stack slots in PutResult does no harm, since R and L are copies.
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        return res;
    }
    if (op == A_MUL && (le == E_S || re == E_S)) {
        // Repetition needs the count on the left, as a real or an int32. A long count, or a string
        // on the left, falls through to the error below.
        if (re == E_S && (le == E_D || le == E_I)) {
            // A real count is truncated: 2.9 * "ab" gives "abab".
            int32_t n = le == E_I ? (int32_t)L.l : Trunc32(L.d);
            std::string text = R.s ? R.s->Text() : "";
            // A string's length is held in 31 bits: a longer repetition is
            // refused rather than attempted.
            if (n > 0 && (uint64_t)text.size() * (uint64_t)n > 0x7FFFFFFFull) {
                ReleaseOperand(&R);
                ReleaseOperand(&L);
                Error_Fatal(ctx, "DoMul :: Execution Error - string too long");
                return end;
            }
            std::string out;
            // A zero or negative count leaves out empty, so the result is the empty string and not
            // an error.
            if (n > 0) {
                out.reserve(text.size() * (size_t)n);
                for (int32_t i = 0; i < n; i++) out += text;
            }
            SharedString* s = NewString(out.data(), out.size());
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            return PutResult(end, asValue, E_S, 0, 0, s);
        }
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, "DoMul :: Execution Error");
        return end;
    }
    if (!IsNum(le) || !IsNum(re)) {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, op == A_SUB ? "DoSub:: Execution Error" : "%s :: Execution Error", nm);
        return end;
    }
    // From here on both letters are E_D, E_I or E_L. Integer division may still change e, which
    // decides the type that is pushed.
    Eff e = NumPair(le, re);
    double d = 0;
    int64_t l = 0;
    switch (op) {
    case A_ADD:
        if (e == E_D) d = L.d + R.d;
        else l = Wrap64Add(L.l, R.l);
        break;
    case A_SUB:
        if (e == E_D) d = L.d - R.d;
        else l = Wrap64Sub(L.l, R.l);
        break;
    case A_MUL:
        if (e == E_D) d = L.d * R.d;
        else l = Wrap64Mul(L.l, R.l);
        break;
    case A_DIV:
        if (e == E_D) {
            // Real division has no zero check: dividing by 0 gives an infinity or NaN as floating
            // point defines it.
            d = L.d / R.d;
        } else {
            int64_t rv = e == E_I ? (int64_t)(int32_t)R.l : R.l;
            if (rv == 0) {
                ReleaseOperand(&R);
                ReleaseOperand(&L);
                Error_Fatal(ctx, "DoDiv :: Divide by zero");
                // Besides raising the error this pushes a zero of the result type, unlike integer
                // division and mod, which push nothing on a zero divisor.
                return PutResult(end, asValue, e, 0, 0, nullptr);
            }
            // Division by -1 is done as a wrapping negation because INT64_MIN / -1 overflows,
            // which is undefined in C++ and traps on some processors. For ints, -2147483648 / -1
            // gives 2147483648 here and the later Wrap32 brings it back to -2147483648.
            l = (rv == -1) ? Wrap64Sub(0, L.l) : L.l / rv;
        }
        break;
    case A_REM: {
        // Integer division.
        bool zero;
        // A real divisor is judged after truncation, so 0.5 counts as zero, and so does NaN, which
        // Trunc32 maps to 0.
        if (re == E_D) zero = Trunc32(std::fabs(R.d)) == 0;
        else zero = R.l == 0;
        if (zero) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "DoRem :: Divide by zero");
            return end;
        }
        if (le == E_D && re == E_L) {
            // A real divided by a long is the one mixed pair that yields an integer: 7.9 and 2
            // give the long 3.
            e = E_L;
            int64_t a = Trunc64(L.d);
            l = R.l == -1 ? Wrap64Sub(0, a) : a / R.l;
        } else if (le == E_I && re == E_D) {
            e = E_D;
            // Int by real divides in 32 bits and pushes a real: 7 by 2.5 becomes 7 / 2, which
            // gives 3.0. The -1 case again avoids the overflow of the smallest int.
            int32_t b = Trunc32(R.d);
            d = (double)(b == -1 ? Wrap32(-(int64_t)L.l) : (int32_t)L.l / b);
        } else if (le == E_D || re == E_D) {
            e = E_D;
            // Other pairs with a real truncate each side to int64 first and push the quotient as a
            // real, so 7.9 by 2.9 gives 3.0.
            int64_t a = le == E_D ? Trunc64(L.d) : L.l;
            int64_t b = re == E_D ? Trunc64(R.d) : R.l;
            if (b == 0) b = 1;
            d = (double)(b == -1 ? Wrap64Sub(0, a) : a / b);
        } else {
            l = R.l == -1 ? Wrap64Sub(0, L.l) : L.l / R.l;
        }
        break;
    }
    case A_MOD: {
        // Real divisors are compared with a tiny limit and not truncated as in integer division,
        // so 7.25 mod 0.5 is allowed and gives 0.25.
        bool zero = re == E_D ? std::fabs(R.d) < 1e-10 : R.l == 0;
        if (zero) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "DoMod :: Divide by zero");
            return end;
        }
        // The result keeps the sign of the left operand, as fmod does and as the integer % in the
        // other branch does.
        if (e == E_D) d = std::fmod(le == E_D ? L.d : (double)L.l, re == E_D ? R.d : (double)R.l);
        else l = R.l == -1 ? 0 : L.l % R.l;
        break;
    }
    }
    // Ints were computed in 64 bits above; this gives them int32 wrapping, so 2147483647 + 1
    // becomes -2147483648.
    if (e == E_I) l = Wrap32(l);
    ReleaseOperand(&R);
    ReleaseOperand(&L);
    return PutResult(end, asValue, e, d, l, nullptr);
}

} // namespace

uint8_t* DoAdd(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    // Bits 8 to 11 of the instruction word choose the rules. Mode 1 may join strings, mode 2
    // always adds numbers, and any other value is typed arithmetic. With "1" and 2, mode 1 gives
    // "12" and mode 2 gives 3.
    uint32_t mode = (w >> 8) & 0xf;
    if (mode == 1) return ScriptAdd(w, sp, ctx);
    if (mode == 2)
        return ScriptNumeric(w, sp, ctx, '+',
                             {"could not find variable before '+'", "could not find variable after '+'",
                              "Could not convert left-hand-side of add operator to a number # 2",
                              "Could not convert right-hand-side of add operator to a number # 2"});
    return TypedArith(w, sp, ctx, A_ADD);
}

uint8_t* DoSub(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (((w >> 8) & 0xf) == 1)
        return ScriptNumeric(w, sp, ctx, '-',
                             {"could not find variable before '-'", "could not find variable after '-'",
                              "Could not convert left-hand-side of subtraction operator to a number",
                              "Could not convert right-hand-side of subtraction operator to a number"});
    return TypedArith(w, sp, ctx, A_SUB);
}

uint8_t* DoMul(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (((w >> 8) & 0xf) == 1)
        return ScriptNumeric(w, sp, ctx, '*',
                             {"could not find lhs variable on multiply", "could not find lhs variable on multiply",
                              "Could not convert left-hand-side of '*' operator to a number",
                              "Could not convert right-hand-side of '*' operator to a number"});
    return TypedArith(w, sp, ctx, A_MUL);
}

uint8_t* DoDiv(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    if (((w >> 8) & 0xf) == 1)
        return ScriptNumeric(w, sp, ctx, '/',
                             {"could not find lhs variable on div", "could not find lhs variable on div",
                              "Could not convert left-hand-side of '/' operator to a number",
                              "Could not convert right-hand-side of '/' operator to a number"});
    return TypedArith(w, sp, ctx, A_DIV);
}

// Integer division has no script mode; the mode bits are not looked at.
uint8_t* DoRem(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedArith(w, sp, ctx, A_REM); }

uint8_t* DoMod(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    // The '%' passed below matches no case in ScriptNumeric and so reaches its default branch, the
    // remainder. There a zero divisor gives NaN, while the typed path raises an error.
    if (((w >> 8) & 0xf) == 1)
        return ScriptNumeric(w, sp, ctx, '%',
                             {"could not find lhs variable on mod", "could not find lhs variable on mod",
                              "Could not convert left-hand-side of '%' operator to a number",
                              "Could not convert right-hand-side of '%' operator to a number"});
    return TypedArith(w, sp, ctx, A_MOD);
}

// ---------------------------------------------------------------------------
// Negation, bitwise and logical operations (typed numeric paths; the script
// modes convert through the standard conversions).

uint8_t* DoNeg(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    // The single operand is described by VM_Type1. Typed negation mostly rewrites the slot in
    // place, while the script modes and static strings push a 16-byte value, which moves the stack
    // top.
    uint32_t t = VM_Type1(w);
    uint32_t mode = (w >> 8) & 0xf;
    if (mode == 1 || mode == 2) {
        RValue v;
        uint8_t* end = StackToRValue(&v, t, sp);
        if (v.Kind() == VALUE_UNSET) {
            JS_ThrowReferenceError(mode == 1 ? "could not find lhs variable in unary-" : "could not find lhs variable in unary - #2");
            return end;
        }
        RValue n;
        RValue_InitUndefined(&n);
        int32_t s = F_JS_ToNumber(n, v, false);
        // Released before the status is checked, so both the failing and the succeeding path are
        // covered by one call.
        RValue_Release(&v);
        if (s) {
            if (s == 1) JS_ThrowTypeError("Unary - could not convert expr to a number");
            return end;
        }
        double r = n.val;
        // Mode 2 only converts: the number is pushed without changing its sign.
        if (mode == 1) {
            // A negated NaN stays the positive quiet NaN, so its text form has no sign.
            if (r != r) {
                uint64_t bits = 0x7FFFFFFFFFFFFFFFull;
                std::memcpy(&r, &bits, 8);
            } else {
                r = -r;
            }
        }
        RValue out;
        RValue_InitReal(&out, r);
        VM_StoreRV(end - 16, out);
        return end - 16;
    }
    switch (t) {
    case eVMT_Double: VM_StoreD(sp, -VM_LoadD(sp)); return sp;
    case eVMT_Float: {
        float f;
        std::memcpy(&f, sp, 4);
        f = -f;
        std::memcpy(sp, &f, 4);
        return sp;
    }
    // Negated in 64 bits and then wrapped, because negating INT32_MIN in 32 bits would overflow;
    // it comes back as itself.
    case eVMT_Int: case eVMT_Bool: VM_StoreI(sp, Wrap32(-(int64_t)VM_LoadI(sp))); return sp;
    case eVMT_Long: VM_StoreL(sp, Wrap64Sub(0, VM_LoadL(sp))); return sp;
    case eVMT_String: {
        auto* s = static_cast<SharedString*>(VM_LoadP(sp));
        bool ok;
        double d = StringToReal(s, &ok);
        if (s) SharedString_Release(s);
        if (!ok) {
            Error_Fatal(ctx, "DoNeg :: Execution Engine - Cannot operate on string type");
            return sp + 8;
        }
        RValue out;
        RValue_InitReal(&out, -d);
        // The 8-byte string slot is replaced by a 16-byte value ending at the same place, sp + 8,
        // hence the start at sp - 8. On failure above, sp + 8 pops the string and pushes nothing.
        VM_StoreRV(sp - 8, out);
        return sp - 8;
    }
    case eVMT_Var: {
        RValue v = VM_LoadRV(sp);
        switch (v.Kind()) {
        case VALUE_REAL: case VALUE_BOOL: v.val = -v.val; break;
        case VALUE_INT32: v.v32 = Wrap32(-(int64_t)v.v32); break;
        case VALUE_INT64: v.v64 = Wrap64Sub(0, v.v64); break;
        case VALUE_STRING: {
            bool ok;
            double d = StringToReal(v.pString, &ok);
            RValue_Release(&v);
            if (!ok) {
                Error_Fatal(ctx, "DoNeg :: Execution Engine - Cannot operate on string type");
                return sp;
            }
            // The string was released above, so the value is rebuilt as a real before it is stored
            // back in its slot.
            RValue_InitReal(&v, -d);
            break;
        }
        default: {
            Operand o;
            // The slot is decoded again just to get the kind that KindFault needs.
            ReadOperand(t, sp, &o);
            Error_Fatal(ctx, "DoNeg :1: %s", KindFault(o, true));
            return sp;
        }
        }
        VM_StoreRV(sp, v);
        return sp;
    }
    default: return sp;
    }
}

namespace {

// The order is tied to kBitName and to the sym table in ScriptBits, both of which are indexed with
// the op.
enum BitOp { B_AND, B_OR, B_XOR, B_SHL, B_SHR };
const char* const kBitName[] = {"DoAnd", "DoOr", "DoXor", "DoShl", "DoShr"};

// Script bitwise operations: both sides become 32-bit integers, and the answer is pushed as a real
// in a 16-byte value.
uint8_t* ScriptBits(uint32_t w, uint8_t* sp, BitOp op) {
    static const char* const sym[] = {"&", "|", "^", "<<", ">>"};
    RValue r, l;
    uint8_t* p = StackToRValue(&r, VM_Type1(w), sp);
    uint8_t* end = StackToRValue(&l, VM_Type2(w), p);
    char msg[128];
    // One check serves both sides; when both are unset the text names the left one.
    if (l.Kind() == VALUE_UNSET || r.Kind() == VALUE_UNSET) {
        std::snprintf(msg, sizeof msg, "could not find variable %s '%s'", l.Kind() == VALUE_UNSET ? "before" : "after",
                      sym[op]);
        RValue_Release(&r);
        RValue_Release(&l);
        JS_ThrowReferenceError(msg);
        return end;
    }
    // Bit 15 of the instruction word, outside the mode bits, turns the right shift into the
    // unsigned one.
    bool unsignedShr = op == B_SHR && (w & 0x8000);
    RValue ln, rn;
    RValue_InitUndefined(&ln);
    RValue_InitUndefined(&rn);
    int32_t s1 = unsignedShr ? F_JS_ToUint32(ln, l) : F_JS_ToInt32(ln, l);
    // The right side is not converted once the left has failed (its
    // conversion could run script code while an exception is pending).
    int32_t s2 = s1 ? 0 : (op == B_SHR) ? F_JS_ToUint32(rn, r) : F_JS_ToInt32(rn, r);
    RValue_Release(&r);
    RValue_Release(&l);
    if (s1 || s2) {
        std::snprintf(msg, sizeof msg, "%s - could not convert %s expr to a number", kBitName[op], s1 ? "lhs" : "rhs");
        if ((s1 ? s1 : s2) == 1) JS_ThrowTypeError(msg);
        return end;
    }
    double res;
    // Going through int64 holds both the signed and the unsigned 32-bit range, so a value of -1
    // reads as -1 in a and as 4294967295 in ua without an out-of-range cast.
    int32_t a = (int32_t)(int64_t)ln.val;
    uint32_t ua = (uint32_t)(int64_t)ln.val;
    uint32_t b = (uint32_t)(int64_t)rn.val;
    switch (op) {
    case B_AND: res = (double)(a & (int32_t)b); break;
    case B_OR: res = (double)(a | (int32_t)b); break;
    case B_XOR: res = (double)(a ^ (int32_t)b); break;
    // The count is taken modulo 32, so 1 << 33 gives 2; a larger shift would be undefined in C++.
    // Shifting as unsigned also keeps negative left sides defined.
    case B_SHL: res = (double)(int32_t)((uint32_t)a << (b & 31)); break;
    // With -8 and a count of 28, the unsigned form gives 15 and the signed form gives -1.
    default: res = unsignedShr ? (double)(ua >> (b & 31)) : (double)(a >> (b & 31)); break;
    }
    RValue out;
    RValue_InitReal(&out, res);
    VM_StoreRV(end - 16, out);
    return end - 16;
}

uint8_t* TypedBits(uint32_t w, uint8_t* sp, VMExec* ctx, BitOp op) {
    // Any nonzero mode goes to the script rules, whereas the arithmetic handlers compare with
    // particular values.
    if ((w >> 8) & 0xf) return ScriptBits(w, sp, op);
    Operand R, L;
    ReadOperand(VM_Type1(w), sp, &R);
    ReadOperand(VM_Type2(w), sp + R.size, &L);
    uint8_t* end = sp + R.size + L.size;
    bool asValue = R.staticV || L.staticV;
    const char* nm = kBitName[op];
    const Operand* both[2] = {&R, &L};
    for (int i = 0; i < 2; i++) {
        const Operand& o = *both[i];
        if (o.e == E_A || o.e == E_U || o.e == E_V) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            // Operand 1 is the right side and 2 the left; a left shift leaves the number out for
            // its right operand.
            Error_Fatal(ctx, "%s :%s: %s", nm, (op == B_SHL && i == 0) ? "" : (i == 0 ? "1" : "2"), KindFault(o, false));
            return end;
        }
    }
    // Strings are parsed as reals for all five operations, so a text operand later behaves like a
    // real and normally makes the result real.
    Operand* ops[2] = {&R, &L};
    for (Operand* o : ops) {
        if (o->e != E_S) continue;
        bool ok;
        double d = StringToReal(o->s, &ok);
        if (!ok) {
            Error_Raise("unable to convert string \"%s\" to float", o->s ? o->s->Text() : "");
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "%s :: Execution Engine - Cannot operate on string type", nm);
            return end;
        }
        SharedString_Release(o->s);
        o->s = nullptr;
        o->e = E_D;
        o->d = d;
        if (o->staticV) RValue_InitReal(&o->v, d);
    }
    Eff le = L.e, re = R.e;
    if (op == B_SHL || op == B_SHR) {
        bool uns = op == B_SHR && (w & 0x8000);
        if (!IsNum(le) || !IsNum(re)) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "%s :: Execution Error", nm);
            return end;
        }
        // A real count is truncated toward zero; the masks in the branches then bring it into 0 to
        // 31 or 0 to 63.
        int64_t cnt = re == E_D ? Trunc64(R.d) : R.l;
        uint8_t* res;
        if (le == E_I && re == E_I) {
            int32_t a = (int32_t)L.l;
            int32_t v = op == B_SHL ? (int32_t)((uint32_t)a << (cnt & 31)) : (a >> (cnt & 31));
            if (uns) v &= 0x7FFFFFFF;
            res = PutResult(end, asValue, E_I, 0, v, nullptr);
        } else if (le == E_I && re == E_D) {
            // An int shifted by a real count still shifts in 32 bits, but the answer is pushed as
            // a real.
            int32_t a = (int32_t)L.l;
            int32_t v = op == B_SHL ? (int32_t)((uint32_t)a << (cnt & 31)) : (a >> (cnt & 31));
            if (uns) v &= 0x7FFFFFFF;
            res = PutResult(end, asValue, E_D, (double)v, 0, nullptr);
        } else {
            // Remaining pairs shift in 64 bits with a count modulo 64. The result is real if
            // either side was, otherwise long.
            int64_t a = le == E_D ? Trunc64(L.d) : L.l;
            int64_t v = op == B_SHL ? (int64_t)((uint64_t)a << (cnt & 63)) : (a >> (cnt & 63));
            if (uns) v &= 0x7FFFFFFFFFFFFFFFll;
            if (le == E_D || re == E_D) res = PutResult(end, asValue, E_D, (double)v, 0, nullptr);
            else res = PutResult(end, asValue, E_L, 0, v, nullptr);
        }
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        return res;
    }
    // Handles only and, or and xor, since both shifts have returned by now; anything that is not
    // and or or is treated as xor.
    auto apply = [op](int64_t a, int64_t b) -> int64_t {
        return op == B_AND ? (a & b) : op == B_OR ? (a | b) : (a ^ b);
    };
    uint8_t* res;
    if (le == E_B && re == E_B) {
        // Both bools are reduced to 0 or 1 first, so a stored 2 and a stored 1 count as equal for
        // xor.
        int64_t a = L.l != 0, b = R.l != 0;
        res = PutResult(end, asValue, E_B, 0, op == B_AND ? (a && b) : op == B_OR ? (a || b) : (a != b), nullptr);
    } else if ((le == E_B && re == E_D) || (le == E_D && re == E_B)) {
        // A static bool may meet a real in and or or, but not in xor. A static bool paired with an
        // int or a long matches no branch and ends in the error below.
        if (op == B_XOR) {
            ReleaseOperand(&R);
            ReleaseOperand(&L);
            Error_Fatal(ctx, "%s :: Execution Error", nm);
            return end;
        }
        int64_t a = le == E_D ? Trunc64(L.d) : L.l, b = re == E_D ? Trunc64(R.d) : R.l;
        res = PutResult(end, asValue, E_D, (double)apply(a, b), 0, nullptr);
    } else if (IsNum(le) && IsNum(re)) {
        if (le == E_D || re == E_D) {
            // Reals are cut to int64 before the operation: 6.9 and 3 give 6 & 3, pushed as 2.0.
            int64_t a = le == E_D ? Trunc64(L.d) : L.l, b = re == E_D ? Trunc64(R.d) : R.l;
            res = PutResult(end, asValue, E_D, (double)apply(a, b), 0, nullptr);
        } else if (le == E_I && re == E_I) {
            res = PutResult(end, asValue, E_I, 0, Wrap32(apply(L.l, R.l)), nullptr);
        } else {
            res = PutResult(end, asValue, E_L, 0, apply(L.l, R.l), nullptr);
        }
    } else {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, "%s :: Execution Error", nm);
        return end;
    }
    ReleaseOperand(&R);
    ReleaseOperand(&L);
    return res;
}

} // namespace

uint8_t* DoAnd(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedBits(w, sp, ctx, B_AND); }
uint8_t* DoOr(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedBits(w, sp, ctx, B_OR); }
uint8_t* DoXor(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedBits(w, sp, ctx, B_XOR); }
uint8_t* DoShl(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedBits(w, sp, ctx, B_SHL); }
uint8_t* DoShr(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) { return TypedBits(w, sp, ctx, B_SHR); }

uint8_t* DoNot(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    uint32_t t = VM_Type1(w);
    // Mode 1 is logical not, mode 2 is binary not with script conversion, and anything else is the
    // typed form below.
    uint32_t mode = (w >> 8) & 0xf;
    if (mode == 1 || mode == 2) {
        RValue v;
        uint8_t* end = StackToRValue(&v, t, sp);
        if (v.Kind() == VALUE_UNSET) {
            JS_ThrowReferenceError(mode == 1 ? "could not find lhs variable in logical not" : "could not find lhs variable in binary not");
            return end;
        }
        if (mode == 1) {
            bool b = JS_ToBoolean(v);
            RValue_Release(&v);
            // The logical form pushes a 4-byte 0 or 1, not a 16-byte value, so code after it must
            // expect the smaller slot.
            VM_StoreI(end - 4, b ? 0 : 1);
            return end - 4;
        }
        RValue n;
        RValue_InitUndefined(&n);
        int32_t s = F_JS_ToInt32(n, v);
        RValue_Release(&v);
        if (s) {
            if (s == 1) JS_ThrowTypeError("Unary ~ could not convert expr to a number");
            return end;
        }
        RValue out;
        // The conversion leaves a 32-bit number, so 5 becomes -6 and is pushed as a real.
        RValue_InitReal(&out, (double)~(int32_t)(int64_t)n.val);
        VM_StoreRV(end - 16, out);
        return end - 16;
    }
    switch (t) {
    // The fraction is dropped before the bits are inverted: 5.7 gives -6.0.
    case eVMT_Double: VM_StoreD(sp, (double)~Trunc64(VM_LoadD(sp))); return sp;
    case eVMT_Float: {
        float f;
        std::memcpy(&f, sp, 4);
        f = (float)~Trunc32(f);
        std::memcpy(sp, &f, 4);
        return sp;
    }
    case eVMT_Int: VM_StoreI(sp, ~VM_LoadI(sp)); return sp;
    case eVMT_Long: VM_StoreL(sp, ~VM_LoadL(sp)); return sp;
    // A bool is flipped logically, because ~1 is -2, which is still nonzero.
    case eVMT_Bool: VM_StoreI(sp, VM_LoadI(sp) == 0 ? 1 : 0); return sp;
    case eVMT_String: {
        auto* s = static_cast<SharedString*>(VM_LoadP(sp));
        bool ok;
        double d = StringToReal(s, &ok);
        if (s) SharedString_Release(s);
        if (!ok) {
            Error_Fatal(ctx, "DoNot :: Execution Engine - Cannot operate on string type");
            return sp + 8;
        }
        RValue out;
        RValue_InitReal(&out, (double)~Trunc64(d));
        // As in DoNeg, an 8-byte string becomes a 16-byte value, so the top moves down by 8.
        VM_StoreRV(sp - 8, out);
        return sp - 8;
    }
    case eVMT_Var: {
        RValue v = VM_LoadRV(sp);
        switch (v.Kind()) {
        case VALUE_REAL: case VALUE_BOOL: v.val = (double)~Trunc64(v.val); break;
        case VALUE_INT32: v.v32 = ~v.v32; break;
        case VALUE_INT64: v.v64 = ~v.v64; break;
        case VALUE_STRING: {
            bool ok;
            double d = StringToReal(v.pString, &ok);
            RValue_Release(&v);
            if (!ok) {
                Error_Fatal(ctx, "DoNot :: Execution Engine - Cannot operate on string type");
                return sp;
            }
            RValue_InitReal(&v, (double)~Trunc64(d));
            break;
        }
        case VALUE_ARRAY: Error_Fatal(ctx, "DoNot :: illegal array use"); return sp;
        default: Error_Fatal(ctx, "DoNot :: Malformed variable"); return sp;
        }
        VM_StoreRV(sp, v);
        return sp;
    }
    default: return sp;
    }
}

// ---------------------------------------------------------------------------
// Conversions.

uint8_t* DoConvIntToVar(uint32_t, uint8_t* sp, const uint32_t*, VMExec*) { return VMF_ConvIntToVar(sp); }

// Converts the top operand from the type in VM_Type1 to the type in VM_Type2. The script modes
// ignore the target type and push a bool or a real value; the typed path decodes the source once
// and then writes the target's own slot size, ending where the source ended.
uint8_t* DoConv(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    uint32_t src = VM_Type1(w), dst = VM_Type2(w);
    uint32_t mode = (w >> 8) & 0xf;
    if (mode & 3) {
        RValue v;
        uint8_t* end = StackToRValue(&v, src, sp);
        if (v.Kind() == VALUE_UNSET) {
            JS_ThrowReferenceError("could not find lhs variable on conv");
            return end;
        }
        // Mode bit 0 asks for a bool and wins if bit 1 is set too; bit 1 alone asks for a number.
        if (mode & 1) {
            bool b = JS_ToBoolean(v);
            RValue_Release(&v);
            VM_StoreI(end - 4, b ? 1 : 0);
            return end - 4;
        }
        RValue n;
        RValue_InitUndefined(&n);
        int32_t s = F_JS_ToNumber(n, v, false);
        RValue_Release(&v);
        if (s) {
            if (s == 1) JS_ThrowTypeError("DoConv - could not convert expr to a number");
            return end;
        }
        RValue out;
        RValue_InitReal(&out, n.val);
        VM_StoreRV(end - 16, out);
        return end - 16;
    }
    Operand o;
    ReadOperand(src, sp, &o);
    uint8_t* end = sp + o.size;
    // The comparison relies on the numeric order of the type codes: a target above eVMT_String is
    // refused.
    if (o.e == E_NONE || dst > eVMT_String) {
        ReleaseOperand(&o);
        Error_Fatal(ctx, "DoConv :: Execution Error");
        return end;
    }
    if (o.staticV) {
        switch (o.kind) {
        // Pointers and objects are converted by their raw 64-bit payload, so they behave like a
        // long from here on. Only l is set, not d.
        case VALUE_PTR: case VALUE_OBJECT: case VALUE_INT64: o.e = E_L; o.l = o.v.v64; break;
        // A reference keeps just the low 32 bits of its payload and continues as an int.
        case VALUE_REF: o.e = E_I; o.l = (int32_t)(uint32_t)o.v.v64; break;
        case VALUE_UNDEFINED: case VALUE_NULL:
            // Undefined and null convert to bool as false; every other target, including v, is an
            // error.
            if (dst == eVMT_Bool) {
                VM_StoreI(end - 4, 0);
                return end - 4;
            }
            Error_Fatal(ctx, "DoConv :1: illegal undefined/null use");
            return end;
        case VALUE_ARRAY: Error_Fatal(ctx, "DoConv :1: illegal array use"); return end;
        case VALUE_UNSET: Error_Fatal(ctx, "DoConv :1: Could not find variable"); return end;
        case VALUE_REAL: case VALUE_BOOL: case VALUE_STRING: case VALUE_INT32: break;
        default: Error_Fatal(ctx, "DoConv :1: Malformed variable"); return end;
        }
        // a v -> v conversion keeps bool kind when the source is a bool
        if (dst == eVMT_Var && o.kind == VALUE_BOOL) {
            // ReadOperand gave this bool the letter E_D, so without this exit the v case below
            // would turn it into a real.
            VM_StoreRV(end - 16, o.v);
            return end - 16;
        }
    }
    Eff e = o.e;
    switch (dst) {
    case eVMT_Double:
    case eVMT_Float: {
        double d;
        if (e == E_S) {
            bool ok;
            d = StringToReal(o.s, &ok);
            if (!ok) Error_Raise("unable to convert string \"%s\" to float", o.s ? o.s->Text() : "");
            SharedString_Release(o.s);
        } else if (e == E_B) {
            d = o.l ? 1.0 : 0.0;
        } else {
            // Integers are taken from l because the v mapping above sets l without updating d for
            // pointers and objects.
            d = (e == E_I || e == E_L) ? (double)o.l : o.d;
        }
        if (dst == eVMT_Double) {
            VM_StoreD(end - 8, d);
            return end - 8;
        }
        float f = (float)d;
        std::memcpy(end - 4, &f, 4);
        return end - 4;
    }
    case eVMT_Int:
    case eVMT_Long: {
        int64_t l;
        if (e == E_S) {
            l = StringToInt64(o.s);
            SharedString_Release(o.s);
        } else if (e == E_D || e == E_F) {
            // Clamped to the int64 range, with NaN giving 0.
            l = Trunc64(o.d);
        } else if (e == E_B) {
            l = o.l ? 1 : 0;
        } else {
            l = o.l;
        }
        if (dst == eVMT_Int) {
            // Reals clamp while integers wrap: the real 3e9 becomes 2147483647, but the long
            // 3000000000 becomes -1294967296.
            VM_StoreI(end - 4, (e == E_D || e == E_F) ? Trunc32(o.d) : Wrap32(l));
            return end - 4;
        }
        VM_StoreL(end - 8, l);
        return end - 8;
    }
    case eVMT_Bool: {
        int32_t b;
        if (e == E_S) {
            bool v = false;
            if (!String_TryParseBool(o.s ? o.s->Text() : "", &v))
                Error_Raise("unable to convert string \"%s\" to bool", o.s ? o.s->Text() : "");
            b = v ? 1 : 0;
            SharedString_Release(o.s);
        } else if (e == E_D || e == E_F) {
            // The threshold is strict, so 0.5 and every negative real are false and 0.6 is true.
            b = o.d > 0.5 ? 1 : 0;
        } else if (e == E_B) {
            b = o.l != 0;
        } else {
            // Only positive integers count as true; -1 is false here, though it is true for a
            // static bool source.
            b = o.l > 0 ? 1 : 0;
        }
        VM_StoreI(end - 4, b);
        return end - 4;
    }
    case eVMT_Var: {
        RValue v;
        switch (e) {
        case E_D: case E_F: RValue_InitReal(&v, o.d); break;
        // An int becomes a real inside the v, while a long below keeps its int64 kind, so large
        // values lose no digits.
        case E_I: RValue_InitReal(&v, (double)o.l); break;
        case E_L: RValue_InitInt64(&v, o.l); break;
        case E_B: RValue_InitBool(&v, o.l != 0); break;
        case E_S: v.pString = o.s; v.flags = 0; v.kind = VALUE_STRING; break;
        default: RValue_InitUndefined(&v); break;
        }
        if (o.staticV && o.kind == VALUE_INT32 && e == E_I) RValue_InitReal(&v, (double)o.l);
        VM_StoreRV(end - 16, v);
        return end - 16;
    }
    case eVMT_String: {
        char buf[64];
        SharedString* s;
        switch (e) {
        // "%g" keeps six significant digits, so 1234567.0 becomes "1.23457e+06".
        case E_D: case E_F: std::snprintf(buf, sizeof buf, "%g", o.d); s = NewString(buf, std::strlen(buf)); break;
        case E_I: std::snprintf(buf, sizeof buf, "%d", (int32_t)o.l); s = NewString(buf, std::strlen(buf)); break;
        case E_L: std::snprintf(buf, sizeof buf, "%lld", (long long)o.l); s = NewString(buf, std::strlen(buf)); break;
        case E_B: s = NewString(o.l ? "true" : "false", o.l ? 4 : 5); break;
        // A string source is passed on with the reference it came with, so it is neither copied
        // nor released.
        default: s = o.s; break;
        }
        VM_StoreP(end - 8, s);
        return end - 8;
    }
    default: return end;
    }
}

// ---------------------------------------------------------------------------
// Comparison.

namespace {

// d is the left side minus the right, and eps the tolerance within which numbers are compared.
// Every numeric branch of DoSet must keep that subtraction order.
inline int32_t Decide(int kind, double d, double eps) { return VM_DecideCompare(kind, d, eps); }

// Exact version for strings and identities, where a tolerance makes no sense. s is negative, zero
// or positive for left below, equal to or above right. Codes 1 to 6 are <, <=, ==, !=, >= and >.
inline int32_t DecideSign(int kind, int s) {
    switch (kind) {
    case 1: return s < 0;
    case 2: return s <= 0;
    case 3: return s == 0;
    case 4: return s != 0;
    case 5: return s >= 0;
    case 6: return s > 0;
    default: return 0;
    }
}

// Comparison codes 7 and up, with script conversions: 7 <, 8 >, 9 <=, 10 >=, 11 in, 12 ==, 13 !=,
// 14 === and 15 !==. Success pushes a 4-byte 0 or 1; failure pushes nothing.
uint8_t* ScriptCompare(uint32_t w, uint8_t* sp, int kind) {
    RValue r, l;
    uint8_t* p = StackToRValue(&r, VM_Type1(w), sp);
    uint8_t* end = StackToRValue(&l, VM_Type2(w), p);
    auto release = [&]() {
        RValue_Release(&r);
        RValue_Release(&l);
    };
    int32_t result = 0;
    if (kind >= 7 && kind <= 10) {
        if (l.Kind() == VALUE_UNSET || r.Kind() == VALUE_UNSET) {
            release();
            JS_ThrowReferenceError("could not find lhs variable on assignment");
            return end;
        }
        RValue out;
        RValue_InitUndefined(&out);
        // All four orderings come from one "less than" test. Codes 7 and 10 ask l < r, codes 8 and
        // 9 ask r < l, and the last argument changes along with the swapped operands.
        int32_t s = (kind == 7 || kind == 10) ? JS_AbstractRelationalComparison(out, l, r, true)
                                              : JS_AbstractRelationalComparison(out, r, l, false);
        release();
        if (s) return end;
        // An undefined answer arises when a side is NaN. It must make <= and >= false too, so
        // those need "defined and not less" rather than a plain negation: 3 <= NaN gives 0.
        bool isUndef = out.Kind() == VALUE_UNDEFINED;
        bool t = !isUndef && out.val != 0;
        result = (kind == 7 || kind == 8) ? (t ? 1 : 0) : (!isUndef && !t ? 1 : 0);
    } else if (kind == 11) {
        if (l.Kind() == VALUE_UNSET || r.Kind() == VALUE_UNSET) {
            bool before = l.Kind() == VALUE_UNSET;
            release();
            JS_ThrowReferenceError(before ? "could not find variable before 'in'" : "could not find variable after 'in'");
            return end;
        }
        if (r.Kind() != VALUE_OBJECT || !r.pObj) {
            release();
            JS_ThrowTypeError("right-hand side of in operator must be an object");
            return end;
        }
        RValue s;
        RValue_InitUndefined(&s);
        // The left side is the property name, so it is turned into text first; 1 in x looks up
        // "1".
        if (F_JS_ToString(s, l)) {
            release();
            JS_ThrowTypeError("could not convert left-hand side of in operator to a string");
            return end;
        }
        // Found along the prototype chain; a read that adds nothing (a member
        // lookup would make an empty cell for any known name).
        if (JS_HasProperty(r.pObj, RValue_StringText(&s))) result = 1;
        RValue_Release(&s);
        release();
    } else if (kind == 12 || kind == 13) {
        if (l.Kind() == VALUE_UNSET || r.Kind() == VALUE_UNSET) {
            bool before = l.Kind() == VALUE_UNSET;
            release();
            JS_ThrowReferenceError(before ? "could not find variable before comparison" : "could not find variable after comparison");
            return end;
        }
        RValue out;
        RValue_InitUndefined(&out);
        int32_t s = JS_AbstractEquals(out, l, r);
        release();
        if (s) return end;
        bool eq = out.val != 0;
        result = kind == 12 ? eq : !eq;
    } else {
        if (l.Kind() == VALUE_UNSET || r.Kind() == VALUE_UNSET) {
            bool before = l.Kind() == VALUE_UNSET;
            release();
            JS_ThrowReferenceError(before ? "could not find variable before '==='/'!=='" : "could not find variable after '==='/'!=='");
            return end;
        }
        // Strict equality converts nothing and returns its answer directly, so there is no status
        // to check.
        bool eq = JS_StrictEquals(l, r);
        release();
        result = kind == 14 ? eq : !eq;
    }
    VM_StoreI(end - 4, result);
    return end - 4;
}

// Effective letter of a comparison operand (array, pointer and struct compare by identity).
void CmpOperand(uint32_t type, const uint8_t* p, Operand* o) {
    ReadOperand(type, p, o);
    // Static types keep the letter from ReadOperand; only kinds inside a v are given a new one.
    if (!o->staticV) return;
    switch (o->kind) {
    // Without this, pointers and objects would keep E_V and be refused. Their payload goes into l,
    // which the E_A branch of DoSet compares.
    case VALUE_PTR: case VALUE_OBJECT: o->e = E_A; o->l = o->v.v64; break;
    case VALUE_ARRAY: o->e = E_A; o->l = o->v.v64; break;
    // d is set along with l because a comparison with a real subtracts the d fields.
    case VALUE_REF: o->e = E_I; o->l = (int32_t)(uint32_t)o->v.v64; o->d = (double)o->l; break;
    default: break;
    }
}

} // namespace

uint8_t* DoSet(uint32_t w, uint8_t* sp, const uint32_t*, VMExec* ctx) {
    // Codes 1 to 6 are the typed comparisons handled here, by the letters of both sides; 7 and up
    // use script rules.
    int kind = (int)((w >> 8) & 0xf);
    if (kind >= 7) return ScriptCompare(w, sp, kind);
    Operand R, L;
    CmpOperand(VM_Type1(w), sp, &R);
    CmpOperand(VM_Type2(w), sp + R.size, &L);
    uint8_t* end = sp + R.size + L.size;
    double eps = g_CompareEpsilon;
    int32_t res = 0;
    // Common exit: releases both operands and replaces them with a 4-byte answer. The early
    // returns for unreadable text use it too, so nothing is left held.
    auto done = [&](int32_t v) {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        VM_StoreI(end - 4, v);
        return end - 4;
    };
    if (R.e == E_V || L.e == E_V) {
        bool right = R.e == E_V;
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, right ? "DoSet :1: Malformed variable" : "DoSet :2: Malformed variable");
        return end;
    }
    // Arrays only compare for (in)equality, or with undefined or arrays.
    bool rArr = R.staticV && R.kind == VALUE_ARRAY, lArr = L.staticV && L.kind == VALUE_ARRAY;
    // Ordering an array against, say, a real raises an error, while == and != are let through and
    // answered below. The test uses the kind and not E_A, since pointers and objects share that
    // letter.
    if ((rArr || lArr) && kind != 3 && kind != 4 && !((rArr || R.e == E_U) && (lArr || L.e == E_U))) {
        ReleaseOperand(&R);
        ReleaseOperand(&L);
        Error_Fatal(ctx, "illegal array use");
        return end;
    }
    Eff le = L.e, re = R.e;
    bool lnum = IsNum(le), rnum = IsNum(re);
    if (le == E_D && re == E_D) {
        double d = L.d - R.d;
        if (d != d) {
            // Infinity minus the same infinity is NaN, though the two are equal, so the difference
            // is set to 0. Two NaNs get twice the tolerance instead, which places them outside
            // equality. If only one side is NaN, d stays NaN.
            if (std::isinf(L.d) && std::isinf(R.d)) d = 0;
            else if (L.d != L.d && R.d != R.d) d = 2 * eps;
        }
        res = Decide(kind, d, eps);
    } else if (lnum && rnum && (le == E_D || re == E_D)) {
        res = Decide(kind, L.d - R.d, eps);
    } else if (lnum && rnum) {
        // Subtracting as integers keeps close large values apart: 9007199254740993 and
        // 9007199254740992 differ by 1 here but would round to the same double.
        res = Decide(kind, (double)Wrap64Sub(L.l, R.l), eps);
    } else if ((le == E_B && (re == E_I || re == E_L || re == E_B)) || (re == E_B && (le == E_I || le == E_L))) {
        res = Decide(kind, (double)(L.l - R.l), eps);
    } else if ((le == E_D && re == E_B) || (le == E_B && re == E_D)) {
        // The difference is truncated, so 1.9 against a bool stored as 1 gives 0.
        res = Decide(kind, (double)Trunc32(L.d - R.d), eps);
    } else if (le == E_S && re == E_S) {
        // A null string and a string with null text both compare as empty.
        const char* a = L.s && L.s->text ? L.s->text : nullptr;
        const char* b = R.s && R.s->text ? R.s->text : nullptr;
        // Byte order decides, so "Z" comes before "a". The result is reduced to -1, 0 or 1 for
        // DecideSign.
        int s = std::strcmp(a ? a : "", b ? b : "");
        res = DecideSign(kind, s < 0 ? -1 : s > 0 ? 1 : 0);
    } else if ((le == E_S && (re == E_D || re == E_F)) || (re == E_S && (le == E_D || le == E_F))) {
        SharedString* s = le == E_S ? L.s : R.s;
        bool ok;
        double v = StringToReal(s, &ok);
        if (!ok) {
            // Text that is not a number is simply unequal to one: == gives 0 and != gives 1
            // without an error. Only the orderings raise the conversion error. The integer and
            // bool branches below follow the same rule.
            if (kind == 3 || kind == 4) return done(kind == 4);
            Error_Raise("unable to convert string \"%s\" to float", s ? s->Text() : "");
        }
        // Which side holds the string decides the order of subtraction, so the result stays left
        // minus right.
        double d = le == E_S ? v - R.d : L.d - v;
        // Covers a text that parses to the same infinity as the number, whose difference would
        // otherwise be NaN.
        if (d != d && std::isinf(v)) d = 0;
        res = Decide(kind, d, eps);
    } else if ((le == E_S && (re == E_I || re == E_L)) || (re == E_S && (le == E_I || le == E_L))) {
        SharedString* s = le == E_S ? L.s : R.s;
        int64_t v = 0;
        // Against an int or a long the text must parse as an int64, not as a real, so no precision
        // is lost for long values.
        if (!String_ParseInt64(s ? s->Text() : "", &v)) {
            if (kind == 3 || kind == 4) return done(kind == 4);
            Error_Raise("unable to convert string \"%s\" to int64", s ? s->Text() : "");
        }
        res = Decide(kind, (double)(le == E_S ? Wrap64Sub(v, R.l) : Wrap64Sub(L.l, v)), eps);
    } else if ((le == E_S && re == E_B) || (le == E_B && re == E_S)) {
        SharedString* s = le == E_S ? L.s : R.s;
        bool v = false;
        if (!String_TryParseBool(s ? s->Text() : "", &v)) {
            if (kind == 3 || kind == 4) return done(kind == 4);
            Error_Raise("unable to convert string \"%s\" to bool", s ? s->Text() : "");
        }
        res = Decide(kind, (double)(le == E_S ? (int64_t)v - R.l : L.l - (int64_t)v), eps);
    } else if (le == E_A && re == E_A) {
        // Arrays, pointers and objects are equal only when their payloads match; their contents
        // are not compared.
        if (kind == 3) res = L.l == R.l;
        else if (kind == 4) res = L.l != R.l;
        else res = DecideSign(kind, L.l < R.l ? -1 : L.l > R.l ? 1 : 0);
    } else if (le == E_U && re == E_U) {
        res = Decide(kind, 0, eps);
    } else {
        // Pairs with no common meaning are just different: undefined against 5 gives 1 for != and
        // 0 for everything else.
        res = kind == 4;
    }
    return done(res);
}
