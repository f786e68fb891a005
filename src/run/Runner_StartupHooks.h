// What start-up must leave in place: the module hooks that Runner_InitModules
// calls, the flags the game header decides, and the list of every hook
// table, function pointer and flag start-up sets, with a check that walks
// it. Adding a hook to start-up means adding it to the list.
#pragma once
#include "game/Runner_Form.h"
#include <string>
#include <vector>

// Fills g_ModuleInitHooks (before the first Runner_InitModules).
void Runner_InstallInitHooks();

// The flags that follow from the header just read: cameras, layer-era
// instance changes and the kept aspect ratio of the application surface.
void Runner_ApplyHeaderFlags();

// Names of the entries that start-up should have set and did not; an entry
// that is empty on purpose is reported only when it is unexpectedly set.
std::vector<std::string> Runner_StartupCheck();
// Number of entries in the list.
int Runner_StartupCheckCount();
// With KN_STARTUP_CHECK set in the environment: prints one line per unset
// entry ("startup check: unset %s\n") and "startup check: %d of %d set\n".
void Runner_ReportStartupCheck();
