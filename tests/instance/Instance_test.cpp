// The instance record: construction from an object definition, motion
// rules, image and sprite upkeep, alarms, the id map, activation queueing,
// copying and object changes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "FakeWorld.h"
#include "instance/Path.h"

namespace {

// Each test gets its own fixture object and so a fresh FakeWorld, whose object, sprite and
// instance bookkeeping starts anew. The path table, the deferred lists and the id map are global,
// though: a test that fills them has to empty them again, or a later one meets the leftovers.
class InstanceTest : public ::testing::Test {
protected:
    FakeWorld world;
};

// An object index of -1 is stored as 0, so the index alone cannot tell "no object" from object 0.
// The null `object` pointer does.
TEST_F(InstanceTest, ConstructionDefaultsAndUnknownObject) {
    CInstance* i = world.Spawn(-1, 100001, 3.5f, -2);
    EXPECT_EQ(i->i_objectindex, 0);  // -1 is stored as 0
    EXPECT_EQ(i->object, nullptr);
    EXPECT_EQ(i->m_objectKind, OBJECT_KIND_INSTANCE);
    // The parity bit is masked out because its value is not what this test fixes. Everything else
    // must equal the one remaining bit, so an extra default flag fails here as surely as a missing
    // one.
    EXPECT_EQ(i->m_Instflags & ~INSTFLAG_PRESTEP_PARITY, 0x1000000u);
    EXPECT_FALSE(i->PreStepDue());  // made now: no pre-step in this step
    EXPECT_EQ(i->i_id, 100001);
    EXPECT_FLOAT_EQ(i->i_xstart, 3.5f);
    EXPECT_FLOAT_EQ(i->i_yprevious, -2.0f);
    EXPECT_FLOAT_EQ(i->i_gravitydir, 270.0f);
    EXPECT_FLOAT_EQ(i->i_imagespeed, 1.0f);
    EXPECT_EQ(i->i_imageblend, 0xFFFFFFu);
    EXPECT_EQ(i->i_spriteindex, 0);
    EXPECT_EQ(i->layer, -1);
    EXPECT_EQ(i->m_nMouseOver, 2);
    EXPECT_EQ(i->destroyFrame, -1);
    EXPECT_EQ(i->collisionPassStamp, -1);
    EXPECT_EQ(i->pPath, nullptr);
    // All twelve alarms start at -1, the same value GetAlarm gives for an alarm that does not
    // exist.
    for (int a = 0; a < 12; a++) EXPECT_EQ(i->i_timer[a], -1);
    ASSERT_NE(i->m_prototype, nullptr);
    EXPECT_STREQ(i->m_prototype->m_className, "[[Instance]]");
    EXPECT_EQ(i->m_prototype, Instance_Prototype());
    EXPECT_GE(i->m_tableSlot, 0);
}

TEST_F(InstanceTest, ObjectFlagsAreCopied) {
    FakeObject& o = world.AddObject(3, "obj_wall", -1,
                                    OBJFLAGDEF_SOLID | OBJFLAGDEF_VISIBLE | OBJFLAGDEF_PERSISTENT | OBJFLAGDEF_MANAGED);
    o.sprite = 7;
    o.mask = 9;
    o.depth = -40;
    world.spriteFrames[7] = 4;
    CInstance* i = world.Spawn(3, 100002);
    // The object is a FakeObject behind a CObject pointer, so only the addresses are compared
    // here.
    EXPECT_EQ(i->object, reinterpret_cast<CObject*>(&o));
    // The mask holds five bits: 0x200000, 0x40, 0x20, 0x10 and 0x08. Comparing with the mask
    // itself demands all of them, where a test for non-zero would pass with any one.
    EXPECT_EQ(i->m_Instflags & 0x200078u, 0x200078u);  // managed, persistent, solid, visible, box dirty
    EXPECT_EQ(i->i_spriteindex, 7);
    EXPECT_EQ(i->i_maskindex, 9);
    EXPECT_FLOAT_EQ(i->i_depth, -40.0f);
    EXPECT_GT(world.markDirty, 0);
    EXPECT_EQ(world.joins.size(), 1u);

    world.AddObject(4, "obj_ghost");
    int removedBefore = world.removed;
    CInstance* g = Instance_Create(0, 0, 100003, 4, false);  // not joined
    EXPECT_EQ(world.joins.size(), 1u);
    EXPECT_EQ(g->m_Instflags & (INSTFLAG_SOLID | INSTFLAG_VISIBLE), 0u);
    EXPECT_GT(world.removed, removedBefore);  // non-solid, no collision role: leaves the index
    // Made by Instance_Create and not by Spawn, so the world does not own it and the test deletes
    // it.
    delete g;
}

// An angle in degrees as given to SetDirection, and the value i_direction must then hold, wrapped
// into 0 up to but not including 360.
struct DirCase {
    double set;
    float stored;
};

TEST_F(InstanceTest, DirectionWrapsAndDrivesComponents) {
    CInstance* i = world.Spawn(-1, 100010);
    // Whole turns are added or taken away: -90 + 360 = 270, 450 - 360 = 90, and -720.5 needs three
    // turns to reach 359.5. 720 ends at 0, not at 360.
    for (DirCase c : {DirCase{-90, 270}, DirCase{720, 0}, DirCase{450, 90}, DirCase{-720.5, 359.5f}, DirCase{359, 359}}) {
        i->SetDirection(c.set);
        EXPECT_FLOAT_EQ(i->i_direction, c.stored) << c.set;
    }
    // y grows downwards, so direction 90 at speed 3 gives a vspeed of -3. The cosine of 90 degrees
    // is not exactly 0 in floating point, which is why the exact comparisons below matter.
    i->SetDirection(90);
    i->SetSpeed(3);
    EXPECT_EQ(i->i_hspeed, 0.0f);  // exactly: the cosine residue is snapped away
    EXPECT_EQ(i->i_vspeed, -3.0f);
    // Setting the same direction again still recomputes.
    i->i_hspeed = 5;
    i->SetDirection(90);
    EXPECT_EQ(i->i_hspeed, 0.0f);
    i->SetDirection(180);
    EXPECT_EQ(i->i_hspeed, -3.0f);
    EXPECT_EQ(i->i_vspeed, 0.0f);
}

// Writing one component recomputes speed and direction from both. (3, -4) gives speed 5 and
// atan2(4, 3), about 53.13 degrees, the vertical part being negated because y grows downwards.
TEST_F(InstanceTest, ComponentsDriveSpeedAndDirection) {
    CInstance* i = world.Spawn(-1, 100011);
    i->SetHSpeed(3);
    i->SetVSpeed(-4);
    EXPECT_FLOAT_EQ(i->i_speed, 5.0f);
    EXPECT_NEAR(i->i_direction, 53.1301f, 1e-3);
    i->SetHSpeed(0);
    EXPECT_EQ(i->i_direction, 90.0f);
    i->SetVSpeed(2);
    EXPECT_EQ(i->i_direction, 270.0f);
    EXPECT_EQ(i->i_speed, 2.0f);
    // With both components 0 there is no angle to derive: the direction falls to 0 and does not
    // stay at 270.
    i->SetVSpeed(0);
    EXPECT_EQ(i->i_direction, 0.0f);
    EXPECT_EQ(i->i_speed, 0.0f);
    // Added to a standstill, the motion becomes the whole velocity: 2 towards 180 degrees is an
    // hspeed of -2.
    i->AddMotion(180, 2);
    EXPECT_EQ(i->i_hspeed, -2.0f);
    EXPECT_EQ(i->i_direction, 180.0f);
}

// Stopping keeps the zeros signed like cos(direction) and -sin(direction)
// (what a script reading hspeed after a path step sees, e.g. in string
// forms): checked against the formula itself around every quadrant edge.
TEST_F(InstanceTest, StoppingGivesZerosSignedByTheDirection) {
    CInstance* i = world.Spawn(-1, 100012);
    // These go straight into i_direction below, past the wrapping of SetDirection, so the formula
    // also meets angles out of range, NaN and infinity.
    std::vector<float> dirs = {0, 45, 90, 135, 180, 225, 270, 315, 359.99f, -30, 400, 720, std::nanf(""), INFINITY};
    // Each edge comes with its nearest float on either side, because the sign of the sine or
    // cosine flips exactly there.
    for (float edge : {0.0f, 1.0f, 89.0f, 90.0f, 91.0f, 179.0f, 180.0f, 181.0f, 269.0f, 270.0f, 271.0f, 359.0f, 360.0f})
        for (float d : {std::nextafter(edge, -1.0f), edge, std::nextafter(edge, 400.0f)}) dirs.push_back(d);
    constexpr double kPi = 3.14159265358979323846;
    // Values within 0.0001 of a whole number become that number. nearbyint keeps the sign of a
    // zero, so -0.0 stays -0.0.
    auto snap = [](double v) {
        const double n = std::nearbyint(v);
        return std::fabs(v - n) < 0.0001 ? n : v;
    };
    for (float d : dirs) {
        i->i_direction = d;
        i->i_speed = 0;
        i->UpdateHVSpeed();
        // Multiplying by a speed of 0 leaves only the sign. At 135 degrees the cosine is negative,
        // so hspeed is -0.0; the sine is positive and then negated, so vspeed is -0.0 too.
        const float h = float(snap(std::cos(double(d) * kPi / 180.0) * 0.0));
        const float v = float(snap(-(std::sin(kPi * double(d) / 180.0) * 0.0)));
        // -0.0 == 0.0 holds, so a plain comparison would miss a wrong sign; signbit tells them
        // apart. NaN is checked separately below because it never equals itself.
        EXPECT_EQ(std::signbit(i->i_hspeed), std::signbit(h)) << d;
        EXPECT_EQ(std::signbit(i->i_vspeed), std::signbit(v)) << d;
        EXPECT_EQ(std::isnan(i->i_hspeed), std::isnan(h)) << d;
        EXPECT_EQ(std::isnan(i->i_vspeed), std::isnan(v)) << d;
    }
}

// A follower that has been stepping and one started afresh in the same
// state take the same next step, also after the path's point speeds change
// under them (and after a script sets the position).
TEST_F(InstanceTest, PathStepAfterAnEditEqualsAFreshStart) {
    Path_FreeAll();
    const int32_t index = Path_Add();
    CPath* path = Path_Get(index);
    path->SetKind(1);
    // x runs from 0 to 440, y cycles through 0, 25, 50 and the speed through 50, 75, 100, 125.
    // Point 5, for example, is (200, 50) with speed 75. Uneven points make a step depend on where
    // the follower is.
    for (int k = 0; k < 12; ++k) path->AddPoint(float(k * 40), float((k % 3) * 25), float(50 + 25 * (k % 4)));
    CInstance* walker = world.Spawn(-1, 100013);
    walker->StartPath(index, false, 1, 3, 1.5f, 30);
    // Starts a second follower on the same path, then overwrites its position, path position and
    // path origin with the walker's. StartPath comes first because pPath has to exist before it is
    // written. Whatever else the walker carries from earlier steps is not copied, so a stale
    // leftover shows as a difference.
    auto fresh = [&]() {
        // The walker is already in `owned` and the list grows with each spawn, so each round gets
        // an unused id.
        CInstance* f = world.Spawn(-1, 100014 + int32_t(world.owned.size()));
        f->StartPath(index, false, 1, 3, 1.5f, 30);
        f->SetPosition(walker->i_x, walker->i_y);
        f->pPath->i_pathposition = walker->pPath->i_pathposition;
        f->pPath->i_pathxstart = walker->pPath->i_pathxstart;
        f->pPath->i_pathystart = walker->pPath->i_pathystart;
        return f;
    };
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 20; ++k) walker->AdvancePath();
        CInstance* other = fresh();
        // Each round disturbs something else between the fresh start and the compared step: first
        // all point speeds, with the coordinates kept, then the precision, then the path position
        // of both followers.
        if (round == 0)
            for (int32_t k = 0; k < path->GetCount(); ++k)
                path->ChangePoint(k, path->GetPoint(k).x, path->GetPoint(k).y, 400);
        if (round == 1) path->SetPrecision(2);
        if (round == 2) walker->pPath->i_pathposition = other->pPath->i_pathposition = 0.25f;
        walker->AdvancePath();
        other->AdvancePath();
        // Compared exactly: both must go through the same arithmetic, not merely land close
        // together.
        EXPECT_EQ(walker->pPath->i_pathposition, other->pPath->i_pathposition) << round;
        EXPECT_EQ(walker->i_x, other->i_x) << round;
        EXPECT_EQ(walker->i_y, other->i_y) << round;
    }
    Path_FreeAll();
}

// Friction takes 0.4 off the size of the speed at each call: 1, 0.6, 0.2, then 0 and not -0.2. A
// speed of -1 goes to -0.6 in the same way.
TEST_F(InstanceTest, FrictionNeverReversesAndGravityAccelerates) {
    CInstance* i = world.Spawn(-1, 100012);
    i->SetDirection(0);
    i->SetSpeed(1);
    i->i_friction = 0.4f;
    i->ApplyFrictionGravity();
    EXPECT_FLOAT_EQ(i->i_speed, 0.6f);
    i->ApplyFrictionGravity();
    i->ApplyFrictionGravity();  // 0.2 - 0.4 would reverse: stops at 0
    EXPECT_EQ(i->i_speed, 0.0f);
    EXPECT_EQ(i->i_hspeed, 0.0f);
    i->ApplyFrictionGravity();  // stationary: nothing
    EXPECT_EQ(i->i_speed, 0.0f);
    // Backwards motion slows towards 0 as well.
    i->SetSpeed(-1);
    i->ApplyFrictionGravity();
    EXPECT_FLOAT_EQ(i->i_speed, -0.6f);
    // Speed and friction are cleared so that gravity alone acts. From rest, 0.5 towards the
    // default 270 degrees gives vspeed 0.5, and a second call adds up to speed 1.
    i->SetSpeed(0);
    i->i_friction = 0;
    i->i_gravity = 0.5f;
    i->ApplyFrictionGravity();  // gravity direction 270: downwards
    EXPECT_EQ(i->i_vspeed, 0.5f);
    EXPECT_EQ(i->i_direction, 270.0f);
    i->ApplyFrictionGravity();
    EXPECT_EQ(i->i_speed, 1.0f);
}

TEST_F(InstanceTest, ImageTransformKeepsPlainDrawAndDirtyFlag) {
    CInstance* i = world.Spawn(-1, 100013);
    // Start with the flag clear, so that only the next call could account for it being set.
    i->m_Instflags &= ~INSTFLAG_BBOX_DIRTY;
    int before = world.markDirty;
    i->SetImageScaleX(1);  // unchanged: nothing
    EXPECT_EQ(i->m_Instflags & INSTFLAG_BBOX_DIRTY, 0u);
    EXPECT_EQ(world.markDirty, before);
    i->SetImageScaleX(2);
    EXPECT_EQ(i->m_Instflags & INSTFLAG_PLAIN_DRAW, 0u);
    EXPECT_NE(i->m_Instflags & INSTFLAG_BBOX_DIRTY, 0u);
    // Going back to 1 brings plain drawing back: the flag follows the current values and is not
    // just dropped at the first change.
    i->SetImageScaleX(1);
    EXPECT_NE(i->m_Instflags & INSTFLAG_PLAIN_DRAW, 0u);
    i->SetImageAlpha(0.5);
    EXPECT_EQ(i->m_Instflags & INSTFLAG_PLAIN_DRAW, 0u);
    // Alpha returns to 1 first, which leaves the blend, 0xFF against the default 0xFFFFFF, as the
    // only value that can rule out plain drawing.
    i->SetImageAlpha(1);
    i->SetImageBlend(0xFF);
    EXPECT_EQ(i->m_Instflags & INSTFLAG_PLAIN_DRAW, 0u);
}

TEST_F(InstanceTest, SpriteChangeResetsImageIndexPastTheFrames) {
    world.spriteFrames[1] = 10;
    world.spriteFrames[2] = 3;
    world.spriteFrames[3] = 8;
    CInstance* i = world.Spawn(-1, 100014);
    i->SetSpriteIndex(1);
    i->SetImageIndex(5.5f);
    i->SetSpriteIndex(3);  // 5 < 8: kept
    EXPECT_FLOAT_EQ(i->i_imageindex, 5.5f);
    EXPECT_FLOAT_EQ(i->GetImageNumber(), 8.0f);
    i->SetSpriteIndex(2);  // 5 >= 3: back to 0
    EXPECT_EQ(i->i_imageindex, 0.0f);
    i->SetSpriteIndex(99);  // no such sprite: frame count 0
    EXPECT_EQ(i->GetImageNumber(), 0.0f);
    i->m_Instflags &= ~INSTFLAG_BBOX_DIRTY;
    // Writing the mask it already has must not make the box dirty; a different one must.
    i->SetMaskIndex(i->i_maskindex);
    EXPECT_EQ(i->m_Instflags & INSTFLAG_BBOX_DIRTY, 0u);
    i->SetMaskIndex(4);
    EXPECT_NE(i->m_Instflags & INSTFLAG_BBOX_DIRTY, 0u);
}

TEST_F(InstanceTest, AlarmsAndPathPositions) {
    // Records with path state are counted (the step's first walk reads the
    // path link only while some record has one): made on first use, given
    // up with the record.
    const int32_t withPath = g_InstancesWithPathState.load();
    CInstance* i = world.Spawn(-1, 100015);
    // Alarms 0 to 11 exist. Writes to 12 or -1 are ignored and reads of them give -1, and none of
    // this creates path state.
    i->SetAlarm(11, 30);
    i->SetAlarm(12, 5);
    i->SetAlarm(-1, 5);
    EXPECT_EQ(i->GetAlarm(11), 30);
    EXPECT_EQ(i->GetAlarm(12), -1);
    EXPECT_EQ(i->GetAlarm(-1), -1);
    EXPECT_EQ(i->pPath, nullptr);
    // Path positions are clamped to 0..1: 1.5 is stored as 1 and, below, -3 as 0. The first write
    // also makes the path state, with no path (index -1) and a timeline speed of 1.
    i->SetPathPosition(1.5);
    ASSERT_NE(i->pPath, nullptr);
    EXPECT_EQ(i->pPath->i_pathposition, 1.0f);
    EXPECT_EQ(i->pPath->i_pathindex, -1);
    EXPECT_EQ(i->pPath->i_timelinespeed, 1.0f);
    i->SetPathPositionPrevious(-3);
    EXPECT_EQ(i->pPath->i_pathpositionprevious, 0.0f);
    EXPECT_EQ(g_InstancesWithPathState.load(), withPath + 1);
    CInstance* copy = world.Spawn(-1, 100016);
    // The copy gets path state of its own rather than sharing the source's, so the count rises
    // again.
    copy->Assign(i, false);
    // Assign can take over the source's id, so the copy is given its own back.
    copy->i_id = 100016;
    EXPECT_EQ(g_InstancesWithPathState.load(), withPath + 2);
    CInstance* gone = Instance_Create(0, 0, 100017, -1, false);
    gone->SetPathPosition(0.5);
    EXPECT_EQ(g_InstancesWithPathState.load(), withPath + 3);
    delete gone;
    EXPECT_EQ(g_InstancesWithPathState.load(), withPath + 2);
}

TEST_F(InstanceTest, IdMapKeepsFirstOfDuplicatesAndMovesOnChangeId) {
    CInstance* a = world.Spawn(-1, 100020);
    CInstance* b = Instance_Create(0, 0, 100020, -1, false);
    CInstance* c = Instance_Create(0, 0, 100020 + 512, -1, false);  // same bucket
    InstanceMap_Insert(b);
    InstanceMap_Insert(c);
    EXPECT_EQ(InstanceMap_Find(100020), a);
    EXPECT_EQ(InstanceMap_Find(100020 + 512), c);
    // Removing by id takes out only the first entry with that id; the duplicate behind it then
    // becomes the answer.
    InstanceMap_Remove(100020);
    EXPECT_EQ(InstanceMap_Find(100020), b);
    // With true the map entry moves to the new id. With false, as for c below, only the instance's
    // id changes and the map still answers under the old key.
    b->ChangeId(100021, true);
    EXPECT_EQ(InstanceMap_Find(100020), nullptr);
    EXPECT_EQ(InstanceMap_Find(100021), b);
    c->ChangeId(100022, false);
    EXPECT_EQ(InstanceMap_Find(100022), nullptr);
    EXPECT_EQ(InstanceMap_Find(100020 + 512), c);
    // Shutdown: every instance in the map deleted once, even under two keys.
    world.owned.erase(std::remove(world.owned.begin(), world.owned.end(), a), world.owned.end());
    // The map is about to delete `a`, so the world must neither own it nor list it, or it would be
    // freed or reached again.
    world.active.clear();
    InstanceMap_Insert(a);
    InstanceMap_Insert(a);
    int before = InstanceMap_Count();
    // Entries are counted, not instances: b under 100021, c under 100532 and a twice under 100020.
    EXPECT_EQ(before, 4);
    InstanceMap_Clear();
    EXPECT_EQ(InstanceMap_Count(), 0);
    InstanceMap_Clear();  // empty stays empty
    EXPECT_EQ(InstanceMap_Count(), 0);
}

TEST_F(InstanceTest, IdMapGrowsWithTheRoomAndKeepsItsAnswers) {
    // The totals below are absolute, so an entry left by an earlier test would spoil them.
    ASSERT_EQ(InstanceMap_Count(), 0);
    // Far more instances than the first buckets hold, with one id twice:
    // the first inserted is the one found, before and after the growth.
    CInstance* first = Instance_Create(0, 0, 100007, -1, false);
    InstanceMap_Insert(first);
    std::vector<CInstance*> made;
    for (int i = 0; i < 6000; ++i) {
        // Ids step by 3 from 100010, so neither 100007 nor 100008 is ever among them.
        made.push_back(Instance_Create(0, 0, 100010 + i * 3, -1, false));
        InstanceMap_Insert(made.back());
        // The second 100007 goes in early, with thousands of inserts still to come, so growing the
        // map has to keep the two entries in order. The total is 6000 + 2.
        if (i == 100) {
            CInstance* second = Instance_Create(0, 0, 100007, -1, false);
            InstanceMap_Insert(second);
            made.push_back(second);
        }
    }
    EXPECT_EQ(InstanceMap_Count(), 6002);
    for (size_t i = 0; i + 1 < made.size(); ++i)
        if (made[i]->i_id != 100007) {
            // The duplicate is passed over because its id finds `first`, not itself.
            EXPECT_EQ(InstanceMap_Find(made[i]->i_id), made[i]);
        }
    EXPECT_EQ(InstanceMap_Find(100007), first);
    EXPECT_EQ(InstanceMap_Find(100008), nullptr);
    InstanceMap_Remove(100007);
    EXPECT_NE(InstanceMap_Find(100007), nullptr);
    EXPECT_NE(InstanceMap_Find(100007), first);
    // No longer in the map, so the clearing below would not delete it.
    delete first;
    // Every instance still in the map is deleted once.
    InstanceMap_Clear();
    EXPECT_EQ(InstanceMap_Count(), 0);
    EXPECT_EQ(InstanceMap_Find(100010), nullptr);
}

TEST_F(InstanceTest, IdMapAnswersFollowEveryChange) {
    // The same id asked again and again, around each kind of change.
    CInstance* a = world.Spawn(-1, 100040);
    // Hits and misses are both asked repeatedly, so an answer remembered from before an insert,
    // removal or id change would show up as wrong. That includes a remembered "not found", as for
    // 100041 before b goes in.
    EXPECT_EQ(InstanceMap_Find(100040), a);
    EXPECT_EQ(InstanceMap_Find(100040), a);
    EXPECT_EQ(InstanceMap_Find(100041), nullptr);
    CInstance* b = Instance_Create(0, 0, 100041, -1, false);
    InstanceMap_Insert(b);
    EXPECT_EQ(InstanceMap_Find(100041), b);
    InstanceMap_Remove(100041);
    EXPECT_EQ(InstanceMap_Find(100041), nullptr);
    EXPECT_EQ(InstanceMap_Find(100041), nullptr);
    a->ChangeId(100041, true);
    EXPECT_EQ(InstanceMap_Find(100041), a);
    EXPECT_EQ(InstanceMap_Find(100040), nullptr);
    a->ChangeId(100040, true);
    EXPECT_EQ(InstanceMap_Find(100040), a);
    EXPECT_EQ(InstanceMap_Find(100041), nullptr);
    // b left the map above and no world owns it.
    delete b;
}

TEST_F(InstanceTest, ActivationQueuesOnce) {
    CInstance* i = world.Spawn(-1, 100030);
    // The flag is global and may be set already; it must be seen to change here.
    g_ActiveListChanged = false;
    i->Deactivate();
    i->Deactivate();
    EXPECT_EQ(g_PendingActivationChanges.count, 1);
    EXPECT_TRUE(g_ActiveListChanged);
    EXPECT_NE(i->m_Instflags & INSTFLAG_DEACTIVATED, 0u);
    g_PendingActivationChanges.Clear();
    // Already in the deactivated list: deactivating does not queue it, activating does.
    i->m_Instflags |= INSTFLAG_IN_DEACTIVATED_LIST;
    i->Deactivate();
    EXPECT_EQ(g_PendingActivationChanges.count, 0);
    int before = world.markDirty;
    // The flag changes at once, while the move between the lists is only queued.
    i->Activate();
    EXPECT_EQ(g_PendingActivationChanges.count, 1);
    EXPECT_EQ(i->m_Instflags & INSTFLAG_DEACTIVATED, 0u);
    EXPECT_GT(world.markDirty, before);
    g_PendingActivationChanges.Clear();
    // SetDeactivated changes the flag alone and queues nothing, unlike Deactivate.
    i->SetDeactivated(true);
    EXPECT_EQ(g_PendingActivationChanges.count, 0);
    EXPECT_NE(i->m_Instflags & INSTFLAG_DEACTIVATED, 0u);
}

TEST_F(InstanceTest, AssignCopiesFlagsWholeButNotThePathOrigin) {
    world.AddObject(1, "obj_a");
    CInstance* src = world.Spawn(1, 100040, 10, 20);
    // Set by hand to show that the flags are copied as a whole, even one that speaks of the
    // source's own place in the tree.
    src->m_Instflags |= INSTFLAG_IN_TREE;
    src->SetAlarm(2, 9);
    // PathTimeline() makes the path state on first use, so pPath can be used directly on the next
    // line.
    src->PathTimeline()->i_pathxstart = 55;
    src->pPath->i_pathspeed = 3;
    RValue v;
    RValue_InitReal(&v, 42);
    RValue* cell = src->FindOrAllocSlot(100123);
    RValue_Assign(cell, &v);
    CInstance* dst = world.Spawn(-1, 100041);
    dst->Assign(src, true);
    EXPECT_EQ(dst->i_id, 100040);
    EXPECT_EQ(dst->m_Instflags, src->m_Instflags);
    EXPECT_EQ(dst->GetAlarm(2), 9);
    EXPECT_FLOAT_EQ(dst->i_x, 10.0f);
    EXPECT_EQ(dst->object, src->object);
    ASSERT_NE(dst->pPath, nullptr);
    EXPECT_EQ(dst->pPath->i_pathspeed, 3.0f);
    // The path speed came across but the origin did not: 55 in the source, still 0 here.
    EXPECT_EQ(dst->pPath->i_pathxstart, 0.0f);
    RValue* copied = dst->FindSlot(100123);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->val, 42.0);
    dst->i_id = 100041;  // keep the fake world's bookkeeping straight
}

// ChangeObject gives the instance the new object's index, sprite, depth and flags at once. The
// previous object stays in oldObject, with INSTFLAG_OBJECT_CHANGE set, until ApplyObjectChange
// ends the change. Asking twice for the same object queues one entry in each list.
TEST_F(InstanceTest, ObjectChangeIsDeferredUntilApplied) {
    world.AddObject(1, "obj_a");
    FakeObject& b = world.AddObject(2, "obj_b", -1, OBJFLAGDEF_VISIBLE);
    b.sprite = 5;
    b.depth = 12;
    world.spriteFrames[5] = 1;
    CInstance* i = world.Spawn(1, 100050);
    i->ChangeObject(2);
    i->ChangeObject(2);
    EXPECT_EQ(g_DeferredObjectChanges.count, 1);
    EXPECT_EQ(g_DeferredDepthChanges.count, 1);
    EXPECT_EQ(i->i_objectindex, 2);
    EXPECT_NE(i->m_Instflags & INSTFLAG_OBJECT_CHANGE, 0u);
    EXPECT_EQ(i->oldObject, g_InstanceServices.objectFind(1));
    EXPECT_EQ(i->i_spriteindex, 5);
    EXPECT_FLOAT_EQ(i->i_depth, 12.0f);
    EXPECT_NE(i->m_Instflags & INSTFLAG_VISIBLE, 0u);
    i->ApplyObjectChange();
    EXPECT_EQ(i->oldObject, nullptr);
    EXPECT_EQ(i->m_Instflags & INSTFLAG_OBJECT_CHANGE, 0u);
    // The lists are global and would outlive the instance they refer to.
    g_DeferredObjectChanges.Clear();
    g_DeferredDepthChanges.Clear();
}

} // namespace

namespace {

// Skeleton sprites (type 2) with skeleton collision kind 3.
struct FakeSkeleton {
    // The sprite the state was made for; skeletonBuiltFrom compares against it to tell whether the
    // state still fits.
    int32_t sprite;
    // The x of the last pose. It starts at -1e9, far from any position used here, so the first
    // update counts as a change.
    float lastX;
};

class SkeletonTest : public ::testing::Test {
protected:
    FakeWorld world;
    // Static because the service lambdas capture nothing and could not reach a fixture member.
    static int s_boxes;
    void SetUp() override {
        s_boxes = 0;
        world.spriteFrames[20] = 6;  // skeleton sprite, skeleton collision
        world.spriteFrames[21] = 2;  // plain sprite
        world.spriteFrames[22] = 4;  // skeleton mask
        // SetUp runs after `world` is constructed, so these replace whatever it put into the
        // global service table.
        InstanceServices& s = g_InstanceServices;
        s.spriteType = [](int32_t sp) { return sp == 20 || sp == 22 ? 2 : 0; };
        s.spriteCollisionKind = [](int32_t sp) { return sp == 20 || sp == 22 ? 3 : 0; };
        s.skeletonCreate = [](int32_t sp) {
            return reinterpret_cast<CInstanceSkeleton*>(new FakeSkeleton{sp, -1e9f});
        };
        s.skeletonFree = [](CInstanceSkeleton* k) { delete reinterpret_cast<FakeSkeleton*>(k); };
        // Differs on purpose from the 6 frames given for sprite 20, so a test can see which of the
        // two counts was used.
        s.skeletonFrameCount = [](CInstanceSkeleton*) { return 12; };
        s.skeletonBuiltFrom = [](const CInstanceSkeleton* k, int32_t sp) {
            return reinterpret_cast<const FakeSkeleton*>(k)->sprite == sp;
        };
        s.skeletonUpdatePose = [](CInstanceSkeleton* k, float, float x, float, float, float, float) {
            auto* f = reinterpret_cast<FakeSkeleton*>(k);
            bool changed = f->lastX != x;
            f->lastX = x;
            return changed;
        };
        // Counts the calls and clears the dirty flag as a finished computation does; left set, it
        // could ask for another one by itself.
        s.computeBoundingBox = [](CInstance* i, bool) {
            s_boxes++;
            i->m_Instflags &= ~INSTFLAG_BBOX_DIRTY;
        };
    }
};
int SkeletonTest::s_boxes = 0;

TEST_F(SkeletonTest, SkeletonStateFollowsTheSprite) {
    CInstance* i = world.Spawn(-1, 100060);
    // No mask of its own, so the sprite decides the collision kind.
    i->i_maskindex = -1;
    i->SetSpriteIndex(20);
    EXPECT_TRUE(i->HasSkeleton());
    EXPECT_FLOAT_EQ(i->GetImageNumber(), 12.0f);  // the animation's frames
    EXPECT_TRUE(i->UsesSkeletonCollision());
    // The image index is rescaled when the animation's frame count changes.
    i->SetImageIndex(3);
    // Pretends the last count was 6. With 12 frames now, index 3 becomes 3 * 12 / 6 = 6, the same
    // point of the animation.
    i->i_lastImageNumber = 6;
    EXPECT_FLOAT_EQ(i->GetImageIndex(), 6.0f);
    // The box is recomputed only when the pose changes.
    i->m_Instflags &= ~INSTFLAG_BBOX_DIRTY;
    i->RefreshSkeletonBox(true);
    EXPECT_EQ(s_boxes, 1);
    i->RefreshSkeletonBox(true);
    EXPECT_EQ(s_boxes, 1);
    // Written directly, so only the refresh below can notice the move, through the changed x of
    // the pose.
    i->i_x = 5;
    i->RefreshSkeletonBox(true);
    EXPECT_EQ(s_boxes, 2);
    // A mask of collision kind 3 gets its own state; frame 0 is its pose.
    i->SetMaskIndex(22);
    ASSERT_NE(i->GetCollisionSkeleton(), nullptr);
    EXPECT_NE(i->GetCollisionSkeleton(), i->skeleton);
    EXPECT_EQ(i->GetCollisionFrame(), 0.0f);
    // A plain mask drops the mask's state and ends skeleton collision, although the sprite itself
    // is still a skeleton until the next change.
    i->SetMaskIndex(21);
    EXPECT_EQ(i->GetMaskSkeleton(), nullptr);
    EXPECT_FALSE(i->UsesSkeletonCollision());
    i->SetSpriteIndex(21);
    EXPECT_FALSE(i->HasSkeleton());
    EXPECT_EQ(i->skeleton, nullptr);
}

namespace {
int s_typeAsks = 0;
// Whether sprite 21 reports itself as a skeleton; lets the test change a sprite's kind under an
// instance.
bool s_plainIsSkeleton = false;
}  // namespace

TEST_F(SkeletonTest, PositionWritesAskTheSpriteKindOnlyAfterTheTableChanged) {
    g_InstanceServices.spriteType = [](int32_t sp) {
        s_typeAsks++;
        return sp == 20 || sp == 22 || (sp == 21 && s_plainIsSkeleton) ? 2 : 0;
    };
    s_plainIsSkeleton = false;
    CInstance* i = world.Spawn(-1, 100061);
    i->i_maskindex = -1;
    i->SetSpriteIndex(21);
    // SetSpriteIndex may have asked as well; only the position writes are to be counted.
    s_typeAsks = 0;
    for (int k = 0; k < 5; k++) i->SetPosition(float(k), 0);
    EXPECT_LE(s_typeAsks, 1);  // looked up once at most, then cached
    EXPECT_EQ(i->skeleton, nullptr);
    EXPECT_EQ(i->i_x, 4.0f);
    // The sprite becomes a skeleton sprite: the next write makes the state.
    s_plainIsSkeleton = true;
    // Raising the stamp is what makes the cached kind stale; the sprite index has not changed. The
    // position written next is the one already held, so the check does not depend on a move.
    g_SpriteKindStamp++;
    i->SetPosition(4, 0);
    EXPECT_NE(i->skeleton, nullptr);
    // A sprite index set directly (as a loaded save does) is looked at anew.
    s_plainIsSkeleton = false;
    g_SpriteKindStamp++;
    i->SetPosition(4, 0);  // the stale state goes
    EXPECT_EQ(i->skeleton, nullptr);
    // The stamp stays as it is here: a different index alone must be enough to look the kind up
    // again.
    i->i_spriteindex = 20;
    i->SetPosition(4, 0);
    EXPECT_NE(i->skeleton, nullptr);
    s_plainIsSkeleton = false;
}

} // namespace
