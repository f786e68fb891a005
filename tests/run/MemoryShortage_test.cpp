// A runner that cannot get memory during start-up and load reports it and
// ends with status 1. The child runs under an allocation limit: the
// checker's largest allocation in address- or thread-checker builds (whose
// shadow memory any limit of the kernel's would starve), a limit on the
// child's data otherwise. Not one on its address space: the GL driver's
// libraries and every thread's malloc arena reserve far more address space
// than they use, and the driver ends the process with a fault when its
// reservations fail; the data limit counts only writable memory. It must
// never end by std::terminate or a signal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../common/BuiltinHarness.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kCheckerOptions = "ASAN_OPTIONS";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* kCheckerOptions = "TSAN_OPTIONS";
#else
constexpr const char* kCheckerOptions = nullptr;
#endif

// Runs fn with the runner limited to about `mb` megabytes: fn is given the
// shell text that sets the limit in the runner's own shell (none under a
// checker, whose options the child takes from the environment).
template <typename F>
kntest::GameRun WithMemoryLimit(int mb, F fn) {
    if (!kCheckerOptions) return fn("ulimit -d " + std::to_string(mb * 1024) + " && ");
    const char* old = std::getenv(kCheckerOptions);
    const std::string kept = old ? old : "";
    const std::string limited = kept + (kept.empty() ? "" : ":") +
                                "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(mb);
    setenv(kCheckerOptions, limited.c_str(), 1);
    kntest::GameRun run = fn(std::string());
    if (old) setenv(kCheckerOptions, kept.c_str(), 1);
    else unsetenv(kCheckerOptions);
    return run;
}

void ExpectReportedFailure(const kntest::GameRun& run) {
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("Memory allocation failed: Attempting to allocate "), std::string::npos) << run.output;
    for (const char* bad : {"terminate called", "ERROR: AddressSanitizer", "runtime error:", "###game_end###0"})
        EXPECT_EQ(run.output.find(bad), std::string::npos) << bad << "\n" << run.output;
}

}  // namespace

// Start-up and load under a limit that the memory pools' pages already
// exceed.
TEST(MemoryShortage, StartUpUnderALimitReportsAndEndsWithOne) {
    const kntest::GameRun run = WithMemoryLimit(kCheckerOptions ? 1 : 32, [](const std::string& limit) {
        return kntest::RunEventGame("    call.i game_end 0\n    popz.v\n", "", "-headless", 120, limit);
    });
    ExpectReportedFailure(run);
}

// A game that asks for a grid far beyond the limit while it runs: the
// allocation fails inside ds_grid_create, which holds the data-structure
// lock; the failure is reported as the script error and the runner ends
// with status 1 instead of hanging.
TEST(MemoryShortage, HugeGridWhileRunningReportsAndEndsWithOne) {
    const kntest::GameRun run = WithMemoryLimit(kCheckerOptions ? 256 : 1024, [](const std::string& limit) {
        return kntest::RunEventGame(
            "    push.i 100000\n    conv.i.v\n    push.i 100000\n    conv.i.v\n"
            "    call.i ds_grid_create 2\n    popz.v\n"
            "    push.s \"grid made\"\n    conv.s.v\n    call.i show_debug_message 1\n    popz.v\n"
            "    call.i game_end 0\n    popz.v\n",
            "", "-headless", 120, limit);
    });
    ExpectReportedFailure(run);
    EXPECT_EQ(run.output.find("grid made"), std::string::npos) << run.output;
}

// Sizes whose cells no allocation could hold (a wrapped int32 gives
// 2147483647 by 2147483647): the same report and end, not an exception out
// of the grid's storage that ends the process through std::terminate.
TEST(MemoryShortage, GridSizesPastAnyAllocationReportAndEndWithOne) {
    const kntest::GameRun run = kntest::RunEventGame(
        "    .call ds_grid_create -2147483649 -2147483649\n    popz.v\n"
        "    push.s \"grid made\"\n    conv.s.v\n    call.i show_debug_message 1\n    popz.v\n"
        "    call.i game_end 0\n    popz.v\n",
        "", "-headless");
    ExpectReportedFailure(run);
    EXPECT_NE(run.output.find("Attempting to allocate 18446744073709551615 bytes"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("grid made"), std::string::npos) << run.output;
}
