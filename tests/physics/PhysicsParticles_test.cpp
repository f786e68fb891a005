// Soft-body particles end to end: a single particle falls like a body, a
// wall particle stays, a zombie goes at the next step, particles rest on a
// static box, a box group's count follows its grid and a rigid group keeps
// its shape while it falls; bodies float or sink on a pool by their density
// and touching colour-mixing particles blend; viscous water settles lower
// than powder; an elastic block keeps its shape through a landing; a million
// requested particles stop at the maximum; in process, the data export into
// buffers.
#include <cmath>

#include "../common/BuiltinHarness.h"
#include "PhysicsGame.h"
#include "particles/PhysicsWorld_Class.h"
#include "room/Room_Class.h"

using namespace physicstest;

namespace {

// Reads particle i's position (pixels) into self.px, self.py.
std::string ReadParticle(int i) {
    return Do("buffer_seek", "global.b 0 0") + Do("physics_particle_get_data_particle", std::to_string(i) + " global.b 2") +
           Set("self.px", "buffer_read", "global.b 8") + Set("self.py", "buffer_read", "global.b 8");
}

}  // namespace

TEST(PhysicsParticles, FallWallZombieRestGridAndRigidGroup) {
    const std::string objects =
        "object obj_floor\n  event 0 0 floor_create\nend\n"
        "object obj_ctl\n  event 0 0 ctl_create\n  event 3 2 ctl_endstep\nend\n";
    const std::string room = "  physics\n  instance obj_floor 400 300\n  instance obj_ctl 0 0\n";
    std::string endstep = Set("self.n", "physics_particle_count") + Print("count", {"self.n"});
    for (int i = 0; i < 3; ++i) endstep += ReadParticle(i) + Print("p" + std::to_string(i), {"self.px", "self.py"});
    endstep += Do("buffer_seek", "global.b 0 0") + Do("physics_particle_group_get_data", "global.rigid global.b 2");
    for (int k = 0; k < 3; ++k)
        endstep += Set("self.x" + std::to_string(k), "buffer_read", "global.b 8") +
                   Set("self.y" + std::to_string(k), "buffer_read", "global.b 8");
    endstep += Print("rigid", {"self.x0", "self.y0", "self.x1", "self.y1", "self.x2", "self.y2"});
    const std::string source =
        Unit("floor_create", Set("self.fix", "physics_fixture_create") + Do("physics_fixture_set_box_shape", "self.fix 100 10") +
                                 Do("physics_fixture_bind", "self.fix -1")) +
        Unit("ctl_create",
             Set("global.b", "buffer_create", "64 1 1") + Do("physics_particle_set_radius", "4") +
                 // 0 falls, 1 is a wall, 2 rests on the floor's top at y 290, 3 is a zombie.
                 Do("physics_particle_create", "0 100 50 0 0 16777215 1 1") +
                 Do("physics_particle_create", "4 150 50 0 0 16777215 1 1") +
                 Do("physics_particle_create", "0 400 280 0 0 16777215 1 2") +
                 Do("physics_particle_create", "2 200 50 0 0 16777215 1 1") +
                 Do("physics_particle_group_begin", "0 0 200 100 0 0 0 0 255 1 1 3") +
                 Do("physics_particle_group_box", "19 11") + Set("global.box", "physics_particle_group_end") +
                 Set("self.c", "physics_particle_group_count", "global.box") + Print("boxcount", {"self.c", "global.box"}) +
                 Do("physics_particle_group_begin", "0 2 600 50 0 0 0 0 255 1 1 4") +
                 Do("physics_particle_group_circle", "13") + Set("global.rigid", "physics_particle_group_end") +
                 Set("self.c", "physics_particle_count") + Print("created", {"self.c", "global.rigid"})) +
        Unit("ctl_endstep", endstep);
    const kntest::GameRun run = RunPhysicsGame(objects, room, source, 45);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;

    // The box group's particles: the grid of the diameter (0.8 m) aligned to
    // the box's own coordinates, inside half-extents 1.9 x 1.1 m.
    int expected = 0;
    for (double y = std::floor(-1.1 / 0.8) * 0.8; y < 1.1; y += 0.8)
        for (double x = std::floor(-1.9 / 0.8) * 0.8; x < 1.9; x += 0.8) expected += std::fabs(x) <= 1.9 && std::fabs(y) <= 1.1;
    const auto box = Lines(run.output, "boxcount");
    ASSERT_EQ(box.size(), 1u) << run.output;
    EXPECT_EQ(box[0][0], expected);
    EXPECT_EQ(box[0][1], 0) << "the first group takes slot 0";
    const auto created = Lines(run.output, "created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0][1], 1) << "the second group takes slot 1";

    // The zombie is gone after the first step.
    const auto count = Lines(run.output, "count");
    ASSERT_GT(count.size(), 30u) << run.output;
    EXPECT_EQ(count[0][0], created[0][0] - 1);

    // One particle falls as a body does (semi-implicit Euler, 60 steps/s).
    const auto p0 = Lines(run.output, "p0");
    for (size_t n = 1; n <= p0.size(); ++n) {
        const double y = 50 + 10.0 / 3600 * double(n * (n + 1)) / 2 / 0.1;
        EXPECT_NEAR(p0[n - 1][1], y, 1e-3 + 2e-5 * y) << "frame " << n;
        EXPECT_NEAR(p0[n - 1][0], 100, 1e-4);
    }
    // The wall particle stays.
    for (const auto& p : Lines(run.output, "p1")) EXPECT_EQ(p, (std::vector<double>{150, 50}));
    // Particle 2 rests on the static box: its top, less the radius and the
    // polygon's skin.
    const auto p2 = Lines(run.output, "p2");
    EXPECT_NEAR(p2.back()[1], 290 - 4 - 0.1, 0.3);
    EXPECT_NEAR(p2.back()[0], 400, 0.1);

    // The rigid group falls keeping its pairwise distances.
    const auto rigid = Lines(run.output, "rigid");
    auto dist = [](const std::vector<double>& v, int a, int b) {
        return std::hypot(v[size_t(2 * a)] - v[size_t(2 * b)], v[size_t(2 * a + 1)] - v[size_t(2 * b + 1)]);
    };
    ASSERT_GT(rigid.size(), 30u);
    EXPECT_GT(rigid.back()[1], rigid.front()[1] + 20) << "it falls";
    for (const auto& r : rigid)
        for (auto [a, b] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{0, 2}})
            EXPECT_NEAR(dist(r, a, b), dist(rigid.front(), a, b), 1e-3);
}

// A pool of water particles in a tank of static fixtures, a wooden body of
// half the water's density and a stone one of twice it dropped in; two
// fixed colour-mixing particles, red and blue, touch beside the tank.
TEST(PhysicsParticles, BodiesFloatOrSinkAndColoursMix) {
    const std::string objects =
        "object obj_floor\n  event 0 0 floor_create\nend\n"
        "object obj_wall\n  event 0 0 wall_create\nend\n"
        "object obj_wood\n  event 0 0 wood_create\n  event 3 2 wood_endstep\n  collision obj_floor -\n"
        "  collision obj_wall -\nend\n"
        "object obj_stone\n  event 0 0 stone_create\n  event 3 2 stone_endstep\n  collision obj_floor -\n"
        "  collision obj_wall -\nend\n"
        "object obj_ctl\n  event 0 0 ctl_create\n  event 3 2 ctl_endstep\nend\n"
        // A game with physics objects: the loader keeps the collision pairs.
        "object obj_physical\n  physics 1 1 0 0.2 0 0 0 0\nend\n";
    // Scale 0.1: the tank is 8 m wide inside (x 360..440 px), its floor's
    // top at y 290 px; the water fills 4 m of it.
    const std::string room =
        "  physics\n  instance obj_floor 400 300\n  instance obj_wall 355 250\n  instance obj_wall 445 250\n"
        "  instance obj_wood 385 230\n  instance obj_stone 415 230\n  instance obj_ctl 0 0\n";
    auto body = [](const char* name, const char* density) {
        return Unit(name, Set("self.fix", "physics_fixture_create") + Do("physics_fixture_set_box_shape", "self.fix 6 6") +
                              Do("physics_fixture_set_density", std::string("self.fix ") + density) +
                              Do("physics_fixture_bind", "self.fix -1"));
    };
    const std::string source =
        Unit("floor_create", Set("self.fix", "physics_fixture_create") + Do("physics_fixture_set_box_shape", "self.fix 50 10") +
                                 Do("physics_fixture_bind", "self.fix -1")) +
        Unit("wall_create", Set("self.fix", "physics_fixture_create") + Do("physics_fixture_set_box_shape", "self.fix 5 40") +
                                Do("physics_fixture_bind", "self.fix -1")) +
        body("wood_create", "0.5") + body("stone_create", "2") + Unit("wood_endstep", Print("wood", {"self.y"})) +
        Unit("stone_endstep", Print("stone", {"self.y"})) +
        Unit("ctl_create",
             Set("global.b", "buffer_create", "16 1 1") + Do("physics_particle_set_radius", "2") +
                 Do("physics_particle_group_begin", "0 0 400 270 0 0 0 0 16711680 1 1 0") +
                 Do("physics_particle_group_box", "39.5 20") + Do("physics_particle_group_end") +
                 // 0x104: wall and colour mixing; red 255, then blue 255.
                 Set("global.red", "physics_particle_create", "260 100 100 0 0 255 1 0") +
                 Do("physics_particle_create", "260 103 100 0 0 16711680 1 0")) +
        Unit("ctl_endstep", Do("buffer_seek", "global.b 0 0") +
                                Do("physics_particle_get_data_particle", "global.red global.b 8") +
                                Set("self.c", "buffer_read", "global.b 5") +
                                Print("colour", {"self.c"}));
    const kntest::GameRun run = RunPhysicsGame(objects, room, source, 300);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const auto wood = Lines(run.output, "wood"), stone = Lines(run.output, "stone"), colour = Lines(run.output, "colour");
    ASSERT_GT(wood.size(), 250u) << run.output;
    ASSERT_EQ(stone.size(), wood.size());
    ASSERT_EQ(colour.size(), wood.size());
    // The surface settles near y 252: wood floats with its centre near it,
    // stone rests on the floor (its half height 6 px above 290).
    EXPECT_LT(wood.back()[0], 258);
    EXPECT_GT(wood.back()[0], 244);
    EXPECT_NEAR(stone.back()[0], 284, 1.0);
    // The red particle's colour, exported as ARGB: red and blue both there.
    const uint32_t c = uint32_t(colour.back()[0]);
    EXPECT_GT((c >> 16) & 0xFF, 100u);
    EXPECT_LT((c >> 16) & 0xFF, 200u);
    EXPECT_GT(c & 0xFF, 60u);
    EXPECT_LT(uint32_t(colour.front()[0]) & 0xFF, c & 0xFF) << "mixing goes on over the frames";
}

// The same block of particles poured into two equal tanks: viscous water
// runs flat, powder keeps its heap, so the water's centre settles lower.
TEST(PhysicsParticles, ViscousWaterSettlesLowerThanPowder) {
    const std::string objects =
        "object obj_floor\n  event 0 0 floor_create\nend\n"
        "object obj_wall\n  event 0 0 wall_create\nend\n"
        "object obj_ctl\n  event 0 0 ctl_create\n  event 3 2 ctl_endstep\nend\n";
    // Tanks 20 m wide inside: x 100..300 and 340..540 px, floors' tops at 400.
    const std::string room =
        "  physics\n  instance obj_floor 200 410\n  instance obj_floor 440 410\n  instance obj_wall 95 350\n"
        "  instance obj_wall 305 350\n  instance obj_wall 335 350\n  instance obj_wall 545 350\n  instance obj_ctl 0 0\n";
    auto pour = [](const char* flags, const char* x, const char* into) {
        return Do("physics_particle_group_begin", std::string(flags) + " 0 " + x + " 360 0 0 0 0 255 1 1 0") +
               Do("physics_particle_group_box", "20 20") + Set(into, "physics_particle_group_end");
    };
    const std::string source =
        Unit("floor_create", Set("self.fix", "physics_fixture_create") + Do("physics_fixture_set_box_shape", "self.fix 110 10") +
                                 Do("physics_fixture_bind", "self.fix -1")) +
        Unit("wall_create", Set("self.fix", "physics_fixture_create") + Do("physics_fixture_set_box_shape", "self.fix 5 60") +
                                Do("physics_fixture_bind", "self.fix -1")) +
        // 0x20 viscous, 0x40 powder.
        Unit("ctl_create", Do("physics_particle_set_radius", "2.5") + pour("32", "200", "global.water") +
                               pour("64", "440", "global.powder")) +
        Unit("ctl_endstep", Set("self.w", "physics_particle_group_get_centre_y", "global.water") +
                                Set("self.p", "physics_particle_group_get_centre_y", "global.powder") +
                                Print("centre", {"self.w", "self.p"}));
    const kntest::GameRun run = RunPhysicsGame(objects, room, source, 240);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const auto centre = Lines(run.output, "centre");
    ASSERT_GT(centre.size(), 200u) << run.output;
    // Both start at y 360; the powder's heap keeps most of its 40 px height
    // (centre 380 if it kept it all), the water's layer is a few particles
    // deep.
    EXPECT_EQ(centre.front()[0], centre.front()[1]);
    EXPECT_GT(centre.back()[1], 378);
    EXPECT_LT(centre.back()[1], 387);
    EXPECT_GT(centre.back()[0], centre.back()[1] + 8);
    EXPECT_LE(centre.back()[0], 400);
}

// An elastic block and a water block dropped onto a floor: the elastic one's
// rotational inertia (its spread about its centre) comes back to what it was,
// the water's grows as it runs flat.
TEST(PhysicsParticles, ElasticBlockKeepsItsShapeThroughALanding) {
    const std::string objects =
        "object obj_floor\n  event 0 0 floor_create\nend\n"
        "object obj_ctl\n  event 0 0 ctl_create\n  event 3 2 ctl_endstep\nend\n";
    const std::string room = "  physics\n  instance obj_floor 320 410\n  instance obj_ctl 0 0\n";
    auto block = [](const char* flags, const char* x, const char* into) {
        return Do("physics_particle_group_begin", std::string(flags) + " 0 " + x + " 340 0 0 0 0 255 1 1 0") +
               Do("physics_particle_group_box", "15 15") + Set(into, "physics_particle_group_end");
    };
    const std::string source =
        Unit("floor_create", Set("self.fix", "physics_fixture_create") + Do("physics_fixture_set_box_shape", "self.fix 320 10") +
                                 Do("physics_fixture_bind", "self.fix -1")) +
        // 0x10 elastic, 0 water.
        Unit("ctl_create", Do("physics_particle_set_radius", "2.5") + block("16", "160", "global.elastic") +
                               block("0", "480", "global.water") +
                               Set("self.e", "physics_particle_group_get_inertia", "global.elastic") +
                               Set("self.w", "physics_particle_group_get_inertia", "global.water") +
                               Print("inertia", {"self.e", "self.w"})) +
        Unit("ctl_endstep", Set("self.e", "physics_particle_group_get_inertia", "global.elastic") +
                                Set("self.w", "physics_particle_group_get_inertia", "global.water") +
                                Set("self.y", "physics_particle_group_get_centre_y", "global.elastic") +
                                Print("inertia", {"self.e", "self.w", "self.y"}));
    const kntest::GameRun run = RunPhysicsGame(objects, room, source, 180);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    const auto inertia = Lines(run.output, "inertia");
    ASSERT_GT(inertia.size(), 150u) << run.output;
    const double e0 = inertia.front()[0], w0 = inertia.front()[1];
    ASSERT_GT(e0, 0);
    EXPECT_EQ(e0, w0) << "the same block";
    // Landed (the block's centre 15 px above the floor's top at 400) and
    // back in shape; the water has spread.
    EXPECT_NEAR(inertia.back()[2], 385, 3);
    EXPECT_NEAR(inertia.back()[0], e0, 0.08 * e0) << "gravity presses it a little";
    EXPECT_GT(inertia.back()[1], 3 * w0);
}

// A game asking for a million particles in one group gets its maximum
// count; without one, a group of a trillion grid cells makes none and the
// game goes on.
TEST(PhysicsParticles, AMillionRequestedStopAtTheMaximum) {
    const std::string objects = "object obj_ctl\n  event 0 0 ctl_create\n  event 3 2 ctl_endstep\nend\n";
    const std::string source =
        Unit("ctl_create",
             Do("physics_particle_set_radius", "1") + Do("physics_particle_set_max_count", "1000") +
                 Do("physics_particle_group_begin", "0 0 320 240 0 0 0 0 255 1 1 0") +
                 // 2,000 x 2,000 px at a 2 px diameter: a million cells.
                 Do("physics_particle_group_box", "1000 1000") + Set("self.g", "physics_particle_group_end") +
                 Set("self.n", "physics_particle_count") + Set("self.m", "physics_particle_get_max_count") +
                 Set("self.c", "physics_particle_group_count", "self.g") + Print("capped", {"self.n", "self.c", "self.m"}) +
                 Do("physics_particle_set_max_count", "0") + Do("physics_particle_group_box", "1000000 1000000") +
                 Do("physics_particle_group_end") + Set("self.n", "physics_particle_count") + Print("huge", {"self.n"})) +
        Unit("ctl_endstep", Set("self.n", "physics_particle_count") + Print("step", {"self.n"}));
    const kntest::GameRun run = RunPhysicsGame(objects, "  physics\n  instance obj_ctl 0 0\n", source, 3);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(Lines(run.output, "capped"), (std::vector<std::vector<double>>{{1000, 1000, 1000}})) << run.output;
    EXPECT_EQ(Lines(run.output, "huge"), (std::vector<std::vector<double>>{{1000}}));
    const auto steps = Lines(run.output, "step");
    ASSERT_FALSE(steps.empty()) << run.output;
    EXPECT_EQ(steps.back(), std::vector<double>{1000});
}

namespace {

class ParticleData : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        room = new CRoom();
        room->world = new CPhysicsWorld(60, 0.1f);
        g_CurrentRoom = room;
    }
    void TearDown() override {
        g_CurrentRoom = nullptr;
        delete static_cast<CPhysicsWorld*>(room->world);
        room->world = nullptr;
        delete room;
    }
    CRoom* room = nullptr;
};

}  // namespace

TEST_F(ParticleData, ExportWritesAtTheCursorAndLeavesIt) {
    // Three particles; flags 2 write six floats (24 bytes) and the cursor
    // stays, so reading starts at the first x. A fixed buffer of 16 bytes
    // takes what fits and stops at its end.
    const std::string unit =
        ".code main\n" + Do("physics_particle_create", "0 10 20 0 0 255 1 7") +
        Do("physics_particle_create", "0 30 40 0 0 255 1 7") + Do("physics_particle_create", "0 50 60 0 0 255 0.5 9") +
        Set("global.b", "buffer_create", "4 1 1") + Do("physics_particle_get_data", "global.b 2") +
        Set("global.t", "buffer_tell", "global.b") + Set("global.s", "buffer_get_size", "global.b") +
        Set("global.x", "buffer_read", "global.b 8") + Set("global.y", "buffer_read", "global.b 8") +
        Set("global.f", "buffer_create", "16 0 1") + Do("physics_particle_get_data", "global.f 2") +
        Do("buffer_seek", "global.f 0 8") + Set("global.fx", "buffer_read", "global.f 8") +
        Set("global.ft", "buffer_tell", "global.f") +
        Set("global.c", "buffer_create", "4 1 1") + Do("physics_particle_get_data_particle", "2 global.c 24") +
        Set("global.col", "buffer_read", "global.c 5") + Set("global.cat", "buffer_read", "global.c 6") +
        Set("global.e", "buffer_create", "4 1 1") + Do("physics_particle_get_data_particle", "3 global.e 2") +
        Do("physics_particle_get_data", "global.e 0") + Set("global.es", "buffer_tell", "global.e") +
        "    push.v global.t\n    ret.v\n.end\n";
    const auto r = kntest::RunAsmUnit(unit);
    ASSERT_TRUE(r.ok) << r.error;
    auto g = [](const char* name) {
        return kntest::RunAsmUnit(std::string(".code main\n    push.v global.") + name + "\n    ret.v\n.end\n").real;
    };
    EXPECT_EQ(g("t"), 0);
    EXPECT_GE(g("s"), 24);
    EXPECT_NEAR(g("x"), 10, 1e-5);
    EXPECT_NEAR(g("y"), 20, 1e-5);
    EXPECT_NEAR(g("fx"), 30, 1e-5) << "the fixed buffer holds the first two particles";
    EXPECT_EQ(g("ft"), 12);
    // Colour as ARGB with red in the third byte: red 255, alpha 0.5 -> 127.
    EXPECT_EQ(uint32_t(g("col")), 0x7FFF0000u);
    EXPECT_EQ(g("cat"), 9);
    EXPECT_EQ(g("es"), 0) << "an index past the end and flags 0 write nothing";
}
