// Games written to a file, loaded and run frame by frame in-process: the
// order of the creation events, the stages of the step, room changes after
// the frame, persistent instances, the nesting limit and game end.
#include "RunLoopHarness.h"

#include <initializer_list>

#include "game/Runner_Form.h"
#include "run/Run_Loop.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace runloop_test {

namespace {

// One call statement with integer arguments (the last pushed is the first).
std::string Call(const std::string& fn, std::initializer_list<int> args) {
    std::string s;
    std::vector<int> v(args);
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        s += "    push.i " + std::to_string(*it) + "\n    conv.i.v\n";
    return s + "    call.i " + fn + " " + std::to_string(v.size()) + "\n    popz.v\n";
}
std::string Say(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i test_log 1\n    popz.v\n";
}
std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }

// obj_a logs every event of a frame; its Create starts alarm 0 at 1 and a
// timeline with moments at 0 and 1.
const std::string kSource = Unit("a_pre", Say("pre")) +
                            Unit("a_create", Say("create") + Call("test_set_alarm", {0, 1}) +
                                                 Call("test_timeline", {0, 1, 0, 0})) +
                            Unit("a_gs", Say("game start")) + Unit("a_rs", Say("room start")) +
                            Unit("a_re", Say("room end")) + Unit("a_ge", Say("game end")) +
                            Unit("a_bs", Say("begin step")) + Unit("a_alarm", Say("alarm 0")) +
                            Unit("a_kb", Say("keyboard none")) + Unit("a_kp", Say("press none")) +
                            Unit("a_kr", Say("release none")) + Unit("a_step", Say("step")) +
                            Unit("a_es", Say("end step")) + Unit("a_draw", Say("draw")) +
                            Unit("m0", Say("moment 0")) + Unit("m1", Say("moment 1"));

const std::string kManifest = R"(
game Loop
source game.asm
rooms 0
object obj_a
  event 14 0 a_pre
  event 0 0 a_create
  event 7 2 a_gs
  event 7 4 a_rs
  event 7 5 a_re
  event 7 3 a_ge
  event 3 1 a_bs
  event 2 0 a_alarm
  event 5 0 a_kb
  event 9 0 a_kp
  event 10 0 a_kr
  event 3 0 a_step
  event 3 2 a_es
  event 8 0 a_draw
end
timeline tl
  moment 0 m0
  moment 1 m1
end
room r0
  instance obj_a 10 10
end
)";

TEST_F(RunLoopTest, CreationEventsThenStepStagesInOrder) {
    Start(kManifest, kSource);
    EXPECT_EQ(Joined(), "pre\ncreate\ngame start\nroom start\n");
    runh::Log().clear();
    ASSERT_EQ(Frames(1), 1);
    EXPECT_EQ(Joined(),
              "begin step\nmoment 0\nalarm 0\nkeyboard none\npress none\nrelease none\nstep\nend step\ndraw\n");
    runh::Log().clear();
    Frames(2);
    // Moment 1 in the second frame; the alarm counted down to -1 stays quiet.
    EXPECT_EQ(Joined(),
              "begin step\nmoment 1\nkeyboard none\npress none\nrelease none\nstep\nend step\ndraw\n"
              "begin step\nkeyboard none\npress none\nrelease none\nstep\nend step\ndraw\n");
    EXPECT_EQ(g_DrawCounter, 3);
}

// room_goto in Begin Step: nothing more of that frame runs, and the switch
// happens after the frame: Room End, then the next room's creation events.
TEST_F(RunLoopTest, RoomGotoActsAfterTheFrame) {
    const std::string src = Unit("a_bs", Say("a begin") + Call("test_goto", {1})) + Unit("a_step", Say("a step")) +
                            Unit("a_re", Say("a room end")) + Unit("b_create", Say("b create")) +
                            Unit("b_rs", Say("b room start")) + Unit("b_step", Say("b step")) +
                            Unit("p_create", Say("p create")) + Unit("p_rs", Say("p room start"));
    const std::string manifest = R"(
game Goto
source game.asm
rooms 0 1
object obj_a
  event 3 1 a_bs
  event 3 0 a_step
  event 7 5 a_re
end
object obj_b
  event 0 0 b_create
  event 7 4 b_rs
  event 3 0 b_step
end
object obj_p
  persistent
  event 0 0 p_create
  event 7 4 p_rs
end
room r0
  instance obj_a 0 0
  instance obj_p 5 5 id 100500
end
room r1
  instance obj_b 0 0
  instance obj_p 5 5 id 100500
end
)";
    Start(manifest, src);
    EXPECT_EQ(Joined(), "p create\np room start\n");
    runh::Log().clear();
    Frames(1);
    EXPECT_EQ(Joined(), "a begin\na room end\nb create\np room start\nb room start\n");
    EXPECT_EQ(g_CurrentRoomIndex, 1);
    EXPECT_EQ(g_DrawCounter, 0);  // the frame that asked for the switch drew nothing
    // The persistent instance was carried, not created again: one of it.
    int count = 0;
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext)
        if (i->i_id == 100500) count++;
    EXPECT_EQ(count, 1);
    runh::Log().clear();
    Frames(1);
    EXPECT_EQ(Joined(), "b step\n");
}

// An event that performs itself: 32 levels run, the 33rd is refused.
TEST_F(RunLoopTest, NestingLimit) {
    const std::string src = Unit("u0", Call("test_log", {0}) + "    call.i test_depth 0\n    call.i test_log 1\n    popz.v\n" +
                                           Call("test_perform_self", {7, 10}));
    const std::string manifest = R"(
game Nest
source game.asm
rooms 0
object obj_a
  event 7 10 u0
end
room r0
  instance obj_a 0 0
end
)";
    Start(manifest, src);
    g_ErrorsSuppressed = true;
    g_ErrorOccurred = false;
    CInstance* a = g_CurrentRoom->activeList.first;
    ASSERT_NE(a, nullptr);
    runh::Log().clear();
    Instance_PerformEventAsObject(a, a, a->i_objectindex, 7, 10);
    g_ErrorsSuppressed = false;
    EXPECT_TRUE(g_ErrorOccurred);  // the 33rd was refused with the recursion error
    g_ErrorOccurred = false;
    // Each level logs 0 and then its depth: 1..32.
    ASSERT_EQ(runh::Log().size(), 64u);
    EXPECT_EQ(runh::Log()[1], "1");
    EXPECT_EQ(runh::Log()[63], "32");
    EXPECT_EQ(Event_NestingDepth(), 0);
}

// Game end: Room End, then Game End, once; the end code runs once even when
// game end is asked twice; a room change after it is refused.
TEST_F(RunLoopTest, GameEndRunsOnceAndRefusesRoomChanges) {
    const std::string src = Unit("a_step", Say("step") + Call("test_end", {}) + Call("test_end", {}) +
                                               Call("test_goto", {0})) +
                            Unit("a_re", Say("room end")) + Unit("a_ge", Say("game end")) +
                            Unit("endcode", Say("end code"));
    const std::string manifest = R"(
game End
source game.asm
rooms 0
gameend endcode
object obj_a
  event 3 0 a_step
  event 7 5 a_re
  event 7 3 a_ge
end
room r0
  instance obj_a 0 0
end
)";
    Start(manifest, src);
    EXPECT_EQ(Frames(5), 1);
    EXPECT_FALSE(Run_GameRunning);
    EXPECT_EQ(Joined(), "step\nend code\n");
    EXPECT_NE(out.text.find("Unable to change room when exiting the game\n"), std::string::npos);
    runh::Log().clear();
    RunLoop_EndGame();
    EXPECT_EQ(Joined(), "room end\ngame end\n");
}

// room_goto in a Create event of the first room: the first room starts fully
// and then the switch happens before the first frame.
TEST_F(RunLoopTest, GotoInFirstCreateStartsFirstRoomFully) {
    const std::string src = Unit("a_create", Say("a create") + Call("test_goto", {1})) +
                            Unit("a_gs", Say("a game start")) + Unit("a_rs", Say("a room start")) +
                            Unit("b_create", Say("b create")) + Unit("b_rs", Say("b room start"));
    const std::string manifest = R"(
game First
source game.asm
rooms 0 1
object obj_a
  event 0 0 a_create
  event 7 2 a_gs
  event 7 4 a_rs
end
object obj_b
  event 0 0 b_create
  event 7 4 b_rs
end
room r0
  instance obj_a 0 0
end
room r1
  instance obj_b 0 0
end
)";
    Start(manifest, src);
    // With the room change pending, Game Start and Room Start reach nobody.
    EXPECT_EQ(Joined(), "a create\nb create\nb room start\n");
    EXPECT_EQ(g_CurrentRoomIndex, 1);
}

// Room instances run their pre-creation code after PreCreate and their
// creation code after Create, as themselves; the room's creation code runs
// after Game Start and before Room Start. A persistent room entered again
// runs none of them, only Room Start.
TEST_F(RunLoopTest, InstanceAndRoomCreationCode) {
    const std::string src =
        Unit("a_pre", Say("pre")) + Unit("a_create", Say("create")) + Unit("a_gs", Say("game start")) +
        Unit("a_rs", Say("room start")) + Unit("i_pre", Say("instance pre") + "    push.i 7\n    pop.v.i self.mark\n") +
        Unit("i_code", Say("instance code") + "    push.v self.mark\n    call.i test_log 1\n    popz.v\n") +
        Unit("r0_code", Say("room code")) + Unit("r1_code", Say("room 1 code"));
    const std::string manifest = R"(
game Codes
source game.asm
rooms 0 1
object obj_a
  event 14 0 a_pre
  event 0 0 a_create
  event 7 2 a_gs
  event 7 4 a_rs
end
room r0
  persistent
  code r0_code
  instance obj_a 0 0 code i_code precode i_pre
  instance obj_a 9 0
end
room r1
  code r1_code
end
)";
    Start(manifest, src);
    EXPECT_EQ(Joined(),
              "pre\ninstance pre\ncreate\ninstance code\n7\npre\ncreate\n"
              "game start\ngame start\nroom code\nroom start\nroom start\n");
    runh::Log().clear();
    Command_GotoRoom(1);
    Frames(1);
    EXPECT_EQ(Joined(), "room 1 code\n");
    runh::Log().clear();
    Command_GotoRoom(0);
    Frames(1);
    EXPECT_EQ(Joined(), "room start\nroom start\n");
}

// Keys pressed and released between two frames are seen as both pressed and
// released in the next frame.
TEST_F(RunLoopTest, KeyPressedAndReleasedBetweenFrames) {
    const std::string src = Unit("kp", Say("press A")) + Unit("kr", Say("release A")) + Unit("kb", Say("held A"));
    const std::string manifest = R"(
game Keys
source game.asm
rooms 0
object obj_k
  event 9 65 kp
  event 10 65 kr
  event 5 65 kb
end
room r0
  instance obj_k 0 0
end
)";
    Start(manifest, src);
    Frames(1);
    EXPECT_EQ(Joined(), "");
    IO_HostKeyDown(65);
    IO_HostKeyUp(65);
    Frames(1);
    EXPECT_EQ(Joined(), "held A\npress A\nrelease A\n");
    runh::Log().clear();
    Frames(1);
    EXPECT_EQ(Joined(), "");
}

// The global mouse events of a left click between frames, in the order of the
// file's kind; released in the next frame.
TEST_F(RunLoopTest, GlobalMouseEventsOfAClick) {
    const std::string src = Unit("m50", Say("held")) + Unit("m12", Say("any pressed")) + Unit("m53", Say("pressed")) +
                            Unit("m13", Say("any released")) + Unit("m56", Say("released"));
    const std::string manifest = R"(
game Mouse
source game.asm
rooms 0
object obj_m
  event 6 50 m50
  event 6 12 m12
  event 6 53 m53
  event 6 13 m13
  event 6 56 m56
end
room r0
  instance obj_m 0 0
end
)";
    Start(manifest, src);
    Frames(1);
    IO_HostButtonDown(1);
    IO_HostButtonUp(1);
    Frames(1);
    if (g_GameForm.version2) EXPECT_EQ(Joined(), "any pressed\npressed\nheld\nany released\nreleased\n");
    else EXPECT_EQ(Joined(), "held\nany pressed\npressed\nany released\nreleased\n");
    runh::Log().clear();
    Frames(1);
    EXPECT_EQ(Joined(), "");
}

// The frame budget: room speed 30, previous frame 10,000 microseconds ago.
TEST_F(RunLoopTest, FrameBudgetAndSleep) {
    const std::string manifest = R"(
game Budget
speed 30
rooms 0
room r0
  speed 30
end
)";
    ASSERT_TRUE(Load(WriteWithRooms(manifest, "")));
    Game_Prepare();
    Run_Start();
    g_FrameStart = runh::Clock() - 10000;
    EXPECT_EQ(Run_FrameBudget(runh::Clock()), 23333);
    g_FrameStart = runh::Clock() - 50000;
    EXPECT_EQ(Run_FrameBudget(runh::Clock()), 0);
    g_FrameStart = runh::Clock();
    runh::Slept() = 0;
    // Records of dead structs left pooled are deleted in the wait (the
    // collector is held off so that this frame pools nothing new).
    ZQObjectBase* dead[3];
    for (ZQObjectBase*& o : dead) o = ZQObjectBase_Alloc(4, VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
    for (ZQObjectBase* o : dead) ZQObjectBase_Free(o, false);
    ASSERT_GE(ZQObjectBase_PooledCount(OBJECT_KIND_DEFAULT), 3);
    const bool collecting = GC_IsEnabled();
    GC_SetEnabled(false);
    Frames(1, 10000);
    GC_SetEnabled(collecting);
    EXPECT_EQ(runh::Slept(), 23333);
    EXPECT_EQ(ZQObjectBase_PooledCount(OBJECT_KIND_DEFAULT), 0);
    g_TimingMethod = 2;
    runh::Slept() = 0;
    Frames(1, 10000);
    EXPECT_EQ(runh::Slept(), 0);
    g_TimingMethod = 1;
    EXPECT_EQ(RunLoop_Tick(), 30);
}

// Audio is updated every tick, also while the debugger holds the game (when
// no step runs); a window size asked for is applied by the next frame, or
// after the countdown when it was set higher.
TEST_F(RunLoopTest, AudioEveryTickAndWindowSizeAtTheNextFrame) {
    const std::string manifest = R"(
game Ticks
rooms 0
room r0
end
)";
    ASSERT_TRUE(Load(WriteWithRooms(manifest, "")));
    Game_Prepare();
    Run_Start();
    static int audio, resized;
    audio = resized = 0;
    g_RunnerHooks.audioUpdate = [] { audio++; };
    g_RunnerHooks.applyWindowSize = [] { resized++; };
    g_DebuggerPause = true;
    g_WindowResizeCountdown = 1;
    Frames(2);
    EXPECT_EQ(audio, 2);
    EXPECT_EQ(g_DrawCounter, 0);
    EXPECT_EQ(resized, 0);
    g_DebuggerPause = false;
    Frames(1);
    EXPECT_EQ(resized, 1);
    EXPECT_EQ(g_WindowResizeCountdown, 0);
    g_WindowResizeCountdown = 3;
    Frames(2);
    EXPECT_EQ(resized, 1);
    Frames(1);
    EXPECT_EQ(resized, 2);
    EXPECT_EQ(audio, 6);
    EXPECT_EQ(g_DrawCounter, 4);
}

// call_later from a game's Create event, by steps and by seconds, run frame
// by frame on the injected clock (room speed 10: a frame every 100 ms).
TEST_F(RunLoopTest, CallLaterFromScriptByFramesAndSeconds) {
    const std::string src = R"(
.code knl_Script_frames script
    push.s "frames"
    conv.s.v
    call.i test_log 1
    popz.v
.end
.code knl_Script_seconds script
    push.s "seconds"
    conv.s.v
    call.i test_log 1
    popz.v
.end
.code a_create
    push.i 1
    conv.i.v
    push.i 100000
    conv.i.v
    push.i 1
    conv.i.v
    push.i 3
    conv.i.v
    call.i call_later 4
    popz.v
    push.i 0
    conv.i.v
    push.i 100001
    conv.i.v
    push.i 0
    conv.i.v
    push.d 0.25
    conv.d.v
    call.i call_later 4
    popz.v
.end
)";
    const std::string manifest = R"(
game Later
source game.asm
rooms 0
object obj_a
  event 0 0 a_create
end
room r0
  speed 10
  instance obj_a 0 0
end
)";
    Start(manifest, src);
    std::vector<std::string> perFrame;
    for (int f = 1; f <= 9; f++) {
        runh::Log().clear();
        Frames(1, 100000);
        perFrame.push_back(Joined());
    }
    // Frames: every third step. Seconds: once, in the first step at which a
    // quarter second of wall-clock time has passed since the call (the third:
    // 100, 200, 300 ms).
    EXPECT_EQ(perFrame[2], "frames\nseconds\n");
    EXPECT_EQ(perFrame[5], "frames\n");
    EXPECT_EQ(perFrame[8], "frames\n");
    int seconds = 0;
    for (int f = 0; f < 9; f++) {
        if (perFrame[f].find("seconds") != std::string::npos) {
            seconds++;
            EXPECT_EQ(f, 2) << "fired in frame " << f + 1;
        }
        if (f % 3 != 2) {
            EXPECT_EQ(perFrame[f].find("frames"), std::string::npos) << f;
        }
    }
    EXPECT_EQ(seconds, 1);
}

}  // namespace

}  // namespace runloop_test
