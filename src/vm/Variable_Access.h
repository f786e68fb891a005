// The builtin-variable table (rows of getters and setters, ids 0 up to the
// row count) and the general read and write of a variable by id on an
// object, on the instances a target designates, and the name a target shows
// in variable messages.
#pragma once
#include <cstdint>

struct RValue;
class CInstance;
class ZQObjectBase;
struct tagIConsole;

using BuiltinVarGetter = bool (*)(CInstance* inst, int32_t index, RValue* out);
using BuiltinVarSetter = bool (*)(CInstance* inst, int32_t index, RValue* value);

struct BuiltinVariable {
    char* name;
    BuiltinVarGetter getter;
    BuiltinVarSetter setter;
    bool canSet;
};

constexpr int32_t kBuiltinVariableMax = 500;

// Builds the table: empties it, runs registerRows (which appends the
// instance rows, calls Variable_BuiltIn_EndInstanceRows, then appends the
// global rows) and installs the VM's variable hooks and the name lookups of
// the variable-name tables. The runner's Variable_BuiltIn_Init calls it with
// every row (run/Variable_BuiltIn.h).
void Variable_BuiltIn_Build(void (*registerRows)());
// Appends a row; the fourth argument is ignored.
void Variable_BuiltIn_Add(const char* name, BuiltinVarGetter getter, BuiltinVarSetter setter, bool flag);
// Row id of a name (texts compared), or -1.
int32_t Variable_BuiltIn_Find(const char* name);
const char* Variable_BuiltIn_GetName(int32_t id);
const BuiltinVariable* Variable_BuiltIn_Row(int32_t id);
int32_t Variable_BuiltIn_Count();
// Id of the first global row.
int32_t Variable_BuiltIn_InstanceCount();
// Marks the end of the instance rows (the global registrar calls it first).
void Variable_BuiltIn_EndInstanceRows();
// Frees the rows and uninstalls the hooks.
void Variable_Free();

bool Variable_GetValue(ZQObjectBase* obj, int32_t id, int32_t index, RValue* out, bool makeArray, bool refMode);
bool Variable_SetValue(ZQObjectBase* obj, int32_t id, int32_t index, RValue* value);

// What variable access needs of instances; the instance module fills it in
// (Instance_InstallVariableHooks, run when the table is built). Null: no
// instances, so a write by object index reaches none and no managed-object
// guard applies.
struct VariableInstanceHooks {
    // Writes every instance the target designates (instance/Variable_Target.h).
    bool (*setOfTarget)(int32_t target, int32_t id, int32_t index, RValue* value);
    // The managed-object guard, asked only while g_ManagedObjectsInUse: true
    // when the write to inst is refused (its error already raised).
    bool (*managedWriteRefused)(CInstance* inst, int32_t id, const RValue* value);
};
extern VariableInstanceHooks g_VariableInstanceHooks;

// Set when a target designated no usable instance (cleared by each read by target).
extern bool g_VariableNoInstance;

// Managed-object guard (rollback sessions).
extern bool g_ManagedObjectsInUse;
extern int32_t g_ManagedReadOnlyDepth;
extern const char* g_ManagedReadOnlyReason;

void RValue_DebugPrint(tagIConsole* console, const RValue* value);
