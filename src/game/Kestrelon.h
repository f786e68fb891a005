// The runner's options and process state that every floor reads: the
// command-line options, the game file's image and path, the restart request,
// the exit code of "game_end", the runner hooks through which subsystems take
// part in start-up and the frame, and the finalisers of shutdown by their
// place in the order. The driver that runs start-up and shutdown is the top
// floor's (src/run); it fills these.
//
// A null hook means that step does the least (nothing, or success).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class IniFile;

struct RunnerOptions {
    std::string gameFile;   // "-game"; the last one wins
    bool gameGiven = false;
    std::string exitFile;   // "-exit"
    bool debug = false, trace = false, vmTrace = false, outputDebugString = false;
    bool noErrors = false, oldExec = false, noAudio = false, inAWindow = false;
    bool headless = false, steam = false, intel = false, networkDebug = false;
    bool wallpaper = false, ext = false, minidump = false, fullMinidump = false;
    uint32_t debugFlags = 0;
    std::string recordFile, playbackFile, outputFile, debugOutputFile, profileDumpFile;
    bool debugOutput = false;
    int profileDumpFrames = 0;
    int sleepMargin = 0;
    int monitor = 0, monitorNumber = 0;
    std::string minidumpDir, dir, debugPath;
};

extern RunnerOptions g_RunnerOptions;
extern std::vector<std::string> g_RunnerParameters;  // every token, in order

// Game-running flag: set by Run_Start, cleared when the game ends or the
// window closes; main's loop runs while it is set.
extern bool Run_GameRunning;
// Set when a runtime error stops the game; modal pumps give up.
extern bool g_FatalStop;
// The game file a restart asks for (consumed by main), the restart flag and
// the command line of the next pass.
extern std::string g_RestartGameFile;
extern bool g_RunnerRestart;
extern std::string g_RestartCommandLine;
// Window size from the game file header (default 640 x 480).
extern int g_DefaultWindowWidth, g_DefaultWindowHeight;
// The game file image read by RunnerLoadGame (owned until shutdown).
extern uint8_t* g_GameImage;
extern int g_GameImageSize;
extern std::string g_GamePath;
// The options file beside the game (null when there is none); freed with the
// game data.
extern IniFile* g_OptionsIni;

struct RunnerHooks {
    // Module start-up of subsystems not yet in Runner_InitModules (called by
    // Runner_InitHostModules); false ends the runner.
    bool (*initModules)() = nullptr;
    // Start-up steps.
    void (*startJobs)() = nullptr;
    // The options file beside the game, after the host read its own keys.
    void (*loadOptionsIni)(IniFile* ini) = nullptr;
    bool (*chunkReadHeader)(uint8_t* image, int size) = nullptr;
    void (*backgroundInitTextures)() = nullptr;
    void (*spriteInitTextures)() = nullptr;
    void (*particleCreateTextures)() = nullptr;
    void (*vmInit)() = nullptr;
    void (*wallpaperInit)() = nullptr;
    void (*debuggerInit)() = nullptr;
    bool (*loadGameData)() = nullptr;
    void (*variableGlobalInit)() = nullptr;
    bool (*prepareGame)() = nullptr;
    void (*runStart)() = nullptr;            // default: Run_GameRunning = true
    void (*postAudioStatus)(bool available) = nullptr;
    // Errors the skeleton-animation layer counted while loading (and the
    // last one's text); reported after the game started.
    int (*skeletonLoadErrors)(const char** lastError) = nullptr;
    // The frame and the end of the game.
    void (*mainLoopTick)() = nullptr;        // default: sleep one 60th of a second
    void (*runEndGame)() = nullptr;
    void (*gameEnd)() = nullptr;             // recording, profiler dump
    void (*freeRunState)() = nullptr;
    // Per tick under the frame mutex, also while the debugger holds the game.
    void (*audioUpdate)() = nullptr;
    // The sound engine's start, right after game preparation announces it.
    void (*audioInit)() = nullptr;
    // A window size asked for by the game, applied at the start of a frame.
    void (*applyWindowSize)() = nullptr;
    // Window events.
    void (*windowResize)() = nullptr;
    void (*pauseEventRequest)() = nullptr;
    // The pending room word of the run loop (-1 when no hook).
    int (*pendingRoom)() = nullptr;
};
extern RunnerHooks g_RunnerHooks;

// One frame of the main loop: the run loop's tick hook, or an idle frame's
// sleep until the game has one. The entry's loop and the window's redraw on
// exposure both run it.
void MainLoop_Tick();

// Finalisers of Runner_Shutdown by their fixed order number 1..29 (several may
// share a number; they run in the order installed, each installed once); the host
// fills its own (1 input, 13 temporary folder, 14 window) and the other
// subsystems theirs.
void Runner_SetShutdownHook(int order, void (*fn)());

// Runs every finaliser, place 1 first (Runner_Shutdown, then the game image
// is freed).
void Runner_RunShutdownHooks();

// The restart's command line from g_RestartGameFile (nothing when empty).
void Runner_BuildRestartArguments();
// One argument of the command line: between double quotes when it holds a
// blank or a tab, else as it is. Nothing inside is escaped: the option
// parser takes every double quote as a quoting toggle and drops it.
std::string Runner_QuoteArgument(const std::string& arg);
// The end of the game (the run loop's hook, then the running flag cleared)
// and the run state's release (the run loop's hook).
void Run_EndGame();
void Run_FreeRunState();

// Exit code of "game_end" (printed in the game-end marker): another name of
// the process's one exit code, g_ExitCode, so the code a game ends with is
// the code the process leaves with.
extern int32_t& g_GameEndExitCode;
