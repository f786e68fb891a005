// Start-up leaves nothing unset: the runner, started on a written game as
// the executable always is, walks its list of every hook table, function
// pointer and flag that start-up sets (KN_STARTUP_CHECK asks it to print
// the result) and finds each one in place, for a version-2 game with views
// and for a version-1 game.
#include <cstdarg>

#include "../common/CaptureConsole.h"
#include "../common/XGame.h"
#include "core/MemoryManager.h"
#include "run/Runner_Init.h"
#include "run/Runner_StartupHooks.h"

namespace {
using namespace kntest_x;

TEST(StartupCheck, EveryHookAndFlagIsSetAfterStartUp) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    const std::string source = ".code c_step\n    .call game_end\n    popz.v\n.end\n";
    for (const char* extra : {"", "major 1\n", "flags 16\n"}) {
        SCOPED_TRACE(extra);
        const std::string manifest = std::string("game Check\n") + extra +
                                     "window 320 240\nsource game.asm\n"
                                     "object oC\n  event 3 0 c_step\nend\n"
                                     "room rm\n  views\n  view 0 0 0 320 240 0 0 320 240\n"
                                     "  layer Instances 0 instances\n  instance oC 0 0\nend\nrooms 0\n";
        const std::string dir = kntest::HarnessScratchDir();
        std::string err;
        ASSERT_TRUE(WriteGame(dir, manifest, source, &err)) << err;
        setenv("KN_STARTUP_CHECK", "1", 1);
        const GameRun run = RunGame(dir, {}, nullptr);
        unsetenv("KN_STARTUP_CHECK");
        EXPECT_TRUE(run.finished) << run.output;
        EXPECT_EQ(run.output.find("startup check: unset"), std::string::npos) << run.output;
        const size_t at = run.output.rfind("startup check: ");
        ASSERT_NE(at, std::string::npos) << run.output;
        int set = -1, total = -2;
        ASSERT_EQ(std::sscanf(run.output.c_str() + at, "startup check: %d of %d set", &set, &total), 2);
        EXPECT_EQ(set, total);
        EXPECT_GT(total, 50);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

// The options file beside the game reaches the runner's own reader of its
// "Linux" keys (after the host's): a debugger address is taken and told.
TEST(StartupCheck, OptionsFileKeysOfTheRunnerAreRead) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    const std::string dir = kntest::HarnessScratchDir();
    std::string err;
    ASSERT_TRUE(WriteGame(dir,
                          "game Options\nwindow 320 240\nsource game.asm\nobject oC\n  event 3 0 c_step\nend\n"
                          "room rm\n  layer Instances 0 instances\n  instance oC 0 0\nend\nrooms 0\n",
                          ".code c_step\n    .call game_end\n    popz.v\n.end\n", &err))
        << err;
    std::ofstream(dir + "/options.ini") << "[Linux]\ndebugIP=somehost\n";
    const GameRun run = RunGame(dir, {}, nullptr);
    EXPECT_TRUE(run.finished) << run.output;
    EXPECT_NE(run.output.find("debugIP=somehost Port=0\n"), std::string::npos) << run.output;
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

namespace {

std::vector<std::string> g_raised;
void RecordRaise(const char* format, ...) {
    char buf[1100];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_raised.push_back(buf);
}

// The error callback that module start-up installs reaches the memory
// manager too: a failed allocation hands its message to it (the runner's
// callback raises it as a script error) instead of returning null silently.
TEST(StartupCheck, FailedAllocationReachesTheInstalledErrorCallback) {
    MemoryManager::Init();
    Runner_InstallInitHooks();
    ASSERT_NE(g_ModuleInitHooks.installErrorCallback, nullptr);
    g_ModuleInitHooks.installErrorCallback(RecordRaise);
    kntest::CaptureConsole console;
    tagIConsole* const saved = g_pConsole;
    g_pConsole = &console;
    EXPECT_EQ(KN_ALLOC(size_t(1) << 50), nullptr);
    g_pConsole = saved;
    g_ModuleInitHooks.installErrorCallback(Runner_ErrorCallback);
    ASSERT_EQ(g_raised.size(), 1u);
    EXPECT_EQ(g_raised[0], "Memory allocation failed: Attempting to allocate 1125899906842624 bytes\n");
}

}  // namespace
