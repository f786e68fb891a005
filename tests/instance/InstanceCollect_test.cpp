// Instances held by the id map survive collections; one that left the map
// and is referenced from nowhere is collected and released.
#include <gtest/gtest.h>

#include "FakeWorld.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "instance/Instance_Services.h"

#include <vector>

namespace {

// The collector on, with the id map's instances as its roots.
void StartCollector() {
    MemoryManager::Init();
    ObjectModel_Init();
    GC_SetEnabled(true);
    GC_SetScriptEnabled(true);
    GC_SetAllocGeneration(0);
    GC_SetTargetFrameTime(100);
    GC_CreateRootContainer();
    Instance_InstallVMServices();
}

TEST(InstanceCollect, TheIdMapKeepsItsInstancesAlive) {
    StartCollector();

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

// The map's instances that the root container holds are reached through it
// and not given again; the others are the map's own roots: one the
// container let go of while the map keeps it, one under two keys until both
// are gone, and every one of them once the container is another.
TEST(InstanceCollect, TheMapGivesAsRootsOnlyTheInstancesTheContainerDoesNotHold) {
    StartCollector();
    GC_ResetGenerations();
    GC_SetThreadModeRequested(false);
    auto collect = [] {
        for (int g = 0; g <= 4; g++) {
            GC_Collect(g);
            GC_SyncThread();
        }
    };
    auto unheld = [] {
        std::vector<CInstance*> out;
        InstanceMap_ForEachUnheld([](CInstance* i, void* v) { static_cast<std::vector<CInstance*>*>(v)->push_back(i); },
                                  &out);
        return out;
    };
    std::vector<CInstance*> room;
    for (int i = 0; i < 50; i++) {
        CInstance* inst = Instance_Create(0, 0, 400001 + i, -1, false);
        GC_AddRoot(inst);
        InstanceMap_Insert(inst);
        room.push_back(inst);
    }
    EXPECT_TRUE(unheld().empty());

    CInstance* letGo = room[0];
    CWeakRef* wLetGo = WeakRef_Create(letGo);
    GC_AddRoot(wLetGo);
    GC_RemoveRoot(letGo);
    EXPECT_EQ(unheld(), std::vector<CInstance*>{letGo});
    CInstance* twoKeys = Instance_Create(0, 0, 410001, -1, false);
    CWeakRef* wTwoKeys = WeakRef_Create(twoKeys);
    GC_AddRoot(wTwoKeys);
    InstanceMap_Insert(twoKeys);
    twoKeys->ChangeId(410002, false);  // the map keeps it under the old id
    InstanceMap_Insert(twoKeys);
    collect();
    EXPECT_EQ(wLetGo->m_target, letGo);
    EXPECT_EQ(wTwoKeys->m_target, twoKeys);
    InstanceMap_Remove(410002);
    collect();
    EXPECT_EQ(wTwoKeys->m_target, twoKeys);
    InstanceMap_Remove(410001);
    InstanceMap_Remove(400001);
    EXPECT_TRUE(unheld().empty());
    collect();
    EXPECT_EQ(wTwoKeys->m_target, nullptr);
    EXPECT_EQ(wLetGo->m_target, nullptr);

    // A new container holds none of the room: the map gives them all.
    GC_ForgetGlobals();  // as a game's end does; the old container is left for the collector
    GC_CreateRootContainer();
    GC_AddRoot(wLetGo);
    GC_AddRoot(wTwoKeys);
    CWeakRef* wLast = WeakRef_Create(room.back());
    GC_AddRoot(wLast);
    EXPECT_EQ(unheld().size(), room.size() - 1);
    collect();
    EXPECT_EQ(wLast->m_target, room.back());
    EXPECT_EQ(InstanceMap_Find(400050), room.back());
    // The room leaves the map: nothing holds it any more.
    CWeakRef* wFirst = WeakRef_Create(room[1]);
    GC_AddRoot(wFirst);
    for (size_t i = 1; i < room.size(); i++) InstanceMap_Remove(room[i]->i_id);
    EXPECT_TRUE(unheld().empty());
    collect();
    EXPECT_EQ(wFirst->m_target, nullptr);
    EXPECT_EQ(wLast->m_target, nullptr);
    for (CWeakRef* w : {wLetGo, wTwoKeys, wLast, wFirst}) GC_RemoveRoot(w);
    GC_StopThread();
    GC_SetThreadModeRequested(true);
}

// A collection in slices (no time for more than one batch of marking per
// slice) over a room of many instances: the roots are not walked again
// while the map is unchanged, and an instance put in the map halfway keeps
// itself and what it holds; one that left the map is still collected.
TEST(InstanceCollect, ASlicedCollectionKeepsTheMapsInstancesAndOnesAddedMeanwhile) {
    StartCollector();
    GC_ResetGenerations();

    constexpr int kCount = 2000;
    std::vector<CWeakRef*> refs;
    auto holdStruct = [&](CInstance* inst) {
        RValue s;
        RValue_InitStruct(&s);
        CWeakRef* w = WeakRef_Create(s.pObj);
        RValue_Assign(inst->FindOrAllocSlot(100500), &s);
        RValue_Release(&s);
        GC_AddRoot(w);
        refs.push_back(w);
    };
    for (int i = 0; i < kCount; i++) {
        CInstance* inst = Instance_Create(0, 0, 200001 + i, -1, false);
        InstanceMap_Insert(inst);
        holdStruct(inst);
    }
    CInstance* lost = Instance_Create(0, 0, 199999, -1, false);
    CWeakRef* wl = WeakRef_Create(lost);
    GC_AddRoot(wl);

    GC_SetTargetFrameTime(0);
    GC_Collect(-1);
    ASSERT_TRUE(GC_InProgress());
    GC_Collect(-1);
    ASSERT_TRUE(GC_InProgress());
    // Made and put in the map while the collection is under way.
    CInstance* late = Instance_Create(0, 0, 250000, -1, false);
    InstanceMap_Insert(late);
    holdStruct(late);
    CWeakRef* wlate = WeakRef_Create(late);
    GC_AddRoot(wlate);
    int slices = 0;
    while (GC_InProgress() && slices < 100000) {
        GC_Collect(-1);
        ++slices;
    }
    GC_SyncThread();
    EXPECT_FALSE(GC_InProgress());
    // Every other collection of the policy's next generations, full this time.
    GC_SetTargetFrameTime(100);
    for (int g = 0; g <= 3; g++) {
        GC_Collect(g);
        GC_SyncThread();
    }
    EXPECT_EQ(wlate->m_target, late);
    EXPECT_EQ(InstanceMap_Find(250000), late);
    for (CWeakRef* w : refs) EXPECT_NE(w->m_target, nullptr);
    EXPECT_EQ(wl->m_target, nullptr);
    for (CWeakRef* w : refs) GC_RemoveRoot(w);
    GC_RemoveRoot(wl);
    GC_RemoveRoot(wlate);
    InstanceMap_Clear();
    GC_StopThread();
    GC_SetThreadModeRequested(true);
}

// A room of instances each holding a struct in one of the places an
// instance's marking reads (a variable, the sequence instance, the owner),
// many enough for the collector's loads ahead of its queue to run: each
// struct lives while its instance holds it and goes when it lets go.
TEST(InstanceCollect, WhatInstancesHoldLivesWithTheHoldAndNoLonger) {
    StartCollector();
    GC_ResetGenerations();
    GC_SetThreadModeRequested(false);

    enum Hold { kVariable, kSequenceInstance, kOwner };
    const struct {
        const char* name;
        Hold hold;
    } cases[] = {{"variable", kVariable}, {"sequence instance", kSequenceInstance}, {"owner", kOwner}};
    auto collect = [] {
        for (int g = 0; g <= 3; g++) {
            GC_Collect(g);
            GC_SyncThread();
        }
    };
    int32_t nextId = 300001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kCount = 300;
        std::vector<CInstance*> insts;
        std::vector<CWeakRef*> held;
        auto let = [&](CInstance* inst, ZQObjectBase* obj) {
            switch (c.hold) {
                case kVariable: {
                    RValue v;
                    if (obj) RValue_InitObject(&v, obj);
                    else RValue_InitUndefined(&v);
                    RValue_Assign(inst->FindOrAllocSlot(100500), &v);
                    break;
                }
                case kSequenceInstance:
                    inst->sequenceInstance = obj;
                    break;
                case kOwner:
                    inst->owner = obj;
                    break;
            }
            if (obj) GC_WriteBarrier(inst, obj);
        };
        for (int i = 0; i < kCount; i++) {
            CInstance* inst = Instance_Create(0, 0, nextId++, -1, false);
            InstanceMap_Insert(inst);
            RValue s;
            RValue_InitStruct(&s);
            let(inst, s.pObj);
            CWeakRef* w = WeakRef_Create(s.pObj);
            RValue_Release(&s);
            GC_AddRoot(w);
            insts.push_back(inst);
            held.push_back(w);
        }
        collect();
        for (int i = 0; i < kCount; i++) ASSERT_NE(held[i]->m_target, nullptr) << i;
        for (int i = 0; i < kCount; i += 3) let(insts[i], nullptr);
        collect();
        collect();
        for (int i = 0; i < kCount; i++) EXPECT_EQ(held[i]->m_target == nullptr, i % 3 == 0) << i;
        for (int i = 0; i < kCount; i++) {
            let(insts[i], nullptr);
            GC_RemoveRoot(held[i]);
        }
        InstanceMap_Clear();
        collect();
    }
    GC_StopThread();
    GC_SetThreadModeRequested(true);
}

} // namespace
