// UTF-8 text routines: code point decoding and encoding, counting,
// comparing and searching by code point, white space.
#include "core/UTF8.h"

#include <cstring>
#include <cwctype>

// Walks NUL-terminated text one code point at a time and builds counting, comparing and searching
// on that walk. LeadLength takes the size of a sequence from its first byte and Decode collects
// its payload bits, so comparisons work on decoded code points, not bytes. UTF8_Find combines the
// count, the bounded comparison and the one-step advance. Nothing is kept between calls; loops
// that move a cursor must themselves stop at the NUL.
static inline int LeadLength(uint8_t lead) {
    if (lead < 0x80) return 1;
    // The order of the tests matters: 0xF0 also has bit 0x20 set, so four-byte leads must be
    // picked out before the three-byte test. 0xE2 has the bit and gives 3, 0xC3 lacks it and gives
    // 2.
    if ((lead & 0xF8) == 0xF0) return 4;
    if (lead & 0x20) return 3;
    return 2;
}

// Decodes at p; *len receives the bytes consumed (stopping before a NUL
// continuation byte).
static inline uint32_t Decode(const uint8_t* p, int* len) {
    uint8_t lead = p[0];
    if (lead < 0x80) {
        *len = 1;
        return lead;
    }
    int n = LeadLength(lead);
    uint32_t cp = (n == 4) ? (lead & 0x07u) : (n == 3) ? (lead & 0x0Fu) : (lead & 0x1Fu);
    for (int k = 1; k < n; ++k) {
        uint8_t c = p[k];
        // The NUL is left unconsumed, so the next decode at the cursor sees the end of the text.
        if (c == 0) {
            *len = k;
            return 0xFFFDu;
        }
        // Each continuation byte adds six bits: for E2 82 AC the lead gives 2, then 0x82, then
        // 0x20AC.
        cp = (cp << 6) | (c & 0x3Fu);
    }
    *len = n;
    return cp;
}

uint32_t UTF8_DecodeChar(const char** cursor) {
    int len;
    uint32_t cp = Decode(reinterpret_cast<const uint8_t*>(*cursor), &len);
    *cursor += len;
    return cp;
}

uint32_t UTF8_PeekChar(const char* text) {
    int len;
    return Decode(reinterpret_cast<const uint8_t*>(text), &len);
}

// Gives the length Decode would report, without building the code point. At the terminating NUL it
// is 1, so UTF8_NextChar there steps past the end.
int UTF8_CharLength(const char* text) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    int n = LeadLength(p[0]);
    for (int k = 1; k < n; ++k)
        if (p[k] == 0) return k;
    return n;
}

void UTF8_NextChar(const char** cursor) { *cursor += UTF8_CharLength(*cursor); }

int UTF8_EncodedLength(uint32_t cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    return 4;
}

int UTF8_EncodeCharToBuffer(char* buffer, uint32_t cp) {
    uint8_t* o = reinterpret_cast<uint8_t*>(buffer);
    if (cp < 0x80) {
        o[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        o[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        o[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = static_cast<uint8_t>(0xF0 | ((cp >> 18) & 0x07));
    o[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

void UTF8_EncodeChar(char** cursor, uint32_t cp) { *cursor += UTF8_EncodeCharToBuffer(*cursor, cp); }

// Counts the bytes that are not continuation bytes. Once aligned it reads
// whole 64-bit words; an aligned word never crosses a page, but it may reach
// past the terminating NUL inside the allocation's last granule, which the
// address sanitizer would report, hence the attribute.
__attribute__((no_sanitize("address"))) int UTF8_Length(const char* text) {
    if (text == nullptr) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* start = p;
    int64_t continuation = 0;
    while ((reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        if (*p == 0) return static_cast<int>((p - start) - continuation);
        continuation += ((*p & 0xC0) == 0x80);
        ++p;
    }
    typedef uint64_t __attribute__((may_alias)) word_t;
    const uint64_t ones = 0x0101010101010101ull;
    for (;;) {
        uint64_t w = *reinterpret_cast<const word_t*>(p);
        // Nonzero exactly when some byte of w is 0: subtracting 1 borrows into the top bit of a
        // zero byte, and ~w drops bytes whose top bit was already set. The tail loop then finishes
        // that word byte by byte.
        if ((~w & 0x8080808080808080ull & (w - ones)) != 0) break;
        // Leaves 1 in each byte of the form 10xxxxxx; the multiplication sums the eight bytes into
        // the top one.
        uint64_t cont = (w >> 7) & ~(w >> 6) & ones;
        continuation += static_cast<int64_t>((cont * ones) >> 56);
        p += 8;
    }
    while (*p) {
        continuation += ((*p & 0xC0) == 0x80);
        ++p;
    }
    return static_cast<int>((p - start) - continuation);
}

int UTF8_Compare(const char* a, const char* b) {
    for (;;) {
        uint32_t ca = UTF8_DecodeChar(&a);
        uint32_t cb = UTF8_DecodeChar(&b);
        // The unsigned difference wraps and turns negative in the cast: 'a' against 'b' gives -1.
        if (ca != cb || ca == 0) return static_cast<int>(ca - cb);
    }
}

int UTF8_CompareNoCase(const char* a, const char* b) {
    for (;;) {
        uint32_t ca = UTF8_DecodeChar(&a);
        uint32_t cb = UTF8_DecodeChar(&b);
        if (ca == 0) return static_cast<int>(ca - cb);
        if (ca != cb && std::towlower(static_cast<wint_t>(ca)) != std::towlower(static_cast<wint_t>(cb)))
            return static_cast<int>(ca - cb);
    }
}

int UTF8_CompareN(const char* a, const char* b, int n) {
    for (int k = 0; k < n; ++k) {
        uint32_t ca = UTF8_DecodeChar(&a);
        uint32_t cb = UTF8_DecodeChar(&b);
        // The last allowed pair returns its difference even when that is 0, so the return after
        // the loop is reached just for n <= 0.
        if (ca != cb || ca == 0 || k == n - 1) return static_cast<int>(ca - cb);
    }
    return 0;
}

const char* UTF8_Find(const char* haystack, const char* needle) {
    if (haystack == nullptr || needle == nullptr) return nullptr;
    int hayLen = UTF8_Length(haystack);
    int needleLen = UTF8_Length(needle);
    if (needleLen == 0) return nullptr;
    const char* p = haystack;
    for (int i = 0; i < hayLen; ++i) {
        // A match cut off by the end of haystack fails, since its NUL meets a nonzero needle code
        // point: "cd" in "abc" matches c, then compares 0 with d.
        if (UTF8_CompareN(p, needle, needleLen) == 0) return p;
        UTF8_NextChar(&p);
    }
    return nullptr;
}

bool UTF8_IsWhitespaceChar(uint32_t cp) {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85) return false;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x180E: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x2060: case 0x3000: case 0xFEFF:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200D;
    }
}

bool UTF8_IsWhitespace(const char* text) { return UTF8_IsWhitespaceChar(UTF8_PeekChar(text)); }

const char* UTF8_FindLastOf(const char* text, uint32_t c1, uint32_t c2) {
    if (text == nullptr) return nullptr;
    // The search begins on the terminating NUL, so c1 or c2 equal to 0 finds the end of the text.
    const char* p = text + std::strlen(text);
    for (;;) {
        uint32_t cp = UTF8_PeekChar(p);
        if (cp == c1 || cp == c2) return p;
        if (p == text) return nullptr;
        --p;
        while (p > text && (static_cast<uint8_t>(*p) & 0xC0) == 0x80) --p;
    }
}

void String_CopyWithNul(char* destination, const char* text) { std::memcpy(destination, text, std::strlen(text) + 1); }
