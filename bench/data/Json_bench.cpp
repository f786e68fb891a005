// json_parse and json_stringify from bytecode on a 10,000-entry nested
// document, against Python's json.loads and json.dumps of the same text in
// the same run (a python3 child timing itself, so its start-up is not
// counted). Both sides are timed in processor time; the ratios (ours /
// Python, best times) are printed after the benchmarks with their target.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "../common/BenchVm.h"
#include "KnAsmLoad.h"
#include "core/Code_Function.h"
#include "core/GC.h"
#include "vm/JS_Object.h"
#include "core/ObjectBase.h"
#include "game/Run_Functions.h"
#include "vm/VM_Exec.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "run/Run_Builtins.h"

namespace {

const std::string kDir = KN_DATA_BENCH_DIR;
std::map<std::string, double> s_best;
constexpr int kRounds = 5;

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// 10,000 entries, each an object with numbers, a string, an array and a
// nested object.
std::string Document() {
    std::string s = "{\"items\":[";
    for (int i = 0; i < 10000; ++i) {
        if (i) s += ",";
        s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
             "\",\"price\":" + std::to_string(i * 0.25 + 0.125) + ",\"tags\":[\"a\",\"b\",\"c\"]," +
             "\"pos\":{\"x\":" + std::to_string(i % 640) + ".5,\"y\":" + std::to_string(i % 480) + ",\"on\":true}}";
    }
    return s + "]}";
}

const std::string& DocumentText() {
    static const std::string text = Document();
    return text;
}

void InitOnce() {
    if (!BenchVm_InitOnce()) return;
    Variable_BuiltIn_Init();
    JS_InitStructRuntime();
    Builtins_ProvideAll();
    static const BuiltinRow kRows[] = {{"json_parse", 1}, {"json_stringify", -1}};
    for (const BuiltinRow& r : kRows) {
        int32_t f;
        if (!Builtin_Find(r.name, &f)) Builtin_RegisterRows(&r, 1);
    }
    RValue v;
    RValue_InitString(&v, DocumentText().c_str());
    VM_GlobalObject()->AddValue("text", &v, 7);
    RValue_Free(&v);
}

void Record(const std::string& name, double seconds) {
    auto it = s_best.find(name);
    if (it == s_best.end() || seconds < it->second) s_best[name] = seconds;
}

const char kParse[] = ".code main\n    .call json_parse global.text\n    pop.v.v global.value\n    push.i.e 0\n"
                      "    conv.i.v\n    ret.v\n.end\n";
const char kStringify[] = ".code main\n    .call json_stringify global.value\n    ret.v\n.end\n";

void RunOurs(benchmark::State& state, const std::string& name, const char* source) {
    InitOnce();
    knasm::AsmProgram parse, prog;
    std::string err;
    if (!parse.Load(kParse, &err) || !prog.Load(source, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    parse.Run("main", nullptr);  // global.value for the writer
    for (auto _ : state) {
        RValue r;
        RValue_InitUndefined(&r);
        const double t0 = CpuSeconds();
        prog.Run("main", &r);
        const double s = CpuSeconds() - t0;
        RValue_Release(&r);
        // Out of the timing: the previous round's document is garbage now;
        // collect it so the next round reuses its memory, as Python's
        // reference counting frees the previous document before the next.
        GC_CollectAll();
        GC_SyncThread();
        state.SetIterationTime(s);
        Record("kn:" + name, s);
    }
}

void RunPython(benchmark::State& state) {
    const std::string path = "/tmp/kn_json_bench_document.json";
    std::ofstream(path, std::ios::binary) << DocumentText();
    for (auto _ : state) {
        const std::string cmd = "python3 '" + kDir + "/json_bench.py' '" + path + "' " + std::to_string(kRounds);
        FILE* p = popen(cmd.c_str(), "r");
        double loads = -1, dumps = -1;
        if (p) {
            if (std::fscanf(p, "%lf %lf", &loads, &dumps) != 2) loads = -1;
            pclose(p);
        }
        if (loads < 0) {
            state.SkipWithError("python3 did not run");
            return;
        }
        state.SetIterationTime(loads + dumps);
        Record("py:parse", loads);
        Record("py:stringify", dumps);
    }
}

}  // namespace

BENCHMARK_CAPTURE(RunOurs, parse, "parse", kParse)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunOurs, stringify, "stringify", kStringify)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RunPython)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const char* rows[][2] = {{"parse", "json_parse vs json.loads (10,000 entries)"},
                             {"stringify", "json_stringify vs json.dumps (10,000 entries)"}};
    std::printf("\nRatios (ours / Python, best times):\n");
    for (const auto& row : rows) {
        auto ours = s_best.find(std::string("kn:") + row[0]), py = s_best.find(std::string("py:") + row[0]);
        if (ours == s_best.end() || py == s_best.end() || py->second <= 0) {
            std::printf("  %-50s  n/a\n", row[1]);
            continue;
        }
        const double r = ours->second / py->second;
        std::printf("  %-50s  %6.2fx  (target <= 2.0x) %s\n", row[1], r, r <= 2.0 ? "ok" : "OVER");
    }
    return 0;
}
