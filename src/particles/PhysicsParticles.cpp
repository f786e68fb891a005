// Soft-body particles (see PhysicsParticles.h).
#include "particles/PhysicsParticles.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <box2d/b2_distance.h>

PhysicsParticleSystem::~PhysicsParticleSystem() {
    for (PhysicsParticleGroup* g : groups) delete g;
}

int32_t PhysicsParticleSystem::Create(uint32_t f, b2Vec2 p, b2Vec2 v, uint32_t colour, int32_t category, int32_t group) {
    if (Count() >= Capacity()) return -1;
    flags.push_back(f);
    positions.push_back(p);
    velocities.push_back(v);
    colours.push_back(colour);
    categories.push_back(category);
    groupOf.push_back(group);
    restPositions.push_back(p);
    bonded.push_back(0);
    return Count() - 1;
}

void PhysicsParticleSystem::Destroy(int32_t index) {
    if (index >= 0 && index < Count()) flags[size_t(index)] |= kParticleZombie;
}

void PhysicsParticleSystem::DestroyInShape(const b2Shape& shape, const b2Transform& xf) {
    for (int32_t i = 0; i < Count(); ++i)
        if (shape.TestPoint(xf, positions[size_t(i)])) flags[size_t(i)] |= kParticleZombie;
}

PhysicsParticleGroup* PhysicsParticleSystem::Group(int32_t slot) const {
    return slot >= 0 && slot < int32_t(groups.size()) ? groups[size_t(slot)] : nullptr;
}

int32_t PhysicsParticleSystem::CreateGroup(const PhysicsParticleGroupDef& def) {
    b2CircleShape circle;
    b2PolygonShape polygon;
    const b2Shape* shape = nullptr;
    switch (def.shape) {
        case PhysicsParticleGroupDef::Shape::Circle:
            circle.m_radius = def.radius;
            shape = &circle;
            break;
        case PhysicsParticleGroupDef::Shape::Box:
            polygon.SetAsBox(def.halfExtents.x, def.halfExtents.y);
            shape = &polygon;
            break;
        case PhysicsParticleGroupDef::Shape::Polygon:
            polygon.Set(def.vertices.data(), int32_t(def.vertices.size()));
            shape = &polygon;
            break;
        default:
            return -1;
    }
    // The slot: the first free one, else a new one past the end.
    int32_t slot = -1;
    for (size_t i = 0; i < groups.size() && slot < 0; ++i)
        if (!groups[i]) slot = int32_t(i);
    if (slot < 0) {
        const size_t n = groups.size();
        groups.resize(std::max(n + 1, (n * 3 + 3) / 2), nullptr);
        slot = int32_t(n);
    }
    auto* g = new PhysicsParticleGroup();
    g->flags = def.flags;
    g->groupFlags = def.groupFlags;
    g->position = def.position;
    g->angle = def.angle;
    g->linearVelocity = def.linearVelocity;
    g->angularVelocity = def.angularVelocity;
    g->strength = std::isfinite(def.strength) ? std::clamp(def.strength, 0.0f, 1.0f) : 1.0f;
    g->first = Count();
    groups[size_t(slot)] = g;
    // Filled on a grid of the particle diameter, aligned to the shape's
    // own coordinates.
    const float stride = 2 * radius;
    b2AABB box;
    shape->ComputeAABB(&box, b2Transform(b2Vec2(0, 0), b2Rot(0)), 0);
    const b2Transform identity(b2Vec2(0, 0), b2Rot(0));
    const b2Transform xf(def.position, b2Rot(def.angle));
    const uint32_t colour = uint32_t(def.colour[0]) | uint32_t(def.colour[1]) << 8 | uint32_t(def.colour[2]) << 16 |
                            uint32_t(def.colour[3]) << 24;
    if (stride > 0 && std::isfinite(stride)) {
        const float y0 = std::floor(box.lowerBound.y / stride) * stride;
        const float x0 = std::floor(box.lowerBound.x / stride) * stride;
        // Enough rows and columns for the box, counted up front so a huge
        // shape cannot loop on float steps that no longer move; filling
        // stops when the system is full.
        const double rows = std::ceil((double(box.upperBound.y) - y0) / stride);
        const double cols = std::ceil((double(box.upperBound.x) - x0) / stride);
        const double room = double(Capacity() - Count());
        if (rows * cols <= std::max(room * 4, double(kFillCellLimit)))
            for (int64_t r = 0; r < int64_t(rows) && Count() < Capacity(); ++r)
                for (int64_t c = 0; c < int64_t(cols) && Count() < Capacity(); ++c) {
                    const b2Vec2 local(x0 + float(c) * stride, y0 + float(r) * stride);
                    if (!shape->TestPoint(identity, local)) continue;
                    const b2Vec2 p = b2Mul(xf, local);
                    const b2Vec2 v = def.linearVelocity + b2Cross(def.angularVelocity, p - def.position);
                    Create(def.flags, p, v, colour, def.category, slot);
                }
    }
    g->count = Count() - g->first;
    return slot;
}

void PhysicsParticleSystem::JoinGroups(int32_t a, int32_t b) {
    PhysicsParticleGroup* ga = Group(a);
    PhysicsParticleGroup* gb = Group(b);
    if (!ga || !gb || a == b) return;
    // B's particles move to follow A's, so A stays one range.
    std::vector<int32_t> order;
    order.reserve(size_t(Count()));
    for (int32_t i = 0; i < Count(); ++i) {
        if (groupOf[size_t(i)] == b) continue;
        order.push_back(i);
        if (i == ga->first + ga->count - 1 || (ga->count == 0 && i == ga->first))
            for (int32_t k = gb->first; k < gb->first + gb->count; ++k) order.push_back(k);
    }
    if (int32_t(order.size()) != Count()) return;
    auto permute = [&](auto& v) {
        auto copy = v;
        for (size_t i = 0; i < order.size(); ++i) v[i] = copy[size_t(order[i])];
    };
    permute(flags);
    permute(positions);
    permute(velocities);
    permute(colours);
    permute(categories);
    permute(groupOf);
    permute(bonded);
    std::vector<int32_t> where(order.size());
    for (size_t i = 0; i < order.size(); ++i) where[size_t(order[i])] = int32_t(i);
    for (PhysicsParticlePair& p : pairs) p.a = where[size_t(p.a)], p.b = where[size_t(p.b)];
    for (int32_t& g : groupOf)
        if (g == b) g = a;
    // The joined group keeps the shape it has now.
    for (size_t i = 0; i < groupOf.size(); ++i)
        if (groupOf[i] == a) restPositions[i] = positions[i];
    ga->count += gb->count;
    delete gb;
    groups[size_t(b)] = nullptr;
    for (size_t s = 0; s < groups.size(); ++s)
        if (groups[s]) {
            groups[s]->first = -1;
            groups[s]->count = 0;
        }
    for (int32_t i = 0; i < Count(); ++i)
        if (PhysicsParticleGroup* g = Group(groupOf[size_t(i)])) {
            if (g->first < 0) g->first = i;
            g->count++;
        }
    for (PhysicsParticleGroup* g : groups)
        if (g && g->first < 0) g->first = 0;
}

void PhysicsParticleSystem::DestroyGroup(int32_t slot) {
    PhysicsParticleGroup* g = Group(slot);
    if (!g) return;
    for (int32_t i = g->first; i < g->first + g->count; ++i) flags[size_t(i)] |= kParticleZombie;
    // The slot is free now; the emptied group goes with its particles.
    g->alive = false;
    groups[size_t(slot)] = nullptr;
    for (int32_t i = g->first; i < g->first + g->count; ++i) groupOf[size_t(i)] = -1;
    delete g;
}

b2Vec2 PhysicsParticleSystem::GroupCentre(const PhysicsParticleGroup& g) const {
    b2Vec2 c(0, 0);
    for (int32_t i = g.first; i < g.first + g.count; ++i) c += positions[size_t(i)];
    return g.count ? (1.0f / float(g.count)) * c : c;
}

b2Vec2 PhysicsParticleSystem::GroupVelocity(const PhysicsParticleGroup& g) const {
    b2Vec2 v(0, 0);
    for (int32_t i = g.first; i < g.first + g.count; ++i) v += velocities[size_t(i)];
    return g.count ? (1.0f / float(g.count)) * v : v;
}

float PhysicsParticleSystem::GroupInertia(const PhysicsParticleGroup& g) const {
    const b2Vec2 c = GroupCentre(g);
    float sum = 0;
    for (int32_t i = g.first; i < g.first + g.count; ++i) sum += (positions[size_t(i)] - c).LengthSquared();
    return sum * ParticleMass();
}

float PhysicsParticleSystem::GroupAngularVelocity(const PhysicsParticleGroup& g) const {
    const b2Vec2 c = GroupCentre(g), v = GroupVelocity(g);
    float l = 0, i = 0;
    for (int32_t k = g.first; k < g.first + g.count; ++k) {
        const b2Vec2 r = positions[size_t(k)] - c;
        l += b2Cross(r, velocities[size_t(k)] - v);
        i += r.LengthSquared();
    }
    return i > 0 ? l / i : 0;
}

void PhysicsParticleSystem::RemoveZombies() {
    size_t out = 0;
    const size_t n = positions.size();
    std::vector<int32_t> where;
    for (size_t i = 0; i < n; ++i) {
        if (flags[i] & kParticleZombie) {
            if (where.empty()) {
                where.resize(n);
                std::iota(where.begin(), where.end(), 0);
            }
            where[i] = -1;
            continue;
        }
        if (!where.empty()) where[i] = int32_t(out);
        flags[out] = flags[i];
        positions[out] = positions[i];
        velocities[out] = velocities[i];
        colours[out] = colours[i];
        categories[out] = categories[i];
        groupOf[out] = groupOf[i];
        restPositions[out] = restPositions[i];
        bonded[out] = bonded[i];
        ++out;
    }
    if (out == n) return;
    flags.resize(out);
    positions.resize(out);
    velocities.resize(out);
    colours.resize(out);
    categories.resize(out);
    groupOf.resize(out);
    restPositions.resize(out);
    bonded.resize(out);
    // Bonds follow their particles; a bond of a removed particle goes.
    size_t kept = 0;
    for (PhysicsParticlePair p : pairs) {
        p.a = where[size_t(p.a)];
        p.b = where[size_t(p.b)];
        if (p.a >= 0 && p.b >= 0) pairs[kept++] = p;
    }
    pairs.resize(kept);
    for (PhysicsParticleGroup* g : groups)
        if (g) g->count = 0, g->first = -1;
    for (int32_t i = 0; i < Count(); ++i)
        if (PhysicsParticleGroup* g = Group(groupOf[size_t(i)])) {
            if (g->first < 0) g->first = i;
            g->count++;
        }
    // Emptied groups go with their last particle.
    for (auto& g : groups)
        if (g && g->count == 0) {
            delete g;
            g = nullptr;
        }
}

namespace {

// How much of a pair's exchange each side takes: a wall particle takes none.
inline void Shares(uint32_t fi, uint32_t fj, float& si, float& sj) {
    const bool wi = fi & kParticleWall, wj = fj & kParticleWall;
    si = wi ? 0.0f : wj ? 1.0f : 0.5f;
    sj = wj ? 0.0f : wi ? 1.0f : 0.5f;
}

// Tunings of the behaviours, as fractions of a step's correction.
constexpr float kPressureStrength = 0.2f;
constexpr float kViscousStrength = 0.25f;
constexpr float kPowderFriction = 0.5f;
constexpr float kTensileStrength = 0.2f;
constexpr float kColourMixing = 0.5f;
constexpr float kSpringStrength = 0.25f;
constexpr float kElasticStrength = 0.25f;
constexpr float kRepulsiveStrength = 1.0f;
constexpr int kStaticPressureIterations = 4;
constexpr uint32_t kBondable = kParticleSpring | kParticleBarrier;

}  // namespace

void PhysicsParticleSystem::FindContacts() {
    m_contacts.clear();
    const int32_t n = Count();
    if (n < 2 || !(radius > 0) || !std::isfinite(radius)) return;
    const float range = 2 * radius * kRange, cell = range;
    // Particles sorted by their grid cell (row-major keys, offset so that
    // negative cells sort before positive ones); a particle meets the others
    // of its own cell, of the cell below it and of the three cells of the
    // next column, so each pair is met once.
    auto key = [](int32_t cx, int32_t cy) {
        return uint64_t(uint32_t(cx) ^ 0x80000000u) << 32 | (uint32_t(cy) ^ 0x80000000u);
    };
    m_keyed.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        const b2Vec2 p = positions[size_t(i)];
        const float fx = std::isfinite(p.x) ? p.x / cell : 0, fy = std::isfinite(p.y) ? p.y / cell : 0;
        const int32_t cx = int32_t(std::floor(std::clamp(fx, -1e9f, 1e9f)));
        const int32_t cy = int32_t(std::floor(std::clamp(fy, -1e9f, 1e9f)));
        m_keyed[size_t(i)] = {key(cx, cy), i};
    }
    std::sort(m_keyed.begin(), m_keyed.end());
    // Copies in sorted order, read in the inner loop without jumping about.
    m_sorted.resize(size_t(n));
    for (size_t s = 0; s < size_t(n); ++s) {
        const int32_t i = m_keyed[s].second;
        const PhysicsParticleGroup* g = Group(groupOf[size_t(i)]);
        m_sorted[s] = {positions[size_t(i)], flags[size_t(i)], g && (g->groupFlags & kGroupRigid) ? groupOf[size_t(i)] : -1};
    }
    const float range2 = range * range;
    auto meet = [&](size_t ii, size_t jj) {
        const Sorted& a = m_sorted[ii];
        const Sorted& b = m_sorted[jj];
        const b2Vec2 delta = b.position - a.position;
        const float dist2 = delta.LengthSquared();
        if (!(dist2 < range2)) return;
        // Wall particles do not meet each other, except to be bonded or to
        // mix colours.
        if ((a.flags & b.flags & kParticleWall) && !(a.flags & b.flags & (kBondable | kParticleColourMixing))) return;
        const float dist = std::sqrt(dist2);
        const b2Vec2 nrm = dist > b2_epsilon ? (1.0f / dist) * delta : b2Vec2(0, -1);
        m_contacts.push_back({m_keyed[ii].second, m_keyed[jj].second, 1.0f - dist / range, nrm,
                              a.rigidGroup >= 0 && a.rigidGroup == b.rigidGroup});
    };
    for (size_t at = 0; at < size_t(n);) {
        const uint64_t k = m_keyed[at].first;
        size_t end = at;
        while (end < size_t(n) && m_keyed[end].first == k) ++end;
        const int32_t cx = int32_t(uint32_t(k >> 32) ^ 0x80000000u), cy = int32_t(uint32_t(k) ^ 0x80000000u);
        // Own cell.
        for (size_t ii = at; ii < end; ++ii)
            for (size_t jj = ii + 1; jj < end; ++jj) meet(ii, jj);
        // The cell below: the next run when there is one.
        if (cy < INT32_MAX) {
            const uint64_t below = key(cx, cy + 1);
            for (size_t jj = end; jj < size_t(n) && m_keyed[jj].first == below; ++jj)
                for (size_t ii = at; ii < end; ++ii) meet(ii, jj);
        }
        // The next column's three cells, one run of keys.
        if (cx < INT32_MAX) {
            const uint64_t lo = key(cx + 1, cy > INT32_MIN ? cy - 1 : cy), hi = key(cx + 1, cy < INT32_MAX ? cy + 1 : cy);
            auto it = std::lower_bound(m_keyed.begin() + std::ptrdiff_t(end), m_keyed.end(), std::make_pair(lo, INT32_MIN));
            for (size_t jj = size_t(it - m_keyed.begin()); jj < size_t(n) && m_keyed[jj].first <= hi; ++jj)
                for (size_t ii = at; ii < end; ++ii) meet(ii, jj);
        }
        at = end;
    }
}

void PhysicsParticleSystem::MakePairs() {
    bool fresh = false;
    for (size_t i = 0; i < flags.size() && !fresh; ++i) fresh = (flags[i] & kBondable & ~bonded[i]) != 0;
    if (fresh) {
        const float range = 2 * radius * kRange;
        for (const Contact& c : m_contacts) {
            const uint32_t both = flags[size_t(c.a)] & flags[size_t(c.b)] & kBondable;
            const uint32_t fresh2 = both & ~(bonded[size_t(c.a)] & bonded[size_t(c.b)]);
            if (!fresh2 || groupOf[size_t(c.a)] != groupOf[size_t(c.b)]) continue;
            const PhysicsParticleGroup* g = Group(groupOf[size_t(c.a)]);
            pairs.push_back({c.a, c.b, (1.0f - c.weight) * range, g ? g->strength : 1.0f, fresh2});
        }
    }
    // A bond goes when one of its particles loses the flag it was made for,
    // so flags turned off and on again do not pile up bonds.
    bool lost = false;
    for (size_t i = 0; i < flags.size(); ++i) {
        lost = lost || (bonded[i] & ~flags[i]) != 0;
        bonded[i] = flags[i] & kBondable;
    }
    if (lost)
        pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                   [&](const PhysicsParticlePair& p) {
                                       return !(p.flags & flags[size_t(p.a)] & flags[size_t(p.b)]);
                                   }),
                    pairs.end());
}

void PhysicsParticleSystem::PairForces(float dt) {
    const float d = 2 * radius, range = d * kRange;
    for (const Contact& c : m_contacts) {
        const size_t i = size_t(c.a), j = size_t(c.b);
        const uint32_t fi = flags[i], fj = flags[j], any = fi | fj, both = fi & fj;
        if (!(any & (kParticleViscous | kParticlePowder | kParticleTensile | kParticleColourMixing | kParticleRepulsive)))
            continue;
        if (c.rigid) continue;
        float si, sj;
        Shares(fi, fj, si, sj);
        const float dist = (1.0f - c.weight) * range;
        b2Vec2& vi = velocities[i];
        b2Vec2& vj = velocities[j];
        // Viscosity: neighbours drift towards each other's velocity.
        if (any & kParticleViscous) {
            const b2Vec2 imp = (kViscousStrength * c.weight) * (vj - vi);
            vi += si * imp;
            vj -= sj * imp;
        }
        // Powder: grains in touch lose their sliding motion, so they heap.
        if ((any & kParticlePowder) && dist < d) {
            const b2Vec2 rel = vj - vi;
            const b2Vec2 tangential = rel - b2Dot(rel, c.normal) * c.normal;
            const b2Vec2 imp = kPowderFriction * tangential;
            vi += si * imp;
            vj -= sj * imp;
        }
        // Surface tension: tensile neighbours beyond touching pull together.
        if ((both & kParticleTensile) && dist > d) {
            const b2Vec2 imp = (kTensileStrength * (dist - d) / dt) * c.normal;
            vi += si * imp;
            vj -= sj * imp;
        }
        // Repulsive particles push away those of other groups.
        if ((any & kParticleRepulsive) && groupOf[i] != groupOf[j]) {
            const b2Vec2 imp = (kRepulsiveStrength * c.weight * d / dt) * c.normal;
            vi -= si * imp;
            vj += sj * imp;
        }
        // Colour mixing: touching particles move their colours towards each
        // other, each byte by the same amount.
        if (both & kParticleColourMixing) {
            uint32_t& ci = colours[i];
            uint32_t& cj = colours[j];
            uint32_t ni = 0, nj = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                const int32_t a = int32_t((ci >> shift) & 0xFF), b = int32_t((cj >> shift) & 0xFF);
                const int32_t t = int32_t(float(b - a) * kColourMixing * 0.5f);
                ni |= uint32_t(a + t) << shift;
                nj |= uint32_t(b - t) << shift;
            }
            ci = ni;
            cj = nj;
        }
    }
}

void PhysicsParticleSystem::Pressure(float dt) {
    if (m_contacts.empty()) return;
    // Weight of each particle's neighbourhood; a particle more crowded than
    // one in the fill grid at rest pushes its neighbours away.
    const float restWeight = 4 * (1 - 1 / kRange) + 4 * std::max(0.0f, 1 - float(M_SQRT2) / kRange);
    m_weights.assign(flags.size(), 0.0f);
    for (const Contact& c : m_contacts) {
        m_weights[size_t(c.a)] += c.weight;
        m_weights[size_t(c.b)] += c.weight;
    }
    for (float& w : m_weights) w = std::max(0.0f, w - restWeight);
    const float scale = kPressureStrength * 2 * radius / dt;
    for (const Contact& c : m_contacts) {
        const size_t i = size_t(c.a), j = size_t(c.b);
        const uint32_t fi = flags[i], fj = flags[j];
        if ((fi | fj) & kParticlePowder) continue;
        const float p = m_weights[i] + m_weights[j];
        if (p <= 0 || c.rigid) continue;
        float si, sj;
        Shares(fi, fj, si, sj);
        const b2Vec2 imp = (scale * p * c.weight) * c.normal;
        velocities[i] -= si * imp;
        velocities[j] += sj * imp;
    }
}

void PhysicsParticleSystem::Repel(float dt) {
    const float d = 2 * radius, range = d * kRange;
    const float stiffness = 0.1f / dt;
    const float damp = std::clamp(damping, 0.0f, 1.0f) * 0.5f;
    for (const Contact& c : m_contacts) {
        const float dist = (1.0f - c.weight) * range;
        if (dist >= d || c.rigid) continue;
        const size_t i = size_t(c.a), j = size_t(c.b);
        float si, sj;
        Shares(flags[i], flags[j], si, sj);
        b2Vec2 dv = (stiffness * (d - dist)) * c.normal;
        const float vn = b2Dot(velocities[j] - velocities[i], c.normal);
        if (vn < 0) dv += (-damp * vn) * c.normal;
        velocities[i] -= si * dv;
        velocities[j] += sj * dv;
    }
}

void PhysicsParticleSystem::Springs(float dt) {
    for (const PhysicsParticlePair& p : pairs) {
        const size_t a = size_t(p.a), b = size_t(p.b);
        if (!(p.flags & flags[a] & flags[b] & kParticleSpring)) continue;
        b2Vec2 delta = positions[b] - positions[a];
        const float len = delta.Normalize();
        if (!std::isfinite(len)) continue;
        float sa, sb;
        Shares(flags[a], flags[b], sa, sb);
        const b2Vec2 imp = (kSpringStrength * p.strength * (len - p.length) / dt) * delta;
        velocities[a] += sa * imp;
        velocities[b] -= sb * imp;
    }
}

void PhysicsParticleSystem::Elastic(float dt) {
    // Each group's elastic particles are pulled towards their rest shape,
    // moved to where the particles are and turned as they have turned.
    for (const PhysicsParticleGroup* g : groups) {
        if (!g || (g->groupFlags & kGroupRigid) || g->count < 2) continue;
        b2Vec2 c(0, 0), rc(0, 0);
        int32_t n = 0;
        for (int32_t k = g->first; k < g->first + g->count; ++k)
            if (flags[size_t(k)] & kParticleElastic) {
                c += positions[size_t(k)] + dt * velocities[size_t(k)];
                rc += restPositions[size_t(k)];
                ++n;
            }
        if (n < 2) continue;
        c = (1.0f / float(n)) * c;
        rc = (1.0f / float(n)) * rc;
        float sn = 0, cs = 0;
        for (int32_t k = g->first; k < g->first + g->count; ++k)
            if (flags[size_t(k)] & kParticleElastic) {
                const b2Vec2 r = restPositions[size_t(k)] - rc;
                const b2Vec2 q = positions[size_t(k)] + dt * velocities[size_t(k)] - c;
                sn += b2Cross(r, q);
                cs += b2Dot(r, q);
            }
        const b2Rot rot(sn == 0 && cs == 0 ? 0.0f : std::atan2(sn, cs));
        const float k = kElasticStrength * g->strength / dt;
        for (int32_t i = g->first; i < g->first + g->count; ++i) {
            const size_t u = size_t(i);
            if (!(flags[u] & kParticleElastic) || (flags[u] & kParticleWall)) continue;
            const b2Vec2 target = c + b2Mul(rot, restPositions[u] - rc);
            const b2Vec2 q = positions[u] + dt * velocities[u];
            if (std::isfinite(target.x) && std::isfinite(target.y)) velocities[u] += k * (target - q);
        }
    }
}

void PhysicsParticleSystem::MoveRigidGroups(float dt) {
    for (PhysicsParticleGroup* g : groups) {
        if (!g || !(g->groupFlags & kGroupRigid) || g->count == 0) continue;
        const b2Vec2 c = GroupCentre(*g);
        const b2Vec2 v = GroupVelocity(*g);
        const float w = GroupAngularVelocity(*g);
        for (int32_t i = g->first; i < g->first + g->count; ++i)
            velocities[size_t(i)] = v + b2Cross(w, positions[size_t(i)] - c);
        g->linearVelocity = v;
        g->angularVelocity = w;
        g->position += dt * v;
        g->angle += dt * w;
    }
}

void PhysicsParticleSystem::Barriers(float dt) {
    // The segments between paired barrier particles; a particle whose move
    // this step, seen from the segment, would cross it is stopped there.
    std::vector<int32_t> segments;
    for (size_t k = 0; k < pairs.size(); ++k) {
        const PhysicsParticlePair& p = pairs[k];
        if (p.flags & flags[size_t(p.a)] & flags[size_t(p.b)] & kParticleBarrier) segments.push_back(int32_t(k));
    }
    if (segments.empty()) return;
    // Segments binned by grid cell, the long ones checked by everyone.
    const float cell = 2 * radius * kRange;
    auto key = [](int64_t cx, int64_t cy) { return uint64_t(uint32_t(int32_t(cx))) << 32 | uint32_t(int32_t(cy)); };
    auto cellOf = [&](float v) {
        const float c = v / cell;
        return std::isfinite(c) ? int64_t(std::floor(std::clamp(c, -1e9f, 1e9f))) : int64_t(0);
    };
    std::vector<std::pair<uint64_t, int32_t>> bins;
    std::vector<int32_t> everywhere;
    for (int32_t k : segments) {
        const b2Vec2 a = positions[size_t(pairs[size_t(k)].a)], b = positions[size_t(pairs[size_t(k)].b)];
        const int64_t x0 = cellOf(std::min(a.x, b.x)), x1 = cellOf(std::max(a.x, b.x));
        const int64_t y0 = cellOf(std::min(a.y, b.y)), y1 = cellOf(std::max(a.y, b.y));
        if ((x1 - x0 + 1) * (y1 - y0 + 1) > 16) {
            everywhere.push_back(k);
            continue;
        }
        for (int64_t x = x0; x <= x1; ++x)
            for (int64_t y = y0; y <= y1; ++y) bins.emplace_back(key(x, y), k);
    }
    std::sort(bins.begin(), bins.end());
    auto crosses = [&](size_t i, int32_t k) {
        const PhysicsParticlePair& p = pairs[size_t(k)];
        if (size_t(p.a) == i || size_t(p.b) == i) return;
        const b2Vec2 a = positions[size_t(p.a)], b = positions[size_t(p.b)];
        const b2Vec2 vs = 0.5f * (velocities[size_t(p.a)] + velocities[size_t(p.b)]);
        const b2Vec2 from = positions[i];
        const b2Vec2 move = dt * (velocities[i] - vs);
        const b2Vec2 e = b - a;
        const float den = b2Cross(move, e);
        if (std::fabs(den) < 1e-12f) return;
        const b2Vec2 w = a - from;
        const float t = b2Cross(w, e) / den, u = b2Cross(w, move) / den;
        if (!(t >= 0 && t <= 1 && u >= 0 && u <= 1)) return;
        // Stopped at the segment: only motion along it remains.
        const float len2 = e.LengthSquared();
        const b2Vec2 rel = velocities[i] - vs;
        velocities[i] = vs + (len2 > 0 ? (b2Dot(rel, e) / len2) * e : b2Vec2(0, 0));
    };
    for (size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] & (kParticleBarrier | kParticleWall)) continue;
        const b2Vec2 p = positions[i], q = p + dt * velocities[i];
        const int64_t x0 = cellOf(std::min(p.x, q.x)), x1 = cellOf(std::max(p.x, q.x));
        const int64_t y0 = cellOf(std::min(p.y, q.y)), y1 = cellOf(std::max(p.y, q.y));
        if ((x1 - x0 + 1) * (y1 - y0 + 1) > 64) {
            for (int32_t k : segments) crosses(i, k);
            continue;
        }
        for (int32_t k : everywhere) crosses(i, k);
        for (int64_t x = x0; x <= x1; ++x)
            for (int64_t y = y0; y <= y1; ++y) {
                const uint64_t k = key(x, y);
                for (auto it = std::lower_bound(bins.begin(), bins.end(), std::make_pair(k, INT32_MIN));
                     it != bins.end() && it->first == k; ++it)
                    crosses(i, it->second);
            }
    }
}

bool PhysicsParticleSystem::StaticPressure(b2Vec2 down) {
    // Static-pressure particles do not give under a load: their overlaps are
    // undone in place from the bottom up, a particle resting on one held by
    // a fixture (or on one so held in turn) taking the whole correction, so
    // a stack keeps its height as a solid heap would.
    const float d = 2 * radius;
    m_order.clear();
    const float gl = down.Normalize();
    // Only pairs about to touch matter; they are swept deepest first. The
    // contacts come column by column, each from the top down, so with
    // gravity straight down (or up) their order reversed (or kept) is
    // already deepest first and needs no sort.
    const float near = 1 - 1.1f / kRange;
    for (size_t k = 0; k < m_contacts.size(); ++k) {
        const Contact& c = m_contacts[k];
        if (c.weight < near || c.rigid || !(flags[size_t(c.a)] & flags[size_t(c.b)] & kParticleStaticPressure)) continue;
        float depth = 0;
        if (gl > 0 && std::fabs(down.x) > 1e-4f)
            depth = std::max(b2Dot(positions[size_t(c.a)], down), b2Dot(positions[size_t(c.b)], down));
        m_order.emplace_back(std::isfinite(depth) ? -depth : 0.0f, int32_t(k));
    }
    if (m_order.empty()) return false;
    if (gl > 0 && std::fabs(down.x) > 1e-4f) std::sort(m_order.begin(), m_order.end());
    else if (down.y > 0) std::reverse(m_order.begin(), m_order.end());
    std::vector<uint8_t> held = m_touching;
    for (int it = 0; it < kStaticPressureIterations; ++it)
        for (const auto& [depth, k] : m_order) {
            const Contact& c = m_contacts[size_t(k)];
            size_t i = size_t(c.a), j = size_t(c.b);
            if (gl > 0 && b2Dot(positions[i], down) < b2Dot(positions[j], down)) std::swap(i, j);  // i below j
            b2Vec2 delta = positions[j] - positions[i];
            const float dist = delta.Normalize();
            if (!(dist < d)) continue;
            if (dist <= b2_epsilon) delta = -down;
            float si, sj;
            Shares(flags[i] | (held[i] && !held[j] ? kParticleWall : 0), flags[j] | (held[j] && !held[i] ? kParticleWall : 0),
                   si, sj);
            const b2Vec2 corr = (d - dist) * delta;
            positions[i] -= si * corr;
            positions[j] += sj * corr;
            const float vn = b2Dot(velocities[j] - velocities[i], delta);
            if (vn < 0) {
                velocities[i] += (si * vn) * delta;
                velocities[j] -= (sj * vn) * delta;
            }
            if (held[i] || held[j]) held[i] = held[j] = 1;
        }
    return true;
}

namespace {
struct FixtureQuery : b2QueryCallback {
    std::vector<b2Fixture*>* out;
    bool ReportFixture(b2Fixture* f) override {
        if (!f->IsSensor()) out->push_back(f);
        return true;
    }
};
}  // namespace

void PhysicsParticleSystem::PushOutOfFixtures(b2World& world, bool onlyStaticPressure) {
    FixtureQuery q;
    q.out = &m_found;
    b2DistanceProxy point;
    const b2Vec2 origin(0, 0);
    point.Set(&origin, 1, 0);
    const float particleMass = ParticleMass();
    const float invMp = particleMass > 0 && std::isfinite(particleMass) ? 1.0f / particleMass : 0.0f;
    if (!onlyStaticPressure) m_touching.assign(flags.size(), 0);
    for (int32_t i = 0; i < Count(); ++i) {
        const uint32_t fi = flags[size_t(i)];
        if (fi & kParticleWall) continue;
        if (onlyStaticPressure && !(fi & kParticleStaticPressure)) continue;
        b2Vec2& p = positions[size_t(i)];
        b2Vec2& v = velocities[size_t(i)];
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        b2AABB box;
        box.lowerBound = p - b2Vec2(radius, radius);
        box.upperBound = p + b2Vec2(radius, radius);
        m_found.clear();
        world.QueryAABB(&q, box);
        for (b2Fixture* f : m_found) {
            const b2Shape* shape = f->GetShape();
            b2Body* body = f->GetBody();
            const b2Transform& xf = body->GetTransform();
            for (int32 child = 0; child < shape->GetChildCount(); ++child) {
                b2DistanceInput in;
                in.proxyA.Set(shape, child);
                in.proxyB = point;
                in.transformA = xf;
                in.transformB = b2Transform(p, b2Rot(0));
                in.useRadii = true;
                b2SimplexCache cache;
                cache.count = 0;
                b2DistanceOutput out;
                b2Distance(&out, &cache, &in);
                b2Vec2 n;
                float depth;
                if (out.distance > 0) {
                    if (out.distance >= radius) continue;
                    n = p - out.pointA;
                    n.Normalize();
                    depth = radius - out.distance;
                } else if (shape->GetType() == b2Shape::e_polygon) {
                    // Inside: out through the nearest side.
                    const auto* poly = static_cast<const b2PolygonShape*>(shape);
                    const b2Vec2 lp = b2MulT(xf, p);
                    float best = -FLT_MAX;
                    int32 side = 0;
                    for (int32 s = 0; s < poly->m_count; ++s) {
                        const float sep = b2Dot(poly->m_normals[s], lp - poly->m_vertices[s]);
                        if (sep > best) best = sep, side = s;
                    }
                    n = b2Mul(xf.q, poly->m_normals[side]);
                    depth = poly->m_radius + radius - best;
                } else if (shape->GetType() == b2Shape::e_circle) {
                    const auto* c = static_cast<const b2CircleShape*>(shape);
                    n = p - b2Mul(xf, c->m_p);
                    const float len = n.Normalize();
                    if (len < b2_epsilon) n.Set(0, -1);
                    depth = c->m_radius + radius - len;
                } else {
                    continue;
                }
                p += depth * n;
                m_touching[size_t(i)] = 1;
                // The particle and the body meet with equal and opposite
                // impulses; a static or kinematic body gives nothing.
                const bool dynamic = body->GetType() == b2_dynamicBody && body->GetMass() > 0;
                const b2Vec2 vb = body->GetLinearVelocityFromWorldPoint(p);
                const b2Vec2 rel = v - vb;
                const float vn = b2Dot(rel, n);
                if (vn < 0) {
                    float invMb = 0, invIb = 0, rn = 0;
                    if (dynamic && invMp > 0) {
                        invMb = 1.0f / body->GetMass();
                        const b2Vec2 lc = body->GetLocalCenter();
                        const float centreInertia = body->GetInertia() - body->GetMass() * b2Dot(lc, lc);
                        invIb = centreInertia > 0 ? 1.0f / centreInertia : 0.0f;
                        rn = b2Cross(p - body->GetWorldCenter(), n);
                    }
                    if (invMb > 0) {
                        const float j = -vn / (invMp + invMb + invIb * rn * rn);
                        v += (j * invMp) * n;
                        body->ApplyLinearImpulse(-j * n, p, true);
                    } else {
                        v -= vn * n;
                    }
                }
                // Powder grains grip the surface they rest on.
                if (fi & kParticlePowder) {
                    const b2Vec2 r2 = v - vb;
                    v -= kPowderFriction * (r2 - b2Dot(r2, n) * n);
                }
            }
        }
    }
}

void PhysicsParticleSystem::Step(b2World& world, float dt) {
    RemoveZombies();
    if (positions.empty() || dt <= 0) return;
    const b2Vec2 g = gravityScale * world.GetGravity();
    for (size_t i = 0; i < positions.size(); ++i) {
        if (flags[i] & kParticleWall) velocities[i].SetZero();
        else velocities[i] += dt * g;
        // A particle flung past the float range goes at the next step, and
        // moves nothing else on its way out.
        if (!std::isfinite(positions[i].x) || !std::isfinite(positions[i].y) || !std::isfinite(velocities[i].x) ||
            !std::isfinite(velocities[i].y)) {
            flags[i] |= kParticleZombie;
            velocities[i].SetZero();
        }
    }
    FindContacts();
    MakePairs();
    PairForces(dt);
    Pressure(dt);
    Repel(dt);
    Springs(dt);
    Elastic(dt);
    MoveRigidGroups(dt);
    Barriers(dt);
    for (size_t i = 0; i < positions.size(); ++i)
        if (!(flags[i] & kParticleWall)) positions[i] += dt * velocities[i];
    PushOutOfFixtures(world, false);
    // The sweeps may press a stack's foot into the ground: out again.
    if (StaticPressure(g)) PushOutOfFixtures(world, true);
}
