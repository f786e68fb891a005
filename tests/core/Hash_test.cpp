/*
 * Checks the hash functions, the key policies and two containers: CHashMap, an open-addressing
 * table with Robin Hood probing, and CHash, whose buckets are doubly linked lists of nodes.
 * Policies are passed as template arguments with static Hash and Equal, so small local policies
 * can force collisions or awkward hash values. Several map tests finish with
 * ExpectRobinHoodInvariant, which walks the raw slots and recounts them. Expected sizes, slots and
 * orders are exact, so a change to growth, probing or linking fails here even when lookups still
 * work. The two global counters, g_freed and Thing::s_destroyed, are reset by the tests that read
 * them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/Hash.h"

namespace {

// Published MurmurHash3 x86 32-bit reference outputs.
TEST(Murmur3, ReferenceVectors) {
    struct Case {
        std::string data;
        uint32_t seed;
        uint32_t expect;
    };
    // Byte strings are built with an explicit length because a plain literal would end at its
    // first zero byte. The lengths 4, 3, 2 and 1 cover a whole four-byte block as well as each
    // possible tail size.
    const Case cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7u},
        {"", 0xFFFFFFFFu, 0x81F16F39u},
        {std::string("\0\0\0\0", 4), 0, 0x2362F9DEu},
        {std::string("\xFF\xFF\xFF\xFF", 4), 0, 0x76293B50u},
        {std::string("\x21\x43\x65\x87", 4), 0, 0xF55B516Bu},
        {std::string("\x21\x43\x65\x87", 4), 0x5082EDEEu, 0x2362F9DEu},
        {std::string("\x21\x43\x65", 3), 0, 0x7E4A8634u},
        {std::string("\x21\x43", 2), 0, 0xA0F7B07Au},
        {std::string("\x21", 1), 0, 0x72661CF4u},
        {"abc", 0, 0xB3DD93FAu},
        {"aaaa", 0x9747B28Cu, 0x5A97808Au},
        {"aaa", 0x9747B28Cu, 0x283E0130u},
        {"aa", 0x9747B28Cu, 0x5D211726u},
        {"a", 0x9747B28Cu, 0x7FA09EA6u},
        {"abcd", 0x9747B28Cu, 0xF0478627u},
        {"Hello, world!", 0x9747B28Cu, 0x24884CBAu},
        {"The quick brown fox jumps over the lazy dog", 0x9747B28Cu, 0x2FA826CDu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MurmurHash3_x86_32(c.data.data(), static_cast<int>(c.data.size()), c.seed), c.expect)
            << "data of " << c.data.size() << " bytes, seed " << c.seed;
    }
    // Hash_String must agree with the seed 0 rows of the table, so the text's length is hashed
    // without its terminating zero.
    EXPECT_EQ(Hash_String("abc"), 0xB3DD93FAu);
    EXPECT_EQ(Hash_String(""), 0u);
}

TEST(HashKeys, PolicyFormulas) {
    // The + 1 keeps small ids away from hash 0: id 0 gives 1.
    EXPECT_EQ(HashKey_VarId::Hash(0), 1u);
    EXPECT_EQ(HashKey_VarId::Hash(100005), 100006u);
    EXPECT_EQ(HashKey_Int32::Hash(1), 0x9E3779B2u);
    EXPECT_EQ(HashKey_Int32::Hash(-1), 0x61C88650u);  // -0x9E3779B1 + 1 mod 2^32
    // 0x1000 >> 6 is 64, so the expected hash is 64 * 7 + 1 = 449. The made-up addresses in these
    // checks serve as numbers and do not point at objects.
    EXPECT_EQ(HashKey_Ptr::Hash(reinterpret_cast<void*>(0x1000)), (0x1000u >> 6) * 7u + 1u);
    EXPECT_EQ(HashKey_PtrShift8::Hash(reinterpret_cast<void*>(0x12345)), 0x124u);
    EXPECT_EQ(HashKey_PtrPlus1::Hash(reinterpret_cast<void*>(0x40)), 0x41u);
}

// A policy that sends keys to few home slots, to make long collision runs.
struct CollideHash {
    static uint32_t Hash(int32_t k) { return static_cast<uint32_t>(k % 3) * 5u + 1u; }
    static bool Equal(int32_t a, int32_t b) { return a == b; }
};

// Walks the slots and checks what a lookup relies on to stop early. It must return void because
// ASSERT_TRUE leaves the function with a plain return; that ends this helper but not the calling
// test.
template <typename Map>
void ExpectRobinHoodInvariant(const Map& m) {
    int occupied = 0;
    for (int i = 0; i < m.Size(); ++i) {
        const auto& e = m.EntryAt(i);
        if (!e.Occupied()) continue;
        ++occupied;
        // Read as signed, the stored hash of an occupied slot must be positive: neither zero nor
        // with the top bit set.
        EXPECT_GT(static_cast<int32_t>(e.hash), 0);
        // Distance is how far the entry sits past its home slot, so 0 means it is at home and
        // needs no neighbour before it.
        int d = m.Distance(e.hash, i);
        if (d > 0) {
            // The slot before a displaced entry is occupied and no poorer by
            // more than one step, otherwise a probe would stop too early.
            const auto& prev = m.EntryAt((i - 1) & m.Mask());
            ASSERT_TRUE(prev.Occupied()) << "gap before slot " << i;
            EXPECT_GE(m.Distance(prev.hash, (i - 1) & m.Mask()), d - 1) << "slot " << i;
        }
    }
    EXPECT_EQ(occupied, m.Count());
}

TEST(CHashMap, GrowsOnInsertThatFindsCountAboveThreshold) {
    CHashMap<int32_t, int32_t, HashKey_Int32> m(8);
    EXPECT_EQ(m.Size(), 8);
    EXPECT_EQ(m.GrowThreshold(), 4);
    // The fifth insert finds count 4, which is not above the threshold of 4, so the table stays at
    // 8 slots while holding 5 entries.
    for (int k = 0; k < 5; ++k) m.Insert(k, k * 10);
    EXPECT_EQ(m.Size(), 8);
    EXPECT_EQ(m.Count(), 5);
    m.Insert(5, 50);  // finds count 5 > 4
    EXPECT_EQ(m.Size(), 16);
    EXPECT_EQ(m.GrowThreshold(), 9);
    EXPECT_EQ(m.Count(), 6);
    for (int k = 0; k < 6; ++k) {
        ASSERT_NE(m.FindValue(k), nullptr);
        EXPECT_EQ(*m.FindValue(k), k * 10);
    }
    // Replacing an existing key at the threshold also grows first.
    CHashMap<int32_t, int32_t, HashKey_Int32> r(8);
    for (int k = 0; k < 5; ++k) r.Insert(k, k);
    // The growth check comes before the key lookup: count 5 is above 4, so the table doubles
    // although key 0 is merely replaced and the count stays 5.
    r.Insert(0, 99);
    EXPECT_EQ(r.Size(), 16);
    EXPECT_EQ(r.Count(), 5);
}

int g_freed = 0;
// The callback receives no context argument, so it has to count through a global.
void CountFree(int32_t*, CHashMapEntry<int32_t, int32_t>*) { ++g_freed; }

TEST(CHashMap, ReplaceKeepsCountAndCallsFreeOnce) {
    g_freed = 0;
    CHashMap<int32_t, int32_t, HashKey_VarId> m(8, CountFree);
    m.Insert(7, 1);
    m.Insert(8, 2);
    auto* e = m.Insert(7, 3);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(m.Count(), 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, 3);
    EXPECT_EQ(*m.FindValue(7), 3);
    EXPECT_TRUE(m.Delete(8));
    EXPECT_EQ(g_freed, 2);
    EXPECT_FALSE(m.Delete(8));
    EXPECT_EQ(g_freed, 2);
    m.Insert(1, 1);
    m.Insert(2, 2);
    // Keys 7, 1 and 2 remain, so the counter goes from 2 to 5. Clear empties the slots but keeps
    // the table at its size of 8.
    m.Clear();  // three occupied entries
    EXPECT_EQ(g_freed, 5);
    EXPECT_EQ(m.Count(), 0);
    EXPECT_EQ(m.Size(), 8);
    EXPECT_EQ(m.FindValue(7), nullptr);
}

TEST(CHashMap, DeleteFromCollisionRunsKeepsEverythingFindable) {
    // Random inserts and deletes of keys with three home slots, checked
    // against a reference map and the Robin Hood invariant after each step.
    std::mt19937 rng(12345);
    CHashMap<int32_t, int32_t, CollideHash> m(8);
    std::map<int32_t, int32_t> ref;
    for (int step = 0; step < 4000; ++step) {
        int32_t k = static_cast<int32_t>(rng() % 60);
        if (rng() % 3 == 0) {
            EXPECT_EQ(m.Delete(k), ref.erase(k) == 1);
        } else {
            int32_t v = static_cast<int32_t>(rng());
            m.Insert(k, v);
            ref[k] = v;
        }
        // The full comparison is costly, so it runs on every 50th step and then on each of the
        // last 99, where a fault shows up at the step that caused it.
        if (step % 50 == 0 || step > 3900) {
            ExpectRobinHoodInvariant(m);
            ASSERT_EQ(m.Count(), static_cast<int>(ref.size()));
            for (int32_t q = 0; q < 60; ++q) {
                auto it = ref.find(q);
                auto* v = m.FindValue(q);
                if (it == ref.end()) {
                    ASSERT_EQ(v, nullptr) << q;
                } else {
                    ASSERT_NE(v, nullptr) << q;
                    ASSERT_EQ(*v, it->second);
                }
            }
        }
    }
}

TEST(CHashMap, BackwardShiftOnAHandBuiltRun) {
    // Keys 0, 3, 6, 9 share home slot 1 (hash 1); key 1 has home 6.
    CHashMap<int32_t, int32_t, CollideHash> m(16);
    // The four keys fill slots 1 to 4 in insertion order, since an equal distance does not
    // displace the entry already there. Deleting key 3 from slot 2 must pull 6 and 9 back one slot
    // each and leave slot 4 empty rather than a gap inside the run.
    for (int32_t k : {0, 3, 6, 9}) m.Insert(k, k);
    EXPECT_EQ(m.EntryAt(1).key, 0);
    EXPECT_EQ(m.EntryAt(4).key, 9);
    EXPECT_TRUE(m.Delete(3));
    EXPECT_EQ(m.EntryAt(2).key, 6);
    EXPECT_EQ(m.EntryAt(3).key, 9);
    EXPECT_FALSE(m.EntryAt(4).Occupied());
    for (int32_t k : {0, 6, 9}) EXPECT_NE(m.Find(k), nullptr);
    EXPECT_EQ(m.Find(3), nullptr);
    ExpectRobinHoodInvariant(m);
}

// Stored hashes keep 31 bits, so keys 0 and 1 both mask to 0 and other keys mask to 1. An occupied
// slot needs a positive hash, so the map has to store something other than that 0.
struct ZeroHash {
    static uint32_t Hash(int32_t k) { return k == 0 ? 0u : (k == 1 ? 0x80000000u : 0x80000001u); }
    static bool Equal(int32_t a, int32_t b) { return a == b; }
};

TEST(CHashMap, KeysWhoseHashMasksToZeroAreNotLost) {
    CHashMap<int32_t, int32_t, ZeroHash> m(8);
    m.Insert(0, 10);
    m.Insert(1, 11);
    m.Insert(2, 12);
    EXPECT_EQ(m.Count(), 3);
    EXPECT_EQ(*m.FindValue(0), 10);
    EXPECT_EQ(*m.FindValue(1), 11);
    EXPECT_EQ(*m.FindValue(2), 12);
    EXPECT_TRUE(m.Delete(0));
    EXPECT_EQ(*m.FindValue(1), 11);
    ExpectRobinHoodInvariant(m);
}

TEST(CHashMap, ShrinkToFit) {
    std::vector<int> objs(200);
    struct Case {
        int minSize;
        int expect;
    };
    for (Case c : {Case{16, 16}, Case{8, 8}}) {
        CHashMap<void*, void*, HashKey_Ptr> m(16);
        // The keys are addresses of adjacent ints. By the formula pinned above, ints in the same
        // 64-byte block hash alike, so these 30 keys form long runs. The vector must not
        // reallocate while the map is in use.
        for (int i = 0; i < 30; ++i) m.Insert(&objs[i], &objs[i]);
        EXPECT_EQ(m.Size(), 64);
        for (int i = 3; i < 30; ++i) EXPECT_TRUE(m.Delete(&objs[i]));
        // Three survivors need no more than 8 slots, so minSize decides the result in both cases.
        m.ShrinkToFit(c.minSize);
        EXPECT_EQ(m.Size(), c.expect);
        EXPECT_EQ(m.Count(), 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(*m.FindValue(&objs[i]), &objs[i]);
        ExpectRobinHoodInvariant(m);
    }
    // 20 entries need 33 slots, i.e. a table of 64: a 64-entry table stays,
    // a 256-entry one shrinks to 64.
    CHashMap<int32_t, int32_t, HashKey_Int32> m(64);
    for (int i = 0; i < 20; ++i) m.Insert(i, i);
    m.ShrinkToFit(16);
    EXPECT_EQ(m.Size(), 64);
    CHashMap<int32_t, int32_t, HashKey_Int32> big(256);
    for (int i = 0; i < 20; ++i) big.Insert(i, i);
    big.ShrinkToFit(16);
    EXPECT_EQ(big.Size(), 64);  // int(20 * 1.6666666) - 1 = 32 -> 63 -> 64
    for (int i = 0; i < 20; ++i) EXPECT_EQ(*big.FindValue(i), i);
}

TEST(CHashMap, StringKeysCompareAsText) {
    CHashMap<const char*, int32_t, HashKey_String> m(8);
    std::vector<std::string> names;
    // All names are stored before the first insert because the map's keys are pointers into them.
    // Growing the vector later could move short strings and leave those pointers dangling.
    for (int i = 0; i < 500; ++i) names.push_back("var_" + std::to_string(i));
    for (int i = 0; i < 500; ++i) m.Insert(names[i].c_str(), i);
    EXPECT_EQ(m.Count(), 500);
    EXPECT_EQ(m.Size(), 1024);
    for (int i = 0; i < 500; ++i) {
        std::string copy = names[i];  // a different address, same text
        auto* v = m.FindValue(copy.c_str());
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, i);
    }
    EXPECT_EQ(m.FindValue("var_500"), nullptr);
    const auto* e = m.Find("var_42");
    ASSERT_NE(e, nullptr);
    // The entry keeps the hash with its top bit cleared, so a comparison with the raw Hash_String
    // result has to mask it too.
    EXPECT_EQ(e->hash, Hash_String("var_42") & 0x7fffffffu);
    ExpectRobinHoodInvariant(m);
}

TEST(CHashMap, InsertOrderAndPlacementAreDeterministic) {
    // Property maps are walked in table order: pin the placement of a
    // handful of variable ids so any change to the probing shows up.
    CHashMap<int32_t, int32_t, HashKey_VarId> m(8);
    // 100000 first lands in slot 2, one past its home. Then 100023 arrives there at distance 2,
    // takes the slot and pushes 100000 on to slot 3. Five inserts do not trigger growth, so the
    // homes stay modulo 8.
    for (int32_t id : {100007, 100015, 100000, 100023, 3}) m.Insert(id, id);
    std::vector<int32_t> order;
    m.ForEach([&](auto& e) { order.push_back(e.key); });
    // Homes: 100008&7=0, 100016&7=0, 100001&7=1, 100024&7=0, 4&7=4.
    EXPECT_EQ(order, (std::vector<int32_t>{100007, 100015, 100023, 100000, 3, }));
}

struct Thing {
    static int s_destroyed;
    virtual ~Thing() { ++s_destroyed; }
};
int Thing::s_destroyed = 0;

TEST(CHash, InsertFindRemoveAndBucketLinks) {
    CHash<int32_t, int32_t> h(512);
    int32_t vals[4] = {1, 2, 3, 4};
    EXPECT_TRUE(h.Insert(5, &vals[0]));
    // Keys 5, 517 and 1029 share bucket 5 because 512 divides their differences. New nodes go to
    // the tail.
    EXPECT_TRUE(h.Insert(5 + 512, &vals[1]));
    EXPECT_TRUE(h.Insert(5 + 1024, &vals[2]));
    EXPECT_TRUE(h.Insert(6, &vals[3]));
    EXPECT_EQ(h.Count(), 4);
    EXPECT_EQ(h.Find(5 + 512), &vals[1]);
    EXPECT_EQ(h.Find(7), nullptr);
    // b5 is a reference, so the checks after each Remove see the bucket's current links.
    const auto& b5 = h.BucketAt(5);
    EXPECT_EQ(b5.first->key, 5);
    EXPECT_EQ(b5.last->key, 5 + 1024);
    EXPECT_TRUE(h.Remove(5 + 1024));  // the tail
    EXPECT_EQ(b5.last->key, 5 + 512);
    EXPECT_EQ(b5.last->next, nullptr);
    EXPECT_TRUE(h.Remove(5));  // the head
    EXPECT_EQ(b5.first->key, 5 + 512);
    EXPECT_EQ(b5.first->prev, nullptr);
    EXPECT_TRUE(h.Remove(5 + 512));
    EXPECT_EQ(b5.first, nullptr);
    EXPECT_EQ(b5.last, nullptr);
    EXPECT_TRUE(h.Remove(6));  // the only node of its bucket
    EXPECT_EQ(h.BucketAt(6).first, nullptr);
    EXPECT_EQ(h.BucketAt(6).last, nullptr);
    EXPECT_FALSE(h.Remove(6));
    EXPECT_EQ(h.Count(), 0);
    // Negative keys use their low bits.
    h.Insert(-1, &vals[0]);
    EXPECT_EQ(h.BucketAt(511).first->key, -1);
    EXPECT_EQ(h.Find(-1), &vals[0]);
}

TEST(CHash, RehashSpreadsTheNodesAndKeepsTheirOrder) {
    CHash<int32_t, int32_t> h(4);
    int32_t vals[64];
    for (int i = 0; i < 64; ++i) {
        vals[i] = i;
        // Duplicate keys are kept as separate nodes. Find returns the earlier one, and the rehash
        // must not swap the pair.
        h.Insert(i % 32, &vals[i]);  // every key twice: 0..31, then again
    }
    ASSERT_TRUE(h.Rehash(30));  // rounds up to 32
    EXPECT_EQ(h.BucketCount(), 32);
    EXPECT_EQ(h.Count(), 64);
    for (int k = 0; k < 32; ++k) {
        const auto& b = h.BucketAt(k);
        ASSERT_NE(b.first, nullptr);
        EXPECT_EQ(b.first->value, &vals[k]) << "the first inserted stays first";
        EXPECT_EQ(b.last->value, &vals[k + 32]);
        EXPECT_EQ(b.first->prev, nullptr);
        EXPECT_EQ(b.last->next, nullptr);
        EXPECT_EQ(b.first->next, b.last);
        EXPECT_EQ(b.last->prev, b.first);
        EXPECT_EQ(h.Find(k), &vals[k]);
    }
    // Remove takes out one node, the first match, so the second value for key 5, at index 5 + 32 =
    // 37, becomes visible.
    EXPECT_TRUE(h.Remove(5));
    EXPECT_EQ(h.Find(5), &vals[37]);
    EXPECT_TRUE(h.Rehash(32));  // the same size: nothing to do
    EXPECT_EQ(h.Count(), 63);
}

TEST(CHash, OwningVariantDestroysValues) {
    Thing::s_destroyed = 0;
    {
        CHash<int32_t, Thing, true> h(128);
        for (int i = 0; i < 300; ++i) h.Insert(i, new Thing);
        // A null value is allowed in an owning table and adds nothing to the destructor count.
        h.Insert(1000, nullptr);
        Thing* t = h.Find(3);
        h.Remove(3);  // removal leaves the value to the caller
        delete t;
        EXPECT_EQ(Thing::s_destroyed, 1);
    }
    // One Thing was deleted by hand and the table's destructor, run at the end of the inner block,
    // destroys the other 299.
    EXPECT_EQ(Thing::s_destroyed, 300);
}

}  // namespace
