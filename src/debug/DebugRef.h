// Debug references: named places in the running game (an instance or struct
// variable, an array element, a struct member reached through another
// reference, an element indexed through a reference) that the script-built
// debug controls read and write every frame. Made by ref_create; numbered by
// one table that never shrinks. Main thread only.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class CWeakRef;
class ZQObjectBase;

constexpr int32_t kDebugRefNoIndex = int32_t(0x80000000);

struct DebugRef {
    DebugRef* parent = nullptr;    // the reference whose value this one looks into
    DebugRef* indexRef = nullptr;  // reads the array index; null for a fixed one
    CWeakRef* target = nullptr;    // roots only: the owner, held weakly
    int32_t variable = -1;         // variable id; -1: the parent's value (or an element of it)
    int32_t arrayIndex = kDebugRefNoIndex;
    char* name = nullptr;          // owned
};

int32_t DebugRef_Count();
int32_t DebugRef_Capacity();
DebugRef* DebugRef_Get(int32_t index);
// The table index of a made reference (its number in script values).
int32_t DebugRef_IndexOf(const DebugRef* ref);

DebugRef* DebugRef_CreateVariable(ZQObjectBase* owner, int32_t variable, int32_t index, const char* name);
DebugRef* DebugRef_CreateVariableByRef(ZQObjectBase* owner, int32_t variable, DebugRef* indexRef, const char* name);
DebugRef* DebugRef_CreateElement(DebugRef* parent, int32_t index);
DebugRef* DebugRef_CreateMember(DebugRef* parent, int32_t variable, int32_t index);
DebugRef* DebugRef_CreateElementByRef(DebugRef* parent, DebugRef* indexRef);

// Evaluation never raises of its own: false when the place cannot be reached
// (owner gone, parent of the wrong kind, index outside the array). out is
// initialised either way and belongs to the caller (RValue_Release).
bool DebugRef_Read(DebugRef* ref, RValue* out);
bool DebugRef_Write(DebugRef* ref, RValue* value);

// The reference of argument i of a dbg_ builtin (checked against the
// debug-reference type and the table; the typed-argument errors); null when
// the index is at or past the table's count.
DebugRef* DebugRef_FromArg(const RValue* args, int32_t i);

void F_RefCreate(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
