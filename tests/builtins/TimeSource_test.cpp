// The time family in the runner itself: a written game calls time-source
// builtins and call_later, whose callback ends the game two steps later.
#include "../common/BuiltinHarness.h"

namespace {

TEST(TimeFamily, WrittenGameCallsTimeSourcesInTheRunner) {
    const std::string print = "    call.i $PRINT 1\n    popz.v\n";
    const std::string create = "    .call time_bpm_to_seconds 120\n" + print +
                               "    push.s \" \"\n    conv.s.v\n" + print +
                               "    .call time_source_get_units 0\n" + print +
                               "    .call call_later 2 1 100000\n    popz.v";
    const std::string units = ".code knl_Script_fire script\n    push.s \" fired\"\n    conv.s.v\n" + print +
                              "    .call game_end 0\n    popz.v\n.end\n";
    const kntest::GameRun run = kntest::RunEventGame(create, units, "", 120);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.output.find("Unable to find function"), std::string::npos) << run.output;
    // The answers in the Create event, then the callback after the main
    // loop began.
    const size_t answers = run.output.find("0.50 -1");
    EXPECT_NE(answers, std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" fired", answers), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("###game_end###0"), std::string::npos) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

// The family's rows in the runner's table: the names in their fixed order
// with their counts, each with its handler.
TEST(TimeFamily, RowsInTheirOrder) {
    kntest::BuiltinHarness_Init();
    const std::pair<const char*, int32_t> rows[] = {
        {"time_source_create", -1},           {"time_source_destroy", -1},
        {"time_source_start", 1},             {"time_source_stop", 1},
        {"time_source_pause", 1},             {"time_source_resume", 1},
        {"time_source_reset", 1},             {"time_source_reconfigure", -1},
        {"time_source_get_period", 1},        {"time_source_get_reps_completed", 1},
        {"time_source_get_reps_remaining", 1}, {"time_source_get_units", 1},
        {"time_source_get_time_remaining", 1}, {"time_source_get_state", 1},
        {"time_source_get_parent", 1},        {"time_source_get_children", 1},
        {"time_source_exists", 1},            {"time_seconds_to_bpm", 1},
        {"time_bpm_to_seconds", 1},           {"call_later", -1},
        {"call_cancel", 1},
    };
    int32_t first = -1;
    ASSERT_TRUE(Builtin_Find(rows[0].first, &first));
    for (size_t k = 0; k < std::size(rows); ++k) {
        int32_t at = -1;
        ASSERT_TRUE(Builtin_Find(rows[k].first, &at)) << rows[k].first;
        EXPECT_EQ(at, first + (int32_t)k) << rows[k].first;
        EXPECT_EQ(Builtin_GetArgCount(at), rows[k].second) << rows[k].first;
        EXPECT_FALSE(Builtin_IsReserved(at)) << rows[k].first;
    }
}

}  // namespace
