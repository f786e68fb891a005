// CRC-32 (no final inversion; its table built at compile time), MD5 and
// SHA-1 digests over byte blocks and texts.
#include "core/Checksum.h"

#include <atomic>
#include <bit>
#include <cstring>

// --- CRC-32 -----------------------------------------------------------------

static constexpr uint32_t CRC32_Entry(uint32_t n) {
    uint32_t c = n;
    // Each of the eight passes shifts one bit out at the bottom and folds in the reflected
    // polynomial when that bit was 1. For n = 128 the first seven passes only shift, leaving 1,
    // and the eighth gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    return c;
}

struct CRC32TableData {
    uint32_t entries[256];
};

static constexpr CRC32TableData MakeCRC32Table() {
    CRC32TableData t{};
    for (uint32_t n = 0; n < 256; ++n) t.entries[n] = CRC32_Entry(n);
    return t;
}

// Built at compile time, so a CRC taken before start-up fills the table is
// still right; CRC32_InitTable only records that start-up asked for it.
static CRC32TableData s_crc = MakeCRC32Table();
static uint32_t* const s_crcTable = s_crc.entries;
static std::atomic<bool> s_crcTableFilled{false};

void CRC32_InitTable() {
    if (s_crcTableFilled.load(std::memory_order_acquire)) return;
    s_crcTableFilled.store(true, std::memory_order_release);
}

const uint32_t* CRC32_Table() { return s_crcTable; }

// Recomputes each entry and compares it with the table in memory, which is writable, so a stray
// write into it shows up as false. The separate slice tables in g_CRC32Slices are not covered.
bool CRC32_CheckTable() {
    for (uint32_t n = 0; n < 256; ++n)
        if (s_crcTable[n] != CRC32_Entry(n)) return false;
    return true;
}

static constexpr CRC32SliceData MakeCRC32Slices() {
    CRC32SliceData s{};
    for (uint32_t n = 0; n < 256; ++n) s.t[0][n] = CRC32_Entry(n);
    // Each table is the previous one pushed through one more zero byte, so row k must be built
    // after row k - 1, and row 0 before all of them.
    for (int k = 1; k < 8; ++k)
        for (uint32_t n = 0; n < 256; ++n) s.t[k][n] = (s.t[k - 1][n] >> 8) ^ s.t[0][s.t[k - 1][n] & 0xFF];
    return s;
}

// The extern declaration in the header gives this constexpr object external linkage, which the
// inline CRC32_UpdateEight relies on. Its values are constants, so they exist before any dynamic
// initialisation runs.
alignas(64) constexpr CRC32SliceData g_CRC32Slices = MakeCRC32Slices();

uint32_t CRC32_UpdateBuffer(const void* data, int n, uint32_t crc) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Nothing to add leaves the running value as it was, so empty pieces can be chained freely.
    if (n <= 0 || p == nullptr) return crc;
    const auto& t = g_CRC32Slices.t;
    while (n >= 8) {
        uint32_t lo, hi;
        // memcpy lets p have any alignment.
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // The lookups below take the earliest byte from the low end of each word, so a big-endian
        // host has to swap first.
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        // The running value only overlaps the first four bytes. The first byte still has seven
        // bytes behind it in the group and so uses t[7], while the last has none and uses t[0].
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    // At most seven bytes remain. Taking the odd one first leaves an even count for the loop
    // below, which steps by two: n = 13 goes as one group of eight, one single byte and two pairs.
    if (n & 1) {
        crc = (crc >> 8) ^ s_crcTable[(crc ^ *p++) & 0xFF];
        --n;
    }
    while (n > 0) {
        crc = (crc >> 8) ^ s_crcTable[(crc ^ p[0]) & 0xFF];
        crc = (crc >> 8) ^ s_crcTable[(crc ^ p[1]) & 0xFF];
        p += 2;
        n -= 2;
    }
    return crc;
}

// With no final inversion, the result can be passed back as crc to CRC32_UpdateBuffer to continue
// over a following block, giving the same value as hashing both blocks joined.
uint32_t CRC32_HashBuffer(const void* data, int n) { return CRC32_UpdateBuffer(data, n, 0xFFFFFFFFu); }

uint32_t CRC32_UpdateString(const char* text, uint32_t crc) {
    if (text == nullptr) return crc;
    // The terminator is not hashed, so the result equals CRC32_UpdateBuffer over the same
    // characters. Reading them as unsigned keeps bytes from 0x80 up from being sign-extended into
    // the index.
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); *p; ++p)
        crc = (crc >> 8) ^ s_crcTable[(crc ^ *p) & 0xFF];
    return crc;
}

uint32_t CRC32_HashString(const char* text) {
    if (text == nullptr) return 0xFFFFFFFFu;
    return CRC32_UpdateString(text, 0xFFFFFFFFu);
}

uint32_t CRC32_HashStringUnchecked(const char* text) { return CRC32_UpdateString(text, 0xFFFFFFFFu); }

uint32_t CRC32_HashInt32(int32_t value) {
    uint8_t b[4];
    uint32_t v = static_cast<uint32_t>(value);
    // The bytes are laid out lowest first by shifting, so the hash does not depend on the host's
    // byte order: 1 is hashed as 01 00 00 00.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return CRC32_UpdateBuffer(b, 4, 0xFFFFFFFFu);
}

uint32_t CRC32_HashInt64(int64_t value) {
    uint8_t b[8];
    uint64_t v = static_cast<uint64_t>(value);
    // All eight bytes are hashed even for small values, so this result is not interchangeable with
    // CRC32_HashInt32 of the same number.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return CRC32_UpdateBuffer(b, 8, 0xFFFFFFFFu);
}

// --- MD5 ----------------------------------------------------------------------

static inline uint32_t RotL(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

static void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    // Every amount lies between 4 and 23. RotL needs 1 to 31, since 0 would make it shift a 32-bit
    // value by 32.
    static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t M[16];
    // Words are assembled byte by byte, low byte first, so block may be unaligned caller memory,
    // as MD5Update passes it.
    for (int i = 0; i < 16; ++i)
        M[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
               (static_cast<uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Four rounds of sixteen steps, each with its own mixing function f and its own order g of
    // visiting the message words. In the second round, i = 16 reads word (81 & 15) = 1 and i = 17
    // reads word (86 & 15) = 6.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // The order matters: f was taken from the old b, c and d, the sum still needs the old a,
        // and so a is replaced last, from the saved d.
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + RotL(a + f + K[i] + M[g], S[i]);
        a = tmp;
    }
    // The block's result is added to the incoming state, not stored over it, which chains each
    // block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Init(MD5Context* ctx) {
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
}

void MD5Update(MD5Context* ctx, const void* data, uint32_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (length == 0 || p == nullptr) return;
    // The fill level of input is not stored but derived from the bit count: after 70 bytes, 560 >>
    // 3 is 70, and 70 & 0x3F gives 6 bytes waiting.
    uint32_t have = (ctx->bits[0] >> 3) & 0x3F;
    uint32_t lowBits = length << 3;
    ctx->bits[0] += lowBits;
    // An unsigned sum smaller than what was added has wrapped, so carry into the high word. The
    // three bits that length << 3 drops are added there next.
    if (ctx->bits[0] < lowBits) ++ctx->bits[1];
    ctx->bits[1] += length >> 29;
    uint32_t space = 64 - have;
    if (length >= space) {
        // Complete the waiting block first; after that, whole blocks are hashed straight from the
        // caller's memory without copying.
        std::memcpy(ctx->input + have, p, space);
        MD5Transform(ctx->state, ctx->input);
        p += space;
        length -= space;
        while (length >= 64) {
            MD5Transform(ctx->state, p);
            p += 64;
            length -= 64;
        }
        have = 0;
    }
    // Fewer than 64 - have bytes are left here, so they fit in input and wait for the next call.
    std::memcpy(ctx->input + have, p, length);
}

void MD5Final(MD5Context* ctx) {
    uint8_t lengthBytes[8];
    // The length must be saved before padding, because MD5Update counts the padding bytes into
    // bits as well.
    for (int i = 0; i < 4; ++i) {
        lengthBytes[i] = static_cast<uint8_t>(ctx->bits[0] >> (8 * i));
        lengthBytes[4 + i] = static_cast<uint8_t>(ctx->bits[1] >> (8 * i));
    }
    uint32_t have = (ctx->bits[0] >> 3) & 0x3F;
    // Pads to 56 bytes past a block boundary, leaving room for the eight length bytes. With 55
    // waiting it adds 1 byte, with 56 it adds 64, so at least the 0x80 marker goes in and the
    // padding array is never overrun.
    uint32_t padLen = (have < 56) ? (56 - have) : (120 - have);
    static const uint8_t padding[64] = {0x80};
    MD5Update(ctx, padding, padLen);
    // These eight bytes complete the block, so this call runs the last transform and state is
    // final afterwards.
    MD5Update(ctx, lengthBytes, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) ctx->digest[i * 4 + j] = static_cast<uint8_t>(ctx->state[i] >> (8 * j));
}

// --- SHA-1 --------------------------------------------------------------------

static void SHA1ProcessBlock(SHA1Context* ctx) {
    static const uint32_t K[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
    uint32_t W[80];
    // Unlike MD5, SHA-1 reads its words high byte first.
    for (int t = 0; t < 16; ++t)
        W[t] = (static_cast<uint32_t>(ctx->messageBlock[t * 4]) << 24) |
               (static_cast<uint32_t>(ctx->messageBlock[t * 4 + 1]) << 16) |
               (static_cast<uint32_t>(ctx->messageBlock[t * 4 + 2]) << 8) |
               static_cast<uint32_t>(ctx->messageBlock[t * 4 + 3]);
    for (int t = 16; t < 80; ++t) W[t] = RotL(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);
    uint32_t A = ctx->intermediateHash[0], B = ctx->intermediateHash[1], C = ctx->intermediateHash[2],
             D = ctx->intermediateHash[3], E = ctx->intermediateHash[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        if (t < 20) f = (B & C) | (~B & D);
        else if (t < 40) f = B ^ C ^ D;
        else if (t < 60) f = (B & C) | (B & D) | (C & D);
        else f = B ^ C ^ D;
        // t / 20 picks the constant for the current group of twenty steps, matching the choice of
        // f above.
        uint32_t temp = RotL(A, 5) + f + E + W[t] + K[t / 20];
        E = D;
        D = C;
        C = RotL(B, 30);
        B = A;
        A = temp;
    }
    ctx->intermediateHash[0] += A;
    ctx->intermediateHash[1] += B;
    ctx->intermediateHash[2] += C;
    ctx->intermediateHash[3] += D;
    ctx->intermediateHash[4] += E;
    // SHA1Input stores its next byte at this index, and SHA1Result relies on the restart at 0 when
    // its padding spills into a second block.
    ctx->messageBlockIndex = 0;
}

// messageBlock is left as it is: only bytes below messageBlockIndex count, and a block is filled
// completely before it is processed.
void SHA1Reset(SHA1Context* ctx) {
    ctx->lengthLow = 0;
    ctx->lengthHigh = 0;
    ctx->messageBlockIndex = 0;
    ctx->intermediateHash[0] = 0x67452301u;
    ctx->intermediateHash[1] = 0xEFCDAB89u;
    ctx->intermediateHash[2] = 0x98BADCFEu;
    ctx->intermediateHash[3] = 0x10325476u;
    ctx->intermediateHash[4] = 0xC3D2E1F0u;
    ctx->computed = 0;
    ctx->corrupted = 0;
}

void SHA1Input(SHA1Context* ctx, const void* data, uint32_t length) {
    // Tested before the state check, so an empty append after SHA1Result does not mark the context
    // corrupted.
    if (length == 0) return;
    if (ctx->computed || ctx->corrupted) {
        ctx->corrupted = 1;
        return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length-- && !ctx->corrupted) {
        ctx->messageBlock[ctx->messageBlockIndex++] = *p++;
        ctx->lengthLow += 8;
        // The count grows in steps of 8 and 2^32 is a multiple of 8, so a wrap lands exactly on 0,
        // after 2^29 bytes.
        if (ctx->lengthLow == 0) {
            ++ctx->lengthHigh;
            if (ctx->lengthHigh == 0) ctx->corrupted = 1;  // message too long
        }
        if (ctx->messageBlockIndex == 64) SHA1ProcessBlock(ctx);
    }
}

bool SHA1Result(SHA1Context* ctx) {
    if (ctx->corrupted) return false;
    if (!ctx->computed) {
        // The 0x80 marker and the eight length bytes need nine free places. With 55 bytes waiting
        // they just fit; with 56 the block is filled out with zeros and processed, and the length
        // goes into another one.
        if (ctx->messageBlockIndex > 55) {
            ctx->messageBlock[ctx->messageBlockIndex++] = 0x80;
            while (ctx->messageBlockIndex < 64) ctx->messageBlock[ctx->messageBlockIndex++] = 0;
            SHA1ProcessBlock(ctx);
            while (ctx->messageBlockIndex < 56) ctx->messageBlock[ctx->messageBlockIndex++] = 0;
        } else {
            ctx->messageBlock[ctx->messageBlockIndex++] = 0x80;
            while (ctx->messageBlockIndex < 56) ctx->messageBlock[ctx->messageBlockIndex++] = 0;
        }
        for (int i = 0; i < 4; ++i) {
            // The bit length goes in high word first, each word high byte first. A three-byte
            // message has 24 in the last byte and zeros in the other seven.
            ctx->messageBlock[56 + i] = static_cast<uint8_t>(ctx->lengthHigh >> (24 - 8 * i));
            ctx->messageBlock[60 + i] = static_cast<uint8_t>(ctx->lengthLow >> (24 - 8 * i));
        }
        SHA1ProcessBlock(ctx);
        // Clear the message so no data lingers in the context.
        std::memset(ctx->messageBlock, 0, sizeof(ctx->messageBlock));
        ctx->lengthLow = 0;
        ctx->lengthHigh = 0;
        // Later calls skip the padding and return true with the same hash, while further SHA1Input
        // data is refused.
        ctx->computed = 1;
    }
    return true;
}

void SHA1Digest(const SHA1Context* ctx, uint8_t out[20]) {
    // i >> 2 picks the word and i & 3 the byte within it, highest first: i = 5 takes word 1
    // shifted right by 16.
    for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(ctx->intermediateHash[i >> 2] >> (8 * (3 - (i & 3))));
}
