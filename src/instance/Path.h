// Path resources: control points drawn as straight lines or a smoothed
// curve, open or closed, the computed polyline with its cumulative length
// table and the position lookup by fraction of the length; and the
// process-wide path list (loaded from the game file's "PATH" chunk, grown at
// run time with paths named "__newpath%d").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CInstance;

struct PathPoint {
    float x = 0, y = 0, speed = 0;  // speed: percent of the follower's own speed
};
struct PathComputedPoint {
    float x = 0, y = 0, speed = 0;
    float distance = 0;  // cumulative polyline length from the first point
};

class CPath {
public:
    CPath() { Init(); }
    void Init();
    // A record of the "PATH" chunk already checked to fit (see Path_LoadChunk).
    void LoadFromRecord(int32_t kind, bool closed, int32_t precision, const PathPoint* points, int32_t count);
    void Assign(const CPath* source);
    void Clear();

    const PathPoint& GetPoint(int32_t index) const;
    void GetPosition(float t, float* x, float* y, float* speed) const;
    // The same lookup, starting from the step *hint found last time (kept by
    // the caller, e.g. a path-following instance): a follower moves a little
    // each step, so the step is usually the hinted one or its neighbour and
    // the search is skipped. Any hint value is safe; it is updated.
    void GetPositionNear(float t, int32_t* hint, float* x, float* y, float* speed) const;
    float GetX(float t) const;
    float GetY(float t) const;
    float GetSpeed(float t) const;
    float GetLength() const { return m_length; }
    // Changes whenever the computed polyline changes; unique in the process
    // (never 0), so equal versions mean equal lookups.
    uint64_t GetVersion() const { return m_version; }
    int32_t GetCount() const { return int32_t(m_points.size()); }
    int32_t GetKind() const { return m_kind; }
    bool GetClosed() const { return m_closed; }
    int32_t GetPrecision() const { return m_precision; }
    const std::vector<PathComputedPoint>& Computed() const { return m_computed; }

    void SetKind(int32_t kind);
    void SetClosed(bool closed);
    void SetPrecision(int32_t precision);
    int32_t AddPoint(float x, float y, float speed);
    void InsertPoint(int32_t index, float x, float y, float speed);
    void ChangePoint(int32_t index, float x, float y, float speed);
    void DeletePoint(int32_t index);
    void Append(const CPath* other);
    void Reverse();
    void Mirror();
    void Flip();
    void Rotate(float angle);
    void Scale(float xscale, float yscale);
    void Shift(float dx, float dy);
    // Queues the path as a line strip at the drawing depth in the draw colour;
    // defined with the drawing builtins, which sit above this area.
    void Draw(float x, float y, bool absolute) const;
    void Compute();

    // Linear search of the step as the lookup was first written; kept for
    // the benchmark that measures the binary search against it.
    void GetPositionLinear(float t, float* x, float* y, float* speed) const;

private:
    void ComputeStraight();
    void ComputeSmooth();
    void Subdivide(int32_t depth, PathComputedPoint s, PathComputedPoint c, PathComputedPoint e);
    void Centre(float* cx, float* cy) const;
    template <typename F>
    void AboutCentre(F&& change);
    void Interpolate(int32_t k, float d, float* x, float* y, float* speed) const;
    void Touch();

    std::vector<PathPoint> m_points;
    std::vector<PathComputedPoint> m_computed;
    int32_t m_kind = 0;
    bool m_closed = true;
    int32_t m_precision = 4;
    float m_length = 0;
    uint64_t m_version = 0;
};

// The path list.
bool Path_LoadChunk(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
int32_t Path_Count();
bool Path_Exists(int32_t index);
CPath* Path_Get(int32_t index);
const char* Path_GetName(int32_t index);
int32_t Path_Find(const char* name);
int32_t Path_CountLive();
void Path_ListLive(std::vector<int32_t>* out);
int32_t Path_Add();
int32_t Path_Duplicate(int32_t index);
bool Path_Assign(int32_t target, int32_t source);
bool Path_Delete(int32_t index);
void Path_FreeAll();
void Path_ResetList();

// Start-up: the "PATH" chunk reader and the run loop's path advance.
void Path_InstallServices();
