// Whole frames of written games run by the runner as a child under the X
// display: the game prints "T <get_timer()>" every frame, and the median of
// the frame-to-frame times (after the first ten, which load textures and
// fill caches) is what the frame benchmarks report. Also reads the same
// lines from a peer program.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "GameWriter.h"
#include "GameWriter_Rooms.h"
#include "GameWriter_Sprites.h"

namespace knbench_frames {

constexpr int kFrames = 600;

inline std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Step: print "T <get_timer()>" and end after kFrames frames.
inline std::string StepUnit(const std::string& extra) {
    return ".code main_step\n" + extra +
           "    push.s \"T \"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
           "    .call get_timer\n    call.i $PRINT 1\n    popz.v\n"
           "    push.s \"\\n\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
           "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
           "    push.v global.n\n    push.i " +
           std::to_string(kFrames) +
           "\n    set.i.v ge\n    bf more\n    .call game_end\n    popz.v\nmore:\n.end\n";
}

// The median frame in ms of "T <microseconds>" lines, their count, and the
// CPU seconds of a "CPU <user> <system>" line (0 without one).
inline bool MedianFrame(const std::string& out, double* median, int* frames, double* cpu, std::string* error) {
    std::vector<double> times, deltas;
    *cpu = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("T ", 0) == 0) times.push_back(std::atof(line.c_str() + 2));
        else if (line.rfind("CPU ", 0) == 0) {
            double u = 0, s = 0;
            if (std::sscanf(line.c_str() + 4, "%lf %lf", &u, &s) == 2) *cpu = u + s;
        }
    }
    // The first frames load textures and fill the glyph cache.
    for (size_t i = 11; i < times.size(); ++i) deltas.push_back((times[i] - times[i - 1]) / 1000.0);
    *frames = int(times.size());
    if (deltas.empty()) return *error = "no frame times:\n" + out.substr(0, 2000), false;
    std::nth_element(deltas.begin(), deltas.begin() + long(deltas.size() / 2), deltas.end());
    *median = deltas[deltas.size() / 2];
    return true;
}


// Writes and runs the game in a scratch folder (prepare runs there first,
// to make its pictures): its median frame, frame count and CPU seconds.
// mainCpu (when given): the CPU seconds of the runner's main thread alone
// (the one that runs the game and builds the batches; a software GL's own
// worker threads are not counted), sampled from /proc while it runs.
// driver (when given): a bash script run in the folder beside the game, in
// the background (e.g. input sent to its window).
// output (when given): everything the run printed.
inline bool RunGame(const std::string& name, const std::string& manifest, const std::string& source,
                    const std::string& prepare, double* median, int* frames, double* cpu, std::string* error,
                    double* mainCpu = nullptr, const std::string& driver = "", std::string* output = nullptr) {
    char tmpl[] = "/tmp/kn-framegame-XXXXXX";
    if (!mkdtemp(tmpl)) return *error = "mkdtemp", false;
    const std::string dir = tmpl;
    std::ofstream(dir + "/game.asm", std::ios::binary) << source;
    if (!prepare.empty()) Shell("cd '" + dir + "' && " + prepare);
    std::vector<kngw::RoomDef> rooms;
    std::string afterRooms, rest;
    kngw::GraphicsProject graphics;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseRoomManifest(manifest, &rooms, &afterRooms, error) ||
        !kngw::ParseGraphicsManifest(afterRooms, dir, &graphics, &rest, error) ||
        !kngw::ParseManifest(rest, dir, &p, error) || !kngw::WriteGame(p, &img, error) ||
        !kngw::AppendGraphicsChunks(graphics, &img, error) || !kngw::AppendRoomChunk(rooms, p, &img, error)) {
        Shell("rm -rf '" + dir + "'");
        return false;
    }
    std::ofstream(dir + "/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    Shell("mkdir -p '" + dir + "/.config/" + name + "' && cp '" KN_DEJAVU_SANS "' '" + dir + "/.config/" + name +
          "/dejavusans.ttf'");
    // bash's time reports the child's CPU seconds on the last line. The
    // main thread's own CPU clock (utime + stime of /proc/PID/task/PID/stat,
    // the fields after the parenthesised name) is polled while it runs and
    // the last reading printed as "MAINCPU <ticks> <ticks per second>".
    // timeout is the background job; the runner is its child. The loop forks
    // nothing (builtins only, waiting on a fifo), so the "CPU" line stays the
    // runner's.
    const std::string poll = mainCpu ? " & pid=$!; kid=; last=; mkfifo .poll; exec 3<>.poll; "
                                       "while kill -0 $pid 2>/dev/null; do "
                                       "[ -n \"$kid\" ] || read -r kid _ < /proc/$pid/task/$pid/children; "
                                       "[ -z \"$kid\" ] || { read -r s < /proc/$kid/task/$kid/stat && last=$s; }; "
                                       "read -t 0.05 -u 3; done 2>/dev/null; "
                                       "wait $pid; t=${last##*) }; set -- $t; "
                                       "echo \"MAINCPU $(( ${12:-0} + ${13:-0} )) $(getconf CLK_TCK)\""
                                     : "";
    if (!driver.empty()) std::ofstream(dir + "/driver.sh", std::ios::binary) << driver;
    // The driver is waited for after the game, so the folder outlives it.
    const std::string background = driver.empty() ? "" : "bash driver.sh >/dev/null 2>&1 & drv=$!; ";
    const std::string waitDriver = driver.empty() ? "" : " wait $drv;";
    // The runner's output goes to a file, read once it has ended: it
    // flushes every line it prints, and a pipe's reader woken by each of
    // them put its wake-ups into the frames being timed (LOVE's io.write is
    // buffered and pays none).
    const std::string out =
        Shell("cd '" + dir + "' && HOME='" + dir + "' bash -c '" + background +
              "TIMEFORMAT=\"CPU %U %S\"; time { timeout -k 5 300 " KN_BINARY_DIR
              "/kestrelon -game game.unx -noaudio >run.out 2>&1" +
              poll + "; };" + waitDriver + " cat run.out' </dev/null 2>&1");
    Shell("rm -rf '" + dir + "'");
    if (output) *output = out;
    if (mainCpu) {
        *mainCpu = 0;
        const size_t at = out.rfind("MAINCPU ");
        double ticks = 0, hz = 0;
        if (at != std::string::npos && std::sscanf(out.c_str() + at + 8, "%lf %lf", &ticks, &hz) == 2 && hz > 0)
            *mainCpu = ticks / hz;
    }
    return MedianFrame(out, median, frames, cpu, error);
}

// A deterministic scatter for placing a bench room's instances.
inline uint32_t ScatterHash(uint32_t i) {
    i ^= i >> 16;
    i *= 0x7feb352dU;
    i ^= i >> 15;
    i *= 0x846ca68bU;
    return i ^ (i >> 16);
}

// LOVE's conf.lua for an 800 x 600 window without vsync and with the modules
// the frame benches do not use turned off.
inline const char* const kLoveConf800x600 =
    "function love.conf(t)\n"
    "  t.window.width = 800; t.window.height = 600; t.window.vsync = 0\n"
    "  t.modules.audio = false; t.modules.sound = false; t.modules.joystick = false\n"
    "  t.modules.physics = false\n"
    "end\n";

// Whether LOVE 11.4 (package love) is installed; a bench without it says so.
inline bool LoveInstalled(benchmark::State& state) {
    if (std::system("command -v love >/dev/null 2>&1") == 0) return true;
    state.SkipWithError("love (LOVE 11.4) is not installed: scripts/install-deps.sh");
    return false;
}

// Runs a LOVE game made of conf.lua and main.lua in a fresh folder under the
// display and gives the median of its frame-to-frame times (its main.lua
// prints "T <microseconds>" every frame) and, in *output, what it printed.
inline bool LoveMedian(const std::string& conf, const std::string& main, double* median, std::string* error,
                       std::string* output = nullptr) {
    char tmpl[] = "/tmp/kn-love-XXXXXX";
    if (!mkdtemp(tmpl)) return *error = "mkdtemp", false;
    const std::string dir = tmpl;
    std::ofstream(dir + "/conf.lua") << conf;
    std::ofstream(dir + "/main.lua") << main;
    // Into a file, as the runner's (see RunGame).
    const std::string out =
        Shell("cd '" + dir + "' && HOME='" + dir + "' timeout -k 5 300 love . </dev/null >run.out 2>&1; cat run.out");
    Shell("rm -rf '" + dir + "'");
    int frames = 0;
    double cpu = 0;
    if (!MedianFrame(out, median, &frames, &cpu, error)) return *error = "love: " + *error, false;
    if (output) *output = out;
    return true;
}

}  // namespace knbench_frames
