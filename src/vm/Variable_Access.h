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

// The VM's direct road to an instance row, for the rows whose read or write
// of a real is plain enough to skip the table's getter and setter: the VM
// resolves push.v / pop.v.v of such a variable on self or other to these at
// decode time, so `x = x + 1` reads a field and calls one setter. A row
// without one (or an access the road does not take: a struct as self, an
// index, a value that is not a real, the managed-object guard) goes the
// generic way. Each must do exactly what the row's getter or setter does for
// a real: the rows define their getters and setters through them.
// A direct road only reads or writes the instance's own fields: it runs no
// code and changes no list or room, which an event run of code that stays
// in the interpreter's loop relies on (see VM_FastOpStaysInLoop).
struct BuiltinVarDirect {
    int32_t readFloat = -1;                       // byte offset of the float the getter reads as a real
    double (*readReal)(CInstance*) = nullptr;     // else the getter's real
    int32_t storeFloat = -1;                      // byte offset the setter stores the value to as a float, alone
    void (*writeReal)(CInstance*, double) = nullptr;  // else the setter's work for a real
};
// One entry per row id; zero entries (readFloat and storeFloat -1) for the
// global rows and the rows without a direct road.
extern BuiltinVarDirect g_BuiltinVarDirect[];

// Builds the table: empties it, runs registerRows (which appends the
// instance rows, calls Variable_BuiltIn_EndInstanceRows, then appends the
// global rows) and installs the VM's variable hooks and the name lookups of
// the variable-name tables. The runner's Variable_BuiltIn_Init calls it with
// every row (run/Variable_BuiltIn.h).
void Variable_BuiltIn_Build(void (*registerRows)());
// Appends a row; the fourth argument is ignored.
void Variable_BuiltIn_Add(const char* name, BuiltinVarGetter getter, BuiltinVarSetter setter, bool flag);
// Appends an instance row with its direct road (kept only while the instance
// rows are being registered).
void Variable_BuiltIn_AddDirect(const char* name, BuiltinVarGetter getter, BuiltinVarSetter setter,
                                const BuiltinVarDirect& direct);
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
