// The runtime's one allocator. Every allocation names its caller's source
// file and line (kept for diagnostics only). Use the KN_ macros below.
#pragma once
#include <cstddef>
#include <cstdint>

class MemoryManager {
public:
    using FailureCallback = void (*)(const char* message, int code);

    static void Init();
    static void* Alloc(uint64_t size, const char* file, int line, bool clear);
    static void Free(void* p);
    static void* ReAlloc(void* p, uint64_t size, const char* file, int line);
    static void* AllocAligned(uint64_t size, uint64_t alignment, const char* file, int line, bool clear);
    template <typename T>
    static T* SetLength(T*& p, uint64_t size, const char* file, int line) {
        p = static_cast<T*>(ReAlloc(p, size, file, line));
        return p;
    }
    static bool IsAllocated(void* p);
    static uint32_t GetSize(void* p);
    static void SetFailureCallback(FailureCallback cb);
};

#define KN_ALLOC(size) MemoryManager::Alloc((size), __FILE__, __LINE__, false)
#define KN_CALLOC(size) MemoryManager::Alloc((size), __FILE__, __LINE__, true)
#define KN_REALLOC(p, size) MemoryManager::ReAlloc((p), (size), __FILE__, __LINE__)
#define KN_FREE(p) MemoryManager::Free(p)
