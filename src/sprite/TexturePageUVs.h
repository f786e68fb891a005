// Texture coordinates of a texture-page entry as scripts see them: one
// function serves every *_get_uvs builtin (sprites, fonts, tile sets,
// texture handles).
#pragma once

struct RValue;
struct TPageEntry;

// The eight reals [left u, top v, right u, bottom v, x offset, y offset,
// crop width / untrimmed width, crop height / untrimmed height]; without a
// usable entry (null, or its page is not a live texture) [0, 0, 1, 1, 0, 0,
// 1, 1].
void TexturePageUVs_Compute(const TPageEntry* entry, double out[8]);
// The same as a new script array in result.
void TexturePageUVs(RValue* result, const TPageEntry* entry);
