// The twenty rollback builtins and the six read-only rollback variables.
// Networked play is refused: only single-player and sync-test sessions run.
#include <cstring>

#include "builtins/Function_MathNumeric.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/ObjectBase.h"
#include "core/ValueText.h"
#include "instance/Instance.h"
#include "sprite/Instance_Rollback.h"
#include "rollback/Rollback_Input.h"
#include "rollback/Rollback_Runner.h"
#include "game/Run_Main.h"
#include "vm/Variable_BuiltIn.h"

namespace {

// Carries out the rollback builtins by changing the shared g_Rollback record and, once there is
// one, its session. Setup calls store options; rollback_create_game then picks a session kind,
// starts it from those options, registers the players and installs the frame hook. Create and join
// both set the created flag, and this check raises an error and returns true when a guarded setup
// call comes after that. Reading input or player info needs a running game.
// Rollback_ProvideBuiltins hands over the handlers and the variable reader.
bool Closed(const char* name) {
    if (!g_Rollback.created) return false;
    Error_Raise("%s must be called before rollback_create_game and rollback_join_game.", name);
    return true;
}

// The pointer is tested along with the kind, so callers can use pObj at once.
bool IsStruct(const RValue& v) { return v.Kind() == VALUE_OBJECT && v.pObj; }

void F_RollbackUseManualStart(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
    if (!Closed("rollback_use_manual_start")) g_Rollback.manualStart = true;
}

void F_RollbackUseLateJoin(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
    if (!Closed("rollback_use_late_join")) g_Rollback.lateJoinOption = true;
}

void F_RollbackChat(RValue&, CInstance*, CInstance*, int32_t argc, RValue* a) {
    // Only a multiplayer session has game info to wait for; the other kinds pass straight through.
    if (g_Rollback.kind == kRbMultiplayer && !g_Rollback.gameInfoReceived) {
        Error_Raise("Could not call rollback_chat before fully connected to the game. Try waiting for the "
                    "rollback_game_info event.");
        return;
    }
    // The arguments are read and then dropped; no message is sent or stored.
    if (argc > 0) (void)Arg_GetString(a, 0);
    if (argc > 1) (void)Arg_GetInt32(a, 1);
}

void F_RollbackUsePlayerPrefs(RValue&, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (Closed("rollback_use_player_prefs")) return;
    // Set before the value is encoded, so preferences are switched on even when no default is
    // given or the default is refused.
    g_Rollback.usePrefs = true;
    if (argc > 0) {
        // Encoding goes into a local record, so a refused value leaves localPrefs as it was.
        PlayerPrefsRecord rec{};
        if (!PlayerPrefs_Encode(&rec, &a[0])) {
            Error_Raise("rollback_create_game failed to set the default player preferences.");
            return;
        }
        g_Rollback.localPrefs = rec;
    }
}

void F_RollbackSetPlayerPrefs(RValue&, CInstance*, CInstance*, int32_t argc, RValue* a) {
    RollbackRunner& r = g_Rollback;
    if (!r.usePrefs) Error_Raise("rollback_use_player_prefs must be called before rollback_set_player_prefs.");
    if (r.running) {
        Error_Raise("rollback_set_player_prefs has to be called before rollback_start_game.");
        return;
    }
    // Called without an argument, the function encodes undefined, so there is still a record to
    // store or send.
    RValue undef;
    RValue_InitUndefined(&undef);
    PlayerPrefsRecord rec{};
    // A value whose block passes 800 bytes is refused whole.
    if (!PlayerPrefs_Encode(&rec, argc > 0 ? &a[0] : &undef)) {
        Error_Raise("rollback_set_player_prefs failed to set the preferences.");
        return;
    }
    // A session takes the bytes at once, unless it is a multiplayer one still waiting for its game
    // info. In that case, and before there is a session, the record is kept in localPrefs, which
    // rollback_create_game passes on after registering players.
    if (r.session && !(r.kind == kRbMultiplayer && !r.gameInfoReceived)) {
        if (r.session->SetLocalPrefs(rec.data, (int32_t)rec.length) != kRbOk)
            Error_Raise("rollback_set_player_prefs failed to set the preferences.");
        return;
    }
    r.localPrefs = rec;
}

void F_RollbackGetPlayerPrefs(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* a) {
    RollbackRunner& r = g_Rollback;
    if (!r.usePrefs) {
        Error_Raise("rollback_use_player_prefs must be called before rollback_get_player_prefs.");
        return;
    }
    const int32_t player = argc > 0 ? Arg_GetInt32(a, 0) : r.localPlayer;
    // Until the game info arrives, a multiplayer session's local player is answered from the
    // stored record and not from the prefs map.
    if (r.localPrefs.valid && r.kind == kRbMultiplayer && !r.gameInfoReceived && player == r.localPlayer) {
        PlayerPrefs_Decode(&r.localPrefs, &result);
        return;
    }
    // find adds no entry for an unknown player. Without a valid record, result is left as it came
    // in.
    auto it = r.prefs.find(player);
    if (it != r.prefs.end() && it->second.valid) PlayerPrefs_Decode(&it->second, &result);
}

void F_RollbackDefinePlayer(RValue&, CInstance*, CInstance*, int32_t argc, RValue* a) {
    const int32_t object = Arg_GetInt32(a, 0);
    // After creation a call naming the same object still passes and may change the layer. A
    // different object goes to Closed, which raises its error because created is true.
    if (g_Rollback.created && object != g_Rollback.playerObject) {
        Closed("rollback_define_player");
        return;
    }
    if (argc > 1 && a[1].Kind() == VALUE_STRING) g_Rollback.playersLayer = RValue_StringText(&a[1]);
    g_Rollback.playerObject = object;
}

void F_RollbackDefineInput(RValue&, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (Closed("rollback_define_input")) return;
    // A value that is not a struct is passed over without an error, and the definition stays as it
    // was.
    if (argc > 0 && IsStruct(a[0])) RollbackInput_Define(a[0].pObj);
}

void F_RollbackDefineMockInput(RValue&, CInstance*, CInstance*, int32_t argc, RValue* a) {
    if (Closed("rollback_define_mock_input")) return;
    if (argc > 1 && IsStruct(a[1])) {
        // The player number is cut to an integer, so 1.9 means player 1.
        const double p = a[0].Kind() == VALUE_REAL ? a[0].val : RValue_ToReal(&a[0]);
        RollbackInput_DefineMock((int32_t)p, a[1].pObj);
    }
}

void F_RollbackDefineInputFrameDelay(RValue&, CInstance*, CInstance*, int32_t, RValue* a) {
    // Closed is not asked here, so the delay may change after creation. It is stored with or
    // without a session, and a live session is told as well.
    g_Rollback.inputDelay = Arg_GetInt32(a, 0);
    if (g_Rollback.session) g_Rollback.session->SetInputDelay(g_Rollback.inputDelay);
}

void F_RollbackDefineExtraNetworkLatency(RValue&, CInstance*, CInstance*, int32_t, RValue* a) {
    g_Rollback.extraLatency = Arg_GetInt32(a, 0);
    if (g_Rollback.session) g_Rollback.session->SetExtraLatency(g_Rollback.extraLatency);
}

void EnterRollbackMode() {
    // Shared by create and join. Setting created is what makes Closed refuse later setup calls.
    Rollback_SetActive(true);
    Collision_EnterRollbackMode();
    g_Rollback.created = true;
    g_RandomSeedLocked = true;
}

void F_RollbackCreateGame(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* a) {
    RollbackRunner& r = g_Rollback;
    // The mode is entered before the arguments are looked at, so the calls guarded by Closed are
    // refused from here on, even if the player count is turned down below.
    EnterRollbackMode();
    // A struct or the global object as self is no managed instance either.
    if (self && (!IsInstanceObject(self) || !(self->m_Instflags & INSTFLAG_MANAGED)))
        g_pConsole->Output("Warning: Function rollback_create_game is called from an unmanaged instance.\n");
    (void)Rollback_GetLaunchValue("game");
    (void)Rollback_GetLaunchValue("track");
    // A launch value replaces the stored environment only when it is not empty.
    const std::string api = Rollback_GetLaunchValue("api_env"), front = Rollback_GetLaunchValue("frontend_env");
    if (!api.empty()) r.apiEnv = api;
    if (!front.empty()) r.frontendEnv = front;
    const int32_t n = Arg_GetInt32(a, 0);
    if (n < 1 || n > 4) {
        Error_Raise("rollback_create_game, number of players set to %d but must be in the range 1 to 4.", n);
        return;
    }
    // The second argument chooses the kind: (2) or (2, true) gives a sync test with two players,
    // (1, false) a single-player game, and (2, false) the multiplayer kind that is refused below.
    RollbackSessionKind kind = kRbSyncTest;
    if (argc > 1 && !Arg_GetBool(a, 1)) kind = n == 1 ? kRbSinglePlayer : kRbMultiplayer;
    if (argc > 2) (void)Arg_GetString(a, 2);
    // Has to run before the session starts, because StartSyncTest is handed inputSize, which this
    // sets when the script made no definition of its own.
    RollbackInput_DefineDefault();
    if (kind == kRbMultiplayer) {
        Error_Raise("Multiplayer rollback is only supported in the corvasq target.");
        return;
    }
    // Reached only by the kinds that can run, so a refused multiplayer call leaves kind,
    // numPlayers and session untouched.
    r.kind = kind;
    r.numPlayers = n;
    r.session = std::make_unique<RollbackSession>();
    r.localPlayer = 0;
    if (kind == kRbSyncTest) {
        g_pConsole->Output("Starting in local synctest mode, all events will fire twice.\n");
        r.session->StartSyncTest(Rollback_GetListener(), "kestrelon", n, g_RollbackInput.inputSize, r.manualStart,
                                 r.usePrefs);
        // rollback_use_random_input may have been called before there was a session to tell, so
        // the stored flag is applied here.
        r.session->SetRandomInputs(r.randomInput);
        Run_SetFrameHook(Rollback_FrameHook);
        Run_SetDeferDestroy(true);
        // Seat 0 is the local player and the rest are registered as remote, though all are on this
        // machine. player_num counts from 1 while the other calls use the index from 0: with n =
        // 3, seats 0, 1 and 2 get the numbers 1, 2 and 3.
        for (int32_t i = 0; i < n; ++i) {
            Rollback_AddPlayerInfo(i, i != 0);
            RollbackPlayer p;
            p.type = i == 0 ? kPlayerLocal : kPlayerRemote;
            p.player_num = i + 1;
            int32_t handle = 0;
            r.session->RegisterPlayer(p, &handle);
            // Each seat gets the same stored preferences, after it has been registered. A failure
            // raises an error but does not end the loop.
            if (r.localPrefs.valid &&
                r.session->SetPlayerPrefs(r.localPrefs.data, (int32_t)r.localPrefs.length, i) != kRbOk)
                Error_Raise("rollback_create_game failed to set the default player preferences.");
        }
    } else {
        g_pConsole->Output("Starting in single player mode.\n");
        r.session->StartSinglePlayer(Rollback_GetListener(), r.manualStart, r.usePrefs);
        Run_SetFrameHook(Rollback_FrameHook);
        Rollback_AddPlayerInfo(0, false);
        RollbackPlayer p;
        int32_t handle = 0;
        r.session->RegisterPlayer(p, &handle);
        // There is one seat, so the preferences go through SetLocalPrefs and need no seat index.
        if (r.localPrefs.valid && r.session->SetLocalPrefs(r.localPrefs.data, (int32_t)r.localPrefs.length) != kRbOk)
            Error_Raise("rollback_create_game failed to set the default player preferences.");
    }
}

void F_RollbackJoinGame(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    // Joining gives false on every call. The rollback mode is entered all the same, so the guarded
    // setup calls are closed afterwards, as they are after a create.
    RValue_InitBool(&result, false);
    EnterRollbackMode();
    g_pConsole->Output("Warning: You can only join multiplayer games in the corvasq target.\n");
}

void F_RollbackStartGame(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
    // This only passes a request to the session. Without a session, or once the game is running,
    // the call does nothing.
    if (g_Rollback.session && !g_Rollback.running) g_Rollback.session->RequestStart();
}

void F_RollbackLeaveGame(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
    // Takes back the first two steps of EnterRollbackMode; created and the random seed lock are
    // not changed in this function.
    Rollback_SetActive(false);
    Collision_LeaveRollbackMode();
    Rollback_RequestLeave();
}

// The player id argument, else the calling instance's "player_id".
bool PlayerArg(CInstance* self, int32_t argc, RValue* a, const char* fn, int32_t* player) {
    *player = 0;
    // A passed id wins even when the instance has a player_id of its own.
    if (argc > 0) {
        *player = Arg_GetInt32(a, 0);
        return true;
    }
    // self may be null, and a member can exist yet be unset; both cases raise the error, with
    // *player still holding the 0 set above.
    RValue* v = self ? self->FindMember("player_id") : nullptr;
    if (!v || v->Kind() == VALUE_UNSET) {
        Error_Raise("Could not find player_id on this instance, you need to pass it in to %s().", fn);
        return true;
    }
    *player = (int32_t)(v->Kind() == VALUE_REAL ? v->val : RValue_ToReal(v));
    return true;
}

void F_RollbackGetInput(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* a) {
    if (!g_Rollback.running) {
        Error_Raise("Do not read player input before the game has started. Call to rollback_get_input().");
        return;
    }
    int32_t player;
    PlayerArg(self, argc, a, "rollback_get_input", &player);
    // Mock input is let through only in a sync test, where this machine's devices can stand in for
    // a chosen seat.
    RollbackInput_GetStruct(player, g_Rollback.kind == kRbSyncTest, &result);
}

void F_RollbackGetInfo(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* a) {
    if (!g_Rollback.running) {
        Error_Raise("Do not read player info before the game has started. Call to rollback_get_info().");
        return;
    }
    int32_t player;
    PlayerArg(self, argc, a, "rollback_get_info", &player);
    Rollback_GetPlayerInfoStruct(player, &result);
}

void F_RollbackUseRandomInput(RValue&, CInstance*, CInstance*, int32_t, RValue* a) {
    g_Rollback.randomInput = Arg_GetBool(a, 0);
    if (g_Rollback.session) g_Rollback.session->SetRandomInputs(g_Rollback.randomInput);
}

void F_RollbackDisplayEvents(RValue&, CInstance*, CInstance*, int32_t argc, RValue* a) {
    // Calling without an argument switches the display on.
    g_Rollback.displayEvents = argc > 0 ? Arg_GetBool(a, 0) : true;
}

void F_RollbackSyncOnFrame(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    // Stays false without a session, and also when the session answers with anything but kRbOk.
    bool ok = false;
    if (g_Rollback.session) {
        ok = g_Rollback.session->SyncOnFrame(false) == kRbOk;
        // The request flag is only ever cleared here, never set.
        g_Rollback.syncOnFrameRequest = false;
    }
    RValue_InitBool(&result, ok);
}

// Handlers are joined to their registered rows by name, so each string must match its row in
// Rollback_RegisterBuiltins letter for letter. The order here is free, but renaming a builtin
// means changing both tables.
const BuiltinImpl kRollbackBuiltinsImpls[] = {
    {"rollback_use_manual_start", F_RollbackUseManualStart},
    {"rollback_use_late_join", F_RollbackUseLateJoin},
    {"rollback_chat", F_RollbackChat},
    {"rollback_use_player_prefs", F_RollbackUsePlayerPrefs},
    {"rollback_set_player_prefs", F_RollbackSetPlayerPrefs},
    {"rollback_get_player_prefs", F_RollbackGetPlayerPrefs},
    {"rollback_define_player", F_RollbackDefinePlayer},
    {"rollback_define_input", F_RollbackDefineInput},
    {"rollback_define_mock_input", F_RollbackDefineMockInput},
    {"rollback_define_input_frame_delay", F_RollbackDefineInputFrameDelay},
    {"rollback_define_extra_network_latency", F_RollbackDefineExtraNetworkLatency},
    {"rollback_create_game", F_RollbackCreateGame},
    {"rollback_join_game", F_RollbackJoinGame},
    {"rollback_start_game", F_RollbackStartGame},
    {"rollback_leave_game", F_RollbackLeaveGame},
    {"rollback_get_input", F_RollbackGetInput},
    {"rollback_get_info", F_RollbackGetInfo},
    {"rollback_use_random_input", F_RollbackUseRandomInput},
    {"rollback_display_events", F_RollbackDisplayEvents},
    {"rollback_sync_on_frame", F_RollbackSyncOnFrame},
};

// The rollback variables' values (their rows live in the builtin table).
bool RollbackVariable(int32_t which, RValue* o) {
    // which is a number chosen by the variable's row, so these cases have to stay in step with the
    // builtin table. An unknown number returns false and leaves o unwritten.
    RollbackRunner& r = g_Rollback;
    switch (which) {
        case 0: RValue_InitInt64(o, r.currentFrame); return true;
        case 1:
            // Without a session there is no confirmed frame, which reads as -1.
            RValue_InitInt64(o, r.session ? (int64_t)r.session->ConfirmedFrame() : -1);
            return true;
        case 2: RValue_InitInt64(o, r.eventId); return true;
        case 3:
            // Before the first event (and after a reset) there is no struct:
            // undefined, never an object value without an object.
            if (r.eventParam.Kind() == VALUE_OBJECT && r.eventParam.pObj) RValue_InitObject(o, r.eventParam.pObj);
            else RValue_InitUndefined(o);
            return true;
        case 4: RValue_InitBool(o, r.running); return true;
        case 5: {
            // The launch value is looked up at each read and wins over the stored apiEnv, so it
            // counts even before rollback_create_game has copied it.
            const std::string env = Rollback_GetLaunchValue("api_env");
            RValue_InitString(o, ("https://" + (env.empty() ? r.apiEnv : env)).c_str());
            return true;
        }
        default: return false;
    }
}

}  // namespace

// Handlers are provided by name, while the variables are served through one function pointer that
// takes the variable's number.
void Rollback_ProvideBuiltins() {
    Builtin_Provide(kRollbackBuiltinsImpls);
    g_pfnRollbackVariable = RollbackVariable;
}
