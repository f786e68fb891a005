// sprite_add_ext end to end: a written game adds sprites from files of its
// save area asynchronously and prints each subtype-60 result map as it
// arrives, then the loaded sprite's frames and box. Covers the statuses of a
// finished load (0), a missing file (-3), bytes that are no image (-5) and a
// sprite deleted while its load runs (-2).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../builtins/ScriptTestUtil.h"
#include "SpriteGameUtil.h"
#include "graphics/Graphics_Window.h"
#include "linux/Support_FileM.h"

namespace {

// A 100 x 4 strip of three 33-pixel frames (the last column unused): frame 0
// is opaque at x 5..10, y 1..2; frame 1 is empty; frame 2 is opaque at
// frame x 3..4, y 0..3.
std::vector<uint8_t> StripPixels() {
    std::vector<uint8_t> px(100 * 4 * 4, 0);
    const auto set = [&](int x, int y) {
        uint8_t* p = &px[(size_t(y) * 100 + size_t(x)) * 4];
        p[0] = 200, p[1] = 100, p[2] = 50, p[3] = 255;
    };
    for (int y = 1; y <= 2; ++y)
        for (int x = 5; x <= 10; ++x) set(x, y);
    for (int y = 0; y <= 3; ++y)
        for (int x = 66 + 3; x <= 66 + 4; ++x) set(x, y);
    return px;
}

TEST(SpriteAddExt, ResultMapsAndTheLoadedStrip) {
    const std::string home = kntest::HarnessScratchDir();
    ASSERT_FALSE(home.empty());
    const std::string save = home + "/.config/AddExtGame/";
    ASSERT_EQ(std::system(("mkdir -p '" + save + "'").c_str()), 0);
    const std::vector<uint8_t> px = StripPixels();
    ASSERT_TRUE(GR_Image_SavePNG((save + "strip.png").c_str(), px.data(), 100, 4));
    std::ofstream(save + "bad.png", std::ios::binary) << "hello, this is no image";

    const std::string create = kntest::ExprCompiler(
        "g.s = sprite_add_ext('strip.png', 3, 2, 1, false); "
        "g.p = sprite_add_ext('strip.png', 0, 0, 0, true); "
        "g.d = sprite_add_ext('strip.png', 1, 0, 0, false); sprite_delete(g.d); "
        "g.b = sprite_add_ext('bad.png', 1, 0, 0, false); "
        "print(sprite_add_ext('missing.png', 1, 0, 0, false)); show_debug_message('added'); "
        "alarm_set(0, 30)").Compile();
    const std::string async = ".code obj_async\n    push.v builtin.async_load\n    pop.v.v global.m\n" +
                              kntest::ExprCompiler(
                                  "print(ds_map_find_value(g.m, 'filename')); print(ds_map_find_value(g.m, 'id')); "
                                  "print(ds_map_find_value(g.m, 'http_status')); "
                                  "print(ds_map_find_value(g.m, 'status')); show_debug_message('')").Compile() +
                              ".end\n";
    const std::string alarm = ".code obj_alarm\n" +
                              kntest::ExprCompiler(
                                  "print(sprite_get_width(g.s)); print(sprite_get_height(g.s)); "
                                  "print(sprite_get_number(g.s)); print(sprite_get_xoffset(g.s)); "
                                  "print(sprite_get_yoffset(g.s)); print(sprite_get_bbox_left(g.s)); "
                                  "print(sprite_get_bbox_top(g.s)); print(sprite_get_bbox_right(g.s)); "
                                  "print(sprite_get_bbox_bottom(g.s)); print(sprite_get_number(g.p)); "
                                  "print(sprite_get_width(g.p)); print(sprite_exists(g.d)); "
                                  "g.f = surface_create(64, 64); surface_set_target(g.f); draw_clear_alpha(0, 0); "
                                  "draw_sprite(g.s, 0, 10, 10); draw_sprite(g.s, 2, 40, 10); surface_reset_target(); "
                                  "print(surface_getpixel(g.f, 13, 10)); print(surface_getpixel(g.f, 12, 10)); "
                                  "print(surface_getpixel(g.f, 41, 9)); print(surface_getpixel(g.f, 43, 9)); "
                                  "show_debug_message('end'); game_end()").Compile() +
                              ".end\n";
    const std::string manifest =
        "game AddExtGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\n  event 7 60 obj_async\n  event 2 0 obj_alarm\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    const kntest::GameRun run =
        spritetest::RunHeadlessAtHome(home, manifest, ".code main_create\n" + create + ".end\n" + async + alarm, 60);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string& out = run.output;
    // The missing file answers -1 and posts its map at once, before any other.
    const size_t added = out.find("-1|added\n");
    ASSERT_NE(added, std::string::npos) << out;
    EXPECT_NE(out.find("missing.png|-1|0|-3|\n", added), std::string::npos) << out;
    // Slots: strip 0, prefetched strip 1, deleted 2, bad bytes 3.
    EXPECT_NE(out.find("bad.png|3|200|-5|\n", added), std::string::npos) << out;
    EXPECT_NE(out.find("strip.png|2|200|-2|\n", added), std::string::npos) << out;
    EXPECT_NE(out.find("strip.png|0|200|0|\n", added), std::string::npos) << out;
    EXPECT_NE(out.find("strip.png|1|200|0|\n", added), std::string::npos) << out;
    // 33-pixel frames, origin (2, 1); the empty middle frame leaves the box
    // to the other two: left 3 (frame 2), right 10 and bottom 2 (frame 0),
    // top 0 and bottom 3 (frame 2). Frame count 0 loads one 100-pixel frame.
    // Drawn at (10, 10) and (40, 10) the frames show their opaque pixels
    // where the origin puts them (frame 0's x 5 at 13, frame 2's x 3 at 41)
    // and nothing beside them: 200, 100, 50 reads as 50 << 16 | 100 << 8 | 200.
    EXPECT_NE(out.find("33|4|3|2|1|3|0|10|3|1|100|0|3302600|0|3302600|0|end\n"), std::string::npos) << out;
}

}  // namespace
