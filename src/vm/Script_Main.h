// Scripts: named code units called as 100000 plus their index.
#pragma once
#include <cstdint>

struct CCode;
class ZQObjectBase;

struct CScript {
    CCode* m_pCode = nullptr;        // owned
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

void Script_Init();                 // empties the table
void Script_Free();
// Appends a script (takes the code unit); returns its 0-based index.
int32_t Script_Add(const char* name, CCode* code);
CScript* Script_Get(int32_t index);  // 0-based
int32_t Script_Count();
bool Script_Exists(int32_t index);  // 0-based or 100000-based
int32_t Script_Find(const char* name);       // 100000 + index or -1
int32_t Script_FindIndex(const char* name);  // exact full name, or -1
const char* Script_GetShortName(int32_t index);
CScript* Script_FindByCodeIndex(int32_t codeIndex);
