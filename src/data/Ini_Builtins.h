// The ini builtins (one open ini file at a time) and the CSV loader.
#pragma once
#include <cstdint>

void Ini_ProvideBuiltins();
// Closes the open ini file, writing it back when it changed.
void Ini_CloseOpenFile();
// A new ds_grid of the file's cells as strings (save area first, then the
// bundle), as wide as its longest row; -1 when the file cannot be read or
// holds no row.
int32_t CSV_LoadToGrid(const char* name);
