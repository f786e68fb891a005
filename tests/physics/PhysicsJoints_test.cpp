// Joints end to end: a pendulum's period, a limited arm, a prismatic limit
// and the reaction force of a body hanging at rest, with value codes read
// back.
#include <cmath>

#include "PhysicsGame.h"

using namespace physicstest;

namespace {

std::string Body(const std::string& unit, const std::string& shapeCall, double density) {
    return Unit(unit, Set("self.fix", "physics_fixture_create") + Do(shapeCall, "self.fix") +
                          Do("physics_fixture_set_density", "self.fix " + std::to_string(density)) +
                          Do("physics_fixture_bind", "self.fix -1"));
}

}  // namespace

TEST(PhysicsJoints, PendulumLimitsPrismaticAndReaction) {
    const std::string objects =
        "object obj_anchor\n  event 0 0 anchor_create\nend\n"
        "object obj_bob\n  event 0 0 bob_create\n  event 3 2 bob_endstep\nend\n"
        "object obj_arm\n  event 0 0 arm_create\n  event 3 2 arm_endstep\nend\n"
        "object obj_slider\n  event 0 0 bob_create\n  event 3 2 slider_endstep\nend\n"
        "object obj_hang\n  event 0 0 bob_create\n  event 3 2 hang_endstep\nend\n"
        "object obj_ctl\n  event 0 0 ctl_create\n  event 3 2 ctl_endstep\nend\n";
    // Instance ids follow the room's order from 100001.
    const std::string room =
        "  physics 0 10 0.01\n"
        "  instance obj_anchor 320 100\n  instance obj_bob 329 200\n"
        "  instance obj_anchor 100 100\n  instance obj_arm 140 100\n"
        "  instance obj_anchor 500 100\n  instance obj_slider 500 150\n"
        "  instance obj_anchor 600 100\n  instance obj_hang 600 150\n"
        "  instance obj_ctl 0 0\n";
    const std::string source =
        Body("anchor_create", "physics_fixture_set_circle_shape self.fix 2 ", 0) +
        // Shape calls take the fixture first; the radius follows.
        Body("bob_create", "physics_fixture_set_circle_shape self.fix 2 ", 1) +
        Body("arm_create", "physics_fixture_set_box_shape self.fix 40 4 ", 1) +
        Unit("bob_endstep", Print("bob", {"self.x", "self.y"})) +
        Unit("arm_endstep", Print("arm", {"self.phy_rotation"})) +
        Unit("slider_endstep", Print("slider", {"self.y"})) +
        Unit("hang_endstep", Print("hang", {"self.phy_mass", "self.x", "self.y"})) +
        Unit("ctl_create",
             Set("global.jp", "physics_joint_revolute_create", "100001 100002 320 100 0 0 false 0 0 false false") +
                 Set("global.ja", "physics_joint_revolute_create", "100003 100004 100 100 -45 45 true 0 0 false false") +
                 Set("global.js", "physics_joint_prismatic_create",
                     "100005 100006 500 100 0 1 0 50 true 0 0 false false") +
                 Set("global.jh", "physics_joint_revolute_create", "100007 100008 600 100 0 0 false 0 0 false false") +
                 Print("ids", {"global.jp", "global.ja", "global.js", "global.jh"}) +
                 Set("self.lo", "physics_joint_get_value", "global.ja 19") +
                 Set("self.hi", "physics_joint_get_value", "global.ja 20") +
                 Set("self.on", "physics_joint_get_value", "global.ja 21") +
                 Set("self.kind", "physics_joint_get_value", "global.ja 22") +
                 Print("limits", {"self.lo", "self.hi", "self.on", "self.kind"})) +
        Unit("ctl_endstep", Set("self.fx", "physics_joint_get_value", "global.jh 4") +
                                Set("self.fy", "physics_joint_get_value", "global.jh 5") +
                                Set("self.t", "physics_joint_get_value", "global.js 11") +
                                Print("react", {"self.fx", "self.fy", "self.t"}));
    // The source's shape calls carry their radius after the fixture.
    std::string src = source;
    for (size_t at; (at = src.find("  self.fix\n")) != std::string::npos;) src.replace(at, 11, "\n");
    const kntest::GameRun run = RunPhysicsGame(objects, room, src, 170);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;

    const auto ids = Lines(run.output, "ids");
    ASSERT_EQ(ids.size(), 1u) << run.output;
    EXPECT_EQ(ids[0], (std::vector<double>{1, 2, 3, 4})) << "joint ids start at 1";
    const auto limits = Lines(run.output, "limits");
    ASSERT_EQ(limits.size(), 1u) << run.output;
    EXPECT_NEAR(limits[0][0], -45, 1e-4);
    EXPECT_NEAR(limits[0][1], 45, 1e-4);
    EXPECT_EQ(limits[0][2], 1);
    EXPECT_EQ(limits[0][3], 0) << "a rope's code on a revolute joint reads 0";

    // Small-angle period 2*pi*sqrt(L/g) from the zero crossings of x - 320.
    const auto bob = Lines(run.output, "bob");
    ASSERT_GT(bob.size(), 150u) << run.output;
    std::vector<double> crossings;
    for (size_t i = 1; i < bob.size(); ++i) {
        const double a = bob[i - 1][0] - 320, b = bob[i][0] - 320;
        if ((a < 0) != (b < 0)) crossings.push_back(double(i) + a / (a - b));
    }
    ASSERT_GE(crossings.size(), 3u) << run.output;
    const double L = std::sqrt(9.0 * 9.0 + 100.0 * 100.0) * 0.01;
    const double period = (crossings[2] - crossings[0]) / 60.0;
    EXPECT_NEAR(period, 2 * M_PI * std::sqrt(L / 10), 0.01 * 2 * M_PI * std::sqrt(L / 10));

    // The limited arm falls from horizontal and stops at 45 degrees.
    const auto arm = Lines(run.output, "arm");
    ASSERT_FALSE(arm.empty());
    double most = 0;
    for (const auto& a : arm) most = std::max(most, a[0]);
    EXPECT_LE(most, 45 + 2.5) << "the limit holds within the solver's slop";
    EXPECT_GE(most, 40) << "the arm swings down to its limit";

    // The slider drops 50 pixels and stays.
    const auto slider = Lines(run.output, "slider");
    ASSERT_FALSE(slider.empty());
    for (const auto& s : slider) EXPECT_LE(s[0], 200 + 0.5);
    EXPECT_NEAR(slider.back()[0], 200, 0.5);

    // Hanging at rest: the joint's impulse per step is the weight times the
    // step (1 / update speed, here one step a frame at 60), and the value
    // reads that impulse times the step length once more: m g / 60^2.
    const auto hang = Lines(run.output, "hang");
    const auto react = Lines(run.output, "react");
    ASSERT_GT(react.size(), 10u);
    const double step = 1.0 / 60, weight = hang.back()[0] * 10, expected = weight * step * step;
    EXPECT_NEAR(react.back()[0], 0, 1e-3 * expected);
    EXPECT_NEAR(std::fabs(react.back()[1]), expected, 0.01 * expected);
    EXPECT_LT(react.back()[1], 0) << "the joint pulls the body up";
    EXPECT_NEAR(react.back()[2], 50, 0.5) << "code 11: the prismatic translation in pixels";
    EXPECT_NEAR(hang.back()[2], 150, 0.1);
}
