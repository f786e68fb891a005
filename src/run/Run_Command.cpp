// Instance and room commands: creation, destruction, object change, and the
// requests to change room, end or restart the game (acted on between frames).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "vm/JS_Object.h"
#include "core/ObjectBase.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "instance/Instance_Services.h"
#include "room/Room_Layers.h"
#include "room/Room_Class.h"
#include "room/Room_Main.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "vm/Code_Main.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/Variable_Access.h"
#include "run/Run_Loop.h"

namespace {

// Set by FinishCreate only after the create event has returned, so an instance still running its
// pre-create or create event does not carry it yet.
constexpr uint32_t kFlagCreated = 0x4;

// The common tail of the four creation commands; a null instance passes straight through. The
// order fixes who wins: pre-create sets the defaults, the struct overwrites them, and the create
// event sees the result. With hp = 10 from pre-create and hp = 25 in the struct, the create event
// reads 25.
CInstance* FinishCreate(CInstance* inst, CInstance* owner, RValue* vars) {
    if (!inst) return nullptr;
    if (owner) {
        // Ownership has a flag of its own: the sequence bits (in a sequence,
        // placed by a track) stay what the sequence evaluation makes them.
        inst->m_Instflags |= INSTFLAG_OWNED;
        inst->owner = owner;
        // The instance now refers to another collected object, and the collector has to hear of a
        // reference stored this way.
        GC_WriteBarrier(inst, owner);
    }
    // While a room change is pending, an instance that is not persistent, in a room that is not
    // either, gets neither this event nor create. It still receives the struct's members and the
    // created flag, and is returned to the caller.
    RunEvent_Perform(inst, inst, ev_precreate, 0);
    if (vars) Command_ApplyCreateStruct(inst, vars);
    RunEvent_Perform(inst, inst, ev_create, 0);
    inst->m_Instflags |= kFlagCreated;
    return inst;
}

// Answers false after raising, so that when the error returns the caller gives back null instead
// of adding an instance of an unknown object.
bool CheckObject(int32_t object) {
    if (Object_Exists(object)) return true;
    Error_Raise("Creating instance for non-existing object: %d", object);
    return false;
}

}  // namespace

CInstance* Command_CreateInstance(int32_t object, float x, float y) {
    if (!g_CurrentRoom || !CheckObject(object)) return nullptr;
    return FinishCreate(g_CurrentRoom->AddInstance(object, x, y), nullptr, nullptr);
}

CInstance* RunCommand_CreateInstanceDepth(int32_t object, int32_t depth, CInstance* owner, RValue* vars, float x,
                                       float y) {
    if (!g_CurrentRoom || !CheckObject(object)) return nullptr;
    return FinishCreate(g_CurrentRoom->AddInstanceAtDepth(depth, object, x, y), owner, vars);
}

namespace {

// One member of a creation struct written into the instance. A script
// method bound to the struct follows its members to the new instance: the
// instance gets its own copy bound to itself, and the struct's method is
// rebound to the instance too.
void ApplyMember(CInstance* inst, ZQObjectBase* s, int32_t id, RValue* v) {
    // An unset member is passed over, so the instance keeps whatever value pre-create gave it.
    if (!v || v->Kind() == VALUE_UNSET) return;
    RValue copy;
    CScriptRef* method = v->Kind() == VALUE_OBJECT && v->pObj && v->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF
                             ? static_cast<CScriptRef*>(v->pObj)
                             : nullptr;
    // Only a script or code method bound to this very struct is rebound. One bound to some other
    // object, or to nothing, takes the plain copy below and keeps its own self.
    if (method && (method->m_callScript || method->m_callCode) && method->m_boundSelf.Kind() == VALUE_OBJECT &&
        method->m_boundSelf.pObj == s) {
        JS_CopyMethod(&copy, method, inst);
        RValue_Release(&method->m_boundSelf);
        RValue_InitObject(&method->m_boundSelf, inst);
        GC_WriteBarrier(method, inst);
    } else {
        RValue_Copy(&copy, v);
    }
    Variable_SetValue(inst, id, (int32_t)kVarNoIndex, &copy);
    RValue_Release(&copy);
}

}  // namespace

void Command_ApplyCreateStruct(CInstance* inst, RValue* vars) {
    if (!inst || !vars || vars->Kind() != VALUE_OBJECT || !vars->pObj) return;
    ZQObjectBase* s = vars->pObj;
    // Rebinding a method releases its reference to the struct while the loops below still read the
    // struct's members, so the struct is held for the whole call.
    GCRootScope root(s);
    for (uint32_t slot = 0; slot < s->m_slotCount; slot++) ApplyMember(inst, s, (int32_t)slot, s->SlotCell((int32_t)slot));
    // Named members live in the property map: applied in id order, so the
    // order does not depend on the map's layout.
    if (!s->m_properties) return;
    // Gathered first and written afterwards, so the map is not being walked while members are set.
    // Entries met as 12, 5, 9 are applied as 5, 9, 12.
    std::vector<std::pair<int32_t, RValue*>> members;
    members.reserve((size_t)s->m_properties->Count());
    s->m_properties->ForEach([&](PropertyMap::Entry& e) { members.emplace_back(e.key, e.value); });
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& m : members) ApplyMember(inst, s, m.first, m.second);
}

// Runs the events and marks the instance, but neither unlinks nor frees it here. Callers walking a
// room list can therefore still hold the pointer afterwards.
void RunCommand_Destroy(CInstance* inst) {
    if (!inst) return;
    // Written out rather than IsInstanceObject (here and when changing an
    // instance): through the helper the compiler moves the error path into
    // line.
    if (inst->m_objectKind != OBJECT_KIND_INSTANCE) {
        Error_Raise("not an instance");
        return;
    }
    if (inst->m_Instflags & INSTFLAG_CLEANUP_DONE) return;
    // Set before the events run: a destroy event that destroys its own instance again returns at
    // the test above instead of recursing, and the instance is counted once.
    inst->m_Instflags |= INSTFLAG_CLEANUP_DONE;
    RunEvent_Perform(inst, inst, ev_destroy, 0);
    RunEvent_Perform(inst, inst, ev_cleanup, 0);
    // Comes after both events, so their code still runs on an instance not yet marked destroyed.
    inst->m_Instflags |= INSTFLAG_DESTROYED;
    g_DestroyedInstanceCount++;
    // Read after the events, so the list reported as changed is the one matching the instance's
    // state now, even if a handler deactivated it.
    if (inst->m_Instflags & INSTFLAG_DEACTIVATED) g_DeactivatedListChanged = true;
    else g_ActiveListChanged = true;
}

void RunCommand_ChangeInstance(CInstance* inst, int32_t object, bool events) {
    if (!Object_Exists(object)) {
        Error_Raise("Asking to change into non-existing object: %d", object);
        return;
    }
    if (!inst || inst->i_objectindex == object) return;
    if (inst->m_objectKind != OBJECT_KIND_INSTANCE) {
        Error_Raise("not an instance");
        return;
    }
    // An instance already being destroyed has had these two events started, so they are not run a
    // second time; the new object's pre-create and create still follow.
    if (events && !(inst->m_Instflags & INSTFLAG_CLEANUP_DONE)) {
        RunEvent_Perform(inst, inst, ev_destroy, 0);
        RunEvent_Perform(inst, inst, ev_cleanup, 0);
    }
    // Has to stand between the two pairs of events: handlers are looked up through the instance's
    // object index, so the old object answers destroy and cleanup, and the new one pre-create and
    // create.
    inst->ChangeObject(object);
    if (events) {
        RunEvent_Perform(inst, inst, ev_precreate, 0);
        RunEvent_Perform(inst, inst, ev_create, 0);
    }
}

// Only records the request. A later one replaces an earlier one, so asking for room 3 and then
// room 5 leaves 5 pending, but an ending game cannot be turned back into a room change.
void RunCommand_GotoRoom(int32_t index) {
    if (g_PendingRoom == kRoomEndGame || g_PendingRoom == kRoomErrorEnd) {
        g_pConsole->Output("Unable to change room when exiting the game\n");
        return;
    }
    g_PendingRoom = index;
    g_RunState.transitionKind = 0;
    if (!Room_Exists(index)) {
        Error_Raise("Unexisting room number: %d", index);
        g_PendingRoom = kRoomErrorEnd;
    }
}

void RunCommand_GotoPreviousRoom() {
    if (g_CurrentRoomIndex == Room_First()) {
        Error_Raise("Moving to previous room before the first room.");
        g_PendingRoom = kRoomErrorEnd;
        return;
    }
    RunCommand_GotoRoom(Room_Previous(g_CurrentRoomIndex));
}

void RunCommand_GotoNextRoom() {
    if (g_CurrentRoomIndex == Room_Last()) {
        Error_Raise("Moving to next room after the last room.");
        g_PendingRoom = kRoomErrorEnd;
        return;
    }
    RunCommand_GotoRoom(Room_Next(g_CurrentRoomIndex));
}

void RunCommand_RestartRoom() { RunCommand_GotoRoom(g_CurrentRoomIndex); }

namespace {
bool s_gameEndCodesUsed = false;
}


void Run_TellDebugger(const char* format, ...) {
    if (!g_DebuggerNoticeSink || !g_GameForm.version2 || g_GameForm.header.debuggerDisabled) return;
    // Longer notices are cut to 511 characters and the closing zero.
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g_DebuggerNoticeSink(2, text);
}

void RunCommand_EndGame() {
    // A game held by the debugger at a break does not end under it.
    if (g_DebuggerPause) return;
    g_RunState.gameEndInProgress = true;
    if (!s_gameEndCodesUsed) {
        s_gameEndCodesUsed = true;  // a second game end runs nothing
        CInstance* g = reinterpret_cast<CInstance*>(g_pGlobalObject);
        for (int32_t index : g_GameForm.gameEndCodes) {
            std::unique_ptr<CCode> code(new CCode(index, 0));
            VM_Guarded([&] { Code_RunDiscard(g, g, code.get()); });
        }
    }
    g_RunState.gameEndInProgress = false;
    // Written after the game-end codes have run, so this request does not itself make the
    // pending-room rule hold back events those codes trigger.
    g_PendingRoom = kRoomEndGame;
}

void Command_ResetGameEndCodes() { s_gameEndCodesUsed = false; }

void RunCommand_RestartGame() {
    g_PendingRoom = kRoomRestartGame;
    Run_TellDebugger("Game restarted");
}

CInstance* RunCommand_CreateInstanceLayer(int32_t object, int32_t layerId, CInstance* owner, RValue* vars, float x,
                                       float y) {
    if (!g_CurrentRoom || !CheckObject(object)) return nullptr;
    CLayer* layer = CLayerManager::GetLayerFromID(g_CurrentRoom, layerId);
    if (!layer) {
        g_pConsole->Output("Specified layer does not exist\n");
        return nullptr;
    }
    return FinishCreate(g_CurrentRoom->AddInstanceOnLayer(layer, object, x, y), owner, vars);
}

CInstance* RunCommand_CreateInstanceLayerByName(int32_t object, const char* layerName, CInstance* owner, RValue* vars,
                                             float x, float y) {
    if (!g_CurrentRoom || !CheckObject(object)) return nullptr;
    // A null name counts as a layer that was not found, and the message shows it as an empty name.
    CLayer* layer = layerName ? CLayerManager::GetLayerFromName(g_CurrentRoom, layerName) : nullptr;
    if (!layer) {
        Error_Raise("instance_create_layer :: specified layer \"%s\" does not exist", layerName ? layerName : "");
        return nullptr;
    }
    return FinishCreate(g_CurrentRoom->AddInstanceOnLayer(layer, object, x, y), owner, vars);
}

void RunCommand_DestroyAtPosition(float x, float y) {
    if (!g_CurrentRoom) return;
    for (CInstance* i = g_CurrentRoom->activeList.first; i;) {
        // Taken before the destroy, whose event code may change the list around this instance.
        CInstance* next = i->roomNext;
        if (!i->IsSkipped() && Instance_CollisionPoint(i, true, x, y)) RunCommand_Destroy(i);
        i = next;
    }
}

void RunCommand_ChangeAtPosition(int32_t object, bool events, float x, float y) {
    if (!g_CurrentRoom) return;
    for (CInstance* i = g_CurrentRoom->activeList.first; i;) {
        CInstance* next = i->roomNext;
        if (!i->IsSkipped() && Instance_CollisionPoint(i, true, x, y)) RunCommand_ChangeInstance(i, object, events);
        i = next;
    }
}

void Command_SetSprite(CInstance* inst, int32_t sprite) {
    if (!inst) return;
    // Until the sprite service is installed every index counts as non-existing, so the error is
    // raised and the sprite stays as it was.
    if (g_InstanceServices.spriteExists && g_InstanceServices.spriteExists(sprite)) inst->SetSpriteIndex(sprite);
    else Error_Raise("Setting instance to non-existing sprite: %d", sprite);
}
