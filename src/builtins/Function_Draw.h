// Sprite and surface builtins (draw_self, draw_sprite*, surfaces, pixel
// read-back, PNG saves).
#pragma once
#include <cstdint>

#include "core/RValue.h"

// A texel of a surface format as a script value: format 6 the little-endian
// 32-bit number, 11-13 a number, 9/10/14/15 an array of four reals. -1 (and
// the number 0) for any other format; a null texel gives 0.
int Pixel_ToValue(RValue* result, const uint8_t* texel, int format);

// Maps a game's file name into the save area, makes its folder and writes
// the RGBA pixels as PNG. False when the name is refused or the write fails.
bool Draw_SavePNG(const char* name, const uint8_t* pixels, int w, int h);

void Draw_ProvideBuiltins();
