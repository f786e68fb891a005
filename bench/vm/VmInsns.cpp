// Host instructions per VM instruction, for callgrind: runs one program once
// in the counting (debugging) loop, once to warm up, then N times in the
// normal loop with collection switched on only around those runs.
//   valgrind --tool=callgrind --collect-atstart=no bench/vm/vm_insns fib.kasm 3
// The ratio is callgrind's total Ir / (N x the printed VM instructions a run).
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "KnAsmLoad.h"
#include "VmBenchPrograms.h"
#include "vm/VM_Exec.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vm_insns program.kasm [runs]\n");
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    VmBench_InitOnce();
    knasm::AsmProgram prog;
    std::string err;
    if (!prog.Load(VmBench_ReadFile(argv[1]), &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    g_VMDebugLoop = true;
    g_VMInsnCount = 0;
    prog.Run("main", nullptr);
    g_VMDebugLoop = false;
    long long perRun = (long long)g_VMInsnCount;
    prog.Run("main", nullptr);
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < runs; i++) prog.Run("main", nullptr);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("%s: %lld VM instructions a run, %d runs\n", argv[1], perRun, runs);
    return 0;
}
