// The start of every step as another instance sees it, by the runner as a
// child: each instance of the room has its previous position and its image
// moved on before any event runs, with or without events of its own and with
// or without a sprite (whose image wraps over its frames); a deactivated
// instance stands still until it is active again, and one made during the
// step waits for the next one.
#include "../common/XGame.h"
#include "../sprite/SpriteGameUtil.h"

#include <filesystem>
#include <random>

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

// A scratch folder holding three 8 x 8 frames, a.png, b.png and c.png (red,
// lime, blue); empty when it could not be made.
std::string FramesDir() {
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-prestep-XXXXXX\"");
    if (dir.empty() ||
        Shell("cd '" + dir + "' && convert -size 8x8 xc:red PNG32:a.png && convert -size 8x8 xc:lime PNG32:b.png"
              " && convert -size 8x8 xc:blue PNG32:c.png && echo ok") != "ok")
        return "";
    return dir;
}

// What the game written in dir (its game.asm there) printed from its first
// step ("B1") to its end; error says why when it did not get there.
std::string Steps(const std::string& manifest, const std::string& dir, std::string* error) {
    const std::string output = spritetest::RunGraphicsGame(manifest, dir, error);
    const size_t at = output.find("B1\n"), end = output.find("###game_end###");
    if (error->empty() && (at == std::string::npos || end == std::string::npos || end < at))
        *error = "no first step or no end in:\n" + output;
    return error->empty() ? output.substr(at, end - at) : std::string();
}

// obj_m: no sprite, no events past Create, at (10, 10) with hspeed 3 and
// image_speed 2. obj_s: a sprite of three frames played one frame per game
// frame, image_speed 1. obj_d: no sprite, image_speed 1, deactivated by the
// watcher's Step of frame 2 and activated again by its Step of frame 4.
// obj_n: no sprite, hspeed 1 and image_speed 2, made by the watcher's Begin
// Step of frame 1 at (50, 50).
TEST(PreStepGame, EveryInstanceStartsTheStepFromItsPreviousPositionAndImage) {
    KN_REQUIRE_DISPLAY_AND("convert");
    const std::string dir = FramesDir();
    ASSERT_FALSE(dir.empty());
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
    const std::string steps = Steps(manifest, dir, &error);
    ASSERT_TRUE(error.empty()) << error;
    // Frame by frame: m moves 3 after each Step and its image goes up by 2;
    // s's image runs 1, 2 and wraps to 0 over its three frames; d's stops
    // at 2 while it is deactivated (frames 3 and 4) and goes on from there;
    // n, made in frame 1, has no pre-step until frame 2.
    EXPECT_EQ(steps,
              "B1\nm 10 10 2\ns 1\nd 1\nnew n 50 50 0\n"
              "B2\nm 13 13 4\ns 2\nd 2\nn 51 51 2\n"
              "B3\nm 16 16 6\ns 0\nn 52 52 4\n"
              "B4\nm 19 19 8\ns 1\n"
              "B5\nm 22 22 10\ns 2\nd 3\n"
              "B6\nm 25 25 12\ns 0\nd 4\n")
        << steps;
    std::error_code gone;
    std::filesystem::remove_all(dir, gone);
}

// The same start as the Step events of the first object see the others,
// before their own events, through every road to them: an object's scope,
// a written position (the previous one stays where the step started), a
// with-block over an instance without events; and a sprite's speed and the
// game's set in the middle of a step, after which the step's own animation
// still used the old ones. obj_a: no sprite, at (10, 10), hspeed 3, image_speed 2, a Step that
// prints its own fields. obj_b: no sprite, no events past Create, at (20,
// 20), image_speed 1. obj_c: the three-frame sprite played at 30 frames per
// second, image_speed 1, in a game of 60 steps per second. obj_d: no sprite,
// no events past Create, image_speed 1, deactivated in frame 2 and activated
// again (then read) in frame 3.
TEST(PreStepGame, EveryRoadToAnotherInstanceSeesItsStartOfStep) {
    KN_REQUIRE_DISPLAY_AND("convert");
    const std::string dir = FramesDir();
    ASSERT_FALSE(dir.empty());
    const std::string manifest =
        "game PreStepRoads\nwindow 160 120\nspeed 60\nsource game.asm\n"
        "sprite spr3\n  frame a.png\n  frame b.png\n  frame c.png\n  speed 30 fps\nend\n"
        "object obj_w\n  event 0 0 w_create\n  event 3 1 w_begin\n  event 3 0 w_step\nend\n"
        "object obj_a\n  event 0 0 a_create\n  event 3 0 a_step\nend\n"
        "object obj_b\n  event 0 0 b_create\nend\n"
        "object obj_c\n  sprite 0\n  event 0 0 c_create\nend\n"
        "object obj_d\n  event 0 0 d_create\nend\n"
        "room rm\n  size 160 120\n  layer Instances 0 instances\n  instance obj_w 0 0\n  instance obj_a 10 10\n"
        "  instance obj_b 20 20\n  instance obj_c 30 30\n  instance obj_d 40 40\nend\nrooms 0\n";
    const std::string begin = "    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n" + Print("B") +
                              PrintVar("global.f") + Print("\\n") +
                              OnFrames("c", {3, 6}, Fields("c", "c", {"image_index"})) +
                              OnFrames("d", {4}, Fields("d", "d", {"image_index"}));
    const std::string withB = Print("wb") +
                              "    push.v global.b\n    conv.v.i\n    pushenv wend\nwbody:\n" + Print(" ") +
                              PrintVar("self.image_index") + Print(" ") + PrintVar("self.xprevious") +
                              "wend:\n    popenv wbody\n" + Print("\\n");
    const std::string step =
        OnFrames("scope", {1}, Print("wa ") + PrintVar("1.x") + Print(" ") + PrintVar("1.xprevious") + Print(" ") +
                                   PrintVar("1.image_index") + Print("\\n")) +
        OnFrames("move", {2}, "    push.i 100\n    conv.i.v\n    push.v global.a\n    pop.v.v stack.x\n") +
        OnFrames("off", {2}, "    .call instance_deactivate_object 4\n    popz.v\n") +
        OnFrames("with", {3}, withB + "    .call instance_activate_object 4\n    popz.v\n" +
                                  Fields("d", "d", {"image_index"})) +
        OnFrames("sprite", {4}, "    .call sprite_set_speed 0 60 0\n    popz.v\n") +
        OnFrames("speed", {5}, "    push.i 30\n    conv.i.v\n    pop.v.v builtin.room_speed\n") +
        OnFrames("end", {6}, "    call.i game_end 0\n    popz.v\n");
    const std::string aStep = Print("a ") + PrintVar("self.x") + Print(" ") + PrintVar("self.xprevious") + Print(" ") +
                              PrintVar("self.image_index") + Print("\\n");
    const std::string source = Unit("w_create", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n") +
                               Unit("w_begin", begin) + Unit("w_step", step) + Unit("a_create", Made("a", 3, 2)) +
                               Unit("a_step", aStep) + Unit("b_create", Made("b", 0, 1)) +
                               Unit("c_create", Made("c", 0, 1)) + Unit("d_create", Made("d", 0, 1));
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::string error;
    const std::string steps = Steps(manifest, dir, &error);
    ASSERT_TRUE(error.empty()) << error;
    // d, deactivated in frame 2 and active again in frame 3, has no pre-step
    // in frame 3 and goes on in frame 4. a moves 3 after each Step and its image goes up by 2; the position
    // written in frame 2 leaves its previous position at 13. b's image goes
    // up by 1. c's goes up by half a frame per step to 2 in frame 4, then
    // by one (its sprite at 60 frames per second) to 3, which wraps to 0 in
    // frame 5, then by two (the game at 30 steps per second) in frame 6.
    EXPECT_EQ(steps,
              "B1\nwa 10 10 2\na 10 10 2\n"
              "B2\na 100 13 4\n"
              "B3\nc 1.50\nwb 3 20\nd 2\na 103 103 6\n"
              "B4\nd 3\na 106 106 8\n"
              "B5\na 109 109 10\n"
              "B6\nc 2\n")
        << steps;
    std::error_code gone;
    std::filesystem::remove_all(dir, gone);
}

// Random steps, run twice: as they stand, and with one more object that
// answers Animation End and has no instance, which makes every step's start
// run before any event. What the steps print must not differ: the watcher's
// Begin Step and Step, and the Step and Begin Step of two other objects, read
// and write the other instances through their ids, with-blocks and the
// builtins, deactivate and activate them, make new ones, and change a
// sprite's speed and the game's in between.
std::string RandomOps(std::mt19937& rng, const std::string& tag, int count) {
    // Instances 0, 2, 3 and 4 are never deactivated: only they are read
    // through their ids (a deactivated one is an error to read).
    static const char* const kFields[] = {"x", "y", "xprevious", "yprevious", "image_index"};
    static const int kReadable[] = {0, 2, 3, 4};
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    std::string s;
    for (int k = 0; k < count; ++k) {
        const std::string label = tag + std::to_string(k);
        const std::string who = "global.i" + std::to_string(kReadable[pick(4)]);
        const char* field = kFields[pick(5)];
        switch (pick(10)) {
            case 0:
            case 1:
                s += Print(label + " ") + "    push.v " + who + "\n    push.v stack." + field +
                     "\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n");
                break;
            case 2:
                s += "    push.i " + std::to_string(pick(200)) + "\n    conv.i.v\n    push.v " + who +
                     "\n    pop.v.v stack." + (pick(2) ? "x" : "image_index") + "\n";
                break;
            case 3:
                s += Print(label + " w") + "    push.v global.i" + std::to_string(pick(6)) + "\n    conv.v.i\n    pushenv e" +
                     label + "\nb" + label + ":\n" + Print(" ") + PrintVar(std::string("self.") + field) + "e" + label +
                     ":\n    popenv b" + label + "\n" + Print("\\n");
                break;
            case 4:
                s += "    .call instance_deactivate_object " + std::string(pick(2) ? "2" : "6") + "\n    popz.v\n";
                break;
            case 5:
                s += "    .call instance_activate_object " + std::string(pick(2) ? "2" : "6") + "\n    popz.v\n";
                break;
            case 6:
                // Frames per game frame or per second (the game runs 60 or 30).
                s += pick(2) ? "    .call sprite_set_speed 0 " + std::to_string(1 + pick(3)) + " 1\n    popz.v\n"
                             : "    .call sprite_set_speed 0 " + std::to_string(20 + 10 * pick(2)) + " 0\n    popz.v\n";
                break;
            case 7:
                s += "    push.i " + std::to_string(pick(2) ? 30 : 60) + "\n    conv.i.v\n    pop.v.v builtin.room_speed\n";
                break;
            case 8:
                s += "    .call instance_create_depth " + std::to_string(pick(100)) + " 5 0 6\n    popz.v\n";
                break;
            default:
                s += "    .call ds_list_create\n    popz.v\n";
                break;
        }
    }
    return s;
}

TEST(PreStepGame, RandomStepsPrintTheSameWhetherTheStartWaitsOrNot) {
    KN_REQUIRE_DISPLAY_AND("convert");
    const std::string dir = FramesDir();
    ASSERT_FALSE(dir.empty());
    // obj_0 .. obj_5 are objects 1 .. 6, one instance each, whose Create
    // keeps its id in global.i<n>; 1, 2 and 4 have the three-frame sprite.
    const int hspeed[] = {3, 0, 1, -2, 0, 2};
    const int imageSpeed[] = {2, 1, 1, 1, 2, 1};
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        std::mt19937 rng(seed);
        std::string objects, instances, source;
        for (int n = 0; n < 6; ++n) {
            const std::string name = std::to_string(n);
            objects += "object obj_" + name + "\n" + (n == 1 || n == 2 || n == 4 ? "  sprite 0\n" : "") +
                       "  event 0 0 c" + name + "\n" + (n == 2 || n == 3 ? "  event 3 0 s" + name + "\n" : "") +
                       (n == 4 ? "  event 3 1 s" + name + "\n" : "") + "end\n";
            instances += "  instance obj_" + name + " " + std::to_string(10 + 10 * n) + " " + std::to_string(5 * n) + "\n";
            source += Unit("c" + name, "    push.i " + std::to_string(hspeed[n]) + "\n    conv.i.v\n    pop.v.v self.hspeed\n"
                                       "    push.i " + std::to_string(imageSpeed[n]) +
                                       "\n    conv.i.v\n    pop.v.v self.image_speed\n    push.v self.id\n"
                                       "    pop.v.v global.i" + name + "\n");
            if (n == 2 || n == 3 || n == 4) source += Unit("s" + name, RandomOps(rng, "o" + name + "_", 5));
        }
        source += Unit("w_create", "    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n") +
                  Unit("w_begin", "    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n" + Print("B") +
                                      PrintVar("global.f") + Print("\\n") + RandomOps(rng, "wb", 10)) +
                  Unit("w_step", RandomOps(rng, "ws", 10) + OnFrames("end", {8}, "    call.i game_end 0\n    popz.v\n")) +
                  Unit("ae", Print("animation end\\n"));
        std::ofstream(dir + "/game.asm", std::ios::binary) << source;
        std::string outputs[2];
        for (int eager = 0; eager < 2; ++eager) {
            const std::string manifest =
                "game PreStepRandom\nwindow 160 120\nspeed 60\nsource game.asm\n"
                "sprite spr3\n  frame a.png\n  frame b.png\n  frame c.png\n  speed 1 frames\nend\n"
                "object obj_w\n  event 0 0 w_create\n  event 3 1 w_begin\n  event 3 0 w_step\nend\n" + objects +
                (eager ? "object obj_ae\n  event 7 7 ae\nend\n" : "") + "room rm\n  size 160 120\n"
                "  layer Instances 0 instances\n  instance obj_w 0 0\n" + instances + "end\nrooms 0\n";
            std::string error;
            outputs[eager] = Steps(manifest, dir, &error);
            ASSERT_TRUE(error.empty()) << error;
        }
        EXPECT_EQ(outputs[0], outputs[1]) << "seed " << seed << "\n" << source;
        EXPECT_NE(outputs[0].find("B8\n"), std::string::npos) << outputs[0];
    }
    std::error_code gone;
    std::filesystem::remove_all(dir, gone);
}

}  // namespace

}  // namespace prestepgame_test
