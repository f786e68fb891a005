// The soft-body solver in process, each behaviour flag against plain
// particles in the same scene: water spreads lower than powder heaps, an
// elastic group springs back, spring pairs keep their length, tensile drops
// hold together, colours mix, repulsive groups part, barriers stop
// particles, static pressure holds a column up, bodies float or sink on a
// pool by their density, undefined values stay with their particle, and the
// maximum count (or the ceiling) caps a group of a million cells.
#include <cmath>
#include <limits>

#include <box2d/box2d.h>

#include "particles/PhysicsParticles.h"

namespace {

constexpr float kDt = 1.0f / 60;

// A static open box: floor top at `floor`, inner walls at x = left, right.
void AddContainer(b2World& world, float left, float right, float floor) {
    b2BodyDef bd;
    b2Body* b = world.CreateBody(&bd);
    b2PolygonShape s;
    s.SetAsBox((right - left) / 2 + 1, 0.5f, b2Vec2((left + right) / 2, floor + 0.5f), 0);
    b->CreateFixture(&s, 0);
    s.SetAsBox(0.5f, 20, b2Vec2(left - 0.5f, floor - 20), 0);
    b->CreateFixture(&s, 0);
    s.SetAsBox(0.5f, 20, b2Vec2(right + 0.5f, floor - 20), 0);
    b->CreateFixture(&s, 0);
}

PhysicsParticleGroupDef BoxDef(uint32_t flags, b2Vec2 at, float hw, float hh) {
    PhysicsParticleGroupDef d;
    d.flags = flags;
    d.position = at;
    d.shape = PhysicsParticleGroupDef::Shape::Box;
    d.halfExtents.Set(hw, hh);
    return d;
}

void Steps(b2World& world, PhysicsParticleSystem& ps, int steps) {
    for (int i = 0; i < steps; ++i) {
        world.Step(kDt, 8, 3);
        ps.Step(world, kDt);
    }
}

struct Extent {
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f, meanY = 0;
};
Extent Measure(const PhysicsParticleSystem& ps) {
    Extent e;
    for (const b2Vec2& p : ps.positions) {
        e.minX = std::min(e.minX, p.x), e.maxX = std::max(e.maxX, p.x);
        e.minY = std::min(e.minY, p.y), e.maxY = std::max(e.maxY, p.y);
        e.meanY += p.y / float(ps.Count());
    }
    return e;
}

// Root mean square change of every pairwise distance from the given shape.
double ShapeChange(const PhysicsParticleSystem& ps, const std::vector<b2Vec2>& shape) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < shape.size(); ++i)
        for (size_t j = i + 1; j < shape.size(); ++j) {
            const double d0 = (shape[i] - shape[j]).Length(), d1 = (ps.positions[i] - ps.positions[j]).Length();
            sum += (d1 - d0) * (d1 - d0);
            ++n;
        }
    return std::sqrt(sum / double(n));
}

}  // namespace

TEST(ParticleSolver, ViscousWaterSettlesLowerThanPowder) {
    auto pour = [](uint32_t flags) {
        b2World world(b2Vec2(0, 10));
        AddContainer(world, 0, 30, 20);
        PhysicsParticleSystem ps;
        ps.radius = 0.25f;
        ps.CreateGroup(BoxDef(flags, b2Vec2(15, 14), 2, 2));
        Steps(world, ps, 600);
        return Measure(ps);
    };
    const Extent water = pour(kParticleViscous), powder = pour(kParticlePowder);
    EXPECT_LT(water.maxY - water.minY, 0.6f * (powder.maxY - powder.minY))
        << "water " << water.minY << ".." << water.maxY << ", powder " << powder.minY << ".." << powder.maxY;
    EXPECT_GT(water.meanY, powder.meanY + 0.5f);
    EXPECT_GT(water.maxX - water.minX, powder.maxX - powder.minX);
    // Both rest inside the box.
    for (const Extent& e : {water, powder}) {
        EXPECT_LE(e.maxY, 20.0f);
        EXPECT_GE(e.minX, 0.0f);
        EXPECT_LE(e.maxX, 30.0f);
    }
}

TEST(ParticleSolver, ElasticGroupSpringsBackAfterAPush) {
    auto pushed = [](uint32_t flags) {
        b2World world(b2Vec2(0, 0));
        PhysicsParticleSystem ps;
        ps.radius = 0.25f;
        ps.CreateGroup(BoxDef(flags, b2Vec2(0, 0), 1.5f, 1.5f));
        const std::vector<b2Vec2> shape = ps.positions;
        // A shove on the left column only.
        const float left = Measure(ps).minX;
        for (int32_t i = 0; i < ps.Count(); ++i)
            if (ps.positions[size_t(i)].x < left + 0.1f) ps.velocities[size_t(i)] += b2Vec2(8, 3);
        Steps(world, ps, 240);
        return ShapeChange(ps, shape);
    };
    const double elastic = pushed(kParticleElastic), water = pushed(0);
    EXPECT_LT(elastic, 0.05) << "water " << water;
    EXPECT_GT(water, 4 * elastic);
}

TEST(ParticleSolver, SpringPairsKeepTheirDistance) {
    // A group pulled apart, its halves moving away from each other.
    auto pulled = [](uint32_t flags) {
        b2World world(b2Vec2(0, 0));
        PhysicsParticleSystem ps;
        ps.radius = 0.25f;
        ps.CreateGroup(BoxDef(flags, b2Vec2(0, 0), 2, 0.5f));
        const std::vector<b2Vec2> shape = ps.positions;
        Steps(world, ps, 1);
        for (int32_t i = 0; i < ps.Count(); ++i) ps.velocities[size_t(i)].x += ps.positions[size_t(i)].x > 0 ? 3.0f : -3.0f;
        Steps(world, ps, 240);
        // The largest change of a grid-neighbour distance.
        double worst = 0;
        for (size_t i = 0; i < shape.size(); ++i)
            for (size_t j = i + 1; j < shape.size(); ++j)
                if ((shape[i] - shape[j]).Length() < 0.51f)
                    worst = std::max(worst, double(std::fabs((ps.positions[i] - ps.positions[j]).Length() - 0.5f)));
        return worst;
    };
    const double spring = pulled(kParticleSpring), water = pulled(0);
    EXPECT_LT(spring, 0.1) << "water " << water;
    EXPECT_GT(water, 1.0);
}

TEST(ParticleSolver, TensileDropHoldsTogether) {
    auto drop = [](uint32_t flags) {
        b2World world(b2Vec2(0, 10));
        AddContainer(world, -20, 20, 10);
        PhysicsParticleSystem ps;
        ps.radius = 0.25f;
        // Set down just above the floor.
        PhysicsParticleGroupDef d = BoxDef(flags, b2Vec2(0, 8.3f), 0, 0);
        d.shape = PhysicsParticleGroupDef::Shape::Circle;
        d.radius = 1.5f;
        ps.CreateGroup(d);
        Steps(world, ps, 300);
        const Extent e = Measure(ps);
        return e.maxX - e.minX;
    };
    const float tensile = drop(kParticleTensile), water = drop(0);
    EXPECT_LT(tensile, 4.0f) << "about its own width of 3 m; water " << water;
    EXPECT_GT(water, 30.0f) << "water runs over the floor";
}

TEST(ParticleSolver, ColourMixingBlendsTouchingParticles) {
    auto mix = [](uint32_t flags) {
        b2World world(b2Vec2(0, 0));
        PhysicsParticleSystem ps;
        ps.radius = 0.25f;
        PhysicsParticleGroupDef red = BoxDef(flags, b2Vec2(-0.75f, 0), 0.7f, 0.7f);
        red.colour[0] = 255, red.colour[3] = 255;
        PhysicsParticleGroupDef blue = BoxDef(flags, b2Vec2(0.75f, 0), 0.7f, 0.7f);
        blue.colour[2] = 255, blue.colour[3] = 255;
        ps.CreateGroup(red);
        const int32_t reds = ps.Count();
        ps.CreateGroup(blue);
        Steps(world, ps, 60);
        // The most blue in a red particle and the most red in a blue one.
        uint32_t blueInRed = 0, redInBlue = 0;
        for (int32_t i = 0; i < ps.Count(); ++i) {
            const uint32_t c = ps.colours[size_t(i)];
            if (i < reds) blueInRed = std::max(blueInRed, (c >> 16) & 0xFF);
            else redInBlue = std::max(redInBlue, c & 0xFF);
            EXPECT_EQ(c >> 24, 255u);
        }
        return std::pair{blueInRed, redInBlue};
    };
    const auto mixed = mix(kParticleColourMixing), kept = mix(0);
    EXPECT_GT(mixed.first, 60u);
    EXPECT_GT(mixed.second, 60u);
    EXPECT_EQ(kept.first, 0u);
    EXPECT_EQ(kept.second, 0u);
}

TEST(ParticleSolver, RepulsiveGroupsPushEachOtherAway) {
    auto apart = [](uint32_t flags) {
        b2World world(b2Vec2(0, 0));
        PhysicsParticleSystem ps;
        ps.radius = 0.25f;
        const int32_t a = ps.CreateGroup(BoxDef(flags, b2Vec2(-0.75f, 0), 0.7f, 0.7f));
        const int32_t b = ps.CreateGroup(BoxDef(flags, b2Vec2(0.75f, 0), 0.7f, 0.7f));
        Steps(world, ps, 60);
        return ps.GroupCentre(*ps.Group(b)).x - ps.GroupCentre(*ps.Group(a)).x;
    };
    EXPECT_GT(apart(kParticleRepulsive), 2.0f);
    EXPECT_LT(apart(0), 1.6f) << "at rest side by side they stay";
}

TEST(ParticleSolver, BarrierStopsAFastParticle) {
    // A fixed row of particles and one particle fired at it far faster than
    // its neighbours can push back within a step.
    auto fire = [](uint32_t rowFlags) {
        b2World world(b2Vec2(0, 0));
        PhysicsParticleSystem ps;
        ps.radius = 0.25f;
        ps.CreateGroup(BoxDef(rowFlags, b2Vec2(0, 0), 3, 0.2f));
        const int32_t shot = ps.Create(0, b2Vec2(0.1f, -5), b2Vec2(0, 90), 0, 0);
        Steps(world, ps, 30);
        return ps.positions[size_t(shot)].y;
    };
    EXPECT_LT(fire(kParticleWall | kParticleBarrier), 0.0f);
    EXPECT_GT(fire(kParticleWall), 5.0f) << "without the barrier it passes";
}

TEST(ParticleSolver, StaticPressureSupportsAColumn) {
    auto column = [](uint32_t flags) {
        b2World world(b2Vec2(0, 10));
        AddContainer(world, -0.3f, 0.3f, 10);
        PhysicsParticleSystem ps;
        ps.radius = 0.25f;
        ps.CreateGroup(BoxDef(flags, b2Vec2(0, 0), 0.2f, 9.8f));
        const int32_t n = ps.Count();
        Steps(world, ps, 400);
        const Extent e = Measure(ps);
        return std::pair{10 - e.minY, float(n) * 0.5f};
    };
    const auto held = column(kParticleStaticPressure), plain = column(0);
    EXPECT_GT(held.first, plain.first + 1.0f) << "held " << held.first << ", plain " << plain.first;
    EXPECT_GT(held.first, 0.9f * held.second) << "nearly its full height";
}

TEST(ParticleSolver, BodiesFloatOrSinkByDensity) {
    // A pool of water 4 m deep; a body of half the water's density floats
    // about half under, one of twice the density sinks to the floor.
    auto drop = [](float density) {
        b2World world(b2Vec2(0, 10));
        AddContainer(world, 0, 8, 10);
        PhysicsParticleSystem ps;
        ps.radius = 0.2f;
        ps.CreateGroup(BoxDef(0, b2Vec2(4, 8), 3.95f, 2));
        Steps(world, ps, 120);
        const float surface = Measure(ps).minY;
        b2BodyDef bd;
        bd.type = b2_dynamicBody;
        bd.position.Set(4, surface - 1.5f);
        b2Body* body = world.CreateBody(&bd);
        b2PolygonShape s;
        s.SetAsBox(0.6f, 0.6f);
        body->CreateFixture(&s, density);
        Steps(world, ps, 600);
        return std::pair{body->GetPosition().y, Measure(ps).minY};
    };
    const auto [woodY, surface] = drop(0.5f);
    EXPECT_NEAR(woodY, surface, 0.3f) << "wood floats half under";
    EXPECT_GT(drop(2).first, 10 - 0.6f - 0.1f) << "the heavy body rests on the floor";
}

TEST(ParticleSolver, EveryFlagSurvivesNonFiniteAndHugeValues) {
    // Groups with every behaviour bit, near a dynamic body, some particles
    // thrown at huge, infinite or undefined speeds: the steps go on, those
    // that leave the float range are removed, and the others stay finite
    // (nothing spreads from the removed ones).
    b2World world(b2Vec2(0, 10));
    AddContainer(world, -10, 10, 10);
    b2BodyDef bd;
    bd.type = b2_dynamicBody;
    bd.position.Set(0, 5);
    b2PolygonShape s;
    s.SetAsBox(1, 1);
    world.CreateBody(&bd)->CreateFixture(&s, 1);
    PhysicsParticleSystem ps;
    ps.radius = 0.25f;
    const uint32_t all = 0xFFFFFFFFu & ~kParticleZombie;
    ps.CreateGroup(BoxDef(all & ~kParticleWall, b2Vec2(-4, 8), 2, 1));
    ps.CreateGroup(BoxDef(all, b2Vec2(4, 8), 2, 0.2f));
    ps.CreateGroup(BoxDef(0x3FFF & ~(kParticleZombie | kParticleWall), b2Vec2(0, 2), 1, 1));
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const int32_t fast = ps.Create(kParticleBarrier | kParticleSpring, b2Vec2(0, 0), b2Vec2(1e30f, -1e30f), 0, 0);
    ps.Create(all & ~kParticleWall, b2Vec2(1, 1), b2Vec2(inf, nan), 0, 0);
    ps.Create(all & ~kParticleWall, b2Vec2(nan, 1), b2Vec2(0, 0), 0, 0);
    Steps(world, ps, 60);
    EXPECT_EQ(ps.Count(), fast + 1) << "the infinite and undefined ones are gone, the merely fast one flies on";
    for (int32_t i = 0; i < ps.Count(); ++i) {
        EXPECT_TRUE(std::isfinite(ps.positions[size_t(i)].x) && std::isfinite(ps.positions[size_t(i)].y)) << i;
        EXPECT_TRUE(std::isfinite(ps.velocities[size_t(i)].x) && std::isfinite(ps.velocities[size_t(i)].y)) << i;
    }
    for (const b2Body* b = world.GetBodyList(); b; b = b->GetNext())
        EXPECT_TRUE(std::isfinite(b->GetPosition().x) && std::isfinite(b->GetPosition().y));
    // Bonds follow their particles through a join and a deletion.
    const size_t bonds = ps.pairs.size();
    ASSERT_GT(bonds, 0u);
    ps.JoinGroups(0, 1);
    ps.DestroyGroup(2);
    Steps(world, ps, 10);
    EXPECT_LT(ps.pairs.size(), bonds);
    for (const PhysicsParticlePair& p : ps.pairs) {
        ASSERT_LT(p.a, ps.Count());
        ASSERT_LT(p.b, ps.Count());
        EXPECT_EQ(ps.groupOf[size_t(p.a)], ps.groupOf[size_t(p.b)]);
    }
    // Turned off and on again, the flags leave as many bonds as before.
    const size_t joined = ps.pairs.size();
    const std::vector<uint32_t> kept = ps.flags;
    for (int k = 0; k < 5; ++k) {
        for (uint32_t& f : ps.flags) f &= ~(kParticleSpring | kParticleBarrier);
        Steps(world, ps, 1);
        EXPECT_TRUE(ps.pairs.empty());
        ASSERT_EQ(size_t(ps.Count()), kept.size());
        ps.flags = kept;
        Steps(world, ps, 1);
    }
    EXPECT_LE(ps.pairs.size(), joined + joined / 2);
    EXPECT_GT(ps.pairs.size(), 0u);
}

TEST(ParticleSolver, MaximumCountCapsAMillionCellGroup) {
    PhysicsParticleSystem ps;
    ps.radius = 0.05f;
    ps.maxCount = 5000;
    // 1,000 x 1,000 cells of the fill grid.
    const int32_t slot = ps.CreateGroup(BoxDef(0, b2Vec2(0, 0), 50, 50));
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(ps.Count(), 5000);
    EXPECT_EQ(ps.Group(slot)->count, 5000);
    EXPECT_EQ(ps.Create(0, b2Vec2(0, 0), b2Vec2(0, 0), 0, 0), -1) << "full";
}

TEST(ParticleSolver, WithoutAMaximumTheCeilingHolds) {
    PhysicsParticleSystem ps;
    ps.radius = 0.05f;
    // 1,500 x 1,500 cells: more than the ceiling.
    ps.CreateGroup(BoxDef(0, b2Vec2(0, 0), 75, 75));
    EXPECT_EQ(ps.Count(), PhysicsParticleSystem::kParticleCeiling);
    // A shape of a trillion cells makes nothing and returns at once.
    ps.CreateGroup(BoxDef(0, b2Vec2(0, 0), 5e4f, 5e4f));
    EXPECT_EQ(ps.Count(), PhysicsParticleSystem::kParticleCeiling);
}
