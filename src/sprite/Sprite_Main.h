// The sprite table: every sprite of the game by index, the parallel names and
// a name-to-index map; the "SPRT" chunk reader; run-time empty, copied,
// assigned and deleted sprites. Main thread only.
#pragma once
#include <cstddef>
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
// The slots as a table of pointers (null = empty slot), Sprite_Count() long,
// for the argument readers' empty-slot test. Valid until the table changes.
void* const* Sprite_SlotTable();

struct SpriteLoadOptions;
// sprite_add: a new slot loaded from a file of the save area, else of the
// bundle; its index, or -1 with the slot given back when the file is missing,
// refused or not an image. URLs end like a missing file.
int Sprite_Add(const char* name, const SpriteLoadOptions& o);
// sprite_replace: the slot's frames loaded from a file (save area, else
// bundle). False for an index outside the table, a missing file or a failed
// load; an empty slot gets a sprite first.
bool Sprite_Replace(int index, const char* name, const SpriteLoadOptions& o);
// A 64 x 64 filled circle in the draw colour as the sprite's only frame;
// the index, or -1 when no surface can be drawn on.
int Sprite_MakePlaceholder(int index);
// Marks the boxes of the current room's instances showing the sprite (active,
// then deactivated) for recomputation.
void Sprite_DirtyInstanceBBoxes(int index);
// Full path of a game file name: the save area first, else the bundle. False
// (out empty) for URLs, refused names and missing files.
bool Sprite_FindFile(const char* name, char* out, size_t outSize, bool* inBundle);
// sprite_add_ext: a new slot whose file is read and decoded asynchronously
// (the subtype-60 event reports the end); -1 with the slot given back, after
// posting the missing-file (-3) or failed-load (-4) result, when it cannot
// start. URLs end like a missing file.
int Sprite_AddExt(const char* name, int frames, int originX, int originY, bool prefetch);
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
