// Variable names and ids. Builtin variables are the rows of the builtin-
// variable table (ids below 100000); every named variable is 100000 plus its
// index in the name list, whatever its scope.
#pragma once
#include <cstdint>

void VariableNames_Init(int globalCount, int nameCapacity, int maxLocals);
int VariableNames_Register(const char* name, int kind);
int VariableNames_Find(const char* name);
int VariableNames_FindOrAdd(const char* name);
// The id a member of that name is stored under (the name hash, else the
// builtin row, as VariableNames_FindOrAdd gives it), without adding; -1 when
// no variable has the name. Lookups of members by name use this, so that a
// member named like a builtin variable is found where it was stored.
int VariableNames_FindMember(const char* name);
const char* Variable_GetName(int kind, int id);
int VariableNames_Count();

// The builtin-variable table answers these (it registers itself when it
// exists); null hooks mean "no builtin rows".
extern int (*g_pfnVariableBuiltInFind)(const char* name);
extern const char* (*g_pfnVariableBuiltInGetName)(int id);
