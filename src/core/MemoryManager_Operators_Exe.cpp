// The global allocation operators of the runner executable: all object
// allocation goes through the memory manager. Linked into the executable
// only, so the test binaries keep the sanitizers' own operators.
#include <cstddef>
#include <new>

#include "core/MemoryManager.h"

namespace {
void* NewThrowing(std::size_t size) {
    // A zero-byte request still needs a unique address.
    void* p = MemoryManager::Alloc(size ? size : 1, "operator new", 0, true);
    if (!p) throw std::bad_alloc();
    return p;
}

void* NewNothrow(std::size_t size) noexcept {
    return MemoryManager::Alloc(size ? size : 1, "operator new", 0, true);
}

void* NewAligned(std::size_t size, std::align_val_t al) noexcept {
    return MemoryManager::AllocAligned(size ? size : 1, static_cast<uint64_t>(al), "operator new", 0, true);
}
}  // namespace

void* operator new(std::size_t size) { return NewThrowing(size); }
void* operator new[](std::size_t size) { return NewThrowing(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return NewNothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return NewNothrow(size); }

void* operator new(std::size_t size, std::align_val_t al) {
    void* p = NewAligned(size, al);
    if (!p) {
        // The aligned path reports nothing itself; do it here like the rest.
        MemoryManager::ReportFailure(size);
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t size, std::align_val_t al) { return operator new(size, al); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept { return NewAligned(size, al); }
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return NewAligned(size, al);
}

void operator delete(void* p) noexcept { MemoryManager::Free(p); }
void operator delete[](void* p) noexcept { MemoryManager::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { MemoryManager::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { MemoryManager::Free(p); }
void operator delete(void* p, std::size_t) noexcept { MemoryManager::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { MemoryManager::Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { MemoryManager::Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { MemoryManager::Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { MemoryManager::Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { MemoryManager::Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { MemoryManager::Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { MemoryManager::Free(p); }
