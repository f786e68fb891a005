// Handlers the "Misc.." family's own module implements: the window and
// clipboard names (the other groups' handlers live with their modules).
#pragma once
#include <cstdint>

#include "core/RValue.h"

// Provides the handlers this module implements (by name, before the
// families register).
void Misc_ProvideBuiltins();

void F_WindowHandle(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_WindowDevice(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ClipboardHasText(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ClipboardSetText(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ClipboardGetText(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
