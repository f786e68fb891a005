// The collision stage's frame: 5,000 instances of one 8 x 8 box-masked
// object scattered over an 800 x 600 room, each moving at a fixed speed and
// bouncing off the room's edges, with a Collision event with its own object
// that counts its runs; nothing drawn. Against LOVE 11.4 (package love)
// doing the same work in Lua: the same moves, a uniform grid (cells twice the
// box) rebuilt every frame, box overlap for the pairs it finds and a counted
// callback both ways for each (each cell against itself and its four
// neighbours ahead), as our Collision events run. Each side prints
// its clock every frame (medians of the frame-to-frame times compared, the
// sides in turns, each keeping its best round) and its hit count at the end,
// so the work can be seen to match in size. Target: ours over LOVE's at most
// 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/BenchFrameGame.h"

namespace {

using namespace knbench_frames;

constexpr int kRounds = 3;
constexpr int kMovers = 5000;
constexpr int kBox = 8;
constexpr int kRoomW = 800, kRoomH = 600;

int MoverX(int i) { return int(ScatterHash(uint32_t(2 * i)) % uint32_t(kRoomW - kBox + 1)); }
int MoverY(int i) { return int(ScatterHash(uint32_t(2 * i + 1)) % uint32_t(kRoomH - kBox + 1)); }

// Both sides take a mover's speed from its start: (x mod 4) - 1.5 across,
// (y mod 4) - 1.5 down, and turn a speed round when the next move would
// leave the room (x in 0..792, y in 0..592).
std::string OurManifest() {
    std::string m =
        "game CollisionFrame\nwindow 800 600\nspeed 100000\nsource game.asm\ngameend main_end\n"
        "sprite spr_box\n  frame box.png\n  bbox full\n  collision box\nend\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
        "object obj_mover\n  sprite 0\n  invisible\n  event 0 0 mover_create\n  event 3 0 mover_step\n"
        "  collision obj_mover mover_hit\nend\n"
        "room rm_main\n  size 800 600\n  colour 0\n  layer Instances 0 instances\n  instance obj_main 0 0\n";
    for (int i = 0; i < kMovers; ++i)
        m += "  instance obj_mover " + std::to_string(MoverX(i)) + " " + std::to_string(MoverY(i)) + "\n";
    return m + "end\nrooms 0\n";
}

// One axis of a mover's bounce: the speed turned round when pos + speed
// leaves 0..limit.
std::string BounceAxis(const std::string& pos, const std::string& speed, int limit, const std::string& tag) {
    const std::string next = "    push.v self." + pos + "\n    push.v self." + speed + "\n    add.v.v\n";
    return next + "    push.i.e 0\n    set.i.v lt\n    bt flip" + tag + "\n" + next + "    push.i " +
           std::to_string(limit) + "\n    set.i.v gt\n    bf keep" + tag + "\nflip" + tag + ":\n    push.v self." +
           speed + "\n    neg.v\n    pop.v.v self." + speed + "\nkeep" + tag + ":\n";
}

std::string OurSource() {
    return ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n"
           "    push.i.e 0\n    conv.i.v\n    pop.v.v global.hits\n.end\n" +
           StepUnit("") +
           ".code main_end\n    push.s \"HITS \"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
           "    push.v global.hits\n    call.i $PRINT 1\n    popz.v\n"
           "    push.s \"\\n\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n.end\n"
           ".code mover_create\n"
           "    push.v self.x\n    push.i.e 4\n    mod.i.v\n    push.d 1.5\n    sub.d.v\n    pop.v.v self.hspeed\n"
           "    push.v self.y\n    push.i.e 4\n    mod.i.v\n    push.d 1.5\n    sub.d.v\n    pop.v.v self.vspeed\n"
           ".end\n"
           ".code mover_step\n" +
           BounceAxis("x", "hspeed", kRoomW - kBox, "x") + BounceAxis("y", "vspeed", kRoomH - kBox, "y") +
           ".end\n"
           ".code mover_hit\n    push.v global.hits\n    push.i.e 1\n    add.i.v\n    pop.v.v global.hits\n.end\n";
}


std::string LoveMain() {
    std::string starts = "local starts = {";
    for (int i = 0; i < kMovers; ++i) starts += std::to_string(MoverX(i)) + "," + std::to_string(MoverY(i)) + ",";
    starts += "}\n";
    const std::string cell = std::to_string(2 * kBox), cols = std::to_string((kRoomW + 2 * kBox - 1) / (2 * kBox)),
                      rows = std::to_string((kRoomH + 2 * kBox - 1) / (2 * kBox)), box = std::to_string(kBox);
    return starts + "local n, frames, hits = " + std::to_string(kMovers) +
           ", 0, 0\n"
           "local floor = math.floor\n"
           "local CELL, COLS, ROWS, BOX = " + cell + ", " + cols + ", " + rows + ", " + box +
           "\n"
           "local xs, ys, vx, vy, cells, counts = {}, {}, {}, {}, {}, {}\n"
           "for i = 1, n do\n"
           "  local x, y = starts[2 * i - 1], starts[2 * i]\n"
           "  xs[i], ys[i], vx[i], vy[i] = x, y, x % 4 - 1.5, y % 4 - 1.5\n"
           "end\n"
           "for c = 1, COLS * ROWS do cells[c] = {}; counts[c] = 0 end\n"
           "local function onHit(a, b) hits = hits + 1 end\n"
           "local function test(i, x, y, j)\n"
           "  local dx, dy = xs[j] - x, ys[j] - y\n"
           "  if dx < BOX and dx > -BOX and dy < BOX and dy > -BOX then onHit(i, j); onHit(j, i) end\n"
           "end\n"
           "local function against(i, x, y, c)\n"
           "  local cell = cells[c]\n"
           "  for k = 1, counts[c] do test(i, x, y, cell[k]) end\n"
           "end\n"
           "function love.update()\n"
           "  for i = 1, n do\n"
           "    local x, v = xs[i], vx[i]\n"
           "    if x + v < 0 or x + v > " + std::to_string(kRoomW - kBox) +
           " then v = -v; vx[i] = v end\n"
           "    xs[i] = x + v\n"
           "    local y, w = ys[i], vy[i]\n"
           "    if y + w < 0 or y + w > " + std::to_string(kRoomH - kBox) +
           " then w = -w; vy[i] = w end\n"
           "    ys[i] = y + w\n"
           "  end\n"
           "  for c = 1, COLS * ROWS do counts[c] = 0 end\n"
           "  for i = 1, n do\n"
           "    local c = floor(xs[i] / CELL) + floor(ys[i] / CELL) * COLS + 1\n"
           "    local k = counts[c] + 1\n"
           "    counts[c] = k; cells[c][k] = i\n"
           "  end\n"
           "  for cy = 0, ROWS - 1 do\n"
           "    for cx = 0, COLS - 1 do\n"
           "      local c = cx + cy * COLS + 1\n"
           "      local m = counts[c]\n"
           "      if m > 0 then\n"
           "        local cell = cells[c]\n"
           "        local right, down = cx + 1 < COLS, cy + 1 < ROWS\n"
           "        for a = 1, m do\n"
           "          local i = cell[a]\n"
           "          local x, y = xs[i], ys[i]\n"
           "          for b = a + 1, m do test(i, x, y, cell[b]) end\n"
           "          if right then against(i, x, y, c + 1) end\n"
           "          if down then\n"
           "            if cx > 0 then against(i, x, y, c + COLS - 1) end\n"
           "            against(i, x, y, c + COLS)\n"
           "            if right then against(i, x, y, c + COLS + 1) end\n"
           "          end\n"
           "        end\n"
           "      end\n"
           "    end\n"
           "  end\n"
           "end\n"
           "function love.draw()\n"
           "  frames = frames + 1\n"
           "  io.write('T ', math.floor(love.timer.getTime() * 1000000), '\\n')\n"
           "  if frames >= " +
           std::to_string(kFrames) +
           " then io.write('HITS ', hits, '\\n'); love.event.quit() end\n"
           "end\n";
}

// The number after the last "HITS " of a run's output (-1 without one).
long long Hits(const std::string& out) {
    const size_t at = out.rfind("HITS ");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 5);
}

bool LoveMedian(double* median, long long* hits, std::string* error) {
    std::string out;
    if (!knbench_frames::LoveMedian(kLoveConf800x600, LoveMain(), median, error, &out)) return false;
    *hits = Hits(out);
    return true;
}

bool OurMedian(double* median, long long* hits, std::string* error) {
    int frames = 0;
    double cpu = 0;
    std::string out;
    if (!RunGame("CollisionFrame", OurManifest(), OurSource(),
                 "convert -size " + std::to_string(kBox) + "x" + std::to_string(kBox) + " xc:white PNG32:box.png",
                 median, &frames, &cpu, error, nullptr, "", &out))
        return false;
    *hits = Hits(out);
    return true;
}

void BM_CollisionFrameVsLove(benchmark::State& state) {
    if (!LoveInstalled(state)) return;
    double ours = 1e9, love = 1e9;
    long long ourHits = 0, loveHits = 0;
    std::string error;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            double a = 0, b = 0;
            if (!OurMedian(&a, &ourHits, &error) || !LoveMedian(&b, &loveHits, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            std::fprintf(stderr, "round %d: ours %.3f ms (%lld hits), love %.3f ms (%lld hits)\n", r + 1, a, ourHits,
                         b, loveHits);
            ours = std::min(ours, a);
            love = std::min(love, b);
        }
    }
    state.counters["ours_ms"] = ours;
    state.counters["love_ms"] = love;
    state.counters["ours_hits"] = double(ourHits);
    state.counters["love_hits"] = double(loveHits);
    state.counters["ours_over_love"] = love > 0 ? ours / love : 0;
    state.counters["target_ratio"] = 1.5;
}
BENCHMARK(BM_CollisionFrameVsLove)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
