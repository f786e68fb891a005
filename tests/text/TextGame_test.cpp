// Written games that measure and draw text under a real display (Xvfb and
// Mesa in CI): a font of solid boxes from a page PNG, drawn with every
// alignment, scaled and in a gradient, whose drawn pixels must fill exactly
// the boxes the layout predicts; and a TrueType font added with font_add
// whose pixels must match a picture the test composes from FreeType's own
// bitmaps at the pen positions the runner's rounding gives, with a glyph
// cache so small that every glyph of the line reuses the one cell.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <set>
#include <cstring>
#include <fstream>

#include "../common/BuiltinHarness.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Shaders.h"
#include "GameWriter_Sprites.h"
#include "graphics/Graphics_Window.h"
#include "core/ImageDecode.h"
#include "../common/ShellUtil.h"

namespace {

using kntest::InCI;
using kntest::Shell;

const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

bool HaveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}
struct Pixels {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    int Red(int x, int y) const { return px[(size_t(y) * size_t(w) + size_t(x)) * 4]; }
    int Blue(int x, int y) const { return px[(size_t(y) * size_t(w) + size_t(x)) * 4 + 2]; }
    bool Lit(int x, int y) const {
        const uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
        return p[0] + p[1] + p[2] > 0;
    }
    // Bounding box of the lit pixels inside a region: "l,t-r,b".
    std::string Box(int x0, int y0, int x1, int y1) const {
        int l = 1 << 30, t = 1 << 30, r = -1, b = -1;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (Lit(x, y)) l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
        return r < 0 ? "none" : std::to_string(l) + "," + std::to_string(t) + "-" + std::to_string(r) + "," +
                                    std::to_string(b);
    }
};

bool LoadPng(const std::string& path, Pixels* out) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return false;
    uint8_t* px = Image_Decode(bytes.data(), uint32_t(bytes.size()), &out->w, &out->h);
    if (!px) return false;
    out->px.assign(px, px + size_t(out->w) * size_t(out->h) * 4);
    Image_FreePixels(px);
    return true;
}

// A page of two solid boxes: A at (2, 2) 6 x 10, B at (10, 2) 4 x 10.
void WriteBoxPage(const std::string& path) {
    std::vector<uint32_t> px(32 * 16, 0);
    for (int y = 2; y < 12; ++y) {
        for (int x = 2; x < 8; ++x) px[size_t(y) * 32 + size_t(x)] = 0xFFFFFFFFu;
        for (int x = 10; x < 14; ++x) px[size_t(y) * 32 + size_t(x)] = 0xFFFFFFFFu;
    }
    GR_Image_SavePNG(path.c_str(), reinterpret_cast<const uint8_t*>(px.data()), 32, 16);
}

const char* kManifest =
    "game TextGame\nwindow 128 128\nspeed 60\nsource game.asm\n"
    "font fnt_box\n  page box.png\n  glyph 32 0 0 0 0 5 0\n  glyph 65 2 2 6 10 8 1\n  glyph 66 10 2 4 10 6 0\n"
    "  range 32 127\nend\n"
    "object obj_main\n  event 0 0 main_create\n  event 8 0 main_draw\nend\n"
    "room rm_main\n  size 128 128\n  colour 0x000000\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
    "rooms 0\n";

// Measures (printed as "w,h;" pairs; each @MEASURE line is expanded by
// Source), then draws on a surface it saves.
const char* kSource = R"(
.code main_create
    .call draw_set_font 0
    popz.v
@MEASURE "A\r\nB" -1
@MEASURE "A\n\rB" -1
@MEASURE "A\n\nB" -1
@MEASURE "AB\n" -1
@MEASURE "AAA BB" 20
@MEASURE "AB AB" 0
@MEASURE "A  B" 8
    .call string_width "AB"
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.i.e 32
    conv.i.v
    pop.v.v builtin.font_texture_page_size
    .call font_add "dejavusans.ttf" 12 false false 32 127
    pop.v.v global.dv
    push.v global.dv
    call.i $PRINT 1
    popz.v
    push.s "|"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call surface_create 128 128
    pop.v.v global.canvas
    .call surface_set_target global.canvas
    popz.v
    .call draw_clear 0
    popz.v
    .call draw_set_colour 16777215
    popz.v
    .call draw_text 10 5 "AB"
    popz.v
    .call draw_set_halign 1
    popz.v
    .call draw_text 64 20 "AB"
    popz.v
    .call draw_set_halign 2
    popz.v
    .call draw_set_valign 2
    popz.v
    .call draw_text 120 50 "AB"
    popz.v
    .call draw_set_halign 0
    popz.v
    .call draw_set_valign 0
    popz.v
    .call draw_text_transformed 10 60 "A" 2 2 0
    popz.v
    .call draw_text_colour 60 60 "AAAA" 255 16711680 16711680 255 1
    popz.v
    .call draw_set_font global.dv
    popz.v
    .call draw_text 10 90 "Hgwa"
    popz.v
    .call draw_set_font -1
    popz.v
    .call draw_text 80 110 "Hi"
    popz.v
    .call surface_reset_target
    popz.v
    .call surface_save global.canvas "text.png"
    popz.v
.end
.code main_draw
    .call game_end 0
    popz.v
.end
)";

std::string Source() {
    std::string out;
    std::istringstream in(kSource);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("@MEASURE ", 0) != 0) {
            out += line + "\n";
            continue;
        }
        const size_t sp = line.rfind(' ');
        const std::string text = line.substr(9, sp - 9), wrap = line.substr(sp + 1);
        for (const char* fn : {"string_width_ext", "string_height_ext"}) {
            out += "    .call " + std::string(fn) + " " + text + " -1 " + wrap + "\n    call.i $PRINT 1\n    popz.v\n";
            out += std::string("    push.s \"") + (fn[7] == 'w' ? "," : ";") + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
        }
    }
    return out;
}

// Where FreeType puts the glyphs of a line drawn at (x, y) by the runner: the
// glyph cell's column 0 at pen + ceil(bearing x / 64), its row 0 at the line
// top plus max(0, ceil((ascender - bearing y) / 64)); the pen moves by
// ceil(advance / 64) and by ceil(kerning / 64) before a kerned glyph.
std::vector<uint8_t> ReferenceLine(const char* text, int x, int y, int w, int h) {
    std::vector<uint8_t> ref(size_t(w) * size_t(h), 0);
    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib) || FT_New_Face(lib, kDejaVu, 0, &face)) return ref;
    FT_Set_Char_Size(face, 0, 12 * 64, 96, 96);
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    auto ceil64 = [](long v) { return int((v + 63) >> 6); };
    FT_UInt prev = 0;
    for (const char* p = text; *p; ++p) {
        const FT_UInt idx = FT_Get_Char_Index(face, FT_ULong(uint8_t(*p)));
        if (prev && FT_HAS_KERNING(face)) {
            FT_Vector k;
            if (FT_Get_Kerning(face, prev, idx, FT_KERNING_DEFAULT, &k) == 0 && k.x) x += ceil64(k.x);
        }
        FT_Load_Glyph(face, idx, FT_LOAD_DEFAULT);
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
        const FT_GlyphSlot s = face->glyph;
        const int top = std::max(0, ceil64(face->size->metrics.ascender - s->metrics.horiBearingY));
        const int gx = x + ceil64(s->metrics.horiBearingX);
        for (int r = 0; r < int(s->bitmap.rows); ++r)
            for (int c = 0; c < int(s->bitmap.width); ++c) {
                const int px = gx + c, py = y + top + r;
                if (px >= 0 && px < w && py >= 0 && py < h)
                    ref[size_t(py) * size_t(w) + size_t(px)] = s->bitmap.buffer[r * s->bitmap.pitch + c];
            }
        x += ceil64(s->advance.x);
        prev = idx;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return ref;
}

TEST(TextGame, MeasuresAndDrawsEveryFormWithBoxAndTrueTypeFonts) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/game.asm", std::ios::binary) << Source();
    WriteBoxPage(dir + "/box.png");
    const std::string saveDir = dir + "/.config/TextGame/";
    ASSERT_EQ(std::system(("mkdir -p '" + saveDir + "' && cp " + kDejaVu + " '" + saveDir + "dejavusans.ttf'").c_str()),
              0);

    // The writer's own manifest path: rooms, then fonts and sprites, then the rest.
    std::ofstream(dir + "/game.manifest", std::ios::binary) << kManifest;
    const std::string game = dir + "/game.unx";
    std::string err;
    ASSERT_TRUE(kngw::BuildProjectWithRooms(dir + "/game.manifest", game, &err)) << err;

    const std::string cmd = "HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) + "/kestrelon' -game '" +
                            game + "' </dev/null 2>&1";
    const std::string out = Shell(cmd);
    if (std::getenv("KN_TEXTGAME_KEEP")) std::system(("cp -r '" + dir + "' /tmp/textgame_keep").c_str());
    // Line breaks: CR LF and LF CR are one, LF LF two; a trailing LF adds no
    // line. Wrapping: a long word overflows (AAA is 24 wide at 20), width 0
    // cannot fit anything, spaces after a wrap stay ("A" then " B").
    EXPECT_NE(out.find("8,20;8,20;8,30;14,10;24,20;string"), std::string::npos) << out;
    EXPECT_NE(out.find("0;11,20;14|"), std::string::npos) << out;
    // font_add found the file in the save area.
    EXPECT_NE(out.find("ref font 1|"), std::string::npos) << out;
    EXPECT_NE(out.find("unable to fit"), std::string::npos) << out;

    Pixels shot;
    ASSERT_TRUE(LoadPng(saveDir + "text.png", &shot)) << out;
    ASSERT_EQ(shot.w, 128);
    // Left/top, centre, right/bottom, scaled by 2.
    EXPECT_EQ(shot.Box(0, 0, 40, 16), "11,5-21,14");
    EXPECT_EQ(shot.Box(41, 17, 90, 35), "58,20-68,29");
    EXPECT_EQ(shot.Box(95, 36, 127, 55), "107,40-117,49");
    EXPECT_EQ(shot.Box(0, 56, 40, 85), "12,60-23,79");
    // Gradient: red on the left, blue on the right of the four boxes.
    EXPECT_EQ(shot.Box(50, 56, 127, 85), "61,60-90,69");
    EXPECT_GT(shot.Red(61, 65), 200);
    EXPECT_LT(shot.Blue(61, 65), 40);
    EXPECT_GT(shot.Blue(90, 65), 200);
    EXPECT_LT(shot.Red(90, 65), 40);

    // The built-in default font draws too.
    EXPECT_NE(shot.Box(76, 108, 127, 127), "none");
    // The TrueType line against FreeType's own bitmaps.
    const std::vector<uint8_t> ref = ReferenceLine("Hgwa", 10, 90, 128, 128);
    int lit = 0, bad = 0;
    for (int y = 86; y < 128; ++y)
        for (int x = 0; x < 76; ++x) {
            const int want = ref[size_t(y) * 128 + size_t(x)];
            const int got = shot.Red(x, y);
            lit += want > 0;
            if (std::abs(want - got) > 8) ++bad;
        }
    EXPECT_GT(lit, 100);
    EXPECT_LE(bad, 4) << out;
}

// SDF text through game shaders written here (tests/text/glsl): each paints
// whole glyph quads with what it was given, so the pixels show which pass
// drew where and with which threshold. Effects at thickness 0 and spread 8
// give the core threshold 0.5, at thickness 8 the floor 0.001; text without
// effects takes the plain shader; a drop shadow draws the text twice, the
// shadow pass first at its offset; the texture filter is as before.
TEST(SdfGame, GameShadersDrawTheThresholdsAndTheShadowPass) {
    if (!HaveDisplay()) {
        if (InCI()) FAIL() << "no X display in CI";
        GTEST_SKIP() << "no X display";
    }
    const std::string dir = kntest::HarnessScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string manifest =
        "game SdfGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "shader __zq_sdf_shader ../../shaders/glsl/passthrough.vsh sdf_plain.fsh in_Position in_Colour in_TextureCoord\n"
        "shader __zq_sdf_effect_shader ../../shaders/glsl/passthrough.vsh sdf_effect.fsh in_Position in_Colour "
        "in_TextureCoord\n"
        "shader __zq_sdf_blur_shader ../../shaders/glsl/passthrough.vsh sdf_blur.fsh in_Position in_Colour "
        "in_TextureCoord\n"
        "object obj_main\n  event 0 0 main_create\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    auto call = [](const std::string& c) { return "    .call " + c + "\n    popz.v\n"; };
    auto print = [](const std::string& c) {
        return "    .call " + c + "\n    call.i $PRINT 1\n    popz.v\n    push.s \"|\"\n    conv.s.v\n    call.i $PRINT 1\n"
               "    popz.v\n";
    };
    const std::string source =
        ".code main_create\n    .call font_add \"dejavusans.ttf\" 24 false false 32 127\n    pop.v.v global.f\n" +
        call("font_enable_sdf global.f true") + call("draw_set_font global.f") + print("gpu_get_tex_filter") +
        "    .call surface_create 256 128\n    pop.v.v global.s\n" + call("surface_set_target global.s") +
        call("draw_clear 0") + call("draw_set_colour 16777215") + call("font_enable_effects global.f true") +
        call("draw_text 0 0 \"M\"") + "    .call json_parse \"{\\\"thickness\\\": 8}\"\n    pop.v.v global.p\n" +
        call("font_enable_effects global.f true global.p") + call("draw_text 64 0 \"M\"") +
        call("font_enable_effects global.f false") + call("draw_text 128 0 \"M\"") +
        "    .call json_parse \"{\\\"thickness\\\": 0, \\\"dropShadowEnable\\\": true, \\\"dropShadowOffsetX\\\": 48, "
        "\\\"dropShadowOffsetY\\\": 0}\"\n    pop.v.v global.q\n" +
        call("font_enable_effects global.f true global.q") + call("draw_text 0 72 \"M\"") +
        print("gpu_get_tex_filter") + call("surface_reset_target") + call("surface_save global.s \"sdf.png\"") +
        call("game_end") + ".end\n";
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    const std::string saveDir = dir + "/.config/SdfGame/";
    ASSERT_EQ(std::system(("mkdir -p '" + saveDir + "' && cp " + kDejaVu + " '" + saveDir + "dejavusans.ttf'").c_str()),
              0);
    std::vector<kngw::ShaderDef> shaders;
    std::vector<kngw::RoomDef> rooms;
    std::string afterShaders, rest, err;
    kngw::Project p;
    std::vector<uint8_t> img;
    ASSERT_TRUE(kngw::ParseShaderManifest(manifest, std::string(KN_SOURCE_DIR) + "/tests/text/glsl", &shaders,
                                          &afterShaders, &err) &&
                kngw::ParseRoomManifest(afterShaders, &rooms, &rest, &err) &&
                kngw::ParseManifest(rest, dir, &p, &err) && kngw::WriteGame(p, &img, &err) &&
                kngw::AppendRoomChunk(rooms, p, &img, &err) && kngw::AppendShaderChunk(shaders, &img, &err))
        << err;
    std::ofstream(dir + "/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    const std::string out = Shell("HOME='" + dir + "' timeout -k 5 120 '" + std::string(KN_BINARY_DIR) +
                                  "/kestrelon' -game '" + dir + "/game.unx' -noaudio </dev/null 2>&1");
    Pixels shot;
    ASSERT_TRUE(LoadPng(saveDir + "sdf.png", &shot)) << out;
    std::system(("rm -rf '" + dir + "'").c_str());
    // Linear filtering is on only while SDF text draws.
    EXPECT_NE(out.find("0|0|"), std::string::npos) << out;
    // The colours each region holds, as "r,g,b" (near colours merged).
    auto colours = [&](int x0, int y0, int x1, int y1) {
        std::set<std::string> seen;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const uint8_t* c = &shot.px[(size_t(y) * size_t(shot.w) + size_t(x)) * 4];
                if (c[0] + c[1] + c[2] == 0) continue;
                auto q = [](int v) { return std::to_string((v + 2) / 4 * 4); };
                seen.insert(q(c[0]) + "," + q(c[1]) + "," + q(c[2]));
            }
        std::string s;
        for (const std::string& c : seen) s += (s.empty() ? "" : " ") + c;
        return s;
    };
    // 0.5 x 255 = 127.5 and 250 x 0.5 clamps; 0.001 x 255 rounds to 0 and
    // 0.25 x 255 = 63.75.
    // A glyph quad reaches about 8 pixels (the spread) left of its pen,
    // and a few above its top line.
    EXPECT_EQ(colours(0, 0, 48, 60), "128,256,0");
    EXPECT_EQ(colours(60, 0, 112, 60), "0,64,0");
    EXPECT_EQ(colours(122, 0, 192, 60), "0,256,0");
    // The text at y 72, then its shadow alone 48 pixels to the right.
    EXPECT_EQ(colours(0, 66, 36, 128), "128,256,0");
    EXPECT_EQ(colours(40, 66, 100, 128), "0,0,256");
}

}  // namespace
