// Scripts: the table of named code units (called as 100000 plus their
// index), adding them, looking them up by index, name or code, freeing them.
#include "vm/Script_Main.h"

#include <cstring>
#include <vector>

#include "core/AssetNames.h"
#include "core/Code_Function.h"
#include "core/RValue.h"
#include "vm/Code_Main.h"

ScriptTable g_ScriptTable = {nullptr, 0};
uint32_t g_ScriptCallGen = 1;
bool g_ScriptCallKept = false;

namespace {
std::vector<CScript*>& Table() {
    static auto* t = new std::vector<CScript*>();
    return *t;
}
void Publish() {
    Script_Changed();
    g_ScriptTable.items = Table().data();
    g_ScriptTable.count = (int32_t)Table().size();
}
} // namespace

CScript::~CScript() {
    Script_Changed();  // (its code may be freed and another made at its address)
    delete m_pCode;
    VM_FreeMemory(const_cast<char*>(m_pName));
}

void Script_Init() { Script_Free(); }

void Script_Free() {
    for (CScript* s : Table()) delete s;
    Table().clear();
    Publish();
    AssetNames_Changed();
}

int32_t Script_Add(const char* name, CCode* code) {
    auto* s = new CScript();
    s->m_pName = String_Duplicate(name ? name : "");
    s->m_pCode = code;
    s->m_codeIndex = code ? code->m_index : -1;
    Table().push_back(s);
    Publish();
    AssetNames_Changed();
    if (!g_FunctionLookups.findScript) g_FunctionLookups.findScript = Script_FindIndex;
    if (!g_FunctionLookups.scriptExists) g_FunctionLookups.scriptExists = Script_Exists;
    return (int32_t)Table().size() - 1;
}

CScript* Script_Get(int32_t index) {
    auto& t = Table();
    return (index >= 0 && (size_t)index < t.size()) ? t[(size_t)index] : nullptr;
}

CCode* Script_SetCode(int32_t index, CCode* code) {
    CScript* s = Script_Get(index);
    if (!s) return code;
    CCode* old = s->m_pCode;
    s->m_pCode = code;
    Script_Changed();
    return old;
}

int32_t Script_Count() { return (int32_t)Table().size(); }

bool Script_Exists(int32_t index) {
    if (index >= 100000) index -= 100000;
    // An empty slot of the game file's table holds a script without a name.
    const CScript* s = Script_Get(index);
    return s != nullptr && s->m_pName && *s->m_pName;
}

int32_t Script_FindIndex(const char* name) {
    if (!name) return -1;
    auto& t = Table();
    for (size_t i = t.size(); i-- > 0;)
        if (t[i] && t[i]->m_pName && std::strcmp(t[i]->m_pName, name) == 0) return (int32_t)i;
    return -1;
}

int32_t Script_Find(const char* name) {
    if (!name) return -1;
    // The stored name equals the name, or is "knl_Script_" followed by it;
    // compared in place, so a name of any length is matched exactly.
    auto& t = Table();
    for (size_t i = t.size(); i-- > 0;) {
        const char* s = t[i] ? t[i]->m_pName : nullptr;
        if (!s || !*s) continue;
        if (!std::strcmp(s, name) || (!std::strncmp(s, "knl_Script_", 11) && !std::strcmp(s + 11, name)))
            return 100000 + (int32_t)i;
    }
    return -1;
}

const char* Script_GetShortName(int32_t index) {
    if (index >= 100000) index -= 100000;
    CScript* s = Script_Get(index);
    if (!s || !s->m_pName || !*s->m_pName) return "<undefined>";
    return std::strncmp(s->m_pName, "knl_Script_", 11) == 0 ? s->m_pName + 11 : s->m_pName;
}

CScript* Script_FindByCodeIndex(int32_t codeIndex) {
    for (CScript* s : Table())
        if (s && s->m_pCode && s->m_pCode->m_index == codeIndex) return s;
    return nullptr;
}
