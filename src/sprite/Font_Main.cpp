// The font table and its chunk reader.
#include "sprite/Font_Main.h"
#include "core/AssetNames.h"

#include <cstdio>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/UTF8.h"
#include "game/Runner_Form.h"
#include "graphics/Graphics_Text.h"
#include "sprite/Font_Class.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

// The index is the font's id. A null entry is a font that was deleted or had no record, and it
// keeps the ids after it unchanged.
std::vector<CFontKN*> s_fonts;
// Runs parallel to s_fonts, with the same length and index. The strings come from CopyText and are
// released with KN_FREE.
std::vector<char*> s_names;

char* CopyText(const char* text) {
    const size_t n = std::strlen(text);
    char* c = static_cast<char*>(KN_ALLOC(n + 1));
    std::memcpy(c, text, n + 1);
    return c;
}

// Both lists end up with no slots at all, so ids start again from 0 and font pointers obtained
// earlier are dead.
void Empty() {
    AssetNames_Changed();
    for (size_t i = 0; i < s_fonts.size(); ++i) {
        delete s_fonts[i];
        KN_FREE(s_names[i]);
    }
    s_fonts.clear();
    s_names.clear();
}

// Runs make() into a new last slot; keeps it under "__newfont%d" when valid.
template <class Make>
int AppendFont(Make make) {
    const int index = int(s_fonts.size());
    CFontKN* f = new CFontKN();
    // The font is built outside the table, so a failed creation leaves no slot and no name behind.
    // The new id is the old table size; empty slots are not reused.
    make(f);
    if (!f->m_valid) {
        delete f;
        return -1;
    }
    char name[256];
    std::snprintf(name, sizeof name, "__newfont%d", index);
    s_fonts.push_back(f);
    s_names.push_back(CopyText(name));
    AssetNames_Changed();
    return index;
}

// Builds the UTF-8 text for consecutive code points, one per frame. A first of 48 with 10 frames
// gives "0123456789". A sprite that does not exist gives no characters.
std::string MappingFrom(int sprite, int first) {
    std::string m;
    const CSprite* s = Sprite_Data(sprite);
    const int frames = s ? s->m_frameCount : 0;
    for (int i = 0; i < frames; ++i) {
        char buf[8];
        const int n = UTF8_EncodeCharToBuffer(buf, uint32_t(first + i));
        m.append(buf, size_t(n));
    }
    return m;
}

// Adapts Font_Load to the chunk reader's signature by adding the bytecode version from the game's
// header.
bool LoadChunk(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    return Font_Load(payload, size, image, imageSize, g_GameForm.header.bytecodeVersion);
}

}  // namespace

void Font_Init() {
    // Fonts go before the library their faces came from.
    Empty();
    Font_FreeTypeStart();
}

// The payload is a count followed by that many 32-bit offsets into image, and each record starts
// with the offset of its name. Loading is all or nothing: one bad record empties the table and
// returns false.
bool Font_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize, int version) {
    Empty();
    // No chunk, or one too short for a count, means a game without fonts and is not an error.
    if (payload == nullptr || size < 4) return true;
    uint32_t count;
    std::memcpy(&count, payload, 4);
    // Done in 64 bits, since a count of 0x40000000 times 4 would wrap to 0 in 32. The check above
    // makes sure that size - 4 cannot go below zero.
    if (uint64_t(count) * 4 > uint64_t(size) - 4) {
        g_pConsole->Output("FONT chunk is truncated: %u fonts in %u bytes\n", count, size);
        return false;
    }
    // All slots exist from the start, so a record with offset 0 leaves a null entry and later
    // fonts keep their ids.
    s_fonts.assign(count, nullptr);
    s_names.assign(count, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t off;
        std::memcpy(&off, payload + 4 + size_t(i) * 4, 4);
        if (off == 0) continue;
        CFontKN* f = new CFontKN();
        uint32_t nameOff = 0;
        if (uint64_t(off) + 4 <= imageSize) std::memcpy(&nameOff, image + off, 4);
        // The name needs a terminator inside the image; otherwise the strlen in CopyText would run
        // past its end. A record outside the image leaves nameOff at 0 and ends up here as
        // unreadable.
        const char* name = (nameOff != 0 && nameOff < imageSize && std::memchr(image + nameOff, 0, imageSize - nameOff))
                               ? reinterpret_cast<const char*>(image + nameOff)
                               : nullptr;
        if (name == nullptr || !f->LoadFromChunk(off, image, imageSize, version)) {
            if (name == nullptr) g_pConsole->Output("Font %u has no readable name (record offset %u)\n", i, off);
            // f is not in the table yet, so Empty would not reach it.
            delete f;
            Empty();
            return false;
        }
        s_fonts[i] = f;
        s_names[i] = CopyText(name);
    }
    return true;
}

// Counts slots, including empty ones, so it is the upper bound for ids. Font_CountLive counts the
// fonts themselves.
int Font_Count() { return int(s_fonts.size()); }

bool Font_Exists(int index) { return Font_Data(index) != nullptr; }

CFontKN* Font_Data(int index) {
    // The sign is tested before the cast, because a negative id would turn into a huge size_t.
    if (index < 0 || size_t(index) >= s_fonts.size()) return nullptr;
    return s_fonts[size_t(index)];
}

// The string belongs to the table and is gone once the font is deleted or the table emptied, so
// callers must not keep or free it.
const char* Font_GetName(int index) {
    if (!Font_Exists(index) || s_names[size_t(index)] == nullptr) return "<undefined>";
    return s_names[size_t(index)];
}

// Compares case-sensitively and returns the lowest matching id, or -1.
int Font_Find(const char* name) {
    if (name == nullptr) return -1;
    for (size_t i = 0; i < s_fonts.size(); ++i)
        if (s_fonts[i] && s_names[i] && std::strcmp(s_names[i], name) == 0) return int(i);
    return -1;
}

// Appends to out without clearing it first.
void Font_GetIds(std::vector<int32_t>& out) {
    for (size_t i = 0; i < s_fonts.size(); ++i)
        if (s_fonts[i]) out.push_back(int32_t(i));
}

int Font_CountLive() {
    int n = 0;
    for (CFontKN* f : s_fonts) n += f != nullptr;
    return n;
}

int Font_AddFromFile(const char* fileName, bool bold, bool italic, int first, int last, float size) {
    return AppendFont([&](CFontKN* f) { f->CreateFromFile(fileName, bold, italic, first, last, size); });
}

int Font_AddSprite(int sprite, int first, bool proportional, int separation) {
    // The string is held in a local because the call below uses its c_str() pointer.
    const std::string m = MappingFrom(sprite, first);
    return Font_AddSpriteExt(sprite, m.c_str(), proportional, separation);
}

int Font_AddSpriteExt(int sprite, const char* mapping, bool proportional, int separation) {
    return AppendFont([&](CFontKN* f) { f->CreateFromSprite(sprite, mapping, proportional, separation); });
}

bool Font_ReplaceSprite(int font, int sprite, int first, bool proportional, int separation) {
    const std::string m = MappingFrom(sprite, first);
    return Font_ReplaceSpriteExt(font, sprite, m.c_str(), proportional, separation);
}

// Builds the new font completely before touching the old one, so a failure leaves the slot as it
// was. The id and an existing name are kept. An empty slot may be filled too, and then gets a
// generated name.
bool Font_ReplaceSpriteExt(int font, int sprite, const char* mapping, bool proportional, int separation) {
    if (font < 0 || size_t(font) >= s_fonts.size()) return false;
    CFontKN* f = new CFontKN();
    f->CreateFromSprite(sprite, mapping, proportional, separation);
    if (!f->m_valid) {
        delete f;
        return false;
    }
    // From here on, pointers to the old font are invalid. Deleting null is harmless when the slot
    // was empty.
    delete s_fonts[size_t(font)];
    s_fonts[size_t(font)] = f;
    if (s_names[size_t(font)] == nullptr) {
        char name[256];
        std::snprintf(name, sizeof name, "__newfont%d", font);
        s_names[size_t(font)] = CopyText(name);
        AssetNames_Changed();
    }
    return true;
}

bool Font_Delete(int index) {
    if (!Font_Exists(index)) return false;
    delete s_fonts[size_t(index)];
    // The slot stays as null instead of being erased, so that the other fonts keep their ids.
    s_fonts[size_t(index)] = nullptr;
    KN_FREE(s_names[size_t(index)]);
    s_names[size_t(index)] = nullptr;
    AssetNames_Changed();
    return true;
}

// The order matters: textures are released while the fonts still exist, then the fonts go, and the
// library their faces came from stops last.
void Font_Shutdown() {
    for (CFontKN* f : s_fonts)
        if (f) f->FreeTexture();
    Empty();
    Font_FreeTypeStop();
}

// Connects the fonts to the chunk loader and to the text drawing code. The text side reaches fonts
// through these operations, most of which simply forward to a CFontKN method and expect a non-null
// font.
void Font_InstallServices() {
    Chunk_SetReader("FONT", LoadChunk);
    TextFontOps o;
    o.fontAt = Font_Data;
    o.createDefault = Font_CreateDefault;
    o.destroy = [](CFontKN* f) { delete f; };
    o.charAdvance = [](CFontKN* f, uint32_t c) { return f->GetCharAdvance(c); };
    o.textWidth = [](CFontKN* f, const uint32_t* t, float s) { return f->TextWidth(t, s); };
    o.textWidthCount = [](CFontKN* f, const uint32_t* t, int n, float s) { return f->TextWidthCount(t, n, s); };
    o.textHeight = [](CFontKN* f) { return f->TextHeight(); };
    o.lineHeight = [](CFontKN* f) { return int(f->m_lineHeight); };
    o.scale = [](CFontKN* f, float* sx, float* sy) {
        *sx = f->m_scaleX;
        *sy = f->m_scaleY;
    };
    o.draw = [](CFontKN* f, const uint32_t* t, uint32_t c, float x, float y, float a) { f->Draw(t, c, x, y, a); };
    o.drawText = [](CFontKN* f, const uint32_t* t, uint32_t c, float x, float y, float a, float ls, float wg) {
        f->DrawText(t, c, x, y, a, ls, wg);
    };
    o.drawTransformed = [](CFontKN* f, const uint32_t* t, uint32_t c, float x, float y, float sx, float sy,
                           float angle, float a) { f->DrawTransformed(t, c, x, y, sx, sy, angle, a); };
    o.drawColour = [](CFontKN* f, const uint32_t* t, const uint32_t cs[4], float x, float y, float a) {
        f->DrawColour(t, cs, x, y, a);
    };
    o.drawTransformedColour = [](CFontKN* f, const uint32_t* t, const uint32_t cs[4], float x, float y, float sx,
                                 float sy, float angle, float a) {
        f->DrawTransformedColour(t, cs, x, y, sx, sy, angle, a);
    };
    o.sdfEnabled = [](CFontKN* f) { return f->m_sdfEnabled; };
    o.needsShadowPass = Font_NeedsShadowPass;
    o.beginSDF = Font_BeginSDFShader;
    o.endSDF = Font_EndSDFShader;
    o.shadowOffset = [](CFontKN* f, const FontEffectParams* p, float* x, float* y) {
        // Without parameters from the caller, the font's own effect settings apply.
        const FontEffectParams& e = p ? *p : f->m_effects;
        *x = e.dropShadowOffsetX;
        *y = e.dropShadowOffsetY;
    };
    GR_Text_SetFontOps(o);
}
