#include "core/Code_Function.h"

#include <cstring>

#include "core/MemoryManager.h"
#include "core/ObjectBase.h"

BuiltinTable g_BuiltinTable;
RFunction* g_CurrentBuiltin = nullptr;
FunctionLookups g_FunctionLookups;
CodeList g_CodeList;
CodeListServices g_CodeListServices;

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

bool Function_IsCallableValue(const RValue* v)
{
    int64_t n;
    switch (v->Kind()) {
    case VALUE_OBJECT:
        return v->pObj && v->pObj->m_objectKind == OBJECT_KIND_SCRIPTREF;
    case VALUE_REAL:
    case VALUE_BOOL:
        if (!(v->val >= 0.0 && v->val < 2147483648.0)) return false;
        n = int64_t(v->val);
        break;
    case VALUE_INT32: n = v->v32; break;
    case VALUE_INT64: n = v->v64; break;
    case VALUE_REF:
        if (RValue_RefType(v) != REFTYPE_SCRIPT) return false;
        n = RValue_RefIndex(v);
        break;
    default:
        return false;
    }
    if (n < 0) return false;
    if (n < g_BuiltinTable.count) return true;
    if (n >= kFunctionScriptBase && n < kFunctionExtensionBase)
        return g_FunctionLookups.scriptExists && g_FunctionLookups.scriptExists(int32_t(n - kFunctionScriptBase));
    return false;
}

bool Builtin_Call(int32_t index, RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    if (index < 0 || index >= g_BuiltinTable.count) return false;
    RFunction* entry = &g_BuiltinTable.entries[index];
    RValue_Free(&result);
    RFunction* saved = g_CurrentBuiltin;
    g_CurrentBuiltin = entry;
    entry->handler(result, self, other, argc, args);
    g_CurrentBuiltin = saved;
    return true;
}

int32_t CodeList_Add(int32_t codeIndex, int32_t kind)
{
    CodeList& l = g_CodeList;
    if (l.count == l.capacity) {
        int64_t capacity = l.capacity == 0
                               ? (g_CodeListServices.codeRecordCount ? g_CodeListServices.codeRecordCount() : 0)
                               : (3 * int64_t(l.capacity) + 1) / 2;
        if (capacity <= l.count || capacity > INT32_MAX / int64_t(sizeof(CCode*))) return 0;
        auto* items = static_cast<CCode**>(KN_REALLOC(l.items, uint64_t(capacity) * sizeof(CCode*)));
        if (!items) return 0;
        l.items = items;
        l.capacity = int32_t(capacity);
    }
    CCode* code = nullptr;
    bool haveCode = g_CodeListServices.haveCode && g_CodeListServices.haveCode();
    if (codeIndex != -1 && haveCode && g_CodeListServices.make) code = g_CodeListServices.make(codeIndex, kind);
    l.items[l.count] = code;
    return l.count++;
}

CCode* CodeList_Get(int32_t position)
{
    if (position < 0 || position >= g_CodeList.count) return nullptr;
    return g_CodeList.items[position];
}

void CodeList_Clear()
{
    KN_FREE(g_CodeList.items);
    g_CodeList = CodeList{};
}
