// The frame: pacing to the target rate, spending spare time, counting frames
// per second, running the frame proper under the frame mutex and acting on a
// pending room change between frames.
#include "game/Run_Main.h"
#include "game/Run_StepBracket.h"

#include <cmath>
#include <cstring>

#include "core/Console.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/JobManager.h"
#include "core/MemoryManager.h"
#include "core/Mutex.h"
#include "core/Nursery.h"
#include "core/ObjectBase.h"
#include "core/ProcessEnd.h"
#include "input/IO_Main.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "core/Timing.h"
#include "room/Room_Class.h"
#include "game/Kestrelon.h"
#include "game/Object_Class.h"
#include "game/Event.h"
#include "game/Run_Event.h"
#include "game/Runner_Form.h"
#include "game/Run_SaveGame.h"
#include "run/Run_Save.h"
#include "game/TimeLine_Main.h"
#include "run/Run_Loop.h"
#include "sprite/Instance_Collision.h"
#include "sprite/Instance_Rollback.h"
#include "run/TimeSource.h"
#include "vm/VM_DebugStage.h"
#include "vm/Variable_BuiltIn.h"
#include "data/Extension_Main.h"
#include "vm/VM_Error.h"


namespace {

RunClockFn s_clock = Timing_Time;
RunSleepFn s_sleep = Timing_Sleep;
int64_t s_prevFrameStart = 0;
Mutex* s_frameMutex = nullptr;

}  // namespace

void Run_SetClock(RunClockFn clock, RunSleepFn sleep) {
    s_clock = clock ? clock : Timing_Time;
    s_sleep = sleep ? sleep : Timing_Sleep;
}
int64_t RunLoop_Now() { return s_clock(); }


void Run_SetCurrentRoom(CRoom* room) { g_CurrentRoom = room; }


int32_t RunLoop_TargetRate() {
    if (g_GameForm.version2) return g_GameSpeed > 0 ? (int32_t)g_GameSpeed : 60;
    if (!g_CurrentRoom) return 60;
    if (g_CurrentRoom->speed < 1) g_CurrentRoom->speed = 1;
    return g_CurrentRoom->speed;
}

int64_t Run_FrameBudget(int64_t now) {
    if (g_GameForm.version2 && g_GameSpeed <= 0) return 0;
    const int32_t f = RunLoop_TargetRate();
    const int64_t elapsed = now - g_FrameStart;
    float budget = 1000000.0f / (float)f - (float)elapsed;
    if (!(budget > 0)) budget = 0;
    int64_t b = (int64_t)budget;
    return b > 1000000 ? 1000000 : b;
}

void Run_Start() {
    if (!Run_GameRunning) {
        Run_GameRunning = true;
        Run_BeginGame();
    }
    g_DebuggerPause = false;
    g_FrameStart = g_FpsWindowStart = RunLoop_Now();
    g_LastTickTime = g_FrameStart;
    g_Fps = 0;
    g_FpsCount = 0;
    g_pConsole->Output("**********************************.\n");
    g_pConsole->Output("Entering main loop.\n");
    g_pConsole->Output("**********************************.\n");
    s_prevFrameStart = RunLoop_Now();
}


bool Run_ActOnPendingRoom() {
    const int32_t p = g_PendingRoom;
    if (p == -1) return false;
    if (p == kRoomEndGame || p == kRoomErrorEnd) {
        // A game ended by an error leaves the process with status 1.
        if (p == kRoomErrorEnd) g_ExitCode = 1;
        Run_GameRunning = false;
        return true;
    }
    if (p == kRoomRestartGame) {
        RunLoop_EndGame();
        if (g_ParticleRoomHooks.gameRestart) g_ParticleRoomHooks.gameRestart();
        Run_BeginGame();
        if (g_GameRestartHook) g_GameRestartHook();
        return false;
    }
    RunRoom_Switch(p);
    return false;
}

int32_t RunLoop_Tick() {
    if (!s_frameMutex) {
        s_frameMutex = new Mutex("g_pBufferMutex");
        // Extension callbacks from other threads take the frame's lock.
        Extension_SetFrameMutex(s_frameMutex);
    }
    try {
        Nursery_Reset();
        const int64_t now = RunLoop_Now();
        const int64_t delta = now - g_LastTickTime;
        g_LastTickTime = now;
        if (now < g_FrameStart) g_FrameStart = now;
        TimeSource_AddRealTime(delta);
        int64_t budget = Run_FrameBudget(now);
        if (g_FrameWait && g_TimingMethod != 2) {
            ProfileStageScope stage(kStageRoomSpeedSync);
            if (g_pJobManager) budget = g_pJobManager->RunMainQueue(budget);
            // Spare time first goes on deleting the records that dead script
            // objects left pooled, then the rest is slept.
            if (budget > 0) {
                const int64_t t0 = RunLoop_Now();
                ZQObjectBase_FinalisePooled(budget, s_clock);
                budget -= RunLoop_Now() - t0;
            }
            s_sleep(budget > 0 ? budget : 0, true);
        }
        g_FrameStart = RunLoop_Now();
        if (g_FpsWindowStart > now) g_FpsWindowStart = now;
        if (g_FrameStart / 1000000 > g_FpsWindowStart / 1000000) {
            g_Fps = g_FpsCount;
            g_FpsCount = 0;
            g_FpsWindowStart = g_FrameStart;
        }
        g_FpsCount++;
    } catch (ZQKNLException& e) {
        Error_UnhandledException(e.m_value);
    }
    {
        MutexLock lock(s_frameMutex);
        try {
            if (g_RunnerHooks.audioUpdate) g_RunnerHooks.audioUpdate();
            if (g_DisplayResetPending) {
                g_DisplayResetPending = false;
                if (g_RunnerHooks.applyWindowSize) g_RunnerHooks.applyWindowSize();
            }
            if (!g_DebuggerPause) {
                if (g_WindowResizeCountdown > 1) {
                    g_WindowResizeCountdown--;
                } else if (g_WindowResizeCountdown == 1) {
                    if (g_RunnerHooks.applyWindowSize) g_RunnerHooks.applyWindowSize();
                    g_WindowResizeCountdown = 0;
                }
                if (g_pfnStepBracket) g_pfnStepBracket(true);
                DoAStep();
                if (g_pfnStepBracket) g_pfnStepBracket(false);
                // The room's caption goes to the window title when it changes.
                if (g_CurrentRoom && g_pfnShowRoomCaption) g_pfnShowRoomCaption(g_CurrentRoom->caption);
                // The measured rate: the frame's own work, from its start
                // after the pacing wait to here.
                const int64_t work = RunLoop_Now() - g_FrameStart;
                g_FpsReal = float(1000000.0 / double(work > 0 ? work : 1));
                if (Run_ActOnPendingRoom()) return 60;
            }
        } catch (ZQKNLException& e) {
            Error_UnhandledException(e.m_value);
        }
    }
    g_TickCount++;
    return RunLoop_TargetRate();
}

// The frame's stages. The normal frame runs them in order; a frame hook
// (rollback play) calls them itself, some more than once per frame. The
// context is the hook's context pointer and is not read here.
void RunLoop_StageFrameStart(void*) {
    const int64_t now = RunLoop_Now();
    g_StepDelta = now - s_prevFrameStart;
    s_prevFrameStart = now;
}

void RunLoop_StageInput(void*) { IO_Update(); }

void RunLoop_StageStep(void*) { Run_Step(); }

void RunLoop_StageDraw(void*) { Run_Draw(); }

void RunLoop_StageFrameEnd(void*) {
    // With the collector off, instances are not its roots: nothing to collect.
    if (g_PendingRoom == -1 && GC_IsEnabled() && g_pRootContainer) GC_Collect(-1);
}

bool RunLoop_StageRoomChange(void*) { return Run_ActOnPendingRoom(); }

void DoAStep() {
    void* ctx = Run_GetFrameHookContext();
    if (RunFrameHook hook = Run_GetFrameHook()) {
        // The hook runs the stages itself and never the queued game load.
        hook(ctx);
        return;
    }
    RunLoop_StageFrameStart(ctx);
    // A game load queued during the last frame happens here, before input.
    if (Command_LoadPending()) Command_LoadGame();
    RunLoop_StageInput(ctx);
    RunLoop_StageStep(ctx);
    RunLoop_StageDraw(ctx);
    RunLoop_StageFrameEnd(ctx);
}

namespace {

CObject* SvcObjectFind(int32_t i) { return Object_Get(i); }
int32_t SvcObjectIndex(const CObject* o) { return o->m_index; }
uint32_t SvcObjectFlags(const CObject* o) { return o->m_flags; }
int32_t SvcObjectSprite(const CObject* o) { return o->m_spriteIndex; }
int32_t SvcObjectMask(const CObject* o) { return o->m_maskIndex; }
int32_t SvcObjectDepth(const CObject* o) { return o->m_depth; }
CObject* SvcObjectParent(const CObject* o) { return o->m_pParent; }
const char* SvcObjectName(const CObject* o) { return o->m_pName; }
bool SvcObjectPhysics(const CObject* o) { return o->m_usesPhysics; }
void SvcObjectAdd(CObject* o, CInstance* i) { o->AddInstance(i); }
void SvcObjectRemove(CObject* o, CInstance* i) { o->RemoveInstance(i); }
void* SvcFirstNode(CObject* o) { return o->m_instancesRecursive.head; }
void* SvcNextNode(void* n) { return static_cast<ObjectInstanceNode*>(n)->next; }
CInstance* SvcNodeInstance(void* n) { return static_cast<ObjectInstanceNode*>(n)->inst; }

void RoomPerformEvent(CInstance* inst, int32_t type, int32_t subtype) { RunEvent_Perform(inst, inst, type, subtype); }
int32_t PendingRoomHook() { return g_PendingRoom; }
void SetPendingRoomHook(int32_t r) { g_PendingRoom = r; }

}  // namespace

void Run_InstallLoopHooks() {
    RunLoopHooks& loop = g_RunLoopHooks;
    loop.now = RunLoop_Now;
    loop.targetRate = RunLoop_TargetRate;
    loop.stageFrameStart = RunLoop_StageFrameStart;
    loop.stageInput = RunLoop_StageInput;
    loop.stageStep = RunLoop_StageStep;
    loop.stageDraw = RunLoop_StageDraw;
    loop.stageFrameEnd = RunLoop_StageFrameEnd;
    loop.stageRoomChange = RunLoop_StageRoomChange;
    loop.switchRoom = RunRoom_Switch;
    loop.asyncOther = RunStep_AsyncOther;
    loop.broadcastOther = RunStep_BroadcastOther;
    loop.queueMethodCall = RunStep_QueueMethodCall;
    loop.createInstanceDepth = RunCommand_CreateInstanceDepth;
    loop.createInstanceLayer = RunCommand_CreateInstanceLayer;
    loop.createInstanceLayerByName = RunCommand_CreateInstanceLayerByName;
    loop.destroy = RunCommand_Destroy;
    loop.destroyAtPosition = RunCommand_DestroyAtPosition;
    loop.changeInstance = RunCommand_ChangeInstance;
    loop.changeAtPosition = RunCommand_ChangeAtPosition;
    loop.gotoRoom = RunCommand_GotoRoom;
    loop.gotoPreviousRoom = RunCommand_GotoPreviousRoom;
    loop.gotoNextRoom = RunCommand_GotoNextRoom;
    loop.restartRoom = RunCommand_RestartRoom;
    loop.endGame = RunCommand_EndGame;
    loop.restartGame = RunCommand_RestartGame;
    g_EventDispatchHooks.perform = RunEvent_Perform;
    g_EventDispatchHooks.performAsObject = RunEvent_PerformAsObject;
    g_EventDispatchHooks.performAll = RunEvent_PerformAll;
    g_EventDispatchHooks.performOn = RunEvent_PerformOn;
    g_SaveGameHooks.save = RunSave_Write;
    g_SaveGameHooks.saveFile = RunSave_WriteFile;
    g_SaveGameHooks.queueLoadBuffer = RunSave_QueueLoadBuffer;
    g_SaveGameHooks.queueLoadFile = RunSave_QueueLoadFile;
}

void Run_InstallServices() {
    // The loop's services that the floors below call through src/game.
    Run_InstallLoopHooks();
    // Object definitions answer the instance services until the object
    // module fills its own entries.
    InstanceServices& s = g_InstanceServices;
    if (!s.objectFind) s.objectFind = SvcObjectFind;
    if (!s.objectIndex) s.objectIndex = SvcObjectIndex;
    if (!s.objectFlags) s.objectFlags = SvcObjectFlags;
    if (!s.objectSprite) s.objectSprite = SvcObjectSprite;
    if (!s.objectMask) s.objectMask = SvcObjectMask;
    if (!s.objectDepth) s.objectDepth = SvcObjectDepth;
    if (!s.objectParent) s.objectParent = SvcObjectParent;
    if (!s.objectName) s.objectName = SvcObjectName;
    if (!s.objectUsesPhysics) s.objectUsesPhysics = SvcObjectPhysics;
    if (!s.objectAddInstance) s.objectAddInstance = SvcObjectAdd;
    if (!s.objectRemoveInstance) s.objectRemoveInstance = SvcObjectRemove;
    // Boxes are recomputed by the collision code's own routine.
    if (!s.computeBoundingBox) s.computeBoundingBox = Compute_BoundingBox;
    if (!s.objectFirstNode) {
        s.objectFirstNode = SvcFirstNode;
        s.objectNextNode = SvcNextNode;
        s.nodeInstance = SvcNodeInstance;
    }
    g_RoomServices.performEvent = RoomPerformEvent;
    g_RoomServices.commandDestroy = RunCommand_Destroy;
    g_RoomServices.rollbackFrame = Run_GetRollbackFrame;
    g_RoomServices.objectExists = Object_Exists;
    g_RoomServices.confirmedFrame = Run_GetConfirmedFrame;
    g_RoomServices.managedGuardReason = ManagedObjectLock_GuardReason;
    g_pfnTimeLinePendingRoom = PendingRoomHook;
    g_VMErrorHost.setPendingRoom = SetPendingRoomHook;
    // Reports name the event the dispatcher, a timeline moment or the room's
    // creation code set up (each puts the outer one back when it ends).
    g_VMErrorHost.location = [](VMErrorLocation* where) {
        if (event_type == -1) return;  // no event running: the VM's own location
        where->eventObject = event_object;
        where->eventType = event_type;
        where->eventNumber = event_number;
    };
    g_RunnerHooks.mainLoopTick = [] { RunLoop_Tick(); };
    g_RunnerHooks.runStart = Run_Start;
    g_RunnerHooks.runEndGame = RunLoop_EndGame;
    g_RunnerHooks.freeRunState = RunLoop_FreeRunState;
    g_RunnerHooks.pendingRoom = PendingRoomHook;
    Run_InstallRoomServices();
}
