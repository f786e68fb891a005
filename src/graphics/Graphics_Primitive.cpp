// The draw colour, clears, shapes and user primitives.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Error_Raise.h"
#include "core/Prefault.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"

// Turns shapes and user primitives into coloured vertices in the shared batch, and also handles
// the draw colour, clears and pixel read-back. Shapes reserve their vertices through GR_AllocVerts
// with the white texture, fill them at the current draw depth, and draw nothing if the reservation
// returns null. Most shape calls without a colour argument forward g_DrawColour to the coloured
// variant. User primitives instead collect in one static buffer: Begin resets it and picks the
// texture, the vertex calls append, and End copies the whole primitives into the batch. Clears
// bypass the batch, so they flush it first.
uint32_t g_DrawColour = 0xFF000000u;
// Must equal the top byte of g_DrawColour; GR_SetColour and GR_SetAlpha both keep the two in step.
int g_DrawAlpha = 255;

namespace {

constexpr float kOffsetX = 1.0f, kOffsetY = 1.0f;  // pixel offset
// Small shift that moves whole coordinates off exact pixel boundaries: a point at 10 is sent as
// 10.01.
constexpr float kShift = 0.01f;                    // offset x 0.01

using V16 = Vertex_PosColour;
using V24 = Vertex_PosColourUV;

// Stays a multiple of 4 from 4 to 64, because rounded rectangles split the table into quarters.
int s_circlePrecision = 24;
// Room for the highest precision, 64, plus the closing point.
float s_circle[65][2];
bool s_circleBuilt = false;
bool (*s_clearTarget)(ClearTargetInfo*) = nullptr;

void BuildCircle() {
    // Runs up to and including the precision, so the last entry closes the circle and drawers can
    // read entry k + 1 without wrapping. At 24 points, entry 6 is a quarter turn, about (0, 1).
    for (int k = 0; k <= s_circlePrecision; ++k) {
        const double a = 2.0 * 3.14159265358979323846 * k / s_circlePrecision;
        s_circle[k][0] = float(std::cos(a));
        s_circle[k][1] = float(std::sin(a));
    }
    s_circleBuilt = true;
}

CDeviceTexture* White() {
    TextureTableEntry* e = GR_Texture_Find(g_WhiteTexture);
    // A missing white texture gives null, which is passed on to the allocator as the texture.
    return e ? e->texture : nullptr;
}

// Replaces the top byte of the colour with the draw alpha, so alpha bits in a shape's colour
// argument have no effect.
uint32_t WithAlpha(uint32_t colour) { return uint32_t(g_DrawAlpha) << 24 | (colour & 0xFFFFFF); }

inline void P16(V16* v, float x, float y, uint32_t c) {
    v->x = x;
    v->y = y;
    v->z = g_DrawDepth;
    v->colour = c;
}
inline void P24(V24* v, float x, float y, uint32_t c) {
    v->u = 0;
    v->v = 0;
    v->colour = c;
    v->x = x;
    v->y = y;
    v->z = g_DrawDepth;
}

// Kind numbers follow the counts in GR_Primitive_End: 1 points, 2 separate lines, 3 a connected
// line, 4 separate triangles.
V16* Alloc16(int kind, int n) { return static_cast<V16*>(GR_AllocVerts(kind, White(), KN_VF_POSCOLOUR, n)); }
V24* Alloc24(int kind, int n) {
    return static_cast<V24*>(GR_AllocVerts(kind, White(), KN_VF_POSCOLOURUV, n));
}

// Moves a whole edge just past the pixel boundary: 20 becomes 20.01, while 20.5 stays as it is.
float NudgeWhole(float v) { return v == std::floor(v) ? v + 0.01f : v; }

// User primitive under construction.
struct UserPrimitive {
    int kind = 0;
    int texture = -1;
    // Borrowed pointer, read again for each vertex added, so the entry must outlive the building
    // of the primitive.
    const TPageEntry* entry = nullptr;
    float pageW = 1, pageH = 1;
    // The size is tied to the limit in AddVertex, which refuses vertices once count is above 1000.
    V24 verts[1001];
    int count = 0;
};
KN_STARTUP_WRITTEN UserPrimitive s_prim;

}  // namespace

// ---- Colour ----------------------------------------------------------------

uint32_t GR_MakeColour(int r, int g, int b) {
    // Channels are masked, not clamped, so 256 becomes 0. Red 255, green 128, blue 0 gives
    // 0x0080FF.
    return uint32_t(r & 255) | uint32_t(g & 255) << 8 | uint32_t(b & 255) << 16;
}
// The alpha bits of the argument are dropped; the current draw alpha stays in force.
void GR_SetColour(uint32_t colour) { g_DrawColour = (colour & 0xFFFFFF) | uint32_t(g_DrawAlpha) << 24; }
uint32_t GR_GetColour() { return g_DrawColour; }
uint32_t GR_AlphaToByte(float a) {
    // Written as a negated test so that NaN gives 0 too, along with zero and negative values.
    if (!(a > 0.0f)) return 0;
    if (a > 1.0f) a = 1.0f;
    // Truncates: 0.5 gives 127, so GR_GetAlpha then returns about 0.498 rather than 0.5.
    return uint32_t(a * 255.0f);
}
void GR_SetAlpha(float a) {
    g_DrawAlpha = int(GR_AlphaToByte(a));
    g_DrawColour = (g_DrawColour & 0xFFFFFF) | uint32_t(g_DrawAlpha) << 24;
}
float GR_GetAlpha() { return float(g_DrawAlpha) / 255.0f; }
uint32_t GR_ColourWithAlpha(uint32_t colour, uint32_t alphaByte) { return alphaByte << 24 | (colour & 0xFFFFFF); }
uint32_t GR_MergeColour(uint32_t a, uint32_t b, float t) {
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8) {
        const float ca = float((a >> s) & 255), cb = float((b >> s) & 255);
        // Blends one channel at a time, with t = 0 giving a and t = 1 giving b; channels 0 and 255
        // at 0.5 round to 128. The top byte of the result stays 0, so the caller must add alpha.
        out |= (uint32_t(std::lround(cb * t + ca * (1.0f - t))) & 255) << s;
    }
    return out;
}

// ---- Clears ----------------------------------------------------------------

void GR_SetClearTargetQuery(bool (*query)(ClearTargetInfo*)) { s_clearTarget = query; }

void GR_Draw_Clear(uint32_t colour) {
    // Vertices already batched belong before the clear; without this flush they would be drawn
    // over it.
    Graphics::Flush();
    ClearTargetInfo info{};
    bool narrowed = false;
    int vx = 0, vy = 0, vw = 0, vh = 0;
    if (s_clearTarget && s_clearTarget(&info) && info.surface) {
        Graphics::GetViewport(&vx, &vy, &vw, &vh);
        // Widens just a viewport that covers the surface exactly, and just when the texture
        // differs in size. A viewport set to part of the surface is left alone.
        if (vx == 0 && vy == 0 && vw == info.surfaceWidth && vh == info.surfaceHeight &&
            (info.textureWidth != info.surfaceWidth || info.textureHeight != info.surfaceHeight)) {
            // Adds one pixel to the right and bottom, within the texture. A 100 by 50 surface in a
            // 128 by 64 texture is cleared over 101 by 51.
            Graphics::SetViewport(0, 0, std::min(info.textureWidth, info.surfaceWidth + 1),
                                  std::min(info.textureHeight, info.surfaceHeight + 1));
            // Despite the name, this records that the viewport was widened and has to be put back
            // after the clear.
            narrowed = true;
        }
    }
    Graphics::Clear(colour, 0, 3, 1.0f);
    if (narrowed) Graphics::SetViewport(vx, vy, vw, vh);
}

void GR_Draw_ClearAlpha(uint32_t colour, float alpha) {
    // Uses the alpha given here, not the draw alpha that shapes use.
    GR_Draw_Clear((colour & 0xFFFFFF) | GR_AlphaToByte(alpha) << 24);
}

// ---- Points and lines ------------------------------------------------------

void GR_Draw_PointColour(uint32_t colour, float x, float y) {
    V16* v = Alloc16(1, 1);
    if (v) P16(v, x + kOffsetX * kShift, y + kOffsetY * kShift, WithAlpha(colour));
}
void GR_Draw_Point(float x, float y) { GR_Draw_PointColour(g_DrawColour, x, y); }

void GR_Draw_LineColour(uint32_t c1, uint32_t c2, float x1, float y1, float x2, float y2) {
    V16* v = Alloc16(2, 2);
    if (!v) return;
    P16(v, x1 + kShift, y1 + kShift, WithAlpha(c1));
    P16(v + 1, x2 + kShift, y2 + kShift, WithAlpha(c2));
}
void GR_Draw_Line(float x1, float y1, float x2, float y2) {
    GR_Draw_LineColour(g_DrawColour, g_DrawColour, x1, y1, x2, y2);
}

void GR_Draw_LineWidthColour(uint32_t c1, uint32_t c2, float x1, float y1, float x2, float y2, float width) {
    x1 += kShift, y1 += kShift, x2 += kShift, y2 += kShift;
    const float L = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
    // A line without length has no direction to build a width from, and would divide by zero
    // below.
    if (L == 0.0f) return;
    // (-m, e) is half the width at right angles to the line. From (0, 0) to (10, 0) with width 4,
    // h is 2, m is 0 and e is 2, so the long edges lie 2 above and 2 below.
    const float h = width / 2, m = (y2 - y1) * h / L, e = (x2 - x1) * h / L;
    V16* v = Alloc16(4, 6);
    if (!v) return;
    const uint32_t a = WithAlpha(c1), b = WithAlpha(c2);
    // Two triangles share the diagonal from the first to the third corner; c1 stays at the start
    // and c2 at the end, so the colour blends along the line.
    P16(v + 0, x1 - m, y1 + e, a);
    P16(v + 1, x2 - m, y2 + e, b);
    P16(v + 2, x2 + m, y2 - e, b);
    P16(v + 3, x2 + m, y2 - e, b);
    P16(v + 4, x1 + m, y1 - e, a);
    P16(v + 5, x1 - m, y1 + e, a);
}
void GR_Draw_LineWidth(float x1, float y1, float x2, float y2, float width) {
    GR_Draw_LineWidthColour(g_DrawColour, g_DrawColour, x1, y1, x2, y2, width);
}

// ---- Triangles and rectangles ---------------------------------------------

void GR_Draw_TriangleColour(uint32_t c1, uint32_t c2, uint32_t c3, bool outline, float x1, float y1, float x2,
                            float y2, float x3, float y3) {
    const uint32_t a = WithAlpha(c1), b = WithAlpha(c2), c = WithAlpha(c3);
    x1 += kShift, y1 += kShift, x2 += kShift, y2 += kShift, x3 += kShift, y3 += kShift;
    if (outline) {
        V24* v = Alloc24(3, 4);
        if (!v) return;
        P24(v, x1, y1, a);
        P24(v + 1, x2, y2, b);
        P24(v + 2, x3, y3, c);
        // Repeats the first corner, since a connected line does not close by itself.
        P24(v + 3, x1, y1, a);
    } else {
        V24* v = Alloc24(4, 3);
        if (!v) return;
        P24(v, x1, y1, a);
        P24(v + 1, x2, y2, b);
        P24(v + 2, x3, y3, c);
    }
}
void GR_Draw_Triangle(bool outline, float x1, float y1, float x2, float y2, float x3, float y3) {
    GR_Draw_TriangleColour(g_DrawColour, g_DrawColour, g_DrawColour, outline, x1, y1, x2, y2, x3, y3);
}

void GR_Draw_Rectangle(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, bool outline, float x1, float y1,
                       float x2, float y2) {
    // A filled rectangle treats x2 and y2 as included pixels and so grows by a whole pixel; an
    // outline is just shifted by 0.01. Filling from 10 to 19 gives edges at 10 and 20.01.
    const float dx = outline ? kOffsetX * kShift : kOffsetX, dy = outline ? kOffsetY * kShift : kOffsetY;
    if (outline) x1 += dx, y1 += dy;
    const float right = x2 + dx, bottom = y2 + dy;
    const float left = std::min(x1, right), top = std::min(y1, bottom);
    const float maxX = NudgeWhole(std::max(x1, right)), maxY = NudgeWhole(std::max(y1, bottom));
    // Colours go to the sorted corners: c1 top left, then clockwise on screen.
    const uint32_t a = WithAlpha(c1), b = WithAlpha(c2), c = WithAlpha(c3), d = WithAlpha(c4);
    if (!outline) {
        V24* v = Alloc24(4, 6);
        if (!v) return;
        P24(v + 0, left, top, a);
        P24(v + 1, maxX, top, b);
        P24(v + 2, maxX, maxY, c);
        P24(v + 3, maxX, maxY, c);
        P24(v + 4, left, maxY, d);
        P24(v + 5, left, top, a);
        return;
    }
    V24* v = Alloc24(3, 5);
    if (!v) return;
    P24(v + 0, left, top, a);
    P24(v + 1, maxX, top, b);
    P24(v + 2, maxX, maxY, c);
    P24(v + 3, left, maxY, d);
    P24(v + 4, left, top, a);
    // Draws the four corners again as points, because line rasterisation can leave out the end
    // pixel of a segment.
    V24* p = Alloc24(1, 4);
    if (!p) return;
    P24(p + 0, left, top, a);
    P24(p + 1, maxX, top, b);
    P24(p + 2, maxX, maxY, c);
    P24(p + 3, left, maxY, d);
}
void GR_Draw_RectangleSimple(bool outline, float x1, float y1, float x2, float y2) {
    GR_Draw_Rectangle(g_DrawColour, g_DrawColour, g_DrawColour, g_DrawColour, outline, x1, y1, x2, y2);
}

// ---- Ellipses and rounded rectangles ---------------------------------------

void GR_SetCirclePrecision(int n) {
    n = std::max(n, 4);
    // Caps at 64, the table's limit, and otherwise rounds down to a multiple of 4: 30 becomes 28,
    // 3 becomes 4.
    n = n > 64 ? 64 : n - n % 4;
    s_circlePrecision = n;
    // Rebuilds at once, so that the table matches the new count before the next drawer reads it.
    BuildCircle();
}
int GR_GetCirclePrecision() { return s_circlePrecision; }

void GR_Draw_EllipseColour(uint32_t c1, uint32_t c2, bool outline, float x1, float y1, float x2, float y2) {
    if (!s_circleBuilt) BuildCircle();
    const int n = s_circlePrecision;
    const float cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
    // Absolute differences allow the corners of the bounding box to come in either order.
    const float rx = std::fabs(x1 - x2) / 2, ry = std::fabs(y1 - y2) / 2;
    const uint32_t centre = WithAlpha(c1), rim = WithAlpha(c2);
    if (outline) {
        // n + 1 points: the last table entry brings the line back to its start.
        V16* v = Alloc16(3, n + 1);
        if (!v) return;
        for (int k = 0; k <= n; ++k) P16(v + k, cx + s_circle[k][0] * rx, cy + s_circle[k][1] * ry, rim);
        return;
    }
    // The fan is written as separate triangles around the centre, 72 vertices at precision 24.
    V16* v = Alloc16(4, 3 * n);
    if (!v) return;
    for (int k = 0; k < n; ++k, v += 3) {
        P16(v, cx, cy, centre);
        P16(v + 1, cx + s_circle[k][0] * rx, cy + s_circle[k][1] * ry, rim);
        P16(v + 2, cx + s_circle[k + 1][0] * rx, cy + s_circle[k + 1][1] * ry, rim);
    }
}
void GR_Draw_Ellipse(bool outline, float x1, float y1, float x2, float y2) {
    GR_Draw_EllipseColour(g_DrawColour, g_DrawColour, outline, x1, y1, x2, y2);
}
void GR_Draw_CircleColour(uint32_t c1, uint32_t c2, bool outline, float x, float y, float r) {
    GR_Draw_EllipseColour(c1, c2, outline, x - r, y - r, x + r, y + r);
}
void GR_Draw_Circle(bool outline, float x, float y, float r) {
    GR_Draw_CircleColour(g_DrawColour, g_DrawColour, outline, x, y, r);
}

void GR_Draw_RoundRectColour(uint32_t c1, uint32_t c2, bool outline, float x1, float y1, float x2, float y2,
                             float rx, float ry) {
    if (!s_circleBuilt) BuildCircle();
    const int n = s_circlePrecision;
    const float l = std::min(x1, x2), r = NudgeWhole(std::max(x1, x2));
    const float t = std::min(y1, y2), b = NudgeWhole(std::max(y1, y2));
    const float cx = (l + r) / 2, cy = (t + b) / 2, w = r - l, h = b - t;
    // rx and ry are full widths of the corner ellipses, halved below, so they are limited to the
    // box size. At that limit the four arc centres meet and the shape becomes an ellipse.
    rx = std::min(rx, w);
    ry = std::min(ry, h);
    // Distance from the box centre to the arc centres: with width 100 and rx 20, ox is 40, and the
    // arcs reach 10 further to the edge.
    const float ox = w / 2 - rx / 2, oy = h / 2 - ry / 2;
    // Rim: bottom-right, bottom-left, top-left, top-right quarter arcs.
    float rim[64 + 5][2];
    int count = 0;
    const float centres[4][2] = {{cx + ox, cy + oy}, {cx - ox, cy + oy}, {cx - ox, cy - oy}, {cx + ox, cy - oy}};
    // Both ends of a quarter are included, so neighbouring arcs use the same table entry around
    // different centres. Joining those two points makes the straight side between the corners.
    for (int q = 0; q < 4; ++q)
        for (int k = q * n / 4; k <= (q + 1) * n / 4; ++k) {
            rim[count][0] = centres[q][0] + s_circle[k][0] * rx / 2;
            rim[count][1] = centres[q][1] + s_circle[k][1] * ry / 2;
            ++count;
        }
    // Closes the rim. Four arcs of n / 4 + 1 points and this one make n + 5, at most 69, which is
    // exactly the size of the array.
    rim[count][0] = rim[0][0];
    rim[count][1] = rim[0][1];
    ++count;  // n + 5 points
    const uint32_t centre = WithAlpha(c1), edge = WithAlpha(c2);
    if (outline) {
        V24* v = Alloc24(3, count);
        if (!v) return;
        for (int i = 0; i < count; ++i) P24(v + i, rim[i][0], rim[i][1], edge);
        return;
    }
    // One triangle per rim segment: at precision 24 there are 29 points, 28 triangles and 84
    // vertices.
    V24* v = Alloc24(4, 3 * (count - 1));
    if (!v) return;
    for (int i = 0; i + 1 < count; ++i, v += 3) {
        P24(v, cx, cy, centre);
        P24(v + 1, rim[i][0], rim[i][1], edge);
        P24(v + 2, rim[i + 1][0], rim[i + 1][1], edge);
    }
}
void GR_Draw_RoundRect(bool outline, float x1, float y1, float x2, float y2, float rx, float ry) {
    GR_Draw_RoundRectColour(g_DrawColour, g_DrawColour, outline, x1, y1, x2, y2, rx, ry);
}

// ---- Arrow, button, health bar ---------------------------------------------

void GR_Draw_Arrow(float x1, float y1, float x2, float y2, float size) {
    const float L = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
    if (L == 0.0f) return;
    GR_Draw_Line(x1, y1, x2, y2);
    // The head is never longer than the line; (a, b) is a vector of that length along its
    // direction.
    const float s = std::min(size, L), a = (x2 - x1) * s / L, b = (y2 - y1) * s / L;
    V24* v = Alloc24(4, 3);
    if (!v) return;
    const uint32_t c = g_DrawColour;
    // The base corners lie a third of the head's length to either side. For a line from (0, 0) to
    // (100, 0) and size 12, they are (88, 4) and (88, -4) before the shift, with the tip at (100,
    // 0).
    P24(v + 0, x2 - a - b / 3 + kShift, y2 - b + a / 3 + kShift, c);
    P24(v + 1, x2 + kShift, y2 + kShift, c);
    P24(v + 2, x2 - a + b / 3 + kShift, y2 - b - a / 3 + kShift, c);
}

void GR_Draw_Button(bool up, float x1, float y1, float x2, float y2) {
    const uint32_t white = WithAlpha(0xFFFFFF), grey = WithAlpha(0x808080);
    const uint32_t first = up ? white : grey, second = up ? grey : white;
    V24* v = Alloc24(4, 6);
    if (v) {
        // Two triangles split the button from top right to bottom left. Raised, the upper left
        // half is white and the lower right grey; pressed, they swap.
        P24(v + 0, x1 + kOffsetX, y1 + kOffsetY, first);
        P24(v + 1, x2 + kOffsetX, y1 + kOffsetY, first);
        P24(v + 2, x1 + kOffsetX, y2 + kOffsetY, first);
        P24(v + 3, x1 + kOffsetX, y2 + kOffsetY, second);
        P24(v + 4, x2 + kOffsetX, y1 + kOffsetY, second);
        P24(v + 5, x2 + kOffsetX, y2 + kOffsetY, second);
    }
    // The face in the draw colour goes on last and covers the middle, so the two halves show just
    // as a bevel.
    GR_Draw_RectangleSimple(false, x1 + 2, y1 + 2, x2 - 2, y2 - 2);
}

void GR_Draw_HealthBar(uint32_t back, uint32_t c0, uint32_t c50, uint32_t c100, int direction, bool showBack,
                       float x1, float y1, float x2, float y2, float amount, bool showBorder) {
    if (showBack) {
        GR_Draw_Rectangle(back, back, back, back, false, x1, y1, x2, y2);
        if (showBorder) GR_Draw_Rectangle(0, 0, 0, 0, true, x1, y1, x2, y2);
    }
    amount = std::clamp(amount, 0.0f, 100.0f);
    // An empty bar ends here, after any background and its border have been drawn.
    if (amount <= 0.0f) return;
    // Chooses the edge the bar grows from: 1 right, 2 top, 3 bottom, otherwise left. From 0 to 200
    // at amount 25, the default case ends the bar at 50.
    switch (direction) {
        case 1: x1 = x2 - (x2 - x1) * amount / 100; break;
        case 2: y2 = y1 + (y2 - y1) * amount / 100; break;
        case 3: y1 = y2 - (y2 - y1) * amount / 100; break;
        default: x2 = x1 + (x2 - x1) * amount / 100; break;
    }
    // Blends in two halves that meet at c50: amount 25 is midway between c0 and c50, amount 75
    // midway between c50 and c100.
    const uint32_t c = amount > 50 ? GR_MergeColour(c50, c100, (amount - 50) / 50) : GR_MergeColour(c0, c50, amount / 50);
    GR_Draw_Rectangle(c, c, c, c, false, x1, y1, x2, y2);
    if (showBorder) GR_Draw_Rectangle(0, 0, 0, 0, true, x1, y1, x2, y2);
}

// ---- User primitives -------------------------------------------------------

void GR_Primitive_Begin(int kind, intptr_t texture) {
    s_prim.kind = kind;
    // Starting again discards vertices of a primitive that was never ended.
    s_prim.count = 0;
    s_prim.entry = nullptr;
    s_prim.texture = -1;
    if (texture == -1) return;
    const TPageEntry* entry = nullptr;
    const int id = GR_Texture_ResolveReference(texture, &entry);
    if (entry) {
        TextureTableEntry* page = GR_Texture_Get(entry->texture, false, false, false, true);
        if (page) {
            s_prim.entry = entry;
            s_prim.texture = entry->texture;
            // The page size divides texture coordinates in AddVertex, so it is kept at 1 or more.
            s_prim.pageW = page->texWidth > 0 ? page->texWidth : 1;
            s_prim.pageH = page->texHeight > 0 ? page->texHeight : 1;
            return;
        }
    } else if (id >= 0 && GR_Texture_IsReady(id, false, false, false, true)) {
        s_prim.texture = id;
        return;
    }
    // Reached by an unusable page as well as a bad id. The primitive is left untextured, with its
    // kind already set and its count at zero.
    Error_Raise("Illegal texture supplied.");
}

namespace {
void AddVertex(float x, float y, float u, float v, uint32_t colour) {
    // Vertices after the 1001st are dropped silently, which keeps the write inside the buffer.
    if (s_prim.count > 1000) return;
    if (s_prim.entry) {
        const TPageEntry* e = s_prim.entry;
        // Maps 0 to 1 across the entry's area on its page. With cropWidth 64, x 128 and a page 256
        // wide, u = 0.5 becomes (32 + 128) / 256 = 0.625.
        u = (e->cropWidth * u + e->x) / s_prim.pageW;
        v = (e->cropHeight * v + e->y) / s_prim.pageH;
    }
    V24& vert = s_prim.verts[s_prim.count++];
    vert.u = u;
    vert.v = v;
    vert.colour = colour;
    vert.x = x;
    vert.y = y;
    // Depth is taken when the vertex is added, so changing it between vertices affects the later
    // ones.
    vert.z = g_DrawDepth;
}
}  // namespace

void GR_Primitive_Vertex(float x, float y) { AddVertex(x, y, 0, 0, g_DrawColour); }
void GR_Primitive_VertexColour(float x, float y, uint32_t colour, float alpha) {
    AddVertex(x, y, 0, 0, GR_ColourWithAlpha(colour, GR_AlphaToByte(alpha)));
}
void GR_Primitive_VertexTexture(float x, float y, float u, float v) { AddVertex(x, y, u, v, g_DrawColour); }
void GR_Primitive_VertexTextureColour(float x, float y, float u, float v, uint32_t colour, float alpha) {
    AddVertex(x, y, u, v, GR_ColourWithAlpha(colour, GR_AlphaToByte(alpha)));
}

void GR_Primitive_End() {
    const int n = s_prim.count;
    int prims = 0, used = 0;
    // Works out how many whole primitives the vertices make and how many vertices those use: 7
    // vertices of kind 4 give 2 triangles and 6 used.
    switch (s_prim.kind) {
        case 1: prims = n, used = n; break;
        case 2: prims = n / 2, used = prims * 2; break;
        case 3: prims = n - 1, used = n; break;
        case 4: prims = n / 3, used = prims * 3; break;
        case 5:
        case 6: prims = n - 2, used = n; break;
        default: return;
    }
    // Also catches an empty buffer, where the connected kinds compute a negative count.
    if (prims < 1) return;
    // Only whole primitives go to the batch: spare vertices of a list would
    // shift every later quad in the same batch.
    CDeviceTexture* tex = nullptr;
    if (s_prim.texture >= 0) {
        // Fetched again at the end, because Begin stored the texture id and not the device
        // texture.
        TextureTableEntry* e = GR_Texture_Get(s_prim.texture, false, false, false, true);
        tex = e ? e->texture : nullptr;
    }
    V24* v = static_cast<V24*>(GR_AllocVerts(s_prim.kind, tex, KN_VF_POSCOLOURUV, used));
    // The buffer already has the batch's vertex layout, so a plain copy is enough. The count is
    // not reset here; the next Begin does that.
    if (v) std::memcpy(v, s_prim.verts, sizeof(V24) * size_t(used));
}

// ---- Read-back -------------------------------------------------------------

bool GR_GetPixelColour(int x, int y, uint32_t* colour) {
    int sw = 0, sh = 0;
    GR_GetScreenSize(&sw, &sh);
    int w = 1, h = 1, format = 6;
    uint8_t* px = Graphics::ReadScreenPixels(sw, sh, x, y, &w, &h, &format);
    if (!px || w < 1 || h < 1) {
        // A buffer can come back with an unusable size, and it still has to be freed.
        if (px) KN_FREE(px);
        return false;
    }
    uint32_t c;
    // Copies the first four bytes instead of casting the pointer, which avoids alignment and
    // aliasing trouble.
    std::memcpy(&c, px, 4);
    KN_FREE(px);
    // The output may be null when the caller just wants to know whether the pixel can be read.
    if (colour) *colour = c;
    return true;
}

bool GR_GetPixel(int x, int y, RValue* result) {
    uint32_t c = 0;
    const bool ok = GR_GetPixelColour(x, y, &c);
    // The back buffer is read as 8-bit RGBA: its four bytes, red lowest, are
    // the colour with alpha on top, as an unsigned number.
    if (result) RValue_InitReal(result, ok ? double(c) : 0.0);
    return ok;
}

void GR_BuildCircleTable() {
    // Returns to 24 points whatever precision was set before.
    s_circlePrecision = 24;
    BuildCircle();
}
