// The run loop's public face: the state every floor reads (the pending room,
// frame timing, the run state that outlives rooms, the rollback frame
// numbers), the hook pointers through which the floors below take part in
// the step, and the loop's services that the floors below call (the frame's
// stages, the target rate, the room and instance commands). Those services
// are the top floor's (src/run): each is a thin forward through
// g_RunLoopHooks, which the run loop fills when it installs its services
// (Run_InstallServices, at start-up) before anything can call them.
#pragma once
#include <cstdint>

class CInstance;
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

// Frames per second of a version-2 game (the header's game speed; 0: none).
extern double g_GameSpeed;

// A rollback session's frame hook runs the frame's stages itself (with the
// context given here) instead of the loop's normal frame.
using RunFrameHook = void (*)(void* context);
void Run_SetFrameHook(RunFrameHook hook);
RunFrameHook Run_GetFrameHook();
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

// Step stages whose modules plug in.
// Runs first in the mouse stage (the gesture recogniser); null: nothing.
extern void (*g_GestureProcessHook)();
// The HTTP layer's per-step work, after the queued method calls of the HTTP
// stage (set by the HTTP module).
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
    // Whether any sprite is made from a sequence (animateInstance then plays
    // some instance, and may run its events).
    bool (*anySequenceSprite)() = nullptr;
};
extern SequenceStepHooks g_SequenceStepHooks;
// The layer effects' step (before the Step events) and their room events
// ("room_start" after the Room Start events, "room_end" before Room End).
extern void (*g_pfnLayerEffectsStage)();
extern void (*g_pfnLayerEffectsRoomEvent)(const char* method);
// The room area a version-2 view's camera shows: its four corners (x, y
// pairs) in the order -X+Y, +X+Y, +X-Y, -X-Y of the camera's normalised view
// area; false when the camera does not exist. Set by the camera module.
extern bool (*g_pfnCameraViewCorners)(int32_t cameraId, float corners[8]);

// Steps of Run_BeginGame whose subsystems plug in; a null hook does nothing
// (extensions: succeeds).
struct BeginGameHooks {
    void (*effectsInit)() = nullptr;       // the layer effects manager
    void (*renderStateReset)() = nullptr;  // the GPU state stack
    bool (*extensionsInit)() = nullptr;    // false: the game does not begin
};
extern BeginGameHooks g_BeginGameHooks;

// Notices for the remote debugger (room switches, saves, loads, restarts):
// posted through the sink the debugger link installs, in version-2 games
// whose header leaves the debugger on; null sink: nothing.
extern void (*g_DebuggerNoticeSink)(int32_t type, const char* text);
// Called after game_restart began the game again (the gamepads announce
// themselves); null: nothing.
extern void (*g_GameRestartHook)();

// The run loop's services that the floors below call, filled by the run loop
// (Run_InstallServices). The forwards below make one indirect call; with the
// table empty they do nothing and answer null, false or 0 (the target rate:
// 60, the loop's rate without a room).
struct RunLoopHooks {
    // The clock the loop runs on (microseconds) and its target frame rate.
    int64_t (*now)() = nullptr;
    int32_t (*targetRate)() = nullptr;
    // The frame's stages in their order (the normal frame runs all but the
    // room change, which the tick runs between frames). A frame hook calls
    // them itself with its context; the room change answers true when the
    // game ends.
    void (*stageFrameStart)(void* context) = nullptr;
    void (*stageInput)(void* context) = nullptr;
    void (*stageStep)(void* context) = nullptr;
    void (*stageDraw)(void* context) = nullptr;
    void (*stageFrameEnd)(void* context) = nullptr;
    bool (*stageRoomChange)(void* context) = nullptr;
    // Ends the current room and starts another at once (a rollback restore).
    void (*switchRoom)(int32_t index) = nullptr;
    // Asynchronous Other events: subtypes 60..80 except 65 and 76..79.
    void (*asyncOther)(int32_t subtype) = nullptr;
    // An Other event (any subtype) on every eligible instance of the objects
    // that answer it (the broadcast of a sequence message).
    void (*broadcastOther)(int32_t subtype) = nullptr;
    // Queues a method call for the next HTTP stage, with the global object as
    // self and the text (when given) as the only argument.
    void (*queueMethodCall)(const RValue* method, const char* text) = nullptr;
    // Instance commands.
    CInstance* (*createInstanceDepth)(int32_t object, int32_t depth, CInstance* owner, RValue* vars, float x,
                                      float y) = nullptr;
    CInstance* (*createInstanceLayer)(int32_t object, int32_t layerId, CInstance* owner, RValue* vars, float x,
                                      float y) = nullptr;
    CInstance* (*createInstanceLayerByName)(int32_t object, const char* layerName, CInstance* owner, RValue* vars,
                                            float x, float y) = nullptr;
    void (*destroy)(CInstance* inst) = nullptr;
    void (*destroyAtPosition)(float x, float y) = nullptr;
    void (*changeInstance)(CInstance* inst, int32_t object, bool events) = nullptr;
    void (*changeAtPosition)(int32_t object, bool events, float x, float y) = nullptr;
    // Room and game commands (acted on between frames).
    void (*gotoRoom)(int32_t index) = nullptr;
    void (*gotoPreviousRoom)() = nullptr;
    void (*gotoNextRoom)() = nullptr;
    void (*restartRoom)() = nullptr;
    void (*endGame)() = nullptr;
    void (*restartGame)() = nullptr;
};
extern RunLoopHooks g_RunLoopHooks;

inline int64_t Run_Now() { return g_RunLoopHooks.now ? g_RunLoopHooks.now() : 0; }
inline int32_t Run_TargetRate() { return g_RunLoopHooks.targetRate ? g_RunLoopHooks.targetRate() : 60; }
inline void Run_StageFrameStart(void* context) {
    if (g_RunLoopHooks.stageFrameStart) g_RunLoopHooks.stageFrameStart(context);
}
inline void Run_StageInput(void* context) {
    if (g_RunLoopHooks.stageInput) g_RunLoopHooks.stageInput(context);
}
inline void Run_StageStep(void* context) {
    if (g_RunLoopHooks.stageStep) g_RunLoopHooks.stageStep(context);
}
inline void Run_StageDraw(void* context) {
    if (g_RunLoopHooks.stageDraw) g_RunLoopHooks.stageDraw(context);
}
inline void Run_StageFrameEnd(void* context) {
    if (g_RunLoopHooks.stageFrameEnd) g_RunLoopHooks.stageFrameEnd(context);
}
inline bool Run_StageRoomChange(void* context) {
    return g_RunLoopHooks.stageRoomChange && g_RunLoopHooks.stageRoomChange(context);
}
inline void SwitchRoom(int32_t index) {
    if (g_RunLoopHooks.switchRoom) g_RunLoopHooks.switchRoom(index);
}
inline void HandleAsyncOther(int32_t subtype) {
    if (g_RunLoopHooks.asyncOther) g_RunLoopHooks.asyncOther(subtype);
}
inline void Run_BroadcastOther(int32_t subtype) {
    if (g_RunLoopHooks.broadcastOther) g_RunLoopHooks.broadcastOther(subtype);
}
inline void Run_QueueMethodCall(const RValue* method, const char* text) {
    if (g_RunLoopHooks.queueMethodCall) g_RunLoopHooks.queueMethodCall(method, text);
}
inline CInstance* Command_CreateInstanceDepth(int32_t object, int32_t depth, CInstance* owner, RValue* vars, float x,
                                              float y) {
    return g_RunLoopHooks.createInstanceDepth
               ? g_RunLoopHooks.createInstanceDepth(object, depth, owner, vars, x, y)
               : nullptr;
}
// By layer id ("Specified layer does not exist" on the console when none)
// and by layer name (a runtime error when none).
inline CInstance* Command_CreateInstanceLayer(int32_t object, int32_t layerId, CInstance* owner, RValue* vars,
                                              float x, float y) {
    return g_RunLoopHooks.createInstanceLayer
               ? g_RunLoopHooks.createInstanceLayer(object, layerId, owner, vars, x, y)
               : nullptr;
}
inline CInstance* Command_CreateInstanceLayerByName(int32_t object, const char* layerName, CInstance* owner,
                                                    RValue* vars, float x, float y) {
    return g_RunLoopHooks.createInstanceLayerByName
               ? g_RunLoopHooks.createInstanceLayerByName(object, layerName, owner, vars, x, y)
               : nullptr;
}
inline void Command_Destroy(CInstance* inst) {
    if (g_RunLoopHooks.destroy) g_RunLoopHooks.destroy(inst);
}
inline void Command_DestroyAtPosition(float x, float y) {
    if (g_RunLoopHooks.destroyAtPosition) g_RunLoopHooks.destroyAtPosition(x, y);
}
inline void Command_ChangeInstance(CInstance* inst, int32_t object, bool events) {
    if (g_RunLoopHooks.changeInstance) g_RunLoopHooks.changeInstance(inst, object, events);
}
inline void Command_ChangeAtPosition(int32_t object, bool events, float x, float y) {
    if (g_RunLoopHooks.changeAtPosition) g_RunLoopHooks.changeAtPosition(object, events, x, y);
}
inline void Command_GotoRoom(int32_t index) {
    if (g_RunLoopHooks.gotoRoom) g_RunLoopHooks.gotoRoom(index);
}
inline void Command_GotoPreviousRoom() {
    if (g_RunLoopHooks.gotoPreviousRoom) g_RunLoopHooks.gotoPreviousRoom();
}
inline void Command_GotoNextRoom() {
    if (g_RunLoopHooks.gotoNextRoom) g_RunLoopHooks.gotoNextRoom();
}
inline void Command_RestartRoom() {
    if (g_RunLoopHooks.restartRoom) g_RunLoopHooks.restartRoom();
}
inline void Command_EndGame() {
    if (g_RunLoopHooks.endGame) g_RunLoopHooks.endGame();
}
inline void Command_RestartGame() {
    if (g_RunLoopHooks.restartGame) g_RunLoopHooks.restartGame();
}
