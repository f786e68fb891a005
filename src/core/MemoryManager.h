// The runtime's one allocator. Every allocation names its caller's source
// file and line (kept for diagnostics only). Use the KN_ macros below.
//
// Blocks of 1-512 bytes and of exactly 16384 bytes come from eight size-class
// pools once MemoryManager::Init has run (through a per-thread cache of
// blocks in front of each); every other block carries a 32-byte tagged
// header: 513 bytes to 64 KiB in slots of the manager's own (per-thread
// caches again), the rest from the C heap or mappings of their own. MemoryManager::Free releases any of
// them, and hands memory the manager never made to the C library's free.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

class CBucketBase;

class MemoryManager {
public:
    // Receives "Memory allocation failed: Attempting to allocate %llu bytes\n"
    // (formatted) and the value 1.
    using FailureCallback = void (*)(const char* message, int code);
    // ReportMemory's callback: (context, "totalUsed" | "free" | "peakUsage", value).
    using ReportCallback = void (*)(void* context, const char* name, int64_t value);

    struct Stats {
        uint64_t usedBytes;
        uint64_t peakBytes;
        uint64_t trackedBytes;
        int32_t blockCount;
        int32_t usedBytes32;
    };

    // Enables the pools; idempotent.
    static void Init();
    // Size 0 gives null and reports nothing; a failure reaches the callback.
    static void* Alloc(uint64_t size, const char* file, int line, bool clear);
    static void Free(void* p);
    // Null p allocates (zero-filled); size 0 frees and gives null; the same
    // size gives p back; otherwise a new block with the old bytes copied and
    // the rest zero. On failure p is untouched and null is returned.
    static void* ReAlloc(void* p, uint64_t size, const char* file, int line);
    // Alignment is a power of two; size 0 gives null; no failure report.
    static void* AllocAligned(uint64_t size, uint64_t alignment, const char* file, int line, bool clear);
    template <typename T>
    static T* SetLength(T*& p, uint64_t size, const char* file, int line) {
        p = static_cast<T*>(ReAlloc(p, size, file, line));
        return p;
    }
    // True for large blocks and aligned blocks; false for null, pool blocks
    // and foreign memory.
    static bool IsAllocated(void* p);
    // A large block's size, masked to 31 bits; 0 for null.
    static uint32_t GetSize(void* p);
    // The full recorded size of a large or aligned block (aligned: usable
    // bytes from the returned address), the block size of a pool block, 0
    // otherwise.
    static uint64_t GetSize64(void* p);
    static void SetFailureCallback(FailureCallback cb);
    static FailureCallback GetFailureCallback();
    // The failure report for a request of size bytes that gave null: the
    // memory statistics on the console, then the message to the callback.
    static void ReportFailure(uint64_t size);

    // Prints (unless quiet) and/or hands over the heap figures.
    static void ReportMemory(ReportCallback callback, void* context, bool quiet);
    // Idle bytes in the pools' free lists (size classes plus the private
    // pools registered with RegisterIdlePool).
    static uint64_t GetBucketBytes();
    static void RegisterIdlePool(CBucketBase* pool);
    // Blocks of a size class that a caller keeps in a list of its own for
    // reuse (dead objects kept whole, given back to their pool later): the
    // statistics count the *count blocks as free, as they count the threads'
    // cached blocks. The count is read on any thread. False when blockSize is
    // no class or the registrations are full.
    static bool RegisterKeptBlocks(uint32_t blockSize, const std::atomic<int32_t>* count);
    // A size-class pool's blocks in use and free (blocks held in the
    // threads' caches count as free). False for a size that is no class or
    // before the pools are set up.
    static bool GetPoolCounts(uint32_t blockSize, int32_t* used, int32_t* freeCount);
    static Stats GetStats();
    // Slots of the table that registers large blocks (tests: it must not
    // grow with churn, only with the blocks alive at once).
    static uint64_t GetLargeBlockTableSlots();

    // Pool-level operations.
    static void* AllocBlock(uint64_t size, bool clear);
    static void* AllocFromBucket(uint64_t size, bool clear);
    static void RegisterPage(void* first, void* last);
    static CBucketBase* FindBucket(const void* p);
    static uint32_t GetBucketBlockSize(const void* p);
    static bool FreeToBucket(void* p);
    static void LockStripe(const void* p);
    static void UnlockStripe(const void* p);
    static int StripeOf(const void* p);
    static void CheckBuckets();

    // Tracing: inert unless a trace file is attached.
    static bool AttachTraceFile(const char* path);
    static void DetachTrace();
    static void TraceEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static int RegisterName(const char* name);
    static int FindName(const char* name);
    static bool FindOrAddName(const char* name, int* id);
    static void PushContext(const char*) {}
    static void PopContext() {}

    // Hooks of the main loop, the frame and private pool pages.
    static void MainLoopHook() {}
    static void FrameHook();
    static void PoolPageHook(uint64_t) {}
};

// C-style entry points (the JSON library allocates through these).
extern "C" {
void* MemoryManager_Calloc(size_t count, size_t size);
void* MemoryManager_Malloc(size_t size);
void MemoryManager_Free(void* p);
char* MemoryManager_Strdup(const char* text);
void* MemoryManager_Realloc(void* p, size_t size);
}

#define KN_ALLOC(size) MemoryManager::Alloc((size), __FILE__, __LINE__, false)
#define KN_CALLOC(size) MemoryManager::Alloc((size), __FILE__, __LINE__, true)
#define KN_REALLOC(p, size) MemoryManager::ReAlloc((p), (size), __FILE__, __LINE__)
#define KN_FREE(p) MemoryManager::Free(p)
