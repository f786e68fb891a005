// The joins between modules that were built apart: the loader's builtin
// registration and VM start-up, the collector's part of loading the game,
// the chunk readers of sprites, backgrounds, rooms and extensions, the run
// loop's frame with the room drawing, and the finalisers of shutdown.
#pragma once
#include <cstdint>

// Per pass, after the loader installed its own start-up hooks (it wraps
// some of them) and before the game file is touched.
void Runner_InstallWiring();

// The runner's start-up for code that runs without a game file (the
// assembler's --run): builtin variables, the builtin table as a version-2
// game run without "-steam" has it (module rows, hook builtins and every
// family), and the VM services the runner starts at "VM Init".
void Runner_StartWithoutGame();
