// Counts restarts of the variable-name table (a game load numbers names
// anew): shared prototypes that hold members under the old numbers are made
// again when it moves.
#pragma once
#include <cstdint>

extern uint32_t g_VariableNamesGeneration;
