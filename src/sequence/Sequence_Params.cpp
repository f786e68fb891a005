// Parameter tracks: real and colour channels baked from their keys (and the
// curves keys name) into sorted (time, value) lists, looked up by bisection,
// colours packed back, and the integral of a channel over a span.
#include <algorithm>
#include <cmath>

#include "core/Console.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Model.h"

namespace {

// The key's curve: the one inside it, else the table entry it names (a
// console line and null when that entry is missing).
template <class K>
CAnimCurve* KeyCurve(const K* k) {
    // An embedded curve is returned as it is, even when null and without a console line; the
    // builders skip a key whose curve comes back null.
    if (k->embeddedCurve) return k->curve;
    CAnimCurve* c = CAnimCurveManager::GetCurve(k->curveIndex);
    if (!c) g_pConsole->Output("Could not find anim curve.\n");
    return c;
}

// A table index counts as a curve even when its entry turns out to be missing, so such a key is
// skipped by the builders instead of falling back to its plain value. A null key gives false,
// which lets callers pass a failed lookup straight in.
template <class K>
bool HasCurve(const K* k) {
    return k && ((k->embeddedCurve && k->curve) || k->curveIndex != -1);
}

// Duration of a curve-driven key (truncated to whole frames); false when a
// stretched last key of a sequence without length adds nothing.
bool CurveDuration(const IKeyframeStore* store, size_t i, float length, float* out) {
    const KeyframeBase* k = store->keys[i];
    const bool last = i + 1 == store->keys.size();
    float d;
    if (k->stretch && last) {
        // With no length there is nothing to stretch into. Otherwise the last key runs to length +
        // 1: length 60 and a key at frame 50 give 11 frames.
        if (length + 1 <= 0) return false;
        d = length + 1 - k->frame;
    } else if (k->stretch) {
        // Two keys on the same frame give a span of 0, and the key's own length is used instead.
        const float span = store->keys[i + 1]->frame - k->frame;
        d = span > 0 ? span : k->length;
    } else {
        d = k->length;
    }
    *out = std::trunc(d);
    return true;
}

// The three vectors are parallel and must grow together. Old points are dropped first, because the
// builders only append. The built flag is set even if no point follows, so it means "was baked",
// not "has values". The channel must not be negative.
void Reserve(CSequenceParameterTrack* t, int32_t channel) {
    if (int32_t(t->points.size()) <= channel) {
        t->points.resize(size_t(channel) + 1);
        t->built.resize(size_t(channel) + 1, 0);
        t->index.resize(size_t(channel) + 1);
    }
    t->points[size_t(channel)].clear();
    t->index[size_t(channel)].Clear();
    t->built[size_t(channel)] = 1;
}

}  // namespace

void CSequenceRealTrack::BuildChannel(int32_t channel, float length) {
    Reserve(this, channel);
    if (!keyframes) return;
    const IKeyframeStore* store = keyframes;
    for (size_t i = 0; i < store->keys.size(); ++i) {
        const KeyframeBase* k = store->keys[i];
        CRealTrackKey* key = k->Key<CRealTrackKey>(channel);
        // A key without an entry for this channel may borrow its first one only when that is
        // curve-driven; a plain value is not spread to other channels.
        if (!key) {
            key = k->FirstKey<CRealTrackKey>();
            if (!HasCurve(key)) continue;
        }
        const bool last = i + 1 == store->keys.size();
        if (!HasCurve(key)) {
            const float v = key->value;
            AppendPoint(channel, k->frame, v);
            if (k->stretch && !last) {
                // The second point lies on the next key's own frame, so the value holds right up
                // to it. With keys at 0 and 10 the points are (0, v) and (10, v); a key one frame
                // away needs no second point.
                const float nf = store->keys[i + 1]->frame;
                if (nf > k->frame + 1) AppendPoint(channel, nf, v);
            } else if (k->stretch) {
                if (length + 1 - k->frame > 1) AppendPoint(channel, length + 1, v);
            } else if (k->length > 1) {
                AppendPoint(channel, k->frame + k->length, v);
            }
            continue;
        }
        float d;
        if (!CurveDuration(store, i, length, &d)) continue;
        CAnimCurve* curve = KeyCurve(key);
        if (!curve) continue;
        // A curve with fewer channels drives the remaining ones with its last: channel 1 of a
        // one-channel curve reads min(1, 0) = 0. A curve with no channels gives -1 and adds
        // nothing.
        const int32_t c = std::min(channel, curve->ChannelCount() - 1);
        if (c >= 0) curve->AppendChannelPoints(this, c, channel, k->frame, d, 1);
    }
}

void CSequenceColorTrack::BuildChannel(int32_t channel, float length) {
    Reserve(this, channel);
    if (!keyframes) return;
    const IKeyframeStore* store = keyframes;
    for (size_t i = 0; i < store->keys.size(); ++i) {
        const KeyframeBase* k = store->keys[i];
        CColorTrackKey* key = k->Key<CColorTrackKey>(channel);
        // One packed colour holds the four channels, so the first key can stand in whether or not
        // it has a curve.
        if (!key) key = k->FirstKey<CColorTrackKey>();
        if (!key) continue;
        const bool last = i + 1 == store->keys.size();
        if (!HasCurve(key)) {
            // Channel 0 is the top byte and channels 1 to 3 run upwards from the lowest. For
            // 0x80FF0000 channel 0 is 128/255, channel 3 is 1 and the other two are 0.
            static const int kShift[4] = {24, 0, 8, 16};
            const uint32_t c = uint32_t(key->color);
            const float v = channel >= 0 && channel < 4 ? float((c >> kShift[channel]) & 0xff) / 255.0f : 0.0f;
            AppendPoint(channel, k->frame, v);
            if (k->stretch && !last) {
                const float nf = store->keys[i + 1]->frame;
                // The hold ends one frame before the next key, unlike in the real track: keys at 0
                // and 10 give points at 0 and 9.
                if (nf > k->frame + 1) AppendPoint(channel, nf - 1, v);
            } else if (k->stretch) {
                if (length + 1 - k->frame > 1) AppendPoint(channel, length + 1, v);
            } else if (k->length > 1) {
                AppendPoint(channel, k->frame + k->length - 1, v);
            }
            continue;
        }
        float d;
        if (!CurveDuration(store, i, length, &d)) continue;
        CAnimCurve* curve = KeyCurve(key);
        if (!curve) continue;
        const int32_t c = std::min(channel, curve->ChannelCount() - 1);
        // The last argument is 1/255 here, where the real track passes 1.
        if (c >= 0) curve->AppendChannelPoints(this, c, channel, k->frame, d, 0.003921569f);
    }
}

bool CSequenceParameterTrack::GetChannelValueChecked(int32_t channel, float* out, float time, float length) {
    if (!out || channel < 0) return false;
    const int32_t count = int32_t(points.size());
    const bool ready = channel < count && built[size_t(channel)] && !points[size_t(channel)].empty();
    if (!ready || checkStamp < Sequence_GetObjectCounter()) {
        bool valid = false;
        if (ready) {
            // Remembering the counter avoids asking about the keyframes again until it moves on.
            checkStamp = Sequence_GetObjectCounter();
            valid = !KeyframesChangedSince(changeStamp);
        }
        if (!valid) {
            const int32_t upto = std::max(count, channel + 1);
            for (int32_t c = 0; c < upto; ++c) {
                // Channels baked earlier are rebuilt along with the requested one, because they
                // share a single change stamp: refreshing one alone would mark the others as
                // current while they hold old points.
                if (c < count && !built[size_t(c)] && c != channel) continue;
                BuildChannel(c, length);
                IndexChannel(c);
            }
            const int32_t s = GetKeyframesChangeStamp();
            if (s > changeStamp) changeStamp = s;
        }
    }
    // This reference may only be taken after the rebuild, since Reserve can resize the outer
    // vector.
    const std::vector<Point>& pts = points[size_t(channel)];
    if (pts.empty()) return false;
    *out = LookUp(pts.data(), pts.size(), index[size_t(channel)], time);
    return true;
}

// Must follow BuildChannel, whose Reserve call clears the index.
void CSequenceParameterTrack::IndexChannel(int32_t channel) {
    const std::vector<Point>& p = points[size_t(channel)];
    index[size_t(channel)].Build(uint32_t(p.size()), [&p](uint32_t i) { return p[i].time; });
}

bool CSequenceRealTrack::Evaluate(int32_t channel, float* out, float time, float length) {
    if (HasTag(TAG_DISABLE) || !keyframes || keyframes->GetCount() == 0) return false;
    return GetChannelValue(channel, out, time, length);
}

bool CSequenceColorTrack::Evaluate(uint32_t* out, float time, float length) {
    if (HasTag(TAG_DISABLE) || !keyframes || keyframes->GetCount() == 0) return false;
    float v[4] = {1, 1, 1, 1};
    // One channel without a value fails the whole colour, and the caller's default stays in place.
    for (int32_t c = 0; c < 4; ++c)
        if (!GetChannelValue(c, &v[c], time, length)) return false;
    uint32_t b[4];
    for (int32_t c = 0; c < 4; ++c) {
        // Clamped to a byte: a curve dipping below 0 gives 0, never a flash of 255.
        const float s = v[c] * 255.0f;
        b[c] = !(s > 0) ? 0u : s >= 255.0f ? 255u : uint32_t(int32_t(s));
    }
    *out = b[1] | b[2] << 8 | b[3] << 16 | b[0] << 24;
    return true;
}

// Reads points that are already baked and bakes none itself, so the channel has to be evaluated
// first. The result is kept at 0 or above, which leaves a caller's -1 free to mean "no integral".
bool CSequenceParameterTrack::IntegrateChannel(int32_t channel, float* out, float from, float to) {
    IKeyframeStore* store = GetKeyframeStore();
    if (HasTag(TAG_DISABLE) || !store || store->GetCount() == 0) return false;
    if (channel < 0 || size_t(channel) >= points.size() || points[size_t(channel)].empty()) return false;
    const std::vector<Point>& p = points[size_t(channel)];
    const size_t n = p.size();
    float r = 0;
    if (to <= from) {
        r = 0;
    } else if (n == 1) {
        r = (to - from) * p[0].value;
    } else {
        // Before the first point its value is held constant.
        const float head = std::min(p[0].time, to) - from;
        if (head > 0) r += head * p[0].value;
        size_t i = 0;
        for (; i + 1 < n && p[i].time < to; ++i) {
            const float g = p[i].time, a = p[i].value, l = p[i + 1].time, b = p[i + 1].value;
            if (!(from < l)) continue;
            const float start = std::max(g, from);
            const float m = std::min(l, to) - start;
            if (!(m > 0)) continue;
            if (interpolation == 1) {
                // Area under the sloped piece. Points (0, 0) and (10, 10) integrated from 2 to 6
                // give slope 1, va 2 and m 4, so 8 + 8 = 16.
                const float slope = l != g ? (b - a) / (l - g) : 0.0f;
                const float va = a + slope * (start - g);
                r += slope / 2 * m * m + va * m;
            } else {
                r += m * a;
            }
        }
        // The loop stops at the last point or at the first one not before the end. In the second
        // case the tail is zero or negative and adds nothing; in the first the last value is held.
        const float tail = to - std::max(p[i].time, from);
        if (tail > 0) r += tail * p[i].value;
    }
    *out = std::max(r, 0.0f);
    return true;
}
