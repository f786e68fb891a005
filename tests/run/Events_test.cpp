// Dispatch rules seen through written games: the pending-room rule inside a
// walk over all instances, inherited handlers and the event variables,
// destruction once, persistent rooms revisited and the game restarted.
#include "RunLoopHarness.h"
#include "instance/Instance_Services.h"
#include "run/Object_Class.h"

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
