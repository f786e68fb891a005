// sprite_add of a 2048 x 2048 PNG file (file lookup, decode, frame bitmap,
// texture, box) against libpng alone decoding the same file to RGBA; the
// ratio is printed as the counter "ratio_to_libpng" of the sprite_add row.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_Window.h"
#include "linux/Support_FileM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

// Writes a synthetic PNG once per process and times two ways of loading it. PngPath makes the
// picture on first use and both benchmarks share it, so either row can run alone.
// LibpngDecodeSeconds is the yardstick: one benchmark runs it by itself, the other after each
// sprite load with the timer paused, so both totals come from the same iterations.
constexpr int kSide = 2048;

// A picture with smooth areas, edges, noise and transparent holes.
const std::string& PngPath() {
    static std::string path;
    if (!path.empty()) return path;
    path = "/tmp/kn_bench_sprite_add_" + std::to_string(getpid()) + ".png";
    std::vector<uint8_t> px(size_t(kSide) * kSide * 4);
    // The fixed seed gives the same noise, and so the same picture, on every run.
    uint32_t seed = 99;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            uint8_t* p = &px[(size_t(y) * kSide + size_t(x)) * 4];
            seed = seed * 1664525u + 1013904223u;
            // Tiles of 128 pixels: x = 0 and x = 384 in the top row give 0 and 3, both blocks,
            // while x = 128 gives 1 and gets the gradient.
            const bool block = ((x / 128) + (y / 128)) % 3 == 0;
            p[0] = uint8_t(block ? 220 : x / 8);
            p[1] = uint8_t(block ? 30 : y / 8);
            // The pattern fills the high four bits and the noise, 0 to 15, the low four, so they
            // never overlap.
            p[2] = uint8_t(((x ^ y) & 0xF0) | (seed >> 28));
            p[3] = uint8_t((x / 256 + y / 256) % 5 == 0 ? 0 : 255);
        }
    // An empty path tells callers the write failed, and makes the next call try again.
    if (!GR_Image_SavePNG(path.c_str(), px.data(), kSide, kSide)) path.clear();
    return path;
}

double LibpngDecodeSeconds(const std::string& path) {
    const auto t0 = std::chrono::steady_clock::now();
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return -1;
    // Set after the header read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
    // which depends on it: 2048 x 2048 x 4 = 16,777,216 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
    benchmark::DoNotOptimize(out.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LibpngDecode(benchmark::State& state) {
    const std::string& path = PngPath();
    if (path.empty()) return state.SkipWithError("cannot write the PNG");
    for (auto _ : state) benchmark::DoNotOptimize(LibpngDecodeSeconds(path));
}
BENCHMARK(BM_LibpngDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpriteAdd(benchmark::State& state) {
    const std::string& path = PngPath();
    if (path.empty()) return state.SkipWithError("cannot write the PNG");
    MemoryManager::Init();
    g_pConsole = &g_DummyConsole;
    GR_InstallDeviceHooks();
    // The file's folder is on the save-area list, so its full path is a name.
    LoadSave_AllowPath("/tmp/", true);
    Sprite_Init();
    SpriteLoadOptions o;
    double spriteTotal = 0, libpngTotal = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int index = Sprite_Add(path.c_str(), o);
        // Summed by hand because the ratio needs the sprite time apart from the benchmark's own
        // timer.
        spriteTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (index < 0) return state.SkipWithError("sprite_add failed");
        state.PauseTiming();
        Sprite_Delete(index);
        libpngTotal += LibpngDecodeSeconds(path);
        state.ResumeTiming();
    }
    // Both sums cover the same rounds, so 300 ms over 200 ms reads 1.5.
    state.counters["ratio_to_libpng"] = libpngTotal > 0 ? spriteTotal / libpngTotal : 0;
    Sprite_Init();
    GR_Texture_FreeAll();
}
BENCHMARK(BM_SpriteAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
