// The run loop's own functions, private to src/run (tests reach them too):
// the frame and its budget, the game step with its stages in a fixed order,
// the draw phase entry, rooms starting, ending and switching, event dispatch,
// the instance and room commands and timeline moments. The floors below
// reach the few they need through the hook tables of src/game (Run_Main.h,
// Run_Event.h, Run_SaveGame.h), which Run_InstallServices fills.
#pragma once
#include <cstdint>

#include "game/Run_Main.h"

class CInstance;
class CRoom;
struct CEvent;
struct RValue;
class VMEventEntry;

void Run_SetCurrentRoom(CRoom* room);

// The clock and sleep the loop uses (microseconds); tests inject their own.
using RunClockFn = int64_t (*)();
using RunSleepFn = void (*)(int64_t microseconds, bool precise);
void Run_SetClock(RunClockFn clock, RunSleepFn sleep);
int64_t RunLoop_Now();

// Installs the run loop's entries into the runner, room, instance, timeline
// and error hooks and fills the loop's own tables of src/game (start-up,
// after those modules are up).
void Run_InstallServices();
// Only the loop's own tables of src/game (g_RunLoopHooks, g_EventDispatchHooks,
// g_SaveGameHooks); Run_InstallServices runs it first.
void Run_InstallLoopHooks();
void Run_InstallRoomServices();

// The frame.
void Run_Start();
int32_t RunLoop_Tick();  // the main-loop tick; returns the target frame rate
int32_t RunLoop_TargetRate();
int64_t Run_FrameBudget(int64_t now);
void DoAStep();
void Run_Step();
void Run_Draw();
bool Run_ActOnPendingRoom();
// The frame's stages in their order (the normal frame runs all but the room
// change, which the tick runs between frames). A frame hook calls them
// itself with its context; the room change answers true when the game ends.
void RunLoop_StageFrameStart(void* context);
void RunLoop_StageInput(void* context);
void RunLoop_StageStep(void* context);
void RunLoop_StageDraw(void* context);
void RunLoop_StageFrameEnd(void* context);
bool RunLoop_StageRoomChange(void* context);

// Step stages.
void UpdateActiveLists();
void Run_PreStep(CInstance* inst);
void HandleStep(int32_t subtype);
void HandleAlarm();
void Run_HandleTimelines();
void Run_HandleTimeSources();
void HandleKeyboard();
void HandleMouse();
void HandleOther();
bool HandleInstanceMovement(bool anyPath);
// Asynchronous events: subtypes 60..80 except 65 and 76..79.
void RunStep_AsyncOther(int32_t subtype);
// Queued method calls run first in the HTTP stage, with the global object as
// self and the text (when given) as the only argument; then the HTTP layer's
// own per-step work (g_pfnHttpStage, set by the HTTP module).
void Run_HandleAsyncHttp();
void RunStep_QueueMethodCall(const RValue* method, const char* text);
// Raises an Other event (any subtype) on every eligible instance of the
// objects that answer it (the broadcast of a sequence message).
void RunStep_BroadcastOther(int32_t subtype);
void Run_ClearDeferredLists();
// The view events of the outside/boundary stage (part of HandleOther).
void Run_HandleViewEvents();

// Event dispatch.
// Runs the event's code on (self, other); argument_relative reads false while
// it runs.
void Event_Execute(CEvent* ev, CInstance* self, CInstance* other);
// The handler of that object for (type, subtype), on (self, other).
void PerformEvent(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t subtype);
// The instance's own object's handler, with the instance filters; an escaping
// script exception goes to the unhandled-exception path.
void RunEvent_Perform(CInstance* inst, CInstance* other, int32_t type, int32_t subtype);
// RunEvent_Perform with the handler of the instance's own object already
// found (null: none), as the stages find it once for all of an object's
// instances; the code enters the interpreter through the stage's entry.
void RunEvent_PerformFound(CInstance* inst, CEvent* ev, int32_t type, int32_t subtype, VMEventEntry& entry);
// What RunEvent_PerformFound sets around each instance's run (the event
// variables, argument_relative false, one nesting level), held instead for a
// stage's run of one object's instances: a handler run inside puts back what
// it changes, so the values hold from one instance to the next. Put back
// when the scope ends.
class EventStageScope {
public:
    EventStageScope(int32_t type, int32_t subtype);
    ~EventStageScope();
    EventStageScope(const EventStageScope&) = delete;
    EventStageScope& operator=(const EventStageScope&) = delete;
    // Holds the values for the handler's instances; false (and nothing held)
    // without a handler or at the nesting limit, where each instance goes
    // through RunEvent_PerformFound.
    bool Hold(const CEvent* ev);
    // The values from before the scope.
    void PutBack();
    int32_t Type() const { return m_type; }

private:
    int32_t m_type, m_subtype;
    int32_t m_depth, m_object, m_eventType, m_number;
    bool m_relative;
    bool m_set = false;
};
// RunEvent_PerformFound under a scope holding the values for ev (Hold
// answered true): the filter, the run through the stage's entry, and an
// escaping exception to the unhandled-exception path with the values put
// back while it runs.
void RunEvent_PerformHeld(CInstance* inst, CEvent* ev, EventStageScope& held, VMEventEntry& entry);
// RunEvent_Perform through the caller's entry, which stays held after a
// clean run (see EventDispatchHooks::performOn).
void RunEvent_PerformOn(CInstance* inst, CInstance* other, int32_t type, int32_t subtype, VMEventEntry& entry);
// Another object's handler on the instance (event_inherited, room start);
// exceptions pass to the caller.
void RunEvent_PerformAsObject(CInstance* inst, CInstance* other, int32_t objectIndex, int32_t type,
                              int32_t subtype);
// Every active instance of the current room, each as its own self and other.
void RunEvent_PerformAll(int32_t type, int32_t subtype);
// Current nesting depth (tests and diagnostics).
int32_t Event_NestingDepth();

// Rooms and the game.
void StartRoom(int32_t index, bool first);
void EndRoom(bool gameEnds);
void RunRoom_Switch(int32_t index);
void Game_Prepare();
void Run_BeginGame();
void RunLoop_EndGame();
void Run_FreePersistentInstances();

// Commands.
CInstance* Command_CreateInstance(int32_t object, float x, float y);
CInstance* RunCommand_CreateInstanceDepth(int32_t object, int32_t depth, CInstance* owner, RValue* vars, float x,
                                          float y);
// By layer id ("Specified layer does not exist" on the console when none)
// and by layer name (a runtime error when none).
CInstance* RunCommand_CreateInstanceLayer(int32_t object, int32_t layerId, CInstance* owner, RValue* vars, float x,
                                          float y);
CInstance* RunCommand_CreateInstanceLayerByName(int32_t object, const char* layerName, CInstance* owner,
                                                RValue* vars, float x, float y);
void RunCommand_DestroyAtPosition(float x, float y);
void RunCommand_ChangeAtPosition(int32_t object, bool events, float x, float y);
void Command_SetSprite(CInstance* inst, int32_t sprite);
void Command_ApplyCreateStruct(CInstance* inst, RValue* vars);
void RunCommand_Destroy(CInstance* inst);
void RunCommand_ChangeInstance(CInstance* inst, int32_t object, bool events);
void RunCommand_GotoRoom(int32_t index);
void RunCommand_GotoPreviousRoom();
void RunCommand_GotoNextRoom();
void RunCommand_RestartRoom();
void RunCommand_EndGame();
void RunCommand_RestartGame();
// Posts a notice through g_DebuggerNoticeSink (room switches, saves, loads,
// restarts), in version-2 games whose header leaves the debugger on.
void Run_TellDebugger(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Lets the game-end code run again (a new game data load).
void Command_ResetGameEndCodes();

// Timelines: runs one moment on an instance (nothing while a room change is
// pending).
void TimeLine_PerformMoment(CInstance* self, CInstance* other, int32_t index, int32_t pos);
// The pending-room word the moment checks (-1 none); null: never pending.
extern int32_t (*g_pfnTimeLinePendingRoom)();
