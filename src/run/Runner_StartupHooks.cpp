// The hooks and flags start-up fills, and the list that checks them: each
// entry names one hook table member, function pointer or flag with the test
// that shows it is in place after start-up.
#include "run/Runner_StartupHooks.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "graphics/Camera.h"
#include "graphics/Graphics_View.h"
#include "graphics/Graphics_Window.h"
#include "graphics/RenderStateManager.h"
#include "instance/Instance_Services.h"
#include "particles/Particle.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "room/Room_Main.h"
#include "game/EmbeddedImage.h"
#include "game/Event.h"
#include "game/Kestrelon.h"
#include "game/Option_Main.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "game/Run_SaveGame.h"
#include "game/Runner_Form.h"
#include "run/Runner_Init.h"
#include "run/Run_Loop.h"
#include "vm/Script_Prepare.h"

namespace {

// The platform's error callback, kept for the memory manager's failure
// report: an allocation that fails becomes a script runtime error.
void (*s_errorCallback)(const char* format, ...) = nullptr;

// Adapts the memory manager's failure signature to the variadic error callback; the integer
// argument is dropped.
void MemoryFailure(const char* message, int) {
    // The message goes in as an argument to "%s", not as the format itself, so a percent sign in
    // it is printed and not read as a conversion. With no callback kept, the report is dropped
    // silently.
    if (s_errorCallback) s_errorCallback("%s", message);
}

// Reached through g_ModuleInitHooks.installErrorCallback. The callback is kept here because the
// memory manager is handed MemoryFailure, which carries no pointer of its own and reads
// s_errorCallback when an allocation fails.
void InstallErrorCallback(void (*callback)(const char* format, ...)) {
    s_errorCallback = callback;
    // A null callback also takes MemoryFailure out of the memory manager. The startup check's
    // "MemoryManager failure callback" entry then reports as unset.
    MemoryManager::SetFailureCallback(callback ? MemoryFailure : nullptr);
}

void ResetTextureStages() {
    for (int stage = 0; stage < kSamplerStageCount; ++stage) g_States.SetStageTexture(uint32_t(stage), nullptr);
}

// One row of the startup check. The test is a function, not a stored result, so it reads the hook
// or flag at the moment the check walks the list. Being a plain function pointer, it accepts only
// lambdas without captures, which is enough because the tests read globals.
struct CheckEntry {
    const char* name;
    bool (*isSet)();
    // Non-null: deliberately empty on this host, for this reason.
    const char* emptyBecause = nullptr;
};

bool Version2() { return g_GameForm.version2; }

// An id of -1 means no camera and is turned away before the manager is asked.
bool CameraExists(int32_t id) { return id != -1 && g_CameraManager.GetCamera(id) != nullptr; }

// Every visible view of the current room has its camera (version-2 games).
bool RoomViewCameras() {
    // With no current room there is nothing to compare, so the entry passes; the same goes for
    // games that are not version 2.
    if (!Version2() || !g_CurrentRoom) return true;
    // Null slots in the view list are skipped. A view whose cameraId is -1 counts as lacking its
    // camera, and the first such view settles the result.
    for (RoomView* v : g_CurrentRoom->views)
        if (v && !CameraExists(v->cameraId)) return false;
    return true;
}

// The name is joined from string literals, so HOOK(g_RunnerHooks, vmInit) is listed as
// "g_RunnerHooks.vmInit". The row ends without a reason, leaving emptyBecause null; a hook that is
// meant to stay empty is therefore written out in full in the table.
#define HOOK(table, member) {#table "." #member, [] { return table.member != nullptr; }}
#define FN(pointer) {#pointer, [] { return pointer != nullptr; }}

// Names are reported in the order of this table. Flag rows compare a flag with the header value it
// derives from instead of asking whether it is true: a false g_KeepAspectRatio passes when the
// header lacks that bit.
const CheckEntry kEntries[] = {
    // Module start-up.
    HOOK(g_ModuleInitHooks, installErrorCallback),
    {"g_ModuleInitHooks.embeddedImages", [] { return g_ModuleInitHooks.embeddedImages != nullptr; },
     "the raw-image table is registered directly by Runner_InitModules; nothing more to do on this host"},
    HOOK(g_ModuleInitHooks, textureStagesReset),
    HOOK(g_ModuleInitHooks, particleShapesFree),
    HOOK(g_ModuleInitHooks, instanceChangeListReset),
    {"MemoryManager failure callback", [] { return MemoryManager::GetFailureCallback() != nullptr; }},
    // Loading and start-up steps.
    FN(g_pfnInitKNLFunctions),
    FN(g_pfnFormFatal),
    FN(g_pfnEventCode),
    FN(g_pfnScriptWaitForDebugger),
    HOOK(g_OptionHooks, drawColour),
    HOOK(g_OptionHooks, errorsFatal),
    HOOK(g_EmbeddedImageHooks, createTexture),
    HOOK(g_EmbeddedImageHooks, setStaticImageTest),
    {"g_RunnerHooks.initModules", [] { return g_RunnerHooks.initModules != nullptr; },
     "every subsystem starts in Runner_InitModules itself; no host module needs a step of its own"},
    HOOK(g_RunnerHooks, startJobs),
    HOOK(g_RunnerHooks, loadOptionsIni),
    HOOK(g_RunnerHooks, chunkReadHeader),
    HOOK(g_RunnerHooks, backgroundInitTextures),
    HOOK(g_RunnerHooks, spriteInitTextures),
    HOOK(g_RunnerHooks, particleCreateTextures),
    HOOK(g_RunnerHooks, vmInit),
    HOOK(g_RunnerHooks, wallpaperInit),
    HOOK(g_RunnerHooks, debuggerInit),
    HOOK(g_RunnerHooks, loadGameData),
    HOOK(g_RunnerHooks, variableGlobalInit),
    HOOK(g_RunnerHooks, prepareGame),
    HOOK(g_RunnerHooks, runStart),
    HOOK(g_RunnerHooks, postAudioStatus),
    HOOK(g_RunnerHooks, skeletonLoadErrors),
    HOOK(g_RunnerHooks, mainLoopTick),
    HOOK(g_RunnerHooks, runEndGame),
    HOOK(g_RunnerHooks, gameEnd),
    HOOK(g_RunnerHooks, freeRunState),
    HOOK(g_RunnerHooks, audioUpdate),
    HOOK(g_RunnerHooks, audioInit),
    HOOK(g_RunnerHooks, applyWindowSize),
    {"g_RunnerHooks.windowResize", [] { return g_RunnerHooks.windowResize != nullptr; },
     "the window event stores the new size where the frame code reads it; nothing else follows a resize"},
    HOOK(g_RunnerHooks, pauseEventRequest),
    HOOK(g_RunnerHooks, pendingRoom),
    HOOK(g_BeginGameHooks, effectsInit),
    HOOK(g_BeginGameHooks, renderStateReset),
    HOOK(g_BeginGameHooks, extensionsInit),
    // The run loop's services that the floors below call.
    HOOK(g_RunLoopHooks, now),
    HOOK(g_RunLoopHooks, targetRate),
    HOOK(g_RunLoopHooks, stageFrameStart),
    HOOK(g_RunLoopHooks, stageInput),
    HOOK(g_RunLoopHooks, stageStep),
    HOOK(g_RunLoopHooks, stageDraw),
    HOOK(g_RunLoopHooks, stageFrameEnd),
    HOOK(g_RunLoopHooks, stageRoomChange),
    HOOK(g_RunLoopHooks, switchRoom),
    HOOK(g_RunLoopHooks, asyncOther),
    HOOK(g_RunLoopHooks, broadcastOther),
    HOOK(g_RunLoopHooks, queueMethodCall),
    HOOK(g_RunLoopHooks, createInstanceDepth),
    HOOK(g_RunLoopHooks, createInstanceLayer),
    HOOK(g_RunLoopHooks, createInstanceLayerByName),
    HOOK(g_RunLoopHooks, destroy),
    HOOK(g_RunLoopHooks, destroyAtPosition),
    HOOK(g_RunLoopHooks, changeInstance),
    HOOK(g_RunLoopHooks, changeAtPosition),
    HOOK(g_RunLoopHooks, gotoRoom),
    HOOK(g_RunLoopHooks, gotoPreviousRoom),
    HOOK(g_RunLoopHooks, gotoNextRoom),
    HOOK(g_RunLoopHooks, restartRoom),
    HOOK(g_RunLoopHooks, endGame),
    HOOK(g_RunLoopHooks, restartGame),
    HOOK(g_EventDispatchHooks, perform),
    HOOK(g_EventDispatchHooks, performAsObject),
    HOOK(g_EventDispatchHooks, performAll),
    HOOK(g_SaveGameHooks, save),
    HOOK(g_SaveGameHooks, saveFile),
    HOOK(g_SaveGameHooks, queueLoadBuffer),
    HOOK(g_SaveGameHooks, queueLoadFile),
    // The run loop's stages and room services.
    FN(g_pfnDrawRoom),
    FN(g_pfnShowRoomCaption),
    FN(g_pfnHttpStage),
    FN(g_pfnPhysicsStep),
    FN(g_pfnPathAdvance),
    FN(g_pfnCollisionStage),
    FN(g_pfnNetworkStage),
    FN(g_pfnParticleStage),
    FN(g_pfnLayerEffectsStage),
    FN(g_pfnLayerEffectsRoomEvent),
    FN(g_pfnCameraViewCorners),
    HOOK(g_ParticleRoomHooks, beforeRoom),
    HOOK(g_ParticleRoomHooks, roomStart),
    HOOK(g_ParticleRoomHooks, roomEnd),
    HOOK(g_ParticleRoomHooks, applyDepths),
    HOOK(g_ParticleRoomHooks, gameRestart),
    HOOK(g_SequenceStepHooks, beginStep),
    HOOK(g_SequenceStepHooks, update),
    HOOK(g_SequenceStepHooks, step),
    HOOK(g_SequenceStepHooks, afterStep),
    HOOK(g_SequenceStepHooks, endStep),
    HOOK(g_SequenceStepHooks, asyncOther),
    HOOK(g_SequenceStepHooks, animateInstance),
    // Flags the game header decides.
    {"g_Version2Header", [] { return g_Version2Header == Version2(); }},
    {"g_LayerEraGame", [] { return g_LayerEraGame == Version2(); }},
    {"g_KeepAspectRatio",
     [] { return g_KeepAspectRatio == ((g_GameForm.header.infoFlags & kInfoFlagKeepAspect) != 0); }},
    // Cameras of a version-2 game.
    {"default camera", [] { return !Version2() || CameraExists(g_DefaultCameraID); }},
    {"room view cameras", RoomViewCameras},
};

#undef HOOK
#undef FN

}  // namespace

// Leaves embeddedImages null on purpose: its row in kEntries carries a reason, so filling it here
// would make the check report it.
void Runner_InstallInitHooks() {
    ModuleInitHooks& h = g_ModuleInitHooks;
    h.installErrorCallback = InstallErrorCallback;
    h.textureStagesReset = ResetTextureStages;
    h.particleShapesFree = Particle_FreeShapes;
    h.instanceChangeListReset = Instance_ResetChangeLists;
}

// These are copies, so they go stale if g_GameForm changes and this is not run again. The flag
// rows of kEntries repeat the same derivations; change both together.
void Runner_ApplyHeaderFlags() {
    const GameForm& g = g_GameForm;
    g_Version2Header = g.version2;
    g_LayerEraGame = g.version2;
    g_KeepAspectRatio = (g.header.infoFlags & kInfoFlagKeepAspect) != 0;
}

std::vector<std::string> Runner_StartupCheck() {
    std::vector<std::string> unset;
    for (const CheckEntry& e : kEntries) {
        const bool set = e.isSet();
        // A row with a reason is wrong when set, any other row when not set. A null embeddedImages
        // has a reason and is not listed; a null vmInit has none and is listed.
        if (e.emptyBecause ? set : !set) unset.push_back(e.name);
    }
    return unset;
}

int Runner_StartupCheckCount() { return int(sizeof kEntries / sizeof kEntries[0]); }

void Runner_ReportStartupCheck() {
    const char* want = std::getenv("KN_STARTUP_CHECK");
    // An empty value counts as off; any other text turns the report on, even "0".
    if (!want || !*want) return;
    const std::vector<std::string> unset = Runner_StartupCheck();
    // Prints "unset" also for a hook that should be empty but was found set.
    for (const std::string& name : unset) g_pConsole->Output("startup check: unset %s\n", name.c_str());
    // The first number is the rows that passed, not the hooks that are non-null: with 2 names out
    // of 10 rows it would print "8 of 10", and a hook left empty for its stated reason counts
    // among the 8.
    g_pConsole->Output("startup check: %d of %d set\n", Runner_StartupCheckCount() - int(unset.size()),
                       Runner_StartupCheckCount());
}
