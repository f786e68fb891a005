// State some builtin variable rows read that has no other owner yet: the
// asynchronous-event and event-data map ids, the view being drawn, the
// measured frame rate, the font texture page size, the last error text and
// the main audio bus object. Owners write these as they publish them.
#pragma once
#include <cstdint>
#include <string>

struct RValue;

class ZQObjectBase;

extern int32_t g_AsyncLoadMap;   // -1 until an asynchronous event publishes one
extern int32_t g_EventDataMap;   // -1 until an event publishes one
extern int32_t g_ViewCurrent;    // index of the view being drawn
extern float g_FpsReal;          // the debug overlay's measured frame rate
extern int32_t g_FontTexturePageSize;  // 1024 at start
extern std::string g_ErrorLast;  // the last error text
extern ZQObjectBase* g_AudioBusMain;
// Makes the main bus object on first read when the audio module installed it
// (null: the variable reads g_AudioBusMain as it is).
extern ZQObjectBase* (*g_AudioBusMainMaker)();

// The OS variables' answers from the host (null: none known yet).
struct OSVariableHooks {
    double (*osVersion)() = nullptr;               // os_version (-1 when unknown)
    void (*browserSize)(int* w, int* h) = nullptr;  // browser_width, browser_height
};
extern OSVariableHooks g_OSVariableHooks;

// The rollback variables' values (0 current frame, 1 confirmed frame, 2 event
// id, 3 event struct, 4 running, 5 API server) from the rollback module;
// null: fixed values.
extern bool (*g_pfnRollbackVariable)(int32_t which, RValue* out);
