/*
 * Registers the two extra script functions the benchmark programs call, once per process as
 * BenchVm_InitOnce reports, and reads program texts from the benchmark directory fixed at build
 * time.
 */
#include "VmBenchPrograms.h"

#include "../common/BenchVm.h"

#include <fstream>
#include <sstream>

#include "core/Code_Function.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"

namespace {
void B_Struct(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitStruct(&r); }
} // namespace

void VmBench_InitOnce() {
    if (!BenchVm_InitOnce()) return;
    int32_t f;
    // Registered only if the name is not already taken.
    if (!Builtin_Find("@@NewKNLArray@@", &f)) Builtin_Register("@@NewKNLArray@@", F_NewKNLArray, -1, 0);
    Builtin_Register("bench_struct", B_Struct, 0, 0);
}

std::string VmBench_ReadFile(const std::string& name) { return Bench_ReadFile(KN_VM_BENCH_DIR, name); }
