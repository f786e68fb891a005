// Strict value conversions (each raising a fixed message for a kind it
// cannot convert), the value hash of the array set operations, and the text
// form of any value used by argument strings, concatenation and debug output.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class StringBuilder;

// Appends the text form of value to a caller-owned, memory-manager buffer
// (NUL-terminated after every append). cursor, start and capacity are
// updated in place when the buffer grows. Arrays and structs are written
// recursively; a cycle prints a warning instead of recursing.
void RValue_AppendText(char** cursor, char** start, int32_t* capacity, const RValue* value);
// The text form as a new memory-manager text (free with KN_FREE).
char* RValue_ToText(const RValue* value, int32_t* length = nullptr);

// The visited set of the text form (ordered addresses).
int32_t VisitedSet_Add(const void* p);
bool VisitedSet_Contains(const void* p);
void VisitedSet_Remove(int32_t position, const void* p);
int32_t VisitedSet_Count();

int32_t RValue_ToInt32(const RValue* value);
int64_t RValue_ToInt64(const RValue* value);
double RValue_ToReal(const RValue* value);
bool RValue_ToBool(const RValue* value);
intptr_t RValue_ToPtr(const RValue* value);
uint32_t RValue_Hash(const RValue* value);

// dest holds the count; it is replaced by text repeated count times.
void String_Repeat(RValue* dest, const RValue* text);

// Truncation toward zero with the hardware's answer outside the range (and
// for NaN): INT64_MIN / INT32_MIN.
int64_t Real_TruncateToInt64(double d);
int32_t Real_TruncateToInt32(double d);
