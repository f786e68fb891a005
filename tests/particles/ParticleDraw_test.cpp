// Particle drawing in process, through captured vertices: the six vertices
// of a shape quad (truncated centre, corners, texture coordinates, corner
// colours), draw order, disabled and draining emitters, and the blend states
// around additive types.
#include <gtest/gtest.h>

#include <cstring>

#include "../common/VertexCapture.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/RenderStateManager.h"
#include "particles/Particle.h"

namespace {

// Replaces the global vertex allocator with one that records, so a draw call leaves its vertices
// in memory for the tests to read. The allocator and the shape texture outlive a test, so TearDown
// must put both back.
class ParticleDraw : public ::testing::Test {
protected:
    void SetUp() override {
        Particle_ResetAll();
        saved = GR_AllocVerts;
        GR_AllocVerts = kntest::CaptureVerts;
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
        // Room is set aside up front so that later batches do not move the memory while earlier
        // vertices are in use, as long as a test stays within this size.
        kntest::g_capturedMemory.reserve(1 << 16);
        Particle_SetShapeTexture(2, Tex());
    }
    void TearDown() override {
        GR_AllocVerts = saved;
        Particle_SetShapeTexture(2, nullptr);
        Particle_ResetAll();
    }
    // Only an address to recognise in the captured batches; no real texture is created.
    static CDeviceTexture* Tex() { return reinterpret_cast<CDeviceTexture*>(&s_fake); }
    // Batches lie back to back in the captured memory, so quad n starts at vertex 6 * n.
    static const Vertex_PosColourUV* Verts() {
        return reinterpret_cast<const Vertex_PosColourUV*>(kntest::g_capturedMemory.data());
    }
    static size_t VertCount() { return kntest::g_capturedMemory.size() / sizeof(Vertex_PosColourUV); }
    // A square type (shape 2) of size 0.25: 16 pixels across.
    static int32_t Square(int32_t colour) {
        const int32_t t = ParticleType_Create();
        ParticleType_SetShape(t, 2);
        ParticleType_SetSize(t, 0.25f, 0.25f, 0, 0);
        ParticleType_SetColour1(t, colour);
        return t;
    }
    AllocVertsFn saved = nullptr;
    static inline uint64_t s_fake[16] = {};
};

}  // namespace

// The centre (10.7, 5.2) is cut to (10, 5). With half a side of 8, x runs from 2 to 18 and y from
// -3 to 13.
TEST_F(ParticleDraw, AShapeIsSixVerticesAroundTheTruncatedCentre) {
    const int32_t t = Square(0x0000FF);
    const int32_t s = ParticleSystem_CreateForElement(-1, false, nullptr);
    ParticleSystem_CreateParticles(s, t, 1, 10.7f, 5.2f);
    ParticleSystem_SetColour(s, 0xFFFFFF, 0.5f);
    ParticleSystem_Draw(s, 0xFFFFFF, 1);
    ASSERT_EQ(VertCount(), 6u);
    const struct {
        float x, y, u, v;
    } want[6] = {{2, -3, 0, 0}, {18, -3, 1, 0}, {18, 13, 1, 1}, {18, 13, 1, 1}, {2, 13, 0, 1}, {2, -3, 0, 0}};
    uint32_t corners[4];
    GR_QuadColours(0x0000FF, 0.5f, corners);
    // The two triangles use corners 0, 1, 2 and 2, 3, 0, so corners 0 and 2 appear twice with the
    // same colour.
    const int corner[6] = {0, 1, 2, 2, 3, 0};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(Verts()[i].x, want[i].x);
        EXPECT_FLOAT_EQ(Verts()[i].y, want[i].y);
        EXPECT_FLOAT_EQ(Verts()[i].u, want[i].u);
        EXPECT_FLOAT_EQ(Verts()[i].v, want[i].v);
        EXPECT_EQ(Verts()[i].colour, corners[corner[i]]);
    }
    EXPECT_EQ(kntest::g_capturedBatches[0].texture, Tex());
}

// Five particles are made and one emitter is disabled, which leaves four quads or 24 vertices.
TEST_F(ParticleDraw, OrderEmittersAndBlending) {
    const int32_t red = Square(0x0000FF), green = Square(0x00FF00), add = Square(0xFF0000);
    ParticleType_SetBlend(add, true);
    const int32_t s = ParticleSystem_CreateForElement(-1, false, nullptr);
    const int32_t e0 = ParticleEmitter_Create(s), e1 = ParticleEmitter_Create(s), e2 = ParticleEmitter_Create(s);
    ParticleEmitter_Burst(s, e0, red, 1);
    // The additive particle sits between two normal ones, so the draw has to switch blending on
    // and then back again within one emitter.
    ParticleEmitter_Burst(s, e0, add, 1);
    ParticleEmitter_Burst(s, e0, green, 1);
    ParticleEmitter_Burst(s, e1, red, 1);
    ParticleEmitter_Burst(s, e2, green, 1);
    ParticleEmitter_Enable(s, e1, false);  // not drawn
    ParticleEmitter_Destroy(s, e2);        // draining: still drawn
    uint32_t before[4];
    const uint32_t ids[4] = {6, 7, 34, 35};
    for (int i = 0; i < 4; ++i) before[i] = g_States.GetRenderState(ids[i]);
    // Seen from inside: the blend state while each quad was emitted.
    static std::vector<uint32_t> destBlend;
    destBlend.clear();
    // The allocator is a plain function pointer, so this lambda cannot capture anything; that is
    // why the list is static and has to be cleared first.
    GR_AllocVerts = [](int kind, CDeviceTexture* tex, int format, int count) {
        destBlend.push_back(g_States.GetRenderState(7));
        return kntest::CaptureVerts(kind, tex, format, count);
    };
    ParticleSystem_Draw(s, 0xFFFFFF, 1);
    ASSERT_EQ(VertCount(), 24u);
    // The mask drops the top byte, leaving the colour of the quad's first vertex without its
    // alpha.
    auto colourAt = [](size_t quad) { return Verts()[quad * 6].colour & 0xFFFFFF; };
    EXPECT_EQ(colourAt(0), 0x0000FFu);
    EXPECT_EQ(colourAt(1), 0xFF0000u);
    EXPECT_EQ(colourAt(2), 0x00FF00u);
    EXPECT_EQ(colourAt(3), 0x00FF00u);  // the draining emitter's particle
    ASSERT_EQ(destBlend.size(), 4u);
    EXPECT_EQ(destBlend[0], before[1]);
    EXPECT_NE(destBlend[1], before[1]);  // additive: (source alpha, one)
    EXPECT_EQ(destBlend[2], before[1]);  // back for the next normal type
    // The draw must leave all four states as it found them, or later drawing would inherit the
    // particle blending.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g_States.GetRenderState(ids[i]), before[i]);
    // Newest first when old-to-new is off.
    kntest::g_capturedMemory.clear();
    ParticleSystem_SetDrawOrder(s, false);
    ParticleSystem_Draw(s, 0xFFFFFF, 1);
    ASSERT_EQ(VertCount(), 24u);
    EXPECT_EQ(colourAt(0), 0x00FF00u);
    // Only the particles within an emitter are reversed: green, additive, red, then the draining
    // emitter's green. Had the emitters been reversed too, quad 2 would be the additive one.
    EXPECT_EQ(colourAt(2), 0x0000FFu);
}
