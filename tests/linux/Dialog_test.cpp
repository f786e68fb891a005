/*
 * Drives the X11 dialog boxes the way a user would and checks what they report. The fixture opens
 * a desktop window, and a test shows a box, sends button or close events to the dialog's X window,
 * and pumps host events. Asynchronous boxes answer through a result hook that fills one shared
 * record, while modal calls return their answer directly and so need their events queued before
 * they start. The last test needs no window and checks only how text is split into lines.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "HostTestUtil.h"
#include "core/MemoryManager.h"
#include "linux/Dialog_X11.h"
#include "linux/Events_X11.h"
#include "linux/Window_X11.h"
#include "game/Kestrelon.h"
#include "vm/VM_Error.h"

namespace {
// The -1 defaults mean "nothing reported yet", which keeps them apart from status 0, the result of
// a closed box.
struct Completion {
    int id = -1, status = -1, userLength = -1;
    std::string text;
    int count = 0;
};
Completion s_done;
// Copies the text into a std::string, with null stored as empty, so the checks don't depend on the
// caller's buffer. The count rises on each call, which exposes a request completed twice.
void OnResult(int id, int status, const char* text, int userLength) {
    s_done.id = id;
    s_done.status = status;
    s_done.text = text ? text : "";
    s_done.userLength = userLength;
    ++s_done.count;
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        KN_REQUIRE_DISPLAY();
        ASSERT_TRUE(CreateDesktopWindow(320, 240));
        d = static_cast<Display*>(Window_GetXDisplay());
        dialog = Window(Window_GetDialogXWindow());
        ASSERT_TRUE(Dialog_IsEnabled()) << "no dialog font";
        Dialog_SetResultHook(OnResult);
        Dialog_SetSuppressed(false);
        // The record is global, so it is reset here; within one test the count keeps adding up
        // over several boxes.
        s_done = Completion();
        Run_GameRunning = true;
    }
    void TearDown() override {
        Run_GameRunning = false;
        Dialog_SetResultHook(nullptr);
        Window_Destroy();
    }
    // Returns the first widget whose text matches exactly, or -1. Labels, buttons and edit fields
    // are all searched alike.
    int FindWidget(const char* text) {
        for (int i = 0; i < Dialog_GetWidgetCount(); ++i)
            if (std::string(Dialog_GetWidgetText(i)) == text) return i;
        return -1;
    }
    // Sends a button event to the dialog window from another connection.
    void SendButton(int type, int x, int y) {
        Display* other = XOpenDisplay(nullptr);
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_NE(other, nullptr);
        XEvent ev;
        std::memset(&ev, 0, sizeof ev);
        ev.xbutton.type = type;
        ev.xbutton.window = dialog;
        ev.xbutton.x = x;
        ev.xbutton.y = y;
        ev.xbutton.button = 1;
        ev.xbutton.same_screen = True;
        // The mask has to fit the event type, since the server delivers the event to clients that
        // selected that mask on the window.
        XSendEvent(other, dialog, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
        // Waits until the server has processed the event before the connection is closed.
        XSync(other, False);
        XCloseDisplay(other);
    }
    void ClickWidget(const char* text, bool releaseInside = true) {
        const int i = FindWidget(text);
        ASSERT_GE(i, 0) << text;
        int x, y, w, h;
        Dialog_GetWidgetRect(i, &x, &y, &w, &h);
        SendButton(ButtonPress, x + w / 2, y + h / 2);
        // With releaseInside false, the release lands 40 pixels beyond the right edge at the same
        // height.
        SendButton(ButtonRelease, releaseInside ? x + w / 2 : x + w + 40, y + h / 2);
    }
    void PumpUntilAnswered() {
        kntest::WaitFor([] { return !Dialog_IsShown(); }, [] { Host_PumpEvents(); });
    }
    Display* d = nullptr;
    Window dialog = 0;
};
}  // namespace

TEST_F(Dialogs, AsyncMessageCompletesWithOK) {
    ShowMessageAsync(7, "Hello there");
    ASSERT_TRUE(Dialog_IsShown());
    EXPECT_GE(FindWidget("Hello there"), 0);
    // Released outside the button: nothing is answered.
    ClickWidget("OK", false);
    // The condition is never true, so this pumps until the limit of 20 runs out, giving a wrong
    // answer the chance to show up.
    kntest::WaitFor([] { return false; }, [] { Host_PumpEvents(); }, 20);
    EXPECT_TRUE(Dialog_IsShown());
    EXPECT_EQ(s_done.count, 0);
    ClickWidget("OK");
    PumpUntilAnswered();
    EXPECT_FALSE(Dialog_IsShown());
    EXPECT_EQ(s_done.count, 1);
    EXPECT_EQ(s_done.id, 7);
    EXPECT_EQ(s_done.status, 1);
    EXPECT_EQ(s_done.text, "OK");
}

TEST_F(Dialogs, ClosingAsyncBoxesCompletesWithStatusZero) {
    ShowQuestionAsync(3, "Quit?");
    EXPECT_GE(FindWidget("YES"), 0);
    EXPECT_GE(FindWidget("NO"), 0);
    kntest::SendClose(dialog);
    PumpUntilAnswered();
    EXPECT_EQ(s_done.count, 1);
    EXPECT_EQ(s_done.id, 3);
    EXPECT_EQ(s_done.status, 0);
    EXPECT_EQ(s_done.text, "");

    // A message box closed with the close box still completes its request.
    ShowMessageAsync(4, "Bye");
    kntest::SendClose(dialog);
    PumpUntilAnswered();
    // Two, because the count still includes the question closed above.
    EXPECT_EQ(s_done.count, 2);
    EXPECT_EQ(s_done.id, 4);
    EXPECT_EQ(s_done.status, 0);
}

TEST_F(Dialogs, GetStringAndLoginResults) {
    ShowGetStringAsync(9, "Name", "Your name?", "Ada");
    EXPECT_STREQ(Dialog_GetWidgetText(FindWidget("Ada")), "Ada");
    ClickWidget("OK");
    PumpUntilAnswered();
    EXPECT_EQ(s_done.status, 1);
    EXPECT_EQ(s_done.text, "Ada");

    ShowLoginAsync(10, "bob", "pw1");
    EXPECT_GE(FindWidget("Username"), 0);
    ClickWidget("OK");
    PumpUntilAnswered();
    EXPECT_EQ(s_done.id, 10);
    EXPECT_EQ(s_done.text, "bob#pw1");
    // The length gives the split point in "bob#pw1": the first 3 characters are the name, and the
    // password starts after the separator, at index 4.
    EXPECT_EQ(s_done.userLength, 3);
}

TEST_F(Dialogs, ModalQuestionReturnsTheAnswer) {
    // Events already queued answer the modal box as soon as it pumps.
    Dialog_ShowQuestion("Q", "Really?", nullptr, false);
    int x, y, w, h;
    Dialog_GetWidgetRect(FindWidget("YES"), &x, &y, &w, &h);
    SendButton(ButtonPress, x + 5, y + 5);
    SendButton(ButtonRelease, x + 5, y + 5);
    // Brings the sent events into this connection's queue; False keeps them there instead of
    // discarding them.
    XSync(d, False);
    EXPECT_EQ(ShowQuestion("Q", "Really?"), 1);
    kntest::SendClose(dialog);
    XSync(d, False);
    EXPECT_EQ(ShowQuestion("Q", "Really?"), 0);
}

// The runtime-error box as the runner installs it (the windowed game tests
// show the runner's start doing so): 800 x 640, "Abort" at (30, 590) and,
// only for an error that may go on, "Ignore" at (150, 590), each 100 x 40.
// Clicks queued before the box pumps answer it; where "Ignore" would be, a
// box without it answers nothing.
TEST_F(Dialogs, TheErrorBoxEndsTheGameOnAbortAndGoesOnWhenIgnored) {
    g_VMErrorHost.dialog = Host_ErrorDialog;
    struct Case {
        bool mayContinue;
        std::vector<std::pair<int, int>> clicks;
        bool ends;
    };
    const Case cases[] = {
        {true, {{200, 610}}, false},            // Ignore
        {true, {{80, 610}}, true},              // Abort
        {false, {{200, 610}, {80, 610}}, true}, // no Ignore: only Abort answers
    };
    for (const Case& c : cases) {
        for (const auto& p : c.clicks) {
            SendButton(ButtonPress, p.first, p.second);
            SendButton(ButtonRelease, p.first, p.second);
        }
        XSync(d, False);
        EXPECT_EQ(Error_Dialog("ERROR in\naction number 1\tx\n", c.mayContinue), c.ends) << c.mayContinue;
        EXPECT_FALSE(Dialog_IsShown());
    }
    // The hook is global, so it is cleared to keep it from reaching later tests.
    g_VMErrorHost.dialog = nullptr;
}

TEST_F(Dialogs, SuppressedDialogsNeverWait) {
    Dialog_SetSuppressed(true);
    testing::internal::CaptureStdout();
    ShowMessage("Unable to find game!!: x");
    EXPECT_EQ(ShowQuestion("c", "q"), 0);
    char* out = nullptr;
    // Reports false, yet still hands back the default text in a buffer that the caller must
    // release with KN_FREE.
    EXPECT_FALSE(ShowGetString("c", "p", "def", &out));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "def");
    KN_FREE(out);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("ShowMessage: Unable to find game!!: x\n"), std::string::npos) << text;
    EXPECT_FALSE(Dialog_IsShown());
}

TEST(DialogText, WrapsAtBlanksCommasFullStopsAndLineBreaks) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* text;
        int limit;
        Lines lines;
    };
    // A line breaks after the last blank, comma or full stop that fits, and that character stays
    // on the line and counts towards the limit. With limit 10, "three four" fits at the end of the
    // text, but followed by "five" it would need 11 with its blank, so the line becomes "three ".
    // A word without a break point is cut at the limit, runs of line breaks yield no empty lines,
    // and empty text yields one empty line.
    const Case cases[] = {
        {"short text", 20, {"short text"}},
        {"exactly ten", 11, {"exactly ten"}},
        {"one two three four", 10, {"one two ", "three four"}},
        {"one two three four five", 10, {"one two ", "three ", "four five"}},
        {"a,b,c,d,e,f", 4, {"a,b,", "c,d,", "e,f"}},
        {"End.Next line", 6, {"End.", "Next ", "line"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"top\r\n\nbottom", 40, {"top", "bottom"}},
        {"", 10, {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(Dialog_WrapText(c.text, c.limit), c.lines) << c.text;
}
