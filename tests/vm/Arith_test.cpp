// Arithmetic, comparison, bitwise, logical and conversion instructions: one
// table per handler of (operands, mode) -> (result kind and value, or the
// exact error text), each case a small assembled program. A sentinel value
// pushed before the operands must come back intact, so a result slot of the
// wrong size shows up as a broken stack.
#include <cmath>
#include <cstring>
#include <string>

#include "VmTestUtil.h"
#include "core/ScriptArray.h"
#include "vm/VM_Vars.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace arith_test {

namespace {

// Carries the result from the running program back to the test: T_Show writes it, and Eval resets
// it before a run and returns it afterwards. Being shared by the whole file, it holds one result
// at a time, so a caller must copy it before the next Eval, which Eval's return by value does.
std::string g_shown;

// Prints a double with 15 digits when that text reads back as the same value, and with 17 when it
// does not. 0.1 stays "0.1", but 0.1 + 0.2 would print as "0.3", which is another double, so it
// becomes "0.30000000000000004". Expected texts in the tables must be written in this form.
std::string Real(double d) {
    // NaN has to leave first: it is unequal even to itself, so the read-back test below could not
    // succeed for it. The sign is kept, so a row that wants "r:nan" fails on a NaN with the sign
    // bit set.
    if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
    char b[64];
    std::snprintf(b, sizeof b, "%.15g", d);
    if (std::strtod(b, nullptr) != d) std::snprintf(b, sizeof b, "%.17g", d);
    // The two zeros compare equal, so the sign bit is what tells them apart. The rows that negate
    // 0 or take -0.0 mod 2 want "r:-0", not "r:0".
    if (d == 0 && std::signbit(d)) return "-0";
    return b;
}

// Puts the kind in front of the value, so a correct number of the wrong kind still fails a row:
// int32 7 is "i32:7" while real 7 is "r:7". A kind without its own case, such as an array or a
// pointer, is shown by its kind number alone.
std::string Describe(const RValue& v) {
    switch (v.Kind()) {
    case VALUE_REAL: return "r:" + Real(v.val);
    // A boolean is read from the double field and printed in full rather than as true or false,
    // because operations can leave other numbers in it: the tables expect "b:-1" from negating
    // true and "b:-2" from its bitwise complement.
    case VALUE_BOOL: return "b:" + Real(v.val);
    case VALUE_INT32: return "i32:" + std::to_string(v.v32);
    case VALUE_INT64: return "i64:" + std::to_string((long long)v.v64);
    // A string with null text is shown as "s:", the same as an empty one, since building a
    // std::string from a null pointer is not allowed.
    case VALUE_STRING: return std::string("s:") + (RValue_StringText(&v) ? RValue_StringText(&v) : "");
    case VALUE_UNDEFINED: return "u";
    default: return "kind" + std::to_string(v.Kind());
    }
}

// Recognises the marker by kind and text, so "#S#" must match the literal that Eval pushes, and no
// case may produce that text as its own result.
bool IsSentinel(const RValue& v) {
    return v.Kind() == VALUE_STRING && RValue_StringText(&v) && std::strcmp(RValue_StringText(&v), "#S#") == 0;
}

// Ends each test program: it receives the case's result and the marker, and records whichever of
// the two is not the marker. Looking in both slots keeps it independent of the order in which
// arguments arrive. If neither slot holds the marker, the operation took or left the wrong number
// of bytes and the values can't be relied on.
void T_Show(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitUndefined(&r);
    // The count is checked before args is touched, because the branches below read both slots.
    if (argc != 2) {
        g_shown = "BADARGS";
    } else if (IsSentinel(args[1])) {
        g_shown = Describe(args[0]);
    } else if (IsSentinel(args[0])) {
        g_shown = Describe(args[1]);
    } else {
        g_shown = "BADSTACK";
    }
}
// Makes an int32 script value, for which there is no direct push here: conv.i.v gives a real, as
// the Conv table shows. The argument is read as a double without a kind check, so the caller must
// pass a real that fits in an int32.
void T_I32(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RValue_InitInt32(&r, (int32_t)a[0].val); }
void T_I64(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RValue_InitInt64(&r, (int64_t)a[0].val); }
void T_Bool(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RValue_InitBool(&r, a[0].val != 0); }
void T_Undef(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitUndefined(&r); }
// The static cell gives the same address on each call, which is why the Compare table can expect
// two separately pushed pointers to be equal.
void T_Ptr(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    static int cell;
    RValue_InitPtr(&r, &cell);
}
void T_Ref(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitRef(&r, 1, 4); }
// Each call creates a new array, so two V_ARR values compare unequal, while one V_ARR copied with
// dup.v equals itself. The Compare table has a row for both.
void T_Arr(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitArray(&r, Array_Create()); }
void T_Nan(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&r, std::nan("")); }

// SetUp calls this before each test, but the builtins need registering once per process, so the
// static flag turns later calls into no-ops. It must have run before a program that names these
// functions is evaluated.
void RegisterOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    // The third argument agrees with the count written in the call.i instructions: 2 for t_show, 1
    // for the converters, 0 for the constant makers. Change both together.
    Builtin_Register("t_show", T_Show, 2, 0);
    Builtin_Register("t_i32", T_I32, 1, 0);
    Builtin_Register("t_i64", T_I64, 1, 0);
    Builtin_Register("t_bool", T_Bool, 1, 0);
    Builtin_Register("t_undef", T_Undef, 0, 0);
    Builtin_Register("t_ptr", T_Ptr, 0, 0);
    Builtin_Register("t_ref", T_Ref, 0, 0);
    Builtin_Register("t_arr", T_Arr, 0, 0);
    Builtin_Register("t_nan", T_Nan, 0, 0);
}

// One table row. Both pointers refer to string literals, so nothing has to be freed. The body is
// placed between the marker push and the call of t_show with two arguments, which is why it must
// leave exactly one script value unless it is meant to throw.
struct Case {
    const char* body;  // leaves one script value on the stack
    const char* want;  // "r:3", "i32:-1", "s:ab", ... or "E:<message text>"
};

// Script values of each kind, pushed as v.
#define V_I32(n) "push.d " #n "\n conv.d.v\n call.i t_i32 1\n"
// The number is turned into text and pushed as a double before the conversion, so it is exact only
// where a double is: 4294967296 survives, but 9223372036854775807 would not. Rows at the int64
// limits use push.l for that reason.
#define V_I64(n) "push.d " #n "\n conv.d.v\n call.i t_i64 1\n"
#define V_BOOL(n) "push.d " #n "\n conv.d.v\n call.i t_bool 1\n"
// The argument is pasted as text, so the assembler and not the C++ compiler reads the number;
// V_REAL(-0.0) keeps its sign this way. The closing line break lets macros and literals be written
// side by side, as in V_REAL(1) V_REAL(2) "add.v.v".
#define V_REAL(n) "push.d " #n "\n conv.d.v\n"
// The argument must be a string literal, because the text is joined to its neighbours by the
// compiler.
#define V_STR(t) "push.s \"" t "\"\n conv.s.v\n"
#define V_UNDEF "call.i t_undef 0\n"
#define V_PTR "call.i t_ptr 0\n"
#define V_REF "call.i t_ref 0\n"
#define V_ARR "call.i t_arr 0\n"
#define V_NAN "call.i t_nan 0\n"

// Fixture shared by the tables: Check walks the rows, Eval runs one of them as a whole program,
// and T_Show or the exception handler supplies the text to compare.
class ArithTest : public VmTest {
protected:
    void SetUp() override {
        VmTest::SetUp();
        RegisterOnce();
        // Comparison results depend on this global, so it is set anew for each test. With it 1
        // equals 1.000005, but not 1.00001, whose difference from 1 comes out slightly above the
        // limit in double arithmetic.
        g_CompareEpsilon = 0.00001;
    }
    // The epsilon outlives the fixture, so it is put back here; otherwise the 1e-11 set by one
    // test would reach tests outside this class.
    void TearDown() override {
        g_CompareEpsilon = 0.00001;
        VmTest::TearDown();
    }
    // Wraps the body in a complete program, runs it and returns what came out: a described value,
    // "E:" and a message if the script threw, or "ASM:" and a message if the text did not
    // assemble. For V_I32(5) "neg.v" the program pushes the marker, makes int32 5, negates it and
    // hands both values to t_show, giving "i32:-5".
    std::string Eval(const std::string& body) {
        std::string src = "\n.code main\n push.s \"#S#\"\n conv.s.v\n " + body + "\n call.i t_show 2\n popz.v\n.end\n";
        std::string err;
        // The separate prefix keeps a mistake in a row's assembly from passing as an expected
        // script error, since Check treats "E:" texts alone as errors.
        if (!prog.Load(src, &err)) return "ASM:" + err;
        // Clears the previous row's result. If the program neither reaches t_show nor throws, this
        // text is returned and the row fails instead of matching a stale value.
        g_shown = "NOTHING";
        RValue r;
        // Must come before the run: when an exception cuts the run short, the release below still
        // needs a valid value to work on.
        RValue_InitUndefined(&r);
        try {
            prog.Run("main", &r);
        } catch (ZQKNLException& e) {
            // Replaces whatever was recorded, so a throw always decides the outcome. Exceptions of
            // other types are not caught here and reach the test framework.
            g_shown = "E:" + VmTest_ErrorMessage(e);
        }
        RValue_Release(&r);
        return g_shown;
    }
    // Uses EXPECT checks, so a failing row is reported with its body and the remaining rows still
    // run.
    void Check(const Case* cases, size_t n) {
        for (size_t i = 0; i < n; i++) {
            std::string got = Eval(cases[i].body);
            std::string want = cases[i].want;
            // rfind with position 0 tests for a prefix. When both sides are errors, the expected
            // message, without its "E:", need only occur somewhere in the actual one. If just one
            // side is an error, the exact comparison below fails and shows both texts.
            if (want.rfind("E:", 0) == 0 && got.rfind("E:", 0) == 0) {
                // Script exceptions arrive wrapped in the unhandled-exception report.
                EXPECT_NE(got.find(want.substr(2)), std::string::npos) << cases[i].body << "\n got " << got;
            } else {
                EXPECT_EQ(got, want) << cases[i].body;
            }
        }
    }
};

// The argument must be a real array, as the tables are; given a pointer, the division would yield
// a wrong row count.
#define CHECK_TABLE(t) Check(t, sizeof(t) / sizeof(t[0]))

// In a suffix such as add.d.v the first letter is the top of the stack and the second the value
// below it. The number in an error text follows the same order: an array below gives ":2:", a
// pointer on top ":1:". Int32 sums wrap, and an int64 operand widens them. Without a mode, real 2
// plus "2.7" is 4, as the text counts as 2; mode=1 joins 1 and "2" to "12"; mode=2 turns "3" into
// a number, so adding 4 gives 7.
TEST_F(ArithTest, Add) {
    const Case t[] = {
        {"push.d 0.1\n push.d 0.2\n add.d.d\n conv.d.v", "r:0.30000000000000004"},
        {V_REAL(0.1) "push.d 0.2\n add.d.v", "r:0.30000000000000004"},
        {"push.i 2147483647\n push.i.e 1\n add.i.i\n conv.i.v\n call.i t_i32 1", "i32:-2147483648"},
        {V_I32(2147483647) V_I32(1) "add.v.v", "i32:-2147483648"},
        {V_I32(2147483647) "push.l 1\n add.l.v", "i64:2147483648"},
        {"push.l 9223372036854775807\n push.l 1\n add.l.l\n conv.l.v", "i64:-9223372036854775808"},
        {V_I32(5) V_REAL(0.5) "add.v.v", "r:5.5"},
        {V_STR("ab") V_STR("cd") "add.v.v", "s:abcd"},
        {"push.s \"ab\"\n push.s \"\"\n add.s.s\n conv.s.v", "s:ab"},
        {V_REAL(2) V_STR("2.7") "add.v.v", "r:4"},
        {V_I32(2) V_STR("40") "add.v.v", "i32:42"},
        {V_I64(2) V_STR("0b101") "add.v.v", "i64:7"},
        {V_STR("a") V_REAL(1) "add.v.v", "E:DoAdd :: Execution Error"},
        {"push.b 1\n push.i.e 1\n add.i.b\n conv.i.v", "E:DoAdd :: Execution Error"},
        {V_ARR V_REAL(1) "add.v.v", "E:DoAdd :2: illegal array use"},
        {V_REAL(1) V_PTR "add.v.v", "E:DoAdd :1: illegal pointer use"},
        {V_REAL(1) V_UNDEF "add.v.v", "E:DoAdd :1: undefined value"},
        {V_REF V_REAL(1) "add.v.v", "E:DoAdd :2: Malformed variable"},
        // script addition
        {V_REAL(1) V_STR("2") "add.v.v mode=1", "s:12"},
        {V_BOOL(1) V_REAL(1) "add.v.v mode=1", "r:2"},
        {V_I32(3) V_I32(4) "add.v.v mode=1", "r:7"},
        {V_STR("3") V_REAL(4) "add.v.v mode=2", "r:7"},
        {V_STR("x") V_REAL(4) "add.v.v mode=2", "r:nan"},
        {V_REAL(1) V_REAL(2) "add.v.v mode=3", "r:3"},
    };
    CHECK_TABLE(t);
}

// The upper value is taken from, or divides, the lower one: 3 then 5 gives -2. Repetition wants
// the count below and typed text on top, and cuts 2.9 to 2; a negative count gives an empty
// string. Integer division truncates, so -7 / 2 is -3, and dividing by zero throws unless a real
// is involved, which gives infinity. The lowest integer divided by -1 has no representable result
// and is undefined in C++, so the handler must settle it without plain division; the rows expect
// the lowest integer back.
TEST_F(ArithTest, SubMulDiv) {
    const Case t[] = {
        {"push.i.e 3\n push.i.e 5\n sub.i.i\n conv.i.v", "r:-2"},
        {V_I32(3) V_I32(5) "sub.v.v", "i32:-2"},
        {"push.i -2147483648\n push.i.e 1\n sub.i.i\n conv.i.v\n call.i t_i32 1", "i32:2147483647"},
        {V_STR("10") V_REAL(4) "sub.v.v", "r:6"},
        {"push.s \"10\"\n push.d 4\n sub.d.s\n conv.d.v", "r:6"},
        // a failed text conversion reports first (its own text), then the handler's
        {V_STR("ten") V_REAL(4) "sub.v.v", "E:unable to convert string \"ten\" to float"},
        {V_REAL(1) V_UNDEF "sub.v.v", "E:DoSub :1: undefined value"},
        {V_UNDEF V_REAL(1) "sub.v.v", "E:DoSub :2: undefined value"},
        {"push.b 1\n push.d 1\n sub.d.b\n conv.d.v", "E:DoSub:: Execution Error"},
        {V_STR("a") V_REAL(1) "sub.v.v mode=1", "r:nan"},
        {V_UNDEF V_REAL(1) "sub.v.v mode=1", "r:-1"},
        {V_REAL(7) V_REAL(2) "sub.v.v mode=2", "r:5"},
        // mul and repetition
        {V_I32(65536) V_I32(65536) "mul.v.v", "i32:0"},
        {V_I64(4294967296) V_I32(3) "mul.v.v", "i64:12884901888"},
        {"push.i.e 3\n push.s \"ab\"\n mul.s.i\n conv.s.v", "s:ababab"},
        {"push.d 2.9\n push.s \"ab\"\n mul.s.d\n conv.s.v", "s:abab"},
        {"push.i.e -1\n push.s \"ab\"\n mul.s.i\n conv.s.v", "s:"},
        {"push.i 2000000000\n push.s \"ab\"\n mul.s.i\n conv.s.v", "E:DoMul :: Execution Error - string too long"},
        {"push.d 1e300\n push.s \"xy\"\n mul.s.d\n conv.s.v", "E:DoMul :: Execution Error - string too long"},
        {V_STR("ab") V_REAL(3) "mul.v.v", "E:DoMul :: Execution Error"},
        {V_STR("ab") V_STR("ab") "mul.v.v", "E:DoMul :: Execution Error"},
        {V_ARR V_REAL(3) "mul.v.v", "E:illegal array use"},
        {V_REF V_REAL(3) "mul.v.v", "E:Variable is malformed"},
        {V_STR("3") V_STR("4") "mul.v.v mode=1", "r:12"},
        // div
        {"push.i.e 7\n push.i.e 2\n div.i.i\n conv.i.v", "r:3"},
        {V_I32(-7) V_I32(2) "div.v.v", "i32:-3"},
        {V_I64(-7) V_I32(2) "div.v.v", "i64:-3"},
        {"push.i -2147483648\n push.i.e -1\n div.i.i\n conv.i.v", "r:-2147483648"},
        {"push.l -9223372036854775808\n push.l -1\n div.l.l\n conv.l.v", "i64:-9223372036854775808"},
        {"push.d 1\n push.d 0\n div.d.d\n conv.d.v", "r:inf"},
        {"push.d -1\n push.d 0\n div.d.d\n conv.d.v", "r:-inf"},
        {V_REAL(1) V_I32(0) "div.v.v", "r:inf"},
        {"push.i.e 1\n push.i.e 0\n div.i.i\n conv.i.v", "E:DoDiv :: Divide by zero"},
        {V_I64(1) V_I64(0) "div.v.v", "E:DoDiv :: Divide by zero"},
        {V_REAL(1) V_STR("x") "div.v.v", "E:unable to convert string \"x\" to float"},
        
        {V_STR("9") V_STR("3") "div.v.v", "r:3"},
        {V_REAL(1) V_REAL(0) "div.v.v mode=1", "r:inf"},
    };
    CHECK_TABLE(t);
}

TEST_F(ArithTest, RemAndMod) {
    const Case t[] = {
        {"push.d 7.9\n push.d 2.5\n rem.d.d\n conv.d.v", "r:3"},
        {"push.d -7.9\n push.i.e 2\n rem.i.d\n conv.d.v", "r:-3"},
        {"push.d 7.9\n push.l 2\n rem.l.d\n conv.l.v", "i64:3"},
        {"push.i.e 7\n push.d 2.9\n rem.d.i\n conv.d.v", "r:3"},
        {"push.i.e -7\n push.i.e 2\n rem.i.i\n conv.i.v", "r:-3"},
        {V_I32(-7) V_I32(2) "rem.v.v", "i32:-3"},
        {"push.i -2147483648\n push.i.e -1\n rem.i.i\n conv.i.v", "r:-2147483648"},
        {"push.d 1\n push.d 0.5\n rem.d.d\n conv.d.v", "E:DoRem :: Divide by zero"},
        {"push.i.e 1\n push.i.e 0\n rem.i.i\n conv.i.v", "E:DoRem :: Divide by zero"},
        
        // mod
        {"push.i.e -7\n push.i.e 3\n mod.i.i\n conv.i.v", "r:-1"},
        {V_I32(7) V_I32(-3) "mod.v.v", "i32:1"},
        {V_I64(-7) V_I32(3) "mod.v.v", "i64:-1"},
        {"push.i -2147483648\n push.i.e -1\n mod.i.i\n conv.i.v", "r:0"},
        {"push.l -9223372036854775808\n push.l -1\n mod.l.l\n conv.l.v", "i64:0"},
        {"push.d 5.5\n push.i.e 2\n mod.i.d\n conv.d.v", "r:1.5"},
        {"push.d -5.5\n push.d 2\n mod.d.d\n conv.d.v", "r:-1.5"},
        {"push.d 5\n push.d 1e-11\n mod.d.d\n conv.d.v", "E:DoMod :: Divide by zero"},
        {"push.d 5\n push.d 1e-9\n mod.d.d\n conv.d.v", "r:9.9999968859204277e-10"},
        {"push.i.e 5\n push.i.e 0\n mod.i.i\n conv.i.v", "E:DoMod :: Divide by zero"},
        // a real value by a typed constant or a second value: the quick
        // forms give the general route's results, and hand every divisor it
        // calls zero and every other kind back to it
        {V_REAL(7.5) "push.d 2\n mod.d.v", "r:1.5"},
        {V_REAL(-7.5) "push.d 2\n mod.d.v", "r:-1.5"},
        {V_REAL(-0.0) "push.d 2\n mod.d.v", "r:-0"},
        {V_REAL(5) "push.d -1e-9\n mod.d.v", "r:9.9999968859204277e-10"},
        {V_REAL(5) "push.d 1e-11\n mod.d.v", "E:DoMod :: Divide by zero"},
        {V_REAL(5) "push.d -0.0\n mod.d.v", "E:DoMod :: Divide by zero"},
        {V_REAL(5) "push.d inf\n mod.d.v", "r:5"},
        {V_REAL(7) "push.i.e -3\n mod.i.v", "r:1"},
        {V_REAL(-7.25) "push.i 4\n mod.i.v", "r:-3.25"},
        {V_REAL(5) "push.i.e 0\n mod.i.v", "E:DoMod :: Divide by zero"},
        {V_I32(7) "push.d 2\n mod.d.v", "r:1"},
        {V_I64(-7) "push.i.e 3\n mod.i.v", "i64:-1"},
        {V_STR("7") "push.d 2\n mod.d.v", "r:1"},
        {V_REAL(6.5) V_REAL(2) "mod.v.v", "r:0.5"},
        {V_REAL(5) V_REAL(1e-11) "mod.v.v", "E:DoMod :: Divide by zero"},
        {V_REAL(5) V_I32(3) "mod.v.v", "r:2"},
        {V_I32(5) V_REAL(3) "mod.v.v", "r:2"},
        
        {V_REAL(5) V_REAL(0) "mod.v.v mode=1", "r:nan"},
        {V_REAL(0) V_REAL(5) "mod.v.v mode=1", "r:0"},
        {V_REAL(-5) V_REAL(3) "mod.v.v mode=1", "r:-2"},
        {V_REAL(5) "push.d inf\n conv.d.v\n mod.v.v mode=1", "r:5"},
    };
    CHECK_TABLE(t);
}

// A typed boolean comes out as an integer, hence conv.i.v after neg.b, while a boolean script
// value keeps its kind. neg.s already leaves a script value, so those rows need no conversion.
// Negating the lowest integer returns it unchanged. mode=1 negates after converting text to a
// number; mode=2 converts without changing the sign, so "4" stays 4.
TEST_F(ArithTest, Neg) {
    const Case t[] = {
        {"push.d 0\n neg.d\n conv.d.v", "r:-0"},
        {"push.i -2147483648\n neg.i\n conv.i.v", "r:-2147483648"},
        {"push.l -9223372036854775808\n neg.l\n conv.l.v", "i64:-9223372036854775808"},
        {"push.b 1\n neg.b\n conv.i.v", "r:-1"},
        {V_I32(5) "neg.v", "i32:-5"},
        {V_I64(5) "neg.v", "i64:-5"},
        {V_BOOL(1) "neg.v", "b:-1"},
        {V_STR("3") "neg.v", "r:-3"},
        {"push.s \"3\"\n neg.s", "r:-3"},
        {"push.s \"x\"\n neg.s", "E:DoNeg :: Execution Engine - Cannot operate on string type"},
        {V_REF "neg.v", "E:DoNeg :1: illegal reference use"},
        {V_UNDEF "neg.v", "E:DoNeg :1: undefined value"},
        {V_ARR "neg.v", "E:DoNeg :1: illegal array use"},
        {V_STR("4") "neg.v mode=1", "r:-4"},
        {V_NAN "neg.v mode=1", "r:nan"},
        {V_STR("4") "neg.v mode=2", "r:4"},
    };
    CHECK_TABLE(t);
}

// Nearness is settled before order: 1 and 1.000001 are equal, so lt is false and ge true. NaN does
// not follow IEEE rules in the plain kinds: gt is true and ne false, while the script kind sle
// gives false. Text that is no number is simply unequal to 10 but makes lt throw. leq and lne
// convert, so "10" matches 10; seq and sne also look at the kind, so it does not. For in, the name
// lies below the struct.
TEST_F(ArithTest, Compare) {
    const Case t[] = {
        {"push.d 0.1\n push.d 0.2\n add.d.d\n push.d 0.3\n set.d.d eq\n conv.b.v", "b:1"},
        {"push.d 1\n push.d 1.000005\n set.d.d eq\n conv.b.v", "b:1"},
        {"push.d 1\n push.d 1.00001\n set.d.d eq\n conv.b.v", "b:0"},
        {"push.d 1\n push.d 1.000001\n set.d.d lt\n conv.b.v", "b:0"},
        {V_REAL(1) V_REAL(1.000001) "set.v.v lt\n conv.b.v", "b:0"},
        {V_REAL(1) V_REAL(1.000001) "set.v.v ge\n conv.b.v", "b:1"},
        {V_I32(3) V_I64(3) "set.v.v eq\n conv.b.v", "b:1"},
        {V_I32(-1) V_I32(0) "set.v.v lt\n conv.b.v", "b:1"},
        {"push.i.e -1\n push.i.e 0\n set.i.i lt\n conv.b.v", "b:1"},
        {V_BOOL(1) V_REAL(1) "set.v.v eq\n conv.b.v", "b:1"},
        {"push.b 1\n push.d 1.9\n set.d.b eq\n conv.b.v", "b:1"},
        {"push.s \"abc\"\n push.s \"abd\"\n set.s.s lt\n conv.b.v", "b:1"},
        {V_STR("abc") V_STR("abc") "set.v.v eq\n conv.b.v", "b:1"},
        {"push.s \"10\"\n push.i.e 10\n set.i.s eq\n conv.b.v", "b:1"},
        {"push.s \"ten\"\n push.i.e 10\n set.i.s eq\n conv.b.v", "b:0"},
        {"push.s \"ten\"\n push.i.e 10\n set.i.s ne\n conv.b.v", "b:1"},
        {V_STR("ten") V_REAL(10) "set.v.v lt\n conv.b.v", "E:unable to convert string \"ten\" to float"},
        {V_UNDEF V_UNDEF "set.v.v eq\n conv.b.v", "b:1"},
        {V_UNDEF V_REAL(0) "set.v.v eq\n conv.b.v", "b:0"},
        {V_UNDEF V_REAL(0) "set.v.v ne\n conv.b.v", "b:1"},
        {V_REAL(0) V_UNDEF "set.v.v lt\n conv.b.v", "b:0"},
        {V_ARR V_REAL(1) "set.v.v lt\n conv.b.v", "E:illegal array use"},
        {V_ARR V_ARR "set.v.v eq\n conv.b.v", "b:0"},
        {V_ARR "dup.v 0\n set.v.v eq\n conv.b.v", "b:1"},
        {V_NAN "dup.v 0\n set.v.v eq\n conv.b.v", "b:0"},
        {V_NAN "dup.v 0\n set.v.v gt\n conv.b.v", "b:1"},
        {V_NAN V_REAL(1) "set.v.v ne\n conv.b.v", "b:0"},
        {"push.d inf\n push.d inf\n set.d.d eq\n conv.b.v", "b:1"},
        {V_REAL(1) "push.i.e 1\n set.i.v eq\n conv.b.v", "b:1"},
        {V_NAN "push.i.e 1\n set.i.v ne\n conv.b.v", "b:0"},
        {"push.f 1.5\n push.d 1.5\n set.d.f eq\n conv.b.v", "b:0"},
        {"push.f 1.5\n push.d 1.5\n set.d.f ne\n conv.b.v", "b:1"},
        {V_PTR V_PTR "set.v.v eq\n conv.b.v", "b:1"},
        {V_PTR V_REAL(1) "set.v.v eq\n conv.b.v", "b:0"},
        {"call.i test_struct 0\n" V_REAL(1) "set.v.v eq\n conv.b.v", "b:0"},
        // the kind is bits 8-11: bits 12-15 of the word do not change it
        {"push.d 1\n push.d 1\n set.d.d 0xF3\n conv.b.v", "b:1"},
        {"push.i.e 1\n push.i.e 2\n set.i.i 0x31\n conv.b.v", "b:1"},
        {V_REAL(1) V_REAL(1) "set.v.v 0x24\n conv.b.v", "b:0"},
        // script kinds
        {V_REAL(1) V_REAL(2) "set.v.v slt\n conv.b.v", "b:1"},
        {V_REAL(2) V_REAL(1) "set.v.v sgt\n conv.b.v", "b:1"},
        {V_NAN V_REAL(1) "set.v.v sle\n conv.b.v", "b:0"},
        {V_REAL(2) V_REAL(2) "set.v.v sge\n conv.b.v", "b:1"},
        {V_STR("10") V_REAL(10) "set.v.v leq\n conv.b.v", "b:1"},
        {V_STR("10") V_REAL(10) "set.v.v lne\n conv.b.v", "b:0"},
        {V_STR("10") V_REAL(10) "set.v.v seq\n conv.b.v", "b:0"},
        {V_STR("10") V_REAL(10) "set.v.v sne\n conv.b.v", "b:1"},
        {V_STR("name") "push.s \"q\"\n conv.s.v\n call.i test_struct 1\n set.v.v in\n conv.b.v", "b:1"},
        // A name no other test makes a variable name, so the answer does not
        // hang on which tests ran first.
        {V_STR("arith_unknown_member") "push.s \"q\"\n conv.s.v\n call.i test_struct 1\n set.v.v in\n conv.b.v", "b:0"},
        // A name every game knows (a builtin variable) that the struct lacks;
        // asking must not add it.
        {V_STR("x") "push.s \"q\"\n conv.s.v\n call.i test_struct 1\n set.v.v in\n conv.b.v", "b:0"},
        {V_STR("speed") "push.s \"q\"\n conv.s.v\n call.i test_struct 1\n set.v.v in\n conv.b.v", "b:0"},
        // A member named like a builtin variable is stored under that id and
        // found by name.
        {V_STR("speed") "push.s \"speed\"\n conv.s.v\n push.s \"q\"\n conv.s.v\n call.i test_struct 2\n set.v.v in\n conv.b.v", "b:1"},
        {V_STR("x") V_REAL(1) "set.v.v in\n conv.b.v", "E:right-hand side of in operator must be an object"},
    };
    CHECK_TABLE(t);
}

TEST_F(ArithTest, CompareEpsilonZeroBecomesTiny) {
    // Set in the body because SetUp has just restored the usual value. A difference of 5e-6 now
    // separates two numbers, while one of 1e-12 still counts as equal.
    g_CompareEpsilon = 1e-11;
    const Case t[] = {
        {"push.d 1\n push.d 1.000005\n set.d.d eq\n conv.b.v", "b:0"},
        {"push.d 1\n push.d 1.000000000001\n set.d.d eq\n conv.b.v", "b:1"},
    };
    CHECK_TABLE(t);
}

// Real operands lose their fraction first, so 12.9 and 10.2 give 12 & 10 = 8. Shift counts wrap at
// the width in use: an int32 shifted by 33 moves 33 - 32 = 1 place, an int64 by 65 also 1, while
// two reals work in 64 bits and reach 8589934592. The unsigned flag shifts in zeros, turning int32
// -8 into 4294967288 / 2 = 2147483644. not.b flips a typed boolean, but not.v on a boolean
// complements its bits; mode=1 tests for truth instead.
TEST_F(ArithTest, Bitwise) {
    const Case t[] = {
        {"push.i.e 12\n push.i.e 10\n and.i.i\n conv.i.v", "r:8"},
        {V_I32(12) V_I32(10) "and.v.v", "i32:8"},
        {"push.d 12.9\n push.d 10.2\n and.d.d\n conv.d.v", "r:8"},
        {"push.b 0\n push.b 1\n or.b.b\n conv.b.v", "b:1"},
        {"push.b 1\n push.b 1\n xor.b.b\n conv.b.v", "b:0"},
        {"push.d 3\n push.b 1\n and.b.d\n conv.d.v", "r:1"},
        {"push.d 3\n push.b 1\n xor.b.d\n conv.d.v", "E:DoXor :: Execution Error"},
        {"push.i.e 3\n push.b 1\n or.b.i\n conv.i.v", "E:DoOr :: Execution Error"},
        {V_I32(-1) V_I64(4294967296) "and.v.v", "i64:4294967296"},
        {V_STR("6") V_REAL(3) "xor.v.v", "r:5"},
        {V_STR("q") V_REAL(3) "xor.v.v", "E:unable to convert string \"q\" to float"},
        {V_UNDEF V_REAL(3) "or.v.v", "E:DoOr :2: undefined value"},
        {V_REAL(3) V_PTR "and.v.v", "E:DoAnd :1: illegal pointer use"},
        {V_REAL(5) V_STR("3") "and.v.v mode=1", "r:1"},
        {V_REAL(5) V_STR("3") "or.v.v mode=1", "r:7"},
        {V_REAL(12.7) V_REAL(-6) "and.v.v mode=1", "r:8"},
        {V_REAL(6) V_REAL(3) "xor.v.v mode=1", "r:5"},
        // shifts
        {"push.i.e 1\n push.i.e 33\n shl.i.i\n conv.i.v", "r:2"},
        {"push.d 1\n push.d 33\n shl.d.d\n conv.d.v", "r:8589934592"},
        {"push.l 1\n push.i.e 65\n shl.i.l\n conv.l.v", "i64:2"},
        {"push.i.e 1\n push.d 33\n shl.d.i\n conv.d.v", "r:2"},
        {"push.i.e 1\n push.l 33\n shl.l.i\n conv.l.v", "i64:8589934592"},
        {"push.i.e -8\n push.i.e 1\n shr.i.i\n conv.i.v", "r:-4"},
        {"push.d -8\n push.d 1\n shr.d.d\n conv.d.v", "r:-4"},
        {"push.i.e -8\n push.i.e 1\n shr.i.i unsigned\n conv.i.v", "r:2147483644"},
        {"push.l -8\n push.i.e 1\n shr.i.l unsigned\n conv.l.v", "i64:9223372036854775804"},
        {V_I32(1) V_I32(31) "shl.v.v", "i32:-2147483648"},
        {V_ARR V_REAL(1) "shl.v.v", "E:DoShl :2: illegal array use"},
        {V_REAL(1) V_ARR "shl.v.v", "E:DoShl :: illegal array use"},
        {V_REAL(1) V_ARR "shr.v.v", "E:DoShr :1: illegal array use"},
        {V_REAL(-1) V_REAL(28) "shr.v.v mode=1 unsigned", "r:15"},
        {V_REAL(-1) V_REAL(28) "shr.v.v mode=1", "r:-1"},
        {V_REAL(1) V_REAL(33) "shl.v.v mode=1", "r:2"},
        // not
        {"push.b 0\n not.b\n conv.b.v", "b:1"},
        {"push.i.e 0\n not.i\n conv.i.v", "r:-1"},
        {"push.l 0\n not.l\n conv.l.v", "i64:-1"},
        {"push.d 5.7\n not.d\n conv.d.v", "r:-6"},
        {V_I32(0) "not.v", "i32:-1"},
        {V_BOOL(1) "not.v", "b:-2"},
        {V_STR("5") "not.v", "r:-6"},
        {"push.s \"5\"\n not.s", "r:-6"},
        {V_STR("q") "not.v", "E:DoNot :: Execution Engine - Cannot operate on string type"},
        {V_ARR "not.v", "E:DoNot :: illegal array use"},
        {V_UNDEF "not.v", "E:DoNot :: Malformed variable"},
        {V_STR("") "not.v mode=1\n conv.b.v", "b:1"},
        {V_STR("x") "not.v mode=1\n conv.b.v", "b:0"},
        {V_REAL(5) "not.v mode=2", "r:-6"},
    };
    CHECK_TABLE(t);
}

// A number is true only above 0.5, so 0.5 and -3 are false. Narrowing differs by source: a real
// too large for int32 stops at 2147483647, while an int64 keeps its low 32 bits, so 4294967297
// becomes 1. Reals turn into text with six significant digits. conv.v.v turns int32 7 into a real.
// In mode=1 non-empty text is true, even "0"; with mode=2 conv.v.d leaves a script value, so no
// conversion follows it.
TEST_F(ArithTest, Conv) {
    const Case t[] = {
        {"push.d 0.5\n conv.d.b\n conv.b.v", "b:0"},
        {"push.d 0.50001\n conv.d.b\n conv.b.v", "b:1"},
        {V_NAN "conv.v.b\n conv.b.v", "b:0"},
        {"push.i.e -3\n conv.i.b\n conv.b.v", "b:0"},
        {"push.s \"True\"\n conv.s.b\n conv.b.v", "b:1"},
        {"push.s \"yes\"\n conv.s.b\n conv.b.v", "E:unable to convert string \"yes\" to bool"},
        {"push.d 0.1\n conv.d.s\n conv.s.v", "s:0.1"},
        {"push.d 1234567\n conv.d.s\n conv.s.v", "s:1.23457e+06"},
        {"push.l -5\n conv.l.s\n conv.s.v", "s:-5"},
        {"push.i.e -5\n conv.i.s\n conv.s.v", "s:-5"},
        {"push.b 1\n conv.b.s\n conv.s.v", "s:true"},
        {"push.b 0\n conv.b.s\n conv.s.v", "s:false"},
        {"push.f 0.5\n conv.f.s\n conv.s.v", "s:0.5"},
        {"push.i.e 7\n conv.i.v", "r:7"},
        {V_I32(7) "conv.v.d\n conv.d.v", "r:7"},
        {V_I32(7) "conv.v.v", "r:7"},
        {"push.l 7\n conv.l.v", "i64:7"},
        {"push.d -2.9\n conv.d.i\n conv.i.v", "r:-2"},
        {"push.d 1e30\n conv.d.i\n conv.i.v", "r:2147483647"},
        {"push.d -2.9\n conv.d.l\n conv.l.v", "i64:-2"},
        {"push.l 4294967297\n conv.l.i\n conv.i.v", "r:1"},
        {"push.s \"0b101\"\n conv.s.i\n conv.i.v", "r:5"},
        {"push.s \"12\"\n conv.s.l\n conv.l.v", "i64:12"},
        {"push.s \"2.5\"\n conv.s.d\n conv.d.v", "r:2.5"},
        {"push.s \"x1\"\n conv.s.l\n conv.l.v", "E:unable to convert string \"x1\" to int64"},
        {"push.b 1\n conv.b.d\n conv.d.v", "r:1"},
        {"push.d 1.25\n conv.d.f\n conv.f.v", "r:1.25"},
        {V_STR("4") "conv.v.i\n conv.i.v", "r:4"},
        {V_I64(9) "conv.v.s\n conv.s.v", "s:9"},
        {V_UNDEF "conv.v.b\n conv.b.v", "b:0"},
        {V_UNDEF "conv.v.d\n conv.d.v", "E:DoConv :1: illegal undefined/null use"},
        {V_ARR "conv.v.d\n conv.d.v", "E:DoConv :1: illegal array use"},
        // script modes
        {V_STR("") "conv.v.b mode=1\n conv.b.v", "b:0"},
        {V_STR("0") "conv.v.b mode=1\n conv.b.v", "b:1"},
        {V_STR("12") "conv.v.d mode=2", "r:12"},
        {V_UNDEF "conv.v.d mode=2", "r:0"},
    };
    CHECK_TABLE(t);
}

// The specialised handlers chosen at decoding (add.i.i, set.v.v, ...) and the
// general handlers must agree: the same operation is run once through the
// specialised form and once in a spelling that takes the general one.
TEST_F(ArithTest, FastPathsAgreeWithGeneralPaths) {
    // Each pair differs only in spelling. Arithmetic rows add a mode that should not alter the
    // result: 3 for add, since mode=2 would convert text to numbers, and 2 for sub and mul.
    // Comparison rows give the kind as a number with an extra bit set: 17 is 16 + 1, where 1 is
    // lt, and 19 is 16 + 3, where 3 is eq.
    const struct {
        const char* fast;
        const char* general;
    } t[] = {
        {"push.i 2147483647\n push.i.e 5\n add.i.i\n conv.i.v", "push.i 2147483647\n push.i.e 5\n add.i.i mode=3\n conv.i.v"},
        {"push.i -2147483648\n push.i.e 5\n sub.i.i\n conv.i.v", "push.i -2147483648\n push.i.e 5\n sub.i.i mode=2\n conv.i.v"},
        {"push.d 0.1\n push.d 0.7\n add.d.d\n conv.d.v", "push.d 0.1\n push.d 0.7\n add.d.d mode=3\n conv.d.v"},
        {"push.d 0.1\n push.d 0.7\n sub.d.d\n conv.d.v", "push.d 0.1\n push.d 0.7\n sub.d.d mode=2\n conv.d.v"},
        {V_REAL(0.1) V_REAL(0.7) "add.v.v", V_REAL(0.1) V_REAL(0.7) "add.v.v mode=3"},
        {V_REAL(0.1) V_REAL(0.7) "sub.v.v", V_REAL(0.1) V_REAL(0.7) "sub.v.v mode=2"},
        {V_REAL(0.1) V_REAL(0.7) "mul.v.v", V_REAL(0.1) V_REAL(0.7) "mul.v.v mode=2"},
        {V_I32(3) V_I32(4) "add.v.v", V_I32(3) V_I32(4) "add.v.v mode=3"},
        {V_STR("a") V_STR("b") "add.v.v", V_STR("a") V_STR("b") "add.v.v mode=3"},
        {V_REAL(2.5) "push.i.e 3\n add.i.v", V_REAL(2.5) "push.i.e 3\n add.i.v mode=3"},
        {V_REAL(2.5) "push.i.e 3\n sub.i.v", V_REAL(2.5) "push.i.e 3\n sub.i.v mode=2"},
        {V_REAL(2.5) "push.i.e 3\n mul.i.v", V_REAL(2.5) "push.i.e 3\n mul.i.v mode=2"},
        {V_I64(2) "push.i.e 3\n mul.i.v", V_I64(2) "push.i.e 3\n mul.i.v mode=2"},
        {V_I32(4) "push.i.e 3\n add.i.v", V_I32(4) "push.i.e 3\n add.i.v mode=3"},
        {"push.i.e -1\n push.i.e 0\n set.i.i lt\n conv.b.v", "push.i.e -1\n push.i.e 0\n set.i.i 17\n conv.b.v"},
        {"push.i.e 4\n push.i.e 4\n set.i.i ge\n conv.b.v", "push.i.e 4\n push.i.e 4\n set.i.i 21\n conv.b.v"},
        {V_REAL(1) V_REAL(1.000005) "set.v.v eq\n conv.b.v", V_REAL(1) V_REAL(1.000005) "set.v.v 19\n conv.b.v"},
        {V_REAL(1) V_REAL(1.000005) "set.v.v gt\n conv.b.v", V_REAL(1) V_REAL(1.000005) "set.v.v 22\n conv.b.v"},
        {V_NAN V_NAN "set.v.v gt\n conv.b.v", V_NAN V_NAN "set.v.v 22\n conv.b.v"},
        {V_REAL(1.000001) "push.i.e 1\n set.i.v eq\n conv.b.v", V_REAL(1.000001) "push.i.e 1\n set.i.v 19\n conv.b.v"},
        {"push.i.e -9\n conv.i.v", "push.i.e -9\n conv.i.v #0x400"},
    };
    for (const auto& c : t) {
        std::string a = Eval(c.fast), b = Eval(c.general);
        EXPECT_EQ(a, b) << c.fast;
        // Two equal error messages would satisfy the comparison above, so a pair must also produce
        // a value. Rows that are meant to throw therefore belong in the other tables, not here.
        EXPECT_EQ(a.rfind("E:", 0), std::string::npos) << c.fast << " -> " << a;
    }
}

} // namespace

}  // namespace arith_test
