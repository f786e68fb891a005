// CRoom: construction, clearing, loading from a ROOM record, copying, the
// instance lists and the room's end. See Room_Class.h.
#include "core/RValue.h"
#include "room/Room_Class.h"

#include <cstdint>
#include <cstring>
#include <vector>
#include <new>

#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "core/GC.h"
#include "core/MemoryManager.h"
#include "core/ValueText.h"
#include "graphics/Camera.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "room/Room_Layers.h"
#include "game/Object_Class.h"
#include "game/Runner_Form.h"

// Builds rooms from ROOM records and keeps their instances in order until the room ends.
// LoadFromData checks a record and turns it into a template; CopyFrom duplicates a room and,
// through Instantiate, makes live instances and tiles from the records. A live instance is known
// to several places at once (the active or deactivated list, the id map, its layer, the
// collector's roots), and the removal methods must keep these in step. Destruction and
// deactivation are flagged first and carried out later by RemoveDestroyedInstances and
// ApplyActivationChanges, so lists are not reshaped in the middle of a walk.
CRoom* g_CurrentRoom = nullptr;
int32_t g_LastInstanceId = 0;
int32_t g_LastTileId = 0;
// Instances flagged INSTFLAG_DESTROYED but still listed. RemoveDestroyedInstances skips its list
// walk while this is 0, so code that sets the flag must also count here.
int32_t g_DestroyedInstanceCount = 0;
// Instances flagged INSTFLAG_DESTROY_PENDING, waiting for their frame to fall below the threshold.
// Flag and count change together.
int32_t g_PendingDestroyCount = 0;
RoomServices g_RoomServices;

int32_t Room_GetLastInstanceId() { return g_LastInstanceId; }
void Room_SetLastInstanceId(int32_t id) { g_LastInstanceId = id; }
int32_t Room_GetLastTileId() { return g_LastTileId; }
void Room_SetLastTileId(int32_t id) { g_LastTileId = id; }

namespace {

// Reinterprets the bits, it does not convert the number: the word 0x3F800000 gives 1.0.
float F32(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// A float word as an int32, the way a cast would turn it, but defined for
// every word: NaN gives 0 and values past the int32 range the nearest end.
int32_t F32ToInt(uint32_t w) {
    const float f = F32(w);
    // Only NaN differs from itself.
    if (!(f == f)) return 0;
    // INT32_MAX has no exact float; the nearest one is 2147483648, already one past the range, so
    // the comparison has to include it.
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return int32_t(f);
}

// Own record words: speed, instance list, tile list.
constexpr int kOwnRecordWords = 26;
// Byte offsets divided down to word positions: 0x30 / 4 is 12, the same word LoadFromData reads as
// w[12].
constexpr int kWordSpeed = 0x10 / 4, kWordFlags = 0x24 / 4, kWordInstances = 0x30 / 4, kWordTiles = 0x34 / 4;

// Copied bytewise, so a record may sit at any alignment in the file image.
uint32_t RecWord(const uint8_t* rec, int word) {
    uint32_t w;
    std::memcpy(&w, rec + word * 4, 4);
    return w;
}
void SetRecWord(uint8_t* rec, int word, uint32_t v) { std::memcpy(rec + word * 4, &v, 4); }

// Zeroed, so entries not filled in later read as null records. At least one slot is reserved: 0
// entries still take 16 bytes.
RoomRecordList* NewList(int64_t n) {
    auto* l = static_cast<RoomRecordList*>(KN_CALLOC(8 + size_t(n > 0 ? n : 1) * 8));
    l->count = n;
    return l;
}
// An own list: count, pointers, then copies of the 48-byte records (a null
// entry stays null); room for `extra` more records at the end.
RoomRecordList* CopyList(const RoomRecordList* src, int64_t extra) {
    // Everything sits in one block, so a single free releases the list and its records. With 2
    // records and 1 extra the head takes 8 + 3 * 8 = 32 bytes and the record area 3 * 48 = 144.
    // The count stays at 2; whoever fills the extra slot raises it.
    int64_t n = src ? src->count : 0;
    int64_t total = n + extra;
    size_t head = 8 + size_t(total > 0 ? total : 1) * 8;
    auto* l = static_cast<RoomRecordList*>(KN_CALLOC(head + size_t(total) * kRoomRecordBytes));
    l->count = n;
    uint8_t* recs = reinterpret_cast<uint8_t*>(l) + head;
    for (int64_t i = 0; i < n; ++i) {
        if (!src->items[i]) continue;
        std::memcpy(recs + i * kRoomRecordBytes, src->items[i], kRoomRecordBytes);
        l->items[i] = recs + i * kRoomRecordBytes;
    }
    return l;
}
// The capacity must be the total the list was allocated for, spare slots included; any other
// number points into the wrong place.
uint8_t* ListRecordArea(RoomRecordList* l, int64_t capacity) {
    return reinterpret_cast<uint8_t*>(l) + 8 + size_t(capacity > 0 ? capacity : 1) * 8;
}

// The room's links do not by themselves keep an instance alive under the collector, so a listed
// instance is registered as a root. Code that takes one out for good has to remove that root.
void AddRootIfCollecting(CInstance* inst) {
    if (GC_IsEnabled()) GC_AddRoot(inst);
}

}  // namespace

// ---------------------------------------------------------------------------
// Small containers

void RoomInstanceList::Append(CInstance* inst) {
    // Appending leaves the earlier order alone, so the run array can simply grow with the list. If
    // it is already stale, the next Refresh picks the instance up from the links.
    inst->roomNext = nullptr;
    inst->roomPrev = last;
    if (last) last->roomNext = inst;
    else first = inst;
    last = inst;
    ++count;
    if (!runStale) run.push_back(inst);
    Instance_NoteMotionWrite();
}
// A new head would shift every entry of the run array, so it is only marked stale here and rebuilt
// by Refresh.
void RoomInstanceList::Prepend(CInstance* inst) {
    inst->roomPrev = nullptr;
    inst->roomNext = first;
    if (first) first->roomPrev = inst;
    else last = inst;
    first = inst;
    ++count;
    runStale = true;
    ++reshapes;
    Instance_NoteMotionWrite();
}
// The instance must be in this very list: a missing neighbour is taken to mean it is an end, and
// first or last is then overwritten.
void RoomInstanceList::Unlink(CInstance* inst) {
    if (inst->roomPrev) inst->roomPrev->roomNext = inst->roomNext;
    else first = inst->roomNext;
    if (inst->roomNext) inst->roomNext->roomPrev = inst->roomPrev;
    else last = inst->roomPrev;
    // Cleared links matter beyond tidiness, because DeleteInstance's quick membership test reads a
    // non-null roomPrev as being listed.
    inst->roomNext = inst->roomPrev = nullptr;
    --count;
    runStale = true;
    ++reshapes;
}
// Forgets the members without touching them or their links, so the list should already be emptied,
// as FreeList does.
void RoomInstanceList::Reset() {
    first = last = nullptr;
    count = 0;
    run.clear();
    runStale = false;
    ++reshapes;
}
CInstance* RoomInstanceList::NextOf(const CInstance* inst) { return inst->roomNext; }
// Rebuilding is put off until the array is needed, so any number of removals in between costs a
// single walk.
void RoomInstanceList::Refresh() {
    if (!runStale) return;
    run.clear();
    for (CInstance* i = first; i; i = i->roomNext) run.push_back(i);
    runStale = false;
}
bool RoomInstanceList::Contains(const CInstance* inst) const {
    for (CInstance* i = first; i; i = i->roomNext)
        if (i == inst) return true;
    return false;
}

// The capacity goes 1, 2, 4, 8 and so on, which keeps many pushes cheap.
void IntArray::Push(int32_t v) {
    if (count == capacity) {
        capacity = capacity ? capacity * 2 : 1;
        data = static_cast<int32_t*>(KN_REALLOC(data, sizeof(int32_t) * size_t(capacity)));
    }
    data[count++] = v;
}
// Takes out the first match only and fills the gap with the last element, so order is not kept:
// removing 3 from 3, 5, 7 leaves 7, 5. A value that is not there changes nothing.
void IntArray::RemoveSwap(int32_t v) {
    for (int32_t i = 0; i < count; ++i)
        if (data[i] == v) {
            data[i] = data[--count];
            return;
        }
}
bool IntArray::Has(int32_t v) const {
    for (int32_t i = 0; i < count; ++i)
        if (data[i] == v) return true;
    return false;
}
void IntArray::Free() {
    KN_FREE(data);
    data = nullptr;
    count = capacity = 0;
}

// ---------------------------------------------------------------------------
// Construction and clearing

CRoom::CRoom() {
    // The background and view records have to exist before Clear, which resets them in place.
    for (auto& b : backgrounds) b = new RoomBackground();
    for (auto& v : views) v = new RoomView();
    Clear();
}

CRoom::~CRoom() {
    // Rooms end through Teardown; a room deleted without it still lets go of
    // what it holds.
    if (backgrounds[0]) Teardown();
}

// Brings the room to its defaults (640 by 480, speed 30) and serves the constructor, loading,
// copying and Teardown alike. The name is left alone; LoadFromData and Teardown handle it
// themselves.
void CRoom::Clear() {
    // What the room owns goes with it; shared records stay with their owner.
    if (world && g_RoomServices.physicsWorldDestroy) g_RoomServices.physicsWorldDestroy(this);
    world = nullptr;
    ReleaseRecordData();
    KN_FREE(caption);
    caption = nullptr;
    KN_FREE(creationCodeText);
    creationCodeText = nullptr;
    creationCode = nullptr;
    width = 640;
    height = 480;
    speed = 30;
    persistent = false;
    colour = 0xC0C0C0;
    showColour = true;
    physicsWorld = false;
    for (auto* b : backgrounds)
        if (b) *b = RoomBackground();
    for (auto* v : views)
        if (v) {
            // Resetting the view would lose its camera id. It is carried over the reset, except
            // with version2 set, where the view starts without a camera.
            int32_t cam = v->cameraId;
            *v = RoomView();
            v->cameraId = g_GameForm.version2 ? -1 : cam;
        }
    viewsEnabled = clearViewBackground = clearDisplayBuffer = false;
    // Instances go before the layers are cleared further down, because FreeList still takes each
    // of them off its layer.
    FreeActiveInstances();
    FreeDeactivatedInstances();
    createdIds.Free();
    KN_FREE(tiles);
    tiles = nullptr;
    tileCount = tileCapacity = 0;
    lastTileIndex = -1;
    CLayerManager::ClearRoomLayers(this);
    lastElement = nullptr;
    // Only the count is reset, so the buffer stays for reuse; Teardown frees it.
    sequenceElementIds.count = 0;
    if (g_RoomServices.collisionRebuildTree) g_RoomServices.collisionRebuildTree(1);
    g_CollisionAllInTree = false;
}

// ---------------------------------------------------------------------------
// Loading

namespace {
// A code word (-1: none) that names no unit of the file's code chunk: the
// code would quietly run nothing.
bool MissingCode(int32_t codeIndex) {
    // With 10 code units, index 9 is present and 10 is missing, as is any negative index other
    // than -1. Without a code chunk nothing counts as missing.
    return g_GameForm.hasCode && codeIndex != -1 &&
           (codeIndex < 0 || uint64_t(codeIndex) >= g_GameForm.codeOffsets.size());
}
}  // namespace

// Fills the room from the record at off, checking each range before reading it. False means the
// record was unusable and the room may be partly filled; what it holds by then is released by the
// next Clear.
bool CRoom::LoadFromData(const FormView& v, uint32_t off) {
    Clear();
    const bool hasCode = g_CodeListServices.haveCode ? g_CodeListServices.haveCode() : g_GameForm.hasCode;
    const int fileVersion = g_GameForm.header.bytecodeVersion;
    uint32_t w[24] = {};
    // The full length depends on the flags word, so the first 0x38 bytes, which contain it, are
    // checked and read before the rest.
    if (!v.Has(off, 0x38)) {
        g_pConsole->Output("Room record at %u lies outside the game data\n", off);
        return false;
    }
    std::memcpy(w, v.base + off, 0x38);
    int32_t flags = int32_t(w[9]);
    // The upper half of the flags is the record version: 0x00030001 means version 3 with views
    // enabled.
    int32_t recordVersion = flags >> 16;
    // Bytecode 6 asks for 0x58 bytes, record version 2 for at least 0x5C and version 3 for 0x60,
    // which fills the 24 words of w exactly. Words beyond the length read stay 0 from the
    // initialiser, so absent parts look empty.
    uint64_t need = 0x38;
    if (fileVersion >= 6) need = 0x58;
    if (recordVersion >= 2) need = need > 0x5C ? need : 0x5C;
    if (recordVersion >= 3) need = 0x60;
    if (!v.Has(off, need)) {
        g_pConsole->Output("Room record at %u lies outside the game data\n", off);
        return false;
    }
    std::memcpy(w, v.base + off, need);
    const char* nm = v.Str(w[0]);
    if (!nm) {
        g_pConsole->Output("Room record at %u has no name\n", off);
        return false;
    }
    // Points into the loaded file image. The ownership flags stay false after Clear, so this block
    // is not freed with the room.
    record = const_cast<uint8_t*>(v.base) + off;
    KN_FREE(name);
    name = String_Duplicate(nm);
    caption = w[1] ? String_Duplicate(v.Str(w[1])) : nullptr;
    width = int32_t(w[2]);
    height = int32_t(w[3]);
    speed = int32_t(w[4]);
    persistent = w[5] != 0;
    colour = w[6];
    showColour = w[7] != 0;
    if (MissingCode(int32_t(w[8]))) {
        Form_Fatal("Error on load\nThe ROOM chunk is damaged: the creation code of room %s names code %d, outside the "
                   "%zu units of the CODE chunk\n",
                   name, int32_t(w[8]), g_GameForm.codeOffsets.size());
        return false;
    }
    if (hasCode) {
        creationCodeText = String_Duplicate("");
        int32_t ci = int32_t(w[8]);
        creationCode = (ci != -1 && g_CodeListServices.make) ? g_CodeListServices.make(ci, 0) : nullptr;
    }
    viewsEnabled = (flags & 1) != 0;
    clearViewBackground = (flags & 2) != 0;
    // This bit works the other way round from its neighbours: set, it turns the clearing off.
    clearDisplayBuffer = (flags & 4) == 0;
    physicsWorld = false;
    if (fileVersion >= 6) {
        physicsWorld = w[14] != 0;
        physicsGravityX = F32ToInt(w[19]);
        physicsGravityY = F32ToInt(w[20]);
        physicsPixelsToMetres = F32(w[21]);
    }
    if (physicsWorld && g_RoomServices.physicsWorldCreate) g_RoomServices.physicsWorldCreate(this);
    // Backgrounds.
    if (w[10]) {
        int32_t n;
        // A count followed by that many offsets. The product is formed in 64 bits, so a huge count
        // cannot wrap around and slip past the range check.
        if (!v.I32(w[10], &n) || n < 0 || !v.Has(uint64_t(w[10]) + 4, uint64_t(n) * 4)) goto bad;
        // The room has 8 slots; further entries are ignored, and a zero offset leaves its slot at
        // the defaults.
        for (int32_t i = 0; i < n && i < 8; ++i) {
            uint32_t r = 0;
            v.U32(uint64_t(w[10]) + 4 + uint64_t(i) * 4, &r);
            if (!r) continue;
            uint32_t b[10];
            if (!v.Has(r, 40)) goto bad;
            std::memcpy(b, v.base + r, 40);
            RoomBackground* s = backgrounds[i];
            s->visible = b[0] != 0;
            s->foreground = b[1] != 0;
            s->index = int32_t(b[2]);
            s->x = float(int32_t(b[3]));
            s->y = float(int32_t(b[4]));
            s->htiled = b[5] != 0;
            s->vtiled = b[6] != 0;
            s->hspeed = float(int32_t(b[7]));
            s->vspeed = float(int32_t(b[8]));
            s->blend = 0xFFFFFF;
            s->alpha = 1;
            int32_t bw, bh;
            // Stretches the background over the room: a room 1280 wide with a 320 wide background
            // gets an x scale of 4. A size below 1 keeps the default scale, which avoids a
            // division by zero.
            if (b[9] && g_RoomServices.backgroundSize && g_RoomServices.backgroundSize(s->index, &bw, &bh)) {
                if (bw >= 1) s->xscale = float(width) / float(bw);
                if (bh >= 1) s->yscale = float(height) / float(bh);
            }
        }
    }
    // Views.
    if (w[11]) {
        int32_t n;
        if (!v.I32(w[11], &n) || n < 0 || !v.Has(uint64_t(w[11]) + 4, uint64_t(n) * 4)) goto bad;
        for (int32_t i = 0; i < n && i < 8; ++i) {
            uint32_t r = 0;
            v.U32(uint64_t(w[11]) + 4 + uint64_t(i) * 4, &r);
            if (!r) continue;
            int32_t b[14];
            if (!v.Has(r, 56)) goto bad;
            std::memcpy(b, v.base + r, 56);
            RoomView* s = views[i];
            s->visible = b[0] != 0;
            s->viewX = float(b[1]);
            s->viewY = float(b[2]);
            s->viewW = float(b[3]);
            s->viewH = float(b[4]);
            s->portX = b[5];
            s->portY = b[6];
            s->portW = b[7];
            s->portH = b[8];
            s->hborder = b[9];
            s->vborder = b[10];
            s->hspeed = b[11];
            s->vspeed = b[12];
            s->followObject = b[13];
            s->angle = 0;
            if (Camera_Mode()) {
                const RoomViewRecord rec{b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                                         b[7], b[8], b[9], b[10], b[11], b[12], b[13]};
                // The view keeps its previous camera id when no camera can be made.
                if (CCamera* c = g_CameraManager.CreateFromRoomView(&rec)) s->cameraId = c->id;
            }
        }
    }
    // Instance records: every record checked before the list is kept, then
    // the code words become code-list positions.
    if (w[12]) {
        int32_t n;
        if (!v.I32(w[12], &n) || n < 0 || !v.Has(uint64_t(w[12]) + 4, uint64_t(n) * 4)) goto bad;
        if (n == 0) {
            // CopyFrom reads this word to decide whether the room has instance records, so an
            // empty list is turned into none.
            SetRecWord(record, kWordInstances, 0);
        } else {
            RoomRecordList* l = NewList(n);
            for (int32_t i = 0; i < n; ++i) {
                uint32_t r = 0;
                v.U32(uint64_t(w[12]) + 4 + uint64_t(i) * 4, &r);
                if (!r) continue;
                if (!v.Has(r, kRoomRecordBytes)) {
                    KN_FREE(l);
                    goto bad;
                }
                // The entries point into the file image and are not copies; owning the list means
                // owning the pointer table only.
                l->items[i] = const_cast<uint8_t*>(v.base) + r;
                // Both code words (creation, pre-create) before either
                // becomes a code-list position.
                for (const int word : {4, 11}) {
                    const int32_t ci = int32_t(RecWord(l->items[i], word));
                    if (!MissingCode(ci)) continue;
                    Form_Fatal("Error on load\nThe ROOM chunk is damaged: the %s code of instance %d of room %s names "
                               "code %d, outside the %zu units of the CODE chunk\n",
                               word == 4 ? "creation" : "pre-create", i, name, ci, g_GameForm.codeOffsets.size());
                    // The list is not yet stored in the room, so nothing else would free it.
                    KN_FREE(l);
                    return false;
                }
            }
            // Replaces both code words in the file image itself. From here on they are code-list
            // positions, which Instantiate hands to CodeList_Get. A separate pass makes sure no
            // word is changed before all records have been checked.
            for (int32_t i = 0; i < n; ++i) {
                uint8_t* rec = l->items[i];
                if (!rec) continue;
                SetRecWord(rec, 4, uint32_t(CodeList_Add(int32_t(RecWord(rec, 4)), 0)));
                SetRecWord(rec, 11, uint32_t(CodeList_Add(int32_t(RecWord(rec, 11)), 0)));
            }
            instanceList = l;
            ownsInstanceList = true;
        }
    }
    // Tile records.
    {
        // A missing tile offset leaves n at 0, so a loaded room still has a tile list, just an
        // empty one.
        int32_t n = 0;
        if (w[13] && (!v.I32(w[13], &n) || n < 0 || !v.Has(uint64_t(w[13]) + 4, uint64_t(n) * 4))) goto bad;
        RoomRecordList* l = NewList(n);
        for (int32_t i = 0; i < n; ++i) {
            uint32_t r = 0;
            v.U32(uint64_t(w[13]) + 4 + uint64_t(i) * 4, &r);
            if (!r) continue;
            if (!v.Has(r, kRoomRecordBytes)) {
                KN_FREE(l);
                goto bad;
            }
            l->items[i] = const_cast<uint8_t*>(v.base) + r;
        }
        tileList = l;
        ownsTileList = true;
        // Counts records at this stage; the array of live tiles is built later by Instantiate.
        tileCount = n;
    }
    if (recordVersion >= 2 && !CLayerManager::BuildRoomLayers(this, v, w[22])) goto bad;
    // Sequences of the room (record version 3): a count and that many
    // sequence indices, played by the sequence module.
    if (recordVersion >= 3 && w[23]) {
        int32_t n = 0;
        if (!v.I32(w[23], &n) || n < 0 || !v.Has(uint64_t(w[23]) + 4, uint64_t(n) * 4)) goto bad;
        if (n > 0 && g_RoomServices.addRoomSequences) {
            // The indices start at -1 and are read one by one, so the service receives plain
            // integers whatever the alignment in the file.
            std::vector<int32_t> indices(size_t(n), -1);
            for (int32_t i = 0; i < n; ++i) v.I32(uint64_t(w[23]) + 4 + uint64_t(i) * 4, &indices[size_t(i)]);
            g_RoomServices.addRoomSequences(this, indices.data(), n);
        }
    }
    return true;
bad:
    g_pConsole->Output("Room record \"%s\" is damaged\n", name ? name : "");
    return false;
}

// ---------------------------------------------------------------------------
// Copying

void CRoom::ReleaseRecordData() {
    // Only blocks this room owns are freed; shared pointers are just dropped. Clearing the flags
    // with the pointers lets the same room take shared data next without freeing it later.
    if (ownsInstanceList) KN_FREE(instanceList);
    if (ownsTileList) KN_FREE(tileList);
    if (ownsRecordBlock) KN_FREE(record);
    instanceList = nullptr;
    tileList = nullptr;
    record = nullptr;
    ownsInstanceList = ownsTileList = ownsRecordBlock = false;
}

// Gives a room without file data a record of its own. Readers here only test the instance and tile
// words for being nonzero, which marks the lists as present; the lists themselves are reached
// through instanceList and tileList.
void CRoom::CreateEmptyRecord() {
    record = static_cast<uint8_t*>(KN_CALLOC(kOwnRecordWords * 4));
    SetRecWord(record, kWordInstances, 88);
    SetRecWord(record, kWordTiles, 96);
    SetRecWord(record, kWordSpeed, 30);
    instanceList = NewList(0);
    tileList = NewList(0);
    tileCount = 0;
    ownsRecordBlock = ownsInstanceList = ownsTileList = true;
}

// Makes this room a copy of src: settings, views, layers, records and finally live instances. With
// createInstances the instances and tiles are made from src's records; otherwise src's live tiles
// are duplicated. Live instances of src are copied in both cases. A null src still clears the room
// when clearFirst is set.
void CRoom::CopyFrom(CRoom* src, bool clearFirst, bool createInstances) {
    if (clearFirst) Clear();
    if (!src) return;
    KN_FREE(caption);
    caption = String_Duplicate(src->caption);
    width = src->width;
    height = src->height;
    speed = src->speed;
    persistent = src->persistent;
    colour = src->colour;
    showColour = src->showColour;
    KN_FREE(creationCodeText);
    creationCodeText = String_Duplicate(src->creationCodeText);
    creationCode = src->creationCode;
    physicsWorld = src->physicsWorld;
    physicsGravityX = src->physicsGravityX;
    physicsGravityY = src->physicsGravityY;
    physicsPixelsToMetres = src->physicsPixelsToMetres;
    // The old physics world has to go before the pointer is overwritten, or nothing could destroy
    // it any more.
    if (world && g_RoomServices.physicsWorldDestroy) g_RoomServices.physicsWorldDestroy(this);
    world = nullptr;
    if (src->world && g_RoomServices.physicsWorldCopy) g_RoomServices.physicsWorldCopy(this, src);
    for (int i = 0; i < 8; ++i) *backgrounds[i] = *src->backgrounds[i];
    viewsEnabled = src->viewsEnabled;
    clearViewBackground = src->clearViewBackground;
    clearDisplayBuffer = src->clearDisplayBuffer;
    for (int i = 0; i < 8; ++i) {
        // The surface belongs to this room's view, so its id is carried across the whole-struct
        // copy.
        int32_t surface = views[i]->surfaceId;
        *views[i] = *src->views[i];
        views[i]->surfaceId = surface;
        // The copy gets cameras of its own, made from the template's.
        if (Camera_Mode()) {
            CCamera* c = src->views[i]->cameraId != -1 ? g_CameraManager.CloneCamera(src->views[i]->cameraId) : nullptr;
            views[i]->cameraId = c ? c->id : -1;
        }
    }
    CLayerManager::CopyRoomLayers(this, src);
    // A room that owns its record gets deep copies, so later changes to its records do not reach
    // src. Otherwise it shares src's record and lists.
    if (ownsRecord) {
        ReleaseRecordData();
        ownsRecordBlock = ownsInstanceList = ownsTileList = true;
        record = static_cast<uint8_t*>(KN_CALLOC(kOwnRecordWords * 4));
        uint32_t speedWord = src->record ? RecWord(src->record, kWordSpeed) : 30;
        SetRecWord(record, kWordSpeed, speedWord);
        SetRecWord(record, kWordInstances, 88);
        SetRecWord(record, kWordTiles, 96);
        // The record words decide, not the list pointers: a zero word counts as no list and the
        // copy gets an empty one.
        bool srcInst = src->record && RecWord(src->record, kWordInstances) != 0;
        bool srcTiles = src->record && RecWord(src->record, kWordTiles) != 0;
        instanceList = CopyList(srcInst ? src->instanceList : nullptr, 0);
        tileList = CopyList(srcTiles ? src->tileList : nullptr, 0);
        tileCount = int32_t(tileList->count);
    } else {
        ReleaseRecordData();
        // ReleaseRecordData has just cleared the ownership flags, so these borrowed pointers are
        // not freed by this room.
        record = src->record;
        instanceList = src->instanceList;
        tileList = src->tileList;
    }
    if (createInstances && src->record) {
        Instantiate(src);
    } else if (!ownsRecord) {
        KN_FREE(tiles);
        tiles = nullptr;
        tileCount = tileCapacity = src->tileCount;
        if (src->tiles && src->tileCount > 0) {
            tiles = static_cast<RoomTile*>(KN_ALLOC(sizeof(RoomTile) * size_t(src->tileCount)));
            std::memcpy(static_cast<void*>(tiles), src->tiles, sizeof(RoomTile) * size_t(src->tileCount));
        } else {
            // The source has a tile count but no live tiles, as after loading alone. The count is
            // carried over while the capacity stays 0, because nothing was allocated.
            tileCapacity = 0;
            tileCount = src->tileCount;
        }
    }
    // Live instances of the source (kept rooms, room_assign of a live room).
    for (CInstance* s = src->activeList.first; s; s = s->roomNext) {
        // A blank instance is made first and Assign then fills it from the source. The map insert
        // comes last so that the copy is filed under the id it ends up with.
        CInstance* c = Instance_Create(0, 0, 0, Object_InternalIndex(), false);
        c->Assign(s, true);
        AddRootIfCollecting(c);
        activeList.Append(c);
        InstanceMap_Insert(c);
    }
    for (CInstance* s = src->deactivatedList.first; s; s = s->roomNext) {
        CInstance* c = Instance_Create(0, 0, 0, Object_InternalIndex(), false);
        c->Assign(s, false);
        AddRootIfCollecting(c);
        deactivatedList.Append(c);
        // This flag tells DeleteInstance which of the two lists to unlink from, so it has to be
        // set whenever an instance enters the deactivated list.
        c->m_Instflags |= INSTFLAG_IN_DEACTIVATED_LIST;
        InstanceMap_Insert(c);
    }
}

// Turns the records of src into live instances and tiles of this room. Layers must already be
// copied, since each instance is placed by looking its id up in this room's layers; CopyFrom sees
// to that order.
void CRoom::Instantiate(CRoom* src) {
    RoomRecordList* tileSource = nullptr;
    if (RecWord(src->record, kWordTiles) != 0 && src->tileList) {
        tileSource = src->tileList;
        tileCount = int32_t(tileSource->count);
    } else {
        tileCount = 0;
    }
    if (src->instanceList) {
        createdIds.Free();
        for (int64_t i = 0; i < src->instanceList->count; ++i) {
            const uint8_t* rec = src->instanceList->items[i];
            if (!rec) continue;
            int32_t w[12];
            std::memcpy(w, rec, kRoomRecordBytes);
            int32_t obj = w[2], id = w[3];
            // A record with a negative object index describes nothing that can be created.
            if (obj < 0) continue;
            // A record added at run time may name any number: an instance of
            // no object would have no events, sprite or lists to join.
            if (g_RoomServices.objectExists && !g_RoomServices.objectExists(obj)) {
                g_pConsole->Output("Room %s: instance %d of non-existing object %d not created\n",
                                   name ? name : "<undefined>", id, obj);
                continue;
            }
            // An instance carried over from the previous room already lives under this id;
            // creating it again would give two instances the same id.
            if (g_RoomServices.isCarriedPersistent && g_RoomServices.isCarriedPersistent(id)) continue;
            CInstance* inst = Instance_Create(float(w[0]), float(w[1]), id, obj, true);
            // Words 4 and 11 were turned into code-list positions by LoadFromData, or by
            // AddRecordInstance for records added later.
            inst->creationCode = CodeList_Get(w[4]);
            inst->preCreateCode = CodeList_Get(w[11]);
            inst->SetImageScaleX(F32(uint32_t(w[5])));
            inst->SetImageScaleY(F32(uint32_t(w[6])));
            inst->i_imagespeed = F32(uint32_t(w[7]));
            inst->i_imageindex = inst->i_sequencePos = inst->i_lastSequencePos = float(w[8]);
            // One word holds colour and opacity: 0x80FF0000 gives the colour 0xFF0000 and an alpha
            // of 128 / 255, about 0.502.
            inst->i_imageblend = uint32_t(w[9]) & 0xFFFFFF;
            inst->i_imagealpha = float(uint32_t(w[9]) >> 24) / 255.0f;
            float angle = F32(uint32_t(w[10]));
            // Plain means unscaled, unrotated, untinted and opaque. The angle is tested from the
            // local variable because the instance receives it only afterwards.
            bool plain = inst->i_imagescalex == 1 && inst->i_imagescaley == 1 && angle == 0 &&
                         inst->i_imageblend == 0xFFFFFF && inst->i_imagealpha == 1;
            if (plain) inst->m_Instflags |= INSTFLAG_PLAIN_DRAW;
            else inst->m_Instflags &= ~INSTFLAG_PLAIN_DRAW;
            inst->SetImageAngle(angle);
            inst->CreatePhysicsBody();
            CLayerManager::AddInstanceToLayer(
                this, CLayerManager::GetLayerFromID(this, CLayerManager::GetInstanceLayerID(this, id)), inst);
            AddRootIfCollecting(inst);
            activeList.Append(inst);
            InstanceMap_Insert(inst);
            if (g_RoomServices.collisionAddInstance) g_RoomServices.collisionAddInstance(inst);
            // Remembers the ids made from records, in record order; skipped records leave no
            // entry.
            createdIds.Push(id);
        }
    }
    if (tileSource) {
        KN_FREE(tiles);
        tiles = nullptr;
        tileCapacity = 0;
        if (tileCount > 0) {
            tiles = static_cast<RoomTile*>(KN_ALLOC(sizeof(RoomTile) * size_t(tileCount)));
            tileCapacity = tileCount;
        }
        for (int32_t i = 0; i < tileCount; ++i) {
            RoomTile t;
            // A null record still stores a default tile, so tile i keeps matching record i.
            if (const uint8_t* rec = tileSource->items[i]) {
                int32_t w[12];
                std::memcpy(w, rec, kRoomRecordBytes);
                t.x = float(w[0]);
                t.y = float(w[1]);
                t.background = w[2];
                t.left = w[3], t.top = w[4], t.width = w[5], t.height = w[6];
                t.depth = float(w[7]);
                t.id = w[8];
                t.xscale = F32(uint32_t(w[9]));
                t.yscale = F32(uint32_t(w[10]));
                t.blend = uint32_t(w[11]) & 0xFFFFFF;
                t.alpha = float(uint32_t(w[11]) >> 24) / 255.0f;
                t.visible = true;
            }
            tiles[i] = t;
        }
    }
}

// Adds a record, not a live instance: the object appears when the room is next instantiated.
// Returns the id reserved for it.
int32_t CRoom::AddRecordInstance(int32_t object, float x, float y) {
    int64_t n = instanceList ? instanceList->count : 0;
    // The list is rebuilt with one spare slot on each call. A list shared with the template is
    // copied as well, so the template does not see the addition.
    RoomRecordList* l = CopyList(instanceList, 1);
    uint8_t* area = ListRecordArea(l, n + 1);
    uint8_t* rec = area + n * kRoomRecordBytes;
    int32_t id = ++g_LastInstanceId;
    // A position past the int range (or NaN) is stored as the real's usual
    // int conversion gives it, not left to an undefined cast.
    int32_t w[12] = {Real_TruncateToInt32(x), Real_TruncateToInt32(y), object, id, CodeList_Add(-1, 0), 0, 0, 0, 0, -1,
                     0, 0};
    // Words 5 to 7 are floats stored as bits: x scale, y scale and image speed, each 1. Word 9 is
    // -1, which Instantiate splits into the blend 0xFFFFFF and an alpha of 255 / 255 = 1.
    float one = 1;
    std::memcpy(&w[5], &one, 4);
    std::memcpy(&w[6], &one, 4);
    std::memcpy(&w[7], &one, 4);
    w[11] = w[4];
    std::memcpy(rec, w, kRoomRecordBytes);
    l->items[n] = rec;
    l->count = n + 1;
    // Freed only now, because CopyList and the count above still read from the old list.
    if (ownsInstanceList) KN_FREE(instanceList);
    instanceList = l;
    ownsInstanceList = true;
    return id;
}

void CRoom::ClearRecordInstances() {
    // A shared list belongs to the template; only an own list is freed.
    if (ownsInstanceList) KN_FREE(instanceList);
    instanceList = nullptr;
    ownsInstanceList = false;
}

// ---------------------------------------------------------------------------
// Instances

namespace {
// Lets an object inherit the collision target flag from the nearest ancestor that is a collision
// pair or target. An object already carrying either flag is left alone, so the walk up the parents
// is not repeated for each of its instances once the flag is set.
void PropagateCollisionTarget(CInstance* inst) {
    if (!inst->object || !g_InstanceServices.objectFlags || !g_InstanceServices.objectParent) return;
    uint32_t f = g_InstanceServices.objectFlags(inst->object);
    if (f & (OBJFLAGDEF_COLLISION_PAIR | OBJFLAGDEF_COLLISION_TARGET)) return;
    for (CObject* p = g_InstanceServices.objectParent(inst->object); p; p = g_InstanceServices.objectParent(p))
        if (g_InstanceServices.objectFlags(p) & (OBJFLAGDEF_COLLISION_PAIR | OBJFLAGDEF_COLLISION_TARGET)) {
            if (g_RoomServices.setObjectFlags) g_RoomServices.setObjectFlags(inst->object, f | OBJFLAGDEF_COLLISION_TARGET);
            return;
        }
}
}  // namespace

namespace {
// While the managed-object lock is held an instance of a managed object may
// not be made. The check comes before the instance exists: a raise that
// throws must leave nothing half made (in its object's instance list).
void GuardManagedCreation(int32_t object) {
    if (!g_RoomServices.managedGuardReason || !g_InstanceServices.objectFind || !g_InstanceServices.objectFlags) return;
    const CObject* o = g_InstanceServices.objectFind(object);
    if (!o || !(g_InstanceServices.objectFlags(o) & OBJFLAGDEF_MANAGED)) return;
    // A null reason means creation is allowed at this moment.
    if (const char* why = g_RoomServices.managedGuardReason())
        Error_Raise("Unable to create managed object during draw or destroy event and before the rollback start event. %s",
                    why);
}
}  // namespace

// The common last steps for a new instance: root, list, id map, layer, collision flag, collision
// tree. Id, object and depth should be final before the call, since these steps file the instance
// by them.
void CRoom::AddCopiedInstance(CInstance* inst) {
    AddRootIfCollecting(inst);
    activeList.Append(inst);
    InstanceMap_Insert(inst);
    CLayerManager::AddInstance(this, inst);
    PropagateCollisionTarget(inst);
    if (g_RoomServices.collisionAddInstance) g_RoomServices.collisionAddInstance(inst);
}

CInstance* CRoom::AddInstance(int32_t object, float x, float y) {
    GuardManagedCreation(object);
    // Ids only count upwards from the highest one handed out, so a new instance does not take over
    // the id of a destroyed one.
    CInstance* inst = Instance_Create(x, y, ++g_LastInstanceId, object, true);
    inst->CreatePhysicsBody();
    AddCopiedInstance(inst);
    return inst;
}

CInstance* CRoom::AddInstanceAtDepth(int32_t depth, int32_t object, float x, float y) {
    GuardManagedCreation(object);
    CInstance* inst = Instance_Create(x, y, ++g_LastInstanceId, object, true);
    // Set before AddCopiedInstance so that the requested depth, not the object's own, is in place
    // when the instance joins a layer.
    inst->i_depth = float(depth);
    inst->CreatePhysicsBody();
    AddCopiedInstance(inst);
    return inst;
}

// A null layer returns before the guard and before an id is used up. The instance takes the
// layer's depth and is put on that layer directly, without the search for one that AddInstance
// leaves to the layer manager.
CInstance* CRoom::AddInstanceOnLayer(CLayer* layer, int32_t object, float x, float y) {
    if (!layer) return nullptr;
    GuardManagedCreation(object);
    CInstance* inst = Instance_Create(x, y, ++g_LastInstanceId, object, true);
    inst->i_depth = float(layer->m_depth);
    inst->CreatePhysicsBody();
    AddRootIfCollecting(inst);
    activeList.Append(inst);
    InstanceMap_Insert(inst);
    CLayerManager::AddInstanceToLayer(this, layer, inst);
    PropagateCollisionTarget(inst);
    if (g_RoomServices.collisionAddInstance) g_RoomServices.collisionAddInstance(inst);
    return inst;
}

void CRoom::DeleteInstance(CInstance* inst, bool unregister, bool offLayer, bool checkMembership) {
    if (!inst) return;
    if (unregister || offLayer) CLayerManager::RemoveInstance(this, inst);
    // The map entry is removed only if it still names this instance; the id may meanwhile lead to
    // another one.
    if (InstanceMap_Find(inst->i_id) == inst) InstanceMap_Remove(inst->i_id);
    // The list is chosen by where the instance actually is: an instance
    // deactivated during this stage is still in the active list.
    RoomInstanceList* list = (inst->m_Instflags & INSTFLAG_IN_DEACTIVATED_LIST) ? &deactivatedList : &activeList;
    // Asked to check, the list is searched; otherwise (the clean-up pass,
    // which only meets this room's instances) the links decide, so that
    // freeing many instances stays linear.
    const bool member = checkMembership ? list->Contains(inst) : (list->first == inst || inst->roomPrev != nullptr);
    // With the collector on, the instance is only detached and loses its root if unregister is
    // set; its memory goes when nothing refers to it. With the collector off it is deleted on the
    // spot, provided it was listed.
    if (GC_IsEnabled()) {
        inst->Detach();
        if (unregister) GC_RemoveRoot(inst);
        if (!member) return;
        list->Unlink(inst);
    } else {
        if (!member) return;
        list->Unlink(inst);
        delete inst;
    }
}

void CRoom::RemoveInstanceKeepObject(CInstance* inst, bool offLayer) {
    CObject* keep = inst->object;
    DeleteInstance(inst, false, offLayer, true);
    inst->object = keep;
}

// Takes the instance out of whichever list holds it and leaves id map, layer and object alone. The
// root goes too, so the caller has to keep the instance alive under the collector.
void CRoom::UnlinkInstance(CInstance* inst) {
    for (RoomInstanceList* l : {&deactivatedList, &activeList})
        if (l->Contains(inst)) {
            if (GC_IsEnabled()) GC_RemoveRoot(inst);
            l->Unlink(inst);
            return;
        }
}

void CRoom::FreeList(RoomInstanceList* list) {
    // Always takes the current head, so the loop stays correct although each round removes an
    // element.
    while (CInstance* inst = list->first) {
        CLayerManager::RemoveInstance(this, inst);
        if (InstanceMap_Find(inst->i_id) == inst) InstanceMap_Remove(inst->i_id);
        list->Unlink(inst);
        // A deferred entry left behind would point at an instance that no longer exists.
        Run_RemoveDeferredInstance(inst);
        if (GC_IsEnabled()) {
            inst->Detach();
            GC_RemoveRoot(inst);
        } else {
            delete inst;
        }
    }
    // The links are already empty here; this clears the run array, which still holds the old
    // pointers.
    list->Reset();
}

void CRoom::FreeActiveInstances() { FreeList(&activeList); }
void CRoom::FreeDeactivatedInstances() { FreeList(&deactivatedList); }

// Removes the managed instances from the active list only, dropping their persistent flag first,
// and runs no event for them.
void CRoom::FreeManagedInstances() {
    for (CInstance* i = activeList.first; i;) {
        // The successor is read first, because unlinking clears roomNext and the instance may be
        // deleted.
        CInstance* n = i->roomNext;
        if (i->m_Instflags & INSTFLAG_MANAGED) {
            i->m_Instflags &= ~INSTFLAG_PERSISTENT;
            CLayerManager::RemoveInstance(this, i);
            if (InstanceMap_Find(i->i_id) == i) InstanceMap_Remove(i->i_id);
            activeList.Unlink(i);
            Run_RemoveDeferredInstance(i);
            if (GC_IsEnabled()) {
                i->Detach();
                GC_RemoveRoot(i);
            } else {
                delete i;
            }
        }
        i = n;
    }
}

// Runs for persistent instances the event that Teardown skips for them. Nothing is removed from
// the list.
void CRoom::CleanUpPersistentInstances() {
    if (!g_RoomServices.performEvent) return;
    for (CInstance* i = activeList.first; i; i = i->roomNext)
        if (i->m_Instflags & INSTFLAG_PERSISTENT) g_RoomServices.performEvent(i, 12, 0);
}

void CRoom::RemoveDestroyedInstances(bool atRoomEnd) {
    // Only pending instances with a destroyFrame below the threshold are handled. With a confirmed
    // frame of 100, frame 99 goes and 100 waits; at the room's end a rollback frame of 100 gives
    // 101, so 100 goes as well. An absent service counts as frame 0.
    int64_t threshold = atRoomEnd ? (g_RoomServices.rollbackFrame ? g_RoomServices.rollbackFrame() : 0) + 1
                                  : (g_RoomServices.confirmedFrame ? g_RoomServices.confirmedFrame() : 0);
    if (g_PendingDestroyCount > 0) {
        for (CInstance* i = activeList.first; i; i = i->roomNext) {
            if (!(i->m_Instflags & INSTFLAG_DESTROY_PENDING) || i->destroyFrame >= threshold) continue;
            // Instances marked to run their destroy event are handed to commandDestroy. For the
            // others the event here is performed directly, then the instance is flagged and
            // counted for the removal below.
            if (i->m_Instflags & INSTFLAG_DESTROY_RUNS_EVENT) {
                if (g_RoomServices.commandDestroy) g_RoomServices.commandDestroy(i);
            } else {
                if (g_RoomServices.performEvent) g_RoomServices.performEvent(i, 12, 0);
                i->m_Instflags |= INSTFLAG_DESTROYED;
                ++g_DestroyedInstanceCount;
            }
            i->m_Instflags &= ~INSTFLAG_DESTROY_PENDING;
            --g_PendingDestroyCount;
        }
    }
    // Kept aside because the loop counts the global down, while the decision about the tree needs
    // the original number.
    const int32_t destroyed = g_DestroyedInstanceCount;
    if (g_DestroyedInstanceCount > 0) {
        for (RoomInstanceList* l : {&activeList, &deactivatedList}) {
            // The counter reaching 0 means the flagged instances have all been found, so the
            // second list need not be walked.
            if (g_DestroyedInstanceCount <= 0) break;
            for (CInstance* i = l->first; i;) {
                // Read before DeleteInstance, which clears the links and may free the instance.
                CInstance* n = i->roomNext;
                if (i->m_Instflags & INSTFLAG_DESTROYED) {
                    g_DeferredDepthChanges.Remove(i);
                    DeleteInstance(i, true, true, false);
                    --g_DestroyedInstanceCount;
                }
                i = n;
            }
        }
    }
    // After a large batch, 251 or more, the collision tree is rebuilt once.
    if (destroyed >= 251 && g_RoomServices.collisionRebuildTree) g_RoomServices.collisionRebuildTree(0);
    g_DestroyedInstanceCount = 0;
}

// Moves instances between the two lists according to INSTFLAG_DEACTIVATED, which other code may
// change at any time. Instances woken by the first loop join the active list with the flag clear,
// so the second loop leaves them there.
void CRoom::ApplyActivationChanges() {
    for (CInstance* i = deactivatedList.first; i;) {
        // Append sets roomNext to null, so without the saved successor the walk would end after
        // the first move.
        CInstance* n = i->roomNext;
        if (!(i->m_Instflags & INSTFLAG_DEACTIVATED)) {
            deactivatedList.Unlink(i);
            activeList.Append(i);
            i->m_Instflags &= ~INSTFLAG_IN_DEACTIVATED_LIST;
            // An active instance also belongs to its object's instance list; the second loop takes
            // it out again on deactivation.
            if (i->object && g_InstanceServices.objectAddInstance) g_InstanceServices.objectAddInstance(i->object, i);
            CLayerManager::RepositionInstanceElement(g_CurrentRoom ? g_CurrentRoom : this, i);
        }
        i = n;
    }
    for (CInstance* i = activeList.first; i;) {
        CInstance* n = i->roomNext;
        if (i->m_Instflags & INSTFLAG_DEACTIVATED) {
            activeList.Unlink(i);
            deactivatedList.Append(i);
            if (i->object && g_InstanceServices.objectRemoveInstance) g_InstanceServices.objectRemoveInstance(i->object, i);
            // Kept in step with the list the instance is really in, since DeleteInstance chooses
            // the list by this flag and not by INSTFLAG_DEACTIVATED.
            i->m_Instflags |= INSTFLAG_IN_DEACTIVATED_LIST;
            CLayerManager::RepositionInstanceElement(g_CurrentRoom ? g_CurrentRoom : this, i);
        }
        i = n;
    }
}

void CRoom::Teardown() {
    if (!backgrounds[0]) return;  // already torn down
    CRoom* saved = g_CurrentRoom;
    // The events below run script code that may refer to the current room, so this room takes that
    // place until the end of the method.
    g_CurrentRoom = this;
    if (g_GameForm.version2 && g_RoomServices.performEvent) {
        for (CInstance* i = activeList.first; i; i = i->roomNext)
            if (!(i->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DEACTIVATED | INSTFLAG_PERSISTENT))) {
                // Marked before the event is performed, so the instance already counts as cleaned
                // up while its own code runs.
                i->m_Instflags |= INSTFLAG_CLEANUP_DONE;
                g_RoomServices.performEvent(i, 12, 0);
            }
        for (CInstance* i = deactivatedList.first; i; i = i->roomNext)
            if (!(i->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_PERSISTENT))) {
                i->m_Instflags |= INSTFLAG_CLEANUP_DONE;
                g_RoomServices.performEvent(i, 12, 0);
            }
    }
    // Carried instances live on in the next room, so they leave this one before Clear, which would
    // free whatever is still listed.
    if (g_RoomServices.forEachCarried)
        g_RoomServices.forEachCarried(
            [](CInstance* i, void* ctx) { static_cast<CRoom*>(ctx)->RemoveInstanceKeepObject(i, true); }, this);
    KN_FREE(name);
    name = nullptr;
    Clear();
    // Null slots double as the mark of a finished teardown: a second call returns at once, and the
    // destructor does not start another.
    for (auto& b : backgrounds) {
        delete b;
        b = nullptr;
    }
    for (auto& v : views) {
        delete v;
        v = nullptr;
    }
    createdIds.Free();
    sequenceElementIds.Free();
    effectLayerIds.Free();
    world = nullptr;
    // If this room was the current one, the pointer becomes null instead of going back to a room
    // that has just been emptied.
    g_CurrentRoom = saved == this ? nullptr : saved;
}
