// 1,000 vector sprites, each a shape of 200 fill triangles with an
// anti-aliasing fringe along its outline, drawn once per iteration into a
// vertex sink that keeps nothing: point transforms, fringe points and vertex
// writing, the work of one frame. Should fit a 16 ms frame on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "graphics/Graphics_Device.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Vector.h"
#include "../common/VectorStrip.h"

namespace {

constexpr int kSprites = 1000;

std::vector<uint8_t> s_sink(1 << 20);
void* Sink(int, CDeviceTexture*, int, int count) {
    const size_t need = size_t(count) * 36;
    if (need > s_sink.size()) s_sink.resize(need);
    return s_sink.data();
}

void BM_DrawVectorSpritesWithFringes(benchmark::State& state) {
    CSprite sprite;
    std::string err;
    if (!knbench::LoadVectorStrip(&sprite, &err)) {
        state.SkipWithError(err.c_str());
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
