/*
 * Saves the virtual key table to a buffer, wipes it, loads it back and checks one key, then offers
 * the loader three malformed buffers. The refusals come after the good load, so the restored key
 * also proves that a refused load changes nothing.
 */
#include <gtest/gtest.h>

#include "core/IBuffer.h"
#include "input/IO_Main.h"
#include "input/IO_VirtualKeySave.h"

namespace {
class VirtualKeySave : public ::testing::Test {
protected:
    void SetUp() override { IO_Init(); }
    void TearDown() override { IO_Shutdown(); }
    static void PutS32(IBuffer& b, int32_t v) {
        RValue r;
        RValue_InitReal(&r, v);
        b.Write(BUFFER_S32, &r);
    }
};
}  // namespace

TEST_F(VirtualKeySave, RoundTripAndRefusals) {
    VirtualKey* k = VirtualKey_Get(40);
    ASSERT_NE(k, nullptr);
    k->flags = 3;
    k->left = 5;
    k->top = 6;
    k->right = 25;
    k->bottom = 26;
    k->width = 20;
    k->height = 20;
    k->key = 'Q';
    IBuffer saved(64, BUFFER_GROW, 1);
    IO_SaveVirtualKeys(&saved);
    // Two 4-byte words and 128 records of 44 bytes make 5,640, though the test fills in just one
    // key.
    EXPECT_EQ(saved.m_usedSize, 8 + 128 * 44);

    VirtualKey_ClearAll();
    k->key = 0;
    saved.Seek(0, 0);
    ASSERT_TRUE(IO_LoadVirtualKeys(&saved));
    EXPECT_EQ(k->flags, 3);
    EXPECT_EQ(k->slot, 40);
    EXPECT_EQ(k->right, 25);
    EXPECT_EQ(k->key, 'Q');

    // Wrong tag, a count beyond the table, records cut short: refused, and
    // the table stays as it was.
    IBuffer wrongTag(16, BUFFER_GROW, 1);
    PutS32(wrongTag, 851);
    PutS32(wrongTag, 0);
    wrongTag.Seek(0, 0);
    EXPECT_FALSE(IO_LoadVirtualKeys(&wrongTag));
    IBuffer tooMany(16, BUFFER_GROW, 1);
    PutS32(tooMany, 852);
    PutS32(tooMany, 100000);
    tooMany.Seek(0, 0);
    EXPECT_FALSE(IO_LoadVirtualKeys(&tooMany));
    IBuffer cut(16, BUFFER_GROW, 1);
    PutS32(cut, 852);
    PutS32(cut, 2);
    PutS32(cut, 7);
    // Two records need 88 bytes and only 4 follow the count.
    cut.Seek(0, 0);
    EXPECT_FALSE(IO_LoadVirtualKeys(&cut));
    EXPECT_EQ(k->flags, 3);
    EXPECT_EQ(k->key, 'Q');
}
