// Layer effects in written games under a real display (Xvfb and Mesa in
// CI): a filter layer named "filter_swap" with its "FEDS" description and
// the shader "_filter_swap_shader" redraws everything drawn before it
// (full-screen), and the same filter stored with a layer in the room data
// redraws only that layer (single-layer). The filter's time is negative in
// its first frame. Pixels are read back from the application surface.
#include <cstdlib>
#include <cstring>

#include "../builtins/ScriptTestUtil.h"
#include "../tilemaps/TilemapGame.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Shaders.h"
#include "../common/ShellUtil.h"

namespace {

using kntest::HaveTool;
using kntest::InCI;
using kntest::Shell;
std::string Here() { return std::string(KN_SOURCE_DIR) + "/tests/effects"; }

// Writes the game (shaders, effect descriptions, rooms, code) and runs it.
kntest::GameRun RunEffectGame(const std::string& manifest, const std::string& source) {
    kntest::GameRun run;
    const std::string dir = kntest::HarnessScratchDir();
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::vector<kngw::ShaderDef> shaders;
    std::vector<kngw::EffectDef> effects;
    std::vector<kngw::RoomDef> rooms;
    std::string afterShaders, afterEffects, rest, err;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseShaderManifest(manifest, Here(), &shaders, &afterShaders, &err) ||
        !kngw::ParseEffectManifest(afterShaders, Here(), &effects, &afterEffects, &err) ||
        !kngw::ParseRoomManifest(afterEffects, &rooms, &rest, &err) || !kngw::ParseManifest(rest, dir, &p, &err) ||
        !kngw::WriteGame(p, &img, &err) || !kngw::AppendRoomChunk(rooms, p, &img, &err) ||
        !kngw::AppendShaderChunk(shaders, &img, &err) || !kngw::AppendEffectChunk(effects, &img, &err)) {
        run.error = "writer: " + err;
        return run;
    }
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    int rc = -1;
    run.output = Shell("HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" +
                           game + "' -noaudio </dev/null 2>&1",
                       &rc);
    run.exitCode = rc;
    run.timedOut = rc == 124 || rc == 137;
    return run;
}

std::string Unit(const std::string& name, const std::string& script) {
    return ".code " + name + "\n" + kntest::ExprCompiler(script).Compile() + ".end\n";
}

// Pixels: 0xBBGGRR.
constexpr int kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000;

const char* kShaders =
    "shader _filter_swap_shader ../shaders/glsl/passthrough.vsh glsl/swap.fsh in_Position in_Colour "
    "in_TextureCoord\n"
    "effect _filter_swap swap.json\n";

// obj_main draws red over the left half; obj_under fills the room green.
// Its Step event prints two pixels of the application surface in the
// second and third steps (what the first and second frames drew).
std::string Source(const std::string& extraCreate = "") {
    return Unit("main_create", "g.n = 0;" + extraCreate) +
           Unit("main_draw", "draw_set_colour(255); draw_rectangle(0, 0, 31, 63, false)") +
           Unit("under_draw", "draw_set_colour(65280); draw_rectangle(0, 0, 63, 63, false)") +
           ".code main_step\n    push.v builtin.application_surface\n    pop.v.v global.app\n"
           "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
           "    push.v global.n\n    push.i.e 2\n    set.i.v lt\n    bt skip\n" +
           kntest::ExprCompiler("g.c = surface_create(64, 64); surface_set_target(g.c); draw_clear(0);"
                                "draw_surface_stretched(g.app, 0, 0, 64, 64); surface_reset_target();"
                                "print(surface_getpixel(g.c, 5, 5)); print(surface_getpixel(g.c, 50, 5));"
                                "surface_free(g.c)")
               .Compile() +
           "skip:\n    push.v global.n\n    push.i.e 3\n    set.i.v lt\n    bt done\n    call.i game_end 0\n"
           "    popz.v\ndone:\n.end\n";
}

TEST(EffectGlsl, FilterShadersPassTheReferenceCompiler) {
    if (!HaveTool("glslangValidator")) {
        if (InCI()) FAIL() << "glslangValidator missing in CI";
        GTEST_SKIP() << "glslangValidator missing";
    }
    int rc = -1;
    const std::string out = Shell("glslangValidator -S frag '" + Here() + "/glsl/swap.fsh' 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
}

// The room: obj_under on layer Under (depth 10), obj_main on layer Top
// (depth 0, with `top` appended to its line), then `after`.
std::string Manifest(const std::string& top, const std::string& after) {
    return std::string("game FxGame\nwindow 64 64\nspeed 60\nsource game.asm\n") + kShaders +
           "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 0 main_draw\nend\n"
           "object obj_under\n  event 8 0 under_draw\nend\n"
           "room rm_main\n  size 64 64\n  colour 0\n"
           "  layer Under 10 instances\n  instance obj_under 0 0 layer Under\n"
           "  layer Top 0 instances" +
           top + "\n  instance obj_main 0 0 layer Top\n" + after + "end\nrooms 0\n";
}

void ExpectPixels(const std::string& manifest, const std::vector<std::string>& want) {
    const kntest::GameRun run = RunEffectGame(manifest, Source());
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(tmtest::Printed(run.output), want) << run.output;
}

TEST(EffectGame, FilterLayerRedrawsEverythingBeforeIt) {
    TM_REQUIRE_DISPLAY();
    // No stored settings: the layer's name makes the effect, full-screen.
    // Red became blue and green (no red, no blue) black; the first frame
    // adds green everywhere (time still negative).
    ExpectPixels(Manifest("", "  layer filter_swap -10 empty\n"),
                 {std::to_string(kBlue | kGreen), std::to_string(kGreen), std::to_string(kBlue), "0"});
}

TEST(EffectGame, StoredLayerEffectRedrawsOnlyItsLayer) {
    TM_REQUIRE_DISPLAY();
    // Only the top layer is swapped: its red becomes blue over the green
    // below, and the right half keeps the lower layer's green untouched.
    ExpectPixels(Manifest(" fx _filter_swap\n  fxparam g_Gain 1", ""),
                 {std::to_string(kBlue | kGreen), std::to_string(kGreen), std::to_string(kBlue),
                  std::to_string(kGreen)});
}

}  // namespace

// An effect type (not a filter) is a struct made by its constructor script:
// the layer named "effect_probe" gets one at game start with the type's
// parameter defaults as members, and its methods run at room start, once
// per frame for the step, and around the layer's drawing with the layer id
// (the layer_begin method draws a blue bar across the top, over what the
// layers below drew).
TEST(EffectGame, ConstructorEffectRunsItsMethods) {
    TM_REQUIRE_DISPLAY();
    // method(undefined, script): an unbound method runs with the struct
    // that calls it as self (an argument never passed reads undefined).
    auto method = [](const std::string& member, int script) {
        return "    push.i " + std::to_string(script) + "\n    conv.i.v\n    push.v arg.argument15\n"
               "    call.i method 2\n    pop.v.v self." + member + "\n";
    };
    auto say = [](const std::string& word) { return kntest::ExprCompiler("print('" + word + "')").Compile(); };
    const std::string print = "    call.i $PRINT 1\n    popz.v\n    push.s \"|\"\n    conv.s.v\n"
                              "    call.i $PRINT 1\n    popz.v\n";
    const std::string source =
        ".code _effect_probe script ctor\n" + method("step", 100001) + method("layer_begin", 100002) +
        method("room_start", 100003) + ".end\n" +
        ".code fx_step script\n" + say("step") + "    push.v self.g_Amount\n" + print + ".end\n" +
        ".code fx_begin script\n" + say("begin") + "    push.v arg.argument0\n    push.s \"" +
        "effect_probe\"\n    conv.s.v\n    call.i layer_get_id 1\n    set.v.v eq\n    conv.b.v\n" + print +
        kntest::ExprCompiler("draw_set_colour(16711680); draw_rectangle(0, 0, 63, 7, false)").Compile() +
        ".end\n" + ".code fx_room_start script\n" + say("room") + ".end\n" + Source();
    const std::string manifest =
        std::string("game FxGame\nwindow 64 64\nspeed 60\nsource game.asm\neffect _effect_probe probe.json\n") +
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 0 main_draw\nend\n"
        "object obj_under\n  event 8 0 under_draw\nend\n"
        "room rm_main\n  size 64 64\n  colour 0\n"
        "  layer Under 10 instances\n  instance obj_under 0 0 layer Under\n"
        "  layer Top 0 instances\n  instance obj_main 0 0 layer Top\n"
        "  layer effect_probe -10 empty\nend\nrooms 0\n";
    const kntest::GameRun run = RunEffectGame(manifest, source);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // room, then per frame: step and the amount, the layer's begin calls
    // (one per drawing pass, each with this layer's id), and from the second
    // step on the two pixels, blue where the bar lies over red and green.
    const std::vector<std::string> v = tmtest::Printed(run.output);
    ASSERT_FALSE(v.empty()) << run.output;
    EXPECT_EQ(v[0], "room");
    std::vector<std::string> frames;
    int begins = 0, firstFrameBegins = -1;
    for (size_t i = 1; i + 1 < v.size(); i += 2) {
        if (v[i] == "begin") {
            EXPECT_EQ(v[i + 1], "1") << "layer_begin got another layer's id";
            ++begins;
        } else {
            if (v[i] == "step" && firstFrameBegins < 0 && !frames.empty()) firstFrameBegins = begins;
            frames.push_back(v[i] + "," + v[i + 1]);
        }
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"step,0.50", "step,0.50", "16711680,16711680", "step,0.50",
                                                 "16711680,16711680"}))
        << run.output;
    EXPECT_GT(firstFrameBegins, 0);
    EXPECT_EQ(begins, 2 * firstFrameBegins);
}
