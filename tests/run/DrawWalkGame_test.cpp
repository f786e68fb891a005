// The draw walk over one layer's instance elements, run by the runner as a
// child: Draw events in the layer's order, past instances that draw nothing,
// while Draw events destroy, deactivate and create instances the walk has
// not reached yet.
#include "../common/XGame.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace drawwalkgame_test {

namespace {
using namespace kntest_x;

std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }
// Jumps to label unless self.x == x and global.n == n.
std::string Unless(int x, int n, const std::string& label) {
    return "    push.v self.x\n    push.i.e " + std::to_string(x) + "\n    set.i.v eq\n    bf " + label +
           "\n    push.v global.n\n    push.i.e " + std::to_string(n) + "\n    set.i.v eq\n    bf " + label + "\n";
}

TEST(DrawWalkGame, DrawEventsFollowTheLayerWhileEarlierDrawsChangeIt) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    // Objects: 0 obj_ctl (counts the frames, ends the game in the third
    // Step), 1 obj_d, 2 obj_v, 3 obj_n (no Draw event, no sprite), 4 obj_w.
    // The walk goes from the last placed to the first. In the first frame's
    // draw, obj_d at x 28 destroys every obj_v and makes one at x 40, and
    // obj_d at x 20 deactivates every obj_w: the instances the walk had
    // still to reach.
    const std::string show = Print("d ") + PrintVar("self.x") + Print("\\n");
    const std::string source =
        Unit("g_init", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n") +
        Unit("ctl_step", "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
                         "    push.v global.n\n    push.i.e 3\n    set.i.v ge\n    bf more\n"
                         "    .call game_end\n    popz.v\nmore:\n") +
        Unit("d_draw", show + Unless(28, 1, "nokill") +
                           "    push.i.e 2\n    pushenv wend\nwbody:\n    call.i instance_destroy 0\n    popz.v\n"
                           "wend:\n    popenv wbody\n"
                           "    push.i.e 2\n    conv.i.v\n    push.i.e 0\n    conv.i.v\n    push.i.e 0\n    conv.i.v\n"
                           "    push.i.e 40\n    conv.i.v\n    call.i instance_create_depth 4\n    popz.v\nnokill:\n" +
                           Unless(20, 1, "nodeact") +
                           "    push.i.e 4\n    conv.i.v\n    call.i instance_deactivate_object 1\n    popz.v\nnodeact:\n") +
        Unit("v_draw", Print("v ") + PrintVar("self.x") + Print("\\n")) +
        Unit("w_draw", Print("w ") + PrintVar("self.x") + Print("\\n"));
    std::string manifest =
        "game DrawWalk\nwindow 64 64\nsource game.asm\nglob g_init\n"
        "object obj_ctl\n  event 3 0 ctl_step\nend\nobject obj_d\n  event 8 0 d_draw\nend\n"
        "object obj_v\n  event 8 0 v_draw\nend\nobject obj_n\nend\nobject obj_w\n  event 8 0 w_draw\nend\n"
        "room rm\n  size 64 64\n  instance obj_ctl 0 0\n";
    // x 1..30: d at 1, 2, 12, 20, 28, 30; v at 21..27 odd; w at 14..18 even
    // and 5; n everywhere else.
    for (int x = 1; x <= 30; ++x) {
        const char* o = "obj_n";
        if (x == 1 || x == 2 || x == 12 || x == 20 || x == 28 || x == 30) o = "obj_d";
        else if (x >= 21 && x <= 27 && x % 2 == 1) o = "obj_v";
        else if ((x >= 14 && x <= 18 && x % 2 == 0) || x == 5) o = "obj_w";
        manifest += std::string("  instance ") + o + " " + std::to_string(x) + " 0\n";
    }
    manifest += "end\nrooms 0\n";
    const PlayedGame game = PlayGame("drawwalk", manifest, source, "d 30\n");
    ASSERT_TRUE(game.ran) << game.output;
    // Frame 1: the walk passes the destroyed instances and ends its layer
    // at the first deactivated one (x 18); the new instance is not reached.
    // Frame 2: the new instance, placed last, comes first.
    EXPECT_EQ(game.from,
              "d 30\nd 28\nd 20\n"
              "v 40\nd 30\nd 28\nd 20\nd 12\nd 2\nd 1\n###game_end###0\n")
        << game.output;
}

}  // namespace

}  // namespace drawwalkgame_test
