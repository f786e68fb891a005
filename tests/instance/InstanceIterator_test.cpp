// Which instances a target designates and in what order, including the
// instances of pending object changes and re-activations.
#include <gtest/gtest.h>

#include <string>

#include "FakeWorld.h"
#include "instance/InstanceIterator.h"
#include "vm/VM_Exec.h"

namespace {

// The ids a target's walk gives (instancesOnly: through CurrentInstance).
std::string Walk(int32_t target, CInstance* self = nullptr, CInstance* other = nullptr, bool scan = false,
                 bool instancesOnly = false) {
    std::string s;
    InstanceIterator it;
    InstanceIterator::Begin(&it, target, self, other, scan);
    auto current = instancesOnly ? InstanceIterator::CurrentInstance : InstanceIterator::Current;
    for (CInstance* i; (i = current(&it)); InstanceIterator::Next(&it)) {
        if (!s.empty()) s += ",";
        s += std::to_string(i->i_id - 100000);
    }
    return s;
}

class IteratorTest : public ::testing::Test {
protected:
    FakeWorld world;
    CInstance *a1, *a2, *c1, *b1;
    void SetUp() override {
        world.AddObject(0, "obj_parent");
        world.AddObject(1, "obj_child", 0);
        world.AddObject(2, "obj_other");
        a1 = world.Spawn(0, 100001);
        c1 = world.Spawn(1, 100002);
        b1 = world.Spawn(2, 100003);
        a2 = world.Spawn(0, 100004);
    }
    void TearDown() override {
        g_DeferredObjectChanges.Clear();
        g_PendingActivationChanges.Clear();
    }
};

TEST_F(IteratorTest, TargetsAndNothingTargets) {
    EXPECT_EQ(Walk(0), "1,2,4");  // descendants in joining order
    EXPECT_EQ(Walk(1), "2");
    EXPECT_EQ(Walk(-1, b1, a1), "3");
    EXPECT_EQ(Walk(-2, b1, a1), "1");
    EXPECT_EQ(Walk(100003), "3");
    for (int32_t t : {-4, -6, -7, 77, 100099}) EXPECT_EQ(Walk(t), "") << t;
    // All: the active list whatever the flags.
    a2->m_Instflags |= INSTFLAG_DESTROYED;
    EXPECT_EQ(Walk(-3), "1,2,3,4");
    world.room = false;
    EXPECT_EQ(Walk(-3), "");
    // Global: the global object.
    InstanceIterator it;
    InstanceIterator::Begin(&it, -5, nullptr, nullptr, false);
    EXPECT_EQ(VM_AsObject(InstanceIterator::Current(&it)), VM_GlobalObject());
}

// Self, other and global may name the global object or a struct: callers
// that use what they are given as instances are given instances only.
TEST_F(IteratorTest, InstancesOnlyPassOverTheGlobalObjectAndStructs) {
    CInstance* global = VM_AsInstance(VM_GlobalObject());
    auto instances = [](int32_t target, CInstance* self, CInstance* other) {
        return Walk(target, self, other, false, true);
    };
    EXPECT_EQ(instances(-5, b1, a1), "");
    EXPECT_EQ(instances(-1, global, a1), "");
    EXPECT_EQ(instances(-2, b1, global), "");
    EXPECT_EQ(instances(-1, b1, global), "3");
    EXPECT_EQ(instances(0, global, global), "1,2,4");
    // The plain walk still gives the global object (a variable read of
    // global goes through it).
    InstanceIterator it;
    InstanceIterator::Begin(&it, -1, global, nullptr, false);
    EXPECT_EQ(InstanceIterator::Current(&it), global);
}

TEST_F(IteratorTest, PendingChangesActivationsAndDeactivatedScan) {
    // b1 changes into the child object during the stage: yielded for the
    // child and the parent before the lists are updated.
    b1->ChangeObject(1);
    EXPECT_EQ(Walk(1), "2,3");
    EXPECT_EQ(Walk(0), "1,2,4,3");
    // a deactivated instance being re-activated comes next; one merely
    // deactivated during the stage does not.
    world.MoveToDeactivated(a1);
    EXPECT_EQ(Walk(0), "2,4,3");
    a1->Activate();
    c1->Deactivate();  // still in the active list, not 0x80000
    EXPECT_EQ(Walk(0), "2,4,3,1");
    // The deactivated scan only when asked.
    CInstance* a3 = world.Spawn(0, 100005);
    world.MoveToDeactivated(a3);
    EXPECT_EQ(Walk(0), "2,4,3,1");
    EXPECT_EQ(Walk(0, nullptr, nullptr, true), "2,4,3,1,1,5");
    EXPECT_EQ(Walk(2, nullptr, nullptr, true), "");
}

} // namespace
