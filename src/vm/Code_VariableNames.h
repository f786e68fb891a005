// Variable-name lookups beyond the name list of Code_Variable: the scoped
// lookup of the remote debugger, the old-format name list, and the
// per-code-unit local-name table that the function chunk carries.
#pragma once
#include <cstdint>

int VariableNames_FindScoped(const char* name, int kind);

// Old-format games (bytecode version 14 or lower): names in their own list,
// entry n is id 100000 + n.
int VariableNames_FindOrAddOld(const char* name);
const char* VariableNames_GetOldName(int id);  // "<unknown variable>" when none
int VariableNames_OldCount();
void VariableNames_ResetOld();

// Reads the local-name table at [offset, offset + size) of the game file
// (string offsets count from the file start). Bad offsets or counts are
// refused with false and leave the previous table in place.
bool Code_LoadLocalNames(const uint8_t* file, uint32_t fileSize, uint32_t offset, uint32_t size);
int Code_LocalNamesUnitCount();
// Name of a unit and of its local i; null outside the table.
const char* Code_LocalNamesUnitName(int unit);
int Code_LocalNamesCount(int unit);
const char* Code_LocalName(int unit, int i);
void Code_FreeLocalNames();
