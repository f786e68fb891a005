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

// Steps of module initialisation whose subsystems plug in (null: nothing to
// do). Set by those subsystems before Runner_InitModules runs.
struct ModuleInitHooks {
    // The host's error callback: host failures raised as script errors.
    void (*installErrorCallback)(void (*callback)(const char* format, ...)) = nullptr;
    void (*embeddedImages)() = nullptr;          // the runner's raw-image table
    void (*textureStagesReset)() = nullptr;      // the graphics core's 32 stage records
    void (*particleShapesFree)() = nullptr;      // particle shape tables
    void (*instanceChangeListReset)() = nullptr;
};
extern ModuleInitHooks g_ModuleInitHooks;

// The host's error callback: the formatted text raised as a script error.
void Runner_ErrorCallback(const char* format, ...);

