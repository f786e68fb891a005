// Global variables: the cells of the global object and the global id bitmap
// (a saved game's globals part is written by data/Variable_GlobalSave.h).
#pragma once
#include <cstdint>

struct RValue;

// The variable chunk's global count (checked when a saved game is loaded).
void Variable_Global_SetCount(int32_t count);
int32_t Variable_Global_GetCount();
// After the game data is loaded: a 10000-entry bitmap, all clear.
void Variable_Global_Init();
void Variable_Global_Free();
bool Variable_Global_IsMarked(int32_t id);
void Variable_Global_Mark(int32_t id);
bool Variable_Global_GetValue(int32_t id, int32_t index, RValue* out, bool makeArray, bool refMode);
void Variable_Global_SetValue(int32_t id, int32_t index, RValue* value);
// The bitmap's entry count (0 before Variable_Global_Init), and its
// replacement by a saved game's (a count of 0 frees it).
int32_t Variable_Global_Capacity();
void Variable_Global_SetBitmap(const uint8_t* bits, int32_t capacity);
