#include "core/Code_Function.h"

#include <cstring>

#include "core/MemoryManager.h"

BuiltinTable g_BuiltinTable;
RFunction* g_CurrentBuiltin = nullptr;
FunctionLookups g_FunctionLookups;

void Builtin_Register(const char* name, BuiltinHandler handler, int32_t argc, int32_t /*flag*/)
{
    BuiltinTable& t = g_BuiltinTable;
    if (t.count == t.capacity) {
        int32_t capacity = t.capacity + kBuiltinTableGrowth;
        if (!MemoryManager::SetLength(t.entries, uint64_t(capacity) * sizeof(RFunction), __FILE__, __LINE__)) return;
        t.capacity = capacity;
    }
    t.entries[t.count++] = RFunction{name, handler, argc};
}

static RFunction* FindEntry(const char* name)
{
    if (!name) return nullptr;
    BuiltinTable& t = g_BuiltinTable;
    for (int32_t i = 0; i < t.count; ++i)
        if (t.entries[i].name && std::strcmp(t.entries[i].name, name) == 0) return &t.entries[i];
    return nullptr;
}

void Builtin_Replace(const char* name, BuiltinHandler handler)
{
    if (RFunction* e = FindEntry(name)) e->handler = handler;
}

void Builtin_GetEntry(int32_t index, const char** name, BuiltinHandler* handler, int32_t* argc)
{
    if (index < 0 || index >= g_BuiltinTable.count) return;
    const RFunction& e = g_BuiltinTable.entries[index];
    if (name) *name = e.name;
    if (handler) *handler = e.handler;
    if (argc) *argc = e.argc;
}

int32_t Builtin_GetArgCount(int32_t function)
{
    if (function >= kFunctionExtensionBase) {
        if (!g_FunctionLookups.extensionArgCount) return -100;
        return g_FunctionLookups.extensionArgCount(function - kFunctionExtensionBase);
    }
    if (function >= kFunctionScriptBase) return -1;
    if (function < 0 || function >= g_BuiltinTable.count) return -100;
    return g_BuiltinTable.entries[function].argc;
}

bool Builtin_Find(const char* name, int32_t* function)
{
    if (function) *function = -1;
    if (!name || !*name) return false;
    int32_t found = -1;
    if (g_FunctionLookups.findScript && (found = g_FunctionLookups.findScript(name)) >= 0) {
        found += kFunctionScriptBase;
    } else if (g_FunctionLookups.findExtension && (found = g_FunctionLookups.findExtension(name)) >= 0) {
        found += kFunctionExtensionBase;
    } else if (RFunction* e = FindEntry(name)) {
        found = int32_t(e - g_BuiltinTable.entries);
    } else {
        return false;
    }
    if (function) *function = found;
    return true;
}

void Builtin_Clear()
{
    KN_FREE(g_BuiltinTable.entries);
    g_BuiltinTable = BuiltinTable{};
}

const char* RFunction_GetName(const RFunction* entry)
{
    return entry ? entry->name : "Unknown Function";
}

const char* RefType_Name(int32_t code)
{
    switch (uint32_t(code)) {
    case 0x1000000: return "object";
    case 0x1000001: return "sprite";
    case 0x1000002: return "sound";
    case 0x1000003: return "room";
    case 0x1000004: return "background";
    case 0x1000005: return "path";
    case 0x1000006: return "script";
    case 0x1000007: return "font";
    case 0x1000008: return "timeline";
    case 0x1000009: return "tiles";
    case 0x100000a: return "shader";
    case 0x100000b: return "sequence";
    case 0x100000c: return "animcurve";
    case 0x100000d: return "particle system resource";
    case 0x2000001: return "ds_list";
    case 0x2000002: return "ds_map";
    case 0x2000004: return "ds_grid";
    case 0x2000008: return "ds_queue";
    case 0x2000010: return "ds_stack";
    case 0x2000020: return "ds_priority";
    case 0x4000001: return "instance";
    case 0x4000002: return "dbgref";
    case 0x4000004: return "particle system instance";
    case 0x4000008: return "particle emitter";
    case 0x4000010: return "particle type";
    case 0x8000001: return "buffer";
    case 0x8000002: return "vertex buffer";
    case 0x8000003: return "vertex format";
    case 0x8000004: return "surface";
    case 0x8000005: return "time source";
    default: return "unknown";
    }
}

const char* RValue_KindNameOf(uint32_t kind)
{
    static const char* const kNames[16] = {"number", "string", "array", "ptr", "vec3", "undefined", "struct", "int32",
                                           "vec4", "vec44", "int64", "accessor", "null", "bool", "iterator", "ref"};
    kind &= 0xffffff;
    return kind < 16 ? kNames[kind] : "unknown";
}
