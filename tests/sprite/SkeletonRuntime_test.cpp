// The skeleton-animation layer on its own: poses worked out by hand (bone
// chains with rotation, translation, scale and shear; a weighted vertex; a
// Bézier key; a half-done mix), atlas texture coordinates, events over loop
// boundaries, clipping and bounds, and the reader's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "sprite/skel/SkelAnimation.h"
#include "sprite/skel/SkelGeometry.h"
#include "sprite/skel/SkeletonJson.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace skeletonruntime_test {

using namespace skel;

namespace {

const char* kAtlas =
    "page.png\n"
    "size: 64, 32\n"
    "filter: Linear, Linear\n"
    "box\n"
    "  rotate: false\n"
    "  xy: 0, 0\n"
    "  size: 16, 8\n"
    "turned\n"
    "  rotate: true\n"
    "  xy: 32, 0\n"
    "  size: 16, 8\n"
    "\n";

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

const char* kChain = R"({
  "bones": [
    {"name": "root"},
    {"name": "b1", "parent": "root", "x": 10, "y": 3, "rotation": 90},
    {"name": "b2", "parent": "b1", "x": 20, "scaleX": 2},
    {"name": "b3", "parent": "b2", "x": 5, "rotation": -90, "shearY": -45},
    {"name": "free", "parent": "b2", "x": 5, "rotation": 30, "transform": "onlyTranslation"}
  ],
  "slots": [
    {"name": "s0", "bone": "root", "attachment": "bb"},
    {"name": "s1", "bone": "b1", "attachment": "box", "blend": "additive", "color": "ff000080"}
  ],
  "skins": [{"name": "default", "attachments": {
    "s0": {"bb": {"type": "boundingbox", "vertexCount": 3,
                  "vertices": [2, 0, 0, 10, 0.5, 1, 0, 10, 0.5,  1, 0, 0, 0, 1,  1, 0, 4, 0, 1]}},
    "s1": {"box": {"width": 16, "height": 8}}
  }}],
  "events": {"hit": {"int": 3, "string": "boom"}},
  "animations": {
    "a": {"bones": {"b1": {"rotate": [{"time": 0, "angle": -90}, {"time": 1, "angle": -90}]}}},
    "b": {"bones": {"b1": {"rotate": [{"time": 0, "angle": 0}, {"time": 1, "angle": 0}]}}},
    "curve": {"bones": {"root": {"rotate": [{"time": 0, "angle": 0, "curve": [0.3333333, 0, 0.6666667, 0]},
                                             {"time": 1, "angle": 90}]}}},
    "ev": {"bones": {"root": {"translate": [{"time": 0}, {"time": 1, "x": 10}]}},
           "events": [{"time": 0.5, "name": "hit"}, {"time": 0.75, "name": "hit", "int": 16777217}],
           "slots": {"s1": {"attachment": [{"time": 0, "name": null}]}}}
  }
})";

}  // namespace

TEST(SkeletonRuntime, ChainWorldTransformsWorkedOutByHand) {
    std::string json = kChain;
    Loaded l = Load(json);
    ASSERT_TRUE(l.data) << l.error;
    Skeleton sk(l.data.get());
    sk.x = 100;
    sk.y = 200;
    sk.UpdateWorldTransform();
    // Model space y up, screen y down: b1 at model (10, 3) is screen (110, 197).
    struct Case {
        const char* bone;
        float x, y, rotX, scaleX, scaleY;
    } cases[] = {
        {"root", 100, 200, 0, 1, 1},
        {"b1", 110, 197, 90, 1, 1},
        {"b2", 110, 177, 90, 2, 1},       // b1 turns (20, 0) to (0, 20)
        {"b3", 110, 167, 0, 1, 2},        // b2 stretches (5, 0) to (0, 10)
        {"free", 110, 167, 30, 1, 1},     // only the position is inherited
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bone);
        Bone* b = sk.FindBone(c.bone);
        ASSERT_TRUE(b);
        EXPECT_NEAR(b->WorldX(), c.x, 1e-4);
        EXPECT_NEAR(b->WorldY(), c.y, 1e-4);
        EXPECT_NEAR(b->WorldRotationX(), c.rotX, 1e-3);
        EXPECT_NEAR(b->WorldScaleX(), c.scaleX, 1e-4);
    }
    // b3's y axis is sheared to 45 degrees off its x axis and stretched by b2's 2:
    // model (0.7071, 1.4142) per unit, so local (0, 1) lands at screen (110.7071, 165.5858).
    Bone* b3 = sk.FindBone("b3");
    float wx, wy;
    b3->LocalToWorld(0, 1, &wx, &wy);
    EXPECT_NEAR(wx, 110.70711f, 1e-4);
    EXPECT_NEAR(wy, 165.58579f, 1e-4);
    EXPECT_NEAR(b3->WorldRotationY(), 63.434949f, 1e-3);
    float lx, ly;
    b3->WorldToLocal(wx, wy, &lx, &ly);
    EXPECT_NEAR(lx, 0, 1e-4);
    EXPECT_NEAR(ly, 1, 1e-4);

    // The weighted vertex: half on root at (0, 10), half on b1 at local (0, 10)
    // = model (0, 3); mean (0, 6.5) -> screen (100, 193.5). The others sit on one bone.
    SkeletonBounds bounds;
    bounds.Update(sk, true);
    ASSERT_EQ(bounds.count, 1);
    const std::vector<float>& p = bounds.polygons[0];
    ASSERT_EQ(p.size(), 6u);
    EXPECT_NEAR(p[0], 100, 1e-4);
    EXPECT_NEAR(p[1], 193.5f, 1e-4);
    EXPECT_NEAR(p[2], 100, 1e-4);   // root (0, 0)
    EXPECT_NEAR(p[3], 200, 1e-4);
    EXPECT_NEAR(p[4], 104, 1e-4);   // root (4, 0)
    EXPECT_NEAR(p[5], 200, 1e-4);
    EXPECT_FLOAT_EQ(bounds.minX, 100);
    EXPECT_FLOAT_EQ(bounds.maxX, 104);
    EXPECT_FLOAT_EQ(bounds.minY, 193.5f);
}

TEST(SkeletonRuntime, RegionCornersAndTextureCoordinates) {
    std::string json = kChain;
    Loaded l = Load(json);
    ASSERT_TRUE(l.data) << l.error;
    auto* box = static_cast<RegionAttachment*>(l.data->defaultSkin->GetAttachment(1, "box"));
    ASSERT_TRUE(box);
    // Page 64 x 32; region 16 x 8 at the origin.
    const float uvs[8] = {0, 0.25f, 0, 0, 0.25f, 0, 0.25f, 0.25f};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(box->uvs[i], uvs[i]) << i;
    // A region packed turned: 16 x 8 occupies 8 x 16 at (32, 0).
    AtlasRegion* turned = l.atlas->FindRegion("turned");
    ASSERT_TRUE(turned);
    EXPECT_FLOAT_EQ(turned->u, 0.5f);
    EXPECT_FLOAT_EQ(turned->u2, 40.0f / 64);
    EXPECT_FLOAT_EQ(turned->v2, 0.5f);
    // On b1 (turned 90 degrees at screen (10, -3) with the skeleton at 0, 0)
    // the 16 x 8 box stands upright: x from 6 to 14, y from -11 to 5.
    Skeleton sk(l.data.get());
    sk.UpdateWorldTransform();
    float v[8];
    box->ComputeWorldVertices(*sk.FindBone("b1"), v);
    float minx = 1e9, maxx = -1e9, miny = 1e9, maxy = -1e9;
    for (int i = 0; i < 4; ++i) {
        minx = std::min(minx, v[2 * i]), maxx = std::max(maxx, v[2 * i]);
        miny = std::min(miny, v[2 * i + 1]), maxy = std::max(maxy, v[2 * i + 1]);
    }
    EXPECT_NEAR(minx, 6, 1e-4);
    EXPECT_NEAR(maxx, 14, 1e-4);
    EXPECT_NEAR(miny, -11, 1e-4);
    EXPECT_NEAR(maxy, 5, 1e-4);
    EXPECT_EQ(l.data->slots[1]->blendMode, BLEND_ADDITIVE);
    EXPECT_NEAR(sk.slots[1]->color.a, 128.0f / 255, 1e-6);
}

TEST(SkeletonRuntime, BezierKeyAndHalfDoneMix) {
    std::string json = kChain;
    Loaded l = Load(json);
    ASSERT_TRUE(l.data) << l.error;
    Skeleton sk(l.data.get());
    AnimationStateData sd(l.data.get());
    // x(s) = s with these controls, so the value fraction is s^3: 0.125 at half time.
    {
        AnimationState st(&sd);
        st.SetAnimation(0, l.data->FindAnimation("curve"), true);
        st.Update(0.5f);
        st.Apply(sk);
        EXPECT_NEAR(sk.FindBone("root")->rotation, 11.25f, 1e-3);
    }
    // "a" holds b1 at 0 degrees (setup 90 - 90), "b" at 90; half way through a
    // 0.2 s mix the bone is at 45.
    sd.SetMix(l.data->FindAnimation("a"), l.data->FindAnimation("b"), 0.2f);
    AnimationState st(&sd);
    st.SetAnimation(0, l.data->FindAnimation("a"), true);
    st.Update(0.1f);
    st.Apply(sk);
    EXPECT_NEAR(sk.FindBone("b1")->rotation, 0, 1e-4);
    st.SetAnimation(0, l.data->FindAnimation("b"), true);
    st.Update(0.1f);
    st.Apply(sk);
    EXPECT_NEAR(sk.FindBone("b1")->rotation, 45, 1e-3);
    st.Update(0.1f);
    st.Apply(sk);
    EXPECT_NEAR(sk.FindBone("b1")->rotation, 90, 1e-3);
    st.Update(0.1f);  // the finished mix is dropped
    EXPECT_EQ(st.GetCurrent(0)->mixingFrom, nullptr);
}

namespace {
std::vector<std::string> g_seen;
void Record(AnimationState*, EventType type, TrackEntry* e, const Event* ev) {
    if (type == EVENT_USER)
        g_seen.push_back(ev->data->name + ":" + std::to_string(ev->intValue) + "@" + std::to_string(e->trackIndex));
    else if (type == EVENT_COMPLETE)
        g_seen.push_back("complete");
}
}  // namespace

TEST(SkeletonRuntime, EventsFireOncePerPassIncludingLoopWrapsAndNotWhenRewound) {
    std::string json = kChain;
    Loaded l = Load(json);
    ASSERT_TRUE(l.data) << l.error;
    Skeleton sk(l.data.get());
    AnimationStateData sd(l.data.get());
    AnimationState st(&sd);
    st.listener = Record;
    g_seen.clear();
    st.SetAnimation(2, l.data->FindAnimation("ev"), true);
    // (A key's int past 2^24 comes through whole.)
    struct Step {
        float delta;
        std::vector<std::string> expect;
    } steps[] = {
        {0.4f, {}},
        {0.2f, {"hit:3@2"}},
        {0.3f, {"hit:16777217@2"}},               // 0.9
        {0.7f, {"complete", "hit:3@2"}},   // 1.6: wraps past 1.0 and reaches 0.5 again
        {-0.2f, {}},                       // rewound past 0.5: nothing fires
        {0.0f, {}},
        {2.0f, {"complete", "hit:3@2", "hit:16777217@2"}},  // a whole loop or more: each key once
    };
    for (const Step& s : steps) {
        g_seen.clear();
        TrackEntry* e = st.GetCurrent(2);
        if (s.delta < 0) e->trackTime += s.delta;
        else st.Update(s.delta);
        st.Apply(sk);
        EXPECT_EQ(g_seen, s.expect) << "after a step of " << s.delta;
    }
    // Translate at 0.4 of the way (track time 3.4 wraps to 0.4).
    EXPECT_NEAR(sk.FindBone("root")->x, 4, 1e-3);
    EXPECT_EQ(sk.slots[1]->attachment, nullptr);  // keyed empty
}

TEST(SkeletonRuntime, ClippingKeepsThePartInsideAndInterpolatesUVs) {
    std::string json = R"({"bones": [{"name": "root"}],
      "slots": [{"name": "clip", "bone": "root", "attachment": "c"}],
      "skins": [{"name": "default", "attachments": {"clip": {"c": {"type": "clipping", "vertexCount": 4,
        "vertices": [0, 0, 10, 0, 10, 10, 0, 10]}}}}]})";
    Loaded l = Load(json);
    ASSERT_TRUE(l.data) << l.error;
    Skeleton sk(l.data.get());
    sk.UpdateWorldTransform();
    SkeletonClipping clip;
    clip.ClipStart(*sk.slots[0], static_cast<ClippingAttachment*>(sk.slots[0]->attachment));
    ASSERT_TRUE(clip.IsClipping());
    // Screen y is down: the clip polygon covers x 0..10, y -10..0. A triangle
    // from x -10 to 10 along y = -5 keeps x >= 0 only.
    const float verts[] = {-10, -5, 10, -5, 10, -15};
    const float uvs[] = {0, 0, 1, 0, 1, 1};
    const uint16_t tri[] = {0, 1, 2};
    clip.ClipTriangles(verts, 6, tri, 3, uvs, 2);
    ASSERT_GE(clip.clippedVertices.size(), 6u);
    float minx = 1e9, miny = 1e9, maxy = -1e9;
    for (size_t i = 0; i < clip.clippedVertices.size(); i += 2) {
        minx = std::min(minx, clip.clippedVertices[i]);
        miny = std::min(miny, clip.clippedVertices[i + 1]);
        maxy = std::max(maxy, clip.clippedVertices[i + 1]);
        // u follows x linearly along the bottom edge of this triangle.
        if (clip.clippedVertices[i + 1] == -5) {
            EXPECT_NEAR(clip.clippedUVs[i], (clip.clippedVertices[i] + 10) / 20, 1e-5);
        }
    }
    EXPECT_NEAR(minx, 0, 1e-5);
    EXPECT_NEAR(miny, -10, 1e-5);
    EXPECT_NEAR(maxy, -5, 1e-5);
    EXPECT_EQ(clip.clippedTriangles.size() % 3, 0u);
    clip.ClipEnd(*sk.slots[0]);  // no end slot: still clipping
    EXPECT_TRUE(clip.IsClipping());
    clip.ClipEnd();
    EXPECT_FALSE(clip.IsClipping());
}

TEST(SkeletonRuntime, BoundsPointAndSegmentTests) {
    SkeletonBounds b;
    b.polygons.push_back({0, 0, 10, 0, 10, 10, 0, 10});
    b.boundingBoxes.push_back(nullptr);
    b.count = 1;
    b.RecomputeAabb();
    struct Case {
        float x1, y1, x2, y2;
        bool crosses;
    } cases[] = {
        {-5, 5, 5, 5, true},    // enters
        {2, 2, 8, 8, false},    // wholly inside: no edge crossed
        {-5, -5, -1, 20, false},
        {10, -5, 10, 20, true}, // along an edge
        {-5, 0, 0, 0, true},    // touches a corner
    };
    for (const Case& c : cases) EXPECT_EQ(b.IntersectsSegment(c.x1, c.y1, c.x2, c.y2), c.crosses) << c.x1 << "," << c.y1;
    EXPECT_TRUE(b.ContainsPoint(5, 5));
    EXPECT_FALSE(b.ContainsPoint(15, 5));
}

TEST(SkeletonRuntime, BadTextsAreRefusedWithAReason) {
    struct Case {
        const char* json;
        const char* reason;
    } cases[] = {
        {"", "empty"},
        {"{\"bones\": [", "Invalid skeleton JSON"},
        {"[1]", "not an object"},
        {"{\"bones\": []}", "no bones"},
        {"{\"bones\": [{\"name\": \"a\"}, {\"name\": \"b\", \"parent\": \"c\"}]}", "Parent bone not found"},
        {"{\"bones\": [{\"name\": \"a\"}, {\"name\": \"a\", \"parent\": \"a\"}]}", "named twice"},
        {"{\"bones\": [{\"name\": \"a\"}], \"slots\": [{\"name\": \"s\", \"bone\": \"x\"}]}", "Slot bone not found"},
        {"{\"bones\": [{\"name\": \"a\", \"x\": \"1\"}]}", "not a number"},
        {"{\"bones\": [{\"name\": \"a\"}], \"slots\": [{\"name\": \"s\", \"bone\": \"a\"}], \"skins\": [{\"name\": "
         "\"default\", \"attachments\": {\"s\": {\"m\": {\"type\": \"mesh\", \"path\": \"box\", \"uvs\": [0,0,1,0,1,1], "
         "\"triangles\": [0,1,3], \"vertices\": [0,0,1,0,1,1]}}}}]}",
         "triangle index out of range"},
        {"{\"bones\": [{\"name\": \"a\"}], \"slots\": [{\"name\": \"s\", \"bone\": \"a\"}], \"skins\": [{\"name\": "
         "\"default\", \"attachments\": {\"s\": {\"m\": {\"type\": \"boundingbox\", \"vertexCount\": 1, "
         "\"vertices\": [1, 5, 0, 0, 1]}}}}]}",
         "bad bone index"},
        {"{\"bones\": [{\"name\": \"a\"}], \"slots\": [{\"name\": \"s\", \"bone\": \"a\"}], \"skins\": [{\"name\": "
         "\"default\", \"attachments\": {\"s\": {\"m\": {\"type\": \"boundingbox\", \"vertexCount\": 2, "
         "\"vertices\": [1, 0, 0, 0, 1]}}}}]}",
         "end early"},
        {"{\"bones\": [{\"name\": \"a\"}], \"slots\": [{\"name\": \"s\", \"bone\": \"a\"}], \"skins\": [{\"name\": "
         "\"default\", \"attachments\": {\"s\": {\"r\": {\"path\": \"nowhere\"}}}}]}",
         "Region not found"},
        {"{\"bones\": [{\"name\": \"a\"}], \"slots\": [{\"name\": \"s\", \"bone\": \"a\"}], \"skins\": [{\"name\": "
         "\"default\", \"attachments\": {\"s\": {\"l\": {\"type\": \"linkedmesh\", \"path\": \"box\", \"parent\": "
         "\"gone\"}}}}]}",
         "Parent mesh not found"},
        {"{\"bones\": [{\"name\": \"a\"}], \"animations\": {\"x\": {\"bones\": {\"a\": {\"rotate\": [{\"time\": 1}, "
         "{\"time\": 0.5}]}}}}}",
         "out of order"},
        {"{\"bones\": [{\"name\": \"a\"}], \"slots\": [{\"name\": \"s\", \"bone\": \"a\"}], \"animations\": {\"x\": "
         "{\"drawOrder\": [{\"offsets\": [{\"slot\": \"s\", \"offset\": 1}]}]}}}",
         "draw-order offset out of range"},
        // An event's int must fit an int, in its data and in a key.
        {"{\"bones\": [{\"name\": \"a\"}], \"events\": {\"e\": {\"int\": 1e19}}}", "\"int\" is out of range"},
        {"{\"bones\": [{\"name\": \"a\"}], \"events\": {\"e\": {}}, \"animations\": {\"x\": {\"events\": "
         "[{\"time\": 0, \"name\": \"e\", \"int\": -2147483649}]}}}",
         "\"int\" is out of range"},
    };
    for (const Case& c : cases) {
        Loaded l = Load(c.json);
        EXPECT_FALSE(l.data) << c.json;
        EXPECT_NE(l.error.find(c.reason), std::string::npos) << c.json << " -> " << l.error;
    }
    // Nesting beyond the bound is refused by the tokenizer, not followed.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    Loaded l = Load(deep);
    EXPECT_FALSE(l.data);
    EXPECT_NE(l.error.find("Invalid skeleton JSON"), std::string::npos) << l.error;
}

TEST(SkeletonRuntime, AtlasRefusesBadNumbersAndRegionsWithoutPageSize) {
    const char* bad[] = {
        "p.png\nsize: 64, x\n",
        "p.png\nr\n  xy: 0, 0\n",  // region before the page size
        "p.png\nsize: 64, 64\nr\n  size: -1, 4\n",
        "p.png\nsize: 64, 64\nr\n  rotate: sideways\n",
        "p.png\nsize: 99999999, 64\n",
    };
    for (const char* text : bad) {
        std::string err;
        std::unique_ptr<Atlas> a(Atlas::Create(text, std::strlen(text), "", nullptr, &err));
        EXPECT_FALSE(a) << text;
        EXPECT_FALSE(err.empty());
    }
    // Two pages; the second region belongs to the second page; dir prefixes paths.
    const char* two = "a.png\nsize: 8, 8\nr1\n  xy: 0, 0\n  size: 4, 4\n\nb.png\nsize: 16, 16\nr2\n  xy: 8, 8\n  size: 8, 8\n";
    std::unique_ptr<Atlas> a(Atlas::Create(two, std::strlen(two), "dir/", nullptr));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->pages.size(), 2u);
    EXPECT_EQ(a->FindRegion("r2")->page, a->pages[1].get());
    EXPECT_FLOAT_EQ(a->FindRegion("r2")->u, 0.5f);
    EXPECT_FLOAT_EQ(a->FindRegion("r2")->u2, 1.0f);
}

}  // namespace skeletonruntime_test
