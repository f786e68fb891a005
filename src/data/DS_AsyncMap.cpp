// Event maps: built off the table (so no other thread sees them half-made),
// then stored under "DsMutex"; the add functions lock for each pair.
#include "data/DS_AsyncMap.h"

#include <cstdarg>

#include "core/Code_Function.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"

namespace {
// The filled map joins the table under the lock.
int32_t StoreNewMap(CDS_Map* m) {
    m->serial = DS_NextSerial();
    // Picking the slot and storing into it must happen under one lock, or another thread could be
    // given the same slot in between.
    DSLockGuard lock;
    const int32_t index = DS_NewMapSlot();
    DS_Table(kDSMap).Store(index, m);
    return index;
}
}  // namespace

int32_t DS_CreateMapFromPairs(int32_t count, ...) {
    auto* m = new CDS_Map(256);
    va_list ap;
    va_start(ap, count);
    for (int32_t i = 0; i < count; ++i) {
        // All three arguments are read even when the key is null, which keeps the list in step for
        // the next triple. Callers must pass the number as a double: 0.0, not 0.
        const char* key = va_arg(ap, const char*);
        const double real = va_arg(ap, double);
        const char* text = va_arg(ap, const char*);
        if (key) m->AddStringOrReal(key, text, real);
    }
    va_end(ap);
    return StoreNewMap(m);
}

int32_t DS_CreateMapFromArrays(int32_t count, const char* const* keys, const double* reals, const char* const* texts) {
    auto* m = new CDS_Map(256);
    // If any of the three arrays is null the loop never runs, yet an empty map is still stored and
    // its index returned.
    for (int32_t i = 0; i < count && keys && reals && texts; ++i)
        if (keys[i]) m->AddStringOrReal(keys[i], texts[i], reals[i]);
    return StoreNewMap(m);
}

namespace {
// Common path of the add functions: finds the map and adds under one lock, so it cannot be removed
// in between by a thread that takes the same lock. False means no map, no key, or a pair that Add
// refused. The value stays the caller's to free.
bool AddPair(int32_t index, const char* key, const RValue* v) {
    DSLockGuard lock;
    CDS_Map* m = static_cast<CDS_Map*>(DS_Table(kDSMap).At(index));
    if (!m || !key) return false;
    RValue k;
    RValue_InitString(&k, key);
    const bool added = m->Add(&k, v);
    RValue_Free(&k);
    return added;
}
}  // namespace

bool DS_MapAddReal(int32_t index, const char* key, double value) {
    RValue v;
    RValue_InitReal(&v, value);
    return AddPair(index, key, &v);
}

bool DS_MapAddInt64(int32_t index, const char* key, int64_t value) {
    RValue v;
    RValue_InitInt64(&v, value);
    return AddPair(index, key, &v);
}

bool DS_MapAddString(int32_t index, const char* key, const char* text) {
    RValue v;
    RValue_InitString(&v, text);
    const bool added = AddPair(index, key, &v);
    // Freed whether or not the pair was added.
    RValue_Free(&v);
    return added;
}

bool DS_MapAddRealSafe(int32_t index, const char* key, double value) {
    // Held across both the check and the add. AddPair locks again on the same thread, so the mutex
    // has to allow nested locking.
    DSLockGuard lock;
    if (!key || !DS_Table(kDSMap).At(index)) return false;
    DS_MapAddReal(index, key, value);
    return true;
}

bool DS_MapAddBoolSafe(int32_t index, const char* key, bool value) {
    DSLockGuard lock;
    if (!key || !DS_Table(kDSMap).At(index)) return false;
    RValue v;
    RValue_InitBool(&v, value);
    AddPair(index, key, &v);
    return true;
}

void DS_MapAddScriptValue(int32_t index, const char* key, const RValue* value) {
    int32_t f;
    // Without a registered ds_map_add the call does nothing, and f is never read unset.
    if (!Builtin_Find("ds_map_add", &f)) return;
    RValue args[3];
    RValue_InitReal(&args[0], index);
    RValue_InitString(&args[1], key);
    // A copy, so that the loop freeing args at the end does not release the caller's value.
    RValue_Copy(&args[2], value);
    RValue result;
    Builtin_Call(f, result, nullptr, nullptr, 3, args);
    RValue_Free(&result);
    for (RValue& a : args) RValue_Free(&a);
}

void DS_DestroyMap(int32_t index) { DS_DestroyMapAt(index); }
