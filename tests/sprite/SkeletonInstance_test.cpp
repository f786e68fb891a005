// Instance skeleton state without a display: frame numbers into poses (the
// wrap forward and backward across the loop, unchanged poses, frames beyond
// the end), inputs changed after a pose that skipped its work, collisions
// that rely on containment, a skeleton instance against an instance with a
// precise mask, and the two builtins whose argument handling had to be made
// sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "../common/BuiltinHarness.h"
#include "../common/VertexCapture.h"
#include "SpriteTestUtil.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "sprite/Skeleton.h"
#include "sprite/Skeleton_Hooks.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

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

// An instance's pose that changes nothing leaves the world transform and the
// bounds as they are; whatever changes after such a pose (bones written by
// script, attachments, skin, frame, animation, the instance's place) is
// still what the next pose collides with and draws, whether that pose
// re-applies the animation or not.
TEST(SkeletonInstance, ChangesAfterASkippedPoseAreSeen) {
    // Bone "b" carries a 12 x 12 box and a 4 x 4 region, both with their
    // corner at the bone (model space, y up). At (100, 100): the box covers
    // x 100..112, y 88..100 and the region x 100..104, y 96..100.
    std::string json = R"({"bones": [{"name": "root"}, {"name": "b", "parent": "root"}],
      "slots": [{"name": "hit", "bone": "b", "attachment": "box"}, {"name": "look", "bone": "b", "attachment": "red"}],
      "skins": [
        {"name": "default", "attachments": {
          "hit": {"box": {"type": "boundingbox", "vertexCount": 4, "vertices": [0, 0, 12, 0, 12, 12, 0, 12]},
                  "wide": {"type": "boundingbox", "vertexCount": 4, "vertices": [0, 0, 24, 0, 24, 12, 0, 12]}},
          "look": {"red": {"x": 2, "y": 2, "width": 4, "height": 4}}}},
        {"name": "small", "attachments": {
          "hit": {"box": {"type": "boundingbox", "vertexCount": 4, "vertices": [0, 0, 6, 0, 6, 6, 0, 6]}}}}],
      "animations": {
        "spin": {"bones": {"b": {"rotate": [{"time": 0}, {"time": 1, "angle": 360}]}}},
        "turned": {"bones": {"b": {"rotate": [{"time": 0, "angle": 90}]}}}}})";
    std::string atlas = kAtlas;
    CSpriteSkeleton sk;
    Skeleton_InstallPageHooks();
    sk.LoadFromData(json.data(), int32_t(json.size()), atlas.data(), int32_t(atlas.size()), 0, 8, 8);
    ASSERT_TRUE(sk.IsValid()) << sk.LastError();
    GR_InstallDeviceHooks();
    std::vector<uint8_t> px(8 * 8 * 4, 0xff);
    static_cast<AtlasPageTexture*>(sk.atlas->pages[0]->rendererObject)->textureId =
        GR_Texture_CreateFromData(8, 8, px.data(), uint32_t(px.size()), 6);
    // The capture and the hooks below are put back however the test ends.
    struct Restore {
        AllocVertsFn alloc = GR_AllocVerts;
        SkeletonDSHooks ds = g_SkeletonDS;
        ~Restore() {
            GR_AllocVerts = alloc;
            g_SkeletonDS = ds;
            kntest::g_capturedBatches.clear();
            kntest::g_capturedMemory.clear();
            GR_Texture_FreeAll();
        }
    } restore;
    GR_AllocVerts = kntest::CaptureVerts;
    kntest::g_capturedMemory.reserve(1 << 16);

    CSprite rate;  // the playback rate: 30 frames a second
    rate.m_playbackSpeed = 30;
    rate.m_speedType = 0;
    const double r = std::trunc(Skeleton_FrameRate());
    CInstance inst(100, 100, 300000, 0, false);
    // Bone states as a script sets them (skeleton_bone_state_set): map 1
    // holds the keys given.
    static std::map<std::string, double> s_map;
    g_SkeletonDS.mapExists = [](int32_t map) { return map == 1; };
    g_SkeletonDS.mapGetReal = [](int32_t, const char* key, double* out) {
        const auto it = s_map.find(key);
        return it != s_map.end() && (*out = it->second, true);
    };
    auto setBone = [&inst](const char* bone, std::map<std::string, double> keys) {
        return [&inst, bone, keys](CInstanceSkeleton& s) {
            s_map = keys;
            EXPECT_TRUE(s.SetBoneState(&inst, bone, 1));
        };
    };
    using Box = std::array<float, 4>;  // min x, min y, max x, max y
    const Box turnedBox{88, 88, 100, 100}, turnedRegion{96, 96, 100, 100};
    const Box box{100, 88, 112, 100}, region{100, 96, 104, 100};
    struct Case {
        const char* what;
        std::function<void(CInstanceSkeleton&)> change;
        float x, xs, angle;  // the pose after the change
        bool reapplied;      // ... re-applies the animation
        bool hasBox;
        Box box, region;
    } cases[] = {
        {"nothing", [](CInstanceSkeleton&) {}, 100, 1, 0, false, true, box, region},
        {"bone turned by script", setBone("b", {{"angle", 90}}), 100, 1, 0, false, true, turnedBox, turnedRegion},
        {"root moved by script", setBone("root", {{"x", 10}}), 100, 1, 0, false, true, {110, 88, 122, 100},
         {110, 96, 114, 100}},
        {"root stretched by script", setBone("root", {{"xscale", 2}}), 100, 1, 0, false, true, {100, 88, 124, 100},
         {100, 96, 108, 100}},
        {"attachment swapped", [](CInstanceSkeleton& s) { s.SetAttachment("hit", "wide", false); }, 100, 1, 0, false,
         true, {100, 88, 124, 100}, region},
        {"attachment hidden", [](CInstanceSkeleton& s) { s.SetAttachment("hit", nullptr, false); }, 100, 1, 0, false,
         false, {}, region},
        {"skin changed", [](CInstanceSkeleton& s) { s.SetSkin("small"); }, 100, 1, 0, false, true, {100, 94, 106, 100},
         region},
        {"frame set", [&](CInstanceSkeleton& s) { s.SetFrame(0, float(r / 4)); }, 100, 1, 0, true, true, turnedBox,
         turnedRegion},
        {"animation set", [](CInstanceSkeleton& s) { s.SetAnimation("turned", 0, true, nullptr); }, 100, 1, 0, true,
         true, turnedBox, turnedRegion},
        {"instance moved", [](CInstanceSkeleton&) {}, 110, 1, 0, true, true, {110, 88, 122, 100}, {110, 96, 114, 100}},
        {"instance mirrored", [](CInstanceSkeleton&) {}, 100, -1, 0, true, true, turnedBox, {96, 96, 100, 100}},
        {"instance turned", [](CInstanceSkeleton&) {}, 100, 1, 90, true, true, turnedBox, turnedRegion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CInstanceSkeleton st;
        st.Init(&sk);
        ASSERT_TRUE(st.skeleton);
        EXPECT_TRUE(st.Pose(&inst, &rate, 0, 100, 100, 1, 1, 0));
        // The same pose again: no world transform is recomputed.
        const uint32_t world = st.skeleton->worldVersion;
        EXPECT_FALSE(st.Pose(&inst, &rate, 0, 100, 100, 1, 1, 0));
        EXPECT_EQ(st.GetNumBounds(), 1);
        EXPECT_EQ(st.skeleton->worldVersion, world);

        c.change(st);
        EXPECT_EQ(st.Pose(&inst, &rate, 0, c.x, 100, c.xs, 1, c.angle), c.reapplied);
        float b[4] = {};
        ASSERT_EQ(st.GetBoundingBox(b, 0, c.x, 100, c.xs, 1, c.angle), c.hasBox);
        if (c.hasBox) {
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(b[k], c.box[size_t(k)], 1e-3) << "bounds " << k;
        }
        const float cx = (c.box[0] + c.box[2]) / 2, cy = (c.box[1] + c.box[3]) / 2;
        EXPECT_EQ(st.CollidePoint(0, c.x, 100, c.xs, 1, c.angle, cx, cy), c.hasBox);

        kntest::g_capturedBatches.clear();
        kntest::g_capturedMemory.clear();
        sk.DrawSkeleton(st.skeleton, 0xFFFFFF, 1, c.angle, c.x, 100);
        ASSERT_EQ(kntest::g_capturedBatches.size(), 1u);
        Box drawn{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
        const auto* v = reinterpret_cast<const Vertex_PosColourUV*>(kntest::g_capturedMemory.data());
        for (int k = 0; k < kntest::g_capturedBatches[0].count; ++k) {
            drawn[0] = std::min(drawn[0], v[k].x), drawn[1] = std::min(drawn[1], v[k].y);
            drawn[2] = std::max(drawn[2], v[k].x), drawn[3] = std::max(drawn[3], v[k].y);
        }
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(drawn[size_t(k)], c.region[size_t(k)], 1e-3) << "drawn " << k;
    }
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

TEST(SkeletonInstance, AgainstAPreciseMask) {
    Sprite_Init();
    Sprite_InstallServices();  // instances reach sprites and skeletons through these
    g_IntegerCollisionMode = false;
    // The skeleton: one bounding box, the triangle (0, 0), (12, 0), (0, 12)
    // of model space (y up). At (100, 100) it covers the pixels with x > 100,
    // y < 100 and (x - 100) + (100 - y) < 12.
    const std::string json = R"({"bones": [{"name": "root"}],
      "slots": [{"name": "hit", "bone": "root", "attachment": "box"}],
      "skins": [{"name": "default", "attachments": {"hit": {"box": {"type": "boundingbox", "vertexCount": 3,
        "vertices": [0, 0, 12, 0, 0, 12]}}}}]})";
    std::string js = json, atlas = kAtlas;
    const int sk = Sprite_AddEmpty();
    CSprite* sks = Sprite_Data(sk);
    sks->m_skeleton = new CSpriteSkeleton();
    sks->m_skeleton->LoadFromData(js.data(), int32_t(js.size()), atlas.data(), int32_t(atlas.size()), 0, 8, 8);
    ASSERT_TRUE(sks->m_skeleton->IsValid()) << sks->m_skeleton->LastError();
    sks->m_type = SPRITE_SKELETON;
    sks->m_frameCount = kSkeletonFrameCount;
    sks->m_collisionKind = SPRITE_COLLISION_SKELETON;
    // The mask: 20 x 20 with its origin in the middle; only the left half
    // (sprite x 0..9) is solid.
    const int ms = Sprite_AddEmpty();
    {
        std::vector<std::string> rows(20, std::string(10, '#') + std::string(10, '.'));
        CBitmap32* b = spritetest::BitmapFrom(rows);
        Sprite_Data(ms)->SetFromBitmaps(&b, 1, 10, 10, true);
        Sprite_Data(ms)->m_bboxMode = BBOX_FULL;
        Sprite_Data(ms)->ComputeBoundingBox();
        Sprite_Data(ms)->m_collisionKind = SPRITE_COLLISION_PRECISE;
    }
    struct Case {
        const char* what;
        float x, y, xs, angle;
        bool hit;
    } cases[] = {
        // Solid pixels at x 105..114 reach (106, 98), inside the triangle.
        {"solid half over the triangle", 115, 95, 1, 0, true},
        // Solid pixels at x 85..94, left of it, though the boxes overlap.
        {"only the clear half over it", 95, 95, 1, 0, false},
        // Half a turn puts the solid half right of (95, 95): (101, 98) maps
        // to sprite (4, 7), which is solid.
        {"turned half a turn", 95, 95, 1, 180, true},
        // ... and at (115, 95) right of x 115, beyond the triangle.
        {"turned away", 115, 95, 1, 180, false},
        // A quarter turn counter-clockwise puts the solid half below the
        // origin: at (106, 85) the pixels y 86..95, x 96..115 hold (102, 94).
        {"quarter turn", 106, 85, 1, 90, true},
        // At (106, 100) they are y 101..110, below the triangle.
        {"quarter turn below", 106, 100, 1, 90, false},
        // Mirrored: the solid half lies right of the origin.
        {"mirrored", 95, 95, -1, 0, true},
        {"apart", 200, 200, 1, 0, false},
    };
    std::vector<CInstance*> made;
    // The skeleton at (100, 100) and the other shape placed as the case says,
    // tested both ways round.
    auto check = [&](const Case& c) {
        CInstance* a = new CInstance(100, 100, 100000 + int(made.size()), 0, false);
        CInstance* b = new CInstance(c.x, c.y, 200000 + int(made.size()), 0, false);
        made.push_back(a);
        made.push_back(b);
        a->i_spriteindex = sk;
        a->i_maskindex = -1;
        b->i_spriteindex = ms;
        b->i_maskindex = -1;
        b->i_imagescalex = c.xs;
        b->i_imageangle = c.angle;
        Compute_BoundingBox(a, false);
        Compute_BoundingBox(b, false);
        EXPECT_NEAR(a->i_bbox[0], 100, 1e-3);
        EXPECT_NEAR(a->i_bbox[1], 88, 1e-3);
        EXPECT_EQ(Collision_Instance(a, b, true), c.hit);
        EXPECT_EQ(Collision_Instance(b, a, true), c.hit) << "swapped";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(c);
    }
    // Against a box or rotated-box shape the boxes alone decide: at (119, 81)
    // the other's box (x 109..128, y 71..90) meets the triangle's box in its
    // empty corner, not the triangle.
    for (int kind : {SPRITE_COLLISION_BOX, SPRITE_COLLISION_ROTATED}) {
        Sprite_Data(ms)->m_collisionKind = kind;
        for (const Case& c : {Case{"boxes meet", 119, 81, 1, 0, true}, Case{"apart", 200, 200, 1, 0, false}}) {
            SCOPED_TRACE(std::string(c.what) + " kind " + std::to_string(kind));
            check(c);
        }
    }
    for (CInstance* i : made) delete i;
    Sprite_FreeAll();
    GR_Texture_FreeAll();
}
