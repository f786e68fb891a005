// The generational, incremental garbage collector of script objects.
//
// Objects live in five generations (0 youngest .. 4 oldest). A collection of
// generation g marks and sweeps generations 0..g, treats older objects as
// alive and finds the references that older objects hold into the collected
// ones through per-generation remembered sets filled by the write barrier.
// Marking runs in slices bounded by a per-frame time budget; dead objects are
// freed on the main thread or handed to the "GC Thread".
#pragma once
#include <cstdint>

class ZQObjectBase;
struct RValue;

template <typename K, typename V, typename H>
class CHashMap;
struct HashKey_Ptr;
using ObjectSet = CHashMap<ZQObjectBase*, ZQObjectBase*, HashKey_Ptr>;

constexpr int GC_GENERATIONS = 5;

struct GCGeneration {
    ObjectSet* rememberedSet;
    ZQObjectBase** roots;
    uint32_t rootCount, rootCapacity;
    int32_t reserved;
    int32_t lowestSlot, highestSlot;
    int32_t lastFrame;
    uint32_t baseTouched, baseFreed;
    uint32_t touched;
    uint32_t freed;
    float baseFreeRatio;
    uint32_t baseMaxAge;
    uint32_t maxAge;
    uint32_t baseGeneration;
    int64_t time;

    void Init();
    void Reset();
    void Destroy();
    void Remember(ZQObjectBase* obj);
    void RemoveObject(ZQObjectBase* obj);
    void AddRoot(ZQObjectBase* obj, bool force);
    void UpdateSlotRange(int32_t index) {
        if (index < lowestSlot) lowestSlot = index;
        if (index > highestSlot) highestSlot = index;
    }
};
extern GCGeneration g_GCGenerations[GC_GENERATIONS];

// Results the collector thread keeps until the main thread merges them.
struct GCDeferral {
    RValue* cellHead;  // returned cells, linked through their first word
    RValue* cellTail;
    uint32_t cellCount;
    RValue** values;     // values whose release is left to the main thread
    uint8_t* returnCell;  // 1: the value's cell goes back to the cell list
    uint32_t valueCapacity, valueCount;
    class GCArrayThing** holders;  // array holders to delete in the next batch
    uint32_t holderCapacity, holderCount;
    ZQObjectBase* kindHead[30];
    ZQObjectBase* kindTail[30];

    void DeferValue(RValue* v, bool returnCell);
    void PushCell(RValue* cell);
    void QueueHolder(GCArrayThing* holder);
};

// ---------------------------------------------------------------------------
// Temporary roots and the write barrier. Every builtin call pushes one, so
// the common steps are inline; growing the stack is not.
struct GCTempRoots {
    ZQObjectBase** items;
    int count, cap;
    bool enabled;  // the collector's on switch (off: nothing is pushed)
};
extern GCTempRoots g_GCTempRoots;
void GC_PushRootGrow(ZQObjectBase* obj);
inline void GC_PushRoot(ZQObjectBase* obj) {
    GCTempRoots& r = g_GCTempRoots;
    if (!r.enabled) return;
    if (__builtin_expect(r.count == r.cap, 0)) {
        GC_PushRootGrow(obj);
        return;
    }
    r.items[r.count++] = obj;
}
inline void GC_PopRoots(int n) {
    GCTempRoots& r = g_GCTempRoots;
    r.count = r.count - n > 0 ? r.count - n : 0;
}
inline ZQObjectBase* GC_TopRoot() {
    const GCTempRoots& r = g_GCTempRoots;
    return r.count > 0 ? r.items[r.count - 1] : nullptr;
}
inline int GC_RootDepth() { return g_GCTempRoots.count; }
void GC_WriteBarrier(ZQObjectBase* container, ZQObjectBase* stored);

// What registering a new object reads of the collector, kept together so
// that the registration of the most numerous objects (array holders) reads
// it inline: the table range of a collection in progress (empty when none),
// the collection epoch and the generation new objects are born into.
struct GCAllocState {
    int32_t sweepLow, sweepHigh;
    uint32_t epoch;
    int32_t allocGeneration;
};
extern GCAllocState g_GCAlloc;

// Pushes a temporary root for a scope.
struct GCRootScope {
    int pushed;
    explicit GCRootScope(ZQObjectBase* obj) : pushed(0) {
        int before = GC_RootDepth();
        GC_PushRoot(obj);
        pushed = GC_RootDepth() - before;
    }
    ~GCRootScope() { GC_PopRoots(pushed); }
    GCRootScope(const GCRootScope&) = delete;
    GCRootScope& operator=(const GCRootScope&) = delete;
};

// ---------------------------------------------------------------------------
// Marking (used by the objects' Mark operations).
void GC_MarkValue(const RValue* value, ZQObjectBase* owner);
void GC_MarkObject(ZQObjectBase* obj, bool force);
void RValue_MarkValueEntry(const RValue* value);
void RValue_MarkObjectOnly(const RValue* value, uint32_t* bitmap, uint32_t bitCount);
void GC_ForgetRemembered(ZQObjectBase* obj);
uint32_t GC_Epoch();
// [low, high) table range of the collection in progress (empty when none).
void GC_GetSweepRange(int32_t* low, int32_t* high);
// Variable id of "@@Dispose@@" (-1 while unknown).
int32_t GC_DisposeVariable();

// ---------------------------------------------------------------------------
// Collections.
void GC_Collect(int generation);  // -1: the per-frame step and policy
void GC_CollectAll();
void GC_ResetGenerations();
void GC_ForgetGlobals();
void GC_StartThread();
void GC_StopThread();
// Waits for the collector thread, runs queued disposes and merges its results.
void GC_SyncThread();

int GC_GetAllocGeneration();
void GC_SetAllocGeneration(int generation);  // 4 while the game file loads

// Switches and statistics (script builtins read and set these).
void GC_SetEnabled(bool on);  // master switch
bool GC_IsEnabled();
void GC_SetScriptEnabled(bool on);  // gc_enable
bool GC_IsScriptEnabled();
void GC_RequestCollect();           // gc_collect: next step is a full generation-3 collection
void GC_SetTargetFrameTime(int64_t microseconds);
int64_t GC_GetTargetFrameTime();
void GC_SetThreadModeRequested(bool on);  // takes effect after the next marking
bool GC_GetThreadMode();
bool GC_InProgress();
// While set, a forced (game end) collection is skipped.
void GC_SetNoForcedCollection(bool on);

struct GCStats {
    bool valid;
    int32_t gcFrame;
    int32_t generationCollected;
    int64_t collectionTime;  // microseconds the collector thread spent on its last batch
    uint32_t objectsTouched;
    uint32_t objectsFreed;
    int64_t traversalTime;  // microseconds of the last collection of that generation
    int32_t liveObjects;
};
void GC_GetStats(GCStats* out);

// Engine structures that hold roots the collector must visit (the current
// room's layer, camera and debugger proxies): called at every collection step
// with a sink to give each one to.
using GCRootSink = void (*)(ZQObjectBase* obj);
using GCRootProvider = void (*)(GCRootSink sink);
void GC_AddRootProvider(GCRootProvider provider);
void GC_RemoveRootProvider(GCRootProvider provider);

// Global object pointers that GC_ForgetGlobals clears (the global object,
// the root container, the shared "Object" prototype and other shared objects
// of the struct runtime), registered by their owners; the global object is
// also taken out of the remembered sets. Cached variable ids registered here
// are reset to -1.
void GC_RegisterGlobalPointer(ZQObjectBase** slot, bool isGlobalObject = false);
void GC_RegisterCachedVarId(int32_t* id);
