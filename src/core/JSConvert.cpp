// The standard conversions and comparisons of values where structs,
// strings and numbers meet (to number, to string, to primitive, equality).
#include "core/JSConvert.h"

#include <cmath>
#include <cstdint>

// Turns script values into booleans, numbers, strings and primitives, and builds equality and
// ordering on those conversions. Plain values are converted directly; a struct goes through
// JS_Object_DefaultValue, which runs its valueOf or toString by way of the hooks held here, and
// the primitive that comes back is converted in turn. The F_JS_ conversions answer a status, and
// their result is to be read after kJSDone; kJSUnwinding is handed up once temporaries are freed.
// Without a call hook no member is run, and without a get hook the prototype chain is searched
// here.
JSObjectHooks g_JSObjectHooks;

// Truncation toward zero to 64 bits; NaN and values outside the range give
// INT64_MIN, as the hardware conversion does.
static int64_t TruncateToInt64(double n)
{
    // A negated range test, so that NaN, for which both comparisons are false, takes this branch
    // too; the cast below would be undefined for it.
    if (!(n > -9223372036854775808.0 && n < 9223372036854775808.0)) return INT64_MIN;
    return int64_t(n);
}

double JS_NumberToInt32(double n)
{
    // -0.0 compares equal to 0.0, so it leaves here as +0.0.
    if (std::isnan(n) || std::isinf(n) || n == 0.0) return 0.0;
    // The lower bound lies one beyond the int32 limit because the cast drops the fraction:
    // -2147483648.5 still fits and becomes -2147483648. The test must precede the cast, which is
    // undefined for a value that does not fit.
    int32_t t = (n > -2147483649.0 && n < 2147483648.0) ? int32_t(n) : INT32_MIN;
    // Widened before negating, since -INT32_MIN does not fit in 32 bits. For n = -5, t is -5,
    // magnitude 5, v -5 and low 4294967291, which the wrap below turns back into -5.
    int64_t magnitude = t < 0 ? -int64_t(t) : int64_t(t);
    int64_t v = n < 0 ? -magnitude : magnitude;
    uint32_t low = uint32_t(uint64_t(v));
    // Values above 2^31 wrap to negative; 2^31 itself stays positive.
    if (low > 2147483648u) return double(int64_t(low) - 4294967296LL);
    return double(low);
}

double JS_NumberToUint32(double n)
{
    if (std::isnan(n) || std::isinf(n) || n == 0.0) return 0.0;
    // Keeps the low 32 bits of the truncated value: -1 gives 4294967295 and 4294967301 gives 5.
    return double(uint32_t(uint64_t(TruncateToInt64(n))));
}

bool JS_IsNaNOrInfinity(double number)
{
    uint64_t bits;
    __builtin_memcpy(&bits, &number, sizeof bits);
    // A double whose exponent bits are all set is either an infinity or a NaN, so one mask covers
    // both, and the sign bit plays no part.
    return (bits & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL;
}

// ---------------------------------------------------------------------------
// Conversions of values.

#include <cstring>

#include "core/Error_Raise.h"
#include "core/NumberText.h"
#include "core/ObjectBase.h"
#include "core/UTF8.h"
#include "core/ValueParse.h"
#include "core/ValueText.h"

namespace {

// Decides which results of valueOf and toString are accepted as final. Unset values, structs and
// arrays are not, so JS_Object_DefaultValue treats them like a missing method.
bool IsPrimitiveKind(uint32_t k)
{
    switch (k) {
    case VALUE_REAL:
    case VALUE_STRING:
    case VALUE_UNDEFINED:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_NULL:
    case VALUE_BOOL:
    case VALUE_REF:
        return true;
    default:
        return false;
    }
}

// Number-like kinds: typeof answers "number" for all of them.
bool IsNumberKind(uint32_t k) { return k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_REF; }

bool IsFunctionObject(const RValue& v)
{
    return v.Kind() == VALUE_OBJECT && v.pObj && v.pObj->m_objectKind == OBJECT_KIND_SCRIPTREF;
}

// Property read through the prototype chain when the struct runtime has not
// installed its own.
bool DefaultGet(ZQObjectBase* obj, const char* name, RValue& out)
{
    int guard = 0;
    // The nearest object that has the member wins, so an object's own member hides one of its
    // prototype. The guard ends the walk after 100000 steps should the chain loop back on itself.
    for (ZQObjectBase* o = obj; o && guard < 100000; o = o->m_prototype, ++guard) {
        if (RValue* cell = o->FindMember(name)) {
            RValue_Assign(&out, cell);
            return true;
        }
    }
    return false;
}

bool GetProperty(ZQObjectBase* obj, const char* name, RValue& out)
{
    // An installed hook replaces the default search entirely; when it answers false, DefaultGet is
    // not tried.
    return g_JSObjectHooks.get ? g_JSObjectHooks.get(obj, name, out) : DefaultGet(obj, name, out);
}

inline void SetNumber(RValue& out, double d)
{
    // Releases what out held before writing, so out must already be an initialised value. The
    // number arrives by value, so it may have been read from out itself.
    RValue_Release(&out);
    RValue_InitReal(&out, d);
}

double UnparsableNaN()
{
    const uint64_t bits = 0x7FFFFFFFFFFFFFFFULL;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Calls property `name` of obj when it is a function object. Answers -1 when
// it is not callable, else the call's status; the result lands in out.
int32_t CallMember(ZQObjectBase* obj, const char* name, RValue& out)
{
    RValue fn;
    RValue_InitUndefined(&fn);
    int32_t status = -1;
    // JS_IsCallable raises an error for members of kinds such as arrays, while a number or string
    // member just leaves the status at -1. fn is freed after the call, so the function value is
    // held while it runs.
    if (GetProperty(obj, name, fn) && JS_IsCallable(fn) && g_JSObjectHooks.call) {
        RValue_Free(&out);
        status = g_JSObjectHooks.call(fn.pObj, obj, out);
    }
    RValue_Free(&fn);
    return status;
}

}  // namespace

bool JS_ToBoolean(const RValue& v)
{
    switch (v.Kind()) {
    case VALUE_REAL: return !(v.val == 0.0 || std::isnan(v.val));
    case VALUE_INT32: return v.v32 != 0;
    case VALUE_INT64:
    case VALUE_REF:
        // Tests all 64 bits of a reference, whereas F_JS_ToNumber takes just v32, so a reference
        // can be true and still convert to 0.
        return v.v64 != 0;
    case VALUE_STRING: return v.pString && v.pString->text && v.pString->Length() > 0;
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        return false;
    case VALUE_OBJECT: return true;
    case VALUE_BOOL: return v.val != 0.0;
    default:
        Error_Raise("unhandled type (%d) for JS_ToBoolean", int(v.Kind()));
        return false;
    }
}

// Numeric kinds come out as reals, and a string may come out as an int64, so callers must look at
// the kind of out. int64Mode matters for strings alone, including one that a struct's valueOf
// returned.
int32_t F_JS_ToNumber(RValue& out, const RValue& v, bool int64Mode)
{
    switch (v.Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        SetNumber(out, v.val);
        return kJSDone;
    case VALUE_INT32:
    case VALUE_REF:
        SetNumber(out, double(v.v32));
        return kJSDone;
    case VALUE_INT64:
        // Integers beyond 2^53 lose low digits here: 9007199254740993 becomes 9007199254740992.
        // Exact comparisons must therefore be made before this conversion.
        SetNumber(out, double(v.v64));
        return kJSDone;
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        RValue_Release(&out);
        // Undefined and null both become 0 rather than NaN; a value with all bits clear is the
        // real 0.0.
        out.v64 = 0;
        out.flags = 0;
        out.kind = VALUE_REAL;
        return kJSDone;
    case VALUE_STRING: {
        double d;
        int64_t i;
        const char* text = v.pString ? v.pString->text : nullptr;
        // The parser's answer picks the result: true means the integer in i, false means the real
        // in d. The text is parsed before out is released, so out may be the same value as v.
        if (JS_ParseNumberText(text, int64Mode, &d, &i)) {
            RValue_Release(&out);
            RValue_InitInt64(&out, i);
        } else {
            SetNumber(out, d);
        }
        return kJSDone;
    }
    case VALUE_OBJECT: {
        ZQObjectBase* obj = v.pObj;
        // A struct that is an instance converts to its id, and its valueOf is not called; without
        // the hook the id is 0.
        if (IsInstanceObject(obj)) {
            int32_t id = g_JSObjectHooks.instanceId ? g_JSObjectHooks.instanceId(obj) : 0;
            SetNumber(out, double(id));
            return kJSDone;
        }
        RValue prim;
        RValue_InitUndefined(&prim);
        int32_t status = obj ? JS_Object_DefaultValue(obj, prim, 0) : kJSDone;
        if (!obj) RValue_InitReal(&prim, 0.0);
        if (status == kJSDone) {
            if (prim.Kind() == VALUE_OBJECT) {
                SetNumber(out, UnparsableNaN());  // a default value is never a struct; stay safe
            } else {
                // This recursion goes one level deep, because prim is a primitive here and the
                // struct branch cannot be entered again.
                status = F_JS_ToNumber(out, prim, int64Mode);
            }
        }
        RValue_Free(&prim);
        return status;
    }
    default:
        return kJSDone;  // arrays, pointers, vectors, accessors, iterators: out untouched
    }
}

int32_t F_JS_ToPrimitive(RValue& out, const RValue& v, int32_t hint)
{
    uint32_t k = v.Kind();
    if (IsPrimitiveKind(k)) {
        RValue_Assign(&out, &v);
        return kJSDone;
    }
    // An object kind with a null pointer does not get here; like arrays, it raises the error
    // below.
    if (k == VALUE_OBJECT && v.pObj) return JS_Object_DefaultValue(v.pObj, out, hint);
    Error_Raise("unhandled type for F_JS_ToPrimitive (%d)", int(k));
    return kJSFailed;
}

int32_t JS_Object_DefaultValue(ZQObjectBase* obj, RValue& out, int32_t hint)
{
    // Hints other than these four are replaced: 1 for an object whose class name is "Date", 0 for
    // the rest. Of the accepted ones, 1 tries toString first, while 0, 7 and 10 share the valueOf
    // branch.
    if (hint != 0 && hint != 1 && hint != 7 && hint != 10)
        hint = (obj->m_className && std::strcmp(obj->m_className, "Date") == 0) ? 1 : 0;
    RValue result;
    RValue_InitUndefined(&result);
    if (hint != 1) {
        int32_t status = CallMember(obj, "valueOf", result);
        if (status == kJSUnwinding) { RValue_Free(&result); return status; }
        // There is no fallback to toString in this branch: when valueOf is missing, not callable
        // or returns a struct, the answer is NaN with status kJSDone. Such a struct equals no
        // number and has no order against one.
        if (status == kJSDone && IsPrimitiveKind(result.Kind())) {
            RValue_Assign(&out, &result);
        } else {
            SetNumber(out, UnparsableNaN());
        }
        RValue_Free(&result);
        return kJSDone;
    }
    // A status other than kJSUnwinding, or a result that is not primitive, moves on to the next
    // name, and result is freed in between. When both names fail, out is left as it was.
    for (const char* name : {"toString", "valueOf"}) {
        int32_t status = CallMember(obj, name, result);
        if (status == kJSUnwinding) { RValue_Free(&result); return status; }
        if (status == kJSDone && IsPrimitiveKind(result.Kind())) {
            RValue_Assign(&out, &result);
            RValue_Free(&result);
            return kJSDone;
        }
        RValue_Free(&result);
    }
    return kJSFailed;
}

int32_t F_JS_ToString(RValue& out, const RValue& v)
{
    char buf[kNumberTextMax];
    double d;
    // Numeric kinds leave the switch with their value in d and share the formatting at the end;
    // the other kinds return from inside it.
    switch (v.Kind()) {
    case VALUE_REAL: d = v.val; break;
    case VALUE_INT32:
    case VALUE_REF:
        d = double(v.v32);
        break;
    case VALUE_INT64: d = double(v.v64); break;
    case VALUE_STRING:
        RValue_Assign(&out, &v);
        return kJSDone;
    case VALUE_UNDEFINED: RValue_SetString(&out, "undefined"); return kJSDone;
    case VALUE_NULL: RValue_SetString(&out, "null"); return kJSDone;
    case VALUE_BOOL: RValue_SetString(&out, v.val != 0.0 ? "true" : "false"); return kJSDone;
    case VALUE_OBJECT: {
        if (!v.pObj) { RValue_SetString(&out, "null"); return kJSDone; }
        RValue prim;
        RValue_InitUndefined(&prim);
        // Hint 1 prefers toString. When neither method yields a primitive, kJSFailed is passed on
        // and out stays untouched.
        int32_t status = JS_Object_DefaultValue(v.pObj, prim, 1);
        if (status == kJSDone) {
            if (prim.Kind() == VALUE_OBJECT) RValue_SetString(&out, "[[unknown]]");
            else status = F_JS_ToString(out, prim);
        }
        RValue_Free(&prim);
        return status;
    }
    default:
        RValue_SetString(&out, "[[unknown]]");
        return kJSDone;
    }
    Number_ToShortestText(d, buf);
    RValue_SetString(&out, buf);
    return kJSDone;
}

static int32_t ToIntegerCommon(RValue& out, const RValue& v, bool isSigned)
{
    RValue n;
    RValue_InitUndefined(&n);
    int32_t status = F_JS_ToNumber(n, v, false);
    if (status != kJSDone) { RValue_Free(&n); return status; }
    // Kinds that F_JS_ToNumber leaves alone, such as arrays, are still undefined in n and
    // therefore count as 0.
    double d = n.Kind() == VALUE_INT64 ? double(n.v64) : n.Kind() == VALUE_REAL ? n.val : 0.0;
    RValue_Free(&n);
    SetNumber(out, isSigned ? JS_NumberToInt32(d) : JS_NumberToUint32(d));
    return kJSDone;
}

int32_t F_JS_ToInt32(RValue& out, const RValue& v) { return ToIntegerCommon(out, v, true); }
int32_t F_JS_ToUint32(RValue& out, const RValue& v) { return ToIntegerCommon(out, v, false); }

double JS_ToInteger(const RValue& v)
{
    RValue n;
    RValue_InitUndefined(&n);
    // The status is dropped: when the conversion fails or unwinds, n is still undefined and the
    // answer is 0.
    F_JS_ToNumber(n, v, false);
    double d = n.Kind() == VALUE_REAL ? n.val : n.Kind() == VALUE_INT64 ? double(n.v64) : 0.0;
    RValue_Free(&n);
    if (std::isnan(d)) return 0.0;
    if (std::isinf(d)) return d;
    // Truncates toward zero, so 3.9 gives 3 and -3.9 gives -3. The range test guards the cast, and
    // finite values outside int32 give INT32_MIN, while infinities were returned unchanged above.
    return double(int32_t(d > -2147483649.0 && d < 2147483648.0 ? int32_t(d) : INT32_MIN));
}

bool JS_IsCallable(const RValue& v)
{
    uint32_t k = v.Kind();
    if (k == VALUE_OBJECT) return IsFunctionObject(v);
    // Primitives and unset values are quietly not callable; other kinds outside VALUE_OBJECT raise
    // an error.
    if (IsPrimitiveKind(k) || k == VALUE_UNSET) return false;
    Error_Raise("unhandled type for JS_IsCallable %d", int(k));
    return false;
}

const char* JS_TypeName(const RValue& v)
{
    switch (v.Kind()) {
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_REF:
        return "number";
    case VALUE_STRING: return "string";
    case VALUE_UNDEFINED:
    case VALUE_UNSET:
        return "undefined";
    case VALUE_OBJECT: return IsFunctionObject(v) ? "function" : "object";
    case VALUE_NULL: return "object";
    case VALUE_BOOL: return "boolean";
    default: return "[[unknown]]";
    }
}

void JS_TypeOf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue unset;
    RValue_InitUnset(&unset);
    // Called without arguments, it names an unset value and so answers "undefined".
    RValue_SetString(&result, JS_TypeName(argc > 0 ? args[0] : unset));
}

// ---------------------------------------------------------------------------
// Comparisons.

namespace {

// Equality of two number-like values by value: exact for two integers (two
// references compare type and index), as reals otherwise; NaN is unequal.
bool NumbersEqual(const RValue& x, const RValue& y)
{
    uint32_t kx = x.Kind(), ky = y.Kind();
    // Two references must agree in all 64 bits, but a reference against an integer is compared by
    // v32 alone.
    if (kx == VALUE_REF && ky == VALUE_REF) return x.v64 == y.v64;
    auto isInt = [](uint32_t k) { return k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_REF; };
    auto intOf = [](const RValue& v) { return v.Kind() == VALUE_INT64 ? v.v64 : int64_t(v.v32); };
    // Comparing as integers keeps 9007199254740993 and 9007199254740992 apart, which would be
    // equal once both were doubles.
    if (isInt(kx) && isInt(ky)) return intOf(x) == intOf(y);
    auto realOf = [&](const RValue& v) -> double {
        switch (v.Kind()) {
        case VALUE_REAL:
        // Booleans get here from JS_StrictEquals; JS_AbstractEquals turns them into numbers
        // beforehand.
        case VALUE_BOOL:
            return v.val;
        default:
            return double(intOf(v));
        }
    };
    double a = realOf(x), b = realOf(y);
    return !std::isnan(a) && !std::isnan(b) && a == b;
}

bool StringsEqual(const RValue& x, const RValue& y)
{
    int32_t lx = x.pString ? x.pString->Length() : 0;
    int32_t ly = y.pString ? y.pString->Length() : 0;
    if (lx != ly) return false;
    // A missing string counts as empty, and the length test keeps memcmp from being reached with
    // its null pointer.
    return lx == 0 || std::memcmp(x.pString->text, y.pString->text, size_t(lx)) == 0;
}

}  // namespace

int32_t JS_AbstractEquals(RValue& out, const RValue& xIn, const RValue& yIn)
{
    RValue x, y;
    // Works on copies, since the rounds below replace x and y while the caller's values must stay
    // as they are. For true == "1", round one makes x the number 1, round two makes y the number
    // 1, and round three compares them.
    RValue_Copy(&x, &xIn);
    RValue_Copy(&y, &yIn);
    int32_t status = kJSDone;
    bool equal = false;
    // Each conversion turns one side into a primitive or a number, so the
    // loop settles within a few rounds.
    for (int round = 0; round < 8; ++round) {
        uint32_t kx = x.Kind(), ky = y.Kind();
        bool nx = IsNumberKind(kx), ny = IsNumberKind(ky);
        if (nx && ny) { equal = NumbersEqual(x, y); break; }
        if (kx == ky) {
            switch (kx) {
            case VALUE_STRING: equal = StringsEqual(x, y); break;
            case VALUE_UNDEFINED:
            case VALUE_NULL:
                equal = true;
                break;
            case VALUE_BOOL: equal = !std::isnan(x.val) && !std::isnan(y.val) && x.val == y.val; break;
            // Two structs with the same contents are therefore unequal unless they are one object,
            // and their valueOf is not consulted.
            default: equal = x.v64 == y.v64; break;  // structs, arrays, pointers by identity
            }
            break;
        }
        // Undefined and null equal each other and themselves, but not 0: paired with a number they
        // match no conversion below and end as unequal.
        if ((kx == VALUE_UNDEFINED && ky == VALUE_NULL) || (kx == VALUE_NULL && ky == VALUE_UNDEFINED)) {
            equal = true;
            break;
        }
        RValue converted;
        RValue_InitUndefined(&converted);
        // Booleans are converted before structs are looked at, so a struct against true becomes a
        // struct against 1, and valueOf runs in the next round.
        if ((nx && ky == VALUE_STRING) || ky == VALUE_BOOL) {
            status = F_JS_ToNumber(converted, y, false);
            if (status == kJSFailed) Error_Raise("Failed to convert right-hand-side of == to a number.");
            if (status != kJSDone) { RValue_Free(&converted); break; }
            RValue_Free(&y);
            // y takes over what converted holds, which is why this path does not free converted as
            // the ones that break do.
            y = converted;
            continue;
        }
        if ((kx == VALUE_STRING && ny) || kx == VALUE_BOOL) {
            status = F_JS_ToNumber(converted, x, false);
            if (status == kJSFailed) Error_Raise("Failed to convert left-hand-side of == to a number.");
            if (status != kJSDone) { RValue_Free(&converted); break; }
            RValue_Free(&x);
            x = converted;
            continue;
        }
        if ((nx || kx == VALUE_STRING) && ky == VALUE_OBJECT && y.pObj) {
            status = JS_Object_DefaultValue(y.pObj, converted, 0);
            if (status == kJSFailed) Error_Raise("Failed to convert right-hand-side of == to a primitive.");
            if (status != kJSDone) { RValue_Free(&converted); break; }
            RValue_Free(&y);
            y = converted;
            continue;
        }
        if (kx == VALUE_OBJECT && x.pObj && (ny || ky == VALUE_STRING)) {
            status = JS_Object_DefaultValue(x.pObj, converted, 0);
            if (status == kJSFailed) Error_Raise("Failed to convert left-hand-side of == to a primitive.");
            if (status != kJSDone) { RValue_Free(&converted); break; }
            RValue_Free(&x);
            x = converted;
            continue;
        }
        // Pairs without a rule, such as an array and a number or a struct and undefined, end here
        // as unequal without an error.
        RValue_Free(&converted);
        break;
    }
    RValue_Free(&x);
    RValue_Free(&y);
    if (status == kJSUnwinding) return status;
    // Writes just the value; kind and flags of out remain the caller's. After kJSUnwinding not
    // even the value is written, and after a failure it is 0.
    out.val = equal ? 1.0 : 0.0;
    return status == kJSFailed ? kJSFailed : kJSDone;
}

bool JS_StrictEquals(const RValue& x, const RValue& y)
{
    uint32_t kx = x.Kind(), ky = y.Kind();
    // Booleans count as numbers here, so true is strictly equal to 1. Strings are not converted,
    // so "1" and 1 differ, as do undefined and null.
    auto numeric = [](uint32_t k) { return IsNumberKind(k) || k == VALUE_BOOL; };
    if (kx != ky && !(numeric(kx) && numeric(ky))) return false;
    if (numeric(kx)) return NumbersEqual(x, y);
    switch (kx) {
    case VALUE_UNDEFINED:
    case VALUE_NULL:
        return true;
    case VALUE_STRING: return StringsEqual(x, y);
    default: return x.v64 == y.v64;  // structs, arrays and pointers by identity
    }
}

namespace {

// x < y for two strings, by code point.
bool StringLess(const RValue& x, const RValue& y, bool* failed)
{
    const char* a = x.pString && x.pString->text ? x.pString->text : "";
    const char* b = y.pString && y.pString->text ? y.pString->text : "";
    size_t la = x.pString ? size_t(x.pString->Length()) : 0;
    size_t lb = y.pString ? size_t(y.pString->Length()) : 0;
    // The two prefix tests settle equal strings and cases like "ab" < "abc", so in well-formed
    // text the loop below meets a differing character before either string ends.
    if (lb <= la && std::memcmp(a, b, lb) == 0) return false;  // y is a prefix of x
    if (la < lb && std::memcmp(a, b, la) == 0) return true;    // x is a prefix of y
    for (;;) {
        uint32_t ca = UTF8_DecodeChar(&a);
        uint32_t cb = UTF8_DecodeChar(&b);
        if (ca == 0 || cb == 0) {
            Error_Raise("I don't think we should get here...");
            *failed = true;
            return false;
        }
        if (ca != cb) return ca < cb;
    }
}

int32_t ToPrimitiveForCompare(RValue& out, const RValue& v)
{
    uint32_t k = v.Kind();
    if (k > 15 || (!IsPrimitiveKind(k) && k != VALUE_OBJECT)) {
        Error_Raise("unhandled type for F_JS_ToPrimitive (%d)", int(k));
        Error_Raise("Comparison failed to convert left argument to primitive value.");
        return kJSFailed;
    }
    // Hint 0 asks structs for valueOf, so one without a usable valueOf enters the comparison as
    // NaN.
    int32_t status = F_JS_ToPrimitive(out, v, 0);
    if (status == kJSFailed) Error_Raise("Comparison failed to convert left argument to primitive value.");
    return status;
}

}  // namespace

int32_t JS_AbstractRelationalComparison(RValue& out, const RValue& xIn, const RValue& yIn, bool leftFirst)
{
    RValue x, y;
    RValue_InitUndefined(&x);
    RValue_InitUndefined(&y);
    int32_t status;
    // Conversion can run script, so the order is visible to it; the question stays x < y either
    // way. a > b can be asked as (b, a) with leftFirst false, which still converts a first. If the
    // first conversion does not succeed, the second is not run.
    if (leftFirst) {
        status = ToPrimitiveForCompare(x, xIn);
        if (status == kJSDone) status = ToPrimitiveForCompare(y, yIn);
    } else {
        status = ToPrimitiveForCompare(y, yIn);
        if (status == kJSDone) status = ToPrimitiveForCompare(x, xIn);
    }
    if (status == kJSDone) {
        auto isInt = [](uint32_t k) { return k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_REF; };
        auto intOf = [](const RValue& v) { return v.Kind() == VALUE_INT64 ? v.v64 : int64_t(v.v32); };
        if (isInt(x.Kind()) && isInt(y.Kind())) {
            // Two integers compare exactly (int64 values beyond 2^53 included).
            SetNumber(out, intOf(x) < intOf(y) ? 1.0 : 0.0);
        } else if (x.Kind() == VALUE_STRING && y.Kind() == VALUE_STRING) {
            bool failed = false;
            bool less = StringLess(x, y, &failed);
            SetNumber(out, less ? 1.0 : 0.0);
        } else {
            RValue nx, ny;
            RValue_InitUndefined(&nx);
            RValue_InitUndefined(&ny);
            // Reached unless both sides are integers or both are strings: "10" against 9 compares
            // 10 with 9 and gives 0, whereas "10" against "9" goes by characters and gives 1.
            // Undefined and null take part as 0.
            status = F_JS_ToNumber(nx, x, false);
            if (status == kJSDone) status = F_JS_ToNumber(ny, y, false);
            if (status == kJSDone) {
                auto realOf = [](const RValue& v) {
                    return v.Kind() == VALUE_INT64 ? double(v.v64) : v.Kind() == VALUE_REAL ? v.val : 0.0;
                };
                double a = realOf(nx), b = realOf(ny);
                if (std::isnan(a) || std::isnan(b)) {
                    // With NaN on either side neither 1 nor 0 is stored, yet the status stays
                    // kJSDone, so callers must check that out holds a number before using it.
                    RValue_Free(&out);
                } else if (nx.Kind() == VALUE_INT64 && ny.Kind() == VALUE_INT64) {
                    SetNumber(out, nx.v64 < ny.v64 ? 1.0 : 0.0);
                } else {
                    SetNumber(out, a < b ? 1.0 : 0.0);
                }
            }
            RValue_Free(&nx);
            RValue_Free(&ny);
        }
    }
    RValue_Free(&x);
    RValue_Free(&y);
    return status;
}
