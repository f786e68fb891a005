// The overlay host without a display: timing markers and fps_real, the log
// capture's trimming by whole lines, the debug font's text measures, the
// Audio window's sample reader and the mixer's block copies it plots, and
// the GUI renderer's split of flat-coloured triangles from textured ones.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/Audio_DebugView.h"
#include "builtins/Function_Debug.h"
#include "debug/DebugOverlay.h"
#include "debug/DebugWindows.h"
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

TEST(OverlayAudio, SamplesReadByWidthAndPositionAndWidenTheRange) {
    // Two channels of floats, then two of 16-bit integers.
    const float f[4] = {0.25f, -0.5f, 1.5f, 0.0f};
    const int16_t i[4] = {16384, -32768, 0, 32767};
    uint8_t fb[sizeof f], ib[sizeof i];
    std::memcpy(fb, f, sizeof f);
    std::memcpy(ib, i, sizeof i);
    struct Case {
        const uint8_t* data;
        size_t size;
        int32_t bytes, index, channel;
        float want;
    };
    const Case cases[] = {
        {fb, sizeof fb, 4, 0, 0, 0.25f},  {fb, sizeof fb, 4, 0, 1, -0.5f}, {fb, sizeof fb, 4, 1, 0, 1.5f},
        {fb, sizeof fb, 4, 2, 0, 0.0f},   // past the block
        {fb, sizeof fb, 4, -1, 0, 0.0f},  {ib, sizeof ib, 2, 0, 0, 0.5f},  {ib, sizeof ib, 2, 0, 1, -1.0f},
        {ib, sizeof ib, 2, 1, 1, 32767 * 3.0517578125e-05f},
        {ib, sizeof ib, 3, 0, 0, 0.0f},   // no such width
        {nullptr, 0, 4, 0, 0, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DebugAudio_Sample(c.data, c.size, 2, c.bytes, c.index, c.channel), c.want)
            << c.bytes << " " << c.index << " " << c.channel;
    float low = 0, high = 0;
    DebugAudio_SeenRange(&low, &high);
    EXPECT_EQ(low, -1.0f);
    EXPECT_EQ(high, 1.5f);
}

TEST(OverlayAudio, MixerBlocksAreCopiedOnlyWhileAsked) {
    std::vector<AudioMixBuffer> got;
    const int16_t block[6] = {1, 2, 3, 4, 5, 6};
    Audio_SetMixCapture(false);
    Audio_CaptureMixBlock(block, 3, 2, 2);
    Audio_PublishMixBlocks();
    Audio_MixBuffers(&got);
    EXPECT_TRUE(got.empty());
    Audio_SetMixCapture(true);
    for (int n = 0; n < 12; ++n) Audio_CaptureMixBlock(block, 3, 2, 2);
    Audio_CaptureMixBlock(block, 2, 2, 3);  // no such sample width: not kept
    Audio_MixBuffers(&got);
    EXPECT_TRUE(got.empty());  // nothing until the mixer's position update
    Audio_PublishMixBlocks();
    Audio_MixBuffers(&got);
    ASSERT_EQ(got.size(), 8u);  // one pass keeps at most 8 blocks
    EXPECT_EQ(got[7].samples, 6);
    EXPECT_EQ(got[7].channels, 2);
    EXPECT_EQ(got[7].bytes, 2);
    EXPECT_EQ(got[7].data.size(), sizeof block);
    EXPECT_EQ(std::memcmp(got[7].data.data(), block, sizeof block), 0);
    Audio_SetMixCapture(false);
    Audio_MixBuffers(&got);
    EXPECT_TRUE(got.empty());
}

// Vertices: 0-2 a big triangle on the white texel, 3-5 a small one on it,
// 6-8 a big one with a glyph's texture coordinates, 9 a big triangle's corner
// off the texel. Each case is a list of indices and the runs wanted.
TEST(OverlayRenderer, OnlyLargeTrianglesWhollyOnTheWhiteTexelGoWithoutTheTexture) {
    const float wu = 0.25f, wv = 0.5f;
    const float big = 200.0f;  // 200 x 200 / 2 = 20000 square units, above the threshold
    ASSERT_GT(big * big / 2, kOverlaySolidArea);
    const std::vector<ImDrawVert> v = {
        {{0, 0}, {wu, wv}, 1},   {{big, 0}, {wu, wv}, 1}, {{0, big}, {wu, wv}, 1},
        {{0, 0}, {wu, wv}, 2},   {{4, 0}, {wu, wv}, 2},   {{0, 4}, {wu, wv}, 2},
        {{0, 0}, {0.1f, 0}, 3},  {{big, 0}, {0.2f, 0}, 3}, {{0, big}, {0.1f, 0.1f}, 3},
        {{big, big}, {wu, 0}, 4},
    };
    struct Case {
        const char* name;
        std::vector<uint16_t> idx;
        std::vector<OverlayRun> want;
    };
    const Case cases[] = {
        {"big solid", {0, 1, 2}, {{0, 3, true}}},
        {"small solid keeps the texture", {3, 4, 5}, {{0, 3, false}}},
        {"textured", {6, 7, 8}, {{0, 3, false}}},
        {"one corner off the texel", {0, 1, 9}, {{0, 3, false}}},
        {"order kept, alike runs joined", {0, 1, 2, 2, 1, 0, 6, 7, 8, 3, 4, 5, 0, 1, 2},
         {{0, 6, true}, {6, 6, false}, {12, 3, true}}},
        {"a count past whole triangles stays textured", {0, 1, 2, 0}, {{0, 3, true}, {3, 1, false}}},
        {"an index past the vertices reads the first", {0, 1, 200}, {{0, 3, false}}},
    };
    std::vector<OverlayRun> runs;
    for (const Case& c : cases) {
        DebugOverlay_SolidRuns(v.data(), v.size(), c.idx.data(), 0, uint32_t(c.idx.size()), 0, wu, wv, &runs);
        ASSERT_EQ(runs.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, c.want[i].first) << c.name << " run " << i;
            EXPECT_EQ(runs[i].count, c.want[i].count) << c.name << " run " << i;
            EXPECT_EQ(runs[i].solid, c.want[i].solid) << c.name << " run " << i;
        }
    }
    // A command's offsets: indices from `first`, vertices from the offset.
    const std::vector<uint16_t> idx = {6, 7, 8, 0, 1, 2};
    DebugOverlay_SolidRuns(v.data(), v.size(), idx.data(), 3, 3, 0, wu, wv, &runs);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, 3u);
    EXPECT_TRUE(runs[0].solid);
    const std::vector<uint16_t> shifted = {0, 1, 2};
    DebugOverlay_SolidRuns(v.data(), v.size(), shifted.data(), 0, 3, 6, wu, wv, &runs);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].solid);
    // No vertices: nothing.
    DebugOverlay_SolidRuns(v.data(), 0, shifted.data(), 0, 3, 0, wu, wv, &runs);
    EXPECT_TRUE(runs.empty());
}

}  // namespace
