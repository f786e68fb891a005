// libFuzzer target of the game-file loader: both passes over an arbitrary
// image, the event lists, then everything released. Fatal load errors are
// recorded instead of ending the process.
#include <cstdint>
#include <vector>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "run/Object_Class.h"
#include "run/Runner_Form.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        MemoryManager::Init();
        VM_Init();
        VM_RegisterHookBuiltins();
        g_pConsole = &g_DummyConsole;
        g_pStartupConsole = &g_DummyConsole;
        g_pfnFormFatal = [](const char*) {};
        return true;
    }();
    (void)init;
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> image(data, data + size);
    if (Chunk_ReadHeader(image.data(), (uint32_t)image.size()) && Chunk_ProcessAll(image.data(), (uint32_t)image.size()))
        Object_BuildEventLists();
    Form_Free();
    return 0;
}
