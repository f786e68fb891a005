// A rollback frame's state work on 500 managed instances of 20 variables
// each (18 reals, a string and one array they all share): the save, its
// Fletcher-32 and the load back, against Python's pickle dumping and loading
// an equal list of dicts (a shared list in each) in the same run. Counter
// "ratio_to_pickle" (wall clock; the target is at most 1) and
// "cpu_ratio_to_pickle" (each side's thread CPU time). The same game then
// runs as a sync test without a graphics device: every frame saves, steps,
// loads back and steps again; "share_of_16ms" is a frame's time over the
// 16 ms frame budget (the target is below 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/BenchGame.h"
#include "instance/Instance.h"
#include "builtins/Function_MathNumeric.h"
#include "sprite/Instance_Rollback.h"
#include "rollback/Rollback_Input.h"
#include "rollback/Rollback_Runner.h"
#include "rollback/Rollback_State.h"
#include "rollback/lib/Sync.h"
#include "room/Room_Class.h"
#include "core/Code_Function.h"
#include "vm/JS_Object.h"
#include "input/IO_Main.h"
#include "game/Run_Functions.h"
#include "core/ValueText.h"
#include "vm/VM_Exec.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"
#include "game/Kestrelon.h"
#include "game/Run_Main.h"
#include "run/TimeSource.h"
#include "run/Runner_Load.h"
#include "run/Run_Builtins.h"
#include "run/Run_Loop.h"

namespace {

constexpr int kInstances = 500;
std::vector<uint8_t> s_image;

// The game: 500 instances of obj with 18 reals, a string and the one array
// they share. As a sync test obj is managed, its Step bumps a real and the
// first instance creates the rollback game (one player); otherwise the
// instances are marked managed after the room has started.
bool StartGame(bool syncTest = false) {
    Bench_InitRunLoopOnce();
    static bool builtins = false;
    if (!builtins) {
        // The game's code calls builtins: the whole table, as the runner has it.
        builtins = true;
        Variable_BuiltIn_Init();
        JS_InitStructRuntime();
        g_GameForm.version2 = true;
        Builtin_Clear();
        Builtins_InitModuleRows();
        InitKNLFunctions();
    }
    if (g_CurrentRoom) RunLoop_EndGame();
    Run_FreePersistentInstances();
    Form_Free();
    std::string manifest = "game Bench\nrooms 0\nsource\nobject obj_init\n  event 0 0 init\n";
    // The unmanaged first instance counts the Steps run, re-runs included.
    if (syncTest) manifest += "  event 3 0 count\n";
    manifest += "end\nobject obj\n";
    if (syncTest) manifest += "  managed\n  event 3 0 step\n";
    // The sync test's player objects go on the room's "Instances" layer.
    const std::string onLayer = syncTest ? " layer Instances" : "";
    manifest += "  event 0 0 create\nend\nroom r0\n";
    if (syncTest) manifest += "  layer Instances 0 instances\n";
    manifest += "  instance obj_init 0 0" + onLayer + "\n";
    for (int i = 0; i < kInstances; i++)
        manifest += "  instance obj " + std::to_string(i % 600) + " 100" + onLayer + "\n";
    manifest += "end\n";
    std::string create = ".code create\n";
    for (int v = 0; v < 18; ++v)
        create += "    push.d " + std::to_string(v) + ".25\n    pop.v.d self.v" + std::to_string(v) + "\n";
    create += "    push.s \"a managed instance\"\n    conv.s.v\n    pop.v.v self.name\n"
              "    push.v global.shared\n    pop.v.v self.shared\n.end\n";
    std::string init = ".code init\n    .call array_create 16 1.5\n    pop.v.v global.shared\n";
    if (syncTest) init += "    push.i 0\n    pop.v.i global.steps\n    .call rollback_create_game 1\n    popz.v\n";
    init += ".end\n";
    const std::string step = ".code step\n    push.v self.v0\n    push.d 1.0\n    add.d.v\n    pop.v.v self.v0\n.end\n"
                             ".code count\n    push.v global.steps\n    push.i.e 1\n    add.i.v\n    pop.v.v global.steps\n"
                             ".end\n";
    if (!Bench_WriteAndLoadGame(manifest, init + create + (syncTest ? step : ""), &s_image)) return false;
    Run_InitRunState();
    TimeSource_Init();
    IO_Init();
    Game_Prepare();
    Run_Start();
    if (!g_CurrentRoom) return false;
    int managed = 0;
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext)
        if (i->i_objectindex != 0) {
            i->m_Instflags |= INSTFLAG_MANAGED;
            ++managed;
        }
    return managed == kInstances && (!syncTest || g_Rollback.kind == kRbSyncTest);
}

// Ends a rollback game and the runner's rollback mode.
void EndRollback() {
    if (g_Rollback.created) Rollback_ResetGame();
    if (Rollback_IsActive()) {
        Rollback_SetActive(false);
        Collision_LeaveRollbackMode();
    }
    RollbackInput_Clear();
    g_RandomSeedLocked = false;
    if (g_CurrentRoom) RunLoop_EndGame();
}

// Seconds per dumps + loads round of the same shape of data, by Python:
// wall clock, and the thread's CPU time in *cpu.
double PickleSeconds(double* cpu) {
    const char* script =
        "import pickle,time\n"
        "shared=[1.5]*16\n"
        "data=[dict({'v%d'%v: v+0.25 for v in range(18)}, name='a managed instance', shared=shared) "
        "for i in range(500)]\n"
        "n=200\nt=time.perf_counter()\nc=time.thread_time()\n"
        "for _ in range(n): pickle.loads(pickle.dumps(data))\n"
        "print((time.perf_counter()-t)/n, (time.thread_time()-c)/n)\n";
    FILE* p = popen(("python3 -c \"" + std::string(script) + "\"").c_str(), "r");
    if (!p) return -1;
    char line[64] = {0};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    if (!got) return -1;
    char* end = nullptr;
    const double wall = std::strtod(line, &end);
    *cpu = std::strtod(end, nullptr);
    return wall;
}

void BM_SaveChecksumLoadVsPickle(benchmark::State& state) {
    if (!StartGame()) {
        state.SkipWithError("game did not start");
        return;
    }
    double pickleCpu = 0;
    const double pickle = PickleSeconds(&pickleCpu);
    double ours = 0, oursCpu = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        timespec c0{}, c1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        RollbackWriter w;
        std::vector<int32_t> ids, layers;
        RollbackState_SaveInstances(w, &ids, &layers);
        benchmark::DoNotOptimize(Rollback_Fletcher32(w.Data(), w.Size()));
        RollbackReader r(w.Data(), w.Size());
        const std::vector<int32_t> table(ids.begin() + 1, ids.end());
        if (!RollbackState_LoadInstances(r, &table, &layers)) {
            state.SkipWithError("load failed");
            break;
        }
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        oursCpu += double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) * 1e-9;
        bytes = w.Size();
    }
    const double per = ours / double(state.iterations());
    state.counters["ours_ms"] = 1000 * per;
    state.counters["pickle_ms"] = 1000 * pickle;
    state.counters["ratio_to_pickle"] = pickle > 0 ? per / pickle : 0;
    state.counters["state_bytes"] = double(bytes);
    // CPU time on the working thread: what a loaded machine cannot skew.
    const double perCpu = oursCpu / double(state.iterations());
    state.counters["cpu_ratio_to_pickle"] = pickleCpu > 0 ? perCpu / pickleCpu : 0;
}
BENCHMARK(BM_SaveChecksumLoadVsPickle)->Unit(benchmark::kMillisecond)->Iterations(200);

int64_t s_fakeNow = 0;
int64_t FakeNow() { return s_fakeNow; }
void FakeSleep(int64_t us, bool) { s_fakeNow += us; }

double GlobalReal(const char* name) {
    ZQObjectBase* g = VM_GlobalObject();
    const RValue* v = g ? g->FindMember(name) : nullptr;
    return v ? RValue_ToReal(v) : -1;
}

// Whole runner frames of the sync test: the frame hook polls the session,
// which saves the state, steps the 500 instances, loads the state back and
// steps them again, then compares the two saves.
void BM_SyncTestFrame500Managed(benchmark::State& state) {
    Run_SetClock(FakeNow, FakeSleep);
    if (!StartGame(true)) {
        state.SkipWithError("sync-test game did not start");
        Run_SetClock(nullptr, nullptr);
        return;
    }
    g_TimingMethod = 2;  // no wait: the frame's own work only
    // The session reports the game running in the first frame.
    for (int i = 0; i < 3; ++i) {
        s_fakeNow += 16667;
        RunLoop_Tick();
    }
    const int64_t frame0 = g_Rollback.currentFrame;
    const double steps0 = GlobalReal("steps");
    double wall = 0;
    for (auto _ : state) {
        s_fakeNow += 16667;
        const auto t0 = std::chrono::steady_clock::now();
        RunLoop_Tick();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const int64_t advanced = g_Rollback.currentFrame - frame0;
    g_TimingMethod = 1;
    if (!g_Rollback.running || advanced != (int64_t)state.iterations())
        state.SkipWithError("the sync test did not advance one frame per tick");
    const double frameMs = 1000 * wall / double(state.iterations());
    state.counters["frame_ms"] = frameMs;
    state.counters["share_of_16ms"] = frameMs / 16.0;
    state.counters["steps_per_frame"] = (GlobalReal("steps") - steps0) / double(state.iterations());
    EndRollback();
    Run_SetClock(nullptr, nullptr);
}
BENCHMARK(BM_SyncTestFrame500Managed)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
