// The run loop executes common typed instructions inline and falls back to
// the decoded handlers for other value kinds; the debugging loop runs every
// instruction through the plain handler table. Each program below runs in
// both and must print the same values, leave the same result and stop with
// the same error. The programs mix the kinds the inline forms accept with
// the ones they must hand on (strings, arrays, unset cells, NaN, integers of
// other widths, missing arguments, bad branch targets).
#include <cmath>
#include <cstring>
#include <string>

#include "VmTestUtil.h"
#include "core/ScriptArray.h"
#include "vm/Code_Main.h"
#include "vm/VMBuffer.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace fastloop_test {

namespace {

std::string g_log;

std::string Show(const RValue& v) {
    char b[64];
    switch (v.Kind()) {
    case VALUE_REAL:
        if (std::isnan(v.val)) return "r:nan";
        std::snprintf(b, sizeof b, "r:%.17g", v.val);
        return b;
    case VALUE_BOOL: return v.val != 0 ? "b:1" : "b:0";
    case VALUE_INT32: return "i32:" + std::to_string(v.v32);
    case VALUE_INT64: return "i64:" + std::to_string((long long)v.v64);
    case VALUE_STRING: return std::string("s:") + (RValue_StringText(&v) ? RValue_StringText(&v) : "");
    case VALUE_UNDEFINED: return "u";
    case VALUE_ARRAY: return "a:" + std::to_string(v.pArray ? v.pArray->length : -1);
    default: return "kind" + std::to_string(v.Kind());
    }
}

void F_Show(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    for (int32_t i = 0; i < argc; i++) g_log += Show(args[i]) + ";";
    RValue_InitUndefined(&r);
}
RValue g_kept = {};
void F_Keep(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    RValue_Release(&g_kept);
    RValue_Copy(&g_kept, &a[0]);
    RValue_InitUndefined(&r);
}

void RegisterOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    Builtin_Register("fl_show", F_Show, -1, 0);
    Builtin_Register("fl_i32", T_I32, 1, 0);
    Builtin_Register("fl_i64", T_I64, 1, 0);
    Builtin_Register("fl_bool", T_Bool, 1, 0);
    Builtin_Register("fl_nan", T_Nan, 0, 0);
    Builtin_Register("fl_undef_or_real", T_Undef, 0, 0);
    Builtin_Register("fl_arr", T_Arr, 0, 0);
    Builtin_Register("fl_struct", T_EmptyStruct, 0, 0);
    Builtin_Register("fl_keep", F_Keep, 1, 0);
}

#define SHOW " call.i fl_show 1\n popz.v\n"
#define I32(n) " push.d " #n "\n conv.d.v\n call.i fl_i32 1\n"
#define I64(n) " push.d " #n "\n conv.d.v\n call.i fl_i64 1\n"
#define BOOLV(n) " push.d " #n "\n conv.d.v\n call.i fl_bool 1\n"
#define REAL(n) " push.d " #n "\n conv.d.v\n"
#define STR(t) " push.s \"" t "\"\n conv.s.v\n"
#define NANV " call.i fl_nan 0\n"
#define ARR " call.i fl_arr 0\n"
#define SETF(f) " push.v local.s\n pop.v.v stack." f "\n"
#define GETF(f) " push.v local.s\n push.v stack." f "\n"

// Each entry is a whole program; "main" runs.
const char* const kPrograms[] = {
    // Typed integers and reals on the stack.
    ".code main\n push.i.e 7\n push.i.e -3\n add.i.i\n conv.i.v\n" SHOW
    " push.i 2147483647\n push.i.e 1\n add.i.i\n conv.i.v\n" SHOW
    " push.i -2147483648\n push.i.e 1\n sub.i.i\n conv.i.v\n" SHOW
    " push.d 0.1\n push.d 0.2\n add.d.d\n conv.d.v\n" SHOW
    " push.d 0.1\n push.d 0.2\n sub.d.d\n conv.d.v\n" SHOW
    " push.l 5\n dup.l 0\n add.l.l\n conv.l.v\n" SHOW
    " push.d 2.5\n dup.d 0\n popz.d\n conv.d.v\n" SHOW
    " push.b 1\n dup.b 0\n popz.b\n conv.b.v\n" SHOW
    " push.i.e 9\n popz.i\n.end\n",
    // Values: reals take the inline road, everything else the full handlers.
    ".code main\n" REAL(1.5) REAL(2.25) " add.v.v\n" SHOW
    REAL(1.5) REAL(2.25) " sub.v.v\n" SHOW
    REAL(1.5) REAL(2.25) " mul.v.v\n" SHOW
    STR("a") STR("b") " add.v.v\n" SHOW
    I32(3) I32(4) " add.v.v\n" SHOW
    I64(3) REAL(4) " sub.v.v\n" SHOW
    REAL(3) I32(4) " mul.v.v\n" SHOW
    BOOLV(1) REAL(4) " add.v.v\n" SHOW
    NANV REAL(1) " add.v.v\n" SHOW
    REAL(10) " push.i.e 3\n add.i.v\n" SHOW
    REAL(10) " push.i.e 3\n sub.i.v\n" SHOW
    REAL(10) " push.i.e 3\n mul.i.v\n" SHOW
    I32(10) " push.i.e 3\n add.i.v\n" SHOW
    I64(10) " push.i.e 3\n sub.i.v\n" SHOW
    STR("x") " push.i.e 3\n mul.i.v\n" SHOW
    ".end\n",
    // Comparisons of every kind, with the tolerance and NaN.
    ".code main\n"
    " push.i.e 1\n push.i.e 2\n set.i.i lt\n conv.i.v\n" SHOW
    " push.i.e 2\n push.i.e 2\n set.i.i le\n conv.i.v\n" SHOW
    " push.i.e 2\n push.i.e 2\n set.i.i eq\n conv.i.v\n" SHOW
    " push.i.e 2\n push.i.e 2\n set.i.i ne\n conv.i.v\n" SHOW
    " push.i -2147483648\n push.i 2147483647\n set.i.i ge\n conv.i.v\n" SHOW
    " push.i 2147483647\n push.i -2147483648\n set.i.i gt\n conv.i.v\n" SHOW
    REAL(1) REAL(1.000001) " set.v.v eq\n conv.i.v\n" SHOW
    REAL(1) REAL(1.1) " set.v.v lt\n conv.i.v\n" SHOW
    NANV REAL(1) " set.v.v ne\n conv.i.v\n" SHOW
    STR("a") STR("b") " set.v.v lt\n conv.i.v\n" SHOW
    I32(2) REAL(2) " set.v.v eq\n conv.i.v\n" SHOW
    REAL(2) " push.i.e 2\n set.i.v ge\n conv.i.v\n" SHOW
    NANV " push.i.e 2\n set.i.v lt\n conv.i.v\n" SHOW
    I64(5) " push.i.e 2\n set.i.v gt\n conv.i.v\n" SHOW
    STR("5") " push.i.e 2\n set.i.v gt\n conv.i.v\n" SHOW
    ".end\n",
    // Logic on bools and bits of integers.
    ".code main\n"
    " push.b 1\n push.b 0\n and.b.b\n conv.b.v\n" SHOW
    " push.b 1\n push.b 1\n and.b.b\n conv.b.v\n" SHOW
    " push.b 0\n push.b 0\n or.b.b\n conv.b.v\n" SHOW
    " push.b 0\n push.b 1\n or.b.b\n conv.b.v\n" SHOW
    " push.b 1\n push.b 1\n xor.b.b\n conv.b.v\n" SHOW
    " push.b 1\n push.b 0\n xor.b.b\n conv.b.v\n" SHOW
    " push.b 0\n not.b\n conv.b.v\n" SHOW
    " push.b 1\n not.b\n conv.b.v\n" SHOW
    " push.i 12\n push.i 10\n and.i.i\n conv.i.v\n" SHOW
    " push.i 12\n push.i -10\n or.i.i\n conv.i.v\n" SHOW
    " push.i -1\n push.i 2147483647\n xor.i.i\n conv.i.v\n" SHOW
    ".end\n",
    // Conversions between integers and values.
    ".code main\n"
    REAL(2.9) " conv.v.i\n conv.i.v\n" SHOW
    REAL(-2.9) " conv.v.i\n conv.i.v\n" SHOW
    REAL(1e20) " conv.v.i\n conv.i.v\n" SHOW
    REAL(-1e20) " conv.v.i\n conv.i.v\n" SHOW
    NANV " conv.v.i\n conv.i.v\n" SHOW
    I64(12) " conv.v.i\n conv.i.v\n" SHOW
    BOOLV(1) " conv.v.i\n conv.i.v\n" SHOW
    STR("12") " conv.v.i\n conv.i.v\n" SHOW
    REAL(0.5) " conv.v.b\n conv.b.v\n" SHOW
    REAL(0.6) " conv.v.b\n conv.b.v\n" SHOW
    NANV " conv.v.b\n conv.b.v\n" SHOW
    BOOLV(1) " conv.v.b\n conv.b.v\n" SHOW
    I32(3) " conv.v.b\n conv.b.v\n" SHOW
    I64(-3) " conv.v.b\n conv.b.v\n" SHOW
    " call.i fl_undef_or_real 0\n conv.v.b\n conv.b.v\n" SHOW
    REAL(2.25) " conv.v.d\n conv.d.v\n" SHOW
    BOOLV(1) " conv.v.d\n conv.d.v\n" SHOW
    I32(7) " conv.v.d\n conv.d.v\n" SHOW
    STR("true") " conv.v.b\n conv.b.v\n" SHOW
    STR("1.5") " conv.v.d\n conv.d.v\n" SHOW
    ".end\n",
    // Locals: plain values move, owning ones (strings, arrays) and kind
    // changes take the handlers; the cell cache sees every write.
    ".code main\n"
    " push.i.e 1\n pop.v.i local.a\n push.v local.a\n" SHOW
    REAL(2.5) " pop.v.v local.a\n push.v local.a\n" SHOW
    STR("s") " pop.v.v local.a\n push.v local.a\n" SHOW
    " push.v local.a\n" SHOW
    " push.i.e 3\n pop.v.i local.a\n push.v local.a\n" SHOW
    ARR " pop.v.v local.b\n push.v local.b\n" SHOW
    REAL(4) " pop.v.v local.b\n push.v local.b\n" SHOW
    STR("t") " pop.v.v local.c\n push.i.e 5\n pop.v.i local.c\n push.v local.c\n" SHOW
    I64(6) " pop.v.v local.d\n push.v local.d\n" SHOW
    REAL(1) " pop.v.v local.e\n push.v local.e\n popz.v\n"
    STR("u") " popz.v\n"
    ".end\n",
    // A local read before it is set stops with the not-set error.
    ".code main\n" REAL(1) " pop.v.v local.a\n push.v local.zz\n" SHOW ".end\n",
    // Counting loops with every branch form, through locals.
    ".code main\n push.i.e 0\n pop.v.i local.i\n"
    "top:\n push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n"
    " push.v local.i\n push.i.e 10\n set.i.v lt\n bt top\n push.v local.i\n" SHOW
    " push.i.e 0\n"
    "again:\n push.i.e 1\n add.i.i\n dup.i 0\n push.i.e 5\n set.i.i ge\n bf again\n conv.i.v\n" SHOW
    " b skip\n push.i.e 99\n conv.i.v\n" SHOW
    "skip:\n push.i.e 1\n conv.i.v\n" SHOW ".end\n",
    // Arguments: present, owning; a script without a return gives 0.
    ".code knl_Script_two args=2 script\n"
    " push.v arg.argument0\n" SHOW " push.v arg.argument1\n" SHOW
    " push.v arg.argument0\n push.v arg.argument1\n add.v.v\n ret.v\n.end\n"
    ".code knl_Script_none script\n push.i.e 1\n popz.i\n.end\n"
    ".code main\n" REAL(2) REAL(1) " call.i two 2\n" SHOW
    STR("y") STR("x") " call.i two 2\n" SHOW
    " call.i none 0\n" SHOW
    REAL(5) " call.i two 1\n" SHOW ".end\n",
    // Recursion through the inline forms.
    ".code knl_Script_fib args=1 script\n push.v arg.argument0\n push.i.e 2\n set.i.v lt\n bf rec\n"
    " push.v arg.argument0\n ret.v\nrec:\n push.v arg.argument0\n push.i.e 1\n sub.i.v\n call.i fib 1\n"
    " push.v arg.argument0\n push.i.e 2\n sub.i.v\n call.i fib 1\n add.v.v\n ret.v\n.end\n"
    ".code main\n push.i.e 15\n conv.i.v\n call.i fib 1\n" SHOW ".end\n",
    // popz.v of an unset value is a reference error.
    ".code main\n push.v local.q\n popz.v\n.end\n",
    // Struct members through the target on the stack: plain values move in,
    // owning cells and arrays take the handlers; an unset member stops.
    ".code main\n call.i fl_struct 0\n pop.v.v local.s\n"
    REAL(1) SETF("f") GETF("f") SHOW
    STR("x") SETF("f") GETF("f") SHOW
    REAL(2) SETF("f") GETF("f") SHOW
    ARR SETF("g") GETF("g") SHOW
    I64(7) SETF("h") GETF("h") SHOW
    " push.v local.s\n" SHOW
    GETF("nope") SHOW ".end\n",
    // Array elements of a local: in range inline, out of range by the handler.
    ".code main\n" ARR " pop.v.v local.a\n"
    REAL(5) " push.i.e 0\n pop.v.v local.a[]\n"
    STR("e") " push.i.e 1\n pop.v.v local.a[]\n"
    " push.i.e 0\n push.v local.a[]\n" SHOW
    " push.i.e 1\n push.v local.a[]\n" SHOW
    " push.v local.a\n" SHOW
    REAL(7) " push.i.e 0\n pop.v.v local.a[]\n push.i.e 0\n push.v local.a[]\n" SHOW
    REAL(8) " push.i.e 1\n pop.v.v local.a[]\n push.i.e 1\n push.v local.a[]\n" SHOW
    STR("f") " push.i.e 0\n pop.v.v local.a[]\n push.i.e 0\n push.v local.a[]\n" SHOW
    " push.v local.a\n pop.v.v local.b\n"
    REAL(9) " push.i.e 1\n pop.v.v local.b[]\n push.i.e 1\n push.v local.b[]\n" SHOW
    " push.i.e 1\n push.v local.a[]\n" SHOW
    REAL(1) " pop.v.v local.n\n push.i.e 0\n push.v local.n[]\n" SHOW
    " push.i.e 2\n push.v local.a[]\n" SHOW ".end\n",
    // Variables of self (the global object here): plain values move in and
    // out inline; arrays, structs, owning cells and unset reads take the
    // handlers.
    ".code main\n"
    REAL(1) " pop.v.v self.fa\n push.v self.fa\n" SHOW
    STR("q") " pop.v.v self.fa\n push.v self.fa\n" SHOW
    REAL(3) " pop.v.v self.fa\n push.v self.fa\n" SHOW
    ARR " pop.v.v self.fb\n push.v self.fb\n" SHOW
    " call.i fl_struct 0\n pop.v.v self.fc\n push.v self.fc\n popz.v\n"
    I64(9) " pop.v.v self.fc\n push.v self.fc\n" SHOW
    " push.v self.fa\n push.i.e 1\n add.i.v\n pop.v.v self.fa\n push.v self.fa\n" SHOW
    REAL(5) " pop.v.v global.ga\n push.v global.ga\n" SHOW
    " push.v other.ga\n" SHOW
    STR("o") " pop.v.v other.ga\n push.v self.ga\n" SHOW
    " push.g.v global.ga\n" SHOW
    ARR " pop.v.v global.gb\n push.g.v global.gb\n" SHOW
    " push.i.e 4\n pop.v.i local.ll\n push.l.v local.ll\n" SHOW
    STR("l") " pop.v.v local.ll\n push.l.v local.ll\n" SHOW
    " push.v self.fnever\n" SHOW ".end\n",
    // A value left on the stack is the result.
    ".code main\n" REAL(1) REAL(2) " add.v.v\n.end\n",
    // Struct members named like builtin instance variables are the struct's
    // own members: plain values inline, owning ones and arrays by the
    // handlers, an unset one stops.
    ".code main\n call.i fl_struct 0\n pop.v.v local.s\n"
    REAL(1) SETF("x") GETF("x") SHOW
    GETF("x") REAL(2) " add.v.v\n" SETF("x") GETF("x") SHOW
    STR("q") SETF("y") GETF("y") SHOW
    REAL(3) SETF("y") GETF("y") SHOW
    ARR SETF("x") GETF("x") SHOW
    REAL(4) SETF("x") GETF("x") SHOW
    GETF("direction") SHOW ".end\n",
    // String constants pushed again and again, joined and stored: every
    // push is its own value (joining never changes a constant).
    ".code main\n" STR("ab") " pop.v.v local.s\n push.i.e 0\n pop.v.i local.i\n"
    "top:\n push.v local.s\n" STR("ab") " add.v.v\n pop.v.v local.s\n"
    " push.v local.i\n push.i.e 1\n add.i.v\n pop.v.v local.i\n"
    " push.v local.i\n push.i.e 3\n set.i.v lt\n bt top\n push.v local.s\n" SHOW
    STR("ab") SHOW STR("") STR("ab") " add.v.v\n" SHOW ".end\n",
};

class FastLoopTest : public VmTest {
protected:
    void SetUp() override {
        VmTest::SetUp();
        RegisterOnce();
    }
    void TearDown() override {
        g_VMDebugLoop = false;
        VmTest::TearDown();
    }
    std::string RunIn(const std::string& src, bool debugLoop) {
        knasm::AsmProgram p;
        std::string err;
        if (!p.Load(src, &err)) return "ASM:" + err;
        g_log.clear();
        RValue r;
        RValue_InitUndefined(&r);
        g_VMDebugLoop = debugLoop;
        std::string tail;
        try {
            p.Run("main", &r);
            tail = "=" + Show(r);
        } catch (ZQKNLException& e) {
            tail = "!" + VmTest_ErrorMessage(e);
        }
        g_VMDebugLoop = false;
        RValue_Release(&r);
        return g_log + tail;
    }
};

TEST_F(FastLoopTest, InlineFormsMatchThePlainHandlers) {
    for (const char* prog : kPrograms) {
        std::string fast = RunIn(prog, false);
        std::string plain = RunIn(prog, true);
        EXPECT_EQ(fast, plain) << prog;
        EXPECT_EQ(fast.find("ASM:"), std::string::npos) << fast;
    }
}

// Every comparison kind of the three specialised forms, on values below,
// equal (also within the tolerance), above and unordered.
TEST_F(FastLoopTest, ComparisonKindsMatchThePlainHandlers) {
    const char* kinds[] = {"lt", "le", "eq", "ne", "ge", "gt"};
    const char* ints[][2] = {{"1", "2"}, {"2", "2"}, {"3", "2"}, {"-2147483648", "2147483647"}};
    const char* reals[][2] = {{REAL(1), REAL(2)}, {REAL(2), REAL(2)}, {REAL(2), REAL(2.000001)},
                              {REAL(3), REAL(2)}, {NANV, REAL(2)}, {I32(2), REAL(2)}};
    std::string prog = ".code main\n";
    for (const char* k : kinds) {
        for (auto& p : ints)
            prog += std::string(" push.i ") + p[0] + "\n push.i " + p[1] + "\n set.i.i " + k + "\n conv.i.v\n" SHOW;
        for (auto& p : reals) {
            prog += std::string(p[0]) + p[1] + " set.v.v " + k + "\n conv.i.v\n" SHOW;
            prog += std::string(p[0]) + " push.i.e 2\n set.i.v " + k + "\n conv.i.v\n" SHOW;
        }
        prog += std::string(STR("a") STR("b") " set.v.v ") + k + "\n conv.i.v\n" SHOW;
    }
    prog += ".end\n";
    std::string fast = RunIn(prog, false);
    EXPECT_EQ(fast, RunIn(prog, true));
    EXPECT_EQ(fast.find("!"), std::string::npos) << fast;
    // lt on the first integer pairs: 1<2, 2<2, 3<2, INT_MIN<INT_MAX.
    EXPECT_EQ(fast.substr(0, 16), "r:1;r:0;r:0;r:1;");
}

// With copy-on-write on, both loops take the same road for element writes
// (within one owner, here one self, the array is written in place).
TEST_F(FastLoopTest, ArrayWritesWithCopyOnWrite) {
    bool saved = g_CopyOnWrite;
    g_CopyOnWrite = true;
    std::string fast = RunIn(kPrograms[12], false);
    std::string plain = RunIn(kPrograms[12], true);
    g_CopyOnWrite = saved;
    EXPECT_EQ(fast, plain);
    EXPECT_EQ(fast.substr(0, 32), "r:5;s:e;a:2;r:7;r:8;s:f;r:9;r:9;") << fast;
}

// Spot checks that the table above really exercises what it claims (a
// program that silently failed in both loops would otherwise pass).
TEST_F(FastLoopTest, ProgramsComputeTheExpectedValues) {
    EXPECT_EQ(RunIn(kPrograms[9], false), "r:610;=u");
    EXPECT_EQ(RunIn(kPrograms[3], false), "b:0;b:1;b:0;b:1;b:0;b:1;b:1;b:0;r:8;r:-2;r:-2147483648;=u");
    std::string loops = RunIn(kPrograms[7], false);
    EXPECT_EQ(loops, "r:10;r:5;r:1;=u");
    std::string args = RunIn(kPrograms[8], false);
    EXPECT_EQ(args.substr(0, 33), "r:1;r:2;r:3;s:x;s:y;s:xy;r:0;r:5;");
    EXPECT_NE(args.find("undefined value"), std::string::npos) << args;
    std::string notSet = RunIn(kPrograms[6], false);
    EXPECT_NE(notSet.find("not set before reading it"), std::string::npos) << notSet;
    EXPECT_EQ(RunIn(kPrograms[14], false), "=r:3");
    std::string self = RunIn(kPrograms[13], false);
    EXPECT_EQ(self.substr(0, 54), "r:1;s:q;r:3;a:0;i64:9;r:4;r:5;r:5;s:o;s:o;a:0;r:4;s:l;") << self;
    EXPECT_NE(self.find("not set before reading it"), std::string::npos) << self;
    std::string fields = RunIn(kPrograms[11], false);
    EXPECT_EQ(fields.substr(0, 22), "r:1;s:x;r:2;a:0;i64:7;") << fields;
    EXPECT_NE(fields.find("not set before reading it"), std::string::npos) << fields;
    std::string elems = RunIn(kPrograms[12], false);
    EXPECT_EQ(elems.substr(0, 12), "r:5;s:e;a:2;") << elems;
    std::string named = RunIn(kPrograms[15], false);
    EXPECT_EQ(named.substr(0, 24), "r:1;r:3;s:q;r:3;a:0;r:4;") << named;
    EXPECT_NE(named.find("not set before reading it"), std::string::npos) << named;
    EXPECT_EQ(RunIn(kPrograms[16], false), "s:abababab;s:ab;s:ab;=u");
}

// A branch whose target is not an instruction start is reported when taken,
// by either loop, with the same text.
// An argument that was not passed reads undefined in both loops; writing
// it raises the same error in both.
TEST_F(FastLoopTest, MissingArgumentsReadUndefinedInBothLoops) {
    const std::string prog = ".code knl_Script_two args=2 script\n push.v arg.argument0\n" SHOW
                             " push.v arg.argument3\n" SHOW " push.v arg.argument9\n" SHOW REAL(4)
                             " pop.v.v arg.argument3\n.end\n"
                             ".code main\n" REAL(2) REAL(1) " call.i two 2\n popz.v\n.end\n";
    const std::string fast = RunIn(prog, false);
    EXPECT_EQ(fast.substr(0, 4), "r:1;") << fast;
    EXPECT_NE(fast.find("!illegal access of argument, argument is not provided to script"), std::string::npos) << fast;
    EXPECT_EQ(RunIn(prog, true), fast);
}

TEST_F(FastLoopTest, BadBranchTargetReportsInBothLoops) {
    // The assembler writes branch distances from labels; patch one word by
    // hand to point into the middle of a 12-byte push.d.
    knasm::AsmProgram p;
    std::string err;
    ASSERT_TRUE(p.Load(".code main\n push.d 1\n popz.d\n b over\nover:\n.end\n", &err)) << err;
    CCode* code = p.Code("main");
    ASSERT_NE(code, nullptr);
    uint32_t* words = code->m_pVM->m_pWords;
    // Words: push.d (3), popz.d (1), b (1). Point b at word 1 (inside push.d).
    words[4] = (words[4] & 0xff800000u) | ((uint32_t)(-3) & 0x7fffffu);
    code->m_pVM->FreeDecoded();
    std::string got[2];
    for (int d = 0; d < 2; d++) {
        g_VMDebugLoop = d == 1;
        RValue r;
        RValue_InitUndefined(&r);
        try {
            p.Run("main", &r);
            got[d] = "ran";
        } catch (ZQKNLException& e) {
            got[d] = VmTest_ErrorMessage(e);
        }
        g_VMDebugLoop = false;
        RValue_Release(&r);
    }
    EXPECT_NE(got[0].find("Invalid branch target 4"), std::string::npos) << got[0];
    EXPECT_EQ(got[0], got[1]);
}

// A string constant kept by the game outlives the code and the string table
// that made it (the table shares one record per constant among its pushes).
TEST_F(FastLoopTest, StringConstantsOutliveTheirCode) {
    RValue r;
    RValue_InitUndefined(&r);
    {
        knasm::AsmProgram p;
        std::string err;
        ASSERT_TRUE(p.Load(".code main\n" STR("kept text") " call.i fl_keep 1\n popz.v\n" STR("kept text") " popz.v\n.end\n",
                           &err)) << err;
        p.Run("main", &r);
    }
    {
        knasm::AsmProgram q;  // a new table replaces the old one
        std::string err;
        ASSERT_TRUE(q.Load(".code main\n" STR("other") " popz.v\n.end\n", &err)) << err;
        q.Run("main", &r);
    }
    ASSERT_EQ(g_kept.Kind(), (uint32_t)VALUE_STRING);
    EXPECT_STREQ(RValue_StringText(&g_kept), "kept text");
    RValue_Release(&g_kept);
    RValue_InitUndefined(&g_kept);
    RValue_Release(&r);
}

} // namespace

}  // namespace fastloop_test

// The program-text macros end with this file.
#undef ARR
#undef BOOLV
#undef GETF
#undef I32
#undef I64
#undef NANV
#undef REAL
#undef SETF
#undef SHOW
#undef STR
