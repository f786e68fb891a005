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
#include <emmintrin.h>  // SSE2, part of every x86-64

#include "core/Console.h"
#include "core/Prefault.h"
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
KN_LARGE_ZEROED float s_fillPts[kVectorMaxPoints * 2];
KN_LARGE_ZEROED float s_fillFringePts[kVectorMaxPoints * 2];
KN_LARGE_ZEROED float s_linePts[kVectorMaxPoints * 2];
KN_LARGE_ZEROED float s_lineFringePts[kVectorMaxPoints * 2];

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

// Writes the vertices of one mesh: point i, or its fringe point when outer.
// It keeps its own copy of what the vertices share, so that writing one (as
// bytes, which could be anything) does not make the compiler read all that
// again; the paint's kind is fixed per writer, so its loops test none of it.
template <bool Textured>
struct VertexWriter {
    const float *P, *Q, *stored, *storedVec;
    float k, z, pu, pv;
    uint32_t inner, outer;
    bool mapped;  // (u, v) from the stored point
    float u0, u1, u2, v0, v1, v2;
    VertexWriter(const Paint& paint, const Geometry& g)
        : P(g.P), Q(g.Q), stored(g.stored), storedVec(g.storedVec), k(g.k), z(g_DrawDepth), pu(paint.pu),
          pv(paint.pv), inner(paint.inner), outer(paint.outer), mapped(paint.uv != nullptr) {
        const float* m = mapped ? paint.uv->m : nullptr;
        u0 = m ? m[0] : 0, u1 = m ? m[4] : 0, u2 = m ? m[12] : 0;
        v0 = m ? m[1] : 0, v1 = m ? m[5] : 0, v2 = m ? m[13] : 0;
    }
    void Put(uint8_t*& out, int i, bool outerPoint) const {
        const float x = outerPoint ? Q[2 * i] : P[2 * i];
        const float y = outerPoint ? Q[2 * i + 1] : P[2 * i + 1];
        const uint32_t c = outerPoint ? outer : inner;
        if constexpr (!Textured) {
            const Vertex_PosColour v{x, y, z, c};
            std::memcpy(out, &v, sizeof v);
            out += sizeof v;
        } else {
            float u = pu, w = pv;
            if (mapped) {
                float sx = stored[2 * i], sy = stored[2 * i + 1];
                if (outerPoint) {
                    sx += k * storedVec[2 * i];
                    sy += k * storedVec[2 * i + 1];
                }
                u = sx * u0 + sy * u1 + u2;
                w = sx * v0 + sy * v1 + v2;
            }
            const Vertex_PosColourUV v{u, w, c, x, y, z};
            std::memcpy(out, &v, sizeof v);
            out += sizeof v;
        }
    }
};

uint8_t* Alloc(const Paint& paint, int count) {
    return static_cast<uint8_t*>(GR_AllocVerts(kTriangleList, paint.textured ? paint.texture : nullptr,
                                               paint.textured ? KN_VF_POSCOLOURUV : KN_VF_POSCOLOUR, count));
}

// Two triangles per fringe edge: (P0, P1, Q0) and (Q0, P1, Q1).
template <bool Textured>
int EmitFringe(const std::vector<uint16_t>& edges, const Paint& paint, const Geometry& g) {
    const int total = int(edges.size() / 2);
    const int run = std::max(1, Graphics::GetMaxBatchVerts() / 6);
    for (int at = 0; at < total;) {
        const int n = std::min(run, total - at);
        uint8_t* out = Alloc(paint, n * 6);
        if (out == nullptr) return at * 2;
        const VertexWriter<Textured> w(paint, g);
        for (int e = at; e < at + n; ++e) {
            const int i0 = edges[size_t(2 * e)], i1 = edges[size_t(2 * e + 1)];
            w.Put(out, i0, false);
            w.Put(out, i1, false);
            w.Put(out, i0, true);
            w.Put(out, i0, true);
            w.Put(out, i1, false);
            w.Put(out, i1, true);
        }
        at += n;
    }
    return total * 2;
}

template <bool Textured>
int EmitTriangles(const std::vector<uint16_t>& tris, const Paint& paint, const Geometry& g) {
    const int total = int(tris.size() / 3);
    const int run = std::max(1, Graphics::GetMaxBatchVerts() / 3);
    for (int at = 0; at < total;) {
        const int n = std::min(run, total - at);
        uint8_t* out = Alloc(paint, n * 3);
        if (out == nullptr) return at;
        const VertexWriter<Textured> w(paint, g);
        for (int k = at * 3; k < (at + n) * 3; ++k) w.Put(out, tris[size_t(k)], false);
        at += n;
    }
    return total;
}

// A mesh's fringe (when given) and triangles as plain lists; the number of
// triangles sent.
int EmitPlain(const std::vector<uint16_t>* fringe, const std::vector<uint16_t>& tris, const Paint& paint,
              const Geometry& g) {
    if (paint.textured) return (fringe ? EmitFringe<true>(*fringe, paint, g) : 0) + EmitTriangles<true>(tris, paint, g);
    return (fringe ? EmitFringe<false>(*fringe, paint, g) : 0) + EmitTriangles<false>(tris, paint, g);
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
// Pixel columns and rows of a usable point lie within this of 0; viewport
// edges beyond it act as it does and fit 16 bits with room for sums.
constexpr int kPortLimit = 8200;

// A point's window position, and the pixel columns x0..x1 and rows y0..y1
// whose centres lie within the margin of it: a triangle's are the span of
// its corners'. The first column and row are kept negated, so that one
// 16-bit maximum over the corners gives all four bounds at once.
struct alignas(16) WinPoint {
    float x, y;
    int16_t negX0, x1, negY0, y1;
};
static_assert(sizeof(WinPoint) == 16, "one vector register a point");
// The window positions of a mesh's points, then of its fringe points.
KN_LARGE_ZEROED WinPoint s_win[2 * kVectorMaxPoints];

// floor(v) of four values with |v| < 2 kWindowLimit: the biased value is
// positive, so truncation floors it. The bias costs precision only next to
// whole numbers, far inside the margin.
inline __m128i FloorNear4(__m128 v) {
    return _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(v, _mm_set1_ps(2 * kWindowLimit))),
                         _mm_set1_epi32(int(2 * kWindowLimit)));
}

// Four window positions into their records; the mask of the lanes whose
// position is usable (finite and within the limit).
inline int PackFour(__m128 wx, __m128 wy, WinPoint* out) {
    const __m128 absBits = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)), limit = _mm_set1_ps(kWindowLimit);
    const __m128 ok = _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(wx, absBits), limit),
                                 _mm_cmplt_ps(_mm_and_ps(wy, absBits), limit));
    const __m128 near = _mm_set1_ps(0.5f + kMargin), margin = _mm_set1_ps(kMargin), half = _mm_set1_ps(0.5f);
    // -x0 = floor(0.5 + margin - x), x1 = floor(x + margin - 0.5), rows alike.
    const __m128i xs = _mm_packs_epi32(FloorNear4(_mm_sub_ps(near, wx)),
                                       FloorNear4(_mm_sub_ps(_mm_add_ps(wx, margin), half)));
    const __m128i ys = _mm_packs_epi32(FloorNear4(_mm_sub_ps(near, wy)),
                                       FloorNear4(_mm_sub_ps(_mm_add_ps(wy, margin), half)));
    __m128 r0 = wx, r1 = wy;
    __m128 r2 = _mm_castsi128_ps(_mm_unpacklo_epi16(xs, _mm_unpackhi_epi64(xs, xs)));
    __m128 r3 = _mm_castsi128_ps(_mm_unpacklo_epi16(ys, _mm_unpackhi_epi64(ys, ys)));
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_store_ps(&out[0].x, r0);
    _mm_store_ps(&out[1].x, r1);
    _mm_store_ps(&out[2].x, r2);
    _mm_store_ps(&out[3].x, r3);
    return _mm_movemask_ps(ok);
}

// Window positions of four points, pairs (x, y) in order; the mask of the
// usable ones.
struct WindowMap {
    bool affine;
    __m128 a0, a1, a2, b0, b1, b2;                              // without perspective
    __m128 f0, f4, zx, f1, f5, zy, f3, f7, zw, sx, sy, tx, ty;  // with it
    int Four(const float* pts, WinPoint* out) const {
        const __m128 lo = _mm_loadu_ps(pts), hi = _mm_loadu_ps(pts + 4);
        const __m128 x = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 y = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        if (affine)
            return PackFour(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, a0), _mm_mul_ps(y, a1)), a2),
                            _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, b0), _mm_mul_ps(y, b1)), b2), out);
        const __m128 w = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, f3), _mm_mul_ps(y, f7)), zw);
        const __m128 wx = _mm_add_ps(
            _mm_mul_ps(_mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, f0), _mm_mul_ps(y, f4)), zx), w), sx), tx);
        const __m128 wy = _mm_add_ps(
            _mm_mul_ps(_mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, f1), _mm_mul_ps(y, f5)), zy), w), sy), ty);
        return PackFour(wx, wy, out) & _mm_movemask_ps(_mm_cmpgt_ps(w, _mm_set1_ps(1e-6f)));
    }
};

// False when some point has no usable window position (behind the eye, not
// finite or far outside): nothing is left out then.
bool ToWindow(const float* pts, int count, const ScreenMap& m, WinPoint* out) {
    const float* f = m.F;
    const float zx = m.z * f[8] + f[12], zy = m.z * f[9] + f[13], zw = m.z * f[11] + f[15];
    WindowMap map;
    // Without perspective every point has the same w: one affine map.
    map.affine = f[3] == 0 && f[7] == 0;
    if (map.affine) {
        if (!(zw > 1e-6f)) return false;
        const float r = 1 / zw;
        map.a0 = _mm_set1_ps(f[0] * r * m.sx);
        map.a1 = _mm_set1_ps(f[4] * r * m.sx);
        map.a2 = _mm_set1_ps(zx * r * m.sx + m.tx);
        map.b0 = _mm_set1_ps(f[1] * r * m.sy);
        map.b1 = _mm_set1_ps(f[5] * r * m.sy);
        map.b2 = _mm_set1_ps(zy * r * m.sy + m.ty);
    } else {
        map.f0 = _mm_set1_ps(f[0]);
        map.f4 = _mm_set1_ps(f[4]);
        map.zx = _mm_set1_ps(zx);
        map.f1 = _mm_set1_ps(f[1]);
        map.f5 = _mm_set1_ps(f[5]);
        map.zy = _mm_set1_ps(zy);
        map.f3 = _mm_set1_ps(f[3]);
        map.f7 = _mm_set1_ps(f[7]);
        map.zw = _mm_set1_ps(zw);
        map.sx = _mm_set1_ps(m.sx);
        map.sy = _mm_set1_ps(m.sy);
        map.tx = _mm_set1_ps(m.tx);
        map.ty = _mm_set1_ps(m.ty);
    }
    int usable = 15;
    int i = 0;
    for (; i + 4 <= count; i += 4) usable &= map.Four(pts + 2 * i, out + i);
    if (i < count) {
        const int rest = count - i;
        float tail[8] = {};
        WinPoint last[4];
        std::memcpy(tail, pts + 2 * i, sizeof(float) * 2 * size_t(rest));
        usable &= map.Four(tail, last) | (15 << rest);
        std::memcpy(out + i, last, sizeof(WinPoint) * size_t(rest));
    }
    return usable == 15;
}

// The viewport's columns and rows in a WinPoint's packed form (-left,
// right, -top, bottom in the upper 16-bit lanes).
__m128i PortBounds(const ScreenMap& m) {
    const auto clip = [](int64_t v) { return int16_t(std::clamp<int64_t>(v, -kPortLimit, kPortLimit)); };
    return _mm_setr_epi16(0, 0, 0, 0, clip(-int64_t(m.left)), clip(m.right), clip(-int64_t(m.top)), clip(m.bottom));
}

// The pixel columns x0..x1 and rows y0..y1 of the viewport (the device
// clips every triangle to it) whose centres lie near the span of a
// triangle's corners, in the upper 16-bit lanes as (-x0, x1, -y0, y1).
inline __m128i CentreSpan(__m128i port, const WinPoint& a, const WinPoint& b, const WinPoint& c) {
    const __m128i corners = _mm_max_epi16(_mm_max_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(&a)),
                                                         _mm_load_si128(reinterpret_cast<const __m128i*>(&b))),
                                          _mm_load_si128(reinterpret_cast<const __m128i*>(&c)));
    return _mm_min_epi16(corners, port);
}

// What the span of a triangle says: no centre near it (0), so many that
// their test would cost more than the triangle, which is kept (1), or few
// enough to test each (2).
enum SpanVerdict : uint32_t { kNoCentre = 0, kManyCentres = 1, kFewCentres = 2 };

// By the counts of columns and rows, each capped to 0..kMaxCentresTested + 1.
struct VerdictTable {
    static constexpr int kSide = kMaxCentresTested + 2;
    uint8_t at[kSide * kSide];
    constexpr VerdictTable() : at() {
        for (int h = 0; h < kSide; ++h)
            for (int w = 0; w < kSide; ++w)
                at[h * kSide + w] = uint8_t(w == 0 || h == 0 ? kNoCentre
                                            : w * h > kMaxCentresTested ? kManyCentres
                                                                        : kFewCentres);
    }
};
constexpr VerdictTable kVerdicts;

inline uint32_t Verdict(__m128i span) {
    // Columns and rows counted: (x1 - x0 + 1) in lane 4, (y1 - y0 + 1) in
    // lane 6 (sums of numbers within kPortLimit fit the lanes), then capped.
    const __m128i counts = _mm_add_epi16(_mm_add_epi16(span, _mm_shufflehi_epi16(span, _MM_SHUFFLE(2, 3, 0, 1))),
                                         _mm_set1_epi16(1));
    const __m128i capped = _mm_min_epi16(_mm_max_epi16(counts, _mm_setzero_si128()),
                                         _mm_set1_epi16(VerdictTable::kSide - 1));
    return kVerdicts.at[_mm_extract_epi16(capped, 6) * VerdictTable::kSide + _mm_extract_epi16(capped, 4)];
}

// True when some centre of the span may lie inside the triangle. The
// triangle lies, for each edge, in the band between the edge's line and the
// parallel through the third corner: a centre outside one band by more than
// the margin is outside it, whatever the corners' winding. The three edges
// are tested side by side.
bool CentreNear(const WinPoint& a, const WinPoint& b, const WinPoint& c, __m128i span) {
    const uint64_t packed = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(span, span)));
    const int x0 = -int(int16_t(packed)), x1 = int16_t(packed >> 16);
    const int y0 = -int(int16_t(packed >> 32)), y1 = int16_t(packed >> 48);
    // Lane e: the edge from corner p to corner q, r the third corner; the
    // fourth lane repeats the first. p = (a, b, c, a), q = (b, c, a, b),
    // r = (c, a, b, c), from pairs of (x, x', y, y').
    const __m128 A = _mm_load_ps(&a.x), B = _mm_load_ps(&b.x), C = _mm_load_ps(&c.x);
    const __m128 ab = _mm_unpacklo_ps(A, B), bc = _mm_unpacklo_ps(B, C), ca = _mm_unpacklo_ps(C, A);
    const __m128 px = _mm_movelh_ps(ab, ca), py = _mm_movehl_ps(ca, ab);
    const __m128 qx = _mm_movelh_ps(bc, ab), qy = _mm_movehl_ps(ab, bc);
    const __m128 rx = _mm_movelh_ps(ca, bc), ry = _mm_movehl_ps(bc, ca);
    const __m128 zero = _mm_setzero_ps();
    // Along the edge's normal, scaled by the edge's length: the third corner
    // d; the band runs from 0 to d.
    const __m128 ex = _mm_sub_ps(qx, px), ey = _mm_sub_ps(qy, py);
    const __m128 d = _mm_sub_ps(_mm_mul_ps(ex, _mm_sub_ps(ry, py)), _mm_mul_ps(ey, _mm_sub_ps(rx, px)));
    const __m128 lo = _mm_min_ps(d, zero), hi = _mm_max_ps(d, zero);
    const __m128 reach = _mm_mul_ps(_mm_set1_ps(kMargin * kMargin),
                                    _mm_add_ps(_mm_mul_ps(ex, ex), _mm_mul_ps(ey, ey)));
    int near = 0;
    for (int y = y0; y <= y1; ++y) {
        const __m128 dy = _mm_sub_ps(_mm_set1_ps(float(y) + 0.5f), py);
        for (int x = x0; x <= x1; ++x) {
            // The centre t along the same normal; how far it lies outside the band.
            const __m128 t =
                _mm_sub_ps(_mm_mul_ps(ex, dy), _mm_mul_ps(ey, _mm_sub_ps(_mm_set1_ps(float(x) + 0.5f), px)));
            const __m128 below = _mm_cmplt_ps(t, lo);
            const __m128 out = _mm_or_ps(_mm_and_ps(below, _mm_sub_ps(lo, t)), _mm_andnot_ps(below, _mm_sub_ps(t, hi)));
            const __m128 outside = _mm_and_ps(_mm_cmpgt_ps(out, zero), _mm_cmpgt_ps(_mm_mul_ps(out, out), reach));
            near |= int(_mm_movemask_ps(outside) == 0);
        }
    }
    return near != 0;
}

// Vertices of the listed points, inner points first, then outer ones.
template <bool Textured>
void PutListed(uint8_t* out, const Paint& paint, const Geometry& g, const int32_t* list, int count, int inner) {
    const VertexWriter<Textured> w(paint, g);
    int k = 0;
    for (; k < count && list[k] < inner; ++k) w.Put(out, list[k], false);
    for (; k < count; ++k) w.Put(out, list[k] - inner, true);
}

// A triangle's corners in the list being built, written whatever becomes of
// it: the end moves past them when it stays. Where its centres are still
// to be tested, the place of its corners goes on the list of those.
inline uint32_t* PutCorners(uint32_t* end, uint32_t*& untested, uint32_t* first, __m128i port, uint32_t a,
                            uint32_t b, uint32_t c) {
    const uint32_t verdict = Verdict(CentreSpan(port, s_win[a], s_win[b], s_win[c]));
    end[0] = a;
    end[1] = b;
    end[2] = c;
    *untested = uint32_t(end - first);
    untested += verdict >> 1;
    return end + 3 * size_t(verdict != kNoCentre);
}
// Marks the first corner of a triangle that lights no pixel.
constexpr uint32_t kLeftOut = 0x80000000u;

// The indexed list of EmitIndexed without the triangles that light no pixel,
// and with only the points the rest use. False when some point has no
// usable window position: the caller sends the whole list then.
bool EmitIndexedCulled(AllocIndexedFn alloc, const std::vector<uint16_t>* fringe, const std::vector<uint16_t>& tris,
                       int inner, int outer, const Paint& paint, const Geometry& g, int* triangles) {
    const ScreenMap& m = *g.screen;
    // Points numbered inner first, then outer.
    if (!ToWindow(g.P, inner, m, s_win) || !ToWindow(g.Q, outer, m, s_win + inner)) return false;
    const size_t edges = fringe ? fringe->size() / 2 : 0, corners = tris.size() / 3 * 3;
    const __m128i port = PortBounds(m);
    static std::vector<uint32_t> kept, untested;
    static std::vector<uint8_t> used;
    static std::vector<int32_t> place, list;
    const size_t points = size_t(inner + outer), triangleCount = edges * 2 + corners / 3;
    kept.resize(triangleCount * 3);
    untested.resize(triangleCount + 1);
    // One more: the marks of left-out triangles' corners go there.
    used.assign(points + 1, 0);
    place.resize(points);
    list.resize(points);
    uint32_t* const k = kept.data();
    uint32_t* end = k;
    uint32_t* pending = untested.data();
    const uint32_t Q = uint32_t(inner);
    const uint16_t* f = fringe ? fringe->data() : nullptr;
    for (size_t e = 0; e < edges; ++e) {
        const uint32_t i0 = f[2 * e], i1 = f[2 * e + 1];
        end = PutCorners(end, pending, k, port, i0, i1, Q + i0);
        end = PutCorners(end, pending, k, port, Q + i0, i1, Q + i1);
    }
    const uint16_t* t = tris.data();
    for (size_t n = 0; n < corners; n += 3) end = PutCorners(end, pending, k, port, t[n], t[n + 1], t[n + 2]);
    // Centres tested where the span holds few; then the list closed up over
    // the triangles that light none, and the points used marked.
    for (const uint32_t* at = untested.data(); at < pending; ++at) {
        uint32_t* c = k + *at;
        const WinPoint &p0 = s_win[c[0]], &p1 = s_win[c[1]], &p2 = s_win[c[2]];
        c[0] |= CentreNear(p0, p1, p2, CentreSpan(port, p0, p1, p2)) ? 0 : kLeftOut;
    }
    uint8_t* mark = used.data();
    const uint32_t away = uint32_t(points);
    uint32_t* to = k;
    for (const uint32_t* at = k; at < end; at += 3) {
        const uint32_t a = at[0], b = at[1], c = at[2];
        // All ones when the triangle stays.
        const uint32_t stays = (a >> 31) - 1;
        to[0] = a;
        to[1] = b;
        to[2] = c;
        mark[(a & stays) | (away & ~stays)] = 1;
        mark[(b & stays) | (away & ~stays)] = 1;
        mark[(c & stays) | (away & ~stays)] = 1;
        to += 3 & stays;
    }
    const size_t count = size_t(to - k);
    if (count == 0) return *triangles += int(edges * 2 + corners / 3), true;
    int usedCount = 0;
    for (size_t i = 0; i < points; ++i) {
        place[i] = usedCount;
        list[size_t(usedCount)] = int32_t(i);
        usedCount += mark[i];
    }
    uint16_t* idx = nullptr;
    int base = 0;
    auto* out = static_cast<uint8_t*>(alloc(paint.textured ? paint.texture : nullptr,
                                            paint.textured ? KN_VF_POSCOLOURUV : KN_VF_POSCOLOUR, usedCount,
                                            int(count), &idx, &base));
    if (out == nullptr) return false;
    if (paint.textured) PutListed<true>(out, paint, g, list.data(), usedCount, inner);
    else PutListed<false>(out, paint, g, list.data(), usedCount, inner);
    const int32_t* at = place.data();
    for (size_t n = 0; n < count; ++n) idx[n] = uint16_t(base + at[k[n]]);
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
    if (paint.textured) {
        const VertexWriter<true> w(paint, g);
        for (int i = 0; i < inner; ++i) w.Put(out, i, false);
        for (int i = 0; i < outer; ++i) w.Put(out, i, true);
    } else {
        const VertexWriter<false> w(paint, g);
        for (int i = 0; i < inner; ++i) w.Put(out, i, false);
        for (int i = 0; i < outer; ++i) w.Put(out, i, true);
    }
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
                                         std::min(G, A), paint, g, &triangles))
                            triangles += EmitPlain(fringed ? &mesh.fillFringe : nullptr, mesh.fillTriangles, paint, g);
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
                                 g, &triangles))
                    triangles += EmitPlain(fringed ? &mesh.lineFringe : nullptr, mesh.lineTriangles, paint, g);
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

void DrawObject(const CVectorData& d, const VectorDisplayObject& o, const Matrix44& M, const Matrix44& G, uint32_t C,
                uint32_t C0, bool fringe, const ScreenMap* screen) {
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
        DrawObject(d, *m, M, G, C, C0, false, screen);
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
        DrawObject(d, o, M, G, C, C0, g_VectorAAEnabled && !isMask, screen);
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
