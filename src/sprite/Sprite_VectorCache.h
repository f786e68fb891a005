// Images of vector sprites drawn unchanged frame after frame: a software
// rasteriser pays per triangle, so a frame of a vector sprite drawn with the
// same transform, colour and fringes as in the frame before (or moved by
// whole pixels, the sprite or the view) is drawn once into a slot of an
// atlas render target and from then on as one quad. Only under the plain
// 2D drawing set-up; anything else draws as before. Main thread only.
#pragma once
#include <cstdint>

struct CVectorData;
struct Matrix44;

// Draws frame `frame` of d with draw colour `colour` (alpha in the top byte)
// under the sprite-to-world matrix M as the vector drawer always has, into
// whatever target and view are current.
using VectorDirectDraw = void (*)(const CVectorData& d, int frame, uint32_t colour, const Matrix44& M);

namespace VectorCache {

// Draws frame `frame` of d (its index in the timeline) as `direct` would,
// from the cache. False when the draw does not qualify or has no image yet:
// the caller draws it directly. A draw seen in two frames running (at the
// same place or moved by whole pixels) has its image made at the end of the
// second, all such images of a frame together (through `direct`, into the
// atlas), and drawn from the third on.
bool TryDraw(const CVectorData& d, int frame, uint32_t colour, const Matrix44& M, VectorDirectDraw direct);

// Forgets every image of a sprite's data (its serial), when it is replaced
// or deleted.
void Forget(uint64_t serial);
// Drops every image and frees the atlases (device start, reset, shutdown).
void Reset();
// On by default; off, every draw is direct.
void SetEnabled(bool on);
bool IsEnabled();

struct Stats {
    int entries;   // keys remembered, cached or not
    int cached;    // keys with an image
    int atlases;   // atlas textures held
    int64_t fills; // images drawn into the atlas since the last reset
    int64_t hits;  // draws served from an image
};
Stats GetStats();

// Slot sizes and atlas sizes are bounded: the largest side a slot may have.
constexpr int kMaxSlotSide = 512;
constexpr int kAtlasSide = 2048;
constexpr int kMaxAtlases = 2;

}  // namespace VectorCache
