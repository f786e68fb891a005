// Runtime errors, their reports, script exceptions with try/catch, and the
// unhandled-exception path.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "AsmChild.h"
#include "VmTestUtil.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace errors_test {

namespace {

const char* kDivide = R"(
.code knl_Script_inner script
    push.i.e 1
    push.i.e 0
    div.i.i
    popz.i
.end
.code main
    call.i inner 0
    popz.v
.end
)";

// Turns a member into text so one string comparison covers every kind. A missing member or an
// unexpected kind yields a marker in angle brackets, so the failed check shows what was found.
std::string Member(const RValue& v, const char* name) {
    RValue* m = v.pObj->FindMember(name);
    if (!m) return "<none>";
    if (m->Kind() == VALUE_STRING) return RValue_StringText(m);
    // The cast drops the fraction, so a line number stored as a real reads "5" and not "5.000000".
    if (m->Kind() == VALUE_REAL) return std::to_string((int)m->val);
    return "<kind " + std::to_string(m->Kind()) + ">";
}

// The stack trace runs from the innermost frame outwards. Only the caller's entry carries its
// instruction text; for the failing frame that text is at the end of longMessage.
TEST_F(VmTest, RuntimeErrorReportNamesLineAndCallStack) {
    Load(kDivide);
    // Without this flag the test would pass if Run returned normally, since the checks sit inside
    // the catch block.
    bool thrown = false;
    try {
        prog.Run("main", nullptr);
    } catch (ZQKNLException& e) {
        thrown = true;
        ASSERT_EQ(e.m_value.Kind(), (uint32_t)VALUE_OBJECT);
        EXPECT_STREQ(e.m_value.pObj->m_className, "ZQKNLException");
        EXPECT_EQ(Member(e.m_value, "message"), "DoDiv :: Divide by zero");
        EXPECT_EQ(Member(e.m_value, "longMessage"),
                  "ERROR in\naction number 1\nof Create Event\nfor object <undefined>:\n\n\n"
                  "DoDiv :: Divide by zero\n at knl_Script_inner (line 5) -     div.i.i\n");
        EXPECT_EQ(Member(e.m_value, "script"), "knl_Script_inner");
        EXPECT_EQ(Member(e.m_value, "line"), "5");
        RValue* st = e.m_value.pObj->FindMember("stacktrace");
        ASSERT_TRUE(st && st->Kind() == VALUE_ARRAY);
        ASSERT_EQ(Array_GetLength(st->pArray), 2);
        EXPECT_STREQ(RValue_StringText(Array_GetElement(st->pArray, 0)), "knl_Script_inner (line 5)");
        EXPECT_STREQ(RValue_StringText(Array_GetElement(st->pArray, 1)), "main (line 9) -     call.i inner 0");
    }
    EXPECT_TRUE(thrown);
    // The escaped context is gone: nothing stays linked (checked in TearDown)
    // and a new run works.
    EXPECT_EQ(VM_ContextDepth(), 0);
    Load("\n.code ok\n    push.s \"fine\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n.end\n");
    EXPECT_EQ(RunPrint("ok"), "fine");
}

// With errors suppressed nothing is thrown, yet the failing script and its caller both stop:
// neither of the two later prints may appear.
TEST_F(VmTest, SuppressedEngineErrorEndsTheCode) {
    Load(R"(
.code knl_Script_inner script
    push.i.e 1
    push.i.e 0
    div.i.i
    popz.i
    push.s "not reached"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code main
    push.s "x"
    conv.s.v
    call.i inner 1
    popz.v
    push.s "nor this"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
)");
    g_ErrorsSuppressed = true;
    // Cleared first, so a true value afterwards can only come from this run.
    g_ErrorOccurred = false;
    std::string printed = RunPrint("main");
    g_ErrorsSuppressed = false;
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(g_ErrorOccurred);
}

// The last value pushed is the first argument, so each @@try_hook@@ here gets the catch label and
// then -1 for no finally block. A handler starts with the exception on the stack and must store it
// before unhooking. The first catch prints the thrown string itself; the second reads message from
// the object built for an engine error.
const char* kTry = R"(
.code knl_Script_thrower script
    push.s "oops"
    conv.s.v
    call.i @@throw@@ 1
    popz.v
    push.s "not reached"
    conv.s.v
    ret.v
.end
.code knl_Script_divider script
    push.i.e 1
    push.i.e 0
    div.i.i
    popz.i
.end
.code main
    push.i -1
    conv.i.v
    push.i @catch1
    conv.i.v
    call.i @@try_hook@@ 2
    popz.v
    push.s "try "
    conv.s.v
    call.i $PRINT 1
    popz.v
    call.i thrower 0
    popz.v
    call.i @@try_unhook@@ 0
    popz.v
    b next
catch1:
    pop.v.v local.e
    call.i @@try_unhook@@ 0
    popz.v
    call.i @@finish_catch@@ 0
    popz.v
    push.s "caught "
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.v local.e
    call.i $PRINT 1
    popz.v
next:
    push.i -1
    conv.i.v
    push.i @catch2
    conv.i.v
    call.i @@try_hook@@ 2
    popz.v
    push.i 100001               ; divider, through a nested context
    conv.i.v
    call.i test_callback 1
    popz.v
    call.i @@try_unhook@@ 0
    popz.v
    b done
catch2:
    pop.v.v local.e
    call.i @@try_unhook@@ 0
    popz.v
    call.i @@finish_catch@@ 0
    popz.v
    push.s " | "
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.v local.e
    push.v stack.message
    call.i $PRINT 1
    popz.v
done:
    push.s " | end"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
)";

TEST_F(VmTest, TryCatchResumesAtTheHandler) {
    Load(kTry);
    EXPECT_EQ(RunPrint("main"), "try caught oops | DoDiv :: Divide by zero | end");
}

TEST(VmUnhandled, RuntimeErrorEndsTheProcessWithCode1) {
    std::string outText;
    int code = RunAsmChild(kDivide, &outText);
    EXPECT_EQ(code, 1);
    // The rule of 92 hashes appears twice: before the long message, and between it and the stack
    // trace.
    std::string hashes(92, '#');
    std::string want = "ERROR!!! :: " + hashes + "\nERROR in\naction number 1\nof Create Event\nfor object <undefined>:\n\n\n"
                       "DoDiv :: Divide by zero\n at knl_Script_inner (line 5) -     div.i.i\n" + hashes +
                       "\nknl_Script_inner (line 5)\nmain (line 9) -     call.i inner 0\n\n";
    EXPECT_EQ(outText, want);
}

TEST(VmUnhandled, UncaughtThrowOfANumber) {
    std::string outText;
    int code = RunAsmChild("\n.code main\n    push.i.e 42\n    conv.i.v\n    call.i @@throw@@ 1\n    popz.v\n.end\n", &outText);
    EXPECT_EQ(code, 1);
    EXPECT_NE(outText.find("Unable to find a handler for exception 42\n"), std::string::npos) << outText;
}

// The handler id is set inside the death-test child, so it doesn't leak into other tests. 100000
// selects the program's first script, which returns 3; exit code 99 marks a failed load.
TEST(VmUnhandled, HandlerAnswerBecomesTheExitCode) {
    VmTestInitOnce();
    ASSERT_EXIT(
        {
            knasm::AsmProgram p;
            std::string err;
            if (!p.Load("\n.code knl_Script_h args=1 script\n    push.i.e 3\n    conv.i.v\n    ret.v\n.end\n", &err))
                std::exit(99);
            RValue_InitReal(&g_UnhandledExceptionHandler, 100000);
            RValue v;
            RValue_InitReal(&v, 42);
            Error_UnhandledException(v);
        },
        ::testing::ExitedWithCode(3), "");
}

} // namespace

namespace {

// The throw jumps to fin with the value on the stack. After "F" is printed, @@finish_finally@@
// resumes unwinding into main's catch, which prints "boom".
TEST_F(VmTest, FinallyRunsThenUnwindingGoesOn) {
    Load(R"(
.code knl_Script_inner script
    push.i @fin
    conv.i.v
    push.i -1
    conv.i.v
    call.i @@try_hook@@ 2         ; catch -1, finally fin
    popz.v
    push.s "boom"
    conv.s.v
    call.i @@throw@@ 1
    popz.v
fin:
    popz.v                        ; the value being unwound
    call.i @@try_unhook@@ 0
    popz.v
    push.s "F"
    conv.s.v
    call.i $PRINT 1
    popz.v
    call.i @@finish_finally@@ 0
    popz.v
    push.s "not reached"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code main
    push.i -1
    conv.i.v
    push.i @cat
    conv.i.v
    call.i @@try_hook@@ 2
    popz.v
    call.i inner 0
    popz.v
    exit.i
cat:
    pop.v.v local.e
    call.i @@try_unhook@@ 0
    popz.v
    call.i @@finish_catch@@ 0
    popz.v
    push.v local.e
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "Fboom");
}

} // namespace

}  // namespace errors_test
