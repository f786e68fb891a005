// Rooms starting, ending and switching; the game beginning and ending.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/RValue.h"
#include "core/Console.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ProcessEnd.h"
#include "core/ValueText.h"
#include "graphics/Camera.h"
#include "graphics/Graphics_Draw.h"
#include "input/IO_Main.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "game/Event.h"
#include "game/Kestrelon.h"
#include "game/Object_Class.h"
#include "game/Option_Main.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "vm/Code_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/Variable_Global.h"
#include "run/Run_Loop.h"

namespace {

constexpr uint32_t kFlagCreated = 0x4;
constexpr uint32_t kFlagNewlyJoined = 0x8;
constexpr uint32_t kFlagBroughtIn = 0x100;

struct Carried {
    CInstance* inst;
    char* layerName;
};
std::vector<Carried> s_carried;

void ClearCarried() {
    for (Carried& c : s_carried) KN_FREE(c.layerName);
    s_carried.clear();
}

bool IsCarried(int32_t id) {
    for (const Carried& c : s_carried)
        if (c.inst && c.inst->i_id == id) return true;
    return false;
}

void ForEachCarried(void (*fn)(CInstance*, void*), void* ctx) {
    for (const Carried& c : s_carried)
        if (c.inst) fn(c.inst, ctx);
}

void RemoveDestroyed() {
    if (g_CurrentRoom) g_CurrentRoom->RemoveDestroyedInstances(false);
}

// Brings the previous room's persistent instances into the current room.
void JoinCarried(CRoom* room) {
    for (Carried& c : s_carried) {
        CInstance* inst = c.inst;
        if (!inst) continue;
        CLayer* layer = nullptr;
        if (c.layerName) {
            layer = CLayerManager::GetLayerFromName(room, c.layerName);
            if (!layer) layer = CLayerManager::AddLayer(room, Real_TruncateToInt32(inst->i_depth), c.layerName);
        }
        if (inst->object) inst->object->AddInstance(inst);
        inst->m_Instflags |= kFlagNewlyJoined;
        inst->RebuildPhysicsBody();
        // At the head of the active list, as the room's own instances follow.
        room->activeList.Prepend(inst);
        InstanceMap_Insert(inst);
        inst->m_Instflags &= ~INSTFLAG_ON_LAYER;
        inst->layer = -1;
        if (layer) CLayerManager::AddInstanceToLayer(room, layer, inst);
        else CLayerManager::AddInstance(room, inst);
        inst->m_Instflags &= ~INSTFLAG_IN_TREE;
        inst->m_Instflags |= kFlagBroughtIn;
    }
    ClearCarried();
}

// Creation or pre-creation code of a room instance, run as that instance.
void RunInstanceCode(CInstance* inst, CCode* code) {
    if (code) VM_Guarded([&] { Code_RunDiscard(inst, inst, code); });
}

void RunRoomCreationCode(CRoom* room) {
    if (!room->creationCode) return;
    const int32_t o = event_object, t = event_type, n = event_number;
    event_object = -1;
    event_type = -2;
    event_number = -1;
    // Room as large as either variable table, so any of its ids has a slot.
    const uint32_t slots = std::max<uint32_t>(RValue_GetStructSlotCount(), uint32_t(std::max(0, Variable_Global_GetCount())));
    ZQObjectBase* self = ZQObjectBase_Alloc(slots, VALUE_UNSET, OBJECT_KIND_DEFAULT, true);
    GCRootScope root(self);
    struct RestoreEvent {
        int32_t o, t, n;
        const char* roomName;
        ~RestoreEvent() {
            event_object = o, event_type = t, event_number = n;
            g_ErrorLocation.roomName = roomName;
        }
    } restore{o, t, n, g_ErrorLocation.roomName};
    g_ErrorLocation.roomName = room->name ? room->name : Room_GetName(g_CurrentRoomIndex);
    VM_Guarded([&] {
        Code_RunDiscard(reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(self), room->creationCode);
    });
}

}  // namespace

void Run_InstallRoomServices() {
    g_RoomServices.isCarriedPersistent = IsCarried;
    // Carried instances are out of the room's lists before its teardown, so
    // the teardown has nothing of theirs to visit.
    (void)ForEachCarried;
}

void StartRoom(int32_t index, bool first) {
    g_PendingRoom = -1;
    if (first) IO_Clear();
    if (!Room_Exists(index)) {
        // A room order naming no room: nothing to run rather than a wild slot.
        g_pConsole->Output("Unexisting room number: %d\n", index);
        g_CurrentRoom = nullptr;
        g_PendingRoom = kRoomErrorEnd;
        g_ExitCode = 1;
        return;
    }
    g_CurrentRoomIndex = index;
    if (g_ParticleRoomHooks.beforeRoom) g_ParticleRoomHooks.beforeRoom();
    // A persistent room left earlier (or restored by a load) is resumed from
    // its kept copy; otherwise a fresh copy of the template starts.
    bool kept = false;
    CRoom* room = Room_MakeRunning(index, &kept);
    if (!room) {
        g_CurrentRoom = nullptr;
        return;
    }
    g_CurrentRoom = room;
    // The views' cameras answer from here on (fixed slots, script instance).
    if (Camera_Mode()) g_CameraManager.RoomStart();
    if (g_ParticleRoomHooks.roomStart) g_ParticleRoomHooks.roomStart();
    // The drawing size follows the room (or its views' ports): the
    // application surface made for it maps 1:1 onto a window of that size.
    Room_SetDeviceSizeFromViews();
    const bool isNew = !kept;
    if (!isNew) {
        for (CInstance* i = room->activeList.first; i; i = i->roomNext) {
            if (i->object) i->object->AddInstance(i);
            i->RebuildPhysicsBody();
            InstanceMap_Insert(i);
            i->m_Instflags &= ~INSTFLAG_IN_TREE;
        }
        for (CInstance* i = room->deactivatedList.first; i; i = i->roomNext) {
            i->RebuildPhysicsBody();
            i->m_Instflags &= ~INSTFLAG_IN_TREE;
        }
    }
    JoinCarried(room);
    if (g_RoomServices.collisionRebuildTree) g_RoomServices.collisionRebuildTree(1);
    if (isNew) {
        IntArray ids = room->createdIds;
        room->createdIds = IntArray{};
        for (int32_t k = 0; k < ids.count; k++) {
            CInstance* inst = InstanceMap_Find(ids.data[k]);
            if (!inst) continue;
            if (inst->m_Instflags & kFlagBroughtIn) {
                inst->m_Instflags &= ~kFlagBroughtIn;
                continue;
            }
            if (inst->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING)) continue;
            RunEvent_Perform(inst, inst, ev_precreate, 0);
            RunInstanceCode(inst, inst->preCreateCode);
            RunEvent_Perform(inst, inst, ev_create, 0);
            RunInstanceCode(inst, inst->creationCode);
            inst->m_Instflags |= kFlagCreated;
        }
        ids.Free();
    }
    UpdateActiveLists();
    RemoveDestroyed();
    if (first) {
        RunEvent_PerformAll(ev_other, 2);
        UpdateActiveLists();
        RemoveDestroyed();
    }
    if (isNew) RunRoomCreationCode(room);
    RunEvent_PerformAll(ev_other, 4);
    UpdateActiveLists();
    RemoveDestroyed();
    if (g_pfnLayerEffectsRoomEvent) g_pfnLayerEffectsRoomEvent("room_start");
    g_RoomStarted = true;
}

void EndRoom(bool gameEnds) {
    CRoom* room = g_CurrentRoom;
    if (!room) return;
    // A persistent room keeps its view cameras for its next visit; the
    // other rooms' copies go with the room.
    for (RoomView* v : room->views)
        if (CCamera* c = v && v->cameraId != -1 ? g_CameraManager.GetCamera(v->cameraId) : nullptr)
            c->kept = room->persistent;
    if (Camera_Mode()) g_CameraManager.RoomEnd();
    UpdateActiveLists();
    RemoveDestroyed();
    const int32_t saved = g_PendingRoom;
    g_PendingRoom = -1;
    if (g_pfnLayerEffectsRoomEvent) g_pfnLayerEffectsRoomEvent("room_end");
    RunEvent_PerformAll(ev_other, 5);
    UpdateActiveLists();
    RemoveDestroyed();
    if (gameEnds) {
        RunEvent_PerformAll(ev_other, 3);
        for (CInstance* i = room->activeList.first; i;) {
            CInstance* next = i->roomNext;
            if (i->m_Instflags & INSTFLAG_PERSISTENT) RunEvent_Perform(i, i, ev_cleanup, 0);
            i = next;
        }
        UpdateActiveLists();
        RemoveDestroyed();
    }
    g_PendingRoom = saved;
    if (g_ParticleRoomHooks.roomEnd) g_ParticleRoomHooks.roomEnd();
    room->ApplyActivationChanges();
    g_PendingActivationChanges.Clear();
    ClearCarried();
    s_carried.reserve(10);
    for (CInstance* i = room->activeList.first; i; i = i->roomNext) {
        if ((i->m_Instflags & 0x100043u) != INSTFLAG_PERSISTENT) continue;
        char* name = nullptr;
        if (CLayer* l = CLayerManager::GetLayerFromID(room, i->layer))
            if (!l->m_dynamic && l->m_pName) name = String_Duplicate(l->m_pName);
        s_carried.push_back({i, name});
    }
    // Carried instances leave the room without being destroyed; they stay
    // collector roots while they wait for the next room.
    for (Carried& c : s_carried) {
        CInstance* i = c.inst;
        CLayerManager::RemoveInstance(room, i);
        if (InstanceMap_Find(i->i_id) == i) InstanceMap_Remove(i->i_id);
        room->activeList.Unlink(i);
        i->roomNext = i->roomPrev = nullptr;
        if (i->object) i->object->RemoveInstance(i);
    }
    UpdateActiveLists();
    room->RemoveDestroyedInstances(true);
    g_ActiveListChanged = g_DeactivatedListChanged = true;
    if (room->persistent) {
        for (CInstance* i = room->activeList.first; i; i = i->roomNext) {
            if (i->IsSkipped()) continue;
            if (i->object) i->object->RemoveInstance(i);
            InstanceMap_Remove(i->i_id);
        }
        // Stored as its room's kept copy: the one place a left persistent
        // room lives, so that saves, loads and layer targets all see it.
        g_CurrentRoom = nullptr;
        Room_SetPersistentCopy(g_CurrentRoomIndex, room);
    } else {
        room->Teardown();
        delete room;
        g_CurrentRoom = nullptr;
    }
    g_PendingActivationChanges.Clear();
}

void RunRoom_Switch(int32_t index) {
    const char* to = Room_GetName(index);
    const char* from = Room_GetName(g_CurrentRoomIndex);
    Run_TellDebugger("Room switch from %s to %s", from ? from : "", to ? to : "");
    MemoryManager::TraceEvent("RunRoom_Switch to %s", to ? to : "");
    EndRoom(false);
    StartRoom(index, false);
}

void Game_Prepare() {
    if (g_GameForm.version2) {
        // Drawing starts in the reset colour: white, or the game's own.
        GR_SetColour(g_GameOptions.drawColour & 0xFFFFFF);
        g_GameSpeed = g_GameForm.header.gameSpeed;
    }
    g_RunState.score = 0;
    g_RunState.lives = -1;
    g_RunState.cursorSprite = -1;
    g_DrawCounter = 0;
    g_RunState.transitionKind = 0;
}


void Run_BeginGame() {
    if (g_BeginGameHooks.effectsInit) g_BeginGameHooks.effectsInit();
    g_pConsole->Output("Done g_EffectsManager.Init()\n");
    if (g_BeginGameHooks.renderStateReset) g_BeginGameHooks.renderStateReset();
    g_pConsole->Output("Done RenderStateManager\n");
    Object_BuildEventLists();
    g_pConsole->Output("Done ObjectLists\n");
    if (g_BeginGameHooks.extensionsInit && !g_BeginGameHooks.extensionsInit()) return;
    g_pConsole->Output("Done Extension_Initialize\n");
    if (!s_carried.empty()) {
        g_pConsole->Output("Doing Persistent Instances\n");
        Run_FreePersistentInstances();
        g_pConsole->Output("Done Persistent Instances\n");
    }
    if (g_PendingRoom == kRoomEndGame || g_PendingRoom == kRoomErrorEnd) {
        if (g_PendingRoom == kRoomErrorEnd) g_ExitCode = 1;
        g_pConsole->Output("Game ended before loading first room\n");
        Run_GameRunning = false;
        return;
    }
    if (g_PendingRoom == -1 || g_PendingRoom == kRoomRestartGame) g_PendingRoom = Room_First();
    g_pConsole->Output("About to startroom\n");
    StartRoom(g_PendingRoom, true);
    if (g_PendingRoom >= 0) RunRoom_Switch(g_PendingRoom);
}

void RunLoop_EndGame() {
    try {
        EndRoom(true);
    } catch (ZQKNLException&) {
    }
    // A room end cut short by an error leaves the room current.
    if (CRoom* r = g_CurrentRoom) {
        if (r->persistent) r->Teardown();
        delete r;
        g_CurrentRoom = nullptr;
    }
    // The kept persistent rooms still hold their instances; the game that
    // begins next starts every room afresh.
    for (int32_t i = 0; i < Room_Count(); i++) {
        CRoom* r = Room_GetPersistentCopy(i);
        if (!r) continue;
        g_CurrentRoom = r;
        Room_SetPersistentCopy(i, nullptr);
    }
    g_CurrentRoom = nullptr;
    g_CurrentRoomIndex = -1;
}

void Run_FreePersistentInstances() {
    for (Carried& c : s_carried) {
        if (!c.inst) continue;
        if (GC_IsEnabled()) {
            c.inst->Detach();
            GC_RemoveRoot(c.inst);
        } else {
            delete c.inst;
        }
    }
    ClearCarried();
}
