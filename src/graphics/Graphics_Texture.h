// The texture table: every texture the runner draws with has one entry, and
// the entry's index is its texture id. Texture pages of the game data, decoded
// images, bitmaps, surfaces and glyph caches all live here. Main thread only.
#pragma once
#include <cstdint>

struct CDeviceTexture;
class CBitmap32;
class TBitmap;

// A texture-page entry: an image packed on a texture page, 11 signed 16-bit
// fields (22 bytes), as stored in the game data's "TPAG" records.
struct TPageEntry {
    int16_t x, y, width, height;        // rectangle on the page
    int16_t xOffset, yOffset;           // crop offset inside the untrimmed image
    int16_t cropWidth, cropHeight;
    int16_t untrimmedWidth, untrimmedHeight;
    int16_t texture;                    // texture id of the page
};
static_assert(sizeof(TPageEntry) == 22, "TPageEntry is 22 bytes");

struct TextureTableEntry {
    CDeviceTexture* texture;   // null while none; the fallback's when borrowed
    int16_t width, height;     // image size
    float invTexWidth, invTexHeight;
    int16_t texWidth, texHeight;  // device texture size
    int32_t mipmapWord;
    int32_t pageIndex;         // -1 for textures made at run time
    int32_t indexInGroup;
    int32_t group;             // -1 for none
    int32_t loadError;         // -1 after a failed load
    uint8_t inUse, borrowed, internal;
};

// Bytes per pixel of the 16 device formats (1 for any other).
int GR_Texture_BytesPerPixel(int format);

// Table management.
int GR_Texture_AllocEntry();
void GR_Texture_ClearTable();
void GR_Texture_FreeAll();
int GR_Texture_Count();

// Creation: each returns the new texture id (-1 when nothing was made).
int GR_Texture_Create(int width, int height, bool renderTarget, uint8_t extraOption, int format);
// The bytes must come from the memory manager: the device texture owns them.
int GR_Texture_CreateFromImage(void* bytes, uint32_t count);
// Raw pixels when count == width x height x bytes per pixel of format, else
// an encoded image (owned by the device texture as above).
int GR_Texture_CreateFromData(int width, int height, void* bytes, uint32_t count, int format);
int GR_Texture_CreateFromDevice(CDeviceTexture* texture, int width, int height);
// A page of the game data: bytes inside the game data image (not owned), or
// null for a page stored elsewhere (1 x 1, no device texture until loaded).
int GR_Texture_CreatePage(const void* bytes, uint32_t count, bool scalable);
int GR_Texture_CreateFromBitmap(const CBitmap32* bitmap);
int GR_Texture_CreateFromTBitmap(const TBitmap* bitmap, bool removeBackground, bool smooth);
int GR_Texture_UploadAlpha8(int width, int height, const void* record);

// Access.
TextureTableEntry* GR_Texture_Find(int id);
bool GR_Texture_IsReady(int id, bool answerTrue, bool forceRequest, bool synchronous, bool throughGroup);
TextureTableEntry* GR_Texture_Get(int id, bool answerTrue, bool forceRequest, bool synchronous, bool throughGroup);
CDeviceTexture* GR_Texture_GetDeviceTexture(int id);
void GR_Texture_Bind(int id);
float GR_Texture_GetUVWidth(intptr_t reference);
float GR_Texture_GetUVHeight(intptr_t reference);
void GR_Texture_Prefetch(int id);
void GR_Texture_SetPriority(int id, int priority);
bool GR_Texture_SetPixels(int id, const void* record, int format);
void GR_Texture_UpdateGroupStatus(int id);
bool GR_Surface_IsFormatSupported(int format);
void GR_Texture_Free(int id);

// Texture references: -1 (none), a texture id, or the address of a TPageEntry.
// An address counts as an entry only when it lies on the game data's page
// entries or was registered, so a value is never misread. Gives the texture
// id (or -1) and, for an entry, the entry.
int GR_Texture_ResolveReference(intptr_t reference, const TPageEntry** entry);
// Run-time entries (made by sprites and fonts at run time) register here.
void GR_TPE_Register(const TPageEntry* entry);
void GR_TPE_Unregister(const TPageEntry* entry);

// Loading of pages that are not in memory. Once the streaming manager
// exists (TextureLoadManager.h) it does this; without one (tools, tests of
// the table alone) a loader set here is asked to load a page at once; it
// returns true when the entry then has a device texture. Automatic loading decides whether
// drawing requests loads by itself. The fallback provider names the device
// texture that stands in for a missing page (null: none).
using TexturePageLoader = bool (*)(int id);
// The default loader: a page without texture group from "texture_%d.zqtex"
// (its page index), in the save area first, else in the bundle. A file that
// is missing or is no image fails the load.
bool GR_Texture_LoadPageFromFile(int id);
using TextureFallbackProvider = CDeviceTexture* (*)();
void GR_Texture_SetPageLoader(TexturePageLoader loader);
void GR_Texture_SetAutomaticLoading(bool on);
void GR_Texture_SetFallbackProvider(TextureFallbackProvider provider);

// The game data image the page entries and page bytes live in; page bytes in
// it are never freed with their textures.
void GR_Texture_SetGameData(const uint8_t* image, uint64_t size);
bool GR_Texture_IsGameData(const void* p);
// Images in static memory of the runner (the embedded image table) that
// textures borrow; the test is installed by the table's owner.
void GR_Texture_SetStaticImageTest(bool (*contains)(const void* p));
// Game data or static image: a device texture must not free such bytes.
bool GR_Texture_IsExternalImage(const void* p);

// "TPAG": remembers the payload's entry list (u32 count, count u32 offsets
// from the start of the image), checking every entry lies inside the image.
// "TXTR": creates the pages and then points every remembered entry at its
// page's texture id. Both return false, with a console message, on a bad chunk.
bool TPAG_LoadChunk(const uint8_t* payload, uint32_t size, uint8_t* image, uint64_t imageSize);
bool Texture_LoadChunk(const uint8_t* payload, uint32_t size, uint8_t* image, uint64_t imageSize);
int TPAG_Count();
TPageEntry* TPAG_Get(int index);
// Texture id of the n-th page of the "TXTR" chunk, -1 when none.
int Texture_PageId(int page);
int Texture_PageCount();
void TexturePages_Clear();
