// Event dispatch: one instance running one event of its own object or of
// another, every active instance of the room running an event, with the
// nesting limit and the rule that holds while a room change is pending.
#include "game/Run_Event.h"

#include "core/Error_Raise.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "instance/Instance.h"
#include "room/Room_Class.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Run_Main.h"
#include "vm/Code_Main.h"
#include "vm/VM_Error.h"
#include "vm/VM_Exec.h"
#include "run/Run_Loop.h"


namespace {

int32_t s_depth = 0;

// Puts a saved value back however the scope is left (exceptions on their way
// to a try handler further out included).
template <typename T>
struct Restore {
    T& ref;
    T saved;
    explicit Restore(T& r) : ref(r), saved(r) {}
    ~Restore() { ref = saved; }
};

bool PendingRoomAllows(const CInstance* inst, int32_t type) {
    if (g_PendingRoom == -1 || type == ev_cleanup) return true;
    const bool persistent = (inst->m_Instflags & INSTFLAG_PERSISTENT) || (g_CurrentRoom && g_CurrentRoom->persistent);
    if (!persistent) return false;
    return type == ev_create || type == ev_destroy || type == ev_alarm || type == ev_other || type == ev_precreate;
}

// The kind tests of this file are written out rather than calling
// IsInstanceObject: the instance is never null here, and through the helper
// the compiler no longer keeps the non-instance path out of line.

// The shared instance filter; true when the event may run.
bool InstanceFilter(CInstance* inst, int32_t type) {
    if (inst->m_objectKind != OBJECT_KIND_INSTANCE) Error_Raise("Attempt to dispatch event on non-instance object");
    if (!g_CurrentRoom) return false;
    if (type == ev_cleanup) return !g_ErrorFlag;
    return PendingRoomAllows(inst, type);
}

}  // namespace

int32_t Event_NestingDepth() { return s_depth; }

void Event_Execute(CEvent* ev, CInstance* self, CInstance* other) {
    if (!ev || !ev->m_code) return;
    Restore<bool> rel(g_ArgumentRelative);
    g_ArgumentRelative = false;
    Code_RunDiscard(self, other, ev->m_code);
}

namespace {

// The handler found, run on (self, other) under the nesting limit with the
// event variables set; through the stage's entry when there is one.
inline void RunHandler(CEvent* ev, CInstance* self, CInstance* other, int32_t type, int32_t subtype,
                       VMEventEntry* entry = nullptr) {
    Restore<int32_t> depth(s_depth);
    const int32_t d = s_depth;
    s_depth = d + 1;
    if (d >= kMaxEventNesting) {
        Error_Raise("PerformEvent recursion depth failure - check for infinite loops, check objects for parenting");
        return;
    }
    Restore<int32_t> o(event_object), t(event_type), n(event_number);
    event_object = ev->m_owner;
    event_type = type;
    event_number = subtype;
    if (!entry) {
        Event_Execute(ev, self, other);
        return;
    }
    if (!ev->m_code) return;
    Restore<bool> rel(g_ArgumentRelative);
    g_ArgumentRelative = false;
    entry->Run(ev->m_code, self, other);
}

}  // namespace

void PerformEvent(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t subtype) {
    CObject* obj = Object_Get(objectIndex);
    if (!obj) return;
    CEvent* ev = obj->FindEvent(type, subtype);
    if (!ev) return;
    RunHandler(ev, self, other, type, subtype);
}

void RunEvent_PerformAsObject(CInstance* inst, CInstance* other, int32_t objectIndex, int32_t type,
                                   int32_t subtype) {
    if (!inst || !InstanceFilter(inst, type)) return;
    PerformEvent(inst, other, objectIndex, type, subtype);
}

void RunEvent_Perform(CInstance* inst, CInstance* other, int32_t type, int32_t subtype) {
    if (!inst) return;
    try {
        RunEvent_PerformAsObject(inst, other, inst->i_objectindex, type, subtype);
    } catch (ZQKNLException& e) {
        Error_UnhandledException(e.m_value);
    }
}

void RunEvent_PerformOn(CInstance* inst, CInstance* other, int32_t type, int32_t subtype, VMEventEntry& entry) {
    if (!inst) return;
    try {
        // The filter and the nesting limit may raise errors, which see the
        // running contexts as they are outside the caller's entry.
        if (__builtin_expect(inst->m_objectKind != OBJECT_KIND_INSTANCE || s_depth >= kMaxEventNesting, 0))
            entry.Release();
        if (!InstanceFilter(inst, type)) return;
        CObject* obj = Object_Get(inst->i_objectindex);
        if (!obj) return;
        CEvent* ev = obj->FindEvent(type, subtype);
        if (!ev) return;
        RunHandler(ev, inst, other, type, subtype, &entry);
    } catch (ZQKNLException& e) {
        entry.Release();
        Error_UnhandledException(e.m_value);
    }
}

void RunEvent_PerformFound(CInstance* inst, CEvent* ev, int32_t type, int32_t subtype, VMEventEntry& entry) {
    // The filter and the nesting limit may raise errors, which see the
    // running contexts as they are outside the stage.
    entry.Release();
    try {
        if (!InstanceFilter(inst, type) || !ev) return;
        RunHandler(ev, inst, inst, type, subtype, &entry);
    } catch (ZQKNLException& e) {
        Error_UnhandledException(e.m_value);
    }
}

EventStageScope::EventStageScope(int32_t type, int32_t subtype)
    : m_type(type), m_subtype(subtype), m_depth(s_depth), m_object(event_object), m_eventType(event_type),
      m_number(event_number), m_relative(g_ArgumentRelative) {}

EventStageScope::~EventStageScope() { PutBack(); }

void EventStageScope::PutBack() {
    s_depth = m_depth;
    event_object = m_object;
    event_type = m_eventType;
    event_number = m_number;
    g_ArgumentRelative = m_relative;
    m_set = false;
}

bool EventStageScope::Hold(const CEvent* ev) {
    // Under the nesting limit only; beyond it each instance goes the
    // per-instance way, which raises the error.
    if (!ev || m_depth >= kMaxEventNesting) {
        if (m_set) PutBack();
        return false;
    }
    s_depth = m_depth + 1;
    event_object = ev->m_owner;
    event_type = m_type;
    event_number = m_subtype;
    g_ArgumentRelative = false;
    m_set = true;
    return true;
}

void RunEvent_PerformHeld(CInstance* inst, CEvent* ev, EventStageScope& held, VMEventEntry& entry) {
    try {
        // The filter's error sees the running contexts as they are outside
        // the stage.
        if (__builtin_expect(inst->m_objectKind != OBJECT_KIND_INSTANCE, 0)) entry.Release();
        if (!InstanceFilter(inst, held.Type()) || !ev->m_code) return;
        entry.Run(ev->m_code, inst, inst);
    } catch (ZQKNLException& e) {
        entry.Release();
        // The unhandled-exception path sees the variables as they were
        // outside the event, as a per-instance run leaves them on its way out.
        held.PutBack();
        Error_UnhandledException(e.m_value);
        held.Hold(ev);
    }
}

void RunEvent_PerformAll(int32_t type, int32_t subtype) {
    if (g_PendingRoom != -1 || !g_CurrentRoom) return;
    g_CurrentRoom->activeList.Walk([&](CInstance* inst) {
        if (inst->IsSkipped()) return;
        if (inst->m_objectKind != OBJECT_KIND_INSTANCE) Error_Raise("Attempt to dispatch event on non-instance object");
        bool run = type == ev_cleanup ? !g_ErrorFlag : PendingRoomAllows(inst, type);
        if (run) PerformEvent(inst, inst, inst->i_objectindex, type, subtype);
    });
}
