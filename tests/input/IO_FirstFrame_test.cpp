#include <gtest/gtest.h>

#include "input/IO_Main.h"

namespace {

// Host events that arrive between start-up and the first frame are seen by
// that frame, together with what a script set before it.
TEST(InputFirstFrame, EventsBeforeTheFirstFrameAreKept) {
    IO_Init();
    IO_SetCurrentKey(70);  // set by a script before the first frame
    IO_HostKeyDown('A');
    IO_HostKeyDown('B');
    IO_HostKeyUp('B');
    IO_HostButtonDown(1);
    IO_HostCharInput('x', 'x');
    IO_Update();
    EXPECT_TRUE(IO_KeyPressed('A'));
    EXPECT_TRUE(IO_KeyDown('A'));
    EXPECT_TRUE(IO_KeyPressed('B'));
    EXPECT_TRUE(IO_KeyReleased('B'));
    EXPECT_FALSE(IO_KeyDown('B'));
    EXPECT_TRUE(IO_MouseButtonPressed(1, 0));
    EXPECT_TRUE(IO_MouseButtonDown(1, 0));
    EXPECT_EQ(g_InputState.lastKey, 'B');
    EXPECT_EQ(g_InputState.currentKey, 'A');
    EXPECT_EQ(g_InputState.lastChar, (uint32_t)'x');
    IO_Update();
    EXPECT_FALSE(IO_KeyPressed('A'));
    EXPECT_TRUE(IO_KeyDown('A'));
    IO_Shutdown();
}

// With no host events, a value set by a script before the first frame stays.
TEST(InputFirstFrame, ScriptSetValuesSurviveTheFirstFrame) {
    IO_Init();
    IO_SetCurrentKey(70);
    IO_SetKeyboardString("hello");
    IO_Update();
    EXPECT_EQ(g_InputState.currentKey, 70);
    EXPECT_EQ(g_InputState.text[0], (uint32_t)'h');
    IO_Shutdown();
}

}  // namespace
