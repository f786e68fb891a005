// Instance properties and motion: speed against direction, friction and
// gravity, image transform with the plain-draw flag, sprite and mask
// changes, alarms, path positions and deferred object changes.
#include <cmath>

#include "instance/Instance.h"
#include "instance/Instance_Services.h"

namespace {
constexpr double kPi = 3.14159265358979323846;

// Values within 0.0001 of an integer become that integer (ties to even), so
// that cos(90) residue and friends vanish.
inline double Snap(double v) {
    // nearbyint keeps the sign of zero, so a residue of -0.00003 comes back as -0.0 rather than
    // +0.0.
    double n = std::nearbyint(v);
    return std::fabs(v - n) < 0.0001 ? n : v;
}

// Negative indices are turned away here, so the service is asked about none of them; with no
// service, every sprite counts as missing.
inline bool SpriteExists(int32_t s) {
    return s >= 0 && g_InstanceServices.spriteExists && g_InstanceServices.spriteExists(s);
}
inline int32_t SpriteType(int32_t s) {
    return g_InstanceServices.spriteType ? g_InstanceServices.spriteType(s) : 0;
}
inline int32_t SpriteFrames(int32_t s) {
    return g_InstanceServices.spriteFrameCount ? g_InstanceServices.spriteFrameCount(s) : 0;
}
} // namespace

// LookUpSkeletonSprite stores this value beside its answer, tying the cached answer to the stamp
// it was made under.
uint32_t g_SpriteKindStamp = 1;

bool CInstance::LookUpSkeletonSprite() {
    skeletonSpriteIndex = i_spriteindex;
    skeletonSpriteStamp = g_SpriteKindStamp;
    skeletonSprite = SpriteExists(i_spriteindex) && SpriteType(i_spriteindex) == 2;
    return skeletonSprite;
}

void CInstance::SetPosition(float x, float y) {
    // Without a skeleton state or a skeleton sprite there is none to make
    // (and the sprite services need not be asked).
    const bool skeletal = MayHaveSkeleton() && GetSkeletonAnimation();
    // An instance with a skeleton is marked changed even when the position stays the same; the
    // others return early.
    if (!skeletal && x == i_x && y == i_y) return;
    i_x = x;
    i_y = y;
    MarkChanged();
}

void CInstance::UpdateHVSpeed() {
    Instance_NoteMotionWrite();
    double d = i_direction, s = i_speed;
    // A speed of +0 gives zeros signed like the cosine and the negated sine
    // (every path step ends this way): read the signs off the quadrant when
    // the direction lies well inside one, instead of computing both.
    if (s == 0 && !std::signbit(s)) {
        // The one-degree margins leave directions near an axis to the trigonometry below, as they
        // do any direction outside 0 to 360.
        const int q = d > 1 && d < 89 ? 0 : d > 91 && d < 179 ? 1 : d > 181 && d < 269 ? 2 : d > 271 && d < 359 ? 3 : -1;
        if (q >= 0) {
            i_hspeed = q == 0 || q == 3 ? 0.0f : -0.0f;
            i_vspeed = q <= 1 ? -0.0f : 0.0f;
            MarkChanged();
            return;
        }
    }
    // Directions run counterclockwise while y grows downwards, hence the negated sine. Direction
    // 90 at speed 4 gives a cosine residue that snaps to 0 and a vspeed of -4.
    i_hspeed = (float)Snap(std::cos(d * kPi / 180.0) * s);
    i_vspeed = (float)Snap(-(std::sin(kPi * d / 180.0) * s));
    MarkChanged();
}

// Derives the polar pair from hspeed and vspeed. Speed comes out non-negative, so a negative speed
// given to SetSpeed turns into a positive one with the direction reversed once a component
// changes.
void CInstance::UpdateSpeedDirection() {
    Instance_NoteMotionWrite();
    double h = i_hspeed, v = i_vspeed;
    double dir;
    // With both components zero the direction becomes 0, so stopping through hspeed and vspeed
    // loses the old heading.
    if (h == 0) {
        dir = v > 0 ? 270.0 : v < 0 ? 90.0 : 0.0;
    } else {
        // atan2 works with y downwards, so the angle is mirrored: h = 3, v = -4 gives a = -53.13
        // and direction 53.13, while v = 4 gives 306.87.
        double a = std::atan2(v, h) * 180.0 / kPi;
        dir = a <= 0 ? -a : 360.0 - a;
    }
    // Snapping can lift 359.99999 to 360, which fmod then folds to 0; the other order would leave
    // 360 in the field.
    dir = std::fmod(Snap(dir), 360.0);
    i_direction = (float)dir;
    i_speed = (float)Snap(std::sqrt(h * h + v * v));
    MarkChanged();
}

void CInstance::SetDirection(double d) {
    // fmod keeps the sign of its operand, so -450 becomes -90 and the next line makes it 270.
    d = std::fmod(d, 360.0);
    if (d < 0) d += 360.0;
    i_direction = (float)d;
    UpdateHVSpeed();
}

void CInstance::SetSpeed(double s) {
    // Compares after narrowing to float, because the field holds a float: a double such as 0.1
    // would otherwise never equal its stored value.
    if ((float)s == i_speed) return;
    i_speed = (float)s;
    UpdateHVSpeed();
}

void CInstance::SetHSpeed(float h) {
    if (h == i_hspeed) return;
    i_hspeed = h;
    UpdateSpeedDirection();
}

void CInstance::SetVSpeed(float v) {
    if (v == i_vspeed) return;
    i_vspeed = v;
    UpdateSpeedDirection();
}

// Adds a vector to the components and derives speed and direction from the sum. The components are
// not snapped here, so adding along 90 can leave a tiny hspeed, though the derived direction still
// snaps to 90.
void CInstance::AddMotion(double dir, double amount) {
    i_hspeed = (float)(i_hspeed + std::cos(dir * kPi / 180.0) * amount);
    i_vspeed = (float)(i_vspeed - std::sin(dir * kPi / 180.0) * amount);
    UpdateSpeedDirection();
}

// Friction comes first: it shortens i_speed and rewrites hspeed and vspeed from it, and gravity
// then adds to those fresh components. Reversed, friction would also act on the gravity just
// added.
void CInstance::ApplyFrictionGravity() {
    if (i_friction != 0 && i_speed != 0) {
        double s = i_speed;
        double n = s > 0 ? s - i_friction : s + i_friction;
        bool changed = false;
        // Friction stops at zero instead of reversing the motion: speed 0.5 with friction 0.75
        // gives n = -0.25, so the speed becomes 0.
        if ((s > 0 && n < 0) || (s < 0 && n > 0)) {
            i_speed = 0;
            changed = true;
        } else if ((float)n != i_speed) {
            i_speed = (float)n;
            changed = true;
        }
        if (changed) UpdateHVSpeed();
    }
    if (i_gravity != 0) {
        double g = i_gravity, gd = i_gravitydir;
        i_hspeed = (float)(i_hspeed + std::cos(gd * kPi / 180.0) * g);
        i_vspeed = (float)(i_vspeed - std::sin(gd * kPi / 180.0) * g);
        UpdateSpeedDirection();
    }
}

// The flag is a cached summary of five image fields, so code that writes one of them directly must
// call this afterwards, as the setters below do.
void CInstance::UpdatePlainDraw() {
    bool plain = i_imagescalex == 1.0f && i_imagescaley == 1.0f && i_imageangle == 0.0f && i_imageblend == 0xFFFFFF &&
                 i_imagealpha == 1.0f;
    if (plain) m_Instflags |= INSTFLAG_PLAIN_DRAW;
    else m_Instflags &= ~INSTFLAG_PLAIN_DRAW;
}

void CInstance::SetImageScaleX(double v) {
    if ((float)v == i_imagescalex) return;
    i_imagescalex = (float)v;
    UpdatePlainDraw();
    MarkChanged();
}

void CInstance::SetImageScaleY(double v) {
    if ((float)v == i_imagescaley) return;
    i_imagescaley = (float)v;
    UpdatePlainDraw();
    MarkChanged();
}

void CInstance::SetImageAngle(double v) {
    if ((float)v == i_imageangle) return;
    i_imageangle = (float)v;
    UpdatePlainDraw();
    MarkChanged();
}

// Alpha and blend do not alter the instance's geometry, so these two setters refresh the flag
// without calling MarkChanged.
void CInstance::SetImageAlpha(double v) {
    i_imagealpha = (float)v;
    UpdatePlainDraw();
}

void CInstance::SetImageBlend(uint32_t v) {
    i_imageblend = v;
    UpdatePlainDraw();
}

void CInstance::SetImageIndex(float f) {
    float pos;
    // When the service reports no sequence, pos is not used and i_sequencePos keeps its previous
    // value.
    if (SpriteExists(i_spriteindex) && g_InstanceServices.spriteSequencePos &&
        g_InstanceServices.spriteSequencePos(i_spriteindex, f, &pos))
        i_sequencePos = pos;
    i_imageindex = f;
}

// Reading can write: for an instance with a skeleton, the stored index is rescaled when the frame
// count has changed since the last read, and HasSkeleton may free an outdated skeleton.
float CInstance::GetImageIndex() {
    if (!IsInstanceObject(this)) return 0;
    if (HasSkeleton() && SpriteExists(i_spriteindex)) {
        float n = (SpriteType(i_spriteindex) == 2 && g_InstanceServices.skeletonFrameCount)
                      ? (float)g_InstanceServices.skeletonFrameCount(skeleton)
                      : (float)SpriteFrames(i_spriteindex);
        if (n > 0) {
            // Keeps the relative place in the animation: index 3 of 6 frames becomes 6 when the
            // count grows to 12. The -1 left by SetSpriteIndex prevents rescaling against the
            // previous sprite's count.
            if (i_lastImageNumber > 0 && i_lastImageNumber != n) i_imageindex = i_imageindex * n / i_lastImageNumber;
            i_lastImageNumber = n;
        }
    }
    return i_imageindex;
}

float CInstance::GetImageNumber() {
    if (!SpriteExists(i_spriteindex)) return 0;
    if (SpriteType(i_spriteindex) == 2) {
        CInstanceSkeleton* s = GetSkeletonAnimation();
        return (s && g_InstanceServices.skeletonFrameCount) ? (float)g_InstanceServices.skeletonFrameCount(s) : 0.0f;
    }
    return (float)SpriteFrames(i_spriteindex);
}

// Drops a skeleton whose sprite is gone or is no longer of skeleton type, so pointers obtained
// earlier may dangle after this call. It does not create one; GetSkeletonAnimation does.
bool CInstance::HasSkeleton() {
    if (skeleton && (!SpriteExists(i_spriteindex) || SpriteType(i_spriteindex) != 2)) {
        if (g_InstanceServices.skeletonFree) g_InstanceServices.skeletonFree(skeleton);
        skeleton = nullptr;
        return false;
    }
    return skeleton != nullptr;
}

CInstanceSkeleton* CInstance::GetSkeletonAnimation() {
    HasSkeleton();
    if (!skeleton && SpriteExists(i_spriteindex) && SpriteType(i_spriteindex) == 2 && g_InstanceServices.skeletonCreate)
        skeleton = g_InstanceServices.skeletonCreate(i_spriteindex);
    return skeleton;
}

namespace {
inline int32_t CollisionKind(int32_t s) {
    return (SpriteExists(s) && g_InstanceServices.spriteCollisionKind) ? g_InstanceServices.spriteCollisionKind(s) : 0;
}
} // namespace

// Keeps maskSkeleton in step with i_maskindex: a state not built from that sprite is freed and, if
// the mask still qualifies, replaced. Without a skeletonBuiltFrom service no state counts as
// matching, so each call rebuilds it.
CInstanceSkeleton* CInstance::GetMaskSkeleton() {
    bool qualifies = i_maskindex >= 0 && CollisionKind(i_maskindex) == 3;
    if (maskSkeleton) {
        bool same = qualifies && g_InstanceServices.skeletonBuiltFrom &&
                    g_InstanceServices.skeletonBuiltFrom(maskSkeleton, i_maskindex);
        if (!same) {
            if (g_InstanceServices.skeletonFree) g_InstanceServices.skeletonFree(maskSkeleton);
            maskSkeleton = nullptr;
            MarkChanged();
        }
    }
    if (qualifies && !maskSkeleton && g_InstanceServices.skeletonCreate) {
        maskSkeleton = g_InstanceServices.skeletonCreate(i_maskindex);
        MarkChanged();
    }
    return maskSkeleton;
}

// A set mask decides alone: if it is not of kind 3 the result is null, even when the sprite has a
// skeleton.
CInstanceSkeleton* CInstance::GetCollisionSkeleton() {
    if (i_maskindex >= 0) return GetMaskSkeleton();
    return CollisionKind(i_spriteindex) == 3 ? GetSkeletonAnimation() : nullptr;
}

// A skeleton mask is posed at frame 0, whatever image_index the sprite is showing.
float CInstance::GetCollisionFrame() {
    return (i_maskindex >= 0 && CollisionKind(i_maskindex) == 3) ? 0.0f : i_imageindex;
}

bool CInstance::UsesSkeletonCollision() {
    if (i_maskindex >= 0) return CollisionKind(i_maskindex) == 3;
    return HasSkeleton() && CollisionKind(i_spriteindex) == 3;
}

void CInstance::RefreshSkeletonBox(bool updateTree) {
    GetMaskSkeleton();
    // A dirty box is recomputed unconditionally. Otherwise the skeleton is posed first, and the
    // costlier box work is done only if skeletonUpdatePose reports a change.
    if (!(m_Instflags & INSTFLAG_BBOX_DIRTY)) {
        int32_t shape;
        if (i_maskindex >= 0) shape = i_maskindex;
        else if (HasSkeleton()) shape = i_spriteindex;
        else return;
        if (CollisionKind(shape) != 3) return;
        CInstanceSkeleton* s = GetCollisionSkeleton();
        if (!s || !g_InstanceServices.skeletonUpdatePose ||
            !g_InstanceServices.skeletonUpdatePose(s, GetCollisionFrame(), i_x, i_y, i_imagescalex, i_imagescaley,
                                                   i_imageangle))
            return;
    }
    if (g_InstanceServices.computeBoundingBox) g_InstanceServices.computeBoundingBox(this, updateTree);
}

void CInstance::SetSpriteIndex(int32_t s) {
    if (s == i_spriteindex) return;
    i_lastImageNumber = -1;
    StoreSpriteIndex(s);
    // HasSkeleton checks only the sprite's type, so going from one skeleton sprite to another
    // would keep the old state; it has to be freed here before GetSkeletonAnimation builds the new
    // one.
    if (skeleton && g_InstanceServices.skeletonFree) g_InstanceServices.skeletonFree(skeleton);
    skeleton = nullptr;
    int32_t count = 0;
    if (SpriteExists(s)) {
        count = SpriteFrames(s);
        GetSkeletonAnimation();
    }
    // With 5 frames, index 4.7 truncates to 4 and stays, while 5.0 restarts at 0. A missing sprite
    // has count 0, so any non-negative index is reset.
    if ((int64_t)std::trunc(i_imageindex) >= count) SetImageIndex(0);
    MarkChanged();
}

// The mask skeleton is left alone here; GetMaskSkeleton replaces it when next asked.
void CInstance::SetMaskIndex(int32_t m) {
    if (m == i_maskindex) return;
    i_maskindex = m;
    MarkChanged();
}

// Clamps to 0..1, so 1.25 is stored as 1. AdvancePath compares its cached position with this
// field, so a jump makes it look the path speed up again.
void CInstance::SetPathPosition(double p) {
    PathTimeline()->i_pathposition = (float)(p < 0 ? 0.0 : p > 1 ? 1.0 : p);
}

void CInstance::SetPathPositionPrevious(double p) {
    PathTimeline()->i_pathpositionprevious = (float)(p < 0 ? 0.0 : p > 1 ? 1.0 : p);
}

// Switches the instance's own fields at once but leaves the objects' instance lists alone until
// ApplyObjectChange, so walks in progress are not disturbed.
void CInstance::ChangeObject(int32_t index) {
    g_DeferredObjectChanges.AddOnce(this);
    i_objectindex = index;
    m_Instflags |= INSTFLAG_OBJECT_CHANGE;
    // Only the first change records the old object: going from A to B to C before the lists are
    // updated must still remove the instance from A, the one list it is in.
    if (!oldObject) oldObject = object;
    CObject* o = g_InstanceServices.objectFind ? g_InstanceServices.objectFind(index) : nullptr;
    // An unknown index leaves the instance without an object but with its former sprite, mask and
    // flags; ApplyObjectChange then only removes it from the old object.
    if (!o) {
        object = nullptr;
        return;
    }
    object = o;
    i_maskindex = g_InstanceServices.objectMask ? g_InstanceServices.objectMask(o) : -1;
    if (!g_LayerEraGame) i_depth = g_InstanceServices.objectDepth ? (float)g_InstanceServices.objectDepth(o) : 0.0f;
    ApplySolid();
    uint32_t of = g_InstanceServices.objectFlags ? g_InstanceServices.objectFlags(o) : 0;
    m_Instflags = (m_Instflags & ~INSTFLAG_VISIBLE) | ((of & OBJFLAGDEF_VISIBLE) ? (uint32_t)INSTFLAG_VISIBLE : 0u);
    m_Instflags = (m_Instflags & ~INSTFLAG_PERSISTENT) | ((of & OBJFLAGDEF_PERSISTENT) ? (uint32_t)INSTFLAG_PERSISTENT : 0u);
    SetSpriteIndex(g_InstanceServices.objectSprite ? g_InstanceServices.objectSprite(o) : -1);
    if (!g_LayerEraGame) g_DeferredDepthChanges.AddOnce(this);
    // The old body goes before the new object's physics setting is considered, so a change to an
    // object without physics leaves none behind.
    if (physicsBody && g_InstanceServices.physicsDestroyBody) {
        g_InstanceServices.physicsDestroyBody(this);
        physicsBody = nullptr;
    }
    if (g_InstanceServices.objectUsesPhysics && g_InstanceServices.objectUsesPhysics(o)) CreatePhysicsBody();
    MarkChanged();
}

// Completes ChangeObject by moving the instance between the objects' lists. Run it once per
// change: the add does not test the flag, so a second call would add the instance again.
void CInstance::ApplyObjectChange() {
    if (oldObject && g_InstanceServices.objectRemoveInstance) g_InstanceServices.objectRemoveInstance(oldObject, this);
    oldObject = nullptr;
    if (object && g_InstanceServices.objectAddInstance) g_InstanceServices.objectAddInstance(object, this);
    m_Instflags &= ~INSTFLAG_OBJECT_CHANGE;
}

// An instance with no object, or whose object does not use physics, loses its body and gets no new
// one.
void CInstance::RebuildPhysicsBody() {
    if (physicsBody && g_InstanceServices.physicsDestroyBody) {
        g_InstanceServices.physicsDestroyBody(this);
        physicsBody = nullptr;
    }
    if (object && g_InstanceServices.objectUsesPhysics && g_InstanceServices.objectUsesPhysics(object)) CreatePhysicsBody();
}

void CInstance::CreatePhysicsBody() {
    if (g_InstanceServices.physicsCreateBody) g_InstanceServices.physicsCreateBody(this);
}
