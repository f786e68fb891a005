// The script and timeline builtins.
#pragma once
#include <cstdint>

#include "core/RValue.h"

// The function number a method value runs: 100000 + the script's slot, or
// the builtin's table index; -1 for anything else.
int32_t Script_FunctionIndexOfMethod(const RValue* value);

void Script_ProvideBuiltins();
