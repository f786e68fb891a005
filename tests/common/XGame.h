// What written-game tests under the X display share: games written from a
// manifest and assembler text, run by the runner as a child under the X
// display (killed when it outlives its guard), driven with xdotool and
// probed on screenshots.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../builtins/ScriptTestUtil.h"
#include "ShellUtil.h"

namespace kntest_x {

constexpr auto Shell = kntest::ShellTrimmed;
using kntest::ReadFileText;

inline std::string Print(const std::string& text) {
    return "    push.s \"" + text + "\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}
inline std::string PrintVar(const std::string& var) { return "    push.v " + var + "\n    call.i $PRINT 1\n    popz.v\n"; }
inline std::string Expr(const std::string& text) { return kntest::ExprCompiler(text).Compile(); }

// Waits for the child; kills it when it outlives its guard. True when it
// ended by itself with an exit code.
inline bool WaitChild(pid_t pid, int guardSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guardSeconds);
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Writes dir/game.unx from a manifest and assembler source.
inline bool WriteGame(const std::string& dir, const std::string& manifest, const std::string& source, std::string* err) {
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    std::vector<kngw::RoomDef> rooms;
    std::string rest;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &rest, err) || !kngw::ParseManifest(rest, dir, &p, err) ||
        !kngw::WriteGame(p, &img, err) || !kngw::AppendRoomChunk(rooms, p, &img, err))
        return false;
    std::ofstream(dir + "/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), (std::streamsize)img.size());
    return true;
}

struct GameRun {
    std::string output;
    bool finished = false;
};

// Runs the runner on dir/game.unx as a child (HOME = dir, so its save area is
// the scratch folder) while driver(pid, outputFile) acts on it; the child is
// killed when it outlives the guard.
// Starts the runner on dir/game.unx without audio as a child (HOME = dir),
// its standard output and error going to log; the child's id, or -1.
inline pid_t StartRunner(const std::string& dir, const std::string& log, const std::vector<std::string>& extra) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(log.c_str(), "w", stdout)) _exit(126);
        dup2(fileno(stdout), 2);
        setenv("HOME", dir.c_str(), 1);
        std::vector<std::string> args = {std::string(KN_BINARY_DIR) + "/kestrelon", "-game", dir + "/game.unx",
                                         "-noaudio"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline GameRun RunGame(const std::string& dir, const std::vector<std::string>& extra,
            const std::function<void(int, const std::string&)>& driver, int guardSeconds = 40) {
    GameRun run;
    const std::string log = dir + "/out-" + std::to_string(std::rand()) + ".txt";
    const pid_t pid = StartRunner(dir, log, extra);
    if (pid < 0) return run;
    if (driver) driver(pid, log);
    run.finished = WaitChild(pid, guardSeconds);
    run.output = ReadFileText(log);
    return run;
}

// A game written into a fresh scratch folder (named after tag) and run to
// its end: its whole output, and what it printed from the first occurrence
// of `from` on (empty when it never printed that). ran is false when the
// game could not be written or did not end by itself; the folder is removed.
struct PlayedGame {
    bool ran = false;
    std::string output;
    std::string from;
};
inline PlayedGame PlayGame(const std::string& tag, const std::string& manifest, const std::string& source,
                           const std::string& from, int guardSeconds = 90) {
    PlayedGame g;
    const std::string dir = Shell("mktemp -d \"${TMPDIR:-/tmp}/kn-" + tag + "-XXXXXX\"");
    if (dir.empty()) return g;
    std::string error;
    if (!WriteGame(dir, manifest, source, &error)) {
        g.output = error;
    } else {
        const GameRun run = RunGame(dir, {}, nullptr, guardSeconds);
        g.ran = run.finished;
        g.output = run.output;
        const size_t at = run.output.find(from);
        if (at != std::string::npos) g.from = run.output.substr(at);
    }
    std::filesystem::remove_all(dir);
    return g;
}

// The visible window of the child whose name is given ("" when none shows
// within the guard).
inline std::string WaitWindow(int pid, const std::string& name) {
    // Only the game window carries the process id; dialogs are found by name.
    const std::string cmd = "timeout 30 xdotool search --sync --onlyvisible " +
                            (name.empty() ? "--pid " + std::to_string(pid) : "--name '" + name + "'") +
                            " 2>/dev/null | head -1";
    return Shell(cmd);
}

inline bool WaitOutput(const std::string& log, const std::string& text, int count = 1) {
    for (int i = 0; i < 3000; ++i) {
        const std::string out = ReadFileText(log);
        int n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        if (n >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline void X(const std::string& args) { EXPECT_EQ(std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()), 0) << args; }

// "r,g,b" of the window's pixels at each point, from a screenshot.
inline std::string Probe(const std::string& window, const std::vector<std::pair<int, int>>& points) {
    const std::string shot = Shell("mktemp \"${TMPDIR:-/tmp}/kn-input-XXXXXX.png\"");
    // A window that goes away while it is read can leave the reader waiting.
    Shell("timeout -k 5 60 import -window " + window + " '" + shot + "' 2>/dev/null");
    // KN_PROBE_SHOT=<file> keeps the last screenshot for a look.
    if (const char* keep = std::getenv("KN_PROBE_SHOT")) Shell("cp '" + shot + "' '" + keep + "'");
    std::string fx;
    for (const auto& p : points) {
        const std::string at = "u.p{" + std::to_string(p.first) + "," + std::to_string(p.second) + "}";
        fx += std::string(fx.empty() ? "" : " ") + "%[fx:int(255*" + at + ".r+0.5)],%[fx:int(255*" + at +
              ".g+0.5)],%[fx:int(255*" + at + ".b+0.5)]";
    }
    const std::string out = Shell("convert '" + shot + "' -format '" + fx + "' info: 2>/dev/null");
    std::remove(shot.c_str());
    return out;
}

}  // namespace kntest_x
