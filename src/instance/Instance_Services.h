// What instances need of object definitions, sprites, collision upkeep,
// physics and the current room, as replaceable entries. Each module fills its
// own entries at start-up; an entry left null answers "nothing there" (no
// object, no sprite, nothing to queue), so instances work before those
// modules exist and tests can stand in for them.
//
// Also the run loop's deferred instance lists that instance operations
// append to, and the counters they read.
#pragma once
#include <cstdint>

class CInstance;
class CObject;
struct CInstanceSkeleton;

struct InstanceServices {
    // Object definitions.
    CObject* (*objectFind)(int32_t index);
    int32_t (*objectIndex)(const CObject* obj);
    uint32_t (*objectFlags)(const CObject* obj);
    int32_t (*objectSprite)(const CObject* obj);
    int32_t (*objectMask)(const CObject* obj);
    int32_t (*objectDepth)(const CObject* obj);
    CObject* (*objectParent)(const CObject* obj);
    const char* (*objectName)(const CObject* obj);
    bool (*objectUsesPhysics)(const CObject* obj);
    void (*objectAddInstance)(CObject* obj, CInstance* inst);
    void (*objectRemoveInstance)(CObject* obj, CInstance* inst);
    // The object's with-descendants instance list: an opaque node walk.
    void* (*objectFirstNode)(CObject* obj);
    void* (*objectNextNode)(void* node);
    CInstance* (*nodeInstance)(void* node);

    // Sprites.
    bool (*spriteExists)(int32_t sprite);
    int32_t (*spriteFrameCount)(int32_t sprite);
    int32_t (*spriteType)(int32_t sprite);  // 2 = skeleton sprite
    // The sprite's playback speed and its unit (0 frames per second, 1 frames
    // per game frame); false when the sprite does not exist.
    bool (*spriteSpeed)(int32_t sprite, float* speed, int32_t* speedType);
    // Sequence position of a frame for sprites that carry a sequence; false
    // when the sprite has none.
    bool (*spriteSequencePos)(int32_t sprite, float frame, float* pos);
    // The sprite's name; null when the sprite does not exist or has none.
    const char* (*spriteName)(int32_t sprite);

    // Skeleton state of skeleton sprites.
    CInstanceSkeleton* (*skeletonCreate)(int32_t sprite);
    void (*skeletonFree)(CInstanceSkeleton* s);
    CInstanceSkeleton* (*skeletonCopy)(const CInstanceSkeleton* s);
    int32_t (*skeletonFrameCount)(CInstanceSkeleton* s);
    // Whether a state was built from the skeleton data of that sprite.
    bool (*skeletonBuiltFrom)(const CInstanceSkeleton* s, int32_t sprite);
    // Poses the skeleton; true when the pose changed.
    bool (*skeletonUpdatePose)(CInstanceSkeleton* s, float frame, float x, float y, float sx, float sy, float angle);
    // The collision kind of a sprite (3 = skeleton bounding boxes).
    int32_t (*spriteCollisionKind)(int32_t sprite);
    // Recomputes the bounding box (and the index entry when asked).
    void (*computeBoundingBox)(CInstance* inst, bool updateTree);

    // Collision structures.
    void (*collisionMarkDirty)(CInstance* inst);
    void (*collisionRemoveInstance)(CInstance* inst);

    // Physics bodies.
    void (*physicsDestroyBody)(CInstance* inst);
    void (*physicsCreateBody)(CInstance* inst);

    // The current room: whether one exists and the heads of its active and
    // deactivated lists (linked through CInstance::roomNext).
    bool (*roomExists)();
    CInstance* (*roomFirstActive)();
    CInstance* (*roomFirstDeactivated)();
};
extern InstanceServices g_InstanceServices;

// Whether every instance is kept in the spatial index (set by queries over
// all instances, cleared when a room is emptied).
extern bool g_CollisionAllInTree;
inline bool& g_CollisionAllInstances = g_CollisionAllInTree;
// Games whose depth is given by layers: object changes keep the depth.
extern bool g_LayerEraGame;

// The event-stage counter the run loop advances at the start of every stage.
extern uint64_t g_EventStageCounter;

// A growable array of instances with each instance at most once.
struct InstancePendingList {
    CInstance** items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;

    bool Contains(const CInstance* inst) const;
    void AddOnce(CInstance* inst);  // 32 at first, doubled when full
    void Remove(const CInstance* inst);
    void Clear() { count = 0; }
    void Free();
};
// Instances activated or deactivated during the current stage.
extern InstancePendingList g_PendingActivationChanges;
// Instances whose object changed during the current stage.
extern InstancePendingList g_DeferredObjectChanges;
// Instances whose depth changed.
extern InstancePendingList g_DeferredDepthChanges;
// The active-list-changed and deactivated-list-changed flags.
extern bool g_ActiveListChanged;
extern bool g_DeactivatedListChanged;

// Takes an instance out of all three deferred lists.
void Run_RemoveDeferredInstance(CInstance* inst);
// Empties the lists and frees their storage.
void Instance_ResetChangeLists();
inline void Instance_ResetChangeList() { Instance_ResetChangeLists(); }

// Gives the VM its instance services (target collection and lookup, the
// instance test, ids for messages) and makes the instances of the id map
// roots of the collector. Called once at start-up after VM_Init.
void Instance_InstallVMServices();
