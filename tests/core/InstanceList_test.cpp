#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/InstanceList.h"

namespace {

struct FakeInstance {
    int id;
    InstanceListNode node;
};

CInstance* AsInst(FakeInstance* f) { return reinterpret_cast<CInstance*>(f); }

// Two empty lists and four unlinked instances with ids 0 to 3.
struct TwoLists {
    InstanceList a, b;
    FakeInstance f[4];
    TwoLists() {
        InstanceList_Init(&a, offsetof(FakeInstance, node));
        InstanceList_Init(&b, offsetof(FakeInstance, node));
        for (int i = 0; i < 4; ++i) {
            f[i].id = i;
            InstanceListNode_Init(&f[i].node);
        }
    }
};

TEST(InstanceList, MoveClearDrainAndCount) {
    TwoLists t;
    InstanceList &a = t.a, &b = t.b;
    FakeInstance* f = t.f;
    for (auto& x : t.f) EXPECT_FALSE(InstanceList_MoveToEnd(&a, AsInst(&x)));
    EXPECT_EQ(InstanceList_Count(&a), 4);
    EXPECT_TRUE(InstanceList_MoveToEnd(&a, AsInst(&f[0])));  // to the end
    EXPECT_TRUE(InstanceList_MoveToEnd(&b, AsInst(&f[1])));  // across lists
    EXPECT_EQ(InstanceList_Count(&a), 3);
    EXPECT_EQ(InstanceList_Count(&b), 1);
    EXPECT_TRUE(InstanceList_Check(&a, 3));
    EXPECT_FALSE(InstanceList_Check(&a, 4));

    CInstance* out[4];
    ASSERT_EQ(InstanceList_Drain(&a, out), 3);
    EXPECT_EQ(reinterpret_cast<FakeInstance*>(out[0])->id, 2);
    EXPECT_EQ(reinterpret_cast<FakeInstance*>(out[1])->id, 3);
    EXPECT_EQ(reinterpret_cast<FakeInstance*>(out[2])->id, 0);
    EXPECT_EQ(InstanceList_Count(&a), 0);
    EXPECT_EQ(f[2].node.owner, nullptr);
    EXPECT_EQ(f[2].node.next, &f[2].node);

    InstanceList_Clear(&b);
    EXPECT_EQ(InstanceList_Count(&b), 0);
    EXPECT_EQ(f[1].node.owner, nullptr);
    EXPECT_EQ(f[1].node.prev, &f[1].node);
    EXPECT_FALSE(InstanceList_MoveToEnd(&b, AsInst(&f[1])));
}

// Moving to the front: the first one again changes nothing, the first of
// another list leaves that list, a later one comes first.
TEST(InstanceList, MoveToFrontKeepsOrderAndCounts) {
    TwoLists t;
    InstanceList &a = t.a, &b = t.b;
    FakeInstance* f = t.f;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(InstanceList_MoveToFront(&a, AsInst(&f[i])));  // a: 2 1 0
    EXPECT_FALSE(InstanceList_MoveToFront(&b, AsInst(&f[3])));                              // b: 3
    auto order = [](InstanceList* l) {
        std::string s;
        for (InstanceListNode* n = l->head.next; n != &l->head; n = n->next)
            s += char('0' + reinterpret_cast<FakeInstance*>(reinterpret_cast<char*>(n) - offsetof(FakeInstance, node))->id);
        return s;
    };
    struct Case {
        InstanceList* to;
        int which;
        const char* a;
        const char* b;
    };
    const Case cases[] = {
        {&a, 2, "210", "3"},  // already first
        {&a, 2, "210", "3"},  // and again
        {&a, 0, "021", "3"},  // the last one
        {&a, 3, "3021", ""},  // the first of b
        {&b, 3, "021", "3"},  // back
        {&b, 3, "021", "3"},  // first of b again
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(InstanceList_MoveToFront(c.to, AsInst(&f[c.which])));
        EXPECT_EQ(order(&a), c.a);
        EXPECT_EQ(order(&b), c.b);
        EXPECT_TRUE(InstanceList_Check(&a, (int32_t)std::string(c.a).size()));
        EXPECT_TRUE(InstanceList_Check(&b, (int32_t)std::string(c.b).size()));
        EXPECT_EQ(a.count, (int32_t)std::string(c.a).size());  // the kept count, not a walk
        EXPECT_EQ(b.count, (int32_t)std::string(c.b).size());
        EXPECT_EQ(f[c.which].node.owner, c.to);
    }
}

}  // namespace
