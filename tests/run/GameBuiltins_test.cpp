// The instance, room, game-control, event, script, timeline, object and room
// resource builtins in written games run frame by frame: what the events they
// cause print, in which order, and what the queries answer afterwards.
#include "RunLoopHarness.h"

#include <algorithm>
#include <initializer_list>

#include "builtins/Function_GameControl.h"
#include "builtins/Function_Instance.h"
#include "core/Code_Function.h"
#include "core/GCObjects.h"
#include "vm/JS_Object.h"
#include "core/ScriptArray.h"

#include <json-c/json.h>
#include "instance/Instance_Query.h"
#include "game/Run_Functions.h"
#include "game/Kestrelon.h"
#include "run/Runner_Wiring.h"
#include "vm/VM_Error.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "run/Run_Builtins.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace gamebuiltins_test {

namespace {

void B_Keep(RValue& r, CInstance*, CInstance*, int32_t, RValue* args);
void B_Phase(RValue& r, CInstance*, CInstance*, int32_t, RValue*);

// The families whose names these tests call, registered with the handlers
// the modules provide, as the runner's start-up does.
void EnsureRows() {
    static bool done = false;
    if (done) return;
    done = true;
    // Builtin variables (argument_count, room_caption) resolve at load.
    Variable_BuiltIn_Init();
    Builtins_ProvideAll();
    int32_t f;
    if (!Builtin_Find("instance_find", &f)) {
        Game_RegisterBuiltins();
        Misc_RegisterBuiltins();
        Resource_RegisterBuiltins();
    }
    // A name another test of this binary registered first with a stand-in
    // of its own resolves to that first entry: give it the family's handler.
    for (int32_t i = g_BuiltinTable.count - 1; i >= 0; i--) {
        const RFunction& e = g_BuiltinTable.entries[i];
        int32_t first = -1;
        if (!Builtin_IsReserved(i) && Builtin_Find(e.name, &first) && first != i) Builtin_Replace(e.name, e.handler);
    }
    Builtin_Register("test_keep", B_Keep, 1, 0);
    Builtin_Register("test_phase", B_Phase, 0, 0);
}

// Statements of the test games' code. V pushes a value from assembler text
// ("push.i 3", "push.s \"x\"", "push.d 1.5"); calls push their arguments
// last-first.
std::string PushInt(int v) { return "    push.i " + std::to_string(v) + "\n    conv.i.v\n"; }
std::string Args(std::initializer_list<int> args) {
    std::string s;
    std::vector<int> v(args);
    for (auto it = v.rbegin(); it != v.rend(); ++it) s += PushInt(*it);
    return s;
}
std::string CallN(const std::string& fn, int n) { return "    call.i " + fn + " " + std::to_string(n) + "\n"; }
// fn(args) for its effect.
std::string Do(const std::string& fn, std::initializer_list<int> args) {
    return Args(args) + CallN(fn, (int)args.size()) + "    popz.v\n";
}
// test_log(fn(args)).
std::string Show(const std::string& fn, std::initializer_list<int> args) {
    return Args(args) + CallN(fn, (int)args.size()) + CallN("test_log", 1) + "    popz.v\n";
}
std::string Say(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n" + CallN("test_log", 1) + "    popz.v\n";
}
std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }

// Values kept by "test_keep" (a real each).
std::vector<double>& Kept() {
    static std::vector<double> v;
    return v;
}
void B_Keep(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    Kept().push_back(Arg_GetReal(args, 0));
}
// test_keep(fn(args)).
std::string Keep(const std::string& fn, std::initializer_list<int> args) {
    return Args(args) + CallN(fn, (int)args.size()) + CallN("test_keep", 1) + "    popz.v\n";
}

// What "test_phase" answers: the tests' way to tell a game which part runs.
int& Phase() {
    static int p = 0;
    return p;
}
void B_Phase(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&r, Phase()); }

RValue Real(double d) {
    RValue v;
    RValue_InitReal(&v, d);
    return v;
}
RValue IntArray(std::initializer_list<int> items) {
    ScriptArray* a = Array_Create();
    RValue v;
    RValue_InitArray(&v, a);
    Array_SetLength(a, (int32_t)items.size());
    int32_t i = 0;
    for (int x : items) RValue_InitReal(Array_GetElement(a, i++), x);
    return v;
}

std::string& RaisedMessage() {
    static std::string m;
    return m;
}
struct Called {
    RValue result;
    std::string message;
};
// Calls a builtin by name with the raised message caught (the handler
// returns, so the builtin goes on with its fallback as when errors are
// suppressed by a game).
Called CallBuiltin(const char* name, std::vector<RValue>& args) {
    Called c;
    RValue_InitUndefined(&c.result);
    int32_t f = -1;
    EXPECT_TRUE(Builtin_Find(name, &f)) << name;
    if (f < 0) return c;
    RaisedMessage().clear();
    ErrorReportHandler saved = Error_GetReportHandler();
    Error_SetReportHandler([](const char* m) {
        if (RaisedMessage().empty()) RaisedMessage() = m;
    });
    CInstance* self = g_CurrentRoom ? g_CurrentRoom->activeList.first : nullptr;
    Builtin_Call(f, c.result, self, self, (int32_t)args.size(), args.data());
    Error_SetReportHandler(saved);
    c.message = RaisedMessage();
    return c;
}

class GameBuiltins : public RunLoopTest {
protected:
    void SetUp() override {
        RunLoopTest::SetUp();
        EnsureRows();
        Kept().clear();
        g_GameEndExitCode = 0;
        g_ErrorsSuppressed = false;
    }
    void TearDown() override {
        Instance_FreeCachedLists();
        RunLoopTest::TearDown();
    }
    int Count(const std::string& needle) const {
        int n = 0;
        for (size_t p = out.text.find(needle); p != std::string::npos; p = out.text.find(needle, p + 1)) n++;
        return n;
    }
};

// Objects of most games here: obj_main (0) runs the test in its Create
// event; obj_b (1) and obj_c (2) log their creation and destruction events.
const std::string kObjects = R"(
object obj_main
  event 0 0 main_create
end
object obj_b
  event 14 0 b_pre
  event 0 0 b_create
  event 1 0 b_destroy
  event 12 0 b_cleanup
end
object obj_c
  parent obj_b
  event 0 0 c_create
  event 1 0 c_destroy
  event 12 0 c_cleanup
end
)";
const std::string kObjectCode = Unit("b_pre", Say("b pre")) + Unit("b_create", Say("b create")) +
                                Unit("b_destroy", Say("b destroy")) + Unit("b_cleanup", Say("b cleanup")) +
                                Unit("c_create", Say("c create")) + Unit("c_destroy", Say("c destroy")) +
                                Unit("c_cleanup", Say("c cleanup"));

std::string Game(const std::string& rooms = "room r0\n  instance obj_main 0 0\nend\n") {
    return "game G\nsource game.asm\nrooms 0\n" + kObjects + rooms;
}

TEST_F(GameBuiltins, CreateDestroyAndCleanUpOrder) {
    const std::string main = Do("instance_create_depth", {5, 6, 0, 1}) + Show("instance_number", {1}) +
                             Do("instance_create_depth", {7, 8, 0, 2}) + Show("instance_number", {-3}) +
                             // obj_c descends from obj_b: both count for obj_b.
                             Show("instance_number", {1}) + Show("instance_number", {2}) +
                             Do("instance_destroy", {2, 0}) + Show("instance_number", {1}) +
                             Do("instance_destroy", {1}) + Show("instance_number", {-3}) +
                             // A second destroy of the same instances does nothing.
                             Do("instance_destroy", {1});
    Start(Game(), kObjectCode + Unit("main_create", main));
    EXPECT_EQ(Joined(),
              "b pre\nb create\n1\nb pre\nc create\n3\n2\n1\n"
              "c cleanup\n1\n"
              "b destroy\nb cleanup\n1\n");
    Frames(1);
    EXPECT_EQ(g_CurrentRoom->activeList.count, 1);
}

// instance_destroy() in an instance's own Step destroys it with its events;
// the instance leaves the room after the step.
TEST_F(GameBuiltins, DestroyWithoutArgumentsDestroysSelf) {
    const std::string manifest = R"(
game G
source game.asm
rooms 0
object obj_a
  event 3 0 a_step
  event 1 0 a_destroy
  event 12 0 a_cleanup
end
room r0
  instance obj_a 0 0
  instance obj_a 5 0
end
)";
    Start(manifest, Unit("a_step", Say("step") + "    call.i instance_destroy 0\n    popz.v\n") +
                        Unit("a_destroy", Say("destroy")) + Unit("a_cleanup", Say("cleanup")));
    Frames(1);
    EXPECT_EQ(Joined(), "step\ndestroy\ncleanup\nstep\ndestroy\ncleanup\n");
    EXPECT_EQ(g_CurrentRoom->activeList.count, 0);
    EXPECT_EQ(Command_InstanceNumber(-3), 0u);
}

// The id of the room's instance at x (ids are handed out by the room).
std::string IdAt(float x) {
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext)
        if (i->i_x == x) return std::to_string(i->i_id);
    return "none";
}

TEST_F(GameBuiltins, FindExistsNearestAndIds) {
    const std::string main =
        Do("instance_create_depth", {30, 0, 0, 1}) + Do("instance_create_depth", {10, 0, 0, 1}) +
        Do("instance_create_depth", {20, 0, 0, 2}) +
        // The second of obj_b's instances (obj_c's included) in list order.
        Show("instance_find", {1, 1}) + Show("instance_find", {1, 5}) + Show("instance_find", {1, -1}) +
        Show("instance_exists", {1}) + Show("instance_exists", {100099}) +
        // Nearest to (12, 0) is the one at 10; furthest from it the one at 30;
        // ids, self and other find nothing.
        Show("instance_nearest", {12, 0, 1}) + Show("instance_furthest", {12, 0, 1}) +
        Show("instance_nearest", {12, 0, 100001}) + Show("instance_nearest", {12, 0, -1}) +
        // With all instances the caller at (0, 0) is a candidate too.
        Show("instance_nearest", {0, 0, -3}) + Show("instance_id_get", {0}) + Show("instance_id_get", {4}) +
        Show("instance_id_get", {-1}) + Show("instance_number", {-1});
    Start(Game(), kObjectCode + Unit("main_create", main));
    const CObject* b = Object_Get(1);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->m_instancesRecursive.count, 3);
    const std::string second = std::to_string(b->m_instancesRecursive.head->next->inst->i_id);
    EXPECT_EQ(Joined(), "b pre\nb create\nb pre\nb create\nb pre\nc create\n" + second + "\n-4\n-4\n1\n0\n" +
                            IdAt(10) + "\n" + IdAt(30) + "\n-4\n-4\n" + IdAt(0) + "\n" + IdAt(0) + "\n-4\n-4\n1\n");
}

// Two candidates at the same distance: the first in list order wins.
TEST_F(GameBuiltins, NearestTieGoesToTheFirstInListOrder) {
    const std::string main = Do("instance_create_depth", {10, 0, 0, 1}) + Do("instance_create_depth", {-10, 0, 0, 1}) +
                             Show("instance_nearest", {0, 0, 1}) + Show("instance_furthest", {0, 0, 1});
    Start(Game(), kObjectCode + Unit("main_create", main));
    const std::string first = std::to_string(Object_Get(1)->m_instancesRecursive.head->inst->i_id);
    EXPECT_EQ(Joined(), "b pre\nb create\nb pre\nb create\n" + first + "\n" + first + "\n");
}

TEST_F(GameBuiltins, CreateFailuresGiveTheirIds) {
    g_ErrorsSuppressed = true;
    const std::string main = Show("instance_create_depth", {0, 0, 0, 77}) + Show("instance_create_layer", {0, 0, 555, 1});
    Start(Game(), kObjectCode + Unit("main_create", main));
    g_ErrorsSuppressed = false;
    EXPECT_EQ(Joined(), "-1\n-4\n");
    EXPECT_NE(out.text.find("Specified layer does not exist\n"), std::string::npos) << out.text;
}

// Deactivation by region counts a touching box; notme keeps the caller;
// activation treats a sprite-less instance as a point; deactivating and
// activating within one stage leaves everything active after the stage.
TEST_F(GameBuiltins, RegionsAndActivation) {
    // The caller comes last, so the obj_b instances are created first.
    const std::string rooms = R"(room r0
  instance obj_b 10 10
  instance obj_b 50 50
  instance obj_main 100 100
end
)";
    const std::string main = Do("instance_deactivate_region", {0, 0, 10, 10, 1, 1}) + Show("instance_number", {1}) +
                             Show("instance_number", {-3}) + Do("instance_activate_region", {0, 0, 10, 10, 1}) +
                             Show("instance_number", {1}) +
                             // Everyone but the caller, then back.
                             Do("instance_deactivate_all", {1}) + Show("instance_number", {-3}) +
                             Do("instance_activate_all", {}) + Show("instance_number", {-3}) +
                             // Without notme the caller goes too.
                             Do("instance_deactivate_region", {90, 90, 20, 20, 1, 0}) + Show("instance_number", {-1}) +
                             Do("instance_activate_object", {-1}) + Show("instance_number", {-1}) +
                             // Outside: the region's complement.
                             Do("instance_deactivate_region", {0, 0, 60, 60, 0, 1}) + Show("instance_number", {-3}) +
                             Do("instance_activate_object", {-3});
    Start(Game(rooms), kObjectCode + Unit("main_create", main));
    // Room start logs the two obj_b instances' creation first.
    EXPECT_EQ(Joined(), "b pre\nb create\nb pre\nb create\n1\n2\n2\n1\n3\n0\n1\n3\n");
    Frames(1);
    EXPECT_EQ(g_CurrentRoom->activeList.count, 3);
    EXPECT_EQ(g_CurrentRoom->deactivatedList.count, 0);
}

TEST_F(GameBuiltins, DeactivatedInstancesMoveListsAndComeBack) {
    const std::string manifest = "game G\nsource game.asm\nrooms 0\n" + kObjects + R"(
object obj_ctl
  event 3 0 ctl_step
end
)" + "room r0\n  instance obj_main 0 0\n  instance obj_b 10 10\n  instance obj_ctl 0 0\nend\n";
    // Frame 1 deactivates obj_b; frame 2 activates it again.
    const std::string step = "    call.i test_phase 0\n    push.i.e 0\n    set.i.v eq\n    bf second\n" +
                             Do("instance_deactivate_object", {1}) + Show("instance_number", {1}) +
                             "    b done\nsecond:\n" + Show("instance_number", {1}) + Do("instance_activate_object", {1}) +
                             Show("instance_number", {1}) + "done:\n";
    Phase() = 0;
    Start(manifest, kObjectCode + Unit("main_create", "") + Unit("ctl_step", step));
    runh::Log().clear();
    Frames(1);
    EXPECT_EQ(g_CurrentRoom->deactivatedList.count, 1);
    Phase() = 1;
    Frames(1);
    EXPECT_EQ(Joined(), "0\n0\n1\n");
    EXPECT_EQ(g_CurrentRoom->deactivatedList.count, 0);
    EXPECT_EQ(g_CurrentRoom->activeList.count, 3);
}

// instance_change with events runs the old object's Destroy and CleanUp and
// the new one's PreCreate and Create; the changed instance counts for its
// new object at once; instance_copy with events runs the copy's creation
// events and the copy joins the object's instances.
TEST_F(GameBuiltins, ChangeAndCopy) {
    const std::string rooms = R"(room r0
  instance obj_b 10 10
  instance obj_main 50 50
end
)";
    const std::string main = Do("instance_change", {2, 1}) + Show("instance_number", {2}) +
                             Show("instance_number", {0}) + Do("instance_copy", {1}) + Show("instance_number", {2}) +
                             Show("instance_number", {1});
    Start(Game(rooms), kObjectCode + Unit("main_create", main) + Unit("main_destroy", Say("main destroy")));
    EXPECT_EQ(Joined(), "b pre\nb create\nb pre\nc create\n1\n0\nb pre\nc create\n2\n3\n");
    Frames(1);
    EXPECT_EQ(Object_Get(2)->m_instances.count, 2);
    EXPECT_EQ(g_CurrentRoom->activeList.count, 3);
}

TEST_F(GameBuiltins, EventsAndAlarms) {
    const std::string manifest = R"(
game G
source game.asm
rooms 0
object obj_parent
  event 7 12 p_user2
end
object obj_main
  parent obj_parent
  event 0 0 main_create
  event 7 13 m_user3
  event 7 12 m_user2
end
room r0
  instance obj_main 0 0
end
)";
    const std::string main = Do("event_user", {3}) + Do("event_perform", {7, 12}) +
                             Do("event_perform_object", {0, 7, 12}) + Do("alarm_set", {0, 5}) +
                             Show("alarm_get", {0}) + Show("alarm_get", {12}) + Do("alarm_set", {12, 5}) +
                             Show("alarm_get", {-1});
    Start(manifest, Unit("p_user2", Say("parent user 2")) +
                        Unit("m_user2", Say("user 2") + "    call.i event_inherited 0\n    popz.v\n") +
                        Unit("m_user3", Say("user 3")) + Unit("main_create", main));
    EXPECT_EQ(Joined(), "user 3\nuser 2\nparent user 2\nparent user 2\n5\n-1\n-1\n");
}

TEST_F(GameBuiltins, GameSpeed) {
    g_GameSpeed = 60;
    const std::string main = Do("game_set_speed", {16666, 1}) + Keep("game_get_speed", {0, 0}) +
                             Keep("game_get_speed", {1, 0}) + Do("game_set_speed", {0, 5}) +
                             Keep("game_get_speed", {0, 0}) + Keep("game_get_speed", {1, 0});
    Start(Game(), kObjectCode + Unit("main_create", main));
    ASSERT_EQ(Kept().size(), 4u);
    EXPECT_NEAR(Kept()[0], 1000000.0 / 16666, 1e-9);
    EXPECT_NEAR(Kept()[1], 16666, 1e-6);
    EXPECT_EQ(Kept()[2], 0);
    EXPECT_EQ(Kept()[3], 0);
    g_GameSpeed = 0;
}

TEST_F(GameBuiltins, GameEndPrintsTheMarkerWithItsCode) {
    const std::string main = Do("game_end", {3}) + "    call.i game_end 0\n    popz.v\n";
    Start(Game(), kObjectCode + Unit("main_create", main));
    EXPECT_EQ(g_GameEndExitCode, 3);
    EXPECT_EQ(Count("###game_end###3\n"), 2) << out.text;
}

TEST_F(GameBuiltins, RoomOrderQueriesAndGoto) {
    const std::string rooms = R"(room r0
  instance obj_main 0 0
end
room r1
  instance obj_c 0 0
end
)";
    const std::string manifest = "game G\nsource game.asm\nrooms 0 1\n" + kObjects + rooms;
    const std::string main = Show("room_previous", {0}) + Show("room_next", {0}) + Show("room_next", {1}) +
                             Show("room_previous", {1}) + Show("room_previous", {7}) + Do("room_goto", {1}) +
                             Show("scheduler_resolution_get", {});
    Start(manifest, kObjectCode + Unit("main_create", main));
    EXPECT_EQ(Joined(), "-1\n1\n-1\n0\n-1\n-1\nb pre\nc create\n");
    EXPECT_EQ(g_CurrentRoomIndex, 1);
}

TEST_F(GameBuiltins, SleepIsCappedAndComputedIn64Bits) {
    const struct {
        int32_t ms;
        int64_t us;
    } cases[] = {{0, 0}, {-5, 0}, {1, 1000}, {2999, 2999000}, {5000, 3000000}, {2147483, 3000000},
                 {2147484, 3000000}, {INT32_MAX, 3000000}, {INT32_MIN, 0}};
    for (const auto& c : cases) EXPECT_EQ(GameControl_SleepMicroseconds(c.ms), c.us) << c.ms;
}

// script_execute and script_execute_ext: the script logs argument_count and
// its first argument; offsets and counts select the array's elements.
TEST_F(GameBuiltins, ScriptExecuteAndItsArrayForm) {
    const std::string script = ".code knl_Script_show args=1 script\n    push.v builtin.argument_count\n" +
                               CallN("test_log", 1) + "    popz.v\n    push.v arg.argument0\n" + CallN("test_log", 1) +
                               "    popz.v\n    push.i 7\n    conv.i.v\n    ret.v\n.end\n";
    // [1, 2, 3]
    const std::string arr = Args({1, 2, 3}) + CallN("@@NewKNLArray@@", 3);
    const std::string main =
        Show("script_execute", {100000, 42}) + Show("argument_count_probe", {}) +
        // offset 1: 2 and 3
        PushInt(1) + arr + PushInt(100000) + CallN("script_execute_ext", 3) + CallN("test_log", 1) + "    popz.v\n" +
        // offset 1, count 1: only 2
        PushInt(1) + PushInt(1) + arr + PushInt(100000) + CallN("script_execute_ext", 4) + "    popz.v\n";
    int32_t f;
    if (!Builtin_Find("@@NewKNLArray@@", &f)) Builtin_Register("@@NewKNLArray@@", F_NewKNLArray, -1, 0);
    if (!Builtin_Find("argument_count_probe", &f))
        Builtin_Register("argument_count_probe", [](RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
            RValue_InitReal(&r, VM_CurrentArgCount());
        }, 0, 0);
    Start(Game(), kObjectCode + script + Unit("main_create", main));
    EXPECT_EQ(Joined(), "1\n42\n7\n0\n2\n2\n7\n1\n2\n");
}

// Errors and edge cases called directly, with the raised message caught.
TEST_F(GameBuiltins, ScriptExecuteExtOffsetsAndErrors) {
    Start(Game(), kObjectCode + ".code knl_Script_show args=0 script\n    push.v builtin.argument_count\n    ret.v\n.end\n" +
                      Unit("main_create", ""));
    const struct {
        std::vector<RValue> args;
        std::string message;  // empty: no error
        double result;
    } cases[] = {
        {{Real(100000), IntArray({1, 2, 3}), Real(1)}, "", 2},
        {{Real(100000), IntArray({1, 2, 3}), Real(3)}, "", 0},
        {{Real(100000), IntArray({1, 2, 3}), Real(0), Real(-2)}, "", 0},
        {{Real(100000), IntArray({1, 2, 3}), Real(4)}, "array base offset 4 is out of range 0..3", -1},
        {{Real(100000), Real(5), Real(0)}, "script_execute_ext : argument 2 is not an array", -1},
        {{Real(100000), Real(5), Real(2)}, "array base offset 2 is out of range 0..0", -1},
        {{Real(100099)}, "Trying to execute non-existing script.", -1},
    };
    for (const auto& c : cases) {
        std::vector<RValue> args = c.args;
        Called r = CallBuiltin("script_execute_ext", args);
        EXPECT_EQ(r.message, c.message);
        if (c.message.empty()) {
            EXPECT_EQ(r.result.Kind(), VALUE_REAL);
            EXPECT_EQ(r.result.val, c.result);
        }
    }
    std::vector<RValue> none{Real(100099)};
    EXPECT_EQ(CallBuiltin("script_execute", none).message, "Trying to execute non-existing script.");
}

TEST_F(GameBuiltins, RoomRequestErrors) {
    Start(Game(), kObjectCode + Unit("main_create", ""));
    std::vector<RValue> none;
    EXPECT_EQ(CallBuiltin("room_goto_previous", none).message, "Moving to previous room before the first room.");
    EXPECT_EQ(g_PendingRoom, kRoomErrorEnd);
    // While the game is ending, room requests are refused on the console.
    std::vector<RValue> zero{Real(0)};
    CallBuiltin("room_goto", zero);
    EXPECT_NE(out.text.find("Unable to change room when exiting the game\n"), std::string::npos);
    g_PendingRoom = -1;
    EXPECT_EQ(CallBuiltin("room_goto_next", none).message, "Moving to next room after the last room.");
    g_PendingRoom = -1;
    std::vector<RValue> far{Real(9)};
    EXPECT_NE(CallBuiltin("room_goto", far).message.find("invalid reference"), std::string::npos);
    EXPECT_EQ(g_PendingRoom, kRoomErrorEnd);
    g_PendingRoom = -1;
}

TEST_F(GameBuiltins, ScriptNamesAndTimelines) {
    const std::string manifest = "game G\nsource game.asm\nrooms 0\n" + kObjects +
                                 "timeline tl\n  moment 10 m\n  moment 40 m\nend\n"
                                 "room r0\n  instance obj_main 0 0\nend\n";
    const std::string script = ".code knl_Script_show args=0 script\n    push.i.e 7\n    ret.v\n.end\n";
    const std::string main =
        // 0-based and 100000-based numbers both name script 0.
        Show("script_exists", {100000}) + Show("script_exists", {0}) + Show("script_exists", {100005}) +
        Show("script_get_name", {100000}) + Show("script_get_name", {100005}) + Show("script_get_name", {-5}) +
        Show("script_get_name", {99999}) + Show("timeline_max_moment", {0}) + Show("timeline_size", {0}) +
        "    call.i timeline_add 0\n    pop.v.v global.t\n    push.v global.t\n" + CallN("timeline_max_moment", 1) +
        CallN("test_log", 1) + "    popz.v\n" +
        // Moments join in step order; the same step replaces its action.
        "    push.i 100000\n    conv.i.v\n    push.i 5\n    conv.i.v\n    push.v global.t\n" +
        CallN("timeline_moment_add_script", 3) + "    popz.v\n" +
        "    push.i 100000\n    conv.i.v\n    push.i 2\n    conv.i.v\n    push.v global.t\n" +
        CallN("timeline_moment_add_script", 3) + "    popz.v\n" +
        "    push.i 100000\n    conv.i.v\n    push.i 5\n    conv.i.v\n    push.v global.t\n" +
        CallN("timeline_moment_add_script", 3) + "    popz.v\n" + "    push.v global.t\n" +
        CallN("timeline_size", 1) + CallN("test_log", 1) + "    popz.v\n    push.v global.t\n" +
        CallN("timeline_max_moment", 1) + CallN("test_log", 1) + "    popz.v\n" + Show("timeline_exists", {0}) +
        Show("timeline_exists", {9});
    Start(manifest, kObjectCode + script + Unit("m", "") + Unit("main_create", main));
    EXPECT_EQ(Joined(), "1\n1\n0\nshow\n<undefined>\n<undefined>\n<unknown>\n40\n2\n0\n2\n5\n1\n0\n");
}

TEST_F(GameBuiltins, ObjectsAndAncestors) {
    const std::string manifest = "game G\nsource game.asm\nrooms 0\n" + kObjects +
                                 "object obj_d\n  parent obj_c\nend\nroom r0\n  instance obj_main 0 0\nend\n";
    const std::string main = Show("object_is_ancestor", {3, 1}) + Show("object_is_ancestor", {3, 2}) +
                             Show("object_is_ancestor", {2, 2}) + Show("object_is_ancestor", {0, 1}) +
                             Show("object_get_parent", {3}) + Show("object_get_solid", {1}) +
                             Do("object_set_solid", {1, 1}) + Show("object_get_solid", {1}) +
                             Show("object_exists", {3}) + Show("object_exists", {40}) + Show("object_get_name", {2}) +
                             Show("object_get_name", {40});
    Start(manifest, kObjectCode + Unit("main_create", main));
    EXPECT_EQ(Joined(), "1\n1\n0\n0\n2\n0\n1\n1\n0\nobj_c\n<undefined>\n");
}

}  // namespace

namespace {

// A member of a struct value (null when absent or unset).
const RValue* Member(const RValue& v, const char* name) {
    if (v.Kind() != VALUE_OBJECT || !v.pObj) return nullptr;
    const RValue* m = v.pObj->FindMember(name);
    return (m && m->Kind() != VALUE_UNSET) ? m : nullptr;
}
const RValue* Element(const RValue* v, int32_t i) { return v ? RValue_ArrayCell(v, i) : nullptr; }
int32_t Length(const RValue* v) { return (v && v->Kind() == VALUE_ARRAY && v->pArray) ? v->pArray->length : -1; }
std::string Text(const RValue* v) { return (v && v->Kind() == VALUE_STRING) ? RValue_StringText(v) : "?"; }

// The member names of a struct, sorted.
std::string Keys(const RValue& v) {
    json_object* j = JS_StructToJson(v.pObj);
    std::vector<std::string> names;
    json_object_object_foreach(j, key, val) {
        (void)val;
        names.push_back(key);
    }
    json_object_put(j);
    std::sort(names.begin(), names.end());
    std::string keys;
    for (const std::string& n : names) keys += (keys.empty() ? "" : " ") + n;
    return keys;
}

TEST_F(GameBuiltins, RoomGetInfoDescribesTheRoom) {
    const std::string manifest = "game G\nsource game.asm\nrooms 0\n" + kObjects + R"(
room r0
  size 320 240
  layer Inst 0 instances
  layer Ground 100 tiles 0 3 2
  cells 1 2 3
  cells 4 5 6
  instance obj_main 7 8
end
)";
    Start(manifest, kObjectCode + Unit("main_create", ""));
    std::vector<RValue> args{Real(0), Real(0), Real(0), Real(0)};
    Called plain = CallBuiltin("room_get_info", args);
    ASSERT_EQ(plain.result.Kind(), VALUE_OBJECT) << plain.message;
    EXPECT_EQ(Keys(plain.result),
              "clearDisplayBuffer clearViewportBackground colour creationCode enableViews height persistent "
              "physicsGravityX physicsGravityY physicsPixToMeters physicsWorld width");

    // A record naming no object: its name is "<undefined>".
    std::vector<RValue> add{Real(0), Real(5), Real(6), Real(77)};
    Called added = CallBuiltin("room_instance_add", add);
    EXPECT_EQ(added.result.Kind(), VALUE_REF);

    std::vector<RValue> room{Real(0)};
    Called info = CallBuiltin("room_get_info", room);
    ASSERT_EQ(info.result.Kind(), VALUE_OBJECT) << info.message;
    EXPECT_EQ(Member(info.result, "width")->val, 320);
    EXPECT_EQ(Length(Member(info.result, "views")), 8);
    const RValue* views0 = Element(Member(info.result, "views"), 0);
    ASSERT_NE(views0, nullptr);
    EXPECT_EQ(Keys(*views0), "cameraID hborder hport hspeed hview object vborder visible vspeed wport wview xport xview "
                             "yport yview");

    const RValue* layers = Member(info.result, "layers");
    const RValue* ground = nullptr;
    for (int32_t i = 0; i < Length(layers); i++)
        if (Text(Member(*Element(layers, i), "name")) == "Ground") ground = Element(layers, i);
    ASSERT_NE(ground, nullptr);
    EXPECT_EQ(Member(*ground, "effectInfo"), nullptr);
    EXPECT_EQ(Member(*ground, "effect")->val, -1);
    const RValue* tilemap = Element(Member(*ground, "elements"), 0);
    ASSERT_NE(tilemap, nullptr);
    EXPECT_EQ(Member(*tilemap, "type")->val, 5);
    EXPECT_EQ(Member(*tilemap, "width")->val, 3);
    EXPECT_EQ(Member(*tilemap, "height")->val, 2);
    const RValue* tiles = Member(*tilemap, "tiles");
    ASSERT_EQ(Length(tiles), 6);
    // Element x + y * width holds cell (x, y): cell (1, 1) is the fifth word.
    EXPECT_EQ(Element(tiles, 4)->Kind(), VALUE_INT64);
    EXPECT_EQ(Element(tiles, 4)->v64, 5);
    EXPECT_EQ(Element(tiles, 0)->v64, 1);

    const RValue* records = Member(info.result, "instances");
    ASSERT_EQ(Length(records), 2);
    EXPECT_EQ(Text(Member(*Element(records, 0), "object_index")), "obj_main");
    EXPECT_EQ(Member(*Element(records, 0), "x")->val, 7);
    EXPECT_EQ(Text(Member(*Element(records, 1), "object_index")), "<undefined>");
    EXPECT_EQ(Member(*Element(records, 1), "id")->val, RValue_RefIndex(&added.result));

    // Layers off: no elements either, whatever the fourth flag says.
    std::vector<RValue> noLayers{Real(0), Real(1), Real(1), Real(0), Real(1)};
    Called partial = CallBuiltin("room_get_info", noLayers);
    EXPECT_EQ(Member(partial.result, "layers"), nullptr);
    EXPECT_NE(Member(partial.result, "views"), nullptr);

    // Room start passes over the record that names no object.
    std::vector<RValue> none;
    CallBuiltin("room_restart", none);
    Frames(1);
    EXPECT_NE(out.text.find("of non-existing object 77 not created"), std::string::npos) << out.text;
    EXPECT_EQ(g_CurrentRoom->activeList.count, 1);
    for (RValue* v : {&plain.result, &added.result, &info.result, &partial.result}) RValue_Release(v);
}

TEST_F(GameBuiltins, RoomViewportsCamerasAndAssign) {
    Start(Game(), kObjectCode + Unit("main_create", ""));
    std::vector<RValue> view8{Real(0), Real(8)};
    Called vp = CallBuiltin("room_get_viewport", view8);
    ASSERT_EQ(Length(&vp.result), 5);
    for (int32_t i = 0; i < 5; i++) EXPECT_EQ(Element(&vp.result, i)->val, 0);
    EXPECT_EQ(CallBuiltin("room_get_camera", view8).result.val, -1);
    std::vector<RValue> past{Real(5), Real(0)};
    EXPECT_EQ(CallBuiltin("room_assign", past).message, "Error assigning a room.");
    std::vector<RValue> add{Real(0), Real(1), Real(1), Real(1)};
    const Called a = CallBuiltin("room_instance_add", add);
    const Called b = CallBuiltin("room_instance_add", add);
    EXPECT_EQ(RValue_RefIndex(&b.result), RValue_RefIndex(&a.result) + 1);
    RValue_Release(&vp.result);
}

// A managed instance destroyed while rollback play defers destruction is only marked:
// pending destruction, the frame stamped, a second call changes nothing.
TEST_F(GameBuiltins, ManagedDestroyDuringRollbackIsDeferred) {
    Start(Game(), kObjectCode + Unit("main_create", ""));
    CInstance* inst = g_CurrentRoom->activeList.first;
    ASSERT_NE(inst, nullptr);
    inst->m_Instflags |= INSTFLAG_MANAGED;
    Run_SetFrameHook([](void*) {});
    Run_SetDeferDestroy(true);
    Run_SetRollbackFrame(42);
    const int32_t pendingBefore = g_PendingDestroyCount;
    Instance_Destroy(inst, true, false);
    EXPECT_TRUE(inst->m_Instflags & INSTFLAG_DESTROY_PENDING);
    EXPECT_TRUE(inst->m_Instflags & INSTFLAG_DESTROY_RUNS_EVENT);
    EXPECT_FALSE(inst->m_Instflags & INSTFLAG_DESTROYED);
    EXPECT_EQ(inst->destroyFrame, 42);
    Run_SetRollbackFrame(50);
    Instance_Destroy(inst, false, false);
    EXPECT_EQ(inst->destroyFrame, 42);
    EXPECT_EQ(g_PendingDestroyCount, pendingBefore + 1);
    EXPECT_EQ(Command_InstanceNumber(-3), 0u);
    // Forced, it goes at once.
    Instance_Destroy(inst, false, true);
    EXPECT_TRUE(inst->m_Instflags & INSTFLAG_DESTROYED);
    Run_SetFrameHook(nullptr);
    Run_SetDeferDestroy(false);
    Run_SetRollbackFrame(0);
    inst->m_Instflags &= ~INSTFLAG_DESTROY_PENDING;
    g_PendingDestroyCount = pendingBefore;
}

}  // namespace

}  // namespace gamebuiltins_test
