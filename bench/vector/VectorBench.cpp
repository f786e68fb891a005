// 1,000 vector sprites, each a shape of 200 fill triangles with an
// anti-aliasing fringe along its outline, drawn once per iteration into a
// vertex sink that keeps nothing: point transforms, fringe points and vertex
// writing, the work of one frame. Should fit a 16 ms frame on one core.
// Also the 1,000 sprites of the OpenGL frame row (bench/skeleton) as indexed
// lists into the back end's batch with no device behind it: the same work
// plus leaving out the triangles that light no pixel, this side's share of
// that frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Graphics_InternalM.h"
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

int64_t s_indices = 0;
void* CountedIndexed(CDeviceTexture* tex, int formatId, int vertexCount, int indexCount, uint16_t** indices,
                     int* base) {
    s_indices += indexCount;
    return Graphics::AllocIndexedVerts(tex, formatId, vertexCount, indexCount, indices, base);
}

// A 1024 x 768 target as the GL row's: identity world and view, a
// projection from pixels, the viewport. "gl_triangles": what a frame keeps.
void BM_DrawVectorSpritesIndexedIntoBatch(benchmark::State& state) {
    CSprite sprite;
    std::string err;
    if (!knbench::LoadVectorStrip(&sprite, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    constexpr int kW = 1024, kH = 768;
    float saved[5][16];
    std::memcpy(saved, GraphicsInternal::g_Matrices, sizeof saved);
    const int savedW = g_ViewportW, savedH = g_ViewportH;
    int vp[4];
    Graphics::GetViewport(&vp[0], &vp[1], &vp[2], &vp[3]);
    const float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float proj[16] = {2.0f / kW, 0, 0, 0, 0, -2.0f / kH, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
    std::memcpy(GraphicsInternal::g_Matrices[0], id, sizeof id);
    std::memcpy(GraphicsInternal::g_Matrices[1], proj, sizeof proj);
    std::memcpy(GraphicsInternal::g_Matrices[2], id, sizeof id);
    g_ViewportW = kW;
    g_ViewportH = kH;
    Graphics::SetViewport(0, 0, kW, kH);
    g_VectorAAEnabled = true;
    g_VectorAALevel = 0.5f;
    Graphics::Flush();
    const AllocIndexedFn savedIndexed = GR_AllocIndexed;
    GR_AllocIndexed = CountedIndexed;
    s_indices = 0;
    for (auto _ : state) {
        for (int i = 0; i < kSprites; ++i)
            sprite.DrawVector(0, 0xFFFFFF, 0, 0, float(i % 25) * 40 + 10, float(i / 25) * 19 + 4, 0.4f, 2.0f,
                              float(i % 360), 1);
        Graphics::Flush();
    }
    GR_AllocIndexed = savedIndexed;
    state.counters["gl_triangles"] = double(s_indices) / 3 / double(state.iterations() ? state.iterations() : 1);
    g_VectorAAEnabled = false;
    std::memcpy(GraphicsInternal::g_Matrices, saved, sizeof saved);
    g_ViewportW = savedW;
    g_ViewportH = savedH;
    Graphics::SetViewport(vp[0], vp[1], vp[2], vp[3]);
    state.SetItemsProcessed(state.iterations() * kSprites);
}
BENCHMARK(BM_DrawVectorSpritesIndexedIntoBatch)->Unit(benchmark::kMillisecond);

}  // namespace
