/*
 * Checks how RValue values turn into text, numbers, bools and hashes, and how they compare. Two
 * families are covered: the strict RValue_ conversions, which report problems as error texts
 * caught by ErrorCapture, and the JavaScript-style ones, which return a status and write to an out
 * value. Struct printing is driven through the global g_JSObjectHooks, which its test swaps and
 * restores. The last test replays a table of results recorded from Node.js and adjusts the
 * expected value where behaviour differs on purpose.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "ValueTestUtil.h"
#include "core/Checksum.h"
#include "core/JSConvert.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"

using namespace vt;

namespace {

// RValue_ToText hands over an allocated text, so it is copied into a std::string before KN_FREE. A
// null result becomes a visible marker instead of a crash in the string constructor.
std::string Text(const RValue& v)
{
    char* t = RValue_ToText(&v);
    std::string s = t ? t : "<null>";
    KN_FREE(t);
    return s;
}

std::string JSString(const RValue& v)
{
    Val out;
    EXPECT_EQ(F_JS_ToString(out.v, v), kJSDone);
    return RValue_StringText(&out.v) ? RValue_StringText(&out.v) : "<not a string>";
}

}  // namespace

TEST(ValueText, Numbers)
{
    // Whole numbers print without decimals, and other finite ones with exactly two.
    EXPECT_EQ(Text(Num(2.0)), "2");
    EXPECT_EQ(Text(Num(2.5)), "2.50");
    EXPECT_EQ(Text(Num(1.0 / 3)), "0.33");
    EXPECT_EQ(Text(Num(INFINITY)), "inf");
    EXPECT_EQ(Text(Num(-INFINITY)), "-inf");
    EXPECT_EQ(Text(Num(NAN)), "NaN");
    EXPECT_EQ(Text(Num(-0.0)), "0");
    EXPECT_EQ(Text(Num(0.5)), "0.50");
    // 1e18 lies below the int64 limit of about 9.2e18, so it prints as an integer.
    EXPECT_EQ(Text(Num(1e18)), "1000000000000000000");
    EXPECT_EQ(Text(Num(1e20)), "100000000000000000000.00");  // beyond 64 bits
    EXPECT_EQ(Text(Num(1.5e300)).substr(0, 4), "1500");  // beyond 64 bits: "%.2f"
    EXPECT_EQ(Text(Bool(true)), "1");
    EXPECT_EQ(Text(Bool(false)), "0");
    EXPECT_EQ(Text(I32(-12)), "-12");
    EXPECT_EQ(Text(I64(-5)), "-5");
    // A reference prints its type name and index, with "unknown" for a type that has no name.
    EXPECT_EQ(Text(Ref(REFTYPE_BUFFER, 3)), "ref buffer 3");
    EXPECT_EQ(Text(Ref(0x1234, -1)), "ref unknown -1");
    EXPECT_EQ(Text(Undef()), "undefined");
    EXPECT_EQ(Text(Ptr(nullptr)), "null");
    EXPECT_EQ(Text(Null()), "");
    EXPECT_EQ(Text(Kind(VALUE_VEC4)), "");
    ErrorCapture errors;
    EXPECT_EQ(Text(Unset()), "");
    EXPECT_EQ(errors.Last(), "STRING argument is unset");
}

TEST(ValueText, ArraysQuoteStringsAndStopAtCycles)
{
    // Set before the first array is built, since the cases below nest arrays inside each other and
    // inside themselves.
    g_CopyOnWrite = false;
    Val s;
    RValue_SetString(&s, "a");
    EXPECT_EQ(Text(s.v), "a");  // unquoted on its own

    Val arr;
    RValue one = Num(1);
    // Writing an index into a fresh value turns it into an array.
    RValue_SetIndexed(&arr, &one, nullptr, 0);
    RValue_SetIndexed(&arr, &s, nullptr, 1);
    EXPECT_EQ(Text(arr.v), "[ 1,\"a\" ]");

    Val empty;
    // The opening "[ " and the closing " ]" each bring their own blank, so an empty array shows
    // two.
    RValue_InitArray(&empty, Array_Create());
    EXPECT_EQ(Text(empty.v), "[  ]");

    // The same array twice side by side prints in full both times.
    Val pair;
    RValue_SetIndexed(&pair, &arr, nullptr, 0);
    RValue_SetIndexed(&pair, &arr, nullptr, 1);
    EXPECT_EQ(Text(pair.v), "[ [ 1,\"a\" ],[ 1,\"a\" ] ]");

    // An array that contains itself.
    Val self;
    RValue_SetIndexed(&self, &one, nullptr, 0);
    RValue_SetIndexed(&self, &self.v, nullptr, 1);
    EXPECT_EQ(Text(self.v), "[ 1,\"Warning: recursive array found\" ]");
    // The set of arrays being printed must be empty again afterwards. A leftover entry would make
    // a later print mistake an ordinary array for a cycle.
    EXPECT_EQ(VisitedSet_Count(), 0);

    // A long chain of nested arrays does not exhaust the stack.
    Val deep;
    RValue_SetIndexed(&deep, &one, nullptr, 0);
    // Each round puts the chain so far into a new one-element array and makes that the chain, so
    // the value ends up 5000 levels deeper.
    for (int i = 0; i < 5000; ++i) {
        Val outer;
        RValue_SetIndexed(&outer, &deep, nullptr, 0);
        RValue_Assign(&deep.v, &outer.v);
    }
    std::string t = Text(deep.v);
    EXPECT_EQ(t.substr(0, 4), "[ [ ");
}

TEST(ValueText, StructsUseToString)
{
    Val st;
    RValue_InitStruct(&st);
    EXPECT_EQ(Text(st.v), "");  // no toString reachable
    // An object kind without an object behind it prints "null", while a real struct without
    // toString prints nothing.
    RValue nullStruct = Kind(VALUE_OBJECT);
    EXPECT_EQ(Text(nullStruct), "null");

    // A struct reached twice along one path prints the recursive warning.
    JSObjectHooks saved = g_JSObjectHooks;
    // Static, so the hook lambdas can reach it without capturing anything.
    static RValue s_holder;
    RValue_InitUndefined(&s_holder);
    // Offers a callable for toString alone. The old content of out is freed before it is
    // overwritten.
    g_JSObjectHooks.get = [](ZQObjectBase*, const char* name, RValue& out) {
        if (std::string(name) != "toString") return false;
        RValue_Free(&out);
        RValue_InitScriptRef(&out);
        return true;
    };
    // Stands in for the script's toString. It prints s_holder again while the outer print of the
    // same struct is still running, so the inner call finds the struct already visited and returns
    // the quoted warning, which is then wrapped in S( and ).
    g_JSObjectHooks.call = [](ZQObjectBase*, ZQObjectBase* self, RValue& result) -> int32_t {
        // toString of the outer struct prints the inner one, which is itself.
        char* inner = RValue_ToText(&s_holder);
        std::string text = std::string("S(") + inner + ")";
        KN_FREE(inner);
        (void)self;
        RValue_SetString(&result, text.c_str());
        return kJSDone;
    };
    RValue_InitStruct(&s_holder);
    EXPECT_EQ(Text(s_holder), "S(\"Warning: recursive struct found\")");
    // Put back before the struct is freed, so neither that nor later tests run with the hooks
    // above.
    g_JSObjectHooks = saved;
    RValue_Free(&s_holder);
}

TEST(StrictConversions, Table)
{
    ErrorCapture errors;
    Val s;
    // All strings share one value, so a returned reference holds its text only until the next call
    // of str.
    auto str = [&](const char* t) -> const RValue& { RValue_SetString(&s, t); return s.v; };
    // The 0b prefix means binary, so 101 reads as 5. Leading digits are enough for a number, and
    // "12abc" gives 12 without an error.
    EXPECT_EQ(RValue_ToInt32(&str("0b101")), 5);
    EXPECT_EQ(RValue_ToInt32(&str("12abc")), 12);
    EXPECT_EQ(errors.Count(), 0u);
    EXPECT_EQ(RValue_ToInt32(&str("abc")), 0);
    EXPECT_EQ(errors.Last(), "unable to convert string \"abc\" to integer");
    RValue arr;
    RValue_InitArray(&arr, Array_Create());
    EXPECT_EQ(RValue_ToInt32(&arr), 0);
    EXPECT_EQ(errors.Last(), "I32 argument is array");
    EXPECT_EQ(RValue_ToInt64(&arr), 0);
    EXPECT_EQ(errors.Last(), "INT64 argument is array");
    EXPECT_EQ(RValue_ToReal(&arr), 0.0);
    EXPECT_EQ(errors.Last(), "REAL argument incorrect type array");
    EXPECT_FALSE(RValue_ToBool(&arr));
    EXPECT_EQ(errors.Last(), "bool argument is array");

    EXPECT_TRUE(RValue_ToBool(&str("TRUE")));
    // Numeric text counts as true only above 0.5, so "0.6" is true and "0.5" is false.
    EXPECT_TRUE(RValue_ToBool(&str("0.6")));
    EXPECT_FALSE(RValue_ToBool(&str("False")));
    EXPECT_FALSE(RValue_ToBool(&str("0.5")));
    EXPECT_TRUE(RValue_ToBool(&str("0b101")));
    errors.Clear();
    EXPECT_FALSE(RValue_ToBool(&str("yes")));
    EXPECT_EQ(errors.Last(), "unable to convert string \"yes\" to bool");
    EXPECT_EQ(RValue_ToReal(&str("x")), 0.0);
    EXPECT_EQ(errors.Last(), "unable to convert string \"x\" to number");
    // Reference text is read by its index, so "ref 12" gives 12.
    EXPECT_EQ(RValue_ToReal(&str("ref 12")), 12.0);
    EXPECT_EQ(RValue_ToInt64(&str("q")), 0);
    EXPECT_EQ(errors.Last(), "unable to convert string \"q\" to int64");
    // Pointer text is hexadecimal without a prefix: ff is 255.
    EXPECT_EQ(RValue_ToPtr(&str("ff")), 255);

    RValue t;
    // The assignment in parentheses yields t itself, so its address can be taken and one variable
    // serves all cases. For int64, infinities stop at the limits and NaN gives 0.
    EXPECT_EQ(RValue_ToInt64(&(t = Num(INFINITY))), INT64_MAX);
    EXPECT_EQ(RValue_ToInt64(&(t = Num(-INFINITY))), INT64_MIN);
    EXPECT_EQ(RValue_ToInt64(&(t = Num(NAN))), 0);
    // For int32, NaN and values out of range such as 3e9 both give INT32_MIN, while values in
    // range are cut towards zero.
    EXPECT_EQ(RValue_ToInt32(&(t = Num(NAN))), INT32_MIN);
    EXPECT_EQ(RValue_ToInt32(&(t = Num(3e9))), INT32_MIN);
    EXPECT_EQ(RValue_ToInt32(&(t = Num(-7.9))), -7);
    EXPECT_EQ(RValue_ToInt64(&(t = I32(-3))), -3);
    // Only the low 32 bits survive, so 0x100000002 becomes 2.
    EXPECT_EQ(RValue_ToInt32(&(t = I64(0x100000002LL))), 2);
    EXPECT_TRUE(RValue_ToBool(&(t = I64(1))));
    // A negative integer is false, so this is not a plain test for non-zero.
    EXPECT_FALSE(RValue_ToBool(&(t = I32(-1))));
    EXPECT_FALSE(RValue_ToBool(&(t = Undef())));

    // One row holds a value and the exact error text expected from each conversion. A null b means
    // that the bool conversion must report nothing.
    struct Msg { RValue v; const char* i32; const char* i64; const char* real; const char* b; const char* ptr; };
    const Msg msgs[] = {
        {Undef(), "I32 argument is undefined", "I64 argument is undefined", "REAL argument incorrect type undefined",
         nullptr, "PTR argument is undefined"},
        {Unset(), "I32 argument is unset", "I64 argument is unset", "REAL argument is unset", "bool argument is unset",
         "PTR argument is unset"},
        {Null(), "I32 argument incorrect type 12", "I64 argument incorrect type 12", "REAL argument incorrect type null",
         "bool argument incorrect type 12", "PTR argument incorrect type 12"},
        {Kind(40), "I32 argument incorrect type 40", "I64 argument incorrect type 40",
         "REAL argument incorrect type unknown", "bool argument incorrect type 40", "PTR argument incorrect type 40"},
    };
    for (const Msg& m : msgs) {
        errors.Clear();
        RValue_ToInt32(&m.v);
        EXPECT_EQ(errors.Last(), m.i32);
        RValue_ToInt64(&m.v);
        EXPECT_EQ(errors.Last(), m.i64);
        RValue_ToReal(&m.v);
        EXPECT_EQ(errors.Last(), m.real);
        // Counted first because an undefined value converts to false silently, and the last error
        // would still be the one from RValue_ToReal.
        size_t before = errors.Count();
        RValue_ToBool(&m.v);
        if (m.b) EXPECT_EQ(errors.Last(), m.b);
        else EXPECT_EQ(errors.Count(), before);
        RValue_ToPtr(&m.v);
        EXPECT_EQ(errors.Last(), m.ptr);
    }
    RValue_Free(&arr);
}

TEST(StrictConversions, HashAndRepeat)
{
    ErrorCapture errors;
    RValue undef = Undef();
    EXPECT_EQ(RValue_Hash(&undef), 1u);
    Val a, b;
    RValue_SetString(&a, "same");
    RValue_SetString(&b, "same");
    // Different text pointers show that the equal hashes below come from the content and not from
    // the address.
    EXPECT_NE(a->pString, b->pString);
    EXPECT_EQ(RValue_Hash(&a.v), RValue_Hash(&b.v));
    EXPECT_EQ(RValue_Hash(&a.v), CRC32_HashString("same"));
    RValue n = Num(-3.7);
    // A real hashes as its integer part, so -3.7 gives -3, which is 0xFFFFFFFD unsigned.
    EXPECT_EQ(RValue_Hash(&n), uint32_t(-3));
    RValue u = Unset();
    RValue_Hash(&u);
    EXPECT_EQ(errors.Last(), "HASH argument is unset");

    Val dest;
    dest.v = Num(3);
    Val text;
    RValue_SetString(&text, "ab");
    // The destination supplies the count and is then replaced by the text, so 3 and "ab" become
    // "ababab".
    String_Repeat(&dest.v, &text.v);
    EXPECT_STREQ(RValue_StringText(&dest.v), "ababab");
    // The plain assignment that follows releases nothing, so the string has to be freed here.
    RValue_Free(&dest.v);
    dest.v = Num(0);
    String_Repeat(&dest.v, &text.v);
    EXPECT_STREQ(RValue_StringText(&dest.v), "");
}

TEST(StandardConversions, EdgeCases)
{
    Val out;
    // Reads the result from whichever field the kind selects, since hexadecimal input can give an
    // int64 instead of a real.
    auto num = [&](const RValue& v) {
        EXPECT_EQ(F_JS_ToNumber(out.v, v, false), kJSDone);
        return out->Kind() == VALUE_INT64 ? double(out->v64) : out->val;
    };
    Val s;
    auto str = [&](const char* t) -> const RValue& { RValue_SetString(&s, t); return s.v; };
    // Blanks around the number are ignored, but one between the digits makes the whole text NaN.
    EXPECT_EQ(num(str(" 42 ")), 42);
    EXPECT_TRUE(std::isnan(num(str("4 2"))));
    EXPECT_EQ(num(str("")), 0);
    EXPECT_EQ(num(str("0x1F")), 31);
    EXPECT_TRUE(std::isnan(num(str("0xg"))));
    EXPECT_EQ(num(str("-Infinity")), -INFINITY);
    EXPECT_EQ(num(str("1e3")), 1000);
    EXPECT_EQ(num(Undef()), 0);
    EXPECT_EQ(out->kind, VALUE_REAL);
    EXPECT_EQ(out->v64, 0);
    // Hexadecimal beyond 32 bits and in int64 mode give int64 values.
    F_JS_ToNumber(out.v, str("0x100000000"), false);
    EXPECT_EQ(out->Kind(), VALUE_INT64);
    F_JS_ToNumber(out.v, str("0x10"), true);
    EXPECT_EQ(out->Kind(), VALUE_INT64);
    EXPECT_EQ(out->v64, 16);
    // Arrays leave out untouched.
    out.v = Num(77);
    RValue arr;
    RValue_InitArray(&arr, Array_Create());
    // The call still returns kJSDone, so a caller cannot tell from the status that nothing was
    // written and has to set out beforehand.
    EXPECT_EQ(F_JS_ToNumber(out.v, arr, false), kJSDone);
    EXPECT_EQ(out->val, 77);

    EXPECT_EQ(JSString(Num(0.1)), "0.1");
    EXPECT_EQ(JSString(Num(1.0 / 3)), "0.3333333333333333");
    EXPECT_EQ(JSString(Num(-0.0)), "0");
    EXPECT_EQ(JSString(Bool(true)), "true");
    EXPECT_EQ(JSString(arr), "[[unknown]]");
    // Two to the power of 53 prints with all its digits.
    EXPECT_EQ(JSString(I64(1LL << 53)), "9007199254740992");
    EXPECT_EQ(JSString(Null()), "null");

    // Fractions are cut towards zero. Everything outside the int32 range gives 2147483648, and so
    // does the lowest int32 value itself, which cannot be told apart from an overflow.
    for (auto [in, expect] : {std::pair{3.9, 3.0}, {-3.9, -3.0}, {2147483648.0, 2147483648.0},
                              {-2147483649.0, 2147483648.0}, {-2147483648.0, 2147483648.0}}) {
        RValue v = Num(in);
        F_JS_ToInt32(out.v, v);
        EXPECT_EQ(out->val, expect) << in;
    }

    // The same argument slot is overwritten for each case. Null reports "object", and an unset
    // value reports "undefined".
    Args typeArgs{Null()};
    Val type;
    JS_TypeOf(type.v, nullptr, nullptr, 1, typeArgs.data());
    EXPECT_STREQ(RValue_StringText(&type.v), "object");
    typeArgs.a[0] = Unset();
    JS_TypeOf(type.v, nullptr, nullptr, 1, typeArgs.data());
    EXPECT_STREQ(RValue_StringText(&type.v), "undefined");
    RValue_InitScriptRef(&typeArgs.a[0]);
    JS_TypeOf(type.v, nullptr, nullptr, 1, typeArgs.data());
    EXPECT_STREQ(RValue_StringText(&type.v), "function");
    EXPECT_STREQ(JS_TypeName(I64(1)), "number");
    EXPECT_STREQ(JS_TypeName(arr), "[[unknown]]");

    ErrorCapture errors;
    EXPECT_FALSE(JS_ToBoolean(arr));
    // The number in these messages is the kind of the value, 2 for an array.
    EXPECT_EQ(errors.Last(), "unhandled type (2) for JS_ToBoolean");
    EXPECT_FALSE(JS_IsCallable(arr));
    EXPECT_EQ(errors.Last(), "unhandled type for JS_IsCallable 2");
    EXPECT_EQ(F_JS_ToPrimitive(out.v, arr, 0), kJSFailed);
    EXPECT_EQ(errors.Last(), "unhandled type for F_JS_ToPrimitive (2)");
    errors.Clear();
    EXPECT_EQ(JS_AbstractRelationalComparison(out.v, arr, Num(1), true), kJSFailed);
    // Two errors arrive: the failed conversion to a primitive reports first, then the comparison
    // adds its own message naming the side.
    ASSERT_EQ(errors.Count(), 2u);
    EXPECT_EQ(errors.Last(), "Comparison failed to convert left argument to primitive value.");
    EXPECT_TRUE(JS_IsNaNOrInfinity(INFINITY));
    EXPECT_TRUE(JS_IsNaNOrInfinity(NAN));
    EXPECT_FALSE(JS_IsNaNOrInfinity(1e308));
    RValue_Free(&arr);
}

TEST(StandardConversions, IntegerKindsCompareByValue)
{
    Val out;
    out.v = Num(0);
    // The answer of the comparison is a number in out, where non-zero means equal.
    auto eq = [&](const RValue& x, const RValue& y) {
        JS_AbstractEquals(out.v, x, y);
        return out->val != 0.0;
    };
    // The number 5 in four kinds gives 16 ordered pairs, so both operand orders are covered. A
    // reference compares with a number by its index.
    const RValue numbers[] = {Num(5), I32(5), I64(5), Ref(REFTYPE_SPRITE, 5)};
    for (const RValue& x : numbers)
        for (const RValue& y : numbers) {
            // Two references of the same index but another type would differ.
            EXPECT_TRUE(JS_StrictEquals(x, y)) << x.kind << " === " << y.kind;
            EXPECT_TRUE(eq(x, y)) << x.kind << " == " << y.kind;
        }
    EXPECT_FALSE(JS_StrictEquals(Ref(REFTYPE_SPRITE, 5), Ref(REFTYPE_BUFFER, 5)));
    EXPECT_FALSE(JS_StrictEquals(I32(5), I64(6)));
    EXPECT_FALSE(eq(I64(1LL << 40), I64((1LL << 40) + 1)));
    EXPECT_TRUE(JS_StrictEquals(Num(1), Bool(true)));
    EXPECT_TRUE(JS_StrictEquals(I32(1), Bool(true)));
    Val s;
    RValue_SetString(&s, "5");
    // Loose equality converts the text "5" to a number in either position, while strict equality
    // below refuses a string against a number.
    EXPECT_TRUE(eq(s.v, I32(5)));
    EXPECT_TRUE(eq(I64(5), s.v));
    EXPECT_FALSE(JS_StrictEquals(s.v, I32(5)));
    // Relational comparison of two int64 values is exact.
    JS_AbstractRelationalComparison(out.v, I64((1LL << 60) + 1), I64((1LL << 60) + 2), true);
    // Near 2^60 neighbouring doubles are 256 apart, so both operands would round to the same real.
    // The answer 1 is possible only if they are compared as integers.
    EXPECT_EQ(out->val, 1.0);
    JS_AbstractRelationalComparison(out.v, I64((1LL << 60) + 2), I64((1LL << 60) + 1), true);
    EXPECT_EQ(out->val, 0.0);
}

// The Node.js comparison table: == === < and typeof.
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

// Decodes one table cell: a kind letter, a colon and a body. n carries the 64 bits of a double in
// hex, s carries its bytes as hex pairs, u is undefined and z is null. Anything else is a bool, so
// "s:6162" gives "ab" and "b:1" gives true.
RValue FromFixture(const std::string& enc)
{
    char k = enc[0];
    std::string body = enc.substr(2);
    if (k == 'n') {
        uint64_t bits = std::stoull(body, nullptr, 16);
        double d;
        // Copying the bits keeps negative zero and NaN exactly as recorded.
        std::memcpy(&d, &bits, 8);
        return Num(d);
    }
    if (k == 's') {
        std::string t;
        for (size_t i = 0; i + 1 < body.size(); i += 2) t.push_back(char(std::stoi(body.substr(i, 2), nullptr, 16)));
        return Str(t.c_str());
    }
    if (k == 'u') return Undef();
    if (k == 'z') return Null();
    return Bool(body == "1");
}

}  // namespace

TEST(StandardConversions, ComparisonsMatchNode)
{
    std::ifstream in(std::string(KN_SOURCE_DIR) + "/tests/core/fixtures/js_reference.tsv");
    ASSERT_TRUE(in.good());
    std::string line;
    std::vector<std::string> lines;
    std::map<std::string, std::string> ltTable;
    // All lines are read before any is checked, because a row with undefined looks up the result
    // of another lt row that may come later in the file.
    while (std::getline(in, line)) {
        lines.push_back(line);
        // The key is everything before the last tab, that is the operator and both operands, and
        // the rest is the recorded result.
        if (line.rfind("lt\t", 0) == 0) ltTable[line.substr(0, line.rfind('\t'))] = line.substr(line.rfind('\t') + 1);
    }
    int checked = 0;
    const std::string emoji = "s:f09f9880", ffff = "s:efbfbf";
    for (const std::string& fixtureLine : lines) {
        std::istringstream ls(fixtureLine);
        std::string op, a, b, expected;
        std::getline(ls, op, '\t');
        std::getline(ls, a, '\t');
        std::getline(ls, b, '\t');
        std::getline(ls, expected, '\t');
        if (op != "eq" && op != "seq" && op != "lt" && op != "typeof" && op != "tostring") continue;
        // A dash marks a row with only one operand. Args holds both values while the row is
        // checked.
        Args args{FromFixture(a), b == "-" ? Undef() : FromFixture(b)};
        const RValue& x = args.a[0];
        const RValue& y = args.a[1];
        Val out;
        out.v = Num(0);
        std::string got;
        if (op == "eq") {
            ASSERT_EQ(JS_AbstractEquals(out.v, x, y), kJSDone);
            got = out->val != 0.0 ? "1" : "0";
        } else if (op == "seq") {
            got = JS_StrictEquals(x, y) ? "1" : "0";
            // Deliberate difference: a number and a bool are strictly equal
            // when their values are (both read as reals).
            if ((a[0] == 'n' && b[0] == 'b') || (a[0] == 'b' && b[0] == 'n')) {
                // The value of a bool is taken from its cell text, and val is read only for the
                // number.
                double xv = a[0] == 'b' ? (a == "b:1" ? 1 : 0) : x.val;
                double yv = b[0] == 'b' ? (b == "b:1" ? 1 : 0) : y.val;
                expected = xv == yv ? "1" : "0";
            }
        } else if (op == "lt") {
            ASSERT_EQ(JS_AbstractRelationalComparison(out.v, x, y, true), kJSDone);
            // Three outcomes are possible: the out value is undefined when the operands cannot be
            // ordered, as with NaN, and otherwise a number for yes or no.
            got = out->Kind() == VALUE_UNDEFINED ? "u" : out->val != 0.0 ? "1" : "0";
            // Deliberate difference: strings compare by code point, Node by
            // UTF-16 unit, so U+1F600 sorts after U+FFFF here.
            if (a == emoji && b == ffff) expected = "0";
            if (a == ffff && b == emoji) expected = "1";
            // Deliberate difference: ToNumber(undefined) is 0 here, not NaN.
            if (a == "u:" || b == "u:") {
                const std::string zero = "n:0000000000000000";
                // Each undefined operand is replaced by the cell for 0.0, and the result of that
                // row is used. So undefined < 1 expects what Node gave for 0 < 1. A pair without a
                // row gives an empty text, which fails the comparison instead of passing
                // unnoticed.
                expected = ltTable["lt\t" + (a == "u:" ? zero : a) + "\t" + (b == "u:" ? zero : b)];
            }
        } else if (op == "typeof") {
            Val r;
            JS_TypeOf(r.v, nullptr, nullptr, 1, args.data());
            got = RValue_StringText(&r.v);
            // The expected name is itself an encoded cell. Its text is copied out before the
            // decoded value is freed.
            RValue e = FromFixture(expected);
            expected = RValue_StringText(&e);
            RValue_Free(&e);
        } else {
            // Number to string through the value routine (the full table is
            // checked against the layout rules in JSReference_test).
            if (x.val != 0 && (std::fabs(x.val) >= 1e21 || !std::isfinite(x.val))) continue;
            got = JSString(x);
            RValue e = FromFixture(expected);
            expected = RValue_StringText(&e);
            RValue_Free(&e);
        }
        EXPECT_EQ(got, expected) << op << " " << a << " " << b;
        ++checked;
    }
    // Rows left out by continue are not counted. The lower bound keeps a shortened or wrongly
    // split table from passing with hardly anything checked.
    EXPECT_GT(checked, 4000);
}
