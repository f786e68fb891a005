// Soft-body particles (see PhysicsParticles.h).
#include "particles/PhysicsParticles.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <box2d/b2_distance.h>

// Simulates round particles that press each other apart, fall under the world's gravity and are
// pushed out of its fixtures. A particle is one index into several parallel arrays, and a group is
// an unbroken run of such indices plus a slot in groups, so adding, removing or reordering must
// treat the arrays alike and keep the runs whole. Removal is deferred: Destroy and its relatives
// set the zombie flag, and the next Step compacts the arrays before anything else. Step then
// applies gravity, repulsion, rigid group motion, movement and fixture push-out, in that order.
// The system owns its groups and deletes those left here.
PhysicsParticleSystem::~PhysicsParticleSystem() {
    for (PhysicsParticleGroup* g : groups) delete g;
}

// Appends one entry to each of six arrays, so their lengths stay equal and the old Count() is the
// new index. At the limit it returns -1 before anything is pushed. The index holds only until
// RemoveZombies or JoinGroups moves particles.
int32_t PhysicsParticleSystem::Create(uint32_t f, b2Vec2 p, b2Vec2 v, uint32_t colour, int32_t category, int32_t group) {
    if (maxCount > 0 && Count() >= maxCount) return -1;
    flags.push_back(f);
    positions.push_back(p);
    velocities.push_back(v);
    colours.push_back(colour);
    categories.push_back(category);
    groupOf.push_back(group);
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
        // Grows the slot table by about half, so it runs through sizes 1, 3, 6 and 10. The added
        // slots are null, which the search above reads as free, and n is the first of them.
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
        // Snaps the lower bounds down to a multiple of the stride, so the grid passes through the
        // shape's own origin. With particle radius 0.5 and a circle of radius 1.3, stride is 1, x0
        // is -2 and cols is ceil(1.3 + 2) = 4: columns lie at -2, -1, 0 and 1, and five grid
        // points pass TestPoint.
        const float y0 = std::floor(box.lowerBound.y / stride) * stride;
        const float x0 = std::floor(box.lowerBound.x / stride) * stride;
        // Enough rows and columns for the box, counted up front so a huge
        // shape cannot loop on float steps that no longer move.
        const double rows = std::ceil((double(box.upperBound.y) - y0) / stride);
        const double cols = std::ceil((double(box.upperBound.x) - x0) / stride);
        const double limit = maxCount > 0 ? double(maxCount) : 4.0e6;
        // Part of the bounding box may lie outside the shape, so up to four cells per allowed
        // particle are walked: a maxCount of 1000 permits 4000 cells. Beyond that the group stays
        // empty. Bounds that are not numbers make the comparison false and end the same way.
        if (rows * cols <= limit * 4)
            for (int64_t r = 0; r < int64_t(rows); ++r)
                for (int64_t c = 0; c < int64_t(cols); ++c) {
                    const b2Vec2 local(x0 + float(c) * stride, y0 + float(r) * stride);
                    if (!shape->TestPoint(identity, local)) continue;
                    const b2Vec2 p = b2Mul(xf, local);
                    const b2Vec2 v = def.linearVelocity + b2Cross(def.angularVelocity, p - def.position);
                    if (Create(def.flags, p, v, colour, def.category, slot) < 0) break;
                }
    }
    g->count = Count() - g->first;
    return slot;
}

// Merges B into A by building a new particle order, permuting the arrays by it and relabelling B's
// particles. With A at 0..2, loose particles at 3 and 4 and B at 5..6, the order becomes 0, 1, 2,
// 5, 6, 3, 4. Indices held elsewhere may name other particles afterwards, and B's slot becomes
// free.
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
    // If A's insertion point was never reached, B's particles are missing from the order. Leaving
    // here, before anything has changed, keeps both groups as they were.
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
    for (int32_t& g : groupOf)
        if (g == b) g = a;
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
    // An empty group met no particle and still has -1 here. The insertion test above compares
    // first with a particle index when count is 0, so it needs a value that can match.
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
    // The zombies stay in the arrays until the next Step, and the slot can be reused before then.
    // Without this the recount in JoinGroups would credit them to the new group.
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

// Divides the angular momentum about the group's centre by the sum of squared distances; the equal
// masses cancel. Particles at (1, 0) and (-1, 0) moving at (0, 2) and (0, -2) give 4 / 2 = 2
// radians per second. A lone particle has no lever arm, so the result is 0.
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

// Compacts the arrays in place: out never passes i, so an entry is read before it can be
// overwritten, and survivors keep their order. That order lets each range be rebuilt from its
// first index and a count. When nothing was removed the ranges still hold and the recount is
// skipped.
void PhysicsParticleSystem::RemoveZombies() {
    size_t out = 0;
    const size_t n = positions.size();
    for (size_t i = 0; i < n; ++i) {
        if (flags[i] & kParticleZombie) continue;
        flags[out] = flags[i];
        positions[out] = positions[i];
        velocities[out] = velocities[i];
        colours[out] = colours[i];
        categories[out] = categories[i];
        groupOf[out] = groupOf[i];
        ++out;
    }
    if (out == n) return;
    flags.resize(out);
    positions.resize(out);
    velocities.resize(out);
    colours.resize(out);
    categories.resize(out);
    groupOf.resize(out);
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

// Pushes overlapping particles apart through their velocities only; Step moves them afterwards.
// Cells are one diameter wide, so particles that overlap lie in the same or adjacent cells.
// Velocities change while pairs are visited, so later pairs see the effect of earlier ones.
void PhysicsParticleSystem::Repel(float dt) {
    const int32_t n = Count();
    if (n < 2 || radius <= 0) return;
    const float d = 2 * radius, cell = d;
    // Particles sorted by their grid cell; a particle meets the others of
    // its own cell and of the neighbouring cells.
    std::vector<std::pair<uint64_t, int32_t>> keyed(static_cast<size_t>(n));
    auto key = [](int32_t cx, int32_t cy) { return uint64_t(uint32_t(cx)) << 32 | uint32_t(cy); };
    // A position that is not a number (a particle flung to infinity) files
    // under cell 0 rather than converting NaN to an integer.
    auto cellOf = [&](float v) {
        const float c = v / cell;
        // The clamp to a billion keeps the cast within int32_t and leaves room for the neighbour
        // offsets of one added later.
        return c == c ? int32_t(std::floor(std::clamp(c, -1e9f, 1e9f))) : 0;
    };
    for (int32_t i = 0; i < n; ++i) {
        const b2Vec2 p = positions[size_t(i)];
        const int32_t cx = cellOf(p.x);
        const int32_t cy = cellOf(p.y);
        keyed[size_t(i)] = {key(cx, cy), i};
    }
    std::sort(keyed.begin(), keyed.end());
    // Sized to undo a quarter of the overlap per step. At diameter 2, distance 1.6 and dt 0.02,
    // stiffness is 12.5 and dv is 5; two free particles take 2.5 each and move 0.05 each, which
    // closes 0.1 of the 0.4 overlap.
    const float stiffness = 0.25f / dt;
    const float damp = std::clamp(damping, 0.0f, 1.0f) * 0.5f;
    auto rigidTogether = [&](int32_t i, int32_t j) {
        const int32_t g = groupOf[size_t(i)];
        if (g < 0 || g != groupOf[size_t(j)]) return false;
        const PhysicsParticleGroup* grp = Group(g);
        return grp && (grp->groupFlags & kGroupRigid);
    };
    for (const auto& [k, i] : keyed) {
        const int32_t cx = int32_t(uint32_t(k >> 32)), cy = int32_t(uint32_t(k));
        // Half the neighbourhood, so each pair is met once.
        static const int32_t offs[5][2] = {{0, 0}, {1, -1}, {1, 0}, {1, 1}, {0, 1}};
        for (const auto& o : offs) {
            const uint64_t nk = key(cx + o[0], cy + o[1]);
            // INT32_MIN sorts below any particle index, so the search lands on the cell's first
            // entry, or on another key when the cell is empty.
            auto it = std::lower_bound(keyed.begin(), keyed.end(), std::make_pair(nk, INT32_MIN));
            for (; it != keyed.end() && it->first == nk; ++it) {
                const int32_t j = it->second;
                if (o[0] == 0 && o[1] == 0 && j <= i) continue;
                const b2Vec2 delta = positions[size_t(j)] - positions[size_t(i)];
                const float dist2 = delta.LengthSquared();
                if (dist2 >= d * d || rigidTogether(i, j)) continue;
                const float dist = std::sqrt(dist2);
                const b2Vec2 nrm = dist > b2_epsilon ? (1.0f / dist) * delta : b2Vec2(0, -1);
                const bool wi = flags[size_t(i)] & kParticleWall, wj = flags[size_t(j)] & kParticleWall;
                if (wi && wj) continue;
                const float si = wi ? 0.0f : wj ? 1.0f : 0.5f, sj = 1.0f - si;
                b2Vec2 dv = (stiffness * (d - dist)) * nrm;
                const float vn = b2Dot(velocities[size_t(j)] - velocities[size_t(i)], nrm);
                if (vn < 0) dv += (-damp * vn) * nrm;
                velocities[size_t(i)] -= si * dv;
                velocities[size_t(j)] += sj * dv;
            }
        }
    }
}

// Replaces the particles' velocities with the group's mean velocity plus its spin about the
// centre, so the group keeps its shape. It has to follow Repel, whose pushes on single particles
// are thereby shared by the whole group, and to precede the position update in Step.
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

namespace {
struct FixtureQuery : b2QueryCallback {
    std::vector<b2Fixture*>* out;
    bool ReportFixture(b2Fixture* f) override {
        if (!f->IsSensor()) out->push_back(f);
        return true;
    }
};
}  // namespace

void PhysicsParticleSystem::PushOutOfFixtures(b2World& world) {
    std::vector<b2Fixture*> found;
    FixtureQuery q;
    q.out = &found;
    b2DistanceProxy point;
    // The proxy stores the address of this vertex, not a copy, so origin must outlive the loop.
    // The particle's radius is left out of the proxy and compared by hand below.
    const b2Vec2 origin(0, 0);
    point.Set(&origin, 1, 0);
    for (int32_t i = 0; i < Count(); ++i) {
        if (flags[size_t(i)] & kParticleWall) continue;
        b2Vec2& p = positions[size_t(i)];
        b2Vec2& v = velocities[size_t(i)];
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        b2AABB box;
        box.lowerBound = p - b2Vec2(radius, radius);
        box.upperBound = p + b2Vec2(radius, radius);
        found.clear();
        world.QueryAABB(&q, box);
        for (b2Fixture* f : found) {
            const b2Shape* shape = f->GetShape();
            const b2Transform& xf = f->GetBody()->GetTransform();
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
                // With useRadii the distance runs to the shape's outer surface, skin included, and
                // is 0 for a centre at or inside it. Only a positive distance gives a direction to
                // push along.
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
                    // best is negative behind the sides. A particle of radius 0.5 whose centre is
                    // 0.2 behind the nearest side moves 0.7 plus the polygon's skin, which leaves
                    // its rim on the surface.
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
                // Takes away only the velocity that points into the fixture, so the particle
                // slides along it without bounce or friction.
                const float vn = b2Dot(v, n);
                if (vn < 0) v -= vn * n;
            }
        }
    }
}

// Zombies go even when dt is 0. Past that point dt must be positive, because Repel divides by it.
// Fixtures come last, so a particle carried into one is pushed out within the same step.
void PhysicsParticleSystem::Step(b2World& world, float dt) {
    RemoveZombies();
    if (positions.empty() || dt <= 0) return;
    const b2Vec2 g = gravityScale * world.GetGravity();
    for (size_t i = 0; i < positions.size(); ++i) {
        if (flags[i] & kParticleWall) velocities[i].SetZero();
        else velocities[i] += dt * g;
    }
    Repel(dt);
    MoveRigidGroups(dt);
    for (size_t i = 0; i < positions.size(); ++i)
        if (!(flags[i] & kParticleWall)) positions[i] += dt * velocities[i];
    PushOutOfFixtures(world);
}
