// The run loop: the frame and its budget, the game step with its stages in a
// fixed order, the draw phase entry, rooms starting, ending and switching,
// the instance and room commands and the run state that outlives rooms.
#pragma once
#include <cstdint>

class CInstance;
class CRoom;
struct RValue;

// Pending room: -1 none, >= 0 go to that room, or one of these.
constexpr int32_t kRoomEndGame = -100;
constexpr int32_t kRoomRestartGame = -200;
constexpr int32_t kRoomErrorEnd = -400;
extern int32_t g_PendingRoom;

extern int32_t g_CurrentRoomIndex;
extern bool g_RoomStarted;
extern bool g_DebuggerPause;
extern bool g_FrameWait;       // the remote debugger can turn the wait off
extern int32_t g_TimingMethod; // 2: no wait
extern int32_t g_WindowResizeCountdown;
// Set by display_reset; the next frame resets the device and clears it.
extern bool g_DisplayResetPending;

// Frame timing, microseconds of the run clock.
extern int64_t g_FrameStart, g_LastTickTime, g_FpsWindowStart, g_StepDelta;
extern int32_t g_FpsCount, g_Fps;
extern int64_t g_TickCount;
extern int32_t g_DrawCounter;

// Run state.
struct RunState {
    int32_t transitionKind = 0;
    int32_t score = 0;
    bool showScore = true, showScoreSet = false;
    int32_t lives = -1;
    bool showLives = false;
    double health = 100.0;
    bool showHealth = false;
    char* captionScore = nullptr;
    char* captionLives = nullptr;
    char* captionHealth = nullptr;
    int32_t cursorSprite = -1;
    bool drawEnabled = true;
    int32_t gameId = 0;
    bool gameEndInProgress = false;
};
extern RunState g_RunState;
void Run_InitRunState();
void RunLoop_FreeRunState();
void Run_SetCurrentRoom(CRoom* room);

// The clock and sleep the loop uses (microseconds); tests inject their own.
using RunClockFn = int64_t (*)();
using RunSleepFn = void (*)(int64_t microseconds, bool precise);
void Run_SetClock(RunClockFn clock, RunSleepFn sleep);
int64_t Run_Now();

// Installs the run loop's entries into the runner, room, instance, timeline
// and error hooks (start-up, after those modules are up).
void Run_InstallServices();
void Run_InstallRoomServices();
// Frames per second of a version-2 game (the header's game speed; 0: none).
extern double g_GameSpeed;

// The frame.
void Run_Start();
int32_t RunLoop_Tick();  // the main-loop tick; returns the target frame rate
int32_t Run_TargetRate();
int64_t Run_FrameBudget(int64_t now);
void DoAStep();
void Run_Step();
void Run_Draw();
bool Run_ActOnPendingRoom();
// The frame's stages in their order (the normal frame runs all but the room
// change, which the tick runs between frames). A frame hook calls them
// itself with its context; the room change answers true when the game ends.
void Run_StageFrameStart(void* context);
void Run_StageInput(void* context);
void Run_StageStep(void* context);
void Run_StageDraw(void* context);
void Run_StageFrameEnd(void* context);
bool Run_StageRoomChange(void* context);
using RunFrameHook = void (*)(void* context);
void Run_SetFrameHook(RunFrameHook hook);
void* Run_GetFrameHookContext();
// Whether a rollback session runs the frames (its frame hook is set).
bool Run_IsRollbackActive();
void Run_SetRollbackFrame(int64_t f);
int64_t Run_GetRollbackFrame();
void Run_SetConfirmedFrame(int64_t f);
int64_t Run_GetConfirmedFrame();
void Run_SetDeferDestroy(bool d);
bool Run_GetDeferDestroy();
// The draw phase's instance pass until drawing joins: Draw events of visible
// instances by depth (deepest first). Replaceable by the graphics module.
extern void (*g_pfnDrawRoom)();
// Shows the current room's caption in the window title (null: nothing).
extern void (*g_pfnShowRoomCaption)(const char* caption);

// Step stages.
void UpdateActiveLists();
void Run_PreStep(CInstance* inst);
void HandleStep(int32_t subtype);
void HandleAlarm();
void Run_HandleTimelines();
void Run_HandleTimeSources();
void HandleKeyboard();
void HandleMouse();
// Runs first in the mouse stage (the gesture recogniser); null: nothing.
extern void (*g_GestureProcessHook)();
void HandleOther();
bool HandleInstanceMovement(bool anyPath);
// Asynchronous events: subtypes 60..80 except 65 and 76..79.
void HandleAsyncOther(int32_t subtype);
// Queued method calls run first in the HTTP stage, with the global object as
// self and the text (when given) as the only argument; then the HTTP layer's
// own per-step work (g_pfnHttpStage, set by the HTTP module).
void Run_HandleAsyncHttp();
void Run_QueueMethodCall(const RValue* method, const char* text);
extern void (*g_pfnHttpStage)();
// Stages whose modules plug in: the physics world step (true when it ran),
// one instance's path advance (true at the path's end) and the collision
// events.
extern bool (*g_pfnPhysicsStep)(bool anyPath);
extern bool (*g_pfnPathAdvance)(CInstance* inst);
extern void (*g_pfnCollisionStage)();
// Network traffic and its events (after Begin Step); self-updating particle
// systems (after End Step).
extern void (*g_pfnNetworkStage)();
// The live-wallpaper link's per-step read (installed in wallpaper mode).
extern void (*g_pfnWallpaperStage)();
extern void (*g_pfnParticleStage)();
// The particle module's places outside the step (null: nothing): before a
// new room is built, after its layers are built, at the end of a room
// (before its teardown), after every stage (deferred system depths), and
// when a game restart has ended the old game, before the new one begins.
struct ParticleRoomHooks {
    void (*beforeRoom)() = nullptr;
    void (*roomStart)() = nullptr;
    void (*roomEnd)() = nullptr;
    void (*applyDepths)() = nullptr;
    void (*gameRestart)() = nullptr;
};
extern ParticleRoomHooks g_ParticleRoomHooks;
// The sequence module's places in the step (null: no sequences): the
// sequences' begin-step, step and end-step events before the instances',
// playback after the begin step, the sprite message broadcast after the
// step, and the asynchronous Other events before the instances see them.
struct SequenceStepHooks {
    void (*beginStep)() = nullptr;
    void (*update)() = nullptr;
    void (*step)() = nullptr;
    void (*afterStep)() = nullptr;
    void (*endStep)() = nullptr;
    void (*asyncOther)(int32_t subtype) = nullptr;
    // The animation step of an instance whose sprite is made from a
    // sequence (version-2 games); false when its sprite has none.
    bool (*animateInstance)(CInstance* inst) = nullptr;
};
extern SequenceStepHooks g_SequenceStepHooks;
// Raises an Other event (any subtype) on every eligible instance of the
// objects that answer it (the broadcast of a sequence message).
void Run_BroadcastOther(int32_t subtype);
// The layer effects' step (before the Step events) and their room events
// ("room_start" after the Room Start events, "room_end" before Room End).
extern void (*g_pfnLayerEffectsStage)();
extern void (*g_pfnLayerEffectsRoomEvent)(const char* method);
void Run_ClearDeferredLists();
// The room area a version-2 view's camera shows: its four corners (x, y
// pairs) in the order -X+Y, +X+Y, +X-Y, -X-Y of the camera's normalised view
// area; false when the camera does not exist. Set by the camera module.
extern bool (*g_pfnCameraViewCorners)(int32_t cameraId, float corners[8]);
// The view events of the outside/boundary stage (part of HandleOther).
void Run_HandleViewEvents();

// Steps of Run_BeginGame whose subsystems plug in; a null hook does nothing
// (extensions: succeeds).
struct BeginGameHooks {
    void (*effectsInit)() = nullptr;       // the layer effects manager
    void (*renderStateReset)() = nullptr;  // the GPU state stack
    bool (*extensionsInit)() = nullptr;    // false: the game does not begin
};
extern BeginGameHooks g_BeginGameHooks;

// Rooms and the game.
void StartRoom(int32_t index, bool first);
void EndRoom(bool gameEnds);
void SwitchRoom(int32_t index);
void Game_Prepare();
void Run_BeginGame();
void RunLoop_EndGame();
void Run_FreePersistentInstances();

// Commands.
CInstance* Command_CreateInstance(int32_t object, float x, float y);
CInstance* Command_CreateInstanceDepth(int32_t object, int32_t depth, CInstance* owner, RValue* vars, float x,
                                       float y);
// By layer id ("Specified layer does not exist" on the console when none)
// and by layer name (a runtime error when none).
CInstance* Command_CreateInstanceLayer(int32_t object, int32_t layerId, CInstance* owner, RValue* vars, float x,
                                       float y);
CInstance* Command_CreateInstanceLayerByName(int32_t object, const char* layerName, CInstance* owner, RValue* vars,
                                             float x, float y);
void Command_DestroyAtPosition(float x, float y);
void Command_ChangeAtPosition(int32_t object, bool events, float x, float y);
void Command_SetSprite(CInstance* inst, int32_t sprite);
void Command_ApplyCreateStruct(CInstance* inst, RValue* vars);
void Command_Destroy(CInstance* inst);
void Command_ChangeInstance(CInstance* inst, int32_t object, bool events);
void Command_GotoRoom(int32_t index);
void Command_GotoPreviousRoom();
void Command_GotoNextRoom();
void Command_RestartRoom();
void Command_EndGame();
void Command_RestartGame();
// Notices for the remote debugger (room switches, saves, loads, restarts):
// posted through the sink the debugger link installs, in version-2 games
// whose header leaves the debugger on; null sink: nothing.
extern void (*g_DebuggerNoticeSink)(int32_t type, const char* text);
void Run_TellDebugger(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Called after game_restart began the game again (the gamepads announce
// themselves); null: nothing.
extern void (*g_GameRestartHook)();
// Lets the game-end code run again (a new game data load).
void Command_ResetGameEndCodes();
