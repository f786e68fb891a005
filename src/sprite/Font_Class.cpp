// CFontKN: construction, the game-file record, glyph lookup, measuring,
// sprite fonts and the built-in fonts. Line drawing is in Font_Draw.cpp, the
// TrueType path and the glyph cache in Font_FreeType.cpp.
#include "sprite/Font_Class.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/UTF8.h"
#include "graphics/Graphics_Texture.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

// Builds a font as an array of glyph pointers in code point order, from a game-file record, a
// sprite's frames, a built-in record or a rectangle table, and answers lookups and measurements
// from it. GetGlyph is the one way in: the advance and width functions go through it, and it also
// renders glyphs into the cache on demand. Who owns the glyph records differs by source, and Clear
// relies on the ownership fields to free the right ones. LoadFromChunk clears the font first; the
// Create functions here do not, so they expect an empty font.
int32_t g_FontDefaultSDFSpread = 8;
bool g_FontAddAntialias = true;

namespace {

// Null becomes an empty string, so the result is always a separate block that Clear can free.
char* CopyText(const char* text) {
    if (text == nullptr) text = "";
    const size_t n = std::strlen(text);
    char* copy = static_cast<char*>(KN_ALLOC(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

bool ByCodePoint(const FontGlyph* a, const FontGlyph* b) { return a->ch < b->ch; }

TPageEntry* MakeOwnedEntry(int texture, int width, int height) {
    TPageEntry* e = static_cast<TPageEntry*>(KN_CALLOC(sizeof(TPageEntry)));
    e->width = e->cropWidth = e->untrimmedWidth = int16_t(width);
    e->height = e->cropHeight = e->untrimmedHeight = int16_t(height);
    e->texture = int16_t(texture);
    GR_TPE_Register(e);
    return e;
}

// Copies the bytes because the offset may be unaligned. Bounds are the caller's to check.
uint32_t Read32(const uint8_t* image, uint64_t off) {
    uint32_t v;
    std::memcpy(&v, image + off, 4);
    return v;
}

}  // namespace

// Needs the pairs in ascending order of the other code point. With no pairs hi starts at -1 and
// the loop is skipped; on a miss the amount is left untouched.
bool FontGlyph_FindKerning(const FontGlyph* g, uint32_t previous, int* amount) {
    int lo = 0, hi = g->kerningCount - 1;
    const int16_t* p = g->Pairs();
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        // Pairs are stored signed; without the cast a code point of 0x8000 or more would read as
        // negative and break the comparison.
        const uint32_t other = uint16_t(p[mid * 2]);
        if (other == previous) {
            *amount = p[mid * 2 + 1];
            return true;
        }
        if (other < previous) lo = mid + 1;
        else hi = mid - 1;
    }
    return false;
}

CFontKN::CFontKN() {
    InitFields();
    Clear();
}

CFontKN::~CFontKN() {
    Clear();
    m_cache.Free();
}

// Runs at construction only. Clear leaves the effects and the spread alone, so those outlast it.
void CFontKN::InitFields() {
    m_effects = FontEffectParams{};
    m_sdfSpread = g_FontDefaultSDFSpread;
    m_sprite = -1;
    m_texture = -1;
}

// Must run while m_glyphs and m_glyphCount are still intact, since records with an allocation each
// are reached through them. Game-file glyphs have neither form of ownership and are left in the
// image.
void CFontKN::FreeOwnedGlyphs() {
    if (m_glyphsOwnedEach && m_glyphs)
        for (int i = 0; i < m_glyphCount; ++i) KN_FREE(m_glyphs[i]);
    m_glyphsOwnedEach = false;
    KN_FREE(m_glyphBlock);
    m_glyphBlock = nullptr;
}

void CFontKN::Clear() {
    KN_FREE(m_name);
    m_name = nullptr;
    KN_FREE(m_fileData);
    m_fileData = nullptr;
    m_fileSize = 0;
    m_cache.Free();
    FreeOwnedGlyphs();
    KN_FREE(m_glyphs);
    m_glyphs = nullptr;
    m_glyphCount = 0;
    KN_FREE(m_cacheSlots);
    m_cacheSlots = nullptr;
    FreeTexture();
    KN_FREE(m_alphaBitmap);
    m_alphaBitmap = nullptr;
    m_alphaSize = 0;
    // A game-file entry points into the game data, so it is merely forgotten; an entry made by
    // MakeOwnedEntry is unregistered before its memory goes.
    if (m_ownsPageEntry && m_pageEntry) {
        GR_TPE_Unregister(m_pageEntry);
        KN_FREE(m_pageEntry);
    }
    m_pageEntry = nullptr;
    m_ownsPageEntry = false;
    m_scaleX = m_scaleY = 1;
    m_size = 12;
    m_ascenderOffset = m_ascender = 0;
    m_bold = m_italic = false;
    m_first = 32;
    m_last = 128;
    m_texelPad = 0;
    m_valid = true;
    m_sprite = -1;
    m_lineHeight = 0;
}

// The cache's references are dropped together with the id, so neither can reach the freed texture.
// With the id at -1 a second call frees nothing.
void CFontKN::FreeTexture() {
    if (m_texture >= 0) GR_Texture_Free(m_texture);
    m_texture = -1;
    m_cache.texture = -1;
    m_cache.deviceTexture = nullptr;
}

intptr_t CFontKN::GetTexture() const {
    if (m_pageEntry) return reinterpret_cast<intptr_t>(m_pageEntry);
    return m_texture;
}

int CFontKN::LargestGlyphHeight() const {
    int h = 0;
    for (int i = 0; i < m_glyphCount; ++i) h = std::max<int>(h, m_glyphs[i]->h);
    return h;
}

// Every offset is checked against the image before it is followed, with sums done in 64 bits so
// that a large offset cannot wrap round. Page entry and glyphs are used in place, so the image
// must outlive the font's use of them.
bool CFontKN::LoadFromChunk(uint32_t off, const uint8_t* image, uint64_t size, int version) {
    Clear();
    const bool newer = version > 16;
    // The fixed part runs up to and including the glyph count: 0x28 + 4 = 0x2C, with 16 more bytes
    // in the newer layout, 0x3C.
    const uint64_t fixed = newer ? 0x3C : 0x2C;
    auto fail = [&](const char* why) {
        g_pConsole->Output("FONT record at %u: %s\n", off, why);
        Clear();
        // Set after Clear, which turns m_valid back on.
        m_valid = false;
        return false;
    };
    if (image == nullptr || uint64_t(off) + fixed > size) return fail("runs past the end of the game data");
    auto text = [&](uint32_t at) -> const char* {
        // A string must also end inside the image; otherwise the font gets an empty name.
        if (at == 0 || at >= size || !std::memchr(image + at, 0, size_t(size - at))) return nullptr;
        return reinterpret_cast<const char*>(image + at);
    };
    const char* face = text(Read32(image, off + 4));
    m_name = CopyText(face ? face : "");
    const uint32_t sizeWord = Read32(image, off + 8);
    if (newer) {
        float f;
        std::memcpy(&f, &sizeWord, 4);
        // The newer layout stores the size as float bits and the sign is dropped: -12 gives 12.
        m_size = f < 0 ? -f : f;
    } else {
        m_size = float(int32_t(sizeWord));
    }
    m_bold = Read32(image, off + 0x0C) != 0;
    m_italic = Read32(image, off + 0x10) != 0;
    // Low 16 bits: first code point; next byte: charset; top byte: antialias plus one. A zero byte
    // leaves its field as it was. 0x03010020 gives first 32, charset 1, antialias 2.
    const uint32_t packed = Read32(image, off + 0x14);
    m_first = int32_t(packed & 0xFFFF);
    if ((packed >> 16) & 0xFF) m_charset = int32_t((packed >> 16) & 0xFF);
    if ((packed >> 24) & 0xFF) m_antialias = int32_t((packed >> 24) & 0xFF) - 1;
    m_last = int32_t(Read32(image, off + 0x18));
    const uint32_t entryOff = Read32(image, off + 0x1C);
    if (entryOff != 0) {
        // Odd offsets are refused because the 16-bit fields are read in place.
        if ((entryOff & 1) || uint64_t(entryOff) + sizeof(TPageEntry) > size)
            return fail("its texture-page entry lies outside the game data");
        m_pageEntry = reinterpret_cast<TPageEntry*>(const_cast<uint8_t*>(image) + entryOff);
        m_pageWidth = m_pageEntry->width;
        m_pageHeight = m_pageEntry->height;
    }
    std::memcpy(&m_scaleX, image + off + 0x20, 4);
    std::memcpy(&m_scaleY, image + off + 0x24, 4);
    uint64_t at = off + 0x28;
    int32_t lineHeight = 0;
    if (newer) {
        m_ascenderOffset = int32_t(Read32(image, at));
        m_ascender = int32_t(Read32(image, at + 4));
        const int32_t spread = int32_t(Read32(image, at + 8));
        m_sdfSpread = spread;
        m_sdfEnabled = spread > 0;
        lineHeight = int32_t(Read32(image, at + 12));
        at += 16;
    }
    const uint32_t count = Read32(image, at);
    at += 4;
    // The fixed-size check above guarantees at <= size, so the subtraction cannot wrap.
    if (uint64_t(count) * 4 > size - at) return fail("its glyph count runs past the end of the game data");
    m_glyphs = static_cast<FontGlyph**>(KN_CALLOC(size_t(count ? count : 1) * sizeof(FontGlyph*)));
    bool sorted = true;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t g = Read32(image, at + uint64_t(i) * 4);
        if ((g & 1) || uint64_t(g) + sizeof(FontGlyph) > size) return fail("a glyph lies outside the game data");
        FontGlyph* glyph = reinterpret_cast<FontGlyph*>(const_cast<uint8_t*>(image) + g);
        // The check before this one puts the record's end within the image, so the remaining size
        // is not negative here. Each pair takes 4 bytes.
        if (glyph->kerningCount < 0 ||
            uint64_t(glyph->kerningCount) * 4 > size - (uint64_t(g) + sizeof(FontGlyph)))
            return fail("a glyph's kerning pairs lie outside the game data");
        m_glyphs[i] = glyph;
        // Grows with each accepted glyph, so the count never covers an unfilled pointer.
        m_glyphCount = int32_t(i + 1);
        if (i > 0 && m_glyphs[i - 1]->ch > glyph->ch) sorted = false;
    }
    // Lookups are binary searches: a table out of order is put in order
    // rather than answering wrong glyphs.
    if (!sorted) std::stable_sort(m_glyphs, m_glyphs + m_glyphCount, ByCodePoint);
    // A stored line height of zero, or the older layout that has none, falls back to the tallest
    // glyph.
    m_lineHeight = lineHeight != 0 ? lineHeight : LargestGlyphHeight();
    return true;
}

// A missing code point is searched once more as 0x25AF, the hollow box; null comes back when that
// is missing too. The result may therefore carry another ch than the one asked for.
const FontGlyph* CFontKN::GetGlyph(uint32_t cp, int) {
    for (int pass = 0; pass < 2; ++pass) {
        int lo = 0, hi = m_glyphCount - 1;
        while (lo <= hi) {
            const int mid = (lo + hi) / 2;
            FontGlyph* g = m_glyphs[mid];
            if (g->ch == cp) {
                // Only fonts with a glyph cache have m_cacheSlots, which runs parallel to
                // m_glyphs. Glyphs without an area, such as a blank space, take no cell.
                if (m_cacheSlots && g->w > 0 && g->h > 0) {
                    if (g->x == -1 && g->y == -1) {
                        GlyphCacheSlot* s = m_cache.AddGlyph(g, g_FrameCount, m_antialias != 0, m_size);
                        m_cacheSlots[mid] = s;
                    }
                    // Stamps the use even when the glyph was already cached, as the slot's frame
                    // records its last use.
                    if (m_cacheSlots[mid]) m_cacheSlots[mid]->frame = g_FrameCount;
                }
                return g;
            }
            if (g->ch < cp) lo = mid + 1;
            else hi = mid - 1;
        }
        if (cp == 0x25AF) break;
        cp = 0x25AF;
    }
    return nullptr;
}

// Unscaled, unlike the text widths. On a cached font even this call can render the glyph.
int CFontKN::GetCharAdvance(uint32_t cp) {
    const FontGlyph* g = GetGlyph(cp, 0);
    return g ? g->shift : 0;
}

// The sum is cut to a whole number after every addition, so fractions do not build up: two glyphs
// of shift 5 at scale 1.5 give 7, then 14, where TextWidthCount gives 15. A character without a
// glyph still gets its spacing.
int CFontKN::TextWidth(const uint32_t* text, float spacing) {
    int w = 0;
    if (text == nullptr) return 0;
    for (const uint32_t* p = text; *p; ++p) {
        const FontGlyph* g = GetGlyph(*p, 0);
        if (g) w = int(float(w) + float(g->shift) * m_scaleX);
        if (p[1] != 0) w = int(float(w) + spacing);
    }
    return w;
}

float CFontKN::TextWidthCount(const uint32_t* text, int count, float spacing) {
    float w = 0;
    if (text == nullptr) return 0;
    for (int i = 0; i < count && text[i]; ++i) {
        const FontGlyph* g = GetGlyph(text[i], 0);
        if (g) w += float(g->shift) * m_scaleX;
        // Tests the text rather than the count, so stopping early includes the spacing after the
        // last counted character: 2 of "abc" adds it twice.
        if (text[i + 1] != 0) w += spacing;
    }
    return w;
}

int CFontKN::TextHeight() const { return int(float(m_lineHeight) * m_scaleY); }

void CFontKN::CreateFromSprite(int spriteIndex, const char* mapping, bool proportional, int separation) {
    CSprite* spr = Sprite_Data(spriteIndex);
    if (spr == nullptr || spr->m_frameCount <= 0 ||
        (spr->m_type == SPRITE_BITMAP && (spr->m_frameEntries == nullptr || spr->m_frameEntries[0] == nullptr) &&
         spr->m_textures == nullptr)) {
        m_valid = false;
        return;
    }
    m_name = CopyText(spr->m_name);
    m_sprite = spriteIndex;
    std::vector<uint32_t> cps;
    const char* p = mapping ? mapping : "";
    while (*p) cps.push_back(UTF8_DecodeChar(&p));
    // Characters beyond the last frame are dropped. A space among those counts as absent and is
    // appended below.
    const int mapped = std::min<int>(int(cps.size()), spr->m_frameCount);
    cps.resize(size_t(mapped));
    const bool hasSpace = std::find(cps.begin(), cps.end(), 32u) != cps.end();
    const int n = mapped + (hasSpace ? 0 : 1);
    if (!hasSpace) cps.push_back(32);
    m_glyphBlock = KN_CALLOC(size_t(n) * sizeof(FontGlyph));
    m_glyphs = static_cast<FontGlyph**>(KN_CALLOC(size_t(n) * sizeof(FontGlyph*)));
    FontGlyph* block = static_cast<FontGlyph*>(m_glyphBlock);
    // The lowest 16-bit value, so that even a negative advance, possible with a negative
    // separation, replaces it.
    int widest = -0x8000;
    bool anyOther = false;
    for (int j = 0; j < n; ++j) {
        FontGlyph* g = &block[j];
        g->ch = uint16_t(cps[size_t(j)]);
        // The frame index is stored before sorting, so each glyph keeps its frame wherever it ends
        // up in the table.
        g->w = int16_t(j);
        g->h = int16_t(spr->m_height);
        if (proportional) {
            float left = 0, right = float(spr->m_width);
            if (j < spr->m_frameCount) {
                if (spr->m_type == SPRITE_VECTOR) {
                    if (float* b = spr->GetFrameBounds(j)) {
                        left = b[0];
                        right = b[2];
                        KN_FREE(b);
                    }
                } else if (spr->m_frameEntries && spr->m_frameEntries[j]) {
                    const TPageEntry* e = spr->m_frameEntries[j];
                    // Trimmed pixels are left out of the advance: xOffset 3, cropWidth 10 and
                    // separation 2 give shift 13 - 3 + 2 = 12 and offset -3.
                    left = e->xOffset;
                    right = float(e->xOffset + e->cropWidth);
                }
            }
            g->shift = int16_t(int(right - left + float(separation)));
            g->offset = int16_t(int(-left));
        } else {
            g->shift = int16_t(int(float(spr->m_width) + float(separation)));
            g->offset = 0;
        }
        if (g->ch != 32) {
            widest = std::max<int>(widest, g->shift);
            anyOther = true;
        }
        m_glyphs[j] = g;
    }
    // The appended space advances as far as the widest character; with no
    // other character it keeps the sprite width plus separation.
    if (!hasSpace) {
        // Found through the block, where the appended space is last; this holds whatever order the
        // pointers are sorted into.
        FontGlyph* space = &block[n - 1];
        space->shift = int16_t(anyOther ? widest : int(float(spr->m_width) + float(separation)));
        if (proportional) space->offset = 0;
    }
    m_glyphCount = n;
    std::stable_sort(m_glyphs, m_glyphs + n, ByCodePoint);
    m_first = m_glyphs[0]->ch;
    m_last = m_first + n;
    m_lineHeight = LargestGlyphHeight();
}

// The glyphs are not sorted here, so the record must list them by ascending code point for
// GetGlyph to work.
void CFontKN::CreateFromBuiltin(const BuiltinRecord& r) {
    m_name = CopyText(r.name);
    m_size = float(r.size);
    m_bold = r.bold != 0;
    m_italic = r.italic != 0;
    m_first = int32_t(r.firstWord & 0xFFFF);
    if ((r.firstWord >> 16) & 0xFF) m_charset = int32_t((r.firstWord >> 16) & 0xFF);
    if ((r.firstWord >> 24) & 0xFF) m_antialias = int32_t((r.firstWord >> 24) & 0xFF) - 1;
    m_last = int32_t(r.last);
    m_scaleX = r.scaleX;
    m_scaleY = r.scaleY;
    const int n = std::max(0, r.glyphCount);
    // Records are packed with their pairs right behind them, where Pairs() looks: a glyph with 3
    // pairs takes 16 + 12 = 28 bytes. pairCount must cover the pairs of all glyphs or the copies
    // overrun the block.
    const size_t bytes = size_t(n) * sizeof(FontGlyph) + size_t(std::max(0, r.pairCount)) * 4;
    m_glyphBlock = KN_CALLOC(bytes ? bytes : 1);
    m_glyphs = static_cast<FontGlyph**>(KN_CALLOC(size_t(n ? n : 1) * sizeof(FontGlyph*)));
    uint8_t* at = static_cast<uint8_t*>(m_glyphBlock);
    for (int i = 0; i < n; ++i) {
        FontGlyph* g = reinterpret_cast<FontGlyph*>(at);
        std::memcpy(g, r.glyphs[i].f, sizeof(FontGlyph));
        if (g->kerningCount > 0) std::memcpy(g->Pairs(), r.glyphs[i].pairs, size_t(g->kerningCount) * 4);
        at += sizeof(FontGlyph) + size_t(std::max<int>(0, g->kerningCount)) * 4;
        m_glyphs[i] = g;
    }
    m_glyphCount = n;
    void* png = KN_ALLOC(r.pngSize);
    std::memcpy(png, r.png, r.pngSize);
    const int tex = GR_Texture_CreateFromImage(png, r.pngSize);
    // Without a texture the glyphs stay usable for measuring, while m_texture and the page entry
    // remain unset.
    if (const TextureTableEntry* e = GR_Texture_Find(tex)) {
        m_texture = tex;
        m_pageEntry = MakeOwnedEntry(tex, e->width, e->height);
        m_ownsPageEntry = true;
        m_pageWidth = e->width;
        m_pageHeight = e->height;
    }
    m_lineHeight = LargestGlyphHeight();
}

// The texture is referenced through the page entry but not stored in m_texture; the caller does
// that to make Clear free it. The code points are consecutive, so the table needs no sorting: 32
// to 136 makes 105 glyphs.
void CFontKN::CreateFromGlyphRects(const uint8_t* rects, int first, int last, int texture) {
    m_name = CopyText("debug");
    m_size = 10;
    m_antialias = 3;
    m_first = first;
    m_last = last;
    const int n = std::max(0, last - first + 1);
    m_glyphBlock = KN_CALLOC(size_t(n ? n : 1) * sizeof(FontGlyph));
    m_glyphs = static_cast<FontGlyph**>(KN_CALLOC(size_t(n ? n : 1) * sizeof(FontGlyph*)));
    FontGlyph* block = static_cast<FontGlyph*>(m_glyphBlock);
    for (int i = 0; i < n; ++i) {
        FontGlyph* g = &block[i];
        g->ch = uint16_t(first + i);
        g->x = rects[i * 4];
        g->y = rects[i * 4 + 1];
        g->w = rects[i * 4 + 2];
        g->h = rects[i * 4 + 3];
        g->shift = g->w;
        m_glyphs[i] = g;
    }
    m_glyphCount = n;
    m_lineHeight = LargestGlyphHeight();
    m_texelPad = 0.5f;
    m_pageEntry = MakeOwnedEntry(texture, 256, 128);
    m_ownsPageEntry = true;
    m_pageWidth = 256;
    m_pageHeight = 128;
}
