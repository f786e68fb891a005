// CBitmap32, the 32-bit working image of sprite and background editing:
// copies, load options (background removal, smoothing, alpha), resizing, the
// opaque bounds and conversion to and from pixel blocks.
#include "graphics/Graphics_Bitmap32.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "graphics/TBitmap.h"

namespace {
// Holds an image as one block of 4-byte pixels, row after row without padding, with alpha in the
// fourth byte. Pixels come from Allocate, Assign or Resize, and m_valid says whether they can be
// used; a failed load yields an empty image instead of an error. A TBitmap enters either as opaque
// colour through FromTBitmap or with its alpha through the IBitmap constructor, and ApplyOptions
// then removes the background before it softens edges. CreateTBitmap and write_png_file take the
// pixels out again.
constexpr int64_t kMaxBitmapBytes = 0x7FFFFFFF;
}

CBitmap32::CBitmap32() = default;

CBitmap32::~CBitmap32() {
    if (m_pixels) KN_FREE(m_pixels);
}

bool CBitmap32::Allocate(int width, int height, bool clear) {
    // The old block goes first, so the earlier image is lost even when the new size is refused.
    // Constructors call this too, which requires m_pixels to be null at that point.
    if (m_pixels) KN_FREE(m_pixels);
    m_pixels = nullptr;
    m_valid = false;
    m_width = m_height = m_byteSize = 0;
    if (width <= 0 || height <= 0) return false;
    // Worked out in 64 bits: 30000 by 30000 needs 3600000000 bytes, too many for the int32_t
    // m_byteSize, and is refused by the limit below.
    int64_t bytes = int64_t(width) * height * 4;
    if (bytes > kMaxBitmapBytes) return false;
    // Only clear gives zeroed pixels; callers that pass false must write every byte.
    m_pixels = static_cast<uint8_t*>(clear ? KN_CALLOC(uint64_t(bytes)) : KN_ALLOC(uint64_t(bytes)));
    if (!m_pixels) return false;
    m_width = width;
    m_height = height;
    m_byteSize = int32_t(bytes);
    m_valid = true;
    return true;
}

CBitmap32::CBitmap32(const CBitmap32& other) {
    // A failed allocation leaves the copy empty, so callers have to check validity after copying.
    if (other.m_valid && other.m_pixels && Allocate(other.m_width, other.m_height, false))
        std::memcpy(m_pixels, other.m_pixels, size_t(m_byteSize));
}

CBitmap32::CBitmap32(const CBitmap32* src, int x, int y, int width, int height) {
    if (!src || !src->m_valid || !src->m_pixels) return;
    // Only rectangles wholly inside the source are taken; a negative corner is
    // refused as well, so no row outside the source is ever read.
    if (x < 0 || y < 0 || width <= 0 || height <= 0) return;
    // The sums are 64-bit so that a large x plus width cannot wrap round and pass the test.
    if (int64_t(x) + width > src->m_width || int64_t(y) + height > src->m_height) return;
    if (!Allocate(width, height, false)) return;
    for (int row = 0; row < height; ++row)
        std::memcpy(m_pixels + size_t(row) * size_t(width) * 4,
                    src->m_pixels + (size_t(y + row) * size_t(src->m_width) + size_t(x)) * 4, size_t(width) * 4);
}

CBitmap32::CBitmap32(int width, int height, uint32_t colour) {
    // Sizes below 1 are raised to 1, so even a 0 by 0 request gives one pixel.
    if (!Allocate(std::max(width, 1), std::max(height, 1), false)) return;
    // The first byte comes from bits 16 to 23 of colour and the third from bits 0 to 7. Bits 24 to
    // 31 are ignored and alpha is 255.
    const uint8_t px[4] = {uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour), 255};
    for (int i = 0; i < m_width * m_height; ++i) std::memcpy(m_pixels + size_t(i) * 4, px, 4);
}

// Draws a gradient from c1 to c2 into a 3-byte-per-pixel TBitmap and takes it over with
// FromTBitmap, which adds the opaque alpha. Kind chooses how the blend factor t depends on the
// position: 0 runs along x, 1 along y, 2 inward from all four edges, 3 inward as ellipses, 4 from
// the left and right edges, 5 from the top and bottom ones.
CBitmap32::CBitmap32(int width, int height, uint32_t c1, uint32_t c2, int kind) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    TBitmap tb;
    tb.SetFormat(6);
    tb.SetWidth(width);
    tb.SetHeight(height);
    int pitch = 0;
    uint8_t* base = tb.Lock(0, nullptr, &pitch);
    if (!base) return;
    const double ch1[3] = {double((c1 >> 16) & 255), double((c1 >> 8) & 255), double(c1 & 255)};
    const double ch2[3] = {double((c2 >> 16) & 255), double((c2 >> 8) & 255), double(c2 & 255)};
    auto put = [&](int x, int y, double t) {
        uint8_t* p = base + size_t(y) * size_t(pitch) + size_t(x) * 3;
        // t = 0 gives c1 and t = 1 gives c2. Channels 100 and 200 at t = 0.25 blend to 125.
        for (int k = 0; k < 3; ++k) p[k] = uint8_t(std::lround(ch1[k] * (1.0 - t) + ch2[k] * t));
    };
    // Both sizes are at least 1 by now, so half is at least 0.5 and the divisions by it are
    // defined.
    const double half = std::min(width, height) / 2.0;
    if (kind == 3) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) put(x, y, 0.0);
        // Ellipses are painted from the outside in, each over the last, so a pixel keeps the t of
        // the smallest one that contains it. The corners outside the first keep c1. At 8 by 8, k
        // runs from 0 to 3 and t reaches 0.75.
        for (int k = 0; k < std::min(width, height) / 2; ++k) {
            const double t = k / half;
            const double ax = (width - 2.0 * k) / 2.0, ay = (height - 2.0 * k) / 2.0;
            for (int y = k; y <= height - 1 - k; ++y)
                for (int x = k; x <= width - 1 - k; ++x) {
                    const double dx = x - width / 2.0, dy = y - height / 2.0;
                    if ((dx * dx) / (ax * ax) + (dy * dy) / (ay * ay) <= 1.0) put(x, y, t);
                }
        }
    } else if (kind >= 0 && kind <= 5) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                double t = 0;
                switch (kind) {
                    case 0: t = double(x) / width; break;
                    case 1: t = double(y) / height; break;
                    case 2: t = std::min({x, width - 1 - x, y, height - 1 - y}) / half; break;
                    // With width 8, columns 0 to 3 get 0, 0.25, 0.5 and 0.75, and columns 4 to 7
                    // mirror them.
                    case 4: t = std::min(x, width - 1 - x) / (width / 2.0); break;
                    case 5: t = std::min(y, height - 1 - y) / (height / 2.0); break;
                }
                put(x, y, t);
            }
    }
    FromTBitmap(&tb);
}

void CBitmap32::FromTBitmap(const TBitmap* source) {
    if (!source) return;
    TBitmap* temp = nullptr;
    const TBitmap* src = source;
    // Formats 6 and 7 are read directly as 3 and 4 bytes per pixel. Any other goes through a
    // temporary copy, whose format is tested again below before use.
    if (source->GetFormat() != 6 && source->GetFormat() != 7) {
        temp = new TBitmap();
        temp->Assign(source);
        src = temp;
    }
    const int format = src->GetFormat();
    if ((format == 6 || format == 7) && Allocate(src->GetWidth(), src->GetHeight(), false)) {
        TBitmap* s = const_cast<TBitmap*>(src);
        int pitch = 0;
        const int bpp = format == 6 ? 3 : 4;
        uint8_t* base = s->Lock(0, nullptr, &pitch);
        // A pitch shorter than a row would make the copy read into the next row or past the end,
        // so the image is emptied instead.
        if (!base || pitch < m_width * bpp) {
            Clear();
        } else {
            for (int y = 0; y < m_height; ++y) {
                const uint8_t* in = base + size_t(y) * size_t(pitch);
                uint8_t* out = m_pixels + size_t(y) * size_t(m_width) * 4;
                for (int x = 0; x < m_width; ++x) {
                    out[x * 4 + 0] = in[x * bpp + 0];
                    out[x * 4 + 1] = in[x * bpp + 1];
                    out[x * 4 + 2] = in[x * bpp + 2];
                    // Alpha becomes 255 even when the source has a fourth byte; the IBitmap
                    // constructor is the way to keep it.
                    out[x * 4 + 3] = 255;
                }
            }
        }
        s->Unlock();
    }
    delete temp;
}

void CBitmap32::ApplyOptions(bool removeBackground, bool smooth) {
    // Smoothing depends on background removal: with removeBackground false, smooth has no effect.
    if (!removeBackground || !m_valid || m_width == 0 || m_height == 0) return;
    RemoveBackground();
    if (smooth) SmoothEdges();
}

CBitmap32::CBitmap32(const TBitmap* source, bool removeBackground, bool smooth) {
    FromTBitmap(source);
    ApplyOptions(removeBackground, smooth);
}

CBitmap32::CBitmap32(const IBitmap* frame, bool removeBackground, bool smooth, int) {
    const TBitmap* src = dynamic_cast<const TBitmap*>(frame);
    // Only a TBitmap of format 7 is taken. A null frame also fails here, since dynamic_cast of
    // null gives null.
    if (!src || src->GetFormat() != 7) return;
    TBitmap* s = const_cast<TBitmap*>(src);
    int pitch = 0;
    uint8_t* base = s->Lock(0, nullptr, &pitch);
    // Pitch is checked before Allocate, so a bitmap that cannot be read allocates nothing. Whole
    // rows are copied, alpha included.
    if (base && pitch >= src->GetWidth() * 4 && Allocate(src->GetWidth(), src->GetHeight(), false)) {
        for (int y = 0; y < m_height; ++y)
            std::memcpy(m_pixels + size_t(y) * size_t(m_width) * 4, base + size_t(y) * size_t(pitch),
                        size_t(m_width) * 4);
    }
    s->Unlock();
    ApplyOptions(removeBackground, smooth);
}

CBitmap32::CBitmap32(const TBitmap* source, bool removeBackground, bool smooth, bool keepAlpha) {
    if (!source) return;
    // The cast selects the IBitmap constructor, which keeps alpha. Without it the int and bool
    // overloads would each fit one argument better, and the call would be ambiguous.
    CBitmap32* temp = keepAlpha ? new CBitmap32(static_cast<const IBitmap*>(source), removeBackground, smooth, 0)
                                : new CBitmap32(source, removeBackground, smooth);
    Assign(*temp);
    delete temp;
}

void CBitmap32::Assign(const CBitmap32& other) {
    // Needed because the own pixels are freed before the other's are read.
    if (&other == this) return;
    if (m_pixels) KN_FREE(m_pixels);
    m_pixels = nullptr;
    m_valid = other.m_valid;
    m_width = other.m_width;
    m_height = other.m_height;
    m_byteSize = other.m_byteSize;
    if (other.m_pixels && other.m_byteSize > 0) {
        m_pixels = static_cast<uint8_t*>(KN_ALLOC(uint64_t(other.m_byteSize)));
        if (m_pixels) std::memcpy(m_pixels, other.m_pixels, size_t(other.m_byteSize));
    }
    // Reached when the source had no pixels or the allocation failed; the copied sizes are reset
    // so they do not describe a missing block.
    if (!m_pixels) {
        m_valid = false;
        m_width = m_height = m_byteSize = 0;
    }
}

void CBitmap32::RemoveBackground() {
    if (!m_valid || !m_pixels || m_width <= 0 || m_height <= 0) return;
    // The background colour is that of the first pixel in the last stored row. Every pixel with
    // exactly that colour turns transparent, wherever it lies, so an enclosed area of the same
    // colour goes too.
    const uint8_t* key = m_pixels + size_t(m_height - 1) * size_t(m_width) * 4;
    const uint8_t kr = key[0], kg = key[1], kb = key[2];
    const size_t n = size_t(m_width) * size_t(m_height);
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = m_pixels + i * 4;
        if (p[0] == kr && p[1] == kg && p[2] == kb) p[3] = 0;
    }
    // Runs after all alphas are final, because it borrows colours only from pixels that stayed
    // visible.
    FixTransparentColours();
}

// Gives transparent pixels beside visible ones a neighbour's colour, trying left, right, above and
// below in that order. Interpolated sampling mixes in the colour of transparent neighbours as
// well, so the removed background colour would otherwise show as a fringe. Alpha is not touched,
// and pixels with no visible direct neighbour keep their colour.
void CBitmap32::FixTransparentColours() {
    if (!m_valid || !m_pixels || m_width <= 0 || m_height <= 0) return;
    // Pixels changed in this pass stay transparent and are never copied from.
    auto at = [&](int x, int y) { return m_pixels + (size_t(y) * size_t(m_width) + size_t(x)) * 4; };
    for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x) {
            uint8_t* p = at(x, y);
            if (p[3] != 0) continue;
            const uint8_t* from = nullptr;
            if (x > 0 && at(x - 1, y)[3] != 0) from = at(x - 1, y);
            else if (x < m_width - 1 && at(x + 1, y)[3] != 0) from = at(x + 1, y);
            else if (y > 0 && at(x, y - 1)[3] != 0) from = at(x, y - 1);
            else if (y < m_height - 1 && at(x, y + 1)[3] != 0) from = at(x, y + 1);
            if (from) {
                p[0] = from[0];
                p[1] = from[1];
                p[2] = from[2];
            }
        }
}

// Each transparent pixel takes 32 from the alpha of the pixels in the 3 by 3 block around it, cut
// off at the image edges. An opaque pixel touching three transparent ones ends at 255 - 96 = 159.
void CBitmap32::SmoothEdges() {
    if (!m_valid || !m_pixels || m_width <= 0 || m_height <= 0) return;
    for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x) {
            if (m_pixels[(size_t(y) * size_t(m_width) + size_t(x)) * 4 + 3] != 0) continue;
            for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, m_height - 1); ++yy)
                for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, m_width - 1); ++xx) {
                    uint8_t& a = m_pixels[(size_t(yy) * size_t(m_width) + size_t(xx)) * 4 + 3];
                    // Values below 32 are left alone, so alpha cannot wrap round. A pixel of 255
                    // with eight transparent neighbours stops at 31 after seven steps.
                    if (a >= 32) a = uint8_t(a - 32);
                }
        }
}

void CBitmap32::SetAlpha(int alpha) {
    if (!m_valid || !m_pixels) return;
    const size_t n = size_t(m_width) * size_t(m_height);
    // Only the low 8 bits of alpha are stored, and the colours stay as they are.
    for (size_t i = 0; i < n; ++i) m_pixels[i * 4 + 3] = uint8_t(alpha);
}

void CBitmap32::SetAlphaFromLuminance(const CBitmap32* other) {
    if (!other || !m_valid || !m_pixels || !other->m_valid || !other->m_pixels) return;
    // Only the area both images share, from their first pixel on, is changed; the rest keeps its
    // alpha.
    const int w = std::min(m_width, other->m_width), h = std::min(m_height, other->m_height);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = m_pixels + (size_t(y) * size_t(m_width) + size_t(x)) * 4;
            const uint8_t* q = other->m_pixels + (size_t(y) * size_t(other->m_width) + size_t(x)) * 4;
            const int lum = (q[0] + q[1] + q[2]) / 3;
            // The smaller value wins, so alpha can fall but not rise. A mask pixel of (30, 60, 90)
            // averages 60: alpha 255 becomes 60, while alpha 40 stays 40.
            p[3] = uint8_t(std::min<int>(p[3], lum));
        }
}

void CBitmap32::Resize(int width, int height) {
    if (!m_valid || !m_pixels) return;
    if (width == m_width && height == m_height) return;
    if (width <= 0 || height <= 0 || int64_t(width) * height * 4 > kMaxBitmapBytes) return;
    // The new block is filled before the old one is freed, so a failed allocation leaves the image
    // at its old size.
    uint8_t* out = static_cast<uint8_t*>(KN_CALLOC(uint64_t(width) * uint64_t(height) * 4));
    if (!out) return;
    for (int y = 0; y < height; ++y) {
        const int sy = int(int64_t(y) * m_height / height);
        for (int x = 0; x < width; ++x) {
            // Picks one source pixel per target pixel without blending. From width 4 to 8 the
            // source columns are 0, 0, 1, 1, 2, 2, 3, 3; from 5 to 2 they are 0 and 2. The 64-bit
            // product keeps large sizes from overflowing.
            const int sx = int(int64_t(x) * m_width / width);
            if (sx < m_width && sy < m_height)
                std::memcpy(out + (size_t(y) * size_t(width) + size_t(x)) * 4,
                            m_pixels + (size_t(sy) * size_t(m_width) + size_t(sx)) * 4, 4);
        }
    }
    KN_FREE(m_pixels);
    m_pixels = out;
    m_width = width;
    m_height = height;
    m_byteSize = width * height * 4;
}

OpaqueBounds* CBitmap32::GetOpaqueBounds() const {
    // The caller owns this KN_CALLOC block. An image without pixels gives it back zeroed.
    OpaqueBounds* b = static_cast<OpaqueBounds*>(KN_CALLOC(sizeof(OpaqueBounds)));
    if (!b || !m_valid || !m_pixels || m_width <= 0 || m_height <= 0) return b;
    // The bounds start inside out so that the first visible pixel sets all four. Right and bottom
    // are the last visible column and row themselves, not one past them. A fully transparent image
    // keeps the starting values, with left at width - 1 and right at 0.
    int left = m_width - 1, top = m_height - 1, right = 0, bottom = 0;
    for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x) {
            if (m_pixels[(size_t(y) * size_t(m_width) + size_t(x)) * 4 + 3] == 0) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    *b = {float(left), float(top), float(right), float(bottom)};
    return b;
}

// The caller owns the returned bitmap. Format 7 carries all four bytes, so alpha survives.
TBitmap* CBitmap32::CreateTBitmap() const {
    if (!m_valid || !m_pixels) return nullptr;
    TBitmap* t = new TBitmap();
    t->SetFormat(7);
    t->SetWidth(m_width);
    t->SetHeight(m_height);
    int pitch = 0;
    uint8_t* base = t->Lock(0, nullptr, &pitch);
    // Rows are copied one by one because the target's pitch may exceed width times 4. When Lock
    // gives no memory, the bitmap is still returned, without the pixels copied in.
    if (base)
        for (int y = 0; y < m_height; ++y)
            std::memcpy(base + size_t(y) * size_t(pitch), m_pixels + size_t(y) * size_t(m_width) * 4,
                        size_t(m_width) * 4);
    t->Unlock();
    return t;
}

// Width and height keep their values, so m_valid, not the size, tells whether the image is empty.
void CBitmap32::Clear() {
    if (m_pixels) KN_FREE(m_pixels);
    m_pixels = nullptr;
    m_byteSize = 0;
    m_valid = false;
}

// ---------------------------------------------------------------------------

namespace {

struct PngWrite {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
};

// libpng requires that an error handler does not return; the jump lands in the setjmp of the Step
// that is running.
void WriteError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void WriteWarning(png_structp, png_const_charp) {}

// One libpng step under its own jump target, so that each failure names the
// step that failed. Returns false when libpng jumped back.
template <typename F>
bool Step(PngWrite* w, F&& f) {
    // The jump target belongs to this call's frame and holds only while f runs, so every libpng
    // call that writes needs a Step of its own.
    if (setjmp(png_jmpbuf(w->png))) return false;
    f();
    return true;
}

}  // namespace

bool write_png_file(const CBitmap32* bitmap, const char* path) {
    if (!bitmap || !bitmap->IsValid() || !path) return false;
    PngWrite w;
    // Mode wb empties an existing file at once, so a later failure leaves a partial file behind.
    w.file = std::fopen(path, "wb");
    if (!w.file) {
        g_pConsole->Output("[write_png_file] File %s could not be opened for writing\n", path);
        return false;
    }
    bool ok = false;
    const char* failure = nullptr;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriteError, WriteWarning);
    // The steps form one chain: the first failure sets its message and skips the rest, and all
    // paths meet at the clean-up below.
    if (!w.png) {
        failure = "[write_png_file] png_create_write_struct failed\n";
    } else if (!(w.info = png_create_info_struct(w.png))) {
        failure = "[write_png_file] png_create_info_struct failed\n";
    } else if (!Step(&w, [&] { png_init_io(w.png, w.file); })) {
        failure = "[write_png_file] Error during init_io\n";
    } else if (!Step(&w, [&] {
                   // Eight bits per channel in RGBA order matches the stored layout, so rows go
                   // out without conversion.
                   png_set_IHDR(w.png, w.info, png_uint_32(bitmap->GetWidth()), png_uint_32(bitmap->GetHeight()), 8,
                                PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                                PNG_FILTER_TYPE_BASE);
                   png_write_info(w.png, w.info);
               })) {
        failure = "[write_png_file] Error during writing header\n";
    } else if (!Step(&w, [&] {
                   const int rowBytes = bitmap->GetWidth() * 4;
                   for (int y = 0; y < bitmap->GetHeight(); ++y)
                       png_write_row(w.png, bitmap->GetPixels() + size_t(y) * size_t(rowBytes));
               })) {
        failure = "[write_png_file] Error during writing bytes\n";
    } else if (!Step(&w, [&] { png_write_end(w.png, nullptr); })) {
        failure = "[write_png_file] Error during end of write\n";
    } else {
        ok = true;
    }
    if (failure) g_pConsole->Output("%s", failure);
    // The info struct may be missing if its creation failed, so its address is passed only when it
    // exists.
    if (w.png) png_destroy_write_struct(&w.png, w.info ? &w.info : nullptr);
    // Buffered data may reach the disk only at close, so a failing fclose turns success into
    // failure. After an earlier error no second message is printed.
    if (std::fclose(w.file) != 0 && ok) {
        g_pConsole->Output("[write_png_file] Error during end of write\n");
        ok = false;
    }
    return ok;
}
