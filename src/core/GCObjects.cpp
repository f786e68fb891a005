#include "core/GCObjects.h"

#include <cstring>
#include <new>

#include "core/ArrayInlineCells.h"
#include "core/Hash.h"
#include "core/MemoryManager.h"
#include "core/ScriptArray.h"

bool g_CopyOnWrite = false;
GCObjectContainer* g_pRootContainer = nullptr;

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
    if (m_members) m_members->ForEach([](ObjectSet::Entry& e) { GC_MarkObject(e.value, false); });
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
    GC_SetAllocGeneration(saved);
    return g_pRootContainer;
}

void GC_AddRoot(ZQObjectBase* obj) {
    // A root made before loading (a shared prototype) must not be lost for
    // want of the container: it is made on demand.
    if (!obj) return;
    if (GCObjectContainer* roots = GC_CreateRootContainer()) roots->Add(obj);
}

void GC_RemoveRoot(ZQObjectBase* obj) {
    if (!obj) return;
    if (obj->m_objectKind == OBJECT_KIND_INSTANCE && g_ObjectServices.instanceDetachPhysics)
        g_ObjectServices.instanceDetachPhysics(obj);
    if (g_pRootContainer) g_pRootContainer->Remove(obj);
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
}  // namespace

GCArrayThing::GCArrayThing() : ZQObjectBase(RValue_GetStructSlotCount(), VALUE_UNSET), m_record{} {
    m_array = &m_record;
    m_record.holder = this;
    Object_Register(this, OBJECT_KIND_ARRAY);
}

GCArrayThing::~GCArrayThing() {
    if (m_array) {
        if (m_array->items) {
            // The cells go with the block: only what they own is released.
            // Arrays of plain numbers are common (matrices, vectors, results
            // of builtins): one cheap pass over the kind words finds them
            // and skips the release walk.
            if (CellsMayOwn(m_array->items, m_array->length))
                for (int32_t i = 0; i < m_array->length; ++i)
                    if (RValue_IsOwningKind(m_array->items[i].kind)) RValue_Release(&m_array->items[i]);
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

ScriptArray* ScriptArray_NewRecord() {
    auto* h = new GCArrayThing();
    if (!h) return nullptr;
    if (!h->m_array) {
        // Unreachable holder without a record: the collector reclaims it.
        return nullptr;
    }
    return h->m_array;
}

ScriptArray* ScriptArray_NewRecordWithCells(int32_t n) {
    if (n <= 0 || n > kArrayInlineCells) return ScriptArray_NewRecord();
    // The block is freed whole by the holder's operator delete.
    void* block = KN_ALLOC(sizeof(GCArrayThing) + size_t(n) * sizeof(RValue));
    if (!block) return nullptr;
    auto* h = ::new (block) GCArrayThing();
    ScriptArray* a = h->m_array;
    a->items = reinterpret_cast<RValue*>(h + 1);
    a->capacity = n;
    a->flags |= SCRIPTARRAY_FLAG_INLINE_CELLS;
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
