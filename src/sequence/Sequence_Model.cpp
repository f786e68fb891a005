// The sequence object model: change stamps, key data, keyframes and their
// stores with the searches playback uses, tracks with their tags and links,
// and the sequence record. See Sequence_Model.h.
#include "sequence/Sequence_Model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/GC.h"
#include "core/KeyframeSearch.h"
#include "core/MemoryManager.h"
#include "sequence/AnimCurve.h"

// Builds the object tree of a sequence, from tracks through keyframe stores and keyframes to key
// data per channel, and works out which keyframes a moving head touches. One global counter stamps
// changes, and parents pull newer stamps from their children only when asked. A store searches
// flat copies of its frames, rebuilt after the counter moves, and FindKeysInRange splits a head
// move into one or two such searches. Objects live under the garbage collector, so new links go
// through a write barrier and Mark follows them. Tracks are also listed in a global id map,
// through which links between tracks are resolved.
int32_t g_SequenceObjectCounter = 1;

namespace {
int32_t s_nextTrackId = 0;
std::unordered_map<int32_t, CSequenceBaseTrack*>& TracksById() {
    // The map is allocated once and never deleted, so it can still be used by code that runs
    // during static destruction at exit.
    static auto* m = new std::unordered_map<int32_t, CSequenceBaseTrack*>();
    return *m;
}
void FreeText(char*& s) {
    // The text must come from the KN allocator, because it is given back there. Clearing the
    // pointer makes a second call do nothing.
    if (s) KN_FREE(s);
    s = nullptr;
}
}  // namespace

int32_t Sequence_NextObjectCounter() { return g_SequenceObjectCounter++; }

// ---- Base ------------------------------------------------------------------------

CSequenceBaseClass::CSequenceBaseClass() : ZQObjectBase(0, VALUE_UNSET) {
    Object_Register(this, OBJECT_KIND_DEFAULT);
    // The order matters: with the counter at 5, both stamps become 5 and the counter moves to 6.
    // The check stamp is then behind, so the first HasChangedSince does look at the children.
    checkStamp = g_SequenceObjectCounter;
    changeStamp = Sequence_NextObjectCounter();
}

void CSequenceBaseClass::Release(bool keepSmallMap) {
    ZQObjectBase::Release(keepSmallMap);
    // The object deletes itself, so it must have been made with new and no member may be touched
    // after this call.
    delete this;
}

void CSequenceBaseClass::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    ReleaseValues(keepSmallMap, defer);
    delete this;
}

bool CSequenceBaseClass::HasChangedSince(int32_t stamp) {
    // The children are visited only if the counter has moved since the last check. While nothing
    // changes anywhere, repeated queries cost one comparison.
    if (checkStamp < g_SequenceObjectCounter) {
        UpdateChangeStamp();
        checkStamp = g_SequenceObjectCounter;
    }
    return changeStamp > stamp;
}

// ---- Key data --------------------------------------------------------------------

CTrackKeyBase::CTrackKeyBase(int32_t cls) : keyClass(cls) {
    m_objectKind = SEQ_KIND_KEYDATA;
    SequenceStruct_Bind(this);
}
CStringTrackKey::~CStringTrackKey() { FreeText(value); }
CTextTrackKey::~CTextTrackKey() { FreeText(text); }
CMomentEventKey::~CMomentEventKey() { FreeText(eventName); }
CMessageEventKey::~CMessageEventKey() {
    // Both the strings and the array that holds them belong to the key. A null array is tolerated
    // even when eventCount is not zero.
    for (int32_t i = 0; events && i < eventCount; ++i) FreeText(events[i]);
    if (events) KN_FREE(events);
    events = nullptr;
}
bool CRealTrackKey::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    GC_MarkObject(curve, false);
    return true;
}
bool CColorTrackKey::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    GC_MarkObject(curve, false);
    return true;
}

// ---- Keyframes -------------------------------------------------------------------

KeyframeBase::KeyframeBase() {
    m_objectKind = SEQ_KIND_KEYFRAME;
    SequenceStruct_Bind(this);
}

bool KeyframeBase::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    for (auto& c : channels) GC_MarkObject(c.second, false);
    return true;
}

void KeyframeBase::UpdateChangeStamp() {
    // Every child is compared with the stamp held on entry, whatever the earlier ones have pulled
    // in.
    const int32_t old = changeStamp;
    for (auto& c : channels) {
        PullStamp(c.second, old);
        if (!realKeys) continue;
        // A real key also changes through the table curve it names.
        if (CRealTrackKey* k = KeyAs<CRealTrackKey>(c.second))
            if (CAnimCurve* curve = CAnimCurveManager::GetCurve(k->curveIndex)) PullStamp(curve, old);
    }
}

CTrackKeyBase* KeyframeBase::Channel(int32_t channel) const {
    // A linear search that does not need the channels in order, which matters because AddKeyframe
    // takes them over in the order the caller gives.
    for (auto& c : channels)
        if (c.first == channel) return c.second;
    return nullptr;
}

void KeyframeBase::Put(CTrackKeyBase* key) {
    if (!key) return;
    // Finds the first channel not below the new one. With channels 0 and 2, a key for 1 goes in
    // between, while a key for 2 replaces the one already there, so Put adds no duplicates.
    size_t i = 0;
    while (i < channels.size() && channels[i].first < key->channel) ++i;
    if (i < channels.size() && channels[i].first == key->channel) channels[i].second = key;
    else channels.insert(channels.begin() + long(i), {key->channel, key});
    GC_WriteBarrier(this, key);
}

// ---- Stores ----------------------------------------------------------------------

IKeyframeStore::IKeyframeStore(int32_t cls, bool real) : keyClass(cls), realKeys(real) {
    m_objectKind = SEQ_KIND_STORE;
    SequenceStruct_Bind(this);
}

bool IKeyframeStore::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    for (size_t i = 0; i < keys.size(); ++i) GC_MarkObject(keys[i], false);
    return true;
}

void IKeyframeStore::UpdateChangeStamp() {
    const int32_t old = changeStamp;
    for (size_t i = 0; i < keys.size(); ++i) PullStamp(keys[i], old);
}

bool IKeyframeStore::AddKeyframe(bool stretch, bool disabled, KeyChannels& channels, float frame, float length) {
    // Two keyframes may not start on exactly the same frame. The test comes before anything is
    // moved, so on false the caller still has its channels.
    for (KeyframeBase* k : keys)
        if (k->frame == frame) return false;
    // Stops at the first key that starts later, which keeps an ordered list ordered: with frames
    // 0, 10 and 20, a key at 15 goes to position 2.
    size_t pos = 0;
    while (pos < keys.size() && !(keys[pos]->frame > frame)) ++pos;
    KeyframeBase* k = new KeyframeBase();
    k->frame = frame;
    k->length = length;
    k->stretch = stretch;
    k->disabled = disabled;
    k->realKeys = realKeys;
    k->keyClass = keyClass;
    k->channels = std::move(channels);
    // A moved-from container is valid but has unspecified contents, so clearing it guarantees that
    // the caller gets it back empty.
    channels.clear();
    for (auto& c : k->channels) GC_WriteBarrier(k, c.second);
    keys.insert(keys.begin() + long(pos), k);
    GC_WriteBarrier(this, k);
    // The fresh stamps move the counter past the one recorded with the flat copies, so the next
    // search sees that they are stale.
    k->MarkChanged();
    MarkChanged();
    return true;
}

namespace {
// Largest index whose frame is <= x (or < x when open); 0 when none. The
// probes are those of a plain bisection over [0, count), so a store a script
// left out of order answers as it always did.
template <bool Closed>
int32_t LastAtOrBefore(const float* frames, int32_t count, float x) {
    // With frames 0, 10, 20, 30 and x = 20, the closed form probes 2 and 3 and returns 2, while
    // the open form probes 2 and 1 and returns 1. Frame 0 is never probed, so a result of 0 may
    // also mean that no frame qualifies, and the caller has to test the first frame itself.
    uint32_t lo = 0, hi = uint32_t(count), mid = hi / 2;
    while (mid != lo) {
        const bool before = Closed ? frames[mid] <= x : frames[mid] < x;
        lo = before ? mid : lo;
        hi = before ? hi : mid;
        mid = (lo + hi) / 2;
    }
    return int32_t(lo);
}

// The same answer for frames in order, searched among the frames the index
// leaves for x: one less than the number of frames before x, 0 when none is
// (so also for a NaN x).
template <bool Closed>
[[gnu::always_inline]] inline int32_t LastAtOrBeforeSorted(const float* frames, int32_t count,
                                                          const SortedKeyIndex& index, float x) {
    uint32_t lo = 0, hi = uint32_t(count);
    index.Narrow(x, &lo, &hi);
    // Only the narrowed part is searched, but the result is counted from the start of the array,
    // so the index is that of the whole store.
    const float* end =
        std::partition_point(frames + lo, frames + hi, [x](float f) { return Closed ? f <= x : f < x; });
    return end == frames ? 0 : int32_t(end - frames) - 1;
}
}  // namespace

const IKeyframeStore::Span* IKeyframeStore::RebuildSpans() const {
    // Every edit of a keyframe or of the list takes a fresh stamp from the
    // counter, so an unmoved counter means the copy still stands.
    spans.resize(keys.size());
    frames.resize(keys.size());
    spansInOrder = true;
    for (size_t i = 0; i < keys.size(); ++i) {
        spans[i] = {keys[i]->frame, keys[i]->length, keys[i]->stretch};
        frames[i] = keys[i]->frame;
        // Written as a negated comparison so that a NaN next to another frame also counts as out
        // of order. Equal frames count as in order.
        if (i > 0 && !(spans[i - 1].frame <= spans[i].frame)) spansInOrder = false;
    }
    // The index is only valid for ordered frames. Otherwise it is emptied, and searches use the
    // plain bisection.
    if (spansInOrder)
        frameIndex.Build(uint32_t(frames.size()), [this](uint32_t i) { return frames[i]; });
    else
        frameIndex.Clear();
    spansStamp = g_SequenceObjectCounter;
    return spans.data();
}

// Kept in line: a search runs for every event track every step, and most of
// its cost otherwise is the calls and spills around a few probes.
[[gnu::always_inline]] inline bool IKeyframeStore::FindKeyRange(int32_t& first, int32_t& last, bool inclusive,
                                                                float from, float to, float direction,
                                                                float length) const {
    // Finds the keys touched by one unbroken move and leaves first and last unwritten when there
    // are none. The work is to fix which ends of the range count, reject moves that lie wholly
    // outside the keys, then search for the key at each end.
    const int32_t count = GetCount();
    if (count == 0) return false;
    // Spans must be called before the frames pointer is taken, since a rebuild can resize that
    // array.
    const Span* sp = Spans();
    const float* fr = frames.data();
    const float hi = std::max(from, to), lo = std::min(from, to);
    bool lowClosed, highClosed;
    // The starting point of a move counts and its end point does not, so consecutive steps report
    // a key once. With a key of zero length at 10, the step 5 to 10 misses it and the step 10 to
    // 15 finds it. At the end of the sequence, or at 0 when going backwards, no further step would
    // pick the key up, so inclusive closes that side. A direction of 0 is handled as backwards.
    if (direction > 0) {
        lowClosed = true;
        highClosed = hi == length && inclusive;
    } else {
        highClosed = true;
        lowClosed = lo == 0 && inclusive;
    }
    // The searches return 0 both for the first key and for no key. Ruling out a range that ends
    // before the first key makes 0 a real answer for the upper end.
    if (highClosed ? fr[0] > hi : fr[0] >= hi) return false;
    const Span& lastKey = sp[count - 1];
    // This is only an early way out for a range that starts after the last key. A stretched last
    // key skips it, but the length test on key a below still applies.
    if (!lastKey.stretch) {
        const float e = lastKey.frame + lastKey.length;
        if (lo > e || (lo == e && !lowClosed)) return false;
    }
    int32_t a = spansInOrder ? LastAtOrBeforeSorted<true>(fr, count, frameIndex, lo)
                             : LastAtOrBefore<true>(fr, count, lo);
    const float ae = sp[a].frame + sp[a].length;
    // Key a starts at or before the range but may be over already. With keys of length 1 at 0 and
    // 10, a move from 5 to 15 finds key 0, sees that it ended at 1 and goes on to key 1.
    if (ae < lo || (ae == lo && !lowClosed)) ++a;
    int32_t b;
    if (spansInOrder)
        b = highClosed ? LastAtOrBeforeSorted<true>(fr, count, frameIndex, hi)
                       : LastAtOrBeforeSorted<false>(fr, count, frameIndex, hi);
    else
        b = highClosed ? LastAtOrBefore<true>(fr, count, hi) : LastAtOrBefore<false>(fr, count, hi);
    // The range fell into a gap. With the same two keys, a move from 3 to 7 gives a = 1 and b = 0.
    if (b < a) return false;
    // A backward move gets the larger index first, so a caller that walks from first to last meets
    // the keys in the order the head did.
    if (from > to) first = b, last = a;
    else first = a, last = b;
    return true;
}

bool IKeyframeStore::FindKeysInRange(int32_t mode, int32_t first[2], int32_t last[2], bool inclusive, bool wrapped,
                                     float rate, float length, float from, float to, float direction) const {
    // Slot 0 holds the single search or leg A, and slot 1 holds leg B. A slot left at -1 had no
    // hit, so the caller can tell the legs apart.
    first[0] = first[1] = last[0] = last[1] = -1;
    // Most moves stay between the ends: one search. One that passed an end
    // searches up to that end (leg A, skipped when it starts on it), then
    // on from the other end or back from the one it bounced off (leg B).
    bool single, skipA = false, inclA = inclusive, inclSingle = inclusive;
    float toA = 0, dirA = direction, lengthA = length, fromB = 0, lengthSingle = length;
    switch (mode) {
    case 0: single = true; break;
    case 1:
        // With length 100, a forward move from 95 to 5 becomes 95 to 100 and then 0 to 5. If the
        // head starts exactly on 100 and inclusive is set, the step before already counted that
        // end, so leg A is skipped to avoid reporting it twice.
        if (direction > 0) {
            single = from <= to && !wrapped;
            skipA = from == length && inclusive, toA = length, fromB = 0;
        } else {
            single = to <= from && !wrapped;
            skipA = from == 0 && inclusive, toA = 0, fromB = length;
        }
        break;
    case 2: {
        // In this mode a bounce can leave the head beyond where it started, so comparing from and
        // to is not enough. With rate 1, going from 0.25 to 0.75 covers less than 0.99, so it is
        // taken as 0.25 down to 0 and up to 0.75. The factor 0.99 leaves room for rounding, and a
        // rate of 0 or less switches the distance test off.
        const float step = rate > 0 ? float(1.0f / rate) * 0.99f : 0.0f;
        // Leg A leaves the turning point open, because leg B starts on it with that side closed. A
        // key there is thus reported once.
        inclSingle = inclA = false;
        lengthSingle = lengthA = -1;
        // The direction passed in is the one after the bounce, so the leg before it ran the
        // opposite way.
        dirA = -direction;
        if (direction > 0) {
            single = from <= to && !wrapped && to - from >= step;
            skipA = from <= 0 && inclusive, toA = 0, fromB = 0;
        } else {
            single = to <= from && !wrapped && from - to >= step;
            skipA = from >= length && inclusive, toA = length, fromB = length;
        }
        break;
    }
    default: return false;
    }
    if (single) return FindKeyRange(first[0], last[0], inclSingle, from, to, direction, lengthSingle);
    return FindTwoLegs(first, last, skipA, inclA, toA, dirA, lengthA, inclusive, from, fromB, to, direction, length);
}

bool IKeyframeStore::FindTwoLegs(int32_t first[2], int32_t last[2], bool skipA, bool inclA, float toA, float dirA,
                                 float lengthA, bool inclusive, float from, float fromB, float to, float direction,
                                 float length) const {
    // Both results are computed before they are combined. Putting the calls straight into the
    // final expression could skip one leg and leave its slot at -1.
    const bool ra = !skipA && FindKeyRange(first[0], last[0], inclA, from, toA, dirA, lengthA);
    const bool rb = FindKeyRange(first[1], last[1], inclusive, fromB, to, direction, length);
    return rb || ra;
}

void IKeyframeStore::FindKeyframeAt(float position, KeyframeBase** found, KeyframeBase** next) const {
    // Nothing is written when no key applies, and next is also left alone when the found key is
    // the last. Callers must therefore set both pointers to null first.
    const int32_t i = KeyframeSearch_IndexAt(*this, position, NAN);
    if (i < 0) return;
    *found = keys[size_t(i)];
    if (size_t(i) + 1 < keys.size()) *next = keys[size_t(i) + 1];
}

int32_t IKeyframeStore::GetKeyframeIndexAtTime(float position, float sequenceLength) const {
    return KeyframeSearch_IndexAt(*this, position, sequenceLength);
}

// ---- Tracks ----------------------------------------------------------------------

int32_t SequenceTrack_NextId() { return s_nextTrackId; }

CSequenceBaseTrack* SequenceTrack_FindById(int32_t id) {
    auto it = TracksById().find(id);
    return it == TracksById().end() ? nullptr : it->second;
}

void SequenceTrack_ResetIds() {
    // Tracks that still exist are not deleted, they just can no longer be found by id. New tracks
    // start again from 0.
    TracksById().clear();
    s_nextTrackId = 0;
}

CSequenceBaseTrack::CSequenceBaseTrack(int32_t trackType) : id(s_nextTrackId++), type(trackType) {
    m_objectKind = SEQ_KIND_TRACK;
    // The map holds a plain pointer that does not keep the track alive, so ForgetGlobals has to
    // take it out before the track goes away.
    TracksById()[id] = this;
    SequenceStruct_Bind(this);
}

CSequenceBaseTrack::~CSequenceBaseTrack() {
    // Tags are plain objects outside the collector and owned by the track, so they are deleted
    // here.
    for (TrackTag*& t : tags) {
        delete t;
        t = nullptr;
    }
    FreeText(name);
}

void CSequenceBaseTrack::ForgetGlobals() {
    // Release and DetachWeakRefs both come through here, so a repeated run must be harmless: a
    // curve is destroyed only while the curve table still contains it. Owned resources of other
    // kinds are not touched.
    for (ZQObjectBase* r : ownedResources)
        if (r && r->m_objectKind == SEQ_KIND_CURVE) {
            CAnimCurve* c = static_cast<CAnimCurve*>(r);
            if (CAnimCurveManager::ContainsCurve(c)) CAnimCurveManager::DestroyCurve(c);
        }
    auto it = TracksById().find(id);
    // After SequenceTrack_ResetIds an older track can share its id with a newer one. Comparing the
    // pointer stops the older track from removing the newer one's entry.
    if (it != TracksById().end() && it->second == this) TracksById().erase(it);
}

void CSequenceBaseTrack::Release(bool keepSmallMap) {
    ForgetGlobals();
    CSequenceBaseClass::Release(keepSmallMap);
}

void CSequenceBaseTrack::DetachWeakRefs() {
    ForgetGlobals();
    ZQObjectBase::DetachWeakRefs();
}

bool CSequenceBaseTrack::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    for (ZQObjectBase* r : ownedResources) GC_MarkObject(r, false);
    // Parent, children and later siblings are all marked, so a reachable track keeps the tree
    // around it alive.
    GC_MarkObject(parent, false);
    for (CSequenceBaseTrack* c = firstChild; c; c = c->next) GC_MarkObject(c, false);
    for (CSequenceBaseTrack* s = next; s; s = s->next) GC_MarkObject(s, false);
    GC_MarkObject(GetKeyframeStore(), false);
    // This can also resolve the link for the first time and store the target, so marking may write
    // to the tag.
    GC_MarkObject(GetLinkedTrack(), false);
    return true;
}

void CSequenceBaseTrack::SetTag(TrackTag* tag) {
    // The track takes ownership in every case: a tag whose kind is outside 0 to 2 is deleted at
    // once, and an accepted one replaces and deletes the earlier tag of its kind.
    if (!tag || tag->kind < 0 || tag->kind > 2) {
        delete tag;
        return;
    }
    delete tags[tag->kind];
    tags[tag->kind] = tag;
}

CSequenceBaseTrack* CSequenceBaseTrack::GetLinkedTrack() {
    TagLink* link = static_cast<TagLink*>(tags[TAG_LINK]);
    if (!link) return nullptr;
    // The link is resolved on first use, so its target may be created after the tag is set. A
    // failed lookup is not remembered and is tried again on the next call.
    if (!link->target) link->target = SequenceTrack_FindById(link->targetId);
    return link->target;
}

CSequenceBaseTrack* CSequenceBaseTrack::FollowLinks() {
    // Link chains are short; a cycle is cut at the first track seen again
    // (the walk is bounded by the tracks visited so far).
    CSequenceBaseTrack* t = this;
    // The first 16 visited tracks are kept on the stack, so ordinary chains need no allocation.
    // For A to B to C and back to B, the walk reaches C, sees that B was visited and returns C.
    CSequenceBaseTrack* seen[16];
    int n = 0;
    std::vector<CSequenceBaseTrack*> more;
    for (;;) {
        CSequenceBaseTrack* l = t->GetLinkedTrack();
        if (!l) return t;
        for (int i = 0; i < n; ++i)
            if (seen[i] == l) return t;
        for (CSequenceBaseTrack* m : more)
            if (m == l) return t;
        // Catches a track linked to itself at the very first step, when the visited list is still
        // empty.
        if (l == this) return t;
        if (n < 16) seen[n++] = t;
        else more.push_back(t);
        t = l;
    }
}

void CSequenceBaseTrack::AddChild(CSequenceBaseTrack* child) {
    if (!child) return;
    // The child goes to the front, so adding A and then B gives the order B, A with A as
    // lastChild. Its old neighbours are not updated, so it must not be in another list at the
    // time.
    child->parent = this;
    child->prev = nullptr;
    child->next = firstChild;
    if (firstChild) firstChild->prev = child;
    else lastChild = child;
    firstChild = child;
    GC_WriteBarrier(this, child);
}

bool CSequenceSpriteFramesTrack::GetFrameAtTime(float t, float* frame) {
    // Both must start as null, because FindKeyframeAt may write neither of them.
    KeyframeBase *a = nullptr, *b = nullptr;
    keyframes->FindKeyframeAt(t, &a, &b);
    CSpriteFramesTrackKey* ka = a ? KeyAs<CSpriteFramesTrackKey>(a->First()) : nullptr;
    CSpriteFramesTrackKey* kb = b ? KeyAs<CSpriteFramesTrackKey>(b->First()) : nullptr;
    if (!ka && !kb) {
        *frame = -1;
        return false;
    }
    if (!ka) {
        *frame = float(kb->imageIndex);
        return true;
    }
    const float f0 = float(ka->imageIndex), s0 = a->frame;
    if (kb) {
        // Between two keys the image index is interpolated: from image 0 at frame 0 to image 5 at
        // frame 10, t = 4 gives 2. Equal start frames would divide by zero, so the first key's
        // image is used.
        const float s1 = b->frame;
        *frame = s1 != s0 ? f0 + (float(kb->imageIndex) - f0) * (t - s0) / (s1 - s0) : f0;
        return true;
    }
    // After the last key the value advances by one image over the key's length. With image 5 at
    // frame 10 and length 4, t = 12 gives 5.5. A zero length is taken as 1 to avoid dividing by
    // zero.
    float e = s0 + a->length;
    if (e == s0) e = s0 + 1;
    *frame = f0 + (t - s0) / (e - s0);
    return true;
}

CSequenceRealTrack::CSequenceRealTrack() : CSequenceParameterTrack(TRACK_REAL) {
    keyframes = new CKeyFrameStore<CRealTrackKey>();
    GC_WriteBarrier(this, keyframes);
}

CSequenceColorTrack::CSequenceColorTrack() : CSequenceParameterTrack(TRACK_COLOR) {
    keyframes = new CKeyFrameStore<CColorTrackKey>();
    GC_WriteBarrier(this, keyframes);
}

bool CSequenceRealTrack::KeyframesChangedSince(int32_t stamp) { return keyframes && keyframes->HasChangedSince(stamp); }
// Returns the stored stamp without looking at the keyframes, so it is only up to date after
// KeyframesChangedSince. A track without a store gives -1.
int32_t CSequenceRealTrack::GetKeyframesChangeStamp() { return keyframes ? keyframes->changeStamp : -1; }
bool CSequenceColorTrack::KeyframesChangedSince(int32_t stamp) {
    return keyframes && keyframes->HasChangedSince(stamp);
}
int32_t CSequenceColorTrack::GetKeyframesChangeStamp() { return keyframes ? keyframes->changeStamp : -1; }

CSequenceBaseTrack* SequenceTrack_Create(const char* kind) {
    if (!kind) return nullptr;
    struct Maker {
        const char* name;
        CSequenceBaseTrack* (*make)();
    };
    // Names are matched exactly, including case, and an unknown one gives null. A new track kind
    // needs an entry here to be created by name. The constructor has already given the returned
    // track an id and put it in the id map.
    static const Maker kMakers[] = {
        {"GraphicTrack", []() -> CSequenceBaseTrack* { return new CSequenceGraphicTrack(); }},
        {"AudioTrack", []() -> CSequenceBaseTrack* { return new CSequenceAudioTrack(); }},
        {"RealTrack", []() -> CSequenceBaseTrack* { return new CSequenceRealTrack(); }},
        {"ColourTrack", []() -> CSequenceBaseTrack* { return new CSequenceColorTrack(); }},
        {"BoolTrack", []() -> CSequenceBaseTrack* { return new CSequenceBoolTrack(); }},
        {"StringTrack", []() -> CSequenceBaseTrack* { return new CSequenceStringTrack(); }},
        {"SequenceTrack", []() -> CSequenceBaseTrack* { return new CSequenceSequenceTrack(); }},
        {"ClipMaskTrack", []() -> CSequenceBaseTrack* { return new CSequenceClipMaskTrack(); }},
        {"ClipMask_Mask", []() -> CSequenceBaseTrack* { return new CSequenceClipMask_MaskTrack(); }},
        {"ClipMask_Subject", []() -> CSequenceBaseTrack* { return new CSequenceClipMask_SubjectTrack(); }},
        {"GroupTrack", []() -> CSequenceBaseTrack* { return new CSequenceGroupTrack(); }},
        {"SpriteFramesTrack", []() -> CSequenceBaseTrack* { return new CSequenceSpriteFramesTrack(); }},
        {"InstanceTrack", []() -> CSequenceBaseTrack* { return new CSequenceInstanceTrack(); }},
        {"TextTrack", []() -> CSequenceBaseTrack* { return new CSequenceTextTrack(); }},
        {"ParticleTrack", []() -> CSequenceBaseTrack* { return new CSequenceParticleTrack(); }},
    };
    for (const Maker& m : kMakers)
        if (std::strcmp(m.name, kind) == 0) return m.make();
    return nullptr;
}

// ---- The sequence ----------------------------------------------------------------

CSequence::CSequence() {
    m_objectKind = SEQ_KIND_SEQUENCE;
    SequenceStruct_Bind(this);
    // Adds eight integer members, all -1. Sequence_EventMemberName knows only 0 to 6 and returns
    // null for 7, so the last name is supplied here.
    for (int32_t e = 0; e <= 7; ++e) AddInt(e < 7 ? Sequence_EventMemberName(e) : "event_broadcast_message", -1, 7);
    messageEventKeyframes = new CKeyFrameStore<CMessageEventKey>();
    GC_WriteBarrier(this, messageEventKeyframes);
    momentKeyframes = new CKeyFrameStore<CMomentEventKey>();
    GC_WriteBarrier(this, momentKeyframes);
}

CSequence::~CSequence() { FreeText(name); }

bool CSequence::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    GC_MarkObject(messageEventKeyframes, false);
    GC_MarkObject(momentKeyframes, false);
    for (CSequenceBaseTrack* t = tracks; t; t = t->next) GC_MarkObject(t, false);
    return true;
}

void CSequence::AddTrack(CSequenceBaseTrack* track) {
    if (!track) return;
    // Tracks are added at the front, so the list runs in the reverse of the order in which they
    // were added.
    track->prev = nullptr;
    track->next = tracks;
    if (tracks) tracks->prev = track;
    else lastTrack = track;
    tracks = track;
    GC_WriteBarrier(this, track);
}

const char* Sequence_EventMemberName(int32_t e) {
    static const char* const kNames[] = {"event_create",     "event_destroy",  "event_clean_up",    "event_step",
                                         "event_step_begin", "event_step_end", "event_async_system"};
    return e >= 0 && e < 7 ? kNames[e] : nullptr;
}

float Math_WrapModFloat(float v, float m) {
    // A modulus that is zero, negative or NaN leaves the value as it is.
    if (!(m > 0)) return v;
    float r = std::fmod(v, m);
    // fmod keeps the sign of v, so -30 with m = 100 gives -30 and then 70. For a tiny negative
    // remainder the sum can round up to m itself, which the next line turns into 0 to keep the
    // result below m.
    if (r < 0) r += m;
    if (r >= m) r = 0;
    return r;
}

void Sequence_WrapHeadPosition(const CSequence* seq, float* head, float* direction, bool* finished, bool* wrapped) {
    // finished is reset on each call, but wrapped is only ever set, so the caller has to clear it
    // beforehand.
    if (!seq) return;
    *finished = false;
    const float L = seq->length;
    float h = *head;
    switch (seq->loopmode) {
    case 2:
        if (h < 0 || h >= L) {
            // A head below 0 is mirrored, then the number of whole lengths decides the side. With
            // L = 100, 130 gives n = 1 and becomes 70 going backwards, while -20 becomes 20 going
            // forwards. The direction is set from n rather than flipped, so several bounces in one
            // step also come out right.
            if (h < 0) h = -h;
            const float q = L > 0 ? h / L : 0;
            // Converting an infinite or NaN value to an integer is undefined, so such a quotient
            // counts as 0.
            const int64_t n = std::isfinite(q) ? int64_t(q) : 0;
            const float r = Math_WrapModFloat(h, L);
            h = (n & 1) ? L - r : r;
            *direction = (n & 1) ? -1.0f : 1.0f;
            *wrapped = true;
        }
        break;
    case 1:
        // The length itself is already outside the range, so a head exactly on it goes to 0.
        if (h < 0 || h >= L) {
            h = Math_WrapModFloat(h, L);
            *wrapped = true;
        }
        break;
    case 0:
        if (h <= 0) {
            h = 0;
            // The head is finished only if it was moving towards the end it reached. One that
            // rests on 0 and is about to play forwards is not.
            if (*direction < 0) *finished = *wrapped = true;
        } else if (h >= L) {
            h = L;
            if (*direction > 0) *finished = *wrapped = true;
        }
        break;
    default: break;
    }
    *head = h;
}
