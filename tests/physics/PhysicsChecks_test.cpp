// Arguments the rigid-body library would stop the process on, end to end: a
// written game makes each call inside a try block and prints the error it
// catches, then steps its world a few frames and ends normally. Every case
// must give its check's text and the game must end by itself with code 0.
#include <sys/wait.h>

#include "../common/TryCatchAsm.h"
#include "PhysicsGame.h"

using namespace physicstest;

namespace {

struct Case {
    const char* name;
    std::string body;     // assembler of the call(s)
    const char* message;  // the caught error holds this text
};

// "case NAME" then, when the body raised, the error's message.
std::string Cases(const std::vector<Case>& cases, const std::string& prefix) {
    std::string s;
    int n = 0;
    for (const Case& c : cases) {
        s += Print(std::string("case_") + c.name, {});
        s += kntest::TryCatchAsm(c.body, prefix + std::to_string(n++),
                                 "    call.i show_debug_message 1\n    popz.v\n");
    }
    return s;
}

// A fixture of the shape bound to the target, its id in var.
std::string Bound(const std::string& var, const std::string& shape, double density, const std::string& target,
                  const std::string& extra = "") {
    return Set("self.f", "physics_fixture_create") + Do(shape) +
           Do("physics_fixture_set_density", "self.f " + std::to_string(density)) + extra +
           Set(var, "physics_fixture_bind", "self.f " + target);
}

// The message printed after "case_NAME", or "(none)" when the next line is
// another case or the end.
std::string MessageOf(const std::string& output, const std::string& name) {
    const std::string tag = "case_" + name + "\n";
    const size_t at = output.find(tag);
    if (at == std::string::npos) return "(case not run)";
    const size_t start = at + tag.size();
    const size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return line.rfind("case_", 0) == 0 || line.rfind("alive", 0) == 0 ? "(none)" : line;
}

}  // namespace

TEST(PhysicsChecks, ArgumentsTheLibraryWouldStopOnAreScriptErrors) {
    const std::string objects =
        "object obj_ball\n  event 0 0 ball_create\n  event 3 2 ball_endstep\nend\n"
        "object obj_ground\n  event 0 0 ground_create\nend\n"
        "object obj_probe\n  event 0 0 probe_create\nend\n"
        "object obj_ctl\n  event 0 0 ctl_create\nend\n";
    // Ids in room order from 100001: two balls, the ground, the probe, the
    // controller.
    const std::string room =
        "  physics 0 10 0.1\n  instance obj_ball 100 100\n  instance obj_ball 200 100\n  instance obj_ground 300 300\n"
        "  instance obj_probe 400 100\n  instance obj_ctl 0 0\n";
    const std::string circle = "physics_fixture_set_circle_shape self.f 10";

    // Calls on the probe's own body (it is self).
    const std::vector<Case> probe = {
        {"force_inf", Do("physics_apply_force", "0 0 inf 0"), "b2IsValid(force)"},
        {"impulse_huge", Do("physics_apply_impulse", "0 0 1e20 0"), "b2IsValid(impulse)"},
        {"torque_nan", Do("physics_apply_torque", "NaN"), "b2IsValid(torque)"},
        {"mass_centre_far", Do("physics_mass_properties", "1 100 0 0.5"), "m_I > 0.0f"},
        {"mass_tiny", Do("physics_mass_properties", "1e-40 0 0 1"), "m_I > 0.0f"},
        {"damping_negative", Assign("self.phy_linear_damping", -5), "b2IsValid(damping) && damping >= 0.0f"},
        {"position_inf", Assign("self.phy_position_x", INFINITY), "b2IsValid(position)"},
        {"speed_huge", Assign("self.phy_speed_x", 1e30), "b2IsValid(v)"},
        {"rotation_nan", Assign("self.phy_rotation", NAN), "b2IsValid(angle)"},
        // A box of a thousandth of a pixel without density joins; giving it
        // density asks the library for its mass.
        {"density_on_no_area",
         Set("self.f", "physics_fixture_create") + Do("physics_fixture_set_box_shape", "self.f 0.001 0.001") +
             Set("self.tiny", "physics_fixture_bind", "self.f -1") + Do("physics_set_density", "self.tiny 1"),
         "m_I > 0.0f"},
        // A circle far out beside the body's own: taking away the near one
        // leaves a body whose inertia about its centre rounds to nothing.
        {"remove_leaves_far",
         Set("self.f", "physics_fixture_create") + Do("physics_fixture_set_circle_shape", "self.f 1") +
             Do("physics_fixture_set_density", "self.f 1") + Do("physics_fixture_bind_ext", "self.f -1 100000 0") +
             Do("physics_remove_fixture", "-1 self.first"),
         "m_I > 0.0f"},
        // A heavy body on a spring of a billion hertz to the ground.
        {"wheel_stiff",
         Do("physics_set_density", "self.first 1e6") +
             Do("physics_joint_wheel_create", "-1 100003 400 100 0 1 false 0 0 1e9 1 false"),
         "b2IsValid(stiffness) && b2IsValid(damping)"},
    };
    // Fixtures and joints made by the controller between the balls
    // (100001, 100002) and the ground (100003).
    const std::vector<Case> ctl = {
        {"radius_nan", Set("self.f", "physics_fixture_create") + Do("physics_fixture_set_circle_shape", "self.f NaN"),
         "b2IsValid(radius)"},
        {"box_huge", Set("self.f", "physics_fixture_create") + Do("physics_fixture_set_box_shape", "self.f 1e30 1"),
         "b2IsValid(hx) && b2IsValid(hy)"},
        {"edge_point", Bound("self.g", "physics_fixture_set_edge_shape self.f 5 5 5 5", 0, "100003"),
         "b2DistanceSquared(v1, v2) > b2_linearSlop * b2_linearSlop"},
        {"polygon_line",
         Set("self.f", "physics_fixture_create") + Do("physics_fixture_set_polygon_shape", "self.f") +
             Do("physics_fixture_add_point", "self.f 0 0") + Do("physics_fixture_add_point", "self.f 5 0") +
             Do("physics_fixture_add_point", "self.f 10 0") + Do("physics_fixture_bind", "self.f 100003"),
         "area > b2_epsilon"},
        {"chain_welded",
         Set("self.f", "physics_fixture_create") + Do("physics_fixture_set_chain_shape", "self.f false") +
             Do("physics_fixture_add_point", "self.f 0 0") + Do("physics_fixture_add_point", "self.f 0 0") +
             Do("physics_fixture_bind", "self.f 100003"),
         "count >= 2 && b2DistanceSquared(v1, v2) > b2_linearSlop * b2_linearSlop"},
        {"damping_below_zero",
         Set("self.f", "physics_fixture_create") + Do("physics_fixture_set_circle_shape", "self.f 3") +
             Do("physics_fixture_set_linear_damping", "self.f -1") + Do("physics_fixture_bind", "self.f -1"),
         "b2IsValid(bd->linearDamping) && bd->linearDamping >= 0.0f"},
        {"gravity_nan", Do("physics_world_gravity", "NaN 0"), "gravity.IsValid()"},
        {"revolute_limits", Do("physics_joint_revolute_create", "100001 100002 100 100 45 -45 true 0 0 false false"),
         "lower <= upper"},
        {"prismatic_axis", Do("physics_joint_prismatic_create", "100001 100002 100 100 0 0 0 10 true 0 0 false false"),
         "axis.Length() > 0.0f"},
        {"prismatic_limits",
         Do("physics_joint_prismatic_create", "100001 100002 100 100 0 1 10 -10 true 0 0 false false"),
         "m_lowerTranslation <= m_upperTranslation"},
        {"pulley_ratio", Do("physics_joint_pulley_create", "100001 100002 100 0 200 0 0 0 0 0 0 false"),
         "ratio > b2_epsilon"},
        {"same_body", Do("physics_joint_distance_create", "100001 100001 100 100 110 100 false"),
         "def->bodyA != def->bodyB"},
        {"friction_negative", Do("physics_joint_friction_create", "100001 100002 100 100 -1 1 false"),
         "b2IsValid(force) && force >= 0.0f"},
        // A circle a million metres off the new body's origin: its inertia
        // about the centre rounds to nothing.
        {"offset_far", Set("self.f", "physics_fixture_create") + Do("physics_fixture_set_circle_shape", "self.f 1") +
                           Do("physics_fixture_set_density", "self.f 1") +
                           Do("physics_fixture_bind_ext", "self.f -1 10000000 0"),
         "m_I > 0.0f"},
        // A gear turns the second body of each joint: here the ground.
        {"gear_static",
         Set("self.j1", "physics_joint_revolute_create", "100001 100003 100 100 0 0 false 0 0 false false") +
             Set("self.j2", "physics_joint_revolute_create", "100003 100002 200 100 0 0 false 0 0 false false") +
             Do("physics_joint_gear_create", "100001 100002 self.j1 self.j2 1"),
         "m_bodyA->m_type == b2_dynamicBody"},
        {"limit_nan", Do("physics_joint_set_value", "self.j1 19 NaN"), "b2IsValid(value)"},
        {"motor_torque_nan", Do("physics_joint_set_value", "self.j1 10 NaN"), "b2IsValid(torque)"},
        {"dead_joint", Do("physics_joint_delete", "self.j1") + Do("physics_joint_get_value", "self.j1 0"),
         "A joint does not exist"},
        {"dead_fixture", Do("physics_fixture_delete", "self.f") + Do("physics_fixture_set_density", "self.f 1"),
         "The physics fixture does not exist"},
        {"no_instance", Do("physics_joint_distance_create", "123456 100001 0 0 0 0 false"),
         "Unable to find instance: 123456"},
    };
    const std::string source =
        Unit("ball_create", Bound("self.first", circle, 1, "-1")) +
        Unit("ground_create", Bound("self.first", "physics_fixture_set_box_shape self.f 200 10", 0, "-1")) +
        Unit("probe_create", Bound("self.first", circle, 1, "-1") + Cases(probe, "p")) +
        Unit("ctl_create", Cases(ctl, "c")) +
        // The world goes on stepping after every refusal.
        Unit("ball_endstep", Print("alive", {"self.id", "self.y"}));
    const kntest::GameRun run = RunPhysicsGame(objects, room, source, 20);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("Assertion"), std::string::npos) << run.output;
    for (const std::vector<Case>* list : {&probe, &ctl})
        for (const Case& c : *list) {
            const std::string m = MessageOf(run.output, c.name);
            EXPECT_NE(m.find(c.message), std::string::npos) << c.name << ": " << m;
        }
    // The first ball, free again once its joint went, falls.
    std::vector<double> ys;
    for (const auto& a : Lines(run.output, "alive"))
        if (a.size() == 2 && a[0] == 100001) ys.push_back(a[1]);
    ASSERT_GE(ys.size(), 10u) << run.output;
    EXPECT_GT(ys.back(), ys.front() + 1);
}
