// CRC-32 (this runtime's variant: no final inversion), MD5 and SHA-1.
// MurmurHash3 lives in core/Hash.h beside the maps that use it.
#pragma once
#include <cstdint>

// --- CRC-32 -----------------------------------------------------------------
// Reflected polynomial 0xEDB88320, started from 0xFFFFFFFF; the result is the
// running value itself, i.e. the bitwise NOT of the common CRC-32.
// CRC32_InitTable must have run (start-up does it) before the other routines.
void CRC32_InitTable();
uint32_t CRC32_HashBuffer(const void* data, int n);      // 0xFFFFFFFF for n <= 0
uint32_t CRC32_HashString(const char* text);             // 0xFFFFFFFF for null
uint32_t CRC32_HashStringUnchecked(const char* text);    // text must not be null
uint32_t CRC32_UpdateBuffer(const void* data, int n, uint32_t crc);
uint32_t CRC32_UpdateString(const char* text, uint32_t crc);
uint32_t CRC32_HashInt32(int32_t value);
uint32_t CRC32_HashInt64(int64_t value);
bool CRC32_CheckTable();
const uint32_t* CRC32_Table();
// Slicing by eight: table k advances a byte's contribution by k further
// bytes, so eight bytes fold in with eight independent lookups.
struct CRC32SliceData {
    uint32_t t[8][256];
};
extern const CRC32SliceData g_CRC32Slices;
// Exactly eight bytes folded into crc (the key hash of a number), inline:
// what CRC32_UpdateBuffer(data, 8, crc) gives.
inline uint32_t CRC32_UpdateEight(const void* data, uint32_t crc) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint32_t lo = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    const uint32_t hi = (uint32_t)p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16 | (uint32_t)p[7] << 24;
    const auto& t = g_CRC32Slices.t;
    const uint32_t x = lo ^ crc;
    return t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][x >> 24] ^ t[3][hi & 0xFF] ^
           t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
}

// --- MD5 (RFC 1321) -------------------------------------------------------------
struct MD5Context {
    uint32_t bits[2];   // bit count, low word then high
    uint32_t state[4];
    uint8_t input[64];
    uint8_t digest[16];  // filled by MD5Final
};
void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const void* data, uint32_t length);
void MD5Final(MD5Context* ctx);

// --- SHA-1 (RFC 3174) ----------------------------------------------------------
struct SHA1Context {
    uint32_t intermediateHash[5];
    uint32_t lengthLow;   // message length in bits
    uint32_t lengthHigh;
    uint8_t messageBlock[64];
    int32_t messageBlockIndex;
    int32_t computed;
    int32_t corrupted;
};
void SHA1Reset(SHA1Context* ctx);
// Appends bytes; after SHA1Result, or on length overflow, marks the context
// corrupted.
void SHA1Input(SHA1Context* ctx, const void* data, uint32_t length);
// Pads and finishes on first call; false for a corrupted context. The digest
// is intermediateHash[0..4], each word big-endian.
bool SHA1Result(SHA1Context* ctx);
// The 20 digest bytes of a finished context.
void SHA1Digest(const SHA1Context* ctx, uint8_t out[20]);
