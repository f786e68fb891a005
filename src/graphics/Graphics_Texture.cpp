// The texture table: entries for texture pages, decoded images, bitmaps and
// surfaces, page loading and streaming fallbacks, and the page chunks.
#include "graphics/Graphics_Texture.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Globals.h"
#include "core/ImageDecode.h"
#include "graphics/TextureLoadManager.h"
#include "core/Mutex.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"

// Keeps a table of texture entries, where a texture's id is its index, and makes sure an entry has
// a device texture when drawing asks for it. Creation functions put a new device texture into a
// free or added slot. Access goes through a readiness check that may request a load, by the
// streaming manager if there is one and otherwise by the page loader; failing that, the entry
// borrows a fallback texture it does not own. The chunk loaders fill the table from game data, and
// the page entry chunk must be read before the texture chunk, which rewrites its page numbers into
// ids.
bool g_SurfaceDepthEnabled = true;
int g_BaseTextureStage = 0;

namespace {

// Holds pointers, so an entry keeps its address when the table grows.
constinit std::vector<TextureTableEntry*> s_table;
int s_freeSlots = 0;  // in-use flags clear; lets creation skip the scan when none
// This switch, the loader and the fallback provider are consulted when there is no streaming
// manager; the manager has its own automaticLoading setting.
bool s_autoLoad = true;
TexturePageLoader s_loader = GR_Texture_LoadPageFromFile;
TextureFallbackProvider s_fallback = nullptr;
// Borrowed range of the loaded game file; the page entries in s_tpag point into it.
const uint8_t* s_gameData = nullptr;
uint64_t s_gameDataSize = 0;
bool (*s_staticImage)(const void* p) = nullptr;

// Page entries a texture reference may name: those of the game data and those
// registered at run time.
// Made on first use, so that nothing here needs a constructor before main.
std::unordered_set<uintptr_t>* s_entrySet = nullptr;
std::unordered_set<uintptr_t>& Entries() {
    if (!s_entrySet) s_entrySet = new std::unordered_set<uintptr_t>();
    return *s_entrySet;
}
// Entries read in place from the game image, so they are not freed here.
constinit std::vector<TPageEntry*> s_tpag;
// Maps a page number of the game file to its table id, which differs once other textures took
// slots first.
constinit std::vector<int> s_pageIds;

// Page and group indexes start at 0, so "none" has to be -1 after the zero fill. inUse stays 0
// until the caller claims the slot.
void ResetEntry(TextureTableEntry* e) {
    std::memset(e, 0, sizeof *e);
    e->pageIndex = -1;
    e->group = -1;
}

// The device texture may be larger than the picture, so its size is kept apart from width and
// height. Without a usable size, 1 x 1 keeps the inverses finite.
void SetSizesFromDevice(TextureTableEntry* e) {
    CDeviceTexture* t = e->texture;
    if (t && t->width > 0 && t->height > 0) {
        e->texWidth = int16_t(t->width);
        e->texHeight = int16_t(t->height);
        e->invTexWidth = 1.0f / float(t->width);
        e->invTexHeight = 1.0f / float(t->height);
    } else {
        e->texWidth = e->texHeight = 1;
        e->invTexWidth = e->invTexHeight = 1.0f;
    }
}

// Claims the slot even for a null texture, which gives a page an id before its image is loaded.
// The texture also gets the id, so the link works both ways.
int NewEntry(CDeviceTexture* texture) {
    const int id = GR_Texture_AllocEntry();
    TextureTableEntry* e = s_table[size_t(id)];
    e->texture = texture;
    e->inUse = 1;
    e->borrowed = 0;
    if (texture) texture->textureId = id;
    return id;
}

// A borrowed fallback does not count: the entry still needs its own load, and the texture must not
// be freed or changed through it.
bool Resident(const TextureTableEntry* e) { return e->texture && !e->borrowed; }

// Copies the bytes because a field in the file need not be aligned for a direct read.
uint32_t Read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
int16_t Read16s(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

}  // namespace

int GR_Texture_BytesPerPixel(int format) {
    static const int kBpp[16] = {1, 1, 1, 1, 1, 1, 4, 1, 1, 2, 4, 2, 1, 2, 8, 16};
    return format >= 0 && format < 16 ? kBpp[format] : 1;
}

int GR_Texture_Count() { return int(s_table.size()); }

// Returns a slot with inUse still clear, so the caller must set it before the next allocation. The
// lowest free slot is reused first.
int GR_Texture_AllocEntry() {
    if (s_freeSlots > 0) {
        for (size_t i = 0; i < s_table.size(); ++i) {
            if (s_table[i]->inUse) continue;
            ResetEntry(s_table[i]);
            --s_freeSlots;
            return int(i);
        }
        // The scan found no free slot in spite of the count, so the count is corrected and the
        // table grows.
        s_freeSlots = 0;
    }
    TextureTableEntry* e = static_cast<TextureTableEntry*>(KN_ALLOC(sizeof(TextureTableEntry)));
    ResetEntry(e);
    s_table.push_back(e);
    return int(s_table.size() - 1);
}

// Frees the entries but not their device textures, which is why GR_Texture_FreeAll releases those
// first.
void GR_Texture_ClearTable() {
    for (TextureTableEntry* e : s_table) KN_FREE(e);
    s_table.clear();
    s_table.shrink_to_fit();
    s_freeSlots = 0;
}

void GR_Texture_FreeAll() {
    // Page entries stay in use after GR_Texture_Free; clearing the table afterwards removes them
    // too.
    for (size_t i = 0; i < s_table.size(); ++i) GR_Texture_Free(int(i));
    GR_Texture_ClearTable();
}

// ---------------------------------------------------------------------------
// Creation

int GR_Texture_Create(int width, int height, bool renderTarget, uint8_t extraOption, int format) {
    int flags = 0;
    // Bit 1 marks a render target, bit 2 asks for depth, and extraOption starts at bit 3: option 1
    // with depth enabled gives 2 | 4 | 8 = 14. For an ordinary texture the option is ignored.
    if (renderTarget) flags = 2 | (g_SurfaceDepthEnabled ? 4 : 0) | (8 * extraOption);
    CDeviceTexture* t = Graphics::AllocateTexture(width, height, 0, flags, format);
    const int id = NewEntry(t);
    TextureTableEntry* e = s_table[size_t(id)];
    e->width = int16_t(width);
    e->height = int16_t(height);
    SetSizesFromDevice(e);
    return id;
}

int GR_Texture_CreateFromImage(void* bytes, uint32_t count) {
    DeviceTextureInfo info;
    CDeviceTexture* t = Graphics::CreateTextureFromImage(bytes, count, &info, 6, false);
    const int id = NewEntry(t);
    TextureTableEntry* e = s_table[size_t(id)];
    e->width = int16_t(info.width);
    e->height = int16_t(info.height);
    e->texWidth = int16_t(info.width > 0 ? info.width : 1);
    e->texHeight = int16_t(info.height > 0 ? info.height : 1);
    e->invTexWidth = 1.0f / float(e->texWidth);
    e->invTexHeight = 1.0f / float(e->texHeight);
    return id;
}

int GR_Texture_CreateFromData(int width, int height, void* bytes, uint32_t count, int format) {
    CDeviceTexture* t;
    DeviceTextureInfo info;
    // A byte count that matches the size exactly means raw pixels; otherwise the bytes are handed
    // on as an encoded image. For 16 x 16 in format 6, at 4 bytes a pixel, that is 1024. The
    // product is taken in 64 bits so that it cannot wrap.
    if (width > 0 && height > 0 && uint64_t(count) == uint64_t(width) * uint64_t(height) * uint64_t(GR_Texture_BytesPerPixel(format))) {
        t = Graphics::CreateTextureFromPixels(bytes, count, width, height, &info, format);
    } else {
        t = Graphics::CreateTextureFromImage(bytes, count, &info, 6, false);
    }
    const int id = NewEntry(t);
    TextureTableEntry* e = s_table[size_t(id)];
    e->width = int16_t(width);
    e->height = int16_t(height);
    SetSizesFromDevice(e);
    return id;
}

int GR_Texture_CreateFromDevice(CDeviceTexture* texture, int width, int height) {
    const int id = NewEntry(texture);
    TextureTableEntry* e = s_table[size_t(id)];
    e->width = int16_t(width);
    e->height = int16_t(height);
    // The caller's size is used as the texture size as well, so for a positive size the UV extent
    // comes out as 1.
    e->texWidth = int16_t(width > 0 ? width : 1);
    e->texHeight = int16_t(height > 0 ? height : 1);
    e->invTexWidth = 1.0f / float(e->texWidth);
    e->invTexHeight = 1.0f / float(e->texHeight);
    return id;
}

int GR_Texture_CreatePage(const void* bytes, uint32_t count, bool scalable) {
    CDeviceTexture* t = nullptr;
    DeviceTextureInfo info;
    // Without bytes the entry is made with no texture and a 1 x 1 size, for a later load to fill
    // in.
    if (bytes && count > 0) t = Graphics::CreateTextureFromImage(bytes, count, &info, 6, scalable);
    const int id = NewEntry(t);
    TextureTableEntry* e = s_table[size_t(id)];
    if (t) {
        e->width = e->texWidth = int16_t(info.width > 0 ? info.width : 1);
        e->height = e->texHeight = int16_t(info.height > 0 ? info.height : 1);
        e->invTexWidth = 1.0f / float(e->texWidth);
        e->invTexHeight = 1.0f / float(e->texHeight);
    } else {
        e->width = e->height = 1;
        e->texWidth = e->texHeight = 1;
        e->invTexWidth = e->invTexHeight = 1.0f;
    }
    // Until a page number is set, GR_Texture_Free treats the entry as a run-time texture and gives
    // up its slot.
    e->pageIndex = -1;
    return id;
}

int GR_Texture_CreateFromBitmap(const CBitmap32* bitmap) {
    if (!bitmap || !bitmap->IsValid()) return -1;
    DeviceTextureInfo info;
    BitmapPixelArray px = bitmap->GetPixelArray();
    CDeviceTexture* t = Graphics::CreateTextureFromPixels(px.pixels, uint32_t(px.byteSize), bitmap->GetWidth(),
                                                          bitmap->GetHeight(), &info, 6);
    const int id = NewEntry(t);
    TextureTableEntry* e = s_table[size_t(id)];
    e->width = int16_t(bitmap->GetWidth());
    e->height = int16_t(bitmap->GetHeight());
    SetSizesFromDevice(e);
    return id;
}

int GR_Texture_CreateFromTBitmap(const TBitmap* bitmap, bool removeBackground, bool smooth) {
    // A failed conversion is caught by the IsValid test in the function called next, which answers
    // -1.
    CBitmap32 temp(bitmap, removeBackground, smooth);
    return GR_Texture_CreateFromBitmap(&temp);
}

int GR_Texture_UploadAlpha8(int width, int height, const void* record) {
    // The record must hold at least width * height bytes, one alpha value per pixel. They are
    // widened to white pixels with that alpha, so the draw colour tints them.
    const BitmapPixelArray* rec = static_cast<const BitmapPixelArray*>(record);
    if (!rec || !rec->pixels || width <= 0 || height <= 0) return -1;
    const size_t n = size_t(width) * size_t(height);
    uint8_t* buffer = static_cast<uint8_t*>(KN_ALLOC(n * 4));
    if (!buffer) return -1;
    for (size_t i = 0; i < n; ++i) {
        buffer[i * 4 + 0] = buffer[i * 4 + 1] = buffer[i * 4 + 2] = 255;
        buffer[i * 4 + 3] = rec->pixels[i];
    }
    CDeviceTexture* t = Graphics::AllocateTexture(width, height, 0, 0, 6);
    const int id = NewEntry(t);
    TextureTableEntry* e = s_table[size_t(id)];
    e->width = int16_t(width);
    e->height = int16_t(height);
    SetSizesFromDevice(e);
    // Asks for the new entry synchronously and copies only into its own texture, never into a
    // borrowed fallback. On failure the entry is freed, so no half-made id gets out.
    bool ok = false;
    TextureTableEntry* got = GR_Texture_Get(id, false, true, true, true);
    if (got && !got->borrowed && got->texture)
        ok = Graphics::CopySurface(got->texture, 0, width, height, buffer, uint32_t(n * 4), 6);
    KN_FREE(buffer);
    if (!ok) {
        GR_Texture_Free(id);
        return -1;
    }
    return id;
}

// ---------------------------------------------------------------------------
// Access

TextureTableEntry* GR_Texture_Find(int id) {
    // An id whose slot has been freed answers null, the same as one out of range.
    if (id < 0 || size_t(id) >= s_table.size()) return nullptr;
    TextureTableEntry* e = s_table[size_t(id)];
    return e->inUse ? e : nullptr;
}

void GR_Texture_SetPageLoader(TexturePageLoader loader) { s_loader = loader; }
void GR_Texture_SetAutomaticLoading(bool on) { s_autoLoad = on; }
void GR_Texture_SetFallbackProvider(TextureFallbackProvider provider) { s_fallback = provider; }

bool GR_Texture_LoadPageFromFile(int id) {
    TextureTableEntry* e = GR_Texture_Find(id);
    // Pages of texture groups are named by their group; they wait for the
    // group loader.
    if (!e || e->pageIndex < 0 || e->group >= 0) return false;
    // An entry holding a borrowed fallback is not resident, so it goes on to load its own page.
    if (Resident(e)) return true;
    char name[64];
    std::snprintf(name, sizeof name, "texture_%d.zqtex", e->pageIndex);
    int size = 0;
    // A file in the save area takes precedence over the bundled one of the same name.
    uint8_t* bytes = LoadSave_SaveFileExists(name) ? LoadSave_ReadSaveFile(name, &size)
                                                   : LoadSave_ReadBundleFile(name, &size);
    if (!bytes || size <= 0) {
        if (bytes) KN_FREE(bytes);
        return false;
    }
    int w = 0, h = 0;
    // Reading the size checks the file before a texture is made, and the size is then stored
    // without decoding the pixels.
    if (!Image_ReadSize(bytes, uint32_t(size), &w, &h) || w <= 0 || h <= 0) {
        g_pConsole->Output("Texture page %d: %s is not an image\n", e->pageIndex, name);
        KN_FREE(bytes);
        return false;
    }
    // The device texture keeps the bytes and decodes them when first used.
    DeviceTextureInfo info;
    CDeviceTexture* t = Graphics::CreateTextureFromImage(bytes, uint32_t(size), &info, 6, false);
    if (!t) {
        KN_FREE(bytes);
        return false;
    }
    t->textureId = id;
    e->texture = t;
    // The entry now owns its texture; leaving the mark set would make Resident deny it and
    // GR_Texture_Free skip releasing it.
    e->borrowed = 0;
    e->width = e->texWidth = int16_t(w);
    e->height = e->texHeight = int16_t(h);
    e->invTexWidth = 1.0f / float(w);
    e->invTexHeight = 1.0f / float(h);
    return true;
}

namespace {

// Readiness through the streaming manager: a missing page of a dynamic group
// asks for its whole group, any other missing page for itself; at most one
// queued request with fetch set each.
bool IsReadyStreaming(TextureLoadManager* m, int id, TextureTableEntry* e, bool answerTrue, bool forceRequest,
                      bool synchronous, bool throughGroup) {
    const bool resident = Resident(e);
    // With automatic loading off, a missing page is requested only for internal entries or a
    // forced request.
    if (!e->internal && !forceRequest && !m->automaticLoading) return resident || answerTrue;
    const bool async = !synchronous && m->asynchronous;
    // Callers that pass throughGroup false, such as the fallback lookup, load the single page even
    // if its group is dynamic.
    TextureGroupInfo* g = throughGroup ? GR_TextureGroup_Get(e->group) : nullptr;
    if (g && g->type == 1) {
        if (g->loaded) return true;
        {
            // The lock covers just the search of the queue. A request already waiting is not
            // repeated, though drawing may ask again each frame.
            MutexLock lock(m->mutex);
            if (m->FindGroupRequestId(e->group, true) != -1) return resident || answerTrue;
        }
        GroupLoadRequest* r = new GroupLoadRequest(e->group, true);
        m->ProcessGroupRequest(r, async);
        // A synchronous request is finished when the call returns and is deleted here; an
        // asynchronous one is left to the manager.
        if (!async) delete r;
        // Residency is read again because a synchronous load may have just filled the entry.
        return Resident(e) || answerTrue;
    }
    if (resident) return true;
    {
        MutexLock lock(m->mutex);
        if (m->FindTextureRequestId(id, true) != -1) return answerTrue;
    }
    TextureLoadRequest* r = new TextureLoadRequest(id, true);
    m->ProcessTextureRequest(r, async);
    if (!async) delete r;
    return Resident(e) || answerTrue;
}

// The stand-in for a missing page: the first frame of the fallback sprite
// scripts chose, else the game's "fallbacktexture" embedded image.
CDeviceTexture* StreamingFallback(TextureLoadManager* m) {
    const TextureSpriteHooks& hooks = TextureLoad_SpriteHooks();
    if (m->fallbackSprite >= 0 && hooks.firstFrameTexture) {
        const intptr_t ref = hooks.firstFrameTexture(m->fallbackSprite);
        const TPageEntry* tpe = nullptr;
        int page = -1;
        if (ref != -1) {
            // A reference is either the address of a registered page entry or a plain texture id;
            // membership in the set tells them apart before the pointer is read.
            if (Entries().count(uintptr_t(ref))) {
                tpe = reinterpret_cast<const TPageEntry*>(ref);
                page = tpe->texture;
            } else {
                page = int(ref);
            }
        }
        // Asks with answerTrue, so a true answer does not prove the page is loaded. The test below
        // checks for a texture of its own; failing that, the embedded image is tried.
        if (page >= 0 && GR_Texture_IsReady(page, true, true, false, false)) {
            TextureTableEntry* f = GR_Texture_Find(page);
            if (f && !f->borrowed && f->texture) return f->texture;
        }
    }
    EmbeddedImage* img = GR_EmbeddedImage_Fallback();
    if (!img || !img->entry) return nullptr;
    const int page = img->entry->texture;
    if (!GR_Texture_IsReady(page, false, true, false, false)) return nullptr;
    TextureTableEntry* f = GR_Texture_Find(page);
    return f && !f->borrowed ? f->texture : nullptr;
}

}  // namespace

// A true result means loaded only when answerTrue is false. With answerTrue set, a valid id
// answers true even while its page is missing, but the load is still requested where the settings
// allow it.
bool GR_Texture_IsReady(int id, bool answerTrue, bool forceRequest, bool synchronous, bool throughGroup) {
    TextureTableEntry* e = GR_Texture_Find(id);
    if (!e) return false;
    if (g_pTextureLoadManager)
        return IsReadyStreaming(g_pTextureLoadManager, id, e, answerTrue, forceRequest, synchronous, throughGroup);
    const bool resident = Resident(e);
    if (!e->internal && !forceRequest && !s_autoLoad) return resident || answerTrue;
    if (resident) return true;
    // Without the streaming manager (tools, tests) the page loader loads at
    // once. A page whose load failed is not asked for again on every draw.
    if (s_loader && e->loadError == 0) {
        // The loader gives the entry a device texture of its own; a borrowed
        // fallback is dropped first (Get borrows it again if the load fails).
        if (e->borrowed) {
            e->texture = nullptr;
            e->borrowed = 0;
        }
        // A failure is recorded only if the entry still has no texture of its own; from then on
        // the loader is skipped for it.
        if (!s_loader(id) && !Resident(e)) e->loadError = -1;
    }
    return Resident(e) || answerTrue;
}

TextureTableEntry* GR_Texture_Get(int id, bool answerTrue, bool forceRequest, bool synchronous, bool throughGroup) {
    TextureTableEntry* e = GR_Texture_Find(id);
    if (!e) return nullptr;
    // With answerTrue the entry may come back with a null texture, so callers that go on to use
    // the texture pass false.
    if (GR_Texture_IsReady(id, answerTrue, forceRequest, synchronous, throughGroup)) return e;
    if (Resident(e)) {
        g_pConsole->Output("State error for texture %d\n", id);
        return e;
    }
    CDeviceTexture* fallback = g_pTextureLoadManager ? StreamingFallback(g_pTextureLoadManager)
                                                     : (s_fallback ? s_fallback() : nullptr);
    if (!fallback) return nullptr;
    // The borrowed mark keeps the fallback from being freed with this entry and makes the next
    // call try the real page again.
    e->texture = fallback;
    e->borrowed = 1;
    return e;
}

CDeviceTexture* GR_Texture_GetDeviceTexture(int id) {
    TextureTableEntry* e = GR_Texture_Get(id, false, false, false, true);
    // Hides a borrowed fallback from the caller, whereas GR_Texture_Bind draws with it.
    return e && !e->borrowed ? e->texture : nullptr;
}

void GR_Texture_Bind(int id) {
    TextureTableEntry* e = GR_Texture_Get(id, false, false, false, true);
    Graphics::SetTexture(g_BaseTextureStage, e ? e->texture : nullptr);
}

float GR_Texture_GetUVWidth(intptr_t reference) {
    const int id = GR_Texture_ResolveReference(reference, nullptr);
    TextureTableEntry* e = GR_Texture_Get(id, true, false, false, true);
    // The share of the device texture the picture covers: 100 wide in a 128 wide texture gives
    // 0.78125. An unresolved reference gives 1.
    return e ? float(e->width) * e->invTexWidth : 1.0f;
}

float GR_Texture_GetUVHeight(intptr_t reference) {
    const int id = GR_Texture_ResolveReference(reference, nullptr);
    TextureTableEntry* e = GR_Texture_Get(id, true, false, false, true);
    return e ? float(e->height) * e->invTexHeight : 1.0f;
}

void GR_Texture_Prefetch(int id) {
    // A page that is still loading is requested here and the call ends, so the preload itself
    // happens on a later call once the page is resident.
    if (!GR_Texture_IsReady(id, false, false, false, true)) return;
    TextureTableEntry* e = GR_Texture_Get(id, false, true, false, true);
    if (e && Resident(e)) Graphics::PreloadTexture(e->texture);
}

void GR_Texture_SetPriority(int id, int priority) {
    TextureTableEntry* e = GR_Texture_Get(id, false, false, false, true);
    // Skips a borrowed fallback, whose priority would otherwise change for the texture that owns
    // it.
    if (e && Resident(e)) Graphics::SetTexturePriority(e->texture, priority);
}

bool GR_Texture_SetPixels(int id, const void* record, int format) {
    const BitmapPixelArray* rec = static_cast<const BitmapPixelArray*>(record);
    TextureTableEntry* e = GR_Texture_Find(id);
    // Does not request a load: a page that is not resident answers false. The record must match
    // the entry's width and height.
    if (!e || !Resident(e) || !rec) return false;
    return Graphics::CopySurface(e->texture, 0, e->width, e->height, rec->pixels, uint32_t(rec->byteSize), format);
}

void GR_Texture_UpdateGroupStatus(int id) {
    TextureTableEntry* e = GR_Texture_Find(id);
    if (e && e->group >= 0) GR_TextureGroup_UpdateStatus(e->group);
}

bool GR_Surface_IsFormatSupported(int format) { return Graphics::IsSurfaceFormatSupported(format); }

void GR_Texture_Free(int id) {
    TextureTableEntry* e = GR_Texture_Find(id);
    if (!e) {
        // Slots already free stay free; nothing else to do.
        return;
    }
    // Releases only a texture the entry owns, then lets the group update its status now that the
    // page is gone.
    if (Resident(e)) {
        Graphics::FreeTexture(e->texture);
        e->texture = nullptr;
    }
    if (e->group >= 0) GR_TextureGroup_UpdateStatus(e->group);
    // Run-time textures give up their slot, and the id may be reused. Pages of the game file keep
    // theirs, so page entries that name the id stay valid and the page can be loaded again.
    if (e->pageIndex == -1) {
        if (e->borrowed) e->texture = nullptr;
        e->borrowed = 0;
        e->inUse = 0;
        ++s_freeSlots;
    }
}

// ---------------------------------------------------------------------------
// References

void GR_TPE_Register(const TPageEntry* entry) {
    // The entry must stay at this address until it is unregistered, because resolving a reference
    // reads through the stored pointer.
    if (entry) Entries().insert(reinterpret_cast<uintptr_t>(entry));
}
void GR_TPE_Unregister(const TPageEntry* entry) { Entries().erase(reinterpret_cast<uintptr_t>(entry)); }

int GR_Texture_ResolveReference(intptr_t reference, const TPageEntry** entry) {
    if (entry) *entry = nullptr;
    if (reference == -1) return -1;
    // Registered addresses are tested first; other values count as an id only within the table. A
    // freed slot gives -1, as does the reference -1.
    if (Entries().count(uintptr_t(reference))) {
        const TPageEntry* tpe = reinterpret_cast<const TPageEntry*>(reference);
        if (entry) *entry = tpe;
        // Asking with answerTrue requests the page's load like an id would.
        GR_Texture_IsReady(tpe->texture, true, false, false, true);
        // The id is returned whether or not the page is loaded yet.
        return tpe->texture;
    }
    if (reference >= 0 && uint64_t(reference) < s_table.size()) {
        const int id = int(reference);
        if (GR_Texture_IsReady(id, true, false, false, true)) return id;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Game data pages

void GR_Texture_SetGameData(const uint8_t* image, uint64_t size) {
    // Keeps the pointer without copying, so the image must outlive its use by the table.
    s_gameData = image;
    s_gameDataSize = size;
}

bool GR_Texture_IsGameData(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return s_gameData && b >= s_gameData && b < s_gameData + s_gameDataSize;
}

void GR_Texture_SetStaticImageTest(bool (*contains)(const void* p)) { s_staticImage = contains; }

bool GR_Texture_IsExternalImage(const void* p) {
    // Without an installed test, only memory inside the game data counts.
    return GR_Texture_IsGameData(p) || (s_staticImage && s_staticImage(p));
}

void TexturePages_Clear() {
    // Removes just the game file's entries from the set; those registered at run time stay, and
    // the entry memory belongs to the game image.
    for (TPageEntry* e : s_tpag) Entries().erase(reinterpret_cast<uintptr_t>(e));
    s_tpag.clear();
    s_pageIds.clear();
}

int TPAG_Count() { return int(s_tpag.size()); }
TPageEntry* TPAG_Get(int index) {
    return index >= 0 && size_t(index) < s_tpag.size() ? s_tpag[size_t(index)] : nullptr;
}
int Texture_PageCount() { return int(s_pageIds.size()); }
int Texture_PageId(int page) {
    return page >= 0 && size_t(page) < s_pageIds.size() ? s_pageIds[size_t(page)] : -1;
}

bool TPAG_LoadChunk(const uint8_t* payload, uint32_t size, uint8_t* image, uint64_t imageSize) {
    // The old list goes first, so a chunk that fails the checks leaves no page entries at all.
    for (TPageEntry* e : s_tpag) Entries().erase(reinterpret_cast<uintptr_t>(e));
    s_tpag.clear();
    if (!payload || size < 4 || !image) {
        g_pConsole->Output("TPAG chunk is truncated\n");
        return false;
    }
    const uint32_t count = Read32(payload);
    // Computed in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and pass.
    // Subtracting 4 cannot underflow because size was checked above.
    if (uint64_t(count) * 4 > uint64_t(size) - 4) {
        g_pConsole->Output("TPAG chunk is truncated: %u entries in %u bytes\n", count, size);
        return false;
    }
    // Collected in a local list, so nothing is registered until the last entry has passed its
    // check.
    std::vector<TPageEntry*> entries;
    entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Offsets count from the start of the file image, not from the chunk.
        const uint32_t off = Read32(payload + 4 + size_t(i) * 4);
        // Entries are read in place as 16-bit fields: they must lie wholly
        // inside the file and on an even offset.
        if (uint64_t(off) + sizeof(TPageEntry) > imageSize || (off & 1) != 0) {
            g_pConsole->Output("TPAG entry %u lies outside the game file (offset %u)\n", i, off);
            return false;
        }
        entries.push_back(reinterpret_cast<TPageEntry*>(image + off));
    }
    s_tpag = std::move(entries);
    for (TPageEntry* e : s_tpag) Entries().insert(reinterpret_cast<uintptr_t>(e));
    return true;
}

bool Texture_LoadChunk(const uint8_t* payload, uint32_t size, uint8_t* image, uint64_t imageSize) {
    constexpr uint32_t kRecordSize = 28;
    if (!payload || size < 4 || !image) {
        g_pConsole->Output("TXTR chunk is truncated\n");
        return false;
    }
    const uint32_t count = Read32(payload);
    if (uint64_t(count) * 4 > uint64_t(size) - 4) {
        g_pConsole->Output("TXTR chunk is truncated: %u pages in %u bytes\n", count, size);
        return false;
    }
    // Check every record before making any page, so that a bad file leaves
    // the table as it was.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t off = Read32(payload + 4 + size_t(i) * 4);
        if (uint64_t(off) + kRecordSize > imageSize) {
            g_pConsole->Output("TXTR page %u lies outside the game file (offset %u)\n", i, off);
            return false;
        }
        const uint8_t* r = image + off;
        const uint32_t dataSize = Read32(r + 8), dataOff = Read32(r + 24);
        // A data offset of 0 means the image is not in this file, and the page is then made
        // without a texture; otherwise the data must be non-empty and end inside the file.
        if (dataOff != 0 && (dataSize == 0 || uint64_t(dataOff) + dataSize > imageSize)) {
            g_pConsole->Output("TXTR page %u: its data lies outside the game file\n", i);
            return false;
        }
    }
    // Set before the pages are made, so their bytes already count as game data during creation.
    GR_Texture_SetGameData(image, imageSize);
    s_pageIds.assign(count, -1);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = image + Read32(payload + 4 + size_t(i) * 4);
        const uint32_t flags = Read32(r), mips = Read32(r + 4), dataSize = Read32(r + 8);
        const int16_t w = Read16s(r + 12), h = Read16s(r + 16);
        const uint32_t group = Read32(r + 20), dataOff = Read32(r + 24);
        const int id = GR_Texture_CreatePage(dataOff ? image + dataOff : nullptr, dataOff ? dataSize : 0,
                                             (flags & 1) != 0);
        s_pageIds[i] = id;
        TextureTableEntry* e = s_table[size_t(id)];
        // From here on the entry is a page: GR_Texture_Free keeps its slot, and the file loader
        // builds the file name from this number.
        e->pageIndex = int32_t(i);
        e->indexInGroup = int32_t(group);
        e->mipmapWord = int32_t(mips);
        // With no image yet, the size in the record serves, so UV extents are right before the
        // page is loaded; a size of 0 gets an inverse of 1 instead of a division by zero.
        if (!e->texture) {
            e->width = e->texWidth = w;
            e->height = e->texHeight = h;
            e->invTexWidth = w > 0 ? 1.0f / float(w) : 1.0f;
            e->invTexHeight = h > 0 ? 1.0f / float(h) : 1.0f;
        } else if (mips != 0) {
            e->texture->flags |= KN_TEX_WANTMIPS;
            e->texture->levels = int(mips);
        }
    }
    for (TPageEntry* tpe : s_tpag) {
        // Turns the file's page number into a table id in place: if page 2 became id 5, the
        // entry's 2 becomes 5. This must run once per loaded image, since a second run would take
        // ids for page numbers. Numbers out of range are reported and left as they are.
        const int t = tpe->texture;
        if (t >= 0 && uint32_t(t) < count) tpe->texture = int16_t(s_pageIds[size_t(t)]);
        else g_pConsole->Output("what!!!!\n");
    }
    return true;
}
