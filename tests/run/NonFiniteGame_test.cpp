// A game whose instances take NaN, infinite and huge values in their
// position, depth, scale, angle, image and motion fields, and that passes
// such values to the collision, motion, placement and drawing builtins, runs
// on frame after frame (stepped, moved, collided, drawn) and ends as it asks.
// Under the sanitizer builds any undefined conversion of such a value to an
// integer ends the runner at once, and the test with it.
#include "../common/XGame.h"
#include "../sprite/SpriteGameUtil.h"

#include <filesystem>

// This file's helpers stay its own when the area's files are compiled together.
namespace nonfinitegame_test {

namespace {
using namespace kntest_x;

constexpr const char* kValues[] = {"nan", "inf", "-inf", "1e300", "-1e300"};

// Sets self's fields to v and calls the builtins that turn reals into
// positions, cells or counts with it.
std::string Abuse(const std::string& v) {
    std::string s;
    for (const char* field : {"x", "y", "depth", "image_angle", "image_xscale", "image_yscale", "image_index",
                              "image_speed", "speed", "direction", "hspeed", "vspeed", "gravity",
                              "gravity_direction", "friction"})
        s += "    push.d " + v + "\n    conv.d.v\n    pop.v.v self." + field + "\n";
    const std::vector<std::pair<const char*, std::vector<std::string>>> calls = {
        {"collision_point", {v, v, "1", "true", "false"}},
        {"collision_rectangle", {v, v, v, "100", "1", "true", "false"}},
        {"collision_circle", {v, v, v, "1", "true", "false"}},
        {"collision_line", {"0", "0", v, v, "1", "true", "false"}},
        {"collision_ellipse", {v, "0", "10", v, "1", "true", "false"}},
        {"instance_place", {v, v, "1"}},
        {"place_meeting", {v, v, "1"}},
        {"instance_position", {v, v, "1"}},
        {"place_free", {v, v}},
        {"place_empty", {v, v, "-3"}},
        {"move_contact_solid", {v, "1e9"}},
        {"move_outside_solid", {v, "1e9"}},
        {"move_bounce_solid", {"true"}},
        {"move_towards_point", {v, v, v}},
        {"motion_add", {v, v}},
        {"motion_set", {v, v}},
        {"distance_to_point", {v, v}},
        {"distance_to_object", {"1"}},
        {"mp_potential_step", {v, v, "1", "false"}},
        {"mp_linear_step", {v, v, "1", "true"}},
        {"move_snap", {v, v}},
        {"move_wrap", {"true", "true", v}},
        {"instance_nearest", {v, v, "1"}},
        {"instance_furthest", {v, v, "1"}},
        {"instance_create_depth", {v, v, v, "1"}},
        {"room_instance_add", {"0", v, v, "1"}},
        {"gesture_drag_time", {v}},
    };
    for (const auto& [name, args] : calls) {
        s += "    .call " + std::string(name);
        for (const std::string& a : args) s += " " + a;
        s += "\n    popz.v\n";
    }
    return s;
}

// Draws with v as every position, scale, angle and alpha, tiled too, from a
// sprite and from a surface.
std::string DrawWith(const std::string& v) {
    std::string s;
    const std::vector<std::pair<const char*, std::vector<std::string>>> calls = {
        {"draw_sprite_ext", {"0", "0", v, v, v, v, v, "255", v}},
        {"draw_sprite_tiled", {"0", "0", v, v}},
        {"draw_sprite_tiled_ext", {"0", "0", v, v, v, v, "255", v}},
        {"draw_sprite_tiled_ext", {"0", "0", "1", "1", "1", v, "255", "1"}},
        {"draw_sprite_stretched", {"0", "0", v, v, v, v}},
        {"draw_surface_tiled_ext", {"global.surf", v, v, v, v, "255", "1"}},
        {"draw_surface_ext", {"global.surf", v, v, v, v, v, "255", v}},
        {"draw_text_transformed", {v, v, "\"abc\"", v, v, v}},
        {"draw_circle", {v, v, v, "false"}},
        {"draw_line_width", {v, v, v, v, v}},
        {"draw_set_circle_precision", {v}},
        {"draw_circle", {"10", "10", "5", "false"}},
        {"draw_set_circle_precision", {"24"}},
    };
    for (const auto& [name, args] : calls) {
        s += "    .call " + std::string(name);
        for (const std::string& a : args) s += " " + a;
        s += "\n    popz.v\n";
    }
    return s;
}

TEST(NonFiniteGame, InstancesWithNonFiniteFieldsRunOn) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-nonfinite-XXXXXX\"");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(Shell("cd '" + dir + "' && convert -size 8x8 xc:white PNG32:box.png && echo ok"), "ok");
    // obj_a0..a4 take one value each in their Create and again in their
    // Step on every fifth frame; obj_b is solid and collides with them. The
    // controller prints each frame and ends after 40.
    std::string manifest = "game NonFinite\nwindow 160 120\nsource game.asm\n"
                           "sprite spr_box\n  frame box.png\n  collision precise\nend\n"
                           "object obj_ctl\n  event 0 0 ctl_create\n  event 3 0 ctl_step\n  event 8 0 ctl_draw\nend\n"
                           "object obj_b\n  sprite 0\n  solid\nend\n";
    std::string source = ".code ctl_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n"
                         "    .call surface_create 8 8\n    pop.v.v global.surf\n.end\n"
                         ".code ctl_step\n    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n" +
                         Print("F ") + PrintVar("global.f") + Print("\\n") +
                         "    push.v global.f\n    push.i 40\n    set.i.v ge\n    bf more\n"
                         "    call.i game_end 0\n    popz.v\nmore:\n.end\n"
                         ".code hit\n    push.v other.x\n    pop.v.v self.hspeed\n.end\n";
    source += ".code ctl_draw\n";
    for (const char* v : kValues) source += DrawWith(v);
    source += ".end\n";
    std::string room = "room rm\n  size 160 120\n  layer Instances 0 instances\n  instance obj_ctl 0 0\n";
    for (int k = 0; k < 5; ++k) {
        const std::string n = std::to_string(k);
        manifest += "object obj_a" + n + "\n  sprite 0\n  event 0 0 a" + n + "_create\n  event 3 0 a" + n +
                    "_step\n  collision obj_b hit\nend\n";
        source += ".code a" + n + "_create\n" + Abuse(kValues[k]) + ".end\n";
        source += ".code a" + n + "_step\n    push.v global.f\n    push.i.e 5\n    mod.i.v\n    push.i.e 0\n"
                  "    set.i.v eq\n    bf a" + n + "_skip\n" + Abuse(kValues[k]) + "a" + n + "_skip:\n.end\n";
        for (int i = 0; i < 4; ++i)
            room += "  instance obj_a" + n + " " + std::to_string(10 + 30 * i) + " " + std::to_string(10 + 20 * k) +
                    "\n  instance obj_b " + std::to_string(14 + 30 * i) + " " + std::to_string(12 + 20 * k) + "\n";
    }
    manifest += room + "end\nrooms 0\n";
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::string error;
    const std::string output = spritetest::RunGraphicsGame(manifest, dir, &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_NE(output.find("F 40\n"), std::string::npos) << output;
    EXPECT_NE(output.find("###game_end###0"), std::string::npos) << output;
    for (const char* bad : {"runtime error", "ERROR: AddressSanitizer", "terminate called", "#####"})
        EXPECT_EQ(output.find(bad), std::string::npos) << bad << "\n" << output;
    std::error_code gone;
    std::filesystem::remove_all(dir, gone);
}

}  // namespace

}  // namespace nonfinitegame_test
