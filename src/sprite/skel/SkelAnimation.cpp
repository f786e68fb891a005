// Timelines, mixes and the animation state's tracks (see SkelAnimation.h).
#include "sprite/skel/SkelAnimation.h"

#include <algorithm>
#include <cmath>

namespace skel {

namespace {
// Valid track indices run from 0 to 999. SetAnimation grows the track list up to the index it is
// given, so this also bounds that list.
constexpr int32_t kMaxTracks = 1000;

float Lerp(float a, float b, float t) { return a + (b - a) * t; }

// Shortest signed way from one angle to another, in (-180, 180].
float AngleDelta(float from, float to) {
    // fmod keeps the sign of the difference and leaves it between -360 and 360, so one wrap is
    // enough. From 170 to -170 gives -340, which becomes 20.
    float d = std::fmod(to - from, 360.0f);
    if (d > 180) d -= 360;
    else if (d <= -180) d += 360;
    return d;
}
// Timelines whose values blend (the others switch).
bool Blended(TimelineKind k) {
    // Depends on the declaration order of TimelineKind: a kind inserted inside either range counts
    // as blended, and FinishLoading and FadeToSetup then treat it so.
    return k <= TIMELINE_COLOR || (k >= TIMELINE_TWO_COLOR && k <= TIMELINE_PATH_MIX);
}

// A key's value that does not blend: the key's own.
float KeyValue(const Timeline& tl, int32_t key, int32_t j) { return tl.values[size_t(key * tl.Stride() + j)]; }
}  // namespace

// Turns the fraction of time passed between two keys into the fraction of the value change.
// Stepped gives 0, which holds the earlier key until the next one is reached.
float Curve::Apply(float p) const {
    if (type == CURVE_STEPPED) return 0;
    if (type != CURVE_BEZIER) return p;
    // x(s) is monotonic for control x in 0..1: bisect for s, then y(s).
    auto bez = [](float c1, float c2, float s) {
        const float r = 1 - s;
        return 3 * r * r * s * c1 + 3 * r * s * s * c2 + s * s * s;
    };
    float lo = 0, hi = 1, s = p;
    // 24 halvings narrow s to about 6e-8, close to what a float can resolve near 1.
    for (int i = 0; i < 24; ++i) {
        s = (lo + hi) * 0.5f;
        if (bez(cx1, cx2, s) < p) lo = s;
        else hi = s;
    }
    return bez(cy1, cy2, (lo + hi) * 0.5f);
}

// Number of floats per key in the flat values array, where component j of a key sits at key *
// stride + j. Kinds that fall to the default have no floats to read through ValueAt.
int32_t Timeline::Stride() const {
    switch (kind) {
    case TIMELINE_ROTATE: return 1;
    case TIMELINE_TRANSLATE:
    case TIMELINE_SCALE:
    case TIMELINE_SHEAR: return 2;
    case TIMELINE_COLOR: return 4;
    case TIMELINE_TWO_COLOR: return 7;
    case TIMELINE_DEFORM: return deformStride;
    case TIMELINE_IK: return 5;
    case TIMELINE_TRANSFORM: return 4;
    case TIMELINE_PATH_POSITION:
    case TIMELINE_PATH_SPACING: return 1;
    case TIMELINE_PATH_MIX: return 2;
    default: return 0;
    }
}

// Index of the last key at or before t, or -1 before the first key. With keys at 0, 0.5 and 1, t =
// 0.5 gives 1. Times must be ascending; of several equal times the last key wins.
int32_t Timeline::KeyAt(float t) const {
    return int32_t(std::upper_bound(times.begin(), times.end(), t) - times.begin()) - 1;
}

// Component j at time t, where key is a non-negative result of KeyAt for the same t. Linear keys
// of 10 at time 1 and 20 at time 3 give p = 0.25 and 12.5 at t = 1.5. The last key's value holds
// from then on.
float Timeline::ValueAt(float t, int32_t key, int32_t j) const {
    const int32_t stride = Stride();
    const float v0 = values[size_t(key * stride + j)];
    if (size_t(key + 1) >= times.size()) return v0;
    const float t0 = times[size_t(key)], t1 = times[size_t(key + 1)];
    // Two keys at the same time would divide by zero, so the later one is taken.
    const float p = t1 > t0 ? (t - t0) / (t1 - t0) : 1.0f;
    return Lerp(v0, values[size_t((key + 1) * stride + j)], curves[size_t(key)].Apply(p));
}

// Builds the sorted list that Keys searches, so it must run again whenever timelines change. Each
// entry has the kind in the high 32 bits and the target in the low 32; the unsigned cast stops a
// negative target from spilling into the kind.
void Animation::FinishLoading() {
    keyed.clear();
    for (const Timeline& tl : timelines)
        if (Blended(tl.kind)) keyed.push_back((int64_t(tl.kind) << 32) | uint32_t(tl.target));
    std::sort(keyed.begin(), keyed.end());
}

bool Animation::Keys(TimelineKind kind, int32_t target) const {
    return std::binary_search(keyed.begin(), keyed.end(), (int64_t(kind) << 32) | uint32_t(target));
}

// Moves the skeleton's current pose towards this animation's pose at t by alpha, where 1 replaces
// it. Because it starts from whatever the pose holds, the order of successive calls matters.
void Animation::Apply(Skeleton& sk, float t, float alpha, bool attachmentsAndOrder) const {
    sk.PoseChanged();
    for (const Timeline& tl : timelines) {
        const int32_t k = tl.KeyAt(t);
        // A timeline whose first key is still ahead leaves its target as it was.
        if (k < 0) continue;
        switch (tl.kind) {
        case TIMELINE_ROTATE: {
            Bone& b = *sk.bones[size_t(tl.target)];
            // Rotation, translation and shear keys are offsets from the setup pose, scale keys are
            // factors on it, and colour keys are absolute.
            const float target = b.data->rotation + tl.ValueAt(t, k, 0);
            // Blends the short way round: from 170 towards -170 at alpha 0.5 gives 180. At full
            // alpha the target is stored as it is, not as an equivalent angle a turn away.
            b.rotation = alpha >= 1 ? target : b.rotation + AngleDelta(b.rotation, target) * alpha;
            break;
        }
        case TIMELINE_TRANSLATE: {
            Bone& b = *sk.bones[size_t(tl.target)];
            b.x = Lerp(b.x, b.data->x + tl.ValueAt(t, k, 0), alpha);
            b.y = Lerp(b.y, b.data->y + tl.ValueAt(t, k, 1), alpha);
            break;
        }
        case TIMELINE_SCALE: {
            Bone& b = *sk.bones[size_t(tl.target)];
            // A setup scale of 2 with a key of 1.5 aims at 3.
            b.scaleX = Lerp(b.scaleX, b.data->scaleX * tl.ValueAt(t, k, 0), alpha);
            b.scaleY = Lerp(b.scaleY, b.data->scaleY * tl.ValueAt(t, k, 1), alpha);
            break;
        }
        case TIMELINE_SHEAR: {
            Bone& b = *sk.bones[size_t(tl.target)];
            b.shearX = Lerp(b.shearX, b.data->shearX + tl.ValueAt(t, k, 0), alpha);
            b.shearY = Lerp(b.shearY, b.data->shearY + tl.ValueAt(t, k, 1), alpha);
            break;
        }
        case TIMELINE_COLOR: {
            Color& c = sk.slots[size_t(tl.target)]->color;
            c.r = Lerp(c.r, tl.ValueAt(t, k, 0), alpha);
            c.g = Lerp(c.g, tl.ValueAt(t, k, 1), alpha);
            c.b = Lerp(c.b, tl.ValueAt(t, k, 2), alpha);
            c.a = Lerp(c.a, tl.ValueAt(t, k, 3), alpha);
            break;
        }
        case TIMELINE_ATTACHMENT: {
            // ApplyEntry passes false for an entry being mixed out, so only the incoming animation
            // switches attachments and draw order.
            if (!attachmentsAndOrder) break;
            Slot& s = *sk.slots[size_t(tl.target)];
            // A key without a name empties the slot.
            s.attachment = tl.hasName[size_t(k)] ? sk.GetAttachment(tl.target, tl.names[size_t(k)]) : nullptr;
            break;
        }
        case TIMELINE_DRAW_ORDER: {
            if (!attachmentsAndOrder) break;
            const std::vector<int32_t>& order = tl.orders[size_t(k)];
            // An empty order stands for the setup order. Otherwise order[i] is the index of the
            // slot drawn at position i, and the list needs an entry for every position.
            for (size_t i = 0; i < sk.drawOrder.size(); ++i)
                sk.drawOrder[i] = sk.slots[order.empty() ? i : size_t(order[i])].get();
            break;
        }
        case TIMELINE_TWO_COLOR: {
            Slot& s = *sk.slots[size_t(tl.target)];
            float v[7];
            // Values 0 to 3 are the light colour with alpha, 4 to 6 the dark colour, whose own
            // alpha stays 1.
            for (int32_t j = 0; j < 7; ++j) v[j] = tl.ValueAt(t, k, j);
            s.color = {Lerp(s.color.r, v[0], alpha), Lerp(s.color.g, v[1], alpha), Lerp(s.color.b, v[2], alpha),
                       Lerp(s.color.a, v[3], alpha)};
            // Without an active dark colour the stored one may be stale, so the blend starts from
            // black.
            if (!s.hasDarkColor) s.darkColor = {0, 0, 0, 1};
            s.darkColor = {Lerp(s.darkColor.r, v[4], alpha), Lerp(s.darkColor.g, v[5], alpha),
                           Lerp(s.darkColor.b, v[6], alpha), 1};
            s.hasDarkColor = true;
            break;
        }
        case TIMELINE_DEFORM: {
            Slot& s = *sk.slots[size_t(tl.target)];
            const size_t n = size_t(tl.deformStride);
            // The slot has one offset buffer, valid for one attachment. When the attachment or
            // size differs, blending starts from zero offsets, the undeformed shape, rather than
            // from another mesh's offsets.
            if (s.deformAttachment != tl.attachment || s.deform.size() != n) {
                s.deform.assign(n, 0.0f);
                s.deformAttachment = tl.attachment;
            }
            for (size_t j = 0; j < n; ++j) s.deform[j] = Lerp(s.deform[j], tl.ValueAt(t, k, int32_t(j)), alpha);
            break;
        }
        case TIMELINE_IK: {
            IkConstraint& c = *sk.ikConstraints[size_t(tl.target)];
            c.mix = Lerp(c.mix, tl.ValueAt(t, k, 0), alpha);
            c.softness = Lerp(c.softness, tl.ValueAt(t, k, 1), alpha);
            // Bend direction and the two flags cannot be blended, so they switch to the current
            // key's values whatever alpha is.
            c.bendDirection = KeyValue(tl, k, 2) < 0 ? -1 : 1;
            c.compress = KeyValue(tl, k, 3) != 0;
            c.stretch = KeyValue(tl, k, 4) != 0;
            break;
        }
        case TIMELINE_TRANSFORM: {
            TransformConstraint& c = *sk.transformConstraints[size_t(tl.target)];
            c.rotateMix = Lerp(c.rotateMix, tl.ValueAt(t, k, 0), alpha);
            c.translateMix = Lerp(c.translateMix, tl.ValueAt(t, k, 1), alpha);
            c.scaleMix = Lerp(c.scaleMix, tl.ValueAt(t, k, 2), alpha);
            c.shearMix = Lerp(c.shearMix, tl.ValueAt(t, k, 3), alpha);
            break;
        }
        case TIMELINE_PATH_POSITION: {
            PathConstraint& c = *sk.pathConstraints[size_t(tl.target)];
            c.position = Lerp(c.position, tl.ValueAt(t, k, 0), alpha);
            break;
        }
        case TIMELINE_PATH_SPACING: {
            PathConstraint& c = *sk.pathConstraints[size_t(tl.target)];
            c.spacing = Lerp(c.spacing, tl.ValueAt(t, k, 0), alpha);
            break;
        }
        case TIMELINE_PATH_MIX: {
            PathConstraint& c = *sk.pathConstraints[size_t(tl.target)];
            c.rotateMix = Lerp(c.rotateMix, tl.ValueAt(t, k, 0), alpha);
            c.translateMix = Lerp(c.translateMix, tl.ValueAt(t, k, 1), alpha);
            break;
        }
        // Events do not change the pose; ApplyEntry gathers them through CollectEvents.
        case TIMELINE_EVENT: break;
        }
    }
}

namespace {
// FadeToSetup for two-colour, deform and constraint timelines.
void FadeExtraToSetup(Skeleton& sk, const Timeline& tl, float alpha) {
    switch (tl.kind) {
    case TIMELINE_TWO_COLOR: {
        Slot& s = *sk.slots[size_t(tl.target)];
        const Color& c = s.data->color;
        s.color = {Lerp(s.color.r, c.r, alpha), Lerp(s.color.g, c.g, alpha), Lerp(s.color.b, c.b, alpha),
                   Lerp(s.color.a, c.a, alpha)};
        // A slot with no setup dark colour fades to black. hasDarkColor is left as it is.
        const Color d = s.data->hasDarkColor ? s.data->darkColor : Color{0, 0, 0, 1};
        s.darkColor = {Lerp(s.darkColor.r, d.r, alpha), Lerp(s.darkColor.g, d.g, alpha),
                       Lerp(s.darkColor.b, d.b, alpha), 1};
        break;
    }
    case TIMELINE_DEFORM: {
        Slot& s = *sk.slots[size_t(tl.target)];
        // If the buffer has since been taken over by another attachment, its offsets are not this
        // timeline's to fade.
        if (s.deformAttachment == tl.attachment)
            for (float& v : s.deform) v = Lerp(v, 0.0f, alpha);
        break;
    }
    case TIMELINE_IK: {
        IkConstraint& c = *sk.ikConstraints[size_t(tl.target)];
        // Only the blended values fade; bend direction, compress and stretch keep their last
        // state.
        c.mix = Lerp(c.mix, c.data->mix, alpha);
        c.softness = Lerp(c.softness, c.data->softness, alpha);
        break;
    }
    case TIMELINE_TRANSFORM: {
        TransformConstraint& c = *sk.transformConstraints[size_t(tl.target)];
        c.rotateMix = Lerp(c.rotateMix, c.data->rotateMix, alpha);
        c.translateMix = Lerp(c.translateMix, c.data->translateMix, alpha);
        c.scaleMix = Lerp(c.scaleMix, c.data->scaleMix, alpha);
        c.shearMix = Lerp(c.shearMix, c.data->shearMix, alpha);
        break;
    }
    case TIMELINE_PATH_POSITION: {
        PathConstraint& c = *sk.pathConstraints[size_t(tl.target)];
        c.position = Lerp(c.position, c.data->position, alpha);
        break;
    }
    case TIMELINE_PATH_SPACING: {
        PathConstraint& c = *sk.pathConstraints[size_t(tl.target)];
        c.spacing = Lerp(c.spacing, c.data->spacing, alpha);
        break;
    }
    case TIMELINE_PATH_MIX: {
        PathConstraint& c = *sk.pathConstraints[size_t(tl.target)];
        c.rotateMix = Lerp(c.rotateMix, c.data->rotateMix, alpha);
        c.translateMix = Lerp(c.translateMix, c.data->translateMix, alpha);
        break;
    }
    default: break;
    }
}
}  // namespace

// Moves what this animation keys back towards the setup pose by alpha, skipping targets that
// except also keys, since its own Apply blends those. A bone 40 degrees off setup is 30 degrees
// off after alpha 0.25. Both animations' FinishLoading matters here only for except, whose key
// list is searched.
void Animation::FadeToSetup(Skeleton& sk, const Animation* except, float alpha) const {
    sk.PoseChanged();
    for (const Timeline& tl : timelines) {
        if (!Blended(tl.kind) || (except && except->Keys(tl.kind, tl.target))) continue;
        // Also relies on the order of TimelineKind: from TWO_COLOR up the target is a slot or
        // constraint, handled by the helper. After the colour case below, only bone timelines are
        // left.
        if (tl.kind >= TIMELINE_TWO_COLOR) {
            FadeExtraToSetup(sk, tl, alpha);
            continue;
        }
        if (tl.kind == TIMELINE_COLOR) {
            Slot& s = *sk.slots[size_t(tl.target)];
            s.color.r = Lerp(s.color.r, s.data->color.r, alpha);
            s.color.g = Lerp(s.color.g, s.data->color.g, alpha);
            s.color.b = Lerp(s.color.b, s.data->color.b, alpha);
            s.color.a = Lerp(s.color.a, s.data->color.a, alpha);
            continue;
        }
        Bone& b = *sk.bones[size_t(tl.target)];
        const BoneData& d = *b.data;
        switch (tl.kind) {
        case TIMELINE_ROTATE: b.rotation += AngleDelta(b.rotation, d.rotation) * alpha; break;
        case TIMELINE_TRANSLATE:
            b.x = Lerp(b.x, d.x, alpha);
            b.y = Lerp(b.y, d.y, alpha);
            break;
        case TIMELINE_SCALE:
            b.scaleX = Lerp(b.scaleX, d.scaleX, alpha);
            b.scaleY = Lerp(b.scaleY, d.scaleY, alpha);
            break;
        // Shear. A new blended bone kind would land here too unless it gets its own case.
        default:
            b.shearX = Lerp(b.shearX, d.shearX, alpha);
            b.shearY = Lerp(b.shearY, d.shearY, alpha);
            break;
        }
    }
}

const Timeline* Animation::EventTimeline() const {
    for (const Timeline& tl : timelines)
        if (tl.kind == TIMELINE_EVENT) return &tl;
    return nullptr;
}

// Takes events in the window after from up to and including to, so adjoining windows never report
// one twice: an event at 0.5 belongs to (0.3, 0.5], not to (0.5, 0.7]. A negative from also lets
// in events at time 0. The pointers lead into this animation's timelines, which must outlive their
// use.
void Animation::CollectEvents(float from, float to, std::vector<const Event*>* out) const {
    for (const Timeline& tl : timelines) {
        if (tl.kind != TIMELINE_EVENT) continue;
        for (size_t i = 0; i < tl.times.size(); ++i) {
            const float t = tl.times[i];
            if ((from < 0 ? t >= 0 : t > from) && t <= to) out->push_back(&tl.events[i]);
        }
    }
}

// ---- Mixes -------------------------------------------------------------

void AnimationStateData::SetMix(const Animation* from, const Animation* to, float duration) {
    // Mixes are directed, so A to B and B to A are separate. Overwriting keeps one entry per pair.
    for (Mix& m : mixes)
        if (m.from == from && m.to == to) {
            m.duration = duration;
            return;
        }
    mixes.push_back({from, to, duration});
}

float AnimationStateData::GetMix(const Animation* from, const Animation* to) const {
    for (const Mix& m : mixes)
        if (m.from == from && m.to == to) return m.duration;
    return defaultMix;
}

// ---- State -------------------------------------------------------------

float TrackEntry::AnimationTime() const {
    const float d = animation ? animation->duration : 0;
    if (loop && d > 0) return std::fmod(std::max(trackTime, 0.0f), d);
    return std::min(std::max(trackTime, 0.0f), d);
}

// One shared animation without timelines. Mixing to it keys nothing, so FadeToSetup returns
// everything blended in the outgoing animation to the setup pose.
const Animation* AnimationState::EmptyAnimation() {
    static const Animation empty = [] {
        Animation a;
        a.name = "<empty>";
        return a;
    }();
    return &empty;
}

AnimationState::~AnimationState() {
    listener = nullptr;  // nobody is told while the state goes away
    ClearTracks();
    queue_.clear();
    for (TrackEntry* e : graveyard_) delete e;
}

// The entry already on the track is not dropped but becomes mixingFrom of the new one, so quick
// changes build a chain. The state owns the returned entry. Null for a bad track or no animation.
TrackEntry* AnimationState::SetAnimation(int32_t track, const Animation* anim, bool loop) {
    if (track < 0 || track >= kMaxTracks || !anim) return nullptr;
    // Skipped indices are filled with null, which is why loops over the tracks test for it.
    if (size_t(track) >= tracks.size()) tracks.resize(size_t(track) + 1, nullptr);
    auto* e = new TrackEntry();
    e->animation = anim;
    e->trackIndex = track;
    e->loop = loop;
    if (TrackEntry* cur = tracks[size_t(track)]) {
        Post(EVENT_INTERRUPT, cur);
        e->mixingFrom = cur;
        e->mixDuration = data->GetMix(cur->animation, anim);
    }
    tracks[size_t(track)] = e;
    Post(EVENT_START, e);
    Drain();
    return e;
}

TrackEntry* AnimationState::SetEmptyAnimation(int32_t track, float mixDuration) {
    TrackEntry* e = SetAnimation(track, EmptyAnimation(), false);
    if (e) e->mixDuration = mixDuration;
    return e;
}

TrackEntry* AnimationState::GetCurrent(int32_t track) const {
    return track >= 0 && size_t(track) < tracks.size() ? tracks[size_t(track)] : nullptr;
}

// Retires an entry and everything it is still mixing from. Deletion waits for Drain because the
// events just posted point at these entries; the caller must clear its own pointer.
void AnimationState::Dispose(TrackEntry* e) {
    while (e) {
        TrackEntry* next = e->mixingFrom;
        Post(EVENT_END, e);
        Post(EVENT_DISPOSE, e);
        e->mixingFrom = nullptr;
        graveyard_.push_back(e);
        e = next;
    }
}

void AnimationState::ClearTrack(int32_t track) {
    if (track < 0 || size_t(track) >= tracks.size() || !tracks[size_t(track)]) return;
    Dispose(tracks[size_t(track)]);
    // Cleared before Drain, so the listener already finds the track empty.
    tracks[size_t(track)] = nullptr;
    Drain();
}

void AnimationState::ClearTracks() {
    for (size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i]) {
            Dispose(tracks[i]);
            tracks[i] = nullptr;
        }
    Drain();
}

void AnimationState::Drain() {
    // A call made from inside the listener returns here; the outer loop rereads the queue size and
    // delivers what was added.
    if (draining_) return;
    draining_ = true;
    // The listener may set or clear tracks: entries it drops go to the
    // graveyard, so every queued entry stays valid until the queue is empty.
    for (size_t i = 0; i < queue_.size(); ++i) {
        // A copy, since the listener may post events and make the queue reallocate.
        const Queued q = queue_[i];
        if (listener) listener(this, q.type, q.entry, q.event);
    }
    queue_.clear();
    for (TrackEntry* e : graveyard_) delete e;
    graveyard_.clear();
    draining_ = false;
}

// Advances times and posts events without touching a skeleton; Apply then poses it.
void AnimationState::Update(float delta) {
    delta *= timeScale;
    for (TrackEntry* e : tracks) {
        if (!e) continue;
        const float prev = e->trackTime;
        e->trackTime += delta * e->timeScale;
        const float d = e->animation->duration;
        if (d > 0 && delta > 0) {
            // Looping compares whole passes: with a duration of 2, going from 3.5 to 4.1 moves
            // from 1 to 2 and completes. A step over several passes still posts one event. Without
            // looping it fires on reaching the end.
            if (e->loop ? std::floor(std::max(prev, 0.0f) / d) < std::floor(e->trackTime / d)
                        : (prev < d && e->trackTime >= d))
                Post(EVENT_COMPLETE, e);
        }
        // Mixing-from chains advance with the entry; finished mixes go.
        for (TrackEntry* to = e; to->mixingFrom;) {
            TrackEntry* from = to->mixingFrom;
            // A finished mix goes only after ApplyEntry has applied it at full weight. Dropped
            // earlier, the outgoing animation's last partly faded values would stay in the pose.
            if (to->mixDoneApplied && to->mixTime >= to->mixDuration) {
                to->mixingFrom = nullptr;
                Dispose(from);
                break;
            }
            from->trackTime += delta * from->timeScale;
            to->mixTime += delta;
            to = from;
        }
    }
    Drain();
}

// Poses the chain from the oldest entry to the newest. With asFrom set, the entry is on its way
// out and neither switches attachments or draw order nor posts user events.
void AnimationState::ApplyEntry(TrackEntry* e, Skeleton& sk, bool asFrom) {
    const Animation* anim = e->animation;
    const float t = e->AnimationTime();
    if (TrackEntry* from = e->mixingFrom) {
        ApplyEntry(from, sk, true);
        const float mix = e->mixDuration > 0 ? std::min(1.0f, e->mixTime / e->mixDuration) : 1.0f;
        if (mix >= 1) e->mixDoneApplied = true;
        // Splits the outgoing pose: what only the old animation keys fades to setup here, and what
        // both key is blended by the Apply below.
        from->animation->FadeToSetup(sk, anim, mix);
        anim->Apply(sk, t, mix, !asFrom);
    } else {
        anim->Apply(sk, t, 1.0f, !asFrom);
    }
    if (asFrom) return;
    // User events of the time passed since the last apply (none when rewound).
    if (e->trackTime > e->lastEventTime || e->lastEventTime < 0) {
        std::vector<const Event*> evs;
        const float d = anim->duration;
        const float from = e->lastEventTime, to = e->trackTime;
        if (e->loop && d > 0) {
            // When a whole pass or more went by, each event is reported once, not once per pass.
            if (from >= 0 && to - from >= d) {
                anim->CollectEvents(-1, d, &evs);
            } else {
                // A window crossing the loop end is split. With a duration of 2, from 3.5 to 4.5
                // gives a0 = 1.5 and a1 = 2.5, so events in (1.5, 2] are followed by those from 0
                // to 0.5.
                const float a0 = from < 0 ? -1 : std::fmod(from, d);
                const float a1 = (from < 0 ? std::max(to, 0.0f) : a0 + (to - from));
                anim->CollectEvents(a0, std::min(a1, d), &evs);
                if (a1 >= d) anim->CollectEvents(-1, a1 - d, &evs);
            }
        } else {
            // Both ends are clamped to the duration, so past the end the window is empty and the
            // last events do not repeat.
            anim->CollectEvents(from < 0 ? -1 : std::min(from, d), std::min(to, d), &evs);
        }
        for (const Event* ev : evs) Post(EVENT_USER, e, ev);
    }
    // Also follows a rewind back, so events passed again are posted again.
    e->lastEventTime = std::max(e->trackTime, 0.0f);
}

// Lower tracks go first, so higher ones are laid over them. The pose is not reset beforehand.
// Events are delivered only after all tracks are applied, so the listener sees the finished local
// pose.
void AnimationState::Apply(Skeleton& sk) {
    sk.PoseChanged();
    for (TrackEntry* e : tracks)
        if (e) ApplyEntry(e, sk, false);
    Drain();
}

}  // namespace skel
