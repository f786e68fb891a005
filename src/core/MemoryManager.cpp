#include "core/MemoryManager.h"

#include <cstdlib>
#include <cstring>

// Provisional: plain C heap. The pooled, tagged manager replaces this.
static MemoryManager::FailureCallback s_failure = nullptr;

void MemoryManager::Init() {}

void* MemoryManager::Alloc(uint64_t size, const char*, int, bool clear) {
    if (size == 0) return nullptr;
    void* p = clear ? std::calloc(1, size) : std::malloc(size);
    return p;
}

void MemoryManager::Free(void* p) { std::free(p); }

void* MemoryManager::ReAlloc(void* p, uint64_t size, const char*, int) {
    if (size == 0) { std::free(p); return nullptr; }
    return std::realloc(p, size);
}

void* MemoryManager::AllocAligned(uint64_t size, uint64_t alignment, const char*, int, bool clear) {
    if (size == 0) return nullptr;
    void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p && clear) std::memset(p, 0, size);
    return p;
}

bool MemoryManager::IsAllocated(void*) { return false; }
uint32_t MemoryManager::GetSize(void*) { return 0; }
void MemoryManager::SetFailureCallback(FailureCallback cb) { s_failure = cb; }
