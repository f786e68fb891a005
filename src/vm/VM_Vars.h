// Variable access services the VM calls for builtin variables and argument
// names; the builtin-variable table installs them. Without them builtin
// variables read and write as failures and arguments are known by name.
#pragma once
#include <cstdint>

struct RValue;
class CInstance;
class ZQObjectBase;

struct VMVariableHooks {
    bool (*getBuiltin)(CInstance* inst, int32_t id, int32_t index, RValue* out);
    bool (*setBuiltin)(CInstance* inst, int32_t id, int32_t index, const RValue* value);
    int32_t (*builtinCount)();
    // The argument number an argument variable id names (-1 when none).
    int32_t (*argumentNumber)(int32_t id, int32_t index);
    bool allowBadReferences;           // "cannot be resolved" reads give undefined
    ZQObjectBase* savedArrayHolder;    // savearef / restorearef
};
extern VMVariableHooks g_VMVariableHooks;

// Ids below `limit` are the builtin-variable table's instance rows; on a
// struct (not an instance) the table's hooks read and write the struct's own
// member of that id, so the run loop may do the same directly while those
// hooks are the installed ones. The table fills this in with its hooks.
struct VMStructBuiltinIds {
    int32_t limit;
    bool (*getter)(CInstance* inst, int32_t id, int32_t index, RValue* out);
    bool (*setter)(CInstance* inst, int32_t id, int32_t index, const RValue* value);
};
extern VMStructBuiltinIds g_VMStructBuiltinIds;

// The comparison tolerance shared with the math builtins.
extern double g_CompareEpsilon;

// Reads one VM stack operand of a data type as a script value; returns the
// stack pointer past it.
uint8_t* VM_StackToRValue(RValue* out, uint32_t type, uint8_t* sp);
