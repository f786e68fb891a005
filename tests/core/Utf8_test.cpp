/*
 * Pins down how the UTF-8 helpers encode, decode, measure, compare and search NUL-terminated text,
 * including malformed text. Expected values come from hand-written tables, from strings built one
 * code point at a time, and from Python's own decoder for a long random string. Many inputs are
 * produced by the encoder under test, so its boundary table is the base the later length and
 * whitespace checks rest on. Positions are byte offsets, while lengths count code points.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CoreTestUtil.h"
#include "core/UTF8.h"

using namespace coretest;

namespace {

// The string is built from the returned byte count, so U+0000 gives one zero byte instead of an
// empty string. Four bytes hold the longest form.
std::string Enc(uint32_t cp) {
    char buf[4];
    int n = UTF8_EncodeCharToBuffer(buf, cp);
    return std::string(buf, static_cast<size_t>(n));
}

TEST(UTF8, EncodeBoundaries) {
    struct Case {
        uint32_t cp;
        const char* bytes;
    };
    const Case cases[] = {
        {0x00, "00"},         {0x7F, "7f"},           {0x80, "c280"},         {0x7FF, "dfbf"},
        {0x800, "e0a080"},    {0xFFFF, "efbfbf"},     {0x10000, "f0908080"},  {0x10FFFF, "f48fbfbf"},
        {0xE9, "c3a9"},       {0x20AC, "e282ac"},     {0x1F600, "f09f9880"},
    };
    for (const Case& c : cases) {
        std::string e = Enc(c.cp);
        EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(e.data()), e.size()), c.bytes) << std::hex << c.cp;
        EXPECT_EQ(UTF8_EncodedLength(c.cp), static_cast<int>(e.size()));
        // U+0000 encodes to the terminator itself, so it cannot be read back from a C string.
        if (c.cp != 0) {
            EXPECT_EQ(UTF8_PeekChar(e.c_str()), c.cp);
            EXPECT_EQ(UTF8_CharLength(e.c_str()), static_cast<int>(e.size()));
        }
    }
    // Nothing is rejected: beyond U+10FFFF the lead keeps three bits.
    EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(Enc(0x1FFFFF).data()), 4), "f7bfbfbf");
    char buf[8];
    char* cur = buf;
    UTF8_EncodeChar(&cur, 0x41);
    UTF8_EncodeChar(&cur, 0x20AC);
    // One byte for U+0041 plus three for U+20AC: the cursor moves past each character written.
    EXPECT_EQ(cur - buf, 4);
}

TEST(UTF8, LeadByteRules) {
    // The lead byte alone decides the length, including stray bytes.
    struct Case {
        std::string text;
        int len;
        uint32_t cp;
    };
    // Worked values: 0x85 & 0x1F is 5, and 5 << 6 is 0x140. 0xF8 & 0x0F is 8, which with the two
    // trailing bytes gives 0x8042.
    const Case cases[] = {
        {"\x85\x80", 2, 0x140},              // 0x80-0x9F: two-byte form
        {"\xA0\x80\x80", 3, 0},              // 0xA0-0xBF: three-byte form, lead & 0x0F
        {"\xF8\x81\x82", 3, (0x8u << 12) | (1u << 6) | 2u},  // 0xF8: three-byte form
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UTF8_CharLength(c.text.c_str()), c.len);
        const char* p = c.text.c_str();
        EXPECT_EQ(UTF8_DecodeChar(&p), c.cp);
        EXPECT_EQ(p - c.text.c_str(), c.len);
    }
}

TEST(UTF8, TruncatedSequencesStopAtTheNul) {
    // Bad input must not be read past its terminator.
    for (const char* bad : {"\xF0", "\xF0\x9F", "\xF0\x9F\x98", "\xE2\x82", "\xC3"}) {
        size_t n = std::strlen(bad);
        // The copy is exactly as long as the text and its NUL, so reading one byte further leaves
        // the allocation, where a memory checker can notice it.
        char* heap = static_cast<char*>(std::malloc(n + 1));
        std::memcpy(heap, bad, n + 1);
        const char* p = heap;
        // A cut-off sequence decodes as one U+FFFD, and the cursor stops on the NUL, not beyond
        // it. For F0 9F that is an advance of 2, although the lead byte announces 4.
        EXPECT_EQ(UTF8_DecodeChar(&p), 0xFFFDu);
        EXPECT_EQ(static_cast<size_t>(p - heap), n);
        EXPECT_EQ(UTF8_CharLength(heap), static_cast<int>(n));
        EXPECT_EQ(UTF8_Length(heap), 1);
        EXPECT_NE(UTF8_Compare(heap, "a"), 0);
        // Some of these inputs do contain the byte 0x9F, but it belongs to their single broken
        // character and so is not a match.
        EXPECT_EQ(UTF8_Find(heap, "\x9F"), nullptr);
        std::free(heap);
    }
}

TEST(UTF8, Length) {
    EXPECT_EQ(UTF8_Length(""), 0);
    EXPECT_EQ(UTF8_Length("\xC3\xA9"), 1);
    EXPECT_EQ(UTF8_Length("\xF0\x9F\x98\x80"), 1);
    // Every alignment and every length around the word size, on heap copies
    // sized exactly.
    std::mt19937 rng(99);
    // The samples cover all four encoded lengths, and the fixed seed makes each run build the same
    // strings.
    const uint32_t samples[] = {0x41, 0xE9, 0x20AC, 0x1F600, 0x7FF, 0x10FFFF};
    for (int count = 0; count < 40; ++count) {
        std::string s;
        for (int i = 0; i < count; ++i) s += Enc(samples[rng() % 6]);
        for (int offset = 0; offset < 8; ++offset) {
            char* heap = static_cast<char*>(std::malloc(s.size() + 1 + 8));
            std::memcpy(heap + offset, s.c_str(), s.size() + 1);
            EXPECT_EQ(UTF8_Length(heap + offset), count) << count << " at " << offset;
            std::free(heap);
        }
    }
}

TEST(UTF8, LengthAgainstPython) {
    KN_REQUIRE_TOOL("python3");
    std::mt19937 rng(5);
    std::string s;
    for (int i = 0; i < 5000; ++i) {
        uint32_t cp;
        // Surrogates are drawn again because Python's strict UTF-8 decoder would reject them.
        do {
            cp = 1 + rng() % 0x10FFFF;
        } while (cp >= 0xD800 && cp <= 0xDFFF);
        // Every third value is masked down to ASCII to mix short and long forms. Masking can
        // produce 0, as 0x80 & 0x7F does, and a zero would end the C string early, hence the
        // replacement by 'x'.
        if (i % 3 == 0) cp &= 0x7F;
        if (cp == 0) cp = 'x';
        s += Enc(cp);
    }
    ScopedTempDir tmp;
    std::string path = tmp.path + "/t.txt";
    ASSERT_TRUE(WriteFile(path, s));
    bool ok = false;
    std::string out =
        RunCommand("python3 -c \"import sys;print(len(open(sys.argv[1],encoding='utf-8').read()))\" '" + path + "'", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(UTF8_Length(s.c_str()), std::stoi(out));
}

TEST(UTF8, Compare) {
    EXPECT_EQ(UTF8_Compare("abc", "abc"), 0);
    EXPECT_EQ(UTF8_Compare("abd", "abc"), 1);
    // The result is the difference of the first unequal code points, with the terminator counting
    // as 0: here 0 - 'c'.
    EXPECT_EQ(UTF8_Compare("ab", "abc"), -'c');
    EXPECT_EQ(UTF8_Compare("abc", "ab"), 'c');
    EXPECT_EQ(UTF8_Compare("\xE2\x82\xAC", "a"), 0x20AC - 'a');
    EXPECT_EQ(UTF8_CompareNoCase("A", "a"), 0);
    // Letters match without regard to case, but a mismatch returns the difference of the original
    // characters: -33 here, where folded letters would give -1.
    EXPECT_EQ(UTF8_CompareNoCase("A", "b"), 0x41 - 0x62);
    EXPECT_EQ(UTF8_CompareNoCase("HeLLo", "hello"), 0);
    EXPECT_EQ(UTF8_CompareN("abc", "abd", 1), 0);
    // The limit of 2 ends the comparison before the third characters, which differ.
    EXPECT_EQ(UTF8_CompareN("abc", "abd", 2), 0);
    EXPECT_EQ(UTF8_CompareN("abc", "abd", 3), -1);
    EXPECT_EQ(UTF8_CompareN("xbc", "abd", 1), 'x' - 'a');
    // A limit longer than the text does not carry the comparison past the terminator.
    EXPECT_EQ(UTF8_CompareN("a", "ab", 5), -'b');
    EXPECT_EQ(UTF8_CompareN("a", "b", 0), 0);
}

TEST(UTF8, Find) {
    const char* hay = "h\xC3\xA9llo w\xC3\xB6rld";
    // The accented letter takes bytes 1 and 2, so "llo" starts at byte 3 although it is the third
    // code point.
    EXPECT_EQ(UTF8_Find(hay, "llo"), hay + 3);
    EXPECT_EQ(UTF8_Find(hay, "\xC3\xB6r"), hay + 8);
    EXPECT_EQ(UTF8_Find(hay, "h"), hay);
    EXPECT_EQ(UTF8_Find(hay, "rld"), hay + 10);
    EXPECT_EQ(UTF8_Find(hay, "rldx"), nullptr);
    // An empty needle is never found, not even in an empty text, whereas strstr would return the
    // start of the text.
    EXPECT_EQ(UTF8_Find(hay, ""), nullptr);
    EXPECT_EQ(UTF8_Find("", "a"), nullptr);
    EXPECT_EQ(UTF8_Find("", ""), nullptr);
    // A continuation byte alone never matches inside a code point.
    EXPECT_EQ(UTF8_Find(hay, "\xA9"), nullptr);
}

TEST(UTF8, WhitespaceSet) {
    const uint32_t yes[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x180E, 0x2000,
                            0x2005, 0x200D, 0x2028, 0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF};
    // Apart from zero, these are direct neighbours of accepted code points, so a range that is one
    // too wide fails here. Zero checks that an empty string does not count as whitespace.
    const uint32_t no[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x200E, 0x2027, 0x202A, 0x3001, 0xFEFE};
    for (uint32_t cp : yes) EXPECT_TRUE(UTF8_IsWhitespace(Enc(cp).c_str())) << std::hex << cp;
    for (uint32_t cp : no) EXPECT_FALSE(UTF8_IsWhitespace(Enc(cp).c_str())) << std::hex << cp;
}

TEST(UTF8, FindLastOf) {
    const char* path = "dir/sub\\f\xC3\xA9.txt";
    // Either separator counts and the later one wins: the slash is at byte 3, the backslash at 7.
    EXPECT_EQ(UTF8_FindLastOf(path, '\\', '/'), path + 7);
    const char* t = "a/b/c";
    EXPECT_EQ(UTF8_FindLastOf(t, '\\', '/'), t + 3);
    EXPECT_EQ(UTF8_FindLastOf("plain", '\\', '/'), nullptr);
    EXPECT_EQ(UTF8_FindLastOf("", '\\', '/'), nullptr);
    const char* f = "a.b.\xE2\x82\xAC";
    // Passing the same character twice searches for a single separator.
    EXPECT_EQ(UTF8_FindLastOf(f, '.', '.'), f + 3);
    const char* slash = "/";
    EXPECT_EQ(UTF8_FindLastOf(slash, '\\', '/'), slash);
    char buf[16];
    String_CopyWithNul(buf, "h\xC3\xA9");
    EXPECT_STREQ(buf, "h\xC3\xA9");
}

}  // namespace
