// Throughput of arithmetic-heavy loops in three spellings of the same work:
// typed operands, script values, and the script-conversion modes. Each
// reports instructions per second; the instruction count of one run is
// measured once with the counting loop.
#include <benchmark/benchmark.h>

#include <string>

#include "../common/BenchVm.h"
#include "../common/BenchVmRun.h"
#include "core/RValue.h"
#include "vm/VM_Exec.h"

namespace {

void RunProgram(benchmark::State& state, const char* file) {
    BenchVm_InitOnce();
    BenchVm_RunProgram(state, Bench_ReadFile(KN_ARITH_BENCH_DIR, file));
}

void BM_RealTyped(benchmark::State& s) { RunProgram(s, "typed_real.kasm"); }
void BM_RealValues(benchmark::State& s) { RunProgram(s, "value_real.kasm"); }
void BM_RealScriptModes(benchmark::State& s) { RunProgram(s, "script_real.kasm"); }
void BM_BitsTyped(benchmark::State& s) { RunProgram(s, "typed_bits.kasm"); }
void BM_BitsValues(benchmark::State& s) { RunProgram(s, "value_bits.kasm"); }

} // namespace

BENCHMARK(BM_RealTyped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealScriptModes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitsTyped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitsValues)->Unit(benchmark::kMillisecond);
