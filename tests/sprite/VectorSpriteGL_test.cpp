// Vector sprites drawn through the real OpenGL back end (Xvfb and Mesa in
// CI): clip masks in the stencil buffer (a mask closed by a deeper object,
// nested masks, a mask left open at the end of the list), bitmap fills that
// repeat or clamp, probed where the test works out the shapes' pixels; and
// the fringe vertices of one draw under the device's view and projection.
#include "../common/PixelCompare.h"
#include "../common/SurfacePixels.h"
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/VertexCapture.h"
#include "GameWriter_Vector.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Vector.h"

// Xlib's macros clash with test code: include it last.
#include "../common/GLPbuffer.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace vectorspritegl_test {

namespace {

constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlue = 0xFFFF0000u;
using Frame = kntest::GLFrame;

struct ReleaseDevice : ::testing::Environment {
    void TearDown() override {
        GR_Shutdown();
        GR_Texture_FreeAll();
    }
};
[[maybe_unused]] ::testing::Environment* const s_release = ::testing::AddGlobalTestEnvironment(new ReleaseDevice);

void LoadText(CSprite& s, const std::string& text, const std::string& dir = ".") {
    std::vector<uint8_t> b;
    std::string err;
    ASSERT_TRUE(kngw::BuildVectorBlock(text, dir, &b, &err)) << err;
    ASSERT_TRUE(s.LoadVectorData(b.data(), b.size(), 0, 0, {}));
}

// A cleared frame with an identity world matrix.
void Begin() {
    ASSERT_TRUE(Start_Frame());
    float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Graphics::SetMatrix(2, id);
    GR_View_SetRect(0, 0, kntest::kGLW, kntest::kGLH, 0);
    GR_Draw_Clear(kBlack);
}

struct Probe {
    int x, y;
    uint32_t colour;
};

// Solid colours come out at 254 of 255 (the colour word times the draw
// colour, shifted by 8): channels are compared within 2.
bool Near(uint32_t a, uint32_t b) {
    for (int sh = 0; sh < 24; sh += 8) {
        const int d = int((a >> sh) & 0xFF) - int((b >> sh) & 0xFF);
        if (d < -2 || d > 2) return false;
    }
    return true;
}

void Check(const std::vector<Probe>& probes) {
    Frame f;
    for (const Probe& p : probes)
        EXPECT_TRUE(Near(f(p.x, p.y), p.colour)) << "pixel " << p.x << "," << p.y << ": " << std::hex << f(p.x, p.y);
}

// Shapes in twips (20 to the pixel): position 0 is the mask, 1 green, 2 red,
// 3 a small blue square, 4 white.
const char* kShapes =
    "shape 1\n  solid FF00FFFF\n  mesh 0 -1\n    rect 200 0 600 400\n  end\nend\n"
    "shape 2\n  solid 00FF00FF\n  mesh 0 -1\n    rect 0 0 1200 200\n  end\nend\n"
    "shape 3\n  solid FF0000FF\n  mesh 0 -1\n    rect 0 300 800 500\n  end\nend\n"
    "shape 4\n  solid 0000FFFF\n  mesh 0 -1\n    rect 1000 600 1200 800\n  end\nend\n"
    "shape 5\n  solid FFFFFFFF\n  mesh 0 -1\n    rect 0 0 1200 200\n  end\nend\n"
    "shape 6\n  solid FF00FFFF\n  mesh 0 -1\n    rect 400 0 1000 400\n  end\nend\n"
    "bounds 0 1200 0 800\n";

}  // namespace

TEST(VectorGL, MaskClosedByADeeperObject) {
    KN_REQUIRE_GRAPHICS();
    CSprite s;
    // The mask (x 10..30, y 0..20) clips depth 4 (green band y 0..10) and is
    // closed before depth 6 (red band y 15..25), which draws unmasked.
    LoadText(s, std::string(kShapes) + "frame\n  place 3 1\n  place 0 2 clip 5\n  place 1 4\n  place 2 6\nend\n");
    Begin();
    s.DrawVector(0, 0xFFFFFF, 0, 0, 0, 0, 1, 1, 0, 1);
    Check({{5, 5, kBlack}, {15, 5, kGreen}, {29, 5, kGreen}, {35, 5, kBlack}, {50, 5, kBlack},
           {20, 12, kBlack},  // the mask writes no colour
           {5, 20, kRed}, {20, 20, kRed}, {35, 20, kRed}, {55, 35, kBlue}});
    EXPECT_TRUE(End_Frame(false));
}

TEST(VectorGL, NestedMasksAndAMaskLeftOpen) {
    KN_REQUIRE_GRAPHICS();
    CSprite nested;
    // Masks x 10..30 and x 20..50 both clip depth 5: the green band shows
    // where both cover (stencil 2).
    LoadText(nested, std::string(kShapes) + "frame\n  place 0 1 clip 10\n  place 5 2 clip 10\n  place 1 5\nend\n");
    Begin();
    nested.DrawVector(0, 0xFFFFFF, 0, 0, 0, 0, 1, 1, 0, 1);
    Check({{5, 5, kBlack}, {15, 5, kBlack}, {22, 5, kGreen}, {29, 5, kGreen}, {35, 5, kBlack}, {55, 5, kBlack}});
    EXPECT_TRUE(End_Frame(false));

    // A mask still open after the last object is undone: a second draw of
    // the same list in another colour shows inside the mask again.
    CSprite open;
    LoadText(open, std::string(kShapes) + "frame\n  place 0 1 clip 10\n  place 4 5\nend\n");
    Begin();
    open.DrawVector(0, 0x00FF00, 0, 0, 0, 0, 1, 1, 0, 1);
    Check({{5, 5, kBlack}, {20, 5, kGreen}, {40, 5, kBlack}});
    open.DrawVector(0, 0xFF0000, 0, 0, 0, 0, 1, 1, 0, 1);
    Check({{5, 5, kBlack}, {20, 5, kBlue}, {40, 5, kBlack}});
    EXPECT_TRUE(End_Frame(false));
}

TEST(VectorGL, BitmapFillRepeatsOrClamps) {
    KN_REQUIRE_GRAPHICS();
    const std::string dir = std::string(KN_BINARY_DIR) + "/testtmp/vector-gl";
    std::filesystem::create_directories(dir);
    // A 2 x 1 bitmap of raw pixels: red, green.
    const uint8_t px[8] = {255, 0, 0, 255, 0, 255, 0, 255};
    std::ofstream(dir + "/px.bin", std::ios::binary).write(reinterpret_cast<const char*>(px), 8);
    struct Case {
        int mode;
        uint32_t at2, at6;  // pixels 2 and 6 lie past the bitmap's width
    } cases[] = {{0, kRed, kRed}, {2, kRed, kRed}, {1, kGreen, kGreen}, {3, kGreen, kGreen}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        CSprite s;
        // Twips to bitmap pixels: 0.05; a band 40 pixels wide.
        LoadText(s,
                 "version 7\nbitmap 5 6 2 1 data px.bin\nshape 1\n  bitmapfill " + std::to_string(c.mode) +
                     " 5 0.05 0 0 0 0.05 0\n  mesh 0 -1\n    rect 0 0 800 200\n  end\nend\n"
                     "bounds 0 800 0 200\nframe\n  place 1 1\nend\n",
                 dir);
        Begin();
        s.DrawVector(0, 0xFFFFFF, 0, 0, 0, 0, 1, 1, 0, 1);
        Check({{0, 5, kRed}, {1, 5, kGreen}, {2, 5, c.at2}, {6, 5, c.at6}});
        EXPECT_TRUE(End_Frame(false));
    }
    std::filesystem::remove_all(dir);
}

namespace {
// The vertices of draws under an identity view and a projection that maps
// a 100 x 100 viewport to clip space.
class VectorFringe : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kntest::StartGLPbuffer()) return;
        ready = true;
        saved = GR_AllocVerts;
        GR_AllocVerts = kntest::CaptureVerts;
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
        kntest::g_capturedMemory.reserve(size_t(1) << 16);
        Graphics::GetMatrix(0, keep[0]);
        Graphics::GetMatrix(1, keep[1]);
        Graphics::GetMatrix(2, keep[2]);
        float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        Graphics::SetMatrix(0, id);
        Graphics::SetMatrix(2, id);
        float proj[16] = {2.0f / 100, 0, 0, 0, 0, -2.0f / 100, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
        Graphics::SetMatrix(1, proj);
        savedW = g_ViewportW;
        savedH = g_ViewportH;
        g_ViewportW = g_ViewportH = 100;
        savedAA = g_VectorAAEnabled;
        savedLevel = g_VectorAALevel;
    }
    void TearDown() override {
        if (!ready) return;
        GR_AllocVerts = saved;
        for (int i = 0; i < 3; ++i) Graphics::SetMatrix(i, keep[i]);
        g_ViewportW = savedW;
        g_ViewportH = savedH;
        g_VectorAAEnabled = savedAA;
        g_VectorAALevel = savedLevel;
    }
    static const Vertex_PosColour* Verts() {
        return reinterpret_cast<const Vertex_PosColour*>(kntest::g_capturedMemory.data());
    }
    static int Count() {
        int n = 0;
        for (const auto& b : kntest::g_capturedBatches) n += b.count;
        return n;
    }
    static void Clear() {
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
    }
    bool ready = false;
    AllocVertsFn saved = nullptr;
    float keep[3][16];
    int savedW = 0, savedH = 0;
    bool savedAA = false;
    float savedLevel = 1;
};
}  // namespace

TEST_F(VectorFringe, OffAndAtHalfAPixel) {
    KN_REQUIRE_GRAPHICS();
    CSprite s;
    // A grey square 0..200 twips with a colour offset on its object.
    LoadText(s, "shape 1\n  solid 808080FF\n  mesh 0 -1\n    rect 0 0 200 200\n  end\nend\n"
                "bounds 0 200 0 200\nframe\n  place 0 1 add 10 20 30 0\nend\n");
    g_VectorAAEnabled = false;
    s.DrawVector(0, 0xFFFFFF, 0, 0, 40, 50, 2, 1, 0, 1);
    // Two fill triangles, no fringe.
    ASSERT_EQ(Count(), 6);
    EXPECT_EQ(kntest::g_capturedBatches[0].format, KN_VF_POSCOLOUR);
    EXPECT_EQ(kntest::g_capturedBatches[0].kind, 4);
    // Scale 2 x 1: the square's far corner (200, 200) twips lands at
    // (40 + 20, 50 + 10).
    const Vertex_PosColour* v = Verts();
    EXPECT_FLOAT_EQ(v[2].x, 60);
    EXPECT_FLOAT_EQ(v[2].y, 60);
    // Inner colour: (128 x 255) >> 8 = 127 per channel plus the offsets;
    // alpha 255 x 255 >> 8 = 254.
    EXPECT_EQ(v[0].colour, 0xFE9D9389u);

    Clear();
    g_VectorAAEnabled = true;
    g_VectorAALevel = 0.5f;
    s.DrawVector(0, 0xFFFFFF, 0, 0, 40, 50, 2, 1, 0, 1);
    // Four fringe edges of two triangles each, then the two fill triangles.
    ASSERT_EQ(Count(), 4 * 6 + 6);
    v = Verts();
    // First edge (0, 1): P0, P1, Q0. The fringe vector (-1, -1) of length 1
    // spans half a pixel along x, which the transform stretches most (2),
    // and a quarter along y.
    EXPECT_FLOAT_EQ(v[0].x, 40);
    EXPECT_FLOAT_EQ(v[0].y, 50);
    EXPECT_NEAR(v[2].x, 39.5f, 1e-4);
    EXPECT_NEAR(v[2].y, 49.75f, 1e-4);
    // The outer edge takes the offsets (0, 20, 30, 0) on the colour without
    // alpha: red gets no offset.
    EXPECT_EQ(v[2].colour, 0x009D937Fu);
    EXPECT_EQ(v[0].colour, 0xFE9D9389u);

    // The same half pixel whatever the scale and the view: at scale 1 x 4
    // y is the long axis.
    Clear();
    s.DrawVector(0, 0xFFFFFF, 0, 0, 40, 50, 1, 4, 0, 1);
    v = Verts();
    EXPECT_NEAR(v[2].x, 39.875f, 1e-4);
    EXPECT_NEAR(v[2].y, 49.5f, 1e-4);
    // Level 0: the fringe collapses onto the edge.
    Clear();
    g_VectorAALevel = 0;
    s.DrawVector(0, 0xFFFFFF, 0, 0, 40, 50, 1, 1, 0, 1);
    v = Verts();
    EXPECT_FLOAT_EQ(v[2].x, 40);
    EXPECT_FLOAT_EQ(v[2].y, 50);
}


namespace {
// The back end's batch behind another name: the drawer takes it for a
// capture and sends plain triangle lists to the same device.
void* PlainVerts(int kind, CDeviceTexture* tex, int formatId, int count) {
    return Graphics::AllocVerts(kind, tex, formatId, count);
}
int s_indexedLists = 0;
int64_t s_indices = 0;
void* CountIndexed(CDeviceTexture* tex, int formatId, int vertexCount, int indexCount, uint16_t** indices, int* base) {
    ++s_indexedLists;
    s_indices += indexCount;
    return Graphics::AllocIndexedVerts(tex, formatId, vertexCount, indexCount, indices, base);
}

std::vector<uint8_t> FramePixels() {
    Frame f;
    EXPECT_NE(f.px, nullptr);
    return f.px ? std::vector<uint8_t>(f.px, f.px + size_t(kntest::kGLW) * kntest::kGLH * 4) : std::vector<uint8_t>();
}
}  // namespace

// Meshes sent as indexed lists (each point once) light exactly the pixels of
// the same triangles sent one vertex per corner: fills, outlines and both
// fringes, a gradient, a clip mask, turned, scaled and half transparent so
// that overlaps blend in draw order.
TEST(VectorGL, IndexedListsDrawThePixelsOfPlainLists) {
    KN_REQUIRE_GRAPHICS();
    CSprite s;
    LoadText(s,
             "shape 1\n  solid 3080C0FF\n  line FFE040FF\n  mesh 0 -1\n    rect 0 0 400 300\n"
             "    rect 500 100 700 400\n  end\n  mesh -1 0\n"
             "    outline -40 -40 740 440 30\n    linefringe 0 1 1 2 2 3 3 0\n"
             "    linefringevectors -1 -1 1 -1 1 1 -1 1\n  end\nend\n"
             "shape 2\n  gradient linear 0.02 0 0 0.02 0 0 0:FF0000FF 255:0000FFC0\n  mesh 0 -1\n"
             "    rect 100 100 600 500\n  end\nend\n"
             "shape 3\n  solid FFFFFFFF\n  mesh 0 -1\n    rect 0 0 300 600\n  end\nend\n"
             "bounds -40 740 -40 600\n"
             "frame\n  place 0 1\n  place 2 2 clip 4\n  place 1 3\n  place 0 5 add 0 40 -30 0\nend\n");
    const AllocIndexedFn savedIndexed = GR_AllocIndexed;
    const AllocVertsFn savedVerts = GR_AllocVerts;
    const bool savedAA = g_VectorAAEnabled;
    const float savedLevel = g_VectorAALevel;
    GR_AllocIndexed = CountIndexed;
    auto draw = [&] {
        Begin();
        for (int i = 0; i < 12; ++i) {
            g_VectorAAEnabled = i % 4 != 3;
            g_VectorAALevel = i % 2 ? 0.5f : 1.0f;
            s.DrawVector(0, i % 3 ? 0xFFFFFF : 0x80FF40, 10, 5, float(i % 4) * 16 + 6, float(i / 4) * 15 + 6,
                         0.5f + 0.1f * float(i % 3), 0.6f, float(i * 37), i % 2 ? 0.6f : 1.0f);
        }
    };
    GR_AllocVerts = PlainVerts;
    s_indexedLists = 0;
    draw();
    const std::vector<uint8_t> plain = FramePixels();
    EXPECT_TRUE(End_Frame(false));
    EXPECT_EQ(s_indexedLists, 0);
    GR_AllocVerts = savedVerts;
    draw();
    const std::vector<uint8_t> indexed = FramePixels();
    EXPECT_TRUE(End_Frame(false));
    EXPECT_GT(s_indexedLists, 12 * 3);
    GR_AllocIndexed = savedIndexed;
    g_VectorAAEnabled = savedAA;
    g_VectorAALevel = savedLevel;
    ASSERT_EQ(plain.size(), indexed.size());
    const kntest::PixelCompare c = kntest::ComparePixels(plain, indexed);
    const size_t differ = c.differ, lit = c.lit;
    EXPECT_EQ(differ, 0u) << "of " << plain.size() / 4 << " pixels";
    EXPECT_GT(lit, plain.size() / 4 / 3);  // the sprites cover a good part of the frame
}

namespace {
// A strip of 40 quads (each a few tenths of a pixel wide once drawn) with
// its long edges and ends fringed: most fringe triangles and some fill
// triangles are slivers that light no pixel.
std::string SliverStrip() { return kngw::VectorStripText(40, 20, "3080C0FF"); }
}  // namespace

// Indexed lists leave out the triangles that light no pixel (most fringe
// slivers of a thin strip) and still light exactly the pixels of the whole
// plain lists: turned, scaled, at fractions of a pixel, partly off the
// target, under turned and zoomed views, a scaling world matrix and one
// that leans the plane away (w growing across it), with fringes of a
// quarter, a half and a whole pixel, opaque and blended.
TEST(VectorGL, LeftOutSliversChangeNoPixel) {
    KN_REQUIRE_GRAPHICS();
    CSprite s;
    LoadText(s, SliverStrip());
    const AllocIndexedFn savedIndexed = GR_AllocIndexed;
    const AllocVertsFn savedVerts = GR_AllocVerts;
    const bool savedAA = g_VectorAAEnabled;
    const float savedLevel = g_VectorAALevel;
    GR_AllocIndexed = CountIndexed;
    g_VectorAAEnabled = true;
    struct View {
        float x, y, w, h, angle, worldScale, worldX, worldY;
        int port[4];  // a viewport inside the frame, or none
        float leanX = 0, leanY = 0;  // w per pixel along x and y
    };
    const View views[] = {
        {0, 0, float(kntest::kGLW), float(kntest::kGLH), 0, 1, 0, 0, {}},
        {-3.3f, 2.7f, float(kntest::kGLW), float(kntest::kGLH), 17, 1, 0, 0, {}},
        {10.25f, 5.5f, 21.3f, 16, 0, 1, 0, 0, {}},
        {0, 0, float(kntest::kGLW), float(kntest::kGLH), 0, 0.73f, 3.37f, -1.21f, {}},
        {-20, -12, 120, 90, -41, 1.6f, 0.5f, 0.25f, {}},
        {0, 0, float(kntest::kGLW), float(kntest::kGLH), 8, 1, 0, 0, {9, 7, 37, 29}},
        {-2.5f, 1.5f, float(kntest::kGLW), float(kntest::kGLH), 11, 1, 0, 0, {}, 0.013f, -0.007f},
    };
    for (const View& v : views) {
        auto draw = [&] {
            Begin();
            if (v.port[2] > 0) GR_Viewport_Set(v.port[0], v.port[1], v.port[2], v.port[3]);
            float world[16] = {v.worldScale, 0, 0, v.leanX, 0, v.worldScale, 0, v.leanY,
                               0,            0, 1, 0,       v.worldX, v.worldY, 0, 1};
            Graphics::SetMatrix(2, world);
            GR_View_SetRect(v.x, v.y, v.w, v.h, v.angle);
            for (int i = 0; i < 48; ++i) {
                g_VectorAALevel = i % 3 == 0 ? 0.25f : i % 3 == 1 ? 0.5f : 1.0f;
                s.DrawVector(0, 0xFFFFFF, 3, 1, float(i % 8) * 8.37f - 4, float(i / 8) * 8.61f - 3,
                             0.1f + 0.07f * float(i % 5), 0.5f + 0.3f * float(i % 4), float(i * 29) + 0.3f,
                             i % 2 ? 0.6f : 1.0f);
            }
            // A whole strip smaller than a pixel, between centres and on one.
            s.DrawVector(0, 0xFFFFFF, 0, 0, 30.6f, 20.6f, 0.01f, 0.02f, 10, 1);
            s.DrawVector(0, 0xFFFFFF, 0, 0, 33.45f, 24.45f, 0.01f, 0.02f, 0, 1);
            if (v.port[2] > 0) GR_Viewport_Set(0, 0, kntest::kGLW, kntest::kGLH);
        };
        GR_AllocVerts = PlainVerts;
        s_indexedLists = 0;
        draw();
        const std::vector<uint8_t> plain = FramePixels();
        EXPECT_TRUE(End_Frame(false));
        EXPECT_EQ(s_indexedLists, 0);
        GR_AllocVerts = savedVerts;
        s_indices = 0;
        draw();
        const std::vector<uint8_t> indexed = FramePixels();
        EXPECT_TRUE(End_Frame(false));
        // 50 strips of 80 fill and 164 fringe triangles: under three fifths
        // of their corners are sent.
        EXPECT_GT(s_indexedLists, 0);
        EXPECT_LT(s_indices, 50 * 244 * 3 * 3 / 5) << "view " << (&v - views);
        ASSERT_EQ(plain.size(), indexed.size());
        const kntest::PixelCompare c = kntest::ComparePixels(plain, indexed);
        const size_t differ = c.differ, lit = c.lit;
        EXPECT_EQ(differ, 0u) << "view " << (&v - views) << ", of " << plain.size() / 4 << " pixels";
        EXPECT_GT(lit, plain.size() / 4 / 10) << "view " << (&v - views);
    }
    float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Graphics::SetMatrix(2, id);

    // Into a surface of odd size, whose rows the device stores the other
    // way up.
    const int surface = GR_Surface_Create(37, 29, -1, 6);
    ASSERT_GE(surface, 0);
    auto drawSurface = [&] {
        EXPECT_TRUE(GR_Surface_SetTarget(0, surface));
        GR_Draw_Clear(kBlack);
        for (int i = 0; i < 24; ++i) {
            g_VectorAALevel = i % 2 ? 0.5f : 1.0f;
            s.DrawVector(0, 0xFFFFFF, 3, 1, float(i % 6) * 6.29f - 2, float(i / 6) * 7.13f - 1,
                         0.1f + 0.05f * float(i % 5), 0.6f + 0.2f * float(i % 3), float(i * 41) + 0.7f, 1);
        }
        EXPECT_TRUE(GR_Surface_ResetTarget());
        std::vector<uint8_t> px = kntest::SurfacePixels(surface, 37, 29);
        EXPECT_FALSE(px.empty());
        return px;
    };
    EXPECT_TRUE(Start_Frame());
    GR_AllocVerts = PlainVerts;
    const std::vector<uint8_t> plain = drawSurface();
    GR_AllocVerts = savedVerts;
    s_indices = 0;
    const std::vector<uint8_t> indexed = drawSurface();
    EXPECT_TRUE(End_Frame(false));
    EXPECT_LT(s_indices, 24 * 244 * 3 * 3 / 5);
    ASSERT_EQ(plain.size(), indexed.size());
    const kntest::PixelCompare c = kntest::ComparePixels(plain, indexed);
    const size_t differ = c.differ, lit = c.lit;
    EXPECT_EQ(differ, 0u) << "surface";
    EXPECT_GT(lit, plain.size() / 4 / 10) << "surface";
    GR_Surface_Free(surface, true);

    GR_AllocIndexed = savedIndexed;
    g_VectorAAEnabled = savedAA;
    g_VectorAALevel = savedLevel;
}

}  // namespace vectorspritegl_test
