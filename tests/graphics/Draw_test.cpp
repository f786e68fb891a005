// Vertex-level checks of quads, shapes and primitives: the draws write into a
// capture buffer in place of the back end's batch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/Error_Raise.h"
#include "core/Matrix44.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/GraphicsRecorder.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "../common/VertexCapture.h"
#include "GraphicsTestUtil.h"

namespace {

// Checks the vertices that drawing calls produce, without a GPU. The Draw fixture points
// GR_AllocVerts at a capture function, so each request for vertices becomes an entry in g_batches
// with its kind, count, texture and offset into g_memory. A test then draws, picks a batch by
// index and reads its vertices through V24 or V16, clearing g_batches when it wants to count from
// 0 again. Alpha, colour, depth, corner ids and circle precision are global state, so SetUp puts
// them back to known values. The last test works on GraphicsRecorder alone and needs none of this.
std::vector<kntest::CapturedBatch>& g_batches = kntest::g_capturedBatches;
std::vector<uint8_t>& g_memory = kntest::g_capturedMemory;
constexpr AllocVertsFn Capture = kntest::CaptureVerts;

// Reads a batch as vertices with texture coordinates, while V16 below reads them without. Nothing
// checks the choice, so it must match what the draw wrote: textured quads and plain rectangles use
// this one, wide lines and circles the other. An index past the last batch throws from at().
const Vertex_PosColourUV* V24(size_t batch) {
    return reinterpret_cast<const Vertex_PosColourUV*>(g_memory.data() + g_batches.at(batch).offset);
}
const Vertex_PosColour* V16(size_t batch) {
    return reinterpret_cast<const Vertex_PosColour*>(g_memory.data() + g_batches.at(batch).offset);
}

// Has static storage because the error handler is a lambda without captures and can't reach a
// test's locals.
std::string s_error;

class Draw : public ::testing::Test {
protected:
    void SetUp() override {
        GR_InstallDeviceHooks();
        GR_Texture_FreeAll();
        saved = GR_AllocVerts;
        GR_AllocVerts = Capture;
        g_batches.clear();
        g_memory.clear();
        g_memory.reserve(1 << 20);  // pointers handed out stay valid
        uint32_t white = 0xFFFFFFFFu;
        // Plain shapes draw with this 1 x 1 texture, and the rectangle test checks that its handle
        // ends up in the batch.
        g_WhiteTexture = GR_Texture_CreateFromData(1, 1, &white, 4, 6);
        // The 64 x 32 size is where the divisors in the expected texture coordinates come from.
        page = RawTexture(64, 32);
        GR_SetAlpha(1.0f);
        GR_SetColour(0);
        GR_SetDepth(0);
        // Corner ids alter the low bits of vertex colours, which would upset the exact colour
        // checks in other tests.
        g_CornerIdEnabled = false;
        GR_SetCirclePrecision(24);
    }
    void TearDown() override {
        GR_AllocVerts = saved;
        GR_Texture_FreeAll();
        // FreeAll has just dropped the texture, so the old id must not stay behind in the global.
        g_WhiteTexture = -1;
        g_CornerIdEnabled = false;
        GR_SetAlpha(1.0f);
    }
    static int RawTexture(int w, int h) {
        std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0xFF);
        return GR_Texture_CreateFromData(w, h, px.data(), uint32_t(px.size()), 6);
    }
    AllocVertsFn saved = nullptr;
    int page = -1;
};

}  // namespace

TEST_F(Draw, PageEntryCropOffsetsAndCropZero) {
    // The image sits at (8, 4) on the page, 10 x 12 in size, with 3 and 5 trimmed from its left
    // and top. Drawn at (100, 100) it starts at (103, 105) and ends at (113, 117). Its bottom
    // texture edge is (4 + 12) / 32.
    TPageEntry e = {8, 4, 10, 12, 3, 5, 10, 12, 20, 20, int16_t(page)};
    ASSERT_TRUE(GR_TPE_Draw(&e, 100, 100));
    ASSERT_EQ(g_batches.size(), 1u);
    EXPECT_EQ(g_batches[0].kind, 4);
    EXPECT_EQ(g_batches[0].count, 6);
    const Vertex_PosColourUV* v = V24(0);
    EXPECT_FLOAT_EQ(v[0].x, 103);
    EXPECT_FLOAT_EQ(v[0].y, 105);
    EXPECT_FLOAT_EQ(v[2].x, 113);  // BR: crop width
    EXPECT_FLOAT_EQ(v[2].y, 117);
    EXPECT_FLOAT_EQ(v[0].u, 8.0f / 64);
    EXPECT_FLOAT_EQ(v[2].v, 16.0f / 32);
    EXPECT_EQ(v[0].colour, 0xFFFFFFFFu);
    // A crop width of 0 is corrected to 1 in the entry itself, so drawing can change the caller's
    // entry.
    e.cropWidth = 0;
    ASSERT_TRUE(GR_TPE_Draw(&e, 0, 0));
    EXPECT_EQ(e.cropWidth, 1);
    EXPECT_FLOAT_EQ(V24(1)[1].x - V24(1)[0].x, 1.0f);
    TPageEntry missing = e;
    missing.texture = 999;
    EXPECT_FALSE(GR_TPE_Draw(&missing, 0, 0));
    EXPECT_FALSE(GR_TPE_Draw(nullptr, 0, 0));
}

TEST_F(Draw, CornerIdsAndRotation) {
    uint32_t c[4];
    GR_QuadColours(0x123456, 0.5f, c);
    EXPECT_EQ(c[0], c[3]);
    // Half alpha is 0.5 x 255 = 127.5, cut to 127, or 0x7F.
    EXPECT_EQ(c[0], 0x7F123456u);
    g_CornerIdEnabled = true;
    GR_QuadColours(0xFFFFFF, 1.0f, c);
    // The corner's number replaces two colour bits: bit 0 takes its low bit and bit 16 its high
    // bit. Corner 0 clears both, corner 1 sets bit 0, corner 2 sets bit 16 and corner 3 sets both.
    EXPECT_EQ(c[0], 0xFFFEFFFEu);
    EXPECT_EQ(c[1], 0xFFFEFFFFu);
    EXPECT_EQ(c[2], 0xFFFFFFFEu);
    EXPECT_EQ(c[3], 0xFFFFFFFFu);
    TPageEntry e = {0, 0, 10, 20, 0, 0, 10, 20, 10, 20, int16_t(page)};
    // A quarter turn counter-clockwise: the top-right corner goes up.
    ASSERT_TRUE(GR_TPE_DrawExt(&e, 0xFFFFFF, 0, 0, 50, 50, 1, 1, 3.14159265f / 2, 1));
    const Vertex_PosColourUV* v = V24(0);
    // The corner lies 10 to the right of the anchor before the turn and 10 above it afterwards, so
    // it lands at (50, 40).
    EXPECT_NEAR(v[1].x, 50, 1e-4);
    EXPECT_NEAR(v[1].y, 40, 1e-4);
    EXPECT_EQ(v[0].colour & 0x00010001u, 0u);
    // Vertex 2 is the bottom-right corner and carries number 2, so only bit 16 is left under the
    // mask.
    EXPECT_EQ(v[2].colour & 0x00010001u, 0x00010000u);
}

TEST_F(Draw, PartsClipToTheCrop) {
    // Untrimmed 20 x 20, crop 10 x 10 at (5, 5) on the page at (30, 0).
    TPageEntry e = {30, 0, 10, 10, 5, 5, 10, 10, 20, 20, int16_t(page)};
    // Wholly in the trimmed border: nothing drawn, still true.
    EXPECT_TRUE(GR_TPE_DrawPart(&e, 0xFFFFFF, 0, 0, 4, 4, 0, 0, 1, 1, 0, 1));
    EXPECT_TRUE(g_batches.empty());
    // From (0, 0) size 10 x 10: moves the anchor by the border and draws 5 x 5.
    ASSERT_TRUE(GR_TPE_DrawPart(&e, 0xFFFFFF, 0, 0, 10, 10, 100, 100, 1, 1, 0, 1));
    const Vertex_PosColourUV* v = V24(0);
    EXPECT_FLOAT_EQ(v[0].x, 105);
    EXPECT_FLOAT_EQ(v[0].y, 105);
    EXPECT_FLOAT_EQ(v[1].x, 110);
    EXPECT_FLOAT_EQ(v[0].u, 30.0f / 64);
    EXPECT_FLOAT_EQ(v[1].u, 35.0f / 64);
    // The general draw clips the same way and samples only inside the entry.
    ASSERT_TRUE(GR_TPE_DrawGeneral(&e, 0xFF, 0xFF, 0xFF, 0xFF, 8, 8, 10, 10, 0, 0, 1, 1, 0, 1));
    const Vertex_PosColourUV* g = V24(1);
    EXPECT_FLOAT_EQ(g[0].u, 33.0f / 64);
    EXPECT_FLOAT_EQ(g[2].u, 40.0f / 64);  // ends at the entry's right edge
    EXPECT_FLOAT_EQ(g[2].x, 7);
    EXPECT_EQ(g[0].colour, 0xFF0000FFu);
}

TEST_F(Draw, TiledDrawing) {
    TPageEntry e = {0, 0, 8, 8, 1, 1, 8, 8, 10, 10, int16_t(page)};
    GR_VisibleArea_Set(0, 0, 40, 20, 0);
    // A horizontal scale of 0.5 is refused: the call returns false and no batch is made.
    EXPECT_FALSE(GR_TPE_DrawTiled(&e, true, true, 0xFFFFFF, 0, 0, 0, 0, 0.5f, 1, 1));
    EXPECT_TRUE(g_batches.empty());
    ASSERT_TRUE(GR_TPE_DrawTiled(&e, true, false, 0xFFFFFF, 0, 0, 3, 0, 1.5f, 1, 1));
    ASSERT_EQ(g_batches.size(), 1u);
    // One batch holds the whole row at six vertices a tile. An area 40 wide with a step of 10
    // needs at least four tiles.
    const int tiles = g_batches[0].count / 6;
    EXPECT_GE(tiles, 4);
    const Vertex_PosColourUV* v = V24(0);
    // Tiles step by the untrimmed width (10 x 1); each quad is 1.5 crop widths.
    EXPECT_FLOAT_EQ(v[6 + 1].x - v[1].x, 10);
    // In this batch vertices 1 and 2 are a tile's left and right edges: 8 x 1.5 = 12. The page
    // entry draw orders its corners differently.
    EXPECT_FLOAT_EQ(v[2].x - v[1].x, 12);
    EXPECT_FLOAT_EQ(v[1].x, 3 - 10 + 1);  // first column one tile before, plus the x offset

    g_batches.clear();
    // The texture tiler's colour has red in the low byte, like every quad.
    ASSERT_TRUE(GR_Texture_DrawTiled(page, true, true, 0x0000FF, 0, 0, 0, 0, 1, 1, 0, 0, 100, 40, 1));
    ASSERT_EQ(g_batches.size(), 4u);  // 64 x 32 tiles over 100 x 40: 2 x 2 fans
    EXPECT_EQ(g_batches[0].kind, 6);
    EXPECT_EQ(V24(0)[0].colour, 0xFF0000FFu);
    // The fourth fan is the second column of the second row, so it starts one whole texture across
    // and down.
    EXPECT_FLOAT_EQ(V24(3)[0].x, 64);
    EXPECT_FLOAT_EQ(V24(3)[0].y, 32);
}

TEST_F(Draw, ZeroSizedTextureDrawsAsEightByEight) {
    TextureTableEntry* e = GR_Texture_Find(page);
    // Zeroes the width in the live table entry. The draw writes 8 back into both width fields
    // before it builds the quad, which is why the right edge comes out at 8.
    e->width = 0;
    ASSERT_TRUE(GR_Texture_DrawExt(page, 0xFFFFFF, 0, 0, 0, 0, 1, 1, 0, 1));
    EXPECT_EQ(e->width, 8);
    EXPECT_EQ(e->texWidth, 8);
    EXPECT_FLOAT_EQ(V24(0)[2].x, 8);
    EXPECT_FALSE(GR_Texture_DrawExt(12345, 0, 0, 0, 0, 0, 1, 1, 0, 1));
}

TEST_F(Draw, ColourAlphaAndPrecision) {
    struct {
        float in;
        // Alpha is limited to 0..1 and then cut to a whole number, so 0.5 gives 127. The last row
        // leaves alpha at 255, and the GR_GetColour check after the loop relies on that.
        int out;
    } alphas[] = {{1.5f, 255}, {-1, 0}, {0.5f, 127}, {1, 255}};
    for (auto& a : alphas) {
        GR_SetAlpha(a.in);
        EXPECT_EQ(g_DrawAlpha, a.out);
        EXPECT_EQ(GR_GetColour() >> 24, uint32_t(a.out));
    }
    GR_SetColour(0xABCDEF);
    EXPECT_EQ(GR_GetColour(), 0xFFABCDEFu);
    EXPECT_EQ(GR_MakeColour(1, 2, 3), 0x030201u);
    // Halfway to 255 is 127.5, which rounds up to 0x80 here, whereas GR_SetAlpha cuts it down.
    EXPECT_EQ(GR_MergeColour(0x000000, 0x0000FF, 0.5f), 0x000080u);
    struct {
        int in, out;
    } prec[] = {{2, 4}, {30, 28}, {100, 64}, {64, 64}, {5, 4}};
    for (auto& p : prec) {
        GR_SetCirclePrecision(p.in);
        EXPECT_EQ(GR_GetCirclePrecision(), p.out);
    }
    GR_SetDepth(20000);
    // Depth is held to 16000 either way, and the next lines check the negative end.
    EXPECT_EQ(g_DrawDepth, 16000);
    GR_SetDepth(-20000);
    EXPECT_EQ(g_DrawDepth, -16000);
}

TEST_F(Draw, RectanglesLinesAndBars) {
    GR_Draw_RectangleSimple(false, 10, 10, 20, 20);
    ASSERT_EQ(g_batches.size(), 1u);
    EXPECT_EQ(g_batches[0].texture, GR_Texture_Find(g_WhiteTexture)->texture);
    const Vertex_PosColourUV* f = V24(0);
    EXPECT_FLOAT_EQ(f[0].x, 10);
    // The far edge is moved out by 1.01, so a filled rectangle takes in its last pixel: 20 becomes
    // 21.01. The near edge stays where it is.
    EXPECT_FLOAT_EQ(f[2].x, 21.01f);
    EXPECT_FLOAT_EQ(f[2].y, 21.01f);
    GR_Draw_RectangleSimple(true, 10, 10, 20, 20);
    // The outline adds two batches to the filled one: a strip of five points that returns to its
    // start, and four single corner points.
    ASSERT_EQ(g_batches.size(), 3u);
    EXPECT_EQ(g_batches[1].kind, 3);
    EXPECT_EQ(g_batches[1].count, 5);
    EXPECT_EQ(g_batches[2].kind, 1);
    EXPECT_EQ(g_batches[2].count, 4);
    EXPECT_FLOAT_EQ(V24(1)[0].x, 10.01f);
    EXPECT_FLOAT_EQ(V24(1)[2].y, 20.01f);

    g_batches.clear();
    // A line whose ends coincide has no direction to widen along, so nothing is drawn. The same
    // goes for the arrow below.
    GR_Draw_LineWidthColour(0xFF, 0xFF, 5, 5, 5, 5, 3);
    EXPECT_TRUE(g_batches.empty());
    GR_Draw_Arrow(1, 1, 1, 1, 4);
    EXPECT_TRUE(g_batches.empty());
    GR_Draw_LineWidth(0, 0, 10, 0, 4);
    ASSERT_EQ(g_batches.size(), 1u);
    // A width of 4 puts 2 on each side of the line at y = 0, and both sides are shifted by 0.01.
    EXPECT_NEAR(V16(0)[0].y, 2.01f, 1e-5);
    EXPECT_NEAR(V16(0)[4].y, -1.99f, 1e-5);

    g_batches.clear();
    // At value 0 the bar itself adds no batch, so only the back and border are counted.
    GR_Draw_HealthBar(0x111111, 0xFF, 0xFFFF, 0xFF00, 0, true, 0, 0, 100, 10, 0, true);
    EXPECT_EQ(g_batches.size(), 3u);  // back, and the border (a strip and its corners)
    g_batches.clear();
    GR_Draw_HealthBar(0x111111, 0xFF, 0xFFFF, 0xFF00, 0, false, 0, 0, 100, 10, 100, false);
    ASSERT_EQ(g_batches.size(), 1u);
    // At value 100 the bar takes the fourth colour argument, here green, and spans the full width:
    // 100 + 1.01.
    EXPECT_EQ(V24(0)[0].colour, 0xFF00FF00u);
    EXPECT_FLOAT_EQ(V24(0)[2].x, 101.01f);

    g_batches.clear();
    GR_SetCirclePrecision(8);
    GR_Draw_Circle(false, 50, 50, 10);
    ASSERT_EQ(g_batches.size(), 1u);
    // Precision 8 gives eight triangles of three vertices each. The first rim point is at angle 0,
    // so x is 50 + 10.
    EXPECT_EQ(g_batches[0].count, 24);
    EXPECT_FLOAT_EQ(V16(0)[1].x, 60);
    GR_Draw_RoundRect(true, 0, 0, 40, 20, 10, 10);
    EXPECT_EQ(g_batches[1].count, 8 + 5);
}

TEST_F(Draw, UserPrimitivesKeepWholePrimitives) {
    GR_Primitive_Begin(4, -1);
    GR_Primitive_Vertex(0, 0);
    GR_Primitive_Vertex(1, 0);
    GR_Primitive_End();
    // Two vertices can't make one triangle, so ending the primitive produces no batch at all.
    EXPECT_TRUE(g_batches.empty());

    GR_Primitive_Begin(4, -1);
    for (int i = 0; i < 5; ++i) GR_Primitive_VertexColour(float(i), 0, 0x0000FF, 1);
    GR_Primitive_End();
    ASSERT_EQ(g_batches.size(), 1u);
    EXPECT_EQ(g_batches[0].count, 3);  // the two spare vertices are dropped
    EXPECT_EQ(V24(0)[0].colour, 0xFF0000FFu);

    g_batches.clear();
    GR_Primitive_Begin(1, -1);
    for (int i = 0; i < 1005; ++i) GR_Primitive_Vertex(float(i), 0);
    GR_Primitive_End();
    ASSERT_EQ(g_batches.size(), 1u);
    // Each point is a whole primitive, so none is dropped as a remainder. The count stops at 1001
    // because vertices beyond that are ignored rather than put into a second batch.
    EXPECT_EQ(g_batches[0].count, 1001);

    // A page entry maps 0..1 onto its image.
    TPageEntry e = {16, 8, 16, 16, 0, 0, 16, 16, 16, 16, int16_t(page)};
    // Begin receives the entry's address as a plain number, so the entry is registered first. It
    // lives on the stack and has to be unregistered before the test returns.
    GR_TPE_Register(&e);
    g_batches.clear();
    GR_Primitive_Begin(3, reinterpret_cast<intptr_t>(&e));
    GR_Primitive_VertexTexture(0, 0, 0, 0);
    GR_Primitive_VertexTexture(1, 1, 1, 1);
    GR_Primitive_End();
    ASSERT_EQ(g_batches.size(), 1u);
    EXPECT_FLOAT_EQ(V24(0)[0].u, 16.0f / 64);
    // A v of 1 maps to the bottom of the image on the page: (8 + 16) / 32.
    EXPECT_FLOAT_EQ(V24(0)[1].v, 24.0f / 32);
    GR_TPE_Unregister(&e);

    // The handler is shared by the whole process, so the old one is kept and put back at the end.
    ErrorReportHandler prev = Error_GetReportHandler();
    Error_SetReportHandler([](const char* m) { s_error = m; });
    s_error.clear();
    GR_Primitive_Begin(4, 777);
    EXPECT_EQ(s_error, "Illegal texture supplied.");
    Error_SetReportHandler(prev);
}

TEST_F(Draw, ViewRectVisibleArea) {
    GR_View_SetRect(0, 0, 640, 480, 0);
    // An unrotated view gets a margin of 0.999 on each side.
    EXPECT_FLOAT_EQ(g_VisibleArea.left, -0.999f);
    EXPECT_FLOAT_EQ(g_VisibleArea.right, 640.999f);
    EXPECT_FLOAT_EQ(g_VisibleArea.bottom, 480.999f);
    GR_View_SetRect(0, 0, 640, 480, 90);
    // A quarter turn about the centre (320, 240) swaps the half sizes: 320 - 240 = 80 and 240 -
    // 320 = -80. No margin is added in this case.
    EXPECT_NEAR(g_VisibleArea.left, 80, 1e-3);
    EXPECT_NEAR(g_VisibleArea.top, -80, 1e-3);
    EXPECT_NEAR(g_VisibleArea.right, 560, 1e-3);
    EXPECT_NEAR(g_VisibleArea.bottom, 560, 1e-3);
}

TEST(GraphicsRecorder, ListsGrowthAndRecolour) {
    Vertex_PosNormalColourUV v[5] = {};
    // Each x equals the vertex's index, so the recorded lists show which vertices were taken and
    // in what order.
    for (int i = 0; i < 5; ++i) v[i].x = float(i), v[i].colour = 0x10u;
    GraphicsRecorder rec(0x10u);
    rec.Record(5, 5, v);  // strip of 5: 3 triangles
    ASSERT_EQ(rec.Triangles().count, 9);
    // The second triangle is stored as 2, 1, 3 so that it winds the same way as its neighbours.
    const float strip[9] = {0, 1, 2, 2, 1, 3, 2, 3, 4};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(rec.Triangles().verts[i].x, strip[i]) << i;
    EXPECT_EQ(rec.Triangles().capacity, 9);  // the first request sizes the list
    rec.Record(6, 4, v);  // fan of 4: (0,1,2), (0,2,3)
    EXPECT_EQ(rec.Triangles().count, 15);
    // Fifteen vertices don't fit in 9, and twice 9 is enough.
    EXPECT_EQ(rec.Triangles().capacity, 18);  // doubled
    EXPECT_EQ(rec.Triangles().verts[12].x, 0);
    EXPECT_EQ(rec.Triangles().verts[14].x, 3);
    rec.Record(3, 3, v);  // line strip of 3: 2 lines
    EXPECT_EQ(rec.Lines().count, 4);
    rec.Record(1, 2, v);
    rec.Record(9, 1, v);
    // Kinds 1 and 9 both end up in the point list: two vertices from the first call and one from
    // the second.
    EXPECT_EQ(rec.Points().count, 3);
    RecordList& tri = const_cast<RecordList&>(rec.Triangles());
    // A request of -1 trims the list to what it holds, here from 18 down to 15. The cast is needed
    // because Triangles() returns a const reference.
    EXPECT_TRUE(GraphicsRecorder::Reserve(tri, -1));
    EXPECT_EQ(tri.capacity, 15);

    static int released;
    released = 0;  // kept by a hook across runs: start each run afresh
    rec.releaseBuffers = [](GraphicsRecorder*) { ++released; };
    rec.Recolour(0x21u);
    // Bit 0 of the new colour isn't written to the vertices, so 0x21 is stored in them as 0x20.
    EXPECT_EQ(rec.Lines().verts[0].colour, 0x20u);
    EXPECT_EQ(released, 1);
    rec.Recolour(0x30u);  // stored colour has bit 0 set: nothing happens
    EXPECT_EQ(rec.Lines().verts[0].colour, 0x20u);
    EXPECT_EQ(released, 1);
}
