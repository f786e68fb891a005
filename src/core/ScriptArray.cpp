// Script arrays: element reads and stores, reference-mode copies, growth,
// and the holder object that ties an array's record to the collector.
#include "core/ScriptArray.h"

#include <algorithm>
#include <cmath>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/ArrayInlineCells.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/Nursery.h"
#include "core/ObjectBase.h"

// Keeps the cells of script arrays and decides, for each read or store, whether to use the array
// in place, grow it or copy it first. RValue_GetIndexed, RValue_SetIndexed and
// RValue_ArrayCellForWrite compare the array's owner token with g_ArrayOwner, then reach the cell
// through Array_SetLength and Array_Reserve. Cells holding a property accessor are diverted to its
// getter or setter. A failed index is left pending in g_ArrayIndexError, and new arrays are
// reported to the collector through a write barrier on their holder. The last part builds whole
// arrays for builtins, writing cells first and the length last.
int64_t g_ArrayOwner = 0;
ZQObjectBase* g_ArrayContainer = nullptr;
ZQObjectBase* g_RefArrayHolder = nullptr;
ArrayIndexError g_ArrayIndexError = {0, 0, 0, 0, -1};

namespace {

// As a count this means the rest of the source; it is also the largest capacity Array_SetLength
// asks for and the length at which Array_Append refuses to grow.
constexpr int32_t kWholeLength = 0x7FFFFFFF;

inline ZQObjectBase* AsObject(CInstance* i) { return reinterpret_cast<ZQObjectBase*>(i); }
inline CInstance* AsInstance(ZQObjectBase* o) { return reinterpret_cast<CInstance*>(o); }
// Reads through the record, so the array must not be null; Barrier tests it before calling this.
inline ZQObjectBase* HolderOf(ScriptArray* a) { return reinterpret_cast<ZQObjectBase*>(a->holder); }

// Container for barriers of arrays made on behalf of a variable access.
inline ZQObjectBase* AccessContainer()
{
    return g_ArrayContainer ? g_ArrayContainer : g_pRootContainer;
}
// Container for barriers of arrays made inside a native operation.
inline ZQObjectBase* TopContainer()
{
    ZQObjectBase* top = GC_TopRoot();
    return top ? top : g_pRootContainer;
}

// A missing container or a null array makes this do nothing, so callers can pass the result of a
// failed creation straight in.
inline void Barrier(ZQObjectBase* container, ScriptArray* a)
{
    if (container && a) GC_WriteBarrier(container, HolderOf(a));
}

// Replaces whatever `v` holds by a new empty array value.
ScriptArray* MakeArrayValue(RValue* v)
{
    // The old value goes first, so anything reachable only through v may be gone afterwards.
    // RValue_SetIndexed copies its new value aside for this reason.
    RValue_Release(v);
    ScriptArray* a = Array_Create();
    RValue_InitArray(v, a);
    return a;
}

}  // namespace

// The error stays pending until ArrayIndexError_Clear runs, and a later error overwrites an
// earlier one.
void ArrayIndexError_Set(int32_t index, int32_t length)
{
    g_ArrayIndexError = {1, index, 0, length, -1};
}

// ---------------------------------------------------------------------------
// Records and storage.

namespace {
bool g_ArrayServicesInstalled = false;
// Arrays of at least this many bytes grow through the memory manager's
// reallocation; smaller ones through a fresh block, which is as fast there.
constexpr uint64_t kReallocInPlaceBytes = 16384;
}

ScriptArray* Array_Create()
{
    // ScriptArray_Init sets the flag itself, so this costs one test per array after the first.
    if (!g_ArrayServicesInstalled) ScriptArray_Init();
    ScriptArray* a = ScriptArray_NewRecord();
    if (a && g_CopyOnWrite) a->refCount = 1;
    return a;
}

// Returns false when memory runs out, with items, capacity and the existing cells still as they
// were, so Array_SetLength can retry with a smaller size.
bool Array_Reserve(ScriptArray* a, int32_t capacity)
{
    if (capacity <= a->capacity) return true;
    const uint64_t bytes = uint64_t(capacity) * sizeof(RValue);
    const uint64_t oldBytes = uint64_t(a->capacity) * sizeof(RValue);
    // Cells past the length read as the number 0: all-zero bytes.
    RValue* items;
    // Inline cells are part of the holder's block, so they must never be passed to KN_REALLOC or
    // KN_FREE on their own.
    const bool inlineCells = (a->flags & SCRIPTARRAY_FLAG_INLINE_CELLS) != 0;
    // With 16-byte cells the threshold is met from a capacity of 1024 cells up.
    if (a->items && !inlineCells && oldBytes >= kReallocInPlaceBytes) {
        // A big array is resized where it lies (a big block grows without
        // copying once it has a mapping of its own); the reallocation clears
        // what lies past the old block, so only the old block's slack past
        // the cells is cleared here.
        const uint64_t block = MemoryManager::GetSize64(a->items);
        if (block > oldBytes) std::memset(reinterpret_cast<uint8_t*>(a->items) + oldBytes, 0, size_t(block - oldBytes));
        items = static_cast<RValue*>(KN_REALLOC(a->items, bytes));
        if (!items) return false;
    } else {
        // A fresh block, the old cells copied once and only the new tail
        // cleared. Cells in the holder's block stay there, unused.
        items = static_cast<RValue*>(KN_ALLOC(bytes));
        if (!items) return false;
        if (a->items) {
            // The cells move as raw bytes and the old block is freed without releasing them, so
            // ownership passes to the new block and no count changes.
            std::memcpy(static_cast<void*>(items), a->items, size_t(oldBytes));
            if (!inlineCells) KN_FREE(a->items);
        }
        // From here on items is a block of its own; leaving the flag set would keep later growth
        // from freeing it.
        a->flags &= ~SCRIPTARRAY_FLAG_INLINE_CELLS;
        std::memset(static_cast<void*>(items + a->capacity), 0, size_t(bytes - oldBytes));
    }
    a->items = items;
    a->capacity = capacity;
    return true;
}

// Growing asks for at least double the capacity: going from capacity 4 to length 5 reserves 8
// cells, to length 20 reserves 20. Shrinking keeps the storage. A negative length is refused.
bool Array_SetLength(ScriptArray* a, int32_t length)
{
    if (length < 0) return false;
    if (length > a->capacity) {
        // Computed in 64 bits because doubling a large capacity would overflow int32_t before the
        // clamp below.
        int64_t grown = int64_t(a->capacity) * 2;
        int64_t want = length > grown ? length : grown;
        if (want > kWholeLength) want = kWholeLength;
        // When the doubled size cannot be had, the exact length is tried before giving up.
        if (!Array_Reserve(a, int32_t(want)) && !Array_Reserve(a, length)) return false;
    }
    if (length < a->length) {
        // Dropped cells are released and left as the number 0 for regrowth.
        for (int32_t i = length; i < a->length; ++i) {
            RValue_Release(&a->items[i]);
            std::memset(static_cast<void*>(&a->items[i]), 0, sizeof(RValue));
        }
    }
    // Growth writes no cells here, since those between the old and new length already hold the
    // number 0.
    a->length = length;
    return true;
}

// Overwrites v without releasing it, so v must be uninitialised or already released.
void RValue_InitArray(RValue* v, ScriptArray* a)
{
    v->pArray = a;
    v->flags = 0;
    v->kind = VALUE_ARRAY;
}

// Out-of-range requests are clamped, not reported: from a source of length 5, first 2 and count 10
// copy 3 elements, and first 7 copies none.
ScriptArray* Array_CopyRange(ScriptArray* source, int64_t owner, int32_t first, int32_t count)
{
    if (!source) return nullptr;
    if (first < 0) first = 0;
    int32_t available = source->length > first ? source->length - first : 0;
    if (count == kWholeLength || count > available) count = available;
    if (count < 0) count = 0;
    ScriptArray* copy = Array_Create();
    if (!copy) return nullptr;
    {
        // Nothing else refers to the copy yet, so it is rooted while its storage and elements are
        // made.
        GCRootScope root(HolderOf(copy));
        if (count > 0 && Array_Reserve(copy, count)) {
            for (int32_t i = 0; i < count; ++i) RValue_Copy(&copy->items[i], &source->items[first + i]);
            // The length is set only after every cell is filled. If the reserve fails, an empty
            // copy is returned.
            copy->length = count;
        }
    }
    copy->owner = owner;
    if (g_CopyOnWrite) {
        copy->refCount = 1;
        // One reference leaves the source because the storing callers then point their value at
        // the copy: a source at count 2 drops to 1 and the copy starts at 1.
        --source->refCount;
    }
    return copy;
}

// ---------------------------------------------------------------------------
// Property accessors.

bool RValue_IsPropertyAccessor(const RValue* v)
{
    return v->kind == VALUE_OBJECT && v->pObj && v->pObj->m_objectKind == OBJECT_KIND_PROPERTY;
}

ZQObjectBase* Property_Create(ZQObjectBase* target, NativeCallback getter, NativeCallback setter)
{
    ZQObjectBase* obj = ZQObjectBase_Alloc(kPropertySlots, VALUE_UNSET, OBJECT_KIND_PROPERTY, true);
    if (!obj) return nullptr;
    obj->m_className = "Property";
    obj->m_prototype = nullptr;
    obj->m_flags |= OBJFLAG_EXTENSIBLE;
    if (g_ObjectServices.installStandardHooks) g_ObjectServices.installStandardHooks(obj);
    // RValue_ReadCell and RValue_AssignCell find the target and callbacks only through these
    // slots, by the fixed positions that PartsOf reads.
    if (obj->m_slots && obj->m_slotCount >= kPropertySlots) {
        RValue_InitPtr(&obj->m_slots[0], target);
        RValue_InitPtr(&obj->m_slots[1], reinterpret_cast<void*>(getter));
        RValue_InitPtr(&obj->m_slots[2], reinterpret_cast<void*>(setter));
        RValue_InitPtr(&obj->m_slots[kPropertyPlainReadSlot], nullptr);
    }
    return obj;
}

void Property_MakeValue(RValue* out, ZQObjectBase* target, NativeCallback getter, NativeCallback setter)
{
    ZQObjectBase* p = Property_Create(target, getter, setter);
    RValue_Release(out);
    RValue_InitObject(out, p);
}

namespace {

struct PropertyParts {
    ZQObjectBase* target;
    NativeCallback getter;
    NativeCallback setter;
};

// The cell must already have passed RValue_IsPropertyAccessor, since pObj is used unchecked. An
// object with too few slots yields null parts, which the callers report as a missing getter or
// setter.
PropertyParts PartsOf(const RValue* cell)
{
    PropertyParts p{nullptr, nullptr, nullptr};
    ZQObjectBase* obj = cell->pObj;
    if (obj->m_slots && obj->m_slotCount >= 3) {
        p.target = static_cast<ZQObjectBase*>(obj->m_slots[0].ptr);
        p.getter = reinterpret_cast<NativeCallback>(obj->m_slots[1].ptr);
        p.setter = reinterpret_cast<NativeCallback>(obj->m_slots[2].ptr);
    }
    return p;
}

}  // namespace

// An accessor cell is read by calling its getter with the index as the single argument; other
// cells are assigned to out. So out must hold a valid value, which is released or replaced.
void RValue_ReadCell(RValue* out, const RValue* cell, CInstance* self, int32_t index)
{
    if (RValue_IsPropertyAccessor(cell)) {
        PropertyParts p = PartsOf(cell);
        if (!p.getter) { Error_Raise("Unable to get property"); return; }
        // A null target means the accessor is bound at call time, to the instance doing the
        // access.
        ZQObjectBase* target = p.target ? p.target : AsObject(self);
        if (!target) { Error_Raise("Dynamically bound property called with NULL self"); return; }
        if (target->m_objectKind == OBJECT_KIND_STRUCT) return;
        RValue indexValue;
        RValue_InitInt64(&indexValue, index);
        RValue* argv[1] = {&indexValue};
        RValue_Free(out);
        p.getter(*out, AsInstance(target), AsInstance(target), 1, argv);
        uint32_t k = out->Kind();
        // A collected result is now held by out, so the barrier is run on the current top root; an
        // array is represented by its holder, the other kinds by the object itself.
        if ((k == VALUE_ARRAY || k == VALUE_OBJECT || k == VALUE_ACCESSOR) && out->ptr) {
            ZQObjectBase* stored = k == VALUE_ARRAY ? HolderOf(out->pArray) : out->pObj;
            if (ZQObjectBase* top = GC_TopRoot()) GC_WriteBarrier(top, stored);
        }
        return;
    }
    RValue_Assign(out, cell);
}

// Mirrors RValue_ReadCell for stores: the accessor object stays in the cell and only its setter
// sees the new value.
void RValue_AssignCell(RValue* cell, const RValue* newValue, CInstance* self, int32_t index)
{
    if (RValue_IsPropertyAccessor(cell)) {
        PropertyParts p = PartsOf(cell);
        if (!p.setter) { Error_Raise("Unable to set property"); return; }
        ZQObjectBase* target = p.target ? p.target : AsObject(self);
        if (!target) { Error_Raise("Dynamically bound property called with NULL self"); return; }
        RValue indexValue;
        RValue_InitInt64(&indexValue, index);
        RValue scratch;
        // The setter needs a result to write to; whatever it leaves there is dropped below.
        RValue_InitUndefined(&scratch);
        RValue* argv[2] = {const_cast<RValue*>(newValue), &indexValue};
        p.setter(scratch, AsInstance(target), AsInstance(target), 1, argv);
        RValue_Free(&scratch);
        return;
    }
    // Keeps RValue_Assign from being given one cell as both source and destination.
    if (cell == newValue) return;
    RValue_Assign(cell, newValue);
}

// ---------------------------------------------------------------------------
// Indexed access.

bool RValue_GetIndexed(RValue* out, RValue* source, CInstance* self, int32_t index, bool refMode, bool grow)
{
    // The whole value is wanted, not an element, so the kind of the source does not matter and
    // neither refMode nor grow is looked at.
    if (index == ARRAY_INDEX_WHOLE) {
        if (RValue_IsPropertyAccessor(source)) {
            RValue_ReadCell(out, source, self, index);
            return true;
        }
        if (g_CopyOnWrite && source->Kind() == VALUE_ARRAY && source->pArray && source->pArray->owner == 0)
            source->pArray->owner = g_ArrayOwner;
        RValue_Assign(out, source);
        return true;
    }

    // Reference mode serves nested access: for a[1][2] the first step must yield a cell that is
    // itself an array, so a non-array source is replaced by an empty one.
    if (refMode) {
        if (source->Kind() != VALUE_ARRAY) {
            ScriptArray* a = MakeArrayValue(source);
            Barrier(AccessContainer(), a);
        }
    } else if (RValue_IsPropertyAccessor(source)) {
        RValue_ReadCell(out, source, self, index);
        return true;
    } else if (source->Kind() != VALUE_ARRAY) {
        Error_Raise("trying to index a variable which is not an array");
        RValue_ReadCell(out, source, self, index);
        return true;
    }

    ScriptArray* a = source->pArray;
    // An array without an owner is claimed by the first scope that touches it, which lets that
    // scope write later without a copy.
    if (a && a->owner == 0) a->owner = g_ArrayOwner;
    if (index >= 0 && a) {
        // Only a growing reference-mode access can lead to a write here, so plain reads share the
        // array. With owner 5 and current token 9, the source is pointed at a copy owned by 9.
        if (g_CopyOnWrite && refMode && grow && a->owner != g_ArrayOwner) {
            a = Array_CopyRange(a, g_ArrayOwner, 0, kWholeLength);
            source->pArray = a;
            Barrier(AccessContainer(), a);
        }
        // With length 3 and index 5 the length becomes 6, and cells 3 to 5 hold the number 0.
        // Without grow the index falls through to the error below.
        if (refMode && grow && index >= a->length) Array_SetLength(a, index + 1);
        if (index < a->length) {
            RValue* cell = &a->items[index];
            if (refMode) {
                if (cell->Kind() != VALUE_ARRAY) {
                    ScriptArray* inner = MakeArrayValue(cell);
                    // The container is the holder of the outer array, because its cell now refers
                    // to the inner one.
                    Barrier(HolderOf(a), inner);
                }
                RValue_Free(out);
                // This is a borrowed address inside items, not a copy; growing the array can move
                // the storage and leave it dangling.
                out->ptr = cell;
                out->flags = 0;
                out->kind = VALUE_PTR;
                g_RefArrayHolder = HolderOf(a);
                return true;
            }
            RValue_ReadCell(out, cell, self, index);
            g_RefArrayHolder = nullptr;
            return true;
        }
    }
    // Reached for a negative index, one past the end, a null array or growth that failed. The
    // caller still gets a usable value, the real 0, along with the pending error.
    ArrayIndexError_Set(index, a ? a->length : 0);
    RValue_Free(out);
    RValue_InitReal(out, 0.0);
    return false;
}

// The value must already be of array kind, as pArray is read without a check. Ownership is not
// examined here; RValue_SetIndexed settles it before calling.
void Array_SetElement(RValue* value, const RValue* newValue, CInstance* self, int32_t index)
{
    ScriptArray* a = value->pArray;
    if (!a) return;
    if (a->flags & SCRIPTARRAY_FLAG_IMMUTABLE) Error_Raise("Unable to write to immutable array");
    bool fresh = false;
    if (index >= a->length) {
        // The new value may live in this array's own storage, which growth moves.
        RValue* oldItems = a->items;
        bool inside = oldItems && newValue >= oldItems && newValue < oldItems + a->capacity;
        // The position is kept as an offset: a value at cell 2 of the old block is found again at
        // cell 2 of the new one.
        ptrdiff_t at = inside ? newValue - oldItems : 0;
        if (!Array_SetLength(a, index + 1)) return;
        if (inside) newValue = a->items + at;
        fresh = true;
    }
    // A negative index is below any length, so it skipped the growth above and is caught here
    // before a cell is addressed.
    if (index < 0) {
        ArrayIndexError_Set(index, a->length);
        return;
    }
    // Assigning can run a property setter, so the array is kept alive until the store is done.
    GCRootScope root(HolderOf(a));
    // A cell the growth just added holds the number 0 (no accessor, nothing
    // to release): it is written without being read first.
    if (fresh) RValue_Copy(&a->items[index], newValue);
    else RValue_AssignCell(&a->items[index], newValue, self, index);
}

// Chooses between an accessor's setter, replacement of the whole value, a store into an existing
// array, and turning a non-array into one.
void RValue_SetIndexed(RValue* dest, const RValue* newValue, CInstance* self, int32_t index)
{
    // An element of an accessor's property: the setter gets the index.
    if (index != ARRAY_INDEX_WHOLE && RValue_IsPropertyAccessor(dest)) {
        RValue_AssignCell(dest, newValue, self, index);
        return;
    }
    bool isArray = dest->Kind() == VALUE_ARRAY;
    if (index == ARRAY_INDEX_WHOLE && (!isArray || RValue_IsPropertyAccessor(dest))) {
        RValue_AssignCell(dest, newValue, self, index);
        return;
    }
    if (index == ARRAY_INDEX_WHOLE) {
        if (newValue->Kind() == VALUE_ARRAY && newValue->pArray && newValue->pArray->owner == 0)
            newValue->pArray->owner = g_ArrayOwner;
        RValue_Assign(dest, newValue);
        return;
    }
    if (isArray && dest->pArray) {
        ScriptArray* a = dest->pArray;
        // A count of 1 means no other value shares the array, so it is written in place even under
        // a foreign token. With owner 5, count 2 and current token 9, the write goes to a copy
        // owned by 9.
        if (g_CopyOnWrite && a->owner != g_ArrayOwner && a->refCount != 1) {
            a = Array_CopyRange(a, g_ArrayOwner, 0, kWholeLength);
            dest->pArray = a;
            Barrier(TopContainer(), a);
        }
        if (a->owner == 0) a->owner = g_ArrayOwner;
        Array_SetElement(dest, newValue, self, index);
        return;
    }
    // The new value may be held only by dest (v = v[0] style stores): keep it.
    RValue keep;
    RValue_Copy(&keep, newValue);
    ScriptArray* a = MakeArrayValue(dest);
    Barrier(TopContainer(), a);
    a->owner = g_ArrayOwner;
    Array_SetElement(dest, &keep, self, index);
    RValue_Free(&keep);
}

// Pure lookup: it never copies, grows or records an index error, so an out-of-range index is told
// only by the null result. The cell is borrowed and may be an accessor.
RValue* RValue_ArrayCell(const RValue* value, int32_t index)
{
    if (value->Kind() == VALUE_UNSET) {
        Error_Raise("ARRAY argument is unset");
        return nullptr;
    }
    if (value->Kind() != VALUE_ARRAY || !value->pArray) return nullptr;
    ScriptArray* a = value->pArray;
    if (index < 0 || index >= a->length) return nullptr;
    return &a->items[index];
}

// Prepares the value for a direct write: it becomes an array if it was not one, is separated from
// other owners and grows to reach the index. A plain 7 with index 2 becomes an array of three
// zeros, and the last cell is returned.
RValue* RValue_ArrayCellForWrite(RValue* value, int32_t index)
{
    if (value->Kind() != VALUE_ARRAY || !value->pArray) {
        ScriptArray* a = MakeArrayValue(value);
        Barrier(TopContainer(), a);
        a->owner = g_ArrayOwner;
    } else if (g_CopyOnWrite && value->pArray->owner != g_ArrayOwner && value->pArray->refCount != 1) {
        ScriptArray* a = Array_CopyRange(value->pArray, g_ArrayOwner, 0, kWholeLength);
        value->pArray = a;
        Barrier(TopContainer(), a);
    }
    ScriptArray* a = value->pArray;
    if (!a) return nullptr;
    if (a->owner == 0) a->owner = g_ArrayOwner;
    if (a->flags & SCRIPTARRAY_FLAG_IMMUTABLE) Error_Raise("Unable to write to immutable array");
    // Tested after the conversion above, so a negative index still leaves the value an array.
    if (index < 0) return nullptr;
    if (index >= a->length && !Array_SetLength(a, index + 1)) return nullptr;
    return &a->items[index];
}

// Strings are shared by count and the outer array gets cells of its own, while its elements go
// through RValue_Copy, not through this function.
void RValue_CopyDeep(RValue* dest, const RValue* source)
{
    dest->kind = source->kind;
    dest->flags = source->flags;
    switch (source->Kind()) {
    case VALUE_STRING:
        dest->pString = source->pString;
        if (dest->pString) SharedString_AddRef(dest->pString);
        break;
    case VALUE_ARRAY: {
        ScriptArray* copy = Array_CopyRange(source->pArray, g_ArrayOwner, 0, kWholeLength);
        dest->pArray = copy;
        if (copy) Barrier(TopContainer(), copy);
        break;
    }
    case VALUE_OBJECT:
        RValue_CopyPayload(dest, source);
        break;
    case VALUE_INT32:
        // The 32-bit member fills only part of the payload; clearing it first leaves no stale
        // bytes in the rest.
        dest->v64 = 0;
        dest->v32 = source->v32;
        break;
    default:
        dest->v64 = source->v64;
        break;
    }
}

void F_NewKNLArray(RValue& result, CInstance* self, CInstance* /*other*/, int32_t argc, RValue* args)
{
    int64_t savedOwner = g_ArrayOwner;
    // The scope token is set aside while the array is filled and put back at the end. The array
    // keeps owner 0, so the first scope to use it claims it.
    g_ArrayOwner = 0;
    RValue_Free(&result);
    ScriptArray* a = Array_Create();
    RValue_InitArray(&result, a);
    Barrier(TopContainer(), a);
    if (a) {
        GCRootScope root(HolderOf(a));
        // The last store sizes the array once.
        for (int32_t i = argc - 1; i >= 0; --i) Array_SetElement(&result, &args[i], self, i);
    }
    g_ArrayOwner = savedOwner;
}

// ---------------------------------------------------------------------------

namespace {

// Object code gets plain reads only: no cell pointers, no growth and no copies.
bool GetIndexedService(RValue* out, RValue* src, ZQObjectBase* self, int32_t index)
{
    return RValue_GetIndexed(out, src, AsInstance(self), index, false, false);
}

void* NurseryService(uint32_t bytes) { return Nursery_Alloc(bytes); }

// The message is passed as an argument so that a percent sign in it is not taken as a format.
void RaiseService(const char* message) { Error_Raise("%s", message); }

}  // namespace

void ScriptArray_Init()
{
    g_ArrayServicesInstalled = true;
    g_ObjectServices.getIndexed = GetIndexedService;
    g_ObjectServices.propertyCreate = Property_Create;
    g_ObjectServices.nurseryAlloc = NurseryService;
    // A handler installed earlier is kept, while the other three services are overwritten.
    if (!g_ObjectServices.raiseError) g_ObjectServices.raiseError = RaiseService;
}

// For length 5, offset -2 and count 10 give start 3, two indexes, step 1 (3, 4). Offset 3 and
// count -10 give start 3, four indexes, step -1 (3, 2, 1, 0).
ArrayRange Array_NormaliseRange(double length, double offset, double count)
{
    if (std::isnan(offset)) offset = 0;
    if (std::isnan(count)) count = 0;
    // Written as a negated test so that NaN as well as a negative length becomes 0.
    if (!(length >= 0)) length = 0;
    double start = offset >= 0 ? std::min(offset, length) : std::max(length + offset, 0.0);
    double n;
    int32_t step;
    if (count >= 0) {
        n = std::min(count, length - start);
        step = 1;
    } else {
        // Walking backwards includes the start itself, so start + 1 indexes remain down to 0.
        n = std::min(-count, start + 1);
        step = -1;
    }
    n = std::max(std::trunc(n), 0.0);
    return ArrayRange{int64_t(std::trunc(start)), int64_t(n), step};
}

// ---------------------------------------------------------------------------
// Arrays that builtins hand back.

RValue* Array_TakeUnwrittenCells(ScriptArray* a, int32_t n)
{
    // Existing storage is refused because replacing it would lose the cells it holds.
    if (!a || a->items || n <= 0) return nullptr;
    auto* items = static_cast<RValue*>(KN_ALLOC(uint64_t(n) * sizeof(RValue)));
    if (!items) return nullptr;
    a->items = items;
    // The length stays 0 and these cells are not zeroed, so the usual rule for cells past the
    // length does not hold until the caller has written them all.
    a->capacity = n;
    return items;
}

namespace {
// A new array in `result` with exactly n cells for the caller to write once
// each (the length is set when they are written). Null, with `result` still
// an array when the record was made, when memory ran out (the failure has
// been reported).
RValue* FreshArrayCells(RValue* result, int32_t n)
{
    // The previous content of result is not released, so it must hold nothing that needs it.
    RValue_InitUndefined(result);
    if (n > 0 && n <= kArrayInlineCells) {
        // A small result keeps its cells in the holder's block.
        if (!g_ArrayServicesInstalled) ScriptArray_Init();
        ScriptArray* a = ScriptArray_NewRecordWithCells(n);
        if (!a) return nullptr;
        // This path does not go through Array_Create, so the service check and the starting count
        // are repeated here.
        if (g_CopyOnWrite) a->refCount = 1;
        // As RValue_InitArray, written here so that it is not a call.
        result->pArray = a;
        result->flags = 0;
        result->kind = VALUE_ARRAY;
        return a->items;
    }
    ScriptArray* a = Array_Create();
    if (!a) return nullptr;
    RValue_InitArray(result, a);
    // For n of 0 or less this gives null and leaves result a valid empty array; the callers then
    // return without touching the length.
    return Array_TakeUnwrittenCells(a, n);
}
}  // namespace

void Array_MakeValues(RValue* result, int32_t n, const double* values, const char* const* texts)
{
    RValue* items = FreshArrayCells(result, n);
    if (!items) return;
    for (int32_t i = 0; i < n; ++i) {
        // A null table or a null entry selects the real instead, and without values that real is
        // 0.
        if (texts && texts[i]) RValue_InitString(&items[i], texts[i]);
        else RValue_InitReal(&items[i], values ? values[i] : 0.0);
    }
    result->pArray->length = n;
}

void Array_MakeReals(RValue* result, int32_t n, const double* values) { Array_MakeValues(result, n, values, nullptr); }

void Array_MakeMatrix(RValue* result, const float m[16])
{
    RValue* items = FreshArrayCells(result, 16);
    if (!items) return;
#if defined(__SSE2__)
    // Four floats widened at a time (exactly as one by one: the widening is
    // exact), each cell written whole: a real's flags and kind words are 0.
    static_assert(VALUE_REAL == 0, "a real cell's tag words are zero");
    const __m128d zero = _mm_setzero_pd();
    for (int i = 0; i < 16; i += 4) {
        const __m128 f = _mm_loadu_ps(m + i);
        const __m128d lo = _mm_cvtps_pd(f);
        // The conversion widens only the two low floats, so the upper pair is first moved down: 1,
        // 2, 3, 4 gives lo = 1, 2 and hi = 3, 4.
        const __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(f, f));
        double* out = reinterpret_cast<double*>(items + i);
        // Each 16-byte cell is a double followed by eight zero bytes. From lo = 1, 2 the low
        // unpack writes 1, 0 as the first cell and the high unpack 2, 0 as the second.
        _mm_storeu_pd(out, _mm_unpacklo_pd(lo, zero));
        _mm_storeu_pd(out + 2, _mm_unpackhi_pd(lo, zero));
        _mm_storeu_pd(out + 4, _mm_unpacklo_pd(hi, zero));
        _mm_storeu_pd(out + 6, _mm_unpackhi_pd(hi, zero));
    }
#else
    for (int i = 0; i < 16; ++i) RValue_InitReal(&items[i], double(m[i]));
#endif
    result->pArray->length = 16;
}

// Fails without changing the array when it is full or memory runs out. Ownership and the immutable
// flag are not checked here.
bool Array_Append(ScriptArray* a, const RValue* value)
{
    if (!a || !value) return false;
    GCRootScope root(HolderOf(a));
    const int32_t index = a->length;
    // The value may be one of this array's own cells, which growth moves.
    RValue* oldItems = a->items;
    const bool inside = oldItems && value >= oldItems && value < oldItems + a->capacity;
    const ptrdiff_t at = inside ? value - oldItems : 0;
    // The test for the largest length comes first because index + 1 would overflow there.
    if (index == kWholeLength || !Array_SetLength(a, index + 1)) return false;
    if (inside) value = a->items + at;
    RValue_Copy(&a->items[index], value);  // a new cell: the number 0
    // The array now refers to whatever collected object the value holds, so the collector is told;
    // numbers and strings need no barrier.
    const uint32_t k = value->Kind();
    if ((k == VALUE_ARRAY || k == VALUE_OBJECT || k == VALUE_ACCESSOR) && value->ptr)
        GC_WriteBarrier(HolderOf(a), k == VALUE_ARRAY ? HolderOf(value->pArray) : value->pObj);
    return true;
}

void Array_AppendValue(RValue* target, const RValue* value)
{
    if (target && value && target->Kind() == VALUE_ARRAY && target->pArray) Array_Append(target->pArray, value);
}

// An empty array gives 0, so -1 is distinct from every real length.
int32_t Array_LengthOf(const RValue* value)
{
    if (!value || value->Kind() != VALUE_ARRAY || !value->pArray) return -1;
    return value->pArray->length;
}
