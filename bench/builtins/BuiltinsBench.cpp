// What one builtin call costs: alarm_get called from bytecode in a loop
// against a Lua 5.4 loop calling a C function that reads the same alarm, in
// the same run (the counter "vm_over_lua" is the ratio of the times per
// call, "within_1_5x" whether it is at most 1.5); and a frame's worth of
// instance churn: 10,000 instances created with instance_create_depth and
// destroyed with instance_destroy, then taken out of the room.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/BenchGame.h"
#include "../common/BenchLua.h"
#include "../common/BenchVm.h"
#include "KnAsmLoad.h"
#include "builtins/Function_Instance.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/GCObjects.h"
#include "input/IO_Main.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "room/Room_Main.h"
#include "game/Kestrelon.h"
#include "game/Run_Functions.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "run/TimeSource.h"
#include "run/Runner_Load.h"
#include "run/Run_Builtins.h"
#include "run/Run_Loop.h"

namespace {

constexpr int kCalls = 1000000;

void InitOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    Bench_InitRunLoopOnce();
    Builtins_ProvideAll();
    Game_RegisterBuiltins();
    Misc_RegisterBuiltins();
}

// The bytecode loop: kCalls times alarm_get(0), the result dropped.
const char* kVmLoop = R"(
.code main
    push.i 0
    pop.v.i local.i
loop:
    push.i 0
    conv.i.v
    call.i alarm_get 1
    popz.v
    push.v local.i
    push.i.e 1
    add.i.v
    pop.v.v local.i
    push.v local.i
    push.i 1000000
    set.i.v lt
    bt loop
.end
)";

// The Lua loop doing the same through a C function.
const char* kLuaLoop = "local get = alarm_get\nfor i = 1, 1000000 do get(0) end\n";

CInstance* s_inst = nullptr;

int LuaAlarmGet(lua_State* L) {
    const int i = (int)luaL_checkinteger(L, 1);
    lua_pushnumber(L, s_inst ? s_inst->GetAlarm(i) : -1);
    return 1;
}

void RegisterAlarmGet(lua_State* L) { lua_register(L, "alarm_get", LuaAlarmGet); }

void BM_AlarmGetBytecodeVsLua(benchmark::State& state) {
    InitOnce();
    if (!s_inst) {
        s_inst = Instance_Create(0, 0, 100001, -1, false);
        s_inst->SetAlarm(0, 7);
    }
    BenchVmLuaPair p(kVmLoop, kLuaLoop, kCalls, s_inst, RegisterAlarmGet);
    p.Measure(state);
}
BENCHMARK(BM_AlarmGetBytecodeVsLua)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> s_image;

bool StartEmptyRoom() {
    InitOnce();
    if (g_CurrentRoom) RunLoop_EndGame();
    Run_FreePersistentInstances();
    Form_Free();
    if (!Bench_WriteAndLoadGame("game Bench\nrooms 0\nsource\nobject obj\nend\nroom r0\n  size 1024 1024\nend\n",
                                ".code unused\n.end\n", &s_image))
        return false;
    Run_InitRunState();
    TimeSource_Init();
    IO_Init();
    Game_Prepare();
    Run_Start();
    return g_CurrentRoom != nullptr;
}

// 10,000 creations and destructions through the builtins, then the room's
// clean-up pass and the collection that the frame runs; the time is for all
// of it.
void BM_CreateDestroy10kInOneFrame(benchmark::State& state) {
    if (!StartEmptyRoom()) {
        state.SkipWithError("game did not start");
        return;
    }
    int32_t create = -1, destroy = -1;
    Builtin_Find("instance_create_depth", &create);
    Builtin_Find("instance_destroy", &destroy);
    double worstMs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 10000; i++) {
            RValue args[4], result;
            RValue_InitReal(&args[0], i % 1000);
            RValue_InitReal(&args[1], i / 10);
            RValue_InitReal(&args[2], 0);
            RValue_InitReal(&args[3], 0);
            RValue_InitUndefined(&result);
            Builtin_Call(create, result, nullptr, nullptr, 4, args);
            RValue none;
            RValue_InitUndefined(&none);
            Builtin_Call(destroy, none, nullptr, nullptr, 1, &result);
        }
        g_CurrentRoom->RemoveDestroyedInstances(false);
        // The frame's collection: without it the destroyed instances are
        // never given back and every creation touches fresh pages.
        Run_StageFrameEnd(nullptr);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms > worstMs) worstMs = ms;
    }
    state.counters["worst_ms"] = worstMs;
    state.counters["within_16ms"] = worstMs < 16.0 ? 1 : 0;
    state.counters["left_in_room"] = (double)g_CurrentRoom->activeList.count;
}
BENCHMARK(BM_CreateDestroy10kInOneFrame)->Unit(benchmark::kMillisecond);

}  // namespace
