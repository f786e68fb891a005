// Vector sprites in process: the block reader on blocks laid out by hand
// (header forms, mesh counts per version, bounds, damaged and cut blocks),
// run-length masks, gradient texels against the integer mix, and the
// vertices one draw submits (the point-count limit, clip masks drawn twice,
// hidden and foreign items).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../common/CaptureConsole.h"
#include "../common/VertexCapture.h"
#include "GameWriter_Vector.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Vector.h"

namespace {

struct Words {
    std::vector<uint8_t> b;
    Words& U(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Words& F(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return U(u);
    }
};

// A timeline of one empty frame with the given bounds (twips) and no masks.
void EmptyTimeline(Words& w, float l = 0, float r = 0, float t = 0, float b = 0) {
    w.U(0).U(1).F(l).F(r).F(t).F(b).U(0).U(0).U(0);
    w.U(0).F(0).F(0).F(0).F(0);
}

std::unique_ptr<CVectorData> Read(const std::vector<uint8_t>& b, const char** why = nullptr) {
    return Vector_ReadBlock(b.data(), b.size(), why);
}

std::vector<uint8_t> Block(const std::string& text) {
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_TRUE(kngw::BuildVectorBlock(text, ".", &out, &err)) << err;
    return out;
}

}  // namespace

TEST(VectorBlock, HeaderForms) {
    // Table word 0: version 4, the item count at once.
    Words v4;
    v4.U(0).U(1).U(7).U(41);  // one item of kind 7, id 41: nothing follows
    EmptyTimeline(v4);
    auto d = Read(v4.b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version, 4);
    ASSERT_EQ(d->items.size(), 1u);
    EXPECT_EQ(d->items[0].kind, 7);
    EXPECT_EQ(d->items[0].id, 41);

    // 0x80000010 with version 8: 16 bytes of tables after the version word;
    // a bitmap then names a frame entry and carries no pixels.
    Words v8;
    v8.U(0x80000010u).U(8);
    for (int i = 0; i < 4; ++i) v8.U(0xDEADBEEF);
    v8.U(1).U(2).U(9).U(3).U(16).U(16).U(5);  // bitmap id 9, type 3, 16 x 16, frame entry 5
    EmptyTimeline(v8);
    d = Read(v8.b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version, 8);
    ASSERT_EQ(d->items.size(), 1u);
    EXPECT_EQ(d->items[0].kind, VECTOR_ITEM_BITMAP);
    EXPECT_EQ(d->items[0].frameEntry, 5);
    EXPECT_EQ(d->items[0].textureId, -1);
    EXPECT_EQ(d->timeline.frames.size(), 1u);
}

TEST(VectorBlock, MeshCountsFollowTheVersion) {
    // Every stored count is 1; the reader must take exactly the arrays of
    // the counts its version stores, or the timeline after them misreads.
    struct Case {
        int version, counts;
    } cases[] = {{4, 5}, {5, 7}, {6, 9}, {7, 9}, {8, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Words w;
        if (c.version == 4) w.U(0);
        else w.U(0x80000000u).U(uint32_t(c.version));
        w.U(1).U(1).U(3).U(0).U(0).U(0).U(0).U(1);  // shape id 3, four words, one group
        w.U(0).U(0).U(1);                           // no fills, no lines, one mesh
        w.U(0).U(0xFFFFFFFFu).U(0xFFFFFFFFu);       // kept word, no fill, no line
        for (int i = 0; i < c.counts; ++i) w.U(1);
        static constexpr int kWords[9] = {2, 2, 3, 2, 3, 2, 2, 2, 2};
        for (int i = 0; i < c.counts; ++i)
            for (int k = 0; k < kWords[i]; ++k) w.U(0);
        EmptyTimeline(w, 0, 640, 0, 480);
        auto d = Read(w.b);
        ASSERT_TRUE(d);
        const VectorMesh& m = d->items[0].groups[0].meshes[0];
        EXPECT_EQ(m.FillPointCount(), 1);
        EXPECT_EQ(m.fillTriangles.size(), 3u);
        EXPECT_EQ(m.lineTriangles.size(), 3u);
        EXPECT_EQ(m.fillFringe.size(), c.counts >= 7 ? 2u : 0u);
        EXPECT_EQ(m.fillFringeVectors.size(), c.counts >= 7 ? 2u : 0u);
        EXPECT_EQ(m.lineFringe.size(), c.counts >= 9 ? 2u : 0u);
        EXPECT_EQ(m.lineFringeVectors.size(), c.counts >= 9 ? 2u : 0u);
        ASSERT_EQ(d->timeline.frames.size(), 1u);
        EXPECT_FLOAT_EQ(d->timeline.bounds[1], 32.0f);
        EXPECT_FLOAT_EQ(d->timeline.bounds[3], 24.0f);
    }
}

TEST(VectorBlock, EveryCutOfABlockFailsCleanly) {
    const std::vector<uint8_t> full = Block(
        "version 8\nshape 1\n  solid FF0000FF\n  gradient radial 1 0 0 0 1 0 0:FF0000FF 255:0000FFFF\n"
        "  line 00FF00FF\n  mesh 0 0\n    rect 0 0 200 200\n    outline 0 0 200 200 20\n  end\nend\n"
        "bounds 0 400 0 400\nsize 4 4\nframe 0 400 0 400\n  place 0 1 clip 3\n  place 0 2\nend\n"
        "mask\n#..#\n.##.\n.##.\n#..#\nend\n");
    ASSERT_TRUE(Read(full));
    for (size_t cut = 0; cut < full.size(); ++cut) {
        std::vector<uint8_t> part(full.begin(), full.begin() + ptrdiff_t(cut));
        const char* why = nullptr;
        EXPECT_FALSE(Read(part, &why)) << "cut at " << cut;
        EXPECT_NE(why, nullptr);
    }
}

TEST(VectorBlock, HugeCountsAndBadIndices) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
    } cases[] = {
        {"item count", {0, 0x7FFFFFFF}},
        {"negative item count", {0, 0xFFFFFFFF}},
        {"style groups", {0, 1, 1, 1, 0, 0, 0, 0, 0x40000000}},
        {"mesh count", {0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0x10000000}},
        {"gradient records", {0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7FFFFFFF}},
        {"mesh point count", {0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0x7FFFFFFF, 0, 0, 0, 0}},
        {"bitmap lengths", {0, 1, 2, 1, 1, 1, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"frame count", {0, 0, 0, 0x7FFFFFFF, 0, 0, 0, 0, 0, 0, 0}},
        {"object count", {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x7FFFFFFF, 0, 0, 0, 0}},
        {"mask length", {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0xFFFFFFF0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Words w;
        for (uint32_t v : c.words) w.U(v);
        EXPECT_FALSE(Read(w.b));
    }
    // Indices past their points drop that list only.
    auto d = Read(Block("shape 1\n  solid FF0000FF\n  line 00FF00FF\n  mesh 0 0\n"
                        "    points 0 0 10 0 10 10\n    triangles 0 1 3\n"
                        "    linepoints 0 0 1 1 2 2\n    linetriangles 0 1 2\n"
                        "    fringe 0 5\n    fringevectors 1 1 1 1 1 1\n  end\nend\n"));
    ASSERT_TRUE(d);
    const VectorMesh& m = d->items[0].groups[0].meshes[0];
    EXPECT_TRUE(m.fillTriangles.empty());
    EXPECT_TRUE(m.fillFringe.empty());
    EXPECT_EQ(m.lineTriangles.size(), 3u);
}

TEST(VectorBlock, RunLengthMasks) {
    struct Case {
        std::vector<uint8_t> runs;
        int width, height;
        std::vector<uint8_t> mask;
    } cases[] = {
        // 0x85 is six set bits, 0x00 one clear bit.
        {{0x85, 0x00, 0x80}, 8, 1, {0xFD}},
        // Rows of width 5 take exactly five bits; the spare bits stay 0.
        {{0x86, 0x02, 0x80}, 5, 2, {0xF8, 0xC0}},
        // Runs past the mask's end are cut; a short stream leaves the rest clear.
        {{0xFF}, 3, 2, {0xE0, 0xE0}},
        {{0x81}, 4, 2, {0xC0, 0x00}},
        // A row wider than a byte.
        {{0x8A}, 10, 1, {0xFF, 0xC0}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.mask.size(), 0xAA);
        Vector_DecodeRLE(c.runs.data(), uint32_t(c.runs.size()), c.width, c.height, out.data());
        EXPECT_EQ(out, c.mask) << c.width << "x" << c.height;
    }
}

TEST(VectorBlock, SpriteSizeBoxAndMasks) {
    // Without masks the size is the bounds' right and bottom (twips 640 and
    // 480: 32 x 24) and a file sprite collides by box.
    CSprite a;
    std::vector<uint8_t> b = Block("bounds 0 640 0 480\nframe\nend\nframe\nend\n");
    ASSERT_TRUE(a.LoadVectorData(b.data(), b.size(), 3, 4, {}));
    EXPECT_EQ(a.m_type, SPRITE_VECTOR);
    EXPECT_EQ(a.m_width, 32);
    EXPECT_EQ(a.m_height, 24);
    EXPECT_EQ(a.m_frameCount, 2);
    EXPECT_EQ(a.m_collisionKind, SPRITE_COLLISION_BOX);
    const float box[4] = {0, 0, 32, 24};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(a.m_bbox[i], box[i]);
    EXPECT_EQ(a.m_originX, 3);
    // Farthest corner (32, 24) from (3, 4): sqrt(29^2 + 20^2) = 35.2, truncated.
    EXPECT_EQ(a.m_maxRadius, 35);

    // With masks: the mask size words, precise, masks decoded.
    CSprite m;
    b = Block("bounds 20 80 0 60\nsize 4 3\nframe\nend\nmask\n#..#\n....\n.##.\nend\n");
    ASSERT_TRUE(m.LoadVectorData(b.data(), b.size(), 0, 0, {}));
    EXPECT_EQ(m.m_width, 4);
    EXPECT_EQ(m.m_height, 3);
    EXPECT_EQ(m.m_collisionKind, SPRITE_COLLISION_PRECISE);
    const uint8_t* mask = m.GetFrameMask(0);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask[0], 0x90);
    EXPECT_EQ(mask[1], 0x00);
    EXPECT_EQ(mask[2], 0x60);
    EXPECT_FLOAT_EQ(m.m_bbox[0], 1.0f);
    EXPECT_FLOAT_EQ(m.m_bbox[2], 4.0f);
}

TEST(VectorGradient, TexelsAreTheIntegerMix) {
    VectorFill f;
    f.kind = VECTOR_FILL_GRADIENT;
    // Red at 0, blue at 100, half-transparent green at 200.
    f.records = {{0, 0xFF0000FFu}, {100, 0xFFFF0000u}, {200, 0x8000FF00u}};
    struct Case {
        int ratio;
        uint32_t colour;
    } cases[] = {
        {-5, 0xFF0000FFu},  // clamped to 0
        {0, 0xFF0000FFu},
        // w = 50 x 256 / 100 = 128: red (255 x 128) >> 8 = 127, blue 127;
        // alpha (255 x 128 >> 8) + (255 x 128 >> 8) = 254.
        {50, 0xFE7F007Fu},
        // w = 1 x 256 / 100 = 2: red 255 x 254 >> 8 = 253, blue 255 x 2 >> 8 = 1.
        {1, 0xFE0100FDu},
        {100, 0xFFFF0000u},
        // w = 75 x 256 / 100 = 192: blue 255 x 64 >> 8 = 63, green 191,
        // alpha (128 x 192 >> 8) + (255 x 64 >> 8) = 96 + 63.
        {175, 0x9F3FBF00u},
        {200, 0x8000FF00u},
        {255, 0x8000FF00u},  // past the last record
        {999, 0x8000FF00u},
    };
    for (const Case& c : cases) EXPECT_EQ(VectorGradient_ColourAt(f.records, c.ratio), c.colour) << c.ratio;

    std::vector<uint8_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(VectorGradient_Texels(f, &px, &w, &h));
    ASSERT_EQ(w, 256);
    ASSERT_EQ(h, 1);
    for (const Case& c : cases) {
        if (c.ratio < 0 || c.ratio > 255) continue;
        uint32_t t;
        std::memcpy(&t, px.data() + c.ratio * 4, 4);
        EXPECT_EQ(t, c.colour) << "texel " << c.ratio;
    }
    // Radial: 64 x 64, the centre texel (31, 31) is ratio 0, (31, 0) is
    // distance 31: ratio 255; (0, 0) lies past it.
    f.gradientType = 1;
    ASSERT_TRUE(VectorGradient_Texels(f, &px, &w, &h));
    ASSERT_EQ(w, 64);
    auto at = [&](int x, int y) {
        uint32_t t;
        std::memcpy(&t, px.data() + (y * 64 + x) * 4, 4);
        return t;
    };
    EXPECT_EQ(at(31, 31), 0xFF0000FFu);
    EXPECT_EQ(at(31, 0), 0x8000FF00u);
    EXPECT_EQ(at(0, 0), 0x8000FF00u);
    // (47, 31): d = 16, ratio trunc(16 / 31 x 255) = 131.
    EXPECT_EQ(at(47, 31), VectorGradient_ColourAt(f.records, 131));
    f.gradientType = 2;
    EXPECT_FALSE(VectorGradient_Texels(f, &px, &w, &h));
}

namespace {

// Vertices of draws captured in process (no fringes: those need the view
// and projection of a started device, VectorSpriteGL_test.cpp).
class VectorDraw : public ::testing::Test {
protected:
    void SetUp() override {
        saved = GR_AllocVerts;
        GR_AllocVerts = kntest::CaptureVerts;
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
        kntest::g_capturedMemory.reserve(size_t(1) << 24);
        savedAA = g_VectorAAEnabled;
        savedLevel = g_VectorAALevel;
    }
    void TearDown() override {
        GR_AllocVerts = saved;
        g_VectorAAEnabled = savedAA;
        g_VectorAALevel = savedLevel;
    }
    static const Vertex_PosColour* Plain(size_t batch) {
        return reinterpret_cast<const Vertex_PosColour*>(kntest::g_capturedMemory.data() +
                                                         kntest::g_capturedBatches[batch].offset);
    }
    static int Count() {
        int n = 0;
        for (const auto& b : kntest::g_capturedBatches) n += b.count;
        return n;
    }
    void Load(CSprite& s, const std::string& text) {
        const std::vector<uint8_t> b = Block(text);
        ASSERT_TRUE(s.LoadVectorData(b.data(), b.size(), 0, 0, {}));
    }
    AllocVertsFn saved = nullptr;
    bool savedAA = false;
    float savedLevel = 1;
};

}  // namespace

TEST_F(VectorDraw, TooManyPointsSkipsTheMeshButNotALongOutline) {
    kntest::CaptureConsole console;
    tagIConsole* before = g_pConsole;
    g_pConsole = &console;
    CSprite s;
    Load(s,
         "shape 1\n  solid FF0000FF\n  line 00FF00FF\n"
         "  mesh 0 0\n    points 0 0 10 0 10 10\n    triangles 0 1 2\n    manypoints 69997\n"
         "    outline 0 0 100 100 10\n  end\n"
         "  mesh -1 0\n    outline 0 0 100 100 10\n    manylinepoints 69992\n  end\n"
         "  mesh 0 -1\n    rect 0 0 50 50\n  end\nend\n"
         "bounds 0 100 0 100\nframe\n  place 0 1\nend\n");
    s.DrawVector(0, 0xFFFFFF, 0, 0, 0, 0, 1, 1, 0, 1);
    g_pConsole = before;
    EXPECT_EQ(console.text, "SWF subshape has too many verts!!");
    // The first mesh is skipped whole (its outline too); the second's
    // outline of 70000 points draws its eight triangles; the third mesh draws.
    EXPECT_EQ(Count(), 8 * 3 + 2 * 3);
}

TEST_F(VectorDraw, ClipMaskDrawnTwiceAndHiddenOrForeignItemsDrawNothing) {
    CSprite s;
    Load(s,
         "shape 1\n  solid FF0000FF\n  mesh 0 -1\n    rect 0 0 20 20\n  end\nend\n"
         "shape 2\n  solid 00FF00FF\n  mesh 0 -1\n    rect 0 0 40 40\n  end\nend\n"
         "shape 3\n  solid 0000FFFF\n  mesh 0 -1\n    rect 0 0 60 60\n  end\nend\n"
         "item 9 4\n"
         "bounds 0 100 0 100\nframe\n  place 1 1\n  place 0 2 clip 5\n  place 1 4\n  place 2 6\n"
         "  place 0 3 hidden\n  place 3 7\n  place 99 8\nend\n");
    s.DrawVector(0, 0xFFFFFF, 0, 0, 0, 0, 1, 1, 0, 1);
    // Object 1 (green), the mask (red) with increment, object 3 (green), the
    // mask again with decrement before depth 6, object 4 (blue).
    ASSERT_EQ(kntest::g_capturedBatches.size(), 5u);
    const uint32_t want[5] = {0xFE00FE00u, 0xFE0000FEu, 0xFE00FE00u, 0xFE0000FEu, 0xFEFE0000u};
    const float corner[5] = {2, 1, 2, 1, 3};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Plain(i)[0].colour, want[i]) << i;
        EXPECT_FLOAT_EQ(Plain(i)[2].x, corner[i]) << i;
    }
}

TEST_F(VectorDraw, OriginScaleAndTiling) {
    CSprite s;
    // Points (200, 400) and (220, 400) twips: pixel (10, 20) of the shape and
    // one pixel right of it.
    Load(s, "shape 1\n  solid FFFFFFFF\n  mesh 0 -1\n    points 200 400 220 400 200 420\n    triangles 0 1 2\n"
            "  end\nend\nbounds 0 640 0 640\nframe\n  place 0 1\nend\n");
    s.DrawVector(0, 0xFFFFFF, 10, 20, 50, 60, 2, 2, 0, 1);
    ASSERT_EQ(Count(), 3);
    const Vertex_PosColour* v = Plain(0);
    EXPECT_FLOAT_EQ(v[0].x, 50);
    EXPECT_FLOAT_EQ(v[0].y, 60);
    EXPECT_FLOAT_EQ(v[1].x, 52);
    EXPECT_FLOAT_EQ(v[1].y, 60);

    // A 32 x 32 sprite with origin (0, 0) tiled from (40, 40) over the area
    // (0, 0, 100, 100): columns and rows start at -24, five of each.
    kntest::g_capturedBatches.clear();
    kntest::g_capturedMemory.clear();
    s.m_originX = s.m_originY = 0;
    s.DrawTiled(0, true, true, 0xFFFFFF, 40, 40, 1, 1, 0, 0, 100, 100, 1);
    ASSERT_EQ(kntest::g_capturedBatches.size(), 25u);
    for (size_t i = 0; i < 25; ++i) {
        // Each tile's shape point (10, 20) lies 10, 20 pixels into the tile.
        EXPECT_FLOAT_EQ(Plain(i)[0].x, -24.0f + float(i % 5) * 32 + 10) << i;
        EXPECT_FLOAT_EQ(Plain(i)[0].y, -24.0f + float(i / 5) * 32 + 20) << i;
    }
    // Without the flags one tile where an untiled draw puts it (not moved
    // to the wrapped start); a zero scale draws nothing.
    kntest::g_capturedBatches.clear();
    kntest::g_capturedMemory.clear();
    s.DrawTiled(0, false, false, 0xFFFFFF, 40, 40, 1, 1, 0, 0, 100, 100, 1);
    ASSERT_EQ(kntest::g_capturedBatches.size(), 1u);
    EXPECT_FLOAT_EQ(Plain(0)[0].x, 50);
    s.DrawTiled(0, true, true, 0xFFFFFF, 40, 40, 0, 1, 0, 0, 100, 100, 1);
    EXPECT_EQ(kntest::g_capturedBatches.size(), 1u);
}
