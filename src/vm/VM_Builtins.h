// The VM's view of the builtin-function table: count, names and handlers by
// index (builtins are numbered below 100000).
#pragma once
#include <cstdint>

struct RValue;
class CInstance;
struct RFunction;

int VM_BuiltinCount();
const char* VM_BuiltinName(int index); // null when out of range
