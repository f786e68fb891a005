// The built-in default font: the generated font record for games of the
// newer format, the generated bitmap sheet and its cell table for older ones.
#include "core/MemoryManager.h"
#include "graphics/Graphics_Texture.h"
#include "sprite/Font_Builtin.h"
#include "sprite/Font_Class.h"
#include "sprite/Font_Main.h"

#include <cstring>

CFontKN* Font_CreateDefault(bool newFormat) {
    CFontKN* f = new CFontKN();
    if (newFormat) {
        f->CreateFromBuiltin(g_BuiltinFontRecord);
        return f;
    }
    void* png = KN_ALLOC(g_BuiltinBitmapPngSize);
    std::memcpy(png, g_BuiltinBitmapPng, g_BuiltinBitmapPngSize);
    const int texture = GR_Texture_CreateFromImage(png, g_BuiltinBitmapPngSize);
    f->CreateFromGlyphRects(g_BuiltinBitmapRects, 32, 136, texture);
    // The sheet's texture is the font's to free.
    f->m_texture = texture;
    return f;
}
