// Paths: the computed polyline (straight copies or quadratic pieces split at
// their middles), the length table and the lookup by fraction, the edits and
// the transforms about the centre, the path list and the "PATH" chunk reader.
#include "instance/Path.h"
#include "core/AssetNames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Error_Raise.h"
#include "instance/Instance.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"

namespace {

PathComputedPoint Mid(const PathComputedPoint& a, const PathComputedPoint& b) {
    return {(a.x + b.x) / 2, (a.y + b.y) / 2, (a.speed + b.speed) / 2, 0};
}
PathComputedPoint FromControl(const PathPoint& p) { return {p.x, p.y, p.speed, 0}; }
float Dist2(const PathComputedPoint& a, const PathComputedPoint& b) {
    const float dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

}  // namespace

void CPath::Touch() {
    static uint64_t s_versions = 0;
    m_version = ++s_versions;
}

void CPath::Init() {
    Touch();
    m_points.clear();
    m_computed.clear();
    m_kind = 0;
    m_closed = true;
    m_precision = 4;
    m_length = 0;
}

void CPath::LoadFromRecord(int32_t kind, bool closed, int32_t precision, const PathPoint* points, int32_t count) {
    m_kind = kind;
    m_closed = closed;
    // Subdivision depth stays bounded whatever the file holds.
    m_precision = std::clamp(precision, 0, 8);
    m_points.assign(points, points + std::max(count, 0));
    Compute();
}

void CPath::Assign(const CPath* source) {
    if (!source || source == this) return;
    m_kind = source->m_kind;
    m_closed = source->m_closed;
    m_precision = source->m_precision;
    m_points = source->m_points;
    Compute();
}

void CPath::Clear() {
    m_points.clear();
    m_points.shrink_to_fit();
    m_computed.clear();
    Compute();
}

const PathPoint& CPath::GetPoint(int32_t index) const {
    static const PathPoint kDefault{0, 0, 1};
    if (index < 0 || index >= GetCount()) return kDefault;
    return m_points[size_t(index)];
}

void CPath::Interpolate(int32_t k, float d, float* x, float* y, float* speed) const {
    const PathComputedPoint& a = m_computed[size_t(k)];
    const PathComputedPoint& b = m_computed[size_t(k) + 1];
    const float span = b.distance - a.distance;
    if (span == 0) {
        *x = a.x, *y = a.y, *speed = a.speed;
        return;
    }
    const float f = (d - a.distance) / span;
    *x = a.x + (b.x - a.x) * f;
    *y = a.y + (b.y - a.y) * f;
    *speed = a.speed + (b.speed - a.speed) * f;
}

// Steps 1 to 3 of the lookup; true when they gave the answer.
static bool PositionEnds(const std::vector<PathComputedPoint>& c, float length, float* t, float* x, float* y,
                         float* speed) {
    *x = 0, *y = 0, *speed = 100;
    if (c.empty()) return true;
    if (c.size() == 1 || length == 0) {
        *x = c[0].x, *y = c[0].y, *speed = c[0].speed;
        return true;
    }
    // NaN compares false both ways: it is treated as the start.
    if (!(*t > 0)) *t = 0;
    if (*t > 1) *t = 1;
    const PathComputedPoint* p = *t == 0 ? &c.front() : *t == 1 ? &c.back() : nullptr;
    if (!p) return false;
    *x = p->x, *y = p->y, *speed = p->speed;
    return true;
}

void CPath::GetPosition(float t, float* x, float* y, float* speed) const {
    if (PositionEnds(m_computed, m_length, &t, x, y, speed)) return;
    const float d = t * m_length;
    // The first step whose end distance exceeds d, stopping at count - 2:
    // the distances never decrease, so that is the upper bound among the
    // step ends 1 .. count - 2.
    const int32_t n = int32_t(m_computed.size());
    auto first = m_computed.begin() + 1, last = m_computed.begin() + (n - 1);
    auto it = std::upper_bound(first, last, d,
                               [](float v, const PathComputedPoint& p) { return v < p.distance; });
    Interpolate(int32_t(it - first), d, x, y, speed);
}

void CPath::GetPositionNear(float t, int32_t* hint, float* x, float* y, float* speed) const {
    if (PositionEnds(m_computed, m_length, &t, x, y, speed)) return;
    const float d = t * m_length;
    const int32_t n = int32_t(m_computed.size());
    // Step k is the answer when it is the first step (or starts at or before
    // d) and it is the last step (or ends after d): the same k the binary
    // search gives, since the distances never decrease. From the hint, walk
    // a few steps the way d lies (a fast follower passes several short steps
    // at once) until k fits; far away, search.
    constexpr int32_t kWalk = 8;
    int32_t k = -1;
    int32_t h = *hint;
    if (h >= 0 && h <= n - 2) {
        for (int32_t i = 0; i <= kWalk; ++i) {
            if (h < n - 2 && !(m_computed[size_t(h) + 1].distance > d)) ++h;
            else if (h > 0 && m_computed[size_t(h)].distance > d) --h;
            else {
                k = h;
                break;
            }
        }
    }
    if (k < 0) {
        auto first = m_computed.begin() + 1, last = m_computed.begin() + (n - 1);
        auto it = std::upper_bound(first, last, d,
                                   [](float v, const PathComputedPoint& p) { return v < p.distance; });
        k = int32_t(it - first);
    }
    *hint = k;
    Interpolate(k, d, x, y, speed);
}

void CPath::GetPositionLinear(float t, float* x, float* y, float* speed) const {
    if (PositionEnds(m_computed, m_length, &t, x, y, speed)) return;
    const float d = t * m_length;
    const int32_t n = int32_t(m_computed.size());
    int32_t k = 0;
    while (k < n - 2 && !(m_computed[size_t(k) + 1].distance > d)) ++k;
    Interpolate(k, d, x, y, speed);
}

float CPath::GetX(float t) const {
    float x, y, s;
    GetPosition(t, &x, &y, &s);
    return x;
}
float CPath::GetY(float t) const {
    float x, y, s;
    GetPosition(t, &x, &y, &s);
    return y;
}
float CPath::GetSpeed(float t) const {
    float x, y, s;
    GetPosition(t, &x, &y, &s);
    return s;
}

void CPath::SetKind(int32_t kind) {
    m_kind = (kind == 0 || kind == 1) ? kind : 0;
    Compute();
}
void CPath::SetClosed(bool closed) {
    m_closed = closed;
    Compute();
}
void CPath::SetPrecision(int32_t precision) {
    m_precision = std::clamp(precision, 0, 8);
    Compute();
}

int32_t CPath::AddPoint(float x, float y, float speed) {
    InsertPoint(GetCount(), x, y, speed);
    return GetCount() - 1;
}
void CPath::InsertPoint(int32_t index, float x, float y, float speed) {
    if (index < 0 || index > GetCount()) return;
    m_points.insert(m_points.begin() + index, PathPoint{x, y, speed});
    // A point added to the end of a straight open path extends the polyline
    // by one step: the rebuild would give the same table, at a cost that
    // grows with the path (the planners add one point per step).
    if (index == GetCount() - 1 && m_kind != 1 && !m_closed && !m_computed.empty()) {
        const PathComputedPoint& prev = m_computed.back();
        const float dx = x - prev.x, dy = y - prev.y;
        m_length += std::sqrt(dx * dx + dy * dy);
        m_computed.push_back({x, y, speed, m_length});
        Touch();
        return;
    }
    Compute();
}
void CPath::ChangePoint(int32_t index, float x, float y, float speed) {
    if (index < 0 || index >= GetCount()) return;
    m_points[size_t(index)] = PathPoint{x, y, speed};
    Compute();
}
void CPath::DeletePoint(int32_t index) {
    if (index < 0 || index >= GetCount()) return;
    m_points.erase(m_points.begin() + index);
    Compute();
}
void CPath::Append(const CPath* other) {
    if (!other || other->m_points.empty()) return;
    // Copied first: the other path may be this one.
    const std::vector<PathPoint> add = other->m_points;
    m_points.insert(m_points.end(), add.begin(), add.end());
    Compute();
}
void CPath::Reverse() {
    if (m_points.size() < 2) return;
    std::reverse(m_points.begin(), m_points.end());
    Compute();
}

void CPath::Centre(float* cx, float* cy) const {
    float minx = 100000000.0f, maxx = -100000000.0f, miny = 100000000.0f, maxy = -100000000.0f;
    for (const PathPoint& p : m_points) {
        minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
        miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
    }
    *cx = (minx + maxx) / 2;
    *cy = (miny + maxy) / 2;
}

template <typename F>
void CPath::AboutCentre(F&& change) {
    float cx, cy;
    Centre(&cx, &cy);
    Shift(-cx, -cy);
    for (PathPoint& p : m_points) change(p);
    Shift(cx, cy);
}

void CPath::Mirror() {
    AboutCentre([](PathPoint& p) { p.x = -p.x; });
}
void CPath::Flip() {
    AboutCentre([](PathPoint& p) { p.y = -p.y; });
}
void CPath::Rotate(float angle) {
    const double a = double(angle) * 3.1415927 / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    AboutCentre([&](PathPoint& p) {
        const double x = p.x, y = p.y;
        p.x = float(c * x + s * y);
        p.y = float(c * y - s * x);
    });
}
void CPath::Scale(float xscale, float yscale) {
    AboutCentre([&](PathPoint& p) {
        p.x *= xscale;
        p.y *= yscale;
    });
}
void CPath::Shift(float dx, float dy) {
    for (PathPoint& p : m_points) {
        p.x += dx;
        p.y += dy;
    }
    Compute();
}

void CPath::ComputeStraight() {
    for (const PathPoint& p : m_points) m_computed.push_back(FromControl(p));
    if (m_closed && !m_points.empty()) m_computed.push_back(FromControl(m_points[0]));
}

void CPath::Subdivide(int32_t depth, PathComputedPoint s, PathComputedPoint c, PathComputedPoint e) {
    for (int32_t i = 0; i < depth; ++i) {
        PathComputedPoint m{(s.x + 2 * c.x + e.x) / 4, (s.y + 2 * c.y + e.y) / 4,
                            (s.speed + 2 * c.speed + e.speed) / 4, 0};
        if (Dist2(c, s) > 16) Subdivide(depth - i - 1, s, Mid(s, c), m);
        m_computed.push_back(m);
        if (Dist2(c, e) <= 16) return;
        s = m;
        c = Mid(c, e);
    }
}

void CPath::ComputeSmooth() {
    const int32_t n = GetCount();
    if (n == 0) return;
    if (!m_closed) m_computed.push_back(FromControl(m_points[0]));
    const int32_t pieces = m_closed ? n : n - 2;
    for (int32_t i = 0; i < pieces; ++i) {
        const PathComputedPoint p0 = FromControl(m_points[size_t(i % n)]);
        const PathComputedPoint p1 = FromControl(m_points[size_t((i + 1) % n)]);
        const PathComputedPoint p2 = FromControl(m_points[size_t((i + 2) % n)]);
        Subdivide(m_precision, Mid(p0, p1), p1, Mid(p1, p2));
    }
    if (m_closed) {
        if (!m_computed.empty()) m_computed.push_back(m_computed[0]);
    } else {
        m_computed.push_back(FromControl(m_points[size_t(n - 1)]));
    }
}

void CPath::Compute() {
    Touch();
    m_computed.clear();
    if (m_kind == 1) ComputeSmooth();
    else ComputeStraight();
    m_length = 0;
    if (m_computed.empty()) return;
    m_computed[0].distance = 0;
    for (size_t i = 1; i < m_computed.size(); ++i) {
        const float dx = m_computed[i].x - m_computed[i - 1].x, dy = m_computed[i].y - m_computed[i - 1].y;
        m_length += std::sqrt(dx * dx + dy * dy);
        m_computed[i].distance = m_length;
    }
}

// ---------------------------------------------------------------------------
// The path list: a slot is empty (no path) or holds a path and its name.

namespace {

struct PathSlot {
    std::unique_ptr<CPath> path;
    std::string name;
};
std::vector<PathSlot> s_paths;

std::string NewPathName(size_t index) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "__newpath%d", int(index));
    return buf;
}

}  // namespace

int32_t Path_Count() { return int32_t(s_paths.size()); }
bool Path_Exists(int32_t index) { return Path_Get(index) != nullptr; }
CPath* Path_Get(int32_t index) {
    if (index < 0 || index >= Path_Count()) return nullptr;
    return s_paths[size_t(index)].path.get();
}
const char* Path_GetName(int32_t index) {
    if (!Path_Get(index)) return "<undefined>";
    return s_paths[size_t(index)].name.c_str();
}
int32_t Path_Find(const char* name) {
    if (!name) return -1;
    for (size_t i = 0; i < s_paths.size(); ++i)
        if (s_paths[i].path && s_paths[i].name == name) return int32_t(i);
    return -1;
}
int32_t Path_CountLive() {
    int32_t n = 0;
    for (const PathSlot& s : s_paths) n += s.path ? 1 : 0;
    return n;
}
void Path_ListLive(std::vector<int32_t>* out) {
    for (size_t i = 0; i < s_paths.size(); ++i)
        if (s_paths[i].path) out->push_back(int32_t(i));
}
int32_t Path_Add() {
    const size_t index = s_paths.size();
    s_paths.push_back({std::make_unique<CPath>(), NewPathName(index)});
    AssetNames_Changed();
    return int32_t(index);
}
int32_t Path_Duplicate(int32_t index) {
    CPath* source = Path_Get(index);
    if (!source) return -1;
    auto copy = std::make_unique<CPath>();
    copy->Assign(source);
    const size_t at = s_paths.size();
    s_paths.push_back({std::move(copy), NewPathName(at)});
    AssetNames_Changed();
    return int32_t(at);
}
bool Path_Assign(int32_t target, int32_t source) {
    CPath* src = Path_Get(source);
    if (!src || target < 0 || target >= Path_Count()) return false;
    if (target == source) {
        Error_Raise("ERROR: Can not assign a path to itself!");
        return false;
    }
    PathSlot& slot = s_paths[size_t(target)];
    // A live path always has a name: one made here is named like Path_Add's.
    if (!slot.path) {
        slot.path = std::make_unique<CPath>();
        slot.name = NewPathName(size_t(target));
        AssetNames_Changed();
    }
    slot.path->Assign(src);
    return true;
}
bool Path_Delete(int32_t index) {
    if (!Path_Get(index)) return false;
    s_paths[size_t(index)] = PathSlot();
    AssetNames_Changed();
    return true;
}
void Path_FreeAll() {
    AssetNames_Changed();
    s_paths.clear();
    s_paths.shrink_to_fit();
}
void Path_ResetList() { Path_FreeAll(); }

// Slot count, then per slot a record offset (0: empty). A record: name
// offset, kind, closed, precision, point count, points {x, y, speed}. Every
// offset and count is checked against the image before it is followed; a
// record that does not fit fails the load.
bool Path_LoadChunk(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    Path_FreeAll();
    const FormView pv{payload, size};
    const FormView iv{image, imageSize};
    uint32_t n = 0;
    if (!pv.U32(0, &n) || !pv.Has(4, uint64_t(n) * 4)) {
        Form_Fatal("Error on load\nThe path table runs past its chunk\n");
        return false;
    }
    std::vector<PathSlot> slots(n);
    std::vector<PathPoint> points;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t off = 0, nameOff = 0, kind = 0, closed = 0, precision = 0, count = 0;
        pv.U32(4 + uint64_t(i) * 4, &off);
        if (off == 0) continue;
        const char* name = nullptr;
        const bool fits = iv.U32(off, &nameOff) && iv.U32(uint64_t(off) + 4, &kind) &&
                          iv.U32(uint64_t(off) + 8, &closed) && iv.U32(uint64_t(off) + 12, &precision) &&
                          iv.U32(uint64_t(off) + 16, &count) && iv.Has(uint64_t(off) + 20, uint64_t(count) * 12) &&
                          (name = iv.Str(nameOff)) != nullptr;
        if (!fits) {
            Form_Fatal("Error on load\nPath %u does not fit the file\n", i);
            return false;
        }
        points.resize(count);
        if (count) std::memcpy(points.data(), image + off + 20, size_t(count) * 12);
        slots[i].path = std::make_unique<CPath>();
        slots[i].path->LoadFromRecord(int32_t(kind), closed != 0, int32_t(precision), points.data(), int32_t(count));
        slots[i].name = name;
    }
    s_paths = std::move(slots);
    return true;
}

void Path_InstallServices() {
    Path_ResetList();
    Chunk_SetReader("PATH", Path_LoadChunk);
    g_pfnPathAdvance = [](CInstance* inst) { return inst->AdvancePath(); };
}
