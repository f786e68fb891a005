/*
 * Checks how the runner turns its arguments into one command line, parses that line into options
 * and tokens, and starts, closes and restarts games. The CommandLine tests call the parser
 * directly and look at the globals it fills, so they reset g_RunnerOptions afterwards. Most Runner
 * tests start the built program as a child process and judge it by exit status and printed output;
 * one calls Kestrelon_Main in this process with a start-up hook replaced. Tests that need a
 * running game write one first, wait for Run_Start in the output, then close its window.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>

#include "GameWriter_Rooms.h"
#include "HostTestUtil.h"
#include "run/KestrelonM.h"
#include "game/Kestrelon.h"
#include "run/Runner_Load.h"
#include "run/Run_Loop.h"
#include "run/Runner_Init.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace entry_test {

namespace {
const std::string kRunner = std::string(KN_BINARY_DIR) + "/kestrelon";
// A small game that idles in an empty room until its window is closed (a
// file without a header is no game: it ends with status 1). Answers the
// file's size.
size_t WriteIdleGame(const std::string& path) {
    // The project files go beside the game, so the path must contain a slash: for
    // "/tmp/a/game.unx" dir is "/tmp/a".
    const std::string dir = path.substr(0, path.find_last_of('/'));
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the build below reads it.
    std::ofstream(dir + "/idle.asm") << ".code c_idle\n.end\n";
    std::ofstream(dir + "/idle.manifest")
        << "game IdleGame\nwindow 640 480\nsource idle.asm\nroom rm_idle\n  size 64 64\nend\nrooms 0\n";
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(kngw::BuildProjectWithRooms(dir + "/idle.manifest", path, &error)) << error;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return size_t(in.tellg());
}
// A hang guard for the runner under the sanitizers; not a timing check.
constexpr int kGuardSeconds = 120;
}  // namespace

TEST(CommandLine, QuotingAndTheDefaultGame) {
    struct Case {
        std::vector<const char*> args;
        std::string line;
    };
    // The expected lines differ at their end: with a "-game" among the arguments each argument is
    // followed by a blank, the last one too, while the appended default ends without one. The
    // program name in args[0] counts towards the argument count but does not appear in the line.
    const Case cases[] = {
        {{"kestrelon"}, "-game game.unx"},
        {{"kestrelon", "my arg", "b"}, "\"my arg\" b -game game.unx"},
        {{"kestrelon", "tab\there"}, "\"tab\there\" -game game.unx"},
        // A game named on the command line wins over the default.
        {{"kestrelon", "-game", "/x/My Game.unx", "-noerrors"}, "-game \"/x/My Game.unx\" -noerrors "},
        // Only blanks and tabs quote an argument; nothing inside is escaped.
        {{"kestrelon", "a\"b", "c\\d"}, "a\"b c\\d -game game.unx"},
        {{"kestrelon", "-game", "/x/say \"hi\".unx"}, "-game \"/x/say \"hi\".unx\" "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Kestrelon_BuildCommandLine(int(c.args.size()), c.args.data()), c.line);
    // A path with blanks (and a backslash) reads back as given.
    const char* argv[] = {"kestrelon", "-game", "/x/My Game \\ end\\", "-noerrors"};
    // Feeds the built line straight into the parser. The path ends in a backslash just before its
    // closing quote, which would swallow the quote if the parser took backslashes as escapes.
    Runner_ParseOptions(Kestrelon_BuildCommandLine(4, argv).c_str());
    EXPECT_EQ(g_RunnerOptions.gameFile, argv[2]);
    EXPECT_TRUE(g_RunnerOptions.noErrors);
    // A double quote toggles quoting and is dropped, so quotes inside the
    // arguments join and split tokens; a backslash is an ordinary character.
    struct Parse {
        std::vector<const char*> args;
        std::vector<std::string> tokens;
    };
    // In the first case the line starts with a"b c"d: the quote after a opens, so the blank is
    // kept, and the one after c closes, which gives "ab cd". In the second the argument has a
    // blank and is wrapped, giving "a"b c"d": the blank now falls outside quotes and splits the
    // token.
    const Parse parses[] = {
        {{"kestrelon", "a\"b", "c\"d"}, {"ab cd", "-game", "game.unx"}},
        {{"kestrelon", "a\"b c\"d"}, {"ab", "cd", "-game", "game.unx"}},
        {{"kestrelon", "x\\\"y", "z\""}, {"x\\y z", "-game", "game.unx"}},
    };
    for (const Parse& c : parses) {
        Runner_ParseOptions(Kestrelon_BuildCommandLine(int(c.args.size()), c.args.data()).c_str());
        EXPECT_EQ(g_RunnerParameters, c.tokens);
    }
    // The options are global to the test program, so they go back to their defaults for the tests
    // that follow.
    g_RunnerOptions = RunnerOptions();
}

TEST(CommandLine, OptionsAndParameters) {
    Runner_ParseOptions("-debug -game \"/a b/g.unx\" -noerrors tail -game second.unx -debugoutput");
    EXPECT_EQ(g_RunnerOptions.gameFile, "second.unx");  // the last one wins
    EXPECT_TRUE(g_RunnerOptions.debug);
    EXPECT_TRUE(g_RunnerOptions.noErrors);
    EXPECT_TRUE(g_RunnerOptions.debugOutput);
    EXPECT_EQ(g_RunnerOptions.debugOutputFile, "");  // value at the end of the line
    // The parameter list keeps the options as well as the plain words, in order and with the
    // quotes removed, including the first "-game" that lost to the second.
    const std::vector<std::string> params = {"-debug", "-game", "/a b/g.unx", "-noerrors", "tail",
                                             "-game",  "second.unx", "-debugoutput"};
    EXPECT_EQ(g_RunnerParameters, params);

    Runner_ParseOptions("-game g.unx -debug");
    // The parse above left debug true, so a false here also shows that a new parse does not
    // inherit the old value.
    EXPECT_FALSE(g_RunnerOptions.debug);  // after -game it has no effect
    Runner_ParseOptions("-debug -game g.unx");  // a new line: its own "-game" decides
    EXPECT_TRUE(g_RunnerOptions.debug);
    // A 6000-character token must come through whole, with no fixed buffer cutting it short.
    const std::string longToken(6000, 'p');
    Runner_ParseOptions(("-game " + longToken).c_str());
    EXPECT_EQ(g_RunnerOptions.gameFile, longToken);
    // Resetting g_RunnerOptions does not touch g_RunnerParameters, so a short parse first replaces
    // the long token held there.
    Runner_ParseOptions("-game game.unx");
    g_RunnerOptions = RunnerOptions();
}

TEST(CommandLine, RestartArgumentsAreBuiltOnce) {
    g_RunnerRestart = false;
    // Blanks and backslashes in the path survive the rebuilt command line.
    g_RestartGameFile = "/games/My Best Game\\.unx";
    // Turns the pending game file into a full command line, quoted because of its blanks, and
    // raises the restart flag. The parse below must give back the same path.
    Runner_BuildRestartArguments();
    EXPECT_TRUE(g_RunnerRestart);
    EXPECT_EQ(g_RestartCommandLine, "-game \"/games/My Best Game\\.unx\"");
    Runner_ParseOptions(g_RestartCommandLine.c_str());
    EXPECT_EQ(g_RunnerOptions.gameFile, "/games/My Best Game\\.unx");
    g_RunnerRestart = false;
    // The flag is down just as it was before the first call, yet this call must not raise it
    // again: one pending file gives one restart.
    Runner_BuildRestartArguments();  // nothing pending: nothing changes
    EXPECT_FALSE(g_RunnerRestart);
    g_RunnerOptions = RunnerOptions();
}

TEST(Runner, MissingGameGivesTheMessageAndStatusOne) {
    // Either flag alone must let the program end by itself with the message in its output, with
    // nobody there to answer it.
    for (const char* flag : {"-noerrors", "-headless"}) {
        const kntest::RunResult r = kntest::RunProgram({kRunner, "-game", "/nonexistent/zz.unx", flag}, kGuardSeconds);
        EXPECT_FALSE(r.hung) << flag;
        EXPECT_EQ(r.exitCode, 1) << flag << "\n" << r.output;
        EXPECT_NE(r.output.find("Unable to find game!!: /nonexistent/zz.unx"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("CommandLine: -game /nonexistent/zz.unx " + std::string(flag)), std::string::npos)
            << r.output;
    }
}

TEST(Runner, OpensItsWindowAndEndsWhenTheWindowIsClosed) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("runnergame");
    ASSERT_FALSE(dir.empty());
    const std::string game = dir + "/game.unx";
    // The size is kept because the runner prints it in brackets after the file name in its "Loaded
    // File" line, checked below.
    const size_t size = WriteIdleGame(game);
    // The runner looks for options.ini in the game's directory; the DisplayName given here must
    // become the window's caption.
    std::ofstream(dir + "/options.ini") << "[Linux]\nDisplayName=Runner Test\n";
    // This connection belongs to the test, apart from the runner's own. The callback uses it, so
    // it is closed after RunProgram has returned.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    bool closed = false;
    std::string caption;
    const kntest::RunResult r = kntest::RunProgram(
        {kRunner, "-game", game, "-debugoutput", dir + "/debug.txt"}, kGuardSeconds,
        [&](int pid, const std::string& out) {
            // The window is created well before Run_Start is printed, as the list below shows, so
            // finding a window would not prove that the game has started. Returning false leaves
            // the work for a later call with more output.
            if (out.find("Run_Start\n") == std::string::npos) return false;
            const Window w = kntest::FindWindowOfPid(d, pid);
            if (!w) return false;
            char* name = nullptr;
            // Xlib allocates the name and the caller releases it with XFree. The caption is read
            // before the close request, while the window still exists.
            if (XFetchName(d, w, &name) && name) {
                caption = name;
                XFree(name);
            }
            kntest::SendClose(w);
            closed = true;
            return true;
        });
    XCloseDisplay(d);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_TRUE(closed);
    EXPECT_EQ(caption, "Runner Test");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string missing;
    // The start-up steps in the order the runner must print them, from the command line to the
    // closed window. A change in the start-up order has to be made here too.
    const std::vector<std::string> lines = {
        "CommandLine: -game " + game,
        "Create Error Form\n",
        "RunnerLoadGame: " + game + "\n",
        "Checking if INIFile exists at " + dir + "/options.ini\n",
        "INIFile " + dir + "/options.ini Exists, loading....\n",
        "INI DisplayName=Runner Test\n",
        "Loaded File " + game + "(" + std::to_string(size) + ")\n",
        "Get Resolution\n",
        "Create Window\n",
        "Got Doublebuffered Visual!\n",
        "Init Graphics\n",
        "GR_D3D_Init()\n",
        "Background_InitTextures()\n",
        "Sprite_InitTextures()\n",
        "IO Init\n",
        "Process Messages\n",
        "Splash!\n",
        "Start Frame\n",
        "Part Create Textures\n",
        "Debug Init Remote Interface\n",
        "VM Init\n",
        "Create Load Form\n",
        "Do The Work\n",
        "Variable_Global_Init()\n",
        "PrepareGame()\n",
        "Run_Start\n",
        "Window closed\n",
    };
    EXPECT_TRUE(kntest::InOrder(r.output, lines, &missing)) << "missing: " << missing << "\n" << r.output;
}

TEST(Runner, StartUpLinesStaySilentWithoutDebugOutput) {
    // The same failing start as in the test above, but without "-debugoutput": the start-up lines
    // must then be absent, although the exit status is still 1.
    const kntest::RunResult r = kntest::RunProgram({kRunner, "-game", "/nonexistent/q.unx", "-headless"}, kGuardSeconds);
    EXPECT_EQ(r.output.find("Create Error Form"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("RunnerLoadGame:"), std::string::npos) << r.output;
    EXPECT_EQ(r.exitCode, 1);
}

TEST(Runner, AnExitFileRunsOnceAfterTheFirstGame) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("runnerexit");
    ASSERT_FALSE(dir.empty());
    // The second name has a blank, so it survives the restart only if the rebuilt command line
    // quotes it.
    const std::string first = dir + "/first.unx", second = dir + "/second game.unx";
    WriteIdleGame(first);
    WriteIdleGame(second);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    int closes = 0;
    size_t seen = 0;
    // Close each pass's window once its game has started.
    std::function<bool(int, const std::string&)> closer = [&](int pid, const std::string& out) {
        // The output keeps growing over both passes, so the search starts after the last Run_Start
        // already handled; otherwise the first one would be found again.
        const size_t at = out.find("Run_Start\n", seen);
        if (at == std::string::npos) return false;
        const Window w = kntest::FindWindowOfPid(d, pid);
        if (!w) return false;
        kntest::SendClose(w);
        // Moved on only after the close request is sent. If the window was not found yet, the same
        // Run_Start is tried again on the next call.
        seen = at + 1;
        return ++closes == 2;
    };
    const kntest::RunResult r =
        kntest::RunProgram({kRunner, "-game", first, "-exit", second, "-debugoutput", dir + "/dbg.txt"}, kGuardSeconds, closer);
    XCloseDisplay(d);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(closes, 2) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string missing;
    EXPECT_TRUE(kntest::InOrder(r.output, {"Loaded File " + first, "Window closed\n", "Loaded File " + second,
                                           "Window closed\n"},
                                &missing))
        << "missing: " << missing << "\n" << r.output;
    // Exactly one restart: the second pass has no "-exit".
    EXPECT_EQ(r.output.find("Loaded File " + first, r.output.find("Loaded File " + second)), std::string::npos);
}

TEST(Runner, ModuleStartUpFailureEndsWithFailureStatus) {
    // Kestrelon_Main runs inside the test process and may change its working directory, so the
    // directory is noted here and restored below.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const RunnerHooks saved = g_RunnerHooks;
    g_RunnerHooks.initModules = [] { return false; };
    const char* argv[] = {"kestrelon", "-game", "/nonexistent/never.unx", nullptr};
    testing::internal::CaptureStdout();
    const int status = Kestrelon_Main(3, const_cast<char**>(argv));
    const std::string out = testing::internal::GetCapturedStdout();
    // Restored before the assertions, since a failed ASSERT leaves the test at once and would
    // leave the failing hook in place for others.
    g_RunnerHooks = saved;
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(status, 1);
    // It stopped before the game was looked for.
    EXPECT_EQ(out.find("Unable to find game"), std::string::npos) << out;
    g_RunnerOptions = RunnerOptions();
}

namespace {
// A game file whose header (bytecode version 10, window mode 2) gives the
// window size, the project name and the display name.
void WriteHeaderGame(const std::string& path, uint32_t width, uint32_t height, const std::string& project,
                     const std::string& title) {
    // 108 bytes are just enough for the last field, written at 104 to 107. Fields not set below
    // stay zero.
    std::vector<uint8_t> payload(108, 0);
    // Stores a value in little-endian order: 300 is 0x12c and becomes 2c 01 00 00.
    const auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) payload[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    payload[1] = 10;
    // String positions count from the start of the file, so the 16 bytes of headers are added.
    // This must be worked out before the strings are appended: "ProjX" sits at 16 + 108 = 124, and
    // the title at 124 + 5 + 1 = 130.
    const uint32_t projectAt = 16 + uint32_t(payload.size());
    const uint32_t titleAt = projectAt + uint32_t(project.size()) + 1;
    put(40, projectAt);
    put(44, 1);
    put(60, width);
    put(64, height);
    put(68, 0x400);
    put(100, titleAt);
    put(104, 0);  // no rooms
    payload.insert(payload.end(), project.begin(), project.end());
    payload.push_back(0);
    payload.insert(payload.end(), title.begin(), title.end());
    payload.push_back(0);
    while (payload.size() % 4) payload.push_back(0);
    std::vector<uint8_t> file = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'G', 'E', 'N', '8', 0, 0, 0, 0};
    // The outer size also covers the inner tag and size field, hence the 8. With "ProjX" and
    // "Shown Title" the payload is 126 bytes, padded to 128, so the sizes are 136 and 128 and the
    // file has 144 bytes.
    const uint32_t formSize = uint32_t(8 + payload.size()), chunkSize = uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) {
        file[4 + size_t(i)] = uint8_t(formSize >> (8 * i));
        file[12 + size_t(i)] = uint8_t(chunkSize >> (8 * i));
    }
    file.insert(file.end(), payload.begin(), payload.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}
}  // namespace

TEST(Runner, TheHeaderSizesAndNamesTheWindow) {
    KN_REQUIRE_DISPLAY();
    const std::string dir = kntest::MakeScratchDir("runnerheader");
    ASSERT_FALSE(dir.empty());
    const std::string game = dir + "/game.unx";
    // Project name and title differ so that the caption shows which of the two the window uses.
    WriteHeaderGame(game, 300, 200, "ProjX", "Shown Title");
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    std::string caption;
    int width = 0, height = 0;
    const kntest::RunResult r =
        kntest::RunProgram({kRunner, "-game", game}, kGuardSeconds, [&](int pid, const std::string& out) {
            if (out.find("Run_Start\n") == std::string::npos) return false;
            const Window w = kntest::FindWindowOfPid(d, pid);
            if (!w) return false;
            char* name = nullptr;
            if (XFetchName(d, w, &name) && name) {
                caption = name;
                XFree(name);
            }
            XWindowAttributes a;
            // On failure the call returns zero and the sizes stay 0, which then fails the checks
            // below.
            if (XGetWindowAttributes(d, w, &a)) {
                width = a.width;
                height = a.height;
            }
            kntest::SendClose(w);
            return true;
        });
    XCloseDisplay(d);
    EXPECT_FALSE(r.hung) << r.output;
    // The header names no room: the game cannot start one and ends with 1.
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(caption, "Shown Title");
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 200);
    EXPECT_NE(r.output.find("CreateDesktopWindow 300,200\n"), std::string::npos) << r.output;
}

}  // namespace entry_test
