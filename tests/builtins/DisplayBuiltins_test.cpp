// Display and window builtins without a window: the fixed answers, the
// settings that read back, the clamps and refusals of their values, and
// the drawing notices an attached debugger gets.
#include <string>
#include <utility>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "graphics/Graphics_Window.h"
#include "builtins/Function_Debug.h"
#include "game/Option_Main.h"
#include "game/Runner_Form.h"
#include "game/Run_Main.h"

namespace {

using kntest::CallBuiltin;

class DisplayBuiltins : public ::testing::Test {
protected:
    void SetUp() override { kntest::BuiltinHarness_Init(); }
    // The timing method is a global that outlives the fixture, and the first test leaves it at 0.
    void TearDown() override { g_TimingMethod = 1; }
    // Calls a builtin that must succeed and returns its number. A failed call is recorded with its
    // error but does not stop the test.
    double Number(const std::string& name, const std::string& args = "") {
        const kntest::BuiltinResult r = CallBuiltin(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.error;
        return r.real;
    }
};

TEST_F(DisplayBuiltins, SettingsReadBackWithTheirRules) {
    CallBuiltin("display_set_timing_method", "0");
    EXPECT_DOUBLE_EQ(Number("display_get_timing_method"), 0);
    CallBuiltin("display_set_timing_method", "3");  // ignored
    EXPECT_DOUBLE_EQ(Number("display_get_timing_method"), 0);
    // Pairs of value set and value read back: the level is clamped to 0..1, so 1.5 becomes 1 and
    // -2 becomes 0.
    const double levels[][2] = {{1.5, 1}, {-2, 0}, {0.25, 0.25}};
    for (const auto& l : levels) {
        CallBuiltin("draw_set_swf_aa_level", std::to_string(l[0]));
        EXPECT_DOUBLE_EQ(Number("draw_get_swf_aa_level"), l[1]) << l[0];
    }
    // Both setters ask for the opposite of the fixed answers, so the 0 and 1 read below show that
    // the calls changed nothing.
    CallBuiltin("window_set_stayontop", "true");
    CallBuiltin("window_set_showborder", "false");
    EXPECT_DOUBLE_EQ(Number("window_get_stayontop"), 0);
    EXPECT_DOUBLE_EQ(Number("window_get_showborder"), 1);
    EXPECT_DOUBLE_EQ(Number("window_get_visible"), 1);
    EXPECT_DOUBLE_EQ(Number("display_get_frequency"), 60);
    EXPECT_DOUBLE_EQ(Number("display_set_ui_visibility", "3"), 0);
    // -1 has all its bits set and reads back as the low 24 of them, 0xFFFFFF. The getter uses the
    // other spelling, so both names must reach one setting.
    CallBuiltin("window_set_colour", "-1");
    EXPECT_DOUBLE_EQ(Number("window_get_color"), 16777215);
    // A window mode that shows captions.
    const int mode = g_WindowMode;
    g_WindowMode = 2;
    CallBuiltin("window_set_caption", "\"Hello\"");
    EXPECT_EQ(CallBuiltin("window_get_caption").text, "Hello");
    g_WindowMode = mode;
    const kntest::BuiltinResult rects = CallBuiltin("window_get_visible_rects", "0 0 10 10");
    // The kind is checked as well as the text, so an empty array cannot be mistaken for a string
    // that looks like one.
    EXPECT_EQ(rects.kind, "array");
    EXPECT_EQ(rects.text, "[  ]");
    EXPECT_EQ(CallBuiltin("window_mouse_get_locked").kind, "bool");
}

}  // namespace

namespace {

// The sleep margin reads back as an unsigned number; the draw-event switch
// and display_reset reach the main loop's flags.
TEST_F(DisplayBuiltins, SleepMarginDrawEventAndReset) {
    const int32_t margin = g_GameOptions.sleepMargin;
    // Pairs of margin set and margin read. The option is a signed 32-bit field, so -1 comes back
    // as 2^32 - 1.
    const double margins[][2] = {{3, 3}, {0, 0}, {-1, 4294967295.0}};
    for (const auto& m : margins) {
        // The cast to int makes the argument "3" rather than "3.000000".
        CallBuiltin("display_set_sleep_margin", std::to_string(int(m[0])));
        EXPECT_DOUBLE_EQ(Number("display_get_sleep_margin"), m[1]) << m[0];
    }
    g_GameOptions.sleepMargin = margin;

    CallBuiltin("draw_enable_drawevent", "false");
    EXPECT_FALSE(g_RunState.drawEnabled);
    CallBuiltin("draw_enable_drawevent", "true");
    EXPECT_TRUE(g_RunState.drawEnabled);

    // Cleared before each call, so a true flag afterwards can only come from that call.
    g_DisplayResetPending = false;
    EXPECT_TRUE(CallBuiltin("display_reset", "4 true").ok);
    EXPECT_TRUE(g_DisplayResetPending);
    g_DisplayResetPending = false;
    EXPECT_TRUE(CallBuiltin("display_reset", "0").ok);  // no vsync flag given
    EXPECT_TRUE(g_DisplayResetPending);
    g_DisplayResetPending = false;
}

}  // namespace

namespace {

// Filled by KeepNote and emptied at the start of each case, so the counts do not add up across
// cases.
std::vector<std::pair<int32_t, std::string>> g_notes;
// Copies the text into a string, so a note stays valid after the caller's buffer is gone.
void KeepNote(int32_t type, const char* text) { g_notes.emplace_back(type, text); }

// Surface and texture notices go to an attached debugger only for games of
// the newer format that leave the debugger on.
TEST_F(DisplayBuiltins, DrawingNoticesReachTheDebugger) {
    const bool version2 = g_GameForm.version2, disabled = g_GameForm.header.debuggerDisabled;
    g_DebugMessageSink = KeepNote;
    struct Case {
        bool version2, disabled;
        size_t notes;
    };
    // Two notices are expected only when the format is new and the debugger is not disabled;
    // changing either condition must silence both calls.
    for (const Case c : {Case{true, false, 2}, Case{false, false, 0}, Case{true, true, 0}}) {
        g_notes.clear();
        g_GameForm.version2 = c.version2;
        g_GameForm.header.debuggerDisabled = c.disabled;
        CallBuiltin("draw_texture_flush");
        // No surface 7 is created here; the notice carries the id that was asked for.
        CallBuiltin("surface_free", "7");
        // ASSERT rather than EXPECT, because the checks below index the first two notes and must
        // not run on a shorter list.
        ASSERT_EQ(g_notes.size(), c.notes) << c.version2 << c.disabled;
        if (!c.notes) continue;
        EXPECT_EQ(g_notes[0], std::make_pair(4, std::string("Flushed all textures")));
        EXPECT_EQ(g_notes[1], std::make_pair(4, std::string("Free surface (id 7)")));
    }
    // Detaches KeepNote, so later tests do not go on adding to g_notes.
    g_DebugMessageSink = nullptr;
    g_GameForm.version2 = version2;
    g_GameForm.header.debuggerDisabled = disabled;
}

}  // namespace
