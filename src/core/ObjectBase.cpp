// Script objects: the base record's property storage, the pool of value
// cells, the object slot table and the per-kind free lists of records.
#include "core/ObjectBase.h"

#include <cstring>
#include <typeinfo>

#include "core/Bucket.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ObjectRegister.h"
#include "core/Prefault.h"

// Creates script object records, stores their values and recycles both records and value cells.
// ZQObjectBase_Alloc takes a record from its kind's free list or builds one, then registers it in
// the slot table. A variable id leads to a cell in the record's slot array or, failing that, in
// its property map. Freeing releases the values and pools plain records of the recycled kinds. The
// free lists take no lock here, so the deferred variants gather their results in a GCDeferral,
// which the main thread splices in later. ObjectModel_Init must run before the table is used.
ObjectServices g_ObjectServices{};
ObjectSlotTable g_ObjectSlotTable{};

namespace {

// ---------------------------------------------------------------------------
// Value cells: a private free list (main thread) in front of a 16-byte pool
// with 1 MB pages.
CBucket<16u, 1048576u, false> s_cellPool;
bool s_cellPoolReady = false;
RValue* s_cellFreeHead = nullptr;
uint32_t s_cellFreeCount = 0;

// The pool has its own flag because ObjectModel_Shutdown clears s_modelReady but leaves the pool
// alone: after a restart the pool is still set up and is not initialised a second time.
void CellPool_EnsureInit() {
    if (!s_cellPoolReady) {
        s_cellPool.Init();
        s_cellPoolReady = true;
    }
}

// A free cell keeps the link to the next one in its own first bytes, where a live cell has its
// value. Linking a cell therefore destroys its value, which has to be released before that.
inline RValue* NextCell(RValue* c) {
    RValue* n;
    std::memcpy(&n, c, sizeof n);
    return n;
}
inline void SetNextCell(RValue* c, RValue* n) { std::memcpy(c, &n, sizeof n); }

// Per-kind free lists of object records (only kinds 0, 2 and 4 go back).
ZQObjectBase* s_kindFree[OBJECT_KIND_COUNT];

bool s_modelReady = false;

inline bool IsRecycledKind(int32_t k) {
    return k == OBJECT_KIND_DEFAULT || k == OBJECT_KIND_ACCESSOR || k == OBJECT_KIND_PROPERTY;
}

inline bool IsPropertyObjectValue(const RValue* v) {
    return v->kind == VALUE_OBJECT && v->pObj && v->pObj->m_objectKind == OBJECT_KIND_PROPERTY;
}

void SetCellKinds(RValue* cells, uint32_t from, uint32_t to, uint32_t kind) {
    for (uint32_t i = from; i < to; ++i) cells[i].kind = kind;
}

// Null means either no cells wanted or no memory. The cells come back zeroed with no kind chosen,
// so the caller sets the kinds with SetCellKinds.
RValue* AllocSlotCells(uint32_t n) {
    if (n == 0) return nullptr;
    return static_cast<RValue*>(KN_CALLOC(uint64_t(n) * sizeof(RValue)));
}

// A property accessor object when the array module has not installed its own
// constructor: pointer slots (target, getter, setter, plain read).
ZQObjectBase* MakePropertyObject(ZQObjectBase* target, NativeCallback getter, NativeCallback setter) {
    if (g_ObjectServices.propertyCreate) return g_ObjectServices.propertyCreate(target, getter, setter);
    ZQObjectBase* p = ZQObjectBase_Alloc(kPropertySlots, VALUE_PTR, OBJECT_KIND_PROPERTY, true);
    // Without its slots the record is still returned, holding no functions; AddAccessor checks
    // m_slots before it writes to one.
    if (!p || !p->m_slots) return p;
    p->m_className = "Property";
    RValue_InitPtr(&p->m_slots[0], target);
    RValue_InitPtr(&p->m_slots[1], reinterpret_cast<void*>(getter));
    RValue_InitPtr(&p->m_slots[2], reinterpret_cast<void*>(setter));
    RValue_InitPtr(&p->m_slots[3], nullptr);
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value cells

RValue* ValueCell_AllocFromPool() {
    CellPool_EnsureInit();
    return static_cast<RValue*>(s_cellPool.Alloc(false));
}

// The cell freed last is handed out first, with its old bytes still in it, so the caller must set
// value, flags and kind. Such quick reuse is also why ValueCells_NoteRemoved has to be called
// before cells of a map are freed: a remembered address could otherwise belong to another member.
RValue* ValueCell_Alloc() {
    RValue* c = s_cellFreeHead;
    if (c) {
        s_cellFreeHead = NextCell(c);
        --s_cellFreeCount;
        return c;
    }
    return ValueCell_AllocFromPool();
}

std::atomic<uint32_t> g_PropertyCellEpoch{0};

// Does not release the value: callers run RValue_Release first, since the link written here
// overwrites the reference it would need.
void ValueCell_Free(RValue* cell) {
    if (!cell) return;
    SetNextCell(cell, s_cellFreeHead);
    s_cellFreeHead = cell;
    ++s_cellFreeCount;
}

// Joins a whole chain in constant time. The tail must really be the chain's last cell, because its
// link is overwritten, and count must match the chain's length, because ValueCells_BytesFree
// relies on the total.
void ValueCell_SpliceFree(RValue* head, RValue* tail, uint32_t count) {
    if (!head) return;
    SetNextCell(tail, s_cellFreeHead);
    s_cellFreeHead = head;
    s_cellFreeCount += count;
}

uint64_t ValueCells_BytesFree() {
    CellPool_EnsureInit();
    // Cells on the private list were not handed back to the pool, so they are added separately at
    // 16 bytes each: 100 of them add 1600 bytes.
    return s_cellPool.GetIdleBytes() + 16ull * s_cellFreeCount;
}

// ---------------------------------------------------------------------------
// Object slot table

namespace {

// The table's first slots live in the program image, written at every start
// among the data mapped in one call: as heap blocks they were the first of
// their size classes, each a fresh page and a trap. The table moves to the
// heap when it first grows.
constexpr int32_t kFirstSlots = 128;
KN_STARTUP_WRITTEN ZQObjectBase* s_firstSlots[kFirstSlots];
KN_STARTUP_WRITTEN int32_t s_firstFreeIndices[kFirstSlots];

// `items` (of `capacity` entries) grown to `grown` entries; the first block
// is copied out of the program image, never freed. Null when out of memory
// (items is then unchanged).
template <typename T>
T* GrowSlotArray(T* items, const T* first, int32_t capacity, int32_t grown) {
    // A heap block can be resized in place or moved. The entries past the old capacity are not
    // initialised either way; the caller fills them.
    if (items != first) return static_cast<T*>(KN_REALLOC(items, sizeof(T) * (uint64_t)grown));
    auto* moved = static_cast<T*>(KN_ALLOC(sizeof(T) * (uint64_t)grown));
    if (moved) std::memcpy(moved, items, sizeof(T) * (uint64_t)capacity);
    return moved;
}

}  // namespace

void ObjectModel_Init() {
    // The flag is set before the work starts, so a nested call made during set-up returns at once
    // instead of starting over.
    if (s_modelReady) return;
    s_modelReady = true;
    CellPool_EnsureInit();
    ObjectSlotTable& t = g_ObjectSlotTable;
    t.capacity = kFirstSlots;
    t.liveCount = 0;
    t.hint = 0;
    std::memset(s_firstSlots, 0, sizeof s_firstSlots);  // a restart after a shutdown
    t.slots = s_firstSlots;
    t.freeIndices = s_firstFreeIndices;
    // Indices are stored in descending order because they are popped from the end: entry 0 holds
    // 127 and entry 127 holds 0, so the first object gets slot 0.
    for (int i = 0; i < kFirstSlots; ++i) t.freeIndices[i] = kFirstSlots - 1 - i;
    t.freeCount = kFirstSlots;
    for (auto& g : g_GCGenerations) g.Init();
}

void ObjectModel_Shutdown() {
    if (!s_modelReady) return;
    // The collector thread has to stop before the generations and the table it works with are torn
    // down.
    GC_StopThread();
    for (auto& g : g_GCGenerations) g.Destroy();
    // The first arrays are part of the program image and must not reach KN_FREE; only arrays that
    // have grown are heap blocks.
    if (g_ObjectSlotTable.slots != s_firstSlots) KN_FREE(g_ObjectSlotTable.slots);
    if (g_ObjectSlotTable.freeIndices != s_firstFreeIndices) KN_FREE(g_ObjectSlotTable.freeIndices);
    g_ObjectSlotTable = ObjectSlotTable{};
    s_modelReady = false;
}

// The full search for a slot: grows the table when needed and keeps clear of
// the range a sweep is walking. Kept out of line so that the common case
// (ObjectSlot_Take) stays small enough to inline into every registration.
__attribute__((noinline)) int32_t ObjectSlotTable_AllocateSlow(ZQObjectBase* obj, int32_t low, int32_t high) {
    ObjectSlotTable& t = g_ObjectSlotTable;
    ObjectModel_Init();
    int32_t w = high - low;
    // Slots inside the swept range cannot be handed out, so they count as taken. With 128 slots
    // and no sweep the table grows at 128 live objects, to 128 * 3 / 2 = 192; with a sweep over 32
    // slots it grows at 96, to 160 * 3 / 2 = 240.
    if (t.liveCount >= t.capacity - w) {
        int32_t newCap = (t.capacity + w) * 3 / 2;
        // Integer division can leave a tiny table at its old size: 1 * 3 / 2 is 1. At least one
        // slot is added then.
        if (newCap <= t.capacity) newCap = t.capacity + 1;
        auto* slots = GrowSlotArray(t.slots, s_firstSlots, t.capacity, newCap);
        auto* fi = GrowSlotArray(t.freeIndices, s_firstFreeIndices, t.capacity, newCap);
        // Each array that grew is stored even if the other one failed, because its old block may
        // be gone. The capacity goes up only when both succeeded, so it stays within the size of
        // each array.
        if (slots) t.slots = slots;
        if (fi) t.freeIndices = fi;
        if (slots && fi) {
            std::memset(t.slots + t.capacity, 0, sizeof(ZQObjectBase*) * (uint64_t)(newCap - t.capacity));
            // Pushed from the top down so that the lowest new index is popped first: growing from
            // 128 to 192 pushes 191 to 128, and 128 comes off next.
            for (int32_t i = newCap - 1; i >= t.capacity; --i) t.freeIndices[t.freeCount++] = i;
            t.capacity = newCap;
        }
    }
    auto inSweep = [&](int32_t i) { return i >= low && i < high; };
    int32_t found = -1;
    while (t.freeCount > 0) {
        int32_t i = t.freeIndices[--t.freeCount];
        // Entries in the swept range or already taken are dropped from the stack, not put back. A
        // free slot lost this way is still reachable, since the scans below read the slots
        // themselves.
        if (i < 0 || i >= t.capacity || inSweep(i) || t.slots[i]) continue;
        found = i;
        break;
    }
    if (found < 0) {
        // First scan: from the hint up to the start of the swept range, or to the end of the table
        // when no sweep is running.
        int32_t lim = low < t.capacity ? low : t.capacity;
        if (w == 0) lim = t.capacity;
        for (int32_t i = t.hint; i < lim; ++i)
            if (!t.slots[i]) { found = i; break; }
    }
    if (found < 0) {
        // Second scan: one full circle starting past the swept range. With capacity 8, a sweep
        // over slots 2 and 3 and hint 3, the first scan looks at nothing and this one tries 4, 5,
        // 6, 7, 0, 1.
        int32_t start = t.hint > high ? t.hint : high;
        if (start >= t.capacity) start = 0;
        for (int32_t n = 0, i = start; n < t.capacity; ++n, i = (i + 1 == t.capacity ? 0 : i + 1)) {
            if (inSweep(i)) continue;
            if (!t.slots[i]) { found = i; break; }
        }
    }
    if (found < 0) return -1;  // table exhausted (allocation failure while growing)
    t.slots[found] = obj;
    t.hint = found;
    ++t.liveCount;
    return found;
}

int32_t ObjectSlotTable::Allocate(ZQObjectBase* obj) { return ObjectSlot_Take(obj); }

// An index of -1 or an already empty slot is ignored, so liveCount drops once per object. That
// does not help once the slot has a new owner: the caller must set its m_tableSlot to -1 after
// releasing, as ZQObjectBase_Free does, or a second release would evict that owner.
void ObjectSlotTable::ReleaseSlot(int32_t index) {
    ObjectSlotTable& t = g_ObjectSlotTable;
    if (index < 0 || index >= t.capacity || !t.slots[index]) return;
    t.slots[index] = nullptr;
    if (t.freeCount < t.capacity) t.freeIndices[t.freeCount++] = index;
    // Keeps the hint at or below the released slot, so the next upward scan can find it.
    if (index < t.hint) t.hint = index;
    --t.liveCount;
}

// ---------------------------------------------------------------------------
// ZQObjectBase

void* ZQObjectBase::operator new(size_t size) noexcept { return KN_ALLOC(size); }
void ZQObjectBase::operator delete(void* p) { KN_FREE(p); }

// Records the slot count without allocating any cells. While m_slots is null, SlotCell answers
// null for every id and all members live in the map.
ZQObjectBase::ZQObjectBase(uint32_t slotCount, uint32_t defaultCellKind) {
    if (!s_modelReady) ObjectModel_Init();
    m_slotCount = slotCount;
    m_slotCapacity = slotCount;
    m_defaultCellKind = defaultCellKind;
    m_birthEpoch = g_GCAlloc.epoch;
}

// Frees the array of weak references without clearing their targets and leaves the table slot
// alone. DetachWeakRefs and ReleaseSlot must have run before a referenced or registered object is
// deleted.
ZQObjectBase::~ZQObjectBase() {
    if (m_properties) {
        ValueCells_NoteRemoved();
        PropertyMap* map = m_properties;
        // The map is unhooked first, so anything that reaches this object while its values are
        // being released finds no map instead of half-freed cells.
        m_properties = nullptr;
        map->ForEach([](PropertyMap::Entry& e) {
            RValue_Release(e.value);
            ValueCell_Free(e.value);
        });
        delete map;
    }
    if (m_slots) {
        // Runs to the capacity, not the count, because a record can hold more cells than its
        // current m_slotCount.
        for (uint32_t i = 0; i < m_slotCapacity; ++i) RValue_Release(&m_slots[i]);
        KN_FREE(m_slots);
        m_slots = nullptr;
    }
    if (m_weakRefs) KN_FREE(m_weakRefs);
    m_weakRefs = nullptr;
    m_weakRefCount = 0;
    m_slotCount = m_slotCapacity = 0;
    m_prototype = nullptr;
}

void Object_Register(ZQObjectBase* obj, int32_t objectKind) { Object_RegisterInline(obj, objectKind); }

RValue* ZQObjectBase::FindSlot(int32_t id) const {
    if (!m_properties) return nullptr;
    RValue** v = m_properties->FindValue(id);
    return v ? *v : nullptr;
}

RValue* ZQObjectBase::FindOrAllocSlot(int32_t id) {
    if (!m_properties) {
        m_properties = new PropertyMap(8);
        m_mapStamp = 0;
        if (!m_properties) return nullptr;
    }
    if (RValue** v = m_properties->FindValue(id)) return *v;
    RValue* cell = ValueCell_Alloc();
    if (!cell) return nullptr;
    // The cell may be a recycled one whose first bytes are still a list link, so each field is set
    // before the map can show it.
    cell->v64 = 0;
    cell->flags = 0;
    cell->kind = m_defaultCellKind;
    if (!m_properties->Insert(id, cell)) {
        ValueCell_Free(cell);
        return nullptr;
    }
    return cell;
}

int ZQObjectBase::PropertyCount() const { return m_properties ? m_properties->Count() : 0; }

// Looks in the object's own slot array, then in the maps of the object and its prototypes; the
// prototypes' slot arrays are not searched. The cell returned may belong to a prototype and be
// shared, so code that means to write to this object uses GetOwnSlot. A complete miss adds a new
// member to this object.
RValue* ZQObjectBase::GetSlot(int32_t id) {
    RValue* cell = SlotCell(id);
    if (!cell) {
        for (ZQObjectBase* o = this; o && !cell; o = o->m_prototype) cell = o->FindSlot(id);
        if (!cell) return FindOrAllocSlot(id);
    }
    // An accessor is read with this object as self, even when it was found on a prototype. The
    // result is a temporary nursery cell: it lasts until the next Nursery_Reset, and writing to it
    // does not change the member. Without the services or the memory, the caller gets the
    // accessor's own cell.
    if (IsPropertyObjectValue(cell) && g_ObjectServices.getIndexed && g_ObjectServices.nurseryAlloc) {
        auto* out = static_cast<RValue*>(g_ObjectServices.nurseryAlloc(sizeof(RValue)));
        if (out) {
            RValue_InitUndefined(out);
            g_ObjectServices.getIndexed(out, cell, this, ARRAY_INDEX_WHOLE);
            return out;
        }
    }
    return cell;
}

// Neither walks the prototypes nor reads accessors, so the caller gets the stored cell itself and
// can replace an accessor held in it.
RValue* ZQObjectBase::GetOwnSlot(int32_t id) {
    if (RValue* cell = SlotCell(id)) return cell;
    return FindOrAllocSlot(id);
}

// With no deferral record everything is released at once and cells go to the private free list.
// With one, the private list is left untouched: values that need the main thread, and emptied
// cells, are handed to the record instead.
void ZQObjectBase::ReleaseValues(bool keepSmallMap, GCDeferral* defer) {
    if (m_slots) {
        for (uint32_t i = 0; i < m_slotCapacity; ++i) {
            RValue* v = &m_slots[i];
            if (defer && (v->kind & KIND_MASK) == VALUE_PTR && (v->flags & RVALUE_FLAG_OWNED_PTR) && v->ptr) {
                // The owned object's destructor may touch anything: it runs
                // on the main thread when the results are merged.
                RValue* cell = ValueCell_AllocFromPool();
                // If no cell could be had, the value is released here like the others.
                if (cell) {
                    *cell = *v;
                    defer->DeferValue(cell, true);
                    // The copy now owns the pointer. It is cleared here so that the slot no longer
                    // refers to the same object.
                    v->ptr = nullptr;
                    continue;
                }
            }
            RValue_Release(v);
        }
        KN_FREE(m_slots);
        m_slots = nullptr;
    }
    m_slotCapacity = 0;
    m_slotCount = 0;
    if (m_properties) {
        // Must come before the loop: the cells freed there can be reused straight away, and the
        // new count is what makes remembered addresses stale.
        ValueCells_NoteRemoved();
        PropertyMap* map = m_properties;
        for (int i = 0; i < map->Size(); ++i) {
            PropertyMap::Entry& e = map->EntryAt(i);
            if (!e.hash) continue;
            RValue* cell = e.value;
            uint32_t k = cell->kind & KIND_MASK;
            if (defer) {
                bool owned = k == VALUE_STRING || k == VALUE_ARRAY ||
                             (k == VALUE_PTR && (cell->flags & RVALUE_FLAG_OWNED_PTR) && cell->ptr);
                if (owned) {
                    defer->DeferValue(cell, true);
                } else {
                    // Nothing here needs the main thread, so the value is released now, but the
                    // empty cell still goes through the record because the private list belongs to
                    // the main thread.
                    RValue_Release(cell);
                    defer->PushCell(cell);
                }
            } else {
                RValue_Release(cell);
                ValueCell_Free(cell);
            }
        }
        // New maps are created with size 8, so a map that has not grown stays with the record and
        // saves an allocation on reuse. A larger one is deleted, so pooled records do not hold on
        // to big tables.
        if (keepSmallMap && map->Size() <= 8) {
            // Cleared in place: no free callback is set on property maps.
            map->Clear();
        } else {
            delete map;
            m_properties = nullptr;
        }
    }
    m_prototype = nullptr;
}

void ZQObjectBase::Release(bool keepSmallMap) {
    DetachWeakRefs();
    ReleaseValues(keepSmallMap, nullptr);
}

// Unlike Release, this leaves the weak references attached; detaching them is up to the caller.
void ZQObjectBase::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) { ReleaseValues(keepSmallMap, defer); }

// Clears the target of each reference that points here, then frees the array. The reference
// objects themselves are not freed.
void ZQObjectBase::DetachWeakRefs() {
    if (m_weakRefs) {
        for (uint32_t i = 0; i < m_weakRefCount; ++i)
            if (m_weakRefs[i]) m_weakRefs[i]->m_target = nullptr;
        KN_FREE(m_weakRefs);
    }
    m_weakRefs = nullptr;
    m_weakRefCount = 0;
}

RValue* ZQObjectBase::GetDisposeMethod() {
    if (!g_ObjectServices.isGameRunning || !g_ObjectServices.isGameRunning()) return nullptr;
    int32_t id = GC_DisposeVariable();
    if (id < 0) return nullptr;
    // A record with a slot array is searched there and nowhere else; one without is searched in
    // its own map. Prototypes are not consulted.
    RValue* cell = m_slots ? SlotCell(id) : FindSlot(id);
    if (!cell || (cell->kind & KIND_MASK) != VALUE_OBJECT || !cell->pObj) return nullptr;
    return cell;
}

bool ZQObjectBase::HasMember(const char* name) {
    if (!name || !g_ObjectServices.findVariable) return false;
    int32_t id = g_ObjectServices.findVariable(name);
    if (id < 0) return false;
    // Looks in the object's own map, so a member held in the slot array or by a prototype is not
    // reported. A cell of the unset kind counts as absent.
    RValue* cell = FindSlot(id);
    return cell && (cell->kind & KIND_MASK) != VALUE_UNSET;
}

// A name no variable has gives null, but a known name the object lacks gets a new cell. A call can
// therefore add a member; HasMember tests without adding.
RValue* ZQObjectBase::FindMember(const char* name) {
    if (!name || !g_ObjectServices.findVariable) return nullptr;
    int32_t id = g_ObjectServices.findVariable(name);
    if (id < 0) return nullptr;
    if (RValue* cell = SlotCell(id)) return cell;
    return FindOrAllocSlot(id);
}

RValue* ZQObjectBase::GetOrAddMember(const char* name) {
    if (!name || !g_ObjectServices.findOrAddVariable) return nullptr;
    int32_t id = g_ObjectServices.findOrAddVariable(name);
    if (id < 0) return nullptr;
    if (RValue* cell = SlotCell(id)) return cell;
    return FindOrAllocSlot(id);
}

void ZQObjectBase::CopyProperties(ZQObjectBase* dst, ZQObjectBase* src) {
    // Copying an object onto itself must stop here, because the old map of dst is destroyed before
    // src is read.
    if (!dst || !src || dst == src) return;
    if (dst->m_properties) {
        ValueCells_NoteRemoved();
        dst->m_properties->ForEach([](PropertyMap::Entry& e) {
            RValue_Release(e.value);
            ValueCell_Free(e.value);
        });
        delete dst->m_properties;
    }
    dst->m_properties = new PropertyMap(8);
    dst->m_mapStamp = 0;
    if (!src->m_properties || !dst->m_properties) return;
    // Holds dst as a collector root while its new map is being filled.
    GCRootScope root(dst);
    src->m_properties->ForEach([&](PropertyMap::Entry& e) {
        RValue* cell = ValueCell_Alloc();
        if (!cell) return;
        RValue_Copy(cell, e.value);
        if (!dst->m_properties->Insert(e.key, cell)) {
            RValue_Release(cell);
            ValueCell_Free(cell);
        }
    });
}

void ZQObjectBase::AddWeakRef(CWeakRef* ref) {
    auto* arr = static_cast<CWeakRef**>(KN_REALLOC(m_weakRefs, sizeof(CWeakRef*) * (m_weakRefCount + 1ull)));
    if (!arr) return;
    m_weakRefs = arr;
    m_weakRefs[m_weakRefCount++] = ref;
    GC_WriteBarrier(this, ref);
}

// Fills the gap with the last entry, so order is not kept, and stops at the first match. The array
// does not shrink; the next AddWeakRef resizes it to fit.
void ZQObjectBase::RemoveWeakRef(CWeakRef* ref) {
    for (uint32_t i = 0; i < m_weakRefCount; ++i) {
        if (m_weakRefs[i] == ref) {
            m_weakRefs[i] = m_weakRefs[m_weakRefCount - 1];
            --m_weakRefCount;
            return;
        }
    }
}

void ZQObjectBase::AddAccessor(const char* name, bool isStatic, ZQObjectBase* target, NativeCallback getter,
                               NativeCallback setter, uint32_t propFlags, PlainRealRead plainRead,
                               uint32_t plainField) {
    if (!name) return;
    (void)target;
    int32_t id = -1;
    if (g_ObjectServices.findBuiltinVariable) id = g_ObjectServices.findBuiltinVariable(name);
    if (id < 0 && g_ObjectServices.findOrAddVariable) id = g_ObjectServices.findOrAddVariable(name);
    if (id < 0) return;
    // The object's own cell is needed here: GetSlot could return a prototype's cell or run an
    // accessor that is already in place. Unlike the typed setters below, this does not check
    // whether the object is extensible.
    RValue* cell = GetOwnSlot(id);
    if (!cell) return;
    ZQObjectBase* prop = MakePropertyObject(isStatic ? nullptr : this, getter, setter);
    // The object may come from the installed constructor, so the slot count is checked before slot
    // 3 is used. plainField is a PlainField_Pack word: kind 1, type 1 and offset 0x40 give
    // 0x110040, which PlainField_Load splits back into the same three values.
    if (plainRead && getter && prop && prop->m_slots && prop->m_slotCount >= kPropertySlots) {
        RValue_InitPtr(&prop->m_slots[kPropertyPlainReadSlot], reinterpret_cast<void*>(plainRead));
        // The field the read loads, if it is one (see PlainField_Pack).
        prop->m_slots[kPropertyPlainReadSlot].flags = plainField;
    }
    RValue_Release(cell);
    cell->pObj = prop;
    cell->flags = propFlags;
    cell->kind = VALUE_OBJECT;
    GC_WriteBarrier(this, prop);
}

// Shared first step of the typed setters. It registers an unknown name and returns the object's
// own cell, old value included; the setter must release that value before writing, or whatever it
// holds is leaked.
RValue* ZQObjectBase::ResolveSetterCell(const char* name) {
    if (!(m_flags & OBJFLAG_EXTENSIBLE) || !name) return nullptr;
    int32_t id = -1;
    if (g_ObjectServices.findOrAddVariable) id = g_ObjectServices.findOrAddVariable(name);
    if (id < 0) return nullptr;
    if (RValue* cell = SlotCell(id)) return cell;
    return FindOrAllocSlot(id);
}

void ZQObjectBase::AddObject(const char* name, ZQObjectBase* value, uint32_t propFlags) {
    RValue* c = ResolveSetterCell(name);
    if (!c) return;
    RValue_Release(c);
    c->pObj = value;
    c->flags = propFlags;
    c->kind = VALUE_OBJECT;
    // The object now refers to another one, so the collector is told; setters that store plain
    // numbers need no barrier.
    GC_WriteBarrier(this, value);
}

void ZQObjectBase::AddBool(const char* name, bool value, uint32_t propFlags) {
    RValue* c = ResolveSetterCell(name);
    if (!c) return;
    RValue_Release(c);
    c->val = value ? 1.0 : 0.0;
    c->flags = propFlags;
    c->kind = VALUE_BOOL;
}

// Stored as a real, so integers beyond 2^53 can be rounded: 9007199254740993 becomes
// 9007199254740992. AddInt64 keeps the exact value.
void ZQObjectBase::AddInt(const char* name, int64_t value, uint32_t propFlags) {
    AddReal(name, (double)value, propFlags);
}

void ZQObjectBase::AddReal(const char* name, double value, uint32_t propFlags) {
    RValue* c = ResolveSetterCell(name);
    if (!c) return;
    RValue_Release(c);
    c->val = value;
    c->flags = propFlags;
    c->kind = VALUE_REAL;
}

void ZQObjectBase::AddInt64(const char* name, int64_t value, uint32_t propFlags) {
    RValue* c = ResolveSetterCell(name);
    if (!c) return;
    RValue_Release(c);
    c->v64 = value;
    c->flags = propFlags;
    c->kind = VALUE_INT64;
}

void ZQObjectBase::AddString(const char* name, const char* value, uint32_t propFlags) {
    RValue* c = ResolveSetterCell(name);
    if (!c) return;
    RValue_Release(c);
    RValue_InitUndefined(c);
    RValue_InitString(c, value);
    // Set last, so that the attributes are not overwritten by the two initialising calls.
    c->flags = propFlags;
}

// The flags word holds attributes and ownership together: if propFlags contains
// RVALUE_FLAG_OWNED_PTR, ReleaseValues treats the pointer as owned by this object.
void ZQObjectBase::AddPtr(const char* name, void* value, uint32_t propFlags) {
    RValue* c = ResolveSetterCell(name);
    if (!c) return;
    RValue_Release(c);
    c->ptr = value;
    c->flags = propFlags;
    c->kind = VALUE_PTR;
}

void ZQObjectBase::AddNull(const char* name, uint32_t propFlags) {
    RValue* c = ResolveSetterCell(name);
    if (!c) return;
    RValue_Release(c);
    c->v64 = 0;
    c->flags = propFlags;
    c->kind = VALUE_NULL;
}

void ZQObjectBase::AddValue(const char* name, const RValue* value, uint32_t propFlags) {
    RValue* c = ResolveSetterCell(name);
    // The cell is resolved before value is tested, so a null value leaves an existing member
    // unchanged but still adds a missing one.
    if (!c || !value) return;
    GCRootScope root(this);
    RValue_Assign(c, value);
    c->flags = propFlags;
}

// ---------------------------------------------------------------------------
// CScriptRef

CScriptRef::CScriptRef(uint32_t slotCount, uint32_t defaultCellKind) : ZQObjectBase(slotCount, defaultCellKind) {
    // Both values need a valid kind from the start, because the destructor releases them whether
    // or not they were ever bound.
    RValue_InitUnset(&m_scope);
    RValue_InitUnset(&m_boundSelf);
    m_objectKind = OBJECT_KIND_SCRIPTREF;
}

CScriptRef::~CScriptRef() {
    RValue_Release(&m_scope);
    RValue_Release(&m_boundSelf);
}

// Ends the object's life: the caller must not touch it afterwards.
void CScriptRef::Release(bool keepSmallMap) {
    ZQObjectBase::Release(keepSmallMap);
    delete this;
}

void CScriptRef::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    ReleaseValues(keepSmallMap, defer);
    // The bound values hold objects (nothing to release) or, rarely, strings,
    // whose counts are atomic.
    delete this;
}

// ---------------------------------------------------------------------------
// Allocation and freeing

ZQObjectBase* ZQObjectBase_Alloc(uint32_t slotCount, uint32_t defaultKind, int32_t objectKind, bool makeSlots) {
    ObjectModel_Init();
    ZQObjectBase* obj = nullptr;
    if (objectKind >= 0 && objectKind < OBJECT_KIND_COUNT && s_kindFree[objectKind]) {
        obj = s_kindFree[objectKind];
        s_kindFree[objectKind] = obj->m_nextFree;
        if (s_kindFree[objectKind]) s_kindFree[objectKind]->m_prevFree = nullptr;
        // ReleaseValues leaves a pooled record without slots and with capacity 0, in which case
        // the reallocation acts as a first allocation and all the cells are cleared.
        if (obj->m_slotCapacity < slotCount) {
            if (makeSlots) {
                auto* cells = static_cast<RValue*>(KN_REALLOC(obj->m_slots, sizeof(RValue) * (uint64_t)slotCount));
                if (cells) {
                    std::memset(cells + obj->m_slotCapacity, 0,
                                sizeof(RValue) * (uint64_t)(slotCount - obj->m_slotCapacity));
                    obj->m_slots = cells;
                    obj->m_slotCapacity = slotCount;
                }
            } else {
                obj->m_slotCapacity = slotCount;
            }
        }
        obj->m_slotCount = slotCount;
        obj->m_defaultCellKind = defaultKind;
        obj->m_objectKind = objectKind;
        obj->m_nextFree = obj->m_prevFree = nullptr;
        obj->m_prototype = nullptr;
        if (defaultKind != VALUE_UNDEFINED && obj->m_slots) SetCellKinds(obj->m_slots, 0, obj->m_slotCapacity, defaultKind);
    } else {
        obj = new ZQObjectBase(slotCount, defaultKind);
        // The class's operator new is noexcept, so a failed allocation yields null without running
        // the constructor, and this test works.
        if (!obj) return nullptr;
        obj->m_objectKind = objectKind;
    }
    if (makeSlots && !obj->m_slots && slotCount > 0) {
        obj->m_slots = AllocSlotCells(slotCount);
        obj->m_slotCapacity = obj->m_slots ? slotCount : 0;
        if (obj->m_slots && defaultKind != VALUE_UNDEFINED) SetCellKinds(obj->m_slots, 0, slotCount, defaultKind);
        else if (obj->m_slots) SetCellKinds(obj->m_slots, 0, slotCount, VALUE_UNDEFINED);
    }
    // A recycled record must not carry over marks from its previous life, such as disposed, gray
    // or remembered.
    obj->m_flags = OBJFLAG_EXTENSIBLE;
    Object_RegisterInline(obj, objectKind);
    return obj;
}

// Whether obj is a plain record rather than a subclass. Array holders, the
// most numerous dead objects after a busy frame, are never plain and skip
// the type comparison (which compares the types' names).
static bool IsPlainRecord(const ZQObjectBase* obj) {
    return obj->m_objectKind != OBJECT_KIND_ARRAY && typeid(*obj) == typeid(ZQObjectBase);
}

static void PushKindFree(ZQObjectBase* obj) {
    int32_t k = obj->m_objectKind;
    obj->m_nextFree = s_kindFree[k];
    obj->m_prevFree = nullptr;
    if (s_kindFree[k]) s_kindFree[k]->m_prevFree = obj;
    s_kindFree[k] = obj;
}

void ZQObjectBase_Free(ZQObjectBase* obj, bool keepSmallMap) {
    if (!obj) return;
    if (obj->m_objectKind == OBJECT_KIND_SCRIPTREF) {
        // The slot is emptied before the memory goes, so the table does not keep a pointer to a
        // deleted object.
        ObjectSlotTable::ReleaseSlot(obj->m_tableSlot);
        obj->m_tableSlot = -1;
        obj->DetachWeakRefs();
        delete obj;
        return;
    }
    if (obj->m_tableSlot >= 0) ObjectSlotTable::ReleaseSlot(obj->m_tableSlot);
    obj->m_tableSlot = -1;
    obj->m_generation = 0;
    int32_t kind = obj->m_objectKind;
    // Subclasses dispose of themselves in Release or belong to an owner
    // outside the collector; plain records of kinds that are not recycled
    // (constructed structs, prototypes) are deleted here rather than lost.
    bool plain = IsPlainRecord(obj);
    obj->m_prototype = nullptr;
    obj->m_className = nullptr;
    obj->m_flags = OBJFLAG_EXTENSIBLE;
    obj->Release(keepSmallMap);
    // A subclass may have deleted itself in Release, so from here on the object is touched only if
    // it was plain. That is why kind and plain were read beforehand.
    if (!plain) return;
    if (IsRecycledKind(kind))
        PushKindFree(obj);
    else
        delete obj;
}

// Counterpart of ZQObjectBase_Free that leaves the shared lists alone. It does not give back the
// table slot or detach weak references, so the caller has to see to both.
void ZQObjectBase_FreeDeferred(ZQObjectBase* obj, bool keepSmallMap, GCDeferral* defer) {
    if (!obj) return;
    int32_t kind = obj->m_objectKind;
    bool plain = IsPlainRecord(obj);
    if (plain) {
        obj->m_className = nullptr;
        obj->m_flags = OBJFLAG_EXTENSIBLE;
    }
    obj->ReleaseDeferred(keepSmallMap, defer);
    if (!plain) return;
    if (!IsRecycledKind(kind)) {
        delete obj;
        return;
    }
    {
        // Appends to the record's own list for this kind: freeing A and then B gives head A and
        // tail B, and the splice later puts both in front of the global list in that order.
        obj->m_nextFree = nullptr;
        obj->m_prevFree = defer->kindTail[kind];
        if (defer->kindTail[kind]) defer->kindTail[kind]->m_nextFree = obj;
        else defer->kindHead[kind] = obj;
        defer->kindTail[kind] = obj;
    }
}

void ZQObjectBase_SpliceKindLists(GCDeferral* defer) {
    for (int k = 0; k < OBJECT_KIND_COUNT; ++k) {
        ZQObjectBase* head = defer->kindHead[k];
        if (!head) continue;
        ZQObjectBase* tail = defer->kindTail[k];
        tail->m_nextFree = s_kindFree[k];
        if (s_kindFree[k]) s_kindFree[k]->m_prevFree = tail;
        s_kindFree[k] = head;
        // Emptying the record means that splicing it again adds nothing twice.
        defer->kindHead[k] = defer->kindTail[k] = nullptr;
    }
}

void ZQObjectBase_FreeAllPooled() {
    ScriptArray_FreeKeptHolders();
    for (int k = 0; k < OBJECT_KIND_COUNT; ++k) {
        ZQObjectBase* o = s_kindFree[k];
        s_kindFree[k] = nullptr;
        while (o) {
            // The link lies inside the record, so it is read before the record is deleted.
            ZQObjectBase* next = o->m_nextFree;
            delete o;
            o = next;
        }
    }
}

// The list heads are updated only when a list is finished or time runs out, so nothing may use a
// list while this runs. The count restarts for each kind: a list of 7 records is deleted without
// looking at the clock.
bool ZQObjectBase_FinalisePooled(int64_t budgetMicros, int64_t (*now)()) {
    const int64_t start = now();
    for (int k = 0; k < OBJECT_KIND_COUNT; ++k) {
        int n = 0;
        for (ZQObjectBase* o = s_kindFree[k]; o;) {
            ZQObjectBase* next = o->m_nextFree;
            delete o;
            o = next;
            // Can answer false even when the record just deleted was the last one. The caller
            // simply calls again, and the next call finds the lists empty and answers true.
            if (++n % 8 == 0 && now() - start > budgetMicros) {
                s_kindFree[k] = o;
                if (o) o->m_prevFree = nullptr;
                return false;
            }
        }
        s_kindFree[k] = nullptr;
    }
    return true;
}

int ZQObjectBase_PooledCount(int32_t objectKind) {
    int n = 0;
    if (objectKind < 0 || objectKind >= OBJECT_KIND_COUNT) return 0;
    for (ZQObjectBase* o = s_kindFree[objectKind]; o; o = o->m_nextFree) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Native classes

void JS_SetupNativeClass(ZQObjectBase* obj, ZQObjectBase** holder, const char* className,
                         const char* prototypeClassName, const NativeAccessorRow* rows, int count) {
    if (!obj) return;
    obj->m_className = className;
    obj->m_flags |= OBJFLAG_EXTENSIBLE;
    if (g_ObjectServices.installStandardHooks) g_ObjectServices.installStandardHooks(obj);
    if (!holder) return;
    // The prototype is built once per holder, so the rows of later calls are not read.
    if (!*holder) {
        // Made without a slot array so that the accessors land in its map, the one place GetSlot
        // searches on a prototype.
        ZQObjectBase* proto = ZQObjectBase_Alloc(RValue_GetStructSlotCount(), VALUE_UNSET, OBJECT_KIND_STRUCT, false);
        if (!proto) return;
        // Until GC_AddRoot below, nothing else holds the prototype, and adding accessors creates
        // further objects.
        GCRootScope root(proto);
        if (g_ObjectServices.objectPrototype) {
            proto->m_prototype = g_ObjectServices.objectPrototype();
            GC_WriteBarrier(proto, proto->m_prototype);
        }
        proto->m_className = prototypeClassName;
        if (g_ObjectServices.installStandardHooks) g_ObjectServices.installStandardHooks(proto);
        for (int i = 0; i < count; ++i)
            // Unbound: the prototype serves every object of the class, so
            // the accessor acts on whichever object is read through it.
            proto->AddAccessor(rows[i].name, true, nullptr, rows[i].getter, rows[i].setter, PROPFLAG_CONFIGURABLE,
                               rows[i].plainRead.read, rows[i].plainRead.field ? rows[i].plainRead.field() : 0);
        // The holder is an ordinary pointer, not a reference held by a script object, so the
        // prototype is made a root to stay alive between uses.
        GC_AddRoot(proto);
        *holder = proto;
    }
    obj->m_prototype = *holder;
    GC_WriteBarrier(obj, *holder);
}
