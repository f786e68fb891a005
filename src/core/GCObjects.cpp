// The collector's holder objects: the root container, the holder of a
// script array and weak references.
#include "core/GCObjects.h"

#include <atomic>
#include <cstring>
#include <new>

#include "core/Prefault.h"
#include "core/ArrayInlineCells.h"
#include "core/Bucket.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ObjectRegister.h"
#include "core/ScriptArray.h"

bool g_CopyOnWrite = false;
GCObjectContainer* g_pRootContainer = nullptr;
uint32_t g_RootContainerSerial = 0;

// ---------------------------------------------------------------------------
// GCObjectContainer

GCObjectContainer::GCObjectContainer() : ZQObjectBase(RValue_GetStructSlotCount(), VALUE_UNSET) {
    m_members = new ObjectSet(8);
    Object_Register(this, OBJECT_KIND_CONTAINER);
}

GCObjectContainer::~GCObjectContainer() {
    delete m_members;
    m_members = nullptr;
}

bool GCObjectContainer::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    if (!m_members) return true;
    // The root container holds a room's instances, thousands of records
    // from memory: the mark state each member's test reads is loaded some
    // entries ahead.
    constexpr int kAhead = 32;
    const ObjectSet::Entry* const entries = m_members->Entries();
    const int size = m_members->Size();
    for (int i = 0; i < size; ++i) {
        if (i + kAhead < size && entries[i + kAhead].hash != 0) __builtin_prefetch(&entries[i + kAhead].value->m_flags);
        if (entries[i].hash != 0) GC_MarkObject(entries[i].value, false);
    }
    return true;
}

void GCObjectContainer::Release(bool keepSmallMap) {
    ZQObjectBase::Release(keepSmallMap);
    if (g_pRootContainer == this) g_pRootContainer = nullptr;
    delete this;
}

void GCObjectContainer::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    ReleaseValues(keepSmallMap, defer);
    delete this;
}

void GCObjectContainer::Add(ZQObjectBase* obj) {
    if (!obj || !m_members) return;
    m_members->Insert(obj, obj);
    GC_WriteBarrier(this, obj);
}

void GCObjectContainer::Remove(ZQObjectBase* obj) {
    if (!obj || !m_members) return;
    if (!m_members->Delete(obj)) return;
    if (m_members->Count() * 4 < m_members->Size()) m_members->ShrinkToFit(8);
}

bool GCObjectContainer::Contains(ZQObjectBase* obj) const { return m_members && m_members->Contains(obj); }
int GCObjectContainer::Count() const { return m_members ? m_members->Count() : 0; }

GCObjectContainer* GC_CreateRootContainer() {
    if (g_pRootContainer) return g_pRootContainer;
    int saved = GC_GetAllocGeneration();
    GC_SetAllocGeneration(4);
    g_pRootContainer = new GCObjectContainer();
    ++g_RootContainerSerial;
    GC_SetAllocGeneration(saved);
    return g_pRootContainer;
}

void GC_AddRoot(ZQObjectBase* obj) {
    // A root made before loading (a shared prototype) must not be lost for
    // want of the container: it is made on demand.
    if (!obj) return;
    if (GCObjectContainer* roots = GC_CreateRootContainer()) roots->Add(obj);
    if (IsInstanceObject(obj) && g_ObjectServices.instanceRootChanged) g_ObjectServices.instanceRootChanged(obj, true);
}

void GC_RemoveRoot(ZQObjectBase* obj) {
    if (!obj) return;
    if (IsInstanceObject(obj) && g_ObjectServices.instanceDetachPhysics)
        g_ObjectServices.instanceDetachPhysics(obj);
    if (g_pRootContainer) g_pRootContainer->Remove(obj);
    if (IsInstanceObject(obj) && g_ObjectServices.instanceRootChanged) g_ObjectServices.instanceRootChanged(obj, false);
}

// ---------------------------------------------------------------------------
// GCArrayThing

namespace {
// False when every cell's kind word has its low five bits clear (reals),
// which own nothing. The kind words are or-ed without branching, four cells
// a step; true means only that a cell may own something.
bool CellsMayOwn(const RValue* cells, int32_t n) {
    uint32_t k0 = 0, k1 = 0, k2 = 0, k3 = 0;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        k0 |= cells[i].kind;
        k1 |= cells[i + 1].kind;
        k2 |= cells[i + 2].kind;
        k3 |= cells[i + 3].kind;
    }
    for (; i < n; ++i) k0 |= cells[i].kind;
    return ((k0 | k1 | k2 | k3) & 31u) != 0;
}

// Releases what the first n cells own (nothing to do for all-real cells).
inline void ReleaseCells(RValue* cells, int32_t n) {
    if (CellsMayOwn(cells, n))
        for (int32_t i = 0; i < n; ++i)
            if (RValue_IsOwningKind(cells[i].kind)) RValue_Release(&cells[i]);
}

// Dead holders kept whole for the next arrays. Most arrays are small and die
// young by the thousand (results of builtins, matrices, vectors): a kept
// holder keeps its block, its vtable and its record's links, and is made new
// again by a few stores and its registration (new table slot, generation and
// birth epoch; mark epoch cleared; its weak references were detached when it
// died), which the collector sees as any new object. List 0 holds holders in
// blocks of 256 bytes (room for 4 cells: plain records and results of up to 4
// elements), list 1 in blocks of 512 bytes (room for 16 cells). Objects are
// made and freed only on the thread that owns the object table (the table
// takes no lock either), so the lists take none; the memory statistics read
// the counts on any thread and count kept blocks as free, as they count the
// threads' cached blocks.
struct KeptHolders {
    ZQObjectBase* head;  // linked through m_nextFree; typed once unpoisoned
    std::atomic<int32_t> count;
};
constexpr int kKeptLists = 2;
// Up to 1 MB and 2 MB idle: a frame's worth of small arrays in a busy game.
constexpr int32_t kKeptCap = 4096;
constexpr int32_t kKeptCells[kKeptLists] = {4, kArrayInlineCells};
constexpr uint32_t kKeptBlock[kKeptLists] = {256, 512};
constexpr uint64_t kHolderBytes[kKeptLists] = {sizeof(GCArrayThing) + 4 * sizeof(RValue),
                                               sizeof(GCArrayThing) + kArrayInlineCells * sizeof(RValue)};
// Each list's holders fill their size class and no smaller one.
static_assert(kHolderBytes[0] <= kKeptBlock[0] && kHolderBytes[0] > kKeptBlock[0] / 2);
static_assert(kHolderBytes[1] <= kKeptBlock[1] && kHolderBytes[1] > kKeptBlock[1] / 2);
KN_STARTUP_WRITTEN KeptHolders s_kept[kKeptLists];
// Holders are kept only once the statistics know of the lists.
bool s_keptCounted = false;

inline int ListFor(int32_t cells) { return cells <= kKeptCells[0] ? 0 : 1; }

// A new holder in a block of the list's size class (a pool block, which may
// be kept when it dies); null when memory ran out.
GCArrayThing* MakeHolder(int list) {
    void* block = MemoryManager::AllocFromBucket(kHolderBytes[list], false);
    const bool pooled = block != nullptr;
    if (!pooled) block = KN_ALLOC(kHolderBytes[list]);
    if (!block) return nullptr;
    auto* h = ::new (block) GCArrayThing();
    if (pooled) {
        if (!s_keptCounted)
            s_keptCounted = MemoryManager::RegisterKeptBlocks(kKeptBlock[0], &s_kept[0].count) &&
                            MemoryManager::RegisterKeptBlocks(kKeptBlock[1], &s_kept[1].count);
        h->m_keptList = uint32_t(list) + 1;
    }
    return h;
}

// A kept holder made new (record empty: no items, length 0), or null when
// the list is empty.
template <int list>
inline GCArrayThing* TakeKept() {
    KeptHolders& k = s_kept[list];
    ZQObjectBase* o = k.head;
    if (!o) return nullptr;
    KN_POOL_UNPOISON(o, kKeptBlock[list]);
    auto* h = static_cast<GCArrayThing*>(o);
    ZQObjectBase* next = h->m_nextFree;
    k.head = next;
    if (next) {
        // The next array's holder and cells, on their way while this one is
        // filled: kept holders have usually left the nearest caches.
        const char* b = reinterpret_cast<const char*>(next);
#pragma GCC unroll 8
        for (uint64_t at = 0; at < kHolderBytes[list]; at += 64) __builtin_prefetch(b + at, 1);
    }
    k.count.store(k.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    h->m_nextFree = nullptr;
    h->m_slotCount = h->m_slotCapacity = RValue_GetStructSlotCount();
    Object_RegisterInline(h, OBJECT_KIND_ARRAY);
    return h;
}

// Keeps a dead holder (out of the object table, its weak references
// detached) in its list: what its cells own is released, a block of cells of
// its own freed, and every field set as a new holder has it. False when it
// cannot be kept (the caller deletes it).
bool KeepHolder(GCArrayThing* h) {
    const uint32_t list = h->m_keptList;
    if (!list || !s_keptCounted || h->m_tableSlot >= 0) return false;
    KeptHolders& k = s_kept[list - 1];
    const int32_t n = k.count.load(std::memory_order_relaxed);
    if (n >= kKeptCap || h->m_properties || h->m_slots || h->m_weakRefs || h->m_array != &h->m_record) return false;
    ScriptArray& r = h->m_record;
    if (r.items) {
        ReleaseCells(r.items, r.length);
        if (!(r.flags & SCRIPTARRAY_FLAG_INLINE_CELLS)) KN_FREE(r.items);
    }
    r = ScriptArray{h, nullptr, 0, 0, 0, 0, 0};
    h->m_prevFree = nullptr;
    h->m_prototype = nullptr;
    h->m_className = nullptr;
    h->m_getOwnHook = nullptr;
    h->m_deleteHook = nullptr;
    h->m_defineHook = nullptr;
    h->m_weakRefCount = 0;
    h->m_flags = OBJFLAG_EXTENSIBLE;
    h->m_reserved = 0;
    h->m_markEpoch = 0;
    h->m_generation = 0;
    h->m_defaultCellKind = VALUE_UNSET;
    h->m_mapStamp = 0;
    h->m_nextFree = k.head;
    k.head = h;
    k.count.store(n + 1, std::memory_order_relaxed);
    KN_POOL_POISON(h, kKeptBlock[list - 1]);
    return true;
}
}  // namespace

GCArrayThing::GCArrayThing() : ZQObjectBase(RValue_GetStructSlotCount(), VALUE_UNSET), m_record{} {
    m_array = &m_record;
    m_record.holder = this;
    Object_RegisterInline(this, OBJECT_KIND_ARRAY);
}

GCArrayThing::~GCArrayThing() {
    if (m_array) {
        if (m_array->items) {
            // The cells go with the block: only what they own is released.
            ReleaseCells(m_array->items, m_array->length);
            if (!(m_array->flags & SCRIPTARRAY_FLAG_INLINE_CELLS)) KN_FREE(m_array->items);
            m_array->items = nullptr;
        }
        m_array = nullptr;
    }
}

bool GCArrayThing::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    if (m_array && m_array->items)
        for (int32_t i = 0; i < m_array->length; ++i) GC_MarkValue(&m_array->items[i], this);
    return true;
}

void GCArrayThing::Release(bool keepSmallMap) {
    // A holder without weak references, slot cells or properties (nearly
    // every array) leaves the base release nothing the destructor does not
    // do as well.
    if (m_weakRefs || m_slots || m_properties) ZQObjectBase::Release(keepSmallMap);
    if (KeepHolder(this)) return;
    delete this;
}

void GCArrayThing::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    ReleaseValues(keepSmallMap, defer);
    if (m_array && m_array->items) {
        for (int32_t i = 0; i < m_array->length; ++i) {
            RValue* v = &m_array->items[i];
            uint32_t k = v->kind & KIND_MASK;
            bool deferIt = k == VALUE_STRING || k == VALUE_ARRAY ||
                           (k == VALUE_PTR && (v->flags & RVALUE_FLAG_OWNED_PTR) && v->ptr);
            if (defer && deferIt) {
                defer->DeferValue(v, false);
            } else {
                RValue_Free(v);
            }
        }
    }
    if (m_array) m_array->length = 0;
    if (defer)
        defer->QueueHolder(this);
    else
        delete this;
}

void ScriptArray_KeepQueuedHolders(GCDeferral* defer) {
    uint32_t left = 0;
    for (uint32_t i = 0; i < defer->holderCount; ++i) {
        GCArrayThing* h = defer->holders[i];
        if (h && KeepHolder(h)) continue;
        defer->holders[left++] = h;
    }
    defer->holderCount = left;
}

void ScriptArray_FreeKeptHolders() {
    for (int list = 0; list < kKeptLists; ++list) {
        KeptHolders& k = s_kept[list];
        while (ZQObjectBase* h = k.head) {
            KN_POOL_UNPOISON(h, kKeptBlock[list]);
            k.head = h->m_nextFree;
            k.count.store(k.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
            delete h;
        }
    }
}

int32_t ScriptArray_KeptHolderCount(int list) {
    return list >= 0 && list < kKeptLists ? s_kept[list].count.load(std::memory_order_relaxed) : 0;
}

ScriptArray* ScriptArray_NewRecord() {
    GCArrayThing* h = TakeKept<0>();
    if (!h) h = MakeHolder(0);
    return h ? h->m_array : nullptr;
}

ScriptArray* ScriptArray_NewRecordWithCells(int32_t n) {
    if (n <= 0 || n > kArrayInlineCells) return ScriptArray_NewRecord();
    // The cells lie in the holder's block, which goes whole.
    const int list = ListFor(n);
    GCArrayThing* h = list ? TakeKept<1>() : TakeKept<0>();
    if (!h) h = MakeHolder(list);
    if (!h) return nullptr;
    ScriptArray* a = h->m_array;
    a->items = reinterpret_cast<RValue*>(h + 1);
    a->capacity = n;
    a->flags = SCRIPTARRAY_FLAG_INLINE_CELLS;
    return a;
}

RValue* Array_HolderCells(const ScriptArray* a) { return reinterpret_cast<RValue*>(a->holder + 1); }

int32_t Array_GetLength(const ScriptArray* a) { return a ? a->length : 0; }
RValue* Array_GetElement(ScriptArray* a, int32_t i) { return &a->items[i]; }

// ---------------------------------------------------------------------------
// CWeakRef

CWeakRef::CWeakRef() : ZQObjectBase(RValue_GetStructSlotCount(), VALUE_UNSET) {
    Object_Register(this, OBJECT_KIND_WEAKREF);
    m_className = "WeakRef";
    if (g_ObjectServices.objectPrototype) {
        m_prototype = g_ObjectServices.objectPrototype();
        GC_WriteBarrier(this, m_prototype);
    }
    if (g_ObjectServices.installStandardHooks) g_ObjectServices.installStandardHooks(this);
    if (IsExtensible()) AddAccessor("ref", false, this, WeakRef_GetRef, nullptr, PROPFLAG_ENUMERABLE);
}

CWeakRef::~CWeakRef() = default;

void CWeakRef::Release(bool keepSmallMap) {
    DetachWeakRefs();
    ReleaseValues(keepSmallMap, nullptr);
    delete this;
}

void CWeakRef::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    ReleaseValues(keepSmallMap, defer);
    delete this;
}

void CWeakRef::DetachWeakRefs() {
    if (m_target) {
        m_target->RemoveWeakRef(this);
        m_target = nullptr;
    }
    ZQObjectBase::DetachWeakRefs();
}

void CWeakRef::SetTarget(ZQObjectBase* target) {
    if (m_target == target) return;
    if (m_target) m_target->RemoveWeakRef(this);
    m_target = target;
}

CWeakRef* WeakRef_Create(ZQObjectBase* target) {
    auto* ref = new CWeakRef();
    if (!ref) return nullptr;
    if (target && ref->m_target != target) {
        ref->SetTarget(target);
        target->AddWeakRef(ref);
    }
    return ref;
}

void WeakRef_GetRef(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    int32_t index = ARRAY_INDEX_WHOLE;
    if (argc > 0 && args && args[0]) {
        const RValue* a = args[0];
        uint32_t k = a->kind & KIND_MASK;
        if (k == VALUE_INT64) index = (int32_t)a->v64;
        else if (k == VALUE_INT32) index = a->v32;
        else if (k == VALUE_REAL || k == VALUE_BOOL) index = (int32_t)(int64_t)a->val;
    }
    if (index != ARRAY_INDEX_WHOLE) {
        if (g_ObjectServices.raiseError) g_ObjectServices.raiseError("trying to index a property which is not an array");
        return;
    }
    auto* ref = reinterpret_cast<ZQObjectBase*>(self);
    ZQObjectBase* target = nullptr;
    if (ref && ref->m_objectKind == OBJECT_KIND_WEAKREF) target = static_cast<CWeakRef*>(ref)->m_target;
    RValue_Release(&result);
    if (target) {
        result.pObj = target;
        result.flags = 0;
        result.kind = VALUE_OBJECT;
    } else {
        RValue_InitUndefined(&result);
    }
}
