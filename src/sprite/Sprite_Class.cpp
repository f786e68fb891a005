// The sprite resource: construction and reset, the game-file record reader,
// copying, frame lookups and the textures and page entries of frames made at
// run time.
#include "sprite/Sprite_Class.h"

#include <vector>

#include "sprite/Skeleton.h"

#include <cmath>
#include <cstring>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/TBitmap.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/NineSlice.h"
#include "sprite/Sprite_Vector.h"
#include "instance/Instance.h"

namespace {

// Reads little-endian words of the game data image, refusing anything that
// runs past its end.
struct ImageReader {
    const uint8_t* image;
    uint64_t size;
    // The offset is tested against the size before the subtraction, so size - off cannot wrap.
    // With 100 bytes, offset 97 leaves 3 and is refused, while 96 is the last offset that works.
    // Building the value byte by byte needs no alignment and does not depend on the host's byte
    // order.
    bool U32(uint64_t off, uint32_t* v) const {
        if (image == nullptr || off > size || size - off < 4) return false;
        const uint8_t* p = image + off;
        *v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        return true;
    }
    // A refused read leaves *v untouched, so a default the caller put there survives.
    bool I32(uint64_t off, int32_t* v) const {
        uint32_t u;
        if (!U32(off, &u)) return false;
        *v = static_cast<int32_t>(u);
        return true;
    }
    // The bits are copied rather than converted, because the file stores the float's own 32-bit
    // pattern.
    bool F32(uint64_t off, float* v) const {
        uint32_t u;
        if (!U32(off, &u)) return false;
        std::memcpy(v, &u, 4);
        return true;
    }
    // Written as a subtraction so that a huge len cannot overflow off + len. A zero length at
    // exactly the end of the image passes.
    bool Has(uint64_t off, uint64_t len) const { return image && off <= size && len <= size - off; }
};

// The type data of a skeleton sprite: its page entries, then the skeleton
// and atlas texts in the single-page or the multi-page form.
bool LoadSkeletonRecord(CSprite* sp, const ImageReader& rd, uint64_t pos);
// The type data of a vector sprite: a format word, from format 8 on the
// frame entries its bitmaps name, then the vector block.
bool LoadVectorRecord(CSprite* sp, const ImageReader& rd, uint64_t pos);

// Frames of one sprite are bounded by what a texture page entry can describe.
constexpr int32_t kMaxSpriteSide = 0x8000;

}  // namespace

// The distance from the origin to the farthest of the four corners, rounded up to a whole pixel.
// For 32 by 32 with the origin at 16, 16 each corner gives sqrt(512), about 22.6, so the result is
// 23. The origin may lie outside the sprite, which is why no corner can be skipped.
int32_t Sprite_MaxRadius(int width, int height, int originX, int originY) {
    // Widening to 64 bits before subtracting keeps width - originX exact even for an origin near
    // the int limits.
    const int64_t ox = originX, oy = originY, rx = int64_t(width) - originX, ry = int64_t(height) - originY;
    // A damaged file can give origins near the int limits: the squares are
    // taken in double (exact for any real sprite, and no overflow), and a
    // radius past the int range is held at its top.
    auto corner = [](int64_t a, int64_t b) {
        const float sum = float(double(a) * double(a)) + float(double(b) * double(b));
        const float r = std::ceil(std::sqrt(sum));
        // The bound is 2 to the 31st, written as a float because INT32_MAX itself has no exact
        // float form. Anything below it converts to int32_t without overflow.
        return r < 2147483648.0f ? static_cast<int32_t>(r) : INT32_MAX;
    };
    int32_t r = corner(ox, oy);
    int32_t v = corner(oy, rx);
    if (v > r) r = v;
    v = corner(ox, ry);
    if (v > r) r = v;
    v = corner(rx, ry);
    if (v > r) r = v;
    return r;
}

// Each plane is four numbers, a normal and a distance, with the positive side inside. The test
// rejects a sphere that lies wholly behind one plane: at signed distance -5 a radius of 4 is out,
// a radius of 6 is kept. Normals must have unit length for the radius to compare directly. A
// sphere outside near an edge or corner can still pass, so true means "possibly visible".
bool Frustum_ContainsSphere(const float planes[6][4], const float centre[3], float radius) {
    for (int i = 0; i < 6; ++i) {
        const float* p = planes[i];
        if (p[0] * centre[0] + p[1] * centre[1] + p[2] * centre[2] + p[3] < -radius) return false;
    }
    return true;
}

// Reset frees what the members point to before it clears them, so the pointers and counts must
// already hold their empty values when this body runs.
CSprite::CSprite() {
    Reset();
}

CSprite::~CSprite() {
    Reset();
}

void CSprite::FreeFrameEntries() {
    // Entries made by CreateFrameEntries or Assign were allocated one by one and registered, so
    // they are undone one by one. For entries of the game data this loop is skipped and just the
    // array goes.
    if (m_frameEntries != nullptr && m_ownsEntries) {
        for (int i = 0; i < m_ownedEntryCount; ++i) {
            if (m_frameEntries[i] != nullptr) {
                // The entry leaves the registry before its memory is freed, so the registry is not
                // left holding a dead pointer.
                GR_TPE_Unregister(m_frameEntries[i]);
                KN_FREE(m_frameEntries[i]);
            }
        }
    }
    // The pointer array is always the sprite's own (entries of the game data
    // are listed in it, not owned).
    KN_FREE(m_frameEntries);
    m_frameEntries = nullptr;
    m_ownsEntries = false;
    m_ownedEntryCount = 0;
}

// Brings the sprite back to an empty 1 by 1 bitmap sprite and releases what it owns. Each array is
// released after the objects it lists, and the counts are cleared last because the loops above
// depend on them.
void CSprite::Reset() {
    FreeVectorData();
    delete m_skeleton;
    m_skeleton = nullptr;
    FreeFrameEntries();
    for (int i = 0; i < m_bitmapCount; ++i) delete m_bitmaps[i];
    m_sequenceOffset = 0;
    m_nineSlice = nullptr;
    m_nineSliceOffset = 0;
    // Walks m_textures up to m_textureCount, so it has to come before the array is freed and the
    // count zeroed below.
    FreeTextures();
    KN_FREE(m_bitmaps);
    KN_FREE(m_textures);
    m_bitmaps = nullptr;
    m_textures = nullptr;
    m_bitmapCount = 0;
    m_textureCount = 0;
    m_frameCount = 0;
    m_bbox[0] = m_bbox[1] = m_bbox[2] = m_bbox[3] = 0;
    m_transparent = true;
    m_smooth = false;
    m_preload = true;
    m_bboxMode = BBOX_AUTOMATIC;
    m_collisionKind = SPRITE_COLLISION_PRECISE;
    m_width = 1;
    m_height = 1;
    m_originX = 0;
    m_originY = 0;
    FreeMasks();
    // Name and index are lost here. A caller that wants to keep them has to save them first, as
    // SetFromBitmaps does.
    m_name = nullptr;
    m_index = 0;
    m_type = SPRITE_BITMAP;
    // Moves on together with the write to m_type, just as LoadFromChunk does when it picks the
    // vector or skeleton type. Keep the two together.
    g_SpriteKindStamp++;
}

// Fills the sprite from the record at recordOffset: fixed header, then an optional extended
// header, then data that depends on the type. Offsets stored in the record count from the start of
// the image, not from the record. On false the sprite has been reset, so no half-read state
// remains.
bool CSprite::LoadFromChunk(uint32_t recordOffset, const SpriteLoadContext& ctx) {
    Reset();
    // These masks point into the game data, so they are dropped and not freed.
    m_storedMasks = nullptr;
    m_storedMaskCount = 0;
    const ImageReader rd{ctx.image, ctx.size};
    const uint64_t rec = recordOffset;
    // Common way out for damaged data. It returns false itself, so a check can report, clean up
    // and leave in one statement.
    auto fail = [&](const char* what) {
        g_pConsole->Output("Sprite record at offset %u is damaged: %s\n", recordOffset, what);
        Reset();
        m_storedMasks = nullptr;
        m_storedMaskCount = 0;
        return false;
    };
    // 0x3C is 60 bytes, the 15 words read next, which is why the results of those reads need no
    // check.
    if (!rd.Has(rec, 0x3C)) return fail("header outside the file");

    int32_t w[15];
    for (int i = 0; i < 15; ++i) rd.I32(rec + uint64_t(i) * 4, &w[i]);
    // Besides catching nonsense, this limit keeps the later size arithmetic in range, such as the
    // mask bytes worked out below.
    if (w[1] < 0 || w[2] < 0 || w[1] > kMaxSpriteSide || w[2] > kMaxSpriteSide) return fail("impossible size");
    m_width = w[1];
    m_height = w[2];
    // Stored order left, right, bottom, top.
    m_bbox[0] = float(w[3]);
    // The indices skip about because m_bbox is held as left, top, right, bottom.
    m_bbox[2] = float(w[4]);
    m_bbox[3] = float(w[5]);
    m_bbox[1] = float(w[6]);
    m_transparent = w[7] != 0;
    m_smooth = w[8] != 0;
    m_preload = w[9] != 0;
    m_bboxMode = w[10];
    m_collisionKind = w[11];
    m_originX = w[12];
    m_originY = w[13];
    m_fromGameFile = true;

    uint64_t pos;
    int32_t type = SPRITE_BITMAP;
    int32_t frames = 0;
    bool haveCount = false;
    // This word is either the frame count itself or -1, which announces an extended header with a
    // version and a sprite type.
    if (w[14] != -1) {
        frames = w[14];
        pos = rec + 0x3C;
        // In a version2 file a zero count here means the real count is the next word, so the frame
        // list starts at 0x40 instead of 0x3C.
        if (ctx.version2 && frames == 0) {
            if (!rd.I32(pos, &frames)) return fail("frame count outside the file");
            pos += 4;
        }
        // Stops the bitmap branch below from reading a second count out of the frame list.
        haveCount = true;
    } else {
        int32_t version = 0;
        if (!rd.I32(rec + 0x3C, &version) || !rd.I32(rec + 0x40, &type)) return fail("header outside the file");
        if (ctx.version2) {
            if (!rd.F32(rec + 0x44, &m_playbackSpeed) || !rd.I32(rec + 0x48, &m_speedType))
                return fail("speed outside the file");
            // Optional offsets follow from here, and each moves the start of the type data. With
            // version 1 it stays at 0x4C, with version 2 it is 0x50 after the sequence offset, and
            // with version 3 it is 0x54 after the nine-slice offset.
            pos = rec + 0x4C;
            if (version > 1) {
                if (!rd.U32(pos, &m_sequenceOffset)) return fail("sequence offset outside the file");
                pos += 4;
            }
            if (version >= 3) {
                if (!rd.U32(pos, &m_nineSliceOffset)) return fail("nine-slice offset outside the file");
                pos += 4;
            }
            // Zero means the sprite has no sequence. Otherwise the offset must leave room for at
            // least one word.
            if (m_sequenceOffset != 0 && !rd.Has(m_sequenceOffset, 4)) return fail("sequence outside the file");
            // The range is checked now because NineSlice_FromRecord is later handed a bare pointer
            // with no length.
            if (m_nineSliceOffset != 0 && !rd.Has(m_nineSliceOffset, 40))
                return fail("nine-slice outside the file");
        } else {
            pos = rec + 0x44;
        }
    }

    if (type == SPRITE_BITMAP) {
        if (!haveCount && ctx.version2) {
            if (!rd.I32(pos, &frames)) return fail("frame count outside the file");
            pos += 4;
        }
        // Checking the list against the image before allocating means a damaged count cannot ask
        // for more pointers than the file has words.
        if (frames < 0 || !rd.Has(pos, uint64_t(frames) * 4)) return fail("frame list outside the file");
        if (frames > 0) {
            m_frameEntries = static_cast<TPageEntry**>(KN_CALLOC(sizeof(TPageEntry*) * size_t(frames)));
            for (int32_t i = 0; i < frames; ++i) {
                uint32_t off = 0;
                rd.U32(pos + uint64_t(i) * 4, &off);
                // The array was zeroed, so a frame without an entry stays null and still counts as
                // a frame. Users of m_frameEntries have to expect nulls.
                if (off == 0) continue;
                // Entries are read in place as 16-bit fields.
                if (!rd.Has(off, sizeof(TPageEntry)) || (off & 1) != 0) return fail("frame entry outside the file");
                // The entry is used where it lies in the image, so the image must outlive the
                // sprite. m_ownsEntries is still false from Reset, which keeps FreeFrameEntries
                // from freeing it.
                m_frameEntries[i] = reinterpret_cast<TPageEntry*>(const_cast<uint8_t*>(ctx.image) + off);
            }
        }
        m_frameCount = frames;
        pos += uint64_t(frames) * 4;
        int32_t maskCount = 0;
        if (!rd.I32(pos, &maskCount) || maskCount < 0) return fail("mask count outside the file");
        pos += 4;
        if (maskCount > 0) {
            // Rows are padded to whole bytes, so a width of 33 takes 5 bytes. At the largest side
            // a mask is 4096 * 32768 bytes, 2 to the 27th, and even the highest mask count keeps
            // the product within 64 bits.
            const uint64_t bytes = uint64_t((m_width + 7) / 8) * uint64_t(m_height);
            if (!rd.Has(pos, bytes * uint64_t(maskCount))) return fail("masks outside the file");
            m_storedMasks = ctx.image + pos;
            m_storedMaskCount = maskCount;
        }
        m_maxRadius = Sprite_MaxRadius(m_width, m_height, m_originX, m_originY);
        // True when there are as many masks as frames: four masks for four frames, but not one
        // mask for four.
        m_separateMasks = maskCount == m_frameCount;
    } else if (type == SPRITE_VECTOR) {
        m_type = SPRITE_VECTOR;
        g_SpriteKindStamp++;
        // The loader takes the origin from the sprite, so the header fields must be set before
        // this call.
        if (!LoadVectorRecord(this, rd, pos)) return fail("vector data damaged");
    } else if (type == SPRITE_SKELETON) {
        m_type = SPRITE_SKELETON;
        g_SpriteKindStamp++;
        // A skeleton sprite gets a fixed frame count; the number of page entries in its record is
        // not used for it.
        m_frameCount = kSkeletonFrameCount;
        // False here means the record runs outside the image. Skeleton text that is in range but
        // does not load still gives true, with m_skeleton left null.
        if (!LoadSkeletonRecord(this, rd, pos)) return fail("skeleton data outside the file");
    }
    // Any other type reads no type data.
    if (ctx.version2 && m_nineSliceOffset != 0) SetNineSliceData(NineSlice_FromRecord(ctx.image + m_nineSliceOffset));
    return true;
}

namespace {
// A count and that many page-entry offsets (0 = none), each entry inside the
// image; *pos moves past the list.
bool ReadEntryList(const ImageReader& rd, uint64_t* pos, std::vector<const TPageEntry*>* entries) {
    int32_t count = 0;
    // The count is checked against the image before the vector is sized from it, so a damaged
    // count cannot cause a huge allocation.
    if (!rd.I32(*pos, &count) || count < 0 || !rd.Has(*pos + 4, uint64_t(count) * 4)) return false;
    *pos += 4;
    entries->assign(size_t(count), nullptr);
    for (int32_t i = 0; i < count; ++i) {
        uint32_t off = 0;
        rd.U32(*pos + uint64_t(i) * 4, &off);
        if (off == 0) continue;
        // Entries are used in place as 16-bit fields, so an odd offset is refused along with one
        // that runs past the end.
        if (!rd.Has(off, sizeof(TPageEntry)) || (off & 1) != 0) return false;
        (*entries)[size_t(i)] = reinterpret_cast<const TPageEntry*>(rd.image + off);
    }
    *pos += uint64_t(count) * 4;
    return true;
}

bool LoadVectorRecord(CSprite* sp, const ImageReader& rd, uint64_t pos) {
    int32_t format = 0;
    if (!rd.I32(pos, &format)) return false;
    pos += 4;
    std::vector<const TPageEntry*> entries;
    // Below format 8 there is no list, so pos stays right after the format word and the entries
    // stay empty.
    if (format >= 8 && !ReadEntryList(rd, &pos, &entries)) return false;
    // A zero length just confirms that pos is inside the image, so rd.size - pos below cannot
    // wrap. That remainder is the limit LoadVectorData is given.
    if (!rd.Has(pos, 0)) return false;
    return sp->LoadVectorData(rd.image + pos, rd.size - pos, sp->m_originX, sp->m_originY, std::move(entries));
}

bool LoadSkeletonRecord(CSprite* sp, const ImageReader& rd, uint64_t pos) {
    // The page entries stay with the atlas pages; the sprite's own frame
    // list is left empty (its frame count is not a page count).
    std::vector<const TPageEntry*> entries;
    if (!ReadEntryList(rd, &pos, &entries)) return false;
    const int32_t pages = int32_t(entries.size());
    int32_t format = 0, jsonLength = 0, atlasLength = 0;
    // The four words are format, one that is not read, JSON length and atlas length. That is why
    // the offsets jump from 0 to 8 while pos moves on by 16.
    if (!rd.I32(pos, &format) || !rd.I32(pos + 8, &jsonLength) || !rd.I32(pos + 12, &atlasLength)) return false;
    pos += 16;
    if (jsonLength < 0 || atlasLength < 0) return false;
    sp->m_skeleton = new CSpriteSkeleton();
    if (format >= 0 && format <= 3) {
        const bool paged = format >= 2;
        int32_t words[3] = {0, 0, 0};
        // Formats 0 and 1 carry three words for a single page; formats 2 and 3 carry one, the
        // number of page records.
        const int wordCount = paged ? 1 : 3;
        for (int i = 0; i < wordCount; ++i)
            if (!rd.I32(pos + uint64_t(i) * 4, &words[i])) return false;
        pos += uint64_t(wordCount) * 4;
        // Each page record takes 12 bytes. A negative count is treated as zero here, so the
        // multiplication cannot wrap, and is refused on the next line.
        const uint64_t records = paged ? uint64_t(words[0] < 0 ? 0 : words[0]) * 12 : 0;
        if (paged && words[0] < 0) return false;
        if (!rd.Has(pos, uint64_t(jsonLength) + uint64_t(atlasLength) + records)) return false;
        // The loader reads the texts in place: they are copied out of the
        // game data first.
        std::vector<char> json(rd.image + pos, rd.image + pos + jsonLength);
        // The atlas text follows the JSON directly, and the page records follow the atlas.
        std::vector<char> atlas(rd.image + pos + jsonLength, rd.image + pos + jsonLength + atlasLength);
        const uint8_t* pageRecords = rd.image + pos + jsonLength + atlasLength;
        if (paged)
            sp->m_skeleton->LoadFromPagedData(json.data(), jsonLength, atlas.data(), atlasLength, words[0],
                                              entries.data(), pages, pageRecords);
        else
            sp->m_skeleton->LoadFromData(json.data(), jsonLength, atlas.data(), atlasLength, words[0], words[1], words[2]);
    }
    if (!sp->m_skeleton->IsValid()) {
        // Reset clears m_name, so during a load it can still be null and an empty string is
        // reported instead.
        Skeleton_ReportLoadError(sp->m_name ? sp->m_name : "", format > 3 ? "unsupported skeleton format"
                                                                  : sp->m_skeleton->LastError());
        delete sp->m_skeleton;
        sp->m_skeleton = nullptr;
    }
    // A skeleton that failed to load does not fail the record. The sprite keeps its type with a
    // null m_skeleton, which GetFrameTexture checks for.
    return true;
}
}  // namespace

// The result has three forms: a page entry pointer cast to an integer, a plain texture id, or -1
// for none. Page entries come first when the sprite has them, and an empty slot in that list gives
// 0, not -1.
intptr_t CSprite::GetFrameTexture(int frame) const {
    if (m_type == SPRITE_SKELETON)
        return m_skeleton ? m_skeleton->GetAtlasPageTexture(0) : -1;
    if (m_type == SPRITE_VECTOR || m_frameCount <= 0) return -1;
    int i = frame % m_frameCount;
    // The remainder keeps the sign of frame, so it is moved back into range. With 4 frames, -1
    // becomes 3 and 5 becomes 1.
    if (i < 0) i += m_frameCount;
    if (m_frameEntries != nullptr) return reinterpret_cast<intptr_t>(m_frameEntries[i]);
    if (m_textures != nullptr && i < m_textureCount) return m_textures[i];
    return -1;
}

// Returns left, top, right, bottom in a new block that the caller must release with KN_FREE.
// Frames are not wrapped here as in GetFrameTexture; one out of range, or without data, gives four
// zeros.
float* CSprite::GetFrameBounds(int frame) const {
    float* out = static_cast<float*>(KN_CALLOC(sizeof(float) * 4));
    if (frame < 0 || frame >= m_frameCount) return out;
    if (m_type == SPRITE_VECTOR) {
        if (m_vector != nullptr && size_t(frame) < m_vector->timeline.frames.size()) {
            const float* b = m_vector->timeline.frames[size_t(frame)].bounds;
            out[0] = b[0];
            // Vector bounds are stored left, right, top, bottom, so the middle two change places.
            out[1] = b[2];
            out[2] = b[1];
            out[3] = b[3];
        }
    } else if (m_frameEntries != nullptr) {
        const TPageEntry* e = m_frameEntries[frame];
        if (e != nullptr) {
            out[0] = e->xOffset;
            out[1] = e->yOffset;
            // Right and bottom lie one past the last pixel: an offset of 3 with a width of 10
            // gives 13.
            out[2] = float(e->xOffset + e->width);
            out[3] = float(e->yOffset + e->height);
        }
    } else if (frame < m_bitmapCount && m_bitmaps[frame] != nullptr) {
        OpaqueBounds* b = m_bitmaps[frame]->GetOpaqueBounds();
        if (b != nullptr) {
            out[0] = b->left;
            out[1] = b->top;
            out[2] = b->right;
            out[3] = b->bottom;
            // GetOpaqueBounds hands over an allocated block, which is released once its values are
            // copied.
            KN_FREE(b);
        }
    }
    return out;
}

// Works from the bitmaps kept by SetFromBitmaps or Assign. A sprite read by LoadFromChunk has page
// entries instead and gives null.
TBitmap* CSprite::GetSaveBitmap(int frame) const {
    if (m_type != SPRITE_BITMAP || m_bitmaps == nullptr || frame < 0 || frame >= m_bitmapCount) return nullptr;
    if (m_bitmaps[frame] == nullptr) return nullptr;
    return m_bitmaps[frame]->CreateTBitmap();
}

void CSprite::FreeTextures() {
    for (int i = 0; i < m_textureCount; ++i) {
        if (m_textures[i] >= 0) GR_Texture_Free(m_textures[i]);
        // Marking the slot empty makes a second call harmless. The array and its count stay, so
        // CreateTextures can use them again.
        m_textures[i] = -1;
    }
}

void CSprite::CreateTextures() {
    FreeTextures();
    // Frames listed from the game data already have their texture pages, so no textures are made
    // for them.
    if (m_frameEntries != nullptr && !m_ownsEntries) return;
    if (m_bitmapCount <= 0) return;
    if (m_textureCount != m_bitmapCount) {
        KN_FREE(m_textures);
        m_textures = static_cast<int32_t*>(KN_ALLOC(sizeof(int32_t) * size_t(m_bitmapCount)));
        m_textureCount = m_bitmapCount;
    }
    for (int i = 0; i < m_bitmapCount; ++i) {
        // A missing bitmap keeps its slot with -1, so texture and frame numbers stay in step.
        m_textures[i] = m_bitmaps[i] ? GR_Texture_CreateFromBitmap(m_bitmaps[i]) : -1;
        if (m_preload && m_textures[i] >= 0) GR_Texture_Prefetch(m_textures[i]);
    }
}

// Gives each bitmap an entry that covers its whole texture. CreateTextures must run first, because
// the texture ids are copied from m_textures.
void CSprite::CreateFrameEntries() {
    if (m_frameEntries != nullptr && !m_ownsEntries) return;
    FreeFrameEntries();
    if (m_bitmapCount <= 0) return;
    m_frameEntries = static_cast<TPageEntry**>(KN_CALLOC(sizeof(TPageEntry*) * size_t(m_bitmapCount)));
    for (int i = 0; i < m_bitmapCount; ++i) {
        TPageEntry* e = static_cast<TPageEntry*>(KN_CALLOC(sizeof(TPageEntry)));
        const int bw = m_bitmaps[i] ? m_bitmaps[i]->GetWidth() : 0;
        const int bh = m_bitmaps[i] ? m_bitmaps[i]->GetHeight() : 0;
        // Nothing is trimmed, so source, crop and full size are the same, and the offsets stay
        // zero from the cleared allocation.
        e->width = e->cropWidth = e->untrimmedWidth = int16_t(bw);
        e->height = e->cropHeight = e->untrimmedHeight = int16_t(bh);
        e->texture = int16_t(i < m_textureCount ? m_textures[i] : -1);
        // Paired with the GR_TPE_Unregister call in FreeFrameEntries.
        GR_TPE_Register(e);
        m_frameEntries[i] = e;
    }
    m_ownsEntries = true;
    m_ownedEntryCount = m_bitmapCount;
}

void CSprite::ComputeMaxRadius() {
    m_maxRadius = Sprite_MaxRadius(m_width, m_height, m_originX, m_originY);
}

// Takes over the bitmap objects, which Reset later deletes, but not the array that lists them. The
// bitmaps must not already belong to this sprite, since the Reset below would delete them before
// they are stored.
void CSprite::SetFromBitmaps(CBitmap32** bitmaps, int count, int originX, int originY, bool precise) {
    const int32_t index = m_index;
    const char* name = m_name;
    Reset();
    m_index = index;
    m_name = name;
    m_bitmaps = static_cast<CBitmap32**>(KN_CALLOC(sizeof(CBitmap32*) * size_t(count > 0 ? count : 1)));
    for (int i = 0; i < count; ++i) m_bitmaps[i] = bitmaps[i];
    m_bitmapCount = count;
    m_frameCount = count;
    // The first frame sets the size of the sprite. With no frames it stays 1 by 1 from Reset.
    if (count > 0 && bitmaps[0] != nullptr) {
        m_width = bitmaps[0]->GetWidth();
        m_height = bitmaps[0]->GetHeight();
    }
    m_originX = originX;
    m_originY = originY;
    m_collisionKind = precise ? SPRITE_COLLISION_PRECISE : SPRITE_COLLISION_BOX;
    CreateTextures();
    CreateFrameEntries();
    ComputeBoundingBox();
    CreateMasks();
}

// Makes this sprite an independent copy of a bitmap sprite; other types are ignored. The check for
// self matters because Reset would destroy the source before it is read. Name and index are not
// copied and stay as Reset leaves them.
void CSprite::Assign(const CSprite* source) {
    if (source == nullptr || source == this || source->m_type != SPRITE_BITMAP) return;
    Reset();
    m_width = source->m_width;
    m_height = source->m_height;
    std::memcpy(m_bbox, source->m_bbox, sizeof m_bbox);
    m_transparent = source->m_transparent;
    m_smooth = source->m_smooth;
    m_preload = source->m_preload;
    m_bboxMode = source->m_bboxMode;
    m_collisionKind = source->m_collisionKind;
    m_originX = source->m_originX;
    m_originY = source->m_originY;
    m_frameCount = source->m_frameCount;
    m_maxRadius = source->m_maxRadius;
    m_playbackSpeed = source->m_playbackSpeed;
    m_speedType = source->m_speedType;
    // Stored masks live in the game data, which outlives every sprite.
    m_storedMasks = source->m_storedMasks;
    m_storedMaskCount = source->m_storedMaskCount;
    m_separateMasks = source->m_separateMasks;

    // Owned entries without bitmaps mean there is nothing in memory to rebuild the textures from,
    // so they are read back. The other branch works from bitmaps or game data entries.
    if (source->m_ownsEntries && source->m_frameEntries != nullptr && source->m_bitmapCount == 0) {
        // Frames live only in the source's own textures: copy the pixels.
        if (source->m_textureCount > 0) {
            m_textures = static_cast<int32_t*>(KN_ALLOC(sizeof(int32_t) * size_t(source->m_textureCount)));
            m_textureCount = source->m_textureCount;
            for (int i = 0; i < m_textureCount; ++i) {
                // Set first, so that each early continue below leaves an empty slot and not an
                // uninitialised id.
                m_textures[i] = -1;
                const int id = source->m_textures[i];
                TextureTableEntry* t = id >= 0 ? GR_Texture_Get(id, false, false, true, false) : nullptr;
                CDeviceTexture* dev = t ? t->texture : nullptr;
                if (dev == nullptr || t->borrowed) continue;
                uint8_t* px = Graphics::ReadTexturePixels(dev, 0, 0, dev->width, dev->height);
                if (px == nullptr) continue;
                // The byte count of the whole texture: 64 by 64 at 4 bytes a pixel is 16384.
                const uint32_t count =
                    uint32_t(dev->width) * uint32_t(dev->height) * uint32_t(GR_Texture_BytesPerPixel(dev->format));
                // Raw pixels are copied into the new texture.
                m_textures[i] = GR_Texture_CreateFromData(dev->width, dev->height, px, count, dev->format);
                KN_FREE(px);
            }
        }
        const int n = source->m_ownedEntryCount;
        m_frameEntries = static_cast<TPageEntry**>(KN_CALLOC(sizeof(TPageEntry*) * size_t(n > 0 ? n : 1)));
        for (int i = 0; i < n; ++i) {
            const TPageEntry* src = source->m_frameEntries[i];
            if (src == nullptr) continue;
            TPageEntry* e = static_cast<TPageEntry*>(KN_ALLOC(sizeof(TPageEntry)));
            *e = *src;
            // Source entries name textures by id, and the copies have new ids, so the id is turned
            // into a slot and the slot into the new id. If the source textures are 12 and 15, an
            // entry with 15 is slot 1 and gets m_textures[1].
            int found = -1;
            for (int k = 0; k < source->m_textureCount; ++k)
                if (source->m_textures[k] == src->texture) found = k;
            if (found < 0) {
                g_pConsole->Output("CSprite::Assign() Error duplicating TPE data for sprite %d\n", source->m_index);
                // The entry is kept without a texture so that later frames do not move to other
                // numbers.
                e->texture = -1;
            } else {
                e->texture = int16_t(m_textures[found]);
            }
            GR_TPE_Register(e);
            m_frameEntries[i] = e;
        }
        m_ownsEntries = true;
        m_ownedEntryCount = n;
    } else {
        if (!source->m_ownsEntries && source->m_frameEntries != nullptr && source->m_frameCount > 0) {
            // The entries belong to the game data: list the same ones.
            m_frameEntries =
                static_cast<TPageEntry**>(KN_ALLOC(sizeof(TPageEntry*) * size_t(source->m_frameCount)));
            // Copies the pointers, not the entries. m_ownsEntries stays false, so resetting either
            // sprite frees just its own array.
            std::memcpy(m_frameEntries, source->m_frameEntries, sizeof(TPageEntry*) * size_t(source->m_frameCount));
        }
        if (source->m_bitmapCount > 0) {
            m_bitmaps = static_cast<CBitmap32**>(KN_CALLOC(sizeof(CBitmap32*) * size_t(source->m_bitmapCount)));
            m_bitmapCount = source->m_bitmapCount;
            for (int i = 0; i < m_bitmapCount; ++i)
                m_bitmaps[i] = source->m_bitmaps[i] ? new CBitmap32(*source->m_bitmaps[i]) : nullptr;
        }
        // Does nothing when game data entries were listed above; otherwise it makes this sprite's
        // own textures from the copied bitmaps.
        CreateTextures();
        // New entries are built when the source had none or had its own, since those name the
        // source's textures.
        if (source->m_frameEntries == nullptr || source->m_ownsEntries) CreateFrameEntries();
    }
    CreateMasks();
    // The nine-slice data is copied field by field into a new object, so a later change to one
    // sprite's slices does not show in the other.
    if (const CNineSliceData* n = source->m_nineSlice) {
        CNineSliceData* copy = NineSlice_Create();
        copy->left = n->left;
        copy->top = n->top;
        copy->right = n->right;
        copy->bottom = n->bottom;
        copy->enabled = n->enabled;
        std::memcpy(copy->tileModes, n->tileModes, sizeof copy->tileModes);
        SetNineSliceData(copy);
    }
}

bool CSprite::NineSliceEnabled() const { return m_nineSlice && m_nineSlice->enabled; }
