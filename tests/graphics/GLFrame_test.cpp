// A frame of shapes and textured quads drawn through the real OpenGL back end
// (Xvfb and Mesa in CI) and read back pixel by pixel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Matrix44.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"

// Xlib's macros clash with test code: include it last.
#include "../common/GLPbuffer.h"

namespace {

constexpr int kW = kntest::kGLW, kH = kntest::kGLH;

// The table lives for the process like the runner's; empty it at the end so
// that the leak checker sees nothing left.
struct ReleaseTextures : ::testing::Environment {
    void TearDown() override {
        GR_Shutdown();
        GR_Texture_FreeAll();
        TexturePages_Clear();
    }
};
[[maybe_unused]] ::testing::Environment* const s_release = ::testing::AddGlobalTestEnvironment(new ReleaseTextures);

struct Frame : kntest::GLFrame {
    Frame() { EXPECT_EQ(format, 6); }
};

constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlue = 0xFFFF0000u,
                   kWhite = 0xFFFFFFFFu, kYellow = 0xFF00FFFFu;

}  // namespace

TEST(GLFrame, ShapesAndTexturedQuadsMatchExpectedPixels) {
    KN_REQUIRE_GRAPHICS();
    ASSERT_TRUE(Start_Frame());
    GR_View_SetRect(0, 0, kW, kH, 0);
    GR_Draw_Clear(kBlack);

    // A filled rectangle (10, 10)-(20, 20) covers pixels 10..20 both ways.
    GR_SetAlpha(1);
    GR_SetColour(0x0000FF);
    GR_Draw_RectangleSimple(false, 10, 10, 20, 20);

    // A 4 x 4 texture of four coloured quadrants drawn at (30, 10), then the
    // same texture scaled 2x at (40, 20).
    uint32_t tex[16];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) tex[y * 4 + x] = y < 2 ? (x < 2 ? kRed : kGreen) : (x < 2 ? kBlue : kWhite);
    const int id = GR_Texture_CreateFromData(4, 4, tex, sizeof tex, 6);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(GR_Texture_Draw(id, 30, 10));
    ASSERT_TRUE(GR_Texture_DrawExt(id, 0xFFFFFF, 0, 0, 40, 20, 2, 2, 0, 1));
    // A page entry with a crop offset: the green-white right half of the
    // texture as an untrimmed 4 x 4 image whose left two columns were trimmed.
    TPageEntry entry = {2, 0, 2, 4, 2, 0, 2, 4, 4, 4, int16_t(id)};
    ASSERT_TRUE(GR_TPE_Draw(&entry, 2, 30));
    // A coloured line and a blended shape.
    GR_SetColour(0x00FFFF);
    GR_Draw_Line(0, 40, 10, 40);
    GR_SetAlpha(0.5f);
    GR_SetColour(0xFFFFFF);
    GR_Draw_RectangleSimple(false, 56, 2, 60, 6);
    GR_SetAlpha(1);
    Frame f;

    EXPECT_EQ(f(15, 15), kRed);
    EXPECT_EQ(f(10, 10), kRed);
    EXPECT_EQ(f(20, 20), kRed);
    EXPECT_EQ(f(9, 15), kBlack);
    EXPECT_EQ(f(21, 21), kBlack);
    EXPECT_EQ(f(30, 10), kRed);
    EXPECT_EQ(f(33, 10), kGreen);
    EXPECT_EQ(f(30, 13), kBlue);
    EXPECT_EQ(f(33, 13), kWhite);
    EXPECT_EQ(f(34, 10), kBlack);
    EXPECT_EQ(f(40, 20), kRed);
    EXPECT_EQ(f(43, 20), kRed);
    EXPECT_EQ(f(44, 20), kGreen);
    EXPECT_EQ(f(47, 27), kWhite);
    EXPECT_EQ(f(48, 27), kBlack);
    EXPECT_EQ(f(3, 30), kBlack);   // the trimmed columns stay empty
    EXPECT_EQ(f(4, 30), kGreen);
    EXPECT_EQ(f(5, 33), kWhite);
    EXPECT_EQ(f(6, 30), kBlack);
    EXPECT_EQ(f(5, 40), kYellow);
    // Half white over black.
    const uint32_t half = f(58, 4);
    EXPECT_NEAR(int(half & 0xFF), 127, 2);
    uint32_t got = 0;
    EXPECT_TRUE(GR_GetPixelColour(15, 15, &got));
    EXPECT_EQ(got, kRed);
    EXPECT_TRUE(GR_GetPixelColour(33, 13, &got));
    EXPECT_EQ(got, kWhite);
    EXPECT_FALSE(GR_GetPixelColour(kW + 5, 0, &got));
    // At the ends of the int range the rectangle's far edge is past it.
    EXPECT_FALSE(GR_GetPixelColour(INT32_MAX, 0, &got));
    EXPECT_FALSE(GR_GetPixelColour(0, INT32_MAX, &got));
    EXPECT_FALSE(GR_GetPixelColour(INT32_MIN, INT32_MIN, &got));
    // The script form: the colour as an unsigned number, or the number 0.
    RValue v;
    RValue_InitUndefined(&v);
    EXPECT_TRUE(GR_GetPixel(33, 13, &v));
    EXPECT_EQ(v.Kind(), (uint32_t)VALUE_REAL);
    EXPECT_EQ(v.val, double(kWhite));
    EXPECT_FALSE(GR_GetPixel(kW + 5, 0, &v));
    EXPECT_EQ(v.Kind(), (uint32_t)VALUE_REAL);
    EXPECT_EQ(v.val, 0.0);
    EXPECT_TRUE(End_Frame(false));
    GR_Texture_Free(id);
}

TEST(GLFrame, StateChangesSplitBatchesAndStackRestores) {
    KN_REQUIRE_GRAPHICS();
    GR_View_SetRect(0, 0, kW, kH, 0);
    GR_Draw_Clear(kBlack);
    GR_SetColour(0x0000FF);
    GR_SetAlpha(1);
    // Colour writes off for green and blue: a white shape leaves only red.
    g_States.PushState();
    g_States.SetRenderState(RS_COLORWRITEENABLE, 1 | 8);
    GR_SetColour(0xFFFFFF);
    GR_Draw_RectangleSimple(false, 0, 0, 9, 9);
    g_States.PopState(false);
    GR_Draw_RectangleSimple(false, 20, 0, 29, 9);
    // Additive blending: red over a red-free blue gives magenta.
    GR_SetColour(0xFF0000);
    GR_Draw_RectangleSimple(false, 40, 0, 49, 9);
    GR_SetBlendMode(1);
    GR_SetColour(0x0000FF);
    GR_Draw_RectangleSimple(false, 40, 0, 49, 9);
    GR_SetBlendMode(0);
    Frame f;
    EXPECT_EQ(f(5, 5) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(f(25, 5), kWhite);
    EXPECT_EQ(f(45, 5) & 0xFFFFFF, 0xFF00FFu);
}

TEST(GLFrame, CullingPlanesAndViewFromMatrices) {
    KN_REQUIRE_GRAPHICS();
    GR_View_SetRect(100, 50, 200, 100, 0);
    const CullPlanes* p = GR_Matrix_GetViewProjection();
    auto inside = [&](float x, float y, float z) {
        for (auto& pl : p->plane)
            if (pl[0] * x + pl[1] * y + pl[2] * z + pl[3] < 0) return false;
        return true;
    };
    EXPECT_TRUE(inside(150, 80, 0));
    EXPECT_FALSE(inside(50, 80, 0));
    EXPECT_FALSE(inside(150, 200, 0));
    EXPECT_FALSE(inside(150, 80, -17000));
    Matrix44 view, proj;
    Graphics::GetMatrix(0, view.m);
    Graphics::GetMatrix(1, proj.m);
    GR_View_SetFromMatrices(&view, &proj, nullptr, nullptr);
    EXPECT_NEAR(g_ViewRect.x, 100, 1e-2);
    EXPECT_NEAR(g_ViewRect.y, 50, 1e-2);
    EXPECT_NEAR(g_ViewRect.width, 200, 1e-2);
    EXPECT_NEAR(g_ViewRect.height, 100, 1e-2);
    // A camera-style projection (positive height) reads back angle 0; the
    // window's flipped projection reads as a half turn.
    EXPECT_NEAR(g_ViewRect.angle, 180, 1e-2);
    Matrix_BuildProjectionOrtho(&proj, 640, 480, 1, 32000);
    GR_View_SetFromMatrices(&view, &proj, nullptr, nullptr);
    EXPECT_NEAR(g_ViewRect.angle, 0, 1e-2);
    EXPECT_NEAR(g_ViewRect.width, 640, 1e-2);
    EXPECT_NEAR(g_ViewRect.height, 480, 1e-2);
    // A perspective projection shows the room (none here: 1 x 1).
    Matrix_BuildProjectionPerspective(&proj, 640, 480, 1, 32000);
    GR_View_SetFromMatrices(&view, &proj, nullptr, nullptr);
    EXPECT_EQ(g_ViewRect.width, 1);
    EXPECT_FLOAT_EQ(g_VisibleArea.right, 1.999f);
    GR_View_SetRect(0, 0, kW, kH, 0);
}

namespace {
std::vector<uint8_t> LoadFixture(const char* name) {
    std::vector<uint8_t> out;
    std::string path = std::string(KN_SOURCE_DIR) + "/tests/graphics/fixtures/" + name;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(uint8_t(c));
        std::fclose(f);
    }
    return out;
}
}  // namespace

// A texture page inside a game-data image, made by the TXTR reader, decoded by
// the back end through the decoder hooks and drawn through its TPAG entry.
TEST(GLFrame, GameDataPageDecodesAndDraws) {
    KN_REQUIRE_GRAPHICS();
    const std::vector<uint8_t> png = LoadFixture("png_grey.png");
    const std::vector<uint8_t> want = LoadFixture("png_grey.rgba");
    ASSERT_FALSE(png.empty());
    std::vector<uint8_t> image(128, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&image[at], &v, 4); };
    auto put16 = [&](size_t at, int16_t v) { std::memcpy(&image[at], &v, 2); };
    put32(0, 1);   // TPAG: one entry at 8
    put32(4, 8);
    const int16_t tpe[11] = {0, 0, 16, 12, 0, 0, 16, 12, 16, 12, 0};
    std::memcpy(&image[8], tpe, sizeof tpe);
    put32(40, 1);  // TXTR: one record at 48
    put32(44, 48);
    put32(48 + 8, uint32_t(png.size()));
    put16(48 + 12, 16);
    put16(48 + 16, 12);
    put32(48 + 24, 128);
    image.insert(image.end(), png.begin(), png.end());
    ASSERT_TRUE(TPAG_LoadChunk(&image[0], 8, image.data(), image.size()));
    ASSERT_TRUE(Texture_LoadChunk(&image[40], 8, image.data(), image.size()));
    TPageEntry* entry = TPAG_Get(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->texture, Texture_PageId(0));

    GR_View_SetRect(0, 0, kW, kH, 0);
    GR_Draw_Clear(kBlack);
    GR_SetAlpha(1);
    ASSERT_TRUE(GR_TPE_Draw(entry, 0, 0));
    Frame f;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            uint32_t ref;
            std::memcpy(&ref, &want[size_t(y * 16 + x) * 4], 4);
            ASSERT_EQ(f(x, y), ref) << x << "," << y;
        }
    EXPECT_EQ(f(16, 0), kBlack);
    GR_Texture_Free(entry->texture);
    TexturePages_Clear();
}
