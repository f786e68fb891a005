// A room whose instances all stand still, run by the runner as a child: the
// motion stage may pass over such a room, so every road that can set an
// instance moving again must still move it in that frame's motion; and a
// path started while the step's first walk runs moves in that frame too.
#include "../common/XGame.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace stillroomgame_test {

namespace {
using namespace kntest_x;

std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }
std::string Set(const std::string& var, int v) {
    return "    push.i " + std::to_string(v) + "\n    conv.i.v\n    pop.v.v " + var + "\n";
}
// Moves the frame count global.f on by one.
std::string CountFrame() { return "    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n"; }
// Runs body in frame `frame` only (global.f counts the frames from 1).
std::string At(int frame, const std::string& body) {
    const std::string label = "f" + std::to_string(frame) + "_" + std::to_string(body.size());
    return "    push.v global.f\n    push.i " + std::to_string(frame) + "\n    set.i.v eq\n    bf " + label + "\n" +
           body + label + ":\n";
}

// The mover starts still at (0, 0) and prints its position at each End Step.
// Between the roads it stands still for a frame or two, so the stage has
// found the room quiet before each:
//   frames 2 and 5: a gravity of 1 towards 0 degrees, written through the
//   builtin's direct road, gives it a speed of 1 (taken back a frame later);
//   frame 8: an hspeed of 2 through its setter (taken back in frame 9);
//   frame 11: an hspeed of 2, and the controller deactivates it (no End Step
//   then); it is reactivated in frame 14 and moves from there.
TEST(StillRoomGame, InstancesStartMovingOnEveryRoadWhileTheRoomWasStill) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    const std::string still = Set("self.gravity", 0) + Set("self.hspeed", 0);
    const std::string mover = Set("self.gravity_direction", 0) + At(2, Set("self.gravity", 1)) + At(3, still) +
                              At(5, Set("self.gravity", 1)) + At(6, still) + At(8, Set("self.hspeed", 2)) +
                              At(9, Set("self.hspeed", 0)) + At(11, Set("self.hspeed", 2));
    const std::string show = Print("m ") + PrintVar("global.f") + Print(" ") + PrintVar("self.x") + Print(" ") +
                             PrintVar("self.y") + Print("\\n") + At(15, "    call.i game_end 0\n    popz.v\n");
    const std::string control =
        At(11, "    push.i.e 0\n    conv.i.v\n    call.i instance_deactivate_object 1\n    popz.v\n") +
        At(14, "    push.i.e 0\n    conv.i.v\n    call.i instance_activate_object 1\n    popz.v\n");
    const std::string manifest =
        "game StillRoom\nwindow 64 64\nspeed 1000\nsource game.asm\n"
        "object obj_m\n  event 3 0 m_step\n  event 3 2 m_end\nend\n"
        "object obj_c\n  event 0 0 c_create\n  event 3 1 c_begin\n  event 3 0 c_step\nend\n"
        "room r0\n  size 64 64\n  instance obj_m 0 0\n  instance obj_c 0 0\nend\nrooms 0\n";
    const std::string source = Unit("m_step", mover) + Unit("m_end", show) +
                               Unit("c_create", Set("global.f", 0)) + Unit("c_begin", CountFrame()) +
                               Unit("c_step", control);
    const PlayedGame game = PlayGame("stillroom", manifest, source, "m 1 0 0\n");
    ASSERT_TRUE(game.ran) << game.output;
    EXPECT_EQ(game.from,
              "m 1 0 0\nm 2 1 0\nm 3 1 0\nm 4 1 0\nm 5 2 0\nm 6 2 0\nm 7 2 0\nm 8 4 0\nm 9 4 0\nm 10 4 0\n"
              "m 14 6 0\nm 15 8 0\n###game_end###0\n")
        << game.output;
}

// A path started during the step's first walk, by an Animation End event
// the walk runs, on an instance the walk has yet to reach, while no instance
// had path state before: the path moves in that frame's motion, as one
// started on any other instance does. obj_a (sprite-less, so its image wraps
// and Animation End runs in every step) counts the frames and, in frame 2,
// starts obj_b on a straight path at speed 10; obj_b prints its position at
// each End Step.
TEST(StillRoomGame, PathStartedByTheFirstWalkMovesInThatFrame) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    const std::string start = "    push.i.e 1\n    pushenv wend\nwbody:\n    push.i.e 1\n    conv.i.v\n"
                              "    push.i.e 0\n    conv.i.v\n    push.i.e 10\n    conv.i.v\n    push.i.e 0\n"
                              "    conv.i.v\n    call.i path_start 4\n    popz.v\nwend:\n    popenv wbody\n";
    // (x rounded: the path's steps leave it a little off the whole number.)
    const std::string show = Print("b ") + PrintVar("global.f") + Print(" ") +
                             "    push.v self.x\n    call.i round 1\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n") +
                             At(4, "    call.i game_end 0\n    popz.v\n");
    const std::string manifest =
        "game PathStart\nwindow 64 64\nspeed 1000\nsource game.asm\n"
        "path pth_line open\n  point 0 0\n  point 100 0\nend\n"
        "object obj_a\n  event 0 0 a_create\n  event 7 7 a_end\nend\n"
        "object obj_b\n  event 3 2 b_end\nend\n"
        "room r0\n  size 64 64\n  instance obj_a 0 0\n  instance obj_b 50 0\nend\nrooms 0\n";
    const std::string source = Unit("a_create", Set("global.f", 0)) + Unit("a_end", CountFrame() + At(2, start)) +
                               Unit("b_end", show);
    const PlayedGame game = PlayGame("pathstart", manifest, source, "b 1 ");
    ASSERT_TRUE(game.ran) << game.output;
    EXPECT_EQ(game.from, "b 1 50\nb 2 10\nb 3 20\nb 4 30\n###game_end###0\n") << game.output;
}

}  // namespace

}  // namespace stillroomgame_test
