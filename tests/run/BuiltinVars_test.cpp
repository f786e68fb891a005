// Builtin instance and global variables through a written game: scripts read
// and write instance rows, room and run-state rows, captions, arguments, and
// the no-more-lives event fires once on the crossing; the VM's direct road to
// instance rows does what the table's getters and setters do.
#include <cmath>
#include <cstring>
#include <string>

#include "RunTestUtil.h"
#include "core/GC.h"
#include "core/ValueText.h"
#include "core/ObjectBase.h"
#include "instance/Instance_Services.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "game/Event.h"
#include "game/Run_Main.h"
#include "vm/Script_Main.h"
#include "vm/Script_Prepare.h"
#include "run/Run_Loop.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/JS_Object.h"
#include "vm/VM_Exec.h"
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

// Scripts on builtin instance variables the VM reaches directly: plain and
// typed pops, fused updates (x = x OP constant), reads feeding arithmetic,
// the instance codes self, other and builtin, values that are not reals,
// read-only rows and rows with side effects. Each prints what it reads,
// separated by commas.
std::string PrintOf(const std::string& var) {
    return "    push.v " + var + "\n    call.i $PRINT 1\n    popz.v\n    push.s \",\"\n    conv.s.v\n"
           "    call.i $PRINT 1\n    popz.v\n";
}
std::string PopConst(const std::string& var, const std::string& c) {
    return "    push.d " + c + "\n    conv.d.v\n    pop.v.v " + var + "\n";
}
std::string Update(const std::string& var, const std::string& push, const char* op) {
    return "    push.v " + var + "\n    " + push + "\n    " + op + "\n    pop.v.v " + var + "\n";
}
// The same through the reference in local.o.
std::string RefUpdate(const std::string& var, const std::string& push, const char* op) {
    return "    push.v local.o\n    push.v stack." + var + "\n    " + push + "\n    " + op +
           "\n    push.v local.o\n    pop.v.v stack." + var + "\n";
}
std::string DirectSource() {
    std::string s;
    s += ".code knl_Script_d_motion script\n" + PopConst("self.hspeed", "3") +
         "    push.i.e -4\n    pop.v.i self.vspeed\n" + PrintOf("self.speed") + PrintOf("self.direction") +
         "    push.d -90.0\n    pop.v.d self.direction\n" + PrintOf("self.hspeed") + PrintOf("self.vspeed") +
         Update("self.speed", "push.i.e 2", "add.i.v") + PrintOf("self.vspeed") +
         Update("self.direction", "push.d 405.5", "add.d.v") + PrintOf("self.direction") +
         Update("self.hspeed", "push.i.e 2", "mul.i.v") + PrintOf("self.speed") + ".end\n";
    s += ".code knl_Script_d_position script\n" + PopConst("self.x", "0.1") +
         Update("self.x", "push.d 0.2", "add.d.v") + Update("self.y", "push.i.e 3", "sub.i.v") +
         Update("self.y", "push.i.e 0", "div.i.v") + PrintOf("self.x") + PrintOf("self.y") +
         "    push.v self.x\n    push.v self.x\n    mul.v.v\n    pop.v.v self.xprevious\n" +
         PrintOf("self.xprevious") + "    push.d 7.25\n    pop.v.d self.ystart\n" + PrintOf("self.ystart") +
         PrintOf("self.bbox_left") + ".end\n";
    s += ".code knl_Script_d_image script\n" + PopConst("self.image_index", "2.5") +
         Update("self.image_index", "push.i.e 1", "add.i.v") + PrintOf("self.image_index") +
         PopConst("self.image_xscale", "2") + PopConst("self.image_alpha", "0.5") + PrintOf("self.image_alpha") +
         Update("self.image_speed", "push.d 0.25", "add.d.v") + PrintOf("self.image_speed") +
         PopConst("self.depth", "10") + PopConst("self.depth", "10") + PopConst("self.visible", "0.4") +
         PrintOf("self.visible") + PrintOf("self.image_blend") + ".end\n";
    // The instance codes other (-2) and builtin (-6) name the same rows.
    s += ".code knl_Script_d_codes script\n" + PopConst("other.x", "7") + Update("other.x", "push.i.e 1", "add.i.v") +
         PrintOf("self.x") + PopConst("builtin.y", "4") + Update("builtin.y", "push.d 0.5", "mul.d.v") +
         PrintOf("builtin.y") + PrintOf("other.y") + ".end\n";
    // Values that are not reals: a string of digits, a bool, an integer.
    s += ".code knl_Script_d_kinds script\n    push.s \"12\"\n    conv.s.v\n    pop.v.v self.x\n" + PrintOf("self.x") +
         "    push.b 1\n    conv.b.v\n    pop.v.v self.speed\n" + PrintOf("self.speed") +
         "    push.i 40\n    pop.v.i self.image_angle\n" + PrintOf("self.image_angle") + ".end\n";
    // Through a target on the stack: the instance's reference in a local.
    s += ".code knl_Script_d_target script\n    push.i.e 0\n    pop.v.i self.hspeed\n    push.v self.id\n"
         "    pop.v.v local.o\n"
         "    push.d 3.5\n    conv.d.v\n    push.v local.o\n    pop.v.v stack.x\n"
         "    push.v local.o\n    push.v stack.x\n    push.i.e 2\n    mul.i.v\n    push.v local.o\n"
         "    pop.v.v stack.vspeed\n    push.v local.o\n    push.v stack.direction\n    call.i $PRINT 1\n"
         "    popz.v\n" + PrintOf("self.x") +
         // o.v = o.v OP constant: a plain field, a setter that moves speed
         // into hspeed and vspeed, a wrapping direction, a read-only row.
         RefUpdate("x", "push.d 1.25", "add.d.v") + RefUpdate("speed", "push.i.e 2", "sub.i.v") +
         RefUpdate("direction", "push.i.e 3", "mul.i.v") + RefUpdate("image_alpha", "push.d 4", "div.d.v") +
         PrintOf("self.x") + PrintOf("self.speed") + PrintOf("self.hspeed") + PrintOf("self.vspeed") +
         PrintOf("self.direction") + PrintOf("self.image_alpha") + RefUpdate("bbox_right", "push.i.e 1", "add.i.v") +
         ".end\n";
    // A named variable a prototype holds as an accessor, written by the
    // plain and the typed pop.
    s += ".code knl_Script_d_accessor script\n    push.d 9.5\n    conv.d.v\n    pop.v.v self.acc_q\n"
         "    push.i.e 4\n    pop.v.i self.acc_q\n    push.d 2.5\n    pop.v.d self.acc_q\n.end\n";
    s += ".code knl_Script_d_struct script\n" + PopConst("self.x", "0.1") + Update("self.x", "push.d 0.2", "add.d.v") +
         PrintOf("self.x") + ".end\n";
    s += ".code knl_Script_d_readonly script\n" + PopConst("self.bbox_left", "3") + ".end\n";
    s += ".code knl_Script_d_readonly2 script\n" + Update("self.bbox_top", "push.i.e 1", "add.i.v") + ".end\n";
    s += ".code knl_Script_d_named script\n    push.i.e 6\n    pop.v.i self.counter\n    push.d 2.5\n"
         "    pop.v.d global.gv\n    push.d 1.5\n    pop.v.d self.counter\n" +
         PrintOf("self.counter") + PrintOf("global.gv") + ".end\n";
    return s;
}

const char* kVarManifest = R"(
game Vars
gameid 77
source game.asm
object obj_p
  event 7 6 ev_nolives
end
)";

// The VM's instance lookups as start-up installs them (a reference to an
// instance as a stack target resolves through them), for one test.
struct WithInstanceServices {
    VMInstanceServices saved = g_VMInstanceServices;
    WithInstanceServices() { Instance_InstallVMServices(); }
    ~WithInstanceServices() { g_VMInstanceServices = saved; }
};

class BuiltinVars : public GameFileTest {
protected:
    CRoom* room = nullptr;
    CInstance* inst = nullptr;
    void SetUp() override {
        GameFileTest::SetUp();
        Run_InstallLoopHooks();  // as start-up does: the rows reach the loop through them
        Variable_BuiltIn_Init();
        ASSERT_TRUE(Load(Write(kVarManifest, {{"game.asm", std::string(kVarSource) + DirectSource()}}))) << out.text;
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
        return RunScriptOn(name, inst, argc, args);
    }
    std::string RunScriptOn(const char* name, CInstance* self, int argc = 0, RValue* args = nullptr) {
        int32_t s = Script_Find(name);
        EXPECT_GE(s, 100000) << name;
        if (s < 100000) return "";
        out.text.clear();
        RValue r;
        RValue_InitUndefined(&r);
        std::string res;
        try {
            VM_Execute(Script_Get(s - 100000)->GetCode(), self, self, &r, nullptr, argc, args);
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

// The direct road against the generic one: each script runs on a fresh
// instance with the rows' direct roads and on another without them (the
// getters and setters through the generic access), and must print the same,
// raise the same and leave the same record.
TEST_F(BuiltinVars, DirectRoadDoesWhatTheRowsDo) {
    WithInstanceServices services;
    struct Case {
        const char* script;
        bool managedRefusal;  // the rollback guard refuses every write
    };
    const Case cases[] = {
        {"d_motion", false}, {"d_position", false}, {"d_image", false},   {"d_codes", false},
        {"d_kinds", false},  {"d_readonly", false}, {"d_readonly2", false}, {"d_target", false},
        {"d_motion", true},  {"d_target", true},
    };
    static BuiltinVarDirect saved[kBuiltinVariableMax];
    std::memcpy(static_cast<void*>(saved), g_BuiltinVarDirect, sizeof saved);
    const auto refuseAll = [](CInstance*, int32_t, const RValue*) { return true; };
    auto* const guard = g_VariableInstanceHooks.managedWriteRefused;
    for (const Case& c : cases) {
        std::string printed[2];
        CInstance* ran[2];
        int32_t depthChanges[2];
        for (int direct = 0; direct < 2; direct++) {
            if (direct) std::memcpy(static_cast<void*>(g_BuiltinVarDirect), saved, sizeof saved);
            else for (int32_t i = 0; i < kBuiltinVariableMax; i++) g_BuiltinVarDirect[i] = BuiltinVarDirect{};
            g_DeferredDepthChanges.count = 0;
            g_ManagedObjectsInUse = c.managedRefusal;
            if (c.managedRefusal) g_VariableInstanceHooks.managedWriteRefused = refuseAll;
            ran[direct] = Instance_Create(0, 0, 100002 + direct, 0, true);
            InstanceMap_Insert(ran[direct]);
            printed[direct] = RunScriptOn(c.script, ran[direct]);
            depthChanges[direct] = g_DeferredDepthChanges.count;
            g_ManagedObjectsInUse = false;
            g_VariableInstanceHooks.managedWriteRefused = guard;
        }
        std::memcpy(static_cast<void*>(g_BuiltinVarDirect), saved, sizeof saved);
        g_DeferredDepthChanges.count = 0;
        const CInstance& a = *ran[0];
        const CInstance& b = *ran[1];
        EXPECT_EQ(printed[1], printed[0]) << c.script;
        EXPECT_EQ(depthChanges[1], depthChanges[0]) << c.script;
        const float fa[] = {a.i_x, a.i_y, a.i_xprevious, a.i_ystart, a.i_speed, a.i_direction, a.i_hspeed,
                            a.i_vspeed, a.i_imageindex, a.i_imagescalex, a.i_imagealpha, a.i_imagespeed,
                            a.i_imageangle, a.i_depth};
        const float fb[] = {b.i_x, b.i_y, b.i_xprevious, b.i_ystart, b.i_speed, b.i_direction, b.i_hspeed,
                            b.i_vspeed, b.i_imageindex, b.i_imagescalex, b.i_imagealpha, b.i_imagespeed,
                            b.i_imageangle, b.i_depth};
        for (size_t k = 0; k < sizeof fa / sizeof fa[0]; k++)
            EXPECT_EQ(std::memcmp(&fa[k], &fb[k], 4), 0) << c.script << " field " << k << ": " << fa[k] << " vs " << fb[k];
        EXPECT_EQ(a.m_Instflags, b.m_Instflags) << c.script;
        for (CInstance* i : ran) {
            InstanceMap_Remove(i->i_id);
            delete i;
        }
    }
}

// What the direct road gives, against the values the rows are known to give.
TEST_F(BuiltinVars, DirectRoadValues) {
    WithInstanceServices services;
    // hspeed 3 and vspeed -4 make speed 5 at 53.13 degrees; direction -90
    // wraps to 270 (hspeed 0, vspeed 5); the fused speed += 2 gives vspeed
    // 7; direction += 405.5 wraps to 315.5; doubling hspeed gives speed 11.13.
    EXPECT_EQ(RunScript("d_motion"), "5,53.13,0,5,7,315.50,11.13,");
    // Other (-2) and builtin (-6) reach the same rows as self.
    EXPECT_EQ(RunScript("d_codes"), "8,2,2,");
    // x = 0.1 then x += 0.2 rounds through the float field each time; a
    // division by zero gives what the plain division gives; the box follows x.
    EXPECT_EQ(RunScript("d_position"), "0.30,-inf,0.09,7.25,0.30,");
    EXPECT_EQ(inst->i_x, (float)((double)0.1f + 0.2));
    EXPECT_EQ(inst->i_ystart, 7.25f);
    EXPECT_TRUE(std::isinf(inst->i_y) && inst->i_y < 0);
    // Depth written twice with the same value is queued once.
    g_DeferredDepthChanges.count = 0;
    EXPECT_EQ(RunScript("d_image"), "3.50,0.50,1.25,0,16777215,");
    EXPECT_EQ(g_DeferredDepthChanges.count, 1);
    EXPECT_EQ(inst->i_imageindex, 3.5f);
    EXPECT_FALSE(inst->m_Instflags & INSTFLAG_VISIBLE);
    g_DeferredDepthChanges.count = 0;
    EXPECT_EQ(RunScript("d_kinds"), "12,1,40,");
    EXPECT_EQ(RunScript("d_readonly"), "ERR:unable to set built in variable bbox_left\n");
    EXPECT_EQ(RunScript("d_readonly2"), "ERR:unable to set built in variable bbox_top\n");
    EXPECT_EQ(RunScript("d_named"), "1.50,2.50,");
    // vspeed 7 written through the reference points the motion down (270);
    // then x += 1.25, speed -= 2 (vspeed 5), direction *= 3 (810 wraps to
    // 90: vspeed -5), image_alpha /= 4, and bbox_right += 1 refused.
    InstanceMap_Insert(inst);
    EXPECT_EQ(RunScript("d_target"),
              "270" "3.50," "4.75,5,0,-5,90,0.12,ERR:unable to set built in variable bbox_right\n");
    EXPECT_EQ(inst->i_vspeed, -5.0f);
    EXPECT_EQ(inst->i_x, 4.75f);
}

// A struct running as self keeps its own cells of builtin names: the direct
// road is only for instances.
TEST_F(BuiltinVars, DirectRoadLeavesStructsTheirCells) {
    ZQObjectBase* o = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT, false);
    GCRootScope root(o);
    EXPECT_EQ(RunScriptOn("d_struct", VM_AsInstance(o)), "0.30,");
    RValue* x = o->FindSlot(Variable_BuiltIn_Find("x"));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->Kind(), (uint32_t)VALUE_REAL);
    EXPECT_EQ(x->val, 0.1 + 0.2);
    EXPECT_EQ(inst->i_x, 0.0f);
}

std::string s_accessorWrites;
void AccGetter(RValue& r, CInstance*, CInstance*, int32_t, RValue**) { RValue_InitReal(&r, 5); }
void AccSetter(RValue&, CInstance*, CInstance*, int32_t argc, RValue** args) {
    s_accessorWrites += std::to_string(argc > 0 && args[0] ? RValue_ToReal(args[0]) : -1) + ";";
}

// Writes to a variable of self that self's prototype holds as an accessor
// (as native classes hold their members) run the accessor's setter, by
// every pop form, and make no member of self's own.
TEST_F(BuiltinVars, PopsIntoAnInheritedAccessorRunItsSetter) {
    ZQObjectBase* proto = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT, false);
    ZQObjectBase* o = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT, false);
    GCRootScope rootProto(proto);
    GCRootScope rootObj(o);
    o->m_prototype = proto;
    proto->AddAccessor("acc_q", true, nullptr, AccGetter, AccSetter, 0);
    s_accessorWrites.clear();
    EXPECT_EQ(RunScriptOn("d_accessor", VM_AsInstance(o)), "");
    EXPECT_EQ(s_accessorWrites, "9.500000;4.000000;2.500000;");
    EXPECT_EQ(o->PropertyCount(), 0);
}

}  // namespace
