// The runtime's allocator: size-class pools, large and mapped blocks,
// reallocation, failure handling and the allocation statistics.
#include "core/MemoryManager.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sched.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <type_traits>

#include "core/Bucket.h"
#include "core/Console.h"
#include "core/Mutex.h"

#if defined(KN_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Large-block header, 32 bytes in front of the caller's pointer:
//   0  u64 zero
//   8  u32 low 32 bits of the size (kept for tools that read the classic layout)
//  12  u32 0xDEADC0DE
//  16  u32 0xBAADB00B
//  20  u32 kMapped when the block is a mapping of its own (see ReallocLarge)
//  24  u64 the full size (blocks of 4 GiB and more must realloc correctly)
constexpr uint32_t kTag1 = 0xDEADC0DEu;
constexpr uint32_t kTag2 = 0xBAADB00Bu;
constexpr uint64_t kHeader = 32;
// Far above any real machine; refusing earlier keeps a corrupt size request a
// clean failure (also under the sanitizers, which abort on such sizes).
constexpr uint64_t kMaxBlock = uint64_t(1) << 40;
// A large block that is reallocated to this size or more moves into a
// mapping of its own, which later reallocations resize with mremap: growing
// then never copies the bytes (the kernel moves page tables at most), and
// the new pages arrive zeroed. Blocks that are only allocated and freed stay
// on the C heap, which reuses their memory.
constexpr uint64_t kMapBytes = uint64_t(2) << 20;
constexpr uint32_t kMapped = 0x4D415050u;
// The C heap keeps freed blocks below this for reuse (see Init); blocks of
// this size and more are mappings of their own from the start.
constexpr uint64_t kHeapBytes = uint64_t(32) << 20;

struct Header {
    uint64_t zero;
    uint32_t size32;
    uint32_t tag1;
    uint32_t tag2;
    uint32_t mapped;
    uint64_t size;
};
static_assert(sizeof(Header) == kHeader);

uint64_t PageBytes() {
    static const uint64_t page = [] {
        long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? uint64_t(n) : uint64_t(4096);
    }();
    return page;
}

// A mapped block's mapping starts with this record, the block's header
// follows it. Every byte of the mapping from `dirty` on is zero, so growing
// a block clears only what an earlier, larger use left behind.
struct MapInfo {
    uint64_t length;  // bytes mapped
    uint64_t dirty;   // offset from the mapping's start
};
constexpr uint64_t kMapInfo = sizeof(MapInfo);
static_assert(kMapInfo == 16);

// Bytes of mapping a mapped block of `size` bytes needs.
uint64_t MappedBytes(uint64_t size) {
    const uint64_t page = PageBytes();
    return (size + kMapInfo + kHeader + page - 1) & ~(page - 1);
}

MapInfo* InfoOf(Header* h) { return reinterpret_cast<MapInfo*>(reinterpret_cast<uint8_t*>(h) - kMapInfo); }

// Big mappings ask for huge pages: their first touch then costs one fault
// per 2 MiB instead of one per page.
void AdviseHuge(void* m, uint64_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes >= (uint64_t(2) << 20)) madvise(m, bytes, MADV_HUGEPAGE);
#else
    (void)m;
    (void)bytes;
#endif
}

// Mappings of freed blocks kept for the next mapped block: touching fresh
// pages costs a fault each, clearing used ones a fraction of that, so a
// big table or array made again and again reuses its memory. Guarded by
// MemoryManagerMutex.
constexpr int kSpareCount = 4;
constexpr uint64_t kSpareBytes = uint64_t(256) << 20;
MapInfo* s_spares[kSpareCount] = {};
uint64_t s_spareBytes = 0;

// Clears [from, to) of a mapping where it may hold old bytes.
void ZeroUpTo(MapInfo* m, uint64_t from, uint64_t to) {
    if (from < m->dirty) std::memset(reinterpret_cast<uint8_t*>(m) + from, 0, size_t(std::min(to, m->dirty) - from));
    if (to > m->dirty) m->dirty = to;
}

// Resizes a mapping to `bytes` (the kernel moves it when it must).
MapInfo* RemapTo(MapInfo* m, uint64_t bytes) {
    void* r = mremap(m, m->length, bytes, MREMAP_MAYMOVE);
    if (r == MAP_FAILED) return nullptr;
    m = static_cast<MapInfo*>(r);
    m->length = bytes;
    if (m->dirty > bytes) m->dirty = bytes;
    AdviseHuge(m, bytes);
    return m;
}

// A mapping of at least `bytes` for a block of `size` bytes, bytes [from,
// clear) after the header zero; null when the system refuses. The caller
// writes the header and the `from` bytes in front of the cleared ones (a
// reused mapping is not cleared where they go). The whole block counts as
// written from here on.
Header* MapTake(uint64_t bytes, uint64_t size, uint64_t from, uint64_t clear) {
    int pick = -1;
    for (int i = 0; i < kSpareCount; ++i) {
        if (!s_spares[i]) continue;
        const uint64_t len = s_spares[i]->length;
        // The smallest spare that fits, else the biggest one to grow.
        if (pick < 0 || (len >= bytes ? s_spares[pick]->length < bytes || len < s_spares[pick]->length
                                      : s_spares[pick]->length < bytes && len > s_spares[pick]->length))
            pick = i;
    }
    MapInfo* m = nullptr;
    if (pick >= 0) {
        m = s_spares[pick];
        s_spares[pick] = nullptr;
        s_spareBytes -= m->length;
        if (m->length < bytes) {
            if (MapInfo* grown = RemapTo(m, bytes)) {
                m = grown;
            } else {
                munmap(m, m->length);
                m = nullptr;
            }
        }
    }
    if (!m) {
        void* r = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (r == MAP_FAILED) return nullptr;
        AdviseHuge(r, bytes);
        m = static_cast<MapInfo*>(r);
        m->length = bytes;
        m->dirty = kMapInfo;
    }
    if (from < clear) {
        // Only the part of the range that old bytes may cover is written.
        uint8_t* base = reinterpret_cast<uint8_t*>(m);
        const uint64_t lo = kMapInfo + kHeader + from, hi = kMapInfo + kHeader + clear;
        if (lo < m->dirty) std::memset(base + lo, 0, size_t(std::min(hi, m->dirty) - lo));
    }
    if (m->dirty < kMapInfo + kHeader + size) m->dirty = kMapInfo + kHeader + size;
    return reinterpret_cast<Header*>(reinterpret_cast<uint8_t*>(m) + kMapInfo);
}

// Keeps a freed block's mapping as a spare, or unmaps it.
void MapGive(Header* h) {
    MapInfo* m = InfoOf(h);
    if (m->length <= kSpareBytes - s_spareBytes) {
        for (MapInfo*& slot : s_spares) {
            if (slot) continue;
            slot = m;
            s_spareBytes += m->length;
            return;
        }
    }
    munmap(m, m->length);
}

void MediumRelease(Header* h);
constexpr uint32_t kMedium = 0x4D454449u;  // Header::mapped of a medium block

// Gives a large block's memory (header first) back to where it came from.
void ReleaseRaw(Header* h) {
    if (h->mapped == kMapped) MapGive(h);
    else if (h->mapped == kMedium) MediumRelease(h);
    else std::free(h);
}

// The size classes, each on its own cache line.
alignas(64) CBucket<8, 131072, true> s_pool8;
alignas(64) CBucket<16, 262144, true> s_pool16;
alignas(64) CBucket<32, 262144, true> s_pool32;
alignas(64) CBucket<64, 524288, true> s_pool64;
alignas(64) CBucket<128, 524288, true> s_pool128;
alignas(64) CBucket<256, 1048576, true> s_pool256;
alignas(64) CBucket<512, 2097152, true> s_pool512;
alignas(64) CBucket<16384, 262144, true> s_pool16384;

CBucketBase* const s_pools[8] = {&s_pool8, &s_pool16, &s_pool32, &s_pool64,
                                 &s_pool128, &s_pool256, &s_pool512, &s_pool16384};

std::atomic<bool> s_poolsEnabled{false};
std::atomic<bool> s_poolsSetUp{false};
std::atomic<MemoryManager::FailureCallback> s_failure{nullptr};

// Statistics, changed by atomic adds so that threads adding their medium
// blocks' figures (FoldPending) never wait for one another or for the
// manager's lock: with a lock the threads of a program that makes and frees
// many medium blocks at once spent more time handing it around than
// allocating. The tracked bytes and the 32-bit figure are the used bytes
// (the latter cut to 32 bits), so only the bytes, the blocks and the peak
// are kept, on one cache line of their own.
struct alignas(64) SharedStats {
    std::atomic<uint64_t> used{0};  // modulo 2^64: a fold may take it briefly below zero
    std::atomic<uint64_t> peak{0};
    std::atomic<int32_t> blocks{0};
};
SharedStats s_stats;
std::atomic<uint64_t> s_frames{0};
// Folds of a thread's figures begun and finished. A fold adds them to the
// shared sums and then clears them, so a reader that sees both at once counts
// them twice, and one that sees neither misses them; GetStats reads again
// when a fold began or was under way while it read.
struct alignas(64) FoldCounts {
    std::atomic<uint64_t> begun{0};
    std::atomic<uint64_t> done{0};
};
FoldCounts s_folds;

// Raises the peak to v when v is above it. A sum that reads below zero
// (wrapped) is a moment when releases were added before the allocations they
// undo: never a peak.
void RaisePeak(uint64_t v) {
    if (int64_t(v) < 0) return;
    uint64_t p = s_stats.peak.load(std::memory_order_relaxed);
    while (v > p && !s_stats.peak.compare_exchange_weak(p, v, std::memory_order_relaxed)) {
    }
}

// Adds a change of the used bytes and blocks; a growth raises the peak.
void AddUsed(int64_t bytes, int32_t blocks) {
    const uint64_t used = s_stats.used.fetch_add(uint64_t(bytes), std::memory_order_relaxed) + uint64_t(bytes);
    if (blocks) s_stats.blocks.fetch_add(blocks, std::memory_order_relaxed);
    // Only a growth can make a new peak; a release that another thread's
    // figures have not caught up with yet may leave the sum below zero.
    if (bytes > 0) RaisePeak(used);
}

// Page registry: sorted {first, last} address pairs, one per pool page, as a
// flat word array (first0, last0, first1, last1, ...). Writers hold
// MemoryManagerMutex; lookups are lock-free under a sequence counter, so
// frees on different threads never serialise on one lock. A grown array is
// published by pointer and the old one is retired but kept, because a reader
// may still be searching it.
std::atomic<uintptr_t*> s_pageWords{nullptr};
std::atomic<uint32_t> s_pageCount{0};
std::atomic<uint32_t> s_registrySeq{0};
uint32_t s_pageCapacity = 0;
uintptr_t* s_retiredWords[64] = {};
int s_retiredCount = 0;

uintptr_t LoadWord(uintptr_t* words, uint32_t i) {
    return std::atomic_ref<uintptr_t>(words[i]).load(std::memory_order_relaxed);
}
void StoreWord(uintptr_t* words, uint32_t i, uintptr_t v) {
    std::atomic_ref<uintptr_t>(words[i]).store(v, std::memory_order_relaxed);
}

// Private pools whose idle bytes the memory report includes.
CBucketBase* s_idlePools[8] = {};
std::atomic<int> s_idlePoolCount{0};

Mutex* ManagerMutex() {
    static Mutex* m = Mutex_CreateRaw("MemoryManagerMutex");
    return m;
}

Mutex** Stripes() {
    static Mutex** stripes = [] {
        MutexLock lock(ManagerMutex());
        Mutex** s = static_cast<Mutex**>(std::malloc(32 * sizeof(Mutex*)));
        // One cache line each, so threads freeing unrelated blocks do not
        // fight over a shared line.
        uint8_t* store = static_cast<uint8_t*>(std::aligned_alloc(64, 32 * 64));
        if (!s || !store) std::abort();
        static_assert(sizeof(Mutex) <= 64);
        for (int i = 0; i < 32; ++i) s[i] = new (store + 64 * i) Mutex("MemoryManagerReallocMutex");
        return s;
    }();
    return stripes;
}

// Registry of the large blocks the manager made: user address -> the
// address of the large block it lies in (itself for a plain large block; the
// underlying block for an aligned one). Ownership is decided here alone, so
// no byte in front of a pointer the manager did not make is ever read (the
// C library's big blocks start a mapping, and their front is not readable).
// Open addressing with linear probing; storage comes straight from the C
// heap, so registering never re-enters the manager. Guarded by
// MemoryManagerMutex.
struct BlockSlot {
    uintptr_t key;    // 0 empty, 1 deleted
    uintptr_t block;  // user address of the large block
};
BlockSlot* s_blocks = nullptr;
size_t s_blockCap = 0;   // power of two
size_t s_blockUsed = 0;  // live and deleted slots
size_t s_blockLive = 0;  // live slots

size_t BlockSlotOf(uintptr_t key) {
    uint64_t h = uint64_t(key) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> 20) & (s_blockCap - 1);
}

BlockSlot* BlockFind(uintptr_t key) {
    if (!s_blocks || key < 2) return nullptr;
    for (size_t i = BlockSlotOf(key);; i = (i + 1) & (s_blockCap - 1)) {
        BlockSlot& e = s_blocks[i];
        if (e.key == key) return &e;
        if (e.key == 0) return nullptr;
    }
}

bool BlockInsert(uintptr_t key, uintptr_t block);

// Rebuilds the table without its deleted slots. A game that makes and frees
// large blocks all the time (instances) leaves mostly deleted slots behind:
// those are dropped at the same size, and the table doubles only when the
// live blocks need the room, so churn neither grows the table without end
// nor lengthens the probes.
bool BlockRehash() {
    size_t cap = s_blockCap ? s_blockCap : 1024;
    while ((s_blockLive + 1) * 4 > cap) cap *= 2;
    BlockSlot* old = s_blocks;
    const size_t oldCap = s_blockCap;
    BlockSlot* fresh = static_cast<BlockSlot*>(std::calloc(cap, sizeof(BlockSlot)));
    if (!fresh) return false;
    s_blocks = fresh;
    s_blockCap = cap;
    s_blockUsed = 0;
    s_blockLive = 0;
    for (size_t i = 0; i < oldCap; ++i)
        if (old[i].key > 1) BlockInsert(old[i].key, old[i].block);
    std::free(old);
    return true;
}

bool BlockInsert(uintptr_t key, uintptr_t block) {
    if ((s_blockUsed + 1) * 2 > s_blockCap && !BlockRehash()) return false;
    BlockSlot* reuse = nullptr;  // the first deleted slot on the probe
    for (size_t i = BlockSlotOf(key);; i = (i + 1) & (s_blockCap - 1)) {
        BlockSlot& e = s_blocks[i];
        if (e.key == key) {
            e.block = block;
            return true;
        }
        if (e.key == 1 && !reuse) reuse = &e;
        if (e.key == 0) {
            if (!reuse) {
                reuse = &e;
                ++s_blockUsed;
            }
            reuse->key = key;
            reuse->block = block;
            ++s_blockLive;
            return true;
        }
    }
}

void BlockErase(uintptr_t key) {
    if (BlockSlot* e = BlockFind(key)) {
        e->key = 1;
        --s_blockLive;
    }
}

bool InMedium(const void* p);
Header* MediumHeader(const void* p);

// The header of a large block by its user address (null when not ours).
Header* LargeHeader(const void* p) {
    if (InMedium(p)) return MediumHeader(p);
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    BlockSlot* e = BlockFind(key);
    if (!e || e->block != key) return nullptr;
    return reinterpret_cast<Header*>(static_cast<uint8_t*>(const_cast<void*>(p)) - kHeader);
}

// For an aligned block: its underlying large block's header and the offset.
Header* AlignedHeader(const void* p, uint32_t* offset) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    BlockSlot* e = BlockFind(key);
    if (!e || e->block == key) return nullptr;
    if (offset) *offset = uint32_t(key - e->block);
    return reinterpret_cast<Header*>(e->block - kHeader);
}

void CountAlloc(uint64_t size) { AddUsed(int64_t(size), 1); }

void CountFree(uint64_t size) { AddUsed(-int64_t(size), -1); }

void MediumSetUp();

void SetUpPools() {
    if (s_poolsSetUp.load(std::memory_order_acquire)) return;
    MutexLock lock(ManagerMutex());
    if (s_poolsSetUp.load(std::memory_order_relaxed)) return;
    if (!s_pageWords.load(std::memory_order_relaxed)) {
        uintptr_t* words = static_cast<uintptr_t*>(std::calloc(2 * 16, sizeof(uintptr_t)));
        if (!words) std::abort();
        s_pageCapacity = 16;
        s_pageWords.store(words, std::memory_order_release);
    }
    s_pool8.SetUp(Mutex_CreateRaw("BucketMutex"));
    s_pool16.SetUp(Mutex_CreateRaw("BucketMutex"));
    s_pool32.SetUp(Mutex_CreateRaw("BucketMutex"));
    s_pool64.SetUp(Mutex_CreateRaw("BucketMutex"));
    s_pool128.SetUp(Mutex_CreateRaw("BucketMutex"));
    s_pool256.SetUp(Mutex_CreateRaw("BucketMutex"));
    s_pool512.SetUp(Mutex_CreateRaw("BucketMutex"));
    s_pool16384.SetUp(Mutex_CreateRaw("BucketMutex"));
    MediumSetUp();
    s_poolsSetUp.store(true, std::memory_order_release);
}

// Printing the report may itself allocate (the console keeps a log, a
// script error builds its text): a failure while one is being reported on
// the same thread only gives null. The report's own text is kept on the
// thread first, so that when reporting it fails for want of memory too it
// still reaches the standard error, written without allocating, once.
thread_local bool t_reportingFailure = false;
thread_local bool t_reportLost = false;
thread_local char t_report[128];

void FailureReport(uint64_t size) {
    MemoryManager::FailureCallback cb = s_failure.load();
    if (!cb) return;
    if (t_reportingFailure) {
        if (!t_reportLost) {
            t_reportLost = true;
            const ssize_t ignored = ::write(2, t_report, std::strlen(t_report));
            (void)ignored;
        }
        return;
    }
    t_reportingFailure = true;
    t_reportLost = false;
    struct Done {
        ~Done() { t_reportingFailure = false; }
    } done;
    std::snprintf(t_report, sizeof t_report, "Memory allocation failed: Attempting to allocate %llu bytes\n",
                  static_cast<unsigned long long>(size));
    MemoryManager::ReportMemory(nullptr, nullptr, false);
    char buf[sizeof t_report];
    std::memcpy(buf, t_report, sizeof buf);
    cb(buf, 1);
}

}  // namespace

int64_t g_BucketCheckCount = 0;
bool g_BucketCorrupt = false;

void Bucket_ReportCorruption(const void* entry, uint32_t blockSize) {
    g_BucketCorrupt = true;
    std::fprintf(stderr, "Pool free list corrupt: entry %p outside the pages of the %u-byte pool\n", entry,
                 blockSize);
    std::abort();
}

void Bucket_ReportDoubleFree(const void* block, uint32_t blockSize) {
    std::fprintf(stderr, "Pool block %p of the %u-byte pool released twice\n", block, blockSize);
    std::abort();
}

void* MemoryManagerPool::AllocPage(uint64_t bytes) {
    void* p = MemoryManager::AllocBlock(bytes, false);
    if (!p) FailureReport(bytes);
    return p;
}

void MemoryManagerPool::RegisterPage(void* first, void* last) { MemoryManager::RegisterPage(first, last); }

void MemoryManagerPool::PrivatePageHook(uint64_t bytes) { MemoryManager::PoolPageHook(bytes); }

void MemoryManager::Init() {
    ManagerMutex();
    // Large blocks come from the C heap. Left to itself it maps every block
    // of 128 KiB and more freshly and unmaps it on release, so a table or
    // buffer built again and again pays a page fault for every 4 KiB each
    // time (the cost that made map inserts slow down more than fifty times
    // from 1k to 10k keys). These are the limits the heap's own adaptive
    // rule reaches after its first big release; set from the start, freed
    // blocks below 32 MiB stay in the process and are handed out again.
    static const bool tuned = [] {
        mallopt(M_MMAP_THRESHOLD, int(kHeapBytes));
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        return true;
    }();
    (void)tuned;
    s_poolsEnabled.store(true, std::memory_order_release);
}

namespace {
bool PoolSized(uint64_t size) { return size - 1 < 512 || size == 16384; }

bool PoolsActive() {
    if (s_poolsSetUp.load(std::memory_order_acquire)) return true;
    if (!s_poolsEnabled.load(std::memory_order_acquire)) return false;
    SetUpPools();
    return true;
}

// Size class of a pooled size: 0 for 1-8 bytes ... 6 for 257-512, 7 for 16384.
int ClassOf(uint64_t size) {
    if (size == 16384) return 7;
    return size <= 8 ? 0 : std::bit_width(size - 1) - 3;
}

constexpr uint32_t kClassBytes[8] = {8, 16, 32, 64, 128, 256, 512, 16384};

// Batch moves between a size class's pool and a thread's cache.
using AllocBatchFn = int (*)(void** out, int n);
using FreeBatchFn = void (*)(void* const* blocks, int n);
const AllocBatchFn kAllocBatch[8] = {
    [](void** o, int n) { return s_pool8.AllocBatch(o, n); },
    [](void** o, int n) { return s_pool16.AllocBatch(o, n); },
    [](void** o, int n) { return s_pool32.AllocBatch(o, n); },
    [](void** o, int n) { return s_pool64.AllocBatch(o, n); },
    [](void** o, int n) { return s_pool128.AllocBatch(o, n); },
    [](void** o, int n) { return s_pool256.AllocBatch(o, n); },
    [](void** o, int n) { return s_pool512.AllocBatch(o, n); },
    [](void** o, int n) { return s_pool16384.AllocBatch(o, n); },
};
const FreeBatchFn kFreeBatch[8] = {
    [](void* const* b, int n) { s_pool8.FreeBatch(b, n); },
    [](void* const* b, int n) { s_pool16.FreeBatch(b, n); },
    [](void* const* b, int n) { s_pool32.FreeBatch(b, n); },
    [](void* const* b, int n) { s_pool64.FreeBatch(b, n); },
    [](void* const* b, int n) { s_pool128.FreeBatch(b, n); },
    [](void* const* b, int n) { s_pool256.FreeBatch(b, n); },
    [](void* const* b, int n) { s_pool512.FreeBatch(b, n); },
    [](void* const* b, int n) { s_pool16384.FreeBatch(b, n); },
};

// Per-thread caches of small blocks in front of the shared pools: a thread
// allocates and frees without a lock, and goes to a pool (under its lock)
// only to take or give back half a cache at a time. A cached block counts as
// free: the pool's counts say it was handed out, and the statistics fold the
// cached counts back in (GetBucketBytes, GetPoolCounts). A thread's cache
// goes back to the pools when the thread ends.
constexpr int kCacheCap = 256;
constexpr int kRecentPages = 4;
// At most 128 KB idle per class and thread; the 16384-byte class keeps few.
constexpr int kFirstRefill = 8;
constexpr int kCapOf[8] = {kCacheCap, kCacheCap, kCacheCap, kCacheCap, kCacheCap, kCacheCap, kCacheCap, 4};

// Medium blocks (513 bytes to 64 KiB, 16384 aside): four classes per power
// of two, each a run of equal slots in an address range of its own.
constexpr int kMediumClasses = 28;
constexpr uint64_t kMediumMax = 65536;
constexpr int kMediumCacheCap = 64;

// A thread's cache is some 31 KB. It lives in a mapping of its own, made on
// the thread's first allocation, rather than in thread-local storage: the
// loader clears every thread's static thread-local block in full when the
// thread starts (the main thread before main), while a fresh mapping's
// pages cost nothing until a class's row is first used. The counters and
// links come first, so a thread that uses a few classes touches a few pages.
struct ThreadCache {
    // Written by the owning thread only; other threads read them for the
    // statistics.
    std::atomic<int32_t> count[8];
    std::atomic<int32_t> mediumCount[kMediumClasses];
    // Statistics of medium blocks not yet added to the shared ones.
    std::atomic<int64_t> pendBytes;
    std::atomic<int32_t> pendBlocks;
    ThreadCache* next;
    ThreadCache* prev;
    // Refills of each small class so far, up to the one that takes half a
    // cache (RouteToPool).
    uint8_t refills[8];
    void* blocks[8][kCacheCap];
    // Free medium blocks (user addresses), as the small ones above.
    void* medium[kMediumClasses][kMediumCacheCap];
};
static_assert(std::is_trivially_destructible_v<ThreadCache>);

// What each thread keeps in thread-local storage: its cache (null until
// the first allocation and again once the thread is ending) and the pool
// pages it found last (FindBucketCached).
struct ThreadLocal {
    ThreadCache* cache;
    int state;  // 0 not yet used, 1 in use (listed), 2 the thread is ending, 3 no cache could be had
    uintptr_t recentFirst[kRecentPages];
    uintptr_t recentSpan[kRecentPages];
    CBucketBase* recentOwner[kRecentPages];
    int recentClass[kRecentPages];  // the owner's size class, -1: not a size class
    int recentNext;
};
static_assert(std::is_trivially_destructible_v<ThreadLocal>);

constinit thread_local ThreadLocal t_local{};

// The caches in use, for the statistics; guarded by s_cacheListLock.
ThreadCache* s_caches = nullptr;
Mutex* CacheListLock() {
    static Mutex* m = Mutex_CreateRaw("MemoryManagerCacheMutex");
    return m;
}

// Gives every cached block back to its pool.
void FlushCache(ThreadCache& c) {
    for (int k = 0; k < 8; ++k) {
        const int n = c.count[k].load(std::memory_order_relaxed);
        if (!n) continue;
        for (int i = 0; i < n; ++i) KN_POOL_UNPOISON(c.blocks[k][i], kClassBytes[k]);
        kFreeBatch[k](c.blocks[k], n);
        c.count[k].store(0, std::memory_order_relaxed);
    }
}

void FlushMedium(ThreadCache& c);

// Flushes and unlists the thread's cache when the thread ends; made on the
// thread's first use of its cache, so the fast paths never touch it.
struct CacheRetirer {
    int armed = 0;
    ~CacheRetirer() {
        ThreadLocal& t = t_local;
        if (t.state != 1) return;
        // The process's first thread ends with the process (exit runs this):
        // its cache stays listed and its blocks count as free, as they did,
        // rather than going back to pools that are about to go with it (the
        // shared free lists would take fresh pages just to hold them).
        if (gettid() == getpid()) return;
        ThreadCache& c = *t.cache;
        // Allocations after this point (other thread-local destructors) go
        // straight to the pools.
        t.cache = nullptr;
        t.state = 2;
        // Flushed before the list lock is taken: a pool that reports a
        // failure reads the statistics, which take the list lock under the
        // pool's, so the list lock is never held while a pool's is wanted.
        FlushCache(c);
        FlushMedium(c);
        {
            MutexLock lock(CacheListLock());
            if (c.prev) c.prev->next = c.next;
            else s_caches = c.next;
            if (c.next) c.next->prev = c.prev;
        }
#if defined(KN_ASAN)
        __lsan_unregister_root_region(&c, sizeof c);
#endif
        munmap(&c, sizeof c);
    }
};
thread_local CacheRetirer t_retirer;

// Maps and lists the thread's cache on its first use; null once the thread
// is ending (or when no mapping could be had: the pools serve it directly).
__attribute__((noinline)) ThreadCache* CacheSlow() {
    ThreadLocal& t = t_local;
    if (t.state != 0) return t.cache;
    void* m = mmap(nullptr, sizeof(ThreadCache), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        t.state = 3;
        return nullptr;
    }
    // A fresh mapping reads as zeros: every count, link and refill starts at 0.
    ThreadCache* c = static_cast<ThreadCache*>(m);
#if defined(KN_ASAN)
    // Cached slots are free, but the leak checker still scans the cache as
    // it scanned thread-local storage.
    __lsan_register_root_region(c, sizeof *c);
#endif
    t_retirer.armed = 1;  // the first touch registers the retirer for this thread
    MutexLock lock(CacheListLock());
    c->prev = nullptr;
    c->next = s_caches;
    if (s_caches) s_caches->prev = c;
    s_caches = c;
    t.cache = c;
    t.state = 1;
    return c;
}

inline __attribute__((always_inline)) ThreadCache* Cache() {
    ThreadCache* c = t_local.cache;
    if (__builtin_expect(c != nullptr, 1)) return c;
    return CacheSlow();
}

inline __attribute__((always_inline)) void* RouteToPool(uint64_t size, bool clear) {
    const int k = ClassOf(size);
    ThreadCache* c = Cache();
    if (!c) {
        void* b = nullptr;
        kAllocBatch[k](&b, 1);
        if (b && clear) std::memset(b, 0, 8);
        return b;
    }
    int n = c->count[k].load(std::memory_order_relaxed);
    if (n == 0) {
        // Take half a cache; the block the pool would give first is served
        // first, so a lone thread sees the pool's own order.
        void* got[kCacheCap];
        // A thread's first refills of a class are small and double up to
        // half a cache: carving writes every block it hands over, so a class
        // a thread hardly uses (most of them at start-up) costs a page or
        // two rather than the 64 KiB of half a cache of 512-byte blocks.
        const int half = kCapOf[k] / 2 > 0 ? kCapOf[k] / 2 : 1;
        const int want = std::min(half, kFirstRefill << c->refills[k]);
        if (want < half) ++c->refills[k];
        const int m = kAllocBatch[k](got, want);
        if (m == 0) return nullptr;
        for (int i = 0; i < m; ++i) {
            c->blocks[k][m - 1 - i] = got[i];
            if (i > 0) KN_POOL_POISON(got[i], kClassBytes[k]);
        }
        c->count[k].store(m - 1, std::memory_order_relaxed);
        if (clear) std::memset(got[0], 0, 8);
        return got[0];
    }
    --n;
    void* b = c->blocks[k][n];
    c->count[k].store(n, std::memory_order_relaxed);
    KN_POOL_UNPOISON(b, kClassBytes[k]);
    if (clear) std::memset(b, 0, 8);
    return b;
}

// Releases a block of one of the size-class pools: into the thread's cache,
// and when that is full, its older half back to the pool first.
inline __attribute__((always_inline)) void FreeToClass(int k, void* p) {
    ThreadCache* c = Cache();
    if (!c) {
        kFreeBatch[k](&p, 1);
        return;
    }
#if defined(KN_ASAN)
    // Cached blocks are poisoned, as free pool blocks are: a second release
    // would hand the block out twice.
    if (__asan_address_is_poisoned(p)) Bucket_ReportDoubleFree(p, kClassBytes[k]);
#endif
    int n = c->count[k].load(std::memory_order_relaxed);
    if (n == kCapOf[k]) {
        const int half = n / 2 > 0 ? n / 2 : 1;
        for (int i = 0; i < half; ++i) KN_POOL_UNPOISON(c->blocks[k][i], kClassBytes[k]);
        kFreeBatch[k](c->blocks[k], half);
        std::memmove(&c->blocks[k][0], &c->blocks[k][half], size_t(n - half) * sizeof(void*));
        n -= half;
    }
    KN_POOL_POISON(p, kClassBytes[k]);
    c->blocks[k][n] = p;
    c->count[k].store(n + 1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Medium blocks. Blocks of 513 bytes to 64 KiB were C heap blocks listed in
// the registry under the manager's lock, which cost about three times the C
// heap's own time on one thread and five on four. They now come from slots of
// 28 classes (four per power of two), each class carving equal slots from a
// range of one reserved mapping. The range tells a medium block without any
// lookup, a thread keeps free slots of each class in its cache as for the
// small blocks, and the class's shared list (under its own lock) is visited
// only for half a cache at a time. A medium block is a large block in every
// other respect: the same 32-byte header, exact sizes in the statistics
// (kept per thread and added to the shared ones now and then), known to
// IsAllocated and GetSize until it is freed. Freed slots stay with their
// class for the next block of that class.
constexpr int kMediumShift = 28;  // 256 MiB of addresses per class
// A slot is its class's bytes after 64 bytes of lead: 32 unused, then the
// header. Slots are then a whole number of cache lines and every block
// starts on a line, so a record's fields keep their lines from one block to
// the next: a walk over many records of one class (a room's instances)
// loads the same lines of each.
constexpr uint64_t kMediumLead = 64;
static_assert(kMediumLead >= kHeader && kMediumLead % 64 == 0);
constexpr uint64_t kMediumSpan = uint64_t(1) << kMediumShift;
// Statistics kept on a thread reach the shared ones once they are this far
// from zero (and whenever they are read).
constexpr int64_t kPendLimit = int64_t(1) << 20;

struct alignas(64) MediumClass {
    std::atomic<bool> busy{false};
    uint32_t slot = 0;       // bytes of a slot, header included
    uint64_t carved = 0;     // bytes of the range handed out so far
    uint64_t rooted = 0;     // bytes of the range the leak checker scans
    // Free slots (user addresses) on a stack of their own (C heap): a free
    // slot is neither read nor written, so slots carved for a cache and
    // never used cost no page when they come back.
    void** free = nullptr;
    int64_t freeCount = 0;
    int64_t freeCap = 0;
    bool huge = false;  // the range has asked for huge pages
};
MediumClass s_medium[kMediumClasses];
uint8_t* s_mediumBase = nullptr;
// Bytes of the reservation; 0 (every address outside) until it is made.
uintptr_t s_mediumBytes = 0;
std::atomic<uint64_t> s_mediumCarved{0};

bool InMedium(const void* p) { return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(s_mediumBase) < s_mediumBytes; }
inline bool MediumSized(uint64_t size) { return size - 513 < kMediumMax - 512 && size != 16384; }

inline int MediumClassOf(uint64_t size) {
    const int b = std::bit_width(size - 1);  // 10 .. 16
    return (b - 10) * 4 + int((size - 1 - (uint64_t(1) << (b - 1))) >> (b - 3));
}
constexpr uint32_t MediumBytes(int k) {
    return (1u << (k / 4 + 9)) + uint32_t(k % 4 + 1) * (1u << (k / 4 + 7));
}
static_assert(MediumBytes(0) == 640 && MediumBytes(3) == 1024 && MediumBytes(27) == 65536);
// About 2 MiB of each class cached per thread, 16 to 64 blocks.
constexpr int MediumCap(int k) {
    const int n = int((uint32_t(2) << 20) / (MediumBytes(k) + kMediumLead));
    return n < 16 ? 16 : n > kMediumCacheCap ? kMediumCacheCap : n;
}

struct MediumLock {
    MediumClass& c;
    explicit MediumLock(MediumClass& m) : c(m) {
        while (c.busy.exchange(true, std::memory_order_acquire))
            while (c.busy.load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
    ~MediumLock() { c.busy.store(false, std::memory_order_release); }
};

// Reserves the address ranges (nothing is committed until a slot is used).
void MediumSetUp() {
    const uint64_t bytes = uint64_t(kMediumClasses) << kMediumShift;
    // 2 MiB more, so that every class's range can start on a huge page's
    // boundary (the slack stays reserved and untouched).
    const uintptr_t huge = uintptr_t(2) << 20;
    void* r = mmap(nullptr, bytes + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return;  // medium sizes stay C heap blocks
    r = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(r) + huge - 1) & ~(huge - 1));
#ifdef MADV_NOHUGEPAGE
    // A few slots of every class must not cost a huge page each.
    madvise(r, bytes, MADV_NOHUGEPAGE);
#endif
    for (int k = 0; k < kMediumClasses; ++k) s_medium[k].slot = MediumBytes(k) + uint32_t(kMediumLead);
    s_mediumBase = static_cast<uint8_t*>(r);
    s_mediumBytes = bytes;
}

// A class that many blocks use (a room's instance records, for one) is read
// block by block in every frame's walks, and on 4 KiB pages such a walk needs
// a new address translation at nearly every block. Once a class has carved
// this much, its range asks for huge pages and what it carved already is
// folded into them where the kernel can; a class that few blocks use keeps
// small pages, so that it costs no 2 MiB page.
constexpr uint64_t kMediumHugeAfter = uint64_t(1) << 20;

void MediumAdviseHuge(uint8_t* range, uint64_t carved) {
#ifdef MADV_HUGEPAGE
    madvise(range, kMediumSpan, MADV_HUGEPAGE);
    // The pages already touched stay small unless folded now (kernels before
    // 6.1 refuse; the advice above still covers everything carved later).
    constexpr int kCollapse = 25;  // MADV_COLLAPSE, missing from older headers
    // The ranges start on 2 MiB boundaries (MediumSetUp), so the range's
    // first huge pages cover the carved part and the rest of their 2 MiB.
    const uintptr_t huge = uintptr_t(2) << 20;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(range) + carved + huge - 1) & ~(huge - 1);
    (void)madvise(range, end - reinterpret_cast<uintptr_t>(range), kCollapse);
#else
    (void)range;
    (void)carved;
#endif
}

// Up to n free slots of class m (their user addresses) into out; adviseAt
// is set to the carved bytes when the range should now ask for huge pages.
int MediumTakeLocked(MediumClass& m, uint8_t* range, void** out, int n, uint64_t* adviseAt) {
    MediumLock lock(m);
    int got = 0;
    while (got < n && m.freeCount > 0) out[got++] = m.free[--m.freeCount];
    while (got < n && m.carved + m.slot <= kMediumSpan) {
        out[got++] = range + m.carved + kMediumLead;
        m.carved += m.slot;
        s_mediumCarved.fetch_add(m.slot, std::memory_order_relaxed);
    }
    if (!m.huge && m.carved >= kMediumHugeAfter) {
        m.huge = true;
        *adviseAt = m.carved;
    }
#if defined(KN_ASAN)
    // The slots hold pointers to C heap blocks: the leak checker must see
    // them. One region per class, grown with the carved part: the checker
    // reads the process's map once per region and faults in every page of
    // a region it scans, so regions ahead of the carving (a MiB each, as
    // they were) cost every sanitizer run thousands of page faults at exit.
    if (m.rooted < m.carved) {
        const uint64_t page = 4096;
        const uint64_t want = std::min<uint64_t>((m.carved + page - 1) & ~(page - 1), kMediumSpan);
        if (m.rooted) __lsan_unregister_root_region(range, m.rooted);
        __lsan_register_root_region(range, want);
        m.rooted = want;
    }
#endif
    return got;
}

// Up to n free slots of class k (their user addresses) into out.
int MediumTake(int k, void** out, int n) {
    MediumClass& m = s_medium[k];
    uint8_t* const range = s_mediumBase + (uint64_t(k) << kMediumShift);
    uint64_t adviseAt = 0;
    const int got = MediumTakeLocked(m, range, out, n, &adviseAt);
    // Outside the class's lock: folding pages copies them.
    if (adviseAt) MediumAdviseHuge(range, adviseAt);
    return got;
}

// Gives n slots (user addresses) back to class k's list.
void MediumGive(int k, void* const* blocks, int n) {
    MediumClass& m = s_medium[k];
    MediumLock lock(m);
    if (m.freeCount + n > m.freeCap) {
        // Never more entries than the class has slots; the C heap, so that
        // growing never re-enters the manager.
        const int64_t cap = std::max<int64_t>({m.freeCap * 2, m.freeCount + n, 256});
        void** grown = static_cast<void**>(std::realloc(m.free, size_t(cap) * sizeof(void*)));
        // Out of memory: the slots are lost to the class, nothing else.
        if (!grown) return;
        m.free = grown;
        m.freeCap = cap;
    }
    std::memcpy(m.free + m.freeCount, blocks, size_t(n) * sizeof(void*));
    m.freeCount += n;
}

void FoldPending(ThreadCache& c) {
    s_folds.begun.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const int64_t bytes = c.pendBytes.load(std::memory_order_relaxed);
    const int32_t blocks = c.pendBlocks.load(std::memory_order_relaxed);
    AddUsed(bytes, blocks);
    c.pendBytes.store(0, std::memory_order_relaxed);
    c.pendBlocks.store(0, std::memory_order_relaxed);
    s_folds.done.fetch_add(1, std::memory_order_release);
}

inline void CountMedium(ThreadCache* c, int64_t bytes, int32_t blocks) {
    if (!c) {
        AddUsed(bytes, blocks);
        return;
    }
    const int64_t b = c->pendBytes.load(std::memory_order_relaxed) + bytes;
    c->pendBytes.store(b, std::memory_order_relaxed);
    c->pendBlocks.store(c->pendBlocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
    if (b > kPendLimit || b < -kPendLimit) FoldPending(*c);
}

// A medium block of `size` bytes; null when its class's range is used up.
void* MediumAlloc(uint64_t size, bool clear) {
    const int k = MediumClassOf(size);
    ThreadCache* c = Cache();
    void* p = nullptr;
    if (c) {
        int n = c->mediumCount[k].load(std::memory_order_relaxed);
        if (n == 0) {
            // Half a cache; the first slot handed over is used first.
            void* got[kMediumCacheCap];
            const int m = MediumTake(k, got, MediumCap(k) / 2);
            if (m == 0) return nullptr;
            for (int i = 0; i < m; ++i) c->medium[k][m - 1 - i] = got[i];
            n = m;
        }
        p = c->medium[k][--n];
        c->mediumCount[k].store(n, std::memory_order_relaxed);
    } else if (MediumTake(k, &p, 1) == 0) {
        return nullptr;
    }
    KN_POOL_UNPOISON(p, MediumBytes(k));
    Header h{};
    h.size32 = uint32_t(size);
    h.tag1 = kTag1;
    h.tag2 = kTag2;
    h.mapped = kMedium;
    h.size = size;
    std::memcpy(static_cast<uint8_t*>(p) - kHeader, &h, sizeof h);
    if (clear) std::memset(p, 0, size);
    CountMedium(c, int64_t(size), 1);
    return p;
}

// The header of a medium block in use by its user address; null for an
// address inside a slot (an aligned block's) and for a freed block.
Header* MediumHeader(const void* p) {
    const uint64_t off = uint64_t(static_cast<const uint8_t*>(p) - s_mediumBase);
    const int k = int(off >> kMediumShift);
    if ((off & (kMediumSpan - 1)) % s_medium[k].slot != kMediumLead) return nullptr;
    Header* h = reinterpret_cast<Header*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(p)) - kHeader);
    if (h->tag1 != kTag1 || h->tag2 != kTag2 || h->mapped != kMedium) return nullptr;
    return h;
}

// A freed medium slot (statistics already counted) into the thread's cache.
void MediumRelease(Header* h) {
    void* p = reinterpret_cast<uint8_t*>(h) + kHeader;
    const int k = int(uint64_t(reinterpret_cast<uint8_t*>(h) - s_mediumBase) >> kMediumShift);
    h->tag1 = h->tag2 = 0;
    KN_POOL_POISON(p, MediumBytes(k));
    ThreadCache* c = Cache();
    if (!c) {
        MediumGive(k, &p, 1);
        return;
    }
    int n = c->mediumCount[k].load(std::memory_order_relaxed);
    const int cap = MediumCap(k);
    if (n >= cap) {
        const int half = cap / 2;
        MediumGive(k, c->medium[k], half);
        std::memmove(&c->medium[k][0], &c->medium[k][half], size_t(n - half) * sizeof(void*));
        n -= half;
    }
    c->medium[k][n] = p;
    c->mediumCount[k].store(n + 1, std::memory_order_relaxed);
}

// Frees p when it is a medium block's user address; false otherwise.
bool MediumFree(void* p) {
    const uint64_t off = uint64_t(static_cast<uint8_t*>(p) - s_mediumBase);
    const int k = int(off >> kMediumShift);
    if ((off & (kMediumSpan - 1)) % s_medium[k].slot != kMediumLead) return false;  // inside a block
    Header* h = reinterpret_cast<Header*>(static_cast<uint8_t*>(p) - kHeader);
    if (h->tag1 != kTag1 || h->tag2 != kTag2 || h->mapped != kMedium) {
        std::fprintf(stderr, "Block %p of the %u-byte class released twice\n", p, MediumBytes(k));
        std::abort();
    }
    CountMedium(Cache(), -int64_t(h->size), -1);
    MediumRelease(h);
    return true;
}

// Gives a thread's cached medium slots back and adds its statistics.
void FlushMedium(ThreadCache& c) {
    for (int k = 0; k < kMediumClasses; ++k) {
        const int n = c.mediumCount[k].load(std::memory_order_relaxed);
        if (!n) continue;
        MediumGive(k, c.medium[k], n);
        c.mediumCount[k].store(0, std::memory_order_relaxed);
    }
    FoldPending(c);
}

// Idle bytes of the medium classes: the shared lists and the caches.
uint64_t MediumIdleBytes() {
    uint64_t total = 0;
    for (int k = 0; k < kMediumClasses; ++k) {
        MediumLock lock(s_medium[k]);
        total += uint64_t(s_medium[k].freeCount) * s_medium[k].slot;
    }
    MutexLock lock(CacheListLock());
    for (ThreadCache* c = s_caches; c; c = c->next)
        for (int k = 0; k < kMediumClasses; ++k)
            total += uint64_t(c->mediumCount[k].load(std::memory_order_relaxed)) * (MediumBytes(k) + kMediumLead);
    return total;
}

// The size class of a pool that is one of the manager's own, else -1.
int ClassOfPool(const CBucketBase* b) {
    for (int k = 0; k < 8; ++k)
        if (s_pools[k] == b) return k;
    return -1;
}

// Lists of blocks that callers keep for reuse (RegisterKeptBlocks).
struct KeptBlocks {
    int cls;
    const std::atomic<int32_t>* count;
};
constexpr int kKeptLists = 8;
KeptBlocks s_kept[kKeptLists];
std::atomic<int> s_keptCount{0};

// Blocks of each class lying in the threads' caches and in the callers'
// kept lists: all free as far as the statistics go.
void CachedCounts(int64_t out[8]) {
    for (int k = 0; k < 8; ++k) out[k] = 0;
    const int kept = s_keptCount.load(std::memory_order_acquire);
    for (int i = 0; i < kept; ++i) out[s_kept[i].cls] += s_kept[i].count->load(std::memory_order_relaxed);
    MutexLock lock(CacheListLock());
    for (ThreadCache* c = s_caches; c; c = c->next)
        for (int k = 0; k < 8; ++k) out[k] += c->count[k].load(std::memory_order_relaxed);
}
}  // namespace

uint64_t MemoryManager::GetLargeBlockTableSlots() {
    MutexLock lock(ManagerMutex());
    return s_blockCap;
}

void* MemoryManager::AllocFromBucket(uint64_t size, bool clear) {
    if (!PoolsActive() || !PoolSized(size)) return nullptr;
    return RouteToPool(size, clear);
}

namespace {
// A large block from the C heap behind its header. Zeroed asks the C heap
// for cleared memory, which it gives without writing when the memory is
// fresh from the system.
void* AllocLarge(uint64_t size, bool zeroed) {
    if (size > kMaxBlock) return nullptr;
    MutexLock lock(ManagerMutex());
    // Blocks the heap would map on their own anyway are mapped here, so they
    // get huge pages, reuse spare mappings and grow with mremap.
    const bool mapped = size >= kHeapBytes;
    uint8_t* raw = mapped   ? reinterpret_cast<uint8_t*>(MapTake(MappedBytes(size), size, 0, zeroed ? size : 0))
                   : zeroed ? static_cast<uint8_t*>(std::calloc(1, size + kHeader))
                            : static_cast<uint8_t*>(std::malloc(size + kHeader));
    if (!raw) return nullptr;
    Header h{};
    h.mapped = mapped ? kMapped : 0;
    h.size32 = uint32_t(size);
    h.tag1 = kTag1;
    h.tag2 = kTag2;
    h.size = size;
    std::memcpy(raw, &h, sizeof h);
    if (!BlockInsert(reinterpret_cast<uintptr_t>(raw + kHeader), reinterpret_cast<uintptr_t>(raw + kHeader))) {
        Header* made = reinterpret_cast<Header*>(raw);
        ReleaseRaw(made);
        return nullptr;
    }
    CountAlloc(size);
    return raw + kHeader;
}

// The memory behind a plain large block resized to `size` bytes, header
// included and bytes [old size, size) zero; null (h untouched) when the
// system refuses. A block on the C heap stays there below kMapBytes (the
// heap moves the bytes itself when it must) and moves into a mapping of its
// own at or above it; a mapped block is resized by the kernel, and keeps its
// pages when it shrinks to no less than half its mapping. A block that grows
// inside its mapping (a spare bigger than it was when it was taken) keeps
// the mapping whole: giving back the pages above it would only have them
// faulted in again, page by page, as it grows on.
uint8_t* ResizeRaw(Header* h, uint64_t size) {
    const uint64_t old = h->size;
    if (h->mapped == kMapped) {
        MapInfo* m = InfoOf(h);
        const uint64_t need = MappedBytes(size);
        if (need > m->length || (size < old && need < m->length / 2)) {
            m = RemapTo(m, need);
            if (!m) return nullptr;
        }
        if (size > old) ZeroUpTo(m, kMapInfo + kHeader + old, kMapInfo + kHeader + size);
        return reinterpret_cast<uint8_t*>(m) + kMapInfo;
    }
    if (size < kMapBytes) {
        uint8_t* raw = static_cast<uint8_t*>(std::realloc(h, size + kHeader));
        if (raw && size > old) std::memset(raw + kHeader + old, 0, size - old);
        return raw;
    }
    const uint64_t keep = std::min(old, size);
    // The kept bytes are copied over at once: only the rest is cleared.
    Header* nh = MapTake(MappedBytes(size), size, keep, size);
    if (!nh) return nullptr;
    std::memcpy(nh, h, kHeader + keep);
    std::free(h);
    nh->mapped = kMapped;
    return reinterpret_cast<uint8_t*>(nh);
}

// Grows or shrinks a plain large block where the system allows (moving the
// bytes only when it must). The statistics move exactly as an allocation of
// the new size followed by the release of the old one would move them, peak
// included. Null (p untouched) when the system refuses.
void* ReallocLarge(void* p, uint64_t size) {
    if (size > kMaxBlock) return nullptr;
    MutexLock lock(ManagerMutex());
    Header* h = LargeHeader(p);
    if (!h) return nullptr;
    const uint64_t old = h->size;
    uint8_t* raw = ResizeRaw(h, size);
    if (!raw) return nullptr;
    if (raw + kHeader != p) {
        BlockErase(reinterpret_cast<uintptr_t>(p));
        // Cannot fail: the erased slot is free again for the new key.
        BlockInsert(reinterpret_cast<uintptr_t>(raw + kHeader), reinterpret_cast<uintptr_t>(raw + kHeader));
    }
    Header nh;
    std::memcpy(&nh, raw, sizeof nh);
    nh.size32 = uint32_t(size);
    nh.size = size;
    std::memcpy(raw, &nh, sizeof nh);
    CountAlloc(size);
    CountFree(old);
    return raw + kHeader;
}
}  // namespace

void* MemoryManager::AllocBlock(uint64_t size, bool clear) {
    // A pool that cannot take a page has reported already; the request fails.
    if (PoolSized(size) && PoolsActive()) return RouteToPool(size, clear);
    if (MediumSized(size) && PoolsActive() && s_mediumBytes)
        if (void* p = MediumAlloc(size, false)) return p;
    return AllocLarge(size, false);
}

void* MemoryManager::Alloc(uint64_t size, const char*, int, bool clear) {
    if (size == 0) return nullptr;
    void* p;
    if (PoolSized(size) && PoolsActive()) {
        p = RouteToPool(size, clear);
        if (p && clear) std::memset(p, 0, size);
    } else {
        p = MediumSized(size) && PoolsActive() && s_mediumBytes ? MediumAlloc(size, clear) : nullptr;
        if (!p) p = AllocLarge(size, clear);
    }
    if (!p) {
        FailureReport(size);
        return nullptr;
    }
    return p;
}

void MemoryManager::RegisterPage(void* first, void* last) {
    MutexLock lock(ManagerMutex());
    uintptr_t* words = s_pageWords.load(std::memory_order_relaxed);
    const uint32_t count = s_pageCount.load(std::memory_order_relaxed);
    if (!words || count + 1 >= s_pageCapacity) {
        const uint32_t cap = words ? s_pageCapacity * 3 / 2 : 16;
        uintptr_t* grown = static_cast<uintptr_t*>(std::calloc(2 * size_t(cap), sizeof(uintptr_t)));
        if (!grown) std::abort();
        if (words) std::memcpy(grown, words, 2 * size_t(count) * sizeof(uintptr_t));
        s_pageWords.store(grown, std::memory_order_release);
        if (words) {
            if (s_retiredCount < 64) s_retiredWords[s_retiredCount++] = words;
        }
        words = grown;
        s_pageCapacity = cap;
    }
    const uintptr_t f = reinterpret_cast<uintptr_t>(first);
    uint32_t at = 0;
    while (at < count && LoadWord(words, 2 * at) <= f) ++at;

    const uint32_t seq = s_registrySeq.load(std::memory_order_relaxed);
    s_registrySeq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (uint32_t i = count; i > at; --i) {
        StoreWord(words, 2 * i, LoadWord(words, 2 * i - 2));
        StoreWord(words, 2 * i + 1, LoadWord(words, 2 * i - 1));
    }
    StoreWord(words, 2 * at, f);
    StoreWord(words, 2 * at + 1, reinterpret_cast<uintptr_t>(last));
    s_pageCount.store(count + 1, std::memory_order_relaxed);
    s_registrySeq.store(seq + 2, std::memory_order_release);
}

namespace {
// The pool page holding p in the registry: its owner, and the page's first
// and last address; null when no page holds p.
CBucketBase* FindPage(const void* p, uintptr_t* first, uintptr_t* last) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t page = 0, end = 0;
    for (;;) {
        const uint32_t seq = s_registrySeq.load(std::memory_order_acquire);
        if (seq & 1) continue;  // a registration is moving entries
        uintptr_t* words = s_pageWords.load(std::memory_order_acquire);
        const uint32_t n = words ? 2 * s_pageCount.load(std::memory_order_relaxed) : 0;
        // The first position at or above p is a "last" (odd) exactly when p
        // lies in a page.
        uint32_t lo = 0, hi = n;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (LoadWord(words, mid) < a) lo = mid + 1;
            else hi = mid;
        }
        const bool in = lo < n && (lo & 1);
        page = in ? LoadWord(words, lo - 1) : 0;
        end = in ? LoadWord(words, lo) : 0;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s_registrySeq.load(std::memory_order_relaxed) == seq) break;
    }
    if (!page) return nullptr;
    CBucketBase* owner;
    std::memcpy(&owner, reinterpret_cast<const uint8_t*>(page) + 8, sizeof owner);
    *first = page;
    *last = end;
    return owner;
}

// FindBucket through the thread's few most recently found pages first.
// Pages are never unregistered, so a remembered page stays right for the
// rest of the run.
__attribute__((noinline)) CBucketBase* FindBucketSlow(const void* p, int* cls) {
    ThreadLocal& c = t_local;
    uintptr_t first = 0, last = 0;
    CBucketBase* owner = FindPage(p, &first, &last);
    *cls = owner ? ClassOfPool(owner) : -1;
    if (owner) {
        const int i = c.recentNext;
        c.recentNext = (i + 1) % kRecentPages;
        c.recentFirst[i] = first;
        c.recentSpan[i] = last - first;
        c.recentOwner[i] = owner;
        c.recentClass[i] = *cls;
    }
    return owner;
}

inline __attribute__((always_inline)) CBucketBase* FindBucketCached(const void* p, int* cls) {
    const ThreadLocal& c = t_local;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (int i = 0; i < kRecentPages; ++i)
        if (a - c.recentFirst[i] <= c.recentSpan[i] && c.recentOwner[i]) {
            *cls = c.recentClass[i];
            return c.recentOwner[i];
        }
    return FindBucketSlow(p, cls);
}
}  // namespace

CBucketBase* MemoryManager::FindBucket(const void* p) {
    uintptr_t first, last;
    return FindPage(p, &first, &last);
}

uint32_t MemoryManager::GetBucketBlockSize(const void* p) {
    CBucketBase* b = FindBucket(p);
    return b ? b->GetBlockSize() : 0;
}

bool MemoryManager::FreeToBucket(void* p) {
    int k = -1;
    CBucketBase* b = FindBucketCached(p, &k);
    if (!b) return false;
    if (k < 0) return b->Free(p);
    FreeToClass(k, p);
    return true;
}

int MemoryManager::StripeOf(const void* p) {
    uint64_t a = reinterpret_cast<uintptr_t>(p);
    return int(((a ^ (a >> 8)) * 7) & 31);
}

void MemoryManager::LockStripe(const void* p) { Stripes()[StripeOf(p)]->Lock(); }

void MemoryManager::UnlockStripe(const void* p) { Stripes()[StripeOf(p)]->Unlock(); }

void MemoryManager::Free(void* p) {
    if (!p) return;
    if (InMedium(p) && MediumFree(p)) return;
    // A pool block goes to its pool (or this thread's cache) without the
    // stripe lock: releasing a block that another thread is reallocating is
    // the caller's fault either way, and the pools keep their own locks.
    if (FreeToBucket(p)) return;
    LockStripe(p);
    {
        MutexLock lock(ManagerMutex());
        uint32_t off = 0;
        if (Header* h = LargeHeader(p)) {
            CountFree(h->size);
            h->tag1 = h->tag2 = 0;
            BlockErase(reinterpret_cast<uintptr_t>(p));
            ReleaseRaw(h);
        } else if (Header* ah = AlignedHeader(p, &off)) {
            CountFree(ah->size);
            ah->tag1 = ah->tag2 = 0;
            BlockErase(reinterpret_cast<uintptr_t>(p));
            BlockErase(reinterpret_cast<uintptr_t>(ah) + kHeader);
            ReleaseRaw(ah);
        } else {
            std::free(p);
        }
    }
    UnlockStripe(p);
}

void* MemoryManager::ReAlloc(void* p, uint64_t size, const char* file, int line) {
    if (!p) return size == 0 ? nullptr : Alloc(size, file, line, true);
    // A failure report may raise a script error, which unwinds through here
    // (from the report below or from a pool that cannot take a page): the
    // stripe is let go on every way out, or the next thread to release or
    // resize a block of this stripe would wait for ever.
    struct StripeHold {
        const void* block;
        explicit StripeHold(const void* b) : block(b) { MemoryManager::LockStripe(b); }
        ~StripeHold() { MemoryManager::UnlockStripe(block); }
        StripeHold(const StripeHold&) = delete;
        StripeHold& operator=(const StripeHold&) = delete;
    } hold(p);
    uint64_t old = 0;
    bool plainLarge = false;
    int cls = -1;
    Header* medium = InMedium(p) ? MediumHeader(p) : nullptr;
    if (medium) {
        old = medium->size;
    } else if (CBucketBase* b = FindBucketCached(p, &cls)) {
        old = b->GetBlockSize();
    } else {
        MutexLock lock(ManagerMutex());
        uint32_t off = 0;
        if (Header* h = LargeHeader(p)) {
            old = h->size;
            plainLarge = true;
        } else if (Header* ah = AlignedHeader(p, &off)) {
            old = ah->size - off;  // bytes from p to the block's end
        } else {
            g_pConsole->Output("Why are we reallocing a block that we didn't alloc?!\n");
            std::abort();
        }
    }
    void* result = p;
    void* n = nullptr;
    if (size == old) {
        // unchanged
    } else if (size == 0) {
        Free(p);
        result = nullptr;
    } else if (medium && MediumSized(size) && MediumClassOf(size) == MediumClassOf(old)) {
        // The slot holds the new size too: the block stays where it is.
        if (size > old) std::memset(static_cast<uint8_t*>(p) + old, 0, size - old);
        medium->size = size;
        medium->size32 = uint32_t(size);
        CountMedium(Cache(), int64_t(size) - int64_t(old), 0);
    } else if (plainLarge && !PoolSized(size) && (n = ReallocLarge(p, size))) {
        result = n;
    } else {
        n = AllocBlock(size, false);
        if (!n) {
            FailureReport(size);
            result = nullptr;
        } else {
            // The copied part is overwritten at once: only the tail past the
            // old contents needs clearing.
            uint64_t keep = old < size ? old : size;
            std::memcpy(n, p, keep);
            if (size > keep) std::memset(static_cast<uint8_t*>(n) + keep, 0, size - keep);
            Free(p);
            result = n;
        }
    }
    return result;
}

void* MemoryManager::AllocAligned(uint64_t size, uint64_t alignment, const char*, int, bool clear) {
    if (size == 0) return nullptr;
    if (alignment == 0 || (alignment & (alignment - 1)) || alignment > 0x40000000u) return nullptr;
    if (size > kMaxBlock) return nullptr;
    uint8_t* b = static_cast<uint8_t*>(AllocBlock(size + alignment - 1, false));
    if (!b) return nullptr;
    uintptr_t ai = (reinterpret_cast<uintptr_t>(b) + alignment - 1) & ~uintptr_t(alignment - 1);
    uint8_t* a = reinterpret_cast<uint8_t*>(ai);
    if (clear) std::memset(a, 0, size);
    if (a != b) {
        MutexLock lock(ManagerMutex());
        // The large block is known by its aligned address only.
        BlockErase(reinterpret_cast<uintptr_t>(b));
        if (!BlockInsert(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b))) {
            if (!InMedium(b)) BlockInsert(reinterpret_cast<uintptr_t>(b), reinterpret_cast<uintptr_t>(b));
            Free(b);
            return nullptr;
        }
    }
    return a;
}

bool MemoryManager::IsAllocated(void* p) {
    if (!p) return false;
    if (FindBucket(p)) return false;
    MutexLock lock(ManagerMutex());
    return LargeHeader(p) || AlignedHeader(p, nullptr);
}

uint32_t MemoryManager::GetSize(void* p) {
    if (!p) return 0;
    MutexLock lock(ManagerMutex());
    Header* h = LargeHeader(p);
    return h ? (h->size32 & 0x7FFFFFFFu) : 0;
}

uint64_t MemoryManager::GetSize64(void* p) {
    if (!p) return 0;
    if (CBucketBase* b = FindBucket(p)) return b->GetBlockSize();
    MutexLock lock(ManagerMutex());
    if (Header* h = LargeHeader(p)) return h->size;
    uint32_t off = 0;
    if (Header* ah = AlignedHeader(p, &off)) return ah->size - off;
    return 0;
}

void MemoryManager::SetFailureCallback(FailureCallback cb) { s_failure.store(cb); }

MemoryManager::FailureCallback MemoryManager::GetFailureCallback() { return s_failure.load(); }

void MemoryManager::ReportFailure(uint64_t size) { FailureReport(size); }

uint64_t MemoryManager::GetBucketBytes() {
    uint64_t total = 0;
    if (s_poolsSetUp.load(std::memory_order_acquire)) {
        int64_t cached[8];
        CachedCounts(cached);
        for (int k = 0; k < 8; ++k) total += s_pools[k]->GetIdleBytes() + uint64_t(cached[k]) * kClassBytes[k];
    }
    int n = s_idlePoolCount.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) total += s_idlePools[i]->GetIdleBytes();
    if (s_mediumBytes) total += MediumIdleBytes();
    return total;
}

bool MemoryManager::GetPoolCounts(uint32_t blockSize, int32_t* used, int32_t* freeCount) {
    int k = -1;
    for (int i = 0; i < 8; ++i)
        if (kClassBytes[i] == blockSize) k = i;
    if (k < 0 || !s_poolsSetUp.load(std::memory_order_acquire)) return false;
    int64_t cached[8];
    CachedCounts(cached);
    int32_t poolUsed = 0, poolFree = 0;
    s_pools[k]->GetCounts(&poolUsed, &poolFree);
    *freeCount = poolFree + int32_t(cached[k]);
    *used = poolUsed - int32_t(cached[k]);
    return true;
}

void MemoryManager::RegisterIdlePool(CBucketBase* pool) {
    MutexLock lock(ManagerMutex());
    int n = s_idlePoolCount.load();
    for (int i = 0; i < n; ++i)
        if (s_idlePools[i] == pool) return;
    if (n >= int(sizeof s_idlePools / sizeof s_idlePools[0])) return;
    s_idlePools[n] = pool;
    s_idlePoolCount.store(n + 1, std::memory_order_release);
}

bool MemoryManager::RegisterKeptBlocks(uint32_t blockSize, const std::atomic<int32_t>* count) {
    int k = -1;
    for (int i = 0; i < 8; ++i)
        if (kClassBytes[i] == blockSize) k = i;
    if (k < 0 || !count) return false;
    MutexLock lock(ManagerMutex());
    const int n = s_keptCount.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
        if (s_kept[i].count == count) return true;
    if (n >= kKeptLists) return false;
    s_kept[n] = KeptBlocks{k, count};
    s_keptCount.store(n + 1, std::memory_order_release);
    return true;
}

MemoryManager::Stats MemoryManager::GetStats() {
    // Medium blocks' figures not yet added by their threads count too.
    int64_t bytes = 0;
    int32_t blocks = 0;
    uint64_t sharedUsed = 0;
    int32_t sharedBlocks = 0;
    for (;;) {
        const uint64_t done = s_folds.done.load(std::memory_order_acquire);
        const uint64_t begun = s_folds.begun.load(std::memory_order_acquire);
        if (begun != done) {
            sched_yield();
            continue;
        }
        bytes = 0;
        blocks = 0;
        {
            MutexLock lock(CacheListLock());
            for (ThreadCache* c = s_caches; c; c = c->next) {
                bytes += c->pendBytes.load(std::memory_order_relaxed);
                blocks += c->pendBlocks.load(std::memory_order_relaxed);
            }
            sharedUsed = s_stats.used.load(std::memory_order_relaxed);
            sharedBlocks = s_stats.blocks.load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s_folds.begun.load(std::memory_order_relaxed) == begun) break;
    }
    const uint64_t used = sharedUsed + uint64_t(bytes);
    RaisePeak(used);
    return Stats{used, s_stats.peak.load(std::memory_order_relaxed), used, sharedBlocks + blocks, int32_t(uint32_t(used))};
}

void MemoryManager::ReportMemory(ReportCallback callback, void* context, bool quiet) {
    // Heap figures: bytes the C heap holds for us, less what lies idle in the
    // pools (which the heap counts as used).
    struct mallinfo2 mi = mallinfo2();
    const uint64_t idle = GetBucketBytes();
    // The medium classes' slots are memory of the manager's own.
    const uint64_t heapUsed = uint64_t(mi.uordblks) + uint64_t(mi.hblkhd) + s_mediumCarved.load(std::memory_order_relaxed);
    int64_t used = heapUsed > idle ? int64_t(heapUsed - idle) : 0;
    int64_t freeBytes = int64_t(mi.fordblks) + int64_t(idle);
    const int64_t peak = int64_t(GetStats().peakBytes);
    MutexLock lock(ManagerMutex());
    const char* names[3] = {"totalUsed", "free", "peakUsage"};
    const char* texts[3] = {"Total memory used = %lld (0x%08llx) bytes %.2fMB\n",
                            "Free memory = %lld (0x%08llx) bytes %.2fMB\n",
                            "Peak memory used = %lld (0x%08llx) bytes %.2fMB\n"};
    const int64_t values[3] = {used, freeBytes, peak};
    if (callback)
        for (int i = 0; i < 3; ++i)
            if (values[i] != 0) callback(context, names[i], values[i]);
    if (!quiet)
        for (int i = 0; i < 3; ++i)
            if (values[i] != 0) {
                float mb = float(values[i]) * (1.0f / 1024.0f) * (1.0f / 1024.0f);
                g_pConsole->Output(texts[i], static_cast<long long>(values[i]),
                                   static_cast<unsigned long long>(values[i]), double(mb));
            }
}

void MemoryManager::CheckBuckets() {
    g_BucketCheckCount = 0;
    if (!s_poolsSetUp.load(std::memory_order_acquire)) return;
    for (CBucketBase* b : s_pools) b->CheckFreeList();
}

void MemoryManager::FrameHook() { s_frames.fetch_add(1, std::memory_order_relaxed); }
