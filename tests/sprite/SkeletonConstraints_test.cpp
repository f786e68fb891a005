// Constraints and the other parts of the skeleton texts on the animation
// layer itself: a two-bone IK chain reaching a target (checked against the
// elbow worked out from the bone lengths), one-bone aiming with stretch, a
// path constraint moving a bone along a path, transform constraints, a deform
// timeline moving a mesh vertex, a two-colour timeline, point attachments,
// and the reader's refusals of broken constraint and attachment entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "sprite/skel/SkelAnimation.h"
#include "sprite/skel/SkeletonJson.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace skeletonconstraints_test {

using namespace skel;

namespace {

const char* kAtlas = "page.png\nsize: 64, 32\nbox\n  xy: 0, 0\n  size: 16, 8\n\n";

struct Loaded {
    std::unique_ptr<Atlas> atlas;
    std::unique_ptr<SkeletonData> data;
    std::string error;
};

Loaded Load(const std::string& json) {
    Loaded l;
    std::string err;
    l.atlas.reset(Atlas::Create(kAtlas, std::strlen(kAtlas), "", nullptr, &err));
    EXPECT_TRUE(l.atlas) << err;
    SkeletonJson reader(l.atlas.get());
    l.data.reset(reader.ReadSkeletonData(json.data(), json.size()));
    l.error = reader.error;
    return l;
}

constexpr double kDeg = 3.14159265358979323846 / 180.0;

// An arm of two bones (50 and 40 long) from the origin, its hand at the
// lower bone's end, and a target bone at (60, 30).
std::string ArmJson(const std::string& ik) {
    return R"({
  "bones": [
    {"name": "root"},
    {"name": "upper", "parent": "root", "length": 50, "rotation": 10},
    {"name": "lower", "parent": "upper", "x": 50, "length": 40, "rotation": -20},
    {"name": "hand", "parent": "lower", "x": 40},
    {"name": "target", "parent": "root", "x": 60, "y": 30}
  ],
  "ik": [)" + ik + R"(]
})";
}

TEST(SkeletonConstraints, TwoBoneIkReachesTheTargetWithTheElbowFromTheLengths) {
    for (const bool positive : {true, false}) {
        Loaded l = Load(ArmJson(std::string(R"({"name": "arm", "bones": ["upper", "lower"], "target": "target", )") +
                                R"("bendPositive": )" + (positive ? "true" : "false") + "}"));
        ASSERT_TRUE(l.data) << l.error;
        Skeleton sk(l.data.get());
        sk.x = 100;
        sk.y = 200;
        sk.UpdateWorldTransform();
        // The elbow lies 50 from the shoulder and 40 from the target; a
        // positive bend puts it clockwise of the line to the target (model
        // space, y up), so the lower bone turns counter-clockwise.
        const double d = std::hypot(60.0, 30.0), aT = std::atan2(30.0, 60.0);
        const double alpha = std::acos((50.0 * 50 + d * d - 40.0 * 40) / (2 * 50 * d));
        const double a1 = positive ? aT - alpha : aT + alpha;
        const double ex = 50 * std::cos(a1), ey = 50 * std::sin(a1);
        Bone* lower = sk.FindBone("lower");
        Bone* hand = sk.FindBone("hand");
        EXPECT_NEAR(lower->WorldX(), 100 + ex, 1e-3);
        EXPECT_NEAR(lower->WorldY(), 200 - ey, 1e-3);
        EXPECT_NEAR(hand->WorldX(), 160, 1e-3);
        EXPECT_NEAR(hand->WorldY(), 170, 1e-3);
        // The local pose is kept: the constraint wrote the applied values.
        EXPECT_FLOAT_EQ(sk.FindBone("upper")->rotation, 10);
        EXPECT_NEAR(sk.FindBone("upper")->arotation, a1 / kDeg, 1e-3);
    }
}

TEST(SkeletonConstraints, IkMixOneBoneAimAndStretch) {
    // Half mix: the upper bone turns half way from its pose to the aim.
    Loaded l = Load(ArmJson(R"({"name": "aim", "bones": ["upper"], "target": "target", "mix": 0.5})"));
    ASSERT_TRUE(l.data) << l.error;
    Skeleton sk(l.data.get());
    sk.UpdateWorldTransform();
    const double aim = std::atan2(30.0, 60.0) / kDeg;
    EXPECT_NEAR(sk.FindBone("upper")->WorldRotationX(), 10 + (aim - 10) / 2, 1e-3);
    // Stretching: the bone grows to reach a target beyond its length.
    Loaded s = Load(ArmJson(R"({"name": "aim", "bones": ["upper"], "target": "target", "stretch": true})"));
    ASSERT_TRUE(s.data) << s.error;
    Skeleton sk2(s.data.get());
    sk2.UpdateWorldTransform();
    EXPECT_NEAR(sk2.FindBone("upper")->WorldScaleX(), std::hypot(60.0, 30.0) / 50, 1e-4);
    EXPECT_NEAR(sk2.FindBone("upper")->WorldRotationX(), aim, 1e-3);
    // An IK timeline takes the mix to 0: the pose comes back.
    Loaded t = Load(R"({
      "bones": [{"name": "root"}, {"name": "b", "parent": "root", "length": 10}, {"name": "t", "parent": "root", "y": 10}],
      "ik": [{"name": "k", "bones": ["b"], "target": "t"}],
      "animations": {"off": {"ik": {"k": [{"time": 0, "mix": 1}, {"time": 1, "mix": 0}]}}}})");
    ASSERT_TRUE(t.data) << t.error;
    Skeleton sk3(t.data.get());
    sk3.UpdateWorldTransform();
    EXPECT_NEAR(sk3.FindBone("b")->WorldRotationX(), 90, 1e-3);  // pointing up
    t.data->FindAnimation("off")->Apply(sk3, 0.5f, 1, true);
    sk3.UpdateWorldTransform();
    EXPECT_NEAR(sk3.FindBone("b")->WorldRotationX(), 45, 1e-3);
}

TEST(SkeletonConstraints, PathConstraintMovesABoneAlongThePath) {
    // A straight path along y = 40 from x 0 to 100 (handles on the line), a
    // rider placed by percent, and an animation moving it along.
    Loaded l = Load(R"({
      "bones": [{"name": "root"}, {"name": "rider", "parent": "root", "length": 5, "rotation": 45}],
      "slots": [{"name": "p", "bone": "root", "attachment": "line"}],
      "skins": [{"name": "default", "attachments": {"p": {"line": {"type": "path", "vertexCount": 6,
        "vertices": [-10, 40, 0, 40, 10, 40, 90, 40, 100, 40, 110, 40]}}}}],
      "path": [{"name": "ride", "bones": ["rider"], "target": "p", "position": 0.25}],
      "animations": {"go": {"path": {"ride": {"position": [{"time": 0, "position": 0}, {"time": 1, "position": 1}]}}}}
    })");
    ASSERT_TRUE(l.data) << l.error;
    Skeleton sk(l.data.get());
    sk.UpdateWorldTransform();
    Bone* rider = sk.FindBone("rider");
    EXPECT_NEAR(rider->WorldX(), 25, 0.05);
    EXPECT_NEAR(rider->WorldY(), -40, 1e-3);
    EXPECT_NEAR(rider->WorldRotationX(), 0, 1e-3);  // along the tangent
    for (const float t : {0.0f, 0.6f, 1.0f}) {
        l.data->FindAnimation("go")->Apply(sk, t, 1, true);
        sk.UpdateWorldTransform();
        EXPECT_NEAR(rider->WorldX(), 100 * t, 0.05) << t;
        EXPECT_NEAR(rider->WorldY(), -40, 1e-3) << t;
    }
}

TEST(SkeletonConstraints, TransformConstraintTakesTheTargetsWorldValues) {
    Loaded l = Load(R"({
      "bones": [{"name": "root"}, {"name": "t", "parent": "root", "x": 20, "y": 5, "rotation": 30, "scaleX": 2},
                {"name": "b", "parent": "root", "x": -10}, {"name": "half", "parent": "root", "x": -10}],
      "transform": [{"name": "all", "bones": ["b"], "target": "t", "x": 3},
                    {"name": "some", "bones": ["half"], "target": "t", "rotateMix": 0.5, "translateMix": 0,
                     "scaleMix": 0, "shearMix": 0}]
    })");
    ASSERT_TRUE(l.data) << l.error;
    Skeleton sk(l.data.get());
    sk.UpdateWorldTransform();
    Bone* b = sk.FindBone("b");
    // The offset (3, 0) in the target's space: 20 + 3·2·cos 30, 5 + 3·2·sin 30.
    EXPECT_NEAR(b->WorldX(), 20 + 6 * std::cos(30 * kDeg), 1e-3);
    EXPECT_NEAR(b->WorldY(), -(5 + 6 * std::sin(30 * kDeg)), 1e-3);
    EXPECT_NEAR(b->WorldRotationX(), 30, 1e-3);
    EXPECT_NEAR(b->WorldScaleX(), 2, 1e-4);
    Bone* half = sk.FindBone("half");
    EXPECT_NEAR(half->WorldRotationX(), 15, 1e-3);
    EXPECT_NEAR(half->WorldX(), -10, 1e-4);
}

TEST(SkeletonConstraints, DeformTimelineMovesAMeshVertexAndTwoColourSetsTheDarkColour) {
    Loaded l = Load(R"({
      "bones": [{"name": "root"}],
      "slots": [{"name": "s", "bone": "root", "attachment": "m"}],
      "skins": [{"name": "default", "attachments": {"s": {"m": {"type": "mesh", "path": "box",
        "uvs": [0, 1, 1, 1, 1, 0, 0, 0], "triangles": [0, 1, 2, 2, 3, 0],
        "vertices": [0, 0, 16, 0, 16, 8, 0, 8], "hull": 4},
        "pt": {"type": "point", "x": 4, "y": 2, "rotation": 90}}}}],
      "animations": {"bend": {
        "deform": {"default": {"s": {"m": [{"time": 0}, {"time": 1, "offset": 4, "vertices": [10, -2]}]}}},
        "slots": {"s": {"twoColor": [{"time": 0, "light": "ff0000ff", "dark": "0000ff"},
                                     {"time": 1, "light": "00ff00ff", "dark": "00ff00"}]}}}}
    })");
    ASSERT_TRUE(l.data) << l.error;
    Skeleton sk(l.data.get());
    sk.UpdateWorldTransform();
    const auto* mesh = static_cast<const MeshAttachment*>(sk.slots[0]->attachment);
    float w[8];
    mesh->ComputeWorldVertices(*sk.slots[0], w);
    EXPECT_FLOAT_EQ(w[4], 16);
    EXPECT_FLOAT_EQ(w[5], -8);
    l.data->FindAnimation("bend")->Apply(sk, 0.5f, 1, true);
    sk.UpdateWorldTransform();
    mesh->ComputeWorldVertices(*sk.slots[0], w);
    EXPECT_FLOAT_EQ(w[4], 21);   // vertex 2 moved half of (10, -2)
    EXPECT_FLOAT_EQ(w[5], -7);
    EXPECT_FLOAT_EQ(w[0], 0);    // vertex 0 not keyed
    EXPECT_TRUE(sk.slots[0]->hasDarkColor);
    EXPECT_NEAR(sk.slots[0]->color.r, 0.5, 1e-5);
    EXPECT_NEAR(sk.slots[0]->color.g, 0.5, 1e-5);
    EXPECT_NEAR(sk.slots[0]->darkColor.b, 0.5, 1e-5);
    EXPECT_NEAR(sk.slots[0]->darkColor.g, 0.5, 1e-5);
    // The setup pose drops the offsets again.
    sk.SetToSetupPose();
    sk.UpdateWorldTransform();
    mesh->ComputeWorldVertices(*sk.slots[0], w);
    EXPECT_FLOAT_EQ(w[4], 16);
    // A point attachment answers its world position and direction.
    const auto* pt = static_cast<const PointAttachment*>(sk.GetAttachment(0, "pt"));
    ASSERT_TRUE(pt);
    sk.x = 50;
    sk.y = 60;
    float px, py;
    pt->ComputeWorldPosition(*sk.bones[0], &px, &py);
    EXPECT_FLOAT_EQ(px, 54);
    EXPECT_FLOAT_EQ(py, 58);
    EXPECT_NEAR(pt->ComputeWorldRotation(*sk.bones[0]), 90, 1e-4);
}

TEST(SkeletonConstraints, BrokenEntriesAreRefusedNamingTheEntry) {
    const std::string bones = R"("bones": [{"name": "root"}, {"name": "a", "parent": "root"},
        {"name": "b", "parent": "a"}, {"name": "c", "parent": "root"}])";
    struct Case {
        std::string json;
        const char* reason;
    } cases[] = {
        {"{" + bones + R"(, "ik": [{"name": "k", "bones": ["a", "gone"], "target": "c"}]})",
         "IK constraint k: bone not found: gone"},
        {"{" + bones + R"(, "ik": [{"name": "k", "bones": ["a"], "target": "nowhere"}]})",
         "IK constraint k: target bone not found: nowhere"},
        {"{" + bones + R"(, "ik": [{"name": "k", "bones": ["a"], "target": "b"}]})",
         "IK constraint k: target b depends on the bones it moves"},
        {"{" + bones + R"(, "ik": [{"name": "k", "bones": ["a", "c"], "target": "root"}]})",
         "not a child of the first"},
        {"{" + bones + R"(, "transform": [{"name": "t", "bones": ["a"], "target": "a"}]})",
         "transform constraint t: target a depends on the bones it moves"},
        {"{" + bones + R"(, "transform": [{"name": "t", "bones": [], "target": "c"}]})",
         "transform constraint without bones: t"},
        {"{" + bones + R"(, "path": [{"name": "p", "bones": ["a"], "target": "noslot"}]})",
         "path constraint p: target slot not found: noslot"},
        {"{" + bones + R"(, "slots": [{"name": "s", "bone": "b"}], "path": [{"name": "p", "bones": ["a"], "target": "s"}]})",
         "path constraint p: target s depends on the bones it moves"},
        {"{" + bones + R"(, "slots": [{"name": "s", "bone": "c"}], "skins": [{"name": "default", "attachments":
           {"s": {"line": {"type": "path", "vertexCount": 0, "vertices": []}}}}]})",
         "path without vertices: line"},
        {"{" + bones + R"(, "slots": [{"name": "s", "bone": "c"}], "skins": [{"name": "default", "attachments":
           {"s": {"m": {"type": "mesh", "path": "box", "uvs": [0,0,1,0,1,1], "triangles": [0,1,2],
           "vertices": [0,0,1,0,1,1]}}}}], "animations": {"x": {"deform": {"default": {"s": {"m":
           [{"time": 0, "offset": 4, "vertices": [1, 2, 3]}]}}}}}})",
         "deform key out of range for attachment m"},
        {"{" + bones + R"(, "animations": {"x": {"ik": {"none": [{"time": 0}]}}}})", "IK constraint not found: none"},
        // Each moves the bone the other aims at.
        {"{" + bones + R"(, "ik": [{"name": "k", "bones": ["a"], "target": "c"}],
           "transform": [{"name": "t", "bones": ["c"], "target": "b"}]})",
         "constraint cycle: IK constraint k -> transform constraint t -> IK constraint k"},
    };
    for (const Case& c : cases) {
        Loaded l = Load(c.json);
        EXPECT_FALSE(l.data) << c.json;
        EXPECT_NE(l.error.find(c.reason), std::string::npos) << c.json << " -> " << l.error;
    }
}

// The fuzz target's seed for these sections is a text that loads, so the
// mutations start from solved constraints, deforms and two-colour keys.
TEST(SkeletonConstraints, FuzzSeedOfTheNewSectionsLoads) {
    std::ifstream in(std::string(KN_SOURCE_DIR) + "/tests/sprite/fixtures/fuzz-skeleton/seed-constraints",
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string seed = ss.str();
    ASSERT_GT(seed.size(), 2u);
    const size_t atlasLen = size_t(uint8_t(seed[0])) | size_t(uint8_t(seed[1])) << 8;
    std::string err;
    std::unique_ptr<Atlas> atlas(Atlas::Create(seed.data() + 2, atlasLen, "", nullptr, &err));
    ASSERT_TRUE(atlas) << err;
    SkeletonJson reader(atlas.get());
    const std::string json = seed.substr(2 + atlasLen);
    std::unique_ptr<SkeletonData> data(reader.ReadSkeletonData(json.data(), json.size()));
    ASSERT_TRUE(data) << reader.error;
    EXPECT_EQ(data->ikConstraints.size(), 1u);
    EXPECT_EQ(data->transformConstraints.size(), 1u);
    EXPECT_EQ(data->pathConstraints.size(), 1u);
}

}  // namespace

}  // namespace skeletonconstraints_test
