/*
 * Checks how the argument accessors turn script values into C++ numbers, text and pointers, and
 * the exact error text they raise when a value does not fit. Each test fills an Args list, runs
 * the accessors inside AsBuiltin so that messages carry a function name, and reads the raised
 * texts back from an ErrorCapture. A failed accessor still returns a value, so the tests check
 * result and message together. Simple conversions run through one table; arrays, references,
 * structs and methods have tests of their own. The nursery, the builtin table and the running
 * function's name are shared state, which is why some tests reset it at their end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "ValueTestUtil.h"
#include "core/Args.h"
#include "core/Nursery.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"

using namespace vt;

namespace {

// Selects the accessor that RunCase calls, and with it the column of Case that holds the expected
// result: text for kString, expected for the others.
enum Acc { kInt32, kUInt32, kInt64, kReal, kFloat, kBool, kNumberOrPtr, kString };

// One row of the conversion table. The value comes from a function rather than being stored, so it
// is built inside RunCase, after the case's own ErrorCapture exists.
struct Case {
    const char* label;
    std::function<RValue()> make;
    Acc accessor;
    double expected;      // numeric result (or ignored for strings)
    const char* text;     // expected text for kString
    const char* message;  // expected error, or null for none
};

// Builds the case's value, passes it as argument 0 to the chosen accessor and hands the result
// back in one of two ways. Numeric accessors write through number and leave the returned text
// empty; kString returns the text and leaves number as the caller set it.
std::string RunCase(const Case& c, double* number)
{
    Args args{c.make()};
    std::string text;
    // The name given here is the one the expected messages begin with, so it must stay in step
    // with the table.
    AsBuiltin("test_fn", [&] {
        switch (c.accessor) {
        case kInt32: *number = Arg_GetInt32(args.data(), 0); break;
        case kUInt32: *number = Arg_GetUInt32(args.data(), 0); break;
        // Widening to double rounds large values: 0x7fffffffffffffff is 2^63 - 1, which a double
        // cannot hold. The result and the expected literal both round to 2^63, so they compare
        // equal.
        case kInt64: *number = double(Arg_GetInt64(args.data(), 0)); break;
        case kReal: *number = Arg_GetReal(args.data(), 0); break;
        // The float widens without changing, so the row for 0.1 expects double(0.1f) and not 0.1,
        // which is a different double.
        case kFloat: *number = Arg_GetFloat(args.data(), 0); break;
        case kBool: *number = Arg_GetBool(args.data(), 0) ? 1 : 0; break;
        case kNumberOrPtr: *number = double(Arg_GetNumberOrPtr(args.data(), 0)); break;
        case kString: text = Arg_GetString(args.data(), 0); break;
        }
    });
    return text;
}

}  // namespace

TEST(Args, TypedAccessorTable)
{
    ScriptArray_Init();
    // Integers drop the fraction toward zero (-3.9 gives -3) and large values keep their low 32
    // bits: 2^32 + 7 gives 7. For uint32, -3e9 gives 2147483648, the bits of the lowest int32, not
    // the wrapped 1294967296. Text with a number in front is read without an error even when it
    // yields 0 ("12abc"), while "x42" is an error. The real accessor refuses "-1.5" but the float
    // accessor takes it. Bools need more than 0.5, yet a NaN counts as false in a number and as
    // true in a bool.
    const Case cases[] = {
        {"int32 of 3.9", [] { return Num(3.9); }, kInt32, 3, nullptr, nullptr},
        {"int32 of -3.9", [] { return Num(-3.9); }, kInt32, -3, nullptr, nullptr},
        {"int32 of true", [] { return Bool(true); }, kInt32, 1, nullptr, nullptr},
        {"int32 of '42'", [] { return Str("42"); }, kInt32, 42, nullptr, nullptr},
        {"int32 of '12abc' is NaN", [] { return Str("12abc"); }, kInt32, 0, nullptr, nullptr},
        {"int32 of 'x42'", [] { return Str("x42"); }, kInt32, 0, nullptr,
         "test_fn argument 1 incorrect type (string) expecting a Number (ZQGI32)"},
        {"int32 of undefined", [] { return Undef(); }, kInt32, 0, nullptr,
         "test_fn argument 1 incorrect type (undefined) expecting a Number (ZQGI32)"},
        {"int32 of unset", [] { return Unset(); }, kInt32, 0, nullptr,
         "test_fn argument 1 incorrect type (unknown) expecting a Number (ZQGI32)"},
        {"int32 of int64 keeps low bits", [] { return I64(0x100000005LL); }, kInt32, 5, nullptr, nullptr},
        {"int32 of NaN", [] { return Num(NAN); }, kInt32, 0, nullptr, nullptr},
        {"int32 of 2^32+7", [] { return Num(4294967303.0); }, kInt32, 7, nullptr, nullptr},
        {"int32 of ref", [] { return Ref(REFTYPE_SPRITE, 9); }, kInt32, 9, nullptr, nullptr},
        {"int32 of '0x10'", [] { return Str("0x10"); }, kInt32, 16, nullptr, nullptr},
        {"uint32 of -1", [] { return Num(-1.0); }, kUInt32, 4294967295.0, nullptr, nullptr},
        {"uint32 of 4294967295", [] { return Num(4294967295.0); }, kUInt32, 4294967295.0, nullptr, nullptr},
        {"uint32 of -3e9", [] { return Num(-3e9); }, kUInt32, 2147483648.0, nullptr, nullptr},
        {"uint32 of null", [] { return Null(); }, kUInt32, 0, nullptr,
         "test_fn argument 1 incorrect type (null) expecting a Number (ZQGU32)"},
        {"int64 of long hex keeps 64 bits", [] { return Str("0x7fffffffffffffff"); }, kInt64, 9223372036854775807.0,
         nullptr, nullptr},
        {"int64 of -2.5", [] { return Num(-2.5); }, kInt64, -2, nullptr, nullptr},
        {"int64 of int32", [] { return I32(-7); }, kInt64, -7, nullptr, nullptr},
        {"int64 of ptr", [] { return Ptr(nullptr); }, kInt64, 0, nullptr,
         "test_fn argument 1 incorrect type (ptr) expecting a Number"},
        {"real of '1.5'", [] { return Str("1.5"); }, kReal, 1.5, nullptr, nullptr},
        {"real of '-1.5'", [] { return Str("-1.5"); }, kReal, 0, nullptr,
         "test_fn argument 1 incorrect type (string) expecting a Number (ZQGR)"},
        {"real of int64", [] { return I64(1LL << 40); }, kReal, 1099511627776.0, nullptr, nullptr},
        {"float of '-1.5'", [] { return Str("-1.5"); }, kFloat, -1.5, nullptr, nullptr},
        {"float of '1.5'", [] { return Str("1.5"); }, kFloat, 1.5, nullptr, nullptr},
        {"float of '-'", [] { return Str("-"); }, kFloat, 0, nullptr,
         "test_fn argument 1 incorrect type (string) expecting a Number (ZQGF)"},
        {"float rounds", [] { return Num(0.1); }, kFloat, double(0.1f), nullptr, nullptr},
        {"bool of 0.5", [] { return Num(0.5); }, kBool, 0, nullptr, nullptr},
        {"bool of 0.51", [] { return Num(0.51); }, kBool, 1, nullptr, nullptr},
        {"bool of NaN number", [] { return Num(NAN); }, kBool, 0, nullptr, nullptr},
        {"bool of NaN bool", [] { RValue v = Bool(false); v.val = NAN; return v; }, kBool, 1, nullptr, nullptr},
        {"bool of undefined", [] { return Undef(); }, kBool, 0, nullptr, nullptr},
        {"bool of int32 -1", [] { return I32(-1); }, kBool, 0, nullptr, nullptr},
        {"bool of 'true'", [] { return Str("true"); }, kBool, 0, nullptr,
         "test_fn argument 1 incorrect type (string) expecting a Boolean (ZQGB)"},
        {"number-or-ptr of 2.9", [] { return Num(2.9); }, kNumberOrPtr, 2, nullptr, nullptr},
        {"number-or-ptr of string", [] { return Str("1"); }, kNumberOrPtr, -1, nullptr,
         "test_fn argument 1 incorrect type (string) expecting a Number or Pointer"},
        {"string of 3", [] { return Num(3); }, kString, 0, "3", nullptr},
        {"string of 0.5", [] { return Num(0.5); }, kString, 0, "0.50", nullptr},
        {"string of true", [] { return Bool(true); }, kString, 0, "1", nullptr},
        {"string of undefined", [] { return Undef(); }, kString, 0, "undefined", nullptr},
        {"string of ref", [] { return Ref(REFTYPE_BUFFER, 3); }, kString, 0, "ref buffer 3", nullptr},
        {"string of int64", [] { return I64(-5); }, kString, 0, "-5", nullptr},
        {"string of null", [] { return Null(); }, kString, 0, "", 
         "test_fn argument 1 incorrect type (null) expecting a String (ZQGS)"},
        {"string of vec3", [] { return Kind(VALUE_VEC3); }, kString, 0, "",
         "test_fn argument 1 incorrect type (vec3) expecting a String (ZQGS)"},
    };
    for (const Case& c : cases) {
        // A new capture for each row, so the count of exactly one error below belongs to this row
        // and not to an earlier one.
        ErrorCapture errors;
        // No row expects this value, so a numeric accessor that was never reached shows up as a
        // mismatch instead of passing as 0.
        double number = -12345;
        std::string text = RunCase(c, &number);
        // For text rows the expected column is only a filler 0 and is not compared.
        if (c.accessor == kString) EXPECT_EQ(text, c.text) << c.label;
        else EXPECT_EQ(number, c.expected) << c.label;
        // The count is asserted before the text is read: one bad argument must raise one error,
        // not a chain of them.
        if (c.message) {
            ASSERT_EQ(errors.Count(), 1u) << c.label;
            EXPECT_EQ(errors.Last(), c.message) << c.label;
        } else {
            EXPECT_EQ(errors.Count(), 0u) << c.label << ": " << errors.Last();
        }
    }
    // Leaves the nursery without chained blocks from this test for whatever runs next in the
    // process.
    Nursery_Reset();
}

// The messages number arguments in two ways. Number and pointer errors count from 1, so index 2 is
// reported as "argument 3", while array and method errors print the index itself, so index 1 is
// "argument 1". Scripts can see these texts, so a change that evens them out fails here.
TEST(Args, MessagesCountArgumentsAsSpecified)
{
    ErrorCapture errors;
    ScriptArray* arr = Array_Create();
    Args args{Num(1), Num(2), Undef()};
    // Turns the third argument into the array; the numbers in the first two slots serve as the
    // values of the wrong type.
    RValue_InitArray(&args.a[2], arr);
    AsBuiltin("draw_thing", [&] {
        EXPECT_EQ(Arg_GetInt32(args.data(), 2), 0);
        EXPECT_EQ(errors.Last(), "draw_thing argument 3 incorrect type (array) expecting a Number (ZQGI32)");
        // The last parameter says whether the caller means to write to the array. It makes no
        // difference for a value that is no array at all.
        EXPECT_EQ(Arg_GetArray(args.data(), 1, false), nullptr);
        EXPECT_EQ(errors.Last(), "draw_thing :: argument 1 is not an array");
        EXPECT_EQ(Arg_GetArray(args.data(), 2, true), arr);
        // From here on the same array is accepted for reading and refused for writing, which shows
        // that the flag matters only when the last parameter is true.
        arr->flags |= SCRIPTARRAY_FLAG_IMMUTABLE;
        EXPECT_EQ(Arg_GetArray(args.data(), 2, false), arr);
        EXPECT_EQ(Arg_GetArray(args.data(), 2, true), nullptr);
        EXPECT_EQ(errors.Last(), "draw_thing :: argument 2 cannot be an immutable array");
        EXPECT_EQ(Arg_GetPtr(args.data(), 0), nullptr);
        EXPECT_EQ(errors.Last(), "draw_thing argument 1 incorrect type (number) expecting a Pointer");
        // There is no result to test, only the report. This message names no argument and puts
        // "()" after the function name.
        Arg_RequireInstance(nullptr);
        EXPECT_EQ(errors.Last(), "draw_thing() must be called in an instance context");
        EXPECT_EQ(Arg_GetMethodOrFunction(args.data(), 0, nullptr, nullptr), nullptr);
        EXPECT_EQ(errors.Last(), "draw_thing :: argument 0 is neither a method or a function");
    });
    // With no builtin running the messages name "Unknown Function".
    Arg_GetInt32(args.data(), 2);
    EXPECT_EQ(errors.Last(), "Unknown Function argument 3 incorrect type (array) expecting a Number (ZQGI32)");
}

// Covers the values that hold objects: a plain struct, a method and a game instance. All three are
// objects underneath, so the accessors must tell them apart by more than the value's kind.
TEST(Args, StructsAndInstances)
{
    ErrorCapture errors;
    Args args{Undef(), Undef(), Undef()};
    RValue_InitStruct(&args.a[0]);
    RValue_InitScriptRef(&args.a[1]);
    ZQObjectBase instance(0, VALUE_UNSET);  // stands in for a game instance
    // This mark alone makes Arg_GetStruct refuse the object below. The message still calls its
    // type "struct", because the value's kind is the same as for a real struct.
    instance.m_objectKind = OBJECT_KIND_INSTANCE;
    ZQObjectBase* inst = &instance;
    RValue_InitObject(&args.a[2], inst);
    AsBuiltin("struct_fn", [&] {
        // The accessor hands out the object held in the argument itself, not a copy.
        EXPECT_EQ(Arg_GetStruct(args.data(), 0), args.a[0].pObj);
        EXPECT_EQ(errors.Count(), 0u);
        EXPECT_EQ(Arg_GetStruct(args.data(), 2), nullptr);
        EXPECT_EQ(errors.Last(), "struct_fn argument 3 incorrect type (struct) needs to be a struct");
        // A method value reads "method" in messages.
        Arg_GetPtr(args.data(), 1);
        EXPECT_EQ(errors.Last(), "struct_fn argument 2 incorrect type (method) expecting a Pointer");
        // A struct without valueOf converts to NaN, which reads as 0.
        errors.Clear();
        EXPECT_EQ(Arg_GetInt32(args.data(), 0), 0);
        EXPECT_TRUE(std::isnan(Arg_GetReal(args.data(), 0)));
        EXPECT_EQ(errors.Count(), 0u);
        // A struct and an instance are true as bools.
        EXPECT_TRUE(Arg_GetBool(args.data(), 0));
        EXPECT_TRUE(Arg_GetBool(args.data(), 2));
        // The counterpart of the null case in the previous test: a non-null pointer raises
        // nothing. The cast is enough because only the pointer's presence matters to this check.
        Arg_RequireInstance(reinterpret_cast<CInstance*>(inst));
        EXPECT_EQ(errors.Count(), 0u);
    });
    // instance is declared after args and is therefore destroyed first. Clearing the slot keeps
    // args from holding a pointer to a dead object while it is destroyed in turn.
    args.a[2] = Undef();
}

// A reference argument passes through two checks, its type and then its index, and each can report
// on its own. A failed index check still returns the index, so callers of these accessors cannot
// take a non-negative result as proof of a valid one.
TEST(Args, References)
{
    ErrorCapture errors;
    Args args{Ref(REFTYPE_BUFFER, 2), Num(7), Ref(REFTYPE_SPRITE, 1), Num(1)};
    // Only null or not null matters in this table. Slot 1 is empty, so index 1 stands for an asset
    // that is in range but does not exist.
    void* table[3] = {&args, nullptr, &args};
    AsBuiltin("sprite_fn", [&] {
        EXPECT_EQ(Arg_GetRef(args.data(), 0, REFTYPE_SPRITE, 5, nullptr, false, false), -1);
        ASSERT_EQ(errors.Count(), 2u);
        EXPECT_EQ(errors.Log()[0], "sprite_fn argument 1 incorrect type (buffer) expecting a sprite");
        // The skipped type error leaves -1, which the range check reports.
        EXPECT_EQ(errors.Log()[1], "sprite_fn argument 1 invalid reference to (sprite) - requested -1 max is 5");
        errors.Clear();
        // A plain number carries no reference type, so it skips the type check and is taken as an
        // index. 7 is not below 5, so it is reported, and still returned.
        EXPECT_EQ(Arg_GetRef(args.data(), 1, REFTYPE_SPRITE, 5, nullptr, false, false), 7);
        EXPECT_EQ(errors.Last(), "sprite_fn argument 2 invalid reference to (sprite) - requested 7 max is 5");
        errors.Clear();
        // 1 is below the limit of 3, yet it is reported because table[1] is null. The message has
        // the same wording as the range error, so "max is 3" does not mean that the index was too
        // large.
        EXPECT_EQ(Arg_GetRef(args.data(), 2, REFTYPE_SPRITE, 3, table, false, false), 1);
        EXPECT_EQ(errors.Last(), "sprite_fn argument 3 invalid reference to (sprite) - requested 1 max is 3");
        errors.Clear();
        // The same buffer reference as in the first call, now with both flags set: the result is
        // still -1 but neither of the two errors is raised.
        EXPECT_EQ(Arg_GetRef(args.data(), 0, REFTYPE_SPRITE, 5, nullptr, true, true), -1);
        // Without a table only the range counts, so the index that failed against the table above
        // passes here.
        EXPECT_EQ(Arg_GetRef(args.data(), 2, REFTYPE_SPRITE, 3, nullptr, false, false), 1);
        EXPECT_EQ(errors.Count(), 0u);
        // Takes the place of limit and table: 1 is odd and passes, 2 is even and fails. The
        // message then gives no maximum, since the accessor knows none.
        auto odd = [](int32_t i) { return (i & 1) != 0; };
        EXPECT_EQ(Arg_GetRefValidated(args.data(), 3, REFTYPE_SPRITE, odd, false, false), 1);
        EXPECT_EQ(errors.Count(), 0u);
        EXPECT_EQ(Arg_GetRefValidated(args.data(), 0, REFTYPE_BUFFER, odd, false, false), 2);
        EXPECT_EQ(errors.Last(), "sprite_fn argument 1 invalid reference to (buffer) - requested 2");
    });
}

// A function passed by number is turned into a method value by calling the registered "method"
// builtin, while a value that is already a method is returned as it is. The test registers its own
// "method" to watch that call.
TEST(Args, FunctionNumbersBecomeNurseryMethods)
{
    ErrorCapture errors;
    Builtin_Clear();
    // Static so that the handler, a lambda without captures, can reach it. It keeps its value
    // between repeated runs of the test, hence the reset below.
    static int calls;
    calls = 0;
    Builtin_Register("method", [](RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
        ++calls;
        // Stand-in for the real "method": remembers the function number.
        ASSERT_EQ(argc, 2);
        EXPECT_EQ(args[0].Kind(), VALUE_UNDEFINED);
        // Hands the function number back in the result, so the test can see from m->v64 which
        // function was asked for.
        RValue_InitInt64(&result, int64_t(args[1].val));
    }, 2, 0);
    // Registered second after a clear, so it has number 1, the value of the first argument. Its
    // missing handler does not matter, because the lookup never calls it.
    Builtin_Register("other", nullptr, 0, 0);
    Args args{Num(1), Num(5), I32(0)};
    RValue_InitScriptRef(&args.a[2]);
    RValue* m = Arg_GetMethodOrFunction(args.data(), 0, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    // One conversion means one call of "method"; the result is 1, the number of "other".
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m->v64, 1);
    EXPECT_EQ(Arg_GetMethodOrFunction(args.data(), 1, nullptr, nullptr), nullptr);  // no builtin 5
    EXPECT_EQ(Arg_GetMethodOrFunction(args.data(), 2, nullptr, nullptr), &args.a[2]);
    Builtin_Clear();
    Nursery_Reset();
}
