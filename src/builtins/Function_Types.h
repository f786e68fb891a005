// Type tests, method values, weak references and zqAsm.
#pragma once
#include <cstdint>

class ZQObjectBase;
class CScriptRef;
struct RValue;

// The function number a method value runs: a builtin's table index (the last
// entry with its handler), 100000 + the script's index, or -1.
int32_t Method_GetFunctionIndex(ZQObjectBase* method);
// out (undefined) becomes a new method running what m runs, bound to self.
void Method_Rebind(RValue* out, CScriptRef* m, ZQObjectBase* self);
// Drops the cache of methods made without a context (restart, tests).
void Types_ForgetMethodCache();
void Types_ProvideBuiltins();
