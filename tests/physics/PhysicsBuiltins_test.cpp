// The physics builtins in process: the family's registration, the shared
// messages without a room, world, fixture or joint, and the fixture
// definitions' point rules.
#include <cstring>

#include "../common/BuiltinHarness.h"
#include "core/Code_Function.h"
#include "particles/PhysicsWorld_Class.h"
#include "room/Room_Class.h"

namespace {

// Shared state for the tests: it starts without a room, and a test that needs a world calls
// EnterRoom itself. The room is published through the global g_CurrentRoom, so it has to be
// withdrawn before the next test runs.
class PhysicsBuiltins : public ::testing::Test {
protected:
    void SetUp() override { kntest::BuiltinHarness_Init(); }
    // googletest calls this even after a failed ASSERT has left the test body early, so one test's
    // room cannot leak into the next.
    void TearDown() override { LeaveRoom(); }
    // A current room with a world of scale 0.1.
    void EnterRoom() {
        room = new CRoom();
        room->world = new CPhysicsWorld(60, 0.1f);
        // Set last, so the global only ever points to a room that already has its world.
        g_CurrentRoom = room;
    }
    void LeaveRoom() {
        // Tests that never entered a room come through here too, by way of TearDown.
        if (!room) return;
        // Cleared before anything is deleted, so the global never refers to a freed room.
        g_CurrentRoom = nullptr;
        // The cast gives delete the concrete type to destroy. The pointer is then nulled, so the
        // room's own destructor cannot meet a dangling world.
        delete static_cast<CPhysicsWorld*>(room->world);
        room->world = nullptr;
        delete room;
        room = nullptr;
    }
    // Owned by the fixture from EnterRoom to LeaveRoom; null means no room is entered.
    CRoom* room = nullptr;
};

// Runs the calls (".call" lines) with f the id of a new fixture.
kntest::BuiltinResult WithFixture(const std::string& calls) {
    // The new id goes into global.f, which is how the snippets in calls name the fixture. The unit
    // returns it at the end, so a run without an error hands the id back in the result's real.
    return kntest::RunAsmUnit(".code main\n    .call physics_fixture_create\n    pop.v.v global.f\n" + calls +
                              "    push.v global.f\n    ret.v\n.end\n");
}
// The arguments are assembler operands separated by spaces. popz.v drops the call's result, so
// snippets can be joined in any number without leaving values on the stack.
std::string Call(const std::string& fn, const std::string& args) { return "    .call " + fn + " " + args + "\n    popz.v\n"; }
std::string Points(std::initializer_list<std::pair<int, int>> pts) {
    std::string s;
    // One call per point, in list order; the order matters because the polygon rules depend on the
    // winding.
    for (auto [x, y] : pts) s += Call("physics_fixture_add_point", "global.f " + std::to_string(x) + " " + std::to_string(y));
    return s;
}

}  // namespace

TEST_F(PhysicsBuiltins, TheFamilyRegistersItsNinetyEightNamesInOrder) {
    std::vector<std::string> names;
    std::vector<int32_t> counts;
    for (int32_t i = 0;; ++i) {
        // Reset on every pass: an index beyond the table is recognised by the name still being
        // null, which is the loop's only exit.
        const char* name = nullptr;
        int32_t argc = 0;
        Builtin_GetEntry(i, &name, nullptr, &argc);
        if (!name) break;
        // 8 is the length of "physics_", so only the prefix is compared.
        if (std::strncmp(name, "physics_", 8) == 0) names.push_back(name), counts.push_back(argc);
    }
    ASSERT_EQ(names.size(), 98u);
    EXPECT_EQ(names.front(), "physics_world_create");
    EXPECT_EQ(names.back(), "physics_particle_set_gravity_scale");
    // A set drops duplicates, so an equal size proves that no name is registered twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 98u);
    EXPECT_EQ(Builtin_FindConflictingProvision(), nullptr);
    // Every rigid-body builtin has its handler.
    for (const char* n : {"physics_world_create", "physics_fixture_bind_ext", "physics_joint_gear_create",
                          "physics_test_overlap", "physics_world_draw_debug", "physics_draw_debug"}) {
        int32_t index = -1;
        EXPECT_TRUE(Builtin_Find(n, &index)) << n;
    }
}

// EnterRoom is deliberately not called: the messages about a missing room or world depend on that.
// The ids 999999 and 999998 stand for objects that do not exist.
TEST_F(PhysicsBuiltins, SharedMessages) {
    struct Case {
        const char* call;
        const char* message;
    } cases[] = {
        {"physics_world_gravity 0 10", "No room is available to create a physics world for"},
        {"physics_world_update_speed 30", "No room is available to create a physics world for"},
        {"physics_world_create 0.1", "No room is available to create a physics world for"},
        {"physics_pause_enable true", "physics_pause_enable() The current room does not have a physics world representation"},
        {"physics_apply_force 0 0 1 1", "The current room does not have a physics world representation"},
        {"physics_world_draw_debug 3", "The current room does not have a physics world representation"},
        {"physics_apply_torque 1", "The instance does not have an associated physics representation"},
        {"physics_get_friction 0", "The instance does not have an associated physics representation"},
        {"physics_fixture_set_density 999999 1", "The physics fixture does not exist"},
        {"physics_fixture_set_kinematic 999999", "The physics fixture does not exist"},
        {"physics_joint_get_value 999999 0", "A joint does not exist"},
        {"physics_joint_enable_motor 999999 true", "A joint does not exist"},
        {"physics_joint_distance_create 999999 999998 0 0 0 0 false", "Unable to find instance: 999999"},
        {"physics_remove_fixture -1 0", "Cannot bind a fixture if no physics world exists for the current room"},
    };
    for (const Case& c : cases) {
        // Splits at the first space: "physics_world_gravity 0 10" gives the name
        // "physics_world_gravity" and the arguments "0 10". Each row therefore needs at least one
        // argument; without a space, npos + 1 wraps to 0 and the whole text would become the
        // arguments.
        const auto r = kntest::CallBuiltin(std::string(c.call).substr(0, std::string(c.call).find(' ')),
                                           std::string(c.call).substr(std::string(c.call).find(' ') + 1));
        EXPECT_NE(r.error.find(c.message), std::string::npos) << c.call << ": " << r.error;
    }
    // Fixture builtins that need the world's scale look the fixture up first.
    EXPECT_NE(WithFixture(Call("physics_fixture_set_circle_shape", "global.f 10")).error.find(
                  "The current room does not have a physics world representation"),
              std::string::npos);
    EXPECT_NE(WithFixture(Call("physics_fixture_bind", "global.f -1")).error.find(
                  "Cannot bind a fixture if no physics world exists for the current room"),
              std::string::npos);
    // Deleting an unknown fixture says nothing.
    EXPECT_TRUE(kntest::CallBuiltin("physics_fixture_delete", "999999").error.empty());
}

TEST_F(PhysicsBuiltins, FixtureDefinitions) {
    EnterRoom();
    // Ids rise and are not reused.
    const auto a = kntest::CallBuiltin("physics_fixture_create");
    // Deleted before the second create, so a reused id would show up as b equal to a.
    kntest::CallBuiltin("physics_fixture_delete", std::to_string(int(a.real)));
    const auto b = kntest::CallBuiltin("physics_fixture_create");
    EXPECT_EQ(b.real, a.real + 1);

    // points is the number left in the fixture after the run, failed or not. With y pointing down,
    // the first row turns by a cross product of 10 * 10 - 0 * 0 = 100, the anticlockwise row by 10
    // * -10 - 10 * 0 = -100 and the collinear row by 0; only the negative turn is expected to
    // fail.
    struct Case {
        const char* what;
        std::string calls;
        const char* error;  // empty: none
        size_t points;
    } cases[] = {
        {"clockwise on screen", Call("physics_fixture_set_polygon_shape", "global.f") + Points({{0, 0}, {10, 0}, {10, 10}}), "", 3},
        {"anticlockwise fails at the third point and keeps it",
         Call("physics_fixture_set_polygon_shape", "global.f") + Points({{0, 0}, {10, 10}, {10, 0}}),
         "is concave or ordered anti-clockwise", 3},
        {"collinear points pass", Call("physics_fixture_set_polygon_shape", "global.f") + Points({{0, 0}, {5, 0}, {10, 0}}), "", 3},
        {"a ninth point is refused",
         Call("physics_fixture_set_polygon_shape", "global.f") +
             Points({{0, -10}, {7, -7}, {10, 0}, {7, 7}, {0, 10}, {-7, 7}, {-10, 0}, {-7, -7}, {-6, -8}}),
         "The fixture must be a polygon shape, convex, ordered clockwise and have no more than 8 points", 8},
        {"a point without a shape", Points({{0, 0}}), "physics_fixture_add_point called without shape having been set", 0},
        {"a new polygon starts empty",
         Call("physics_fixture_set_polygon_shape", "global.f") + Points({{0, 0}, {10, 0}}) +
             Call("physics_fixture_set_polygon_shape", "global.f"),
         "", 0},
        {"edges keep their two ends", Call("physics_fixture_set_edge_shape", "global.f 0 0 10 0"), "", 2},
    };
    for (const Case& c : cases) {
        const auto r = WithFixture(c.calls);
        if (*c.error) EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
        else EXPECT_TRUE(r.error.empty()) << c.what << ": " << r.error;
        // The fixture made by this run is the newest.
        const auto next = kntest::CallBuiltin("physics_fixture_create");
        // Rows that end in an error are not relied on to return their id, so it is derived: if the
        // run made fixture 7, the extra create gives 8 and 7 is looked up.
        CPhysicsFixture* f = CPhysicsFixture::Find(int32_t(next.real) - 1);
        ASSERT_NE(f, nullptr) << c.what;
        EXPECT_EQ(f->points.size(), c.points) << c.what;
    }

    // Chains grow 8, 12, 18, 27, 40, 60, 90, 135; friction below 0 is 0;
    // groups keep their low 16 bits.
    std::string chain = Call("physics_fixture_set_chain_shape", "global.f false");
    // A hundred points force the array through its whole series of growth steps.
    for (int i = 0; i < 100; ++i) chain += Call("physics_fixture_add_point", "global.f " + std::to_string(i) + " 0");
    chain += Call("physics_fixture_set_friction", "global.f -1") + Call("physics_fixture_set_collision_group", "global.f 70000");
    const auto r = WithFixture(chain);
    ASSERT_TRUE(r.error.empty()) << r.error;
    // The returned id can be used directly here, since the run has just been checked to be free of
    // errors.
    CPhysicsFixture* f = CPhysicsFixture::Find(int32_t(r.real));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->points.size(), 100u);
    // Each step adds half, rounded down (27 + 13 = 40). 90 is too small for 100 points, so the
    // next step, 90 + 45 = 135, is the final capacity.
    EXPECT_EQ(f->pointCapacity, 135);
    EXPECT_EQ(f->def.friction, 0);
    // 70000 - 65536 = 4464.
    EXPECT_EQ(f->def.filter.groupIndex, 4464);

    // Script sizes that would stop the library are refused with its check.
    EXPECT_NE(WithFixture(Call("physics_fixture_set_circle_shape", "global.f NaN")).error.find("b2IsValid(radius)"),
              std::string::npos);
}
