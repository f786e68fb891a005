// GIF reading through giflib: the first image of the file, placed on the
// logical screen, with its transparent index as alpha 0.
#include <gif_lib.h>

#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/ImageDecode.h"

namespace {

// Decodes a GIF held in memory into a screen-sized buffer of four bytes per pixel: red, green,
// blue, alpha. Both entry points wrap the caller's bytes in a MemoryInput on their own stack, and
// giflib pulls data through ReadFromMemory, which advances the cursor, so the struct must outlive
// the GifFileType. ReadGIF gets the first image's colour indices from ReadFirstImage, maps them
// through a colour table onto the screen, and may let FixEdges recolour transparent pixels last.
// GIF_ReadSize needs only the open.
struct MemoryInput {
    const uint8_t* data;
    uint32_t size;
    uint32_t cursor;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int length) {
    MemoryInput* in = static_cast<MemoryInput*>(gif->UserData);
    // The cursor never passes size, so the subtraction cannot wrap. A request that does not fit is
    // refused whole: with size 10 and cursor 8, a length of 3 returns 0 and leaves the cursor at
    // 8.
    if (length < 0 || uint32_t(length) > in->size - in->cursor) return 0;
    std::memcpy(out, in->data + in->cursor, size_t(length));
    in->cursor += uint32_t(length);
    return length;
}

GifFileType* Open(MemoryInput* in, const void* bytes, uint32_t count) {
    in->data = static_cast<const uint8_t*>(bytes);
    in->size = count;
    in->cursor = 0;
    int err = 0;
    return DGifOpen(in, ReadFromMemory, &err);
}

void Close(GifFileType* gif) {
    int err = 0;
    DGifCloseFile(gif, &err);
}

// Reads records up to and including the first image: its raster (deinterlaced)
// and the transparent index of a graphic control extension before it.
bool ReadFirstImage(GifFileType* gif, uint8_t** raster, int* transparent) {
    *transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) != GIF_OK) return false;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return false;
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] == 4) {
                // Byte count 4: flags, delay (2 bytes), transparent index.
                *transparent = (ext[1] & 1) ? int(ext[4]) : *transparent;
            }
            // The remaining sub-blocks must be read to the end, where ext becomes null, before the
            // next record type can be asked for.
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return false;
            }
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) != GIF_OK) return false;
            const GifImageDesc& d = gif->Image;
            // The image has its own size, separate from the logical screen that ReadGIF tests, so
            // it is checked before the raster is sized from it.
            if (d.Width <= 0 || d.Height <= 0 || !Image_SizeAllowed(d.Width, d.Height)) return false;
            uint8_t* r = static_cast<uint8_t*>(KN_ALLOC(size_t(d.Width) * size_t(d.Height)));
            if (!r) return false;
            bool ok = true;
            if (d.Interlace) {
                // Interlaced rows arrive in four passes. For a height of 10 they are rows 0 and 8,
                // then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
                static const int kOffset[4] = {0, 4, 2, 1};
                static const int kStep[4] = {8, 8, 4, 2};
                for (int pass = 0; pass < 4 && ok; ++pass)
                    for (int y = kOffset[pass]; y < d.Height && ok; y += kStep[pass])
                        ok = DGifGetLine(gif, r + size_t(y) * size_t(d.Width), d.Width) == GIF_OK;
            } else {
                for (int y = 0; y < d.Height && ok; ++y)
                    ok = DGifGetLine(gif, r + size_t(y) * size_t(d.Width), d.Width) == GIF_OK;
            }
            // The caller owns a raster only after a true return, so a partly read one is freed
            // here.
            if (!ok) {
                KN_FREE(r);
                return false;
            }
            *raster = r;
            return true;
        } else if (type == TERMINATE_RECORD_TYPE) {
            return false;  // no image at all
        }
    }
}

// Gives each pixel of alpha 0 the average colour of its neighbours with nonzero alpha, leaving
// alpha alone. Working in place is sound because only pixels of alpha 0 are written and only the
// others are read, so no result feeds a later average.
void FixEdges(uint8_t* px, int w, int h) {
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = px + (size_t(y) * size_t(w) + size_t(x)) * 4;
            if (p[3] != 0) continue;
            unsigned sr = 0, sg = 0, sb = 0, n = 0;
            for (int yy = y - 1; yy <= y + 1; ++yy) {
                if (yy < 0 || yy >= h) continue;
                for (int xx = x - 1; xx <= x + 1; ++xx) {
                    if (xx < 0 || xx >= w) continue;
                    const uint8_t* q = px + (size_t(yy) * size_t(w) + size_t(xx)) * 4;
                    if (q[3] == 0) continue;
                    sr += q[0];
                    sg += q[1];
                    sb += q[2];
                    ++n;
                }
            }
            // Two neighbours with red 200 and 101 give 301 / 2 = 150. Without such neighbours the
            // pixel keeps its colour.
            if (n) {
                p[0] = uint8_t(sr / n);
                p[1] = uint8_t(sg / n);
                p[2] = uint8_t(sb / n);
            }
        }
    }
}

}  // namespace

bool GIF_ReadSize(const void* bytes, uint32_t count, int* width, int* height) {
    if (width) *width = -1;
    if (height) *height = -1;
    if (!bytes || count < 6) return false;
    MemoryInput in;
    GifFileType* gif = Open(&in, bytes, count);
    if (!gif) return false;
    // The open has already read the logical screen size, so no image record is needed.
    if (width) *width = gif->SWidth;
    if (height) *height = gif->SHeight;
    Close(gif);
    return true;
}

uint8_t* ReadGIF(const void* bytes, uint32_t count, int* width, int* height, bool, bool fixEdges) {
    if (width) *width = -1;
    if (height) *height = -1;
    if (!bytes || count < 6) return nullptr;
    MemoryInput in;
    GifFileType* gif = Open(&in, bytes, count);
    if (!gif) return nullptr;

    const int w = gif->SWidth, h = gif->SHeight;
    uint8_t* raster = nullptr;
    int transparent = -1;
    // The screen size is tested first, so a refused size costs no decoding. On either failure
    // raster is still null and only the handle needs closing.
    if (!Image_SizeAllowed(w, h) || !ReadFirstImage(gif, &raster, &transparent)) {
        Close(gif);
        g_pConsole->Output("ReadGIF :: a GIF error occured\n");
        return nullptr;
    }
    // Zeroed memory makes each pixel the image does not cover transparent.
    uint8_t* pixels = static_cast<uint8_t*>(KN_CALLOC(size_t(w) * size_t(h) * 4));
    if (!pixels) {
        KN_FREE(raster);
        Close(gif);
        return nullptr;
    }

    // The image's own colour table applies to it; the global one otherwise.
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map && map->Colors && map->ColorCount > 0) {
        // The first image may be smaller than the screen and placed anywhere on
        // it; only the part on the screen is drawn, the rest stays transparent.
        const int x0 = d.Left, y0 = d.Top;
        for (int iy = 0; iy < d.Height; ++iy) {
            const int sy = y0 + iy;
            if (sy < 0 || sy >= h) continue;
            for (int ix = 0; ix < d.Width; ++ix) {
                const int sx = x0 + ix;
                if (sx < 0 || sx >= w) continue;
                const int idx = raster[size_t(iy) * size_t(d.Width) + size_t(ix)];
                uint8_t* p = pixels + (size_t(sy) * size_t(w) + size_t(sx)) * 4;
                if (idx >= map->ColorCount) continue;  // outside the table: transparent
                const GifColorType& c = map->Colors[idx];
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
                // A transparent pixel keeps its table colour under alpha 0. Without a transparent
                // index the variable is -1, which no raster byte equals.
                p[3] = idx == transparent ? 0 : 255;
            }
        }
        if (fixEdges) FixEdges(pixels, w, h);
    }
    // The colour table and d belong to gif, so it is closed only after the last pixel is mapped.
    KN_FREE(raster);
    Close(gif);
    if (width) *width = w;
    if (height) *height = h;
    return pixels;
}

void GIF_Free(void* pixels) {
    if (pixels) KN_FREE(pixels);
}
