// Written games that draw through their own GLSL shaders under a real
// display (Xvfb and Mesa in CI): a flat colour set with
// shader_set_uniform_f, a surface sampled through kn_BaseTexture a uniform
// offset away, and a shader that does not compile, which reports itself and
// leaves drawing to the default shader. Pixels are read back with
// surface_getpixel. The GLSL files are checked with glslangValidator first.
#include <cstdlib>
#include <cstring>

#include "../common/BuiltinHarness.h"
#include "GameWriter_Shaders.h"
#include "../common/ShellUtil.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace shadergame_test {

namespace {

using kntest::InCI;
using kntest::Shell;

bool HaveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}
bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}
std::string GlslDir() { return std::string(KN_SOURCE_DIR) + "/tests/shaders/glsl"; }

// Writes the game (rooms, shaders, code) into a scratch folder and runs it
// (without sound: these games draw only).
kntest::GameRun RunShaderGame(const std::string& manifest, const std::string& source) {
    kntest::GameRun run;
    const std::string dir = kntest::HarnessScratchDir();
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::vector<kngw::ShaderDef> shaders;
    std::vector<kngw::RoomDef> rooms;
    std::string afterShaders, rest, err;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseShaderManifest(manifest, GlslDir(), &shaders, &afterShaders, &err) ||
        !kngw::ParseRoomManifest(afterShaders, &rooms, &rest, &err) || !kngw::ParseManifest(rest, dir, &p, &err) ||
        !kngw::WriteGame(p, &img, &err) || !kngw::AppendRoomChunk(rooms, p, &img, &err) ||
        !kngw::AppendShaderChunk(shaders, &img, &err)) {
        run.error = "writer: " + err;
        return run;
    }
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    int rc = -1;
    run.output = Shell("HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" +
                           game + "' -noaudio </dev/null 2>&1",
                       &rc);
    run.exitCode = rc;
    run.timedOut = rc == 124 || rc == 137;
    return run;
}

std::string Print(const std::string& call) {
    return "    .call " + call + "\n    call.i $PRINT 1\n    popz.v\n    push.s \"|\"\n    conv.s.v\n"
           "    call.i $PRINT 1\n    popz.v\n";
}
std::string Do(const std::string& call) { return "    .call " + call + "\n    popz.v\n"; }

TEST(ShaderGlsl, TestShadersPassTheReferenceCompiler) {
    if (!HaveTool("glslangValidator")) {
        if (InCI()) FAIL() << "glslangValidator missing in CI";
        GTEST_SKIP() << "glslangValidator missing";
    }
    for (const char* f : {"passthrough.vsh", "flat.fsh", "offset.fsh", "broken.fsh"}) {
        const std::string path = GlslDir() + "/" + f;
        const char* stage = std::strstr(f, ".vsh") ? "vert" : "frag";
        int rc = -1;
        const std::string out = Shell(std::string("glslangValidator -S ") + stage + " '" + path + "' 2>&1", &rc);
        if (std::strcmp(f, "broken.fsh") == 0) EXPECT_NE(rc, 0) << out;
        else EXPECT_EQ(rc, 0) << f << "\n" << out;
    }
}

TEST(ShaderGame, DrawsThroughGameShadersAndGoesOnAfterACompileError) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string manifest =
        "game ShaderGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "shader sh_flat passthrough.vsh flat.fsh in_Position in_Colour in_TextureCoord\n"
        "shader -\n"
        "shader sh_offset passthrough.vsh offset.fsh in_Position in_Colour in_TextureCoord\n"
        "shader sh_broken passthrough.vsh broken.fsh in_Position in_Colour in_TextureCoord\n"
        "object obj_main\n  event 0 0 main_create\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    // A 16 x 16 source surface: left half red, right half blue. On a 32 x 32
    // canvas: a flat green square, the source drawn through the offset
    // shader (u + 0.5: its left half shows the blue), and a white square
    // drawn while the broken shader is set.
    const std::string code = "    .call surface_create 16 16\n    pop.v.v global.src\n" + Do("surface_set_target global.src") +
           Do("draw_clear 255") + Do("draw_set_colour 16711680") + Do("draw_rectangle 8 0 15 15 false") +
           Do("surface_reset_target") + "    .call surface_create 32 32\n    pop.v.v global.canvas\n" +
           Do("surface_set_target global.canvas") + Do("draw_clear 0") + Do("draw_set_colour 16777215") +
           Do("shader_set 0") + "    .call shader_get_uniform 0 \"u_colour\"\n    pop.v.v global.u\n" +
           Do("shader_set_uniform_f global.u 0 1 0 1") + Do("draw_rectangle 0 0 7 7 false") +
           Print("shader_current") + Do("shader_set 1") +
           "    .call shader_get_uniform 1 \"u_offset\"\n    pop.v.v global.u2\n" +
           Do("shader_set_uniform_f global.u2 0.5 0") + Do("draw_surface global.src 16 0") + Do("shader_set 2") +
           Do("draw_rectangle 0 16 7 23 false") + Do("shader_reset") + Print("shader_current") +
           Do("surface_reset_target") + Print("surface_getpixel global.canvas 2 2") +
           Print("surface_getpixel global.canvas 18 2") + Print("surface_getpixel global.canvas 2 18") +
           Print("shader_is_compiled 0") + Print("shader_is_compiled 1") + Print("shader_is_compiled 2") +
           Print("shader_get_name 2") + Print("shader_get_uniform 0 \"no_such\"") +
           Print("shader_get_sampler_index 1 \"kn_BaseTexture\"") + Do("game_end 0");
    const std::string source = ".code main_create\n" + code + ".end\n";
    const kntest::GameRun run = RunShaderGame(manifest, source);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Green from the uniform, blue from the offset sample, white from the
    // default shader; the broken shader alone is not compiled.
    EXPECT_NE(run.output.find("0|-1|65280|16711680|16777215|1|1|0|sh_broken|-1|0|"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Error compiling shader:"), std::string::npos) << run.output;
}

TEST(ShaderGame, AShaderWithoutGlslTextIsReportedAndKeepsItsHandle) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string manifest =
        "game ShaderGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "shader sh_empty passthrough.vsh empty.fsh\n"
        "object obj_main\n  event 0 0 main_create\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    const std::string source = ".code main_create\n" + Print("shader_is_compiled 0") + Do("shader_set 0") +
                               Do("draw_rectangle 0 0 7 7 false") + Print("shader_current") + Do("game_end 0") +
                               ".end\n";
    const kntest::GameRun run = RunShaderGame(manifest, source);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Invalid shader (is it marked as incompatible type for this target?) \"sh_empty\":\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("0|0|"), std::string::npos) << run.output;
}

}  // namespace

namespace {

// A vertex buffer of a custom format (position, colour) holding two
// triangles, once drawn from memory and once frozen into a GPU buffer.
TEST(VertexGame, CustomFormatBuffersDrawTheirTriangles) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string manifest =
        "game VertexGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    // A square from (x0, 0) to (x0 + 8, 8) as two triangles into buffer vb.
    auto square = [](const std::string& vb, int x0, const char* colour) {
        std::string s;
        const int pts[6][2] = {{0, 0}, {8, 0}, {0, 8}, {8, 0}, {8, 8}, {0, 8}};
        for (const auto& p : pts)
            s += Do("vertex_position " + vb + " " + std::to_string(x0 + p[0]) + " " + std::to_string(p[1])) +
                 Do("vertex_colour " + vb + " " + colour + " 1");
        return s;
    };
    const std::string fixed =
        Do("vertex_format_begin") + Do("vertex_format_add_position") + Do("vertex_format_add_colour") +
        "    .call vertex_format_end\n    pop.v.v global.fmt\n" +
        "    .call vertex_create_buffer\n    pop.v.v global.vb\n" + Do("vertex_begin global.vb global.fmt") +
        square("global.vb", 0, "255") + Do("vertex_end global.vb") +
        "    .call vertex_create_buffer\n    pop.v.v global.vb2\n" + Do("vertex_begin global.vb2 global.fmt") +
        square("global.vb2", 16, "65280") + Do("vertex_end global.vb2");
    const std::string draw = Print("vertex_freeze global.vb2") + Print("vertex_get_number global.vb2") +
                             "    .call surface_create 32 32\n    pop.v.v global.canvas\n" +
                             Do("surface_set_target global.canvas") + Do("draw_clear 0") +
                             Do("vertex_submit global.vb 4 -1") + Do("vertex_submit global.vb2 4 -1") +
                             Do("surface_reset_target") + Print("surface_getpixel global.canvas 4 4") +
                             Print("surface_getpixel global.canvas 20 4") + Print("surface_getpixel global.canvas 12 4") +
                             Do("game_end 0");
    const kntest::GameRun run = RunShaderGame(manifest, ".code main_create\n" + fixed + draw + ".end\n");
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Frozen fine, six vertices; red from memory, green from the GPU buffer,
    // black between.
    EXPECT_NE(run.output.find("0|6|255|65280|0|"), std::string::npos) << run.output;
}

}  // namespace

// A layer's shader brackets the layer's drawing: the square drawn (on a
// canvas surface) by the instance on the shaded layer comes out in the
// shader's colour, the one drawn from the nearer layer after the reset in
// its draw colour.
TEST(ShaderGame, LayerShaderAppliesToItsLayerOnly) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string manifest =
        "game LayerShaderGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "shader sh_flat passthrough.vsh flat.fsh in_Position in_Colour in_TextureCoord\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 0 main_draw\nend\n"
        "object obj_top\n  event 8 0 top_draw\nend\n"
        "room rm_main\n  size 64 64\n  colour 0x000000\n  layer Top -10 instances\n  instance obj_top 0 0 layer Top\n"
        "  layer Instances 0 instances\n  instance obj_main 0 0 layer Instances\nend\nrooms 0\n";
    const std::string source =
        ".code main_create\n    .call shader_get_uniform 0 \"u_colour\"\n    pop.v.v global.u\n"
        "    .call layer_get_id \"Instances\"\n    pop.v.v global.l\n" + Do("layer_shader global.l 0") +
        "    .call surface_create 32 32\n    pop.v.v global.c\n"
        "    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n.end\n"
        ".code main_draw\n    push.v global.f\n    push.i.e 2\n    set.i.v eq\n    bf skip\n" +
        Print("shader_current") + Do("shader_set_uniform_f global.u 0 1 0 1") + Do("surface_set_target global.c") +
        Do("draw_clear 0") + Do("draw_set_colour 16777215") + Do("draw_rectangle 0 0 7 7 false") +
        Do("surface_reset_target") + "skip:\n.end\n"
        ".code top_draw\n    push.v global.f\n    push.i.e 2\n    set.i.v eq\n    bf skip2\n" +
        Print("shader_current") + Do("surface_set_target global.c") + Do("draw_set_colour 255") +
        Do("draw_rectangle 16 0 23 7 false") + Do("surface_reset_target") + "skip2:\n.end\n"
        ".code main_step\n    push.v global.f\n    push.i.e 3\n    set.i.v eq\n    bf later\n" +
        Print("surface_getpixel global.c 4 4") + Print("surface_getpixel global.c 20 4") +
        Print("surface_getpixel global.c 28 20") + Print("layer_get_shader global.l") + Do("game_end 0") +
        "later:\n    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n.end\n";
    const kntest::GameRun run = RunShaderGame(manifest, source);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The shaded layer's draw sees shader 0 current, the nearer layer none.
    EXPECT_NE(run.output.find("0|-1|65280|255|0|0|"), std::string::npos) << run.output;
}

}  // namespace shadergame_test
