// Whole programs in assembler text, printing through "$PRINT".
#include "../common/FibProgram.h"
#include "VmTestUtil.h"

namespace {

const std::string kFib = std::string(kFibScriptSource) + R"(.code main
    push.i.e 20
    conv.i.v
    call.i fib 1
    call.i $PRINT 1
    popz.v
.end
)";

TEST_F(VmTest, RecursiveFibonacci) {
    Load(kFib);
    EXPECT_EQ(RunPrint("main"), "6765");
}

TEST_F(VmTest, ConstantsOfEveryType) {
    Load(R"(
.code main
    push.d 2.5
    conv.d.v
    call.i $PRINT 1
    popz.v
    push.s " "
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.l 9007199254740993
    conv.l.v
    call.i $PRINT 1
    popz.v
    push.s "|100%s%d|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.b true
    conv.b.v
    call.i $PRINT 1
    popz.v
    push.i -7
    conv.i.v
    call.i $PRINT 1
    popz.v
    push.e 12
    conv.i.v
    call.i $PRINT 1
    popz.v
.end
)");
    // The text with '%' signs arrives as it is (never used as a format).
    EXPECT_EQ(RunPrint("main"), "2.50 9007199254740993|100%s%d|1-712");
}

} // namespace
