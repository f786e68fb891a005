// The argument nursery: a bump arena of temporary texts and method values
// that the main loop resets at the start of every pass.
#include "core/Nursery.h"

#include <cstring>
#include <mutex>

#include "core/MemoryManager.h"

namespace {

struct Nursery {
    uint8_t* base = nullptr;
    size_t baseSize = 0;
    size_t capacity = 0;
    uint8_t* cursor = nullptr;
    size_t remaining = 0;
    uint8_t* last = nullptr;
    uint8_t* chain = nullptr;  // newest overflow block; its first 8 bytes link to the previous one
    std::mutex lock;
};

Nursery g_Nursery;

// Values (16-byte RValues among them) are placed here, so keep every
// allocation 8-byte aligned; blocks start aligned and the link word is 8.
constexpr size_t kAlign = 8;

}  // namespace

void* Nursery_Alloc(size_t n)
{
    Nursery& ns = g_Nursery;
    std::lock_guard<std::mutex> guard(ns.lock);
    n = (n + kAlign - 1) & ~(kAlign - 1);
    if (n == 0) n = kAlign;
    if (ns.remaining < n) {
        size_t size = ns.capacity * 3 / 2;
        if (size < n) size = n * 3 / 2;
        size = (size + kAlign - 1) & ~(kAlign - 1);
        auto* block = static_cast<uint8_t*>(KN_CALLOC(size + 8));
        if (!block) return nullptr;
        std::memcpy(block, &ns.chain, sizeof(uint8_t*));
        ns.chain = block;
        ns.capacity = size;
        ns.cursor = block + 8;
        ns.remaining = size;
    }
    ns.last = ns.cursor;
    ns.cursor += n;
    ns.remaining -= n;
    return ns.last;
}

void Nursery_FreeLast(void* p)
{
    Nursery& ns = g_Nursery;
    std::lock_guard<std::mutex> guard(ns.lock);
    if (!p || p != ns.last) return;
    ns.remaining += size_t(ns.cursor - ns.last);
    ns.cursor = ns.last;
    ns.last = nullptr;
}

void Nursery_Reset()
{
    Nursery& ns = g_Nursery;
    std::lock_guard<std::mutex> guard(ns.lock);
    while (ns.chain) {
        uint8_t* prev;
        std::memcpy(&prev, ns.chain, sizeof prev);
        KN_FREE(ns.chain);
        ns.chain = prev;
    }
    if (ns.capacity != ns.baseSize) {
        auto* block = static_cast<uint8_t*>(KN_REALLOC(ns.base, ns.capacity));
        if (block || ns.capacity == 0) {
            ns.base = block;
            ns.baseSize = ns.capacity;
        } else {
            ns.capacity = ns.baseSize;  // keep the old base when it cannot grow
        }
    }
    ns.cursor = ns.base;
    ns.remaining = ns.capacity;
    ns.last = nullptr;
}

void Nursery_Sync()
{
    std::lock_guard<std::mutex> guard(g_Nursery.lock);
}

const char* Nursery_StrDup(const char* text, size_t len)
{
    if (!text) return "";
    auto* p = static_cast<char*>(Nursery_Alloc(len + 1));
    if (!p) return "";
    std::memcpy(p, text, len);
    p[len] = 0;
    return p;
}

NurseryStats Nursery_GetStats()
{
    Nursery& ns = g_Nursery;
    std::lock_guard<std::mutex> guard(ns.lock);
    int chained = 0;
    for (uint8_t* b = ns.chain; b;) {
        ++chained;
        std::memcpy(&b, b, sizeof b);
    }
    return {ns.baseSize, ns.capacity, ns.remaining, chained};
}

void Nursery_Free()
{
    Nursery& ns = g_Nursery;
    {
        std::lock_guard<std::mutex> guard(ns.lock);
        while (ns.chain) {
            uint8_t* prev;
            std::memcpy(&prev, ns.chain, sizeof prev);
            KN_FREE(ns.chain);
            ns.chain = prev;
        }
        KN_FREE(ns.base);
        ns.base = ns.cursor = ns.last = nullptr;
        ns.baseSize = ns.capacity = ns.remaining = 0;
    }
}
