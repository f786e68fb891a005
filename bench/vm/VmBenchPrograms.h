// Shared set-up of the VM benchmarks: the runtime pieces the programs use and
// the program texts beside the sources.
#pragma once
#include <string>

void VmBench_InitOnce();
std::string VmBench_ReadFile(const std::string& name);
