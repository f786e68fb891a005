// Walks the instances a target value designates: self, other, all, global,
// one instance id or every instance of an object and its children.
#include "instance/InstanceIterator.h"

#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "vm/VM_Exec.h"

namespace {
// A hook that is not installed reads as an empty object list, so the walks need no check of their
// own.
void* FirstNode(CObject* o) { return g_InstanceServices.objectFirstNode ? g_InstanceServices.objectFirstNode(o) : nullptr; }
CInstance* NodeInst(void* n) { return (n && g_InstanceServices.nodeInstance) ? g_InstanceServices.nodeInstance(n) : nullptr; }
bool RoomExists() { return g_InstanceServices.roomExists && g_InstanceServices.roomExists(); }
} // namespace

// Sets the mode Current and Next switch on: -1 a single pointer, -2 the room's active list, 0 the
// object's node list, then 1, 2 and 3 for the deferred changes, pending activations and
// deactivated list.
void InstanceIterator::Begin(InstanceIterator* it, int32_t target, CInstance* self, CInstance* other, bool scan) {
    *it = InstanceIterator();
    it->target = target;
    it->scanDeactivated = scan;
    switch (target) {
    case -1: it->mode = -1; it->single = self; return;
    case -2: it->mode = -1; it->single = other; return;
    case -3:
        if (RoomExists()) {
            it->mode = -2;
            it->allCursor = g_InstanceServices.roomFirstActive ? g_InstanceServices.roomFirstActive() : nullptr;
        } else {
            it->mode = -1;
        }
        return;
    // Current hands this pointer out unchecked; CurrentInstance tests it with IsInstanceObject
    // first.
    case -5: it->mode = -1; it->single = VM_AsInstance(VM_GlobalObject()); return;
    default: break;
    }
    // Ids start at 100000: target 100005 is looked up in the id map, while 7 is taken as an object
    // index.
    if (target >= 100000) {
        it->mode = -1;
        it->single = InstanceMap_Find(target);
        return;
    }
    it->mode = 0;
    it->object = g_InstanceServices.objectFind ? g_InstanceServices.objectFind(target) : nullptr;
    if (!it->object) {
        // Nothing at all: not even the pending lists are consulted.
        it->mode = -1;
        return;
    }
    it->node = FirstNode(it->object);
    // An empty node list must start in mode 1, since mode 0 would return null and end the walk
    // before the pending lists were searched.
    if (!it->node || !NodeInst(it->node)) {
        it->mode = 1;
        it->position = 0;
    }
}

// Gives the same instance until Next is called, though it may move past entries that don't match
// and into later modes. Null means the walk is over.
CInstance* InstanceIterator::Current(InstanceIterator* it) {
    for (;;) {
        switch (it->mode) {
        case -1: return it->single;
        case -2: return it->allCursor;
        case 0: return NodeInst(it->node);
        case 1: {
            // The count is read afresh on each test, so entries appended during the walk are still
            // reached.
            const InstancePendingList& l = g_DeferredObjectChanges;
            while (it->position < l.count && !Instance_IsOfObject(l.items[it->position], it->target)) it->position++;
            if (it->position < l.count) return l.items[it->position];
            it->mode = 2;
            it->position = 0;
            continue;
        }
        case 2: {
            const InstancePendingList& l = g_PendingActivationChanges;
            while (it->position < l.count &&
                   !(Instance_IsOfObject(l.items[it->position], it->target) &&
                     (l.items[it->position]->m_Instflags & INSTFLAG_IN_DEACTIVATED_LIST)))
                it->position++;
            if (it->position < l.count) return l.items[it->position];
            it->mode = 3;
            it->position = 0;
            // Mode 3 with a null cursor is the end state: further calls keep returning null.
            if (!it->scanDeactivated || !RoomExists()) {
                it->scanCursor = nullptr;
                return nullptr;
            }
            it->scanCursor = g_InstanceServices.roomFirstDeactivated ? g_InstanceServices.roomFirstDeactivated() : nullptr;
            continue;
        }
        case 3:
            while (it->scanCursor && !Instance_IsOfObject(it->scanCursor, it->target)) it->scanCursor = it->scanCursor->roomNext;
            return it->scanCursor;
        default: return nullptr;
        }
    }
}

CInstance* InstanceIterator::CurrentInstance(InstanceIterator* it) {
    for (CInstance* i; (i = Current(it)); Next(it))
        if (IsInstanceObject(i)) return i;
    return nullptr;
}

// Takes one raw step without matching the target; Current does the filtering. Links are read only
// here, so the current node or instance must still be linked when this runs.
void InstanceIterator::Next(InstanceIterator* it) {
    switch (it->mode) {
    case -1: it->single = nullptr; break;
    case -2: if (it->allCursor) it->allCursor = it->allCursor->roomNext; break;
    case 0:
        it->node = g_InstanceServices.objectNextNode ? g_InstanceServices.objectNextNode(it->node) : nullptr;
        if (!it->node || !NodeInst(it->node)) {
            it->mode = 1;
            it->position = 0;
        }
        break;
    case 1:
        // With 3 entries and position 2, Next moves to 3 and Current then switches to mode 2. This
        // branch serves a position already at or past the end, as when the list has shrunk.
        if (it->position >= g_DeferredObjectChanges.count) {
            it->mode = 2;
            it->position = 0;
        } else {
            it->position++;
        }
        break;
    case 2:
        if (it->position >= g_PendingActivationChanges.count) {
            it->mode = 3;
            it->position = 0;
            it->scanCursor = (it->scanDeactivated && RoomExists() && g_InstanceServices.roomFirstDeactivated)
                                 ? g_InstanceServices.roomFirstDeactivated()
                                 : nullptr;
        } else {
            it->position++;
        }
        break;
    case 3: if (it->scanCursor) it->scanCursor = it->scanCursor->roomNext; break;
    default: break;
    }
}
