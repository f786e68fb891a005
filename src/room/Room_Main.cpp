// The room list, names, room order and the ROOM chunk reader.
#include "core/RValue.h"
#include "room/Room_Main.h"
#include "core/AssetNames.h"

#include "sprite/Collision_Tree.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Console.h"
#include "core/GC.h"
#include "graphics/Camera.h"
#include "instance/Instance_Services.h"
#include "sprite/Background_Class.h"
#include "sprite/Background_Main.h"
#include "core/MemoryManager.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "room/Room_Layers.h"
#include "game/Runner_Form.h"

namespace {

// Keeps the game's rooms in a list indexed by room number, with a parallel list of names, a
// separate play order and a slot per number for kept persistent copies. Loading fills the list
// from the chunk, and scripts can then add, duplicate or replace entries. Room_MakeRunning does
// not hand out the listed room itself: it gives up the kept copy if there is one, or else clones
// the listed room and starts the clone's layers. Garbage collection walks the same lists to keep
// script values on layers alive.
std::vector<CRoom*> s_rooms;
std::vector<char*> s_names;
// Grows on demand, so it may be shorter than s_rooms. A room here is owned by its slot until
// Room_MakeRunning takes it out.
std::vector<CRoom*> s_persistentCopies;
std::vector<int32_t> s_order;
const uint8_t* s_imageBase = nullptr;
uint64_t s_imageSize = 0;

void DeleteRoom(CRoom* r) {
    if (!r) return;
    r->Teardown();
    delete r;
}

void FreeRooms(std::vector<CRoom*>& v) {
    // Iterates by reference so that each slot is nulled as soon as its room is gone, before the
    // next room is torn down.
    for (CRoom*& r : v) {
        DeleteRoom(r);
        r = nullptr;
    }
    v.clear();
}

void FreeNames() {
    for (char*& n : s_names) {
        KN_FREE(n);
        n = nullptr;
    }
    s_names.clear();
}

// The number is the new room's index: n = 12 gives "__newroom12". The result is a heap copy, which
// FreeNames later releases.
char* NewRoomName(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "__newroom%d", int(n));
    return String_Duplicate(buf);
}

}  // namespace

// Tests two ranges, the loaded form and the image last given to Room_LoadAll. A range with a null
// base matches nothing.
bool Wad_ContainsPointer(const void* p) {
    auto in = [p](const uint8_t* base, uint64_t size) {
        const uint8_t* q = static_cast<const uint8_t*>(p);
        return base && q >= base && q <= base + size;
    };
    return in(g_GameForm.image, g_GameForm.size) || in(s_imageBase, s_imageSize);
}

// The payload is a count followed by that many 32-bit offsets into the image, one per room. The
// previous rooms are freed before anything is checked, so a failed load leaves no rooms.
bool Room_LoadAll(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    Room_FreeAll();
    Room_ResetGUIState();
    s_imageBase = image;
    s_imageSize = imageSize;
    g_RoomLayersInUse = g_GameForm.version2 || g_GameForm.header.majorVersion >= 2;
    if (g_GameForm.header.present) {
        // Has to follow Room_FreeAll, which empties the order. Without a header the order stays
        // empty until one of the Room_LoadOrder functions sets it.
        s_order = g_GameForm.header.roomOrder;
        g_LastInstanceId = int32_t(g_GameForm.header.lastObjectId);
        g_LastTileId = int32_t(g_GameForm.header.lastTileId);
    }
    FormView pv{payload, size};
    int32_t n;
    // With size 12, a count of 2 needs 8 bytes from offset 4 and fits, while 3 needs 12 and is
    // refused. The 64-bit product keeps a huge count from wrapping past the check.
    if (!pv.I32(0, &n) || n < 0 || !pv.Has(4, uint64_t(n) * 4)) {
        g_pConsole->Output("ROOM chunk is damaged\n");
        return false;
    }
    FormView v{image, imageSize};
    s_rooms.assign(size_t(n), nullptr);
    s_names.assign(size_t(n), nullptr);
    for (int32_t i = 0; i < n; ++i) {
        uint32_t off = 0;
        pv.U32(4 + uint64_t(i) * 4, &off);
        // A zero offset leaves a null slot instead of being dropped, so later rooms keep their
        // numbers.
        if (off == 0) continue;
        CRoom* r = new CRoom();
        if (!r->LoadFromData(v, off)) {
            // This room is not in the list yet, so Room_FreeAll would not reach it.
            DeleteRoom(r);
            Room_FreeAll();
            return false;
        }
        s_rooms[size_t(i)] = r;
        s_names[size_t(i)] = String_Duplicate(r->name);
    }
    // The rooms' own cameras lie before this slot: room ends only look for
    // temporary cameras past it.
    if (Camera_Mode()) g_CameraManager.SetSearchStart(g_CameraManager.LastFound());
    return true;
}

void Room_CreateDefaultCamera() {
    if (CCamera* c = g_CameraManager.CreateCamera()) g_DefaultCameraID = c->id;
}

bool Room_LoadOrder(const std::vector<int32_t>& order) {
    s_order = order;
    return true;
}

// The byte at offset 1 selects where the count lies, with the room numbers right after it. For
// value 10 the count is at 0x68 and the numbers start at 0x6C. The old order is kept when false is
// returned.
bool Room_LoadOrderFromHeader(const uint8_t* payload, uint32_t size) {
    if (size < 2) return false;
    int ver = payload[1];
    uint32_t at;
    if (ver <= 7) at = 0x2C;
    else if (ver <= 9) at = 0x64;
    else if (ver == 10) at = 0x68;
    else if (ver == 11) at = 0x70;
    else if (ver == 12) at = 0x78;
    else if (ver == 13) at = 0x7C;
    else at = 0x80;
    FormView pv{payload, size};
    int32_t n;
    if (!pv.I32(at, &n) || n < 0 || !pv.Has(uint64_t(at) + 4, uint64_t(n) * 4)) return false;
    s_order.assign(size_t(n), 0);
    if (n) std::memcpy(s_order.data(), payload + at + 4, size_t(n) * 4);
    return true;
}

int32_t Room_Count() { return int32_t(s_rooms.size()); }
bool Room_Exists(int32_t i) { return i >= 0 && size_t(i) < s_rooms.size() && s_rooms[size_t(i)]; }
CRoom* Room_Get(int32_t i) { return Room_Exists(i) ? s_rooms[size_t(i)] : nullptr; }

// Never returns null. A real name still belongs to the name list, so callers must not free it.
const char* Room_GetName(int32_t i) {
    if (!Room_Exists(i)) return "<undefined>";
    const char* n = size_t(i) < s_names.size() ? s_names[size_t(i)] : nullptr;
    return n ? n : "<undefined>";
}

// Case-sensitive linear search; with duplicate names the lowest index wins.
int32_t Room_Find(const char* name) {
    if (!name) return -1;
    for (size_t i = 0; i < s_rooms.size(); ++i)
        if (s_rooms[i] && i < s_names.size() && s_names[i] && std::strcmp(s_names[i], name) == 0) return int32_t(i);
    return -1;
}

void Room_CollectIndices(std::vector<int32_t>& out) {
    for (size_t i = 0; i < s_rooms.size(); ++i)
        if (s_rooms[i]) out.push_back(int32_t(i));
}

int32_t Room_Add() {
    size_t n = s_names.size();
    s_names.push_back(NewRoomName(n));
    AssetNames_Changed();
    CRoom* r = new CRoom();
    r->CreateEmptyRecord();
    // Names and rooms stay in step, so the insertion at n is an append.
    s_rooms.insert(s_rooms.begin() + int64_t(n <= s_rooms.size() ? n : s_rooms.size()), r);
    return int32_t(n);
}

int32_t Room_Duplicate(int32_t index) {
    if (!Room_Exists(index)) return -1;
    size_t n = s_rooms.size();
    if (s_names.size() < n + 1) s_names.resize(n + 1, nullptr);
    // The name list can be longer than the room list, so a name already in this slot is released
    // first.
    KN_FREE(s_names[n]);
    s_names[n] = NewRoomName(n);
    AssetNames_Changed();
    CRoom* r = new CRoom();
    s_rooms.push_back(r);
    r->ownsRecord = true;
    // The source is looked up by index after the push_back, so it stays correct even if growth
    // moved the list's storage.
    r->CopyFrom(s_rooms[size_t(index)], false, false);
    return int32_t(n);
}

bool Room_Assign(int32_t index, int32_t source) {
    if (!Room_Exists(index) || !Room_Exists(source)) return false;
    CRoom* r = new CRoom();
    // The copy takes its own record and lists, as a duplicate does: the
    // source's are freed with it, and the room at index (which may be the
    // source itself) is freed below.
    r->ownsRecord = true;
    r->CopyFrom(s_rooms[size_t(source)], false, true);
    // The replaced room is freed (it is no longer reachable from the list).
    CRoom* old = s_rooms[size_t(index)];
    s_rooms[size_t(index)] = r;
    // The current room is spared because g_CurrentRoom would otherwise point at freed memory.
    if (old != g_CurrentRoom) DeleteRoom(old);
    return true;
}

int32_t Room_First() { return s_order.empty() ? -1 : s_order.front(); }
int32_t Room_Last() { return s_order.empty() ? -1 : s_order.back(); }

int32_t Room_Previous(int32_t room) {
    size_t c = s_order.size();
    if (c < 2) return -1;
    // Starts at the second entry, since the first has none before it. In the order 4, 7, 9, room 9
    // gives 7.
    for (size_t i = 1; i < c; ++i)
        if (s_order[i] == room) return s_order[i - 1];
    return s_order[c - 2];
}

int32_t Room_Next(int32_t room) {
    size_t c = s_order.size();
    if (c < 2) return -1;
    // The test comes before the decrement, so i runs from c - 2 down to 0 without unsigned wrap
    // and i + 1 stays in range.
    for (size_t i = c - 1; i-- > 0;)
        if (s_order[i] == room) return s_order[i + 1];
    return s_order[1];
}

CRoom* Room_GetPersistentCopy(int32_t i) {
    return i >= 0 && size_t(i) < s_persistentCopies.size() ? s_persistentCopies[size_t(i)] : nullptr;
}
// Takes ownership of the room. Passing null drops the kept copy, and passing the room already held
// does not free it.
void Room_SetPersistentCopy(int32_t i, CRoom* room) {
    if (i < 0) return;
    if (size_t(i) >= s_persistentCopies.size()) s_persistentCopies.resize(size_t(i) + 1, nullptr);
    if (s_persistentCopies[size_t(i)] && s_persistentCopies[size_t(i)] != room) DeleteRoom(s_persistentCopies[size_t(i)]);
    s_persistentCopies[size_t(i)] = room;
}

void Room_FreeAll() {
    AssetNames_Changed();
    // Only the pointer is cleared: a room handed out by Room_MakeRunning is in neither list and is
    // not freed here.
    g_CurrentRoom = nullptr;
    FreeRooms(s_persistentCopies);
    FreeRooms(s_rooms);
    s_order.clear();
    FreeNames();
}

void Room_Shutdown() { Room_FreeAll(); }

namespace {
// Script values held by layers (begin and end scripts, effects) stay alive
// while any room holds them.
void MarkLayerValues(CRoom* r, GCRootSink sink) {
    if (!r) return;
    for (CLayer* l = r->layersFirst; l; l = l->m_flink)
        for (const RValue* v : {&l->m_beginScript, &l->m_endScript, &l->m_effect})
            if (v->Kind() == VALUE_OBJECT && v->pObj) sink(v->pObj);
}
void LayerRoots(GCRootSink sink) {
    for (CRoom* r : s_rooms) MarkLayerValues(r, sink);
    for (CRoom* r : s_persistentCopies) MarkLayerValues(r, sink);
    // A running clone is in neither list, so it is marked separately, but a current room that is
    // listed is not walked twice.
    bool listed = false;
    for (CRoom* r : s_rooms) listed = listed || r == g_CurrentRoom;
    for (CRoom* r : s_persistentCopies) listed = listed || r == g_CurrentRoom;
    if (!listed) MarkLayerValues(g_CurrentRoom, sink);
}
}  // namespace

void Room_InstallServices() {
    Chunk_SetReader("ROOM", Room_LoadAll);
    g_LayerServices.roomGet = Room_Get;
    g_RoomServices.backgroundSize = [](int32_t index, int32_t* w, int32_t* h) {
        CBackground* b = Background_Data(index);
        if (!b) return false;
        *w = b->GetWidth();
        *h = b->GetHeight();
        return true;
    };
    // These hooks read g_CurrentRoom at each call, so they follow room changes without being
    // installed again.
    g_InstanceServices.roomExists = [] { return g_CurrentRoom != nullptr; };
    g_InstanceServices.roomFirstActive = []() -> CInstance* {
        return g_CurrentRoom ? g_CurrentRoom->activeList.first : nullptr;
    };
    g_InstanceServices.roomFirstDeactivated = []() -> CInstance* {
        return g_CurrentRoom ? g_CurrentRoom->deactivatedList.first : nullptr;
    };
    g_LayerServices.persistentCopy = Room_GetPersistentCopy;
    // The collision index follows the room's instances.
    g_RoomServices.collisionAddInstance = Collision_AddInstance;
    g_RoomServices.collisionRebuildTree = [](int32_t clearTargets) { Collision_RebuildTree(clearTargets != 0); };
    Collision_InstallHooks();
    // Repeated calls just set the hooks again, but the root provider must be registered once.
    static bool rootsAdded = false;
    if (!rootsAdded) {
        GC_AddRootProvider(LayerRoots);
        rootsAdded = true;
    }
}

// The caller owns the returned room. Null means the index has neither a kept copy nor a listed
// room.
CRoom* Room_MakeRunning(int32_t index, bool* fromPersistentCopy) {
    if (fromPersistentCopy) *fromPersistentCopy = false;
    if (CRoom* kept = Room_GetPersistentCopy(index)) {
        // Emptying the slot hands over ownership; otherwise a later Room_SetPersistentCopy or
        // Room_FreeAll would delete the room while it runs.
        s_persistentCopies[size_t(index)] = nullptr;
        if (fromPersistentCopy) *fromPersistentCopy = true;
        return kept;
    }
    CRoom* t = Room_Get(index);
    if (!t) return nullptr;
    CRoom* r = new CRoom();
    CRoom* saved = g_CurrentRoom;
    // The clone is current while it is being built, so LayerRoots can find its script values
    // although no list holds it. The former room is put back afterwards, leaving the actual switch
    // to the caller.
    g_CurrentRoom = r;
    r->CopyFrom(t, false, true);
    CLayerManager::StartRoomLayers(r);
    g_CurrentRoom = saved;
    return r;
}
