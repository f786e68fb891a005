// The vector sprite image cache through the real OpenGL back end (Xvfb and
// Mesa in CI): frames drawn from cached images against the same frames drawn
// directly, images reused by sprites and views moved by whole pixels, the
// draws that must never be cached (moving by parts of pixels, turning,
// animating, recoloured, masked, under a view that is not a translation or a
// set-up that is not plain), images dropped when their sprite is replaced,
// deleted or no longer drawn, and the atlas budget.
#include "../common/PixelCompare.h"
#include "../common/SurfacePixels.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GameWriter_Vector.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Vector.h"
#include "sprite/Sprite_VectorCache.h"

// Xlib's macros clash with test code: include it last.
#include "../common/GLPbuffer.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace vectorcachegl_test {

namespace {

constexpr uint32_t kBlack = 0xFF000000u, kWhite = 0xFFFFFFFFu;

struct ReleaseDevice : ::testing::Environment {
    void TearDown() override {
        GR_Shutdown();
        GR_Texture_FreeAll();
    }
};
[[maybe_unused]] ::testing::Environment* const s_release = ::testing::AddGlobalTestEnvironment(new ReleaseDevice);

void LoadText(CSprite& s, const std::string& text) {
    std::vector<uint8_t> b;
    std::string err;
    ASSERT_TRUE(kngw::BuildVectorBlock(text, ".", &b, &err)) << err;
    ASSERT_TRUE(s.LoadVectorData(b.data(), b.size(), 0, 0, {}));
}

// Fills, an outline with its fringe, a gradient and an object with a colour
// offset, overlapping; no clip mask.
const char* kScene =
    "shape 1\n  solid 3080C0FF\n  line FFE040FF\n  mesh 0 -1\n    rect 0 0 400 300\n"
    "    rect 500 100 700 400\n  end\n  mesh -1 0\n"
    "    outline -40 -40 740 440 30\n    linefringe 0 1 1 2 2 3 3 0\n"
    "    linefringevectors -1 -1 1 -1 1 1 -1 1\n  end\nend\n"
    "shape 2\n  gradient linear 0.02 0 0 0.02 0 0 0:FF0000FF 255:0000FFC0\n  mesh 0 -1\n"
    "    rect 100 100 600 500\n  end\nend\n"
    "bounds -40 740 -40 500\n"
    "frame\n  place 0 1\n  place 1 3\n  place 0 5 add 0 40 -30 0\nend\n";

// A strip of quads with its edges fringed: fill fringes, thin slivers.
std::string Strip() { return kngw::VectorStripText(20, 40, "40C060FF"); }

int s_indexedLists = 0;
void* CountIndexed(CDeviceTexture* tex, int formatId, int vertexCount, int indexCount, uint16_t** indices,
                   int* base) {
    ++s_indexedLists;
    return Graphics::AllocIndexedVerts(tex, formatId, vertexCount, indexCount, indices, base);
}

// Counts the indexed lists the drawer sends (the lists of every direct draw
// and of every image made) and restores the drawing globals it touches.
class VectorCacheGL : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kntest::StartGLPbuffer()) return;
        ready = true;
        savedIndexed = GR_AllocIndexed;
        GR_AllocIndexed = CountIndexed;
        savedAA = g_VectorAAEnabled;
        savedLevel = g_VectorAALevel;
        VectorCache::Reset();
        VectorCache::SetEnabled(true);
    }
    void TearDown() override {
        if (!ready) return;
        GR_AllocIndexed = savedIndexed;
        g_VectorAAEnabled = savedAA;
        g_VectorAALevel = savedLevel;
        VectorCache::SetEnabled(true);
        float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        Graphics::SetMatrix(2, id);
        GR_View_SetRect(0, 0, kntest::kGLW, kntest::kGLH, 0);
    }
    // One frame: cleared to `background`, drawn by `draw`, read back, ended.
    // Answers the pixels; *lists gets the indexed lists sent.
    static std::vector<uint8_t> Frame(const std::function<void()>& draw, uint32_t background = kBlack,
                                      int* lists = nullptr) {
        EXPECT_TRUE(Start_Frame());
        float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        Graphics::SetMatrix(2, id);
        GR_View_SetRect(0, 0, kntest::kGLW, kntest::kGLH, 0);
        GR_Draw_Clear(background);
        s_indexedLists = 0;
        draw();
        if (lists != nullptr) *lists = s_indexedLists;
        std::vector<uint8_t> px;
        {
            kntest::GLFrame f;
            EXPECT_NE(f.px, nullptr);
            if (f.px) px.assign(f.px, f.px + size_t(kntest::kGLW) * kntest::kGLH * 4);
        }
        EXPECT_TRUE(End_Frame(false));
        return px;
    }
    bool ready = false;
    AllocIndexedFn savedIndexed = nullptr;
    bool savedAA = false;
    float savedLevel = 1;
};

// Largest difference of the first `channels` channels between two frames,
// and how many pixels differ in them by more than `slack`.
struct Diff {
    int largest = 0;
    size_t differ = 0;
};
Diff Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t channels = 4, int slack = 0) {
    Diff d;
    for (size_t i = 0; i + 4 <= a.size() && i + 4 <= b.size(); i += 4) {
        int largest = 0;
        for (size_t c = 0; c < channels; ++c) largest = std::max(largest, std::abs(int(a[i + c]) - int(b[i + c])));
        d.largest = std::max(d.largest, largest);
        d.differ += largest > slack;
    }
    return d;
}
int Largest(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return Compare(a, b).largest; }

}  // namespace

// The pixels of a surface of w x h drawn in one frame: cleared to
// `background`, drawn by `draw`; *lists gets the indexed lists sent.
std::vector<uint8_t> SurfaceFrame(int surface, int w, int h, const std::function<void()>& draw, uint32_t background,
                                  int* lists) {
    EXPECT_TRUE(Start_Frame());
    EXPECT_TRUE(GR_Surface_SetTarget(0, surface));
    GR_Draw_Clear(background);
    s_indexedLists = 0;
    draw();
    if (lists != nullptr) *lists = s_indexedLists;
    EXPECT_TRUE(GR_Surface_ResetTarget());
    std::vector<uint8_t> px = kntest::SurfacePixels(surface, w, h);
    EXPECT_TRUE(End_Frame(false));
    return px;
}

// The same draws, frame after frame, on the window and on a surface (whose
// rows the device stores the other way up): the first two frames draw
// directly (the second makes the images at its end), the third and later
// draw every sprite as one quad from the cache, sending no triangle list.
// Their colours are the direct frame's within two steps: over black nearly
// every pixel is within one (an image is drawn at another place of the
// viewport, where the corners' arithmetic rounds otherwise: fringes one step
// off along some edges); over white
// the direct draw rounds after each translucent layer, the cached one once
// for the image. The sprites (fills, outlines, fringes, a gradient,
// overlapping parts; turned, scaled, recoloured, translucent, one partly off
// the target) do not overlap each other.
TEST_F(VectorCacheGL, CachedFramesMatchTheDirectFrames) {
    KN_REQUIRE_GRAPHICS();
    CSprite scene, strip;
    LoadText(scene, kScene);
    LoadText(strip, Strip());
    const int surface = GR_Surface_Create(192, 144, -1, 6);
    ASSERT_GE(surface, 0);
    struct Target {
        const char* name;
        int surface;  // -1: the window
        int w, h;
        bool smooth;  // textures interpolated
    };
    const Target targets[] = {{"window", -1, kntest::kGLW, kntest::kGLH, false},
                              {"surface", surface, 192, 144, false},
                              {"window, interpolating", -1, kntest::kGLW, kntest::kGLH, true}};
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        VectorCache::Reset();
        GR_Texture_SetInterpolation(t.smooth);
        // One sprite, turned about its centre, in each 24-pixel cell, and one
        // across the right edge, clear of the cells.
        const int cols = (t.w - 16) / 24, rows = t.h / 24, draws = cols * rows + 1;
        const auto draw = [&] {
            for (int i = 0; i < cols * rows; ++i) {
                g_VectorAAEnabled = i % 5 != 4;
                g_VectorAALevel = i % 2 ? 0.5f : 1.0f;
                const bool isStrip = i % 3 == 2;
                (isStrip ? strip : scene)
                    .DrawVector(0, i % 4 == 1 ? 0x80FF40 : 0xFFFFFF, isStrip ? 20 : 17.5f, isStrip ? 5 : 11.5f,
                                float(i % cols) * 24 + 12.3f, float(i / cols) * 24 + 11.6f,
                                0.35f + 0.05f * float(i % 3), 0.4f, float(i * 37), i % 2 ? 0.6f : 1.0f);
            }
            g_VectorAAEnabled = true;
            strip.DrawVector(0, 0xFFFFFF, 20, 5, float(t.w) - 3.5f, 12, 0.5f, 1, 80, 1);
        };
        const auto frame = [&](uint32_t background, int* lists) {
            if (t.surface < 0) return Frame(draw, background, lists);
            return SurfaceFrame(t.surface, t.w, t.h, draw, background, lists);
        };
        VectorCache::SetEnabled(false);
        const std::vector<uint8_t> directBlack = frame(kBlack, nullptr);
        const std::vector<uint8_t> directWhite = frame(kWhite, nullptr);
        ASSERT_EQ(directBlack.size(), size_t(t.w) * t.h * 4);
        ASSERT_EQ(directWhite.size(), directBlack.size());
        VectorCache::SetEnabled(true);

        int lists[5] = {};
        std::vector<uint8_t> frames[5];
        for (int n = 0; n < 5; ++n) frames[n] = frame(n < 4 ? kBlack : kWhite, &lists[n]);
        EXPECT_GT(lists[0], draws);
        EXPECT_EQ(lists[1], lists[0]);
        EXPECT_EQ(lists[2], 0);
        EXPECT_EQ(lists[3], 0);
        const VectorCache::Stats st = VectorCache::GetStats();
        EXPECT_EQ(st.fills, draws);
        EXPECT_EQ(st.cached, draws);
        EXPECT_EQ(st.hits, draws * 3);
        EXPECT_EQ(st.atlases, 1);

        for (int n = 0; n < 2; ++n) EXPECT_EQ(kntest::ComparePixels(frames[n], directBlack).differ, 0u) << n;
        for (int n = 2; n < 5; ++n) {
            SCOPED_TRACE(n);
            // Colour channels: the target's alpha takes the image's coverage
            // where translucent parts of one sprite overlap (the next test
            // has none).
            const std::vector<uint8_t>& direct = n < 4 ? directBlack : directWhite;
            const Diff d = Compare(frames[n], direct, 3);
            EXPECT_LE(d.largest, 2);
            const size_t lit = kntest::ComparePixels(frames[n], directBlack).lit;
            if (n < 4) {
                EXPECT_LE(d.differ, lit / 20) << "of " << lit;
                EXPECT_LE(Compare(frames[n], direct, 3, 1).differ, lit / 100) << "of " << lit;
            }
            EXPECT_GT(lit, directBlack.size() / 4 / 5);
        }
    }
    GR_Texture_SetInterpolation(false);
    GR_Surface_Free(surface, true);
}

// Sprites moved by whole pixels from frame to frame, a view scrolled by whole
// pixels (at half a pixel too) and both at once: the frame a draw is seen in
// and the next, at another place, draw directly and make its image, the
// third and later draw from it; three turned copies of one sprite at
// whole-pixel distances share one image. The frames are those drawn
// directly, within two steps (nearly all within one), on the window and on
// a surface; they include a strip that lay mostly left of the target when
// its image was made and scrolls in, and a copy leaving on the right. Moves
// by half pixels make a new key each frame and keep drawing directly, with
// the keys of a frame the only ones remembered.
TEST_F(VectorCacheGL, WholePixelMovesAndScrolledViewsReuseImages) {
    KN_REQUIRE_GRAPHICS();
    CSprite scene, strip;
    LoadText(scene, kScene);
    LoadText(strip, Strip());
    g_VectorAAEnabled = true;
    g_VectorAALevel = 0.5f;
    const int surface = GR_Surface_Create(kntest::kGLW, kntest::kGLH, -1, 6);
    ASSERT_GE(surface, 0);
    constexpr int kFrames = 6, kDraws = 4;
    // The sprites moved by (dx, dy) on a view whose corner is at (vx, vy).
    const auto draw = [&](float dx, float dy, float vx, float vy) {
        GR_View_SetRect(vx, vy, kntest::kGLW, kntest::kGLH, 0);
        for (int i = 0; i < 3; ++i)
            scene.DrawVector(0, 0xFFFFFF, 17.5f, 11.5f, float(i) * 20 + 8 + dx, 14 + dy, 0.35f, 0.4f, 30, 1);
        strip.DrawVector(0, 0xFFFFFF, 0, 0, dx - 30, 36.25f + dy, 1, 1, 0, 1);
    };
    struct Case {
        const char* name;
        std::function<void(int n)> draw;
        bool reused;
    };
    const Case cases[] = {
        {"sprites moved", [&](int n) { draw(float(3 * n), float(-n), 0, 0); }, true},
        {"view scrolled", [&](int n) { draw(0, 0, float(-3 * n), float(n)); }, true},
        {"view at half a pixel, scrolled", [&](int n) { draw(0, 0, 0.5f - float(3 * n), 0.5f + float(n)); }, true},
        {"both", [&](int n) { draw(float(n), 0, float(-2 * n), float(n)); }, true},
        {"sprites moved by half pixels", [&](int n) { draw(2.5f * float(n), 0, 0, 0); }, false},
    };
    for (const int target : {-1, surface}) {
        SCOPED_TRACE(target < 0 ? "window" : "surface");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto frame = [&](int n, int* lists) {
                const auto one = [&] { c.draw(n); };
                if (target < 0) return Frame(one, kBlack, lists);
                return SurfaceFrame(target, kntest::kGLW, kntest::kGLH, one, kBlack, lists);
            };
            VectorCache::SetEnabled(false);
            std::vector<uint8_t> direct[kFrames];
            for (int n = 0; n < kFrames; ++n) direct[n] = frame(n, nullptr);
            VectorCache::SetEnabled(true);
            for (int n = 0; n < kFrames; ++n) {
                SCOPED_TRACE(n);
                int lists = 0;
                const std::vector<uint8_t> px = frame(n, &lists);
                ASSERT_EQ(px.size(), direct[n].size());
                const size_t lit = kntest::ComparePixels(px, direct[n]).lit;
                EXPECT_GT(lit, px.size() / 4 / 10);
                if (!c.reused || n < 2) {
                    EXPECT_GT(lists, kDraws);
                    EXPECT_EQ(kntest::ComparePixels(px, direct[n]).differ, 0u);
                    continue;
                }
                EXPECT_EQ(lists, 0);
                const Diff d = Compare(px, direct[n], 3);
                EXPECT_LE(d.largest, 2);
                EXPECT_LE(d.differ, lit / 10) << "of " << lit;
                EXPECT_LE(Compare(px, direct[n], 3, 1).differ, lit / 100) << "of " << lit;
            }
            const VectorCache::Stats st = VectorCache::GetStats();
            EXPECT_EQ(st.fills, c.reused ? 2 : 0);
            EXPECT_EQ(st.hits, c.reused ? (kFrames - 2) * kDraws : 0);
            EXPECT_EQ(st.entries, 2);
        }
    }
    GR_Surface_Free(surface, true);
}

// Translucent sprites whose parts do not overlap (a fringed strip at 0.6)
// leave the target's alpha as the direct draw does, within a step, over a
// translucent target.
TEST_F(VectorCacheGL, TranslucentSpritesKeepTheTargetsAlpha) {
    KN_REQUIRE_GRAPHICS();
    CSprite strip;
    LoadText(strip, Strip());
    const auto draw = [&] {
        g_VectorAAEnabled = true;
        g_VectorAALevel = 1;
        for (int i = 0; i < 6; ++i)
            strip.DrawVector(0, 0xFFFFFF, 0, 0, float(i % 3) * 20 + 3.7f, float(i / 3) * 24 + 4.2f, 0.5f, 1.5f,
                             float(i * 23), i % 2 ? 0.6f : 0.9f);
    };
    constexpr uint32_t kHalfGrey = 0x80808080u;
    VectorCache::SetEnabled(false);
    const std::vector<uint8_t> direct = Frame(draw, kHalfGrey);
    VectorCache::SetEnabled(true);
    for (int n = 0; n < 2; ++n) Frame(draw, kHalfGrey);
    const std::vector<uint8_t> cached = Frame(draw, kHalfGrey);
    EXPECT_EQ(VectorCache::GetStats().hits, 6);
    EXPECT_LE(Largest(cached, direct), 1);
    EXPECT_GT(kntest::ComparePixels(cached, direct).lit, size_t(kntest::kGLW) * kntest::kGLH / 2);
}

// Draws that change from frame to frame never make an image: moved or
// scrolled by half pixels, turned, animated, recoloured, faded, with other
// fringes; nor do draws under a view that is no translation, a set-up that
// is not plain, or a frame with a clip mask, nor a sprite whose whole image
// would not fit a slot (however little of it shows). Each still draws its
// triangles every frame.
TEST_F(VectorCacheGL, DrawsThatChangeOrAreNotPlainAreNeverCached) {
    KN_REQUIRE_GRAPHICS();
    CSprite s, masked, twoFrames;
    LoadText(s, kScene);
    LoadText(masked, "shape 1\n  solid FF00FFFF\n  mesh 0 -1\n    rect 0 0 600 400\n  end\nend\n"
                     "shape 2\n  solid 00FF00FF\n  mesh 0 -1\n    rect 0 0 1200 200\n  end\nend\n"
                     "bounds 0 1200 0 400\nframe\n  place 0 1 clip 5\n  place 1 3\nend\n");
    LoadText(twoFrames, std::string(kScene) + "frame\n  place 1 1\nend\n");
    g_VectorAAEnabled = true;
    g_VectorAALevel = 0.5f;
    const int surface = GR_Surface_Create(48, 40, -1, 6);
    const int floats = Graphics::IsSurfaceFormatSupported(15) ? GR_Surface_Create(48, 40, -1, 15) : -1;
    ASSERT_GE(surface, 0);
    struct Case {
        const char* name;
        std::function<void(int frame)> draw;
    };
    const Case cases[] = {
        {"moving by half pixels",
         [&](int n) { s.DrawVector(0, 0xFFFFFF, 0, 0, 5.0f + 0.5f * float(n), 6, 0.5f, 0.5f, 20, 1); }},
        {"turning", [&](int n) { s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20.0f + float(n), 1); }},
        {"animated", [&](int n) { twoFrames.DrawVector(n, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1); }},
        {"recoloured", [&](int n) { s.DrawVector(0, 0xFFFFFF - uint32_t(n), 0, 0, 5, 6, 0.5f, 0.5f, 20, 1); }},
        {"fading", [&](int n) { s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1 - 0.1f * float(n)); }},
        {"fringes", [&](int n) {
             g_VectorAALevel = n % 2 ? 0.5f : 1;
             s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1);
             g_VectorAALevel = 0.5f;
         }},
        {"masked", [&](int) { masked.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 1, 1, 0, 1); }},
        {"larger than a slot, mostly off the target",
         [&](int) { s.DrawVector(0, 0xFFFFFF, 0, 0, -720, 6, 20, 0.5f, 0, 1); }},
        {"zoomed view", [&](int) {
             GR_View_SetRect(0, 0, kntest::kGLW / 2, kntest::kGLH / 2, 0);
             s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1);
         }},
        {"turned view", [&](int) {
             GR_View_SetRect(0, 0, kntest::kGLW, kntest::kGLH, 30);
             s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1);
         }},
        {"view scrolled by half pixels", [&](int n) {
             GR_View_SetRect(0.5f * float(n), 0, kntest::kGLW, kntest::kGLH, 0);
             s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1);
         }},
        {"scaled world", [&](int) {
             float world[16] = {1.5f, 0, 0, 0, 0, 1.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
             Graphics::SetMatrix(2, world);
             s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1);
         }},
        {"additive", [&](int) {
             GR_SetBlendMode(1);
             s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1);
             GR_SetBlendMode(0);
         }},
        {"no alpha written", [&](int) {
             g_States.SetRenderState(RS_COLORWRITEENABLE, 7);
             s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1);
             g_States.SetRenderState(RS_COLORWRITEENABLE, 15);
         }},
        {"stencil on", [&](int) {
             g_States.SetRenderState(RS_STENCILENABLE, 1);
             s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1);
             g_States.SetRenderState(RS_STENCILENABLE, 0);
         }},
        {"surface under a zoomed view", [&](int) {
             EXPECT_TRUE(GR_Surface_SetTarget(0, surface));
             GR_View_SetRect(0, 0, 24, 20, 0);
             s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1);
             EXPECT_TRUE(GR_Surface_ResetTarget());
         }},
        {"surface of float channels", [&](int n) {
             // (Turning where the device has no such surfaces.)
             if (floats < 0) return s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20.0f + float(n), 1);
             EXPECT_TRUE(GR_Surface_SetTarget(0, floats));
             s.DrawVector(0, 0xFFFFFF, 0, 0, 5, 6, 0.5f, 0.5f, 20, 1);
             EXPECT_TRUE(GR_Surface_ResetTarget());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VectorCache::Reset();
        for (int n = 0; n < 4; ++n) {
            int lists = 0;
            Frame([&] { c.draw(n); }, kBlack, &lists);
            EXPECT_GT(lists, 0) << "frame " << n;
        }
        const VectorCache::Stats st = VectorCache::GetStats();
        EXPECT_EQ(st.fills, 0);
        EXPECT_EQ(st.hits, 0);
    }
    GR_Surface_Free(surface, true);
    if (floats >= 0) GR_Surface_Free(floats, true);
}

// A cached draw whose colour or frame changes draws anew at once (the new
// look, not the image), and is cached again two frames later.
TEST_F(VectorCacheGL, AChangedColourOrFrameDrawsAnew) {
    KN_REQUIRE_GRAPHICS();
    CSprite s;
    LoadText(s, "shape 1\n  solid FFFFFFFF\n  mesh 0 -1\n    rect 0 0 600 400\n  end\nend\n"
                "shape 2\n  solid FFFFFFFF\n  mesh 0 -1\n    rect 0 0 200 200\n  end\nend\n"
                "bounds 0 600 0 400\nframe\n  place 0 1\nend\nframe\n  place 1 1\nend\n");
    g_VectorAAEnabled = false;
    struct Step {
        int frame;
        uint32_t colour;
        bool cached;
    };
    // Red, red, red (cached), green (anew), green, green (cached), frame 1
    // (anew: only its 10 x 10 square).
    const Step steps[] = {{0, 0x0000FF, false}, {0, 0x0000FF, false}, {0, 0x0000FF, true},
                          {0, 0x00FF00, false}, {0, 0x00FF00, false}, {0, 0x00FF00, true},
                          {1, 0x00FF00, false}};
    for (const Step& st : steps) {
        SCOPED_TRACE(&st - steps);
        const int64_t hits = VectorCache::GetStats().hits;
        int lists = 0;
        const std::vector<uint8_t> px =
            Frame([&] { s.DrawVector(st.frame, st.colour, 0, 0, 4, 3, 1, 1, 0, 1); }, kBlack, &lists);
        EXPECT_EQ(VectorCache::GetStats().hits - hits, st.cached ? 1 : 0);
        EXPECT_EQ(lists, st.cached ? 0 : 1);
        ASSERT_FALSE(px.empty());
        // Inside the first shape (x 4..34, y 3..23) past frame 1's square.
        const uint8_t* p = &px[(size_t(18) * kntest::kGLW + 25) * 4];
        const bool square = st.frame == 1;
        EXPECT_NEAR(p[0], square ? 0 : (st.colour & 0xFF) * 255 / 256, 1);
        EXPECT_NEAR(p[1], square ? 0 : ((st.colour >> 8) & 0xFF) * 255 / 256, 1);
    }
}

// Images are dropped when their sprite is no longer drawn (the atlas goes
// with the last), when its data is replaced or deleted, and when the device
// resets; a replaced sprite draws its new look at once.
TEST_F(VectorCacheGL, ImagesGoWithTheirSpritesAndTheDevice) {
    KN_REQUIRE_GRAPHICS();
    g_VectorAAEnabled = false;
    const std::string red = "shape 1\n  solid FF0000FF\n  mesh 0 -1\n    rect 0 0 600 400\n  end\nend\n"
                            "bounds 0 600 0 400\nframe\n  place 0 1\nend\n";
    const std::string blue = "shape 1\n  solid 0000FFFF\n  mesh 0 -1\n    rect 0 0 600 400\n  end\nend\n"
                             "bounds 0 600 0 400\nframe\n  place 0 1\nend\n";
    auto s = std::make_unique<CSprite>();
    LoadText(*s, red);
    const auto draw = [&] { s->DrawVector(0, 0xFFFFFF, 0, 0, 4, 3, 1, 1, 0, 1); };
    const auto cacheIt = [&] {
        for (int n = 0; n < 3; ++n) Frame(draw);
        EXPECT_EQ(VectorCache::GetStats().cached, 1);
        EXPECT_EQ(VectorCache::GetStats().atlases, 1);
    };
    // Red and blue at (10, 10).
    const auto probe = [](const std::vector<uint8_t>& px) {
        const size_t at = (size_t(10) * kntest::kGLW + 10) * 4;
        return px.empty() ? 0u : px[at] | unsigned(px[at + 2]) << 16;
    };

    // Not drawn for a frame: dropped, and the atlas freed.
    cacheIt();
    Frame([] {});
    EXPECT_EQ(VectorCache::GetStats().entries, 0);
    EXPECT_EQ(VectorCache::GetStats().atlases, 0);

    // Replaced: the new colour at once.
    cacheIt();
    LoadText(*s, blue);
    EXPECT_EQ(VectorCache::GetStats().cached, 0);
    int lists = 0;
    EXPECT_EQ(probe(Frame(draw, kBlack, &lists)), 0xFD0000u);  // 254 at alpha 254
    EXPECT_EQ(lists, 1);

    // Deleted.
    cacheIt();
    s.reset();
    EXPECT_EQ(VectorCache::GetStats().entries, 0);

    // The device reset.
    s = std::make_unique<CSprite>();
    LoadText(*s, red);
    cacheIt();
    EXPECT_TRUE(GR_Device_Reset());
    EXPECT_EQ(VectorCache::GetStats().entries, 0);
    EXPECT_EQ(VectorCache::GetStats().atlases, 0);
    EXPECT_EQ(probe(Frame(draw)), 0xFDu);
    EXPECT_EQ(probe(Frame(draw)), 0xFDu);
    EXPECT_EQ(probe(Frame(draw)), 0xFDu);
    EXPECT_EQ(VectorCache::GetStats().cached, 1);
}

// Into a large surface: 40 draws of slots near the largest size, each of its
// own colour, fill both atlases; the draws past the budget stay direct, and
// every pixel stays within a step of the direct frame.
TEST_F(VectorCacheGL, TheAtlasBudgetLeavesTheRestDirect) {
    KN_REQUIRE_GRAPHICS();
    CSprite s;
    LoadText(s, Strip());
    g_VectorAAEnabled = true;
    g_VectorAALevel = 1;
    const int surface = GR_Surface_Create(1024, 1024, -1, 6);
    ASSERT_GE(surface, 0);
    // 40 strips of 480 x 480 pixels inside the surface (slots a few pixels
    // larger: four to a shelf, four shelves to an atlas).
    const auto drawSurface = [&] {
        EXPECT_TRUE(GR_Surface_SetTarget(0, surface));
        GR_Draw_Clear(kBlack);
        for (int i = 0; i < 40; ++i)
            s.DrawVector(0, 0xFFFFFF - uint32_t(i), 0, 0, float(i % 8) * 60 + 10, float(i / 8) * 100 + 10, 12, 48, 0,
                         1);
        EXPECT_TRUE(GR_Surface_ResetTarget());
        std::vector<uint8_t> px = kntest::SurfacePixels(surface, 1024, 1024);
        EXPECT_FALSE(px.empty());
        return px;
    };
    std::vector<uint8_t> frames[3];
    for (auto& f : frames) {
        EXPECT_TRUE(Start_Frame());
        f = drawSurface();
        EXPECT_TRUE(End_Frame(false));
    }
    const VectorCache::Stats st = VectorCache::GetStats();
    EXPECT_EQ(st.atlases, VectorCache::kMaxAtlases);
    EXPECT_EQ(st.cached, 32);
    EXPECT_EQ(st.hits, 32);
    EXPECT_LE(Largest(frames[2], frames[0]), 1);
    EXPECT_GT(kntest::ComparePixels(frames[2], frames[0]).lit, size_t(1024) * 1024 / 4);
    GR_Surface_Free(surface, true);
    VectorCache::Reset();
    EXPECT_EQ(VectorCache::GetStats().atlases, 0);
}

}  // namespace vectorcachegl_test
