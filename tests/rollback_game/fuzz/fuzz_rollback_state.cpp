// libFuzzer targets of the rollback state readers (with KN_FUZZ_PREFS only
// the preference block): the bytes as a whole
// record through the detached reader and the diff (against itself and
// against its own first half), and as a preference block through the value
// reader. Nothing may be read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/Console.h"
#include "core/GC.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "rollback/Rollback_Prefs.h"
#include "rollback/Rollback_StateDiff.h"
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
#ifndef KN_FUZZ_PREFS
    // Malformed input may end in a script error (an exception); nothing
    // else may happen.
    try {
        RollbackDetached d;
        RollbackState_ReadDetachedInstances(data, size, &d);
        RollbackStateDiff().Compare(data, size, data, size);
        RollbackStateDiff().Compare(data, size, data, size / 2);
    } catch (...) {
    }
#endif
    PlayerPrefsRecord rec{};
    rec.length = (uint32_t)(size < kPlayerPrefsMax ? size : kPlayerPrefsMax);
    rec.valid = 1;
    if (rec.length) std::memcpy(rec.data, data, rec.length);
    RValue v;
    RValue_InitUndefined(&v);
    try {
        PlayerPrefs_Decode(&rec, &v);
    } catch (...) {
    }
    RValue_Free(&v);
    // The decoded structs are the collector's to free, as in a game: collect
    // now and then, or a long run fills its memory with garbage.
    static unsigned inputs = 0;
    if (++inputs % 256 == 0) GC_CollectAll();
    return 0;
}
