#include <gtest/gtest.h>

#include <string>

#include "input/IO_Main.h"

namespace {
// A fresh input state for each test; IO_Update folds the pending host state
// in exactly as a frame does.
class InputState_ : public ::testing::Test {
protected:
    // The first poll makes the pending copy equal to the frame state, so a
    // first frame runs before the events of each test.
    void SetUp() override {
        IO_Init();
        IO_Update();
    }
    void TearDown() override { IO_Shutdown(); }
    static void Frame() { IO_Update(); }
};
}  // namespace

TEST_F(InputState_, PressAndReleaseBetweenFramesIsSeenForOneFrameNotHeld) {
    IO_HostKeyDown('A');
    IO_HostKeyUp('A');
    Frame();
    EXPECT_TRUE(IO_KeyPressed('A'));
    EXPECT_TRUE(IO_KeyReleased('A'));
    EXPECT_FALSE(IO_KeyDown('A'));
    Frame();
    EXPECT_FALSE(IO_KeyPressed('A'));
    EXPECT_FALSE(IO_KeyReleased('A'));
    // The same for a click between two frames.
    IO_HostButtonDown(1);
    IO_HostButtonUp(1);
    Frame();
    EXPECT_TRUE(IO_MouseButtonPressed(1, 0));
    EXPECT_TRUE(IO_MouseButtonReleased(1, 0));
    EXPECT_FALSE(IO_MouseButtonDown(1, 0));
}

TEST_F(InputState_, HeldKeyStaysDownAndPressedOnlyOnce) {
    IO_HostKeyDown('W');
    Frame();
    EXPECT_TRUE(IO_KeyPressed('W'));
    EXPECT_TRUE(IO_KeyDown('W'));
    EXPECT_TRUE(IO_KeyCheck(1));
    EXPECT_FALSE(IO_KeyCheck(0));
    IO_HostKeyDown('W');  // repeat while held
    Frame();
    EXPECT_FALSE(IO_KeyPressed('W'));
    EXPECT_TRUE(IO_KeyDown('W'));
    IO_HostKeyUp('W');
    Frame();
    EXPECT_TRUE(IO_KeyReleased('W'));
    EXPECT_TRUE(IO_KeyCheck(0));
}

TEST_F(InputState_, EitherShiftHoldsTheCombinedKey) {
    IO_HostKeyDown(160);
    Frame();
    EXPECT_TRUE(IO_KeyDown(16));
    EXPECT_TRUE(IO_KeyPressed(16));
    IO_HostKeyDown(161);
    IO_HostKeyUp(161);
    Frame();
    EXPECT_TRUE(IO_KeyDown(16));  // left still held
    IO_HostKeyUp(160);
    Frame();
    EXPECT_FALSE(IO_KeyDown(16));
    EXPECT_TRUE(IO_KeyReleased(16));
    // Control and Alt the same way.
    IO_HostKeyDown(163);
    IO_HostKeyDown(164);
    Frame();
    EXPECT_TRUE(IO_KeyDown(17));
    EXPECT_TRUE(IO_KeyDown(18));
}

TEST_F(InputState_, CurrentKeyFallsBackToTheKeyStillHeld) {
    IO_HostKeyDown('A');
    IO_HostKeyDown('B');
    Frame();
    EXPECT_EQ(IO_GetCurrentKey(), 'B');
    EXPECT_EQ(IO_GetLastKey(), 'B');
    IO_HostKeyUp('B');
    Frame();
    EXPECT_EQ(IO_GetCurrentKey(), 'A');
    IO_HostKeyUp('A');
    Frame();
    EXPECT_EQ(IO_GetCurrentKey(), 0);

    // B released after A: nothing is current any more.
    IO_HostKeyDown('A');
    IO_HostKeyDown('B');
    IO_HostKeyUp('A');
    IO_HostKeyUp('B');
    Frame();
    EXPECT_EQ(IO_GetCurrentKey(), 0);
    EXPECT_EQ(IO_GetLastKey(), 'B');
}

TEST_F(InputState_, KeyMapRemapsEveryArrayAndTheKeyValues) {
    IO_SetKeyMap('A', 'B');
    IO_HostKeyDown('A');
    Frame();
    EXPECT_TRUE(IO_KeyDown('B'));
    EXPECT_FALSE(IO_KeyDown('A'));
    EXPECT_EQ(IO_GetCurrentKey(), 'B');
    EXPECT_EQ(IO_GetLastKey(), 'B');
    EXPECT_EQ(IO_KeyMap(300), 300);
    IO_ResetKeyMap();
    EXPECT_EQ(IO_KeyMap('A'), 'A');
}

TEST_F(InputState_, OutOfRangeCodesChangeNothing) {
    IO_HostKeyDown(300);
    IO_HostKeyDown(-5);
    Frame();
    EXPECT_TRUE(IO_KeyCheck(0));
    EXPECT_FALSE(IO_KeyDown(300));
    EXPECT_FALSE(IO_MouseButtonDown(6, 0));
    EXPECT_FALSE(IO_MouseButtonDown(1, 10));
    IO_SetCurrentKey(300);
    EXPECT_EQ(IO_GetCurrentKey(), 0);
    IO_SetCurrentKey(65);
    EXPECT_EQ(IO_GetCurrentKey(), 65);
    Frame();  // the poll overwrites it from the pending state
    EXPECT_EQ(IO_GetCurrentKey(), 0);
}

TEST_F(InputState_, TypedTextBackspaceAndBound) {
    IO_HostCharInput('H', 'H');
    IO_HostCharInput('I', 'i');
    IO_HostCharInput(0, 0xE9);
    Frame();
    char out[4200];
    IO_GetKeyboardString(out, sizeof out);
    EXPECT_STREQ(out, "Hi\xC3\xA9");
    EXPECT_EQ(IO_GetLastChar(), 0xE9u);
    IO_HostCharInput(8, 8);
    Frame();
    IO_GetKeyboardString(out, sizeof out);
    EXPECT_STREQ(out, "Hi");
    EXPECT_EQ(IO_GetLastChar(), 8u);

    // Backspace on an empty text appends the character X delivers for it.
    IO_SetKeyboardString("");
    IO_HostCharInput(8, 8);
    Frame();
    EXPECT_EQ(g_InputTextLength, 1);

    // A script-set text keeps its first 1024 code points.
    IO_SetKeyboardString(std::string(2000, 'x').c_str());
    EXPECT_EQ(g_InputTextLength, 1024);
    Frame();
    IO_GetKeyboardString(out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(1024, 'x'));

    // Typing never takes the text past its bound.
    IO_SetKeyboardString("");
    for (int i = 0; i < 3000; ++i) {
        IO_HostCharInput('Z', 'z');
        ASSERT_LE(g_InputTextLength, 1024);
    }
    Frame();
    EXPECT_LE(IO_GetKeyboardString(out, sizeof out), 1024);
}

TEST_F(InputState_, ScriptStateBeforeTheFirstFrameSurvivesThePoll) {
    IO_Init();
    IO_SetKeyboardString("abc");
    IO_SetLastKey(77);
    Frame();
    char out[64];
    IO_GetKeyboardString(out, sizeof out);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(IO_GetLastKey(), 77);
}

TEST_F(InputState_, MouseButtonsWheelAndSideButtons) {
    IO_HostButtonDown(1);
    IO_HostButtonDown(4);  // wheel up: only the wheel flag
    IO_HostButtonUp(4);
    Frame();
    EXPECT_TRUE(IO_MouseButtonDown(1, 0));
    EXPECT_TRUE(IO_MouseButtonPressed(1, 0));
    EXPECT_TRUE(IO_MouseWheelUp(0));
    EXPECT_FALSE(IO_MouseWheelDown(0));
    EXPECT_FALSE(IO_MouseButtonDown(4, 0));
    EXPECT_EQ(IO_MouseCurrentButton(0), 1);
    EXPECT_TRUE(IO_MouseCheckButton(-1, 0));
    EXPECT_FALSE(IO_MouseCheckButton(0, 0));
    Frame();
    EXPECT_FALSE(IO_MouseWheelUp(0));
    IO_HostButtonUp(1);
    IO_HostButtonDown(8);
    IO_HostButtonDown(9);
    Frame();
    EXPECT_TRUE(IO_MouseButtonReleased(1, 0));
    EXPECT_TRUE(IO_MouseButtonDown(4, 0));
    EXPECT_TRUE(IO_MouseButtonDown(5, 0));
    EXPECT_EQ(IO_MouseLastButton(0), 5);
    IO_HostButtonUp(8);
    IO_HostButtonUp(9);
    Frame();
    EXPECT_TRUE(IO_MouseCheckButton(0, 0));
    EXPECT_TRUE(IO_MouseCheckButtonReleased(4, 0));
    EXPECT_EQ(IO_MouseCurrentButton(0), 0);
}

TEST_F(InputState_, ClearsReachBothCopies) {
    IO_HostKeyDown('K');
    IO_HostButtonDown(2);
    Frame();
    IO_KeyClear('K');
    IO_MouseClear(2, 0);
    EXPECT_FALSE(IO_KeyDown('K'));
    EXPECT_FALSE(IO_MouseButtonDown(2, 0));
    Frame();  // the pending copy was cleared too
    EXPECT_FALSE(IO_KeyDown('K'));
    EXPECT_FALSE(IO_MouseButtonDown(2, 0));
}

TEST_F(InputState_, VirtualKeysInHighSlotsAreHit) {
    // Every slot can be hit, including those from 32 up.
    for (int slot : {0, 31, 32, 100, 127}) {
        VirtualKey* k = VirtualKey_Get(slot);
        ASSERT_NE(k, nullptr);
        *k = VirtualKey{};
        k->slot = uint16_t(slot);
        k->flags = 1;
        k->left = 10;
        k->top = 10;
        k->right = 20;
        k->bottom = 20;
        k->key = 'V';
        g_TouchPoints[0] = TouchPoint{-1, 15, 15, {0, 0}};
        Frame();
        EXPECT_TRUE(IO_KeyDown('V')) << slot;
        EXPECT_TRUE(IO_KeyPressed('V')) << slot;
        Frame();  // no touch: the key comes up
        EXPECT_TRUE(IO_KeyReleased('V')) << slot;
        EXPECT_FALSE(IO_KeyDown('V')) << slot;
        VirtualKey_Free(slot);
    }
    EXPECT_EQ(VirtualKey_FindFree(), 0);
}
