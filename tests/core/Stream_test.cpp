/*
 * Checks CStream's binary reads, writes, seeks and copies, then the zlib, base64, text and file
 * routines that sit beside it. A stream has one position for reading and writing, so the tests
 * write, rewind with SetPosition, and read back. Its capacity may exceed what was written, which
 * is why the written size is taken from GetPosition before rewinding. Strings and streams returned
 * by pointer belong to the caller, except those from String_Scramble. Results are compared with
 * fixed bytes and, for zlib and base64, with external tools.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CoreTestUtil.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/SaveArea.h"
#include "core/Support_Stream.h"

using namespace coretest;

namespace {

// Takes the bytes before the position, so it must be called before the stream is rewound; the
// capacity would include unused growth room.
std::string Bytes(const CStream& s) {
    return std::string(reinterpret_cast<const char*>(s.GetData()), static_cast<size_t>(s.GetPosition()));
}
std::string HexOf(const std::string& s) { return Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

TEST(CStream, LittleEndianWritesAndGrowth) {
    CStream s(0);
    s.WriteInteger(0x01020304);
    EXPECT_EQ(s.GetCapacity(), 4);  // max(2 x 0, 0 + 4)
    s.WriteBool(0x1FF);
    EXPECT_EQ(s.GetCapacity(), 8);
    s.WriteInt64(-2);
    EXPECT_EQ(s.GetCapacity(), 16);
    s.WriteReal(1.5);
    // The real ends at 24, but growth takes the larger of the need and twice the old capacity: 2 x
    // 16 = 32.
    EXPECT_EQ(s.GetCapacity(), 32);
    s.WriteString("hi");
    s.WriteString(nullptr);
    // The bool 0x1FF keeps only its low byte, in a four-byte word. A string is its length and its
    // bytes with no terminator, and a null string is just length 0.
    EXPECT_EQ(HexOf(Bytes(s)),
              "04030201"
              "ff000000"
              "feffffffffffffff"
              "000000000000f83f"
              "020000006869"
              "00000000");
    EXPECT_EQ(s.WriteBytes(nullptr, 3), 0);
    EXPECT_EQ(s.WriteBytes("x", 0), 0);
    EXPECT_EQ(s.Reserve(0), 0);
    EXPECT_EQ(s.Reserve(100), 100);
    // Reserved room is counted from the position, not from the start of the stream.
    EXPECT_GE(s.GetCapacity() - s.GetPosition(), 100);

    s.SetPosition(0);
    EXPECT_EQ(s.ReadInteger(), 0x01020304);
    EXPECT_TRUE(s.ReadBool());
    EXPECT_EQ(s.ReadInt64(), -2);
    EXPECT_EQ(s.ReadReal(), 1.5);
    char* hi = s.ReadString();
    ASSERT_NE(hi, nullptr);
    EXPECT_STREQ(hi, "hi");
    KN_FREE(hi);
    // A stored length of 0 gives null, whereas a stream with no byte left gives a new empty text,
    // so callers must handle both.
    EXPECT_EQ(s.ReadString(), nullptr);  // stored length 0
}

TEST(CStream, ReadsAtAndNearTheEnd) {
    unsigned char raw[] = {0x05, 0, 0, 0, 'a', 'b', 'c'};  // length 5, only 3 bytes follow
    CStream s;
    s.InitView(raw, sizeof raw);
    char* t = s.ReadString();
    ASSERT_NE(t, nullptr);
    // The length 5 is cut to the three bytes present, and the copy gets its own terminator.
    EXPECT_STREQ(t, "abc");
    KN_FREE(t);
    EXPECT_EQ(s.GetPosition(), 7);
    char* e = s.ReadString();  // no byte left: a new empty text
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    KN_FREE(e);
    EXPECT_EQ(s.ReadInteger(), 0);
    EXPECT_EQ(s.GetPosition(), 7);

    // A huge stored length allocates only what is there.
    unsigned char huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 'z'};
    s.InitView(huge, sizeof huge);
    t = s.ReadString();
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "z");
    KN_FREE(t);

    // Partial values at the end give 0 and finish the stream.
    unsigned char two[] = {1, 2};
    s.InitView(two, 2);
    EXPECT_EQ(s.ReadInteger(), 0);
    EXPECT_EQ(s.GetPosition(), 2);
    s.InitView(two, 2);
    EXPECT_EQ(s.ReadInt64(), 0);
    s.InitView(two, 2);
    // This length is 513, not 0, so the result is an empty text and not null. ReadInteger gives 0
    // for the same two bytes.
    t = s.ReadString();  // length from the two bytes left: 0x0201, no bytes after
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
    KN_FREE(t);

    unsigned char buf[8] = {};
    s.InitView(huge, sizeof huge);
    // The request exceeds buf's 8 bytes; it fits only because the view holds 5. A longer view here
    // would need a larger buf.
    EXPECT_EQ(s.ReadBytes(buf, 100), 5);
    EXPECT_EQ(s.ReadBytes(buf, 1), 0);
    EXPECT_EQ(s.ReadBytes(nullptr, 1), 0);

    unsigned char skip[] = {3, 0, 0, 0, 'x', 'y', 'z', 9, 0, 0, 0};
    s.InitView(skip, sizeof skip);
    s.SkipString();
    // Four length bytes and three text bytes are passed, so the next integer starts at 7.
    EXPECT_EQ(s.GetPosition(), 7);
    EXPECT_EQ(s.ReadInteger(), 9);
    s.InitView(huge, sizeof huge);
    s.SkipString();  // clamped to the end
    EXPECT_EQ(s.GetPosition(), 5);
}

TEST(CStream, WritesIntoAViewNeverGrowIt) {
    unsigned char raw[6] = {};
    CStream s;
    s.InitView(raw, sizeof raw);
    s.WriteInteger(0x11223344);
    // This write would end at 8 in a view of 6, so it is refused whole: the position stays at 4
    // and bytes 4 and 5 are untouched. A short read, by contrast, moves to the end.
    s.WriteInteger(0x55667788);  // does not fit
    EXPECT_EQ(s.GetCapacity(), 6);
    EXPECT_EQ(s.GetPosition(), 4);
    EXPECT_EQ(raw[0], 0x44);
    EXPECT_EQ(raw[4], 0);
}

TEST(CStream, SeekAndHex) {
    CStream s;
    // The explicit length matters, since the first byte is a NUL.
    s.WriteBytes("\x00\xAB", 2);
    char* hex = s.ToHexString();
    ASSERT_NE(hex, nullptr);
    EXPECT_STREQ(hex, "00AB");
    KN_FREE(hex);
    // The offset comes first and the origin second, the reverse of IBuffer::Seek. Origin 2 is the
    // end of the capacity, not of the written data.
    EXPECT_EQ(s.Seek(0, 2), s.GetCapacity());
    EXPECT_EQ(s.Seek(-1, 1), s.GetCapacity() - 1);
    EXPECT_EQ(s.Seek(-100, 1), 0);  // never before the start
    EXPECT_EQ(s.Seek(5, 9), 0);     // unknown origin leaves it
    EXPECT_EQ(s.Seek(1, 0), 1);
    CStream empty;
    EXPECT_EQ(empty.ToHexString(), nullptr);

    struct Case {
        const char* text;
        // Null differs from an empty string here: "zz" empties the stream, while empty text leaves
        // the old byte in place.
        const char* bytes;  // hex of the result, or null when unchanged
    };
    const Case cases[] = {
        {"00ab7F", "00ab7f"},
        {"abc", "ab"},     // odd trailing digit dropped
        {"12zz34", "12"},  // first bad pair ends the scan
        {"zz", ""},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        CStream h;
        // This byte tells a replaced stream from an untouched one.
        h.WriteBytes("\x99", 1);
        h.FromHexString(c.text);
        // Decoding leaves the position at 0, so the result's size is read from the capacity.
        std::string got(reinterpret_cast<const char*>(h.GetData()), static_cast<size_t>(h.GetCapacity()));
        EXPECT_EQ(HexOf(got), c.bytes ? c.bytes : "99") << c.text;
        if (c.bytes) {
            EXPECT_EQ(h.GetPosition(), 0);
        }
    }
}

TEST(CStream, CopyFromModes) {
    CStream src;
    src.WriteBytes("abcdef", 6);
    src.SetPosition(0);
    // Whole source (n = 0): from its start, position to its end.
    {
        CStream dst;
        src.SetPosition(3);
        // The position 3 set above is ignored when n is 0.
        EXPECT_EQ(CStream::CopyFrom(&dst, &src, 0, false), src.GetCapacity());
        EXPECT_EQ(src.GetPosition(), src.GetCapacity());
        EXPECT_EQ(std::memcmp(dst.GetData(), "abcdef", 6), 0);
    }
    // A view of n bytes at the position.
    {
        CStream dst;
        src.SetPosition(1);
        EXPECT_EQ(CStream::CopyFrom(&dst, &src, 3, true), 3);
        EXPECT_TRUE(dst.IsExternal());
        // The view points into src's memory and copies nothing, so src must outlive dst and keep
        // its block while dst is in use.
        EXPECT_EQ(dst.GetData(), src.GetData() + 1);
        EXPECT_EQ(dst.GetCapacity(), 3);
        EXPECT_EQ(dst.GetPosition(), 3);
        EXPECT_EQ(src.GetPosition(), 4);
    }
    // Copy, limited to what is left.
    {
        CStream dst;
        src.SetPosition(4);
        // Ten bytes are asked for but only those from 4 to the end are copied.
        EXPECT_EQ(CStream::CopyFrom(&dst, &src, 10, false), src.GetCapacity() - 4);
        EXPECT_EQ(dst.GetData()[0], 'e');
    }
    // ReadStream: a length-prefixed block copied out.
    CStream outer;
    outer.WriteInteger(3);
    // The fourth byte lies outside the block of 3, so reading it by mistake would move the
    // position past 7.
    outer.WriteBytes("xyz!", 4);
    outer.SetPosition(0);
    CStream* inner = outer.ReadStream();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->GetCapacity(), 3);
    EXPECT_EQ(inner->GetPosition(), 0);
    EXPECT_EQ(std::memcmp(inner->GetData(), "xyz", 3), 0);
    EXPECT_EQ(outer.GetPosition(), 7);
    delete inner;
}

TEST(ZStream, RoundTripAndPythonInterop) {
    std::string data;
    for (int i = 0; i < 3000; ++i) data += "line " + std::to_string(i % 97) + " of some repetitive text\n";
    data += NoiseBytes(40000, 3);  // spans several 16 KB chunks
    CStream src;
    src.Assign(data.data(), static_cast<int64_t>(data.size()));
    CStream packed;
    ASSERT_EQ(ZCompressStream(&packed, &src), 0);
    EXPECT_EQ(src.GetPosition(), 0);
    // The position is still at the end of the output here, which gives the packed size without
    // spare capacity.
    int64_t packedSize = packed.GetPosition();
    packed.SetPosition(0);
    // The leading length word counts the compressed bytes after it and not its own four.
    EXPECT_EQ(packed.ReadInteger(), packedSize - 4);
    // Decompression starts by reading the length word, so the position must go back before it.
    packed.SetPosition(0);
    CStream* back = ZDecompressStream(&packed);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetPosition(), 0);
    ASSERT_EQ(back->GetCapacity(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(std::memcmp(back->GetData(), data.data(), data.size()), 0);
    delete back;

    KN_REQUIRE_TOOL("python3");
    ScopedTempDir tmp;
    std::string zfile = tmp.path + "/ours.z", raw = tmp.path + "/raw.bin", theirs = tmp.path + "/theirs.z";
    // Python expects a bare zlib stream, so the four-byte length word is left out of the file.
    ASSERT_TRUE(WriteFile(zfile, std::string(reinterpret_cast<const char*>(packed.GetData()) + 4,
                                             static_cast<size_t>(packedSize - 4))));
    ASSERT_TRUE(WriteFile(raw, data));
    bool ok = false;
    // Python unpacks our file, compares it with the raw data, and writes its own level 9
    // compression for the reverse check.
    std::string out = RunCommand("python3 -c \"import zlib,sys;a=zlib.decompress(open(sys.argv[1],'rb').read());"
                                 "b=open(sys.argv[2],'rb').read();print('same' if a==b else 'differ');"
                                 "open(sys.argv[3],'wb').write(zlib.compress(b,9))\" '" +
                                     zfile + "' '" + raw + "' '" + theirs + "'",
                                 &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "same\n");
    std::string theirBytes = ReadFile(theirs);
    CStream in;
    // ZDecompressStream needs the length word that Python's output lacks.
    in.WriteInteger(static_cast<int32_t>(theirBytes.size()));
    in.WriteBytes(theirBytes.data(), static_cast<int64_t>(theirBytes.size()));
    in.SetPosition(0);
    CStream* fromPython = ZDecompressStream(&in);
    ASSERT_NE(fromPython, nullptr);
    ASSERT_EQ(fromPython->GetCapacity(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(std::memcmp(fromPython->GetData(), data.data(), data.size()), 0);
    delete fromPython;
}

TEST(ZStream, CorruptOrTruncatedInputGivesNull) {
    CStream src;
    std::string data = NoiseBytes(5000, 9);
    src.Assign(data.data(), 5000);
    CStream packed;
    ASSERT_EQ(ZCompressStream(&packed, &src), 0);
    int64_t n = packed.GetPosition();
    // Truncated: the length word claims more than is there.
    {
        CStream cut;
        // The length word still says n - 4, but only n - 14 bytes follow it.
        cut.Assign(packed.GetData(), n - 10);
        EXPECT_EQ(ZDecompressStream(&cut), nullptr);
    }
    // Damaged bytes.
    {
        CStream bad;
        bad.Assign(packed.GetData(), n);
        // Offsets 10 and 11 lie past the length word and the two-byte zlib header, so the length
        // still matches and the damage is in the compressed body.
        bad.GetData()[10] ^= 0x55;
        bad.GetData()[11] ^= 0xAA;
        EXPECT_EQ(ZDecompressStream(&bad), nullptr);
    }
    // Empty and negative lengths.
    {
        CStream zero;
        zero.WriteInteger(0);
        zero.SetPosition(0);
        EXPECT_EQ(ZDecompressStream(&zero), nullptr);
        CStream neg;
        neg.WriteInteger(-5);
        // A further word follows, so the stream does not simply end after the negative length.
        neg.WriteInteger(0);
        neg.SetPosition(0);
        EXPECT_EQ(ZDecompressStream(&neg), nullptr);
    }
    // Empty source compresses and comes back empty.
    CStream none, packedNone;
    ASSERT_EQ(ZCompressStream(&packedNone, &none), 0);
    packedNone.SetPosition(0);
    CStream* back = ZDecompressStream(&packedNone);
    // Compressed empty data gives an empty stream, while a length word of 0 gives null.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetCapacity(), 0);
    delete back;
}

std::string B64(const std::string& s) {
    char buf[512];
    // The returned count leaves out the terminator. Inputs must encode to less than 512 characters
    // here, or the result is "<error>".
    int n = base64_encode(s.data(), static_cast<int>(s.size()), buf, sizeof buf);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

// The size limits the decoded output, not the text read, and must not exceed buf's 512 bytes.
std::string UnB64(const std::string& t, int size = 512) {
    char buf[512];
    int n = base64_decode(t.c_str(), size, buf, true);
    return std::string(buf, static_cast<size_t>(n));
}

TEST(Base64, Rfc4648Vectors) {
    const char* cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}};
    for (auto& c : cases) {
        EXPECT_EQ(B64(c[0]), c[1]);
        EXPECT_EQ(UnB64(c[1]), c[0]);
        // Padding is taken off the length: "Zg==" is 1 byte and "Zm8=" is 2.
        EXPECT_EQ(base64_DecodedLength(c[1]), static_cast<int>(std::strlen(c[0]))) << c[1];
    }
    // The bits of FB FF split into 62, 63 and 60, which covers the last two characters of the
    // alphabet.
    EXPECT_EQ(B64(std::string("\xFB\xFF", 2)), "+/8=");
    EXPECT_EQ(base64_DecodedLength(nullptr), 0);
    // Decoding stops at a character outside the alphabet.
    EXPECT_EQ(UnB64("Zm9v*mFy"), "foo");
    // One character left over carries 6 bits, too few for a byte, and is dropped; two carry 12 and
    // give one more.
    EXPECT_EQ(UnB64("Zm9vY"), "foo");
    EXPECT_EQ(UnB64("Zm9vYm"), "foob");
    // Bounded: never past the given size.
    EXPECT_EQ(UnB64("Zm9vYmFy", 4), "foob");
    EXPECT_EQ(UnB64("Zm9vYmFy", 1), "f");
}

// The handler receives only the message, so it passes the text to the test through this variable.
std::string g_lastError;
void CaptureError(const char* message) { g_lastError = message; }

TEST(Base64, TooSmallBufferRaisesAndWritesNothingPastIt) {
    ErrorReportHandler old = Error_GetReportHandler();
    Error_SetReportHandler(CaptureError);
    char buf[9];
    // The buffer has nine bytes but the first call is told eight, so the last one is a guard that
    // must keep its mark.
    std::memset(buf, '#', sizeof buf);
    // Six bytes become 8 characters, and the terminator makes 9.
    EXPECT_EQ(base64_encode("abcdef", 6, buf, 8), -1);  // needs 9
    EXPECT_EQ(buf[8], '#');
    EXPECT_EQ(g_lastError,
              "base64_encode:: error too small a buffer passed in to base64_encode, encoded size 9, buffer size 8\n");
    EXPECT_EQ(base64_encode("abcdef", 6, buf, 9), 8);
    EXPECT_STREQ(buf, "YWJjZGVm");
    Error_SetReportHandler(old);
}

TEST(Base64, AgainstCoreutils) {
    KN_REQUIRE_TOOL("base64");
    ScopedTempDir tmp;
    // The sizes leave remainders of 0, 1 and 2 when divided by 3, so each padding form occurs.
    for (size_t n : {1u, 2u, 3u, 57u, 100u, 301u}) {
        std::string data = NoiseBytes(n, static_cast<unsigned>(n));
        std::string path = tmp.path + "/b.bin";
        ASSERT_TRUE(WriteFile(path, data));
        bool ok = false;
        // Without -w0 the tool would break long output into lines and the comparison would fail.
        std::string ref = RunCommand("base64 -w0 '" + path + "'", &ok);
        ASSERT_TRUE(ok);
        // Four characters for each started group of three bytes, plus the terminator: 100 bytes
        // need 4 x 34 + 1 = 137.
        std::vector<char> buf(4 * ((n + 2) / 3) + 1);
        ASSERT_GE(base64_encode(data.data(), static_cast<int>(n), buf.data(), static_cast<int>(buf.size())), 0);
        EXPECT_EQ(std::string(buf.data()), ref) << n;
        // There is no room for a terminator, so the decoder must write exactly n bytes.
        std::vector<char> dec(n);
        EXPECT_EQ(base64_decode(ref.c_str(), static_cast<int>(n), dec.data(), true), static_cast<int>(n));
        EXPECT_EQ(std::string(dec.data(), n), data);
        EXPECT_EQ(base64_DecodedLength(ref.c_str()), static_cast<int>(n));
    }
}

TEST(TextRoutines, UrlEncodeQuotesScramble) {
    char* u = String_UrlEncode("a b&c=d/\xC3\xA9-._~");
    ASSERT_NE(u, nullptr);
    // Letters and -._~ stay as they are; other bytes, the slash and each UTF-8 byte included,
    // become uppercase hex escapes.
    EXPECT_STREQ(u, "a%20b%26c%3Dd%2F%C3%A9-._~");
    KN_FREE(u);
    // Empty text gives null, not an empty string.
    EXPECT_EQ(String_UrlEncode(""), nullptr);
    // The text is changed in place, so it must be a writable array and not a literal.
    char q[] = "say \"hi\"";
    String_QuotesToSpaces(q);
    EXPECT_STREQ(q, "say  hi ");
    // The result lives in a shared buffer that later calls reuse: it is not freed, and must be
    // copied if it has to last.
    const char* a = String_Scramble("abc");
    const char* b = String_Scramble("abc");
    EXPECT_NE(a, b);  // rotating buffers
    EXPECT_STREQ(a, b);
    EXPECT_STRNE(a, "abc");
    std::string longText(5000, 'q');
    // Longer text is cut to 4095 characters.
    EXPECT_EQ(std::strlen(String_Scramble(longText.c_str())), 4095u);
}

TEST(CStream, FilesThroughTheSaveArea) {
    ScopedTempDir save, bundle;
    SaveArea_SetFolders(save.path.c_str(), bundle.path.c_str());
    ASSERT_TRUE(WriteFile(bundle.path + "/data.bin", "HEADpayload"));
    CStream s;
    // The second argument skips the first 4 bytes, so "HEAD" is not loaded.
    EXPECT_TRUE(s.LoadFromFile("data.bin", 4));
    EXPECT_EQ(s.GetCapacity(), 7);
    EXPECT_EQ(std::memcmp(s.GetData(), "payload", 7), 0);
    ASSERT_TRUE(WriteFile(save.path + "/data.bin", "SAVEfromsave"));  // the save area wins
    EXPECT_TRUE(s.LoadFromFile("data.bin", 4));
    EXPECT_EQ(s.GetCapacity(), 8);
    EXPECT_EQ(std::memcmp(s.GetData(), "fromsave", 8), 0);
    EXPECT_FALSE(s.LoadFromFile("missing.bin", 0));
    // A failed load empties the stream; the 8 bytes from the load before are gone.
    EXPECT_EQ(s.GetCapacity(), 0);

    CStream w;
    w.WriteInteger(0x64636261);
    w.WriteBytes("e", 1);
    std::string out = save.path + "/out.bin";
    EXPECT_TRUE(w.SaveToFile(out.c_str()));
    // The capacity has grown to 8 by now, but the file gets only the 5 bytes written. The integer
    // comes out as "abcd" because its low byte goes first.
    EXPECT_EQ(ReadFile(out), "abcde");
    // The folders are global, so they are cleared before the temporary directories go away.
    SaveArea_SetFolders(nullptr, nullptr);
}

}  // namespace
