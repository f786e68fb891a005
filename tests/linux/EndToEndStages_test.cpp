// The runner executable on written games for what the step does with
// sprites and what start-up says: a sprite's own playback speed, and every
// start-up and game start line in its order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "HostTestUtil.h"

namespace {

const std::string kRunner = std::string(KN_BINARY_DIR) + "/kestrelon";
// A hang guard for the runner under the sanitizers; not a timing check.
constexpr int kGuardSeconds = 120;

std::string Print(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}
std::string PrintVar(const std::string& var) { return "    push.v self." + var + "\n    call.i $PRINT 1\n    popz.v\n"; }
// self.n += 1; at `endAt` the game ends.
std::string CountAndEndAt(int endAt) {
    return "    push.v self.n\n    push.i.e 1\n    add.i.v\n    pop.v.v self.n\n"
           "    push.v self.n\n    push.i.e " +
           std::to_string(endAt) + "\n    set.i.v lt\n    bt more\n    call.i game_end 0\n    popz.v\nmore:\n";
}

kntest::RunResult RunGame(const std::string& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kRunner, "-game", dir + "/game.unx", "-headless"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return kntest::RunProgram(argv, kGuardSeconds);
}

// The number printed after `label` on its own line.
double After(const std::string& text, const std::string& label, bool* found) {
    const size_t at = text.find("\n" + label);
    *found = at != std::string::npos;
    return *found ? std::strtod(text.c_str() + at + 1 + label.size(), nullptr) : 0;
}

}  // namespace

// A version-2 sprite's own speed scales image_speed: 15 frames a second in a
// game of 60 steps a second is a quarter frame a step; 0.25 frames per game
// frame at image_speed 2 is half a frame a step. Both read after 8 steps.
TEST(EndToEndStages, SpritePlaybackSpeedAndItsUnit) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("spritespeed");
    std::string frames;
    for (int k = 0; k < 8; ++k) frames += "  frame dot.png\n";
    const std::string manifest = "game Speeds\nwindow 64 64\nspeed 60\nsource game.asm\n"
                                 "sprite spr_fps\n" + frames + "  speed 15 fps\nend\n"
                                 "sprite spr_frames\n" + frames + "  speed 0.25 frames\nend\n"
                                 "object obj_fps\n  sprite 0\n  event 0 0 fps_create\n  event 3 0 fps_step\nend\n"
                                 "object obj_frames\n  sprite 1\n  event 0 0 frames_create\n  event 3 0 frames_step\nend\n"
                                 "room r0\n  size 64 64\n  instance obj_fps 8 8\n  instance obj_frames 24 8\nend\nrooms 0\n";
    const std::string source =
        ".code fps_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n.end\n"
        ".code fps_step\n" + CountAndEndAt(9) + "    push.v self.n\n    push.i.e 8\n    set.i.v eq\n    bf skip\n" +
        Print("fps index ") + PrintVar("image_index") + Print("\\n") + "skip:\n.end\n" +
        ".code frames_create\n    push.i.e 2\n    conv.i.v\n    pop.v.v self.image_speed\n"
        "    push.i.e 0\n    conv.i.v\n    pop.v.v self.m\n.end\n" +
        ".code frames_step\n    push.v self.m\n    push.i.e 1\n    add.i.v\n    pop.v.v self.m\n"
        "    push.v self.m\n    push.i.e 8\n    set.i.v eq\n    bf skip2\n" +
        Print("frames index ") + PrintVar("image_index") + Print("\\n") + "skip2:\n.end\n";
    std::string error;
    ASSERT_TRUE(kntest::WriteGraphicsGame(dir, manifest, source, &error)) << error;
    const kntest::RunResult r = RunGame(dir);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    bool found = false;
    EXPECT_DOUBLE_EQ(After(r.output, "fps index ", &found), 2.0) << r.output;
    EXPECT_TRUE(found) << r.output;
    EXPECT_DOUBLE_EQ(After(r.output, "frames index ", &found), 4.0) << r.output;
    EXPECT_TRUE(found) << r.output;
}

// With "-debugoutput" the start-up console prints: every start-up step, the
// builtin families and the game start appear in their order.
TEST(EndToEndStages, StartUpAndGameStartLinesInOrder) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("startuplines");
    const std::string manifest = "game Lines\nwindow 64 64\nsource game.asm\n"
                                 "object obj_e\n  event 3 0 e_step\nend\n"
                                 "room r0\n  instance obj_e 0 0\nend\nrooms 0\n";
    const std::string source = ".code e_step\n    call.i game_end 0\n    popz.v\n.end\n";
    std::string error;
    ASSERT_TRUE(kntest::WriteGraphicsGame(dir, manifest, source, &error)) << error;
    const kntest::RunResult r = RunGame(dir, {"-debugoutput", dir + "/debug.txt"});
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = {
        "Create Error Form\n",
        "***************************************\n*     ",
        "Runner v1.0(999)[r32908]    *\n***************************************\t \n",
        "Get Resolution\n",
        "HighScore..Game..Math..Graphic..Action..File..Resource..Interaction..3D..Particle..Misc..Time..DS..Sound.."
        "Physics..Gamepad..GAMEPAD: Initialising Ubuntu support\nAttempting to set gamepadcount to 32\n"
        "Buffers..Networking..Shaders..Vemo..Multiplayer..Fini\n",
        "Create Window\n",
        "Init Graphics\n",
        "GR_D3D_Init()\n",
        "Background_InitTextures()\n",
        "Sprite_InitTextures()\n",
        "IO Init\n",
        "Process Messages\n",
        "Splash!\n",
        "Start Frame\n",
        "Part Create Textures\n",
        "Debug Init Remote Interface\n",
        "VM Init\n",
        "Create Load Form\n",
        "Do The Work\n",
        "Variable_Global_Init()\n",
        "PrepareGame()\n",
        "Run_Start\n",
        "Done g_EffectsManager.Init()\n",
        "Done RenderStateManager\n",
        "Done ObjectLists\n",
        "Done Extension_Initialize\n",
        "About to startroom\n",
        "###game_end###0\n",
    };
    std::string missing;
    EXPECT_TRUE(kntest::InOrder(r.output, lines, &missing)) << "missing: " << missing << "\n" << r.output;
    // Without the switch the start-up steps stay silent; the game start's
    // lines go to the main console.
    const kntest::RunResult quiet = RunGame(dir);
    EXPECT_EQ(quiet.exitCode, 0) << quiet.output;
    EXPECT_EQ(quiet.output.find("Create Error Form"), std::string::npos) << quiet.output;
    EXPECT_EQ(quiet.output.find("HighScore.."), std::string::npos) << quiet.output;
    EXPECT_TRUE(kntest::InOrder(quiet.output,
                                {"Run_Start\n", "Done g_EffectsManager.Init()\n", "Done RenderStateManager\n",
                                 "Done ObjectLists\n", "Done Extension_Initialize\n", "About to startroom\n"},
                                &missing))
        << "missing: " << missing << "\n" << quiet.output;
}
