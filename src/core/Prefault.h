// Pages mapped ahead in one call: where a process is about to touch most of
// a range (its own data at start, a table it fills whole), the kernel maps it
// at once instead of taking a page fault per page, which on a virtual machine
// costs a trap each. Contents never change; a kernel without the call just
// leaves the pages to their faults.
#pragma once

#include <cstdint>

// The executable's pointer tables, readable, and its initialised data,
// writable. Not in the sanitizer builds: their images are many times larger
// and mostly never touched.
void Prefault_ProgramImage();

// Prefault_ProgramImage in the form the entry table before the static
// constructors takes (see KN_PREFAULT_AT_ENTRY).
void Prefault_AtEntry(int argc, char** argv, char** envp);

// In an executable's entry file: maps the image before the static
// constructors run (they run code and write data all over the image), not
// only from main on. The sanitizer builds leave it out: nothing may run
// before their own runtime starts.
#ifdef KN_SANITIZED
#define KN_PREFAULT_AT_ENTRY()
#else
#define KN_PREFAULT_AT_ENTRY() \
    [[gnu::section(".preinit_array"), gnu::used]] static void (*kn_prefaultAtEntry)(int, char**, char**) = \
        Prefault_AtEntry
#endif

// On an object that every start writes (by its constructor or by builtin
// registration) and that would otherwise be zeroed data: kept among the
// initialised data, which Prefault_ProgramImage maps writable in one call,
// so its page costs no trap of its own. The sanitizer builds leave it out
// (they check globals in the usual sections).
#ifdef KN_SANITIZED
#define KN_STARTUP_WRITTEN
#else
#define KN_STARTUP_WRITTEN [[gnu::section(".data.kn_startup")]]
#endif

// On a large zeroed array (hundreds of KiB) that most runs never touch: kept
// after the other zeroed data, so that Prefault_ProgramImage maps the small
// zeroed objects (each touched by some start-up step, scattered over pages)
// in one call and leaves the large ones to their first use.
#ifdef KN_SANITIZED
#define KN_LARGE_ZEROED
#else
#define KN_LARGE_ZEROED [[gnu::section(".lbss.kn_large")]]
#endif

// The pages holding [p, p + bytes), writable: for a range about to be written
// whole.
void Prefault_Write(void* p, uint64_t bytes);
