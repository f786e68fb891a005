// Texture coordinates of texture-page entries for the *_get_uvs builtins.
#include "sprite/TexturePageUVs.h"

#include "core/ScriptArray.h"
#include "graphics/Graphics_Texture.h"

// Writes the full-page defaults first and overwrites them only when the entry and its page are
// found, so every return leaves eight valid values for the wrapper to copy into a script array.
void TexturePageUVs_Compute(const TPageEntry* e, double out[8]) {
    static const double kDefault[8] = {0, 0, 1, 1, 0, 0, 1, 1};
    for (int i = 0; i < 8; ++i) out[i] = kDefault[i];
    if (e == nullptr) return;
    const TextureTableEntry* page = GR_Texture_Find(e->texture);
    if (page == nullptr) return;
    const double iw = page->invTexWidth, ih = page->invTexHeight;
    out[0] = e->x * iw;
    out[1] = e->y * ih;
    out[2] = (e->x + e->width) * iw;
    out[3] = (e->y + e->height) * ih;
    out[4] = e->xOffset;
    out[5] = e->yOffset;
    // A crop of 50 in an untrimmed 200 gives 0.25; a zero untrimmed size gives 1 instead of a
    // division by zero.
    out[6] = e->untrimmedWidth != 0 ? double(e->cropWidth) / e->untrimmedWidth : 1.0;
    out[7] = e->untrimmedHeight != 0 ? double(e->cropHeight) / e->untrimmedHeight : 1.0;
}

void TexturePageUVs(RValue* result, const TPageEntry* entry) {
    double v[8];
    TexturePageUVs_Compute(entry, v);
    Array_MakeReals(result, 8, v);
}
