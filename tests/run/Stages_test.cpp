// Written games run frame by frame in-process for what the step's stages and
// the instance commands do: movement against the Step events, one stamp for
// the alarm stage, creation structs and their methods, ownership beside the
// sequence flags, the measured frame rate, and the time-source family as a
// game calls it.
#include "RunLoopHarness.h"

#include <initializer_list>

#include "vm/JS_Object.h"
#include "core/ValueText.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/Variable_Access.h"
#include "vm/Variable_BuiltIn.h"
#include "vm/VMBuffer.h"

namespace {

std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }
std::string Say(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i test_log 1\n    popz.v\n";
}
std::string Int(int v) { return "    push.i " + std::to_string(v) + "\n    conv.i.v\n"; }
// Pushes the pushes in reverse (the last pushed is the first argument) and
// calls; the result stays on the stack.
std::string CallKeep(const std::string& fn, std::initializer_list<std::string> pushes) {
    std::vector<std::string> v(pushes);
    std::string s;
    for (auto it = v.rbegin(); it != v.rend(); ++it) s += *it;
    return s + "    call.i " + fn + " " + std::to_string(v.size()) + "\n";
}
std::string Call(const std::string& fn, std::initializer_list<std::string> pushes) {
    return CallKeep(fn, pushes) + "    popz.v\n";
}
// Logs "label value" with the value on top of the stack.
std::string LogTop(const std::string& label) {
    return "    push.s \"" + label + "\"\n    conv.s.v\n    call.i test_log 2\n    popz.v\n";
}
std::string Var(const std::string& name) { return "    push.v self." + name + "\n"; }

// ---------------------------------------------------------------------------
// The instance moves by its speed after the Step event and before End Step;
// xprevious is its position at the start of the step. Fixed by hand: start
// (10, 10), hspeed 3, vspeed 2.
TEST_F(RunLoopTest, MovementComesBetweenTheStepAndTheEndStep) {
    auto log = [](const std::string& label) {
        return CallKeep("test_log", {"    push.s \"" + label + "\"\n    conv.s.v\n", Var("x"), Var("y"), Var("xprevious"),
                                     Var("yprevious")}) +
               "    popz.v\n";
    };
    const std::string src = Unit("m_create", Int(3) + "    pop.v.v self.hspeed\n" + Int(2) + "    pop.v.v self.vspeed\n") +
                            Unit("m_bs", log("begin")) + Unit("m_step", log("step")) + Unit("m_es", log("end"));
    Start(R"(
game Move
source game.asm
rooms 0
object obj_m
  event 0 0 m_create
  event 3 1 m_bs
  event 3 0 m_step
  event 3 2 m_es
end
room r0
  instance obj_m 10 10
end
)",
          src);
    runh::Log().clear();
    ASSERT_EQ(Frames(2), 2);
    EXPECT_EQ(Joined(),
              "begin 10 10 10 10\nstep 10 10 10 10\nend 13 12 10 10\n"
              "begin 13 12 13 12\nstep 13 12 13 12\nend 16 14 13 12\n");
}

// The alarm stage takes one stamp: an instance made by an alarm event waits
// for the next alarm stage, even for an alarm number counted later in this
// one.
TEST_F(RunLoopTest, InstanceMadeByAnAlarmWaitsForTheNextAlarmStage) {
    const std::string src = Unit("a_create", Call("test_set_alarm", {Int(0), Int(1)})) +
                            Unit("a_alarm0", Say("a alarm 0") + Call("test_create", {Int(1), Int(0), Int(0)})) +
                            Unit("b_create", Say("b create") + Call("test_set_alarm", {Int(1), Int(1)})) +
                            Unit("b_alarm1", Say("b alarm 1")) + Unit("s_step", Say("step"));
    Start(R"(
game Alarms
source game.asm
rooms 0
object obj_a
  event 0 0 a_create
  event 2 0 a_alarm0
  event 3 0 s_step
end
object obj_b
  event 0 0 b_create
  event 2 1 b_alarm1
end
room r0
  instance obj_a 0 0
end
)",
          src);
    runh::Log().clear();
    ASSERT_EQ(Frames(2), 2);
    EXPECT_EQ(Joined(), "a alarm 0\nb create\nstep\nb alarm 1\nstep\n");
}

// ---------------------------------------------------------------------------
// Creation with a struct: its members reach the instance before Create, and
// a script method bound to the struct is rebound to the new instance, in
// the instance's copy and in the struct itself.
TEST_F(RunLoopTest, CreationStructMembersAndTheirMethodsGoToTheInstance) {
    const std::string src = Unit("knl_Script_mark script", Int(7) + "    pop.v.v self.marked\n") +
                            Unit("c_create", CallKeep("test_log", {"    push.s \"create\"\n    conv.s.v\n", Var("speedy")}) +
                                                 "    popz.v\n");
    Start(R"(
game Structs
source game.asm
rooms 0
object obj_c
  event 0 0 c_create
end
room r0
end
)",
          src);
    const int32_t speedy = VariableNames_Find("speedy"), fn = VariableNames_FindOrAdd("fn");
    const int32_t marked = VariableNames_Find("marked");
    ASSERT_GE(speedy, 0);
    ASSERT_GE(marked, 0);
    RValue st;
    RValue_InitStruct(&st);
    ZQObjectBase* s = st.pObj;
    GCRootScope keep(s);
    RValue v;
    RValue_InitReal(&v, 42);
    Variable_SetValue(s, speedy, (int32_t)kVarNoIndex, &v);
    RValue m;
    JS_MakeScriptFunction(&m, 0, s);
    Variable_SetValue(s, fn, (int32_t)kVarNoIndex, &m);
    auto* structMethod = static_cast<CScriptRef*>(m.pObj);
    RValue_Release(&m);

    runh::Log().clear();
    CInstance* inst = Command_CreateInstanceDepth(0, 0, nullptr, &st, 5, 6);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(Joined(), "create 42\n");  // Create saw the member
    RValue got;
    RValue_InitUndefined(&got);
    ASSERT_TRUE(Variable_GetValue(inst, fn, (int32_t)kVarNoIndex, &got, false, false));
    ASSERT_EQ(got.Kind(), (uint32_t)VALUE_OBJECT);
    auto* instMethod = static_cast<CScriptRef*>(got.pObj);
    EXPECT_NE(instMethod, structMethod);  // a copy of its own
    EXPECT_EQ(instMethod->m_boundSelf.pObj, static_cast<ZQObjectBase*>(inst));
    EXPECT_EQ(structMethod->m_boundSelf.pObj, static_cast<ZQObjectBase*>(inst));
    // Called, the instance's copy works on the instance.
    RValue result;
    RValue_InitUndefined(&result);
    VM_CallMethod(inst, inst, &result, 0, &got, nullptr);
    RValue_Release(&result);
    RValue_Release(&got);
    RValue mk;
    RValue_InitUndefined(&mk);
    ASSERT_TRUE(Variable_GetValue(inst, marked, (int32_t)kVarNoIndex, &mk, false, false));
    EXPECT_EQ(RValue_ToReal(&mk), 7);
    RValue_Release(&mk);
    RValue_Release(&st);
}

// An owned instance records its owner with a flag of its own: the sequence
// flags (in a sequence, placed by a track) read as they are.
TEST_F(RunLoopTest, OwnershipAndInSequenceReadIndependently) {
    Start(R"(
game Owners
rooms 0
object obj_o
end
room r0
  instance obj_o 0 0
end
)",
          "");
    CInstance* owner = g_CurrentRoom->activeList.first;
    ASSERT_NE(owner, nullptr);
    CInstance* owned = Command_CreateInstanceDepth(0, 0, owner, nullptr, 1, 1);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(owned->owner, static_cast<ZQObjectBase*>(owner));
    EXPECT_TRUE(owned->m_Instflags & INSTFLAG_OWNED);
    const int32_t inSequence = g_pfnVariableBuiltInFind ? g_pfnVariableBuiltInFind("in_sequence") : -1;
    ASSERT_GE(inSequence, 0);
    for (bool sequenced : {false, true}) {
        if (sequenced) owned->m_Instflags |= INSTFLAG_IN_SEQUENCE;
        RValue r;
        RValue_InitUndefined(&r);
        ASSERT_TRUE(Variable_GetValue(owned, inSequence, (int32_t)kVarNoIndex, &r, false, false));
        EXPECT_EQ(RValue_ToReal(&r) != 0, sequenced);
        RValue_Release(&r);
        EXPECT_TRUE(owned->m_Instflags & INSTFLAG_OWNED);
    }
    // Nothing owned: neither.
    CInstance* plain = Command_CreateInstanceDepth(0, 0, nullptr, nullptr, 2, 2);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->m_Instflags & (INSTFLAG_OWNED | INSTFLAG_IN_SEQUENCE | INSTFLAG_SEQUENCE_TRACK));
    EXPECT_EQ(plain->owner, nullptr);
}

// ---------------------------------------------------------------------------
// Views: two instances cross the right edge of view 0 (0, 0, 100, 100) at 10
// pixels a step from x = 70, one with a 16 x 16 shape around its position,
// one without. The shaped one meets the edge in step 3 (Boundary View 0) and
// lies beyond it from step 4; the shapeless one is outside once its x is
// beyond 100. Both events come in every step their test holds.
TEST_F(RunLoopTest, OutsideViewAndBoundaryViewEvents) {
    auto report = [](const std::string& label) {
        return CallKeep("test_log", {"    push.s \"" + label + "\"\n    conv.s.v\n", Var("n")}) + "    popz.v\n";
    };
    const std::string count = Var("n") + "    push.i.e 1\n    add.i.v\n    pop.v.v self.n\n";
    const std::string create = Int(10) + "    pop.v.v self.hspeed\n" + Int(0) + "    pop.v.v self.n\n";
    const std::string src = Unit("v_create", create) + Unit("v_step", count) + Unit("a_out", report("a outside")) +
                            Unit("a_edge", report("a boundary")) + Unit("b_out", report("b outside")) +
                            Unit("b_edge", report("b boundary"));
    Start(R"(
game Views
source game.asm
rooms 0
object obj_a
  event 0 0 v_create
  event 3 0 v_step
  event 7 40 a_out
  event 7 50 a_edge
end
object obj_b
  event 0 0 v_create
  event 3 0 v_step
  event 7 40 b_out
  event 7 50 b_edge
end
room r0
  size 200 200
  views
  view 0 0 0 100 100 0 0 100 100
  instance obj_a 70 50
  instance obj_b 70 50
end
)",
          src);
    // Views as a file without cameras keeps them: the view's own rectangle.
    const bool savedV2 = g_GameForm.version2;
    g_GameForm.version2 = false;
    g_InstanceServices.spriteExists = [](int32_t s) { return s == 0; };
    g_InstanceServices.computeBoundingBox = [](CInstance* i, bool) {
        i->i_bbox[0] = i->i_x - 8;
        i->i_bbox[1] = i->i_y - 8;
        i->i_bbox[2] = i->i_x + 8;
        i->i_bbox[3] = i->i_y + 8;
        i->m_Instflags &= ~INSTFLAG_BBOX_DIRTY;
    };
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) {
        i->i_spriteindex = i->i_objectindex == 0 ? 0 : -1;
        i->i_maskindex = -1;
    }
    runh::Log().clear();
    Frames(5);
    g_GameForm.version2 = savedV2;
    EXPECT_EQ(Joined(), "a boundary 3\na outside 4\nb outside 4\na outside 5\nb outside 5\n");
}

// ---------------------------------------------------------------------------
// fps_real measures the frame's own work: a Step event that spends 4 ms of
// the injected clock makes it 250.
void B_Spend(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    runh::Clock() += (int64_t)Arg_GetReal(args, 0);
}

TEST_F(RunLoopTest, FpsRealIsTheRateOfTheFramesWork) {
    int32_t f;
    if (!Builtin_Find("test_spend", &f)) Builtin_Register("test_spend", B_Spend, 1, 0);
    Start(R"(
game Fps
source game.asm
rooms 0
object obj_f
  event 3 0 f_step
end
room r0
  speed 10
  instance obj_f 0 0
end
)",
          Unit("f_step", Call("test_spend", {Int(4000)})));
    g_FpsReal = 0;
    ASSERT_EQ(Frames(3, 100000), 3);
    EXPECT_FLOAT_EQ(g_FpsReal, 250.0f);
}

// ---------------------------------------------------------------------------
// The time family as a game calls it: every name of the table in a Create
// event, the answers logged. t (id 3) counts 3 steps under the game root
// once reconfigured; u (id 4) is its child until destroyed.
TEST_F(RunLoopTest, GameCallsEveryTimeSourceBuiltin) {
    const std::string t = Var("t"), u = Var("u");
    auto ask = [&](const std::string& label, const std::string& fn, std::initializer_list<std::string> args) {
        return CallKeep(fn, args) + LogTop(label);
    };
    std::string create;
    create += CallKeep("time_source_create", {Int(1), Int(2), Int(1), Int(100000)}) + "    pop.v.v self.t\n";
    create += CallKeep("time_source_create", {t, Int(1), Int(1), Int(100000)}) + "    pop.v.v self.u\n";
    create += Call("time_source_start", {t});
    create += ask("state", "time_source_get_state", {t});
    create += ask("period", "time_source_get_period", {t});
    create += ask("units", "time_source_get_units", {t});
    create += ask("parent of t", "time_source_get_parent", {t});
    create += ask("parent of u", "time_source_get_parent", {u});
    create += ask("remaining", "time_source_get_time_remaining", {t});
    create += ask("completed", "time_source_get_reps_completed", {t});
    create += ask("reps left", "time_source_get_reps_remaining", {t});
    create += CallKeep("time_source_get_children", {t}) + "    pop.v.v self.kids\n";
    create += Call("time_source_destroy", {u});
    create += ask("u exists", "time_source_exists", {u});
    create += Call("time_source_reconfigure", {t, Int(3), Int(1), Int(100000)});
    create += ask("reconfigured state", "time_source_get_state", {t});
    create += ask("reconfigured period", "time_source_get_period", {t});
    create += Call("time_source_start", {t});
    create += Call("time_source_pause", {t});
    create += ask("paused", "time_source_get_state", {t});
    create += Call("time_source_resume", {t});
    create += ask("resumed", "time_source_get_state", {t});
    create += Call("time_source_stop", {t});
    create += ask("stopped", "time_source_get_state", {t});
    create += Call("time_source_reset", {t});
    create += ask("reset", "time_source_get_state", {t});
    create += Call("time_source_start", {t});
    create += ask("bpm", "time_seconds_to_bpm", {Int(2)});
    create += ask("seconds", "time_bpm_to_seconds", {Int(60)});
    create += CallKeep("call_later", {Int(1), Int(1), Int(100000)}) + "    pop.v.v self.c\n";
    create += Call("call_cancel", {Var("c")});
    create += ask("t exists", "time_source_exists", {t});
    Start(R"(
game Times
source game.asm
rooms 0
object obj_t
  event 0 0 t_create
end
room r0
  instance obj_t 0 0
end
)",
          Unit("knl_Script_tick script", Say("tick")) + Unit("t_create", create));
    EXPECT_EQ(Joined(),
              "state 1\nperiod 2\nunits 1\nparent of t 1\nparent of u 3\nremaining 2\ncompleted 0\nreps left 1\n"
              "u exists 0\nreconfigured state 0\nreconfigured period 3\npaused 2\nresumed 1\nstopped 3\nreset 0\n"
              "bpm 30\nseconds 1\nt exists 1\n");
    // The children asked for before u went: an array of u's id.
    CInstance* inst = g_CurrentRoom->activeList.first;
    ASSERT_NE(inst, nullptr);
    RValue kids;
    RValue_InitUndefined(&kids);
    ASSERT_TRUE(Variable_GetValue(inst, VariableNames_Find("kids"), (int32_t)kVarNoIndex, &kids, false, false));
    ASSERT_EQ(kids.Kind(), (uint32_t)VALUE_ARRAY);
    ASSERT_EQ(kids.pArray->length, 1);
    EXPECT_EQ(RValue_ToReal(&kids.pArray->items[0]), 4);
    RValue_Release(&kids);
    // Started afresh, t counts three steps and fires once; the cancelled
    // call_later never does.
    runh::Log().clear();
    ASSERT_EQ(Frames(4), 4);
    EXPECT_EQ(Joined(), "tick\n");
    EXPECT_EQ(TimeSource_Count(), 1);
}

}  // namespace
