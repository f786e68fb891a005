/*
 * Follows keyboard and mouse input from X11 to the state the game reads. The first two tests call
 * the mapping functions directly and need no window. The others send events to a real window,
 * mostly with xdotool: Host_PumpEvents takes them in, and IO_Update then brings them into the
 * state that the IO queries report. A test therefore pumps first, updates next and asks last.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "HostTestUtil.h"
#include "input/IO_Main.h"
#include "linux/Input_X11.h"
#include "linux/Events_X11.h"
#include "linux/Window_X11.h"

TEST(KeySymTable, MapsSymbolsAndFallsBackToHardwareCodes) {
    struct Case {
        unsigned long keysym;
        unsigned int keycode;
        int code;
    };
    // Rows with key code 0 must be resolved by the symbol alone. The function keys are not one
    // run: 0xffbe to 0xffc7 give 112 to 121, but 0xffc8 jumps to 128. Keypad keys have two
    // symbols, with and without Num Lock, that share a code, such as 0xffb0 and 0xff9e for 96. The
    // last two rows are misses and give 0: even 0x41, the symbol for 'A', does not count when its
    // key code is not that of a letter or digit.
    const Case cases[] = {
        {0x20, 0, 32},         {0x23, 0, 222},        {0x27, 0, 192},        {0x2c, 0, 188},
        {0x2d, 0, 189},        {0x2e, 0, 190},        {0x2f, 0, 191},        {0x3b, 0, 186},
        {0x3d, 0, 187},        {0x5b, 0, 219},        {0x5c, 0, 220},        {0x5d, 0, 221},
        {0x60, 0, 223},        {0xff08, 0, 8},        {0xff09, 0, 9},        {0xff0d, 0, 13},
        {0xff13, 0, 19},       {0xff1b, 0, 27},       {0xff50, 0, 36},       {0xff51, 0, 37},
        {0xff52, 0, 38},       {0xff53, 0, 39},       {0xff54, 0, 40},       {0xff55, 0, 33},
        {0xff56, 0, 34},       {0xff57, 0, 35},       {0xff63, 0, 45},       {0xff67, 0, 93},
        {0xffff, 0, 46},       {0xffbe, 0, 112},      {0xffc7, 0, 121},      {0xffc8, 0, 128},
        {0xffc9, 0, 129},      {0xffe1, 0, 160},      {0xffe2, 0, 161},      {0xffe3, 0, 162},
        {0xffe4, 0, 163},      {0xffe5, 0, 20},       {0xffe9, 0, 164},      {0xffea, 0, 165},
        {0xfe03, 0, 165},      {0xffeb, 0, 91},       {0xffec, 0, 92},       {0xffb0, 0, 96},
        {0xffb9, 0, 105},      {0xff9e, 0, 96},       {0xff9c, 0, 97},       {0xff99, 0, 98},
        {0xff9b, 0, 99},       {0xff96, 0, 100},      {0xff9d, 0, 101},      {0xff98, 0, 102},
        {0xff95, 0, 103},      {0xff97, 0, 104},      {0xff9a, 0, 105},      {0xffaa, 0, 106},
        {0xffab, 0, 107},      {0xffad, 0, 109},      {0xffaf, 0, 111},      {0xffae, 0, 110},
        {0xff9f, 0, 110},      {0x1008ff11, 0, 174},  {0x1008ff12, 0, 173},  {0x1008ff13, 0, 175},
        {0x1008ff14, 0, 179},  {0x1008ff15, 0, 178},  {0x1008ff16, 0, 177},  {0x1008ff17, 0, 176},
        // Letters and digits by hardware key code in the US layout.
        {0x61, 38, 'A'},       {0x7a, 52, 'Z'},       {0x6d, 58, 'M'},       {0x71, 24, 'Q'},
        {0x70, 33, 'P'},       {0x6c, 46, 'L'},       {0x31, 10, '1'},       {0x39, 18, '9'},
        {0x30, 19, '0'},       {0x12345, 99, 0},      {0x41, 23, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Host_MapKeySym(c.keysym, c.keycode), c.code) << std::hex << c.keysym << " " << std::dec << c.keycode;
}

TEST(XButtons, MiddleAndRightSwapAndScrollSidewaysIsDropped) {
    EXPECT_EQ(Host_MapXButton(1), 1);
    EXPECT_EQ(Host_MapXButton(2), 3);
    EXPECT_EQ(Host_MapXButton(3), 2);
    EXPECT_EQ(Host_MapXButton(4), 4);
    EXPECT_EQ(Host_MapXButton(5), 5);
    // 0 means that no button is reported. 6 and 7 are the sideways wheel steps, and 10 is dropped
    // in the same way, while 8 and 9 keep their numbers.
    EXPECT_EQ(Host_MapXButton(6), 0);
    EXPECT_EQ(Host_MapXButton(7), 0);
    EXPECT_EQ(Host_MapXButton(8), 8);
    EXPECT_EQ(Host_MapXButton(9), 9);
    EXPECT_EQ(Host_MapXButton(10), 0);
}

namespace {
// Gives each test a 200 x 150 window with the input module started. A missing xdotool skips the
// test, except where CI is exactly "true": there it fails, so the gap cannot go unnoticed.
class XdotoolInput : public ::testing::Test {
protected:
    void SetUp() override {
        KN_REQUIRE_DISPLAY();
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "xdotool missing under CI";
            GTEST_SKIP() << "no xdotool";
        }
        Window_SetGameInfoFlags(0);
        ASSERT_TRUE(CreateDesktopWindow(200, 150));
        d = static_cast<Display*>(Window_GetXDisplay());
        w = Window(Window_GetXWindow());
        ASSERT_TRUE(kntest::WaitViewable(d, w));
        IO_Init();
        IO_Update();
        id = std::to_string(w);
    }
    // GoogleTest calls this even when SetUp has skipped or failed, so both calls also run with no
    // window open.
    void TearDown() override {
        IO_Shutdown();
        Window_Destroy();
    }
    // Runs xdotool against the game window and pumps until events arrive.
    void Xdotool(const std::string& args) {
        // A failed ASSERT in this helper returns only from the helper; the calling test goes on to
        // its own checks.
        const std::string cmd = "xdotool " + args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        // The round trip makes sure that events the server has already sent to this connection are
        // in its queue before the first pump.
        XSync(d, False);
        ASSERT_TRUE(kntest::WaitFor([] { return Host_PumpEvents() > 0; })) << cmd;
        // Pumps until nothing is left, so that a press and its release are both in before the
        // caller's IO_Update. The result is ignored, as running out of time here is no failure.
        kntest::WaitFor([] { return Host_PumpEvents() == 0; }, {}, 5);  // the rest of the burst
    }
    Display* d = nullptr;
    Window w = 0;
    std::string id;
};
}  // namespace

TEST_F(XdotoolInput, KeyPressesReachTheInputStateAsVirtualKeys) {
    struct Case {
        const char* key;
        int code;
    };
    const Case cases[] = {{"a", 'A'},          {"z", 'Z'},       {"5", '5'},        {"Return", 13},
                          {"space", 32},       {"Escape", 27},   {"BackSpace", 8},  {"Tab", 9},
                          {"Left", 37},        {"Down", 40},     {"F1", 112},       {"F11", 128},
                          {"F12", 129},        {"comma", 188},   {"Delete", 46},    {"Home", 36},
                          {"KP_Add", 107},     {"Shift_L", 160}, {"Control_R", 163}, {"Alt_L", 164}};
    for (const Case& c : cases) {
        // "key" sends a press and a release, and both are pumped before the single IO_Update. The
        // key therefore counts as pressed and released in the same update and is not down, while
        // the last key keeps its code.
        Xdotool("key --window " + id + " " + c.key);
        IO_Update();
        EXPECT_TRUE(IO_KeyPressed(c.code)) << c.key;
        EXPECT_TRUE(IO_KeyReleased(c.code)) << c.key;
        EXPECT_FALSE(IO_KeyDown(c.code)) << c.key;
        EXPECT_EQ(IO_GetLastKey(), c.code) << c.key;
    }
    // Either side of a modifier reports through the combined key.
    Xdotool("key --window " + id + " Shift_R");
    IO_Update();
    // One press must set two codes: 161 for the right Shift key itself and 16 for Shift on either
    // side.
    EXPECT_TRUE(IO_KeyPressed(16));
    EXPECT_TRUE(IO_KeyPressed(161));
}

TEST_F(XdotoolInput, TypedTextAndHeldKeys) {
    IO_SetKeyboardString("");
    Xdotool("type --window " + id + " hi!");
    IO_Update();
    char out[64];
    IO_GetKeyboardString(out, sizeof out);
    EXPECT_STREQ(out, "hi!");
    // On a US layout '!' is Shift with the 1 key, so this shows that text follows the shifted
    // character and not the key.
    EXPECT_EQ(IO_GetLastChar(), uint32_t('!'));

    // Press and release are sent apart, with an update after each, so that the held state between
    // them can be seen.
    Xdotool("keydown --window " + id + " b");
    IO_Update();
    EXPECT_TRUE(IO_KeyDown('B'));
    EXPECT_EQ(IO_GetCurrentKey(), 'B');
    Xdotool("keyup --window " + id + " b");
    IO_Update();
    EXPECT_FALSE(IO_KeyDown('B'));
    // The current key falls back to 0 once nothing is held, unlike the last key, which outlives
    // the release.
    EXPECT_EQ(IO_GetCurrentKey(), 0);
}

TEST_F(XdotoolInput, MouseButtonsWheelAndPosition) {
    // The move and the click arrive in one burst, so a single update shows both the position and
    // the press. X's button 3 comes out as 2.
    Xdotool("mousemove --window " + id + " 30 40 click --window " + id + " 3");
    IO_Update();
    EXPECT_TRUE(IO_MouseButtonPressed(2, 0));  // X's right button
    EXPECT_EQ(IO_DeviceX(0), 30);
    EXPECT_EQ(IO_DeviceY(0), 40);
    Xdotool("click --window " + id + " 2");
    IO_Update();
    EXPECT_TRUE(IO_MouseButtonPressed(3, 0));  // X's middle button
    Xdotool("click --window " + id + " 4");
    IO_Update();
    EXPECT_TRUE(IO_MouseWheelUp(0));
    // Host_MapXButton leaves 4 and 5 as they are, but they end up as wheel steps and must not also
    // count as pressed buttons.
    EXPECT_FALSE(IO_MouseButtonPressed(4, 0));
    Xdotool("click --window " + id + " 5");
    IO_Update();
    EXPECT_TRUE(IO_MouseWheelDown(0));
}

TEST_F(XdotoolInput, AutoRepeatPairsAreSwallowed) {
    // A release followed by a press of the same key with the same time stamp
    // is auto-repeat: the key stays held and is not pressed again.
    Xdotool("keydown --window " + id + " c");
    IO_Update();
    ASSERT_TRUE(IO_KeyDown('C'));
    // The events are built by hand because both need the same time stamp, which two xdotool calls
    // would not give.
    XEvent ev{};
    ev.xkey.type = KeyRelease;
    ev.xkey.display = d;
    ev.xkey.window = w;
    ev.xkey.root = DefaultRootWindow(d);
    ev.xkey.time = 12345;
    // The key code is looked up on this display, so the event names the same key that xdotool is
    // holding down.
    ev.xkey.keycode = XKeysymToKeycode(d, 'c');
    ev.xkey.same_screen = True;
    XSendEvent(d, w, False, KeyReleaseMask, &ev);
    // Only the type changes; time and key code stay as they were, which is what makes the two
    // events a pair.
    ev.xkey.type = KeyPress;
    XSendEvent(d, w, False, KeyPressMask, &ev);
    // Both events should be queued before the first pump, so that the release is seen together
    // with the press behind it.
    XSync(d, False);
    kntest::WaitFor([] { return Host_PumpEvents() > 0; });
    IO_Update();
    EXPECT_TRUE(IO_KeyDown('C'));
    EXPECT_FALSE(IO_KeyReleased('C'));
    EXPECT_FALSE(IO_KeyPressed('C'));
    // A release with no press after it is a real one and has to get through.
    Xdotool("keyup --window " + id + " c");
    IO_Update();
    EXPECT_FALSE(IO_KeyDown('C'));
}

TEST_F(XdotoolInput, F11SwitchesFullScreenOnlyWhenTheGameAllowsIt) {
    Window_SetGameInfoFlags(0);
    Xdotool("key --window " + id + " F11");
    IO_Update();
    EXPECT_TRUE(IO_KeyPressed(128));
    EXPECT_FALSE(WindowGetFullscreen());
    // With bit 0x80 set F11 toggles full screen; with flags 0 above, the same key press left the
    // window alone.
    Window_SetGameInfoFlags(0x80);
    Xdotool("key --window " + id + " F11");
    IO_Update();
    EXPECT_TRUE(IO_KeyPressed(128));  // the key still reaches the game
    EXPECT_TRUE(WindowGetFullscreen());
    Xdotool("key --window " + id + " F11");
    // There is no IO_Update before this check: the switch already happens while the events are
    // pumped.
    EXPECT_FALSE(WindowGetFullscreen());
    Window_SetGameInfoFlags(0);
}
