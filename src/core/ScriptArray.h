// The record of a script array: a growable vector of values owned by a
// GCArrayThing holder object, which the collector tracks and which frees the
// record when it dies.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class GCArrayThing;

constexpr uint32_t SCRIPTARRAY_FLAG_IMMUTABLE = 0x1;

struct ScriptArray {
    GCArrayThing* holder;  // the collected object that owns this record
    RValue* items;         // elements (16-byte cells); null until first grown
    int64_t owner;         // copy-on-write owner token; 0 = none
    int32_t refCount;      // copy-on-write count (main thread only)
    uint32_t flags;        // SCRIPTARRAY_FLAG_*
    int32_t length;        // number of elements
    int32_t capacity;      // cells allocated in items (>= length); cells past length hold the number 0
};

// Copy-on-write semantics on or off (set from the game's options). Defined
// with the array holder code, which needs it when the collector drops arrays.
extern bool g_CopyOnWrite;

// ---------------------------------------------------------------------------
// Element operations. A script array gives value semantics between scopes by
// copy-on-write: an array remembers the owner token of the scope that first
// used or copied it, and a write by another owner goes to a copy that takes
// the writer's token. Reading never copies.

class ZQObjectBase;
class CInstance;

// Token of the scope that is currently writing (set by the VM when code
// starts and by "@@array_set_owner@@").
extern int64_t g_ArrayOwner;
// Object whose variable is being accessed; container of the write barrier
// for arrays made or copied by reference-mode access (null: root container).
extern ZQObjectBase* g_ArrayContainer;
// After a reference-mode read: holder of the array that holds the cell;
// after a plain read: null.
extern ZQObjectBase* g_RefArrayHolder;

// The pending index error, checked by the VM and variable access after an
// element operation ("Variable Index [%d] out of range [%d] - ...").
struct ArrayIndexError {
    uint8_t set;
    int32_t index;
    int32_t zero;
    int32_t length;  // 0 when the value was not an array
    int32_t minusOne;
};
extern ArrayIndexError g_ArrayIndexError;
void ArrayIndexError_Set(int32_t index, int32_t length);
// Inline: the interpreter's stores clear it on every element and local
// written, and a call there makes the run loop save registers around it.
inline void ArrayIndexError_Clear() { g_ArrayIndexError = {0, 0, 0, 0, -1}; }

// Installs the array services the object code calls (indexed reads, property
// accessor objects, nursery, error raise). Called once at start-up with the
// object model; the first array made installs them too.
void ScriptArray_Init();

// A new empty array (under copy-on-write: count 1, no owner).
ScriptArray* Array_Create();
// New array of `count` elements (0x7FFFFFFF: the rest of the source) copied
// from source[first..]; owned by `owner`. Null for a null source.
ScriptArray* Array_CopyRange(ScriptArray* source, int64_t owner, int32_t first, int32_t count);
// Sets the length, keeping the elements below it; new cells hold the number
// 0. Capacity grows geometrically, so appending one element at a time costs
// amortised constant time. Never shrinks storage.
bool Array_SetLength(ScriptArray* a, int32_t length);
// Makes sure `capacity` cells exist without changing the length.
bool Array_Reserve(ScriptArray* a, int32_t capacity);
// Storage of exactly n cells for an array that has none yet, left unwritten
// (no clearing pass): the caller writes every cell once, with the array held
// as a temporary root, and then sets the length to n. Null when the array
// already has storage, n is not positive or memory ran out (reported).
RValue* Array_TakeUnwrittenCells(ScriptArray* a, int32_t n);
// Kind 2, flags 0 for an uninitialised value.
void RValue_InitArray(RValue* v, ScriptArray* a);

// Whether a value is a "Property" accessor (exact kind word 6, object kind 4).
bool RValue_IsPropertyAccessor(const RValue* v);

bool RValue_GetIndexed(RValue* out, RValue* source, CInstance* self, int32_t index, bool refMode, bool grow);
void Array_SetElement(RValue* value, const RValue* newValue, CInstance* self, int32_t index);
void RValue_SetIndexed(RValue* dest, const RValue* newValue, CInstance* self, int32_t index);
RValue* RValue_ArrayCell(const RValue* value, int32_t index);
RValue* RValue_ArrayCellForWrite(RValue* value, int32_t index);
// dest is uninitialised (or already released).
void RValue_CopyDeep(RValue* dest, const RValue* source);
void RValue_ReadCell(RValue* out, const RValue* cell, CInstance* self, int32_t index);
void RValue_AssignCell(RValue* cell, const RValue* newValue, CInstance* self, int32_t index);

// "Property" accessor objects: slots 0 target, 1 getter, 2 setter (kind ptr).
ZQObjectBase* Property_Create(ZQObjectBase* target, NativeCallback getter, NativeCallback setter);
void Property_MakeValue(RValue* out, ZQObjectBase* target, NativeCallback getter, NativeCallback setter);

// "@@NewKNLArray@@": the arguments as a new array.
void F_NewKNLArray(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// The range rule of every range-taking array, string and method builtin:
// from (length, offset, count) the first index, how many indexes and the
// direction. A negative offset counts from the end; a negative count walks
// backwards from start, start included. Computed in doubles and truncated;
// NaN offsets and counts read as 0. With an offset at or past the end and a
// negative count the first index is the length itself, which holds no
// element: callers bound every index they visit.
struct ArrayRange {
    int64_t start;
    int64_t count;  // never negative
    int32_t step;   // +1 or -1
};
ArrayRange Array_NormaliseRange(double length, double offset, double count);

// ---------------------------------------------------------------------------
// Arrays that builtins hand back: made fresh for each call (no owner).

// Makes `result` a new array of the n reals in `values`.
void Array_MakeReals(RValue* result, int32_t n, const double* values);
// Makes `result` a new array of the 16 elements of a 4 x 4 matrix.
void Array_MakeMatrix(RValue* result, const float m[16]);
// As Array_MakeReals, but an element whose text is not null becomes a new
// string holding a copy of the text instead of the real.
void Array_MakeValues(RValue* result, int32_t n, const double* values, const char* const* texts);
// Grows the array by one and stores a copy of the value in the new last
// element (through the write barrier, the array held as a root meanwhile).
bool Array_Append(ScriptArray* a, const RValue* value);
// Array_Append when target holds an array; nothing for any other target or
// a null value.
void Array_AppendValue(RValue* target, const RValue* value);
// The element count of the array the value holds; -1 when it holds none.
int32_t Array_LengthOf(const RValue* value);
