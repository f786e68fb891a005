// The demo game built at build time, loaded and run for real frames with the
// room drawing: its sprites show where the game puts them, the view follows
// the player held on the right arrow key, and the balls move; the player's
// energy bar and a rotated sprite are drawn; the player collects balls and
// balls bounce off the solid column.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "RoomGLUtil.h"
#include "RoomTestUtil.h"
#include "builtins/Function_GameControl.h"
#include "core/Code_Function.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "graphics/Camera.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_Window.h"
#include "graphics/TBitmap.h"
#include "instance/Instance.h"
#include "instance/Instance_Query.h"
#include "input/IO_Main.h"
#include "room/Room_Draw.h"
#include "game/Kestrelon.h"
#include "game/Run_Functions.h"
#include "run/Runner_Wiring.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "sprite/Background_Main.h"
#include "sprite/Sprite_Main.h"
#include "run/TimeSource.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "run/Runner_Load.h"
#include "run/Run_Builtins.h"
#include "run/Run_Loop.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace demo_test {

namespace {

int64_t g_now = 1000000;
int64_t DemoNow() { return g_now; }
void DemoSleep(int64_t us, bool) { g_now += us; }

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

struct Shot {
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    const uint8_t* At(int x, int y) const { return &px[(size_t)(y * w + x) * 4]; }
    // Pixels within tolerance of a colour inside a rectangle.
    int Count(int x0, int y0, int x1, int y1, int r, int g, int b) const {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
                const uint8_t* p = At(x, y);
                if (std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24) ++n;
            }
        return n;
    }
};

Shot AppSurface() {
    Shot s;
    s.w = GR_Surface_GetWidth(g_ApplicationSurface);
    s.h = GR_Surface_GetHeight(g_ApplicationSurface);
    TBitmap* b = GR_Surface_Screenshot_Part(g_ApplicationSurface, 0, 0, s.w, s.h);
    if (!b) return s;
    s.px.resize((size_t)s.w * s.h * 4);
    for (int y = 0; y < s.h; ++y) {
        uint8_t* row = nullptr;
        int pitch = 0;
        b->Lock(y, &row, &pitch);
        std::memcpy(&s.px[(size_t)y * s.w * 4], row, (size_t)s.w * 4);
    }
    delete b;
    return s;
}

// The families of the builtins the demo's code calls, with the handlers the
// modules provide, as the runner's start-up registers them.
void DemoBuiltins() {
    Builtins_ProvideAll();
    Game_RegisterBuiltins();
    Misc_RegisterBuiltins();
    Math_RegisterBuiltins();
    Graphics_RegisterBuiltins();
}

int64_t g_step = 16667;
void Frames(int n) {
    for (int i = 0; i < n && Run_GameRunning; ++i) {
        g_now += g_step;
        RunLoop_Tick();
    }
}

struct DemoGame : ::testing::Test {
    bool started = false;
    std::vector<uint8_t> image;  // the loaded game; its texture pages point into it
    void TearDown() override {
        if (!started) return;
        if (g_CurrentRoom || Run_GameRunning) RunLoop_EndGame();
        g_PendingRoom = -1;
        Run_FreePersistentInstances();
        TimeSource_Shutdown();
        Run_SetClock(nullptr, nullptr);
        Run_GameRunning = false;
        Room_FreeAll();
        Room_SetDrawServices(RoomDrawServices{});
        if (GR_Surface_Exists(g_ApplicationSurface)) GR_Surface_Free(g_ApplicationSurface, true);
        g_ApplicationSurface = kNoApplicationSurface;
        g_CameraManager.Shutdown();
        g_Version2Header = false;
        Sprite_FreeAll();
        Background_FreeAll();
        GR_Texture_FreeAll();
        TexturePages_Clear();
        Form_Free();
    }
    // Loads the demo game built with the project and starts its first room.
    void StartDemo() {
        started = true;
        if (GR_Surface_Exists(g_ApplicationSurface)) GR_Surface_Free(g_ApplicationSurface, true);
        g_ApplicationSurface = kNoApplicationSurface;
        const std::string path = std::string(KN_BINARY_DIR) + "/demo/game.unx";
        image = ReadAll(path);
        ASSERT_FALSE(image.empty()) << "the demo game file is built with the project: " << path;

        static bool once = false;
        if (!once) {
            once = true;
            MemoryManager::Init();
            VM_Init();
            VM_RegisterHookBuiltins();
            g_VMErrorHost.headless = true;
            Variable_BuiltIn_Init();
            DemoBuiltins();
        }
        GC_CreateRootContainer();
        Room_InstallServices();
        Run_InstallServices();
        Run_InitRunState();
        TimeSource_Init();
        Run_SetClock(DemoNow, DemoSleep);
        IO_Init();
        // The graphics chunks' readers join the loader here as the runner's start-up does.
        Sprite_InstallServices();
        Background_InstallServices();
        Chunk_SetReader("TPAG", [](uint8_t* p, uint32_t n, uint8_t* img, uint32_t size) {
            return TPAG_LoadChunk(p, n, img, size);
        });
        Chunk_SetReader("TXTR", [](uint8_t* p, uint32_t n, uint8_t* img, uint32_t size) {
            return Texture_LoadChunk(p, n, img, size);
        });
        ASSERT_TRUE(Chunk_ReadHeader(image.data(), (uint32_t)image.size()));
        ASSERT_TRUE(Chunk_ProcessAll(image.data(), (uint32_t)image.size()));
        Room_DrawReset();
        Room_DrawInstall();
        RoomDrawServices ds;
        ds.windowSize = [](int* w, int* h) {
            *w = 320;
            *h = 240;
        };
        Room_SetDrawServices(ds);
        GR_Device_SetDrawingSize(320, 240);
        Game_Prepare();
        Run_Start();
        ASSERT_NE(g_CurrentRoom, nullptr);

    }
};

TEST_F(DemoGame, RunsAndShowsItsSpritesWhereTheGamePutsThem) {
    KN_REQUIRE_GL();
    StartDemo();
    if (HasFatalFailure()) return;

    auto frames = [](int n) {
        for (int i = 0; i < n && Run_GameRunning; ++i) {
            g_now += 16667;
            RunLoop_Tick();
        }
    };
    frames(5);
    Shot first = AppSurface();
    ASSERT_EQ(first.w, 320);
    ASSERT_EQ(first.h, 240);
    // The player (yellow, 16 x 16 around its origin) stands at (160, 120) in a
    // view that starts at the room's corner.
    EXPECT_GT(first.Count(153, 113, 167, 127, 250, 220, 40), 150);
    // Red balls somewhere, the tiled sky behind them.
    EXPECT_GT(first.Count(0, 0, 320, 240, 230, 40, 40), 100);
    EXPECT_GT(first.Count(0, 0, 320, 240, 40, 90, 160) + first.Count(0, 0, 320, 240, 50, 110, 190), 20000);
    // The energy bar above the player (x 148..172, y 104..108) at half: the
    // left half filled with red and green mixed, the right half the black back.
    EXPECT_GT(first.Count(150, 105, 159, 108, 128, 128, 0), 8);
    EXPECT_EQ(first.Count(150, 105, 159, 108, 0, 0, 0), 0);
    EXPECT_GT(first.Count(162, 105, 171, 108, 0, 0, 0), 8);
    // The player's sprite at twice its size turned 45 degrees around (280, 40):
    // a diamond reaching 22 pixels out along the axes, so yellow 17 pixels to
    // the right of the centre and none at (+13, +13), the other way round
    // from the unturned square.
    EXPECT_GT(first.Count(295, 38, 299, 42, 250, 220, 40), 10);
    EXPECT_EQ(first.Count(291, 51, 295, 55, 250, 220, 40), 0);

    // Holding the right arrow moves the player 4 pixels a frame; the view
    // keeps it 120 pixels from its right edge once it gets there.
    IO_HostKeyDown(39);
    frames(60);
    Shot moved = AppSurface();
    const std::string shotPath = std::string(kntest::ScratchRoot()) + "/demo_frame.png";
    if (GR_Image_SavePNG(shotPath.c_str(), moved.px.data(), moved.w, moved.h))
        std::printf("demo frame saved to %s\n", shotPath.c_str());
    CInstance* player = nullptr;
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext)
        if (i->i_spriteindex == 1) player = i;
    ASSERT_NE(player, nullptr);
    EXPECT_GT(player->i_x, 300);
    // The demo is a version-2 game: its view shows the room through the
    // view's camera, which follows the player.
    CCamera* cam = g_CameraManager.GetCamera(g_CurrentRoom->views[0]->cameraId);
    ASSERT_NE(cam, nullptr);
    EXPECT_FLOAT_EQ(cam->viewX, std::floor(player->i_x) + 120 - 320);
    int sx = (int)(player->i_x - cam->viewX);
    EXPECT_GT(moved.Count(sx - 7, 113, sx + 7, 127, 250, 220, 40), 150);

}

// The demo played with scripted keys: Space makes a ball where the player
// stands, the ball's alarm removes it two seconds later, the caption counts
// the balls, Enter goes to the second room and back, Escape ends the game.
TEST_F(DemoGame, SpaceMakesABallItsAlarmRemovesItAndEnterChangesRooms) {
    KN_REQUIRE_GL();
    StartDemo();
    if (HasFatalFailure()) return;
    auto press = [](int key) {
        IO_HostKeyDown(key);
        Frames(1);
        IO_HostKeyUp(key);
        Frames(1);
    };
    Frames(2);
    const uint32_t before = Command_InstanceNumber(0);
    EXPECT_EQ(before, 4u);
    const int32_t lastId = g_LastInstanceId;
    press(32);
    EXPECT_EQ(Command_InstanceNumber(0), before + 1);
    CInstance* ball = nullptr;
    CInstance* player = nullptr;
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) {
        if (i->i_objectindex == 0 && i->i_id > lastId) ball = i;
        if (i->i_objectindex == 1) player = i;
    }
    ASSERT_NE(ball, nullptr);
    ASSERT_NE(player, nullptr);
    const int32_t ballId = ball->i_id;
    // Made at the player; it has moved a step or two since.
    EXPECT_LT(std::fabs(ball->i_x - player->i_x), 10.f);
    EXPECT_LT(std::fabs(ball->i_y - player->i_y), 10.f);
    ASSERT_NE(g_CurrentRoom->caption, nullptr);
    EXPECT_STREQ(g_CurrentRoom->caption, "Balls: 5");
    // The room's own balls go first: their alarms started at room start, 4
    // frames before the new ball's, and ring at frame 120.
    Frames(117);
    EXPECT_NE(InstanceMap_Find(ballId), nullptr);
    EXPECT_EQ(Command_InstanceNumber(0), 1u);
    Frames(10);
    EXPECT_EQ(InstanceMap_Find(ballId), nullptr);
    EXPECT_EQ(Command_InstanceNumber(0), 0u);
    EXPECT_STREQ(g_CurrentRoom->caption, "Balls: 0");

    press(13);
    EXPECT_EQ(g_CurrentRoomIndex, 1);
    EXPECT_EQ(Command_InstanceNumber(0), 1u);
    press(13);
    EXPECT_EQ(g_CurrentRoomIndex, 0);
    EXPECT_EQ(Command_InstanceNumber(0), 4u);

    press(27);
    EXPECT_FALSE(Run_GameRunning);
    EXPECT_EQ(g_GameEndExitCode, 0);
}

// The player collects the ball that runs into it (the ball's Collision event
// destroys it and adds 10 to the energy); a ball running into the solid
// column is put back and bounces off; the player walking into the column is
// knocked back and never gets into it.
TEST_F(DemoGame, PlayerCollectsBallsAndThingsBounceOffTheColumn) {
    KN_REQUIRE_GL();
    StartDemo();
    if (HasFatalFailure()) return;
    Frames(1);
    EXPECT_DOUBLE_EQ(g_RunState.health, 50);
    CInstance* towardsPlayer = nullptr;
    CInstance* towardsColumn = nullptr;
    CInstance* player = nullptr;
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) {
        if (i->i_objectindex == 0 && i->i_xstart == 60) towardsPlayer = i;
        if (i->i_objectindex == 0 && i->i_xstart == 420) towardsColumn = i;
        if (i->i_objectindex == 1) player = i;
    }
    ASSERT_NE(towardsPlayer, nullptr);
    ASSERT_NE(towardsColumn, nullptr);
    ASSERT_NE(player, nullptr);
    const int32_t collectedId = towardsPlayer->i_id, bouncerId = towardsColumn->i_id;
    // The ball from (60, 60) moves 3 right and 2 down a frame and meets the
    // player at (160, 120) about 28 frames in; the one from (420, 300) meets
    // the column's left side (x 472) about 15 frames in.
    float bouncerMaxX = 0;
    for (int f = 0; f < 40; ++f) {
        Frames(1);
        if (CInstance* b = InstanceMap_Find(bouncerId)) bouncerMaxX = std::max(bouncerMaxX, b->i_x);
    }
    EXPECT_EQ(InstanceMap_Find(collectedId), nullptr);
    EXPECT_EQ(Command_InstanceNumber(0), 3u);
    EXPECT_DOUBLE_EQ(g_RunState.health, 60);
    EXPECT_STREQ(g_CurrentRoom->caption, "Balls: 3");
    CInstance* bouncer = InstanceMap_Find(bouncerId);
    ASSERT_NE(bouncer, nullptr);
    EXPECT_LT(bouncer->i_hspeed, 0);
    // The ball's round pixels reach 6 to the right of its x; the column's
    // start at 472.
    EXPECT_LE(bouncerMaxX + 6, 471.f);
    EXPECT_LT(bouncer->i_x, 460.f);

    // Down to the column's height, then right into it.
    IO_HostKeyDown(40);
    Frames(55);
    IO_HostKeyUp(40);
    ASSERT_GT(player->i_y, 300.f);
    ASSERT_LT(player->i_y, 380.f);
    IO_HostKeyDown(39);
    float maxX = 0;
    bool knockedBack = false;
    for (int f = 0; f < 90; ++f) {
        const float before = player->i_x;
        Frames(1);
        maxX = std::max(maxX, player->i_x);
        knockedBack = knockedBack || player->i_x < before;
    }
    IO_HostKeyUp(39);
    EXPECT_TRUE(knockedBack);
    EXPECT_LE(maxX + 7, 471.f);  // the player's square reaches 7 to the right
    EXPECT_GT(maxX, 440.f);
}

}  // namespace

}  // namespace demo_test
