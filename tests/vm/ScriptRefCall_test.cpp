// A script pushed as a reference is called like the script itself, whether
// native code calls it or a value call does.
#include "../common/TryCatchAsm.h"
#include "VmTestUtil.h"

namespace {

const char* kHello = R"(
.code knl_Script_hello args=1 script
    push.v arg.argument0
    call.i $PRINT 1
    popz.v
    push.i.e 7
    conv.i.v
    ret.v
.end
)";

TEST_F(VmTest, ScriptReferenceCalledFromNativeCode) {
    Load(std::string(kHello) + R"(
.code main
    push.s "hi"
    conv.s.v
    pushref.i knl_Script_hello
    call.i test_callback 2
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "hi7");
}

TEST_F(VmTest, ScriptReferenceCalledByValueCall) {
    Load(std::string(kHello) + R"(
.code main
    push.s "yo"
    conv.s.v
    push.i.e -1
    conv.i.v
    pushref.i knl_Script_hello
    call.v 1
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "yo7");
}

// A function number past every script is refused with a script error that
// the script can catch, never a call through an empty slot.
TEST_F(VmTest, NumberPastTheScriptsIsRefusedFromNativeCode) {
    Load(std::string(kHello) + R"(
.code main
)" + kntest::TryCatchAsm("    push.i 200000\n    conv.i.v\n    call.i test_callback 1\n    popz.v\n", "1", "    call.i $PRINT 1\n    popz.v\n") + R"(
.end
)");
    EXPECT_NE(RunPrint("main").find("invalid function"), std::string::npos) << out.text;
}

// A call from native code works on copies: what the callee stores into its
// argument slots and locals stays with it, every copy is released (the
// sanitizer's leak check), and repeated calls find nothing left of the last.
TEST_F(VmTest, NativeCallsOwnTheirArgumentCopies) {
    Load(R"(
.code knl_Script_keep args=1 script
    push.v arg.argument0
    pop.v.v local.t
    push.s "changed"
    conv.s.v
    pop.v.v arg.argument0
    push.v local.t
    ret.v
.end
.code main
    push.s "kept"
    conv.s.v
    pop.v.v local.s
    push.v local.s
    pushref.i knl_Script_keep
    call.i test_callback 2
    call.i $PRINT 1
    popz.v
    push.v local.s
    pushref.i knl_Script_keep
    call.i test_callback 2
    call.i $PRINT 1
    popz.v
    push.v local.s
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "keptkeptkept");
}

// An error raised inside a script called from native code reaches the
// caller's handler with the callee's copies released and its context gone.
TEST_F(VmTest, ErrorInsideANativeCallReachesTheCallersHandler) {
    Load(R"(
.code knl_Script_fail args=1 script
    push.v arg.argument0
    pop.v.v local.t
    push.v local.t
    call.i test_raise 1
    ret.v
.end
.code main
)" + kntest::TryCatchAsm("    push.s \"from the callee\"\n    conv.s.v\n    pushref.i knl_Script_fail\n    call.i test_callback 2\n    popz.v\n", "1", "    call.i $PRINT 1\n    popz.v\n") + R"(
.end
)");
    EXPECT_NE(RunPrint("main").find("from the callee"), std::string::npos) << out.text;
}

}  // namespace
