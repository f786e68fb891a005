// PNG reading through libpng from memory, always to 8-bit RGBA.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/ImageDecode.h"

struct PNGReader {
    bool failed = false;
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    uint32_t cursor = 0;
    int width = -1;
    int height = -1;
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop endInfo = nullptr;
    uint8_t* pixels = nullptr;  // height x rowbytes
    bool ownsPixels = false;
    png_bytep* rows = nullptr;
};

namespace {

PNGReader* s_shared = nullptr;

// Reads the requested bytes from the reader's cursor; a request past the end of
// the input is a libpng error (a truncated file), never an over-read.
void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
    PNGReader* r = static_cast<PNGReader*>(png_get_io_ptr(png));
    if (!r || length > r->count - r->cursor) {
        png_error(png, "read past the end of the PNG data");
        return;
    }
    std::memcpy(out, r->bytes + r->cursor, length);
    r->cursor += uint32_t(length);
}

void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

// libpng's own allocations (rows, chunk data) are never large for an image we
// accept; a chunk length field of gigabytes in a damaged file is refused here.
constexpr png_alloc_size_t kMaxLibraryAlloc = 32u << 20;
png_voidp LimitedMalloc(png_structp, png_alloc_size_t size) {
    if (size == 0 || size > kMaxLibraryAlloc) return nullptr;
    return std::malloc(size);
}
void LimitedFree(png_structp, png_voidp p) { std::free(p); }

png_structp CreateReadStruct(PNGReader* r) {
    return png_create_read_struct_2(PNG_LIBPNG_VER_STRING, r, OnError, OnWarning, nullptr, LimitedMalloc,
                                    LimitedFree);
}

void DestroyStructs(PNGReader* r) {
    if (r->png) png_destroy_read_struct(&r->png, r->info ? &r->info : nullptr, r->endInfo ? &r->endInfo : nullptr);
    r->png = nullptr;
    r->info = nullptr;
    r->endInfo = nullptr;
    if (r->rows) KN_FREE(r->rows);
    r->rows = nullptr;
}

void ReadHeaderAndTransforms(PNGReader* r) {
    png_structp png = r->png;
    png_infop info = r->info;
    // Refuse sizes that cannot be held before libpng allocates rows for them.
    png_set_user_limits(png, 16384, 16384);
    png_set_chunk_malloc_max(png, 8u << 20);
    // Only the pixels matter here. libpng would allocate and clear whatever
    // length an ancillary chunk claims (a few bytes claiming megabytes of
    // text cost seconds) even past the limit above, which it only warns
    // about for such chunks: they, and unknown ones, are skipped unread.
    static const png_byte kIgnored[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                       "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnored, int(sizeof kIgnored / 5));
    r->cursor = 8;
    png_set_read_fn(png, r, ReadFromMemory);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    if (!Image_SizeAllowed(w, h)) png_error(png, "image too large");

    // Every kind ends as 8-bit RGBA: palettes and low-bit grey expand, tRNS
    // becomes alpha, 16-bit channels drop to 8, grey becomes RGB, and an opaque
    // alpha channel is added where none exists.
    bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_expand(png);
    if (hasTrns) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_scale_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !hasTrns) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    r->width = int(w);
    r->height = int(h);
    if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "unexpected row size");
}

bool CheckSignature(const void* bytes, uint32_t count) {
    return bytes && count >= 8 && png_sig_cmp(static_cast<png_const_bytep>(bytes), 0, 8) == 0;
}

bool ReadHeader(PNGReader* r) {
    if (!CheckSignature(r->bytes, r->count)) return false;
    r->png = CreateReadStruct(r);
    if (!r->png) return false;
    if (setjmp(png_jmpbuf(r->png))) {
        DestroyStructs(r);
        return false;
    }
    r->info = png_create_info_struct(r->png);
    r->endInfo = png_create_info_struct(r->png);
    if (!r->info || !r->endInfo) png_error(r->png, "out of memory");
    ReadHeaderAndTransforms(r);
    DestroyStructs(r);
    return true;
}

void HalveByGlobalScale(uint8_t* pixels, int* width, int* height) {
    int s = g_TextureGlobalScale;
    if (s < 2) return;
    do {
        if (*width < 2 || *height < 2) break;
        HalfTextureRGBA(*width / 2, *height / 2, pixels, *width, *height, pixels);
        *width /= 2;
        *height /= 2;
        s >>= 1;
    } while (s > 1);
}

}  // namespace

PNGReader* PNGReader_Create(const void* bytes, uint32_t count) {
    PNGReader* r = new PNGReader;
    r->bytes = static_cast<const uint8_t*>(bytes);
    r->count = count;
    return r;
}

void PNGReader_Destroy(PNGReader* r) {
    if (!r) return;
    DestroyStructs(r);
    if (r->ownsPixels && r->pixels) KN_FREE(r->pixels);
    delete r;
}

uint8_t* PNGReader_Pixels(PNGReader* r, int* width, int* height) {
    if (width) *width = r ? r->width : -1;
    if (height) *height = r ? r->height : -1;
    return r ? r->pixels : nullptr;
}

bool ReadPNG(PNGReader* r) {
    if (!r) return false;
    if (!CheckSignature(r->bytes, r->count)) {
        g_pConsole->Output("Not a PNG\n");
        r->failed = true;
        return false;
    }
    // libpng returns here on any error; the structures are then destroyed.
    // Locals live in the reader, so nothing on this frame needs unwinding.
    r->png = CreateReadStruct(r);
    if (!r->png) {
        r->failed = true;
        g_pConsole->Output("ReadPNG :: a PNG error occured\n");
        return false;
    }
    if (setjmp(png_jmpbuf(r->png))) {
        DestroyStructs(r);
        if (r->ownsPixels && r->pixels) {
            KN_FREE(r->pixels);
            r->pixels = nullptr;
        }
        r->failed = true;
        g_pConsole->Output("ReadPNG :: a PNG error occured\n");
        return false;
    }
    r->info = png_create_info_struct(r->png);
    r->endInfo = png_create_info_struct(r->png);
    if (!r->info || !r->endInfo) png_error(r->png, "out of memory");
    ReadHeaderAndTransforms(r);

    const size_t rowBytes = size_t(r->width) * 4;
    if (!r->pixels) {
        r->pixels = static_cast<uint8_t*>(KN_ALLOC(rowBytes * size_t(r->height)));
        r->ownsPixels = true;
        if (!r->pixels) png_error(r->png, "out of memory");
    }
    r->rows = static_cast<png_bytep*>(KN_ALLOC(sizeof(png_bytep) * size_t(r->height)));
    if (!r->rows) png_error(r->png, "out of memory");
    for (int y = 0; y < r->height; ++y) r->rows[y] = r->pixels + size_t(y) * rowBytes;
    png_read_image(r->png, r->rows);
    DestroyStructs(r);
    return true;
}

bool PNG_ReadSize(const void* bytes, uint32_t count, int* width, int* height) {
    PNGReader r;
    r.bytes = static_cast<const uint8_t*>(bytes);
    r.count = count;
    bool ok = ReadHeader(&r);
    if (width) *width = ok ? r.width : -1;
    if (height) *height = ok ? r.height : -1;
    return ok;
}

uint8_t* PNG_DecodeOwned(const void* bytes, uint32_t count, int* width, int* height, bool halve) {
    if (width) *width = -1;
    if (height) *height = -1;
    int w = -1, h = -1;
    if (!PNG_ReadSize(bytes, count, &w, &h)) return nullptr;
    PNGReader* r = PNGReader_Create(bytes, count);
    r->pixels = static_cast<uint8_t*>(KN_CALLOC(size_t(w) * size_t(h) * 4));
    if (!r->pixels) {
        PNGReader_Destroy(r);
        return nullptr;
    }
    r->ownsPixels = true;
    if (!ReadPNG(r)) {
        PNGReader_Destroy(r);
        return nullptr;
    }
    uint8_t* pixels = r->pixels;
    w = r->width;
    h = r->height;
    r->pixels = nullptr;
    PNGReader_Destroy(r);
    if (halve) HalveByGlobalScale(pixels, &w, &h);
    if (width) *width = w;
    if (height) *height = h;
    return pixels;
}

uint8_t* PNG_Decode(const void* bytes, uint32_t count, int* width, int* height, bool halve) {
    if (s_shared) {
        if (width) *width = s_shared->width;
        if (height) *height = s_shared->height;
        return s_shared->pixels;
    }
    s_shared = PNGReader_Create(bytes, count);
    if (!ReadPNG(s_shared)) {
        PNGReader_Destroy(s_shared);
        s_shared = nullptr;
        if (width) *width = -1;
        if (height) *height = -1;
        return nullptr;
    }
    if (halve) HalveByGlobalScale(s_shared->pixels, &s_shared->width, &s_shared->height);
    if (width) *width = s_shared->width;
    if (height) *height = s_shared->height;
    return s_shared->pixels;
}

void PNG_Free() {
    PNGReader_Destroy(s_shared);
    s_shared = nullptr;
}
