// The instruction format: lengths, pre-decoding and its shared arrays, the
// assembler round trip, the disassembler's lines, the write buffer and the
// line tables.
#include <gtest/gtest.h>

#include <cstring>

#include "KnAsm.h"
#include "VmTestUtil.h"
#include "vm/Code_Disassemble.h"
#include "vm/Code_Main.h"
#include "vm/LineTable.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Builtins.h"
#include "vm/VM_Internal.h"

namespace {

// The word carries its first type in bits 16-19 and its second in bits 20-23. Types 8 and up in
// the table stay at 4 bytes even with the operand bit set.
TEST(Bytecode, InstructionLengthFollowsTheFirstTypeOnly) {
    // 4 bytes, plus the operand of the first type when bit 30 is set.
    const struct {
        uint32_t type;
        uint32_t withOperand;
    } cases[] = {{0, 12}, {1, 8}, {2, 8}, {3, 12}, {4, 8}, {5, 8}, {6, 8}, {7, 8}, {8, 4},
                 {9, 4}, {10, 4}, {14, 4}, {15, 4}};
    for (const auto& c : cases) {
        // For type 3 this builds 0xC0F30000, expected to take 12 bytes: the word itself and an
        // 8-byte operand. With bit 30 cleared it becomes 0x80F30000 and is 4 bytes long, whatever
        // the type.
        uint32_t w = 0xC0000000u | (c.type << 16) | (0xF << 20);  // the second type never counts
        EXPECT_EQ(VM_InsnLength(w), c.withOperand) << "type " << c.type;
        EXPECT_EQ(VM_InsnLength(w & ~kOperandBit), 4u) << "type " << c.type;
    }
    // Stack size is a separate measure from operand size: type 5 has a 4-byte operand in the code
    // but takes 16 bytes on the stack, and type 7 has an operand yet takes none.
    EXPECT_EQ(VM_StackSizeOfType(5), 16);
    EXPECT_EQ(VM_StackSizeOfType(7), 0);
    EXPECT_EQ(VM_GetTypeSize(7), 0);
    EXPECT_EQ(VM_GetTypeSize(0), 8);
}

// Every instruction the assembler knows, in one source.
const char* kAll = R"(
.code all args=2 locals=3
top:
    push.d 0.1
    push.f 1.5
    push.i -5
    push.l -9007199254740993
    push.b true
    push.s "quote\" and \\ and \n"
    push.e -3
    push.v self.x
    push.v other.y[]
    push.v global.z[m]
    push.v stack.w
    push.v stackinst.v
    push.v 5.obj_var[*]
    push.v stackinst+.plus
    pushv.v -1
    push.l.v local.i
    push.g.v global.g
    push.b.v builtin.#3
    push.i.e 32767
    pop.v.v self.x
    pop.v.i local.i
    pop.i.v global.g[]
    pop.e.v 0x0204
    popv.v.v -7
    dup.v 2
    dup.i 0x8802
    conv.i.v
    conv.v.b mode=1
    mul.d.d
    div.i.i
    rem.l.l
    mod.v.v mode=1
    add.i.v
    add.v.v mode=2
    sub.v.v
    and.b.b
    or.i.l
    xor.v.v #1
    neg.d
    not.b mode=1
    shl.i.i
    shr.i.i unsigned
    set.v.v le
    set.i.i sne
    b top
    bt top
    bf done
    call.i #7 3
    call.v 2
    pushenv body
body:
    popenv body
    pushenv struct body
    popenv exit
    ret.v
    exit.i
    popz.s
    pushref.i #0x6000004
    isnullish.e
    restorearef.e
    savearef.e
    setstatic.e
    isstaticok.e
    setowner.e
    pushac.e
    popaf.e
    pushaf.e
    chkindex.e
    break.e 0
done:
    .word 0xFFFF0000 0x5a000000
.end
)";

TEST(Bytecode, AssembleDisassembleRoundTrip) {
    knasm::AsmModule m;
    std::string err;
    ASSERT_TRUE(knasm::Assemble(kAll, &m, &err)) << err;
    ASSERT_EQ(m.codes.size(), 1u);
    const knasm::AsmCode& c = m.codes[0];
    EXPECT_EQ(c.args, 2);
    EXPECT_EQ(c.locals, 3);
    // Instruction boundaries by the length rule agree with what was emitted.
    std::vector<int32_t> offs = knasm::InstructionOffsets(c.words.data(), (int)c.words.size() * 4);
    // Only the first emitted.size() offsets are compared, so the length rule may go on finding
    // boundaries in the raw .word data at the end of the source.
    std::vector<int32_t> emitted = c.insnOffsets;
    EXPECT_EQ(std::vector<int32_t>(offs.begin(), offs.begin() + emitted.size()), emitted);
    // Re-made source assembles to the same words.
    std::string again = ".code all args=2 locals=3\n" +
                        knasm::Disassemble(c.words.data(), (int)c.words.size() * 4, &m.strings) + ".end\n";
    // The disassembly holds only the body, so the .code and .end lines are put back around it. The
    // string table is passed in so that push.s can be written with its text again.
    knasm::AsmModule m2;
    ASSERT_TRUE(knasm::Assemble(again, &m2, &err)) << err << "\n" << again;
    // The sizes must match before the loop, which reads both word lists with the same index.
    ASSERT_EQ(m2.codes[0].words.size(), c.words.size()) << again;
    for (size_t i = 0; i < c.words.size(); i++)
        ASSERT_EQ(m2.codes[0].words[i], c.words[i]) << "word " << i << "\n" << again;
    // Spot checks of encodings.
    EXPECT_EQ(c.words[0], 0xC0000000u);  // push.d
    // kAll is a raw literal, so the backslashes reach the assembler as typed and it is the
    // assembler that resolves them. The literal here spells the resolved characters.
    EXPECT_EQ(m.strings[0], "quote\" and \\ and \n");
}

TEST(Bytecode, DecoderChoosesTheSpecialisedHandlers) {
    VmTestInitOnce();
    const struct {
        uint32_t word;
        uint32_t operand;
        bool specialGeneric;  // the generic handler of the slot
        const char* what;
    } cases[] = {
        {0xD9020001u, 100000, false, "script"},
        {0xD9020001u, 500000, false, "script 500000"},
        {0xD9020001u, 499999, true, "indirect"},
        {0xD9020001u, 500001, true, "extension"},
        {0xD9020001u, 3, false, "builtin"},
        {0x0555FFF9u, 0, true, "pop without operand bit"},
    };
    // The first five cases share one word, so the operand alone decides. Script numbers run from
    // 100000 up to and including 500000, except 499999, which is the indirect call and keeps the
    // table's handler, as does 500001 just past the range.
    for (const auto& c : cases) {
        VMHandler h = VM_SelectHandler(c.word, &c.operand);
        if (c.specialGeneric) EXPECT_EQ(h, g_VMHandlers[VM_Op(c.word)]) << c.what;
        else EXPECT_NE(h, g_VMHandlers[VM_Op(c.word)]) << c.what;
    }
    uint32_t ref = 0xA0000000u | 100001;
    // This is the last case's word with bit 30 set (0x05 becomes 0x45 in the top byte), so the
    // operand is now looked at and the local-variable handler is chosen.
    EXPECT_EQ(VM_SelectHandler(0x4555FFF9u, &ref), &DoPopLocal);
    // A conv has no operand word, hence the null pointer. Types 2 and 5 with a zero low half get
    // the fast handler; bit 8 in the low half sends the same types back to the general one.
    EXPECT_EQ(VM_SelectHandler(0x07520000u, nullptr), &DoConvIntToVar);
    EXPECT_EQ(VM_SelectHandler(0x07520100u, nullptr), &DoConv);  // script mode
}

TEST(Bytecode, BuffersOverTheSameWordsShareOneDecoding) {
    VmTestInitOnce();
    uint32_t words[] = {0x840F0001u, 0xC0020000u, 7, 0x9E020000u};
    // Counts are compared with this starting value, so decodings still held from elsewhere do not
    // matter.
    int before = VMBuffer_DecodedCount();
    {
        VMBuffer a(words, sizeof words, false), b(words, sizeof words, false);
        ASSERT_TRUE(a.Decode());
        EXPECT_EQ(VMBuffer_DecodedCount(), before + 1);
        ASSERT_TRUE(b.Decode());
        EXPECT_EQ(VMBuffer_DecodedCount(), before + 1);  // nothing new
        EXPECT_EQ(a.m_pHandlers, b.m_pHandlers);
        EXPECT_EQ(a.m_pMap, b.m_pMap);
        EXPECT_EQ(a.m_numInsns, 3);
        // The map has one entry per word plus one for the end, and turns a word index into an
        // instruction index. The second instruction fills words 1 and 2, so word 3 starts
        // instruction 2.
        EXPECT_EQ(a.m_pMap[0], 0);
        EXPECT_EQ(a.m_pMap[1], 1);
        EXPECT_EQ(a.m_pMap[2], -1);  // operand word
        EXPECT_EQ(a.m_pMap[3], 2);
        EXPECT_EQ(a.m_pMap[4], 3);   // the end
        // The handler array ends with a null slot after its three handlers.
        EXPECT_EQ(a.m_pHandlers[3], nullptr);
        // The first owner going away leaves the arrays to the other.
        a.FreeDecoded();
        EXPECT_EQ(b.m_pHandlers[0], &DoPushI);
    }
    // Both buffers are destroyed by now. The destructor of a ran after its share had already been
    // given up by FreeDecoded, and the count must still come back exactly to where it began.
    EXPECT_EQ(VMBuffer_DecodedCount(), before);
    // An empty unit: one null slot and one map entry.
    VMBuffer e(words, 0, false);
    ASSERT_TRUE(e.Decode());
    EXPECT_EQ(e.m_numInsns, 0);
    EXPECT_EQ(e.m_pHandlers[0], nullptr);
    EXPECT_EQ(e.m_pMap[0], 0);
    // A cut final operand is refused rather than read past the end.
    uint32_t cut[] = {0xC0000000u, 0};
    // Type 0 with the operand bit needs 12 bytes, but the buffer ends after 8.
    VMBuffer bad(cut, sizeof cut, false);
    EXPECT_FALSE(bad.Decode());
}

TEST(Bytecode, DisassemblerLines) {
    VmTestInitOnce();
    knasm::AsmModule m;
    std::string err;
    ASSERT_TRUE(knasm::Assemble(R"(
.code d
top:
    push.i.e 5
    call.i #0 1
    bf top
    push.d 2.5
    pop.v.v self.#100000
    add.i.v
.end
)", &m, &err)) << err;
    const auto& w = m.codes[0].words;
    CaptureConsole con;
    int o = 0;
    std::vector<std::string> lines;
    // Each call answers the offset of the next instruction, so clearing the text first leaves
    // exactly one instruction's line in it.
    while (o < (int)w.size() * 4) {
        con.text.clear();
        o = Code_DisassembleOne(w.data(), o, &con, (int)w.size() * 4);
        lines.push_back(con.text.substr(22));  // past "[address] offset : "
    }
    ASSERT_EQ(lines.size(), 6u);
    // Bytes print in memory order, so the word 0x840F0005 reads 05000f84. The mnemonic is then
    // padded to ten columns before the operand.
    EXPECT_EQ(lines[0], "05000f84      push.i.e  5\n");
    // A builtin call prints the builtin's name (the bytes run past column 36).
    EXPECT_EQ(lines[1], std::string("010002d900000000call.i  ") + VM_BuiltinName(0) + "\n");
    // A branch prints its absolute target.
    EXPECT_EQ(lines[2], "fdff7fb8      bf        0x00000000\n");
    // Twelve bytes make 24 hex digits, which already reach the operand column, so no padding is
    // left between the mnemonic and the value.
    EXPECT_NE(lines[3].find("push.d2.500000\n"), std::string::npos);
    EXPECT_NE(lines[4].find("pop.v.v $"), std::string::npos);
    EXPECT_EQ(lines[5], "0000520c      add.i.v   \n");
}

TEST(Bytecode, WriteBufferDoublesWhenFull) {
    VMWriteBuffer b(8);
    b.Emit(1u);
    b.Emit(2u);
    // Two 4-byte words fill the 8 bytes exactly; growth waits for a write that does not fit.
    EXPECT_EQ(b.Capacity(), 8);
    b.EmitInt64(0x1122334455667788LL);
    EXPECT_EQ(b.Capacity(), 16);
    EXPECT_EQ(b.Position(), 16);
    // The low half of a 64-bit value goes first. The double 1.0 below follows the same order, so
    // its high half, 0x3FF00000, lands in word 5, and its 24-byte end forces the second doubling.
    EXPECT_EQ(b.m_pWords[2], 0x55667788u);
    EXPECT_EQ(b.m_pWords[3], 0x11223344u);
    b.EmitDouble(1.0);
    EXPECT_EQ(b.Capacity(), 32);
    EXPECT_EQ(b.m_pWords[5], 0x3FF00000u);
}

TEST(Bytecode, LineTablesAndLineDirectives) {
    const char* src = "a\n#line knl_Object_thing_Step_0 40\nb\nc\xc3\xa9z\n#line other 7\nd";
    // positions in code points: a=0, #line=2, b=35? computed below
    auto pos = [&](const char* at) {
        uint32_t n = 0;
        // UTF-8 continuation bytes (10xxxxxx) are skipped, so the two-byte character after c
        // counts as one position.
        for (const char* p = src; p < at; p++)
            if ((*p & 0xC0) != 0x80) n++;
        return n;
    };
    // The newline in the search text matters: a bare b would match inside the name Object. The
    // same goes for c below, which is searched together with the byte after it.
    const char* pb = std::strstr(src, "b\n");
    const char* pc = std::strstr(src, "c\xc3");
    const char* pd = std::strstr(src, "d");
    // Pairs of code offset and source position: (0, 0), (8, 35), (16, 39) and (24, 55). The third
    // points at the z, in the middle of its line, so finding the source line means going back to
    // the line's start.
    uint32_t table[] = {0, 0, 8, pos(pb), 16, pos(pc) + 2, 24, pos(pd)};
    VMBuffer lt(table, sizeof table, false);
    EXPECT_EQ(LineTable_Find(&lt, -4), nullptr);
    // A lookup answers the last entry whose offset is not above the one asked for: 4 finds the
    // entry at 0, 20 the one at 16, and 100 the final one at 24. Below the first entry there is
    // none.
    const LineTableEntry* e0 = LineTable_Find(&lt, 4);
    ASSERT_NE(e0, nullptr);
    EXPECT_EQ(e0->offset, 0u);
    char* name = nullptr;
    EXPECT_EQ(LineTable_GetLine(e0, src, &name), 1);
    EXPECT_EQ(name, nullptr);  // before any directive
    const LineTableEntry* eb = LineTable_Find(&lt, 8);
    // The directive's own line counts as 40, so the line after it is 41. In the same way the line
    // after the directive with 7 is 8.
    EXPECT_EQ(LineTable_GetLine(eb, src, &name), 41);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "knl_Object_thing_Step_0");
    // The name is handed over to the caller, who frees it. Passing null instead, as below, asks
    // for the number only.
    KN_FREE(name);
    const LineTableEntry* ec = LineTable_Find(&lt, 20);
    EXPECT_EQ(LineTable_GetLine(ec, src, nullptr), 42);
    EXPECT_STREQ(LineTable_GetSourceLine(ec, src), "c\xc3\xa9z");
    EXPECT_EQ(LineTable_GetLine(LineTable_Find(&lt, 100), src, nullptr), 8);
    // A null entry, as a failed lookup gives, is accepted by both functions and answered with a
    // placeholder text and -1.
    EXPECT_STREQ(LineTable_GetSourceLine(nullptr, src), "<unknown source line>");
    EXPECT_EQ(LineTable_GetLine(nullptr, src, nullptr), -1);
    uint32_t tiny[] = {0};
    VMBuffer small(tiny, 4, false);
    EXPECT_EQ(LineTable_Find(&small, 0), nullptr);  // fewer than 8 bytes: no entries
    LineTable_Forget(src);
}

} // namespace
