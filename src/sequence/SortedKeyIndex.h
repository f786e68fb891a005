// A bucket index over float keys in ascending order (baked channel times,
// keyframe frames): it narrows an upper- or lower-bound search to the keys
// sharing the probe's bucket, so a lookup costs a multiply and a probe or two
// instead of a whole bisection.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

class SortedKeyIndex {
public:
    // Indexes count keys read by key(i). Keys out of order, not finite or all
    // equal get no index (Narrow then answers false and callers bisect).
    template <class Key>
    void Build(uint32_t count, Key key) {
        m_start.clear();
        if (count < 2) return;
        for (uint32_t i = 0; i < count; ++i)
            if (!std::isfinite(key(i)) || (i > 0 && !(key(i - 1) <= key(i)))) return;
        const float first = key(0), span = key(count - 1) - first;
        // A float counts buckets exactly up to 2^24; past a million keys a
        // bucket simply holds a few more.
        m_buckets = count < kMaxBuckets ? count : kMaxBuckets;
        m_scale = float(m_buckets) / span;
        if (!(span > 0) || !std::isfinite(m_scale) || !(m_scale > 0)) return;
        m_origin = first;
        m_bucketsF = float(m_buckets);
        m_start.resize(size_t(m_buckets) + 1);
        uint32_t b = 0;
        for (uint32_t i = 0; i < count; ++i)
            for (const uint32_t kb = Bucket(key(i)); b <= kb; ++b) m_start[b] = i;
        for (; b <= m_buckets; ++b) m_start[b] = count;
    }
    void Clear() { m_start.clear(); }
    bool Ready() const { return !m_start.empty(); }

    // The keys [*lo, *hi) that an upper or lower bound of x can land among
    // (it may also land on *hi). The bucket of x never decreases as x grows,
    // so every key of an earlier bucket is below x and every key of a later
    // one above it: a search within the range answers as one over all keys.
    // False when there is no index or x is NaN.
    bool Narrow(float x, uint32_t* lo, uint32_t* hi) const {
        if (m_start.empty() || std::isnan(x)) return false;
        const uint32_t b = Bucket(x);
        *lo = m_start[b];
        *hi = m_start[b + 1];
        return true;
    }

private:
    static constexpr uint32_t kMaxBuckets = 1u << 20;
    // Rounding keeps the subtraction and the product monotone in x, and so
    // the bucket too.
    uint32_t Bucket(float x) const {
        const float d = (x - m_origin) * m_scale;
        if (!(d > 0)) return 0;
        return d < m_bucketsF ? uint32_t(d) : m_buckets - 1;
    }
    std::vector<uint32_t> m_start;  // first key of each bucket, then the count
    float m_origin = 0, m_scale = 0, m_bucketsF = 0;
    uint32_t m_buckets = 0;
};
