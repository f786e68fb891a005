// Event dispatch: one instance running one event of its own object or of
// another, every active instance of the room running an event, with the
// nesting limit and the rule that holds while a room change is pending.
#pragma once
#include <cstdint>

class CInstance;
struct CEvent;

// Deepest dispatch nesting; the next one is refused with a runtime error.
constexpr int32_t kMaxEventNesting = 32;

// Runs the event's code on (self, other); argument_relative reads false while
// it runs.
void Event_Execute(CEvent* ev, CInstance* self, CInstance* other);
// The handler of that object for (type, subtype), on (self, other).
void PerformEvent(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t subtype);
// The instance's own object's handler, with the instance filters; an escaping
// script exception goes to the unhandled-exception path.
void Instance_PerformEvent(CInstance* inst, CInstance* other, int32_t type, int32_t subtype);
// Another object's handler on the instance (event_inherited, room start);
// exceptions pass to the caller.
void Instance_PerformEventAsObject(CInstance* inst, CInstance* other, int32_t objectIndex, int32_t type,
                                   int32_t subtype);
// Every active instance of the current room, each as its own self and other.
void PerformEventAll(int32_t type, int32_t subtype);

// Current nesting depth (tests and diagnostics).
int32_t Event_NestingDepth();
// The builtin variable argument_relative (kept here: only events change it).
extern bool g_ArgumentRelative;
