// Instances held by the id map survive collections; one that left the map
// and is referenced from nowhere is collected and released.
#include <gtest/gtest.h>

#include "FakeWorld.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "instance/Instance_Services.h"

namespace {

TEST(InstanceCollect, TheIdMapKeepsItsInstancesAlive) {
    MemoryManager::Init();
    ObjectModel_Init();
    GC_SetEnabled(true);
    GC_SetScriptEnabled(true);
    GC_SetAllocGeneration(0);
    GC_SetTargetFrameTime(100);
    GC_CreateRootContainer();
    Instance_InstallVMServices();

    CInstance* kept = Instance_Create(0, 0, 100001, -1, false);
    CInstance* lost = Instance_Create(0, 0, 100002, -1, false);
    InstanceMap_Insert(kept);
    // A struct held only by the kept instance survives with it.
    RValue s;
    RValue_InitStruct(&s);
    ZQObjectBase* member = s.pObj;
    RValue* cell = kept->FindOrAllocSlot(100500);
    RValue_Assign(cell, &s);
    RValue_Release(&s);
    CWeakRef* wk = WeakRef_Create(kept);
    CWeakRef* wl = WeakRef_Create(lost);
    CWeakRef* wm = WeakRef_Create(member);
    GC_AddRoot(wk);
    GC_AddRoot(wl);
    GC_AddRoot(wm);
    for (int i = 0; i < 2; i++) {
        GC_Collect(0);
        GC_SyncThread();
    }
    GC_Collect(3);
    GC_SyncThread();
    EXPECT_EQ(wk->m_target, kept);
    EXPECT_EQ(wm->m_target, member);
    EXPECT_EQ(wl->m_target, nullptr);
    EXPECT_EQ(InstanceMap_Find(100001), kept);
    GC_RemoveRoot(wk);
    GC_RemoveRoot(wl);
    GC_RemoveRoot(wm);
    InstanceMap_Clear();
    GC_StopThread();
    GC_SetThreadModeRequested(true);
}

} // namespace
