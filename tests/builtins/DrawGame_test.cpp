// A written game that draws with the drawing builtins under a real display
// (Xvfb and Mesa in CI): a rectangle, a scaled sprite, a surface and a health
// bar drawn onto a surface, read back with surface_getpixel and saved with
// surface_save and screen_save. The PNGs are checked by pngcheck and the
// surface's compared by ImageMagick with a reference drawn by ImageMagick.
// Then instances drawn by the room's layers with and without Draw events.
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "../common/BuiltinHarness.h"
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
bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }
const char* kManifest =
    "game DrawGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "sprite spr_blue\n  frame blue.png\nend\n"
    "object obj_main\n  event 0 0 main_create\n  event 8 0 main_draw\nend\n"
    "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
    "rooms 0\n";

// Create: a 16 x 16 surface cleared to RGBA (1, 2, 3, 4), its pixel printed
// both ways and outside; then the four shapes drawn onto a 64 x 64 surface
// that is saved. Draw: that surface drawn on the screen, the screen saved and
// the game ended.
const char* kSource = R"(
.code main_create
    .call surface_create 16 16
    pop.v.v global.surf
    .call surface_set_target global.surf
    popz.v
    .call draw_clear_alpha 197121 0.0158
    popz.v
    .call surface_reset_target
    popz.v
    .call surface_getpixel global.surf 0 0
    call.i $PRINT 1
    popz.v
    .call surface_getpixel_ext global.surf 0 0
    call.i $PRINT 1
    popz.v
    .call surface_getpixel global.surf 99 99
    call.i $PRINT 1
    popz.v
    .call surface_set_target global.surf
    popz.v
    .call draw_clear 65280
    popz.v
    .call surface_reset_target
    popz.v
    .call surface_create 64 64
    pop.v.v global.canvas
    .call surface_set_target global.canvas
    popz.v
    .call draw_clear 0
    popz.v
    .call draw_set_colour 255
    popz.v
    .call draw_rectangle 0 0 15 15 false
    popz.v
    .call draw_sprite_ext 0 0 24 0 2 2 0 16777215 1
    popz.v
    .call draw_set_colour 16777215
    popz.v
    .call draw_surface global.surf 0 24
    popz.v
    .call draw_healthbar 24 24 56 40 100 0 255 16776960 0 false false
    popz.v
    .call surface_reset_target
    popz.v
    .call surface_save global.canvas "canvas.png"
    popz.v
.end
.code main_draw
    .call draw_surface global.canvas 0 0
    popz.v
    .call screen_save "shot.png"
    popz.v
    .call game_end 0
    popz.v
.end
)";

TEST(DrawGame, DrawsSavesAndReadsPixels) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    for (const char* tool : {"pngcheck", "compare", "convert"}) {
        if (!HaveTool(tool)) {
            if (InCI()) FAIL() << tool << " missing in CI";
            GTEST_SKIP() << tool << " missing";
        }
    }
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/game.asm", std::ios::binary) << kSource;
    std::vector<uint32_t> blue(64, 0xFFFF0000u);  // 8 x 8 opaque blue (RGBA bytes 0, 0, 255, 255)
    ASSERT_TRUE(GR_Image_SavePNG((dir + "/blue.png").c_str(), reinterpret_cast<const uint8_t*>(blue.data()), 8, 8));

    // Rooms first, then sprites, then the rest.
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

    // The save area lives under HOME.
    const std::string cmd = "HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" +
                            game + "' </dev/null 2>&1";
    const std::string out = Shell(cmd);
    // $PRINT adds no line break: 197121, 67305985, then 0 outside the surface.
    EXPECT_NE(out.find("197121673059850"), std::string::npos) << out;

    const std::string saveDir = dir + "/.config/DrawGame/";
    const std::string path = saveDir + "canvas.png";
    for (const char* name : {"canvas.png", "shot.png"})
        EXPECT_EQ(std::system(("pngcheck -q '" + saveDir + name + "' >/dev/null").c_str()), 0) << name << out;
    const std::string ref = dir + "/ref.png";
    ASSERT_EQ(std::system(("convert -size 64x64 xc:black -fill '#ff0000' -draw 'rectangle 0,0 15,15' "
                           "-fill '#0000ff' -draw 'rectangle 24,0 39,15' -fill '#00ff00' -draw 'rectangle 0,24 15,39' "
                           "-fill '#00ffff' -draw 'rectangle 24,24 56,40' '" +
                           ref + "'")
                              .c_str()),
              0);
    const std::string diff = Shell("compare -metric AE -fuzz 10% '" + path + "' '" + ref + "' null: 2>&1");
    EXPECT_LE(std::atof(diff.c_str()), 40.0) << "differing pixels: " << diff << "\n" << out;
}

}  // namespace

// Objects without Draw events, run by the runner under a real display: the
// layers' walk still draws each visible instance's sprite, in depth order
// after a depth change, a sprite given in a step, and nothing for an
// instance without a sprite or an invisible one. A second run adds an object
// with a Draw event, so the walk asks each instance's object again: the
// picture is the same apart from what that event draws.
namespace layerdraw_test {
namespace {

using kntest::Shell;

// Sprites 0 red, 1 blue, 2 green (8 x 8). Red at (0, 0) depth 0; blue at
// (4, 0) behind it (depth 10) until its first step brings it in front
// (depth -10); a sprite-less instance at (32, 32) takes the green sprite in
// its first step; an invisible red one at (48, 48); a sprite-less one at
// (16, 16) prints its image_index in its steps and "E" at Animation End.
// With `drawer`, an object whose Draw event draws a white
// rectangle at (48, 0) to (55, 7) is added.
std::string LayerManifest(bool drawer) {
    std::string m =
        "game LayerDraw\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "sprite spr_red\n  frame red.png\nend\n"
        "sprite spr_blue\n  frame blue.png\nend\n"
        "sprite spr_green\n  frame green.png\nend\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 64 main_gui\nend\n"
        "object obj_red\n  sprite 0\nend\n"
        "object obj_blue\n  sprite 1\n  depth 10\n  event 3 0 blue_step\nend\n"
        "object obj_late\n  event 3 0 late_step\nend\n"
        "object obj_hidden\n  sprite 0\n  invisible\nend\n"
        "object obj_plain\n  event 3 0 plain_step\n  event 7 7 plain_end\nend\n";
    if (drawer) m += "object obj_drawer\n  event 8 0 drawer_draw\nend\n";
    m += "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Instances 0 instances\n"
         "  instance obj_main 0 0\n  instance obj_red 0 0\n  instance obj_blue 4 0\n  instance obj_late 32 32\n"
         "  instance obj_hidden 48 48\n  instance obj_plain 16 16\n";
    if (drawer) m += "  instance obj_drawer 0 0\n";
    return m + "end\nrooms 0\n";
}

const char* kLayerSource = R"(
.code main_create
    push.i.e 0
    conv.i.v
    pop.v.v global.f
.end
.code main_step
    push.v global.f
    push.i.e 4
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
.code blue_step
    push.i -10
    conv.i.v
    pop.v.v self.depth
.end
.code late_step
    push.i.e 2
    conv.i.v
    pop.v.v self.sprite_index
.end
.code plain_step
    push.v self.image_index
    call.i $PRINT 1
    popz.v
.end
.code plain_end
    push.s "E"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code drawer_draw
    .call draw_set_colour 16777215
    popz.v
    .call draw_rectangle 48 0 55 7 false
    popz.v
.end
)";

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

TEST(LayerDrawGame, InstancesWithoutDrawEventsDrawTheirSpritesInDepthOrder) {
    KN_REQUIRE_DISPLAY_AND("convert");
    for (bool drawer : {false, true}) {
        SCOPED_TRACE(drawer ? "with a Draw event" : "without Draw events");
        const std::string dir = kntest::HarnessScratchDir();
        ASSERT_FALSE(dir.empty());
        std::ofstream(dir + "/game.asm", std::ios::binary) << kLayerSource;
        const struct {
            const char* name;
            uint32_t rgba;
        } kPictures[] = {{"red.png", 0xFF0000FFu}, {"blue.png", 0xFFFF0000u}, {"green.png", 0xFF00FF00u}};
        for (const auto& p : kPictures) {
            std::vector<uint32_t> px(64, p.rgba);
            ASSERT_TRUE(GR_Image_SavePNG((dir + "/" + p.name).c_str(), reinterpret_cast<const uint8_t*>(px.data()), 8, 8));
        }
        std::vector<kngw::RoomDef> rooms;
        std::string afterRooms, afterGraphics, err;
        kngw::GraphicsProject graphics;
        kngw::Project project;
        std::vector<uint8_t> image;
        ASSERT_TRUE(kngw::ParseRoomManifest(LayerManifest(drawer), &rooms, &afterRooms, &err)) << err;
        ASSERT_TRUE(kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &afterGraphics, &err)) << err;
        ASSERT_TRUE(kngw::ParseManifest(afterGraphics, dir, &project, &err)) << err;
        ASSERT_TRUE(kngw::WriteGame(project, &image, &err)) << err;
        ASSERT_TRUE(kngw::AppendGraphicsChunks(graphics, &image, &err)) << err;
        ASSERT_TRUE(kngw::AppendRoomChunk(rooms, project, &image, &err)) << err;
        const std::string game = dir + "/game.unx";
        std::ofstream(game, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        const std::string out = Shell("HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) +
                                      "/kestrelon' -game '" + game + "' </dev/null 2>&1");
        const std::string shot = dir + "/.config/LayerDraw/shot.png";
        const std::vector<std::string> top = Row(shot, 4);
        // Red alone at 0..3; blue, now in front, over red at 4..11.
        EXPECT_EQ(top[1], "#FF0000") << out;
        EXPECT_EQ(top[6], "#0000FF") << out;
        EXPECT_EQ(top[10], "#0000FF") << out;
        EXPECT_EQ(top[13], "#000000") << out;
        EXPECT_EQ(top[50], drawer ? "#FFFFFF" : "#000000") << out;
        // Nothing at the sprite-less instance; green where a step gave one.
        EXPECT_EQ(Row(shot, 18)[18], "#000000") << out;
        EXPECT_EQ(Row(shot, 36)[36], "#00FF00") << out;
        // The invisible instance is not drawn.
        EXPECT_EQ(Row(shot, 50)[50], "#000000") << out;
        // Without a sprite image_index moves by image_speed over no frames,
        // so Animation End comes in every step, before the Step event.
        // (The first screen save's log line may come between frames 1 and 2.)
        EXPECT_NE(out.find("E1"), std::string::npos) << out;
        EXPECT_NE(out.find("E2E3E4"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace layerdraw_test
