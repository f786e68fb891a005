/*
 * Checks the byte format that RValue_Serialise writes and RValue_Deserialise reads, then the typed
 * access rules of the IBuffer that carries it. Saved turns the written bytes into hex for
 * comparison with literal strings, and Load goes the other way, from hex to a buffer ready for
 * reading. A stored value is a four-byte little-endian kind word followed by its payload, if it
 * has one; an array's payload is its length and then its items, each with a kind word of its own.
 * A buffer filled by writing must be rewound with Seek before it is read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ValueTestUtil.h"
#include "core/ScriptArray.h"
#include "core/ValueSerialise.h"
#include "core/IBuffer.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace serialise_test {

using namespace vt;

namespace {

// Covers m_usedSize bytes, not m_size, so spare room in a grown buffer stays out of the
// comparison.
std::string Hex(const IBuffer& b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int32_t i = 0; i < b.m_usedSize; ++i) {
        s += digits[b.m_data[i] >> 4];
        s += digits[b.m_data[i] & 15];
    }
    return s;
}

std::string Saved(const RValue& v)
{
    // Alignment 1 keeps the fields packed; a larger one would put padding between them and change
    // the expected hex.
    IBuffer b(0, BUFFER_GROW, 1);
    RValue_Serialise(&v, &b);
    return Hex(b);
}

// A buffer holding the given bytes (hex), cursor at 0.
IBuffer* Load(const std::string& hex)
{
    // The caller owns the buffer and deletes it.
    auto* b = new IBuffer(int32_t(hex.size() / 2), BUFFER_FIXED, 1);
    for (size_t i = 0; i < hex.size() / 2; ++i) b->m_data[i] = uint8_t(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    // The bytes went straight into m_data without Write, so the used size has to be set by hand.
    b->m_usedSize = b->m_size;
    return b;
}

void Append(RValue* arr, const RValue& v)
{
    // A value that is not yet an array counts as length 0, so the first store goes to index 0 and
    // makes the array.
    int32_t n = arr->Kind() == VALUE_ARRAY && arr->pArray ? arr->pArray->length : 0;
    RValue_SetIndexed(arr, &v, nullptr, n);
}

}  // namespace

TEST(Serialise, BytesOfSimpleValues)
{
    EXPECT_EQ(Saved(Num(1.5)), "00000000000000000000f83f");
    Val abc;
    RValue_SetString(&abc, "abc");
    EXPECT_EQ(Saved(abc.v), "0100000061626300");
    Val noText;
    RValue_SetString(&noText, nullptr);
    EXPECT_EQ(Saved(noText.v), "010000000400");  // a string without text
    Val arr;
    Append(&arr.v, I32(7));
    Append(&arr.v, Undef());
    EXPECT_EQ(Saved(arr.v), "02000000" "02000000" "07000000" "07000000" "05000000");
    // A bool's payload is a whole double: true is stored as 1.0, eight bytes.
    EXPECT_EQ(Saved(Bool(true)), "0d000000000000000000f03f");
    EXPECT_EQ(Saved(I64(-1)), "0a000000ffffffffffffffff");
    EXPECT_EQ(Saved(Null()), "0c000000");
    RValue noRecord;
    RValue_InitArray(&noRecord, nullptr);
    // An array value with no record behind it is stored as an array of length 0.
    EXPECT_EQ(Saved(noRecord), "0200000000000000");
}

TEST(Serialise, NestedStructureMatchesPythonStructPacking)
{
    // Expected bytes from Python's struct module ('<' little-endian packing).
    const char* expected =
        "020000000700000000000000000000000000f83f0100000068c3a90002000000020000000a00000000000000000100000f0000000300"
        "0000010000010d000000000000000000f03f07000000feffffff050000000c000000";
    Val outer, inner, text;
    RValue_SetString(&text, "h\xc3\xa9");
    Append(&outer.v, Num(1.5));
    Append(&outer.v, text.v);
    Append(&inner.v, I64(1LL << 40));
    Append(&inner.v, Ref(REFTYPE_SPRITE, 3));
    Append(&outer.v, inner.v);
    Append(&outer.v, Bool(true));
    Append(&outer.v, I32(-2));
    Append(&outer.v, Undef());
    Append(&outer.v, Null());
    EXPECT_EQ(Saved(outer.v), expected);

    // And back.
    IBuffer* b = Load(expected);
    Val back;
    ASSERT_TRUE(RValue_Deserialise(&back.v, b));
    // The cursor at the very end shows that reading took exactly the bytes that writing produced.
    EXPECT_EQ(b->m_cursor, b->m_size);
    ASSERT_EQ(back->Kind(), VALUE_ARRAY);
    ScriptArray* a = back->pArray;
    ASSERT_EQ(a->length, 7);
    EXPECT_EQ(a->refCount, g_CopyOnWrite ? 1 : 0);
    EXPECT_EQ(a->owner, 0);
    EXPECT_EQ(a->items[0].val, 1.5);
    EXPECT_STREQ(RValue_StringText(&a->items[1]), "h\xc3\xa9");
    // The cell holds the one reference to its new string; a higher count would mean that the
    // reader kept one too.
    EXPECT_EQ(a->items[1].pString->refCount.load(), 1);
    ASSERT_EQ(a->items[2].Kind(), VALUE_ARRAY);
    EXPECT_EQ(a->items[2].pArray->items[0].v64, 1LL << 40);
    EXPECT_EQ(a->items[2].pArray->items[1].Kind(), VALUE_REF);
    EXPECT_EQ(RValue_RefType(&a->items[2].pArray->items[1]), REFTYPE_SPRITE);
    // The reference's payload is 03000000 01000001: index 3 in the low word, the type in the high
    // word.
    EXPECT_EQ(RValue_RefIndex(&a->items[2].pArray->items[1]), 3);
    EXPECT_EQ(a->items[3].Kind(), VALUE_BOOL);
    EXPECT_EQ(a->items[3].val, 1.0);
    EXPECT_EQ(a->items[4].Kind(), VALUE_INT32);
    EXPECT_EQ(a->items[4].v32, -2);
    EXPECT_EQ(a->items[5].Kind(), VALUE_UNDEFINED);
    EXPECT_EQ(a->items[6].Kind(), VALUE_NULL);
    delete b;
}

TEST(Serialise, StructsAndPointersAreNotStored)
{
    Val st;
    RValue_InitStruct(&st);
    // Only the kind word is written for a struct, so it comes back as an object value with a null
    // pObj.
    EXPECT_EQ(Saved(st.v), "06000000");
    IBuffer* b = Load("06000000");
    Val back;
    ASSERT_TRUE(RValue_Deserialise(&back.v, b));
    EXPECT_EQ(back->Kind(), VALUE_OBJECT);
    EXPECT_EQ(back->pObj, nullptr);
    delete b;

    // A pointer is an address of this run only: it is stored as undefined...
    int local = 0;
    EXPECT_EQ(Saved(Ptr(&local)), "05000000");
    // ...and a raw address in older or edited data is dropped when read.
    b = Load("03000000efbeadde00000000" "07000000" "05000000");
    // The reader still consumes the eight address bytes after kind 3; otherwise the next read
    // would start inside them and not at the int32 5.
    ASSERT_TRUE(RValue_Deserialise(&back.v, b));
    EXPECT_EQ(back->Kind(), VALUE_UNDEFINED);
    ASSERT_TRUE(RValue_Deserialise(&back.v, b));  // the stream stays in step
    EXPECT_EQ(back->Kind(), VALUE_INT32);
    EXPECT_EQ(back->v32, 5);
    delete b;
}

TEST(Serialise, SelfContainingArrayTerminates)
{
    Val self;
    Append(&self.v, Num(1));
    Append(&self.v, self.v);  // self[1] = self
    Append(&self.v, Num(2));
    // The inner occurrence of the array is written as undefined (05000000), while the length stays
    // 3 and the 2 after it is kept.
    EXPECT_EQ(Saved(self.v), "02000000" "03000000" "00000000" "000000000000f03f" "05000000" "00000000"
                             "0000000000000040");
    // Shared but not cyclic: stored twice in full.
    Val inner, pair;
    Append(&inner.v, I32(1));
    Append(&pair.v, inner.v);
    Append(&pair.v, inner.v);
    // Being met twice is not a cycle: only an array found inside itself is cut, so both copies of
    // inner appear whole.
    EXPECT_EQ(Saved(pair.v), "02000000" "02000000" "02000000" "01000000" "07000000" "01000000" "02000000"
                             "01000000" "07000000" "01000000");
}

TEST(Serialise, BadInputIsRefused)
{
    struct Bad { const char* label; std::string hex; };
    std::string bomb;
    // Each level is well formed and its one item is present, so nothing but the depth gives a
    // reason to refuse it.
    for (int i = 0; i < 100000; ++i) bomb += "0200000001000000";  // arrays nested 100000 deep
    bomb += "05000000";
    // The two length cases claim 0x7FFFFFFF and 10 items but supply one, so a length word cannot
    // be taken at its word.
    const Bad cases[] = {
        {"empty", ""},
        {"truncated double", "00000000000000"},
        {"huge array length", "02000000ffffff7f05000000"},
        {"length beyond the data", "020000000a00000005000000"},
        {"unknown kind word", "99000000"},
        {"unset kind word", "ffffff00"},
        {"truncated int64", "0a000000ffff"},
        {"string without end", "0100000061"},
        {"nesting bomb", bomb},
    };
    for (const Bad& c : cases) {
        IBuffer* b = Load(c.hex);
        Val out;
        // The earlier string shows that a failed read replaces the old contents with undefined and
        // does not leave them in place.
        RValue_SetString(&out, "previous");
        bool ok = RValue_Deserialise(&out.v, b);
        if (std::string(c.label) == "string without end") {
            // The text runs to the end of the block, as buffer reads do.
            EXPECT_TRUE(ok);
            EXPECT_STREQ(RValue_StringText(&out.v), "a");
        } else {
            EXPECT_FALSE(ok) << c.label;
            EXPECT_EQ(out->Kind(), VALUE_UNDEFINED) << c.label;
        }
        delete b;
    }
    // A negative length reads as an empty array.
    IBuffer* b = Load("02000000fbffffff");
    Val out;
    ASSERT_TRUE(RValue_Deserialise(&out.v, b));
    ASSERT_EQ(out->Kind(), VALUE_ARRAY);
    // The length word fbffffff is -5 as a signed integer.
    EXPECT_EQ(out->pArray->length, 0);
    delete b;
}

TEST(Serialise, RoundTripThroughAGrowBuffer)
{
    Val outer;
    Val text;
    RValue_SetString(&text, "round trip");
    for (int i = 0; i < 300; ++i) {
        Val inner;
        Append(&inner.v, Num(i * 0.25));
        Append(&inner.v, text.v);
        Append(&inner.v, I64(-i));
        Append(&outer.v, inner.v);
    }
    IBuffer b(0, BUFFER_GROW, 1);
    RValue_Serialise(&outer.v, &b);
    // Writing leaves the cursor after the last byte, so reading needs it back at the start.
    b.Seek(0, 0);
    Val back;
    ASSERT_TRUE(RValue_Deserialise(&back.v, &b));
    ASSERT_EQ(back->pArray->length, 300);
    // Steps of 37 sample nine entries, from 0 to 296.
    for (int i = 0; i < 300; i += 37) {
        ScriptArray* in = back->pArray->items[i].pArray;
        EXPECT_EQ(in->items[0].val, i * 0.25);
        EXPECT_STREQ(RValue_StringText(&in->items[1]), "round trip");
        EXPECT_EQ(in->items[2].v64, -i);
    }
    // A full fixed buffer refuses items without overrunning.
    IBuffer small(6, BUFFER_FIXED, 1);
    RValue_Serialise(&outer.v, &small);
    // The array's kind word takes 4 of the 6 bytes and its length word would end at 8. Only the
    // bound is checked, so partial output is accepted.
    EXPECT_LE(small.m_usedSize, 6);
}

TEST(IBufferCore, TypedAccessRules)
{
    IBuffer aligned(16, BUFFER_FIXED, 4);
    RValue v = Num(0xAB);
    EXPECT_EQ(aligned.Write(BUFFER_U8, &v), 0);
    v = Num(0x01020304);
    EXPECT_EQ(aligned.Write(BUFFER_U32, &v), 0);
    // The u8 leaves the cursor at 1, which is rounded up to 4 before the u32 is written.
    EXPECT_EQ(aligned.m_cursor, 8);  // the u32 went to offset 4
    EXPECT_EQ(aligned.m_data[4], 0x04);
    EXPECT_EQ(aligned.m_data[7], 0x01);

    IBuffer grow(0, BUFFER_GROW, 1);
    EXPECT_EQ(grow.Write(BUFFER_U32, &v), 0);
    // Doubling a size of 0 gives nothing, so the buffer takes the size needed.
    EXPECT_EQ(grow.m_size, 4);
    IBuffer grow5(5, BUFFER_GROW, 1);
    grow5.Seek(0, 5);
    EXPECT_EQ(grow5.Write(BUFFER_U8, &v), 0);
    // One byte past 5 needs only 6, but the size doubles.
    EXPECT_EQ(grow5.m_size, 10);

    IBuffer fixed(3, BUFFER_FIXED, 1);
    EXPECT_EQ(fixed.Write(BUFFER_U32, &v), -2);
    EXPECT_EQ(fixed.m_usedSize, 0);
    RValue out = Num(5);
    EXPECT_EQ(fixed.Read(BUFFER_U32, &out), -1);
    // A failed read also overwrites the output, here replacing 5 with the number -3.
    EXPECT_EQ(out.val, -3.0);
    Val text;
    RValue_SetString(&text, "abc");
    EXPECT_EQ(fixed.Write(BUFFER_STRING, &text.v), -2);  // 4 bytes with the NUL: nothing written
    EXPECT_EQ(fixed.m_usedSize, 0);
    EXPECT_EQ(fixed.m_cursor, 0);

    IBuffer wrap(8, BUFFER_WRAP, 1);
    wrap.Seek(0, 6);
    EXPECT_EQ(wrap.Write(BUFFER_U32, &v), 0);
    // Bytes 04 03 land at offsets 6 and 7, then 02 01 at 0 and 1, which leaves the cursor at 2.
    EXPECT_EQ(wrap.m_cursor, 2);
    EXPECT_EQ(wrap.m_data[6], 0x04);
    EXPECT_EQ(wrap.m_data[1], 0x01);

    IBuffer ten(10, BUFFER_FIXED, 1);
    // The origin comes first in this Seek. A move from the current position may pass the end, and
    // it is the next write that fails.
    EXPECT_EQ(ten.Seek(1, 100), 100);
    EXPECT_EQ(ten.Write(BUFFER_U8, &v), -2);
    // From the end, the offset counts backwards: 10 - 3 = 7. With -5 the result would be 15 and is
    // held to 10.
    EXPECT_EQ(ten.Seek(2, 3), 7);
    EXPECT_EQ(ten.Seek(2, -5), 10);

    EXPECT_EQ(Half_FromFloat(1.0f), 0x3C00);
    EXPECT_EQ(Half_FromFloat(65504.0f), 0x7BFF);
    // 65504 is the largest finite half; 65520 lies midway between it and 65536 and rounds to
    // infinity.
    EXPECT_EQ(Half_FromFloat(65520.0f), 0x7C00);
    EXPECT_EQ(Half_FromFloat(-0.0f), 0x8000);
    EXPECT_EQ(Half_FromFloat(1.0e-10f), 0x0000);
    EXPECT_EQ(Half_ToFloat(0x3C00), 1.0f);

    IBuffer s(0, BUFFER_GROW, 1);
    EXPECT_EQ(s.WriteString("hi"), 0);
    EXPECT_EQ(s.WriteString(nullptr), 0);
    s.Seek(0, 0);
    char* a = s.ReadString();
    char* b = s.ReadString();
    EXPECT_STREQ(a, "hi");
    // A null text is written as a lone terminator and so reads back as empty, not as null.
    EXPECT_STREQ(b, "");
    // ReadString returns a block that the caller must release.
    VM_FreeMemory(a);
    VM_FreeMemory(b);
}

}  // namespace serialise_test
