// The top-level driver: the command line, module start-up of the host, the start-up sequence
// that loads the game and opens the window, the frame tick, the end of the
// game and the shutdown in its fixed order.
#include "game/Kestrelon.h"
#include "run/Runner_Init.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/IniFile.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "input/IO_Main.h"
#include "linux/Dialog_X11.h"
#include "linux/GameFileMap.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/OptionsIniM.h"
#include "linux/OSServicesM.h"
#include "linux/Support_FileM.h"
#include "core/Timing.h"
#include "linux/Window_X11.h"
#include "game/Option_Main.h"
#include "game/Runner_Form.h"
#include "vm/VM_Error.h"
#include "run/Runner_Load.h"

namespace {
// What holds g_GameImage's bytes (a mapping or a memory-manager block).
GameFileImage s_gameFile;
}  // namespace

namespace {
// The next token of the command line: characters below '!' separate tokens
// outside double quotes; a quote toggles quoting and is dropped; every other
// character is taken as it is (a backslash too). Tokens are dynamic
// strings, so any length is held.
bool NextToken(const char*& p, std::string& out) {
    // Cleared before anything else, so a caller that gets false also holds an empty token and
    // never the previous one.
    out.clear();
    while (*p && static_cast<unsigned char>(*p) < '!') ++p;
    // Only the end of the text gives false. An empty pair of quotes gets past this test and
    // returns true with an empty token, which is how an empty argument survives.
    if (!*p) return false;
    bool quoted = false;
    while (*p) {
        const char c = *p;
        if (c == '"') {
            // Quotes may open and close in the middle of a token: ab"c d"e comes out as the single
            // token abc de. A quote that is never closed takes in the rest of the line, spaces
            // included.
            quoted = !quoted;
            ++p;
            continue;
        }
        // The separator is left unread here; the skipping loop of the next call passes over it.
        if (!quoted && static_cast<unsigned char>(c) < '!') break;
        out += c;
        ++p;
    }
    return true;
}

// What the host takes from the game file's header: the info flags, the
// project name (the save and cache folders) and the display name (the
// window title, unless the options file named one).
void ApplyHeaderToHost() {
    // Has to run after the header hook and before the window is created, as Runner_StartUp does,
    // so that the window opens with the right flags and title. A null or empty name leaves the
    // host's current one in place.
    const GameHeader& h = g_GameForm.header;
    if (!h.present) return;
    Window_SetGameInfoFlags(h.infoFlags);
    if (h.projectName && *h.projectName) LoadSave_SetGameName(h.projectName);
    const bool iniCaption = g_OptionsIni && g_OptionsIni->ReadString("Linux", "DisplayName", nullptr);
    if (!iniCaption && h.displayName && *h.displayName) Window_SetCaptionText(h.displayName);
}

void ReportGameNotFound(const std::string& path) {
    const std::string msg = "Unable to find game!!: " + path;
    ShowMessage(msg.c_str());
}
}  // namespace



// Runs once for each pass of the restart loop. The options set just below start afresh every time,
// while others, such as trace, noErrors, headless and wallpaper, are not reset here and keep their
// value when a later line leaves them out.
void Runner_ParseOptions(const char* commandLine) {
    RunnerOptions& o = g_RunnerOptions;
    o.debug = false;
    o.ext = false;
    o.recordFile.clear();
    o.playbackFile.clear();
    o.oldExec = false;
    o.noAudio = false;
    o.inAWindow = false;
    o.debugFlags = 0;
    // A null line still resets the options above, but keeps gameGiven, the parameter list, the
    // start-up console and the dialog settings as they were.
    if (!commandLine) return;
    // "-debug" looks at the "-game" options of this line only.
    o.gameGiven = false;
    g_RunnerParameters.clear();

    const char* p = commandLine;
    std::string tok;
    // Takes the next token as the option's value, whatever it looks like: "-game -debug" names a
    // game file called -debug and turns no debugging on. At the end of the line the value is
    // empty. Values join g_RunnerParameters too, so that list holds every token in its order.
    auto value = [&]() {
        std::string v;
        if (NextToken(p, v)) g_RunnerParameters.push_back(v);
        return v;
    };
    while (NextToken(p, tok)) {
        g_RunnerParameters.push_back(tok);
        if (tok == "-game") {
            // Each "-game" overwrites the one before it, so the last one wins.
            o.gameFile = value();
            o.gameGiven = true;
        } else if (tok == "-exit") {
            o.exitFile = value();
        } else if (tok == "-debug") {
            // Order matters: "-debug -game a.unx" turns debugging on, "-game a.unx -debug" does
            // not. The default game that Kestrelon_BuildCommandLine adds comes last on the line,
            // so it never blocks this option.
            if (!o.gameGiven) {
                o.debug = true;
                o.debugFlags = 0x40000002;
            }
        } else if (tok == "-trace") {
            o.trace = true;
        } else if (tok == "-vmtrace") {
            o.vmTrace = true;
        } else if (tok == "-outputdebugstring") {
            o.outputDebugString = true;
        } else if (tok == "-noerrors") {
            o.noErrors = true;
        } else if (tok == "-oldexec") {
            o.oldExec = true;
        } else if (tok == "-noaudio") {
            o.noAudio = true;
        } else if (tok == "-inawindow") {
            o.inAWindow = true;
        } else if (tok == "-headless") {
            o.headless = true;
            o.minidump = true;
        } else if (tok == "-steam") {
            o.steam = true;
        } else if (tok == "-intel") {
            o.intel = true;
        } else if (tok == "-audiodebug") {
            // Joined to the bits already there: after "-debug" the flags become 0x40000012.
            o.debugFlags |= 0x40000010;
        } else if (tok == "-networkdebug") {
            o.networkDebug = true;
        } else if (tok == "-record") {
            o.recordFile = value();
        } else if (tok == "-playback") {
            o.playbackFile = value();
        } else if (tok == "-output") {
            o.outputFile = value();
        } else if (tok == "-debugoutput") {
            o.debugOutputFile = value();
            o.debugOutput = true;
        } else if (tok == "-profiledump") {
            // Two values follow, the file and then the frame count. These must stay separate
            // statements, since each call moves on through the line. A missing count reads as an
            // empty string, which atoi turns into 0.
            o.profileDumpFile = value();
            o.profileDumpFrames = std::atoi(value().c_str());
        } else if (tok == "-sleepmargin") {
            o.sleepMargin = std::atoi(value().c_str());
            // What display_get_sleep_margin reports until the game's options
            // give their own.
            g_GameOptions.sleepMargin = o.sleepMargin;
        } else if (tok == "-wallpaper") {
            o.wallpaper = true;
        } else if (tok == "-monitor") {
            const std::string v = value();
            if (v == "span") o.monitor = 2;
            else if (v == "main") o.monitor = 0;
            else {
                // Any other value is taken as a number: "-monitor 3" gives mode 1 with
                // monitorNumber 3, and text that is no number gives 0.
                o.monitor = 1;
                o.monitorNumber = std::atoi(v.c_str());
            }
        } else if (tok == "-minidump") {
            o.minidump = true;
        } else if (tok == "-fullminidump") {
            o.minidump = o.fullMinidump = true;
        } else if (tok == "-minidumpdir") {
            o.minidumpDir = value();
        } else if (tok == "-dir") {
            o.dir = value();
        } else if (tok == "-zqdebugpath") {
            o.debugPath = value();
        } else if (tok == "-ext") {
            o.ext = true;
        }
    }
    // Chosen only after the whole line is read, because "-debugoutput" may stand anywhere in it.
    // Without that option the progress lines of start-up go to the dummy console; messages that
    // must be seen use g_pConsole directly.
    g_pStartupConsole = o.debugOutput ? g_pConsole : static_cast<tagIConsole*>(&g_DummyConsole);
    // Without an answerable dialog nothing may wait on one.
    Dialog_SetSuppressed(o.noErrors || o.headless);
    g_VMErrorHost.headless = o.headless;
    g_VMErrorHost.noErrors = o.noErrors;
}

bool Runner_InitHostModules() {
    // A missing hook counts as success. When the hook fails, none of the host's shutdown hooks
    // below are registered, and Kestrelon_Main leaves with status 1 without running EndPass.
    if (g_RunnerHooks.initModules && !g_RunnerHooks.initModules()) return false;
    Runner_SetShutdownHook(1, IO_Shutdown);
    Runner_SetShutdownHook(13, Platform_RemoveTempDirectory);
    Runner_SetShutdownHook(14, [] {
        // Shutdown also follows a start-up that failed, possibly before graphics came up, so there
        // may be nothing to take down here.
        if (!g_GraphicsReady) return;
        GR_Shutdown();
        Graphics::Shutdown();
    });
    Runner_SetShutdownHook(16, GR_Texture_FreeAll);
    return true;
}

bool RunnerLoadGame() {
    const RunnerOptions& o = g_RunnerOptions;
    g_pStartupConsole->Output("RunnerLoadGame: %s\n", o.gameFile.c_str());
    // Both tests are needed: a "-game" at the very end of the line sets gameGiven but leaves the
    // name empty.
    if (!o.gameGiven || o.gameFile.empty()) {
        ReportGameNotFound(o.gameFile);
        return false;
    }
    char path[4096];
    std::string found;
    // The bundle is tried before the save area, so a file present in both is taken from the
    // bundle. A path that cannot be built (a result other than 0) counts as not found and falls
    // through to the next place.
    if (LoadSave_BundleFileExists(o.gameFile.c_str()) && LoadSave_BundlePath(path, sizeof path, o.gameFile.c_str()) == 0) {
        found = path;
    } else {
        g_pStartupConsole->Output("not in bundle\n");
        if (LoadSave_SaveFileExists(o.gameFile.c_str()) && LoadSave_SavePath(path, sizeof path, o.gameFile.c_str()) == 0)
            found = path;
        else
            found = o.gameFile;  // neither in the bundle nor the save area: the path as given
    }
    g_pStartupConsole->Output("RunnerLoadGame() - %s\n", found.c_str());
    g_GamePath = found;
    g_pStartupConsole->Output("ZQG Game launching. Game file: %s\n", found.c_str());
    // The options file is looked for beside the game file: "data/game.unx" leads to
    // "data/options.ini". A backslash counts only when the path has no forward slash, and a bare
    // file name has no folder, so no options file is read for it.
    size_t slash = found.rfind('/');
    if (slash == std::string::npos) slash = found.rfind('\\');
    if (slash != std::string::npos) {
        const std::string iniPath = found.substr(0, slash) + "/options.ini";
        g_pStartupConsole->Output("Checking if INIFile exists at %s\n", iniPath.c_str());
        int iniSize = 0;
        if (uint8_t* text = LoadSave_ReadFile(iniPath.c_str(), &iniSize)) {
            g_pStartupConsole->Output("INIFile %s Exists, loading....\n", iniPath.c_str());
            // The global owns the parsed file, so the earlier one is deleted before the pointer is
            // replaced. The raw text belongs to this function and goes back to the memory manager
            // after parsing.
            delete g_OptionsIni;
            g_OptionsIni = IniFile::OpenFromString(reinterpret_cast<const char*>(text));
            KN_FREE(text);
        }
    }
    if (g_OptionsIni) {
        Platform_ReadOptionsIni(g_OptionsIni);
        if (g_RunnerHooks.loadOptionsIni) g_RunnerHooks.loadOptionsIni(g_OptionsIni);
    }
    g_pStartupConsole->Output("Reading File %s\n", found.c_str());
    // Closed first, since opening reuses the same record and would lose track of an image still
    // held there.
    GameFile_Close(&s_gameFile);
    GameFile_Open(found.c_str(), &s_gameFile);
    // g_GameImage only borrows the bytes that s_gameFile holds: it must never be freed by itself,
    // and it is valid only until GameFile_Close. A null pointer is also the sign that the file
    // could not be opened.
    g_GameImage = s_gameFile.data;
    g_GameImageSize = s_gameFile.size;
    if (g_GameImage) {
        g_pStartupConsole->Output("Loaded File %s(%d)\n", found.c_str(), g_GameImageSize);
        return true;
    }
    g_pConsole->Output("FAILED to load File %s\n", found.c_str());
    ReportGameNotFound(o.gameFile);
    return false;
}

void RunnerFreeGameData() {
    // Runs at the end of every pass, including one whose start-up failed. The pointers are cleared
    // so that a restarted pass cannot pick up the last game's options or image.
    delete g_OptionsIni;
    g_OptionsIni = nullptr;
    GameFile_Close(&s_gameFile);
    g_GameImage = nullptr;
    g_GameImageSize = 0;
}

bool RunnerInitGraphics() {
    g_pStartupConsole->Output("GR_D3D_Init()\n");
    // The window must exist by now, and the header's flags must already have been handed to the
    // window layer, because both are read back from it here.
    if (!GR_D3D_Init(Window_GetXDisplay(), g_DefaultWindowWidth, g_DefaultWindowHeight,
                     int(Window_GetGameInfoFlags())))
        return false;
    g_pStartupConsole->Output("Background_InitTextures()\n");
    if (g_RunnerHooks.backgroundInitTextures) g_RunnerHooks.backgroundInitTextures();
    g_pStartupConsole->Output("Sprite_InitTextures()\n");
    if (g_RunnerHooks.spriteInitTextures) g_RunnerHooks.spriteInitTextures();
    return true;
}

// This host never asks for the start-up splash; the bundle's splash.png is
// main's own.
void Runner_ShowSplash() {}

// Each step relies on those before it: file, header, window, graphics, input, then the game
// itself. An early return needs no clean-up here, because Kestrelon_Main calls EndPass whether or
// not start-up succeeded, and then exits with status 1.
bool Runner_StartUp() {
    g_pStartupConsole->Output("Create Error Form\n");
    ErrorForm_Create();
    if (g_RunnerHooks.startJobs) g_RunnerHooks.startJobs();
    g_pConsole->Output(
        "\n***************************************\n*     Kestrelon Runner v%d.%d(%d)[r%d]    *\n"
        "***************************************\t \n",
        1, 0, 999, 32908);
    if (!RunnerLoadGame()) return false;
    g_pStartupConsole->Output("Get Resolution\n");
    // The header is read ahead of the rest of the game data, which Runner_StartGame loads later
    // with the window and graphics already up.
    if (g_RunnerHooks.chunkReadHeader && !g_RunnerHooks.chunkReadHeader(g_GameImage, g_GameImageSize)) return false;
    ApplyHeaderToHost();
    g_pStartupConsole->Output("Create Window\n");
    if (!CreateDesktopWindow(g_DefaultWindowWidth, g_DefaultWindowHeight)) return false;
    g_pStartupConsole->Output("Init Graphics\n");
    if (!RunnerInitGraphics()) return false;
    g_pStartupConsole->Output("IO Init\n");
    IO_Init();
    g_pStartupConsole->Output("Process Messages\n");
    Platform_ProcessMessages();
    g_pStartupConsole->Output("Splash!\n");
    Runner_ShowSplash();
    g_pStartupConsole->Output("Start Frame\n");
    Start_Frame();
    g_pStartupConsole->Output("Part Create Textures\n");
    if (g_RunnerHooks.particleCreateTextures) g_RunnerHooks.particleCreateTextures();
    g_pStartupConsole->Output("Debug Init Remote Interface\n");
    g_pStartupConsole->Output("VM Init\n");
    if (g_RunnerHooks.vmInit) g_RunnerHooks.vmInit();
    if (g_RunnerOptions.wallpaper) {
        g_pStartupConsole->Output("Wallpaper Network\n");
        if (g_RunnerHooks.wallpaperInit) g_RunnerHooks.wallpaperInit();
    }
    if (g_RunnerHooks.debuggerInit) g_RunnerHooks.debuggerInit();
    g_pStartupConsole->Output("Create Load Form\n");
    g_pStartupConsole->Output("Do The Work\n");
    // A game that could not be loaded or prepared leaves nothing to run: the
    // process must end with a failure status, not as if the game had ended.
    if (!Runner_StartGame()) return false;
    // Skeleton sprites that failed to load are reported once, together.
    if (g_RunnerHooks.skeletonLoadErrors) {
        // Starts as an empty string and is checked again for null below, so the %s in the message
        // always has text to print.
        const char* last = "";
        if (const int errors = g_RunnerHooks.skeletonLoadErrors(&last); errors > 0)
            Error_Raise("Spine Errors Detected: %d errors found - last error:\n%s\n see console output for further errors",
                        errors, last ? last : "");
    }
    return true;
}

bool Runner_StartGame() {
    // The clock counts whole seconds here, so two starts within the same second get the same rand
    // sequence.
    std::srand(unsigned(std::time(nullptr)));
    if (g_RunnerHooks.loadGameData) {
        if (!g_RunnerHooks.loadGameData()) {
            g_pConsole->Output("Failed to load the game\n");
            return false;
        }
    } else {
        g_pStartupConsole->Output("LoadGameData()\n");
    }
    // The game's options (read with the game data) that the host applies.
    Window_SetShowCursor(g_GameOptions.showCursor);
    // The sandbox is lifted only when the game asks for it and the runner is not in wallpaper
    // mode. With "-wallpaper" it stays on whatever the game's options say.
    LoadSave_SetSandboxOff(g_GameOptions.sandboxOff && !g_RunnerOptions.wallpaper);
    g_pConsole->Output("Variable_Global_Init()\n");
    if (g_RunnerHooks.variableGlobalInit) g_RunnerHooks.variableGlobalInit();
    g_pConsole->Output("PrepareGame()\n");
    if (g_RunnerHooks.prepareGame && !g_RunnerHooks.prepareGame()) return false;
    g_pConsole->Output("Run_Start\n");
    // Kestrelon_Main ticks the game only while Run_GameRunning is true. With no hook to start the
    // run, the flag is set here, or the main loop would end before its first frame.
    if (g_RunnerHooks.runStart) g_RunnerHooks.runStart();
    else Run_GameRunning = true;
    if (g_RunnerHooks.postAudioStatus) g_RunnerHooks.postAudioStatus(!g_RunnerOptions.noAudio);
    return true;
}



void Runner_GameEnd() {
    // EndPass calls this after Run_EndGame and before Runner_Shutdown, so the hook runs while the
    // modules and the game image are still there.
    if (g_RunnerHooks.gameEnd) g_RunnerHooks.gameEnd();
}

void Runner_Shutdown() {
    // The hooks come first, while the game image and options are still in memory. EndPass destroys
    // the window only after this function, so the graphics hooks also run with the window still
    // open.
    Runner_RunShutdownHooks();
    RunnerFreeGameData();
}



