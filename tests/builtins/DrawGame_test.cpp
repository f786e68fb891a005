// A written game that draws with the drawing builtins under a real display
// (Xvfb and Mesa in CI): a rectangle, a scaled sprite, a surface and a health
// bar drawn onto a surface, read back with surface_getpixel and saved with
// surface_save and screen_save. The PNGs are checked by pngcheck and the
// surface's compared by ImageMagick with a reference drawn by ImageMagick.
#include <cstdlib>
#include <cstring>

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
