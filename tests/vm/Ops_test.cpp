// The instruction handlers' typed paths on a table of cases, each a small
// program whose result is printed.
#include "VmTestUtil.h"

namespace {

// One row of the table: a body of instructions and the exact text printing its value must give.
// The body supplies no print of its own, since the test appends one.
struct OpCase {
    const char* body;  // leaves one script value on the stack
    const char* want;
};

// The left operand is pushed first, and an instruction's first type letter names the top of the
// stack. So 5.5 then 2 under mod.i.d is 5.5 mod 2, printed "1.50". Operand types also pick the
// width: shifting 1 by 33 gives 2 on int32, where the count wraps to 1, but 8589934592 on doubles.
// Equality accepts a difference of 0.000005 and rejects 0.00001.
const OpCase kCases[] = {
    // integer wrap, int32 with int64
    {"push.i 2147483647\n push.i.e 1\n add.i.i\n conv.i.v", "-2147483648"},
    {"push.i.e 7\n push.i.e 2\n div.i.i\n conv.i.v", "3"},
    {"push.i.e -7\n push.i.e 2\n div.i.i\n conv.i.v", "-3"},
    {"push.d 7.9\n push.d 2.5\n rem.d.d\n conv.d.v", "3"},
    {"push.i.e -7\n push.i.e 3\n mod.i.i\n conv.i.v", "-1"},
    {"push.d 5.5\n push.i.e 2\n mod.i.d\n conv.d.v", "1.50"},
    {"push.d 1\n push.d 0\n div.d.d\n conv.d.v", "inf"},
    // strings: repeat, concatenation, number plus string
    {"push.i.e 3\n push.s \"ab\"\n mul.s.i\n conv.s.v", "ababab"},
    {"push.i.e 0\n push.s \"ab\"\n mul.s.i\n conv.s.v", ""},
    {"push.s \"ab\"\n conv.s.v\n push.s \"cd\"\n conv.s.v\n add.v.v", "abcd"},
    {"push.d 1\n conv.d.v\n push.s \"2.7\"\n conv.s.v\n add.v.v", "3"},
    {"push.i.e 1\n conv.i.v\n push.s \"2\"\n conv.s.v\n add.v.v mode=1", "12"},
    // comparisons with the tolerance
    {"push.d 0.1\n push.d 0.2\n add.d.d\n push.d 0.3\n set.d.d eq\n conv.b.v", "1"},
    {"push.d 1\n push.d 1.000005\n set.d.d eq\n conv.b.v", "1"},
    {"push.d 1\n push.d 1.00001\n set.d.d eq\n conv.b.v", "0"},
    {"push.s \"abc\"\n push.s \"abd\"\n set.s.s lt\n conv.b.v", "1"},
    {"push.s \"10\"\n push.i.e 10\n set.i.s eq\n conv.b.v", "1"},
    {"push.s \"ten\"\n push.i.e 10\n set.i.s eq\n conv.b.v", "0"},
    {"push.i.e 3\n push.l 3\n set.l.i eq\n conv.b.v", "1"},
    {"push.b true\n push.d 1.9\n set.d.b eq\n conv.b.v", "1"},
    // bits and shifts
    {"push.i.e 12\n push.i.e 10\n and.i.i\n conv.i.v", "8"},
    {"push.i.e 1\n push.i.e 33\n shl.i.i\n conv.i.v", "2"},
    {"push.d 1\n push.d 33\n shl.d.d\n conv.d.v", "8589934592"},
    {"push.i.e -8\n push.i.e 1\n shr.i.i\n conv.i.v", "-4"},
    {"push.i.e -8\n push.i.e 1\n shr.i.i unsigned\n conv.i.v", "2147483644"},
    {"push.i.e 0\n not.i\n conv.i.v", "-1"},
    {"push.i -2147483648\n neg.i\n conv.i.v", "-2147483648"},
    // conversions
    {"push.d 0.5\n conv.d.b\n conv.b.v", "0"},
    {"push.d 0.50001\n conv.d.b\n conv.b.v", "1"},
    {"push.s \"True\"\n conv.s.b\n conv.b.v", "1"},
    {"push.d 1234567\n conv.d.s\n conv.s.v", "1.23457e+06"},
    {"push.l -5\n conv.l.s\n conv.s.v", "-5"},
    // dup keeps its own references
    {"push.s \"x\"\n conv.s.v\n dup.v 0\n add.v.v", "xx"},
};

TEST_F(VmTest, TypedOperationsTable) {
    for (const OpCase& c : kCases) {
        // $PRINT takes one script value, which is why each body ends with a value of type v;
        // popz.v then drops the call's result.
        std::string src = "\n.code main\n " + std::string(c.body) + "\n call.i $PRINT 1\n popz.v\n.end\n";
        Load(src);
        EXPECT_EQ(RunPrint("main"), c.want) << c.body;
    }
}

// For a stack target the struct lies on top and the value to store beneath it; an array store
// likewise takes its index from the top, with the value under it.
TEST_F(VmTest, StructFieldsThroughStackTargets) {
    Load(R"(
.code main
    call.i test_struct 0
    pop.v.v local.s
    push.s "v1"
    conv.s.v
    push.v local.s
    pop.v.v stack.f
    push.v local.s
    push.v stack.f
    call.i $PRINT 1
    popz.v
    push.i.e 2
    conv.i.v
    push.i.e 5
    pop.v.v local.arr[]
    push.i.e 5
    push.v local.arr[]
    call.i $PRINT 1
    popz.v
.end
)");
    // Two prints run together: "v1" from the struct field, then 2 from array cell 5.
    EXPECT_EQ(RunPrint("main"), "v12");
}

TEST_F(VmTest, UnsetLocalAndMissingVariableErrors) {
    const struct {
        const char* body;
        // A format with one %d for the variable's number, or empty when only the throw matters.
        const char* message;
    } cases[] = {
        {"push.v local.nothing", "Variable local.nothing(%d, -2147483648) not set before reading it."},
        {"push.l.v local.nothing", "local variable nothing(%d) not set before reading it."},
        {"push.g.v global.nothing", "global variable name 'nothing' index (%d) not set before reading it."},
        {"push.i.e 0\n    push.v global.nothing[]", ""},
    };
    for (const auto& c : cases) {
        Load("\n.code main\n    " + std::string(c.body) + "\n    popz.v\n.end\n");
        try {
            prog.Run("main", nullptr);
            // Reached only when the run returns without throwing.
            ADD_FAILURE() << c.body;
        } catch (ZQKNLException& e) {
            if (!*c.message) continue;
            RValue* m = e.m_value.pObj->FindMember("message");
            char want[256];
            // The number is looked up after loading instead of being written into the table, so
            // the expected text follows whatever number the name has in this process.
            std::snprintf(want, sizeof want, c.message, VariableNames_Find("nothing"));
            EXPECT_STREQ(RValue_StringText(m), want) << c.body;
        }
    }
}

} // namespace
