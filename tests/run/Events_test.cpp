// Dispatch rules seen through written games: the pending-room rule inside a
// walk over all instances, inherited handlers and the event variables,
// destruction once, persistent rooms revisited and the game restarted.
#include "RunLoopHarness.h"

#include <initializer_list>
#include <set>
#include "instance/Instance_Services.h"
#include "game/Object_Class.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace events_test {

namespace {

std::string Say(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i test_log 1\n    popz.v\n";
}
std::string CallInt(const std::string& fn, int v) {
    return "    push.i " + std::to_string(v) + "\n    conv.i.v\n    call.i " + fn + " 1\n    popz.v\n";
}
std::string Call0(const std::string& fn) { return "    call.i " + fn + " 0\n    popz.v\n"; }
std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }

// The third instance asks for a room change during a walk: later instances
// get type 7 only when persistent, and a Step walk reaches nobody at all.
TEST_F(RunLoopTest, RoomChangeRequestedDuringAWalk) {
    const std::string src = Unit("a_u", Say("a")) + Unit("g_u", Say("g") + CallInt("test_goto", 0)) +
                            Unit("p_u", Say("p"));
    const std::string manifest = R"(
game Walk
source game.asm
rooms 0
object obj_a
  event 7 10 a_u
end
object obj_g
  event 7 10 g_u
end
object obj_p
  persistent
  event 7 10 p_u
end
room r0
  instance obj_a 0 0
  instance obj_a 0 0
  instance obj_g 0 0
  instance obj_a 0 0
  instance obj_p 0 0
end
)";
    Start(manifest, src);
    runh::Log().clear();
    PerformEventAll(7, 10);
    EXPECT_EQ(Joined(), "a\na\ng\np\n");
    runh::Log().clear();
    PerformEventAll(7, 10);  // pending already: nothing at all
    EXPECT_EQ(Joined(), "");
    // One instance at a time: Other reaches the persistent one only.
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) Instance_PerformEvent(i, i, 7, 10);
    EXPECT_EQ(Joined(), "p\n");
    g_PendingRoom = -1;
}

// An inherited handler runs with event_object naming the ancestor that
// defines it; the three values come back afterwards.
TEST_F(RunLoopTest, InheritedHandlerSetsEventObjectToTheAncestor) {
    const std::string src = Unit("par_u", Call0("test_event_state"));
    const std::string manifest = R"(
game Inherit
source game.asm
rooms 0
object obj_par
  event 7 11 par_u
end
object obj_ch
  parent obj_par
end
room r0
  instance obj_ch 0 0
end
)";
    Start(manifest, src);
    runh::Log().clear();
    event_object = 77;
    event_type = 88;
    event_number = 99;
    PerformEventAll(7, 11);
    EXPECT_EQ(Joined(), "ev 0 7 11\n");
    EXPECT_EQ(event_object, 77);
    EXPECT_EQ(event_type, 88);
    EXPECT_EQ(event_number, 99);
}

// Destroying an instance twice runs its Destroy event once; it is gone from
// the room after the frame's clean-up pass.
TEST_F(RunLoopTest, DestroyRunsOnce) {
    const std::string src = Unit("a_step", Call0("test_destroy_self") + Call0("test_destroy_self")) +
                            Unit("a_destroy", Say("destroy")) + Unit("a_clean", Say("clean up"));
    const std::string manifest = R"(
game Destroy
source game.asm
rooms 0
object obj_a
  event 3 0 a_step
  event 1 0 a_destroy
  event 12 0 a_clean
end
room r0
  instance obj_a 0 0
end
)";
    Start(manifest, src);
    Frames(2);
    EXPECT_EQ(Joined(), "destroy\nclean up\n");
    EXPECT_EQ(g_CurrentRoom->activeList.count, 0);
}

// A persistent room left and entered again: Room Start on every visit, but
// Create and its instances' creation only once.
TEST_F(RunLoopTest, PersistentRoomRevisited) {
    const std::string src = Unit("a_create", Say("a create")) + Unit("a_rs", Say("a room start")) +
                            Unit("a_kp", CallInt("test_goto", 1)) + Unit("b_kp", CallInt("test_goto", 0)) +
                            Unit("b_rs", Say("b room start"));
    const std::string manifest = R"(
game Revisit
source game.asm
rooms 0 1
object obj_a
  event 0 0 a_create
  event 7 4 a_rs
  event 9 32 a_kp
end
object obj_b
  event 7 4 b_rs
  event 9 32 b_kp
end
room r0
  persistent
  instance obj_a 0 0
end
room r1
  instance obj_b 0 0
end
)";
    Start(manifest, src);
    Frames(1);  // input folds from the first frame on
    auto press = [&] {
        IO_HostKeyDown(32);
        IO_HostKeyUp(32);
        Frames(1);
    };
    press();  // to r1
    press();  // back to r0
    press();  // to r1
    press();  // back to r0
    EXPECT_EQ(Joined(), "a create\na room start\nb room start\na room start\nb room start\na room start\n");
    EXPECT_EQ(g_CurrentRoomIndex, 0);
    EXPECT_EQ(g_CurrentRoom->activeList.count, 1);
}

// A restart ends the game (Game End) and begins it again in the same tick;
// persistent instances do not survive it.
TEST_F(RunLoopTest, RestartDropsPersistentInstances) {
    const std::string src = Unit("p_create", Say("p create")) + Unit("p_ge", Say("p game end")) +
                            Unit("p_gs", Say("p game start")) + Unit("p_kp", Call0("test_restart"));
    const std::string manifest = R"(
game Restart
source game.asm
rooms 0
object obj_p
  persistent
  event 0 0 p_create
  event 7 2 p_gs
  event 7 3 p_ge
  event 9 32 p_kp
end
room r0
  instance obj_p 0 0
end
)";
    Start(manifest, src);
    Frames(1);
    IO_HostKeyDown(32);
    IO_HostKeyUp(32);
    Frames(1);
    EXPECT_EQ(Joined(), "p create\np game start\np game end\np create\np game start\n");
    ASSERT_NE(g_CurrentRoom, nullptr);
    EXPECT_EQ(g_CurrentRoom->activeList.count, 1);
    EXPECT_TRUE(Run_GameRunning);
}

}  // namespace

namespace {

std::string Call(const std::string& fn, std::initializer_list<int> args) {
    std::string s;
    std::vector<int> v(args);
    for (auto it = v.rbegin(); it != v.rend(); ++it) s += "    push.i " + std::to_string(*it) + "\n    conv.i.v\n";
    return s + "    call.i " + fn + " " + std::to_string(v.size()) + "\n    popz.v\n";
}

// An instance created in a Step event waits for the next stage: no Step in
// that stage, but End Step in the same frame; its creation events run at once.
TEST_F(RunLoopTest, InstanceCreatedDuringAStageWaitsForTheNextStage) {
    const std::string src = Unit("s_step", Say("spawner step") + Call("test_create", {1, 0, 0})) +
                            Unit("c_create", Say("child create")) + Unit("c_step", Say("child step")) +
                            Unit("c_es", Say("child end step"));
    const std::string manifest = R"(
game Stamp
source game.asm
rooms 0
object obj_s
  event 3 0 s_step
end
object obj_c
  event 0 0 c_create
  event 3 0 c_step
  event 3 2 c_es
end
room r0
  instance obj_s 0 0
end
)";
    Start(manifest, src);
    Frames(1);
    EXPECT_EQ(Joined(), "spawner step\nchild create\nchild end step\n");
}

// Timelines backwards from 3 at speed -1 (moments 0..3): the moment at 3
// runs in the first step, then 2, 1, 0; looping brings the position back to
// the last moment.
TEST_F(RunLoopTest, TimelineBackwardsWithLoop) {
    const std::string src = Unit("a_create", Call("test_timeline", {0, -1, 3, 1})) + Unit("m0", Say("0")) +
                            Unit("m1", Say("1")) + Unit("m2", Say("2")) + Unit("m3", Say("3"));
    const std::string manifest = R"(
game Back
source game.asm
rooms 0
object obj_a
  event 0 0 a_create
end
timeline tl
  moment 0 m0
  moment 1 m1
  moment 2 m2
  moment 3 m3
end
room r0
  instance obj_a 0 0
end
)";
    Start(manifest, src);
    Frames(6);
    EXPECT_EQ(Joined(), "3\n2\n1\n0\n3\n2\n");
}

// Alarms count down only where the object (or an ancestor) handles them.
TEST_F(RunLoopTest, AlarmsCountDownOnlyWithAHandler) {
    const std::string src = Unit("p_alarm", Say("alarm 3")) +
                            Unit("c_create", Call("test_set_alarm", {3, 2}) + Call("test_set_alarm", {4, 2}));
    const std::string manifest = R"(
game Alarm
source game.asm
rooms 0
object obj_par
  event 2 3 p_alarm
end
object obj_ch
  parent obj_par
  event 0 0 c_create
end
room r0
  instance obj_ch 0 0
end
)";
    Start(manifest, src);
    Frames(1);
    EXPECT_EQ(Joined(), "");
    Frames(1);
    EXPECT_EQ(Joined(), "alarm 3\n");
    CInstance* i = g_CurrentRoom->activeList.first;
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->GetAlarm(3), 0);
    EXPECT_EQ(i->GetAlarm(4), 2);  // no handler: not counted
    Frames(1);
    EXPECT_EQ(i->GetAlarm(3), -1);
    EXPECT_EQ(Joined(), "alarm 3\n");
}

}  // namespace

namespace {

// Every (type, subtype) an object answers, straight from its event map.
std::set<uint64_t> MapKeys(const CObject* o) {
    std::set<uint64_t> keys;
    o->m_events.ForEach([&](auto& en) { keys.insert(en.key); });
    return keys;
}

// HasEvent and FindEvent against the map itself for every pair the quick
// bits cover, pairs past them and negative ones.
void ExpectAnswersMatchTheMap(const CObject* o) {
    const std::set<uint64_t> keys = MapKeys(o);
    int found = 0;
    for (int32_t type = -1; type <= 16; ++type)
        for (int32_t sub = -2; sub <= 300; ++sub) {
            const bool held = keys.count(CObject::Key(type, sub)) != 0;
            found += held;
            ASSERT_EQ(o->HasEvent(type, sub), held) << o->m_pName << " " << type << " " << sub;
            ASSERT_EQ(o->FindEvent(type, sub) != nullptr, held) << o->m_pName << " " << type << " " << sub;
        }
    EXPECT_EQ(found, (int)keys.size()) << o->m_pName;
}

}  // namespace

// An object's answer to "do you have this event" follows its own events,
// the inherited ones, the collision events its parents' collisions expand
// to, subtypes past 255 and negative ones, and the removal of inherited
// events.
TEST_F(RunLoopTest, EventQuestionsFollowOwnInheritedAndExpandedEvents) {
    const std::string src = Unit("u", Call0("test_event_state"));
    const std::string manifest = R"(
game EventBits
source game.asm
rooms 0
object obj_par
  event 3 0 u
  event 7 10 u
  event 8 0 u
  event 4 2 u
end
object obj_ch
  parent obj_par
  event 3 2 u
  event 8 64 u
  event 14 0 u
end
object obj_target
  event 7 255 u
  event 7 300 u
  event 13 64 u
end
object obj_sub
  parent obj_target
end
room r0
  instance obj_ch 0 0
  instance obj_sub 10 10
end
)";
    Start(manifest, src);
    for (int32_t i = 0; i < Object_Count(); ++i)
        if (CObject* o = Object_Get(i)) ExpectAnswersMatchTheMap(o);
    CObject* child = Object_Get(1);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->HasEvent(3, 0));   // inherited
    EXPECT_TRUE(child->HasEvent(4, 3));   // the parent's collision with obj_target, expanded to obj_sub
    EXPECT_FALSE(child->HasEvent(3, 1));
    for (int32_t i = 0; i < Object_Count(); ++i)
        if (CObject* o = Object_Get(i)) {
            o->RemoveInheritedEvents();
            ExpectAnswersMatchTheMap(o);
        }
    EXPECT_FALSE(child->HasEvent(3, 0));
    EXPECT_TRUE(child->HasEvent(8, 64));
}

}  // namespace events_test
