// The start of every step as another instance sees it, by the runner as a
// child: each instance of the room has its previous position and its image
// moved on before any event runs, with or without events of its own and with
// or without a sprite (whose image wraps over its frames); a deactivated
// instance stands still until it is active again, and one made during the
// step waits for the next one.
#include "../common/XGame.h"
#include "../sprite/SpriteGameUtil.h"

#include <filesystem>

// This file's helpers stay its own when the area's files are compiled together.
namespace prestepgame_test {

namespace {
using namespace kntest_x;

std::string Unit(const std::string& name, const std::string& body) { return ".code " + name + "\n" + body + ".end\n"; }

// Prints " <value>" of a field of the instance whose id is in global.<who>.
std::string Field(const std::string& who, const std::string& field) {
    return Print(" ") + "    push.v global." + who + "\n    push.v stack." + field + "\n    call.i $PRINT 1\n    popz.v\n";
}
std::string Fields(const std::string& label, const std::string& who, std::initializer_list<const char*> fields) {
    std::string s = Print(label);
    for (const char* f : fields) s += Field(who, f);
    return s + Print("\\n");
}
// Runs body when global.f is one of the frames.
std::string OnFrames(const std::string& tag, std::initializer_list<int> frames, const std::string& body) {
    std::string s;
    for (int f : frames)
        s += "    push.v global.f\n    push.i " + std::to_string(f) + "\n    set.i.v eq\n    bt do" + tag + "\n";
    return s + "    b skip" + tag + "\ndo" + tag + ":\n" + body + "skip" + tag + ":\n";
}
// Sets self's hspeed and image_speed and keeps self's id in global.<who>.
std::string Made(const std::string& who, int hspeed, int imageSpeed) {
    return "    push.i " + std::to_string(hspeed) + "\n    conv.i.v\n    pop.v.v self.hspeed\n    push.i " +
           std::to_string(imageSpeed) + "\n    conv.i.v\n    pop.v.v self.image_speed\n    push.v self.id\n"
           "    pop.v.v global." + who + "\n";
}

// obj_m: no sprite, no events past Create, at (10, 10) with hspeed 3 and
// image_speed 2. obj_s: a sprite of three frames played one frame per game
// frame, image_speed 1. obj_d: no sprite, image_speed 1, deactivated by the
// watcher's Step of frame 2 and activated again by its Step of frame 4.
// obj_n: no sprite, hspeed 1 and image_speed 2, made by the watcher's Begin
// Step of frame 1 at (50, 50).
TEST(PreStepGame, EveryInstanceStartsTheStepFromItsPreviousPositionAndImage) {
    KN_REQUIRE_DISPLAY_AND("convert");
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-prestep-XXXXXX\"");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(Shell("cd '" + dir + "' && convert -size 8x8 xc:red PNG32:a.png && convert -size 8x8 xc:lime PNG32:b.png"
                    " && convert -size 8x8 xc:blue PNG32:c.png && echo ok"),
              "ok");
    const std::string manifest =
        "game PreStep\nwindow 160 120\nsource game.asm\n"
        "sprite spr3\n  frame a.png\n  frame b.png\n  frame c.png\n  speed 1 frames\nend\n"
        "object obj_w\n  event 0 0 w_create\n  event 3 1 w_begin\n  event 3 0 w_step\nend\n"
        "object obj_m\n  event 0 0 m_create\nend\n"
        "object obj_s\n  sprite 0\n  event 0 0 s_create\nend\n"
        "object obj_d\n  event 0 0 d_create\nend\n"
        "object obj_n\n  event 0 0 n_create\nend\n"
        "room rm\n  size 160 120\n  layer Instances 0 instances\n  instance obj_w 0 0\n  instance obj_m 10 10\n"
        "  instance obj_s 20 20\n  instance obj_d 30 30\nend\nrooms 0\n";
    const std::string begin =
        "    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n" + Print("B") + PrintVar("global.f") +
        Print("\\n") + Fields("m", "m", {"x", "xprevious", "image_index"}) + Fields("s", "s", {"image_index"}) +
        OnFrames("d", {1, 2, 5, 6}, Fields("d", "d", {"image_index"})) +
        OnFrames("n", {2, 3}, Fields("n", "n", {"x", "xprevious", "image_index"})) +
        OnFrames("make", {1}, "    .call instance_create_depth 50 50 0 4\n    popz.v\n");
    const std::string step = OnFrames("new", {1}, Fields("new n", "n", {"x", "xprevious", "image_index"})) +
                             OnFrames("off", {2}, "    .call instance_deactivate_object 3\n    popz.v\n") +
                             OnFrames("on", {4}, "    .call instance_activate_object 3\n    popz.v\n") +
                             OnFrames("end", {6}, "    call.i game_end 0\n    popz.v\n");
    const std::string source = Unit("w_create", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n") +
                               Unit("w_begin", begin) + Unit("w_step", step) + Unit("m_create", Made("m", 3, 2)) +
                               Unit("s_create", Made("s", 0, 1)) + Unit("d_create", Made("d", 0, 1)) +
                               Unit("n_create", Made("n", 1, 2));
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::string error;
    const std::string output = spritetest::RunGraphicsGame(manifest, dir, &error);
    ASSERT_TRUE(error.empty()) << error;
    const size_t at = output.find("B1\n");
    ASSERT_NE(at, std::string::npos) << output;
    // Frame by frame: m moves 3 after each Step and its image goes up by 2;
    // s's image runs 1, 2 and wraps to 0 over its three frames; d's stops
    // at 2 while it is deactivated (frames 3 and 4) and goes on from there;
    // n, made in frame 1, has no pre-step until frame 2.
    EXPECT_EQ(output.substr(at, output.find("###game_end###") - at),
              "B1\nm 10 10 2\ns 1\nd 1\nnew n 50 50 0\n"
              "B2\nm 13 13 4\ns 2\nd 2\nn 51 51 2\n"
              "B3\nm 16 16 6\ns 0\nn 52 52 4\n"
              "B4\nm 19 19 8\ns 1\n"
              "B5\nm 22 22 10\ns 2\nd 3\n"
              "B6\nm 25 25 12\ns 0\nd 4\n")
        << output;
    std::error_code gone;
    std::filesystem::remove_all(dir, gone);
}

}  // namespace

}  // namespace prestepgame_test
