#include "VmBenchPrograms.h"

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
    static bool done = false;
    if (done) return;
    done = true;
    MemoryManager::Init();
    VM_Init();
    VM_RegisterHookBuiltins();
    int32_t f;
    if (!Builtin_Find("@@NewKNLArray@@", &f)) Builtin_Register("@@NewKNLArray@@", F_NewKNLArray, -1, 0);
    Builtin_Register("bench_struct", B_Struct, 0, 0);
    g_VMErrorHost.headless = true;
}

std::string VmBench_ReadFile(const std::string& name) {
    std::ifstream in(std::string(KN_VM_BENCH_DIR) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
