// What the VM benchmarks share: bringing the VM up once without a game, and
// reading a program file of a benchmark's folder.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

#include "core/MemoryManager.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"

inline bool BenchVm_InitOnce() {
    static bool done = false;
    if (done) return false;
    done = true;
    MemoryManager::Init();
    VM_Init();
    VM_RegisterHookBuiltins();
    g_VMErrorHost.headless = true;
    return true;
}

inline std::string Bench_ReadFile(const std::string& dir, const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
