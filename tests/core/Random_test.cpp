/*
 * Checks the random generator against exact numbers, from raw 32-bit draws to the bounded and real
 * draws derived from them. The generator is one state shared by the whole process, so each test
 * seeds it before drawing and does not depend on what ran earlier. The first draw for seed 0,
 * 0xcf0c5fec, is also the base for the expected values of the derived draws.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "core/Random.h"

namespace {

// Sequences worked out independently (a separate script following the
// generator's recurrence); any change to seeding or drawing shows up here.
TEST(Random, FixedSeedSequencesArePinned) {
    struct Case {
        uint32_t seed;
        uint32_t first[8];
    };
    const Case cases[] = {
        {0, {0xcf0c5fec, 0xe6e40fce, 0x4d8d590e, 0xee447205, 0x8ca676e8, 0x53ea9f82, 0x77e5a50e, 0xa138bb3d}},
        {12345, {0x9f2e1bc8, 0xea6d9b00, 0x3610b680, 0x57740f7f, 0x855f164b, 0x7c933449, 0xb6eed111, 0xec909511}},
        {0xFFFFFFFF, {0x012963b2, 0xd56008e0, 0xa3ed13c4, 0xc68d1b96, 0x0df8cfa6, 0x81a730e8, 0x1a0d6bee, 0x4dc5de40}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Random_SetSeed(c.seed), c.seed);
        EXPECT_EQ(Random_GetSeed(), c.seed);
        for (uint32_t expect : c.first) EXPECT_EQ(Random_Next(), expect) << "seed " << c.seed;
    }
}

TEST(Random, SeedZeroStateIsSixteenBitWords) {
    // A non-zero seed first, so the zero seed found below must come from Random_Init.
    Random_SetSeed(99);
    Random_Init();  // start-up seeds with 0
    RandomState s;
    Random_SaveState(&s);
    EXPECT_EQ(s.index, 0u);
    EXPECT_EQ(s.seed, 0u);
    EXPECT_EQ(s.state[0], 0x26u);
    EXPECT_EQ(s.state[1], 0xa2u);
    for (uint32_t w : s.state) EXPECT_LT(w, 0x10000u);
}

TEST(Random, SaveDrawRestoreDrawRepeats) {
    Random_SetSeed(777);
    for (int i = 0; i < 37; ++i) Random_Next();  // leave the index mid-cycle
    RandomState saved;
    Random_SaveState(&saved);
    std::vector<uint32_t> a, b;
    for (int i = 0; i < 100; ++i) a.push_back(Random_Next());
    Random_RestoreState(&saved);
    for (int i = 0; i < 100; ++i) b.push_back(Random_Next());
    EXPECT_EQ(a, b);
    EXPECT_EQ(Random_GetSeed(), 777u);
    // The record is the 16 words, then index, then seed.
    unsigned char raw[72];
    std::memcpy(raw, &saved, 72);
    uint32_t seedField;
    // Offset 68 is 16 words of 4 bytes plus the 4-byte index.
    std::memcpy(&seedField, raw + 68, 4);
    EXPECT_EQ(seedField, 777u);
}

TEST(Random, DerivedDraws) {
    Random_SetSeed(0);
    EXPECT_EQ(Random_Next31(), 0xcf0c5fecu & 0x7fffffffu);
    Random_SetSeed(0);
    EXPECT_DOUBLE_EQ(Random_Real(1.0), 0xcf0c5fec / 4294967296.0);
    Random_SetSeed(0);
    EXPECT_DOUBLE_EQ(Random_Real(10.0), 0xcf0c5fec / 4294967296.0 * 10.0);
    Random_SetSeed(0);
    // 0xcf0c5fec is 3473694700, which leaves 4.
    EXPECT_EQ(Random_Int(6), 0xcf0c5fecu % 6u);
    Random_SetSeed(0);
    EXPECT_EQ(Random_Int(-6), 0xcf0c5fecu % 6u);
    Random_SetSeed(0);
    // INT32_MIN has no positive int32_t counterpart; its magnitude 0x80000000 fits only unsigned,
    // and the draw leaves 0x4f0c5fec.
    EXPECT_EQ(Random_Int(INT32_MIN), 0xcf0c5fecu % 0x80000000u);
    // Range: -6 and 6 both give 0..5 and both reach every value.
    std::set<uint32_t> seen;
    // Draws continue from the fixed seed, so the 600 values are the same on every run.
    for (int i = 0; i < 600; ++i) {
        uint32_t v = Random_Int(i & 1 ? -6 : 6);
        EXPECT_LT(v, 6u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 6u);
    for (int i = 0; i < 10000; ++i) {
        double r = Random_Real(1.0);
        EXPECT_GE(r, 0.0);
        EXPECT_LT(r, 1.0);
    }
    // The largest possible draw still divides to a double below 1, a case the loop may not meet.
    EXPECT_LT(4294967295.0 / 4294967296.0, 1.0);
}

}  // namespace
