// Animation curves: a curve is a list of channels, a channel a list of
// points turned into a polyline (the point cache: linear, centripetal
// Catmull-Rom or Bézier) that evaluation bisects. The cache is rebuilt only
// when a point's change stamp is newer than the channel's. The curve table
// holds every curve that has an index (the "ACRV" chunk's first, then curves
// embedded in sequence tracks and script-made ones).
#pragma once
#include <cstdint>
#include <vector>

#include "sequence/Sequence_Model.h"

struct SeqReader;

class CCurvePoint : public CSequenceBaseClass {
public:
    float posx = 0, value = 0;
    float inHandleX = 0, inHandleValue = 0;
    float outHandleX = 0, outHandleValue = 0;
    CCurvePoint() {
        m_objectKind = SEQ_KIND_POINT;
        SequenceStruct_Bind(this);
    }
};

enum AnimCurveType : int32_t { ANIMCURVE_LINEAR = 0, ANIMCURVE_CATMULLROM = 1, ANIMCURVE_BEZIER = 2 };

class CAnimCurveChannel : public CSequenceBaseClass {
public:
    struct Entry {
        float x, value;
    };
    char* name = nullptr;
    int32_t type = 0;
    int32_t iterations = 16;
    std::vector<CCurvePoint*> points;
    std::vector<Entry> cache;

    CAnimCurveChannel() {
        m_objectKind = SEQ_KIND_CHANNEL;
        SequenceStruct_Bind(this);
    }
    ~CAnimCurveChannel() override;
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void UpdateChangeStamp() override;

    float Evaluate(float x);
    const Entry* GetPointCache(int32_t* count);
    void UpdatePointCache();
    void BuildPointCache();
    // Empties the cache (after a write to the type, iterations or points).
    void Invalidate() { cache.clear(); }

private:
    void BuildCatmullRom();
    void BuildBezier();
    void Rebuild();
};

class CAnimCurve : public CSequenceBaseClass {
public:
    int32_t index = -1;
    char* name = nullptr;
    std::vector<CAnimCurveChannel*> channels;
    bool fromGameData = false;

    CAnimCurve() {
        m_objectKind = SEQ_KIND_CURVE;
        SequenceStruct_Bind(this);
    }
    ~CAnimCurve() override;
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void Release(bool keepSmallMap) override;
    void DetachWeakRefs() override;
    void UpdateChangeStamp() override;

    int32_t ChannelCount() const { return int32_t(channels.size()); }
    // Appends the cache of curve channel c, spread over [keyTime, keyTime +
    // duration] and scaled, to a parameter track's channel.
    void AppendChannelPoints(CSequenceParameterTrack* track, int32_t c, int32_t trackChannel, float keyTime,
                             float duration, float valueScale);
};

namespace CAnimCurveManager {
CAnimCurve* CreateCurve();
CAnimCurve* GetCurve(int32_t index);
bool CurveExists(int32_t index);
const char* GetCurveName(int32_t index);
int32_t FindCurveByName(const char* name);
void CollectCurveIds(std::vector<int32_t>* out);
bool ContainsCurve(const CAnimCurve* curve);
void DestroyCurve(CAnimCurve* curve);
void Clear();
int32_t SlotCount();
// Reads the "ACRV" chunk payload; false with a console line naming the chunk
// when a record is damaged (curves read before it stay).
bool LoadFromChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize);
}  // namespace CAnimCurveManager

// Reads one curve from its skipped word on (channel count, channels, points);
// with inTable the curve joins the table. Null when the record is damaged
// (the reader then carries the failure).
CAnimCurve* AnimCurve_LoadFromData(SeqReader& rd, bool inTable);
