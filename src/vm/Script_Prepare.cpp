// Loading the game file's scripts ("SCPT"), preparing their code units,
// running the global initialisation codes and a script for engine code.
#include "vm/Script_Prepare.h"

#include <string>
#include <vector>

#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/RValue.h"
#include "game/Kestrelon.h"
#include "game/Runner_Form.h"
#include "vm/Code_Main.h"
#include "vm/Script_Main.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"

int32_t (*g_pfnScriptPendingRoom)() = nullptr;
void (*g_pfnScriptWaitForDebugger)() = nullptr;

namespace {
std::vector<CCode*> s_globalInit;
}

bool Script_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    FormView p{payload, size}, img{image, imageSize};
    Script_Init();
    g_FunctionLookups.findScript = Script_FindIndex;
    uint32_t n = 0;
    p.U32(0, &n);
    // The count, the records and the code indices must hold together: a
    // damaged one is refused rather than run as another script.
    if (size >= 4 && n > (size - 4) / 4) return false;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t rec = 0, nameOff = 0, code = 0;
        p.U32(4 + 4ull * i, &rec);
        const char* name = nullptr;
        if (rec) {
            if (!img.U32(rec, &nameOff) || !(name = img.Str(nameOff)) || !img.U32(rec + 4ull, &code)) return false;
            // (Bit 31 marks a constructor; the rest is the unit's index.)
            if (g_GameForm.hasCode && (code & 0x7FFFFFFFu) >= g_GameForm.codeOffsets.size()) return false;
        }
        // An empty slot keeps its index with a script of no name (lookups by
        // name never find it).
        const int32_t at = Script_Add(name ? name : "", nullptr);
        CScript* s = Script_Get(at);
        s->m_codeIndex = rec ? (int32_t)code : -1;
        if (!g_GameForm.hasCode && rec) s->m_codeIndex = -1;
    }
    return true;
}

bool Script_Prepare() {
    for (int32_t i = 0; i < Script_Count(); i++) {
        CScript* s = Script_Get(i);
        if (!s || !s->m_pName || !*s->m_pName || s->m_pCode) continue;
        if (!g_GameForm.hasCode) {
            const char* last = g_pLastErrorText ? g_pLastErrorText->text : "";
            // Reported without unwinding: start-up has no handler to reach.
            std::string msg = std::string("COMPILATION ERROR in Script: ") + s->m_pName + "\n" + (last ? last : "");
            Error_Report(msg.c_str(), false, true);
            return false;
        }
        Script_SetCode(i, new CCode(s->m_codeIndex, 0));
    }
    if (g_pfnScriptWaitForDebugger) g_pfnScriptWaitForDebugger();
    Script_FreeGlobalInit();
    CInstance* g = VM_AsInstance(VM_GlobalObject());
    for (int32_t index : g_GameForm.globalInitCodes) {
        int32_t (*pending)() = g_pfnScriptPendingRoom ? g_pfnScriptPendingRoom : g_RunnerHooks.pendingRoom;
        if (pending && pending() == -100) break;
        auto* c = new CCode(index, 0);
        s_globalInit.push_back(c);
        VM_Guarded([&] { Code_RunDiscard(g, g, c); });
    }
    return true;
}

void Script_FreeGlobalInit() {
    for (CCode* c : s_globalInit) delete c;
    s_globalInit.clear();
}

int32_t Script_GlobalInitCount() { return (int32_t)s_globalInit.size(); }

bool Script_Perform(int32_t index, CInstance* self, CInstance* other, int32_t argc, RValue* result,
                    ScriptArguments* args) {
    if (index >= 100000) index -= 100000;
    CScript* s = Script_Get(index);
    if (!s || !s->m_pName || !*s->m_pName) return false;
    CCode* c = s->m_pCode;
    if (!c || !c->m_pVM || c->m_pVM->m_size == 0) return true;
    RValue* savedArgs = g_Args;
    const int32_t savedCount = g_ArgCount;
    const bool savedPinned = g_ArgsPinned;
    g_Args = args ? args->values : nullptr;
    g_ArgCount = argc;
    g_ArgsPinned = true;
    struct Restore {
        RValue* a;
        int32_t n;
        bool pinned;
        ~Restore() {
            g_Args = a;
            g_ArgCount = n;
            g_ArgsPinned = pinned;
        }
    } restore{savedArgs, savedCount, savedPinned};
    Code_Execute(self, other, c, result, self ? 1 : 0);
    if (args && args->values)
        for (int32_t i = 0; i < argc; i++) {
            RValue_Release(&args->values[i]);
            RValue_InitUndefined(&args->values[i]);
        }
    return true;
}
