// The data-structure tables: index hand-out and reuse, handles, "DsMutex",
// the precision, nested destroys and the shutdown teardown.
#include "data/DS_Manager.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/ValueText.h"
#include "data/DS_Extension.h"
#include "data/DS_List.h"
#include "data/DS_Map.h"
#include "data/DS_Secure.h"
#include "game/Kestrelon.h"
#include "game/Run_ReleaseMode.h"
#include "vm/Variable_BuiltIn.h"

// Each kind of structure has a table that turns an index into a raw pointer, and these functions
// keep the tables consistent. Creation takes two steps: Allocate reserves an index, then Store
// puts the object there. The map and list destroys empty the object while it still holds its slot,
// then free the slot, then delete. Maps and lists also carry serials, so a stale mark can't
// destroy whatever took the slot later. The tables and the serial counter are shared state, and
// functions that take no lock themselves rely on the caller's hold.
double g_DSPrecision = 1e-08;

DSTable g_DSTables[7];

namespace {
uint32_t g_Serial = 0;
}  // namespace

// With count 3 and slots 0 and 2 freed, successive calls return 0, 2, then 3, which raises count
// to 4. Popped entries are checked again, so one that is beyond count or occupied is dropped. An
// index that is never stored doesn't return to the heap through Free, which ignores empty slots.
int32_t DSTable::Allocate() {
    while (!freeHeap.empty()) {
        std::pop_heap(freeHeap.begin(), freeHeap.end(), std::greater<int32_t>());
        const int32_t i = freeHeap.back();
        freeHeap.pop_back();
        if (i < count && !slots[(size_t)i]) return i;
    }
    // Capacity grows 16 past count, so a fresh table goes from 0 to 16 slots and then to 32. The
    // map table's mirror must grow in step, because Store writes both at the same index.
    if ((size_t)count >= slots.size()) {
        slots.resize((size_t)count + 16, nullptr);
        if (this == &g_DSTables[kDSMap]) mapSlots.resize(slots.size(), const_cast<CDS_Map*>(DS_VacantMap()));
    }
    return count++;
}

// There is no bounds check: i must be an index Allocate returned.
void DSTable::Store(int32_t i, void* p) {
    slots[(size_t)i] = p;
    if (this == &g_DSTables[kDSMap]) mapSlots[(size_t)i] = p ? p : const_cast<CDS_Map*>(DS_VacantMap());
}

// Freeing an empty slot does nothing, so a repeated call can't queue the same index twice. The
// object itself is left for the caller to delete.
void DSTable::Free(int32_t i) {
    if (i < 0 || i >= count || !slots[(size_t)i]) return;
    Store(i, nullptr);
    freeHeap.push_back(i);
    std::push_heap(freeHeap.begin(), freeHeap.end(), std::greater<int32_t>());
}

// Scans every slot up to count. With only slots 0 and 2 filled it returns 2 and sets lastLive to
// 2; an empty table gives 0 and -1.
int32_t DSTable::Live(int32_t* lastLive) const {
    int32_t n = 0, last = -1;
    for (int32_t i = 0; i < count; ++i)
        if (slots[(size_t)i]) {
            ++n;
            last = i;
        }
    if (lastLive) *lastLive = last;
    return n;
}


namespace {
int32_t ArgIndex(const RValue* args, int32_t i, int32_t dsType) {
    DSTable& t = DS_Table(dsType);
    return Arg_GetRef(args, i, DS_RefTypeOf(dsType), t.count, t.slots.data(), false, false);
}
}  // namespace

void* DS_ArgHandleChecked(const RValue* args, int32_t i, int32_t dsType) {
    return DS_Table(dsType).At(ArgIndex(args, i, dsType));  // null when the raise returned (errors suppressed)
}

// The slot is empty before the caller deletes the object, so from here on the returned pointer is
// its only owner.
void* DS_TakeArgHandle(const RValue* args, int32_t i, int32_t dsType) {
    DSTable& t = DS_Table(dsType);
    const int32_t index = ArgIndex(args, i, dsType);
    void* p = t.At(index);
    if (p) t.Free(index);
    return p;
}

void DS_SetHandle(RValue& result, int32_t dsType, int32_t index) {
    RValue_InitRef(&result, DS_RefTypeOf(dsType), index);
}


// Incrementing first makes the first serial 1, which leaves 0 to mean that no structure was found.
uint32_t DS_NextSerial() {
    DSLockGuard lock;
    return ++g_Serial;
}

uint32_t DS_SerialOf(int32_t dsType, int32_t index) {
    void* p = DS_Table(dsType).At(index);
    if (!p) return 0;
    if (dsType == kDSMap) return static_cast<CDS_Map*>(p)->serial;
    if (dsType == kDSList) return static_cast<CDS_List*>(p)->serial;
    return 0;
}

RValue DS_MarkedHandle(const RValue* handle, uint32_t flag, int32_t type) {
    RValue v = *handle;
    // Clearing the top four bits first means a handle that already carried one mark ends up with
    // just the new one.
    v.kind = (v.kind & 0x0fffffffu) | flag;
    RValue plain = *handle;
    plain.kind &= KIND_MASK;
    v.flags = DS_SerialOf(type, RValue_ToInt32(&plain));
    return v;
}

void DS_DestroyMapAt(int32_t index) {
    DSLockGuard lock;
    auto* m = static_cast<CDS_Map*>(g_DSTables[kDSMap].At(index));
    if (!m || m->destroying) return;
    // Set before Clear, so if clearing leads back to this same map, the inner call returns at once
    // instead of deleting it twice. The slot stays occupied meanwhile, so its index can't be
    // handed out.
    m->destroying = true;
    m->Clear();
    g_DSTables[kDSMap].Free(index);
    delete m;
}

void DS_DestroyListAt(int32_t index) {
    DSLockGuard lock;
    auto* l = static_cast<CDS_List*>(g_DSTables[kDSList].At(index));
    if (!l || l->destroying) return;
    l->destroying = true;
    l->Clear();
    g_DSTables[kDSList].Free(index);
    delete l;
}

void DS_DestroyNested(const RValue* v) {
    const bool isMap = (v->kind & kDSMapFlag) != 0;
    if (!isMap && !(v->kind & kDSListFlag)) return;
    RValue plain = *v;
    plain.kind &= KIND_MASK;
    // These kinds hold no index, so they are turned away before the integer conversion.
    if (plain.kind == VALUE_STRING || plain.kind == VALUE_ARRAY || plain.kind == VALUE_OBJECT) return;
    const int32_t index = RValue_ToInt32(&plain);
    const int32_t type = isMap ? kDSMap : kDSList;
    const uint32_t serial = DS_SerialOf(type, index);
    if (!serial) return;
    // A mark remembers the structure it named; a newer one in that slot is
    // not its to destroy.
    if (v->flags != 0 && v->flags != serial) return;
    if (isMap) DS_DestroyMapAt(index);
    else DS_DestroyListAt(index);
}

int32_t DS_NewMapSlot() {
    DSLockGuard lock;
    return g_DSTables[kDSMap].Allocate();
}
int32_t DS_NewListSlot() {
    DSLockGuard lock;
    return g_DSTables[kDSList].Allocate();
}

// The lock is released on return, so a caller that keeps using the pointer needs its own hold
// around the call and the use.
CDS_Map* DS_GetMap(int32_t index) {
    DSLockGuard lock;
    return static_cast<CDS_Map*>(g_DSTables[kDSMap].At(index));
}

CDS_List* DS_GetList(int32_t index) {
    DSLockGuard lock;
    auto* l = static_cast<CDS_List*>(g_DSTables[kDSList].At(index));
    if (!l) Error_Raise("Data structure with index does not exist.");
    return l;
}

#define DS_COUNT_FN(NAME, TYPE)                                   \
    int32_t NAME(int32_t* lastLive, int32_t* slotCount) {         \
        DSLockGuard lock;                                         \
        if (slotCount) *slotCount = g_DSTables[TYPE].count;         \
        return g_DSTables[TYPE].Live(lastLive);                     \
    }
DS_COUNT_FN(DS_CountMaps, kDSMap)
DS_COUNT_FN(DS_CountLists, kDSList)
DS_COUNT_FN(DS_CountStacks, kDSStack)
DS_COUNT_FN(DS_CountQueues, kDSQueue)
DS_COUNT_FN(DS_CountGrids, kDSGrid)
DS_COUNT_FN(DS_CountPriorities, kDSPriority)
#undef DS_COUNT_FN

void DS_FreeAll() {
    DSLockGuard lock;
    // Clearing a map may already destroy lists nested in it; their slots are then empty and the
    // list loop passes over them.
    for (int32_t i = 0; i < g_DSTables[kDSMap].count; ++i) DS_DestroyMapAt(i);
    for (int32_t i = 0; i < g_DSTables[kDSList].count; ++i) DS_DestroyListAt(i);
    auto each = [](int32_t type, auto del) {
        DSTable& t = g_DSTables[type];
        for (int32_t i = 0; i < t.count; ++i)
            if (void* p = t.At(i)) {
                t.Free(i);
                del(p);
            }
    };
    each(kDSStack, [](void* p) { DS_DeleteStack(static_cast<CDS_Stack*>(p)); });
    each(kDSQueue, [](void* p) { DS_DeleteQueue(static_cast<CDS_Queue*>(p)); });
    each(kDSGrid, [](void* p) { DS_DeleteGrid(static_cast<CDS_Grid*>(p)); });
    each(kDSPriority, [](void* p) { DS_DeletePriority(static_cast<CDS_Priority*>(p)); });
    g_AsyncLoadMap = -1;  // whatever map it named is gone
    // With nothing left the tables start over as at start-up, so handles and
    // the "max is" of a bad reference do not depend on what came before.
    for (DSTable& t : g_DSTables)
        if (t.Live(nullptr) == 0) {
            // Count and heap are reset together, so the next Allocate returns 0. Slot capacity is
            // kept.
            t.count = 0;
            t.freeHeap.clear();
        }
}

// ---------------------------------------------------------------------------
// Builtins shared by every kind.

namespace {
// The sign is dropped, so -0.01 sets an epsilon of 0.01.
void F_DsSetPrecision(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    DS_SetPrecision(std::fabs(Arg_GetReal(args, 0)));
}

void F_DsExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    DSLockGuard lock;
    const int32_t type = Arg_GetInt32(args, 1);
    const bool picked = type >= 1 && type <= 6;
    bool exists = false;
    if (args[0].Kind() == VALUE_REF) {
        const int32_t index = RValue_RefIndex(&args[0]);
        exists = picked && RValue_RefType(&args[0]) == DS_RefTypeOf(type) && DS_Table(type).At(index);
    } else {
        const int32_t index = Arg_GetInt32(args, 0);
        exists = picked && DS_Table(type).At(index);
    }
    RValue_InitBool(&result, exists);
}

const BuiltinImpl kDSManagerImpls[] = {
    {"ds_set_precision", F_DsSetPrecision},
    {"ds_exists", F_DsExists},
};
}  // namespace

void DS_ProvideBuiltins() {
    DS_LockRegisterMainThread();  // the thread that starts the runner holds the lock cheaply
    Runner_SetShutdownHook(29, DS_FreeAll);
    Runner_AddReleaseModeHook(DS_SelectGridAccessors);
    DS_InstallExtensionServices();
    Builtin_Provide(kDSManagerImpls);
    DSMap_ProvideBuiltins();
    DSList_ProvideBuiltins();
    DSStack_ProvideBuiltins();
    DSQueue_ProvideBuiltins();
    DSPriority_ProvideBuiltins();
    DSGrid_ProvideBuiltins();
    DSSecure_ProvideBuiltins();
}
