// Whole frames of written games, as a player's machine runs them: the runner
// plays each game under the X display for 600 frames at a room speed high
// enough that the run loop never sleeps, the game prints get_timer() every
// step, and the median of the frame-to-frame times is reported against the
// 16.7 ms of a 60 fps frame ("median_ms"; "frames" counts what was read).
//  - text: draw_text of 100 lines of 100 glyphs of DejaVu Sans at 12 points
//    (font_add, so the FreeType glyph cache) every frame;
//  - tilemap: a 1000 x 1000 map of 16-pixel tiles under a 1920 x 1080 view
//    that scrolls every frame.
// Run through scripts/with-display.sh; the machine's load matters, so report
// `uptime` beside the figures.
#include <benchmark/benchmark.h>

#include "../common/BenchFrameGame.h"

namespace {

using namespace knbench_frames;

void Report(benchmark::State& state, const std::string& name, const std::string& manifest, const std::string& source,
            const std::string& prepare) {
    double median = 0;
    int frames = 0;
    double cpu = 0;
    std::string error;
    for (auto _ : state) {
        if (!RunGame(name, manifest, source, prepare, &median, &frames, &cpu, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.counters["median_ms"] = median;
    state.counters["frames"] = frames;
    state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000 / frames : 0;
    state.counters["target_ms"] = 16.7;
}

void BM_TextGameMedianFrame(benchmark::State& state) {
    const std::string manifest =
        "game TextFrames\nwindow 1280 720\nspeed 1000\nsource game.asm\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 0 main_draw\nend\n"
        "room rm_main\n  size 1280 720\n  colour 0\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
        "rooms 0\n";
    std::string line;
    for (int i = 0; line.size() < 100; ++i) line += char('!' + (i * 7) % 90);
    std::string page;
    for (int i = 0; i < 100; ++i) {
        for (char c : line) page += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        page += "\\n";
    }
    const std::string source =
        ".code main_create\n    .call font_add \"dejavusans.ttf\" 12 false false 32 127\n    pop.v.v global.f\n"
        "    push.s \"" +
        page +
        "\"\n    conv.s.v\n    pop.v.v global.page\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n.end\n" +
        StepUnit("") +
        ".code main_draw\n    .call draw_set_font global.f\n    popz.v\n"
        "    .call draw_set_colour 16777215\n    popz.v\n    .call draw_text 0 0 global.page\n    popz.v\n.end\n";
    Report(state, "TextFrames", manifest, source, "");
}
BENCHMARK(BM_TextGameMedianFrame)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TilemapGameMedianFrame(benchmark::State& state) {
    // 8 tiles of 16 x 16 on a 64 x 32 page; the map cycles through 1..7.
    std::string cells;
    cells.reserve(1000 * 1000 * 3);
    for (int y = 0; y < 1000; ++y) {
        cells += "  cells";
        for (int x = 0; x < 1000; ++x) {
            cells += ' ';
            cells += std::to_string(1 + (x * 3 + y * 5) % 7);
        }
        cells += "\n";
    }
    const std::string manifest =
        "game TileFrames\nwindow 1280 720\nspeed 1000\nsource game.asm\n"
        "background bg_tiles tiles.png tiles 16 16 0 0 4 8\n"
        "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
        "room rm_main\n  size 16000 16000\n  colour 0\n  views\n  view 0 0 0 1920 1080 0 0 1280 720\n"
        "  layer Instances 0 instances\n  instance obj_main 0 0\n  layer Map 100 tiles 0 1000 1000\n" +
        cells + "end\nrooms 0\n";
    // The view moves 7 pixels right and 5 down a frame.
    const std::string scroll =
        "    push.v global.x\n    push.i.e 7\n    add.i.v\n    pop.v.v global.x\n"
        "    push.v global.y\n    push.i.e 5\n    add.i.v\n    pop.v.v global.y\n"
        "    .call view_get_camera 0\n    pop.v.v global.cam\n"
        "    .call camera_set_view_pos global.cam global.x global.y\n    popz.v\n";
    const std::string source =
        ".code main_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n    push.i.e 0\n    conv.i.v\n"
        "    pop.v.v global.x\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.y\n.end\n" +
        StepUnit(scroll);
    Report(state, "TileFrames", manifest, source, "convert -size 64x32 gradient:red-blue PNG32:tiles.png");
}
BENCHMARK(BM_TilemapGameMedianFrame)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
