// Tilemap cells (tile words), the global and per-tilemap tile masks, resizing
// a tilemap and the bounded lookup of a cell's image tile in its tile set's
// frame table. Shared by the tilemap drawing, the tilemap builtins and the
// tilemap collision tests. Main thread only.
#pragma once
#include <cstdint>

class CBackground;
struct CLayerTilemapElement;

// TileWord: a 32-bit cell. Bits 19-27 and 31 are carried as given.
constexpr uint32_t kTileIndexMask = 0x7FFFF;
constexpr uint32_t kTileMirrorBit = 0x10000000;
constexpr uint32_t kTileFlipBit = 0x20000000;
constexpr uint32_t kTileRotateBit = 0x40000000;
constexpr uint32_t kTileTransformBits = kTileMirrorBit | kTileFlipBit | kTileRotateBit;
constexpr uint32_t kTileKeepFlagsMask = 0xFFF80000;
constexpr uint32_t kTileDefaultMask = 0x7FFFFFFF;

// The process-wide mask every cell is ANDed with before use.
extern uint32_t g_TileGlobalMask;

// The animation frame as an offset into a tile's frames: truncated, then
// wrapped into [0, frames per tile) (0 when the tile set has no frames).
int32_t Tile_FrameOffset(const CBackground* set, double frame);

// The image tile a (masked) word shows at the frame offset, or 0 when it
// shows nothing: index 0, an index at or beyond the tile count, or a frame
// table entry of 0. Never reads outside the frame table.
uint32_t Tile_ImageNumber(const CBackground* set, uint32_t maskedWord, int32_t frameOffset);
