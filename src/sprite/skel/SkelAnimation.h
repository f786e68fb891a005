// Animations (bone, slot colour, attachment, draw-order and event
// timelines with linear, stepped and Bézier keys), the mix durations between
// them and the animation state that plays tracks, mixes one animation into
// the next and reports track events to a listener.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sprite/skel/Skel.h"

namespace skel {

enum TimelineKind : int32_t {
    TIMELINE_ROTATE = 0,
    TIMELINE_TRANSLATE = 1,
    TIMELINE_SCALE = 2,
    TIMELINE_SHEAR = 3,
    TIMELINE_COLOR = 4,
    TIMELINE_ATTACHMENT = 5,
    TIMELINE_DRAW_ORDER = 6,
    TIMELINE_EVENT = 7,
    TIMELINE_TWO_COLOR = 8,     // slot: light r, g, b, a and dark r, g, b
    TIMELINE_DEFORM = 9,        // slot: vertex offsets for one attachment
    TIMELINE_IK = 10,           // IK constraint: mix, softness, bend, compress, stretch
    TIMELINE_TRANSFORM = 11,    // transform constraint: the four mixes
    TIMELINE_PATH_POSITION = 12,
    TIMELINE_PATH_SPACING = 13,
    TIMELINE_PATH_MIX = 14,     // rotate and translate mixes
};

enum CurveType : uint8_t { CURVE_LINEAR = 0, CURVE_STEPPED = 1, CURVE_BEZIER = 2 };

struct Curve {
    CurveType type = CURVE_LINEAR;
    float cx1 = 0, cy1 = 0, cx2 = 1, cy2 = 1;
    // The value fraction at time fraction p (0..1) of the way to the next key.
    float Apply(float p) const;
};

struct Timeline {
    TimelineKind kind;
    int32_t target = -1;  // bone, slot or constraint index
    const VertexAttachment* attachment = nullptr;  // deform: the attachment whose vertices move
    int32_t deformStride = 0;                      // deform: offsets per key
    std::vector<float> times;
    std::vector<float> values;  // rotate 1, translate/scale/shear 2, colour 4 per key
    std::vector<Curve> curves;  // per key: the way to the next one
    std::vector<std::string> names;         // attachment keys
    std::vector<uint8_t> hasName;           // attachment keys: 0 = empty the slot
    std::vector<std::vector<int32_t>> orders;  // draw-order keys: slot indices, empty = setup order
    std::vector<Event> events;                 // event keys
    int32_t Stride() const;
    // Index of the last key at or before t; -1 before the first.
    int32_t KeyAt(float t) const;
    // Interpolated value j of the key frame at t (t at or after the first key).
    float ValueAt(float t, int32_t key, int32_t j) const;
};

struct Animation {
    std::string name;
    float duration = 0;
    std::vector<Timeline> timelines;
    std::vector<int64_t> keyed;  // sorted (kind << 32 | target) of bone and colour timelines

    void FinishLoading();  // fills keyed
    bool Keys(TimelineKind kind, int32_t target) const;
    // Sets the skeleton's values keyed at time t, blended over the current
    // ones by alpha; attachment and draw-order keys only when asked.
    void Apply(Skeleton& sk, float t, float alpha, bool attachmentsAndOrder) const;
    // Moves the bone and colour values this animation keys (and `except`
    // does not) towards the setup pose by alpha.
    void FadeToSetup(Skeleton& sk, const Animation* except, float alpha) const;
    // Event keys in (from, to] of animation time (from < 0: from 0 inclusive).
    void CollectEvents(float from, float to, std::vector<const Event*>* out) const;
    const Timeline* EventTimeline() const;
};

struct AnimationStateData {
    struct Mix {
        const Animation* from;
        const Animation* to;
        float duration;
    };
    SkeletonData* data;
    float defaultMix = 0;
    std::vector<Mix> mixes;  // in the order set
    explicit AnimationStateData(SkeletonData* d) : data(d) {}
    void SetMix(const Animation* from, const Animation* to, float duration);
    float GetMix(const Animation* from, const Animation* to) const;
};

enum EventType : int32_t {
    EVENT_START = 0,
    EVENT_INTERRUPT = 1,
    EVENT_END = 2,
    EVENT_COMPLETE = 3,
    EVENT_DISPOSE = 4,
    EVENT_USER = 5,
};

struct TrackEntry {
    const Animation* animation = nullptr;
    int32_t trackIndex = 0;
    bool loop = false;
    float trackTime = 0, timeScale = 1;
    float mixTime = 0, mixDuration = 0;
    float lastEventTime = -1;  // track time events were fired up to; -1: none yet
    bool mixDoneApplied = false;
    TrackEntry* mixingFrom = nullptr;  // owned
    // Animation time: wrapped for looping entries, held at the end otherwise.
    float AnimationTime() const;
};

struct AnimationState;
using AnimationListener = void (*)(AnimationState* state, EventType type, TrackEntry* entry, const Event* event);

struct AnimationState {
    AnimationStateData* data;
    std::vector<TrackEntry*> tracks;
    float timeScale = 1;
    void* rendererObject = nullptr;
    AnimationListener listener = nullptr;

    explicit AnimationState(AnimationStateData* d) : data(d) {}
    ~AnimationState();
    AnimationState(const AnimationState&) = delete;
    AnimationState& operator=(const AnimationState&) = delete;

    // Null for a negative track or a track beyond 1,000.
    TrackEntry* SetAnimation(int32_t track, const Animation* anim, bool loop);
    TrackEntry* SetEmptyAnimation(int32_t track, float mixDuration);
    TrackEntry* GetCurrent(int32_t track) const;
    void ClearTrack(int32_t track);
    void ClearTracks();
    void Update(float delta);
    void Apply(Skeleton& sk);

    static const Animation* EmptyAnimation();

private:
    struct Queued {
        EventType type;
        TrackEntry* entry;
        const Event* event;
    };
    std::vector<Queued> queue_;
    std::vector<TrackEntry*> graveyard_;
    bool draining_ = false;
    void Post(EventType type, TrackEntry* e, const Event* ev = nullptr) { queue_.push_back({type, e, ev}); }
    void Dispose(TrackEntry* e);  // end + dispose for e and its chain, freed after the drain
    void Drain();
    void ApplyEntry(TrackEntry* e, Skeleton& sk, bool asFrom);
};

}  // namespace skel
