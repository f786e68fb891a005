// Array builtins from bytecode against Lua 5.4 doing the same work, in one
// run: array_push of 1,000,000 numbers, array_sort of 100,000 reals with the
// builtin order and with a script comparator, array_map and array_filter
// with methods, and variable_struct_get/set by name (on a struct in a local
// and on one in a global, both reached in place by the decoder's fused
// runs). The Lua side runs as
// a child ("lua5.4") that reports its own best time, so its start-up is not
// counted. After the benchmarks the ratios (ours / Lua, best times) are
// printed with their targets.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdio>
#include <map>
#include <string>

#include "../common/BenchVm.h"
#include "KnAsmLoad.h"
#include "core/Code_Function.h"
#include "vm/JS_Object.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "game/Run_Functions.h"
#include "run/Run_Builtins.h"

namespace {

const std::string kDir = KN_ARRAYS_BENCH_DIR;
std::map<std::string, double> s_best;  // case name -> best seconds

void Undefined(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitUndefined(&r); }
void NewStruct(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { JS_InitObject(&r); }

// Processor time of this process, as Lua's os.clock() measures its own, so
// a loaded machine does not count against either side.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

const BuiltinRow kRows[] = {
    {"method", 2},         {"array_push", -1}, {"array_copy", 5},           {"array_sort", 2},
    {"array_map", -1},     {"array_filter", -1}, {"variable_struct_get", 2}, {"variable_struct_set", 3},
};

void InitOnce() {
    if (!BenchVm_InitOnce()) return;
    JS_InitStructRuntime();
    JS_RegisterBuiltins();
    Builtins_ProvideAll();
    for (const BuiltinRow& r : kRows) {
        int32_t f;
        if (!Builtin_Find(r.name, &f)) Builtin_RegisterRows(&r, 1);
    }
    int32_t f;
    if (!Builtin_Find("@@NewKNLArray@@", &f)) Builtin_Register("@@NewKNLArray@@", F_NewKNLArray, -1, 0);
    Builtin_Register("t_undefined", Undefined, 0, 0);
    Builtin_Register("bench_struct", NewStruct, 0, 0);
    // global.src: the same 100,000 reals the Lua side makes.
    RValue v;
    ScriptArray* a = Array_Create();
    RValue_InitArray(&v, a);
    Array_SetLength(a, 100000);
    uint64_t x = 12345;
    for (int i = 0; i < 100000; i++) {
        x = (x * 1103515245 + 12345) % 2147483648ull;
        RValue_InitReal(&a->items[i], double(x) / 2147483648.0);
    }
    VM_GlobalObject()->AddValue("src", &v, 7);
    RValue_Free(&v);
}

void SetOrder(double order, bool isBool) {
    RValue v;
    if (isBool) RValue_InitBool(&v, order != 0);
    else RValue_InitReal(&v, order);
    VM_GlobalObject()->AddValue("order", &v, 7);
}

void Record(const std::string& name, double seconds) {
    auto it = s_best.find(name);
    if (it == s_best.end() || seconds < it->second) s_best[name] = seconds;
}

void RunOurs(benchmark::State& state, const std::string& name, const std::string& file, double order, bool isBool) {
    InitOnce();
    SetOrder(order, isBool);
    knasm::AsmProgram prog;
    std::string err;
    if (!prog.Load(Bench_ReadFile(kDir, file), &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    for (auto _ : state) {
        double t0 = CpuSeconds();
        try {
            prog.Run("main", nullptr);
        } catch (...) {
            state.SkipWithError("the program raised a script error");
            return;
        }
        double s = CpuSeconds() - t0;
        state.SetIterationTime(s);
        Record("kn:" + name, s);
    }
}

void RunLua(benchmark::State& state, const std::string& name) {
    for (auto _ : state) {
        std::string cmd = "lua5.4 '" + kDir + "/arrays.lua' " + name + " 1";
        FILE* p = popen(cmd.c_str(), "r");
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
        Record("lua:" + name, s);
    }
}

}  // namespace

BENCHMARK_CAPTURE(RunOurs, push, "push", "push.kasm", 0, false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunLua, push, "push")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunOurs, sort, "sort", "sort.kasm", 1, true)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunLua, sort, "sort")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunOurs, sortfn, "sortfn", "sort.kasm", 100000, false)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunLua, sortfn, "sortfn")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunOurs, mapfilter, "mapfilter", "mapfilter.kasm", 0, false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunLua, mapfilter, "mapfilter")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunOurs, structvars, "structvars", "structvars.kasm", 0, false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunLua, structvars, "structvars")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunOurs, structglobal, "structglobal", "structglobal.kasm", 0, false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunLua, structglobal, "structglobal")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    struct Target {
        const char* name;
        const char* what;
        double target;
    };
    const Target targets[] = {
        {"push", "array_push x1e6 vs t[#t+1]=v", 1.5},
        {"sort", "array_sort builtin order vs table.sort", 1.5},
        {"sortfn", "array_sort script comparator vs table.sort(f)", 2.0},
        {"mapfilter", "array_map+array_filter with methods vs closure loop", 2.0},
        {"structvars", "variable_struct_get/set by name vs table field", 2.0},
        {"structglobal", "the same on a struct in a global", 2.0},
    };
    std::printf("\nRatios (ours / Lua 5.4, best times):\n");
    for (const Target& t : targets) {
        auto ours = s_best.find(std::string("kn:") + t.name), lua = s_best.find(std::string("lua:") + t.name);
        if (ours == s_best.end() || lua == s_best.end() || lua->second <= 0) {
            std::printf("  %-55s  n/a\n", t.what);
            continue;
        }
        double r = ours->second / lua->second;
        std::printf("  %-55s  %6.2fx  (target <= %.1fx) %s\n", t.what, r, t.target, r <= t.target ? "ok" : "OVER");
    }
    return 0;
}
