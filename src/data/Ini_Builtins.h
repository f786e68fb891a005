// The ini builtins (one open ini file at a time) and the CSV loader.
#pragma once
#include <cstddef>
#include <cstdint>

void Ini_ProvideBuiltins();
// Closes the open ini file, writing it back when it changed.
void Ini_CloseOpenFile();
// A new ds_grid of the file's cells as strings (save area first, then the
// bundle), as wide as its first row; -1 when the file cannot be read or
// holds no row.
int32_t CSV_LoadToGrid(const char* name);
// The same from text in memory: the grid index, -1 for no row, -2 when the
// grid would exceed its cell limit (nothing is made).
int32_t CSV_TextToGrid(const char* text, size_t length);
