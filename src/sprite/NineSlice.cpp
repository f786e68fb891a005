// Nine-slice layout and drawing, the "NineSlice" struct's properties, the
// sprite attachment kept alive for the collector, and the three builtins.
#include "sprite/NineSlice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/Matrix44.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

// One prototype pointer shared by all nine-slice structs; NineSlice_Create passes its address for
// every new struct.
ZQObjectBase* s_prototype = nullptr;

// The frame's texture and where the frame's crop lies on it.
struct FrameSource {
    // In frame pixels the crop starts at ox, oy and is cw by ch in size; px, py is its corner on
    // the page, and kx, ky are frame pixels per page pixel. U and V turn a frame position into a
    // texture coordinate: with ox 4, kx 2 and px 100, x = 10 lies at page pixel 103 before the
    // scaling by invTexWidth.
    TextureTableEntry* page = nullptr;
    float ox = 0, oy = 0, cw = 0, ch = 0, px = 0, py = 0, kx = 1, ky = 1;
    float U(float x) const { return ((x - ox) / kx + px) * page->invTexWidth; }
    float V(float y) const { return ((y - oy) / ky + py) * page->invTexHeight; }
};

// Gives false when the frame has no entry or no texture, and f must not be used for coordinates
// then, because U and V read through page. With frame entries the frame number is used as an index
// unchecked, so the caller must have it in range.
bool SourceOf(const CSprite* s, int frame, FrameSource* f) {
    if (s->m_frameEntries) {
        const TPageEntry* e = s->m_frameEntries[frame];
        if (!e) return false;
        f->page = GR_Texture_Get(e->texture, false, false, false, true);
        f->ox = e->xOffset;
        f->oy = e->yOffset;
        f->cw = e->cropWidth;
        f->ch = e->cropHeight;
        f->px = e->x;
        f->py = e->y;
        // A crop of 64 stored 32 wide on the page gives a factor of 2. A stored size of 0 falls
        // back to 1 so that nothing is divided by zero.
        f->kx = e->width ? f->cw / float(e->width) : 1.0f;
        f->ky = e->height ? f->ch / float(e->height) : 1.0f;
        // The negated test also catches NaN; U and V divide by these factors.
        if (!(f->kx > 0)) f->kx = 1;
        if (!(f->ky > 0)) f->ky = 1;
    } else {
        // A frame with its own texture has no trimmed margins: the crop is the whole frame, and
        // offsets and factors keep their defaults.
        const int id = s->m_textures && frame < s->m_textureCount ? s->m_textures[frame] : -1;
        f->page = id >= 0 ? GR_Texture_Get(id, false, false, false, true) : nullptr;
        f->cw = float(s->m_width);
        f->ch = float(s->m_height);
    }
    return f->page != nullptr;
}

// Column (or row) widths of the layout for margins a (start) and b (end) of
// a source span S drawn over D: the start and end widths and the factor the
// centre stretches by.
struct Span {
    // The centre is measured in source pixels and drawn at factor * centre, while start and end
    // are drawn at their own size.
    float start, end, factor, centre;
};
// With margins of 10 on a 64-pixel source the centre is 44. Drawn over 100 the factor is 80 / 44,
// about 1.82. Over 15 the start keeps 10, the end is cut to 5 and the factor stays 0. Over 8 only
// 8 pixels of the start remain. The callers build the source edges from the same widths, so a
// margin that does not fit is cut off, not squeezed.
Span Layout(float a, float b, float S, float D) {
    Span s{a, b, 0, S - a - b};
    if (a > D) {
        s.start = D;
        s.end = 0;
    } else if (a + b > D) {
        s.end = D - a;
    } else if (s.centre > 0) {
        s.factor = (D - a - b) / s.centre;
    }
    return s;
}

uint32_t VertexColour(uint32_t colour, float alpha) {
    float a = alpha * 255.0f;
    // Limits are checked before the cast because converting an out-of-range float is undefined.
    // NaN gives 0, anything above 255 gives 255, and an alpha of 0.5 gives 127.
    const uint32_t byte = !(a > 0) ? 0u : a > 255.0f ? 255u : uint32_t(a);
    return byte << 24 | (colour & 0xFFFFFFu);
}

// The rotation of the draw: row-vector matrix parts m0, m1, m4, m5.
void Rotation(float angle, float m[4]) {
    Matrix44 r;
    Matrix_BuildRotationZ(&r, angle);
    m[0] = r.m[0];
    m[1] = r.m[1];
    m[2] = r.m[4];
    m[3] = r.m[5];
}

using Vtx = Vertex_PosColourUV;

inline void PutVertex(Vtx* v, float x, float y, uint32_t c, float u, float vv) {
    v->u = u;
    v->v = vv;
    v->colour = c;
    v->x = x;
    v->y = y;
    v->z = g_DrawDepth;
}

}  // namespace

// ---- The struct --------------------------------------------------------------------

CNineSliceData::CNineSliceData() : ZQObjectBase(0, VALUE_UNSET) {
    Object_Register(this, OBJECT_KIND_NINESLICE);
}

// Both buffers grow through KN_REALLOC, so they have to go back through KN_FREE.
CNineSliceData::~CNineSliceData() {
    KN_FREE(positions);
    KN_FREE(uvs);
}

// The object deletes itself, so it must live on the heap and must not be touched after the call.
// The values go first, while the object is still whole.
void CNineSliceData::Release(bool keepSmallMap) {
    ReleaseValues(keepSmallMap, nullptr);
    delete this;
}

void CNineSliceData::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    ReleaseValues(keepSmallMap, defer);
    delete this;
}

// Any mode other than stretch counts, hidden ones included. DrawSprite uses the answer to choose
// between the cached geometry and its direct 54-vertex draw.
bool CNineSliceData::AnyTiled() const {
    for (int32_t m : tileModes)
        if (m != NINESLICE_STRETCH) return true;
    return false;
}

void CNineSliceData::AddVertex(float x, float y, float u, float v) {
    if (vertexCount == vertexCapacity) {
        // Capacity doubles from 1. Positions and texture coordinates share one count and one
        // capacity, so both buffers must be resized together.
        const int32_t cap = vertexCapacity ? vertexCapacity * 2 : 1;
        positions = static_cast<float*>(KN_REALLOC(positions, sizeof(float) * 2 * size_t(cap)));
        uvs = static_cast<float*>(KN_REALLOC(uvs, sizeof(float) * 2 * size_t(cap)));
        vertexCapacity = cap;
    }
    positions[2 * vertexCount] = x;
    positions[2 * vertexCount + 1] = y;
    uvs[2 * vertexCount] = u;
    uvs[2 * vertexCount + 1] = v;
    ++vertexCount;
}

// Builds the triangle list for one frame at one size, with the sprite's top left at 0, 0.
// Position, rotation, origin and colour are left to Submit, so a moving or fading sprite can reuse
// the list.
void CNineSliceData::BuildGeometry(int frame, CSprite* sprite, float dw, float dh) {
    cachedWidth = dw;
    cachedHeight = dh;
    cachedSprite = sprite->m_index;
    cachedFrame = frame;
    // Only the count is reset; the buffers keep their capacity for the rebuild. If the frame has
    // no texture the list stays empty and Submit draws nothing.
    vertexCount = 0;
    dirty = false;
    FrameSource src;
    if (!SourceOf(sprite, frame, &src)) return;
    // The layout works on positive sizes, and the signs are applied to each vertex at the end.
    const float sx = dw < 0 ? -1.0f : 1.0f, sy = dh < 0 ? -1.0f : 1.0f;
    const float W = std::fabs(dw), H = std::fabs(dh);
    const float SW = float(sprite->m_width), SH = float(sprite->m_height);
    const Span cols = Layout(float(left), float(right), SW, W);
    const Span rows = Layout(float(top), float(bottom), SH, H);
    // Source and destination edges of the three columns. A 64-pixel sprite with margins of 10
    // drawn 100 wide has source edges 0, 10, 54, 64 and destination edges 0, 10, 90, 100.
    const float srcX[4] = {0, cols.start, cols.start + cols.centre, cols.start + cols.centre + cols.end};
    const float srcY[4] = {0, rows.start, rows.start + rows.centre, rows.start + rows.centre + rows.end};
    const float dstX[4] = {0, cols.start, cols.start + cols.factor * cols.centre,
                           cols.start + cols.factor * cols.centre + cols.end};
    const float dstY[4] = {0, rows.start, rows.start + rows.factor * rows.centre,
                           rows.start + rows.factor * rows.centre + rows.end};
    // The origin scales with the whole size and not with the slices: 32 of 64 becomes 50 at a
    // width of 100. It carries the sign of the size, as the vertices do.
    originX = (SW > 0 ? W / SW : 0) * float(sprite->m_originX) * sx;
    originY = (SH > 0 ? H / SH : 0) * float(sprite->m_originY) * sy;
    // Mirroring one axis reverses the winding of the triangles; mirroring both cancels out.
    const bool reverse = (dw < 0) != (dh < 0);
    const float cropL = src.ox, cropT = src.oy, cropR = src.ox + src.cw, cropB = src.oy + src.ch;

    // One quad: two triangles, signs applied, winding kept under a mirror.
    auto quad = [&](float x0, float y0, float x1, float y1, float ua, float va, float ub, float vb) {
        const float px[6] = {x0, x1, x0, x0, x1, x1}, py[6] = {y0, y0, y1, y1, y0, y1};
        const float pu[6] = {ua, ub, ua, ua, ub, ub}, pv[6] = {va, va, vb, vb, va, vb};
        for (int t = 0; t < 2; ++t)
            for (int k = 0; k < 3; ++k) {
                // Under a mirror each triangle is emitted backwards, 2, 1, 0 and then 5, 4, 3,
                // which restores its winding.
                const int i = t * 3 + (reverse ? 2 - k : k);
                AddVertex(px[i] * sx, py[i] * sy, pu[i], pv[i]);
            }
    };

    // Cells run row by row from the top left. The indices of tileModes are 0 left, 1 top, 2 right,
    // 3 bottom and 4 centre; the corners take no mode from the struct.
    const int32_t modes[9] = {0, tileModes[1], 0, tileModes[0], tileModes[4], tileModes[2], 0, tileModes[3], 0};
    for (int cell = 0; cell < 9; ++cell) {
        const int mode = modes[cell];
        if (mode == NINESLICE_HIDDEN) continue;
        const int c = cell % 3, r = cell / 3;
        const float s0x = srcX[c], s1x = srcX[c + 1], s0y = srcY[r], s1y = srcY[r + 1];
        const float d0x = dstX[c], d1x = dstX[c + 1], d0y = dstY[r], d1y = dstY[r + 1];
        // Cells without source width or height are dropped here, which also protects the divisions
        // by s1x - s0x and s1y - s0y further down.
        if (!(s1x > s0x) || !(s1y > s0y)) continue;
        if (s1x <= cropL || s0x >= cropR || s1y <= cropT || s0y >= cropB) continue;
        // Values outside the known modes are drawn stretched. They can get here because setting a
        // single tilemode element, or loading a record, does not check the range.
        if (mode == NINESLICE_STRETCH || mode < 0 || mode > NINESLICE_HIDDEN) {
            // Cut to the crop area, the destination shrinking in proportion.
            const float kx = (d1x - d0x) / (s1x - s0x), ky = (d1y - d0y) / (s1y - s0y);
            // With source 10 to 54 drawn over 10 to 90 and a crop starting at 21, the quad begins
            // at 10 + 11 * 80 / 44 = 30, so the visible pixels stay where the untrimmed cell would
            // put them.
            const float a0x = std::max(s0x, cropL), a1x = std::min(s1x, cropR);
            const float a0y = std::max(s0y, cropT), a1y = std::min(s1y, cropB);
            if (!(a1x > a0x) || !(a1y > a0y)) continue;
            quad(d0x + (a0x - s0x) * kx, d0y + (a0y - s0y) * ky, d1x - (s1x - a1x) * kx, d1y - (s1y - a1y) * ky,
                 src.U(a0x), src.V(a0y), src.U(a1x), src.V(a1y));
            continue;
        }
        const float sw = s1x - s0x, sh = s1y - s0y, cellW = d1x - d0x, cellH = d1y - d0y;
        // Tiles keep their source size, and enough are laid to cover the cell: 80 over 44 needs 2.
        // The last one is cut below. In the once mode a single tile is placed at the start of the
        // cell.
        const int nx = mode == NINESLICE_ONCE ? 1 : int(std::ceil(cellW / sw));
        const int ny = mode == NINESLICE_ONCE ? 1 : int(std::ceil(cellH / sh));
        // Parts of the source cell outside the crop are empty margins of every tile.
        const float startX = std::max(0.0f, cropL - s0x), endX = std::max(0.0f, s1x - cropR);
        const float startY = std::max(0.0f, cropT - s0y), endY = std::max(0.0f, s1y - cropB);
        const float l0x = s0x + startX, l1x = s1x - endX, l0y = s0y + startY, l1y = s1y - endY;
        // Nothing of the tile lies inside the crop. Passing this test also means y1 > y0 and x1 >
        // x0 for each tile, which the cuts below divide by.
        if (!(l1x > l0x) || !(l1y > l0y)) continue;
        for (int j = 0; j < ny; ++j) {
            // Every second tile is flipped in the mirror mode. Its empty margins change sides
            // along with its texture coordinates.
            const bool flipV = mode == NINESLICE_MIRROR && (j & 1);
            const float slotY = d0y + float(j) * sh;
            float y0 = slotY + (flipV ? endY : startY), y1 = slotY + sh - (flipV ? startY : endY);
            float va = src.V(flipV ? l1y : l0y), vb = src.V(flipV ? l0y : l1y);
            // The visible part would begin past the end of the cell, for instance when only the
            // trimmed margin of the last tile still fits.
            if (y0 >= d1y) break;
            if (y1 > d1y) {
                // Cuts the texture in the same proportion as the tile. The second 44-pixel tile
                // spans 54 to 98 and is cut at 90, so it shows 36 / 44 of its texture.
                vb = va + (vb - va) * (d1y - y0) / (y1 - y0);
                y1 = d1y;
            }
            for (int k = 0; k < nx; ++k) {
                const bool flipU = mode == NINESLICE_MIRROR && (k & 1);
                const float slotX = d0x + float(k) * sw;
                float x0 = slotX + (flipU ? endX : startX), x1 = slotX + sw - (flipU ? startX : endX);
                float ua = src.U(flipU ? l1x : l0x), ub = src.U(flipU ? l0x : l1x);
                if (x0 >= d1x) break;
                if (x1 > d1x) {
                    // The same cut along the row; ua and ub may run backwards for a flipped tile,
                    // and the formula holds either way.
                    ub = ua + (ub - ua) * (d1x - x0) / (x1 - x0);
                    x1 = d1x;
                }
                quad(x0, y0, x1, y1, ua, va, ub, vb);
            }
        }
    }
}

void CNineSliceData::Submit(uint32_t colour, CSprite* sprite, bool originIgnored, float x, float y, float angle,
                            float alpha) {
    // The frame count is checked again because the list may have been built earlier than this
    // draw, and SourceOf would index with cachedFrame.
    if (vertexCount <= 0 || cachedFrame < 0 || cachedFrame >= sprite->m_frameCount) return;
    FrameSource src;
    if (!SourceOf(sprite, cachedFrame, &src)) return;
    const uint32_t c = VertexColour(colour, alpha);
    const float ox = originIgnored ? 0 : originX, oy = originIgnored ? 0 : originY;
    float m[4] = {1, 0, 0, 1};
    if (angle != 0) Rotation(angle, m);
    // A third of the batch limit, rounded down to a multiple of 3, so that no triangle is split
    // between two allocations: a limit of 1000 gives 333. The floor of 3 keeps the loop advancing
    // if the limit is tiny.
    const int chunk = std::max(3, Graphics::GetMaxBatchVerts() / 3 / 3 * 3);
    for (int at = 0; at < vertexCount;) {
        const int n = std::min(chunk, vertexCount - at);
        Vtx* v = static_cast<Vtx*>(GR_AllocVerts(4, src.page->texture, KN_VF_POSCOLOURUV, n));
        // Without vertex memory the remaining triangles are dropped; chunks already written stay.
        if (!v) return;
        for (int i = 0; i < n; ++i) {
            // The origin is subtracted before the rotation and the position added after it, so the
            // sprite turns about its origin.
            const float px = positions[2 * (at + i)] - ox, py = positions[2 * (at + i) + 1] - oy;
            const float wx = angle != 0 ? px * m[0] + py * m[2] + x : px + x;
            const float wy = angle != 0 ? px * m[1] + py * m[3] + y : py + y;
            PutVertex(v + i, wx, wy, c, uvs[2 * (at + i)], uvs[2 * (at + i) + 1]);
        }
        at += n;
    }
}

// One list is cached per struct, keyed by size, frame and sprite. Drawing the same struct at
// alternating sizes therefore rebuilds it each time, while a change of colour, angle or position
// does not.
void CNineSliceData::Draw(uint32_t colour, int frame, CSprite* sprite, bool originIgnored, float x, float y,
                          float width, float height, float angle, float alpha) {
    // A NaN size never equals the key, so it always rebuilds.
    if (dirty || width != cachedWidth || height != cachedHeight || frame != cachedFrame ||
        sprite->m_index != cachedSprite)
        BuildGeometry(frame, sprite, width, height);
    Submit(colour, sprite, originIgnored, x, y, angle, alpha);
}

// Entry point for drawing. It normalises the frame and then either goes through the cached list,
// when a mode needs tiles or hiding, or writes the nine stretched cells directly without storing
// anything.
void CNineSliceData::DrawSprite(uint32_t colour, int frame, CSprite* sprite, bool originIgnored, float x, float y,
                                float dw, float dh, float angle, float alpha) {
    if (!sprite || sprite->m_type != SPRITE_BITMAP || sprite->m_frameCount <= 0) return;
    // The remainder keeps the sign of the frame, so a negative result is lifted: -1 with 4 frames
    // becomes 3. SourceOf relies on the frame being in range.
    frame %= sprite->m_frameCount;
    if (frame < 0) frame += sprite->m_frameCount;
    if (AnyTiled()) {
        Draw(colour, frame, sprite, originIgnored, x, y, dw, dh, angle, alpha);
        return;
    }
    FrameSource src;
    if (!SourceOf(sprite, frame, &src)) return;
    const float sx = dw < 0 ? -1.0f : 1.0f, sy = dh < 0 ? -1.0f : 1.0f;
    const float W = std::fabs(dw), H = std::fabs(dh);
    const float SW = float(sprite->m_width), SH = float(sprite->m_height);
    const Span cs = Layout(float(left), float(right), SW, W);
    const Span rs = Layout(float(top), float(bottom), SH, H);
    float c[4] = {0, cs.start, cs.start + cs.centre, cs.start + cs.centre + cs.end};
    float r[4] = {0, rs.start, rs.start + rs.centre, rs.start + rs.centre + rs.end};
    // Pulls the edges into the crop, since there is nothing to sample outside it. Edges 0, 10, 54,
    // 64 with a crop from 5 to 60 become 5, 10, 54, 60.
    for (float& v : c) {
        if (src.ox > 0 && v < src.ox) v = src.ox;
        if (SW > src.ox + src.cw && v > src.ox + src.cw) v = src.ox + src.cw;
    }
    for (float& v : r) {
        if (src.oy > 0 && v < src.oy) v = src.oy;
        if (SH > src.oy + src.ch && v > src.oy + src.ch) v = src.oy + src.ch;
    }
    // Margins keep their trimmed size and only the centre is stretched. The trimmed edges 5, 10,
    // 54, 60 drawn 100 wide give 5, 10, 90, 96, which leaves the cut margins empty on both sides.
    const float d[4] = {c[0], c[1], c[1] + cs.factor * (c[2] - c[1]), c[1] + cs.factor * (c[2] - c[1]) + (c[3] - c[2])};
    const float e[4] = {r[0], r[1], r[1] + rs.factor * (r[2] - r[1]), r[1] + rs.factor * (r[2] - r[1]) + (r[3] - r[2])};
    const float Ox = originIgnored || !(SW > 0) ? 0 : float(sprite->m_originX) * W / SW;
    const float Oy = originIgnored || !(SH > 0) ? 0 : float(sprite->m_originY) * H / SH;
    float m[4] = {1, 0, 0, 1};
    if (angle != 0) Rotation(angle, m);
    // The sixteen corners are transformed once and shared by the cells, so neighbouring cells meet
    // on identical coordinates even when rotated.
    float gx[4][4], gy[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const float px = d[i] * sx - Ox * sx, py = e[j] * sy - Oy * sy;
            gx[i][j] = angle != 0 ? px * m[0] + py * m[2] + x : x + px;
            gy[i][j] = angle != 0 ? px * m[1] + py * m[3] + y : y + py;
        }
    const uint32_t col = VertexColour(colour, alpha);
    // Nine cells of two triangles each make 54 vertices. A cell whose edges have collapsed still
    // writes its six, with no area, so the count is fixed.
    Vtx* v = static_cast<Vtx*>(GR_AllocVerts(4, src.page->texture, KN_VF_POSCOLOURUV, 54));
    if (!v) return;
    const bool reverse = (dw < 0) != (dh < 0);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            // (top-left, top-right, bottom-left) and (bottom-left, top-right, bottom-right).
            const int ci[6] = {i, i + 1, i, i, i + 1, i + 1}, cj[6] = {j, j, j + 1, j + 1, j, j + 1};
            for (int t = 0; t < 2; ++t)
                for (int k = 0; k < 3; ++k) {
                    const int p = t * 3 + (reverse ? 2 - k : k);
                    PutVertex(v++, gx[ci[p]][cj[p]], gy[ci[p]][cj[p]], col, src.U(c[ci[p]]), src.V(r[cj[p]]));
                }
        }
}

// ---- Properties ------------------------------------------------------------------

namespace {

// Gives null for a missing object or one of another kind, and each accessor then returns without
// touching its result or the struct.
CNineSliceData* Self(CInstance* self) {
    auto* o = reinterpret_cast<ZQObjectBase*>(self);
    return o && o->m_objectKind == OBJECT_KIND_NINESLICE ? static_cast<CNineSliceData*>(o) : nullptr;
}

int32_t IndexOf(int32_t argc, RValue** args, int at) {
    // An absent index reads as ARRAY_INDEX_WHOLE, meaning the property is used as a whole and not
    // by element.
    if (argc < 1 || !args || !args[at]) return ARRAY_INDEX_WHOLE;
    return int32_t(RValue_ToInt64(args[at]));
}

// Getters: args[0] the index; setters: args[0] the value, args[1] the index.
bool PlainIndexCheck(int32_t index) {
    if (index == ARRAY_INDEX_WHOLE) return true;
    Error_Raise("trying to index a property which is not an array");
    return false;
}

// The field is a template argument, so one body serves all four margins.
template <int32_t CNineSliceData::*Field>
void GetMargin(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    CNineSliceData* n = Self(self);
    if (!n || !PlainIndexCheck(IndexOf(argc, args, 0))) return;
    // The old value is released before the new one is written over it; the other getters follow
    // the same order.
    RValue_Release(&result);
    RValue_InitReal(&result, double(n->*Field));
}

template <int32_t CNineSliceData::*Field>
void SetMargin(RValue&, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    CNineSliceData* n = Self(self);
    if (!n || !PlainIndexCheck(IndexOf(argc, args, 1))) return;
    // The margin is stored as given, negative or larger than the sprite. Setting dirty is what
    // makes Draw rebuild its list, as size, frame and sprite may all be unchanged.
    n->*Field = RValue_ToInt32(args[0]);
    n->dirty = true;
}

void GetEnabled(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    CNineSliceData* n = Self(self);
    if (!n || !PlainIndexCheck(IndexOf(argc, args, 0))) return;
    RValue_Release(&result);
    RValue_InitReal(&result, n->enabled ? 1.0 : 0.0);
}

void SetEnabled(RValue&, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    CNineSliceData* n = Self(self);
    if (!n || !PlainIndexCheck(IndexOf(argc, args, 1))) return;
    // Does not set dirty, because the geometry does not depend on enabled.
    n->enabled = RValue_ToBool(args[0]);
}

void GetTileMode(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    CNineSliceData* n = Self(self);
    if (!n) return;
    const int32_t index = IndexOf(argc, args, 0);
    RValue_Release(&result);
    if (index == ARRAY_INDEX_WHOLE) {
        // Reading the whole property builds a new array filled with the five modes. Writing to
        // that array later does not change the struct; it has to be assigned back.
        ScriptArray* a = Array_Create();
        if (!a) return;
        a->owner = g_ArrayOwner;
        RValue_InitArray(&result, a);
        if (Array_SetLength(a, 5))
            for (int i = 0; i < 5; ++i) RValue_InitReal(&a->items[i], double(n->tileModes[i]));
        return;
    }
    if (index < 0 || index >= 5) {
        Error_Raise("trying to access index %d from an array with %d elements", index, 5);
        return;
    }
    RValue_InitReal(&result, double(n->tileModes[index]));
}

void SetTileMode(RValue&, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    CNineSliceData* n = Self(self);
    if (!n) return;
    const int32_t index = IndexOf(argc, args, 1);
    const RValue* v = args[0];
    // A single element is stored without a range check, in contrast to the whole-array form below,
    // which replaces bad modes.
    if (index != ARRAY_INDEX_WHOLE) {
        if (index < 0 || index >= 5) {
            Error_Raise("trying to access index %d from an array with %d elements", index, 5);
            return;
        }
        n->tileModes[index] = RValue_ToInt32(v);
        n->dirty = true;
        return;
    }
    // A whole assignment that is not an array is ignored silently and leaves the modes as they
    // were.
    if (v->Kind() != VALUE_ARRAY) return;
    const ScriptArray* a = v->pArray;
    const int32_t length = a ? a->length : 0;
    if (length > 0 && !a->items) {
        Error_Raise("Invalid array passed to tilemode property");
        return;
    }
    // Length is checked before anything is written, so a short array changes no mode at all.
    // Elements after the fifth are ignored.
    if (length < 5) {
        Error_Raise("Array passed to tilemode property is too small - should have %d elements", 5);
        return;
    }
    for (int i = 0; i < 5; ++i) {
        int32_t m = RValue_ToInt32(&a->items[i]);
        // A mode out of range is reported and replaced by stretch, and the remaining elements are
        // still taken.
        if (m < NINESLICE_STRETCH || m > NINESLICE_HIDDEN) {
            g_pConsole->Output("Invalid mode (%d) passed to tilemode property in nineslice, defaulting to stretch mode\n",
                               m);
            m = NINESLICE_STRETCH;
        }
        n->tileModes[i] = m;
    }
    n->dirty = true;
}

const NativeAccessorRow kAccessors[] = {
    {"left", GetMargin<&CNineSliceData::left>, SetMargin<&CNineSliceData::left>},
    {"top", GetMargin<&CNineSliceData::top>, SetMargin<&CNineSliceData::top>},
    {"right", GetMargin<&CNineSliceData::right>, SetMargin<&CNineSliceData::right>},
    {"bottom", GetMargin<&CNineSliceData::bottom>, SetMargin<&CNineSliceData::bottom>},
    {"enabled", GetEnabled, SetEnabled},
    {"tilemode", GetTileMode, SetTileMode},
};

// Every sprite's struct survives each collection while attached.
void SpriteNineSliceRoots(GCRootSink sink) {
    // Asks the sprites afresh on each call, so attaching or detaching a struct needs no
    // bookkeeping here. Empty sprite slots are skipped.
    const int n = Sprite_Count();
    for (int i = 0; i < n; ++i)
        if (CSprite* s = Sprite_Data(i); s && s->m_nineSlice) sink(s->m_nineSlice);
}

}  // namespace

// The new struct belongs to no sprite yet. SpriteNineSliceRoots reports it only after
// SetNineSliceData has attached it.
CNineSliceData* NineSlice_Create() {
    auto* n = new CNineSliceData();
    JS_SetupNativeClass(n, &s_prototype, "NineSlice", "NineSlicePrototype", kAccessors,
                        int(sizeof kAccessors / sizeof kAccessors[0]));
    return n;
}

CNineSliceData* NineSlice_FromRecord(const uint8_t* record) {
    int32_t w[10];
    // The record is ten 32-bit values, 40 bytes that the caller must provide: left, top, right,
    // bottom, enabled and five tile modes. Copying avoids reading integers through a pointer that
    // may not be aligned.
    std::memcpy(w, record, sizeof w);
    CNineSliceData* n = NineSlice_Create();
    n->left = w[0];
    n->top = w[1];
    n->right = w[2];
    n->bottom = w[3];
    n->enabled = w[4] != 0;
    for (int i = 0; i < 5; ++i) n->tileModes[i] = w[5 + i];
    n->dirty = true;
    return n;
}

void NineSlice_Init() {
    // Guards against registering the root provider twice when initialisation is requested again.
    static bool once = false;
    if (once) return;
    once = true;
    GC_AddRootProvider(SpriteNineSliceRoots);
}

void CSprite::SetNineSliceData(CNineSliceData* data) {
    // The previous struct is left to the collector: scripts may still hold it.
    m_nineSlice = data;
}

// Gives the sprite's collision box relative to its origin at a given scale, as left, top, right,
// bottom. With nine-slice enabled the edges move as the drawn slices do: those in a margin keep
// their distance from the border, those in the centre stretch.
void CSprite::GetLocalBox(float xscale, float yscale, bool integerMode, float out[4]) const {
    const float sx = std::fabs(xscale), sy = std::fabs(yscale);
    // The stored right and bottom name the last pixel inside, so 1 is added to get the outer edge:
    // a box from 0 to 63 is 64 wide.
    const float L0 = m_bbox[0], T0 = m_bbox[1], R0 = m_bbox[2] + 1, B0 = m_bbox[3] + 1;
    const float ox = float(m_originX), oy = float(m_originY);
    float l, t, r, b;
    if (!NineSliceEnabled()) {
        l = (L0 - ox) * sx;
        t = (T0 - oy) * sy;
        r = (R0 - ox) * sx;
        b = (B0 - oy) * sy;
    } else {
        const float m = integerMode ? 1.0f : 0.0f;
        const float W = float(m_width), H = float(m_height);
        if (L0 == 0 && T0 == 0 && std::trunc(R0) == std::trunc(W - 1 + m) && std::trunc(B0) == std::trunc(H - 1 + m)) {
            l = t = 0;
            r = R0 * sx;
            b = B0 * sy;
        } else {
            // One axis: an edge v of a span S with borders a, c drawn at size F.
            auto map = [](float v, float S, float a, float c, float F) {
                // With S 64, both borders 10 and F 100 the middle is 80. An edge at 5 stays at 5,
                // one at 32 lands at 22 / 44 * 80 + 10 = 50, and one at 60 lands at 6 + 80 + 10 =
                // 96. When the borders alone exceed F the middle is 0.
                const float start = a > F ? F : a, middle = a > F ? 0 : std::max(0.0f, F - (a + c));
                float out;
                if (v <= a) out = v;
                else if (v >= S - c) out = v - (S - c) + middle + start;
                else out = S - a - c > 0 ? (v - a) / (S - a - c) * middle + start : start;
                // Keeps the edge within the drawn size when the borders do not fit.
                return std::min(out, F);
            };
            const CNineSliceData* n = m_nineSlice;
            const float fx = W * sx, fy = H * sy;
            l = map(L0, W, float(n->left), float(n->right), fx);
            r = map(R0, W, float(n->left), float(n->right), fx);
            t = map(T0, H, float(n->top), float(n->bottom), fy);
            b = map(B0, H, float(n->top), float(n->bottom), fy);
        }
        // The origin scales with the whole sprite, as it does when drawing, so the box stays
        // aligned with the picture.
        l -= ox * sx;
        r -= ox * sx;
        t -= oy * sy;
        b -= oy * sy;
    }
    // A negative scale mirrors the box about the origin and swaps its ends: -10 to 20 becomes 10
    // to -20, which the min and max below put back in order as -20 to 10.
    if (xscale < 0) {
        l = -l;
        r = -r;
    }
    if (yscale < 0) {
        t = -t;
        b = -b;
    }
    out[0] = std::min(l, r);
    out[1] = std::min(t, b);
    out[2] = std::max(l, r);
    out[3] = std::max(t, b);
}

// ---- Builtins ------------------------------------------------------------------

namespace {

// Common parameter list of the builtins. Here args is an array of values, whereas the property
// accessors above receive an array of pointers.
#define KN_NS_ARGS [[maybe_unused]] RValue &result, CInstance *, CInstance *, [[maybe_unused]] int32_t argc, \
                   [[maybe_unused]] RValue *args

// A null struct is returned to scripts as -1, the same value sprite_set_nineslice takes to detach
// one.
void ReturnStruct(RValue& result, CNineSliceData* n) {
    RValue_Release(&result);
    if (n) RValue_InitObject(&result, n);
    else RValue_InitReal(&result, -1);
}

void F_SpriteNinesliceCreate(KN_NS_ARGS) { ReturnStruct(result, NineSlice_Create()); }

void F_SpriteGetNineslice(KN_NS_ARGS) {
    // Set first so that a wrong argument count or an unknown sprite leaves -1 as the answer.
    RValue_InitReal(&result, -1);
    if (argc != 1) {
        Error_Raise("Invalid number of arguments to sprite_get_nineslice() - should be 1 argument");
        return;
    }
    CSprite* s = Sprite_Data(Arg_GetRefValidated(args, 0, REFTYPE_SPRITE, nullptr, true, false));
    if (!s) return;
    // Reading creates and attaches a struct when the sprite has none, so what the script then sets
    // on the returned struct affects this sprite.
    if (!s->m_nineSlice) s->SetNineSliceData(NineSlice_Create());
    ReturnStruct(result, s->m_nineSlice);
}

void F_SpriteSetNineslice(KN_NS_ARGS) {
    RValue_InitUndefined(&result);
    if (argc != 2) {
        Error_Raise("Invalid number of arguments passed to sprite_set_nineslice() - should be 2 arguments");
        return;
    }
    CSprite* s = Sprite_Data(Arg_GetRefValidated(args, 0, REFTYPE_SPRITE, nullptr, true, false));
    if (!s) return;
    const RValue& v = args[1];
    // The kind is checked before the cast, because any object can be passed. The struct is shared
    // and not copied: giving it to two sprites makes later edits show on both.
    if (v.Kind() == VALUE_OBJECT && v.pObj && v.pObj->m_objectKind == OBJECT_KIND_NINESLICE) {
        s->SetNineSliceData(static_cast<CNineSliceData*>(v.pObj));
        return;
    }
    // A numeric -1 detaches the current struct; other numbers fall through to the error.
    if ((v.Kind() == VALUE_REAL || v.Kind() == VALUE_INT32 || v.Kind() == VALUE_INT64) && RValue_ToInt64(&v) == -1) {
        s->SetNineSliceData(nullptr);
        return;
    }
    Error_Raise("Invalid second argument passed to sprite_set_nineslice() - should be a nineslice object\n");
}

const BuiltinImpl kNineSliceImpls[] = {
    {"sprite_get_nineslice", F_SpriteGetNineslice},
    {"sprite_set_nineslice", F_SpriteSetNineslice},
    {"sprite_nineslice_create", F_SpriteNinesliceCreate},
};

}  // namespace

void NineSlice_ProvideBuiltins() {
    // Registers the collector roots before the builtins are provided, so no script can attach a
    // struct that the collector does not know about.
    NineSlice_Init();
    Builtin_Provide(kNineSliceImpls);
}
