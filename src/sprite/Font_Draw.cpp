// Drawing one line of code points with a font: texture fonts append one
// glyph quad per visible glyph to the batch, sprite fonts draw one
// sprite frame per character. Plain, spaced, transformed and gradient forms.
#include <cmath>

#include "core/Colour.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Font_Class.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

// Pi / 180. Angles reach the transformed forms in degrees, while std::cos and std::sin take
// radians: 90 becomes about 1.5708.
constexpr float kDegToRad = 0.017453292f;

// Filled in once per line by FontLineDraw::Texture(). For a texture that is not on a page, ex, ey
// and pad stay 0, so GlyphUV reduces to the grown glyph rectangle times the texel size.
struct FontTexture {
    CDeviceTexture* device = nullptr;
    float tw = 1, th = 1;   // texel sizes
    float ex = 0, ey = 0;   // page entry position
    float pad = 0;          // texel pad on the texture side (page entries only)
};

using V = Vertex_PosColourUV;

// One glyph quad, TL, TR, BR, BL; false when the batch refuses.
bool EmitGlyph(const FontTexture& t, const float xs[4], const float ys[4], float u0, float v0, float u1, float v1,
               const uint32_t col[4]) {
    // Corners and colours share one order, so xs[k], ys[k] and col[k] must describe the same
    // corner. Callers stop the whole line when this returns false.
    return GR_EmitQuad(t.device, xs, ys, u0, v0, u1, v1, col);
}

// Texture coordinates of a glyph's rectangle grown by one pixel (and by the
// pad on a page entry).
void GlyphUV(const FontTexture& t, const FontGlyph* g, float* u0, float* v0, float* u1, float* v1) {
    *u0 = (t.ex + float(g->x - 1) - t.pad) * t.tw;
    *v0 = (t.ey + float(g->y - 1) - t.pad) * t.th;
    *u1 = (t.ex + float(g->x - 1 + g->w + 2) + t.pad) * t.tw;
    *v1 = (t.ey + float(g->y - 1 + g->h + 2) + t.pad) * t.th;
}

// Gradient corners of one glyph from the string's four corner colours.
void Gradient(const uint32_t c[4], float s, float adv, float total, uint32_t out[4]) {
    // a and b are how far along the string the glyph's left and right edges lie. With total 100, s
    // 20 and adv 10 they are 0.2 and 0.3. A string of zero width uses 0 for both instead of
    // dividing by zero.
    const double a = total != 0 ? double(s) / total : 0.0, b = total != 0 ? double(s + adv) / total : 0.0;
    out[0] = Colour_Merge(c[0], c[1], a);
    out[1] = Colour_Merge(c[0], c[1], b);
    // The bottom edge runs from c[3] on the left to c[2] on the right, because the corners go
    // clockwise from the top left. out[2] is the bottom right and therefore takes b, and out[3]
    // takes a.
    out[2] = Colour_Merge(c[3], c[2], b);
    out[3] = Colour_Merge(c[3], c[2], a);
}

}  // namespace

// The shared parts of the five routines.
struct FontLineDraw {
    // Borrowed from the calling method, which passes this; the helper lives only for that one
    // call.
    CFontKN* f;
    FontTexture tex;
    // Must succeed before Quad is called, since Quad reads tex. A page entry wins over a texture
    // of the font's own. False means there is nothing to draw from, and the callers then leave the
    // line undrawn.
    bool Texture() {
        int id = -1;
        if (f->m_pageEntry) {
            id = f->m_pageEntry->texture;
            tex.ex = f->m_pageEntry->x;
            tex.ey = f->m_pageEntry->y;
            tex.pad = f->m_texelPad;
        } else if (f->m_texture >= 0) {
            id = f->m_texture;
        } else {
            return false;
        }
        TextureTableEntry* e = GR_Texture_Get(id, false, false, false, true);
        if (!e) return false;
        tex.device = e->texture;
        // Reciprocal sizes, so GlyphUV turns texels into 0..1 coordinates with a multiplication.
        tex.tw = e->invTexWidth;
        tex.th = e->invTexHeight;
        return true;
    }
    // A TrueType glyph that could not be cached has nothing to draw.
    bool Visible(const FontGlyph* g) const {
        // A glyph without area, such as a space, emits no quad, but the caller still advances the
        // pen by its shift.
        if (int(g->w) * int(g->h) <= 0) return false;
        // m_cacheSlots is set by InitFace, so the test applies to cached fonts. There x = y = -1
        // is the mark that InitFace, GlyphCache::Reset and eviction in AddGlyph leave on a glyph
        // that has no cell.
        return !(f->m_cacheSlots && g->x == -1 && g->y == -1);
    }
    // A distance field bitmap reaches spread pixels beyond the outline on each side. Starting the
    // quad that much earlier keeps the outline itself where a plain glyph would have it.
    float Inset() const { return f->m_sdfEnabled ? float(f->m_sdfSpread) : 0.0f; }
    CSprite* Sprite() const { return f->m_sprite >= 0 ? Sprite_Data(f->m_sprite) : nullptr; }
    // The reference glyph quad at pen (x, y): the glyph's rectangle grown by
    // one pixel, moved left and up by the SDF inset, then by the texel pad.
    bool Quad(const FontGlyph* g, float x, float y, float sx, float sy, const uint32_t col[4]) const {
        const float i = Inset(), pad = f->m_texelPad;
        // With x 100, offset 2, width 10, sx 2 and no inset or pad, L is 100 + 4 - 1 = 103 and R
        // is 103 + 12 * 2 = 127. The 2 added to the width is the one pixel border on both sides.
        const float L = x + (float(g->offset) - i) * sx - 1 - pad, T = y - 1 - i - pad;
        const float R = L + pad + float(g->w + 2) * sx + pad, B = T + pad + float(g->h + 2) * sy + pad;
        const float xs[4] = {L, R, R, L}, ys[4] = {T, T, B, B};
        float u0, v0, u1, v1;
        GlyphUV(tex, g, &u0, &v0, &u1, &v1);
        return EmitGlyph(tex, xs, ys, u0, v0, u1, v1, col);
    }
    // Kerning before g: the pair's amount (unscaled), 0 without one.
    float Kern(const FontGlyph* prev, const FontGlyph* g) const {
        // Pairs are stored on the right-hand glyph and looked up by the character before it, the
        // layout InitFace builds. The first glyph of a line has no prev and gets 0. Callers
        // multiply the result by their own x scale.
        int amount = 0;
        if (prev && g->kerningCount > 0 && FontGlyph_FindKerning(g, prev->ch, &amount)) return float(amount);
        return 0;
    }
};

// Walks the zero-terminated code points with x as the pen, using the font's own scale. Texture
// fonts add kerning before a glyph and its shift after it; sprite fonts use the shift alone.
void CFontKN::Draw(const uint32_t* text, uint32_t colour, float x, float y, float alpha) {
    if (!text) return;
    FontLineDraw d{this, {}};
    const float sx = m_scaleX, sy = m_scaleY;
    y -= float(m_ascenderOffset) * sy;
    if (m_sprite >= 0) {
        CSprite* spr = d.Sprite();
        if (!spr) return;
        for (const uint32_t* p = text; *p; ++p) {
            const FontGlyph* g = GetGlyph(*p, 1);
            if (!g) continue;
            // Sprite fonts keep the frame number in g->w, so it is passed as the frame and not as
            // a width. A space draws nothing but still moves the pen.
            if (*p != 32) spr->Draw(colour, float(g->w), x + float(g->offset) * sx, y, sx, sy, 0, alpha);
            x += float(g->shift) * sx;
        }
        return;
    }
    if (!d.Texture()) return;
    uint32_t col[4];
    // Worked out once, because every glyph of the line uses the same four corner colours.
    GR_QuadColours(colour, alpha, col);
    const FontGlyph* prev = nullptr;
    for (const uint32_t* p = text; *p; ++p) {
        const FontGlyph* g = GetGlyph(*p, 1);
        if (!g) {
            // A code point without a glyph takes no room and also breaks the pair, so the next
            // glyph is not kerned against the one before the gap.
            prev = nullptr;
            continue;
        }
        // Kerning is added before the quad, so it moves this glyph and everything after it.
        x += d.Kern(prev, g) * sx;
        // An invisible glyph skips Quad and the loop goes on; a refused quad ends the line.
        if (d.Visible(g) && !d.Quad(g, x, y, sx, sy, col)) return;
        x += float(g->shift) * sx;
        prev = g;
    }
}

// Differs from Draw in its vertical anchor and in the extra spacing. letterSpacing and wordGap are
// added to the pen as given, without the font's scale.
void CFontKN::DrawText(const uint32_t* text, uint32_t colour, float x, float y, float alpha, float letterSpacing,
                       float wordGap) {
    if (!text) return;
    FontLineDraw d{this, {}};
    const float sx = m_scaleX, sy = m_scaleY;
    // With line height 20, ascender 16, ascender offset 0 and scale 1, the line moves down by 4.
    y += float(m_lineHeight - m_ascenderOffset - m_ascender) * sy;
    if (m_sprite >= 0) {
        CSprite* spr = d.Sprite();
        if (!spr) return;
        // The sprite's scaled origin is added once, before the loop, so it shifts the whole line.
        // An origin of (8, 8) at scale 1 adds 8 to both pen coordinates.
        x += float(spr->m_originX) * sx;
        y += float(spr->m_originY) * sy;
        for (const uint32_t* p = text; *p; ++p) {
            const FontGlyph* g = GetGlyph(*p, 1);
            if (!g) continue;
            if (*p != 32) spr->Draw(colour, float(g->w), x + float(g->offset) * sx, y, sx, sy, 0, alpha);
            x += float(g->shift) * sx + letterSpacing;
        }
        return;
    }
    if (!d.Texture()) return;
    uint32_t col[4];
    GR_QuadColours(colour, alpha, col);
    const FontGlyph* prev = nullptr;
    for (const uint32_t* p = text; *p; ++p) {
        const FontGlyph* g = GetGlyph(*p, 1);
        if (g) {
            x += d.Kern(prev, g) * sx;
            if (d.Visible(g) && !d.Quad(g, x, y, sx, sy, col)) return;
            x += float(g->shift) * sx;
        }
        // prev becomes null for a missing glyph, which stops kerning across it. The letter spacing
        // below is still added for that code point.
        prev = g;
        x += letterSpacing;
        // The gap comes on top of the space's own advance. With shift 5, letterSpacing 2, wordGap
        // 10 and scale 1, a space moves the pen by 17.
        if (*p == 32) x += wordGap;
    }
}

// Here sx and sy come from the caller and the font's own scale is not applied. Each glyph is laid
// out in local coordinates around the pen and then rotated to the screen by at().
void CFontKN::DrawTransformed(const uint32_t* text, uint32_t colour, float x, float y, float sx, float sy,
                              float angle, float alpha) {
    if (!text) return;
    FontLineDraw d{this, {}};
    // Below this angle the cosine and sine are exactly 1 and 0, so upright text is not skewed by
    // rounding. The flag also chooses how the pad is applied further down.
    const bool rotated = std::fabs(angle) >= 0.001f;
    const float a = angle * kDegToRad;
    const float cs = rotated ? std::cos(a) : 1.0f, sn = rotated ? std::sin(a) : 0.0f;
    // The pen moves along the rotated axes: x (cos, -sin), y (sin, cos).
    const float asc = -float(m_ascenderOffset) * sy;
    // Moves the pen along the rotated y axis, not straight up. At 90 degrees an asc of -4 changes
    // x by -4 and leaves y alone.
    x += asc * sn;
    y += asc * cs;
    // Captures x and y by reference, so it works from the current pen and must be called before
    // the pen advances. At 90 degrees the local point (10, 0) lands 10 pixels above the pen, so
    // the text runs up the screen.
    auto at = [&](float lx, float ly, float* ox, float* oy) {
        *ox = x + lx * cs + ly * sn;
        *oy = y - lx * sn + ly * cs;
    };
    auto advance = [&](float by) {
        x += by * cs;
        y -= by * sn;
    };
    if (m_sprite >= 0) {
        CSprite* spr = d.Sprite();
        if (!spr) return;
        for (const uint32_t* p = text; *p; ++p) {
            const FontGlyph* g = GetGlyph(*p, 1);
            if (!g) continue;
            if (*p != 32) {
                float px, py;
                at(float(g->offset) * sx, 0, &px, &py);
                spr->Draw(colour, float(g->w), px, py, sx, sy, angle, alpha);
            }
            advance(float(g->shift) * sx);
        }
        return;
    }
    if (!d.Texture()) return;
    uint32_t col[4];
    GR_QuadColours(colour, alpha, col);
    const float i = d.Inset(), pad = m_texelPad;
    const FontGlyph* prev = nullptr;
    for (const uint32_t* p = text; *p; ++p) {
        const FontGlyph* g = GetGlyph(*p, 1);
        // prev is kept here, so the next glyph is kerned against the last one that was found.
        if (!g) continue;
        advance(d.Kern(prev, g) * sx);
        if (d.Visible(g)) {
            // Offset, border and inset are all scaled here. With offset 2, width 10, both scales 2
            // and no inset, L is 2, T is -2 and R is 2 + 12 * 2 = 26.
            const float L = (float(g->offset) - 1 - i) * sx, T = -(1 + i) * sy;
            const float R = L + float(g->w + 2) * sx, B = T + float(g->h + 2) * sy;
            const float lx[4] = {L, R, R, L}, ly[4] = {T, T, B, B};
            float xs[4], ys[4];
            for (int k = 0; k < 4; ++k) at(lx[k], ly[k], &xs[k], &ys[k]);
            if (rotated) {
                // The pad moves the top corners up-left and the bottom ones
                // down-right in screen axes.
                for (int k = 0; k < 4; ++k) {
                    const float s = k < 2 ? -pad : pad;
                    xs[k] += s;
                    ys[k] += s;
                }
            } else {
                // Without rotation each side moves outward by the pad, to go with the pad GlyphUV
                // adds around the texture rectangle.
                xs[0] -= pad, xs[3] -= pad, xs[1] += pad, xs[2] += pad;
                ys[0] -= pad, ys[1] -= pad, ys[2] += pad, ys[3] += pad;
            }
            float u0, v0, u1, v1;
            GlyphUV(d.tex, g, &u0, &v0, &u1, &v1);
            if (!EmitGlyph(d.tex, xs, ys, u0, v0, u1, v1, col)) return;
        }
        advance(float(g->shift) * sx);
        prev = g;
    }
}

// s is the distance from the start of the string and x the pen on the screen. Gradient needs s and
// total in the same scale, which holds because both use the font's own scale here.
void CFontKN::DrawColour(const uint32_t* text, const uint32_t colours[4], float x, float y, float alpha) {
    if (!text) return;
    FontLineDraw d{this, {}};
    const float sx = m_scaleX, sy = m_scaleY;
    y -= float(m_ascenderOffset) * sy;
    const float total = float(TextWidth(text, 0));
    float s = 0;
    uint32_t c[4];
    if (m_sprite >= 0) {
        CSprite* spr = d.Sprite();
        if (!spr) return;
        for (const uint32_t* p = text; *p; ++p) {
            const FontGlyph* g = GetGlyph(*p, 1);
            if (!g) continue;
            const float adv = float(g->shift) * sx;
            if (*p != 32) {
                Gradient(colours, s, adv, total, c);
                const float px = x + float(g->offset) * sx - float(spr->m_originX) * sx;
                const float py = y - float(spr->m_originY) * sy;
                spr->DrawGeneral(g->w, c[0], c[1], c[2], c[3], 0, 0, float(spr->m_width), float(spr->m_height), px,
                                 py, sx, sy, 0, alpha);
            }
            x += adv;
            s += adv;
        }
        return;
    }
    if (!d.Texture()) return;
    const float i = d.Inset();
    const float y0 = y - 1 - i;
    const FontGlyph* prev = nullptr;
    for (const uint32_t* p = text; *p; ++p) {
        const FontGlyph* g = GetGlyph(*p, 1);
        if (!g) continue;
        x += d.Kern(prev, g) * sx;
        const float adv = float(g->shift) * sx;
        if (d.Visible(g)) {
            Gradient(colours, s, adv, total, c);
            const float gx = x + float(g->offset) - i - 1;
            // The source rectangle takes in the one pixel border. A 10 by 12 glyph at (5, 7) gives
            // l 4, t 6, w 12 and h 14.
            const float l = float(g->x - 1), t = float(g->y - 1), w = float(g->w + 2), h = float(g->h + 2);
            // For a page entry the rectangle stays relative to the entry, and the entry itself is
            // passed along. GlyphUV adds the entry's position by hand instead.
            if (m_pageEntry)
                GR_TPE_DrawGeneral(m_pageEntry, c[0], c[1], c[2], c[3], l, t, w, h, gx, y0, sx, sy, 0, alpha);
            else
                GR_Texture_DrawGeneral(m_texture, c[0], c[1], c[2], c[3], l, t, w, h, gx, y0, sx, sy, 0, alpha);
        }
        x += adv;
        s += adv;
        prev = g;
    }
}

// Combines the pen movement of DrawTransformed with the gradient of DrawColour. s grows by the
// unrotated advance, so the colours follow the text and not the screen axes.
void CFontKN::DrawTransformedColour(const uint32_t* text, const uint32_t colours[4], float x, float y, float sx,
                                    float sy, float angle, float alpha) {
    if (!text) return;
    FontLineDraw d{this, {}};
    const float a = angle * kDegToRad, cs = std::cos(a), sn = std::sin(a);
    const float asc = -float(m_ascenderOffset) * sy;
    x += asc * sn;
    y += asc * cs;
    auto at = [&](float lx, float ly, float* ox, float* oy) {
        *ox = x + lx * cs + ly * sn;
        *oy = y - lx * sn + ly * cs;
    };
    // TextWidth measures at the font's own scale, so the result is converted to sx. A width of 100
    // at m_scaleX 2 drawn with sx 3 becomes 150. A font scale of 0 uses the factor 1 to avoid the
    // division.
    const float total = float(TextWidth(text, 0)) * (m_scaleX != 0 ? sx / m_scaleX : 1.0f);
    float s = 0;
    uint32_t c[4];
    if (m_sprite >= 0) {
        CSprite* spr = d.Sprite();
        if (!spr) return;
        for (const uint32_t* p = text; *p; ++p) {
            const FontGlyph* g = GetGlyph(*p, 1);
            if (!g) continue;
            const float adv = float(g->shift) * sx;
            if (*p != 32) {
                Gradient(colours, s, adv, total, c);
                float px, py;
                // The sprite's origin is subtracted in local coordinates, before the rotation, so
                // that the shift turns with the text.
                at(float(g->offset) * sx - float(spr->m_originX) * sx, -float(spr->m_originY) * sy, &px, &py);
                spr->DrawGeneral(g->w, c[0], c[1], c[2], c[3], 0, 0, float(spr->m_width), float(spr->m_height), px,
                                 py, sx, sy, angle, alpha);
            }
            x += adv * cs;
            y -= adv * sn;
            s += adv;
        }
        return;
    }
    if (!d.Texture()) return;
    const float i = d.Inset();
    const FontGlyph* prev = nullptr;
    for (const uint32_t* p = text; *p; ++p) {
        const FontGlyph* g = GetGlyph(*p, 1);
        if (!g) continue;
        // Kerning has to follow the baseline too, so it is split over both axes in the same way as
        // the advance.
        const float k = d.Kern(prev, g) * sx;
        x += k * cs;
        y -= k * sn;
        const float adv = float(g->shift) * sx;
        if (d.Visible(g)) {
            Gradient(colours, s, adv, total, c);
            float gx, gy;
            at((float(g->offset) - 1 - i) * sx, -(1 + i) * sy, &gx, &gy);
            const float l = float(g->x - 1), t = float(g->y - 1), w = float(g->w + 2), h = float(g->h + 2);
            // Both calls take the angle in radians (a), while the sprite branch above passes it in
            // degrees. Mixing the two up would turn the glyphs against their baseline.
            if (m_pageEntry)
                GR_TPE_DrawGeneral(m_pageEntry, c[0], c[1], c[2], c[3], l, t, w, h, gx, gy, sx, sy, a, alpha);
            else
                GR_Texture_DrawGeneral(m_texture, c[0], c[1], c[2], c[3], l, t, w, h, gx, gy, sx, sy, a, alpha);
        }
        x += adv * cs;
        y -= adv * sn;
        s += adv;
        prev = g;
    }
}
