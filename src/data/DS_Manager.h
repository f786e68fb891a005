// The six per-kind tables of the script's data structures (maps, lists,
// stacks, queues, grids, priority queues): handles, lowest-free-slot reuse,
// the lock "DsMutex", the comparison precision and the family's handlers.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/RValue.h"

class CDS_Map;
class CDS_List;
class CDS_Stack;
class CDS_Queue;
class CDS_Grid;
class CDS_Priority;

// DSType numbers (ds_exists, proxies).
enum : int32_t { kDSMap = 1, kDSList = 2, kDSStack = 3, kDSQueue = 4, kDSGrid = 5, kDSPriority = 6 };

// Value marks: the stored value names a nested map / list.
constexpr uint32_t kDSMapFlag = 0x80000000u;
constexpr uint32_t kDSListFlag = 0x40000000u;

// One kind's table. count is one past the highest index ever handed out and
// never decreases; freed indices are handed out again lowest first.
struct DSTable {
    std::vector<void*> slots;  // size() is the capacity; null slots are free
    int32_t count = 0;
    std::vector<int32_t> freeHeap;  // min-heap of free indices below count
    // The map table's slots again, a free one naming an empty map instead
    // of null, so the lookup fast path reads a map without testing for one
    // (empty in the other tables).
    std::vector<void*> mapSlots;

    void* At(int32_t i) const { return (i >= 0 && i < count) ? slots[(size_t)i] : nullptr; }
    int32_t Allocate();          // the slot stays free until Store
    void Store(int32_t i, void* p);
    void Free(int32_t i);        // clears the slot and returns the index to the pool
    int32_t Live(int32_t* lastLive) const;
};
// Index 0 stands for any number that names no kind. The globals the inline
// paths read are hidden: the program's own, so code compiled position-
// independent reaches them directly instead of through the symbol table.
#define KN_DS_HIDDEN __attribute__((visibility("hidden")))
extern DSTable g_DSTables[7] KN_DS_HIDDEN;
inline DSTable& DS_Table(int32_t dsType) { return g_DSTables[(dsType >= 1 && dsType <= 6) ? dsType : 0]; }

// "DsMutex" (recursive). The thread that calls DS_LockRegisterMainThread
// first (start-up) takes it without atomic read-modify-writes; any other
// thread pays a process-wide barrier.
void DS_LockRegisterMainThread();
// The main thread's path is inline: a lookup from a script takes the lock
// for a few nanoseconds of work. A thread's whole lock state is one word, so
// the main thread's outermost hold and its release each test it once:
// holds * 8 + role, plus 4 while the main thread's outermost hold went
// through the queue. Roles: 0 another thread (the word's initial value),
// 1 the main thread with real fences, 2 the main thread with membarrier.
struct DSLockThread {
    int32_t word;
};
constexpr int32_t kDSLockHold = 8;
constexpr int32_t kDSLockQueued = 4;
constexpr int32_t kDSLockMainFast = 2;
// Local-exec: the word lives in the program itself (the structures are
// never built into a shared library; linking one would fail loudly), so
// reading it is one instruction at a fixed offset rather than a lookup call.
extern __thread DSLockThread t_dsLock __attribute__((tls_model("local-exec")));
extern std::atomic<int> g_dsMainInside KN_DS_HIDDEN;  // the main thread holds (or is taking) the lock on its fast path
extern std::atomic<int> g_dsOtherWants KN_DS_HIDDEN;  // another thread holds or is taking the lock
void DS_LockMainBackOff();
void DS_LockSlow();    // a nested hold, another thread, or the main thread with fences
void DS_UnlockSlow();  // the same, on release
// The main thread's announcement on its fast path: it says it is inside,
// then reads whether another thread wants in. The other side's membarrier
// orders the store before that read; the read (an acquire, as every x86
// load is, and a compiler barrier) is a compare straight against memory.
// True when nobody else wants in.
inline bool DS_AnnounceMain() {
    g_dsMainInside.store(1, std::memory_order_relaxed);
#if defined(__SANITIZE_THREAD__)
    // The same read as an atomic the thread checker can see: it orders the
    // other thread's release of the lock before what the main thread does
    // next, which the compare in assembly hides from it.
    return g_dsOtherWants.load(std::memory_order_acquire) == 0;
#else
    bool otherWants;
    asm volatile("cmpl $0, %1" : "=@ccne"(otherWants) : "m"(g_dsOtherWants) : "memory");
    return !otherWants;
#endif
}
inline void DS_Lock() {
    if (__builtin_expect(t_dsLock.word != kDSLockMainFast, 0)) {
        DS_LockSlow();
        return;
    }
    t_dsLock.word = kDSLockMainFast + kDSLockHold;
    if (__builtin_expect(!DS_AnnounceMain(), 0)) DS_LockMainBackOff();
}
inline void DS_Unlock() {
    if (__builtin_expect(t_dsLock.word != kDSLockMainFast + kDSLockHold, 0)) {
        DS_UnlockSlow();
        return;
    }
    t_dsLock.word = kDSLockMainFast;
    g_dsMainInside.store(0, std::memory_order_release);
}
struct DSLockGuard {
    DSLockGuard() { DS_Lock(); }
    ~DSLockGuard() { DS_Unlock(); }
    DSLockGuard(const DSLockGuard&) = delete;
    DSLockGuard& operator=(const DSLockGuard&) = delete;
};
// A hold around a leaf: a short stretch that takes no other hold and calls
// nothing that might (a lookup and a copy of what it found). On the main
// thread's outermost level it only announces itself and checks the other
// side's flag, leaving the thread's word alone; anything else takes the
// full lock. Answers whether the hold was the cheap one.
inline bool DS_LockLeaf() {
    if (__builtin_expect(t_dsLock.word == kDSLockMainFast, 1)) {
        if (__builtin_expect(DS_AnnounceMain(), 1)) return true;
        // Another thread is in or coming: queue behind it the usual way.
        g_dsMainInside.store(0, std::memory_order_release);
    }
    DS_Lock();
    return false;
}
inline void DS_UnlockLeaf(bool cheap) {
    if (__builtin_expect(cheap, 1)) g_dsMainInside.store(0, std::memory_order_release);
    else DS_Unlock();
}
// The same as a scope (an error raised inside still lets go).
struct DSLeafGuard {
    const bool cheap;
    DSLeafGuard() : cheap(DS_LockLeaf()) {}
    ~DSLeafGuard() { DS_UnlockLeaf(cheap); }
    DSLeafGuard(const DSLeafGuard&) = delete;
    DSLeafGuard& operator=(const DSLeafGuard&) = delete;
};

// The epsilon of every comparison the structures make. Read it freely;
// change it only through DS_SetPrecision, which also retires the answers
// maps cached under the old one.
extern double g_DSPrecision KN_DS_HIDDEN;
void DS_SetPrecision(double precision);

// Reads argument i as a handle of the kind (ref of that kind or a plain
// index); raises the handle errors and answers null when it names nothing.
void* DS_ArgHandleChecked(const RValue* args, int32_t i, int32_t dsType);
inline constexpr int32_t DS_RefTypeOf(int32_t dsType) {
    switch (dsType) {
    case kDSMap: return REFTYPE_DS_MAP;
    case kDSList: return REFTYPE_DS_LIST;
    case kDSStack: return REFTYPE_DS_STACK;
    case kDSQueue: return REFTYPE_DS_QUEUE;
    case kDSGrid: return REFTYPE_DS_GRID;
    case kDSPriority: return REFTYPE_DS_PRIORITY;
    default: return 0;
    }
}
inline void* DS_ArgHandle(const RValue* args, int32_t i, int32_t dsType) {
    // The common case, a live ref handle of the right kind, answered here;
    // everything else takes the checks and their messages.
    const RValue& v = args[i];
    if (v.Kind() == VALUE_REF && RValue_RefType(&v) == DS_RefTypeOf(dsType))
        if (void* p = DS_Table(dsType).At(RValue_RefIndex(&v))) return p;
    return DS_ArgHandleChecked(args, i, dsType);
}
// Same, and the slot is freed: the caller deletes what it answers (destroy).
void* DS_TakeArgHandle(const RValue* args, int32_t i, int32_t dsType);
// A ref handle of the kind.
void DS_SetHandle(RValue& result, int32_t dsType, int32_t index);

// A stored plain real or string (no flags, no marks) handed back as
// DS_CopyOut below would: its sixteen bytes, plus a reference for the
// string. False, with nothing written, for anything else.
inline bool DS_CopyOutPlain(RValue* out, const RValue* stored) {
    static_assert(VALUE_REAL == 0 && offsetof(RValue, kind) == offsetof(RValue, flags) + 4);
    uint64_t flagsAndKind;
    std::memcpy(&flagsAndKind, &stored->flags, 8);
    if (__builtin_expect(flagsAndKind == 0, 1)) {
        std::memcpy(static_cast<void*>(out), stored, sizeof(RValue));
        return true;
    }
    if (flagsAndKind == uint64_t(VALUE_STRING) << 32) {
        std::memcpy(static_cast<void*>(out), stored, sizeof(RValue));
        if (stored->pString) SharedString_AddRef(stored->pString);
        return true;
    }
    return false;
}
// A stored value handed back to a script: whole copy with the marks (and
// what they remember) dropped.
inline void DS_CopyOut(RValue* out, const RValue* stored) {
    if (DS_CopyOutPlain(out, stored)) return;
    RValue_Copy(out, stored);
    out->kind &= KIND_MASK;
    if (out->kind != VALUE_PTR) out->flags = 0;
}

// The fast forms' shared pieces (see core/Builtin_Fast.h).
// A handle argument, read where it lies (the calling thread's own, so
// before the hold): a ref of the kind gives its index, anything else one no
// table reaches. Only the plain kind word counts: a value with marks takes
// the handler.
inline uint32_t DS_FastHandleIndex(const RValue* h, int32_t dsType) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    uint32_t index, refType;  // the two halves of the payload
    std::memcpy(&index, &h->v64, 4);
    std::memcpy(&refType, reinterpret_cast<const char*>(&h->v64) + 4, 4);
    return h->kind == VALUE_REF && refType == (uint32_t)DS_RefTypeOf(dsType) ? index : ~uint32_t(0);
}
// The structure at that index (read under a hold), or null.
inline void* DS_FastHandleAt(uint32_t index, int32_t dsType) {
    const DSTable& t = g_DSTables[dsType];
    return index < (uint32_t)t.count ? t.slots.data()[index] : nullptr;
}
// The map at an index below the map table's count (read under a hold) for
// a caller that only reads the map's number cache: a free slot gives an
// empty map, whose cache holds nothing.
inline const CDS_Map* DS_FastMapAt(uint32_t index) {
    return static_cast<const CDS_Map*>(g_DSTables[kDSMap].mapSlots.data()[index]);
}
// The empty map free map slots name there.
const CDS_Map* DS_VacantMap();
// Any stored value as DS_CopyOut hands it back, except that copies of
// arrays and structs tell the collector where they went (the call's own
// root): for those, false with nothing written.
inline bool DS_FastCopyOut(RValue* out, const RValue* stored) {
    const uint32_t k = stored->Kind();
    if (k == VALUE_ARRAY || k == VALUE_OBJECT || k == VALUE_ACCESSOR) return false;
    DS_CopyOut(out, stored);
    return true;
}

// Nested structures: each map and list has a creation serial; a marked value
// remembers in its flags word the serial of the structure it named, so a
// nested destroy acts only on that structure, never on a newer one that took
// its slot.
uint32_t DS_NextSerial();
uint32_t DS_SerialOf(int32_t dsType, int32_t index);  // 0 for a free slot
// A handle value (number or ref) carrying the map or list flag and the
// serial of the structure it names now.
RValue DS_MarkedHandle(const RValue* handle, uint32_t flag, int32_t type);
// Destroys what a marked value names (map flag first), once.
void DS_DestroyNested(const RValue* v);
// Top-level destroys, as ds_map_destroy / ds_list_destroy do.
void DS_DestroyMapAt(int32_t index);
void DS_DestroyListAt(int32_t index);

int32_t DS_NewMapSlot();
int32_t DS_NewListSlot();
int32_t DS_CreateStack();
CDS_List* DS_GetList(int32_t index);  // raises "Data structure with index does not exist."
CDS_Map* DS_GetMap(int32_t index);    // null for no map (no error)
int32_t DS_CountMaps(int32_t* lastLive, int32_t* slotCount);
int32_t DS_CountLists(int32_t* lastLive, int32_t* slotCount);
int32_t DS_CountStacks(int32_t* lastLive, int32_t* slotCount);
int32_t DS_CountQueues(int32_t* lastLive, int32_t* slotCount);
int32_t DS_CountGrids(int32_t* lastLive, int32_t* slotCount);
int32_t DS_CountPriorities(int32_t* lastLive, int32_t* slotCount);

// Shutdown teardown: every live structure destroyed; counts kept.
void DS_FreeAll();
// Release mode: checking selects the grid accessors that test coordinates.
void DS_SelectGridAccessors(bool checking);

// Hands every handler of the family to the builtin table.
void DS_ProvideBuiltins();
// Each kind's share (called by DS_ProvideBuiltins).
void DSMap_ProvideBuiltins();
void DSList_ProvideBuiltins();
void DSStack_ProvideBuiltins();
void DSQueue_ProvideBuiltins();
void DSPriority_ProvideBuiltins();
void DSGrid_ProvideBuiltins();

// Kind destructors used by the manager.
void DS_DeleteStack(CDS_Stack* s);
void DS_DeleteQueue(CDS_Queue* q);
void DS_DeleteGrid(CDS_Grid* g);
void DS_DeletePriority(CDS_Priority* p);

// The collector's side: every stored array or struct passes the write
// barrier against the data structures' proxy (made on first need, then a
// root), whose marking visits every value of every live structure.
void DS_NoteStored(const RValue* v);
void DS_NoteStoredArgs(const RValue* args, int32_t first, int32_t argc);
// Calls f for every value held by a live structure, under "DsMutex".
void DS_VisitValues(void (*fn)(const RValue* v, void* ctx), void* ctx);

// dst becomes a copy of src slot for slot (old values released).
inline void DS_CopyValues(std::vector<RValue>& dst, const std::vector<RValue>& src) {
    for (RValue& v : dst) RValue_Free(&v);
    dst.assign(src.size(), RValue{});
    for (size_t i = 0; i < src.size(); ++i) RValue_Copy(&dst[i], &src[i]);
}
