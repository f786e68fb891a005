// Asynchronous events in a game run by the runner: two maps posted with
// event_perform_async before a step arrive in order in that step's
// asynchronous stage, each with async_load naming it, and each map is gone
// once its event has run.
#include <string>

#include "../builtins/ScriptTestUtil.h"

namespace {

TEST(AsyncEvents, PostedMapsArriveInOrderAndAreDestroyedAfter) {
    const std::string create = kntest::ExprCompiler(
        "g.a = ds_map_create(); ds_map_add(g.a, 'k', 'first'); g.b = ds_map_create(); "
        "ds_map_add(g.b, 'k', 'second'); event_perform_async(72, g.a); event_perform_async(72, g.b); "
        "show_debug_message('posted')").Compile();
    const std::string async = ".code obj_async\n    push.v builtin.async_load\n    pop.v.v global.m\n" +
                              kntest::ExprCompiler(
                                  "show_debug_message(ds_map_find_value(g.m, 'k')); "
                                  "show_debug_message(ds_exists(g.a, 1))").Compile() +
                              ".end\n";
    const std::string endStep = ".code obj_endstep\n" +
                                kntest::ExprCompiler(
                                    "show_debug_message(ds_exists(g.a, 1)); show_debug_message(ds_exists(g.b, 1)); "
                                    "game_end()").Compile() +
                                ".end\n";
    const std::string manifest =
        "game AsyncGame\nwindow 64 64\nspeed 60\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\n  event 7 72 obj_async\n  event 3 2 obj_endstep\nend\n"
        "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\nrooms 0\n";
    const kntest::GameRun run =
        kntest::RunWrittenGame(manifest, ".code main_create\n" + create + ".end\n" + async + endStep, "-headless -noaudio", 120);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    const size_t posted = run.output.find("posted\n");
    ASSERT_NE(posted, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\nfirst\n1\nsecond\n0\n0\n0\n", posted), std::string::npos) << run.output;
}

}  // namespace
