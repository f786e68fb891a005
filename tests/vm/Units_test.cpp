// Code units from the game's code records, constant units, the debugging
// loop, call-stack texts and the assembler's relocatable output.
#include <cstring>
#include <vector>

#include "../common/FibProgram.h"
#include "VmTestUtil.h"
#include "vm/Code_Main.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Profile.h"

namespace {

// Checks code units from three sides: built from binary records or a constant and then executed,
// run under the debugging loop, and inspected through call-stack text or assembled words. The VM
// tests share process-wide state (the record table, the debug loop flag and the debugger hooks),
// so each test that changes one of these puts it back before checking results. Put32 writes a
// 32-bit field in the host's byte order and does no bounds check, so the caller keeps at + 4
// within the image.
void Put32(std::vector<uint8_t>& img, size_t at, uint32_t v) { std::memcpy(&img[at], &v, 4); }

TEST_F(VmTest, CodeRecordsAreReadWithinTheImage) {
    // Image: [60] name "u0", [8] record 0, [28] record 1 (bytecode outside),
    // [48] bytecode of record 0 (push.i.e 7; conv.i.v; ret.v).
    std::vector<uint8_t> img(64, 0);
    std::memcpy(&img[60], "u0", 3);
    Put32(img, 8, 60);                          // name
    Put32(img, 12, 12);                         // length
    // Locals sit in the low 16 bits, arguments start at bit 16 and flags fill the top three bits,
    // so 4u << 29 reads back as m_flags & 7 == 4.
    Put32(img, 16, (2u << 16) | 3u | (4u << 29)); // 3 locals, 2 args, flag bit 2
    Put32(img, 20, (uint32_t)(48 - 20));        // bytecode relative to this field
    Put32(img, 24, 0);                          // start offset
    Put32(img, 28, 0);
    // This is the length field of record 1: 4096 bytes cannot fit in a 64-byte image, so the unit
    // must come out without bytecode.
    Put32(img, 32, 4096);                       // far past the image
    Put32(img, 36, 0);
    Put32(img, 40, 0);
    Put32(img, 44, 0);
    Put32(img, 48, 0x840F0007u);
    Put32(img, 52, 0x07520000u);
    Put32(img, 56, 0x9C050000u);
    uint32_t recs[2] = {8, 28};
    Code_SetRecords(img.data(), img.size(), recs, 2, false);
    // The units are built while the records are set, since the table is emptied on the next line.
    // Index 5 lies past the two records and must give neither bytecode nor a name.
    CCode good(0, 0), bad(1, 0), missing(5, 0);
    Code_SetRecords(nullptr, 0, nullptr, 0, false);
    ASSERT_NE(good.m_pVM, nullptr);
    EXPECT_STREQ(good.m_pName, "u0");
    EXPECT_EQ(good.m_argCount, 2);
    EXPECT_EQ(good.m_localsCount, 3);
    EXPECT_EQ(good.m_flags & 7u, 4u);
    EXPECT_EQ(bad.m_pVM, nullptr);
    EXPECT_EQ(missing.m_pVM, nullptr);
    EXPECT_EQ(missing.m_pName, nullptr);
    RValue r;
    RValue_InitUndefined(&r);
    EXPECT_TRUE(VM_Execute(&good, nullptr, nullptr, &r, nullptr, 0, nullptr));
    EXPECT_EQ(r.Kind(), (uint32_t)VALUE_REAL);
    EXPECT_EQ(r.val, 7.0);
}

TEST_F(VmTest, ConstantUnitCopiesItsValue) {
    CCode c("const", nullptr, 0, 0, 0, nullptr, nullptr);
    c.m_kind = 3;
    RValue_InitString(&c.m_value, "k");
    RValue r;
    // Starting from a real shows that the constant replaces the old result.
    RValue_InitReal(&r, 1);
    EXPECT_TRUE(Code_Execute(nullptr, nullptr, &c, &r, 0));
    EXPECT_STREQ(RValue_StringText(&r), "k");
    RValue_Release(&r);
}

// Prints fib(15), which is 610, for both debugging tests.
const std::string kFibSmall = std::string(kFibScriptSource) + R"(.code main
    push.i.e 15
    conv.i.v
    call.i fib 1
    call.i $PRINT 1
    popz.v
.end
)";

TEST_F(VmTest, DebuggingLoopRunsTheSameProgram) {
    Load(kFibSmall);
    g_VMDebugLoop = true;
    int64_t before = g_VMInsnCount;
    std::string printed = RunPrint("main");
    // Switched off before the checks, so the last run takes the ordinary loop and must print the
    // same.
    g_VMDebugLoop = false;
    EXPECT_EQ(printed, "610");
    EXPECT_GT(g_VMInsnCount, before);
    EXPECT_EQ(RunPrint("main"), "610");
}

int s_pauses = 0;
bool T_Connected() { return true; }
int T_Pause() {
    s_pauses++;
    return 0;
}

TEST_F(VmTest, DebuggerPauseStopsBeforeTheNextInstruction) {
    Load(kFibSmall);
    g_VMDebugLoop = true;
    g_VMDebugger.isConnected = T_Connected;
    g_VMDebugger.pauseLoop = T_Pause;
    // One request gives one pause: the flag is cleared by the time the run ends, so T_Pause counts
    // 1.
    g_DebugStepState.pauseRequested = true;
    s_pauses = 0;
    std::string printed = RunPrint("main");
    g_VMDebugger = {};
    g_VMDebugLoop = false;
    EXPECT_EQ(s_pauses, 1);
    EXPECT_EQ(printed, "610");  // the paused instruction still runs
    EXPECT_FALSE(g_DebugStepState.pauseRequested);
}

char* s_stackText = nullptr;
// Keeps the text taken while the script is running; the test owns it and frees it with KN_FREE.
void T_StackText(RValue&, CInstance*, CInstance*, int32_t, RValue*) { s_stackText = VM_GetCallStackText(); }

TEST_F(VmTest, CallStackTextNamesEveryLevel) {
    int32_t f;
    if (!Builtin_Find("test_stacktext", &f)) Builtin_Register("test_stacktext", T_StackText, 0, 0);
    Load(R"(
.code knl_Script_leaf script
    call.i test_stacktext 0
    popz.v
.end
.code main
    call.i leaf 0
    popz.v
.end
)");
    RunPrint("main");
    ASSERT_NE(s_stackText, nullptr);
    EXPECT_STREQ(s_stackText, "knl_Script_leaf:3\nmain:7\n");
    KN_FREE(s_stackText);
    char* outside = VM_GetCallStackText();
    EXPECT_STREQ(outside, "allocated_outside_vm:-1");
    KN_FREE(outside);
}

TEST(Assembler, RelocatableOutputNamesEveryReference) {
    knasm::AsmModule m;
    std::string err;
    ASSERT_TRUE(knasm::Assemble(R"(
.code main
    push.v self.speed
    call.i draw_thing 2
    pushref.i knl_Script_s
    pop.v.v global.score[]
.end
)", &m, &err)) << err;
    // This refers into m, which the failing Assemble below is given again, so the relocation
    // checks come first.
    const auto& r = m.codes[0].relocs;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].kind, knasm::kRefVariable);
    EXPECT_EQ(r[0].name, "speed");
    EXPECT_EQ(r[0].instType, -1);
    EXPECT_EQ(r[0].insnOffset, 0);
    EXPECT_EQ(r[1].kind, knasm::kRefFunction);
    EXPECT_EQ(r[1].name, "draw_thing");
    // The push before it takes two words, instruction and operand, which puts the call at byte 8
    // and its operand in words[3].
    EXPECT_EQ(r[1].insnOffset, 8);
    EXPECT_TRUE(r[2].pushRef);
    EXPECT_EQ(r[3].instType, -5);
    // Operands stay zero apart from the reference's type bits.
    EXPECT_EQ(m.codes[0].words[1], kVarNoIndex | kVarInstImm);
    EXPECT_EQ(m.codes[0].words[3], 0u);
    std::string bad;
    EXPECT_FALSE(knasm::Assemble("\n.code x\n    frob.i 1\n.end\n", &m, &bad));
    EXPECT_EQ(bad, "line 3: unknown instruction or wrong type suffixes: frob.i");
}

} // namespace
