// Builtin instance and global variables through a written game: scripts read
// and write instance rows, room and run-state rows, captions, arguments, and
// the no-more-lives event fires once on the crossing.
#include <cmath>

#include "RunTestUtil.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "game/Event.h"
#include "game/Run_Main.h"
#include "vm/Script_Main.h"
#include "vm/Script_Prepare.h"
#include "run/Run_Loop.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"

namespace {

const char* kVarSource = R"(
.code ev_nolives
    push.s "dead;"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code knl_Script_motion script
    push.i.e 5
    conv.i.v
    pop.v.v self.x
    push.i.e 90
    conv.i.v
    pop.v.v self.direction
    push.i.e 3
    conv.i.v
    pop.v.v self.speed
    push.i.e 7
    conv.i.v
    push.i.e 12
    pop.v.v self.alarm[]
    push.v self.vspeed
    call.i $PRINT 1
    popz.v
.end
.code knl_Script_lives script
    push.i.e 3
    conv.i.v
    pop.v.v builtin.lives
    push.i.e 0
    conv.i.v
    pop.v.v builtin.lives
    push.i.e 0
    conv.i.v
    pop.v.v builtin.lives
    push.i.e 2
    conv.i.v
    pop.v.v builtin.lives
    push.i.e -1
    conv.i.v
    pop.v.v builtin.lives
    push.v builtin.lives
    call.i $PRINT 1
    popz.v
.end
.code knl_Script_speed script
    push.d 0.6
    pop.v.d builtin.room_speed
    push.v builtin.room_speed
    call.i $PRINT 1
    popz.v
    push.d 0.4
    pop.v.d builtin.room_speed
.end
.code knl_Script_caption script
    push.s "Score: "
    conv.s.v
    pop.v.v builtin.caption_score
    push.i.e 12
    conv.i.v
    pop.v.v builtin.caption_score
    push.v builtin.caption_score
    call.i $PRINT 1
    popz.v
.end
.code knl_Script_argwrite args=1 script
    push.i.e 9
    conv.i.v
    pop.v.v arg.argument3
.end
.code knl_Script_argwrite2 args=1 script
    push.i.e 9
    conv.i.v
    pop.v.v builtin.argument3
.end
.code knl_Script_argwrite3 args=1 script
    push.i.e 9
    conv.i.v
    push.i.e 20
    pop.v.v builtin.argument[]
.end
.code knl_Script_argread args=2 script
    push.v builtin.argument3
    call.i $PRINT 1
    popz.v
.end
.code knl_Script_argidx2 args=2 script
    push.i.e 2
    push.v builtin.argument[]
    popz.v
.end
.code knl_Script_argidx args=2 script
    push.v builtin.argument_count
    call.i $PRINT 1
    popz.v
    push.v arg.argument2
    call.i $PRINT 1
    popz.v
    push.i.e 2
    push.v builtin.argument[]
    popz.v
.end
)";

const char* kVarManifest = R"(
game Vars
gameid 77
source game.asm
object obj_p
  event 7 6 ev_nolives
end
)";

class BuiltinVars : public GameFileTest {
protected:
    CRoom* room = nullptr;
    CInstance* inst = nullptr;
    void SetUp() override {
        GameFileTest::SetUp();
        Run_InstallLoopHooks();  // as start-up does: the rows reach the loop through them
        Variable_BuiltIn_Init();
        ASSERT_TRUE(Load(Write(kVarManifest, {{"game.asm", kVarSource}}))) << out.text;
        ASSERT_TRUE(Script_Prepare());
        Run_InitRunState();
        room = new CRoom();
        g_CurrentRoom = room;
        g_PendingRoom = -1;
        inst = Instance_Create(0, 0, 100001, 0, true);
        room->activeList.Append(inst);
        out.text.clear();
    }
    void TearDown() override {
        room->activeList.Unlink(inst);
        InstanceMap_Remove(inst->i_id);
        delete inst;
        g_CurrentRoom = nullptr;
        delete room;
        RunLoop_FreeRunState();
        GameFileTest::TearDown();
        Variable_Free();
    }
    // Runs a script on the instance; the printed text, then "ERR:" and the
    // message when it raised.
    std::string RunScript(const char* name, int argc = 0, RValue* args = nullptr) {
        int32_t s = Script_Find(name);
        EXPECT_GE(s, 100000) << name;
        if (s < 100000) return "";
        out.text.clear();
        RValue r;
        RValue_InitUndefined(&r);
        std::string res;
        try {
            VM_Execute(Script_Get(s - 100000)->GetCode(), inst, inst, &r, nullptr, argc, args);
            res = out.text;
        } catch (ZQKNLException& e) {
            RValue* m = e.m_value.Kind() == VALUE_OBJECT ? e.m_value.pObj->FindMember("message") : nullptr;
            res = out.text + "ERR:" + (m && m->Kind() == VALUE_STRING ? RValue_StringText(m) : "?");
        }
        RValue_Release(&r);
        return res;
    }
};

TEST_F(BuiltinVars, InstanceRowsDriveTheRecord) {
    EXPECT_EQ(RunScript("motion"), "-3");
    EXPECT_EQ(inst->i_x, 5.0f);
    EXPECT_EQ(inst->i_speed, 3.0f);
    // An alarm index outside 0..11 writes alarm 0.
    EXPECT_EQ(inst->GetAlarm(0), 7);
}

TEST_F(BuiltinVars, NoMoreLivesFiresOnceOnTheCrossing) {
    // 3 -> 0 crosses, a second 0 does not, 2 -> -1 crosses again.
    EXPECT_EQ(RunScript("lives"), "dead;dead;-1");
    EXPECT_EQ(g_RunState.lives, -1);
}

TEST_F(BuiltinVars, RoomSpeedRoundsToValidateAndTruncatesToStore) {
    g_GameForm.version2 = false;
    room->speed = 30;
    EXPECT_EQ(RunScript("speed"), "1ERR:Trying to set the room speed to a value <= 0.");
    // 0.6 passed validation and stored 0, which the loop paces as 1; the
    // failing write changed nothing.
    EXPECT_EQ(room->speed, 1);
}

TEST_F(BuiltinVars, CaptionsTakeOnlyStrings) {
    EXPECT_EQ(RunScript("caption"), "Score: ");
    EXPECT_STREQ(g_RunState.captionScore, "Score: ");
}

TEST_F(BuiltinVars, ArgumentWritesAreCheckedAgainstTheCount) {
    RValue a[2];
    RValue_InitReal(&a[0], 1);
    RValue_InitReal(&a[1], 2);
    EXPECT_EQ(RunScript("argwrite", 1, a), "ERR:illegal access of argument, argument is not provided to script");
    EXPECT_EQ(RunScript("argwrite2", 1, a), "ERR:illegal access of argument, argument is not provided to script");
    EXPECT_EQ(RunScript("argwrite3", 1, a), "ERR:illegal access of argument, argument is not provided to script");
    EXPECT_EQ(a[0].val, 1.0);
}

// An argument that was not passed: argumentN reads undefined by the
// argument scope and by the builtin row (scripts take optional arguments
// so); argument[i] of the builtin row raises.
TEST_F(BuiltinVars, ArgumentReadsPastTheCount) {
    RValue a[2];
    RValue_InitReal(&a[0], 1);
    RValue_InitReal(&a[1], 2);
    const std::string err = "ERR:illegal access of argument, argument is not provided to script";
    EXPECT_EQ(RunScript("argidx", 2, a), "2undefined" + err);
    EXPECT_EQ(RunScript("argread", 2, a), "undefined");
    EXPECT_EQ(RunScript("argidx2", 2, a), err);
}

TEST_F(BuiltinVars, RowsByTable) {
    struct Case {
        const char* name;
        double write;
        int32_t index;
        double expected;
    };
    const Case cases[] = {
        {"hspeed", 4, -1, 4},
        {"solid", -1, -1, 1},
        {"visible", 0, -1, 0},
        {"timeline_running", -1, -1, 0},
        {"image_single", 2, -1, 2},
        {"score", 2.6, -1, 3},
        {"health", -5, -1, -5},
        {"room_width", 320.4, -1, 320},
        {"background_colour", 255, -1, 255},
        {"background_color", 255, -1, 255},
        {"background_x", 3.5, 7, 3.5},
        {"view_xview", 12, 9, 12},
        {"transition_kind", 3, -1, 0},
        {"keyboard_key", 65, -1, 65},
        {"mouse_button", 6, -1, 0},
    };
    for (const Case& c : cases) {
        int32_t id = Variable_BuiltIn_Find(c.name);
        ASSERT_GE(id, 0) << c.name;
        const BuiltinVariable* row = Variable_BuiltIn_Row(id);
        ASSERT_NE(row->setter, nullptr) << c.name;
        RValue v, r;
        RValue_InitReal(&v, c.write);
        EXPECT_TRUE(row->setter(inst, c.index, &v)) << c.name;
        ASSERT_TRUE(row->getter(inst, c.index, &r)) << c.name;
        EXPECT_EQ(r.val, c.expected) << c.name;
        RValue_Release(&r);
    }
    // Both spellings of the background colour are one setting; view 9 is view 0.
    EXPECT_EQ(room->colour, 255u);
    EXPECT_EQ(room->views[0]->viewX, 12.0f);
    EXPECT_EQ(room->backgrounds[7]->x, 3.5f);
    // Read-only rows refuse writes; instance rows precede every global row.
    EXPECT_EQ(Variable_BuiltIn_Row(Variable_BuiltIn_Find("bbox_left"))->setter, nullptr);
    EXPECT_LT(Variable_BuiltIn_Find("drawn_by_sequence"), Variable_BuiltIn_InstanceCount());
    EXPECT_EQ(Variable_BuiltIn_Find("argument_relative"), Variable_BuiltIn_InstanceCount());
    EXPECT_EQ(Variable_BuiltIn_Find("background_colour"), Variable_BuiltIn_Find("background_showcolor") + 1);
    // path_scale reads 1 without path state and 0 once a write made it.
    auto get = [&](const char* n) {
        RValue r;
        Variable_BuiltIn_Row(Variable_BuiltIn_Find(n))->getter(inst, -1, &r);
        return r.val;
    };
    EXPECT_EQ(get("path_scale"), 1.0);
    RValue v;
    RValue_InitReal(&v, 2);
    Variable_BuiltIn_Row(Variable_BuiltIn_Find("path_speed"))->setter(inst, -1, &v);
    EXPECT_EQ(get("path_scale"), 0.0);
    EXPECT_EQ(get("timeline_index"), -1.0);
}

}  // namespace
