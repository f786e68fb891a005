// The runner's start-up order, made explicit: every module that needs global
// state in place before anything runs has an init function, and these are
// called here in one fixed order instead of relying on the order in which
// C++ runs static constructors. Also the driver around it: the start-up
// sequence that loads the game and opens the window, the frame tick, the end
// of the game and shutdown. The process entry includes this header (it
// brings the run loop's and the start-up check's declarations too).
#pragma once

#include "run/Run_Loop.h"
#include "run/Runner_StartupHooks.h"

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

// The texture layer's part of the embedded image table (Runner_InitModules
// installs it before registering the table).
void Runner_InstallEmbeddedImageHooks();

// The host's error callback: the formatted text raised as a script error.
void Runner_ErrorCallback(const char* format, ...);


// Fills g_RunnerOptions and g_RunnerParameters from the command line (and
// tells the dialogs and error reports of -noerrors and -headless).
void Runner_ParseOptions(const char* commandLine);
// The host's part of module start-up, run after Runner_InitModules
// (temporary folder, its finalisers, the initModules hook); false ends the
// runner.
bool Runner_InitHostModules();
// False when the game cannot be found or the window cannot be opened: the
// message is out and the process should end with status 1.
bool Runner_StartUp();
bool Runner_StartGame();
bool RunnerInitGraphics();
void Runner_ShowSplash();
bool RunnerLoadGame();
void Runner_GameEnd();
// The finalisers in their order, then the game image is freed.
void Runner_Shutdown();
// Frees the game image (also done by Runner_Shutdown).
void RunnerFreeGameData();
