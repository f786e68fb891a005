// A written game with a skeleton sprite run by the runner under a real
// display: the skeleton builtins from bytecode (a table of calls and their
// printed results), collision against the skeleton's bounding box (a
// rectangle that contains it collides), and the instance's default draw
// probed with draw_getpixel where the regions' corners were worked out.
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "../common/BuiltinHarness.h"
#include "GameWriter_Sprites.h"
#include "graphics/Graphics_Window.h"

namespace {

bool HaveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}
bool InCI() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

const char* kAtlas =
    "page.png\nsize: 8, 8\n"
    "red\n  xy: 0, 0\n  size: 4, 4\n"
    "green\n  xy: 4, 0\n  size: 4, 4\n";

// The instance stands at (20, 20): "red" covers x 20..24, y 16..20 (model
// y up), "green" at model (10, 2) covers x 28..32, y 16..20; the bounding
// box covers x 20..32, y 16..20.
const char* kJson = R"({
  "bones": [{"name": "root"}, {"name": "arm", "parent": "root", "x": 10, "rotation": 90}],
  "slots": [
    {"name": "r", "bone": "root", "attachment": "red"},
    {"name": "g", "bone": "root", "attachment": "green"},
    {"name": "hit", "bone": "root", "attachment": "box"}
  ],
  "skins": [{"name": "default", "attachments": {
    "r": {"red": {"x": 2, "y": 2, "width": 4, "height": 4}},
    "g": {"green": {"x": 10, "y": 2, "width": 4, "height": 4}},
    "hit": {"box": {"type": "boundingbox", "vertexCount": 4, "vertices": [0, 0, 12, 0, 12, 4, 0, 4]}}
  }}, {"name": "alt", "attachments": {}}],
  "events": {"step": {"int": 4, "string": "s"}},
  "animations": {
    "walk": {"bones": {"arm": {"rotate": [{"time": 0}, {"time": 1, "angle": 30}]}},
             "events": [{"time": 0, "name": "step"}]},
    "idle": {"bones": {"arm": {"rotate": [{"time": 0}, {"time": 2}]}}}
  }
})";

const char* kManifest =
    "game SkelGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "sprite spr_skel\n  frame page.png\n  skeleton skel.json skel.atlas\n  collision skeleton\n  speed 60 fps\nend\n"
    "object obj_main\n  sprite 0\n  event 0 0 main_create\n  event 8 0 main_draw\n  event 7 59 main_event\nend\n"
    "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Instances 0 instances\n  instance obj_main 20 20\nend\n"
    "rooms 0\n";

// Each line prints one result followed by "|".
const char* kSource = R"(
.code main_create
    .call skeleton_animation_get
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_slot_colour_set "r" 255 0.5
    popz.v
    .call skeleton_slot_colour_get "r"
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_slot_alpha_get "r"
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_slot_colour_set "r" 16777215 1
    popz.v
    .call skeleton_get_num_bounds
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_animation_set_position 0 1.25
    popz.v
    .call skeleton_animation_get_position 0
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_animation_set_position 0 -0.25
    popz.v
    .call skeleton_animation_get_position 0
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_animation_set_position 0 1.0
    popz.v
    .call skeleton_animation_get_position 0
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call draw_get_enable_skeleton_blendmodes
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_attachment_set "r" -1
    popz.v
    .call skeleton_attachment_get "r"
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_attachment_set "r" "red"
    popz.v
    .call skeleton_attachment_get "r"
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_skin_set "alt"
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_skin_get
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_skin_set "default"
    popz.v
    .call skeleton_animation_set "idle"
    popz.v
    .call skeleton_animation_get
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call skeleton_animation_get_duration "idle"
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call ds_list_create
    pop.v.v global.l
    .call skeleton_find_slot 22 18 global.l
    pop.v.v global.a
    .call array_length global.a
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call ds_list_find_value global.l 0
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call ds_list_size global.l
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call collision_rectangle 0 0 63 63 0 true false
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call collision_point 50 50 0 true false
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code main_event
    push.s "ev59!"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code main_draw
    .call skeleton_animation_set "walk"
    popz.v
    .call surface_create 64 64
    pop.v.v global.s
    .call surface_set_target global.s
    popz.v
    .call draw_clear 0
    popz.v
    .call draw_self
    popz.v
    .call surface_reset_target
    popz.v
    .call surface_getpixel global.s 22 18
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call surface_getpixel global.s 30 18
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call surface_getpixel global.s 35 18
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call surface_getpixel global.s 22 22
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call game_end 0
    popz.v
.end
)";

}  // namespace

TEST(SkeletonGame, BuiltinsCollisionAndDrawFromBytecode) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/game.asm", std::ios::binary) << kSource;
    std::ofstream(dir + "/skel.json", std::ios::binary) << kJson;
    std::ofstream(dir + "/skel.atlas", std::ios::binary) << kAtlas;
    std::vector<uint32_t> page(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) page[size_t(y * 8 + x)] = x < 4 ? 0xFF0000FFu : 0xFF00FF00u;
    ASSERT_TRUE(GR_Image_SavePNG((dir + "/page.png").c_str(), reinterpret_cast<const uint8_t*>(page.data()), 8, 8));

    std::vector<kngw::RoomDef> rooms;
    std::string afterRooms, afterGraphics, err;
    kngw::GraphicsProject graphics;
    kngw::Project project;
    std::vector<uint8_t> image;
    ASSERT_TRUE(kngw::ParseRoomManifest(kManifest, &rooms, &afterRooms, &err)) << err;
    ASSERT_TRUE(kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &afterGraphics, &err)) << err;
    ASSERT_TRUE(kngw::ParseManifest(afterGraphics, dir, &project, &err)) << err;
    ASSERT_TRUE(kngw::WriteGame(project, &image, &err)) << err;
    ASSERT_TRUE(kngw::AppendGraphicsChunks(graphics, &image, &err)) << err;
    ASSERT_TRUE(kngw::AppendRoomChunk(rooms, project, &image, &err)) << err;
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const std::string cmd = "HOME='" + dir + "' timeout -k 5 30 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" +
                            game + "' </dev/null 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    // Create: the first animation; the slot colour keeps alpha byte 255 and
    // the alpha its own; one bounding box; positions 1.25, -0.25 and 1.0;
    // blend modes off; -1 empties the slot and a name fills it; a skin by
    // name answers 1; the animation switched and its duration; the slots
    // under a point, topmost first, as an array and in the list; a rectangle
    // that contains the skeleton collides, a point outside does not.
    EXPECT_NE(out.find("walk|4278190335|0.50|1|0.25|0.75|0|0||red|1|alt|idle|2|2|hit|2|ref instance 100001|-4|"),
              std::string::npos)
        << out;
    // Draw: the user event keyed at time 0 of "walk" reaches Other 59 once,
    // inside the instance draw; then red, green and nothing where the
    // regions' corners put them.
    EXPECT_NE(out.find("ev59!|255|65280|0|0|"), std::string::npos) << out;
    EXPECT_EQ(out.find("Spine Error"), std::string::npos) << out;
    EXPECT_EQ(out.find("ev59!"), out.rfind("ev59!")) << "the event once, never outside the draw:\n" << out;
}
