// The C entry points over the memory manager, for libraries written in C
// (the JSON library allocates through these): calloc with an overflow check,
// malloc, free, strdup and realloc.
#include <cstring>

#include "core/MemoryManager.h"

extern "C" {
void* MemoryManager_Calloc(size_t count, size_t size) {
    unsigned long long total;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(count), static_cast<unsigned long long>(size), &total)) {
        MemoryManager::ReportFailure(~0ull);
        return nullptr;
    }
    if (total == 0) return nullptr;
    return MemoryManager::Alloc(total, "Platform/MemoryManager", 0, true);
}

void* MemoryManager_Malloc(size_t size) { return MemoryManager::Alloc(size, "Platform/MemoryManager", 0, false); }

void MemoryManager_Free(void* p) { MemoryManager::Free(p); }

char* MemoryManager_Strdup(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    char* p = static_cast<char*>(MemoryManager::Alloc(n, "Platform/MemoryManager", 0, true));
    if (p) std::memcpy(p, text, n);
    return p;
}

void* MemoryManager_Realloc(void* p, size_t size) { return MemoryManager::ReAlloc(p, size, "Platform/MemoryManager", 76); }
}
