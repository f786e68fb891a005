// The array, type, reflection and debug-output builtins in a written game
// run by the runner itself: what show_debug_message prints reaches the
// runner's output.
#include <string>

#include "ScriptTestUtil.h"

namespace {

TEST(BuiltinsInAGame, ArraysReflectionAndDebugOutput) {
    const std::string code = kntest::ExprCompiler(
        "g.a=[3,1,2]; array_sort(g.a,true); show_debug_message('sorted {0}', g.a); "
        "g.s=variable_clone(gc_get_stats()); show_debug_message(typeof(g.s)); "
        "show_debug_message(struct_get(g.s,'num_generations')); "
        "show_debug_message(array_union([1,2],[2,3])); "
        "show_debug_message(array_length(debug_get_callstack()))").Compile();
    const kntest::GameRun run = kntest::RunEventGame(code + "    .call game_end 0\n    popz.v", "", "", 120);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_NE(run.output.find("sorted [ 1,2,3 ]\nstruct\n5\n[ 1,2,3 ]\n2\n"), std::string::npos) << run.output;
}

}  // namespace
