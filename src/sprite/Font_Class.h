// CFontKN: the font resource. A sorted table of glyph records (rectangle on
// the font's texture, advance, left offset, kerning pairs) plus the texture
// the rectangles lie on. Game-file fonts, TrueType fonts (glyphs rendered on
// demand into a glyph cache), sprite fonts and the two built-in fonts all end
// in this object. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct TPageEntry;
struct CDeviceTexture;
struct FT_FaceRec_;
struct FormView;

// One glyph, 16 bytes of little-endian 16-bit fields, followed by its
// kerning pairs {other code point, amount}. Game-file glyphs are read in
// place from the game data; the others are owned by their font.
struct FontGlyph {
    uint16_t ch;
    int16_t x, y;       // rectangle on the font texture; -1, -1: not in the glyph cache
    int16_t w, h;       // sprite fonts: w is the frame index
    int16_t shift;      // advance
    int16_t offset;     // pen to the rectangle's left edge
    int16_t kerningCount;
    const int16_t* Pairs() const { return reinterpret_cast<const int16_t*>(this + 1); }
    int16_t* Pairs() { return reinterpret_cast<int16_t*>(this + 1); }
};
static_assert(sizeof(FontGlyph) == 16, "FontGlyph is 16 bytes");

// Binary search of a glyph's pairs for the character before it; true with
// the amount when found.
bool FontGlyph_FindKerning(const FontGlyph* g, uint32_t previous, int* amount);

// Signed-distance-field effect settings of a font (or of one sequence text).
// Colours 0x00BBGGRR; distances in font pixels.
struct FontEffectParams {
    bool enabled = false;
    float thickness = 0;
    uint32_t coreColour = 0xFFFFFFFF;
    float coreAlpha = 1;
    bool glowEnable = false;
    float glowStart = 0, glowEnd = 32;
    uint32_t glowColour = 0xFFFFFFFF;
    float glowAlpha = 1;
    bool outlineEnable = false;
    float outlineDistance = 1;
    uint32_t outlineColour = 0xFFFFFFFF;
    float outlineAlpha = 1;
    bool dropShadowEnable = false;
    float dropShadowSoftness = 0, dropShadowOffsetX = 0, dropShadowOffsetY = 0;
    uint32_t dropShadowColour = 0xFF000000;
    float dropShadowAlpha = 1;
};

// One cell of a glyph cache, in least-recently-used order.
struct GlyphCacheSlot {
    GlyphCacheSlot* next;   // toward the tail
    GlyphCacheSlot* prev;   // toward the head
    FontGlyph* glyph;       // null: free
    int32_t x, y;           // top-left pixel inside the padding
    int32_t frame;          // frame of the last use
};

// The texture of a TrueType font: equal cells reused least recently used
// first; each glyph white with its coverage (or distance) in alpha.
struct GlyphCache {
    GlyphCacheSlot* head = nullptr;
    GlyphCacheSlot* tail = nullptr;
    CDeviceTexture* deviceTexture = nullptr;
    FT_FaceRec_* face = nullptr;
    int32_t texture = -1;
    int32_t cellCount = 0;
    int32_t cellWidth = -1, cellHeight = -1;
    int32_t textureWidth = 0, textureHeight = 0;
    int32_t padX = 2, padY = 2;
    bool sdf = false;
    int32_t spread = 8;
    uint8_t* pixels = nullptr;   // RGBA copy of the texture
    bool ownsPixels = false;

    bool Init(int width, int height, FT_FaceRec_* face, int spread);
    GlyphCacheSlot* AddGlyph(FontGlyph* g, int frame, bool antialias, float size);
    void Reset();
    void Free();
};

class CFontKN {
public:
    CFontKN();
    virtual ~CFontKN();
    CFontKN(const CFontKN&) = delete;
    CFontKN& operator=(const CFontKN&) = delete;

    void Clear();
    // Reads a FONT record at recordOffset of the game data (layout by the
    // file version: 16 and below the older one). False, with a console line,
    // when the record or its glyphs lie outside the image.
    bool LoadFromChunk(uint32_t recordOffset, const uint8_t* image, uint64_t imageSize, int fileVersion);
    void CreateFromFile(const char* fileName, bool bold, bool italic, int first, int last, float size);
    // A TrueType font from file bytes the font takes over (memory manager).
    void CreateFromBytes(const char* name, uint8_t* bytes, int count, float size, int first, int last);
    void CreateFromSprite(int sprite, const char* mapping, bool proportional, int separation);
    // Built-in fonts: a font record carried by the runner, or a rectangle
    // table {x, y, w, h} per code point of first..last on a texture.
    struct BuiltinGlyph {
        int16_t f[8];
        const int16_t* pairs;
    };
    struct BuiltinRecord {
        const char* name;
        int32_t size, bold, italic;
        uint32_t firstWord, last;
        float scaleX, scaleY;
        int32_t glyphCount;
        const BuiltinGlyph* glyphs;
        int32_t pairCount;
        uint32_t pngSize;
        const uint8_t* png;
    };
    void CreateFromBuiltin(const BuiltinRecord& record);
    void CreateFromGlyphRects(const uint8_t* rects, int first, int last, int texture);

    const FontGlyph* GetGlyph(uint32_t cp, int flag);
    int GetCharAdvance(uint32_t cp);
    int TextWidth(const uint32_t* text, float spacing);
    float TextWidthCount(const uint32_t* text, int count, float spacing);
    int TextHeight() const;

    // One line of code points (zero-terminated). Colours 0xBBGGRR, alpha
    // 0..1, angles in degrees.
    void Draw(const uint32_t* text, uint32_t colour, float x, float y, float alpha);
    void DrawText(const uint32_t* text, uint32_t colour, float x, float y, float alpha, float letterSpacing,
                  float wordGap);
    void DrawTransformed(const uint32_t* text, uint32_t colour, float x, float y, float xscale, float yscale,
                         float angle, float alpha);
    void DrawColour(const uint32_t* text, const uint32_t colours[4], float x, float y, float alpha);
    void DrawTransformedColour(const uint32_t* text, const uint32_t colours[4], float x, float y, float xscale,
                               float yscale, float angle, float alpha);

    // The page entry when there is one, else the plain texture id.
    intptr_t GetTexture() const;
    void FreeTexture();
    void EnableSDF(bool on);
    void SetSDFSpread(int spread);

    const char* GetName() const { return m_name ? m_name : ""; }
    float GetSize() const { return m_size; }
    bool IsBold() const { return m_bold; }
    bool IsItalic() const { return m_italic; }
    int GetFirst() const { return m_first; }
    int GetLast() const { return m_last; }
    bool IsSDFEnabled() const { return m_sdfEnabled; }
    int GetSDFSpread() const { return m_sdfSpread; }
    bool IsFreeType() const { return m_cacheSlots != nullptr; }

    // Fields (read by the text engine and the font builtins).
    char* m_name = nullptr;
    TPageEntry* m_pageEntry = nullptr;
    bool m_ownsPageEntry = false;
    int32_t m_alphaSize = 0;
    uint8_t* m_alphaBitmap = nullptr;
    FontGlyph** m_glyphs = nullptr;
    uint8_t* m_fileData = nullptr;
    GlyphCache m_cache;
    GlyphCacheSlot** m_cacheSlots = nullptr;
    int32_t m_fileSize = 0;
    float m_size = 12;
    int32_t m_ascenderOffset = 0;
    int32_t m_ascender = 0;
    int32_t m_sdfSpread = 8;
    FontEffectParams m_effects;
    int32_t m_charset = 0;
    int32_t m_antialias = 0;
    int32_t m_first = 32;
    int32_t m_last = 128;
    int32_t m_sprite = -1;
    int32_t m_pageWidth = 0;
    int32_t m_pageHeight = 0;
    int32_t m_lineHeight = 0;
    int32_t m_texture = -1;
    int32_t m_glyphCount = 0;
    float m_scaleX = 1, m_scaleY = 1;
    float m_texelPad = 0;
    bool m_bold = false, m_italic = false;
    bool m_valid = true;
    bool m_sdfEnabled = false;

private:
    void InitFields();
    void FreeOwnedGlyphs();
    bool InitFreeType();
    bool InitFace();
    void* m_glyphBlock = nullptr;  // one owned block of glyph records (built-in, sprite, rectangle fonts)
    bool m_glyphsOwnedEach = false;  // TrueType glyph records, one allocation each
    int LargestGlyphHeight() const;
    friend struct FontLineDraw;
};

// The FreeType library of the font table and the spread new fonts get.
extern int32_t g_FontDefaultSDFSpread;
extern bool g_FontAddAntialias;
FT_FaceRec_* Font_OpenFace(const uint8_t* bytes, size_t count);
