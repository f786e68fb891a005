// Soft-body particles drawn as quads of a sprite frame, captured in place of
// the back end's batches: which particles the type mask and category pick,
// each quad's corners, texture coordinates, colour and depth, the scaled and
// turned quads of the _ext form, a zero crop drawn 1 x 1 (and kept so), and
// batches that never pass the batch limit.
#include <cmath>

#include "../common/BuiltinHarness.h"
#include "../common/VertexCapture.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "particles/PhysicsWorld_Class.h"
#include "room/Room_Class.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

using V = Vertex_PosColourUV;

class ParticleDraw : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        GR_InstallDeviceHooks();
        saved = GR_AllocVerts;
        GR_AllocVerts = kntest::CaptureVerts;
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
        kntest::g_capturedMemory.reserve(1 << 22);
        room = new CRoom();
        world = new CPhysicsWorld(60, 0.1f);
        room->world = world;
        g_CurrentRoom = room;
        // A 16 x 8 strip of two frames: frame 0 is the page's (0, 0, 4, 4)
        // cropped 1 right and 2 down in its image; frame 1 has no crop size.
        // Origin (3, 3).
        std::vector<uint32_t> px(16 * 8, 0xFFFFFFFFu);
        sprite = Sprite_AddEmpty();
        auto** entries = static_cast<TPageEntry**>(KN_ALLOC(sizeof(TPageEntry*) * 2));
        for (int i = 0; i < 2; ++i) {
            entries[i] = static_cast<TPageEntry*>(KN_ALLOC(sizeof(TPageEntry)));
            *entries[i] = TPageEntry{int16_t(8 * i), 0, 4, 4, 1, 2, int16_t(i == 0 ? 4 : 0), int16_t(i == 0 ? 4 : 0),
                                     8, 8, -1};
        }
        const float bounds[4] = {0, 0, 7, 7};
        ASSERT_TRUE(Sprite_Data(sprite)->TakeLoadedStrip(reinterpret_cast<const uint8_t*>(px.data()), 16, 8, nullptr, 0,
                                                         2, entries, bounds, 3, 3));
        page = GR_Texture_Get(entries[0]->texture, false, false, false, true);
        ASSERT_TRUE(page && page->texture);
        g_DrawDepth = 7;
    }
    void TearDown() override {
        g_CurrentRoom = nullptr;
        delete world;
        room->world = nullptr;
        delete room;
        Sprite_Delete(sprite);
        GR_AllocVerts = saved;
        g_DrawDepth = 0;
    }
    void Particle(uint32_t flags, float x, float y, uint32_t colour, int32_t category) {
        world->particles.Create(flags, b2Vec2(x * 0.1f, y * 0.1f), b2Vec2(0, 0), colour, category);
    }
    // Draws and answers the captured vertices (one batch each call, checked).
    std::vector<V> Draw(const std::string& name, const std::string& args) {
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
        const auto r = kntest::CallBuiltin(name, args);
        EXPECT_TRUE(r.ok) << r.error;
        std::vector<V> out;
        for (const auto& b : kntest::g_capturedBatches) {
            EXPECT_EQ(b.kind, 4);
            EXPECT_EQ(b.format, KN_VF_POSCOLOURUV);
            EXPECT_EQ(b.texture, page->texture);
            const V* v = reinterpret_cast<const V*>(kntest::g_capturedMemory.data() + b.offset);
            out.insert(out.end(), v, v + b.count);
        }
        return out;
    }
    AllocVertsFn saved = nullptr;
    CRoom* room = nullptr;
    CPhysicsWorld* world = nullptr;
    int sprite = -1;
    TextureTableEntry* page = nullptr;
};

}  // namespace

TEST_F(ParticleDraw, MaskAndCategoryPickParticlesInIndexOrder) {
    Particle(0, 10, 20, 0xFF0000FF, 7);  // no flags: drawn whatever the mask
    Particle(4, 30, 40, 0xFF00FF00, 7);  // wall
    Particle(8, 50, 60, 0x80FF0000, 9);  // spring
    struct Case {
        const char* args;  // mask and category
        std::vector<float> lefts;
    };
    const Case cases[] = {
        {"0 0", {8}}, {"4 0", {8, 28}}, {"12 0", {8, 28, 48}}, {"12 9", {48}}, {"0 7", {8}}, {"2 9", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::vector<V> v = Draw("physics_particle_draw", std::string(c.args) + " " + std::to_string(sprite) + " 0");
        ASSERT_EQ(v.size(), 6 * c.lefts.size());
        for (size_t q = 0; q < c.lefts.size(); ++q) EXPECT_NEAR(v[6 * q].x, c.lefts[q], 1e-4);
    }
}

TEST_F(ParticleDraw, QuadsOfTheFrameAtTheParticle) {
    Particle(0, 10, 20, 0x80FF8040, 0);
    const std::vector<V> v = Draw("physics_particle_draw", "0 0 " + std::to_string(sprite) + " 2");  // 2 wraps to 0
    ASSERT_EQ(v.size(), 6u);
    // Left = x + (crop x offset - origin x) = 8, top = 20 + (2 - 3) = 19,
    // a 4 x 4 crop; left-top, right-top, right-bottom twice, left-bottom,
    // left-top.
    const float want[6][2] = {{8, 19}, {12, 19}, {12, 23}, {12, 23}, {8, 23}, {8, 19}};
    const float u1 = 4 * page->invTexWidth, v1 = 4 * page->invTexHeight;
    const float uv[6][2] = {{0, 0}, {u1, 0}, {u1, v1}, {u1, v1}, {0, v1}, {0, 0}};
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(v[k].x, want[k][0], 1e-4);
        EXPECT_NEAR(v[k].y, want[k][1], 1e-4);
        EXPECT_FLOAT_EQ(v[k].u, uv[k][0]);
        EXPECT_FLOAT_EQ(v[k].v, uv[k][1]);
        EXPECT_EQ(v[k].colour, 0x80FF8040u);
        EXPECT_EQ(v[k].z, 7);
    }
    // Frame 1 has no crop size: drawn 1 x 1, and the entry keeps that.
    const std::vector<V> one = Draw("physics_particle_draw", "0 0 " + std::to_string(sprite) + " -1");
    ASSERT_EQ(one.size(), 6u);
    EXPECT_NEAR(one[1].x - one[0].x, 1, 1e-4);
    EXPECT_NEAR(one[2].y - one[1].y, 1, 1e-4);
    EXPECT_FLOAT_EQ(one[1].u - one[0].u, 4 * page->invTexWidth);
    EXPECT_EQ(Sprite_Data(sprite)->m_frameEntries[1]->cropWidth, 1);
    EXPECT_EQ(Sprite_Data(sprite)->m_frameEntries[1]->cropHeight, 1);
}

TEST_F(ParticleDraw, ExtScalesTurnsAndColoursEveryQuad) {
    Particle(0, 10, 20, 0xFF0000FF, 0);
    Particle(0, 40, 20, 0xFF00FF00, 0);
    struct Case {
        const char* rest;  // x scale, y scale, angle, colour, alpha
        float corners[4][2];  // offsets from the particle: left-top, right-top, right-bottom, left-bottom
        uint32_t colour;
    };
    // Corners before turning: left -(3 - 1) x 2 = -4, right 4 x 2 - 4 = 4,
    // top -(3 - 2) x 1 = -1, bottom 4 - 1 = 3. At 90 degrees (cx, cy) goes
    // to (cy, -cx).
    const Case cases[] = {
        {"2 1 0 255 0.5", {{-4, -1}, {4, -1}, {4, 3}, {-4, 3}}, 0x7F0000FFu},
        {"2 1 90 65280 2", {{-1, 4}, {-1, -4}, {3, -4}, {3, 4}}, 0xFF00FF00u},
        {"2 1 0 255 -1", {{-4, -1}, {4, -1}, {4, 3}, {-4, 3}}, 0x000000FFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        const std::vector<V> v = Draw("physics_particle_draw_ext", "0 0 " + std::to_string(sprite) + " 0 " + c.rest);
        ASSERT_EQ(v.size(), 12u);
        static const int kCorner[6] = {0, 1, 2, 2, 3, 0};
        for (int q = 0; q < 2; ++q)
            for (int k = 0; k < 6; ++k) {
                const V& x = v[size_t(6 * q + k)];
                EXPECT_NEAR(x.x, (q == 0 ? 10 : 40) + c.corners[kCorner[k]][0], 1e-4) << q << " " << k;
                EXPECT_NEAR(x.y, 20 + c.corners[kCorner[k]][1], 1e-4) << q << " " << k;
                EXPECT_EQ(x.colour, c.colour);
            }
    }
}

TEST_F(ParticleDraw, ManyParticlesSplitIntoBatchesWithinTheLimit) {
    const int n = 3000;
    for (int i = 0; i < n; ++i) Particle(0, float(i % 100), float(i / 100), 0xFFFFFFFF, 0);
    for (const char* name : {"physics_particle_draw", "physics_particle_draw_ext"}) {
        SCOPED_TRACE(name);
        const std::string args = std::string("0 0 ") + std::to_string(sprite) + " 0" +
                                 (std::string(name).size() > 21 ? " 1 1 0 16777215 1" : "");
        const std::vector<V> v = Draw(name, args);
        EXPECT_EQ(v.size(), size_t(6 * n));
        const int limit = Graphics::GetMaxBatchVerts() / 6 * 6;
        ASSERT_GE(kntest::g_capturedBatches.size(), 2u);
        for (const auto& b : kntest::g_capturedBatches) {
            EXPECT_LE(b.count, limit);
            EXPECT_EQ(b.count % 6, 0);
        }
        // The last particle (99, 29) is the last quad.
        EXPECT_NEAR(v.back().x, 99 - 2, 1e-3);
    }
}
