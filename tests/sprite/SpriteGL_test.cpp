// Sprites drawn through the real OpenGL back end (Xvfb and Mesa in CI): pixels
// at positions, scales and rotations, and culling against the view's planes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Matrix44.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "instance/Instance.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/NineSlice.h"
#include "sprite/Sprite_Class.h"
#include "../core/CoreTestUtil.h"

// Xlib's macros clash with test code: include it last.
#include "../common/GLPbuffer.h"

namespace {

constexpr int kW = kntest::kGLW, kH = kntest::kGLH;

struct ReleaseDevice : ::testing::Environment {
    void TearDown() override {
        GR_Shutdown();
        GR_Texture_FreeAll();
        TexturePages_Clear();
    }
};
[[maybe_unused]] ::testing::Environment* const s_release = ::testing::AddGlobalTestEnvironment(new ReleaseDevice);

constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlue = 0xFFFF0000u,
                   kWhite = 0xFFFFFFFFu;

using Frame = kntest::GLFrame;

// A 4 x 4 sprite of four quadrants: red, green over blue, white.
void MakeQuadrants(CSprite& s, int ox, int oy) {
    CBitmap32* b = new CBitmap32(4, 4, 0);
    uint8_t* px = b->GetPixels();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint32_t c = y < 2 ? (x < 2 ? kRed : kGreen) : (x < 2 ? kBlue : kWhite);
            std::memcpy(px + (y * 4 + x) * 4, &c, 4);
        }
    s.SetFromBitmaps(&b, 1, ox, oy, true);
    s.m_name = "spr_quad";
}

void Identity(float* m) {
    std::memset(m, 0, 16 * sizeof(float));
    m[0] = m[5] = m[10] = m[15] = 1;
}

}  // namespace

TEST(SpriteGL, PositionsScalesAndRotations) {
    KN_REQUIRE_GRAPHICS();
    ASSERT_TRUE(Start_Frame());
    float id[16];
    Identity(id);
    Graphics::SetMatrix(2, id);
    GR_View_SetRect(0, 0, kW, kH, 0);
    g_NoCulling = false;
    GR_Draw_Clear(kBlack);
    CSprite s;
    MakeQuadrants(s, 0, 0);
    ASSERT_GE(s.m_textures[0], 0);
    // Plain at (10, 10).
    s.Draw(0xFFFFFF, 0, 10, 10, 1, 1, 0, 1);
    // Origin (2, 2) at (30, 10), scale 2: covers 26..33.
    CSprite o;
    MakeQuadrants(o, 2, 2);
    o.Draw(0xFFFFFF, 0, 30, 10, 2, 2, 0, 1);
    // A quarter turn counter-clockwise about (50, 30): right goes up.
    s.Draw(0xFFFFFF, 0, 50, 30, 1, 1, 90, 1);
    // An instance mirrored at (20, 40): covers 16..19 with red on the right.
    CInstance* inst = new CInstance(20, 40, 100001, 0, false);
    inst->i_imagescalex = -1;
    s.DrawInstance(inst);
    // The simple draw at (40, 40) with origin (2, 2).
    o.DrawSimple(0, 40, 40);
    Frame f;
    EXPECT_EQ(f(10, 10), kRed);
    EXPECT_EQ(f(12, 10), kGreen);
    EXPECT_EQ(f(10, 13), kBlue);
    EXPECT_EQ(f(13, 13), kWhite);
    EXPECT_EQ(f(14, 10), kBlack);
    EXPECT_EQ(f(9, 10), kBlack);
    EXPECT_EQ(f(26, 6), kRed);
    EXPECT_EQ(f(29, 9), kRed);
    EXPECT_EQ(f(30, 6), kGreen);
    EXPECT_EQ(f(33, 13), kWhite);
    EXPECT_EQ(f(34, 13), kBlack);
    EXPECT_EQ(f(25, 6), kBlack);
    EXPECT_EQ(f(50, 29), kRed);
    EXPECT_EQ(f(50, 26), kGreen);
    EXPECT_EQ(f(53, 29), kBlue);
    EXPECT_EQ(f(53, 26), kWhite);
    EXPECT_EQ(f(50, 30), kBlack);
    EXPECT_EQ(f(19, 40), kRed);
    EXPECT_EQ(f(16, 40), kGreen);
    EXPECT_EQ(f(20, 40), kBlack);
    EXPECT_EQ(f(38, 38), kRed);
    EXPECT_EQ(f(41, 41), kWhite);
    EXPECT_EQ(f(42, 41), kBlack);
    EXPECT_TRUE(End_Frame(false));
    delete inst;
}

namespace {
int g_count = 0;
std::vector<uint8_t> g_scratch(1 << 16);
void* Count(int, CDeviceTexture*, int, int count) {
    ++g_count;
    if (size_t(count) * 36 > g_scratch.size()) g_scratch.resize(size_t(count) * 36);
    return g_scratch.data();
}
}  // namespace

TEST(SpriteGL, CullingBySphere) {
    KN_REQUIRE_GRAPHICS();
    float id[16];
    Identity(id);
    Graphics::SetMatrix(2, id);
    GR_View_SetRect(0, 0, 640, 480, 0);
    g_NoCulling = false;
    CSprite s;
    MakeQuadrants(s, 0, 0);
    AllocVertsFn saved = GR_AllocVerts;
    GR_AllocVerts = Count;
    g_count = 0;
    s.m_maxRadius = 10;
    // x scale 3, y scale -5: radius 50 about the draw position.
    s.Draw(0xFFFFFF, 0, -45, 100, 3, -5, 0, 1);
    EXPECT_EQ(g_count, 1);
    s.Draw(0xFFFFFF, 0, -55, 100, 3, -5, 0, 1);
    EXPECT_EQ(g_count, 1);
    // The simple draw ignores the scales: radius 10.
    s.DrawSimple(0, -9, 100);
    s.DrawSimple(0, -11, 100);
    EXPECT_EQ(g_count, 2);
    // A world matrix scaled by 2 doubles the radius and moves the centre.
    float w[16];
    Identity(w);
    w[0] = w[5] = 2;
    Graphics::SetMatrix(2, w);
    s.DrawSimple(0, -9, 50);  // centre -18, radius 20
    EXPECT_EQ(g_count, 3);
    s.DrawSimple(0, -11, 50);  // centre -22, radius 20
    EXPECT_EQ(g_count, 3);
    Graphics::SetMatrix(2, id);
    // Far outside is culled; with culling off it is submitted.
    s.Draw(0xFFFFFF, 0, 5000, 100, 1, 1, 0, 1);
    EXPECT_EQ(g_count, 3);
    g_NoCulling = true;
    s.Draw(0xFFFFFF, 0, 5000, 100, 1, 1, 0, 1);
    EXPECT_EQ(g_count, 4);
    g_NoCulling = false;
    // The general draw culls with its own sphere around the drawn part:
    // 32 x 32 at (-20, 100) has centre (-4, 116) and radius 22.6.
    s.DrawGeneral(0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 4, 4, -20, 100, 8, 8, 0, 1);
    EXPECT_EQ(g_count, 5);
    s.DrawGeneral(0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 4, 4, -40, 100, 8, 8, 0, 1);
    EXPECT_EQ(g_count, 5);
    GR_AllocVerts = saved;
}

TEST(SpriteGL, CopiesOfTextureOnlyFramesReadThePixelsBack) {
    KN_REQUIRE_GRAPHICS();
    float id[16];
    Identity(id);
    Graphics::SetMatrix(2, id);
    CSprite src;
    MakeQuadrants(src, 0, 0);
    // Frames that live only in the sprite's own textures (no bitmaps).
    for (int i = 0; i < src.m_bitmapCount; ++i) delete src.m_bitmaps[i];
    src.m_bitmapCount = 0;
    CSprite copy;
    copy.Assign(&src);
    ASSERT_EQ(copy.m_textureCount, 1);
    ASSERT_GE(copy.m_textures[0], 0);
    EXPECT_NE(copy.m_textures[0], src.m_textures[0]);
    ASSERT_TRUE(copy.m_ownsEntries);
    EXPECT_EQ(copy.m_frameEntries[0]->texture, copy.m_textures[0]);
    // The source's texture goes; the copy still draws its own pixels.
    src.Reset();
    ASSERT_TRUE(Start_Frame());
    GR_View_SetRect(0, 0, kW, kH, 0);
    GR_Draw_Clear(kBlack);
    copy.Draw(0xFFFFFF, 0, 5, 5, 1, 1, 0, 1);
    Frame f;
    EXPECT_EQ(f(5, 5), kRed);
    EXPECT_EQ(f(8, 5), kGreen);
    EXPECT_EQ(f(5, 8), kBlue);
    EXPECT_EQ(f(8, 8), kWhite);
    EXPECT_TRUE(End_Frame(false));
}

// A nine-slice sprite stretched to 64 x 32 on screen equals what ImageMagick
// makes of the frame: the 8-pixel columns kept, the 16-pixel centre resized
// to 48 by point sampling.
TEST(SpriteGL, NineSliceMatchesAComposedReference) {
    KN_REQUIRE_GRAPHICS();
    KN_REQUIRE_TOOL("convert");
    const std::string dir = std::string(kntest::ScratchRoot()) + "/nineslice";
    std::system(("mkdir -p '" + dir + "'").c_str());
    CBitmap32* b = new CBitmap32(32, 32, 0);
    uint8_t* px = b->GetPixels();
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const uint8_t c[4] = {uint8_t(x * 8), uint8_t(y * 8), uint8_t((x ^ y) & 1 ? 255 : 40), 255};
            std::memcpy(px + (y * 32 + x) * 4, c, 4);
        }
    {
        FILE* f = std::fopen((dir + "/frame.raw").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(px, 1, 32 * 32 * 4, f);
        std::fclose(f);
    }
    bool ok = false;
    coretest::RunCommand("cd '" + dir + "' && convert -size 32x32 -depth 8 rgba:frame.raw -write mpr:src +delete "
                         "\\( mpr:src -crop 8x32+0+0 +repage \\) "
                         "\\( mpr:src -crop 16x32+8+0 +repage -filter point -resize '48x32!' \\) "
                         "\\( mpr:src -crop 8x32+24+0 +repage \\) +append -depth 8 rgba:ref.raw",
                         &ok);
    ASSERT_TRUE(ok);
    std::vector<uint8_t> ref(64 * 32 * 4);
    {
        FILE* f = std::fopen((dir + "/ref.raw").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fread(ref.data(), 1, ref.size(), f), ref.size());
        std::fclose(f);
    }
    CSprite s;
    s.SetFromBitmaps(&b, 1, 0, 0, true);
    s.m_name = "spr_panel";
    CNineSliceData* ns = NineSlice_Create();
    ns->left = ns->top = ns->right = ns->bottom = 8;
    ns->enabled = true;
    s.SetNineSliceData(ns);

    ASSERT_TRUE(Start_Frame());
    float id[16];
    Identity(id);
    Graphics::SetMatrix(2, id);
    GR_View_SetRect(0, 0, kW, kH, 0);
    g_NoCulling = true;
    GR_Draw_Clear(kBlack);
    s.DrawStretched(0, 0xFFFFFF, 0, 6, 64, 32, 1);  // the whole width of the frame buffer
    Frame f;
    int wrong = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            uint32_t want;
            std::memcpy(&want, ref.data() + (size_t(y) * 64 + size_t(x)) * 4, 4);
            if (f(x, 6 + y) != want && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << f(x, 6 + y) << " != " << want;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(f(0, 5), kBlack);
    EXPECT_EQ(f(63, 38), kBlack);
    EXPECT_TRUE(End_Frame(false));
    s.SetNineSliceData(nullptr);
    g_NoCulling = false;
}

