// The frame floor: an empty 800 x 600 room run uncapped (the room speed so
// high that the loop never waits) against LOVE 11.4 (package love) with an
// empty love.draw and vsync off, both under the same X display (Xvfb +
// llvmpipe through scripts/with-display.sh). Each side prints its clock
// every frame; the medians of the frame-to-frame times are compared, the
// sides run in turns and each keeps its best round, since the machine is
// shared. Target: ours over LOVE's at most 1.
// Then the same frames with 10,000 instances whose Step event adds 1 to a
// variable (nothing drawn), against LOVE updating 10,000 tables' fields in
// love.update: each side's cost above its own empty frame. LOVE's difference
// of two medians is mostly the noise of its own floor (its loop is a small
// part of a frame), so its loop is also timed in place ("U <microseconds>"
// every frame) and the ratio is taken against that median: the least LOVE
// pays for the tables (its collector, the one other part of its frame that
// could grow with them, has next to nothing to collect here).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../common/BenchFrameGame.h"

namespace {

using namespace knbench_frames;

constexpr int kRounds = 3;

constexpr int kStepInstances = 10000;


std::string LoveMain(int instances = 0) {
    return "local frames, objs = 0, {}\n"
           "for i = 1, " + std::to_string(instances) + " do objs[i] = { counter = 0 } end\n"
           "function love.update()\n"
           "  local t0 = love.timer.getTime()\n"
           "  for i = 1, #objs do local o = objs[i]; o.counter = o.counter + 1 end\n"
           "  io.write('U ', math.floor((love.timer.getTime() - t0) * 1000000), '\\n')\n"
           "end\n"
           "function love.draw()\n"
           "  frames = frames + 1\n"
           "  io.write('T ', math.floor(love.timer.getTime() * 1000000), '\\n')\n"
           "  if frames >= " +
           std::to_string(kFrames) +
           " then love.event.quit() end\n"
           "end\n";
}

// The median of LOVE's frames and, when update is given, of its update
// loop's own times in ms.
bool LoveMedian(double* median, std::string* error, int instances = 0, double* update = nullptr) {
    std::string out;
    if (!knbench_frames::LoveMedian(kLoveConf800x600, LoveMain(instances), median, error, &out)) return false;
    if (!update) return true;
    std::vector<double> u;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("U ", 0) == 0) u.push_back(std::atof(line.c_str() + 2) / 1000.0);
    if (u.size() < 20) return *error = "love printed no update times:\n" + out.substr(0, 2000), false;
    // The first frames warm the tables and the compiler up.
    u.erase(u.begin(), u.begin() + 10);
    std::nth_element(u.begin(), u.begin() + long(u.size() / 2), u.end());
    *update = u[u.size() / 2];
    return true;
}

bool OurMedian(double* median, std::string* error, int instances = 0) {
    std::string manifest =
        "game EmptyFrame\nwindow 800 600\nspeed 100000\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
        "object obj_count\n  event 0 0 count_create\n  event 3 0 count_step\nend\n"
        "room rm_main\n  size 800 600\n  colour 0\n  layer Instances 0 instances\n  instance obj_main 0 0\n";
    for (int i = 0; i < instances; ++i) manifest += "  instance obj_count " + std::to_string(i % 800) + " 100\n";
    manifest += "end\nrooms 0\n";
    const std::string source =
        ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n.end\n" + StepUnit("") +
        ".code count_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.counter\n.end\n"
        ".code count_step\n    push.v self.counter\n    push.i.e 1\n    add.i.v\n    pop.v.v self.counter\n.end\n";
    int frames = 0;
    double cpu = 0;
    return RunGame("EmptyFrame", manifest, source, "", median, &frames, &cpu, error);
}

void BM_EmptyFrameVsLove(benchmark::State& state) {
    if (!LoveInstalled(state)) return;
    double ours = 1e9, love = 1e9;
    std::string error;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            double a = 0, b = 0;
            if (!OurMedian(&a, &error) || !LoveMedian(&b, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            std::fprintf(stderr, "round %d: ours %.3f ms, love %.3f ms\n", r + 1, a, b);
            ours = std::min(ours, a);
            love = std::min(love, b);
        }
    }
    state.counters["ours_ms"] = ours;
    state.counters["love_ms"] = love;
    state.counters["ours_over_love"] = love > 0 ? ours / love : 0;
    state.counters["target_ratio"] = 1;
}
BENCHMARK(BM_EmptyFrameVsLove)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Step10kAboveFloorVsLove(benchmark::State& state) {
    if (!LoveInstalled(state)) return;
    double ours0 = 1e9, love0 = 1e9, ours = 1e9, love = 1e9, loop = 1e9;
    std::string error;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            double a0 = 0, b0 = 0, a = 0, b = 0, u = 0;
            if (!OurMedian(&a0, &error) || !LoveMedian(&b0, &error) || !OurMedian(&a, &error, kStepInstances) ||
                !LoveMedian(&b, &error, kStepInstances, &u)) {
                state.SkipWithError(error.c_str());
                return;
            }
            std::fprintf(stderr,
                         "round %d: ours %.3f / %.3f ms, love %.3f / %.3f ms (empty / 10,000), love's loop %.3f ms\n",
                         r + 1, a0, a, b0, b, u);
            loop = std::min(loop, u);
            ours0 = std::min(ours0, a0);
            love0 = std::min(love0, b0);
            ours = std::min(ours, a);
            love = std::min(love, b);
        }
    }
    state.counters["ours_above_floor_ms"] = ours - ours0;
    state.counters["love_above_floor_ms"] = love - love0;
    state.counters["love_loop_ms"] = loop;
    state.counters["ours_over_love"] = loop > 0 ? (ours - ours0) / loop : 0;
    state.counters["target_ms"] = 0.5;
    state.counters["target_ratio"] = 1.5;
}
BENCHMARK(BM_Step10kAboveFloorVsLove)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
