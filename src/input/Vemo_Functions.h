// Handlers of the "Vemo.." family: the shared do-nothing handlers that other
// platforms' names are bound to, and the module's hand-over of its handlers.
#pragma once
#include <cstdint>

#include "core/RValue.h"

// Provides the handlers this module implements (by name, before the
// families register).
void Vemo_ProvideBuiltins();

void F_StubZero(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);          // 0
void F_StubMinusOne(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);      // -1
void F_Win8NotSupported(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);  // 0, with a console line
void F_UwpNotSupported(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);   // 0, with a console line
void F_ExtensionStubfuncString(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);  // ""
