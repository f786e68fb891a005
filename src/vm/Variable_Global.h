// Global variables: the cells of the global object, the global id bitmap,
// and the globals part of a saved game.
#pragma once
#include <cstdint>

struct RValue;
class IBuffer;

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
// Saved games carry every named global variable (by name, so a rebuilt
// game with the same names restores them) plus the bitmap.
void Variable_Global_Serialise(IBuffer* buffer);
bool Variable_Global_Deserialise(IBuffer* buffer);
