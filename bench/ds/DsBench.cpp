// Data structures side by side with their references, in one run:
// CDS_Map add/find/delete with 1k, 10k and 100k real and string keys against
// std::unordered_map (the two taking turns in each iteration);
// ds_map_find_value from bytecode and a 100,000-entry ds_list
// add/shuffle/sort against Lua 5.4 (a child "lua5.4" that reports its own
// best time); ds_grid region add and sum over 1000 x 1000 against a plain
// loop over std::vector<double> (the two taking turns in each iteration;
// again with the grid held to 256-bit vectors);
// priority delete_min over 10,000 against std::priority_queue. After the
// benchmarks the ratios (ours / reference, median processor times of the same
// run) are printed with their targets and the machine's load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "../common/BenchVm.h"
#include "KnAsmLoad.h"
#include "core/Code_Function.h"
#include "vm/JS_Object.h"
#include "data/DS_Grid.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "data/DS_Priority.h"
#include "game/Run_Functions.h"
#include "core/ObjectBase.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "run/Run_Builtins.h"

namespace {

// The directory, set by the build, that holds the .kasm programs RunOurs loads and the ds.lua that
// RunLua hands to the shell inside single quotes.
const std::string kDir = KN_DS_BENCH_DIR;
// Shared by all the cases: they append through Record, and main reads it once they are done. Keys
// start with "kn:" for our side and "std:" or "ref:" for the reference, and main must spell them
// the same way to find them.
std::map<std::string, std::vector<double>> s_samples;  // case name -> seconds of each run

// Counts the processor time of this process's threads but not of a running child, so RunLua can't
// use it and takes the figure its child prints.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void Record(const std::string& name, double seconds) { s_samples[name].push_back(seconds); }

// Works on its own copy, so sorting leaves the recorded samples in run order. The list must not be
// empty. {3, 1, 2} gives 2, and {1, 2, 3, 4} gives the mean of the middle two, 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each case that touches the runtime calls this first. The steps below run only when
// BenchVm_InitOnce returns true, so calling it from several cases is fine.
void InitOnce() {
    if (!BenchVm_InitOnce()) return;
    Variable_BuiltIn_Init();
    JS_InitStructRuntime();
    InitKNLFunctions();
}

int32_t Builtin(const char* name) {
    int32_t f = -1;
    Builtin_Find(name, &f);
    return f;
}

RValue Real(double d) {
    RValue v;
    RValue_InitReal(&v, d);
    return v;
}

// ---------------------------------------------------------------------------
// Maps against std::unordered_map.

std::vector<std::string> Keys(int n) {
    // Distinct texts with gaps between the numbers: i = 2 gives "key_15838". The product is an
    // int, and the largest case, 99999 * 7919 = 791892081, still fits; i above 271181 would
    // overflow.
    std::vector<std::string> k((size_t)n);
    for (int i = 0; i < n; ++i) k[(size_t)i] = "key_" + std::to_string(i * 7919);
    return k;
}

// Both sides in every iteration, one right after the other, so a change in
// the machine's load between them cannot tilt the ratio.
void MapPair(benchmark::State& state, bool strings) {
    InitOnce();
    const int n = (int)state.range(0);
    // The keys are built once, before any clock is read, so making the strings is not part of our
    // time. They are freed after the last iteration.
    std::vector<RValue> keys((size_t)n);
    const std::vector<std::string> texts = Keys(n);
    for (int i = 0; i < n; ++i) {
        if (strings) RValue_InitString(&keys[(size_t)i], texts[(size_t)i].c_str());
        else RValue_InitReal(&keys[(size_t)i], i * 1.5);
    }
    const RValue one = Real(1);
    // For example "map_string_1000"; main builds the same names from its own list of kinds and
    // sizes, so a new Arg needs an entry there too.
    const std::string name = std::string("map_") + (strings ? "string_" : "real_") + std::to_string(n);
    for (auto _ : state) {
        double t0 = CpuSeconds();
        {
            // The map lives in its own block, which ends before the clock is read again, so its
            // destruction is timed. The std maps below are likewise destroyed inside their timed
            // span.
            CDS_Map m(256);
            for (const RValue& k : keys) m.Add(&k, &one);
            // The result is otherwise unused; DoNotOptimize keeps the compiler from dropping the
            // lookup.
            for (const RValue& k : keys) benchmark::DoNotOptimize(m.Find(&k));
            for (const RValue& k : keys) m.Delete(&k);
        }
        const double ours = CpuSeconds() - t0;
        Record("kn:" + name, ours);
        t0 = CpuSeconds();
        if (strings) {
            std::unordered_map<std::string, double> m;
            for (const std::string& k : texts) m.emplace(k, 1.0);
            for (const std::string& k : texts) benchmark::DoNotOptimize(m.find(k));
            for (const std::string& k : texts) m.erase(k);
        } else {
            // The same keys as the RValue ones above, i * 1.5, computed on the spot.
            std::unordered_map<double, double> m;
            for (int i = 0; i < n; ++i) m.emplace(i * 1.5, 1.0);
            for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(m.find(i * 1.5));
            for (int i = 0; i < n; ++i) m.erase(i * 1.5);
        }
        const double ref = CpuSeconds() - t0;
        Record("std:" + name, ref);
        // The benchmark's own table therefore shows both sides added together; the split between
        // them exists only in the recorded samples.
        state.SetIterationTime(ours + ref);
    }
    for (RValue& k : keys) RValue_Free(&k);
}

// ---------------------------------------------------------------------------
// Bytecode against Lua.

void RunOurs(benchmark::State& state, const std::string& name, const std::string& file) {
    InitOnce();
    // global.m: keys 0..999 for the lookups.
    RValue map;
    RValue_InitUndefined(&map);
    Builtin_Call(Builtin("ds_map_create"), map, nullptr, nullptr, 0, nullptr);
    // The map sends i to 2 * i, so key 999 holds 1998. Filling it happens before the timed loop.
    for (int i = 0; i < 1000; ++i) {
        RValue args[3] = {map, Real(i), Real(i * 2)}, r;
        Builtin_Call(Builtin("ds_map_add"), r, nullptr, nullptr, 3, args);
    }
    VM_GlobalObject()->AddValue("m", &map, 7);
    knasm::AsmProgram prog;
    std::string err;
    // Loading is done once and stays outside the timing; only Run is measured below.
    if (!prog.Load(Bench_ReadFile(kDir, file), &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    for (auto _ : state) {
        const double t0 = CpuSeconds();
        // A script error arrives as a C++ exception. Catching it here marks this case as failed
        // and lets the other cases go on; the failed run leaves no sample.
        try {
            prog.Run("main", nullptr);
        } catch (...) {
            state.SkipWithError("the program raised a script error");
            return;
        }
        const double s = CpuSeconds() - t0;
        state.SetIterationTime(s);
        Record("kn:" + name, s);
    }
    // The map made above serves all the iterations, so this has to wait until the loop is over.
    DS_FreeAll();
}

void RunLua(benchmark::State& state, const std::string& name) {
    for (auto _ : state) {
        // Each iteration starts a fresh interpreter, with a command ending in, say, "ds.lua'
        // findvalue 1". Its start-up is not counted, since the time used is the one the script
        // prints.
        const std::string cmd = "lua5.4 '" + kDir + "/ds.lua' " + name + " 1";
        FILE* p = popen(cmd.c_str(), "r");
        // A negative time marks failure: it stays -1 when popen gives no pipe, and is set back to
        // -1 when the output does not begin with a number, as when the shell can't find lua5.4.
        double s = -1;
        if (p) {
            if (std::fscanf(p, "%lf", &s) != 1) s = -1;
            pclose(p);
        }
        if (s < 0) {
            state.SkipWithError("lua5.4 did not run (install the lua5.4 package)");
            return;
        }
        state.SetIterationTime(s);
        Record("ref:" + name, s);
    }
}

// ---------------------------------------------------------------------------
// Grid regions against a plain loop.

// Both sides in every iteration, one right after the other, so a change in
// the machine's load between them cannot tilt the ratio. The argument is
// the widest vectors the grid may use: 256 runs the paths of processors
// without 512-bit vectors.
void GridPair(benchmark::State& state) {
    InitOnce();
    const int bits = (int)state.range(0);
    // 512 records under "grid" and 256 under "grid256", the two names main looks up.
    const std::string name = bits >= 512 ? "grid" : "grid" + std::to_string(bits);
    // The limit outlives this function, so it is put back to 512 at the end for whatever runs
    // next.
    DS_Grid_LimitVectors(bits);
    RValue grid, r;
    RValue_InitUndefined(&grid);
    RValue size[2] = {Real(1000), Real(1000)};
    Builtin_Call(Builtin("ds_grid_create"), grid, nullptr, nullptr, 2, size);
    RValue clear[2] = {grid, Real(0)};
    Builtin_Call(Builtin("ds_grid_clear"), r, nullptr, nullptr, 2, clear);
    // Corners 0,0 and 999,999 take in the whole grid, matching the million cells of the vector
    // below.
    RValue add[6] = {grid, Real(0), Real(0), Real(999), Real(999), Real(1.5)};
    RValue sum[5] = {grid, Real(0), Real(0), Real(999), Real(999)};
    // Like the cleared grid, this starts at zero and is kept across iterations, so both sides grow
    // by 1.5 a cell each time: the sum is 1,500,000 after the first iteration and 22,500,000 after
    // the fifteenth.
    std::vector<double> cells(1000 * 1000, 0.0);
    for (auto _ : state) {
        double t0 = CpuSeconds();
        Builtin_Call(Builtin("ds_grid_add_region"), r, nullptr, nullptr, 6, add);
        Builtin_Call(Builtin("ds_grid_get_sum"), r, nullptr, nullptr, 5, sum);
        benchmark::DoNotOptimize(r.val);
        const double ours = CpuSeconds() - t0;
        Record("kn:" + name, ours);
        t0 = CpuSeconds();
        // Two separate passes, add and then sum, because our side also makes two calls.
        for (double& c : cells) c += 1.5;
        double total = 0;
        for (double c : cells) total += c;
        benchmark::DoNotOptimize(total);
        const double ref = CpuSeconds() - t0;
        Record("ref:" + name, ref);
        state.SetIterationTime(ours + ref);
    }
    DS_FreeAll();
    DS_Grid_LimitVectors(512);
}

// ---------------------------------------------------------------------------
// Priority queues against std::priority_queue.

std::vector<double> Priorities() {
    std::vector<double> p(10000);
    uint64_t x = 12345;
    for (double& d : p) {
        // A fixed seed gives both queue cases the same priorities. x stays below 2^31, so the
        // product fits in 64 bits. The first step gives 1406932606, which becomes about 0.655;
        // every result lies in [0, 1).
        x = (x * 1103515245 + 12345) % 2147483648ull;
        d = double(x) / 2147483648.0;
    }
    return p;
}

void PriorityOurs(benchmark::State& state) {
    InitOnce();
    const std::vector<double> p = Priorities();
    for (auto _ : state) {
        CDS_Priority q;
        for (size_t i = 0; i < p.size(); ++i) {
            const RValue v = Real((double)i), pr = Real(p[i]);
            q.Add(&v, &pr);
        }
        // The clock starts after the filling, so only removals count. Each one is a search for the
        // best position followed by taking that entry out, until none of the 10,000 is left.
        const double t0 = CpuSeconds();
        while (q.Size() > 0) q.RemoveAt(q.FindBest(false), nullptr);
        const double s = CpuSeconds() - t0;
        state.SetIterationTime(s);
        Record("kn:priority", s);
    }
}

void PriorityStd(benchmark::State& state) {
    const std::vector<double> p = Priorities();
    for (auto _ : state) {
        // std::priority_queue pops the largest by default; std::greater turns that round to the
        // smallest. The priority comes first in the pair, so it decides the order, and the value
        // only breaks ties.
        std::priority_queue<std::pair<double, double>, std::vector<std::pair<double, double>>,
                            std::greater<std::pair<double, double>>>
            q;
        for (size_t i = 0; i < p.size(); ++i) q.emplace(p[i], (double)i);
        const double t0 = CpuSeconds();
        while (!q.empty()) q.pop();
        const double s = CpuSeconds() - t0;
        state.SetIterationTime(s);
        Record("ref:priority", s);
    }
}

}  // namespace

// UseManualTime makes the library use the times passed to SetIterationTime. The iteration counts
// here and below are odd, so the median of one full run is a measured sample and not a mean of
// two.
BENCHMARK_CAPTURE(MapPair, real, false)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MapPair, string, true)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
// The first string names the samples and must equal the one given to RunLua, which also passes it
// to ds.lua to choose the test.
BENCHMARK_CAPTURE(RunOurs, findvalue, "findvalue", "findvalue.kasm")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunLua, findvalue, "findvalue")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunOurs, list, "list", "list.kasm")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunLua, list, "list")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(GridPair)->Arg(512)->Arg(256)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(PriorityOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(PriorityStd)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A main of its own is needed because the ratios can only be worked out after all the selected
// cases have run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    struct Target {
        std::string ours, ref, what;
        double target;
    };
    std::vector<Target> targets;
    for (const char* kind : {"real", "string"})
        for (int n : {1000, 10000, 100000}) {
            const std::string c = std::string("map_") + kind + "_" + std::to_string(n);
            targets.push_back({"kn:" + c, "std:" + c,
                               std::string("CDS_Map add/find/delete ") + std::to_string(n) + " " + kind +
                                   " keys vs std::unordered_map",
                               2.0});
        }
    targets.push_back({"kn:findvalue", "ref:findvalue", "ds_map_find_value x1e6 (bytecode) vs Lua table lookup", 1.5});
    targets.push_back({"kn:list", "ref:list", "ds_list add+shuffle+sort 1e5 vs Lua insert/shuffle/table.sort", 1.5});
    targets.push_back({"kn:grid", "ref:grid", "ds_grid add_region+get_sum 1000x1000 vs vector<double> loop", 1.5});
    targets.push_back({"kn:grid256", "ref:grid256", "the same with 256-bit vectors at most", 1.5});
    targets.push_back({"kn:priority", "ref:priority", "ds_priority delete_min x1e4 vs std::priority_queue", 3.0});
    // Stays at zeros if getloadavg fails. It is read after the benchmarks, so the load shown
    // includes their own.
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("\nRatios (ours / reference, median processor times; load %.2f %.2f %.2f):\n", load[0], load[1],
                load[2]);
    for (const Target& t : targets) {
        auto ours = s_samples.find(t.ours), ref = s_samples.find(t.ref);
        // A case that was filtered out or skipped has no samples and prints n/a. The end() tests
        // must come first, since Median reads through the iterator; the last test avoids dividing
        // by zero.
        if (ours == s_samples.end() || ref == s_samples.end() || Median(ref->second) <= 0) {
            std::printf("  %-72s  n/a\n", t.what.c_str());
            continue;
        }
        // 3 ms against 2 ms gives 1.50x, which still meets a 1.5 target. The unrounded ratio is
        // compared, so 1.504 also prints as 1.50x but is marked OVER.
        const double r = Median(ours->second) / Median(ref->second);
        std::printf("  %-72s  %7.2fx  (target <= %.1fx) %s\n", t.what.c_str(), r, t.target,
                    r <= t.target ? "ok" : "OVER");
    }
    // A ratio over its target shows only in the printed text; the exit status stays 0.
    return 0;
}
