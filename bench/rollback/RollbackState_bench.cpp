// A rollback frame's state work on 500 managed instances of 20 variables
// each (18 reals, a string and one array they all share): the save, its
// Fletcher-32 and the load back, against Python's pickle dumping and loading
// an equal list of dicts (a shared list in each) in the same run. Counter
// "ratio_to_pickle" (wall clock; the target is at most 1) and
// "cpu_ratio_to_pickle" (each side's thread CPU time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/BenchGame.h"
#include "instance/Instance.h"
#include "rollback/Rollback_State.h"
#include "rollback/lib/Sync.h"
#include "room/Room_Class.h"
#include "core/Code_Function.h"
#include "core/JS_Object.h"
#include "input/IO_Main.h"
#include "run/Run_Functions.h"
#include "vm/Variable_Access.h"
#include "run/Kestrelon.h"
#include "run/Run_Main.h"
#include "run/TimeSource.h"

namespace {

constexpr int kInstances = 500;
std::vector<uint8_t> s_image;

bool StartGame() {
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
    std::string manifest =
        "game Bench\nrooms 0\nsource\nobject obj_init\n  event 0 0 init\nend\nobject obj\n  event 0 0 create\nend\n"
        "room r0\n  instance obj_init 0 0\n";
    for (int i = 0; i < kInstances; i++) manifest += "  instance obj " + std::to_string(i % 600) + " 100\n";
    manifest += "end\n";
    std::string create = ".code create\n";
    for (int v = 0; v < 18; ++v)
        create += "    push.d " + std::to_string(v) + ".25\n    pop.v.d self.v" + std::to_string(v) + "\n";
    create += "    push.s \"a managed instance\"\n    conv.s.v\n    pop.v.v self.name\n"
              "    push.v global.shared\n    pop.v.v self.shared\n.end\n";
    const std::string init = ".code init\n    .call array_create 16 1.5\n    pop.v.v global.shared\n.end\n";
    if (!Bench_WriteAndLoadGame(manifest, init + create, &s_image)) return false;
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
    return managed == kInstances;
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

}  // namespace
