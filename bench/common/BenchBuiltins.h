// Builtins called straight from a benchmark: the table started as the runner
// starts it (headless, version-2 rows), handlers looked up by name and called
// with a list of values, and the drawing device on an offscreen GL context.
#pragma once
#include <initializer_list>
#include <vector>

#include "../common/BenchGL.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "graphics/Graphics_View.h"
#include "linux/GLApiM.h"
#include "linux/Graphics_FunctionsM.h"
#include "game/Run_Functions.h"
#include "game/Runner_Form.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "run/Run_Builtins.h"

inline void Bench_InitBuiltins() {
    static bool done = false;
    if (done) return;
    done = true;
    MemoryManager::Init();
    Variable_BuiltIn_Init();
    VM_Init();
    JS_InitStructRuntime();
    g_VMErrorHost.headless = true;
    g_pStartupConsole = &g_DummyConsole;
    g_GameForm.version2 = true;
    Builtin_Clear();
    Builtins_InitModuleRows();
    InitKNLFunctions();
}

inline BuiltinHandler Bench_Handler(const char* name) {
    int32_t index = -1;
    if (!Builtin_Find(name, &index)) return nullptr;
    const char* n = nullptr;
    BuiltinHandler h = nullptr;
    int32_t argc = 0;
    Builtin_GetEntry(index, &n, &h, &argc);
    return h;
}

inline RValue Bench_Num(double d) {
    RValue v;
    RValue_InitReal(&v, d);
    return v;
}

// The builtin's result (undefined when no such builtin is registered).
inline RValue Bench_Call(const char* name, std::initializer_list<RValue> in) {
    std::vector<RValue> args(in);
    RValue r;
    RValue_InitUndefined(&r);
    if (BuiltinHandler h = Bench_Handler(name)) h(r, nullptr, nullptr, int32_t(args.size()), args.data());
    return r;
}

// The builtins and the drawing device on a 64 x 64 pbuffer; false without a
// display or GL context (tried once).
inline bool Bench_StartDevice() {
    static int state = 0;
    if (state) return state > 0;
    state = -1;
    if (!Bench_MakePbufferContext()) return false;
    Bench_InitBuiltins();
    if (!GLApi_UseDriver() || !GR_D3D_Init(nullptr, 64, 64, 0)) return false;
    state = 1;
    return true;
}
