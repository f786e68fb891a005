// The argument nursery: a bump arena for temporary texts and method values
// built from builtin arguments. Everything taken from it stays valid until the
// next Nursery_Reset, which the main loop calls at the start of every pass.
// Safe to use from any thread; only the main thread resets.
#pragma once
#include <cstddef>
#include <cstdint>

void* Nursery_Alloc(size_t n);
// Gives back p when it is the most recent allocation; otherwise nothing.
void Nursery_FreeLast(void* p);
void Nursery_Reset();
// Waits until no other thread is inside a nursery operation.
void Nursery_Sync();
// Copies text (NUL included) into the nursery; "" for null.
const char* Nursery_StrDup(const char* text, size_t len);

// Introspection for tests and diagnostics.
struct NurseryStats {
    size_t baseSize;
    size_t capacity;
    size_t remaining;
    int chainedBlocks;
};
NurseryStats Nursery_GetStats();
// Frees every block (shutdown).
void Nursery_Free();
