// Three-way comparison of two script values of any kinds within an epsilon:
// the order of the data structures and of the array builtins' sorting,
// searching and equality.
#pragma once
#include <cstdint>

#include "core/RValue.h"

// -1: left orders first; 0: equal; 1: left orders after, or the pair cannot
// be ordered; -2: one side undefined against a number-like value or a
// struct. Not symmetric in general (strings, addresses, unordered pairs).
// reportArrayMisuse raises "Illegal array use" for an array against a
// number-like value or struct.
int32_t RValue_Compare(const RValue* left, const RValue* right, bool reportArrayMisuse, double epsilon);
