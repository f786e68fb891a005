// Display and window builtins without a window: the fixed answers, the
// settings that read back, and the clamps and refusals of their values.
#include "../common/BuiltinHarness.h"
#include "graphics/Graphics_Window.h"
#include "run/Run_Main.h"

namespace {

using kntest::CallBuiltin;

class DisplayBuiltins : public ::testing::Test {
protected:
    void SetUp() override { kntest::BuiltinHarness_Init(); }
    void TearDown() override { g_TimingMethod = 1; }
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
    const double levels[][2] = {{1.5, 1}, {-2, 0}, {0.25, 0.25}};
    for (const auto& l : levels) {
        CallBuiltin("draw_set_swf_aa_level", std::to_string(l[0]));
        EXPECT_DOUBLE_EQ(Number("draw_get_swf_aa_level"), l[1]) << l[0];
    }
    CallBuiltin("window_set_stayontop", "true");
    CallBuiltin("window_set_showborder", "false");
    EXPECT_DOUBLE_EQ(Number("window_get_stayontop"), 0);
    EXPECT_DOUBLE_EQ(Number("window_get_showborder"), 1);
    EXPECT_DOUBLE_EQ(Number("window_get_visible"), 1);
    EXPECT_DOUBLE_EQ(Number("display_get_frequency"), 60);
    EXPECT_DOUBLE_EQ(Number("display_set_ui_visibility", "3"), 0);
    CallBuiltin("window_set_colour", "-1");
    EXPECT_DOUBLE_EQ(Number("window_get_color"), 16777215);
    // A window mode that shows captions.
    const int mode = g_WindowMode;
    g_WindowMode = 2;
    CallBuiltin("window_set_caption", "\"Hello\"");
    EXPECT_EQ(CallBuiltin("window_get_caption").text, "Hello");
    g_WindowMode = mode;
    const kntest::BuiltinResult rects = CallBuiltin("window_get_visible_rects", "0 0 10 10");
    EXPECT_EQ(rects.kind, "array");
    EXPECT_EQ(rects.text, "[  ]");
    EXPECT_EQ(CallBuiltin("window_mouse_get_locked").kind, "bool");
}

}  // namespace
