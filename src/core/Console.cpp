// The console pointers, constant-initialised to the main console so any
// code may print at any time, even before start-up.
#include "core/Console.h"

#include "core/TConsole.h"

// Constant-initialised, so every static initialiser may print.
constinit DummyConsole g_DummyConsole;
constinit tagIConsole* g_pConsole = &g_TConsole;
constinit tagIConsole* g_pStartupConsole = &g_TConsole;

tagIConsole* Console_Main() { return &g_TConsole; }
