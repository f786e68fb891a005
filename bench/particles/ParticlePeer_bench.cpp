// Frame time of 100,000 live particles updated and drawn, the runner against
// LÖVE 11.4 as a separately run timing peer (bench/particles/love), both as
// child programs on the same X display (Xvfb + llvmpipe under
// scripts/with-display.sh), in the same run. The same count, disc texture
// (64 x 64 at 0.15 scale), still particles spread over a 640 x 480 window,
// no vertical sync. Each program prints the time of every frame; the
// medians (after a warm-up) and their ratio are reported. Target: the
// runner's frame time within 1.25 x the peer's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameWriter.h"
#include "GameWriter_Particles.h"
#include "GameWriter_Rooms.h"

namespace {

constexpr int kFrames = 30;
constexpr int kWarmup = 5;

std::string Run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Median frame time in milliseconds of the "ft <microseconds>" lines after
// the warm-up; negative when there are too few.
double MedianFrameMs(const std::string& out) {
    std::vector<double> t;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ft ", 0) == 0) t.push_back(std::atof(line.c_str() + 3) / 1000.0);
    if (t.size() < size_t(kWarmup + 10)) return -1;  // too few frames
    t.erase(t.begin(), t.begin() + kWarmup);
    std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
    return t[t.size() / 2];
}

// The runner's game: a disc type at 0.15 scale with random colours and a
// life that outlasts the run; one burst of 100,000 over the room from an
// emitter covering it; the Step prints each frame's time (get_timer).
const char* kManifest =
    "game PartPeer\nwindow 640 480\nspeed 10000\nsource game.asm\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
    "room rm_main\n  size 640 480\n  speed 10000\n  colour 0x000000\n  layer Instances -100 instances\n"
    "  instance obj_main 0 0\nend\nrooms 0\n";

std::string Source() {
    return ".code main_create\n"
           "    .call part_type_create\n    pop.v.v global.t\n"
           "    .call part_type_shape global.t 1\n    popz.v\n"
           "    .call part_type_size global.t 0.15 0.15 0 0\n    popz.v\n"
           "    .call part_type_life global.t 1000000 1000000\n    popz.v\n"
           "    .call part_type_colour_rgb global.t 0 255 0 255 0 255\n    popz.v\n"
           "    .call part_system_create\n    pop.v.v global.s\n"
           "    .call part_emitter_create global.s\n    pop.v.v global.e\n"
           "    .call part_emitter_region global.s global.e 0 640 0 480 0 0\n    popz.v\n"
           "    .call part_emitter_burst global.s global.e global.t 100000\n    popz.v\n"
           "    push.i.e 0\n    conv.i.v\n    pop.v.v global.f\n"
           "    .call get_timer\n    pop.v.v global.last\n"
           ".end\n"
           ".code main_step\n"
           "    .call get_timer\n    pop.v.v global.now\n"
           "    push.s \"ft \"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
           "    push.v global.now\n    push.v global.last\n    sub.v.v\n    call.i $PRINT 1\n    popz.v\n"
           "    push.s \"\\n\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
           "    push.v global.now\n    pop.v.v global.last\n"
           "    push.v global.f\n    push.i.e 1\n    add.i.v\n    pop.v.v global.f\n"
           "    push.v global.f\n    push.i.e " +
           std::to_string(kFrames) +
           "\n    set.i.v lt\n    bt more\n"
           "    .call part_particles_count global.s\n    call.i $PRINT 1\n    popz.v\n"
           "    .call game_end 0\n    popz.v\nmore:\n.end\n";
}

// Writes the runner's game into a new folder; empty on failure.
std::string WriteRunnerGame() {
    char dir[] = "/tmp/knpeerXXXXXX";
    if (!mkdtemp(dir)) return "";
    std::ofstream(std::string(dir) + "/game.asm") << Source();
    std::vector<kngw::RoomDef> rooms;
    std::string rest, err;
    kngw::Project p;
    std::vector<uint8_t> image;
    if (!kngw::ParseRoomManifest(kManifest, &rooms, &rest, &err) || !kngw::ParseManifest(rest, dir, &p, &err) ||
        !kngw::WriteGame(p, &image, &err) || !kngw::AppendRoomChunk(rooms, p, &image, &err)) {
        std::fprintf(stderr, "writer: %s\n", err.c_str());
        return "";
    }
    std::ofstream(std::string(dir) + "/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return dir;
}

// The median, or -1 with the end of what the program printed on stderr.
double Median(const std::string& out) {
    const double ms = MedianFrameMs(out);
    if (ms < 0) std::fprintf(stderr, "%s\n", out.substr(out.size() > 2000 ? out.size() - 2000 : 0).c_str());
    return ms;
}

double RunnerFrameMs(const std::string& dir) {
    return Median(Run("HOME='" + dir + "' timeout -k 5 300 '" KN_BINARY_DIR "/kestrelon' -game '" + dir +
                      "/game.unx' </dev/null 2>&1"));
}

double PeerFrameMs() {
    return Median(Run("KN_PEER_FRAMES=" + std::to_string(kFrames) + " timeout -k 5 300 love '" KN_SOURCE_DIR
                      "/bench/particles/love' </dev/null 2>&1"));
}

// Runner and peer alternate, three runs each; medians of each side.
void BM_HundredThousandParticlesVsPeer(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X display (run under scripts/with-display.sh)");
        return;
    }
    if (std::system("command -v love >/dev/null 2>&1") != 0) {
        state.SkipWithError("love (LÖVE 11.4) is not installed");
        return;
    }
    const std::string dir = WriteRunnerGame();
    if (dir.empty()) {
        state.SkipWithError("could not write the runner's game");
        return;
    }
    std::vector<double> runner, peer;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const double r = RunnerFrameMs(dir), p = PeerFrameMs();
            if (r > 0) runner.push_back(r);
            if (p > 0) peer.push_back(p);
        }
        state.SetIterationTime(0.001);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : v[v.size() / 2];
    };
    const double r = median(runner), p = median(peer);
    if (r <= 0 || p <= 0) {
        state.SkipWithError("a program printed no frame times");
        return;
    }
    state.counters["runner_ms"] = r;
    state.counters["love_ms"] = p;
    state.counters["ratio"] = r / p;
}
BENCHMARK(BM_HundredThousandParticlesVsPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
