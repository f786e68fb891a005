// A written game with a skeleton sprite run by the runner under a real
// display: the skeleton builtins from bytecode (a table of calls and their
// printed results, the custom attachment name clash last), collision
// against the skeleton's bounding box (a rectangle that contains it
// collides), the animation events (Other 59 with its map, Other 58 at every
// instance pose) and the instance's default draw probed with draw_getpixel
// where the regions' corners were worked out.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "../common/BuiltinHarness.h"
#include "../common/TryCatchAsm.h"
#include "SpriteGameUtil.h"
#include "graphics/Graphics_Window.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace skeletongame_test {

namespace {

const char* const kAtlas = spritetest::kRedGreenAtlas;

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
    "sprite spr_dot\n  frame dot.png\nend\n"
    "object obj_main\n  sprite 0\n  event 0 0 main_create\n  event 8 0 main_draw\n  event 7 59 main_event\n"
    "  event 7 58 main_update\nend\n"
    "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Instances 0 instances\n  instance obj_main 20 20\nend\n"
    "rooms 0\n";

// Printing the result of a call followed by "|", or only making the call.
std::string Show(const std::string& call) {
    return "    .call " + call + "\n    call.i $PRINT 1\n    popz.v\n    push.s \"|\"\n    conv.s.v\n"
           "    call.i $PRINT 1\n    popz.v\n";
}
std::string Say(const std::string& text) {
    return "    push.s \"" + text + "|\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}
std::string Do(const std::string& call) { return "    .call " + call + "\n    popz.v\n"; }
std::string Keep(const std::string& call, const std::string& var) {
    return "    .call " + call + "\n    pop.v.v " + var + "\n";
}
// The body inside a try block whose catch prints the error's message and
// "!" (n makes the labels unique).
std::string Caught(const std::string& body, const std::string& n) {
    return kntest::TryCatchAsm(body, n, "    call.i $PRINT 1\n    popz.v\n" + Say("!"));
}

std::string Source() {
    std::string create = ".code main_create\n";
    create += Show("skeleton_animation_get");
    create += Do("skeleton_slot_colour_set \"r\" 255 0.5") + Show("skeleton_slot_colour_get \"r\"") +
              Show("skeleton_slot_alpha_get \"r\"") + Do("skeleton_slot_colour_set \"r\" 16777215 1");
    create += Show("skeleton_get_num_bounds");
    // The index equal to the count gives [0, ""]; index 0 the count, the
    // name and 4 points.
    create += Keep("skeleton_get_bounds 1", "global.gb") + Show("array_length global.gb") +
              Show("array_get global.gb 0") + Show("array_get global.gb 1");
    create += Keep("skeleton_get_bounds 0", "global.gb") + Show("array_length global.gb") +
              Show("array_get global.gb 0") + Show("array_get global.gb 1");
    for (const char* p : {"1.25", "-0.25", "1.0"})
        create += Do(std::string("skeleton_animation_set_position 0 ") + p) + Show("skeleton_animation_get_position 0");
    create += Show("draw_get_enable_skeleton_blendmodes");
    create += Do("skeleton_attachment_set \"r\" -1") + Show("skeleton_attachment_get \"r\"");
    create += Do("skeleton_attachment_set \"r\" \"red\"") + Show("skeleton_attachment_get \"r\"");
    // A sprite makes an attachment named after it; the second call reuses
    // it (a second one of that name would be refused).
    create += Do("skeleton_attachment_set \"r\" 1") + Do("skeleton_attachment_set \"r\" 1") +
              Show("skeleton_attachment_get \"r\"") + Do("skeleton_attachment_set \"r\" \"red\"");
    create += Show("skeleton_skin_set \"alt\"") + Show("skeleton_skin_get") + Do("skeleton_skin_set \"default\"");
    create += Do("skeleton_animation_set \"idle\"") + Show("skeleton_animation_get") +
              Show("skeleton_animation_get_duration \"idle\"");
    create += Keep("ds_list_create", "global.l") + Keep("skeleton_find_slot 22 18 global.l", "global.a") +
              Show("array_length global.a") + Show("ds_list_find_value global.l 0") + Show("ds_list_size global.l");
    create += Show("collision_rectangle 0 0 63 63 0 true false") + Show("collision_point 50 50 0 true false");
    // A skin list that is not an array, and one whose element is not a
    // string: each a script error with its own text.
    create += Caught(Do("skeleton_skin_create \"mine\" 5"), "sk1");
    create += Keep("array_create 1 3", "global.bad") + Caught(Do("skeleton_skin_create \"mine\" global.bad"), "sk2");
    create += ".end\n";
    // Other 59 prints the event map's five keys; Other 58 marks each pose
    // made for an instance draw.
    std::string event = std::string(".code main_event\n    push.s \"ev59!\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n") +
                        "    push.v builtin.event_data\n    pop.v.v global.ev\n";
    for (const char* key : {"name", "track", "integer", "float", "string"})
        event += Show(std::string("ds_map_find_value global.ev \"") + key + "\"");
    event += Show("ds_map_size global.ev") + ".end\n";
    event += ".code main_update\n    push.s \"u58!\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n.end\n";
    std::string draw = ".code main_draw\n";
    draw += Do("skeleton_animation_set \"walk\"") + Keep("surface_create 64 64", "global.s") +
            Do("surface_set_target global.s") + Do("draw_clear 0") + Say("d1") + Do("draw_self") +
            Say("d2") + Do("draw_self") + Say("d3") + Do("surface_reset_target");
    for (const char* xy : {"22 18", "30 18", "35 18", "22 22"}) draw += Show(std::string("surface_getpixel global.s ") + xy);
    // Last: a custom attachment of a name already made is a script error,
    // which ends the game.
    draw += Do("skeleton_attachment_create \"spr_dot\" 1 0 0 0 1 1 0") + Do("game_end 0") + ".end\n";
    return create + event + draw;
}

}  // namespace

TEST(SkeletonGame, BuiltinsCollisionAndDrawFromBytecode) {
    if (!spritetest::HaveDisplay()) {
        if (spritetest::InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/game.asm", std::ios::binary) << Source();
    std::ofstream(dir + "/skel.json", std::ios::binary) << kJson;
    std::ofstream(dir + "/skel.atlas", std::ios::binary) << kAtlas;
    ASSERT_TRUE(spritetest::WriteRedGreenPage(dir + "/page.png"));
    const uint32_t dot[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    ASSERT_TRUE(GR_Image_SavePNG((dir + "/dot.png").c_str(), reinterpret_cast<const uint8_t*>(dot), 2, 2));

    std::string err;
    const std::string out = spritetest::RunGraphicsGame(kManifest, dir, &err);
    ASSERT_TRUE(err.empty()) << err;
    // Create: the first animation; the slot colour keeps alpha byte 255 and
    // the alpha its own; one bounding box; positions 1.25, -0.25 and 1.0;
    // blend modes off; -1 empties the slot and a name fills it; a skin by
    // name answers 1; the animation switched and its duration; the slots
    // under a point, topmost first, as an array and in the list; a rectangle
    // that contains the skeleton collides, a point outside does not.
    EXPECT_NE(out.find("walk|4278190335|0.50|1|2|0||10|4|box|0.25|0.75|0|0||red|spr_dot|1|alt|idle|2|"),
              std::string::npos)
        << out;
    // The slot search poses for the instance, so Other 58 runs inside it.
    EXPECT_NE(out.find("idle|2|u58!2|hit|2|ref instance 100001|-4|"), std::string::npos) << out;
    // Draw: the user event keyed at time 0 of "walk" reaches Other 59 once,
    // inside the first instance draw, with its five keys; Other 58 runs at
    // each draw, the unchanged second pose included; then red, green and
    // nothing where the regions' corners put them.
    EXPECT_NE(out.find("d1|ev59!step|0|4|0|s|5|u58!d2|u58!d3|255|65280|0|0|"), std::string::npos) << out;
    EXPECT_EQ(out.find("Spine Error"), std::string::npos) << out;
    EXPECT_EQ(out.find("ev59!"), out.rfind("ev59!")) << "the event once, never outside the draw:\n" << out;
    EXPECT_NE(out.find("Custom attachment with name 'spr_dot' already exists"), std::string::npos) << out;
    for (const char* text : {"skeleton_skin_create argument 2 incorrect type (", ") expecting an Array!|",
                             "skeleton_skin_create argument 2 [array element 0] incorrect type (",
                             ") expecting a String!|"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
}

}  // namespace skeletongame_test
