// Nine-slice layout with the batch captured: columns at every width (wide,
// narrower than both margins, narrower than one), mirroring without a change
// of winding, repeated, mirrored, once and hidden cells, a trimmed frame, and
// the cache reused until something changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "core/Matrix44.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/NineSlice.h"
#include "sprite/Sprite_Class.h"
#include "../common/VertexCapture.h"
#include "SpriteTestUtil.h"

using namespace spritetest;

namespace {

std::vector<kntest::CapturedBatch>& g_batches = kntest::g_capturedBatches;
std::vector<uint8_t>& g_memory = kntest::g_capturedMemory;

class NineSlice : public ::testing::Test {
protected:
    void SetUp() override {
        GR_InstallDeviceHooks();
        GR_Texture_FreeAll();
        saved = GR_AllocVerts;
        GR_AllocVerts = kntest::CaptureVerts;
        g_batches.clear();
        g_memory.clear();
        g_memory.reserve(1 << 20);
        std::vector<uint8_t> px(64 * 64 * 4, 0xFF);
        page = GR_Texture_CreateFromData(64, 64, px.data(), uint32_t(px.size()), 6);
        GR_SetDepth(0);
        Matrix44 identity;
        std::memset(identity.m, 0, sizeof identity.m);
        identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1;
        Graphics::SetMatrix(2, identity.m);
        GR_View_SetRect(0, 0, 640, 480, 0);
        g_NoCulling = true;

        // One 32 x 32 frame at the page's top-left, origin (0, 0).
        const uint32_t entry = img.Entry(0, 0, 32, 32, int16_t(page));
        SpriteHeader h;
        h.name = "spr_panel";
        h.width = h.height = 32;
        h.right = h.bottom = 31;
        const uint32_t name = img.Str(h.name);
        img.Align();
        const uint32_t rec = img.Size();
        WriteHeader(img, h, name, 1);
        img.U32(entry);
        img.U32(0);
        ASSERT_TRUE(sprite.LoadFromChunk(rec, SpriteLoadContext{img.bytes.data(), img.Size(), false}));
        ns = NineSlice_Create();
        ns->left = ns->top = ns->right = ns->bottom = 8;
        ns->enabled = true;
        sprite.SetNineSliceData(ns);
    }
    void TearDown() override {
        sprite.SetNineSliceData(nullptr);
        GR_AllocVerts = saved;
        sprite.Reset();
        GR_Texture_FreeAll();
        g_NoCulling = false;
    }
    const Vertex_PosColourUV* V(size_t batch) const {
        return reinterpret_cast<const Vertex_PosColourUV*>(g_memory.data() + g_batches.at(batch).offset);
    }
    // The distinct x of a batch's vertices.
    std::vector<float> Xs(size_t batch) const {
        std::set<float> xs;
        for (int i = 0; i < g_batches.at(batch).count; ++i) xs.insert(V(batch)[i].x);
        return {xs.begin(), xs.end()};
    }
    // Twice the signed area of triangle t of a batch.
    float Winding(size_t batch, int t) const {
        const Vertex_PosColourUV* v = V(batch) + 3 * t;
        return (v[1].x - v[0].x) * (v[2].y - v[0].y) - (v[2].x - v[0].x) * (v[1].y - v[0].y);
    }
    AllocVertsFn saved = nullptr;
    int page = -1;
    Image img;
    CSprite sprite;
    CNineSliceData* ns = nullptr;
};

TEST_F(NineSlice, StretchedColumnsAtEveryWidth) {
    struct Case {
        float width;
        std::vector<float> columns;
    };
    // Wide: the 16-pixel centre covers 8..56 (factor 3). Narrower than both
    // margins: 8 + 4, no centre. Narrower than the left margin: 4, nothing else.
    for (const Case& c : {Case{64, {100, 108, 156, 164}}, Case{12, {100, 108, 112}}, Case{4, {100, 104}}}) {
        g_batches.clear();
        g_memory.clear();
        sprite.DrawStretched(0, 0xFFFFFF, 100, 50, c.width, 32, 1);
        ASSERT_EQ(g_batches.size(), 1u) << c.width;
        EXPECT_EQ(g_batches[0].count, 54) << c.width;  // nine cells, empty ones too
        EXPECT_EQ(Xs(0), c.columns) << c.width;
        // Rows stay as they were; u follows the source columns actually used
        // (the first triangle is top-left, top-right, bottom-left).
        EXPECT_FLOAT_EQ(V(0)[0].y, 50);
        EXPECT_FLOAT_EQ(V(0)[0].u, 0);
        EXPECT_FLOAT_EQ(V(0)[1].u, std::min(c.width, 8.0f) / 64) << c.width;
    }
}

TEST_F(NineSlice, NegativeWidthMirrorsWithTheSameWinding) {
    sprite.Draw(0xFFFFFF, 0, 100, 50, 2, 1, 0, 1);
    sprite.Draw(0xFFFFFF, 0, 100, 50, -2, 1, 0, 1);
    ASSERT_EQ(g_batches.size(), 2u);
    EXPECT_EQ(Xs(1), (std::vector<float>{36, 44, 92, 100}));
    for (int t = 0; t < 18; ++t) {
        const float a = Winding(0, t), b = Winding(1, t);
        if (a != 0) {
            EXPECT_EQ(a > 0, b > 0) << t;
        }
    }
    // Alpha and colour go into every vertex.
    g_batches.clear();
    g_memory.clear();
    sprite.Draw(0x123456, 0, 0, 0, 1, 1, 0, 0.5f);
    EXPECT_EQ(V(0)[53].colour, 0x7F123456u);
}

// The quads of the cache's top row between x 8 and 48: x0, x1 and the u at
// each end, in x order.
struct TopQuad {
    float x0, x1, u0, u1;
};
std::vector<TopQuad> TopEdge(const CNineSliceData* ns) {
    std::vector<TopQuad> out;
    for (int q = 0; q < ns->vertexCount / 6; ++q) {
        const float* p = ns->positions + 12 * q;
        const float* uv = ns->uvs + 12 * q;
        TopQuad t{1e9f, -1e9f, 0, 0};
        float y0 = 1e9f;
        for (int k = 0; k < 6; ++k) {
            y0 = std::min(y0, p[2 * k + 1]);
            if (p[2 * k] < t.x0) t.x0 = p[2 * k], t.u0 = uv[2 * k];
            if (p[2 * k] > t.x1) t.x1 = p[2 * k], t.u1 = uv[2 * k];
        }
        if (y0 == 0 && t.x0 >= 8 && t.x1 <= 48) out.push_back(t);
    }
    std::sort(out.begin(), out.end(), [](const TopQuad& a, const TopQuad& b) { return a.x0 < b.x0; });
    return out;
}

TEST_F(NineSlice, RepeatedMirroredOnceAndHiddenCells) {
    // Only the top edge repeats: 16 source pixels over 40 give 16, 16 and 8,
    // the last cut to half its texture width.
    ns->tileModes[1] = NINESLICE_REPEAT;
    ns->dirty = true;
    sprite.DrawStretched(0, 0xFFFFFF, 0, 0, 56, 32, 1);
    EXPECT_EQ(ns->vertexCount, 6 * (8 + 3));  // eight stretched cells and three tiles
    std::vector<TopQuad> t = TopEdge(ns);
    ASSERT_EQ(t.size(), 3u);
    const float a = 8.0f / 64, b = 24.0f / 64, half = 16.0f / 64;
    const float want[3][4] = {{8, 24, a, b}, {24, 40, a, b}, {40, 48, a, half}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(t[i].x0, want[i][0]) << i;
        EXPECT_FLOAT_EQ(t[i].x1, want[i][1]) << i;
        EXPECT_FLOAT_EQ(t[i].u0, want[i][2]) << i;
        EXPECT_FLOAT_EQ(t[i].u1, want[i][3]) << i;
    }

    // Mirror: every second tile runs its u backwards.
    ns->tileModes[1] = NINESLICE_MIRROR;
    ns->dirty = true;
    sprite.DrawStretched(0, 0xFFFFFF, 0, 0, 56, 32, 1);
    t = TopEdge(ns);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_FLOAT_EQ(t[0].u0, a);
    EXPECT_FLOAT_EQ(t[1].u0, b);
    EXPECT_FLOAT_EQ(t[1].u1, a);
    EXPECT_FLOAT_EQ(t[2].u0, a);

    // Once: one tile at the source size; hidden centre: a hole.
    ns->tileModes[1] = NINESLICE_ONCE;
    ns->tileModes[4] = NINESLICE_HIDDEN;
    ns->dirty = true;
    sprite.DrawStretched(0, 0xFFFFFF, 0, 0, 56, 32, 1);
    EXPECT_EQ(ns->vertexCount, 6 * 8);
    t = TopEdge(ns);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FLOAT_EQ(t[0].x1, 24);
}

TEST_F(NineSlice, TrimmedFrameLeavesEmptyMarginsInEveryTile) {
    // The frame's first 12 columns are trimmed away on the page: the top
    // edge's 16-pixel source cell (8..24) starts 4 pixels before the crop.
    TPageEntry* e = sprite.m_frameEntries[0];
    e->xOffset = 12;
    e->cropWidth = e->width = 20;
    ns->tileModes[1] = NINESLICE_REPEAT;
    ns->dirty = true;
    sprite.DrawStretched(0, 0xFFFFFF, 0, 0, 56, 32, 1);
    std::vector<std::pair<float, float>> tiles;
    for (int q = 0; q < ns->vertexCount / 6; ++q) {
        const float* p = ns->positions + 12 * q;
        const float y0 = std::min({p[1], p[3], p[5]}), y1 = std::max({p[1], p[3], p[5]});
        const float x0 = std::min({p[0], p[2], p[4]}), x1 = std::max({p[0], p[2], p[4]});
        if (y0 == 0 && y1 == 8 && x0 >= 8 && x1 <= 48) tiles.push_back({x0, x1});
    }
    std::sort(tiles.begin(), tiles.end());
    EXPECT_EQ(tiles, (std::vector<std::pair<float, float>>{{12, 24}, {28, 40}, {44, 48}}));
}

TEST_F(NineSlice, TheCacheIsReusedUntilSomethingChanges) {
    ns->tileModes[4] = NINESLICE_REPEAT;
    sprite.DrawStretched(0, 0xFFFFFF, 0, 0, 64, 64, 1);
    float* const before = ns->positions;
    const int count = ns->vertexCount;
    ns->positions[0] = 1234;  // a rebuild would overwrite it
    sprite.DrawStretched(0, 0xFFFFFF, 10, 10, 64, 64, 1);
    EXPECT_EQ(ns->positions[0], 1234);
    ns->enabled = true;  // "enabled" is no layout change
    sprite.DrawStretched(0, 0xFFFFFF, 10, 10, 64, 64, 1);
    EXPECT_EQ(ns->positions[0], 1234);
    sprite.DrawStretched(0, 0xFFFFFF, 10, 10, 64, 48, 1);
    EXPECT_NE(ns->positions[0], 1234);
    EXPECT_NE(ns->vertexCount, count);
    (void)before;
    // Rotated: the cached triangles turn about the origin.
    g_batches.clear();
    g_memory.clear();
    sprite.Draw(0xFFFFFF, 0, 100, 100, 1, 1, 90, 1);
    ASSERT_FALSE(g_batches.empty());
    for (int i = 0; i < g_batches[0].count; ++i) {
        EXPECT_GE(V(0)[i].x, 100 - 0.01f);
        EXPECT_LE(V(0)[i].y, 100 + 0.01f);
    }
}

// Collision boxes under scale: borders keep their size, a scale below the
// borders stays inside the scaled image, mirrors swap the edges.
TEST_F(NineSlice, LocalBoxesMapThroughTheSlices) {
    struct Case {
        float box[4];
        int originX;
        float xs, ys;
        bool integer;
        float want[4];
    };
    const Case cases[] = {
        {{0, 0, 31, 31}, 0, 2, 1, false, {0, 0, 64, 32}},
        {{0, 0, 31, 31}, 0, 2, 1, true, {0, 0, 64, 32}},
        {{0, 0, 31, 31}, 0, 0.25f, 1, false, {0, 0, 8, 32}},
        {{4, 4, 27, 27}, 0, 2, 1, false, {4, 4, 60, 28}},
        {{4, 4, 27, 27}, 16, -2, 1, false, {-28, 4, 28, 28}},
    };
    for (const Case& c : cases) {
        std::memcpy(sprite.m_bbox, c.box, sizeof c.box);
        sprite.m_originX = c.originX;
        float out[4];
        sprite.GetLocalBox(c.xs, c.ys, c.integer, out);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], c.want[i]) << i << " case box " << c.box[0] << " xs " << c.xs;
    }
    // Disabled: the plain scaled box.
    ns->enabled = false;
    const float box[4] = {4, 4, 27, 27};
    std::memcpy(sprite.m_bbox, box, sizeof box);
    sprite.m_originX = 0;
    float out[4];
    sprite.GetLocalBox(2, 1, false, out);
    EXPECT_FLOAT_EQ(out[0], 8);
    EXPECT_FLOAT_EQ(out[2], 56);
}

}  // namespace
