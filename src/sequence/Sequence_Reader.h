// A bounded cursor over the game file image for the sequence and curve
// readers: every read is checked against the image, a failed read leaves the
// cursor failed with a message, and later reads then answer zeros.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "core/ByteCursor.h"

struct SeqReader : ByteCursorT<SeqReader> {
    std::string error;
    int depth = 0;  // nesting of track records

    SeqReader(const uint8_t* img, uint64_t sz, uint64_t at) : ByteCursorT(img, sz, at) {}

    bool Fail(const std::string& why) {
        if (ok) error = why;
        ok = false;
        return false;
    }
    void Overrun() { Fail("record runs past the end of the file"); }
    // A count of records each at least minSize bytes long that must fit in
    // what is left of the image.
    int32_t Count(uint32_t minSize, const char* what) {
        const int32_t n = I32();
        if (!ok) return 0;
        if (n < 0) return 0;
        if (minSize && uint64_t(n) * minSize > Left()) {
            Fail(std::string("too many ") + what);
            return 0;
        }
        return n;
    }
    // The NUL-terminated text at a file offset: null for 0; a failure for an
    // offset outside the image or a text without its terminator.
    const char* Str(uint32_t off) {
        if (!ok || off == 0) return nullptr;
        if (off >= size) {
            Fail("text outside the file");
            return nullptr;
        }
        const void* z = std::memchr(data + off, 0, size_t(size - off));
        if (!z) {
            Fail("unterminated text");
            return nullptr;
        }
        return reinterpret_cast<const char*>(data + off);
    }
    void Align4() { pos = (pos + 3) & ~uint64_t(3); }
};

// The payload of the first chunk with that id in a FORM image (the chunk
// walk stops at a chunk that runs past the end); null when there is none.
inline const uint8_t* SeqReader_FindChunk(const uint8_t* image, uint64_t size, const char* id, uint32_t* len) {
    uint64_t off = 8;
    while (image && off + 8 <= size) {
        uint32_t n;
        std::memcpy(&n, image + off + 4, 4);
        if (n > size - off - 8) return nullptr;
        if (std::memcmp(image + off, id, 4) == 0) {
            *len = n;
            return image + off + 8;
        }
        off += 8ull + n;
    }
    return nullptr;
}
