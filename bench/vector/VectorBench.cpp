// 1,000 vector sprites, each a shape of 200 fill triangles with an
// anti-aliasing fringe along its outline, drawn once per iteration into a
// vertex sink that keeps nothing: point transforms, fringe points and vertex
// writing, the work of one frame. Should fit a 16 ms frame on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "GameWriter_Vector.h"
#include "graphics/Graphics_Device.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Vector.h"

namespace {

constexpr int kSprites = 1000;

// A strip of 100 quads (202 points, 200 triangles) with its 202 outline
// edges fringed outward.
std::string StripText() {
    std::string pts, tris, fringe, vecs;
    for (int i = 0; i <= 100; ++i) {
        pts += ' ';
        pts += std::to_string(i * 20) + " 0 " + std::to_string(i * 20) + " 200";
        vecs += " 0 -1 0 1";
    }
    for (int i = 0; i < 100; ++i) {
        const int a = 2 * i, b = a + 1, c = a + 2, d = a + 3;
        tris += ' ';
        tris += std::to_string(a) + " " + std::to_string(c) + " " + std::to_string(b) + " " + std::to_string(b) + " " +
                std::to_string(c) + " " + std::to_string(d);
        fringe += ' ';
        fringe += std::to_string(a) + " " + std::to_string(c) + " " + std::to_string(b) + " " + std::to_string(d);
    }
    fringe += " 0 1 200 201";
    return "shape 1\n  solid 3080C0FF\n  mesh 0 -1\n    points" + pts + "\n    triangles" + tris + "\n    fringe" +
           fringe + "\n    fringevectors" + vecs + "\n  end\nend\nbounds 0 2000 0 200\nframe\n  place 0 1\nend\n";
}

std::vector<uint8_t> s_sink(1 << 20);
void* Sink(int, CDeviceTexture*, int, int count) {
    const size_t need = size_t(count) * 36;
    if (need > s_sink.size()) s_sink.resize(need);
    return s_sink.data();
}

void BM_DrawVectorSpritesWithFringes(benchmark::State& state) {
    std::vector<uint8_t> block;
    std::string err;
    if (!kngw::BuildVectorBlock(StripText(), ".", &block, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    CSprite sprite;
    if (!sprite.LoadVectorData(block.data(), block.size(), 0, 0, {})) {
        state.SkipWithError("block refused");
        return;
    }
    const AllocVertsFn saved = GR_AllocVerts;
    GR_AllocVerts = Sink;
    g_VectorAAEnabled = true;
    g_VectorAALevel = 0.5f;
    for (auto _ : state)
        for (int i = 0; i < kSprites; ++i)
            sprite.DrawVector(0, 0xFFFFFF, 0, 0, float(i % 40) * 16, float(i / 40) * 16, 1, 1, float(i % 360), 1);
    GR_AllocVerts = saved;
    g_VectorAAEnabled = false;
    state.SetItemsProcessed(state.iterations() * kSprites);
}
BENCHMARK(BM_DrawVectorSpritesWithFringes)->Unit(benchmark::kMillisecond);

}  // namespace
