#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ObjectTestSupport.h"
#include "core/ArrayInlineCells.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ScriptArray.h"

namespace {

class Collector : public objtest::ObjectTest {
protected:
    static ZQObjectBase* NewStruct() {
        RValue v;
        RValue_InitStruct(&v);
        return v.pObj;
    }
    // A weak reference kept alive by the root container, to watch an object
    // without keeping it alive.
    CWeakRef* Watch(ZQObjectBase* o) {
        CWeakRef* w = WeakRef_Create(o);
        GC_AddRoot(w);
        watchers.push_back(w);
        return w;
    }
    // The step's marking minimum follows the smoothed growth of the live
    // object count, which an earlier burst (a test that fills the whole slot
    // table, repeated runs growing that table) may have raised far above any
    // one test's objects. The average is at most three times the largest
    // growth between two collections, no growth exceeds the table's
    // capacity, and a collection without growth shrinks it by 2%: enough idle
    // collections bring it below a few hundred entries whatever ran before.
    static void SettleCollectionPace() {
        FullCollect(0);
        for (double bound = 3.0 * g_ObjectSlotTable.capacity; bound > 300.0; bound *= 0.98) FullCollect(0);
    }
    void TearDown() override {
        for (CWeakRef* w : watchers) GC_RemoveRoot(w);
        objtest::ObjectTest::TearDown();
    }
    std::vector<CWeakRef*> watchers;
};

TEST_F(Collector, UnreachableObjectsAreFreedRootedOnesSurvive) {
    GC_SetThreadModeRequested(false);
    ZQObjectBase* kept = NewStruct();
    ZQObjectBase* child = NewStruct();
    ZQObjectBase* lost = NewStruct();
    kept->AddObject("child", child, 7);
    lost->AddObject("child", NewStruct(), 7);
    GC_AddRoot(kept);
    CWeakRef* wk = Watch(kept);
    CWeakRef* wc = Watch(child);
    CWeakRef* wl = Watch(lost);
    FullCollect(0);
    FullCollect(0);  // thread mode takes effect after the first marking
    EXPECT_EQ(wk->m_target, kept);
    EXPECT_EQ(wc->m_target, child);
    EXPECT_EQ(wl->m_target, nullptr);
    // A removed root stays remembered by the young generation until an older
    // collection; generation 3 sees it unreachable.
    GC_RemoveRoot(kept);
    FullCollect(3);
    EXPECT_EQ(wk->m_target, nullptr);
    EXPECT_EQ(wc->m_target, nullptr);
}

TEST_F(Collector, OldContainerKeepsYoungObjectThroughRememberedSet) {
    GC_SetThreadModeRequested(false);
    FullCollect(0);
    GC_SetAllocGeneration(2);
    ZQObjectBase* old = NewStruct();
    GC_SetAllocGeneration(0);
    ZQObjectBase* young = NewStruct();
    ASSERT_EQ(old->m_generation, 2);
    old->AddObject("y", young, 7);  // write barrier: old -> young
    EXPECT_TRUE(young->m_flags & OBJFLAG_REMEMBERED);
    EXPECT_TRUE(g_GCGenerations[0].rememberedSet->Contains(young));
    EXPECT_TRUE(g_GCGenerations[1].rememberedSet->Contains(old));
    CWeakRef* wy = Watch(young);
    FullCollect(0);
    EXPECT_EQ(wy->m_target, young);
    FullCollect(1);
    EXPECT_EQ(wy->m_target, young);
    // Nothing roots the old container: a collection of its generation frees
    // both.
    CWeakRef* wo = Watch(old);
    FullCollect(2);
    EXPECT_EQ(wo->m_target, nullptr);
    EXPECT_EQ(wy->m_target, nullptr);
    EXPECT_FALSE(g_GCGenerations[0].rememberedSet->Contains(young));
}

// A room's start: many young objects stored into one old container. Their
// remembered set is far larger than the older generations' (which hold the
// container), and it moves up with them as they are promoted; whatever the
// sets' sizes, each object stays remembered once, in its own generation's
// set, and the younger sets are left empty.
TEST_F(Collector, ManyRememberedObjectsMoveUpWithTheirGeneration) {
    GC_SetThreadModeRequested(false);
    FullCollect(0);
    GC_SetAllocGeneration(4);
    ZQObjectBase* old = NewStruct();
    GC_SetAllocGeneration(0);
    GC_AddRoot(old);
    std::vector<std::string> names;
    std::vector<ZQObjectBase*> kids;
    for (int i = 0; i < 300; ++i) {
        names.push_back("k" + std::to_string(i));
        kids.push_back(NewStruct());
        old->AddObject(names.back().c_str(), kids.back(), 7);
    }
    ASSERT_EQ(g_GCGenerations[0].rememberedSet->Count(), 300);
    ASSERT_TRUE(g_GCGenerations[1].rememberedSet->Contains(old));
    CWeakRef* dropped = Watch(kids[0]);
    CWeakRef* kept = Watch(kids[299]);
    auto expectRememberedIn = [&](int gen) {
        for (int g = 0; g < GC_GENERATIONS; ++g) {
            int found = 0;
            for (ZQObjectBase* k : kids)
                if (g_GCGenerations[g].rememberedSet->Contains(k)) ++found;
            EXPECT_EQ(found, g == gen ? 300 : 0) << "generation " << g << "'s set";
        }
        for (ZQObjectBase* k : kids) EXPECT_EQ(k->m_generation, gen);
    };
    FullCollect(2);  // generation 0 moves to 1
    expectRememberedIn(1);
    EXPECT_EQ(g_GCGenerations[0].rememberedSet->Count(), 0);
    EXPECT_TRUE(g_GCGenerations[1].rememberedSet->Contains(old));
    FullCollect(3);  // generation 1 moves to 2
    expectRememberedIn(2);
    EXPECT_EQ(g_GCGenerations[1].rememberedSet->Count(), 0);
    EXPECT_TRUE(g_GCGenerations[2].rememberedSet->Contains(old));
    for (ZQObjectBase* k : kids) EXPECT_TRUE(k->m_flags & OBJFLAG_REMEMBERED);
    // A child the container lets go of: its own generation's collection
    // still counts it remembered, an older one frees it and forgets it.
    old->AddNull(names[0].c_str(), 7);
    FullCollect(3);
    EXPECT_EQ(dropped->m_target, nullptr);
    EXPECT_EQ(kept->m_target, kids[299]);
    EXPECT_FALSE(g_GCGenerations[2].rememberedSet->Contains(kids[0]));
    EXPECT_TRUE(g_GCGenerations[2].rememberedSet->Contains(kids[1]));
    GC_RemoveRoot(old);
}

// A collection notes the age (epochs since birth) of the oldest remembered
// object of its own generation. One that needs more than one step notes 0,
// as its later steps start from nothing.
TEST_F(Collector, ACollectionNotesItsOldestRememberedMembersAge) {
    GC_SetThreadModeRequested(false);
    SettleCollectionPace();
    GC_SetAllocGeneration(4);
    ZQObjectBase* old = NewStruct();
    GC_SetAllocGeneration(0);
    GC_AddRoot(old);
    ZQObjectBase* oldest = NewStruct();
    old->AddObject("oldest", oldest, 7);
    FullCollect(0);
    FullCollect(0);
    std::vector<ZQObjectBase*> later;
    for (int i = 0; i < 3000; ++i) {
        later.push_back(NewStruct());
        old->AddObject(("k" + std::to_string(i)).c_str(), later.back(), 7);
    }
    ASSERT_EQ(oldest->m_generation, 0);
    ASSERT_LT(oldest->m_birthEpoch, later[0]->m_birthEpoch);
    FullCollect(0);
    EXPECT_EQ(g_GCGenerations[0].maxAge, GC_Epoch() - oldest->m_birthEpoch);
    EXPECT_EQ(g_GCGenerations[0].touched, 3001u);

    // Spread over steps: no time to mark more than the step's minimum.
    GC_SetTargetFrameTime(0);
    GC_Collect(-1);
    ASSERT_TRUE(GC_InProgress());
    int steps = 0;
    while (GC_InProgress() && steps < 10000) {
        GC_Collect(-1);
        ++steps;
    }
    GC_SyncThread();
    GC_SetTargetFrameTime(100);
    EXPECT_FALSE(GC_InProgress());
    GCStats stats;
    GC_GetStats(&stats);
    EXPECT_EQ(g_GCGenerations[stats.generationCollected].maxAge, 0u);
    EXPECT_GE(stats.objectsTouched, 3001u);
    GC_RemoveRoot(old);
}

TEST_F(Collector, IncrementalMarkingSeesStoresDuringCollection) {
    GC_SetThreadModeRequested(false);
    SettleCollectionPace();
    // Enough live objects that a zero budget cannot finish in one step: the
    // chain itself raises the step's minimum to little over two thousand.
    ZQObjectBase* root = NewStruct();
    GC_AddRoot(root);
    ZQObjectBase* chain = root;
    for (int i = 0; i < 30000; ++i) {
        ZQObjectBase* next = NewStruct();
        chain->AddObject("next", next, 7);
        chain = next;
    }
    GC_SetTargetFrameTime(0);
    ZQObjectBase* late = NewStruct();  // exists before the collection starts
    CWeakRef* wl = Watch(late);
    GC_Collect(-1);
    ASSERT_TRUE(GC_InProgress());
    // New objects never land in the range being collected.
    int32_t low, high;
    GC_GetSweepRange(&low, &high);
    ASSERT_LT(low, high);
    for (int i = 0; i < 300; ++i) {
        ZQObjectBase* n = NewStruct();
        EXPECT_TRUE(n->m_tableSlot < low || n->m_tableSlot >= high) << n->m_tableSlot;
    }
    // Stored into an already marked object while marking is under way.
    root->AddObject("late", late, 7);
    int steps = 0;
    while (GC_InProgress() && steps < 10000) {
        GC_Collect(-1);
        ++steps;
    }
    EXPECT_FALSE(GC_InProgress());
    EXPECT_GT(steps, 0);
    EXPECT_EQ(wl->m_target, late);
    // Objects made while marking was in progress are outside the swept range.
    GC_RemoveRoot(root);
    GC_SetTargetFrameTime(100);
    FullCollect(3);
    EXPECT_EQ(wl->m_target, nullptr);
}

TEST_F(Collector, DisposeKeepsObjectAliveForItsPass) {
    GC_SetThreadModeRequested(false);
    static ZQObjectBase* s_saved;
    static int s_calls;
    s_saved = nullptr;
    s_calls = 0;
    g_ObjectServices.isGameRunning = [] { return true; };
    g_ObjectServices.callValueSelf = [](ZQObjectBase* self, RValue*) {
        ++s_calls;
        s_saved = self;
        GC_AddRoot(self);  // the dispose method stores its object
    };
    objtest::FindOrAddVar("@@Dispose@@");
    ZQObjectBase* o = NewStruct();
    ZQObjectBase* child = NewStruct();
    o->AddObject("child", child, 7);
    RValue m;
    RValue_InitScriptRef(&m);
    o->AddObject("@@Dispose@@", m.pObj, 7);
    ZQObjectBase* other = NewStruct();
    CWeakRef* wo = Watch(o);
    CWeakRef* wchild = Watch(child);
    CWeakRef* wother = Watch(other);
    FullCollect(0);
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(s_saved, o);
    // The disposed object and what it holds survive; other garbage goes.
    EXPECT_EQ(wo->m_target, o);
    EXPECT_EQ(wchild->m_target, child);
    EXPECT_EQ(wother->m_target, nullptr);
    FullCollect(0);
    EXPECT_EQ(wo->m_target, o);
    EXPECT_EQ(s_calls, 1);
    // Let go: marking cleared the disposed bit, so dispose runs once more;
    // this time it keeps nothing and the object goes in the same collection.
    g_ObjectServices.callValueSelf = [](ZQObjectBase*, RValue*) { ++s_calls; };
    GC_RemoveRoot(o);
    FullCollect(3);
    EXPECT_EQ(s_calls, 2);
    EXPECT_EQ(wo->m_target, nullptr);
    EXPECT_EQ(wchild->m_target, nullptr);
}

TEST_F(Collector, DisposePropertyRunsBeforeTheSweep) {
    GC_SetThreadModeRequested(false);
    static std::vector<ZQObjectBase*> s_disposed;
    static ZQObjectBase* s_keep;
    s_disposed.clear();
    s_keep = nullptr;
    g_ObjectServices.disposeOnFree = [](ZQObjectBase* self) {
        if (!self->HasMember("dispose_marker")) return false;
        s_disposed.push_back(self);
        if (self == s_keep) GC_AddRoot(self);
        return true;
    };
    ZQObjectBase* a = NewStruct();
    ZQObjectBase* b = NewStruct();
    ZQObjectBase* bChild = NewStruct();
    ZQObjectBase* plain = NewStruct();
    a->AddBool("dispose_marker", true, 7);
    b->AddBool("dispose_marker", true, 7);
    b->AddObject("child", bChild, 7);
    s_keep = b;
    CWeakRef* wa = Watch(a);
    CWeakRef* wb = Watch(b);
    CWeakRef* wc = Watch(bChild);
    CWeakRef* wp = Watch(plain);
    FullCollect(0);
    EXPECT_EQ(s_disposed.size(), 2u);
    EXPECT_EQ(wa->m_target, nullptr);
    EXPECT_EQ(wp->m_target, nullptr);
    EXPECT_EQ(wb->m_target, b);
    EXPECT_EQ(wc->m_target, bChild);  // no dangling child of a resurrected object
    GC_RemoveRoot(b);
    s_keep = nullptr;
    FullCollect(3);
    EXPECT_EQ(s_disposed.size(), 3u);
    EXPECT_EQ(wb->m_target, nullptr);
}

TEST_F(Collector, ResetAndForgetGlobals) {
    GC_SetThreadModeRequested(false);
    static ZQObjectBase* s_global;
    static ZQObjectBase* s_shared;
    static int32_t s_cachedId;
    GC_SetAllocGeneration(4);
    s_global = NewStruct();
    GC_SetAllocGeneration(0);
    s_shared = NewStruct();
    s_cachedId = 12;
    GC_RegisterGlobalPointer(&s_global, true);
    GC_RegisterGlobalPointer(&s_shared);
    GC_RegisterCachedVarId(&s_cachedId);
    g_GCGenerations[4].Remember(s_global);
    ZQObjectBase* young = NewStruct();
    s_global->AddObject("young", young, 7);
    EXPECT_TRUE(g_GCGenerations[0].rememberedSet->Contains(young));

    GC_ResetGenerations();
    for (auto& g : g_GCGenerations) {
        EXPECT_EQ(g.rememberedSet->Count(), 0);
        EXPECT_EQ(g.lastFrame, -1);
        EXPECT_EQ(g.baseFreeRatio, 4096.0f);
    }
    EXPECT_FALSE(young->m_flags & OBJFLAG_REMEMBERED);

    g_GCGenerations[4].Remember(s_global);
    GCObjectContainer* savedRoot = g_pRootContainer;
    GC_ForgetGlobals();
    EXPECT_EQ(s_global, nullptr);
    EXPECT_EQ(s_shared, nullptr);
    EXPECT_EQ(s_cachedId, -1);
    EXPECT_EQ(g_pRootContainer, nullptr);
    EXPECT_EQ(g_GCGenerations[4].rememberedSet->Count(), 0);
    // Later tests keep using the same root container, its members
    // remembered again and the table's objects back in their ranges.
    g_pRootContainer = savedRoot;
    GC_SetAllocGeneration(0);
    savedRoot->m_members->ForEach([&](ObjectSet::Entry& e) { GC_WriteBarrier(savedRoot, e.value); });
    for (int32_t i = 0; i < g_ObjectSlotTable.capacity; ++i)
        if (ZQObjectBase* o = g_ObjectSlotTable.slots[i]) g_GCGenerations[o->m_generation].UpdateSlotRange(i);
}

// A root added before any root container exists (a shared prototype made
// before loading) is kept: the container is made for it.
TEST_F(Collector, RootAddedBeforeTheContainerIsKept) {
    GC_SetThreadModeRequested(false);
    GCObjectContainer* saved = g_pRootContainer;
    g_pRootContainer = nullptr;
    ZQObjectBase* early = NewStruct();
    GC_AddRoot(early);
    GCObjectContainer* made = g_pRootContainer;
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->Contains(early));
    // Back to the container the other tests use, which now holds both.
    g_pRootContainer = saved;
    GC_AddRoot(made);
    CWeakRef* w = Watch(early);
    FullCollect(4);
    EXPECT_EQ(w->m_target, early);
    made->Remove(early);
    GC_RemoveRoot(made);
}

TEST_F(Collector, OffSwitchRecordsNothing) {
    GC_SetEnabled(false);
    int depth = GC_RootDepth();
    GC_PushRoot(NewStruct());
    EXPECT_EQ(GC_RootDepth(), depth);
    GC_Collect(-1);
    GCStats st;
    GC_GetStats(&st);
    EXPECT_FALSE(st.valid);
    GC_SetEnabled(true);
    GC_Collect(0);
    GC_GetStats(&st);
    EXPECT_TRUE(st.valid);
}

TEST_F(Collector, RequestedCollectionIsFullGenerationThree) {
    GC_SetThreadModeRequested(false);
    GC_SetTargetFrameTime(0);
    ZQObjectBase* root = NewStruct();
    GC_AddRoot(root);
    for (int i = 0; i < 500; ++i) root->AddObject(i % 2 ? "a" : "b", NewStruct(), 7);
    GC_RequestCollect();
    GC_Collect(-1);
    EXPECT_FALSE(GC_InProgress());  // full: not sliced
    GCStats st;
    GC_GetStats(&st);
    EXPECT_EQ(st.generationCollected, 3);
    GC_RemoveRoot(root);
    GC_SetTargetFrameTime(100);
}

TEST_F(Collector, PromotionAndCompaction) {
    GC_SetThreadModeRequested(false);
    FullCollect(3);
    ZQObjectBase* holder = NewStruct();
    GC_AddRoot(holder);
    std::vector<ZQObjectBase*> objs;
    const char* names[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
    for (int i = 0; i < 8; ++i) {
        ZQObjectBase* o = NewStruct();
        if (i % 2 == 0) holder->AddObject(names[i], o, 7);
        objs.push_back(o);
    }
    FullCollect(0);
    FullCollect(1);
    for (int i = 0; i < 8; i += 2) EXPECT_EQ(objs[i]->m_generation, 0) << "no promotion below generation 2";
    std::vector<std::pair<int32_t, ZQObjectBase*>> order;
    for (int i = 0; i < 8; i += 2) order.push_back({objs[i]->m_tableSlot, objs[i]});
    std::sort(order.begin(), order.end());
    FullCollect(2);
    for (int i = 0; i < 8; i += 2) {
        EXPECT_EQ(objs[i]->m_generation, 1);
        EXPECT_EQ(g_ObjectSlotTable.slots[objs[i]->m_tableSlot], objs[i]);
    }
    // Survivors move down but keep their order.
    for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1].second->m_tableSlot, order[i].second->m_tableSlot);
    for (auto& p : order) EXPECT_LE(p.second->m_tableSlot, p.first);
    FullCollect(3);
    for (int i = 0; i < 8; i += 2) EXPECT_EQ(objs[i]->m_generation, 2);
    EXPECT_EQ(holder->m_generation, 2);
    GC_RemoveRoot(holder);
}

TEST_F(Collector, CollectionsOfEmptyGenerationsSkipTheMarkingAndFreeNothing) {
    GC_SetThreadModeRequested(false);
    ZQObjectBase* holder = NewStruct();
    ZQObjectBase* child = NewStruct();
    holder->AddObject("child", child, 7);
    GC_AddRoot(holder);
    CWeakRef* wc = Watch(child);
    FullCollect(0);
    FullCollect(1);
    FullCollect(3);
    FullCollect(3);  // everything made so far is out of generations 0 and 1
    ASSERT_GT(g_GCGenerations[0].lowestSlot, g_GCGenerations[0].highestSlot);
    ASSERT_GT(g_GCGenerations[1].lowestSlot, g_GCGenerations[1].highestSlot);
    GCStats before{};
    FullCollect(0);
    GC_GetStats(&before);
    const uint32_t epoch = GC_Epoch();
    for (int i = 0; i < 3; ++i) {
        GC_Collect(0);
        GC_Collect(1);
    }
    EXPECT_EQ(GC_Epoch(), epoch) << "nothing to sweep: no marking";
    GCStats after{};
    GC_GetStats(&after);
    EXPECT_TRUE(after.valid);
    EXPECT_EQ(after.objectsFreed, 0u);
    // A dropped reference in an older generation: young collections leave
    // it, the collection of its generation frees it.
    holder->AddNull("child", 7);
    GC_Collect(0);
    GC_Collect(1);
    EXPECT_EQ(wc->m_target, child);
    FullCollect(3);
    EXPECT_EQ(wc->m_target, nullptr);
    // A new object fills generation 0 again: its collection marks and frees.
    ZQObjectBase* lost = NewStruct();
    CWeakRef* wl = Watch(lost);
    GC_Collect(0);
    EXPECT_NE(GC_Epoch(), epoch);
    EXPECT_EQ(wl->m_target, nullptr);
    GC_RemoveRoot(holder);
}

TEST_F(Collector, SteadyOldGenerationsAreMarkedSeldomAndStillFreeWhatIsDropped) {
    GC_SetThreadModeRequested(false);
    SettleCollectionPace();
    // Enough objects that the policy moves on to the old generations.
    ZQObjectBase* holder = NewStruct();
    GC_AddRoot(holder);
    std::vector<std::string> names;
    std::vector<ZQObjectBase*> kids;
    for (int i = 0; i < 400; ++i) {
        names.push_back("k" + std::to_string(i));
        kids.push_back(NewStruct());
        holder->AddObject(names.back().c_str(), kids.back(), 7);
    }
    CWeakRef* kept = Watch(kids[1]);
    CWeakRef* dropped = Watch(kids[0]);
    // Each generation marks them once (as a room's instances are marked on
    // their way up), then they settle in generation 2.
    FullCollect(0);
    FullCollect(1);
    FullCollect(2);
    FullCollect(3);
    ASSERT_EQ(kids[1]->m_generation, 2);
    ASSERT_GT(g_GCGenerations[0].lowestSlot, g_GCGenerations[0].highestSlot);
    ASSERT_GT(g_GCGenerations[1].lowestSlot, g_GCGenerations[1].highestSlot);
    // Nothing made, freed or stored: the policy still takes the old
    // generations in turn, but marks them only now and then.
    const uint32_t epoch = GC_Epoch();
    int old = 0;
    // A collection that runs out of its time slice (a busy machine) goes on
    // at the next call: only finished collections count.
    for (int finished = 0, calls = 0; finished < 128 && calls < 4096; ++calls) {
        GC_Collect(-1);
        GCStats st{};
        GC_GetStats(&st);
        if (!st.valid) continue;
        ++finished;
        old += st.generationCollected >= 2;
    }
    EXPECT_GE(old, 32) << "the policy reaches the old generations";
    EXPECT_LE(GC_Epoch() - epoch, uint32_t(old / 8)) << "a steady old generation is seldom marked";
    EXPECT_EQ(kept->m_target, kids[1]);
    EXPECT_EQ(dropped->m_target, kids[0]);
    // A reference dropped with nothing made since: a later marking of its
    // generation finds it, a bounded number of collections later.
    holder->AddNull(names[0].c_str(), 7);
    int calls = 0;
    while (dropped->m_target && calls < 400) {
        GC_Collect(-1);
        ++calls;
    }
    EXPECT_EQ(dropped->m_target, nullptr) << "freed within " << calls << " collections";
    EXPECT_EQ(kept->m_target, kids[1]);
    // Something made: the next collections of the old generations mark.
    const uint32_t before = GC_Epoch();
    holder->AddObject("new", NewStruct(), 7);
    for (int i = 0; i < 4; ++i) GC_Collect(-1);
    EXPECT_GE(GC_Epoch() - before, 1u);
    EXPECT_EQ(kept->m_target, kids[1]);
    GC_RemoveRoot(holder);
}

// Builds a graph, collects it with or without the collector thread and
// reports which of the watched objects survived.
std::vector<bool> SurvivorsOf(Collector* t, bool threaded) {
    if (threaded) GC_StartThread();
    GC_SetThreadModeRequested(threaded);
    GC_Collect(0);
    GC_SyncThread();
    EXPECT_EQ(GC_GetThreadMode(), threaded);
    ZQObjectBase* root = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
    GC_AddRoot(root);
    std::vector<ZQObjectBase*> objs;
    std::vector<CWeakRef*> watch;
    const char* names[] = {"n0", "n1", "n2"};
    for (int i = 0; i < 300; ++i) {
        ZQObjectBase* o = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
        o->AddString("text", "payload string", 7);
        if (i % 3 == 0) root->AddObject(names[(i / 3) % 3], o, 7);  // overwritten: only some survive
        if (i % 5 == 0 && !objs.empty()) objs[i - 1]->AddObject("link", o, 7);
        RValue arr;
        arr.pArray = ScriptArray_NewRecord();
        arr.flags = 0;
        arr.kind = VALUE_ARRAY;
        o->AddValue("arr", &arr, 7);
        objs.push_back(o);
        CWeakRef* w = WeakRef_Create(o);
        GC_AddRoot(w);
        watch.push_back(w);
    }
    GC_Collect(0);
    GC_SyncThread();
    std::vector<bool> alive;
    for (CWeakRef* w : watch) {
        alive.push_back(w->m_target != nullptr);
        GC_RemoveRoot(w);
    }
    GC_RemoveRoot(root);
    GC_Collect(0);
    GC_SyncThread();
    if (threaded) GC_StopThread();
    (void)t;
    return alive;
}

TEST_F(Collector, ThreadedAndUnthreadedSweepsLeaveSameSurvivors) {
    std::vector<bool> plain = SurvivorsOf(this, false);
    std::vector<bool> threaded = SurvivorsOf(this, true);
    ASSERT_EQ(plain.size(), threaded.size());
    EXPECT_EQ(plain, threaded);
    int survivors = 0;
    for (bool b : plain) survivors += b;
    EXPECT_GT(survivors, 0);
    EXPECT_LT(survivors, (int)plain.size());
}

// Strings shared between freed objects and live values: the collector thread
// drops its references while the main thread keeps copying.
TEST_F(Collector, ThreadedFreeOfSharedStrings) {
    GC_StartThread();
    GC_SetThreadModeRequested(true);
    GC_Collect(0);
    GC_SyncThread();
    RValue shared;
    RValue_InitUndefined(&shared);
    RValue_SetString(&shared, "shared text");
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 200; ++i) {
            ZQObjectBase* o = NewStruct();
            o->AddValue("s", &shared, 7);
            // Slot cells are released on the collector thread itself.
            ZQObjectBase* d = ZQObjectBase_Alloc(2, VALUE_UNDEFINED, OBJECT_KIND_ACCESSOR, true);
            RValue_Copy(&d->m_slots[1], &shared);
        }
        GC_Collect(0);  // hands the dead objects to the thread
        // Keep taking and dropping references while the thread frees.
        for (int i = 0; i < 200; ++i) {
            RValue c;
            RValue_Copy(&c, &shared);
            RValue_Release(&c);
        }
    }
    GC_SyncThread();
    FullCollect(0);
    GC_SyncThread();
    EXPECT_EQ(shared.pString->refCount.load(), 1);
    RValue_Release(&shared);
    GC_StopThread();
}

// Steady churn: every frame makes many short-lived structs and runs one
// collector step; the live count stays bounded.
TEST_F(Collector, ChurnIsCollectedOverFrames) {
    GC_SetThreadModeRequested(false);
    FullCollect(3);
    int32_t base = g_ObjectSlotTable.liveCount;
    int32_t peak = 0;
    for (int frame = 0; frame < 40; ++frame) {
        for (int i = 0; i < 2500; ++i) NewStruct();  // 100k over the run
        GC_Collect(-1);
        if (g_ObjectSlotTable.liveCount > peak) peak = g_ObjectSlotTable.liveCount;
    }
    while (GC_InProgress()) GC_Collect(-1);
    GC_Collect(-1);
    while (GC_InProgress()) GC_Collect(-1);
    EXPECT_LT(peak - base, 40000);
    EXPECT_LT(g_ObjectSlotTable.liveCount - base, 6000);
}

TEST_F(Collector, ForgetRememberedAndRootContainerShrink) {
    GCObjectContainer* c = new GCObjectContainer();
    GC_AddRoot(c);
    std::vector<ZQObjectBase*> members;
    for (int i = 0; i < 40; ++i) {
        members.push_back(NewStruct());
        c->Add(members.back());
    }
    int grown = c->m_members->Size();
    EXPECT_GE(grown, 64);
    for (int i = 0; i < 38; ++i) c->Remove(members[i]);
    EXPECT_EQ(c->Count(), 2);
    EXPECT_LT(c->m_members->Size(), grown);
    EXPECT_GE(c->m_members->Size(), 8);
    while (c->Count() > 0) c->Remove(members[38 + (2 - c->Count())]);
    EXPECT_EQ(c->m_members->Size(), 8);
    GC_RemoveRoot(c);
}

// Dead array holders are kept whole and come back as new objects. After a
// collection (on the main thread or through the collector thread) the
// holders of small arrays wait in their lists, counted as free memory, with
// whatever their cells owned released; made into new arrays they have table
// slots, generations and mark states of their own and cells as made, and a
// weak reference to one of them in its earlier life stays cleared.
TEST_F(Collector, DeadArrayHoldersComeBackAsNewObjects) {
    MemoryManager::Init();  // holders in pool blocks are the ones kept
    RValue text;
    RValue_InitUndefined(&text);
    RValue_SetString(&text, "owned by dead cells");
    float f[16];
    for (int i = 0; i < 16; ++i) f[i] = float(i) * 0.25f;
    // 8 matrices (holders of 512-byte blocks); 4 results of 3 elements and 4
    // arrays grown from empty, each holding the text (256-byte blocks).
    auto makeDead = [&](std::vector<ZQObjectBase*>* holders) {
        for (int i = 0; i < 8; ++i) {
            RValue m;
            Array_MakeMatrix(&m, f);
            holders->push_back(m.pArray->holder);
        }
        const double v[3] = {1, 2, 3};
        for (int i = 0; i < 4; ++i) {
            RValue a;
            Array_MakeReals(&a, 3, v);
            RValue_Copy(&a.pArray->items[1], &text);
            holders->push_back(a.pArray->holder);
            RValue g;
            RValue_InitArray(&g, Array_Create());
            ASSERT_TRUE(Array_SetLength(g.pArray, 20));
            RValue_Copy(&g.pArray->items[19], &text);
            holders->push_back(g.pArray->holder);
        }
    };
    auto poolUsed = [](uint32_t block) {
        int32_t used = 0, freeCount = 0;
        EXPECT_TRUE(MemoryManager::GetPoolCounts(block, &used, &freeCount));
        return used;
    };
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded);
        if (threaded) GC_StartThread();
        GC_SetThreadModeRequested(threaded);
        FullCollect(0);
        FullCollect(0);  // thread mode takes effect after the first marking
        std::vector<ZQObjectBase*> warm, dead;
        makeDead(&warm);  // the collector's own records grow once
        FullCollect(0);
        ScriptArray_FreeKeptHolders();
        const int32_t used256 = poolUsed(256), used512 = poolUsed(512);

        makeDead(&dead);
        FullCollect(0);
        EXPECT_EQ(ScriptArray_KeptHolderCount(1), 8);
        EXPECT_EQ(ScriptArray_KeptHolderCount(0), 8);
        EXPECT_EQ(text.pString->refCount.load(), 1);
        EXPECT_EQ(poolUsed(256), used256) << "kept holders count as free";
        EXPECT_EQ(poolUsed(512), used512);

        // New arrays take the kept holders, each a new object (nothing is
        // collected until they are let go).
        std::vector<RValue> made(8);
        CWeakRef* watched = nullptr;
        for (int round = 0; round < 2; ++round) {
            std::vector<ZQObjectBase*> fresh;
            for (RValue& m : made) {
                Array_MakeMatrix(&m, f);
                fresh.push_back(m.pArray->holder);
            }
            EXPECT_EQ(ScriptArray_KeptHolderCount(1), 0);
            for (const RValue& m : made) {
                ZQObjectBase* h = m.pArray->holder;
                EXPECT_NE(std::find(dead.begin(), dead.end(), h), dead.end());
                ASSERT_GE(h->m_tableSlot, 0);
                EXPECT_EQ(g_ObjectSlotTable.slots[h->m_tableSlot], h);
                EXPECT_EQ(h->m_objectKind, OBJECT_KIND_ARRAY);
                EXPECT_EQ(h->m_generation, 0);
                EXPECT_EQ(h->m_markEpoch, 0u);
                EXPECT_EQ(h->m_flags, OBJFLAG_EXTENSIBLE);
                EXPECT_EQ(h->m_weakRefs, nullptr);
                EXPECT_EQ(h->m_properties, nullptr);
                EXPECT_EQ(h->m_nextFree, nullptr);
                const ScriptArray* a = m.pArray;
                EXPECT_EQ(a->length, 16);
                EXPECT_EQ(a->capacity, 16);
                EXPECT_EQ(a->flags, SCRIPTARRAY_FLAG_INLINE_CELLS);
                EXPECT_EQ(a->items, Array_HolderCells(a));
                EXPECT_EQ(a->owner, 0);
                for (int i = 0; i < 16; ++i) EXPECT_EQ(a->items[i].val, double(f[i]));
            }
            if (round == 0) {
                // One of them is watched and dies; the holder comes back in
                // the next round as another array.
                watched = Watch(fresh[3]);
                FullCollect(0);
                EXPECT_EQ(watched->m_target, nullptr);
                EXPECT_EQ(ScriptArray_KeptHolderCount(1), 8);
            }
        }
        EXPECT_EQ(watched->m_target, nullptr) << "a weak reference never sees the holder's next life";
        // Plain records take the kept holders of 256-byte blocks, empty.
        for (int i = 0; i < 8; ++i) {
            ScriptArray* a = Array_Create();
            EXPECT_NE(std::find(dead.begin(), dead.end(), a->holder), dead.end());
            EXPECT_EQ(a->items, nullptr);
            EXPECT_EQ(a->length, 0);
            EXPECT_EQ(a->capacity, 0);
            EXPECT_EQ(a->flags, 0u);
        }
        EXPECT_EQ(ScriptArray_KeptHolderCount(0), 0);
        FullCollect(0);
        EXPECT_EQ(poolUsed(512), used512);  // (the watcher took 256-byte blocks)
        ScriptArray_FreeKeptHolders();
        EXPECT_EQ(ScriptArray_KeptHolderCount(0) + ScriptArray_KeptHolderCount(1), 0);
        if (threaded) GC_StopThread();
    }
    RValue_Release(&text);
}

}  // namespace

namespace {

// Frames of mixed churn with the collector thread freeing: structs with
// strings, arrays of strings, method values bound to structs, weak
// references, some kept, most dropped. The shared string's count must come
// back to one (each reference dropped exactly once, on whichever thread).
TEST_F(Collector, ThreadedMixedChurnOverFrames) {
    GC_StartThread();
    GC_SetThreadModeRequested(true);
    GC_SetTargetFrameTime(50);
    RValue shared;
    RValue_InitUndefined(&shared);
    RValue_SetString(&shared, "shared by everything");
    ZQObjectBase* keep = NewStruct();
    GC_AddRoot(keep);
    const char* slots[] = {"k0", "k1", "k2", "k3"};
    uint32_t rng = 12345;
    auto next = [&rng] { return rng = rng * 1103515245u + 12345u; };
    for (int frame = 0; frame < 60; ++frame) {
        for (int i = 0; i < 300; ++i) {
            ZQObjectBase* o = NewStruct();
            o->AddValue("s", &shared, 7);
            RValue arr;
            arr.pArray = ScriptArray_NewRecord();
            arr.flags = 0;
            arr.kind = VALUE_ARRAY;
            ScriptArray* a = arr.pArray;
            ASSERT_TRUE(Array_SetLength(a, 3));
            RValue_Copy(&a->items[0], &shared);
            RValue_InitReal(&a->items[1], i);
            RValue_InitObject(&a->items[2], o);
            o->AddValue("arr", &arr, 7);
            RValue m;
            RValue_InitMethod(&m, nullptr, o);
            RValue_Copy(&static_cast<CScriptRef*>(m.pObj)->m_scope, &shared);
            o->AddValue("m", &m, 7);
            CWeakRef* w = WeakRef_Create(o);
            if (next() % 16 == 0) keep->AddObject(slots[next() % 4], w, 7);
            if (next() % 32 == 0) keep->AddObject(slots[next() % 4], o, 7);
        }
        GC_Collect(-1);
    }
    GC_RemoveRoot(keep);
    GC_SetTargetFrameTime(100);
    for (int i = 0; i < 3; ++i) FullCollect(3);
    GC_SyncThread();
    EXPECT_EQ(shared.pString->refCount.load(), 1);
    RValue_Release(&shared);
    GC_StopThread();
}

}  // namespace

// Marking loads the records, member maps, map entries and cells of the
// objects some places ahead in its queue. A queue long enough for those loads
// to run, of objects holding their one reference in each of the places
// marking reads (a small member map, a member map larger than what is loaded
// ahead, a slot array, a prototype), keeps exactly what is reachable.
TEST_F(Collector, LongMarkingQueuesKeepWhatIsReachableAndFreeTheRest) {
    enum Place { kSmallMap, kLargeMap, kSlot, kPrototype };
    struct Case {
        const char* name;
        Place place;
    };
    const Case cases[] = {{"small member map", kSmallMap},
                          {"member map of 40", kLargeMap},
                          {"slot array", kSlot},
                          {"prototype", kPrototype}};
    GC_SetThreadModeRequested(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kParents = 240;
        std::vector<ZQObjectBase*> parents;
        std::vector<CWeakRef*> children;
        for (int i = 0; i < kParents; ++i) {
            const bool slots = c.place == kSlot;
            ZQObjectBase* p = ZQObjectBase_Alloc(slots ? 4 : 0, VALUE_UNSET, OBJECT_KIND_DEFAULT, slots);
            ZQObjectBase* child = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
            child->AddReal("x", i, 7);
            switch (c.place) {
                case kSmallMap:
                    p->AddReal("a", 1, 7);
                    p->AddObject("child", child, 7);
                    break;
                case kLargeMap:
                    for (int m = 0; m < 40; ++m) p->AddReal(("m" + std::to_string(m)).c_str(), m, 7);
                    p->AddObject("child", child, 7);
                    break;
                case kSlot:
                    p->m_slots[2].pObj = child;
                    p->m_slots[2].flags = 0;
                    p->m_slots[2].kind = VALUE_OBJECT;
                    GC_WriteBarrier(p, child);
                    break;
                case kPrototype:
                    p->m_prototype = child;
                    GC_WriteBarrier(p, child);
                    break;
            }
            GC_AddRoot(p);
            parents.push_back(p);
            children.push_back(Watch(child));
        }
        FullCollect(3);
        FullCollect(3);
        for (int i = 0; i < kParents; ++i) ASSERT_NE(children[i]->m_target, nullptr) << i;
        // Every third parent leaves the roots: its child goes with it.
        for (int i = 0; i < kParents; i += 3) GC_RemoveRoot(parents[i]);
        FullCollect(3);
        FullCollect(3);
        for (int i = 0; i < kParents; ++i) EXPECT_EQ(children[i]->m_target == nullptr, i % 3 == 0) << i;
        for (int i = 0; i < kParents; ++i)
            if (i % 3) GC_RemoveRoot(parents[i]);
        FullCollect(3);
    }
}
