// Nine-slice sprites: four margins cut a frame into a 3 x 3 grid whose
// corners keep their size while edges and centre stretch, repeat, mirror,
// draw once or hide. CNineSliceData is the script-visible "NineSlice" struct
// holding the settings and the triangles of the last layout built.
#pragma once
#include <cstdint>

#include "core/ObjectBase.h"

class CSprite;

enum NineSliceTileMode : int32_t {
    NINESLICE_STRETCH = 0,
    NINESLICE_REPEAT = 1,
    NINESLICE_MIRROR = 2,
    NINESLICE_ONCE = 3,
    NINESLICE_HIDDEN = 4,
};

class CNineSliceData : public ZQObjectBase {
public:
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool enabled = false;
    int32_t tileModes[5] = {0, 0, 0, 0, 0};  // left, top, right, bottom edges, centre
    bool dirty = true;
    // Cache key and content: triangles relative to the frame's top-left,
    // signs applied.
    float cachedWidth = 0, cachedHeight = 0;
    int32_t cachedSprite = -1, cachedFrame = -1;
    float originX = 0, originY = 0;
    int32_t vertexCapacity = 0, vertexCount = 0;
    float* positions = nullptr;  // x, y per vertex
    float* uvs = nullptr;        // u, v per vertex

    CNineSliceData();
    ~CNineSliceData() override;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;

    bool AnyTiled() const;
    void Draw(uint32_t colour, int frame, CSprite* sprite, bool originIgnored, float x, float y, float width,
              float height, float angle, float alpha);
    void BuildGeometry(int frame, CSprite* sprite, float width, float height);
    void Submit(uint32_t colour, CSprite* sprite, bool originIgnored, float x, float y, float angle, float alpha);
    // The sprite entry: the cached path when any mode tiles, else the direct
    // 54-vertex draw that leaves the cache alone.
    void DrawSprite(uint32_t colour, int frame, CSprite* sprite, bool originIgnored, float x, float y, float width,
                    float height, float angle, float alpha);

private:
    void AddVertex(float x, float y, float u, float v);
};

// A new struct with the defaults (margins 0, stretch, disabled).
CNineSliceData* NineSlice_Create();
// A struct from the 40-byte record of the game data: four margins, enabled,
// five tile modes.
CNineSliceData* NineSlice_FromRecord(const uint8_t* record);
// The collector keeps every sprite's struct alive (registered once).
void NineSlice_Init();
void NineSlice_ProvideBuiltins();
