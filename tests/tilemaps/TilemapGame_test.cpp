// Written games that edit, query and collide with tilemaps, and use the
// layer builtins, played by the runner.
#include <string>
#include <vector>

#include "TilemapGame.h"

namespace {

using tmtest::Printed;
using tmtest::Script;

// Tile set 0 tests pixels (its collision sprite is precise); tile set 1
// collides by cell (a box sprite). Layer ids are fixed so that the first
// layer made at run time gets id 26.
std::string Manifest(const std::string& extraObjects = "", const std::string& extraRoom = "",
                     const std::string& extraRooms = "") {
    return "game TilemapGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
           "sprite spr_tiles\n  frame tiles.png\n  collision precise\nend\n"
           "sprite spr_box\n  frame box.png\n  collision box\n  bbox full\nend\n"
           "sprite spr_tilesbox\n  frame tiles.png\n  collision box\nend\n"
           "background bg_tiles tiles.png tiles 8 8 0 0 4 4 frames 2 0 0 1 2 2 2 3 3 collision spr_tiles\n"
           "background bg_solid tiles.png tiles 8 8 0 0 4 4 collision spr_tilesbox\n"
           // Its frame table names an image tile far beyond the picture.
           "background bg_far tiles.png tiles 8 8 0 0 4 4 frames 1 0 999 2 3 collision spr_tiles\n"
           "object obj_main\n  sprite 1\n  event 0 0 main_create\nend\n"
           "object obj_dummy\nend\n" +
           extraObjects +
           "room rm_main\n  size 64 64\n"
           "  layer Instances 0 instances id 25\n  instance obj_main 40 40\n"
           "  layer Tiles 100 tiles 0 4 2 id 20\n  cells 1 0 3 0 0 2 0 " +
           std::to_string(3 + tmtest::kMirror) +
           "\n"
           "  layer Solid 110 tiles 1 2 1 offset 0 32 id 21\n  cells 2 2\n"
           "  layer Spare 120 empty id 22\n"
           "  layer Far 130 tiles 2 1 1 offset 0 48 id 18\n  cells 1\n" +
           extraRoom + "end\n" + extraRooms + "rooms 0" + (extraRooms.empty() ? "" : " 1") + "\n";
}

std::vector<tmtest::Picture> Pictures() {
    return {tmtest::TileSetPicture("tiles.png"), tmtest::SolidPicture("box.png", 4, 4, tmtest::kWhite)};
}

std::string Game(const std::string& create, const std::string& units = "") {
    return ".code main_create\n" + create + "    .call game_end 0\n    popz.v\n.end\n" + units;
}

TEST(TilemapGame, CellsByCellAndByPixel) {
    TM_REQUIRE_DISPLAY();
    const std::string code = Script(
        "g.tm = layer_tilemap_get_id('tiles');"
        "print(tilemap_get_width(g.tm)); print(tilemap_get_height(g.tm));"
        "print(tilemap_get_tile_width(g.tm)); print(tilemap_get(g.tm, 2, 0));"
        "print(tilemap_get(g.tm, 3, 1)); print(tilemap_get(g.tm, 4, 0));"
        // Stored unmasked; bit 31 reads back positive.
        "print(tilemap_set(g.tm, -2147483647, 3, 0)); print(tilemap_get(g.tm, 3, 0));"
        "print(tilemap_set(g.tm, 9, 0, 0)); print(tilemap_set(g.tm, 1, -1, 0));"
        // By pixel: the origin is cell (0, 0); the right and bottom edges are outside.
        "print(tilemap_get_at_pixel(g.tm, 0, 0)); print(tilemap_get_at_pixel(g.tm, 31.9, 15.9));"
        "print(tilemap_get_at_pixel(g.tm, 32, 0)); print(tilemap_get_at_pixel(g.tm, 0, 16));"
        "print(tilemap_get_cell_x_at_pixel(g.tm, 17, 3)); print(tilemap_get_cell_y_at_pixel(g.tm, 17, 9));"
        "print(tilemap_set_at_pixel(g.tm, 2, 9, 9)); print(tilemap_get(g.tm, 1, 1));"
        "print(tilemap_set_at_pixel(g.tm, 7, 9, 9));"
        // A layer offset moves the map's pixels.
        "layer_x('Tiles', 100); print(tilemap_get_cell_x_at_pixel(g.tm, 117, 3)); layer_x('Tiles', 0);"
        // Width 0 resizes to 1; cells beyond the old area come back empty.
        "tilemap_set_width(g.tm, 0); print(tilemap_get_width(g.tm)); print(tilemap_get(g.tm, 0, 0));"
        "tilemap_set_width(g.tm, 3); print(tilemap_get(g.tm, 0, 1)); print(tilemap_get(g.tm, 2, 0));"
        "tilemap_clear(g.tm, 5); print(tilemap_get(g.tm, 2, 1));"
        // A size no memory can hold leaves the map as it was.
        "tilemap_set_width(g.tm, 2000000000); print(tilemap_get_width(g.tm)); print(tilemap_get(g.tm, 2, 1));"
        // Of two tilemaps on a layer, the one nearer the end of its list.
        "g.a = layer_tilemap_create('Spare', 0, 0, 0, 2, 2); g.b = layer_tilemap_create('Spare', 0, 0, 0, 5, 5);"
        "print(tilemap_get_width(layer_tilemap_get_id('Spare'))); print(layer_tilemap_exists('Spare', g.b));"
        "print(layer_tilemap_exists('Tiles', g.b));"
        // A map made 0 by 0 has no cells until it is resized.
        "g.z = layer_tilemap_create('Spare', 0, 0, 0, 0, 0); print(tilemap_set(g.z, 1, 0, 0));"
        "tilemap_set_height(g.z, 3); print(tilemap_get_width(g.z)); print(tilemap_get_height(g.z));"
        "print(tileset_get_name(0)); print(tileset_get_name(7)); print(tileset_get_info(0))");
    const kntest::GameRun run = tmtest::RunGame(Manifest(), Game(code), Pictures());
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const std::vector<std::string> want = {
        "4", "2", "8", "3", std::to_string(3 + tmtest::kMirror), "-1",
        "1", "2147483649", "0", "0",
        "1", std::to_string(3 + tmtest::kMirror), "-1", "-1", "2", "1", "1", "2", "0",
        "2",
        "1", "1", "0", "0", "5", "3", "5",
        "2", "1", "0",
        "0", "1", "3",
        "bg_tiles", "<undefined>"};
    const std::vector<std::string> got = Printed(run.output);
    ASSERT_GE(got.size(), want.size()) << run.output;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "value " << i << "\n" << run.output;
    EXPECT_NE(run.output.find("tilemap_set() - tile index outside tile set size\n"), std::string::npos);
    EXPECT_NE(run.output.find("tilemap_set_at_pixel() - tile index outside tile set count\n"), std::string::npos);
    EXPECT_NE(run.output.find("tilemap_set() - tilemap is 0 by 0, not setting anything\n"), std::string::npos);
    EXPECT_NE(run.output.find("tilemap resize to 2000000000 by 2 failed: out of memory\n"), std::string::npos);
    // Only tile 1 animates (1 then 2); the others show themselves.
    ASSERT_EQ(got.size(), want.size() + 1) << run.output;
    const std::string& info = got.back();
    for (const char* member : {"tile_count : 4", "frame_count : 2", "tile_columns : 4", "frames : { 1 : [ 1,2 ] }"})
        EXPECT_NE(info.find(member), std::string::npos) << member << " in " << info;
}

TEST(TilemapGame, CollisionWithTiles) {
    TM_REQUIRE_DISPLAY();
    const std::string code = Script(
        "g.tm = layer_tilemap_get_id('Tiles'); g.solid = layer_tilemap_get_id('Solid');"
        // A 4 x 4 box against per-pixel tiles.
        "print(place_meeting(0, 0, g.tm)); print(place_meeting(8, 0, g.tm));"
        "print(place_meeting(20, 0, g.tm)); print(place_meeting(14, 0, g.tm));"
        // The mirrored half tile at (3, 1) is solid on its right half only.
        "print(place_meeting(24, 8, g.tm)); print(place_meeting(28, 8, g.tm));"
        // Cell boxes: a box reaching .5 into a cell touches it.
        "print(place_meeting(-3.5, 32, g.solid)); print(place_meeting(-3.6, 32, g.solid));"
        // A point left of the map tests the first column.
        "print(collision_point(-5, 33, g.solid, true, false)); print(collision_point(-5, 33, g.tm, true, false));"
        "print(collision_point(2, 2, g.tm, true, false)); print(collision_point(22, 2, g.tm, true, false));"
        "print(collision_point(30, 10, g.tm, true, false));"
        "print(collision_rectangle(9, 0, 15, 7, g.tm, false, false)); print(collision_rectangle(9, 0, 16, 7, g.tm, false, false));"
        "print(collision_rectangle(20, 1, 23, 7, g.tm, true, false)); print(collision_rectangle(20, 1, 23, 7, g.tm, false, false));"
        "print(collision_line(0, 12, 31, 12, g.tm, true, false)); print(collision_line(0, 20, 31, 20, g.tm, true, false));"
        "print(collision_ellipse(9, 9, 15, 15, g.tm, true, false)); print(collision_ellipse(17, 9, 23, 15, g.tm, true, false));"
        // Arrays of targets, and the map emptied by the global mask.
        "print(place_meeting(0, 0, [g.solid, g.tm])); tilemap_set_global_mask(0); print(place_meeting(0, 0, g.tm));"
        "tilemap_set_global_mask(2147483647);"
        // Image tiles outside the mask and indices outside the tile set are empty.
        "g.far = layer_tilemap_get_id('Far'); print(place_meeting(0, 48, g.far)); print(collision_point(1, 49, g.far, true, false));"
        "tilemap_clear(g.far, 9); print(place_meeting(0, 48, g.far)); tilemap_clear(g.far, 2); print(place_meeting(0, 48, g.far));");
    const std::string where = "    push.v self.x\n    call.i $PRINT 1\n    popz.v\n    push.v self.y\n    call.i $PRINT 1\n    popz.v\n";
    const kntest::GameRun run = tmtest::RunGame(Manifest(), Game(code + where), Pictures());
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    // The collision_* forms give the tilemap reference on a hit.
    const std::string tm = "ref background 1", solid = "ref background 2";
    const std::vector<std::string> want = {"1", "0", "0", "1", "0", "1", "1", "0", solid, "-4", tm, "-4", tm,
                                           "-4", tm, "-4", tm, tm, "-4", tm, "-4", "1", "0",
                                           "0", "-4", "0", "1"};
    const std::vector<std::string> got = Printed(run.output);
    ASSERT_GE(got.size(), want.size()) << run.output;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "value " << i << "\n" << run.output;
    // The instance stands where it stood.
    EXPECT_NE(run.output.find("|4040"), std::string::npos) << run.output;
}

TEST(TilemapGame, LayerBuiltins) {
    TM_REQUIRE_DISPLAY();
    const std::string create = Script(
        "g.l = layer_create(50); print(g.l); print(layer_get_name(g.l)); print(layer_get_id('_LAYER_1A'));"
        "print(layer_get_depth('instances')); print(layer_get_id_at_depth(0));"
        "instance_create_depth(0, 0, 777, 1); print(layer_get_id_at_depth(777)); print(layer_get_all());"
        "print(layer_get_name(layer_get_id('Tiles'))); print(layer_exists(99));"
        "g.s = layer_sprite_create('Spare', 3, 4, 1); print(layer_sprite_get_x(g.s)); print(layer_sprite_exists('Spare', g.s));"
        "print(layer_background_exists('Spare', g.s)); print(layer_tile_exists(g.s)); print(layer_get_element_type(g.s));"
        "g.t = layer_tile_create('Spare', 1, 2, 1, 16, 32, 8, 8); print(layer_tile_get_region(g.t));"
        "print(layer_tile_get_blend(g.t)); layer_tile_visible(g.t, 0.5); print(layer_tile_get_visible(g.t));"
        "g.b = layer_background_create('Spare', 1); print(layer_background_get_blend(g.b));"
        "layer_background_index(g.b, 7.5); print(layer_background_get_index(g.b));"
        "layer_element_move(g.s, g.l); print(layer_get_element_layer(g.s)); print(layer_get_all_elements(g.l));"
        "layer_background_destroy(g.s); print(layer_get_element_type(g.s));"
        // Instances on a layer, deactivated twice in one step.
        "g.d1 = instance_create_layer(0, 0, 'Actors', 1); g.d2 = instance_create_layer(0, 0, 'Actors', 1);"
        "print(layer_has_instance('Actors', 1)); print(layer_has_instance('Actors', g.d1));"
        "instance_deactivate_layer('Actors'); instance_deactivate_layer('Actors');"
        // A layer made in another room is there when that room starts.
        "layer_set_target_room(1); layer_create(5, 'Made'); print(layer_get_target_room()); layer_reset_target_room()");
    const std::string step = Script("print(instance_number(1)); instance_activate_layer('Actors')");
    const std::string draw = Script(
        "print(instance_number(1)); layer_destroy_instances('Actors'); print(instance_number(1));"
        "print(layer_get_all_elements('Actors')); layer_set_target_room(1); room_goto(1)");
    const std::string second = Script("print(layer_get_target_room()); print(layer_get_depth('made')); layer_reset_target_room()");
    const std::string units = ".code main_step\n" + step + ".end\n.code main_draw\n" + draw + ".end\n" +
                              ".code other_create\n" + second + "    .call game_end 0\n    popz.v\n.end\n";
    const std::string manifest = Manifest(
        "object obj_step\n  event 3 0 main_step\n  event 8 0 main_draw\nend\nobject obj_other\n  event 0 0 other_create\nend\n",
        "  layer Actors 10 instances id 23\n  layer Stepper 5 instances id 24\n  instance obj_step 0 0 layer Stepper\n",
        "room rm_other\n  size 64 64\n  layer Instances 0 instances id 19\n  instance obj_other 0 0\nend\n");
    const std::string source = ".code main_create\n" + create + ".end\n" + units;
    const kntest::GameRun run = tmtest::RunGame(manifest, source, Pictures());
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const std::vector<std::string> got = Printed(run.output);
    const std::vector<std::string> want = {
        "26", "_layer_1a", "26", "0", "[ 25 ]", "[ -1 ]", "[ 25,24,23,26,20,21,22,18 ]", "Tiles", "0",
        "3", "1", "0", "1", "4", "[ 16,32,8,8 ]", "4294967295", "1", "4294967295", "0.50",
        "26", "[ 7 ]", "-1", "1", "1",
        // Target room; Step and Draw counts of the layer's objects; the other room.
        "1", "1", "3", "1", "[  ]", "1", "5"};
    ASSERT_EQ(got.size(), want.size()) << run.output;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "value " << i << "\n" << run.output;
    EXPECT_NE(run.output.find("layer_get_element_type() - can't find specified element\n"), std::string::npos);
}

}  // namespace

// The tile set's texture and the texture coordinates of its page entry.
TEST(TilemapGame, TileSetTextureAndUvs) {
    TM_REQUIRE_DISPLAY();
    const std::string code =
        Script("print(array_length(tileset_get_uvs(0))); print(is_ptr(tileset_get_texture(0)));");
    const kntest::GameRun run = tmtest::RunGame(Manifest(), Game(code), Pictures());
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const std::vector<std::string> got = Printed(run.output);
    const std::vector<std::string> want = {"8", "1"};
    ASSERT_GE(got.size(), want.size()) << run.output;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "value " << i << "\n" << run.output;
}
