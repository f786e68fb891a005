// Number-to-text layouts shared by the conversions: the ECMAScript-style
// shortest round-trip text and the runtime's own debug text form.
#pragma once
#include <cstddef>

// Shortest decimal digits that read back to the same double, laid out as the
// script language prints numbers ("0.1", "1e+21", "1e-7", "NaN", "Infinity").
// buf must hold at least kNumberTextMax bytes; returns the text length.
constexpr size_t kNumberTextMax = 64;
size_t Number_ToShortestText(double value, char* buf);
