// Minimal stand-ins for the runtime core used by the decoders, so that the
// fuzz binaries build from the decoder sources alone.
#include <cstdlib>

#include "core/Console.h"
#include "core/MemoryManager.h"

void* MemoryManager::Alloc(uint64_t size, const char*, int, bool clear) {
    if (size == 0) return nullptr;
    return clear ? std::calloc(1, size) : std::malloc(size);
}
void MemoryManager::Free(void* p) { std::free(p); }
void* MemoryManager::ReAlloc(void* p, uint64_t size, const char*, int) { return std::realloc(p, size); }

DummyConsole g_DummyConsole;
tagIConsole* g_pConsole = &g_DummyConsole;
tagIConsole* g_pStartupConsole = &g_DummyConsole;
