// The rollback frame driver, players, session listener and events. Only
// single-player and sync-test sessions are made (the library's local back
// ends); the whole game runs on the main thread inside the frame hook.
#include "rollback/Rollback_Runner.h"

#include <cstring>

#include "core/Prefault.h"
#include "builtins/Function_Instance.h"
#include "builtins/Function_MathNumeric.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/IBuffer.h"
#include "instance/Instance.h"
#include "sprite/Instance_Rollback.h"
#include "core/Timing.h"
#include "rollback/Rollback_Input.h"
#include "rollback/Rollback_RefWalker.h"
#include "rollback/Rollback_State.h"
#include "rollback/Rollback_StateDiff.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "game/Kestrelon.h"
#include "game/Object_Class.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "vm/Variable_Access.h"

// Drives a rollback session from the run loop's frame hook: Rollback_FrameHook polls the session,
// Rollback_Tick submits the local input and Rollback_AdvanceFrame steps the game and closes the
// frame. The session calls back through KNSessionListener to save, load and advance frames and to
// report events, many of which are passed on to script through RaiseEvent. All of it shares
// g_Rollback. Until kEvRunning sets its running flag, the game steps with managed objects locked.
// The simulation has its own random state, swapped in by Rollback_EnterSimulation and out by
// Rollback_LeaveSimulation, and these calls must stay paired.
KN_STARTUP_WRITTEN RollbackRunner g_Rollback;

namespace {

// The listener is never destroyed: a session that outlives the runner's
// shutdown (a process that exits from inside the library) still gives its
// saved frames back through it during static destruction.
KNSessionListener& s_listener = *new KNSessionListener;
constexpr uint32_t kMember = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
constexpr int32_t kEvOther = 7, kSubStart = 77, kSubSession = 78;

void SetEventParam(ZQObjectBase* obj) {
    RValue_Free(&g_Rollback.eventParam);
    if (obj) {
        RValue_InitObject(&g_Rollback.eventParam, obj);
        // The root keeps the struct from being collected while script can still read it;
        // DropEventParam takes the root away.
        GC_AddRoot(obj);
    }
}

// Undoes SetEventParam. The root is removed first, while the value still holds the pointer, and
// the value is freed after that.
void DropEventParam() {
    if (g_Rollback.eventParam.Kind() == VALUE_OBJECT && g_Rollback.eventParam.pObj)
        GC_RemoveRoot(g_Rollback.eventParam.pObj);
    RValue_Free(&g_Rollback.eventParam);
}

ZQObjectBase* NewEventStruct() {
    RValue v;
    RValue_InitStruct(&v);
    ZQObjectBase* o = v.pObj;
    return o;
}

// An event's struct is kept after its handlers return and is dropped when the next event is raised
// or the runner resets or shuts down. The handlers run inside this call, so a caller must expect
// that a room change or a leave has been requested by the time it returns.
void RaiseEvent(int64_t id, int32_t subtype, ZQObjectBase* param) {
    DropEventParam();
    g_Rollback.eventId = id;
    SetEventParam(param);
    PerformEventAll(kEvOther, subtype);
}

// Sent with event id 0 under its own subtype. Rollback_Tick passes first as true once per game,
// and Rollback_AdvanceFrame passes false after each room change.
void RaiseStartEvent(bool first, bool late) {
    ZQObjectBase* s = NewEventStruct();
    s->AddReal("num_players", g_Rollback.numPlayers, kMember);
    s->AddReal("player_id", g_Rollback.localPlayer, kMember);
    s->AddBool("first_start", first, kMember);
    s->AddBool("late_join", late, kMember);
    RaiseEvent(0, kSubStart, s);
}

// Stored info comes first. Without it, a single-player or sync-test session gets a made-up name,
// such as "local player 1" for player 1, and in other sessions the missing info is a script error.
std::string PlayerName(int32_t player) {
    auto it = g_Rollback.info.find(player);
    if (it != g_Rollback.info.end()) return it->second.name;
    if (g_Rollback.numPlayers == 1 || g_Rollback.kind == kRbSyncTest) return "local player " + std::to_string(player);
    Error_Raise("Failed to get user info for player_id %d.", player);
    return "";
}

// An empty playersLayer stands for the layer named "Instances". The result is null when there is
// no current room or no such layer, so callers must test it.
CLayer* PlayersLayer() {
    CLayer* l = g_CurrentRoom ? CLayerManager::GetLayerFromName(
                                    g_CurrentRoom, g_Rollback.playersLayer.empty() ? "Instances"
                                                                                   : g_Rollback.playersLayer.c_str())
                              : nullptr;
    if (!l)
        Error_Raise("Could not get the layer to create players. You should pass layer name to the "
                    "rollback_define_player function or create Instances layer.");
    return l;
}

void CreatePlayerObject(CLayer* layer, int32_t player) {
    g_pConsole->Output("Creating player object for player %d.\n", player);
    // With no player object chosen, the players entry is left as it is. While it holds -1, a later
    // disconnect has no instance to destroy.
    if (g_Rollback.playerObject == -1) {
        g_pConsole->Output(
            "If player objects are created manually, make sure they are managed or multiplayer may not work "
            "correctly.\n");
        return;
    }
    if (!Object_Exists(g_Rollback.playerObject)) {
        g_pConsole->Output("Could not find the provided player object: %d.\n", g_Rollback.playerObject);
        return;
    }
    CInstance* inst = g_CurrentRoom->AddInstanceOnLayer(layer, g_Rollback.playerObject, 0, 0);
    if (!inst) return;
    if (!(inst->m_Instflags & INSTFLAG_MANAGED)) Error_Raise("Player objects must be managed when running multiplayer games.");
    // Replaces the -1 that stands for a player without an object; kEvDisconnected uses this id to
    // destroy the instance.
    g_Rollback.players[player] = inst->i_id;
    const PlayerInfo* pi = nullptr;
    auto it = g_Rollback.info.find(player);
    if (it != g_Rollback.info.end()) pi = &it->second;
    inst->AddString("player_name", PlayerName(player).c_str(), kMember);
    inst->AddReal("player_id", player, kMember);
    inst->AddBool("player_local", player == g_Rollback.localPlayer, kMember);
    inst->AddString("player_avatar_url", pi ? pi->avatarUrl.c_str() : "", kMember);
    inst->AddReal("player_avatar_sprite", pi ? pi->avatarSprite : -1, kMember);
    inst->AddString("player_type", pi && pi->guest ? "Guest" : "User", kMember);
    inst->AddString("player_user_id", pi ? pi->userId.c_str() : "", kMember);
    RValue prefs;
    RValue_InitUndefined(&prefs);
    auto pr = g_Rollback.prefs.find(player);
    // Without a valid record the value stays undefined, so player_prefs exists on the instance in
    // either case.
    if (pr != g_Rollback.prefs.end() && pr->second.valid) PlayerPrefs_Decode(&pr->second, &prefs);
    inst->AddValue("player_prefs", &prefs, kMember);
    RValue_Release(&prefs);
    // The player variables are added before these two events run, so code in the events can
    // already read them.
    Instance_PerformEvent(inst, inst, 14, 0);
    Instance_PerformEvent(inst, inst, 0, 0);
    inst->m_Instflags |= 0x4;
}

}  // namespace

KNSessionListener* Rollback_GetListener() { return &s_listener; }

// ---------------------------------------------------------------------------
// Players

void Rollback_AddPlayerInfo(int32_t player, bool guest) {
    // Makes the entry, or resets an existing one, so a player added again keeps no old user id,
    // picture address or status.
    PlayerInfo& p = g_Rollback.info[player];
    p.name = "player " + std::to_string((unsigned)player);
    p.avatarUrl.clear();
    p.status = "JOINED";
    p.guest = guest;
    p.userId.clear();
    // Players without a picture show a disc in the draw colour.
    p.avatarSprite = Sprite_AddEmpty();
    Sprite_MakePlaceholder(p.avatarSprite);
}

void Rollback_CreatePlayerObjects() {
    g_pConsole->Output("Creating %d player objects in room.\n", (int)g_Rollback.players.size());
    CLayer* layer = PlayersLayer();
    if (!layer) return;
    // The ids are copied first because CreatePlayerObject runs script events, which could change
    // the players map while it is being iterated.
    std::vector<int32_t> ids;
    for (const auto& kv : g_Rollback.players) ids.push_back(kv.first);
    for (int32_t p : ids) CreatePlayerObject(layer, p);
}

void Rollback_CheckReferences() {
    const std::vector<CInstance*> list = RollbackState_CollectManaged();
    // The walker knows the ids of all managed instances, but only persistent ones are checked:
    // they outlive a room change, while the instances they refer to may not. One walker serves the
    // whole loop, so shared structs are visited once.
    RollbackRefWalker w(list);
    for (CInstance* i : list)
        if (i->m_Instflags & INSTFLAG_PERSISTENT) w.CheckInstance(i);
}

void Rollback_GetPlayerInfoStruct(int32_t player, RValue* out) {
    ZQObjectBase* o = ZQObjectBase_Alloc(0, VALUE_UNSET, OBJECT_KIND_DEFAULT, false);
    // The empty struct goes into out before the range check, so the caller has a struct even after
    // the error.
    RValue_InitObject(out, o);
    if (player < 0 || player >= g_Rollback.numPlayers) {
        Error_Raise("Info player_id %d is out of range.", player);
        return;
    }
    const PlayerInfo* pi = nullptr;
    auto it = g_Rollback.info.find(player);
    if (it != g_Rollback.info.end()) pi = &it->second;
    o->AddString("player_name", PlayerName(player).c_str(), kMember);
    o->AddString("player_avatar_url", pi ? pi->avatarUrl.c_str() : "", kMember);
    o->AddReal("player_avatar_sprite", pi ? pi->avatarSprite : -1, kMember);
    o->AddString("player_type", pi && pi->guest ? "Guest" : "User", kMember);
    o->AddString("player_user_id", pi ? pi->userId.c_str() : "", kMember);
}

// Only marks the leave, because it can be called from a session callback or from script in the
// middle of a frame. Destroying the session there would pull it away from under its own call.
// Rollback_FrameHook does the reset when the next frame starts.
void Rollback_RequestLeave() {
    g_Rollback.leaveRequested = true;
    g_Rollback.running = false;
}

void Rollback_ResetGame() {
    RollbackRunner& r = g_Rollback;
    g_pConsole->Output("Resetting the game state\n");
    // The session goes first, since its destruction can still hand saved frames back through the
    // listener. What the game has configured, such as the player object, the layer name and the
    // input delay, is kept for the next session.
    r.session.reset();
    r.playersNeedCreating = true;
    r.numPlayers = 0;
    r.running = r.lateJoin = r.startAnnounced = r.created = r.leaveRequested = r.gameInfoReceived = false;
    r.players.clear();
    r.info.clear();
    r.localPlayer = -1;
    r.simSeed = 0;
    r.holdRoomChange = false;
    r.heldRoom = -1;
    r.kind = kRbNoSession;
    r.usePrefs = false;
    r.currentFrame = 0;
    r.eventId = 0;
    DropEventParam();
    std::memset(&r.localPrefs, 0, sizeof r.localPrefs);
    r.prefs.clear();
    // With the hook gone, Rollback_FrameHook is not called again until a hook is set.
    Run_SetFrameHook(nullptr);
    Run_SetDeferDestroy(false);
}

// A shorter end than Rollback_ResetGame: the session, the event struct and the run loop settings
// go, while the player tables and preferences are left as they are.
void Rollback_Shutdown() {
    RollbackRunner& r = g_Rollback;
    r.session.reset();
    r.running = false;
    r.kind = kRbNoSession;
    DropEventParam();
    Run_SetFrameHook(nullptr);
    Run_SetDeferDestroy(false);
}

// A parameter matches when it begins with key, and the value is the text after its first '='. With
// key "delay", "delay=3" gives "3", while a bare "delay" is passed over and the search goes on.
// Entry 0 is not looked at, and no match gives an empty string.
std::string Rollback_GetLaunchValue(const char* key) {
    const size_t n = std::strlen(key);
    for (size_t i = 1; i < g_RunnerParameters.size(); ++i) {
        const std::string& p = g_RunnerParameters[i];
        if (p.compare(0, n, key) != 0) continue;
        const size_t eq = p.find('=');
        if (eq != std::string::npos) return p.substr(eq + 1);
    }
    return {};
}

// ---------------------------------------------------------------------------
// The frame

void Rollback_EnterSimulation() {
    // The outside generator is put aside and the simulation's own state takes its place. A second
    // call without Rollback_LeaveSimulation in between would overwrite aside with simulation
    // state, and the outside sequence would be lost.
    Random_SaveState(&g_Rollback.aside);
    Random_RestoreState(&g_Rollback.simRandom);
    g_RandomSeedLocked = true;
    g_Rollback.asideSet = true;
}

void Rollback_LeaveSimulation() {
    g_RandomSeedLocked = false;
    // Saved before the outside state returns, so the next Rollback_EnterSimulation goes on exactly
    // where this one stopped.
    Random_SaveState(&g_Rollback.simRandom);
    if (g_Rollback.asideSet) Random_RestoreState(&g_Rollback.aside);
    g_Rollback.asideSet = false;
}

void Rollback_FrameHook(void* ctx) {
    RollbackRunner& r = g_Rollback;
    // This is the point where the session is not on the call stack, so it can be destroyed. The
    // input buffers are cleared here because Rollback_ResetGame does not touch them.
    if (r.leaveRequested) {
        Rollback_ResetGame();
        RollbackInput_Clear();
        return;
    }
    if (!r.session) return;
    if (r.heldRoom != -1) {
        // A room requested since the last frame wins, and the held one is then dropped.
        if (g_PendingRoom == -1) g_PendingRoom = r.heldRoom;
        r.heldRoom = -1;
    }
    Rollback_EnterSimulation();
    Run_StageFrameStart(ctx);
    r.session->Poll();
    // kEvTimeSync sets waitUntil when this side runs ahead. Until that time the session is still
    // polled and the frame start and end stages run, but nothing is stepped or drawn, which lets
    // the other side catch up.
    if (r.waitUntil > 0) {
        if (Timing_Time() < r.waitUntil) {
            Run_StageFrameEnd(ctx);
            Rollback_LeaveSimulation();
            return;
        }
        r.waitUntil = 0;
    }
    Rollback_Tick();
    // Drawing runs on the outside generator. Random numbers used by draw code would otherwise
    // shift the simulation's sequence, which has to come out the same when a frame is run again.
    Rollback_LeaveSimulation();
    {
        ManagedObjectLockScope lock("Managed object can't be changed during the draw event");
        Run_StageDraw(ctx);
    }
    Rollback_EnterSimulation();
    Run_StageFrameEnd(ctx);
    Rollback_LeaveSimulation();
    // A room change must be agreed with the session on a frame it advances;
    // the run loop would carry this one out between frames, so it is taken
    // from the run loop and given back when the next frame starts.
    if (r.holdRoomChange) {
        r.holdRoomChange = false;
        // Looked at again because the draw and frame end stages have run since Rollback_Tick set
        // the flag and may have changed the request.
        if (g_PendingRoom >= 0) {
            r.heldRoom = g_PendingRoom;
            g_PendingRoom = -1;
        }
    }
}

void Rollback_Tick() {
    RollbackRunner& r = g_Rollback;
    void* ctx = Run_GetFrameHookContext();
    Run_StageInput(ctx);
    // Before kEvRunning the game still steps, so menus and waiting screens work, but the lock
    // keeps managed objects unchanged until the simulation starts.
    if (!r.running) {
        ManagedObjectLockScope lock("Managed object can't be changed before the game has started");
        Run_StageStep(ctx);
        return;
    }
    if (!r.startAnnounced) {
        // Set before the event is raised, so the early return below cannot lead to a second start
        // event. That return leaves playersNeedCreating set, and a later tick creates the players.
        r.startAnnounced = true;
        RaiseStartEvent(true, r.lateJoin);
        if (g_PendingRoom != -1) {
            // Ending or restarting the game is left to the run loop.
            r.holdRoomChange = g_PendingRoom >= 0;
            return;
        }
    }
    if (r.playersNeedCreating) {
        r.playersNeedCreating = false;
        Rollback_CheckReferences();
        // The reference check comes before new player objects are added. A late joiner creates
        // none here.
        if (!r.lateJoin) Rollback_CreatePlayerObjects();
    }
    if (r.localPlayer != -1 && r.session) {
        const std::vector<uint8_t>& s = RollbackInput_Sample();
        // When the session does not take the input, the frame is not advanced, and the next tick
        // samples and submits again.
        if (r.session->SubmitInput(r.localPlayer, s.data(), (int32_t)s.size()) != kRbOk) return;
    }
    Rollback_AdvanceFrame();
}

// Runs one simulation frame, for Rollback_Tick and for the session through the listener. A false
// result means the frame was not completed: EndFrame has not been called.
bool Rollback_AdvanceFrame() {
    RollbackRunner& r = g_Rollback;
    if (!r.session) return false;
    void* ctx = Run_GetFrameHookContext();
    RollbackInputState& in = g_RollbackInput;
    int32_t disconnected = 0;
    if (r.session->ReadInputs(in.all.data(), (int32_t)in.all.size(), &disconnected) != kRbOk) return false;
    // The order matters: the session's inputs are read and shifted before the step, because game
    // code reads the player inputs during Run_StageStep.
    RollbackInput_Shift();
    Run_StageStep(ctx);
    if (r.leaveRequested) return false;
    // Returning before currentFrame is raised makes the same frame number run again. The pending
    // room is dropped because the repeated step can ask for it again.
    if (r.syncOnFrameRequest) {
        g_pConsole->Output("sync_on_frame called from user, so rerun frame: %d.\n", (int)r.currentFrame);
        r.syncOnFrameRequest = false;
        g_PendingRoom = -1;
        return false;
    }
    if (g_PendingRoom != -1) {
        // The session must agree to the frame before the room may change. When it refuses, the
        // request is dropped and the frame runs again, as for a sync_on_frame request.
        if (r.session->SyncOnFrame(true) != kRbOk) {
            g_pConsole->Output("Failed sync_on_frame: %ld, skip changing rooms to %d and rerun the frame.\n",
                               (long)r.currentFrame, g_PendingRoom);
            g_PendingRoom = -1;
            return false;
        }
        g_pConsole->Output("Success sync_on_frame: %ld, change room to %d.\n", (long)r.currentFrame, g_PendingRoom);
    }
    // Raised before the room change, so code that runs while the new room starts already sees the
    // new frame number.
    r.currentFrame++;
    Run_SetRollbackFrame(r.currentFrame);
    Run_SetConfirmedFrame((int64_t)r.session->ConfirmedFrame());
    if (g_PendingRoom != -1) {
        // A true result gives up the frame here, before players are created and before EndFrame.
        // Otherwise the steps below run in the new room: references are checked, players are
        // created and the start event is sent with first_start false.
        if (Run_StageRoomChange(ctx)) return false;
        Rollback_CheckReferences();
        Rollback_CreatePlayerObjects();
        RaiseStartEvent(false, false);
    }
    r.session->EndFrame();
    return true;
}

// ---------------------------------------------------------------------------
// The listener

bool KNSessionListener::SaveState(uint8_t** buffer, int* len, uint8_t** aux, int* auxValue) {
    // A script error during the save (reported already) refuses the save.
    try {
        return SaveStateInner(buffer, len, aux, auxValue);
    } catch (...) {
        return false;
    }
}

bool KNSessionListener::SaveStateInner(uint8_t** buffer, int* len, uint8_t** aux, int* auxValue) {
    // The record is 8 bytes of frame number, 4 bytes of room index, the instances, the last input
    // block and the random state. LoadStateInner reads the same order, and PrintSummary finds the
    // last two parts from the end, so a change here must be made in all three.
    RollbackWriter w(128);
    w.U64((uint64_t)g_Rollback.currentFrame);
    w.I32(g_CurrentRoomIndex);
    const size_t start = w.Pos();
    std::vector<int32_t> ids, layers;
    RollbackState_SaveInstances(w, &ids, &layers);
    if (g_Rollback.session) {
        g_Rollback.session->MutableStats().state_instance_bytes = (int32_t)(w.Pos() - start);
        // The id table begins with the number of instances, so ids holds one entry more than there
        // are ids.
        g_Rollback.session->MutableStats().state_instances = ids.empty() ? 0 : ids[0];
    }
    // Written without a length, so a load must run with the input block at the same size as at the
    // save.
    w.Raw(g_RollbackInput.last.data(), g_RollbackInput.last.size());
    RandomState rs;
    // Takes the live generator, not g_Rollback.simRandom, which is brought up to date only in
    // Rollback_LeaveSimulation.
    Random_SaveState(&rs);
    w.Raw(&rs, sizeof rs);
    *len = (int)w.Size();
    *buffer = w.Release();
    // The id table, then each saved instance's layer (the record has no
    // layer field; a load uses them to put moved instances back).
    if (aux) {
        *aux = new uint8_t[(ids.size() + layers.size()) * 4];
        std::memcpy(*aux, ids.data(), ids.size() * 4);
        if (!layers.empty()) std::memcpy(*aux + ids.size() * 4, layers.data(), layers.size() * 4);
    }
    // The size is in bytes. Three saved instances give 1 + 3 id entries and 3 layers, so 7 entries
    // and 28 bytes.
    if (auxValue) *auxValue = (int)((ids.size() + layers.size()) * 4);
    return true;
}

bool KNSessionListener::LoadState(const uint8_t* buffer, int len, uint8_t* aux, int auxValue) {
    // A script error during the load (reported already) fails the load; the
    // instances it made are gone again.
    try {
        return LoadStateInner(buffer, len, aux, auxValue);
    } catch (...) {
        return false;
    }
}

bool KNSessionListener::LoadStateInner(const uint8_t* buffer, int len, uint8_t* aux, int auxValue) {
    // The frame number and room index alone take 12 bytes.
    if (!buffer || len < 12) return false;
    RollbackReader r(buffer, (size_t)len);
    g_Rollback.currentFrame = (int64_t)r.U64();
    Run_SetRollbackFrame(g_Rollback.currentFrame);
    const int32_t room = r.I32();
    std::vector<int32_t> ids, layers;
    const bool haveIds = aux && auxValue >= 4;
    if (haveIds) {
        int32_t n = 0;
        std::memcpy(&n, aux, 4);
        const size_t room = ((size_t)auxValue - 4) / 4;
        // The count comes from the table itself, so it is checked against the entries that follow
        // it before anything is sized or copied. A table of 28 bytes has 6 entries after the
        // count; with a count of 3, the ids take three of them and the layers the other three.
        if (n < 0 || (size_t)n > room) return false;
        ids.resize((size_t)n);
        if (n) std::memcpy(ids.data(), aux + 4, (size_t)n * 4);
        // The layers follow the ids in the tables this listener makes.
        if (n && room >= 2 * (size_t)n) {
            layers.resize((size_t)n);
            std::memcpy(layers.data(), aux + 4 + (size_t)n * 4, (size_t)n * 4);
        }
    } else {
        // Without an id table the record is loaded into its own room, emptied of managed instances
        // first. With a table the room is not switched and the ids go to
        // RollbackState_LoadInstances instead.
        if (room != g_CurrentRoomIndex) SwitchRoom(room);
        if (g_CurrentRoom) g_CurrentRoom->FreeManagedInstances();
    }
    if (!RollbackState_LoadInstances(r, haveIds ? &ids : nullptr, layers.empty() ? nullptr : &layers)) return false;
    r.Raw(g_RollbackInput.last.data(), g_RollbackInput.last.size());
    RandomState rs;
    if (!r.Raw(&rs, sizeof rs)) return false;
    // Goes into the live generator, and only after the whole record has been read. When the load
    // happens inside the simulation part of the hook, Rollback_LeaveSimulation then carries it
    // into simRandom.
    Random_RestoreState(&rs);
    return true;
}

namespace {

// Serves both directions. On failure out and outLen are not written, and empty input counts as a
// failure.
bool ZlibThrough(const uint8_t* in, int len, uint8_t** out, int* outLen, bool compress) {
    if (!in || len <= 0) return false;
    IBuffer b(len, 0, 1);
    b.WriteRaw(in, 1, len);
    int32_t n = 0;
    // Compress is told where to start, while Decompress takes no range, so the position is set
    // back to 0 after the write.
    uint8_t* block = compress ? b.Compress(0, len, &n) : (b.Seek(0, 0), b.Decompress(&n));
    if (!block || n <= 0) {
        if (block) KN_FREE(block);
        return false;
    }
    *out = new uint8_t[(size_t)n];
    // The block belongs to the KN allocator, but FreeBuffer uses delete[], so the bytes are copied
    // into an array made with new[] and the block is freed here.
    std::memcpy(*out, block, (size_t)n);
    *outLen = n;
    KN_FREE(block);
    return true;
}

void PrintSummary(const uint8_t* bytes, int len) {
    tagIConsole* c = g_pConsole;
    RollbackReader r(bytes, (size_t)len);
    const uint64_t frame = r.U64();
    const int32_t room = r.I32();
    c->Output("** state summary **\n");
    c->Output("current frame: %d, current room: %d\n", (int)frame, room);
    c->Output("size: %d bytes\n\n", len);
    RollbackDetached d;
    // When the instances cannot be read, only this part is skipped; the input and random parts do
    // not depend on it.
    if (r.ok && RollbackState_ReadDetachedInstances(bytes + r.Pos(), r.Left(), &d)) {
        c->Output("number of instances: %d\n", (int)d.instances.size());
        for (const RollbackDInstance& i : d.instances) {
            const char* n = Object_Exists(i.objectIndex) ? Object_GetName(i.objectIndex) : nullptr;
            c->Output("- %s, x: %4f, y: %4f\n", n ? n : "<undefined>", (double)i.fields[15].f,
                      (double)i.fields[16].f);
        }
        c->Output("\n");
    }
    // The input block and the random record close the record: the block has
    // the size the inputs have now, the random record its fixed 72 bytes.
    const size_t inputSize = g_RollbackInput.last.size();
    const size_t tail = inputSize + sizeof(RandomState);
    // With 4 input bytes the tail is 4 + 72 = 76 bytes, so after the 12-byte header a record needs
    // at least 88. In a record of 100 bytes the input block would start at byte 24.
    if (len < 0 || (size_t)len < r.Pos() + tail || !r.ok) return;
    const uint8_t* input = bytes + (size_t)len - tail;
    c->Output("\ninput data:\n");
    for (size_t k = 0; k < inputSize; ++k) c->Output("%02x ", input[k]);
    c->Output("\n");
    RandomState rs;
    std::memcpy(&rs, input + inputSize, sizeof rs);
    c->Output("random state:\n");
    c->Output("seed: %d\n", (int)rs.seed);
    c->Output("index: %d\n", (int)rs.index);
    c->Output("state: ");
    for (uint32_t word : rs.state) c->Output("%04x ", word);
    c->Output("\n");
}

}  // namespace

bool KNSessionListener::CompressState(const uint8_t* buffer, int len, uint8_t** out, int* outLen) {
    return ZlibThrough(buffer, len, out, outLen, true);
}

bool KNSessionListener::DecompressState(const uint8_t* buffer, int len, uint8_t** out, int* outLen) {
    return ZlibThrough(buffer, len, out, outLen, false);
}

void KNSessionListener::LogState(const char*, const uint8_t* buffer, int len) {
    tagIConsole* c = g_pConsole;
    c->Output("--------------------------\n");
    PrintSummary(buffer, len);
    c->Output("\n");
    for (int k = 0; k < len; ++k) {
        c->Output("%02x ", buffer[k]);
        if ((k + 1) % 32 == 0) c->Output("\n");
    }
    c->Output("\n--------------------------\n");
}

void KNSessionListener::CompareStates(const uint8_t* a, int aLen, const uint8_t* b, int bLen) {
    // A kind the diff cannot compare raises a script error (reported);
    // it must not unwind through the session.
    try {
        // A negative length becomes 0, because a cast to size_t would turn -1 into a huge size.
        RollbackStateDiff().Compare(a, (size_t)(aLen > 0 ? aLen : 0), b, (size_t)(bLen > 0 ? bLen : 0));
    } catch (...) {
    }
}

// A size of 0 or less still gives a one-byte array that can be passed to FreeBuffer.
uint8_t* KNSessionListener::AllocBuffer(int size) { return new uint8_t[size > 0 ? (size_t)size : 1]; }
void KNSessionListener::FreeBuffer(uint8_t* buffer) { delete[] buffer; }
bool KNSessionListener::AdvanceFrame() { return Rollback_AdvanceFrame(); }

// Once the game is running the answer is true without a look at the players. Before that, each
// player in the table needs an info entry and an avatar sprite larger than 1 by 1. An empty table
// counts as ready.
bool KNSessionListener::AllPlayersReady() {
    if (g_Rollback.running) return true;
    for (const auto& kv : g_Rollback.players) {
        auto it = g_Rollback.info.find(kv.first);
        if (it == g_Rollback.info.end()) return false;
        CSprite* s = Sprite_Data(it->second.avatarSprite);
        if (!s) return false;
        if (s->m_width == 1 && s->m_height == 1) return false;
    }
    return true;
}

bool KNSessionListener::OnEvent(const SessionEvent& ev) {
    RollbackRunner& r = g_Rollback;
    tagIConsole* c = g_pConsole;
    ZQObjectBase* s = NewEventStruct();
    // Rooted for the whole call, because the cases fill the struct and some of them run script
    // before RaiseEvent receives it.
    GC_AddRoot(s);
    auto leave = [&] { Rollback_RequestLeave(); };
    auto status = [&](int32_t p, const char* st) {
        auto it = r.info.find(p);
        if (it != r.info.end()) it->second.status = st;
    };
    // Cases that only change runner state clear this flag, and script then gets no event. The
    // return value is true for each code, including unknown ones.
    bool raise = true;
    switch (ev.code) {
        case kEvConnected:
            c->Output("Connected to player %d.\n", ev.u.connected.player);
            s->AddReal("player_id", ev.u.connected.player, kMember);
            // -1 means that the player is known but has no object yet.
            r.players[ev.u.connected.player] = -1;
            break;
        case kEvSynchronizing:
            // Only the first step is printed: with a total of 5 it shows 20%. The test on total
            // also keeps the division from dividing by zero.
            if (ev.u.synchronizing.count == 1 && ev.u.synchronizing.total > 0)
                c->Output("Synchronizing with player %d, progress: %d%%\n", ev.u.synchronizing.player,
                          100 / ev.u.synchronizing.total);
            s->AddReal("player_id", ev.u.synchronizing.player, kMember);
            s->AddReal("count", ev.u.synchronizing.count, kMember);
            s->AddReal("total", ev.u.synchronizing.total, kMember);
            break;
        case kEvSynchronized:
            c->Output("Synchronized with player %d.\n", ev.u.synchronized.player);
            s->AddReal("player_id", ev.u.synchronized.player, kMember);
            break;
        case kEvRunning:
            raise = false;
            c->Output("Game is running! You are player %u.\n", (unsigned)r.localPlayer);
            // A late joiner's table is left alone. In a sync test each player from 0 to numPlayers
            // - 1 gets an entry, since there is no connection event to rely on for them.
            if (!r.lateJoin) r.players[r.localPlayer] = -1;
            if (r.kind == kRbSyncTest)
                for (int32_t p = 0; p < r.numPlayers; ++p) r.players[p] = -1;
            if (r.kind == kRbSinglePlayer || r.kind == kRbSyncTest) RollbackInput_Resize(r.numPlayers);
            r.running = true;
            Run_SetRollbackFrame(r.currentFrame);
            if (!r.lateJoin) {
                // The simulation's generator starts from the agreed seed.
                Random_SetSeed((uint32_t)r.simSeed);
                // The copy lets the next Rollback_EnterSimulation start from the seed even if this
                // event arrives while the outside generator is active.
                Random_SaveState(&r.simRandom);
                // Animation positions are set to 0 so the simulation begins from the same values,
                // whatever happened while waiting.
                for (CInstance* i : RollbackState_CollectManaged()) i->i_imageindex = 0;
            }
            break;
        case kEvDisconnected: {
            const int32_t p = ev.u.disconnected.player;
            c->Output("Disconnected from player %u.\n", (unsigned)p);
            s->AddReal("player_id", p, kMember);
            auto it = r.players.find(p);
            if (it != r.players.end()) {
                // An entry of -1 has no object to destroy. The info entry is kept, so the status
                // can still be set and the name can still be read.
                if (it->second != -1) Instance_DestroyTarget(nullptr, nullptr, it->second, true, false);
                r.players.erase(it);
            }
            status(p, "DISCONNECTED");
            break;
        }
        case kEvTimeSync: {
            raise = false;
            const int32_t fps = Run_TargetRate();
            // One second is 1000000 units, so being 3 frames ahead at 60 frames per second gives
            // 3000000 / 60 = a wait of 50000 units. The unsigned multiplication wraps for huge
            // values instead of overflowing a signed integer, and a rate of 0 or less counts as
            // 60.
            const int32_t product = (int32_t)((uint32_t)ev.u.timesync.frames_ahead * 1000000u);
            r.waitUntil = (int64_t)((double)Timing_Time() + (double)product / (double)(fps > 0 ? fps : 60));
            break;
        }
        case kEvInterrupted:
            c->Output("Connection to player %u interrupted, timeout: %d\n", (unsigned)ev.u.interrupted.player,
                      ev.u.interrupted.disconnect_timeout);
            s->AddReal("player_id", ev.u.interrupted.player, kMember);
            s->AddReal("timeout", ev.u.interrupted.disconnect_timeout, kMember);
            status(ev.u.interrupted.player, "INTERRUPTED");
            break;
        case kEvResumed:
            c->Output("Connection to player %u resumed.\n", (unsigned)ev.u.resumed.player);
            s->AddReal("player_id", ev.u.resumed.player, kMember);
            status(ev.u.resumed.player, "RESUMED");
            break;
        // The cases that call leave still raise their script event, since the reset waits for the
        // next frame hook.
        case kEvGameFull: c->Output("Game is full!\n"); leave(); break;
        case kEvPlayerAssignment:
            c->Output("Server says you are player %d of total %d players.\n", ev.u.assignment.player,
                      ev.u.assignment.num_players);
            Random_SetSeed((uint32_t)r.simSeed);
            s->AddReal("player_id", ev.u.assignment.player, kMember);
            s->AddReal("num_players", ev.u.assignment.num_players, kMember);
            r.currentFrame = 0;
            // A start frame of 0 or more marks a late join: with 120, counting begins at 120,
            // kEvRunning does not seed the generator and Rollback_Tick creates no players. A
            // negative one means a normal start at frame 0.
            if (ev.u.assignment.start_frame >= 0) {
                r.lateJoin = true;
                r.currentFrame = ev.u.assignment.start_frame;
            }
            r.localPlayer = ev.u.assignment.player;
            r.numPlayers = ev.u.assignment.num_players;
            r.gameInfoReceived = true;
            if (r.session) {
                r.session->SetInputDelay(r.inputDelay);
                r.session->SetExtraLatency(r.extraLatency);
                if (r.usePrefs && r.localPrefs.valid)
                    r.session->SetLocalPrefs(r.localPrefs.data, (int32_t)r.localPrefs.length);
            }
            // Must come after numPlayers is set, because the buffers are sized by it.
            RollbackInput_Resize(r.numPlayers);
            break;
        case kEvClientVersion: c->Output("Client version unsupported\n"); leave(); break;
        case kEvProtocolVersion:
            // The precision limits the print to the size of the text field, so the text needs no
            // closing zero.
            c->Output("Unsupported protocol version. Error: %.*s\n", kRbMaxText, ev.u.protocol.text);
            leave();
            break;
        case kEvGameEnded:
            c->Output("The game has ended. Error: %.*s\n", kRbMaxText, ev.u.ended.text);
            Rollback_SetActive(false);
            Collision_LeaveRollbackMode();
            leave();
            break;
        case kEvChat: {
            char text[kRbMaxChat + 1];
            std::memcpy(text, ev.u.chat.text, kRbMaxChat);
            // The extra byte holds the closing zero, so a message that fills the whole field still
            // ends properly.
            text[kRbMaxChat] = 0;
            if (ev.u.chat.to == -1)
                c->Output("Received chat message from player %d to everyone: \"%s\".\n", ev.u.chat.from, text);
            else
                c->Output("Received chat message from player %d to %d: \"%s\".\n", ev.u.chat.from, ev.u.chat.to, text);
            s->AddString("message", text, kMember);
            s->AddReal("from", ev.u.chat.from, kMember);
            s->AddReal("to", ev.u.chat.to, kMember);
            break;
        }
        case kEvPlayerPrefs: {
            const int32_t p = ev.u.prefs.player;
            c->Output("Preferences set for player %d.\n", p);
            PlayerPrefsRecord rec{};
            const int32_t n = ev.u.prefs.length;
            // A length out of range leaves the record zeroed with valid at 0, and
            // CreatePlayerObject then gives the player undefined preferences.
            if (n >= 0 && n <= kRbMaxPrefs) {
                rec.length = (uint32_t)n;
                rec.valid = 1;
                std::memcpy(rec.data, ev.u.prefs.data, (size_t)n);
            }
            RValue v;
            RValue_InitUndefined(&v);
            // A block a peer sent that does not read (reported already)
            // gives undefined preferences; the session goes on.
            try {
                PlayerPrefs_Decode(&rec, &v);
            } catch (...) {
                RValue_Free(&v);
            }
            s->AddValue("preferences", &v, kMember);
            RValue_Release(&v);
            s->AddReal("player_id", p, kMember);
            r.prefs[p] = rec;
            break;
        }
        case kEvHighLatency: c->Output("Latency too high, not allowed to join game.\n"); leave(); break;
        case kEvPlayerJoins: {
            const int32_t p = ev.u.join.player;
            c->Output("Player %d joined the game.\n", p);
            // Without a layer no object is made, but the join event is still raised.
            // CreatePlayerObject enters the new player in the players table itself.
            if (CLayer* layer = PlayersLayer()) CreatePlayerObject(layer, p);
            break;
        }
        default: raise = false; break;
    }
    if (raise) RaiseEvent(ev.code, kSubSession, s);
    GC_RemoveRoot(s);
    return true;
}
