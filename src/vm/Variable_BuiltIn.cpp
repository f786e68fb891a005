// The state some builtin variables read that has no other owner yet (see
// Variable_BuiltIn.h); the rows themselves are registered at start-up by the
// runner (run/Variable_BuiltInRows.cpp).
#include "vm/Variable_BuiltIn.h"
#include "core/Prefault.h"

int32_t g_AsyncLoadMap = -1;
int32_t g_EventDataMap = -1;
int32_t g_ViewCurrent = 0;
float g_FpsReal = 0;
int32_t g_FontTexturePageSize = 1024;
KN_STARTUP_WRITTEN std::string g_ErrorLast;
ZQObjectBase* g_AudioBusMain = nullptr;
ZQObjectBase* (*g_AudioBusMainMaker)() = nullptr;
OSVariableHooks g_OSVariableHooks;
bool (*g_pfnRollbackVariable)(int32_t which, RValue* out) = nullptr;
