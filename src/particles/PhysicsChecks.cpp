// Checks of the values the runner hands the rigid-body library. The library
// stops the process when one of its own checks fails, so each check here
// repeats the library's test (or the computation that reaches it) on the
// value that would reach it and refuses the call with a script error.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "core/Error_Raise.h"
#include "particles/PhysicsWorld_Class.h"

bool Physics_Check(bool cond, const char* expression) {
    if (!cond) Error_Raise("%s ", expression);
    return cond;
}

namespace {

// The area of a polygon as the library's centroid and mass computations form
// it: a fan of triangles from the first vertex.
float FanArea(const b2Vec2* v, int32_t count) {
    const b2Vec2 s = v[0];
    float area = 0;
    for (int32_t i = 0; i < count; ++i) {
        const b2Vec2 e1 = v[i] - s;
        const b2Vec2 e2 = i + 1 < count ? v[i + 1] - s : v[0] - s;
        area += 0.5f * b2Cross(e1, e2);
    }
    return area;
}

// The library's area test with room for rounding.
bool AreaUsable(float area) { return std::isfinite(area) && area > 4 * b2_epsilon; }

}  // namespace

bool Physics_PolygonUsable(const b2Vec2* pts, int32_t count) {
    if (count < 3 || count > b2_maxPolygonVertices) return false;
    // Welding: points closer than half the linear slop are one point.
    b2Vec2 ps[b2_maxPolygonVertices];
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!Physics_Usable(pts[i])) return false;
        bool unique = true;
        for (int32_t j = 0; j < n && unique; ++j)
            unique = b2DistanceSquared(pts[i], ps[j]) >= (0.5f * b2_linearSlop) * (0.5f * b2_linearSlop);
        if (unique) ps[n++] = pts[i];
    }
    if (n < 3) return false;
    // The hull by gift wrapping from the rightmost point, as the library
    // builds it; more than the vertex limit is a failed check there.
    int32_t i0 = 0;
    float x0 = ps[0].x;
    for (int32_t i = 1; i < n; ++i)
        if (ps[i].x > x0 || (ps[i].x == x0 && ps[i].y < ps[i0].y)) i0 = i, x0 = ps[i].x;
    int32_t hull[b2_maxPolygonVertices];
    int32_t m = 0;
    for (int32_t ih = i0;;) {
        if (m >= b2_maxPolygonVertices) return false;
        hull[m] = ih;
        int32_t ie = 0;
        for (int32_t j = 1; j < n; ++j) {
            if (ie == ih) {
                ie = j;
                continue;
            }
            const b2Vec2 r = ps[ie] - ps[hull[m]];
            const b2Vec2 v = ps[j] - ps[hull[m]];
            const float c = b2Cross(r, v);
            if (c < 0.0f) ie = j;
            if (c == 0.0f && v.LengthSquared() > r.LengthSquared()) ie = j;
        }
        ++m;
        ih = ie;
        if (ie == i0) break;
    }
    if (m < 3) return false;
    b2Vec2 h[b2_maxPolygonVertices];
    for (int32_t i = 0; i < m; ++i) h[i] = ps[hull[i]];
    for (int32_t i = 0; i < m; ++i) {
        const b2Vec2 e = h[i + 1 < m ? i + 1 : 0] - h[i];
        if (!(e.LengthSquared() > 4 * b2_epsilon * b2_epsilon)) return false;
    }
    return AreaUsable(FanArea(h, m));
}

std::vector<PhysicsMassPart> Physics_MassParts(const b2Body* body, const b2Fixture* skip, const b2Fixture* changed,
                                               float density) {
    std::vector<PhysicsMassPart> parts;
    for (const b2Fixture* f = body->GetFixtureList(); f; f = f->GetNext())
        if (f != skip) parts.push_back({f->GetShape(), f == changed ? density : f->GetDensity()});
    return parts;
}

bool Physics_MassUsable(const std::vector<PhysicsMassPart>& parts, bool fixedRotation) {
    // The library's mass reset: the sum of the fixtures' masses, centres and
    // inertias (fixtures without density left out), then the inertia moved
    // to the centre of mass, which must stay above 0.
    float mass = 0, inertia = 0;
    b2Vec2 centre(0, 0);
    for (const PhysicsMassPart& p : parts) {
        if (p.density == 0.0f) continue;
        if (p.shape->GetType() == b2Shape::e_polygon) {
            const auto* poly = static_cast<const b2PolygonShape*>(p.shape);
            if (poly->m_count < 3 || !AreaUsable(FanArea(poly->m_vertices, poly->m_count))) return false;
        }
        b2MassData md;
        p.shape->ComputeMass(&md, p.density);
        mass += md.mass;
        centre += md.mass * md.center;
        inertia += md.I;
    }
    if (!std::isfinite(mass) || !std::isfinite(inertia) || !centre.IsValid()) return false;
    if (mass > 0) {
        const float inv = 1.0f / mass;
        if (!std::isfinite(inv)) return false;
        centre *= inv;
    } else if (inertia > 0) {
        return false;
    }
    if (inertia > 0 && !fixedRotation) {
        const float about = inertia - mass * b2Dot(centre, centre);
        // Rounding of the sums may differ a little from the library's.
        if (!(about > inertia * (64 * FLT_EPSILON)) || !std::isfinite(1.0f / about)) return false;
    }
    return true;
}
