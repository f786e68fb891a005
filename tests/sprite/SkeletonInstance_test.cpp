// Instance skeleton state without a display: frame numbers into poses (the
// wrap forward and backward across the loop, unchanged poses, frames beyond
// the end), collisions that rely on containment, and the two builtins whose
// argument handling had to be made sound.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../common/BuiltinHarness.h"
#include "sprite/Skeleton.h"
#include "sprite/Sprite_Class.h"

namespace {

const char* kAtlas = "page.png\nsize: 8, 8\nred\n  xy: 0, 0\n  size: 4, 4\n";

// One second of "spin"; a bounding box of 12 x 4 (or of 2 x 2 when small).
std::string Json(float boxSize) {
    const std::string s = std::to_string(boxSize);
    return R"({"bones": [{"name": "root"}, {"name": "b", "parent": "root"}],
      "slots": [{"name": "hit", "bone": "b", "attachment": "box"}],
      "skins": [{"name": "default", "attachments": {"hit": {"box": {"type": "boundingbox", "vertexCount": 4,
        "vertices": [0, 0, )" + s + ", 0, " + s + ", " + s + ", 0, " + s + R"(]}}}}],
      "animations": {"spin": {"bones": {"b": {"rotate": [{"time": 0}, {"time": 1, "angle": 360}]}}}}})";
}

struct Loaded {
    CSpriteSkeleton sk;
    explicit Loaded(float box = 12) {
        std::string json = Json(box), atlas = kAtlas;
        sk.LoadFromData(json.data(), int32_t(json.size()), atlas.data(), int32_t(atlas.size()), 0, 8, 8);
    }
};

}  // namespace

TEST(SkeletonInstance, FramesBecomePosesAcrossTheLoopBothWays) {
    Loaded l;
    ASSERT_TRUE(l.sk.IsValid()) << l.sk.LastError();
    CSprite rate;  // 30 frames per second: the 1 s animation is 30 frames
    rate.m_playbackSpeed = 30;
    rate.m_speedType = 0;
    struct Step {
        float frame;
        float trackFrames;  // expected track time x 30
        int32_t direction;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        // 26 is a jump (direction 0); 28 a small step forward; 28 -> 2 wraps
        // forward by 4 frames, and the raw jump resets the direction.
        {"forward past the end", {{0, 0, 0}, {26, 26, 0}, {28, 28, 1}, {2, 32, 0}}},
        // Backward steps rewind; 3 -> 28 after backward play is a 5-frame
        // step back that wraps the looping entry into the animation.
        {"backward past the start", {{0, 0, 0}, {20, 20, 0}, {5, 5, 0}, {3, 3, -1}, {28, 28, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CInstanceSkeleton st;
        st.Init(&l.sk);
        for (const Step& s : c.steps) {
            st.Pose(nullptr, &rate, s.frame, 0, 0, 1, 1, 0);
            const skel::TrackEntry* e = st.state->GetCurrent(0);
            ASSERT_TRUE(e);
            EXPECT_NEAR(e->trackTime * 30, s.trackFrames, 1e-3) << "at frame " << s.frame;
            EXPECT_EQ(st.lastDirection, s.direction) << "at frame " << s.frame;
        }
    }
}

TEST(SkeletonInstance, UnchangedPoseDoesNothingAndFramesBeyondTheEndWrap) {
    Loaded l;
    CInstanceSkeleton st;
    st.Init(&l.sk);
    EXPECT_TRUE(st.Pose(nullptr, nullptr, 3, 10, 10, 1, 1, 0));
    const float t = st.state->GetCurrent(0)->trackTime;
    EXPECT_FALSE(st.Pose(nullptr, nullptr, 3, 10, 10, 1, 1, 0));
    EXPECT_EQ(st.state->GetCurrent(0)->trackTime, t);
    // A moved position re-applies without advancing.
    EXPECT_TRUE(st.Pose(nullptr, nullptr, 3, 11, 10, 1, 1, 0));
    EXPECT_EQ(st.state->GetCurrent(0)->trackTime, t);
    // Frame r + 5 of a one-second animation at r frames a second is frame 5.
    const double r = std::trunc(Skeleton_FrameRate());
    st.SetFrame(0, float(r + 5));
    EXPECT_NEAR(st.state->GetCurrent(0)->trackTime, 5 / r, 1e-5);
    EXPECT_TRUE(st.dirty);
    EXPECT_NEAR(st.GetFrame(0), 5, 1e-3);
    EXPECT_FALSE(st.IsFinished(0));  // looping
    EXPECT_TRUE(st.IsLooping(0));
    EXPECT_STREQ(st.GetAnimationName(0), "spin");
    EXPECT_STREQ(st.GetAnimationName(3), "");
    EXPECT_EQ(st.GetAnimationFrames(nullptr, -1), 0);
}

TEST(SkeletonInstance, ContainmentCollides) {
    Loaded big(12), small(2);
    CInstanceSkeleton a, b;
    a.Init(&big.sk);
    b.Init(&small.sk);
    struct Case {
        const char* what;
        float bx, by;
        bool hit;
    } cases[] = {
        {"small wholly inside big", 105, 95, true},  // big covers x 100..112, y 88..100
        {"small crossing big's edge", 111, 95, true},
        {"apart", 150, 150, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a.CollideSkeleton(0, 100, 100, 1, 1, 0, &b, 0, c.bx, c.by, 1, 1, 0), c.hit) << c.what;
        EXPECT_EQ(b.CollideSkeleton(0, c.bx, c.by, 1, 1, 0, &a, 0, 100, 100, 1, 1, 0), c.hit) << c.what << " (swapped)";
    }
    // A rectangle around the whole skeleton, one inside it, one apart.
    EXPECT_TRUE(a.CollideRect(0, 100, 100, 1, 1, 0, 50, 50, 150, 150));
    EXPECT_TRUE(a.CollideRect(0, 100, 100, 1, 1, 0, 102, 92, 104, 94));
    EXPECT_FALSE(a.CollideRect(0, 100, 100, 1, 1, 0, 0, 0, 10, 10));
    EXPECT_TRUE(a.CollideEllipse(0, 100, 100, 1, 1, 0, 90, 80, 120, 110));  // around it
    EXPECT_TRUE(a.CollideEllipse(0, 100, 100, 1, 1, 0, 104, 92, 108, 96));   // inside it
    EXPECT_FALSE(a.CollideEllipse(0, 100, 100, 1, 1, 0, 60, 60, 99, 87));    // its box corner only
    EXPECT_TRUE(a.CollidePoint(0, 100, 100, 1, 1, 0, 101, 99));
    EXPECT_FALSE(a.CollidePoint(0, 100, 100, 1, 1, 0, 99, 99));
    // Bounds turn with the instance: a quarter turn counter-clockwise about
    // (100, 100) maps (dx, dy) to (dy, -dx), so x 100..112, y 88..100
    // becomes x 88..100, y 88..100.
    float box[4];
    ASSERT_TRUE(a.GetBoundingBox(box, 0, 100, 100, 1, 1, 90));
    EXPECT_NEAR(box[0], 88, 1e-3);
    EXPECT_NEAR(box[2], 100, 1e-3);
    EXPECT_NEAR(box[1], 88, 1e-3);
    EXPECT_NEAR(box[3], 100, 1e-3);
}

TEST(SkeletonInstance, BuiltinArgumentHandling) {
    kntest::BuiltinHarness_Init();
    struct Case {
        const char* name;
        const char* args;
        const char* error;  // part of the escaped error, or empty
        const char* result;
    } cases[] = {
        // Registered with 4, reads 11: fewer is an error, never a read past them.
        {"draw_skeleton_instance", "100001 \"a\" \"b\" 0", "argument count", ""},
        {"draw_get_enable_skeleton_blendmodes", "", "", "0"},
        {"skeleton_animation_get", "", "must be called in an instance context", ""},
    };
    for (const Case& c : cases) {
        const kntest::BuiltinResult r = kntest::CallBuiltin(c.name, c.args);
        if (*c.error) {
            EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
        } else {
            EXPECT_EQ(r.error, "") << c.name;
            EXPECT_EQ(r.text, c.result) << c.name;
        }
    }
}
