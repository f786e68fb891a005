// 100,000 live particles (a small textured shape, random colours, a life
// long enough to stay live): one update of the system, and one draw's
// vertex emission into a buffer that keeps nothing. Together they should fit
// a 16.7 ms frame on one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/Random.h"
#include "graphics/Graphics_Device.h"
#include "particles/Particle.h"

namespace {

constexpr int kParticles = 100000;

int32_t MakeSystem() {
    Particle_ResetAll();
    Random_SetSeed(1);
    const int32_t t = ParticleType_Create();
    ParticleType_SetShape(t, 1);
    ParticleType_SetSize(t, 0.1f, 0.2f, 0, 0.01f);
    ParticleType_SetLife(t, 1000000, 1000000);
    ParticleType_SetSpeed(t, 0.5f, 2, 0, 0.1f);
    ParticleType_SetDirection(t, 0, 360, 0, 5);
    ParticleType_SetColourRGB(t, 0, 255, 0, 255, 0, 255);
    ParticleType_SetAlpha3(t, 1, 0.8f, 0.5f);
    const int32_t s = ParticleSystem_CreateForElement(-1, false, nullptr);
    ParticleSystem_CreateParticles(s, t, kParticles, 320, 240);
    return s;
}

std::vector<uint8_t> s_sink(1 << 20);
void* Sink(int, CDeviceTexture*, int, int count) {
    const size_t need = size_t(count) * 36;
    if (need > s_sink.size()) s_sink.resize(need);
    return s_sink.data();
}

void BM_UpdateLiveParticles(benchmark::State& state) {
    const int32_t s = MakeSystem();
    for (auto _ : state) ParticleSystem_Update(s);
    state.SetItemsProcessed(state.iterations() * kParticles);
    Particle_ResetAll();
}
BENCHMARK(BM_UpdateLiveParticles)->Unit(benchmark::kMillisecond);

// Draws go to the sink with a stand-in texture for the disc shape.
struct SinkDrawing {
    AllocVertsFn saved = GR_AllocVerts;
    SinkDrawing() {
        static uint64_t fakeTexture[16];
        Particle_SetShapeTexture(1, reinterpret_cast<CDeviceTexture*>(fakeTexture));
        GR_AllocVerts = Sink;
    }
    ~SinkDrawing() {
        GR_AllocVerts = saved;
        Particle_SetShapeTexture(1, nullptr);
        Particle_ResetAll();
    }
};

void BM_EmitParticleVertices(benchmark::State& state) {
    const int32_t s = MakeSystem();
    SinkDrawing sink;
    for (auto _ : state) ParticleSystem_Draw(s, 0xFFFFFF, 1);
    state.SetItemsProcessed(state.iterations() * kParticles);
}
BENCHMARK(BM_EmitParticleVertices)->Unit(benchmark::kMillisecond);

void BM_UpdateAndEmitOneFrame(benchmark::State& state) {
    const int32_t s = MakeSystem();
    SinkDrawing sink;
    for (auto _ : state) {
        ParticleSystem_Update(s);
        ParticleSystem_Draw(s, 0xFFFFFF, 1);
    }
    state.counters["budget_ms"] = 16.7;
}
BENCHMARK(BM_UpdateAndEmitOneFrame)->Unit(benchmark::kMillisecond);

}  // namespace
