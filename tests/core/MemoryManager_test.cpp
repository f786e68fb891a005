#include <gtest/gtest.h>

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Bucket.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/Prefault.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

uint32_t PoolSize(void* p) { return MemoryManager::GetBucketBlockSize(p); }

struct CapturingConsole final : tagIConsole {
    std::string text;
    bool IsReady() override { return true; }
    void Output(const char* fmt, ...) override {
        char buf[4096];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
    }
};

std::vector<std::string> g_failures;
void RecordFailure(const char* message, int code) {
    EXPECT_EQ(code, 1);
    g_failures.emplace_back(message);
}

class MemoryManagerTest : public ::testing::Test {
protected:
    void SetUp() override { MemoryManager::Init(); }
};

// Before the pools are enabled every block is a large block; the death-test
// child runs this test alone, so nothing has enabled them yet.
TEST(MemoryManagerEarly, BlocksBeforeInitAreLargeAndFreeLater) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void* early = KN_ALLOC(16);
            bool ok = MemoryManager::IsAllocated(early) && MemoryManager::GetSize(early) == 16 && PoolSize(early) == 0;
            MemoryManager::Init();
            void* pooled = KN_ALLOC(16);
            ok = ok && PoolSize(pooled) == 16 && !MemoryManager::IsAllocated(pooled);
            auto before = MemoryManager::GetStats();
            KN_FREE(early);
            auto after = MemoryManager::GetStats();
            ok = ok && before.usedBytes - after.usedBytes == 16 && before.blockCount - after.blockCount == 1;
            KN_FREE(pooled);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MemoryManagerTest, SizeClassRouting) {
    struct Case {
        uint64_t size;
        uint32_t pool;  // 0: large block
    } cases[] = {{1, 8},     {8, 8},     {9, 16},       {16, 16},   {17, 32},       {64, 64},  {65, 128},
                 {200, 256}, {257, 512}, {512, 512},    {513, 0},   {4096, 0},      {16383, 0}, {16384, 16384},
                 {16385, 0}};
    for (const Case& c : cases) {
        void* p = KN_ALLOC(c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(PoolSize(p), c.pool) << "size " << c.size;
        EXPECT_EQ(MemoryManager::IsAllocated(p), c.pool == 0) << "size " << c.size;
        if (c.pool) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.pool, 0u) << "pool blocks align to their size";
        }
        std::memset(p, 0xAB, c.size);
        KN_FREE(p);
    }
}

TEST_F(MemoryManagerTest, ZeroSizesGiveNullWithoutReport) {
    g_failures.clear();
    MemoryManager::SetFailureCallback(RecordFailure);
    EXPECT_EQ(KN_ALLOC(0), nullptr);
    EXPECT_EQ(MemoryManager::AllocAligned(0, 64, __FILE__, __LINE__, true), nullptr);
    EXPECT_EQ(KN_REALLOC(nullptr, 0), nullptr);
    EXPECT_EQ(MemoryManager_Calloc(0, 10), nullptr);
    EXPECT_TRUE(g_failures.empty());
    MemoryManager::SetFailureCallback(nullptr);
}

TEST_F(MemoryManagerTest, LargeHeaderTagsAndStatistics) {
    auto s0 = MemoryManager::GetStats();
    uint8_t* p = static_cast<uint8_t*>(KN_ALLOC(1000));
    uint32_t w[3];
    std::memcpy(w, p - 24, 12);
    EXPECT_EQ(w[0], 1000u) << "low 32 bits of the size at header offset 8";
    EXPECT_EQ(w[1], 0xDEADC0DEu);
    EXPECT_EQ(w[2], 0xBAADB00Bu);
    uint64_t zero;
    std::memcpy(&zero, p - 32, 8);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(MemoryManager::GetSize(p), 1000u);

    auto s1 = MemoryManager::GetStats();
    EXPECT_EQ(s1.usedBytes - s0.usedBytes, 1000u);
    EXPECT_EQ(s1.trackedBytes - s0.trackedBytes, 1000u);
    EXPECT_EQ(s1.blockCount - s0.blockCount, 1);
    EXPECT_EQ(s1.usedBytes32 - s0.usedBytes32, 1000);
    EXPECT_GE(s1.peakBytes, s1.usedBytes);
    KN_FREE(p);
    auto s2 = MemoryManager::GetStats();
    EXPECT_EQ(s2.usedBytes, s0.usedBytes);
    EXPECT_EQ(s2.blockCount, s0.blockCount);
    EXPECT_EQ(s2.peakBytes, s1.peakBytes) << "peak is never lowered";
}

TEST_F(MemoryManagerTest, ClearZeroFillsPoolAndLargeBlocks) {
    for (uint64_t size : {24ull, 512ull, 5000ull, 16384ull}) {
        // Dirty a block of the same class first so the clear has work to do.
        void* d = KN_ALLOC(size);
        std::memset(d, 0x5A, size);
        KN_FREE(d);
        uint8_t* p = static_cast<uint8_t*>(KN_CALLOC(size));
        for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "size " << size << " byte " << i;
        KN_FREE(p);
    }
}

TEST_F(MemoryManagerTest, ReallocationRules) {
    // null -> zero-filled block
    uint8_t* p = static_cast<uint8_t*>(KN_REALLOC(nullptr, 40));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(p[i], 0);
    // same size as the pool block: unchanged
    EXPECT_EQ(KN_REALLOC(p, 64), p);
    // size 0 frees and gives null
    EXPECT_EQ(KN_REALLOC(p, 0), nullptr);

    // A 10-byte pool block moves when asked for 12 and stays when asked for 16.
    uint8_t* q = static_cast<uint8_t*>(KN_ALLOC(10));
    for (int i = 0; i < 10; ++i) q[i] = uint8_t(i + 1);
    uint8_t* q12 = static_cast<uint8_t*>(KN_REALLOC(q, 12));
    ASSERT_NE(q12, q);
    EXPECT_EQ(PoolSize(q12), 16u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(q12[i], i + 1);
    EXPECT_EQ(KN_REALLOC(q12, 16), q12);
    KN_FREE(q12);

    // Growing a large block copies the old bytes and zeroes the rest.
    uint8_t* big = static_cast<uint8_t*>(KN_ALLOC(3000));
    std::memset(big, 0xC3, 3000);
    uint8_t* bigger = static_cast<uint8_t*>(KN_REALLOC(big, 9000));
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(bigger[i], 0xC3);
    for (int i = 3000; i < 9000; ++i) ASSERT_EQ(bigger[i], 0);
    EXPECT_EQ(KN_REALLOC(bigger, 9000), bigger);
    // Shrinking into a pool keeps the prefix.
    uint8_t* small = static_cast<uint8_t*>(KN_REALLOC(bigger, 100));
    EXPECT_EQ(PoolSize(small), 128u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(small[i], 0xC3);
    KN_FREE(small);

    // SetLength stores the result back.
    char* text = nullptr;
    MemoryManager::SetLength(text, 700, __FILE__, __LINE__);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(MemoryManager::IsAllocated(text));
    KN_FREE(text);
}

// One block through a chain of resizes across the size where a large block
// moves into a mapping of its own (1 MiB) and back down: every step keeps
// the old bytes, gives zeros past them (also where a shrink left written
// bytes in the same page), and the statistics count exactly one block of
// the current size.
TEST_F(MemoryManagerTest, ResizeChainKeepsBytesZeroTailAndStatistics) {
    KN_FREE(KN_ALLOC(16384));  // the 16 KiB pool owns a page before the baseline
    const auto s0 = MemoryManager::GetStats();
    const uint64_t steps[] = {3000,           900000,         (1u << 20),     (1u << 20) + 5, 3u << 20,
                              (3u << 20) - 4000, (3u << 20) - 100, 40u << 20, (2u << 20) + 1, 50000,
                              16384,          2u << 20,       (2u << 20) - 1, 2u << 20};
    std::vector<uint8_t> model;
    uint8_t* p = nullptr;
    int step = 0;
    for (uint64_t size : steps) {
        uint8_t* q = static_cast<uint8_t*>(KN_REALLOC(p, size));
        ASSERT_NE(q, nullptr) << size;
        p = q;
        model.resize(size, 0);
        ASSERT_EQ(std::memcmp(p, model.data(), size), 0) << "step " << step << " size " << size;
        const auto s = MemoryManager::GetStats();
        const bool pooled = size == 16384;  // pool blocks are counted by their pool
        EXPECT_EQ(s.usedBytes - s0.usedBytes, pooled ? 0 : size) << size;
        EXPECT_EQ(s.blockCount - s0.blockCount, pooled ? 0 : 1) << size;
        EXPECT_EQ(MemoryManager::GetSize64(p), size);
        // Every byte written, so a later shrink leaves data behind.
        for (uint64_t i = 0; i < size; ++i) model[i] = p[i] = uint8_t((i * 7 + uint64_t(step)) | 1);
        ++step;
    }
    KN_FREE(p);
    const auto s1 = MemoryManager::GetStats();
    EXPECT_EQ(s1.usedBytes, s0.usedBytes);
    EXPECT_EQ(s1.blockCount, s0.blockCount);
}

// Freed big blocks leave their memory for the next big block: whatever the
// old block held, a cleared block reads zero, and a block grown into reused
// memory keeps its bytes and reads zero past them.
TEST_F(MemoryManagerTest, ReusedBigBlockMemoryReadsZero) {
    const auto s0 = MemoryManager::GetStats();
    auto allZero = [](const uint8_t* p, uint64_t from, uint64_t to) {
        for (uint64_t i = from; i < to; ++i)
            if (p[i] != 0) return false;
        return true;
    };
    const uint64_t big = uint64_t(40) << 20;
    uint8_t* a = static_cast<uint8_t*>(KN_ALLOC(big));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0xAB, big);
    KN_FREE(a);
    uint8_t* b = static_cast<uint8_t*>(KN_CALLOC(big - 12345));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(allZero(b, 0, big - 12345));
    std::memset(b, 0xCD, big - 12345);
    KN_FREE(b);
    // A heap block grown past 2 MiB moves into the spare memory.
    const uint64_t small = 1u << 20;
    uint8_t* c = static_cast<uint8_t*>(KN_ALLOC(small));
    for (uint64_t i = 0; i < small; ++i) c[i] = uint8_t(i | 1);
    for (uint64_t size : {uint64_t(3) << 20, uint64_t(20) << 20, uint64_t(50) << 20}) {
        uint8_t* d = static_cast<uint8_t*>(KN_REALLOC(c, size));
        ASSERT_NE(d, nullptr) << size;
        c = d;
        bool kept = true;
        for (uint64_t i = 0; i < small; ++i) kept = kept && c[i] == uint8_t(i | 1);
        EXPECT_TRUE(kept) << size;
        EXPECT_TRUE(allZero(c, small, size)) << size;
        EXPECT_EQ(MemoryManager::GetStats().usedBytes - s0.usedBytes, size);
    }
    KN_FREE(c);
    const auto s1 = MemoryManager::GetStats();
    EXPECT_EQ(s1.usedBytes, s0.usedBytes);
    EXPECT_EQ(s1.blockCount, s0.blockCount);
}

// The end of the address range mapped around p (the maps line that holds it).
uintptr_t MappedEnd(const void* p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return 0;
    char line[512];
    uintptr_t end = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long lo = 0, hi = 0;
        if (std::sscanf(line, "%llx-%llx", &lo, &hi) == 2 && at >= lo && at < hi) {
            end = uintptr_t(hi);
            break;
        }
    }
    std::fclose(f);
    return end;
}

// A block that moves into a freed big block's memory and grows there keeps
// that memory whole: the pages above it are not given back at one step only
// to be faulted in again at the next (a big array made again and again).
TEST_F(MemoryManagerTest, BlockGrowingInReusedMemoryKeepsItMapped) {
    const auto s0 = MemoryManager::GetStats();
    // Whatever spare memory earlier blocks left is taken out first, so the
    // one freed below is the only one the growing block can move into.
    std::vector<void*> hold;
    for (int i = 0; i < 4; ++i) hold.push_back(KN_ALLOC(uint64_t(32) << 20));
    const uint64_t big = uint64_t(40) << 20;
    uint8_t* a = static_cast<uint8_t*>(KN_ALLOC(big));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0xAB, big);
    KN_FREE(a);
    const uint64_t small = 1u << 20;
    uint8_t* c = static_cast<uint8_t*>(KN_ALLOC(small));
    ASSERT_NE(c, nullptr);
    for (uint64_t i = 0; i < small; ++i) c[i] = uint8_t(i | 1);
    uintptr_t end = 0;
    for (uint64_t size : {uint64_t(3) << 20, uint64_t(5) << 20, uint64_t(9) << 20, uint64_t(17) << 20}) {
        uint8_t* d = static_cast<uint8_t*>(KN_REALLOC(c, size));
        ASSERT_NE(d, nullptr) << size;
        if (end) {
            EXPECT_EQ(d, c) << size;  // grown where it lies
        }
        c = d;
        const uintptr_t e = MappedEnd(c);
        ASSERT_NE(e, 0u) << size;
        if (!end) {
            end = e;
            // It went into the freed block's memory, which holds every step.
            EXPECT_GE(end - reinterpret_cast<uintptr_t>(c), uint64_t(17) << 20);
        } else {
            EXPECT_EQ(e, end) << "the memory above the block was given back at " << size;
        }
        bool kept = true, zero = true;
        for (uint64_t i = 0; i < small; ++i) kept = kept && c[i] == uint8_t(i | 1);
        for (uint64_t i = small; i < size; ++i) zero = zero && c[i] == 0;
        EXPECT_TRUE(kept) << size;
        EXPECT_TRUE(zero) << size;
    }
    KN_FREE(c);
    for (void* p : hold) KN_FREE(p);
    const auto s1 = MemoryManager::GetStats();
    EXPECT_EQ(s1.usedBytes, s0.usedBytes);
    EXPECT_EQ(s1.blockCount, s0.blockCount);
}

// Blocks of 4 GiB and more keep their whole size: a shrinking reallocation of
// such a block copies the requested bytes, not the size's low 32 bits.
TEST_F(MemoryManagerTest, HugeBlockKeepsFullSize) {
    const uint64_t huge = (uint64_t(1) << 32) + 16;
    // The shrink below lands in the 64-byte pool; that pool must own a page
    // already, or its first page would show up in the statistics.
    KN_FREE(KN_ALLOC(64));
    auto s0 = MemoryManager::GetStats();
    uint8_t* p = static_cast<uint8_t*>(KN_ALLOC(huge));
    if (!p) GTEST_SKIP() << "the machine cannot reserve 4 GiB";
    EXPECT_EQ(MemoryManager::GetSize64(p), huge);
    for (int i = 0; i < 64; ++i) p[i] = uint8_t(0x40 + i);
    p[huge - 1] = 0x99;
    EXPECT_EQ(MemoryManager::GetStats().usedBytes - s0.usedBytes, huge);
    uint8_t* q = static_cast<uint8_t*>(KN_REALLOC(p, 64));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], 0x40 + i) << i;
    KN_FREE(q);
    auto s1 = MemoryManager::GetStats();
    EXPECT_EQ(s1.usedBytes, s0.usedBytes);
    EXPECT_EQ(s1.blockCount, s0.blockCount);
}

TEST_F(MemoryManagerTest, LargeBlockChurnDoesNotGrowTheRegistry) {
    // Instances are large blocks made and freed every frame: a few alive at
    // a time must keep the registry small however many come and go.
    std::vector<void*> live;
    for (int i = 0; i < 100; ++i) live.push_back(MemoryManager::Alloc(600, __FILE__, __LINE__, false));
    const uint64_t before = MemoryManager::GetLargeBlockTableSlots();
    for (int round = 0; round < 200000; ++round) {
        void*& p = live[size_t(round) % live.size()];
        MemoryManager::Free(p);
        p = MemoryManager::Alloc(600 + round % 64, __FILE__, __LINE__, false);
        ASSERT_NE(p, nullptr);
    }
    EXPECT_LE(MemoryManager::GetLargeBlockTableSlots(), std::max<uint64_t>(before, 4096));
    for (void* p : live) {
        EXPECT_EQ(MemoryManager::GetSize(p) >= 600, true);
        MemoryManager::Free(p);
    }
}

TEST_F(MemoryManagerTest, AlignedBlocks) {
    auto s0 = MemoryManager::GetStats();
    for (uint64_t align : {16ull, 64ull, 256ull, 4096ull}) {
        uint8_t* a = static_cast<uint8_t*>(MemoryManager::AllocAligned(1000, align, __FILE__, __LINE__, true));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % align, 0u);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(a[i], 0);
        EXPECT_TRUE(MemoryManager::IsAllocated(a));
        EXPECT_GE(MemoryManager::GetSize64(a), 1000u);
        std::memset(a, 0x11, 1000);
        // Reallocating an aligned block keeps its bytes.
        uint8_t* r = static_cast<uint8_t*>(KN_REALLOC(a, 2000));
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(r[i], 0x11);
        KN_FREE(r);
        uint8_t* b = static_cast<uint8_t*>(MemoryManager::AllocAligned(600, align, __FILE__, __LINE__, false));
        KN_FREE(b);
    }
    auto s1 = MemoryManager::GetStats();
    EXPECT_EQ(s1.usedBytes, s0.usedBytes) << "freeing aligned blocks restores the statistics exactly";
    EXPECT_EQ(s1.blockCount, s0.blockCount);
}

// Blocks of 513 bytes to 64 KiB come from slots of their own: to callers they
// are large blocks like any other (header, size, ownership, statistics), a
// reallocation inside the slot's size keeps the block in place, and a block
// made on one thread may be freed on another with the statistics exact.
// The flags the kernel shows for the mapping holding p ("hg": asked for huge
// pages, "nh": asked for none); empty when no mapping holds it.
std::string MappingFlags(const void* p) {
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (!f) return "";
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    std::string flags;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && std::strchr(line, '-') < std::strchr(line, ' ')) {
            inside = at >= lo && at < hi;
        } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    std::fclose(f);
    return flags;
}

// A medium class that many blocks use asks for huge pages once it has carved
// a MiB, and the blocks made before keep their bytes; a class with a few
// blocks keeps small pages. Run alone, so that no other test has used either
// class yet.
TEST(MemoryManagerHuge, BusyMediumClassesAskForHugePages) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MemoryManager::Init();
            bool ok = true;
            std::vector<uint8_t*> many;
            for (int i = 0; i < 120; ++i) {  // 120 slots of 12 KiB: 1.4 MiB
                auto* b = static_cast<uint8_t*>(KN_ALLOC(11000));
                if (!b) std::_Exit(3);
                std::memset(b, 0x40 + i % 64, 11000);
                many.push_back(b);
            }
            auto* few = static_cast<uint8_t*>(KN_ALLOC(3300));
            for (size_t i = 0; i < many.size(); ++i)
                for (int j = 0; j < 11000; j += 97) ok = ok && many[i][j] == uint8_t(0x40 + i % 64);
            const std::string busy = MappingFlags(many.front());
            const std::string last = MappingFlags(many.back());
            const std::string quiet = MappingFlags(few);
            ok = ok && busy.find(" hg") != std::string::npos && last.find(" hg") != std::string::npos &&
                 quiet.find(" nh") != std::string::npos && quiet.find(" hg") == std::string::npos;
            if (!ok) std::fprintf(stderr, "busy:%s last:%s few:%s", busy.c_str(), last.c_str(), quiet.c_str());
            for (uint8_t* b : many) KN_FREE(b);
            KN_FREE(few);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MemoryManagerTest, MediumBlocksBehaveAsLargeBlocks) {
    const auto s0 = MemoryManager::GetStats();
    const uint64_t sizes[] = {513, 640, 641, 1024, 1025, 5000, 16383, 16385, 40000, 65535, 65536};
    for (uint64_t size : sizes) {
        uint8_t* p = static_cast<uint8_t*>(KN_CALLOC(size));
        ASSERT_NE(p, nullptr) << size;
        // On a cache line, as the walks over instance records expect.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << size;
        for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size;
        uint32_t w[3];
        std::memcpy(w, p - 24, 12);
        EXPECT_EQ(w[0], uint32_t(size));
        EXPECT_EQ(w[1], 0xDEADC0DEu);
        EXPECT_EQ(w[2], 0xBAADB00Bu);
        EXPECT_TRUE(MemoryManager::IsAllocated(p)) << size;
        EXPECT_FALSE(MemoryManager::IsAllocated(p + 16)) << size;
        EXPECT_EQ(MemoryManager::GetSize64(p), size);
        EXPECT_EQ(MemoryManager::GetStats().usedBytes - s0.usedBytes, size);
        EXPECT_EQ(MemoryManager::GetStats().blockCount - s0.blockCount, 1);
        std::memset(p, 0x3C, size);
        KN_FREE(p);
        EXPECT_FALSE(MemoryManager::IsAllocated(p)) << "a freed block is no longer ours";
    }
    // 600 and 620 share a slot: the block stays, keeps its bytes and reads
    // zero past them; 2000 moves it.
    uint8_t* p = static_cast<uint8_t*>(KN_ALLOC(600));
    std::memset(p, 0x7E, 600);
    uint8_t* q = static_cast<uint8_t*>(KN_REALLOC(p, 540));
    EXPECT_EQ(q, p);
    q = static_cast<uint8_t*>(KN_REALLOC(q, 620));
    EXPECT_EQ(q, p);
    for (int i = 0; i < 540; ++i) ASSERT_EQ(q[i], 0x7E) << i;
    for (int i = 540; i < 620; ++i) ASSERT_EQ(q[i], 0) << i;
    EXPECT_EQ(MemoryManager::GetSize64(q), 620u);
    EXPECT_EQ(MemoryManager::GetStats().usedBytes - s0.usedBytes, 620u);
    q = static_cast<uint8_t*>(KN_REALLOC(q, 2000));
    for (int i = 0; i < 540; ++i) ASSERT_EQ(q[i], 0x7E) << i;
    for (int i = 540; i < 2000; ++i) ASSERT_EQ(q[i], 0) << i;
    EXPECT_EQ(MemoryManager::GetStats().usedBytes - s0.usedBytes, 2000u);
    KN_FREE(q);
    // Made on four threads, freed by their neighbours, while the makers live.
    constexpr int kThreads = 4;
    std::vector<std::vector<void*>> made(kThreads);
    std::atomic<int> madeCount{0}, freedCount{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) made[t].push_back(KN_ALLOC(513 + uint64_t(i * 37 + t) % 65000));
            ++madeCount;
            while (madeCount.load() < kThreads) std::this_thread::yield();
            for (void* b : made[(t + 1) % kThreads]) KN_FREE(b);
            ++freedCount;
            while (freedCount.load() < kThreads) std::this_thread::yield();
            const auto s = MemoryManager::GetStats();
            EXPECT_EQ(s.usedBytes, s0.usedBytes) << "while the threads live";
            EXPECT_EQ(s.blockCount, s0.blockCount);
        });
    for (auto& th : threads) th.join();
    const auto s1 = MemoryManager::GetStats();
    EXPECT_EQ(s1.usedBytes, s0.usedBytes);
    EXPECT_EQ(s1.blockCount, s0.blockCount);
    EXPECT_EQ(s1.usedBytes32, s0.usedBytes32);
    EXPECT_GE(s1.peakBytes, s0.usedBytes + 3000 * 513);
}

// Threads add their medium blocks' figures to the shared ones now and then,
// and when they end. Statistics read meanwhile must never count a thread's
// figures twice or not at all: here every reading lies between nothing made
// and everything made at once.
TEST_F(MemoryManagerTest, StatisticsReadWhileThreadsAddTheirFiguresStayExact) {
    const auto s0 = MemoryManager::GetStats();
    constexpr int kThreads = 4, kBlocks = 40, kRounds = 12, kGenerations = 12;
    constexpr uint64_t kSize = 30000;  // forty of them pass the point where a thread adds its figures
    std::atomic<int> running{0};
    std::atomic<bool> over{false};
    int64_t lowest = 0, highest = 0, lowestBlocks = 0, highestBlocks = 0;
    std::thread reader([&] {
        while (!over.load()) {
            const auto s = MemoryManager::GetStats();
            lowest = std::min(lowest, int64_t(s.usedBytes - s0.usedBytes));
            highest = std::max(highest, int64_t(s.usedBytes - s0.usedBytes));
            lowestBlocks = std::min<int64_t>(lowestBlocks, s.blockCount - s0.blockCount);
            highestBlocks = std::max<int64_t>(highestBlocks, s.blockCount - s0.blockCount);
        }
    });
    for (int g = 0; g < kGenerations; ++g) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                ++running;
                void* b[kBlocks];
                for (int r = 0; r < kRounds; ++r) {
                    for (void*& p : b) p = KN_ALLOC(kSize);
                    // Some of a round's blocks go before its end, so that a
                    // thread ends with figures of its own still to add.
                    for (int i = 0; i < kBlocks - r; ++i) KN_FREE(b[i]);
                    for (int i = kBlocks - r; i < kBlocks; ++i) KN_FREE(b[i]);
                }
                void* last = KN_ALLOC(kSize + uint64_t(g) * 8);
                KN_FREE(last);
                --running;
            });
        for (auto& th : threads) th.join();
    }
    over = true;
    reader.join();
    EXPECT_EQ(running.load(), 0);
    EXPECT_GE(lowest, 0) << "a thread's released blocks were counted twice";
    EXPECT_LE(highest, int64_t(kThreads * kBlocks * kSize + 4 * kBlocks * 64)) << "a thread's blocks were counted twice";
    EXPECT_GE(lowestBlocks, 0);
    EXPECT_LE(highestBlocks, kThreads * kBlocks);
    const auto s1 = MemoryManager::GetStats();
    EXPECT_EQ(s1.usedBytes, s0.usedBytes);
    EXPECT_EQ(s1.blockCount, s0.blockCount);
}

TEST_F(MemoryManagerTest, MediumBlockReleasedTwiceAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void* p = KN_ALLOC(3000);
            KN_FREE(p);
            KN_FREE(p);
        },
        "released twice");
}

TEST_F(MemoryManagerTest, ForeignMemoryIsNotOurs) {
    static uint64_t storage[64];
    EXPECT_FALSE(MemoryManager::IsAllocated(&storage[32]));
    EXPECT_FALSE(MemoryManager::IsAllocated(nullptr));
    EXPECT_EQ(MemoryManager::GetSize(nullptr), 0u);
    // Memory from the C heap is handed back to the C heap.
    void* c = std::malloc(100);
    EXPECT_FALSE(MemoryManager::IsAllocated(c));
    KN_FREE(c);
    KN_FREE(nullptr);
}

TEST_F(MemoryManagerTest, BigCHeapBlocksAreAskedAboutWithoutTouchingThem) {
    // The C library maps blocks of 128 KiB and more on their own: the bytes
    // in front of them belong to no mapping, so asking about them must not
    // read there (a crash without the sanitizers).
    for (size_t size : {size_t(128) << 10, size_t(1) << 20, size_t(8) << 20}) {
        void* c = std::malloc(size);
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(MemoryManager::IsAllocated(c)) << size;
        EXPECT_EQ(MemoryManager::GetSize(c), 0u) << size;
        EXPECT_EQ(MemoryManager::GetSize64(c), 0u) << size;
        KN_FREE(c);
    }
    // A block of ours of the same sizes is still known, also by its inside
    // address never being taken for one of ours.
    for (size_t size : {size_t(128) << 10, size_t(1) << 20}) {
        uint8_t* p = static_cast<uint8_t*>(KN_ALLOC(size));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(MemoryManager::IsAllocated(p)) << size;
        EXPECT_FALSE(MemoryManager::IsAllocated(p + 4096)) << size;
        EXPECT_EQ(MemoryManager::GetSize64(p), size);
        KN_FREE(p);
        EXPECT_FALSE(MemoryManager::IsAllocated(p)) << "a freed block is no longer ours";
    }
}

TEST_F(MemoryManagerTest, ReallocOfForeignMemoryAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static uint64_t storage[64];
    struct StderrConsole final : tagIConsole {
        bool IsReady() override { return true; }
        void Output(const char* fmt, ...) override {
            va_list ap;
            va_start(ap, fmt);
            vfprintf(stderr, fmt, ap);
            va_end(ap);
        }
    };
    EXPECT_DEATH(
        {
            static StderrConsole console;
            g_pConsole = &console;
            KN_REALLOC(&storage[32], 10);
        },
        "Why are we reallocing a block that we didn't alloc");
}

// A report that cannot be made for want of memory itself (the callback's
// own allocation fails) still leaves its text on the standard error, once,
// and the next failure is reported in full again.
int g_nestedCalls = 0;
void FailingReport(const char* message, int) {
    g_nestedCalls++;
    g_failures.emplace_back(message);
    EXPECT_EQ(KN_ALLOC(uint64_t(1) << 50), nullptr);
    EXPECT_EQ(KN_ALLOC(uint64_t(1) << 51), nullptr);
}

TEST_F(MemoryManagerTest, AReportThatFailsItselfStillReachesStandardError) {
    CapturingConsole console;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &console;
    g_failures.clear();
    g_nestedCalls = 0;
    MemoryManager::SetFailureCallback(FailingReport);
    for (int round = 0; round < 2; round++) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(KN_ALLOC(uint64_t(1) << 49), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string text = "Memory allocation failed: Attempting to allocate 562949953421312 bytes\n";
        EXPECT_EQ(err, text) << "round " << round;
    }
    EXPECT_EQ(g_nestedCalls, 2) << "the nested failures do not call the callback again";
    MemoryManager::SetFailureCallback(nullptr);
    g_pConsole = saved;
}

TEST_F(MemoryManagerTest, FailureReachesCallbackWithStatistics) {
    CapturingConsole console;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &console;
    g_failures.clear();
    MemoryManager::SetFailureCallback(RecordFailure);
    const uint64_t impossible = uint64_t(1) << 50;
    // Threads an earlier test left (the collector's) may still allocate: the
    // peak reported lies between the peaks read before and after.
    const long long peakBefore = static_cast<long long>(MemoryManager::GetStats().peakBytes);
    EXPECT_EQ(KN_ALLOC(impossible), nullptr);
    void* keep = KN_ALLOC(100);
    EXPECT_EQ(KN_REALLOC(keep, impossible), nullptr);
    EXPECT_NE(keep, nullptr);
    EXPECT_EQ(MemoryManager_Calloc(size_t(1) << 40, size_t(1) << 30), nullptr) << "count x size overflow";
    EXPECT_EQ(MemoryManager::AllocAligned(impossible, 64, __FILE__, __LINE__, false), nullptr);
    MemoryManager::SetFailureCallback(nullptr);
    EXPECT_EQ(KN_ALLOC(impossible), nullptr) << "without a callback the null comes back silently";
    g_pConsole = saved;
    KN_FREE(keep);

    ASSERT_EQ(g_failures.size(), 3u) << "the aligned path does not report";
    EXPECT_EQ(g_failures[0], "Memory allocation failed: Attempting to allocate 1125899906842624 bytes\n");
    EXPECT_EQ(g_failures[1], g_failures[0]);
    // "Peak memory used = %lld (0x%08llx) bytes %.2fMB\n": the value in
    // decimal, in hex, and in megabytes.
    size_t at = console.text.find("Peak memory used = ");
    ASSERT_NE(at, std::string::npos) << console.text;
    long long dec = 0;
    unsigned long long hex = 0;
    double mb = 0;
    char tail[8] = {};
    ASSERT_EQ(std::sscanf(console.text.c_str() + at, "Peak memory used = %lld (0x%llx) bytes %lfMB%1[\n]", &dec, &hex,
                          &mb, tail),
              4);
    EXPECT_EQ(static_cast<unsigned long long>(dec), hex);
    EXPECT_GE(dec, peakBefore);
    EXPECT_LE(dec, static_cast<long long>(MemoryManager::GetStats().peakBytes));
    EXPECT_NEAR(mb, double(dec) / 1048576.0, 0.006);
}

// In the runner the failure report raises a script error, which unwinds
// out of the allocation. A resize that fails that way lets its block's
// stripe go: another thread releasing the block afterwards finishes (the
// deadline only bounds a hang).
struct RaisedFailure {};
void RaiseFailure(const char*, int) { throw RaisedFailure{}; }

TEST_F(MemoryManagerTest, FailedResizeThatRaisesLeavesNoStripeHeld) {
    CapturingConsole console;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &console;
    void* block = KN_ALLOC(1 << 20);
    ASSERT_NE(block, nullptr);
    MemoryManager::SetFailureCallback(RaiseFailure);
    EXPECT_THROW(KN_REALLOC(block, uint64_t(1) << 50), RaisedFailure);
    MemoryManager::SetFailureCallback(nullptr);
    g_pConsole = saved;
    auto freed = std::make_shared<std::atomic<bool>>(false);
    std::thread([block, freed] {
        KN_FREE(block);
        freed->store(true);
    }).detach();
    for (int i = 0; i < 6000 && !freed->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(freed->load()) << "the block's stripe stayed held after the raised failure";
}

TEST_F(MemoryManagerTest, ReportMemoryCallbackNames) {
    struct Seen {
        std::vector<std::string> names;
    } seen;
    // Zero figures are left out of the report; make sure the peak and the
    // pools' idle bytes are not zero even when this test runs first.
    KN_FREE(KN_ALLOC(4000));
    KN_FREE(KN_ALLOC(24));
    MemoryManager::ReportMemory(
        [](void* ctx, const char* name, int64_t value) {
            EXPECT_NE(value, 0);
            static_cast<Seen*>(ctx)->names.emplace_back(name);
        },
        &seen, true);
    ASSERT_FALSE(seen.names.empty());
    EXPECT_EQ(seen.names.back(), "peakUsage");
    for (const std::string& n : seen.names) EXPECT_TRUE(n == "totalUsed" || n == "free" || n == "peakUsage") << n;
}

TEST_F(MemoryManagerTest, CStyleEntryPoints) {
    char* s = MemoryManager_Strdup("hello");
    EXPECT_STREQ(s, "hello");
    char* t = static_cast<char*>(MemoryManager_Realloc(s, 600));
    EXPECT_STREQ(t, "hello");
    uint8_t* c = static_cast<uint8_t*>(MemoryManager_Calloc(7, 9));
    for (int i = 0; i < 63; ++i) EXPECT_EQ(c[i], 0);
    MemoryManager_Free(c);
    MemoryManager_Free(t);
    void* m = MemoryManager_Malloc(20000);
    EXPECT_TRUE(MemoryManager::IsAllocated(m));
    MemoryManager_Free(m);
}

TEST_F(MemoryManagerTest, StripesSpreadAddresses) {
    std::vector<int> hits(32);
    for (uintptr_t a = 0x10000; a < 0x10000 + 64 * 1024; a += 16) ++hits[MemoryManager::StripeOf(reinterpret_cast<void*>(a))];
    for (int h : hits) EXPECT_GT(h, 0);
    EXPECT_EQ(MemoryManager::StripeOf(reinterpret_cast<void*>(uintptr_t(0x1234))),
              int(((0x1234 ^ (0x1234 >> 8)) * 7) & 31));
}

// Many threads allocating, writing, reallocating and freeing blocks of every
// class (and handing blocks to each other to free) must leave the pools and
// statistics consistent; the sanitizers watch for races and overruns.
TEST_F(MemoryManagerTest, MultiThreadedStress) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    auto s0 = MemoryManager::GetStats();
    std::vector<std::vector<void*>> handoff(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &handoff] {
            uint32_t rng = 12345u + uint32_t(t) * 7919u;
            auto next = [&rng] {
                rng = rng * 1664525u + 1013904223u;
                return rng >> 8;
            };
            std::vector<std::pair<uint8_t*, uint64_t>> live;
            for (int i = 0; i < kRounds; ++i) {
                uint32_t r = next();
                if (live.size() < 64 && (r & 3) != 0) {
                    static const uint64_t sizes[] = {1, 7, 8, 13, 16, 31, 60, 100, 129, 300, 512, 513, 1500, 16384, 40000};
                    uint64_t size = sizes[next() % (sizeof sizes / sizeof sizes[0])];
                    uint8_t* p = static_cast<uint8_t*>((r & 4) ? KN_CALLOC(size) : KN_ALLOC(size));
                    ASSERT_NE(p, nullptr);
                    std::memset(p, uint8_t(t), size);
                    live.emplace_back(p, size);
                } else if (!live.empty()) {
                    size_t k = next() % live.size();
                    auto [p, size] = live[k];
                    for (uint64_t b = 0; b < size; b += 97) ASSERT_EQ(p[b], uint8_t(t));
                    if (r & 8) {
                        uint64_t ns = 1 + next() % 2000;
                        uint8_t* q = static_cast<uint8_t*>(KN_REALLOC(p, ns));
                        ASSERT_NE(q, nullptr);
                        std::memset(q, uint8_t(t), ns);
                        live[k] = {q, ns};
                    } else {
                        KN_FREE(p);
                        live[k] = live.back();
                        live.pop_back();
                    }
                }
            }
            for (auto& [p, size] : live) KN_FREE(p);
            handoff[t].push_back(KN_ALLOC(24));
            handoff[t].push_back(KN_ALLOC(2048));
        });
    }
    for (auto& th : threads) th.join();
    // Blocks freed by a thread other than the one that made them.
    std::vector<std::thread> freers;
    for (int t = 0; t < kThreads; ++t)
        freers.emplace_back([&handoff, t] {
            for (void* p : handoff[(t + 1) % kThreads]) KN_FREE(p);
        });
    for (auto& th : freers) th.join();
    // Every large block is gone again; what remains are pool pages (at most a
    // few per size class), which stay for the whole run.
    auto s1 = MemoryManager::GetStats();
    EXPECT_GE(s1.blockCount, s0.blockCount);
    EXPECT_LE(s1.blockCount - s0.blockCount, 40);
    EXPECT_LT(s1.usedBytes - s0.usedBytes, uint64_t(64) << 20);
    MemoryManager::CheckBuckets();
    EXPECT_GT(g_BucketCheckCount, 0);
}


// Threads add their medium blocks' figures to the shared ones now and then
// (every MiB or so), and the statistics add in what each thread still holds.
// Sixty-four threads each make just under a MiB of 32 KiB blocks and keep
// their figures to themselves; this thread frees all of them, so the shared
// sum goes well below the figures it started from before the makers, ending
// with cached slots and blocks they made but no longer own, add theirs. The
// totals stay exact throughout, the peak sees every thread's blocks, and the
// dip below zero never reads as a peak.
#if defined(__SANITIZE_ADDRESS__)
// C heap blocks whose only pointer lives in a medium block are reachable for
// the leak checker, in classes carved past a page and past a MiB: the ranges
// it scans grow with the carving.
TEST_F(MemoryManagerTest, LeakCheckerSeesPointersHeldInMediumBlocks) {
    KN_FREE(KN_ALLOC(40000));  // the pools are set up
    struct Run {
        uint64_t size;
        int count;
    };
    std::vector<std::pair<void**, uint64_t>> holders;
    for (const Run r : {Run{600, 8}, Run{3000, 500}, Run{40000, 40}}) {
        for (int i = 0; i < r.count; ++i) {
            void** h = static_cast<void**>(KN_CALLOC(r.size));
            ASSERT_NE(h, nullptr);
            h[r.size / sizeof(void*) - 1] = std::malloc(24);
            holders.emplace_back(h, r.size);
        }
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    for (auto [h, size] : holders) {
        std::free(h[size / sizeof(void*) - 1]);
        KN_FREE(h);
    }
}
#endif

TEST_F(MemoryManagerTest, MediumBlockStatisticsAcrossThreads) {
    KN_FREE(KN_ALLOC(40000));  // the pools are set up
    const auto s0 = MemoryManager::GetStats();
    constexpr int kMakers = 64;
    constexpr int kBlocks = 28;  // 28 * 32768 bytes and the spares: under a MiB
    constexpr uint64_t kSize = 32768;
    std::vector<std::vector<void*>> made(kMakers);
    std::atomic<int> madeCount{0}, released{0};
    std::vector<std::thread> makers;
    for (int t = 0; t < kMakers; ++t)
        makers.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                void* p = KN_ALLOC(kSize);
                std::memset(p, t, kSize);
                made[t].push_back(p);
            }
            // A few freed here: the thread ends with cached slots.
            void* spare[3];
            for (void*& p : spare) p = KN_ALLOC(2000);
            for (void* p : spare) KN_FREE(p);
            ++madeCount;
            while (released.load() == 0) std::this_thread::yield();
        });
    while (madeCount.load() < kMakers) std::this_thread::yield();
    const uint64_t total = uint64_t(kMakers) * kBlocks * kSize;
    const auto s1 = MemoryManager::GetStats();
    EXPECT_EQ(s1.usedBytes, s0.usedBytes + total);
    EXPECT_EQ(s1.trackedBytes, s1.usedBytes);
    EXPECT_EQ(s1.blockCount, s0.blockCount + kMakers * kBlocks);
    EXPECT_EQ(s1.usedBytes32, int32_t(uint32_t(s1.usedBytes)));
    EXPECT_GE(s1.peakBytes, s0.usedBytes + total) << "the peak counts what the threads have not added yet";
    for (int t = 0; t < kMakers; ++t)
        for (void* p : made[t]) {
            ASSERT_EQ(static_cast<uint8_t*>(p)[kSize - 1], uint8_t(t));
            KN_FREE(p);
        }
    const auto s2 = MemoryManager::GetStats();
    EXPECT_EQ(s2.usedBytes, s0.usedBytes) << "while the makers live";
    EXPECT_EQ(s2.blockCount, s0.blockCount);
    EXPECT_EQ(s2.peakBytes, s1.peakBytes) << "releases make no peak, the dip below zero included";
    released.store(1);
    for (auto& th : makers) th.join();
    const auto s3 = MemoryManager::GetStats();
    EXPECT_EQ(s3.usedBytes, s0.usedBytes) << "after the makers ended";
    EXPECT_EQ(s3.blockCount, s0.blockCount);
    EXPECT_EQ(s3.usedBytes32, s0.usedBytes32);
    EXPECT_EQ(s3.peakBytes, s2.peakBytes);

    // One thread's spike far above the step at which it adds its figures,
    // gone before anything reads them, still shows in the peak.
    const uint64_t before = MemoryManager::GetStats().usedBytes;
    std::thread([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 256; ++i) blocks.push_back(KN_ALLOC(kSize));
        for (void* p : blocks) KN_FREE(p);
    }).join();
    const auto s4 = MemoryManager::GetStats();
    EXPECT_EQ(s4.usedBytes, before);
    EXPECT_GE(s4.peakBytes, before + 255 * kSize - (uint64_t(1) << 20));
}

// Threads cache small blocks in front of the pools; the counts fold the
// caches back in, so they are exact while the threads live (blocks in use
// counted once, cached blocks as free) and after they end (caches given
// back). Blocks travel: each thread frees half of what its neighbour made.
TEST_F(MemoryManagerTest, PoolCountsStayExactWithThreadCaches) {
    constexpr int kThreads = 4;
    constexpr int kPerClass = 300;  // several cache refills and flushes
    static const uint32_t kClasses[] = {8, 16, 32, 64, 128, 256, 512, 16384};
    struct Counts {
        int32_t used[8], free[8];
    };
    auto read = [] {
        Counts c{};
        for (int k = 0; k < 8; ++k) EXPECT_TRUE(MemoryManager::GetPoolCounts(kClasses[k], &c.used[k], &c.free[k]));
        return c;
    };
    KN_FREE(KN_ALLOC(8));  // the pools are set up
    const Counts before = read();
    const uint64_t idleBefore = MemoryManager::GetBucketBytes();

    std::vector<std::vector<void*>> made(kThreads);
    std::atomic<int> phase{0}, arrived{0};
    auto waitPhase = [&](int p) {
        arrived.fetch_add(1);
        while (phase.load() < p) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 8; ++k)
                for (int i = 0; i < kPerClass; ++i) {
                    // Sizes across each class: its smallest and its own size.
                    const uint64_t size = (i & 1) ? kClasses[k] : (k == 0 ? 1 : k == 7 ? 16384 : kClasses[k - 1] + 1);
                    void* p = (i & 2) ? KN_CALLOC(size) : KN_ALLOC(size);
                    EXPECT_EQ(MemoryManager::GetBucketBlockSize(p), kClasses[k]);
                    made[t].push_back(p);
                }
            waitPhase(1);  // all made, none freed
            // Free the first half of a neighbour's blocks and all but the
            // last of this thread's own second half.
            const std::vector<void*>& other = made[(t + 1) % kThreads];
            for (size_t i = 0; i < other.size(); i += 2) KN_FREE(other[i]);
            waitPhase(2);
            for (size_t i = 1; i < made[t].size(); i += 2) KN_FREE(made[t][i]);
            waitPhase(3);  // everything freed, the caches still alive
        });
    auto stage = [&](int p) {
        while (arrived.load() < kThreads * p) std::this_thread::yield();
    };
    stage(1);
    Counts live = read();
    for (int k = 0; k < 8; ++k) EXPECT_EQ(live.used[k], before.used[k] + kThreads * kPerClass) << kClasses[k];
    phase.store(1);
    stage(2);
    live = read();
    for (int k = 0; k < 8; ++k) EXPECT_EQ(live.used[k], before.used[k] + kThreads * kPerClass / 2) << kClasses[k];
    phase.store(2);
    stage(3);
    live = read();
    uint64_t idleGrowth = 0;
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(live.used[k], before.used[k]) << kClasses[k];
        idleGrowth += uint64_t(live.free[k] - before.free[k]) * kClasses[k];
    }
    // Idle bytes count the cached blocks and the new pages' blocks.
    EXPECT_EQ(MemoryManager::GetBucketBytes() - idleBefore, idleGrowth);
    phase.store(3);
    for (auto& th : threads) th.join();
    const Counts after = read();
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(after.used[k], before.used[k]) << kClasses[k];
        EXPECT_EQ(after.free[k], live.free[k]) << "the ended threads' caches went back to the pools";
    }
    MemoryManager::CheckBuckets();
}

// Blocks that a caller keeps for reuse in a list of its own (dead objects
// kept whole) count as free in the pool counts and the idle bytes, as cached
// blocks do, for as long as the caller's count says so.
TEST_F(MemoryManagerTest, KeptBlocksCountAsFree) {
    static std::atomic<int32_t> kept{0};
    EXPECT_FALSE(MemoryManager::RegisterKeptBlocks(300, &kept)) << "no size class";
    ASSERT_TRUE(MemoryManager::RegisterKeptBlocks(512, &kept));
    ASSERT_TRUE(MemoryManager::RegisterKeptBlocks(512, &kept)) << "registered once, again accepted";
    KN_FREE(KN_ALLOC(8));  // the pools are set up
    void* blocks[3];
    for (void*& b : blocks) b = KN_ALLOC(400);
    int32_t used = 0, freeCount = 0;
    ASSERT_TRUE(MemoryManager::GetPoolCounts(512, &used, &freeCount));
    const uint64_t idle = MemoryManager::GetBucketBytes();
    kept.store(3);  // the caller keeps all three whole
    int32_t keptUsed = 0, keptFree = 0;
    ASSERT_TRUE(MemoryManager::GetPoolCounts(512, &keptUsed, &keptFree));
    EXPECT_EQ(keptUsed, used - 3);
    EXPECT_EQ(keptFree, freeCount + 3);
    EXPECT_EQ(MemoryManager::GetBucketBytes(), idle + 3 * 512);
    kept.store(0);  // and gives them back
    for (void* b : blocks) KN_FREE(b);
    int32_t afterUsed = 0, afterFree = 0;
    ASSERT_TRUE(MemoryManager::GetPoolCounts(512, &afterUsed, &afterFree));
    EXPECT_EQ(afterUsed, used - 3);
    EXPECT_EQ(afterFree, freeCount + 3);
}

}  // namespace

// The loader clears a thread's whole static thread-local block when the
// thread starts (the first thread's before main): the allocator's per-thread
// caches live in mappings made on first use instead, so that block stays a
// couple of kilobytes.
TEST(MemoryManagerThreads, StaticThreadLocalBlockStaysSmall) {
    uint64_t tlsBytes = ~uint64_t(0);
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            // The first module listed is the executable itself.
            uint64_t bytes = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_TLS) bytes = info->dlpi_phdr[i].p_memsz;
            *static_cast<uint64_t*>(out) = bytes;
            return 1;
        },
        &tlsBytes);
    EXPECT_LT(tlsBytes, uint64_t(8192));
}

namespace {
uint64_t MappedKilobytes() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    uint64_t kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmSize: %lu kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}
}  // namespace

// Each thread's cache is a mapping of its own: a thread that allocated in
// every class and then ended gives it back, so threads started one after
// another do not add up (128 leaked caches would be 4 MiB).
TEST_F(MemoryManagerTest, EndedThreadsGiveTheirCacheBack) {
    auto work = [] {
        std::vector<void*> blocks;
        for (uint64_t size : {8, 16, 32, 64, 128, 256, 512, 600, 3000, 16384, 40000}) blocks.push_back(KN_ALLOC(size));
        for (void* p : blocks) KN_FREE(p);
    };
    std::thread(work).join();  // the thread stack cache settles
    const uint64_t before = MappedKilobytes();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 128; ++i) std::thread(work).join();
    EXPECT_LT(MappedKilobytes(), before + 2048);
    MemoryManager::CheckBuckets();
}

// Mapping pages ahead never changes what they hold, takes any range (empty,
// null, unaligned, read-only) without a fault, and leaves the writable range
// resident where the kernel has the call.
namespace {
int g_prefaultData = 41;  // initialised data, written after the image is mapped
}  // namespace

TEST(Prefault, KeepsContentsAndMapsTheRange) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t bytes = 16 * page;
    auto* p = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    for (size_t i = 0; i < 3 * page; ++i) p[i] = uint8_t(i * 7);
    Prefault_Write(p + 100, bytes - 200);
    Prefault_Write(p, 0);
    Prefault_Write(nullptr, bytes);
    for (size_t i = 0; i < 3 * page; ++i) ASSERT_EQ(p[i], uint8_t(i * 7)) << i;
    for (size_t i = 3 * page; i < bytes; ++i) ASSERT_EQ(p[i], 0) << i;
#ifdef MADV_POPULATE_WRITE
    uint8_t probe[16 + 1] = {};
    auto* q = static_cast<uint8_t*>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(q, MAP_FAILED);
    const bool supported = madvise(q, page, MADV_POPULATE_WRITE) == 0;
    munmap(q, page);
    if (supported) {
        ASSERT_EQ(mincore(p, bytes, probe), 0);
        for (size_t i = 0; i < 16; ++i) EXPECT_TRUE(probe[i] & 1) << "page " << i;
    }
#endif
    // A read-only range is left as it is.
    ASSERT_EQ(mprotect(p, bytes, PROT_READ), 0);
    Prefault_Write(p, bytes);
    EXPECT_EQ(p[page + 1], uint8_t((page + 1) * 7));
    munmap(p, bytes);

    Prefault_ProgramImage();
    Prefault_ProgramImage();
    g_prefaultData += 1;
    EXPECT_EQ(g_prefaultData, 42);
}
