// Every way a game ends, run on the real executable as a child with a hang
// guard: a runtime error in an event or in code run outside events gives one
// report naming where it happened (with the line from the debug side file)
// and status 1; the unhandled-exception handler's answer becomes the status;
// game_end's code is the status; SIGTERM ends a running game through the
// ordinary shutdown; the X server going away ends it with status 1; a game that cannot load or start ends with status 1;
// called scripts give 0 off their end and undefined by exit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GameWriter_Rooms.h"
#include "HostTestUtil.h"
#include "game/Event.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace endings_test {

namespace fs = std::filesystem;

namespace {

const std::string kRunner = std::string(KN_BINARY_DIR) + "/kestrelon";
// A hang guard for the runner under the sanitizers; not a timing check.
constexpr int kGuardSeconds = 90;

std::string Print(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}
const std::string kDivideByZero = "    push.i.e 1\n    push.i.e 0\n    div.i.i\n    popz.i\n";

// Writes manifest and source into a fresh folder and builds game.unx (and its
// debug side file) there; empty on failure.
std::string BuildGame(const char* tag, const std::string& manifest, const std::string& source) {
    const std::string dir = kntest::MakeScratchDir(tag);
    if (dir.empty()) return dir;
    std::ofstream(dir + "/manifest") << "game EndingGame\nwindow 64 64\nsource game.asm\n" << manifest;
    std::ofstream(dir + "/game.asm") << source;
    std::string error;
    if (!kngw::BuildProjectWithRooms(dir + "/manifest", dir + "/game.unx", &error)) {
        ADD_FAILURE() << error;
        return std::string();
    }
    return dir;
}

size_t Count(const std::string& text, const std::string& item) {
    size_t n = 0;
    for (size_t at = text.find(item); at != std::string::npos; at = text.find(item, at + 1)) ++n;
    return n;
}

// Every ending also stops and joins each thread the runner started before
// the process leaves (sanitizer builds list any thread still there).
kntest::RunResult RunGame(const std::string& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kRunner, "-game", dir + "/game.unx", "-headless"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    kntest::RunResult r = kntest::RunProgram(argv, kGuardSeconds);
    EXPECT_EQ(r.output.find("thread still running at exit"), std::string::npos) << r.output;
    return r;
}

// A room with one instance of obj_a.
const char* kRoom = "room rm_first\n  size 64 64\n  instance obj_a 10 10\nend\nrooms 0\n";

}  // namespace

// A runtime error in an event: one report whose head names the event and the
// object that ran it, the line of the failing instruction with its text, and
// status 1 well inside the guard.
TEST(Endings, AnErrorInAnEventNamesTheEventAndObjectAndEndsWithOne) {
    KN_REQUIRE_DISPLAY();
    struct Case {
        int type, subtype;
        int line;  // of the failing division in the unit's source
    };
    const Case cases[] = {{0, 0, 8}, {3, 0, 8}, {8, 0, 8}};
    for (const Case& c : cases) {
        const std::string unit = "c_event";
        const std::string manifest = "object obj_a\n  event " + std::to_string(c.type) + " " +
                                     std::to_string(c.subtype) + " c_event\nend\n" + kRoom;
        const std::string dir = BuildGame("endevent", manifest, ".code c_event\n" + Print("ran\\n") + kDivideByZero + ".end\n");
        ASSERT_FALSE(dir.empty());
        const kntest::RunResult r = RunGame(dir);
        const std::string event = Event_GetDescription(c.type, c.subtype);
        EXPECT_FALSE(r.hung) << event << "\n" << r.output;
        EXPECT_EQ(r.exitCode, 1) << event << "\n" << r.output;
        EXPECT_EQ(Count(r.output, "ERROR!!! :: "), 1u) << event << "\n" << r.output;
        EXPECT_NE(r.output.find("ERROR in\naction number 1\nof " + event + "\nfor object obj_a:\n\n\nDoDiv :: Divide by zero"),
                  std::string::npos)
            << event << "\n" << r.output;
        EXPECT_NE(r.output.find(" at c_event (line " + std::to_string(c.line) + ") -     div.i.i\n"), std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("terminate called"), std::string::npos) << r.output;
        fs::remove_all(dir);
    }
}

// Code run outside any event: each error gets the standard report and the
// unhandled path (status 1), never an abort.
TEST(Endings, AnErrorOutsideEventsGetsTheReportAndStatusOne) {
    KN_REQUIRE_DISPLAY();
    const std::string boom = ".code c_boom\n" + Print("boom runs\\n") + kDivideByZero + ".end\n";
    const std::string step = ".code c_step\n" + Print("step\\n") + "    call.i game_end 0\n    popz.v\n.end\n";
    struct Case {
        const char* name;
        std::string manifest;
        std::string source;
        std::string head;  // expected in the report
    };
    const Case cases[] = {
        {"global init", "glob c_boom\nobject obj_a\nend\n" + std::string(kRoom), boom, "DoDiv :: Divide by zero"},
        {"room creation code", "object obj_a\nend\nroom rm_first\n  size 64 64\n  code c_boom\nend\nrooms 0\n", boom,
         "FATAL ERROR in Room Creation Code for room rm_first\n\n\nDoDiv :: Divide by zero"},
        {"instance creation code",
         "object obj_a\nend\nroom rm_first\n  size 64 64\n  instance obj_a 1 1 code c_boom\nend\nrooms 0\n", boom,
         "DoDiv :: Divide by zero"},
        {"game end code", "gameend c_boom\nobject obj_a\n  event 3 0 c_step\nend\n" + std::string(kRoom), boom + step,
         "DoDiv :: Divide by zero"},
        {"extension init not among its functions",
         "extension Broken 1.0\n  file libknnothing.so init missing_init\nend\nobject obj_a\nend\n" +
             std::string(kRoom),
         boom, "Could not locate initialization function missing_init"},
    };
    for (const Case& c : cases) {
        const std::string dir = BuildGame("endsite", c.manifest, c.source);
        ASSERT_FALSE(dir.empty()) << c.name;
        const kntest::RunResult r = RunGame(dir);
        EXPECT_FALSE(r.hung) << c.name << "\n" << r.output;
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.output;
        EXPECT_EQ(Count(r.output, "ERROR!!! :: "), 1u) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.head), std::string::npos) << c.name << "\n" << r.output;
        EXPECT_EQ(r.output.find("terminate called"), std::string::npos) << c.name << "\n" << r.output;
        fs::remove_all(dir);
    }
}

// The game's unhandled-exception handler answers the exit status; game_end's
// code is the status of an ordinary end.
TEST(Endings, TheHandlersAnswerAndGameEndsCodeBecomeTheStatus) {
    KN_REQUIRE_DISPLAY();
    const std::string handler = ".code knl_Script_on_error args=1 script\n" + Print("handler\\n") +
                                "    push.i.e 3\n    conv.i.v\n    ret.v\n.end\n";
    const std::string install = ".code c_init\n    push.i 100000\n    conv.i.v\n"
                                "    call.i exception_unhandled_handler 1\n    popz.v\n.end\n";
    const std::string dir = BuildGame("endhandler", "glob c_init\nobject obj_a\n  event 3 0 c_boom\nend\n" + std::string(kRoom),
                                      handler + install + ".code c_boom\n" + kDivideByZero + ".end\n");
    ASSERT_FALSE(dir.empty());
    const kntest::RunResult r = RunGame(dir);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 3) << r.output;
    EXPECT_EQ(Count(r.output, "handler\n"), 1u) << r.output;
    EXPECT_EQ(r.output.find("ERROR!!! :: "), std::string::npos) << "the handler took the error\n" << r.output;
    fs::remove_all(dir);

    const std::string ended = BuildGame(
        "endcode", "object obj_a\n  event 3 0 c_step\nend\n" + std::string(kRoom),
        ".code c_step\n    push.i.e 7\n    conv.i.v\n    call.i game_end 1\n    popz.v\n.end\n");
    ASSERT_FALSE(ended.empty());
    const kntest::RunResult e = RunGame(ended);
    EXPECT_FALSE(e.hung) << e.output;
    EXPECT_EQ(e.exitCode, 7) << e.output;
    EXPECT_NE(e.output.find("###game_end###7\n"), std::string::npos) << e.output;
    fs::remove_all(ended);
}

// SIGTERM while the game runs: the game ends the ordinary way (its room ends,
// the shutdown runs) and the status tells the signal.
TEST(Endings, SigtermEndsARunningGameThroughTheOrdinaryShutdown) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = BuildGame("endsignal", "object obj_a\n  event 3 0 c_step\n  event 12 0 c_cleanup\nend\n" +
                                                        std::string(kRoom),
                                      ".code c_step\n" + Print("step\\n") + ".end\n.code c_cleanup\n" +
                                          Print("cleanup\\n") + ".end\n");
    ASSERT_FALSE(dir.empty());
    bool sent = false;
    const kntest::RunResult r = kntest::RunProgram(
        {kRunner, "-game", dir + "/game.unx", "-headless"}, kGuardSeconds, [&](int pid, const std::string& out) {
            if (Count(out, "step\n") < 3) return false;
            sent = kill(pid, SIGTERM) == 0;
            return true;
        });
    EXPECT_TRUE(sent) << r.output;
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.output;
    EXPECT_EQ(r.output.find("thread still running at exit"), std::string::npos) << r.output;
    std::string missing;
    EXPECT_TRUE(kntest::InOrder(r.output, {"step\n", "Signal 15 received, ending the game\n", "cleanup\n"}, &missing))
        << "missing: " << missing << "\n" << r.output;
    fs::remove_all(dir);
}

// The X server going away under a running game (its own server here, ended
// while the game runs) ends the game with status 1 and says why, in bounded
// time, and leaves no temporary folder behind. The process used to hang in
// its teardown instead, waiting on the collector thread.
TEST(Endings, LosingTheXServerEndsTheGameWithOne) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = BuildGame("endxgone", "object obj_a\n  event 3 0 c_step\nend\n" + std::string(kRoom),
                                      ".code c_step\n" + Print("step\\n") + ".end\n");
    ASSERT_FALSE(dir.empty());
    const std::string tmp = dir + "/tmp";
    ASSERT_TRUE(fs::create_directories(tmp));
    // A server of the test's own: it names its display on the pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t server = fork();
    if (server == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(server, 0);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "the test's own X server did not start";
    const char* savedDisplay = std::getenv("DISPLAY");
    const std::string display = savedDisplay ? savedDisplay : "";
    const char* savedTmp = std::getenv("TMPDIR");
    const std::string tmpdir = savedTmp ? savedTmp : "";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    bool ended = false;
    const kntest::RunResult r = kntest::RunProgram(
        {kRunner, "-game", dir + "/game.unx", "-noaudio"}, kGuardSeconds, [&](int, const std::string& out) {
            if (Count(out, "step\n") < 3) return false;
            ended = kill(server, SIGTERM) == 0;
            return true;
        });
    setenv("DISPLAY", display.c_str(), 1);
    if (savedTmp) setenv("TMPDIR", tmpdir.c_str(), 1);
    else unsetenv("TMPDIR");
    if (!ended) kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    EXPECT_TRUE(ended) << r.output;
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("The connection to the X display is lost; ending the game\n"), std::string::npos)
        << r.output;
    EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary folder was left behind";
    fs::remove_all(dir);
}

// Files that cannot be loaded or started end with status 1 and a message,
// and no temporary folder is left behind by any ending.
TEST(Endings, BadGamesEndWithOneAndLeaveNoTemporaryFolder) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("endbad");
    ASSERT_FALSE(dir.empty());
    const std::string tmp = dir + "/tmp";
    ASSERT_TRUE(fs::create_directories(tmp));
    std::ofstream(dir + "/header_only.unx", std::ios::binary).write("FORM\0\0\0\0", 8);
    // A game whose room list names a room that does not exist.
    const std::string noRoom = BuildGame("endnoroom", "object obj_a\nend\nrooms 5\n", ".code c_x\n.end\n");
    ASSERT_FALSE(noRoom.empty());
    struct Case {
        std::string game;
        std::string message;
    };
    const Case cases[] = {
        {dir + "/header_only.unx", "Failed to load the game: the file has no header chunk"},
        {noRoom + "/game.unx", "Unexisting room number"},
        {dir + "/missing.unx", "Unable to find game!!"},
    };
    const char* saved = std::getenv("TMPDIR");
    const std::string savedTmp = saved ? saved : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    for (const Case& c : cases) {
        const kntest::RunResult r = kntest::RunProgram({kRunner, "-game", c.game, "-headless"}, kGuardSeconds);
        EXPECT_FALSE(r.hung) << c.game << "\n" << r.output;
        EXPECT_EQ(r.exitCode, 1) << c.game << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.game << "\n" << r.output;
        EXPECT_TRUE(fs::is_empty(tmp)) << c.game << ": a temporary folder was left behind";
    }
    if (saved) setenv("TMPDIR", savedTmp.c_str(), 1);
    else unsetenv("TMPDIR");
    fs::remove_all(noRoom);
    fs::remove_all(dir);
}

// A relative "-game" path means the caller's folder (the runner moves to its
// own folder first), as the README's example is typed; a path holding a
// double quote is found as well.
TEST(Endings, ARelativeGamePathMeansTheCallersFolder) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = BuildGame("endrelative", "object obj_a\n  event 3 0 c_step\nend\n" + std::string(kRoom),
                                      ".code c_step\n" + Print("relative step\\n") +
                                          "    call.i game_end 0\n    popz.v\n.end\n");
    ASSERT_FALSE(dir.empty());
    fs::create_directories(dir + "/sub dir");
    fs::copy_file(dir + "/game.unx", dir + "/sub dir/my \"quoted\" game.unx");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const kntest::RunResult plain = kntest::RunProgram({kRunner, "-game", "game.unx", "-headless"}, kGuardSeconds);
    const kntest::RunResult quoted =
        kntest::RunProgram({kRunner, "-game", "sub dir/my \"quoted\" game.unx", "-headless"}, kGuardSeconds);
    ASSERT_EQ(chdir(cwd), 0);
    for (const kntest::RunResult* r : {&plain, &quoted}) {
        EXPECT_FALSE(r->hung) << r->output;
        EXPECT_EQ(r->exitCode, 0) << r->output;
        EXPECT_NE(r->output.find("relative step\n"), std::string::npos) << r->output;
    }
    fs::remove_all(dir);
}

// A FIFO named as the game or lying where options.ini is read would block
// the runner forever: only regular files are opened, and it says why.
TEST(Endings, InputsThatWouldBlockAreRefused) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = BuildGame("endfifo", "object obj_a\n  event 3 0 c_step\nend\n" + std::string(kRoom),
                                      ".code c_step\n" + Print("fifo step\\n") + "    call.i game_end 0\n    popz.v\n.end\n");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkfifo((dir + "/pipe.unx").c_str(), 0600), 0);
    const kntest::RunResult game = kntest::RunProgram({kRunner, "-game", dir + "/pipe.unx", "-headless"}, kGuardSeconds);
    EXPECT_FALSE(game.hung) << game.output;
    EXPECT_EQ(game.exitCode, 1) << game.output;
    EXPECT_NE(game.output.find("Not reading " + dir + "/pipe.unx: it is not a regular file"), std::string::npos)
        << game.output;
    ASSERT_EQ(mkfifo((dir + "/options.ini").c_str(), 0600), 0);
    const kntest::RunResult ini = RunGame(dir);
    EXPECT_FALSE(ini.hung) << ini.output;
    EXPECT_EQ(ini.exitCode, 0) << ini.output;
    EXPECT_NE(ini.output.find("fifo step\n"), std::string::npos) << ini.output;
    fs::remove_all(dir);
}

// In a running game a called script that runs off its end returns the real
// 0 and one that leaves by exit returns undefined; reading an argument that
// was not passed gives undefined, writing one is the script error, here
// uncaught (status 1).
TEST(Endings, ScriptResultsAndMissingArgumentsInARunningGame) {
    KN_REQUIRE_DISPLAY();
    const std::string show = "    call.i $PRINT 1\n    popz.v\n" + Print("|");
    const std::string dir = BuildGame(
        "endscript", "object obj_a\n  event 0 0 c_create\nend\n" + std::string(kRoom),
        ".code knl_Script_noret args=0 script\n    push.i.e 5\n    popz.i\n.end\n"
        ".code knl_Script_exits args=0 script\n    exit.i\n.end\n"
        ".code knl_Script_reads args=1 script\n    push.v arg.argument3\n    ret.v\n.end\n"
        ".code knl_Script_writes args=1 script\n    push.i.e 4\n    conv.i.v\n    pop.v.v arg.argument3\n"
        "    push.i.e 0\n    conv.i.v\n    ret.v\n.end\n"
        ".code c_create\n    call.i noret 0\n" + show + "    call.i exits 0\n" + show +
            "    push.i.e 1\n    conv.i.v\n    call.i reads 1\n" + show +
            "    push.i.e 1\n    conv.i.v\n    call.i writes 1\n" + show + ".end\n");
    ASSERT_FALSE(dir.empty());
    const kntest::RunResult r = RunGame(dir);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("0|undefined|undefined|ERROR!!! :: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("illegal access of argument, argument is not provided to script"), std::string::npos)
        << r.output;
    fs::remove_all(dir);
}

// Script code run for a timeline moment, a time source's callback and an
// asynchronous event: one report (a moment's names the timeline and the
// moment, an event's the event and object), the failing line of the called
// script, status 1.
TEST(Endings, AnErrorInATimelineMomentTimeSourceCallbackOrAsyncEventIsReportedOnce) {
    KN_REQUIRE_DISPLAY();
    const std::string boom = ".code knl_Script_boom args=0 script\n" + Print("boom runs\\n") + kDivideByZero + ".end\n";
    struct Case {
        const char* name;
        std::string manifest;
        std::string create;
        std::string head;
        std::string events = "";
    };
    const Case cases[] = {
        {"timeline moment", "timeline tl_boom\n  moment 2 c_moment\nend\n",
         "    push.i.e 0\n    conv.i.v\n    pop.v.v self.timeline_index\n"
         "    push.i.e 1\n    conv.i.v\n    pop.v.v self.timeline_running\n",
         "ERROR in\naction number 1\nat time step2\nof time line tl_boom:\n\n\nDoDiv :: Divide by zero"},
        // A game time source of one frame calling the script (100000). It
        // runs outside any event, with the global object as self.
        {"time source callback", "",
         "    push.i 100000\n    conv.i.v\n    push.i.e 1\n    conv.i.v\n    push.i.e 1\n    conv.i.v\n"
         "    push.i.e 1\n    conv.i.v\n    call.i time_source_create 4\n    call.i time_source_start 1\n    popz.v\n",
         "DoDiv :: Divide by zero"},
        // A map posted as an HTTP event (subtype 62): its Other event runs
        // the script.
        {"async event", "",
         "    call.i ds_map_create 0\n    pop.v.v self.m\n    push.v self.m\n    push.i.e 62\n    conv.i.v\n"
         "    call.i event_perform_async 2\n    popz.v\n",
         "ERROR in\naction number 1\nof " + std::string(Event_GetDescription(7, 62)) +
             "\nfor object obj_a:\n\n\nDoDiv :: Divide by zero",
         "  event 7 62 c_moment\n"},
    };
    for (const Case& c : cases) {
        const std::string manifest = c.manifest + "object obj_a\n  event 0 0 c_create\n" + c.events + "end\n" + kRoom;
        const std::string dir = BuildGame("endcallback", manifest,
                                          boom + ".code c_moment\n" + Print("moment\\n") + "    call.i boom 0\n    popz.v\n.end\n" +
                                              ".code c_create\n" + c.create + ".end\n");
        ASSERT_FALSE(dir.empty()) << c.name;
        const kntest::RunResult r = RunGame(dir);
        EXPECT_FALSE(r.hung) << c.name << "\n" << r.output;
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.output;
        EXPECT_EQ(Count(r.output, "ERROR!!! :: "), 1u) << c.name << "\n" << r.output;
        EXPECT_EQ(Count(r.output, "boom runs\n"), 1u) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.head), std::string::npos) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(" at knl_Script_boom (line 8) -     div.i.i\n"), std::string::npos)
            << c.name << "\n" << r.output;
        EXPECT_EQ(r.output.find("terminate called"), std::string::npos) << c.name << "\n" << r.output;
        fs::remove_all(dir);
    }
}

}  // namespace endings_test
