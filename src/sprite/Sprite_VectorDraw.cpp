// Drawing one frame of a vector sprite: the display list in order, clip
// masks counted in the stencil buffer, and every shape's meshes (fill
// fringe, fill triangles, outline fringe, outline triangles) sent to the
// vertex batch as indexed triangle lists (each point once, without the
// triangles that light no pixel), or as plain triangle lists in runs that
// fit one batch.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/Console.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "graphics/Shader.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Vector.h"
#include "sprite/Sprite_VectorCache.h"

namespace {

constexpr float kTwip = 0.05f;
constexpr int kTriangleList = 4;
// Stencil comparisons and operations as the render-state manager takes them.
constexpr uint32_t kCmpEqual = 3, kCmpAlways = 8, kOpKeep = 1, kOpIncr = 7, kOpDecr = 8;

// Point buffers shared by every draw: transformed fill points, fill fringe
// points, transformed line points, line fringe points.
float s_fillPts[kVectorMaxPoints * 2];
float s_fillFringePts[kVectorMaxPoints * 2];
float s_linePts[kVectorMaxPoints * 2];
float s_lineFringePts[kVectorMaxPoints * 2];

Matrix44 Mul(const Matrix44& a, const Matrix44& b) {
    Matrix44 out;
    Matrix_Multiply(&out, &a, &b);
    return out;
}
// x' = sx x + tx, y' = sy y + ty.
Matrix44 ScaleTranslate(float sx, float sy, float tx, float ty) {
    Matrix44 m;
    Matrix_Identity(&m);
    m.m[0] = sx;
    m.m[5] = sy;
    m.m[12] = tx;
    m.m[13] = ty;
    return m;
}
Matrix44 Translation(float x, float y) { return ScaleTranslate(1, 1, x, y); }
Matrix44 Scale(float x, float y) { return ScaleTranslate(x, y, 0, 0); }

uint8_t Clamp255(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
int32_t Channel(uint32_t c, int n) { return int32_t((c >> (8 * n)) & 0xFF); }

// Colours of a solid or outline colour word under the draw colour and the
// object's colour transform; the first shift is unsigned, the second keeps
// the sign of a negative factor.
uint32_t SolidColour(uint32_t word, uint32_t drawColour, const int32_t* mult, const int32_t* add) {
    uint32_t out = 0;
    for (int n = 0; n < 4; ++n) {
        const uint32_t base = (uint32_t(Channel(word, n)) * uint32_t(Channel(drawColour, n))) >> 8;
        out |= uint32_t(Clamp255(((int64_t(base) * mult[n]) >> 8) + add[n])) << (8 * n);
    }
    return out;
}
// Textured fills: the draw colour alone under the colour transform.
uint32_t TextureColour(uint32_t drawColour, const int32_t* mult, const int32_t* add) {
    uint32_t out = 0;
    for (int n = 0; n < 4; ++n)
        out |= uint32_t(Clamp255(((int64_t(Channel(drawColour, n)) * mult[n]) >> 8) + add[n])) << (8 * n);
    return out;
}

// What the vertices of one fill or outline look like.
struct Paint {
    bool textured = false;
    CDeviceTexture* texture = nullptr;
    float pu = 0, pv = 0;             // constant texture position (solid, textured)
    const Matrix44* uv = nullptr;     // stored point to (u, v) (gradient, bitmap)
    uint32_t inner = 0, outer = 0;
};

// Where the device puts a point on its target: world, view and projection
// (x, y and depth times the rows, as the built-in programs do), the divide
// by w, then the viewport.
struct ScreenMap {
    float F[16];
    float z;
    float sx, sy, tx, ty;
    int left, top, right, bottom;  // the viewport's first and last pixel columns and rows
};

struct Geometry {
    const float* stored;      // untransformed points
    const float* storedVec;   // fringe vectors
    const float* P;           // transformed points
    const float* Q;           // fringe points
    float k;                  // fringe scale
    const ScreenMap* screen;  // set when triangles that light no pixel may be left out
};

inline void PutVertex(uint8_t*& out, const Paint& paint, const Geometry& g, int i, bool outer) {
    const float x = outer ? g.Q[2 * i] : g.P[2 * i];
    const float y = outer ? g.Q[2 * i + 1] : g.P[2 * i + 1];
    const uint32_t c = outer ? paint.outer : paint.inner;
    if (!paint.textured) {
        Vertex_PosColour v{x, y, g_DrawDepth, c};
        std::memcpy(out, &v, sizeof v);
        out += sizeof v;
        return;
    }
    float u = paint.pu, w = paint.pv;
    if (paint.uv != nullptr) {
        float sx = g.stored[2 * i], sy = g.stored[2 * i + 1];
        if (outer) {
            sx += g.k * g.storedVec[2 * i];
            sy += g.k * g.storedVec[2 * i + 1];
        }
        const float* m = paint.uv->m;
        u = sx * m[0] + sy * m[4] + m[12];
        w = sx * m[1] + sy * m[5] + m[13];
    }
    Vertex_PosColourUV v{u, w, c, x, y, g_DrawDepth};
    std::memcpy(out, &v, sizeof v);
    out += sizeof v;
}

uint8_t* Alloc(const Paint& paint, int count) {
    return static_cast<uint8_t*>(GR_AllocVerts(kTriangleList, paint.textured ? paint.texture : nullptr,
                                               paint.textured ? KN_VF_POSCOLOURUV : KN_VF_POSCOLOUR, count));
}

// Two triangles per fringe edge: (P0, P1, Q0) and (Q0, P1, Q1).
int EmitFringe(const std::vector<uint16_t>& edges, const Paint& paint, const Geometry& g) {
    const int total = int(edges.size() / 2);
    const int run = std::max(1, Graphics::GetMaxBatchVerts() / 6);
    for (int at = 0; at < total;) {
        const int n = std::min(run, total - at);
        uint8_t* out = Alloc(paint, n * 6);
        if (out == nullptr) return at * 2;
        for (int e = at; e < at + n; ++e) {
            const int i0 = edges[size_t(2 * e)], i1 = edges[size_t(2 * e + 1)];
            PutVertex(out, paint, g, i0, false);
            PutVertex(out, paint, g, i1, false);
            PutVertex(out, paint, g, i0, true);
            PutVertex(out, paint, g, i0, true);
            PutVertex(out, paint, g, i1, false);
            PutVertex(out, paint, g, i1, true);
        }
        at += n;
    }
    return total * 2;
}

int EmitTriangles(const std::vector<uint16_t>& tris, const Paint& paint, const Geometry& g) {
    const int total = int(tris.size() / 3);
    const int run = std::max(1, Graphics::GetMaxBatchVerts() / 3);
    for (int at = 0; at < total;) {
        const int n = std::min(run, total - at);
        uint8_t* out = Alloc(paint, n * 3);
        if (out == nullptr) return at;
        for (int k = at * 3; k < (at + n) * 3; ++k) PutVertex(out, paint, g, tris[size_t(k)], false);
        at += n;
    }
    return total;
}

// Triangles that light no pixel. The device snaps corners to 1/256 pixel
// and lights the pixels whose centres fall inside; a triangle is left out
// only when every centre near it lies farther than kMargin outside it, far
// beyond that snapping and the rounding of the two sides' arithmetic, so the
// pixels drawn stay the same. Fringes a fraction of a pixel wide are mostly
// such slivers, and each costs the driver as much set-up as a large one.
constexpr float kMargin = 1.0f / 32;
// Window coordinates past this are left to the device's clipping, whose
// rounding grows with them.
constexpr float kWindowLimit = 8192.0f;
constexpr int kMaxCentresTested = 8;

// floor(v) for |v| < 2 kWindowLimit without a library call: the biased
// value is positive, so truncation floors it. The bias costs precision only
// next to whole numbers, far inside the margin.
inline int FloorNear(float v) { return int(v + 2 * kWindowLimit) - int(2 * kWindowLimit); }

// A point's window position, and the pixel columns x0..x1 and rows y0..y1
// whose centres lie within the margin of it: a triangle's are the span of
// its corners'.
struct WinPoint {
    float x, y;
    int16_t x0, x1, y0, y1;
};
WinPoint s_winP[kVectorMaxPoints];
WinPoint s_winQ[kVectorMaxPoints];

// False when some point has no usable window position (behind the eye, not
// finite or far outside): nothing is left out then.
bool ToWindow(const float* pts, int count, const ScreenMap& m, WinPoint* out) {
    const float* f = m.F;
    const float zx = m.z * f[8] + f[12], zy = m.z * f[9] + f[13], zw = m.z * f[11] + f[15];
    // Without perspective every point has the same w: one affine map.
    const bool affine = f[3] == 0 && f[7] == 0;
    if (affine && !(zw > 1e-6f)) return false;
    const float r = affine ? 1 / zw : 1;
    const float a0 = f[0] * r * m.sx, a1 = f[4] * r * m.sx, a2 = zx * r * m.sx + m.tx;
    const float b0 = f[1] * r * m.sy, b1 = f[5] * r * m.sy, b2 = zy * r * m.sy + m.ty;
    for (int i = 0; i < count; ++i) {
        const float x = pts[2 * i], y = pts[2 * i + 1];
        float wx, wy;
        if (affine) {
            wx = x * a0 + y * a1 + a2;
            wy = x * b0 + y * b1 + b2;
        } else {
            const float w = x * f[3] + y * f[7] + zw;
            if (!(w > 1e-6f)) return false;
            wx = (x * f[0] + y * f[4] + zx) / w * m.sx + m.tx;
            wy = (x * f[1] + y * f[5] + zy) / w * m.sy + m.ty;
        }
        if (!(std::fabs(wx) < kWindowLimit && std::fabs(wy) < kWindowLimit)) return false;
        WinPoint& p = out[i];
        p.x = wx;
        p.y = wy;
        p.x0 = int16_t(-FloorNear(0.5f + kMargin - wx));
        p.x1 = int16_t(FloorNear(wx + kMargin - 0.5f));
        p.y0 = int16_t(-FloorNear(0.5f + kMargin - wy));
        p.y1 = int16_t(FloorNear(wy + kMargin - 0.5f));
    }
    return true;
}

// True when the centre (i + 0.5, j + 0.5) of a pixel of the viewport (the
// device clips every triangle to it) may lie inside the triangle. The
// triangle lies, for each edge, in the band between the edge's line and the
// parallel through the third corner: a centre outside one band by more than
// the margin is outside it, whatever the corners' winding.
inline bool MayLight(const ScreenMap& m, const WinPoint& a, const WinPoint& b, const WinPoint& c) {
    const int x0 = std::max(m.left, int(std::min(a.x0, std::min(b.x0, c.x0))));
    const int x1 = std::min(m.right, int(std::max(a.x1, std::max(b.x1, c.x1))));
    const int y0 = std::max(m.top, int(std::min(a.y0, std::min(b.y0, c.y0))));
    const int y1 = std::min(m.bottom, int(std::max(a.y1, std::max(b.y1, c.y1))));
    if (x0 > x1 || y0 > y1) return false;
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > kMaxCentresTested) return true;
    const WinPoint* corners[3] = {&a, &b, &c};
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
            int e = 0;
            for (; e < 3; ++e) {
                const WinPoint& p = *corners[e];
                const WinPoint& q = *corners[e == 2 ? 0 : e + 1];
                const WinPoint& r = *corners[e == 0 ? 2 : e - 1];
                // Along the edge's normal, scaled by the edge's length: the
                // centre t and the third corner d; the band runs from 0 to d.
                const float ex = q.x - p.x, ey = q.y - p.y;
                const float t = ex * (cy - p.y) - ey * (cx - p.x);
                const float d = ex * (r.y - p.y) - ey * (r.x - p.x);
                const float out = t < std::min(0.0f, d) ? std::min(0.0f, d) - t : t - std::max(0.0f, d);
                if (out > 0 && out * out > kMargin * kMargin * (ex * ex + ey * ey)) break;
            }
            if (e == 3) return true;
        }
    return false;
}

// The indexed list of EmitIndexed without the triangles that light no pixel,
// and with only the points the rest use. False when some point has no
// usable window position: the caller sends the whole list then.
bool EmitIndexedCulled(AllocIndexedFn alloc, const std::vector<uint16_t>* fringe, const std::vector<uint16_t>& tris,
                       int inner, int outer, const Paint& paint, const Geometry& g, int* triangles) {
    const ScreenMap& m = *g.screen;
    if (!ToWindow(g.P, inner, m, s_winP) || !ToWindow(g.Q, outer, m, s_winQ)) return false;
    const size_t edges = fringe ? fringe->size() / 2 : 0, corners = tris.size() / 3 * 3;
    // Points numbered inner first, then outer; the kept corners in order.
    static std::vector<uint32_t> kept;
    static std::vector<int32_t> place;
    kept.resize(edges * 6 + corners);
    place.assign(size_t(inner + outer), -1);
    uint32_t* end = kept.data();
    const uint32_t Q = uint32_t(inner);
    for (size_t e = 0; e < edges; ++e) {
        const uint32_t i0 = (*fringe)[2 * e], i1 = (*fringe)[2 * e + 1];
        const WinPoint &p0 = s_winP[i0], &p1 = s_winP[i1], &q0 = s_winQ[i0], &q1 = s_winQ[i1];
        if (MayLight(m, p0, p1, q0)) {
            end[0] = i0;
            end[1] = i1;
            end[2] = Q + i0;
            end += 3;
        }
        if (MayLight(m, q0, p1, q1)) {
            end[0] = Q + i0;
            end[1] = i1;
            end[2] = Q + i1;
            end += 3;
        }
    }
    for (size_t k = 0; k < corners; k += 3) {
        const uint32_t i = tris[k], j = tris[k + 1], l = tris[k + 2];
        if (MayLight(m, s_winP[i], s_winP[j], s_winP[l])) {
            end[0] = i;
            end[1] = j;
            end[2] = l;
            end += 3;
        }
    }
    const size_t count = size_t(end - kept.data());
    if (count == 0) return *triangles += int(edges * 2 + corners / 3), true;
    for (size_t k = 0; k < count; ++k) place[kept[k]] = 0;
    int used = 0;
    for (int32_t& p : place)
        if (p == 0) p = used++;
    uint16_t* idx = nullptr;
    int base = 0;
    auto* out = static_cast<uint8_t*>(alloc(paint.textured ? paint.texture : nullptr,
                                            paint.textured ? KN_VF_POSCOLOURUV : KN_VF_POSCOLOUR, used, int(count),
                                            &idx, &base));
    if (out == nullptr) return false;
    for (int i = 0; i < inner + outer; ++i)
        if (place[size_t(i)] >= 0) PutVertex(out, paint, g, i < inner ? i : i - inner, i >= inner);
    for (size_t k = 0; k < count; ++k) idx[k] = uint16_t(base + place[kept[k]]);
    *triangles += int(edges * 2 + corners / 3);
    return true;
}

// A mesh's fringe (when given) and triangles as one indexed list: the inner
// points once, then the outer points of the fringe once, and the same
// triangles in the same order as the plain lists above. False when the
// vertices go to a capture or do not fit one batch: the caller sends plain
// lists then.
bool EmitIndexed(const std::vector<uint16_t>* fringe, const std::vector<uint16_t>& tris, int inner, int outer,
                 const Paint& paint, const Geometry& g, int* triangles) {
    const AllocIndexedFn alloc = GR_IndexedTarget();
    if (alloc == nullptr) return false;
    if (fringe == nullptr) outer = 0;
    const size_t edges = fringe ? fringe->size() / 2 : 0, corners = tris.size() / 3 * 3;
    const size_t indexCount = edges * 6 + corners;
    if (indexCount == 0) return true;
    if (g.screen != nullptr && EmitIndexedCulled(alloc, fringe, tris, inner, outer, paint, g, triangles)) return true;
    uint16_t* idx = nullptr;
    int base = 0;
    auto* out = static_cast<uint8_t*>(alloc(paint.textured ? paint.texture : nullptr,
                                            paint.textured ? KN_VF_POSCOLOURUV : KN_VF_POSCOLOUR, inner + outer,
                                            int(indexCount), &idx, &base));
    if (out == nullptr) return false;
    for (int i = 0; i < inner; ++i) PutVertex(out, paint, g, i, false);
    for (int i = 0; i < outer; ++i) PutVertex(out, paint, g, i, true);
    const uint16_t P = uint16_t(base), Q = uint16_t(base + inner);
    for (size_t e = 0; e < edges; ++e, idx += 6) {
        const uint16_t i0 = (*fringe)[2 * e], i1 = (*fringe)[2 * e + 1];
        idx[0] = uint16_t(P + i0);
        idx[1] = uint16_t(P + i1);
        idx[2] = uint16_t(Q + i0);
        idx[3] = uint16_t(Q + i0);
        idx[4] = uint16_t(P + i1);
        idx[5] = uint16_t(Q + i1);
    }
    for (size_t k = 0; k < corners; ++k) idx[k] = uint16_t(P + tris[k]);
    *triangles += int(edges * 2 + corners / 3);
    return true;
}

// Transforms count points by the 2D part of T; fringe points add k times
// each vector, turned by T's linear part.
void Transform(const float* in, int count, const Matrix44& T, float* out) {
    const float* m = T.m;
    for (int i = 0; i < count; ++i) {
        const float x = in[2 * i], y = in[2 * i + 1];
        out[2 * i] = x * m[0] + y * m[4] + m[12];
        out[2 * i + 1] = x * m[1] + y * m[5] + m[13];
    }
}
void FringePoints(const float* P, const float* vec, int count, float k, const Matrix44& T, float* out) {
    const float* m = T.m;
    for (int i = 0; i < count; ++i) {
        const float vx = k * vec[2 * i], vy = k * vec[2 * i + 1];
        out[2 * i] = P[2 * i] + vx * m[0] + vy * m[4];
        out[2 * i + 1] = P[2 * i + 1] + vx * m[1] + vy * m[5];
    }
}

// What one object draw needs besides the shape.
struct ShapeDraw {
    bool fringe;
    bool textured;
    Matrix44 G;
    uint32_t C, C0;
    float k, pu, pv;
    Matrix44 T;
    const int32_t* mult;
    const int32_t* add;
    const int32_t* fringeAdd;
    CDeviceTexture* page;
    const ScreenMap* screen;
};

TextureTableEntry* TextureOf(int id) { return id >= 0 ? GR_Texture_Get(id, false, false, false, true) : nullptr; }

const TPageEntry* EntryAt(const CVectorData& d, int32_t i) {
    return i >= 0 && size_t(i) < d.entries.size() ? d.entries[size_t(i)] : nullptr;
}

// Sets up the paint of a gradient or bitmap fill. Answers 1 when it draws,
// 0 to skip the fill, -1 to end the style group (a frame-entry texture is
// missing).
int TexturedPaint(const CVectorData& d, const VectorFill& f, const ShapeDraw& s, Matrix44* uv, Paint* paint) {
    paint->textured = true;
    paint->inner = TextureColour(s.C, s.mult, s.add);
    paint->outer = TextureColour(s.C0, s.mult, s.fringeAdd);
    if (f.kind == VECTOR_FILL_GRADIENT) {
        if (f.frameEntry >= 0) {
            const TPageEntry* e = EntryAt(d, f.frameEntry);
            TextureTableEntry* t = e ? TextureOf(e->texture) : nullptr;
            if (t == nullptr || t->texture == nullptr) return -1;
            const float Wt = float(t->texWidth), Ht = float(t->texHeight);
            *uv = Mul(Mul(Mul(f.transform, s.G), Scale(float(e->width - 1) / Wt, float(e->height - 1) / Ht)),
                      Translation(float(e->x) / Wt, float(e->y) / Ht));
            paint->texture = t->texture;
        } else {
            TextureTableEntry* t = TextureOf(f.textureId);
            if (t == nullptr || t->texture == nullptr) return 0;
            *uv = Mul(f.transform, s.G);
            paint->texture = t->texture;
        }
        g_States.SetSamplerState(0, SS_ADDRESSU, 1);
        g_States.SetSamplerState(0, SS_ADDRESSV, 1);
        return 1;
    }
    if (f.bitmapItem < 0 || size_t(f.bitmapItem) >= d.items.size()) return 0;
    const VectorItem& b = d.items[size_t(f.bitmapItem)];
    if (b.kind != VECTOR_ITEM_BITMAP) return 0;
    if (b.frameEntry >= 0) {
        const TPageEntry* e = EntryAt(d, b.frameEntry);
        TextureTableEntry* t = e ? TextureOf(e->texture) : nullptr;
        if (t == nullptr || t->texture == nullptr) return -1;
        const float Wt = float(t->texWidth), Ht = float(t->texHeight);
        const float kx = e->untrimmedWidth != 0 ? float(e->width) / float(e->untrimmedWidth) : 1;
        const float ky = e->untrimmedHeight != 0 ? float(e->height) / float(e->untrimmedHeight) : 1;
        *uv = Mul(Mul(f.transform, Translation(float(e->x) / kx, float(e->y) / ky)), Scale(kx / Wt, ky / Ht));
        paint->texture = t->texture;
    } else {
        TextureTableEntry* t = TextureOf(b.textureId);
        if (t == nullptr || t->texture == nullptr || b.decodedWidth <= 0 || b.decodedHeight <= 0) return 0;
        *uv = Mul(f.transform, Scale(1.0f / float(b.decodedWidth), 1.0f / float(b.decodedHeight)));
        paint->texture = t->texture;
    }
    const uint32_t address = (f.mode == 0 || f.mode == 2) ? 0 : 1;
    g_States.SetSamplerState(0, SS_ADDRESSU, address);
    g_States.SetSamplerState(0, SS_ADDRESSV, address);
    return 1;
}

Paint SolidPaint(uint32_t word, const ShapeDraw& s) {
    Paint p;
    p.textured = s.textured;
    p.texture = s.page;
    p.pu = s.pu;
    p.pv = s.pv;
    p.inner = SolidColour(word, s.C, s.mult, s.add);
    p.outer = SolidColour(word, s.C0, s.mult, s.fringeAdd);
    return p;
}

int DrawShape(const CVectorData& d, const VectorItem& shape, const ShapeDraw& s) {
    if (shape.kind != VECTOR_ITEM_SHAPE || shape.groups.empty()) return 0;
    int triangles = 0;
    for (const VectorStyleGroup& group : shape.groups) {
        for (const VectorMesh& mesh : group.meshes) {
            const int A = mesh.FillPointCount();
            const int G = int(mesh.fillFringeVectors.size() / 2);
            if (mesh.fillStyle >= 0 && !mesh.fillTriangles.empty()) {
                if (A > kVectorMaxPoints) {
                    g_pConsole->Output("SWF subshape has too many verts!!");
                    continue;
                }
                Transform(mesh.fillPoints.data(), A, s.T, s_fillPts);
                const bool fringe = s.fringe && G > 0;
                if (fringe) {
                    if (G > kVectorMaxPoints) {
                        g_pConsole->Output("SWF subshape has too many aa verts!!");
                        continue;
                    }
                    FringePoints(s_fillPts, mesh.fillFringeVectors.data(), std::min(G, A), s.k, s.T,
                                 s_fillFringePts);
                }
                const VectorFill* f = size_t(mesh.fillStyle) < group.fills.size()
                                          ? group.fills[size_t(mesh.fillStyle)].get()
                                          : nullptr;
                if (f != nullptr && f->kind >= VECTOR_FILL_SOLID && f->kind <= VECTOR_FILL_BITMAP) {
                    Paint paint;
                    Matrix44 uv;
                    int state = 1;
                    if (f->kind == VECTOR_FILL_SOLID) {
                        paint = SolidPaint(f->colour, s);
                    } else {
                        state = TexturedPaint(d, *f, s, &uv, &paint);
                        paint.uv = &uv;
                    }
                    if (state < 0) break;  // the rest of this style group
                    if (state > 0) {
                        const Geometry g{mesh.fillPoints.data(), mesh.fillFringeVectors.data(), s_fillPts,
                                         s_fillFringePts, s.k, s.screen};
                        const bool fringed = fringe && !mesh.fillFringe.empty();
                        if (!EmitIndexed(fringed ? &mesh.fillFringe : nullptr, mesh.fillTriangles, A,
                                         std::min(G, A), paint, g, &triangles)) {
                            if (fringed) triangles += EmitFringe(mesh.fillFringe, paint, g);
                            triangles += EmitTriangles(mesh.fillTriangles, paint, g);
                        }
                    }
                }
            }
            if (mesh.lineStyle >= 0 && !mesh.lineTriangles.empty() &&
                size_t(mesh.lineStyle) < group.lineColours.size()) {
                const int D = std::min(mesh.LinePointCount(), kVectorMaxPoints);
                const int I = std::min(int(mesh.lineFringeVectors.size() / 2), kVectorMaxPoints);
                Transform(mesh.linePoints.data(), D, s.T, s_linePts);
                const bool fringe = s.fringe && I > 0;
                if (fringe) FringePoints(s_linePts, mesh.lineFringeVectors.data(), std::min(I, D), s.k, s.T,
                                         s_lineFringePts);
                const Paint paint = SolidPaint(group.lineColours[size_t(mesh.lineStyle)], s);
                const Geometry g{mesh.linePoints.data(), mesh.lineFringeVectors.data(), s_linePts, s_lineFringePts,
                                 s.k, s.screen};
                const bool fringed = fringe && !mesh.lineFringe.empty();
                if (!EmitIndexed(fringed ? &mesh.lineFringe : nullptr, mesh.lineTriangles, D, std::min(I, D), paint,
                                 g, &triangles)) {
                    if (fringed) triangles += EmitFringe(mesh.lineFringe, paint, g);
                    triangles += EmitTriangles(mesh.lineTriangles, paint, g);
                }
            }
        }
    }
    return triangles;
}

// Screen pixels per twip along the axis T stretches most, after the world,
// view and projection.
float FringeScale(const Matrix44& T) {
    Matrix44 world, view, proj;
    Graphics::GetMatrix(2, world.m);
    Graphics::GetMatrix(0, view.m);
    Graphics::GetMatrix(1, proj.m);
    const Matrix44 F = Mul(Mul(Mul(T, world), view), proj);
    const float* f = F.m;
    const float z = g_DrawDepth;
    float X[3], Y[3];
    const float pts[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    for (int i = 0; i < 3; ++i) {
        const float px = pts[i][0], py = pts[i][1];
        const float w = px * f[3] + py * f[7] + z * f[11] + f[15];
        X[i] = (px * f[0] + py * f[4] + z * f[8] + f[12]) / w * float(g_ViewportW);
        Y[i] = (px * f[1] + py * f[5] + z * f[9] + f[13]) / w * float(g_ViewportH);
    }
    auto dist = [&](int a, int b) {
        const float dx = X[b] - X[a], dy = Y[b] - Y[a];
        const float sq = dx * dx + dy * dy;
        return sq > 0 ? std::sqrt(sq) : 0.0f;
    };
    return std::max(dist(0, 1), dist(0, 2)) * 0.5f;
}

// The device's mapping of this draw's points to its target, or null when
// nothing may be left out: vertices to a capture, or a user shader that may
// move them.
const ScreenMap* CurrentScreenMap(ScreenMap* m) {
    if (GR_IndexedTarget() == nullptr || g_ShaderCurrent != nullptr) return nullptr;
    Matrix44 world, view, proj;
    Graphics::GetMatrix(2, world.m);
    Graphics::GetMatrix(0, view.m);
    Graphics::GetMatrix(1, proj.m);
    const Matrix44 F = Mul(Mul(world, view), proj);
    std::memcpy(m->F, F.m, sizeof m->F);
    m->z = g_DrawDepth;
    int x = 0, y = 0, w = 0, h = 0;
    Graphics::GetViewport(&x, &y, &w, &h);
    if (w <= 0 || h <= 0) return nullptr;
    // The window's rows may run either way up: both put pixel centres at
    // half-integers of these coordinates.
    m->sx = float(w) * 0.5f;
    m->sy = float(h) * 0.5f;
    m->tx = float(x) + m->sx;
    m->ty = float(y) + m->sy;
    m->left = x;
    m->top = y;
    m->right = int(std::min<int64_t>(int64_t(x) + w - 1, INT32_MAX));
    m->bottom = int(std::min<int64_t>(int64_t(y) + h - 1, INT32_MAX));
    return m;
}

void DrawObject(const CSprite* sp, const CVectorData& d, const VectorDisplayObject& o, const Matrix44& M,
                const Matrix44& G, uint32_t C, uint32_t C0, bool fringe, const ScreenMap* screen) {
    ShapeDraw s;
    s.screen = screen;
    s.T = Mul(o.transform, M);
    s.fringe = fringe;
    s.k = 1;
    if (fringe) {
        const float px = FringeScale(s.T);
        s.k = px > 0 ? g_VectorAALevel / px : g_VectorAALevel;
    }
    s.page = nullptr;
    s.pu = s.pv = 0;
    s.textured = false;
    if (const TPageEntry* e = EntryAt(d, 0)) {
        TextureTableEntry* t = TextureOf(e->texture);
        if (t != nullptr && t->texture != nullptr) {
            s.page = t->texture;
            s.pu = float(e->x) * t->invTexWidth;
            s.pv = float(e->y) * t->invTexHeight;
            s.textured = g_ShaderCurrent != nullptr;
        }
    }
    s.G = G;
    s.C = C;
    s.C0 = C0;
    s.mult = o.mult;
    s.add = o.add;
    s.fringeAdd = o.fringeAdd;
    (void)sp;
    if (o.placed == 0 || o.item < 0 || size_t(o.item) >= d.items.size()) return;
    DrawShape(d, d.items[size_t(o.item)], s);
}

// One frame of a sprite (its index in the timeline) as the drawer sends it,
// wherever the target is: C is the draw colour with its alpha, M the
// sprite-to-world matrix.
void DrawFrame(const CVectorData& d, int frame, uint32_t C, const Matrix44& M) {
    const VectorFrame& fr = d.timeline.frames[size_t(frame)];
    const uint32_t C0 = C & 0xFFFFFF;
    static constexpr uint32_t kSavedStates[6] = {RS_STENCILREF,  RS_STENCILENABLE,    RS_STENCILFUNC,
                                                 RS_STENCILPASS, RS_COLORWRITEENABLE, RS_ZWRITEENABLE};
    uint32_t saved[6];
    for (int i = 0; i < 6; ++i) saved[i] = g_States.GetRenderState(kSavedStates[i]);
    const uint32_t savedU = g_States.GetSamplerState(0, SS_ADDRESSU), savedV = g_States.GetSamplerState(0, SS_ADDRESSV);
    const uint32_t colourWrite = saved[4], depthWrite = saved[5];

    const Matrix44 G = ScaleTranslate(1.0f / 32768.0f, 1.0f / 32768.0f, 0.5f, 0.5f);
    ScreenMap screenMap;
    const ScreenMap* screen = CurrentScreenMap(&screenMap);

    // Active clip masks, in the order they were pushed.
    static std::vector<const VectorDisplayObject*> masks;
    masks.clear();
    auto drawMaskPass = [&](const VectorDisplayObject* m) {
        g_States.SetRenderState(RS_STENCILFUNC, kCmpAlways);
        g_States.SetRenderState(RS_STENCILPASS, kOpDecr);
        g_States.SetRenderState(RS_COLORWRITEENABLE, 0);
        g_States.SetRenderState(RS_ZWRITEENABLE, 0);
        DrawObject(nullptr, d, *m, M, G, C, C0, false, screen);
    };
    auto inside = [&]() {
        g_States.SetRenderState(RS_STENCILREF, uint32_t(masks.size()));
        g_States.SetRenderState(RS_STENCILFUNC, kCmpEqual);
        g_States.SetRenderState(RS_STENCILPASS, kOpKeep);
        g_States.SetRenderState(RS_COLORWRITEENABLE, colourWrite);
        g_States.SetRenderState(RS_ZWRITEENABLE, depthWrite);
    };
    for (const VectorDisplayObject& o : fr.objects) {
        for (;;) {
            auto it = std::find_if(masks.begin(), masks.end(),
                                   [&](const VectorDisplayObject* m) { return m->clipDepth < o.depth; });
            if (it == masks.end()) break;
            const VectorDisplayObject* m = *it;
            drawMaskPass(m);
            masks.erase(it);
            inside();
        }
        const bool isMask = o.clipDepth > 0;
        if (isMask) {
            masks.push_back(&o);
            g_States.SetRenderState(RS_STENCILENABLE, 1);
            g_States.SetRenderState(RS_STENCILFUNC, kCmpAlways);
            g_States.SetRenderState(RS_STENCILPASS, kOpIncr);
            g_States.SetRenderState(RS_COLORWRITEENABLE, 0);
            g_States.SetRenderState(RS_ZWRITEENABLE, 0);
        }
        if (masks.empty()) g_States.SetRenderState(RS_STENCILENABLE, 0);
        DrawObject(nullptr, d, o, M, G, C, C0, g_VectorAAEnabled && !isMask, screen);
        if (isMask) inside();
    }
    for (const VectorDisplayObject* m : masks) drawMaskPass(m);
    masks.clear();

    g_States.SetSamplerState(0, SS_ADDRESSU, savedU);
    g_States.SetSamplerState(0, SS_ADDRESSV, savedV);
    for (int i = 0; i < 6; ++i) g_States.SetRenderState(kSavedStates[i], saved[i]);
}

}  // namespace

void CSprite::DrawVector(int frame, uint32_t colour, float originX, float originY, float x, float y, float xscale,
                         float yscale, float angle, float alpha) {
    if (m_vector == nullptr || m_vector->timeline.frames.empty()) return;
    const CVectorData& d = *m_vector;
    const int n = int(d.timeline.frames.size());
    int f = frame % n;
    if (f < 0) f += n;

    const float a = alpha * 255.0f;
    const int ai = std::isnan(a) ? 0 : a > 255.0f ? 255 : a < 0.0f ? 0 : int(a);
    const uint32_t C = (colour & 0xFFFFFF) | uint32_t(ai) << 24;

    Matrix44 rot;
    Matrix_BuildRotationZ(&rot, angle);
    const Matrix44 M = Mul(Mul(Mul(Translation(-originX / kTwip, -originY / kTwip), Scale(xscale * kTwip, yscale * kTwip)),
                               rot),
                           Translation(x, y));
    // Drawn the same way frame after frame: one quad from the image cache.
    if (VectorCache::TryDraw(d, f, C, M, DrawFrame)) return;
    DrawFrame(d, f, C, M);
}
