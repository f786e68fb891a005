// The event variables a stage's instances see, run by the runner as a child:
// each instance's Step sees its own event (also an instance changed to
// another object earlier in the same stage, and after a user event it called
// returns), and the unhandled-exception handler of an error in a Step sees
// the values from outside the event; the animation in the step's first walk
// of instances with and without sprites.
#include "../common/TryCatchAsm.h"
#include "../common/XGame.h"
#include "../sprite/SpriteGameUtil.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

// This file's helpers stay its own when the area's files are compiled together.
namespace stageeventgame_test {

namespace {
using namespace kntest_x;

// Prints "<label> <event_type> <event_number> <event_object>".
std::string Vars(const std::string& label) {
    return Print(label + " ") + PrintVar("builtin.event_type") + Print(" ") + PrintVar("builtin.event_number") +
           Print(" ") + PrintVar("builtin.event_object") + Print("\\n");
}
std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }

TEST(StageEventGame, EachInstanceSeesItsEventAndTheErrorHandlerTheOutside) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    // obj_p's Step changes every obj_p instance to obj_q: the second obj_p
    // instance, still on obj_p's list, runs obj_q's Step. obj_q's Step calls
    // its user event 0. obj_r's Step divides by zero in the second frame; the
    // handler answers 3, the exit status.
    const std::string changeAll =
        "    push.i.e 0\n    pushenv wend\nwbody:\n    push.i.e 0\n    conv.i.v\n    push.i.e 1\n    conv.i.v\n"
        "    call.i instance_change 2\n    popz.v\nwend:\n    popenv wbody\n";
    const std::string source =
        Unit("knl_Script_on_error args=1 script", Vars("h") + "    push.i.e 3\n    conv.i.v\n    ret.v\n") +
        Unit("c_init",
             "    push.i 100000\n    conv.i.v\n    call.i exception_unhandled_handler 1\n    popz.v\n"
             "    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n") +
        Unit("p_s", Vars("p") + changeAll) +
        Unit("q_s", Vars("q") + "    push.i.e 0\n    conv.i.v\n    call.i event_user 1\n    popz.v\n" + Vars("q after")) +
        Unit("q_u", Vars("u")) +
        Unit("r_s", Vars("r") +
                        "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
                        "    push.v global.n\n    push.i.e 2\n    set.i.v ge\n    bf more\n"
                        "    push.i.e 1\n    push.i.e 0\n    div.i.i\n    popz.i\nmore:\n") +
        Unit("r_es", Vars("r end"));
    const std::string manifest =
        "game StageVars\nwindow 64 64\nsource game.asm\nglob c_init\n"
        "object obj_p\n  event 3 0 p_s\nend\n"
        "object obj_q\n  event 3 0 q_s\n  event 7 10 q_u\nend\n"
        "object obj_r\n  event 3 0 r_s\n  event 3 2 r_es\nend\n"
        "room rm\n  size 64 64\n  instance obj_p 1 0\n  instance obj_p 2 0\n  instance obj_q 3 0\n"
        "  instance obj_r 4 0\nend\nrooms 0\n";
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-stagevars-XXXXXX\"");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(WriteGame(dir, manifest, source, &error)) << error;
    const GameRun run = RunGame(dir, {}, nullptr, 90);
    ASSERT_TRUE(run.finished) << run.output;
    const std::string q = "q 3 0 1\nu 7 10 1\nq after 3 0 1\n";
    const std::string want = "p 3 0 0\n" + q + q + "r 3 0 2\nr end 3 2 2\n" + q + q + q + "r 3 0 2\nh -1 -1 -1\n";
    const size_t at = run.output.find("p 3 0 0\n");
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(at, want.size()), want) << run.output;
    // The handler's answer is the status.
    EXPECT_EQ(run.output.find("ERROR!!! :: "), std::string::npos) << run.output;
    std::filesystem::remove_all(dir);
}

// A sprite-less instance's animation: image_speed added to image_index every
// step (a negative speed too), and its wrap over no frames raising Animation
// End every step when an object answers it, before the Step events (the
// game ends in obj_a's third Step).
TEST(StageEventGame, SpritelessAnimationAdvancesAndWrapsEveryStep) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    struct Case {
        const char* what;
        bool animationEnd;
    };
    for (const Case& c : {Case{"without an Animation End event", false}, Case{"with one", true}}) {
        const std::string source =
            Unit("a_create", "    push.d 0.5\n    conv.d.v\n    pop.v.v self.image_speed\n") +
            Unit("b_create", "    push.d -0.5\n    conv.d.v\n    pop.v.v self.image_speed\n") +
            Unit("a_step", Print("a ") + PrintVar("self.image_index") + Print("\\n") +
                               "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
                               "    push.v global.n\n    push.i.e 3\n    set.i.v ge\n    bf more\n"
                               "    .call game_end\n    popz.v\nmore:\n") +
            Unit("b_step", Print("b ") + PrintVar("self.image_index") + Print("\\n")) +
            Unit("a_end", Print("end a\\n")) + Unit("g_init", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n");
        const std::string manifest = std::string("game SpritelessAnim\nwindow 64 64\nsource game.asm\nglob g_init\n") +
                                     "object obj_a\n  event 0 0 a_create\n  event 3 0 a_step\n" +
                                     (c.animationEnd ? "  event 7 7 a_end\n" : "") +
                                     "end\nobject obj_b\n  event 0 0 b_create\n  event 3 0 b_step\nend\n"
                                     "room rm\n  size 64 64\n  instance obj_a 1 0\n  instance obj_b 2 0\nend\nrooms 0\n";
        const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-spriteless-XXXXXX\"");
        ASSERT_FALSE(dir.empty());
        std::string error;
        ASSERT_TRUE(WriteGame(dir, manifest, source, &error)) << c.what << ": " << error;
        const GameRun run = RunGame(dir, {}, nullptr, 90);
        ASSERT_TRUE(run.finished) << c.what << "\n" << run.output;
        const std::string end = c.animationEnd ? "end a\n" : "";
        const std::string want = end + "a 0.50\nb -0.50\n" + end + "a 1\nb -1\n" + end + "a 1.50\n";
        const size_t at = run.output.find(end + "a 0.50\n");
        ASSERT_NE(at, std::string::npos) << c.what << "\n" << run.output;
        EXPECT_EQ(run.output.substr(at, want.size()), want) << c.what << "\n" << run.output;
        std::filesystem::remove_all(dir);
    }
}

// The first walk's animation of instances with sprites, without an Animation
// End event: each instance's image_index moves by its own image_speed scaled
// by its own sprite's playback speed (frames per game frame, or per second
// through the game speed) and wraps over its own sprite's frames, with the
// instances' sprites interleaved in the walk, a sprite-less one among them
// and one changing its sprite in its Step. The game ends in the control's
// fourth Step.
TEST(StageEventGame, SpriteAnimationFollowsEachInstancesSprite) {
    KN_REQUIRE_DISPLAY_AND("convert");
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-spriteanim-XXXXXX\"");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(Shell("cd '" + dir + "' && convert -size 4x4 xc:white PNG32:f.png && echo ok"), "ok");
    auto setSpeed = [](const char* speed) {
        return std::string("    push.d ") + speed + "\n    conv.d.v\n    pop.v.v self.image_speed\n";
    };
    const std::string show = Print("i ") + PrintVar("self.x") + Print(" ") + PrintVar("self.sprite_index") +
                             Print(" ") + PrintVar("self.image_index") + Print("\\n");
    const std::string source =
        Unit("g_init", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n") +
        Unit("a_create", setSpeed("0.75")) + Unit("b_create", setSpeed("-0.5")) +
        Unit("c_create", setSpeed("1.25")) + Unit("show", show) +
        // The instance at x 5 takes spr_b in its second Step.
        Unit("c_step", show +
                           "    push.v self.x\n    push.i.e 5\n    set.i.v eq\n    bf keep\n"
                           "    push.v global.n\n    push.i.e 2\n    set.i.v eq\n    bf keep\n"
                           "    push.i.e 1\n    conv.i.v\n    pop.v.v self.sprite_index\nkeep:\n") +
        Unit("ctl_step", "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
                         "    push.v global.n\n    push.i.e 4\n    set.i.v ge\n    bf more\n"
                         "    .call game_end\n    popz.v\nmore:\n");
    const std::string manifest =
        "game SpriteAnim\nwindow 64 64\nsource game.asm\nglob g_init\n"
        "sprite spr_a\n  frame f.png\n  frame f.png\n  frame f.png\n  speed 2 frames\nend\n"
        "sprite spr_b\n  frame f.png\n  frame f.png\n  speed 15 fps\nend\n"
        "object obj_ctl\n  event 3 0 ctl_step\nend\n"
        "object obj_a\n  sprite 0\n  event 0 0 a_create\n  event 3 0 show\nend\n"
        "object obj_b\n  sprite 1\n  event 0 0 b_create\n  event 3 0 show\nend\n"
        "object obj_c\n  sprite 0\n  event 0 0 c_create\n  event 3 0 c_step\nend\n"
        "object obj_d\n  event 0 0 c_create\n  event 3 0 show\nend\n"
        "room rm\n  size 64 64\n  instance obj_ctl 0 0\n  instance obj_a 1 0\n  instance obj_b 2 0\n"
        "  instance obj_a 3 0\n  instance obj_d 4 0\n  instance obj_c 5 0\n  instance obj_b 6 0\n"
        "  instance obj_c 7 0\nend\nrooms 0\n";
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::string error;
    const std::string output = spritetest::RunGraphicsGame(manifest, dir, &error);
    ASSERT_TRUE(error.empty()) << error;
    // Steps run by object: obj_a, obj_b, obj_c, obj_d. spr_a plays 2 frames a
    // step over 3; spr_b 15 a second at 60 steps a second over 2.
    const std::string want =
        "i 1 ref sprite 0 1.50\ni 3 ref sprite 0 1.50\ni 2 ref sprite 1 1.88\ni 6 ref sprite 1 1.88\ni 5 ref sprite 0 2.50\ni 7 ref sprite 0 2.50\ni 4 ref sprite -1 1.25\n"
        "i 1 ref sprite 0 0\ni 3 ref sprite 0 0\ni 2 ref sprite 1 1.75\ni 6 ref sprite 1 1.75\ni 5 ref sprite 0 2\ni 7 ref sprite 0 2\ni 4 ref sprite -1 2.50\n"
        "i 1 ref sprite 0 1.50\ni 3 ref sprite 0 1.50\ni 2 ref sprite 1 1.62\ni 6 ref sprite 1 1.62\ni 5 ref sprite 1 0.31\ni 7 ref sprite 0 1.50\ni 4 ref sprite -1 3.75\n";
    const size_t at = output.find("i 1 ");
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_EQ(output.substr(at, want.size()), want) << output;
    std::filesystem::remove_all(dir);
}

// The stage keeps one interpreter context linked from one instance's Step to
// the next: each run still starts a call of its own (no arguments, fresh
// locals, a script call and its return), and an instance changed to another
// object mid-stage runs its new object's Step between runs of the old one.
TEST(StageEventGame, EachInstanceOfAStageGetsAFreshCall) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    const std::string step = Print("a ") + PrintVar("self.x") + Print(" ") + PrintVar("builtin.argument_count") +
                             Print(" ") +
                             "    push.v self.x\n    push.i.e 10\n    mul.i.v\n    pop.v.v local.t\n"
                             "    call.i s 0\n    push.v local.t\n    add.v.v\n    call.i $PRINT 1\n    popz.v\n" +
                             Print("\\n");
    const std::string source =
        Unit("knl_Script_s args=0 script", "    push.i.e 1\n    conv.i.v\n    ret.v\n") +
        Unit("c_init", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n") + Unit("a_s", step) +
        Unit("c_s", Print("c ") + PrintVar("self.x") + Print("\\n")) +
        Unit("b_s",
             "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
             "    push.v global.n\n    push.i.e 2\n    set.i.v ge\n    bf more\n"
             "    call.i game_end 0\n    popz.v\nmore:\n"
             "    push.i.e 2\n    pushenv wend\nwbody:\n    push.i.e 2\n    conv.i.v\n"
             "    push.i.e 0\n    conv.i.v\n    call.i instance_change 2\n    popz.v\nwend:\n    popenv wbody\n");
    // obj_b's Step changes every obj_c instance to obj_a: in the first frame
    // the third instance, still on obj_c's list, runs obj_a's Step after
    // obj_b's; from the second on it is on obj_a's list.
    const std::string manifest =
        "game StageCalls\nwindow 64 64\nsource game.asm\nglob c_init\n"
        "object obj_a\n  event 3 0 a_s\nend\nobject obj_b\n  event 3 0 b_s\nend\nobject obj_c\n  event 3 0 c_s\nend\n"
        "room rm\n  size 64 64\n  instance obj_a 1 0\n  instance obj_a 2 0\n  instance obj_c 3 0\n"
        "  instance obj_a 4 0\n  instance obj_b 5 0\nend\nrooms 0\n";
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-stagecalls-XXXXXX\"");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(WriteGame(dir, manifest, source, &error)) << error;
    const GameRun run = RunGame(dir, {}, nullptr, 90);
    ASSERT_TRUE(run.finished) << run.output;
    const std::string frame = "a 1 0 11\na 2 0 21\na 4 0 41\na 3 0 31\n";
    const size_t at = run.output.find("a 1 0 11\n");
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(at, 2 * frame.size()), frame + frame) << run.output;
    std::filesystem::remove_all(dir);
}

// Later instances of a stage reuse the context an earlier one ran in: an
// error thrown in one instance's Step and caught by a try in the same code,
// and an exit in the middle of an object's run of instances, leave the
// following instances their own full runs.
TEST(StageEventGame, AnErrorCaughtOrAnExitInOneInstanceLeavesTheNextTheirRuns) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    const std::string atTwo = "    push.v self.x\n    push.i.e 2\n    set.i.v eq\n";
    const std::string throwing = "    push.i.e 1\n    push.i.e 0\n    div.i.i\n    popz.i\n";
    const std::string source =
        Unit("a_s", Print("a ") + PrintVar("self.x") + Print("\\n") + atTwo + "    bf na\n" +
                        kntest::TryCatchAsm(throwing, "1", "    popz.v\n" + Print("caught\\n")) + "na:\n" +
                        Print("a after ") + PrintVar("self.x") + Print("\\n")) +
        Unit("e_s", Print("e ") + PrintVar("self.x") + Print("\\n") + atTwo + "    bf ne\n    exit.i\nne:\n" +
                        Print("e after ") + PrintVar("self.x") + Print("\\n")) +
        Unit("z_s", "    call.i game_end 0\n    popz.v\n");
    const std::string manifest =
        "game StageTry\nwindow 64 64\nsource game.asm\n"
        "object obj_a\n  event 3 0 a_s\nend\nobject obj_e\n  event 3 0 e_s\nend\nobject obj_z\n  event 3 0 z_s\nend\n"
        "room rm\n  size 64 64\n  instance obj_a 1 0\n  instance obj_a 2 0\n  instance obj_a 3 0\n"
        "  instance obj_e 1 0\n  instance obj_e 2 0\n  instance obj_e 3 0\n  instance obj_z 0 0\nend\nrooms 0\n";
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-stagetry-XXXXXX\"");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(WriteGame(dir, manifest, source, &error)) << error;
    const GameRun run = RunGame(dir, {}, nullptr, 90);
    ASSERT_TRUE(run.finished) << run.output;
    const std::string want = "a 1\na after 1\na 2\ncaught\na after 2\na 3\na after 3\n"
                             "e 1\ne after 1\ne 2\ne 3\ne after 3\n";
    const size_t at = run.output.find("a 1\n");
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(at, want.size()), want) << run.output;
    std::filesystem::remove_all(dir);
}

// One code run by the instances of several objects in a row (children that
// inherit their parent's Step): each instance runs it with itself as self,
// the parent as event_object and a call of its own (a local set from x and
// read back), object after object in list order.
TEST(StageEventGame, ACodeInheritedByObjectsInARowRunsForEachOfTheirInstances) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    const std::string source =
        Unit("p_s", "    push.v self.x\n    push.i.e 10\n    mul.i.v\n    pop.v.v local.t\n" + Print("s ") +
                        PrintVar("self.x") + Print(" ") + PrintVar("builtin.event_object") + Print(" ") +
                        PrintVar("builtin.event_type") + Print(" ") + PrintVar("local.t") + Print("\\n")) +
        Unit("z_s", "    call.i game_end 0\n    popz.v\n");
    const std::string manifest =
        "game StageInherit\nwindow 64 64\nsource game.asm\n"
        "object obj_p\n  event 3 0 p_s\nend\nobject obj_c1\n  parent obj_p\nend\nobject obj_c2\n  parent obj_p\nend\n"
        "object obj_z\n  event 3 0 z_s\nend\n"
        "room rm\n  size 64 64\n  instance obj_c2 3 0\n  instance obj_c1 1 0\n  instance obj_p 5 0\n"
        "  instance obj_c2 4 0\n  instance obj_c1 2 0\n  instance obj_z 0 0\nend\nrooms 0\n";
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-stageinherit-XXXXXX\"");
    ASSERT_FALSE(dir.empty());
    std::string error;
    ASSERT_TRUE(WriteGame(dir, manifest, source, &error)) << error;
    const GameRun run = RunGame(dir, {}, nullptr, 90);
    ASSERT_TRUE(run.finished) << run.output;
    const std::string want = "s 5 0 3 50\ns 1 0 3 10\ns 2 0 3 20\ns 3 0 3 30\ns 4 0 3 40\n";
    const size_t at = run.output.find("s 5 ");
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(at, want.size()), want) << run.output;
    std::filesystem::remove_all(dir);
}

// An error no try catches, thrown in the first instance of an object's run
// (a fresh entry) or in a later one (the reused context): the same message,
// and the game stops there.
TEST(StageEventGame, AnUncaughtErrorInAnyInstanceOfARunStopsTheGameAlike) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    std::string messages[2];
    for (int k = 1; k <= 2; k++) {
        const std::string source =
            Unit("u_s", Print("u ") + PrintVar("self.x") + Print("\\n") + "    push.v self.x\n    push.i.e " +
                            std::to_string(k) + "\n    set.i.v eq\n    bf nu\n" +
                            "    push.i.e 1\n    push.i.e 0\n    div.i.i\n    popz.i\nnu:\n" + Print("u after ") +
                            PrintVar("self.x") + Print("\\n"));
        const std::string manifest =
            "game StageUncaught\nwindow 64 64\nsource game.asm\nobject obj_u\n  event 3 0 u_s\nend\n"
            "room rm\n  size 64 64\n  instance obj_u 1 0\n  instance obj_u 2 0\n  instance obj_u 3 0\nend\nrooms 0\n";
        const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-stageuncaught-XXXXXX\"");
        ASSERT_FALSE(dir.empty());
        std::string error;
        ASSERT_TRUE(WriteGame(dir, manifest, source, &error)) << error;
        // Headless: the report goes to the output, with no window waiting.
        const GameRun run = RunGame(dir, {"-headless"}, nullptr, 90);
        ASSERT_TRUE(run.finished) << "k=" << k << "\n" << run.output;
        std::string want;
        for (int x = 1; x < k; x++) want += "u " + std::to_string(x) + "\nu after " + std::to_string(x) + "\n";
        want += "u " + std::to_string(k) + "\n";
        const size_t at = run.output.find("u 1\n");
        ASSERT_NE(at, std::string::npos) << run.output;
        EXPECT_EQ(run.output.substr(at, want.size()), want) << "k=" << k << "\n" << run.output;
        const size_t err = run.output.find("ERROR!!! :: ");
        ASSERT_NE(err, std::string::npos) << "k=" << k << "\n" << run.output;
        messages[k - 1] = run.output.substr(err);
        EXPECT_EQ(run.output.find("u after " + std::to_string(k)), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("u " + std::to_string(k + 1) + "\n"), std::string::npos) << run.output;
        std::filesystem::remove_all(dir);
    }
    EXPECT_EQ(messages[0], messages[1]);
}

// A long run of one object's instances goes on from one instance's code to
// the next within one entry of the interpreter; whatever one instance does
// in the middle of the run (an error caught in the same code or uncaught, an
// exit, destroying itself, creating an instance, changing the object of
// every instance of the run) leaves the others the runs they have one by one.
TEST(StageEventGame, WhatOneInstanceDoesMidRunLeavesTheOthersTheirRuns) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    struct Case {
        const char* name;
        std::string action;  // run by the instance at x 3 of five
        std::string want;    // the output from the first instance's line on
    };
    const std::string throwing = "    push.i.e 1\n    push.i.e 0\n    div.i.i\n    popz.i\n";
    auto runs = [](int from, int to) {
        std::string s;
        for (int x = from; x <= to; x++) s += "a " + std::to_string(x) + "\na after " + std::to_string(x) + "\n";
        return s;
    };
    const std::string changeAll =
        "    push.i.e 0\n    pushenv wend\nwbody:\n    push.i.e 0\n    conv.i.v\n    push.i.e 1\n    conv.i.v\n"
        "    call.i instance_change 2\n    popz.v\nwend:\n    popenv wbody\n";
    const std::string create = "    push.i.e 0\n    conv.i.v\n    push.i.e 0\n    conv.i.v\n    push.i.e 0\n    conv.i.v\n"
                               "    push.i.e 9\n    conv.i.v\n    call.i instance_create_depth 4\n    popz.v\n";
    const Case cases[] = {
        {"caught", kntest::TryCatchAsm(throwing, "1", "    popz.v\n" + Print("caught\\n")),
         runs(1, 2) + "a 3\ncaught\na after 3\n" + runs(4, 5) + "b 6\n"},
        {"exit", "    exit.i\n", runs(1, 2) + "a 3\n" + runs(4, 5) + "b 6\n"},
        {"destroyed", "    call.i instance_destroy 0\n    popz.v\n", runs(1, 5) + "b 6\n"},
        {"created", create, runs(1, 5) + "b 6\n"},
        {"changed", changeAll, runs(1, 3) + "b 4\nb 5\nb 6\n"},
        {"uncaught", throwing, runs(1, 2) + "a 3\n"},
    };
    for (const Case& c : cases) {
        const std::string source =
            Unit("a_s", Print("a ") + PrintVar("self.x") + Print("\\n") +
                            "    push.v self.x\n    push.i.e 3\n    set.i.v eq\n    bf na\n" + c.action + "na:\n" +
                            Print("a after ") + PrintVar("self.x") + Print("\\n")) +
            Unit("b_s", Print("b ") + PrintVar("self.x") + Print("\\n")) +
            Unit("z_s", "    call.i game_end 0\n    popz.v\n");
        const std::string manifest =
            "game StageLongRun\nwindow 64 64\nsource game.asm\n"
            "object obj_a\n  event 3 0 a_s\nend\nobject obj_b\n  event 3 0 b_s\nend\nobject obj_z\n  event 3 0 z_s\nend\n"
            "room rm\n  size 64 64\n  instance obj_a 1 0\n  instance obj_a 2 0\n  instance obj_a 3 0\n"
            "  instance obj_a 4 0\n  instance obj_a 5 0\n  instance obj_b 6 0\n  instance obj_z 0 0\nend\nrooms 0\n";
        const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-stagelongrun-XXXXXX\"");
        ASSERT_FALSE(dir.empty());
        std::string error;
        ASSERT_TRUE(WriteGame(dir, manifest, source, &error)) << error;
        const GameRun run = RunGame(dir, {"-headless"}, nullptr, 90);
        ASSERT_TRUE(run.finished) << c.name << "\n" << run.output;
        const size_t at = run.output.find("a 1\n");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << run.output;
        EXPECT_EQ(run.output.substr(at, c.want.size()), c.want) << c.name << "\n" << run.output;
        // Nothing runs after an uncaught error; an instance created in the
        // stage waits for the next one.
        EXPECT_EQ(run.output.find("a 9\n"), std::string::npos) << c.name << "\n" << run.output;
        if (std::string(c.name) == "uncaught") {
            EXPECT_NE(run.output.find("ERROR!!! :: "), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("a 4\n"), std::string::npos) << run.output;
        }
        std::filesystem::remove_all(dir);
    }
}

// An object's run of instances whose Step calls nothing (it only reads and
// writes variables of self and does arithmetic) goes on from one instance to
// the next without asking again about the room and the lists; whatever
// changes them still happens through code that calls something, and the next
// run must see it. The same game with a call added to that Step (which makes
// every instance ask) must print the same. The run is long enough to be
// handed over in several batches, and the instances the changes touch lie
// inside batches, at their edges and side by side.
TEST(StageEventGame, StepsThatCallNothingSeeWhatOtherCodeChanged) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    constexpr int kCount = 40;
    const std::vector<int> changed = {6, 20}, deactivated = {3, 17, 18}, destroyed = {7, 30}, wide = {5, 13, 26};
    const std::string inc = [] {
        std::string s;
        for (const char* v : {"self.n", "self.y"})
            s += std::string("    push.v ") + v + "\n    push.i.e 1\n    add.i.v\n    pop.v.v " + v + "\n";
        return s;
    }();
    const std::string call = "    push.i.e 0\n    conv.i.v\n    call.i abs 1\n    popz.v\n";
    // Prints "<label> x y n" for each instance of the object with index obj.
    auto report = [](const std::string& label, int obj, const std::string& end) {
        return "    push.i.e " + std::to_string(obj) + "\n    pushenv " + end + "\n" + end + "b:\n" + Print(label + " ") +
               PrintVar("self.x") + Print(" ") + PrintVar("self.y") + Print(" ") + PrintVar("self.n") + Print("\\n") +
               end + ":\n    popenv " + end + "b\n";
    };
    // body, run by the instances at the given x.
    auto atX = [](const std::vector<int>& xs, const std::string& tag, const std::string& body) {
        std::string s;
        for (int x : xs) {
            const std::string label = tag + std::to_string(x);
            s += "    push.v self.x\n    push.i.e " + std::to_string(x) + "\n    set.i.v eq\n    bf " + label + "\n" +
                 body + label + ":\n";
        }
        return s;
    };
    // obj_b (index 0) in frame 2: changes some instances to obj_c and
    // deactivates others, all before obj_a's run; in frame 3: destroys some.
    // obj_z, last, reports in frame 4.
    const std::string b =
        "    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n"
        "    push.v global.f\n    push.i.e 2\n    set.i.v eq\n    bf nb2\n"
        "    push.i.e 1\n    pushenv w1e\nw1b:\n" +
        atX(changed, "ch",
            "    push.i.e 0\n    conv.i.v\n    push.i.e 2\n    conv.i.v\n    call.i instance_change 2\n    popz.v\n") +
        atX(deactivated, "de", "    push.v builtin.id\n    call.i instance_deactivate_object 1\n    popz.v\n") +
        "w1e:\n    popenv w1b\n"
        "nb2:\n    push.v global.f\n    push.i.e 3\n    set.i.v eq\n    bf nb3\n"
        "    push.i.e 1\n    pushenv w2e\nw2b:\n" +
        atX(destroyed, "ds", "    call.i instance_destroy 0\n    popz.v\n") + "w2e:\n    popenv w2b\nnb3:\n";
    const std::string z = "    push.v global.f\n    push.i.e 4\n    set.i.v eq\n    bf nz\n"
                          "    call.i instance_activate_all 0\n    popz.v\n" +
                          report("a", 1, "ra") + report("c", 2, "rc") + "    call.i game_end 0\n    popz.v\nnz:\n";
    // n starts as a real, except at some x, where it is an int64: the Step's
    // fast addition gives way to the general one there.
    const std::string create = "    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n" +
                               atX(wide, "c", "    push.i.e 0\n    conv.i.v\n    call.i int64 1\n    pop.v.v self.n\n");
    const std::string cstep = "    push.v self.n\n    push.i.e 100\n    add.i.v\n    pop.v.v self.n\n";
    std::string outputs[2];
    for (int calls = 0; calls < 2; calls++) {
        const std::string source = Unit("g_init", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n") +
                                   Unit("a_c", create) + Unit("a_s", (calls ? call : "") + inc) + Unit("b_s", b) +
                                   Unit("c_s", cstep) + Unit("z_s", z);
        std::string manifest = "game StageQuiet\nwindow 64 64\nsource game.asm\nglob g_init\n"
                               "object obj_b\n  event 3 0 b_s\nend\nobject obj_a\n  event 0 0 a_c\n  event 3 0 a_s\nend\n"
                               "object obj_c\n  event 3 0 c_s\nend\nobject obj_z\n  event 3 0 z_s\nend\n"
                               "room rm\n  size 64 64\n  instance obj_b 0 0\n";
        for (int x = 1; x <= kCount; x++) manifest += "  instance obj_a " + std::to_string(x) + " 0\n";
        manifest += "  instance obj_z 0 0\nend\nrooms 0\n";
        const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-stagequiet-XXXXXX\"");
        ASSERT_FALSE(dir.empty());
        std::string error;
        ASSERT_TRUE(WriteGame(dir, manifest, source, &error)) << error;
        const GameRun run = RunGame(dir, {"-headless"}, nullptr, 90);
        ASSERT_TRUE(run.finished) << run.output;
        EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
        // The report's lines, in x order (the with visits them in the
        // object's own order, which is not what this test is about).
        std::vector<std::pair<int, std::string>> lines;
        std::istringstream in(run.output);
        for (std::string line; std::getline(in, line);)
            if (line.size() > 2 && (line[0] == 'a' || line[0] == 'c') && line[1] == ' ')
                lines.emplace_back(std::atoi(line.c_str() + 2), line + "\n");
        std::sort(lines.begin(), lines.end());
        for (const auto& l : lines) outputs[calls] += l.second;
        std::filesystem::remove_all(dir);
    }
    // Four Steps each, less what the changes took: a deactivated instance
    // ran once, a changed one once as obj_a and then three times as obj_c,
    // a destroyed one is gone.
    auto has = [](const std::vector<int>& xs, int x) { return std::find(xs.begin(), xs.end(), x) != xs.end(); };
    std::string want;
    for (int x = 1; x <= kCount; x++) {
        if (has(destroyed, x)) continue;
        want += has(changed, x) ? "c " + std::to_string(x) + " 1 301\n"
                               : "a " + std::to_string(x) + (has(deactivated, x) ? " 1 1\n" : " 4 4\n");
    }
    EXPECT_EQ(outputs[0], want);
    EXPECT_EQ(outputs[1], outputs[0]);
}

// The games below count their Step events in global.count (kCountInit sets
// it to 0, kCountAdd adds 1) and print "count N" from the code named
// `report`.
const char* const kCountInit = "    push.i.e 0\n    conv.i.v\n    pop.v.v global.count\n";
const char* const kCountAdd = "    push.v global.count\n    push.i.e 1\n    add.i.v\n    pop.v.v global.count\n";
const char* const kCountPrint =
    "    push.s \"count \"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
    "    push.v global.count\n    call.i $PRINT 1\n    popz.v\n"
    "    push.s \"\\n\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
    "    call.i game_end 0\n    popz.v\n";
std::string CountReport(const std::string& report) { return Unit(report, kCountPrint); }
// The manifest's objects and rooms follow its header; a hundred obj_a
// instances at x 0 to 99 (the run loads its records well ahead of the one
// it is at, and the last of them in another loop) open room rm_a, then
// `rest` of it.
std::string CountManifest(const std::string& objects, const std::string& rest) {
    std::string manifest = "game QuietCount\nwindow 64 64\nsource game.asm\nglob g_init\n" + objects +
                           "room rm_a\n  size 64 64\n";
    for (int x = 0; x < 100; x++) manifest += "  instance obj_a " + std::to_string(x) + " 0\n";
    return manifest + rest;
}
// The game's output, or "" with a test failure.
std::string RunCountGame(const std::string& manifest, const std::string& source) {
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-quietcount-XXXXXX\"");
    if (dir.empty()) {
        ADD_FAILURE() << "no scratch folder";
        return "";
    }
    std::string error;
    GameRun run;
    if (WriteGame(dir, manifest, source, &error)) run = RunGame(dir, {"-headless"}, nullptr, 60);
    std::filesystem::remove_all(dir);
    if (!error.empty()) ADD_FAILURE() << error;
    if (!run.finished) ADD_FAILURE() << run.output;
    return run.finished ? run.output : "";
}

// A Step that calls nothing but writes the room: the write's setter asks for
// the room change, and the stage's run stops after that instance although
// the code of the others would go on without a call. The one at x 3 writes
// it, so four Steps count.
TEST(StageEventGame, ARoomWriteInStepsThatCallNothingEndsTheRun) {
    const std::string manifest =
        CountManifest("object obj_a\n  event 3 0 a_s\nend\nobject obj_r\n  event 0 0 r_c\nend\n",
                      "end\nroom rm_b\n  size 64 64\n  instance obj_r 0 0\nend\nrooms 0 1\n");
    const std::string source = Unit("g_init", kCountInit) +
                               Unit("a_s",
                                    "    push.v self.x\n    push.i.e 3\n    set.i.v eq\n    bf skip\n"
                                    "    push.i.e 1\n    conv.i.v\n    pop.v.v builtin.room\nskip:\n" +
                                        std::string(kCountAdd)) +
                               CountReport("r_c");
    const std::string out = RunCountGame(manifest, source);
    EXPECT_NE(out.find("count 4\n"), std::string::npos) << out;
}

// A Step that calls nothing, where a few instances' member is an int64 and
// so takes the general addition: after each of those the run goes on from
// that instance's place, at the edges of what the run takes at once, where
// its loads ahead reach the run's end and next to that end, and every
// instance has its Step.
TEST(StageEventGame, StepsThatCallNothingRunForEveryInstancePastTheGeneralOnes) {
    const std::string manifest = CountManifest(
        "object obj_a\n  event 0 0 a_c\n  event 3 0 a_s\nend\nobject obj_r\n  event 3 0 r_s\nend\n",
        "  instance obj_r 0 0\nend\nrooms 0\n");
    std::string create = "    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n";
    for (int x : {15, 16, 31, 59, 60, 98}) {
        const std::string label = "w" + std::to_string(x);
        create += "    push.v self.x\n    push.i.e " + std::to_string(x) + "\n    set.i.v eq\n    bf " + label +
                  "\n    push.i.e 0\n    conv.i.v\n    call.i int64 1\n    pop.v.v self.n\n" + label + ":\n";
    }
    const std::string source =
        Unit("g_init", kCountInit) + Unit("a_c", create) +
        Unit("a_s", "    push.v self.n\n    push.i.e 1\n    add.i.v\n    pop.v.v self.n\n" + std::string(kCountAdd)) +
        CountReport("r_s");
    const std::string out = RunCountGame(manifest, source);
    EXPECT_NE(out.find("count 100\n"), std::string::npos) << out;
}

// Steps that call nothing do each instance's start of the step (image_index
// moved on by image_speed) as the run reaches it, in every part of the run:
// after two steps each of the hundred has image_index 2.
TEST(StageEventGame, StepsThatCallNothingMoveEveryInstancesImageOn) {
    const std::string manifest = CountManifest(
        "object obj_a\n  event 3 0 a_s\nend\nobject obj_r\n  event 3 0 r_s\nend\n",
        "  instance obj_r 0 0\nend\nrooms 0\n");
    const std::string sum = "    push.i.e 0\n    conv.i.v\n    pop.v.v global.count\n"
                            "    push.i.e 0\n    pushenv se\nsb:\n"
                            "    push.v global.count\n    push.v builtin.image_index\n    add.v.v\n    pop.v.v global.count\n"
                            "se:\n    popenv sb\n";
    const std::string source =
        Unit("g_init", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n") +
        Unit("a_s", "    push.v self.x\n    push.i.e 1\n    add.i.v\n    pop.v.v self.n\n") +
        Unit("r_s", "    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n"
                    "    push.v global.f\n    push.i.e 2\n    set.i.v eq\n    bf later\n" +
                        sum + kCountPrint + "later:\n");
    const std::string out = RunCountGame(manifest, source);
    EXPECT_NE(out.find("count 200\n"), std::string::npos) << out;
}

}  // namespace

}  // namespace stageeventgame_test
