// Calls: argument padding, results of ret, exit and falling off the end,
// deep recursion that grows the stack, the indirect call, method values,
// and the argument array's limits.
#include <string>
#include <vector>

#include "VmTestUtil.h"
#include "core/MemoryManager.h"
#include "core/Nursery.h"
#include "vm/Script_Main.h"
#include "vm/VM_Profile.h"

namespace {

TEST_F(VmTest, ScriptCallsPadArgumentsAndReturnTheirResults) {
    Load(R"(
.code knl_Script_five args=5 script
    call.i test_argc 0          ; the count seen inside is the declared one
    call.i $PRINT 1
    popz.v
    push.s ","
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.v arg.argument4        ; a missing argument is undefined
    call.i $PRINT 1
    popz.v
    push.v arg.argument0
    ret.v
.end
.code knl_Script_quits script
    exit.i
.end
.code knl_Script_falls script
    push.i.e 1
    popz.i
.end
.code main
    push.s "c"
    conv.s.v
    push.s "b"
    conv.s.v
    push.s "a"
    conv.s.v
    call.i five 3
    call.i $PRINT 1
    popz.v
    call.i quits 0
    call.i $PRINT 1
    popz.v
    call.i falls 0
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "5,undefinedaundefined0");
}

TEST_F(VmTest, ManyArgumentsFromNativeCode) {
    // More arguments than one stack block holds at its first size.
    Load(R"(
.code knl_Script_last script
    call.i test_argc 0
    call.i $PRINT 1
    popz.v
    push.v arg.argument1499
    call.i $PRINT 1
    popz.v
    push.i.e 9
    conv.i.v
    pop.v.v arg.argument1499    ; a stored argument passes back to the caller
.end
)");
    std::vector<RValue> args(1500);
    for (size_t i = 0; i < args.size(); i++) RValue_InitReal(&args[i], (double)i);
    out.text.clear();
    ASSERT_TRUE(VM_Execute(prog.Code("knl_Script_last"), nullptr, nullptr, nullptr, nullptr, 1500, args.data()));
    EXPECT_EQ(out.text, "15001499");
    EXPECT_EQ(args[1499].val, 9.0);
}

TEST_F(VmTest, PaddingManyDeclaredArgumentsGrowsTheStack) {
    Load(R"(
.code knl_Script_wide args=1500 script
    push.v arg.argument1499
    call.i $PRINT 1
    popz.v
.end
.code main
    push.i.e 1
    conv.i.v
    call.i wide 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "undefined");
}

TEST_F(VmTest, DeepRecursionGrowsTheStackAndKeepsFrames) {
    // sum(n) = n + sum(n - 1): 3000 frames, each with arguments and locals.
    Load(R"(
.code knl_Script_sum args=1 script
    push.v arg.argument0
    pop.v.v local.keep
    push.v arg.argument0
    push.i.e 0
    set.i.v le
    bf more
    push.i.e 0
    conv.i.v
    ret.v
more:
    push.v arg.argument0
    push.i.e 1
    sub.i.v
    call.i sum 1
    push.v local.keep           ; locals survive the moves of the stack
    add.v.v
    ret.v
.end
.code main
    push.i.e 3000
    conv.i.v
    call.i sum 1
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "4501500");
    // Called from native code with an argument: the block moves while the
    // argument slots and the result are still to be handed back.
    RValue arg, res;
    RValue_InitReal(&arg, 2500);
    RValue_InitUndefined(&res);
    ASSERT_TRUE(VM_Execute(prog.Code("knl_Script_sum"), nullptr, nullptr, &res, nullptr, 1, &arg));
    EXPECT_EQ(res.val, 3126250.0);
    EXPECT_EQ(arg.val, 2500.0);
}

TEST_F(VmTest, TryRecordsOfAScriptEndWithItsReturn) {
    // A script that leaves its try open, and one that closes it, return
    // like any other (twice each: the second call finds the code known);
    // the caller's own handler then catches what it throws, and nothing of
    // the scripts' records is left behind (the leak check sees it).
    Load(R"(
.code knl_Script_thrower script
    push.s "x"
    conv.s.v
    call.i @@throw@@ 1
    popz.v
    push.s "not reached"
    conv.s.v
    ret.v
.end
.code knl_Script_leaves args=1 script
    push.i -1
    conv.i.v
    push.i @wrong
    conv.i.v
    call.i @@try_hook@@ 2
    popz.v
    push.v arg.argument0
    ret.v
wrong:
    push.s "wrong"
    conv.s.v
    ret.v
.end
.code knl_Script_closes args=1 script
    push.i -1
    conv.i.v
    push.i @wrong
    conv.i.v
    call.i @@try_hook@@ 2
    popz.v
    call.i @@try_unhook@@ 0
    popz.v
    push.v arg.argument0
    ret.v
wrong:
    push.s "wrong"
    conv.s.v
    ret.v
.end
.code knl_Script_empty script
.end
.code main
    push.s "a"
    conv.s.v
    call.i leaves 1
    call.i $PRINT 1
    popz.v
    push.s "b"
    conv.s.v
    call.i closes 1
    call.i $PRINT 1
    popz.v
    push.s "c"
    conv.s.v
    call.i leaves 1
    call.i $PRINT 1
    popz.v
    push.s "d"
    conv.s.v
    call.i closes 1
    call.i $PRINT 1
    popz.v
    call.i empty 0
    call.i $PRINT 1
    popz.v
    call.i empty 0
    call.i $PRINT 1
    popz.v
    push.i -1
    conv.i.v
    push.i @caught
    conv.i.v
    call.i @@try_hook@@ 2
    popz.v
    call.i thrower 0
    popz.v
    call.i @@try_unhook@@ 0
    popz.v
    b done
caught:
    pop.v.v local.e
    call.i @@try_unhook@@ 0
    popz.v
    call.i @@finish_catch@@ 0
    popz.v
    push.v local.e
    call.i $PRINT 1
    popz.v
done:
.end
)");
    EXPECT_EQ(RunPrint("main"), "abcdundefinedundefinedx");
    // A later run holds no more blocks than the one before left: the records
    // went with their frames. The argument nursery is emptied first, as the
    // main loop does between passes: its overflow blocks grow with every
    // printed text until then, by how much depending on the tests before.
    auto blocksInUse = [] {
        Nursery_Reset();
        int64_t n = MemoryManager::GetStats().blockCount;
        for (uint32_t size = 1; size <= 4096; size++) {
            int32_t used = 0, idle = 0;
            if (MemoryManager::GetPoolCounts(size, &used, &idle)) n += used;
        }
        return n;
    };
    EXPECT_EQ(RunPrint("main"), "abcdundefinedundefinedx");
    const int64_t blocks = blocksInUse();
    EXPECT_EQ(RunPrint("main"), "abcdundefinedundefinedx");
    EXPECT_EQ(blocksInUse(), blocks);
}

// The run loop's quick call and return against what the general road
// does: each program is run twice (the second run finds every code known to
// the quick call) and must print the same. The scripts below are shared.
TEST_F(VmTest, QuickCallsKeepEveryCallBehaviour) {
    const std::string scripts = R"(
.code knl_Script_two args=2 script
    call.i test_argc 0
    call.i $PRINT 1
    popz.v
    push.v arg.argument1
    call.i $PRINT 1
    popz.v
    push.v arg.argument2
    call.i $PRINT 1
    popz.v
    push.v arg.argument0
    ret.v
.end
.code knl_Script_none script
    push.s "n"
    conv.s.v
    pop.v.v local.own
    push.v local.own
    ret.v
.end
.code knl_Script_thrower args=1 script
    push.v arg.argument0
    pop.v.v local.keep
    push.v arg.argument0
    call.i @@throw@@ 1
    popz.v
    push.s "not reached"
    conv.s.v
    ret.v
.end
.code knl_Script_middle args=1 script
    push.s "m"
    conv.s.v
    pop.v.v local.mine
    push.v arg.argument0
    call.i thrower 1
    ret.v
.end
.code knl_Script_build args=2 script
    push.v arg.argument0
    push.i.e 0
    set.i.v le
    bf more
    push.v arg.argument1
    ret.v
more:
    push.v arg.argument1
    push.s "x"
    conv.s.v
    add.v.v
    pop.v.v local.t
    push.v local.t
    push.v arg.argument0
    push.i.e 1
    sub.i.v
    call.i build 2
    ret.v
.end
.code knl_Script_chain args=1 script
    push.s "tmp"
    conv.s.v
    pop.v.v local.scratch
    push.v arg.argument0
    push.i.e 0
    set.i.v le
    bf deeper
    push.s "."
    conv.s.v
    pop.v.v local.r
    push.v local.r
    ret.v
deeper:
    push.v arg.argument0
    push.i.e 1
    sub.i.v
    call.i chain 1
    push.s "x"
    conv.s.v
    add.v.v
    pop.v.v local.r
    push.v local.r
    ret.v
.end
.code knl_Script_sum args=2 script
    push.v arg.argument0
    push.v arg.argument1
    add.v.v
    pop.v.v local.t
    push.v local.t
    ret.v
.end
.code knl_Script_writes args=1 script
    push.s "w"
    conv.s.v
    pop.v.v arg.argument0
    push.v arg.argument0
    ret.v
.end
)";
    struct Case {
        const char* name;
        const char* main;
        const char* printed;
    };
    const Case cases[] = {
        // Fewer arguments than declared take the padding road; as many or
        // more take the quick one, and a missing one reads undefined.
        {"argument counts below, at and above the declared",
         "    push.s \"a\"\n    conv.s.v\n    call.i two 1\n    call.i $PRINT 1\n    popz.v\n"
         "    push.s \"c\"\n    conv.s.v\n    push.s \"b\"\n    conv.s.v\n    call.i two 2\n    call.i $PRINT 1\n    popz.v\n"
         "    push.s \"f\"\n    conv.s.v\n    push.s \"e\"\n    conv.s.v\n    push.s \"d\"\n    conv.s.v\n"
         "    call.i two 3\n    call.i $PRINT 1\n    popz.v\n",
         "2undefinedundefineda2cundefinedb3efd"},
        // No arguments: the value lands where the frame began, and the
        // caller's locals are untouched by the callee's.
        {"no arguments, caller's locals kept",
         "    push.s \"mine\"\n    conv.s.v\n    pop.v.v local.a\n    call.i none 0\n    call.i $PRINT 1\n    popz.v\n"
         "    call.i none 0\n    pop.v.v local.b\n    push.v local.a\n    call.i $PRINT 1\n    popz.v\n"
         "    push.v local.b\n    call.i $PRINT 1\n    popz.v\n",
         "nminen"},
        // An exception two quick calls deep reaches the caller's handler;
        // the frames and locals between go, and calls go on after it.
        {"an exception through two calls",
         "    push.i -1\n    conv.i.v\n    push.i @caught\n    conv.i.v\n    call.i @@try_hook@@ 2\n    popz.v\n"
         "    push.s \"boom\"\n    conv.s.v\n    call.i middle 1\n    popz.v\n    call.i @@try_unhook@@ 0\n    popz.v\n"
         "    b done\ncaught:\n    pop.v.v local.e\n    call.i @@try_unhook@@ 0\n    popz.v\n"
         "    call.i @@finish_catch@@ 0\n    popz.v\n    push.v local.e\n    call.i $PRINT 1\n    popz.v\n"
         "done:\n    call.i none 0\n    call.i $PRINT 1\n    popz.v\n",
         "boomn"},
        // Deep recursion through the quick call with a string local in each
        // frame (the stack block grows under it; every string is released).
        {"recursion with string locals",
         "    push.s \">\"\n    conv.s.v\n    push.i 2000\n    conv.i.v\n    call.i build 2\n    call.i test_len 1\n"
         "    call.i $PRINT 1\n    popz.v\n",
         "2001"},
        // Deep recursion returning a string local beside another string
        // local: the returned one moves out of each frame's cell, the other
        // is released (every string accounted for under the leak check).
        {"recursion returning a local beside another",
         "    push.i 2000\n    conv.i.v\n    call.i chain 1\n    call.i test_len 1\n"
         "    call.i $PRINT 1\n    popz.v\n"
         "    push.i.e 0\n    conv.i.v\n    call.i chain 1\n    call.i $PRINT 1\n    popz.v\n",
         "2001."},
        // A callee whose one local is the value returned: the sum moves out
        // of its cell after the arguments are released, a real as the bench
        // shape makes it and a fresh string that only the arguments and the
        // local hold (the local's reference outlives the arguments').
        {"one local returned after the arguments go",
         "    push.i.e 4\n    conv.i.v\n    push.i.e 3\n    conv.i.v\n    call.i sum 2\n    call.i $PRINT 1\n"
         "    popz.v\n    push.s \"q\"\n    conv.s.v\n    push.s \"r\"\n    conv.s.v\n    add.v.v\n"
         "    push.s \"o\"\n    conv.s.v\n    push.s \"p\"\n    conv.s.v\n    add.v.v\n    call.i sum 2\n"
         "    call.i $PRINT 1\n    popz.v\n",
         "7opqr"},
        // An argument written by the callee is its own slot's value.
        {"a written argument",
         "    push.s \"r\"\n    conv.s.v\n    call.i writes 1\n    call.i $PRINT 1\n    popz.v\n", "w"},
    };
    Builtin_Register("test_len", [](RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
        RValue_InitReal(&r, a[0].Kind() == VALUE_STRING ? (double)a[0].pString->Length() : -1.0);
    }, 1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load(scripts + ".code main\n" + c.main + ".end\n");
        EXPECT_EQ(RunPrint("main"), c.printed);
        EXPECT_EQ(RunPrint("main"), c.printed);
    }
}

TEST_F(VmTest, IndirectCallTakesTheFunctionFromTheFirstArgument) {
    Load(R"(
.code knl_Script_pair args=2 script
    push.v arg.argument0
    call.i $PRINT 1
    popz.v
    push.v arg.argument1
    call.i $PRINT 1
    popz.v
    push.s "!"
    conv.s.v
    ret.v
.end
.code main
    push.s "b"
    conv.s.v
    push.s "a"
    conv.s.v
    push.i 100000               ; script 0
    conv.i.v
    call.i #499999 3
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "ab!");
}

TEST_F(VmTest, ValueCallsOfFunctionNumbers) {
    Load(R"(
.code knl_Script_hello args=1 script
    push.v arg.argument0
    call.i $PRINT 1
    popz.v
    push.i.e 7
    conv.i.v
    ret.v
.end
.code main
    push.s "hi"
    conv.s.v
    push.i.e -1                  ; self value: a number means the current self
    conv.i.v
    push.i 100000
    conv.i.v
    call.v 1
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "hi7");
}

TEST_F(VmTest, NativeCodeCallsScriptsThroughNestedContexts) {
    Load(R"(
.code knl_Script_inner args=1 script
    push.v arg.argument0
    push.i.e 1
    add.i.v
    ret.v
.end
.code main
    push.i.e 41
    conv.i.v
    push.i 100000
    conv.i.v
    call.i test_callback 2
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "42");
}

// Builtins that look at what a call hands them: each argument's kind (a
// string with its reference count, a real with its value, a pointer with
// how many owned objects have died so far), then a fresh string result.
int g_ownedDead = 0;
struct OwnedThing : RValueOwnedObject {
    ~OwnedThing() override { ++g_ownedDead; }
};
std::string g_seen;
void T_Look(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* a) {
    for (int32_t i = 0; i < argc; i++) {
        switch (a[i].Kind()) {
        case VALUE_STRING: g_seen += "s" + std::to_string(a[i].pString->refCount.load()); break;
        case VALUE_REAL: g_seen += "r" + std::to_string((int)a[i].val); break;
        case VALUE_PTR: g_seen += "p" + std::to_string(g_ownedDead); break;
        default: g_seen += "k" + std::to_string(a[i].Kind()); break;
        }
        g_seen += ",";
    }
    g_seen += "|";
    RValue_InitString(&r, "fresh");
}
void T_Owned(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitPtr(&r, new OwnedThing());
    r.flags = RVALUE_FLAG_OWNED_PTR;
}

// Arguments are released when the builtin returns (a string held by a
// local is back to the references it had before; an owned pointer is
// deleted once), they arrive in order even when a 4-byte item below them leaves
// them off 8-byte alignment, and the result takes the place of the
// arguments with the 4-byte item still under it.
TEST_F(VmTest, BuiltinCallsReleaseTheirArgumentsAndLeaveTheResult) {
    Builtin_Register("test_look", T_Look, -1, 0);
    Builtin_Register("test_owned", T_Owned, 0, 0);
    Load(R"(
.code main
    push.s "ab"
    conv.s.v
    push.s "c"
    conv.s.v
    add.v.v
    pop.v.v local.s
    push.v local.s
    call.i test_look 1
    popz.v
    push.v local.s
    call.i test_look 1
    call.i $PRINT 1
    popz.v
    push.i.e 9
    push.v local.s
    push.d 1.5
    conv.d.v
    call.i test_look 2
    popz.v
    conv.i.v
    call.i $PRINT 1
    popz.v
    push.v local.s
    call.i test_look 1
    popz.v
    call.i test_owned 0
    push.d 4
    conv.d.v
    call.i test_look 2
    popz.v
    push.v local.s
    call.i test_owned 0
    call.i test_look 2
    popz.v
.end
)");
    g_seen.clear();
    g_ownedDead = 0;
    EXPECT_EQ(RunPrint("main"), "fresh9");
    // Two references to the string the run made while a call runs: the
    // local's and the argument's. A call that kept its argument would raise
    // the count of every later one.
    EXPECT_EQ(g_seen, "s2,|s2,|r1,s2,|s2,|r4,p0,|p1,s2,|");
    EXPECT_EQ(g_ownedDead, 2);
}

// Trace and profiling turned on by a running script reach its very next
// call, though the same call site has already taken the quick road; turned
// off, the calls after are neither traced nor profiled.
int g_scriptBegins = 0;
void T_Trace(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    VM_SetTrace(a[0].val != 0);
    RValue_InitUndefined(&r);
}
void T_Profile(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) {
    VM_SetProfiling(a[0].val != 0);
    RValue_InitUndefined(&r);
}
TEST_F(VmTest, TraceAndProfilingTurnedOnMidRunReachTheNextCall) {
    Builtin_Register("test_trace", T_Trace, 1, 0);
    Builtin_Register("test_profile", T_Profile, 1, 0);
    const VMProfilerHooks saved = g_VMProfiler;
    g_VMProfiler.begin = [](int32_t category, int32_t) { g_scriptBegins += category == 1; };
    g_VMProfiler.end = [] {};
    for (const char* toggle : {"test_trace", "test_profile"}) {
        // Three passes of one call site: before, while and after the toggle.
        const std::string t = toggle;
        Load(".code knl_Script_tw args=2 script\n    push.v arg.argument0\n    push.v arg.argument1\n    add.v.v\n"
             "    ret.v\n.end\n"
             ".code main\n    push.i.e 0\n    pop.v.i local.i\nloop:\n"
             "    push.v local.i\n    push.i.e 1\n    set.i.v eq\n    bf skip_on\n    push.d 1\n    conv.d.v\n"
             "    call.i " + t + " 1\n    popz.v\nskip_on:\n"
             "    push.v local.i\n    push.i.e 2\n    set.i.v eq\n    bf skip_off\n    push.d 0\n    conv.d.v\n"
             "    call.i " + t + " 1\n    popz.v\nskip_off:\n"
             "    push.v local.i\n    push.v local.i\n    call.i tw 2\n    call.i $PRINT 1\n    popz.v\n"
             "    push.v local.i\n    push.i.e 1\n    add.i.v\n    pop.v.v local.i\n"
             "    push.v local.i\n    push.i.e 3\n    set.i.v lt\n    bt loop\n.end\n");
        g_scriptBegins = 0;
        const std::string printed = RunPrint("main");
        VM_SetTrace(false);
        VM_SetProfiling(false);
        const std::string sums = t == "test_trace" ? "0script call = knl_Script_tw\n24" : "024";
        EXPECT_EQ(printed, sums) << toggle;
        EXPECT_EQ(g_scriptBegins, t == "test_profile" ? 1 : 0) << toggle;
    }
    g_VMProfiler = saved;
}

} // namespace

// A script given other code while the game runs: the very next call runs
// the new code, at call sites that have already called the old one (a
// call of two locals, fused with its pushes, and a plain one), and the
// swap back is seen as well.
void T_SwapScripts(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    const int32_t a = Script_FindIndex("knl_Script_plus"), b = Script_FindIndex("knl_Script_minus");
    CCode* plus = Script_SetCode(a, Script_Get(b)->m_pCode);
    Script_SetCode(b, plus);
    RValue_InitUndefined(&r);
}
TEST_F(VmTest, AScriptGivenOtherCodeMidRunIsCalledAsTheNewCode) {
    Builtin_Register("test_swap_scripts", T_SwapScripts, 0, 0);
    Load(".code knl_Script_plus args=2 script\n    push.v arg.argument0\n    push.v arg.argument1\n    add.v.v\n"
         "    ret.v\n.end\n"
         ".code knl_Script_minus args=2 script\n    push.v arg.argument0\n    push.v arg.argument1\n    sub.v.v\n"
         "    pop.v.v local.t\n    push.v local.t\n    ret.v\n.end\n"
         ".code main\n    push.i.e 10\n    pop.v.i local.k\n    push.i.e 0\n    pop.v.i local.i\nloop:\n"
         "    push.v local.i\n    push.i.e 2\n    set.i.v eq\n    bf skip_a\n    call.i test_swap_scripts 0\n    popz.v\n"
         "skip_a:\n"
         "    push.v local.i\n    push.i.e 4\n    set.i.v eq\n    bf skip_b\n    call.i test_swap_scripts 0\n    popz.v\n"
         "skip_b:\n"
         "    push.v local.k\n    push.v local.i\n    call.i plus 2\n    call.i $PRINT 1\n    popz.v\n"
         "    push.d 20\n    conv.d.v\n    push.v local.i\n    conv.v.i\n    conv.i.v\n    call.i plus 2\n"
         "    call.i $PRINT 1\n    popz.v\n"
         "    push.s \",\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
         "    push.v local.i\n    push.i.e 1\n    add.i.v\n    pop.v.v local.i\n"
         "    push.v local.i\n    push.i.e 6\n    set.i.v lt\n    bt loop\n.end\n");
    // plus(k, i) and plus(20, i) (i is argument0, pushed last): i + 10 and
    // i + 20, then i - 10 and i - 20 from the swap at 2, then the sums again
    // from the swap back at 4.
    EXPECT_EQ(RunPrint("main"), "1020,1121,-8-18,-7-17,1424,1525,");
}

// The frames' links to their callers' frames and arguments follow the stack
// when it grows: at the bottom of 3000 calls the call stack reaches back to
// the first, and each call reads its argument again after its callee
// returned across the moves.
std::vector<std::string> g_stackSeen;
void T_CallStack(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    g_stackSeen.clear();
    const int32_t total = VM_GetCallStackEntries(
        100000, [](void* c, const char* text) { static_cast<std::vector<std::string>*>(c)->emplace_back(text); },
        &g_stackSeen);
    RValue_InitReal(&r, total);
}
TEST_F(VmTest, FramesFollowTheStackWhenItGrows) {
    Builtin_Register("test_call_stack", T_CallStack, 0, 0);
    Load(R"(
.code knl_Script_down args=1 script
    push.v arg.argument0
    push.i.e 0
    set.i.v le
    bf more
    call.i test_call_stack 0
    ret.v
more:
    push.v arg.argument0
    push.i.e 1
    sub.i.v
    call.i down 1
    push.v arg.argument0        ; the argument read again after the moves
    add.v.v
    ret.v
.end
)");
    // Called from native code: the entries counted, plus 3000 + 2999 + ... + 1.
    RValue arg, res;
    RValue_InitReal(&arg, 3000);
    RValue_InitUndefined(&res);
    ASSERT_TRUE(VM_Execute(prog.Code("knl_Script_down"), nullptr, nullptr, &res, nullptr, 1, &arg));
    EXPECT_EQ(res.val, 3001 + 4501500.0);
    ASSERT_EQ(g_stackSeen.size(), 3001u);
    EXPECT_EQ(g_stackSeen.front(), "knl_Script_down:7");
    EXPECT_EQ(g_stackSeen[1], g_stackSeen.back());  // every caller of down at its own call's line
    EXPECT_NE(g_stackSeen[1], g_stackSeen.front());
}
