// Skeletons drawn through the real OpenGL back end (Xvfb and Mesa in CI): a
// region, a mesh and a clipped region at 0 and 90 degrees, an additive slot
// with skeleton blend modes on, probed where their corners were worked out.
#include "../common/PixelCompare.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Skeleton.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

// Xlib's macros clash with test code: include it last.
#include "../common/GLPbuffer.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace spriteskeletongl_test {

namespace {

constexpr int kW = kntest::kGLW, kH = kntest::kGLH;
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlue = 0xFFFF0000u,
                   kWhite = 0xFFFFFFFFu, kYellow = 0xFF00FFFFu;
using Frame = kntest::GLFrame;

struct ReleaseDevice : ::testing::Environment {
    void TearDown() override {
        GR_Shutdown();
        GR_Texture_FreeAll();
    }
};
[[maybe_unused]] ::testing::Environment* const s_release = ::testing::AddGlobalTestEnvironment(new ReleaseDevice);

// An 8 x 8 page of 4 x 4 quadrants: red, green over blue, white.
const char* kAtlas =
    "page.png\nsize: 8, 8\n"
    "red\n  xy: 0, 0\n  size: 4, 4\n"
    "green\n  xy: 4, 0\n  size: 4, 4\n"
    "blue\n  xy: 0, 4\n  size: 4, 4\n"
    "white\n  xy: 4, 4\n  size: 4, 4\n";

// Model space is y up: a region centred at (2, 2) covers screen x 20..24,
// y 16..20 with the skeleton at (20, 20).
const char* kJson = R"({
  "bones": [{"name": "root"}],
  "slots": [
    {"name": "r", "bone": "root", "attachment": "red"},
    {"name": "m", "bone": "root", "attachment": "quad"},
    {"name": "clip", "bone": "root", "attachment": "c"},
    {"name": "b", "bone": "root", "attachment": "blue"},
    {"name": "add", "bone": "root", "attachment": "green", "blend": "additive"}
  ],
  "skins": [{"name": "default", "attachments": {
    "r": {"red": {"x": 2, "y": 2, "width": 4, "height": 4}},
    "m": {"quad": {"type": "mesh", "path": "green", "uvs": [0, 1, 1, 1, 1, 0, 0, 0],
                   "triangles": [0, 1, 2, 2, 3, 0], "vertices": [10, 0, 14, 0, 14, 4, 10, 4], "hull": 4}},
    "clip": {"c": {"type": "clipping", "end": "b", "vertexCount": 4, "vertices": [40, 0, 42, 0, 42, 4, 40, 4]}},
    "b": {"blue": {"x": 42, "y": 2, "width": 4, "height": 4}},
    "add": {"green": {"x": 2, "y": 2, "width": 4, "height": 4}}
  }}],
  "animations": {"slide": {"bones": {"root": {"translate": [{"time": 0}, {"time": 1, "x": 30}]}}}}
})";

struct Fixture {
    CSpriteSkeleton sk;
    int texture = -1;
    Fixture() {
        Skeleton_InstallPageHooks();
        std::string json = kJson, atlas = kAtlas;
        sk.LoadFromData(json.data(), int32_t(json.size()), atlas.data(), int32_t(atlas.size()), 0, 8, 8);
        CBitmap32 b(8, 8, 0);
        uint8_t* px = b.GetPixels();
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const uint32_t c = y < 4 ? (x < 4 ? kRed : kGreen) : (x < 4 ? kBlue : kWhite);
                std::memcpy(px + (y * 8 + x) * 4, &c, 4);
            }
        texture = GR_Texture_CreateFromBitmap(&b);
        if (sk.atlas && !sk.atlas->pages.empty())
            static_cast<AtlasPageTexture*>(sk.atlas->pages[0]->rendererObject)->textureId = texture;
    }
};

// A cleared frame with an identity world matrix, and the skeleton's own
// state posed at (20, 20) with that angle and drawn.
void DrawPosed(Fixture& fx, float angle) {
    ASSERT_TRUE(Start_Frame());
    float id[16];
    std::memset(id, 0, sizeof id);
    id[0] = id[5] = id[10] = id[15] = 1;
    Graphics::SetMatrix(2, id);
    GR_View_SetRect(0, 0, kW, kH, 0);
    GR_Draw_Clear(kBlack);
    CInstanceSkeleton st;
    st.Init(&fx.sk);
    ASSERT_TRUE(st.skeleton);
    st.Pose(nullptr, nullptr, 0, 20, 20, 1, 1, angle);
    fx.sk.DrawSkeleton(st.skeleton, 0xFFFFFF, 1, angle, 20, 20);
}

}  // namespace

TEST(SkeletonGL, RegionMeshAndClippingAtZeroAndNinetyDegrees) {
    KN_REQUIRE_GRAPHICS();
    Fixture fx;
    ASSERT_TRUE(fx.sk.IsValid()) << fx.sk.LastError();
    ASSERT_GE(fx.texture, 0);
    g_SkeletonBlendModes = false;
    struct Probe {
        int x, y;
        uint32_t colour;
    };
    struct Case {
        float angle;
        std::vector<Probe> probes;
    } cases[] = {
        // Unrotated: region x 20..24; mesh x 30..34; the blue region at
        // x 60..64 clipped to x 60..62; the additive slot draws over the red
        // one (blend modes off: plain alpha blending, so it shows green).
        {0, {{21, 17, kGreen}, {23, 19, kGreen}, {19, 18, kBlack}, {25, 18, kBlack},
             {31, 17, kGreen}, {33, 19, kGreen}, {35, 18, kBlack},
             {60, 17, kBlue}, {61, 19, kBlue}, {63, 18, kBlack}, {59, 18, kBlack}}},
        // A quarter turn counter-clockwise about (20, 20): screen (dx, dy)
        // goes to (dy, -dx). The region becomes x 16..20, y 16..20; the mesh
        // x 16..20, y -14..-10 (off screen); the clipped blue x 16..20,
        // y -22..-20 (off screen).
        {90, {{17, 17, kGreen}, {19, 19, kGreen}, {21, 18, kBlack}, {17, 21, kBlack}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        DrawPosed(fx, c.angle);
        Frame f;
        for (const Probe& p : c.probes)
            EXPECT_EQ(f(p.x, p.y), p.colour) << "pixel " << p.x << "," << p.y;
        EXPECT_TRUE(End_Frame(false));
    }
}

TEST(SkeletonGL, AdditiveSlotAddsWithBlendModesOn) {
    KN_REQUIRE_GRAPHICS();
    Fixture fx;
    ASSERT_TRUE(fx.sk.IsValid()) << fx.sk.LastError();
    g_SkeletonBlendModes = true;
    DrawPosed(fx, 0);
    g_SkeletonBlendModes = false;
    Frame f;
    // Red below, green added on top: yellow.
    EXPECT_EQ(f(22, 18), kYellow);
    // The normal slots still blend normally.
    EXPECT_EQ(f(32, 18), kGreen);
    EXPECT_TRUE(End_Frame(false));
}

// A skeleton sprite drawn without an instance counts its frame at the
// sprite's own playback rate, once: frame 15 of "slide" at 30 frames a
// second is half a second in, the root moved 15 pixels right.
TEST(SkeletonGL, SpriteDrawWithoutInstanceTakesTheFrameAtTheSpritesRate) {
    KN_REQUIRE_GRAPHICS();
    Fixture fx;
    ASSERT_TRUE(fx.sk.IsValid()) << fx.sk.LastError();
    CSprite sprite;
    sprite.m_type = SPRITE_SKELETON;
    sprite.m_frameCount = kSkeletonFrameCount;
    sprite.m_playbackSpeed = 30;
    sprite.m_speedType = 0;
    sprite.m_skeleton = &fx.sk;
    ASSERT_TRUE(Start_Frame());
    float id[16];
    std::memset(id, 0, sizeof id);
    id[0] = id[5] = id[10] = id[15] = 1;
    Graphics::SetMatrix(2, id);
    GR_View_SetRect(0, 0, kW, kH, 0);
    GR_Draw_Clear(kBlack);
    g_DrawingInstance = nullptr;
    sprite.Draw(0xFFFFFF, 15, 20, 20, 1, 1, 0, 1);
    sprite.m_skeleton = nullptr;  // the fixture owns it
    Frame f;
    EXPECT_EQ(f(37, 18), kGreen);  // the region at x 35..39
    EXPECT_EQ(f(22, 18), kBlack);  // not left at the start
    EXPECT_TRUE(End_Frame(false));
}

namespace {
// Four bones in a chain, regions on three, a 4 x 3 mesh weighted over two
// bones and a diamond clipping the mesh and the last region, turning with
// its bone; an additive region drawn last.
const char* kBusyJson = R"({
  "bones": [{"name": "root"}, {"name": "a", "parent": "root", "length": 6, "rotation": 20},
            {"name": "b", "parent": "a", "x": 6, "rotation": -35},
            {"name": "c", "parent": "b", "x": 5, "rotation": 50, "scaleX": 1.2}],
  "slots": [
    {"name": "r0", "bone": "a", "attachment": "red"},
    {"name": "r1", "bone": "b", "attachment": "blue"},
    {"name": "clip", "bone": "b", "attachment": "d"},
    {"name": "m", "bone": "root", "attachment": "grid"},
    {"name": "r2", "bone": "c", "attachment": "white"},
    {"name": "add", "bone": "c", "attachment": "green", "blend": "additive"}
  ],
  "skins": [{"name": "default", "attachments": {
    "r0": {"red": {"x": 3, "y": 1, "width": 9, "height": 7, "rotation": 15}},
    "r1": {"blue": {"x": 2, "width": 8, "height": 10}},
    "clip": {"d": {"type": "clipping", "end": "r2", "vertexCount": 4, "vertices": [0, -9, 9, 0, 0, 9, -9, 0]}},
    "m": {"grid": {"type": "mesh", "path": "white",
                   "uvs": [0, 0, 0.33, 0, 0.67, 0, 1, 0, 0, 0.5, 0.33, 0.5, 0.67, 0.5, 1, 0.5, 0, 1, 0.33, 1, 0.67, 1, 1, 1],
                   "triangles": [0, 1, 4, 1, 5, 4, 1, 2, 5, 2, 6, 5, 2, 3, 6, 3, 7, 6,
                                 4, 5, 8, 5, 9, 8, 5, 6, 9, 6, 10, 9, 6, 7, 10, 7, 11, 10],
                   "vertices": [2, 0, -6, -4, 0.5, 1, -4, -6, 0.5,  2, 0, -2, -4, 0.7, 2, 0, -4, 0.3,
                                2, 1, 2, -4, 0.5, 2, 1, -3, 0.5,    2, 1, 6, -4, 0.6, 3, 0, -2, 0.4,
                                2, 0, -6, 0, 0.5, 1, -4, 1, 0.5,    2, 0, -2, 0, 0.7, 2, 0, 0, 0.3,
                                2, 1, 2, 0, 0.5, 2, 1, 1, 0.5,      2, 1, 6, 0, 0.6, 3, 0, 2, 0.4,
                                2, 0, -6, 4, 0.5, 1, -4, 5, 0.5,    2, 0, -2, 4, 0.7, 2, 0, 4, 0.3,
                                2, 1, 2, 4, 0.5, 2, 1, 5, 0.5,      2, 1, 6, 4, 0.6, 3, 0, 6, 0.4],
                   "hull": 10}},
    "r2": {"white": {"x": 3, "y": -1, "width": 7, "height": 5, "rotation": -30}},
    "add": {"green": {"x": 1, "y": 2, "width": 5, "height": 5}}
  }}],
  "animations": {"bend": {"bones": {"b": {"rotate": [{"time": 0}, {"time": 1, "angle": 70}]},
                                    "c": {"rotate": [{"time": 0}, {"time": 1, "angle": -40}]}}}}
})";

void* PlainVerts(int kind, CDeviceTexture* tex, int formatId, int count) {
    return Graphics::AllocVerts(kind, tex, formatId, count);
}
int s_indexedLists = 0;
void* CountIndexed(CDeviceTexture* tex, int formatId, int vertexCount, int indexCount, uint16_t** indices, int* base) {
    ++s_indexedLists;
    return Graphics::AllocIndexedVerts(tex, formatId, vertexCount, indexCount, indices, base);
}
}  // namespace

// Attachments sent as indexed lists (each point once) light exactly the
// pixels of the same triangles sent one vertex per corner: regions, a
// weighted mesh, clipped triangles, blend modes, turned and scaled copies
// at several poses, half transparent so overlaps blend in draw order.
TEST(SkeletonGL, IndexedListsDrawThePixelsOfPlainLists) {
    KN_REQUIRE_GRAPHICS();
    Fixture fx;  // for the page texture
    CSpriteSkeleton sk;
    std::string json = kBusyJson, atlas = kAtlas;
    sk.LoadFromData(json.data(), int32_t(json.size()), atlas.data(), int32_t(atlas.size()), 0, 8, 8);
    ASSERT_TRUE(sk.IsValid()) << sk.LastError();
    static_cast<AtlasPageTexture*>(sk.atlas->pages[0]->rendererObject)->textureId = fx.texture;
    const AllocIndexedFn savedIndexed = GR_AllocIndexed;
    const AllocVertsFn savedVerts = GR_AllocVerts;
    GR_AllocIndexed = CountIndexed;
    g_SkeletonBlendModes = true;
    auto draw = [&] {
        Start_Frame();
        float id[16];
        std::memset(id, 0, sizeof id);
        id[0] = id[5] = id[10] = id[15] = 1;
        Graphics::SetMatrix(2, id);
        GR_View_SetRect(0, 0, kW, kH, 0);
        GR_Draw_Clear(kBlack);
        for (int i = 0; i < 12; ++i) {
            CInstanceSkeleton st;
            st.Init(&sk);
            st.SetAnimation("bend", 0, true, nullptr);
            const float x = float(i % 4) * 16 + 8, y = float(i / 4) * 16 + 8, angle = float(i * 47 % 360);
            const float scale = 0.8f + 0.1f * float(i % 3);
            st.Pose(nullptr, nullptr, float(i * 3), x, y, scale, scale, angle);
            sk.DrawSkeleton(st.skeleton, i % 2 ? 0xFFFFFF : 0x80C0FF, i % 3 ? 1.0f : 0.7f, angle, x, y);
        }
    };
    auto pixels = [] {
        Frame f;
        EXPECT_NE(f.px, nullptr);
        return f.px ? std::vector<uint8_t>(f.px, f.px + size_t(kW) * kH * 4) : std::vector<uint8_t>();
    };
    GR_AllocVerts = PlainVerts;
    s_indexedLists = 0;
    draw();
    const std::vector<uint8_t> plain = pixels();
    EXPECT_TRUE(End_Frame(false));
    EXPECT_EQ(s_indexedLists, 0);
    GR_AllocVerts = savedVerts;
    draw();
    const std::vector<uint8_t> indexed = pixels();
    EXPECT_TRUE(End_Frame(false));
    EXPECT_GE(s_indexedLists, 12 * 4);
    GR_AllocIndexed = savedIndexed;
    g_SkeletonBlendModes = false;
    ASSERT_EQ(plain.size(), indexed.size());
    const kntest::PixelCompare c = kntest::ComparePixels(plain, indexed);
    const size_t differ = c.differ, lit = c.lit;
    EXPECT_EQ(differ, 0u) << "of " << plain.size() / 4 << " pixels";
    EXPECT_GT(lit, plain.size() / 4 / 4);  // the skeletons cover a good part of the frame
}

}  // namespace spriteskeletongl_test
