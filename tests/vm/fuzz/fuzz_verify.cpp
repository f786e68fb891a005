// libFuzzer target of the code verifier: the input is a block of instruction
// words (its first word gives the unit's start offset). Every block goes to
// the verifier; a block it passes that cannot loop (no branch goes back, no
// catch position) then runs in the VM, which must never read or write
// outside its stack, whatever the code does. Only two harmless builtins
// exist, so calls reach nothing outside the VM.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/GC.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "vm/Code_Main.h"
#include "vm/Code_Strings.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Verify.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"

namespace {

void FuzzFirst(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc > 0) RValue_Copy(&r, &args[0]);
    else RValue_InitUndefined(&r);
}
void FuzzZero(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&r, 0); }

// No branch, with-statement or call can make the unit run on forever.
bool Finite(const uint32_t* words, int32_t size) {
    for (int32_t pc = 0; pc < size; pc += (int32_t)VM_InsnLength(words[pc >> 2])) {
        const uint32_t w = words[pc >> 2];
        const uint32_t op = VM_Op(w);
        if ((op == eOp_B || op == eOp_BT || op == eOp_BF || op == eOp_PushEnv || op == eOp_PopEnv) &&
            VM_BranchDist(w) <= 0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t* strings[2];
    static std::vector<uint8_t> stringData;
    static bool init = [] {
        MemoryManager::Init();
        Variable_BuiltIn_Init();
        VM_Init();
        JS_InitStructRuntime();
        g_pConsole = &g_DummyConsole;
        g_VMErrorHost.headless = true;
        Builtin_Clear();
        Builtin_Register("fuzz_first", FuzzFirst, -1, 0);
        Builtin_Register("fuzz_zero", FuzzZero, 0, 0);
        // Two strings: "a" and "bc" (u32 length, text, NUL).
        stringData = {1, 0, 0, 0, 'a', 0, 2, 0, 0, 0, 'b', 'c', 0};
        strings[0] = stringData.data();
        strings[1] = stringData.data() + 6;
        Code_SetStringTable(strings, 2);
        return true;
    }();
    (void)init;
    if (size < 8 || size > 4096) return 0;
    uint32_t startWord;
    std::memcpy(&startWord, data, 4);
    const int32_t bytes = (int32_t)((size - 4) & ~size_t(3));
    std::vector<uint32_t> words((size_t)bytes / 4 + 1, 0);
    std::memcpy(words.data(), data + 4, (size_t)bytes);
    const int32_t start = (int32_t)(4 * (startWord % (uint32_t)(bytes / 4)));
    VMVerifyTables tables = VM_VerifyTablesNow();
    tables.tryHook = -1;
    VMVerifyFailure fail;
    if (!VM_VerifyCode(words.data(), bytes, start, tables, &fail)) return 0;
    if (!Finite(words.data(), bytes)) return 0;
    auto* copy = new uint32_t[words.size()];
    std::memcpy(copy, words.data(), words.size() * 4);
    CCode code("fuzz_unit", new VMBuffer(copy, bytes, true), 0, 0, 0, nullptr, nullptr, start);
    CInstance* g = VM_AsInstance(VM_GlobalObject());
    RValue result;
    RValue_InitUndefined(&result);
    try {
        VM_Execute(&code, g, g, &result, nullptr, 0, nullptr);
    } catch (const ZQKNLException&) {
    }
    RValue_Release(&result);
    // What the runs made (error records, arrays, structs) is the collector's
    // to free, as a game's frames have it collected.
    static uint32_t runs = 0;
    if (++runs % 64 == 0) GC_CollectAll();
    return 0;
}
