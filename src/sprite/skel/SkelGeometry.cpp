// Bounding-box polygons and clipping (see SkelGeometry.h).
#include "sprite/skel/SkelGeometry.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace skel {

// Collects the world-space polygons of a skeleton's bounding-box attachments for point, segment
// and box tests, and cuts attachment triangles to one clipping polygon. On the bounds side, Update
// must run after the skeleton is posed, since the tests read just the polygons and the box it left
// behind. On the clipping side, ClipStart stores the polygon with one winding, ClipTriangles cuts
// against it as often as needed, and ClipEnd drops it. Both sides keep their buffers between
// calls, so results stay valid only until the next Update or ClipTriangles.
void SkeletonBounds::Update(const Skeleton& sk, bool updateAabb) {
    count = 0;
    for (const auto& slot : sk.slots) {
        Attachment* a = slot->attachment;
        if (!a || a->type != ATTACHMENT_BOUNDING_BOX) continue;
        auto* bb = static_cast<BoundingBoxAttachment*>(a);
        // polygons and boundingBoxes grow together and are not shrunk when fewer boxes are live.
        // Entries from count on are leftovers of an earlier Update, which is why the loops below
        // stop at count and not at size().
        if (size_t(count) >= polygons.size()) {
            polygons.emplace_back();
            boundingBoxes.push_back(nullptr);
        }
        boundingBoxes[size_t(count)] = bb;
        std::vector<float>& poly = polygons[size_t(count)];
        poly.resize(size_t(bb->worldVerticesLength));
        bb->ComputeWorldVertices(*slot, poly.data());
        ++count;
    }
    // With updateAabb false the box still describes an earlier pose, so AabbContainsPoint may
    // disagree with the fresh polygons until RecomputeAabb runs.
    if (updateAabb) RecomputeAabb();
}

void SkeletonBounds::RecomputeAabb() {
    // The seeds are inverted so that the first vertex replaces all four. The lower seed for a
    // maximum has to be -FLT_MAX, because FLT_MIN is a small positive number and would beat
    // negative coordinates.
    float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
    bool any = false;
    for (int32_t i = 0; i < count; ++i) {
        const std::vector<float>& p = polygons[size_t(i)];
        for (size_t k = 0; k + 1 < p.size(); k += 2) {
            x0 = std::min(x0, p[k]);
            x1 = std::max(x1, p[k]);
            y0 = std::min(y0, p[k + 1]);
            y1 = std::max(y1, p[k + 1]);
            any = true;
        }
    }
    if (!any) return;
    minX = x0, minY = y0, maxX = x1, maxY = y1;
}

bool SkeletonBounds::AabbContainsPoint(float x, float y) const {
    return x >= minX && x <= maxX && y >= minY && y <= maxY;
}

// Counts the edges crossed to the left of the point. For the square (0,0) (10,0) (10,10) (0,10)
// and the point (5,5), the edge at x=0 flips the flag and the edge at x=10 does not, so the result
// is true.
bool SkeletonBounds::PolygonContainsPoint(const std::vector<float>& p, float x, float y) {
    const size_t n = p.size() / 2;
    bool inside = false;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        const float xi = p[2 * i], yi = p[2 * i + 1], xj = p[2 * j], yj = p[2 * j + 1];
        // One end must be strictly below y and the other at or above it. A vertex lying exactly at
        // y is thus not counted twice, horizontal edges drop out, and yj - yi cannot be zero in
        // the division.
        if ((yi < y && yj >= y) || (yj < y && yi >= y))
            if (xi + (y - yi) / (yj - yi) * (xj - xi) < x) inside = !inside;
    }
    return inside;
}

bool SkeletonBounds::ContainsPoint(float x, float y) const {
    for (int32_t i = 0; i < count; ++i)
        if (PolygonContainsPoint(polygons[size_t(i)], x, y)) return true;
    return false;
}

namespace {
double Cross(double ax, double ay, double bx, double by, double cx, double cy) {
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}
bool OnSegment(double ax, double ay, double bx, double by, double px, double py) {
    return std::min(ax, bx) <= px && px <= std::max(ax, bx) && std::min(ay, by) <= py && py <= std::max(ay, by);
}
// d1 and d2 tell on which side of line c-d the points a and b lie, d3 and d4 the same for c and d
// against line a-b. Strictly opposite signs in both pairs are a true crossing. A zero means the
// point is on the other line, and OnSegment then decides whether it lies within the segment's
// extent.
bool SegmentsMeet(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
    const double d1 = Cross(cx, cy, dx, dy, ax, ay), d2 = Cross(cx, cy, dx, dy, bx, by);
    const double d3 = Cross(ax, ay, bx, by, cx, cy), d4 = Cross(ax, ay, bx, by, dx, dy);
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
    if (d1 == 0 && OnSegment(cx, cy, dx, dy, ax, ay)) return true;
    if (d2 == 0 && OnSegment(cx, cy, dx, dy, bx, by)) return true;
    if (d3 == 0 && OnSegment(ax, ay, bx, by, cx, cy)) return true;
    if (d4 == 0 && OnSegment(ax, ay, bx, by, dx, dy)) return true;
    return false;
}
}  // namespace

bool SkeletonBounds::PolygonIntersectsSegment(const std::vector<float>& p, float x1, float y1, float x2, float y2) {
    const size_t n = p.size() / 2;
    // A single vertex has no edge. Only edges are tested, so a segment lying wholly inside the
    // polygon gives false.
    if (n < 2) return false;
    for (size_t i = 0, j = n - 1; i < n; j = i++)
        if (SegmentsMeet(x1, y1, x2, y2, p[2 * j], p[2 * j + 1], p[2 * i], p[2 * i + 1])) return true;
    return false;
}

bool SkeletonBounds::IntersectsSegment(float x1, float y1, float x2, float y2) const {
    for (int32_t i = 0; i < count; ++i)
        if (PolygonIntersectsSegment(polygons[size_t(i)], x1, y1, x2, y2)) return true;
    return false;
}

// ---- Clipping ----------------------------------------------------------

void SkeletonClipping::ClipStart(const Slot& slot, const ClippingAttachment* clip) {
    if (clipAttachment) return;  // one clip at a time
    const int32_t n = clip->worldVerticesLength;
    polygon.resize(size_t(n));
    clip->ComputeWorldVertices(slot, polygon.data());
    // Twice the signed area by the shoelace sum, enough because only the sign is used. The square
    // (0,0) (4,0) (4,4) (0,4) gives 32, and the same points in reverse give -32.
    double area = 0;
    for (int32_t i = 0, j = n - 2; i + 1 < n; j = i, i += 2)
        area += double(polygon[size_t(j)]) * polygon[size_t(i + 1)] - double(polygon[size_t(i)]) * polygon[size_t(j + 1)];
    if (area < 0)  // keep one winding so "inside" is one sign
        for (int32_t i = 0, k = n - 2; i < k; i += 2, k -= 2) {
            // x and y of a vertex are swapped together, from both ends inward, which reverses the
            // order of the points without tearing pairs apart. Edge::Side is then non-negative for
            // points inside a convex polygon.
            std::swap(polygon[size_t(i)], polygon[size_t(k)]);
            std::swap(polygon[size_t(i + 1)], polygon[size_t(k + 1)]);
        }
    clipAttachment = clip;
}

void SkeletonClipping::ClipEnd(const Slot& slot) {
    if (clipAttachment && clipAttachment->endSlot == slot.data) ClipEnd();
}

// With the polygon emptied, a later ClipTriangles finds fewer than three points and leaves its
// outputs empty.
void SkeletonClipping::ClipEnd() {
    clipAttachment = nullptr;
    polygon.clear();
}

namespace {
// Room for n floats in a scratch buffer that only ever grows.
float* Room(std::vector<float>& buf, size_t n) {
    if (buf.size() < n) buf.resize(std::max(n, buf.size() * 2));
    return buf.data();
}
}  // namespace

// Each triangle is cut by the polygon's edges in turn (Sutherland-Hodgman),
// its points carrying x, y, u, v. Most triangles of a clipped attachment lie
// wholly inside or wholly outside, so every vertex is first classified once
// against every edge: an edge all three corners are inside of passes the
// triangle unchanged, and the first edge that is not such an edge either
// drops the triangle (all corners outside it) or is where the cutting
// starts. Both shortcuts give exactly the points the full cut would.
void SkeletonClipping::ClipTriangles(const float* vertices, int32_t verticesLength, const uint16_t* triangles,
                                     int32_t trianglesLength, const float* uvs, int32_t stride) {
    clippedVertices.clear();
    clippedUVs.clear();
    clippedTriangles.clear();
    const size_t pn = polygon.size() / 2;
    if (pn < 3 || stride < 2) return;
    const int32_t vcount = verticesLength / stride;
    // Each edge's start and direction in double: the side of a point is then
    // the same cross product as Cross gives, with fewer conversions.
    if (edges_.size() < pn) edges_.resize(pn);
    for (size_t e = 0; e < pn; ++e) {
        const size_t f = e + 1 == pn ? 0 : e + 1;
        const double ax = polygon[2 * e], ay = polygon[2 * e + 1];
        edges_[e] = {ax, ay, double(polygon[2 * f]) - ax, double(polygon[2 * f + 1]) - ay};
    }
    const Edge* edges = edges_.data();
    // The classification fits a 64-bit mask; larger polygons cut every triangle.
    const bool classified = pn <= 64;
    // Shifting a 64-bit value by 64 is undefined, so a polygon of exactly 64 edges takes the
    // all-ones value directly.
    const uint64_t allEdges = pn >= 64 ? ~uint64_t(0) : (uint64_t(1) << pn) - 1;
    if (classified && vcount > 0) {
        if (masks_.size() < size_t(vcount)) masks_.resize(size_t(vcount));
        for (int32_t v = 0; v < vcount; ++v) {
            const float x = vertices[size_t(v) * size_t(stride)], y = vertices[size_t(v) * size_t(stride) + 1];
            uint64_t m = 0;
            for (size_t e = 0; e < pn; ++e)
                if (edges[e].Side(x, y) >= 0) m |= uint64_t(1) << e;
            masks_[size_t(v)] = m;
        }
    }
    for (int32_t t = 0; t + 2 < trianglesLength; t += 3) {
        const int32_t i0 = triangles[t], i1 = triangles[t + 1], i2 = triangles[t + 2];
        // Triangles that name a vertex beyond the array are skipped. This also keeps the mask
        // lookup off entries that an earlier, larger call left in masks_.
        if (i0 >= vcount || i1 >= vcount || i2 >= vcount) continue;
        size_t firstEdge = 0;
        if (classified) {
            const uint64_t m0 = masks_[size_t(i0)], m1 = masks_[size_t(i1)], m2 = masks_[size_t(i2)];
            // The bits set in cut are edges with at least one corner outside. With four edges and
            // masks 1111, 1011 and 1111, cut is 0100, so firstEdge is 2. Some corner is inside
            // that edge, so cutting starts there and skips edges 0 and 1.
            const uint64_t cut = ~(m0 & m1 & m2) & allEdges;
            if (cut != 0) {
                firstEdge = size_t(__builtin_ctzll(cut));
                if ((((m0 | m1 | m2) >> firstEdge) & 1) == 0) continue;  // wholly outside that edge
            } else {
                firstEdge = pn;  // wholly inside
            }
        }
        float* in = Room(work_[0], 12);
        size_t m = 3;
        const int32_t idx[3] = {i0, i1, i2};
        for (int k = 0; k < 3; ++k) {
            in[4 * k] = vertices[size_t(idx[k]) * size_t(stride)];
            in[4 * k + 1] = vertices[size_t(idx[k]) * size_t(stride) + 1];
            in[4 * k + 2] = uvs[2 * idx[k]];
            in[4 * k + 3] = uvs[2 * idx[k] + 1];
        }
        int cur = 0;
        // The two work buffers swap roles after each edge, one being read while the other is
        // written. The m > 0 test matters because the body reads the first point before its inner
        // loop.
        for (size_t e = firstEdge; e < pn && m > 0; ++e) {
            const Edge& edge = edges[e];
            // A cut at most doubles the points (one crossing per side).
            float* out = Room(work_[1 - cur], 8 * m);
            in = work_[cur].data();
            size_t o = 0;
            double sp = edge.Side(in[0], in[1]);
            for (size_t i = 0; i < m; ++i) {
                const float* p = in + 4 * i;
                const float* q = in + 4 * (i + 1 == m ? 0 : i + 1);
                const double sq = edge.Side(q[0], q[1]);
                if (sp >= 0) {
                    std::memcpy(out + 4 * o, p, 4 * sizeof(float));
                    ++o;
                }
                if ((sp >= 0) != (sq >= 0)) {
                    // The signs differ here, so the divisor is not zero. With sp = 3 and sq = -1
                    // the crossing lies at 3 / 4 = 0.75 of the way from p to q, and u and v are
                    // interpolated by the same fraction.
                    const float fr = float(sp / (sp - sq));
                    float* r = out + 4 * o;
                    r[0] = p[0] + (q[0] - p[0]) * fr;
                    r[1] = p[1] + (q[1] - p[1]) * fr;
                    r[2] = p[2] + (q[2] - p[2]) * fr;
                    r[3] = p[3] + (q[3] - p[3]) * fr;
                    ++o;
                }
                sp = sq;
            }
            m = o;
            cur = 1 - cur;
        }
        if (m < 3) continue;
        in = work_[cur].data();
        const size_t base = clippedVertices.size() / 2;
        if (base + m > 65535) break;  // the index type's reach
        clippedVertices.resize(2 * (base + m));
        clippedUVs.resize(2 * (base + m));
        float* xy = clippedVertices.data() + 2 * base;
        float* uv = clippedUVs.data() + 2 * base;
        for (size_t i = 0; i < m; ++i) {
            xy[2 * i] = in[4 * i];
            xy[2 * i + 1] = in[4 * i + 1];
            uv[2 * i] = in[4 * i + 2];
            uv[2 * i + 1] = in[4 * i + 3];
        }
        const size_t tri0 = clippedTriangles.size();
        clippedTriangles.resize(tri0 + 3 * (m - 2));
        uint16_t* tr = clippedTriangles.data() + tri0;
        // The cut polygon is convex, so a fan from its first point covers it. Four points at base
        // 10 give (10,11,12) and (10,12,13), matching the 3 * (m - 2) indices reserved above.
        for (size_t i = 1; i + 1 < m; ++i, tr += 3) {
            tr[0] = uint16_t(base);
            tr[1] = uint16_t(base + i);
            tr[2] = uint16_t(base + i + 1);
        }
    }
}

}  // namespace skel
