// The background resource: record reader, texture and drawing.
#include "sprite/Background_Class.h"

#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"

// Fills a background from its record in the game image and draws it through either a page entry or
// a plain texture handle. LoadFromChunk starts from Reset and then points m_entry and m_frameTable
// straight into the image, so the image must outlive the object. A background that has a bitmap
// but no entry goes through RecreateTexture and then MakeOwnTPE, which builds an entry the object
// owns. m_entryOwned tells the two kinds of entry apart and decides what Reset may free.
void CBackground::Init() {
    m_width = m_height = 0;
    m_transparent = m_smooth = m_preload = false;
    m_texture = -1;
    m_bitmap = nullptr;
    m_entry = nullptr;
    m_entryOwned = false;
    m_tileWidth = m_tileHeight = m_tileHSep = m_tileVSep = m_tileColumns = 0;
    m_framesPerTile = m_tileCount = 0;
    m_collisionSprite = -1;
    m_frameLength = 0;
    m_frameTable = nullptr;
}

void CBackground::Reset() {
    delete m_bitmap;
    m_bitmap = nullptr;
    m_width = m_height = 0;
    m_transparent = m_smooth = m_preload = false;
    m_collisionSprite = -1;
    // Only an entry built by MakeOwnTPE is unregistered and freed. One taken from a record lies
    // inside the image and must not reach KN_FREE.
    if (m_entryOwned && m_entry != nullptr) {
        GR_TPE_Unregister(m_entry);
        KN_FREE(m_entry);
    }
    m_entry = nullptr;
    m_entryOwned = false;
    if (m_texture >= 0) GR_Texture_Free(m_texture);
    m_texture = -1;
    m_tileWidth = m_tileHeight = m_tileHSep = m_tileVSep = m_tileColumns = 0;
    // Tile-set data of a record without any is zero rather than left over.
    m_framesPerTile = m_tileCount = 0;
    m_frameLength = 0;
    m_frameTable = nullptr;
}

bool CBackground::LoadFromChunk(uint32_t recordOffset, const uint8_t* image, uint64_t imageSize, bool cameraMode) {
    Reset();
    const uint64_t rec = recordOffset;
    auto fail = [&](const char* what) {
        g_pConsole->Output("Background record at offset %u is damaged: %s\n", recordOffset, what);
        Reset();
        return false;
    };
    // rec is compared with imageSize before the subtraction, because the unsigned difference would
    // wrap for a record past the end and pass the size test.
    if (image == nullptr || rec > imageSize || imageSize - rec < 24) return fail("header outside the file");
    uint32_t w[6];
    std::memcpy(w, image + rec, 24);
    if (w[4] != 0) {
        // The sum is made in 64 bits so a huge offset cannot wrap round to a small one. Odd
        // offsets are refused because the entry is used in place through a cast pointer.
        if (uint64_t(w[4]) + sizeof(TPageEntry) > imageSize || (w[4] & 1) != 0)
            return fail("page entry outside the file");
        m_entry = reinterpret_cast<TPageEntry*>(const_cast<uint8_t*>(image) + w[4]);
        m_width = m_entry->untrimmedWidth;
        m_height = m_entry->untrimmedHeight;
    }
    m_transparent = w[1] != 0;
    m_smooth = w[2] != 0;
    m_preload = w[3] != 0;
    // For other records the tile fields keep the zeros, and the collision sprite the -1, that
    // Reset gave them.
    if (w[5] >= 2 && cameraMode) {
        // 24 header bytes, 32 of geometry and 8 of frame length make 64, which is also where the
        // frame table starts.
        if (imageSize - rec < 64) return fail("tile set outside the file");
        int32_t t[8];
        std::memcpy(t, image + rec + 24, 32);
        std::memcpy(&m_frameLength, image + rec + 56, 8);
        // t[7] is left out of the test because it becomes m_collisionSprite, where -1 is the empty
        // value.
        if (t[0] < 0 || t[1] < 0 || t[2] < 0 || t[3] < 0 || t[4] < 0 || t[5] < 0 || t[6] < 0)
            return fail("negative tile geometry");
        // Both factors are below 2^31 here, so the product and its fourfold stay within 64 bits.
        // 100 tiles of 4 frames need 1600 bytes after the 64.
        const uint64_t entries = uint64_t(uint32_t(t[6])) * uint64_t(uint32_t(t[5]));
        if (entries * 4 > imageSize - rec - 64) return fail("frame table outside the file");
        m_tileWidth = t[0];
        m_tileHeight = t[1];
        m_tileHSep = t[2];
        m_tileVSep = t[3];
        m_tileColumns = t[4];
        m_framesPerTile = t[5];
        m_tileCount = t[6];
        m_collisionSprite = t[7];
        m_frameTable = reinterpret_cast<const uint32_t*>(image + rec + 64);
    }
    return true;
}

// The result is an entry address when there is an entry, otherwise the texture handle, which is -1
// when there is none.
intptr_t CBackground::GetTexture() const {
    if (m_entry != nullptr) return reinterpret_cast<intptr_t>(m_entry);
    return m_texture;
}

void CBackground::DrawGeneral(uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                              float width, float height, float x, float y, float xscale, float yscale, float angle,
                              float alpha) {
    const float a = angle * 3.1415927f / 180.0f;
    if (m_entry != nullptr)
        GR_TPE_DrawGeneral(m_entry, c1, c2, c3, c4, left, top, width, height, x, y, xscale, yscale, a, alpha);
    else
        GR_Texture_DrawGeneral(m_texture, c1, c2, c3, c4, left, top, width, height, x, y, xscale, yscale, a, alpha);
}

// The old handle is freed before m_texture is overwritten, so repeated calls do not pile up
// textures. Without a bitmap the handle ends as -1.
void CBackground::RecreateTexture() {
    if (m_texture >= 0) GR_Texture_Free(m_texture);
    m_texture = m_bitmap ? GR_Texture_CreateFromBitmap(m_bitmap) : -1;
    if (m_preload && m_texture >= 0) GR_Texture_Prefetch(m_texture);
}

// An entry from the game data is kept as it is; an owned one is replaced. RecreateTexture has to
// run first, since the new entry copies the current value of m_texture.
void CBackground::MakeOwnTPE() {
    if (m_entry != nullptr && !m_entryOwned) return;
    // Without pixels there is nothing for an entry to describe.
    if (m_bitmap == nullptr) return;
    if (m_entryOwned && m_entry != nullptr) {
        GR_TPE_Unregister(m_entry);
        KN_FREE(m_entry);
    }
    TPageEntry* e = static_cast<TPageEntry*>(KN_CALLOC(sizeof(TPageEntry)));
    e->width = e->cropWidth = e->untrimmedWidth = int16_t(m_bitmap->GetWidth());
    e->height = e->cropHeight = e->untrimmedHeight = int16_t(m_bitmap->GetHeight());
    e->texture = int16_t(m_texture);
    GR_TPE_Register(e);
    m_entry = e;
    m_entryOwned = true;
}
