// The "Vemo.." family: OS, device and display services with the other platforms' names bound to do-nothing handlers; Stub_RegisterBuiltins, the separate routine of the two Windows application platforms' names, runs right after it.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "run/Run_Functions.h"

void Vemo_RegisterBuiltins() {}
void Stub_RegisterBuiltins() {}
