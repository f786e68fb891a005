// Typed access to builtin arguments. Each accessor reads argument i (the
// caller guarantees i < argc), converts between the numeric kinds, accepts a
// few other kinds where useful, and otherwise raises the standard error
// naming the running builtin, the argument and the offending kind. When the
// raise returns (errors suppressed), the accessor answers its fallback.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class ZQObjectBase;
struct ScriptArray;

intptr_t Arg_GetNumberOrPtr(const RValue* args, int32_t i);
bool Arg_GetBool(const RValue* args, int32_t i);
int32_t Arg_GetInt32(const RValue* args, int32_t i);
uint32_t Arg_GetUInt32(const RValue* args, int32_t i);
int64_t Arg_GetInt64(const RValue* args, int32_t i);
double Arg_GetReal(const RValue* args, int32_t i);
float Arg_GetFloat(const RValue* args, int32_t i);
void* Arg_GetPtr(const RValue* args, int32_t i);
ScriptArray* Arg_GetArray(const RValue* args, int32_t i, bool mutableWanted);
ZQObjectBase* Arg_GetStruct(const RValue* args, int32_t i);
// Text of argument i: a string's own text (valid while the argument is), or
// the text form of other kinds in the nursery (valid until the next pass).
const char* Arg_GetString(const RValue* args, int32_t i);
// A callable argument: function numbers become a method value in the nursery
// bound to no instance; method values are answered as they are.
RValue* Arg_GetMethodOrFunction(RValue* args, int32_t i, CInstance* self, CInstance* other);
void Arg_RequireInstance(CInstance* self);
int32_t Arg_GetRef(const RValue* args, int32_t i, int32_t expected, int32_t max, void* const* table, bool skipRange,
                   bool skipType);
int32_t Arg_GetRefValidated(const RValue* args, int32_t i, int32_t expected, bool (*validator)(int32_t index),
                            bool skipValidity, bool skipType);
