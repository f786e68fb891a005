// Start-up of skeleton sprites: the page hooks of the skeleton layer, the
// instance services that create, copy, free and pose instance skeletons,
// and the skeleton collision entries.
#include <cstdio>
#include <string>

#include "core/Console.h"
#include "instance/Instance.h"
#include "instance/Instance_Services.h"
#include "instance/Skeleton_Collision.h"
#include "game/Kestrelon.h"
#include "sprite/Skeleton.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

// Connects skeleton sprites to the instance and collision code through tables of function
// pointers. Skeleton_Init fills those tables, so it has to run before anything asks for an
// instance skeleton through them. Creation goes from a sprite index through SkeletonOf to the
// sprite's parsed data and gives null when there is none. The collision entries other than Box go
// through Posed first, which brings the instance's skeleton to its current frame and place before
// shapes are compared. Load errors are kept as a count and a last message, which the runner reads
// through a hook.
void Skeleton_InstallPageHooks();
void Skeleton_InstallLoadReport();

namespace {

// Null stands for a missing sprite and for a sprite of another type alike, so callers need one
// test.
CSpriteSkeleton* SkeletonOf(int32_t sprite) {
    CSprite* s = Sprite_Exists(sprite) ? Sprite_Data(sprite) : nullptr;
    return s && s->m_type == SPRITE_SKELETON ? s->m_skeleton : nullptr;
}

// A sprite without parsed data gives null here, so no instance skeleton is built that has nothing
// to pose.
CInstanceSkeleton* Create(int32_t sprite) {
    CSpriteSkeleton* sk = SkeletonOf(sprite);
    if (!sk || !sk->data) return nullptr;
    auto* s = new CInstanceSkeleton();
    s->Init(sk);
    return s;
}

void Free(CInstanceSkeleton* s) { delete s; }

CInstanceSkeleton* Copy(const CInstanceSkeleton* src) {
    auto* s = new CInstanceSkeleton();
    s->CopyFrom(*src);
    return s;
}

int32_t FrameCount(CInstanceSkeleton* s) { return int32_t(s->GetAnimationFrames(nullptr, 0)); }

// The data pointer is compared, not a sprite index, so a skeleton stops matching once the sprite
// points at other data.
bool BuiltFrom(const CInstanceSkeleton* s, int32_t sprite) {
    CSpriteSkeleton* sk = SkeletonOf(sprite);
    return sk && sk->data == s->data;
}

bool UpdatePose(CInstanceSkeleton* s, float frame, float x, float y, float xs, float ys, float angle) {
    return s->Pose(nullptr, nullptr, frame, x, y, xs, ys, angle);
}

// Poses at the collision frame, position, scale and angle, because the shape tests work on the
// bones as last posed. Null means the instance has no skeleton to test, which callers treat as no
// hit.
CInstanceSkeleton* Posed(CInstance* inst) {
    CInstanceSkeleton* s = inst->GetCollisionSkeleton();
    if (s) s->Pose(nullptr, nullptr, inst->GetCollisionFrame(), inst->i_x, inst->i_y, inst->i_imagescalex,
                   inst->i_imagescaley, inst->i_imageangle);
    return s && s->skeleton ? s : nullptr;
}

// Skips Posed because GetBoundingBox is handed the frame and placement itself.
bool Box(CInstance* inst, float out[4]) {
    CInstanceSkeleton* s = inst->GetCollisionSkeleton();
    return s && s->GetBoundingBox(out, inst->GetCollisionFrame(), inst->i_x, inst->i_y, inst->i_imagescalex,
                                  inst->i_imagescaley, inst->i_imageangle);
}

bool Point(CInstance* inst, float px, float py) {
    CInstanceSkeleton* s = Posed(inst);
    return s && s->CollidePoint(inst->GetCollisionFrame(), inst->i_x, inst->i_y, inst->i_imagescalex,
                                inst->i_imagescaley, inst->i_imageangle, px, py);
}

bool Line(CInstance* inst, float x1, float y1, float x2, float y2) {
    CInstanceSkeleton* s = Posed(inst);
    return s && s->CollideLine(inst->GetCollisionFrame(), inst->i_x, inst->i_y, inst->i_imagescalex,
                               inst->i_imagescaley, inst->i_imageangle, x1, y1, x2, y2);
}

bool Rect(CInstance* inst, float x1, float y1, float x2, float y2) {
    CInstanceSkeleton* s = Posed(inst);
    return s && s->CollideRect(inst->GetCollisionFrame(), inst->i_x, inst->i_y, inst->i_imagescalex,
                               inst->i_imagescaley, inst->i_imageangle, x1, y1, x2, y2);
}

bool Ellipse(CInstance* inst, float x1, float y1, float x2, float y2) {
    CInstanceSkeleton* s = Posed(inst);
    return s && s->CollideEllipse(inst->GetCollisionFrame(), inst->i_x, inst->i_y, inst->i_imagescalex,
                                  inst->i_imagescaley, inst->i_imageangle, x1, y1, x2, y2);
}

// Both skeletons are posed before the test, so neither is compared in a stale position.
bool Pair(CInstance* a, CInstance* b) {
    CInstanceSkeleton* sa = Posed(a);
    CInstanceSkeleton* sb = Posed(b);
    return sa && sb &&
           sa->CollideSkeleton(a->GetCollisionFrame(), a->i_x, a->i_y, a->i_imagescalex, a->i_imagescaley,
                               a->i_imageangle, sb, b->GetCollisionFrame(), b->i_x, b->i_y, b->i_imagescalex,
                               b->i_imagescaley, b->i_imageangle);
}

// Here a is the skeleton side and b the side with the sprite mask; swapping them changes the
// meaning.
bool Mask(CInstance* a, CInstance* b, const CSprite* sprite, int frame) {
    CInstanceSkeleton* s = Posed(a);
    return s && s->CollideMask(sprite, b->i_bbox, frame, a->GetCollisionFrame(), a->i_x, a->i_y, a->i_imagescalex,
                               a->i_imagescaley, a->i_imageangle, b->i_x, b->i_y, b->i_imagescalex,
                               b->i_imagescaley, b->i_imageangle);
}

}  // namespace

void Skeleton_Init() {
    Skeleton_InstallPageHooks();
    SkeletonLoad_InstallHooks();
    g_InstanceServices.skeletonCreate = Create;
    g_InstanceServices.skeletonFree = Free;
    g_InstanceServices.skeletonCopy = Copy;
    g_InstanceServices.skeletonFrameCount = FrameCount;
    g_InstanceServices.skeletonBuiltFrom = BuiltFrom;
    g_InstanceServices.skeletonUpdatePose = UpdatePose;
    // An entry that is already set is kept; the fallback reports kind 0 for a missing sprite.
    if (!g_InstanceServices.spriteCollisionKind)
        g_InstanceServices.spriteCollisionKind = [](int32_t sprite) {
            const CSprite* s = Sprite_Exists(sprite) ? Sprite_Data(sprite) : nullptr;
            return s ? s->m_collisionKind : 0;
        };
    // The entries are matched by position. Line, Rect and Ellipse have the same signature, so
    // swapping them would still compile.
    g_SkeletonCollision = SkeletonCollisionHooks{Box, Point, Line, Rect, Ellipse, Pair, Mask};
    Skeleton_InstallLoadReport();
}

namespace {
int s_loadErrors = 0;
std::string s_lastError;
// The text handed out belongs to s_lastError and is good only until the next error is reported.
int LoadErrors(const char** last) {
    *last = s_lastError.c_str();
    return s_loadErrors;
}
}  // namespace

void Skeleton_ReportLoadError(const char* spriteName, const char* error) {
    char line[1024];
    // A long name or error is cut to fit the 1024 bytes. The stored message keeps this prefix, and
    // its newline unless it was cut.
    std::snprintf(line, sizeof line, "Spine Error Detected: %s - %s\n", spriteName, error ? error : "");
    s_lastError = line;
    ++s_loadErrors;
    static const char* kBanner =
        "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n";
    g_pConsole->Output("%s%s%s%s%s", kBanner, kBanner, line, kBanner, kBanner);
}

void Skeleton_InstallLoadReport() { g_RunnerHooks.skeletonLoadErrors = LoadErrors; }
