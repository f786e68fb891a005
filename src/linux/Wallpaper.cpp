// The live-wallpaper link's names, registered after the rollback builtins.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "run/Run_Functions.h"

void Wallpaper_RegisterBuiltins() {}
