#include <gtest/gtest.h>

#include <cstddef>

#include "core/InstanceList.h"

namespace {

struct FakeInstance {
    int id;
    InstanceListNode node;
};

CInstance* AsInst(FakeInstance* f) { return reinterpret_cast<CInstance*>(f); }

TEST(InstanceList, MoveClearDrainAndCount) {
    InstanceList a, b;
    InstanceList_Init(&a, offsetof(FakeInstance, node));
    InstanceList_Init(&b, offsetof(FakeInstance, node));
    FakeInstance f[4];
    for (int i = 0; i < 4; ++i) {
        f[i].id = i;
        InstanceListNode_Init(&f[i].node);
    }
    for (auto& x : f) EXPECT_FALSE(InstanceList_MoveToEnd(&a, AsInst(&x)));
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

}  // namespace
