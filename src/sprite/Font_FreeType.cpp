// TrueType and OpenType fonts through FreeType: the library's start and end,
// building a font's glyph records from a face, and the glyph cache that
// renders glyphs on first use into cells of one texture reused least
// recently used first.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Texture.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"
#include "sprite/Font_Class.h"
#include "sprite/Font_Main.h"
#include "vm/Variable_BuiltIn.h"

namespace {

// The one library handle that all faces here are made from. Null means FreeType is not running,
// and the functions that need it test for that first.
FT_Library s_library = nullptr;
// Counts calls to FT_Render_Glyph, not glyphs: a distance field glyph that renders fully adds two.
int64_t s_renderCalls = 0;

// Rounds a 26.6 fixed point value up to whole pixels: 64 gives 1 and 65 gives 2. Negative values
// also round upward, so -100 (about -1.56 pixels) gives -1.
inline int Ceil64(FT_Pos v) { return int((v + 63) >> 6); }

}  // namespace

bool Font_FreeTypeStart() {
    // A new game load starts the library again: the previous one (and every
    // face made from it, already closed with the fonts) is released first.
    if (s_library) {
        // FT_Done_FreeType also destroys any face still open, so a font that kept one would be
        // left with a dangling pointer. Font_Init empties the font table before it calls this
        // function.
        FT_Done_FreeType(s_library);
        s_library = nullptr;
    }
    const FT_Error e = FT_Init_FreeType(&s_library);
    if (e) {
        g_pConsole->Output("Error while initialising FreeType %d\n", int(e));
        s_library = nullptr;
        return false;
    }
    FT_Int spread = 8;
    // The bsdf module makes distance fields from finished bitmaps, which is how AddGlyph uses it.
    // A failed query is only logged: g_FontDefaultSDFSpread keeps its value and the start still
    // counts as successful.
    const FT_Error pe = FT_Property_Get(s_library, "bsdf", "spread", &spread);
    if (pe) g_pConsole->Output("Couldn't get SDF spread value from FreeType %d\n", int(pe));
    else g_FontDefaultSDFSpread = spread;
    return true;
}

void Font_FreeTypeStop() {
    if (s_library) FT_Done_FreeType(s_library);
    s_library = nullptr;
}

// The spread is a property of the library's module and not of a font, so it affects later distance
// field renders of all faces. Cells already rendered keep their old pixels.
bool Font_FreeTypeSetSpread(int spread) {
    if (!s_library) return false;
    FT_Int v = spread;
    return FT_Property_Set(s_library, "bsdf", "spread", &v) == 0;
}

int64_t Font_FreeTypeRenderCalls() { return s_renderCalls; }

// FreeType does not copy the bytes, so the buffer must outlive the face. The caller owns the face
// and closes it with FT_Done_Face.
FT_FaceRec_* Font_OpenFace(const uint8_t* bytes, size_t count) {
    if (!s_library || !bytes) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(s_library, bytes, FT_Long(count), 0, &face)) return nullptr;
    return face;
}

// Stores the request and then leaves the work to InitFreeType; m_valid tells the caller whether
// the font can be used. A null name is stored as an empty string.
void CFontKN::CreateFromFile(const char* fileName, bool bold, bool italic, int first, int last, float size) {
    m_name = static_cast<char*>(KN_ALLOC(std::strlen(fileName ? fileName : "") + 1));
    std::strcpy(m_name, fileName ? fileName : "");
    m_size = size;
    m_bold = bold;
    m_italic = italic;
    // The range is clamped to 0..255, so -5 becomes 0 and 1000 becomes 255. InitFace applies it to
    // kerning only; glyph records are made for all codes below 0x10000.
    m_first = std::max(first, 0);
    m_last = std::min(last, 255);
    m_charset = 0;
    m_antialias = g_FontAddAntialias ? 3 : 0;
    m_valid = InitFreeType();
}

void CFontKN::CreateFromBytes(const char* name, uint8_t* bytes, int count, float size, int first, int last) {
    m_name = static_cast<char*>(KN_ALLOC(std::strlen(name ? name : "") + 1));
    std::strcpy(m_name, name ? name : "");
    m_size = size;
    m_first = std::max(first, 0);
    m_last = std::min(last, 255);
    m_antialias = g_FontAddAntialias ? 3 : 0;
    // The pointer is kept, not copied, because the face reads from this memory for as long as it
    // is open.
    m_fileData = bytes;
    m_fileSize = count;
    m_valid = bytes != nullptr && InitFace();
}

bool CFontKN::InitFreeType() {
    int n = 0;
    uint8_t* bytes = nullptr;
    // The save area is tried before the bundle, so a saved file hides a bundled one of the same
    // name. The bundle is also tried when the saved file exists but yields no bytes.
    if (LoadSave_SaveFileExists(m_name)) bytes = LoadSave_ReadSaveFile(m_name, &n);
    if (!bytes && LoadSave_BundleFileExists(m_name)) bytes = LoadSave_ReadBundleFile(m_name, &n);
    if (!bytes) {
        g_pConsole->Output("FreeType :: unable to find font file %s\n", m_name);
        return false;
    }
    m_fileData = bytes;
    m_fileSize = n;
    return InitFace();
}

// Shared by both ways of creating a font and needs m_fileData, m_fileSize, m_size and the range
// set beforehand. It measures the glyphs but renders none; pixels are made later by
// GlyphCache::AddGlyph.
bool CFontKN::InitFace() {
    uint8_t* bytes = m_fileData;
    const int n = m_fileSize;
    if (!s_library) {
        g_pConsole->Output("FreeType :: error = %08x(%d) :: Unable to open font file %s\n", 0u, 0, m_name);
        return false;
    }
    FT_Face face = nullptr;
    FT_Error e = FT_New_Memory_Face(s_library, bytes, n, 0, &face);
    if (e) {
        g_pConsole->Output("FreeType :: error = %08x(%d) :: Unable to open font file %s\n", unsigned(e), int(e),
                           m_name);
        return false;
    }
    // Stored at once, before the steps that can fail, so that GlyphCache::Free can close the face
    // after an early return.
    m_cache.face = face;
    // The size is in points as 26.6 fixed point, at 96 dpi; the 0 means the width equals the
    // height. Size 12 is passed as 768 and gives 16 pixels per em.
    e = FT_Set_Char_Size(face, 0, FT_F26Dot6(m_size * 64), 96, 96);
    if (e) {
        g_pConsole->Output("FreeType :: error = %08x(%d) :: Unable to set font pixel size\n", unsigned(e), int(e));
        return false;
    }
    e = FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    if (e) {
        g_pConsole->Output("FreeType :: error = %08x(%d) :: Unable to select unicode font character map\n",
                           unsigned(e), int(e));
        return false;
    }
    std::vector<FT_ULong> codes;
    int allCodes = 0;
    FT_UInt gi = 0;
    // FreeType reports the end of the map with glyph index 0. allCodes counts every mapped code,
    // while codes keeps those that fit the 16-bit ch field.
    for (FT_ULong c = FT_Get_First_Char(face, &gi); gi != 0; c = FT_Get_Next_Char(face, c, &gi)) {
        ++allCodes;
        if (c < 0x10000) codes.push_back(c);
    }
    // One extra place for the space record that goes in first.
    const int n2 = int(codes.size()) + 1;
    m_glyphs = static_cast<FontGlyph**>(KN_CALLOC(size_t(n2) * sizeof(FontGlyph*)));
    // Each record is a separate allocation, unlike a table held in one block, and has to be
    // released that way.
    m_glyphsOwnedEach = true;
    // Glyph 0: the space, never drawn.
    FontGlyph* space = static_cast<FontGlyph*>(KN_CALLOC(sizeof(FontGlyph)));
    space->ch = 32;
    if (FT_Load_Glyph(face, FT_Get_Char_Index(face, 32), FT_LOAD_DEFAULT) == 0)
        space->shift = int16_t(Ceil64(face->glyph->advance.x));
    m_glyphs[0] = space;
    m_glyphCount = 1;
    const bool kerning = FT_HAS_KERNING(face);
    std::vector<int16_t> pairs;
    pairs.reserve(128 * 2);
    const FT_Pos ascender = face->size->metrics.ascender;
    for (FT_ULong c : codes) {
        pairs.clear();
        const FT_UInt idx = FT_Get_Char_Index(face, c);
        // The pair search compares each code with all the others. The range keeps it to at most
        // 256 by 256 lookups, however large the font is.
        if (kerning && FT_ULong(m_first) <= c && c <= FT_ULong(m_last)) {
            for (FT_ULong o : codes) {
                if (o < FT_ULong(m_first) || o > FT_ULong(m_last)) continue;
                FT_Vector k{0, 0};
                // o is the left character and idx the right one. The pair is stored on the right
                // glyph as left code and rounded amount, which is what FontLineDraw::Kern
                // searches.
                if (FT_Get_Kerning(face, FT_Get_Char_Index(face, o), idx, FT_KERNING_DEFAULT, &k) == 0 && k.x != 0) {
                    pairs.push_back(int16_t(o));
                    pairs.push_back(int16_t(Ceil64(k.x)));
                }
            }
        }
        const size_t count = pairs.size() / 2;
        // The pairs sit directly behind the record, two 16-bit values or 4 bytes each, so 3 pairs
        // add 12 bytes.
        FontGlyph* g = static_cast<FontGlyph*>(KN_CALLOC(sizeof(FontGlyph) + count * 4));
        g->ch = uint16_t(c);
        // Marks the glyph as having no cell yet.
        g->x = g->y = -1;
        if (FT_Load_Glyph(face, idx, FT_LOAD_DEFAULT) == 0) {
            const FT_Glyph_Metrics& m = face->glyph->metrics;
            g->w = int16_t(Ceil64(m.width));
            // The height runs from the ascender line to the bottom of the glyph, so all glyphs can
            // share one quad top. Ascender 16, bearing 10 and height 12 give 16 - 10 + 12 = 18
            // pixels.
            g->h = int16_t(Ceil64(ascender - m.horiBearingY + m.height));
            g->shift = int16_t(Ceil64(face->glyph->advance.x));
            g->offset = int16_t(Ceil64(m.horiBearingX));
        }
        g->kerningCount = int16_t(count);
        if (count) std::memcpy(g->Pairs(), pairs.data(), count * 4);
        m_glyphs[m_glyphCount++] = g;
    }
    // Orders the records by code. The sort is stable, so the space made above stays ahead of the
    // face's own record for code 32.
    std::stable_sort(m_glyphs, m_glyphs + m_glyphCount,
                     [](const FontGlyph* a, const FontGlyph* b) { return a->ch < b->ch; });
    m_lineHeight = Ceil64(face->size->metrics.height);
    // Halves the texture while it would hold more than four times as many cells as there are codes
    // plus one. With 20 by 24 cells and 100 codes the limit is 404: 1024 holds 2184, 512 holds 546
    // and 256 holds 136, so 256 is used.
    int t = g_FontTexturePageSize > 0 ? g_FontTexturePageSize : 1024;
    const int cw = Ceil64(face->size->metrics.max_advance) + 4, ch = m_lineHeight + 4;
    if (cw > 0 && ch > 0)
        while (t > 1 && int64_t(t) * t / (int64_t(cw) * ch) > 4 * int64_t(1 + allCodes)) t /= 2;
    if (!m_cache.Init(t, t, face, m_sdfSpread)) return false;
    // One place per glyph record, in the same number as m_glyphs. FontLineDraw::Visible also reads
    // a non-null array as the sign of a cached font.
    m_cacheSlots = static_cast<GlyphCacheSlot**>(KN_CALLOC(size_t(m_glyphCount) * sizeof(GlyphCacheSlot*)));
    m_texture = m_cache.texture;
    m_texelPad = 0;
    return true;
}

bool GlyphCache::Init(int width, int height, FT_FaceRec_* f, int spr) {
    face = f;
    spread = spr;
    padX = padY = 2;
    texture = GR_Texture_Create(width, height, false, 0, 6);
    TextureTableEntry* e = GR_Texture_Find(texture);
    if (e == nullptr) {
        texture = -1;
        Error_Raise("Couldn't initialise glyph cache due to missing texture");
        return false;
    }
    deviceTexture = e->texture;
    textureWidth = width;
    textureHeight = height;
    // The cell size is unknown until a glyph has been rendered. AddGlyph then raises it and calls
    // Reset to lay out the cells.
    cellWidth = cellHeight = -1;
    // The cache keeps its own pixel copy; cells are copied to the device
    // texture's pixels when it has them, then uploaded.
    pixels = static_cast<uint8_t*>(KN_ALLOC(size_t(width) * size_t(height) * 4));
    ownsPixels = true;
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
        // White with zero alpha: coverage goes into alpha alone, and the white keeps filtered
        // glyph edges from darkening.
        pixels[i * 4 + 0] = pixels[i * 4 + 1] = pixels[i * 4 + 2] = 255;
        pixels[i * 4 + 3] = 0;
    }
    if (deviceTexture && deviceTexture->pixelBlock && deviceTexture->width == width &&
        deviceTexture->height == height) {
        std::memcpy(deviceTexture->pixelBlock, pixels, size_t(width) * size_t(height) * 4);
        Graphics::UploadTextureRect(deviceTexture, 0, 0, width, height);
    }
    return true;
}

// Clears each pointer as it goes, so a second call finds nothing to do. The face must be closed
// while the library still runs, hence before Font_FreeTypeStop.
void GlyphCache::Free() {
    for (GlyphCacheSlot* s = head; s;) {
        GlyphCacheSlot* n = s->next;
        KN_FREE(s);
        s = n;
    }
    head = tail = nullptr;
    cellCount = 0;
    if (face) FT_Done_Face(face);
    face = nullptr;
    if (ownsPixels) KN_FREE(pixels);
    pixels = nullptr;
    ownsPixels = false;
    deviceTexture = nullptr;
}

// Throws away all cells and lays out new ones for the current cell size. Quads already queued
// still point at the old cells, so they are flushed before anything can be overwritten.
void GlyphCache::Reset() {
    Graphics::Flush();
    for (GlyphCacheSlot* s = head; s;) {
        GlyphCacheSlot* n = s->next;
        if (s->glyph) s->glyph->x = s->glyph->y = -1;
        KN_FREE(s);
        s = n;
    }
    head = tail = nullptr;
    cellCount = 0;
    // Before the first successful render there is no size to divide by, so the list stays empty
    // and AddGlyph returns null.
    if (cellWidth <= 0 || cellHeight <= 0) return;
    const int stepX = cellWidth + 2 * padX, stepY = cellHeight + 2 * padY;
    // A 20 by 24 cell takes 24 by 28 with padding, so a 256 texture holds 10 * 9 = 90. A cell
    // larger than the texture still gets one slot, and AddGlyph clips what it writes.
    cellCount = std::max(1, (textureWidth / stepX) * (textureHeight / stepY));
    int x = padX, y = padY;
    for (int i = 0; i < cellCount; ++i) {
        GlyphCacheSlot* s = static_cast<GlyphCacheSlot*>(KN_CALLOC(sizeof(GlyphCacheSlot)));
        s->x = x;
        s->y = y;
        s->frame = -1;
        s->prev = tail;
        if (tail) tail->next = s;
        else head = s;
        tail = s;
        x += stepX;
        // In that example the cells of a row start at 2, 26 and so on up to 218. The next would be
        // 242, past 256 - 20 = 236, so the row wraps.
        if (x > textureWidth - cellWidth) {
            x = padX;
            y += stepY;
        }
    }
}

// Renders first and picks a cell afterwards, because the bitmap's size may force a new layout. The
// least recently used cell, at the tail, is then reused, and the glyph record gets its position
// and final measurements.
GlyphCacheSlot* GlyphCache::AddGlyph(FontGlyph* g, int frame, bool antialias, float) {
    if (!face) return nullptr;
    bool rendered = false;
    FT_GlyphSlot slot = face->glyph;
    int top = 0;
    if (FT_Load_Glyph(face, FT_Get_Char_Index(face, g->ch), FT_LOAD_DEFAULT) == 0) {
        ++s_renderCalls;
        rendered = FT_Render_Glyph(slot, antialias ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO) == 0;
        // The second pass turns the finished bitmap into a distance field in the same glyph slot,
        // so the plain render has to come first.
        if (rendered && sdf) {
            ++s_renderCalls;
            rendered = FT_Render_Glyph(slot, FT_RENDER_MODE_SDF) == 0;
        }
    }
    if (rendered) {
        // Pixels between the ascender line and the top of the glyph, 6 for ascender 16 and bearing
        // 10. A glyph that rises above the ascender is held at 0.
        top = std::max(0, Ceil64(face->size->metrics.ascender - slot->metrics.horiBearingY));
        const int needW = int(slot->bitmap.width), needH = top + int(slot->bitmap.rows);
        // Cells only grow. One larger glyph empties the whole cache, and the others are rendered
        // again when next needed. This must happen before a slot is taken, since Reset frees them
        // all.
        if (needW > cellWidth || needH > cellHeight) {
            cellWidth = std::max(cellWidth, needW);
            cellHeight = std::max(cellHeight, needH);
            Reset();
        }
    }
    // A glyph that fails before any cell exists stays out of the cache.
    if (tail == nullptr) return nullptr;
    GlyphCacheSlot* s = tail;
    // Moves the slot to the front as the most recently used. With a single cell head and tail are
    // the same and the links stay as they are.
    if (s != head) {
        tail = s->prev;
        tail->next = nullptr;
        s->prev = nullptr;
        s->next = head;
        head->prev = s;
        head = s;
    }
    if (s->glyph) {
        // If the cell was used in this frame, queued quads may still need its old pixels, so they
        // are drawn before it is overwritten.
        if (s->frame == frame) Graphics::Flush();
        s->glyph->x = s->glyph->y = -1;
    }
    s->glyph = g;
    g->x = int16_t(s->x);
    g->y = int16_t(s->y);
    // Clear the cell with its padding; every write is clipped to the texture.
    const int cx0 = std::max(0, s->x - padX), cy0 = std::max(0, s->y - padY);
    const int cx1 = std::min(textureWidth, s->x + cellWidth + padX);
    const int cy1 = std::min(textureHeight, s->y + cellHeight + padY);
    for (int y = cy0; y < cy1; ++y)
        for (int x = cx0; x < cx1; ++x) {
            uint8_t* p = pixels + (size_t(y) * size_t(textureWidth) + size_t(x)) * 4;
            p[0] = p[1] = p[2] = 255;
            p[3] = 0;
        }
    if (rendered) {
        const FT_Bitmap& bm = slot->bitmap;
        // The bitmap's size replaces the estimate from InitFace; a distance field is larger by its
        // spread. The offset still comes from the outline's bearing, and FontLineDraw::Inset makes
        // up the difference.
        g->w = int16_t(bm.width);
        g->shift = int16_t(Ceil64(slot->advance.x));
        g->offset = int16_t(Ceil64(slot->metrics.horiBearingX));
        g->h = int16_t(top + int(bm.rows));
        const int rows = std::min(int(bm.rows), cellHeight - top);
        for (int r = 0; r < rows; ++r) {
            const int y = s->y + top + r;
            if (y < 0 || y >= textureHeight) continue;
            // A negative pitch means the rows are stored bottom up. With 10 rows and pitch -8, the
            // top row starts at byte 72.
            const uint8_t* src = bm.buffer + (bm.pitch >= 0 ? ptrdiff_t(r) * bm.pitch
                                                             : ptrdiff_t(int(bm.rows) - 1 - r) * -bm.pitch);
            for (int c = 0; c < int(bm.width); ++c) {
                const int x = s->x + c;
                if (x < 0 || x >= textureWidth) break;
                uint8_t a = 0;
                // Brings each pixel format to 0..255. For one bit per pixel, column 10 is byte 1,
                // mask 0x20. Two-bit values are multiplied by 85 and four-bit values by 17, so
                // that 3 and 15 both reach 255.
                switch (bm.pixel_mode) {
                    case FT_PIXEL_MODE_MONO: a = (src[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0; break;
                    case FT_PIXEL_MODE_GRAY:
                    case FT_PIXEL_MODE_LCD:
                    case FT_PIXEL_MODE_LCD_V: a = src[c]; break;
                    case FT_PIXEL_MODE_GRAY2: a = uint8_t(((src[c >> 2] >> (6 - 2 * (c & 3))) & 3) * 85); break;
                    case FT_PIXEL_MODE_GRAY4: a = uint8_t(((src[c >> 1] >> (4 - 4 * (c & 1))) & 15) * 17); break;
                    default: a = 0; break;
                }
                pixels[(size_t(y) * size_t(textureWidth) + size_t(x)) * 4 + 3] = a;
            }
        }
    }
    if (deviceTexture) {
        // The device copy uses the same offsets as the cache's own, so it is written only when
        // both sizes match. Only the cell and its padding are copied and uploaded.
        if (deviceTexture->pixelBlock && deviceTexture->width == textureWidth &&
            deviceTexture->height == textureHeight && cx1 > cx0) {
            for (int y = cy0; y < cy1; ++y)
                std::memcpy(deviceTexture->pixelBlock + (size_t(y) * size_t(textureWidth) + size_t(cx0)) * 4,
                            pixels + (size_t(y) * size_t(textureWidth) + size_t(cx0)) * 4, size_t(cx1 - cx0) * 4);
            Graphics::UploadTextureRect(deviceTexture, cx0, cy0, cx1 - cx0, cy1 - cy0);
        }
    }
    return s;
}

// m_sdfEnabled steers the drawing and m_cache.sdf the rendering, so they are set together. A real
// change resets the cache, because the existing cells hold the other kind of pixels.
void CFontKN::EnableSDF(bool on) {
    if (!IsFreeType()) return;
    m_sdfEnabled = on;
    if (m_cache.sdf != on) {
        m_cache.sdf = on;
        m_cache.Reset();
    }
}

void CFontKN::SetSDFSpread(int spread) {
    if (!IsFreeType()) return;
    m_sdfSpread = spread;
    if (m_cache.spread != spread) {
        m_cache.spread = spread;
        // Plain bitmaps do not depend on the spread, so their cells are kept.
        if (m_cache.sdf) m_cache.Reset();
    }
}
