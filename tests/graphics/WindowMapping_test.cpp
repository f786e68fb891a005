// Window module: application-surface placement with letter-boxing, window to
// room mapping through legacy and camera views, view under a point, caption.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "graphics/Camera.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_View.h"
#include "graphics/Graphics_Window.h"
#include "core/ImageDecode.h"
#include "GraphicsTestUtil.h"

namespace {

// The hooks read these variables on each call, so a test can change the window or room after SetUp
// has installed them.
int g_devW = 1280, g_devH = 720, g_cliW = 1280, g_cliH = 720;
bool g_haveRoom = false;
int g_roomW = 640, g_roomH = 480;
bool g_enabled[8];
int32_t g_surface[8];

struct WindowFixture : ::testing::Test {
    void SetUp() override {
        GR_Window_Init();
        // Mappings are kept per slot, and 32 slots are cleared although a room reports only 8
        // views.
        for (int i = 0; i < 32; ++i) GR_Window_ClearViewMapping((uint32_t)i);
        WindowHooks h;
        h.deviceSize = [](int* w, int* hh) {
            *w = g_devW;
            *hh = g_devH;
        };
        h.clientSize = [](int* w, int* hh) {
            *w = g_cliW;
            *hh = g_cliH;
        };
        // Returning false means there is no room, and the outputs are then left unwritten.
        h.roomInfo = [](int* w, int* hh, bool en[8], int32_t surf[8]) {
            if (!g_haveRoom) return false;
            *w = g_roomW;
            *hh = g_roomH;
            std::memcpy(en, g_enabled, sizeof g_enabled);
            std::memcpy(surf, g_surface, sizeof g_surface);
            return true;
        };
        GR_Window_SetHooks(h);
        g_haveRoom = false;
        for (int i = 0; i < 8; ++i) {
            g_enabled[i] = false;
            g_surface[i] = -1;
        }
        g_KeepAspectRatio = false;
        g_Version2Header = false;
        g_PortScaleX = g_PortScaleY = 1;
        SetApp(640, 480);
    }
    void TearDown() override {
        GR_Window_SetHooks(WindowHooks{});
        g_KeepAspectRatio = false;
        g_Version2Header = false;
        g_CameraManager.Shutdown();
        GR_Window_Shutdown();
        g_devW = g_cliW = 1280;
        g_devH = g_cliH = 720;
    }
    // No real surface is created: the id is just a number, and the size is handed over separately.
    static void SetApp(int w, int h) {
        g_ApplicationSurface = 12345;
        GR_Surface_SetAppSurfaceSize(w, h);
    }
};

TEST_F(WindowFixture, AppSurfaceRectLetterBoxes) {
    // The smaller of the two scales wins. For 640 by 480 in 1280 by 720 that is 1.5, so the
    // picture is 960 wide with (1280 - 960) / 2 = 160 on each side. For 640 by 360 in 1280 by 1024
    // it is 2, which leaves 152 above and below. With either flag off the whole device area is
    // filled.
    struct Case {
        bool keep, inUse;
        int dw, dh, aw, ah;
        int l, t, r, b;
    } cases[] = {
        {true, true, 1280, 720, 640, 480, 160, 0, 1120, 720},
        {true, true, 1280, 1024, 640, 360, 0, 152, 1280, 872},
        {false, true, 1280, 720, 640, 480, 0, 0, 1280, 720},
        {true, false, 1280, 720, 640, 480, 0, 0, 1280, 720},
    };
    for (const Case& k : cases) {
        g_KeepAspectRatio = k.keep;
        g_ApplicationSurfaceInUse = k.inUse;
        g_devW = k.dw;
        g_devH = k.dh;
        SetApp(k.aw, k.ah);
        int l, t, r, b;
        GR_AppSurface_GetRect(&l, &t, &r, &b);
        EXPECT_EQ(l, k.l);
        EXPECT_EQ(t, k.t);
        EXPECT_EQ(r, k.r);
        EXPECT_EQ(b, k.b);
    }
    // The fixture does not reset this flag, so the test sets it back to true itself.
    g_ApplicationSurfaceInUse = true;
}

TEST_F(WindowFixture, ApplicationSurfaceWidthBeforeItExists) {
    g_ApplicationSurface = kNoApplicationSurface;
    GR_Surface_SetAppSurfaceSize(-1, -1);
    EXPECT_EQ(GR_Surface_GetWidth(g_ApplicationSurface), -1);
    EXPECT_EQ(GR_Surface_GetWidth(424242), -1);
}

TEST_F(WindowFixture, LegacyMappingAndRoundTrip) {
    g_devW = g_cliW = 640;
    g_devH = g_cliH = 480;
    // A 640 by 480 port shows a 320 by 240 view at (100, 50). Window point (320, 240) therefore
    // maps to 100 + 320 / 2 = 260 and 50 + 240 / 2 = 170.
    GR_Window_SetViewMapping(0, -1, -1, 0, 0, 640, 480, 100, 50, 320, 240, 0);
    EXPECT_EQ(GR_Window_MappedCount(), 1);
    int rx = -7, ry = -7;
    GR_Window_WindowToRoom(0, 320, 240, &rx, &ry);
    EXPECT_EQ(rx, 260);
    EXPECT_EQ(ry, 170);
    int ox, oy;
    GR_Window_RoomToWindow(0, 260, 170, &ox, &oy);
    EXPECT_EQ(ox, 320);
    EXPECT_EQ(oy, 240);
    // Unmapped slots leave the outputs alone / return the rounded input.
    rx = ry = -7;
    GR_Window_WindowToRoom(5, 10, 10, &rx, &ry);
    // Slot 40 lies beyond the 32 slots the fixture clears, and the outputs must stay untouched for
    // it too.
    GR_Window_WindowToRoom(40, 10, 10, &rx, &ry);
    EXPECT_EQ(rx, -7);
    GR_Window_RoomToWindow(5, 10.6f, 3.2f, &ox, &oy);
    EXPECT_EQ(ox, 11);
    EXPECT_EQ(oy, 3);
    // Zero-sized port stops before dividing.
    GR_Window_SetViewMapping(1, -1, -1, 0, 0, 0, 480, 0, 0, 320, 240, 0);
    GR_Window_WindowToRoom(1, 10, 10, &rx, &ry);
    EXPECT_EQ(rx, -7);
    GR_Window_ClearViewMapping(1);
    // Clearing a slot that is already empty must not lower the count a second time; slot 0 is
    // still mapped.
    GR_Window_ClearViewMapping(1);
    EXPECT_EQ(GR_Window_MappedCount(), 1);
}

TEST_F(WindowFixture, RotatedLegacyViewTurnsRightIntoDown) {
    g_devW = g_cliW = 640;
    g_devH = g_cliH = 480;
    GR_Window_SetViewMapping(0, -1, -1, 0, 0, 640, 480, 0, 0, 640, 480, 90);
    int rx = 0, ry = 0;
    // The offset from the centre is (100, 0). Turned by 90 it becomes (0, 100), which gives (320,
    // 240 + 100).
    GR_Window_WindowToRoom(0, 420, 240, &rx, &ry);  // 100 px right of the centre
    EXPECT_EQ(rx, 320);
    EXPECT_EQ(ry, 340);
}

TEST_F(WindowFixture, ViewAtPointAndMouseToRoom) {
    g_devW = g_cliW = 640;
    g_devH = g_cliH = 480;
    g_haveRoom = true;
    int rx, ry;
    // No views: scaled by room over client.
    GR_Window_MouseToRoom(320, 240, &rx, &ry);
    EXPECT_EQ(rx, 320);
    EXPECT_EQ(ry, 240);
    EXPECT_EQ(GR_Window_ViewAtPoint(10, 10), -1);
    g_enabled[0] = g_enabled[1] = g_enabled[2] = true;
    GR_Window_SetViewMapping(0, -1, -1, 0, 0, 640, 480, 0, 0, 640, 480, 0);
    GR_Window_SetViewMapping(1, -1, -1, 0, 0, 320, 240, 1000, 1000, 320, 240, 0);
    GR_Window_SetViewMapping(2, 7, -1, 0, 0, 640, 480, 5000, 5000, 640, 480, 0);
    g_surface[2] = 7;  // draws to a surface: never found
    // The point lies in the ports of views 0 and 1, and the higher index wins. View 2 covers it as
    // well but is passed over.
    EXPECT_EQ(GR_Window_ViewAtPoint(100, 100), 1);
    GR_Window_MouseToRoom(100, 100, &rx, &ry);
    // Port and view of view 1 have the same size, so the point is only shifted: 1000 + 100. At
    // (400, 300) the point is outside that port and view 0 answers.
    EXPECT_EQ(rx, 1100);
    EXPECT_EQ(ry, 1100);
    EXPECT_EQ(GR_Window_ViewAtPoint(400, 300), 0);
    GR_Window_MouseToRoom(400, 300, &rx, &ry);
    EXPECT_EQ(rx, 400);
    EXPECT_EQ(ry, 300);
    EXPECT_EQ(GR_Window_DeviceMouseX(10), 0);
}

TEST_F(WindowFixture, MouseInLetterBoxGapWithoutRoom) {
    g_KeepAspectRatio = true;
    g_devW = g_cliW = 1280;
    g_devH = g_cliH = 720;
    int rx, ry;
    GR_Window_MouseToRoom(100, 50, &rx, &ry);
    // The surface is drawn 960 wide from x = 160, so 100 - 160 = -60. Without a room the value is
    // neither clamped to the surface nor divided by the 1.5 scale.
    EXPECT_EQ(rx, -60);
    EXPECT_EQ(ry, 50);
}

TEST_F(WindowFixture, CameraViewMappingRoundTrips) {
    g_Version2Header = true;
    g_devW = g_cliW = 640;
    g_devH = g_cliH = 480;
    CCamera* c = g_CameraManager.CreateCamera();
    c->viewX = 200;
    c->viewY = 100;
    c->viewWidth = 320;
    c->viewHeight = 240;
    // The view has to be rebuilt after the fields are written, so that the mapping sees the new
    // position and size.
    CCamera::RebuildView(c);
    GR_Window_SetViewMapping(0, -1, c->id, 0, 0, 640, 480, 200, 100, 320, 240, 0);
    int rx = 0, ry = 0;
    GR_Window_WindowToRoom(0, 320, 240, &rx, &ry);
    EXPECT_EQ(rx, 360);
    EXPECT_EQ(ry, 220);
    // The centre alone would still map correctly if an axis were flipped, so the corner is checked
    // as well.
    GR_Window_WindowToRoom(0, 0, 0, &rx, &ry);
    EXPECT_EQ(rx, 200);
    EXPECT_EQ(ry, 100);
    int ox, oy;
    GR_Window_RoomToWindow(0, 360, 220, &ox, &oy);
    EXPECT_EQ(ox, 320);
    EXPECT_EQ(oy, 240);
    GR_Window_RoomToWindow(0, 200, 100, &ox, &oy);
    EXPECT_EQ(ox, 0);
    EXPECT_EQ(oy, 0);
}

TEST_F(WindowFixture, CaptionOnlyInWindowedModesUnlessForced) {
    g_WindowMode = 0;
    GR_Window_SetCaption("first", true);
    // Mode 0 does not count as windowed, so an unforced caption is dropped and the earlier one
    // stays. In mode 2 the unforced call works, and null is stored as an empty string.
    GR_Window_SetCaption("ignored", false);
    EXPECT_STREQ(GR_Window_GetCaption(), "first");
    g_WindowMode = 2;
    GR_Window_SetCaption(nullptr, false);
    EXPECT_STREQ(GR_Window_GetCaption(), "");
    g_WindowMode = 0;
    GR_Window_SetColour(0x12345678);
    // Only the low 24 bits are kept; the top byte 0x12 is gone.
    EXPECT_EQ(GR_Window_GetColour(), 0x345678u);
}

TEST_F(WindowFixture, SavePngDecodesBack) {
    // Six pixels of four bytes each. The ones with alpha 128 and 4 show that colours come back
    // unchanged and are not multiplied by alpha.
    std::vector<uint8_t> px = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 1, 2, 3, 4, 9, 9, 9, 9, 7, 7, 7, 7};
    std::string path = TempPath("window_save.png");
    ASSERT_TRUE(GR_Image_SavePNG(path.c_str(), px.data(), 3, 2));
    std::vector<uint8_t> file = ReadFile(path);
    ASSERT_GT(file.size(), 8u);
    EXPECT_EQ(std::memcmp(file.data(), "\x89PNG", 4), 0);
    int w = 0, h = 0;
    uint8_t* back = Image_Decode(file.data(), (uint32_t)file.size(), &w, &h);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(std::memcmp(back, px.data(), px.size()), 0);
    Image_FreePixels(back);
    // The directory does not exist, so the file cannot be opened and the call must report failure.
    EXPECT_FALSE(GR_Image_SavePNG("/nonexistent-dir/x.png", px.data(), 3, 2));
}

}  // namespace
