// The room and game-control builtins: they write the pending room through the
// run commands, queue saved-game loads and print the game-end marker.
#include "builtins/Function_GameControl.h"

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "data/Buffer_Manager.h"
#include "linux/OSServicesM.h"
#include "core/Timing.h"
#include "room/Room_Main.h"
#include "game/Run_Main.h"
#include "game/Run_SaveGame.h"
#include "game/Kestrelon.h"

// Turns script calls into run commands: room changes, restart and end go out as Command_ calls,
// saves are issued directly, and loads are queued. The handlers mostly convert arguments and leave
// the work to the command. Room queries answer at once with an index or -1, and sleep requests are
// first converted and limited by the function here.
int64_t GameControl_SleepMicroseconds(int32_t milliseconds) {
    // In 64 bits: a 32-bit product turns large requests into negative ones.
    const int64_t us = int64_t(milliseconds) * 1000;
    if (us <= 0) return 0;
    // Caps one request at three seconds: 250 ms gives 250000, while 5000 ms gives 5000000 and is
    // cut to 3000000.
    return us > 3000000 ? 3000000 : us;
}

void F_GameEnd(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    // Stored before the check below, so a call made while the game is ending can still change the
    // code. With no argument the earlier code stays.
    if (argc >= 1) g_GameEndExitCode = Arg_GetInt32(args, 0);
    // Called from a game-end code block: only the exit code changes.
    if (g_RunState.gameEndInProgress) return;
    Command_EndGame();
    g_pConsole->Output("###game_end###%d\n", g_GameEndExitCode);
}

namespace {

// A room argument: a room reference or index; a bad one names room -1.
int32_t RoomArg(const RValue* args, int32_t i) {
    const int32_t room = Arg_GetRef(args, i, REFTYPE_ROOM, Room_Count(), nullptr, false, false);
    // With 5 rooms, 0 to 4 pass through; 5 and negative numbers become -1.
    return (room < 0 || room >= Room_Count()) ? -1 : room;
}

void F_RoomGoto(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { Command_GotoRoom(RoomArg(args, 0)); }
void F_RoomGotoPrevious(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Command_GotoPreviousRoom(); }
void F_RoomGotoNext(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Command_GotoNextRoom(); }
void F_RoomRestart(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Command_RestartRoom(); }

void F_RoomPrevious(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t room = Arg_GetRef(args, 0, REFTYPE_ROOM, 0, nullptr, true, false);
    // The existence test comes first, so the neighbour is looked up only for a real room that is
    // not the first; otherwise the answer is -1.
    RValue_InitReal(&result, (Room_Exists(room) && room != Room_First()) ? Room_Previous(room) : -1);
}

void F_RoomNext(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t room = Arg_GetRef(args, 0, REFTYPE_ROOM, 0, nullptr, true, false);
    RValue_InitReal(&result, (Room_Exists(room) && room != Room_Last()) ? Room_Next(room) : -1);
}

void F_GameRestart(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Command_RestartGame(); }
void F_GameSave(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { Command_SaveGameFile(Arg_GetString(args, 0)); }
void F_GameLoad(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    Command_QueueLoadGameFile(Arg_GetString(args, 0));
}

// Shared by the buffer save and load, so the message takes its name from the builtin now running.
// After the error it returns null, and the callers then issue no command.
IBuffer* BufferArg(const RValue* args) {
    const int32_t handle = Arg_GetInt32(args, 0);
    IBuffer* b = Buffer_Get(handle);
    if (!b) Error_Raise("%s : illegal buffer index %d", RFunction_GetName(g_CurrentBuiltin), handle);
    return b;
}
void F_GameSaveBuffer(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (IBuffer* b = BufferArg(args)) Command_SaveGame(b);
}
void F_GameLoadBuffer(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (IBuffer* b = BufferArg(args)) Command_QueueLoadGameBuffer(b);
}

void F_GameChange(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    // Both texts are read (kind errors as for any string argument); changing
    // to another game is not offered on this platform.
    Arg_GetString(args, 0);
    Arg_GetString(args, 1);
    Platform_GameChangeHook();
}

void F_Sleep(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    const int64_t us = GameControl_SleepMicroseconds(Arg_GetInt32(args, 0));
    // Zero and negative requests arrive here as 0 and do not sleep at all.
    if (us > 0) Timing_Sleep(us, false);
}

void F_SchedulerResolutionSet(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
void F_SchedulerResolutionGet(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&result, -1); }

// The names must match rows of kGameRows, which hold the argument counts.
const BuiltinImpl kFunctionGameControlImpls[] = {
    {"room_goto", F_RoomGoto},
    {"room_goto_previous", F_RoomGotoPrevious},
    {"room_goto_next", F_RoomGotoNext},
    {"room_previous", F_RoomPrevious},
    {"room_next", F_RoomNext},
    {"room_restart", F_RoomRestart},
    {"game_end", F_GameEnd},
    {"game_restart", F_GameRestart},
    {"game_load", F_GameLoad},
    {"game_save", F_GameSave},
    {"game_save_buffer", F_GameSaveBuffer},
    {"game_load_buffer", F_GameLoadBuffer},
    {"game_change", F_GameChange},
    {"sleep", F_Sleep},
    {"scheduler_resolution_set", F_SchedulerResolutionSet},
    {"scheduler_resolution_get", F_SchedulerResolutionGet},
};

}  // namespace

void GameControl_ProvideBuiltins() { Builtin_Provide(kFunctionGameControlImpls); }
