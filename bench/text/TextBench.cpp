// What text costs on the CPU: 10,000 glyphs of a warm TrueType glyph cache
// (DejaVu Sans, 12 points) laid out and emitted per frame into a back end
// that keeps nothing, against FreeType rendering the same glyphs
// (FT_LOAD_RENDER) in the same run ("render_over_layout", target at least
// 10); and a warm SDF cache at 48 points, which must make no FreeType render
// call per frame ("renders_per_frame", target 0).
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/MemoryManager.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Text.h"
#include "graphics/Graphics_Texture.h"
#include "sprite/Font_Class.h"
#include "sprite/Font_Main.h"

namespace {

const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
alignas(16) uint8_t s_scratch[1 << 16];
void* ScratchVerts(int, CDeviceTexture*, int, int count) {
    return count * 36 <= int(sizeof s_scratch) ? s_scratch : nullptr;
}

// 100 lines of 100 glyphs.
std::string Page() {
    std::string line;
    for (int i = 0; line.size() < 100; ++i) line += char('!' + (i * 7) % 90);
    std::string text;
    for (int i = 0; i < 100; ++i) text += line + "\n";
    return text;
}

CFontKN* Load(float size) {
    static bool started = [] {
        MemoryManager::Init();
        GR_InstallDeviceHooks();
        Font_InstallServices();
        Font_FreeTypeStart();
        return true;
    }();
    (void)started;
    std::ifstream f(kSans, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    uint8_t* copy = static_cast<uint8_t*>(KN_ALLOC(b.size()));
    std::memcpy(copy, b.data(), b.size());
    CFontKN* font = new CFontKN();
    font->CreateFromBytes("DejaVuSans.ttf", copy, int(b.size()), size, 32, 127);
    return font;
}

double FreeTypeRenderSeconds(const std::string& text, int rounds) {
    FT_Library lib;
    FT_Face face;
    FT_Init_FreeType(&lib);
    FT_New_Face(lib, kSans, 0, &face);
    FT_Set_Char_Size(face, 0, 12 * 64, 96, 96);
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (char c : text)
            if (c != '\n') FT_Load_Char(face, FT_ULong(uint8_t(c)), FT_LOAD_RENDER);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return s;
}

void BM_TextFrame(benchmark::State& state) {
    CFontKN* font = Load(12);
    const std::string text = Page();
    AllocVertsFn saved = GR_AllocVerts;
    GR_AllocVerts = ScratchVerts;
    // One 100-glyph line drawn 100 times a frame: lookups, kerning, quads.
    std::vector<uint32_t> line;
    for (char c : text.substr(0, 100)) line.push_back(uint8_t(c));
    line.push_back(0);
    for (int i = 0; i < 100; ++i) font->Draw(line.data(), 0xFFFFFF, 0, float(i * 16), 1);  // warm
    int64_t frames = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) font->Draw(line.data(), 0xFFFFFF, 0, float(i * 16), 1);
        ++frames;
    }
    const double perFrame = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(frames);
    const double ft = FreeTypeRenderSeconds(text, 3) / 3;
    state.counters["ms_per_frame"] = perFrame * 1000;
    state.counters["render_over_layout"] = ft / perFrame;
    GR_AllocVerts = saved;
    delete font;
}
BENCHMARK(BM_TextFrame)->Unit(benchmark::kMillisecond);

void BM_WarmSdfFrame(benchmark::State& state) {
    CFontKN* font = Load(48);
    font->EnableSDF(true);
    AllocVertsFn saved = GR_AllocVerts;
    GR_AllocVerts = ScratchVerts;
    std::vector<uint32_t> line;
    for (char c : std::string("Signed distance fields")) line.push_back(uint8_t(c));
    line.push_back(0);
    font->Draw(line.data(), 0xFFFFFF, 0, 0, 1);  // warm
    // What a second draw still renders, shown apart from the frames.
    const int64_t afterWarm = Font_FreeTypeRenderCalls();
    font->Draw(line.data(), 0xFFFFFF, 0, 0, 1);
    state.counters["renders_second_draw"] = double(Font_FreeTypeRenderCalls() - afterWarm);
    const int64_t before = Font_FreeTypeRenderCalls();
    int64_t frames = 0;
    for (auto _ : state) {
        font->Draw(line.data(), 0xFFFFFF, 0, 0, 1);
        ++frames;
    }
    state.counters["renders_per_frame"] = double(Font_FreeTypeRenderCalls() - before) / double(frames);
    GR_AllocVerts = saved;
    delete font;
}
BENCHMARK(BM_WarmSdfFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
