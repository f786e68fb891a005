// Tile words, masks, tilemap resizing and the bounded frame-table lookup.
#include "room/Room_Tilemap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "room/Room_Layers.h"
#include "sprite/Background_Class.h"

// Turns a tilemap cell into the image tile it shows: the animation frame is reduced to an offset
// within a tile's frames, then the masked word and that offset pick an entry of the tile set's
// frame table. Resizing swaps in a new cell block that keeps the overlapping part of the old map.
uint32_t g_TileGlobalMask = kTileDefaultMask;

int32_t Tile_FrameOffset(const CBackground* set, double frame) {
    if (!set || set->m_framesPerTile <= 0 || !std::isfinite(frame)) return 0;
    const int64_t n = set->m_framesPerTile;
    // Frames far outside the int range wrap like any other.
    const double t = std::trunc(std::fmod(frame, double(n)));
    // With 4 frames, 6.7 gives 2, while -1.5 gives -1 and is lifted to 3.
    int64_t f = int64_t(t) % n;
    if (f < 0) f += n;
    return int32_t(f);
}

uint32_t Tile_ImageNumber(const CBackground* set, uint32_t maskedWord, int32_t frameOffset) {
    const uint32_t index = maskedWord & kTileIndexMask;
    if (index == 0 || !set || !set->m_frameTable || set->m_framesPerTile <= 0) return 0;
    if (int64_t(index) >= int64_t(set->m_tileCount)) return 0;
    if (frameOffset < 0 || frameOffset >= set->m_framesPerTile) return 0;
    // A tile's frames lie side by side: with 4 frames per tile, index 3 at offset 2 is entry 14.
    const uint64_t at = uint64_t(index) * uint64_t(set->m_framesPerTile) + uint64_t(frameOffset);
    uint32_t n;
    std::memcpy(&n, set->m_frameTable + at, 4);
    return n;
}

bool CLayerTilemapElement::Resize(int32_t width, int32_t height) {
    if (width == m_mapWidth && height == m_mapHeight) return true;
    if (width < 1) width = 1;
    if (height < 1) height = 1;
    const uint64_t cells = uint64_t(width) * uint64_t(height);
    // A map beyond 2^30 cells (4 GB) is refused without asking: the memory
    // manager would only end in its failure report.
    uint32_t* fresh = cells <= (uint64_t(1) << 30) ? static_cast<uint32_t*>(KN_CALLOC(cells * 4)) : nullptr;
    // Nothing in the element has changed yet, so a failed resize leaves the old map usable.
    if (!fresh) {
        g_pConsole->Output("tilemap resize to %d by %d failed: out of memory\n", width, height);
        return false;
    }
    if (m_pTiles) {
        // Rows are copied singly because their spacing changes: from width 10 to 6, row 2 moves
        // from cell 20 to cell 12.
        const int32_t rows = std::min(m_mapHeight, height), cols = std::min(m_mapWidth, width);
        for (int32_t y = 0; y < rows; ++y)
            std::memcpy(fresh + uint64_t(y) * uint64_t(width), m_pTiles + uint64_t(y) * uint64_t(m_mapWidth),
                        size_t(cols > 0 ? cols : 0) * 4);
        if (m_ownsTiles) KN_FREE(m_pTiles);
    }
    m_pTiles = fresh;
    m_ownsTiles = true;
    m_mapWidth = width;
    m_mapHeight = height;
    return true;
}
