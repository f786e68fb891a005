// The sequence model without a game: keyframe store searches as one table,
// curves evaluated by hand and against a numpy model of the centripetal
// builder, baked parameter channels and their integrals, change stamps, and
// sequences written by the game-file writer read back (with the faults the
// readers guard against: damaged records, unknown kinds, link cycles, keys
// of the wrong class, self-nesting sequences).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../common/CaptureConsole.h"
#include "GameWriter_Sequences.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Reader.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace sequence_test {

namespace {

struct Quiet {
    kntest::CaptureConsole cap;
    // The member initialiser runs before the constructor body, so this holds the old console and
    // not the capture that is about to replace it.
    tagIConsole* saved = g_pConsole;
    Quiet() { g_pConsole = &cap; }
    ~Quiet() { g_pConsole = saved; }
};

// Fixture that shuts the sequence state down on both sides of a test. Tests below expect their
// first loaded sequence or curve at index 0, which would break if an earlier test left entries
// behind. Track ids are reset separately, by SequenceTrack_ResetIds, in the tests that check or
// link by id.
class Seq : public ::testing::Test {
protected:
    void SetUp() override { Sequence_Shutdown(); }
    void TearDown() override { Sequence_Shutdown(); }
};

// Builds the one-entry channel map that AddKeyframe takes. The channel is written into the key as
// well as used as the map key, so the two agree.
KeyChannels One(CTrackKeyBase* k, int32_t ch = 0) {
    k->channel = ch;
    return KeyChannels{{ch, k}};
}

// Adds one moment key. Note the argument order: stretch comes last here but first in AddKeyframe.
// A failed ASSERT in a helper returns from the helper alone, so the calling test records the
// failure and carries on.
void AddEvent(IKeyframeStore* s, float frame, float length = 0, bool stretch = false) {
    KeyChannels c = One(new CMomentEventKey());
    ASSERT_TRUE(s->AddKeyframe(stretch, false, c, frame, length));
}

// ---- Stores ------------------------------------------------------------------------

TEST_F(Seq, StoreSearchTable) {
    CKeyFrameStore<CMomentEventKey> s;
    // Keys sit at 0, 10 and 20, so index i in the table below means frame 10 * i.
    for (float f : {0.f, 10.f, 20.f}) AddEvent(&s, f);
    struct Case {
        const char* what;
        // The case names give the meaning: 0 is one-shot, 1 loops, 2 is ping-pong. Any other
        // value, such as 5 below, must find nothing.
        int32_t mode;
        bool inclusive, wrapped;
        float rate, length, from, to, dir;
        // Two index ranges: f0..l0 for the move up to a wrap or bounce, f1..l1 for what follows
        // it, with -1 for an empty one. Exclusive searches leave out a key on the far end: 0..10
        // yields key 0 alone, and the next move 10..20 picks up key 1, so a key shared by two
        // moves fires once. Going backward, first is the higher index, as in 10..0 giving 1, 0.
        // The loop from 18 to 2 splits into 18..20 (key 2) and 0..2 (key 0).
        int32_t f0, l0, f1, l1;
    } cases[] = {
        {"one-shot 0..10", 0, false, false, 1, 20, 0, 10, 1, 0, 0, -1, -1},
        {"one-shot 10..20", 0, false, false, 1, 20, 10, 20, 1, 1, 1, -1, -1},
        {"one-shot 19..20 inclusive", 0, true, false, 1, 20, 19, 20, 1, 2, 2, -1, -1},
        {"loop wrap inclusive", 1, true, true, 1, 20, 18, 2, 1, 2, 2, 0, 0},
        {"loop wrap exclusive", 1, false, true, 1, 20, 18, 2, 1, -1, -1, 0, 0},
        {"loop wrap backward", 1, true, true, 1, 20, 2, 18, -1, 0, 0, 2, 2},
        {"loop wrap from the end", 1, true, true, 1, 20, 20, 5, 1, -1, -1, 0, 0},
        {"backward 20..10", 0, false, false, 1, 20, 20, 10, -1, 2, 2, -1, -1},
        {"backward 10..0 inclusive", 0, true, false, 1, 20, 10, 0, -1, 1, 0, -1, -1},
        {"ping-pong short move bounces", 2, true, false, 1, 20, 0.3f, 0.5f, 1, -1, -1, 0, 0},
        {"ping-pong full move", 2, true, false, 1, 20, 9, 10.5f, 1, 1, 1, -1, -1},
        {"ping-pong short move back bounces", 2, true, false, 1, 20, 19.7f, 19.5f, -1, -1, -1, 2, 2},
        {"ping-pong full move back", 2, true, false, 1, 20, 15, 5, -1, 1, 1, -1, -1},
        {"unknown mode", 5, true, false, 1, 20, 0, 20, 1, -1, -1, -1, -1},
        {"NaN head gives the first key", 0, true, false, 1, 20, NAN, 10, 1, 0, 0, -1, -1},
    };
    for (const Case& c : cases) {
        // Left uninitialised on purpose of the check: the search has to write both slots of both
        // arrays, including -1 for a range that is empty.
        int32_t first[2], last[2];
        s.FindKeysInRange(c.mode, first, last, c.inclusive, c.wrapped, c.rate, c.length, c.from, c.to, c.dir);
        EXPECT_EQ(first[0], c.f0) << c.what;
        EXPECT_EQ(last[0], c.l0) << c.what;
        EXPECT_EQ(first[1], c.f1) << c.what;
        EXPECT_EQ(last[1], c.l1) << c.what;
    }
    // With no keys the search reports false, and the contents of first and last are not looked at.
    CKeyFrameStore<CMomentEventKey> empty;
    int32_t first[2], last[2];
    EXPECT_FALSE(empty.FindKeysInRange(0, first, last, true, false, 1, 20, 0, 20, 1));
    EXPECT_EQ(empty.GetKeyframeIndexAtTime(0, 20), -1);
}

TEST_F(Seq, StoreSpansAndOrder) {
    CKeyFrameStore<CMomentEventKey> s;
    AddEvent(&s, 0, 1);
    // This key has length 0 but is stretched, so it covers the frames up to the next key at 20.
    AddEvent(&s, 10, 0, true);
    AddEvent(&s, 20, 1);
    KeyframeBase *found = nullptr, *next = nullptr;
    s.FindKeyframeAt(15, &found, &next);
    ASSERT_TRUE(found && next);
    EXPECT_EQ(found->frame, 10);
    EXPECT_EQ(next->frame, 20);
    found = next = nullptr;
    // The last key starts at 20 and lasts one frame, so 25 is beyond it and there is no current
    // key.
    s.FindKeyframeAt(25, &found, &next);
    EXPECT_EQ(found, nullptr);

    CKeyFrameStore<CMomentEventKey> two;
    AddEvent(&two, 0, 10);
    AddEvent(&two, 10, 10);
    // The keys span 0..10 and 10..20. Frame 20 is the end of the last key and also the sequence
    // length, and it still belongs to that key; frame 21 belongs to none.
    EXPECT_EQ(two.GetKeyframeIndexAtTime(20, 20), 1);
    EXPECT_EQ(two.GetKeyframeIndexAtTime(21, 20), -1);

    CKeyFrameStore<CMomentEventKey> order;
    // Added out of order to show that the store sorts on insertion. The binary searches rely on
    // that order, and a second key at an occupied frame (3 here) is refused.
    for (float f : {5.f, 1.f, 3.f}) AddEvent(&order, f);
    KeyChannels again = One(new CMomentEventKey());
    EXPECT_FALSE(order.AddKeyframe(false, false, again, 3, 0));
    EXPECT_EQ(again.size(), 1u);  // refused channels stay with the caller
    ASSERT_EQ(order.GetCount(), 3);
    EXPECT_EQ(order.keys[0]->frame, 1);
    EXPECT_EQ(order.keys[1]->frame, 3);
    EXPECT_EQ(order.keys[2]->frame, 5);
}

// The bucket index narrows a search to a range that always holds the
// answers of std::upper_bound and std::lower_bound over all keys; keys it
// cannot index leave the searches to a whole bisection.
TEST(SortedKeyIndex, NarrowedRangeHoldsTheBounds) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> clustered;
    // 37 keys lie within 0.00004 of 1 and three lie near a million, so buckets of equal width
    // would hold nearly everything in the first one. The narrowed range may then be wide but must
    // still be right.
    for (int i = 0; i < 40; ++i) clustered.push_back(i < 37 ? 1 + float(i) * 1e-6f : 1e6f + float(i));
    std::vector<float> uniform;
    for (int i = 0; i < 100; ++i) uniform.push_back(float(i * 10));
    // A fixed seed repeats the same keys on each run with the same standard library, so a failure
    // can be reproduced.
    std::mt19937 rng(7);
    std::vector<float> random;
    for (int i = 0; i < 300; ++i) random.push_back(std::uniform_real_distribution<float>(-50, 50)(rng));
    std::sort(random.begin(), random.end());
    struct Case {
        const char* what;
        std::vector<float> keys;
        // Whether Build should accept the keys. The refused sets have too few keys, a span that is
        // zero or too small to divide by, a span that overflows (3e38 - -3e38 is beyond the float
        // maximum of about 3.4e38), keys out of order, or keys that are not finite.
        bool indexed;
    } cases[] = {
        {"uniform", uniform, true},
        {"ties", {0, 0, 0, 5, 5, 9, 9, 9, 9}, true},
        {"clustered then far", clustered, true},
        {"random", random, true},
        {"negative", {-300, -299.5f, -7, -1e-3f}, true},
        {"narrow span", {1, std::nextafter(1.0f, 2.0f), std::nextafter(std::nextafter(1.0f, 2.0f), 2.0f)}, true},
        {"denormal span", {0, tiny, 2 * tiny}, false},
        {"widest span", {-3e38f, 0, 3e38f}, false},
        {"single", {4}, false},
        {"all equal", {2, 2, 2}, false},
        {"out of order", {0, 10, 5, 20}, false},
        {"NaN key", {0, NAN, 20}, false},
        {"infinite key", {0, 10, inf}, false},
    };
    for (const Case& c : cases) {
        SortedKeyIndex ix;
        ix.Build(uint32_t(c.keys.size()), [&](uint32_t i) { return c.keys[i]; });
        EXPECT_EQ(ix.Ready(), c.indexed) << c.what;
        // Without an index there is no range to check, since callers then bisect over the whole
        // key array.
        if (!c.indexed) continue;
        std::vector<float> probes = {-inf, inf, -1e30f, 1e30f, 0, -0.0f, NAN};
        // Each key is probed exactly, one float step to either side and half a unit away. Errors
        // in rounding a time to a bucket show up at these neighbours first.
        for (float k : c.keys)
            for (float p : {k, std::nextafter(k, -inf), std::nextafter(k, inf), k + 0.5f, k - 0.5f}) probes.push_back(p);
        for (float x : probes) {
            // Larger than the biggest key set (300), so a Narrow that returned true without
            // writing its outputs would fail the range check below.
            uint32_t lo = 99999, hi = 99999;
            if (std::isnan(x)) {
                EXPECT_FALSE(ix.Narrow(x, &lo, &hi)) << c.what;
                continue;
            }
            ASSERT_TRUE(ix.Narrow(x, &lo, &hi)) << c.what;
            // The two bounds differ on ties, and the range has to contain both. In {0, 0, 0, 5,
            // ...} a probe of 0 gives a lower bound of 0 and an upper bound of 3, so lo must be 0
            // and hi at least 3.
            const auto up = uint32_t(std::upper_bound(c.keys.begin(), c.keys.end(), x) - c.keys.begin());
            const auto low = uint32_t(std::lower_bound(c.keys.begin(), c.keys.end(), x) - c.keys.begin());
            EXPECT_TRUE(lo <= hi && hi <= c.keys.size()) << c.what << " at " << x;
            EXPECT_TRUE(lo <= up && up <= hi) << c.what << " upper bound of " << x;
            EXPECT_TRUE(lo <= low && low <= hi) << c.what << " lower bound of " << x;
        }
    }
}

TEST_F(Seq, ChangeStampsAndTrackOrder) {
    CCurvePoint p;
    // The comparison is strict: an object has not changed since its own stamp, but has changed
    // since the value one below it.
    EXPECT_FALSE(p.HasChangedSince(p.changeStamp));
    EXPECT_TRUE(p.HasChangedSince(p.changeStamp - 1));

    CSequenceColorTrack colour;
    CColorTrackKey* ck = new CColorTrackKey();
    KeyChannels c = One(ck);
    colour.keyframes->AddKeyframe(false, false, c, 0, 1);
    // One below the counter because the comparison is strict; a stamp equal to the counter's
    // present value then still counts as newer.
    const int32_t before = Sequence_GetObjectCounter() - 1;
    // The edit goes through the raw key pointer, while the checks ask the keyframe in the store
    // and then the track. A change to a channel key must therefore be visible at both levels above
    // it.
    ck->MarkChanged();
    EXPECT_TRUE(colour.keyframes->keys[0]->HasChangedSince(before));
    EXPECT_TRUE(colour.KeyframesChangedSince(before));

    CSequenceRealTrack real;
    CRealTrackKey* rk = new CRealTrackKey();
    KeyChannels r = One(rk);
    real.keyframes->AddKeyframe(false, false, r, 0, 1);
    const int32_t stamp = Sequence_GetObjectCounter() - 1;
    rk->MarkChanged();
    // An edited real key is seen (besides the table curves real keys name),
    // so a script's edit rebakes the channel.
    EXPECT_TRUE(real.KeyframesChangedSince(stamp));

    // Ids count up from the last reset, so the exact ids expected below depend on this call.
    SequenceTrack_ResetIds();
    CSequence seq;
    CSequenceBaseTrack* a = SequenceTrack_Create("GroupTrack");
    CSequenceBaseTrack* b = SequenceTrack_Create("GroupTrack");
    CSequenceBaseTrack* cc = SequenceTrack_Create("GroupTrack");
    EXPECT_EQ(a->id, 0);
    EXPECT_EQ(cc->id, 2);
    // AddTrack puts the new track at the head of the list. Adding a, b, cc therefore yields cc, b,
    // a, and lastTrack stays on a, the first one added.
    for (auto* t : {a, b, cc}) seq.AddTrack(t);
    EXPECT_EQ(seq.tracks, cc);
    EXPECT_EQ(cc->next, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(seq.lastTrack, a);
    EXPECT_EQ(SequenceTrack_Create("Nonsense"), nullptr);
}

TEST_F(Seq, LinkCycleEnds) {
    SequenceTrack_ResetIds();
    CSequenceBaseTrack* a = SequenceTrack_Create("RealTrack");  // id 0
    CSequenceBaseTrack* b = SequenceTrack_Create("RealTrack");  // id 1
    // A TagLink names its target by track id, not by pointer. The ids noted above hold because the
    // counter was reset at the start of the test.
    a->SetTag(new TagLink(1));
    b->SetTag(new TagLink(0));
    // Where the walk stops inside a loop is left open. What matters is that it returns at all, on
    // a track of the cycle, and that a store can still be found from there.
    CSequenceBaseTrack* end = a->FollowLinks();
    EXPECT_TRUE(end == a || end == b);
    EXPECT_NE(a->FindKeyframeStore(), nullptr);
    CSequenceBaseTrack* self = SequenceTrack_Create("RealTrack");  // id 2
    // The shortest cycle, a track linked to itself, has to resolve to the track's own store.
    self->SetTag(new TagLink(2));
    EXPECT_EQ(self->FindKeyframeStore(), self->GetKeyframeStore());
}

// ---- Curves ------------------------------------------------------------------------

CAnimCurveChannel* Channel(int type, int iterations, std::vector<std::pair<float, float>> pts) {
    auto* ch = new CAnimCurveChannel();
    // The tests use type 0 for linear, 1 for Catmull-Rom and 2 for Bezier. Points are appended as
    // given, with no sorting, so pts must be in ascending x. Handles keep their defaults and are
    // set by the caller where a test needs them.
    ch->type = type;
    ch->iterations = iterations;
    for (auto& p : pts) {
        auto* cp = new CCurvePoint();
        cp->posx = p.first;
        cp->value = p.second;
        ch->points.push_back(cp);
    }
    return ch;
}

TEST_F(Seq, CurvesByHand) {
    CAnimCurveChannel* lin = Channel(0, 16, {{0, 0}, {1, 1}});
    EXPECT_FLOAT_EQ(lin->Evaluate(0.25f), 0.25f);
    // The time is clamped to 0..1 before the lookup: 7 gives the value at 1, and not 7 as the line
    // carried on would.
    EXPECT_FLOAT_EQ(lin->Evaluate(-3), 0);
    EXPECT_FLOAT_EQ(lin->Evaluate(7), 1);
    // Inside 0..1 the end spans are extended past their points. The slope is (7 - 5) / (0.6 - 0.2)
    // = 5, so x = 0 gives 5 - 0.2 * 5 = 4 and x = 1 gives 7 + 0.4 * 5 = 9.
    CAnimCurveChannel* off = Channel(0, 16, {{0.2f, 5}, {0.6f, 7}});
    EXPECT_FLOAT_EQ(off->Evaluate(0), 4);
    EXPECT_FLOAT_EQ(off->Evaluate(1), 9);
    // Two points at one x make a span of zero width. The first value is returned, so no division
    // by that width reaches the result.
    EXPECT_FLOAT_EQ(Channel(0, 16, {{0.5f, 3}, {0.5f, 8}})->Evaluate(0.5f), 3);

    CAnimCurveChannel* bez = Channel(2, 16, {{0, 0}, {1, 1}});
    int32_t n = 0;
    const CAnimCurveChannel::Entry* e = bez->GetPointCache(&n);
    // A Bezier span takes twice its iterations in steps, plus one closing entry: 2 * 16 + 1 = 33.
    ASSERT_EQ(n, 33);
    for (int i = 0; i < 32; ++i) {
        const float t = float(i) / 32;
        // With zero handles the control points fall on the end points, C1 = P0 and C2 = P3, and
        // the cubic from 0 to 1 reduces to 3t^2 - 2t^3. Since x and value follow the same
        // polynomial, they stay equal.
        EXPECT_NEAR(e[i].x, 3 * t * t - 2 * t * t * t, 1e-5) << i;
        EXPECT_NEAR(e[i].value, e[i].x, 1e-5) << i;
    }
    // Handles: the middle of the span is (P0 + 3 C1 + 3 C2 + P3) / 8.
    CAnimCurveChannel* h = Channel(2, 1, {{0, 0}, {1, 0}});
    // Handles are offsets from their own point. Here C1 is (0.25, 2) and C2 is (1 - 0.25, 6), so
    // the middle entry is x = (0.75 + 2.25 + 1) / 8 = 0.5 and value = (6 + 18) / 8 = 3.
    h->points[0]->outHandleX = 0.25f, h->points[0]->outHandleValue = 2;
    h->points[1]->inHandleX = -0.25f, h->points[1]->inHandleValue = 6;
    e = h->GetPointCache(&n);
    ASSERT_EQ(n, 3);
    EXPECT_NEAR(e[1].x, (0 + 3 * 0.25 + 3 * 0.75 + 1) / 8, 1e-6);
    EXPECT_NEAR(e[1].value, (0 + 3 * 2 + 3 * 6 + 0) / 8.0, 1e-5);

    CAnimCurveChannel* cr = Channel(1, 16, {{0, 0}, {1, 1}});
    e = cr->GetPointCache(&n);
    // Catmull-Rom takes its iterations once per span, unlike Bezier, so one span gives 16 + 1
    // entries.
    ASSERT_EQ(n, 17);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(e[i].x, e[i].value, 1e-5);
    EXPECT_NEAR(cr->Evaluate(0.5f), 0.5f, 1e-5);

    CAnimCurveChannel* hill = Channel(1, 4, {{0, 0}, {0.5f, 1}, {1, 0}});
    e = hill->GetPointCache(&n);
    // Two spans of 4 steps plus the closing entry. Entry 4 is then the middle point itself, and
    // the mirrored points must give a mirrored cache around it.
    ASSERT_EQ(n, 9);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(e[i].x, 1 - e[n - 1 - i].x, 1e-5) << i;
        EXPECT_NEAR(e[i].value, e[n - 1 - i].value, 1e-5) << i;
    }
    EXPECT_FLOAT_EQ(e[4].x, 0.5f);
    EXPECT_FLOAT_EQ(e[4].value, 1);
    // A straight line would give 0.5 here; the curve bulges above it. The wide tolerance checks
    // the shape, and the numpy comparison below checks the precision.
    EXPECT_NEAR(hill->Evaluate(0.25f), 0.63f, 0.02f);

    // All negative values normalise with scale 5, not 2: the upper end is the
    // smallest positive float. The cache's ends are the points themselves.
    CAnimCurveChannel* neg = Channel(1, 4, {{0, -5}, {1, -3}});
    e = neg->GetPointCache(&n);
    ASSERT_EQ(n, 5);
    EXPECT_NEAR(e[0].value, -5, 1e-5);
    EXPECT_FLOAT_EQ(e[4].value, -3);
}

TEST_F(Seq, ShortChannelsAndFreshStamps) {
    Quiet q;
    // Fewer than two cache entries: the single value, or 0.
    EXPECT_FLOAT_EQ(Channel(0, 16, {{0.3f, 7}})->Evaluate(0.9f), 7);
    EXPECT_FLOAT_EQ(Channel(0, 16, {})->Evaluate(0.5f), 0);
    // One point is enough for a linear channel but not for this type, which logs the message and
    // falls back to 0 instead of the point's value 7.
    EXPECT_FLOAT_EQ(Channel(1, 16, {{0.3f, 7}})->Evaluate(0.5f), 0);
    EXPECT_NE(q.cap.text.find("Cannot evaluate catmull-rom animation curve, a minimum of 2 points is required"),
              std::string::npos);
    EXPECT_FLOAT_EQ(Channel(1, 0, {{0, 1}, {1, 4}})->Evaluate(0.2f), 4);  // iterations 0: the last point

    // A point edited right after a rebuild is seen by the next evaluation.
    CAnimCurveChannel* ch = Channel(0, 16, {{0, 0}, {1, 1}});
    // This first evaluation builds the cache, so the one after the edit has to notice that the
    // cache is out of date.
    EXPECT_FLOAT_EQ(ch->Evaluate(0.5f), 0.5f);
    ch->points[1]->value = 3;
    // Assigning value does not touch the stamp by itself. MarkChanged is what tells the channel to
    // rebuild; the line from 0 to 3 then gives 1.5 at the middle.
    ch->points[1]->MarkChanged();
    EXPECT_FLOAT_EQ(ch->Evaluate(0.5f), 1.5f);
}

// The centripetal Catmull-Rom builder against a numpy model on random points.
TEST_F(Seq, CatmullRomMatchesNumpyModel) {
    // The first Python with numpy (the system one has it from the package
    // list even when another python3 comes first on the PATH).
    std::string py;
    for (const char* cand : {"python3", "/usr/bin/python3"})
        if (py.empty() && std::system((std::string(cand) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0)
            py = cand;
    if (py.empty()) {
        // On CI a missing numpy is a failure, because a skip there would quietly turn this
        // comparison off. Elsewhere the test is skipped.
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "python3-numpy missing";
        GTEST_SKIP() << "python3-numpy missing";
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> val(-50, 50);
    std::vector<std::pair<float, float>> pts;
    float x = 0;
    for (int i = 0; i < 6; ++i) {
        pts.push_back({x, val(rng)});
        // Steps of 0.05 to 0.25 keep x strictly ascending, as the channel expects its points in
        // order.
        x += 0.05f + std::uniform_real_distribution<float>(0, 0.2f)(rng);
    }
    CAnimCurveChannel* ch = Channel(1, 8, pts);
    int32_t n = 0;
    const CAnimCurveChannel::Entry* e = ch->GetPointCache(&n);
    const std::string dir = std::string(KN_BINARY_DIR) + "/testtmp";
    std::system(("mkdir -p '" + dir + "'").c_str());
    const std::string in = dir + "/crom_points.txt", out = dir + "/crom_model.txt";
    {
        // The surrounding braces close the stream, which flushes the points to disk before the
        // script reads them.
        std::ofstream f(in);
        // Nine significant digits are enough to bring a float back exactly, so the model starts
        // from the same points as the builder.
        f.precision(9);
        for (auto& p : pts) f << p.first << " " << p.second << "\n";
    }
    // The 8 passed to the script has to match the iterations given to Channel above, or the two
    // would produce different numbers of entries.
    const std::string cmd = py + " '" + std::string(KN_SOURCE_DIR) + "/tests/sequence/catmull_model.py' 8 '" + in +
                            "' > '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out);
    std::vector<std::pair<float, float>> model;
    float mx, mv;
    while (f >> mx >> mv) model.push_back({mx, mv});
    // Stops the test on a count mismatch, since the loop below indexes the model by the cache's
    // count.
    ASSERT_EQ(int32_t(model.size()), n);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(e[i].x, model[size_t(i)].first, 1e-4) << i;
        EXPECT_NEAR(e[i].value, model[size_t(i)].second, 1e-3) << i;
    }
}

// ---- Baked channels ----------------------------------------------------------------

void RealKey(CSequenceRealTrack* t, float frame, float length, float value, bool stretch = false) {
    // Adds a constant-value key on channel 0. Without stretch, the value is held from frame for
    // length frames, which is where the held points in the tests below come from.
    auto* k = new CRealTrackKey();
    k->value = value;
    KeyChannels c = One(k);
    ASSERT_TRUE(t->keyframes->AddKeyframe(stretch, false, c, frame, length));
}

TEST_F(Seq, BakingAndIntegrals) {
    CSequenceRealTrack t;
    t.interpolation = 1;
    // The first key holds 0 until frame 10, so the linear ramp runs from 10 to 20 and not from 0:
    // frame 15 is halfway and gives 50. Before the first key and after the last, the nearest value
    // is kept.
    RealKey(&t, 0, 10, 0);
    RealKey(&t, 20, 1, 100);
    float v = -1;
    struct {
        float at, want;
    } lin[] = {{5, 0}, {15, 50}, {25, 100}, {-3, 0}};
    for (auto& c : lin) {
        ASSERT_TRUE(t.Evaluate(0, &v, c.at, 60));
        EXPECT_FLOAT_EQ(v, c.want) << c.at;
    }
    // Switching to steps takes effect on the next evaluation without touching the keys. Frame 15
    // then keeps the earlier key's 0 until frame 20.
    t.interpolation = 0;
    ASSERT_TRUE(t.Evaluate(0, &v, 15, 60));
    EXPECT_FLOAT_EQ(v, 0);

    CSequenceColorTrack colour;
    auto* ck = new CColorTrackKey();
    ck->color = int32_t(0x80FF0000u);  // alpha 128, blue 255
    KeyChannels c = One(ck);
    colour.keyframes->AddKeyframe(false, false, c, 0, 1);
    uint32_t packed = 0;
    ASSERT_TRUE(colour.Evaluate(&packed, 0, 10));
    EXPECT_EQ(packed, 0x80FF0000u);
    float a;
    // Channel 0 of a colour track is alpha, returned as a fraction: 128 / 255 = 0.502.
    ASSERT_TRUE(colour.GetChannelValue(0, &a, 0, 10));
    EXPECT_NEAR(a, 0.502f, 0.001f);

    CSequenceRealTrack single;
    RealKey(&single, 0, 1, 2);
    // IntegrateChannel is given no sequence length, so Evaluate runs first with it and bakes the
    // channel. The integral of the constant 2 from 10 to 15 is 2 * 5 = 10.
    ASSERT_TRUE(single.Evaluate(0, &v, 0, 60));
    ASSERT_TRUE(single.IntegrateChannel(0, &v, 10, 15));
    EXPECT_FLOAT_EQ(v, 10);
    CSequenceRealTrack step;
    step.interpolation = 0;
    RealKey(&step, 0, 10, 1);
    RealKey(&step, 10, 1, 3);
    ASSERT_TRUE(step.Evaluate(0, &v, 0, 60));
    // From 5 to 10 the value is 1 and from 10 to 20 it is 3: 5 * 1 + 10 * 3 = 35. The last key
    // ends at 11, but its value carries on. A range whose end lies before its start, as 20 to 15
    // below, integrates to 0.
    ASSERT_TRUE(step.IntegrateChannel(0, &v, 5, 20));
    EXPECT_FLOAT_EQ(v, 35);
    ASSERT_TRUE(step.IntegrateChannel(0, &v, 20, 15));
    EXPECT_FLOAT_EQ(v, 0);

    // A stretched last key holds to the end plus one; colour keys one frame less.
    CSequenceRealTrack stretched;
    RealKey(&stretched, 40, 0, 7, true);
    // Called for its baking alone. The track then holds two points, the key's start at 40 and the
    // end of its hold at 60 + 1 = 61.
    stretched.Evaluate(0, &v, 40, 60);
    ASSERT_EQ(stretched.points[0].size(), 2u);
    EXPECT_FLOAT_EQ(stretched.points[0][1].time, 61);
}

// Baked lookups answer as std::upper_bound and a lerp over the channel's own
// points: ties from held keys, the ends, exact key times and their
// neighbours, for step and linear tracks.
TEST_F(Seq, ChannelLookupsMatchUpperBound) {
    Quiet q;
    CAnimCurve* curve = CAnimCurveManager::CreateCurve();
    curve->channels.push_back(Channel(0, 16, {{0, -3}, {0.5f, 8}, {1, 2}}));
    // The same keys are baked once per interpolation mode, each time into a fresh track.
    for (int32_t interpolation : {0, 1}) {
        CSequenceRealTrack t;
        t.interpolation = interpolation;
        RealKey(&t, 0, 10, 4);  // held: a point at 0 and at 10
        RealKey(&t, 10, 5, 6);  // starts where the last one ends: a tie at 10
        // Stretched with length 0, so its value 1 is held up to the curve key at 40.
        RealKey(&t, 15, 0, 1, true);
        auto* k = new CRealTrackKey();
        k->curveIndex = curve->index;
        KeyChannels c = One(k);
        ASSERT_TRUE(t.keyframes->AddKeyframe(false, false, c, 40, 20));
        RealKey(&t, 70, 1, -2);
        float v;
        ASSERT_TRUE(t.Evaluate(0, &v, 0, 100));
        // A copy, so the expected values come from one fixed set of points whatever later Evaluate
        // calls do to the track.
        const std::vector<CSequenceParameterTrack::Point> p = t.points[0];
        // The four constant keys give at most two points each, a start and the end of a hold. More
        // than 8 points means the curve key was sampled into points of its own.
        ASSERT_GT(p.size(), 8u);
        // Makes sure the lookups below go through the bucket index; without it this test would
        // cover just the plain bisection.
        ASSERT_TRUE(t.index[0].Ready());
        std::vector<float> times = {-1e9f, 1e9f, -1, 1000};
        // The loop variable q is a baked point and hides the Quiet object of the same name.
        for (const auto& q : p)
            for (float x : {q.time, std::nextafter(q.time, -1e9f), std::nextafter(q.time, 1e9f), q.time + 0.3f})
                times.push_back(x);
        for (float x : times) {
            // Finds the first point strictly after x, so at a tie the later point wins: at frame
            // 10 the answer is 6 from the second key, not 4 from the one that ends there.
            const auto it = std::upper_bound(p.begin(), p.end(), x, [](float a, const auto& b) { return a < b.time; });
            float want;
            if (it == p.begin()) want = p.front().value;
            else if (it == p.end()) want = p.back().value;
            else if (interpolation && it->time > (it - 1)->time)
                want = (it - 1)->value + (it->value - (it - 1)->value) * (x - (it - 1)->time) / (it->time - (it - 1)->time);
            else want = (it - 1)->value;
            ASSERT_TRUE(t.Evaluate(0, &v, x, 100));
            // Compared exactly, not within a tolerance. Evaluate must therefore interpolate with
            // the same operations in the same order as the expression above, and a rearranged
            // formula can fail here by a rounding step.
            EXPECT_EQ(v, want) << "interpolation " << interpolation << " at " << x;
        }
        ASSERT_TRUE(t.Evaluate(0, &v, NAN, 100));
        EXPECT_EQ(v, p.back().value);  // no point is after a NaN time
    }
}

TEST_F(Seq, ColourClampAndCurveKeys) {
    Quiet q;
    // A curve dipping below 0 gives 0 (not a flash of 255); in-range values are kept.
    CAnimCurve* curve = CAnimCurveManager::CreateCurve();
    // The curve has a single channel, and the checks below expect its value in each of the four
    // colour bytes: clamped to 0 at the start and 200 at the end.
    curve->channels.push_back(Channel(0, 16, {{0, -100}, {1, 200}}));
    CSequenceColorTrack t;
    t.interpolation = 1;
    auto* k = new CColorTrackKey();
    k->curveIndex = curve->index;
    KeyChannels c = One(k);
    t.keyframes->AddKeyframe(false, false, c, 0, 10);
    uint32_t packed = 0;
    ASSERT_TRUE(t.Evaluate(&packed, 0, 10));
    EXPECT_EQ(packed, 0u);
    ASSERT_TRUE(t.Evaluate(&packed, 10, 10));
    for (int b = 0; b < 4; ++b) EXPECT_NEAR(double((packed >> (8 * b)) & 0xff), 200, 1) << b;

    CSequenceRealTrack missing;
    auto* rk = new CRealTrackKey();
    // No curve has this index, so the key yields no value: Evaluate returns false and the console
    // names the cause.
    rk->curveIndex = 99;
    KeyChannels r = One(rk);
    missing.keyframes->AddKeyframe(false, false, r, 0, 10);
    float v;
    EXPECT_FALSE(missing.Evaluate(0, &v, 5, 10));
    EXPECT_NE(q.cap.text.find("Could not find anim curve.\n"), std::string::npos);

    // A key of another class placed in a real track's store is never read.
    CSequenceRealTrack wrong;
    // The store accepts the key because it takes any key class. The check happens when baking,
    // which finds no real key here and leaves the track without a value.
    auto* gk = new CGraphicTrackKey();
    KeyChannels g = One(gk);
    wrong.keyframes->AddKeyframe(false, false, g, 0, 10);
    EXPECT_FALSE(wrong.Evaluate(0, &v, 5, 10));
}

// ---- Written sequences read back -----------------------------------------------------

std::vector<uint8_t> Written(const std::string& manifest) {
    // Turns manifest text into a game-file image: the parser fills the project, then the writer
    // appends its chunks. Failures use EXPECT, so an image is returned in either case and the
    // caller's chunk lookups must be asserted.
    kngw::SequenceProject p;
    std::string rest, err;
    EXPECT_TRUE(kngw::ParseSequenceManifest(manifest, &p, &rest, &err)) << err;
    // The eight header bytes go in before the chunks, because records are addressed by their
    // offset from the start of the image. The length field stays 0.
    std::vector<uint8_t> image = {'F', 'O', 'R', 'M', 0, 0, 0, 0};
    EXPECT_TRUE(kngw::AppendSequenceChunks(p, &image, &err)) << err;
    return image;
}

const uint8_t* FindChunk(const std::vector<uint8_t>& img, const char* id, uint32_t* len) {
    // The result points into img, so the vector has to stay alive and unchanged in size while the
    // chunk is in use.
    return SeqReader_FindChunk(img.data(), img.size(), id, len);
}

// The expectations of WrittenSequenceReadsBack follow this text closely. Ids are given in reading
// order, children included: group is 0, position 1 and tint 2, which is what "link 2" refers to.
// Inserting a track before the last one, or another curve before bounce, shifts the numbers the
// test checks.
const char* kManifest = R"(
curve bounce
  channel x 0 16
  point 0 0
  point 1 10
endcurve
sequence walk length 60 speed 30 loop 1 origin 16 8 volume 0.5
  message 10 hello
  message 59.9999 end
  message 59.9997 nearly
  moment 30 scr_moment
  event 3 scr_step
  event 9 scr_nothing
  track GroupTrack group
    track RealTrack position subtype 14 interp 1
      key 0 10 0 1.5
      key 20 1 0 4 curve 0
      key 20 1 0 99
    endtrack
    track ColourTrack tint subtype 10 owncurve bounce
      key 0 1 0 0xff0000ff embed bounce
    endtrack
  endtrack
  track GraphicTrack sprite invisible
    key 0 10 0 3
  endtrack
  track AudioTrack sound
    key 0 5 stretch 0 2 -1 1
  endtrack
  track TextTrack label
    key 0 5 0 1 258 2 hello world
  endtrack
  track BoolTrack flag
    key 0 5 0 1
  endtrack
  track StringTrack words
    key 0 5 0 abc
  endtrack
  track SequenceTrack nested
    key 0 5 0 0
  endtrack
  track SpriteFramesTrack frames
    key 0 5 0 4
  endtrack
  track InstanceTrack inst
    key 0 5 0 2
  endtrack
  track ParticleTrack parts
    key 0 5 0 1
  endtrack
  track ClipMaskTrack clip
    track ClipMask_Mask mask
    endtrack
    track ClipMask_Subject subject
    endtrack
  endtrack
  track GraphicTrack linked link 2 disable
    key 5 1 0 8
  endtrack
end
)";

TEST_F(Seq, WrittenSequenceReadsBack) {
    Quiet q;
    // Ids restart at 0 so that the manifest's "link 2" meets the colour track.
    SequenceTrack_ResetIds();
    const std::vector<uint8_t> img = Written(kManifest);
    uint32_t len = 0;
    const uint8_t* acrv = FindChunk(img, "ACRV", &len);
    ASSERT_TRUE(acrv);
    // Curves load before sequences: bounce has to be in slot 0 for the key that says "curve 0",
    // and the curves embedded in tracks are added after it.
    ASSERT_TRUE(CAnimCurveManager::LoadFromChunk(acrv, len, img.data(), img.size()));
    const uint8_t* seqn = FindChunk(img, "SEQN", &len);
    ASSERT_TRUE(seqn);
    ASSERT_TRUE(CSequenceManager::LoadFromChunk(seqn, len, img.data(), img.size())) << q.cap.text;
    CSequence* s = CSequenceManager::GetSequence(0);
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->name, "walk");
    EXPECT_EQ(Sequence_Find("walk"), 0);
    EXPECT_EQ(s->loopmode, 1);
    EXPECT_FLOAT_EQ(s->xorigin, 16);
    EXPECT_FLOAT_EQ(s->volume, 0.5f);
    EXPECT_TRUE(s->fromGameData);
    // Message keyframes: 59.9999 snaps to the end, 59.9997 stays.
    ASSERT_EQ(s->messageEventKeyframes->GetCount(), 3);
    EXPECT_FLOAT_EQ(s->messageEventKeyframes->keys[1]->frame, 59.9997f);
    EXPECT_FLOAT_EQ(s->messageEventKeyframes->keys[2]->frame, 60);
    CMessageEventKey* hello = s->messageEventKeyframes->keys[0]->FirstKey<CMessageEventKey>();
    ASSERT_TRUE(hello && hello->eventCount == 1);
    EXPECT_STREQ(hello->events[0], "hello");
    EXPECT_EQ(s->momentKeyframes->GetCount(), 1);
    EXPECT_EQ(s->eventFunctionCount, 2);
    // Tracks in reverse order of reading; the first read is the tail.
    std::vector<int32_t> types;
    for (CSequenceBaseTrack* t = s->tracks; t; t = t->next) types.push_back(t->type);
    // The linked graphic track (1) was read last and comes first; the group (11) was read first
    // and ends the list.
    EXPECT_EQ(types, (std::vector<int32_t>{1, 8, 18, 14, 13, 7, 6, 5, 17, 2, 1, 11}));
    CSequenceBaseTrack* group = s->lastTrack;
    EXPECT_EQ(group->id, 0);
    // Children are reversed in the same way: the colour track, read second, is firstChild, and the
    // position track follows it through next.
    ASSERT_TRUE(group->firstChild && group->firstChild->type == TRACK_COLOR);
    auto* colour = static_cast<CSequenceColorTrack*>(group->firstChild);
    EXPECT_EQ(colour->ownedResources.size(), 1u);
    CColorTrackKey* ck = colour->keyframes->keys[0]->FirstKey<CColorTrackKey>();
    ASSERT_TRUE(ck && ck->curve);
    // An embedded curve is reached through the key's own pointer, so its index stays -1 and names
    // no table slot.
    EXPECT_EQ(ck->curve->index, -1);
    auto* real = static_cast<CSequenceRealTrack*>(colour->next);
    EXPECT_EQ(real->subType, 14);
    EXPECT_EQ(real->keyframes->GetCount(), 2);  // the second key at 20 is dropped
    float v;
    ASSERT_TRUE(real->Evaluate(0, &v, 5, 60));
    EXPECT_FLOAT_EQ(v, 1.5f);
    // The curve runs from 0 to 10 over the key's single frame, so half a frame in gives 5. This
    // also shows that the curve takes precedence over the key's own value 4, and that the dropped
    // key's 99 is not used.
    ASSERT_TRUE(real->Evaluate(0, &v, 20.5f, 60));  // the table curve 0 over one frame
    EXPECT_NEAR(v, 5, 1e-4);
    // Embedded curves join the table after the chunk's.
    EXPECT_EQ(CAnimCurveManager::SlotCount() >= 2, true);
    EXPECT_TRUE(CAnimCurveManager::GetCurve(0)->fromGameData);
    EXPECT_FALSE(CAnimCurveManager::GetCurve(1)->fromGameData);
    CSequenceBaseTrack* text = nullptr;
    for (CSequenceBaseTrack* t = s->tracks; t; t = t->next)
        if (t->type == TRACK_TEXT) text = t;
    ASSERT_TRUE(text);
    CTextTrackKey* tk = text->GetKeyframeStore()->keys[0]->FirstKey<CTextTrackKey>();
    ASSERT_TRUE(tk);
    EXPECT_STREQ(tk->text, "hello world");
    EXPECT_FALSE(tk->wrap);  // stored as 2
    EXPECT_EQ(tk->alignment, 258);
    // The linked track (id 2: the colour track) loads its keys into the
    // track it links to only when the class matches: here it keeps its own.
    CSequenceBaseTrack* linked = s->tracks;
    EXPECT_TRUE(linked->HasTag(TAG_DISABLE));
    // The link itself still resolves to the colour track, even though the keys stayed in the
    // linked track's own store.
    EXPECT_EQ(linked->GetLinkedTrack(), colour);
    EXPECT_EQ(linked->GetKeyframeStore()->GetCount(), 1);
    EXPECT_TRUE(s->tracks->next->HasTag(TAG_LINK) == false);
}

// A Bezier channel read from the game file with its handles: one step per
// span, so the cache's middle entry is the curve at t = 1/2, where both x
// and value are (P0 + 3 C1 + 3 C2 + P3) / 8 with C1 = P0 + out handle and
// C2 = P3 + in handle; evaluating at that x gives that value.
TEST_F(Seq, WrittenBezierHandlesShapeTheCurve) {
    Quiet q;
    const std::vector<uint8_t> img = Written(R"(
game Seq
curve bend
  channel y 2 1
  point 0 0 0 0 0.25 2
  point 1 0 -0.25 6 0 0
  channel z 2 1
  point 0 10 0 0 0.5 -4
  point 1 20 -0.25 8 0 0
endcurve
)");
    uint32_t len = 0;
    const uint8_t* acrv = FindChunk(img, "ACRV", &len);
    ASSERT_TRUE(acrv);
    ASSERT_TRUE(CAnimCurveManager::LoadFromChunk(acrv, len, img.data(), img.size())) << q.cap.text;
    CAnimCurve* c = CAnimCurveManager::GetCurve(0);
    ASSERT_TRUE(c && c->ChannelCount() == 2);
    // Absolute control points, while the manifest lines hold handles as offsets. For channel z, C1
    // is (0 + 0.5, 10 - 4) and C2 is (1 - 0.25, 20 + 8).
    struct Case {
        float p0x, p0v, c1x, c1v, c2x, c2v, p3x, p3v;
    };
    const Case cases[] = {{0, 0, 0.25f, 2, 0.75f, 6, 1, 0}, {0, 10, 0.5f, 6, 0.75f, 28, 1, 20}};
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const Case& k = cases[ch];
        CAnimCurveChannel* channel = c->channels[size_t(ch)];
        int32_t n = 0;
        const CAnimCurveChannel::Entry* e = channel->GetPointCache(&n);
        ASSERT_EQ(n, 3);
        // Channel y gives (0.5, 3). Channel z gives x = (1.5 + 2.25 + 1) / 8 = 0.59375 and v = (10
        // + 18 + 84 + 20) / 8 = 16.5, so its middle entry is off x = 0.5 and a mix-up of x and t
        // would show.
        const float x = (k.p0x + 3 * k.c1x + 3 * k.c2x + k.p3x) / 8, v = (k.p0v + 3 * k.c1v + 3 * k.c2v + k.p3v) / 8;
        EXPECT_NEAR(e[1].x, x, 1e-5);
        EXPECT_NEAR(e[1].value, v, 1e-5);
        EXPECT_NEAR(channel->Evaluate(x), v, 1e-4);
        EXPECT_NEAR(channel->Evaluate(k.p0x), k.p0v, 1e-5);
        EXPECT_NEAR(channel->Evaluate(k.p3x), k.p3v, 1e-5);
    }
}

// The caches a curve's channels would build count together, and so do the
// curves of the chunk: more than 4M entries between them is refused at
// load, though each channel alone stays under the limit.
TEST_F(Seq, CurveCachesAreBoundedOverAllChannels) {
    // Each channel is one Catmull-Rom span, so it needs about as many entries as its iterations.
    // Two channels of 1.5M make 3M and load; three of 2M, or two curves of 3M, make 6M and are
    // refused.
    struct Case {
        int curves, channels, iterations;
        bool loads;
    } cases[] = {{1, 2, 1500000, true}, {1, 3, 2000000, false}, {2, 1, 3000000, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.channels);
        Quiet q;
        std::string manifest = "game Seq\n";
        for (int c = 0; c < k.curves; ++c) {
            manifest += "curve big" + std::to_string(c) + "\n";
            for (int i = 0; i < k.channels; ++i)
                manifest += "  channel c" + std::to_string(i) + " 1 " + std::to_string(k.iterations) +
                            "\n  point 0 0 0 0 0 0\n  point 1 1 0 0 0 0\n";
            manifest += "endcurve\n";
        }
        const std::vector<uint8_t> img = Written(manifest);
        uint32_t len = 0;
        const uint8_t* acrv = FindChunk(img, "ACRV", &len);
        ASSERT_TRUE(acrv);
        EXPECT_EQ(CAnimCurveManager::LoadFromChunk(acrv, len, img.data(), img.size()), k.loads) << q.cap.text;
        if (!k.loads) {
            EXPECT_NE(q.cap.text.find("curve too detailed"), std::string::npos) << q.cap.text;
        }
        // Empties the curve table so that one case's curves do not carry over into the next.
        CAnimCurveManager::Clear();
    }
}

TEST_F(Seq, DamagedRecordsFailClearly) {
    Quiet q;
    const std::vector<uint8_t> good = Written(kManifest);
    uint32_t len = 0;
    // Kept as an offset, because the shortened copies below have their own addresses.
    const size_t seqnAt = size_t(FindChunk(good, "SEQN", &len) - good.data());
    // Every truncation of the chunk fails cleanly or reads what fits.
    for (size_t cut = seqnAt; cut < good.size(); cut += 7) {
        Sequence_Shutdown();
        // The copy is exactly as long as the cut, so a read beyond the cut would leave the vector
        // and not land on the intact bytes that followed.
        std::vector<uint8_t> img(good.begin(), good.begin() + long(cut));
        // The chunk length is shortened to match, so the reader is told the truth about how many
        // bytes remain.
        const uint32_t inside = uint32_t(cut - seqnAt);
        (void)CSequenceManager::LoadFromChunk(img.data() + seqnAt, inside, img.data(), img.size());
    }
    // An unknown kind names the sequence.
    Sequence_Shutdown();
    q.cap.text.clear();
    std::vector<uint8_t> img = Written("sequence odd\n  track GroupTrack g\n  endtrack\nend\n");
    const uint8_t* seqn = FindChunk(img, "SEQN", &len);
    for (size_t i = 0; i + 10 < img.size(); ++i)
        if (std::memcmp(&img[i], "GMGroupTrack", 12) == 0) std::memcpy(&img[i], "GMGroupTrick", 12);
    EXPECT_FALSE(CSequenceManager::LoadFromChunk(seqn, len, img.data(), img.size()));
    EXPECT_NE(q.cap.text.find("SEQN: sequence 0 \"odd\" is damaged: unknown track kind \"GMGroupTrick\""),
              std::string::npos)
        << q.cap.text;
    // A huge count is refused before anything is allocated for it.
    Sequence_Shutdown();
    q.cap.text.clear();
    img = Written("sequence big\nend\n");
    // Looked up again because img now holds a new image, and the old pointer belonged to the
    // previous one.
    seqn = FindChunk(img, "SEQN", &len);
    uint32_t rec;
    // The four bytes at offset 8 of the chunk give where the first sequence's record starts,
    // counted from the start of the image. They are copied out with memcpy, which needs no
    // alignment.
    std::memcpy(&rec, seqn + 8, 4);
    // The largest positive int32, so a test for negative counts alone would let it through; the
    // reader has to compare it with the data available.
    const int32_t huge = 0x7fffffff;
    std::memcpy(&img[rec + 32], &huge, 4);
    EXPECT_FALSE(CSequenceManager::LoadFromChunk(seqn, len, img.data(), img.size()));
    EXPECT_NE(q.cap.text.find("too many message keyframes"), std::string::npos) << q.cap.text;
}

TEST_F(Seq, SelfNestingSequenceEndsTheWalk) {
    // Holds two cycles: outer (0) nests itself with its first key, and its second key nests inner
    // (1), which nests outer again.
    std::vector<uint8_t> img = Written(R"(
sequence outer
  track SequenceTrack n
    key 0 10 0 0
    key 10 10 0 1
  endtrack
end
sequence inner
  track SequenceTrack back
    key 0 10 0 0
  endtrack
end
)");
    uint32_t len;
    const uint8_t* seqn = FindChunk(img, "SEQN", &len);
    ASSERT_TRUE(CSequenceManager::LoadFromChunk(seqn, len, img.data(), img.size()));
    CSequenceInstance* inst = CSequenceManager::CreateInstance();
    inst->sequenceIndex = 0;
    // Puts the outer sequence on g_SequenceTrackPath until p goes out of scope, as the sequence
    // being walked. The walk below then starts with outer already on the path when it meets it
    // again.
    PathPush p(CSequenceManager::GetSequence(0));
    inst->PrepareAudioKeys(CSequenceManager::GetSequence(0)->tracks);  // ends
    // Whatever the nested walks pushed has been popped again, which leaves the one entry made by
    // p.
    EXPECT_EQ(g_SequenceTrackPath.size(), 1u);
}

}  // namespace

}  // namespace sequence_test
