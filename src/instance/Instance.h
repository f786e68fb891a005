// The run-time record of one game instance: position, motion, image, object
// binding, alarms, path and timeline state, list links and flags, and the
// process-wide instance-id map. Object definitions, sprites, skeletons,
// collision upkeep, physics and rooms belong to other modules; the record
// reaches them through g_InstanceServices (Instance_Services.h), so every
// lookup a missing module would answer finds nothing.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/InstanceList.h"
#include "core/ObjectBase.h"

class CObject;
struct CCode;
struct CInstanceSkeleton;
struct GCDeferral;

// InstanceFlags (m_Instflags).
enum : uint32_t {
    INSTFLAG_DESTROYED = 0x1,
    INSTFLAG_DEACTIVATED = 0x2,
    INSTFLAG_BBOX_DIRTY = 0x8,
    INSTFLAG_VISIBLE = 0x10,
    INSTFLAG_SOLID = 0x20,
    INSTFLAG_PERSISTENT = 0x40,
    INSTFLAG_CLEANUP_DONE = 0x80,
    INSTFLAG_PRECISE = 0x200,
    INSTFLAG_ON_LAYER = 0x400,
    INSTFLAG_TIMELINE_RUNNING = 0x800,
    INSTFLAG_TIMELINE_LOOP = 0x1000,
    INSTFLAG_PLAIN_DRAW = 0x4000,
    INSTFLAG_IN_TREE = 0x8000,
    INSTFLAG_OWNED = 0x10000,  // made on behalf of another object (`owner`)
    INSTFLAG_IN_SEQUENCE = 0x20000,
    INSTFLAG_OBJECT_CHANGE = 0x40000,
    INSTFLAG_IN_DEACTIVATED_LIST = 0x80000,
    INSTFLAG_DESTROY_PENDING = 0x100000,
    INSTFLAG_MANAGED = 0x200000,
    INSTFLAG_DESTROY_RUNS_EVENT = 0x400000,
    INSTFLAG_SEQUENCE_TRACK = 0x800000,
    INSTFLAG_DRAWN_BY_SEQUENCE = 0x1000000,
    // Equal to g_PreStepParity when the instance has had the current step's
    // pre-step (or needs none); see Run_Step.
    INSTFLAG_PRESTEP_PARITY = 0x2000000,
};
// Every per-instance loop skips instances with any of these.
constexpr uint32_t INSTFLAG_SKIP = INSTFLAG_DESTROYED | INSTFLAG_DEACTIVATED | INSTFLAG_DESTROY_PENDING;

// Object-definition flags the record copies or tests.
enum : uint32_t {
    OBJFLAGDEF_SOLID = 0x1,
    OBJFLAGDEF_VISIBLE = 0x2,
    OBJFLAGDEF_PERSISTENT = 0x4,
    OBJFLAGDEF_COLLISION_PAIR = 0x8,
    OBJFLAGDEF_MAY_INDEX = 0x10,
    OBJFLAGDEF_COLLISION_TARGET = 0x20,
    OBJFLAGDEF_COLLISION_EXPANDED = 0x40,
    OBJFLAGDEF_MANAGED = 0x80,
};

constexpr int kInstanceAlarmCount = 12;

// Path and timeline state, made on first write.
struct InstancePathTimeline {
    int32_t i_pathindex = -1;
    float i_pathposition = 0;
    float i_pathpositionprevious = 0;
    float i_pathspeed = 0;
    float i_pathscale = 0;
    float i_pathorientation = 0;
    int32_t i_pathend = 0;
    float i_pathxstart = 0;
    float i_pathystart = 0;
    int32_t i_timelineindex = -1;
    float i_timelineprevposition = 0;
    float i_timelineposition = 0;
    float i_timelinespeed = 1;
    int32_t i_pathhint = 0;  // the path step found last (a lookup hint only)
    // The speed factor the last advance looked up at the position it left:
    // valid while the path's computed state (its version) and the position
    // are unchanged, so the next advance need not look it up again.
    uint64_t i_pathcacheversion = 0;
    float i_pathcacheposition = 0;
    float i_pathcachespeed = 0;
};

// Counts the changes of the sprite table that can change whether an index
// names a skeleton sprite (a sprite made a skeleton one or reset, deleted,
// the table cleared): the sprite floor bumps it, and an instance's cached
// answer for its sprite holds while it is unchanged.
extern uint32_t g_SpriteKindStamp;

// How many instance records hold a sprite index of 0 or more, a sprite they
// may draw (a record that ends off the main thread may be counted a little
// longer, never shorter). While none does and no object has a Draw event, a
// layer of instances alone draws nothing, and its walk is passed over.
extern std::atomic<int32_t> g_InstancesWithSprite;

// How many instance records have path or timeline state (pPath); made on
// first use and kept until the record ends (possibly off the main thread).
// While none has, the step's first walk need not read the path link, which
// lies outside the line of the fields it reads.
extern std::atomic<int32_t> g_InstancesWithPathState;

// Moves on at every write that can leave an instance with a motion field
// (hspeed, vspeed, friction, gravity) other than 0, and whenever an instance
// joins a room's active list. A room's motion walk that finds every field 0
// notes the count it ran under; while the count stays there the walk has
// nothing to move and is passed over. Main thread only.
extern uint64_t g_InstanceMotionEpoch;
inline void Instance_NoteMotionWrite() { ++g_InstanceMotionEpoch; }

// The value of INSTFLAG_PRESTEP_PARITY an instance holds once it has had
// the current step's pre-step. A step that leaves pre-steps due turns it
// over, which makes every instance due at once; outside such a step every
// instance of the room holds it (made, activated and restored instances
// take it).
extern uint32_t g_PreStepParity;

class CInstance : public ZQObjectBase {
public:
    // The fields the walks over every instance read lie on one 64-byte
    // line: the memory manager hands out records of this size on line
    // boundaries, so a walk loads that line and the header's first (member
    // map, object kind, last member lookup) and nothing else.
    //   [0x88, 0xc0): the path link, object and id, and other fields no walk
    //                 over every instance reads (the collector's mark reads
    //                 the sequence instance and the owner);
    //   [0xc0, 0x100): the creation stamp and object index the event walks
    //                 test, the flags, sprite, position and motion (all the
    //                 motion walk reads), the previous position and the
    //                 image (with the rest, all the step's first walk reads
    //                 while no instance has path or timeline state).
    InstancePathTimeline* pPath = nullptr;
    CObject* object = nullptr;
    int32_t i_id = 0;
    float i_lastImageNumber = -1;
    void* physicsBody = nullptr;
    CInstanceSkeleton* skeleton = nullptr;
    ZQObjectBase* sequenceInstance = nullptr;
    // The object that had this instance made (INSTFLAG_OWNED); kept alive by
    // the collector mark.
    ZQObjectBase* owner = nullptr;

    uint64_t createdStamp = 0;
    int32_t i_objectindex = 0;
    uint32_t m_Instflags = INSTFLAG_DRAWN_BY_SEQUENCE;
    int32_t i_spriteindex = 0;
    float i_x = 0, i_y = 0;
    float i_hspeed = 0, i_vspeed = 0;
    float i_friction = 0;
    float i_gravity = 0;
    float i_xprevious = 0, i_yprevious = 0;
    float i_imageindex = 0;
    float i_imagespeed = 1;
    float i_depth = 0;

    // The rest of the record.
    // Whether the sprite skeletonSpriteIndex named a skeleton sprite when
    // g_SpriteKindStamp was skeletonSpriteStamp (position writes read this
    // instead of asking the sprite services every time).
    uint32_t skeletonSpriteStamp = 0;
    int32_t skeletonSpriteIndex = 0;
    bool skeletonSprite = false;
    CInstanceSkeleton* maskSkeleton = nullptr;
    float i_sequencePos = 0;
    float i_lastSequencePos = 0;
    float i_sequenceDir = 1;
    float i_imagescalex = 1;
    float i_imagescaley = 1;
    float i_imageangle = 0;
    float i_imagealpha = 1;
    uint32_t i_imageblend = 0xFFFFFF;
    float i_xstart = 0, i_ystart = 0;
    float i_direction = 0;
    float i_speed = 0;
    float i_gravitydir = 270;
    float i_bbox[4] = {0, 0, 0, 0};  // left, top, right, bottom
    int32_t i_timer[kInstanceAlarmCount];
    int64_t destroyFrame = -1;
    uint64_t extraWords[2] = {0, 0};
    CObject* oldObject = nullptr;
    // The room record's creation and pre-creation code (room start runs them).
    CCode* creationCode = nullptr;
    CCode* preCreateCode = nullptr;
    int32_t layer = -1;
    // How many entries of the id map hold this instance (an id changed
    // without the map leaves one under the old id).
    int32_t mapRefs = 0;
    int32_t i_maskindex = 0;
    int16_t m_nMouseOver = 2;
    float i_speedScale = 1;
    CInstance* roomNext = nullptr;
    CInstance* roomPrev = nullptr;
    InstanceListNode collisionEventNode;
    InstanceListNode refreshNode;
    InstanceListNode spareNode;
    InstanceListNode activeNode;  // g_ActiveInstanceList
    int32_t collisionPassStamp = -1;
    // The collision index's leaf holding this instance, valid for the tree
    // whose serial is collisionLeafTree (see CollisionLeafLocator).
    void* collisionLeaf = nullptr;
    uint32_t collisionLeafTree = 0;
    bool m_engineDetached = false;

    CInstance(float x, float y, int32_t id, int32_t objectIndex, bool addToObjectList);
    ~CInstance() override;

    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;
    void DetachWeakRefs() override;

    void SetObjectIndex(int32_t index, bool addToObjectList);
    void Assign(CInstance* source, bool joinObjectList);
    void Detach();
    void Activate();
    void Deactivate();
    void SetDeactivated(bool deactivated);
    void ChangeId(int32_t newId, bool updateMap);

    // Motion and properties.
    void SetPosition(float x, float y);
    void SetDirection(double d);
    void SetSpeed(double s);
    void SetHSpeed(float h);
    void SetVSpeed(float v);
    void AddMotion(double dir, double amount);
    void UpdateHVSpeed();
    void UpdateSpeedDirection();
    void ApplyFrictionGravity();
    void SetImageScaleX(double v);
    void SetImageScaleY(double v);
    void SetImageAngle(double v);
    void SetImageAlpha(double v);
    void SetImageBlend(uint32_t v);
    void SetImageIndex(float f);
    float GetImageIndex();
    float GetImageNumber();
    void SetSpriteIndex(int32_t s);
    // Every write of i_spriteindex goes through here (the count above).
    void StoreSpriteIndex(int32_t s) {
        const int32_t d = int32_t(s >= 0) - int32_t(i_spriteindex >= 0);
        if (d) g_InstancesWithSprite.fetch_add(d, std::memory_order_relaxed);
        i_spriteindex = s;
    }
    void SetMaskIndex(int32_t m);
    CInstanceSkeleton* GetSkeletonAnimation();
    // Whether the instance has a skeleton state or its sprite is a skeleton
    // sprite (GetSkeletonAnimation may then give one); answered from the
    // cached look while the sprite table is unchanged.
    bool MayHaveSkeleton() {
        if (skeleton) return true;
        if (skeletonSpriteStamp == g_SpriteKindStamp && skeletonSpriteIndex == i_spriteindex) return skeletonSprite;
        return LookUpSkeletonSprite();
    }
    bool LookUpSkeletonSprite();
    bool HasSkeleton();
    CInstanceSkeleton* GetMaskSkeleton();
    CInstanceSkeleton* GetCollisionSkeleton();
    float GetCollisionFrame();
    bool UsesSkeletonCollision();
    void RefreshSkeletonBox(bool updateTree);
    int32_t GetAlarm(int32_t i) const { return (uint32_t)i < (uint32_t)kInstanceAlarmCount ? i_timer[i] : -1; }
    void SetAlarm(int32_t i, int32_t v) {
        if ((uint32_t)i < (uint32_t)kInstanceAlarmCount) i_timer[i] = v;
    }
    InstancePathTimeline* PathTimeline();  // made when missing
    void SetPathPosition(double p);
    void SetPathPositionPrevious(double p);
    // Starts (path >= 0) or ends (path < 0) following a path; see
    // Instance_Path.cpp.
    void StartPath(int32_t path, bool relative, int32_t endAction, float speed, float scale, float orientation);
    // One step along the path; true when an end was reached with a non-zero
    // path speed (the caller then runs End Of Path).
    bool AdvancePath();
    void ChangeObject(int32_t index);
    void ApplyObjectChange();
    void RebuildPhysicsBody();
    void CreatePhysicsBody();

    // Box dirty plus the collision refresh queue.
    void MarkChanged();
    void UpdatePlainDraw();
    bool IsSkipped() const { return (m_Instflags & INSTFLAG_SKIP) != 0; }
    bool PreStepDue() const { return (m_Instflags & INSTFLAG_PRESTEP_PARITY) != g_PreStepParity; }
    void MarkPreStepDone() { m_Instflags = (m_Instflags & ~INSTFLAG_PRESTEP_PARITY) | g_PreStepParity; }
    // Flags taken from elsewhere (a copy, a saved state) for this record,
    // marked as having had the current step's pre-step: they are taken
    // while no pre-step is due.
    static uint32_t WithPreStepDone(uint32_t flags) {
        return (flags & ~INSTFLAG_PRESTEP_PARITY) | g_PreStepParity;
    }

private:
    void DetachEngineLinks();
    void LeaveObjectLists();
    void ApplySolid();
};

// Starts loading, some visits ahead, the lines of an instance's record the
// walks over every instance read: the header's first (slot array, member map,
// object kind, last member lookup), the hot fields' and the path link's. The
// records of a large room do not stay in the cache from one walk to the next.
inline void Instance_Prefetch(const CInstance* i) {
    __builtin_prefetch(&i->m_slots);
    __builtin_prefetch(&i->createdStamp);
    __builtin_prefetch(&i->pPath);
}
// The same for an event walk: the header's first line and the hot fields'
// (the event's own reads of other fields load their lines themselves).
inline void Instance_PrefetchForEvent(const CInstance* i) {
    __builtin_prefetch(&i->m_slots);
    __builtin_prefetch(&i->createdStamp);
}

CInstance* Instance_Create(float x, float y, int32_t id, int32_t objectIndex, bool addToObjectList);

// Position of activeNode in the record (the node g_ActiveInstanceList uses).
size_t Instance_ActiveNodeOffset();

// The shared prototype of every instance ("[[Instance]]").
ZQObjectBase* Instance_Prototype();

// Instance-id map: buckets by the id's low bits (512 at first, growing with
// the number of instances); nodes owned by the map, not the instances.
CInstance* InstanceMap_Find(int32_t id);
void InstanceMap_Insert(CInstance* inst);
void InstanceMap_Remove(int32_t id);
void InstanceMap_Clear();
int32_t InstanceMap_Count();
// Changes with every insertion, removal and clearing of the map.
uint32_t InstanceMap_Stamp();
void InstanceMap_ForEach(void (*fn)(CInstance* inst, void* ctx), void* ctx);
// The instances of the map that the collector's root container does not
// hold, and a count that changes whenever that set may have: the map's
// instances are collector roots, and the held ones are already reached
// through the container.
void InstanceMap_ForEachUnheld(void (*fn)(CInstance* inst, void* ctx), void* ctx);
uint32_t InstanceMap_UnheldStamp();
// Installs the root container's notice of instances joining and leaving it.
void InstanceMap_InstallRootNotice();
// The names other modules know the map by.
inline CInstance* InstanceIdMap_Find(int32_t id) { return InstanceMap_Find(id); }
inline void InstanceIdMap_Clear() { InstanceMap_Clear(); }

// Whether the instance's object, or an ancestor of it, has that index.
bool Instance_IsOfObject(const CInstance* inst, int32_t objectIndex);
