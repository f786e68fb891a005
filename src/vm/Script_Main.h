// Scripts: named code units called as 100000 plus their index.
#pragma once
#include <cstdint>

struct CCode;
class ZQObjectBase;

struct CScript {
    // owned; set through Script_SetCode (call sites keep the code they found)
    CCode* m_pCode = nullptr;
    void* m_pNative = nullptr;
    ZQObjectBase* m_pMethodPrototype = nullptr;
    int32_t m_codeIndex = -1;
    const char* m_pName = nullptr;   // owned copy here
    int32_t m_extra = 0;

    virtual ~CScript();
    CCode* GetCode() const { return m_pCode; }
};

// The table (read directly by the call instruction).
struct ScriptTable {
    CScript** items;
    int32_t count;
};
extern ScriptTable g_ScriptTable;

// The run loop's script call records keep the code they found in the table
// with the value of this counter then (1 .. kScriptCallNoKeep - 1, never 0,
// which a record not yet resolved holds); any change of an entry or of a
// script's code moves it on, so every kept code is looked up again. Having
// run out, it stays at kScriptCallNoKeep and nothing is kept any more.
constexpr uint32_t kScriptCallNoKeep = 0xffff;
extern uint32_t g_ScriptCallGen;
extern bool g_ScriptCallKept;  // a record keeps a code under the current value
inline void Script_Changed() {
    if (!g_ScriptCallKept) return;  // nothing kept: the current value stands for nothing
    g_ScriptCallKept = false;
    if (g_ScriptCallGen < kScriptCallNoKeep) g_ScriptCallGen++;
}

void Script_Init();                 // empties the table
void Script_Free();
// Appends a script (takes the code unit); returns its 0-based index.
int32_t Script_Add(const char* name, CCode* code);
CScript* Script_Get(int32_t index);  // 0-based
// Gives script `index` (0-based) the code unit `code` (owned from now on) and
// returns the one it had, now the caller's.
CCode* Script_SetCode(int32_t index, CCode* code);
int32_t Script_Count();
bool Script_Exists(int32_t index);  // 0-based or 100000-based
int32_t Script_Find(const char* name);       // 100000 + index or -1
int32_t Script_FindIndex(const char* name);  // exact full name, or -1
const char* Script_GetShortName(int32_t index);
CScript* Script_FindByCodeIndex(int32_t codeIndex);
