// Batched quads per second into an offscreen surface. Under Xvfb the driver
// is Mesa's llvmpipe, so the figures measure CPU rendering, not a GPU.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "../common/BenchGL.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"

namespace {
// Times textured quads batched into a 256 x 256 offscreen surface, with one texture and with two
// taking turns. StartDevice has to succeed first; a Target then keeps the surface bound, with its
// projection and texture, for as long as it is in scope. Each iteration writes vertices straight
// into the memory AllocVerts returns, flushes the batch and waits for the driver.
constexpr int kSize = 256;

bool StartDevice() {
    static int state = 0;  // 0 untried, 1 ready, -1 failed
    if (state) return state > 0;
    // Marked as failed before trying, so an early return leaves it so and later calls give up at
    // once. After a success the one device serves all the benchmarks.
    state = -1;
    if (!Bench_MakePbufferContext()) return false;
    if (!GLApi_UseDriver() || !Graphics::Init(64, 64, 0)) return false;
    state = 1;
    return true;
}

struct Target {
    CDeviceTexture* surface;
    CDeviceTexture* texture;
    Target() {
        surface = Graphics::AllocateTexture(kSize, kSize, 1, KN_ALLOC_RENDERTARGET, 6);
        uint32_t px[16 * 16];
        // An opaque grey ramp: i = 128 gives 0xff808080.
        for (int i = 0; i < 256; ++i) px[i] = 0xff000000u | (i * 0x010101u);
        DeviceTextureInfo info;
        texture = Graphics::CreateTextureFromPixels(px, sizeof(px), 16, 16, &info, 6);
        Graphics::PushRenderTarget();
        Graphics::SetRenderTarget(0, surface);
        Graphics::SetViewport(0, 0, kSize, kSize);
        const float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // Maps pixels to clip space with the translation in the last four values: x = 0 goes to
        // -1, 128 to 0 and 256 to 1. y is mapped the same way, and z becomes 0.
        const float p[16] = {2.f / kSize, 0, 0, 0, 0, 2.f / kSize, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1};
        Graphics::SetMatrices(id, id, p);
        Graphics::SetRenderState(12, 1);
        Graphics::SetRenderState(6, 5);
        Graphics::SetRenderState(7, 6);
    }
    ~Target() {
        Graphics::SetRenderState(12, 0);
        // Restores the previous target first, so the surface is no longer being drawn to when it
        // is freed.
        Graphics::PopRenderTarget();
        Graphics::FreeTexture(texture);
        Graphics::FreeTexture(surface);
    }
};

// Quads of 8 x 8 pixels laid over the surface, as a sprite-heavy frame
// would send them: two triangles each through the batch.
void BM_TexturedQuads(benchmark::State& state) {
    if (!StartDevice()) {
        state.SkipWithError("no X display / GL context");
        return;
    }
    Target t;
    const int quads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int q = 0; q < quads; ++q) {
            auto* v = static_cast<Vertex_PosColourUV*>(Graphics::AllocVerts(4, t.texture, KN_VF_POSCOLOURUV, 6));
            // 32 quads fill a row and 1024 the surface, after which they start again at the top: q
            // = 33 lands at (8, 8). With 10000 quads the surface is covered nearly ten times.
            const float x = static_cast<float>((q * 8) % kSize), y = static_cast<float>((q / 32 * 8) % kSize);
            const uint32_t c = 0xffffffffu;
            // Two triangles that share a diagonal; its two corners are written twice, as there is
            // no index list.
            v[0] = {0, 0, c, x, y, 0};
            v[1] = {1, 0, c, x + 8, y, 0};
            v[2] = {1, 1, c, x + 8, y + 8, 0};
            v[3] = {1, 1, c, x + 8, y + 8, 0};
            v[4] = {0, 1, c, x, y + 8, 0};
            v[5] = {0, 0, c, x, y, 0};
        }
        Graphics::Flush();
        // Waits until rendering is complete; otherwise the time could cover little more than
        // queuing the commands.
        g_GL->Finish();
    }
    state.SetItemsProcessed(state.iterations() * quads);
}
BENCHMARK(BM_TexturedQuads)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same quads alternating between two textures every 16 quads: the
// batch breaks on each change.
void BM_TexturedQuadsTextureChanges(benchmark::State& state) {
    if (!StartDevice()) {
        state.SkipWithError("no X display / GL context");
        return;
    }
    Target t;
    CDeviceTexture* other = Graphics::AllocateTexture(16, 16, 0, 0, 6);
    uint32_t px[256] = {};
    Graphics::CopySurface(other, 16, 16, px, sizeof(px), 6);
    const int quads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int q = 0; q < quads; ++q) {
            // Quads 0-15 use the ramp, 16-31 the other texture, and so on. 1000 quads make 63
            // runs, so 62 texture changes a frame.
            CDeviceTexture* tex = (q / 16) & 1 ? other : t.texture;
            auto* v = static_cast<Vertex_PosColourUV*>(Graphics::AllocVerts(4, tex, KN_VF_POSCOLOURUV, 6));
            const float x = static_cast<float>((q * 8) % kSize), y = static_cast<float>((q / 32 * 8) % kSize);
            v[0] = {0, 0, ~0u, x, y, 0};
            v[1] = {1, 0, ~0u, x + 8, y, 0};
            v[2] = {1, 1, ~0u, x + 8, y + 8, 0};
            v[3] = {1, 1, ~0u, x + 8, y + 8, 0};
            v[4] = {0, 1, ~0u, x, y + 8, 0};
            v[5] = {0, 0, ~0u, x, y, 0};
        }
        Graphics::Flush();
        g_GL->Finish();
    }
    state.SetItemsProcessed(state.iterations() * quads);
    Graphics::FreeTexture(other);
}
BENCHMARK(BM_TexturedQuadsTextureChanges)->Arg(1000)->Unit(benchmark::kMillisecond);
}  // namespace
