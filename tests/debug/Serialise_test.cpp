// The debugger's serialisers byte for byte (values, data-structure windows),
// the breakpoint table's limits and address checks, and the profiler's
// debugger block and dump report, all in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../common/BuiltinHarness.h"
#include "core/ObjectBase.h"
#include "data/DS_Grid.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"
#include "data/DS_Stack.h"
#include "debug/DebugLink.h"
#include "debug/Profiler.h"
#include "game/Runner_Form.h"
#include "vm/Code_Main.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Debug.h"

namespace {

// Little-endian bytes of the given 32-bit words.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

uint32_t WordAt(const DbgWriter& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.Data() + at, 4);
    return v;
}

class DebugSerialise : public ::testing::Test {
protected:
    void SetUp() override { kntest::BuiltinHarness_Init(); }
};

TEST_F(DebugSerialise, ValuesEncodeTheirKindThenPayload) {
    DbgWriter b;
    RValue v;
    RValue_InitInt32(&v, 7);
    Debug_WriteValue(&v, b);
    EXPECT_EQ(b.Bytes(), Words({7, 7}));

    b.Clear();
    RValue_InitString(&v, "ab");
    Debug_WriteValue(&v, b);
    std::vector<uint8_t> want = Words({1, 3});
    want.insert(want.end(), {'a', 'b', 0});
    EXPECT_EQ(b.Bytes(), want);
    RValue_Release(&v);

    b.Clear();
    RValue_InitStruct(&v);
    Debug_WriteValue(&v, b);
    ASSERT_EQ(b.Size(), 16u);
    EXPECT_EQ(WordAt(b, 0), 6u);
    uint64_t address = 0;
    std::memcpy(&address, b.Data() + 4, 8);
    EXPECT_EQ(address, uint64_t(reinterpret_cast<uintptr_t>(v.pObj)));
    EXPECT_EQ(int32_t(WordAt(b, 12)), v.pObj->m_objectKind);
    RValue_Release(&v);

    // Kinds without a payload write their kind word alone; a missing text
    // is "<null>".
    b.Clear();
    RValue_InitUndefined(&v);
    Debug_WriteValue(&v, b);
    EXPECT_EQ(b.Bytes(), Words({VALUE_UNDEFINED}));
    b.Clear();
    b.String(nullptr);
    std::vector<uint8_t> null = Words({7});
    null.insert(null.end(), {'<', 'n', 'u', 'l', 'l', '>', 0});
    EXPECT_EQ(b.Bytes(), null);
}

TEST_F(DebugSerialise, ListStackAndGridWindows) {
    DSTable& lists = DS_Table(kDSList);
    const int32_t li = lists.Allocate();
    auto* list = new CDS_List;
    for (int i = 0; i < 60; ++i) {
        RValue v;
        RValue_InitReal(&v, i);
        list->Add(&v);
    }
    lists.Store(li, list);
    struct Case {
        int32_t start, count, first;
    } cases[] = {{-1, 0, 0}, {0, 50, 0}, {40, 20, 40}, {59, 1, 59}, {60, 0, 0}, {75, 0, 0}};
    for (const Case& c : cases) {
        DbgWriter b;
        Debug_WriteDSContents(b, 0, li, c.start);
        ASSERT_EQ(b.Size(), 8u + 12u * size_t(c.count)) << c.start;
        EXPECT_EQ(WordAt(b, 0), 60u) << c.start;
        EXPECT_EQ(WordAt(b, 4), uint32_t(c.count)) << c.start;
        if (c.count > 0) {
            double first = 0;
            std::memcpy(&first, b.Data() + 12, 8);
            EXPECT_EQ(first, c.first) << c.start;
        }
    }
    // A missing structure is the single word 0xFFFFFFFF, for every kind.
    for (int32_t kind = 0; kind < 6; ++kind) {
        DbgWriter b;
        Debug_WriteDSContents(b, kind, 999, -1);
        EXPECT_EQ(b.Bytes(), Words({0xFFFFFFFFu})) << kind;
    }

    DSTable& stacks = DS_Table(kDSStack);
    const int32_t si = stacks.Allocate();
    auto* stack = new CDS_Stack;
    for (int i = 1; i <= 3; ++i) {
        RValue v;
        RValue_InitInt32(&v, i);
        stack->Push(&v);
    }
    stacks.Store(si, stack);
    DbgWriter sb;
    Debug_WriteDSContents(sb, 2, si, -1);
    EXPECT_EQ(sb.Bytes(), Words({3, 3, 7, 3, 7, 2, 7, 1}));

    DSTable& grids = DS_Table(kDSGrid);
    struct GridCase {
        int32_t w, h, start, columns;
    } gridCases[] = {{20, 20, -1, 20}, {30, 20, -1, 0}, {30, 20, 5, 1}, {30, 20, 30, 0}};
    for (const GridCase& c : gridCases) {
        const int32_t gi = grids.Allocate();
        auto* grid = new CDS_Grid;
        grid->SetSize(c.w, c.h);
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x) {
                RValue v;
                RValue_InitInt32(&v, x * 1000 + y);
                grid->SetCell(x, y, &v);
            }
        grids.Store(gi, grid);
        DbgWriter b;
        Debug_WriteDSContents(b, 5, gi, c.start);
        ASSERT_EQ(b.Size(), 12u + 8u * size_t(c.columns * c.h)) << c.w << "x" << c.h << " @" << c.start;
        EXPECT_EQ(WordAt(b, 8), uint32_t(c.columns));
        // Columns top to bottom: the second cell of the first column written.
        if (c.columns > 0) {
            const int32_t x0 = c.start < 0 ? 0 : c.start;
            EXPECT_EQ(WordAt(b, 12 + 4), uint32_t(x0 * 1000));
            EXPECT_EQ(WordAt(b, 12 + 8 + 4), uint32_t(x0 * 1000 + 1));
        }
        // Setting a cell goes through the same coordinates; outside is refused.
        RValue nv;
        RValue_InitInt32(&nv, -5);
        EXPECT_TRUE(Debug_SetDSElement(5, gi, 1, 2, &nv));
        EXPECT_EQ(grid->Cell(1, 2)->v32, -5);
        EXPECT_FALSE(Debug_SetDSElement(5, gi, c.w, 0, &nv));
    }
    DS_FreeAll();
}

TEST_F(DebugSerialise, BreakpointsOnlyAtInstructionStartsAndAtMost255) {
    // One unit of 300 one-word instructions ("popz.v"-sized words).
    auto* words = new uint32_t[300];
    for (int i = 0; i < 300; ++i) words[i] = 0x9E000000u | 0x50000u;  // popz.v
    auto* buffer = new VMBuffer(words, 300 * 4, true);
    CCode* code = new CCode("bp_unit", buffer, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(buffer->Decode());
    const uint64_t base = Debug_CodeAddress(code);
    Debug_ResetBreakpoints();
    // Mid-word, past the end and foreign addresses are refused and nothing
    // there is read or written.
    for (uint64_t bad : {base + 2, base + 300 * 4, uint64_t(0x1000)}) EXPECT_EQ(Debug_AddBreakpoint(bad, 0, 0), -1);
    for (int i = 0; i < 255; ++i) EXPECT_EQ(Debug_AddBreakpoint(base + 4u * uint32_t(i), 0, 0), int64_t(words[i])) << i;
    EXPECT_EQ(Debug_AddBreakpoint(base + 4u * 255u, 0, 0), -1);
    // The same address again changes nothing.
    EXPECT_EQ(Debug_AddBreakpoint(base, 0, 0), int64_t(words[0]));
    EXPECT_EQ(Debug_BreakpointCount(), 255);
    // Planted and restored: the words come back as they were.
    g_DebugBreakHooks.suspended = nullptr;
    Debug_InstallBreakpointCode();
    EXPECT_EQ(words[0], kDebugBreakWord);
    EXPECT_EQ(words[255], 0x9E050000u);
    Debug_RestoreBreakpointCode();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(words[i], 0x9E050000u) << i;
    Debug_RemoveBreakpoint(base);
    EXPECT_EQ(Debug_BreakpointCount(), 254);
    Debug_ResetBreakpoints();
    delete code;
}

// Before any breakpoint is set or the table reset (a fresh process: the
// death-test child runs this test alone), every entry is free.
TEST(DebugBreakpoints, AFreshTableHoldsNone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = Debug_BreakpointCount() == 0 && Debug_FindBreakpoint(0) == nullptr;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The profiler on a clock the test moves by hand.
int64_t s_now = 1000;
int64_t TestClock() { return s_now; }

TEST_F(DebugSerialise, ProfilerMergesRowsAndWritesItsBlocks) {
    CProfiler& p = CProfiler::Get();
    const bool version2 = g_GameForm.version2;
    g_GameForm.version2 = true;
    p.clock = TestClock;
    const std::string path = kntest::HarnessScratchDir() + "/profile.txt";
    p.Init(path.c_str(), 0);
    // A frame: the same stage under two parents.
    p.BeginFrame();
    s_now += 10;
    p.BeginStep();
    p.Begin(kProfileCode, 0);
    p.Begin(kProfileStage, 12);
    s_now += 100;
    p.End();
    p.End();
    p.Begin(kProfileStage, 13);
    p.Begin(kProfileStage, 12);
    s_now += 300;
    p.End();
    p.End();
    p.EndStep();
    s_now += 50;
    p.EndFrame();
    EXPECT_EQ(p.nodes.size(), 6u);  // root, step, code, stage 12, stage 13, stage 12
    p.DumpToFile();
    std::stringstream ss;
    ss << std::ifstream(path).rdbuf();
    const std::string text = ss.str();
    char line[256];
    std::snprintf(line, sizeof line, "%-30s %d\n", "Frame Count:", 1);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("\n\nFrame Count:"), std::string::npos) << text;  // the header's empty line
    std::snprintf(line, sizeof line, "%-50s %-12s %-12s %s\n", "CALL", "MS/FRAME", "MS/CALL", "CALLS/FRAME");
    EXPECT_NE(text.find(line), std::string::npos) << text;
    size_t rows = 0;
    for (size_t at = text.find("[DrawRoom]"); at != std::string::npos; at = text.find("[DrawRoom]", at + 1)) ++rows;
    EXPECT_EQ(rows, 1u) << text;
    // Both visits: 0.4 ms in 2 calls.
    std::snprintf(line, sizeof line, "%-50s %-12.3f %-12.3f %.3f\n", "[DrawRoom]", 0.4, 0.2, 2.0);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The debugger block of a game of the newer format ends with u32 0.
    DbgWriter b;
    p.WritePacket(b);
    ASSERT_GE(b.Size(), 4u);
    EXPECT_EQ(WordAt(b, 0), 1u);
    EXPECT_EQ(WordAt(b, b.Size() - 4), 0u);
    EXPECT_EQ(int32_t(WordAt(b, 16)), 6);
    // Reset: a report without frames is s32 0.
    DbgWriter again;
    p.WritePacket(again);
    EXPECT_EQ(again.Bytes(), Words({0}));
    p.Shutdown();
    p.clock = nullptr;
    g_GameForm.version2 = version2;
    std::remove(path.c_str());
}

// Every reading of this clock is one µs after the one before: each Begin
// spends 1 µs between its two readings, and that is taken off every later
// time of the frame.
int64_t s_tick = 1000;
int64_t TickingClock() { return s_tick++; }

TEST_F(DebugSerialise, ProfilerTakesBeginsOwnTimeOffLaterTimes) {
    CProfiler& p = CProfiler::Get();
    p.clock = TickingClock;
    s_tick = 1000;
    p.Init(nullptr, 0);
    p.SetEnabled(true);
    p.BeginFrame();                // 1000
    p.Begin(kProfileStage, 12);    // 1001, 1002: overhead 1, start 1001
    p.Begin(kProfileStage, 13);    // 1003, 1004: overhead 2, start 1002
    p.End();                       // 1005: (1005 - 2) - 1002
    p.End();                       // 1006: (1006 - 2) - 1001
    p.EndFrame();                  // 1007: 1007 - 1000 - 2
    ASSERT_EQ(p.nodes.size(), 3u);
    EXPECT_EQ(p.overhead, 2);
    EXPECT_EQ(p.nodes[1].time, 3u);
    EXPECT_EQ(p.nodes[2].time, 1u);
    EXPECT_EQ(p.nodes[1].calls, 1u);
    EXPECT_EQ(p.frameTotal, 5);
    EXPECT_EQ(p.currentNode, 0);
    EXPECT_TRUE(p.stack.empty());
    p.SetEnabled(false);
    p.Shutdown();
    p.clock = nullptr;
}

TEST_F(DebugSerialise, MessageQueueKeeps4096AndOutputKeeps32766) {
    DebugLinkState& L = g_DebugLink;
    for (int i = 0; i < 4097; ++i) Debug_AddMessage(1, "m%d", i);
    EXPECT_EQ(L.messageCount, 4096);
    EXPECT_TRUE(L.messagesOverflow);
    EXPECT_STREQ(L.messages[4095].text, "m4095");
    for (uint16_t i = 0; i < L.messageCount; ++i) delete[] L.messages[i].text;
    L.messageCount = 0;
    L.messagesOverflow = false;
    const std::string longText(600, 'a');
    Debug_AddMessage(2, "%s", longText.c_str());
    EXPECT_EQ(std::strlen(L.messages[0].text), 511u);
    delete[] L.messages[0].text;
    L.messageCount = 0;

    const std::string piece(32766, 'b');
    Debug_AppendOutput(piece.c_str());
    Debug_AppendOutput("c");  // would pass 32,766: dropped whole
    DbgWriter b;
    Debug_WriteOutput(b);
    EXPECT_EQ(WordAt(b, 0), 32767u);
    EXPECT_EQ(b.Size(), 4u + 32767u);
    DbgWriter empty;
    Debug_WriteOutput(empty);
    EXPECT_EQ(empty.Bytes(), std::vector<uint8_t>({1, 0, 0, 0, 0}));
}

}  // namespace
