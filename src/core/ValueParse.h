// Text-to-number parsing shared by the strict conversions, the standard
// (ECMAScript-style) conversions and the VM's arithmetic.
#pragma once
#include <cstdint>

// Integers: strtol/strtoll in base 10, or base 2 after a leading "0b".
// True when characters were consumed; trailing characters are ignored.
bool String_ParseInt32(const char* text, int32_t* out);
bool String_ParseInt64(const char* text, int64_t* out);
// Reals: "0b" binary as an integer, else strtod; when strtod consumes
// nothing and the text starts with "ref ", the number after it is read.
bool String_TryParseReal(const char* text, double* out);
// Bools: a real above 0.5, else the words "true"/"false" in any case.
bool String_TryParseBool(const char* text, bool* out);

// White space of the standard conversions: 9..13, 32, U+00A0, U+2028 and
// every code point above U+00A0 of general category Mc, Zs, Zl, Zp, Cc, Cf,
// Cs or Co.
bool JS_IsWhiteSpace(uint32_t codePoint);

// The standard string-to-number rule. Returns false (a number result) or
// true (an int64 result in *asInt64: a hexadecimal text in int64 mode or one
// outside the signed 32-bit range). Unparsable text gives NaN.
bool JS_ParseNumberText(const char* text, bool int64Mode, double* asNumber, int64_t* asInt64);
