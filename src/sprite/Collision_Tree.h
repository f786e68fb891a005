// The collision index of the current room and its upkeep: instances whose
// place or shape changed are queued, their boxes recomputed in one batch
// before the index is used, and only their entries moved. The collision stage
// of the step (HandleCollision) queries the index around changed instances,
// gathers candidate pairs whose objects have a Collision event for each
// other, tests them, applies the solid rule and runs the events both ways.
#pragma once
#include <cstdint>

#include "core/InstanceList.h"
#include "instance/Instance.h"
#include "instance/RTree.h"

class CObject;

// Instances remember the leaf that holds them, so moving an entry walks up
// from its leaf rather than searching for it.
struct CollisionLeafLocator {
    static constexpr bool kEnabled = true;
    static void* Get(CInstance* inst, uint32_t tree) {
        return inst->collisionLeafTree == tree ? inst->collisionLeaf : nullptr;
    }
    static void Set(CInstance* inst, void* leaf, uint32_t tree) {
        inst->collisionLeaf = leaf;
        inst->collisionLeafTree = tree;
    }
};

using CollisionTree = RTree<CInstance*, float, float, 6, 2, CollisionLeafLocator>;
using CollisionRect = CollisionTree::Rect;

// Null until first needed; made with node blocks of 1024.
extern CollisionTree* g_CollisionTree;
extern InstanceList g_CollisionRefreshList;  // through refreshNode
extern InstanceList g_CollisionEventList;    // through collisionEventNode
extern int32_t g_CollisionPassCount;
// Set while a rollback session runs its game: managed instances stay out of
// the index and collide through the managed pass.
extern bool g_RollbackManagedMode;
// Instance flags that keep an instance out of the index.
extern uint32_t g_TreeExclusionMask;

struct CollisionPair {
    CInstance* query;
    CInstance* hit;
};

// List heads (start-up); hooks of instances, rooms and the step (per pass).
void Collision_Init();
void Collision_InstallHooks();

// The index, made when missing.
CollisionTree* Collision_Tree();
// The instance's box as an index rectangle (min <= max on each axis).
inline CollisionRect Collision_BoxRect(const float b[4]) {
    CollisionRect r;
    r.min[0] = b[0] < b[2] ? b[0] : b[2];
    r.max[0] = b[0] < b[2] ? b[2] : b[0];
    r.min[1] = b[1] < b[3] ? b[1] : b[3];
    r.max[1] = b[1] < b[3] ? b[3] : b[1];
    return r;
}

void Collision_MarkDirty(CInstance* inst);
void Collision_UpdateDirty();
void Collision_UpdateInstanceInTree(CInstance* inst, const float previousBox[4]);
void Collision_AddInstance(CInstance* inst);
void Collision_RemoveInstance(CInstance* inst);
void Collision_ResetTree();
void Collision_RebuildTree(bool clearTargets);
// Index entries inserted by queries (lazy filling): box brought up to date
// without moving an entry, then inserted.
void Collision_InsertForQuery(CInstance* inst);
inline bool Collision_SkipVisit() { return false; }

void HandleCollision();
bool Collision_GatherPair(CInstance* hit, CInstance* query);
void Collision_DispatchPair(const CollisionPair& pair);

// The pairs of the last pass (tests and the bench's peer).
int32_t Collision_PairCount();
const CollisionPair* Collision_Pairs();
