// Debug drawing of a world through the graphics primitives, captured in
// place of the back end's batches: the script flags choose shapes and
// joints, unknown bits draw nothing, and the draw colour is kept.
#include <box2d/box2d.h>

#include "../common/BuiltinHarness.h"
#include "../common/VertexCapture.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "particles/PhysicsWorld_Class.h"
#include "room/Room_Class.h"

namespace {

class PhysicsDebugDraw : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        GR_InstallDeviceHooks();
        GR_Texture_FreeAll();
        saved = GR_AllocVerts;
        GR_AllocVerts = kntest::CaptureVerts;
        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
        kntest::g_capturedMemory.reserve(1 << 20);
        uint32_t white = 0xFFFFFFFFu;
        g_WhiteTexture = GR_Texture_CreateFromData(1, 1, &white, 4, 6);
        GR_SetAlpha(1.0f);
        GR_SetColour(0x123456);
        room = new CRoom();
        world = new CPhysicsWorld(60, 0.1f);
        room->world = world;
        g_CurrentRoom = room;
        // A static box and a dynamic circle joined at the box's centre.
        b2BodyDef bd;
        b2Body* ground = world->world.CreateBody(&bd);
        b2PolygonShape box;
        box.SetAsBox(1, 1);
        ground->CreateFixture(&box, 0);
        bd.type = b2_dynamicBody;
        bd.position.Set(3, 0);
        b2Body* ball = world->world.CreateBody(&bd);
        b2CircleShape circle;
        circle.m_radius = 0.5f;
        ball->CreateFixture(&circle, 1);
        b2RevoluteJointDef jd;
        jd.Initialize(ground, ball, b2Vec2(0, 0));
        world->world.CreateJoint(&jd);
    }
    void TearDown() override {
        g_CurrentRoom = nullptr;
        delete world;
        room->world = nullptr;
        delete room;
        GR_AllocVerts = saved;
        GR_Texture_FreeAll();
        g_WhiteTexture = -1;
    }
    int Vertices(const char* flags) {
        kntest::g_capturedBatches.clear();
        const auto r = kntest::CallBuiltin("physics_world_draw_debug", flags);
        EXPECT_TRUE(r.ok) << r.error;
        int n = 0;
        for (const auto& b : kntest::g_capturedBatches) n += b.count;
        return n;
    }
    AllocVertsFn saved = nullptr;
    CRoom* room = nullptr;
    CPhysicsWorld* world = nullptr;
};

}  // namespace

TEST_F(PhysicsDebugDraw, FlagsChooseWhatIsDrawnAndTheColourIsKept) {
    const uint32_t colour = GR_GetColour();
    EXPECT_EQ(Vertices("0"), 0);
    EXPECT_EQ(Vertices("48"), 0) << "bits 16 and 32 draw nothing";
    const int shapes = Vertices("1");
    const int joints = Vertices("2");
    EXPECT_GT(shapes, 0);
    EXPECT_GT(joints, 0);
    EXPECT_EQ(Vertices("3"), shapes + joints);
    EXPECT_EQ(GR_GetColour(), colour) << "the draw colour is restored";
    // Bounding boxes and centres of mass draw too.
    EXPECT_GT(Vertices("8"), 0);
    EXPECT_GT(Vertices("4"), 0);
    EXPECT_EQ(GR_GetColour(), colour);
}
