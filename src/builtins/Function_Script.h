// The script and timeline builtins.
#pragma once
#include <cstdint>

#include "core/RValue.h"

void Script_ProvideBuiltins();
