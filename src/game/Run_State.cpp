// The run loop's public state: the pending room and the current room's
// index, the frame's timing and counters, the run state that outlives rooms
// (score, lives, health, captions), the rollback session's frame numbers and
// frame hook, and the hook pointers through which the floors below take part
// in the step. The loop that drives them is the top floor's (src/run).
#include "game/Run_Main.h"

#include <cstring>

#include "core/Prefault.h"
#include "core/RValue.h"
#include "core/MemoryManager.h"
#include "game/Kestrelon.h"
#include "game/Run_ActiveListsHook.h"
#include "game/Run_Event.h"
#include "game/Run_SaveGame.h"
#include "game/Run_StepBracket.h"

// Holds the variables that the step loop and the code around it share, plus two routines that
// reset and release the run state. The hook pointers start null, so there is nothing to call
// through them until a function is installed. Run_InitRunState releases the old captions and puts
// defaults in place; RunLoop_FreeRunState does the release alone. The rollback values are private
// to this code, are reached through the Run_Set and Run_Get functions, and are touched by neither
// routine.
int32_t g_PendingRoom = -1;
int32_t g_CurrentRoomIndex = -1;
bool g_RoomStarted = false;
bool g_DebuggerPause = false;
void (*g_pfnStepBracket)(bool begin) = nullptr;
bool g_FrameWait = true;
int32_t g_TimingMethod = 1;
int32_t g_WindowResizeCountdown = 0;
bool g_DisplayResetPending = false;
int64_t g_FrameStart = 0, g_LastTickTime = 0, g_FpsWindowStart = 0, g_StepDelta = 0;
int32_t g_FpsCount = 0, g_Fps = 0;
int64_t g_TickCount = 0;
int32_t g_DrawCounter = 0;
RunState g_RunState;
double g_GameSpeed = 0;
bool g_ArgumentRelative = false;

void (*g_GameRestartHook)() = nullptr;
void (*g_DebuggerNoticeSink)(int32_t type, const char* text) = nullptr;
void (*g_AfterActiveListsHook)() = nullptr;
void (*g_pfnDrawRoom)() = nullptr;
void (*g_GestureProcessHook)() = nullptr;
void (*g_pfnShowRoomCaption)(const char* caption) = nullptr;
bool (*g_pfnCameraViewCorners)(int32_t cameraId, float corners[8]) = nullptr;
KN_STARTUP_WRITTEN void (*g_pfnHttpStage)() = nullptr;
void (*g_pfnNetworkStage)() = nullptr;
void (*g_pfnWallpaperStage)() = nullptr;
void (*g_pfnParticleStage)() = nullptr;
void (*g_pfnLayerEffectsStage)() = nullptr;
void (*g_pfnLayerEffectsRoomEvent)(const char* method) = nullptr;
bool (*g_pfnPhysicsStep)(bool anyPath) = nullptr;
bool (*g_pfnPathAdvance)(CInstance* inst) = nullptr;
void (*g_pfnCollisionStage)() = nullptr;
SequenceStepHooks g_SequenceStepHooks;
ParticleRoomHooks g_ParticleRoomHooks;
BeginGameHooks g_BeginGameHooks;
RunLoopHooks g_RunLoopHooks;
EventDispatchHooks g_EventDispatchHooks;
SaveGameHooks g_SaveGameHooks;

namespace {
RunFrameHook s_frameHook = nullptr;
// Just the address of this byte is handed out, by Run_GetFrameHookContext; nothing here reads or
// writes its value.
uint8_t s_frameHookContext = 0;
int64_t s_rollbackFrame = 0, s_confirmedFrame = 0;
bool s_deferDestroy = false;
}  // namespace

void Run_InitRunState() {
    // Must come before the assignment: RunState{} overwrites the caption pointers, and the old
    // texts could then no longer be freed.
    RunLoop_FreeRunState();
    g_RunState = RunState{};
    // A copy, not the literal itself, because RunLoop_FreeRunState hands this pointer to KN_FREE.
    g_RunState.captionHealth = String_Duplicate("Health: ");
    g_DrawCounter = 0;
    g_PendingRoom = -1;
    g_DebuggerPause = false;
    Run_GameRunning = false;
}

void RunLoop_FreeRunState() {
    KN_FREE(g_RunState.captionScore);
    KN_FREE(g_RunState.captionLives);
    KN_FREE(g_RunState.captionHealth);
    // Cleared so that a second release, such as the one that opens Run_InitRunState, does not free
    // the same texts again.
    g_RunState.captionScore = g_RunState.captionLives = g_RunState.captionHealth = nullptr;
    g_RunState.gameId = 0;
}

void Run_SetFrameHook(RunFrameHook hook) { s_frameHook = hook; }
RunFrameHook Run_GetFrameHook() { return s_frameHook; }
void* Run_GetFrameHookContext() { return &s_frameHookContext; }
// There is no separate flag: rollback counts as active while a frame hook is set, so
// Run_SetFrameHook(nullptr) ends it.
bool Run_IsRollbackActive() { return s_frameHook != nullptr; }
void Run_SetRollbackFrame(int64_t f) { s_rollbackFrame = f; }
int64_t Run_GetRollbackFrame() { return s_rollbackFrame; }
void Run_SetConfirmedFrame(int64_t f) { s_confirmedFrame = f; }
int64_t Run_GetConfirmedFrame() { return s_confirmedFrame; }
void Run_SetDeferDestroy(bool d) { s_deferDestroy = d; }
bool Run_GetDeferDestroy() { return s_deferDestroy; }
