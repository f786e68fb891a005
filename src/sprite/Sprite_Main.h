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
// refused or not an image. A URL ("http://" or "https://", as written)
// answers the new, still empty slot at once and downloads the image; the
// subtype-60 event reports the end (Sprite_OnHttpImage).
int Sprite_Add(const char* name, const SpriteLoadOptions& o);
// sprite_replace: the slot's frames loaded from a file (save area, else
// bundle). False for an index outside the table, a missing file or a failed
// load; an empty slot gets a sprite first. A URL starts the download into
// the slot and answers false at once.
bool Sprite_Replace(int index, const char* name, const SpriteLoadOptions& o);

// What a sprite_add or sprite_replace download needs at its end.
struct SpriteHttpRecord {
    int index = -1;
    int frames = 1;
    int originX = 0, originY = 0;
    // 1 precise, 2 remove background, 4 smooth, 8 the replace flag.
    uint8_t flags = 0;
};
// Downloads go through the HTTP client, which sits above this area: the run
// wiring installs the starters. Each answers false when nothing started.
struct SpriteHttpHooks {
    // GET url; when it ends (main thread) the completion calls
    // Sprite_OnHttpImage and posts the result map; the record is the
    // request's own and is deleted with it.
    bool (*getImage)(const char* url, SpriteHttpRecord* record) = nullptr;
    // GET url for a sprite_add_ext request; the completion calls
    // Sprite_OnHttpData and posts nothing.
    bool (*getData)(const char* url, int requestId) = nullptr;
};
void Sprite_SetHttpHooks(const SpriteHttpHooks& hooks);
// The end of a sprite_add or sprite_replace download: with status 200 and
// bytes, PNG, GIF or JPEG (by the first bytes) become the slot's frames.
// Answers the result map's "status": 0 when the image was loaded, -1 when
// nothing arrived or the bytes were no image it could load (then "Failed to
// decode data in Sprite_Add <url>" is printed).
int Sprite_OnHttpImage(const SpriteHttpRecord& record, const char* url, int httpStatus, const uint8_t* data,
                       int64_t size);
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
// start. A URL is downloaded instead of read (Sprite_OnHttpData).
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
