// Throughput of arithmetic-heavy loops in three spellings of the same work:
// typed operands, script values, and the script-conversion modes. Each
// reports instructions per second; the instruction count of one run is
// measured once with the counting loop.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../common/BenchVm.h"
#include "KnAsmLoad.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"

namespace {

void InitOnce() { BenchVm_InitOnce(); }

std::string ReadFile(const std::string& name) { return Bench_ReadFile(KN_ARITH_BENCH_DIR, name); }

void RunProgram(benchmark::State& state, const char* file) {
    InitOnce();
    knasm::AsmProgram prog;
    std::string err;
    if (!prog.Load(ReadFile(file), &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    g_VMDebugLoop = true;
    g_VMInsnCount = 0;
    prog.Run("main", nullptr);
    g_VMDebugLoop = false;
    int64_t perRun = g_VMInsnCount;
    for (auto _ : state) prog.Run("main", nullptr);
    state.SetItemsProcessed(state.iterations() * perRun);
    state.counters["insns/run"] = (double)perRun;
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
