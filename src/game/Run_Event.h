// Event dispatch as the floors below see it: one instance running an event
// of its own object or of another, and every active instance of the room
// running an event. Dispatch itself (the code runs in the interpreter, with
// the nesting limit and the rule that holds while a room change is pending)
// is the run loop's: these are thin forwards through g_EventDispatchHooks,
// which the run loop fills when it installs its services (start-up).
#pragma once
#include <cstdint>

class CInstance;
class VMEventEntry;

// Deepest dispatch nesting; the next one is refused with a runtime error.
constexpr int32_t kMaxEventNesting = 32;

// The builtin variable argument_relative (kept here: only events change it).
extern bool g_ArgumentRelative;

// The run loop's dispatch entries (null: no event runs).
struct EventDispatchHooks {
    void (*perform)(CInstance* inst, CInstance* other, int32_t type, int32_t subtype) = nullptr;
    void (*performAsObject)(CInstance* inst, CInstance* other, int32_t objectIndex, int32_t type,
                            int32_t subtype) = nullptr;
    void (*performAll)(int32_t type, int32_t subtype) = nullptr;
    // perform through the caller's event entry: its interpreter context may
    // stay linked as the running one after the event, for the caller's next
    // event; the caller releases it (VMEventEntry::Release) before it runs
    // anything else that may reach the interpreter.
    void (*performOn)(CInstance* inst, CInstance* other, int32_t type, int32_t subtype, VMEventEntry& entry) = nullptr;
};
extern EventDispatchHooks g_EventDispatchHooks;

// The instance's own object's handler, with the instance filters; an escaping
// script exception goes to the unhandled-exception path.
inline void Instance_PerformEvent(CInstance* inst, CInstance* other, int32_t type, int32_t subtype) {
    if (g_EventDispatchHooks.perform) g_EventDispatchHooks.perform(inst, other, type, subtype);
}
// Another object's handler on the instance (event_inherited, room start);
// exceptions pass to the caller.
inline void Instance_PerformEventAsObject(CInstance* inst, CInstance* other, int32_t objectIndex, int32_t type,
                                          int32_t subtype) {
    if (g_EventDispatchHooks.performAsObject)
        g_EventDispatchHooks.performAsObject(inst, other, objectIndex, type, subtype);
}
// Every active instance of the current room, each as its own self and other.
inline void PerformEventAll(int32_t type, int32_t subtype) {
    if (g_EventDispatchHooks.performAll) g_EventDispatchHooks.performAll(type, subtype);
}
