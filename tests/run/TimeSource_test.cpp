// Time sources counted by steps and by seconds, on injected time.
#include "RunTestUtil.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "game/Run_Main.h"
#include "run/TimeSource.h"

namespace {

int g_fired = 0;
// Id that F_Count destroys from inside its own call, or -1 to destroy nothing; SetUp puts it back
// to -1 so one test's choice does not reach the next.
int32_t g_destroyOnFire = -1;

void F_Count(RValue& r, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_InitUndefined(&r);
    g_fired++;
    if (g_destroyOnFire >= 0) TimeSource_Destroy(g_destroyOnFire);
}

class TimeSourceTest : public ::testing::Test {
protected:
    // The callback given to the sources: the builtin's index held as a real, filled in by SetUp.
    RValue cb;
    RunCapture out;
    tagIConsole* saved = nullptr;
    void SetUp() override {
        RunTestInitOnce();
        int32_t idx;
        // The builtin outlives a single test, so it is registered only when the lookup fails; the
        // second lookup then gives its index in either case.
        if (!Builtin_Find("test_ts_count", &idx)) Builtin_Register("test_ts_count", F_Count, -1, 0);
        ASSERT_TRUE(Builtin_Find("test_ts_count", &idx));
        RValue_InitReal(&cb, idx);
        TimeSource_Init();
        g_fired = 0;
        g_destroyOnFire = -1;
        saved = g_pConsole;
        g_pConsole = &out;
    }
    void TearDown() override {
        TimeSource_Shutdown();
        // The captured console is a member of the fixture, so the global pointer must leave it
        // before the fixture is destroyed.
        g_pConsole = saved;
    }
    // One step: the wall clock and the game clock both advance by us.
    void Step(int64_t us) {
        // Real time is added before the tick, so that a source counting seconds can fire in the
        // same step that completes its period.
        TimeSource_AddRealTime(us);
        TimeSource_Tick(us);
    }
};

TEST_F(TimeSourceTest, CallLaterByFramesOnceAndLooping) {
    const int32_t once = TimeSource_CallLater(2, TS_UNIT_FRAMES, &cb, false);
    ASSERT_GE(once, 0);
    Step(16000);
    EXPECT_EQ(g_fired, 0);
    Step(16000);
    EXPECT_EQ(g_fired, 1);
    for (int i = 0; i < 5; i++) Step(16000);
    EXPECT_EQ(g_fired, 1);
    EXPECT_EQ(TimeSource_Count(), 0);  // gone after its only call

    const int32_t loop = TimeSource_CallLater(3, TS_UNIT_FRAMES, &cb, true);
    for (int i = 0; i < 9; i++) Step(16000);
    // Nine steps at a period of 3 give three calls, on top of the one from the first source: 1 + 3
    // = 4.
    EXPECT_EQ(g_fired, 4);
    TimeSource_CallCancel(loop);
    for (int i = 0; i < 9; i++) Step(16000);
    EXPECT_EQ(g_fired, 4);
    TimeSource_CallCancel(loop);
    EXPECT_NE(out.text.find("does not correspond to an existing time source"), std::string::npos);
}

TEST_F(TimeSourceTest, CallLaterBySecondsOnTheWallClock) {
    TimeSource_CallLater(0.5, TS_UNIT_SECONDS, &cb, false);
    // Four steps make 400000 microseconds, short of the 500000 asked for; the fifth reaches it
    // exactly and fires.
    for (int i = 0; i < 4; i++) Step(100000);
    EXPECT_EQ(g_fired, 0);
    Step(100000);
    EXPECT_EQ(g_fired, 1);
    Step(1000000);
    EXPECT_EQ(g_fired, 1);
}

TEST_F(TimeSourceTest, CreatedSourceCountsOnlyWhenStartedAndStopsAfterItsRepetitions) {
    CConfigurableTimeSource* t = TimeSource_Create(1, 1.0, TS_UNIT_SECONDS, &cb, nullptr, 3, 1);
    ASSERT_NE(t, nullptr);
    Step(2500000);
    EXPECT_EQ(g_fired, 0);
    t->Start();
    // A 2.5-second step fires once and keeps half a second.
    Step(2500000);
    EXPECT_EQ(g_fired, 1);
    EXPECT_EQ(t->m_progress, 500000);
    // The first long step used one of the three repetitions; the next two use the rest, and the
    // last finds the source stopped.
    Step(2500000);
    Step(2500000);
    Step(2500000);
    EXPECT_EQ(g_fired, 3);
    EXPECT_EQ(t->m_state, TS_STOPPED);
    EXPECT_EQ(t->m_repsRemaining, 0);
    t->Start();  // starts afresh
    EXPECT_EQ(t->m_state, TS_ACTIVE);
    EXPECT_EQ(t->m_progress, 0);
    EXPECT_EQ(t->m_repsRemaining, 3);
}

TEST_F(TimeSourceTest, PeriodsAreClippedWithWarnings) {
    CConfigurableTimeSource* f = TimeSource_Create(0, 2.7, TS_UNIT_FRAMES, &cb, nullptr, 1, 1);
    ASSERT_NE(f, nullptr);
    // The fraction is cut off, not rounded: 2.7 becomes 2.
    EXPECT_EQ(f->m_period, 2);
    EXPECT_NE(out.text.find("Warning: Non-integral period for a frame-based time source will be converted to an integer.\n"),
              std::string::npos);
    CConfigurableTimeSource* s = TimeSource_Create(0, 0, TS_UNIT_SECONDS, &cb, nullptr, 1, 1);
    ASSERT_NE(s, nullptr);
    // A period of zero is raised to 1, the smallest whole count.
    EXPECT_EQ(s->m_period, 1);
    EXPECT_EQ(TimeSource_Create(99, 1, 0, &cb, nullptr, 1, 1), nullptr);
    EXPECT_NE(out.text.find("Error: Index 99 does not correspond to an existing time source\n"), std::string::npos);
}

TEST_F(TimeSourceTest, CallbackDestroyingItsOwnSourceRemovesItAfterTheCall) {
    CConfigurableTimeSource* t = TimeSource_Create(1, 1, TS_UNIT_FRAMES, &cb, nullptr, -1, 1);
    ASSERT_NE(t, nullptr);
    // The id is copied while the source exists, because t must not be read once the callback has
    // destroyed it.
    const int32_t id = t->m_id;
    g_destroyOnFire = id;
    t->Start();
    Step(16000);
    EXPECT_EQ(g_fired, 1);
    EXPECT_EQ(TimeSource_Find(id), nullptr);
    // The source was created under the game root, so its removal must also clear it from that
    // parent's list of children.
    EXPECT_TRUE(TimeSource_GameRoot()->m_children.empty());
    Step(16000);
    EXPECT_EQ(g_fired, 1);
}

}  // namespace

