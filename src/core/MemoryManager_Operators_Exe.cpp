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

// The failure report hands its message to the installed callback, and the
// runner's callback raises it as a script error. The nothrow forms still
// report, but what the report raises stops here: they answer null, as their
// callers expect, instead of letting an exception out of a noexcept function
// (which would end the process through std::terminate).
void* NewNothrow(std::size_t size) noexcept {
    try {
        return MemoryManager::Alloc(size ? size : 1, "operator new", 0, true);
    } catch (...) {
        return nullptr;
    }
}

// The aligned path reports nothing itself, but a pool that cannot take a new
// page reports on the way; the throwing forms let that through.
void* AllocAligned(std::size_t size, std::align_val_t al) {
    return MemoryManager::AllocAligned(size ? size : 1, static_cast<uint64_t>(al), "operator new", 0, true);
}

void* NewAlignedNothrow(std::size_t size, std::align_val_t al) noexcept {
    try {
        void* p = AllocAligned(size, al);
        if (!p) MemoryManager::ReportFailure(size);
        return p;
    } catch (...) {
        return nullptr;
    }
}
}  // namespace

void* operator new(std::size_t size) { return NewThrowing(size); }
void* operator new[](std::size_t size) { return NewThrowing(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return NewNothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return NewNothrow(size); }

void* operator new(std::size_t size, std::align_val_t al) {
    void* p = AllocAligned(size, al);
    if (!p) {
        // The aligned path reports nothing itself; do it here like the rest.
        MemoryManager::ReportFailure(size);
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t size, std::align_val_t al) { return operator new(size, al); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return NewAlignedNothrow(size, al);
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return NewAlignedNothrow(size, al);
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
