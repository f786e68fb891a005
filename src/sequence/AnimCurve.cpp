// Animation curves, their point caches and the curve table. See AnimCurve.h.
#include "sequence/AnimCurve.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/Console.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/MemoryManager.h"
#include "core/RValue.h"
#include "sequence/Sequence_Reader.h"

namespace {
// A curve's index is its slot here. A null slot is free and gets reused, so an index can later
// name a different curve. Each curve in a slot is also a GC root; setting and clearing both
// together keeps a listed curve from being collected.
std::vector<CAnimCurve*> s_slots;
int32_t s_live = 0;


// The Catmull-Rom builder's scratch points survive between builds.
std::vector<CAnimCurveChannel::Entry> s_scratch;
}  // namespace

// ---- Channels --------------------------------------------------------------------

CAnimCurveChannel::~CAnimCurveChannel() {
    // The channel owns its name and frees it here, so a name stored in it must be its own
    // KN_FREE-compatible copy, such as String_Duplicate gives.
    if (name) KN_FREE(name);
    name = nullptr;
}

// The points are held as raw pointers in a vector, so they stay alive through this marking. When
// the base class returns false, the points are not visited.
bool CAnimCurveChannel::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    for (CCurvePoint* p : points) GC_MarkObject(p, false);
    return true;
}

void CAnimCurveChannel::Rebuild() {
    BuildPointCache();
    // A fresh stamp: a point edited next gets a newer one and is seen.
    MarkChanged();
}

// Stops at the first changed point, because one rebuild takes in all the points and renews the
// channel's stamp.
void CAnimCurveChannel::UpdateChangeStamp() {
    for (CCurvePoint* p : points)
        if (p && p->HasChangedSince(changeStamp)) {
            Rebuild();
            return;
        }
}

// Called before each read of the cache. An empty cache means "not built", which is how Invalidate
// forces a rebuild; a channel that builds to nothing is therefore tried again on every call.
void CAnimCurveChannel::UpdatePointCache() {
    if (cache.empty()) {
        Rebuild();
        checkStamp = Sequence_GetObjectCounter();
        return;
    }
    // The object counter gates the scan: while it has not moved past checkStamp, the points are
    // not looked at, which keeps repeated evaluation cheap.
    if (checkStamp < Sequence_GetObjectCounter()) {
        for (CCurvePoint* p : points)
            if (p && p->HasChangedSince(changeStamp)) {
                Rebuild();
                break;
            }
        checkStamp = Sequence_GetObjectCounter();
    }
}

// A cache this large is a damaged or hostile channel, not a curve.
constexpr int64_t kMaxCacheEntries = int64_t(1) << 22;

// Cache entries the curves read so far from the game's curve chunk would
// hold: the chunk as a whole stays within the one-curve limit.
static int64_t s_chunkCacheEntries = 0;

// Predicts the cache size without building it, following the builders' loops. With 5 points and 16
// iterations, Catmull-Rom gives 16 * 4 + 1 = 65 entries and Bézier 32 * 4 + 1 = 129. Without
// iterations just the closing point is stored, hence 1; other types store one entry per point.
static int64_t CacheEntriesFor(int32_t type, int32_t iterations, size_t points) {
    if (type != ANIMCURVE_CATMULLROM && type != ANIMCURVE_BEZIER) return int64_t(points);
    if (points < 2) return 0;
    if (iterations <= 0) return 1;
    const int64_t per = type == ANIMCURVE_BEZIER ? 2 * int64_t(iterations) : int64_t(iterations);
    return per * int64_t(points - 1) + 1;
}

void CAnimCurveChannel::BuildPointCache() {
    cache.clear();
    const int64_t per = type == ANIMCURVE_BEZIER ? 2 * int64_t(iterations) : int64_t(iterations);
    // Checked in 64 bits before anything is allocated. A refused channel keeps an empty cache, so
    // Evaluate returns 0 for it.
    if ((type == ANIMCURVE_CATMULLROM || type == ANIMCURVE_BEZIER) && per * int64_t(points.size()) > kMaxCacheEntries) {
        g_pConsole->Output("Animation curve channel too detailed (%d points, %d iterations)\n", int(points.size()),
                           int(iterations));
        return;
    }
    // A type other than Catmull-Rom or Bézier falls through to the linear case, where the points
    // themselves are the polyline and null points are skipped.
    if (type == ANIMCURVE_CATMULLROM) BuildCatmullRom();
    else if (type == ANIMCURVE_BEZIER) BuildBezier();
    else
        for (CCurvePoint* p : points)
            if (p) cache.push_back({p->posx, p->value});
    for (CCurvePoint* p : points)
        if (p && p->changeStamp > changeStamp) changeStamp = p->changeStamp;
}

// Evaluates each segment as a pyramid of linear blends over four neighbouring points (A1 to A3,
// then B1 and B2, then C). A null point or fewer than two points leaves the cache empty.
void CAnimCurveChannel::BuildCatmullRom() {
    const int32_t n = int32_t(points.size());
    for (CCurvePoint* p : points)
        if (!p) return;
    if (n < 2) {
        g_pConsole->Output("Cannot evaluate catmull-rom animation curve, a minimum of 2 points is required\n");
        return;
    }
    float minV = 3.40282347e38f, maxV = 1.17549435e-38f;
    for (CCurvePoint* p : points) {
        minV = std::min(minV, p->value);
        maxV = std::max(maxV, p->value);
    }
    // Values are scaled down so that their size does not swamp x in the knot distances. Values
    // from 2 to 12 give scale 10, so 7 becomes 0.5 and is turned back by 0.5 * 10 + 2. The floor
    // of 1 leaves small ranges unstretched and avoids dividing by zero on a flat curve.
    const float scale = std::max(maxV - minV, 1.0f);
    const float inv = 1.0f / scale;
    if (s_scratch.size() < size_t(n) + 2) s_scratch.resize(size_t(n) + 2);
    Entry* S = s_scratch.data();
    for (int32_t i = 0; i < n; ++i) S[i + 1] = {points[size_t(i)]->posx, (points[size_t(i)]->value - minV) * inv};
    // The end points are doubled so that the first and last segments also have four points to work
    // on.
    S[0] = S[1];
    S[n + 1] = S[n];
    // The fourth root of the squared distance is the square root of the distance, the centripetal
    // spacing. Coinciding points, such as the doubled ends, get 0.0001 and thus a knot step of
    // 0.1, which keeps the divisions by knot differences below away from zero.
    auto knot = [](const Entry& a, const Entry& b) {
        const float dx = b.x - a.x, dy = b.value - a.value;
        float d2 = dx * dx + dy * dy;
        if (d2 == 0) d2 = 0.0001f;
        return std::sqrt(std::sqrt(double(d2)));
    };
    struct P {
        float x, y;
    };
    auto mix = [](double wa, P a, double wb, P b) { return P{float(wa * a.x + wb * b.x), float(wa * a.y + wb * b.y)}; };
    for (int32_t s = 0; s + 1 < n; ++s) {
        const P P0{S[s].x, S[s].value}, P1{S[s + 1].x, S[s + 1].value}, P2{S[s + 2].x, S[s + 2].value},
            P3{S[s + 3].x, S[s + 3].value};
        const double t0 = 0;
        const double t1 = t0 + knot(S[s], S[s + 1]);
        const double t2 = t1 + knot(S[s + 1], S[s + 2]);
        const double t3 = t2 + knot(S[s + 2], S[s + 3]);
        float lower = P1.x;
        for (int32_t j = 0; j < iterations; ++j) {
            // t runs from t1 up to but not including t2, so a segment stores its start point and
            // leaves its end to the next segment, or to the push after the loop for the last one.
            const double t = j * ((t2 - t1) / iterations) + t1;
            const P A1 = mix((t1 - t) / t1, P0, t / t1, P1);
            const P A2 = mix((t2 - t) / (t2 - t1), P1, (t - t1) / (t2 - t1), P2);
            const P A3 = mix((t3 - t) / (t3 - t2), P2, (t - t2) / (t3 - t2), P3);
            const P B1 = mix((t2 - t) / t2, A1, t / t2, A2);
            const P B2 = mix((t3 - t) / (t3 - t1), A2, (t - t1) / (t3 - t1), A3);
            const P C = mix((t2 - t) / (t2 - t1), B1, (t - t1) / (t2 - t1), B2);
            // Keeps x from running backwards or past the segment's end; the bisection in Evaluate
            // needs entries in ascending x.
            const float x = std::min(std::max(C.x, lower), P2.x);
            lower = x;
            cache.push_back({x, C.y * scale + minV});
        }
    }
    cache.push_back({points.back()->posx, points.back()->value});
}

// Samples a cubic per pair of points, with 2 * iterations steps each. Unlike the Catmull-Rom
// builder it stores x as computed, so the bisection relies on handles that keep x ascending.
void CAnimCurveChannel::BuildBezier() {
    const int32_t n = int32_t(points.size());
    for (CCurvePoint* p : points)
        if (!p) return;
    if (n < 2) {
        g_pConsole->Output("Cannot evaluate bezier animation curve, a minimum of 2 points is required\n");
        return;
    }
    const int32_t steps = 2 * iterations;
    const float u = steps > 0 ? 1.0f / float(steps) : 0.0f;
    for (int32_t s = 0; s + 1 < n; ++s) {
        const CCurvePoint* a = points[size_t(s)];
        const CCurvePoint* b = points[size_t(s) + 1];
        // Handles are offsets from their own point, so they are added to it to get the control
        // points.
        const float c1x = a->posx + a->outHandleX, c1y = a->value + a->outHandleValue;
        const float c2x = b->posx + b->inHandleX, c2y = b->value + b->inHandleValue;
        for (int32_t j = 0; j < steps; ++j) {
            const float t = float(j) * u, k = 1 - t;
            // Cubic Bernstein weights: at t = 0.5 the two end points count 0.125 each and the two
            // control points 0.375 each.
            const float x = 3 * c1x * k * k * t + a->posx * k * k * k + 3 * c2x * k * t * t + b->posx * t * t * t;
            const float y = 3 * c1y * k * k * t + a->value * k * k * k + 3 * c2y * k * t * t + b->value * t * t * t;
            cache.push_back({x, y});
        }
    }
    cache.push_back({points.back()->posx, points.back()->value});
}

// The pointer goes straight into the cache and is good until the next rebuild or Invalidate. Check
// the count before reading, as the cache can be empty.
const CAnimCurveChannel::Entry* CAnimCurveChannel::GetPointCache(int32_t* count) {
    UpdatePointCache();
    *count = int32_t(cache.size());
    return cache.data();
}

float CAnimCurveChannel::Evaluate(float x) {
    UpdatePointCache();
    const int32_t m = int32_t(cache.size());
    // Fewer than two entries have no piece to interpolate on: the one value,
    // or 0 for an empty cache.
    if (m == 0) return 0;
    if (m == 1) return cache[0].value;
    x = std::min(std::max(x, 0.0f), 1.0f);
    // Bisects until lo and hi are neighbours, so lo + 1 stays in range. With entries at 0, 0.25,
    // 0.5, 0.75 and 1 and x = 0.6, lo moves to 2, then hi to 3, and the result lies 0.4 of the way
    // between them. An x outside the entries' span extends the first or last piece.
    int32_t hi = m - 1, lo = 0, mid = hi >> 1;
    while (mid != lo) {
        if (cache[size_t(mid)].x > x) hi = mid;
        else lo = mid;
        mid = (lo + hi) >> 1;
    }
    const Entry& a = cache[size_t(lo)];
    const Entry& b = cache[size_t(lo) + 1];
    // Two entries at the same x form a step; returning here avoids a division by zero.
    if (a.x == b.x) return a.value;
    const float f = (x - a.x) / (b.x - a.x);
    return a.value + (b.value - a.value) * f;
}

// ---- Curves ----------------------------------------------------------------------

CAnimCurve::~CAnimCurve() {
    if (name) KN_FREE(name);
    name = nullptr;
}

bool CAnimCurve::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    for (CAnimCurveChannel* c : channels) GC_MarkObject(c, false);
    return true;
}

// Takes the curve out of the table first, so that no slot or GC root is left pointing at a
// released object. DetachWeakRefs does the same for its own path.
void CAnimCurve::Release(bool keepSmallMap) {
    if (CAnimCurveManager::ContainsCurve(this)) CAnimCurveManager::DestroyCurve(this);
    CSequenceBaseClass::Release(keepSmallMap);
}

void CAnimCurve::DetachWeakRefs() {
    if (CAnimCurveManager::ContainsCurve(this)) CAnimCurveManager::DestroyCurve(this);
    ZQObjectBase::DetachWeakRefs();
}

void CAnimCurve::UpdateChangeStamp() {
    // Copied before the loop so that each channel is given the same starting stamp, even if an
    // earlier channel has raised the curve's own.
    const int32_t old = changeStamp;
    for (CAnimCurveChannel* c : channels) PullStamp(c, old);
}

void CAnimCurve::AppendChannelPoints(CSequenceParameterTrack* track, int32_t c, int32_t trackChannel, float keyTime,
                                     float duration, float valueScale) {
    if (c < 0 || c >= ChannelCount() || !channels[size_t(c)]) return;
    int32_t n = 0;
    const CAnimCurveChannel::Entry* e = channels[size_t(c)]->GetPointCache(&n);
    // Cache x is a fraction of the duration: with keyTime 10 and duration 4, an entry at 0.25
    // lands at 11.
    for (int32_t i = 0; i < n; ++i) track->AppendPoint(trackChannel, keyTime + e[i].x * duration, e[i].value * valueScale);
}

// ---- The table -------------------------------------------------------------------

namespace CAnimCurveManager {

CAnimCurve* CreateCurve() {
    CAnimCurve* c = new CAnimCurve();
    size_t slot = 0;
    while (slot < s_slots.size() && s_slots[slot]) ++slot;
    // The table doubles when full, so SlotCount includes free slots: three curves in a new table
    // make it 4.
    if (slot == s_slots.size()) s_slots.resize(s_slots.empty() ? 1 : s_slots.size() * 2, nullptr);
    s_slots[slot] = c;
    c->index = int32_t(slot);
    ++s_live;
    GC_AddRoot(c);
    return c;
}

CAnimCurve* GetCurve(int32_t i) { return i >= 0 && size_t(i) < s_slots.size() ? s_slots[size_t(i)] : nullptr; }
bool CurveExists(int32_t i) { return GetCurve(i) != nullptr; }
const char* GetCurveName(int32_t i) {
    const CAnimCurve* c = GetCurve(i);
    return c ? c->name : nullptr;
}
// Compares case-sensitively and returns the lowest slot among curves of the same name, or -1.
int32_t FindCurveByName(const char* name) {
    if (!name) return -1;
    for (CAnimCurve* c : s_slots)
        if (c && c->name && std::strcmp(c->name, name) == 0) return c->index;
    return -1;
}
void CollectCurveIds(std::vector<int32_t>* out) {
    for (size_t i = 0; i < s_slots.size(); ++i)
        if (s_slots[i]) out->push_back(int32_t(i));
}
bool ContainsCurve(const CAnimCurve* curve) {
    return curve && std::find(s_slots.begin(), s_slots.end(), curve) != s_slots.end();
}
// Frees the slot and drops the root, leaving the object itself to the collector. The curve's index
// is not reset, so ask ContainsCurve whether it is still listed.
void DestroyCurve(CAnimCurve* curve) {
    if (!curve) return;
    auto it = std::find(s_slots.begin(), s_slots.end(), curve);
    if (it == s_slots.end()) return;
    *it = nullptr;
    --s_live;
    GC_RemoveRoot(curve);
}
void Clear() {
    for (CAnimCurve* c : s_slots)
        if (c) GC_RemoveRoot(c);
    s_slots.clear();
    s_slots.shrink_to_fit();
    s_live = 0;
}
int32_t SlotCount() { return int32_t(s_slots.size()); }

// Walks the offset table with one reader confined to the chunk and follows the offsets with
// another that spans the image. Curve i lands in slot i when the table starts empty, since
// CreateCurve takes the lowest free slot.
bool LoadFromChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize) {
    SeqReader rd{image, imageSize, uint64_t(payload - image)};
    s_chunkCacheEntries = 0;
    // Offsets are read from the chunk only: the table must lie inside it.
    SeqReader head{image, uint64_t(payload - image) + size, uint64_t(payload - image)};
    head.U32();
    const int32_t n = head.Count(4, "curves");
    for (int32_t i = 0; i < n && head.ok; ++i) {
        const uint32_t off = head.U32();
        if (!off) {
            // Kept as an empty curve: curve i of the chunk stays in slot i.
            CAnimCurveManager::CreateCurve()->fromGameData = true;
            continue;
        }
        // Offsets count from the start of the image, not of the chunk. The name's offset comes
        // first, which leaves the reader at the word AnimCurve_LoadFromData skips.
        rd.pos = off;
        const char* name = rd.Str(rd.U32());
        CAnimCurve* c = rd.ok ? AnimCurve_LoadFromData(rd, true) : nullptr;
        if (!c) break;
        c->name = String_Duplicate(name);
        c->fromGameData = true;
    }
    if (!head.ok || !rd.ok) {
        g_pConsole->Output("ACRV: damaged curve record (%s)\n", (!head.ok ? head : rd).error.c_str());
        return false;
    }
    return true;
}

}  // namespace CAnimCurveManager

CAnimCurve* AnimCurve_LoadFromData(SeqReader& rd, bool inTable) {
    rd.U32();  // not used
    // 16 bytes is a channel without points: name offset, type, iterations and point count. The 24
    // used for points is six floats.
    const int32_t nc = rd.Count(16, "curve channels");
    if (!rd.ok) return nullptr;
    CAnimCurve* curve = inTable ? CAnimCurveManager::CreateCurve() : new CAnimCurve();
    // A curve outside the table has no root of its own, so this scope holds it while its channels
    // and points are allocated.
    GCRootScope keep(curve);
    curve->channels.reserve(size_t(nc));
    int64_t cacheEntries = 0;
    for (int32_t ci = 0; ci < nc && rd.ok; ++ci) {
        CAnimCurveChannel* ch = new CAnimCurveChannel();
        // Attached before it is filled, so the channel is reachable through the curve while its
        // points are being created.
        curve->channels.push_back(ch);
        GC_WriteBarrier(curve, ch);
        ch->name = String_Duplicate(rd.Str(rd.U32()));
        ch->type = rd.I32();
        ch->iterations = rd.I32();
        const int32_t np = rd.Count(24, "curve points");
        ch->points.reserve(size_t(np));
        for (int32_t pi = 0; pi < np && rd.ok; ++pi) {
            CCurvePoint* p = new CCurvePoint();
            p->posx = rd.F32();
            p->value = rd.F32();
            p->inHandleX = rd.F32();
            p->inHandleValue = rd.F32();
            p->outHandleX = rd.F32();
            p->outHandleValue = rd.F32();
            ch->points.push_back(p);
            GC_WriteBarrier(ch, p);
        }
        // The caches of all the curve's channels together: a few bytes of
        // iterations must not claim gigabytes once the channels are used.
        const int64_t entries = CacheEntriesFor(ch->type, ch->iterations, ch->points.size());
        cacheEntries += entries;
        if (inTable) s_chunkCacheEntries += entries;
        // The limit of 4194304 entries at 8 bytes each comes to 32 MiB of cache.
        if (rd.ok && (cacheEntries > kMaxCacheEntries || s_chunkCacheEntries > kMaxCacheEntries))
            rd.Fail("curve too detailed");
    }
    if (!rd.ok) {
        // Gives the slot back, so a half-read curve cannot be found by index or name.
        if (inTable) CAnimCurveManager::DestroyCurve(curve);
        return nullptr;
    }
    return curve;
}
