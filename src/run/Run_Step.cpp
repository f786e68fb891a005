// The game step: event stages over the current room's instances in a fixed
// order, each followed by the deferred list changes and the stop check, and
// the draw phase entry.
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "core/Hash.h"
#include "core/PreStep.h"
#include "input/IO_Main.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "instance/Instance_Services.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "game/Event.h"
#include "game/Object_Class.h"
#include "game/Run_ActiveListsHook.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "game/TimeLine_Main.h"
#include "run/Run_Loop.h"
#include "run/TimeSource.h"
#include "vm/VM_DebugStage.h"
#include "vm/VM_Exec.h"


namespace {

// The step's own walks over every instance read a few fields of each record
// and pass it in nanoseconds: they ask for only the lines they read, from
// this many visits ahead. The motion walk and the first walk read the line
// of hot fields (flags, position, motion, previous position, image); when
// paths are followed, or some instance has path or timeline state, the path
// link's line too. With many instances the first walk of a frame finds their
// records out of the caches (the rest of the frame has used them), so each
// line comes from memory: a short look-ahead leaves that walk waiting on the
// lines one after another.
constexpr size_t kStepWalkAhead = 24;
// (Function objects, so that each walk's loads are inlined into it.)
constexpr auto LoadHotFields = [](const CInstance* i) { __builtin_prefetch(&i->m_Instflags); };
constexpr auto LoadHotFieldsAndPath = [](const CInstance* i) {
    __builtin_prefetch(&i->m_Instflags);
    __builtin_prefetch(&i->pPath);
};

// Takes a stage stamp: instances created from here on wait for the next stage.
inline uint64_t TakeStamp() { return g_EventStageCounter++; }

inline bool Eligible(const CInstance* inst, uint64_t stamp) {
    return !inst->IsSkipped() && inst->createdStamp <= stamp;
}

// Calls fn with the instance, and with the object whose list it is on when
// fn takes both.
template <typename Fn>
inline void Visit(Fn& fn, CInstance* inst, CObject* o) {
    if constexpr (std::is_invocable_v<Fn&, CInstance*, CObject*>) fn(inst, o);
    else fn(inst);
}

// What an event reading or writing a member of the instance waits on: the
// cell its last member lookup found (the next lookup of the same member
// answers with it), or else the start of its member map.
inline void LoadMemberCell(const CInstance* inst) {
    if (inst->m_lastCell) __builtin_prefetch(inst->m_lastCell);
    else __builtin_prefetch(inst->m_properties);
}

// The records some visits ahead of k in an object's run start loading, and
// the member cell of one nearer (its record loaded by now); the successor
// of k, as the walk fixes it before k's event. A visit takes some 10 ns and
// the records of a large room come from memory: the distances leave each
// load more than 100 ns. A quiet batch (see FillQuiet) asks for a whole
// batch's loads at once, so the cell's distance is more than a batch: the
// records it reads were asked for by the batch before.
constexpr size_t kEventRecordAhead = 40;
constexpr size_t kEventCellAhead = 20;
inline ObjectInstanceNode* LoadAhead(const ObjectInstanceList& list, size_t k) {
    static_assert(kEventRecordAhead > kEventCellAhead && kEventCellAhead > VMEventEntry::Source::kQuietBatch);
    const size_t n = list.run.size();
    const ObjectInstanceList::Entry* const run = list.run.data();
    if (__builtin_expect(k + kEventRecordAhead < n, 1)) {
        // Inside the run: one bound for all three.
        if (const CInstance* i = run[k + kEventRecordAhead].inst) Instance_PrefetchForEvent(i);
        if (const CInstance* i = run[k + kEventCellAhead].inst) LoadMemberCell(i);
        return run[k + 1].node;
    }
    if (k + kEventCellAhead < n && run[k + kEventCellAhead].inst) LoadMemberCell(run[k + kEventCellAhead].inst);
    return k + 1 < n ? run[k + 1].node : nullptr;
}

// image_index moved on by image_speed; in version-2 games the sprite's own
// playback speed scales it: frames per game frame directly, frames per
// second through the game speed.
inline void AdvanceImage(CInstance* inst, bool scaled, float speed, int32_t speedType) {
    if (!scaled) inst->i_imageindex += inst->i_imagespeed;
    else if (speedType == 1) inst->i_imageindex += inst->i_imagespeed * speed;
    else if (g_GameSpeed != 0) inst->i_imageindex += float(speed / g_GameSpeed) * inst->i_imagespeed;
}

// image_index wrapped once into [0, n); true when it wrapped. An instance
// without frames (n 0) wraps in every step.
inline bool WrapImage(CInstance* inst, float n) {
    if (inst->i_imageindex >= n) {
        inst->i_imageindex -= n;
        return true;
    }
    if (inst->i_imageindex < 0) {
        inst->i_imageindex += n;
        return true;
    }
    return false;
}

// The sprite's playback speed (version-2 games); false when it has none to
// apply.
inline bool SpriteSpeed(int32_t sprite, float* speed, int32_t* speedType) {
    const InstanceServices& sv = g_InstanceServices;
    return g_GameForm.version2 && sv.spriteSpeed && sv.spriteSpeed(sprite, speed, speedType);
}

inline bool PlayedBySequence(CInstance* inst) {
    return g_GameForm.version2 && g_SequenceStepHooks.animateInstance && g_SequenceStepHooks.animateInstance(inst);
}

// What the pre-step's animation asks of a sprite, kept while the walk passes
// instances that share it: asking costs a few calls into the sprites each,
// and the movers of a game mostly share one sprite. Kept only between
// instances whose pre-step runs no game code (nothing then can change a
// sprite); `plain` is an existing sprite played by its frames, neither a
// sequence nor a skeleton, whose frame count is the sprite's own.
struct SpriteAnimation {
    static constexpr int32_t kNone = INT32_MIN;
    int32_t sprite = kNone;
    bool plain = false;
    bool scaled = false;
    float speed = 0;
    int32_t speedType = 0;
    float frames = 0;
};

// The pre-step animation of an instance with a sprite when no object has an
// Animation End event, as Run_PreStep makes it.
void AnimateShared(CInstance* inst, SpriteAnimation& c) {
    const int32_t s = inst->i_spriteindex;
    if (s == c.sprite && c.plain) {
        AdvanceImage(inst, c.scaled, c.speed, c.speedType);
        WrapImage(inst, c.frames);
        return;
    }
    // Asked anew; a sequence sprite's instance (its hook plays it) and a
    // skeleton's are asked again for the next instance too.
    c.sprite = SpriteAnimation::kNone;
    if (PlayedBySequence(inst)) return;
    c.speed = 0;
    c.speedType = 0;
    c.scaled = SpriteSpeed(s, &c.speed, &c.speedType);
    AdvanceImage(inst, c.scaled, c.speed, c.speedType);
    const InstanceServices& sv = g_InstanceServices;
    c.plain = sv.spriteExists && sv.spriteExists(s) && (!sv.spriteType || sv.spriteType(s) != 2);
    c.frames = inst->GetImageNumber();
    if (c.plain) c.sprite = s;
    WrapImage(inst, c.frames);
}

// ---------------------------------------------------------------------------
// Pre-steps left due. Of a step whose instances' pre-steps nothing can
// observe before the Step events, the pre-step waits: the Step events' walk
// does each instance's as it reaches it (it loads the record then anyway),
// and whatever may look at an instance first catches it up (see
// core/PreStep.h): a read or write of its builtin variables catches that
// one up, a builtin not known to leave instances alone or a walk of the
// engine's own catches every one up, and so does the end of the Step
// events. An instance's pre-step reads only its own fields, its sprite and
// the game's speed; while pre-steps are due, nothing changes those without
// catching up first, so each comes out as the step's start would make it.
struct PreStepWindow {
    uint64_t due = 0;   // active instances at the step's start
    uint64_t done = 0;  // pre-steps done since, of instances then active
    // Kept across the code that runs between catch-ups: whatever changes a
    // sprite or the game's speed is a builtin or a setting, which catches
    // every instance up (and ends the window) first.
    SpriteAnimation sprite;
};
PreStepWindow s_window;

// An instance's pre-step when no object has an Animation End event and no
// instance has path or timeline state (the first walk's otherwise).
inline void PlainPreStep(CInstance* inst, SpriteAnimation& shared) {
    inst->i_xprevious = inst->i_x;
    inst->i_yprevious = inst->i_y;
    // A sprite-less instance's animation is image_speed added to
    // image_index (its wrap over 0 frames leaves it as it is).
    if (inst->i_spriteindex < 0) inst->i_imageindex += inst->i_imagespeed;
    else AnimateShared(inst, shared);
}

void CatchUpDue(CInstance* inst) {
    inst->MarkPreStepDone();
    // A deactivated or destroyed instance had no pre-step at the start.
    if (inst->IsSkipped()) return;
    PlainPreStep(inst, s_window.sprite);
    ++s_window.done;
}

// The walks' own catch-up: inst is an instance of the room.
inline void CatchUp(CInstance* inst) {
    if (__builtin_expect(g_PreStep.pending, 0) && inst->PreStepDue()) CatchUpDue(inst);
}

void CatchUpHook(CInstance* inst) {
    if (inst && IsInstanceObject(inst) && inst->PreStepDue()) CatchUpDue(inst);
}

void FlushHook() {
    g_PreStep.pending = false;
    // Every instance active at the start has had its pre-step: nothing to walk.
    if (s_window.done >= s_window.due || !g_CurrentRoom) return;
    g_CurrentRoom->activeList.WalkLoading(kStepWalkAhead, LoadHotFields, [](CInstance* inst) {
        if (inst->PreStepDue()) CatchUpDue(inst);
    });
}

// Whether this step's pre-steps may wait: each would be no more than
// PlainPreStep and run no code (no Animation End event, no sprite played by
// a sequence), no sequence in the room moves instances from its own walk,
// and no debugger may stop inside the step and look.
bool PreStepsMayWait(bool pathState) {
    if (pathState || Object_EventLists[ev_other][7].count != 0 || g_VMDebugLoop) return false;
    if (g_GameForm.version2 && g_SequenceStepHooks.animateInstance &&
        (!g_SequenceStepHooks.anySequenceSprite || g_SequenceStepHooks.anySequenceSprite()))
        return false;
    return g_CurrentRoom->sequenceElementIds.count == 0;
}

// Leaves the step's pre-steps due: every instance is due from here on.
void LeavePreStepsDue() {
    g_PreStep.catchUp = CatchUpHook;
    g_PreStep.flush = FlushHook;
    g_PreStepParity ^= INSTFLAG_PRESTEP_PARITY;
    s_window.due = (uint64_t)g_CurrentRoom->activeList.count;
    s_window.done = 0;
    s_window.sprite = SpriteAnimation{};
    g_PreStep.pending = true;
}

// Whether any object answers an event of the type.
bool AnyListener(int32_t type) {
    for (const ObjectEventList& l : Object_EventLists[type])
        if (l.count != 0) return true;
    return false;
}

// An error that leaves the step ends what is left due (the ways out the
// step takes itself do so before they leave). An error of that walk's own
// while the first one unwinds is dropped with whatever it left due.
struct PreStepsDone {
    ~PreStepsDone() {
        if (!g_PreStep.pending) return;
        try {
            g_PreStep.flush();
        } catch (...) {
            g_PreStep.pending = false;
        }
    }
};

// What a pull makes of an instance of an object's run: one to hand over, one
// to pass (taken out, not yet of this stage), or one the held road would not
// run as it is (another object's, by a change this stage), where the pulls
// stop and leave it to the walk.
enum class Vetted { Run, Pass, Stop };
// Whether an instance the filter lets through is one to hand over.
inline bool RunsAsItIs(const CInstance* inst, int32_t objectIndex) {
    return inst->i_objectindex == objectIndex && IsInstanceObject(inst);
}
inline Vetted Vet(const CInstance* inst, uint64_t stamp, int32_t objectIndex) {
    if (!inst || !Eligible(inst, stamp)) return Vetted::Pass;
    return RunsAsItIs(inst, objectIndex) ? Vetted::Run : Vetted::Stop;
}

// The walk of one object's contiguous run as ForEachListed makes it, pulled
// one instance at a time by the stage's event entry at the end of the code
// it ran on the one before (see VMEventEntry::Source), while ForEachListed
// visits an instance of the run. It hands over only instances the held road
// would run as they are (still of the object, an instance the filter lets
// through); at anything else (an instance taken out of the list, the run's
// end, an instance for the caller's own checks) it answers null and the walk
// goes on from where the pulls left it.
struct PulledRun : VMEventEntry::Source {
    ObjectInstanceList* list = nullptr;
    CObject* object = nullptr;
    uint64_t stamp = 0;
    int32_t type = 0;
    bool open = false;                     // a visit of the run is under way
    size_t k = 0;                          // the instance visited last
    ObjectInstanceNode* next = nullptr;    // its successor, fixed before its event
    uint64_t removals = 0;                 // the list's removals before its event
    // For each instance of the quiet batch: its place in the run, as k
    // holds it once it is handed over; and the run's length when the batch
    // was filled. The run only grows while a walk holds it (a removal marks
    // it stale for the next walk), so an instance's successor as the fill
    // saw it is still the run's next entry, or none at that length's end.
    size_t batchK[kQuietBatch] = {};
    size_t batchRunLength = 0;

    PulledRun() {
        Source::next = &Pull;
        Source::fillQuiet = &FillQuiet;
    }

    // Folds the instances the entry took from the batch into k and next,
    // and drops the rest: whatever reads the position calls this first.
    void Settle() {
        if (const uint32_t taken = Taken()) {
            k = batchK[taken - 1];
            next = k + 1 < batchRunLength ? list->run[k + 1].node : nullptr;
        }
        cursor = end = batch;
    }

    static CInstance* Pull(Source* s) {
        PulledRun& r = *static_cast<PulledRun*>(s);
        r.Settle();
        // The filter lets every instance through while no room change waits.
        if (!r.open || r.list->removals != r.removals || g_PendingRoom != -1 || !g_CurrentRoom ||
            r.type == ev_cleanup)
            return nullptr;
        const ObjectInstanceList& list = *r.list;
        for (;;) {
            if (!r.next) return nullptr;
            const size_t k = r.k + 1;
            if (k >= list.run.size()) return nullptr;
            CInstance* const inst = list.run[k].inst;
            const Vetted v = Vet(inst, r.stamp, r.object->m_index);
            if (v == Vetted::Stop) return nullptr;
            r.next = LoadAhead(list, k);
            r.k = k;
            if (v == Vetted::Run) {
                CatchUp(inst);
                return inst;
            }
        }
    }

    // The instances Pull would hand over next, as many as the batch holds
    // and Pull would find without answering null, for pulls after quiet
    // code (see VMEventEntry::Source): nothing that decides them can change
    // before they are taken.
    static uint32_t FillQuiet(Source* s) {
        PulledRun& r = *static_cast<PulledRun*>(s);
        r.Settle();
        if (!r.next) return 0;
        const ObjectInstanceList& list = *r.list;
        const ObjectInstanceList::Entry* const run = list.run.data();
        const size_t n = list.run.size();
        // Below this, the loads ahead of k need no bound (see LoadAhead).
        const size_t inside = n > kEventRecordAhead ? n - kEventRecordAhead : 0;
        const int32_t index = r.object->m_index;
        const uint64_t stamp = r.stamp;
        CInstance** __restrict const out = r.batch;
        size_t* __restrict const outK = r.batchK;
        uint32_t c = 0;
        // The batch's pre-steps are done as it is filled, before any of its
        // events: nothing runs between the pulls that find them and here.
        const bool pending = g_PreStep.pending;
        const uint32_t parity = g_PreStepParity;
        uint64_t done = 0;
        auto take = [&](CInstance* inst, size_t k) {
            if (__builtin_expect(pending, 0)) {
                const uint32_t flags = inst->m_Instflags;
                if ((flags & INSTFLAG_PRESTEP_PARITY) != parity) {
                    inst->m_Instflags = flags ^ INSTFLAG_PRESTEP_PARITY;
                    PlainPreStep(inst, s_window.sprite);
                    ++done;
                }
            }
            out[c] = inst;
            outK[c] = k;
            ++c;
        };
        // Passed instances do not count: like Pull, the batch ends empty
        // only where Pull would answer null (see Vet). A set next says
        // k + 1 < n.
        size_t k = r.k + 1;
        // Inside the run: LoadAhead's loads need no bound, and the batch
        // goes on past k.
        for (; k < inside; ++k) {
            CInstance* const inst = run[k].inst;
            if (const CInstance* i = run[k + kEventRecordAhead].inst) Instance_PrefetchForEvent(i);
            if (const CInstance* i = run[k + kEventCellAhead].inst) LoadMemberCell(i);
            if (inst && Eligible(inst, stamp)) {
                if (!RunsAsItIs(inst, index)) goto filled;
                take(inst, k);
                if (c == kQuietBatch) goto filled;
            }
        }
        // The run's last entries.
        for (;; ++k) {
            CInstance* const inst = run[k].inst;
            const ObjectInstanceNode* const next = LoadAhead(list, k);
            if (inst && Eligible(inst, stamp)) {
                if (!RunsAsItIs(inst, index)) break;
                take(inst, k);
            }
            if (!next || c == kQuietBatch) break;
        }
    filled:
        s_window.done += done;
        r.batchRunLength = n;
        r.cursor = out;
        r.end = out + c;
        return c;
    }
};

// Each eligible instance of each object that answers (type, subtype), in the
// objects' list order and each object's own instance order. With a pulled
// run, the visit of an instance of an object's contiguous run may go on
// through the instances after it (see PulledRun).
template <typename Fn>
void ForEachListed(int32_t type, int32_t subtype, uint64_t stamp, Fn&& fn, PulledRun* pulled = nullptr) {
    if ((uint32_t)type >= 15 || (uint32_t)subtype >= 256) return;
    const ObjectEventList& l = Object_EventLists[type][subtype];
    for (int32_t i = 0; i < l.count; i++) {
        CObject* o = Object_Get(l.items[(size_t)i]);
        if (!o) continue;
        ObjectInstanceList& list = o->m_instances;
        list.Refresh();
        // The contiguous run while it mirrors the links; the successor is
        // fixed before each event, as a walk of the links fixes it, so an
        // instance added behind the last one waits for the next stage.
        ObjectInstanceNode* node = nullptr;
        for (size_t k = 0; k < list.run.size();) {
            const ObjectInstanceList::Entry e = list.run[k];
            ObjectInstanceNode* next = LoadAhead(list, k);
            const uint64_t removals = list.removals;
            if (e.inst && Eligible(e.inst, stamp)) {
                if (pulled) {
                    pulled->list = &list;
                    pulled->object = o;
                    pulled->k = k;
                    pulled->next = next;
                    pulled->removals = removals;
                    pulled->open = true;
                    Visit(fn, e.inst, o);
                    pulled->open = false;
                    // Go on after the last instance visited.
                    pulled->Settle();
                    k = pulled->k;
                    next = pulled->next;
                } else {
                    Visit(fn, e.inst, o);
                }
            }
            if (list.removals != removals) {
                // The event took instances out: go on along the links.
                node = next;
                break;
            }
            if (!next) break;
            ++k;
        }
        while (node) {
            ObjectInstanceNode* next = node->next;
            CInstance* inst = node->inst;
            if (inst && Eligible(inst, stamp)) Visit(fn, inst, o);
            node = next;
        }
    }
}

void RaiseListed(int32_t type, int32_t subtype) {
    const uint64_t stamp = TakeStamp();
    // An object's handler is found once for all of its instances. An
    // instance whose object changed during this stage is still on its old
    // object's list (the move waits for the stage's end) and runs its new
    // object's handler, as a lookup of its own gives.
    CObject* found = nullptr;
    CEvent* ev = nullptr;
    // One interpreter context serves every instance of the stage, and the
    // event variables are set once for each object's run of instances.
    VMEventEntry entry;
    EventStageScope scope(type, subtype);
    bool held = false;
    PulledRun run;
    run.stamp = stamp;
    run.type = type;
    auto visit = [&](CInstance* inst, CObject* o) {
        CatchUp(inst);
        if (inst->i_objectindex != o->m_index) {
            // Its own dispatch sets and puts back the variables itself, from
            // the values outside the stage.
            if (held) scope.PutBack();
            held = false;
            entry.Release();
            RunEvent_Perform(inst, inst, type, subtype);
            return;
        }
        if (o != found) {
            found = o;
            ev = o->FindEvent(type, subtype);
            held = false;
        }
        if (!held) held = scope.Hold(ev);
        if (held) RunEvent_PerformHeld(inst, ev, scope, entry);
        else RunEvent_PerformFound(inst, ev, type, subtype, entry);
    };
    // The held road pulls the instances after the one it runs from the walk.
    entry.SetSource(&run);
    ForEachListed(type, subtype, stamp, visit, &run);
}

// After each stage: apply the deferred changes; true when the step must stop
// (and then with no pre-step left due).
bool Check() {
    UpdateActiveLists();
    if (g_PendingRoom == -1) return false;
    PreStep_Flush();
    return true;
}

}  // namespace


void UpdateActiveLists() {
    ProfileStageScope stage(kStageUpdateActiveLists);
    if (g_PendingActivationChanges.count > 0) {
        if (g_CurrentRoom) g_CurrentRoom->ApplyActivationChanges();
        g_PendingActivationChanges.Clear();
    }
    for (int32_t i = 0; i < g_DeferredObjectChanges.count; i++) {
        CInstance* inst = g_DeferredObjectChanges.items[i];
        inst->ApplyObjectChange();
        inst->m_Instflags &= ~INSTFLAG_OBJECT_CHANGE;
    }
    g_DeferredObjectChanges.Clear();
    for (int32_t i = 0; i < g_DeferredDepthChanges.count; i++) {
        CInstance* inst = g_DeferredDepthChanges.items[i];
        if (g_CurrentRoom && (inst->m_Instflags & INSTFLAG_ON_LAYER))
            CLayerManager::UpdateInstanceDepth(g_CurrentRoom, inst);
    }
    g_DeferredDepthChanges.Clear();
    if (g_ParticleRoomHooks.applyDepths) g_ParticleRoomHooks.applyDepths();
    if (g_AfterActiveListsHook) g_AfterActiveListsHook();
}

void Run_ClearDeferredLists() {
    g_DeferredObjectChanges.Clear();
    g_DeferredDepthChanges.Clear();
}

void Run_PreStep(CInstance* inst) {
    // Without a sprite there is no sequence to play, no playback speed and
    // no frame: image_speed alone moves image_index, over 0 frames.
    const bool spriteless = inst->i_spriteindex < 0;
    float speed = 0;
    int32_t speedType = 0;
    bool scaled = false;
    if (!spriteless) {
        // A sprite made from a sequence plays it: its frames and Animation
        // End come from the sequence.
        if (PlayedBySequence(inst)) return;
        scaled = SpriteSpeed(inst->i_spriteindex, &speed, &speedType);
    }
    AdvanceImage(inst, scaled, speed, speedType);
    const float n = spriteless ? 0.0f : inst->GetImageNumber();
    // Only objects with Animation End code answer it (their list is built
    // with the step's own lists), so without one nothing is dispatched.
    if (WrapImage(inst, n) && Object_EventLists[ev_other][7].count != 0) RunEvent_Perform(inst, inst, ev_other, 7);
}

void HandleStep(int32_t subtype) {
    ProfileStageScope stage(kStageHandleStep);
    RaiseListed(ev_step, subtype);
}

void HandleAlarm() {
    ProfileStageScope stage(kStageHandleAlarm);
    // One stamp for the whole stage: an instance created by an alarm event
    // waits for the next stage, not only for the next alarm number.
    const uint64_t stamp = TakeStamp();
    for (int32_t n = 0; n < kInstanceAlarmCount; n++) {
        ForEachListed(ev_alarm, n, stamp, [&](CInstance* inst) {
            int32_t t = inst->i_timer[n];
            if (t < 0) return;
            inst->i_timer[n] = --t;
            if (t == 0) RunEvent_Perform(inst, inst, ev_alarm, n);
        });
    }
}

void Run_HandleTimelines() {
    if (!g_CurrentRoom) return;
    const uint64_t stamp = TakeStamp();
    g_CurrentRoom->activeList.Walk([&](CInstance* inst) {
        if (Eligible(inst, stamp) && (inst->m_Instflags & INSTFLAG_TIMELINE_RUNNING) && inst->pPath) {
            InstancePathTimeline* pt = inst->pPath;
            const int32_t t = pt->i_timelineindex;
            CTimeLine* tl = t >= 0 ? TimeLine_Get(t) : nullptr;
            if (tl && tl->GetMomentCount() > 0) {
                const double p = pt->i_timelineposition, s = pt->i_timelinespeed;
                const double prev = pt->i_timelineprevposition;
                pt->i_timelineprevposition = (float)p;
                if (s > 0) {
                    const int32_t a = tl->FirstMomentAtOrAfter(p), b = tl->FirstMomentAtOrAfter(p + s);
                    pt->i_timelineposition = (float)(p + s);
                    for (int32_t k = a; k < b; k++) TimeLine_PerformMoment(inst, inst, t, k);
                } else if (s < 0) {
                    pt->i_timelineposition = (float)(p + s);
                    for (int32_t k = tl->LastMomentAtOrBefore(p); k >= 0 && tl->GetMomentTime(k) > p + s; k--)
                        TimeLine_PerformMoment(inst, inst, t, k);
                } else {
                    const int32_t a = tl->FirstMomentAtOrAfter(prev), b = tl->FirstMomentAtOrAfter(p);
                    for (int32_t k = a; k < b; k++) TimeLine_PerformMoment(inst, inst, t, k);
                }
                if ((inst->m_Instflags & INSTFLAG_TIMELINE_LOOP) && inst->pPath) {
                    pt = inst->pPath;
                    const int32_t last = tl->GetMomentTime(tl->GetMomentCount() - 1);
                    if (s < 0) {
                        if (pt->i_timelineposition < 0) pt->i_timelineposition = (float)last;
                    } else if (pt->i_timelineposition > (float)last) {
                        pt->i_timelineposition = 0;
                    }
                }
            }
        }
    });
}

void HandleKeyboard() {
    const InputState& in = g_InputState;
    bool anyHeld = in.anyKeyPressed || in.anyKeyDown;
    bool anyPressed = in.anyKeyPressed;
    bool anyReleased = in.anyKeyReleased;
    for (int32_t k = 8; k < IO_KEY_COUNT; k++) {
        const bool pressed = in.keyPressed[k] != 0;
        if (in.keyDown[k] || pressed) {
            RaiseListed(ev_keyboard, k);
            anyHeld = true;
        }
        if (pressed) {
            RaiseListed(ev_keypress, k);
            anyPressed = true;
        }
        if (in.keyReleased[k]) {
            RaiseListed(ev_keyrelease, k);
            anyReleased = true;
        }
    }
    RaiseListed(ev_keyboard, anyHeld ? 1 : 0);
    RaiseListed(ev_keypress, anyPressed ? 1 : 0);
    RaiseListed(ev_keyrelease, anyReleased ? 1 : 0);
}

namespace {

float s_mouseX = 0, s_mouseY = 0;

// Instances under the mouse (precise shape test) among those that handle it.
void RaiseUnderMouse(int32_t subtype) {
    const uint64_t stamp = TakeStamp();
    ForEachListed(ev_mouse, subtype, stamp, [&](CInstance* inst) {
        if (Instance_CollisionPoint(inst, true, s_mouseX, s_mouseY)) RunEvent_Perform(inst, inst, ev_mouse, subtype);
    });
}

// Two bits per instance: 1 under the mouse now, 2 under it before.
constexpr int16_t kMouseNow = 1, kMouseBefore = 2;

void MouseEnterLeave() {
    uint64_t stamp = TakeStamp();
    std::unordered_set<CInstance*> seen;  // an instance listed for both is updated once
    for (int32_t sub : {10, 11})
        ForEachListed(ev_mouse, sub, stamp, [&](CInstance* inst) {
            if (!seen.insert(inst).second) return;
            const int16_t was = (inst->m_nMouseOver & kMouseNow) ? kMouseBefore : 0;
            const int16_t now = Instance_CollisionPoint(inst, true, s_mouseX, s_mouseY) ? kMouseNow : 0;
            inst->m_nMouseOver = (int16_t)(was | now);
        });
    stamp = TakeStamp();
    ForEachListed(ev_mouse, 10, stamp, [&](CInstance* inst) {
        if ((inst->m_nMouseOver & kMouseNow) && !(inst->m_nMouseOver & kMouseBefore))
            RunEvent_Perform(inst, inst, ev_mouse, 10);
    });
    stamp = TakeStamp();
    ForEachListed(ev_mouse, 11, stamp, [&](CInstance* inst) {
        if (!(inst->m_nMouseOver & kMouseNow) && (inst->m_nMouseOver & kMouseBefore))
            RunEvent_Perform(inst, inst, ev_mouse, 11);
    });
}

}  // namespace

void HandleMouse() {
    ProfileStageScope stage(kStageHandleMouse);
    if (g_GestureProcessHook) g_GestureProcessHook();
    // The mouse position of device 0 in room coordinates: the window
    // position until views map it.
    s_mouseX = (float)IO_DeviceX(0);
    s_mouseY = (float)IO_DeviceY(0);
    const bool v2 = g_GameForm.version2;
    auto held = [&] {
        bool any = false;
        for (int b = 1; b <= 3; b++)
            if (IO_MouseButtonDown(b, 0) || IO_MouseButtonPressed(b, 0)) {
                any = true;
                RaiseUnderMouse(b - 1);
                RaiseListed(ev_mouse, 49 + b);
            }
        if (!any) RaiseUnderMouse(3);
    };
    if (!v2) held();
    for (int b = 1; b <= 3; b++)
        if (IO_MouseButtonPressed(b, 0)) {
            RaiseUnderMouse(3 + b);
            RaiseListed(ev_mouse, 12);
            RaiseListed(ev_mouse, 52 + b);
        }
    if (v2) held();
    for (int b = 1; b <= 3; b++)
        if (IO_MouseButtonReleased(b, 0)) {
            RaiseUnderMouse(6 + b);
            RaiseListed(ev_mouse, 13);
            RaiseListed(ev_mouse, 55 + b);
        }
    MouseEnterLeave();
    if (IO_MouseWheelUp(0)) RaiseListed(ev_mouse, 60);
    if (IO_MouseWheelDown(0)) RaiseListed(ev_mouse, 61);
}

namespace {

// Whether the instance has a shape (a sprite or a mask that exists); its box
// is brought up to date first.
bool HasShape(CInstance* inst) {
    const InstanceServices& sv = g_InstanceServices;
    const bool shape = sv.spriteExists && ((inst->i_spriteindex >= 0 && sv.spriteExists(inst->i_spriteindex)) ||
                                           (inst->i_maskindex >= 0 && sv.spriteExists(inst->i_maskindex)));
    if (shape && (inst->m_Instflags & INSTFLAG_BBOX_DIRTY) && sv.computeBoundingBox) sv.computeBoundingBox(inst, true);
    return shape;
}

}  // namespace

void HandleOther() {
    ProfileStageScope stage(kStageHandleOther);
    if (!g_CurrentRoom) return;
    const float w = (float)g_CurrentRoom->width, h = (float)g_CurrentRoom->height;
    uint64_t stamp = TakeStamp();
    ForEachListed(ev_other, 0, stamp, [&](CInstance* inst) {
        const float* b = inst->i_bbox;  // left, top, right, bottom
        const bool outside = HasShape(inst) ? (b[2] < 0 || b[0] > w || b[3] < 0 || b[1] > h)
                                            : (inst->i_x < 0 || inst->i_x > w || inst->i_y < 0 || inst->i_y > h);
        constexpr uint32_t kWasOutside = 0x2000;
        if (outside) {
            if (!(inst->m_Instflags & kWasOutside)) {
                inst->m_Instflags |= kWasOutside;
                RunEvent_Perform(inst, inst, ev_other, 0);
            }
        } else {
            inst->m_Instflags &= ~kWasOutside;
        }
    });
    stamp = TakeStamp();
    ForEachListed(ev_other, 1, stamp, [&](CInstance* inst) {
        const float* b = inst->i_bbox;
        const bool crossing = HasShape(inst) ? (b[0] < 0 || b[2] > w || b[1] < 0 || b[3] > h)
                                             : (inst->i_x < 0 || inst->i_x > w || inst->i_y < 0 || inst->i_y > h);
        if (crossing) RunEvent_Perform(inst, inst, ev_other, 1);
    });
    Run_HandleViewEvents();
}

namespace {

// The room area of one view: its bounding rectangle and, for a turned view,
// its four corners in edge order.
struct ViewArea {
    bool visible = false;
    bool turned = false;
    float left = 0, top = 0, right = 0, bottom = 0;
    float cx[4] = {}, cy[4] = {};
};

void BoundCorners(ViewArea& a) {
    float l = a.cx[0], r = a.cx[0], t = a.cy[0], b = a.cy[0];
    for (int k = 1; k < 4; k++) {
        l = std::min(l, a.cx[k]);
        r = std::max(r, a.cx[k]);
        t = std::min(t, a.cy[k]);
        b = std::max(b, a.cy[k]);
    }
    a.left = std::trunc(l);
    a.right = std::trunc(r);
    a.top = std::trunc(t);
    a.bottom = std::trunc(b);
}

ViewArea AreaOf(const RoomView& v) {
    ViewArea a;
    a.visible = true;
    if (g_GameForm.version2) {
        float c[8];
        if (!g_pfnCameraViewCorners || !g_pfnCameraViewCorners(v.cameraId, c)) return a;  // (0, 0, 0, 0)
        for (int k = 0; k < 4; k++) {
            a.cx[k] = c[2 * k];
            a.cy[k] = c[2 * k + 1];
        }
        BoundCorners(a);
        a.turned = true;
        return a;
    }
    if (v.angle <= 0.0001f) {
        // Halves round to even (the default rounding mode).
        a.left = std::nearbyint(v.viewX);
        a.top = std::nearbyint(v.viewY);
        a.right = std::nearbyint(v.viewX + v.viewW);
        a.bottom = std::nearbyint(v.viewY + v.viewH);
        return a;
    }
    const double ang = double(v.angle) * -0.017453292;
    const double c = std::cos(ang), s = std::sin(ang);
    const double u = v.viewW / 2.0, h = v.viewH / 2.0;
    const double mx = v.viewX + u, my = v.viewY + h;
    const double dx[4] = {-u, u, u, -u}, dy[4] = {h, h, -h, -h};
    for (int k = 0; k < 4; k++) {
        a.cx[k] = float(mx + c * dx[k] + s * dy[k]);
        a.cy[k] = float(my - s * dx[k] + c * dy[k]);
    }
    BoundCorners(a);
    a.turned = true;
    return a;
}

// Below 0: the point lies inside edge k (corner k to corner k + 1).
float EdgeSide(const ViewArea& a, int k, float px, float py) {
    const int n = (k + 1) & 3;
    const float ex = a.cx[n] - a.cx[k], ey = a.cy[n] - a.cy[k];
    return ex * (py - a.cy[k]) - ey * (px - a.cx[k]);
}

bool BoxWhollyOutside(const ViewArea& a, const float* b) {  // b: left, top, right, bottom
    return a.left > b[2] || b[0] > a.right || a.top > b[3] || b[1] > a.bottom;
}

bool OutsideView(const ViewArea& a, CInstance* inst) {
    if (HasShape(inst)) {
        const float* b = inst->i_bbox;
        if (BoxWhollyOutside(a, b)) return true;
        if (!a.turned) return false;
        const float px[4] = {b[0], b[2], b[2], b[0]}, py[4] = {b[1], b[1], b[3], b[3]};
        for (int k = 0; k < 4; k++) {
            bool allBeyond = true;
            for (int j = 0; j < 4 && allBeyond; j++) allBeyond = EdgeSide(a, k, px[j], py[j]) >= 0;
            if (allBeyond) return true;
        }
        return false;
    }
    const float x = inst->i_x, y = inst->i_y;
    if (x < a.left || x > a.right || y < a.top || y > a.bottom) return true;
    if (!a.turned) return false;
    for (int k = 0; k < 4; k++)
        if (EdgeSide(a, k, x, y) >= 0) return true;
    return false;
}

// Only instances with a shape meet a view's boundary.
bool OnViewBoundary(const ViewArea& a, CInstance* inst) {
    if (!HasShape(inst)) return false;
    const float* b = inst->i_bbox;
    if (BoxWhollyOutside(a, b)) return false;
    if (!a.turned) return !(a.left < b[0] && b[2] < a.right && a.top < b[1] && b[3] < a.bottom);
    const float px[4] = {b[0], b[2], b[2], b[0]}, py[4] = {b[1], b[1], b[3], b[3]};
    bool anyStrictlyBeyond = false;
    for (int k = 0; k < 4; k++) {
        bool anyInside = false;
        for (int j = 0; j < 4; j++) {
            const float side = EdgeSide(a, k, px[j], py[j]);
            if (side < 0) anyInside = true;
            if (side > 0) anyStrictlyBeyond = true;
        }
        if (!anyInside) return false;
    }
    return anyStrictlyBeyond;
}

}  // namespace

void Run_HandleViewEvents() {
    if (!g_CurrentRoom || !g_CurrentRoom->viewsEnabled) return;
    ViewArea areas[8];
    for (int n = 0; n < 8; n++) {
        const RoomView* v = g_CurrentRoom->views[n];
        if (v && v->visible) areas[n] = AreaOf(*v);
    }
    // One stamp for the eight Outside View events, another for the eight
    // Boundary View events; both are raised in every step their test holds.
    uint64_t stamp = TakeStamp();
    for (int n = 0; n < 8; n++) {
        if (!areas[n].visible) continue;
        ForEachListed(ev_other, 40 + n, stamp, [&](CInstance* inst) {
            if (OutsideView(areas[n], inst)) RunEvent_Perform(inst, inst, ev_other, 40 + n);
        });
    }
    stamp = TakeStamp();
    for (int n = 0; n < 8; n++) {
        if (!areas[n].visible) continue;
        ForEachListed(ev_other, 50 + n, stamp, [&](CInstance* inst) {
            if (OnViewBoundary(areas[n], inst)) RunEvent_Perform(inst, inst, ev_other, 50 + n);
        });
    }
}


void RunStep_BroadcastOther(int32_t subtype) { RaiseListed(ev_other, subtype); }

void RunStep_AsyncOther(int32_t subtype) {
    if (subtype < 60 || subtype > 80 || subtype == 65 || (subtype >= 76 && subtype <= 79)) return;
    if (g_SequenceStepHooks.asyncOther) g_SequenceStepHooks.asyncOther(subtype);
    RaiseListed(ev_other, subtype);
}

namespace {
struct QueuedCall {
    RValue method;
    RValue arg;
    bool hasArg;
};
std::vector<QueuedCall> s_queuedCalls;
}  // namespace


void RunStep_QueueMethodCall(const RValue* method, const char* text) {
    QueuedCall q;
    RValue_Copy(&q.method, method);
    q.hasArg = text != nullptr;
    if (text) RValue_InitString(&q.arg, text);
    else RValue_InitUndefined(&q.arg);
    s_queuedCalls.push_back(q);
}

void Run_HandleAsyncHttp() {
    // Queued method calls, in queue order; calls queued by these wait for the
    // next stage.
    std::vector<QueuedCall> calls;
    calls.swap(s_queuedCalls);
    for (size_t k = 0; k < calls.size(); k++) {
        QueuedCall& q = calls[k];
        RValue result;
        RValue_InitUndefined(&result);
        RValue* args[1] = {&q.arg};
        CInstance* g = reinterpret_cast<CInstance*>(g_pGlobalObject);
        try {
            VM_CallMethod(g, g, &result, q.hasArg ? 1 : 0, &q.method, args);
        } catch (...) {
            RValue_Release(&result);
            for (size_t j = k; j < calls.size(); j++) {
                RValue_Release(&calls[j].method);
                RValue_Release(&calls[j].arg);
            }
            throw;
        }
        RValue_Release(&result);
        RValue_Release(&q.method);
        RValue_Release(&q.arg);
    }
    if (g_pfnHttpStage) g_pfnHttpStage();
}


bool HandleInstanceMovement(bool anyPath) {
    ProfileStageScope stage(kStageHandleInstanceMovement);
    if (!g_CurrentRoom) return false;
    if (g_CurrentRoom->physicsWorld && g_pfnPhysicsStep && g_pfnPhysicsStep(anyPath)) return true;
    const uint64_t stamp = TakeStamp();
    // While no motion field has been written since a walk found them all 0
    // (and no instance has joined the room), nothing moves: a room of still
    // instances is not walked.
    CRoom* const room = g_CurrentRoom;
    const uint64_t epoch = g_InstanceMotionEpoch;
    if (!anyPath && room->motionQuietAt == epoch) return false;
    bool moving = false;
    auto move = [&](CInstance* inst) {
        if (!inst->IsSkipped()) {
            // Without friction or gravity there is nothing to apply: most
            // instances are passed over without the call.
            if (inst->i_friction != 0 || inst->i_gravity != 0) inst->ApplyFrictionGravity();
            if (anyPath && g_pfnPathAdvance && inst->pPath && inst->pPath->i_pathindex >= 0 &&
                g_pfnPathAdvance(inst) && inst->createdStamp <= stamp)
                RunEvent_Perform(inst, inst, ev_other, 8);
            if (inst->i_hspeed != 0 || inst->i_vspeed != 0)
                inst->SetPosition(inst->i_x + inst->i_hspeed, inst->i_y + inst->i_vspeed);
        }
        // Skipped ones too: one deactivated and activated again before the
        // lists are brought up to date never leaves the list, and moves again.
        moving |= (inst->i_friction != 0) | (inst->i_gravity != 0) | (inst->i_hspeed != 0) | (inst->i_vspeed != 0);
    };
    if (anyPath) room->activeList.WalkLoading(kStepWalkAhead, LoadHotFieldsAndPath, move);
    else room->activeList.WalkLoading(kStepWalkAhead, LoadHotFields, move);
    // A write during the walk (an event, a path's end) moved the count on:
    // the room is quiet only when nothing was written and nothing moves.
    if (g_CurrentRoom == room) room->motionQuietAt = !moving && g_InstanceMotionEpoch == epoch ? epoch : UINT64_MAX;
    return false;
}

void Run_Step() {
    // (A step run from inside another's code finds nothing left due: the
    // builtin that ran it caught every instance up.)
    PreStep_Flush();
    if (!g_CurrentRoom) return;
    bool anyTimeline = false, anyPath = false;
    SpriteAnimation shared;
    // The path link lies outside the hot fields' line: while no record has
    // path or timeline state, every link is null, and the walk neither loads
    // nor reads one. The count is asked again at each instance: an Animation
    // End event run by the walk can start a path on one it has yet to reach.
    const bool pathState = g_InstancesWithPathState.load(std::memory_order_relaxed) != 0;
    PreStepsDone preStepsDone;
    auto first = [&](CInstance* inst) {
        if (inst->IsSkipped()) return;
        if (g_InstancesWithPathState.load(std::memory_order_relaxed) != 0 && inst->pPath) {
            inst->pPath->i_pathpositionprevious = inst->pPath->i_pathposition;
            if (inst->pPath->i_pathindex >= 0) anyPath = true;
        }
        if (inst->m_Instflags & INSTFLAG_TIMELINE_RUNNING) anyTimeline = true;
        if (Object_EventLists[ev_other][7].count == 0) {
            PlainPreStep(inst, shared);
            return;
        }
        inst->i_xprevious = inst->i_x;
        inst->i_yprevious = inst->i_y;
        Run_PreStep(inst);
    };
    if (PreStepsMayWait(pathState)) LeavePreStepsDue();
    else if (pathState) g_CurrentRoom->activeList.WalkLoading(kStepWalkAhead, LoadHotFieldsAndPath, first);
    else g_CurrentRoom->activeList.WalkLoading(kStepWalkAhead, LoadHotFields, first);
    if (g_CurrentRoom) g_CurrentRoom->AnimateLayerElements();
    if (g_SequenceStepHooks.beginStep) g_SequenceStepHooks.beginStep();
    HandleStep(1);
    if (Check()) return;
    if (g_pfnNetworkStage) g_pfnNetworkStage();
    if (Check()) return;
    if (g_pfnWallpaperStage) g_pfnWallpaperStage();
    if (anyTimeline) Run_HandleTimelines();
    if (Check()) return;
    Run_HandleTimeSources();
    if (Check()) return;
    HandleAlarm();
    if (Check()) return;
    HandleKeyboard();
    if (Check()) return;
    // The mouse's and touches' events ask which instances lie under them.
    if (g_PreStep.pending && (AnyListener(ev_mouse) || AnyListener(ev_gesture))) PreStep_Flush();
    HandleMouse();
    if (Check()) return;
    // The effects step, the sequences' update and their step events come
    // together before the instances' Step events, with one check after all.
    if (g_pfnLayerEffectsStage) g_pfnLayerEffectsStage();
    if (g_SequenceStepHooks.update) g_SequenceStepHooks.update();
    if (g_SequenceStepHooks.step) g_SequenceStepHooks.step();
    HandleStep(0);
    PreStep_Flush();
    if (Check()) return;
    if (g_SequenceStepHooks.afterStep) g_SequenceStepHooks.afterStep();
    if (Check()) return;
    const bool physicsRan = HandleInstanceMovement(anyPath);
    if (Check()) return;
    HandleOther();
    if (Check()) return;
    Run_HandleAsyncHttp();
    if (Check()) return;
    if (!physicsRan && g_pfnCollisionStage) g_pfnCollisionStage();
    if (Check()) return;
    if (g_SequenceStepHooks.endStep) g_SequenceStepHooks.endStep();
    HandleStep(2);
    if (Check()) return;
    if (g_pfnParticleStage) g_pfnParticleStage();
}

namespace {

// Without a graphics device the draw phase runs the draw events of the
// visible instances, deepest first, in the order the frame runs them.
void DrawEventsOnly() {
    if (!g_CurrentRoom) return;
    static const int32_t kPasses[] = {76, 72, 0, 73, 77, 74, 64, 75};
    // Without any draw event there is nothing to order.
    bool any = false;
    for (int32_t sub : kPasses) any = any || Object_EventLists[ev_draw][sub].count != 0;
    if (!any) return;
    std::vector<CInstance*> order;
    for (CInstance* i = g_CurrentRoom->activeList.first; i; i = i->roomNext)
        if (!i->IsSkipped() && (i->m_Instflags & INSTFLAG_VISIBLE)) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [](const CInstance* a, const CInstance* b) { return a->i_depth > b->i_depth; });
    for (int32_t sub : kPasses) {
        if (Object_EventLists[ev_draw][sub].count == 0) continue;
        for (CInstance* i : order)
            if (!i->IsSkipped()) RunEvent_Perform(i, i, ev_draw, sub);
    }
}

}  // namespace

void Run_Draw() {
    if (g_PendingRoom != -1 || !g_CurrentRoom) return;
    g_CurrentRoom->RemoveDestroyedInstances(false);
    if (g_RunState.drawEnabled) {
        if (g_pfnDrawRoom) g_pfnDrawRoom();
        else DrawEventsOnly();
        UpdateActiveLists();
    }
    g_CurrentRoom->ScrollBackgrounds();
    UpdateActiveLists();
    g_DrawCounter++;
}
