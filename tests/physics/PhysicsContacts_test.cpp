// Contacts end to end: only objects with Collision events between them
// collide (children through their parent's category), the events see the
// contact's points and normals, a restitution-1 ball leaves the floor with
// its impact speed and a restitution-0 box comes to rest on it.
#include <cmath>

#include <box2d/box2d.h>

#include "PhysicsGame.h"

using namespace physicstest;

namespace {

std::string Body(const std::string& unit, const std::string& shape, double density, double restitution) {
    return Unit(unit, Set("self.fix", "physics_fixture_create") + Do(shape) +
                          Do("physics_fixture_set_density", "self.fix " + std::to_string(density)) +
                          Do("physics_fixture_set_restitution", "self.fix " + std::to_string(restitution)) +
                          Do("physics_fixture_bind", "self.fix -1"));
}
std::string Indexed(const std::string& var, const std::string& into) {
    return "    push.i.e 0\n    push.v self." + var + "[]\n    pop.v.v self." + into + "\n";
}

}  // namespace

TEST(PhysicsContacts, EventsCategoriesBounceAndRest) {
    // Objects in index order: floor 0, ball 1, box 2, ghost 3, child 4.
    const std::string objects =
        "object obj_floor\n  event 0 0 floor_create\n  collision obj_ball floor_hit\nend\n"
        "object obj_ball\n  event 0 0 ball_create\n  event 3 2 ball_endstep\n  collision obj_floor ball_hit\nend\n"
        "object obj_box\n  event 0 0 box_create\n  event 3 2 box_endstep\n  collision obj_floor -\nend\n"
        "object obj_ghost\n  event 0 0 box_create\n  event 3 2 ghost_endstep\nend\n"
        "object obj_child\n  parent obj_box\n  event 3 2 child_endstep\nend\n"
        // A game with physics objects: the loader keeps the collision pairs.
        "object obj_physical\n  physics 1 1 0 0.2 0 0 0 0\nend\n"
        "object obj_chain\n  event 0 0 chain_create\nend\n";
    const std::string room =
        "  physics 0 10 0.01\n  instance obj_floor 320 400\n  instance obj_chain 600 100\n  instance obj_ball 100 100\n"
        "  instance obj_box 250 300\n  instance obj_ghost 400 300\n  instance obj_child 500 300\n";
    const std::string source =
        Body("floor_create", "physics_fixture_set_box_shape self.fix 300 10", 0, 0) +
        Unit("chain_create", Set("self.fix", "physics_fixture_create") + Do("physics_fixture_set_chain_shape", "self.fix false") +
                                 Do("physics_fixture_add_point", "self.fix 0 0") + Do("physics_fixture_add_point", "self.fix 50 0") +
                                 Do("physics_fixture_add_point", "self.fix 50 50") + Do("physics_fixture_bind", "self.fix -1")) +
        Unit("ball_create",
             Set("self.fix", "physics_fixture_create") + Do("physics_fixture_set_circle_shape self.fix 10") +
                 Do("physics_fixture_set_density", "self.fix 1") + Do("physics_fixture_set_restitution", "self.fix 1") +
                 Do("physics_fixture_bind", "self.fix -1") + Set("self.o1", "physics_test_overlap", "620 100 0 6") +
                 Set("self.o2", "physics_test_overlap", "650 125 0 6") + Set("self.o3", "physics_test_overlap", "800 300 0 6") +
                 Print("overlap", {"self.o1", "self.o2", "self.o3"})) +
        Body("box_create", "physics_fixture_set_box_shape self.fix 10 10", 1, 0) +
        Unit("ball_endstep", Print("ball", {"self.phy_linear_velocity_y", "self.y"})) +
        Unit("box_endstep", Print("box", {"self.y"})) + Unit("ghost_endstep", Print("ghost", {"self.y"})) +
        Unit("child_endstep", Print("child", {"self.y"})) +
        Unit("ball_hit", Indexed("phy_collision_x", "cx") + Indexed("phy_collision_y", "cy") +
                             Indexed("phy_col_normal_x", "nx") + Indexed("phy_col_normal_y", "ny") +
                             Print("hitball", {"self.phy_collision_points", "self.cx", "self.cy", "self.nx", "self.ny",
                                               "other.object_index"})) +
        Unit("floor_hit", Print("hitfloor", {"self.phy_collision_points", "other.object_index"}));
    const kntest::GameRun run = RunPhysicsGame(objects, room, source, 90);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;

    // The ball's events: both sides, with the floor's surface as the point.
    const auto hits = Lines(run.output, "hitball");
    const auto floorHits = Lines(run.output, "hitfloor");
    ASSERT_FALSE(hits.empty()) << run.output;
    EXPECT_EQ(hits.size(), floorHits.size()) << "each record runs both instances' events";
    EXPECT_GE(hits[0][0], 1);
    EXPECT_NEAR(hits[0][1], 100, 1.0);
    // Midway between the two surfaces as the solver left them (pixels).
    EXPECT_NEAR(hits[0][2], 390, 6.0);
    EXPECT_NEAR(hits[0][3], 0, 1e-4);
    EXPECT_NEAR(std::fabs(hits[0][4]), 1, 1e-4);
    EXPECT_EQ(hits[0][5], 0) << "other is the floor";
    EXPECT_EQ(floorHits[0][1], 1) << "the floor's other is the ball";

    // The bounce: the upward speed right after the impact is the speed the
    // solver met (the speed before plus one step of gravity), within 1 %.
    const auto ball = Lines(run.output, "ball");
    size_t flip = 0;
    for (size_t i = 1; i < ball.size() && !flip; ++i)
        if (ball[i - 1][0] > 0 && ball[i][0] < 0) flip = i;
    ASSERT_GT(flip, 0u) << run.output;
    const double impact = (ball[flip - 1][0] * 0.01 + 10.0 / 60) / 0.01;
    EXPECT_NEAR(-ball[flip][0], impact, 0.01 * impact);

    // Overlap tests meet every edge of a chain.
    const auto overlap = Lines(run.output, "overlap");
    ASSERT_EQ(overlap.size(), 1u) << run.output;
    EXPECT_EQ(overlap[0], (std::vector<double>{1, 1, 0}));

    // Resting contacts: the skins of both polygons, less the linear slop.
    const double gap = (2 * b2_polygonRadius - b2_linearSlop) / 0.01;
    const auto box = Lines(run.output, "box");
    const auto child = Lines(run.output, "child");
    const auto ghost = Lines(run.output, "ghost");
    ASSERT_FALSE(box.empty());
    ASSERT_FALSE(child.empty());
    ASSERT_FALSE(ghost.empty());
    EXPECT_NEAR(box.back()[0], 380 - gap, 0.3);
    EXPECT_NEAR(child.back()[0], 380 - gap, 0.3) << "the child collides through its parent's category";
    EXPECT_GT(ghost.back()[0], 420) << "no Collision event, no collision";
}
