// Pages mapped ahead in one call: where a process is about to touch most of
// a range (its own code at start, a table it fills whole), the kernel maps it
// at once instead of taking a page fault per page, which on a virtual machine
// costs a trap each. Contents never change; a kernel without the call just
// leaves the pages to their faults.
#pragma once

#include <cstdint>

// The executable's code and constants, readable, and its initialised data,
// writable. Not in the sanitizer builds: their images are many times larger
// and mostly never touched.
void Prefault_ProgramImage();

// The pages holding [p, p + bytes), writable: for a range about to be written
// whole.
void Prefault_Write(void* p, uint64_t bytes);
