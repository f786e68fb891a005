// Mapping start-up pages in one call each (see Prefault.h).
#include "core/Prefault.h"

#include <algorithm>

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uintptr_t kMaxDataBytes = uintptr_t(1) << 20;

}  // namespace

// Where the large zeroed arrays begin, from the release executables' link
// (cmake/large-zeroed.ld); absent elsewhere.
extern "C" char __kn_large_zeroed_start[] __attribute__((weak));

namespace {

uintptr_t PageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? uintptr_t(size) : 4096;
}

void Populate(uintptr_t first, uintptr_t end, int advice) {
    const uintptr_t mask = PageSize() - 1;
    first &= ~mask;
    end = (end + mask) & ~mask;
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, advice);
}

// The first object listed is the executable itself: its pointer tables
// (the part made read-only after relocation) readable, and its initialised
// data writable. Data pages first mapped by a read and written later are
// copied one at a time, each copy flushing the page from the TLB; populated
// writable, they are copied once, together. The code and the constants are
// left to their faults: the release link puts the code that start-up runs
// side by side (cmake/startup-order.txt), so a few faults map it, each a
// stretch of pages, where mapping every page of the image's megabytes costs
// more than they do.
[[maybe_unused]] int PopulateImage(dl_phdr_info* info, size_t, void*) {
    uintptr_t relroEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_GNU_RELRO) relroEnd = uintptr_t(info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
        const uintptr_t first = uintptr_t(info->dlpi_addr + ph.p_vaddr);
#ifdef MADV_POPULATE_READ
        // The part made read-only after relocation (pointer tables, vtables,
        // builtin rows) is only read from now on.
        if (relroEnd > first) Populate(first, relroEnd, MADV_POPULATE_READ);
#endif
#ifdef MADV_POPULATE_WRITE
        // The read-only part after relocation would refuse; the zeroed
        // part (no file bytes) is left to its faults: most of it is never
        // touched.
        const uintptr_t mask = PageSize() - 1;
        const uintptr_t from = std::max(first, (relroEnd + mask) & ~mask);
        const uintptr_t end = first + ph.p_filesz;
        // Every page populated writable is a copy: only a data segment of
        // the runner's size (tens of KiB) is worth copying whole.
        if (end > from && end - from <= kMaxDataBytes) Populate(from, end, MADV_POPULATE_WRITE);
        // The small zeroed objects up to the large arrays: start-up writes
        // one here and one there on most of their pages, a trap each.
        const uintptr_t large = uintptr_t(__kn_large_zeroed_start);
        if (large > end && large <= first + ph.p_memsz && large - end <= kMaxDataBytes)
            Populate(end, large, MADV_POPULATE_WRITE);
#endif
    }
    return 1;
}

}  // namespace

void Prefault_ProgramImage() {
#ifndef KN_SANITIZED
    dl_iterate_phdr(PopulateImage, nullptr);
#endif
}

void Prefault_AtEntry(int, char**, char**) { Prefault_ProgramImage(); }

void Prefault_Write(void* p, uint64_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if (!p || bytes == 0) return;
    const uintptr_t first = reinterpret_cast<uintptr_t>(p);
    Populate(first, first + bytes, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}
