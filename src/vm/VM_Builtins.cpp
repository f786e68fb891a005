// The VM's view of the builtin-function table: its count and a builtin's
// name by index, for messages and the disassembler.
#include "vm/VM_Builtins.h"

#include "core/Code_Function.h"

int VM_BuiltinCount() { return g_BuiltinTable.count; }

const char* VM_BuiltinName(int index) {
    if (index < 0 || index >= g_BuiltinTable.count) return nullptr;
    return g_BuiltinTable.entries[index].name;
}
