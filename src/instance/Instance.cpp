// The instance record: creation, copying, release, activation, object and id
// changes, the process-wide id map and the deferred and changed-instance lists.
#include "instance/Instance.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/GC.h"
#include "core/GCLoadAhead.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "instance/Instance_Services.h"

InstanceServices g_InstanceServices = {};
bool g_CollisionAllInTree = false;
bool g_LayerEraGame = false;
uint64_t g_EventStageCounter = 0;
InstancePendingList g_PendingActivationChanges;
InstancePendingList g_DeferredObjectChanges;
InstancePendingList g_DeferredDepthChanges;
bool g_ActiveListChanged = false;
bool g_DeactivatedListChanged = false;

std::atomic<int32_t> g_InstancesWithSprite{0};
std::atomic<int32_t> g_InstancesWithPathState{0};
uint64_t g_InstanceMotionEpoch = 0;
uint32_t g_PreStepParity = 0;

// ---------------------------------------------------------------------------
// Deferred lists

bool InstancePendingList::Contains(const CInstance* inst) const {
    for (int32_t i = 0; i < count; i++)
        if (items[i] == inst) return true;
    return false;
}

void InstancePendingList::AddOnce(CInstance* inst) {
    if (!inst || Contains(inst)) return;
    if (count >= capacity) {
        int32_t cap = capacity ? capacity * 2 : 32;
        auto* p = static_cast<CInstance**>(KN_REALLOC(items, sizeof(CInstance*) * (size_t)cap));
        if (!p) return;
        items = p;
        capacity = cap;
    }
    items[count++] = inst;
}

void InstancePendingList::Remove(const CInstance* inst) {
    for (int32_t i = 0; i < count; i++) {
        if (items[i] == inst) {
            std::memmove(items + i, items + i + 1, sizeof(CInstance*) * (size_t)(count - i - 1));
            --count;
            return;
        }
    }
}

void InstancePendingList::Free() {
    KN_FREE(items);
    items = nullptr;
    count = capacity = 0;
}

void Run_RemoveDeferredInstance(CInstance* inst) {
    g_PendingActivationChanges.Remove(inst);
    g_DeferredObjectChanges.Remove(inst);
    g_DeferredDepthChanges.Remove(inst);
}

void Instance_ResetChangeLists() {
    g_PendingActivationChanges.Free();
    g_DeferredObjectChanges.Free();
    g_DeferredDepthChanges.Free();
}

// ---------------------------------------------------------------------------
// Services with their "nothing there" answers

namespace {
inline CObject* ObjFind(int32_t index) { return g_InstanceServices.objectFind ? g_InstanceServices.objectFind(index) : nullptr; }
inline uint32_t ObjFlags(const CObject* o) { return g_InstanceServices.objectFlags ? g_InstanceServices.objectFlags(o) : 0; }
inline void MarkDirtyHook(CInstance* i) {
    if (g_InstanceServices.collisionMarkDirty) g_InstanceServices.collisionMarkDirty(i);
}
inline void CollisionRemove(CInstance* i) {
    if (g_InstanceServices.collisionRemoveInstance) g_InstanceServices.collisionRemoveInstance(i);
}

ZQObjectBase* s_instancePrototype = nullptr;

CHash<int32_t, CInstance>& IdMap() {
    // Lives for the whole process: instances left at exit are released by
    // InstanceMap_Clear, never by a static destructor.
    static auto* map = new CHash<int32_t, CInstance>(512);
    return *map;
}
} // namespace

// The instance is a single-inheritance record whose node position the
// compiler fixes; the lists only need that position.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
size_t Instance_ActiveNodeOffset() { return offsetof(CInstance, activeNode); }

// The walks load the record's hot lines by one address each (see the
// record's declaration): each field they read must stay inside its line.
namespace {
#define KN_IN_LINE(type, field, line) \
    (offsetof(type, field) >= (line) && offsetof(type, field) + sizeof(type::field) <= (line) + 64)
static_assert(KN_IN_LINE(ZQObjectBase, m_slots, 0) && KN_IN_LINE(ZQObjectBase, m_properties, 0) &&
              KN_IN_LINE(ZQObjectBase, m_slotCount, 0) && KN_IN_LINE(ZQObjectBase, m_objectKind, 0) &&
              KN_IN_LINE(ZQObjectBase, m_lastCell, 0) && KN_IN_LINE(ZQObjectBase, m_lastCellKey, 0));
static_assert(offsetof(CInstance, createdStamp) == 0xc0 && KN_IN_LINE(CInstance, i_objectindex, 0xc0) &&
              KN_IN_LINE(CInstance, m_Instflags, 0xc0) && KN_IN_LINE(CInstance, i_spriteindex, 0xc0) &&
              KN_IN_LINE(CInstance, i_x, 0xc0) && KN_IN_LINE(CInstance, i_y, 0xc0) &&
              KN_IN_LINE(CInstance, i_hspeed, 0xc0) && KN_IN_LINE(CInstance, i_vspeed, 0xc0) &&
              KN_IN_LINE(CInstance, i_friction, 0xc0) && KN_IN_LINE(CInstance, i_gravity, 0xc0) &&
              KN_IN_LINE(CInstance, i_xprevious, 0xc0) && KN_IN_LINE(CInstance, i_yprevious, 0xc0) &&
              KN_IN_LINE(CInstance, i_imageindex, 0xc0) && KN_IN_LINE(CInstance, i_imagespeed, 0xc0));
static_assert(KN_IN_LINE(CInstance, pPath, 0x80));
#undef KN_IN_LINE
}  // namespace
#pragma GCC diagnostic pop

ZQObjectBase* Instance_Prototype() {
    if (!s_instancePrototype) {
        s_instancePrototype = ZQObjectBase_Alloc(RValue_GetStructSlotCount(), VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
        if (s_instancePrototype) {
            s_instancePrototype->m_className = "[[Instance]]";
            GC_AddRoot(s_instancePrototype);
            // Forgotten with the other shared objects when the game's
            // objects are dropped, so a restarted game makes a new one.
            GC_RegisterGlobalPointer(&s_instancePrototype);
        }
    }
    return s_instancePrototype;
}

// ---------------------------------------------------------------------------
// Construction and lifetime

CInstance::CInstance(float x, float y, int32_t id, int32_t objectIndex, bool addToObjectList)
    : ZQObjectBase(RValue_GetStructSlotCount(), VALUE_UNSET) {
    if (i_spriteindex >= 0) g_InstancesWithSprite.fetch_add(1, std::memory_order_relaxed);
    InstanceListNode_Init(&collisionEventNode);
    InstanceListNode_Init(&refreshNode);
    InstanceListNode_Init(&spareNode);
    InstanceListNode_Init(&activeNode);
    createdStamp = g_EventStageCounter;
    // Made after the step's start: no pre-step until the next step.
    MarkPreStepDone();
    for (int32_t& t : i_timer) t = -1;
    SetObjectIndex(objectIndex, addToObjectList);
    i_x = x;
    i_y = y;
    i_id = id;
    i_xstart = i_xprevious = x;
    i_ystart = i_yprevious = y;
    Object_Register(this, OBJECT_KIND_INSTANCE);
    // Mark reads the sequence instance and the owner, far into the record.
    static const bool s_loadAheadSet = [this] {
        const char* base = reinterpret_cast<const char*>(static_cast<ZQObjectBase*>(this));
        const char* first = reinterpret_cast<const char*>(&sequenceInstance);
        const char* last = reinterpret_cast<const char*>(&owner + 1);
        GC_SetKindLoadAhead(OBJECT_KIND_INSTANCE, (uint32_t)(first - base), (uint32_t)(last - first));
        return true;
    }();
    (void)s_loadAheadSet;
    m_prototype = Instance_Prototype();
    if (m_prototype) GC_WriteBarrier(this, m_prototype);
}

CInstance* Instance_Create(float x, float y, int32_t id, int32_t objectIndex, bool addToObjectList) {
    return new CInstance(x, y, id, objectIndex, addToObjectList);
}

void CInstance::LeaveObjectLists() {
    if (object && g_InstanceServices.objectRemoveInstance) g_InstanceServices.objectRemoveInstance(object, this);
}

// The engine-side links (deferred lists, collision structures, object lists,
// the active list, physics, skeletons) belong to the main thread. The
// collector detaches an instance there before its thread deletes it, so the
// destructor only repeats that work for an instance deleted directly.
void CInstance::DetachEngineLinks() {
    Run_RemoveDeferredInstance(this);
    if (physicsBody && g_InstanceServices.physicsDestroyBody) g_InstanceServices.physicsDestroyBody(this);
    physicsBody = nullptr;
    CollisionRemove(this);
    LeaveObjectLists();
    object = nullptr;
    if (g_InstanceServices.skeletonFree) {
        if (maskSkeleton) g_InstanceServices.skeletonFree(maskSkeleton);
        if (skeleton) g_InstanceServices.skeletonFree(skeleton);
    }
    maskSkeleton = skeleton = nullptr;
    InstanceList_Remove(this, Instance_ActiveNodeOffset());
    CollisionRemove(this);
    m_engineDetached = true;
}

CInstance::~CInstance() {
    if (i_spriteindex >= 0) g_InstancesWithSprite.fetch_sub(1, std::memory_order_relaxed);
    if (!m_engineDetached) DetachEngineLinks();
    if (pPath) {
        delete pPath;
        pPath = nullptr;
        g_InstancesWithPathState.fetch_sub(1, std::memory_order_relaxed);
    }
    sequenceInstance = nullptr;
    owner = nullptr;
    if (m_tableSlot >= 0) ObjectSlotTable::ReleaseSlot(m_tableSlot);
    m_tableSlot = -1;
    // No weak reference may keep pointing here (already done when the
    // collector released the instance).
    ZQObjectBase::DetachWeakRefs();
}

bool CInstance::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    if (sequenceInstance) GC_MarkObject(sequenceInstance, false);
    if (owner) GC_MarkObject(owner, false);
    return true;
}

void CInstance::Release(bool keepSmallMap) {
    DetachWeakRefs();
    ReleaseValues(keepSmallMap, nullptr);
    delete this;
}

void CInstance::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    ReleaseValues(keepSmallMap, defer);
    delete this;
}

void CInstance::DetachWeakRefs() {
    DetachEngineLinks();
    ZQObjectBase::DetachWeakRefs();
}

void CInstance::MarkChanged() {
    m_Instflags |= INSTFLAG_BBOX_DIRTY;
    MarkDirtyHook(this);
}

void CInstance::ApplySolid() {
    uint32_t of = ObjFlags(object);
    if (of & OBJFLAGDEF_SOLID) {
        m_Instflags |= INSTFLAG_SOLID | INSTFLAG_BBOX_DIRTY;
        MarkDirtyHook(this);
    } else {
        m_Instflags &= ~INSTFLAG_SOLID;
        if (!g_CollisionAllInTree && !(of & (OBJFLAGDEF_COLLISION_PAIR | OBJFLAGDEF_COLLISION_TARGET))) CollisionRemove(this);
    }
}

void CInstance::SetObjectIndex(int32_t index, bool addToObjectList) {
    i_objectindex = index;
    if (object) {
        LeaveObjectLists();
        object = nullptr;
    }
    if (index == -1) i_objectindex = 0;
    CObject* o = ObjFind(index);
    if (!o) return;
    object = o;
    if (addToObjectList && g_InstanceServices.objectAddInstance) g_InstanceServices.objectAddInstance(o, this);
    i_maskindex = g_InstanceServices.objectMask ? g_InstanceServices.objectMask(o) : -1;
    i_depth = g_InstanceServices.objectDepth ? (float)g_InstanceServices.objectDepth(o) : 0.0f;
    ApplySolid();
    uint32_t of = ObjFlags(o);
    m_Instflags = (m_Instflags & ~INSTFLAG_VISIBLE) | ((of & OBJFLAGDEF_VISIBLE) ? (uint32_t)INSTFLAG_VISIBLE : 0u);
    m_Instflags = (m_Instflags & ~INSTFLAG_PERSISTENT) | ((of & OBJFLAGDEF_PERSISTENT) ? (uint32_t)INSTFLAG_PERSISTENT : 0u);
    SetSpriteIndex(g_InstanceServices.objectSprite ? g_InstanceServices.objectSprite(o) : -1);
    m_Instflags = (m_Instflags & ~INSTFLAG_MANAGED) | ((of & OBJFLAGDEF_MANAGED) ? (uint32_t)INSTFLAG_MANAGED : 0u);
    MarkChanged();
}

void CInstance::Assign(CInstance* src, bool joinObjectList) {
    if (!src || src == this) return;
    LeaveObjectLists();
    i_lastImageNumber = -1;
    i_id = src->i_id;
    StoreSpriteIndex(src->i_spriteindex);
    i_sequencePos = src->i_sequencePos;
    i_lastSequencePos = src->i_lastSequencePos;
    i_sequenceDir = src->i_sequenceDir;
    i_imageindex = src->i_imageindex;
    i_imagespeed = src->i_imagespeed;
    i_imagescalex = src->i_imagescalex;
    i_imagescaley = src->i_imagescaley;
    i_imageangle = src->i_imageangle;
    i_imagealpha = src->i_imagealpha;
    i_imageblend = src->i_imageblend;
    i_maskindex = src->i_maskindex;
    i_depth = src->i_depth;
    i_x = src->i_x;
    i_y = src->i_y;
    i_xstart = src->i_xstart;
    i_ystart = src->i_ystart;
    i_xprevious = src->i_xprevious;
    i_yprevious = src->i_yprevious;
    i_direction = src->i_direction;
    i_speed = src->i_speed;
    i_friction = src->i_friction;
    i_gravitydir = src->i_gravitydir;
    i_gravity = src->i_gravity;
    i_hspeed = src->i_hspeed;
    i_vspeed = src->i_vspeed;
    Instance_NoteMotionWrite();
    if (src->m_Instflags & INSTFLAG_BBOX_DIRTY) {
        MarkChanged();
    } else {
        m_Instflags &= ~INSTFLAG_BBOX_DIRTY;
    }
    std::memcpy(i_bbox, src->i_bbox, sizeof i_bbox);
    i_objectindex = src->i_objectindex;
    object = src->object;
    if (joinObjectList && object && g_InstanceServices.objectAddInstance) g_InstanceServices.objectAddInstance(object, this);
    std::memcpy(i_timer, src->i_timer, sizeof i_timer);
    if (src->m_properties && src->PropertyCount() > 0) {
        // Our own variables give way to the source's.
        ReleaseValues(false, nullptr);
        m_prototype = Instance_Prototype();
        ZQObjectBase::CopyProperties(this, src);
    }
    m_Instflags = WithPreStepDone(src->m_Instflags);
    if (src->pPath) {
        InstancePathTimeline* p = PathTimeline();
        const InstancePathTimeline* s = src->pPath;
        p->i_pathindex = s->i_pathindex;
        float pos = s->i_pathposition;
        p->i_pathposition = pos < 0 ? 0.0f : pos > 1 ? 1.0f : pos;
        p->i_pathspeed = s->i_pathspeed;
        p->i_pathscale = s->i_pathscale;
        p->i_pathorientation = s->i_pathorientation;
        p->i_pathend = s->i_pathend;
        p->i_pathpositionprevious = s->i_pathpositionprevious;
        p->i_timelineindex = s->i_timelineindex;
        p->i_timelineprevposition = s->i_timelineprevposition;
        p->i_timelineposition = s->i_timelineposition;
        p->i_timelinespeed = s->i_timelinespeed;
    }
    extraWords[0] = src->extraWords[0];
    extraWords[1] = src->extraWords[1];
    if (src->skeleton && g_InstanceServices.skeletonCopy) {
        if (skeleton && g_InstanceServices.skeletonFree) g_InstanceServices.skeletonFree(skeleton);
        skeleton = g_InstanceServices.skeletonCopy(src->skeleton);
    }
    if (maskSkeleton && g_InstanceServices.skeletonFree) g_InstanceServices.skeletonFree(maskSkeleton);
    maskSkeleton = (src->maskSkeleton && g_InstanceServices.skeletonCopy) ? g_InstanceServices.skeletonCopy(src->maskSkeleton)
                                                                          : nullptr;
    layer = src->layer;
}

void CInstance::Detach() {
    Run_RemoveDeferredInstance(this);
    CollisionRemove(this);
    LeaveObjectLists();
    object = nullptr;
}

void CInstance::Deactivate() {
    uint32_t before = m_Instflags;
    if (!(m_Instflags & INSTFLAG_IN_DEACTIVATED_LIST)) g_PendingActivationChanges.AddOnce(this);
    m_Instflags |= INSTFLAG_DEACTIVATED;
    if (m_Instflags != before) g_ActiveListChanged = g_DeactivatedListChanged = true;
}

void CInstance::Activate() {
    uint32_t before = m_Instflags;
    if (m_Instflags & INSTFLAG_IN_DEACTIVATED_LIST) g_PendingActivationChanges.AddOnce(this);
    if (m_Instflags & INSTFLAG_DEACTIVATED) {
        MarkDirtyHook(this);
        // Its pre-steps start again with the next step.
        MarkPreStepDone();
    }
    m_Instflags &= ~INSTFLAG_DEACTIVATED;
    if (m_Instflags != before) g_ActiveListChanged = g_DeactivatedListChanged = true;
}

void CInstance::SetDeactivated(bool d) {
    uint32_t before = m_Instflags;
    if (d) {
        m_Instflags |= INSTFLAG_DEACTIVATED;
    } else {
        if (m_Instflags & INSTFLAG_DEACTIVATED) {
            MarkDirtyHook(this);
            MarkPreStepDone();
        }
        m_Instflags &= ~INSTFLAG_DEACTIVATED;
    }
    if (m_Instflags != before) g_ActiveListChanged = g_DeactivatedListChanged = true;
}

void CInstance::ChangeId(int32_t newId, bool updateMap) {
    if (updateMap) {
        InstanceMap_Remove(i_id);
        i_id = newId;
        InstanceMap_Insert(this);
    } else {
        i_id = newId;
    }
}

InstancePathTimeline* CInstance::PathTimeline() {
    if (!pPath) {
        pPath = new InstancePathTimeline();
        g_InstancesWithPathState.fetch_add(1, std::memory_order_relaxed);
    }
    return pPath;
}

bool Instance_IsOfObject(const CInstance* inst, int32_t objectIndex) {
    if (!inst) return false;
    const CObject* o = inst->object;
    int guard = 0;
    while (o && guard++ < 100000) {
        int32_t idx = g_InstanceServices.objectIndex ? g_InstanceServices.objectIndex(o) : -1;
        if (idx == objectIndex) return true;
        if (!g_InstanceServices.objectParent) break;
        const CObject* p = g_InstanceServices.objectParent(o);
        if (p == o) break;
        o = p;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Instance-id map

namespace {
// The map's last answer: scripts reach one instance through its id many
// times in a row (a reference held in a variable), and a long bucket chain
// is walked once. Any change of the map makes it stale.
struct LastFound {
    int32_t id;
    uint32_t stamp;
    CInstance* inst;
};
LastFound s_lastFound = {0, 0, nullptr};
uint32_t s_mapStamp = 1;

// The map's instances that the root container does not hold (made outside a
// room, or let go of by the room while the map keeps them). Every instance
// of the map is a collector root, but the held ones are reached through the
// container (its remembered members): giving all of them again at each
// collection walked the whole map, in a room of thousands every time. Kept
// up to date as the map and the container change; made anew from the map
// when the container itself is another one.
std::unordered_set<CInstance*> s_unheld;
// False until made from the map with the container's notices installed.
bool s_unheldMade = false;
const GCObjectContainer* s_unheldFor = nullptr;
uint32_t s_unheldSerial = 0;
uint32_t s_unheldStamp = 1;

bool HeldByRoots(CInstance* inst) { return g_pRootContainer && g_pRootContainer->Contains(inst); }

void NoteUnheld(CInstance* inst) {
    if (s_unheld.insert(inst).second) ++s_unheldStamp;
}

void NoteHeldOrGone(CInstance* inst) {
    if (s_unheld.erase(inst)) ++s_unheldStamp;
}

void RootChanged(ZQObjectBase* obj, bool held) {
    auto* inst = static_cast<CInstance*>(obj);
    if (held) NoteHeldOrGone(inst);
    else if (inst->mapRefs > 0) NoteUnheld(inst);
}
}  // namespace

CInstance* InstanceMap_Find(int32_t id) {
    if (s_lastFound.id == id && s_lastFound.stamp == s_mapStamp) return s_lastFound.inst;
    CInstance* inst = IdMap().Find(id);
    s_lastFound = {id, s_mapStamp, inst};
    return inst;
}

void InstanceMap_Insert(CInstance* inst) {
    if (!inst) return;
    s_mapStamp++;
    auto& map = IdMap();
    // The buckets grow with the room (four times as many past two ids a
    // bucket): a lookup walks a chain of one or two nodes, not of tens.
    if (map.Count() >= 2 * map.BucketCount()) map.Rehash(4 * map.BucketCount());
    map.Insert(inst->i_id, inst);
    ++inst->mapRefs;
    if (!HeldByRoots(inst)) NoteUnheld(inst);
}

void InstanceMap_Remove(int32_t id) {
    s_mapStamp++;
    auto& map = IdMap();
    // The entry removed is the one a lookup finds.
    CInstance* gone = map.Find(id);
    map.Remove(id);
    if (gone && --gone->mapRefs <= 0) {
        gone->mapRefs = 0;
        NoteHeldOrGone(gone);
    }
}

int32_t InstanceMap_Count() { return IdMap().Count(); }

uint32_t InstanceMap_Stamp() { return s_mapStamp; }

void InstanceMap_ForEach(void (*fn)(CInstance* inst, void* ctx), void* ctx) {
    IdMap().ForEach([&](int32_t, CInstance* v) {
        if (v) fn(v, ctx);
    });
}

void InstanceMap_ForEachUnheld(void (*fn)(CInstance* inst, void* ctx), void* ctx) {
    if (!s_unheldMade || s_unheldFor != g_pRootContainer || s_unheldSerial != g_RootContainerSerial) {
        s_unheldMade = g_ObjectServices.instanceRootChanged == RootChanged;
        s_unheldFor = g_pRootContainer;
        s_unheldSerial = g_RootContainerSerial;
        s_unheld.clear();
        IdMap().ForEach([](int32_t, CInstance* v) {
            if (v && !HeldByRoots(v)) s_unheld.insert(v);
        });
        ++s_unheldStamp;
    }
    for (CInstance* inst : s_unheld) fn(inst, ctx);
}

uint32_t InstanceMap_UnheldStamp() { return s_unheldStamp; }

void InstanceMap_InstallRootNotice() { g_ObjectServices.instanceRootChanged = RootChanged; }

void InstanceMap_Clear() {
    s_mapStamp++;
    if (!s_unheld.empty()) ++s_unheldStamp;
    s_unheld.clear();
    auto& map = IdMap();
    // An instance may sit under several keys (ids changed without the map)
    // and several instances under one key: gather the distinct instances,
    // empty the map, then delete each instance exactly once.
    std::vector<CInstance*> victims;
    std::unordered_set<CInstance*> seen;
    seen.reserve(size_t(map.Count()));
    map.ForEach([&](int32_t, CInstance* v) {
        if (v && seen.insert(v).second) victims.push_back(v);
    });
    for (int b = map.BucketCount() - 1; b >= 0; --b)
        while (map.BucketAt(b).first) map.Remove(map.BucketAt(b).first->key);
    for (CInstance* v : victims) {
        v->DetachWeakRefs();
        delete v;
    }
    s_mapStamp++;
}
