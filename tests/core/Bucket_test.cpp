#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "core/Bucket.h"
#include "core/MemoryManager.h"

namespace {

// Fresh pools of the same shapes as the manager's, so page fill can be seen
// from an empty pool.
using Managed8 = CBucket<8, 131072, true>;
using Private16 = CBucket<16, 1048576, false>;
using Private32K = CBucket<32768, 1048576, false>;

// A private pool for one test. Pools normally live for the whole run and
// never give pages back; a test's pool starts empty and returns its pages
// and its lock when the test ends, so repeated runs neither leak nor see the
// state of an earlier run.
template <class Pool>
struct ScopedPrivatePool {
    Mutex lock{"BucketMutex"};
    Pool pool;
    ScopedPrivatePool() { pool.SetUp(&lock); }
    ScopedPrivatePool(const ScopedPrivatePool&) = delete;
    ScopedPrivatePool& operator=(const ScopedPrivatePool&) = delete;
    ~ScopedPrivatePool() {
        for (void* page = pool.FirstPage(); page;) {
            void* next;
            std::memcpy(&next, page, sizeof next);
            ::operator delete(page);
            page = next;
        }
    }
};

// A managed pool registers its pages with the memory manager, which keeps
// them, and through them the pool, for the rest of the process. Each run of
// a test therefore takes a new pool object that is never deleted.
template <class Pool>
Pool& FreshManagedPool() {
    MemoryManager::Init();
    Pool* pool = new Pool;
    pool->Init();
    return *pool;
}

TEST(Bucket, FirstAllocationFillsOnePageHighestBlockFirst) {
    Managed8& pool = FreshManagedPool<Managed8>();
    EXPECT_EQ(Managed8::kBlocksPerPage, 16383u);
    EXPECT_EQ(Managed8::kRawPageBytes, 131096u);
    uint8_t* first = static_cast<uint8_t*>(pool.Alloc(false));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.FreeCount(), 16382);
    EXPECT_EQ(pool.UsedCount(), 1);
    uint8_t* page = static_cast<uint8_t*>(pool.FirstPage());
    uintptr_t firstBlock = (reinterpret_cast<uintptr_t>(page) + 16 + 8) & ~uintptr_t(7);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first), firstBlock + 8 * (16383 - 1)) << "highest block comes first";
    // The page is registered: the manager finds this pool by address.
    EXPECT_EQ(MemoryManager::FindBucket(first), &pool);
    EXPECT_EQ(MemoryManager::GetBucketBlockSize(first), 8u);
    // Its link word names the next free block (the one just below it).
    void* link;
    std::memcpy(&link, first, 8);
    EXPECT_EQ(link, first - 8);
    // Freed through the manager, the block goes back to its own pool.
    MemoryManager::Free(first);
    EXPECT_EQ(pool.FreeCount(), 16383);
    EXPECT_EQ(pool.UsedCount(), 0);
    EXPECT_EQ(pool.GetIdleBytes(), 16383u * 8u);
}

TEST(Bucket, LastInFirstOutAndFreshBlocksFilled) {
    ScopedPrivatePool<Private16> scoped;
    Private16& pool = scoped.pool;
    uint8_t* a = static_cast<uint8_t*>(pool.Alloc(false));
    uint8_t* b = static_cast<uint8_t*>(pool.Alloc(false));
    EXPECT_EQ(b, a - 16);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(b[i], 0x78) << "never-used block keeps the page filler";
    void* link;
    std::memcpy(&link, b, 8);
    EXPECT_EQ(link, b - 16);
    EXPECT_TRUE(pool.Free(a));
    EXPECT_TRUE(pool.Free(b));
    EXPECT_EQ(pool.Alloc(false), b) << "the block freed last comes back first";
    EXPECT_EQ(pool.Alloc(false), a);
    pool.Free(a);
    pool.Free(b);
}

TEST(Bucket, PrivatePoolRefusesForeignBlocks) {
    ScopedPrivatePool<Private16> scoped;
    Private16& pool = scoped.pool;
    void* a = pool.Alloc(false);
    int32_t used = pool.UsedCount(), freeCount = pool.FreeCount();
    static uint64_t foreign[4];
    EXPECT_FALSE(pool.Free(foreign));
    EXPECT_EQ(pool.UsedCount(), used);
    EXPECT_EQ(pool.FreeCount(), freeCount);
    EXPECT_TRUE(pool.Free(a));
}

TEST(Bucket, ClearRules) {
    ScopedPrivatePool<Private32K> scoped;
    Private32K& big = scoped.pool;
    uint8_t* p = static_cast<uint8_t*>(big.Alloc(false));
    std::memset(p, 0xEE, 32768);
    big.Free(p);
    uint8_t* q = static_cast<uint8_t*>(big.Alloc(true));
    ASSERT_EQ(q, p);
    for (int i = 0; i < 32768; ++i) ASSERT_EQ(q[i], 0) << i;
    EXPECT_EQ(Private32K::kBlocksPerPage, 31u);
    big.Free(q);

    auto& managed = FreshManagedPool<CBucket<64, 524288, true>>();
    uint8_t* m = static_cast<uint8_t*>(managed.Alloc(false));
    std::memset(m, 0xEE, 64);
    managed.Free(m);
    uint8_t* m2 = static_cast<uint8_t*>(managed.Alloc(true));
    ASSERT_EQ(m2, m);
    uint64_t link;
    std::memcpy(&link, m2, 8);
    EXPECT_EQ(link, 0u) << "a managed pool clears the link word only";
    EXPECT_EQ(m2[8], 0xEE);
    managed.Free(m2);
}

// Blocks released in batches (as the threads' caches give them back after a
// collection) come back newest first, and the pool neither reads nor writes
// a block while it is free: what the user left in it is still there.
TEST(Bucket, ManagedBatchesKeepFreedBlocksUntouched) {
    auto& pool = FreshManagedPool<CBucket<256, 1048576, true>>();
    constexpr int kBlocks = 600;  // more than one growth of the free stack
    void* blocks[kBlocks];
    ASSERT_EQ(pool.AllocBatch(blocks, kBlocks), kBlocks);
    for (int i = 0; i < kBlocks; ++i) std::memset(blocks[i], i & 0x7F, 256);
    const int32_t freeBefore = pool.FreeCount();
    pool.FreeBatch(blocks, kBlocks);
    EXPECT_EQ(pool.FreeCount(), freeBefore + kBlocks);
    EXPECT_EQ(pool.UsedCount(), 0);
    g_BucketCheckCount = 0;
    pool.CheckFreeList();
    EXPECT_EQ(g_BucketCheckCount, pool.FreeCount()) << "every free block is counted once";

    void* again[kBlocks];
    ASSERT_EQ(pool.AllocBatch(again, kBlocks), kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
        ASSERT_EQ(again[i], blocks[kBlocks - 1 - i]) << "the block released last comes back first";
        const uint8_t* b = static_cast<const uint8_t*>(again[i]);
        for (int j = 0; j < 256; ++j) ASSERT_EQ(b[j], (kBlocks - 1 - i) & 0x7F) << i << " byte " << j;
    }
    // Single releases and takes share the same order.
    pool.Free(again[0]);
    pool.Free(again[1]);
    EXPECT_EQ(pool.Alloc(false), again[1]);
    EXPECT_EQ(pool.Alloc(false), again[0]);
    pool.FreeBatch(again, kBlocks);
    EXPECT_EQ(pool.UsedCount(), 0);
}

TEST(Bucket, PagesChainAndCountsStayConsistent) {
    ScopedPrivatePool<CBucket<512, 8192, false>> scoped;  // 15 blocks a page
    auto& pool = scoped.pool;
    std::set<void*> blocks;
    for (int i = 0; i < 40; ++i) {
        void* p = pool.Alloc(false);
        ASSERT_TRUE(blocks.insert(p).second) << "every block is handed out once";
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 512, 0u);
    }
    EXPECT_EQ(pool.UsedCount() + pool.FreeCount(), 45) << "three pages of 15";
    g_BucketCheckCount = 0;
    pool.CheckFreeList();
    EXPECT_EQ(g_BucketCheckCount, 5);
    for (void* p : blocks) pool.Free(p);
    EXPECT_EQ(pool.FreeCount(), 45);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
namespace {
TEST(Bucket, DoubleReleaseStopsUnderTheSanitizer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MemoryManager::Init();
            void* p = KN_ALLOC(24);
            KN_FREE(p);
            KN_FREE(p);
        },
        "released twice");
}
}  // namespace
#endif
