// CHashMap against std::unordered_map: insert, successful and failed finds,
// and delete, at 1k, 100k and 1M integer keys. The memory manager is set up
// as the runner sets it up at start-up. After the runs the ratios (ours /
// std::unordered_map, median time of the repetitions) are printed beside
// their target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Hash.h"
#include "core/MemoryManager.h"

namespace {

// A fixed seed gives the same keys for the same n, so both maps of a pair work on identical input.
// The mask keeps keys within 0 to 0x3fffffff. Duplicates can occur: a million draws from 2^30
// values give about 470 equal pairs on average, so a map may end up with slightly fewer than n
// entries. The memory manager is started here because each benchmark calls Keys before it builds
// its map.
std::vector<int32_t> Keys(int n, uint32_t seed) {
    MemoryManager::Init();
    std::mt19937 rng(seed);
    std::vector<int32_t> k(static_cast<size_t>(n));
    for (auto& x : k) x = static_cast<int32_t>(rng() & 0x3fffffff);
    return k;
}

using Map = CHashMap<int32_t, int32_t, HashKey_Int32>;

// The map is built and destroyed inside the timed loop, here and in the std::unordered_map twin,
// so both rows pay for filling a fresh map and tearing it down.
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

// The map is filled before timing starts, so the loop measures lookups alone. Seed 2 gives keys
// that are nearly all absent; at a million keys about 930 are expected to match a stored one by
// chance, and each of those just adds 1 to the sum.
void BM_CHashMap_Find(benchmark::State& st) {
    auto keys = Keys(static_cast<int>(st.range(0)), 1);
    auto misses = Keys(static_cast<int>(st.range(0)), 2);
    Map m(8);
    for (int32_t k : keys) m.Insert(k, k);
    for (auto _ : st) {
        int64_t sum = 0;
        // Every key was inserted above, so the result is dereferenced without a null test.
        for (int32_t k : keys) sum += *m.FindValue(k);
        for (int32_t k : misses) sum += m.Find(k) != nullptr;
        benchmark::DoNotOptimize(sum);
    }
    // One hit and one miss per key: 1000 keys count as 2000 items.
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
        // The deletes use the map up, so each round refills one with the clock paused. Its
        // destructor still runs on the clock, at the end of the loop body.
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

// Begins with Arg so that it can follow the arrow after BENCHMARK(...). The size becomes part of
// the run name, as in "BM_CHashMap_Insert/1000", which main looks up.
#define KN_SIZES Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_CHashMap_Insert)->KN_SIZES;
BENCHMARK(BM_Unordered_Insert)->KN_SIZES;
BENCHMARK(BM_CHashMap_Find)->KN_SIZES;
BENCHMARK(BM_Unordered_Find)->KN_SIZES;
BENCHMARK(BM_CHashMap_Delete)->KN_SIZES;
BENCHMARK(BM_Unordered_Delete)->KN_SIZES;

// Keeps every repetition's real time per item of every row.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> samples;
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            // Repetitions shown only as aggregates still give their median.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type != Run::RT_Iteration && !median) continue;
            std::string name = r.run_name.str();
            // "BM_CHashMap_Insert/1000/repeats:5" is cut to "BM_CHashMap_Insert/1000", the key
            // main asks for.
            if (auto rep = name.find("/repeats:"); rep != std::string::npos) name.erase(rep);
            if (median) medians[name] = r.GetAdjustedRealTime();
            else samples[name].push_back(r.GetAdjustedRealTime());
        }
    }
    // Prefers the library's own median and otherwise sorts a copy of the samples: 4, 1, 3, 2 gives
    // (2 + 3) / 2 = 2.5. A row that did not run gives -1.
    double Median(const std::string& name) const {
        if (auto m = medians.find(name); m != medians.end()) return m->second;
        auto it = samples.find(name);
        if (it == samples.end() || it->second.empty()) return -1;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("\nRatios (CHashMap / std::unordered_map, median of the repetitions; load %.2f %.2f %.2f):\n",
                load[0], load[1], load[2]);
    for (const char* op : {"Insert", "Find", "Delete"})
        for (const char* n : {"1000", "100000", "1000000"}) {
            const double ours = reporter.Median(std::string("BM_CHashMap_") + op + "/" + n);
            const double ref = reporter.Median(std::string("BM_Unordered_") + op + "/" + n);
            // Skips pairs with a side that did not run, for example under a benchmark filter, and
            // keeps the division from a zero reference.
            if (ours < 0 || ref <= 0) continue;
            const double r = ours / ref;
            std::printf("  %-7s %8s keys  %6.2fx  (target <= 1.5x) %s\n", op, n, r, r <= 1.5 ? "ok" : "OVER");
        }
    return 0;
}
