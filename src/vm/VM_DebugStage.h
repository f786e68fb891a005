// Times one run-loop stage in the profiler (category 6, an index into the
// profiler's stage names) for the scope's life, while the frame is profiled.
// Costs one flag test when profiling is off.
#pragma once
#include <cstdint>

#include "vm/VM_Profile.h"

enum ProfileStageId : int32_t {
    kStageHandleCollision = 0,
    kStageCollisionInstance = 1,
    kStageComputeBoundingBox = 2,
    kStagePreciseCollision = 3,
    kStageHandleStep = 4,
    kStageHandleInstanceMovement = 5,
    kStagePhysicsWorldUpdate = 6,
    kStageUpdateActiveLists = 7,
    kStageHandleAlarm = 8,
    kStageHandleMouse = 9,
    kStageHandleOther = 10,
    kStageParticleSystemUpdateAll = 11,
    kStageDrawRoom = 12,
    kStageDrawTheRoom = 13,
    kStageSpriteDraw = 15,
    kStageSpriteDrawSimple = 16,
    kStageRoomSpeedSync = 20,
    kStageStartFrame = 25,
    kStageEndFrame = 26,
};

class ProfileStageScope {
public:
    explicit ProfileStageScope(ProfileStageId stage) : m_on(g_VMProfiling) {
        if (m_on) g_VMProfiler.begin(6, stage);
    }
    // Closed also when an exception leaves the scope; not when profiling
    // stopped meanwhile (the next profiled frame starts with an empty stack).
    ~ProfileStageScope() {
        if (m_on && g_VMProfiling) g_VMProfiler.end();
    }
    ProfileStageScope(const ProfileStageScope&) = delete;
    ProfileStageScope& operator=(const ProfileStageScope&) = delete;

private:
    bool m_on;
};
