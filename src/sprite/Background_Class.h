// CBackground: an image of the game data used as a tile set by tilemaps and
// tiles, with its tile geometry and animated-tile frame table.
#pragma once
#include <cstdint>

struct TPageEntry;
class CBitmap32;

class CBackground {
public:
    CBackground() { Init(); }
    ~CBackground() { Reset(); }
    CBackground(const CBackground&) = delete;
    CBackground& operator=(const CBackground&) = delete;

    void Init();
    void Reset();
    // Fills the background from its record; false (with a console message,
    // the background left empty) when the record runs outside the image.
    bool LoadFromChunk(uint32_t recordOffset, const uint8_t* image, uint64_t imageSize, bool cameraMode);
    int32_t GetWidth() const { return m_width; }
    int32_t GetHeight() const { return m_height; }
    intptr_t GetTexture() const;
    void DrawGeneral(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top, float width,
                     float height, float x, float y, float xscale, float yscale, float angle, float alpha);
    void RecreateTexture();
    void MakeOwnTPE();

    int32_t m_width = 0;
    int32_t m_height = 0;
    bool m_transparent = false;
    bool m_smooth = false;
    bool m_preload = false;
    int32_t m_texture = -1;
    CBitmap32* m_bitmap = nullptr;
    TPageEntry* m_entry = nullptr;
    bool m_entryOwned = false;
    int32_t m_tileWidth = 0;
    int32_t m_tileHeight = 0;
    int32_t m_tileHSep = 0;
    int32_t m_tileVSep = 0;
    int32_t m_tileColumns = 0;
    int32_t m_framesPerTile = 0;
    int32_t m_tileCount = 0;
    int32_t m_collisionSprite = -1;
    int64_t m_frameLength = 0;
    const uint32_t* m_frameTable = nullptr;  // inside the game data; may be unaligned, read with memcpy
};
