// How many moving sprites hold 60 fps: a written game whose room holds N
// instances of a 16 x 16 sprite, each moving at its own speed and wrapping
// at the window's edges (move_wrap in its Step event), against LOVE 11.4
// (package love) moving and drawing the same N sprites from a Lua loop.
// Each side is run as its own program without vsync under the X display
// (Xvfb + llvmpipe through scripts/with-display.sh); N doubles until the
// median frame passes 16.7 ms and is then narrowed by bisection. Reported:
// both counts and ours over LOVE's (target at least 2). The machine's load
// matters: report `uptime` beside the figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "../common/BenchFrameGame.h"

namespace {

using namespace knbench_frames;

constexpr int kCountFrames = 240;
constexpr double kFrameMs = 1000.0 / 60.0;


std::string OurManifest(int n) {
    std::string m =
        "game SpriteCount\nwindow 1280 720\nspeed 1000\nsource game.asm\n"
        "sprite spr_white\n  frame white.png\nend\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
        "object obj_mover\n  sprite 0\n  event 0 0 mover_create\n  event 3 0 mover_step\nend\n"
        "room rm_main\n  size 1280 720\n  colour 0\n  layer Instances 0 instances\n  instance obj_main 0 0\n";
    m.reserve(m.size() + size_t(n) * 28);
    for (int i = 0; i < n; ++i)
        m += "  instance obj_mover " + std::to_string(ScatterHash(uint32_t(2 * i)) % 1280) + " " +
             std::to_string(ScatterHash(uint32_t(2 * i + 1)) % 720) + "\n";
    return m + "end\nrooms 0\n";
}

// The main object prints "T <get_timer()>" each frame and ends the game
// after kCountFrames; each mover takes a random speed of up to 3 pixels a
// frame on each axis, as LOVE's sprites do, and wraps in its Step.
std::string OurSource() {
    return ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n"
           "    push.i.e 0\n    conv.i.v\n    pop.v.v global.k\n.end\n"
           ".code main_step\n"
           "    push.s \"T \"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
           "    .call get_timer\n    call.i $PRINT 1\n    popz.v\n"
           "    push.s \"\\n\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
           "    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
           "    push.v global.n\n    push.i " +
           std::to_string(kCountFrames) +
           "\n    set.i.v ge\n    bf more\n    .call game_end\n    popz.v\nmore:\n.end\n"
           ".code mover_create\n"
           "    .call random_range -3 3\n    pop.v.v self.hspeed\n"
           "    .call random_range -3 3\n    pop.v.v self.vspeed\n.end\n"
           ".code mover_step\n    .call move_wrap 1 1 0\n    popz.v\n.end\n";
}

const char* kLoveConf =
    "function love.conf(t)\n"
    "  t.window.width = 1280; t.window.height = 720; t.window.vsync = 0\n"
    "  t.modules.audio = false; t.modules.sound = false; t.modules.joystick = false\n"
    "end\n";

std::string LoveMain(int n) {
    return "local img, frames, n = nil, 0, " + std::to_string(n) +
           "\nlocal xs, ys, vx, vy = {}, {}, {}, {}\n"
           "function love.load()\n"
           "  local d = love.image.newImageData(16, 16)\n"
           "  d:mapPixel(function() return 1, 1, 1, 1 end)\n"
           "  img = love.graphics.newImage(d)\n"
           "  for i = 1, n do\n"
           "    xs[i] = love.math.random(0, 1279); ys[i] = love.math.random(0, 719)\n"
           "    vx[i] = love.math.random() * 6 - 3; vy[i] = love.math.random() * 6 - 3\n"
           "  end\n"
           "end\n"
           "function love.update()\n"
           "  for i = 1, n do\n"
           "    local x, y = xs[i] + vx[i], ys[i] + vy[i]\n"
           "    if x < 0 then x = x + 1280 elseif x >= 1280 then x = x - 1280 end\n"
           "    if y < 0 then y = y + 720 elseif y >= 720 then y = y - 720 end\n"
           "    xs[i], ys[i] = x, y\n"
           "  end\n"
           "end\n"
           "function love.draw()\n"
           "  for i = 1, n do love.graphics.draw(img, xs[i], ys[i]) end\n"
           "  frames = frames + 1\n"
           "  io.write('T ', math.floor(love.timer.getTime() * 1000000), '\\n')\n"
           "  if frames >= " +
           std::to_string(kCountFrames) +
           " then love.event.quit() end\n"
           "end\n";
}

bool OurMedian(int n, double* median, std::string* error) {
    int frames = 0;
    double cpu = 0;
    return RunGame("SpriteCount", OurManifest(n), OurSource(), "convert -size 16x16 xc:white PNG32:white.png",
                   median, &frames, &cpu, error);
}

bool LoveMedian(int n, double* median, std::string* error) {
    return knbench_frames::LoveMedian(kLoveConf, LoveMain(n), median, error);
}

// The largest N (to about 5 %) whose median frame fits 60 fps.
bool CountAt60(const char* side, const std::function<bool(int, double*, std::string*)>& median, int* count,
               std::string* error) {
    int lo = 0, hi = 1000;
    for (;;) {
        double ms = 0;
        if (!median(hi, &ms, error)) return false;
        std::fprintf(stderr, "%s: %d sprites, median frame %.2f ms\n", side, hi, ms);
        if (ms > kFrameMs) break;
        lo = hi;
        hi *= 2;
        if (hi > 1 << 20) return *error = "no limit found", false;
    }
    while (hi - lo > lo / 20 + 1) {
        const int mid = lo + (hi - lo) / 2;
        double ms = 0;
        if (!median(mid, &ms, error)) return false;
        std::fprintf(stderr, "%s: %d sprites, median frame %.2f ms\n", side, mid, ms);
        (ms > kFrameMs ? hi : lo) = mid;
    }
    *count = lo;
    return true;
}

void BM_MovingSpritesAt60FpsVsLove(benchmark::State& state) {
    if (!LoveInstalled(state)) return;
    int ours = 0, love = 0;
    std::string error;
    for (auto _ : state) {
        if (!CountAt60("ours", OurMedian, &ours, &error) || !CountAt60("love", LoveMedian, &love, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.counters["ours_sprites"] = ours;
    state.counters["love_sprites"] = love;
    state.counters["ours_over_love"] = love > 0 ? double(ours) / love : 0;
    state.counters["target_ratio"] = 2;
}
BENCHMARK(BM_MovingSpritesAt60FpsVsLove)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
