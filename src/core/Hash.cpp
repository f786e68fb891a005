// The out-of-line hashes of the maps: MurmurHash3 and the string hash.
#include "core/Hash.h"

#include <cstring>

// Hashes a run of bytes to 32 bits with MurmurHash3, and NUL-terminated text through the same
// function with seed 0. Whole four-byte blocks are mixed first, then up to three leftover bytes,
// then the length and a final scramble.
static inline uint32_t Rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

uint32_t MurmurHash3_x86_32(const void* data, int length, uint32_t seed) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (length < 0) length = 0;
    const int nblocks = length / 4;
    const uint32_t c1 = 0xCC9E2D51u;
    const uint32_t c2 = 0x1B873593u;
    uint32_t h1 = seed;

    for (int i = 0; i < nblocks; ++i) {
        uint32_t k1;
        std::memcpy(&k1, bytes + i * 4, 4);  // little-endian host
        k1 *= c1;
        k1 = Rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = Rotl32(h1, 13);
        h1 = h1 * 5 + 0xE6546B64u;
    }

    const uint8_t* tail = bytes + nblocks * 4;
    uint32_t k1 = 0;
    // A length of 7 gives one block and three tail bytes: case 3 falls through to case 1, which
    // does the mixing.
    switch (length & 3) {
        case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
        case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            k1 ^= tail[0];
            k1 *= c1;
            k1 = Rotl32(k1, 15);
            k1 *= c2;
            h1 ^= k1;
    }

    h1 ^= static_cast<uint32_t>(length);
    h1 ^= h1 >> 16;
    h1 *= 0x85EBCA6Bu;
    h1 ^= h1 >> 13;
    h1 *= 0xC2B2AE35u;
    h1 ^= h1 >> 16;
    return h1;
}

uint32_t Hash_String(const char* text) {
    // Length 0 and seed 0 give hash 0, which CHashMap::HashOf turns into 1.
    if (text == nullptr) return MurmurHash3_x86_32("", 0, 0);
    return MurmurHash3_x86_32(text, static_cast<int>(std::strlen(text)), 0);
}
