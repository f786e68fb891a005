// Registration of every builtin family, private to src/run: the handlers of
// every module first, then the hook builtins and the families in their fixed
// order (game/Run_Functions.h lists the registrars).
#pragma once

#include "game/Run_Functions.h"

// Called by the header pass of the loader when it meets the header chunk:
// provides every module's handlers, then registers the hook builtins and the
// 21 families, announcing each on the start-up console, then "Fini".
void InitKNLFunctions();
// The same without providing the handlers again: for a start that has just
// provided them (Builtins_InitModuleRows) and changed nothing since.
void InitKNLFunctions_Provided();

// Every module that implements builtins hands its handlers over here.
void Builtins_ProvideAll();

// Module start-up's part of the table (before the game file is read): the
// camera and view builtins take the first numbers.
void Builtins_InitModuleRows();

// About how many entries the runner's families register in all (a
// version-2 game without "-steam" has the most): module start-up reserves
// the table for them once.
constexpr int32_t kRunnerBuiltinRows = 2600;
