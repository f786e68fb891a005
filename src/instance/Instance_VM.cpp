// The services the VM asks of instances: the instances a target designates
// (with-statements), the first usable instance of a target (variable access
// by object or id) and the instance test.
#include "core/GC.h"
#include "instance/Instance.h"
#include "instance/InstanceIterator.h"
#include "instance/Instance_Services.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"

namespace {

void Collect(int32_t target, void (*add)(void*, CInstance*), void* ctx) {
    if (target == -3 || target >= 0) {
        InstanceIterator it;
        InstanceIterator::Begin(&it, target, nullptr, nullptr, false);
        for (CInstance* i; (i = InstanceIterator::Current(&it)); InstanceIterator::Next(&it))
            if (!(i->m_Instflags & INSTFLAG_SKIP)) add(ctx, i);
    }
}

CInstance* Find(int32_t target) {
    if (target >= 100000) {
        CInstance* i = InstanceMap_Find(target);
        return (i && !(i->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING))) ? i : nullptr;
    }
    if (target != -3 && target < 0) return nullptr;
    InstanceIterator it;
    InstanceIterator::Begin(&it, target, nullptr, nullptr, false);
    for (CInstance* i; (i = InstanceIterator::Current(&it)); InstanceIterator::Next(&it)) {
        if (!(i->m_Instflags & INSTFLAG_SKIP)) return i;
    }
    return nullptr;
}

bool IsInstance(CInstance* i) { return IsInstanceObject(i); }

int32_t Id(CInstance* i) { return IsInstanceObject(i) ? i->i_id : -1; }

const char* ObjectName(int32_t index) {
    CObject* o = g_InstanceServices.objectFind ? g_InstanceServices.objectFind(index) : nullptr;
    const char* n = (o && g_InstanceServices.objectName) ? g_InstanceServices.objectName(o) : nullptr;
    return n ? n : "<undefined>";
}

// The id map owns the instances in it: the collector sees them as roots.
// The ones the root container holds (a room's) it reaches through the
// container; the others are given here. A collection marks in slices over
// several frames and asks for its roots again at each slice. An instance
// given once stays marked (or queued) until the collection ends, so while
// the set is unchanged since it was last given in the same collection, it
// would give nothing new.
uint32_t s_rootsEpoch = 0, s_rootsStamp = 0;
bool s_rootsGiven = false;

void MapRoots(GCRootSink sink) {
    const uint32_t epoch = GC_Epoch();
    if (s_rootsGiven && GC_InProgress() && epoch == s_rootsEpoch && InstanceMap_UnheldStamp() == s_rootsStamp) return;
    InstanceMap_ForEachUnheld([](CInstance* i, void* s) { reinterpret_cast<GCRootSink>(s)(i); },
                              reinterpret_cast<void*>(sink));
    s_rootsGiven = true;
    s_rootsEpoch = epoch;
    s_rootsStamp = InstanceMap_UnheldStamp();
}

} // namespace

void Instance_InstallVMServices() {
    static bool rootsAdded = false;
    if (!rootsAdded) {
        rootsAdded = true;
        GC_AddRootProvider(MapRoots);
        InstanceMap_InstallRootNotice();
    }
    if (g_ActiveInstanceList.count == 0) InstanceList_Init(&g_ActiveInstanceList, Instance_ActiveNodeOffset());
    g_VMInstanceServices.collect = Collect;
    g_VMInstanceServices.find = Find;
    g_VMInstanceServices.isInstance = IsInstance;
    g_VMInstanceServices.id = Id;
    // Object names for the VM's messages, unless the object module gave its own.
    if (!g_VMErrorHost.objectName) g_VMErrorHost.objectName = ObjectName;
}
