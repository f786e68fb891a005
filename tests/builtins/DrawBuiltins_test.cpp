// Colour, primitive and sprite-check builtins called as a game calls them:
// colour values and state read back, the vertices the shape builtins queue
// (captured in place of the back end's batch), argument lists shorter than
// the builtin reads, and the sprite functions' refusals.
#include <cmath>

#include "../common/BuiltinHarness.h"
#include "../common/VertexCapture.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

using kntest::CallBuiltin;
std::vector<kntest::CapturedBatch>& g_batches = kntest::g_capturedBatches;

class DrawBuiltins : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        GR_InstallDeviceHooks();
        GR_Texture_FreeAll();
        saved = GR_AllocVerts;
        GR_AllocVerts = kntest::CaptureVerts;
        g_batches.clear();
        kntest::g_capturedMemory.clear();
        kntest::g_capturedMemory.reserve(1 << 20);
        uint32_t white = 0xFFFFFFFFu;
        g_WhiteTexture = GR_Texture_CreateFromData(1, 1, &white, 4, 6);
        GR_SetAlpha(1.0f);
        GR_SetColour(0);
        GR_SetDepth(0);
        GR_SetCirclePrecision(24);
    }
    void TearDown() override {
        GR_AllocVerts = saved;
        GR_Texture_FreeAll();
        g_WhiteTexture = -1;
        GR_SetAlpha(1.0f);
        GR_SetCirclePrecision(24);
    }
    // Kind and vertex count of every batch queued, e.g. "3:5 1:4".
    static std::string Batches() {
        std::string s;
        for (const auto& b : g_batches) s += (s.empty() ? "" : " ") + std::to_string(b.kind) + ":" + std::to_string(b.count);
        return s;
    }
    double Number(const std::string& name, const std::string& args = "") {
        const kntest::BuiltinResult r = CallBuiltin(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.error;
        return r.real;
    }
    AllocVertsFn saved = nullptr;
};

TEST_F(DrawBuiltins, ColourValues) {
    struct Case {
        const char* name;
        const char* args;
        double expected;
    };
    const Case cases[] = {
        {"make_colour_rgb", "255 128 0", 33023},
        {"make_color_rgb", "256 0 0", 256},  // no clamping: red overflows into green
        {"make_colour_hsv", "0 0 255", 16777215},
        {"make_colour_hsv", "255 255 255", 255},  // hue 255 wraps to red
        {"make_color_hsv", "-20 400 255", 255},  // clamped to 0..255 first
        {"colour_get_hue", "16711680", 170},          // pure blue: 240 degrees
        {"color_get_saturation", "16711680", 255},
        {"colour_get_value", "8421504", 128},
        {"colour_get_red", "33023", 255},
        {"color_get_green", "33023", 128},
        {"colour_get_blue", "16711680", 255},
        {"merge_colour", "0 16777215 0.5", 0x808080},  // 127.5 rounds to even
        {"merge_color", "255 65280 0.25", 0x0040BF},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(Number(c.name, c.args), c.expected) << c.name << " " << c.args;
}

TEST_F(DrawBuiltins, DrawStateReadsBack) {
    CallBuiltin("draw_set_alpha", "0.5");
    EXPECT_DOUBLE_EQ(Number("draw_get_alpha"), 127.0 / 255.0);
    CallBuiltin("draw_set_alpha", "2");
    EXPECT_DOUBLE_EQ(Number("draw_get_alpha"), 1.0);
    CallBuiltin("draw_set_alpha", "0.25");
    CallBuiltin("draw_set_colour", "-1");  // keeps the low 24 bits and the alpha byte
    EXPECT_DOUBLE_EQ(Number("draw_get_color"), 16777215);
    EXPECT_EQ(GR_GetColour() >> 24, 63u);
    const int precision[][2] = {{30, 28}, {2, 4}, {100, 64}, {24, 24}, {-5, 4}};
    for (const auto& p : precision) {
        CallBuiltin("draw_set_circle_precision", std::to_string(p[0]));
        EXPECT_DOUBLE_EQ(Number("draw_get_circle_precision"), p[1]) << p[0];
    }
}

TEST_F(DrawBuiltins, ShapesQueueTheirVertices) {
    struct Case {
        const char* name;
        const char* args;
        const char* batches;  // kind:count of each batch (1 points, 2 lines, 3 strip, 4 triangles)
    };
    const Case cases[] = {
        {"draw_point", "1 2", "1:1"},
        {"draw_line", "0 0 10 10", "2:2"},
        {"draw_line_width", "0 0 0 0 4", ""},  // zero length draws nothing
        {"draw_rectangle", "0 0 10 10 false", "4:6"},
        {"draw_rectangle", "0 0 10 10 true", "3:5 1:4"},
        {"draw_triangle", "0 0 10 0 0 10 0.3", "3:4"},        // float test: 0.3 is an outline
        {"draw_roundrect_ext", "0 0 50 50 10 10 0.3", "3:29"},  // n + 5 points
        {"draw_arrow", "0 0 5 5 5", "2:2 4:3"},
        {"draw_arrow", "5 5 5 5 5", ""},
    };
    for (const Case& c : cases) {
        g_batches.clear();
        CallBuiltin(c.name, c.args);
        EXPECT_EQ(Batches(), c.batches) << c.name << " " << c.args;
    }
    // Bool test: 0.3 is below 0.5, so draw_roundrect fills.
    g_batches.clear();
    CallBuiltin("draw_roundrect", "0 0 50 50 0.3");
    ASSERT_FALSE(g_batches.empty());
    EXPECT_EQ(g_batches[0].kind, 4);
    // Precision 30 becomes 28: an outline circle is a strip of 29 rim points.
    CallBuiltin("draw_set_circle_precision", "30");
    g_batches.clear();
    CallBuiltin("draw_circle", "50 50 10 true");
    EXPECT_EQ(Batches(), "3:29");
}

// The healthbar's pieces: back, its border, the bar, the bar's border.
TEST_F(DrawBuiltins, HealthbarLayoutAndColours) {
    auto barColour = [&](size_t batch) {
        const auto* v = reinterpret_cast<const Vertex_PosColourUV*>(kntest::g_capturedMemory.data() +
                                                                    g_batches.at(batch).offset);
        return v[0].colour & 0xFFFFFF;
    };
    // Full (amount clamped from 150): the bar is the max colour over the whole box.
    CallBuiltin("draw_healthbar", "0 0 100 10 150 8421504 255 65280 0 true true");
    ASSERT_EQ(Batches(), "4:6 3:5 1:4 4:6 3:5 1:4");
    EXPECT_EQ(barColour(0), 0x808080u);
    EXPECT_EQ(barColour(3), 0x00FF00u);
    // Half: the bar is the middle colour, no back or border asked for.
    g_batches.clear();
    CallBuiltin("draw_healthbar", "0 0 100 10 50 0 255 65280 0 false false");
    ASSERT_EQ(Batches(), "4:6");
    EXPECT_EQ(barColour(0), 0x008080u);
    // Empty: nothing past the back.
    g_batches.clear();
    CallBuiltin("draw_healthbar", "0 0 100 10 0 0 255 65280 0 false false");
    EXPECT_EQ(Batches(), "");
}

TEST_F(DrawBuiltins, UserPrimitiveKeepsAtMost1001Vertices) {
    std::string src = ".code main\n    .call draw_primitive_begin 1\n    popz.v\n";
    for (int i = 0; i < 1002; ++i) src += "    .call draw_vertex " + std::to_string(i) + " 0\n    popz.v\n";
    src += "    .call draw_primitive_end\n    ret.v\n.end\n";
    const kntest::BuiltinResult r = kntest::RunAsmUnit(src);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Batches(), "1:1001");
}

TEST_F(DrawBuiltins, PrimitiveTextureMustBeLive) {
    for (const char* bad : {"12345", "99999999", "-7"}) {
        const kntest::BuiltinResult r = CallBuiltin("draw_primitive_begin_texture", std::string("4 ") + bad);
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_EQ(r.error, "Illegal texture supplied.") << bad;
    }
    EXPECT_TRUE(CallBuiltin("draw_primitive_begin_texture", "4 -1").ok);
}

// Fewer arguments than a builtin reads: a clear argument error, never a read
// past the caller's values.
TEST_F(DrawBuiltins, ShortArgumentListsRaiseNotRead) {
    for (const char* name : {"draw_rectangle", "draw_healthbar", "draw_roundrect_colour_ext", "draw_surface_general",
                             "make_colour_rgb"}) {
        const kntest::BuiltinResult r = CallBuiltin(name, "1 2");
        EXPECT_FALSE(r.ok) << name;
        EXPECT_NE(r.error.find("undefined"), std::string::npos) << name << ": " << r.error;
    }
    // draw_roundrect_colour_ext is registered with 7 but takes its 9.
    g_batches.clear();
    const kntest::BuiltinResult r = CallBuiltin("draw_roundrect_colour_ext", "0 0 50 50 10 10 255 65280 false");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_FALSE(g_batches.empty());
    EXPECT_EQ(g_batches[0].kind, 4);
}

TEST_F(DrawBuiltins, SpriteChecksAndKindMessages) {
    Sprite_Init();
    const int vector = Sprite_AddEmpty(), skeleton = Sprite_AddEmpty();
    Sprite_Data(vector)->m_type = SPRITE_VECTOR;
    Sprite_Data(skeleton)->m_type = SPRITE_SKELETON;
    const std::string v = std::to_string(vector), k = std::to_string(skeleton);
    struct Case {
        std::string name, args, error;
    };
    const Case cases[] = {
        {"draw_sprite", "999 0 0 0", "Trying to draw non-existing sprite."},
        {"draw_sprite_ext", "-3 0 0 0 1 1 0 0 1", "Trying to draw non-existing sprite."},
        {"draw_sprite_general", v + " 0 0 0 1 1 0 0 1 1 0 0 0 0 0 1",
         "draw_sprite_general: not supported for vector sprites"},
        {"draw_sprite_pos", k + " 0 0 0 1 0 1 1 0 1 1", "draw_sprite_pos: not supported for skeleton based sprites"},
        {"draw_sprite_part", v + " 0 0 0 1 1 0 0", "draw_sprite_part: not supported for vector sprites"},
        {"draw_sprite_part_ext", k + " 0 0 0 1 1 0 0 1 1 0 1",
         "draw_sprite_part_ext: not supported for skeleton based sprites"},
        {"draw_sprite_stretched", k + " 0 0 0 4 4", "draw_sprite_stretched: not supported for skeleton based sprites"},
        {"draw_sprite_stretched", v + " 0 0 0 4 4", ""},  // vector sprites are not refused here
    };
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = CallBuiltin(c.name, c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
        } else {
            EXPECT_EQ(r.error, c.error) << c.name << " " << c.args;
        }
    }
    // A sprite reference past the table is the reference error.
    const kntest::BuiltinResult r = CallBuiltin("draw_sprite_part", "999 0 0 0 1 1 0 0");
    EXPECT_NE(r.error.find("invalid reference to (sprite)"), std::string::npos) << r.error;
    // Tiled drawing outside any room is silent.
    EXPECT_TRUE(CallBuiltin("draw_sprite_tiled", "999 0 0 0").ok);
    EXPECT_TRUE(CallBuiltin("draw_surface_tiled", "999 0 0").ok);
    Sprite_Init();
}

TEST_F(DrawBuiltins, SurfaceQueriesWithoutADevice) {
    EXPECT_DOUBLE_EQ(Number("surface_exists", "12"), 0);
    EXPECT_DOUBLE_EQ(Number("surface_exists", "\"text\""), 0);  // never an error
    EXPECT_DOUBLE_EQ(Number("surface_get_width", "12"), -1);
    EXPECT_DOUBLE_EQ(Number("surface_get_format", "12"), 0);
    EXPECT_DOUBLE_EQ(Number("surface_get_target_ext", "4"), -1);
    EXPECT_DOUBLE_EQ(Number("surface_set_target_ext", "4 0"), 0);
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {"surface_create", "0 10", "Can't create a surface with either a width or height with a value less than or "
                                   "equal to zero"},
        {"surface_create", "10 10 7", "Surface can't be created with format 7\n"},
        {"surface_create_ext", "1 2 3", "surface_create_ext() not supported"},
        {"surface_resize", "3 8193 10", "Invalid surface dimensions"},
        {"surface_resize", "3 0 10", "Invalid surface dimensions"},
        {"surface_resize", "3 8192 8192", "Surface does not exist"},
        {"surface_getpixel", "3 0 0", "Trying to use non-existing surface."},
        {"draw_surface", "3 0 0", "Trying to use non-existing surface."},
        {"surface_copy", "3 0 0 4", "Trying to use non-existing surface."},
        {"surface_save", "3 \"x.png\"", "Trying to use non-existing surface."},
    };
    for (const Case& c : cases) EXPECT_EQ(CallBuiltin(c.name, c.args).error, c.error) << c.name << " " << c.args;
    EXPECT_TRUE(CallBuiltin("surface_free", "-1").ok);
}

}  // namespace
