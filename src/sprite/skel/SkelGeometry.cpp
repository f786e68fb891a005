// Bounding-box polygons and clipping (see SkelGeometry.h).
#include "sprite/skel/SkelGeometry.h"

#include <algorithm>
#include <cfloat>

namespace skel {

void SkeletonBounds::Update(const Skeleton& sk, bool updateAabb) {
    count = 0;
    for (const auto& slot : sk.slots) {
        Attachment* a = slot->attachment;
        if (!a || a->type != ATTACHMENT_BOUNDING_BOX) continue;
        auto* bb = static_cast<BoundingBoxAttachment*>(a);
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
    if (updateAabb) RecomputeAabb();
}

void SkeletonBounds::RecomputeAabb() {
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

bool SkeletonBounds::PolygonContainsPoint(const std::vector<float>& p, float x, float y) {
    const size_t n = p.size() / 2;
    bool inside = false;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        const float xi = p[2 * i], yi = p[2 * i + 1], xj = p[2 * j], yj = p[2 * j + 1];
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
    double area = 0;
    for (int32_t i = 0, j = n - 2; i + 1 < n; j = i, i += 2)
        area += double(polygon[size_t(j)]) * polygon[size_t(i + 1)] - double(polygon[size_t(i)]) * polygon[size_t(j + 1)];
    if (area < 0)  // keep one winding so "inside" is one sign
        for (int32_t i = 0, k = n - 2; i < k; i += 2, k -= 2) {
            std::swap(polygon[size_t(i)], polygon[size_t(k)]);
            std::swap(polygon[size_t(i + 1)], polygon[size_t(k + 1)]);
        }
    clipAttachment = clip;
}

void SkeletonClipping::ClipEnd(const Slot& slot) {
    if (clipAttachment && clipAttachment->endSlot == slot.data) ClipEnd();
}

void SkeletonClipping::ClipEnd() {
    clipAttachment = nullptr;
    polygon.clear();
}

void SkeletonClipping::ClipTriangles(const float* vertices, int32_t verticesLength, const uint16_t* triangles,
                                     int32_t trianglesLength, const float* uvs, int32_t stride) {
    clippedVertices.clear();
    clippedUVs.clear();
    clippedTriangles.clear();
    const size_t pn = polygon.size() / 2;
    if (pn < 3 || stride < 2) return;
    const int32_t vcount = verticesLength / stride;
    for (int32_t t = 0; t + 2 < trianglesLength; t += 3) {
        // Each polygon point: x, y, u, v.
        std::vector<float>* in = &work_[0];
        std::vector<float>* out = &work_[1];
        in->clear();
        bool bad = false;
        for (int k = 0; k < 3; ++k) {
            const int32_t idx = triangles[t + k];
            if (idx >= vcount) {
                bad = true;
                break;
            }
            in->insert(in->end(), {vertices[idx * stride], vertices[idx * stride + 1], uvs[idx * 2], uvs[idx * 2 + 1]});
        }
        if (bad) continue;
        for (size_t e = 0; e < pn && !in->empty(); ++e) {
            const float ax = polygon[2 * e], ay = polygon[2 * e + 1];
            const float bx = polygon[2 * ((e + 1) % pn)], by = polygon[2 * ((e + 1) % pn) + 1];
            out->clear();
            const size_t m = in->size() / 4;
            for (size_t i = 0; i < m; ++i) {
                const float* p = &(*in)[4 * i];
                const float* q = &(*in)[4 * ((i + 1) % m)];
                const double sp = Cross(ax, ay, bx, by, p[0], p[1]), sq = Cross(ax, ay, bx, by, q[0], q[1]);
                if (sp >= 0) out->insert(out->end(), p, p + 4);
                if ((sp >= 0) != (sq >= 0)) {
                    const float f = float(sp / (sp - sq));
                    out->insert(out->end(), {p[0] + (q[0] - p[0]) * f, p[1] + (q[1] - p[1]) * f,
                                             p[2] + (q[2] - p[2]) * f, p[3] + (q[3] - p[3]) * f});
                }
            }
            std::swap(in, out);
        }
        const size_t m = in->size() / 4;
        if (m < 3) continue;
        const size_t base = clippedVertices.size() / 2;
        if (base + m > 65535) break;  // the index type's reach
        for (size_t i = 0; i < m; ++i) {
            clippedVertices.push_back((*in)[4 * i]);
            clippedVertices.push_back((*in)[4 * i + 1]);
            clippedUVs.push_back((*in)[4 * i + 2]);
            clippedUVs.push_back((*in)[4 * i + 3]);
        }
        for (size_t i = 1; i + 1 < m; ++i)
            clippedTriangles.insert(clippedTriangles.end(),
                                    {uint16_t(base), uint16_t(base + i), uint16_t(base + i + 1)});
    }
}

}  // namespace skel
