// A dynamic texture group of 16 pages of 2048 x 2048 PNG files streamed by
// the load manager with fetching on (reads and decodes on the job workers,
// the per-frame update on this thread, the recording device in place of GL,
// which makes the pages but marks none resident, so the group ends at
// "Loaded" with every page decoded and made), against
// libpng alone decoding the same 16 files one after the other. Counters:
// "ratio_to_libpng" (target at most 0.5) and "worst_update_ms", the longest
// single update of the manager, which is the main thread's share of a frame
// (target under 16.7 ms).
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../tests/graphics/TextureChunks.h"
#include "core/Console.h"
#include "core/JobManager.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_Window.h"
#include "graphics/TextureLoadManager.h"

namespace {

constexpr int kSide = 2048, kPages = 16;

// Page files in a scratch folder, each a different picture of smooth areas,
// edges and noise.
std::string Folder() {
    static std::string folder;
    if (!folder.empty()) return folder;
    folder = "/tmp/kn_bench_stream_" + std::to_string(getpid());
    if (std::system(("mkdir -p '" + folder + "/pages'").c_str()) != 0) return folder = "";
    std::vector<uint8_t> px(size_t(kSide) * kSide * 4);
    for (int page = 0; page < kPages; ++page) {
        uint32_t seed = 7u + uint32_t(page);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                uint8_t* p = &px[(size_t(y) * kSide + size_t(x)) * 4];
                seed = seed * 1664525u + 1013904223u;
                const bool block = ((x / 128) + (y / 128) + page) % 3 == 0;
                p[0] = uint8_t(block ? 200 : x / 8 + page);
                p[1] = uint8_t(block ? 40 : y / 8);
                p[2] = uint8_t(((x ^ y) & 0xF0) | (seed >> 28));
                p[3] = 255;
            }
        const std::string path = folder + "/pages/grp_" + std::to_string(page) + ".png";
        if (!GR_Image_SavePNG(path.c_str(), px.data(), kSide, kSide)) return folder = "";
    }
    return folder;
}

double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double LibpngAllSeconds(const std::string& folder) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int page = 0; page < kPages; ++page) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        const std::string path = folder + "/pages/grp_" + std::to_string(page) + ".png";
        if (!png_image_begin_read_from_file(&image, path.c_str())) return -1;
        image.format = PNG_FORMAT_RGBA;
        std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
        png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    return Since(t0);
}

void BM_GroupStreamVsLibpng(benchmark::State& state) {
    const std::string folder = Folder();
    if (folder.empty()) return state.SkipWithError("cannot write the page files");
    MemoryManager::Init();
    g_pConsole = &g_DummyConsole;
    GR_InstallDeviceHooks();
    if (!g_pJobManager) JobManager_StartGlobal();
    std::vector<int32_t> indices, pages;
    for (int i = 0; i < kPages; ++i) indices.push_back(i), pages.push_back(i);
    kntex::Game game = kntex::MakeGame(indices, {{"grp", "pages", ".png", 1, pages, {}, {}, {}}});
    double streamed = 0, libpng = 0, worstUpdate = 0;
    for (auto _ : state) {
        GR_Texture_FreeAll();
        TexturePages_Clear();
        TextureGroup_Clear();
        TextureLoadManager_Create();
        TextureLoad_SetPageFolder(folder.c_str());
        if (!Texture_LoadChunk(game.img.b.data() + game.txtr, game.txtrSize, game.img.b.data(), game.img.b.size()) ||
            !TextureGroup_LoadChunk(game.img.b.data() + game.tgin, game.tginSize, game.img.b.data(),
                                    game.img.b.size())) {
            state.SkipWithError("chunks refused");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        g_pTextureLoadManager->LoadGroup("grp", true, true);
        // One update a millisecond, as a game loop faster than any display.
        while (GR_TextureGroup_GetStatus(0) < 2 && Since(t0) < 60) {
            const auto u0 = std::chrono::steady_clock::now();
            g_pTextureLoadManager->Update();
            worstUpdate = std::max(worstUpdate, Since(u0));
            usleep(1000);
        }
        streamed += Since(t0);
        libpng += LibpngAllSeconds(folder);
        TextureLoadManager_Destroy();
    }
    state.counters["stream_ms"] = 1000 * streamed / double(state.iterations());
    state.counters["libpng_ms"] = 1000 * libpng / double(state.iterations());
    state.counters["ratio_to_libpng"] = libpng > 0 ? streamed / libpng : 0;
    state.counters["worst_update_ms"] = 1000 * worstUpdate;
    state.counters["workers"] = g_pJobManager ? g_pJobManager->WorkerCount() : 0;
}
BENCHMARK(BM_GroupStreamVsLibpng)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
