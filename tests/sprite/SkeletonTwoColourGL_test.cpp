// Two-colour tinting end to end: a written game draws a skeleton through its
// own shader that declares the tint-black uniform; a slot with a dark colour
// in the setup pose and a slot given one by a two-colour timeline both show
// texels mixed between the dark and the light colour, read back from a
// surface.
#include <fstream>
#include <string>

#include "../common/BuiltinHarness.h"
#include "../common/ShellUtil.h"
#include "GameWriter_Shaders.h"
#include "SpriteGameUtil.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace skeletontwocolourgl_test {

namespace {

// "red" at the instance's (20, 20) covers x 20..24, y 16..20; "green" at
// model (10, 2) covers x 28..32.
const char* kJson = R"({
  "bones": [{"name": "root"}],
  "slots": [{"name": "r", "bone": "root", "attachment": "red", "dark": "0000ff"},
            {"name": "g", "bone": "root", "attachment": "green"}],
  "skins": [{"name": "default", "attachments": {
    "r": {"red": {"x": 2, "y": 2, "width": 4, "height": 4}},
    "g": {"green": {"x": 10, "y": 2, "width": 4, "height": 4}}}}],
  "animations": {"tint": {"slots": {"g": {"twoColor": [{"time": 0, "light": "ffffffff", "dark": "ff0000"}]}}}}
})";

const char* kVertex = R"(#version 120
attribute vec3 in_Position;
attribute vec4 in_Colour;
attribute vec2 in_TextureCoord;
uniform mat4 kn_Matrices[5];
varying vec2 v_uv;
varying vec4 v_colour;
void main() {
    gl_Position = kn_Matrices[4] * vec4(in_Position, 1.0);
    v_colour = in_Colour;
    v_uv = in_TextureCoord;
}
)";

// Each channel between the dark colour (texel 0) and the light one (texel 1).
const char* kFragment = R"(#version 120
uniform sampler2D kn_BaseTexture;
uniform vec4 kn_SpineTintBlackColour;
varying vec2 v_uv;
varying vec4 v_colour;
void main() {
    vec4 t = texture2D(kn_BaseTexture, v_uv);
    gl_FragColor = vec4(mix(kn_SpineTintBlackColour.rgb, v_colour.rgb, t.rgb), t.a * v_colour.a);
}
)";

const char* kManifest =
    "shader sh_tint tint.vsh tint.fsh in_Position in_Colour in_TextureCoord\n"
    "game TintGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
    "sprite spr_skel\n  frame page.png\n  skeleton skel.json skel.atlas\nend\n"
    "object obj_main\n  sprite 0\n  event 8 0 main_draw\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 20 20\nend\nrooms 0\n";

std::string Print(const std::string& call) {
    return "    .call " + call + "\n    call.i $PRINT 1\n    popz.v\n    push.s \"|\"\n    conv.s.v\n"
           "    call.i $PRINT 1\n    popz.v\n";
}
std::string Do(const std::string& call) { return "    .call " + call + "\n    popz.v\n"; }

}  // namespace

TEST(SkeletonTwoColour, DarkColoursReachTheShaderFromTheSlotAndTheTimeline) {
    if (!spritetest::HaveDisplay()) {
        if (spritetest::InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/skel.json", std::ios::binary) << kJson;
    std::ofstream(dir + "/skel.atlas", std::ios::binary) << spritetest::kRedGreenAtlas;
    std::ofstream(dir + "/tint.vsh", std::ios::binary) << kVertex;
    std::ofstream(dir + "/tint.fsh", std::ios::binary) << kFragment;
    ASSERT_TRUE(spritetest::WriteRedGreenPage(dir + "/page.png"));
    std::string draw = ".code main_draw\n" + Do("skeleton_animation_set \"tint\"") +
                       "    .call surface_create 64 64\n    pop.v.v global.s\n" + Do("surface_set_target global.s") +
                       Do("draw_clear 0") + Do("shader_set 0") + Do("draw_self") + Do("shader_reset") +
                       Do("draw_sprite 0 0 20 40") + Do("surface_reset_target");
    // Through the shader at the instance's place, then without it 20 lower.
    for (const char* xy : {"22 18", "30 18", "22 38", "30 38"}) draw += Print(std::string("surface_getpixel global.s ") + xy);
    draw += Do("game_end 0") + ".end\n";
    std::ofstream(dir + "/game.asm", std::ios::binary) << draw;

    std::vector<kngw::ShaderDef> shaders;
    std::string rest, err;
    ASSERT_TRUE(kngw::ParseShaderManifest(kManifest, dir, &shaders, &rest, &err)) << err;
    std::vector<kngw::RoomDef> rooms;
    std::string afterRooms, afterGraphics;
    kngw::GraphicsProject graphics;
    kngw::Project project;
    std::vector<uint8_t> image;
    std::vector<kngw::PageFile> files;
    ASSERT_TRUE(kngw::ParseRoomManifest(rest, &rooms, &afterRooms, &err) &&
                kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &afterGraphics, &err) &&
                kngw::ParseManifest(afterGraphics, dir, &project, &err) && kngw::WriteGame(project, &image, &err) &&
                kngw::AppendGraphicsChunks(graphics, &image, &err, &files) &&
                kngw::AppendRoomChunk(rooms, project, &image, &err) && kngw::WritePageFiles(files, dir, &err) &&
                kngw::AppendShaderChunk(shaders, &image, &err))
        << err;
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const std::string out = kntest::Shell("HOME='" + dir + "' timeout -k 5 30 '" + std::string(KN_BINARY_DIR) +
                                          "/kestrelon' -game '" + game + "' -noaudio </dev/null 2>&1");
    // Red texels under dark blue show red + blue; green texels under the
    // timeline's dark red show red + green. Without the shader: red, green.
    // surface_getpixel answers r | g << 8 | b << 16.
    EXPECT_NE(out.find("16711935|65535|255|65280|"), std::string::npos) << out;
}

}  // namespace skeletontwocolourgl_test
