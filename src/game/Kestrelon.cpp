// The runner's options and process state that every floor reads (the
// command line's options, the game file's image and path, the restart
// request), the runner hooks, the finalisers of shutdown by their place in
// the order.
#include "game/Kestrelon.h"

#include <cstdio>
#include <cstdlib>

#include "core/Prefault.h"
#include "core/ProcessEnd.h"
#include "core/Timing.h"

KN_STARTUP_WRITTEN RunnerOptions g_RunnerOptions;
std::vector<std::string> g_RunnerParameters;
bool Run_GameRunning = false;
bool g_FatalStop = false;
KN_STARTUP_WRITTEN std::string g_RestartGameFile;
bool g_RunnerRestart = false;
std::string g_RestartCommandLine;
int g_DefaultWindowWidth = 640, g_DefaultWindowHeight = 480;
uint8_t* g_GameImage = nullptr;
int g_GameImageSize = 0;

std::string g_GamePath;
IniFile* g_OptionsIni = nullptr;
RunnerHooks g_RunnerHooks;
int32_t& g_GameEndExitCode = g_ExitCode;

namespace {
constexpr int kShutdownSlots = 29;
// Several subsystems may own finalisers at one place in the order (the
// graphics core's shaders and the sound engine both finish late, say), so a
// place holds a short list, run in the order they were installed.
constexpr int kShutdownPerSlot = 4;
void (*s_shutdown[kShutdownSlots + 1][kShutdownPerSlot])() = {};

}  // namespace

void Runner_SetShutdownHook(int order, void (*fn)()) {
    if (order < 1 || order > kShutdownSlots || !fn) return;
    for (auto& slot : s_shutdown[order]) {
        if (slot == fn) return;  // installed again by a later pass
        if (!slot) {
            slot = fn;
            return;
        }
    }
    std::fprintf(stderr, "Runner_SetShutdownHook: too many finalisers at place %d\n", order);
    std::abort();
}

void Runner_RunShutdownHooks() {
    for (int i = 1; i <= kShutdownSlots; ++i)
        for (auto* fn : s_shutdown[i])
            if (fn) fn();
}

std::string Runner_QuoteArgument(const std::string& arg) {
    if (arg.find_first_of(" \t") == std::string::npos) return arg;
    return "\"" + arg + "\"";
}

void Runner_BuildRestartArguments() {
    if (g_RestartGameFile.empty()) return;
    // The path always goes between quotes, so blanks in it stay in it.
    g_RestartCommandLine = "-game \"" + g_RestartGameFile + "\"";
    g_RunnerRestart = true;
    g_RestartGameFile.clear();
}

void Run_EndGame() {
    if (g_RunnerHooks.runEndGame) g_RunnerHooks.runEndGame();
    Run_GameRunning = false;
}

void Run_FreeRunState() {
    if (g_RunnerHooks.freeRunState) g_RunnerHooks.freeRunState();
}

void MainLoop_Tick() {
    if (g_RunnerHooks.mainLoopTick) g_RunnerHooks.mainLoopTick();
    else Timing_Sleep(1000000 / 60, true);  // no frame to run yet: idle
}
