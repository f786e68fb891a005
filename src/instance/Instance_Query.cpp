// Counting, nearest and furthest: plain walks of the room's active list or an
// object's with-descendants list. Instances that are destroyed, deactivated or
// waiting for a deferred destruction never count.
#include "instance/Instance_Query.h"

#include "instance/Instance.h"
#include "instance/Instance_Services.h"

namespace {

bool RoomExists() { return g_InstanceServices.roomExists && g_InstanceServices.roomExists(); }

CInstance* FirstActive() { return g_InstanceServices.roomFirstActive ? g_InstanceServices.roomFirstActive() : nullptr; }

CObject* FindObject(int32_t index) {
    if (index < 0 || index > 99999 || !g_InstanceServices.objectFind) return nullptr;
    return g_InstanceServices.objectFind(index);
}

// Calls fn on every instance of the object's with-descendants list.
template <typename Fn>
void ForEachOfObject(CObject* obj, Fn&& fn) {
    if (!obj || !g_InstanceServices.objectFirstNode || !g_InstanceServices.nodeInstance) return;
    for (void* n = g_InstanceServices.objectFirstNode(obj); n;
         n = g_InstanceServices.objectNextNode ? g_InstanceServices.objectNextNode(n) : nullptr) {
        CInstance* inst = g_InstanceServices.nodeInstance(n);
        if (!inst) break;
        fn(inst);
    }
}

// The squared distance in single precision, as the comparisons use it.
float Distance2(const CInstance* i, float x, float y) {
    const float dx = i->i_x - x, dy = i->i_y - y;
    return dx * dx + dy * dy;
}

template <typename Better>
CInstance* Extreme(int32_t target, float x, float y, float start, Better better) {
    if (!RoomExists()) return nullptr;
    CInstance* best = nullptr;
    float bestD = start;
    auto consider = [&](CInstance* i) {
        if (i->IsSkipped()) return;
        const float d = Distance2(i, x, y);
        if (better(d, bestD)) {
            bestD = d;
            best = i;
        }
    };
    if (target == -3) {
        for (CInstance* i = FirstActive(); i; i = i->roomNext) consider(i);
    } else if (target >= 0 && target <= 99999) {
        ForEachOfObject(FindObject(target), consider);
    }
    return best;
}

}  // namespace

uint32_t Command_InstanceNumber(int32_t target) {
    if (!RoomExists()) return 0;
    uint32_t n = 0;
    if (target == -3) {
        for (CInstance* i = FirstActive(); i; i = i->roomNext)
            if (!i->IsSkipped()) n++;
        return n;
    }
    if (target > 99999) {
        CInstance* i = InstanceMap_Find(target);
        return (i && !i->IsSkipped()) ? 1u : 0u;
    }
    if (target < 0) return 0;
    ForEachOfObject(FindObject(target), [&](CInstance* i) {
        if (!(i->m_Instflags & (INSTFLAG_SKIP | INSTFLAG_OBJECT_CHANGE))) n++;
    });
    // Instances whose object changed this stage: they join their new
    // object's lists only when the stage ends.
    for (int32_t k = 0; k < g_DeferredObjectChanges.count; k++) {
        CInstance* i = g_DeferredObjectChanges.items[k];
        if (i && !i->IsSkipped() && Instance_IsOfObject(i, target)) n++;
    }
    // Reactivated instances still sitting in the room's deactivated list.
    for (int32_t k = 0; k < g_PendingActivationChanges.count; k++) {
        CInstance* i = g_PendingActivationChanges.items[k];
        if (i && (i->m_Instflags & INSTFLAG_IN_DEACTIVATED_LIST) && !i->IsSkipped() && Instance_IsOfObject(i, target))
            n++;
    }
    return n;
}

CInstance* Command_InstanceNearest(int32_t target, float x, float y) {
    return Extreme(target, x, y, 3.4028235e38f, [](float d, float best) { return d < best; });
}

CInstance* Command_InstanceFurthest(int32_t target, float x, float y) {
    return Extreme(target, x, y, -1.0f, [](float d, float best) { return d > best; });
}
