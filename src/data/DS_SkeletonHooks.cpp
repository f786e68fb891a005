// Hands skeleton sprites (which sit below the data structures) the list and
// map routines they fill: name lists, slot and bone maps, event maps.
#include "data/DS_AsyncMap.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "core/ValueText.h"
#include "sprite/Skeleton_Hooks.h"

namespace {

// Wraps list and map operations as plain functions on integer handles and installs them in
// g_SkeletonDS. Functions given a handle look it up afresh, and a missing list or map makes the
// setters and clears do nothing and the queries return false. MapDestroy is the only one here to
// take a DSLockGuard itself; DS_Lock and DS_Unlock go into the same table for callers to use.
bool ListRequire(int32_t list) { return DS_GetList(list) != nullptr; }

void ListClear(int32_t list) {
    if (CDS_List* l = DS_GetList(list)) l->Clear();
}

void ListAddString(int32_t list, const char* text) {
    CDS_List* l = DS_GetList(list);
    if (!l) return;
    RValue v;
    RValue_InitString(&v, text);
    l->Add(&v);
    // Freed right after Add, so the list has to keep its own hold on the text.
    RValue_Free(&v);
}

void ListAddReal(int32_t list, double value) {
    CDS_List* l = DS_GetList(list);
    if (!l) return;
    RValue v;
    RValue_InitReal(&v, value);
    l->Add(&v);
}

int32_t MapFromTexts(int32_t count, const char* const* keys, const char* const* texts) {
    // Each entry is a key, a number and a text. The arrays are read only for a count of 3; a count
    // of 2 or 4 gives an empty map.
    if (count == 3) return DS_CreateMapFromPairs(3, keys[0], 0.0, texts[0], keys[1], 0.0, texts[1], keys[2], 0.0, texts[2]);
    return DS_CreateMapFromPairs(0);
}

int32_t MapEvent(const char* name, double track, double integer, double real, const char* text) {
    return DS_CreateMapFromPairs(5, "name", 0.0, name, "track", track, nullptr, "integer", integer, nullptr, "float",
                                 real, nullptr, "string", 0.0, text);
}

void MapDestroy(int32_t map) {
    DSLockGuard lock;
    DS_DestroyMap(map);
}

bool MapExists(int32_t map) { return DS_GetMap(map) != nullptr; }

void MapClear(int32_t map) {
    if (CDS_Map* m = DS_GetMap(map)) m->Clear();
}

void MapSet(int32_t map, const char* key, RValue* v) {
    CDS_Map* m = DS_GetMap(map);
    if (!m) return;
    RValue k;
    RValue_InitString(&k, key);
    RValue old;
    // Starts as a real so that it can be freed whether or not Set hands back a replaced value. v
    // stays the caller's, so MapSetString frees it.
    RValue_InitReal(&old, 0);
    m->Set(&k, v, &old);
    RValue_Free(&old);
    RValue_Free(&k);
}

void MapSetReal(int32_t map, const char* key, double value) {
    RValue v;
    RValue_InitReal(&v, value);
    MapSet(map, key, &v);
}

void MapSetString(int32_t map, const char* key, const char* text) {
    RValue v;
    RValue_InitString(&v, text);
    MapSet(map, key, &v);
    RValue_Free(&v);
}

bool MapGetReal(int32_t map, const char* key, double* out) {
    CDS_Map* m = DS_GetMap(map);
    if (!m) return false;
    RValue k;
    RValue_InitString(&k, key);
    CDS_Map::Node* n = m->Find(&k);
    RValue_Free(&k);
    if (!n) return false;
    *out = RValue_ToReal(&n->value);
    return true;
}

}  // namespace

void DS_InstallSkeletonHooks() {
    // Filled by position, so the order must follow the fields of SkeletonDSHooks. Swapping
    // ListClear and MapClear, for one, would still compile.
    g_SkeletonDS = SkeletonDSHooks{ListRequire, ListClear,  ListAddString, ListAddReal, MapFromTexts,
                                   MapEvent,    MapDestroy, MapExists,     MapClear,    MapSetReal,
                                   MapSetString, MapGetReal, DS_Lock,      DS_Unlock};
}
