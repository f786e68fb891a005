// Surfaces drawn for real (Xvfb and Mesa in CI): ids, the surface stack to
// its limit, slot restoring, resizing, read-back of partly outside rectangles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Error_Raise.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/TBitmap.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"
#include "GraphicsTestUtil.h"

#include "../common/GLPbuffer.h"
#include <GL/glx.h>
#include <X11/Xlib.h>

namespace {

constexpr int kW = kntest::kGLW, kH = kntest::kGLH;

bool StartSurfaceGraphics() { return kntest::StartGLPbuffer(); }

// A macro, not a function, because FAIL and GTEST_SKIP return from the function they stand in and
// must end the test itself. In CI a missing display fails, so these tests can't drop out
// unnoticed; elsewhere they are skipped.
#define KN_REQUIRE_SURFACES()                                                            \
    do {                                                                                 \
        if (!StartSurfaceGraphics()) {                                                   \
            const char* ci = std::getenv("CI");                                          \
            if (ci && std::strcmp(ci, "true") == 0) FAIL() << "no GL display in CI";     \
            GTEST_SKIP() << "no X display / GL context";                                 \
        }                                                                                \
    } while (0)

// Holds the latest reported message only. It stays until the next report or a clear, so clear it
// where an old message could pass for a new one.
std::string g_lastError;

struct SurfaceFixture : ::testing::Test {
    ErrorReportHandler previous = nullptr;
    void SetUp() override {
        previous = Error_GetReportHandler();
        Error_SetReportHandler([](const char* m) { g_lastError = m; });
        g_lastError.clear();
    }
    // Runs after a skipped test as well, so these calls must cope with graphics that never
    // started. A failed ASSERT can leave targets set; they are popped first so that no surface is
    // still a target when it is freed.
    void TearDown() override {
        while (GR_Surface_StackDepth() > 0) GR_Surface_ResetTarget();
        GR_Surface_FreeAll();
        Error_SetReportHandler(previous);
    }
};

// Lock hands back the start of row y, so only x is left to add, at four bytes a pixel: x = 12 is
// byte 48. Byte 0 is red, 2 blue and 3 alpha. Read through the pointer before deleting the bitmap.
uint8_t* PixelAt(TBitmap* b, int x, int y) {
    uint8_t* row = nullptr;
    int pitch = 0;
    b->Lock(y, &row, &pitch);
    return row + x * 4;
}

TEST_F(SurfaceFixture, IdsNeverGoBackAndFormats) {
    KN_REQUIRE_SURFACES();
    int a = GR_Surface_Create(8, 8, -1, 6), b = GR_Surface_Create(8, 8, -1, 6), c = GR_Surface_Create(8, 8, -1, 6);
    // Ids are compared with a, not with 0, since surfaces made earlier in the process may have
    // used up the first ones.
    ASSERT_GE(a, 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);
    GR_Surface_Free(b, false);
    EXPECT_FALSE(GR_Surface_Exists(b));
    // The freed a + 1 isn't handed out again, so a stale id can't come to name a newer surface.
    EXPECT_EQ(GR_Surface_Create(8, 8, -1, 6), a + 3);
    // 7 is not a known format, so creation fails with -1 and no id is used.
    EXPECT_EQ(GR_Surface_Create(8, 8, -1, 7), -1);
    EXPECT_EQ(GR_Surface_Create(8, 8, 999, 6), -1);  // reuse of an unknown id
    EXPECT_STREQ(GR_Surface_GetFormatName(11), "surface_rgba4unorm");
    EXPECT_STREQ(GR_Surface_GetFormatName(7), "surface_unknown");
    EXPECT_EQ(GR_Surface_GetFormat(a), 6);
    EXPECT_EQ(GR_Surface_GetWidth(a), 8);
}

TEST_F(SurfaceFixture, StackFillsToItsLimitThenRefuses) {
    KN_REQUIRE_SURFACES();
    int ids[18];
    for (int& id : ids) id = GR_Surface_Create(4, 4, -1, 6);
    // The 17 calls fill the stack with ids[0] to ids[16]; ids[17] is kept for the call that must
    // be refused.
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(GR_Surface_SetTarget(0, ids[i])) << i;
    EXPECT_EQ(GR_Surface_StackDepth(), 17);
    EXPECT_FALSE(GR_Surface_SetTarget(0, ids[17]));
    EXPECT_EQ(g_lastError,
              "Surface stack is full - ensure surface_reset_target() is called for each surface_set_target().");
    // The refused call changes neither the current target nor the depth.
    EXPECT_EQ(GR_Surface_GetTarget(), ids[16]);
    EXPECT_EQ(GR_Surface_StackDepth(), 17);
    // Unwinds in reverse order: each reset uncovers the target set before it, and the last one
    // leaves -1, meaning no surface.
    for (int i = 16; i >= 0; --i) {
        EXPECT_EQ(GR_Surface_GetTarget(), ids[i]);
        ASSERT_TRUE(GR_Surface_ResetTarget());
    }
    EXPECT_EQ(GR_Surface_GetTarget(), -1);
    g_lastError.clear();
    EXPECT_FALSE(GR_Surface_ResetTarget());
    EXPECT_EQ(g_lastError, "Unbalanced surface stack. you are trying to pop a surface that has not been set.");
    EXPECT_FALSE(GR_Surface_SetTarget(0, 4242));
    EXPECT_EQ(g_lastError, "Trying to set a surface target that does not exist.");
    // The first argument is the target slot, and 4 is out of range even with a surface that
    // exists.
    EXPECT_FALSE(GR_Surface_SetTarget(4, ids[0]));
}

TEST_F(SurfaceFixture, SameTargetPushesAndExtraSlotsAreRestored) {
    KN_REQUIRE_SURFACES();
    int a = GR_Surface_Create(4, 4, -1, 6), b = GR_Surface_Create(4, 4, -1, 6);
    ASSERT_TRUE(GR_Surface_SetTarget(0, a));
    // Setting the current target again still pushes, so sets and resets stay paired: after one
    // reset a is the target once more, at depth 1.
    ASSERT_TRUE(GR_Surface_SetTarget(0, a));
    EXPECT_EQ(GR_Surface_StackDepth(), 2);
    ASSERT_TRUE(GR_Surface_ResetTarget());
    EXPECT_EQ(GR_Surface_GetTarget(), a);
    // Slot 1 adds no level of its own. The single reset below clears b from slot 1 and also takes
    // a off slot 0.
    ASSERT_TRUE(GR_Surface_SetTarget(1, b));
    EXPECT_EQ(GR_Surface_GetTargetExt(1), b);
    // Being bound to an extra slot counts as being on the stack, not just slot 0.
    EXPECT_TRUE(GR_Surface_IsOnStack(b));
    ASSERT_TRUE(GR_Surface_ResetTarget());
    EXPECT_EQ(GR_Surface_GetTargetExt(1), -1);
    EXPECT_EQ(GR_Surface_GetTarget(), -1);
    EXPECT_EQ(GR_Surface_GetTargetExt(5), -1);
}

TEST_F(SurfaceFixture, ResizeRefusedOnStackElseKeepsId) {
    KN_REQUIRE_SURFACES();
    int a = GR_Surface_Create(4, 4, -1, 6), b = GR_Surface_Create(4, 4, -1, 14);
    ASSERT_TRUE(GR_Surface_SetTarget(0, a));
    EXPECT_FALSE(GR_Surface_Resize(a, 8, 8));
    EXPECT_EQ(g_lastError,
              "Surface in use via surface_set_target(). It can not be resized until it has been removed from the "
              "surface stack.");
    ASSERT_TRUE(GR_Surface_ResetTarget());
    // Format 14 may not be available on the driver, in which case creation gave a negative id and
    // there is nothing to resize.
    if (b >= 0) {
        EXPECT_TRUE(GR_Surface_Resize(b, 16, 12));
        EXPECT_EQ(GR_Surface_GetWidth(b), 16);
        EXPECT_EQ(GR_Surface_GetHeight(b), 12);
        // The id survives the resize but the format does not: b was created with 14 and reports 6
        // afterwards.
        EXPECT_EQ(GR_Surface_GetFormat(b), 6);
    }
}

TEST_F(SurfaceFixture, DrawnPixelsReadBackAndOutsideIsTransparent) {
    KN_REQUIRE_SURFACES();
    int s = GR_Surface_Create(16, 16, -1, 6);
    ASSERT_TRUE(GR_Surface_SetTarget(0, s));
    GR_Draw_Clear(0x0000FF);  // red (0xBBGGRR)
    GR_SetAlpha(1);
    GR_Draw_Rectangle(0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000, false, 0, 0, 7, 3);  // blue top-left block
    ASSERT_TRUE(GR_Surface_ResetTarget());
    TBitmap* full = GR_Surface_Screenshot_Part(s, 0, 0, 16, 16);
    ASSERT_NE(full, nullptr);
    // Pixel (2, 1) lies in the blue block and (12, 12) below in the cleared red. The limits of 16
    // and 240 leave room for small rounding differences.
    uint8_t* tl = PixelAt(full, 2, 1);
    EXPECT_LT(tl[0], 16);
    EXPECT_GT(tl[2], 240);
    uint8_t* br = PixelAt(full, 12, 12);
    EXPECT_GT(br[0], 240);
    EXPECT_LT(br[2], 16);
    delete full;
    // Starts after the first read-back, so the text checked below comes from the partly outside
    // request alone.
    ScopedConsoleCapture capture;
    // Asks for x 8 to 23 and y -4 to 3 of a 16 by 16 surface. The bitmap keeps the full 16 by 8
    // size, but only its columns 0 to 7 and rows 4 to 7 overlap the surface.
    TBitmap* half = GR_Surface_Screenshot_Part(s, 8, -4, 16, 8);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->GetWidth(), 16);
    EXPECT_EQ(half->GetHeight(), 8);
    // Bitmap pixel (1, 5) is surface pixel (9, 1), just right of the blue block. (1, 1) falls on y
    // = -3 and (12, 6) on x = 20, both outside, so their alpha is 0.
    EXPECT_EQ(PixelAt(half, 1, 5)[0], 255);     // inside: red
    EXPECT_EQ(PixelAt(half, 1, 1)[3], 0);       // above the surface
    EXPECT_EQ(PixelAt(half, 12, 6)[3], 0);      // right of it
    EXPECT_EQ(capture.Text(), "Trying to grab data from outside surface bounds: x = 8, y = -4, w = 16, h = 8\n");
    delete half;
}

}  // namespace
