// Skeleton sprites loaded asynchronously (sprite_add_ext of a ".json" name)
// in a written game: each load posts one subtype-60 map with its four keys;
// a good skeleton (with and without prefetch) draws its regions where their
// corners were worked out once its event has come; a broken JSON text and a
// missing atlas report the read failure (-4) and an atlas without pages
// the failure to start (-3).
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

const char* const kAtlas = spritetest::kRedGreenAtlas;

// Drawn at (20, 20): "red" covers x 20..24, y 16..20 (model y up) and
// "green" x 28..32, y 16..20.
const char* kJson = R"({
  "bones": [{"name": "root"}],
  "slots": [{"name": "r", "bone": "root", "attachment": "red"}, {"name": "g", "bone": "root", "attachment": "green"}],
  "skins": [{"name": "default", "attachments": {
    "r": {"red": {"x": 2, "y": 2, "width": 4, "height": 4}},
    "g": {"green": {"x": 10, "y": 2, "width": 4, "height": 4}}}}],
  "animations": {"idle": {}}
})";

TEST(SkeletonAsync, EventsThenTheSkeletonDraws) {
    const std::string home = kntest::HarnessScratchDir();
    ASSERT_FALSE(home.empty());
    const std::string save = home + "/.config/SkelAsync/";
    ASSERT_EQ(std::system(("mkdir -p '" + save + "'").c_str()), 0);
    ASSERT_TRUE(spritetest::WriteRedGreenPage(save + "page.png"));
    std::ofstream(save + "hero.atlas") << kAtlas;
    std::ofstream(save + "hero.json") << kJson;
    std::ofstream(save + "bad.atlas") << kAtlas;
    std::ofstream(save + "bad.json") << "{\"bones\": [";
    std::ofstream(save + "lone.json") << kJson;  // no lone.atlas
    std::ofstream(save + "bare.atlas") << "\n\n";  // a text without pages
    std::ofstream(save + "bare.json") << R"({"bones": [{"name": "root"}]})";

    const std::string create = kntest::ExprCompiler(
        "g.h = sprite_add_ext('hero.json', 0, 0, 0, false); g.p = sprite_add_ext('hero.json', 0, 0, 0, true); "
        "g.b = sprite_add_ext('bad.json', 0, 0, 0, false); g.l = sprite_add_ext('lone.json', 0, 0, 0, false); "
        "g.n = sprite_add_ext('bare.json', 0, 0, 0, false); g.left = 5; show_debug_message('added')").Compile();
    // Each result map; once all five are in, the two loaded skeletons are
    // drawn on a surface and probed.
    const std::string async = ".code obj_async\n    push.v builtin.async_load\n    pop.v.v global.m\n" +
                              kntest::ExprCompiler(
                                  "print(ds_map_find_value(g.m, 'filename')); print(ds_map_find_value(g.m, 'id')); "
                                  "print(ds_map_find_value(g.m, 'http_status')); "
                                  "print(ds_map_find_value(g.m, 'status')); print(ds_map_size(g.m)); "
                                  "show_debug_message('')").Compile() +
                              "    push.v global.left\n    push.i.e 1\n    sub.i.v\n    pop.v.v global.left\n"
                              "    push.v global.left\n    push.i.e 0\n    set.i.v eq\n    bf done\n" +
                              kntest::ExprCompiler(
                                  "print(sprite_get_width(g.h)); print(sprite_get_height(g.h)); "
                                  "g.f = surface_create(64, 64); surface_set_target(g.f); draw_clear_alpha(0, 0); "
                                  "draw_sprite(g.h, 0, 20, 20); draw_sprite(g.p, 0, 20, 40); surface_reset_target(); "
                                  "print(surface_getpixel(g.f, 22, 18)); print(surface_getpixel(g.f, 30, 18)); "
                                  "print(surface_getpixel(g.f, 35, 18)); print(surface_getpixel(g.f, 22, 38)); "
                                  "print(surface_getpixel(g.f, 30, 38)); show_debug_message('drawn'); game_end()")
                                  .Compile() +
                              "done:\n.end\n";
    const std::string manifest =
        "game SkelAsync\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\n  event 7 60 obj_async\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    const kntest::GameRun run =
        spritetest::RunHeadlessAtHome(home, manifest, ".code main_create\n" + create + ".end\n" + async, 120);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string& out = run.output;
    const size_t added = out.find("added\n");
    ASSERT_NE(added, std::string::npos) << out;
    // Slots 0 and 1 load; 2 has a broken text and 3 no atlas (read failed);
    // 4's atlas lists no page (cannot start). Every map has four entries.
    for (const char* line : {"hero.json|0|200|0|4|\n", "hero.json|1|200|0|4|\n", "bad.json|2|200|-4|4|\n",
                             "lone.json|3|200|-4|4|\n", "bare.json|4|200|-3|4|\n"})
        EXPECT_NE(out.find(line, added), std::string::npos) << line << out;
    EXPECT_NE(out.find("Error: "), std::string::npos) << "the reader's error of bad.json\n" << out;
    // 12 x 4 from the setup pose; red, green and nothing where the corners
    // put them, for the plain and the prefetched load.
    EXPECT_NE(out.find("12|4|255|65280|0|255|65280|drawn\n"), std::string::npos) << out;
}

}  // namespace
