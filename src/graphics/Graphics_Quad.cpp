// Textured quads from textures and texture-page entries.
#include <algorithm>
#include <cmath>

#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"

// Turns requests to draw textures and texture-page entries into quads of position, colour and
// texture coordinate, and hands them to the vertex batch. A draw fetches its texture or page,
// builds four colours, works out the corners and emits them; the page versions that use the crop
// rectangle correct or clip it first. The crop gives the size on screen while the page rectangle
// gives the texture coordinates, so the two may differ. Draw depth and the corner id switch are
// globals read as vertices are built, so they must be set before the call.
bool g_CornerIdEnabled = false;

namespace {

// Null until GR_SetActiveCameraIs3D stores a query. GR_TPE_DrawTiled tests the pointer before
// calling it, so null means that tiling is not switched off for a 3D camera.
bool (*s_cameraIs3D)() = nullptr;

using V = Vertex_PosColourUV;

// Scales 0..1 to a byte and drops the fraction, so 0.5 becomes 127.5 and then 127. The clamps come
// before the cast because converting an out-of-range or NaN float to an integer is undefined.
uint32_t AlphaByteTrunc(float alpha) {
    float a = alpha * 255.0f;
    if (!(a > 0.0f)) return 0;  // also NaN
    if (a > 255.0f) return 255;
    return uint32_t(a);
}

// Clamps like AlphaByteTrunc but rounds to the nearest byte, so 0.5 gives 128 instead of 127.
// Swapping the two changes the drawn alpha by one step.
uint32_t AlphaByteRound(float alpha) {
    float a = alpha * 255.0f;
    if (!(a > 0.0f)) return 0;
    if (a > 255.0f) return 255;
    return uint32_t(std::lround(a));
}

// Replaces the top byte of the colour with a. With the switch on, the corner number 0 to 3 is
// stored in bits 0 and 16, at the cost of the lowest bit of two colour channels.
void ColoursFromByte(uint32_t colour, uint32_t a, uint32_t out[4]) {
    const uint32_t base = a << 24 | (colour & 0xFFFFFFu);
    if (!g_CornerIdEnabled) {
        out[0] = out[1] = out[2] = out[3] = base;
        return;
    }
    // Both id bits are cleared first so that the additions below cannot carry into other bits.
    // White with a = 255 gives 0xFFFEFFFE, 0xFFFEFFFF, 0xFFFFFFFE and 0xFFFFFFFF.
    out[0] = base & ~0x00010001u;
    out[1] = out[0] + 1;
    out[2] = out[0] + 0x10000;
    out[3] = base | 0x00010001u;
}

// The index order is a contract with EmitQuad, which pairs index 0 with (u0, v0) and index 2 with
// (u1, v1). Corners filled in another order mirror or twist the image.
struct Corners {
    float x[4], y[4];  // TL, TR, BR, BL
};

// Corners of a quad whose top-left offset from the anchor is (l, t) and bottom
// right (r, b), rotated by theta about the anchor.
Corners Rotated(float ax, float ay, float l, float t, float r, float b, float theta, float threshold) {
    Corners c;
    const float dx[4] = {l, r, r, l}, dy[4] = {t, t, b, b};
    // Below the threshold the offsets are added unrotated and no sine or cosine is computed.
    // Callers that do not rotate pass theta 0 with threshold 1 to take this path.
    if (std::fabs(theta) < threshold) {
        for (int i = 0; i < 4; ++i) c.x[i] = ax + dx[i], c.y[i] = ay + dy[i];
        return c;
    }
    const float cs = std::cos(theta), sn = std::sin(theta);
    for (int i = 0; i < 4; ++i) {
        // With y growing downwards, a positive theta turns the quad counter-clockwise: the offset
        // (10, 0) at a quarter turn lands at (ax, ay - 10).
        c.x[i] = ax + dx[i] * cs + dy[i] * sn;
        c.y[i] = ay - dx[i] * sn + dy[i] * cs;
    }
    return c;
}

inline void Put(V* v, float x, float y, uint32_t col, float u, float vv) {
    v->u = u;
    v->v = vv;
    v->colour = col;
    v->x = x;
    v->y = y;
    v->z = g_DrawDepth;
}

// The most quads one request may hold: a batch's worth, as four vertices
// through the batch's quad indices or as six-vertex lists where a capture
// stands in.
int QuadsPerRequest() { return Graphics::GetMaxBatchVerts() / (GR_QuadTarget() ? 4 : 6); }

// n quads, each written by corners(k, four) as its four vertices: they go to
// the batch as they are, drawn through the quad indices of `split`, or (where
// a capture stands in) as the six vertices of the list that split names.
template <typename Corners4>
bool EmitQuads(CDeviceTexture* tex, int n, int split, Corners4&& corners) {
    if (AllocQuadsFn quads = GR_QuadTarget()) {
        V* v = static_cast<V*>(quads(tex, KN_VF_POSCOLOURUV, n, split));
        if (!v) return false;
        // k counts from 0 within this request. A caller that spreads its quads over several
        // requests has to add its own base, as GR_TPE_DrawTiled does.
        for (int k = 0; k < n; ++k) corners(k, v + 4 * k);
        return true;
    }
    V* v = static_cast<V*>(GR_AllocVerts(4, tex, KN_VF_POSCOLOURUV, 6 * n));
    if (!v) return false;
    for (int k = 0; k < n; ++k, v += 6) {
        // The callback fills four distinct corners. They go through a local array because the two
        // triangles of the list share two of them, which have to be written twice.
        V four[4];
        corners(k, four);
        for (int i = 0; i < 6; ++i) v[i] = four[Graphics::kQuadSplitOrder[split][i]];
    }
    return true;
}

// One quad with corners TL, TR, BR, BL over the texture rectangle (u0, v0) to
// (u1, v1), cut along the diagonal of `split`: TL-BR (0) or TR-BL (1).
bool EmitQuad(CDeviceTexture* tex, const Corners& c, float u0, float v0, float u1, float v1, const uint32_t col[4],
              int split = 0) {
    // The split changes only which corners form the two triangles, not the vertex order. It shows
    // when the corner colours differ or the quad is not a parallelogram, since values are
    // interpolated per triangle.
    return EmitQuads(tex, 1, split, [&](int, V* v) {
        Put(v + 0, c.x[0], c.y[0], col[0], u0, v0);
        Put(v + 1, c.x[1], c.y[1], col[1], u1, v0);
        Put(v + 2, c.x[2], c.y[2], col[2], u1, v1);
        Put(v + 3, c.x[3], c.y[3], col[3], u0, v1);
    });
}

// Ready texture entry for the texture members (requests a load when not).
TextureTableEntry* ReadyTexture(int id) {
    if (!GR_Texture_IsReady(id, false, false, false, true)) return nullptr;
    return GR_Texture_Find(id);
}

// Accepts a null entry and returns null for it, so callers test only the page before they touch
// the entry.
TextureTableEntry* PageOf(const TPageEntry* e) {
    if (!e) return nullptr;
    return GR_Texture_Get(e->texture, false, false, false, true);
}

// Writes into the entry itself, so the correction outlasts the draw. It has to run before PartUV,
// which divides by both crop sides.
void FixCrop(TPageEntry* e) {
    if (e->cropWidth == 0) e->cropWidth = 1;
    if (e->cropHeight == 0) e->cropHeight = 1;
}

// Clips a part (in untrimmed pixels) to an entry's crop rectangle: moves the
// anchor for a start inside the trimmed border and gives the part inside the
// crop (left/top relative to the crop). False when nothing is left.
bool ClipPart(const TPageEntry* e, float& left, float& top, float& width, float& height, float& x, float& y,
              float xscale, float yscale, float theta, float& w, float& h) {
    const float cs = std::cos(theta), sn = std::sin(theta);
    // left counts from the edge of the untrimmed image. With xOffset 4, left 0, width 10, xscale 2
    // and theta 0, the anchor moves 8 to the right, the width falls to 6 and left becomes 0, the
    // edge of the crop.
    if (left < e->xOffset) {
        const float d = e->xOffset - left;
        width -= d;
        x += cs * d * xscale;
        y -= sn * d * yscale;
        left = 0;
    } else {
        left -= e->xOffset;
    }
    if (top < e->yOffset) {
        const float d = e->yOffset - top;
        height -= d;
        x += sn * d * xscale;
        y += cs * d * yscale;
        top = 0;
    } else {
        top -= e->yOffset;
    }
    // Cuts the part at the far edge of the crop: crop width 20, left 15 and width 10 leave w = 5.
    // A start beyond that edge, or a part lying wholly in the near border, gives a value of zero
    // or less and so a false return.
    w = e->cropWidth < width + left ? e->cropWidth - left : width;
    h = e->cropHeight < height + top ? e->cropHeight - top : height;
    return w > 0 && h > 0;
}

// The texture rectangle of a clipped part: it starts inside the crop and maps
// through the page-to-crop ratio, so that nothing beyond the entry is sampled.
void PartUV(const TPageEntry* e, const TextureTableEntry* page, float left, float top, float w, float h, float& u0,
            float& v0, float& u1, float& v1) {
    // The page may hold the crop at another size. An entry 32 wide on the page with a crop width
    // of 64 gives rx = 0.5, so left = 10 starts 5 texels after e->x.
    const float rx = float(e->width) / e->cropWidth, ry = float(e->height) / e->cropHeight;
    u0 = (e->x + left * rx) * page->invTexWidth, u1 = u0 + w * rx * page->invTexWidth;
    v0 = (e->y + top * ry) * page->invTexHeight, v1 = v0 + h * ry * page->invTexHeight;
}

}  // namespace

// Public way into EmitQuad with split 0. The points come in the order TL, TR, BR, BL, and the
// colours are written unchanged, so alpha and corner ids are up to the caller.
bool GR_EmitQuad(CDeviceTexture* texture, const float xs[4], const float ys[4], float u0, float v0, float u1,
                 float v1, const uint32_t col[4]) {
    Corners c;
    for (int i = 0; i < 4; ++i) c.x[i] = xs[i], c.y[i] = ys[i];
    return EmitQuad(texture, c, u0, v0, u1, v1, col);
}

void GR_SetActiveCameraIs3D(bool (*query)()) { s_cameraIs3D = query; }

void GR_QuadColours(uint32_t colour, float alpha, uint32_t out[4]) {
    ColoursFromByte(colour, AlphaByteTrunc(alpha), out);
}

bool GR_Texture_Draw(int id, float x, float y) {
    TextureTableEntry* e = ReadyTexture(id);
    if (!e) return false;
    uint32_t col[4];
    // g_DrawAlpha is used as a byte value as it stands, without the scaling by 255 that the alpha
    // arguments of other draws get.
    ColoursFromByte(0xFFFFFF, uint32_t(g_DrawAlpha), col);
    Corners c = Rotated(x, y, 0, 0, e->width, e->height, 0, 1);
    // The image may fill only part of its texture, so the far coordinate is not simply 1: an image
    // 100 wide in a texture 128 wide ends at u = 0.78125.
    return EmitQuad(e->texture, c, 0, 0, e->width * e->invTexWidth, e->height * e->invTexHeight, col);
}

bool GR_TPE_Draw(TPageEntry* entry, float x, float y) {
    TextureTableEntry* page = PageOf(entry);
    if (!page) return false;
    FixCrop(entry);
    uint32_t col[4];
    ColoursFromByte(0xFFFFFF, uint32_t(g_DrawAlpha), col);
    // The trimmed border is put back as an offset: x = 100 with xOffset 4 starts the visible crop
    // at 104.
    Corners c = Rotated(x + entry->xOffset, y + entry->yOffset, 0, 0, entry->cropWidth, entry->cropHeight, 0, 1);
    return EmitQuad(page->texture, c, entry->x * page->invTexWidth, entry->y * page->invTexHeight,
                    (entry->x + entry->width) * page->invTexWidth, (entry->y + entry->height) * page->invTexHeight,
                    col);
}

// Stretches the entry's whole page rectangle over four free points, given as TL, TR, BR, BL. The
// crop size and trim offsets are not used, so FixCrop is not needed.
bool GR_TPE_DrawPos(TPageEntry* entry, uint32_t colour, float x1, float y1, float x2, float y2, float x3, float y3,
                    float x4, float y4, float alpha) {
    TextureTableEntry* page = PageOf(entry);
    if (!page) return false;
    uint32_t col[4];
    GR_QuadColours(colour, alpha, col);
    Corners c = {{x1, x2, x3, x4}, {y1, y2, y3, y4}};
    return EmitQuad(page->texture, c, entry->x * page->invTexWidth, entry->y * page->invTexHeight,
                    (entry->x + entry->width) * page->invTexWidth, (entry->y + entry->height) * page->invTexHeight,
                    col);
}

bool GR_Texture_DrawExt(int id, uint32_t colour, float xo, float yo, float x, float y, float xs, float ys,
                        float angle, float alpha) {
    TextureTableEntry* e = ReadyTexture(id);
    if (!e) return false;
    // An empty size becomes 8 by 8, stored in the table entry and so kept for later draws. The
    // quad then has an area and its coordinates end at 8 * 0.125 = 1.
    if (e->width == 0 || e->height == 0) {
        e->width = e->height = 8;
        e->texWidth = e->texHeight = 8;
        e->invTexWidth = e->invTexHeight = 0.125f;
    }
    // The origin is scaled along with the image so that it stays on (x, y). Width 32, xo 16 and xs
    // 2 give l = 32 and r = 32, a quad from x - 32 to x + 32. A negative scale swaps the sides and
    // mirrors the image.
    const float l = xo * xs, t = yo * ys;
    const float r = e->width * xs - l, b = e->height * ys - t;
    // One value serves all four corners, so corner ids are not written here even when the switch
    // is on.
    const uint32_t c1 = AlphaByteTrunc(alpha) << 24 | (colour & 0xFFFFFF);
    const uint32_t col[4] = {c1, c1, c1, c1};
    Corners c = Rotated(x, y, -l, -t, r, b, angle, 0.001f);
    return EmitQuad(e->texture, c, 0, 0, e->width * e->invTexWidth, e->height * e->invTexHeight, col);
}

bool GR_TPE_DrawExt(TPageEntry* entry, uint32_t colour, float xo, float yo, float x, float y, float xs, float ys,
                    float angle, float alpha) {
    TextureTableEntry* page = PageOf(entry);
    if (!page) return false;
    FixCrop(entry);
    // The origin counts from the untrimmed image, so the border is taken off before scaling: xo
    // 16, xOffset 4 and xs 2 put the left side 24 before x.
    const float l = (xo - entry->xOffset) * xs, t = (yo - entry->yOffset) * ys;
    const float r = entry->cropWidth * xs - l, b = entry->cropHeight * ys - t;
    uint32_t col[4];
    GR_QuadColours(colour, alpha, col);
    Corners c = Rotated(x, y, -l, -t, r, b, angle, 0.001f);
    return EmitQuad(page->texture, c, entry->x * page->invTexWidth, entry->y * page->invTexHeight,
                    (entry->x + entry->width) * page->invTexWidth, (entry->y + entry->height) * page->invTexHeight,
                    col);
}

bool GR_Texture_DrawPart(int id, uint32_t colour, float left, float top, float width, float height, float x,
                         float y, float xs, float ys, float angle, float alpha) {
    TextureTableEntry* e = ReadyTexture(id);
    if (!e) return false;
    const uint32_t c1 = AlphaByteTrunc(alpha) << 24 | (colour & 0xFFFFFF);
    const uint32_t col[4] = {c1, c1, c1, c1};
    // (x, y) is the top left of the part and also the point it turns about. Unlike the page
    // version, the part is not clipped to the image.
    Corners c = Rotated(x, y, 0, 0, width * xs, height * ys, angle, 0.001f);
    return EmitQuad(e->texture, c, left * e->invTexWidth, top * e->invTexHeight, (left + width) * e->invTexWidth,
                    (top + height) * e->invTexHeight, col);
}

bool GR_TPE_DrawPart(TPageEntry* entry, uint32_t colour, float left, float top, float width, float height,
                     float x, float y, float xs, float ys, float angle, float alpha) {
    TextureTableEntry* page = PageOf(entry);
    if (!page) return false;
    FixCrop(entry);
    float w, h;
    // A part that lies wholly in the trimmed border has nothing to show, which counts as a
    // finished draw and not as a failure.
    if (!ClipPart(entry, left, top, width, height, x, y, xs, ys, angle, w, h)) return true;
    float u0, v0, u1, v1;
    PartUV(entry, page, left, top, w, h, u0, v0, u1, v1);
    uint32_t col[4];
    GR_QuadColours(colour, alpha, col);
    Corners c = Rotated(x, y, 0, 0, w * xs, h * ys, angle, 0.001f);
    // Cut along the other diagonal: TL, TR, BL and TR, BR, BL.
    return EmitQuad(page->texture, c, u0, v0, u1, v1, col, 1);
}

bool GR_Texture_DrawGeneral(int id, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                            float width, float height, float x, float y, float xs, float ys, float angle,
                            float alpha) {
    TextureTableEntry* e = ReadyTexture(id);
    if (!e) return false;
    const uint32_t a = AlphaByteTrunc(alpha) << 24;
    // The colours belong to TL, TR, BR and BL in that order. Their own top bytes are dropped in
    // favour of the shared alpha.
    const uint32_t col[4] = {a | (c1 & 0xFFFFFF), a | (c2 & 0xFFFFFF), a | (c3 & 0xFFFFFF), a | (c4 & 0xFFFFFF)};
    Corners c = Rotated(x, y, 0, 0, width * xs, height * ys, angle, 0.0001f);
    return EmitQuad(e->texture, c, left * e->invTexWidth, top * e->invTexHeight, (left + width) * e->invTexWidth,
                    (top + height) * e->invTexHeight, col);
}

bool GR_TPE_DrawGeneral(TPageEntry* entry, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left,
                        float top, float width, float height, float x, float y, float xs, float ys, float angle,
                        float alpha) {
    TextureTableEntry* page = PageOf(entry);
    if (!page) return false;
    FixCrop(entry);
    float w, h;
    if (!ClipPart(entry, left, top, width, height, x, y, xs, ys, angle, w, h)) return true;
    float u0, v0, u1, v1;
    PartUV(entry, page, left, top, w, h, u0, v0, u1, v1);
    // Rounds where GR_TPE_DrawPart truncates, so alpha 0.5 is 128 here and 127 there.
    const uint32_t a = AlphaByteRound(alpha);
    uint32_t col[4];
    const uint32_t in[4] = {c1, c2, c3, c4};
    // Corner i takes only element i of the set made from its own colour, which gives it both its
    // own colour and its own corner id.
    for (int i = 0; i < 4; ++i) {
        uint32_t ids[4];
        ColoursFromByte(in[i], a, ids);
        col[i] = ids[i];
    }
    Corners c = Rotated(x, y, 0, 0, w * xs, h * ys, angle, 0.0001f);
    return EmitQuad(page->texture, c, u0, v0, u1, v1, col);
}

bool GR_Texture_DrawTiled(int id, bool tileH, bool tileV, uint32_t colour, float xo, float yo, float x, float y,
                          float xs, float ys, float areaX, float areaY, float areaW, float areaH, float alpha) {
    TextureTableEntry* e = ReadyTexture(id);
    if (!e) return false;
    // A tile less than a pixel wide, NaN or past the int range tiles nothing.
    const float fw = e->width * xs, fh = e->height * ys;
    if (!(fw >= 1.0f && fw < 2147483648.0f) || !(fh >= 1.0f && fh < 2147483648.0f)) return false;
    // Tiles advance by whole pixels: 32 at scale 1.05 is 33.6 and steps by 33. The test above
    // guarantees a step of at least 1, which the remainder in start and the loops below depend on.
    const int tw = int(fw), th = int(fh);
    const uint32_t c1 = AlphaByteRound(alpha) << 24 | (colour & 0xFFFFFF);
    auto start = [](float pos, int step, bool tiled, float area) {
        const long P = std::lround(pos);
        if (!tiled) return float(P);
        // Finds the last tile start before the area. For pos 10, step 32 and area 100, r goes 10,
        // -22, 10 and then 10 + 3 * 32 = 106, so the result is 74 and that tile covers 74 to 106.
        double r = double(P % step);
        if (r > 0) r -= step;
        r += step;  // at least once, then up to the area's start
        if (r < area) r += std::ceil((area - r) / step) * step;
        return float(r - step);
    };
    const float x0 = start(x, tw, tileH, areaX), y0 = start(y, th, tileV, areaY);
    const float uw = e->width * e->invTexWidth, vh = e->height * e->invTexHeight;
    const float ox = xo * xs, oy = yo * ys;
    for (float cx = x0;; cx += float(tw)) {
        if (tileH && !(areaX + areaW > cx)) break;
        for (float cy = y0;; cy += float(th)) {
            if (tileV && !(areaY + areaH > cy)) break;
            // Each tile is a request of its own, so a refusal part way returns false with the
            // earlier tiles already written.
            V* v = static_cast<V*>(GR_AllocVerts(6, e->texture, KN_VF_POSCOLOURUV, 4));
            if (!v) return false;
            // The quad keeps its full scaled size although the step is truncated, so a 33.6 wide
            // tile overlaps the next one by 0.6 and leaves no gap.
            const float l = cx - ox, t = cy - oy, r = cx + e->width * xs - ox, b = cy + e->height * ys - oy;
            Put(v + 0, l, t, c1, 0, 0);
            Put(v + 1, r, t, c1, uw, 0);
            Put(v + 2, r, b, c1, uw, vh);
            Put(v + 3, l, b, c1, 0, vh);
            if (!tileV) break;
        }
        if (!tileH) break;
    }
    return true;
}

bool GR_TPE_DrawTiled(TPageEntry* entry, bool tileH, bool tileV, uint32_t colour, float xo, float yo, float x,
                      float y, float xs, float ys, float alpha) {
    // The tiles repeat at whole multiples of the scale. A scale that is NaN
    // or past the int range spaces them nowhere: nothing is drawn.
    if (!(std::fabs(xs) < 2147483648.0f) || !(std::fabs(ys) < 2147483648.0f)) return true;
    // The strict bounds above keep both casts in range and keep abs away from the lowest int. 2.5
    // and -2.5 both give 2, while 0.9 gives 0 and ends the draw.
    const int ix = std::abs(int(xs)), iy = std::abs(int(ys));
    if (ix == 0 || iy == 0) return false;
    TextureTableEntry* page = PageOf(entry);
    if (!page) return false;
    FixCrop(entry);
    // Under a 3D camera both directions are switched off, so the entry is drawn once by
    // GR_TPE_DrawExt on the next line.
    if (g_Version2Header && s_cameraIs3D && s_cameraIs3D()) tileH = tileV = false;
    if (!tileH && !tileV) return GR_TPE_DrawExt(entry, colour, xo, yo, x, y, xs, ys, 0, alpha);
    const VisibleArea& va = g_VisibleArea;
    // In floats: a large scale times the width passes the int range.
    const float tw = float(entry->untrimmedWidth) * float(ix), th = float(entry->untrimmedHeight) * float(iy);
    if (tw <= 0 || th <= 0) return true;
    // A direction that is not tiled keeps a span of one tile, which makes its count below 1 and
    // leaves its coordinate unchanged.
    float spanX = tw, spanY = th;
    if (tileH) {
        // Two tiles are added because the start below can lie almost two tiles before the view. A
        // 640 wide view with tw 64 gives floor(10.98 + 2) = 12 tiles; starting just after -128
        // they still reach past 640.
        spanX = std::floor((tw - 1 + (va.right - va.left)) / tw + 2) * tw;
        x = std::fmod(x - va.left, tw) + va.left - tw;
    }
    if (tileV) {
        spanY = std::floor((th - 1 + (va.bottom - va.top)) / th + 2) * th;
        y = std::fmod(y - va.top, th) + va.top - th;
    }
    const int cols = int(spanX / tw), rows = int(spanY / th);
    if (cols <= 0 || rows <= 0) return true;
    uint32_t col[4];
    GR_QuadColours(colour, alpha, col);
    const float qw = entry->cropWidth * xs, qh = entry->cropHeight * ys;
    const float u0 = entry->x * page->invTexWidth, u1 = (entry->x + entry->width) * page->invTexWidth;
    const float v0 = entry->y * page->invTexHeight, v1 = (entry->y + entry->height) * page->invTexHeight;
    // Corners BL, TL, TR, BR cut along the diagonal BL-TR: the triangles BL,
    // TL, TR and TR, BR, BL, row by row.
    const int perRequest = QuadsPerRequest();
    int64_t tile = 0;
    // The product is taken in 64 bits because columns times rows can pass the int range. With 2500
    // tiles and 1000 per request, the requests hold 1000, 1000 and 500.
    for (int64_t left = int64_t(cols) * rows; left > 0;) {
        const int n = int(std::min<int64_t>(perRequest, left));
        const bool ok = EmitQuads(page->texture, n, 0, [&](int k, V* v) {
            // Numbers the tile across all requests, so rows carry on over a request boundary: with
            // 12 columns, tile 25 is column 1 of row 2.
            const int64_t at = tile + k;
            const int cx = int(at % cols), cy = int(at / cols);
            const float l = x + entry->xOffset * ix + cx * tw, t = y + entry->yOffset * iy + cy * th;
            const float r = l + qw, b = t + qh;
            // Colours follow the vertex order, so with corner ids on, number 0 is the bottom left
            // here and not the top left as in the single quads.
            Put(v + 0, l, b, col[0], u0, v1);
            Put(v + 1, l, t, col[1], u0, v0);
            Put(v + 2, r, t, col[2], u1, v0);
            Put(v + 3, r, b, col[3], u1, v1);
        });
        if (!ok) return false;
        tile += n;
        left -= n;
    }
    return true;
}

// The colours are written as given, including their top bytes, and the result of the vertex
// request is dropped.
void GR_DrawQuad(CDeviceTexture* texture, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float x1, float y1,
                 float x2, float y2, float x3, float y3, float x4, float y4, float u0, float v0, float u1, float v1) {
    const uint32_t col[4] = {c1, c2, c3, c4};
    Corners c = {{x1, x2, x3, x4}, {y1, y2, y3, y4}};
    EmitQuad(texture, c, u0, v0, u1, v1, col);
}

void GR_Texture_Flush(bool all) {
    // t->next is read after the flush, so FlushTexture has to leave t alive and in the list.
    // Without all, textures flagged KN_TEX_KEEP are passed over.
    for (CDeviceTexture* t = Graphics::GetTextureList(); t; t = t->next) {
        if (!all && (t->flags & KN_TEX_KEEP)) continue;
        Graphics::FlushTexture(t);
    }
}
