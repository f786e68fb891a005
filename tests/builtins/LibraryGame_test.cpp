// The library end to end: a written game whose Create event calls string,
// random, geometry and date builtins and prints what they give, run by the
// runner as a child. Its names must be in the runner's own builtin table
// (the families' rows), so the test waits for those rows.
#include "LibTestUtil.h"

namespace {

TEST(LibraryGame, BuiltinsRunInAWrittenGame)
{
    kntest::BuiltinHarness_Init();
    for (const char* name : {"string_upper", "string_format", "random_set_seed", "irandom", "point_direction",
                             "date_set_timezone", "date_create_datetime", "date_get_weekday", "string_join"}) {
        int32_t index;
        if (!Builtin_Find(name, &index)) GTEST_SKIP() << name << " has no row in the runner's families yet";
    }
    auto print = [](const std::string& call) { return call + "    call.i $PRINT 1\n    popz.v\n"; };
    const std::string create = print("    .call string_upper \"abc\"\n") + print("    .call string_format 3.14159 4 2\n") +
                               "    .call random_set_seed 42\n    popz.v\n" + print("    .call irandom 1000\n") +
                               print("    .call point_direction 0 0 0 -1\n") +
                               "    .call date_set_timezone 1\n    popz.v\n" +
                               print("    .call date_create_datetime 2021 2 1 0 4 5\n    call.i date_get_weekday 1\n") +
                               print("    .call string_join \"-\" \"a\" 2 \"c\"\n") + "    .call game_end 0\n    popz.v";
    const kntest::GameRun run = kntest::RunEventGame(create);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    // ABC, "   3.14", the first irandom(1000) after seed 42, 90 degrees up
    // the screen, Monday, and the joined texts.
    EXPECT_NE(run.output.find("ABC   3.1465690"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("1a-2-c"), std::string::npos) << run.output;
}

}  // namespace
