// Time sources: timers in trees under three roots (wall clock, game time and
// the hidden root of call_later), counting seconds or steps and calling a
// script function when their period has passed.
#pragma once
#include <cstdint>
#include <vector>

#include "core/RValue.h"

enum TimeSourceState : int32_t { TS_INACTIVE = 0, TS_ACTIVE = 1, TS_PAUSED = 2, TS_STOPPED = 3 };
enum TimeSourceUnit : int32_t { TS_UNIT_SECONDS = 0, TS_UNIT_FRAMES = 1 };

class CTimeSource {
public:
    explicit CTimeSource(int32_t kind);
    virtual ~CTimeSource();
    CTimeSource(const CTimeSource&) = delete;
    CTimeSource& operator=(const CTimeSource&) = delete;

    void RemoveChild(CTimeSource* child);  // itself: every child
    virtual CTimeSource* GetParent() { return this; }
    virtual void AddTime(int64_t amount) { m_pending += amount; }
    virtual CTimeSource* FindRunningCallback();
    virtual void MarkDestroyed(bool recursive);
    virtual void Start();
    virtual void Fire() {}
    virtual bool IsDestroyed() const { return false; }
    void PropagateTime();

    int64_t m_pending = 0;
    std::vector<CTimeSource*> m_children;
    int32_t m_kind;  // 0 stateless root, 1 stateful root, 2 configurable, 3 self-destructing
    int32_t m_id;
};

class CStatefulTimeSource : public CTimeSource {
public:
    explicit CStatefulTimeSource(int32_t kind) : CTimeSource(kind) {}
    void Start() override;
    int32_t m_state = TS_INACTIVE;
};

class CConfigurableTimeSource : public CStatefulTimeSource {
public:
    explicit CConfigurableTimeSource(CTimeSource* parent, int32_t kind = 2);
    ~CConfigurableTimeSource() override;
    CTimeSource* GetParent() override { return m_parent; }
    void AddTime(int64_t amount) override;
    CTimeSource* FindRunningCallback() override;
    void MarkDestroyed(bool recursive) override;
    void Start() override;
    void Fire() override;
    bool IsDestroyed() const override { return m_destroyed; }
    // False (nothing changed) when validation raised and returned.
    bool Configure(double period, int32_t unit, const RValue* callback, const RValue* args, int64_t reps,
                   int32_t expiry);

    int64_t m_progress = 0, m_period = 1;
    bool m_destroyed = false;
    CTimeSource* m_parent;
    RValue m_callback;
    std::vector<RValue> m_args;
    int32_t m_unit = TS_UNIT_SECONDS;
    int64_t m_reps = 1, m_repsRemaining = 1, m_repsCompleted = 0;
    int32_t m_expiry = 1;
    bool m_inCallback = false;
};

class CSelfDestructingTimeSource : public CConfigurableTimeSource {
public:
    explicit CSelfDestructingTimeSource(CTimeSource* parent) : CConfigurableTimeSource(parent, 3) {}
    void Fire() override;
};

// Start-up (makes the roots) and shutdown (deletes every source).
void TimeSource_Init();
void TimeSource_Shutdown();
CTimeSource* TimeSource_GlobalRoot();
CTimeSource* TimeSource_GameRoot();
CTimeSource* TimeSource_CallLaterRoot();
CTimeSource* TimeSource_Find(int32_t id);  // the id map (roots 0 and 1 included)
// Wall-clock microseconds since the previous tick, to the global and
// call-later roots.
void TimeSource_AddRealTime(int64_t microseconds);
// The step's tick: propagation from the roots, then the update passes.
void TimeSource_Tick(int64_t stepDelta);
CConfigurableTimeSource* TimeSource_Create(int32_t parentId, double period, int32_t unit, const RValue* callback,
                                           const RValue* args, int64_t reps, int32_t expiry);
void TimeSource_Destroy(int32_t id);
void TimeSource_DestroyTree(int32_t id);
// -1 on failure.
int32_t TimeSource_CallLater(double period, int32_t unit, const RValue* callback, bool loop);
void TimeSource_CallCancel(int32_t id);
int32_t TimeSource_Count();
// The time family: its rows in their fixed order, and the handlers by name.
void TimeSource_RegisterBuiltins();
void TimeSource_ProvideBuiltins();

// The "TimeSource.." builtin family (its place in the order: game/Run_Functions.h).
void TimeSource_RegisterBuiltins();
