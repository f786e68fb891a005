/*
 * Opens real X11 windows with a GL context and checks the sizes, flags, output and pixels that
 * follow. Window state lives in globals shared by the whole process, so a test destroys its window
 * before the next one opens another. What X reports takes effect only while Host_PumpEvents runs,
 * so tests that send something pump until the state changes. The splash and icon cases change into
 * a scratch directory, because the images are found relative to the working directory.
 */
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"

#include "HostTestUtil.h"
#include "linux/Events_X11.h"
#include "run/KestrelonM.h"
#include "linux/Window_X11.h"
#include "game/Kestrelon.h"

namespace {
// Opens a 320 x 200 window for each test. Both members are borrowed from the window module:
// Window_Destroy ends their life, so a test must neither close the display nor use them
// afterwards.
class GameWindow : public ::testing::Test {
protected:
    void SetUp() override {
        KN_REQUIRE_DISPLAY();
        Window_SetGameInfoFlags(0);
        ASSERT_TRUE(CreateDesktopWindow(320, 200));
        d = static_cast<Display*>(Window_GetXDisplay());
        w = Window(Window_GetXWindow());
        // Reading pixels back is only defined for a window that is really on screen, so no test
        // may start before it is viewable.
        ASSERT_TRUE(kntest::WaitViewable(d, w));
    }
    void TearDown() override {
        Window_Destroy();
        // The close test sets this global to true; if its close message never arrived, the flag
        // would otherwise stay set for later tests.
        Run_GameRunning = false;
    }
    Display* d = nullptr;
    Window w = 0;
};
}  // namespace

TEST_F(GameWindow, DoubleBufferedContextIsCurrentAndDraws) {
    EXPECT_TRUE(Window_IsDoubleBuffered());
    EXPECT_EQ(glXGetCurrentContext(), static_cast<GLXContext>(Window_GetGLXContext()));
    EXPECT_EQ(g_WindowWidth, 320);
    EXPECT_EQ(g_WindowHeight, 200);
    EXPECT_EQ(g_DeviceWidth, 320);
    EXPECT_EQ(g_ClientHeight, 200);
    // The context really renders into the window's back buffer.
    glViewport(0, 0, 320, 200);
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    unsigned char px[4] = {0, 0, 0, 0};
    // The pixel is read before the swap, because the contents of the back buffer are undefined
    // after it.
    glReadBuffer(GL_BACK);
    glReadPixels(10, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    Window_SwapBuffers();
    EXPECT_TRUE(Window_MakeCurrent());
    EXPECT_GT(DisplayGetWidth(), 0);
    EXPECT_GT(DisplayGetDpiX(), 0.0f);
}

TEST_F(GameWindow, CloseRequestEndsTheGame) {
    Run_GameRunning = true;
    testing::internal::CaptureStdout();
    kntest::SendClose(w);
    // The close message travels through the X server, so one pump may come too early; pumping goes
    // on until the flag drops or the wait runs out.
    const bool closed = kntest::WaitFor([] { return !Run_GameRunning; }, [] { Host_PumpEvents(); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed);
    EXPECT_NE(out.find("Window closed\n"), std::string::npos) << out;
}

TEST_F(GameWindow, FullScreenSizeAndCursorRules) {
    // Switching to the state it already has says and sends nothing.
    testing::internal::CaptureStdout();
    WindowSetFullscreen(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(WindowGetFullscreen());

    // No resize request in full screen.
    WindowSetFullscreen(true);
    EXPECT_TRUE(WindowGetFullscreen());
    WindowSetSize(300, 150);
    // -1 marks that no resize is pending. After the windowed request below it becomes 300.
    EXPECT_EQ(g_NewWindowWidth, -1);
    EXPECT_FALSE(g_WindowChanged);
    WindowSetFullscreen(false);
    WindowSetSize(300, 150);
    EXPECT_EQ(g_NewWindowWidth, 300);
    EXPECT_EQ(g_NewWindowHeight, 150);
    EXPECT_TRUE(g_WindowChanged);
    // This applies the pending request: 300 x 150 moves into the window and device sizes, and the
    // pending width returns to -1.
    GraphicsResetM();
    EXPECT_EQ(g_WindowWidth, 300);
    EXPECT_EQ(g_DeviceHeight, 150);
    EXPECT_EQ(g_NewWindowWidth, -1);

    // Cursor constants outside -22..0 are ignored.
    WindowSetCursor(-3);
    EXPECT_EQ(WindowGetCursor(), -3);
    // -23 and 1 are the nearest values past either end of the range, so the -3 set before must
    // survive both calls.
    WindowSetCursor(-23);
    WindowSetCursor(1);
    EXPECT_EQ(WindowGetCursor(), -3);
    WindowSetCursor(-1);
    EXPECT_EQ(WindowGetCursor(), -1);
    WindowSetMouseLocked(true);
    EXPECT_TRUE(WindowGetMouseLocked());
    // Taking the flag also clears it, so one change is reported once: true, then false.
    EXPECT_TRUE(Window_TakeMouseLockChanged());
    EXPECT_FALSE(Window_TakeMouseLockChanged());
    WindowSetMouseLocked(false);
}

TEST(GameWindowSize, LargerThanTheScreenIsClampedAndDestroyResets) {
    KN_REQUIRE_DISPLAY();
    ASSERT_TRUE(CreateDesktopWindow(100000, 100000));
    Display* d = static_cast<Display*>(Window_GetXDisplay());
    // The screen size is read while the window is open, since the display pointer is null after
    // Window_Destroy.
    const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    EXPECT_EQ(g_RealDeviceWidth, sw);
    EXPECT_EQ(g_RealDeviceHeight, sh);
    Window_Destroy();
    EXPECT_FALSE(Window_IsOpen());
    EXPECT_EQ(Window_GetXDisplay(), nullptr);
    EXPECT_EQ(g_WindowWidth, 0);
    EXPECT_EQ(g_NewWindowWidth, -1);
}

// The splash needs a fresh GL back end, so it runs in a process of its own:
// the test starts this program again for just this case.
TEST(Splash, DrawsTheBundleImageOverTheWindow) {
    KN_REQUIRE_DISPLAY();
    // The variable tells the two processes apart. The first pass sets it, starts the program again
    // and returns; the child finds it set and goes on to the drawing below. Without it each child
    // would start another.
    if (!std::getenv("KN_SPLASH_CHILD")) {
        setenv("KN_SPLASH_CHILD", "1", 1);
        // The GL driver's own start-up leaves blocks that only a fresh small
        // process reports (without stacks); leaks are checked by this process.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The value is copied because the setenv below may invalidate the pointer from getenv.
        // Afterwards the pointer only tells whether the variable was set at all.
        const std::string oldAsan = asan ? asan : "";
        // The option goes last so that it overrides an earlier setting: "a=1" becomes
        // "a=1:detect_leaks=0", and an unset variable becomes just "detect_leaks=0".
        setenv("ASAN_OPTIONS", (oldAsan + (oldAsan.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
        const kntest::RunResult r = kntest::RunProgram(
            {"/proc/self/exe", "--gtest_filter=Splash.DrawsTheBundleImageOverTheWindow"}, 300);
        if (asan) setenv("ASAN_OPTIONS", oldAsan.c_str(), 1);
        else unsetenv("ASAN_OPTIONS");
        unsetenv("KN_SPLASH_CHILD");
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // Exit code 0 is not enough, because a run that skips its only test also ends with 0; this
        // line shows that the case really passed.
        EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
        return;
    }
    const std::string dir = kntest::MakeScratchDir("splash");
    ASSERT_FALSE(dir.empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(mkdir("assets", 0777), 0);
    // No splash file: the splash cannot load.
    EXPECT_FALSE(Splash_Draw(1));
    ASSERT_EQ(std::system("convert -size 4x4 xc:'#ff0000' PNG32:assets/splash.png"), 0);

    ASSERT_TRUE(CreateDesktopWindow(64, 48));
    Host_InstallGraphicsHooks();
    ASSERT_TRUE(GR_D3D_Init(Window_GetXDisplay(), 64, 48, 0));
    Start_Frame();
    ASSERT_TRUE(Splash_Draw(1));
    End_Frame(true);
    unsigned char px[4] = {0, 0, 0, 0};
    glReadBuffer(GL_BACK);
    // (32, 24) is the middle of the 64 x 48 window, which a 4 x 4 image covers whether it is
    // centred or stretched.
    glReadPixels(32, 24, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 0);
    EXPECT_TRUE(Splash_Draw(-1));
    GR_Shutdown();
    Graphics::Shutdown();
    GR_Texture_FreeAll();
    Window_Destroy();
    ASSERT_EQ(chdir(cwd), 0);
    Platform_DeleteDirectoryTree(dir.c_str());
}

TEST(WindowIcon, BundleIconBecomesTheWindowIcon) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("icon");
    ASSERT_FALSE(dir.empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(mkdir("assets", 0777), 0);
    // Two pixels: opaque red, then half-transparent blue.
    ASSERT_EQ(std::system("convert -size 1x1 xc:'#ff0000' -size 1x1 xc:'#0000ff80' +append PNG32:assets/icon.png"), 0);
    // The icon file has to exist before this call, because the property is read straight after it
    // with no further step.
    ASSERT_TRUE(CreateDesktopWindow(64, 48));
    Display* d = static_cast<Display*>(Window_GetXDisplay());
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for up to 16 items, more than the 4 expected: width, height and one colour word for
    // each of the 2 x 1 pixels.
    ASSERT_EQ(XGetWindowProperty(d, Window(Window_GetXWindow()), XInternAtom(d, "_NET_WM_ICON", False), 0, 16, False,
                                 AnyPropertyType, &type, &format, &count, &after, &data),
              Success);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(count, 4u);
    const long* words = reinterpret_cast<const long*>(data);
    EXPECT_EQ(words[0], 2);
    EXPECT_EQ(words[1], 1);
    // The cast keeps the low 32 bits, since the upper half of a 64-bit long may hold a sign
    // extension.
    EXPECT_EQ(static_cast<uint32_t>(words[2]), 0xffff0000u);  // 32-bit items come back in longs
    // The file gives the colour as RGBA 0000ff80, the property holds ARGB: alpha 80 moves to the
    // top and blue ff stays at full strength, not multiplied by alpha.
    EXPECT_EQ(static_cast<uint32_t>(words[3]), 0x800000ffu);
    XFree(data);
    Window_Destroy();
    // The working directory belongs to the whole process, so it is restored for later tests, and
    // before the scratch directory is deleted.
    ASSERT_EQ(chdir(cwd), 0);
    Platform_DeleteDirectoryTree(dir.c_str());
}

TEST_F(GameWindow, ResizeByOthersUpdatesTheSizesOnce) {
    // The resize comes over a second connection, as from another program. XSync makes sure the
    // server has handled it before that connection closes.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XResizeWindow(other, w, 250, 180);
    XSync(other, False);
    XCloseDisplay(other);
    testing::internal::CaptureStdout();
    const bool resized = kntest::WaitFor([] { return g_DeviceWidth == 250; }, [] { Host_PumpEvents(); });
    // A repeat of the same size changes nothing and prints nothing more.
    XEvent ev{};
    ev.xconfigure.type = ConfigureNotify;
    ev.xconfigure.event = w;
    ev.xconfigure.window = w;
    ev.xconfigure.width = 250;
    ev.xconfigure.height = 180;
    XSendEvent(d, w, False, StructureNotifyMask, &ev);
    XSync(d, False);
    // No separate pump is passed here: the condition itself pumps and ends the wait once an event
    // has been handled.
    kntest::WaitFor([] { return Host_PumpEvents() > 0; });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(resized);
    EXPECT_EQ(g_DeviceHeight, 180);
    EXPECT_EQ(g_ClientWidth, 250);
    EXPECT_EQ(g_RealDeviceHeight, 180);
    const std::string line = "Window Size w=250 h=180\n";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    // The second search starts one character past the first hit, so finding nothing proves that
    // the line was printed once.
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
}
