// Maps of named values built for asynchronous events and native extensions;
// every function takes "DsMutex", so worker threads may call them.
#pragma once
#include <cstdint>

#include "core/RValue.h"

// count triples of (const char* key, double real, const char* text or null):
// a new 256-bucket map with key -> text, or key -> real when text is null.
// A repeated key keeps its first value. Answers the map index.
int32_t DS_CreateMapFromPairs(int32_t count, ...);
// The same from three arrays of count entries; a pair with no key is left out.
int32_t DS_CreateMapFromArrays(int32_t count, const char* const* keys, const double* reals, const char* const* texts);
bool DS_MapAddReal(int32_t index, const char* key, double value);
bool DS_MapAddInt64(int32_t index, const char* key, int64_t value);
bool DS_MapAddString(int32_t index, const char* key, const char* text);
// True when the map exists and the key text is given, added or not.
bool DS_MapAddRealSafe(int32_t index, const char* key, double value);
bool DS_MapAddBoolSafe(int32_t index, const char* key, bool value);
// As ds_map_add from a script (the handle errors included).
void DS_MapAddScriptValue(int32_t index, const char* key, const RValue* value);
// Destroys the map (nested structures included) when there is one.
void DS_DestroyMap(int32_t index);
