// Shared set-up of the VM tests: the VM initialised once as a game starts it
// (builtin variable rows first, so builtin names never become ordinary
// names), the hook builtins registered, and per test the console captured,
// the builtin rows rebuilt and a global object of the test's own, so no test
// depends on what an earlier one left behind. Variable names are never
// renumbered: the VM and the struct runtime keep ids they looked up once,
// as they may in a game, where names are fixed once the game file is read.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "KnAsm.h"
#include "KnAsmLoad.h"
#include "vm/JS_Object.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "../common/CaptureConsole.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "core/ScriptArray.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "vm/Code_Variable.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"

using CaptureConsole = kntest::CaptureConsole;

// The message text of a script error that reached the test, "?" when it has
// none.
inline std::string VmTest_ErrorMessage(const ZQKNLException& e) {
    RValue* m = e.m_value.Kind() == VALUE_OBJECT ? e.m_value.pObj->FindMember("message") : nullptr;
    const char* t = m && m->Kind() == VALUE_STRING ? RValue_StringText(m) : nullptr;
    return t ? t : "?";
}

// Builtins the tests call from bytecode.
inline void T_Argc(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&r, VM_CurrentArgCount()); }
inline void T_Struct(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitStruct(&r);
    if (argc > 0) r.pObj->AddString("name", Arg_GetString(args, 0), 7);
    if (argc > 1) r.pObj->AddReal(Arg_GetString(args, 1), 1, 7);  // a member of the given name
}
inline void T_Callback(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    RValue* ptrs[16];
    for (int i = 1; i < argc && i < 17; i++) ptrs[i - 1] = &args[i];
    VM_CallMethod(self, other, &r, argc - 1, &args[0], ptrs);
}
inline void T_Raise(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { Error_Raise("%s", Arg_GetString(args, 0)); }
// Values of the kinds the interpreter's fast forms must hand on.
inline void T_I32(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RValue_InitInt32(&r, (int32_t)a[0].val); }
inline void T_I64(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RValue_InitInt64(&r, (int64_t)a[0].val); }
inline void T_Bool(RValue& r, CInstance*, CInstance*, int32_t, RValue* a) { RValue_InitBool(&r, a[0].val != 0); }
inline void T_Nan(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&r, std::nan("")); }
inline void T_Undef(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitUndefined(&r); }
inline void T_Arr(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitArray(&r, Array_Create()); }
inline void T_EmptyStruct(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitStruct(&r); }

// A global object of its own for each test: cells an earlier test made
// would otherwise answer for names it never set.
inline void VmTestFreshGlobalObject() {
    if (g_pGlobalObject) GC_RemoveRoot(g_pGlobalObject);
    g_pGlobalObject = nullptr;
    VM_GlobalObject();
}

inline void VmTestInitOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    MemoryManager::Init();
    Variable_BuiltIn_Init();
    VM_Init();
    // As the runner starts: structs carry the standard property hooks.
    JS_InitStructRuntime();
    VM_RegisterHookBuiltins();
    Builtin_Register("test_argc", T_Argc, 0, 0);
    Builtin_Register("test_struct", T_Struct, -1, 0);
    Builtin_Register("test_callback", T_Callback, -1, 0);
    Builtin_Register("test_raise", T_Raise, 1, 0);
    g_VMErrorHost.headless = true;
}

class VmTest : public ::testing::Test {
protected:
    CaptureConsole out;
    tagIConsole* saved = nullptr;
    knasm::AsmProgram prog;

    void SetUp() override {
        VmTestInitOnce();
        Variable_BuiltIn_Init();  // a test may have added rows
        VmTestFreshGlobalObject();
        saved = g_pConsole;
        g_pConsole = &out;
    }
    void TearDown() override {
        g_pConsole = saved;
        EXPECT_EQ(VM_StackBlocksInUse(), 0);
        EXPECT_EQ(VM_ContextDepth(), 0);
    }
    void Load(const std::string& src) {
        std::string err;
        ASSERT_TRUE(prog.Load(src, &err)) << err;
    }
    // Runs a unit and answers what it printed.
    std::string RunPrint(const std::string& name, RValue* result = nullptr) {
        RValue r;
        RValue_InitUndefined(&r);
        out.text.clear();
        EXPECT_TRUE(prog.Run(name, result ? result : &r));
        RValue_Release(&r);
        return out.text;
    }
};
