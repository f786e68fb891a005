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
// Ours is measured the same two ways: the difference of the two runs' best
// medians, and within one run, where the game goes back and forth between
// the empty room and the room of 10,000 every 100 frames: the medians of
// the two rooms' frames, each leaving out its first 20 frames (the
// instances' creation, the collection of the ones left behind), are
// differenced ("ours_in_turn_ms"). A slow phase of the machine then falls
// on both rooms alike, where between two runs it lands on one of them.
// LOVE is measured in turn as well: its game drops its tables and makes
// 10,000 new ones every kBlock frames, as our room change does with the
// instances ("love_in_turn_ms"). The ratio ("ours_over_love") is taken
// between the two in-turn differences, each side's cost above its own
// floor measured the same way; "ours_over_love_loop" is taken against
// LOVE's loop alone, the least it can pay.
// The same in-turn game, with the main instance stamping the clock at its
// Begin Step and its End Step, times our step phase in place
// ("ours_step_phase_ms", the medians of the two rooms' Begin-to-End times
// differenced): what the 10,000 instances cost inside our own stages, the
// counterpart of LOVE's loop ("ours_step_phase_over_love_loop"). A third
// run of it puts in the second room, in place of the instances, a busy wait
// of the step phase's length in the main instance's Step ("spin_ms"): the
// frame's answer to a longer CPU phase alone, with no instance and no
// memory touched ("spin_in_turn_ms", and "frame_response_ms" above the
// wait). What the in-turn difference holds beyond both is the instances'
// effect on the rest of the frame (the draw's waits on the software
// rasterizer after the step has read their records).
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

// The counting object (its Step adds 1 to a variable the Create made 0):
// its manifest lines, its code, and a room's lines for `count` of them.
constexpr const char* kCountObject = "object obj_count\n  event 0 0 count_create\n  event 3 0 count_step\nend\n";
constexpr const char* kCountUnits =
    ".code count_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.counter\n.end\n"
    ".code count_step\n    push.v self.counter\n    push.i.e 1\n    add.i.v\n    pop.v.v self.counter\n.end\n";
std::string CountInstances(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "  instance obj_count " + std::to_string(i % 800) + " 100\n";
    return lines;
}

bool OurMedian(double* median, std::string* error, int instances = 0) {
    const std::string manifest =
        "game EmptyFrame\nwindow 800 600\nspeed 100000\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n" + std::string(kCountObject) +
        "room rm_main\n  size 800 600\n  colour 0\n  layer Instances 0 instances\n  instance obj_main 0 0\n" +
        CountInstances(instances) + "end\nrooms 0\n";
    const std::string source =
        ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n.end\n" + StepUnit("") + kCountUnits;
    int frames = 0;
    double cpu = 0;
    return RunGame("EmptyFrame", manifest, source, "", median, &frames, &cpu, error);
}

// One run that alternates between the empty room (0) and the room of
// 10,000 counting instances (1) every kBlock frames: the median frame of
// each room, leaving out the first kSettle frames after each change, in ms.
constexpr int kBlock = 100;
constexpr int kSettle = 20;
constexpr int kTurnFrames = 2000;

// The medians of the two rooms' frames from lines "<prefix><room> <microseconds>"
// printed once a frame: a frame's time is the gap to the next frame's stamp,
// counted for the room both stamps were printed in, leaving out the first
// kSettle frames after each change.
bool InTurnMedians(const std::string& out, const std::string& prefix, double* empty, double* full,
                   std::string* error) {
    std::vector<double> times[2];
    std::vector<int> rooms;
    std::vector<double> stamps;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        int room = -1;
        double t = 0;
        if (line.rfind(prefix, 0) == 0 && std::sscanf(line.c_str() + prefix.size(), "%d %lf", &room, &t) == 2 &&
            (room == 0 || room == 1)) {
            rooms.push_back(room);
            stamps.push_back(t);
        }
    }
    int settled = 0;
    for (size_t i = 1; i < stamps.size(); ++i) {
        if (rooms[i] != rooms[i - 1]) {
            settled = 0;
            continue;
        }
        if (++settled > kSettle) times[rooms[i]].push_back((stamps[i] - stamps[i - 1]) / 1000.0);
    }
    for (auto& t : times) {
        if (t.size() < 100)
            return *error = "too few frames in a room:\n" + out.substr(out.size() > 2000 ? out.size() - 2000 : 0), false;
        std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
    }
    *empty = times[0][times[0].size() / 2];
    *full = times[1][times[1].size() / 2];
    return true;
}

// The medians of the two rooms' step phases: the time from each frame's
// "B ref room <room> <microseconds>" to its "E ..." line in the same room,
// leaving out the first kSettle frames after each change, in ms.
bool StepPhaseMedians(const std::string& out, double* empty, double* full, std::string* error) {
    std::vector<double> times[2];
    int lastRoom = -1, settled = 0, begunRoom = -1;
    double begun = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        int room = -1;
        double t = 0;
        if (line.size() < 2 || (line[0] != 'B' && line[0] != 'E') ||
            std::sscanf(line.c_str() + 1, " ref room %d %lf", &room, &t) != 2 || (room != 0 && room != 1))
            continue;
        if (line[0] == 'B') {
            settled = room == lastRoom ? settled + 1 : 0;
            lastRoom = room;
            begunRoom = room;
            begun = t;
        } else if (room == begunRoom) {
            if (settled > kSettle) times[room].push_back((t - begun) / 1000.0);
            begunRoom = -1;
        }
    }
    for (auto& t : times) {
        if (t.size() < 100)
            return *error = "too few step phases in a room:\n" + out.substr(out.size() > 2000 ? out.size() - 2000 : 0),
                   false;
        std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
    }
    *empty = times[0][times[0].size() / 2];
    *full = times[1][times[1].size() / 2];
    return true;
}

// LOVE's side of the in-turn run: no tables and 10,000 tables in turn, every
// kBlock frames, each frame's "R <0 or 1> <microseconds>".
bool LoveInTurn(double* empty, double* full, std::string* error) {
    const std::string main =
        "local frames, objs, room = 0, {}, 0\n"
        "function love.update()\n"
        "  for i = 1, #objs do local o = objs[i]; o.counter = o.counter + 1 end\n"
        "end\n"
        "function love.draw()\n"
        "  frames = frames + 1\n"
        "  local t = math.floor(love.timer.getTime() * 1000000)\n"
        "  io.write('T ', t, '\\n', 'R ', room, ' ', t, '\\n')\n"
        "  if frames >= " + std::to_string(kTurnFrames) + " then love.event.quit() end\n"
        "  if frames % " + std::to_string(kBlock) + " == 0 then\n"
        "    objs, room = {}, 1 - room\n"
        "    if room == 1 then for i = 1, " + std::to_string(kStepInstances) +
        " do objs[i] = { counter = 0 } end end\n"
        "  end\n"
        "end\n";
    double median = 0;
    std::string out;
    return knbench_frames::LoveMedian(kLoveConf800x600, main, &median, error, &out) &&
           InTurnMedians(out, "R ", empty, full, error);
}

// Prints "<tag> ", the room and the clock: "<tag> ref room <index> <microseconds>".
std::string StampLines(const char* tag) {
    return std::string("    push.s \"") + tag +
           " \"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
           "    push.v builtin.room\n    call.i $PRINT 1\n    popz.v\n"
           "    push.s \" \"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
           "    .call get_timer\n    call.i $PRINT 1\n    popz.v\n"
           "    push.s \"\\n\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n";
}

// How the in-turn game is run: as it is; with the step phase stamped at
// the main instance's Begin Step ("B") and End Step ("E"); or with the
// second room empty of counting instances and the main instance's Step
// there waiting spinUs microseconds on the clock.
struct TurnGame {
    bool stampStepPhase = false;
    int spinUs = 0;
};

// Runs the in-turn game and gives everything it printed.
std::string RunTurnGame(const TurnGame& g) {
    const bool spin = g.spinUs > 0;
    const std::string mainEvents = std::string("  event 0 0 turn_create\n  event 3 0 turn_step\n") +
                                   (g.stampStepPhase ? "  event 3 1 turn_begin\n  event 3 2 turn_end\n" : "");
    const std::string manifest =
        "game StepInTurn\nwindow 800 600\nspeed 100000\nsource game.asm\n"
        "object obj_main\n" + mainEvents + "end\n" + std::string(kCountObject) +
        "room rm_empty\n  size 800 600\n  colour 0\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
        "room rm_full\n  size 800 600\n  colour 0\n  layer Instances 0 instances\n  instance obj_main 0 0\n" +
        (spin ? std::string() : CountInstances(kStepInstances)) + "end\nrooms 0 1\n";
    // In the second room the wait reads the clock until spinUs have gone.
    const std::string wait =
        spin ? "    push.v builtin.room\n    push.i.e 1\n    set.i.v eq\n    bf nospin\n"
               "    .call get_timer\n    pop.v.v self.spin_from\n"
               "spin:\n    .call get_timer\n    push.v self.spin_from\n    sub.v.v\n    push.i " +
                   std::to_string(g.spinUs) + "\n    set.i.v lt\n    bt spin\nnospin:\n"
             : std::string();
    // Each step prints "R ", the room and the clock; global.n counts the
    // frames of the whole run, and every kBlock of them the other room is
    // entered.
    const std::string source =
        ".code turn_create\n    .call variable_global_exists \"n\"\n    conv.v.b\n    bt counted\n"
        "    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\ncounted:\n.end\n"
        ".code turn_step\n" + wait + StampLines("R") +
        "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
        "    push.v global.n\n    push.i " + std::to_string(kTurnFrames) +
        "\n    set.i.v ge\n    bf more\n    .call game_end\n    popz.v\n    b stay\nmore:\n"
        "    push.v global.n\n    push.i " + std::to_string(kBlock) +
        "\n    mod.i.v\n    push.i.e 0\n    set.i.v eq\n    bf stay\n"
        "    push.v builtin.room\n    push.i.e 0\n    set.i.v eq\n    bf tofirst\n"
        "    .call room_goto 1\n    popz.v\n    b stay\n"
        "tofirst:\n    .call room_goto 0\n    popz.v\n"
        "stay:\n.end\n" +
        (g.stampStepPhase ? ".code turn_begin\n" + StampLines("B") + ".end\n.code turn_end\n" + StampLines("E") +
                                ".end\n"
                          : std::string()) +
        kCountUnits;
    std::string out;
    double median = 0, cpu = 0;
    int frames = 0;
    // RunGame's own median reads "T " lines, which this game does not print:
    // its answer is left aside and the output read here.
    std::string ignored;
    RunGame("StepInTurn", manifest, source, "", &median, &frames, &cpu, &ignored, nullptr, "", &out);
    return out;
}

// The medians of the two rooms' frames in turn (the room prints as a
// reference: "R ref room <index> <microseconds>").
bool OursInTurn(double* empty, double* full, std::string* error, const TurnGame& g = {}) {
    return InTurnMedians(RunTurnGame(g), "R ref room ", empty, full, error);
}

// The medians of the two rooms' step phases, from Begin Step to End Step.
bool OursStepPhase(double* empty, double* full, std::string* error) {
    TurnGame g;
    g.stampStepPhase = true;
    return StepPhaseMedians(RunTurnGame(g), empty, full, error);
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
    double ours0 = 1e9, love0 = 1e9, ours = 1e9, love = 1e9, loop = 1e9, turn = 1e9, loveTurn = 1e9;
    double phase = 1e9, spinTurn = 1e9, response = 1e9;
    int spinUs = 0;
    std::string error;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            double a0 = 0, b0 = 0, a = 0, b = 0, u = 0, t0 = 0, t1 = 0, l0 = 0, l1 = 0, p0 = 0, p1 = 0, s0 = 0,
                   s1 = 0;
            if (!OurMedian(&a0, &error) || !LoveMedian(&b0, &error) || !OurMedian(&a, &error, kStepInstances) ||
                !LoveMedian(&b, &error, kStepInstances, &u) || !OursInTurn(&t0, &t1, &error) ||
                !LoveInTurn(&l0, &l1, &error) || !OursStepPhase(&p0, &p1, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            // The wait lasts as long as this round's step phase of the
            // instances (whole microseconds, the clock's own unit).
            TurnGame spin;
            spin.spinUs = std::max(1, int((p1 - p0) * 1000.0 + 0.5));
            if (!OursInTurn(&s0, &s1, &error, spin)) {
                state.SkipWithError(error.c_str());
                return;
            }
            std::fprintf(stderr,
                         "round %d: ours %.3f / %.3f ms, love %.3f / %.3f ms (empty / 10,000), love's loop %.3f ms; "
                         "in turn: ours %.3f / %.3f ms, love %.3f / %.3f ms; our step phase %.3f / %.3f ms; "
                         "a wait of %d us in turn: %.3f / %.3f ms\n",
                         r + 1, a0, a, b0, b, u, t0, t1, l0, l1, p0, p1, spin.spinUs, s0, s1);
            loop = std::min(loop, u);
            turn = std::min(turn, t1 - t0);
            loveTurn = std::min(loveTurn, l1 - l0);
            if (p1 - p0 < phase) {
                phase = p1 - p0;
                spinUs = spin.spinUs;
            }
            spinTurn = std::min(spinTurn, s1 - s0);
            response = std::min(response, (s1 - s0) - spin.spinUs / 1000.0);
            ours0 = std::min(ours0, a0);
            love0 = std::min(love0, b0);
            ours = std::min(ours, a);
            love = std::min(love, b);
        }
    }
    state.counters["ours_above_floor_ms"] = ours - ours0;
    state.counters["love_above_floor_ms"] = love - love0;
    state.counters["love_loop_ms"] = loop;
    state.counters["ours_in_turn_ms"] = turn;
    state.counters["love_in_turn_ms"] = loveTurn;
    state.counters["ours_over_love"] = loveTurn > 0 ? turn / loveTurn : 0;
    state.counters["ours_over_love_loop"] = loop > 0 ? turn / loop : 0;
    state.counters["ours_step_phase_ms"] = phase;
    state.counters["ours_step_phase_over_love_loop"] = loop > 0 ? phase / loop : 0;
    state.counters["spin_ms"] = spinUs / 1000.0;
    state.counters["spin_in_turn_ms"] = spinTurn;
    state.counters["frame_response_ms"] = response;
    state.counters["target_ms"] = 0.5;
    state.counters["target_ratio"] = 1.5;
}
BENCHMARK(BM_Step10kAboveFloorVsLove)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
