// The background table: the "BGND" chunk reader, lookups by index and name,
// texture set-up after graphics start-up and release.
#pragma once
#include <cstdint>
#include <vector>

class CBackground;

// Tile-set fields are read only for games in camera mode (the version-2
// header).
bool Background_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize,
                     bool cameraMode);
bool Background_LoadChunk(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
void Background_InstallServices();
CBackground* Background_Data(int index);
bool Background_Exists(int index);
const char* Background_GetName(int index);
int Background_Find(const char* name);
int Background_Count();
void Background_GetIds(std::vector<int>& out);
void Background_InitTextures();
void Background_FreeAll();
void Background_Shutdown();
