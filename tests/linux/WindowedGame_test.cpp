// Written games played by the runner in a window, as a player meets them:
// the random generator's sequence without randomize(), a termination signal
// while script code never returns, the error box on an uncaught runtime
// error (answered with xdotool), and the game window destroyed by another X
// client.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../common/XGame.h"
#include "HostTestUtil.h"

namespace fs = std::filesystem;
using kntest_x::Print;
using kntest_x::Probe;
using kntest_x::WriteGame;

namespace {

// A hang guard for the runner under the sanitizers; not a timing check.
constexpr int kGuardSeconds = 60;

// The peak size a small game stays under (the address checker's shadow
// memory adds to it in sanitizer builds).
#ifdef KN_SANITIZED
constexpr long kRssBoundKb = 600L * 1024;
#else
constexpr long kRssBoundKb = 300L * 1024;
#endif

const std::string kManifestHead = "game WindowedGame\nwindow 64 64\nspeed 60\nsource game.asm\n";
const std::string kRoom = "room rm_main\n  size 64 64\n  instance obj_main 8 8\nend\nrooms 0\n";

struct Child {
    int exitCode = -1;   // -1 when it did not end by itself
    int signal = 0;      // the signal that ended it, if one did
    bool hung = false;
    long maxRssKb = 0;   // the child's peak resident size
    std::string output;
};

// Runs the runner on dir/game.unx in a window (HOME = dir) while driver acts
// on it; the child is killed when it outlives the guard.
Child RunWindowed(const std::string& dir, std::vector<std::string> extra,
                  const std::function<void(int pid, const std::string& log)>& driver) {
    Child c;
    const std::string log = dir + "/out.txt";
    const pid_t pid = kntest_x::StartRunner(dir, log, extra);
    if (pid < 0) return c;
    if (driver) driver(pid, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardSeconds);
    int status = 0;
    rusage use{};
    for (;;) {
        if (wait4(pid, &status, WNOHANG, &use) == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            c.hung = true;
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &use);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) c.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) c.signal = WTERMSIG(status);
    c.maxRssKb = use.ru_maxrss;
    c.output = kntest::ReadFileText(log);
    return c;
}

std::string BuildGame(const char* tag, const std::string& objectAndRoom, const std::string& source) {
    const std::string dir = kntest::MakeScratchDir(tag);
    if (dir.empty()) return dir;
    std::string err;
    if (!WriteGame(dir, kManifestHead + objectAndRoom, source, &err)) {
        ADD_FAILURE() << err;
        return std::string();
    }
    return dir;
}

size_t Count(const std::string& text, const std::string& item) {
    size_t n = 0;
    for (size_t at = text.find(item); at != std::string::npos; at = text.find(item, at + 1)) ++n;
    return n;
}

}  // namespace

// A game that never calls randomize() gets the generator's sequence for seed
// 0 on every run (values from a Python model of the generator: the first
// three draws are 0.80878257..., 0.90191744..., 0.30293804...).
TEST(WindowedGame, RandomWithoutRandomizeFollowsTheSequenceOfSeedZero) {
    KN_REQUIRE_DISPLAY();
    const std::string draw = kntest_x::Expr("print(floor(random(1000000)))");
    const std::string dir = BuildGame(
        "winrandom", "object obj_main\n  event 0 0 c_create\nend\n" + kRoom,
        ".code c_create\n" + draw + draw + draw + kntest_x::Expr("print(random_get_seed())") +
            "    .call game_end 0\n    popz.v\n.end\n");
    ASSERT_FALSE(dir.empty());
    for (int run = 0; run < 2; ++run) {
        const Child c = RunWindowed(dir, {}, nullptr);
        EXPECT_FALSE(c.hung) << c.output;
        EXPECT_EQ(c.exitCode, 0) << c.output;
        EXPECT_NE(c.output.find("808782|901917|302938|0|"), std::string::npos) << c.output;
    }
    fs::remove_all(dir);
}

// SIGTERM while the game's code never returns to the main loop: the process
// still ends, with the signal's status, and its temporary folder (with a
// folder and a file the game made in it) goes with it.
TEST(WindowedGame, SigtermEndsAGameWhoseCodeNeverReturns) {
    KN_REQUIRE_DISPLAY();
#if defined(__SANITIZE_THREAD__)
    // The thread checker holds a signal back until the thread calls into its
    // run-time, which a game spinning in the interpreter never does.
    GTEST_SKIP() << "signals reach a spinning thread only without the thread checker";
#endif
    const std::string path = "    push.v builtin.temp_directory\n    push.s \"sub/kept.txt\"\n    conv.s.v\n"
                             "    add.v.v\n";
    const std::string dir = BuildGame(
        "winspin", "object obj_main\n  event 0 0 c_create\n  event 3 0 c_step\nend\n" + kRoom,
        ".code c_create\n    push.v builtin.temp_directory\n    push.s \"sub\"\n    conv.s.v\n    add.v.v\n"
        "    call.i directory_create 1\n    popz.v\n" +
            path + "    call.i file_text_open_write 1\n    call.i file_text_close 1\n    popz.v\n" +
            Print("made=") + path +
            "    call.i file_exists 1\n    call.i $PRINT 1\n    popz.v\n.end\n"
            ".code c_step\n" +
            Print("spinning\\n") + "spin:\n    b spin\n.end\n");
    ASSERT_FALSE(dir.empty());
    // The runner's temporary folder is made in a folder of the test's own.
    const std::string tmp = dir + "/tmp";
    fs::create_directories(tmp);
    const char* was = std::getenv("TMPDIR");
    const std::string saved = was ? was : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    bool sent = false;
    const Child c = RunWindowed(dir, {}, [&](int pid, const std::string& log) {
        if (!kntest_x::WaitOutput(log, "spinning\n")) return;
        sent = kill(pid, SIGTERM) == 0;
    });
    if (was) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_TRUE(sent) << c.output;
    EXPECT_FALSE(c.hung) << c.output;
    EXPECT_EQ(c.exitCode, 128 + SIGTERM) << c.output;
    EXPECT_NE(c.output.find("made=1"), std::string::npos) << "the game's file was made: " << c.output;
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
    fs::remove_all(dir);
}

// An uncaught runtime error in a windowed game shows the error box titled
// "Code Error..." with the report and only "Abort" (the error may not go
// on); pressing it ends the game with status 1 and one printed report.
TEST(WindowedGame, AnUncaughtErrorShowsTheErrorBoxAndAbortEndsTheGame) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    const std::string dir = BuildGame("windialog", "object obj_main\n  event 3 0 c_step\nend\n" + kRoom,
                                      ".code c_step\n" + Print("step\\n") +
                                          "    push.i.e 1\n    push.i.e 0\n    div.i.i\n    popz.i\n.end\n");
    ASSERT_FALSE(dir.empty());
    std::string pixels, afterAbort;
    const Child c = RunWindowed(dir, {}, [&](int, const std::string& log) {
        const std::string box = kntest_x::WaitWindow(0, "Code Error...");
        ASSERT_FALSE(box.empty()) << kntest::ReadFileText(log);
        // The box is 800 x 640: its background, the "Abort" button at
        // (30, 590, 100, 40) and, where "Ignore" would be, background.
        pixels = Probe(box, {{5, 5}, {40, 600}, {200, 610}});
        afterAbort = kntest::ReadFileText(log);
        kntest_x::X("mousemove --window " + box + " 80 610 click 1");
    });
    EXPECT_FALSE(c.hung) << c.output;
    EXPECT_EQ(c.exitCode, 1) << c.output;
    EXPECT_EQ(pixels, "224,224,224 192,192,192 224,224,224") << c.output;
    // The game waited on the box: the report is printed once it is answered.
    EXPECT_EQ(afterAbort.find("ERROR!!! :: "), std::string::npos) << afterAbort;
    EXPECT_EQ(Count(c.output, "ERROR!!! :: "), 1u) << c.output;
    EXPECT_NE(c.output.find("DoDiv :: Divide by zero"), std::string::npos) << c.output;
    fs::remove_all(dir);
}

// Headless runs and runs with "-noerrors" never wait on a box: the report is
// printed and the game ends with 1.
TEST(WindowedGame, WithoutAnAnswerableBoxTheErrorIsPrintedAndEndsTheGame) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = BuildGame("winnobox", "object obj_main\n  event 3 0 c_step\nend\n" + kRoom,
                                      ".code c_step\n    push.i.e 1\n    push.i.e 0\n    div.i.i\n    popz.i\n.end\n");
    ASSERT_FALSE(dir.empty());
    for (const char* flag : {"-headless", "-noerrors"}) {
        const Child c = RunWindowed(dir, {flag}, nullptr);
        EXPECT_FALSE(c.hung) << flag << "\n" << c.output;
        EXPECT_EQ(c.exitCode, 1) << flag << "\n" << c.output;
        EXPECT_EQ(Count(c.output, "ERROR!!! :: "), 1u) << flag << "\n" << c.output;
    }
    fs::remove_all(dir);
}

// The game window destroyed by another X client: the runner stops drawing at
// once and leaves through the ordinary end (status 0, its clean-up event
// runs) after at most a frame or two, without growing.
TEST(WindowedGame, AWindowDestroyedByAnotherClientEndsTheGame) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = BuildGame(
        "windestroy", "object obj_main\n  event 3 0 c_step\n  event 8 0 c_draw\n  event 12 0 c_cleanup\nend\n" + kRoom,
        ".code c_step\n" + Print("step\\n") + ".end\n.code c_draw\n    .call draw_clear 255\n    popz.v\n.end\n" +
            ".code c_cleanup\n" + Print("cleanup\\n") + ".end\n");
    ASSERT_FALSE(dir.empty());
    size_t stepsBefore = 0;
    bool destroyed = false;
    const Child c = RunWindowed(dir, {}, [&](int pid, const std::string& log) {
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        Window w = 0;
        ASSERT_TRUE(kntest::WaitFor([&] { return (w = kntest::FindWindowOfPid(d, pid)) != 0; }, {}, 3000));
        ASSERT_TRUE(kntest_x::WaitOutput(log, "step\n", 3));
        stepsBefore = Count(kntest::ReadFileText(log), "step\n");
        XDestroyWindow(d, w);
        XSync(d, False);
        destroyed = true;
        XCloseDisplay(d);
    });
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(c.hung) << c.output;
    EXPECT_EQ(c.exitCode, 0) << c.output;
    EXPECT_NE(c.output.find("Window closed\n"), std::string::npos) << c.output;
    EXPECT_NE(c.output.find("cleanup\n"), std::string::npos) << c.output;
    // Frames that ran after the destruction: the one under way and the one
    // whose events bring the news.
    EXPECT_LE(Count(c.output, "step\n"), stepsBefore + 2) << c.output;
    EXPECT_LT(c.maxRssKb, kRssBoundKb) << c.output;
    fs::remove_all(dir);
}
