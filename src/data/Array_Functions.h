// The array builtins of the "Math.." family: length, element access, editing,
// sorting and shuffling, searching, callbacks and set operations.
#pragma once
#include <cstdint>

struct ScriptArray;

// Longest array a builtin makes or grows to; longer requests are refused
// with a script error rather than attempting a huge allocation.
constexpr int32_t kArrayBuiltinMaxLength = 1 << 26;

// Sets the length (negative: 0); dropped elements are released, new cells
// hold the number 0. False when the length is past the limit or memory ran out.
bool Array_Resize(ScriptArray* a, int32_t length);

// Hands the array handlers to the builtin table by name.
void Array_ProvideBuiltins();
