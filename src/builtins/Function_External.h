// External-function and extension-query builtins.
#pragma once

// Whether a library name given as a path lies in the writable save area.
bool External_IsInSaveArea(const char* name);
void External_ProvideBuiltins();
