// Callbacks made by native code through one VMCallback, many calls over the
// same object (as array_map and sort comparators make them): each call
// starts clean after the last one however that ended (a result, an error
// escaping from a nested call, a grown stack), errors name their own line,
// and calls that reach the same object or the same callable again while it
// runs get their own contexts. The fixture checks that every stack block
// and context is given back.
#include <string>
#include <vector>

#include "VmTestUtil.h"

namespace {

std::vector<VMCallback*> s_running;  // innermost last
bool s_catch = false;                // test_each records escaping errors instead of passing them on

std::string Member(const RValue& v, const char* name) {
    RValue* m = v.Kind() == VALUE_OBJECT && v.pObj ? v.pObj->FindMember(name) : nullptr;
    if (!m) return "?";
    if (m->Kind() == VALUE_STRING) return RValue_StringText(m);
    if (m->Kind() == VALUE_REAL) return std::to_string((long long)m->val);
    return "?";
}

std::string Text(const RValue& v) {
    if (v.Kind() == VALUE_REAL) return std::to_string((long long)v.val);
    if (v.Kind() == VALUE_STRING) return RValue_StringText(&v);
    return "u";
}

// test_each(callable, n): calls callable(i) for i = 0 .. n-1 through one
// VMCallback and answers "[r0,r1,...]"; with s_catch an escaping error
// shows as "!script:line".
void T_Each(RValue& r, CInstance* self, CInstance* other, int32_t, RValue* args) {
    VMCallback call(self, other, &args[0]);
    s_running.push_back(&call);
    struct Pop {
        ~Pop() { s_running.pop_back(); }
    } pop;
    std::string text = "[";
    for (int i = 0; i < (int)args[1].val; i++) {
        RValue a;
        RValue_InitReal(&a, i);
        RValue* argv[1] = {&a};
        RValue res;
        RValue_InitUndefined(&res);
        if (i) text += ",";
        try {
            call.Call(&res, 1, argv);
        } catch (ZQKNLException& e) {
            if (!s_catch) throw;
            text += "!" + Member(e.m_value, "script") + ":" + Member(e.m_value, "line");
            continue;
        }
        text += Text(res);
        RValue_Release(&res);
    }
    RValue_InitString(&r, (text + "]").c_str());
}

// test_again(v): calls the innermost running test_each's callback object
// once more with v, while that object's own call is still running.
void T_Again(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue* argv[1] = {&args[0]};
    s_running.back()->Call(&r, 1, argv);
}

class CallbackTest : public VmTest {
protected:
    void SetUp() override {
        VmTest::SetUp();
        Builtin_Register("test_each", T_Each, 2, 0);
        Builtin_Register("test_again", T_Again, 1, 0);
        s_catch = false;
    }
    void TearDown() override {
        s_catch = false;
        VmTest::TearDown();
    }
};

// Odd arguments raise from a nested script (line 7 of the text) that holds
// global.s in an argument and a local, leaving that call's frame for the
// callback's context to clear; even ones give twice the argument.
const char* kOddFails = R"(
.code knl_Script_inner args=1 script
    push.v arg.argument0
    pop.v.v local.t
    push.s "boom"
    conv.s.v
    call.i test_raise 1
    popz.v
    push.d 0
    conv.d.v
    ret.v
.end
.code knl_Script_odd args=1 script
    push.v arg.argument0
    push.d 2
    mod.d.v
    push.d 1
    set.d.v eq
    bf even
    push.v global.s
    call.i inner 1
    ret.v
even:
    push.v arg.argument0
    push.d 2
    mul.d.v
    ret.v
.end
.code setup
    push.s "he"
    conv.s.v
    push.s "ld"
    conv.s.v
    add.v.v
    pop.v.v global.s
.end
)";

// References to global.s beyond the global's own: what a call that was
// never unwound would still hold.
int ExtraRefs() {
    RValue* s = VM_GlobalObject()->FindMember("s");
    return s && s->Kind() == VALUE_STRING && s->pString ? s->pString->refCount.load() - 1 : -1;
}

TEST_F(CallbackTest, ErrorsLeaveTheNextCallCleanAndNameTheirLine) {
    s_catch = true;
    Load(std::string(kOddFails) + R"(
.code main
    push.i.e 5
    conv.i.v
    pushref.i knl_Script_odd
    call.i test_each 2
    call.i $PRINT 1
    popz.v
.end
)");
    RunPrint("setup");
    EXPECT_EQ(RunPrint("main"), "[0,!knl_Script_inner:7,4,!knl_Script_inner:7,8]");
    EXPECT_EQ(ExtraRefs(), 0);
}

TEST_F(CallbackTest, ErrorEscapingThroughTheBuiltinLeavesNothingBehind) {
    Load(std::string(kOddFails) + R"(
.code main
    push.i.e 4
    conv.i.v
    pushref.i knl_Script_odd
    call.i test_each 2
    call.i $PRINT 1
    popz.v
.end
.code once
    push.i.e 1
    conv.i.v
    pushref.i knl_Script_odd
    call.i test_each 2
    call.i $PRINT 1
    popz.v
.end
)");
    RunPrint("setup");
    for (int round = 0; round < 2; round++) {
        bool thrown = false;
        try {
            prog.Run("main", nullptr);
        } catch (ZQKNLException& e) {
            thrown = true;
            EXPECT_EQ(VmTest_ErrorMessage(e), "boom");
            EXPECT_EQ(Member(e.m_value, "line"), "7");
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(VM_StackBlocksInUse(), 0);
        EXPECT_EQ(VM_ContextDepth(), 0);
        EXPECT_EQ(g_ArgCount, 0);
        EXPECT_EQ(ExtraRefs(), 0);
    }
    EXPECT_EQ(RunPrint("once"), "[0]");
}

// A callback that recurses deeper on each call grows its context's stack;
// the calls after it run on the grown block.
TEST_F(CallbackTest, CallsAfterAGrownStackRunOnTheGrownBlock) {
    Load(R"(
.code knl_Script_rec args=1 script
    push.v arg.argument0
    push.d 0
    set.d.v le
    bf more
    push.d 0
    conv.d.v
    ret.v
more:
    push.v arg.argument0
    push.d 1
    sub.d.v
    call.i rec 1
    push.d 1
    add.d.v
    ret.v
.end
.code knl_Script_deep args=1 script
    push.v arg.argument0
    push.d 300
    mul.d.v
    call.i rec 1
    ret.v
.end
.code main
    push.i.e 4
    conv.i.v
    pushref.i knl_Script_deep
    call.i test_each 2
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "[0,300,600,900]");
}

// The callback reaches its own callback object again (test_again) and makes
// new ones of the same callable (test_each inside test_each): each inner
// call runs to its end inside the outer one, whose context is untouched.
TEST_F(CallbackTest, ReentrantCallsGetTheirOwnContexts) {
    Load(R"(
.code knl_Script_again args=1 script
    push.v arg.argument0
    push.d 0
    set.d.v le
    bf more
    push.d 100
    conv.d.v
    ret.v
more:
    push.v arg.argument0
    push.d 1
    sub.d.v
    call.i test_again 1
    push.d 1
    add.d.v
    ret.v
.end
.code knl_Script_nest args=1 script
    push.v arg.argument0
    pushref.i knl_Script_nest
    call.i test_each 2
    ret.v
.end
.code main
    push.i.e 4
    conv.i.v
    pushref.i knl_Script_again
    call.i test_each 2
    call.i $PRINT 1
    popz.v
    push.i.e 4
    conv.i.v
    pushref.i knl_Script_nest
    call.i test_each 2
    call.i $PRINT 1
    popz.v
.end
)");
    EXPECT_EQ(RunPrint("main"), "[100,101,102,103][[],[[]],[[],[[]]],[[],[[]],[[],[[]]]]]");
}

// Each call's locals go with the call (the first one holds global.s in one),
// whether they live in the context's cells or (under the debugging loop) in
// a locals object.
TEST_F(CallbackTest, EachCallStartsWithItsOwnLocals) {
    Load(R"(
.code knl_Script_loc args=1 script
    push.v arg.argument0
    push.d 0
    set.d.v eq
    bf set
    push.v global.s
    pop.v.v local.t
set:
    push.v arg.argument0
    push.d 3
    mul.d.v
    pop.v.v local.u
    push.v local.u
    ret.v
.end
.code main
    push.i.e 3
    conv.i.v
    pushref.i knl_Script_loc
    call.i test_each 2
    call.i $PRINT 1
    popz.v
.end
.code setup
    push.s "he"
    conv.s.v
    push.s "ld"
    conv.s.v
    add.v.v
    pop.v.v global.s
.end
)");
    RunPrint("setup");
    for (bool debugLoop : {false, true}) {
        g_VMDebugLoop = debugLoop;
        EXPECT_EQ(RunPrint("main"), "[0,3,6]") << debugLoop;
        g_VMDebugLoop = false;
        EXPECT_EQ(ExtraRefs(), 0) << debugLoop;
    }
}

}  // namespace
