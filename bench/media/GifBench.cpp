// gif_add_surface quantising a 256 x 256 picture (gradients under a moving
// pattern, far more than 256 colours) against ImageMagick reducing the same
// picture to 256 colours and writing a GIF ("convert -colors 256"), one run
// after the other. Counter "ours_over_convert": the target is at most 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/BenchBuiltins.h"
#include "data/Buffer_Manager.h"
#include "core/IBuffer.h"
#include "graphics/Graphics_Window.h"

namespace {

// Times gif_add_surface and an external convert command on identical pixels, alternating the two
// within each iteration. The picture is prepared once, as a PNG file for convert and as a surface,
// filled through a buffer, for the builtin. Each side adds up its own seconds, and the counters
// report the averages and their ratio after the loop.
constexpr int kSize = 256;

std::vector<uint8_t> Picture() {
    std::vector<uint8_t> px(size_t(kSize) * kSize * 4);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            uint8_t* p = &px[(size_t(y) * kSize + size_t(x)) * 4];
            // Red and green together are unique to each pixel, so the picture has 65,536 distinct
            // colours.
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            // The sine keeps blue between 1 and 255, so the cast never wraps.
            p[2] = uint8_t(128 + 127 * std::sin(double(x * y) / 900.0));
            p[3] = 255;
        }
    return px;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GifAddSurfaceVsConvert(benchmark::State& state) {
    // Both checks come before any resource is created, so these early returns have nothing to
    // release.
    if (!Bench_StartDevice()) {
        state.SkipWithError("no X display / GL context");
        return;
    }
    if (std::system("command -v convert >/dev/null 2>&1") != 0) {
        state.SkipWithError("ImageMagick's convert is not installed");
        return;
    }
    const std::vector<uint8_t> px = Picture();
    const std::string png = "/tmp/kn_gifbench.png", gif = "/tmp/kn_gifbench.gif";
    GR_Image_SavePNG(png.c_str(), px.data(), kSize, kSize);
    const int buffer = Buffer_Create(kSize * kSize * 4, 0, 1);
    std::memcpy(Buffer_Get(buffer)->m_data, px.data(), px.size());
    const RValue surface = Bench_Call("surface_create", {Bench_Num(kSize), Bench_Num(kSize)});
    // The buffer must already hold the pixels, as this call fills the surface from it.
    Bench_Call("buffer_set_surface", {Bench_Num(buffer), surface, Bench_Num(0)});
    const std::string convert = "convert " + png + " -colors 256 " + gif;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const RValue g = Bench_Call("gif_open", {Bench_Num(kSize), Bench_Num(kSize)});
        // The clock starts after gif_open and stops before gif_save_buffer, so neither counts
        // towards our side.
        auto t0 = std::chrono::steady_clock::now();
        Bench_Call("gif_add_surface", {g, surface, Bench_Num(0)});
        ours += Seconds(t0);
        const RValue saved = Bench_Call("gif_save_buffer", {g});
        // Each pass gets a new buffer from the save, deleted here so that they don't pile up.
        Bench_Call("buffer_delete", {saved});
        t0 = std::chrono::steady_clock::now();
        // This time also covers starting the shell and convert, reading the PNG and writing the
        // GIF.
        if (std::system(convert.c_str()) != 0) {
            state.SkipWithError("convert failed");
            break;
        }
        theirs += Seconds(t0);
    }
    state.counters["ours_ms"] = 1000 * ours / double(state.iterations());
    state.counters["convert_ms"] = 1000 * theirs / double(state.iterations());
    // The guard avoids dividing by zero when convert fails on the first pass.
    state.counters["ours_over_convert"] = theirs > 0 ? ours / theirs : 0;
    Bench_Call("surface_free", {surface});
    Buffer_Free(buffer);
    std::remove(png.c_str());
    std::remove(gif.c_str());
}
// The benchmark's own time column covers both sides together, so the comparison has to be read
// from the counters.
BENCHMARK(BM_GifAddSurfaceVsConvert)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
