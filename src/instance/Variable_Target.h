// Variable access by target: the reads and writes of a variable on the
// instances an object index, an instance id or -3 (all) designates, the name
// a target shows in variable messages, and the managed-object guard on
// writes. The VM's variable table reaches these through its instance hooks.
#pragma once
#include <cstdint>

struct RValue;
class CInstance;

bool Variable_GetValueOfTarget(int32_t target, int32_t id, int32_t index, RValue* out, bool makeArray, bool refMode);
bool Variable_SetValueOfTarget(int32_t target, int32_t id, int32_t index, RValue* value);
const char* Variable_GetTargetName(CInstance* self, CInstance* other, int32_t target, int32_t id);

// Fills the variable table's instance hooks (vm/Variable_Access.h).
void Instance_InstallVariableHooks();
