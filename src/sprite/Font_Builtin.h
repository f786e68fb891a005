// The runner's built-in font data, generated at build time from DejaVu Sans
// (tools/fontgen): the font record of newer games' default font, and the
// 256 x 128 bitmap sheet with its cell table (code points 32..136) of older
// games' default font.
#pragma once
#include <cstdint>

#include "sprite/Font_Class.h"

extern const CFontKN::BuiltinRecord g_BuiltinFontRecord;
extern const uint8_t g_BuiltinBitmapRects[];  // 105 x {x, y, w, h}
extern const uint8_t g_BuiltinBitmapPng[];
extern const uint32_t g_BuiltinBitmapPngSize;
