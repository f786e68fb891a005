// Written games with the debugger switched on, run as children: a Python
// debugger client on loopback logs in, reads the game data, sets
// breakpoints (refused ones too), pauses, evaluates a watch, steps,
// resumes, quits and disconnects while paused; five busy ports make the
// server give up and the game run on without it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../net/NetTestUtil.h"
#include "KnAsm.h"
#include "graphics/RenderStateManager.h"

namespace {

std::string Hex(const std::vector<uint32_t>& words) {
    std::string out;
    char t[3];
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) {
            std::snprintf(t, sizeof t, "%02x", (w >> (8 * i)) & 0xff);
            out += t;
        }
    return out;
}

knasm::AsmCode Assemble(const std::string& body) {
    knasm::AsmModule m;
    std::string err;
    EXPECT_TRUE(knasm::Assemble(".code expr\n" + body + "\n.end\n", &m, &err)) << err;
    return m.codes.empty() ? knasm::AsmCode() : m.codes[0];
}

const char* kManifest =
    "game DbgGame\nwindow 64 64\nspeed 60\ndebugger on\nsource game.asm\n"
    "object obj_dbg\n  event 0 0 dbg_create\n  event 3 0 dbg_step\n  event 3 2 dbg_endstep\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_dbg 0 0\nend\nrooms 0\n";

// Writes the game with its debugger port set in the header and runs it as a
// child with a timeout.
kntest::GameRun RunDebugGame(const std::string& source, int port, const std::string& extraArgs, int timeoutSeconds,
                             const char* manifest = kManifest) {
    kntest::GameRun run;
    const std::string dir = kntest::HarnessScratchDir();
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::vector<kngw::RoomDef> rooms;
    std::string rest, err;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, &err) || !kngw::ParseManifest(rest, dir, &p, &err) ||
        !kngw::WriteGame(p, &img, &err) || !kngw::AppendRoomChunk(rooms, p, &img, &err)) {
        run.error = "writer: " + err;
        return run;
    }
    // The header chunk's payload: its debugger port is at byte 124.
    const uint8_t tag[4] = {'G', 'E', 'N', '8'};
    const auto at = std::search(img.begin(), img.end(), tag, tag + 4);
    if (at == img.end() || size_t(img.end() - at) < 8 + 128) {
        run.error = "no header chunk";
        return run;
    }
    const uint32_t word = uint32_t(port);
    std::memcpy(&*at + 8 + 124, &word, 4);
    const std::string game = dir + "/game.unx";
    std::ofstream(game, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    const std::string log = dir + "/output.txt";
    const std::string cmd = "timeout -k 5 " + std::to_string(timeoutSeconds) + " '" + KN_BINARY_DIR +
                            "/kestrelon' -game '" + game + "' " + extraArgs + " </dev/null >'" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    run.output = ss.str();
    if (WIFEXITED(rc)) {
        run.exitCode = WEXITSTATUS(rc);
        if (run.exitCode == 124 || run.exitCode == 137) {
            run.timedOut = true;
            run.exitCode = -1;
        }
    }
    return run;
}

// x counts the steps from 5; the game ends when it reaches 250.
const char* kGame = R"(
.code dbg_create
    push.i.e 5
    conv.i.v
    pop.v.v self.x
.end
.code dbg_step
    push.v self.x
    push.i.e 1
    add.i.v
    pop.v.v self.x
.end
.code dbg_endstep
    push.v self.x
    push.i.e 250
    set.i.v ge
    bf keep
    .call game_end
    popz.v
keep:
.end
)";

// The client as a child whose standard output goes to a file; a scenario
// other than the main walk is named first ("--NAME").
struct Client {
    pid_t pid = -1;
    std::string out;
    explicit Client(const std::vector<std::string>& args) {
        out = kntest::HarnessScratchDir() + "/client.txt";
        pid = fork();
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            const std::string script = std::string(KN_SOURCE_DIR) + "/tests/debug/debug_client.py";
            argv.push_back(const_cast<char*>("timeout"));
            argv.push_back(const_cast<char*>("40"));
            argv.push_back(const_cast<char*>("python3"));
            argv.push_back(const_cast<char*>(script.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("timeout", argv.data());
            _exit(127);
        }
    }
    std::string Finish() {
        if (pid > 0) waitpid(pid, nullptr, 0);
        std::stringstream ss;
        ss << std::ifstream(out).rdbuf();
        return ss.str();
    }
};

bool HavePython() { return std::system("python3 -c 'import struct' >/dev/null 2>&1") == 0; }

TEST(DebugLink, ClientBreaksInspectsStepsAndLeaves) {
    if (!HavePython()) {
        if (std::getenv("CI")) FAIL() << "python3 is needed for the debugger client";
        GTEST_SKIP() << "no python3";
    }
    const int port = kntest::FreePort(SOCK_STREAM);
    const knasm::AsmCode watch = Assemble("push.v self.x\npush.i.e 1\nadd.i.v\nret.v");
    const knasm::AsmCode falseCond = Assemble("push.i.e 0\nconv.i.v\nret.v");
    const knasm::AsmCode errorCond = Assemble("push.i.e 1\npush.i.e 0\ndiv.i.i\nconv.i.v\nret.v");
    ASSERT_FALSE(watch.relocs.empty());
    Client client({std::to_string(port), Hex(watch.words), std::to_string(watch.relocs[0].insnOffset),
                   Hex(falseCond.words), Hex(errorCond.words)});
    const kntest::GameRun run = RunDebugGame(kGame, port, "", 120);
    const std::string out = client.Finish();
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out << run.output;
    for (const char* check :
         {"ok connect-string", "ok login", "ok loopback-only", "ok empty-reply", "ok game-data", "ok batch",
          "ok truncated-ignored", "ok refused-addresses-no-pause", "ok false-condition-passes",
          "ok error-condition-pauses", "ok break-position", "ok watch", "ok watch-bad-site", "ok step-over-pauses",
          "ok step-over-moves", "ok resume", "ok plain-breakpoint-pauses", "done"})
        EXPECT_NE(out.find(std::string(check) + "\n"), std::string::npos) << check << "\n" << out << run.output;
    EXPECT_NE(run.output.find("[DbgServer]" + std::to_string(port) + "\n"), std::string::npos) << run.output;
    // The wait holds script preparation, once the game's set-up before it is done.
    const size_t wait = run.output.find("Waiting for debugger to connect...\n");
    EXPECT_NE(wait, std::string::npos) << run.output;
    EXPECT_LT(run.output.find("Script_Prepare() \n"), wait) << run.output;
    EXPECT_NE(run.output.find("refused: not an instruction of a loaded code block"), std::string::npos) << run.output;
    // Quit, then the disconnect while paused resumes the game and drops the server.
    const size_t quit = run.output.find("Got Debugger quit command\n");
    const size_t gone = run.output.find("Debugger disconnected\n");
    const size_t killed = run.output.find("Killing debug server\n");
    ASSERT_NE(quit, std::string::npos) << run.output;
    ASSERT_NE(gone, std::string::npos) << run.output;
    ASSERT_NE(killed, std::string::npos) << run.output;
    EXPECT_LT(quit, gone);
    EXPECT_LT(gone, killed);
}

// Runs the game with the client walking the named scenario; answers the
// client's output.
std::string RunScenario(const std::vector<std::string>& clientArgs, const std::string& source, int port,
                        kntest::GameRun* run, const char* manifest = kManifest) {
    Client client(clientArgs);
    *run = RunDebugGame(source, port, "", 40, manifest);
    return client.Finish();
}

void ExpectChecks(const std::string& out, const std::string& game, std::initializer_list<const char*> checks) {
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out << game;
    for (const char* check : checks)
        EXPECT_NE(out.find(std::string(check) + "\n"), std::string::npos) << check << "\n" << out << game;
}

TEST(DebugLink, UncaughtErrorWaitsForTheClientAndEndsWhenItLeaves) {
    if (!HavePython()) {
        if (std::getenv("CI")) FAIL() << "python3 is needed for the debugger client";
        GTEST_SKIP() << "no python3";
    }
    const int port = kntest::FreePort(SOCK_STREAM);
    const char* game = ".code dbg_create\n.end\n.code dbg_step\n    .call show_error \"held by the debugger\" 1\n"
                       "    popz.v\n.end\n.code dbg_endstep\n.end\n";
    kntest::GameRun run;
    const std::string out = RunScenario({"--error-hold", std::to_string(port)}, game, port, &run);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ExpectChecks(out, run.output,
                 {"ok error-pauses", "ok error-state", "ok error-text", "ok error-text-once", "ok still-held", "done"});
    // The client quit and left: the game resumes into the end an uncaught
    // error always has.
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const size_t quit = run.output.find("Got Debugger quit command\n");
    const size_t gone = run.output.find("Debugger disconnected\n");
    ASSERT_NE(quit, std::string::npos) << run.output;
    EXPECT_LT(quit, gone) << run.output;
    EXPECT_NE(run.output.find("held by the debugger", gone), std::string::npos) << run.output;
}

const char* kDrawManifest =
    "game DbgGame\nwindow 64 64\nspeed 60\ndebugger on\nsource game.asm\n"
    "object obj_dbg\n  event 0 0 dbg_create\n  event 3 0 dbg_step\n  event 8 0 dbg_draw\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_dbg 0 0\nend\nrooms 0\n";

// A 4 x 2 surface cleared red in every draw; the draw colour green at alpha
// 0.5; depth testing on. The game ends once the client has set the first
// element of list 0 to 1.
const char* kDrawGame = R"(
.code dbg_create
    .call surface_create 4 2
    pop.v.v global.surf
    .call gpu_set_ztestenable 1
    popz.v
    .call ds_list_create
    popz.v
    .call ds_list_add 0 0
    popz.v
.end
.code dbg_step
    .call gpu_get_ztestenable
    popz.v
    .call ds_list_find_value 0 0
    push.i.e 1
    set.i.v ge
    bf keep
    .call game_end
    popz.v
keep:
.end
.code dbg_draw
    push.v global.surf
    call.i surface_set_target 1
    popz.v
    .call draw_clear 255
    popz.v
    .call surface_reset_target
    popz.v
    .call draw_set_colour 65280
    popz.v
    .call draw_set_alpha 0.5
    popz.v
.end
)";

TEST(DebugLink, RenderStatesTexturePixelsAndProfiledStages) {
    if (!HavePython()) {
        if (std::getenv("CI")) FAIL() << "python3 is needed for the debugger client";
        GTEST_SKIP() << "no python3";
    }
    // The states the client should see: the defaults with depth testing on.
    std::vector<uint32_t> states(render_defaults::kRender + 1, render_defaults::kRender + 36);
    states[0] = 1;
    const int port = kntest::FreePort(SOCK_STREAM);
    kntest::GameRun run;
    const std::string out = RunScenario({"--render", std::to_string(port), Hex(states)}, kDrawGame, port, &run,
                                        kDrawManifest);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ExpectChecks(out, run.output,
                 {"ok game-data", "ok breakpoint-pauses", "ok render-block", "ok render-states", "ok draw-colour",
                  "ok texture-lists", "ok lists-not-asked", "ok pixels", "ok resume", "ok profiler-block", "ok ds-set", "done"});
    // Every stage a frame of this game passes through has its node.
    const size_t at = out.find("stages ");
    ASSERT_NE(at, std::string::npos) << out;
    std::istringstream line(out.substr(at + 7, out.find('\n', at) - at - 7));
    std::vector<int> stages;
    for (int s; line >> s;) stages.push_back(s);
    for (int want : {0, 4, 5, 7, 8, 9, 10, 11, 12, 13, 20, 21, 25, 26})
        EXPECT_NE(std::find(stages.begin(), stages.end(), want), stages.end()) << want << "\n" << out;
}

// The room's one instance has creation code; the game counts its steps as
// the main walk's does and ends at 250.
const char* kRoomCodeManifest =
    "game DbgGame\nwindow 64 64\nspeed 60\ndebugger on\nsource game.asm\n"
    "object obj_dbg\n  event 0 0 dbg_create\n  event 3 0 dbg_step\n  event 3 2 dbg_endstep\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_dbg 0 0 code dbg_cc\nend\nrooms 0\n";

TEST(DebugLink, BreakpointInARoomsInstanceCreationCodeStops) {
    if (!HavePython()) {
        if (std::getenv("CI")) FAIL() << "python3 is needed for the debugger client";
        GTEST_SKIP() << "no python3";
    }
    const int port = kntest::FreePort(SOCK_STREAM);
    const std::string game = std::string(kGame) + ".code dbg_cc\n    push.i.e 9\n    conv.i.v\n    pop.v.v self.y\n.end\n";
    kntest::GameRun run;
    const std::string out = RunScenario({"--room-code", std::to_string(port)}, game, port, &run, kRoomCodeManifest);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ExpectChecks(out, run.output,
                 {"ok room-codes", "ok creation-code-pauses", "ok creation-code-position", "ok resume", "done"});
}

const char* kRoomsManifest =
    "game DbgGame\nwindow 64 64\nspeed 60\ndebugger on\nsource game.asm\n"
    "object obj_dbg\n  event 0 0 dbg_create\n  event 3 0 dbg_step\nend\n"
    "object obj_two\n  event 0 0 two_create\n  event 3 0 two_step\nend\n"
    "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_dbg 0 0\nend\n"
    "room rm_two\n  size 64 64\n  layer Instances 0 instances\n  instance obj_two 0 0\nend\nrooms 0 1\n";

// The first room goes on to the second, which saves the game into a buffer
// and loads it back; the game ends once the client has set the first
// element of list 0 to 1.
const char* kRoomsGame = R"(
.code dbg_create
    .call ds_list_create
    popz.v
    .call ds_list_add 0 0
    popz.v
.end
.code dbg_step
    .call room_goto_next
    popz.v
.end
.code two_create
    .call buffer_create 1024 1 1
    pop.v.v global.buf
    .call game_save_buffer global.buf
    popz.v
    .call game_load_buffer global.buf
    popz.v
.end
.code two_step
    .call ds_list_find_value 0 0
    push.i.e 1
    set.i.v ge
    bf keep
    .call game_end
    popz.v
keep:
.end
)";

// A room switch, a save and a load reach the client as notices of kind 2.
TEST(DebugLink, RoomSwitchSaveAndLoadNoticesReachTheClient) {
    if (!HavePython()) {
        if (std::getenv("CI")) FAIL() << "python3 is needed for the debugger client";
        GTEST_SKIP() << "no python3";
    }
    const int port = kntest::FreePort(SOCK_STREAM);
    kntest::GameRun run;
    const std::string out = RunScenario({"--notices", std::to_string(port)}, kRoomsGame, port, &run, kRoomsManifest);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ExpectChecks(out, run.output, {"ok notices", "ok ds-set", "done"});
}

TEST(DebugLink, FiveBusyPortsLeaveTheGameWithoutADebuggerAndProfiled) {
    // Five consecutive ports held on loopback.
    int first = 0;
    std::vector<int> fds;
    for (int attempt = 0; attempt < 20 && fds.size() < 5; ++attempt) {
        for (int fd : fds) close(fd);
        fds.clear();
        first = kntest::FreePort(SOCK_STREAM);
        for (int i = 0; i < 5; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(first + i));
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
                close(fd);
                break;
            }
            fds.push_back(fd);
        }
    }
    ASSERT_EQ(fds.size(), 5u);
    // The game steps once and ends; the profiler writes its report at the end.
    const std::string dump = kntest::HarnessScratchDir() + "/dump.txt";
    const std::string game = ".code dbg_create\n.end\n.code dbg_step\n.call game_end\n    popz.v\n.end\n"
                             ".code dbg_endstep\n.end\n";
    const kntest::GameRun run = RunDebugGame(game, first, "-profiledump '" + dump + "' 0", 120);
    for (int fd : fds) close(fd);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    size_t at = 0;
    for (int i = 0; i < 5 && at != std::string::npos; ++i) {
        at = run.output.find("Creating Debugger server port:" + std::to_string(first + i) + "\n", at);
        EXPECT_NE(at, std::string::npos) << i << run.output;
    }
    EXPECT_EQ(run.output.find("Creating Debugger server port:" + std::to_string(first + 5)), std::string::npos);
    EXPECT_NE(run.output.find("[DbgServer]Failed\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Waiting for debugger"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Dumping profile data to " + dump + "\n"), std::string::npos) << run.output;
    std::stringstream ss;
    ss << std::ifstream(dump).rdbuf();
    const std::string text = ss.str();
    EXPECT_NE(text.find(" (Linux)\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Frame Count:"), std::string::npos) << text;
    EXPECT_NE(text.find("[DoAStep]"), std::string::npos) << text;
    EXPECT_NE(text.find("game_end"), std::string::npos) << text;
}

}  // namespace
