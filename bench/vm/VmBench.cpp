// Interpreter throughput on programs in assembler text. Each benchmark
// reports instructions per second (items_per_second); the instruction count
// of one run is measured once with the debugging loop, which counts.
#include <benchmark/benchmark.h>

#include <string>

#include "../common/BenchVmRun.h"
#include "KnAsmLoad.h"
#include "VmBenchPrograms.h"
#include "vm/VM_Exec.h"

namespace {

void RunProgram(benchmark::State& state, const char* file) {
    VmBench_InitOnce();
    BenchVm_RunProgram(state, VmBench_ReadFile(file));
}

void BM_CountTypedInt(benchmark::State& s) { RunProgram(s, "count_int.kasm"); }
void BM_CountValues(benchmark::State& s) { RunProgram(s, "count_var.kasm"); }
void BM_Fib25(benchmark::State& s) { RunProgram(s, "fib.kasm"); }
void BM_StringConcat(benchmark::State& s) { RunProgram(s, "concat.kasm"); }
void BM_ArrayFillRead(benchmark::State& s) { RunProgram(s, "array.kasm"); }
void BM_StructFields(benchmark::State& s) { RunProgram(s, "struct.kasm"); }
void BM_CallsWithLocals(benchmark::State& s) { RunProgram(s, "calls_locals.kasm"); }
void BM_Entry(benchmark::State& s) { RunProgram(s, "entry.kasm"); }
void BM_SelfVars(benchmark::State& s) { RunProgram(s, "self_vars.kasm"); }

// The native loop the typed-integer count stands for (6 operations an
// iteration), for the ratio.
void BM_NativeCount(benchmark::State& state) {
    for (auto _ : state) {
        volatile int32_t i = 0;
        while (i < 1000000) i = i + 1;
    }
    state.SetItemsProcessed(state.iterations() * 1000000LL * 6);
}

} // namespace

BENCHMARK(BM_CountTypedInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fib25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringConcat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArrayFillRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallsWithLocals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Entry);
BENCHMARK(BM_SelfVars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeCount)->Unit(benchmark::kMillisecond);
