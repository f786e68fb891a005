// Locals of script calls kept in the context's cells rather than a locals
// object: values that own something are released on every way out of a call,
// recursion that outgrows the inline store keeps every waiting call's values,
// the errors read as before, and the collector sees what the cells hold.
#include "../common/TryCatchAsm.h"
#include "VmTestUtil.h"

#include "core/GC.h"
#include "core/GCObjects.h"

namespace {

// Each level keeps a string of its own and a struct naming it across the
// recursive call (60 levels of three locals: past the inline slots, so the
// store grows while calls wait), then checks them on the way back.
TEST_F(VmTest, RecursionKeepsEveryWaitingCallsLocals) {
    Load(R"(
.code knl_Script_down args=2 script
    push.v arg.argument0
    push.s "x"
    conv.s.v
    add.v.v
    pop.v.v local.label
    push.v local.label
    call.i test_struct 1
    pop.v.v local.box
    push.v arg.argument1
    push.i.e 0
    set.i.v gt
    bf bottom
    push.v arg.argument1
    push.i.e 1
    sub.i.v
    push.v local.label
    call.i down 2
    pop.v.v local.below
    b check
bottom:
    push.i.e 0
    conv.i.v
    pop.v.v local.below
check:
    push.v local.box
    push.v stack.name
    push.v local.label
    set.v.v eq
    bf lost
    push.v local.below
    push.i.e 1
    add.i.v
    ret.v
lost:
    push.v local.below
    ret.v
.end
.code main
    push.i.e 59
    conv.i.v
    push.s ""
    conv.s.v
    call.i down 2
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "60");
}

// The message of an error raised in a callee, caught by main (which then
// prints its own local).
std::string CaughtBy(const char* callee) {
    return std::string(callee) + R"(
.code main
    push.s "outer"
    conv.s.v
    pop.v.v local.keep
)" + kntest::TryCatchAsm("    push.s \"raised\"\n    conv.s.v\n    call.i callee 1\n    popz.v\n", "1", "    call.i $PRINT 1\n    popz.v\n") + R"(
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.v local.keep
    call.i $PRINT 1
    popz.v
.end
)";
}

// Reading a local before it is set reports as it always did; an error in a
// callee that holds locals unwinds it (its values released) to the caller's
// handler, whose own locals are intact.
TEST_F(VmTest, LocalCellsOnErrorPaths) {
    Load(CaughtBy(R"(
.code knl_Script_callee args=1 script
    push.v arg.argument0
    pop.v.v local.mine
    push.v local.never
    ret.v
.end
)"));
    std::string got = RunPrint("main");
    EXPECT_NE(got.find("Variable local.never("), std::string::npos) << got;
    EXPECT_NE(got.find(") not set before reading it.|outer"), std::string::npos) << got;

    Load(CaughtBy(R"(
.code knl_Script_callee args=1 script
    push.v arg.argument0
    pop.v.v local.mine
    push.v local.mine
    call.i test_raise 1
    ret.v
.end
)"));
    got = RunPrint("main");
    EXPECT_NE(got.find("raised"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 6), "|outer") << got;
}

void T_CollectNow(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    GC_CollectAll();
    GC_CollectAll();
    RValue_InitUndefined(&r);
}

// The collector's tests run in a child, with collections on: a collection
// there frees whatever this process's other tests left unrooted. The child
// registers t_collect (a collection now) and gathers the console's text.
CaptureConsole& StartCollectingChild() {
    VmTestInitOnce();
    Builtin_Register("t_collect", T_CollectNow, 0, 0);
    GC_SetEnabled(true);
    GC_SetScriptEnabled(true);
    GC_CreateRootContainer();
    static CaptureConsole out;
    g_pConsole = &out;
    return out;
}

// Runs the units' "main" in the child, which leaves with 2 on a unit that
// does not assemble.
void RunOrExit(const std::string& units) {
    knasm::AsmProgram prog;
    std::string err;
    if (!prog.Load(units, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::exit(2);
    }
    RValue r;
    RValue_InitUndefined(&r);
    prog.Run("main", &r);
    RValue_Release(&r);
}

// A script unit that runs `before`, makes a struct named `name`, holds it
// only in local.s while `between` runs, then collects and prints the name
// read back.
std::string HoldingUnit(const char* unit, const char* name, const std::string& between,
                        const std::string& before = "") {
    return std::string(".code knl_Script_") + unit + " args=0 script\n" + before + "    push.s \"" + name +
           "\"\n    conv.s.v\n    call.i test_struct 1\n    pop.v.v local.s\n" + between +
           "    call.i t_collect 0\n    popz.v\n"
           "    push.v local.s\n    push.v stack.name\n    call.i $PRINT 1\n    popz.v\n.end\n";
}

// A struct held only by a local of a running call survives collections made
// while the call runs.
TEST(LocalCellsGcDeathTest, CollectionsSeeTheValuesInCells) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CaptureConsole& out = StartCollectingChild();
            RunOrExit(HoldingUnit("hold", "kept", "") + ".code main\n    call.i hold 0\n    popz.v\n.end\n");
            std::fprintf(stderr, "[%s]\n", out.text.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[kept\\]");
}

// A struct stored into a local over each kind of value the local may hold
// (a real and a struct, which it replaces by a move, a string, which it lets
// go) is what the local holds after collections made while the call runs.
void StructOverEveryKindChild() {
    CaptureConsole& out = StartCollectingChild();
    const char* befores[] = {"    push.d 1\n    conv.d.v\n", "    push.s \"old\"\n    conv.s.v\n",
                             "    push.s \"older\"\n    conv.s.v\n    call.i test_struct 1\n"};
    for (const char* before : befores) {
        RunOrExit(HoldingUnit("hold", "kept", "", std::string(before) + "    pop.v.v local.s\n    call.i t_collect 0\n    popz.v\n") +
                  ".code main\n    call.i hold 0\n    popz.v\n.end\n");
    }
    std::fprintf(stderr, "[%s]\n", out.text.c_str());
    std::exit(0);
}

TEST(LocalCellsGcDeathTest, AStructStoredOverEveryKindIsKept) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StructOverEveryKindChild(), ::testing::ExitedWithCode(0), "\\[keptkeptkept\\]");
}

// Under the debugging loop (the debugger's server runs it) a call keeps its
// locals in an object rather than in cells. A struct only such a local holds
// survives collections made while the call runs, by the call itself and by
// a call it waits on; the locals object made from a call's cells on request
// (what the debugger's view of a frame asks for) is kept alike.
void LocalsObjectsChild() {
    CaptureConsole& out = StartCollectingChild();
    Builtin_Register("t_locals_object", [](RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
        VM_CallLocals(g_pCurrentExec);
        RValue_InitUndefined(&r);
    }, 0, 0);
    const std::string units =
        ".code knl_Script_inner args=0 script\n    call.i t_collect 0\n    popz.v\n.end\n" +
        HoldingUnit("hold", "kept", "    call.i inner 0\n    popz.v\n") +
        HoldingUnit("asked", "seen", "    call.i t_locals_object 0\n    popz.v\n") +
        ".code main\n    call.i hold 0\n    popz.v\n    call.i asked 0\n    popz.v\n.end\n";
    for (const bool debugLoop : {true, false}) {
        g_VMDebugLoop = debugLoop;
        RunOrExit(units);
    }
    g_VMDebugLoop = false;
    std::fprintf(stderr, "[%s]\n", out.text.c_str());
    std::exit(0);
}

TEST(LocalCellsGcDeathTest, LocalsObjectsOfRunningCallsAreKept) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LocalsObjectsChild(), ::testing::ExitedWithCode(0), "\\[keptseenkeptseen\\]");
}

}  // namespace
