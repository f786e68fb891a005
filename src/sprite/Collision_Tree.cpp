// Collision index upkeep (dirty queue, entry moves, rebuilds) and the
// collision stage of the step with its pair gathering and dispatch.
#include "sprite/Collision_Tree.h"

#include <cstddef>
#include <vector>

#include "core/Prefault.h"
#include "core/MemoryManager.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "instance/Instance_Services.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "sprite/Sprite_Class.h"
#include "vm/VM_DebugStage.h"
#include "vm/VM_Exec.h"

CollisionTree* g_CollisionTree = nullptr;
InstanceList g_CollisionRefreshList = {{&g_CollisionRefreshList.head, &g_CollisionRefreshList.head, nullptr}, 0, 0};
InstanceList g_CollisionEventList = {{&g_CollisionEventList.head, &g_CollisionEventList.head, nullptr}, 0, 0};
int32_t g_CollisionPassCount = 0;
bool g_RollbackManagedMode = false;
uint32_t g_TreeExclusionMask = INSTFLAG_DESTROYED | INSTFLAG_DEACTIVATED | INSTFLAG_IN_TREE | INSTFLAG_DESTROY_PENDING;

namespace {

constexpr int32_t kEventCollision = 4;

CollisionPair* s_pairs = nullptr;
int32_t s_pairCount = 0, s_pairCapacity = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
size_t EventNodeOffset() { return offsetof(CInstance, collisionEventNode); }
size_t RefreshNodeOffset() { return offsetof(CInstance, refreshNode); }
#pragma GCC diagnostic pop

inline void Prefetch(const void* p) { __builtin_prefetch(p); }

// What a box refresh and an index move read of an instance.
void PrefetchBoxInputs(const CInstance* n) {
    Prefetch(&n->object);
    Prefetch(&n->m_Instflags);
    Prefetch(&n->i_bbox);
    Prefetch(&n->i_maskindex);
    Prefetch(&n->refreshNode);
    Prefetch(&n->collisionLeaf);
}

uint32_t ObjFlags(const CInstance* inst) { return inst->object ? inst->object->m_flags : 0; }

void PushPair(CInstance* q, CInstance* h) {
    if (s_pairCount == s_pairCapacity) {
        const int32_t cap = 2 * (s_pairCapacity > 32 ? s_pairCapacity : 32);
        s_pairs = (CollisionPair*)KN_REALLOC(s_pairs, sizeof(CollisionPair) * (size_t)cap);
        s_pairCapacity = cap;
    }
    s_pairs[s_pairCount++] = CollisionPair{q, h};
}

// Whether the objects of q and h have a Collision event for each other,
// remembered per object pair: events do not change while a room runs, and the
// pass asks for every candidate pair. Forgotten at every rebuild.
std::vector<int8_t> s_pairAnswers;
int32_t s_pairAnswersSide = 0;
constexpr int32_t kPairAnswersMaxSide = 1024;

bool PairHasEvent(const CInstance* q, const CInstance* h) {
    auto direct = [&] {
        return (q->object && q->object->FindEvent(kEventCollision, h->i_objectindex)) ||
               (h->object && h->object->FindEvent(kEventCollision, q->i_objectindex));
    };
    const int32_t n = Object_Count(), a = q->i_objectindex, b = h->i_objectindex;
    if (n > kPairAnswersMaxSide || (uint32_t)a >= (uint32_t)n || (uint32_t)b >= (uint32_t)n) return direct();
    if (s_pairAnswersSide != n) {
        s_pairAnswers.assign((size_t)n * (size_t)n, -1);
        s_pairAnswersSide = n;
    }
    int8_t& known = s_pairAnswers[(size_t)a * (size_t)n + (size_t)b];
    if (known < 0) known = direct() ? 1 : 0;
    return known != 0;
}

void RemoveEntry(CInstance* inst, const float box[4]) {
    CollisionTree* t = g_CollisionTree;
    if (t->Remove(Collision_BoxRect(box), inst)) t->Remove(t->RootCover(), inst);
}

void BackToPrevious(CInstance* inst) {
    inst->SetPosition(inst->i_xprevious, inst->i_yprevious);
    if (inst->pPath) inst->pPath->i_pathposition = inst->pPath->i_pathpositionprevious;
}

// Steps 3 to 7 of a dispatch: the solid rule around the two events. With an
// entry (and no solid instance), both events run through it, its context
// left linked for the next pair's; anything else first lets it go.
void RunPairEvents(CInstance* a, CInstance* b, bool refreshLastTest, VMEventEntry* entry = nullptr) {
    if ((a->m_Instflags | b->m_Instflags) & INSTFLAG_SOLID) {
        if (entry) entry->Release();
        entry = nullptr;
        BackToPrevious(a);
        BackToPrevious(b);
    }
    if (entry && g_EventDispatchHooks.performOn) {
        g_EventDispatchHooks.performOn(a, b, kEventCollision, b->i_objectindex, *entry);
        g_EventDispatchHooks.performOn(b, a, kEventCollision, a->i_objectindex, *entry);
        return;
    }
    Instance_PerformEvent(a, b, kEventCollision, b->i_objectindex);
    Instance_PerformEvent(b, a, kEventCollision, a->i_objectindex);
    if (!((a->m_Instflags | b->m_Instflags) & INSTFLAG_SOLID)) return;
    for (CInstance* i : {a, b}) {
        if (g_pfnPathAdvance && i->pPath && i->pPath->i_pathindex >= 0) g_pfnPathAdvance(i);
    }
    a->SetPosition(a->i_x + a->i_hspeed, a->i_y + a->i_vspeed);
    b->SetPosition(b->i_x + b->i_hspeed, b->i_y + b->i_vspeed);
    if (Collision_Instance(a, b, refreshLastTest)) {
        BackToPrevious(a);
        BackToPrevious(b);
    }
}

void ManagedPass() {
    const int32_t n = Object_Count();
    std::vector<std::pair<CObject*, CObject*>> pairs;
    for (int32_t hi = 0; hi < n; ++hi)
        for (int32_t lo = 0; lo <= hi; ++lo) {
            if (!CollisionPair_Contains(lo, hi)) continue;
            CObject* l = Object_Get(lo);
            CObject* h = Object_Get(hi);
            if (!l || !h || !((l->m_flags | h->m_flags) & OBJ_MANAGED)) continue;
            pairs.emplace_back(l, h);
        }
    for (auto& [l, h] : pairs) {
        for (ObjectInstanceNode* cn = l->m_instances.head; cn; cn = cn->next) {
            CInstance* c = cn->inst;
            if (c->IsSkipped()) continue;
            for (ObjectInstanceNode* en = h->m_instances.head; en; en = en->next) {
                CInstance* e = en->inst;
                if (e->IsSkipped() || c->IsSkipped()) continue;
                if (Collision_Instance(c, e, true)) RunPairEvents(c, e, true);
            }
        }
    }
}

void ShapeFrames(CInstance* inst, int32_t* frames) {
    const CSprite* s = Instance_ShapeSprite(inst);
    *frames = s ? s->m_frameCount : 0;
}

}  // namespace

void Collision_Init() {
    InstanceList_Init(&g_CollisionRefreshList, RefreshNodeOffset());
    InstanceList_Init(&g_CollisionEventList, EventNodeOffset());
    g_CollisionPassCount = 0;
}

void Collision_InstallHooks() {
    if (g_CollisionRefreshList.nodeOffset != RefreshNodeOffset()) Collision_Init();
    g_pfnCollisionUpdateInTree = Collision_UpdateInstanceInTree;
    g_pfnCollisionStage = HandleCollision;
    g_InstanceServices.collisionMarkDirty = Collision_MarkDirty;
    g_InstanceServices.collisionRemoveInstance = Collision_RemoveInstance;
    // The shape tests bring dirty boxes up to date through this entry.
    if (!g_InstanceServices.computeBoundingBox) g_InstanceServices.computeBoundingBox = Compute_BoundingBox;
}

CollisionTree* Collision_Tree() {
    if (!g_CollisionTree) g_CollisionTree = new CollisionTree(1024);
    return g_CollisionTree;
}

void Collision_MarkDirty(CInstance* inst) {
    if (!inst->object) return;
    const uint32_t f = inst->object->m_flags;
    if (!(f & (OBJ_COLLISION | OBJ_IN_COLLISION_TREE)) && !(inst->m_Instflags & INSTFLAG_SOLID)) return;
    InstanceList_MoveToFront(&g_CollisionRefreshList, inst);
    if (f & OBJ_COLLISION) InstanceList_MoveToFront(&g_CollisionEventList, inst);
}

void Collision_UpdateDirty() {
    // Two instances ahead, the box inputs and index links start loading; one
    // ahead, the leaf holding its entry (its link loaded by then).
    const InstanceListNode* head = &g_CollisionRefreshList.head;
    auto owner = [](const InstanceListNode* n) {
        return reinterpret_cast<const CInstance*>(reinterpret_cast<const char*>(n) - RefreshNodeOffset());
    };
    if (head->next != head) PrefetchBoxInputs(owner(head->next));
    while (CInstance* inst = InstanceList_PopFront(&g_CollisionRefreshList)) {
        const InstanceListNode* next = head->next;
        if (next != head) {
            if (next->next != head) PrefetchBoxInputs(owner(next->next));
            const CInstance* n = owner(next);
            if (n->collisionLeaf) {
                const char* leaf = static_cast<const char*>(n->collisionLeaf);
                Prefetch(leaf);
                Prefetch(leaf + 64);
                Prefetch(leaf + sizeof(CollisionTree::Node) - 1);
            }
        }
        if (!inst->IsSkipped()) Compute_BoundingBox(inst, true);
    }
}

void Collision_UpdateInstanceInTree(CInstance* inst, const float previousBox[4]) {
    const uint32_t fl = inst->m_Instflags;
    if (!(fl & INSTFLAG_IN_TREE) && (fl & INSTFLAG_SKIP)) return;
    const uint32_t of = ObjFlags(inst);
    if (!(of & OBJ_MAY_INDEX)) return;
    if (!(fl & INSTFLAG_SOLID) && !(of & (OBJ_COLLISION | OBJ_IN_COLLISION_TREE)) && !g_CollisionAllInTree) return;
    if ((fl & INSTFLAG_MANAGED) && g_RollbackManagedMode) return;
    CollisionTree* t = Collision_Tree();
    if (fl & INSTFLAG_IN_TREE) RemoveEntry(inst, previousBox);
    t->Insert(Collision_BoxRect(inst->i_bbox), inst);
    inst->m_Instflags |= INSTFLAG_IN_TREE;
}

void Collision_InsertForQuery(CInstance* inst) {
    CollisionTree* t = Collision_Tree();
    if (inst->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(inst, false);
    t->Insert(Collision_BoxRect(inst->i_bbox), inst);
    inst->m_Instflags |= INSTFLAG_IN_TREE;
}

void Collision_AddInstance(CInstance* inst) {
    Collision_Tree();
    Compute_BoundingBox(inst, true);
    if (ObjFlags(inst) & OBJ_COLLISION) InstanceList_MoveToFront(&g_CollisionEventList, inst);
}

void Collision_RemoveInstance(CInstance* inst) {
    if (g_CollisionTree && (inst->m_Instflags & INSTFLAG_IN_TREE)) {
        RemoveEntry(inst, inst->i_bbox);
        inst->m_Instflags &= ~INSTFLAG_IN_TREE;
    }
    if (inst->refreshNode.owner == &g_CollisionRefreshList) InstanceList_Remove(inst, RefreshNodeOffset());
    if (inst->collisionEventNode.owner == &g_CollisionEventList) InstanceList_Remove(inst, EventNodeOffset());
}

void Collision_ResetTree() {
    delete g_CollisionTree;
    g_CollisionTree = new CollisionTree(1024);
    InstanceList_Clear(&g_CollisionRefreshList);
    InstanceList_Clear(&g_CollisionEventList);
}

void Collision_RebuildTree(bool clearTargets) {
    s_pairAnswersSide = 0;
    delete g_CollisionTree;
    g_CollisionTree = new CollisionTree(1024);
    if (!g_InstanceServices.roomExists || !g_InstanceServices.roomExists()) return;
    if (clearTargets) {
        for (int32_t i = 0; i < Object_Count(); ++i)
            if (CObject* o = Object_Get(i)) o->m_flags &= ~OBJ_IN_COLLISION_TREE;
    }
    CInstance* first = g_InstanceServices.roomFirstActive ? g_InstanceServices.roomFirstActive() : nullptr;
    for (CInstance* inst = first; inst; inst = inst->roomNext) {
        inst->m_Instflags = (inst->m_Instflags & ~INSTFLAG_IN_TREE) | INSTFLAG_BBOX_DIRTY;
        Collision_MarkDirty(inst);
        if (!(inst->m_Instflags & g_TreeExclusionMask) && (ObjFlags(inst) & OBJ_MAY_INDEX))
            Compute_BoundingBox(inst, true);
    }
    CInstance* dead = g_InstanceServices.roomFirstDeactivated ? g_InstanceServices.roomFirstDeactivated() : nullptr;
    for (CInstance* inst = dead; inst; inst = inst->roomNext) inst->m_Instflags &= ~INSTFLAG_IN_TREE;
}

bool Collision_GatherPair(CInstance* hit, CInstance* query) {
    if (hit == query || hit->collisionPassStamp == g_CollisionPassCount) return true;
    if (PairHasEvent(query, hit)) PushPair(query, hit);
    return true;
}

namespace {

void DispatchPair(const CollisionPair& p, VMEventEntry* entry) {
    CInstance* a = p.query;
    CInstance* b = p.hit;
    if (!Collision_Instance(a, b, false)) return;
    if ((a->m_Instflags | b->m_Instflags) & INSTFLAG_DEACTIVATED) return;
    if (ObjFlags(b) & OBJ_COLLISION) InstanceList_MoveToFront(&g_CollisionEventList, b);
    RunPairEvents(a, b, false, entry);
}

}  // namespace

void Collision_DispatchPair(const CollisionPair& p) { DispatchPair(p, nullptr); }

namespace {

// The pass takes its queries off the event list first, then searches the
// index for all of them (several descents side by side, each query's hits
// in its own search order), then gathers their pairs in query order, the
// hit instances' fields requested a couple of queries ahead. Searching reads
// neither the pass stamps nor anything the gathering changes, so this gives
// the pairs of a search-and-gather per query, in the same order.
constexpr int32_t kQueriesAhead = 2;

// Kept for the process, like the pair array (never torn down at exit).
KN_STARTUP_WRITTEN CollisionTree::HitBuffer& s_hits = *new CollisionTree::HitBuffer;
// The pass's queries, their rectangles and where their hits end in s_hits.
CInstance** s_queries = nullptr;
CollisionRect* s_queryRects = nullptr;
int32_t* s_queryEnds = nullptr;
int32_t s_queryCapacity = 0;

void PushQuery(int32_t at, CInstance* q) {
    if (at == s_queryCapacity) {
        const int32_t cap = 2 * (s_queryCapacity > 64 ? s_queryCapacity : 64);
        s_queries = (CInstance**)KN_REALLOC(s_queries, sizeof(CInstance*) * (size_t)cap);
        s_queryRects = (CollisionRect*)KN_REALLOC(s_queryRects, sizeof(CollisionRect) * (size_t)cap);
        s_queryEnds = (int32_t*)KN_REALLOC(s_queryEnds, sizeof(int32_t) * (size_t)cap);
        s_queryCapacity = cap;
    }
    s_queries[at] = q;
    s_queryRects[at] = Collision_BoxRect(q->i_bbox);
}

// Room in the pair array for n more pairs, grown as PushPair grows it.
void ReservePairs(int32_t n) {
    while (s_pairCapacity - s_pairCount < n) {
        const int32_t cap = 2 * (s_pairCapacity > 32 ? s_pairCapacity : 32);
        s_pairs = (CollisionPair*)KN_REALLOC(s_pairs, sizeof(CollisionPair) * (size_t)cap);
        s_pairCapacity = cap;
    }
}

// Collision_GatherPair for each hit of q, in order. Where the answers for
// q's object are all known, each hit is written to the next pair slot and
// kept or not by its conditions alone, with no branch on them.
void GatherHits(CInstance* q, CInstance* const* hits, int32_t n) {
    const int32_t objects = s_pairAnswersSide, a = q->i_objectindex;
    if ((uint32_t)a >= (uint32_t)objects || objects != Object_Count()) {
        for (int32_t i = 0; i < n; ++i) Collision_GatherPair(hits[i], q);
        return;
    }
    const int8_t* row = &s_pairAnswers[(size_t)a * (size_t)objects];
    ReservePairs(n);
    const int32_t pass = g_CollisionPassCount;
    for (int32_t i = 0; i < n; ++i) {
        CInstance* h = hits[i];
        const int32_t b = h->i_objectindex;
        if ((uint32_t)b >= (uint32_t)objects || row[b] < 0) {
            Collision_GatherPair(h, q);  // answer not known yet: asks and remembers
            continue;
        }
        s_pairs[s_pairCount] = CollisionPair{q, h};
        s_pairCount += (int32_t)((h != q) & (h->collisionPassStamp != pass) & (row[b] != 0));
    }
}

void GatherQuery(CInstance* q, int32_t begin, int32_t end, InstanceList* keep) {
    GatherHits(q, s_hits.items + begin, end - begin);
    if (q->m_Instflags & INSTFLAG_PRECISE) {
        int32_t frames = 0;
        ShapeFrames(q, &frames);
        if (frames >= 2) InstanceList_MoveToFront(keep, q);
    }
    q->collisionPassStamp = g_CollisionPassCount;
}

// The fields the shape test of a pair reads first.
void PrefetchShapeFields(const CInstance* inst) {
    Prefetch(&inst->m_Instflags);
    Prefetch(&inst->i_bbox);
    Prefetch(&inst->i_maskindex);
}

}  // namespace

void HandleCollision() {
    ProfileStageScope stage(kStageHandleCollision);
    s_pairCount = 0;
    if (g_CollisionTree) {
        Collision_UpdateDirty();
        InstanceList keep;
        InstanceList_Init(&keep, EventNodeOffset());
        CollisionTree* t = g_CollisionTree;
        int32_t queries = 0;
        while (CInstance* q = InstanceList_PopFront(&g_CollisionEventList)) {
            InstanceListNode* next = g_CollisionEventList.head.next;
            if (next != &g_CollisionEventList.head) {
                const char* n = reinterpret_cast<const char*>(next) - EventNodeOffset();
                PrefetchShapeFields(reinterpret_cast<const CInstance*>(n));
            }
            if (q->IsSkipped()) continue;
            PushQuery(queries++, q);
        }
        s_hits.count = 0;
        t->SearchCollectMany(s_queryRects, queries, s_hits, s_queryEnds);
        // The first four hits of a query (a query rarely has more), repeating
        // the last when fewer: a fixed count, no branch per hit.
        auto prefetchHits = [](int32_t k) {
            const int32_t begin = k > 0 ? s_queryEnds[k - 1] : 0, n = s_queryEnds[k] - begin;
            if (n <= 0) return;
            for (int32_t j = 0; j < 4; ++j) {
                const CInstance* h = s_hits.items[begin + (j < n ? j : n - 1)];
                Prefetch(&h->collisionPassStamp);
                Prefetch(&h->i_objectindex);
            }
        };
        for (int32_t k = 0; k < kQueriesAhead && k < queries; ++k) prefetchHits(k);
        for (int32_t k = 0; k < queries; ++k) {
            if (k + kQueriesAhead < queries) prefetchHits(k + kQueriesAhead);
            GatherQuery(s_queries[k], k > 0 ? s_queryEnds[k - 1] : 0, s_queryEnds[k], &keep);
        }
        ++g_CollisionPassCount;
        InstanceList_Clear(&g_CollisionEventList);
        while (CInstance* k = InstanceList_PopFront(&keep)) InstanceList_MoveToFront(&g_CollisionEventList, k);
        // Events may destroy or move instances: the pairs hold instances the
        // room frees only at its clean-up, after this stage.
        // One interpreter context serves the events of all the pairs; it is
        // let go before the managed pass.
        constexpr int32_t kPairsAhead = 4;
        VMEventEntry entry;
        for (int32_t i = 0; i < s_pairCount; ++i) {
            if (i + kPairsAhead < s_pairCount) {
                PrefetchShapeFields(s_pairs[i + kPairsAhead].query);
                PrefetchShapeFields(s_pairs[i + kPairsAhead].hit);
            }
            DispatchPair(s_pairs[i], &entry);
        }
    }
    if (g_RollbackManagedMode) ManagedPass();
}

int32_t Collision_PairCount() { return s_pairCount; }
const CollisionPair* Collision_Pairs() { return s_pairs; }
