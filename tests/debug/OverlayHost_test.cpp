// The overlay host without a display: timing markers and fps_real, the log
// capture's trimming by whole lines, the debug font's text measures.
#include <gtest/gtest.h>

#include <string>

#include "builtins/Function_Debug.h"
#include "debug/DebugOverlay.h"
#include "vm/Variable_BuiltIn.h"

namespace {

TEST(OverlayMarkers, FrameKeeps1024AndStackStaysConsistent) {
    DebugOverlay_BeginFrameMarkers();
    ASSERT_EQ(DebugOverlay_MarkerCount(), 1);
    EXPECT_STREQ(DebugOverlay_Marker(0)->name, "Total");
    for (int i = 0; i < 1029; ++i) DebugOverlay_PushMarker(0xff00ff00u, "m");
    EXPECT_EQ(DebugOverlay_MarkerCount(), 1024);
    EXPECT_EQ(DebugOverlay_MarkerDepth(), 1024);
    // Pops close the innermost of the kept markers; extra pops change nothing.
    for (int i = 0; i < 1029; ++i) DebugOverlay_PopMarker();
    EXPECT_EQ(DebugOverlay_MarkerDepth(), 0);
    DebugOverlay_PopMarker();
    EXPECT_EQ(DebugOverlay_MarkerDepth(), 0);
    EXPECT_GE(DebugOverlay_Marker(1023)->end, DebugOverlay_Marker(1023)->start);
    DebugOverlay_EndFrame();
}

TEST(OverlayMarkers, FpsRealIsMeasuredWithTheOverlayOff) {
    g_DebugOverlay.shown = 0;
    g_FpsReal = -1;
    DebugOverlay_BeginFrameMarkers();
    DebugOverlay_EndFrame();
    EXPECT_GT(g_FpsReal, 0.0f);
    // A marker pushed outside a frame opens one lazily.
    g_FpsReal = -1;
    DebugOverlay_PushMarker(0xffffffffu, "Update");
    EXPECT_EQ(DebugOverlay_MarkerCount(), 2);
    DebugOverlay_EndFrame();
    EXPECT_GT(g_FpsReal, 0.0f);
}

TEST(OverlayLog, TrimsWholeLinesFromTheFront) {
    struct Case {
        const char* what;
        std::vector<std::string> appends;
        std::string expectedStart;  // what the log starts with afterwards
        size_t expectedSize;
    };
    const std::string line(100, 'a');
    std::vector<std::string> many;
    for (int i = 0; i < 103; ++i) many.push_back(std::to_string(i % 10) + line.substr(1) + "\n");  // 101 each
    const std::string big(11000, 'x');
    const std::vector<Case> cases = {
        {"under the limit", {"one\n", "two\n"}, "one\n", 8},
        // 103 lines of 101 = 10403: 163 too many, cut after the second line.
        {"lines of 101", many, "2", 10403 - 202},
        {"one huge line kept", {big}, "x", 11000},
        {"huge line dropped once a break follows", {big, "\n", "tail\n"}, "tail\n", 5},
        {"CR LF pairs are one break", {std::string(10240, 'y'), "\r\n", "z\r\n"}, "z\r\n", 3},
    };
    for (const Case& c : cases) {
        DebugOverlay_ClearLog();
        for (const std::string& a : c.appends) DebugOverlay_AppendLog(a.c_str());
        const std::string log = DebugOverlay_LogCopy();
        EXPECT_EQ(log.size(), c.expectedSize) << c.what;
        EXPECT_EQ(log.compare(0, c.expectedStart.size(), c.expectedStart), 0) << c.what << ": " << log.substr(0, 20);
    }
    DebugOverlay_ClearLog();
}

TEST(OverlayDebugText, TabsWidthsAndNullFormat) {
    // A tab moves the pen to the next multiple of 64; one already there stays.
    EXPECT_EQ(DebugDraw_Text(0xffffffffu, "\t", 10, 10, 0, 1, 1), 54);
    EXPECT_EQ(DebugDraw_Text(0xffffffffu, "\t", 10, 64, 0, 1, 1), 0);
    EXPECT_EQ(DebugDraw_Text(0xffffffffu, "\t\t", 10, 0, 0, 1, 1), 0);
    const int a = DebugDraw_TextWidth("A", 1);
    ASSERT_GT(a, 0);
    EXPECT_EQ(DebugDraw_TextWidth("AAAAA", 3), 3 * a);
    EXPECT_EQ(DebugDraw_TextWidth("AAAAA", 0), 0);
    // Characters outside the sheet neither draw nor advance.
    EXPECT_EQ(DebugDraw_TextWidth("A\x01\xff", 3), a);
    EXPECT_EQ(DebugDraw_Text(0xffffffffu, "A\x01", 5, 3.7f, 0, 2, 1), 2 * a);
    EXPECT_EQ(DebugDraw_TextOutlined(0, 0, 0, 0, nullptr), 0);
}

TEST(OverlayFonts, GreekRangeIsOurTable) {
    const uint16_t* r = DebugOverlay_GlyphRanges(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 0x20);
    EXPECT_EQ(r[2], 0x370);
    EXPECT_EQ(r[3], 0x3FF);
    EXPECT_EQ(DebugOverlay_GlyphRanges(99)[1], 0xFF);
}

}  // namespace
