// The generational, incremental garbage collector: generations, marking,
// sweeping, write barriers, roots and the collection statistics.
#include "core/GC.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/Console.h"
#include "core/GCLoadAhead.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "core/Thread.h"

GCGeneration g_GCGenerations[GC_GENERATIONS];

GCTempRoots g_GCTempRoots = {nullptr, 0, 0, true};
GCAllocState g_GCAlloc = {0, 0, 1, 0};

namespace {

int64_t NowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Collector state (the on switch lives with the temporary roots, which
// read it inline).
bool& s_enabled = g_GCTempRoots.enabled;
bool s_scriptEnabled = true;
bool s_collectRequested = false;
bool s_statsValid = false;
bool s_noForcedCollection = false;
uint32_t& s_epoch = g_GCAlloc.epoch;
int s_state = 0;
int s_collectGeneration = 0;
int32_t& s_sweepLow = g_GCAlloc.sweepLow;
int32_t& s_sweepHigh = g_GCAlloc.sweepHigh;
int s_markLimit = 5;
bool s_forceMark = true;

struct GrayEntry {
    void* p;
    uint8_t isValue;
    uint8_t force;
    // A member of the collected generation's remembered set, queued as the
    // collection starts without its record being read (see MarkGrayEntry).
    uint8_t remembered;
};
GrayEntry* s_gray = nullptr;
uint32_t s_grayCount = 0, s_grayCap = 0, s_grayRead = 0;

uint32_t s_markedCount = 0;
int s_nextGeneration = 0;
int s_lastGeneration = 0;
int32_t s_gcFrame = 0;
int64_t s_targetFrameTime = 100;
double s_growthAverage = 0.0;
int32_t s_lastLiveCount = -1;
bool s_threadMode = true, s_threadModeRequested = true;
uint32_t* s_bitmap = nullptr;
uint32_t s_bitmapWords = 0;
int32_t s_disposeVariable = -1;
int32_t& s_allocGeneration = g_GCAlloc.allocGeneration;

// Per-collection start time (a collection may span several steps).
int64_t s_stepStart = 0;
uint32_t s_stepMaxAge = 0;
// Whether the remembered members marked now count towards s_stepMaxAge: in
// the first step of a collection only (a later step starts from 0).
bool s_maxAgeOpen = false;

// A steady room: the per-frame collection of an old generation whose last
// marking freed nothing, with nothing made, freed or newly remembered since
// and the young generations empty, would mark every object again (all the
// instances, in a room of many) to find the same answer. Such a collection
// is passed over like one of empty generations, at most kMaxSteadySkips
// times in a row: a reference dropped without anything being made in the
// meantime is then found by the next marking of its generation, a bounded
// number of frames later. Nothing is freed by a skip, so nothing reachable
// can be; the explicit collections (gc_collect, game end) always mark.
// Such a reference is garbage of a fixed size (nothing is being made), so
// the bound is about a second of frames rather than a few: marking a room
// of many instances costs, spread over the frames, about a fifth of what
// their Step events cost.
constexpr int kMaxSteadySkips = 63;
struct SteadyMark {
    int32_t live = -1;           // live objects after the generation's last marking (-1: none)
    uint32_t remembered = 0;     // remembered-set members after it
    int32_t skips = 0;           // collections passed over since
};
SteadyMark s_steady[GC_GENERATIONS];

// Temporary roots.
ZQObjectBase**& s_tempRoots = g_GCTempRoots.items;
int& s_tempCount = g_GCTempRoots.count;
int& s_tempCap = g_GCTempRoots.cap;

// Root providers and registered globals.
GCRootProvider s_providers[16];
int s_providerCount = 0;
ZQObjectBase** s_globalPtrs[16];
int s_globalPtrCount = 0;
ZQObjectBase** s_globalObjectPtr = nullptr;
int32_t* s_cachedIds[8];
int s_cachedIdCount = 0;

// ---------------------------------------------------------------------------
// Collector thread hand-over. The main thread writes the batch and then
// increments `requested` (release); the thread reads it after an acquire
// load, frees the batch, fills the deferral record and increments `done`
// (release). The main thread touches batch and record only while
// done == requested, read with acquire. Waiting blocks on a condition
// variable in both directions.
Thread* s_thread = nullptr;
std::mutex s_handMutex;
std::condition_variable s_handCv;
std::atomic<uint32_t> s_requested{0};
std::atomic<uint32_t> s_done{0};
std::atomic<bool> s_threadStop{false};
std::atomic<int64_t> s_collectionTime{0};
ZQObjectBase** s_batch = nullptr;
uint32_t s_batchCount = 0, s_batchCap = 0;
uint32_t s_batchGiven = 0;
GCDeferral s_defer{};

bool ThreadActive() { return s_thread != nullptr; }
bool ThreadBusy() { return s_done.load(std::memory_order_acquire) < s_requested.load(std::memory_order_acquire); }

void WaitThread() {
    if (!ThreadActive()) return;
    std::unique_lock<std::mutex> lock(s_handMutex);
    s_handCv.wait(lock, [] { return !ThreadBusy(); });
}

template <typename T>
bool GrowArray(T*& arr, uint32_t& cap, uint32_t need) {
    if (need <= cap) return true;
    uint32_t n = cap ? cap * 2 : 1;
    while (n < need) n *= 2;
    T* a = static_cast<T*>(KN_REALLOC(arr, sizeof(T) * (uint64_t)n));
    if (!a) return false;
    arr = a;
    cap = n;
    return true;
}

void GrayPush(void* p, bool isValue, bool force) {
    if (!GrowArray(s_gray, s_grayCap, s_grayCount + 1)) return;
    s_gray[s_grayCount++] = GrayEntry{p, (uint8_t)isValue, (uint8_t)force, 0};
}

// Clears the queued bit of whatever the gray stack still holds and empties it.
void UnqueueGray() {
    for (uint32_t i = s_grayRead; i < s_grayCount; ++i)
        if (!s_gray[i].isValue) static_cast<ZQObjectBase*>(s_gray[i].p)->m_flags &= ~OBJFLAG_GRAY;
    s_grayCount = s_grayRead = 0;
}

void AbandonCollection() {
    UnqueueGray();
    s_state = 0;
    s_sweepLow = s_sweepHigh = 0;
    s_markLimit = 5;
}

inline bool InSweep(const ZQObjectBase* o) { return o->m_tableSlot >= s_sweepLow && o->m_tableSlot < s_sweepHigh; }
inline bool MarkedNow(const ZQObjectBase* o) { return o->m_markEpoch >= s_epoch; }

void ForgetAll(ZQObjectBase* o) {
    for (int i = 0; i < GC_GENERATIONS; ++i) g_GCGenerations[i].RemoveObject(o);
    o->m_flags &= ~OBJFLAG_REMEMBERED;
}

void MergeThreadResults();

void SyncThreadAndMerge() {
    if (!ThreadActive()) return;
    WaitThread();
    MergeThreadResults();
}

uint32_t RememberedTotal() {
    uint32_t n = 0;
    for (const GCGeneration& g : g_GCGenerations)
        if (g.rememberedSet) n += (uint32_t)g.rememberedSet->Count();
    return n;
}

// Whether the policy's collection of generation g (2 or older) may be passed
// over in a steady room (see s_steady).
bool SteadySkip(int g) {
    if (g < 2 || g > 4) return false;
    SteadyMark& m = s_steady[g];
    const GCGeneration& gen = g_GCGenerations[g];
    if (m.live < 0 || m.skips >= kMaxSteadySkips || gen.lastFrame == -1 || gen.freed != 0) return false;
    for (int i = 0; i < 2; ++i)
        if (g_GCGenerations[i].lowestSlot <= g_GCGenerations[i].highestSlot) return false;
    if (m.live != g_ObjectSlotTable.liveCount || m.remembered != RememberedTotal()) return false;
    ++m.skips;
    return true;
}

// Marks one entry taken off the gray stack. Taken by value: marking may push
// (and so move) the stack. A remembered member was queued without the test
// GC_MarkObject makes (not queued, not marked): Mark makes it, and the
// member's age is taken here.
inline void MarkGrayEntry(GrayEntry e, uint32_t bitCount) {
    if (!e.isValue) {
        auto* o = static_cast<ZQObjectBase*>(e.p);
        if (e.remembered && s_maxAgeOpen && o->m_generation == s_collectGeneration &&
            s_epoch - o->m_birthEpoch > s_stepMaxAge)
            s_stepMaxAge = s_epoch - o->m_birthEpoch;
        if (e.force) s_forceMark = true;
        o->Mark(s_bitmap, bitCount);
        o->m_flags &= ~OBJFLAG_GRAY;
    } else {
        RValue_MarkValueEntry(static_cast<RValue*>(e.p));
    }
}

// Loads ahead of the gray stack. Marking an object waits on a chain of
// reads (its record, then its member map, then the map's entries, then the
// cells they point at); in a room of many instances none of these is in the
// cache. Each entry some places ahead gets the next link of its chain
// loaded, so that by the time it is marked the whole chain has arrived.
// Only loads: what is marked and in which order does not change.
constexpr uint32_t kAheadRecord = 36, kAheadMap = 24, kAheadEntries = 12, kAheadCells = 4;

[[gnu::always_inline]] inline void PrefetchRecord(const ZQObjectBase* o) {
    // The fields marking reads span the record's first 128 bytes.
    const char* p = reinterpret_cast<const char*>(o);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + 127);
}

inline const ZQObjectBase* GrayObjectAt(uint32_t i) {
    return i < s_grayCount && !s_gray[i].isValue ? static_cast<const ZQObjectBase*>(s_gray[i].p) : nullptr;
}

// What queueing an object reads (flags, mark epoch, generation) and what
// the promotion writes (generation, table slot): the roots and the table's
// objects are walked in order, the loads run some places ahead.
constexpr uint32_t kAheadRoot = 32;
[[gnu::always_inline]] inline void PrefetchMarkState(const ZQObjectBase* o) {
    if (!o) return;
    __builtin_prefetch(&o->m_flags);
    __builtin_prefetch(&o->m_tableSlot);
}

// Per kind, what its Mark reads past the record's first 128 bytes (see
// GC_SetKindLoadAhead): first byte and last byte, 0 for nothing.
struct KindLoad {
    uint32_t first = 0, last = 0;
};
KindLoad s_kindLoad[OBJECT_KIND_COUNT];

// Inlined on purpose: a function made of loads ahead alone counts as
// having no effect, and its calls are dropped.
[[gnu::always_inline]] inline void PrefetchAhead(uint32_t read) {
    if (const ZQObjectBase* o = GrayObjectAt(read + kAheadRecord)) PrefetchRecord(o);
    if (const ZQObjectBase* o = GrayObjectAt(read + kAheadMap)) {
        if (o->m_properties) __builtin_prefetch(o->m_properties);
        if (o->m_slots) __builtin_prefetch(o->m_slots);
        if ((uint32_t)o->m_objectKind < (uint32_t)OBJECT_KIND_COUNT) {
            const KindLoad& k = s_kindLoad[o->m_objectKind];
            if (k.first) {
                __builtin_prefetch(reinterpret_cast<const char*>(o) + k.first);
                __builtin_prefetch(reinterpret_cast<const char*>(o) + k.last);
            }
        }
    }
    if (const ZQObjectBase* o = GrayObjectAt(read + kAheadEntries)) {
        if (const PropertyMap* m = o->m_properties) {
            const char* e = reinterpret_cast<const char*>(m->Entries());
            const int bytes = m->Size() * (int)sizeof(PropertyMap::Entry);
            for (int b = 0; b < bytes && b < 256; b += 64) __builtin_prefetch(e + b);
        }
    }
    if (const ZQObjectBase* o = GrayObjectAt(read + kAheadCells)) {
        if (const PropertyMap* m = o->m_properties)
            if (m->Size() <= 16) m->ForEach([](const PropertyMap::Entry& e) { __builtin_prefetch(e.value); });
    }
}

// Marks everything the gray stack leads to, without a time limit.
void DrainAll(int g) {
    uint32_t bitCount = (uint32_t)g_ObjectSlotTable.capacity;
    if (bitCount > s_bitmapWords * 32) bitCount = s_bitmapWords * 32;
    int savedLimit = s_markLimit;
    s_markLimit = g;
    while (s_grayRead < s_grayCount) {
        PrefetchAhead(s_grayRead);
        MarkGrayEntry(s_gray[s_grayRead++], bitCount);
    }
    s_grayCount = s_grayRead = 0;
    s_markLimit = savedLimit;
}

void RootSink(ZQObjectBase* obj) {
    if (obj) g_GCGenerations[s_collectGeneration].AddRoot(obj, true);
}

int GCThreadMain(Thread* thread);

}  // namespace

// ---------------------------------------------------------------------------
// Generations

void GCGeneration::Init() {
    rememberedSet = new ObjectSet(16);
    roots = nullptr;
    rootCount = rootCapacity = 0;
    reserved = 0;
    lowestSlot = 0x7fffffff;
    highestSlot = -1;
    lastFrame = -1;
    baseTouched = baseFreed = touched = freed = 0;
    baseFreeRatio = 4096.0f;
    baseMaxAge = maxAge = baseGeneration = 0;
    time = 0;
}

void GCGeneration::Reset() {
    if (rememberedSet) {
        rememberedSet->ForEach([](ObjectSet::Entry& e) { e.value->m_flags &= ~OBJFLAG_REMEMBERED; });
        rememberedSet->Clear();
    }
    rootCount = 0;
    lowestSlot = 0x7fffffff;
    highestSlot = -1;
    lastFrame = -1;
    baseTouched = baseFreed = touched = freed = 0;
    baseFreeRatio = 4096.0f;
    baseMaxAge = maxAge = baseGeneration = 0;
}

void GCGeneration::Destroy() {
    delete rememberedSet;
    rememberedSet = nullptr;
    KN_FREE(roots);
    roots = nullptr;
    rootCount = rootCapacity = 0;
}

void GCGeneration::Remember(ZQObjectBase* obj) {
    obj->m_flags |= OBJFLAG_REMEMBERED;
    if (rememberedSet && !rememberedSet->Contains(obj)) rememberedSet->Insert(obj, obj);
}

void GCGeneration::RemoveObject(ZQObjectBase* obj) {
    if (rememberedSet) rememberedSet->Delete(obj);
}

void GCGeneration::AddRoot(ZQObjectBase* obj, bool force) {
    if (!force && obj->m_generation != reserved) return;
    if (!GrowArray(roots, rootCapacity, rootCount + 1)) return;
    roots[rootCount++] = obj;
}

// ---------------------------------------------------------------------------
// Deferral record (filled by the collector thread)

void GCDeferral::DeferValue(RValue* v, bool ret) {
    if (valueCount == valueCapacity) {
        uint32_t n = valueCapacity ? valueCapacity * 2 : 64;
        auto* vals = static_cast<RValue**>(KN_REALLOC(values, sizeof(RValue*) * (uint64_t)n));
        if (vals) values = vals;
        auto* rets = static_cast<uint8_t*>(KN_REALLOC(returnCell, n));
        if (rets) returnCell = rets;
        if (!vals || !rets) {
            // Out of memory: release here; the counts are atomic.
            RValue_Release(v);
            return;
        }
        valueCapacity = n;
    }
    values[valueCount] = v;
    returnCell[valueCount] = ret ? 1 : 0;
    ++valueCount;
}

void GCDeferral::PushCell(RValue* cell) {
    RValue* head = cellHead;
    std::memcpy(cell, &head, sizeof head);
    cellHead = cell;
    if (!cellTail) cellTail = cell;
    ++cellCount;
}

void GCDeferral::QueueHolder(GCArrayThing* holder) {
    if (!GrowArray(holders, holderCapacity, holderCount + 1)) {
        delete holder;
        return;
    }
    holders[holderCount++] = holder;
}

// ---------------------------------------------------------------------------
// Temporary roots and the write barrier

void GC_PushRootGrow(ZQObjectBase* obj) {
    if (!s_enabled) return;
    if (s_tempCount == s_tempCap) {
        int n = s_tempCap ? s_tempCap * 2 : 1;
        auto* a = static_cast<ZQObjectBase**>(KN_REALLOC(s_tempRoots, sizeof(ZQObjectBase*) * (uint64_t)n));
        if (!a) return;
        s_tempRoots = a;
        s_tempCap = n;
    }
    s_tempRoots[s_tempCount++] = obj;
}

void GC_WriteBarrier(ZQObjectBase* c, ZQObjectBase* s) {
    if (!c || !s || !s_enabled) return;
    bool candidate = s_state == 1 && InSweep(s) && !MarkedNow(s) && s->m_generation <= s_collectGeneration;
    bool marked = false;
    if (candidate && (MarkedNow(c) || !InSweep(c))) {
        GC_MarkObject(s, false);
        marked = true;
    }
    if (s->m_generation < c->m_generation) {
        g_GCGenerations[s->m_generation].Remember(s);
        if (candidate && !marked) GC_MarkObject(s, false);
        for (int i = s->m_generation + 1; i < c->m_generation; ++i) g_GCGenerations[i].Remember(c);
    }
}

// ---------------------------------------------------------------------------
// Marking

uint32_t GC_Epoch() { return s_epoch; }

void GC_GetSweepRange(int32_t* low, int32_t* high) {
    if (s_sweepHigh > s_sweepLow) {
        *low = s_sweepLow;
        *high = s_sweepHigh;
    } else {
        *low = *high = 0;
    }
}

void GC_MarkObject(ZQObjectBase* obj, bool force) {
    if (!obj) return;
    if ((obj->m_flags & OBJFLAG_GRAY) || MarkedNow(obj)) return;
    if (!force && obj->m_generation > s_markLimit) return;
    obj->m_flags |= OBJFLAG_GRAY;
    GrayPush(obj, false, force);
}

static inline ZQObjectBase* ValueObject(const RValue* v) {
    uint32_t k = v->kind & KIND_MASK;
    if (k == VALUE_OBJECT || k == VALUE_ACCESSOR) return v->pObj;
    if (k == VALUE_ARRAY && v->pArray) return v->pArray->holder;
    return nullptr;
}

void GC_MarkValue(const RValue* value, ZQObjectBase*) {
    ZQObjectBase* o = ValueObject(value);
    if (o) GC_MarkObject(o, false);
}

void RValue_MarkValueEntry(const RValue* value) { GC_MarkValue(value, nullptr); }

void RValue_MarkObjectOnly(const RValue* value, uint32_t* bitmap, uint32_t bitCount) {
    uint32_t k = value->kind & KIND_MASK;
    if ((k == VALUE_OBJECT || k == VALUE_ACCESSOR) && value->pObj) value->pObj->MarkSelf(bitmap, bitCount);
}

void GC_ForgetRemembered(ZQObjectBase* obj) {
    if (!obj) return;
    int top = obj->m_generation < GC_GENERATIONS ? obj->m_generation : GC_GENERATIONS - 1;
    for (int i = 0; i <= top; ++i) g_GCGenerations[i].RemoveObject(obj);
}

bool ZQObjectBase::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!s_forceMark && m_generation > s_markLimit) return false;
    s_forceMark = false;
    if (m_markEpoch >= s_epoch) return false;
    m_markEpoch = s_epoch;
    ++s_markedCount;
    m_flags &= ~OBJFLAG_DISPOSED;
    if (m_tableSlot >= 0 && (uint32_t)m_tableSlot < bitCount) bitmap[m_tableSlot >> 5] |= 1u << (m_tableSlot & 31);
    GC_MarkObject(m_prototype, false);
    if (m_properties) m_properties->ForEach([this](PropertyMap::Entry& e) { GC_MarkValue(e.value, this); });
    if (m_slots)
        for (uint32_t i = 0; i < m_slotCount; ++i) GC_MarkValue(&m_slots[i], this);
    for (uint32_t i = 0; i < m_weakRefCount; ++i) GC_MarkObject(m_weakRefs[i], false);
    return true;
}

bool CScriptRef::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    GC_MarkValue(&m_scope, this);
    GC_MarkValue(&m_boundSelf, this);
    GC_MarkObject(m_methodPrototype, false);
    return true;
}

bool ZQObjectBase::MarkSelf(uint32_t* bitmap, uint32_t bitCount) {
    if (m_markEpoch >= s_epoch) return false;
    m_markEpoch = s_epoch;
    if (m_tableSlot >= 0 && (uint32_t)m_tableSlot < bitCount) bitmap[m_tableSlot >> 5] |= 1u << (m_tableSlot & 31);
    return true;
}

bool ZQObjectBase::MarkChildren(uint32_t* bitmap, uint32_t bitCount) {
    if (m_prototype) m_prototype->MarkSelf(bitmap, bitCount);
    if (m_properties)
        m_properties->ForEach([&](PropertyMap::Entry& e) { RValue_MarkObjectOnly(e.value, bitmap, bitCount); });
    if (m_slots)
        for (uint32_t i = 0; i < m_slotCount; ++i) RValue_MarkObjectOnly(&m_slots[i], bitmap, bitCount);
    return true;
}

// ---------------------------------------------------------------------------
// Switches

void GC_SetEnabled(bool on) {
    if (!on && s_enabled) {
        SyncThreadAndMerge();
        AbandonCollection();
    }
    s_enabled = on;
}
bool GC_IsEnabled() { return s_enabled; }
void GC_SetScriptEnabled(bool on) { s_scriptEnabled = on; }
bool GC_IsScriptEnabled() { return s_scriptEnabled; }
void GC_RequestCollect() {
    s_collectRequested = true;
    s_nextGeneration = 3;
}
void GC_SetTargetFrameTime(int64_t us) { s_targetFrameTime = us < 0 ? 0 : us; }
int64_t GC_GetTargetFrameTime() { return s_targetFrameTime; }
void GC_SetThreadModeRequested(bool on) { s_threadModeRequested = on; }
bool GC_GetThreadMode() { return s_threadMode; }
bool GC_InProgress() { return s_state == 1; }
void GC_SetNoForcedCollection(bool on) { s_noForcedCollection = on; }
int GC_GetAllocGeneration() { return s_allocGeneration; }
void GC_SetAllocGeneration(int g) { s_allocGeneration = g < 0 ? 0 : (g > 4 ? 4 : g); }

int32_t GC_DisposeVariable() {
    if (s_disposeVariable < 0 && g_ObjectServices.findVariable)
        s_disposeVariable = g_ObjectServices.findVariable("@@Dispose@@");
    return s_disposeVariable;
}

void GC_GetStats(GCStats* out) {
    const GCGeneration& g = g_GCGenerations[s_lastGeneration];
    out->valid = s_statsValid;
    out->gcFrame = s_gcFrame;
    out->generationCollected = s_lastGeneration;
    out->collectionTime = s_collectionTime.load(std::memory_order_relaxed);
    out->objectsTouched = g.touched;
    out->objectsFreed = g.freed;
    out->traversalTime = g.time;
    out->liveObjects = g_ObjectSlotTable.liveCount;
}

void GC_SetKindLoadAhead(int32_t kind, uint32_t offset, uint32_t bytes) {
    if (kind < 0 || kind >= OBJECT_KIND_COUNT) return;
    s_kindLoad[kind] = offset ? KindLoad{offset, offset + (bytes ? bytes - 1 : 0)} : KindLoad{};
}

void GC_AddRootProvider(GCRootProvider p) {
    for (int i = 0; i < s_providerCount; ++i)
        if (s_providers[i] == p) return;
    if (s_providerCount < 16) s_providers[s_providerCount++] = p;
}

void GC_RemoveRootProvider(GCRootProvider p) {
    for (int i = 0; i < s_providerCount; ++i)
        if (s_providers[i] == p) {
            s_providers[i] = s_providers[--s_providerCount];
            return;
        }
}

void GC_RegisterGlobalPointer(ZQObjectBase** slot, bool isGlobalObject) {
    if (isGlobalObject) s_globalObjectPtr = slot;
    for (int i = 0; i < s_globalPtrCount; ++i)
        if (s_globalPtrs[i] == slot) return;
    if (s_globalPtrCount < 16) s_globalPtrs[s_globalPtrCount++] = slot;
}

void GC_RegisterCachedVarId(int32_t* id) {
    if (s_cachedIdCount < 8) s_cachedIds[s_cachedIdCount++] = id;
}

// ---------------------------------------------------------------------------
// The collection step

// Steps 4 to 11 of a collection of generation g: the roots, the marking
// (in slices: false when the budget ran out or the collector thread is
// still busy, and the collection goes on in a later step), the dispose
// pass, the sweep and the hand-over of what it freed.
static bool MarkAndSweep(int g, bool full, int64_t start, int64_t deadline) {
    ObjectSlotTable& t = g_ObjectSlotTable;
    GCGeneration& gen = g_GCGenerations[g];
    // 4. Engine roots.
    gen.rootCount = 0;
    for (int i = 0; i < s_providerCount; ++i) s_providers[i](RootSink);
    for (uint32_t i = 0; i < gen.rootCount; ++i) {
        if (i + kAheadRoot < gen.rootCount) PrefetchMarkState(gen.roots[i + kAheadRoot]);
        GC_MarkObject(gen.roots[i], true);
    }

    // 5. Budget from the smoothed growth of live objects.
    uint32_t n = 0;
    if (s_lastLiveCount >= 0) {
        int32_t grow = t.liveCount - s_lastLiveCount;
        s_growthAverage = (grow > 0 ? grow : 0) * 3.0 * 0.02 + (1.0 - 0.02) * s_growthAverage;
        n = (uint32_t)s_growthAverage;
    }
    s_lastLiveCount = t.liveCount;
    int32_t liveAtStart = t.liveCount;
    (void)liveAtStart;

    // 6. Drain the gray stack.
    uint32_t k = 0;
    uint32_t bitCount = (uint32_t)t.capacity;
    if (bitCount > s_bitmapWords * 32) bitCount = s_bitmapWords * 32;
    while (s_grayRead < s_grayCount) {
        PrefetchAhead(s_grayRead);
        MarkGrayEntry(s_gray[s_grayRead++], bitCount);
        ++k;
        if (!full && k >= n && (k & 31) == 0) {
            int64_t now = NowMicros();
            if (now > deadline) {
                gen.time += now - start;
                return false;
            }
        }
    }
    s_grayCount = s_grayRead = 0;

    // 7. The collector thread must be idle before the sweep.
    bool useThread = s_threadMode && ThreadActive();
    if (useThread || ThreadActive()) {
        if (!full && ThreadBusy()) return false;
        SyncThreadAndMerge();
    }
    // 8.
    s_threadMode = s_threadModeRequested;
    useThread = s_threadMode && ThreadActive();
    s_markLimit = 5;

    // 9. Dispose pass: unreachable objects with a dispose method get one
    // call before anything is freed. A method that stores its object
    // somewhere reachable passes it through the write barrier, which marks it
    // (its container is marked or outside the swept range); marking then
    // runs to its end again, so the sweep frees only what stayed unreachable.
    int32_t disposeId = GC_DisposeVariable();
    bool scriptDispose = disposeId >= 0 && g_ObjectServices.callValueSelf;
    bool freeDispose = g_ObjectServices.disposeOnFree != nullptr;
    if (scriptDispose || freeDispose) {
        for (int32_t s = s_sweepLow; s < s_sweepHigh && s < t.capacity; ++s) {
            if (s_bitmap[s >> 5] & (1u << (s & 31))) continue;
            ZQObjectBase* o = t.slots[s];
            if (!o || o->m_generation > g || (o->m_flags & (OBJFLAG_DISPOSED | OBJFLAG_GRAY))) continue;
            if (o->m_markEpoch >= s_epoch) continue;
            bool called = false;
            {
                GCRootScope root(o);
                if (scriptDispose) {
                    if (RValue* m = o->GetDisposeMethod()) {
                        o->m_flags |= OBJFLAG_DISPOSED;
                        g_ObjectServices.callValueSelf(o, m);
                        called = true;
                    }
                }
                if (freeDispose && o->m_objectKind == OBJECT_KIND_DEFAULT && !o->m_slots &&
                    !(o->m_flags & OBJFLAG_DISPOSED)) {
                    o->m_flags |= OBJFLAG_DISPOSED;
                    if (g_ObjectServices.disposeOnFree(o)) called = true;
                }
            }
            // Whatever the call made reachable is marked before the next
            // object is examined.
            if (called) DrainAll(g);
        }
    }

    // 10. Sweep the unmarked objects of the collected generations.
    s_batchCount = 0;
    int32_t sweepEnd = s_sweepHigh < t.capacity ? s_sweepHigh : t.capacity;
    for (int32_t s = s_sweepLow; s < sweepEnd; ++s) {
        uint32_t word = s_bitmap[s >> 5];
        if (word == 0xffffffffu && (s & 31) == 0) {
            s += 31;
            continue;
        }
        if (word & (1u << (s & 31))) continue;
        ZQObjectBase* o = t.slots[s];
        if (!o || o->m_generation > g) continue;
        if (s != o->m_tableSlot) g_pConsole->Output("Entry in wrong slot - entry = %d, actual = %d\n", s, o->m_tableSlot);
        if (o->m_flags & OBJFLAG_REMEMBERED) ForgetAll(o);
        if (useThread) {
            o->DetachWeakRefs();
            ObjectSlotTable::ReleaseSlot(s);
            o->m_tableSlot = -1;
            if (GrowArray(s_batch, s_batchCap, s_batchCount + 1))
                s_batch[s_batchCount++] = o;
            else
                ZQObjectBase_Free(o, false);
        } else {
            ZQObjectBase_Free(o, false);
            if (t.slots[s] == o) ObjectSlotTable::ReleaseSlot(s);
        }
        ++gen.freed;
    }

    // 11. Hand the batch to the thread.
    if (useThread) {
        if (s_batchCount == 0) {
            s_collectionTime.store(0, std::memory_order_relaxed);
        } else {
            {
                std::lock_guard<std::mutex> lock(s_handMutex);
                s_batchGiven = s_batchCount;
                s_requested.fetch_add(1, std::memory_order_release);
            }
            s_handCv.notify_all();
        }
    }

    return true;
}

static void CollectGeneration(int g, int frame, bool full) {
    if (!s_enabled) {
        s_statsValid = true;
        return;
    }
    ObjectSlotTable& t = g_ObjectSlotTable;
    // 2. Bitmap sized to the table.
    uint32_t words = ((uint32_t)t.capacity + 31) / 32;
    uint32_t oldWords = s_bitmapWords;
    if (words != s_bitmapWords) {
        auto* b = static_cast<uint32_t*>(KN_REALLOC(s_bitmap, sizeof(uint32_t) * (uint64_t)words));
        if (!b) return;
        s_bitmap = b;
        s_bitmapWords = words;
    }
    int64_t start = NowMicros();
    int64_t deadline = start + s_targetFrameTime;
    bool emptyRange = false;
    bool passedOver = false;
    if (s_state == 0) {
        // 3. A new collection.
        if (g > 4 || g < 0) return;
        int32_t lo = 0x7fffffff, hi = -1;
        for (int i = 0; i <= g; ++i) {
            if (g_GCGenerations[i].lowestSlot < lo) lo = g_GCGenerations[i].lowestSlot;
            if (g_GCGenerations[i].highestSlot > hi) hi = g_GCGenerations[i].highestSlot;
        }
        // The collected generations hold no object (the young ones are
        // empty between collections of older ones while nothing is made):
        // the sweep would free nothing and the dispose pass would call
        // nothing, so the roots are not marked again. The statistics keep
        // the count of the generation's last marking, so the policy moves
        // on to the older generations as it would.
        if (!(hi < lo && g_GCGenerations[g].lastFrame != -1)) passedOver = !full && SteadySkip(g);
        if ((hi < lo && g_GCGenerations[g].lastFrame != -1) || passedOver) {
            emptyRange = true;
            s_collectGeneration = g;
            g_GCGenerations[g].time = 0;
            g_GCGenerations[g].freed = 0;
            s_sweepLow = s_sweepHigh = 0;
            s_markedCount = g_GCGenerations[g].touched;
            s_stepMaxAge = g_GCGenerations[g].maxAge;
            s_stepStart = start;
            if (s_lastLiveCount >= 0) {
                const int32_t grow = t.liveCount - s_lastLiveCount;
                s_growthAverage = (grow > 0 ? grow : 0) * 3.0 * 0.02 + (1.0 - 0.02) * s_growthAverage;
            }
            s_lastLiveCount = t.liveCount;
        }
    }
    if (!emptyRange && s_state == 0) {
        std::memset(s_bitmap, 0, sizeof(uint32_t) * (uint64_t)words);
        ++s_epoch;
        s_collectGeneration = g;
        g_GCGenerations[g].time = 0;
        g_GCGenerations[g].freed = 0;
        int32_t lo = 0x7fffffff, hi = -1;
        for (int i = 0; i <= g; ++i) {
            if (g_GCGenerations[i].lowestSlot < lo) lo = g_GCGenerations[i].lowestSlot;
            if (g_GCGenerations[i].highestSlot > hi) hi = g_GCGenerations[i].highestSlot;
        }
        if (hi < lo) {
            s_sweepLow = s_sweepHigh = 0;
        } else {
            s_sweepLow = lo;
            s_sweepHigh = hi + 1;
        }
        UnqueueGray();
        s_state = 1;
        s_markedCount = 0;
        s_markLimit = g;
        // Every remembered member is queued, forced. The stack has just been
        // emptied and the epoch moved on, so none is queued or marked yet:
        // the members go on as they are, without reading their records here
        // (after a room's start they are its instances, thousands of records
        // from memory, which the marking then reads again). Their ages are
        // taken as they are marked.
        const ObjectSet& remembered = *g_GCGenerations[g].rememberedSet;
        const ObjectSet::Entry* const entries = remembered.Entries();
        const int size = remembered.Size();
        if (GrowArray(s_gray, s_grayCap, s_grayCount + (uint32_t)remembered.Count())) {
            for (int i = 0; i < size; ++i)
                if (entries[i].hash != 0) s_gray[s_grayCount++] = GrayEntry{entries[i].value, 0, 1, 1};
        } else {
            for (int i = 0; i < size; ++i)
                if (entries[i].hash != 0) GC_MarkObject(entries[i].value, true);
        }
        // The root container and the global object are the roots of a full
        // collection: nothing older remembers them.
        if (g == 4) {
            GC_MarkObject(g_pRootContainer, true);
            if (s_globalObjectPtr) GC_MarkObject(*s_globalObjectPtr, true);
        }
        s_stepMaxAge = 0;
        s_maxAgeOpen = true;
        s_stepStart = start;
    } else if (!emptyRange) {
        if (words > oldWords) std::memset(s_bitmap + oldWords, 0, sizeof(uint32_t) * (uint64_t)(words - oldWords));
        g = s_collectGeneration;
        s_stepMaxAge = 0;
        s_maxAgeOpen = false;
    }
    GCGeneration& gen = g_GCGenerations[g];

    if (!emptyRange && !MarkAndSweep(g, full, start, deadline)) return;

    // 12. Remembered sets of the younger generations move up one. A
    // collection passed over moves nothing and promotes nothing: the
    // generations stay as the last marking left them.
    // The members already carry the remembered flag, so only the sets
    // change: the smaller one's keys go into the larger, which becomes the
    // older generation's (after a room's start, ten thousand instances move
    // this way, and neither their records nor a growing table is touched).
    for (int i = g - 2; i >= 0 && !passedOver; --i) {
        ObjectSet*& from = g_GCGenerations[i].rememberedSet;
        ObjectSet*& to = g_GCGenerations[i + 1].rememberedSet;
        if (from->Count() > to->Count()) std::swap(from, to);
        from->ForEach([&](ObjectSet::Entry& e) { to->Insert(e.key, e.value); });
        from->Clear();
    }

    // 13. Promote and compact.
    if (g >= 2 && !passedOver) {
        int32_t lo = 0x7fffffff, hi = -1;
        for (int i = 0; i <= g; ++i) {
            GCGeneration& gi = g_GCGenerations[i];
            if (gi.lowestSlot < lo) lo = gi.lowestSlot;
            if (gi.highestSlot > hi) hi = gi.highestSlot;
            gi.lowestSlot = 0x7fffffff;
            gi.highestSlot = -1;
        }
        if (hi >= t.capacity) hi = t.capacity - 1;
        int32_t next = lo;
        for (int32_t s = lo; s <= hi; ++s) {
            if (s + (int32_t)kAheadRoot <= hi) PrefetchMarkState(t.slots[s + kAheadRoot]);
            ZQObjectBase* o = t.slots[s];
            if (!o) continue;
            if (o->m_generation < g - 1) ++o->m_generation;
            int32_t at = s;
            if (next < s) {
                t.slots[next] = o;
                t.slots[s] = nullptr;
                o->m_tableSlot = next;
                at = next;
            }
            next = at + 1;
            g_GCGenerations[o->m_generation].UpdateSlotRange(at);
        }
        t.freeCount = 0;
        if (hi >= lo && next < t.hint) t.hint = next;
    }

    if (!emptyRange) s_steady[g] = SteadyMark{t.liveCount, RememberedTotal(), 0};
    else if (!passedOver) s_steady[g].skips = 0;

    // 14. Statistics.
    int64_t now = NowMicros();
    if (gen.lastFrame == -1) {
        gen.baseTouched = s_markedCount;
        gen.baseFreed = gen.freed;
        gen.baseGeneration = (uint32_t)g;
    } else if (gen.lastFrame + 1 < frame) {
        gen.baseGeneration = (uint32_t)g;
        for (int kk = g + 1; kk < GC_GENERATIONS; ++kk) {
            if (g_GCGenerations[kk].lastFrame > gen.lastFrame) {
                gen.baseTouched = s_markedCount;
                gen.baseFreeRatio = s_markedCount ? (float)gen.freed / (float)s_markedCount : 4096.0f;
                gen.baseMaxAge = gen.maxAge;
                gen.baseGeneration = (uint32_t)kk;
            }
        }
    }
    gen.maxAge = s_stepMaxAge;
    gen.lastFrame = frame;
    gen.touched = s_markedCount;
    gen.time += now - start;

    // 15.
    s_state = 0;
    s_sweepLow = s_sweepHigh = 0;
    s_statsValid = true;
}

void GC_Collect(int generation) {
    s_statsValid = false;
    if (!s_enabled) return;
    if (!s_scriptEnabled && !s_collectRequested) return;
    ObjectModel_Init();
    int gen = generation;
    bool full;
    if (gen < 0 && !s_collectRequested) {
        full = false;
        gen = s_nextGeneration;
        if (s_state == 0) {
            s_nextGeneration = gen;
            for (int i = 0; i < gen; ++i) {
                ObjectSet* set = g_GCGenerations[i].rememberedSet;
                if (set->Size() > 16 && set->Count() * 16 < set->Size()) set->ShrinkToFit(16);
            }
        }
    } else {
        if (s_state == 1) AbandonCollection();
        full = true;
        if (gen < 0) gen = s_nextGeneration;
        if (gen > 4) gen = 4;
        s_nextGeneration = gen;
        for (int i = 0; i < gen; ++i) {
            ObjectSet* set = g_GCGenerations[i].rememberedSet;
            if (set->Size() > 16 && set->Count() * 16 < set->Size()) set->ShrinkToFit(16);
        }
    }
    s_collectRequested = false;
    CollectGeneration(gen, s_gcFrame, full);
    if (s_state == 1) return;

    // Policy: which generation the next collection takes.
    int cg = s_nextGeneration;
    s_lastGeneration = cg;
    GCGeneration& G = g_GCGenerations[cg];
    int next = 0;
    if (G.baseTouched == 0 || (G.touched <= 200 && G.time <= 500)) {
        next = 0;
    } else {
        int64_t baseLive = (int64_t)G.baseTouched - (int64_t)G.baseFreed;
        double growth = baseLive > 0 ? (double)((int64_t)G.touched - (int64_t)G.freed) / (double)baseLive : 0.0;
        bool up = growth > 2.0;
        if (cg <= 2 && !up && G.touched > 0) {
            if (G.baseFreeRatio == 0.0f) {
                up = true;
            } else if (G.baseFreeRatio > 0.0f) {
                double r = (double)G.freed / (double)G.touched;
                if (r < 4.0 && r / G.baseFreeRatio < 0.5) up = true;
                G.baseFreeRatio *= 1.1f;
            }
        }
        if (!up && (cg == 1 || cg == 2)) {
            int64_t younger = g_GCGenerations[cg - 1].time;
            if (younger > 0) up = (double)G.time / (double)younger > 2.0;
        }
        if (up) {
            next = cg + 1;
            if (next > 3) {
                next = 3;
                g_GCGenerations[3].baseTouched = g_GCGenerations[3].touched;
            }
        }
    }
    s_nextGeneration = next;
    ++s_gcFrame;
}

void GC_CollectAll() {
    if (!s_enabled || s_noForcedCollection) return;
    bool saved = s_scriptEnabled;
    s_scriptEnabled = true;
    GC_Collect(4);
    SyncThreadAndMerge();
    s_scriptEnabled = saved;
}

void GC_SyncThread() { SyncThreadAndMerge(); }

void GC_ResetGenerations() {
    if (!s_enabled) return;
    SyncThreadAndMerge();
    AbandonCollection();
    s_nextGeneration = 0;
    s_gcFrame = 0;
    for (auto& g : g_GCGenerations) g.Reset();
    for (SteadyMark& m : s_steady) m = SteadyMark{};
}

void GC_ForgetGlobals() {
    if (!s_enabled) return;
    SyncThreadAndMerge();
    if (s_globalObjectPtr && *s_globalObjectPtr) {
        ZQObjectBase* go = *s_globalObjectPtr;
        GC_ForgetRemembered(go);
    }
    for (int i = 0; i < s_globalPtrCount; ++i) *s_globalPtrs[i] = nullptr;
    g_pRootContainer = nullptr;
    for (int i = 0; i < s_cachedIdCount; ++i) *s_cachedIds[i] = -1;
}

// ---------------------------------------------------------------------------
// The collector thread

namespace {

void DeleteQueuedHolders(GCDeferral* d) {
    for (uint32_t i = d->holderCount; i-- > 0;) {
        GCArrayThing* h = d->holders[i];
        if (!h) {
            g_pConsole->Output("NULL array found in free list\n");
            continue;
        }
        if (!h->m_array) g_pConsole->Output("Array in free list is malformed\n");
        delete h;
    }
    d->holderCount = 0;
}

void MergeThreadResults() {
    GCDeferral& d = s_defer;
    ZQObjectBase_SpliceKindLists(&d);
    for (uint32_t i = d.valueCount; i-- > 0;) {
        RValue* v = d.values[i];
        uint32_t k = v->kind & KIND_MASK;
        if (k == VALUE_STRING || k == VALUE_PTR) {
            RValue_Release(v);
        } else if (k == VALUE_ARRAY) {
            if (g_CopyOnWrite && v->pArray) --v->pArray->refCount;
        } else {
            g_pConsole->Output("Invalid rval found in decref list\n");
        }
        v->v64 = 0;
        RValue_SetUnsetWord(v);
        if (d.returnCell[i]) d.PushCell(v);
    }
    d.valueCount = 0;
    // Holders whose elements are merged are kept for the next arrays rather
    // than deleted by the thread.
    ScriptArray_KeepQueuedHolders(&d);
    ValueCell_SpliceFree(d.cellHead, d.cellTail, d.cellCount);
    d.cellHead = d.cellTail = nullptr;
    d.cellCount = 0;
    s_batchCount = 0;
}

int GCThreadMain(Thread* thread) {
    (void)thread;
    uint32_t handled = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s_handMutex);
            s_handCv.wait(lock, [&] {
                return s_threadStop.load(std::memory_order_acquire) ||
                       s_requested.load(std::memory_order_acquire) > handled;
            });
            if (s_requested.load(std::memory_order_acquire) == handled) return 0;  // stop requested, no work
        }
        int64_t t0 = NowMicros();
        DeleteQueuedHolders(&s_defer);
        for (uint32_t i = 0; i < s_batchGiven; ++i) ZQObjectBase_FreeDeferred(s_batch[i], false, &s_defer);
        s_collectionTime.store(NowMicros() - t0, std::memory_order_relaxed);
        ++handled;
        {
            std::lock_guard<std::mutex> lock(s_handMutex);
            s_done.store(handled, std::memory_order_release);
        }
        s_handCv.notify_all();
    }
}

}  // namespace

void GC_StartThread() {
    if (!s_enabled || s_thread) return;
    s_threadStop.store(false);
    s_requested.store(0);
    s_done.store(0);
    Thread* t = Thread::Create();
    if (!t) return;
    if (!t->Start(GCThreadMain, nullptr, "GC Thread")) {
        Thread::Destroy(t);
        return;
    }
    s_thread = t;
}

void GC_StopThread() {
    if (!s_thread) return;
    WaitThread();
    MergeThreadResults();
    {
        std::lock_guard<std::mutex> lock(s_handMutex);
        s_threadStop.store(true, std::memory_order_release);
    }
    s_handCv.notify_all();
    Thread* t = s_thread;
    s_thread = nullptr;
    t->Stop();
    Thread::Destroy(t);
    // Holders whose elements were merged but not yet deleted by a batch.
    DeleteQueuedHolders(&s_defer);
}
