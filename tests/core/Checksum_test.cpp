/*
 * Checks CRC32, MD5 and SHA1 results in three ways: against published vectors, against the same
 * data fed in pieces, and against python3, md5sum and sha1sum. Both digest types follow a fixed
 * order of start, input, finish and read, which two helpers wrap so that most tests compare
 * lower-case hex text. The CRC32 tests share a fixture that fills the lookup table first. Data
 * from NoiseBytes depends on a length and a seed, and lengths near block edges are chosen on
 * purpose.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CoreTestUtil.h"
#include "core/Checksum.h"

using namespace coretest;

namespace {

// The length comes from size(), so zero bytes inside the data are hashed too. The digest is read
// from the context only after MD5Final.
std::string Md5Hex(const std::string& s) {
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, s.data(), static_cast<uint32_t>(s.size()));
    MD5Final(&ctx);
    return Hex(ctx.digest, 16);
}

// Feeds the same text several times into one context, so the vector of a million letters needs
// only a one-letter string. SHA1Result finishes the hash and must succeed before SHA1Digest copies
// out the 20 bytes.
std::string Sha1Hex(const std::string& s, int repeat = 1) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    for (int i = 0; i < repeat; ++i) SHA1Input(&ctx, s.data(), static_cast<uint32_t>(s.size()));
    EXPECT_TRUE(SHA1Result(&ctx));
    uint8_t d[20];
    SHA1Digest(&ctx, d);
    return Hex(d, 20);
}

class Checksum : public ::testing::Test {
protected:
    // Filled before each test of the fixture, so no test relies on another having run first.
    void SetUp() override { CRC32_InitTable(); }
};

TEST_F(Checksum, Crc32CheckValueIsInvertedCommonCrc) {
    // The functions return the running register without the final inversion of the common CRC32.
    // For "123456789" that is 0x340BC6D9, and inverting it gives the usual 0xCBF43926.
    EXPECT_EQ(CRC32_HashString("123456789"), 0x340BC6D9u);
    EXPECT_EQ(~CRC32_HashString("123456789"), 0xCBF43926u);
    EXPECT_EQ(CRC32_HashBuffer("123456789", 9), 0x340BC6D9u);
    // With nothing to read, whether the text is empty or null or the length is zero or negative,
    // the start value 0xFFFFFFFF comes back unchanged.
    EXPECT_EQ(CRC32_HashString(""), 0xFFFFFFFFu);
    EXPECT_EQ(CRC32_HashString(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(CRC32_HashBuffer("x", 0), 0xFFFFFFFFu);
    EXPECT_EQ(CRC32_HashBuffer("x", -3), 0xFFFFFFFFu);
    EXPECT_TRUE(CRC32_CheckTable());
    EXPECT_EQ(CRC32_Table()[1], 0x77073096u);
    EXPECT_EQ(CRC32_Table()[255], 0x2D02EF8Du);
}

TEST_F(Checksum, Crc32OddLengthsMatchByteByByte) {
    std::string data = NoiseBytes(64, 7);
    // Lengths 1 to 64 give every possible tail for code that takes several bytes per step. Feeding
    // one byte at a time is the reference.
    for (int n = 1; n <= 64; ++n) {
        uint32_t bytewise = 0xFFFFFFFFu;
        for (int i = 0; i < n; ++i) bytewise = CRC32_UpdateBuffer(&data[i], 1, bytewise);
        EXPECT_EQ(CRC32_HashBuffer(data.data(), n), bytewise) << n;
    }
    // Continuing from a running value equals one pass.
    uint32_t part = CRC32_HashBuffer(data.data(), 13);
    EXPECT_EQ(CRC32_UpdateBuffer(data.data() + 13, 51, part), CRC32_HashBuffer(data.data(), 64));
    // A running value is passed on as it is, with no inversion between the pieces.
    EXPECT_EQ(CRC32_UpdateString("6789", CRC32_HashString("12345")), 0x340BC6D9u);
    int32_t i32 = 0x12345678;
    // Integers hash as their little-endian bytes, so 0x12345678 equals the sequence 78 56 34 12.
    EXPECT_EQ(CRC32_HashInt32(i32), CRC32_HashBuffer("\x78\x56\x34\x12", 4));
    EXPECT_EQ(CRC32_HashInt64(0x0102030405060708LL), CRC32_HashBuffer("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

TEST_F(Checksum, Crc32AgainstPythonZlib) {
    KN_REQUIRE_TOOL("python3");
    ScopedTempDir tmp;
    std::string args;
    // The edges first: no byte, one byte (the lowest and the highest value).
    std::vector<std::string> inputs = {"", std::string(1, '\0'), std::string(1, '\xff')};
    // The seeds give lengths 1333, 1666 and 1999.
    for (unsigned seed : {1u, 2u, 3u}) inputs.push_back(NoiseBytes(1000 + seed * 333, seed));
    for (size_t k = 0; k < inputs.size(); ++k) {
        std::string path = tmp.path + "/crc" + std::to_string(k) + ".bin";
        ASSERT_TRUE(WriteFile(path, inputs[k]));
        args += " '" + path + "'";
    }
    bool ok = false;
    // One python3 process handles all files and prints one decimal number per line, in argument
    // order, so the loop below can pair lines with inputs.
    std::string out = RunCommand(
        "python3 -c \"import zlib,sys;[print(zlib.crc32(open(f,'rb').read())) for f in sys.argv[1:]]\"" + args, &ok);
    ASSERT_TRUE(ok);
    size_t pos = 0;
    for (const std::string& data : inputs) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        uint32_t ref = static_cast<uint32_t>(std::stoul(out.substr(pos, nl - pos)));
        pos = nl + 1;
        // zlib applies the final inversion, so its value is inverted back. The empty file gives 0
        // there and 0xFFFFFFFF here.
        EXPECT_EQ(CRC32_HashBuffer(data.data(), static_cast<int>(data.size())), ~ref);
    }
}

TEST(MD5, Rfc1321Suite) {
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(Md5Hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(Md5Hex("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    EXPECT_EQ(Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
    // Final after no input at all.
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Final(&ctx);
    EXPECT_EQ(Hex(ctx.digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, SplitUpdatesMatchOnePass) {
    std::string data = NoiseBytes(300, 11);
    std::string whole = Md5Hex(data);
    // MD5 works on 64-byte blocks. Cuts at 63, 64 and 65 leave the first block one byte short,
    // exactly full or just passed, and 299 leaves a single byte for the second call.
    for (size_t cut : {1u, 55u, 56u, 63u, 64u, 65u, 128u, 299u}) {
        MD5Context ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, data.data(), static_cast<uint32_t>(cut));
        MD5Update(&ctx, data.data() + cut, static_cast<uint32_t>(data.size() - cut));
        MD5Final(&ctx);
        EXPECT_EQ(Hex(ctx.digest, 16), whole) << cut;
    }
}

TEST(SHA1, Rfc3174Vectors) {
    EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(Sha1Hex("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // The 64-byte text repeated ten times is 640 bytes, so the padding falls in a block of its
    // own.
    EXPECT_EQ(Sha1Hex("0123456701234567012345670123456701234567012345670123456701234567", 10),
              "dea356a2cddd90c7a7ecedc5ebb563934f460452");
    EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(SHA1, InputAfterResultCorruptsTheContext) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    SHA1Input(&ctx, "abc", 3);
    ASSERT_TRUE(SHA1Result(&ctx));
    EXPECT_TRUE(SHA1Result(&ctx));  // a second call keeps the digest
    uint8_t d[20];
    SHA1Digest(&ctx, d);
    EXPECT_EQ(Hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    SHA1Input(&ctx, "", 0);  // length 0 does nothing
    EXPECT_TRUE(SHA1Result(&ctx));
    SHA1Input(&ctx, "d", 1);
    // Real input after the result is out spoils the context, and SHA1Result keeps failing until
    // SHA1Reset.
    EXPECT_FALSE(SHA1Result(&ctx));
    SHA1Reset(&ctx);
    EXPECT_TRUE(SHA1Result(&ctx));
}

TEST(Digests, AgainstCoreutils) {
    KN_REQUIRE_TOOL("md5sum");
    KN_REQUIRE_TOOL("sha1sum");
    ScopedTempDir tmp;
    const std::string& dir = tmp.path;
    // Padding needs one marker byte and eight length bytes. So 55 still fits one block (55 + 1 + 8
    // = 64) and 56 needs a second, and 119 and 120 repeat this one block later.
    for (size_t n : {0u, 1u, 55u, 56u, 64u, 119u, 120u, 4097u, 100000u}) {
        std::string data = NoiseBytes(n, static_cast<unsigned>(n) + 5);
        std::string path = dir + "/d.bin";
        ASSERT_TRUE(WriteFile(path, data));
        bool ok1 = false, ok2 = false;
        // The tools print the digest followed by the file name, so only the first 32 or 40 hex
        // digits are kept.
        std::string md5 = RunCommand("md5sum '" + path + "'", &ok1).substr(0, 32);
        std::string sha = RunCommand("sha1sum '" + path + "'", &ok2).substr(0, 40);
        ASSERT_TRUE(ok1 && ok2);
        EXPECT_EQ(Md5Hex(data), md5) << n;
        EXPECT_EQ(Sha1Hex(data), sha) << n;
    }
}

}  // namespace
