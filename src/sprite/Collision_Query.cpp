// Collision and position queries: scans of the room's or an object's list,
// index searches for rectangles and lines, and the lazy filling of the index.
#include "sprite/Collision_Query.h"

#include "core/Console.h"
#include "core/ObjectBase.h"
#include "sprite/Collision_Tree.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "instance/Instance_Services.h"
#include "game/Object_Class.h"

// Answers which instances touch a point, ellipse, rectangle or line, by walking an instance list
// or by searching the collision tree. Point, ellipse and position queries go through Scan;
// rectangle and line queries first call Collision_EnsureTreeForObject, which may fill the tree and
// whose result picks Scan, IndexQuery or an immediate null. Both routes apply the same shape test
// and share one contract: without a list the first hit is returned, with a list the hits are
// appended and the result is null. Tree searches depend on pending box changes being applied
// first, which IndexQuery does.
int32_t g_CollisionQueryTarget = -1;

namespace {

bool RoomExists() { return g_InstanceServices.roomExists && g_InstanceServices.roomExists(); }
CInstance* FirstActive() { return g_InstanceServices.roomFirstActive ? g_InstanceServices.roomFirstActive() : nullptr; }

// The scan: an id, all active instances or an object's with-descendants
// list; test answers whether a candidate is a hit.
template <class Test>
CInstance* Scan(CInstance* self, int32_t target, bool notme, CollisionHitList* list, Test&& test) {
    if (!RoomExists()) return nullptr;
    auto visit = [&](CInstance* c) -> bool {  // true: stop with c
        if (notme && c == self) return false;
        if (c->IsSkipped() || !test(c)) return false;
        // With a list, a hit is stored and the walk goes on, so callers must read the list and not
        // the null result.
        if (!list) return true;
        list->push_back(c);
        return false;
    };
    // Values above 99999 are instance ids and lower non-negative ones are object indexes: 100000
    // is looked up as an id, 99999 as an object.
    if (target > 99999) {
        if (notme && self && target == self->i_id) return nullptr;
        CInstance* c = InstanceMap_Find(target);
        return c && visit(c) ? c : nullptr;
    }
    if (target == -3) {
        for (CInstance* c = FirstActive(); c; c = c->roomNext)
            if (visit(c)) return c;
        return nullptr;
    }
    // Negative targets other than -3 end here with no object, hence no hit.
    CObject* o = target >= 0 ? Object_Get(target) : nullptr;
    if (!o) return nullptr;
    // The recursive list also holds instances of descendant objects, so a parent as target finds
    // its children.
    for (ObjectInstanceNode* n = o->m_instancesRecursive.head; n; n = n->next)
        if (visit(n->inst)) return n->inst;
    return nullptr;
}

void InsertIfShaped(CInstance* inst) {
    // The mask includes INSTFLAG_IN_TREE, which Collision_InsertForQuery sets, so an instance
    // already indexed is not inserted a second time.
    if (inst->m_Instflags & g_TreeExclusionMask) return;
    if (!Instance_ShapeSprite(inst)) return;
    Collision_InsertForQuery(inst);
}

}  // namespace

// The index visitors' target filter; the console line reads differently for
// the placement tests.
bool Collision_TargetMatches(const CInstance* c, int32_t target, const char* negativeNote) {
    if (target == -3) return true;
    if (target > 99999) return c->i_id == target;
    if (target < 0) {
        if (negativeNote) g_pConsole->Output("%s\n", negativeNote);
        return false;
    }
    // The exact index is compared first; the ancestry check runs only for instances of other
    // objects.
    return c->i_objectindex == target || (c->object && c->object->IsDescendantOf(target));
}

int32_t Collision_EnsureTreeForObject(int32_t target, CObject** object) {
    CObject* o = target >= 0 ? Object_Get(target) : nullptr;
    // Cleared up front, so the caller gets an object only when the target resolved to one and no
    // earlier return was taken.
    if (object) *object = nullptr;
    if (g_RollbackManagedMode && (target > 99999 || (o && (o->m_flags & OBJ_MANAGED)))) return 2;
    if (target > 99999) return 2;
    if (target == -3) {
        // The fill for all instances runs once; while the flag stays set,
        // Collision_UpdateInstanceInTree also accepts instances whose objects carry neither tree
        // flag.
        if (g_CollisionAllInTree) return 1;
        g_CollisionAllInTree = true;
        for (int32_t i = 0; i < Object_Count(); ++i) {
            CObject* d = Object_Get(i);
            // Instances of objects with either flag are already queued by Collision_MarkDirty when
            // they change, so they need no fill here.
            if (!d || (d->m_flags & (OBJ_COLLISION | OBJ_IN_COLLISION_TREE))) continue;
            d->m_flags |= OBJ_IN_COLLISION_TREE;
            // Walks the object's own instances, not the recursive list, because the outer loop
            // reaches each descendant object by itself.
            if (d->m_instancesRecursive.count > 0 && d->m_instances.count > 0)
                for (ObjectInstanceNode* n = d->m_instances.head; n; n = n->next) InsertIfShaped(n->inst);
        }
        return 1;
    }
    if (!o) return -1;
    if (object) *object = o;
    const int32_t count = o->m_instancesRecursive.count;
    if (count == 0) return -1;
    // Few instances are cheaper to test directly than through the tree: with a root level of 3,
    // two instances are scanned and three use the index.
    if (count < Collision_Tree()->m_root->level) return 2;
    if ((o->m_flags & (OBJ_COLLISION | OBJ_IN_COLLISION_TREE)) || g_CollisionAllInTree) return 1;
    o->MarkInCollisionTree();
    for (ObjectInstanceNode* n = o->m_instancesRecursive.head; n; n = n->next)
        if (!(n->inst->m_Instflags & g_TreeExclusionMask)) Collision_InsertForQuery(n->inst);
    return 1;
}

namespace {

// The index form of a shape query: candidates from the tree, filtered and
// tested; search(visit) runs the tree search.
template <class Search, class Test>
CInstance* IndexQuery(CInstance* self, int32_t target, bool notme, CollisionHitList* list, Search&& search,
                      Test&& test) {
    // Must come before the search: instances moved since the last update would otherwise be looked
    // up by their old boxes.
    Collision_UpdateDirty();
    g_CollisionQueryTarget = target;
    if (notme && self && target == self->i_id) return nullptr;
    CInstance* found = nullptr;
    // The return value is the reverse of Scan's visit: true continues the search, false stops it.
    search([&](CInstance* c) {
        // The kind test is written out: a candidate is never null, and
        // IsInstanceObject's null test makes the compiler inline the tree
        // search differently.
        if (Collision_SkipVisit() || c->m_objectKind != OBJECT_KIND_INSTANCE || c->IsSkipped()) return true;
        // The tree mixes instances of many objects, so candidates inside the area still have to be
        // matched against the target.
        if (!Collision_TargetMatches(c, target, "not sure if this should happen")) return true;
        if (notme && c == self) return true;
        if (!test(c)) return true;
        if (list) {
            list->push_back(c);
            return true;
        }
        found = c;
        return false;
    });
    return found;
}

}  // namespace

CInstance* Command_CollisionPoint(CInstance* self, int32_t target, bool precise, bool notme, CollisionHitList* list,
                                  float x, float y) {
    return Scan(self, target, notme, list, [&](CInstance* c) { return Instance_CollisionPoint(c, precise, x, y); });
}

CInstance* Command_CollisionEllipse(CInstance* self, int32_t target, bool precise, bool notme, CollisionHitList* list,
                                    float x1, float y1, float x2, float y2) {
    return Scan(self, target, notme, list,
                [&](CInstance* c) { return Instance_CollisionEllipse(c, precise, x1, y1, x2, y2); });
}

CInstance* Command_CollisionRectangle(CInstance* self, int32_t target, bool precise, bool notme,
                                      CollisionHitList* list, float x1, float y1, float x2, float y2) {
    if (!RoomExists()) return nullptr;
    auto test = [&](CInstance* c) { return Instance_CollisionRectangle(c, precise, x1, y1, x2, y2); };
    // Runs before the search because it may insert the target's instances into the tree.
    const int32_t how = Collision_EnsureTreeForObject(target, nullptr);
    if (how < 0) return nullptr;
    if (how == 2) return Scan(self, target, notme, list, test);
    const float b[4] = {x1, y1, x2, y2};
    return IndexQuery(
        self, target, notme, list,
        [&](auto&& visit) {
            int32_t hits = 0;
            CollisionTree* t = Collision_Tree();
            t->SearchWith(t->m_root, Collision_BoxRect(b), hits, visit);
        },
        test);
}

CInstance* Command_CollisionLine(CInstance* self, int32_t target, bool precise, bool notme, CollisionHitList* list,
                                 float x1, float y1, float x2, float y2) {
    if (!RoomExists()) return nullptr;
    auto test = [&](CInstance* c) { return Instance_CollisionLine(c, precise, x1, y1, x2, y2); };
    const int32_t how = Collision_EnsureTreeForObject(target, nullptr);
    if (how < 0) return nullptr;
    if (how == 2) return Scan(self, target, notme, list, test);
    // The tree search gets the line from its left end, so the x extent is never negative: (10,5)
    // to (2,9) becomes start (2,9) with extent (8,-4). The shape test keeps the caller's
    // endpoints.
    const CollisionTree::Line line = x1 >= x2 ? CollisionTree::Line{x2, y2, x1 - x2, y1 - y2}
                                              : CollisionTree::Line{x1, y1, x2 - x1, y2 - y1};
    return IndexQuery(
        self, target, notme, list,
        [&](auto&& visit) {
            int32_t hits = 0;
            CollisionTree* t = Collision_Tree();
            t->SearchLineWith(t->m_root, line, hits,
                              [&](CInstance* c, const CollisionTree::Line&, int32_t, const CollisionTree::Clip&) {
                                  return visit(c);
                              });
        },
        test);
}

CInstance* Command_InstancePosition(int32_t target, CollisionHitList* list, float x, float y) {
    // With no self and notme false nothing is left out, and the point test is precise.
    return Scan(nullptr, target, false, list, [&](CInstance* c) { return Instance_CollisionPoint(c, true, x, y); });
}

void Collision_ExcludeManaged() {
    g_TreeExclusionMask |= INSTFLAG_MANAGED;
    // A new mask does not remove entries already in the tree, so it is rebuilt. Passing false
    // keeps each object's OBJ_IN_COLLISION_TREE flag, so objects filled by earlier queries still
    // count as indexed.
    Collision_RebuildTree(false);
}

void Collision_IncludeManaged() {
    // Clears only the managed bit; the destroyed, deactivated and in-tree exclusions stay in
    // force.
    g_TreeExclusionMask &= ~INSTFLAG_MANAGED;
    Collision_RebuildTree(false);
}
