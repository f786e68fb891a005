// The run loop's per-instance cost: the empty room's frame (the floor), a
// frame of 10,000 instances with Step events through every stage and its
// cost above the floor, the step alone (also with the records out of the
// caches, beside a bare loop over as many records: the memory's own share),
// the step's walks without events, a draw pass's and the layer draw's walks
// over a layer, and frame pacing at 60 frames per second on the real clock
// (error against the period and CPU use).
// Beside the step, the same loop over 10,000 tables in Lua 5.4 (in this
// process) and in LuaJIT (a child process, compiled and with -joff): what
// running each instance's event costs against an interpreter and a compiler
// looping over plain tables, with everything in the caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "../common/BenchGame.h"
#include "../common/BenchVm.h"
#include "core/Console.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "input/IO_Main.h"
#include "instance/Instance.h"
#include "core/Timing.h"
#include "room/Room_Class.h"
#include "room/Room_Draw.h"
#include "room/Room_Layers.h"
#include "room/Room_Main.h"
#include "game/Kestrelon.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "run/TimeSource.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Try.h"
#include "run/Runner_Load.h"
#include "run/Run_Loop.h"

namespace {


int64_t s_fakeNow = 0;
int64_t FakeNow() { return s_fakeNow; }
void FakeSleep(int64_t us, bool) { s_fakeNow += us; }

std::vector<uint8_t> s_image;

// Moves the instances' records out of the core's own caches, as the rest of
// a game's frame does between two walks over them (the events' own data,
// the window's copy): a pass over 8 MiB, about what such a frame moves. The
// records may stay in a larger shared cache, as they do in a game.
void EvictCaches(benchmark::State& state) {
    static std::vector<uint8_t> buffer(size_t(8) << 20, 1);
    state.PauseTiming();
    uint64_t sum = 0;
    for (size_t i = 0; i < buffer.size(); i += 64) sum += buffer[i]++;
    benchmark::DoNotOptimize(sum);
    state.ResumeTiming();
}


// The row game's Step: `counter += 1`, the counter made 0 by the Create.
constexpr const char* kAddOneStep =
    ".code create\n    push.i.e 0\n    conv.i.v\n    pop.v.v self.counter\n.end\n"
    ".code step\n    push.v self.counter\n    push.i.e 1\n    add.i.v\n    pop.v.v self.counter\n.end\n";

// A room of `count` instances of an object whose Step event (or the given
// event) sets a variable, at the given room speed. With addOne, the object
// runs the row game's Create and Step instead.
bool StartGame(int count, int speed, const char* event = "3 0", bool addOne = false) {
    Bench_InitRunLoopOnce();
    if (g_CurrentRoom) RunLoop_EndGame();
    Run_FreePersistentInstances();
    Form_Free();
    std::string manifest = "game Bench\nrooms 0\nsource\nobject obj\n" +
                           std::string(addOne ? "  event 0 0 create\n" : "") + "  event " + std::string(event) +
                           " step\nend\nroom r0\n  speed " +
                           std::to_string(speed) + "\n";
    for (int i = 0; i < count; i++) manifest += "  instance obj " + std::to_string(i % 600) + " 100\n";
    manifest += "end\n";
    const std::string src = addOne ? kAddOneStep : ".code step\n    push.i.e 1\n    pop.v.i self.counter\n.end\n";
    if (!Bench_WriteAndLoadGame(manifest, src, &s_image)) return false;
    Run_InitRunState();
    TimeSource_Init();
    IO_Init();
    Game_Prepare();
    Run_Start();
    return g_CurrentRoom != nullptr;
}

// The CPU time of one frame of a room of `count` instances (the process's
// own clock: the machine may be shared), over the benchmark's iterations.
double s_emptyFrameMs = -1;

double ProcessMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

template <typename Body>
double FrameLoop(benchmark::State& state, Body body) {
    g_TimingMethod = 2;  // no wait: the frame's own work only
    const double c0 = ProcessMs();
    for (auto _ : state) body();
    const double ms = (ProcessMs() - c0) / (double)state.iterations();
    g_TimingMethod = 1;
    return ms;
}

// The floor: a frame of an empty room through every stage.
void BM_FrameEmptyRoom(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    if (!StartGame(0, 60)) {
        state.SkipWithError("game did not start");
        return;
    }
    s_emptyFrameMs = FrameLoop(state, [] {
        s_fakeNow += 16667;
        RunLoop_Tick();
    });
    state.counters["cpu_ms"] = s_emptyFrameMs;
}
BENCHMARK(BM_FrameEmptyRoom)->Unit(benchmark::kMicrosecond);

// 10,000 instances with a one-line Step event: the cost above the empty
// room's frame (measured just before), target at most 0.5 ms.
void BM_Frame10kInstancesWithStep(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    if (!StartGame(10000, 60)) {
        state.SkipWithError("game did not start");
        return;
    }
    const double ms = FrameLoop(state, [] {
        s_fakeNow += 16667;
        RunLoop_Tick();
    });
    state.SetItemsProcessed(state.iterations() * 10000);
    state.counters["instances"] = (double)g_CurrentRoom->activeList.count;
    state.counters["cpu_ms"] = ms;
    if (s_emptyFrameMs >= 0) {
        state.counters["above_floor_ms"] = ms - s_emptyFrameMs;
        state.counters["above_floor_over_target"] = (ms - s_emptyFrameMs) / 0.5;
    }
}
BENCHMARK(BM_Frame10kInstancesWithStep)->Unit(benchmark::kMillisecond);

void BM_Step10kInstances(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    if (!StartGame(10000, 60)) {
        state.SkipWithError("game did not start");
        return;
    }
    for (auto _ : state) Run_Step();
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Step10kInstances)->Unit(benchmark::kMillisecond);

// The step of the frame row's game: each instance reads its counter, adds
// one and stores it.
void BM_Step10kInstancesAddOne(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    if (!StartGame(10000, 60, "3 0", true)) {
        state.SkipWithError("game did not start");
        return;
    }
    for (auto _ : state) Run_Step();
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Step10kInstancesAddOne)->Unit(benchmark::kMillisecond);

// The same step with the records out of the caches at its start, as a
// game's frame finds them.
void BM_Step10kInstancesOutOfCache(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    if (!StartGame(10000, 60)) {
        state.SkipWithError("game did not start");
        return;
    }
    for (auto _ : state) {
        EvictCaches(state);
        Run_Step();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Step10kInstancesOutOfCache)->Unit(benchmark::kMillisecond);

// The collector's marking of a room of 10,000 instances (each with its
// counter), out of the caches as after a frame's work: a full collection of
// the generations they are in. Time per instance.
void BM_MarkRoom10kInstances(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    if (!StartGame(10000, 60, "3 0", true)) {
        state.SkipWithError("game did not start");
        return;
    }
    Run_Step();
    for (auto _ : state) {
        EvictCaches(state);
        GC_Collect(3);
        GC_SyncThread();
    }
    state.counters["ns/instance"] = benchmark::Counter(10000.0 * (double)state.iterations(),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MarkRoom10kInstances)->Unit(benchmark::kMicrosecond);

// A new room's 10,000 instances climbing the generations: the collections
// of generations 0 to 3 that follow its start, each run to its end, out of
// the caches. Time per instance for the whole climb (the collector's work on
// a room's instances after its start). Compare runs of this row alone
// (--benchmark_filter): after other rows of the binary the records come
// from memory those rows laid out, and it has read about half as much.
void BM_RoomStartClimb10kInstances(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    for (auto _ : state) {
        state.PauseTiming();
        // The last round's room is ended and collected first.
        if (g_CurrentRoom) RunLoop_EndGame();
        GC_Collect(4);
        GC_SyncThread();
        if (!StartGame(10000, 60, "3 0", true)) {
            state.SkipWithError("game did not start");
            return;
        }
        Run_Step();
        state.ResumeTiming();
        EvictCaches(state);
        for (int g = 0; g <= 3; ++g) {
            GC_Collect(g);
            GC_SyncThread();
        }
    }
    state.counters["ns/instance"] = benchmark::Counter(10000.0 * (double)state.iterations(),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RoomStartClimb10kInstances)->Iterations(20)->Unit(benchmark::kMillisecond);

// The row game's step against the same loop over tables. Ours: the step's
// best time with the row game's Step event, and with instances that answer
// no step event (the step's walks alone); their difference is what running
// the 10,000 events costs. Lua 5.4 runs in this process, in turn with ours
// within each iteration; LuaJIT runs once as a child process, compiled and
// interpreted, and prints its own best time.
constexpr const char* kTableLoop =
    "local objs = {}\n"
    "for i = 1, 10000 do objs[i] = { counter = 0 } end\n"
    "return function()\n"
    "  for i = 1, #objs do local o = objs[i]; o.counter = o.counter + 1 end\n"
    "end\n";

double NowUs() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// LuaJIT's best time of the loop in microseconds (0 when luajit is missing).
double LuaJitBestUs(const char* flags) {
    const std::string script = std::string("local f = (function() ") + kTableLoop +
                               " end)(); local best = 1e9; "
                               "for r = 1, 3000 do local t0 = os.clock(); f(); local t = os.clock() - t0; "
                               "if t < best then best = t end end; io.write(string.format('%.3f', best * 1e6))";
    const std::string cmd = std::string("luajit ") + flags + " -e \"" + script + "\" 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    double us = 0;
    if (std::fscanf(p, "%lf", &us) != 1) us = 0;
    pclose(p);
    return us;
}

void BM_Step10kVsTableLoop(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    if (!StartGame(10000, 60, "8 0")) {
        state.SkipWithError("game did not start");
        return;
    }
    double walks = 1e9;
    for (int r = 0; r < 2000; ++r) {
        const double t0 = NowUs();
        Run_Step();
        walks = std::min(walks, NowUs() - t0);
    }
    if (!StartGame(10000, 60, "3 0", true)) {
        state.SkipWithError("game did not start");
        return;
    }
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, kTableLoop) != LUA_OK) {
        state.SkipWithError(lua_tostring(L, -1));
        lua_close(L);
        return;
    }
    const int loop = luaL_ref(L, LUA_REGISTRYINDEX);
    double ours = 1e9, lua = 1e9;
    for (auto _ : state) {
        double t0 = NowUs();
        Run_Step();
        ours = std::min(ours, NowUs() - t0);
        lua_rawgeti(L, LUA_REGISTRYINDEX, loop);
        t0 = NowUs();
        lua_call(L, 0, 0);
        lua = std::min(lua, NowUs() - t0);
    }
    lua_close(L);
    const double jit = LuaJitBestUs(""), joff = LuaJitBestUs("-joff");
    state.counters["ours_step_us"] = ours;
    state.counters["ours_walks_us"] = walks;
    state.counters["ours_events_us"] = ours - walks;
    state.counters["lua54_us"] = lua;
    state.counters["luajit_us"] = jit;
    state.counters["luajit_joff_us"] = joff;
    state.counters["events_over_lua54"] = lua > 0 ? (ours - walks) / lua : 0;
    state.counters["events_over_luajit"] = jit > 0 ? (ours - walks) / jit : 0;
}
BENCHMARK(BM_Step10kVsTableLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The least any walk over 10,000 instances out of the caches costs: a bare
// loop over records of an instance's size, made one after another by the
// same allocator, that reads one word of each of two adjacent lines and
// writes one, loading ahead as the step's walks do. Every walk of the step
// and the draw reads at least this much of each record.
void BM_BareRecordWalk10k(benchmark::State& state) {
    constexpr size_t kCount = 10000;
    std::vector<uint8_t*> records(kCount);
    for (uint8_t*& r : records) r = static_cast<uint8_t*>(KN_CALLOC(sizeof(CInstance)));
    // The offset of the flags, the first of the groups the walks read.
    constexpr size_t at = 0xa0;
    for (auto _ : state) {
        EvictCaches(state);
        for (size_t k = 0; k < kCount; ++k) {
            if (k + 24 < kCount) {
                __builtin_prefetch(records[k + 24] + at);
                __builtin_prefetch(records[k + 24] + at + 32);
            }
            uint32_t a, b;
            std::memcpy(&a, records[k] + at, 4);
            std::memcpy(&b, records[k] + at + 32, 4);
            a += b + 1;
            std::memcpy(records[k] + at + 32, &a, 4);
        }
    }
    for (uint8_t* r : records) KN_FREE(r);
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_BareRecordWalk10k)->Unit(benchmark::kMicrosecond);

// The step's walks alone: the instances answer only Draw, so the step runs
// no event and its cost is visiting every instance in each walk.
void BM_StepWalks10kInstances(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    if (!StartGame(10000, 60, "8 0")) {
        state.SkipWithError("game did not start");
        return;
    }
    for (auto _ : state) Run_Step();
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_StepWalks10kInstances)->Unit(benchmark::kMicrosecond);

// One draw pass's walk over the layers: 10,000 instances on one layer, of
// which only the last answers the pass, so the cost is visiting the others.
void BM_DrawPassWalk10kInstances(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    Bench_InitRunLoopOnce();
    if (g_CurrentRoom) RunLoop_EndGame();
    Run_FreePersistentInstances();
    Form_Free();
    std::string manifest = "game Bench\nrooms 0\nsource\nobject obj\nend\nobject obj_d\n  event 8 0 draw\nend\n"
                           "room r0\n  layer Inst 0 instances\n";
    for (int i = 0; i < 10000; i++) manifest += "  instance obj " + std::to_string(i % 600) + " 100\n";
    manifest += "  instance obj_d 0 0\nend\n";
    const std::string src = ".code draw\n    push.i.e 1\n    pop.v.i self.counter\n.end\n";
    if (!Bench_WriteAndLoadGame(manifest, src, &s_image)) {
        state.SkipWithError("game did not load");
        return;
    }
    Run_InitRunState();
    TimeSource_Init();
    IO_Init();
    Game_Prepare();
    Run_Start();
    if (!g_CurrentRoom) {
        state.SkipWithError("game did not start");
        return;
    }
    int64_t elements = 0;
    for (CLayer* l = g_CurrentRoom->layersFirst; l; l = l->m_flink) elements += l->m_elementCount;
    const VisibleRect r{0, 0, 1024, 768};
    for (auto _ : state) Layer_PerformPreDrawEvent(r, 8, 0, false);
    state.SetItemsProcessed(state.iterations() * 10000);
    state.counters["elements"] = (double)elements;
}
BENCHMARK(BM_DrawPassWalk10kInstances)->Unit(benchmark::kMicrosecond);

// The room's own draw walk over a layer of 10,000 instances without a
// sprite or a Draw event: nothing is drawn, so the cost is deciding that for
// each of them, with the records out of the caches.
void BM_DrawLayersWalk10kInstances(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    if (!StartGame(10000, 60, "8 64")) {
        state.SkipWithError("game did not start");
        return;
    }
    const VisibleRect r{0, 0, 1024, 768};
    for (auto _ : state) {
        EvictCaches(state);
        Room_DrawLayers(r);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_DrawLayersWalk10kInstances)->Unit(benchmark::kMicrosecond);

// 30 paced frames at 60 per second on the real clock: the mean and worst
// distance of each frame's start from its period, and the CPU time used as
// a share of the wall time (idle CPU).
void BM_FramePacing60(benchmark::State& state) {
    Run_SetClock(nullptr, nullptr);
    if (!StartGame(1, 60)) {
        state.SkipWithError("game did not start");
        return;
    }
    double sumErr = 0, worst = 0, cpuShare = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const clock_t c0 = std::clock();
        const int64_t w0 = Timing_Time();
        int64_t prev = Timing_Time();
        RunLoop_Tick();
        prev = g_FrameStart;
        for (int i = 0; i < 30; i++) {
            RunLoop_Tick();
            const double err = std::fabs((double)(g_FrameStart - prev) - 1000000.0 / 60.0);
            prev = g_FrameStart;
            sumErr += err;
            if (err > worst) worst = err;
            frames++;
        }
        const double wall = (double)(Timing_Time() - w0) / 1e6;
        cpuShare += ((double)(std::clock() - c0) / CLOCKS_PER_SEC) / wall;
    }
    state.counters["mean_err_us"] = frames ? sumErr / (double)frames : 0;
    state.counters["worst_err_us"] = worst;
    state.counters["cpu_share"] = cpuShare / (double)state.iterations();
}
BENCHMARK(BM_FramePacing60)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
