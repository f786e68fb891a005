// The runner's start-up order, made explicit: every module that needs global
// state in place before anything runs has an init function, and these are
// called here in one fixed order instead of relying on the order in which
// C++ runs static constructors.
#pragma once

// Global state that must exist before the command line is read (once per
// process, before the first pass of the restart loop).
void Runner_StaticInit();
// Per pass, first thing: the memory manager.
void Runner_InitMemory();
// Module initialisation of one pass, before the game file is touched; false
// ends the runner.
bool Runner_InitModules();
