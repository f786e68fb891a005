// One room: settings, legacy background and view slots, creation code,
// physics settings, the active and deactivated instance lists, legacy tiles,
// layers with their id maps, and the game-file record it was built from.
// Template rooms live in the room list; the current room is a copy of one.
#pragma once
#include <cstdint>
#include <vector>

#include "core/Hash.h"
#include "instance/Instance.h"

class CInstance;
class CObject;
class CLayer;
struct CLayerElementBase;
struct CCode;
struct FormView;

struct RoomBackground {
    bool visible = false, foreground = false;
    int32_t index = -1;
    float x = 0, y = 0;
    bool htiled = true, vtiled = true;
    float hspeed = 0, vspeed = 0;
    float xscale = 1, yscale = 1;
    uint32_t blend = 0xFFFFFF;
    float alpha = 1;
};

struct RoomView {
    bool visible = false;
    float viewX = 0, viewY = 0, viewW = 640, viewH = 480;
    int32_t portX = 0, portY = 0, portW = 640, portH = 480;
    float angle = 0;
    int32_t hborder = 32, vborder = 32, hspeed = -1, vspeed = -1;
    int32_t followObject = -1;
    int32_t surfaceId = -1;
    int32_t cameraId = -1;
};

struct RoomTile {
    float x = 0, y = 0;
    int32_t background = -1;
    int32_t left = 0, top = 0, width = 0, height = 0;
    float depth = 0;
    int32_t id = 0;
    float xscale = 1, yscale = 1;
    uint32_t blend = 0xFFFFFF;
    float alpha = 1;
    bool visible = true;
};

// Instances linked through roomNext/roomPrev.
struct RoomInstanceList {
    CInstance* first = nullptr;
    CInstance* last = nullptr;
    int32_t count = 0;
    int32_t deleteKind = 1;

    // The list in order as one contiguous run, for the walks over every
    // instance. Appends extend it; any other change only marks it stale (the
    // next walk rebuilds it), so mass removal stays linear. `reshapes` counts
    // those changes, so a walk notices when the run it holds stops mirroring
    // the links.
    std::vector<CInstance*> run;
    bool runStale = false;
    uint64_t reshapes = 0;

    void Append(CInstance* inst);
    void Prepend(CInstance* inst);
    void Unlink(CInstance* inst);
    // Forgets every member (their links are left as they are).
    void Reset();
    bool Contains(const CInstance* inst) const;
    void Refresh();
    static CInstance* NextOf(const CInstance* inst);
    // Visits the members in order exactly as a walk of the links does: each
    // successor is fixed before the visit, so an instance appended behind the
    // last one is not reached, and after a visit that changed the list the
    // walk goes on from that successor along the links. Fn may change the list.
    template <typename Fn>
    void Walk(Fn&& fn) {
        WalkLoading(kWalkAhead, Instance_Prefetch, fn);
    }
    // Walk with the caller's own look-ahead: load(inst) starts loading what
    // fn will read of an instance `ahead` visits before it is reached. A walk
    // that reads only a few fields of each record passes one in a few
    // nanoseconds, so it asks for those lines alone and from further ahead.
    template <typename Load, typename Fn>
    void WalkLoading(size_t ahead, Load&& load, Fn&& fn);
    // How many visits ahead a walk starts loading an instance's record.
    static constexpr size_t kWalkAhead = 4;
};

template <typename Load, typename Fn>
void RoomInstanceList::WalkLoading(size_t ahead, Load&& load, Fn&& fn) {
    Refresh();
    CInstance* rest = nullptr;
    for (size_t k = 0; k < run.size();) {
        CInstance* cur = run[k];
        CInstance* next = k + 1 < run.size() ? run[k + 1] : nullptr;
        if (k + ahead < run.size()) load(run[k + ahead]);
        const uint64_t shape = reshapes;
        fn(cur);
        if (reshapes != shape) {
            rest = next;
            break;
        }
        if (!next) break;
        ++k;
    }
    while (rest) {
        CInstance* next = NextOf(rest);
        fn(rest);
        rest = next;
    }
}

// A list of records: 64-bit count, then that many record pointers.
struct RoomRecordList {
    int64_t count;
    uint8_t* items[1];
};

struct IntArray {
    int32_t* data = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    void Push(int32_t v);
    void RemoveSwap(int32_t v);
    bool Has(int32_t v) const;
    void Free();
};

// Size of an instance or tile record in the game file.
constexpr int kRoomRecordBytes = 48;

class CRoom {
public:
    int32_t lastTileIndex = -1;
    char* caption = nullptr;
    int32_t speed = 30;
    int32_t width = 640, height = 480;
    bool persistent = false;
    uint32_t colour = 0xC0C0C0;
    bool showColour = true;
    RoomBackground* backgrounds[8] = {};
    bool viewsEnabled = false;
    bool clearViewBackground = false;
    bool clearDisplayBuffer = false;
    RoomView* views[8] = {};
    char* creationCodeText = nullptr;
    CCode* creationCode = nullptr;
    bool physicsWorld = false;
    int32_t physicsGravityX = 0, physicsGravityY = 0;
    float physicsPixelsToMetres = 0;
    // The motion count (g_InstanceMotionEpoch) under which the motion walk
    // last found every active instance's motion fields 0; none yet at first.
    uint64_t motionQuietAt = UINT64_MAX;
    RoomInstanceList activeList;
    RoomInstanceList deactivatedList;
    IntArray createdIds;
    uint8_t* record = nullptr;  // 26 words (own record) or inside the image
    void* world = nullptr;
    int32_t tileCount = 0, tileCapacity = 0;
    RoomTile* tiles = nullptr;
    RoomRecordList* tileList = nullptr;
    RoomRecordList* instanceList = nullptr;
    char* name = nullptr;
    bool ownsRecord = false;
    // Which of record, instanceList and tileList this room allocated (a
    // copy made for room start shares its template's).
    bool ownsRecordBlock = false, ownsInstanceList = false, ownsTileList = false;
    CLayer* layersFirst = nullptr;
    CLayer* layersLast = nullptr;
    int32_t layerCount = 0;
    CHashMap<int32_t, CLayer*> layerMap;
    CHashMap<int32_t, CLayerElementBase*> elementMap;
    CLayerElementBase* lastElement = nullptr;
    CHashMap<int32_t, CLayerElementBase*> instanceElementMap;
    IntArray sequenceElementIds;
    IntArray effectLayerIds;

    CRoom();
    ~CRoom();
    CRoom(const CRoom&) = delete;
    CRoom& operator=(const CRoom&) = delete;

    void Clear();
    // Builds the room from the record at recordOffset of the image. False
    // (room left cleared, console message) when the record or anything it
    // points at lies outside the image.
    bool LoadFromData(const FormView& view, uint32_t recordOffset);
    void CopyFrom(CRoom* source, bool clearFirst, bool createInstances);
    void CreateEmptyRecord();
    int32_t AddRecordInstance(int32_t object, float x, float y);
    void ClearRecordInstances();

    CInstance* AddInstance(int32_t object, float x, float y);
    CInstance* AddInstanceAtDepth(int32_t depth, int32_t object, float x, float y);
    CInstance* AddInstanceOnLayer(CLayer* layer, int32_t object, float x, float y);
    void AddCopiedInstance(CInstance* inst);
    void DeleteInstance(CInstance* inst, bool unregister, bool offLayer, bool checkMembership);
    void RemoveInstanceKeepObject(CInstance* inst, bool offLayer);
    void UnlinkInstance(CInstance* inst);
    void RemoveDestroyedInstances(bool atRoomEnd);
    void ApplyActivationChanges();
    void FreeActiveInstances();
    void FreeDeactivatedInstances();
    void FreeManagedInstances();
    void CleanUpPersistentInstances();
    void Teardown();

    void AddSequenceElementId(int32_t id) { sequenceElementIds.Push(id); }
    void RemoveSequenceElementId(int32_t id) { sequenceElementIds.RemoveSwap(id); }
    void AddEffectLayerID(int32_t id) {
        if (!effectLayerIds.Has(id)) effectLayerIds.Push(id);
    }
    void RemoveEffectLayerID(int32_t id) { effectLayerIds.RemoveSwap(id); }
    void ClearEffectLayerIDs() { effectLayerIds.count = 0; }

    void AnimateLayerElements();
    void ScrollBackgrounds();

private:
    void FreeList(RoomInstanceList* list);
    void Instantiate(CRoom* source);
    void ReleaseRecordData();
};

// The run loop's current room (null between rooms).
extern CRoom* g_CurrentRoom;
// Last instance and legacy tile ids handed out.
extern int32_t g_LastInstanceId;
extern int32_t g_LastTileId;
int32_t Room_GetLastInstanceId();
void Room_SetLastInstanceId(int32_t id);
int32_t Room_GetLastTileId();
void Room_SetLastTileId(int32_t id);
// Instances destroyed since the last clean-up pass; rollback destructions
// still pending.
extern int32_t g_DestroyedInstanceCount;
extern int32_t g_PendingDestroyCount;

// What rooms need of the run loop and other modules, as replaceable entries;
// a null entry answers "nothing".
struct RoomServices {
    // Whether an instance with this id is carried over as persistent from
    // the previous room (room start skips its record).
    bool (*isCarriedPersistent)(int32_t id) = nullptr;
    // Runs event (type, subtype) with the instance as self and other.
    void (*performEvent)(CInstance* inst, int32_t type, int32_t subtype) = nullptr;
    // Destroy command (Destroy and CleanUp events).
    void (*commandDestroy)(CInstance* inst) = nullptr;
    int64_t (*rollbackFrame)() = nullptr;
    int64_t (*confirmedFrame)() = nullptr;
    void (*collisionAddInstance)(CInstance* inst) = nullptr;
    void (*collisionRebuildTree)(int32_t mode) = nullptr;
    bool (*backgroundSize)(int32_t index, int32_t* w, int32_t* h) = nullptr;
    // The persistent instances carried into the next room (visited at
    // teardown in a version-2 game).
    void (*forEachCarried)(void (*fn)(CInstance*, void*), void* ctx) = nullptr;
    // Sets an object definition's flags word (collision-target propagation).
    void (*setObjectFlags)(CObject* obj, uint32_t flags) = nullptr;
    // Whether an object index names an object (room start passes over
    // records that name none); null: every record is taken as it is.
    bool (*objectExists)(int32_t index) = nullptr;
    // The rollback guard's reason text while managed objects may not be
    // created; null when they may.
    const char* (*managedGuardReason)() = nullptr;
    // The room's physics world: made from the room's settings, copied from
    // another room's world (settings only) and destroyed with the room.
    void (*physicsWorldCreate)(CRoom* room) = nullptr;
    void (*physicsWorldCopy)(CRoom* room, const CRoom* source) = nullptr;
    void (*physicsWorldDestroy)(CRoom* room) = nullptr;
    // The sequences a room record lists (record version 3): the sequence
    // module gives them a layer and an element each.
    void (*addRoomSequences)(CRoom* room, const int32_t* indices, int32_t count) = nullptr;
};
extern RoomServices g_RoomServices;

// Whether the pointer lies inside the loaded game-data image.
bool Wad_ContainsPointer(const void* p);
