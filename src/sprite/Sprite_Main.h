// The sprite table: every sprite of the game by index, the parallel names and
// a name-to-index map; the "SPRT" chunk reader; run-time empty, copied,
// assigned and deleted sprites. Main thread only.
#pragma once
#include <cstdint>
#include <vector>

class CSprite;

void Sprite_Init();
// Reads the "SPRT" chunk (payload inside the image). False, with a console
// message and an empty table, when the chunk or a record is damaged.
bool Sprite_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize, bool version2);
// The chunk reader the game loader calls (reads the header's version flag).
bool Sprite_LoadChunk(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
// Registers the chunk reader with the loader and fills the instance module's
// sprite entries.
void Sprite_InstallServices();
void Sprite_InitTextures();

bool Sprite_Exists(int index);
CSprite* Sprite_Data(int index);
const char* Sprite_GetName(int index);
int Sprite_Find(const char* name);
int Sprite_Count();
int Sprite_CountUsed();
void Sprite_ListIndices(std::vector<int>& out);
int Sprite_AddEmpty();
bool Sprite_Delete(int index);
int Sprite_Duplicate(int index);
bool Sprite_AssignIndex(int target, int source);
void Sprite_FreeAll();

class CInstance;
// The default draw of an instance without a Draw event: its sprite through
// the simple path while its image fields are plain (flag 0x4000), else with
// its scales, angle, blend and alpha.
void Sprite_DrawInstance(CInstance* inst);
// Set while a builtin draws an instance's own sprite: skeleton sprites are
// then drawn with that instance's animation state.
extern CInstance* g_DrawingInstance;
