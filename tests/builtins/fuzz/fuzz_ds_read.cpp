// libFuzzer target of the data-structure text readers (every kind, the
// legacy layouts, and secure map texts): nothing read outside the input, no
// leak, and every accepted text writes back as one that reads the same.
#include <cstddef>
#include <cstdint>

#include "FuzzDsRead.h"
#include "core/Console.h"
#include "vm/JS_Object.h"
#include "vm/VM_Exec.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "vm/Variable_BuiltIn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        MemoryManager::Init();
        Variable_BuiltIn_Init();
        VM_Init();
        JS_InitStructRuntime();
        g_pConsole = &g_DummyConsole;
        return true;
    }();
    (void)init;
    if (size > (1u << 16)) return 0;
    kntest::FuzzDsRead(data, size);
    return 0;
}
