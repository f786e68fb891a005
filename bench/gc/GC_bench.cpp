// Collector pause per frame and throughput with 100k live objects and steady
// churn, with and without the collector thread; string value copy/release.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"

namespace {

int32_t s_nextId = 100000;
int32_t FindOrAdd(const char*) { return s_nextId++; }

struct World {
    ZQObjectBase* root = nullptr;
    std::vector<ZQObjectBase*> live;
    int32_t linkId = -1;
};

ZQObjectBase* NewStruct() {
    RValue v;
    RValue_InitStruct(&v);
    return v.pObj;
}

// 100k live structs hanging off one rooted holder in chains of 100, each
// with a string and a number.
World BuildWorld(int count) {
    World w;
    w.root = NewStruct();
    GC_AddRoot(w.root);
    w.linkId = 100;
    RValue text;
    RValue_InitUndefined(&text);
    RValue_SetString(&text, "payload");
    ZQObjectBase* chain = nullptr;
    for (int i = 0; i < count; ++i) {
        ZQObjectBase* o = NewStruct();
        RValue* t = o->FindOrAllocSlot(1);
        RValue_Copy(t, &text);
        RValue* n = o->FindOrAllocSlot(2);
        RValue_InitReal(n, i);
        if (i % 100 == 0) {
            RValue* c = w.root->FindOrAllocSlot(1000 + i / 100);
            c->pObj = o;
            c->flags = 0;
            c->kind = VALUE_OBJECT;
            GC_WriteBarrier(w.root, o);
        } else {
            RValue* c = chain->FindOrAllocSlot(3);
            c->pObj = o;
            c->flags = 0;
            c->kind = VALUE_OBJECT;
            GC_WriteBarrier(chain, o);
        }
        chain = o;
        w.live.push_back(o);
    }
    RValue_Release(&text);
    return w;
}

void Churn(int n) {
    for (int i = 0; i < n; ++i) {
        ZQObjectBase* o = NewStruct();
        RValue* c = o->FindOrAllocSlot(2);
        RValue_InitReal(c, i);
    }
}

void Teardown(World& w) {
    GC_RemoveRoot(w.root);
    GC_Collect(4);
    GC_SyncThread();
}

double ThreadCpuMicros() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// One frame: 1000 new short-lived structs and one collector step; the time
// measured is the collector step (the pause).
void FramePause(benchmark::State& state, bool threaded) {
    ObjectModel_Init();
    g_ObjectServices.findOrAddVariable = FindOrAdd;
    GC_SetEnabled(true);
    GC_CreateRootContainer();
    if (threaded) GC_StartThread();
    GC_SetThreadModeRequested(threaded);
    World w = BuildWorld(100000);
    GC_Collect(4);
    GC_SyncThread();
    std::vector<double> pauses, cpuPauses;
    std::vector<int> gens;
    for (auto _ : state) {
        state.PauseTiming();
        Churn(1000);
        // The rest of a frame, in which the collector thread frees.
        std::this_thread::sleep_for(std::chrono::microseconds(2000));
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = ThreadCpuMicros();
        GC_Collect(-1);
        cpuPauses.push_back(ThreadCpuMicros() - c0);
        pauses.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        GCStats st;
        GC_GetStats(&st);
        gens.push_back(int(st.generationCollected));
    }
    // The worst frames matter as much as the mean: a frame over budget is a
    // dropped frame.
    // The wall-clock pause counts the time the machine ran something else;
    // the main thread's own CPU time does not; the highest generation any
    // of these frames collected shows which step the worst one was.
    if (!pauses.empty()) {
        const size_t worst = size_t(std::max_element(cpuPauses.begin(), cpuPauses.end()) - cpuPauses.begin());
        state.counters["worst_cpu_gen"] = gens[worst];
        state.counters["max_gen"] = *std::max_element(gens.begin(), gens.end());
    }
    std::sort(pauses.begin(), pauses.end());
    std::sort(cpuPauses.begin(), cpuPauses.end());
    if (!pauses.empty()) {
        state.counters["p50_us"] = pauses[pauses.size() / 2];
        state.counters["p99_us"] = pauses[pauses.size() * 99 / 100];
        state.counters["max_us"] = pauses.back();
        state.counters["cpu_p99_us"] = cpuPauses[cpuPauses.size() * 99 / 100];
        state.counters["cpu_max_us"] = cpuPauses.back();
    }
    GCStats st;
    GC_GetStats(&st);
    state.counters["live"] = g_ObjectSlotTable.liveCount;
    state.counters["gen"] = st.generationCollected;
    Teardown(w);
    GC_StopThread();
}
void BM_FramePause_Unthreaded(benchmark::State& s) { FramePause(s, false); }
void BM_FramePause_Threaded(benchmark::State& s) { FramePause(s, true); }
BENCHMARK(BM_FramePause_Unthreaded)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_FramePause_Threaded)->Unit(benchmark::kMicrosecond)->Iterations(400);

// Throughput: objects allocated and reclaimed per second with 100k live.
void Throughput(benchmark::State& state, bool threaded) {
    ObjectModel_Init();
    g_ObjectServices.findOrAddVariable = FindOrAdd;
    GC_SetEnabled(true);
    GC_CreateRootContainer();
    if (threaded) GC_StartThread();
    GC_SetThreadModeRequested(threaded);
    World w = BuildWorld(100000);
    for (auto _ : state) {
        Churn(5000);
        GC_Collect(-1);
    }
    state.SetItemsProcessed(state.iterations() * 5000);
    Teardown(w);
    GC_StopThread();
}
void BM_Throughput_Unthreaded(benchmark::State& s) { Throughput(s, false); }
void BM_Throughput_Threaded(benchmark::State& s) { Throughput(s, true); }
BENCHMARK(BM_Throughput_Unthreaded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput_Threaded)->Unit(benchmark::kMillisecond);

// Full collection (game end) of 100k live objects.
void BM_FullCollect100k(benchmark::State& state) {
    ObjectModel_Init();
    g_ObjectServices.findOrAddVariable = FindOrAdd;
    GC_SetEnabled(true);
    GC_CreateRootContainer();
    GC_SetThreadModeRequested(false);
    World w = BuildWorld(100000);
    for (auto _ : state) GC_Collect(3);
    Teardown(w);
}
BENCHMARK(BM_FullCollect100k)->Unit(benchmark::kMillisecond);

void BM_StringCopyRelease(benchmark::State& state) {
    RValue src;
    RValue_InitUndefined(&src);
    RValue_SetString(&src, "a string value");
    RValue dst;
    for (auto _ : state) {
        RValue_Copy(&dst, &src);
        benchmark::DoNotOptimize(dst.pString);
        RValue_Release(&dst);
    }
    RValue_Release(&src);
}
BENCHMARK(BM_StringCopyRelease);

void BM_StringAssign(benchmark::State& state) {
    RValue a, b;
    RValue_InitUndefined(&a);
    RValue_InitUndefined(&b);
    RValue_SetString(&a, "first");
    RValue_SetString(&b, "second");
    for (auto _ : state) {
        RValue_Assign(&a, &b);
        benchmark::DoNotOptimize(a.pString);
    }
    RValue_Release(&a);
    RValue_Release(&b);
}
BENCHMARK(BM_StringAssign);

void BM_SetString(benchmark::State& state) {
    RValue a;
    RValue_InitUndefined(&a);
    for (auto _ : state) {
        RValue_SetString(&a, "new text each time");
        benchmark::DoNotOptimize(a.pString);
    }
    RValue_Release(&a);
}
BENCHMARK(BM_SetString);

}  // namespace

// Marking of a room's instances: 10,000 objects, each with one number in a
// small member map, given to the collector one by one as engine roots (as
// the instance map gives instances) and spread over memory by large
// records in between, as instances are, and out of the cache, as after a
// frame's work. Time per object marked.
std::vector<ZQObjectBase*> s_markRoots;
void MarkRootsProvider(GCRootSink sink) {
    for (ZQObjectBase* o : s_markRoots) sink(o);
}

void BM_MarkInstances10k(benchmark::State& state) {
    ObjectModel_Init();
    g_ObjectServices.findOrAddVariable = FindOrAdd;
    GC_SetEnabled(true);
    GC_CreateRootContainer();
    GC_SetThreadModeRequested(false);
    std::vector<std::vector<char>> spread;
    for (int i = 0; i < 10000; ++i) {
        ZQObjectBase* o = NewStruct();
        RValue_InitReal(o->FindOrAllocSlot(2), i);
        s_markRoots.push_back(o);
        spread.emplace_back(1024, char(i));
    }
    GC_AddRootProvider(MarkRootsProvider);
    GC_Collect(3);
    // Between two frames' markings the game's own work evicts the records.
    std::vector<char> evict(32 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < evict.size(); i += 64) evict[i] = char(evict[i] + 1);
        benchmark::DoNotOptimize(evict.data());
        state.ResumeTiming();
        GC_Collect(3);
    }
    state.counters["ns/object"] = benchmark::Counter(10000.0 * (double)state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    GC_RemoveRootProvider(MarkRootsProvider);
    s_markRoots.clear();
    GC_Collect(4);
}
BENCHMARK(BM_MarkInstances10k)->Unit(benchmark::kMicrosecond);

// A room's start: 10,000 new objects (a number each, spread over memory by
// large records in between, as instances are) stored into one old
// container, then the collections that take them up the generations
// (0, 1, 2, 3), each run to its end. Their remembered set moves up with
// them. Time per object for the whole climb; the last objects' collection
// is outside the timing.
void BM_RoomStartClimb10k(benchmark::State& state) {
    ObjectModel_Init();
    g_ObjectServices.findOrAddVariable = FindOrAdd;
    GC_SetEnabled(true);
    GC_CreateRootContainer();
    GC_SetThreadModeRequested(false);
    GC_SetAllocGeneration(4);
    ZQObjectBase* room = NewStruct();
    GC_SetAllocGeneration(0);
    GC_AddRoot(room);
    std::vector<char> evict(32 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<char>> spread;
        for (int i = 0; i < 10000; ++i) {
            ZQObjectBase* o = NewStruct();
            RValue_InitReal(o->FindOrAllocSlot(2), i);
            RValue* c = room->FindOrAllocSlot(1000 + i);
            c->pObj = o;
            c->flags = 0;
            c->kind = VALUE_OBJECT;
            GC_WriteBarrier(room, o);
            spread.emplace_back(512, char(i));
        }
        for (size_t i = 0; i < evict.size(); i += 64) evict[i] = char(evict[i] + 1);
        benchmark::DoNotOptimize(evict.data());
        state.ResumeTiming();
        for (int g = 0; g <= 3; ++g) {
            GC_Collect(g);
            GC_SyncThread();
        }
        state.PauseTiming();
        // The room ends: its objects go with the next full collection.
        for (int i = 0; i < 10000; ++i) RValue_InitUndefined(room->FindOrAllocSlot(1000 + i));
        GC_Collect(4);
        state.ResumeTiming();
    }
    state.counters["ns/object"] = benchmark::Counter(10000.0 * (double)state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    GC_RemoveRoot(room);
    GC_Collect(4);
}
BENCHMARK(BM_RoomStartClimb10k)->Unit(benchmark::kMillisecond);
