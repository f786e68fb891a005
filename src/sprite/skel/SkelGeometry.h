// World-space geometry of a posed skeleton: the polygons of its bounding-box
// attachments with their box, point and segment tests; and the clipping of
// attachment triangles to a clipping attachment's (convex) polygon.
#pragma once
#include <cstdint>
#include <vector>

#include "sprite/skel/Skel.h"

namespace skel {

struct SkeletonBounds {
    std::vector<BoundingBoxAttachment*> boundingBoxes;  // the first count are live
    std::vector<std::vector<float>> polygons;           // world x, y pairs; storage reused
    int32_t count = 0;
    float minX = 0, minY = 0, maxX = 0, maxY = 0;

    void Update(const Skeleton& sk, bool updateAabb);
    void RecomputeAabb();  // from the live polygons; unchanged when they hold no vertex
    bool AabbContainsPoint(float x, float y) const;
    // Even-odd test over every polygon.
    bool ContainsPoint(float x, float y) const;
    static bool PolygonContainsPoint(const std::vector<float>& poly, float x, float y);
    // Whether the segment crosses or touches any polygon edge.
    bool IntersectsSegment(float x1, float y1, float x2, float y2) const;
    static bool PolygonIntersectsSegment(const std::vector<float>& poly, float x1, float y1, float x2, float y2);
};

struct SkeletonClipping {
    const ClippingAttachment* clipAttachment = nullptr;
    std::vector<float> polygon;  // world, counter-clockwise in x-right, y-down terms
    std::vector<float> clippedVertices, clippedUVs;
    std::vector<uint16_t> clippedTriangles;

    void ClipStart(const Slot& slot, const ClippingAttachment* clip);
    void ClipEnd(const Slot& slot);  // ends when the slot is the clip's end slot
    void ClipEnd();
    bool IsClipping() const { return clipAttachment != nullptr; }
    // Clips the triangles (indices into vertices/uvs, stride floats per
    // vertex) to the polygon into clippedVertices/UVs/Triangles.
    void ClipTriangles(const float* vertices, int32_t verticesLength, const uint16_t* triangles, int32_t trianglesLength,
                       const float* uvs, int32_t stride);

private:
    struct Edge {
        double ax, ay, dx, dy;
        double Side(float x, float y) const { return dx * (double(y) - ay) - dy * (double(x) - ax); }
    };
    std::vector<Edge> edges_;
    std::vector<float> work_[2];  // the polygon being cut, x, y, u, v a point
    std::vector<uint64_t> masks_; // per vertex: the edges it is inside of
};

}  // namespace skel
