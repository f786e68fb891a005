// Tilemaps and single tiles drawn by a written game under a real display
// (Xvfb and Mesa in CI): each quadrant of a tile whose quadrants have four
// colours is read back to check mirror, flip, rotate and their combination,
// the global mask that turns transforms off, animation frames, an index
// outside the tile set, draw_tilemap on a scrolled layer and the room's own
// drawing of the layer at its offset.
#include <string>
#include <vector>

#include "TilemapGame.h"

namespace {

using namespace tmtest;

// Quadrant colours of a cell: top left, top right, bottom left, bottom right.
struct Quads {
    double tl, tr, bl, br;
};
const Quads kPlain{kRedN, kGreenN, kBlueN, kWhiteN};

std::string Num(double v) { return std::to_string(int64_t(v)); }

// Prints the four quadrant pixels of cell (col, row) of a map at (x, y) on
// surface global.NAME.
std::string PrintCell(const std::string& surface, int x, int y, int col, int row) {
    std::string s;
    const int px = x + col * 8, py = y + row * 8;
    for (auto [dx, dy] : {std::pair{2, 2}, {5, 2}, {2, 5}, {5, 5}})
        s += "print(surface_getpixel(g." + surface + ", " + std::to_string(px + dx) + ", " + std::to_string(py + dy) +
             "));";
    return s;
}

TEST(TilemapDraw, QuadrantsFollowTheTransforms) {
    TM_REQUIRE_DISPLAY();
    const uint32_t words[6] = {1, 1 + kMirror, 1 + kFlip, 1 + kRotate, 1 + kMirror + kFlip + kRotate, 2};
    std::string row0;
    for (uint32_t w : words) row0 += " " + std::to_string(w);
    const std::string manifest =
        "game TilemapDraw\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "sprite spr_tiles\n  frame tiles.png\nend\n"
        "background bg_tiles tiles.png tiles 8 8 0 0 4 4 frames 2 0 0 1 2 2 2 3 3 collision spr_tiles\n"
        "object obj_main\n  event 0 0 main_create\n  event 8 64 main_gui\nend\n"
        "room rm_main\n  size 64 64\n  colour 0\n"
        "  layer Instances 0 instances\n  instance obj_main 0 0\n"
        "  layer Draw 100 tiles 0 6 2 offset 30 20\n  cells" +
        row0 + " 3 9 0 0 0 0\nend\nrooms 0\n";
    std::string create =
        "g.tm = layer_tilemap_get_id('Draw');"
        "g.s = surface_create(64, 64); surface_set_target(g.s); draw_clear(0); draw_tilemap(g.tm, 0, 0);"
        // Tile 1 animates through image tiles 1 and 2; frames wrap. Single
        // tiles take the draw colour.
        "draw_set_colour(16777215); draw_tile(0, 1, 1, 48, 16); draw_tile(0, 1, 3, 56, 16); draw_tile(0, 1, 2, 48, 24);"
        "draw_tile(0, " +
        std::to_string(1 + kRotate) +
        ", 0, 56, 24); surface_reset_target();"
        // A global mask without the transform bits draws every tile plain.
        "tilemap_set_global_mask(268435455);"
        "g.p = surface_create(64, 64); surface_set_target(g.p); draw_clear(0); draw_tilemap(g.tm, 0, 0);"
        "surface_reset_target(); tilemap_set_global_mask(2147483647);";
    for (int c = 0; c < 5; ++c) create += PrintCell("s", 0, 0, c, 0);
    create += "print(surface_getpixel(g.s, 42, 3)); print(surface_getpixel(g.s, 2, 10)); print(surface_getpixel(g.s, 6, 10));"
              "print(surface_getpixel(g.s, 10, 10));"
              "print(surface_getpixel(g.s, 50, 18)); print(surface_getpixel(g.s, 58, 18));"
              "print(surface_getpixel(g.s, 50, 26)); print(surface_getpixel(g.s, 58, 26));";
    for (int c = 1; c < 5; ++c) create += PrintCell("p", 0, 0, c, 0);
    // The room draws the layer at its offset (30, 20); the application
    // surface, whatever its size, is scaled back to the room's.
    std::string gui = "    push.v builtin.application_surface\n    pop.v.v global.app\n" +
                      Script("g.c = surface_create(64, 64); surface_set_target(g.c); draw_clear(0);"
                             "draw_surface_stretched(g.app, 0, 0, 64, 64); surface_reset_target();" +
                             PrintCell("c", 30, 20, 0, 0) + PrintCell("c", 30, 20, 1, 0) +
                             "print(surface_getpixel(g.c, 1, 1))");
    const std::string source = ".code main_create\n" + Script(create) + ".end\n.code main_gui\n" + gui +
                               "    .call game_end 0\n    popz.v\n.end\n";
    const kntest::GameRun run = RunGame(manifest, source, {TileSetPicture("tiles.png")});
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;

    const Quads cells[5] = {
        kPlain,
        {kGreenN, kRedN, kWhiteN, kBlueN},  // mirrored
        {kBlueN, kWhiteN, kRedN, kGreenN},  // flipped
        {kBlueN, kRedN, kWhiteN, kGreenN},  // a quarter turn clockwise
        {kGreenN, kWhiteN, kRedN, kBlueN},  // mirrored, flipped and turned
    };
    std::vector<std::string> want;
    auto add = [&](const Quads& q) {
        for (double v : {q.tl, q.tr, q.bl, q.br}) want.push_back(Num(v));
    };
    for (const Quads& q : cells) add(q);
    for (double v : {kYellowN, kMagentaN, 0.0, 0.0, kYellowN, kYellowN, kRedN, kBlueN}) want.push_back(Num(v));
    for (int c = 1; c < 5; ++c) add(kPlain);
    add(kPlain);
    add(cells[1]);
    want.push_back("0");
    const std::vector<std::string> got = Printed(run.output);
    ASSERT_EQ(got.size(), want.size()) << run.output;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "value " << i;
}

}  // namespace
