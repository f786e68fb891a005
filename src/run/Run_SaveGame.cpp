// Saved games: the save stream of the whole game state, rooms' save forms,
// and loads read, checked and queued for the start of the next frame.
#include "game/Run_SaveGame.h"

#include <cstring>
#include <vector>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/Buffer_SaveIO.h"
#include "core/IBuffer.h"
#include "graphics/Camera.h"
#include "input/IO_VirtualKeySave.h"
#include "instance/Instance.h"
#include "sprite/Instance_Save.h"
#include "instance/Instance_Services.h"
#include "linux/Support_FileM.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "game/Object_Class.h"
#include "game/Run_Main.h"
#include "data/Variable_GlobalSave.h"
#include "vm/Variable_Global.h"
#include "run/Run_Loop.h"
#include "run/Run_Save.h"

namespace {

using saveio::Put;
using saveio::PutS;
using saveio::PutU;
using saveio::PutF;
using saveio::PutB;
using saveio::PutText;
using saveio::Reader;

// Lowest number of bytes one save form can take (4-byte elements at least).
constexpr int32_t kTileFormBytes = 14 * 4;
// A lower bound used to refuse absurd counts before anything is allocated: one instance takes at
// least 46 * 4 = 184 bytes, so with 1840 bytes left a count of 10 passes and 11 is refused.
constexpr int32_t kInstanceFormBytes = 46 * 4;
// A layer: 12 elements, the name (its terminator at least) and 4 counts.
constexpr int32_t kLayerFormBytes = 1 + 16 * 4;

// The count goes first and the forms follow along the roomNext links. ReadRoomInstances reads
// exactly that many forms, so the count and the links must agree or everything behind them is read
// out of place.
void WriteRoomInstances(IBuffer* b, RoomInstanceList& list) {
    PutS(b, list.count);
    for (CInstance* i = list.first; i; i = i->roomNext) Instance_Serialise(i, b);
}

// Frees an instance made by a load that never joined the game.
// With the collector on it may already remember the instance: it is left to
// the collector, as the room's own instance freeing does.
void DropStagedInstance(CInstance* i) {
    if (GC_IsEnabled()) {
        i->Detach();
        // Undoes the root ReadRoomInstances added when it made the instance.
        GC_RemoveRoot(i);
    } else {
        delete i;
    }
}

// Frees a staged room: its instances were never entered anywhere.
void DropStagedRoom(CRoom* r) {
    if (!r) return;
    for (RoomInstanceList* l : {&r->activeList, &r->deactivatedList}) {
        while (CInstance* i = l->first) {
            // Unlinked before it is freed, so the list head moves on to the next instance and the
            // room is deleted with both lists empty.
            l->Unlink(i);
            DropStagedInstance(i);
        }
    }
    delete r;
}

// Makes one instance per form and hangs it on the staged room's list, and nowhere else. On failure
// the list keeps what was made so far, and the caller frees it with the room.
bool ReadRoomInstances(Reader& r, CRoom* room, RoomInstanceList& list, bool deactivated) {
    const int32_t n = r.S();
    // Dividing the remaining bytes, rather than multiplying the count, keeps a huge damaged count
    // from overflowing the test.
    if (!r.ok || n < 0 || n > r.b->Remaining() / kInstanceFormBytes) return false;
    for (int32_t k = 0; k < n; ++k) {
        CInstance* i = Instance_Create(0, 0, 0, Object_InternalIndex(), false);
        // While staged, the instance is in neither the id map nor an object list, so it is rooted
        // before its form is read. DropStagedInstance and DiscardRoomInstances take the root away
        // again.
        if (GC_IsEnabled()) GC_AddRoot(i);
        const bool ok = Instance_Deserialise(i, r.b, false);
        // Appended before the result is looked at: a half-read instance must be on the list too,
        // or DropStagedRoom would not find it to free it.
        list.Append(i);
        // Set from the list being read, after the form, so the mark agrees with the list whatever
        // the form held.
        if (deactivated) i->m_Instflags |= INSTFLAG_IN_DEACTIVATED_LIST;
        if (!ok) return false;
    }
    (void)room;
    return true;
}

// Takes a live room's instances out of the game and frees them, so that the
// room itself goes without running any event.
void DiscardRoomInstances(CRoom* r) {
    // Null is allowed: a load may find no current room to discard.
    if (!r) return;
    for (RoomInstanceList* l : {&r->activeList, &r->deactivatedList}) {
        while (CInstance* i = l->first) {
            CLayerManager::RemoveInstance(r, i);
            r->UnlinkInstance(i);
            // The id is dropped from the map only when it leads to this very instance; an entry of
            // another instance with the same id stays.
            if (InstanceMap_Find(i->i_id) == i) InstanceMap_Remove(i->i_id);
            if (g_InstanceServices.collisionRemoveInstance) g_InstanceServices.collisionRemoveInstance(i);
            // Under the collector a live instance is its to free: detached
            // and unrooted here, collected once nothing refers to it.
            if (GC_IsEnabled()) {
                i->Detach();
                GC_RemoveRoot(i);
            } else {
                delete i;
            }
        }
    }
}

// The load's private copy of the save. While numbersAsReals is set, integer
// elements are handed over as plain numbers, the form the camera reader
// expects them in.
class SaveReadBuffer final : public IBuffer {
public:
    bool numbersAsReals = false;
    SaveReadBuffer(int32_t size, int32_t alignment) : IBuffer(size, BUFFER_FIXED, alignment) {}
    // The base class does the reading and moves the cursor; only the value handed out is changed
    // afterwards. With the switch on, a stored integer 7 comes out as the real 7.0, while other
    // kinds pass through as they are.
    int32_t Read(int32_t type, RValue* out) override {
        const int32_t status = IBuffer::Read(type, out);
        if (!numbersAsReals) return status;
        const uint32_t k = out->Kind();
        if (k == VALUE_INT32) RValue_InitReal(out, out->v32);
        else if (k == VALUE_INT64) RValue_InitReal(out, (double)out->v64);
        return status;
    }
};

// The queue.
IBuffer* s_queued = nullptr;
// While this is set, s_queued points to the same buffer, and both queueing functions refuse a
// further load.
IBuffer* s_fileBuffer = nullptr;  // owned: made for a file load

// Run-state fields of a save, read before anything is applied.
struct SavedRunState {
    int32_t gameId = 0, room = 0, pending = -1, transition = 0, score = 0;
    bool showScore = true, showScoreSet = false;
    // The struct owns its three captions until TakeCaption moves them out. A plain copy of the
    // struct would free them twice, so it is passed by reference.
    char* captionScore = nullptr;
    int32_t lives = 0;
    bool showLives = false;
    char* captionLives = nullptr;
    double health = 0;
    bool showHealth = false;
    char* captionHealth = nullptr;
    int32_t cursor = -1, drawCounter = 0;
    bool drawEnabled = true;
    // Frees whatever captions were not handed on: all that were read when the load is refused,
    // none once ApplyRunState has taken them.
    ~SavedRunState() {
        KN_FREE(captionScore);
        KN_FREE(captionLives);
        KN_FREE(captionHealth);
    }
};

// Reads the fields in the order RunSave_Write puts them. Nothing live is touched; the values wait
// in the struct until the whole stream is accepted.
bool ReadRunState(Reader& r, SavedRunState& s) {
    const int32_t version = r.S();
    // Tested before the other fields, so that a foreign stream is turned away before its bytes are
    // taken for numbers and captions.
    if (!r.ok || version != kSaveGameVersion) return false;
    s.gameId = r.S();
    s.room = r.S();
    s.pending = r.S();
    s.transition = r.S();
    s.score = r.S();
    s.showScore = r.B();
    s.showScoreSet = r.B();
    s.captionScore = r.Text();
    s.lives = r.S();
    s.showLives = r.B();
    s.captionLives = r.Text();
    s.health = r.Num(BUFFER_F64);
    s.showHealth = r.B();
    s.captionHealth = r.Text();
    s.cursor = r.S();
    s.drawCounter = r.S();
    s.drawEnabled = r.B();
    // The reads above are not tested one by one; this relies on ok staying false once a read has
    // failed.
    return r.ok;
}

// Empty captions are stored as none.
char* TakeCaption(char*& text) {
    char* t = text;
    // Clearing the source passes ownership to the caller, so the struct's destructor does not free
    // the text as well.
    text = nullptr;
    if (t && !*t) {
        KN_FREE(t);
        t = nullptr;
    }
    return t;
}

// Moves the captions out of the struct, so it can be applied once. The saved room index is not
// applied here: Command_LoadGame sets it when it installs the room.
void ApplyRunState(SavedRunState& s) {
    RunState& rs = g_RunState;
    rs.gameId = s.gameId;
    rs.transitionKind = s.transition;
    rs.score = s.score;
    rs.showScore = s.showScore;
    rs.showScoreSet = s.showScoreSet;
    KN_FREE(rs.captionScore);
    rs.captionScore = TakeCaption(s.captionScore);
    rs.lives = s.lives;
    rs.showLives = s.showLives;
    KN_FREE(rs.captionLives);
    rs.captionLives = TakeCaption(s.captionLives);
    rs.health = s.health;
    rs.showHealth = s.showHealth;
    KN_FREE(rs.captionHealth);
    rs.captionHealth = TakeCaption(s.captionHealth);
    rs.cursorSprite = s.cursor;
    g_DrawCounter = s.drawCounter;
    rs.drawEnabled = s.drawEnabled;
    // A room change that was waiting when the game was saved waits again after the load; -1 stands
    // for none.
    g_PendingRoom = s.pending;
}

// A buffer queued by RunSave_QueueLoadBuffer belongs to its caller and is merely forgotten; the
// one made for a file load is freed.
void ClearQueue() {
    s_queued = nullptr;
    delete s_fileBuffer;
    s_fileBuffer = nullptr;
}

int32_t DefaultSlotCount() { return Room_Count(); }
CRoom* DefaultSlotPeek(int32_t k) { return Room_GetPersistentCopy(k); }
// The copy is looked up first, so an empty slot gives null without asking for a running room.
CRoom* DefaultSlotTake(int32_t k) { return Room_GetPersistentCopy(k) ? Room_MakeRunning(k, nullptr) : nullptr; }
void DefaultSlotPut(int32_t k, CRoom* room) {
    // The current room is held by g_CurrentRoom and gets no kept copy. This reads
    // g_CurrentRoomIndex, so a load must set the index before it fills the slots.
    if (k != g_CurrentRoomIndex) Room_SetPersistentCopy(k, room);
}

}  // namespace

SaveGameRoomSlots g_SaveGameRoomSlots = {DefaultSlotCount, DefaultSlotPeek, DefaultSlotTake, DefaultSlotPut};

// The order and type of the elements are the format: Room_Deserialise repeats them one for one,
// with no tags to find its place by. A change here needs the same change there.
void Room_Serialise(CRoom* room, IBuffer* b) {
    // Tested before the room's first element is written; by then the buffer already holds the
    // sections RunSave_Write put ahead of the rooms.
    if (room->physicsWorld) Error_Raise("ERROR: game_save unavailable for rooms using physics");
    PutText(b, room->caption);
    PutS(b, room->width);
    PutS(b, room->height);
    PutS(b, room->speed);
    PutB(b, room->persistent);
    PutU(b, room->colour);
    PutB(b, room->showColour);
    PutText(b, room->creationCodeText);
    for (RoomBackground* g : room->backgrounds) {
        RoomBackground d;
        // An empty slot is written as a default background. The reader expects a full set with no
        // presence flags, so skipping one would shift all that follows.
        if (!g) g = &d;
        PutB(b, g->visible);
        PutB(b, g->foreground);
        PutS(b, g->index);
        PutF(b, g->x);
        PutF(b, g->y);
        PutB(b, g->htiled);
        PutB(b, g->vtiled);
        PutF(b, g->hspeed);
        PutF(b, g->vspeed);
        PutF(b, g->xscale);
        PutF(b, g->yscale);
        // The colour's bits travel as a signed number: 0xFFFFFFFF is written as -1, and the
        // reader's cast turns it back.
        PutS(b, (int32_t)g->blend);
        PutF(b, g->alpha);
    }
    PutB(b, room->viewsEnabled);
    for (RoomView* v : room->views) {
        RoomView d;
        if (!v) v = &d;
        PutB(b, v->visible);
        // View positions and sizes are cut to whole numbers on the way out: a viewX of 10.75 is
        // saved as 10 and loaded as 10.0.
        PutS(b, (int32_t)v->viewX);
        PutS(b, (int32_t)v->viewY);
        PutS(b, (int32_t)v->viewW);
        PutS(b, (int32_t)v->viewH);
        PutS(b, v->portX);
        PutS(b, v->portY);
        PutS(b, v->portW);
        PutS(b, v->portH);
        PutF(b, v->angle);
        PutS(b, v->hborder);
        PutS(b, v->vborder);
        PutS(b, v->hspeed);
        PutS(b, v->vspeed);
        PutS(b, v->followObject);
        PutS(b, v->surfaceId);
        PutS(b, v->cameraId);
    }
    PutS(b, room->tileCount);
    for (int32_t k = 0; k < room->tileCount; ++k) {
        const RoomTile& t = room->tiles[k];
        PutF(b, t.x);
        PutF(b, t.y);
        PutS(b, t.background);
        PutS(b, t.left);
        PutS(b, t.top);
        PutS(b, t.width);
        PutS(b, t.height);
        PutF(b, t.depth);
        PutS(b, t.id);
        PutF(b, t.xscale);
        PutF(b, t.yscale);
        PutS(b, (int32_t)t.blend);
        PutF(b, t.alpha);
        PutB(b, t.visible);
    }
    // The reader restores this many layers one after another, so the count must match the links
    // walked below.
    PutS(b, room->layerCount);
    for (CLayer* l = room->layersFirst; l; l = l->m_flink) CLayerManager::SerialiseLayer(l, b);
    // Nothing in the stream names the two lists: the reader tells active from deactivated by this
    // order alone.
    WriteRoomInstances(b, room->activeList);
    WriteRoomInstances(b, room->deactivatedList);
}

// Fills the room as it reads, so after false it is half loaded and fit only to be dropped. All
// background and view slots must exist already, as they are written through without a null test.
// The Reader and the layer and instance readers share one cursor, that of b.
bool Room_Deserialise(CRoom* room, IBuffer* b) {
    Reader r{b};
    KN_FREE(room->caption);
    room->caption = r.Text();
    room->width = r.S();
    room->height = r.S();
    room->speed = r.S();
    room->persistent = r.B();
    room->colour = r.U();
    room->showColour = r.B();
    KN_FREE(room->creationCodeText);
    room->creationCodeText = r.Text();
    // An empty caption becomes null, as TakeCaption does for the run state's captions.
    if (room->caption && !*room->caption) {
        KN_FREE(room->caption);
        room->caption = nullptr;
    }
    if (!r.ok) return false;
    for (RoomBackground* g : room->backgrounds) {
        g->visible = r.B();
        g->foreground = r.B();
        g->index = r.S();
        g->x = r.F();
        g->y = r.F();
        g->htiled = r.B();
        g->vtiled = r.B();
        g->hspeed = r.F();
        g->vspeed = r.F();
        g->xscale = r.F();
        g->yscale = r.F();
        g->blend = (uint32_t)r.S();
        g->alpha = r.F();
    }
    room->viewsEnabled = r.B();
    for (RoomView* v : room->views) {
        v->visible = r.B();
        v->viewX = (float)r.S();
        v->viewY = (float)r.S();
        v->viewW = (float)r.S();
        v->viewH = (float)r.S();
        v->portX = r.S();
        v->portY = r.S();
        v->portW = r.S();
        v->portH = r.S();
        v->angle = r.F();
        v->hborder = r.S();
        v->vborder = r.S();
        v->hspeed = r.S();
        v->vspeed = r.S();
        v->followObject = r.S();
        v->surfaceId = r.S();
        v->cameraId = r.S();
    }
    const int32_t tiles = r.S();
    // A tile takes at least 14 * 4 = 56 bytes, so 560 bytes left allow 10 tiles at most. This
    // bounds the allocation below.
    if (!r.ok || tiles < 0 || tiles > b->Remaining() / kTileFormBytes) return false;
    KN_FREE(room->tiles);
    room->tiles = nullptr;
    // Both counts go to zero together with the array, so the room is consistent if reading stops
    // here.
    room->tileCount = room->tileCapacity = 0;
    if (tiles > 0) {
        room->tiles = static_cast<RoomTile*>(KN_ALLOC(sizeof(RoomTile) * size_t(tiles)));
        room->tileCapacity = tiles;
        for (int32_t k = 0; k < tiles; ++k) {
            RoomTile t;
            t.x = r.F();
            t.y = r.F();
            t.background = r.S();
            t.left = r.S();
            t.top = r.S();
            t.width = r.S();
            t.height = r.S();
            t.depth = r.F();
            t.id = r.S();
            t.xscale = r.F();
            t.yscale = r.F();
            t.blend = (uint32_t)r.S();
            t.alpha = r.F();
            t.visible = r.B();
            room->tiles[k] = t;
            // The count grows with each tile stored, so it never covers memory that has not been
            // filled yet.
            room->tileCount = k + 1;
            room->lastTileIndex = k;
        }
        // The loop runs to its end even when the data is cut short, since the count is already
        // bounded; the failure is noticed here, and the caller drops the room.
        if (!r.ok) return false;
    }
    const int32_t layers = r.S();
    if (!r.ok || layers < 0 || layers > b->Remaining() / kLayerFormBytes) return false;
    for (int32_t k = 0; k < layers; ++k) {
        // The test before the loop assumed the smallest layers, 65 bytes each. Larger ones use up
        // the data sooner, so the room left is asked again before each layer.
        if (b->Remaining() < kLayerFormBytes) return false;
        CLayerManager::RestoreRoomLayers(room, b);
    }
    if (!ReadRoomInstances(r, room, room->activeList, false)) return false;
    if (!ReadRoomInstances(r, room, room->deactivatedList, true)) return false;
    return r.ok;
}

// Writes the sections in the order Command_LoadGame reads them: run state, globals, cameras, room
// table, virtual keys. The version comes first, as ReadRunState judges the stream by it.
bool RunSave_Write(IBuffer* b) {
    if (!b) return false;
    const RunState& rs = g_RunState;
    PutS(b, kSaveGameVersion);
    PutS(b, rs.gameId);
    PutS(b, g_CurrentRoomIndex);
    PutS(b, g_PendingRoom);
    PutS(b, rs.transitionKind);
    PutS(b, rs.score);
    PutB(b, rs.showScore);
    PutB(b, rs.showScoreSet);
    PutText(b, rs.captionScore);
    PutS(b, rs.lives);
    PutB(b, rs.showLives);
    PutText(b, rs.captionLives);
    Put(b, BUFFER_F64, rs.health);
    PutB(b, rs.showHealth);
    PutText(b, rs.captionHealth);
    PutS(b, rs.cursorSprite);
    PutS(b, g_DrawCounter);
    PutB(b, rs.drawEnabled);
    Variable_Global_Serialise(b);
    g_CameraManager.Serialise(b);
    const int32_t n = g_SaveGameRoomSlots.count();
    PutS(b, n);
    PutS(b, g_LastInstanceId);
    PutS(b, g_LastTileId);
    for (int32_t k = 0; k < n; ++k) {
        // The current room is taken from g_CurrentRoom whatever its slot holds, so the save has
        // its running state and not an older or missing copy.
        CRoom* room = k == g_CurrentRoomIndex ? g_CurrentRoom : g_SaveGameRoomSlots.peek(k);
        // Every index gets a flag, and a form follows only a set one. With rooms 0 and 2 of three
        // present the table reads: set, form, clear, set, form.
        PutB(b, room != nullptr);
        if (room) Room_Serialise(room, b);
    }
    IO_SaveVirtualKeys(b);
    Run_TellDebugger("Save game");
    return true;
}

bool RunSave_WriteFile(const char* name) {
    if (!name) return false;
    IBuffer b(131072, BUFFER_GROW, 1);
    RunSave_Write(&b);
    // The cursor, not the buffer's capacity, gives the file's length: a 5000-byte save in the
    // 131072-byte block writes 5000 bytes.
    if (LoadSave_WriteSaveFile(name, b.m_data, (size_t)b.m_cursor)) return true;
    g_pConsole->Output("Unable to write file %s\n", name);
    return false;
}

bool RunSave_QueueLoadBuffer(IBuffer* b) {
    // Only a queued file load stands in the way. A buffer queued earlier is simply replaced by the
    // new one.
    if (s_fileBuffer) {
        g_pConsole->Output("WARNING: Load game being ignored due to load game already queued\n");
        return false;
    }
    if (!b) {
        g_pConsole->Output("WARNING: No buffer available for %d\n", -1);
        return false;
    }
    s_queued = b;
    Run_TellDebugger("Load game");
    return true;
}

bool RunSave_QueueLoadFile(const char* name) {
    if (!name) {
        g_pConsole->Output("WARNING: Game load failed, null filename passed\n");
        return false;
    }
    int size = 0;
    uint8_t* data = nullptr;
    // A file in the save area hides a bundled one of the same name.
    if (LoadSave_SaveFileExists(name)) data = LoadSave_ReadSaveFile(name, &size);
    else if (LoadSave_BundleFileExists(name)) data = LoadSave_ReadBundleFile(name, &size);
    if (!data) {
        g_pConsole->Output("WARNING: Game load failed, %s not found\n", name);
        return false;
    }
    if (s_fileBuffer) {
        g_pConsole->Output("WARNING: Load game being ignored due to load game already queued\n");
        // The file is read before the queue is looked at, so a refusal has to free the data here.
        KN_FREE(data);
        return false;
    }
    // An empty file still gets a block of one byte, but its used size stays 0, so the load later
    // finds no data in it.
    IBuffer* b = new IBuffer(size > 0 ? size : 1, BUFFER_GROW, 1);
    if (size > 0) std::memcpy(b->m_data, data, (size_t)size);
    // The copy above bypasses the buffer's own writing, so the used size must be set by hand;
    // Command_LoadGame copies just that many bytes.
    b->m_usedSize = size;
    KN_FREE(data);
    s_fileBuffer = b;
    s_queued = b;
    Run_TellDebugger("Load game");
    return true;
}

bool Command_LoadPending() { return s_queued != nullptr; }
void Command_ClearQueuedLoad() { ClearQueue(); }

bool Command_LoadGame() {
    if (!s_queued) return false;
    // The readers work on a private copy that ends where the stored data
    // ends, so no reader takes a block's spare capacity for saved values.
    const int32_t used = s_queued->m_usedSize > 0 ? s_queued->m_usedSize : 0;
    // Keeps the queued buffer's alignment, so elements are looked for at the offsets they were
    // written to.
    SaveReadBuffer copy(used, s_queued->m_alignment);
    if (used > 0) std::memcpy(copy.m_data, s_queued->m_data, (size_t)used);
    copy.m_usedSize = used;
    IBuffer* b = &copy;
    Reader r{b};

    // Everything is read and checked first; the live game changes only once
    // the whole stream has been accepted.
    SavedRunState saved;
    if (!ReadRunState(r, saved)) {
        g_pConsole->Output("Load game failed: not a saved game of this format\n");
        ClearQueue();
        return false;
    }
    std::vector<CRoom*> staged;
    // The one way out for a refusal after the run state: it frees the staged rooms (null entries
    // are passed over), reports, empties the queue and returns false. It sees the vector by
    // reference, so it covers rooms staged after this point.
    auto fail = [&](const char* what) {
        for (CRoom* room : staged) DropStagedRoom(room);
        g_pConsole->Output("Load game failed: %s; the game continues unchanged\n", what);
        ClearQueue();
        return false;
    };
    // Globals and cameras are only checked here and read again once the
    // whole stream is accepted: applied now, a refusal further on would
    // leave them half loaded (new globals set, the camera table grown).
    // A load runs between frames, outside any script: section readers'
    // complaints must not unwind through the frame, the refusal below
    // reports them.
    const int32_t globalsAt = b->m_cursor;
    const bool wasSuppressed = g_ErrorsSuppressed;
    g_ErrorsSuppressed = true;
    // With false the section is checked without being applied, yet the cursor still moves past it,
    // which is how the cameras' start is found.
    const bool globalsRead = Variable_Global_Deserialise(b, false);
    g_ErrorsSuppressed = wasSuppressed;
    if (!globalsRead) return fail("global variables");
    const int32_t camerasAt = b->m_cursor;
    copy.numbersAsReals = true;
    const bool camerasRead = g_CameraManager.Deserialise(b, false);
    // Switched off at once: the room table and the forms behind it need their integers as stored.
    copy.numbersAsReals = false;
    if (!camerasRead) return fail("cameras");
    const int32_t n = r.S();
    const int32_t lastInstance = r.S();
    const int32_t lastTile = r.S();
    // The save may hold fewer rooms than the game has slots, but not more. Each entry has at least
    // a 4-byte flag, so 40 bytes left allow 10 entries at most.
    if (!r.ok || n < 0 || n > g_SaveGameRoomSlots.count() || n > b->Remaining() / 4) return fail("room table");
    staged.assign((size_t)n, nullptr);
    for (int32_t k = 0; k < n; ++k) {
        const int32_t present = r.S();
        if (!r.ok) return fail("room table");
        if (!present) continue;
        // Stored in the vector before it is read, so that a failure inside the form frees this
        // room too.
        staged[(size_t)k] = new CRoom();
        if (!Room_Deserialise(staged[(size_t)k], b)) return fail("room");
    }
    // The saved index must lead to a room that was really read: with three entries, index 3 is
    // refused, and so is index 1 when its flag was clear.
    if (saved.room < 0 || saved.room >= n || !staged[(size_t)saved.room]) return fail("current room");
    // The last section and the last point of refusal: from here on the load runs through to true.
    if (!IO_LoadVirtualKeys(b)) return fail("input state");

    // Accepted: the checked sections are read again, into the live state
    // now, and the running rooms and their instances replaced.
    const int32_t endAt = b->m_cursor;
    b->Seek(0, globalsAt);
    g_ErrorsSuppressed = true;
    Variable_Global_Deserialise(b);
    g_ErrorsSuppressed = wasSuppressed;
    b->Seek(0, camerasAt);
    copy.numbersAsReals = true;
    g_CameraManager.Deserialise(b);
    copy.numbersAsReals = false;
    b->Seek(0, endAt);
    ApplyRunState(saved);
    CRoom* old = g_CurrentRoom;
    Run_SetCurrentRoom(nullptr);
    // Goes over the game's own slots, not the n saved ones. With 5 slots and 3 saved rooms all 5
    // are emptied, so no old room outlives the load.
    for (int32_t k = 0; k < g_SaveGameRoomSlots.count(); ++k) {
        CRoom* kept = g_SaveGameRoomSlots.take(k);
        // A slot may hold the current room as well; it is passed over here and freed once, below.
        if (!kept || kept == old) continue;
        DiscardRoomInstances(kept);
        delete kept;
    }
    DiscardRoomInstances(old);
    delete old;
    // Empties the objects' lists in one go. It must come before the loop that enters the loaded
    // instances, or that would be undone.
    Object_ClearAllInstanceLists();
    g_LastInstanceId = lastInstance;
    g_LastTileId = lastTile;
    CRoom* cur = staged[(size_t)saved.room];
    // Set before the slots are filled, because DefaultSlotPut compares against it to leave the
    // current room out.
    g_CurrentRoomIndex = saved.room;
    Run_SetCurrentRoom(cur);
    Room_SetDeviceSizeFromViews();
    // Ownership passes to the slots here, and for the current room to g_CurrentRoom. The vector
    // holds bare pointers and frees nothing when it goes.
    for (int32_t k = 0; k < n; ++k)
        if (staged[(size_t)k]) g_SaveGameRoomSlots.put(k, staged[(size_t)k]);
    // Only the current room's instances enter the id map, the objects' lists and the layers; those
    // of the other rooms stay on their room's lists alone.
    for (CInstance* i = cur->activeList.first; i; i = i->roomNext) {
        // If two loaded instances share an id, the first one entered keeps the map entry.
        if (!InstanceMap_Find(i->i_id)) InstanceMap_Insert(i);
        if (i->object && g_InstanceServices.objectAddInstance) g_InstanceServices.objectAddInstance(i->object, i);
        CLayerManager::AddInstance(cur, i);
        i->MarkChanged();
    }
    // Deactivated instances keep their layers too (at the layer's end, as
    // when the room starts), or one activated later is never drawn.
    for (CInstance* i = cur->deactivatedList.first; i; i = i->roomNext) {
        if (!InstanceMap_Find(i->i_id)) InstanceMap_Insert(i);
        CLayerManager::AddInstance(cur, i);
    }
    // The loaded instances replace the old ones in the collision index.
    if (g_RoomServices.collisionRebuildTree) g_RoomServices.collisionRebuildTree(1);
    // The file buffer can go now: the load worked on its own copy.
    ClearQueue();
    return true;
}
