// Start-up shared by the network libFuzzer targets: memory manager, CRC
// table and a console that prints nothing.
#pragma once
#include "core/Checksum.h"
#include "core/Console.h"
#include "core/MemoryManager.h"

inline void NetFuzz_Init() {
    static bool done = [] {
        MemoryManager::Init();
        CRC32_InitTable();
        g_pConsole = &g_DummyConsole;
        return true;
    }();
    (void)done;
}
