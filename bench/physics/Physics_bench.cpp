// The physics world's costs: 1,000 boxes piling on a floor stepped by the
// runner's world (filter, contact records, events, write-back) against the
// same scene in the library alone; a scene of about 2,000 resting contacts
// where the difference is the recording; 10,000 soft-body particles
// stepping, falling freely and settled in a tank with a floating body.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/MemoryManager.h"
#include "instance/Instance.h"
#include "particles/PhysicsWorld_Class.h"

namespace {

constexpr float kScale = 0.1f;

// Box positions in pixels: columns of boxes above a floor at y 1000.
std::vector<b2Vec2> Boxes(int n, int columns) {
    std::vector<b2Vec2> out;
    for (int i = 0; i < n; ++i) out.emplace_back(100.0f + float(i % columns) * 21.0f, 980.0f - float(i / columns) * 21.0f);
    return out;
}

struct RunnerScene {
    std::unique_ptr<CPhysicsWorld> world;
    std::vector<CInstance*> instances;
    RunnerScene(int n, int columns) {
        world = std::make_unique<CPhysicsWorld>(60, kScale);
        // Everything collides with everything: one category for all.
        world->categories[0] = {0, 1, 1};
        auto bind = [&](float x, float y, float hw, float hh, float density) {
            auto* inst = new CInstance(x, y, int32_t(instances.size()) + 100001, 0, false);
            instances.push_back(inst);
            CPhysicsFixture* f = CPhysicsFixture::Create();
            f->SetBox(hw * kScale, hh * kScale);
            f->def.density = density;
            world->BindFixture(f, inst, false, 0, 0);
            Physics_ObjectOf(inst)->category = 0;
            CPhysicsFixture::Delete(f->id);
        };
        bind(100.0f + float(columns) * 10.5f, 1010, float(columns) * 12.0f + 20, 10, 0);
        for (const b2Vec2& p : Boxes(n, columns)) bind(p.x, p.y, 10, 10, 1);
        world->RefreshFilters();
    }
    ~RunnerScene() {
        world.reset();
        for (CInstance* i : instances) delete i;
    }
};

struct LibraryScene {
    b2World world{b2Vec2(0, 10)};
    LibraryScene(int n, int columns) {
        auto add = [&](float x, float y, float hw, float hh, float density) {
            b2BodyDef bd;
            bd.type = density > 0 ? b2_dynamicBody : b2_staticBody;
            bd.position.Set(x * kScale, y * kScale);
            b2Body* b = world.CreateBody(&bd);
            b2PolygonShape box;
            box.SetAsBox(hw * kScale, hh * kScale);
            b->CreateFixture(&box, density);
        };
        add(100.0f + float(columns) * 10.5f, 1010, float(columns) * 12.0f + 20, 10, 0);
        for (const b2Vec2& p : Boxes(n, columns)) add(p.x, p.y, 10, 10, 1);
    }
};

void InitOnce() {
    static bool done = false;
    if (!done) {
        MemoryManager::Init();
        done = true;
    }
}

void BM_RunnerWorldPile(benchmark::State& state) {
    InitOnce();
    RunnerScene scene(1000, 40);
    for (auto _ : state) scene.world->Update(60, false);
}
// Both piles run the same fixed number of steps from the same start, so
// they time the same stretch of the pile's settling.
BENCHMARK(BM_RunnerWorldPile)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_LibraryAlonePile(benchmark::State& state) {
    LibraryScene scene(1000, 40);
    for (auto _ : state) {
        scene.world.Step(1.0f / 60, 10, 10);
        scene.world.ClearForces();
    }
}
BENCHMARK(BM_LibraryAlonePile)->Iterations(300)->Unit(benchmark::kMillisecond);

// About 2,000 contacts: 2,000 boxes settled in wide rows before timing.
// Sleeping is off in both worlds, so every resting contact is solved (and
// recorded by the runner) each step: the difference is the recording.
void BM_RunnerWorldContacts(benchmark::State& state) {
    InitOnce();
    RunnerScene scene(2000, 200);
    scene.world->world.SetAllowSleeping(false);
    for (int i = 0; i < 120; ++i) scene.world->Update(60, false);
    for (auto _ : state) scene.world->Update(60, false);
    state.counters["contacts"] = scene.world->world.GetContactCount();
}
BENCHMARK(BM_RunnerWorldContacts)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_LibraryAloneContacts(benchmark::State& state) {
    LibraryScene scene(2000, 200);
    scene.world.SetAllowSleeping(false);
    for (int i = 0; i < 120; ++i) scene.world.Step(1.0f / 60, 10, 10);
    for (auto _ : state) scene.world.Step(1.0f / 60, 10, 10);
    state.counters["contacts"] = scene.world.GetContactCount();
}
BENCHMARK(BM_LibraryAloneContacts)->Iterations(200)->Unit(benchmark::kMillisecond);

// 10,000 water particles in a block: one step each (budget: a quarter of a
// 16.7 ms frame).
void BM_WaterParticles(benchmark::State& state) {
    b2World world(b2Vec2(0, 10));
    PhysicsParticleSystem ps;
    ps.radius = 0.1f;
    PhysicsParticleGroupDef def;
    def.shape = PhysicsParticleGroupDef::Shape::Box;
    def.halfExtents.Set(10, 10);  // 100 x 100 particles of diameter 0.2 m
    ps.CreateGroup(def);
    for (auto _ : state) ps.Step(world, 1.0f / 60);
    state.counters["particles"] = ps.Count();
}
BENCHMARK(BM_WaterParticles)->Unit(benchmark::kMillisecond);

// 10,000 particles settled in a tank, with a dynamic box floating on them:
// the world's step and the particles' step of one frame (budget: the 16.7 ms
// frame). The flags argument: 0 plain water; the other row carries viscous,
// tensile, colour-mixing, spring, elastic and static-pressure particles.
void BM_ParticlesInTank(benchmark::State& state) {
    b2World world(b2Vec2(0, 10));
    b2BodyDef tankDef;
    b2Body* tank = world.CreateBody(&tankDef);
    b2PolygonShape s;
    s.SetAsBox(16, 0.5f, b2Vec2(0, 12.5f), 0);
    tank->CreateFixture(&s, 0);
    for (float x : {-15.5f, 15.5f}) {
        s.SetAsBox(0.5f, 15, b2Vec2(x, -2), 0);
        tank->CreateFixture(&s, 0);
    }
    PhysicsParticleSystem ps;
    ps.radius = 0.1f;
    PhysicsParticleGroupDef def;
    def.flags = uint32_t(state.range(0));
    def.shape = PhysicsParticleGroupDef::Shape::Box;
    def.position.Set(0, 5.3f);
    def.halfExtents.Set(14.9f, 6.65f);  // 149 x 67 particles
    ps.CreateGroup(def);
    b2BodyDef bd;
    bd.type = b2_dynamicBody;
    bd.position.Set(0, -2);
    s.SetAsBox(1, 1);
    world.CreateBody(&bd)->CreateFixture(&s, 0.5f);
    for (int i = 0; i < 120; ++i) {
        world.Step(1.0f / 60, 10, 10);
        ps.Step(world, 1.0f / 60);
    }
    for (auto _ : state) {
        world.Step(1.0f / 60, 10, 10);
        ps.Step(world, 1.0f / 60);
    }
    state.counters["particles"] = ps.Count();
}
BENCHMARK(BM_ParticlesInTank)->Arg(0)->Arg(0x20 | 0x80 | 0x100 | 0x8 | 0x10 | 0x800)->Unit(benchmark::kMillisecond);

}  // namespace
