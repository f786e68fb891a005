// The skeleton clipper against a plain reference: every triangle cut by every
// polygon edge in turn, no shortcuts. The clipper classifies vertices first
// and skips whole triangles; its points, uvs and triangles must match the
// reference bit for bit on every kind of polygon and mesh.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "sprite/skel/SkelGeometry.h"

using skel::SkeletonClipping;

namespace {

struct Clipped {
    std::vector<float> vertices, uvs;
    std::vector<uint16_t> triangles;
};

double Cross(double ax, double ay, double bx, double by, double cx, double cy) {
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

// Each triangle cut by each edge of the polygon, as written in the textbook.
Clipped Reference(const std::vector<float>& polygon, const std::vector<float>& vertices, const std::vector<float>& uvs,
                  const std::vector<uint16_t>& triangles) {
    Clipped out;
    const size_t pn = polygon.size() / 2;
    if (pn < 3) return out;
    const size_t vcount = vertices.size() / 2;
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        std::vector<float> in;
        bool bad = false;
        for (int k = 0; k < 3; ++k) {
            const size_t i = triangles[t + size_t(k)];
            if (i >= vcount) bad = true;
            else in.insert(in.end(), {vertices[2 * i], vertices[2 * i + 1], uvs[2 * i], uvs[2 * i + 1]});
        }
        if (bad) continue;
        for (size_t e = 0; e < pn && !in.empty(); ++e) {
            const float ax = polygon[2 * e], ay = polygon[2 * e + 1];
            const float bx = polygon[2 * ((e + 1) % pn)], by = polygon[2 * ((e + 1) % pn) + 1];
            std::vector<float> next;
            const size_t m = in.size() / 4;
            for (size_t i = 0; i < m; ++i) {
                const float* p = &in[4 * i];
                const float* q = &in[4 * ((i + 1) % m)];
                const double sp = Cross(ax, ay, bx, by, p[0], p[1]), sq = Cross(ax, ay, bx, by, q[0], q[1]);
                if (sp >= 0) next.insert(next.end(), p, p + 4);
                if ((sp >= 0) != (sq >= 0)) {
                    const float f = float(sp / (sp - sq));
                    next.insert(next.end(), {p[0] + (q[0] - p[0]) * f, p[1] + (q[1] - p[1]) * f,
                                             p[2] + (q[2] - p[2]) * f, p[3] + (q[3] - p[3]) * f});
                }
            }
            in.swap(next);
        }
        const size_t m = in.size() / 4;
        if (m < 3) continue;
        const size_t base = out.vertices.size() / 2;
        if (base + m > 65535) break;
        for (size_t i = 0; i < m; ++i) {
            out.vertices.insert(out.vertices.end(), {in[4 * i], in[4 * i + 1]});
            out.uvs.insert(out.uvs.end(), {in[4 * i + 2], in[4 * i + 3]});
        }
        for (size_t i = 1; i + 1 < m; ++i)
            out.triangles.insert(out.triangles.end(), {uint16_t(base), uint16_t(base + i), uint16_t(base + i + 1)});
    }
    return out;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

void ExpectSame(SkeletonClipping& clip, const std::vector<float>& polygon, const std::vector<float>& vertices,
                const std::vector<float>& uvs, const std::vector<uint16_t>& triangles, const char* what) {
    clip.polygon = polygon;
    clip.ClipTriangles(vertices.data(), int32_t(vertices.size()), triangles.data(), int32_t(triangles.size()),
                       uvs.data(), 2);
    const Clipped want = Reference(polygon, vertices, uvs, triangles);
    EXPECT_TRUE(SameBits(clip.clippedVertices, want.vertices))
        << what << ": " << clip.clippedVertices.size() << " vertex floats, reference " << want.vertices.size();
    EXPECT_TRUE(SameBits(clip.clippedUVs, want.uvs)) << what;
    EXPECT_EQ(clip.clippedTriangles, want.triangles) << what;
}

std::vector<float> RegularPolygon(int n, float cx, float cy, float r, bool clockwise) {
    std::vector<float> p;
    for (int i = 0; i < n; ++i) {
        const double a = (clockwise ? -1 : 1) * 2 * M_PI * i / n;
        p.push_back(cx + r * float(std::cos(a)));
        p.push_back(cy + r * float(std::sin(a)));
    }
    return p;
}

// A grid mesh of w x h cells over [x0, x0 + w*step] x [y0, y0 + h*step],
// two triangles a cell sharing their corners, uvs spread over 0..1.
struct Mesh {
    std::vector<float> vertices, uvs;
    std::vector<uint16_t> triangles;
};
Mesh Grid(int w, int h, float x0, float y0, float step) {
    Mesh m;
    for (int y = 0; y <= h; ++y)
        for (int x = 0; x <= w; ++x) {
            m.vertices.insert(m.vertices.end(), {x0 + float(x) * step, y0 + float(y) * step});
            m.uvs.insert(m.uvs.end(), {float(x) / float(w), float(y) / float(h)});
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint16_t a = uint16_t(y * (w + 1) + x), b = uint16_t(a + 1), c = uint16_t(a + w + 1),
                           d = uint16_t(c + 1);
            m.triangles.insert(m.triangles.end(), {a, b, c, b, d, c});
        }
    return m;
}

}  // namespace

TEST(SkeletonClipping, MatchesThePlainCutOnEveryPolygonKind) {
    // Grid points fall on the square's edges and corners (steps of 5 over a
    // square from 0 to 40), where the inside test is exactly zero.
    const std::vector<float> square = {0, 0, 40, 0, 40, 40, 0, 40};
    const std::vector<float> squareCw = {0, 0, 0, 40, 40, 40, 40, 0};
    const std::vector<float> concave = {0, 0, 40, 0, 40, 10, 10, 10, 10, 40, 0, 40};  // an L
    const std::vector<float> collinear = {0, 0, 10, 10, 20, 20};
    struct Case {
        const char* what;
        std::vector<float> polygon;
    } cases[] = {
        {"square", square},
        {"square, clockwise", squareCw},
        {"L shape", concave},
        {"collinear points", collinear},
        {"triangle", {5, 5, 35, 5, 20, 35}},
        {"64 edges", RegularPolygon(64, 20, 20, 18, false)},
        {"70 edges (cut without classification)", RegularPolygon(70, 20, 20, 18, false)},
        {"two points", {0, 0, 40, 40}},
    };
    const Mesh grids[] = {Grid(12, 12, -10, -10, 5), Grid(4, 4, 5, 5, 5), Grid(3, 3, 100, 100, 5),
                          Grid(20, 3, -30, 17.5f, 3.3f)};
    SkeletonClipping clip;  // one clipper throughout: its scratch carries over
    for (const Case& c : cases)
        for (const Mesh& g : grids) ExpectSame(clip, c.polygon, g.vertices, g.uvs, g.triangles, c.what);
}

TEST(SkeletonClipping, MatchesThePlainCutOnRandomTriangles) {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> coord(-60, 60), unit(0, 1);
    SkeletonClipping clip;
    for (int round = 0; round < 200; ++round) {
        const int sides = 3 + int(rng() % 9);
        std::vector<float> polygon = RegularPolygon(sides, coord(rng) / 4, coord(rng) / 4, 10 + unit(rng) * 40,
                                                    round % 2 == 1);
        if (round % 7 == 0)  // a dent: the polygon is no longer convex
            polygon[0] = polygon[2] * 0.5f + polygon[polygon.size() - 2] * 0.5f;
        std::vector<float> vertices, uvs;
        const int count = 3 + int(rng() % 30);
        for (int i = 0; i < count; ++i) {
            vertices.insert(vertices.end(), {coord(rng), coord(rng)});
            uvs.insert(uvs.end(), {unit(rng), unit(rng)});
        }
        if (round % 5 == 0) vertices[0] = polygon[0], vertices[1] = polygon[1];  // on a corner
        if (round % 11 == 0) vertices[2] = std::nanf("");
        std::vector<uint16_t> triangles;
        for (int i = 0; i < 3 * count; ++i) triangles.push_back(uint16_t(rng() % uint32_t(count)));
        if (round % 3 == 0) triangles[1] = uint16_t(count + 4);  // past the vertices: skipped
        ExpectSame(clip, polygon, vertices, uvs, triangles, "random");
    }
}

TEST(SkeletonClipping, StopsWhereTheIndexRunsOutLikeThePlainCut) {
    // 120 x 100 cells inside a large square: 24000 triangles of three points
    // each pass whole, more than 16-bit indices can number.
    const Mesh g = Grid(120, 100, 0, 0, 1);
    SkeletonClipping clip;
    ExpectSame(clip, {-1, -1, 200, -1, 200, 200, -1, 200}, g.vertices, g.uvs, g.triangles, "all inside");
    EXPECT_EQ(clip.clippedVertices.size() / 2, 65535u / 3 * 3);
}
