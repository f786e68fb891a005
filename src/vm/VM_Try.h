// Script exceptions inside the VM: the pending exception, the unwinding
// routine that finds the nearest try record and posts the resume request, the
// try hook builtins, and the hook builtins the VM's own tests and tools use.
#pragma once
#include <cstdint>

#include "core/RValue.h"

extern RValue g_PendingException;
extern bool g_ExceptionPending;

// Throws a value: stores it as the pending exception and unwinds.
void JS_Throw(const RValue& value);
void JS_Unwind();
void JS_ThrowReferenceError(const char* message);
void JS_ThrowTypeError(const char* message);

// Hook builtins.
void F_TryHook(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_TryUnhook(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_Throw(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_FinishCatch(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_FinishFinally(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_Print(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// Registers "@@try_hook@@", "@@try_unhook@@", "@@throw@@", "@@finish_catch@@",
// "@@finish_finally@@" and "$PRINT" unless already registered.
void VM_RegisterHookBuiltins();
