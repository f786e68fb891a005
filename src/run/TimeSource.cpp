// Time sources: the trees under the three roots, their ticks from the step
// and the wall clock, and the time_source_* and call_later builtins.
#include "run/TimeSource.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/Prefault.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/ObjectBase.h"
#include "core/ScriptArray.h"
#include "instance/Instance.h"
#include "game/Run_Main.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Error.h"
#include "run/Run_Loop.h"

namespace {

// Runs script timers as trees hanging from three roots and exposes them to scripts. Elapsed time
// collects in a root, TimeSource_Tick pushes it down to the descendants, and a second walk then
// fires the sources that are due and deletes those marked destroyed. Ordinary sources are reached
// through s_map by id, while call_later ones live outside that map, under their own root. Parents
// own their children, so deleting a source deletes its whole branch. TimeSource_Init must have run
// before ticks or calls have any effect.
int32_t s_nextId = 0;
CTimeSource* s_global = nullptr;
CStatefulTimeSource* s_game = nullptr;
CTimeSource* s_callLater = nullptr;
KN_STARTUP_WRITTEN std::unordered_map<int32_t, CTimeSource*> s_map;
// Non-owning: the constructor adds each source and the destructor takes it out, so a source whose
// Configure failed leaves no stale pointer here.
std::vector<CConfigurableTimeSource*> s_configurable;  // every live one (collector roots)

// The callback and its arguments are held in native memory, so they are reported to the collector
// here. Call_later sources are covered too, since they share the constructor that fills
// s_configurable.
void MarkRoots(GCRootSink sink) {
    for (CConfigurableTimeSource* t : s_configurable) {
        if (t->m_callback.Kind() == VALUE_OBJECT && t->m_callback.pObj) sink(t->m_callback.pObj);
        for (const RValue& a : t->m_args)
            if ((a.Kind() == VALUE_OBJECT) && a.pObj) sink(a.pObj);
    }
}

void Unmap(CTimeSource* t) {
    auto it = s_map.find(t->m_id);
    // The pointer check and the missing-entry case matter: call_later sources have no entry, and
    // TimeSource_Destroy may have erased this one already.
    if (it != s_map.end() && it->second == t) s_map.erase(it);
    for (CTimeSource* c : t->m_children) Unmap(c);
}

// Reports to the console without raising, so the script carries on after naming a source that is
// gone.
void NoSuchSource(int32_t id) {
    g_pConsole->Output("Error: Index %d does not correspond to an existing time source\n", id);
}

// The update pass of P: due sources fire, destroyed ones are removed.
void UpdatePass(CTimeSource* p) {
    // Callbacks can add or remove children while the loop runs, so it walks a copy. A sibling
    // added by a callback waits for the next tick.
    std::vector<CTimeSource*> copy = p->m_children;
    for (CTimeSource* c : copy) {
        // An earlier sibling's callback may have deleted c. The pointer in the copy must not be
        // followed until c is found in the live list again.
        if (std::find(p->m_children.begin(), p->m_children.end(), c) == p->m_children.end()) continue;
        if (!c->IsDestroyed()) {
            auto* cs = static_cast<CConfigurableTimeSource*>(c);
            // A source fires at most once per pass, however many periods have gone by; Fire
            // decides what becomes of the surplus.
            if (c->m_kind >= 2 && cs->m_state == TS_ACTIVE && cs->m_progress >= cs->m_period) c->Fire();
            // The callback may have changed p's children, so c is looked up again before it is
            // used.
            if (std::find(p->m_children.begin(), p->m_children.end(), c) == p->m_children.end()) continue;
            // Descends whatever state c is in, because each child keeps its own state and can be
            // due under a stopped parent.
            UpdatePass(c);
            // Tested after the callback and the descent, so a source that destroyed itself, or was
            // marked from below, is removed in this same pass once nothing in its branch is
            // running.
            if (!c->IsDestroyed()) continue;
        }
        if (std::find(p->m_children.begin(), p->m_children.end(), c) != p->m_children.end()) {
            // Must come before RemoveChild, which frees c and its descendants, while Unmap still
            // has to read their ids.
            Unmap(c);
            p->RemoveChild(c);
        }
    }
}

bool InCallbackTree(CTimeSource* t) { return t->FindRunningCallback() != nullptr; }

// Depth-first search by id, needed for call_later sources because s_map does not hold them.
CTimeSource* FindInTree(CTimeSource* t, int32_t id) {
    if (t->m_id == id) return t;
    for (CTimeSource* c : t->m_children)
        if (CTimeSource* f = FindInTree(c, id)) return f;
    return nullptr;
}

}  // namespace

// Each construction uses up an id, even when the source is then rejected by Configure and deleted,
// so ids can have gaps.
CTimeSource::CTimeSource(int32_t kind) : m_kind(kind), m_id(s_nextId++) {}

CTimeSource::~CTimeSource() {
    for (CTimeSource* c : m_children) delete c;
}

void CTimeSource::RemoveChild(CTimeSource* child) {
    // Passing the source itself means dropping all its children. The list is swapped out first, so
    // m_children is already empty while they are being deleted.
    if (child == this) {
        std::vector<CTimeSource*> all;
        all.swap(m_children);
        for (CTimeSource* c : all) delete c;
        return;
    }
    auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it == m_children.end()) return;
    m_children.erase(it);
    delete child;
}

CTimeSource* CTimeSource::FindRunningCallback() {
    for (CTimeSource* c : m_children)
        if (CTimeSource* f = c->FindRunningCallback()) return f;
    return nullptr;
}

// The base class has no destroyed flag, so a root just passes the mark on and survives.
void CTimeSource::MarkDestroyed(bool recursive) {
    if (recursive)
        for (CTimeSource* c : m_children) c->MarkDestroyed(true);
}

void CTimeSource::Start() {}

// Hands over the sum collected since the last call as one amount. Two additions of 8000 and 9000
// microseconds reach the children as a single 17000, so a frame-based source still counts one
// step.
void CTimeSource::PropagateTime() {
    for (CTimeSource* c : m_children) c->AddTime(m_pending);
    m_pending = 0;
}

void CStatefulTimeSource::Start() {
    m_state = TS_ACTIVE;
    // Starting a source starts its whole subtree, each child through its own override.
    for (CTimeSource* c : m_children) c->Start();
}

CConfigurableTimeSource::CConfigurableTimeSource(CTimeSource* parent, int32_t kind)
    : CStatefulTimeSource(kind), m_parent(parent) {
    // Gives the callback a defined kind before the source becomes visible to MarkRoots; Configure
    // later releases this value before storing the real one.
    RValue_InitUnset(&m_callback);
    s_configurable.push_back(this);
}

CConfigurableTimeSource::~CConfigurableTimeSource() {
    RValue_Release(&m_callback);
    for (RValue& a : m_args) RValue_Release(&a);
    auto it = std::find(s_configurable.begin(), s_configurable.end(), this);
    if (it != s_configurable.end()) s_configurable.erase(it);
}

void CConfigurableTimeSource::AddTime(int64_t amount) {
    m_pending = amount;
    // Frame-based sources count calls and ignore the amount, so one tick adds 1. Sources that are
    // not active gain nothing.
    if (m_state == TS_ACTIVE) m_progress += m_unit == TS_UNIT_FRAMES ? 1 : amount;
    // Children receive the time even when this source is paused or stopped; their own state
    // decides whether they count it.
    for (CTimeSource* c : m_children) c->AddTime(amount);
    m_pending = 0;
}

CTimeSource* CConfigurableTimeSource::FindRunningCallback() {
    return m_inCallback ? this : CTimeSource::FindRunningCallback();
}

void CConfigurableTimeSource::MarkDestroyed(bool recursive) {
    m_destroyed = true;
    CTimeSource::MarkDestroyed(recursive);
}

void CConfigurableTimeSource::Start() {
    // No repetitions left means the source ran to its end, so it begins afresh with the full
    // count. A paused or stopped source with repetitions left keeps its progress and remaining
    // count. m_repsCompleted is not touched.
    if (m_repsRemaining == 0) {
        m_state = TS_INACTIVE;
        m_progress = 0;
        m_repsRemaining = m_reps;
    }
    CStatefulTimeSource::Start();
}

namespace {

void StateAll(CTimeSource* t, int32_t state) {
    // Kind 0 roots are not CStatefulTimeSource objects, so the cast is valid from kind 1 upwards.
    if (t->m_kind >= 1) static_cast<CStatefulTimeSource*>(t)->m_state = state;
    for (CTimeSource* c : t->m_children) StateAll(c, state);
}

void CallBack(CConfigurableTimeSource* t) {
    std::vector<RValue*> ptrs;
    for (RValue& a : t->m_args) ptrs.push_back(&a);
    RValue result;
    RValue_InitUndefined(&result);
    RValue cb;
    RValue_Copy(&cb, &t->m_callback);  // the callback may reconfigure its own source
    // While this is set, the destroy functions mark the source instead of deleting it, which keeps
    // the object alive until the call has returned.
    t->m_inCallback = true;
    struct Done {
        CConfigurableTimeSource* t;
        RValue* cb;
        RValue* result;
        // Runs on every way out of CallBack, an exception passing through included, so the source
        // cannot stay flagged as running.
        ~Done() {
            t->m_inCallback = false;
            RValue_Release(cb);
            RValue_Release(result);
        }
    } done{t, &cb, &result};
    // The global object serves as both instances of the call, as a timer belongs to no particular
    // instance.
    CInstance* g = reinterpret_cast<CInstance*>(g_pGlobalObject);
    VM_Guarded([&] { VM_CallMethod(g, g, &result, (int32_t)ptrs.size(), &cb, ptrs.data()); });
}

}  // namespace

void CConfigurableTimeSource::Fire() {
    m_repsCompleted++;
    // A count of -1 means repeat forever: it is not decremented and never reaches 0.
    if (m_repsRemaining > 0) m_repsRemaining--;
    if (m_repsRemaining != 0) {
        // Carries the overshoot into the next period to avoid drift. With a period of 100000 and a
        // progress of 250000, the source fires once and keeps 50000; the other full period is
        // dropped.
        m_progress = m_period > 0 ? m_progress % m_period : 0;
    } else {
        // Progress is pinned to the period, so the time remaining of a finished source reads 0.
        m_progress = m_period;
        m_state = TS_STOPPED;
    }
    // Comes last, so that a callback which restarts, stops or reconfigures its own source has the
    // final word on the state.
    CallBack(this);
}

// Counts like the base version, but the last repetition marks the source destroyed instead of
// stopped. UpdatePass then deletes it after the callback returns.
void CSelfDestructingTimeSource::Fire() {
    m_repsCompleted++;
    if (m_repsRemaining > 0) m_repsRemaining--;
    if (m_repsRemaining != 0) {
        m_progress = m_period > 0 ? m_progress % m_period : 0;
    } else {
        m_progress = m_period;
        m_destroyed = true;
    }
    CallBack(this);
}

// All checks come before the first assignment, so a rejected call leaves the old settings working.
// A low or fractional period gives a console warning and is adjusted. On success the source is
// inactive and has to be started.
bool CConfigurableTimeSource::Configure(double period, int32_t unit, const RValue* callback, const RValue* args,
                                        int64_t reps, int32_t expiry) {
    if (unit != 0 && unit != 1) {
        Error_Raise("Illegal time source unit type: %d", unit);
        return false;
    }
    if (unit == 0 && period < 1e-6)
        g_pConsole->Output("Warning: Second-based time source period was too low and will be clipped (min: 1e-6).\n");
    if (unit == 1 && period < 1)
        g_pConsole->Output("Warning: Frame-based time source period was too low and will be clipped (min: 1).\n");
    else if (unit == 1 && period != std::floor(period))
        g_pConsole->Output("Warning: Non-integral period for a frame-based time source will be converted to an integer.\n");
    if (!callback || !VM_IsCallable(callback)) {
        Error_Raise("Time source callback must be a method or function");
        return false;
    }
    // A null args means no arguments. An array that claims a length but has no storage is refused,
    // since the copy below would have nothing to read.
    if (args && (args->Kind() != VALUE_ARRAY || !args->pArray || (!args->pArray->items && args->pArray->length > 0))) {
        Error_Raise("Time source callback arguments must be an array");
        return false;
    }
    if (reps == 0 || reps < -1) {
        Error_Raise("Illegal time source repetition value: %d", (int)reps);
        return false;
    }
    if (expiry != 0 && expiry != 1) {
        Error_Raise("Illegal time source expiry type: %d", expiry);
        return false;
    }
    if (unit == 1) {
        // The cast drops the fraction: 2.7 steps become 2, and 0.4 is first raised to 1.
        m_period = (int64_t)std::max(period, 1.0);
    } else {
        const double us = std::max(period, 1e-6) * 1000000.0;
        // Seconds are kept as whole microseconds, so 0.5 becomes 500000. The limit is the largest
        // double below 2^63; anything above it, infinity or NaN would make the cast undefined and
        // gets that largest value instead.
        m_period = (us > 9.223372036854775e18 || std::isnan(us)) ? 0x7FFFFFFFFFFFFC00ll : (int64_t)us;
        // Rounding in the multiplication could leave the minimum just under 1, and Fire needs a
        // period above zero to take the remainder.
        if (m_period < 1) m_period = 1;
    }
    m_unit = unit;
    m_reps = reps;
    m_expiry = expiry;
    RValue_Release(&m_callback);
    RValue_Copy(&m_callback, callback);
    for (RValue& a : m_args) RValue_Release(&a);
    m_args.clear();
    if (args && args->pArray) {
        const ScriptArray* a = args->pArray;
        const int32_t n = a->items ? a->length : 0;
        m_args.resize((size_t)n);
        for (int32_t i = 0; i < n; i++) RValue_Copy(&m_args[(size_t)i], &a->items[i]);
    }
    // Descendants are made inactive as well, but the counters reset below are those of this source
    // alone.
    StateAll(this, TS_INACTIVE);
    m_progress = 0;
    m_repsRemaining = reps;
    m_repsCompleted = 0;
    return true;
}

void TimeSource_Init() {
    // Makes a repeated start-up possible: old trees are deleted before new roots replace them.
    TimeSource_Shutdown();
    // Fixes the root ids: the global root gets 0, the game root 1 and the call_later root 2, so
    // the first source made afterwards has 3.
    s_nextId = 0;
    s_global = new CTimeSource(0);
    s_game = new CStatefulTimeSource(1);
    s_game->m_state = TS_ACTIVE;
    s_callLater = new CTimeSource(0);
    // The call_later root is left out of the map on purpose of lookup: TimeSource_Find gives null
    // for it and for the sources beneath it.
    s_map[s_global->m_id] = s_global;
    s_map[s_game->m_id] = s_game;
    static bool rooted = false;
    // The collector keeps its provider across a restart of the time sources, so it is registered
    // once per process.
    if (!rooted) {
        GC_AddRootProvider(MarkRoots);
        rooted = true;
    }
}

// Deleting the roots deletes every source, and their destructors empty s_configurable. Null roots
// are fine, so this can run before the first start-up or twice in a row.
void TimeSource_Shutdown() {
    delete s_global;
    delete s_game;
    delete s_callLater;
    s_global = s_callLater = nullptr;
    s_game = nullptr;
    s_map.clear();
}

CTimeSource* TimeSource_GlobalRoot() { return s_global; }
CTimeSource* TimeSource_GameRoot() { return s_game; }
CTimeSource* TimeSource_CallLaterRoot() { return s_callLater; }

CTimeSource* TimeSource_Find(int32_t id) {
    auto it = s_map.find(id);
    return it == s_map.end() ? nullptr : it->second;
}

// Just collects the time in the two wall-clock roots; sources see it at the next TimeSource_Tick.
void TimeSource_AddRealTime(int64_t us) {
    if (!s_global) return;
    s_global->AddTime(us);
    s_callLater->AddTime(us);
}

// All three trees receive their time before any callback runs, so a callback that reads a source
// in another tree sees this tick's progress. Firing order is global, call_later, game.
void TimeSource_Tick(int64_t stepDelta) {
    if (!s_global) return;
    s_global->PropagateTime();
    s_callLater->PropagateTime();
    s_game->AddTime(stepDelta);
    s_game->PropagateTime();
    UpdatePass(s_global);
    UpdatePass(s_callLater);
    UpdatePass(s_game);
}

void Run_HandleTimeSources() { TimeSource_Tick(g_StepDelta); }

CConfigurableTimeSource* TimeSource_Create(int32_t parentId, double period, int32_t unit, const RValue* callback,
                                           const RValue* args, int64_t reps, int32_t expiry) {
    CTimeSource* parent = TimeSource_Find(parentId);
    if (!parent) {
        NoSuchSource(parentId);
        return nullptr;
    }
    auto* t = new CConfigurableTimeSource(parent);
    if (!t->Configure(period, unit, callback, args, reps, expiry)) {
        delete t;
        return nullptr;
    }
    // Linked and mapped after Configure has succeeded, so the failure path can delete the source
    // without unhooking it.
    parent->m_children.push_back(t);
    s_map[t->m_id] = t;
    return t;
}

void TimeSource_Destroy(int32_t id) {
    CTimeSource* t = TimeSource_Find(id);
    if (!t) return NoSuchSource(id);
    if (t->m_kind != 2 && t->m_kind != 3) {
        g_pConsole->Output("Error: Cannot destroy a built-in time source\n");
        return;
    }
    if (!t->m_children.empty()) {
        g_pConsole->Output("Error: Cannot destroy the time source (index %d) until its children have been destroyed\n", id);
        return;
    }
    // The id stops resolving at once, even if the object has to outlive a running callback.
    s_map.erase(id);
    auto* c = static_cast<CConfigurableTimeSource*>(t);
    // Deleting now would free the object whose Fire is still on the stack. The mark leaves the
    // deletion to UpdatePass.
    if (c->m_inCallback) c->MarkDestroyed(false);
    else t->GetParent()->RemoveChild(t);
}

void TimeSource_DestroyTree(int32_t id) {
    CTimeSource* t = TimeSource_Find(id);
    if (!t) return NoSuchSource(id);
    // Drops the ids of the whole subtree first, because the objects may be gone after the next
    // step.
    Unmap(t);
    // One running callback anywhere below is enough to postpone deletion of the entire tree, as
    // freeing an ancestor would free the running source too.
    if (InCallbackTree(t)) {
        t->MarkDestroyed(true);
    } else if (t->GetParent() != t) {
        // A source that is its own parent is a root; others are unlinked from their parent and
        // deleted with their branch.
        t->GetParent()->RemoveChild(t);
    } else {
        t->RemoveChild(t);  // a root keeps itself, loses its descendants
        // Unmap took the root's own entry as well, so it is put back.
        s_map[t->m_id] = t;
    }
}

// Builds a source that runs once, or forever with loop, and starts it immediately. It is not
// entered in s_map, so TimeSource_CallCancel is the way to reach it by id.
int32_t TimeSource_CallLater(double period, int32_t unit, const RValue* callback, bool loop) {
    if (!s_callLater) return -1;
    auto* t = new CSelfDestructingTimeSource(s_callLater);
    if (!t->Configure(period, unit, callback, nullptr, loop ? -1 : 1, 1)) {
        delete t;
        return -1;
    }
    s_callLater->m_children.push_back(t);
    t->Start();
    return t->m_id;
}

void TimeSource_CallCancel(int32_t id) {
    CTimeSource* t = s_callLater ? FindInTree(s_callLater, id) : nullptr;
    if (!t) return NoSuchSource(id);
    if (t->m_kind != 2 && t->m_kind != 3) {
        g_pConsole->Output("Error: Cannot destroy a built-in time source\n");
        return;
    }
    auto* c = static_cast<CConfigurableTimeSource*>(t);
    // A looping call may cancel itself from inside its callback, in which case it is marked and
    // UpdatePass deletes it.
    if (c->m_inCallback) c->MarkDestroyed(false);
    else t->GetParent()->RemoveChild(t);
}

int32_t TimeSource_Count() {
    // Takes off the two mapped roots and adds the call_later sources, which are outside the map.
    // Five map entries and one waiting call give 5 - 2 + 1 = 4.
    return (int32_t)s_map.size() - 2 + (s_callLater ? (int32_t)s_callLater->m_children.size() : 0);
}

// ---------------------------------------------------------------------------
// Script builtins of the time-source family.
namespace {

// Scripts may name a source by reference or by plain number.
int32_t SourceArg(RValue* args, int32_t i) {
    if (args[i].Kind() == VALUE_REF) return RValue_RefIndex(&args[i]);
    return Arg_GetInt32(args, i);
}

// The source named by argument 0, or null after the console message.
CTimeSource* SourceOrSay(RValue* args) {
    const int32_t id = SourceArg(args, 0);
    CTimeSource* t = TimeSource_Find(id);
    if (!t) NoSuchSource(id);
    return t;
}

bool Configurable(const CTimeSource* t) { return t->m_kind == 2 || t->m_kind == 3; }

void F_TimeSourceCreate(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    // Set before any check, so a failed creation returns a reference with index -1.
    RValue_InitRef(&r, REFTYPE_TIME_SOURCE, -1);
    if (argc < 4 || argc > 7) {
        Error_Raise("time_source_create: 4-7 arguments are required");
        return;
    }
    const int32_t parent = SourceArg(args, 0);
    CConfigurableTimeSource* t =
        TimeSource_Create(parent, Arg_GetReal(args, 1), Arg_GetInt32(args, 2), &args[3], argc > 4 ? &args[4] : nullptr,
                          argc > 5 ? Arg_GetInt64(args, 5) : 1, argc > 6 ? Arg_GetInt32(args, 6) : 1);
    if (t) RValue_InitRef(&r, REFTYPE_TIME_SOURCE, t->m_id);
}

void F_TimeSourceDestroy(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitUndefined(&r);
    if (argc < 1) return;
    // A true second argument destroys the whole tree; without it a source that still has children
    // is refused.
    if (argc > 1 && Arg_GetBool(args, 1)) TimeSource_DestroyTree(SourceArg(args, 0));
    else TimeSource_Destroy(SourceArg(args, 0));
}

void F_TimeSourceStart(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (!t) return;
    if (t->m_kind == 0) g_pConsole->Output("Error: Cannot change the state of a stateless built-in time source\n");
    else t->Start();
}

// Changes just the sources that are in the from state. Pausing thus leaves stopped and inactive
// ones alone, but resuming a parent also wakes a descendant that had been paused by its own call.
void SetStateIf(CTimeSource* t, int32_t from, int32_t to) {
    if (t->m_kind >= 1) {
        auto* s = static_cast<CStatefulTimeSource*>(t);
        if (s->m_state == from) s->m_state = to;
    }
    for (CTimeSource* c : t->m_children) SetStateIf(c, from, to);
}

void StopTree(CTimeSource* t) {
    if (Configurable(t)) {
        auto* c = static_cast<CConfigurableTimeSource*>(t);
        // A source not yet started stays inactive, and a finished one keeps its full progress. For
        // the rest the remaining count is kept: stopped after 2 of 5 repetitions, a source has 3
        // left when started again.
        if (c->m_state != TS_INACTIVE && c->m_repsRemaining != 0) {
            c->m_state = TS_STOPPED;
            c->m_progress = 0;
        }
    }
    for (CTimeSource* c : t->m_children) StopTree(c);
}

void F_TimeSourceStop(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (!t) return;
    if (!Configurable(t)) g_pConsole->Output("Error: Cannot stop a built-in time source\n");
    else StopTree(t);
}

void F_TimeSourcePause(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (!t) return;
    if (t->m_kind == 0) g_pConsole->Output("Error: Cannot change the state of a stateless built-in time source\n");
    else SetStateIf(t, TS_ACTIVE, TS_PAUSED);
}

void F_TimeSourceResume(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (!t) return;
    if (t->m_kind == 0) g_pConsole->Output("Error: Cannot change the state of a stateless built-in time source\n");
    else SetStateIf(t, TS_PAUSED, TS_ACTIVE);
}

void F_TimeSourceReset(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (!t) return;
    if (!Configurable(t)) {
        g_pConsole->Output("Error: Cannot reset a built-in time source\n");
        return;
    }
    auto* c = static_cast<CConfigurableTimeSource*>(t);
    // The whole subtree goes inactive, while progress and repetition counts are reset for the
    // named source alone.
    StateAll(c, TS_INACTIVE);
    c->m_progress = 0;
    c->m_repsRemaining = c->m_reps;
    c->m_repsCompleted = 0;
}

void F_TimeSourceGetState(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (!t) return;
    // The stateless global root has no state to report and answers -1.
    RValue_InitReal(&r, t->m_kind >= 1 ? static_cast<CStatefulTimeSource*>(t)->m_state : -1);
}

void F_TimeSourceRepsCompleted(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (t && Configurable(t)) RValue_InitReal(&r, (double)static_cast<CConfigurableTimeSource*>(t)->m_repsCompleted);
}

void F_TimeSourceRepsRemaining(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (!t || !Configurable(t)) return;
    const int64_t rem = static_cast<CConfigurableTimeSource*>(t)->m_repsRemaining;
    // An endless source has no remaining count, so the result stays undefined.
    if (rem != -1) RValue_InitReal(&r, (double)rem);
}

void F_TimeSourceGetUnits(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (t) RValue_InitReal(&r, Configurable(t) ? static_cast<CConfigurableTimeSource*>(t)->m_unit : -1);
}

void F_TimeSourceExists(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    // Never an argument error: anything that names no source is false.
    bool found = false;
    const RValue& a = args[0];
    if (a.Kind() == VALUE_REF) {
        found = TimeSource_Find(RValue_RefIndex(&a)) != nullptr;
    } else if (a.Kind() == VALUE_REAL || a.Kind() == VALUE_INT32 || a.Kind() == VALUE_INT64 ||
               a.Kind() == VALUE_BOOL) {
        const double d = a.Kind() == VALUE_INT32 ? double(a.v32) : a.Kind() == VALUE_INT64 ? double(a.v64) : a.val;
        // The range test comes before the cast, which is undefined for values outside int32; NaN
        // fails both comparisons. Fractions are cut off, so 3.7 asks for source 3.
        found = d >= INT32_MIN && d <= INT32_MAX && TimeSource_Find(int32_t(d)) != nullptr;
    }
    RValue_InitBool(&r, found);
}

void F_TimeSourceReconfigure(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitUndefined(&r);
    if (argc < 4 || argc > 7) {
        Error_Raise("time_source_reconfigure: 4-7 arguments are required");
        return;
    }
    CTimeSource* t = SourceOrSay(args);
    if (!t) return;
    if (!Configurable(t)) {
        g_pConsole->Output("Error: Cannot reset a built-in time source\n");
        return;
    }
    static_cast<CConfigurableTimeSource*>(t)->Configure(
        Arg_GetReal(args, 1), Arg_GetInt32(args, 2), &args[3], argc > 4 ? &args[4] : nullptr,
        argc > 5 ? Arg_GetInt64(args, 5) : 1, argc > 6 ? Arg_GetInt32(args, 6) : 1);
}

// A count of the source's unit as a script number: seconds for second-based
// sources (kept in microseconds), steps otherwise.
double InUnits(const CConfigurableTimeSource* c, int64_t amount) {
    // For example, a stored 1500000 reads as 1.5 for a second-based source.
    return c->m_unit == TS_UNIT_SECONDS ? double(amount) / 1000000.0 : double(amount);
}

void F_TimeSourceGetPeriod(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (!t || !Configurable(t)) return;
    const auto* c = static_cast<CConfigurableTimeSource*>(t);
    RValue_InitReal(&r, InUnits(c, c->m_period));
}

void F_TimeSourceGetTimeRemaining(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (!t || !Configurable(t)) return;
    const auto* c = static_cast<CConfigurableTimeSource*>(t);
    // Progress can pass the period between the time push and the update pass, where another
    // source's callback may read it, so negative results are clipped to 0.
    RValue_InitReal(&r, InUnits(c, std::max<int64_t>(c->m_period - c->m_progress, 0)));
}

void F_TimeSourceGetParent(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (t && Configurable(t)) RValue_InitReal(&r, t->GetParent()->m_id);
}

void F_TimeSourceGetChildren(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    CTimeSource* t = SourceOrSay(args);
    if (!t) return;
    // The array holds the children's ids as plain numbers. A source without children gives an
    // empty array.
    ScriptArray* a = Array_Create();
    if (!a) return;
    const int32_t n = (int32_t)t->m_children.size();
    if (n > 0 && Array_SetLength(a, n))
        for (int32_t i = 0; i < n; i++) RValue_InitReal(&a->items[i], t->m_children[(size_t)i]->m_id);
    RValue_InitArray(&r, a);
}

void F_CallLater(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) {
    RValue_InitReal(&r, -1);
    if (argc < 3) return;
    const int32_t id = TimeSource_CallLater(Arg_GetReal(args, 0), Arg_GetInt32(args, 1), &args[2],
                                            argc > 3 && Arg_GetBool(args, 3));
    if (id >= 0) RValue_InitRef(&r, REFTYPE_TIME_SOURCE, id);
}

void F_CallCancel(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    RValue_InitUndefined(&r);
    TimeSource_CallCancel(SourceArg(args, 0));
}

void F_SecondsToBpm(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    const double s = Arg_GetReal(args, 0);
    // Half a second per beat gives 120. Zero, negative and NaN input all give infinity.
    RValue_InitReal(&r, s > 0 ? 60.0 / s : INFINITY);
}

void F_BpmToSeconds(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) {
    const double b = Arg_GetReal(args, 0);
    RValue_InitReal(&r, b > 0 ? 60.0 / b : INFINITY);
}

const BuiltinImpl kTimeSourceImpls[] = {
    {"time_source_create", F_TimeSourceCreate},
    {"time_source_destroy", F_TimeSourceDestroy},
    {"time_source_start", F_TimeSourceStart},
    {"time_source_stop", F_TimeSourceStop},
    {"time_source_pause", F_TimeSourcePause},
    {"time_source_resume", F_TimeSourceResume},
    {"time_source_reset", F_TimeSourceReset},
    {"time_source_reconfigure", F_TimeSourceReconfigure},
    {"time_source_get_period", F_TimeSourceGetPeriod},
    {"time_source_get_reps_completed", F_TimeSourceRepsCompleted},
    {"time_source_get_reps_remaining", F_TimeSourceRepsRemaining},
    {"time_source_get_units", F_TimeSourceGetUnits},
    {"time_source_get_time_remaining", F_TimeSourceGetTimeRemaining},
    {"time_source_get_state", F_TimeSourceGetState},
    {"time_source_get_parent", F_TimeSourceGetParent},
    {"time_source_get_children", F_TimeSourceGetChildren},
    {"time_source_exists", F_TimeSourceExists},
    {"time_seconds_to_bpm", F_SecondsToBpm},
    {"time_bpm_to_seconds", F_BpmToSeconds},
    {"call_later", F_CallLater},
    {"call_cancel", F_CallCancel},
};

}  // namespace

void TimeSource_ProvideBuiltins() { Builtin_Provide(kTimeSourceImpls); }

// The rows with -1 belong to the four handlers that inspect argc themselves. The handlers with 1
// read args[0] without checking, so a change to their rows or argument use has to be made in both
// places.
void TimeSource_RegisterBuiltins() {
    static const BuiltinRow kRows[] = {
        {"time_source_create", -1},
        {"time_source_destroy", -1},
        {"time_source_start", 1},
        {"time_source_stop", 1},
        {"time_source_pause", 1},
        {"time_source_resume", 1},
        {"time_source_reset", 1},
        {"time_source_reconfigure", -1},
        {"time_source_get_period", 1},
        {"time_source_get_reps_completed", 1},
        {"time_source_get_reps_remaining", 1},
        {"time_source_get_units", 1},
        {"time_source_get_time_remaining", 1},
        {"time_source_get_state", 1},
        {"time_source_get_parent", 1},
        {"time_source_get_children", 1},
        {"time_source_exists", 1},
        {"time_seconds_to_bpm", 1},
        {"time_bpm_to_seconds", 1},
        {"call_later", -1},
        {"call_cancel", 1},
    };
    Builtin_RegisterRows(kRows);
}
