// The array builtins: length queries, element access (plain, 2D, pre and
// post forms), equality, creation, copying, resizing, push, pop, shift,
// insert, delete, concatenation, reversal, shuffling and sorting; searching,
// callbacks over ranges and the set operations over value hashes. They work
// on the array an argument refers to, in place, unless they return a new one.
// Every range-taking builtin takes its range from Array_NormaliseRange.
#include "data/Array_Functions.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/Random.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "data/DS_Compare.h"
#include "sprite/Instance_Collision.h"  // g_MathEpsilon
#include "vm/VM_Exec.h"

namespace {

const char* Name() { return RFunction_GetName(g_CurrentBuiltin); }
ZQObjectBase* HolderOf(ScriptArray* a) { return reinterpret_cast<ZQObjectBase*>(a->holder); }

// A value released on every way out (callbacks may throw script exceptions).
struct TempValue {
    RValue v;
    TempValue() { RValue_InitUndefined(&v); }
    ~TempValue() { RValue_Free(&v); }
    TempValue(const TempValue&) = delete;
    TempValue& operator=(const TempValue&) = delete;
};

// Sets the current array owner for a scope and restores it afterwards.
struct OwnerScope {
    int64_t saved;
    explicit OwnerScope(int64_t owner) : saved(g_ArrayOwner) { g_ArrayOwner = owner; }
    ~OwnerScope() { g_ArrayOwner = saved; }
};

// Refuses a length past the limit with a script error naming the builtin.
bool LengthAllowed(int64_t length) {
    if (length <= kArrayBuiltinMaxLength) return true;
    Error_Raise("%s :: array length %lld is beyond the limit of %d elements", Name(), (long long)length,
                kArrayBuiltinMaxLength);
    return false;
}

// Grows or shrinks within the limit; false (after the error) past it.
bool SetLength(ScriptArray* a, int64_t length) {
    if (!LengthAllowed(length)) return false;
    if (!Array_SetLength(a, int32_t(length))) {
        Error_Raise("%s :: out of memory for %lld elements", Name(), (long long)length);
        return false;
    }
    return true;
}

// A new array, stamped with the current owner, installed as the result.
ScriptArray* NewResultArray(RValue& result) {
    ScriptArray* a = Array_Create();
    if (!a) return nullptr;
    a->owner = g_ArrayOwner;
    RValue_Free(&result);
    RValue_InitArray(&result, a);
    return a;
}

// A value whose copy is its bytes (it takes no reference).
inline bool PlainCopy(const RValue* v) { return !RValue_IsOwningKind(v->kind); }

// Appends a copy of value (the array is the top temporary root meanwhile so
// the copy passes the write barrier).
void Append(ScriptArray* a, const RValue* value) {
    int32_t at = a->length;
    if (PlainCopy(value) && at < a->capacity && at < kArrayBuiltinMaxLength) {
        // The free cell holds the number 0: nothing to release.
        std::memcpy(static_cast<void*>(&a->items[at]), value, sizeof(RValue));
        a->length = at + 1;
        return;
    }
    if (!SetLength(a, int64_t(at) + 1)) return;
    GCRootScope root(HolderOf(a));
    RValue_Assign(&a->items[at], value);
}

// Stores a copy of value at index (the cell exists).
void Store(ScriptArray* a, int32_t index, const RValue* value) {
    RValue* cell = &a->items[index];
    if (PlainCopy(value) && PlainCopy(cell) && (cell->kind & KIND_MASK) != VALUE_PTR) {
        // Neither side holds a reference: the assignment is the bytes.
        std::memcpy(static_cast<void*>(cell), value, sizeof(RValue));
        return;
    }
    GCRootScope root(HolderOf(a));
    RValue_Assign(&a->items[index], value);
}

// A range over an array of the given length, with the slot past the end left
// out (a backwards range from an offset at or past the end starts there).
ArrayRange RangeOf(int32_t length, double offset, double count) {
    ArrayRange r = Array_NormaliseRange(length, offset, count);
    if (r.step < 0 && r.count > 0 && r.start >= length) {
        r.start = int64_t(length) - 1;
        r.count -= 1;
    }
    return r;
}

// The optional offset and count arguments at positions oi and oi + 1.
ArrayRange RangeArgs(ScriptArray* a, int32_t argc, RValue* args, int32_t oi) {
    double offset = argc > oi ? Arg_GetReal(args, oi) : 0.0;
    double count = argc > oi + 1 ? Arg_GetReal(args, oi + 1) : double(a->length);
    return RangeOf(a->length, offset, count);
}

// Cell pointers handed out by reference-mode reads. A pointer argument is
// followed only when it is one of these and its array still holds the cell
// there (alive, long enough, not moved by growth), so neither a script-made
// pointer nor a stale one ever reaches memory.
struct IssuedCell {
    RValue* cell;
    ZQObjectBase* holder;  // the array's holder object
    int32_t slot;          // the holder's object table slot when issued
    int32_t index;
    uint32_t birth;        // the holder's birth epoch: a holder reused for a later array is born later
};
constexpr int kIssuedCells = 256;
IssuedCell s_issuedCells[kIssuedCells];
int s_issuedNext = 0;

void IssueCell(ScriptArray* a, int32_t index) {
    ZQObjectBase* holder = HolderOf(a);
    s_issuedCells[s_issuedNext] = {&a->items[index], holder, holder ? holder->m_tableSlot : -1, index,
                                   holder ? holder->m_birthEpoch : 0u};
    s_issuedNext = (s_issuedNext + 1) % kIssuedCells;
}

bool StillHolds(const IssuedCell& c) {
    const ObjectSlotTable& t = g_ObjectSlotTable;
    if (!c.holder || !t.slots || c.slot < 0 || c.slot >= t.capacity || t.slots[c.slot] != c.holder) return false;
    if (c.holder->m_birthEpoch != c.birth) return false;
    ScriptArray* a = static_cast<GCArrayThing*>(c.holder)->m_array;
    return a && c.index < a->length && a->items + c.index == c.cell;
}

RValue* Follow(RValue* v) {
    if (v->Kind() != VALUE_PTR || !v->ptr) return v;
    for (const IssuedCell& c : s_issuedCells)
        if (c.cell == v->ptr && StillHolds(c)) return c.cell;
    return v;
}

// ---------------------------------------------------------------------------
// Callbacks.

void CallInto(VMCallback& call, RValue* out, int32_t argc, RValue* a0, RValue* a1 = nullptr, RValue* a2 = nullptr) {
    RValue* argv[3] = {a0, a1, a2};
    call.Call(out, argc, argv);
}

// The element at a visited index, or null when the array no longer holds it
// (a callback that changed the array must not make the walk read past it).
RValue* CellAt(ScriptArray* a, int64_t index) {
    return (index >= 0 && index < a->length) ? &a->items[index] : nullptr;
}

bool ValuesEqual(const RValue* a, const RValue* b) { return RValue_Compare(a, b, false, g_MathEpsilon) == 0; }

}  // namespace

bool Array_Resize(ScriptArray* a, int32_t length) {
    if (!a) return false;
    if (length < 0) length = 0;
    if (length == a->length) return true;
    if (length > kArrayBuiltinMaxLength) return false;
    return Array_SetLength(a, length);
}

namespace {

// ---------------------------------------------------------------------------
// Lengths.

void F_ArrayLength(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    double n = 0;
    if (argc > 0 && args[0].Kind() == VALUE_ARRAY && args[0].pArray) n = args[0].pArray->length;
    RValue_InitReal(&result, n);
}

void F_ArrayLength2d(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    double n = 0;
    if (argc > 1 && args[0].Kind() == VALUE_ARRAY && args[0].pArray) {
        RValue* cell = CellAt(args[0].pArray, RValue_ToInt32(&args[1]));
        if (cell && cell->Kind() == VALUE_ARRAY && cell->pArray) n = cell->pArray->length;
    }
    RValue_InitReal(&result, n);
}

void F_ArrayHeight2d(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    double n = 0;
    if (argc == 1 && args[0].Kind() == VALUE_ARRAY && args[0].pArray) n = args[0].pArray->length;
    RValue_InitReal(&result, n);
}

// ---------------------------------------------------------------------------
// Element access.

void F_ArrayGet(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
    if (argc < 2) {
        Error_Raise("array_get :: takes 2 arguments");
        return;
    }
    RValue* src = Follow(&args[0]);
    if (src->Kind() != VALUE_ARRAY) {
        Error_Raise("array_get :: argument 0 is not an array %d(%08x)", int(src->kind), src->kind);
        return;
    }
    ScriptArray* a = src->pArray;
    if (!a) {
        Error_Raise("array_get :: takes 2 arguments");
        return;
    }
    int32_t index = Arg_GetInt32(args, 1);
    bool refMode = argc > 2 && Arg_GetBool(args, 2);
    RValue* cell = CellAt(a, index);
    if (!cell) {
        Error_Raise("array_get :: Index [%d] out of range [%d]", index, a->length);
        return;
    }
    if (refMode) {
        IssueCell(a, index);
        RValue_InitPtr(&result, cell);
        return;
    }
    RValue_ReadCell(&result, cell, self, index);
}

// Stores value at index, growing the array; mode 0 plain, 1 returns the
// stored value, 2 returns the old value (and stores nothing past the end).
void StoreElement(const char* name, int mode, RValue& result, CInstance* self, ScriptArray* a, int32_t index,
                  const RValue* value) {
    if (index < 0 || (mode == 2 && index >= a->length)) {
        Error_Raise("%s :: variable Index [%d] out of range [%d]", name, index, a->length);
        return;
    }
    if (a->flags & SCRIPTARRAY_FLAG_IMMUTABLE) {
        Error_Raise("Unable to write to immutable array");
        return;
    }
    if (mode == 2) RValue_ReadCell(&result, &a->items[index], self, index);
    if (index >= a->length && !SetLength(a, int64_t(index) + 1)) return;
    {
        GCRootScope root(HolderOf(a));
        RValue_AssignCell(&a->items[index], value, self, index);
    }
    if (mode == 1) RValue_Assign(&result, value);
}

void ArraySet(const char* name, int mode, RValue& result, CInstance* self, int32_t argc, RValue* args) {
    if (argc != 3 && (argc < 1 || Follow(&args[0])->Kind() == VALUE_ARRAY)) {
        Error_Raise("%s :: takes 3 arguments", name);
        return;
    }
    RValue* src = Follow(&args[0]);
    if (src->Kind() != VALUE_ARRAY) {
        Error_Raise("%s :: argument 0 is not an array", name);
        return;
    }
    ScriptArray* a = src->pArray;
    if (!a) {
        Error_Raise("%s :: takes 3 arguments", name);
        return;
    }
    StoreElement(name, mode, result, self, a, Arg_GetInt32(args, 1), &args[2]);
}

void F_ArraySet(RValue& r, CInstance* s, CInstance*, int32_t argc, RValue* args) { ArraySet("array_set", 0, r, s, argc, args); }
void F_ArraySetPre(RValue& r, CInstance* s, CInstance*, int32_t argc, RValue* args) { ArraySet("array_set_pre", 1, r, s, argc, args); }
void F_ArraySetPost(RValue& r, CInstance* s, CInstance*, int32_t argc, RValue* args) { ArraySet("array_set_post", 2, r, s, argc, args); }

// The names of one 2D form: for the count and kind messages, the first
// referenced entry message and the index message (the texts differ in case).
struct Names2D {
    const char* count;
    const char* entry;
    const char* index;
};

// The inner array of a 2D access (argument 0's element row), or null after
// the error. The current owner is the outer array's meanwhile.
ScriptArray* Inner2D(const Names2D& n, int32_t wantArgs, int32_t argc, RValue* args) {
    if (argc != wantArgs) {
        Error_Raise("%s :: takes %d arguments", n.count, wantArgs);
        return nullptr;
    }
    RValue* src = Follow(&args[0]);
    if (src->Kind() != VALUE_ARRAY || !src->pArray) {
        Error_Raise("%s :: argument 0 is not an array", n.count);
        return nullptr;
    }
    ScriptArray* outer = src->pArray;
    OwnerScope owner(outer->owner);
    int32_t row = Arg_GetInt32(args, 1);
    RValue* cell = CellAt(outer, row);
    if (!cell) {
        Error_Raise("%s :: variable Index [%d] out of range [%d]", n.index, row, outer->length);
        return nullptr;
    }
    RValue* inner = Follow(cell);
    if (inner->Kind() != VALUE_ARRAY || !inner->pArray) {
        Error_Raise("%s :: first referenced entry is not an array", n.entry);
        return nullptr;
    }
    return inner->pArray;
}

void F_ArrayGet2D(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
    static const Names2D n{"array_get_2D", "array_get_2D", "array_get_2d"};
    ScriptArray* a = Inner2D(n, 3, argc, args);
    if (!a) return;
    int32_t col = Arg_GetInt32(args, 2);
    RValue* cell = CellAt(a, col);
    if (!cell) {
        Error_Raise("%s :: variable Index [%d] out of range [%d]", n.index, col, a->length);
        return;
    }
    RValue_ReadCell(&result, cell, self, col);
}

void ArraySet2D(const Names2D& n, int mode, RValue& result, CInstance* self, int32_t argc, RValue* args) {
    ScriptArray* a = Inner2D(n, 4, argc, args);
    if (!a) return;
    StoreElement(n.index, mode, result, self, a, Arg_GetInt32(args, 2), &args[3]);
}

void F_ArraySet2D(RValue& r, CInstance* s, CInstance*, int32_t argc, RValue* args) {
    static const Names2D n{"array_set_2d", "array_set_2D", "array_set_2d"};
    ArraySet2D(n, 0, r, s, argc, args);
}
void F_ArraySet2DPre(RValue& r, CInstance* s, CInstance*, int32_t argc, RValue* args) {
    static const Names2D n{"array_set_2d_pre", "array_set_2D_pre", "array_set_2d_pre"};
    ArraySet2D(n, 1, r, s, argc, args);
}
void F_ArraySet2DPost(RValue& r, CInstance* s, CInstance*, int32_t argc, RValue* args) {
    static const Names2D n{"array_set_2d_post", "array_set_2D_post", "array_set_2d_post"};
    ArraySet2D(n, 2, r, s, argc, args);
}

void F_ArraySetOwner(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc > 0) g_ArrayOwner = Arg_GetInt64(args, 0);
}

// ---------------------------------------------------------------------------
// Equality.

// Arrays nested deeper than this are not walked (a structure made of cycles
// would otherwise never end).
constexpr int kEqualsMaxDepth = 1000;

bool ArraysEqual(ScriptArray* a, ScriptArray* b, int depth) {
    if (a == b) return true;
    if (!a || !b) return false;
    if (a->length != b->length) return false;
    if (depth > kEqualsMaxDepth) {
        Error_Raise("array_equals :: arrays nested deeper than %d levels", kEqualsMaxDepth);
        return false;
    }
    for (int32_t i = 0; i < a->length; ++i) {
        const RValue* x = &a->items[i];
        const RValue* y = &b->items[i];
        if (x->Kind() == VALUE_ARRAY && y->Kind() == VALUE_ARRAY) {
            if (!ArraysEqual(x->pArray, y->pArray, depth + 1)) return false;
        } else if (!ValuesEqual(x, y)) {
            return false;
        }
    }
    return true;
}

void F_ArrayEquals(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitBool(&result, false);
    if (argc != 2) Error_Raise("array_equals :: takes 2 arguments");
    if (argc < 2) return;
    ScriptArray* a = Arg_GetArray(args, 0, false);
    if (!a) return;
    ScriptArray* b = Arg_GetArray(args, 1, false);
    if (!b) return;
    RValue_InitBool(&result, ArraysEqual(a, b, 0));
}

// ---------------------------------------------------------------------------
// Creation, copying and resizing.

void F_ArrayCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    int32_t length = argc > 0 ? Arg_GetInt32(args, 0) : 0;
    if (length > kArrayBuiltinMaxLength) {
        LengthAllowed(length);
        return;
    }
    ScriptArray* a = NewResultArray(result);
    if (!a || length <= 0) return;
    if (argc <= 1) {
        SetLength(a, length);
        return;
    }
    // Every cell gets the value: written once, never cleared first.
    RValue* cells = Array_TakeUnwrittenCells(a, length);
    if (!cells) {
        Error_Raise("%s :: out of memory for %lld elements", Name(), (long long)length);
        return;
    }
    GCRootScope root(HolderOf(a));
    for (int32_t i = 0; i < length; ++i) RValue_Copy(&cells[i], &args[1]);
    a->length = length;
}

void F_ArrayCopy(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc != 5) {
        Error_Raise("array_copy :: takes 5 arguments");
        return;
    }
    ScriptArray* dst = Arg_GetArray(args, 0, true);
    if (!dst) return;
    ScriptArray* src = Arg_GetArray(args, 2, false);
    if (!src) return;
    double si = Arg_GetReal(args, 3);
    double cnt = Arg_GetReal(args, 4);
    ArrayRange r = RangeOf(src->length, si, cnt);
    if (r.count <= 0) return;
    double d = Arg_GetReal(args, 1);
    if (std::isnan(d)) d = 0;
    if (d < -double(dst->length)) d = -double(dst->length);
    if (d > 2147483648.0) d = 2147483648.0;
    int64_t dstStart = d < 0 ? int64_t(dst->length) + int64_t(d) : int64_t(d);
    int64_t end = dstStart + r.count;
    if (!LengthAllowed(end)) return;
    // The source range is read before the destination is written, so a copy
    // within one array sees the elements as they were.
    std::vector<RValue> taken(size_t(r.count));
    for (int64_t k = 0; k < r.count; ++k) RValue_Copy(&taken[size_t(k)], &src->items[r.start + k * r.step]);
    if (end > dst->length && !Array_SetLength(dst, int32_t(end))) {
        for (RValue& v : taken) RValue_Release(&v);
        Error_Raise("array_copy :: out of memory for %lld elements", (long long)end);
        return;
    }
    GCRootScope root(HolderOf(dst));
    for (int64_t k = 0; k < r.count; ++k) {
        RValue_Assign(&dst->items[dstStart + k], &taken[size_t(k)]);
        RValue_Release(&taken[size_t(k)]);
    }
}

void F_ArrayResize(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 2) return;
    ScriptArray* a = Arg_GetArray(args, 0, true);
    if (!a) return;
    int32_t length = Arg_GetInt32(args, 1);
    if (!LengthAllowed(length)) return;
    if (!Array_Resize(a, length)) Error_Raise("array_resize :: out of memory for %d elements", length);
}

// ---------------------------------------------------------------------------
// Push, pop, shift, insert, delete, first, last.

void F_ArrayPush(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    // The common push: one value that owns nothing onto a mutable array with
    // a free cell is a single store (the full route below checks, grows and
    // takes references).
    if (argc == 2 && args[0].Kind() == VALUE_ARRAY && !RValue_IsOwningKind(args[1].kind)) {
        ScriptArray* a = args[0].pArray;
        if (a && !(a->flags & SCRIPTARRAY_FLAG_IMMUTABLE) && a->length < a->capacity &&
            a->length < kArrayBuiltinMaxLength) {
            std::memcpy(static_cast<void*>(&a->items[a->length]), &args[1], sizeof(RValue));
            a->length++;
            return;
        }
    }
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, true);
    if (!a || argc < 2) return;
    int32_t at = a->length;
    if (!SetLength(a, int64_t(at) + (argc - 1))) return;
    OwnerScope owner(a->owner);
    GCRootScope root(HolderOf(a));
    // The new cells hold the number 0, which needs no release: they are
    // written without being read, so memory fresh from the system takes one
    // fault per page, not a read fault and then a write fault.
    for (int32_t i = argc - 1; i >= 1; --i) RValue_Copy(&a->items[at + i - 1], &args[i]);
}

void F_ArrayPop(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, true);
    if (!a || a->length == 0) return;
    RValue_Assign(&result, &a->items[a->length - 1]);
    Array_SetLength(a, a->length - 1);
}

void F_ArrayShift(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, true);
    if (!a || a->length == 0) return;
    // The first element moves into the result; the rest move down one cell.
    result = a->items[0];
    int32_t n = a->length;
    std::memmove(static_cast<void*>(a->items), a->items + 1, size_t(n - 1) * sizeof(RValue));
    std::memset(static_cast<void*>(&a->items[n - 1]), 0, sizeof(RValue));
    a->length = n - 1;
}

void F_ArrayInsert(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 3) {
        Error_Raise("array_insert :: takes at least 3 arguments.");
        return;
    }
    ScriptArray* a = Arg_GetArray(args, 0, true);
    if (!a) return;
    int64_t len = a->length;
    int64_t index = Arg_GetInt32(args, 1);
    if (index < -len) index = -len;
    if (index < 0) index += len;
    int64_t k = argc - 2;
    int64_t newLen = (index > len ? index : len) + k;
    if (!SetLength(a, newLen)) return;
    if (index < len) {
        // The cells past the old end hold the number 0: moving over them
        // releases nothing; the gap's old contents moved, so it is cleared raw.
        std::memmove(static_cast<void*>(a->items + index + k), a->items + index, size_t(len - index) * sizeof(RValue));
        std::memset(static_cast<void*>(a->items + index), 0, size_t(k) * sizeof(RValue));
    }
    OwnerScope owner(a->owner);
    GCRootScope root(HolderOf(a));
    for (int64_t i = k - 1; i >= 0; --i) RValue_Assign(&a->items[index + i], &args[2 + i]);
}

double RealOrZero(const RValue* args, int32_t i) {
    double d = Arg_GetReal(args, i);
    return std::isnan(d) ? 0.0 : d;
}

void F_ArrayDelete(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 3) {
        Error_Raise("array_delete :: takes 3 arguments.");
        return;
    }
    ScriptArray* a = Arg_GetArray(args, 0, true);
    if (!a) return;
    double len = a->length;
    double index = RealOrZero(args, 1);
    double count = RealOrZero(args, 2);
    double start = index >= 0 ? std::min(index, len) : std::max(len + index, 0.0);
    start = std::trunc(start);
    double e, f;
    if (count >= 0) {
        e = std::min(count, len - start);
        f = start;
    } else {
        e = std::min(-count, start + 1);
        f = start - e + 1;
    }
    e = std::trunc(e);
    f = std::trunc(f);
    double removed = f + e < len ? e : len - f;
    if (removed <= 0 || f < 0) return;
    int32_t from = int32_t(f), n = int32_t(removed), total = a->length;
    for (int32_t i = from; i < from + n; ++i) RValue_Release(&a->items[i]);
    std::memmove(static_cast<void*>(a->items + from), a->items + from + n, size_t(total - from - n) * sizeof(RValue));
    std::memset(static_cast<void*>(a->items + total - n), 0, size_t(n) * sizeof(RValue));
    a->length = total - n;
}

void F_ArrayFirst(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, false);
    if (a && a->length > 0) RValue_Assign(&result, &a->items[0]);
}

void F_ArrayLast(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, false);
    if (a && a->length > 0) RValue_Assign(&result, &a->items[a->length - 1]);
}

void F_ArrayConcat(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 2) {
        Error_Raise("array_concat :: needs at least 2 arguments to operate on");
        return;
    }
    ScriptArray* out = NewResultArray(result);
    if (!out) return;
    int64_t total = 0;
    for (int32_t i = 0; i < argc; ++i) {
        ScriptArray* a = Arg_GetArray(args, i, false);
        if (!a) return;
        total += a->length;
    }
    if (!SetLength(out, total)) return;
    GCRootScope root(HolderOf(out));
    int64_t at = 0;
    for (int32_t i = 0; i < argc; ++i) {
        ScriptArray* a = args[i].pArray;
        for (int32_t k = 0; k < a->length; ++k) RValue_Assign(&out->items[at++], &a->items[k]);
    }
}

// ---------------------------------------------------------------------------
// Reversal and shuffling.

void F_ArrayReverse(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, false);
    if (!a) return;
    ArrayRange r = RangeArgs(a, argc, args, 1);
    ScriptArray* out = NewResultArray(result);
    if (!out || r.count <= 0 || !SetLength(out, r.count)) return;
    GCRootScope root(HolderOf(out));
    for (int64_t k = 0; k < r.count; ++k)
        RValue_Assign(&out->items[r.count - 1 - k], &a->items[r.start + k * r.step]);
}

void F_ArrayReverseExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitReal(&result, 0);
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, true);
    if (!a) return;
    ArrayRange r = RangeArgs(a, argc, args, 1);
    for (int64_t k = 0; k < r.count / 2; ++k) {
        int64_t i = r.start + k * r.step, j = r.start + (r.count - 1 - k) * r.step;
        std::swap(a->items[i], a->items[j]);
    }
    RValue_InitReal(&result, double(r.count));
}

// 8 x n swaps of two positions drawn below n (first draw first).
void Shuffle(RValue* cells, int64_t n) {
    if (n <= 0) return;
    for (int64_t s = 0; s < 8 * n; ++s) {
        uint32_t i = Random_Int(int32_t(n));
        uint32_t j = Random_Int(int32_t(n));
        std::swap(cells[i], cells[j]);
    }
}

int64_t LowestIndex(const ArrayRange& r) { return r.step > 0 ? r.start : r.start - r.count + 1; }

void F_ArrayShuffle(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, false);
    if (!a) return;
    ArrayRange r = RangeArgs(a, argc, args, 1);
    if (r.count <= 0) {
        NewResultArray(result);
        return;
    }
    ScriptArray* out = Array_CopyRange(a, g_ArrayOwner, int32_t(LowestIndex(r)), int32_t(r.count));
    if (!out) return;
    RValue_Free(&result);
    RValue_InitArray(&result, out);
    Shuffle(out->items, out->length);
}

void F_ArrayShuffleExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, true);
    if (!a) return;
    ArrayRange r = RangeArgs(a, argc, args, 1);
    if (r.count > 0) Shuffle(a->items + LowestIndex(r), r.count);
}

// ---------------------------------------------------------------------------
// Sorting: a stable merge sort of element positions. The array itself is
// rewritten only once every comparison has been made, so a comparator that
// throws leaves it as it was, and one that answers inconsistently still
// yields a permutation of the elements.

struct SortOrder {
    ScriptArray* array;
    int32_t length;
    bool byFunction;
    bool ascending;
    const RValue* function;
    CInstance* self;
    CInstance* other;
    VMCallback* callback = nullptr;  // the comparator, when byFunction

    // Whether the element at position x goes before the one at y.
    bool Before(int32_t x, int32_t y) const {
        if (array->length != length) {
            Error_Raise("array_sort :: the array was changed while it was being sorted");
            return false;
        }
        RValue* a = &array->items[x];
        RValue* b = &array->items[y];
        if (!byFunction) {
            int32_t c = RValue_Compare(a, b, false, g_MathEpsilon);
            return ascending ? c < 0 : c > 0;
        }
        TempValue r;
        RValue* argv[2] = {a, b};
        callback->Call(&r.v, 2, argv);
        return RValue_ToInt32(&r.v) < 0;
    }
};

void MergeSort(std::vector<int32_t>& pos, const SortOrder& order) {
    size_t n = pos.size();
    std::vector<int32_t> tmp(n);
    // Short runs by insertion, then bottom-up merges.
    constexpr size_t kRun = 16;
    for (size_t lo = 0; lo < n; lo += kRun) {
        size_t hi = std::min(lo + kRun, n);
        for (size_t i = lo + 1; i < hi; ++i) {
            int32_t v = pos[i];
            size_t j = i;
            while (j > lo && order.Before(v, pos[j - 1])) {
                pos[j] = pos[j - 1];
                --j;
            }
            pos[j] = v;
        }
    }
    for (size_t width = kRun; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) tmp[k++] = order.Before(pos[j], pos[i]) ? pos[j++] : pos[i++];
            while (i < mid) tmp[k++] = pos[i++];
            while (j < hi) tmp[k++] = pos[j++];
        }
        pos.swap(tmp);
    }
}

void F_ArraySort(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, true);
    if (!a) return;
    SortOrder order{a, a->length, false, true, nullptr, self, other};
    if (argc > 1 && args[1].Kind() == VALUE_BOOL) {
        order.ascending = args[1].val != 0.0;
    } else if (argc > 1) {
        order.function = Arg_GetMethodOrFunction(args, 1, self, other);
        if (!order.function) return;
        order.byFunction = true;
    }
    if (a->length < 2) return;
    std::vector<int32_t> pos(size_t(a->length));
    for (int32_t i = 0; i < a->length; ++i) pos[size_t(i)] = i;
    std::optional<VMCallback> comparator;
    if (order.byFunction) order.callback = &comparator.emplace(self, other, order.function);
    MergeSort(pos, order);
    if (a->length != order.length) {
        Error_Raise("array_sort :: the array was changed while it was being sorted");
        return;
    }
    // Apply the permutation with raw moves: no value is copied or released.
    std::vector<RValue> moved(pos.size());
    for (size_t i = 0; i < pos.size(); ++i) moved[i] = a->items[pos[i]];
    std::memcpy(static_cast<void*>(a->items), moved.data(), moved.size() * sizeof(RValue));
}

// ---------------------------------------------------------------------------
// Searching and callbacks.

// The array, callable and range of a callback builtin (array, function,
// [offset], [count]); false when the builtin returns at once (wrong count,
// or after an accessor's error).
struct CallbackWalk {
    ScriptArray* array;
    RValue* fn;
    ArrayRange range;
    CInstance* self;
    CInstance* other;

    // Calls the callable with (element, index) for each visited index the
    // array still holds (a callback may have shrunk it); visit(i, k, result)
    // gets the index, the position in the range and the call's result, and
    // answers whether to go on.
    template <typename Visit>
    void Run(Visit&& visit) {
        VMCallback call(self, other, fn);
        for (int64_t k = 0; k < range.count; ++k) {
            int64_t i = range.start + k * range.step;
            RValue* cell = CellAt(array, i);
            if (!cell) return;
            // Each call does enough work between two elements that the
            // walk's next cells are asked for ahead (a hint: never read).
            if (int64_t ahead = i + 8 * range.step; ahead >= 0 && ahead < array->length)
                __builtin_prefetch(&array->items[ahead]);
            RValue index;
            RValue_InitReal(&index, double(i));
            TempValue r;
            CallInto(call, &r.v, 2, cell, &index);
            if (!visit(i, k, r.v)) return;
        }
    }
};

bool CallbackArgs(CallbackWalk* w, bool mutableWanted, CInstance* self, CInstance* other, int32_t argc,
                  RValue* args) {
    if (argc < 2) return false;
    w->array = Arg_GetArray(args, 0, mutableWanted);
    if (!w->array) return false;
    w->fn = Arg_GetMethodOrFunction(args, 1, self, other);
    if (!w->fn) return false;
    w->range = RangeArgs(w->array, argc, args, 2);
    w->self = self;
    w->other = other;
    return true;
}

void F_ArrayFindIndex(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    RValue_InitReal(&result, -1);
    CallbackWalk w;
    if (!CallbackArgs(&w, false, self, other, argc, args)) return;
    w.Run([&](int64_t i, int64_t, RValue& r) {
        if (!RValue_ToBool(&r)) return true;
        RValue_InitReal(&result, double(i));
        return false;
    });
}

// The first visited index whose element equals value, -1 when none.
int64_t FindValue(ScriptArray* a, const RValue* value, const ArrayRange& r) {
    for (int64_t k = 0; k < r.count; ++k) {
        int64_t i = r.start + k * r.step;
        if (ValuesEqual(&a->items[i], value)) return i;
    }
    return -1;
}

void F_ArrayGetIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitReal(&result, -1);
    if (argc < 2) return;
    ScriptArray* a = Arg_GetArray(args, 0, false);
    if (!a) return;
    ArrayRange r = RangeArgs(a, argc, args, 2);
    RValue_InitReal(&result, double(FindValue(a, &args[1], r)));
}

void F_ArrayContains(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitBool(&result, false);
    if (argc < 2) return;
    ScriptArray* a = Arg_GetArray(args, 0, false);
    if (!a) return;
    ArrayRange r = RangeArgs(a, argc, args, 2);
    RValue_InitBool(&result, FindValue(a, &args[1], r) >= 0);
}

void F_ArrayContainsExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitBool(&result, false);
    if (argc < 2) return;
    ScriptArray* a = Arg_GetArray(args, 0, false);
    if (!a) return;
    ScriptArray* values = Arg_GetArray(args, 1, false);
    if (!values) return;
    bool requireAll = argc > 2 && Arg_GetBool(args, 2);
    ArrayRange r = RangeArgs(a, argc, args, 3);
    if (values->length == 0) {
        RValue_InitBool(&result, true);
        return;
    }
    if (r.count <= 0) return;
    int64_t matched = 0;
    for (int64_t k = 0; k < r.count; ++k) {
        const RValue* e = &a->items[r.start + k * r.step];
        bool hit = false;
        for (int32_t v = 0; v < values->length && !hit; ++v) hit = ValuesEqual(e, &values->items[v]);
        if (!hit) continue;
        if (!requireAll) {
            RValue_InitBool(&result, true);
            return;
        }
        // Repeated elements count again: the rule counts hits, not values.
        ++matched;
    }
    if (requireAll) RValue_InitBool(&result, matched == values->length);
}

// array_any (stops at the first true call), array_all (at the first false
// one), array_foreach (never stops).
enum class Walk { Any, All, ForEach };

void WalkCalls(Walk mode, RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    if (mode == Walk::Any) RValue_InitBool(&result, false);
    if (mode == Walk::All) RValue_InitBool(&result, true);
    CallbackWalk w;
    if (!CallbackArgs(&w, false, self, other, argc, args)) return;
    w.Run([&](int64_t, int64_t, RValue& r) {
        if (mode == Walk::ForEach) return true;
        bool truth = RValue_ToBool(&r);
        if (mode == Walk::Any && truth) RValue_InitBool(&result, true);
        if (mode == Walk::All && !truth) RValue_InitBool(&result, false);
        return mode == Walk::Any ? !truth : truth;
    });
}

void F_ArrayAny(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* args) { WalkCalls(Walk::Any, r, s, o, argc, args); }
void F_ArrayAll(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* args) { WalkCalls(Walk::All, r, s, o, argc, args); }
void F_ArrayForeach(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* args) {
    WalkCalls(Walk::ForEach, r, s, o, argc, args);
}

void F_ArrayReduce(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    if (argc < 2) return;
    ScriptArray* a = Arg_GetArray(args, 0, false);
    if (!a) return;
    RValue* fn = Arg_GetMethodOrFunction(args, 1, self, other);
    if (!fn) return;
    bool haveInitial = argc >= 3;
    ArrayRange r = haveInitial ? RangeArgs(a, argc, args, 3) : RangeOf(a->length, 0, a->length);
    TempValue acc;
    int64_t k = 0;
    if (haveInitial) {
        RValue_Assign(&acc.v, &args[2]);
    } else {
        if (r.count <= 0) {
            Error_Raise("array_reduce :: called with both empty array and no initial value");
            return;
        }
        RValue_Assign(&acc.v, &a->items[r.start]);
        k = 1;
    }
    VMCallback call(self, other, fn);
    for (; k < r.count; ++k) {
        int64_t i = r.start + k * r.step;
        RValue* cell = CellAt(a, i);
        if (!cell) break;
        RValue index;
        RValue_InitReal(&index, double(i));
        TempValue next;
        CallInto(call, &next.v, 3, &acc.v, cell, &index);
        std::swap(acc.v, next.v);
    }
    std::swap(result, acc.v);
}

// array_filter (new array) and array_filter_ext (kept elements written back
// over the range in visiting order).
void Filter(bool inPlace, RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    if (inPlace) RValue_InitReal(&result, 0);
    CallbackWalk w;
    if (!CallbackArgs(&w, inPlace, self, other, argc, args)) return;
    ScriptArray* a = w.array;
    ScriptArray* out = inPlace ? nullptr : NewResultArray(result);
    if (!inPlace && !out) return;
    int64_t kept = 0;
    w.Run([&](int64_t i, int64_t, RValue& r) {
        if (!RValue_ToBool(&r)) return true;
        RValue* cell = CellAt(a, i);
        if (!cell) return false;
        if (!inPlace) Append(out, cell);
        else if (int64_t at = w.range.start + kept * w.range.step; CellAt(a, at)) Store(a, int32_t(at), cell);
        ++kept;
        return true;
    });
    if (inPlace) RValue_InitReal(&result, double(kept));
}

void F_ArrayFilter(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* args) { Filter(false, r, s, o, argc, args); }
void F_ArrayFilterExt(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* args) { Filter(true, r, s, o, argc, args); }

// array_map (new array of the results) and array_map_ext (results written
// over the visited elements).
void Map(bool inPlace, RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    if (inPlace) RValue_InitReal(&result, 0);
    CallbackWalk w;
    if (!CallbackArgs(&w, inPlace, self, other, argc, args)) return;
    ScriptArray* out = nullptr;
    if (!inPlace) {
        out = NewResultArray(result);
        if (!out || (w.range.count > 0 && !SetLength(out, w.range.count))) return;
    }
    w.Run([&](int64_t i, int64_t k, RValue& r) {
        if (inPlace) {
            if (CellAt(w.array, i)) Store(w.array, int32_t(i), &r);
        } else if (k < out->length) {
            Store(out, int32_t(k), &r);
        }
        return true;
    });
    if (inPlace) RValue_InitReal(&result, double(w.range.count));
}

void F_ArrayMap(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* args) { Map(false, r, s, o, argc, args); }
void F_ArrayMapExt(RValue& r, CInstance* s, CInstance* o, int32_t argc, RValue* args) { Map(true, r, s, o, argc, args); }

void F_ArrayCopyWhile(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    CallbackWalk w;
    if (!CallbackArgs(&w, false, self, other, argc, args)) return;
    ScriptArray* out = NewResultArray(result);
    if (!out) return;
    w.Run([&](int64_t i, int64_t, RValue& r) {
        if (!RValue_ToBool(&r)) return false;
        if (RValue* cell = CellAt(w.array, i)) Append(out, cell);
        return true;
    });
}

void F_ArrayCreateExt(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
    ScriptArray* out = NewResultArray(result);
    if (!out || argc < 2) return;
    RValue* fn = Arg_GetMethodOrFunction(args, 1, self, other);
    if (!fn) return;
    int32_t length = Arg_GetInt32(args, 0);
    if (length < 1 || !SetLength(out, length)) return;
    GCRootScope root(HolderOf(out));
    VMCallback call(self, other, fn);
    for (int32_t i = 0; i < length; ++i) {
        RValue index;
        RValue_InitReal(&index, double(i));
        TempValue v;
        CallInto(call, &v.v, 1, &index);
        if (i < out->length) Store(out, i, &v.v);
    }
}

// ---------------------------------------------------------------------------
// Set operations over value hashes: two elements are the same when their
// hashes are (so 1.2 and 1.7 are, two different arrays never are).

void Unique(bool inPlace, RValue& result, int32_t argc, RValue* args) {
    if (inPlace) RValue_InitReal(&result, 0);
    if (argc < 1) return;
    ScriptArray* a = Arg_GetArray(args, 0, inPlace);
    if (!a) return;
    ArrayRange r = RangeArgs(a, argc, args, 1);
    std::unordered_set<uint32_t> seen;
    std::vector<RValue> kept;
    struct Release {
        std::vector<RValue>& v;
        ~Release() {
            for (RValue& x : v) RValue_Release(&x);
        }
    } release{kept};
    for (int64_t k = 0; k < r.count; ++k) {
        const RValue* e = &a->items[r.start + k * r.step];
        if (!seen.insert(RValue_Hash(e)).second) continue;
        kept.emplace_back();
        RValue_Copy(&kept.back(), e);
    }
    if (inPlace) {
        for (size_t k = 0; k < kept.size(); ++k) Store(a, int32_t(r.start + int64_t(k) * r.step), &kept[k]);
        RValue_InitReal(&result, double(kept.size()));
        return;
    }
    ScriptArray* out = NewResultArray(result);
    if (!out || kept.empty() || !SetLength(out, int64_t(kept.size()))) return;
    for (size_t k = 0; k < kept.size(); ++k) Store(out, int32_t(k), &kept[k]);
}

void F_ArrayUnique(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { Unique(false, r, argc, args); }
void F_ArrayUniqueExt(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { Unique(true, r, argc, args); }

void F_ArrayUnion(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 2) {
        Error_Raise("array_union :: needs at least 2 arguments to operate on");
        return;
    }
    ScriptArray* out = NewResultArray(result);
    if (!out) return;
    std::unordered_set<uint32_t> seen;
    for (int32_t i = 0; i < argc; ++i) {
        ScriptArray* a = Arg_GetArray(args, i, false);
        if (!a) return;
        for (int32_t k = 0; k < a->length; ++k)
            if (seen.insert(RValue_Hash(&a->items[k])).second) Append(out, &a->items[k]);
    }
}

void F_ArrayIntersection(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
    if (argc < 2) {
        Error_Raise("array_intersection :: needs at least 2 arguments to operate on");
        return;
    }
    ScriptArray* out = NewResultArray(result);
    if (!out) return;
    std::vector<ScriptArray*> arrays(static_cast<size_t>(argc));
    for (int32_t i = 0; i < argc; ++i) {
        arrays[size_t(i)] = Arg_GetArray(args, i, false);
        if (!arrays[size_t(i)]) return;
    }
    std::unordered_map<uint32_t, int32_t> counter;
    for (int32_t k = 0; k < arrays[1]->length; ++k) counter[RValue_Hash(&arrays[1]->items[k])] = 1;
    for (int32_t d = 2; d < argc; ++d)
        for (int32_t k = 0; k < arrays[size_t(d)]->length; ++k) {
            auto it = counter.find(RValue_Hash(&arrays[size_t(d)]->items[k]));
            if (it != counter.end() && it->second == d - 1) it->second = d;
        }
    ScriptArray* first = arrays[0];
    for (int32_t k = 0; k < first->length; ++k) {
        auto it = counter.find(RValue_Hash(&first->items[k]));
        if (it == counter.end() || it->second != argc - 1) continue;
        it->second = -1;  // each hash is output once
        Append(out, &first->items[k]);
    }
}

const BuiltinImpl kArrayFunctionsImpls[] = {
    {"array_length", F_ArrayLength},
    {"array_length_1d", F_ArrayLength},
    {"array_length_2d", F_ArrayLength2d},
    {"array_height_2d", F_ArrayHeight2d},
    {"array_get", F_ArrayGet},
    {"array_set", F_ArraySet},
    {"array_set_pre", F_ArraySetPre},
    {"array_set_post", F_ArraySetPost},
    {"array_get_2D", F_ArrayGet2D},
    {"array_set_2D", F_ArraySet2D},
    {"array_set_2D_pre", F_ArraySet2DPre},
    {"array_set_2D_post", F_ArraySet2DPost},
    {"array_equals", F_ArrayEquals},
    {"array_create", F_ArrayCreate},
    {"array_copy", F_ArrayCopy},
    {"array_resize", F_ArrayResize},
    {"array_push", F_ArrayPush},
    {"array_pop", F_ArrayPop},
    {"array_shift", F_ArrayShift},
    {"array_insert", F_ArrayInsert},
    {"array_delete", F_ArrayDelete},
    {"array_sort", F_ArraySort},
    {"array_shuffle", F_ArrayShuffle},
    {"array_shuffle_ext", F_ArrayShuffleExt},
    {"array_first", F_ArrayFirst},
    {"array_last", F_ArrayLast},
    {"array_create_ext", F_ArrayCreateExt},
    {"array_find_index", F_ArrayFindIndex},
    {"array_get_index", F_ArrayGetIndex},
    {"array_contains", F_ArrayContains},
    {"array_contains_ext", F_ArrayContainsExt},
    {"array_any", F_ArrayAny},
    {"array_all", F_ArrayAll},
    {"array_foreach", F_ArrayForeach},
    {"array_reduce", F_ArrayReduce},
    {"array_filter", F_ArrayFilter},
    {"array_filter_ext", F_ArrayFilterExt},
    {"array_map", F_ArrayMap},
    {"array_map_ext", F_ArrayMapExt},
    {"array_copy_while", F_ArrayCopyWhile},
    {"array_unique", F_ArrayUnique},
    {"array_unique_ext", F_ArrayUniqueExt},
    {"array_reverse", F_ArrayReverse},
    {"array_reverse_ext", F_ArrayReverseExt},
    {"array_concat", F_ArrayConcat},
    {"array_union", F_ArrayUnion},
    {"array_intersection", F_ArrayIntersection},
    {"@@array_set_owner@@", F_ArraySetOwner},
};

}  // namespace

void Array_ProvideBuiltins() { Builtin_Provide(kArrayFunctionsImpls); }
