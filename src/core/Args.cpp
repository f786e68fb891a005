// The typed argument accessors of the builtins: kind conversions, the
// standard wrong-kind errors and the argument texts kept in the nursery.
#include "core/Args.h"

#include <cmath>
#include <cstring>

#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/JSConvert.h"
#include "core/MemoryManager.h"
#include "core/Nursery.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"

namespace {

// Turns one argument of the running builtin into a C++ value by switching on its kind. Numeric
// kinds are read straight from the value, while digit-led strings and objects take a detour
// through the standard ToNumber in StandardNumber. Whatever a switch does not accept ends in an
// error that takes the builtin's name from g_CurrentBuiltin, so that global must name the running
// builtin during these calls. An error may return, which is why a fallback follows each raise.
// Text and method values built here live in the nursery, so callers free nothing but must not keep
// them.
inline const char* BuiltinName() { return RFunction_GetName(g_CurrentBuiltin); }

// Indexes are zero-based in the code and one-based in this message: i = 0 is reported as argument
// 1.
void TypeError(const RValue* args, int32_t i, const char* expecting)
{
    Error_Raise("%s argument %d incorrect type (%s) expecting a %s", BuiltinName(), i + 1, RValue_KindName(&args[i]),
                expecting);
}

// Looks at the first character only, so "12abc" passes while "-5", ".5" and " 7" do not. An empty
// string fails because its first character is the terminator.
bool IsDigitLed(const RValue& v)
{
    return v.Kind() == VALUE_STRING && v.pString && v.pString->text && v.pString->text[0] >= '0' &&
           v.pString->text[0] <= '9';
}

// Digit-led strings and structs go through the standard ToNumber.
struct Converted {
    // Tells which field is exact. An int64 result is kept apart because a double cannot hold every
    // integer above 2^53: 9007199254740993 would come back as 9007199254740992.
    bool isInt64;
    double real;
    int64_t i64;
};

// A result that is neither int64 nor real leaves the zeros set at the start, so callers read 0 and
// no error is raised here.
Converted StandardNumber(const RValue& v, bool int64Mode)
{
    RValue n;
    RValue_InitUndefined(&n);
    F_JS_ToNumber(n, v, int64Mode);
    Converted c{false, 0.0, 0};
    if (n.Kind() == VALUE_INT64) {
        c.isInt64 = true;
        c.i64 = n.v64;
        // Filled for int64 results too, so the real and float accessors can use this field without
        // testing isInt64.
        c.real = double(n.v64);
    } else if (n.Kind() == VALUE_REAL) {
        c.real = n.val;
    }
    RValue_Free(&n);
    return c;
}

// Keeps the low 32 bits instead of clamping: 4294967301 gives 5 and 4294967295 gives -1.
inline int32_t Low32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

}  // namespace

// Booleans and strings are refused here, unlike in the integer accessors, and the fallback is -1,
// not 0.
intptr_t Arg_GetNumberOrPtr(const RValue* args, int32_t i)
{
    const RValue& v = args[i];
    switch (v.Kind()) {
    case VALUE_REAL: return intptr_t(Real_TruncateToInt64(v.val));
    case VALUE_PTR:
    case VALUE_INT64:
        return intptr_t(v.v64);
    case VALUE_INT32:
    case VALUE_REF:
        return intptr_t(v.v32);
    default:
        TypeError(args, i, "Number or Pointer");
        return -1;
    }
}

bool Arg_GetBool(const RValue* args, int32_t i)
{
    const RValue& v = args[i];
    switch (v.Kind()) {
    // Reals count as true only above one half: 0.5 and -3 are false, 0.51 is true. The integer
    // kinds below likewise treat negative values as false.
    case VALUE_REAL: return v.val > 0.5;
    case VALUE_BOOL: return v.val != 0.0;
    case VALUE_PTR:
    case VALUE_OBJECT:
        return v.ptr != nullptr;
    case VALUE_UNDEFINED: return false;
    case VALUE_INT32:
    case VALUE_REF:
        return v.v32 > 0;
    case VALUE_INT64: return v.v64 > 0;
    default:
        TypeError(args, i, "Boolean (ZQGB)");
        return false;
    }
}

int32_t Arg_GetInt32(const RValue* args, int32_t i)
{
    const RValue& v = args[i];
    switch (v.Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return Low32(Real_TruncateToInt64(v.val));
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_REF:
        // The 64-bit field serves the 32-bit kinds as well, since Low32 drops the upper half.
        return Low32(v.v64);
    case VALUE_STRING:
        // Other strings leave the switch and reach the type error below it; digit-led ones share
        // the object path.
        if (!IsDigitLed(v)) break;
        [[fallthrough]];
    case VALUE_OBJECT: {
        Converted c = StandardNumber(v, false);
        return c.isInt64 ? Low32(c.i64) : Low32(Real_TruncateToInt64(c.real));
    }
    default:
        break;
    }
    TypeError(args, i, "Number (ZQGI32)");
    return 0;
}

// Negative reals are truncated as signed 32-bit numbers and then reinterpreted, so -1.0 becomes
// 4294967295. The rest go through 64 bits, because values from 2^31 to 2^32 - 1 do not fit a
// signed 32-bit integer.
uint32_t Arg_GetUInt32(const RValue* args, int32_t i)
{
    auto fromReal = [](double d) -> uint32_t {
        if (d < 0) return uint32_t(Real_TruncateToInt32(d));
        return uint32_t(uint64_t(Real_TruncateToInt64(d)));
    };
    const RValue& v = args[i];
    switch (v.Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return fromReal(v.val);
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_REF:
        return uint32_t(uint64_t(v.v64));
    case VALUE_STRING:
        if (!IsDigitLed(v)) break;
        [[fallthrough]];
    case VALUE_OBJECT: {
        Converted c = StandardNumber(v, false);
        return c.isInt64 ? uint32_t(uint64_t(c.i64)) : fromReal(c.real);
    }
    default:
        break;
    }
    TypeError(args, i, "Number (ZQGU32)");
    return 0;
}

int64_t Arg_GetInt64(const RValue* args, int32_t i)
{
    const RValue& v = args[i];
    switch (v.Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return Real_TruncateToInt64(v.val);
    case VALUE_INT32:
    case VALUE_REF:
        // Reads the 32-bit field and widens it with its sign; here the upper half would show in
        // the result.
        return int64_t(v.v32);
    case VALUE_INT64: return v.v64;
    case VALUE_STRING:
        if (!IsDigitLed(v)) break;
        [[fallthrough]];
    case VALUE_OBJECT: {
        // The only conversion that asks for int64 mode, as this is the one accessor whose result
        // can carry all 64 bits.
        Converted c = StandardNumber(v, true);
        return c.isInt64 ? c.i64 : Real_TruncateToInt64(c.real);
    }
    default:
        break;
    }
    TypeError(args, i, "Number");
    return 0;
}

double Arg_GetReal(const RValue* args, int32_t i)
{
    const RValue& v = args[i];
    switch (v.Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return v.val;
    case VALUE_INT32:
    case VALUE_REF:
        return double(v.v32);
    case VALUE_INT64: return double(v.v64);
    case VALUE_STRING:
        if (!IsDigitLed(v)) break;
        [[fallthrough]];
    case VALUE_OBJECT: return StandardNumber(v, false).real;
    default:
        break;
    }
    TypeError(args, i, "Number (ZQGR)");
    return 0.0;
}

float Arg_GetFloat(const RValue* args, int32_t i)
{
    const RValue& v = args[i];
    switch (v.Kind()) {
    case VALUE_REAL:
    case VALUE_BOOL:
        return float(v.val);
    case VALUE_INT32:
    case VALUE_REF:
        return float(v.v32);
    case VALUE_INT64: return float(v.v64);
    case VALUE_STRING: {
        const char* t = v.pString && v.pString->text ? v.pString->text : nullptr;
        // This accessor also takes a minus sign directly followed by a digit: "-5" converts, "-.5"
        // raises. The second character is read only after the first proved to be '-', so the read
        // stays within the text.
        bool negative = t && t[0] == '-' && t[1] >= '0' && t[1] <= '9';
        if (!IsDigitLed(v) && !negative) break;
        return float(StandardNumber(v, false).real);
    }
    case VALUE_OBJECT: return float(StandardNumber(v, false).real);
    default:
        break;
    }
    TypeError(args, i, "Number (ZQGF)");
    return 0.0f;
}

void* Arg_GetPtr(const RValue* args, int32_t i)
{
    if (args[i].Kind() == VALUE_PTR) return args[i].ptr;
    TypeError(args, i, "Pointer");
    return nullptr;
}

ScriptArray* Arg_GetArray(const RValue* args, int32_t i, bool mutableWanted)
{
    const RValue& v = args[i];
    if (v.Kind() != VALUE_ARRAY) {
        Error_Raise("%s :: argument %d is not an array", BuiltinName(), i);
        return nullptr;
    }
    // A null array pointer skips this test and is answered as null without an error, so callers
    // must expect null even when nothing was raised.
    if (mutableWanted && v.pArray && (v.pArray->flags & SCRIPTARRAY_FLAG_IMMUTABLE)) {
        Error_Raise("%s :: argument %d cannot be an immutable array", BuiltinName(), i);
        return nullptr;
    }
    return v.pArray;
}

ZQObjectBase* Arg_GetStruct(const RValue* args, int32_t i)
{
    const RValue& v = args[i];
    // Instances share the object kind with structs, so the kind alone is not enough;
    // IsInstanceObject sorts them out. A null object raises too.
    if (v.kind == VALUE_OBJECT && v.pObj && !IsInstanceObject(v.pObj)) return v.pObj;
    Error_Raise("%s argument %d incorrect type (%s) needs to be a struct", BuiltinName(), i + 1, RValue_KindName(&v));
    return nullptr;
}

const char* Arg_GetString(const RValue* args, int32_t i)
{
    const RValue& v = args[i];
    switch (v.Kind()) {
    case VALUE_STRING:
        return v.pString && v.pString->text ? v.pString->text : "";
    case VALUE_REAL:
    case VALUE_ARRAY:
    case VALUE_PTR:
    case VALUE_UNDEFINED:
    case VALUE_OBJECT:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL:
    case VALUE_REF: {
        int32_t length = 0;
        char* text = RValue_ToText(&v, &length);
        // The text is copied into the nursery before the converter's buffer is freed, so the order
        // of these two lines matters. A missing text becomes an empty string of length 0.
        const char* kept = Nursery_StrDup(text ? text : "", text ? size_t(length) : 0);
        KN_FREE(text);
        return kept;
    }
    default:
        TypeError(args, i, "String (ZQGS)");
        return "";
    }
}

// Callable values that are not function numbers are answered in place, pointing into args. Numbers
// and script references are wrapped by calling the "method" builtin, found by name. Null means the
// argument was not callable or the nursery had no room.
RValue* Arg_GetMethodOrFunction(RValue* args, int32_t i, CInstance* self, CInstance* other)
{
    RValue& v = args[i];
    if (!Function_IsCallableValue(&v)) {
        Error_Raise("%s :: argument %d is neither a method or a function", BuiltinName(), i);
        return nullptr;
    }
    uint32_t k = v.Kind();
    bool number = k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL ||
                  (k == VALUE_REF && RValue_RefType(&v) == REFTYPE_SCRIPT);
    if (!number) return &v;
    static int32_t s_methodIndex = -1;
    // The remembered index is checked against the table's size and the entry's name on every call,
    // and a mismatch starts a new search. The bounds test must come first, as it guards the table
    // read.
    if (s_methodIndex < 0 || s_methodIndex >= g_BuiltinTable.count ||
        std::strcmp(g_BuiltinTable.entries[s_methodIndex].name, "method") != 0) {
        s_methodIndex = -1;
        for (int32_t n = 0; n < g_BuiltinTable.count; ++n)
            if (g_BuiltinTable.entries[n].name && std::strcmp(g_BuiltinTable.entries[n].name, "method") == 0) {
                s_methodIndex = n;
                break;
            }
    }
    auto* result = static_cast<RValue*>(Nursery_Alloc(sizeof(RValue)));
    if (!result) return nullptr;
    // Set before the call so that the answer is a valid undefined value if the table holds no
    // "method" entry.
    RValue_InitUndefined(result);
    // A script reference already holds the function number.
    double fn = k == VALUE_REF ? double(RValue_RefIndex(&v))
              : k == VALUE_INT32 ? double(v.v32)
              : k == VALUE_INT64 ? double(v.v64)
                                 : v.val;
    RValue margs[2];
    // The undefined first argument is what leaves the method bound to no instance.
    RValue_InitUndefined(&margs[0]);
    RValue_InitReal(&margs[1], fn);
    if (s_methodIndex >= 0) Builtin_Call(s_methodIndex, *result, self, other, 2, margs);
    return result;
}

void Arg_RequireInstance(CInstance* self)
{
    if (IsInstanceObject(reinterpret_cast<ZQObjectBase*>(self))) return;
    Error_Raise("%s() must be called in an instance context", BuiltinName());
}

namespace {

// A reference must match the expected type, but a plain number carries none and is taken as the
// index unchecked. With skipType a mismatch gives -1 silently.
int32_t RefIndex(const RValue* args, int32_t i, int32_t expected, bool skipType)
{
    const RValue& v = args[i];
    if (v.Kind() == VALUE_REF) {
        if (RValue_RefType(&v) == expected) return RValue_RefIndex(&v);
        if (!skipType)
            Error_Raise("%s argument %d incorrect type (%s) expecting a %s", BuiltinName(), i + 1,
                        RefType_Name(RValue_RefType(&v)), RefType_Name(expected));
        return -1;
    }
    return Arg_GetInt32(args, i);
}

}  // namespace

int32_t Arg_GetRef(const RValue* args, int32_t i, int32_t expected, int32_t max, void* const* table, bool skipRange,
                   bool skipType)
{
    int32_t index = RefIndex(args, i, expected, skipType);
    // The range tests come before the table lookup, so a bad index never reads the table. A -1
    // from a type mismatch also fails here unless skipRange is set. The index is answered even
    // after the raise.
    if (!skipRange && (index < 0 || index >= max || (table && !table[index])))
        Error_Raise("%s argument %d invalid reference to (%s) - requested %d max is %d", BuiltinName(), i + 1,
                    RefType_Name(expected), index, max);
    return index;
}

int32_t Arg_GetRefValidated(const RValue* args, int32_t i, int32_t expected, bool (*validator)(int32_t index),
                            bool skipValidity, bool skipType)
{
    int32_t index = RefIndex(args, i, expected, skipType);
    // The validator replaces the range and table tests and receives the index unfiltered,
    // including -1 and other negative values, so it must do its own bounds check.
    if (validator && !skipValidity && !validator(index))
        Error_Raise("%s argument %d invalid reference to (%s) - requested %d", BuiltinName(), i + 1,
                    RefType_Name(expected), index);
    return index;
}
