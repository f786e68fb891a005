// CHashMap against std::unordered_map: insert, successful and failed finds,
// and delete, at 1k, 100k and 1M integer keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/Hash.h"

namespace {

std::vector<int32_t> Keys(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> k(static_cast<size_t>(n));
    for (auto& x : k) x = static_cast<int32_t>(rng() & 0x3fffffff);
    return k;
}

using Map = CHashMap<int32_t, int32_t, HashKey_Int32>;

void BM_CHashMap_Insert(benchmark::State& st) {
    auto keys = Keys(static_cast<int>(st.range(0)), 1);
    for (auto _ : st) {
        Map m(8);
        for (int32_t k : keys) m.Insert(k, k);
        benchmark::DoNotOptimize(m.Count());
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_Unordered_Insert(benchmark::State& st) {
    auto keys = Keys(static_cast<int>(st.range(0)), 1);
    for (auto _ : st) {
        std::unordered_map<int32_t, int32_t> m;
        for (int32_t k : keys) m[k] = k;
        benchmark::DoNotOptimize(m.size());
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_CHashMap_Find(benchmark::State& st) {
    auto keys = Keys(static_cast<int>(st.range(0)), 1);
    auto misses = Keys(static_cast<int>(st.range(0)), 2);
    Map m(8);
    for (int32_t k : keys) m.Insert(k, k);
    for (auto _ : st) {
        int64_t sum = 0;
        for (int32_t k : keys) sum += *m.FindValue(k);
        for (int32_t k : misses) sum += m.Find(k) != nullptr;
        benchmark::DoNotOptimize(sum);
    }
    st.SetItemsProcessed(st.iterations() * st.range(0) * 2);
}

void BM_Unordered_Find(benchmark::State& st) {
    auto keys = Keys(static_cast<int>(st.range(0)), 1);
    auto misses = Keys(static_cast<int>(st.range(0)), 2);
    std::unordered_map<int32_t, int32_t> m;
    for (int32_t k : keys) m[k] = k;
    for (auto _ : st) {
        int64_t sum = 0;
        for (int32_t k : keys) sum += m.find(k)->second;
        for (int32_t k : misses) sum += m.find(k) != m.end();
        benchmark::DoNotOptimize(sum);
    }
    st.SetItemsProcessed(st.iterations() * st.range(0) * 2);
}

void BM_CHashMap_Delete(benchmark::State& st) {
    auto keys = Keys(static_cast<int>(st.range(0)), 1);
    for (auto _ : st) {
        st.PauseTiming();
        Map m(8);
        for (int32_t k : keys) m.Insert(k, k);
        st.ResumeTiming();
        for (int32_t k : keys) m.Delete(k);
        benchmark::DoNotOptimize(m.Count());
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_Unordered_Delete(benchmark::State& st) {
    auto keys = Keys(static_cast<int>(st.range(0)), 1);
    for (auto _ : st) {
        st.PauseTiming();
        std::unordered_map<int32_t, int32_t> m;
        for (int32_t k : keys) m[k] = k;
        st.ResumeTiming();
        for (int32_t k : keys) m.erase(k);
        benchmark::DoNotOptimize(m.size());
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}

#define KN_SIZES Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_CHashMap_Insert)->KN_SIZES;
BENCHMARK(BM_Unordered_Insert)->KN_SIZES;
BENCHMARK(BM_CHashMap_Find)->KN_SIZES;
BENCHMARK(BM_Unordered_Find)->KN_SIZES;
BENCHMARK(BM_CHashMap_Delete)->KN_SIZES;
BENCHMARK(BM_Unordered_Delete)->KN_SIZES;

}  // namespace
