// Skeleton sprites: CSpriteSkeleton is the per-sprite part (the parsed data,
// its reader and the atlas whose pages are runner textures) and draws posed
// skeletons as textured triangles; CInstanceSkeleton is the per-instance part
// (its own skeleton, animation tracks and mixes, skin, bounds, attachments
// made at run time) with the frame-to-pose step every draw and collision
// test runs first; CSkeletonSkin is the script-visible skin object.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/ObjectBase.h"
#include "sprite/skel/SkelAnimation.h"
#include "sprite/skel/SkelGeometry.h"
#include "sprite/skel/SkeletonJson.h"

class CInstance;
class CSprite;
struct TPageEntry;

// The texture behind an atlas page: a texture-page entry (game-file pages)
// or a texture id; borrowed textures belong to someone else.
struct AtlasPageTexture {
    const TPageEntry* entry = nullptr;
    int32_t textureId = -1;
    uint8_t borrowed = 0;
    int32_t Texture() const;
};

struct CInstanceSkeleton;

class CSpriteSkeleton {
public:
    skel::SkeletonJson* reader = nullptr;
    skel::SkeletonData* data = nullptr;
    skel::Atlas* atlas = nullptr;
    skel::SkeletonClipping* clipper = nullptr;
    bool premultiplied = false;

    ~CSpriteSkeleton() { Free(); }
    // Single-page form: one page of the given size (no page image given).
    void LoadFromData(char* json, int32_t jsonLength, char* atlasText, int32_t atlasLength, int32_t firstWord,
                      int32_t pageWidth, int32_t pageHeight);
    // Multi-page form: page i shows the sprite's page entry i (of
    // entryCount) and takes its size from record i (12 bytes: width,
    // height, unused).
    void LoadFromPagedData(char* json, int32_t jsonLength, char* atlasText, int32_t atlasLength, int32_t pageCount,
                           const TPageEntry* const* entries, int32_t entryCount, const uint8_t* pageRecords);
    // "<dir><name>.atlas" and "<dir><name>.json" beside a ".json" path: read
    // and parsed at once (requestId < 0), or through the sprite load request
    // of that id (false when there is none).
    bool LoadFromFile(const char* path, int32_t requestId = -1);
    // The asynchronous load: the texts read into the request, then parsed
    // on a job worker (Skeleton_LoadAsync.cpp).
    bool StartAsyncLoad(const std::string& dir, const std::string& name, int32_t requestId);
    // Parses for a load request: the request is the atlas's renderer object,
    // so the pages are listed for it instead of getting textures.
    void ParseFor(void* request, char* json, int32_t jsonLength, char* atlasText, int32_t atlasLength,
                  const char* dir) {
        Parse(json, jsonLength, atlasText, atlasLength, dir, request);
    }
    void Free();
    bool IsValid() const { return reader && data && atlas; }
    const char* LastError() const { return reader ? reader->error.c_str() : ""; }

    void Draw(CSprite* sprite, uint32_t colour, float frame, float x, float y, float xs, float ys, float angle,
              float alpha);
    void DrawAnimation(const char* anim, const char* skin, uint32_t colour, CInstance* inst, float frame, float x,
                       float y, float xs, float ys, float angle, float alpha, CSprite* rateOf = nullptr);
    void DrawAtTime(const char* anim, const char* skin, uint32_t colour, float time, float x, float y, float xs,
                    float ys, float angle, float alpha);
    void DrawInstanceCopy(CInstanceSkeleton* source, const char* anim, const char* skin, uint32_t colour, float frame,
                          float x, float y, float xs, float ys, float angle, float alpha);
    void DrawCollision(const char* anim, CSprite* sprite, float frame, float x, float y, float xs, float ys,
                       float angle);
    void DrawSkeleton(skel::Skeleton* sk, uint32_t colour, float alpha, float angle, float px, float py);
    static void DrawBounds(const skel::SkeletonBounds* bounds);
    // Fills the list with the names of the slots under the point, topmost
    // first, and answers them.
    std::vector<std::string> FindSlotsAt(CInstance* inst, const char* anim, const char* skin, int32_t list, float frame, float x, float y,
                     float xs, float ys, float angle, float px, float py);

    int32_t GetAtlasPageCount() const;
    int32_t GetAtlasPageTexture(int32_t page) const;
    bool IsPremultipliedAlpha() const { return premultiplied; }
    void SetPremultipliedAlpha(bool on) { premultiplied = on; }
    void ListAnimations(int32_t list) const;
    void ListSkins(int32_t list) const;
    void ListBones(int32_t list) const;
    void ListSlots(int32_t list) const;
    void ListSlotData(int32_t list) const;
    std::vector<std::string> GetSlotAttachmentNames(const char* slot) const;

private:
    void Parse(char* json, int32_t jsonLength, char* atlasText, int32_t atlasLength, const char* dir,
               void* rendererObject = nullptr);
};

// The script-visible skin (object kind 23).
class CSkeletonSkin : public ZQObjectBase {
public:
    skel::Skin* skin = nullptr;
    int32_t ownsSkin = 0;
    int32_t wearCount = 0;
    explicit CSkeletonSkin(skel::Skin* s, bool owns);
    ~CSkeletonSkin() override;
};

struct CInstanceSkeleton {
    float lastFrame = 0;
    int32_t lastDirection = 0;
    bool drawCollision = false;
    bool dirty = false;
    float angle = 0;
    int32_t customCount = 0;
    std::vector<skel::RegionAttachment*> customAttachments;
    std::vector<skel::Atlas*> customAtlases;
    skel::Skeleton* skeleton = nullptr;
    skel::SkeletonBounds* bounds = nullptr;
    const skel::Animation* currentAnimation = nullptr;
    skel::AnimationState* state = nullptr;
    skel::AnimationStateData* stateData = nullptr;
    skel::SkeletonData* data = nullptr;
    CSkeletonSkin* customSkin = nullptr;

    ~CInstanceSkeleton() { Free(); }
    void Init(CSpriteSkeleton* sprite);
    void Build(skel::SkeletonData* d);
    void CopyFrom(const CInstanceSkeleton& src);
    void Free();

    bool Pose(CInstance* inst, CSprite* sprite, float frame, float x, float y, float xs, float ys, float angle);
    bool SetAnimation(const char* name, int32_t track, bool loop, CInstance* inst);
    bool SetMainAnimation(const char* name, bool loop, CInstance* inst) { return SetAnimation(name, 0, loop, inst); }
    void ClearTrack(int32_t track);
    const char* GetAnimationName(int32_t track) const;
    float GetAnimationFrames(CSprite* sprite, int32_t track) const;
    float GetFrame(int32_t track) const;
    float SetFrame(int32_t track, float frame);
    bool IsLooping(int32_t track) const;
    bool IsFinished(int32_t track) const;
    void SetMix(const char* from, const char* to, float duration);
    float GetAnimationDuration(const char* name) const;
    int32_t GetAnimationFrameCount(const char* name) const;
    std::vector<float> GetEventFrames(const char* anim, const char* event) const;
    void SetSkin(const char* name);
    void SetCustomSkin(CSkeletonSkin* skin);
    void ReleaseCustomSkin();
    const char* GetSkinName() const;
    CSkeletonSkin* CreateCustomSkin(const char* name, const std::vector<std::string>& names) const;

    // Attachments, slots, bones.
    void SetAttachment(const char* slot, const char* attachment, bool customOnly);
    const char* GetAttachment(const char* slot) const;
    const char* AttachmentExists(const char* slot, const char* attachment, bool customOnly) const;
    void AddCustomAttachment(const char* name, const char* pageName, int32_t textureId, int32_t width, int32_t height,
                             float left, float top, float right, float bottom, float x, float y, float xs, float ys,
                             float rotation, const float colour[4], bool replace);
    void AddAttachmentFromSprite(const char* name, CSprite* sprite, int32_t frame, uint32_t colour, bool replace,
                                 float xorigin, float yorigin, float xs, float ys, float rotation, float alpha);
    bool DestroyCustomAttachment(const char* name);
    void SetSlotColour(const char* slot, uint32_t colour);
    void SetSlotAlpha(const char* slot, float alpha);
    uint32_t GetSlotColour(const char* slot) const;
    float GetSlotAlpha(const char* slot) const;
    void ListSlotsState(int32_t list) const;
    bool GetBoneData(const char* bone, int32_t map) const;
    bool SetBoneData(const char* bone, int32_t map);
    bool GetBoneState(CInstance* inst, const char* bone, int32_t map) const;
    bool SetBoneState(CInstance* inst, const char* bone, int32_t map);

    // Bounds and collision.
    bool GetBoundingBox(float box[4], float frame, float x, float y, float xs, float ys, float angle);
    bool GetMinMax(float* minX, float* minY, float* maxX, float* maxY);
    int32_t GetNumBounds();
    bool GetBounds(int32_t index, std::string* name, int32_t* points, std::vector<float>* out);
    bool CollidePoint(float frame, float x, float y, float xs, float ys, float angle, float px, float py);
    bool CollideLine(float frame, float x, float y, float xs, float ys, float angle, float x1, float y1, float x2,
                     float y2);
    bool CollideRect(float frame, float x, float y, float xs, float ys, float angle, float x1, float y1, float x2,
                     float y2);
    // Pixels of the ellipse inside the rectangle that lie inside the bounds
    // (the scan covers only the overlap with the bounds' box).
    bool CollideEllipse(float frame, float x, float y, float xs, float ys, float angle, float x1, float y1, float x2,
                        float y2);
    bool CollideSkeleton(float frame, float x, float y, float xs, float ys, float angle, CInstanceSkeleton* other,
                         float oframe, float ox, float oy, float oxs, float oys, float oangle);
    // The other instance's precise mask against the bounds: every pixel of
    // the overlap of the two boxes whose mask bit is set (mapped back through
    // the other's position, origin, scales and angle) and that the bounds
    // contain.
    bool CollideMask(const CSprite* other, const float otherBox[4], int32_t otherFrame, float frame, float x, float y,
                     float xs, float ys, float angle, float ox, float oy, float oxs, float oys, float oangle);

    // Refreshes the world transform and the rotated bounds without posing;
    // both are left as they are when nothing they depend on changed.
    void RefreshBounds();

private:
    void RotateBounds();
    bool BoundsCurrent() const;
    // What the bounds were last computed from: the skeleton's world and pose
    // versions (the pose version covers the slots' attachments), its
    // position and the angle (as bits).
    bool boundsValid_ = false;
    uint32_t boundsWorld_ = 0, boundsPose_ = 0;
    uint32_t boundsPlace_[3] = {};
    const skel::Animation* FindAnimation(const char* name) const;
};

// The instance whose skeleton a skeleton-sprite draw poses (the drawing
// code's current instance).
CInstance*& Skeleton_CurrentInstance();
// Whether slot blend modes are applied (draw_enable_skeleton_blendmodes).
extern bool g_SkeletonBlendModes;

// Reports a skeleton sprite that failed to load (console banner; counted for
// the start-up report).
void Skeleton_ReportLoadError(const char* spriteName, const char* error);

// Installs the page hooks and the instance services of skeleton state.
void Skeleton_Init();
// The asynchronous load's steps (Skeleton_LoadAsync.cpp): the text-read
// completions, the page hook's listing of a request's pages (true when the
// atlas belongs to a request), the parse task, the page textures made on
// the main thread when the sprite takes the skeleton, and the load
// machine's skeleton hooks.
void SkeletonLoad_OnAtlasRead(uint8_t* bytes, int size, int requestId);
void SkeletonLoad_OnJsonRead(uint8_t* bytes, int size, int requestId);
bool SkeletonLoad_ListPage(skel::AtlasPage* page, const char* path);
void SkeletonLoad_ParseTask(void* requestIdArg);
bool SkeletonLoad_CreatePageTextures(int requestId);
void SkeletonLoad_InstallHooks();
// Only the page hooks (pages become textures: pending game-file pages or
// image files).
void Skeleton_InstallPageHooks();
// The playback rate of a sprite (frames per second) and the frame rate of
// the frame builtins.
double Skeleton_PlaybackRate(const CSprite* sprite);
double Skeleton_FrameRate();
