// Filling sprites with frames at run time: image files and decoded pixels cut
// into strips, frames from platform bitmaps (surfaces read back), merging the
// frames of two sprites, alpha from another sprite, reading frames back from
// their texture pages, and the trimming of a decoded strip for asynchronous
// loads.
#include "sprite/Sprite_Load.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Texture.h"
#include "core/ImageDecode.h"
#include "graphics/TBitmap.h"
#include "linux/Graphics_FunctionsM.h"
#include "linux/Support_FileM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Skeleton.h"
#include "instance/Instance.h"

// Zero and negative counts both give 1, so a caller can divide a width by the result. The upper
// limit is not applied here; LoadFromPixels and Sprite_DecodeStrip compare with kMaxRuntimeFrames
// themselves.
int Sprite_ClampFrameCount(int frames) {
    return frames < 1 ? 1 : frames;
}

namespace {

// The whole decoded image as one bitmap: copied with its alpha (keepAlpha),
// or converted as a platform bitmap is (every pixel opaque) and then keyed
// and smoothed by the options.
CBitmap32* BitmapFromPixels(const uint8_t* pixels, int width, int height, bool keepAlpha, bool removeBackground,
                            bool smooth) {
    auto* bm = new CBitmap32(width, height, 0);
    // The copy below writes width * height * 4 bytes, so it runs only when the bitmap really has
    // that size. Otherwise the bitmap goes back as it is, never as null, and the caller still has
    // to delete it.
    if (!bm->IsValid() || bm->GetWidth() != width || bm->GetHeight() != height) return bm;
    uint8_t* out = bm->GetPixels();
    const size_t n = size_t(width) * size_t(height);
    std::memcpy(out, pixels, n * 4);
    if (!keepAlpha) {
        for (size_t i = 0; i < n; ++i) out[i * 4 + 3] = 255;
        // Smoothing sits inside the keying branch: with removeBackground off, smooth has no effect
        // and every alpha stays 255.
        if (removeBackground) {
            bm->RemoveBackground();
            if (smooth) bm->SmoothEdges();
        }
    }
    return bm;
}

// A count of 0 still allocates one slot. The slots start out null, and GenerateBitmaps relies on
// that to tell frames it still has to read back from those it has.
CBitmap32** NewBitmapList(int count) {
    return static_cast<CBitmap32**>(KN_CALLOC(sizeof(CBitmap32*) * size_t(count > 0 ? count : 1)));
}

}  // namespace

// Everything a run-time load replaces: the frames, the game file's stored
// masks (they describe the old frames) and the game-file origin.
static void BeginRuntimeFrames(CSprite* s) {
    // LoadFromPixels and TakeLoadedStrip hold the index and name in locals across this call and
    // write them back afterwards.
    s->Reset();
    s->m_storedMasks = nullptr;
    s->m_storedMaskCount = 0;
    // AddFromSprite refuses a destination with this flag set, so clearing it is part of what lets
    // a sprite loaded at run time be merged into.
    s->m_fromGameFile = false;
}

bool CSprite::LoadFromFile(const char* path, const SpriteLoadOptions& o) {
    // A ".json" path is a skeleton with its ".atlas" beside it; one that
    // cannot be built is read as an image below (and fails on its bytes).
    const size_t n = path ? std::strlen(path) : 0;
    // The length test keeps path + n - 5 inside the string, and a null path has length 0 and skips
    // the branch. Case is ignored, so "A.JSON" counts too.
    if (n >= 5 && strcasecmp(path + n - 5, ".json") == 0) {
        auto* sk = new CSpriteSkeleton();
        if (sk->LoadFromFile(path) && sk->IsValid()) {
            // From here the sprite owns the skeleton, so this path returns without reaching the
            // delete below, which is for a skeleton that failed to load.
            Sprite_TakeSkeleton(this, sk);
            return true;
        }
        delete sk;
    }
    int size = 0;
    uint8_t* bytes = LoadSave_ReadFile(path, &size);
    // Nothing in the sprite has changed yet, so a file that cannot be read leaves the old frames
    // in place.
    if (bytes == nullptr) return false;
    const bool ok = LoadFromImage(bytes, uint32_t(size), o);
    KN_FREE(bytes);
    return ok;
}

void Sprite_TakeSkeleton(CSprite* s, CSpriteSkeleton* skeleton) {
    const int32_t index = s->m_index;
    const char* name = s->m_name;
    // Index and name are saved before Reset and restored after it. The skeleton is attached only
    // afterwards, so clearing the old content cannot touch the new one.
    s->Reset();
    s->m_index = index;
    s->m_name = name;
    s->m_skeleton = skeleton;
    s->m_frameCount = kSkeletonFrameCount;
    s->m_type = SPRITE_SKELETON;
    g_SpriteKindStamp++;
    // The size is written straight into the sprite. When the setup pose shows nothing, width and
    // height stay as Reset left them.
    Sprite_SetupSkeletonPose(skeleton, &s->m_width, &s->m_height);
}

bool CSprite::LoadFromImage(const uint8_t* bytes, uint32_t size, const SpriteLoadOptions& o) {
    // The kind check and the decode both come before LoadFromPixels, which is what empties the
    // sprite. Bytes of another kind, or bytes that do not decode, therefore leave the old frames
    // alone.
    const ImageKind kind = Image_GetKind(bytes, size);
    // The own compressed format is for texture pages, not for sprite files.
    if (kind != IMAGE_PNG && kind != IMAGE_GIF && kind != IMAGE_JPEG) return false;
    int w = 0, h = 0;
    uint8_t* px = Image_Decode(bytes, size, &w, &h);
    if (px == nullptr || w <= 0 || h <= 0) {
        // A decode may return a block with an unusable size, so the pixels are released on this
        // path as well.
        Image_FreePixels(px);
        return false;
    }
    // LoadFromPixels copies what it needs into bitmaps of its own, so the decoded block is freed
    // whatever the result.
    const bool ok = LoadFromPixels(px, w, h, o);
    Image_FreePixels(px);
    return ok;
}

bool CSprite::LoadFromPixels(const uint8_t* pixels, int width, int height, const SpriteLoadOptions& o) {
    const int32_t index = m_index;
    const char* name = m_name;
    // The old frames go before the arguments are checked: a call that returns false has already
    // discarded them, and only index and name survive.
    BeginRuntimeFrames(this);
    m_index = index;
    m_name = name;
    m_transparent = o.removeBackground;
    m_smooth = o.smooth;
    const int frames = Sprite_ClampFrameCount(o.frames);
    m_frameCount = frames;
    if (pixels == nullptr || width <= 0 || height <= 0) {
        g_pConsole->Output("CSprite::LoadStrip :: Unable to load sprite data\n");
        return false;
    }
    if (frames > kMaxRuntimeFrames) {
        g_pConsole->Output("CSprite::LoadStrip :: %d frames are more than a sprite can hold (%d)\n", frames,
                           kMaxRuntimeFrames);
        m_frameCount = 0;
        return false;
    }
    // Leftover columns on the right are dropped; more frames than columns give
    // frames of width 0 (empty bitmaps, no texture).
    const int fw = width / frames;
    // With keepAlpha the keying and smoothing options are not applied and the image's own alpha
    // stands. Otherwise both run once on the whole strip, before it is cut into frames.
    CBitmap32* whole = o.keepAlpha ? BitmapFromPixels(pixels, width, height, true, false, false)
                                   : BitmapFromPixels(pixels, width, height, false, o.removeBackground, o.smooth);
    m_bitmaps = NewBitmapList(frames);
    // A single frame takes over the whole bitmap without another copy. Setting whole to null turns
    // the delete below into a no-op, so the frame is not freed under the sprite.
    if (frames == 1 && fw == width) {
        m_bitmaps[0] = whole;
        whole = nullptr;
    } else {
        // Each frame is cut from its own column range. A strip 100 wide with 3 frames gives fw =
        // 33 and cuts at 0, 33 and 66, leaving column 99 unused.
        for (int i = 0; i < frames; ++i) m_bitmaps[i] = new CBitmap32(whole, i * fw, 0, fw, height);
    }
    delete whole;
    m_bitmapCount = frames;
    m_width = fw;
    m_height = height;
    m_bboxMode = BBOX_AUTOMATIC;
    m_preload = true;
    m_collisionKind = o.precise ? SPRITE_COLLISION_PRECISE : SPRITE_COLLISION_BOX;
    m_originX = o.originX;
    m_originY = o.originY;
    // These four steps take no arguments and work from the sprite's own fields, so bitmaps, size,
    // box mode and collision kind must have their final values first.
    CreateTextures();
    CreateFrameEntries();
    ComputeBoundingBox();
    CreateMasks();
    return true;
}

void CSprite::SetFromBitmap(const TBitmap* bitmap, bool precise, bool transparent, bool smooth, bool preload,
                            int originX, int originY, bool keepAlpha) {
    const char* name = m_name;
    BeginRuntimeFrames(this);
    m_name = name;
    m_frameCount = 1;
    m_bitmaps = NewBitmapList(1);
    m_bitmaps[0] = new CBitmap32(bitmap, transparent, smooth, keepAlpha);
    m_bitmapCount = 1;
    // A null bitmap still yields a sprite with one frame, of size 0 by 0.
    m_width = bitmap ? bitmap->GetWidth() : 0;
    m_height = bitmap ? bitmap->GetHeight() : 0;
    m_bboxMode = BBOX_AUTOMATIC;
    m_transparent = transparent;
    m_smooth = smooth;
    m_preload = preload;
    m_originX = originX;
    m_originY = originY;
    m_collisionKind = precise ? SPRITE_COLLISION_PRECISE : SPRITE_COLLISION_BOX;
    CreateTextures();
    CreateFrameEntries();
    ComputeBoundingBox();
    CreateMasks();
}

void CSprite::AddFrameFromBitmap(const TBitmap* bitmap, bool removeBackground, bool smooth, bool keepAlpha) {
    if (bitmap == nullptr) return;
    // The first frame decides the sprite's size. Later ones are resized to it: a 64 x 16 bitmap
    // added to a 32 x 32 sprite becomes 32 x 32.
    if (m_frameCount == 0) {
        m_width = bitmap->GetWidth();
        m_height = bitmap->GetHeight();
    }
    auto* bm = new CBitmap32(bitmap, removeBackground, smooth, keepAlpha);
    bm->Resize(m_width, m_height);
    m_bitmaps = static_cast<CBitmap32**>(KN_REALLOC(m_bitmaps, sizeof(CBitmap32*) * size_t(m_bitmapCount + 1)));
    m_bitmaps[m_bitmapCount++] = bm;
    m_frameCount = m_bitmapCount;
    // The old entries describe the previous set of frames, so they are dropped before textures and
    // entries are built again for the longer list.
    FreeFrameEntries();
    CreateTextures();
    CreateFrameEntries();
    ComputeBoundingBox();
    CreateMasks();
}

bool CSprite::AddFromSprite(const CSprite* source) {
    if (source == nullptr) return false;
    // Entries the sprite does not own must not be freed or replaced here, and the merge does both
    // further down.
    if (m_fromGameFile || (m_frameEntries != nullptr && !m_ownsEntries)) {
        Error_Raise("sprite_merge() requires the destination sprite to have been either duplicated or loaded "
                    "dynamically");
        return false;
    }
    if (m_frameCount == 0) {
        m_width = source->m_width;
        m_height = source->m_height;
    }
    // Frames that live only in this sprite's textures are read back first, so
    // every merge appends bitmaps and the sprite stays one bitmap per frame.
    if (m_bitmapCount < m_frameCount && !GenerateBitmaps()) return false;
    const int add = source->m_frameCount;
    // Comparing with the room left keeps the sum from overflowing. With 32760 bitmaps held, 8 more
    // are accepted and 9 are refused.
    if (add <= 0 || add > kMaxRuntimeFrames - m_bitmapCount) return false;
    m_bitmaps = static_cast<CBitmap32**>(KN_REALLOC(m_bitmaps, sizeof(CBitmap32*) * size_t(m_bitmapCount + add)));
    for (int i = 0; i < add; ++i) {
        CBitmap32* bm = nullptr;
        // A bitmap the source holds is copied, since this sprite will own and resize its frames.
        // Only a frame without one is read back from the texture.
        if (i < source->m_bitmapCount && source->m_bitmaps[i] != nullptr)
            bm = new CBitmap32(*source->m_bitmaps[i]);
        else
            bm = source->GenerateBitmapDataForFrame(i);
        // A frame that cannot be read back becomes a transparent one.
        if (bm == nullptr || !bm->IsValid()) {
            delete bm;
            bm = new CBitmap32(m_width, m_height, 0);
            if (bm->IsValid()) std::memset(bm->GetPixels(), 0, size_t(bm->GetPixelArray().byteSize));
        }
        // Source frames of another size are brought to this sprite's size, because all frames
        // share m_width and m_height.
        bm->Resize(m_width, m_height);
        m_bitmaps[m_bitmapCount + i] = bm;
    }
    // The count moves only after the loop. When the source is this same sprite,
    // source->m_bitmapCount must keep counting just the old frames while they are being copied.
    m_bitmapCount += add;
    m_frameCount = m_bitmapCount;
    FreeFrameEntries();
    CreateTextures();
    CreateFrameEntries();
    ComputeBoundingBox();
    CreateMasks();
    return true;
}

void CSprite::SetAlphaFromSprite(const CSprite* source) {
    if (source == nullptr || source->m_frameCount <= 0) return;
    if (m_frameEntries != nullptr && !m_ownsEntries) {
        Error_Raise("sprite_set_alpha_from_sprite() requires the destination sprite to have been duplicated");
        return;
    }
    if (source->m_frameEntries != nullptr && !source->m_ownsEntries) {
        Error_Raise("sprite_set_alpha_from_sprite() requires the source sprite to have been duplicated");
        return;
    }
    // Frames that live only in textures have no pixels to change or read:
    // read them back first.
    if (m_bitmapCount < m_frameCount && !GenerateBitmaps()) {
        Error_Raise("sprite_set_alpha_from_sprite() could not read back the frames of the sprite to change");
        return;
    }
    const int n = source->m_frameCount;
    // The list mixes two kinds of pointer: bitmaps still belonging to the source, and ones read
    // back here that this method must delete. The flag owned records whether any of the second
    // kind exist.
    CBitmap32** alpha = NewBitmapList(n);
    bool owned = false;
    for (int i = 0; i < n; ++i) {
        if (i < source->m_bitmapCount && source->m_bitmaps[i] != nullptr) {
            alpha[i] = source->m_bitmaps[i];
        } else {
            alpha[i] = source->GenerateBitmapDataForFrame(i);
            owned = true;
            if (alpha[i] == nullptr) {
                // Only the frames before i have been filled in. One that equals the source's own
                // slot is borrowed and must stay; the others were read back here and are deleted.
                for (int k = 0; k < i; ++k)
                    if (k >= source->m_bitmapCount || source->m_bitmaps[k] != alpha[k]) delete alpha[k];
                KN_FREE(alpha);
                Error_Raise("sprite_set_alpha_from_sprite() could not read back the frames of the source sprite");
                return;
            }
        }
    }
    // The source frames repeat when there are fewer of them: with 3 source frames, destination
    // frames 0 to 4 use 0, 1, 2, 0, 1.
    for (int i = 0; i < m_bitmapCount; ++i)
        if (m_bitmaps[i] != nullptr) m_bitmaps[i]->SetAlphaFromLuminance(alpha[i % n]);
    if (owned)
        for (int k = 0; k < n; ++k)
            if (k >= source->m_bitmapCount || source->m_bitmaps[k] != alpha[k]) delete alpha[k];
    KN_FREE(alpha);
    // The changed alpha is only in the bitmaps so far, so textures and entries are made again from
    // them.
    CreateTextures();
    CreateFrameEntries();
}

// Rebuilds one frame at its untrimmed size from its rectangle on the texture page, undoing both
// trimming and page scaling. The caller owns the returned bitmap; null means the frame could not
// be read.
CBitmap32* CSprite::GenerateBitmapDataForFrame(int frame) const {
    if (frame < 0 || frame >= m_frameCount || m_type != SPRITE_BITMAP || m_frameEntries == nullptr) return nullptr;
    const TPageEntry* e = m_frameEntries[frame];
    // The page sizes are divisors below and the crop sizes set the copy loops, so an entry with a
    // zero or negative size is turned away first.
    if (e == nullptr || e->width <= 0 || e->height <= 0 || e->cropWidth <= 0 || e->cropHeight <= 0) return nullptr;
    TextureTableEntry* t = GR_Texture_Get(e->texture, false, false, true, false);
    CDeviceTexture* dev = t ? t->texture : nullptr;
    if (dev == nullptr || t->borrowed) return nullptr;
    // The copying below assumes four bytes per pixel, so a page in any other format is refused
    // rather than converted.
    if (dev->format != 6) {
        Error_Raise("GenerateBitmapDataForFrame() - can't use texture with format %s, must be %s",
                    GR_Surface_GetFormatName(dev->format), GR_Surface_GetFormatName(6));
        return nullptr;
    }
    uint8_t* page = Graphics::ReadTexturePixels(dev, e->x, e->y, e->width, e->height);
    if (page == nullptr) return nullptr;
    // Scale from page pixels to crop pixels. A rectangle 50 wide on the page with a crop width of
    // 100 gives sx = 2, and an untrimmed width of 64 then gives W = 128.
    const float sx = float(e->cropWidth) / float(e->width);
    const float sy = float(e->cropHeight) / float(e->height);
    const int W = std::max<int>(e->cropWidth, int(float(e->untrimmedWidth) * sx));
    const int H = std::max<int>(e->cropHeight, int(float(e->untrimmedHeight) * sy));
    auto* bm = new CBitmap32(W, H, 0);
    if (!bm->IsValid() || bm->GetWidth() != W || bm->GetHeight() != H) {
        KN_FREE(page);
        delete bm;
        return nullptr;
    }
    uint8_t* out = bm->GetPixels();
    // Whatever lies outside the trimmed rectangle is never written below, so it has to start out
    // transparent.
    std::memset(out, 0, size_t(W) * size_t(H) * 4);
    int dx = int(float(e->xOffset) * sx), dy = int(float(e->yOffset) * sy);
    // Truncation or the offset itself can push the rectangle past the edge, so it is moved back
    // inside. With W = 128 and a crop of 100, an offset of 15 at scale 2 gives 30, which becomes
    // 28.
    if (dx + e->cropWidth > W) dx = W - e->cropWidth;
    if (dy + e->cropHeight > H) dy = H - e->cropHeight;
    dx = std::max(dx, 0);
    dy = std::max(dy, 0);
    const int pw = e->width, ph = e->height;
    // Without scaling the rows match byte for byte and are copied whole.
    if (e->cropWidth == pw && e->cropHeight == ph) {
        for (int y = 0; y < ph; ++y)
            std::memcpy(out + (size_t(dy + y) * size_t(W) + size_t(dx)) * 4, page + size_t(y) * size_t(pw) * 4,
                        size_t(pw) * 4);
    } else {
        // Nearest pixel from the scaled page rectangle to the crop size.
        const float stepX = sx > 0 ? 1.0f / sx : 1.0f, stepY = sy > 0 ? 1.0f / sy : 1.0f;
        // The fraction lost when the scaled offset was truncated becomes the starting point. An
        // offset of 5 at scale 0.5 gives 2.5, so startX is 0.5, and with stepX = 2 the columns
        // read are 0, 2, 4.
        const float startX = float(e->xOffset) * sx - std::floor(float(e->xOffset) * sx);
        const float startY = float(e->yOffset) * sy - std::floor(float(e->yOffset) * sy);
        for (int y = 0; y < e->cropHeight; ++y) {
            // Rounding may step past the last page row, so the index is clamped to the block that
            // was read.
            const int srcY = std::min(ph - 1, std::max(0, int(startY + float(y) * stepY)));
            for (int x = 0; x < e->cropWidth; ++x) {
                const int srcX = std::min(pw - 1, std::max(0, int(startX + float(x) * stepX)));
                std::memcpy(out + (size_t(dy + y) * size_t(W) + size_t(dx + x)) * 4,
                            page + (size_t(srcY) * size_t(pw) + size_t(srcX)) * 4, 4);
            }
        }
    }
    KN_FREE(page);
    return bm;
}

// Makes the sprite hold one bitmap per frame, keeping those it has and reading back the rest.
// AddFromSprite and SetAlphaFromSprite call it before they touch pixels.
bool CSprite::GenerateBitmaps() {
    if (m_type != SPRITE_BITMAP || m_frameCount <= 0 || m_frameCount > kMaxRuntimeFrames) return false;
    CBitmap32** list = NewBitmapList(m_frameCount);
    for (int i = 0; i < m_bitmapCount && i < m_frameCount; ++i) {
        list[i] = m_bitmaps[i];
        // The pointer moves to the new list, so the old slot gives it up and each bitmap keeps a
        // single owner.
        m_bitmaps[i] = nullptr;
    }
    // Bitmaps beyond the frame count have no place in the new list and are deleted before the old
    // list goes.
    for (int i = m_frameCount; i < m_bitmapCount; ++i) delete m_bitmaps[i];
    KN_FREE(m_bitmaps);
    m_bitmaps = list;
    const int have = std::min(m_bitmapCount, m_frameCount);
    m_bitmapCount = have;
    for (int i = 0; i < m_frameCount; ++i) {
        if (i < have && m_bitmaps[i] != nullptr) continue;
        CBitmap32* bm = GenerateBitmapDataForFrame(i);
        // Frames read back so far are kept. With 5 frames, 2 bitmaps held and frame 3 unreadable,
        // m_bitmapCount ends at 3 and a later call carries on from there.
        if (bm == nullptr) return false;
        delete m_bitmaps[i];
        m_bitmaps[i] = bm;
        // The count grows with each filled slot, so it never covers a frame the loop has not
        // reached.
        if (i >= m_bitmapCount) m_bitmapCount = i + 1;
    }
    return true;
}

bool CSprite::TakeLoadedStrip(const uint8_t* pixels, int width, int height, const uint8_t* encoded,
                              uint32_t encodedSize, int frames, TPageEntry** entries, const float bounds[4],
                              int originX, int originY) {
    // Every false return comes before the sprite or the entries are changed, so on failure the
    // entries still belong to the caller. On true the sprite owns them and the caller must drop
    // its pointer.
    if (entries == nullptr || frames < 1 || frames > kMaxRuntimeFrames || width <= 0 || height <= 0) return false;
    int texture = -1;
    // Decoded pixels win when both forms are given. CSprite::FinishLoad passes null here and hands
    // over the encoded file bytes instead.
    if (pixels != nullptr)
        texture = GR_Texture_CreateFromData(width, height, const_cast<uint8_t*>(pixels),
                                            uint32_t(width) * uint32_t(height) * 4u, 6);
    else if (encoded != nullptr && encodedSize > 0)
        texture = GR_Texture_CreateFromImage(const_cast<uint8_t*>(encoded), encodedSize);
    if (texture < 0) return false;
    const int32_t index = m_index;
    const char* name = m_name;
    BeginRuntimeFrames(this);
    m_index = index;
    m_name = name;
    m_transparent = false;
    m_smooth = false;
    m_frameCount = frames;
    m_width = width / frames;
    m_height = height;
    m_bboxMode = BBOX_AUTOMATIC;
    m_preload = true;
    m_collisionKind = SPRITE_COLLISION_BOX;
    m_originX = originX;
    m_originY = originY;
    m_textures = static_cast<int32_t*>(KN_ALLOC(sizeof(int32_t)));
    m_textures[0] = texture;
    m_textureCount = 1;
    m_frameEntries = entries;
    // Sprite_TrimStrip leaves the texture at -1 because none exists at that point; the number is
    // filled in before each entry is registered.
    for (int i = 0; i < frames; ++i)
        if (entries[i] != nullptr) {
            entries[i]->texture = int16_t(texture);
            GR_TPE_Register(entries[i]);
        }
    // Ownership is what lets this sprite pass the checks in AddFromSprite and SetAlphaFromSprite
    // later.
    m_ownsEntries = true;
    m_ownedEntryCount = frames;
    ComputeMaxRadius();
    // The box was already measured while trimming, so the pixels need not be scanned again.
    std::memcpy(m_bbox, bounds, sizeof m_bbox);
    return true;
}

void Sprite_TrimStrip(const uint8_t* pixels, int width, int height, int frames, TPageEntry* out, float bounds[4]) {
    // The bounds start inverted so that the first frame with pixels replaces all four. If no frame
    // has any, they stay inverted.
    int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    const int fw = frames > 0 ? width / frames : 0;
    for (int i = 0; i < frames; ++i) {
        const int x0 = i * fw;
        // maxx = -1 doubles as the mark for an empty frame, since a real column is never negative.
        int minx = INT32_MAX, maxx = -1, miny = INT32_MAX, maxy = -1;
        if (pixels != nullptr)
            for (int y = 0; y < height; ++y) {
                const uint8_t* row = pixels + (size_t(y) * size_t(width) + size_t(x0)) * 4;
                for (int x = 0; x < fw; ++x) {
                    // Any alpha above 0 counts, so a barely visible pixel still widens the
                    // rectangle.
                    if (row[size_t(x) * 4 + 3] == 0) continue;
                    minx = std::min(minx, x0 + x);
                    maxx = std::max(maxx, x0 + x);
                    miny = std::min(miny, y);
                    maxy = std::max(maxy, y);
                }
            }
        TPageEntry& e = out[i];
        e.texture = -1;
        e.untrimmedWidth = int16_t(fw);
        e.untrimmedHeight = int16_t(height);
        // Null pixels skip the scan, so every frame then ends up here as well.
        if (maxx < 0) {
            e.x = e.y = -1;
            e.width = e.height = e.cropWidth = e.cropHeight = 2;
            // The offset keeps the same rule as below, x minus the frame's start: with x at -1, a
            // frame starting at column 32 gets -33.
            e.xOffset = int16_t(-1 - x0);
            e.yOffset = -1;
            // Skipping the rest keeps an empty frame from affecting the shared bounds.
            continue;
        }
        e.x = int16_t(minx);
        e.y = int16_t(miny);
        e.width = e.cropWidth = int16_t(maxx - minx + 1);
        e.height = e.cropHeight = int16_t(maxy - miny + 1);
        // Positions are on the strip, offsets within the frame. For a frame starting at 32 with
        // pixels in columns 40 to 49, x is 40, width 10 and xOffset 8.
        e.xOffset = int16_t(minx - x0);
        e.yOffset = int16_t(miny);
        left = std::min(left, minx - x0);
        // The right and bottom bounds are the last column and row with pixels, not one past them.
        right = std::max(right, maxx - x0);
        top = std::min(top, miny);
        bottom = std::max(bottom, maxy);
    }
    bounds[0] = float(left);
    bounds[1] = float(top);
    bounds[2] = float(right);
    bounds[3] = float(bottom);
}

int Sprite_DecodeStrip(const uint8_t* bytes, uint32_t size, int frames, SpriteDecodedStrip* out) {
    *out = SpriteDecodedStrip{};
    // Bytes of no known kind get their own code, so a caller can tell them from an image that
    // failed to decode. On either error *out stays empty.
    if (Image_GetKind(bytes, size) == IMAGE_UNKNOWN) return kSpriteDecodeUnknown;
    frames = Sprite_ClampFrameCount(frames);
    if (frames > kMaxRuntimeFrames) return kSpriteDecodeFailed;
    int w = 0, h = 0;
    uint8_t* px = Image_Decode(bytes, size, &w, &h);
    if (px == nullptr || w <= 0 || h <= 0) {
        Image_FreePixels(px);
        return kSpriteDecodeFailed;
    }
    // Trimming fills one contiguous array, but every entry must be a block of its own because they
    // are freed one by one. The array is therefore temporary and its entries are copied out.
    auto* trimmed = static_cast<TPageEntry*>(KN_CALLOC(sizeof(TPageEntry) * size_t(frames)));
    Sprite_TrimStrip(px, w, h, frames, trimmed, out->bounds);
    out->entries = static_cast<TPageEntry**>(KN_CALLOC(sizeof(TPageEntry*) * size_t(frames)));
    for (int i = 0; i < frames; ++i) {
        out->entries[i] = static_cast<TPageEntry*>(KN_ALLOC(sizeof(TPageEntry)));
        *out->entries[i] = trimmed[i];
    }
    KN_FREE(trimmed);
    // The decoded pixels pass to the result and are not freed here; Sprite_FreeDecodedStrip
    // releases them.
    out->pixels = px;
    out->width = w;
    out->height = h;
    out->frames = frames;
    return kSpriteDecodeOK;
}

void Sprite_FreeDecodedStrip(SpriteDecodedStrip* strip) {
    if (strip == nullptr) return;
    // Pixels and entries come from different allocators, so each goes back through its own
    // function. Clearing the struct at the end makes a second call find nothing to free.
    Image_FreePixels(strip->pixels);
    if (strip->entries != nullptr)
        for (int i = 0; i < strip->frames; ++i) KN_FREE(strip->entries[i]);
    KN_FREE(strip->entries);
    *strip = SpriteDecodedStrip{};
}
