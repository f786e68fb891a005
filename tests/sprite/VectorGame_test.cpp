// Vector sprites in a written game run by the runner under a real display:
// a game-file vector sprite whose run-length mask decides collisions, a
// ".zqs" file (written by the game-file writer into the save area) added
// with sprite_add (named with an upper-case extension), the sizes and boxes scripts read,
// and both drawn onto a surface and probed where the test puts their pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../builtins/ScriptTestUtil.h"
#include "../common/BuiltinHarness.h"
#include "SpriteGameUtil.h"
#include "linux/Support_FileM.h"

namespace {

// A red 20 x 20 square whose mask is an L: the left half, and the bottom
// half's full width.
std::string GameSprite() {
    std::string t = "version 6\nshape 1\n  solid FF0000FF\n  mesh 0 -1\n    rect 0 0 400 400\n  end\nend\n"
                    "bounds 0 400 0 400\nsize 20 20\nframe 0 400 0 400\n  place 0 1\nend\nmask\n";
    for (int y = 0; y < 20; ++y) t += y < 10 ? "##########..........\n" : "####################\n";
    return t + "end\n";
}
// A blue 10 x 10 square, no mask.
const char* kBox =
    "version 4\nshape 7\n  solid 0000FFFF\n  mesh 0 -1\n    rect 0 0 200 200\n  end\nend\n"
    "bounds 0 200 0 200\nframe\n  place 0 7\nend\n";

const char* kManifest =
    "game VectorGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "sprite spr_vec\n  vector vec.txt\n  collision precise\nend\n"
    "zqs box.zqs box.txt\n"
    "object obj_main\n  sprite 0\n  event 0 0 main_create\n  event 8 0 main_draw\nend\n"
    "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Instances 0 instances\n  instance obj_main 20 20\nend\n"
    "rooms 0\n";

}  // namespace

TEST(VectorGame, ZqsFileMaskCollisionAndDraw) {
    if (!spritetest::HaveDisplay()) {
        if (spritetest::InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string save = dir + "/.config/VectorGame";
    ASSERT_EQ(std::system(("mkdir -p '" + save + "'").c_str()), 0);
    std::ofstream(dir + "/vec.txt", std::ios::binary) << GameSprite();
    std::ofstream(dir + "/box.txt", std::ios::binary) << kBox;

    const std::string create = kntest::ExprCompiler(
        "g.z = sprite_add('box.ZQS', 1, 0, 0, 3, 4); print(g.z); "
        "print(sprite_add('missing.zqs', 1, 0, 0, 0, 0)); "
        "print(sprite_get_width(g.z)); print(sprite_get_height(g.z)); print(sprite_get_number(g.z)); "
        "print(sprite_get_xoffset(g.z)); print(sprite_get_bbox_right(g.z)); "
        "print(sprite_get_width(0)); print(sprite_get_bbox_bottom(0)); "
        "print(collision_point(25, 25, 0, 1, 0)); print(collision_point(35, 25, 0, 1, 0)); "
        "print(collision_point(35, 35, 0, 1, 0)); print(collision_point(35, 25, 0, 0, 0)); "
        "show_debug_message('created')").Compile();
    const std::string draw = kntest::ExprCompiler(
        "g.f = surface_create(64, 64); surface_set_target(g.f); draw_clear(0); "
        "draw_sprite(g.z, 0, 10, 10); draw_sprite_ext(0, 0, 30, 30, 1, 1, 0, 16777215, 1); "
        "surface_reset_target(); "
        "print(surface_getpixel(g.f, 7, 6)); print(surface_getpixel(g.f, 16, 15)); print(surface_getpixel(g.f, 17, 10)); "
        "print(surface_getpixel(g.f, 31, 31)); print(surface_getpixel(g.f, 49, 49)); print(surface_getpixel(g.f, 50, 40)); "
        "show_debug_message('drawn'); game_end()").Compile();
    const std::string source = ".code main_create\n" + create + ".end\n.code main_draw\n" + draw + ".end\n";
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;

    std::string err;
    const std::string out = spritetest::RunGraphicsGame(kManifest, dir, &err, save);
    ASSERT_TRUE(err.empty()) << err;
    Platform_DeleteDirectoryTree(dir.c_str());
    // The file is sprite 1, origin (3, 4), 10 x 10, one frame, box right 10;
    // a missing file answers -1. The game sprite is 20 wide, box bottom 20.
    // The instance at (20, 20): (25, 25) lies in the mask's left half, (35,
    // 25) in its clear quarter (inside the box, so a box test hits), (35, 35)
    // in its bottom half.
    EXPECT_NE(out.find("ref sprite 1|ref sprite -1|10|10|1|3|10|20|20|ref instance 100001|-4|ref instance 100001|"
                       "ref instance 100001|created"), std::string::npos) << out;
    // The box drawn at (10, 10) with origin (3, 4) covers x 7..16, y 6..15;
    // the red square at (30, 30) covers 30..49. Solid colours come out at
    // 254 (colour word times draw colour, shifted by 8) with alpha 254,
    // blended over black: 253.
    EXPECT_NE(out.find("16580608|16580608|0|253|253|0|drawn"), std::string::npos) << out;
}
