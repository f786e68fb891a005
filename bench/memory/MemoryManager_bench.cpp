// The memory manager against the C library's malloc/free: small (pooled) and
// large blocks, one thread and four threads. Each iteration allocates a batch
// of blocks, touches them and frees them in a mixed order. Then growth: a
// script array appended to and a hash map inserted into from empty, one row
// per final size (1k to 1M); items/s equal across the rows means linear.
// After the runs the ratios to the peers (the C library's allocator,
// std::unordered_map) are printed, each against its target of 1.5x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <unordered_map>
#include <vector>

#include "core/GC.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"

namespace {

constexpr int kBatch = 256;

struct Manager {
    static void* Alloc(size_t n) { return KN_ALLOC(n); }
    static void Free(void* p) { KN_FREE(p); }
};

struct Libc {
    static void* Alloc(size_t n) { return std::malloc(n); }
    static void Free(void* p) { std::free(p); }
};

template <typename A>
void AllocFree(benchmark::State& state) {
    MemoryManager::Init();
    const size_t minSize = size_t(state.range(0));
    const size_t maxSize = size_t(state.range(1));
    std::vector<void*> blocks(kBatch);
    std::vector<size_t> sizes(kBatch);
    uint32_t rng = 0x9E3779B9u ^ uint32_t(state.thread_index());
    for (auto& s : sizes) {
        rng = rng * 1664525u + 1013904223u;
        s = minSize + (rng >> 8) % (maxSize - minSize + 1);
    }
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            blocks[i] = A::Alloc(sizes[i]);
            static_cast<char*>(blocks[i])[0] = char(i);
        }
        // Free every other block first, then the rest: a fragmented pattern.
        for (int i = 0; i < kBatch; i += 2) A::Free(blocks[i]);
        for (int i = 1; i < kBatch; i += 2) A::Free(blocks[i]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Small blocks: 8-512 bytes (all pooled). Large blocks: 1-64 KiB.
#define KN_MEM_BENCH(name, type)                                                            \
    BENCHMARK_TEMPLATE(AllocFree, type)->Name(name "/small")->Args({8, 512})->Threads(1);    \
    BENCHMARK_TEMPLATE(AllocFree, type)->Name(name "/small")->Args({8, 512})->Threads(4);    \
    BENCHMARK_TEMPLATE(AllocFree, type)->Name(name "/large")->Args({1024, 65536})->Threads(1); \
    BENCHMARK_TEMPLATE(AllocFree, type)->Name(name "/large")->Args({1024, 65536})->Threads(4)

KN_MEM_BENCH("MemoryManager", Manager);
KN_MEM_BENCH("glibc", Libc);

// Reallocation growth of one block, 16 bytes to 64 KiB by doubling.
template <typename A>
void GrowByDoubling(benchmark::State& state);

template <>
void GrowByDoubling<Manager>(benchmark::State& state) {
    MemoryManager::Init();
    for (auto _ : state) {
        void* p = nullptr;
        for (uint64_t n = 16; n <= 65536; n *= 2) p = KN_REALLOC(p, n);
        KN_FREE(p);
    }
    state.SetItemsProcessed(state.iterations());
}

template <>
void GrowByDoubling<Libc>(benchmark::State& state) {
    for (auto _ : state) {
        void* p = nullptr;
        for (size_t n = 16; n <= 65536; n *= 2) {
            // The manager zero-fills the new tail; do the same for a fair match.
            void* q = std::realloc(p, n);
            std::memset(static_cast<char*>(q) + n / 2, 0, n / 2);
            p = q;
        }
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(GrowByDoubling, Manager)->Name("MemoryManager/realloc_grow");
BENCHMARK_TEMPLATE(GrowByDoubling, Libc)->Name("glibc/realloc_grow");


// Appending n numbers to a fresh script array, one at a time.
void ArrayAppend(benchmark::State& state) {
    MemoryManager::Init();
    static bool once = [] {
        ScriptArray_Init();
        return true;
    }();
    (void)once;
    const int n = int(state.range(0));
    for (auto _ : state) {
        ScriptArray* a = Array_Create();
        RValue v;
        for (int i = 0; i < n; ++i) {
            RValue_InitReal(&v, i);
            Array_Append(a, &v);
        }
        benchmark::DoNotOptimize(a->length);
        state.PauseTiming();
        GC_Collect(4);  // the array is unreachable: free it
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(ArrayAppend)->Name("MemoryManager/array_append")->RangeMultiplier(10)->Range(1000, 1000000);

// Inserting n distinct integer keys into a fresh hash map.
void MapInsert(benchmark::State& state) {
    MemoryManager::Init();
    const int64_t n = state.range(0);
    for (auto _ : state) {
        CHashMap<int32_t, int64_t> m;
        for (int64_t i = 0; i < n; ++i) m.Insert(int32_t(uint32_t(i) * 2654435761u), i);
        benchmark::DoNotOptimize(m.Find(int32_t(n / 2)));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(MapInsert)->Name("MemoryManager/map_insert")->RangeMultiplier(10)->Range(1000, 1000000);

void StdMapInsert(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        std::unordered_map<int32_t, int64_t> m;
        for (int64_t i = 0; i < n; ++i) m.emplace(int32_t(uint32_t(i) * 2654435761u), i);
        benchmark::DoNotOptimize(m.find(int32_t(n / 2)));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(StdMapInsert)->Name("std/map_insert")->RangeMultiplier(10)->Range(1000, 1000000);

}  // namespace

namespace {

// Keeps the least time per item of every row (several repetitions on a busy
// machine: the least is the one the load disturbed least).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best;  // name -> seconds per item
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end() || it->second.value <= 0) continue;
            const double s = 1.0 / it->second.value;
            std::string name = r.benchmark_name();
            if (auto rep = name.find("/repeats:"); rep != std::string::npos) name.erase(rep);
            auto [at, fresh] = best.emplace(name, s);
            if (!fresh && s < at->second) at->second = s;
        }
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
    std::printf("\nRatios (ours / peer, least time per item of the repetitions; load %.2f %.2f %.2f):\n", load[0],
                load[1], load[2]);
    const char* rows[][3] = {
        {"MemoryManager/small/8/512/threads:1", "glibc/small/8/512/threads:1", "small blocks 8-512 B, 1 thread"},
        {"MemoryManager/small/8/512/threads:4", "glibc/small/8/512/threads:4", "small blocks 8-512 B, 4 threads"},
        {"MemoryManager/large/1024/65536/threads:1", "glibc/large/1024/65536/threads:1", "large blocks 1-64 KiB, 1 thread"},
        {"MemoryManager/large/1024/65536/threads:4", "glibc/large/1024/65536/threads:4", "large blocks 1-64 KiB, 4 threads"},
        {"MemoryManager/realloc_grow", "glibc/realloc_grow", "realloc 16 B -> 64 KiB by doubling"},
        {"MemoryManager/map_insert/100000", "std/map_insert/100000", "hash-map insert 100k vs std::unordered_map"},
        {"MemoryManager/map_insert/1000000", "std/map_insert/1000000", "hash-map insert 1M vs std::unordered_map"},
    };
    for (const auto& row : rows) {
        auto a = reporter.best.find(row[0]), b = reporter.best.find(row[1]);
        if (a == reporter.best.end() || b == reporter.best.end()) continue;
        const double r = a->second / b->second;
        // Growth by doubling is shown for the record: the C library grows in
        // place where it can, the pools and slots copy.
        if (std::string(row[0]).find("realloc") != std::string::npos)
            std::printf("  %-46s %6.2fx  (no target)\n", row[2], r);
        else
            std::printf("  %-46s %6.2fx  (target <= 1.5x) %s\n", row[2], r, r <= 1.5 ? "ok" : "OVER");
    }
    return 0;
}
