// Typed buffer access at the byte level: layouts against Python's struct
// module for every element type and alignment, half floats against struct's
// "e", and the kinds (grow, fixed, wrap, fast) at their edges.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DataTestUtil.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/IBuffer.h"

namespace {

// Wraps a number as a real RValue. The tests pass these without freeing them; RValue_Free is
// called for values that may hold text.
RValue Num(double d) {
    RValue v;
    RValue_InitReal(&v, d);
    return v;
}

// One element type to lay out: its buffer type number, the matching format letter for Python, and
// the two values to write. The text types ignore a and b, since OurLayout writes fixed strings for
// them.
struct TypeCase {
    int32_t type;
    const char* fmt;  // struct format, "s"/"t" for the two text types
    double a, b;      // two values written
};

// Several values need the full range of their type: 200 does not fit a signed byte, 4000000000
// does not fit a signed 32-bit integer, and 1099511627783 is 2^40 + 7, which needs more than 32
// bits. Both half-float values are exact in that format, so rounding plays no part.
const TypeCase kTypes[] = {
    {1, "B", 200, 7},        {2, "b", -5, 100},          {3, "H", 65000, 2},        {4, "h", -300, 300},
    {5, "I", 4000000000.0, 1}, {6, "i", -123456, 99},    {7, "e", 1.5, -0.333251953125}, {8, "f", 3.25, -1e-3},
    {9, "d", -2.5e100, 1.0 / 3}, {10, "?", 1, 0},        {12, "Q", 1099511627783.0, 5}, {11, "s", 0, 0},
    {13, "t", 0, 0},
};

// Writes marker, value, marker, value and returns the bytes as hex; the one-byte markers push the
// values off their alignment. For type 3 with alignment 4 the result is ab000000 e8fd0000 cd000000
// 0200, without the spaces: each element starts on a multiple of 4, and nothing is padded after
// the last.
std::string OurLayout(const TypeCase& c, int32_t alignment) {
    Buffer_Standard b(0, BUFFER_GROW, alignment);
    auto put = [&](int32_t type, double d, const char* text) {
        RValue v;
        if (text) RValue_InitString(&v, text);
        else RValue_InitReal(&v, d);
        EXPECT_EQ(b.Write(type, &v), 0);
        RValue_Free(&v);
    };
    const bool isText = c.type == 11 || c.type == 13;
    put(BUFFER_U8, 0xAB, nullptr);
    put(c.type, c.a, isText ? "hi" : nullptr);
    put(BUFFER_U8, 0xCD, nullptr);
    put(c.type, c.b, isText ? "xyz" : nullptr);
    // Skipped bytes of a grown buffer are zero, as the oracle pads them.
    return datatest::Hex(b.m_data, b.m_usedSize);
}

TEST(BufferLayout, EveryTypeAndAlignmentMatchesStructPack) {
    KN_REQUIRE_TOOL("python3");
    const std::string dir = datatest::ScratchDir("buflayout");
    // The same layout rules written in Python. The "<" makes struct use little-endian order and
    // standard sizes with no padding of its own, so the gaps come just from the loop in w.
    std::string script =
        "import struct\n"
        "def run(fmt, a, b, al):\n"
        "    buf = bytearray()\n"
        "    def w(f, v):\n"
        "        while len(buf) % al: buf.append(0)\n"
        "        if f == 's': buf.extend(v.encode() + b'\\0')\n"
        "        elif f == 't': buf.extend(v.encode())\n"
        "        else: buf.extend(struct.pack('<' + f, v))\n"
        "    text = fmt in 'st'\n"
        "    w('B', 0xAB); w(fmt, 'hi' if text else a); w('B', 0xCD); w(fmt, 'xyz' if text else b)\n"
        "    print(buf.hex())\n";
    std::string mine;
    for (const TypeCase& c : kTypes)
        for (int al : {1, 2, 4, 8}) {
            char line[160];
            // struct.pack refuses a float for an integer format, so those values are printed as
            // whole numbers. The others use 17 significant digits, enough to restore the same
            // double.
            const bool integral = std::strchr("BbHhIiQ?", c.fmt[0]) != nullptr;
            if (integral)
                std::snprintf(line, sizeof line, "run('%s', %lld, %lld, %d)\n", c.fmt, (long long)c.a, (long long)c.b, al);
            else
                std::snprintf(line, sizeof line, "run('%s', %.17g, %.17g, %d)\n", c.fmt, c.a, c.b, al);
            script += line;
            mine += OurLayout(c, al) + "\n";
        }
    // The script holds one call for each of the 13 types at 4 alignments, so a single Python run
    // answers all 52 lines, in the order in which mine was built.
    EXPECT_EQ(datatest::Python(dir, script), mine);
}

TEST(BufferLayout, HalfFloatsMatchStructE) {
    KN_REQUIRE_TOOL("python3");
    const std::string dir = datatest::ScratchDir("bufhalf");
    // Float values in the normal half range whose 13 dropped bits are not an
    // exact half (no ties), so both roundings agree.
    std::mt19937 rng(12345);
    std::string script = "import struct\nfor x in [";
    std::string mine;
    int n = 0;
    while (n < 400) {
        // Exponents 113 to 141 stand for 2^-14, the smallest normal half, up to 2^14. The top
        // exponent of a half is left out, so rounding up cannot reach infinity.
        uint32_t bits = (uint32_t(113 + rng() % 29) << 23) | (rng() & 0x7FFFFF) | ((rng() & 1u) << 31);
        if ((bits & 0x1FFF) == 0x1000) continue;
        float f;
        std::memcpy(&f, &bits, 4);
        char item[64];
        // Nine digits identify a float uniquely. Python reads the text as a double that may differ
        // slightly from f, but by less than the distance to a rounding tie, so the half stays the
        // same.
        std::snprintf(item, sizeof item, "%.9g,", double(f));
        script += item;
        char h[8];
        std::snprintf(h, sizeof h, "%04x\n", Half_FromFloat(f));
        mine += h;
        ++n;
    }
    script += "]:\n    print('%04x' % struct.unpack('<H', struct.pack('<e', x))[0])\n";
    EXPECT_EQ(datatest::Python(dir, script), mine);

    // The ends of the range: 65504 is the largest finite half, 65520 lies midway to 65536 and goes
    // to infinity, minus zero keeps its sign, and 1e-10 is too small even for a subnormal.
    const struct {
        float f;
        uint16_t h;
    } fixed[] = {{1.0f, 0x3C00}, {65504.0f, 0x7BFF}, {65520.0f, 0x7C00}, {65536.0f, 0x7C00},
                 {98304.0f, 0x7C00}, {-0.0f, 0x8000}, {1.0e-10f, 0x0000}};
    for (const auto& c : fixed) EXPECT_EQ(Half_FromFloat(c.f), c.h) << c.f;
    // Each half is exactly representable as a float, so the trip there and back must restore the
    // same bits, for subnormals and both infinities too.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF)) continue;  // NaNs
        EXPECT_EQ(Half_FromFloat(Half_ToFloat(uint16_t(h))), h) << h;
    }
}

TEST(BufferKinds, AlignmentWrapGrowFixedAndFastAtTheEdges) {
    {
        // u8 then u32 on alignment 4: the second at 4, bytes 1-3 untouched.
        Buffer_Standard b(8, BUFFER_FIXED, 4);
        std::memset(b.m_data, 0x77, 8);
        RValue v = Num(1);
        b.Write(BUFFER_U8, &v);
        v = Num(0x01020304);
        EXPECT_EQ(b.Write(BUFFER_U32, &v), 0);
        EXPECT_EQ(datatest::Hex(b.m_data, 8), "0177777704030201");
        EXPECT_EQ(b.m_cursor, 8);
    }
    {
        // Wrap, size 8: a u32 at 6 lands on 6, 7, 0, 1; Peek reads it back.
        Buffer_Standard b(8, BUFFER_WRAP, 1);
        b.Seek(0, 6);
        RValue v = Num(0x0A0B0C0D);
        // Stored low byte first, 0x0A0B0C0D puts 0d 0c at offsets 6 and 7 and 0b 0a at 0 and 1.
        // The cursor ends at (6 + 4) % 8 = 2.
        EXPECT_EQ(b.Write(BUFFER_U32, &v), 0);
        EXPECT_EQ(b.m_cursor, 2);
        EXPECT_EQ(datatest::Hex(b.m_data, 8), "0b0a000000000d0c");
        RValue out = Num(-1);
        b.Peek(6, BUFFER_U32, &out);
        EXPECT_EQ(out.Kind(), (uint32_t)VALUE_INT64);
        EXPECT_EQ(out.v64, 0x0A0B0C0D);
    }
    {
        // Wrap, size 6, alignment 4: after wrapping the phase is 2.
        Buffer_Standard b(6, BUFFER_WRAP, 4);
        b.Seek(0, 4);
        RValue v = Num(0x11223344);
        b.Write(BUFFER_U32, &v);
        EXPECT_EQ(b.m_cursor, 2);
        // Alignment follows the running position, not the offset in the buffer. The write ended at
        // running position 8, a multiple of 4, which is offset 2 here; 2 + 2 = 4 says it is
        // aligned, so the next byte goes to offset 2 and not to 4.
        EXPECT_EQ(b.m_wrapOffset, 2);
        v = Num(9);
        b.Write(BUFFER_U8, &v);
        EXPECT_EQ(b.m_data[2], 9);
    }
    {
        Buffer_Standard g0(0, BUFFER_GROW, 1);
        RValue v = Num(5);
        g0.Write(BUFFER_U32, &v);
        // From nothing the buffer grows to just the 4 bytes needed; the size-5 buffer below needs
        // only 6 but doubles to 10.
        EXPECT_EQ(g0.m_size, 4);
        Buffer_Standard g5(5, BUFFER_GROW, 1);
        g5.Seek(0, 5);
        g5.Write(BUFFER_U8, &v);
        EXPECT_EQ(g5.m_size, 10);
    }
    {
        Buffer_Standard f(3, BUFFER_FIXED, 1);
        RValue v = Num(0xFFFFFFFF);
        // An element that does not fit is refused whole: the code is -2 and none of its bytes are
        // stored. The failed read below answers -1 and sets the result to -3.
        EXPECT_EQ(f.Write(BUFFER_U32, &v), -2);
        EXPECT_EQ(datatest::Hex(f.m_data, 3), "000000");
        RValue out;
        RValue_InitUndefined(&out);
        EXPECT_EQ(f.Read(BUFFER_U32, &out), -1);
        EXPECT_EQ(out.val, -3.0);
        // A u32 Peek at size - 2 leaves the caller's preset value.
        RValue pre = Num(42);
        f.Peek(1, BUFFER_U32, &pre);
        EXPECT_EQ(pre.val, 42.0);
    }
    {
        Buffer_Standard f(10, BUFFER_FIXED, 1);
        // Moving relative to the cursor may pass the end, and it is the write after it that fails.
        // From the end the offset counts backwards: 10 - 3 = 7, while -5 would give 15 and is held
        // at 10.
        EXPECT_EQ(f.Seek(1, 100), 100);
        RValue v = Num(1);
        EXPECT_EQ(f.Write(BUFFER_U8, &v), -2);
        EXPECT_EQ(f.Seek(2, 3), 7);
        EXPECT_EQ(f.Seek(2, -5), 10);
    }
    {
        // A string without NUL before the end: the rest, cursor one past size.
        Buffer_Standard f(4, BUFFER_FIXED, 1);
        std::memcpy(f.m_data, "abcd", 4);
        RValue out;
        RValue_InitUndefined(&out);
        EXPECT_EQ(f.Read(BUFFER_STRING, &out), 0);
        EXPECT_STREQ(RValue_StringText(&out), "abcd");
        EXPECT_EQ(f.m_cursor, 5);
        RValue_Free(&out);
    }
    {
        // Fill with alignment 4: u32 elements at 0 and 4, bytes 8-9 untouched;
        // u8 elements at 0, 4, 8 with the gaps zeroed.
        Buffer_Standard f(12, BUFFER_FIXED, 4);
        std::memset(f.m_data, 0x55, 12);
        RValue v = Num(0x01020304);
        // The range ends at byte 10, so a third u32, which would need bytes 8 to 11, is not
        // started. In the u8 fill below, byte 9 is inside the range and becomes zero, while 10 and
        // 11 keep 0x55.
        f.Fill(0, 10, BUFFER_U32, &v, -1, true);
        EXPECT_EQ(datatest::Hex(f.m_data, 12), "040302010403020155555555");
        std::memset(f.m_data, 0x55, 12);
        v = Num(9);
        f.Fill(0, 10, BUFFER_U8, &v, -1, true);
        EXPECT_EQ(datatest::Hex(f.m_data, 12), "090000000900000009005555");
    }
    {
        Buffer_Fast fast(2, BUFFER_FAST, 1);
        RValue out;
        RValue_InitUndefined(&out);
        EXPECT_EQ(fast.Read(BUFFER_S8, &out), -4);
        // 300 does not fit a byte and is stored as 300 - 256 = 44. Two writes fill the buffer, so
        // the third answers -2, and so does a read at the end, with 0 as its value.
        RValue v = Num(300);
        EXPECT_EQ(fast.Write(BUFFER_U8, &v), 0);
        EXPECT_EQ(fast.Write(BUFFER_U8, &v), 0);
        EXPECT_EQ(fast.Write(BUFFER_U8, &v), -2);
        fast.Seek(0, 2);
        EXPECT_EQ(fast.Read(BUFFER_U8, &out), -2);
        EXPECT_EQ(out.val, 0.0);
        fast.Seek(0, 0);
        EXPECT_EQ(fast.Read(BUFFER_U8, &out), 0);
        EXPECT_EQ(out.Kind(), (uint32_t)VALUE_REAL);
        EXPECT_EQ(out.val, 44.0);
    }
}

TEST(BufferKinds, CopiesClampWrapAndEnlarge) {
    Buffer_Standard src(6, BUFFER_FIXED, 1);
    std::memcpy(src.m_data, "abcdef", 6);
    // Copying straight into m_data does not move the used size, so it is set by hand to mark the
    // six bytes as written.
    src.m_usedSize = 6;
    // Grow destination of size 0 is enlarged; a fixed one clamps; a wrap one wraps.
    Buffer_Standard grow(0, BUFFER_GROW, 1);
    // CopyTo returns the position after the last byte in the destination: 2 + 6 = 8 here. For the
    // fixed buffer it is 4, after three bytes at offset 1, and for the wrap buffer (3 + 6) % 4 =
    // 1.
    EXPECT_EQ(src.CopyTo(0, -1, &grow, 2), 8);
    EXPECT_EQ(std::string((char*)grow.m_data + 2, 6), "abcdef");
    Buffer_Standard fixed(4, BUFFER_FIXED, 1);
    EXPECT_EQ(src.CopyTo(1, 10, &fixed, 1), 4);
    EXPECT_EQ(std::string((char*)fixed.m_data, 4), std::string("\0bcd", 4));
    EXPECT_EQ(fixed.m_usedSize, 4);
    Buffer_Standard wrap(4, BUFFER_WRAP, 1);
    EXPECT_EQ(src.CopyTo(0, 6, &wrap, 3), 1);
    EXPECT_EQ(std::string((char*)wrap.m_data, 4), "fcde");  // a, e at 3; f at 0
    // Out of range on both sides never touches memory outside.
    EXPECT_EQ(Buffer_CopyFromMemory(&fixed, "xy", 2, 5, -1, 99, false, false, false), -1);
    EXPECT_EQ(Buffer_CopyFromMemory(&fixed, "xy", 0, 0, -1, 0, false, false, false), -1);
    char plain[3] = {0, 0, 0};
    // Both sides wrap. From source offset 3 the bytes read are 4, 1, 2, 3, and they land at 2, 0,
    // 1 and 2 again, so the last overwrites the first. The end position is (2 + 4) % 3 = 0.
    EXPECT_EQ(Buffer_CopyMemoryWrapped(plain, 3, "1234", 4, 3, 4, 2, true, true), 0);
    EXPECT_EQ(std::string(plain, 3), "123");  // 4 then 3 at 2
}

TEST(BufferKinds, RawStreamsAndWriteBytes) {
    Buffer_Standard g(0, BUFFER_GROW, 1);
    EXPECT_EQ(g.WriteRaw("hello", 1, 5), 5);
    EXPECT_EQ(g.m_size, 5);
    Buffer_Standard f(4, BUFFER_FIXED, 1);
    // A raw write to a fixed buffer stores what fits and returns that number, unlike a typed
    // write, which stores nothing when the element is too long. Once the buffer is full the count
    // is 0.
    EXPECT_EQ(f.WriteRaw("hello", 1, 5), 4);
    EXPECT_EQ(f.WriteRaw("x", 1, 1), 0);
    char out[8] = {};
    f.Seek(0, 2);
    EXPECT_EQ(f.ReadRaw(out, 1, 8), 2);
    EXPECT_EQ(std::string(out, 2), "ll");
    EXPECT_EQ(f.WriteBytes(BUFFER_S8, "a", 1), -4);
    Buffer_Standard w(3, BUFFER_WRAP, 1);
    // WriteBytes refuses data longer than the wrap buffer, and the cursor stays at 0. WriteRaw
    // accepts the same data and goes round: "d" lands on "a", which leaves "dbc" and the cursor at
    // 1.
    EXPECT_EQ(w.WriteBytes(BUFFER_U8, "abcd", 4), -2);
    EXPECT_EQ(w.WriteRaw("abcd", 1, 4), 4);
    EXPECT_EQ(std::string((char*)w.m_data, 3), "dbc");
    EXPECT_EQ(w.m_cursor, 1);
}

}  // namespace
