// Particle systems on room layers, in process: creation on layers, deferred
// depth, clearing with re-placing, room end and start by persistence and
// layer name, layer effect systems after slot reuse, and the built-in
// effects' particle counts.
#include <gtest/gtest.h>

#include "particles/Particle.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "game/Run_Main.h"

namespace {

class ParticleLayers : public ::testing::Test {
protected:
    void SetUp() override {
        savedLayers = g_RoomLayersInUse;
        g_RoomLayersInUse = true;
        Particle_ResetAll();
        first = Enter();
    }
    void TearDown() override {
        Particle_ResetAll();
        for (CRoom* r : rooms) {
            CLayerManager::ClearRoomLayers(r);
            delete r;
        }
        g_CurrentRoom = nullptr;
        g_RoomLayersInUse = savedLayers;
    }
    CRoom* Enter() {
        CRoom* r = new CRoom();
        rooms.push_back(r);
        g_CurrentRoom = r;
        return r;
    }
    static CLayer* LayerOf(int32_t s) {
        CLayer* l = nullptr;
        CLayerManager::GetElementFromID(g_CurrentRoom, ParticleSystem_Get(s)->elementId, &l);
        return l;
    }
    bool savedLayers = false;
    std::vector<CRoom*> rooms;
    CRoom* first = nullptr;
};

}  // namespace

TEST_F(ParticleLayers, SystemsSitOnLayersAndMoveByDepthOnce) {
    CLayer* named = CLayerManager::AddLayer(first, 7, "Effects");
    const int32_t a = ParticleSystem_Create(-1, false);
    const int32_t b = ParticleSystem_Create(named->m_id, false);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(LayerOf(a)->m_depth, 0);
    EXPECT_TRUE(LayerOf(a)->m_dynamic);
    EXPECT_EQ(ParticleSystem_GetLayer(b), named->m_id);
    EXPECT_EQ(ParticleSystem_Get(b)->depth, 7);
    EXPECT_EQ(ParticleSystem_Create(987654, false), -1);
    // Two depth changes before the next stage move the element once.
    const int32_t next = CLayerManager::PeekElementId();
    ParticleSystem_SetDepth(a, 30);
    ParticleSystem_SetDepth(a, 40);
    ParticleSystem_ApplyPendingDepths();
    EXPECT_EQ(LayerOf(a)->m_depth, 40);
    EXPECT_EQ(ParticleSystem_Get(a)->elementId, next);
    EXPECT_EQ(CLayerManager::PeekElementId(), next + 1);
    // Clearing resets the depth and re-places the system at depth 0.
    ParticleSystem_Clear(b, true);
    EXPECT_EQ(ParticleSystem_Get(b)->depth, 0);
    EXPECT_EQ(LayerOf(b)->m_depth, 0);
    // Destroying takes the element away.
    const int32_t el = ParticleSystem_Get(b)->elementId;
    ParticleSystem_Destroy(b);
    EXPECT_EQ(CLayerManager::GetElementFromID(first, el, nullptr), nullptr);
    // Without layers nothing is made.
    g_RoomLayersInUse = false;
    EXPECT_EQ(ParticleSystem_Create(-1, false), -1);
}

TEST_F(ParticleLayers, RoomChangesKeepPersistentSystemsByLayerName) {
    CLayer* fx = CLayerManager::AddLayer(first, 12, "Fx");
    CLayer* editor = CLayerManager::AddLayer(first, 3, "Editor");
    const int32_t kept = ParticleSystem_Create(fx->m_id, true);
    const int32_t gone = ParticleSystem_Create(editor->m_id, false);
    const int32_t element = ParticleSystem_Get(gone)->elementId;
    ParticleSystem_RoomEnd();
    // The non-persistent system is destroyed; its element stays, unlinked.
    EXPECT_FALSE(ParticleSystem_Exists(gone));
    auto* el = static_cast<CLayerParticleElement*>(CLayerManager::GetElementFromID(first, element, nullptr));
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(el->m_systemID, -1);
    EXPECT_EQ(ParticleSystem_Get(kept)->elementId, -1);
    // The next room has no "Fx" layer: one is made at the system's depth.
    CRoom* second = Enter();
    ParticleSystem_RoomStart();
    CLayer* now = LayerOf(kept);
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now->m_pName, "Fx");
    EXPECT_EQ(now->m_depth, 12);
    // And a room that has one puts it there.
    CLayer* own = CLayerManager::AddLayer(nullptr, 99, "FX");
    ParticleSystem_RoomEnd();
    CRoom* third = Enter();
    CLayerManager::InsertLayer(third, own);
    ParticleSystem_RoomStart();
    EXPECT_EQ(LayerOf(kept), own);
    (void)second;
}

TEST_F(ParticleLayers, ALayersEffectSystemIsItsOwnAfterSlotReuse) {
    CLayer* a = CLayerManager::AddLayer(first, 5, "A");
    CLayer* b = CLayerManager::AddLayer(first, 6, "B");
    const int32_t sa = Effect_LayerSystem(first, a);
    EXPECT_EQ(Effect_LayerSystem(first, a), sa);
    ParticleSystem_Destroy(sa);
    const int32_t sb = Effect_LayerSystem(first, b);
    EXPECT_EQ(sb, sa);  // the slot was reused by layer B's system
    const int32_t again = Effect_LayerSystem(first, a);
    EXPECT_NE(again, sb);
    EXPECT_EQ(ParticleSystem_GetLayer(again), a->m_id);
    EXPECT_EQ(ParticleSystem_GetLayer(sb), b->m_id);
}

TEST_F(ParticleLayers, EffectsMakeTheirParticles) {
    struct Case {
        int32_t kind, size, count;
    };
    const Case cases[] = {{0, 0, 21}, {0, 7, 21}, {1, 2, 1}, {3, 0, 75}, {3, 1, 150}, {4, 2, 16}, {9, 0, 1},
                          {10, 1, 5}, {11, 2, 7}, {12, 0, 0}, {-1, 0, 0}};
    first->width = 640, first->height = 480;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " size " << c.size);
        const int32_t s = ParticleSystem_Create(-1, false);
        Effect_Create(s, c.kind, c.size, 0x00FFFF, 50, 60);
        EXPECT_EQ(ParticleSystem_CountParticles(s), c.count);
        if (c.kind == 0) {
            // 20 in the effect's colour, then one black.
            const CParticleEmitter* em = ParticleSystem_Get(s)->emitters[0];
            EXPECT_EQ(em->particles[0].colour, 0x00FFFF);
            EXPECT_EQ(em->particles[20].colour, 0);
        }
        ParticleSystem_Destroy(s);
    }
    // The below and above systems exist, persistent, and effect_clear empties them.
    ASSERT_TRUE(ParticleSystem_Exists(Effect_BelowSystem()));
    Effect_Create(Effect_AboveSystem(), 0, 0, 0xFFFFFF, 1, 1);
    EXPECT_EQ(ParticleSystem_CountParticles(Effect_AboveSystem()), 21);
    Effect_Clear();
    EXPECT_EQ(ParticleSystem_CountParticles(Effect_AboveSystem()), 0);
    EXPECT_FALSE(ParticleSystem_Get(Effect_AboveSystem())->destroyAtRoomEnd);
}

TEST_F(ParticleLayers, EffectsScaleWithTheGamesSpeed) {
    struct Case {
        int32_t roomSpeed, fps;
        float increment;         // of a small ring's size
        int32_t lifeMin, lifeMax;
    };
    const Case cases[] = {{60, 60, 0.075f, 20, 24}, {60, 40, 0.1125f, 13, 16}, {30, 30, 0.15f, 10, 12}};
    const int32_t savedFps = g_Fps;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.roomSpeed << " steps, " << c.fps << " fps");
        first->speed = c.roomSpeed;
        g_Fps = c.fps;
        const int32_t s = ParticleSystem_Create(-1, false);
        Effect_Create(s, 1, 0, 0xFFFFFF, 0, 0);
        const CParticleEmitter* em = ParticleSystem_Get(s)->emitters[0];
        const CParticleType* t = ParticleType_Get(em->particles[0].type);
        EXPECT_FLOAT_EQ(t->sizeXIncr, c.increment);
        EXPECT_EQ(t->lifeMin, c.lifeMin);
        EXPECT_EQ(t->lifeMax, c.lifeMax);
        ParticleSystem_Destroy(s);
    }
    g_Fps = savedFps;
}

TEST_F(ParticleLayers, AnAssetIndexNamingNoAssetGivesAnEmptySystem) {
    const int32_t s = ParticleSystemResource_Instantiate(4321, -1, false, nullptr);
    ASSERT_TRUE(ParticleSystem_Exists(s));
    EXPECT_TRUE(ParticleSystem_Get(s)->emitters.empty());
    EXPECT_EQ(ParticleSystem_Get(s)->asset, -1);
}
