// Whole frames under the X display (Xvfb + llvmpipe through
// scripts/with-display.sh): a written game drawing 10,000 draw_sprite_ext a
// frame (position, rotation, scale and alpha varying, one 16 x 16 sprite)
// against LOVE 11.4 drawing the same 10,000 sprites with love.graphics.draw,
// each run as its own program for 600 frames without vsync. Both print a
// time stamp per frame; the medians are compared ("ours_over_love", target
// 1.25) and the runner's CPU time per frame is reported, the whole process's
// and its main thread's alone (target within 16 ms).
// Run with the machine's `uptime` beside the figures.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "../common/BenchFrameGame.h"

namespace {

using namespace knbench_frames;

constexpr int kSprites = 10000;

// Sprite i at (0.128 i, 0.072 i) across a 1280 x 720 window, rotated by i
// degrees, scaled 1.5, white at alpha 0.5.
std::string DrawUnit() {
    return ".code main_draw\n    push.i 0\n    pop.v.i local.i\nloop:\n"
           "    push.d 0.5\n    conv.d.v\n    push.i 16777215\n    conv.i.v\n    push.v local.i\n"
           "    push.d 1.5\n    conv.d.v\n    push.d 1.5\n    conv.d.v\n"
           "    push.v local.i\n    push.d 0.072\n    conv.d.v\n    mul.v.v\n"
           "    push.v local.i\n    push.d 0.128\n    conv.d.v\n    mul.v.v\n"
           "    push.i 0\n    conv.i.v\n    push.i 0\n    conv.i.v\n    call.i draw_sprite_ext 9\n    popz.v\n"
           "    push.v local.i\n    push.i.e 1\n    add.i.v\n    pop.v.v local.i\n"
           "    push.v local.i\n    push.i " +
           std::to_string(kSprites) + "\n    set.i.v lt\n    bt loop\n.end\n";
}

const char* kLoveConf =
    "function love.conf(t)\n"
    "  t.window.width = 1280; t.window.height = 720; t.window.vsync = 0\n"
    "  t.modules.audio = false; t.modules.sound = false; t.modules.joystick = false\n"
    "end\n";

std::string LoveMain() {
    return "local img, frames = nil, 0\n"
           "function love.load()\n"
           "  local d = love.image.newImageData(16, 16)\n"
           "  d:mapPixel(function() return 1, 1, 1, 1 end)\n"
           "  img = love.graphics.newImage(d)\n"
           "end\n"
           "function love.draw()\n"
           "  love.graphics.setColor(1, 1, 1, 0.5)\n"
           "  for i = 0, " + std::to_string(kSprites - 1) + " do\n"
           "    love.graphics.draw(img, 0.128 * i, 0.072 * i, math.rad(i), 1.5, 1.5)\n"
           "  end\n"
           "  frames = frames + 1\n"
           "  io.write('T ', math.floor(love.timer.getTime() * 1000000), '\\n')\n"
           "  if frames >= " + std::to_string(kFrames) + " then love.event.quit() end\n"
           "end\n";
}

void BM_DrawSpriteExtFramesVsLove(benchmark::State& state) {
    if (std::system("command -v love >/dev/null 2>&1") != 0) {
        state.SkipWithError("love (LOVE 11.4) is not installed: scripts/install-deps.sh");
        return;
    }
    const std::string manifest =
        "game SpriteFrames\nwindow 1280 720\nspeed 1000\nsource game.asm\n"
        "sprite spr_white\n  frame white.png\nend\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 0 main_draw\nend\n"
        "room rm_main\n  size 1280 720\n  colour 0\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
        "rooms 0\n";
    const std::string source = ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n.end\n" +
                               StepUnit("") + DrawUnit();
    double ours = 0, love = 0, cpu = 0, loveCpu = 0, mainCpu = 0;
    int frames = 0, loveFrames = 0;
    std::string error;
    for (auto _ : state) {
        if (!RunGame("SpriteFrames", manifest, source, "convert -size 16x16 xc:white PNG32:white.png", &ours, &frames,
                     &cpu, &error, &mainCpu)) {
            state.SkipWithError(error.c_str());
            return;
        }
        char tmpl[] = "/tmp/kn-love-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        const std::string dir = tmpl;
        std::ofstream(dir + "/conf.lua") << kLoveConf;
        std::ofstream(dir + "/main.lua") << LoveMain();
        const std::string out = Shell("cd '" + dir + "' && HOME='" + dir +
                                      "' bash -c 'TIMEFORMAT=\"CPU %U %S\"; time timeout -k 5 300 love .' "
                                      "</dev/null 2>&1");
        Shell("rm -rf '" + dir + "'");
        if (!MedianFrame(out, &love, &loveFrames, &loveCpu, &error)) {
            state.SkipWithError(("love: " + error).c_str());
            return;
        }
    }
    state.counters["ours_median_ms"] = ours;
    state.counters["love_median_ms"] = love;
    state.counters["ours_over_love"] = love > 0 ? ours / love : 0;
    state.counters["ours_cpu_ms_per_frame"] = frames > 0 ? cpu * 1000 / frames : 0;
    // The target's "CPU time for the runner's side": its main thread only;
    // the line above also counts the software renderer's threads.
    state.counters["ours_main_thread_cpu_ms_per_frame"] = frames > 0 ? mainCpu * 1000 / frames : 0;
    state.counters["main_thread_within_16ms"] = frames > 0 && mainCpu * 1000 / frames <= 16 ? 1 : 0;
    state.counters["love_cpu_ms_per_frame"] = loveFrames > 0 ? loveCpu * 1000 / loveFrames : 0;
}
BENCHMARK(BM_DrawSpriteExtFramesVsLove)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
