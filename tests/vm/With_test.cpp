// with-statements: visiting order over instances, structs, early exit.
#include <map>
#include <vector>

#include "VmTestUtil.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"

namespace {

// Stand-in instances: structs named by letters, grouped by "object".
struct FakeInstances {
    // Keeps the order of Add within an object. Collect hands the structs to the VM in that order,
    // and the expected texts of the tests depend on it.
    std::map<int32_t, std::vector<ZQObjectBase*>> byObject;
    std::vector<ZQObjectBase*> all;

    void Add(int32_t object, const char* name) {
        ZQObjectBase* o = ZQObjectBase_Alloc(16, VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
        o->AddString("name", name, 7);
        // Rooted because the vectors here are unknown to the collector; the destructor takes the
        // root off again, so the struct lives as long as the fixture.
        GC_AddRoot(o);
        byObject[object].push_back(o);
        all.push_back(o);
    }
    ~FakeInstances() {
        for (ZQObjectBase* o : all) GC_RemoveRoot(o);
    }
};
FakeInstances* s_fake = nullptr;

// The VM calls this through g_VMInstanceServices.collect with a target's number. An object without
// an entry adds nothing, which is how target 3 gives a with-statement whose block is skipped.
void Collect(int32_t target, void (*add)(void*, CInstance*), void* ctx) {
    auto it = s_fake->byObject.find(target);
    if (it == s_fake->byObject.end()) return;
    for (ZQObjectBase* o : it->second) add(ctx, VM_AsInstance(o));
}

class WithTest : public VmTest {
protected:
    FakeInstances fake;
    // The base set-up runs first: it starts the VM and the memory manager, which Add needs to
    // allocate its structs.
    void SetUp() override {
        VmTest::SetUp();
        fake.Add(0, "a");
        fake.Add(0, "b");
        fake.Add(0, "c");
        fake.Add(0, "d");
        fake.Add(1, "e");
        fake.Add(1, "f");
        fake.Add(2, "g");
        for (const char* n : {"1", "2", "3", "4", "5"}) fake.Add(4, n);
        s_fake = &fake;
        g_VMInstanceServices.collect = Collect;
    }
    // The hook and s_fake are cleared while the member fake still exists, so no later test can
    // reach a destroyed fixture through them.
    void TearDown() override {
        g_VMInstanceServices.collect = nullptr;
        s_fake = nullptr;
        VmTest::TearDown();
    }
};

// Visits target (object index) printing each self's name and other's name.
std::string WithOver(int target) {
    // The number goes into the label names too: target 2 yields b2 and e2. Labels are unique
    // within a unit, so one unit can visit a given target once.
    std::string t = std::to_string(target);
    return "    push.i.e " + t + "\n    pushenv e" + t + "\nb" + t +
           ":\n    push.v self.name\n    call.i $PRINT 1\n    popz.v\ne" + t + ":\n    popenv b" + t + "\n";
}

TEST_F(WithTest, VisitingOrderOverInstances) {
    Load("\n.code main\n    push.s \"G\"\n    conv.s.v\n    pop.v.v self.name\n" + WithOver(0) + WithOver(1) +
         WithOver(2) + WithOver(3) +
         "    push.s \"/\"\n    conv.s.v\n    call.i $PRINT 1\n    popz.v\n"
         "    push.v self.name\n    call.i $PRINT 1\n    popz.v\n.end\n");
    // Four: from the last collected; two: in collection order; one; none
    // (the block is skipped) and self is back afterwards.
    EXPECT_EQ(RunPrint("main"), "dcbaefg/G");
}

TEST_F(WithTest, StructsAndEarlyExit) {
    Load(R"(
.code main
    push.s "G"
    conv.s.v
    pop.v.v self.name
    push.s "S"
    conv.s.v
    call.i test_struct 1
    pushenv struct send
sbody:
    push.v self.name
    call.i $PRINT 1
    popz.v
    push.v other.name           ; other is the self from before
    call.i $PRINT 1
    popz.v
send:
    popenv sbody
    push.s "T"
    conv.s.v
    call.i test_struct 1
    push.i.e -9
    pushenv tend
tbody:
    push.v self.name
    call.i $PRINT 1
    popz.v
tend:
    popenv tbody
    push.i.e 4                  ; five instances: leave after the first
    pushenv fend
fbody:
    push.v self.name
    call.i $PRINT 1
    popz.v
    popenv exit
    b after
fend:
    popenv fbody
after:
    push.v self.name
    call.i $PRINT 1
    popz.v
.end
)");
    // S is self in the first block and G its other; T is the struct reached through -9. 5 is the
    // last collected of five and so visited first, then popenv exit leaves the loop. The last G
    // shows that self is restored.
    EXPECT_EQ(RunPrint("main"), "SGT5G");
}

TEST_F(WithTest, GlobalAndLocalTargetsAreErrors) {
    Load("\n.code main\n    push.i.e -5\n    pushenv e\nb:\ne:\n    popenv b\n.end\n");
    try {
        // Run has to throw here. The base TearDown still expects no stack blocks and no contexts
        // in use, so it also checks that the error unwound the VM.
        prog.Run("main", nullptr);
        ADD_FAILURE() << "no error";
    } catch (ZQKNLException& e) {
        RValue* m = e.m_value.pObj->FindMember("message");
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(RValue_StringText(m), "Cannot use global in with statement");
    }
}

} // namespace
