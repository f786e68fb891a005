// libFuzzer target for skeleton texts: the first two bytes give the atlas
// text's length (little endian, capped by the input); the atlas follows and
// the rest is the JSON. A text that loads is set up, played through every
// animation at a few times (mixing from the previous one), its bounds
// updated (its IK, transform and path constraints solved), its attachments'
// world vertices computed (deformed where a deform timeline says) and its
// triangles clipped by any clipping attachment.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sprite/skel/SkelAnimation.h"
#include "sprite/skel/SkelGeometry.h"
#include "sprite/skel/SkeletonJson.h"

using namespace skel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1u << 20) return 0;
    size_t atlasLen = size_t(data[0]) | size_t(data[1]) << 8;
    if (atlasLen > size - 2) atlasLen = size - 2;
    const char* atlasText = reinterpret_cast<const char*>(data + 2);
    const char* json = atlasText + atlasLen;
    const size_t jsonLen = size - 2 - atlasLen;
    std::unique_ptr<Atlas> atlas(Atlas::Create(atlasText, atlasLen, "", nullptr));
    if (!atlas) return 0;
    SkeletonJson reader(atlas.get());
    std::unique_ptr<SkeletonData> sd(reader.ReadSkeletonData(json, jsonLen));
    if (!sd) return 0;
    Skeleton sk(sd.get());
    sk.x = 10;
    sk.y = 20;
    AnimationStateData stateData(sd.get());
    stateData.defaultMix = 0.1f;
    AnimationState state(&stateData);
    SkeletonBounds bounds;
    SkeletonClipping clipper;
    std::vector<float> world;
    for (const auto& anim : sd->animations) {
        state.SetAnimation(0, anim.get(), true);
        for (float step : {0.0f, 0.05f, 0.3f, 1.7f}) {
            state.Update(step);
            state.Apply(sk);
            sk.UpdateWorldTransform();
            bounds.Update(sk, true);
            bounds.ContainsPoint(10, 20);
            bounds.IntersectsSegment(0, 0, 20, 40);
            for (Slot* slot : sk.drawOrder) {
                Attachment* a = slot->attachment;
                if (!a) {
                    clipper.ClipEnd(*slot);
                    continue;
                }
                if (a->type == ATTACHMENT_CLIPPING) {
                    clipper.ClipStart(*slot, static_cast<ClippingAttachment*>(a));
                } else if (a->type == ATTACHMENT_REGION) {
                    float v[8];
                    auto* r = static_cast<RegionAttachment*>(a);
                    r->ComputeWorldVertices(*slot->bone, v);
                    static const uint16_t quad[6] = {0, 1, 2, 2, 3, 0};
                    if (clipper.IsClipping()) clipper.ClipTriangles(v, 8, quad, 6, r->uvs, 2);
                } else if (a->type == ATTACHMENT_POINT) {
                    float px, py;
                    static_cast<PointAttachment*>(a)->ComputeWorldPosition(*slot->bone, &px, &py);
                } else if (a->type == ATTACHMENT_MESH || a->type == ATTACHMENT_BOUNDING_BOX ||
                           a->type == ATTACHMENT_PATH) {
                    auto* va = static_cast<VertexAttachment*>(a);
                    world.resize(size_t(va->worldVerticesLength));
                    va->ComputeWorldVertices(*slot, world.data());
                    if (a->type == ATTACHMENT_MESH && clipper.IsClipping()) {
                        auto* m = static_cast<MeshAttachment*>(a);
                        clipper.ClipTriangles(world.data(), va->worldVerticesLength, m->triangles.data(),
                                              int32_t(m->triangles.size()), m->uvs.data(), 2);
                    }
                }
                clipper.ClipEnd(*slot);
            }
            clipper.ClipEnd();
        }
    }
    state.ClearTracks();
    return 0;
}
