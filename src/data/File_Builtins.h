// The file builtins (numbered binary and text files, whole files, folders,
// searches, file names, parameters, environment) and their tables.
#pragma once
#include <cstdint>

// Hands the handlers to the builtin table and the finaliser to shutdown.
void File_ProvideBuiltins();
// Closes every open file (writing back what was written) and the ini file;
// the shutdown finaliser, also run before the family registers.
void File_FreeAll();
// Command-line parameters: the count, and a memory-manager copy of one (null
// outside 0..count-1).
int32_t Parameter_Count();
char* Parameter_Get(int32_t index);
