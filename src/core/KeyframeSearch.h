// The search for the keyframe whose time span holds a position, shared by
// room sprite elements and sequence keyframe stores. A keyframe spans from its
// frame for its length, or, when stretched, up to the next keyframe's frame
// (without end for the last one).
#pragma once
#include <cfloat>
#include <cstdint>

// Keys is anything with Count(), Frame(i), Length(i) and Stretch(i), sorted by
// frame. Returns the index found, -1 when none; a head standing exactly at the
// end of the sequence belongs to a last keyframe that ends there.
template <typename Keys>
int32_t KeyframeSearch_IndexAt(const Keys& keys, float t, float sequenceLength) {
    const int32_t count = keys.Count();
    if (count <= 0) return -1;
    auto end = [&](int32_t i) -> float {
        if (!keys.Stretch(i)) return keys.Frame(i) + keys.Length(i);
        return i + 1 < count ? keys.Frame(i + 1) : FLT_MAX;
    };
    auto holds = [&](int32_t i) { return keys.Frame(i) <= t && t < end(i); };
    int32_t lo = 0, hi = count, mid = count / 2;
    while (mid != lo) {
        if (holds(mid)) return mid;
        if (keys.Frame(mid) > t) hi = mid;
        else lo = mid;
        mid = (lo + hi) / 2;
    }
    if (holds(lo)) return lo;
    if (lo == count - 1 && t == sequenceLength && end(lo) == sequenceLength) return lo;
    return -1;
}
