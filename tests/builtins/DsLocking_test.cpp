// Data structures against other threads and run switches: every mutation
// waits for "DsMutex" while another thread (the collector's scan, a worker
// building event maps) holds it; release mode rebinds the grid accessors
// without letting a script reach outside a grid; the shutdown teardown
// forgets the async_load map.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ScriptTestUtil.h"
#include "core/Builtin_Fast.h"
#include "builtins/Function_Collision.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"
#include "game/Run_ReleaseMode.h"
#include "vm/Variable_BuiltIn.h"

namespace {

class DsLockTest : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        DS_FreeAll();
    }
    void TearDown() override {
        Runner_SetReleaseMode(true);
        DS_FreeAll();
        BuiltinScriptTest::TearDown();
    }
};

// Another thread holds the lock for a while; `op` run meanwhile must not
// finish before that thread lets go.
template <typename Op>
bool WaitsForTheLock(Op op) {
    std::atomic<bool> held{false}, released{false};
    std::thread holder([&] {
        DS_Lock();
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        released = true;
        DS_Unlock();
    });
    while (!held) std::this_thread::yield();
    op();
    const bool waited = released;
    holder.join();
    return waited;
}

TEST_F(DsLockTest, EveryKindsMutationWaitsForTheLock) {
    // Made before the holder runs: the creators take the lock themselves.
    ASSERT_EQ(Run("g.l = ds_list_create(); g.s = ds_stack_create(); g.q = ds_queue_create();"
                  "g.g = ds_grid_create(4, 4); g.p = ds_priority_create(); g.m = ds_map_create()"),
              "");
    const char* ops[] = {
        "ds_list_add(g.l, [1])",  "ds_stack_push(g.s, [2])",          "ds_list_insert(g.l, 0, 2)",    "ds_list_delete(g.l, 0)",
        "ds_list_sort(g.l, true)",        "ds_list_shuffle(g.l)",         "ds_list_set(g.l, 3, 1)",
        "ds_stack_push(g.s, 1, 2)",       "ds_stack_pop(g.s)",            "ds_stack_clear(g.s)",
        "ds_queue_enqueue(g.q, 1, 2)",    "ds_queue_dequeue(g.q)",        "ds_queue_clear(g.q)",
        "ds_grid_set(g.g, 1, 1, 3)",    "ds_grid_add_region(g.g, 0, 0, 3, 3, 1)", "ds_grid_resize(g.g, 5, 5)",
        "ds_grid_shuffle(g.g)",           "ds_priority_add(g.p, 'a', 1)", "ds_priority_delete_min(g.p)",
        "ds_map_add(g.m, 'k', 1)",        "ds_map_set(g.m, 'k', 2)",      "ds_map_replace(g.m, 3, 4)",
        "ds_stack_destroy(ds_stack_create())",
        "ds_grid_destroy(ds_grid_create(1, 1))", "ds_list_read(g.l, ds_list_write(g.l))",
    };
    for (const char* op : ops) {
        std::string out;
        EXPECT_TRUE(WaitsForTheLock([&] { out = Run(op); })) << op;
        EXPECT_EQ(out.find("E:"), std::string::npos) << op << ": " << out;
    }
}

// The main thread's cheap path and the other threads' queue exclude each
// other: unguarded read-modify-writes under the lock lose no update, nested
// holds included.
TEST_F(DsLockTest, MainThreadAndWorkersNeverHoldTheLockTogether) {
    constexpr int kRounds = 3000;
    int counter = 0;  // deliberately plain: only the lock guards it
    std::atomic<int> inside{0}, overlaps{0};
    auto bump = [&] {
        DS_Lock();
        DS_Lock();  // nested
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        const int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        inside.fetch_sub(1);
        DS_Unlock();
        DS_Unlock();
    };
    std::atomic<int> workerStates{0};
    auto worker = [&] {
        for (int i = 0; i < kRounds; ++i) bump();
        workerStates.fetch_or(t_dsLock.word);  // released: no hold, no role
    };
    std::thread a(worker);
    std::thread b(worker);
    for (int i = 0; i < kRounds; ++i) bump();
    a.join();
    b.join();
    EXPECT_EQ(counter, 3 * kRounds);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(workerStates.load(), 0);
    // The main thread is back on its cheap path (any back-off undone).
    EXPECT_EQ(t_dsLock.word & ~3, 0);
    EXPECT_NE(t_dsLock.word & 3, 0);
}

// The fast forms of the map lookups run on the main thread under the leaf
// hold (no write to the thread's word); they still wait for another
// thread's hold, on keys the number cache answers and on the others.
TEST_F(DsLockTest, MapFastFormsWaitForTheLock) {
    ASSERT_EQ(Run("g.m = ds_map_create(); ds_map_add(g.m, 3, 'three'); ds_map_add(g.m, 'k', 4)"), "");
    RValue m;
    RValue_InitRef(&m, REFTYPE_DS_MAP, 0);
    for (const char* name : {"ds_map_find_value", "ds_map_exists"}) {
        int32_t f = -1;
        ASSERT_TRUE(Builtin_Find(name, &f));
        const int32_t form = Builtin_FastFormNumber(g_BuiltinTable.entries[f].handler);
        ASSERT_GT(form, 0);
        const BuiltinFastForm fast = g_BuiltinFastForms[form - 1].fast;
        RValue keys[2];
        RValue_InitReal(&keys[0], 3);
        RValue_InitString(&keys[1], "k");
        for (RValue& k : keys) {
            const RValue* args[2] = {&m, &k};
            RValue r;
            for (int warm = 0; warm < 8; ++warm) {  // fills the number cache
                RValue_InitUndefined(&r);
                ASSERT_TRUE(fast(&r, 2, args));
                RValue_Free(&r);
            }
            RValue_InitUndefined(&r);
            bool answered = false;
            EXPECT_TRUE(WaitsForTheLock([&] { answered = fast(&r, 2, args); })) << name;
            EXPECT_TRUE(answered);
            EXPECT_EQ(r.Kind(), std::string(name) == "ds_map_exists" ? (uint32_t)VALUE_REAL
                                                                     : (k.Kind() == VALUE_REAL ? (uint32_t)VALUE_STRING
                                                                                               : (uint32_t)VALUE_REAL));
            RValue_Free(&r);
        }
        RValue_Free(&keys[1]);
    }
    EXPECT_EQ(t_dsLock.word & ~3, 0);
}

// While the main thread is inside a leaf hold another thread waits for it;
// a leaf hold inside a full one leaves the full one in force when it ends.
TEST_F(DsLockTest, LeafHoldsExcludeOtherThreads) {
    for (const bool nested : {false, true}) {
        if (nested) DS_Lock();
        const bool cheap = DS_LockLeaf();
        if (nested) {
            EXPECT_FALSE(cheap);
        }
        std::atomic<bool> got{false};
        std::thread other([&] {
            DS_Lock();
            got = true;
            DS_Unlock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_FALSE(got) << nested;
        DS_UnlockLeaf(cheap);
        if (nested) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            EXPECT_FALSE(got) << "the outer hold ended with the leaf hold";
            DS_Unlock();
        }
        other.join();
        EXPECT_TRUE(got);
        EXPECT_EQ(t_dsLock.word & ~3, 0);
    }
}

// The collector's scan of the structures runs on its own thread; mutations
// and lookups on the main thread wait until it is done, so it never sees a
// structure half-changed.
TEST_F(DsLockTest, CollectorScanExcludesMutation) {
    ASSERT_EQ(Run("g.m = ds_map_create(); g.l = ds_list_create();"), "");
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Run("ds_map_add(g.m, " + std::to_string(i) + ", 1); ds_list_add(g.l, 1)"), "");
    const char* ops[] = {"ds_map_add(g.m, 'x', 1)", "ds_map_set(g.m, 3, 2)", "ds_map_delete(g.m, 4)",
                         "ds_list_add(g.l, 2)", "print(ds_map_find_value(g.m, 5))", "ds_map_clear(g.m)"};
    for (const char* op : ops) {
        // The scan holds the lock from its first visit to its last; an
        // operation that completed while it held it would be seen by a later
        // visit. The visits pause now and then so that an operation that
        // does not wait would finish in the middle of the scan. Checking
        // after the scan returns instead would race with the collector
        // thread's own return from the lock.
        std::atomic<bool> scanning{false}, opDone{false}, sawOp{false};
        struct Ctx {
            std::atomic<bool>* scanning;
            std::atomic<bool>* opDone;
            std::atomic<bool>* sawOp;
            int visits = 0;
        } ctx{&scanning, &opDone, &sawOp};
        std::thread collector([&] {
            DS_VisitValues(
                [](const RValue*, void* p) {
                    auto* c = static_cast<Ctx*>(p);
                    *c->scanning = true;
                    if (*c->opDone) *c->sawOp = true;
                    if (++c->visits % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                },
                &ctx);
        });
        while (!scanning) std::this_thread::yield();
        const std::string out = Run(op);
        opDone = true;
        collector.join();
        EXPECT_FALSE(sawOp) << op << " ran during the scan";
        EXPECT_EQ(out.find("E:"), std::string::npos) << op << ": " << out;
    }
}

// Collision queries fill a script's list from outside the list builtins.
TEST_F(DsLockTest, ListsFilledByOtherFamiliesWaitForTheLock) {
    ASSERT_TRUE(g_ScriptLists.find && g_ScriptLists.add);
    const int32_t index = DS_ListCreate();
    void* list = g_ScriptLists.find(index);
    ASSERT_NE(list, nullptr);
    RValue v;
    RValue_InitReal(&v, 4);
    EXPECT_TRUE(WaitsForTheLock([&] { g_ScriptLists.add(list, &v); }));
    EXPECT_EQ(DS_GetList(index)->Size(), 1);
}

TEST_F(DsLockTest, ReleaseModeRebindsTheGridAccessorsButNeverLeavesTheGrid) {
    const std::string make = "g.g = ds_grid_create(2, 2); ds_grid_set(g.g, 1, 1, 9);";
    struct Case {
        const char* mode;
        const char* statements;
        const char* expected;
    } cases[] = {
        // Checks on: the messages.
        {"", "ds_grid_set(g.g, 2, 0, 1); print(ds_grid_get(g.g, -1, 0))",
         "Grid 0, index out of bounds writing [2,0] - size is [2,2]\n"
         "Grid 0, index out of bounds reading [-1,0] - size is [2,2]\nundefined|"},
        // Release mode: no message, and still nothing outside the cells is
        // written or read (the sanitizer build would see it).
        {"knl_release_mode(true);",
         "ds_grid_set(g.g, 2, 0, 1); ds_grid_set(g.g, 0, 1000000, 1); print(ds_grid_get(g.g, -1, 0));"
         "print(ds_grid_get(g.g, 5, 5)); print(ds_grid_get(g.g, 1, 1)); print(ds_grid_get_sum(g.g, 0, 0, 1, 1))",
         "undefined|undefined|9|9|"},
        // The mixed-kind warning belongs to the checks too.
        {"knl_release_mode(true);", "ds_grid_set(g.g, 0, 0, 'x'); print(ds_grid_get_max(g.g, 0, 0, 1, 1))", "x|"},
        // Switched off again: the checks are back.
        {"knl_release_mode(true); knl_release_mode(false);", "ds_grid_set(g.g, 0, 2, 1)",
         "Grid 0, index out of bounds writing [0,2] - size is [2,2]\n"},
        {"knl_release_mode(0.4);", "ds_grid_set(g.g, 0, 2, 1)",
         "Grid 0, index out of bounds writing [0,2] - size is [2,2]\n"},
    };
    for (const Case& c : cases) {
        DS_FreeAll();
        Runner_SetReleaseMode(true);
        EXPECT_EQ(Run(std::string(c.mode) + make + c.statements), c.expected) << c.mode << c.statements;
    }
    Run("knl_release_mode(true)");
    EXPECT_FALSE(g_ChecksEnabled);
    Run("knl_release_mode(false)");
    EXPECT_TRUE(g_ChecksEnabled);
}

TEST_F(DsLockTest, FreeAllForgetsTheAsyncLoadMap) {
    Run("g.m = ds_map_create()");
    g_AsyncLoadMap = 0;
    DS_FreeAll();
    EXPECT_EQ(g_AsyncLoadMap, -1);
}

}  // namespace
