// Cameras: the table and its slots, view building, target following with
// borders, speeds and the room clamp, script cells, saved form.
#include <gtest/gtest.h>

#include <cmath>

#include "core/Matrix44.h"
#include "core/MemoryManager.h"
#include "graphics/Camera.h"
#include "core/IBuffer.h"
#include "graphics/Graphics_Surface.h"

namespace {

// Runs the global camera manager against fake hooks, so a test chooses where the target is and how
// big the room is. The globals here feed those hooks: a test sets them, calls CCamera::Update and
// reads back viewX, viewY or the matrices. The fixture empties the manager and resets the room
// size and target flag before each test, so ids begin again at 0. Other tests work on the table
// itself: slot reuse, growth, clones dropped at room end, insertion at a chosen id, and a save
// that is loaded back whole or damaged.
float g_targetX = 0, g_targetY = 0;
bool g_haveTarget = true;
int g_roomW = 1000, g_roomH = 800;
int g_scriptRuns = 0;

struct CameraFixture : ::testing::Test {
    void SetUp() override {
        // Empties the table first, because the tests count on ids and capacities that start from
        // nothing.
        g_CameraManager.Shutdown();
        CameraHooks h;
        h.findTarget = [](int32_t, float* x, float* y) {
            *x = g_targetX;
            *y = g_targetY;
            // The coordinates are written even when this returns false, so the flag alone tells
            // the camera that there is no target.
            return g_haveTarget;
        };
        h.roomSize = [](int* w, int* h) {
            *w = g_roomW;
            *h = g_roomH;
            return true;
        };
        h.runScript = [](int32_t, CInstance*) { ++g_scriptRuns; };
        Camera_SetHooks(h);
        g_haveTarget = true;
        g_roomW = 1000;
        g_roomH = 800;
    }
    void TearDown() override {
        g_CameraManager.Shutdown();
        // Takes the hooks away again so that later tests in the same process don't run on this
        // fixture's globals.
        Camera_SetHooks(CameraHooks{});
    }
    // Builds a camera whose view rectangle, borders and speeds are set directly in its fields.
    // That bypasses the matrices, hence the RebuildView at the end. A speed of -1 leaves the move
    // unlimited, while 0 stops it.
    CCamera* Following(float x, float y, float w, float h, float bx, float by, float sx, float sy) {
        CCamera* c = g_CameraManager.CreateCamera();
        c->viewX = x;
        c->viewY = y;
        c->viewWidth = w;
        c->viewHeight = h;
        c->borderX = bx;
        c->borderY = by;
        c->speedX = sx;
        c->speedY = sy;
        // The findTarget hook ignores the id it is given, so this value only has to differ from
        // -1, the default of a new camera.
        c->target = 100001;
        CCamera::RebuildView(c);
        return c;
    }
};

TEST_F(CameraFixture, NewCameraDefaultsAndSlotReuse) {
    CCamera* a = g_CameraManager.CreateCamera();
    EXPECT_EQ(a->id, 0);
    EXPECT_TRUE(a->is2D);
    EXPECT_FALSE(a->dirty);
    EXPECT_EQ(a->target, -1);
    EXPECT_EQ(a->beginScript.Kind(), VALUE_REAL);
    EXPECT_EQ(a->beginScript.val, -1.0);
    // The indices divisible by 5 (0, 5, 10 and 15) are the diagonal of a 4 x 4 matrix, so this
    // checks for the identity.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a->projection.m[i], (i % 5 == 0) ? 1.f : 0.f);
    // Full table: capacity doubles and the camera takes the old capacity's slot.
    CCamera* b = g_CameraManager.CreateCamera();
    EXPECT_EQ(b->id, 1);
    EXPECT_EQ(g_CameraManager.Capacity(), 2);
    CCamera* c = g_CameraManager.CreateCamera();
    EXPECT_EQ(c->id, 2);
    EXPECT_EQ(g_CameraManager.Capacity(), 4);
    g_CameraManager.DestroyCamera(1);
    EXPECT_EQ(g_CameraManager.GetCamera(1), nullptr);
    // Slots 1 and 3 are both free now, and the lower one is taken without growing the table.
    EXPECT_EQ(g_CameraManager.CreateCamera()->id, 1);
    // Unknown and -1 are null; destroying the active camera leaves none.
    EXPECT_EQ(g_CameraManager.GetCamera(-1), nullptr);
    EXPECT_EQ(g_CameraManager.GetCamera(77), nullptr);
    EXPECT_EQ(g_CameraManager.SetActiveCamera(2), c);
    g_CameraManager.DestroyCamera(2);
    EXPECT_EQ(g_CameraManager.GetActiveCamera(), nullptr);
}

TEST_F(CameraFixture, OrthoViewMapsRectangleToClipSpace) {
    CCamera* c = Following(100, 50, 200, 100, 0, 0, -1, -1);
    float corners[][4] = {{100, 50, 0, 1}, {300, 150, 0, 1}};
    float out[4];
    Matrix_TransformVec4(out, corners[0], &c->viewProjection);
    EXPECT_NEAR(out[0] / out[3], -1, 1e-4);
    // Either sign is accepted for y, since the test doesn't fix which way up the projection is.
    // Only the distance of 1 from the centre matters.
    EXPECT_NEAR(std::fabs(out[1] / out[3]), 1, 1e-4);
    Matrix_TransformVec4(out, corners[1], &c->viewProjection);
    EXPECT_NEAR(out[0] / out[3], 1, 1e-4);
    EXPECT_NEAR(std::fabs(out[1] / out[3]), 1, 1e-4);
    EXPECT_TRUE(c->is2D);
    EXPECT_TRUE(c->IsOrthographic());
}

TEST_F(CameraFixture, FollowBordersSpeedsAndClamp) {
    // Each row gives the starting view, borders, speeds and target, then the expected corner. The
    // target's fraction is dropped: 300.9 counts as 300, and 300 - 200 puts the left edge at 100.
    // With border 32, a target at 210 gives 210 - 32 = 178. In the last row the far limit is 1000
    // - 1200 = -200, and it wins over the limit at 0.
    struct Case {
        const char* what;
        float x, y, w, h, bx, by, sx, sy, tx, ty;
        float ex, ey;
    } cases[] = {
        {"inside border keeps view", 100, 100, 200, 100, 10, 10, -1, -1, 200.7f, 150.2f, 100, 100},
        {"border 0 pulls right edge to target", 0, 0, 200, 100, 0, 0, -1, -1, 300.9f, 50, 100, 0},
        {"border 32 pulls left", 200, 200, 200, 100, 32, 32, -1, -1, 210, 210, 178, 178},
        {"2 x border >= width centres", 0, 0, 200, 100, 100, 50, -1, -1, 500, 400, 400, 350},
        {"speed 0 keeps view", 100, 100, 200, 100, 0, 0, 0, 0, 900, 700, 100, 100},
        {"speed limits the move", 100, 100, 200, 100, 0, 0, 5, 3, 900, 700, 105, 103},
        {"clamped at room origin", 50, 50, 200, 100, 10, 10, -1, -1, 5, 5, 0, 0},
        {"clamped at room end", 700, 600, 200, 100, 10, 10, -1, -1, 995, 795, 800, 700},
        {"view wider than room ends negative", 0, 0, 1200, 100, 0, 0, -1, -1, 10, 10, -200, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CCamera* c = Following(k.x, k.y, k.w, k.h, k.bx, k.by, k.sx, k.sy);
        g_targetX = k.tx;
        g_targetY = k.ty;
        CCamera::Update(c);
        EXPECT_FLOAT_EQ(c->viewX, k.ex);
        EXPECT_FLOAT_EQ(c->viewY, k.ey);
        // The view matrix is rebuilt around the new centre.
        EXPECT_NEAR(c->invView.m[12], k.ex + k.w * 0.5f, 1e-2);
        g_CameraManager.DestroyCamera(c->id);
    }
}

TEST_F(CameraFixture, UpdateScriptSuppressesFollowing) {
    g_CameraManager.RoomStart();
    CCamera* c = Following(0, 0, 100, 100, 0, 0, -1, -1);
    RValue script;
    RValue_InitReal(&script, 3);
    CCamera::SetUpdateScript(c, &script);
    g_targetX = 500;
    g_targetY = 500;
    CCamera::Update(c);
    EXPECT_FLOAT_EQ(c->viewX, 0);  // no following while a script updates it
    // Without a target nothing moves either; a missing instance likewise.
    RValue none;
    // The number -1 stands for no script, as in a new camera, so following is possible again and
    // only the missing target holds the view still.
    RValue_InitReal(&none, -1);
    CCamera::SetUpdateScript(c, &none);
    g_haveTarget = false;
    CCamera::Update(c);
    EXPECT_FLOAT_EQ(c->viewX, 0);
    g_haveTarget = true;
    CCamera::Update(c);
    // With border 0 the right edge is pulled to the target: 500 - 100 = 400.
    EXPECT_FLOAT_EQ(c->viewX, 400);
}

TEST_F(CameraFixture, CloneIsTemporaryAndRoomEndDropsUnkept) {
    CCamera* src = Following(10, 20, 300, 200, 4, 5, 6, 7);
    // The angle puts a rotation into the view matrix, so comparing the clone's elements covers
    // more than a shift. The matrix follows the field only after RebuildView.
    src->angle = 15;
    CCamera::RebuildView(src);
    int32_t srcId = src->id;
    g_CameraManager.SetSearchStart(1);
    CCamera* a = g_CameraManager.CloneCamera(srcId);
    CCamera* b = g_CameraManager.CloneCamera(srcId);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->temporary);
    EXPECT_FLOAT_EQ(a->borderY, 5);
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(a->view.m[i], src->view.m[i]);
    b->kept = true;
    // The ids are copied out now because RoomEnd destroys a, and its pointer can't be read after
    // that.
    int32_t aId = a->id, bId = b->id;
    g_CameraManager.RoomEnd();
    EXPECT_EQ(g_CameraManager.GetCamera(aId), nullptr);
    EXPECT_NE(g_CameraManager.GetCamera(bId), nullptr);
    EXPECT_NE(g_CameraManager.GetCamera(srcId), nullptr);
    EXPECT_EQ(g_CameraManager.CloneCamera(99), nullptr);
}

TEST_F(CameraFixture, InsertAtIdGrowsAndReplaces) {
    // KN_ALLOC returns raw memory, so Init has to set the fields before the camera goes into the
    // table. The test frees neither camera itself.
    CCamera* c = (CCamera*)KN_ALLOC(sizeof(CCamera));
    CCamera::Init(c);
    g_CameraManager.InsertCamera(c, 40);
    EXPECT_EQ(c->id, 40);
    // The table grows past the requested id with slots to spare, 56 rather than just the 41 that
    // id 40 needs.
    EXPECT_EQ(g_CameraManager.Capacity(), 56);
    EXPECT_EQ(g_CameraManager.GetCamera(40), c);
    CCamera* d = (CCamera*)KN_ALLOC(sizeof(CCamera));
    CCamera::Init(d);
    g_CameraManager.InsertCamera(d, 40);
    EXPECT_EQ(g_CameraManager.GetCamera(40), d);
}

TEST_F(CameraFixture, SavedFormRestoresCamerasAtTheirIdsAndRefusesDamage) {
    CCamera* a = Following(10, 20, 300, 200, 4, 5, 6, 7);
    CCamera* gap = g_CameraManager.CreateCamera();
    CCamera* b = g_CameraManager.CreateCamera();
    b->angle = 30;
    CCamera::RebuildView(b);
    RValue script;
    RValue_InitReal(&script, 9);
    CCamera::SetEndScript(b, &script);
    const int32_t aId = a->id, bId = b->id;
    // Copied by value, because loading replaces the cameras and b can't be read afterwards.
    const Matrix44 bView = b->view;
    // Leaves a hole at id 1 between ids 0 and 2. A load that packed the cameras together would
    // give b the wrong id.
    g_CameraManager.DestroyCamera(gap->id);
    IBuffer buf(64, BUFFER_GROW, 1);
    g_CameraManager.Serialise(&buf);
    const int32_t used = buf.m_usedSize;
    g_CameraManager.DestroyCamera(aId);
    g_CameraManager.CreateCamera();  // made after the save: gone after the load
    // Saving leaves the position at the end of the data, so reading has to start by going back to
    // 0.
    buf.Seek(0, 0);
    ASSERT_TRUE(g_CameraManager.Deserialise(&buf));
    CCamera* a2 = g_CameraManager.GetCamera(aId);
    CCamera* b2 = g_CameraManager.GetCamera(bId);
    ASSERT_TRUE(a2 && b2);
    EXPECT_EQ(g_CameraManager.GetCamera(1), nullptr);
    EXPECT_FLOAT_EQ(a2->borderY, 5);
    EXPECT_EQ(a2->target, 100001);
    EXPECT_FLOAT_EQ(b2->angle, 30);
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(b2->view.m[i], bView.m[i]);
    EXPECT_EQ(b2->endScript.val, 9.0);

    // A huge count, or a save cut short, is refused and leaves the cameras alone.
    for (int32_t cut : {-1, used - 8}) {
        IBuffer bad(64, BUFFER_GROW, 1);
        g_CameraManager.Serialise(&bad);
        if (cut < 0) {
            RValue n;
            RValue_InitReal(&n, 1 << 30);
            bad.Seek(0, 0);
            // Overwrites the leading count with 1 << 30, far more cameras than the buffer can
            // hold.
            bad.Write(6, &n);
        } else {
            bad.m_usedSize = cut;
        }
        bad.Seek(0, 0);
        EXPECT_FALSE(g_CameraManager.Deserialise(&bad));
        // Comparing pointers, not just ids, shows that a refused load didn't even rebuild the
        // existing cameras.
        EXPECT_EQ(g_CameraManager.GetCamera(aId), a2);
        EXPECT_EQ(g_CameraManager.GetCamera(bId), b2);
    }
}

}  // namespace
