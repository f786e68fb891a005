// The sprite table and its name map.
#include "sprite/Sprite_Main.h"
#include "sprite/Sprite_Vector.h"
#include "sprite/Skeleton.h"
#include "core/AssetNames.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/Console.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/SpriteLoadRequest.h"
#include "graphics/TBitmap.h"
#include "sprite/Collision_Tree.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "linux/Support_FileM.h"
#include "game/Runner_Form.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Load.h"

namespace {

// Keeps each sprite in a slot whose position is its index, beside a parallel vector of owned name
// strings and a map from name text to index. Adding and duplicating start with AppendSlot, which
// grows both vectors and enters a generated name; a load then fills the slot's sprite, and
// GiveBackSlot undoes the append when it fails. SetName and ForgetName keep the vector, the map
// and the sprite's borrowed name pointer in step. A deleted sprite leaves a null slot, so other
// indices never shift and lookups must allow for null. Downloads pass through installed hooks and
// come back later to Sprite_OnHttpImage.
struct SpriteTable {
    std::vector<CSprite*> sprites;
    std::vector<char*> names;
    // Keys point at the names above; lookups compare the texts, so a hash
    // collision never answers another sprite.
    CHashMap<const char*, int32_t>* map = nullptr;
};
SpriteTable s_table;

CHashMap<const char*, int32_t>& Map() {
    // The map is made on first use and then kept: ClearTable empties it but does not delete it, so
    // the reference stays good.
    if (s_table.map == nullptr) s_table.map = new CHashMap<const char*, int32_t>(8);
    return *s_table.map;
}

char* CopyName(const char* text) {
    const size_t n = std::strlen(text);
    // The extra byte holds the terminating zero. The caller owns the copy and releases it with
    // KN_FREE.
    char* copy = static_cast<char*>(KN_ALLOC(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Takes a slot's name out of the map (only when the map entry is this slot's).
void ForgetName(int index) {
    char* name = s_table.names[size_t(index)];
    if (name == nullptr) return;
    AssetNames_Changed();
    int32_t* v = Map().FindValue(name);
    // The map key is this very string, so the entry has to go before the string is freed. If
    // another slot with the same text holds the entry, its value differs from index and it stays.
    if (v != nullptr && *v == index) Map().Delete(name);
    KN_FREE(name);
    s_table.names[size_t(index)] = nullptr;
}

void SetName(int index, const char* text) {
    // The old name is freed before text is copied, so text must not point at the slot's own
    // current name.
    ForgetName(index);
    char* name = CopyName(text);
    AssetNames_Changed();
    s_table.names[size_t(index)] = name;
    Map().Insert(name, index);
    // The sprite only borrows the pointer from the names vector. During a chunk load it must
    // already be in its slot here, or it would miss its index and name.
    if (CSprite* s = s_table.sprites[size_t(index)]) {
        s->m_index = index;
        s->m_name = name;
    }
}

int AppendSlot() {
    // The new index is the old size, so slots emptied by a delete are not reused: with 5 slots the
    // new sprite is 5 and is named "__newsprite5". Both vectors must grow before SetName, which
    // indexes both.
    const int index = int(s_table.sprites.size());
    s_table.sprites.push_back(new CSprite());
    s_table.names.push_back(nullptr);
    char text[32];
    std::snprintf(text, sizeof text, "__newsprite%d", index);
    SetName(index, text);
    return index;
}

// Undoes the AppendSlot of a load that failed: the slot count goes back.
void GiveBackSlot(int index) {
    // Only the last slot can be taken away, because removing an inner one would shift later
    // indices. With 6 slots, index 5 passes and the rest are ignored.
    if (index < 0 || size_t(index) + 1 != s_table.sprites.size()) return;
    ForgetName(index);
    delete s_table.sprites.back();
    s_table.sprites.pop_back();
    s_table.names.pop_back();
}

bool IsUrl(const char* name) {
    return std::strncmp(name, "http://", 7) == 0 || std::strncmp(name, "https://", 8) == 0;
}

SpriteHttpHooks s_http;

// Starts the download of a sprite_add or sprite_replace; false when nothing
// started (the record is then freed here).
bool StartImageDownload(const char* url, int index, const SpriteLoadOptions& o, bool replace) {
    auto* record = new SpriteHttpRecord();
    record->index = index;
    record->frames = o.frames;
    record->originX = o.originX;
    record->originY = o.originY;
    // A precise, smooth replace packs to 1 + 4 + 8 = 13. Sprite_OnHttpImage unpacks the same bits,
    // so both places must change together.
    record->flags = uint8_t((o.precise ? 1 : 0) | (o.removeBackground ? 2 : 0) | (o.smooth ? 4 : 0) |
                            (replace ? 8 : 0));
    // When the hook answers true the record belongs to the request. When it answers false the hook
    // must not have freed it, since it is deleted here.
    if (s_http.getImage != nullptr && s_http.getImage(url, record)) return true;
    delete record;
    return false;
}

void ClearTable() {
    AssetNames_Changed();
    g_SpriteKindStamp++;
    for (size_t i = 0; i < s_table.sprites.size(); ++i) {
        // Slots may be empty at this point; deleting a null pointer does nothing.
        delete s_table.sprites[i];
        KN_FREE(s_table.names[i]);
    }
    s_table.sprites.clear();
    s_table.names.clear();
    Map().Clear();
}

}  // namespace

void Sprite_Init() {
    ClearTable();
}

bool Sprite_Load(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize, bool version2) {
    // The old table goes first, so every failure below ends with an empty table, not a mix of old
    // and new sprites.
    ClearTable();
    if (payload == nullptr || size < 4) {
        g_pConsole->Output("SPRT chunk is truncated\n");
        return false;
    }
    uint32_t count;
    std::memcpy(&count, payload, 4);
    // The payload is a 4-byte count followed by one 4-byte offset per sprite. The product is taken
    // in 64 bits, since a count of 0x40000000 times 4 would wrap to 0 in 32 bits and pass. With
    // size 12 there is room for 8 bytes of offsets, so a count of 3 is refused.
    if (uint64_t(count) * 4 > uint64_t(size) - 4) {
        g_pConsole->Output("SPRT chunk is truncated: %u sprites in %u bytes\n", count, size);
        return false;
    }
    s_table.sprites.assign(count, nullptr);
    s_table.names.assign(count, nullptr);
    const SpriteLoadContext ctx{image, imageSize, version2};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t off;
        std::memcpy(&off, payload + 4 + size_t(i) * 4, 4);
        // A zero offset is an unused slot. It stays null but keeps its place, so later sprites
        // keep their indices.
        if (off == 0) continue;
        uint32_t nameOff = 0;
        const char* name = nullptr;
        if (uint64_t(off) + 4 <= imageSize) {
            std::memcpy(&nameOff, image + off, 4);
            // Finding a zero byte before the image ends proves that the name is a terminated
            // string, which CopyName relies on when it measures it.
            if (nameOff != 0 && nameOff < imageSize && std::memchr(image + nameOff, 0, imageSize - nameOff))
                name = reinterpret_cast<const char*>(image + nameOff);
        }
        CSprite* s = new CSprite();
        if (name == nullptr || !s->LoadFromChunk(off, ctx)) {
            if (name == nullptr) g_pConsole->Output("Sprite %u has no readable name (record offset %u)\n", i, off);
            // The sprite is not in the table yet, so ClearTable would not free it.
            delete s;
            ClearTable();
            return false;
        }
        s_table.sprites[i] = s;
        SetName(int(i), name);
    }
    return true;
}

bool Sprite_LoadChunk(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    return Sprite_Load(payload, size, image, imageSize, g_GameForm.version2);
}

namespace {
bool SvcExists(int32_t s) {
    return Sprite_Exists(s);
}
// These small adapters have the signatures the instance services expect. Sprite_Data answers null
// for an empty slot and for an index out of range, so both cases give 0.
int32_t SvcFrames(int32_t s) {
    CSprite* p = Sprite_Data(s);
    return p ? p->m_frameCount : 0;
}
int32_t SvcType(int32_t s) {
    CSprite* p = Sprite_Data(s);
    return p ? p->m_type : 0;
}
bool SvcSpeed(int32_t s, float* speed, int32_t* type) {
    CSprite* p = Sprite_Data(s);
    // On false the two outputs are left untouched.
    if (!p) return false;
    *speed = p->m_playbackSpeed;
    *type = p->m_speedType;
    return true;
}
}  // namespace

void Sprite_InstallServices() {
    Chunk_SetReader("SPRT", Sprite_LoadChunk);
    g_InstanceServices.spriteExists = SvcExists;
    g_InstanceServices.spriteFrameCount = SvcFrames;
    g_InstanceServices.spriteType = SvcType;
    g_InstanceServices.spriteSpeed = SvcSpeed;
    // Unlike Sprite_GetName, a missing sprite answers null here and not a printable text. The
    // lambda captures nothing, so it converts to a plain function pointer.
    g_InstanceServices.spriteName = [](int32_t s) -> const char* {
        const CSprite* p = Sprite_Exists(s) ? Sprite_Data(s) : nullptr;
        return p ? p->m_name : nullptr;
    };
    Skeleton_Init();
}

void Sprite_InitTextures() {
    for (CSprite* s : s_table.sprites) {
        if (s == nullptr) continue;
        s->CreateTextures();
        s->CreateFrameEntries();
    }
}

bool Sprite_Exists(int index) {
    return index >= 0 && size_t(index) < s_table.sprites.size() && s_table.sprites[size_t(index)] != nullptr;
}

CSprite* Sprite_Data(int index) {
    if (index < 0 || size_t(index) >= s_table.sprites.size()) return nullptr;
    return s_table.sprites[size_t(index)];
}

const char* Sprite_GetName(int index) {
    // The fallback is a literal, so the result can be printed without a null test. A real name
    // belongs to the table and is valid until the slot is renamed or deleted.
    if (!Sprite_Exists(index) || s_table.names[size_t(index)] == nullptr) return "<undefined>";
    return s_table.names[size_t(index)];
}

int Sprite_Find(const char* name) {
    if (name == nullptr) return -1;
    const int32_t* v = Map().FindValue(name);
    return v ? *v : -1;
}

int Sprite_Count() {
    // Empty slots count too, so this is the bound for indices; Sprite_CountUsed gives the number
    // of sprites present.
    return int(s_table.sprites.size());
}

int Sprite_CountUsed() {
    int n = 0;
    for (CSprite* s : s_table.sprites) n += s != nullptr;
    return n;
}

void Sprite_ListIndices(std::vector<int>& out) {
    // Indices are appended in rising order, and whatever out already holds is kept.
    for (size_t i = 0; i < s_table.sprites.size(); ++i)
        if (s_table.sprites[i] != nullptr) out.push_back(int(i));
}

int Sprite_AddEmpty() {
    return AppendSlot();
}

bool Sprite_Delete(int index) {
    if (!Sprite_Exists(index)) return false;
    // A load still under way for the slot ends with status -2 and never
    // touches the sprite again.
    if (g_pTextureLoadManager) g_pTextureLoadManager->DetachSpriteRequests(index);
    CSprite* s = s_table.sprites[size_t(index)];
    s->Reset();
    delete s;
    s_table.sprites[size_t(index)] = nullptr;
    g_SpriteKindStamp++;
    // The name goes last because the sprite's m_name points at it until the sprite is deleted. The
    // slot itself stays, so Sprite_Count does not change.
    ForgetName(index);
    return true;
}

int Sprite_Duplicate(int index) {
    if (!Sprite_Exists(index)) return -1;
    // The source is looked up only after this call, since growing the vector may move its storage.
    const int n = AppendSlot();
    CSprite* copy = s_table.sprites[size_t(n)];
    // The new slot's own name is kept aside and written back at the end, together with the index,
    // so that Assign cannot leave the source's identity on the copy.
    const char* name = copy->m_name;
    copy->Assign(s_table.sprites[size_t(index)]);
    // A copy of frames that live on texture pages gets pixels of its own, so
    // it can be edited (frames added, alpha changed, merged into).
    if (copy->m_bitmapCount == 0 && copy->m_frameCount > 0 && copy->GenerateBitmaps()) {
        // The entries taken over from the source are dropped and new ones are made from the copy's
        // own bitmaps, textures first. If GenerateBitmaps fails, the copy keeps what Assign gave
        // it.
        copy->FreeFrameEntries();
        copy->CreateTextures();
        copy->CreateFrameEntries();
    }
    copy->m_index = n;
    copy->m_name = name;
    return n;
}

bool Sprite_AssignIndex(int target, int source) {
    const int count = int(s_table.sprites.size());
    if (target < 0 || target >= count || source < 0 || source >= count) return false;
    CSprite* src = s_table.sprites[size_t(source)];
    if (src == nullptr) return false;
    if (target == source) return true;
    // The reference lets a new sprite land directly in the slot. It stays valid because nothing
    // below grows the vector.
    CSprite*& dst = s_table.sprites[size_t(target)];
    if (dst == nullptr) dst = new CSprite();
    dst->Assign(src);
    dst->m_index = target;
    // A slot emptied by a delete has no name, so slot 7 becomes "__newsprite7". A target that has
    // a name keeps it and does not take the source's.
    if (s_table.names[size_t(target)] == nullptr) {
        char text[32];
        std::snprintf(text, sizeof text, "__newsprite%d", target);
        SetName(target, text);
    }
    dst->m_name = s_table.names[size_t(target)];
    return true;
}

void Sprite_FreeAll() {
    for (CSprite* s : s_table.sprites)
        if (s) s->FreeTextures();
    ClearTable();
}

void* const* Sprite_SlotTable() {
    static_assert(sizeof(CSprite*) == sizeof(void*), "slot pointers read as void pointers");
    return reinterpret_cast<void* const*>(s_table.sprites.data());
}

bool Sprite_FindFile(const char* name, char* out, size_t outSize, bool* inBundle) {
    if (outSize > 0) out[0] = 0;
    if (inBundle) *inBundle = false;
    // Downloads are not made here: a URL is a file that is not there.
    if (name == nullptr || IsUrl(name)) return false;
    // The path calls answer 0 on success. If a save file exists but its path cannot be built, the
    // bundle is still tried.
    if (LoadSave_SaveFileExists(name) && LoadSave_SavePath(out, outSize, name) == 0) return true;
    if (LoadSave_BundleFileExists(name) && LoadSave_BundlePath(out, outSize, name) == 0) {
        if (inBundle) *inBundle = true;
        return true;
    }
    // A path call that failed may have written to out, so it is emptied again.
    if (outSize > 0) out[0] = 0;
    return false;
}

void Sprite_SetHttpHooks(const SpriteHttpHooks& hooks) { s_http = hooks; }

bool Sprite_StartDataDownload(const char* url, int requestId) {
    return s_http.getData != nullptr && s_http.getData(url, requestId);
}

int Sprite_OnHttpImage(const SpriteHttpRecord& record, const char* url, int httpStatus, const uint8_t* data,
                       int64_t size) {
    const int index = record.index;
    // The slot may have been deleted while the download ran, so its existence is tested again.
    if (httpStatus != 200 || data == nullptr || size <= 0 || !Sprite_Exists(index)) return -1;
    SpriteLoadOptions o;
    o.frames = record.frames;
    o.precise = (record.flags & 1) != 0;
    o.removeBackground = (record.flags & 2) != 0;
    o.smooth = (record.flags & 4) != 0;
    o.keepAlpha = !o.removeBackground;
    o.originX = record.originX;
    o.originY = record.originY;
    CSprite* s = s_table.sprites[size_t(index)];
    // The loaders take 32-bit sizes; a body beyond that is no image of theirs.
    const bool loaded = size <= int64_t(UINT32_MAX) && s->LoadFromImage(data, uint32_t(size), o);
    if (!loaded) g_pConsole->Output("Failed to decode data in Sprite_Add %s\n", url ? url : "");
    // Index and name are written again after a failed decode as well, and the instances are marked
    // in both cases.
    s->m_index = index;
    s->m_name = s_table.names[size_t(index)];
    Sprite_DirtyInstanceBBoxes(index);
    return loaded ? 0 : -1;
}

int Sprite_Add(const char* name, const SpriteLoadOptions& o) {
    if (name == nullptr) return -1;
    // The slot is taken before the file is known to exist. Each failure below must give it back
    // while it is still the last one.
    const int index = AppendSlot();
    if (IsUrl(name)) {
        // The slot stays empty until the download ends.
        if (StartImageDownload(name, index, o, false)) return index;
        GiveBackSlot(index);
        return -1;
    }
    char path[4096];
    CSprite* s = s_table.sprites[size_t(index)];
    bool loaded = Sprite_FindFile(name, path, sizeof path, nullptr);
    if (loaded) {
        const char* dot = std::strrchr(name, '.');
        // The last dot decides and letter case is ignored, so "ship.v2.ZQS" loads as a vector
        // sprite.
        loaded = (dot != nullptr && strcasecmp(dot, ".zqs") == 0) ? Sprite_LoadVectorFile(s, path, o.originX, o.originY)
                                                                 : s->LoadFromFile(path, o);
    }
    if (!loaded) {
        GiveBackSlot(index);
        return -1;
    }
    s->m_index = index;
    s->m_name = s_table.names[size_t(index)];
    return index;
}

int Sprite_AddExt(const char* name, int frames, int originX, int originY, bool prefetch) {
    if (name == nullptr) return -1;
    // Reports a request that ended early, with -1 as its number. Failures post through it before
    // the slot is given back.
    const auto post = [name](int status) {
        if (SpriteLoad_Hooks().postResult) SpriteLoad_Hooks().postResult(name, -1, 0, status);
    };
    const int index = AppendSlot();
    if (IsUrl(name)) {
        CSprite* s = s_table.sprites[size_t(index)];
        // A frame count below 1 is raised to 1, so 0 or -3 asks for a single frame.
        if (!s->RequestDownload(name, frames < 1 ? 1 : frames, originX, originY, prefetch)) {
            post(kSpriteLoadReadFailed);
            GiveBackSlot(index);
            return -1;
        }
        return index;
    }
    char path[4096];
    bool inBundle = false;
    if (!Sprite_FindFile(name, path, sizeof path, &inBundle)) {
        post(kSpriteLoadNoStart);
        GiveBackSlot(index);
        return -1;
    }
    const char* dot = std::strrchr(name, '.');
    CSprite* s = s_table.sprites[size_t(index)];
    // Vector sprite files load at once.
    if (dot != nullptr && strcasecmp(dot, ".zqs") == 0) {
        if (!Sprite_LoadVectorFile(s, path, originX, originY)) {
            post(kSpriteLoadReadFailed);
            GiveBackSlot(index);
            return -1;
        }
        s->m_index = index;
        s->m_name = s_table.names[size_t(index)];
        return index;
    }
    // The request gets the name and the inBundle flag, not the path; the path found above serves
    // the existence test and vector files.
    if (!s->RequestLoad(name, frames < 1 ? 1 : frames, originX, originY, prefetch, inBundle)) {
        post(kSpriteLoadReadFailed);
        GiveBackSlot(index);
        return -1;
    }
    return index;
}

bool Sprite_Replace(int index, const char* name, const SpriteLoadOptions& o) {
    if (index < 0 || size_t(index) >= s_table.sprites.size() || name == nullptr) return false;
    if (IsUrl(name)) {
        // The sprite must exist before the download ends, because Sprite_OnHttpImage refuses an
        // empty slot.
        if (s_table.sprites[size_t(index)] == nullptr) s_table.sprites[size_t(index)] = new CSprite();
        StartImageDownload(name, index, o, true);
        return false;
    }
    char path[4096];
    if (!Sprite_FindFile(name, path, sizeof path, nullptr)) return false;
    CSprite*& s = s_table.sprites[size_t(index)];
    if (s == nullptr) s = new CSprite();
    // A failed load does not return early: the name is still entered and the instances marked
    // before the result is answered.
    const bool ok = s->LoadFromFile(path, o);
    char text[32];
    const char* keep = s_table.names[size_t(index)];
    if (keep == nullptr) {
        std::snprintf(text, sizeof text, "__newsprite%d", index);
        keep = text;
    }
    // The name is entered again (a copy, since SetName frees the old one).
    char* copy = CopyName(keep);
    SetName(index, copy);
    KN_FREE(copy);
    Sprite_DirtyInstanceBBoxes(index);
    return ok;
}

int Sprite_MakePlaceholder(int index) {
    const int surface = GR_Surface_Create(64, 64, -1, 6);
    if (surface < 0) return -1;
    if (!GR_Surface_SetTarget(0, surface)) {
        GR_Surface_Free(surface, true);
        return -1;
    }
    // Centre 32, 32 with radius 32 makes the disc span the 64 x 64 surface.
    GR_Draw_Circle(false, 32, 32, 32);
    TBitmap* bitmap = GR_Surface_Screenshot_Part(surface, 0, 0, 64, 64);
    if (CSprite* s = Sprite_Data(index); s != nullptr && bitmap != nullptr) {
        // The pixels as drawn: a disc in a black draw colour must not be
        // taken for the background and cut away.
        s->SetFromBitmap(bitmap, true, false, true, false, 0, 0, true);
        s->m_index = index;
        s->m_name = s_table.names[size_t(index)];
    }
    delete bitmap;
    // The surface stops being the draw target before it is freed. The bitmap is a separate object,
    // still owned here after SetFromBitmap, hence its own delete.
    GR_Surface_ResetTarget();
    GR_Surface_Free(surface, true);
    return index;
}

void Sprite_DirtyInstanceBBoxes(int index) {
    // The current room's active and deactivated instances, as the room
    // module hands them out.
    const InstanceServices& room = g_InstanceServices;
    if (!room.roomExists || !room.roomExists()) return;
    // Runs the same walk over two lists, each given by a function for its first instance and
    // linked by roomNext. A function that is not installed counts as an empty list.
    for (CInstance* (*first)() : {room.roomFirstActive, room.roomFirstDeactivated})
        for (CInstance* inst = first ? first() : nullptr; inst != nullptr; inst = inst->roomNext) {
            if (inst->i_spriteindex != index) continue;
            inst->m_Instflags |= INSTFLAG_BBOX_DIRTY;
            Collision_MarkDirty(inst);
        }
}
