// A binary without the window system (this one): the window layer behaves as
// with a display that cannot be opened, and message boxes print their text
// and answer at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/CaptureConsole.h"
#include "core/MemoryManager.h"
#include "linux/Dialog_X11.h"
#include "linux/WindowSystem.h"
#include "linux/Window_X11.h"

namespace {

// The checks build on each other: every call that needs a display fails first, then the setters
// run, then Window_Destroy puts the flags back.
TEST(Headless, WindowLayerActsAsWithoutADisplay) {
    ASSERT_EQ(Window_GetSystem(), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CreateDesktopWindow(320, 240));
    // Fetching the captured text also ends the capture, so only the output of CreateDesktopWindow
    // is compared.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open X Display\n");
    EXPECT_FALSE(Window_Create("caption", 320, 240, 0, false));
    EXPECT_FALSE(Window_IsOpen());
    EXPECT_FALSE(Window_MakeCurrent());
    EXPECT_EQ(Window_GetXDisplay(), nullptr);
    EXPECT_EQ(Window_GetXWindow(), 0ul);
    EXPECT_EQ(WindowGetX(), 0);
    EXPECT_EQ(DisplayMouseGetX(), 0);
    // State the game sets is still kept.
    WindowSetFullscreen(true);
    EXPECT_TRUE(WindowGetFullscreen());
    WindowSetMouseLocked(true);
    EXPECT_TRUE(WindowGetMouseLocked());
    // Reading the change flag clears it: the first call reports the lock set above, the second
    // finds nothing new.
    EXPECT_TRUE(Window_TakeMouseLockChanged());
    EXPECT_FALSE(Window_TakeMouseLockChanged());
    WindowSetSize(300, 200);  // ignored while full screen
    // Still -1, so the 300 x 200 request left no pending width.
    EXPECT_EQ(g_NewWindowWidth, -1);
    Window_Destroy();
    EXPECT_FALSE(WindowGetFullscreen());
    EXPECT_FALSE(WindowGetMouseLocked());
    // The same request now takes effect, because Window_Destroy has cleared the full-screen flag.
    WindowSetSize(300, 200);
    EXPECT_EQ(g_NewWindowWidth, 300);
    EXPECT_TRUE(g_WindowChanged);
    Window_Destroy();
}

TEST(Headless, MessageBoxesPrintAndAnswerAtOnce) {
    kntest::CaptureConsole console;
    tagIConsole* const previous = g_pConsole;
    g_pConsole = &console;
    ShowMessage("hello");
    EXPECT_EQ(ShowQuestion("caption", "sure?"), 0);
    EXPECT_TRUE(ErrorForm_Show("broken", true));
    char* text = nullptr;
    // The result is false, yet text still receives the default as an allocated string that the
    // caller must release with KN_FREE.
    EXPECT_FALSE(ShowGetString("caption", "name", "default", &text));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "default");
    KN_FREE(text);
    struct Result {
        int id, status;
        std::string text;
    };
    // Static because the hook below is a lambda without captures, which can reach only static
    // storage; hence the clear, in case the test is repeated in one process.
    static std::vector<Result> results;
    results.clear();
    // Result holds a std::string, so the text is copied while the hook runs.
    Dialog_SetResultHook([](int id, int status, const char* t, int) { results.push_back({id, status, t}); });
    ShowMessageAsync(7, "async");
    ShowQuestionAsync(8, "async?");
    // With the hook removed here, both results must have arrived inside the two async calls
    // themselves.
    Dialog_SetResultHook(nullptr);
    g_pConsole = previous;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].id, 7);
    EXPECT_EQ(results[0].status, 1);
    EXPECT_EQ(results[0].text, "OK");
    EXPECT_EQ(results[1].id, 8);
    EXPECT_EQ(results[1].status, 0);
    const std::string& out = console.text;
    EXPECT_NE(out.find("ShowMessage: hello\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ShowQuestion: sure?\n"), std::string::npos) << out;
    EXPECT_NE(out.find("broken\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ShowMessage: async\n"), std::string::npos) << out;
}

}  // namespace
