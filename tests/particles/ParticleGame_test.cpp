// Written games with particles, run by the runner as a child: systems made
// from particle-system assets (PSEM/PSYS), a damaged asset chunk, and,
// under a display, drawn particles compared pixel by pixel.
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "../common/BuiltinHarness.h"
#include "GameWriter_Particles.h"
#include "GameWriter_Sprites.h"
#include "graphics/Graphics_Window.h"
#include "../common/ShellUtil.h"

namespace {

using kntest::InCI;
using kntest::Shell;

bool HaveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}
bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}
struct ParticleGame {
    std::string dir;     // scratch folder (HOME of the run: saves go under .config/<game>/)
    std::string output;  // what the runner printed
    std::string error;   // why it could not be written
};

// Writes the game (psem/psys lines, rooms, sprites, the rest of the
// manifest) with `patch` applied to the finished image, and runs it. `files`
// writes what the manifest names into the scratch folder first.
// Games open a window: without a display they are skipped (failed in CI).
#define KN_NEED_DISPLAY()                                          \
    do {                                                           \
        if (!HaveDisplay()) {                                      \
            if (InCI()) FAIL() << "no X display in CI";            \
            GTEST_SKIP() << "no X display";                        \
        }                                                          \
    } while (0)

ParticleGame RunParticleGame(const std::string& manifest, const std::string& source,
                             void (*patch)(std::vector<uint8_t>& image) = nullptr,
                             void (*files)(const std::string& dir) = nullptr) {
    ParticleGame g;
    g.dir = kntest::HarnessScratchDir();
    if (g.dir.empty()) return g.error = "no scratch folder", g;
    std::ofstream(g.dir + "/game.asm", std::ios::binary) << source;
    if (files) files(g.dir);
    kngw::ParticleProject particles;
    std::vector<kngw::RoomDef> rooms;
    kngw::GraphicsProject graphics;
    std::string afterParticles, afterRooms, afterGraphics, err;
    kngw::Project project;
    std::vector<uint8_t> image;
    if (!kngw::ParseParticleManifest(manifest, &particles, &afterParticles, &err) ||
        !kngw::ParseRoomManifest(afterParticles, &rooms, &afterRooms, &err) ||
        !kngw::ParseGraphicsManifest(afterRooms, g.dir, &graphics, &afterGraphics, &err) ||
        !kngw::ParseManifest(afterGraphics, g.dir, &project, &err) || !kngw::WriteGame(project, &image, &err) ||
        !kngw::AppendGraphicsChunks(graphics, &image, &err) || !kngw::AppendRoomChunk(rooms, project, &image, &err) ||
        !kngw::AppendParticleChunks(particles, &image, &err))
        return g.error = "writer: " + err, g;
    if (patch) patch(image);
    const std::string game = g.dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    g.output = Shell("HOME='" + g.dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" +
                     game + "' </dev/null 2>&1");
    return g;
}

const char* kAssetManifest =
    "game PartAssets\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "psem first region 100 50 40 20 colours 0xFF0000FF 0x8000FF00 0x00FF0000 number 2 life 30 30\n"
    "psem second mode 1 number 3 life 50 50 region 10 10 4 4\n"
    "psem third disabled mode 1 number 7\n"
    "psys ps_fire origin 4 5 emitters 0 1\n"
    "psys - emitters 2 9 0\n"
    "object obj_main\n  event 0 0 main_create\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";

// The system from asset 0: emitter 0 is made from the last definition
// (the burst, which fires at once: 3 particles); its info and the asset's.
const char* kAssetSource = R"(
.code main_create
    .call part_system_create 0
    pop.v.v global.s
    .call part_particles_count global.s
    call.i $PRINT 1
    popz.v
    .call part_system_get_info global.s
    call.i $PRINT 1
    popz.v
    .call particle_get_info 1
    call.i $PRINT 1
    popz.v
    .call part_system_update global.s
    popz.v
    .call part_particles_count global.s
    call.i $PRINT 1
    popz.v
    .call game_end 0
    popz.v
.end
)";

}  // namespace

TEST(ParticleGame, SystemsFromAssets) {
    KN_NEED_DISPLAY();
    const ParticleGame g = RunParticleGame(kAssetManifest, kAssetSource);
    ASSERT_TRUE(g.error.empty()) << g.error;
    const std::string& out = g.output;
    // The out-of-range definition index is skipped with a warning.
    EXPECT_NE(out.find("WARNING: particle system asset 1 names emitter definition 9 of 3; skipped"), std::string::npos)
        << out;
    // 3 particles from the burst at once; the stream of 2 adds 2 at the update.
    EXPECT_NE(out.find("3{"), std::string::npos) << out;
    EXPECT_NE(out.find("}5"), std::string::npos) << out;
    const size_t info = out.find("3{");
    ASSERT_NE(info, std::string::npos);
    const std::string sys = out.substr(info, out.find("}{", info) - info);
    // Emitter 0 is the last definition; emitter 1 the first, with its region
    // and its type's alphas from the colours' top bytes.
    const size_t e0 = sys.find("name : \"second\""), e1 = sys.find("name : \"first\"");
    EXPECT_NE(e0, std::string::npos) << sys;
    EXPECT_NE(e1, std::string::npos) << sys;
    EXPECT_LT(e0, e1) << sys;
    for (const char* part : {"name : \"ps_fire\"", "xmin : 80", "xmax : 120", "ymin : 40", "ymax : 60", "alpha1 : 1",
                             "alpha2 : 0.50", "alpha3 : 0"})
        EXPECT_NE(sys.find(part), std::string::npos) << part << " in " << sys;
    // The asset without a name: its two valid definitions.
    const std::string asset = out.substr(out.find("}{") + 1);
    EXPECT_NE(asset.find("name : \"third\""), std::string::npos) << asset;
    EXPECT_EQ(asset.find("name : \"ps_fire\""), std::string::npos) << asset;
}

// Bursts from an asset whose emitters cover every region shape (ellipse and
// diamond with each distribution), 1,000 times, in a game that never seeds
// the generator: every burst places its particles and the game ends.
TEST(ParticleGame, BurstsOfEveryRegionShapeFromAnAssetEnd) {
    KN_NEED_DISPLAY();
    const char* manifest =
        "game PartShapes\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "psem rect mode 1 number 1 shape 0 distribution 0 region 0 0 40 20\n"
        "psem ellipse mode 1 number 1 shape 1 distribution 0 region 0 0 40 20\n"
        "psem ellipse_gauss mode 1 number 1 shape 1 distribution 1 region 0 0 40 20\n"
        "psem ellipse_edges mode 1 number 1 shape 1 distribution 2 region 0 0 40 20\n"
        "psem diamond mode 1 number 1 shape 2 distribution 0 region 0 0 40 20\n"
        "psem diamond_gauss mode 1 number 1 shape 2 distribution 1 region 0 0 40 20\n"
        "psem diamond_edges mode 1 number 1 shape 2 distribution 2 region 0 0 40 20\n"
        "psem line mode 1 number 1 shape 3 distribution 0 region 0 0 40 20\n"
        "psys ps_shapes emitters 0 1 2 3 4 5 6 7\n"
        "object obj_main\n  event 0 0 main_create\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    const char* source = R"(
.code main_create
    .call part_system_create
    pop.v.v global.s
    push.i.e 0
    conv.i.v
    pop.v.v global.i
again:
    .call part_particles_burst global.s 10 10 0
    popz.v
    push.v global.i
    push.i.e 1
    add.i.v
    pop.v.v global.i
    push.v global.i
    push.i 1000
    set.i.v lt
    bt again
    .call part_particles_count global.s
    call.i $PRINT 1
    popz.v
    .call game_end 0
    popz.v
.end
)";
    const ParticleGame g = RunParticleGame(manifest, source);
    ASSERT_TRUE(g.error.empty()) << g.error;
    EXPECT_NE(g.output.find("8000"), std::string::npos) << g.output;
    EXPECT_NE(g.output.find("###game_end###0"), std::string::npos) << g.output;
}

TEST(ParticleGame, ADamagedAssetChunkFailsTheLoadClearly) {
    KN_NEED_DISPLAY();
    // The PSEM record count is made larger than the chunk can hold.
    const ParticleGame g = RunParticleGame(kAssetManifest, kAssetSource, [](std::vector<uint8_t>& image) {
        for (size_t i = 8; i + 12 < image.size(); ++i)
            if (std::memcmp(&image[i], "PSEM", 4) == 0) {
                const uint32_t n = 1000000;
                std::memcpy(&image[i + 12], &n, 4);
                return;
            }
    });
    ASSERT_TRUE(g.error.empty()) << g.error;
    EXPECT_NE(g.output.find("PSEM chunk names 1000000 records"), std::string::npos) << g.output;
    EXPECT_EQ(g.output.find("AddressSanitizer"), std::string::npos) << g.output;
}

namespace {

const char* kDrawManifest =
    "game PartDraw\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 64 main_gui\nend\n"
    "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Instances -100 instances\n  instance obj_main 0 0\nend\n"
    "rooms 0\n";

std::string Square(const char* var, int colour, bool additive) {
    std::string s = "    .call part_type_create\n    pop.v.v global." + std::string(var) + "\n";
    s += "    .call part_type_shape global." + std::string(var) + " 2\n    popz.v\n";
    s += "    .call part_type_size global." + std::string(var) + " 0.25 0.25 0 0\n    popz.v\n";
    s += "    .call part_type_life global." + std::string(var) + " 1000 1000\n    popz.v\n";
    s += "    .call part_type_colour1 global." + std::string(var) + " " + std::to_string(colour) + "\n    popz.v\n";
    if (additive) s += "    .call part_type_blend global." + std::string(var) + " true\n    popz.v\n";
    return s;
}
std::string Put(const char* sys, const char* type, const char* x, const char* y) {
    return "    .call part_particles_create global." + std::string(sys) + " " + x + " " + y + " global." + type +
           " 1\n    popz.v\n";
}

// Create: red at x 10.7; green, additive red and blue overlapping at the
// right; a system drawn newest first with red then green on one spot; a
// small explosion below. Step: ends the game at the fourth step. GUI: saves
// the screen every frame (the last one is kept).
std::string DrawSource() {
    std::string s = ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n";
    s += Square("red", 0x0000FF, false) + Square("green", 0x00FF00, false) + Square("blue", 0xFF0000, false) +
         Square("addred", 0x0000FF, true);
    s += "    .call part_system_create\n    pop.v.v global.s\n";
    s += Put("s", "red", "10.7", "16") + Put("s", "green", "40", "16") + Put("s", "addred", "40", "16") +
         Put("s", "blue", "52", "16");
    s += "    .call part_system_create\n    pop.v.v global.s2\n";
    s += "    .call part_system_draw_order global.s2 false\n    popz.v\n";
    s += Put("s2", "red", "16", "48") + Put("s2", "green", "16", "48");
    s += "    .call effect_create_below 0 48 48 0 16777215\n    popz.v\n.end\n";
    s += ".code main_step\n    push.v global.f\n    push.i.e 3\n    set.i.v eq\n    bf go\n"
         "    .call game_end 0\n    popz.v\ngo:\n    push.v global.f\n    push.i.e 1\n    add.i.v\n"
         "    pop.v.v global.f\n.end\n";
    s += ".code main_gui\n    .call screen_save \"shot.png\"\n    popz.v\n.end\n";
    return s;
}

// "#RRGGBB" of every pixel of one row of the picture.
std::vector<std::string> Row(const std::string& png, int y) {
    std::vector<std::string> row(64);
    std::istringstream in(Shell("convert '" + png + "' -crop 64x1+0+" + std::to_string(y) + " +repage txt:-"));
    std::string line;
    while (std::getline(in, line)) {
        int x = 0, yy = 0;
        const size_t hash = line.find('#');
        if (std::sscanf(line.c_str(), "%d,%d:", &x, &yy) == 2 && hash != std::string::npos && x >= 0 && x < 64)
            row[size_t(x)] = line.substr(hash, 7);
    }
    return row;
}
int Channel(const std::string& hex, int i) { return hex.size() == 7 ? std::stoi(hex.substr(1 + 2 * size_t(i), 2), nullptr, 16) : -1; }

}  // namespace

TEST(ParticleGame, DrawsShapesBlendingAndOrder) {
    KN_NEED_DISPLAY();
    if (!HaveTool("convert")) {
        if (InCI()) FAIL() << "ImageMagick missing in CI";
        GTEST_SKIP() << "ImageMagick missing";
    }
    const ParticleGame g = RunParticleGame(kDrawManifest, DrawSource());
    ASSERT_TRUE(g.error.empty()) << g.error;
    const std::string shot = g.dir + "/.config/PartDraw/shot.png";
    std::vector<std::string> row = Row(shot, 16);
    // The red square at x 10.7 is centred on column 10: lit from 2 to 17.
    int first = -1, last = -1;
    for (int x = 0; x < 30; ++x)
        if (Channel(row[size_t(x)], 0) > 128) {
            if (first < 0) first = x;
            last = x;
        }
    EXPECT_EQ(first, 2) << g.output;
    EXPECT_EQ(last, 17) << g.output;
    // Additive red over green gives yellow; the blue after it is drawn
    // normally again (not added).
    EXPECT_GT(Channel(row[36], 0), 200) << row[36];
    EXPECT_GT(Channel(row[36], 1), 200) << row[36];
    EXPECT_GT(Channel(row[56], 2), 200) << row[56];
    EXPECT_LT(Channel(row[56], 0), 60) << row[56];
    // Newest first: the green particle lies under the red one.
    const std::vector<std::string> low = Row(shot, 48);
    EXPECT_GT(Channel(low[16], 0), 200) << low[16];
    EXPECT_LT(Channel(low[16], 1), 60) << low[16];
    // The explosion shows around (48, 48).
    int lit = 0;
    for (int y = 36; y < 62; ++y) {
        const std::vector<std::string> r = Row(shot, y);
        for (int x = 36; x < 62; ++x) lit += Channel(r[size_t(x)], 0) > 40 || Channel(r[size_t(x)], 1) > 40;
    }
    EXPECT_GT(lit, 3) << g.output;
}

namespace {

// A four-frame sprite (red, green, blue, white 8 x 8 frames) on a particle
// whose animation is stretched over its life of 100: after about 60 steps
// (age 50..74) it shows frame 2, blue.
const char* kSpriteManifest =
    "game PartSprite\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "sprite spr_four\n  frame f0.png\n  frame f1.png\n  frame f2.png\n  frame f3.png\nend\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 64 main_gui\nend\n"
    "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Instances -100 instances\n  instance obj_main 0 0\nend\n"
    "rooms 0\n";

const char* kSpriteSource = R"(
.code main_create
    push.i.e 0
    conv.i.v
    pop.v.v global.f
    .call part_type_create
    pop.v.v global.t
    .call part_type_sprite global.t 0 true true false
    popz.v
    .call part_type_life global.t 100 100
    popz.v
    .call part_system_create
    pop.v.v global.s
    .call part_particles_create global.s 32 32 global.t 1
    popz.v
.end
.code main_step
    push.v global.f
    push.i.e 60
    set.i.v eq
    bf go
    .call game_end 0
    popz.v
go:
    push.v global.f
    push.i.e 1
    add.i.v
    pop.v.v global.f
.end
.code main_gui
    .call screen_save "shot.png"
    popz.v
.end
)";

void SpriteFrames(const std::string& dir) {
    const uint32_t colours[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
    for (int f = 0; f < 4; ++f) {
        std::vector<uint32_t> px(64, colours[f]);
        GR_Image_SavePNG((dir + "/f" + std::to_string(f) + ".png").c_str(), reinterpret_cast<const uint8_t*>(px.data()),
                         8, 8);
    }
}

}  // namespace

TEST(ParticleGame, AStretchedSpriteAnimationFollowsTheParticlesAge) {
    KN_NEED_DISPLAY();
    if (!HaveTool("convert")) {
        if (InCI()) FAIL() << "ImageMagick missing in CI";
        GTEST_SKIP() << "ImageMagick missing";
    }
    const ParticleGame g = RunParticleGame(kSpriteManifest, kSpriteSource, nullptr, SpriteFrames);
    ASSERT_TRUE(g.error.empty()) << g.error;
    const std::vector<std::string> row = Row(g.dir + "/.config/PartSprite/shot.png", 35);
    EXPECT_EQ(row[35], "#0000FF") << g.output;
}

namespace {

// Assembler lines printing a text, or the value a builtin call answers.
std::string Say(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}
std::string SayCall(const std::string& call) { return "    .call " + call + "\n    call.i $PRINT 1\n    popz.v\n"; }

// A game that restarts itself once. Each run reports what particle state it
// finds (types 0 and 1, systems 0 and 1), then makes a script type, a
// persistent system with an emitter and particles, and a system from the asset (whose
// emitter bursts four particles of the definition's type), and reports the
// ids and counts it got. A restart leaves nothing of the first run behind,
// so both runs report the same; the definition's type works in both.
const char* kRestartManifest =
    "game PartRestart\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "psem burst mode 1 number 4 life 1000 1000\n"
    "psys ps_burst emitters 0\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";

// Globals do not outlive a restart: a file in the save area marks the
// second run.
std::string RestartSource() {
    std::string s = ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.n\n"
                    "    push.i.e 1\n    conv.i.v\n    pop.v.v global.runs\n"
                    "    .call file_exists \"restarted\"\n    conv.v.b\n    bf counted\n"
                    "    push.i.e 2\n    conv.i.v\n    pop.v.v global.runs\ncounted:\n";
    s += Say("run ") + SayCall("real global.runs") + Say(" found ") + SayCall("part_type_exists 0") + Say(" ") +
         SayCall("part_type_exists 1") + Say(" ") + SayCall("part_system_exists 0") + Say(" ") +
         SayCall("part_system_exists 1");
    s += "    .call part_type_create\n    pop.v.v global.t\n"
         "    .call part_type_life global.t 1000 1000\n    popz.v\n"
         "    .call part_system_create_layer \"Instances\" true\n    pop.v.v global.s\n"
         "    .call part_emitter_create global.s\n    pop.v.v global.e\n"
         "    .call part_particles_create global.s 10 10 global.t 3\n    popz.v\n"
         "    .call part_system_create 0\n    pop.v.v global.a\n";
    // The new system holds only the emitter made here.
    s += Say(" made ") + SayCall("real global.t") + Say(" ") + SayCall("real global.s") + Say(" ") +
         SayCall("real global.e") + Say(" ") + SayCall("part_emitter_exists global.s 1") + Say(" ") +
         SayCall("real global.a") + Say(" counts ") +
         SayCall("part_particles_count global.s") + Say(" ") + SayCall("part_particles_count global.a") + Say("\\n");
    s += ".end\n.code main_step\n    push.v self.n\n    push.i.e 1\n    add.i.v\n    pop.v.v self.n\n"
         "    push.v self.n\n    push.i.e 2\n    set.i.v lt\n    bt wait\n"
         "    .call file_exists \"restarted\"\n    conv.v.b\n    bt stop\n"
         "    .call file_text_open_write \"restarted\"\n    pop.v.v self.f\n"
         "    .call file_text_close self.f\n    popz.v\n"
         "    .call game_restart\n    popz.v\n    b wait\nstop:\n    .call game_end 0\n    popz.v\nwait:\n.end\n";
    return s;
}

}  // namespace

TEST(ParticleGame, RestartLeavesNoSystemsTypesOrEmitters) {
    KN_NEED_DISPLAY();
    const ParticleGame g = RunParticleGame(kRestartManifest, RestartSource());
    ASSERT_TRUE(g.error.empty()) << g.error;
    const std::string& out = g.output;
    auto line = [&](const char* head) {
        const size_t at = out.find(head);
        return at == std::string::npos ? std::string() : out.substr(at + 5, out.find('\n', at) - at - 5);
    };
    const std::string first = line("run 1"), second = line("run 2");
    ASSERT_FALSE(first.empty()) << out;
    EXPECT_EQ(second, first) << out;
    // The definition's type is type 0; the script's type is 1; four
    // particles burst from the asset's emitter, three were placed.
    EXPECT_NE(first.find("found 1 0 0 0 made 1 0 0 0 1 counts 3 4"), std::string::npos) << out;
    EXPECT_EQ(out.find("run 3"), std::string::npos) << out;
    std::system(("rm -rf '" + g.dir + "'").c_str());
}

namespace {

// Two particle-system elements of a room's assets layer, made from an asset
// whose emitter bursts one red 16 x 16 square at the system's origin: one at
// (40, 24), one at (16, 48) scaled by a half (an 8 x 8 square).
const char* kElementManifest =
    "game PartElement\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "psem dot mode 1 number 1 life 1000 1000 pshape 2 size 0.25 0.25 0.25 0.25 "
    "colours 0xFF0000FF 0xFF0000FF 0xFF0000FF\n"
    "psys ps_dot emitters 0\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 64 main_gui\nend\n"
    "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Instances -100 instances\n  instance obj_main 0 0\n"
    "  layer fx 0 assets\n  psystem big 0 40 24\n  psystem small 0 16 48 scale 0.5 0.5\nend\nrooms 0\n";

std::string ElementSource() {
    std::string s = ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n" + Say("systems ") +
                    SayCall("part_system_exists 0") + Say(" ") + SayCall("part_system_exists 1") + Say(" ") +
                    SayCall("part_particles_count 0") + Say(" ") + SayCall("part_particles_count 1") + Say("\\n") +
                    ".end\n";
    s += ".code main_step\n    push.v global.f\n    push.i.e 3\n    set.i.v eq\n    bf go\n"
         "    .call game_end 0\n    popz.v\ngo:\n    push.v global.f\n    push.i.e 1\n    add.i.v\n"
         "    pop.v.v global.f\n.end\n";
    s += ".code main_gui\n    .call screen_save \"shot.png\"\n    popz.v\n.end\n";
    return s;
}

}  // namespace

TEST(ParticleGame, RoomLayerParticleElementsMakeAndPlaceTheirSystems) {
    KN_NEED_DISPLAY();
    if (!HaveTool("convert")) {
        if (InCI()) FAIL() << "ImageMagick missing in CI";
        GTEST_SKIP() << "ImageMagick missing";
    }
    const ParticleGame g = RunParticleGame(kElementManifest, ElementSource());
    ASSERT_TRUE(g.error.empty()) << g.error;
    EXPECT_NE(g.output.find("systems 1 1 1 1\n"), std::string::npos) << g.output;
    const std::string shot = g.dir + "/.config/PartElement/shot.png";
    // Lit columns of a row: the first and last with red above half.
    auto span = [&](int y) {
        const std::vector<std::string> row = Row(shot, y);
        int first = -1, last = -1;
        for (int x = 0; x < 64; ++x)
            if (Channel(row[size_t(x)], 0) > 128) {
                if (first < 0) first = x;
                last = x;
            }
        return std::make_pair(first, last);
    };
    EXPECT_EQ(span(24), std::make_pair(32, 47)) << g.output;
    EXPECT_EQ(span(48), std::make_pair(12, 19)) << g.output;
    EXPECT_EQ(span(4), std::make_pair(-1, -1)) << g.output;
    if (!HasFailure()) std::system(("rm -rf '" + g.dir + "'").c_str());
}
