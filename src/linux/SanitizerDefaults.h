// Sanitizer run-time defaults of a process entry: the runner's main and the
// main of the test binaries that load the GL driver include this once each.
#pragma once

#ifdef KN_SANITIZED
// The address checker guesses the bounds of a loaded library's thread-local
// block from the heap header in front of it whenever the block starts 16
// bytes into a page, and the leak pass at exit then faults on those bounds
// (the driver's libraries make such blocks, so a run faults or not by heap
// layout). The blocks are heap allocations reached through each thread's
// block vector, so the leak pass still sees what they point to without it.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
