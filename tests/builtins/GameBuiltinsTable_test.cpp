// The instance, game-control, event, script, object and room builtins through
// the real builtin table: called by name with typed arguments outside any
// room and with the global object as self (answers, refusals, no crash), and
// in the runner itself on a written game.
#include "../common/BuiltinHarness.h"

namespace {

class GameBuiltinsTable : public ::testing::Test {
protected:
    void SetUp() override { kntest::BuiltinHarness_Init(); }
};

// Every name these handlers serve has a handler behind its row.
TEST_F(GameBuiltinsTable, NamesAreProvidedNotReserved) {
    const char* names[] = {
        "instance_find", "instance_exists", "instance_number", "instance_nearest", "instance_furthest",
        "instance_create_depth", "instance_create_layer", "instance_copy", "instance_destroy", "instance_change",
        "instance_id_get", "instance_deactivate_all", "instance_deactivate_object", "instance_deactivate_region",
        "instance_activate_all", "instance_activate_object", "instance_activate_region", "room_goto",
        "room_goto_previous", "room_goto_next", "room_previous", "room_next", "room_restart", "game_end",
        "game_restart", "game_load", "game_save", "game_save_buffer", "game_load_buffer", "game_change", "sleep",
        "scheduler_resolution_set", "scheduler_resolution_get", "event_inherited", "event_perform",
        "event_perform_object", "event_user", "alarm_set", "alarm_get", "game_set_speed", "game_get_speed",
        "script_exists", "script_get_name", "script_execute", "script_execute_ext", "timeline_exists",
        "timeline_get_name", "timeline_add", "timeline_delete", "timeline_moment_clear", "timeline_clear",
        "timeline_size", "timeline_max_moment", "timeline_moment_add_script", "object_exists", "object_get_name",
        "object_get_sprite", "object_get_solid", "object_get_visible", "object_get_persistent", "object_get_mask",
        "object_get_parent", "object_get_physics", "object_is_ancestor", "object_set_sprite", "object_set_solid",
        "object_set_visible", "object_set_persistent", "object_set_mask", "room_exists", "room_get_name",
        "room_get_info", "room_set_width", "room_set_height", "room_set_persistent", "room_set_background_colour",
        "room_set_background_color", "room_set_viewport", "room_get_viewport", "room_set_view_enabled",
        "room_get_camera", "room_set_camera", "room_add", "room_duplicate", "room_assign", "room_instance_add",
        "room_instance_clear"};
    for (const char* n : names) {
        int32_t f = -1;
        EXPECT_TRUE(Builtin_Find(n, &f)) << n;
        if (f >= 0) {
            EXPECT_FALSE(Builtin_IsReserved(f)) << n;
        }
    }
    // The asynchronous event posts through the request list.
    int32_t f = -1;
    EXPECT_TRUE(Builtin_Find("event_perform_async", &f));
    if (f >= 0) {
        EXPECT_FALSE(Builtin_IsReserved(f));
    }
    // Both spellings, one handler.
    int32_t a = -1, b = -1;
    ASSERT_TRUE(Builtin_Find("room_set_background_colour", &a));
    ASSERT_TRUE(Builtin_Find("room_set_background_color", &b));
    EXPECT_EQ(g_BuiltinTable.entries[a].handler, g_BuiltinTable.entries[b].handler);
}

// Outside a room and with the global object as self: the Parts' answers, or
// a refusal instead of reading an instance that is not there.
TEST_F(GameBuiltinsTable, AnswersWithoutARoom) {
    const struct {
        const char* name;
        const char* args;
        const char* text;   // the result's text, or the error's start
        bool error;
    } cases[] = {
        {"instance_number", "-3", "0", false},
        {"instance_number", "-1", "0", false},
        {"instance_find", "-3 0", "-4", false},
        {"instance_exists", "undefined", "0", false},
        // Self and global name the global object, which is no instance.
        {"instance_exists", "-1", "0", false},
        {"instance_exists", "-5", "0", false},
        {"instance_find", "-1 0", "-4", false},
        {"instance_find", "-5 0", "-4", false},
        {"place_meeting", "0 0 -1", "0", false},
        {"position_meeting", "0 0 -1", "0", false},
        {"instance_nearest", "0 0 -3", "-4", false},
        {"instance_id_get", "0", "-4", false},
        {"instance_copy", "true", "-1", false},
        {"instance_create_depth", "0 0 0 0", "ref instance -1", false},
        {"alarm_get", "0", "-1", false},
        {"alarm_get", "12", "-1", false},
        {"scheduler_resolution_get", "", "-1", false},
        {"sleep", "-5", "undefined", false},
        {"script_get_name", "-5", "<undefined>", false},
        {"script_exists", "100000", "0", false},
        {"timeline_exists", "3", "0", false},
        {"object_exists", "0", "0", false},
        {"room_exists", "0", "0", false},
        {"event_user", "3", "Attempt to dispatch event on non-instance object", true},
        {"event_perform", "0 0", "Attempt to dispatch event on non-instance object", true},
        {"game_set_speed", "-1 0", "game_set_speed() - game time can't run backwards", true},
        {"script_execute", "100077", "Trying to execute non-existing script.", true},
        // Reals that no integer holds, taken where integers are kept.
        {"@@try_hook@@", "nan inf", "undefined", false},
        {"gesture_drag_time", "nan", "undefined", false},
    };
    for (const auto& c : cases) {
        const kntest::BuiltinResult r = kntest::CallBuiltin(c.name, c.args);
        if (c.error) {
            EXPECT_FALSE(r.ok) << c.name << " " << c.args;
            EXPECT_EQ(r.error.rfind(c.text, 0), 0u) << c.name << " " << c.args << ": " << r.error;
        } else {
            EXPECT_TRUE(r.ok) << c.name << " " << c.args << ": " << r.error;
            EXPECT_EQ(r.text, c.text) << c.name << " " << c.args;
        }
    }
    // These two answer booleans.
    EXPECT_EQ(kntest::CallBuiltin("timeline_exists", "3").kind, "bool");
    EXPECT_EQ(kntest::CallBuiltin("object_exists", "0").kind, "bool");
}

// In the runner: the marker carries game_end's code, also when a later call
// gives none.
TEST(GameBuiltinsRunner, GameEndMarkerAndInstancesInAWrittenGame) {
    const kntest::GameRun run = kntest::RunEventGame(
        "    .call game_end 3\n    popz.v\n"
        "    .call game_end\n    popz.v",
        "", "", 30);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    const size_t first = run.output.find("###game_end###3\n");
    ASSERT_NE(first, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("###game_end###3\n", first + 1), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("###game_end###0"), std::string::npos) << run.output;
}

}  // namespace
