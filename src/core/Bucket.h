// Fixed-size block pools. A pool carves large pages into equal blocks and
// keeps the free ones on a stack, so allocation and release are a pop and a
// push under the pool's own lock. Managed pools are the memory manager's size
// classes: their pages come from the manager and are registered with it so
// that MemoryManager::Free finds the pool by address. Private pools take their
// pages themselves and are called directly by their users.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Mutex.h"

// Under the address sanitizer the pools poison their free blocks and show
// the leak checker where their blocks live. gcc says so by
// __SANITIZE_ADDRESS__; clang (14 at least) only by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KN_ASAN 1
#endif
#endif

#if defined(KN_ASAN)
#include <sanitizer/asan_interface.h>
#define KN_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KN_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KN_POOL_POISON(p, n) ((void)(p), (void)(n))
#define KN_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

class CBucketBase {
public:
    // Empties the pool and gives it a fresh "BucketMutex".
    virtual void Init() = 0;
    // Checks that every free-list entry lies inside one of the pool's pages;
    // counts entries into g_BucketCheckCount and stops the process otherwise.
    virtual void CheckFreeList() = 0;
    virtual uint32_t GetBlockSize() = 0;
    // Managed pools push unconditionally; private pools refuse (false) a block
    // that lies in none of their pages.
    virtual bool Free(void* block) = 0;
    // Bytes lying idle on the free list (free blocks x block size).
    virtual uint64_t GetIdleBytes() = 0;
    // Blocks handed out and blocks free, read together under the lock.
    virtual void GetCounts(int32_t* used, int32_t* freeCount) = 0;

protected:
    constexpr CBucketBase() = default;
    ~CBucketBase() = default;
};

extern int64_t g_BucketCheckCount;
extern bool g_BucketCorrupt;
// Stops the process after a corrupt free list was found.
[[noreturn]] void Bucket_ReportCorruption(const void* entry, uint32_t blockSize);
// Sanitizer builds: stops the process when a free pool block is released again.
[[noreturn]] void Bucket_ReportDoubleFree(const void* block, uint32_t blockSize);

namespace MemoryManagerPool {
// Core allocation of a managed pool's page (large block, failure report).
void* AllocPage(uint64_t bytes);
void RegisterPage(void* first, void* last);
// Hook called when a private pool takes a new page.
void PrivatePageHook(uint64_t bytes);
}  // namespace MemoryManagerPool

template <uint32_t blockSize, uint32_t pageBytes, bool managed>
class CBucket final : public CBucketBase {
    static_assert(blockSize >= 8 && (blockSize & (blockSize - 1)) == 0, "block size must be a power of two >= 8");
    static_assert(pageBytes >= 2 * blockSize, "a page must hold at least one block");

public:
    static constexpr uint32_t kBlocksPerPage = pageBytes / blockSize - 1;
    static constexpr uint64_t kRawPageBytes = uint64_t(pageBytes) + blockSize + 16;

    constexpr CBucket() = default;

    // A block of blockSize bytes, or null when no page could be had. With
    // clear, a managed pool zeroes the link word only (the manager clears the
    // requested bytes itself) and a private pool zeroes the whole block.
    void* Alloc(bool clear) {
        MutexLock lock(m_lock);
        uint8_t* block = Take();
        if (!block) return nullptr;
        if (clear) std::memset(block, 0, managed ? 8 : blockSize);
        return block;
    }

    // Up to n blocks under one lock, in the order Alloc would hand them out
    // (out[0] first). Fewer only when no page could be had.
    int AllocBatch(void** out, int n) {
        MutexLock lock(m_lock);
        int got = 0;
        if constexpr (managed) {
            // Straight off the address stack: no free block is read.
            const int take = m_stashCount < uint32_t(n) ? int(m_stashCount) : n;
            for (int i = 0; i < take; ++i) {
                out[i] = m_stash[m_stashCount - 1 - uint32_t(i)];
                KN_POOL_UNPOISON(out[i], blockSize);
            }
            m_stashCount -= uint32_t(take);
            m_used += take;
            m_freeCount -= take;
            got = take;
        }
        while (got < n) {
            uint8_t* block = Take();
            if (!block) break;
            out[got++] = block;
        }
        return got;
    }

    // Releases n blocks under one lock, as Free would one by one in order.
    void FreeBatch(void* const* blocks, int n) {
        MutexLock lock(m_lock);
        if constexpr (managed) StashRoom(uint64_t(m_stashCount) + uint64_t(n));
        for (int i = 0; i < n; ++i) Push(blocks[i]);
    }

    void Init() override {
        DropStash();
        m_pages = nullptr;
        m_free = nullptr;
        m_carve = nullptr;
        m_carveLeft = 0;
        m_used = 0;
        m_freeCount = 0;
        m_lock = Mutex_CreateRaw("BucketMutex");
    }

    void CheckFreeList() override {
        MutexLock lock(m_lock);
        if (!m_pages && m_free) Bucket_ReportCorruption(m_free, blockSize);
        for (void* e = m_free; e;) {
            if (!InPages(e)) Bucket_ReportCorruption(e, blockSize);
            ++g_BucketCheckCount;
            KN_POOL_UNPOISON(e, 8);
            void* next;
            std::memcpy(&next, e, sizeof next);
            KN_POOL_POISON(e, blockSize);
            e = next;
        }
        for (uint32_t i = 0; i < m_stashCount; ++i) {
            if (!InPages(m_stash[i])) Bucket_ReportCorruption(m_stash[i], blockSize);
            ++g_BucketCheckCount;
        }
        // The newest page's blocks not yet carved stand at the list's end.
        g_BucketCheckCount += m_carveLeft;
    }

    uint32_t GetBlockSize() override { return blockSize; }

    bool Free(void* block) override {
        MutexLock lock(m_lock);
        if (!managed && !InPages(block)) return false;
        Push(block);
        return true;
    }

    uint64_t GetIdleBytes() override {
        MutexLock lock(m_lock);
        return uint64_t(m_freeCount > 0 ? m_freeCount : 0) * blockSize;
    }

    void GetCounts(int32_t* used, int32_t* freeCount) override {
        MutexLock lock(m_lock);
        *used = m_used;
        *freeCount = m_freeCount;
    }

    int32_t UsedCount() {
        MutexLock lock(m_lock);
        return m_used;
    }
    int32_t FreeCount() {
        MutexLock lock(m_lock);
        return m_freeCount;
    }
    void* FirstPage() const { return m_pages; }
    bool Contains(const void* p) {
        MutexLock lock(m_lock);
        return InPages(p);
    }
    // The memory manager sets its pools up inline (under its own lock).
    void SetUp(Mutex* lock) {
        DropStash();
        m_pages = nullptr;
        m_free = nullptr;
        m_carve = nullptr;
        m_carveLeft = 0;
        m_used = 0;
        m_freeCount = 0;
        m_lock = lock;
    }

private:
    static uint8_t* FirstBlock(uint8_t* page) {
        uintptr_t a = reinterpret_cast<uintptr_t>(page) + 16 + blockSize;
        return reinterpret_cast<uint8_t*>(a & ~uintptr_t(blockSize - 1));
    }

    bool InPages(const void* p) const {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        for (uint8_t* page = static_cast<uint8_t*>(m_pages); page;) {
            uintptr_t lo = reinterpret_cast<uintptr_t>(page) + 16;
            if (a >= lo && a < lo + pageBytes) return true;
            void* next;
            std::memcpy(&next, page, sizeof next);
            page = static_cast<uint8_t*>(next);
        }
        return false;
    }

    void Push(void* block) {
#if defined(KN_ASAN)
        // Free blocks are poisoned: a second release of the same block would
        // put it on the free list twice and hand it out twice.
        if (__asan_address_is_poisoned(block)) Bucket_ReportDoubleFree(block, blockSize);
#endif
        ++m_freeCount;
        --m_used;
        if constexpr (managed) {
            if (m_stashCount < m_stashCap || StashRoom(uint64_t(m_stashCount) + 1)) {
                m_stash[m_stashCount++] = block;
                KN_POOL_POISON(block, blockSize);
                return;
            }
        }
        KN_POOL_UNPOISON(block, blockSize);
        std::memcpy(block, &m_free, sizeof m_free);
        KN_POOL_POISON(block, blockSize);
        m_free = block;
    }

    // Managed pools keep the addresses of their free blocks on a stack of
    // its own (memory from the C heap, so the manager is never re-entered):
    // after a collection has released thousands of blocks, handing them out
    // again costs no read of memory that has long left the caches, which a
    // list linked through the blocks would cost one by one. The stack never
    // needs more entries than the pool has blocks; the linked list takes
    // what it cannot hold (a refused growth of the stack).
    bool StashRoom(uint64_t need) {
        if (need <= m_stashCap) return true;
        uint64_t cap = m_stashCap ? uint64_t(m_stashCap) * 2 : 256;
        if (cap < need) cap = need;
        const uint64_t blocks = uint64_t(m_used > 0 ? m_used : 0) + uint64_t(m_freeCount > 0 ? m_freeCount : 0);
        if (cap > blocks && blocks >= need) cap = blocks;
        void** grown = static_cast<void**>(std::realloc(m_stash, size_t(cap) * sizeof(void*)));
        if (!grown) return false;
        m_stash = grown;
        m_stashCap = uint32_t(cap);
        return true;
    }

    void DropStash() {
        std::free(m_stash);
        m_stash = nullptr;
        m_stashCount = m_stashCap = 0;
    }

    // The next block to hand out: the top of the address stack, else the
    // free list's head, else the next block carved from the newest page (a
    // page is added only when all are gone).
    uint8_t* Take() {
        if (m_stashCount) {
            uint8_t* block = static_cast<uint8_t*>(m_stash[--m_stashCount]);
            KN_POOL_UNPOISON(block, blockSize);
            ++m_used;
            --m_freeCount;
            return block;
        }
        if (m_free) {
            uint8_t* block = static_cast<uint8_t*>(m_free);
            KN_POOL_UNPOISON(block, blockSize);
            void* next;
            std::memcpy(&next, block, sizeof next);
            m_free = next;
            ++m_used;
            --m_freeCount;
            return block;
        }
        if (!m_carveLeft && !AddPage()) return nullptr;
        return Carve();
    }

    // A page's blocks are carved one at a time from its highest address
    // down, which is the order a chained page gives them out in, so a page
    // costs only the memory its blocks really use. A carved block looks as
    // it would on a chained page: the filler, and its link word naming the
    // block below it (null for the lowest: the list was empty when the page
    // came).
    uint8_t* Carve() {
        uint8_t* block = m_carve;
        --m_carveLeft;
        m_carve = m_carveLeft ? block - blockSize : nullptr;
        KN_POOL_UNPOISON(block, blockSize);
        std::memset(block, 0x78, blockSize);
        void* link = m_carve;
        std::memcpy(block, &link, sizeof link);
        ++m_used;
        --m_freeCount;
        return block;
    }

    bool AddPage() {
        uint8_t* page;
        if constexpr (managed) {
            page = static_cast<uint8_t*>(MemoryManagerPool::AllocPage(kRawPageBytes));
        } else {
            MemoryManagerPool::PrivatePageHook(pageBytes);
            page = static_cast<uint8_t*>(::operator new(kRawPageBytes, std::nothrow));
        }
        if (!page) return false;
        // The filler goes where no block lies (the gap before the first block
        // and the tail after the last); blocks get theirs when carved.
        uint8_t* first = FirstBlock(page);
        uint8_t* end = first + uint64_t(kBlocksPerPage) * blockSize;
        std::memset(page, 0, 16);
        std::memset(page + 16, 0x78, size_t(first - (page + 16)));
        std::memset(end, 0x78, size_t(page + kRawPageBytes - end));
        std::memcpy(page, &m_pages, sizeof m_pages);
        m_pages = page;
        m_carve = end - blockSize;
        m_carveLeft = kBlocksPerPage;
        m_freeCount += int32_t(kBlocksPerPage);
        if constexpr (managed) {
            MemoryManagerPool::RegisterPage(page, page + kRawPageBytes - 1);
            CBucketBase* self = this;
            std::memcpy(page + 8, &self, sizeof self);
        }
        KN_POOL_POISON(page + 16, kRawPageBytes - 16);
        return true;
    }

    void* m_pages = nullptr;
    void* m_free = nullptr;
    void** m_stash = nullptr;    // managed pools: free blocks, newest last
    uint32_t m_stashCount = 0;
    uint32_t m_stashCap = 0;
    uint8_t* m_carve = nullptr;  // the next block to carve from the newest page
    uint32_t m_carveLeft = 0;    // blocks of that page not carved yet
    int32_t m_used = 0;
    int32_t m_freeCount = 0;
    Mutex* m_lock = nullptr;
};
