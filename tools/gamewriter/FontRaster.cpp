// TrueType rasterising for FONT chunks and the built-in fonts.
#include "FontRaster.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

namespace kngw {

namespace {
// Converts FreeType's 26.6 fixed point to whole pixels, rounding towards plus infinity: 64 gives
// 1, 65 gives 2 and -96 (-1.5 pixels) gives -1.
inline int Ceil64(long v) { return int((v + 63) >> 6); }
}  // namespace

bool RasteriseFont(const std::string& path, float size, uint32_t first, uint32_t last,
                   const std::vector<uint32_t>& extra, int pageWidth, RasterFont* out, std::string* error) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) {
        *error = "cannot start FreeType";
        return false;
    }
    FT_Face face = nullptr;
    bool ok = false;
    // The loop body runs once; it exists so that a break on failure lands on the shared cleanup
    // below with ok still false.
    do {
        if (FT_New_Face(lib, path.c_str(), 0, &face)) {
            *error = "cannot open font " + path;
            break;
        }
        // The size is passed in 64ths of a point and a zero width means "same as the height". At
        // 96 dpi, 12 points become 16 pixels.
        if (FT_Set_Char_Size(face, 0, FT_F26Dot6(size * 64), 96, 96) || FT_Select_Charmap(face, FT_ENCODING_UNICODE)) {
            *error = "cannot size font " + path;
            break;
        }
        std::vector<uint32_t> codes;
        // The space is kept even if the face has no glyph for it.
        for (uint32_t c = first; c <= last; ++c)
            if (FT_Get_Char_Index(face, c) != 0 || c == 32) codes.push_back(c);
        for (uint32_t c : extra)
            if (FT_Get_Char_Index(face, c) != 0) codes.push_back(c);
        // The extra code points may repeat ones from the range, and unique only removes
        // neighbours, so the sort must come first. It also puts the glyphs and their kerning pairs
        // in ascending order.
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        const long ascender = face->size->metrics.ascender;
        out->lineHeight = Ceil64(face->size->metrics.height);
        out->ascender = Ceil64(ascender);
        struct Bitmap {
            int w = 0, h = 0, top = 0;
            std::vector<uint8_t> a;
        };
        std::vector<Bitmap> bitmaps;
        out->glyphs.clear();
        for (uint32_t c : codes) {
            RasterGlyph g;
            g.ch = c;
            Bitmap b;
            const FT_UInt idx = FT_Get_Char_Index(face, c);
            if (FT_Load_Glyph(face, idx, FT_LOAD_DEFAULT) == 0 &&
                FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
                const FT_GlyphSlot s = face->glyph;
                // Blank rows from the top of the line to the glyph's ink, which are stored as part
                // of the bitmap. An ascender of 960 and a bearing of 640 leave 320/64 = 5 rows; a
                // glyph rising above the ascender gets none.
                b.top = std::max(0, Ceil64(ascender - s->metrics.horiBearingY));
                b.w = int(s->bitmap.width);
                b.h = b.top + int(s->bitmap.rows);
                b.a.assign(size_t(b.w) * size_t(b.h), 0);
                // Rows are stepped by the bitmap's pitch, which may be larger than its width.
                for (int r = 0; r < int(s->bitmap.rows); ++r)
                    for (int x = 0; x < b.w; ++x)
                        b.a[size_t(b.top + r) * size_t(b.w) + size_t(x)] =
                            s->bitmap.buffer[ptrdiff_t(r) * s->bitmap.pitch + x];
                g.shift = Ceil64(s->advance.x);
                g.offset = Ceil64(s->metrics.horiBearingX);
            }
            // A glyph without ink, such as the space, keeps its advance but gets an empty
            // rectangle, which the packing skips.
            if (b.w == 0 || int(b.a.size()) == 0) b.w = b.h = 0;
            g.w = b.w;
            g.h = b.h;
            if (FT_HAS_KERNING(face))
                for (uint32_t o : codes) {
                    FT_Vector k{0, 0};
                    // The other character is the left one of the pair and this glyph the right
                    // one, so the amount is stored with the character that follows.
                    if (FT_Get_Kerning(face, FT_Get_Char_Index(face, o), idx, FT_KERNING_DEFAULT, &k) == 0 && k.x != 0)
                        g.kerning.emplace_back(int(o), Ceil64(k.x));
                }
            out->glyphs.push_back(g);
            bitmaps.push_back(std::move(b));
        }
        // Shelf packing with a two-pixel gap (glyph quads sample one pixel
        // around their rectangle).
        int x = 2, y = 2, shelf = 0;
        for (size_t i = 0; i < out->glyphs.size(); ++i) {
            RasterGlyph& g = out->glyphs[i];
            if (g.w == 0) continue;
            // On a 256-pixel page a 10-pixel glyph still fits at x = 244 (244 + 10 + 2 = 256); at
            // 245 it opens a new shelf below the tallest glyph of this one.
            if (x + g.w + 2 > pageWidth) {
                x = 2;
                y += shelf + 2;
                shelf = 0;
            }
            g.x = x;
            g.y = y;
            x += g.w + 2;
            shelf = std::max(shelf, g.h);
        }
        out->pageWidth = pageWidth;
        // The height is the smallest power of two that holds the last shelf and its gap: y = 40
        // with a 20-pixel shelf needs 62 and gets 64.
        out->pageHeight = 1;
        while (out->pageHeight < y + shelf + 2) out->pageHeight *= 2;
        out->rgba.assign(size_t(out->pageWidth) * size_t(out->pageHeight) * 4, 0);
        // Blank pixels are white too, so filtering at a glyph's edge blends only the alpha and
        // brings in no dark fringe.
        for (size_t p = 0; p < out->rgba.size(); p += 4) out->rgba[p] = out->rgba[p + 1] = out->rgba[p + 2] = 255;
        for (size_t i = 0; i < out->glyphs.size(); ++i) {
            const RasterGlyph& g = out->glyphs[i];
            const Bitmap& b = bitmaps[i];
            for (int r = 0; r < b.h; ++r)
                for (int c = 0; c < b.w; ++c)
                    out->rgba[(size_t(g.y + r) * size_t(out->pageWidth) + size_t(g.x + c)) * 4 + 3] =
                        b.a[size_t(r) * size_t(b.w) + size_t(c)];
        }
        ok = true;
    } while (false);
    // The face belongs to the library, so it is closed first; it is still null when opening
    // failed.
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return ok;
}

}  // namespace kngw
