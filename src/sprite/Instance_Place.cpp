// Placement tests (self moved to a probe position and tested against a
// target, against everything, or against solid instances) and the move
// commands that step self by those tests.
#include <climits>
#include <cmath>

#include "core/Error_Raise.h"
#include "core/Console.h"
#include "core/ObjectBase.h"
#include "sprite/Collision_Query.h"
#include "sprite/Collision_Tree.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "instance/Instance_Services.h"
#include "game/Object_Class.h"

namespace {

// Answers whether self could stand at a given position, and moves it by those answers. The
// placement tests put self at the probe position for real, test its shape against candidates and
// then put it back, so a return added between the two moves would leave self displaced. Candidates
// come from a search of the spatial index or, when that does not serve the target, from a walk
// over instance lists. The contact, outside and bounce moves go through Command_PlaceTest, which
// chooses between everything and solid instances as obstacles.
constexpr const char* kNotInstance = "current self is not an instance";

bool RoomExists() { return g_InstanceServices.roomExists && g_InstanceServices.roomExists(); }

// Searches the index with self's box; visit answers false to stop. The
// visitors test a candidate's kind written out: a candidate is never null,
// and IsInstanceObject's null test makes the compiler inline the tree
// search differently.
template <class F>
void SearchAroundSelf(CInstance* self, F&& visit) {
    // The search uses i_bbox as it stands, so the caller must move self and recompute its box
    // first; a stale box would collect candidates around the old place.
    CollisionTree* t = Collision_Tree();
    int32_t hits = 0;
    t->SearchWith(t->m_root, Collision_BoxRect(self->i_bbox), hits, visit);
}

// Walks the instances of a scan target (an id or an object's list; all
// instances for -3); visit answers false to stop.
template <class F>
void ScanTarget(int32_t target, F&& visit) {
    // Values from 100000 up are instance ids, so at most one instance is visited. Below that, -3
    // walks the active instances, 0 and up looks up an object, and other negative values visit
    // nothing.
    if (target > 99999) {
        if (CInstance* c = InstanceMap_Find(target)) visit(c);
        return;
    }
    if (target == -3) {
        for (CInstance* c = g_InstanceServices.roomFirstActive ? g_InstanceServices.roomFirstActive() : nullptr; c;
             c = c->roomNext)
            if (!visit(c)) return;
        return;
    }
    CObject* o = target >= 0 ? Object_Get(target) : nullptr;
    if (!o) return;
    // The next link is read after the visit, so a visitor must not unlink or free the current
    // node.
    for (ObjectInstanceNode* n = o->m_instancesRecursive.head; n; n = n->next)
        if (!visit(n->inst)) return;
}

// The unit step of a direction in degrees (y grows downwards).
void UnitStep(float direction, float* sx, float* sy) {
    // With y growing downwards the sine is negated: 90 degrees gives about (0, -1), one pixel up.
    const float a = direction * 3.1415927f / 180.0f;
    *sx = std::cos(a);
    *sy = -std::sin(a);
}

// lrint of a maximum distance, with 0 or less meaning 1000 steps; NaN moves
// nothing and distances past the 32-bit range are capped.
long StepCount(float maxDistance) {
    // NaN has to be caught first: it fails both comparisons below and would reach lrint, whose
    // result for it is unspecified.
    if (std::isnan(maxDistance)) return 0;
    if (maxDistance <= 0) return 1000;
    if (maxDistance >= 2147483647.0f) return LONG_MAX > INT_MAX ? INT_MAX : LONG_MAX;
    // Rounds to nearest, ties to even in the default mode: 4.6 gives 5 steps, 2.5 gives 2, and 0.4
    // gives 0, which moves nothing.
    return std::lrint(maxDistance);
}

// The steps and unit step of contact and outside; false (after the error for
// a non-instance) when nothing can move.
bool StepPlan(CInstance* self, float direction, float maxDistance, long* steps, float* dx, float* dy) {
    if (!IsInstanceObject(self)) {
        Error_Raise(kNotInstance);
        return false;
    }
    *steps = StepCount(maxDistance);
    UnitStep(direction, dx, dy);
    // An infinite or NaN direction turns the cosine and sine into NaN; refusing it here keeps NaN
    // out of self's position.
    return std::isfinite(*dx) && std::isfinite(*dy);
}

}  // namespace

// Without a list the first hit ends the search and is returned. With a list each hit is appended
// and the search runs on, so the result stays null and the caller must read the list.
CInstance* Command_InstancePlace(CInstance* self, int32_t target, CollisionHitList* list, float x, float y) {
    if (!RoomExists()) return nullptr;
    if (!IsInstanceObject(self)) {
        Error_Raise(kNotInstance);
        return nullptr;
    }
    // Negative means there is nothing to test, 1 that the index can be searched, and other values
    // that the target is scanned instance by instance.
    const int32_t how = Collision_EnsureTreeForObject(target, nullptr);
    if (how < 0) return nullptr;
    const float sx = self->i_x, sy = self->i_y;
    CInstance* found = nullptr;
    if (how == 1) {
        Collision_UpdateDirty();
        // Self's box is brought up to date at its real position before it is copied, so the copy
        // put back at the end fits that position.
        if (self->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(self, true);
        const float box[4] = {self->i_bbox[0], self->i_bbox[1], self->i_bbox[2], self->i_bbox[3]};
        self->SetPosition(x, y);
        // Passing false leaves the index alone: only the box follows self to the probe, so copying
        // the saved box back is enough afterwards.
        if (self->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(self, false);
        g_CollisionQueryTarget = target;
        SearchAroundSelf(self, [&](CInstance* c) {
            if (c == self || c->m_objectKind != OBJECT_KIND_INSTANCE || c->IsSkipped()) return true;
            if (!Collision_TargetMatches(c, target, "Not sure if this should happen")) return true;
            if (!Collision_Instance(c, self, false)) return true;
            if (list) {
                list->push_back(c);
                return true;
            }
            found = c;
            return false;
        });
        self->SetPosition(sx, sy);
        for (int k = 0; k < 4; ++k) self->i_bbox[k] = box[k];
        return found;
    }
    // The scan needs no box of self beforehand, because it passes true to Collision_Instance and
    // has the boxes refreshed there.
    self->SetPosition(x, y);
    ScanTarget(target, [&](CInstance* c) {
        if (c == self || c->IsSkipped() || !Collision_Instance(c, self, true)) return true;
        if (list) {
            list->push_back(c);
            return true;
        }
        found = c;
        return false;
    });
    self->SetPosition(sx, sy);
    return found;
}

bool Command_PlaceMeeting(CInstance* self, int32_t target, float x, float y) {
    // Checked here as well because Command_InstancePlace looks for a room first and would return
    // without the error when there is none.
    if (!IsInstanceObject(self)) {
        Error_Raise(kNotInstance);
        return false;
    }
    return Command_InstancePlace(self, target, nullptr, x, y) != nullptr;
}

// When no test can be made (no room, self not an instance, nothing to test against) the place
// counts as empty. Otherwise the first hit settles the answer.
bool Command_PlaceEmpty(CInstance* self, int32_t target, float x, float y) {
    if (!RoomExists()) return true;
    if (!IsInstanceObject(self)) {
        Error_Raise(kNotInstance);
        return true;
    }
    const int32_t how = Collision_EnsureTreeForObject(target, nullptr);
    if (how < 0) return true;
    const float sx = self->i_x, sy = self->i_y;
    bool empty = true;
    if (how == 1) {
        Collision_UpdateDirty();
        self->SetPosition(x, y);
        if (self->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(self, true);
        SearchAroundSelf(self, [&](CInstance* c) {
            if (c->i_id == self->i_id || c->m_objectKind != OBJECT_KIND_INSTANCE || c->IsSkipped()) return true;
            if (!Collision_TargetMatches(c, target, nullptr)) return true;
            if (!Collision_Instance(c, self, false)) return true;
            empty = false;
            return false;
        });
    } else {
        self->SetPosition(x, y);
        ScanTarget(target, [&](CInstance* c) {
            if (c == self || c->IsSkipped() || !Collision_Instance(c, self, true)) return true;
            empty = false;
            return false;
        });
    }
    self->SetPosition(sx, sy);
    return empty;
}

bool Command_PlaceFree(CInstance* self, float x, float y) {
    // The index does not hold managed instances in this mode, so the active instances are walked
    // and filtered by the solid flag.
    if (g_RollbackManagedMode) {
        if (!self || !RoomExists()) return true;
        const float sx = self->i_x, sy = self->i_y;
        self->SetPosition(x, y);
        bool free = true;
        ScanTarget(-3, [&](CInstance* c) {
            if (!(c->m_Instflags & INSTFLAG_SOLID) || c->IsSkipped() || !Collision_Instance(c, self, true)) return true;
            free = false;
            return false;
        });
        self->SetPosition(sx, sy);
        return free;
    }
    if (!IsInstanceObject(self)) {
        Error_Raise(kNotInstance);
        return true;
    }
    if (!RoomExists()) return true;
    Collision_UpdateDirty();
    const float sx = self->i_x, sy = self->i_y;
    self->SetPosition(x, y);
    if (self->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(self, true);
    bool free = true;
    SearchAroundSelf(self, [&](CInstance* c) {
        // The flag and id checks come before the shape test, which is the costly part.
        if (c->IsSkipped() || c->m_objectKind != OBJECT_KIND_INSTANCE || !(c->m_Instflags & INSTFLAG_SOLID) ||
            c->i_id == self->i_id)
            return true;
        if (!Collision_Instance(c, self, false)) return true;
        free = false;
        return false;
    });
    self->SetPosition(sx, sy);
    return free;
}

bool Command_PlaceTest(CInstance* self, bool all, float x, float y) {
    return all ? Command_PlaceEmpty(self, -3, x, y) : Command_PlaceFree(self, x, y);
}

void Command_MoveSnap(CInstance* self, float hsnap, float vsnap) {
    if (!IsInstanceObject(self)) {
        Error_Raise(kNotInstance);
        return;
    }
    float x = self->i_x, y = self->i_y;
    // Ties go to the even multiple in the default rounding mode: with a snap of 16, both 24 (1.5)
    // and 40 (2.5) become 32. A snap of 0 or less leaves that axis alone.
    if (hsnap > 0) x = (float)std::nearbyint(x / hsnap) * hsnap;
    if (vsnap > 0) y = (float)std::nearbyint(y / vsnap) * vsnap;
    self->SetPosition(x, y);
}

void Command_MoveTowardsPoint(CInstance* self, float x, float y, float speed) {
    if (!IsInstanceObject(self)) {
        Error_Raise(kNotInstance);
        return;
    }
    // The offset to the point only supplies the heading; SetSpeed must come last, or the distance
    // would remain as the speed.
    self->SetHSpeed(x - self->i_x);
    self->SetVSpeed(y - self->i_y);
    self->SetSpeed(speed);
}

void Command_MoveContact(CInstance* self, bool all, float direction, float maxDistance) {
    long steps;
    float dx, dy;
    if (!StepPlan(self, direction, maxDistance, &steps, &dx, &dy)) return;
    // Self has to start in a free place; if it already overlaps, it stays where it is.
    if (!Command_PlaceTest(self, all, self->i_x, self->i_y) || steps <= 0) return;
    for (long i = 0; i < steps; ++i) {
        const float nx = self->i_x + dx, ny = self->i_y + dy;
        // A step too small to change a huge coordinate can never get further.
        if (nx == self->i_x && ny == self->i_y) return;
        // The position is stored only after its test passed, so self ends on the last free step:
        // if the fourth step is blocked, it has moved three.
        if (!Command_PlaceTest(self, all, nx, ny)) return;
        self->SetPosition(nx, ny);
    }
}

void Command_MoveOutside(CInstance* self, bool all, float direction, float maxDistance) {
    long steps;
    float dx, dy;
    if (!StepPlan(self, direction, maxDistance, &steps, &dx, &dy)) return;
    // The test precedes each step, so a free start moves nothing. No test follows the last allowed
    // step, so self may still overlap when the steps run out.
    for (long moves = 0; moves < steps && !Command_PlaceTest(self, all, self->i_x, self->i_y); ++moves) {
        const float nx = self->i_x + dx, ny = self->i_y + dy;
        if (nx == self->i_x && ny == self->i_y) return;
        self->SetPosition(nx, ny);
    }
}

void Command_MoveBounce(CInstance* self, bool precise, bool all) {
    if (!IsInstanceObject(self)) {
        Error_Raise(kNotInstance);
        return;
    }
    bool bounced = false;
    if (!Command_PlaceTest(self, all, self->i_x, self->i_y)) {
        // An overlapping self is first taken back to its previous position, and the probes below
        // start from there.
        self->SetPosition(self->i_xprevious, self->i_yprevious);
        bounced = true;
    }
    const float x = self->i_x, y = self->i_y;
    if (!precise) {
        const float hs = self->i_hspeed, vs = self->i_vspeed;
        const bool h = Command_PlaceTest(self, all, x + hs, y);
        const bool v = Command_PlaceTest(self, all, x, y + vs);
        const bool hv = Command_PlaceTest(self, all, x + hs, y + vs);
        // Both components turn when both axes are blocked, or when each is free alone but the
        // diagonal is not, as when hitting an outer corner. Otherwise only the blocked axis turns.
        if ((!h && !v) || (h && v && !hv)) {
            self->SetHSpeed(-self->i_hspeed);
            self->SetVSpeed(-self->i_vspeed);
        } else if (!h) {
            self->SetHSpeed(-self->i_hspeed);
        } else if (!v) {
            self->SetVSpeed(-self->i_vspeed);
        }
        return;
    }
    // Rounded to the 10 degree grid of the probes: 37 becomes 40.
    const float d = (float)std::nearbyint(self->i_direction / 10.0f) * 10.0f;
    const float speed = self->i_speed;
    auto freeAt = [&](float angle) {
        const float a = angle * 3.1415927f / 180.0f;
        return Command_PlaceTest(self, all, x + std::cos(a) * speed, y - std::sin(a) * speed);
    };
    float a = d, b = d;
    // Looks for the first free heading on one side of d, the next loop on the other. If none of
    // the 35 is free, a and b end at d - 350 and d + 350, and the formula below gives d + 180,
    // straight back.
    for (int k = 1; k <= 35; ++k) {
        a = d - 10.0f * k;
        if (freeAt(a)) break;
        bounced = true;
    }
    for (int k = 1; k <= 35; ++k) {
        b = d + 10.0f * k;
        if (freeAt(b)) break;
        bounced = true;
    }
    // The middle of a and b points into the obstacle, and the heading is mirrored about it. Moving
    // at 30 into a vertical wall on the right, a is -90 and b is 90, which gives 150.
    if (bounced) self->SetDirection(a + b + 180.0f - d);
}
