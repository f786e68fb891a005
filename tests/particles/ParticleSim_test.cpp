// The particle simulation in process: a fixed-seed scenario compared update
// by update with an independent Python model, repeatability, and the
// behaviours a game sees after a few updates (gravity turning, fading,
// dying, emission schedules and counts).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/Random.h"
#include "particles/Particle.h"

namespace {

// Particle tables and the random generator are global, so each test starts from empty tables and
// seed 7. Tests that check which index a create call returns depend on this.
class ParticleSim : public ::testing::Test {
protected:
    void SetUp() override {
        Particle_ResetAll();
        Random_SetSeed(7);
    }
    void TearDown() override { Particle_ResetAll(); }
    // A system with no layer element (the simulation needs none).
    static int32_t NewSystem() { return ParticleSystem_CreateForElement(-1, false, nullptr); }
    // Hands out a borrowed pointer with no checks: the system must be live and the emitter index
    // in range.
    static CParticleEmitter* Em(int32_t s, int32_t e) { return ParticleSystem_Get(s)->emitters[size_t(e)]; }
};

// The scenario of particle_model.py: two types (one with step and death
// spawns, wiggles, gravity, two-colour mode; one with RGB ranges), a stream
// of 1.5 over a rectangle, a delayed gaussian ellipse stream with a burst
// before the first update, and a chance stream (-2) over an inverse-gaussian
// diamond with an interval range.
std::string RunScenario() {
    // Resets and seeds by itself, so a second call in the same process starts from the same point.
    // The calls below share one random sequence, so changing their order or numbers changes the
    // dump and has to be matched in the Python model.
    Particle_ResetAll();
    Random_SetSeed(12345);
    const int32_t a = ParticleType_Create(), b = ParticleType_Create();
    ParticleType_SetLife(a, 8, 12);
    ParticleType_SetSpeed(a, 2, 4, -0.05f, 0.5f);
    ParticleType_SetDirection(a, 0, 360, 0, 10);
    ParticleType_SetGravity(a, 0.2f, 270);
    ParticleType_SetSize(a, 0.5f, 1, 0.01f, 0);
    ParticleType_SetColour2(a, 0x0000FF, 0xFF0000);
    ParticleType_SetAlpha3(a, 1, 0.5f, 0);
    // A negative number asks for a chance, not a count, as the stream of -2 does below; the 2
    // given on death is a plain count.
    ParticleType_SetStep(a, -3, b);
    ParticleType_SetDeath(a, 2, b);
    ParticleType_SetLife(b, 3, 5);
    ParticleType_SetSpeed(b, 1, 1, 0, 0);
    ParticleType_SetDirection(b, 90, 90, 5, 0);
    ParticleType_SetSize(b, 0.2f, 0.2f, 0, 0);
    ParticleType_SetColourRGB(b, 10, 200, 20, 40, 0, 255);
    ParticleType_SetAlpha2(b, 1, 0);
    const int32_t s = ParticleSystem_CreateForElement(-1, false, nullptr);
    // The new system hands out emitter indices 0, 1 and 2 in order, and the calls below use them
    // as literals.
    for (int i = 0; i < 3; ++i) ParticleEmitter_Create(s);
    ParticleEmitter_SetRegion(s, 0, 0, 0, 10, 50, 20, 40);
    ParticleEmitter_SetStream(s, 0, a, 1.5f);
    ParticleEmitter_SetRegion(s, 1, 1, 1, 100, 140, 100, 120);
    ParticleEmitter_SetStream(s, 1, a, 2);
    ParticleEmitter_SetDelay(s, 1, 1, 3, 3);
    ParticleEmitter_SetRegion(s, 2, 2, 2, 200, 260, 50, 90);
    ParticleEmitter_SetStream(s, 2, b, -2);
    ParticleEmitter_SetInterval(s, 2, 1, 1, 4);
    // Comes before the loop so that block U 0 records particles as they were born, before any
    // update has moved or aged them.
    ParticleEmitter_Burst(s, 1, b, 5);
    std::ostringstream out;
    char buf[256];
    // Update 0 only dumps, so the text holds 41 blocks for 40 updates.
    for (int u = 0; u <= 40; ++u) {
        if (u > 0) ParticleSystem_Update(s);
        out << "U " << u << "\n";
        for (CParticleEmitter* em : ParticleSystem_Get(s)->emitters) {
            // The count goes before the P lines, even when it is 0, so a reader knows how many of
            // them follow.
            out << "E " << em->count << "\n";
            for (int32_t k = 0; k < em->count; ++k) {
                const CParticle& p = em->particles[size_t(k)];
                // Nine significant digits are enough to identify any 32-bit float, so the text
                // loses nothing the model has to compare. A line of ten such values stays well
                // under the buffer's 256 bytes.
                std::snprintf(buf, sizeof buf, "P %d %d %.9g %.9g %.9g %.9g %.9g %.9g %d %.9g\n", p.age, p.life,
                              p.x, p.y, p.speed, p.direction, p.sizeX, p.sizeY, p.colour, p.alpha);
                out << buf;
            }
        }
    }
    return out.str();
}

// Asks for an import as well as the command, so an interpreter that cannot run even that counts as
// missing.
bool HavePython() { return std::system("python3 -c 'import struct' >/dev/null 2>&1") == 0; }

}  // namespace

TEST_F(ParticleSim, FixedSeedRunMatchesTheModelUpdateByUpdate) {
    if (!HavePython()) {
        const char* ci = std::getenv("CI");
        // FAIL returns from the test, so the skip below is reached only when CI is not exactly
        // "true".
        if (ci && std::string(ci) == "true") FAIL() << "python3 is needed for the particle model";
        GTEST_SKIP() << "python3 missing";
    }
    const std::string dump = RunScenario();
    // The run must exercise spawning and dying, not just sit idle.
    EXPECT_GT(dump.size(), 20000u);
    const std::string dir = kntest::ScratchRoot();
    std::system(("mkdir -p '" + dir + "'").c_str());
    const std::string path = dir + "/particle_model_dump.txt";
    // The temporary stream is closed at the end of this statement, so the whole dump is on disk
    // before the script opens it.
    std::ofstream(path) << dump;
    // Standard error is merged into the pipe so that a Python traceback ends up in the failure
    // message.
    const std::string cmd =
        "python3 '" + std::string(KN_SOURCE_DIR) + "/tests/particles/particle_model.py' '" + path + "' 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    std::string said;
    char line[512];
    while (std::fgets(line, sizeof line, f)) said += line;
    // Waits for the script to end and yields its status; the dump may only be removed after this,
    // because the script reads it. Setting KN_KEEP_PARTICLE_DUMP to anything keeps the file for
    // inspection.
    const int rc = pclose(f);
    if (!std::getenv("KN_KEEP_PARTICLE_DUMP")) std::remove(path.c_str());
    EXPECT_EQ(rc, 0) << said;
    // A zero exit is not enough: a script that ends quietly without printing its verdict fails
    // here.
    EXPECT_NE(said.find("agree"), std::string::npos) << said;
}

TEST_F(ParticleSim, TheSameSeedGivesTheSameRun) {
    const std::string first = RunScenario();
    EXPECT_EQ(first, RunScenario());
}

TEST_F(ParticleSim, OneParticleAfterUpdates) {
    // One particle of a type set up by `setup`, then `updates` updates.
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*setup)(int32_t t);
        int updates;
        double speed, direction, alpha;  // NaN: not checked
        int32_t count;
    };
    // NaN compares unequal even to itself, so the checks below use std::isnan to find the fields
    // to leave out.
    const double X = NAN;
    const Case cases[] = {
        {"gravity turns and speeds up", [](int32_t t) {
             // The particle starts at speed 5, direction 0. Gravity adds 1 at right angles, so the
             // speed becomes sqrt(25 + 1) = 5.0990 and the direction 360 - atan(1/5) = 348.690
             // degrees.
             ParticleType_SetSpeed(t, 5, 5, 0, 0);
             ParticleType_SetGravity(t, 1, 270);
         }, 1, 5.0990195, 348.69007, X, 1},
        {"alpha at age 2", [](int32_t t) {
             // The middle alpha belongs to half the life, age 5 of 10. Age 2 is two fifths of the
             // way from 1 to 0.5: 1 - 0.5 * 2/5 = 0.8.
             ParticleType_SetLife(t, 10, 10);
             ParticleType_SetAlpha3(t, 1, 0.5f, 0);
         }, 2, X, X, 0.8, 1},
        {"alpha at age 5", [](int32_t t) {
             ParticleType_SetLife(t, 10, 10);
             ParticleType_SetAlpha3(t, 1, 0.5f, 0);
         }, 5, X, X, 0.5, 1},
        {"alpha at age 7", [](int32_t t) {
             // Past the middle the second half applies: age 7 is two fifths of the way from 0.5 to
             // 0, which gives 0.3.
             ParticleType_SetLife(t, 10, 10);
             ParticleType_SetAlpha3(t, 1, 0.5f, 0);
         }, 7, X, X, 0.3, 1},
        {"life 1 is gone after one update", [](int32_t t) { ParticleType_SetLife(t, 1, 1); }, 1, X, X, X, 0},
        {"speed never goes below 0", [](int32_t t) { ParticleType_SetSpeed(t, 2, 2, -1, 0); }, 3, 0, X, X, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Particle_ResetAll();
        const int32_t t = ParticleType_Create();
        c.setup(t);
        const int32_t s = NewSystem();
        ParticleSystem_CreateParticles(s, t, 1, 100, 100);
        // In the last row the speed goes 2, 1, 0 and then stays at 0, where plain subtraction
        // would give -1.
        for (int i = 0; i < c.updates; ++i) ParticleSystem_Update(s);
        ASSERT_EQ(ParticleSystem_CountParticles(s), c.count);
        // With no particle left there is nothing to read, so such a row checks the count alone.
        if (c.count == 0) continue;
        // No emitter was created by hand: particles made directly on a system land in its emitter
        // 0.
        const CParticle& p = Em(s, 0)->particles[0];
        if (!std::isnan(c.speed)) {
            EXPECT_NEAR(p.speed, c.speed, 1e-4);
        }
        if (!std::isnan(c.direction)) {
            EXPECT_NEAR(p.direction, c.direction, 1e-3);
        }
        if (!std::isnan(c.alpha)) {
            EXPECT_NEAR(p.alpha, c.alpha, 1e-6);
        }
    }
}

TEST_F(ParticleSim, EmissionSchedulesAndCounts) {
    // Particles the emitter holds after each update (types live long).
    struct Case {
        const char* what;
        void (*setup)(int32_t s, int32_t e, int32_t t);
        // Entry u is the count expected after update u + 1, and the length of the list sets how
        // many updates run.
        std::vector<int32_t> counts;
    };
    const Case cases[] = {
        {"delay 10 then a stream of 5",
         [](int32_t s, int32_t e, int32_t t) {
             ParticleEmitter_SetStream(s, e, t, 5);
             // Nine updates give nothing, the tenth emits the first 5, and each later one adds 5
             // more.
             ParticleEmitter_SetDelay(s, e, 1, 10, 10);
         },
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 10, 15}},
        {"interval 3..3 emits every third update",
         [](int32_t s, int32_t e, int32_t t) {
             ParticleEmitter_SetStream(s, e, t, 1);
             // The first emission also waits a full interval, so particles appear on updates 3 and
             // 6.
             ParticleEmitter_SetInterval(s, e, 1, 3, 3);
         },
         {0, 0, 1, 1, 1, 2}},
        {"relative 10 over 100 x 100 gives 3",
         [](int32_t s, int32_t e, int32_t t) {
             ParticleEmitter_SetRegion(s, e, 0, 0, 0, 100, 0, 100);
             ParticleEmitter_SetRelative(s, e, true);
             ParticleEmitter_SetStream(s, e, t, 10);
         },
         {3, 6}},
        {"a delay range under one frame draws nothing and waits nothing",
         [](int32_t s, int32_t e, int32_t t) {
             ParticleEmitter_SetStream(s, e, t, 1);
             ParticleEmitter_SetDelay(s, e, 1, 0, 0.5f);
         },
         {1, 2}},
        {"a number between -1 and 0 gives nothing",
         [](int32_t s, int32_t e, int32_t t) { ParticleEmitter_SetStream(s, e, t, -0.5f); },
         {0, 0, 0}},
        {"a disabled emitter neither emits nor ages",
         [](int32_t s, int32_t e, int32_t t) {
             ParticleEmitter_SetStream(s, e, t, 1);
             ParticleEmitter_Enable(s, e, false);
         },
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Particle_ResetAll();
        const int32_t t = ParticleType_Create();
        // No row runs longer than 12 updates, so nothing dies and the counts measure emission
        // alone.
        ParticleType_SetLife(t, 1000, 1000);
        const int32_t s = NewSystem();
        const int32_t e = ParticleEmitter_Create(s);
        c.setup(s, e, t);
        for (size_t u = 0; u < c.counts.size(); ++u) {
            ParticleSystem_Update(s);
            EXPECT_EQ(Em(s, e)->count, c.counts[u]) << "after update " << u + 1;
        }
    }
}

TEST_F(ParticleSim, ShapesAndRegions) {
    const int32_t t = ParticleType_Create();
    const int32_t s = NewSystem();
    const int32_t e = ParticleEmitter_Create(s);
    // A line: every particle on the diagonal.
    ParticleEmitter_SetRegion(s, e, 3, 0, 0, 100, 0, 50);
    ParticleEmitter_Burst(s, e, t, 50);
    ASSERT_EQ(Em(s, e)->count, 50);
    for (int32_t k = 0; k < 50; ++k) {
        const CParticle& p = Em(s, e)->particles[size_t(k)];
        // The line runs from corner (0, 0) to corner (100, 50), so x = 40 must come with y = 20.
        EXPECT_NEAR(p.y, p.x / 2, 1e-3);
    }
    // An ellipse: inside the inscribed ellipse, for every distribution.
    for (int dist = 0; dist < 3; ++dist) {
        ParticleSystem_ClearParticles(s);
        ParticleEmitter_SetRegion(s, e, 1, dist, 0, 100, 0, 50);
        ParticleEmitter_Burst(s, e, t, 200);
        for (int32_t k = 0; k < Em(s, e)->count; ++k) {
            const CParticle& p = Em(s, e)->particles[size_t(k)];
            // Scales the region to a box from -0.5 to 0.5, where the ellipse becomes a circle of
            // radius 0.5, hence the limit 0.25. The point (100, 25) gives u = 0.5, v = 0, exactly
            // on the edge; the 1e-5 allows for float rounding.
            const double u = p.x / 100 - 0.5, v = p.y / 50 - 0.5;
            EXPECT_LE(u * u + v * v, 0.25 + 1e-5) << "distribution " << dist;
        }
    }
    // Fractional numbers are honoured by chance: 2.25 averages 2.25.
    ParticleSystem_ClearParticles(s);
    ParticleEmitter_SetRegion(s, e, 0, 0, 0, 10, 0, 10);
    for (int i = 0; i < 400; ++i) ParticleEmitter_Burst(s, e, t, 2.25f);
    // About 900 particles are expected from 400 bursts, and the tolerance accepts 860 to 940. No
    // update runs in between, so none are lost, and the fixed seed makes the total repeatable.
    EXPECT_NEAR(Em(s, e)->count / 400.0, 2.25, 0.1);
}

// A generator state that answers 0 for ever (every word zero) refuses every
// drawn point of an ellipse or a diamond: the spawn still ends, with every
// particle inside its shape, for each shape and distribution.
TEST_F(ParticleSim, AGeneratorThatRefusesEveryPointStillSpawnsInsideTheShape) {
    const int32_t t = ParticleType_Create();
    const int32_t s = NewSystem();
    const int32_t e = ParticleEmitter_Create(s);
    // Value initialisation zeroes every word, which is the stuck state described above.
    RandomState stuck{};
    for (int shape = 0; shape < 4; ++shape) {
        for (int dist = 0; dist < 3; ++dist) {
            ParticleSystem_ClearParticles(s);
            ParticleEmitter_SetRegion(s, e, shape, dist, 0, 100, 0, 50);
            Random_RestoreState(&stuck);
            ParticleEmitter_Burst(s, e, t, 1000);
            // A spawn that kept redrawing until a point fitted would never return, so reaching
            // this line is already part of the test.
            ASSERT_EQ(Em(s, e)->count, 1000) << "shape " << shape << " distribution " << dist;
            for (int32_t k = 0; k < Em(s, e)->count; ++k) {
                const CParticle& p = Em(s, e)->particles[size_t(k)];
                const double u = p.x / 100 - 0.5, v = p.y / 50 - 0.5;
                if (shape == 1) {
                    EXPECT_LE(u * u + v * v, 0.25 + 1e-5) << "distribution " << dist;
                } else if (shape == 2) {
                    // A diamond has its corners at the middles of the box sides, so |u| + |v| is
                    // at most 0.5. Shapes 0 and 3 get only the box check below.
                    EXPECT_LE(std::fabs(u) + std::fabs(v), 0.5 + 1e-5) << "distribution " << dist;
                }
                EXPECT_TRUE(std::fabs(u) <= 0.5 + 1e-5 && std::fabs(v) <= 0.5 + 1e-5) << shape << " " << dist;
            }
        }
    }
    // The generator outlives this test, and a fixture that does not seed it in SetUp would inherit
    // the stuck state.
    Random_SetSeed(7);
}

TEST_F(ParticleSim, SpawnsAndTheLifeOfEmitterSlots) {
    const int32_t a = ParticleType_Create(), b = ParticleType_Create();
    ParticleType_SetLife(a, 2, 2);
    ParticleType_SetDeath(a, 3, b);
    ParticleType_SetLife(b, 5, 5);
    const int32_t s = NewSystem();
    ParticleSystem_CreateParticles(s, a, 1, 0, 0);
    ParticleSystem_Update(s);
    EXPECT_EQ(ParticleSystem_CountParticles(s), 1);
    ParticleSystem_Update(s);
    // Three death particles, aged once in the update they were born in.
    ASSERT_EQ(ParticleSystem_CountParticles(s), 3);
    EXPECT_EQ(Em(s, 0)->particles[0].age, 1);
    // A destroyed emitter drains: its slot is not reused until it is empty.
    ParticleEmitter_Destroy(s, 0);
    // Slot 0 still holds the three death particles, so the new emitter gets index 1.
    EXPECT_EQ(ParticleEmitter_Create(s), 1);
    // The particles are at age 1 of 5, so four more updates finish them and free slot 0 for the
    // next create.
    for (int i = 0; i < 4; ++i) ParticleSystem_Update(s);
    EXPECT_EQ(ParticleSystem_CountParticles(s), 0);
    EXPECT_EQ(ParticleEmitter_Create(s), 0);
    // A new type after a destroyed one takes its index; so does a system.
    ParticleType_Destroy(a);
    EXPECT_EQ(ParticleType_Create(), a);
    ParticleSystem_Destroy(s);
    EXPECT_EQ(NewSystem(), s);
}

TEST_F(ParticleSim, ColourModesAndTypeSettings) {
    const int32_t t = ParticleType_Create();
    ParticleType_SetAlpha2(t, 1, 0);
    // Two alphas are stored as three, with the mean in the middle: (1 + 0) / 2 = 0.5.
    EXPECT_FLOAT_EQ(ParticleType_Get(t)->alpha2, 0.5f);
    ParticleType_SetBlend(t, true);
    ParticleType_Reset(t);
    // The blend setting survives a reset of the type.
    EXPECT_TRUE(ParticleType_Get(t)->additive);
    // Reversed size bounds give sizes between them.
    ParticleType_SetSize(t, 0.4f, 0.3f, 0, 0);
    ParticleType_SetLife(t, 10, 10);
    // 0xFE is even, so halfway from 0 is exactly 0x7F and the check does not hang on rounding.
    ParticleType_SetColour2(t, 0x000000, 0x0000FE);
    const int32_t s = NewSystem();
    ParticleSystem_CreateParticles(s, t, 20, 0, 0);
    for (int32_t k = 0; k < 20; ++k) {
        EXPECT_GE(Em(s, 0)->particles[size_t(k)].sizeX, 0.3f);
        EXPECT_LE(Em(s, 0)->particles[size_t(k)].sizeX, 0.4f);
    }
    for (int i = 0; i < 5; ++i) ParticleSystem_Update(s);
    EXPECT_EQ(Em(s, 0)->particles[0].colour, 0x7F);  // halfway at age 5 of 10
    ParticleType_SetColour3(t, 0x000000, 0x00FF00, 0xFF0000);
    ParticleSystem_ClearParticles(s);
    ParticleSystem_CreateParticles(s, t, 1, 0, 0);
    for (int i = 0; i < 5; ++i) ParticleSystem_Update(s);
    // Age 5 of 10 is where the first half of the blend meets the second, so the middle colour
    // shows unmixed.
    EXPECT_EQ(Em(s, 0)->particles[0].colour, 0x00FF00);
    // A colour given at creation stays with one-colour types and is replaced
    // by two-colour types at the first update.
    ParticleType_SetColour1(t, 0xFFFFFF);
    ParticleSystem_ClearParticles(s);
    ParticleSystem_CreateParticlesColour(s, t, 0x123456, 1, 0, 0);
    ParticleSystem_Update(s);
    EXPECT_EQ(Em(s, 0)->particles[0].colour, 0x123456);
    // The type changes under a living particle, whose colour is worked out from the type's current
    // settings at the next update. Two equal colours make the result the same at any age.
    ParticleType_SetColour2(t, 0xFFFFFF, 0xFFFFFF);
    ParticleSystem_Update(s);
    EXPECT_EQ(Em(s, 0)->particles[0].colour, 0xFFFFFF);
}

TEST_F(ParticleSim, AParticleWhoseTypeIsGoneAgesAndDiesWithoutMoving) {
    const int32_t t = ParticleType_Create();
    ParticleType_SetLife(t, 3, 3);
    ParticleType_SetSpeed(t, 4, 4, 0, 0);
    const int32_t s = NewSystem();
    ParticleSystem_CreateParticles(s, t, 1, 10, 10);
    // The particle keeps the life of 3 it got at birth, but its speed of 4 no longer moves it, so
    // x stays at 10 and the third update removes it.
    ParticleType_Destroy(t);
    ParticleSystem_Update(s);
    EXPECT_EQ(Em(s, 0)->particles[0].x, 10);
    ParticleSystem_Update(s);
    ParticleSystem_Update(s);
    EXPECT_EQ(ParticleSystem_CountParticles(s), 0);
}
