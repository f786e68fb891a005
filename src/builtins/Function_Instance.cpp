// The instance builtins: thin layers over the instance-id map, the room's
// active and deactivated lists, the target iterator and the run loop's
// create, destroy and change commands. Also the two cached instance lists the
// activation builtins walk, and the destruction shared with the layer code
// and the rollback driver.
#include "builtins/Function_Instance.h"

#include <cstring>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "instance/Instance.h"
#include "instance/InstanceIterator.h"
#include "sprite/Instance_Collision.h"
#include "instance/Instance_Query.h"
#include "instance/Instance_Services.h"
#include "room/Room_Class.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "vm/Variable_Access.h"

namespace {

// Set on a copied instance once its create events have run.
constexpr uint32_t kFlagCreated = 0x4;
// Taken together so that a test can ask for deactivated and nothing else; see IsDeactivatedOnly.
constexpr uint32_t kStateMask = INSTFLAG_DESTROYED | INSTFLAG_DEACTIVATED | INSTFLAG_DESTROY_PENDING;

// ---------------------------------------------------------------------------
// Cached lists.

struct CachedList {
    CachedInstanceList list;
    // What the list was built from: a list built for another room, or
    // before instances joined or left the room's list, is stale even when
    // no changed flag says so.
    const CRoom* room = nullptr;
    // Starts at -1, which no real list count equals.
    int32_t activeCount = -1, deactivatedCount = -1;
    bool valid = false;

    // Doubles the storage when it is full, from 32 to 64 and so on. The old items are copied
    // before their block is freed, so a pointer to items taken earlier is no longer valid after a
    // push.
    void Push(CInstance* inst) {
        if (list.count == list.capacity) {
            const int32_t cap = list.capacity ? list.capacity * 2 : 32;
            auto* items = static_cast<CInstance**>(KN_ALLOC(sizeof(CInstance*) * (size_t)cap));
            if (list.count) std::memcpy(items, list.items, sizeof(CInstance*) * (size_t)list.count);
            KN_FREE(list.items);
            list.items = items;
            list.capacity = cap;
        }
        list.items[list.count++] = inst;
    }
    // Compares the room and both list lengths with those noted by Stamp. With no room at all, a
    // list stamped for no room still counts as fresh.
    bool Stale() const {
        if (!valid || room != g_CurrentRoom) return true;
        return g_CurrentRoom &&
               (activeCount != g_CurrentRoom->activeList.count || deactivatedCount != g_CurrentRoom->deactivatedList.count);
    }
    void Stamp() {
        room = g_CurrentRoom;
        activeCount = g_CurrentRoom ? g_CurrentRoom->activeList.count : -1;
        deactivatedCount = g_CurrentRoom ? g_CurrentRoom->deactivatedList.count : -1;
        valid = true;
    }
    // The reset also clears valid, so the next request rebuilds the list from nothing instead of
    // using the freed items.
    void Free() {
        KN_FREE(list.items);
        *this = CachedList();
    }
};

// One shared list of each kind. The references handed out point into these, so their contents
// change with the next rebuild.
CachedList s_active, s_deactivated;

// False for an instance that is also destroyed or waiting to be destroyed, which keeps the
// activation builtins from bringing it back.
bool IsDeactivatedOnly(const CInstance* i) { return (i->m_Instflags & kStateMask) == INSTFLAG_DEACTIVATED; }

// The region of the last region builtin.
struct Region {
    float left = 0, top = 0, right = 0, bottom = 0;
    bool inside = false;
};
// Kept here because the visitors of the region builtins capture nothing and read it directly.
Region s_region;

// Arguments 2 and 3 are a width and a height: left 100 with width 50 gives right 150. The fifth
// argument chooses whether the region builtins act on instances inside or outside.
void SetRegion(const RValue* args) {
    s_region.left = Arg_GetFloat(args, 0);
    s_region.top = Arg_GetFloat(args, 1);
    s_region.right = s_region.left + Arg_GetFloat(args, 2);
    s_region.bottom = s_region.top + Arg_GetFloat(args, 3);
    s_region.inside = Arg_GetBool(args, 4);
}

// Whether the instance's box lies wholly outside the region (touching is
// not outside).
bool BoxOutside(CInstance* i) {
    // The stored box may be out of date after a move, so it is recomputed before it is compared.
    if (i->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(i, true);
    // The box is ordered left, top, right, bottom. A box whose right edge is 100 still touches a
    // region whose left edge is 100, and so is not outside.
    const float* b = i->i_bbox;
    return b[0] > s_region.right || s_region.top > b[3] || b[1] > s_region.bottom || s_region.left > b[2];
}

bool ObjectIsManaged(const CInstance* i) { return i->object && (i->object->m_flags & OBJ_MANAGED); }

// Wraps the id in an instance reference. Without an instance the reference holds noneId, so
// callers pick which number means none.
void ResultInstance(RValue& result, const CInstance* inst, int32_t noneId = -4) {
    RValue_InitRef(&result, REFTYPE_INSTANCE, inst ? inst->i_id : noneId);
}

// ---------------------------------------------------------------------------
// Handlers.

void F_InstanceFind(RValue& result, CInstance* self, CInstance* other, int32_t, RValue* args) {
    const int32_t target = Arg_GetInt32(args, 0);
    int32_t n = Arg_GetInt32(args, 1);
    // The answer for a negative n or one past the last match; a hit replaces this plain number
    // with a reference.
    RValue_InitReal(&result, -4);
    if (n < 0) return;
    InstanceIterator it;
    InstanceIterator::Begin(&it, target, self, other, false);
    for (CInstance* i; (i = InstanceIterator::CurrentInstance(&it)) != nullptr; InstanceIterator::Next(&it)) {
        if (i->IsSkipped()) continue;
        // Counts down over the instances that are not skipped, so n = 2 answers the third one.
        if (n-- == 0) {
            ResultInstance(result, i);
            return;
        }
    }
}

// Answers 1 as soon as one matching instance is not skipped. An object whose instances are all
// skipped therefore counts as not existing.
void F_InstanceExists(RValue& result, CInstance* self, CInstance* other, int32_t, RValue* args) {
    RValue_InitReal(&result, 0);
    const uint32_t k = args[0].Kind();
    // Answered before the argument is converted to a number, as neither kind can name an instance.
    if (k == VALUE_ARRAY || k == VALUE_UNDEFINED) return;
    if (k == VALUE_REF) {
        const int32_t type = RValue_RefType(&args[0]);
        // A reference to something else, such as another resource type, must not match an instance
        // or object that happens to have the same number.
        if (type != REFTYPE_INSTANCE && type != REFTYPE_OBJECT) return;
    }
    InstanceIterator it;
    InstanceIterator::Begin(&it, Arg_GetInt32(args, 0), self, other, false);
    for (CInstance* i; (i = InstanceIterator::CurrentInstance(&it)) != nullptr; InstanceIterator::Next(&it)) {
        if (!i->IsSkipped()) {
            RValue_InitReal(&result, 1);
            return;
        }
    }
}

void F_InstanceNumber(RValue& result, CInstance* self, CInstance* other, int32_t, RValue* args) {
    const int32_t target = Arg_GetInt32(args, 0);
    // -1 is self and -2 is other. They are settled here from the calling instances, and the answer
    // is 1 or 0; other targets are counted by the command.
    if (target == -1 || target == -2) {
        CInstance* i = target == -1 ? self : other;
        RValue_InitReal(&result, (IsInstanceObject(i) && !i->IsSkipped()) ? 1 : 0);
        return;
    }
    RValue_InitReal(&result, (double)Command_InstanceNumber(target));
}

void F_InstanceNearest(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
    CInstance* i = Command_InstanceNearest(Arg_GetInt32(args, 2), x, y);
    // A hit is answered as a reference, a miss as the plain number -4.
    if (i) ResultInstance(result, i);
    else RValue_InitReal(&result, -4);
}

void F_InstanceFurthest(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
    CInstance* i = Command_InstanceFurthest(Arg_GetInt32(args, 2), x, y);
    if (i) ResultInstance(result, i);
    else RValue_InitReal(&result, -4);
}

// The optional struct of the create builtins (fifth argument).
RValue* CreateVars(int32_t argc, RValue* args) {
    // Fewer than five arguments is the normal call without a struct, so this null raises no error.
    if (argc < 5) return nullptr;
    if (args[4].Kind() != VALUE_OBJECT) {
        Error_Raise("argument 5 needs to be a struct");
        return nullptr;
    }
    return &args[4];
}

void F_InstanceCreateDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
    const int32_t depth = Arg_GetInt32(args, 2);
    const int32_t obj = Arg_GetInt32(args, 3);
    RValue* vars = CreateVars(argc, args);
    // If nothing was created the reference holds -1, whereas instance_create_layer answers -4.
    ResultInstance(result, Command_CreateInstanceDepth(obj, depth, nullptr, vars, x, y), -1);
}

void F_InstanceCreateLayer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
    const int32_t obj = Arg_GetInt32(args, 3);
    RValue* vars = CreateVars(argc, args);
    CInstance* inst;
    // A string names the layer; any other kind of value is taken as a layer id.
    if (args[2].Kind() == VALUE_STRING)
        inst = Command_CreateInstanceLayerByName(obj, Arg_GetString(args, 2), nullptr, vars, x, y);
    else
        inst = Command_CreateInstanceLayer(obj, Arg_GetInt32(args, 2), nullptr, vars, x, y);
    ResultInstance(result, inst, -4);
}

// Makes a new instance with the state of self and adds it to the room. The order matters: create,
// assign, restore the copy's own id and flags, join the room, then run the events.
void F_InstanceCopy(RValue& result, CInstance* self, CInstance*, int32_t, RValue* args) {
    const bool perf = Arg_GetBool(args, 0);
    if (!g_CurrentRoom) {
        RValue_InitReal(&result, -1);
        return;
    }
    if (!IsInstanceObject(self)) {
        Error_Raise("instance_copy : source is not an instance");
        RValue_InitReal(&result, -1);
        return;
    }
    // The counter is raised first, so the copy gets an id one above the last one handed out.
    const int32_t id = ++g_LastInstanceId;
    CInstance* copy = Instance_Create(self->i_x, self->i_y, id, self->i_objectindex, true);
    copy->Assign(self, true);
    // Set again after Assign, so the copy keeps its own id whatever was taken over from self.
    copy->i_id = id;
    // The copy joined its object's lists as it is now: an object change self
    // still waits for is not the copy's (nothing would ever clear the flag,
    // and counting would pass the copy over).
    copy->m_Instflags &= ~(INSTFLAG_ON_LAYER | INSTFLAG_OBJECT_CHANGE);
    copy->oldObject = nullptr;
    // Done before the events, so code in them runs with the copy already added to the room.
    g_CurrentRoom->AddCopiedInstance(copy);
    if (perf) {
        // The precreate event comes before create, and the copy is both self and other in each.
        Instance_PerformEvent(copy, copy, ev_precreate, 0);
        Instance_PerformEvent(copy, copy, ev_create, 0);
        copy->m_Instflags |= kFlagCreated;
    }
    ResultInstance(result, copy);
}

// Without arguments the target is self and the Destroy event runs. The last false leaves force
// off, so managed instances may have their destruction deferred.
void F_InstanceDestroy(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    const int32_t target = argc >= 1 ? Arg_GetInt32(args, 0) : -1;
    const bool perf = argc >= 2 ? Arg_GetBool(args, 1) : true;
    Instance_DestroyTarget(self, other, target, perf, false);
}

void F_InstanceChange(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
    const int32_t obj = Arg_GetInt32(args, 0);
    const bool perf = Arg_GetBool(args, 1);
    // Managed objects must not change while the read-only depth is above 0. A missing reason is
    // printed as empty text, since %s needs a valid string.
    if (IsInstanceObject(self) && ObjectIsManaged(self) && g_ManagedReadOnlyDepth > 0)
        Error_Raise("Unable to change managed object: %s", g_ManagedReadOnlyReason ? g_ManagedReadOnlyReason : "");
    Command_ChangeInstance(self, obj, perf);
}

// Follows n links from the start of the active list, so asking for every index in turn costs
// quadratic time. The position counts skipped instances too, unlike instance_find.
void F_InstanceIdGet(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t n = Arg_GetInt32(args, 0);
    RValue_InitReal(&result, -4);
    if (!g_CurrentRoom || n < 0 || n >= g_CurrentRoom->activeList.count) return;
    CInstance* i = g_CurrentRoom->activeList.first;
    for (int32_t k = 0; k < n && i; k++) i = i->roomNext;
    if (i) RValue_InitReal(&result, i->i_id);
}

void F_InstanceDeactivateAll(RValue&, CInstance* self, CInstance*, int32_t, RValue* args) {
    const bool notme = Arg_GetBool(args, 0);
    const CachedInstanceList& l = Instance_GetActiveList();
    for (int32_t k = 0; k < l.count; k++)
        if (!l.items[k]->IsSkipped()) l.items[k]->Deactivate();
    // Self is deactivated with the others and then brought back, instead of being left out of the
    // loop. One that is destroyed or about to be is not revived.
    if (notme && IsInstanceObject(self) && !(self->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING)))
        self->Activate();
}

void F_InstanceDeactivateObject(RValue&, CInstance* self, CInstance* other, int32_t, RValue* args) {
    InstanceIterator it;
    InstanceIterator::Begin(&it, Arg_GetInt32(args, 0), self, other, false);
    // Current can yield something other than an instance here, hence the check before Deactivate.
    for (CInstance* i; (i = InstanceIterator::Current(&it)) != nullptr; InstanceIterator::Next(&it))
        if (IsInstanceObject(i) && !i->IsSkipped()) i->Deactivate();
}

void F_InstanceDeactivateRegion(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
    SetRegion(args);
    const bool notme = argc >= 6 && Arg_GetBool(args, 5);
    // Passing a visitor forces a fresh walk of the room, even when the cached list would still do.
    Instance_GetActiveList(
        [](CInstance* i, void*) {
            if (i->IsSkipped()) return;
            // With inside true, boxes that overlap or touch the region are deactivated; with
            // inside false, those wholly outside it.
            if (BoxOutside(i) != s_region.inside) i->Deactivate();
        },
        nullptr);
    // As in the other deactivation builtin, self is restored afterwards, and only if deactivation
    // is its whole state.
    if (notme && IsInstanceObject(self) && IsDeactivatedOnly(self)) self->Activate();
}

void F_InstanceActivateAll(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
    const CachedInstanceList& l = Instance_GetDeactivatedList();
    for (int32_t k = 0; k < l.count; k++) {
        CInstance* i = l.items[k];
        // The cached list may hold instances whose state changed after it was built, so each is
        // tested again.
        if (!IsDeactivatedOnly(i)) continue;
        // The instance stays on the room's deactivated list for now. The queued change lets
        // Instance_GetActiveList know that it must look there as well.
        g_PendingActivationChanges.AddOnce(i);
        i->SetDeactivated(false);
    }
}

// Reads the target by range: -1 self, -2 other, -3 everything, above 99999 a single instance id,
// and the rest from 0 upwards an object index.
void F_InstanceActivateObject(RValue&, CInstance* self, CInstance* other, int32_t, RValue* args) {
    const int32_t target = Arg_GetInt32(args, 0);
    if (target == -1 || target == -2) {
        CInstance* i = target == -1 ? self : other;
        if (IsInstanceObject(i) && !(i->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING))) i->Activate();
        return;
    }
    // Ids begin at 100000, so the instance is looked up directly and no list has to be walked.
    if (target > 99999) {
        CInstance* i = InstanceMap_Find(target);
        if (i && IsDeactivatedOnly(i)) i->Activate();
        return;
    }
    // Other negative targets, such as -4, name nothing and are ignored.
    if (target != -3 && target < 0) return;
    const CachedInstanceList& l = Instance_GetDeactivatedList();
    for (int32_t k = 0; k < l.count; k++) {
        CInstance* i = l.items[k];
        if (!IsDeactivatedOnly(i)) continue;
        if (target == -3 || Instance_IsOfObject(i, target)) i->Activate();
    }
}

// True if either the mask or the sprite exists. Without the service nothing can be checked, and
// the caller treats the instance as a point.
bool HasShape(const CInstance* i) {
    if (!g_InstanceServices.spriteExists) return false;
    return g_InstanceServices.spriteExists(i->i_maskindex) || g_InstanceServices.spriteExists(i->i_spriteindex);
}

// The counterpart of instance_deactivate_region for deactivated instances. It has no option for
// self.
void F_InstanceActivateRegion(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    SetRegion(args);
    Instance_GetDeactivatedList(
        [](CInstance* i, void*) {
            bool outside;
            if (HasShape(i)) {
                outside = BoxOutside(i);
            } else {
                // Without a sprite or mask the instance is a point.
                outside = i->i_y > s_region.bottom || i->i_x > s_region.right || i->i_y < s_region.top ||
                          s_region.left > i->i_x;
            }
            // The same test as for deactivation: inside true wakes what overlaps or touches the
            // region, inside false what lies outside. Points on the border count as inside.
            if (outside != s_region.inside && IsDeactivatedOnly(i)) i->Activate();
        },
        nullptr);
}

const BuiltinImpl kFunctionInstanceImpls[] = {
    {"instance_find", F_InstanceFind},
    {"instance_exists", F_InstanceExists},
    {"instance_number", F_InstanceNumber},
    {"instance_nearest", F_InstanceNearest},
    {"instance_furthest", F_InstanceFurthest},
    {"instance_create_depth", F_InstanceCreateDepth},
    {"instance_create_layer", F_InstanceCreateLayer},
    {"instance_copy", F_InstanceCopy},
    {"instance_destroy", F_InstanceDestroy},
    {"instance_change", F_InstanceChange},
    {"instance_id_get", F_InstanceIdGet},
    {"instance_deactivate_all", F_InstanceDeactivateAll},
    {"instance_deactivate_object", F_InstanceDeactivateObject},
    {"instance_deactivate_region", F_InstanceDeactivateRegion},
    {"instance_activate_all", F_InstanceActivateAll},
    {"instance_activate_object", F_InstanceActivateObject},
    {"instance_activate_region", F_InstanceActivateRegion},
};

}  // namespace

// Returns the instances of the room that are not skipped, from the cache when nothing has changed.
// With a visitor it always walks the room and calls the visitor for each one as it goes. The
// reference stays owned by the cache and is refilled by the next rebuild.
const CachedInstanceList& Instance_GetActiveList(InstanceVisitor visitor, void* context) {
    if (!visitor && !g_ActiveListChanged && !s_active.Stale()) return s_active.list;
    // Only the count is reset; the storage is kept for the refill.
    s_active.list.count = 0;
    // Cleared before the walk, so a change flagged by a visitor survives it and makes the next
    // call rebuild.
    g_ActiveListChanged = false;
    s_active.Stamp();
    if (!g_CurrentRoom) return s_active.list;
    // A visitor may deactivate the instance it sees: the next link is read
    // first (deactivation only flags; the lists move after the stage).
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) {
        if (i->IsSkipped()) continue;
        s_active.Push(i);
        if (visitor) visitor(i, context);
    }
    // While changes are pending, instances already activated still sit on the deactivated list.
    // Those that are truly inactive are filtered out by the skip test.
    if (g_PendingActivationChanges.count > 0) {
        for (CInstance* i = g_CurrentRoom->deactivatedList.first; i; i = i->roomNext) {
            if (i->IsSkipped()) continue;
            s_active.Push(i);
            if (visitor) visitor(i, context);
        }
    }
    return s_active.list;
}

// The mirror of Instance_GetActiveList, with its own flag and cache. It holds instances whose
// state is deactivated and nothing else.
const CachedInstanceList& Instance_GetDeactivatedList(InstanceVisitor visitor, void* context) {
    if (!visitor && !g_DeactivatedListChanged && !s_deactivated.Stale()) return s_deactivated.list;
    s_deactivated.list.count = 0;
    g_DeactivatedListChanged = false;
    s_deactivated.Stamp();
    if (!g_CurrentRoom) return s_deactivated.list;
    auto take = [&](CInstance* i) {
        if (!IsDeactivatedOnly(i)) return;
        // The visitor runs before the push, so the list can contain instances the visitor has just
        // activated. Users of the list test the state again for that reason.
        if (visitor) visitor(i, context);
        s_deactivated.Push(i);
    };
    // Instances deactivated a moment ago are still linked in the active list until the lists are
    // sorted out, so that list is searched first.
    if (g_PendingActivationChanges.count > 0)
        for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext) take(i);
    for (CInstance* i = g_CurrentRoom->deactivatedList.first; i; i = i->roomNext) take(i);
    return s_deactivated.list;
}

// Any list reference obtained earlier must not be used after this. Asking for a list again simply
// allocates a new one.
void Instance_FreeCachedLists() {
    s_active.Free();
    s_deactivated.Free();
}

// Destroys one instance in one of three ways: a managed one may only be marked for later,
// otherwise perf passes it to Command_Destroy, and without perf just the CleanUp event runs before
// it is flagged as destroyed. Null is ignored.
void Instance_Destroy(CInstance* inst, bool perf, bool force) {
    if (!inst) return;
    if (!IsInstanceObject(inst)) {
        // Only instances can be destroyed (the global object, structs).
        Error_Raise("not an instance");
        return;
    }
    if (ObjectIsManaged(inst) && g_ManagedReadOnlyDepth > 0)
        Error_Raise("Unable to destroy managed object during draw or destroy event and before the rollback start event.");
    // Deactivated instances are left alone, as are those already destroyed.
    if (inst->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DEACTIVATED)) return;
    // While destruction is deferred, a managed instance is only marked, together with the frame of
    // the request. Passing force skips this and destroys it at once.
    if ((inst->m_Instflags & INSTFLAG_MANAGED) && !force && Run_GetDeferDestroy()) {
        // A second request changes nothing: the first frame and the first choice about the event
        // stand, and the pending count is not raised twice.
        if (inst->m_Instflags & INSTFLAG_DESTROY_PENDING) return;
        inst->m_Instflags |= INSTFLAG_DESTROY_PENDING;
        g_PendingDestroyCount++;
        inst->destroyFrame = Run_GetRollbackFrame();
        // Remembers the caller's perf for when the destruction is carried out. Clearing the flag
        // otherwise matters, as an old value could be left in it.
        if (perf) inst->m_Instflags |= INSTFLAG_DESTROY_RUNS_EVENT;
        else inst->m_Instflags &= ~INSTFLAG_DESTROY_RUNS_EVENT;
        g_ActiveListChanged = true;
        return;
    }
    if (perf) {
        Command_Destroy(inst);
        return;
    }
    // Without the Destroy event: CleanUp only, and only once.
    if (inst->m_Instflags & INSTFLAG_CLEANUP_DONE) return;
    // Set before the event runs, so a destroy call without events made from inside CleanUp returns
    // at once instead of recursing.
    inst->m_Instflags |= INSTFLAG_CLEANUP_DONE;
    Instance_PerformEvent(inst, inst, ev_cleanup, 0);
    // Marked only after CleanUp, so the instance is not yet flagged as destroyed while its own
    // event runs.
    inst->m_Instflags |= INSTFLAG_DESTROYED;
    g_DestroyedInstanceCount++;
    g_ActiveListChanged = true;
}

// Applies Instance_Destroy to whatever the target stands for: self, other, one id or all instances
// of an object. Entries that are not instances raise the error there. With force true, managed
// instances are not deferred.
void Instance_DestroyTarget(CInstance* self, CInstance* other, int32_t target, bool perf, bool force) {
    InstanceIterator it;
    InstanceIterator::Begin(&it, target, self, other, false);
    for (CInstance* i; (i = InstanceIterator::Current(&it)) != nullptr; InstanceIterator::Next(&it))
        Instance_Destroy(i, perf, force);
}

void Instance_ProvideBuiltins() { Builtin_Provide(kFunctionInstanceImpls); }
