// CInstanceSkeleton: an instance's own skeleton, animation tracks and mixes,
// skins, the frame-to-pose step (small steps advance the animation state,
// backward steps rewind it), animation events delivered as Other 59, bones
// and slots through script maps, run-time attachments, bounds and collision.
#include <bit>
#include <cmath>
#include <cstring>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/GCObjects.h"
#include "graphics/Graphics_Texture.h"
#include "instance/Instance.h"
#include "game/Event.h"
#include "game/Run_Event.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "sprite/Skeleton.h"
#include "sprite/Skeleton_Hooks.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "vm/Variable_BuiltIn.h"

using namespace skel;

// The one instance of the hook table. Its entries are null until the data structure module fills
// them at start-up, so code that can run without them tests an entry before calling it.
SkeletonDSHooks g_SkeletonDS;

namespace {
// Sub-event numbers of the Other event: 58 runs at each pose step that has an instance, 59 runs
// for user events on an animation's timeline.
constexpr int kOtherAnimationUpdate = 58;
constexpr int kOtherAnimationEvent = 59;

// Brings x into the range 0 to m, m excluded. fmod keeps the sign of x, so a negative remainder is
// lifted by m and reduced again: with m = 10, -3 gives -3 + 10 = 7 and 23 gives 3. A period of
// zero or less has nothing to wrap by and hands x back unchanged.
double WrapMod(double x, double m) {
    if (m <= 0 || (x >= 0 && x < m)) return x;
    return std::fmod(std::fmod(x, m) + m, m);
}

// The listener Build puts on the animation state. It passes on user events only, and the receiver
// is the current drawing instance rather than anything stored in the track entry, so an event that
// fires while no instance is current is dropped.
void OnTrackEvent(AnimationState*, skel::EventType type, TrackEntry* entry, const Event* ev) {
    if (type != EVENT_USER || !ev || !ev->data) return;
    CInstance* inst = Skeleton_CurrentInstance();
    if (!inst || !g_SkeletonDS.mapEvent) return;
    // A string set on the event key wins over the default string of the event's definition.
    const char* text = ev->hasString ? ev->stringValue.c_str() : ev->data->stringValue.c_str();
    const int32_t map = g_SkeletonDS.mapEvent(ev->data->name.c_str(), double(entry ? entry->trackIndex : 0),
                                              double(ev->intValue), double(ev->floatValue), text);
    // The map exists only while the handler runs: its index is published before the event, then
    // the map is destroyed and the global goes back to -1. A script that needs the values later
    // has to copy them.
    g_EventDataMap = map;
    Instance_PerformEvent(inst, inst, ev_other, kOtherAnimationEvent);
    if (g_SkeletonDS.mapDestroy) g_SkeletonDS.mapDestroy(map);
    g_EventDataMap = -1;
}

// Turns the point about (cx, cy). Both differences are taken before either coordinate is written,
// because the y row still needs the old x. With the centre at 0, 0 and a quarter turn, (1, 0)
// becomes (0, 1).
void RotatePoint(float cx, float cy, double rad, float* x, float* y) {
    const double c = std::cos(rad), s = std::sin(rad);
    const double dx = *x - cx, dy = *y - cy;
    *x = float(c * dx - s * dy + cx);
    *y = float(c * dy + s * dx + cy);
}
}  // namespace

// Pose uses this rate to turn frames into seconds. A sprite whose speed type is not 1 answers its
// own speed as it stands, which may be zero, so callers that divide must check. Type 1 or no
// sprite falls back to the game's rate, and to 30 when that is not positive.
double Skeleton_PlaybackRate(const CSprite* sprite) {
    const double fps = g_GameForm.version2 && g_GameSpeed > 0 ? g_GameSpeed : double(Run_TargetRate());
    if (sprite && sprite->m_speedType != 1) return sprite->m_playbackSpeed;
    return fps > 0 ? fps : 30;
}

// The same fallback without a sprite, for queries that know only an animation name or a track.
double Skeleton_FrameRate() {
    const double fps = g_GameForm.version2 && g_GameSpeed > 0 ? g_GameSpeed : double(Run_TargetRate());
    return fps > 0 ? fps : 30;
}

// ---- Skins ---------------------------------------------------------------

CSkeletonSkin::CSkeletonSkin(Skin* s, bool owns) : ZQObjectBase(0, VALUE_UNSET), skin(s), ownsSkin(owns ? 1 : 0) {
    Object_Register(this, OBJECT_KIND_SKELETONSKIN);
}

// A skin made by CreateCustomSkin is owned and goes with this object; a skin passed in without
// ownership is left to its owner.
CSkeletonSkin::~CSkeletonSkin() {
    if (ownsSkin) delete skin;
    skin = nullptr;
}

// ---- Life ----------------------------------------------------------------

void CInstanceSkeleton::Init(CSpriteSkeleton* sprite) {
    // Freeing first lets Init run again on an instance already in use. Without a sprite or parsed
    // data the instance stays empty: skeleton is null, and the other methods test for that.
    Free();
    lastFrame = 0;
    lastDirection = 0;
    drawCollision = false;
    dirty = false;
    angle = 0;
    if (sprite && sprite->data) Build(sprite->data);
}

// Expects an empty object, since it overwrites the pointers without deleting them; Init and
// CopyFrom both call Free first. The data is shared with the sprite and only borrowed here, while
// the skeleton, mixes, state and bounds belong to this instance.
void CInstanceSkeleton::Build(SkeletonData* d) {
    data = d;
    skeleton = new Skeleton(d);
    stateData = new AnimationStateData(d);
    state = new AnimationState(stateData);
    state->rendererObject = this;
    state->listener = OnTrackEvent;
    // A null name on track 0 selects the first animation of the data. This has to follow the
    // creation of the state, which SetAnimation requires.
    if (!d->animations.empty()) SetAnimation(nullptr, 0, true, nullptr);
    SetSkin(nullptr);
    bounds = new SkeletonBounds();
    // The version numbers of a new skeleton could match those recorded for an earlier one, so the
    // record is discarded and not compared.
    boundsValid_ = false;
    // Forces the first Pose to apply the animation even if it is asked for frame 0 at the place
    // the skeleton already has.
    dirty = true;
}

// Order matters: the custom skin is taken off while the skeleton still exists, the state goes
// before the mix data it was built on, and the run-time attachments go after the skeleton whose
// slots may point at them. The skeleton data itself is not deleted. All pointers end up null, so a
// second call does nothing.
void CInstanceSkeleton::Free() {
    ReleaseCustomSkin();
    delete state;
    state = nullptr;
    delete stateData;
    stateData = nullptr;
    delete bounds;
    bounds = nullptr;
    delete skeleton;
    skeleton = nullptr;
    // The two lists run in parallel: atlas i holds the page and region that attachment i draws
    // from.
    for (size_t i = 0; i < customAttachments.size(); ++i) {
        delete customAtlases[i];  // its page texture is borrowed: the hook leaves it
        delete customAttachments[i];
    }
    customAtlases.clear();
    customAttachments.clear();
    customCount = 0;
    currentAnimation = nullptr;
    data = nullptr;
    boundsValid_ = false;
}

// Rebuilds the source's state by name on a new skeleton and shares no slot or attachment pointers,
// because each instance deletes its own. The source must be a different object, as Free empties
// this one first.
void CInstanceSkeleton::CopyFrom(const CInstanceSkeleton& src) {
    Free();
    if (!src.data) return;
    Build(src.data);
    // Tracks are started afresh as looping ones. Unused track numbers and the empty animation,
    // which only stands for "nothing playing", are passed over.
    if (src.state)
        for (size_t t = 0; t < src.state->tracks.size(); ++t)
            if (const TrackEntry* e = src.state->tracks[t])
                if (e->animation && e->animation != AnimationState::EmptyAnimation())
                    SetAnimation(e->animation->name.c_str(), int32_t(t), true, nullptr);
    // The skin comes before the attachments: putting one on resets the slots, and SetAttachment
    // refuses to work without a skin. A custom skin is shared and counts one more wearer; a skin
    // from the data is found by name.
    if (src.customSkin) SetCustomSkin(src.customSkin);
    else if (src.skeleton && src.skeleton->skin) SetSkin(src.skeleton->skin->name.c_str());
    // Each run-time attachment is made again with its own page and region around the same texture
    // id. They must exist before the slot loop below, which looks them up by name.
    for (size_t i = 0; i < src.customAttachments.size(); ++i) {
        const RegionAttachment* a = src.customAttachments[i];
        const AtlasRegion* r = a->region;
        if (!r || !r->page) continue;
        const auto* pt = static_cast<const AtlasPageTexture*>(r->page->rendererObject);
        const float col[4] = {a->color.r, a->color.g, a->color.b, a->color.a};
        AddCustomAttachment(a->name.c_str(), r->page->name.c_str(), pt ? pt->Texture() : -1, r->width, r->height, r->u,
                            r->v, r->u2, r->v2, a->x, a->y, a->scaleX, a->scaleY, a->rotation, col, false);
    }
    if (src.skeleton && skeleton)
        for (const auto& sd : data->slots) {
            const Slot* s = src.skeleton->FindSlot(sd->name);
            if (s && s->attachment) SetAttachment(sd->name.c_str(), s->attachment->name.c_str(), false);
        }
    // Both instances were built on the same skeleton data, so the whole table of mixes can be
    // taken over as it is.
    if (src.stateData && stateData) stateData->mixes = src.stateData->mixes;
    drawCollision = src.drawCollision;
    if (skeleton && src.skeleton) {
        skeleton->x = -src.skeleton->x - 1;  // the next pose must see a change
        const Bone* root = src.skeleton->bones.empty() ? nullptr : src.skeleton->bones[0].get();
        // No instance is passed, so copying performs no animation update event. The scales come
        // from the root bone, or are 1 when there are no bones.
        Pose(nullptr, nullptr, src.lastFrame, src.skeleton->x, src.skeleton->y, root ? root->scaleX : 1,
             root ? root->scaleY : 1, src.angle);
    }
    // The jump to the source's frame is not a playing direction. If it were kept, the next Pose
    // could mistake an ordinary step for one across the end of the animation.
    lastDirection = 0;
    dirty = false;
}

// ---- Posing --------------------------------------------------------------

void CInstanceSkeleton::RotateBounds() {
    // The skeleton is posed without the instance's angle, so the polygons are computed upright and
    // then turned about the skeleton's position. The angle is negated: at 90 degrees a vertex 10
    // to the right of the position, (10, 0), moves to (0, -10).
    bounds->Update(*skeleton, true);
    if (angle == 0) return;
    const double rad = double(-angle) * 3.141592653589793 / 180.0;
    for (int32_t i = 0; i < bounds->count; ++i) {
        std::vector<float>& p = bounds->polygons[size_t(i)];
        for (size_t k = 0; k + 1 < p.size(); k += 2) RotatePoint(skeleton->x, skeleton->y, rad, &p[k], &p[k + 1]);
    }
    // Update made the box for the upright polygons. After turning them it has to be rebuilt,
    // because the box queries and the pixel scans rely on it.
    bounds->RecomputeAabb();
}

// Compares bit patterns and not float values: a NaN position then equals itself and does not force
// a recompute on each call, while 0 against -0 merely costs one extra recompute.
bool CInstanceSkeleton::BoundsCurrent() const {
    if (!boundsValid_ || boundsWorld_ != skeleton->worldVersion || boundsPose_ != skeleton->poseVersion) return false;
    const uint32_t place[3] = {std::bit_cast<uint32_t>(skeleton->x), std::bit_cast<uint32_t>(skeleton->y),
                               std::bit_cast<uint32_t>(angle)};
    return std::memcmp(place, boundsPlace_, sizeof place) == 0;
}

void CInstanceSkeleton::RefreshBounds() {
    if (!skeleton) return;
    // The transform comes first because it can raise the world version that BoundsCurrent
    // compares.
    skeleton->UpdateWorldTransform();
    if (BoundsCurrent()) return;
    RotateBounds();
    // This record must cover the same inputs that BoundsCurrent checks. Anything new that the
    // polygons depend on has to be added in both places, or stale bounds will be taken as current.
    boundsValid_ = true;
    boundsWorld_ = skeleton->worldVersion;
    boundsPose_ = skeleton->poseVersion;
    boundsPlace_[0] = std::bit_cast<uint32_t>(skeleton->x);
    boundsPlace_[1] = std::bit_cast<uint32_t>(skeleton->y);
    boundsPlace_[2] = std::bit_cast<uint32_t>(angle);
}

// Turns the change from lastFrame to frame into seconds, moves the animation state by that much,
// applies it, places the skeleton, lets the script adjust it and then refreshes the bounds.
// Answers true when a new pose was applied and false when nothing changed or there is no skeleton.
// It moves the tracks, so even a collision test that calls it is not a pure query.
bool CInstanceSkeleton::Pose(CInstance* inst, CSprite* sprite, float frame, float x, float y, float xs, float ys,
                             float ang) {
    if (!skeleton) return false;
    const double d = std::fabs(double(lastFrame) - double(frame));
    // Frames closer than 0.00001 count as the same. Changes made elsewhere that the frame and
    // placement do not show, such as SetFrame, ask for a new pose through dirty.
    const bool unchanged = d <= 1e-5 && !dirty && skeleton->x == x && skeleton->y == y && skeleton->scaleX == xs &&
                           skeleton->scaleY == ys && angle == ang;
    if (unchanged) {
        if (!inst) return false;
        // The script still gets its update event on an unchanged pose, since it may move bones
        // there at each draw; the bounds are refreshed afterwards to take that in. Calls without
        // an instance have already left.
        Instance_PerformEvent(inst, inst, ev_other, kOtherAnimationUpdate);
        if (!skeleton) return false;  // the event may have changed the sprite
        RefreshBounds();
        return false;
    }
    if (inst && !sprite) sprite = Sprite_Data(inst->i_spriteindex);
    const double rate = Skeleton_PlaybackRate(sprite);
    const TrackEntry* e0 = state->GetCurrent(0);
    // Length of the track 0 animation in frames: 2 seconds at 30 frames per second give 60. Both
    // frames are wrapped into this length before they are compared.
    const double w = e0 && e0->animation ? double(e0->animation->duration) * rate : 0;
    double A = WrapMod(frame, w), B = WrapMod(lastFrame, w);
    // Without a length there are no frames to measure a step by, so a dirty skeleton is moved on
    // by a fixed second.
    if (w == 0 && dirty) {
        state->Update(1.0f);
    } else if (d > 1e-5 && A != B) {
        int32_t dir = 0;
        // A direction is recorded only for steps shorter than half the animation; a longer one
        // could be a wrap or a jump and is stored as 0.
        if (0.5 * w > std::fabs(A - B)) dir = A > B ? 1 : -1;
        // Uses the direction of the previous step to recognise a wrap. With 60 frames, going from
        // 58 to 2 while playing forwards makes A 62, a step of +4 and not -56. Going from 1 to 59
        // while playing backwards makes B 61, a step of -2.
        if (B > A && lastDirection > 0) A += w;
        else if (A > B && lastDirection < 0) B += w;
        const double delta = rate > 0 ? (A - B) / rate : 0;
        if (delta >= 0) {
            state->Update(float(delta));
        } else {
            // Backward steps are made by hand on each track; Update is then called with zero time,
            // so it runs without moving the clocks.
            const float fd = float(delta);
            for (TrackEntry* e : state->tracks) {
                if (!e) continue;
                e->trackTime += fd;
                // The chain from the innermost entry outwards.
                std::vector<TrackEntry*> chain;
                // Collects the entries that are still fading out an older one. Each element's
                // mixingFrom is the older animation in that fade.
                for (TrackEntry* f = e; f->mixingFrom; f = f->mixingFrom) chain.push_back(f);
                for (size_t k = chain.size(); k-- > 0;) {
                    TrackEntry* from = chain[k]->mixingFrom;
                    from->trackTime = std::max(0.0f, from->trackTime + from->timeScale * fd);
                    // The fade itself runs forwards by the size of the step, so a cross-fade also
                    // finishes while the animation plays backwards.
                    chain[k]->mixTime += std::fabs(fd);
                }
                if (e->trackTime < 0) {
                    const float dur = e->animation ? e->animation->duration : 0;
                    // A looping track that falls below zero re-enters from the end: with a
                    // duration of 2, a time of -0.5 becomes 1.5. A track that does not loop stops
                    // at 0.
                    e->trackTime = e->loop && dur > 0 ? dur - std::fmod(-e->trackTime, dur) : 0;
                }
            }
            state->Update(0);
        }
        // Stored only when a step was taken, so changes too small to count add up against the old
        // value until they pass the tolerance.
        lastFrame = frame;
        lastDirection = dir;
    }
    // User events go to the instance being drawn, if any (see the listener).
    state->Apply(*skeleton);
    // Apply can run script through OnTrackEvent, and that script may have taken this skeleton
    // away.
    if (!skeleton) return false;
    skeleton->x = x;
    skeleton->y = y;
    skeleton->scaleX = xs;
    skeleton->scaleY = ys;
    angle = ang;
    // Cleared before the event and not after it, so that a SetFrame or SetAnimation made by the
    // handler leaves dirty set for the next Pose.
    dirty = false;
    if (inst) {
        Instance_PerformEvent(inst, inst, ev_other, kOtherAnimationUpdate);
        if (!skeleton) return true;
    }
    // Runs after the event so that bones moved or attachments changed by the handler are part of
    // the bounds.
    RefreshBounds();
    return true;
}

// ---- Animations and tracks -----------------------------------------------

const Animation* CInstanceSkeleton::FindAnimation(const char* name) const {
    return data && name ? data->FindAnimation(name) : nullptr;
}

// The answer tells whether track 0 now blends from its previous animation, not whether the call
// worked: a switch without a blend, and a successful call on another track, both answer false.
bool CInstanceSkeleton::SetAnimation(const char* name, int32_t track, bool loop, CInstance* inst) {
    if (!data || !state) return false;
    const Animation* anim = nullptr;
    // Only the main track has a default. A null name on another track finds nothing and changes
    // nothing.
    if (!name && track == 0) {
        if (data->animations.empty()) return false;
        anim = data->animations[0].get();
    } else {
        anim = FindAnimation(name);
    }
    if (!anim || track < 0) return false;
    const TrackEntry* cur = state->GetCurrent(track);
    // With no mix between the two animations the track is emptied first, so the new one does not
    // start from the old one. An instance with image speed 0 brings no frame steps of its own, so
    // the state gets a tiny push of 0.001 seconds.
    if (cur && cur->animation && stateData->GetMix(cur->animation, anim) == 0) {
        state->SetEmptyAnimation(track, 0);
        if (inst && inst->i_imagespeed == 0) state->Update(0.001f);
    }
    TrackEntry* e = state->SetAnimation(track, anim, loop);
    if (!e || track != 0) return false;
    currentAnimation = anim;
    // A hard switch restarts the frame count and forces a new pose. During a blend lastFrame is
    // kept, so the next Pose measures its step from the frame already shown.
    if (e->mixDuration == 0) {
        lastFrame = 0;
        dirty = true;
        return false;
    }
    return true;
}

void CInstanceSkeleton::ClearTrack(int32_t track) {
    // The sign is tested before the cast, since a negative track would turn into a huge unsigned
    // index.
    if (state && track >= 0 && size_t(track) < state->tracks.size()) state->ClearTrack(track);
}

const char* CInstanceSkeleton::GetAnimationName(int32_t track) const {
    const TrackEntry* e = state && track >= 0 ? state->GetCurrent(track) : nullptr;
    return e && e->animation ? e->animation->name.c_str() : "";
}

// Duration in seconds times the sprite's playback rate, left unrounded: 1.5 seconds at 30 give 45
// frames. An empty track gives 0.
float CInstanceSkeleton::GetAnimationFrames(CSprite* sprite, int32_t track) const {
    const TrackEntry* e = state && track >= 0 ? state->GetCurrent(track) : nullptr;
    return e && e->animation ? float(double(e->animation->duration) * Skeleton_PlaybackRate(sprite)) : 0.0f;
}

// Converts the track's time to a frame at the whole-number game rate and wraps it into the
// animation: 2.5 seconds into a 2-second animation at 60 is 150, wrapped by 120 to 30.
float CInstanceSkeleton::GetFrame(int32_t track) const {
    const double r = std::trunc(Skeleton_FrameRate());
    const TrackEntry* e = state && track >= 0 ? state->GetCurrent(track) : nullptr;
    if (r <= 0 || !e || !e->animation) return 0;
    return float(WrapMod(double(e->trackTime) * r, r * e->animation->duration));
}

// The reverse of GetFrame: at 60 frames per second, frame 130 of a 2-second animation wraps to 10
// and sets a time of about 0.167 seconds. Answers that time when it was set, or the frame passed
// in when the track has no animation.
float CInstanceSkeleton::SetFrame(int32_t track, float frame) {
    const double r = std::trunc(Skeleton_FrameRate());
    TrackEntry* e = state && track >= 0 ? state->GetCurrent(track) : nullptr;
    if (!e || !e->animation || r <= 0) return frame;
    e->trackTime = float(WrapMod(frame, double(e->animation->duration) * r) / r);
    // The frame passed to the next Pose may be the same as before, so the new time would not show
    // without this.
    dirty = true;
    return e->trackTime;
}

bool CInstanceSkeleton::IsLooping(int32_t track) const {
    const TrackEntry* e = state && track >= 0 ? state->GetCurrent(track) : nullptr;
    return e && e->loop;
}

bool CInstanceSkeleton::IsFinished(int32_t track) const {
    const TrackEntry* e = state && track >= 0 ? state->GetCurrent(track) : nullptr;
    // A looping track never counts as finished, and neither does an empty one.
    return e && !e->loop && e->animation && e->trackTime >= e->animation->duration;
}

// SetAnimation looks up this duration from the playing animation to the new one, and 0 selects its
// hard switch. An unknown name on either side is ignored without a message.
void CInstanceSkeleton::SetMix(const char* from, const char* to, float duration) {
    const Animation* a = FindAnimation(from);
    const Animation* b = FindAnimation(to);
    if (a && b && stateData) stateData->SetMix(a, b, duration);
}

float CInstanceSkeleton::GetAnimationDuration(const char* name) const {
    const Animation* a = FindAnimation(name);
    if (!a) {
        g_pConsole->Output("WARNING: Could not find animation \"%s\"\n", name ? name : "");
        return 0;
    }
    return a->duration;
}

int32_t CInstanceSkeleton::GetAnimationFrameCount(const char* name) const {
    const Animation* a = FindAnimation(name);
    if (!a) {
        g_pConsole->Output("WARNING: Could not find animation \"%s\"\n", name ? name : "");
        return 0;
    }
    // Adding a half before truncating rounds to the nearest frame: 1.25 seconds at 30 are 37.5,
    // which gives 38.
    return int32_t(std::trunc(std::trunc(Skeleton_FrameRate()) * a->duration + 0.5));
}

// Gives the frame of each key of the named event in timeline order, so an event that fires three
// times gives three entries. Each way of finding nothing has its own console warning and an empty
// result.
std::vector<float> CInstanceSkeleton::GetEventFrames(const char* anim, const char* event) const {
    std::vector<float> out;
    const Animation* a = FindAnimation(anim);
    const char* an = anim ? anim : "";
    if (!a) {
        g_pConsole->Output("WARNING: Could not find animation \"%s\"\n", an);
        return out;
    }
    if (a->timelines.empty()) {
        g_pConsole->Output("WARNING: Animation \"%s\" has no timelines\n", an);
        return out;
    }
    const Timeline* tl = a->EventTimeline();
    if (!tl) {
        g_pConsole->Output("WARNING: Could not find any events in animation \"%s\"\n", an);
        return out;
    }
    const double r = Skeleton_FrameRate();
    // Key times are in seconds: 0.5 at a rate of 60 becomes frame 30.
    for (const Event& ev : tl->events)
        if (ev.data && event && ev.data->name == event) out.push_back(float(double(ev.time) * r));
    if (out.empty())
        g_pConsole->Output("WARNING: Could not find event with name \"%s\" in animation \"%s\"\n", event ? event : "",
                           an);
    return out;
}

// ---- Skins ---------------------------------------------------------------

void CInstanceSkeleton::ReleaseCustomSkin() {
    // The wear count is the number of instances wearing the skin. The last one to take it off
    // removes the collector root, after which only script references keep the object alive. The
    // skeleton is left without a skin until the caller sets another.
    if (!customSkin) return;
    if (skeleton) skeleton->skin = nullptr;
    if (--customSkin->wearCount == 0) GC_RemoveRoot(customSkin);
    customSkin = nullptr;
}

void CInstanceSkeleton::SetSkin(const char* name) {
    if (!skeleton) return;
    // Taking a custom skin off first clears the skeleton's skin, so the name test below cannot
    // mistake a custom skin for a data skin of the same name.
    if (customSkin) ReleaseCustomSkin();
    if (!name) {
        if (!data->defaultSkin || data->defaultSkin->name.empty()) return;
        name = data->defaultSkin->name.c_str();
    }
    // Asking for the skin already worn returns early, which keeps the attachments a script has put
    // on the slots.
    if (skeleton->skin && skeleton->skin->name == name) return;
    if (!skeleton->SetSkinByName(name)) return;
    // The slots still hold attachments of the old skin; going back to the setup pose fetches them
    // from the new one.
    skeleton->SetSlotsToSetupPose();
}

void CInstanceSkeleton::SetCustomSkin(CSkeletonSkin* s) {
    // Setting the skin that is already worn does nothing, so one instance is not counted twice.
    if (!skeleton || !s || skeleton->skin == s->skin) return;
    ReleaseCustomSkin();
    // The first wearer makes the skin a collector root, because the script may drop its own
    // reference while instances still draw with it.
    if (s->wearCount++ == 0) GC_AddRoot(s);
    customSkin = s;
    skeleton->skin = s->skin;
    skeleton->SetSlotsToSetupPose();
}

const char* CInstanceSkeleton::GetSkinName() const {
    return skeleton && skeleton->skin ? skeleton->skin->name.c_str() : "";
}

// Merges the named skins into a new one. Names not in the data are reported and skipped, so the
// result may be empty but is not null. The returned object owns the merged skin, and nobody wears
// it yet.
CSkeletonSkin* CInstanceSkeleton::CreateCustomSkin(const char* name, const std::vector<std::string>& names) const {
    auto* skin = new Skin(name ? name : "");
    for (const std::string& n : names) {
        const Skin* s = data ? data->FindSkin(n) : nullptr;
        if (!s) {
            g_pConsole->Output("Skin %s not found in skeleton\n", n.c_str());
            continue;
        }
        skin->AddSkin(*s);
    }
    return new CSkeletonSkin(skin, true);
}

// ---- Attachments -----------------------------------------------------------

void CInstanceSkeleton::SetAttachment(const char* slotName, const char* att, bool customOnly) {
    // Searches the worn skin, then the data's other skins, then the run-time attachments, and
    // takes the first match; customOnly goes straight to the last group. A name found nowhere
    // leaves the slot as it was.
    if (!skeleton) {
        g_pConsole->Output("Skeleton instance invalid - attempting to set attachment \"%s\" on slot \"%s\"\n",
                           att ? att : "", slotName ? slotName : "");
        return;
    }
    if (!skeleton->skin) {
        g_pConsole->Output("Skeleton instance has no skin set so cannot set attachment \"%s\" on slot \"%s\"\n",
                           att ? att : "", slotName ? slotName : "");
        return;
    }
    Slot* slot = slotName ? skeleton->FindSlot(slotName) : nullptr;
    if (!slot) return;
    // Attachments decide which bounding polygons exist, so the pose version has to move or
    // RefreshBounds would keep the old ones.
    skeleton->PoseChanged();
    // A null attachment name empties the slot.
    if (!att) {
        slot->attachment = nullptr;
        return;
    }
    if (!customOnly) {
        // Skins file their attachments by slot index as well as name, so the same name can mean
        // another attachment on another slot. Run-time attachments go by name alone and fit any
        // slot.
        const int32_t idx = slot->data ? slot->data->index : -1;
        if (Attachment* a = skeleton->skin->GetAttachment(idx, att)) {
            slot->attachment = a;
            return;
        }
        for (auto& s : data->skins)
            if (s.get() != skeleton->skin)
                if (Attachment* a = s->GetAttachment(idx, att)) {
                    slot->attachment = a;
                    return;
                }
    }
    for (RegionAttachment* a : customAttachments)
        if (a->name == att) {
            slot->attachment = a;
            return;
        }
}

const char* CInstanceSkeleton::GetAttachment(const char* slotName) const {
    const Slot* slot = skeleton && slotName ? skeleton->FindSlot(slotName) : nullptr;
    return slot && slot->attachment ? slot->attachment->name.c_str() : "";
}

const char* CInstanceSkeleton::AttachmentExists(const char* slotName, const char* att, bool customOnly) const {
    // On success the caller's own pointer is returned, not a stored name, so it lives only as long
    // as the argument. The data's skins are searched whether worn or not.
    if (!att) return nullptr;
    if (!customOnly && data && skeleton) {
        const Slot* slot = slotName ? skeleton->FindSlot(slotName) : nullptr;
        const int32_t idx = slot ? slot->data->index : -1;
        for (auto& s : data->skins)
            if (s->GetAttachment(idx, att)) return att;
    }
    for (const RegionAttachment* a : customAttachments)
        if (a->name == att) return att;
    return nullptr;
}

void CInstanceSkeleton::AddCustomAttachment(const char* name, const char* pageName, int32_t textureId, int32_t width,
                                            int32_t height, float left, float top, float right, float bottom,
                                            float x, float y, float xs, float ys, float rotation,
                                            const float colour[4], bool replace) {
    // Wraps the texture in an atlas of one page and one region, the same form a loaded attachment
    // has. Both lists then gain an entry at the same index, or have that entry swapped when
    // replacing.
    const std::string n = name ? name : "";
    int32_t at = -1;
    for (size_t i = 0; i < customAttachments.size(); ++i)
        if (customAttachments[i]->name == n) {
            if (!replace) {
                // Raised before anything is allocated, so a refused name leaves the instance
                // untouched.
                Error_Raise("Custom attachment with name '%s' already exists", n.c_str());
                return;
            }
            at = int32_t(i);
            break;
        }
    TextureTableEntry* tex = textureId >= 0 ? GR_Texture_Get(textureId, false, false, false, true) : nullptr;
    auto* page = new AtlasPage();
    page->name = pageName ? pageName : "";
    // The page takes the size of the whole texture when the id is known, otherwise the size of the
    // region itself.
    page->width = tex ? tex->texWidth : width;
    page->height = tex ? tex->texHeight : height;
    auto* pt = new AtlasPageTexture();
    pt->textureId = textureId;
    // The texture belongs to the sprite or atlas it came from, so it must survive this attachment.
    pt->borrowed = 1;
    page->rendererObject = pt;
    auto* region = new AtlasRegion();
    region->name = n;
    region->width = region->originalWidth = width;
    region->height = region->originalHeight = height;
    region->u = left, region->v = top, region->u2 = right, region->v2 = bottom;
    Atlas* atlas = Atlas::CreateSingle(page, region);
    auto* a = new RegionAttachment();
    a->name = n;
    a->path = n;
    a->region = region;
    a->x = x, a->y = y, a->scaleX = xs, a->scaleY = ys, a->rotation = rotation;
    a->width = float(width), a->height = float(height);
    a->color = Color{colour[0], colour[1], colour[2], colour[3]};
    // Derives the corner offsets from the position, scale, rotation and size, so it has to come
    // after all of them are set.
    a->UpdateOffset();
    if (at >= 0) {
        RegionAttachment* old = customAttachments[size_t(at)];
        if (skeleton) {
            // Slots showing the old attachment are moved to the new one before the old one is
            // deleted.
            for (auto& s : skeleton->slots)
                if (s->attachment == old) s->attachment = a;
            skeleton->PoseChanged();
        }
        delete static_cast<AtlasPageTexture*>(customAtlases[size_t(at)]->pages[0]->rendererObject);
        // Cleared so that deleting the atlas cannot reach the page texture record just freed.
        customAtlases[size_t(at)]->pages[0]->rendererObject = nullptr;
        delete customAtlases[size_t(at)];
        delete old;
        customAtlases[size_t(at)] = atlas;
        customAttachments[size_t(at)] = a;
        return;
    }
    customAtlases.push_back(atlas);
    customAttachments.push_back(a);
    customCount = int32_t(customAttachments.size());
}

void CInstanceSkeleton::AddAttachmentFromSprite(const char* name, CSprite* sprite, int32_t frame, uint32_t colour,
                                                bool replace, float xorigin, float yorigin, float xs, float ys,
                                                float rotation, float alpha) {
    // Only bitmap sprites with frame entries have a texture page region to borrow.
    if (!sprite || !sprite->m_frameEntries || sprite->m_frameCount <= 0 || sprite->m_type != SPRITE_BITMAP) {
        g_pConsole->Output("ERROR: Sprite '%s' is not valid for use as an attachment\n",
                           sprite && sprite->m_name ? sprite->m_name : "");
        return;
    }
    // Frame numbers past the end wrap round: frame 7 of a 4-frame sprite is frame 3.
    const TPageEntry* e = sprite->m_frameEntries[frame % sprite->m_frameCount];
    TextureTableEntry* tex = e ? GR_Texture_Get(e->texture, false, false, false, true) : nullptr;
    if (!e || !tex) {
        g_pConsole->Output("ERROR: Sprite '%s' is not valid for use as an attachment\n",
                           sprite->m_name ? sprite->m_name : "");
        return;
    }
    // Only a warning: a trimmed frame is still added, but with the trimmed size.
    if (e->width != e->untrimmedWidth || e->height != e->untrimmedHeight)
        g_pConsole->Output("WARNING: Sprite '%s' is cropped, sprites used by Spine must be uncropped\n",
                           sprite->m_name ? sprite->m_name : "");
    // Multiplying by the inverse texture size turns page pixels into texture coordinates: x = 64
    // on a page 256 wide gives 0.25.
    const float tw = tex->invTexWidth, th = tex->invTexHeight;
    // Red is in the lowest byte of the colour, so 0x0000ff becomes 1, 0, 0. Alpha comes from its
    // own argument.
    const float col[4] = {float(colour & 0xff) / 255, float((colour >> 8) & 0xff) / 255,
                          float((colour >> 16) & 0xff) / 255, alpha};
    AddCustomAttachment(name, sprite->m_name, e->texture, e->width, e->height, e->x * tw, e->y * th,
                        (e->x + e->width) * tw, (e->y + e->height) * th, xorigin - e->xOffset, yorigin - e->yOffset,
                        xs, ys, rotation, col, replace);
}

bool CInstanceSkeleton::DestroyCustomAttachment(const char* name) {
    // A null name matches nothing and answers false. The loop ends at the first match, since
    // erasing shifts the indices that follow.
    for (size_t i = 0; i < customAttachments.size(); ++i) {
        if (!name || customAttachments[i]->name != name) continue;
        RegionAttachment* a = customAttachments[i];
        if (skeleton) {
            // Slots showing the attachment are emptied before it is deleted, and the pose version
            // moves so that the bounds follow.
            for (auto& s : skeleton->slots)
                if (s->attachment == a) s->attachment = nullptr;
            skeleton->PoseChanged();
        }
        delete static_cast<AtlasPageTexture*>(customAtlases[i]->pages[0]->rendererObject);
        customAtlases[i]->pages[0]->rendererObject = nullptr;
        delete customAtlases[i];
        delete a;
        customAtlases.erase(customAtlases.begin() + long(i));
        customAttachments.erase(customAttachments.begin() + long(i));
        customCount = int32_t(customAttachments.size());
        return true;
    }
    return false;
}

// ---- Slots -----------------------------------------------------------------

void CInstanceSkeleton::SetSlotColour(const char* name, uint32_t colour) {
    // Alpha is left alone; SetSlotAlpha sets it. Colour has no part in the bounds, so the pose
    // version does not have to move.
    Slot* s = skeleton && name ? skeleton->FindSlot(name) : nullptr;
    if (!s) return;
    s->color.r = float(colour & 0xff) / 255;
    s->color.g = float((colour >> 8) & 0xff) / 255;
    s->color.b = float((colour >> 16) & 0xff) / 255;
}

void CInstanceSkeleton::SetSlotAlpha(const char* name, float alpha) {
    Slot* s = skeleton && name ? skeleton->FindSlot(name) : nullptr;
    if (s) s->color.a = alpha;
}

uint32_t CInstanceSkeleton::GetSlotColour(const char* name) const {
    const Slot* s = skeleton && name ? skeleton->FindSlot(name) : nullptr;
    // An unknown slot reads as opaque white, the tint that changes nothing.
    if (!s) return 0xffffffffu;
    // Clamps to 0 to 1 and truncates: 0.5 gives 127. The top byte of the result is always 0xff, as
    // alpha is read through GetSlotAlpha.
    auto byte = [](float v) { return uint32_t(std::min(1.0f, std::max(0.0f, v)) * 255); };
    return byte(s->color.r) | (byte(s->color.g) << 8) | (byte(s->color.b) << 16) | 0xff000000u;
}

float CInstanceSkeleton::GetSlotAlpha(const char* name) const {
    const Slot* s = skeleton && name ? skeleton->FindSlot(name) : nullptr;
    return s ? s->color.a : 1.0f;
}

void CInstanceSkeleton::ListSlotsState(int32_t list) const {
    // Adds one map per slot to the end of the list, without clearing it. The list stores each
    // map's index as a plain number.
    if (!skeleton || !g_SkeletonDS.mapFromTexts || !g_SkeletonDS.listAddReal) return;
    for (const auto& s : skeleton->slots) {
        if (!s->data) continue;
        const char* keys[3] = {"name", "bone", "attachment"};
        const char* texts[3] = {s->data->name.c_str(), s->bone->data->name.c_str(),
                                s->attachment ? s->attachment->name.c_str() : "(none)"};
        g_SkeletonDS.listAddReal(list, double(g_SkeletonDS.mapFromTexts(3, keys, texts)));
    }
}

// ---- Bones -----------------------------------------------------------------

namespace {
// Holds the data structure lock for a scope, so that each early return in the bone functions gives
// it back.
struct DSGuard {
    DSGuard() {
        if (g_SkeletonDS.lock) g_SkeletonDS.lock();
    }
    ~DSGuard() {
        if (g_SkeletonDS.unlock) g_SkeletonDS.unlock();
    }
};
// Also proves that the hook table has been filled: the map calls that follow it are made without
// testing their entries.
bool MapUsable(int32_t map) { return g_SkeletonDS.mapExists && g_SkeletonDS.mapExists(map); }
}  // namespace

bool CInstanceSkeleton::GetBoneData(const char* name, int32_t map) const {
    // Reports the bone's setup values from the shared data; GetBoneState reports its current pose.
    // A root bone gets an empty parent name here.
    Bone* b = skeleton && name ? skeleton->FindBone(name) : nullptr;
    if (!b) return false;
    DSGuard guard;
    if (!MapUsable(map)) return false;
    const BoneData& d = *b->data;
    g_SkeletonDS.mapClear(map);
    g_SkeletonDS.mapSetReal(map, "length", d.length);
    g_SkeletonDS.mapSetReal(map, "x", d.x);
    g_SkeletonDS.mapSetReal(map, "y", d.y);
    g_SkeletonDS.mapSetReal(map, "angle", d.rotation);
    g_SkeletonDS.mapSetReal(map, "xscale", d.scaleX);
    g_SkeletonDS.mapSetReal(map, "yscale", d.scaleY);
    g_SkeletonDS.mapSetString(map, "parent", d.parent ? d.parent->name.c_str() : "");
    return true;
}

bool CInstanceSkeleton::SetBoneData(const char* name, int32_t map) {
    Bone* b = skeleton && name ? skeleton->FindBone(name) : nullptr;
    if (!b) return false;
    DSGuard guard;
    if (!MapUsable(map)) return false;
    // Writes to the skeleton data itself, so the change reaches each instance built on that data
    // and not only this one. Keys missing from the map keep their values.
    auto* d = const_cast<BoneData*>(b->data);
    double v;
    if (g_SkeletonDS.mapGetReal(map, "length", &v)) d->length = float(v);
    if (g_SkeletonDS.mapGetReal(map, "x", &v)) d->x = float(v);
    if (g_SkeletonDS.mapGetReal(map, "y", &v)) d->y = float(v);
    if (g_SkeletonDS.mapGetReal(map, "angle", &v)) d->rotation = float(v);
    if (g_SkeletonDS.mapGetReal(map, "xscale", &v)) d->scaleX = float(v);
    if (g_SkeletonDS.mapGetReal(map, "yscale", &v)) d->scaleY = float(v);
    return true;
}

bool CInstanceSkeleton::GetBoneState(CInstance* inst, const char* name, int32_t map) const {
    Bone* b = skeleton && name ? skeleton->FindBone(name) : nullptr;
    if (!b) return false;
    DSGuard guard;
    if (!MapUsable(map)) return false;
    const float a = inst ? inst->i_imageangle : 0;
    // Bone world positions do not include the instance's angle, so they are turned about the
    // skeleton's position with the same negated angle as the bounds. At 90 degrees a bone 10 to
    // the right is reported as 10 less in worldY.
    const double r = double(a) * 3.141592653589793 / -180.0;
    const double sx = skeleton->x, sy = skeleton->y, wx = b->WorldX(), wy = b->WorldY();
    g_SkeletonDS.mapClear(map);
    g_SkeletonDS.mapSetReal(map, "x", b->x);
    g_SkeletonDS.mapSetReal(map, "y", b->y);
    g_SkeletonDS.mapSetReal(map, "angle", b->rotation);
    g_SkeletonDS.mapSetReal(map, "xscale", b->scaleX);
    g_SkeletonDS.mapSetReal(map, "yscale", b->scaleY);
    g_SkeletonDS.mapSetReal(map, "worldX", std::cos(r) * (wx - sx) - std::sin(r) * (wy - sy) + sx);
    g_SkeletonDS.mapSetReal(map, "worldY", sy + std::cos(r) * (wy - sy) + std::sin(r) * (wx - sx));
    g_SkeletonDS.mapSetReal(map, "worldAngleX", b->WorldRotationX() - a);
    g_SkeletonDS.mapSetReal(map, "worldAngleY", b->WorldRotationY() - a);
    g_SkeletonDS.mapSetReal(map, "worldScaleX", b->WorldScaleX());
    g_SkeletonDS.mapSetReal(map, "worldScaleY", b->WorldScaleY());
    // The rotation the last world transform was made from, constraints included.
    g_SkeletonDS.mapSetReal(map, "appliedAngle", b->arotation);
    // Unlike in GetBoneData, a root bone gets no parent key at all.
    if (b->parent) g_SkeletonDS.mapSetString(map, "parent", b->parent->data->name.c_str());
    return true;
}

bool CInstanceSkeleton::SetBoneState(CInstance* inst, const char* name, int32_t map) {
    Bone* b = skeleton && name ? skeleton->FindBone(name) : nullptr;
    if (!b) return false;
    DSGuard guard;
    if (!MapUsable(map)) return false;
    // Marks the pose as changed so that the next RefreshBounds works from the new bone values.
    skeleton->PoseChanged();
    double v;
    if (g_SkeletonDS.mapGetReal(map, "angle", &v)) b->rotation = float(v);
    if (g_SkeletonDS.mapGetReal(map, "xscale", &v)) b->scaleX = float(v);
    if (g_SkeletonDS.mapGetReal(map, "yscale", &v)) b->scaleY = float(v);
    const float a = inst ? inst->i_imageangle : 0;
    // The world position is still the one from the last transform; the rotation and scale written
    // above do not show in it yet.
    const double sx = skeleton->x, sy = skeleton->y, wx = b->WorldX(), wy = b->WorldY();
    const double r = double(a) * 3.141592653589793 / -180.0;
    // Starts from where the bone stands with the instance's angle applied, so a missing worldX or
    // worldY key means no move along that axis.
    double X = std::cos(r) * (wx - sx) - std::sin(r) * (wy - sy) + sx;
    double Y = sy + std::cos(r) * (wy - sy) + std::sin(r) * (wx - sx);
    if (g_SkeletonDS.mapGetReal(map, "worldX", &v)) X = v;
    if (g_SkeletonDS.mapGetReal(map, "worldY", &v)) Y = v;
    // The opposite angle takes the wanted position back to the upright skeleton. At 90 degrees, a
    // point 10 above the position (y less 10) becomes 10 to the right of it.
    const double q = double(a) * 3.141592653589793 / 180.0;
    const double w = std::cos(q) * (X - sx) - std::sin(q) * (Y - sy) + sx;
    const double t = std::cos(q) * (Y - sy) + std::sin(q) * (X - sx) + sy;
    // A map straight from GetBoneState returns the same world position apart from rounding, so
    // within 0.01 the bone counts as not moved and the local x and y keys apply. A real change of
    // world position wins, and those keys are then ignored.
    if (std::fabs(w - wx) < 0.01 && std::fabs(t - wy) < 0.01) {
        if (g_SkeletonDS.mapGetReal(map, "x", &v)) b->x = float(v);
        if (g_SkeletonDS.mapGetReal(map, "y", &v)) b->y = float(v);
    } else {
        float lx, ly;
        b->WorldToParentLocal(float(w), float(t), &lx, &ly);
        b->x = lx;
        b->y = ly;
    }
    return true;
}

// ---- Bounds and collision ----------------------------------------------------

bool CInstanceSkeleton::GetBoundingBox(float box[4], float frame, float x, float y, float xs, float ys, float ang) {
    // The current instance only supplies the sprite for the playback rate. It is not passed to
    // Pose, so measuring performs no update event. The box is left unwritten when there are no
    // bounds.
    CInstance* cur = Skeleton_CurrentInstance();
    CSprite* sprite = cur ? Sprite_Data(cur->i_spriteindex) : nullptr;
    Pose(nullptr, sprite, frame, x, y, xs, ys, ang);
    if (!bounds || bounds->count < 1) return false;
    box[0] = bounds->minX, box[1] = bounds->minY, box[2] = bounds->maxX, box[3] = bounds->maxY;
    return true;
}

bool CInstanceSkeleton::GetMinMax(float* minX, float* minY, float* maxX, float* maxY) {
    if (!skeleton) return false;
    // Takes no frame or position: it measures the pose as it stands, including bone changes made
    // since the last Pose.
    RefreshBounds();
    if (bounds->count < 1) return false;
    *minX = bounds->minX, *minY = bounds->minY, *maxX = bounds->maxX, *maxY = bounds->maxY;
    return true;
}

int32_t CInstanceSkeleton::GetNumBounds() {
    if (!skeleton) return 0;
    RefreshBounds();
    return bounds->count;
}

bool CInstanceSkeleton::GetBounds(int32_t index, std::string* name, int32_t* points, std::vector<float>* out) {
    if (!skeleton) return false;
    RefreshBounds();
    if (index < 0 || index >= bounds->count) return false;
    *name = bounds->boundingBoxes[size_t(index)]->name;
    const std::vector<float>& p = bounds->polygons[size_t(index)];
    *points = int32_t(p.size() / 2);
    // The polygon is optional; a caller may want only the name and the point count, which is half
    // the number of floats.
    if (out) *out = p;
    return true;
}

bool CInstanceSkeleton::CollidePoint(float frame, float x, float y, float xs, float ys, float ang, float px, float py) {
    // Leaves the skeleton posed at the tested place, so a later draw or test somewhere else has to
    // pose it again.
    Pose(nullptr, nullptr, frame, x, y, xs, ys, ang);
    return bounds && bounds->ContainsPoint(px, py);
}

bool CInstanceSkeleton::CollideLine(float frame, float x, float y, float xs, float ys, float ang, float x1, float y1,
                                    float x2, float y2) {
    Pose(nullptr, nullptr, frame, x, y, xs, ys, ang);
    return bounds && bounds->IntersectsSegment(x1, y1, x2, y2);
}

bool CInstanceSkeleton::CollideRect(float frame, float x, float y, float xs, float ys, float ang, float x1, float y1,
                                    float x2, float y2) {
    Pose(nullptr, nullptr, frame, x, y, xs, ys, ang);
    if (!bounds || bounds->count < 1) return false;
    // Tests one diagonal and the four sides, so a polygon that cuts through the rectangle is found
    // here.
    if (bounds->IntersectsSegment(x1, y1, x2, y2) || bounds->IntersectsSegment(x1, y1, x2, y1) ||
        bounds->IntersectsSegment(x2, y1, x2, y2) || bounds->IntersectsSegment(x2, y2, x1, y2) ||
        bounds->IntersectsSegment(x1, y2, x1, y1))
        return true;
    // Containment: a skeleton wholly inside the rectangle (a polygon vertex
    // inside it) or a rectangle wholly inside a polygon (a corner inside).
    const float l = std::min(x1, x2), r = std::max(x1, x2), t = std::min(y1, y2), b = std::max(y1, y2);
    // Nothing crosses the border at this point, so a polygon lies wholly inside or wholly outside
    // and its first vertex decides. The same reasoning lets one corner stand for the whole
    // rectangle below.
    for (int32_t i = 0; i < bounds->count; ++i) {
        const std::vector<float>& p = bounds->polygons[size_t(i)];
        if (p.size() >= 2 && p[0] >= l && p[0] <= r && p[1] >= t && p[1] <= b) return true;
    }
    return bounds->ContainsPoint(x1, y1);
}

bool CInstanceSkeleton::CollideEllipse(float frame, float x, float y, float xs, float ys, float ang, float x1,
                                       float y1, float x2, float y2) {
    Pose(nullptr, nullptr, frame, x, y, xs, ys, ang);
    if (!bounds || bounds->count < 1) return false;
    const double cx = (double(x1) + x2) / 2, cy = (double(y1) + y2) / 2;
    const double hx = (double(x2) - x1) / 2, hy = (double(y2) - y1) / 2;
    // Written as a negated test so that NaN sizes fail too. The corners must be in ascending
    // order.
    if (!(hx > 0) || !(hy > 0)) return false;
    const double l = std::max(bounds->minX, x1), r = std::min(bounds->maxX, x2);
    const double t = std::max(bounds->minY, y1), b = std::min(bounds->maxY, y2);
    if (!(l <= r) || !(t <= b) || r - l > 1e6 || b - t > 1e6) return false;
    for (int64_t i = int64_t(std::trunc(l)); i <= int64_t(std::trunc(r)); ++i)
        for (int64_t j = int64_t(std::trunc(t)); j <= int64_t(std::trunc(b)); ++j) {
            // Scales the ellipse to a unit circle: in a rectangle from 0, 0 to 20, 10 the pixel
            // (15, 5) gives 0.5 and 0, and 0.25 is within 1. The costlier polygon test runs only
            // for pixels inside the ellipse.
            const double dx = (double(i) - cx) / hx, dy = (double(j) - cy) / hy;
            if (dx * dx + dy * dy <= 1 && bounds->ContainsPoint(float(i), float(j))) return true;
        }
    return false;
}

bool CInstanceSkeleton::CollideSkeleton(float frame, float x, float y, float xs, float ys, float ang,
                                        CInstanceSkeleton* other, float oframe, float ox, float oy, float oxs,
                                        float oys, float oangle) {
    if (!other) return false;
    // Both skeletons are posed before any comparison, each with its own frame and placement.
    Pose(nullptr, nullptr, frame, x, y, xs, ys, ang);
    other->Pose(nullptr, nullptr, oframe, ox, oy, oxs, oys, oangle);
    if (!bounds || !other->bounds) return false;
    for (int32_t i = 0; i < other->bounds->count; ++i) {
        const std::vector<float>& p = other->bounds->polygons[size_t(i)];
        const size_t n = p.size() / 2;
        if (n < 1) continue;
        for (size_t k = 0; k < n; ++k) {
            // The index wraps so that the last vertex joins the first: with 4 vertices, edge 3
            // runs from vertex 3 to vertex 0.
            const size_t j = (k + 1) % n;
            if (bounds->IntersectsSegment(p[2 * k], p[2 * k + 1], p[2 * j], p[2 * j + 1])) return true;
        }
    }
    // Containment either way: a vertex of one inside the other.
    for (int32_t i = 0; i < other->bounds->count; ++i) {
        const std::vector<float>& p = other->bounds->polygons[size_t(i)];
        if (p.size() >= 2 && bounds->ContainsPoint(p[0], p[1])) return true;
    }
    for (int32_t i = 0; i < bounds->count; ++i) {
        const std::vector<float>& p = bounds->polygons[size_t(i)];
        if (p.size() >= 2 && other->bounds->ContainsPoint(p[0], p[1])) return true;
    }
    return false;
}

bool CInstanceSkeleton::CollideMask(const CSprite* other, const float otherBox[4], int32_t otherFrame, float frame,
                                    float x, float y, float xs, float ys, float ang, float ox, float oy, float oxs,
                                    float oys, float oangle) {
    if (!other || other->m_frameCount <= 0 || !otherBox) return false;
    Pose(nullptr, nullptr, frame, x, y, xs, ys, ang);
    if (!bounds || bounds->count < 1) return false;
    const uint8_t* mask = other->GetFrameMask(otherFrame);
    const double l = std::max(bounds->minX, otherBox[0]), r = std::min(bounds->maxX, otherBox[2]);
    const double t = std::max(bounds->minY, otherBox[1]), b = std::min(bounds->maxY, otherBox[3]);
    // NaN and empty overlaps fail here; a runaway scale cannot make the scan
    // endless.
    if (!(l <= r) || !(t <= b) || r - l > 1e6 || b - t > 1e6 || !(oxs != 0) || !(oys != 0)) return false;
    // The negated angle in radians, the same sense of rotation the bounds use.
    const float rad = oangle * (-3.1415927f / 180.0f);
    const float c = std::cos(rad), s = std::sin(rad);
    const float originX = float(other->m_originX), originY = float(other->m_originY);
    for (int64_t i = int64_t(std::trunc(l)); i <= int64_t(std::trunc(r)); ++i) {
        const float dx = float(i) - ox;
        for (int64_t j = int64_t(std::trunc(t)); j <= int64_t(std::trunc(b)); ++j) {
            const float dy = float(j) - oy;
            // Undoes the drawing of the other sprite: turns the offset back, divides by the scale
            // and adds the origin. With origin 8, scale 2 and no angle, a pixel 10 to the right of
            // the position is sprite column 13. Zero scales were refused above because of this
            // division.
            const float fx = originX + (c * dx + s * dy) / oxs, fy = originY + (c * dy - s * dx) / oys;
            // Values between -1 and 0 truncate to pixel 0, hence the lower limit of -1. NaN fails
            // these comparisons, and the upper limits keep the mask lookup within the sprite's
            // size.
            if (!(fx > -1 && fx < float(other->m_width)) || !(fy > -1 && fy < float(other->m_height))) continue;
            const int mx = int(std::trunc(fx)), my = int(std::trunc(fy));
            if (mx < 0 || my < 0) continue;
            // The mask bit is checked first, so the polygon test runs only for solid pixels.
            if (other->TestMaskBit(mask, mx, my) && bounds->ContainsPoint(float(i), float(j))) return true;
        }
    }
    return false;
}
