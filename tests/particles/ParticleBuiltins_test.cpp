// The particle builtins in process: the family's names, counts and shared
// handlers, handle checks and their messages, conversions of script counts,
// and the information structs.
#include <cstring>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "core/Code_Function.h"
#include "particles/Particle.h"

namespace {

// A new system without a room (the calls see a system with no layer element).
void NewSystem(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    // The result is a typed reference, not a bare number, which lets the wrong-kind case below
    // pass a system where a type is expected and get "incorrect type".
    RValue_InitRef(&r, REFTYPE_PARTICLESYSTEM_INSTANCE, ParticleSystem_CreateForElement(-1, false, nullptr));
}

// Clears the particle state on both sides of each test. The scripts name emitter 0 and expect
// messages such as "requested 0 max is 1", so numbering must start afresh.
class ParticleBuiltins : public ::testing::Test {
protected:
    void SetUp() override {
        kntest::BuiltinHarness_Init();
        // The name starts with none of the three family prefixes, so this helper does not change
        // the count of 78 in the first test.
        Builtin_Register("kn_test_particle_system", NewSystem, 0, 0);
        Particle_ResetAll();
    }
    void TearDown() override { Particle_ResetAll(); }
};

// Runs the body with global.t a new type and global.s a new system.
kntest::BuiltinResult WithTypeAndSystem(const std::string& body) {
    // The body runs in the same code block as this prologue, so a body whose value is checked must
    // end in its own ret.v. The two globals keep the handles reachable from any later line.
    return kntest::RunAsmUnit(".code main\n    .call part_type_create\n    pop.v.v global.t\n"
                              "    .call kn_test_particle_system\n    pop.v.v global.s\n" + body + "\n.end\n");
}
// The popz.v drops the builtin's result, which keeps the stack balanced when several calls are
// joined. A call whose answer is wanted is written out with ret.v instead.
std::string Call(const std::string& fn, const std::string& args) {
    return "    .call " + fn + " " + args + "\n    popz.v\n";
}

}  // namespace

// Walks the whole builtin table rather than a list of expected names, so a family member added,
// dropped or moved to either end of the table order shows up here.
TEST_F(ParticleBuiltins, TheFamilyHasItsNamesCountsAndHandlers) {
    struct Row {
        std::string name;
        int32_t argc;
        BuiltinHandler handler;
    };
    std::vector<Row> rows;
    for (int32_t i = 0;; ++i) {
        // Set to null on every pass, because a name still null after the call is what ends the
        // loop.
        const char* name = nullptr;
        int32_t argc = 0;
        BuiltinHandler h = nullptr;
        Builtin_GetEntry(i, &name, &h, &argc);
        if (!name) break;
        if (!std::strncmp(name, "part_", 5) || !std::strncmp(name, "particle_", 9) || !std::strncmp(name, "effect_", 7))
            rows.push_back({name, argc, h});
    }
    ASSERT_EQ(rows.size(), 78u);
    EXPECT_EQ(rows.front().name, "part_type_create");
    EXPECT_EQ(rows.back().name, "effect_clear");
    std::vector<BuiltinHandler> handlers;
    for (const Row& r : rows) {
        EXPECT_NE(r.handler, &Builtin_ReservedHandler) << r.name << " has no handler";
        // Keeps one copy of each handler. With 78 names and 70 distinct handlers, eight names
        // reuse a handler that another name already brought in.
        if (std::find(handlers.begin(), handlers.end(), r.handler) == handlers.end()) handlers.push_back(r.handler);
    }
    EXPECT_EQ(handlers.size(), 70u);
    auto find = [&](const char* n) {
        for (const Row& r : rows)
            if (r.name == n) return r;
        return Row{};
    };
    // Both spellings of every colour function reach one handler.
    const char* pairs[][2] = {{"part_type_color1", "part_type_colour1"},
                              {"part_type_color_rgb", "part_type_colour_rgb"},
                              {"part_system_color", "part_system_colour"},
                              {"part_particles_create_color", "part_particles_create_colour"}};
    for (auto& p : pairs) EXPECT_EQ(find(p[0]).handler, find(p[1]).handler) << p[0];
    // This builtin has no fixed argument count: scripts call it bare for an empty system or with
    // the number of an asset.
    EXPECT_EQ(find("part_system_create").argc, -1);
    EXPECT_EQ(find("part_emitter_region").argc, 8);
    EXPECT_EQ(find("effect_create_layer").argc, 6);
    EXPECT_EQ(Builtin_FindConflictingProvision(), nullptr);
}

// Two behaviours are kept apart: an "exists" call answers 0 for a handle that names nothing, while
// a call that would use the handle stops the script with a message naming the builtin.
TEST_F(ParticleBuiltins, HandleChecksAndTheirMessages) {
    struct Case {
        const char* body;
        const char* error;  // "" none; otherwise a part of the message
        const char* result;
    };
    // Messages count arguments from 1, so the bad emitter 3 is argument 2 and the bad delay unit
    // is argument 5. "max is" gives the table size: 1 after one type was made, even though it was
    // destroyed, and 0 for a system without emitters.
    const Case cases[] = {
        // A destroyed type: exists answers 0, clear raises.
        {"    .call part_type_destroy global.t\n    popz.v\n    .call part_type_exists global.t\n    ret.v", "", "0"},
        {"    .call part_type_destroy global.t\n    popz.v\n    .call part_type_clear global.t\n    ret.v",
         "part_type_clear argument 1 invalid reference to (particle type) - requested 0 max is 1", ""},
        // A system handle where a type is expected.
        {"    .call part_type_clear global.s\n    ret.v", "part_type_clear argument 1 incorrect type", ""},
        {"    .call part_system_exists 57\n    ret.v", "", "0"},
        {"    .call part_system_clear 57\n    ret.v", "invalid reference to (particle system instance) - requested 57",
         ""},
        {"    .call part_emitter_exists global.s 3\n    ret.v", "", "0"},
        {"    .call part_emitter_enable global.s 3 true\n    ret.v",
         "part_emitter_enable argument 2 invalid reference to (particle emitter) - requested 3 max is 0", ""},
        {"    .call part_emitter_create global.s\n    popz.v\n    .call part_emitter_delay global.s 0 1 2 2\n    ret.v",
         "part_emitter_delay invalid argument 5 expecting a time source unit", ""},
        {"    .call part_system_create 4\n    ret.v", "part_system_create particle system resource 4 does not exist", ""},
        {"    .call particle_exists 4\n    ret.v", "", "0"},
        {"    .call part_particles_burst global.s 0 0 2\n    ret.v",
         "part_particles_burst argument 4 invalid reference to (particle system resource) - requested 2", ""},
        {"    .call part_system_layer global.s \"nowhere\"\n    ret.v",
         "part_system_layer invalid argument 2 layer name (nowhere) does not exist", ""},
        {"    .call effect_create_layer 12345 0 0 0 0 0\n    ret.v", "Specified layer does not exist", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // SetUp runs once for the whole test, not once per case. Without this reset, types and
        // systems of earlier cases would remain and the numbers in the expected messages would no
        // longer hold.
        Particle_ResetAll();
        const kntest::BuiltinResult r = WithTypeAndSystem(c.body);
        if (*c.error) {
            EXPECT_FALSE(r.ok);
            // Looks for a part of the message, so a case can leave out text around it, such as the
            // maximum after "requested 57".
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        } else {
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.text, c.result);
        }
    }
}

// Fractions are cut toward zero, so 2.9 makes 2 particles and -0.9 makes none. Negative counts and
// nan also make none, while 1e300 and 1e30 are refused with an error instead of being squeezed
// into an integer.
TEST_F(ParticleBuiltins, ScriptCountsAreConvertedSafely) {
    struct Case {
        const char* call;  // with global.t, global.s and emitter 0
        int32_t count;     // particles afterwards; -1: a script error
    };
    const Case cases[] = {
        {"part_emitter_burst global.s 0 global.t 2.9", 2},
        {"part_emitter_burst global.s 0 global.t -0.9", 0},
        {"part_particles_create global.s 0 0 global.t 3.7", 3},
        {"part_particles_create global.s 0 0 global.t -5", 0},
        {"part_particles_create global.s 0 0 global.t nan", 0},
        {"part_particles_create global.s 0 0 global.t 1e300", -1},
        {"part_emitter_burst global.s 0 global.t 1e30", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Particle_ResetAll();
        // The emitter made here is the first of a fresh system, hence the 0 in the burst cases. No
        // update runs before the count, so only particles made directly by the call are counted.
        const kntest::BuiltinResult r = WithTypeAndSystem(
            Call("part_type_life", "global.t 50 50") + Call("part_emitter_create", "global.s") + Call(c.call, "") +
            "    .call part_particles_count global.s\n    ret.v");
        if (c.count < 0) {
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.error.find("particles"), std::string::npos) << r.error;
        } else {
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.real, c.count);
        }
    }
}

// Only the outcome of the whole script is checked, so the test holds whether the error is raised
// when the step type is set, at creation or during the update.
TEST_F(ParticleBuiltins, AStepSpawnOfItsOwnTypeIsAScriptError) {
    const kntest::BuiltinResult r = WithTypeAndSystem(
        Call("part_type_step", "global.t 1 global.t") + Call("part_particles_create", "global.s 0 0 global.t 1") +
        "    .call part_system_update global.s\n    ret.v");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("Error: a particle cannot spawn another of the same type"), std::string::npos) << r.error;
}

// Spawns are handled in the pass that makes them, so they could multiply
// without end within one update: one update of a system spawns at most
// 65536 particles over all its emitters, the rest are not made.
TEST_F(ParticleBuiltins, SpawnsOfOneUpdateAreBounded) {
    // The 1000 particles live for one step, so the update ends them all and each asks for 100 of
    // the second type: 100000 wanted, 65536 made. The second type lives 5 steps, so its particles
    // are still there to count, and since the parents are gone the count is exactly the limit.
    const kntest::BuiltinResult r = WithTypeAndSystem(
        "    .call part_type_create\n    pop.v.v global.u\n" + Call("part_type_life", "global.t 1 1") +
        Call("part_type_life", "global.u 5 5") + Call("part_type_death", "global.t 100 global.u") +
        Call("part_particles_create", "global.s 0 0 global.t 1000") + Call("part_system_update", "global.s") +
        "    .call part_particles_count global.s\n    ret.v");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.real, 65536);
}

TEST_F(ParticleBuiltins, SystemInfoDescribesEmittersAndTheirTypes) {
    // Each setting gets a value that can be recognised in the printed struct. The two alphas 1 and
    // 0 leave the middle one halfway, (1 + 0) / 2, which is printed as 0.50.
    const kntest::BuiltinResult r = WithTypeAndSystem(
        Call("part_emitter_create", "global.s") + Call("part_emitter_stream", "global.s 0 global.t 4") +
        Call("part_emitter_region", "global.s 0 1 2 3 4 1 2") + Call("part_type_alpha2", "global.t 1 0") +
        Call("part_system_position", "global.s 5 6") +
        "    .call part_system_get_info global.s\n    ret.v");
    ASSERT_TRUE(r.ok) << r.error;
    // Each field is searched for on its own, so the order of the fields in the text does not
    // matter.
    for (const char* part : {"name : \"\"", "xorigin : 5", "yorigin : 6", "oldtonew : 1", "number : 4", "xmax : 2",
                             "shape : 1", "distribution : 2", "alpha2 : 0.50", "ind : 0"})
        EXPECT_NE(r.text.find(part), std::string::npos) << part << " in " << r.text;
    // A destroyed type shows as -1.
    const kntest::BuiltinResult gone = WithTypeAndSystem(
        Call("part_emitter_create", "global.s") + Call("part_emitter_stream", "global.s 0 global.t 4") +
        Call("part_type_destroy", "global.t") + "    .call part_system_get_info global.s\n    ret.v");
    // The emitter still streams the destroyed type at this point, so the info call has to get past
    // a type that is gone rather than fail on it.
    ASSERT_TRUE(gone.ok) << gone.error;
    EXPECT_NE(gone.text.find("parttype : -1"), std::string::npos) << gone.text;
}
