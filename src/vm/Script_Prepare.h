// The game file's scripts ("SCPT"): loading the table, preparing the code
// units, running the global initialisation codes ("GLOB"), and running a
// script on behalf of engine code.
#pragma once
#include <cstdint>

struct RValue;
class CInstance;

bool Script_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool Script_Prepare();
// The global initialisation codes made by Script_Prepare; freed here.
void Script_FreeGlobalInit();
int32_t Script_GlobalInitCount();
// The pending-room word (-100 ends the game); null: never pending.
extern int32_t (*g_pfnScriptPendingRoom)();
// Waits for the debugger when the runner was told to; null: no wait.
extern void (*g_pfnScriptWaitForDebugger)();

struct ScriptArguments {
    int32_t count;
    RValue* values;
};
bool Script_Perform(int32_t index, CInstance* self, CInstance* other, int32_t argc, RValue* result,
                    ScriptArguments* args);
