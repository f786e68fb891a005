// Textured quads sent as four vertices through the batch's shared quad
// indices must draw the very pixels of the six-vertex lists they replace:
// each scene is drawn both ways through the real GL back end and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/MemoryManager.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "linux/Graphics_FunctionsM.h"

// Xlib's macros clash with test code: include it last.
#include "../common/GLPbuffer.h"

namespace {

constexpr int kW = kntest::kGLW, kH = kntest::kGLH;

// A frame drawn by `scene`, read back whole.
std::vector<uint8_t> DrawFrame(const std::function<void()>& scene) {
    EXPECT_TRUE(Start_Frame());
    GR_View_SetRect(0, 0, kW, kH, 0);
    GR_Draw_Clear(0xFF102030u);
    scene();
    kntest::GLFrame f;
    std::vector<uint8_t> px(f.px, f.px + size_t(kW) * kH * 4);
    EXPECT_TRUE(End_Frame(false));
    return px;
}

// The scene through the quad indices, then through six-vertex lists (a null
// GR_AllocQuads), compared byte for byte; the first differing pixel is named.
void ExpectSamePixels(const char* what, const std::function<void()>& scene) {
    SCOPED_TRACE(what);
    const AllocQuadsFn quads = GR_AllocQuads;
    ASSERT_NE(GR_QuadTarget(), nullptr);
    const std::vector<uint8_t> indexed = DrawFrame(scene);
    GR_AllocQuads = nullptr;
    const std::vector<uint8_t> lists = DrawFrame(scene);
    GR_AllocQuads = quads;
    ASSERT_EQ(indexed.size(), lists.size());
    for (size_t i = 0; i < indexed.size(); i += 4) {
        if (std::memcmp(&indexed[i], &lists[i], 4) != 0) {
            const int p = int(i / 4);
            FAIL() << "pixel (" << p % kW << ", " << p / kW << ") differs";
        }
    }
    // The scene must have drawn something, or the comparison proves nothing.
    bool drawn = false;
    for (size_t i = 0; i < indexed.size() && !drawn; i += 4) drawn = std::memcmp(&indexed[i], "\x10\x20\x30", 3) != 0;
    EXPECT_TRUE(drawn);
}

struct QuadPath : ::testing::Test {
    int id = -1;
    void SetUp() override {
        KN_REQUIRE_GRAPHICS();
        // 16 x 16 texels all different, so that any change of interpolation
        // or of which triangle covers a pixel shows.
        uint32_t tex[256];
        for (int i = 0; i < 256; ++i) tex[i] = 0xFF000000u | uint32_t(i * 0x010307u + 0x203040u);
        id = GR_Texture_CreateFromData(16, 16, tex, sizeof tex, 6);
        ASSERT_GE(id, 0);
    }
    void TearDown() override {
        GR_Texture_SetInterpolation(false);
        if (id >= 0) GR_Texture_Free(id);
    }
};

}  // namespace

TEST_F(QuadPath, SpritesRotatedScaledFlippedAndBlendedMatchTheListPath) {
    for (bool smooth : {false, true}) {
        GR_Texture_SetInterpolation(smooth);
        ExpectSamePixels(smooth ? "smooth" : "nearest", [&] {
            GR_SetAlpha(1);
            EXPECT_TRUE(GR_Texture_Draw(id, 1.5f, 2.25f));
            EXPECT_TRUE(GR_Texture_DrawExt(id, 0xFFFFFF, 8, 8, 32, 24, 1.7f, 0.8f, 0.61f, 1));
            EXPECT_TRUE(GR_Texture_DrawExt(id, 0x80FF40, 8, 8, 50.3f, 10.6f, -1.3f, 1.1f, -2.2f, 0.7f));  // flipped
            EXPECT_TRUE(GR_Texture_DrawExt(id, 0xFFFFFF, 0, 0, 10, 44, 2, -1.5f, 0, 1));                 // upside down
            EXPECT_TRUE(GR_Texture_DrawGeneral(id, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 2, 3, 9, 11, 40.2f, 30.1f,
                                               1.4f, 1.2f, 0.3f, 0.9f));
            TPageEntry entry = {2, 1, 12, 13, 1, 2, 12, 13, 16, 16, int16_t(id)};
            EXPECT_TRUE(GR_TPE_DrawExt(&entry, 0xFFFFFF, 8, 8, 20, 12, 1.25f, 1.25f, 3.0f, 0.8f));
            EXPECT_TRUE(GR_TPE_DrawPos(&entry, 0xFFFFFF, 3, 30, 20, 26, 24, 46, 1, 40, 1));
            EXPECT_TRUE(GR_TPE_DrawGeneral(&entry, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808080, 3, 1, 9, 14, 44.5f, 2.5f,
                                           1.5f, 1, -0.4f, 1));
            GR_DrawQuad(nullptr, 0xFF0000FFu, 0xFF00FF00u, 0x80FF0000u, 0xFFFFFFFFu, 58, 40, 63, 41, 62, 47, 57, 46, 0,
                        0, 1, 1);
        });
    }
}

TEST_F(QuadPath, TiledBackgroundsAndBatchesOverTheLimitMatchTheListPath) {
    ExpectSamePixels("tiled", [&] {
        GR_SetAlpha(1);
        TPageEntry entry = {1, 1, 7, 5, 1, 1, 7, 5, 9, 7, int16_t(id)};
        EXPECT_TRUE(GR_TPE_DrawTiled(&entry, true, true, 0xFFFFFF, 0, 0, 3.3f, -2.6f, 1, 1, 1));
        EXPECT_TRUE(GR_TPE_DrawTiled(&entry, true, false, 0x4080FF, 0, 0, -5, 20, 2, 2, 0.6f));
    });
    // Far more quads than one batch holds, blended so that their order and
    // every overlap count: the split between batches must not show.
    ExpectSamePixels("many", [&] {
        GR_SetBlendMode(1);
        for (int i = 0; i < 9000; ++i) {
            const float a = float(i) * 0.37f;
            EXPECT_TRUE(GR_Texture_DrawExt(id, 0xFFFFFF, 8, 8, 32 + 28 * std::sin(a), 24 + 20 * std::cos(a * 1.3f),
                                           0.3f + float(i % 7) * 0.05f, 0.25f, a * 57.0f, 0.03f));
        }
        GR_SetBlendMode(0);
    });
}

TEST_F(QuadPath, CapturesStillSeeSixVerticesAQuad) {
    // With a capture standing in for the batch, quads reach it as lists.
    static std::vector<uint8_t> seen;
    static int kinds = 0;
    seen.clear();
    const AllocVertsFn batch = GR_AllocVerts;
    GR_AllocVerts = [](int kind, CDeviceTexture*, int, int count) -> void* {
        kinds = kind;
        seen.resize(size_t(count) * sizeof(Vertex_PosColourUV));
        return seen.data();
    };
    EXPECT_EQ(GR_QuadTarget(), nullptr);
    EXPECT_TRUE(GR_Texture_Draw(id, 1, 2));
    GR_AllocVerts = batch;
    EXPECT_EQ(kinds, 4);
    ASSERT_EQ(seen.size(), 6 * sizeof(Vertex_PosColourUV));
    Vertex_PosColourUV v[6];
    std::memcpy(v, seen.data(), sizeof v);
    EXPECT_EQ(v[0].x, 1);
    EXPECT_EQ(v[0].y, 2);
    EXPECT_EQ(v[2].x, 17);
    EXPECT_EQ(v[2].y, 18);
    EXPECT_EQ(v[4].x, 1);
    EXPECT_EQ(v[4].y, 18);
    EXPECT_EQ(std::memcmp(&v[2], &v[3], sizeof v[2]), 0);
    EXPECT_EQ(std::memcmp(&v[0], &v[5], sizeof v[0]), 0);
}
