// The sequence object model: every piece of sequence data is a collected
// script object carrying change stamps from one global counter, so caches
// built from the model (curve polylines, baked parameter channels) can tell
// cheaply whether anything below an object changed. This header holds the
// base class, key data, keyframes and their stores, the fifteen track kinds,
// track tags and the sequence record.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "core/GC.h"
#include "core/ObjectBase.h"
#include "sequence/SortedKeyIndex.h"

// ---- Change stamps ---------------------------------------------------------------

// Read on every baked-channel lookup, so inline.
extern int32_t g_SequenceObjectCounter;
inline int32_t Sequence_GetObjectCounter() { return g_SequenceObjectCounter; }
int32_t Sequence_NextObjectCounter();
// Gives a model object its script struct class (Sequence_Structs.cpp).
void SequenceStruct_Bind(ZQObjectBase* obj);

class CSequenceBaseClass : public ZQObjectBase {
public:
    int32_t changeStamp;
    int32_t checkStamp;

    CSequenceBaseClass();
    ~CSequenceBaseClass() override = default;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;

    virtual void UpdateChangeStamp() {}
    bool HasChangedSince(int32_t stamp);
    void MarkChanged() { changeStamp = Sequence_NextObjectCounter(); }
    // changeStamp = max(changeStamp, child's) when the child changed after old.
    void PullStamp(CSequenceBaseClass* child, int32_t old) {
        if (child && child->HasChangedSince(old) && child->changeStamp > changeStamp) changeStamp = child->changeStamp;
    }
};

enum SequenceObjectKind : int32_t {
    SEQ_KIND_SEQUENCE = 8,
    SEQ_KIND_INSTANCE = 9,
    SEQ_KIND_TRACK = 10,
    SEQ_KIND_CURVE = 11,
    SEQ_KIND_CHANNEL = 12,
    SEQ_KIND_POINT = 13,
    SEQ_KIND_STORE = 14,
    SEQ_KIND_KEYFRAME = 15,
    SEQ_KIND_KEYDATA = 16,
    SEQ_KIND_EVALNODE = 18,
};

// ---- Key data --------------------------------------------------------------------

class CAnimCurve;

// Which key-data class an object is: evaluation reads a key only through the
// class its store holds, so a key of another class placed by a script is
// skipped instead of read through fields it lacks.
enum KeyClass : int32_t {
    KEY_GRAPHIC = 1,
    KEY_INSTANCE,
    KEY_PARTICLE,
    KEY_SEQUENCE,
    KEY_AUDIO,
    KEY_TEXT,
    KEY_SPRITEFRAMES,
    KEY_BOOL,
    KEY_STRING,
    KEY_REAL,
    KEY_COLOR,
    KEY_MESSAGE,
    KEY_MOMENT,
};

class CTrackKeyBase : public CSequenceBaseClass {
public:
    int32_t keyClass;
    int32_t channel = -1;
    explicit CTrackKeyBase(int32_t cls);
};

template <int32_t CLS>
class CTrackKeyOf : public CTrackKeyBase {
public:
    static constexpr int32_t kClass = CLS;
    CTrackKeyOf() : CTrackKeyBase(CLS) {}
};

class CGraphicTrackKey : public CTrackKeyOf<KEY_GRAPHIC> {
public:
    int32_t spriteIndex = -1;
};
class CInstanceTrackKey : public CTrackKeyOf<KEY_INSTANCE> {
public:
    int32_t objectIndex = -1;
};
class CParticleTrackKey : public CTrackKeyOf<KEY_PARTICLE> {
public:
    int32_t particleSystemIndex = -1;
};
class CSequenceTrackKey : public CTrackKeyOf<KEY_SEQUENCE> {
public:
    int32_t sequence = -1;
};
class CSpriteFramesTrackKey : public CTrackKeyOf<KEY_SPRITEFRAMES> {
public:
    int32_t imageIndex = 0;
};
class CBoolTrackKey : public CTrackKeyOf<KEY_BOOL> {
public:
    bool value = false;
};
class CStringTrackKey : public CTrackKeyOf<KEY_STRING> {
public:
    char* value = nullptr;
    ~CStringTrackKey() override;
};
class CAudioTrackKey : public CTrackKeyOf<KEY_AUDIO> {
public:
    int32_t soundIndex = -1, emitterIndex = -1, playbackMode = 0;
};
class CTextTrackKey : public CTrackKeyOf<KEY_TEXT> {
public:
    char* text = nullptr;
    bool wrap = false;
    int32_t alignment = 0, fontIndex = -1;
    ~CTextTrackKey() override;
};
class CRealTrackKey : public CTrackKeyOf<KEY_REAL> {
public:
    float value = 0;
    int32_t embeddedCurve = 0, curveIndex = -1;
    CAnimCurve* curve = nullptr;
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
};
class CColorTrackKey : public CTrackKeyOf<KEY_COLOR> {
public:
    int32_t color = -1;
    int32_t embeddedCurve = 0, curveIndex = -1;
    CAnimCurve* curve = nullptr;
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
};
class CMessageEventKey : public CTrackKeyOf<KEY_MESSAGE> {
public:
    int32_t eventCount = 0;
    char** events = nullptr;
    ~CMessageEventKey() override;
};
class CMomentEventKey : public CTrackKeyOf<KEY_MOMENT> {
public:
    char* eventName = nullptr;
    CMomentEventKey() { AddInt("event", -1, 7); }
    ~CMomentEventKey() override;
};

// The key as class T, or null when it holds another class.
template <class T>
T* KeyAs(CTrackKeyBase* k) {
    return k && k->keyClass == T::kClass ? static_cast<T*>(k) : nullptr;
}

// ---- Keyframes and stores ---------------------------------------------------------

using KeyChannels = std::vector<std::pair<int32_t, CTrackKeyBase*>>;  // sorted by channel

class KeyframeBase : public CSequenceBaseClass {
public:
    float frame = 0, length = 0;
    bool stretch = false, disabled = false;
    KeyChannels channels;
    bool realKeys = false;  // a keyframe of real keys follows the table curves its keys name
    int32_t keyClass = 0;   // the key class it was made for (0: judged by its keys)

    KeyframeBase();
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void UpdateChangeStamp() override;
    CTrackKeyBase* Channel(int32_t channel) const;
    // The key of the lowest channel, or null.
    CTrackKeyBase* First() const { return channels.empty() ? nullptr : channels.front().second; }
    // Inserts (replacing a key already on that channel) keeping channel order.
    void Put(CTrackKeyBase* key);
    // Typed views: null when the key is missing or of another class.
    template <class T>
    T* Key(int32_t ch) const {
        return KeyAs<T>(Channel(ch));
    }
    template <class T>
    T* FirstKey() const {
        return KeyAs<T>(First());
    }
};

// Keyframes of every key class share one record; the class of their keys is
// checked where the keys are read.
template <class T>
using Keyframe = KeyframeBase;

class IKeyframeStore : public CSequenceBaseClass {
public:
    std::vector<KeyframeBase*> keys;
    int32_t keyClass;
    bool realKeys;

    IKeyframeStore(int32_t cls, bool real);
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void UpdateChangeStamp() override;

    int32_t GetCount() const { return int32_t(keys.size()); }
    // False, with channels untouched, when a keyframe sits at that exact frame.
    bool AddKeyframe(bool stretch, bool disabled, KeyChannels& channels, float frame, float length);
    bool FindKeysInRange(int32_t mode, int32_t first[2], int32_t last[2], bool inclusive, bool wrapped, float rate,
                         float length, float from, float to, float direction) const;
    void FindKeyframeAt(float position, KeyframeBase** found, KeyframeBase** next) const;
    int32_t GetKeyframeIndexAtTime(float position, float sequenceLength) const;

    // The spans seen by the shared keyframe search.
    int32_t Count() const { return GetCount(); }
    float Frame(int32_t i) const { return keys[i]->frame; }
    float Length(int32_t i) const { return keys[i]->length; }
    bool Stretch(int32_t i) const { return keys[i]->stretch; }

    // A packed copy of the keys' frames, lengths and stretch flags for the
    // range searches (bisecting through the keyframe pointers costs a load
    // per probe); rebuilt when the model's change counter has moved.
    struct Span {
        float frame, length;
        bool stretch;
    };
    const Span* Spans() const {
        if (spansStamp == g_SequenceObjectCounter && frames.size() == keys.size()) return spans.data();
        return RebuildSpans();
    }

private:
    // One leg of FindKeysInRange (defined in line with it).
    bool FindKeyRange(int32_t& first, int32_t& last, bool inclusive, float from, float to, float direction,
                      float length) const;
    // The two legs of a move that passed an end (kept out of line: the
    // common single search stays small).
    [[gnu::noinline]] bool FindTwoLegs(int32_t first[2], int32_t last[2], bool skipA, bool inclA, float toA,
                                       float dirA, float lengthA, bool inclusive, float from, float fromB, float to,
                                       float direction, float length) const;
    const Span* RebuildSpans() const;
    mutable std::vector<Span> spans;
    mutable std::vector<float> frames;  // the spans' frames alone, dense for the bisections
    mutable SortedKeyIndex frameIndex;  // over the frames, when they are in order
    mutable int32_t spansStamp = -1;
    mutable bool spansInOrder = true;
};

template <class T>
class CKeyFrameStore : public IKeyframeStore {
public:
    CKeyFrameStore() : IKeyframeStore(T::kClass, T::kClass == KEY_REAL) {}
};

// ---- Tracks ----------------------------------------------------------------------

enum SequenceTrackType : int32_t {
    TRACK_GRAPHIC = 1,
    TRACK_AUDIO = 2,
    TRACK_REAL = 3,
    TRACK_COLOR = 4,
    TRACK_BOOL = 5,
    TRACK_STRING = 6,
    TRACK_SEQUENCE = 7,
    TRACK_CLIPMASK = 8,
    TRACK_CLIPMASK_MASK = 9,
    TRACK_CLIPMASK_SUBJECT = 10,
    TRACK_GROUP = 11,
    TRACK_SPRITEFRAMES = 13,
    TRACK_INSTANCE = 14,
    TRACK_TEXT = 17,
    TRACK_PARTICLE = 18,
};

enum TrackTagKind : int32_t { TAG_LINK = 0, TAG_INVISIBLE = 1, TAG_DISABLE = 2 };

class CSequenceBaseTrack;

struct TrackTag {
    int32_t kind;
    explicit TrackTag(int32_t k) : kind(k) {}
    virtual ~TrackTag() = default;
};
struct TagLink : TrackTag {
    int32_t targetId;
    CSequenceBaseTrack* target = nullptr;
    explicit TagLink(int32_t id) : TrackTag(TAG_LINK), targetId(id) {}
    ~TagLink() override { target = nullptr; }
};
struct TagInvisible : TrackTag {
    TagInvisible() : TrackTag(TAG_INVISIBLE) {}
};
struct TagDisable : TrackTag {
    TagDisable() : TrackTag(TAG_DISABLE) {}
};

class CSequenceBaseTrack : public CSequenceBaseClass {
public:
    int32_t id;
    int32_t type = 0;
    char* name = nullptr;
    int32_t subType = 0;
    int32_t traits = 0;
    bool creationTrack = false;
    std::vector<ZQObjectBase*> ownedResources;
    CSequenceBaseTrack* parent = nullptr;
    CSequenceBaseTrack* firstChild = nullptr;
    CSequenceBaseTrack* lastChild = nullptr;
    TrackTag* tags[3] = {nullptr, nullptr, nullptr};  // by kind
    CSequenceBaseTrack* next = nullptr;
    CSequenceBaseTrack* prev = nullptr;

    explicit CSequenceBaseTrack(int32_t trackType);
    ~CSequenceBaseTrack() override;
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void Release(bool keepSmallMap) override;
    void DetachWeakRefs() override;

    virtual IKeyframeStore* GetKeyframeStore() { return nullptr; }
    // The tag of that kind replaces one already there.
    void SetTag(TrackTag* tag);
    bool HasTag(int32_t kind) const { return kind >= 0 && kind < 3 && tags[kind]; }
    CSequenceBaseTrack* GetLinkedTrack();
    // Follows link tags to the last track and returns its store; a link cycle
    // stops at the first track met twice.
    CSequenceBaseTrack* FollowLinks();
    IKeyframeStore* FindKeyframeStore() { return FollowLinks()->GetKeyframeStore(); }
    void AddChild(CSequenceBaseTrack* child);  // at the head
    bool IsParameterTrack() const { return type >= TRACK_REAL && type <= TRACK_STRING; }

private:
    void ForgetGlobals();
};

template <class K, int32_t TYPE>
class CKeyedTrack : public CSequenceBaseTrack {
public:
    CKeyFrameStore<K>* keyframes;
    CKeyedTrack() : CSequenceBaseTrack(TYPE) {
        keyframes = new CKeyFrameStore<K>();
        GC_WriteBarrier(this, keyframes);
    }
    IKeyframeStore* GetKeyframeStore() override { return keyframes; }
};

class CSequenceGraphicTrack : public CKeyedTrack<CGraphicTrackKey, TRACK_GRAPHIC> {};
class CSequenceAudioTrack : public CKeyedTrack<CAudioTrackKey, TRACK_AUDIO> {};
class CSequenceBoolTrack : public CKeyedTrack<CBoolTrackKey, TRACK_BOOL> {};
class CSequenceStringTrack : public CKeyedTrack<CStringTrackKey, TRACK_STRING> {};
class CSequenceSequenceTrack : public CKeyedTrack<CSequenceTrackKey, TRACK_SEQUENCE> {};
class CSequenceSpriteFramesTrack : public CKeyedTrack<CSpriteFramesTrackKey, TRACK_SPRITEFRAMES> {
public:
    // The (fractional) frame at time t; false when no keyframe applies.
    bool GetFrameAtTime(float t, float* frame);
};
class CSequenceInstanceTrack : public CKeyedTrack<CInstanceTrackKey, TRACK_INSTANCE> {};
class CSequenceTextTrack : public CKeyedTrack<CTextTrackKey, TRACK_TEXT> {};
class CSequenceParticleTrack : public CKeyedTrack<CParticleTrackKey, TRACK_PARTICLE> {};
class CSequenceClipMaskTrack : public CSequenceBaseTrack {
public:
    CSequenceClipMaskTrack() : CSequenceBaseTrack(TRACK_CLIPMASK) {}
};
class CSequenceClipMask_MaskTrack : public CSequenceBaseTrack {
public:
    CSequenceClipMask_MaskTrack() : CSequenceBaseTrack(TRACK_CLIPMASK_MASK) {}
};
class CSequenceClipMask_SubjectTrack : public CSequenceBaseTrack {
public:
    CSequenceClipMask_SubjectTrack() : CSequenceBaseTrack(TRACK_CLIPMASK_SUBJECT) {}
};
class CSequenceGroupTrack : public CSequenceBaseTrack {
public:
    CSequenceGroupTrack() : CSequenceBaseTrack(TRACK_GROUP) {}
};

// Real and colour tracks: channels baked from keys and curves into sorted
// (time, value) lists, rebuilt only when a key or curve changed.
class CSequenceParameterTrack : public CSequenceBaseTrack {
public:
    struct Point {
        float time, value;
    };
    int32_t interpolation = 0;  // 0 step, 1 linear
    std::vector<std::vector<Point>> points;
    std::vector<uint8_t> built;  // 1 once the channel was baked
    std::vector<SortedKeyIndex> index;  // per channel, over its points' times (kept as long as points)

    explicit CSequenceParameterTrack(int32_t t) : CSequenceBaseTrack(t) {}
    virtual void BuildChannel(int32_t channel, float length) = 0;
    virtual bool KeyframesChangedSince(int32_t stamp) = 0;
    virtual int32_t GetKeyframesChangeStamp() = 0;
    // Every frame reads each channel of each playing track, so the common
    // case (baked, and nothing in the model changed since the last check)
    // stays inline; everything else goes through the checking path.
    bool GetChannelValue(int32_t channel, float* out, float time, float length) {
        // Only a baked channel has points, so a non-empty list is a baked one.
        if (out && uint32_t(channel) < points.size() && checkStamp >= Sequence_GetObjectCounter()) {
            const std::vector<Point>& pts = points[uint32_t(channel)];
            if (!pts.empty()) {
                *out = LookUp(pts.data(), pts.size(), index[uint32_t(channel)], time);
                return true;
            }
        }
        return GetChannelValueChecked(channel, out, time, length);
    }
    bool GetChannelValueChecked(int32_t channel, float* out, float time, float length);
    // The baked value at a time: the end values hold before the first and
    // past the last point; between two points a step track keeps the earlier
    // value and a linear one interpolates.
    float LookUp(const Point* p, size_t n, const SortedKeyIndex& ix, float time) const {
        // The first point after the time, by the probes of an upper bound
        // (within the points the index leaves, when the channel has one).
        size_t first = 0, len = n;
        uint32_t lo, hi;
        if (ix.Narrow(time, &lo, &hi)) {
            first = lo;
            len = hi - lo;
        }
        while (len > 0) {
            const size_t half = len >> 1;
            if (time < p[first + half].time) {
                len = half;
            } else {
                first += half + 1;
                len -= half + 1;
            }
        }
        if (first == 0) return p[0].value;
        if (first == n) return p[n - 1].value;
        const Point& a = p[first - 1];
        const Point& b = p[first];
        if (interpolation != 0 && b.time > a.time) return a.value + (b.value - a.value) * (time - a.time) / (b.time - a.time);
        return a.value;
    }
    bool IntegrateChannel(int32_t channel, float* out, float from, float to);
    void AppendPoint(int32_t channel, float time, float value) { points[channel].push_back({time, value}); }
    // Indexes the channel's points once baking has finished.
    void IndexChannel(int32_t channel);
};

class CSequenceRealTrack : public CSequenceParameterTrack {
public:
    CKeyFrameStore<CRealTrackKey>* keyframes;
    CSequenceRealTrack();
    IKeyframeStore* GetKeyframeStore() override { return keyframes; }
    void BuildChannel(int32_t channel, float length) override;
    bool KeyframesChangedSince(int32_t stamp) override;
    int32_t GetKeyframesChangeStamp() override;
    bool Evaluate(int32_t channel, float* out, float time, float length);
};

class CSequenceColorTrack : public CSequenceParameterTrack {
public:
    CKeyFrameStore<CColorTrackKey>* keyframes;
    CSequenceColorTrack();
    IKeyframeStore* GetKeyframeStore() override { return keyframes; }
    void BuildChannel(int32_t channel, float length) override;
    bool KeyframesChangedSince(int32_t stamp) override;
    int32_t GetKeyframesChangeStamp() override;
    bool Evaluate(uint32_t* out, float time, float length);
};

// A track of the class a game-file kind name selects, null for an unknown name.
CSequenceBaseTrack* SequenceTrack_Create(const char* kindName);
// The track registry by id (link tags resolve through it).
CSequenceBaseTrack* SequenceTrack_FindById(int32_t id);
int32_t SequenceTrack_NextId();
// Forgets the registry and restarts ids at 0 (a new game load).
void SequenceTrack_ResetIds();

// ---- The sequence ----------------------------------------------------------------

class CSequence : public CSequenceBaseClass {
public:
    int32_t index = 0;
    char* name = nullptr;
    int32_t loopmode = 0;
    float playbackSpeed = 30;
    int32_t playbackSpeedType = 0;
    float length = 0;
    float xorigin = 0, yorigin = 0;
    float volume = 1;
    bool fromGameData = false;
    CKeyFrameStore<CMessageEventKey>* messageEventKeyframes;
    CKeyFrameStore<CMomentEventKey>* momentKeyframes;
    CSequenceBaseTrack* tracks = nullptr;
    CSequenceBaseTrack* lastTrack = nullptr;
    int32_t eventFunctionCount = 0;
    std::vector<std::pair<int32_t, int32_t>> eventFunctions;  // event number -> function index

    CSequence();
    ~CSequence() override;
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void AddTrack(CSequenceBaseTrack* track);  // at the head
};

// The names of the seven event members, by event number.
const char* Sequence_EventMemberName(int32_t eventNumber);

// Applies a sequence's playback mode to a head position (loop wraps,
// ping-pong reflects and turns, one-shot clamps and finishes).
void Sequence_WrapHeadPosition(const CSequence* seq, float* head, float* direction, bool* finished, bool* wrapped);
float Math_WrapModFloat(float v, float m);
