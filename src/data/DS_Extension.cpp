// The data-structure entries of the native-extension interface: event maps
// a library builds and posts, maps and lists it fills for scripts (possibly
// from its own thread), and the four functions handed to a library's
// "RegisterCallbacks". Every entry takes "DsMutex". An index that names no
// structure is reported on the console with the handle message and changes
// nothing: a script error must not unwind through the library's own frames
// or end a thread the runner did not start.
#include "data/DS_Extension.h"

#include "core/Console.h"
#include "data/Async_Request.h"
#include "data/DS_AsyncMap.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "linux/NativeLib.h"
#include "data/Extension_Main.h"

namespace {

// The structure at index, or null after the handle message of `builtin`.
void* Resolve(int32_t dsType, int32_t index, const char* builtin, int32_t argument) {
    DSTable& t = DS_Table(dsType);
    if (void* p = t.At(index)) return p;
    g_pConsole->Output("%s argument %d invalid reference to (%s) - requested %d max is %d\n", builtin, argument,
                       RefType_Name(DS_RefTypeOf(dsType)), index, t.count);
    return nullptr;
}

int32_t ListCreate() { return DS_ListCreate(); }

void MapAddList(int32_t map, const char* key, int32_t list) {
    DSLockGuard lock;
    auto* m = static_cast<CDS_Map*>(Resolve(kDSMap, map, "ds_map_add_list", 1));
    if (!m || !key || !Resolve(kDSList, list, "ds_map_add_list", 3)) return;
    RValue k, handle;
    RValue_InitString(&k, key);
    RValue_InitReal(&handle, list);
    RValue v = DS_MarkedHandle(&handle, kDSListFlag, kDSList);
    m->Add(&k, &v);
    RValue_Free(&k);
}

void ListAddMap(int32_t list, int32_t map) {
    DSLockGuard lock;
    auto* l = static_cast<CDS_List*>(Resolve(kDSList, list, "ds_list_add", 1));
    if (!l) return;
    RValue handle;
    RValue_InitReal(&handle, map);
    l->Add(&handle);
    RValue* last = l->Get(l->Size() - 1);
    const RValue marked = DS_MarkedHandle(last, kDSMapFlag, kDSMap);
    last->kind = marked.kind;
    last->flags = marked.flags;
}

void MapClear(int32_t map) {
    DSLockGuard lock;
    if (auto* m = static_cast<CDS_Map*>(Resolve(kDSMap, map, "ds_map_clear", 1))) m->Clear();
}

void ListClear(int32_t list) {
    DSLockGuard lock;
    if (auto* l = static_cast<CDS_List*>(Resolve(kDSList, list, "ds_list_clear", 1))) l->Clear();
}

void ListAddInt64(int32_t list, int64_t value) {
    DSLockGuard lock;
    auto* l = static_cast<CDS_List*>(Resolve(kDSList, list, "ds_list_add", 1));
    if (!l) return;
    RValue v;
    RValue_InitInt64(&v, value);
    l->Add(&v);
}

bool MapAddBool(int32_t map, const char* key, bool value) {
    DSLockGuard lock;
    return DS_MapAddBoolSafe(map, key, value);
}

void MapAddValue(int32_t map, const char* key, const RValue* value) {
    DSLockGuard lock;
    CDS_Map* m = key && value ? DS_GetMap(map) : nullptr;
    if (!m) return;
    RValue k;
    RValue_InitString(&k, key);
    RValue v;
    RValue_InitUndefined(&v);
    RValue_Copy(&v, value);
    v.kind &= KIND_MASK;  // a library's value names no nested structure
    m->Add(&k, &v);
    DS_NoteStored(&v);
    RValue_Free(&v);
    RValue_Free(&k);
}

void MapDestroy(int32_t map) {
    DSLockGuard lock;
    DS_DestroyMap(map);
}

}  // namespace

void DS_InstallExtensionServices() {
    ExtensionServices& s = g_ExtensionServices;
    s.createMapFromPairs = DS_CreateMapFromArrays;
    s.mapAddReal = DS_MapAddReal;
    s.mapAddString = DS_MapAddString;
    s.mapAddInt64 = DS_MapAddInt64;
    s.mapAddBool = MapAddBool;
    s.mapAddValue = MapAddValue;
    s.mapDestroy = MapDestroy;
    s.mapAddList = MapAddList;
    s.mapClear = MapClear;
    s.listCreate = ListCreate;
    s.listAddMap = ListAddMap;
    s.listClear = ListClear;
    s.listAddInt64 = ListAddInt64;
    // The older hand-over: post, create, add a real, add a text.
    Extension_SetCallbackEntries(reinterpret_cast<void*>(&AsyncEvent_PostMap),
                                 reinterpret_cast<void*>(&DS_CreateMapFromPairs),
                                 reinterpret_cast<void*>(&DS_MapAddReal), reinterpret_cast<void*>(&DS_MapAddString));
}
