// The skeleton-animation layer of skeleton sprites: atlases, setup data
// (bones, slots, skins, attachments), posed skeletons with their world
// transforms. Data is read by SkeletonJson (docs/skeleton-format.md);
// animation lives in SkelAnimation.h, bounds and clipping in SkelGeometry.h.
// Model space is y up; world (screen) values are y down.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace skel {

struct Color {
    float r = 1, g = 1, b = 1, a = 1;
};

// ---- Atlas -------------------------------------------------------------

struct AtlasPage {
    std::string name;
    int32_t width = 0, height = 0;
    void* rendererObject = nullptr;  // set by the page hook
    struct Atlas* atlas = nullptr;
};

struct AtlasRegion {
    std::string name;
    AtlasPage* page = nullptr;
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t originalWidth = 0, originalHeight = 0;
    float offsetX = 0, offsetY = 0;
    float u = 0, v = 0, u2 = 0, v2 = 0;
    int32_t degrees = 0;  // 0 or 90 (packed turned clockwise)
    int32_t index = -1;
};

// The page hooks the owner installs: create is called for every page while
// an atlas is read (with the page's image path), dispose for every page when
// the atlas is destroyed; readFile reads a whole file (null when missing).
struct Hooks {
    void (*createPageTexture)(AtlasPage* page, const char* path) = nullptr;
    void (*disposePageTexture)(AtlasPage* page) = nullptr;
};
extern Hooks g_Hooks;

struct Atlas {
    std::vector<std::unique_ptr<AtlasPage>> pages;
    std::vector<std::unique_ptr<AtlasRegion>> regions;
    void* rendererObject = nullptr;

    // Reads the atlas text (length given); dir is prefixed to page paths.
    // Null with *error set on a bad text.
    static Atlas* Create(const char* text, size_t length, const char* dir, void* rendererObject,
                         std::string* error = nullptr);
    // An atlas holding one page and one region made by the caller.
    static Atlas* CreateSingle(AtlasPage* page, AtlasRegion* region);
    ~Atlas();
    AtlasRegion* FindRegion(const std::string& name) const;
};

// ---- Attachments -------------------------------------------------------

enum AttachmentType : int32_t {
    ATTACHMENT_REGION = 0,
    ATTACHMENT_BOUNDING_BOX = 1,
    ATTACHMENT_MESH = 2,
    ATTACHMENT_LINKED_MESH = 3,
    ATTACHMENT_PATH = 4,
    ATTACHMENT_POINT = 5,
    ATTACHMENT_CLIPPING = 6,
};

struct Bone;
struct Slot;
struct SlotData;

struct Attachment {
    std::string name;
    AttachmentType type;
    explicit Attachment(AttachmentType t) : type(t) {}
    virtual ~Attachment() = default;
};

struct RegionAttachment : Attachment {
    std::string path;
    float x = 0, y = 0, rotation = 0, scaleX = 1, scaleY = 1, width = 0, height = 0;
    Color color;
    AtlasRegion* region = nullptr;
    float offset[8] = {};  // bone-local corners: bottom-left, top-left, top-right, bottom-right (model space)
    float uvs[8] = {};
    RegionAttachment() : Attachment(ATTACHMENT_REGION) {}
    // Recomputes the corners from position, size, scale, rotation and the
    // region's trim, and the texture coordinates from the region.
    void UpdateOffset();
    void SetRegion(AtlasRegion* r);
    // The 4 corners in world (screen) space on that bone: 8 floats.
    void ComputeWorldVertices(const Bone& bone, float* out) const;
};

// Vertices bone-local (bones empty) or weighted: bones holds per vertex a
// count k then k bone indices; vertices holds per influence x, y, weight.
struct VertexAttachment : Attachment {
    std::vector<int32_t> bones;
    std::vector<float> vertices;
    int32_t worldVerticesLength = 0;  // 2 x vertex count
    using Attachment::Attachment;
    // World (screen) positions of all vertices for the slot: worldVerticesLength floats.
    void ComputeWorldVertices(const Slot& slot, float* out) const;
};

struct MeshAttachment : VertexAttachment {
    std::string path;
    AtlasRegion* region = nullptr;
    std::vector<float> regionUVs;  // 0..1 of the region
    std::vector<float> uvs;        // 0..1 of the page
    std::vector<uint16_t> triangles;
    int32_t hullLength = 0;
    float width = 0, height = 0;
    Color color;
    MeshAttachment* parentMesh = nullptr;  // linked meshes share its geometry
    MeshAttachment() : VertexAttachment(ATTACHMENT_MESH) {}
    void UpdateUVs();
};

struct BoundingBoxAttachment : VertexAttachment {
    BoundingBoxAttachment() : VertexAttachment(ATTACHMENT_BOUNDING_BOX) {}
};

// A path of cubic Bézier segments: per knot three points (the handle
// before it, the knot, the handle after it). Open paths use the handles
// between their first and last knot; closed ones also join the last knot to
// the first. lengths holds each segment's arc length from the setup pose.
struct PathAttachment : VertexAttachment {
    bool closed = false, constantSpeed = true;
    std::vector<float> lengths;
    Color color;
    PathAttachment() : VertexAttachment(ATTACHMENT_PATH) {}
};

// A point with a direction on its slot's bone.
struct PointAttachment : Attachment {
    float x = 0, y = 0, rotation = 0;
    Color color;
    PointAttachment() : Attachment(ATTACHMENT_POINT) {}
    // World (screen) position on the bone.
    void ComputeWorldPosition(const Bone& bone, float* wx, float* wy) const;
    // Counter-clockwise on-screen angle of the point's direction, degrees.
    float ComputeWorldRotation(const Bone& bone) const;
};

struct ClippingAttachment : VertexAttachment {
    SlotData* endSlot = nullptr;
    ClippingAttachment() : VertexAttachment(ATTACHMENT_CLIPPING) {}
};

// Makes attachments over an atlas (regions looked up by path).
struct AtlasAttachmentLoader {
    Atlas* atlas;
    explicit AtlasAttachmentLoader(Atlas* a) : atlas(a) {}
    // Null with *error when the region is missing.
    RegionAttachment* NewRegion(const std::string& name, const std::string& path, std::string* error) const;
    MeshAttachment* NewMesh(const std::string& name, const std::string& path, std::string* error) const;
};

// ---- Setup data --------------------------------------------------------

enum TransformMode : int32_t {
    TRANSFORM_NORMAL = 0,
    TRANSFORM_ONLY_TRANSLATION = 1,
    TRANSFORM_NO_ROTATION_OR_REFLECTION = 2,
    TRANSFORM_NO_SCALE = 3,
    TRANSFORM_NO_SCALE_OR_REFLECTION = 4,
};

struct BoneData {
    int32_t index = 0;
    std::string name;
    BoneData* parent = nullptr;
    float length = 0, x = 0, y = 0, rotation = 0, scaleX = 1, scaleY = 1, shearX = 0, shearY = 0;
    TransformMode transformMode = TRANSFORM_NORMAL;
};

enum BlendMode : int32_t { BLEND_NORMAL = 0, BLEND_ADDITIVE = 1, BLEND_MULTIPLY = 2, BLEND_SCREEN = 3 };

struct SlotData {
    int32_t index = 0;
    std::string name;
    BoneData* boneData = nullptr;
    Color color;
    bool hasDarkColor = false;
    Color darkColor{0, 0, 0, 1};
    std::string attachmentName;  // empty: none
    BlendMode blendMode = BLEND_NORMAL;
};

// Attachments by (slot index, name), in insertion order for listing.
struct Skin {
    struct Entry {
        int32_t slotIndex;
        std::string name;
        Attachment* attachment;
    };
    std::string name;
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> index;  // key "slot\x1fname"

    explicit Skin(std::string n) : name(std::move(n)) {}
    void SetAttachment(int32_t slotIndex, const std::string& name, Attachment* a);
    Attachment* GetAttachment(int32_t slotIndex, const std::string& name) const;
    // Adds every entry of another skin (replacing same keys).
    void AddSkin(const Skin& other);
};

// Constraints: solvers that pose bones after the local pose is in world
// space, applied in ascending `order` (ties: IK, then transform, then path,
// each in file order).
struct IkConstraintData {
    std::string name;
    int32_t order = 0;
    std::vector<BoneData*> bones;  // one, or a parent and its child
    BoneData* target = nullptr;
    float mix = 1, softness = 0;
    int32_t bendDirection = 1;  // 1: the child turns counter-clockwise from its parent
    bool compress = false, stretch = false, uniform = false;
};

struct TransformConstraintData {
    std::string name;
    int32_t order = 0;
    std::vector<BoneData*> bones;
    BoneData* target = nullptr;
    float offsetRotation = 0, offsetX = 0, offsetY = 0, offsetScaleX = 0, offsetScaleY = 0, offsetShearY = 0;
    float rotateMix = 1, translateMix = 1, scaleMix = 1, shearMix = 1;
    bool local = false, relative = false;
};

enum PositionMode : int32_t { POSITION_FIXED = 0, POSITION_PERCENT = 1 };
enum SpacingMode : int32_t { SPACING_LENGTH = 0, SPACING_FIXED = 1, SPACING_PERCENT = 2 };
enum RotateMode : int32_t { ROTATE_TANGENT = 0, ROTATE_CHAIN = 1, ROTATE_CHAIN_SCALE = 2 };

struct PathConstraintData {
    std::string name;
    int32_t order = 0;
    std::vector<BoneData*> bones;
    SlotData* target = nullptr;  // the slot whose path attachment leads
    PositionMode positionMode = POSITION_PERCENT;
    SpacingMode spacingMode = SPACING_LENGTH;
    RotateMode rotateMode = ROTATE_TANGENT;
    float offsetRotation = 0, position = 0, spacing = 0, rotateMix = 1, translateMix = 1;
};

struct EventData {
    std::string name;
    int32_t intValue = 0;
    float floatValue = 0;
    std::string stringValue;
};

struct Event {
    const EventData* data = nullptr;
    float time = 0;
    int32_t intValue = 0;
    float floatValue = 0;
    std::string stringValue;
    bool hasString = false;
};

struct Animation;

struct SkeletonData {
    std::vector<std::unique_ptr<BoneData>> bones;
    std::vector<std::unique_ptr<SlotData>> slots;
    std::vector<std::unique_ptr<Skin>> skins;
    Skin* defaultSkin = nullptr;
    std::vector<std::unique_ptr<EventData>> events;
    std::vector<std::unique_ptr<Animation>> animations;
    std::vector<std::unique_ptr<Attachment>> attachments;  // owner of every skin's attachments
    std::vector<std::unique_ptr<IkConstraintData>> ikConstraints;
    std::vector<std::unique_ptr<TransformConstraintData>> transformConstraints;
    std::vector<std::unique_ptr<PathConstraintData>> pathConstraints;
    float width = 0, height = 0;

    SkeletonData();
    ~SkeletonData();
    BoneData* FindBone(const std::string& name) const;
    SlotData* FindSlot(const std::string& name) const;
    Skin* FindSkin(const std::string& name) const;
    EventData* FindEvent(const std::string& name) const;
    Animation* FindAnimation(const std::string& name) const;
};

// ---- Posed skeleton ----------------------------------------------------

struct Skeleton;

struct Bone {
    const BoneData* data = nullptr;
    Skeleton* skeleton = nullptr;
    Bone* parent = nullptr;
    // Local pose.
    float x = 0, y = 0, rotation = 0, scaleX = 1, scaleY = 1, shearX = 0, shearY = 0;
    // The local values the world transform was made from: the local pose,
    // changed by the constraints of the last world-transform pass.
    float ax = 0, ay = 0, arotation = 0, ascaleX = 1, ascaleY = 1, ashearX = 0, ashearY = 0;
    // Model-space (y up) world transform.
    float ma = 1, mb = 0, mc = 0, md = 1, mx = 0, my = 0;

    void SetToSetupPose();
    // World transform from the local pose (the applied values take it).
    void UpdateWorldTransform();
    // World transform from the applied values.
    void UpdateAppliedTransform();
    // The basis (model space) the bone's local values are read in: its
    // parent's matrix as the transform mode leaves it, or the skeleton's scale.
    void ParentBasis(float* pa, float* pb, float* pc, float* pd) const;
    // The local rotation (applied-value degrees, shear taken out) whose x
    // axis points along a model-space angle.
    float LocalRotationFor(float modelAngleDeg) const;
    // World (screen, y down) values.
    float WorldX() const;
    float WorldY() const;
    float A() const { return ma; }
    float B() const { return mb; }
    float C() const { return -mc; }
    float D() const { return -md; }
    float WorldRotationX() const;  // counter-clockwise on screen, degrees
    float WorldRotationY() const;
    float WorldScaleX() const;
    float WorldScaleY() const;
    // Screen point into this bone's local space.
    void WorldToLocal(float wx, float wy, float* lx, float* ly) const;
    // Screen point into the bone's parent's local space (the bone's own when
    // it has no parent... the skeleton's model space).
    void WorldToParentLocal(float wx, float wy, float* lx, float* ly) const;
    // Bone-local model point to screen.
    void LocalToWorld(float lx, float ly, float* wx, float* wy) const;
};

struct Slot {
    const SlotData* data = nullptr;
    Bone* bone = nullptr;
    Color color;
    bool hasDarkColor = false;
    Color darkColor{0, 0, 0, 1};
    Attachment* attachment = nullptr;
    // Vertex offsets of a deform timeline for deformAttachment (bone-local
    // x, y per vertex, or per influence of weighted vertices).
    std::vector<float> deform;
    const Attachment* deformAttachment = nullptr;
    void SetToSetupPose();
};

struct IkConstraint {
    const IkConstraintData* data = nullptr;
    std::vector<Bone*> bones;
    Bone* target = nullptr;
    float mix = 1, softness = 0;
    int32_t bendDirection = 1;
    bool compress = false, stretch = false;
};

struct TransformConstraint {
    const TransformConstraintData* data = nullptr;
    std::vector<Bone*> bones;
    Bone* target = nullptr;
    float rotateMix = 1, translateMix = 1, scaleMix = 1, shearMix = 1;
};

struct PathConstraint {
    const PathConstraintData* data = nullptr;
    std::vector<Bone*> bones;
    Slot* target = nullptr;
    float position = 0, spacing = 0, rotateMix = 1, translateMix = 1;
};

struct Skeleton {
    SkeletonData* data;
    std::vector<std::unique_ptr<Bone>> bones;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Slot*> drawOrder;
    Skin* skin = nullptr;
    Color color;
    float x = 0, y = 0, scaleX = 1, scaleY = 1;
    std::vector<std::unique_ptr<IkConstraint>> ikConstraints;
    std::vector<std::unique_ptr<TransformConstraint>> transformConstraints;
    std::vector<std::unique_ptr<PathConstraint>> pathConstraints;
    // The constraints in update order: kind (0 IK, 1 transform, 2 path) and
    // index in that kind's list.
    std::vector<std::pair<int32_t, int32_t>> updateOrder;

    // Counts changes to the pose: every operation here that writes a bone's
    // local values or a slot's attachment (setup poses, animation apply)
    // bumps it, and so must any other code that writes them directly. The
    // world transform, and what is built on it (an instance's bounds), is
    // recomputed only when it moved.
    uint32_t poseVersion = 1;
    // Counts the world transforms actually recomputed.
    uint32_t worldVersion = 0;

    explicit Skeleton(SkeletonData* d);
    void PoseChanged() { ++poseVersion; }
    // Recomputes every bone's world transform unless neither the pose nor
    // the skeleton's scales changed since the last recompute (a bone's
    // transform mode is fixed once read); false when it had nothing to do.
    bool UpdateWorldTransform();
    void SetToSetupPose();
    // Bones and constraint mixes to the setup pose.
    void SetBonesToSetupPose();
    void SetSlotsToSetupPose();  // attachments from the current skin, then the default skin
    Bone* FindBone(const std::string& name) const;
    Slot* FindSlot(const std::string& name) const;
    int32_t FindSlotIndex(const std::string& name) const;
    bool SetSkinByName(const std::string& name);  // false: unknown
    // The named attachment of a slot from the skin, then the default skin.
    Attachment* GetAttachment(int32_t slotIndex, const std::string& name) const;
    IkConstraint* FindIkConstraint(const std::string& name) const;
    TransformConstraint* FindTransformConstraint(const std::string& name) const;
    PathConstraint* FindPathConstraint(const std::string& name) const;

private:
    // The pose version and the scales (as bits) of the last recompute.
    uint32_t worldPose_ = 0;
    uint32_t worldScales_[2] = {};
};

}  // namespace skel
