// The runner's own compressed image format: "fioq" (an operation stream of
// index look-ups, runs, colour differences and literal channels) and "2zoq"
// (a "fioq" file inside one bzip2 stream).
#include <bzlib.h>

#include <cstring>

#include "core/MemoryManager.h"
#include "core/ImageDecode.h"

namespace {

constexpr uint32_t kHeaderSize = 12;

uint32_t Read32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Read16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Sign-extends the low `bits` bits of v.
inline int SignExtend(unsigned v, int bits) {
    int shift = 32 - bits;
    return int(v << shift) >> shift;
}

// Runs the operation stream of a "fioq" image (header included in data) into
// out, which holds exactly width x height pixels. False when the stream ends
// before every pixel is out; runs are clipped at the last pixel.
bool DecodeStream(const uint8_t* data, uint32_t size, uint8_t* out, uint64_t pixelCount) {
    uint8_t index[64 * 4];
    std::memset(index, 0, sizeof index);
    uint8_t r = 0, g = 0, b = 0, a = 255;
    uint32_t pos = kHeaderSize;
    uint64_t emitted = 0;
    uint32_t* dst = reinterpret_cast<uint32_t*>(out);

    auto emit = [&](uint64_t n) {
        uint64_t left = pixelCount - emitted;
        if (n > left) n = left;
        uint32_t px;
        uint8_t c[4] = {r, g, b, a};
        std::memcpy(&px, c, 4);
        for (uint64_t i = 0; i < n; ++i) dst[emitted + i] = px;
        emitted += n;
    };
    auto store = [&]() {
        unsigned slot = unsigned(r ^ g ^ b ^ a) & 63u;
        index[slot * 4 + 0] = r;
        index[slot * 4 + 1] = g;
        index[slot * 4 + 2] = b;
        index[slot * 4 + 3] = a;
    };

    while (emitted < pixelCount) {
        if (pos >= size) return false;
        const uint8_t tag = data[pos++];
        if ((tag & 0xC0) == 0x00) {
            const uint8_t* e = index + (tag & 63) * 4;
            r = e[0]; g = e[1]; b = e[2]; a = e[3];
            emit(1);
        } else if ((tag & 0xE0) == 0x40) {
            emit((tag & 31u) + 1u);
        } else if ((tag & 0xE0) == 0x60) {
            if (pos >= size) return false;
            unsigned m = data[pos++];
            emit((((tag & 31u) << 8) | m) + 33u);
        } else if ((tag & 0xC0) == 0x80) {
            r = uint8_t(r + SignExtend((tag >> 4) & 3u, 2));
            g = uint8_t(g + SignExtend((tag >> 2) & 3u, 2));
            b = uint8_t(b + SignExtend(tag & 3u, 2));
            store();
            emit(1);
        } else if ((tag & 0xE0) == 0xC0) {
            if (pos >= size) return false;
            unsigned b2 = data[pos++];
            r = uint8_t(r + SignExtend(tag & 31u, 5));
            g = uint8_t(g + SignExtend(b2 >> 4, 4));
            b = uint8_t(b + SignExtend(b2 & 15u, 4));
            store();
            emit(1);
        } else if ((tag & 0xF0) == 0xE0) {
            if (size - pos < 2) return false;
            unsigned bits = (unsigned(tag & 15u) << 16) | unsigned(data[pos]) << 8 | data[pos + 1];
            pos += 2;
            r = uint8_t(r + SignExtend((bits >> 15) & 31u, 5));
            g = uint8_t(g + SignExtend((bits >> 10) & 31u, 5));
            b = uint8_t(b + SignExtend((bits >> 5) & 31u, 5));
            a = uint8_t(a + SignExtend(bits & 31u, 5));
            store();
            emit(1);
        } else {
            unsigned need = ((tag >> 3) & 1u) + ((tag >> 2) & 1u) + ((tag >> 1) & 1u) + (tag & 1u);
            if (size - pos < need) return false;
            if (tag & 8) r = data[pos++];
            if (tag & 4) g = data[pos++];
            if (tag & 2) b = data[pos++];
            if (tag & 1) a = data[pos++];
            store();
            emit(1);
        }
    }
    return true;
}

}  // namespace

bool QOIF_ReadSize(const void* bytes, uint32_t count, int* width, int* height) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (!p || count < kHeaderSize || Image_GetKind(bytes, count) != IMAGE_QOIF) {
        if (width) *width = -1;
        if (height) *height = -1;
        return false;
    }
    if (width) *width = Read16(p + 4);
    if (height) *height = Read16(p + 6);
    return true;
}

uint8_t* ReadQOIF(const void* bytes, uint32_t count, int* width, int* height, bool) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (width) *width = -1;
    if (height) *height = -1;
    if (!p || count < kHeaderSize) return nullptr;
    const uint32_t magic = Read32(p);
    if (magic != kMagicQOIF && magic != kMagicQOZ2) return nullptr;
    const int w = Read16(p + 4), h = Read16(p + 6);
    if (!Image_SizeAllowed(w, h)) return nullptr;
    const uint64_t pixelCount = uint64_t(w) * uint64_t(h);

    const uint8_t* image = p;
    uint32_t imageSize = count;
    uint8_t* inflated = nullptr;
    if (magic == kMagicQOZ2) {
        // A valid inner image spends at most five bytes on one pixel, so a
        // larger stated size is damage, not data.
        const uint64_t stated = Read32(p + 8);
        if (stated < kHeaderSize || stated > kHeaderSize + pixelCount * 5 || stated > 0xFFFFFFFFu) return nullptr;
        inflated = static_cast<uint8_t*>(KN_ALLOC(stated));
        if (!inflated) return nullptr;
        unsigned int outLen = unsigned(stated);
        int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(inflated), &outLen,
                                            const_cast<char*>(reinterpret_cast<const char*>(p + kHeaderSize)),
                                            count - kHeaderSize, 1, 0);
        if (rc != BZ_OK || outLen < kHeaderSize) {
            KN_FREE(inflated);
            return nullptr;
        }
        image = inflated;
        imageSize = outLen;
        // The outer header sizes the output; an inner image of another size
        // would write past it or leave it part empty.
        if (Read32(image) != kMagicQOIF || Read16(image + 4) != w || Read16(image + 6) != h) {
            KN_FREE(inflated);
            return nullptr;
        }
    }

    // A run of 8224 pixels takes two bytes: a stream too short to fill the
    // image even with runs only is refused before the image is allocated.
    if (pixelCount > uint64_t(imageSize - kHeaderSize) * 4112u) {
        if (inflated) KN_FREE(inflated);
        return nullptr;
    }
    uint8_t* pixels = static_cast<uint8_t*>(KN_CALLOC(pixelCount * 4));
    if (!pixels) {
        if (inflated) KN_FREE(inflated);
        return nullptr;
    }
    bool ok = DecodeStream(image, imageSize, pixels, pixelCount);
    if (inflated) KN_FREE(inflated);
    if (!ok) {
        KN_FREE(pixels);
        return nullptr;
    }
    if (width) *width = w;
    if (height) *height = h;
    return pixels;
}

void QOIF_Free(void* pixels) {
    if (pixels) KN_FREE(pixels);
}
