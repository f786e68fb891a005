// Sequence evaluation costs: baked channel lookups against a plain
// upper_bound and lerp over the same floats, the passed-keys search against
// two lower_bound calls, and a frame of 200 elements x 20 parameter tracks x
// 100 keys each evaluated (the budget is 2 ms of CPU per frame).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sequence/Sequence_Model.h"

namespace {

// Each pair of rows runs over the same data after the same warm-up, so the
// processor's caches and predictors start alike for both sides (compare
// with --benchmark_repetitions and --benchmark_enable_random_interleaving).
constexpr double kWarmUp = 0.05;

CSequenceRealTrack* MakeTrack(int keys, uint32_t seed) {
    auto* t = new CSequenceRealTrack();
    t->interpolation = 1;
    std::mt19937 rng(seed);
    for (int i = 0; i < keys; ++i) {
        auto* k = new CRealTrackKey();
        k->channel = 0;
        k->value = float(rng() % 1000);
        KeyChannels c{{0, k}};
        t->keyframes->AddKeyframe(false, false, c, float(i * 10), 5);
    }
    float v;
    t->Evaluate(0, &v, 0, float(keys * 10));  // bakes
    return t;
}

void BM_GetChannelValue(benchmark::State& st) {
    CSequenceRealTrack* t = MakeTrack(100, 1);
    float time = 0, v = 0;
    for (auto _ : st) {
        t->GetChannelValue(0, &v, time, 1000);
        benchmark::DoNotOptimize(v);
        time = time > 999 ? 0 : time + 0.7f;
    }
}
BENCHMARK(BM_GetChannelValue)->MinWarmUpTime(kWarmUp);

void BM_UpperBoundLerp(benchmark::State& st) {
    CSequenceRealTrack* t = MakeTrack(100, 1);
    const auto& p = t->points[0];
    float time = 0;
    for (auto _ : st) {
        auto it = std::upper_bound(p.begin(), p.end(), time, [](float x, const auto& q) { return x < q.time; });
        float v;
        if (it == p.begin()) v = p.front().value;
        else if (it == p.end()) v = p.back().value;
        else {
            const auto& a = *(it - 1);
            v = a.value + (it->value - a.value) * (time - a.time) / (it->time - a.time);
        }
        benchmark::DoNotOptimize(v);
        time = time > 999 ? 0 : time + 0.7f;
    }
}
BENCHMARK(BM_UpperBoundLerp)->MinWarmUpTime(kWarmUp);

void BM_FindKeysInRange(benchmark::State& st) {
    CKeyFrameStore<CMomentEventKey> s;
    for (int i = 0; i < 100; ++i) {
        auto* k = new CMomentEventKey();
        k->channel = 0;
        KeyChannels c{{0, k}};
        s.AddKeyframe(false, false, c, float(i * 10), 0);
    }
    float from = 0;
    int32_t first[2], last[2];
    for (auto _ : st) {
        benchmark::DoNotOptimize(s.FindKeysInRange(0, first, last, true, false, 1, 1000, from, from + 1, 1));
        from = from > 998 ? 0 : from + 1;
    }
}
BENCHMARK(BM_FindKeysInRange)->MinWarmUpTime(kWarmUp);

void BM_TwoLowerBounds(benchmark::State& st) {
    std::vector<float> frames;
    for (int i = 0; i < 100; ++i) frames.push_back(float(i * 10));
    float from = 0;
    for (auto _ : st) {
        auto a = std::lower_bound(frames.begin(), frames.end(), from);
        auto b = std::lower_bound(frames.begin(), frames.end(), from + 1);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        from = from > 998 ? 0 : from + 1;
    }
}
BENCHMARK(BM_TwoLowerBounds)->MinWarmUpTime(kWarmUp);

// One frame: 200 elements x 20 parameter tracks of 100 keys.
void BM_FrameOfParameters(benchmark::State& st) {
    std::vector<CSequenceRealTrack*> tracks;
    for (int i = 0; i < 200 * 20; ++i) tracks.push_back(MakeTrack(100, uint32_t(i)));
    float head = 0;
    for (auto _ : st) {
        float sum = 0, v;
        for (CSequenceRealTrack* t : tracks)
            if (t->Evaluate(0, &v, head, 1000)) sum += v;
        benchmark::DoNotOptimize(sum);
        head = head > 999 ? 0 : head + 0.5f;
    }
}
BENCHMARK(BM_FrameOfParameters)->Unit(benchmark::kMillisecond);

}  // namespace
