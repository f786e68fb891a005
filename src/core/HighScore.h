// The ten-place high-score table and its save file "hiscore.dat".
//
// File (little-endian): "HISC", u32 total file size, then places 1..10, each
// u32 name length n (0 for no name), n name bytes, 0xF0 padding to a
// multiple of 4, s32 score. The file is outside input: every read is bounded
// by the bytes actually read, and a file whose entries run past its end is
// rejected whole (the table stays as it was).
#pragma once
#include <cstdint>
#include <vector>

static const int kHighScorePlaces = 10;

void HighScore_Clear();
// Takes the first place whose score is lower (equal scores stay above),
// moving the later places down; nothing when no place is lower.
void HighScore_Add(const char* name, int32_t score);
void HighScore_Set(int place, const char* name, int32_t score);  // place 1..10
int32_t HighScore_GetValue(int place);       // 0 outside 1..10
const char* HighScore_GetName(int place);    // null outside 1..10, or no name
bool HighScore_IsDirty();

// Reads "hiscore.dat" from the save area (nothing when missing or foreign).
void HighScore_Load();
// Writes "hiscore.dat" when the table is dirty; clears the flag.
void HighScore_Save();

// The file image of the table, and the parse of one; LoadFromBytes returns
// false (table unchanged) for a missing, foreign, short or truncated image.
std::vector<uint8_t> HighScore_SaveToBytes();
bool HighScore_LoadFromBytes(const uint8_t* data, int64_t size);

// Module shutdown: frees the names.
void HighScore_Free();
