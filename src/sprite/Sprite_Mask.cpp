// Bounding boxes by mode and the 1-bit collision masks of sprites: built
// from frame bitmaps, from shapes (ellipse, diamond) or read from the game
// data, and the lookup of a frame's mask.
#include <cmath>
#include <cstring>

#include "core/MemoryManager.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Texture.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Vector.h"

// Computes sprite bounding boxes and builds or looks up 1-bit collision masks. Masks built at run
// time from the frame bitmaps take precedence over those stored in the game data, and both use
// rows of MaskStride() bytes with the leftmost pixel in the highest bit. CreateMasks takes the
// shape from alpha alone, while SetCollisionMask settles the box first and then the masks, because
// ellipses and diamonds are fitted to the box. Both start by freeing the earlier run-time masks,
// and m_masksOwned records whether that memory is the sprite's to free.
void CSprite::FreeMasks() {
    if (m_masksOwned && m_runtimeMasks != nullptr) {
        for (int i = 0; i < m_runtimeMaskCount; ++i) KN_FREE(m_runtimeMasks[i].bits);
        KN_FREE(m_runtimeMasks);
    }
    m_runtimeMasks = nullptr;
    m_runtimeMaskCount = 0;
    m_masksOwned = false;
}

const uint8_t* CSprite::GetFrameMask(int frame) const {
    if (m_runtimeMasks != nullptr && m_runtimeMaskCount > 0) {
        int i = 0;
        // Without separate masks the frame is ignored and mask 0 answers. Otherwise the frame
        // wraps: with 4 masks, frame 5 gives 1, and frame -1 gives -1 % 4 = -1, raised to 3.
        if (m_separateMasks) {
            i = frame % m_runtimeMaskCount;
            if (i < 0) i += m_runtimeMaskCount;
        }
        return m_runtimeMasks[i].bits;
    }
    if (m_storedMasks == nullptr || m_storedMaskCount <= 0) return nullptr;
    int i = 0;
    if (m_separateMasks) {
        i = frame % m_storedMaskCount;
        if (i < 0) i += m_storedMaskCount;
    }
    // Stored masks lie back to back, so with 32 bytes each, mask 2 starts at byte 64.
    return m_storedMasks + size_t(i) * size_t(MaskBytes());
}

bool CSprite::TestMaskBit(const uint8_t* mask, int x, int y) const {
    // No mask means solid. This comes before the range test, so even points outside the image
    // count as hits.
    if (mask == nullptr) return true;
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return false;
    // With a stride of 2, point (10, 2) is in byte 2 * 2 + 1 = 5, under bit 0x80 >> 2 = 0x20.
    return (mask[size_t(y) * size_t(MaskStride()) + size_t(x >> 3)] & (0x80 >> (x & 7))) != 0;
}

void CSprite::ComputeBoundingBox() {
    ComputeMaxRadius();
    // A manual box is left as it is, but the radius above has been brought up to date.
    if (m_bboxMode == BBOX_MANUAL) return;
    // Edges are inclusive, so a width of 32 gives 0 to 31. For an opaque bitmap sprite in
    // automatic mode this box stands only when there are no frame bitmaps to scan below.
    if (m_bboxMode == BBOX_FULL || !m_transparent) {
        m_bbox[0] = 0;
        m_bbox[1] = 0;
        m_bbox[2] = float(m_width - 1);
        m_bbox[3] = float(m_height - 1);
    }
    if (m_frameCount == 0) {
        m_bbox[0] = m_bbox[1] = m_bbox[2] = m_bbox[3] = 0;
    }
    if (m_type == SPRITE_VECTOR) {
        // Automatic and full-image boxes are the timeline's bounds.
        if (m_vector != nullptr && m_bboxMode != BBOX_MANUAL) {
            const float* b = m_vector->timeline.bounds;
            // The timeline bounds hold both x edges before both y edges, while the box is left,
            // top, right, bottom; hence the crossed indices 1 and 2.
            m_bbox[0] = b[0];
            m_bbox[1] = b[2];
            m_bbox[2] = b[1];
            m_bbox[3] = b[3];
        }
        return;
    }
    if (m_bboxMode == BBOX_FULL) return;
    // Automatic: the opaque pixels of every frame bitmap. Sprites whose frames
    // are only on texture pages keep their stored box.
    if (m_bitmapCount <= 0) return;
    // The box starts inverted so that the first bounds found replace every edge. Frames spanning
    // columns 4 to 10 and 2 to 8 then join to 2 to 10.
    m_bbox[0] = float(m_width - 1);
    m_bbox[1] = float(m_height - 1);
    m_bbox[2] = 0;
    m_bbox[3] = 0;
    for (int i = 0; i < m_bitmapCount; ++i) {
        if (m_bitmaps[i] == nullptr) continue;
        OpaqueBounds* b = m_bitmaps[i]->GetOpaqueBounds();
        if (b == nullptr) continue;
        // Bounds with right below left or bottom below top hold no pixels and must not widen the
        // box.
        if (b->right >= b->left && b->bottom >= b->top) {
            if (b->left < m_bbox[0]) m_bbox[0] = b->left;
            if (b->top < m_bbox[1]) m_bbox[1] = b->top;
            if (b->right > m_bbox[2]) m_bbox[2] = b->right;
            if (b->bottom > m_bbox[3]) m_bbox[3] = b->bottom;
        }
        KN_FREE(b);
    }
}

void CSprite::SetBBoxMode(int mode) {
    // Unknown modes and the current mode change nothing. A switch to manual keeps the present box
    // as a starting point, since ComputeBoundingBox leaves it alone.
    if (mode < 0 || mode > 2 || mode == m_bboxMode) return;
    m_bboxMode = mode;
    ComputeBoundingBox();
}

void CSprite::SetManualBBox(float left, float top, float right, float bottom) {
    // The values are stored without clamping, so the box may reach outside the image;
    // BuildShapeMask bounds its writes for that reason.
    if (m_bboxMode != BBOX_MANUAL) return;
    m_bbox[0] = left;
    m_bbox[1] = top;
    m_bbox[2] = right;
    m_bbox[3] = bottom;
}

namespace {

// Bit (x, y) from alpha; the bitmap may be smaller than the mask.
void MaskFromAlpha(uint8_t* out, int stride, int maskHeight, const CBitmap32* bitmap, uint32_t tolerance = 0) {
    if (bitmap == nullptr || bitmap->GetPixels() == nullptr) return;
    const int bw = bitmap->GetWidth(), bh = bitmap->GetHeight();
    const uint8_t* px = bitmap->GetPixels();
    const int w = bw < stride * 8 ? bw : stride * 8;
    const int h = bh < maskHeight ? bh : maskHeight;
    // Pixels are 4 bytes with alpha last. Bits are only ever set, so the output has to be zeroed
    // beforehand, and areas the bitmap does not cover stay empty.
    for (int y = 0; y < h; ++y) {
        uint8_t* row = out + size_t(y) * size_t(stride);
        const uint8_t* src = px + size_t(y) * size_t(bw) * 4;
        for (int x = 0; x < w; ++x)
            if (src[size_t(x) * 4 + 3] > tolerance) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
}

}  // namespace

void CSprite::CreateMasks() {
    // Freed before the tests, so a sprite that gets no new masks falls back to its stored ones in
    // GetFrameMask.
    FreeMasks();
    if (m_collisionKind != SPRITE_COLLISION_PRECISE || !m_transparent || m_frameCount == 0 ||
        m_type != SPRITE_BITMAP || m_bitmapCount <= 0 || (m_frameEntries != nullptr && !m_ownsEntries))
        return;
    const int bytes = MaskBytes();
    m_runtimeMasks = static_cast<SpriteMask*>(KN_CALLOC(sizeof(SpriteMask) * size_t(m_bitmapCount)));
    m_runtimeMaskCount = m_bitmapCount;
    m_masksOwned = true;
    for (int i = 0; i < m_bitmapCount; ++i) {
        m_runtimeMasks[i].byteSize = bytes;
        // At least one byte is asked for, so a sprite without area still has a buffer. A frame
        // with no bitmap keeps an empty mask.
        m_runtimeMasks[i].bits = static_cast<uint8_t*>(KN_CALLOC(size_t(bytes > 0 ? bytes : 1)));
        MaskFromAlpha(m_runtimeMasks[i].bits, MaskStride(), m_height, m_bitmaps[i]);
    }
}

void CSprite::BuildShapeMask(const uint8_t* base, uint8_t* out, const CBitmap32* bitmap, int kind) const {
    const int stride = MaskStride();
    const int bytes = MaskBytes();
    std::memset(out, 0, size_t(bytes));
    if (kind == MASK_SHAPE_PRECISE) {
        MaskFromAlpha(out, stride, m_height, bitmap);
    } else if (kind == MASK_SHAPE_ELLIPSE || kind == MASK_SHAPE_DIAMOND) {
        const float L = m_bbox[0], T = m_bbox[1], R = m_bbox[2], B = m_bbox[3];
        // The half pixel makes the radius reach the outer edge of the border pixels: a box from 0
        // to 7 has centre 3.5 and radius 4. A one-pixel box has radius 0.5, which avoids a
        // division by zero.
        const float cx = (L + R) * 0.5f, rx = cx - L + 0.5f;
        const float cy = (T + B) * 0.5f, ry = cy - T + 0.5f;
        // An inverted box gives a negative radius (left 15, right 0: 7.5 - 15 + 0.5 = -7) and
        // draws nothing.
        if (rx > 0 && ry > 0) {
            for (int y = int(T); y <= int(B); ++y) {
                for (int x = int(L); x <= int(R); ++x) {
                    const float dx = (float(x) - cx) / rx, dy = (float(y) - cy) / ry;
                    // In a box from 0 to 7 both ways, pixel (0, 3) has dx = -0.875 and dy =
                    // -0.125. The ellipse sum is about 0.78, so it is inside; the diamond sum is
                    // exactly 1, so it is outside.
                    const bool in = kind == MASK_SHAPE_ELLIPSE ? dx * dx + dy * dy < 1.0f
                                                               : std::fabs(dx) + std::fabs(dy) < 1.0f;
                    // Keeps writes inside the buffer when the box is larger than the image:
                    // columns are checked here, rows by the byte offset below.
                    if (!in || x < 0 || y < 0 || x >= stride * 8) continue;
                    const int64_t at = int64_t(y) * stride + (x >> 3);
                    if (at >= bytes) continue;
                    out[at] |= uint8_t(0x80 >> (x & 7));
                }
            }
        }
    }
    if (base != nullptr)
        for (int i = 0; i < bytes; ++i) out[i] |= base[i];
}

void CSprite::SetCollisionMask(bool separate, int mode, const float box[4], int kind, uint32_t tolerance) {
    if (m_type != SPRITE_BITMAP) return;
    // This happens before the test for game-file sprites, so those also lose run-time masks and
    // use their stored ones.
    FreeMasks();
    if (m_frameEntries != nullptr && !m_ownsEntries) return;  // game-file sprites keep their masks and box

    m_bboxMode = mode;
    auto clampTo = [](float v, float hi) { return v < 0 ? 0.0f : (v > hi ? hi : v); };
    // The box argument is read in this mode only. At a width of 32, a left of -5 becomes 0 and a
    // right of 40 becomes 31.
    if (mode == BBOX_MANUAL) {
        m_bbox[0] = clampTo(box[0], float(m_width - 1));
        m_bbox[2] = clampTo(box[2], float(m_width - 1));
        m_bbox[1] = clampTo(box[1], float(m_height - 1));
        m_bbox[3] = clampTo(box[3], float(m_height - 1));
    } else if (mode == BBOX_FULL) {
        m_bbox[0] = 0;
        m_bbox[1] = 0;
        m_bbox[2] = float(m_width - 1);
        m_bbox[3] = float(m_height - 1);
    }
    if (mode == BBOX_AUTOMATIC) {
        // The edges start at the float extremes so the first counted pixel sets all four. They run
        // over all frames, while minx to maxy restart for each frame.
        float l = 3.4028235e38f, t = 3.4028235e38f, r = -3.4028235e38f, b = -3.4028235e38f;
        bool any = false;
        for (int i = 0; i < m_bitmapCount; ++i) {
            const CBitmap32* bm = m_bitmaps[i];
            if (bm == nullptr || bm->GetPixels() == nullptr) continue;
            const int bw = bm->GetWidth(), bh = bm->GetHeight();
            const uint8_t* px = bm->GetPixels();
            int minx = bw, miny = bh, maxx = -1, maxy = -1;
            for (int y = 0; y < bh; ++y) {
                for (int x = 0; x < bw; ++x) {
                    const uint32_t a = px[(size_t(y) * size_t(bw) + size_t(x)) * 4 + 3];
                    if ((a << 24) > tolerance) {
                        any = true;
                        if (x < l) l = float(x);
                        if (y < t) t = float(y);
                        if (x > r) r = float(x);
                        if (y > b) b = float(y);
                    }
                    // Trimming counts every pixel with non-zero alpha, whatever the tolerance, so
                    // no visible pixel is cut from the drawn frame.
                    if (a != 0) {
                        if (x < minx) minx = x;
                        if (y < miny) miny = y;
                        if (x > maxx) maxx = x;
                        if (y > maxy) maxy = y;
                    }
                }
            }
            // Trim the owned entry to the frame's visible pixels. The entry is
            // always derived from the untrimmed frame (its texture is the whole
            // bitmap at page position 0, 0), so repeated calls stay in step.
            if (m_ownsEntries && m_frameEntries != nullptr && i < m_ownedEntryCount && m_frameEntries[i]) {
                TPageEntry* e = m_frameEntries[i];
                // maxx is still -1 when no pixel is visible. Otherwise, visible columns 3 to 10
                // give offset 3, page x 3 and width 8.
                if (maxx >= 0) {
                    e->xOffset = int16_t(minx);
                    e->yOffset = int16_t(miny);
                    e->cropWidth = e->width = int16_t(maxx - minx + 1);
                    e->cropHeight = e->height = int16_t(maxy - miny + 1);
                    e->x = int16_t(minx);
                    e->y = int16_t(miny);
                } else {
                    // A fully transparent frame becomes a single pixel, because the formula above
                    // would give it a size that is not positive.
                    e->xOffset = e->yOffset = 0;
                    e->x = e->y = 0;
                    e->cropWidth = e->width = 1;
                    e->cropHeight = e->height = 1;
                }
            }
        }
        // Without a counted pixel the edges still hold the float extremes, so the box is set to
        // zero.
        if (any) {
            m_bbox[0] = l;
            m_bbox[1] = t;
            m_bbox[2] = r;
            m_bbox[3] = b;
        } else {
            m_bbox[0] = m_bbox[1] = m_bbox[2] = m_bbox[3] = 0;
        }
    }
    // A rectangle is described by the box alone, so no run-time masks are built.
    if (kind == MASK_SHAPE_RECTANGLE) return;
    if (m_frameCount <= 0 || m_bitmapCount <= 0) return;
    const int bytes = MaskBytes();
    m_runtimeMasks = static_cast<SpriteMask*>(KN_CALLOC(sizeof(SpriteMask) * size_t(m_bitmapCount)));
    m_runtimeMaskCount = m_bitmapCount;
    m_masksOwned = true;
    for (int i = 0; i < m_bitmapCount; ++i) {
        m_runtimeMasks[i].byteSize = bytes;
        m_runtimeMasks[i].bits = static_cast<uint8_t*>(KN_CALLOC(size_t(bytes > 0 ? bytes : 1)));
        const uint8_t* base = (!separate && i > 0) ? m_runtimeMasks[0].bits : nullptr;
        BuildShapeMask(base, m_runtimeMasks[i].bits, m_bitmaps[i], kind);
    }
}
