// Chooses the image decoder by a file's first bytes, and bounds the size of
// any decoded image.
#include "core/ImageDecode.h"

#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"

// Picks a decoder for an in-memory image from its first four bytes, averages pixel blocks to
// shrink images, and wraps decodes as jobs for a job system set from outside. A queued decode goes
// through Queue, which allocates the job record, to a job body and RunJob, which decodes, hands
// the pixels to the callback and deletes the record. The size limits and the job queue are plain
// shared variables without a lock.
int g_TextureGlobalScale = 1;

namespace {
int s_maxSide = 16384;
// 2^28 is 16384 x 16384, so under the defaults the side limit is the one that bites; the pixel
// limit matters once Image_SetLimits changes either value.
int64_t s_maxPixels = int64_t(1) << 28;
ImageJobQueueFn s_jobQueue = nullptr;
}  // namespace

// A zero or negative argument becomes 1, so a bad value tightens the limit instead of lifting it.
void Image_SetLimits(int maxSide, int64_t maxPixels) {
    s_maxSide = maxSide > 0 ? maxSide : 1;
    s_maxPixels = maxPixels > 0 ? maxPixels : 1;
}

bool Image_SizeAllowed(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return false;
    // Both sides are bounded by an int before they are multiplied, so the 64-bit product below
    // cannot overflow.
    if (width > s_maxSide || height > s_maxSide) return false;
    return width * height <= s_maxPixels;
}

ImageKind Image_GetKind(const void* bytes, uint32_t count) {
    if (!bytes || count < 4) return IMAGE_UNKNOWN;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // Built byte by byte, so the result does not depend on the host's byte order or on alignment:
    // 89 50 4E 47 becomes 0x474E5089, the PNG magic.
    uint32_t m = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    if (m == kMagicQOIF || m == kMagicQOZ2) return IMAGE_QOIF;
    if (m == kMagicGIF) return IMAGE_GIF;
    if (m == kMagicPNG) return IMAGE_PNG;
    // A JPEG fixes just its first three bytes, FF D8 FF; the fourth is a marker code that varies,
    // so it is masked off.
    if ((m & 0xFFFFFFu) == 0xFFD8FFu) return IMAGE_JPEG;
    return IMAGE_UNKNOWN;
}

bool Image_ReadSize(const void* bytes, uint32_t count, int* width, int* height) {
    switch (Image_GetKind(bytes, count)) {
        case IMAGE_QOIF: return QOIF_ReadSize(bytes, count, width, height);
        case IMAGE_GIF: return GIF_ReadSize(bytes, count, width, height);
        case IMAGE_PNG: return PNG_ReadSize(bytes, count, width, height);
        case IMAGE_JPEG: return JPEG_ReadSize(bytes, count, width, height);
        default: break;
    }
    if (width) *width = -1;
    if (height) *height = -1;
    return false;
}

uint8_t* Image_Decode(const void* bytes, uint32_t count, int* width, int* height) {
    switch (Image_GetKind(bytes, count)) {
        case IMAGE_QOIF: return ReadQOIF(bytes, count, width, height);
        case IMAGE_GIF: return ReadGIF(bytes, count, width, height, false, true);
        case IMAGE_PNG: return PNG_DecodeOwned(bytes, count, width, height, false);
        case IMAGE_JPEG: return ReadJPEG(bytes, count, width, height);
        default: break;
    }
    if (width) *width = -1;
    if (height) *height = -1;
    return nullptr;
}

void Image_FreePixels(void* pixels) {
    if (pixels) KN_FREE(pixels);
}

// ---------------------------------------------------------------------------
// Halving

namespace {

// Box-filters src (sw x sh, C bytes a pixel) down to dst (dw x dh); halving in
// place (dst == src) is safe because each output lies at or before its inputs.
template <int C>
void HalfTexture(int dw, int dh, uint8_t* dst, int sw, int sh, const uint8_t* src) {
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0 || !dst || !src) return;
    // Steps are 16.16 fixed point, which needs source sides below 65536. For 5 rows down to 2 the
    // step is 2.5 (163840), so output row 1 averages source rows 2 and 3.
    const uint32_t vstep = (uint32_t(sh) << 16) / uint32_t(dh);
    const uint32_t hstep = (uint32_t(sw) << 16) / uint32_t(dw);
    for (int y = 0; y < dh; ++y) {
        int r0 = int((uint64_t(y) * vstep) >> 16);
        // A source one row (or column) high has no neighbour: reuse the row so
        // that nothing past the source is read.
        int r1 = r0 + 1 < sh ? r0 + 1 : r0;
        const uint8_t* row0 = src + size_t(r0) * size_t(sw) * C;
        const uint8_t* row1 = src + size_t(r1) * size_t(sw) * C;
        uint8_t* out = dst + size_t(y) * size_t(dw) * C;
        for (int x = 0; x < dw; ++x) {
            int c0 = int((uint64_t(x) * hstep) >> 16);
            int c1 = c0 + 1 < sw ? c0 + 1 : c0;
            for (int k = 0; k < C; ++k) {
                // Four bytes add up to at most 1020; the shift rounds down, so 10, 11, 11, 11 give
                // 43 >> 2 = 10.
                unsigned s = row0[c0 * C + k] + row0[c1 * C + k] + row1[c0 * C + k] + row1[c1 * C + k];
                out[x * C + k] = uint8_t(s >> 2);
            }
        }
    }
}

}  // namespace

void HalfTextureRGBA(int dw, int dh, uint8_t* dst, int sw, int sh, const uint8_t* src) {
    HalfTexture<4>(dw, dh, dst, sw, sh, src);
}

void HalfTextureRGB(int dw, int dh, uint8_t* dst, int sw, int sh, const uint8_t* src) {
    g_pConsole->Output("HalfTextureRGB( %d, %d, 0x%X, %d,%d, 0x%X\n", dw, dh,
                       unsigned(uintptr_t(dst) & 0xFFFFFFFFu), sw, sh, unsigned(uintptr_t(src) & 0xFFFFFFFFu));
    HalfTexture<3>(dw, dh, dst, sw, sh, src);
}

// ---------------------------------------------------------------------------
// Decode jobs

struct ImageDecodeJob {
    // Borrowed, not copied: the caller must keep the file bytes alive until the callback has run.
    const void* bytes;
    uint32_t count;
    uint8_t halve;
    ImageDecodeCallback callback;
    intptr_t user;
};

namespace {

// Owns the job record from here on. The callback runs once whether or not the decode worked, and
// its answer becomes the job's result.
int RunJob(void* p, uint8_t* (*decode)(const void*, uint32_t, int*, int*, bool)) {
    ImageDecodeJob* job = static_cast<ImageDecodeJob*>(p);
    int w = -1, h = -1;
    uint8_t* pixels = decode(job->bytes, job->count, &w, &h, job->halve != 0);
    if (!pixels) w = h = -1;
    int result = job->callback(pixels, w, h, job->user);
    delete job;
    return result;
}

// Adapters to the signature RunJob expects. The unnamed bool is dropped, so halve has an effect on
// PNG jobs alone.
uint8_t* DecodeGIFFixed(const void* b, uint32_t n, int* w, int* h, bool) {
    return ReadGIF(b, n, w, h, false, true);
}
uint8_t* DecodeQOIF(const void* b, uint32_t n, int* w, int* h, bool) { return ReadQOIF(b, n, w, h); }
uint8_t* DecodeJPEG(const void* b, uint32_t n, int* w, int* h, bool) { return ReadJPEG(b, n, w, h); }

int PNGJobBody(void* p) { return RunJob(p, PNG_DecodeOwned); }
int QOIFJobBody(void* p) { return RunJob(p, DecodeQOIF); }
int JPEGJobBody(void* p) { return RunJob(p, DecodeJPEG); }
int GIFJobBody(void* p) { return RunJob(p, DecodeGIFFixed); }

bool Queue(ImageJobBody body, const void* bytes, uint32_t count, ImageDecodeCallback cb, intptr_t user,
           int64_t token, bool halve) {
    if (!bytes || count == 0 || !cb || !s_jobQueue) return false;
    ImageDecodeJob* job = new ImageDecodeJob{bytes, count, uint8_t(halve ? 1 : 0), cb, user};
    // On -1 the body will not run, so the record is freed here. After any other answer it belongs
    // to the body, which may already have run and deleted it, so job must not be touched again.
    if (s_jobQueue(body, job, token) == -1) {
        delete job;
        return false;
    }
    return true;
}

}  // namespace

void Image_SetJobQueue(ImageJobQueueFn fn) { s_jobQueue = fn; }

bool PNG_QueueDecode(const void* b, uint32_t n, ImageDecodeCallback cb, intptr_t u, int64_t t, bool halve) {
    return Queue(PNGJobBody, b, n, cb, u, t, halve);
}
bool QOIF_QueueDecode(const void* b, uint32_t n, ImageDecodeCallback cb, intptr_t u, int64_t t, bool halve) {
    return Queue(QOIFJobBody, b, n, cb, u, t, halve);
}
bool JPEG_QueueDecode(const void* b, uint32_t n, ImageDecodeCallback cb, intptr_t u, int64_t t, bool halve) {
    return Queue(JPEGJobBody, b, n, cb, u, t, halve);
}
bool GIF_QueueDecode(const void* b, uint32_t n, ImageDecodeCallback cb, intptr_t u, int64_t t, bool halve) {
    return Queue(GIFJobBody, b, n, cb, u, t, halve);
}
