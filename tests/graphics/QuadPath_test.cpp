// Textured quads sent as four vertices through the batch's shared quad
// indices, and batches streamed through GL buffers, must draw the very pixels
// of six-vertex lists drawn from client memory: each scene is drawn every way
// through the real GL back end and read back.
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
#include "room/Room_Draw.h"
#include "room/Room_Tilemap.h"
#include "sprite/Background_Class.h"

// Xlib's macros clash with test code: include it last.
#include "../common/GLPbuffer.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace quadpath_test {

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

// The scene as six-vertex lists (a null GR_AllocQuads) from client memory,
// against the scene through the quad indices and as lists, each from client
// memory and streamed both ways, compared byte for byte; the first differing
// pixel is named.
void ExpectSamePixels(const char* what, const std::function<void()>& scene) {
    SCOPED_TRACE(what);
    const AllocQuadsFn quads = GR_AllocQuads;
    const Graphics::VertexStream initial = Graphics::GetVertexStream();
    ASSERT_NE(GR_QuadTarget(), nullptr);
    Graphics::SetVertexStream(Graphics::VertexStream::Client);
    GR_AllocQuads = nullptr;
    const std::vector<uint8_t> lists = DrawFrame(scene);
    GR_AllocQuads = quads;
    // The scene must have drawn something, or the comparison proves nothing.
    bool drawn = false;
    for (size_t i = 0; i < lists.size() && !drawn; i += 4) drawn = std::memcmp(&lists[i], "\x10\x20\x30", 3) != 0;
    EXPECT_TRUE(drawn);
    const struct {
        Graphics::VertexStream mode;
        const char* name;
    } modes[] = {{Graphics::VertexStream::Client, "client"},
                 {Graphics::VertexStream::Map, "mapped buffer"},
                 {Graphics::VertexStream::SubData, "buffer sub-data"}};
    for (const auto& m : modes)
        for (bool asQuads : {true, false}) {
            if (m.mode == Graphics::VertexStream::Client && !asQuads) continue;  // the reference itself
            SCOPED_TRACE(std::string(m.name) + (asQuads ? ", quads" : ", lists"));
            Graphics::SetVertexStream(m.mode);
            if (!asQuads) GR_AllocQuads = nullptr;
            const std::vector<uint8_t> got = DrawFrame(scene);
            GR_AllocQuads = quads;
            ASSERT_EQ(got.size(), lists.size());
            for (size_t i = 0; i < got.size(); i += 4) {
                if (std::memcmp(&got[i], &lists[i], 4) != 0) {
                    const int p = int(i / 4);
                    ADD_FAILURE() << "pixel (" << p % kW << ", " << p / kW << ") differs";
                    break;
                }
            }
        }
    Graphics::SetVertexStream(initial);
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

// Makes set a tile set over the 16 x 16 texture id: square tiles of side
// `tile`, count tiles of one frame each, frames from the table.
void SetUpTiles(CBackground& set, int id, int tile, const uint32_t* frames, int count) {
    set.m_texture = id;
    set.m_width = set.m_height = 16;
    set.m_tileWidth = set.m_tileHeight = tile;
    set.m_tileColumns = 16 / tile;
    set.m_framesPerTile = 1;
    set.m_tileCount = count;
    set.m_frameTable = frames;
}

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

TEST_F(QuadPath, PartsAndTilesCutAlongTheOtherDiagonalMatchTheListPath) {
    // A part of a trimmed page entry, clipped and rotated, and tiles of a
    // tile set in every transform at fractional places: each is cut along
    // its top-right to bottom-left diagonal. Corner ids give a part's corners
    // colours no plane holds, so that the diagonal shows in its pixels.
    for (bool smooth : {false, true}) {
        GR_Texture_SetInterpolation(smooth);
        ExpectSamePixels(smooth ? "parts, smooth" : "parts, nearest", [&] {
            GR_SetAlpha(1);
            g_CornerIdEnabled = true;
            TPageEntry entry = {2, 1, 12, 13, 1, 2, 12, 13, 16, 16, int16_t(id)};
            EXPECT_TRUE(GR_TPE_DrawPart(&entry, 0xFFFFFF, 0, 0, 9, 11, 3.5f, 2.25f, 1.6f, 1.3f, 0, 1));
            EXPECT_TRUE(GR_TPE_DrawPart(&entry, 0x40C0FF, 2, 3, 10, 8, 40.3f, 8.6f, -1.2f, 1.7f, 0.7f, 0.8f));
            EXPECT_TRUE(GR_TPE_DrawPart(&entry, 0xFFFFFF, 1, 1, 12, 12, 20, 40, 1.5f, -1.5f, -2.6f, 1));
            EXPECT_TRUE(GR_TPE_DrawPart(&entry, 0x808080, 0, 0, 16, 16, 2, 30, 2.1f, 2.1f, 0.2f, 1));
            g_CornerIdEnabled = false;
            EXPECT_TRUE(GR_Texture_DrawPart(id, 0xFF8080, 3, 2, 9, 9, 50.5f, 30.25f, 1.4f, 1.4f, 1.1f, 0.9f));
        });
        ExpectSamePixels(smooth ? "tiles, smooth" : "tiles, nearest", [&] {
            static const uint32_t frames[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
            CBackground set;
            SetUpTiles(set, id, 4, frames, 16);
            const VisibleRect r{0, 0, float(kW), float(kH)};
            const uint32_t transforms[8] = {0,
                                            kTileMirrorBit,
                                            kTileFlipBit,
                                            kTileRotateBit,
                                            kTileMirrorBit | kTileFlipBit,
                                            kTileMirrorBit | kTileRotateBit,
                                            kTileFlipBit | kTileRotateBit,
                                            kTileTransformBits};
            for (int i = 0; i < 48; ++i)
                Tile_Draw(&r, &set, uint32_t(1 + i % 15) | transforms[i % 8], 0, 1.3f + float(i % 8) * 7.6f,
                          2.7f + float(i / 8) * 7.3f, 0);
            set.m_texture = -1;  // the fixture frees the texture
        });
    }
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

TEST_F(QuadPath, EachDrawCutsItsQuadAlongItsOwnDiagonal) {
    // The six vertices a capture sees, as corners of the quad from (1, 2) to
    // (17, 18): sprites cut from top left to bottom right, parts and tiles
    // from top right to bottom left, each triangle in its own order.
    static std::vector<Vertex_PosColourUV> seen;
    const AllocVertsFn batch = GR_AllocVerts;
    GR_AllocVerts = [](int, CDeviceTexture*, int, int count) -> void* {
        seen.resize(size_t(count));
        return seen.data();
    };
    static const uint32_t frames[2] = {0, 1};
    CBackground set;
    SetUpTiles(set, id, 16, frames, 2);
    const VisibleRect r{0, 0, float(kW), float(kH)};
    TPageEntry entry = {0, 0, 16, 16, 0, 0, 16, 16, 16, 16, int16_t(id)};
    const struct {
        const char* what;
        std::function<void()> draw;
        const char* corners;
    } cases[] = {
        {"sprite", [&] { GR_Texture_Draw(id, 1, 2); }, "TL TR BR BR BL TL"},
        {"part", [&] { GR_TPE_DrawPart(&entry, 0xFFFFFF, 0, 0, 16, 16, 1, 2, 1, 1, 0, 1); }, "TL TR BL TR BR BL"},
        {"tile", [&] { Tile_Draw(&r, &set, 1, 0, 1, 2, 0); }, "TL TR BL BL TR BR"},
    };
    for (const auto& c : cases) {
        seen.clear();
        c.draw();
        std::string corners;
        for (const Vertex_PosColourUV& v : seen) {
            if (!corners.empty()) corners += ' ';
            corners += v.y == 2 ? 'T' : v.y == 18 ? 'B' : '?';
            corners += v.x == 1 ? 'L' : v.x == 17 ? 'R' : '?';
        }
        EXPECT_EQ(corners, c.corners) << c.what;
    }
    GR_AllocVerts = batch;
    set.m_texture = -1;  // the fixture frees the texture
}

}  // namespace quadpath_test
