// One assembler program run as a benchmark: loaded once, its instruction
// count measured by one run in the debugging loop (which counts), then timed;
// items per second are VM instructions per second.
#pragma once
#include <benchmark/benchmark.h>

#include <string>

#include "KnAsmLoad.h"
#include "vm/VM_Exec.h"

inline void BenchVm_RunProgram(benchmark::State& state, const std::string& source) {
    knasm::AsmProgram prog;
    std::string err;
    if (!prog.Load(source, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    g_VMDebugLoop = true;
    g_VMInsnCount = 0;
    prog.Run("main", nullptr);
    g_VMDebugLoop = false;
    const int64_t perRun = g_VMInsnCount;
    for (auto _ : state) prog.Run("main", nullptr);
    state.SetItemsProcessed(state.iterations() * perRun);
    state.counters["insns/run"] = (double)perRun;
}
