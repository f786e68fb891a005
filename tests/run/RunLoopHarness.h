// The in-process run harness: a game written with the game-file writer is
// loaded and run frame by frame without a window, on an injected clock. Event
// code logs through "test_log"; test builtins reach the room and instance
// commands.
#pragma once
#include <string>
#include <vector>

#include "GameWriter_Rooms.h"
#include "RunTestUtil.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "game/Event.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "input/IO_Main.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "room/Room_Class.h"
#include "room/Room_Main.h"
#include "game/Kestrelon.h"
#include "game/Run_Event.h"
#include "game/Run_Functions.h"
#include "game/Run_Main.h"
#include "run/TimeSource.h"
#include "vm/Script_Prepare.h"
#include "vm/VM_Exec.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "run/Run_Builtins.h"
#include "run/Run_Loop.h"

namespace runh {

inline std::vector<std::string>& Log() {
    static std::vector<std::string> v;
    return v;
}
inline int64_t& Clock() {
    static int64_t t = 1000000;
    return t;
}
inline int64_t& Slept() {
    static int64_t t = 0;
    return t;
}
inline int64_t FakeNow() { return Clock(); }
// The injected sleep advances the injected clock, as a real one would.
inline void FakeSleep(int64_t us, bool) {
    Slept() += us;
    Clock() += us;
}

inline void B_Log(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitUndefined(&r);
    std::string line;
    for (int32_t i = 0; i < argc; i++) {
        if (i) line += " ";
        if (args[i].Kind() == VALUE_STRING) line += args[i].pString ? args[i].pString->Text() : "";
        else line += std::to_string((long long)Arg_GetReal(args, i));
    }
    Log().push_back(line);
}
inline void B_Goto(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    Command_GotoRoom(Arg_GetInt32(args, 0));
}
inline void B_End(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    Command_EndGame();
}
inline void B_Restart(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    Command_RestartGame();
}
inline void B_Create(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    Command_CreateInstance(Arg_GetInt32(args, 0), (float)Arg_GetReal(args, 1), (float)Arg_GetReal(args, 2));
}
inline void B_DestroySelf(RValue& r, CInstance* self, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    Command_Destroy(self);
}
inline void B_SetAlarm(RValue& r, CInstance* self, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    self->SetAlarm(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1));
}
inline void B_PerformSelf(RValue& r, CInstance* self, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    Instance_PerformEventAsObject(self, self, self->i_objectindex, Arg_GetInt32(args, 0), Arg_GetInt32(args, 1));
}
inline void B_Depth(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitReal(&r, Event_NestingDepth());
}
inline void B_EventState(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    Log().push_back("ev " + std::to_string(event_object) + " " + std::to_string(event_type) + " " +
                    std::to_string(event_number));
}
inline void B_Timeline(RValue& r, CInstance* self, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    InstancePathTimeline* pt = self->PathTimeline();
    pt->i_timelineindex = Arg_GetInt32(args, 0);
    pt->i_timelinespeed = (float)Arg_GetReal(args, 1);
    pt->i_timelineposition = (float)Arg_GetReal(args, 2);
    self->m_Instflags |= INSTFLAG_TIMELINE_RUNNING;
    if (Arg_GetReal(args, 3) != 0) self->m_Instflags |= INSTFLAG_TIMELINE_LOOP;
}

inline void RegisterBuiltinsOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    Builtin_Register("test_log", B_Log, -1, 0);
    Builtin_Register("test_goto", B_Goto, 1, 0);
    Builtin_Register("test_end", B_End, 0, 0);
    Builtin_Register("test_restart", B_Restart, 0, 0);
    Builtin_Register("test_create", B_Create, 3, 0);
    Builtin_Register("test_destroy_self", B_DestroySelf, 0, 0);
    Builtin_Register("test_set_alarm", B_SetAlarm, 2, 0);
    Builtin_Register("test_perform_self", B_PerformSelf, 2, 0);
    Builtin_Register("test_depth", B_Depth, 0, 0);
    Builtin_Register("test_event_state", B_EventState, 0, 0);
    Builtin_Register("test_timeline", B_Timeline, 4, 0);
    // The runner's families are laid down by InitKNLFunctions at load; the
    // harness loads without it, so it lays down the time family itself.
    Builtins_ProvideAll();
    TimeSource_RegisterBuiltins();
}

// Assembler for one code unit that logs its text.
inline std::string LogUnit(const std::string& name, const std::string& text) {
    return ".code " + name + "\n    push.s \"" + text + "\"\n    conv.s.v\n    call.i test_log 1\n    popz.v\n.end\n";
}

}  // namespace runh

class RunLoopTest : public GameFileTest {
protected:
    // The hooks the run loop installs, put back afterwards so that other
    // tests of this binary see what they saw before.
    InstanceServices savedInstanceServices;
    RoomServices savedRoomServices;
    RunnerHooks savedRunnerHooks;
    void SetUp() override {
        GameFileTest::SetUp();
        savedInstanceServices = g_InstanceServices;
        savedRoomServices = g_RoomServices;
        savedRunnerHooks = g_RunnerHooks;
        // The builtin variables, as the runner's module start-up lays them
        // down before a game is loaded.
        Variable_BuiltIn_Init();
        runh::RegisterBuiltinsOnce();
        runh::Log().clear();
        runh::Clock() = 1000000;
        runh::Slept() = 0;
        GC_CreateRootContainer();
        // The global object was made before the root container existed:
        // root it as the loader would, so frames' collections keep it.
        if (ZQObjectBase* global = VM_GlobalObject()) {
            GC_RegisterGlobalPointer(&g_pGlobalObject, true);
            GC_AddRoot(global);
        }
        Room_InstallServices();
        Run_InstallServices();
        Run_InitRunState();
        TimeSource_Init();
        Run_SetClock(runh::FakeNow, runh::FakeSleep);
        Command_ResetGameEndCodes();
        IO_Init();
    }
    void TearDown() override {
        if (g_CurrentRoom || Run_GameRunning) RunLoop_EndGame();
        Run_FreePersistentInstances();
        TimeSource_Shutdown();
        Run_SetClock(nullptr, nullptr);
        Run_GameRunning = false;
        g_PendingRoom = -1;
        Room_FreeAll();
        g_InstanceServices = savedInstanceServices;
        g_RoomServices = savedRoomServices;
        g_RunnerHooks = savedRunnerHooks;
        GameFileTest::TearDown();
    }
    // Writes a game whose manifest may hold rooms.
    std::vector<uint8_t> WriteWithRooms(const std::string& manifest, const std::string& source) {
        std::vector<kngw::RoomDef> rooms;
        std::string rest, err;
        EXPECT_TRUE(kngw::ParseRoomManifest(manifest, &rooms, &rest, &err)) << err;
        std::string dir;
        if (!source.empty()) {
            dir = RunScratchDir();
            FILE* f = std::fopen((dir + "/game.asm").c_str(), "wb");
            if (f) {
                std::fwrite(source.data(), 1, source.size(), f);
                std::fclose(f);
            }
        }
        kngw::Project p;
        EXPECT_TRUE(kngw::ParseManifest(rest, dir, &p, &err)) << err;
        std::vector<uint8_t> img;
        EXPECT_TRUE(kngw::WriteGame(p, &img, &err)) << err;
        EXPECT_TRUE(kngw::AppendRoomChunk(rooms, p, &img, &err)) << err;
        return img;
    }
    // Writes and loads the game, then starts it (the first room starts).
    void Start(const std::string& manifest, const std::string& source) {
        ASSERT_TRUE(Load(WriteWithRooms(manifest, source))) << out.text;
        ASSERT_TRUE(Script_Prepare());
        Game_Prepare();
        Run_Start();
    }
    // Runs n frames; the injected clock moves by stepMicros before each.
    int Frames(int n, int64_t stepMicros = 0) {
        int ran = 0;
        for (; ran < n && Run_GameRunning; ran++) {
            runh::Clock() += stepMicros;
            RunLoop_Tick();
        }
        return ran;
    }
    std::string Joined() const {
        std::string s;
        for (const std::string& l : runh::Log()) s += l + "\n";
        return s;
    }
};
