// The runner's process entry: banner, command line, working folder, the
// restart loop of start-up, splash, main loop and shutdown, and the exit
// status. The window system's part of the loop comes through the window
// layer (Window_PumpEvents, Window_ModalWait, Window_FrameWait).
#include "run/KestrelonM.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/ProcessEnd.h"
#include "graphics/Graphics_View.h"
#include "linux/Dialog_X11.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"
#include "core/Timing.h"
#include "linux/Window_X11.h"
#include "room/Room_Draw.h"
#include "game/Kestrelon.h"
#include "game/Run_Main.h"
#include "run/Runner_Init.h"
#include "vm/VM_Error.h"

namespace {
const char kBanner[] =
    "\n***************************************\n*     Vemo Games Linux Runner V1.3    *\n"
    "***************************************\t \n";

bool s_present = true;
}  // namespace

std::string Kestrelon_BuildCommandLine(int argc, const char* const* argv) {
    std::string cmd;
    bool gameGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i] ? argv[i] : "";
        if (std::strcmp(a, "-game") == 0) gameGiven = true;
        cmd += Runner_QuoteArgument(a);
        cmd += ' ';
    }
    // The default game only when none was named: the option parser keeps the
    // last "-game", so an appended default would always win.
    if (!gameGiven) cmd += "-game game.unx";
    return cmd;
}

std::vector<std::string> Kestrelon_ResolveGameArguments(int argc, const char* const* argv, const std::string& callerDir) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    if (callerDir.empty()) return args;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] != "-game") continue;
        std::string& path = args[++i];
        if (path.empty() || path[0] == '/') continue;
        // Only a file that is there from the caller's folder: any other name
        // is still looked up in the bundle and beside the executable.
        const std::string full = callerDir + "/" + path;
        struct stat st;
        if (stat(full.c_str(), &st) == 0) path = full;
    }
    return args;
}

namespace {
CDeviceTexture* s_splashTexture = nullptr;
bool s_splashLoaded = false;
}  // namespace

bool Splash_Draw(int n) {
    if (!s_splashLoaded) {
        int size = 0;
        uint8_t* data = LoadSave_ReadBundleFile("splash.png", &size);
        if (!data) return false;
        DeviceTextureInfo info;
        // The texture keeps the file data and frees it with itself.
        s_splashTexture = Graphics::CreateTextureFromImage(data, uint32_t(size), &info, 6, false);
        if (!s_splashTexture) {
            KN_FREE(data);
            return false;
        }
        s_splashLoaded = true;
    }
    if (n < 0) {
        if (s_splashTexture) Graphics::FreeTexture(s_splashTexture);
        s_splashTexture = nullptr;
        s_splashLoaded = false;
        return true;
    }
    const float w = float(g_DeviceWidth), h = float(g_DeviceHeight);
    Graphics::Clear(0xff000000u, 0, 1, 1.0f);
    Graphics::SetViewport(0, 0, g_DeviceWidth, g_DeviceHeight);
    GR_View_SetRect(0, 0, w, h, 0);
    auto* v = static_cast<Vertex_PosColourUV*>(Graphics::AllocVerts(4, s_splashTexture, KN_VF_POSCOLOURUV, 6));
    if (!v) return true;
    const float corners[6][4] = {{0, 0, 0, 0}, {w, 0, 1, 0}, {w, h, 1, 1}, {w, h, 1, 1}, {0, h, 0, 1}, {0, 0, 0, 0}};
    for (int i = 0; i < 6; ++i) {
        v[i].x = corners[i][0];
        v[i].y = corners[i][1];
        v[i].z = 1.0f;
        v[i].u = corners[i][2];
        v[i].v = corners[i][3];
        v[i].colour = 0xffffffffu;
    }
    return true;
}

void Host_InstallGraphicsHooks() {
    GraphicsHostHooks host;
    host.setVsync = [](int interval) { Window_SetVsyncHook(uint8_t(interval)); };
    host.resetDevice = GraphicsResetM;
    // A size the game asked for is applied by the frame that follows.
    g_RunnerHooks.applyWindowSize = [] { Graphics::ResetDevice(); };
    host.platformEndFrame = Platform_EndFrame;
    Graphics::SetHostHooks(host);
    GraphicsCoreHost core;
    core.getDisplaySize = [](int* w, int* h) {
        if (DisplayGetWidth() > 0 && DisplayGetHeight() > 0) {
            *w = DisplayGetWidth();
            *h = DisplayGetHeight();
        }
    };
    // A room's views ask for a drawing size no larger than the monitor.
    Room_SetDisplaySizeQuery([](int* w, int* h) {
        *w = DisplayGetWidth();
        *h = DisplayGetHeight();
    });
    core.getBackBufferSize = [](int* w, int* h) {
        if (g_WindowWidth > 0 && g_WindowHeight > 0) {
            *w = g_WindowWidth;
            *h = g_WindowHeight;
        }
    };
    core.timeMicros = Timing_Time;
    GR_SetHost(core);
}

void Platform_EndFrame() {
    const int pending = g_RunnerHooks.pendingRoom ? g_RunnerHooks.pendingRoom() : -1;
    s_present = pending < 0;
}

bool Platform_PresentFrame() { return s_present; }

namespace {
// True when the main loop should stop at once: a termination signal arrived.
// The game then ends the way a closed window ends it.
bool SignalEnds() {
    const int sig = ProcessEnd_PendingSignal();
    if (!sig) return false;
    ProcessEnd_TakeSignal();
    if (Run_GameRunning) g_pConsole->Output("Signal %d received, ending the game\n", sig);
    Run_GameRunning = false;
    g_ExitCode = 128 + sig;
    return true;
}

// Start-up and load: script errors take the unhandled-exception path, and
// memory that cannot be had (already reported by the memory manager) fails
// the pass, which then ends the process with status 1.
template <typename F>
bool StartupGuarded(F&& fn) {
    try {
        VM_Guarded(fn);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The ordinary end of one pass; script errors in the game's end code or in a
// finaliser take the unhandled-exception path like any other.
void EndPass() {
    VM_Guarded([] { Run_EndGame(); });
    VM_Guarded([] { Runner_GameEnd(); });
    VM_Guarded([] { Runner_Shutdown(); });
    Window_Destroy();
}
}  // namespace

int Kestrelon_Main(int argc, char** argv) {
    g_pConsole->Output("%s", kBanner);
    // A relative game path means the caller's folder, so it is made whole
    // before the working folder moves to the executable's.
    char cwd[4096];
    const std::string callerDir = getcwd(cwd, sizeof cwd) ? cwd : "";
    const std::vector<std::string> resolved = Kestrelon_ResolveGameArguments(argc, argv, callerDir);
    std::vector<const char*> args;
    for (const std::string& a : resolved) args.push_back(a.c_str());
    std::string commandLine = Kestrelon_BuildCommandLine(int(args.size()), args.data());
    g_pConsole->Output("CommandLine: %s\n", commandLine.c_str());
    // The option parser drops every double quote, so the game file named
    // here (the last "-game") is handed over as it was given: a path that
    // holds a double quote still names its file.
    std::string givenGame;
    for (size_t i = 1; i + 1 < resolved.size(); ++i)
        if (resolved[i] == "-game") givenGame = resolved[++i];

    const std::string exe = Platform_GetExePath();
    const size_t slash = exe.find_last_of("/\\");
    if (slash != std::string::npos) {
        const std::string folder = exe.substr(0, slash);
        if (!folder.empty() && chdir(folder.c_str()) != 0) std::perror(folder.c_str());
    }

    ProcessEnd_CatchSignals();
    // However the process ends, its temporary folder goes with it.
    ProcessEnd_AddStep(Platform_RemoveTempDirectory);
    ProcessEnd_SetSignalStep(Platform_RemoveTempDirectoryAtOnce);
    // An error exit leaves from inside running code, past the ordinary end
    // of the pass: the window and its GL context still go first, which also
    // stops the threads the GL driver runs for them.
    ProcessEnd_AddStep(Window_Destroy);
    Runner_StaticInit();
    Host_InstallGraphicsHooks();
    // A runtime error in a windowed game asks the player through the error
    // box.
    g_VMErrorHost.dialog = Host_ErrorDialog;
    Run_SetClock(nullptr, Window_FrameWait);
    g_RunnerRestart = true;
    g_ExitCode = 0;
    int status = 0;
    while (g_RunnerRestart) {
        Runner_InitMemory();
        g_pConsole->Output("MemoryManager allocated: %d\n", MemoryManager::GetStats().usedBytes32);
        Runner_ParseOptions(commandLine.c_str());
        if (!givenGame.empty()) g_RunnerOptions.gameFile = givenGame;
        g_RunnerRestart = false;
        bool initialised = false;
        if (!StartupGuarded([&] { initialised = Runner_InitModules() && Runner_InitHostModules(); }))
            initialised = false;
        if (!initialised) {
            // A module that cannot start is a failure, not a clean end.
            status = 1;
            break;
        }
        bool started = false;
        if (!StartupGuarded([&] { started = Runner_StartUp(); })) started = false;
        if (started) Runner_ReportStartupCheck();
        if (started && g_GraphicsReady && LoadSave_BundleFileExists("splash.png")) {
            g_SplashActive = true;
            for (int i = 0; i < 180 && !SignalEnds(); ++i) {
                Start_Frame();
                if (!Splash_Draw(1)) {
                    std::fprintf(stderr, "Unable to load the splash file\n");
                    g_SplashActive = false;
                    EndPass();
                    ProcessEnd_Finish();
                    return 1;
                }
                End_Frame(true);
                Window_ModalWait();
            }
            Splash_Draw(-1);
            g_SplashActive = false;
        }
        while (started && Run_GameRunning && !SignalEnds()) {
            // Events first; a game window that is gone ends the game.
            if (!Window_PumpEvents()) break;
            MainLoop_Tick();
            if (Window_IsDoubleBuffered() && s_present) Window_SwapBuffers();
        }
        EndPass();
        if (!started) {
            // Nothing could be loaded or started: a failure, whatever the
            // game had set.
            status = 1;
            break;
        }
        // A game ended by a runtime error ends with 1; otherwise with the
        // code game_end gave (0 by default), or 128 + a signal's number.
        status = g_FatalErrorShown ? 1 : g_ExitCode;
        if (ProcessEnd_PendingSignal()) break;
        if (!g_RestartGameFile.empty() || !g_RunnerOptions.exitFile.empty()) {
            if (g_RestartGameFile.empty()) g_RestartGameFile = g_RunnerOptions.exitFile;
            g_RunnerOptions.exitFile.clear();
        }
        const std::string nextGame = g_RestartGameFile;
        Runner_BuildRestartArguments();
        if (g_RunnerRestart) {
            commandLine = g_RestartCommandLine;
            givenGame = nextGame;
        }
        Run_FreeRunState();
    }
    g_ExitCode = status;
    ProcessEnd_Finish();
    return status;
}
