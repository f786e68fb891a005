// Pixel-exact tests against sprite collision masks: mask against mask (by
// pixel centres, or by whole pixels in integer mode) and a point, rectangle,
// ellipse or line against one instance's mask. The loops cover only the
// overlap of the boxes and work on the mask bytes directly.
#include <algorithm>
#include <cmath>

#include "sprite/Instance_Collision.h"
#include "sprite/Sprite_Class.h"
#include "vm/VM_DebugStage.h"

namespace {

// Coordinates are kept inside a range where the int conversions are exact.
constexpr double kLimit = 1073741824.0;
// The negated comparison also catches NaN, which ends at the lower limit like any value that is
// too small. Other values are cut toward zero, so 2.9 gives 2 and -2.9 gives -2; callers that need
// the floor take it before the call.
int ToInt(double v) {
    if (!(v > -kLimit)) return -int(kLimit);
    if (v > kLimit) return int(kLimit);
    return int(v);
}
// Floor and ceiling as whole numbers for coordinates well inside the range.
double Floor(double v) {
    return std::floor(v);
}
double Ceil(double v) {
    return std::ceil(v);
}

// Eight pixels share a byte, with the leftmost in the highest bit: x = 10 reads byte 1 of the row
// with 0x80 >> 2 = 0x20. Nothing is checked here, so x and y must already lie inside the mask.
bool MaskBit(const uint8_t* mask, int stride, int x, int y) {
    return (mask[size_t(y) * size_t(stride) + size_t(x >> 3)] & (0x80 >> (x & 7))) != 0;
}

// A sprite as the pixel-centre test sees it.
struct Side {
    const CSprite* s;
    const uint8_t* mask;
    int stride;
    float l, t, r, b;  // acceptance box: [l, r) x [t, b)
    float x, y, xs, ys;
    float sn, cs;
    bool rotated;

    // Prepares one sprite for many samples: its box in sprite pixels, its placement and the sine
    // and cosine of its angle are worked out once, before the loops.
    void Init(const CSprite* sp, int frame, float px, float py, float sx, float sy, float angle) {
        s = sp;
        mask = sp->GetFrameMask(frame);
        stride = sp->MaskStride();
        l = sp->m_bbox[0];
        t = sp->m_bbox[1];
        // The stored right and bottom edges are inclusive, while the acceptance box is half-open.
        // A box of 0 to 31 becomes [0, 32), so a sample at 31.5 still counts.
        r = sp->m_bbox[2] + 1;
        b = sp->m_bbox[3] + 1;
        if (sp->m_collisionKind == SPRITE_COLLISION_PRECISE) {
            // For precise sprites the box is cut down to the image, since there are no mask pixels
            // beyond it.
            l = std::max(l, 0.0f);
            t = std::max(t, 0.0f);
            r = std::min(r, float(sp->m_width));
            b = std::min(b, float(sp->m_height));
        }
        x = px;
        y = py;
        xs = sx;
        ys = sy;
        rotated = double(angle) > g_MathEpsilon || double(angle) < -g_MathEpsilon;
        // The angle is in degrees and its sign is turned for the sine and cosine that Local uses.
        const float theta = angle * -3.1415927f / 180.0f;
        sn = std::sin(theta);
        cs = std::cos(theta);
    }
    bool InX(float lx) const { return lx >= l && lx < r; }
    bool InY(float ly) const { return ly >= t && ly < b; }
    bool Bit(float lx, float ly) const {
        // A sprite without a mask is solid wherever its box accepts the sample.
        if (mask == nullptr) return true;
        const int ix = int(lx), iy = int(ly);
        // The box is cut to the image only for precise sprites, so for other kinds an accepted
        // sample may still lie outside the mask.
        if (ix < 0 || iy < 0 || ix >= s->m_width || iy >= s->m_height) return false;
        return MaskBit(mask, stride, ix, iy);
    }
    // Undoes the placement: subtract the position, turn back, divide by the scale, add the origin.
    // At 90 degrees sn is -1 and cs is 0, so an offset of dy = -10 becomes +10 along the sprite's
    // x axis at scale 1. The scales must not be zero.
    void Local(float wx, float wy, float* lx, float* ly) const {
        const float dx = wx - x, dy = wy - y;
        *lx = (sn * dy + cs * dx) / xs + float(s->m_originX);
        *ly = (cs * dy - sn * dx) / ys + float(s->m_originY);
    }
};

}  // namespace

// Samples the overlap of the two boxes at pixel centres and answers true at the first centre that
// is solid in both sprites. Unrotated pairs step through sprite space by addition; as soon as one
// sprite is rotated, every sample of both is mapped through Side::Local.
bool CSprite::PreciseCollision(const CSprite* a, int frameA, const float* boxA, const CSprite* b, int frameB,
                               const float* boxB, float ax, float ay, float axs, float ays, float aangle, float bx,
                               float by, float bxs, float bys, float bangle) {
    ProfileStageScope stage(kStagePreciseCollision);
    // Each scale is used as a divisor below, so a zero scale ends the test here.
    if (a == nullptr || b == nullptr || axs == 0 || ays == 0 || bxs == 0 || bys == 0) return false;
    const double X0 = std::max(boxA[0], boxB[0]), Y0 = std::max(boxA[1], boxB[1]);
    const double X1 = std::min(boxA[2], boxB[2]), Y1 = std::min(boxA[3], boxB[3]);
    // Samples step by 1 in floats: keep to coordinates where that is exact.
    constexpr double kSampleLimit = 4194304.0;
    // Written as a negation so that NaN coordinates fail as well. Below 2^22 a float still holds
    // halves exactly, which the pixel centres need.
    if (!(std::fabs(X0) < kSampleLimit && std::fabs(Y0) < kSampleLimit && std::fabs(X1) < kSampleLimit &&
          std::fabs(Y1) < kSampleLimit))
        return false;
    Side A, B;
    A.Init(a, frameA, ax, ay, axs, ays, aangle);
    B.Init(b, frameB, bx, by, bxs, bys, bangle);
    // An overlap from 10.3 to 12.2 starts at 10.5 and ends before 13, so the samples are 10.5,
    // 11.5 and 12.5.
    const float x0 = float(Floor(X0) + 0.5), y0 = float(Floor(Y0) + 0.5);
    const float xEnd = float(Ceil(X1)), yEnd = float(Ceil(Y1));
    // An empty row range has to be caught here, because the shortcut for two sprites without masks
    // answers true from a column alone. An empty column range needs no test, as the loop then does
    // not run.
    if (!(y0 < yEnd)) return false;

    if (!A.rotated && !B.rotated) {
        const float aox = float(a->m_originX), aoy = float(a->m_originY);
        const float box_ = float(b->m_originX), boy = float(b->m_originY);
        float lxA = (x0 - ax) / axs + aox, lxB = (x0 - bx) / bxs + box_;
        // One world pixel is 1 / scale sprite pixels: at scale 2 the local coordinate moves by 0.5
        // for each sample. A mirrored sprite has a negative step and is walked backwards.
        const float stepA = 1.0f / axs, stepB = 1.0f / bxs;
        const float ly0A = (y0 - ay) / ays + aoy, ly0B = (y0 - by) / bys + boy;
        const float rowA = 1.0f / ays, rowB = 1.0f / bys;
        // The local coordinates advance in the loop header so that they keep pace with x when a
        // column is skipped by continue.
        for (float x = x0; x < xEnd; x += 1.0f, lxA += stepA, lxB += stepB) {
            if (!A.InX(lxA) || !B.InX(lxB)) continue;
            if (A.mask == nullptr && B.mask == nullptr) return true;
            float lyA = ly0A, lyB = ly0B;
            for (float y = y0; y < yEnd; y += 1.0f, lyA += rowA, lyB += rowB) {
                // A side without a mask passes in every row of the overlap, and its box is then
                // tested by column only.
                const bool sa = A.mask == nullptr || (A.InY(lyA) && A.Bit(lxA, lyA));
                if (!sa) continue;
                const bool sb = B.mask == nullptr || (B.InY(lyB) && B.Bit(lxB, lyB));
                if (sb) return true;
            }
        }
        return false;
    }
    // With rotation the sprite column changes from row to row, so no column can be skipped as a
    // whole. A is tested first, and B is mapped only where A is solid.
    for (float x = x0; x < xEnd; x += 1.0f) {
        for (float y = y0; y < yEnd; y += 1.0f) {
            float lx, ly;
            A.Local(x, y, &lx, &ly);
            if (!A.InX(lx) || !A.InY(ly) || !A.Bit(lx, ly)) continue;
            B.Local(x, y, &lx, &ly);
            if (B.InX(lx) && B.InY(ly) && B.Bit(lx, ly)) return true;
        }
    }
    return false;
}

// Works on whole world pixels, with both ends of the overlap included. When no sprite is scaled or
// rotated, integer offsets are enough; otherwise each pixel goes through Map::Hit for both
// sprites.
bool CSprite::PreciseCollisionInteger(const CSprite* a, int frameA, const float* boxA, const CSprite* b,
                                      int frameB, const float* boxB, float ax, float ay, float axs, float ays,
                                      float aangle, float bx, float by, float bxs, float bys, float bangle) {
    if (a == nullptr || b == nullptr || a->m_frameCount <= 0 || b->m_frameCount <= 0) return false;
    if (axs == 0 || ays == 0 || bxs == 0 || bys == 0) return false;
    const int i0 = ToInt(std::max(boxA[0], boxB[0])), i1 = ToInt(std::min(boxA[2], boxB[2]));
    const int j0 = ToInt(std::max(boxA[1], boxB[1])), j1 = ToInt(std::min(boxA[3], boxB[3]));
    const float eps = float(g_MathEpsilon);
    // Scales within the epsilon of 1 count as unscaled. A mirror scale of -1 is below 1 - eps and
    // so takes the general path.
    auto scaled = [&](float v) { return v < 1 - eps || v > 1 + eps; };
    auto rot = [&](float v) { return double(v) < -g_MathEpsilon || double(v) > g_MathEpsilon; };
    const bool isScaled = scaled(axs) || scaled(ays) || scaled(bxs) || scaled(bys);
    const bool isRotated = rot(aangle) || rot(bangle);
    const uint8_t* ma = a->GetFrameMask(frameA);
    const uint8_t* mb = b->GetFrameMask(frameB);
    const int sa = a->MaskStride(), sb = b->MaskStride();

    if (!isScaled && !isRotated) {
        // The offset turns a world column into a sprite column. With origin 8 and position 100 it
        // is -92, so world column 95 is sprite column 3.
        const int dxa = a->m_originX - int(std::lrint(ax)), dya = a->m_originY - int(std::lrint(ay));
        const int dxb = b->m_originX - int(std::lrint(bx)), dyb = b->m_originY - int(std::lrint(by));
        // Only the columns and rows inside both images can hit.
        const int ci0 = std::max({i0, -dxa, -dxb}), ci1 = std::min({i1, a->m_width - 1 - dxa, b->m_width - 1 - dxb});
        // A row j is inside an image when j + dy lies between 0 and height - 1, which gives these
        // limits. MaskBit does no checks of its own, so the loops rely on them.
        const int rj0 = std::max({j0, -dya, -dyb}),
                  rj1 = std::min({j1, a->m_height - 1 - dya, b->m_height - 1 - dyb});
        for (int i = ci0; i <= ci1; ++i) {
            for (int j = rj0; j <= rj1; ++j) {
                if (ma && !MaskBit(ma, sa, i + dxa, j + dya)) continue;
                if (!mb || MaskBit(mb, sb, i + dxb, j + dyb)) return true;
            }
        }
        return false;
    }
    // One sprite's inverse placement, with reciprocal scales so that Hit multiplies instead of
    // dividing.
    struct Map {
        const CSprite* s;
        const uint8_t* m;
        int stride;
        float x, y, rx, ry, sn, cs;
        bool Hit(int i, int j, bool rotated) const {
            float lx, ly;
            // The flag is true when either sprite is rotated, so an unrotated partner also takes
            // the second formula, with sn 0 and cs 1. Only the first formula truncates before the
            // range test: there -0.4 becomes column 0, while in the second it is outside.
            if (!rotated) {
                lx = std::trunc(float(s->m_originX) + (float(i) - x) * rx);
                ly = std::trunc((float(j) - y) * ry + float(s->m_originY));
            } else {
                lx = (sn * (float(j) - y) + cs * (float(i) - x)) * rx + float(s->m_originX);
                ly = (cs * (float(j) - y) - sn * (float(i) - x)) * ry + float(s->m_originY);
            }
            // The negated form turns NaN away too, before the conversion to int.
            if (!(lx >= 0 && ly >= 0 && lx < float(s->m_width) && ly < float(s->m_height))) return false;
            return m == nullptr || MaskBit(m, stride, int(lx), int(ly));
        }
    };
    auto make = [](const CSprite* s, const uint8_t* m, int stride, float x, float y, float xs, float ys, float ang) {
        Map mp{s, m, stride, x, y, 1.0f / xs, 1.0f / ys, 0, 1};
        // A mirrored axis samples the pixel on the other side of the position.
        if (mp.rx < 0) mp.x -= 1;
        // With y = 50, scale -1 and origin 0 the base becomes 49, so world row 49 reads sprite row
        // 0 and row 48 reads row 1.
        if (mp.ry < 0) mp.y -= 1;
        const float theta = ang * -3.1415927f / 180.0f;
        mp.sn = std::sin(theta);
        mp.cs = std::cos(theta);
        return mp;
    };
    const Map A = make(a, ma, sa, ax, ay, axs, ays, aangle);
    const Map B = make(b, mb, sb, bx, by, bxs, bys, bangle);
    for (int i = i0; i <= i1; ++i)
        for (int j = j0; j <= j1; ++j)
            if (A.Hit(i, j, isRotated) && B.Hit(i, j, isRotated)) return true;
    return false;
}

namespace {
// World pixel (i, j) relative to the rounded position, into sprite pixels.
struct FloorMap {
    // Half a pixel is taken off the position, so i - x is the distance from the position to the
    // centre of pixel i. With position 100, origin 0 and scale 2, pixels 100 and 101 give 0.25 and
    // 0.75, and both fall in column 0.
    float x, y, xs, ys, sn, cs, ox, oy;
    FloorMap(const CSprite* s, int px, int py, float sx, float sy, float angle) {
        x = float(px) - 0.5f;
        y = float(py) - 0.5f;
        xs = sx;
        ys = sy;
        const float theta = angle * -3.1415927f / 180.0f;
        sn = std::sin(theta);
        cs = std::cos(theta);
        ox = float(s->m_originX);
        oy = float(s->m_originY);
    }
    // The result may lie outside the image, since ToInt limits only its size; callers test col and
    // row before they read the mask.
    void Map(float i, float j, int* col, int* row) const {
        const float dx = i - x, dy = j - y;
        *col = ToInt(std::floor((sn * dy + cs * dx) / xs + ox));
        *row = ToInt(std::floor((cs * dy - sn * dx) / ys + oy));
    }
};
}  // namespace

// The box is not used: the point is turned into a sprite pixel and judged by the image size and
// the mask.
bool CSprite::CollisionPoint(int frame, const float* /*box*/, int x, int y, int px, int py, float xscale,
                             float yscale, float angle) const {
    if (m_frameCount < 1) return false;
    // The same half-pixel shift as in FloorMap, so the centre of the world pixel is what gets
    // tested.
    const float dx = float(px) - (float(x) - 0.5f), dy = float(py) - (float(y) - 0.5f);
    float lx, ly;
    if (std::fabs(angle) < 0.0001f) {
        lx = dx / xscale;
        ly = dy / yscale;
    } else {
        const float theta = angle * -3.1415927f / 180.0f;
        const float sn = std::sin(theta), cs = std::cos(theta);
        lx = (sn * dy + cs * dx) / xscale;
        ly = (cs * dy - sn * dx) / yscale;
    }
    const int col = ToInt(std::floor(float(m_originX) + lx)), row = ToInt(std::floor(float(m_originY) + ly));
    if (col < 0 || row < 0 || col >= m_width || row >= m_height) return false;
    const uint8_t* mask = GetFrameMask(frame);
    // Without a mask the whole image area is solid, and the range test above has already placed
    // the pixel inside it.
    if (mask == nullptr) return true;
    return MaskBit(mask, MaskStride(), col, row);
}

bool CSprite::CollisionRectangle(int frame, const float* box, int x, int y, const float* rect, float xscale,
                                 float yscale, float angle) const {
    const uint8_t* mask = GetFrameMask(frame);
    // With no mask the answer is true without comparing rect and box, so the caller must already
    // know that they meet.
    if (mask == nullptr) return true;
    if (m_frameCount < 1) return false;
    const int i0 = ToInt(std::max(box[0], rect[0])), i1 = ToInt(std::min(box[2], rect[2]));
    const int j0 = ToInt(std::max(box[1], rect[1])), j1 = ToInt(std::min(box[3], rect[3]));
    const int stride = MaskStride();
    // Without scale or rotation the column depends on i alone, so it is worked out once and a
    // column outside the image skips all its rows.
    if (xscale == 1 && yscale == 1 && std::fabs(angle) < 0.0001f) {
        const float fx = float(x) - 0.5f, fy = float(y) - 0.5f;
        for (int i = i0; i <= i1; ++i) {
            const int col = ToInt(float(m_originX) + (float(i) - fx));
            if (col < 0 || col >= m_width) continue;
            for (int j = j0; j <= j1; ++j) {
                const int row = ToInt(float(j) - fy + float(m_originY));
                if (row >= 0 && row < m_height && MaskBit(mask, stride, col, row)) return true;
            }
        }
        return false;
    }
    // In the general case a rotation makes both col and row depend on i and j, so every pixel of
    // the overlap is mapped.
    const FloorMap fm(this, x, y, xscale, yscale, angle);
    for (int i = i0; i <= i1; ++i) {
        for (int j = j0; j <= j1; ++j) {
            int col, row;
            fm.Map(float(i), float(j), &col, &row);
            if (col >= 0 && row >= 0 && col < m_width && row < m_height && MaskBit(mask, stride, col, row))
                return true;
        }
    }
    return false;
}

bool CSprite::CollisionEllipse(int frame, const float* box, int x, int y, const float* rect, float xscale,
                               float yscale, float angle) const {
    const uint8_t* mask = GetFrameMask(frame);
    if (mask == nullptr) return true;
    if (m_frameCount <= 0) return false;
    const float cx = (rect[0] + rect[2]) / 2, cy = (rect[1] + rect[3]) / 2;
    const float rx = (rect[2] - rect[0]) / 2, ry = (rect[3] - rect[1]) / 2;
    // A flat ellipse would divide by a zero radius below, so it is tested as the rectangle it has
    // shrunk to.
    if (!(rx > 0) || !(ry > 0)) return CollisionRectangle(frame, box, x, y, rect, xscale, yscale, angle);
    const int i0 = ToInt(std::max(box[0], rect[0])), i1 = ToInt(std::min(box[2], rect[2]));
    const int j0 = ToInt(std::max(box[1], rect[1])), j1 = ToInt(std::min(box[3], rect[3]));
    const int stride = MaskStride();
    const bool plain = xscale == 1 && yscale == 1 && std::fabs(angle) < 0.0001f;
    const FloorMap fm(this, x, y, xscale, yscale, angle);
    for (int i = i0; i <= i1; ++i) {
        for (int j = j0; j <= j1; ++j) {
            // u and v are distances from the centre in units of the radius. For a rect of 0 to 20
            // by 0 to 10, pixel (4, 2) gives -0.6 and -0.6, a sum of 0.72 and inside; pixel (2, 1)
            // gives 0.64 + 0.64 = 1.28 and is skipped.
            const float u = (float(i) - cx) / rx, v = (float(j) - cy) / ry;
            if (u * u + v * v > 1) continue;
            int col, row;
            if (plain) {
                // Placement is a pure shift by whole pixels here, so integer arithmetic replaces
                // FloorMap.
                col = i + m_originX - x;
                row = j + m_originY - y;
            } else {
                fm.Map(float(i), float(j), &col, &row);
            }
            if (col >= 0 && row >= 0 && col < m_width && row < m_height && MaskBit(mask, stride, col, row))
                return true;
        }
    }
    return false;
}

bool CSprite::CollisionLine(int frame, const float* box, int x, int y, int x1, int y1, int x2, int y2,
                            float xscale, float yscale, float angle) const {
    const uint8_t* mask = GetFrameMask(frame);
    if (mask == nullptr) return true;
    if (m_frameCount <= 0) return false;
    // A vertical or horizontal line, or a single point, is a rectangle of no thickness. Sending it
    // away here also keeps the divisors of both sloped walks below from being zero.
    if (x1 == x2 || y1 == y2) {
        const float r[4] = {float(x1), float(std::min(y1, y2)), float(x2), float(std::max(y1, y2))};
        return CollisionRectangle(frame, box, x, y, r, xscale, yscale, angle);
    }
    const int stride = MaskStride();
    const FloorMap fm(this, x, y, xscale, yscale, angle);
    auto hit = [&](float px, float py) {
        int col, row;
        fm.Map(px, py, &col, &row);
        return col >= 0 && row >= 0 && col < m_width && row < m_height && MaskBit(mask, stride, col, row);
    };
    // The walk follows the longer axis, one pixel at a time, so that the line has no gaps. A line
    // from (0, 0) to (3, 9) goes by rows, and row 6 is tested at x = 2.
    if (std::abs(x2 - x1) < std::abs(y2 - y1)) {
        float xs_ = float(x1), ys_ = float(y1), xe = float(x2), ye = float(y2);
        if (y2 < y1) std::swap(xs_, xe), std::swap(ys_, ye);
        // Rows are limited to the part the line shares with the box, so a long line costs no more
        // than the sprite's height on screen.
        const int j0 = ToInt(std::max(box[1], float(std::min(y1, y2))));
        const int j1 = ToInt(std::min(box[3], float(std::max(y1, y2))));
        for (int j = j0; j <= j1; ++j)
            if (hit(xs_ + (float(j) - ys_) * (xe - xs_) / (ye - ys_), float(j))) return true;
    } else {
        float xs_ = float(x1), ys_ = float(y1), xe = float(x2), ye = float(y2);
        if (x2 < x1) std::swap(xs_, xe), std::swap(ys_, ye);
        const int i0 = ToInt(std::max(box[0], float(std::min(x1, x2))));
        const int i1 = ToInt(std::min(box[2], float(std::max(x1, x2))));
        for (int i = i0; i <= i1; ++i)
            if (hit(float(i), ys_ + (float(i) - xs_) * (ye - ys_) / (xe - xs_))) return true;
    }
    return false;
}

// The box is relative to the position and ignores rotation. It is built with the absolute scales,
// mirrored by sign and then sorted, as mirroring swaps the edges. Columns 0 to 31 with origin 0
// and xscale -2 give 0 and 64, then 0 and -64, returned as -64 to 0.
SpriteBox CSprite::GetLocalBox(float xscale, float yscale) const {
    const float sx = std::fabs(xscale), sy = std::fabs(yscale);
    float l = (m_bbox[0] - float(m_originX)) * sx, t = (m_bbox[1] - float(m_originY)) * sy;
    float r = (m_bbox[2] + 1 - float(m_originX)) * sx, b = (m_bbox[3] + 1 - float(m_originY)) * sy;
    if (xscale < 0) {
        l = -l;
        r = -r;
    }
    if (yscale < 0) {
        t = -t;
        b = -b;
    }
    return {std::min(l, r), std::min(t, b), std::max(l, r), std::max(t, b)};
}

// ---------------------------------------------------------------------------
// Tiles

bool Mask_TestBit(int x, int y, const uint8_t* bits, int width) {
    // Null bits mean a solid mask, whatever the coordinates. The height is not passed in, so y
    // must be below the number of rows that bits holds.
    if (bits == nullptr) return true;
    if (x < 0 || y < 0 || x >= width) return false;
    // Rows start on a byte boundary: a width of 20 takes 3 bytes.
    return MaskBit(bits, (width + 7) / 8, x, y);
}

namespace {

// A world point in the tile set's mask, and whether it lies in the tile.
struct TileMap {
    // Only a reference is kept, so the quad must outlive the map.
    const TileQuad& q;
    float minX, maxX, minY, maxY;
    explicit TileMap(const TileQuad& t) : q(t) {
        // Three corners of a rectangle already contain both extremes of each axis. Taking the
        // minimum and maximum makes the limits right for flipped and turned tiles as well.
        minX = std::min({q.mx[0], q.mx[1], q.mx[2]});
        maxX = std::max({q.mx[0], q.mx[1], q.mx[2]});
        minY = std::min({q.my[0], q.my[1], q.my[2]});
        maxY = std::max({q.my[0], q.my[1], q.my[2]});
    }
    // fx and fy are the fractions of the way across and down the tile, applied to the mask
    // corners. For a tile from 100 to 116 over mask columns 32 to 48, x = 104.5 gives 36.5;
    // flipped, with corners 48 and 32, it gives 43.5. The fy term in mx serves tiles whose axes
    // are swapped.
    bool Map(float x, float y, float* mx, float* my) const {
        const float fx = (x - q.wx[0]) / (q.wx[1] - q.wx[0]);
        const float fy = (y - q.wy[0]) / (q.wy[3] - q.wy[0]);
        *mx = q.mx[0] + fx * (q.mx[1] - q.mx[0]) + fy * (q.mx[3] - q.mx[0]);
        *my = q.my[0] + fx * (q.my[1] - q.my[0]) + fy * (q.my[3] - q.my[0]);
        // The far limits are excluded, so a sample cannot read the first mask column of the
        // neighbouring tile.
        return *mx >= minX && *mx < maxX && *my >= minY && *my < maxY;
    }
    // In the tile and solid in the tile set's mask (rows of maskWidth bits).
    bool Solid(float x, float y, const uint8_t* bits, int maskWidth) const {
        float mx, my;
        if (!Map(x, y, &mx, &my)) return false;
        if (bits == nullptr) return true;
        const int ix = int(mx), iy = int(my);
        if (ix < 0 || iy < 0 || ix >= maskWidth) return false;
        return MaskBit(bits, (maskWidth + 7) / 8, ix, iy);
    }
};

// A null tile set gives width 0, so with a mask present no column passes the width test and
// nothing is solid.
int TileMaskWidth(const CSprite* tileSet) {
    return tileSet ? tileSet->m_width : 0;
}

}  // namespace

bool Tile_CollisionRectangle(const CSprite* /*tileSet*/, const uint8_t* bits, const TileQuad& q, int maskWidth,
                             float x1, float y1, float x2, float y2) {
    // Samples lie at pixel centres, as in CSprite::PreciseCollision, within the overlap of
    // rectangle and tile.
    const double sx = Floor(std::max(x1, q.wx[0])) + 0.5, ex = Ceil(std::min(x2, q.wx[2]));
    const double sy = Floor(std::max(y1, q.wy[0])) + 0.5, ey = Ceil(std::min(y2, q.wy[2]));
    if (!(sx < ex) || !(sy < ey)) return false;
    // Without a mask the tile is a full box, and the overlap found above is already the answer.
    if (bits == nullptr) return true;
    const TileMap tm(q);
    for (double x = sx; x < ex; x += 1)
        for (double y = sy; y < ey; y += 1)
            if (tm.Solid(float(x), float(y), bits, maskWidth)) return true;
    return false;
}

// Treats the tile as a solid box: one whole-pixel point of the overlap inside the ellipse is a
// hit.
bool Tile_CollisionEllipseBox(const TileQuad& q, float x1, float y1, float x2, float y2) {
    const double cx = (double(x1) + x2) / 2, cy = (double(y1) + y2) / 2;
    const double rx = (double(x2) - x1) / 2, ry = (double(y2) - y1) / 2;
    const int i0 = ToInt(Floor(std::max(x1, q.wx[0])) + 0.5), i1 = ToInt(Ceil(std::min(x2, q.wx[2])));
    const int j0 = ToInt(Floor(std::max(y1, q.wy[0])) + 0.5), j1 = ToInt(Ceil(std::min(y2, q.wy[2])));
    for (int i = i0; i <= i1; ++i)
        for (int j = j0; j <= j1; ++j) {
            const double u = (i - cx) / rx, v = (j - cy) / ry;
            if (u * u + v * v <= 1) return true;
        }
    return false;
}

bool Tile_CollisionEllipse(const CSprite* tileSet, const uint8_t* bits, const TileQuad& q, float x1, float y1,
                           float x2, float y2) {
    const double cx = (double(x1) + x2) / 2, cy = (double(y1) + y2) / 2;
    const double rx = (double(x2) - x1) / 2, ry = (double(y2) - y1) / 2;
    const int i0 = ToInt(Floor(std::max(x1, q.wx[0])) + 0.5), i1 = ToInt(Ceil(std::min(x2, q.wx[2])));
    const int j0 = ToInt(Floor(std::max(y1, q.wy[0])) + 0.5), j1 = ToInt(Ceil(std::min(y2, q.wy[2])));
    const TileMap tm(q);
    const int width = TileMaskWidth(tileSet);
    for (int i = i0; i <= i1; ++i)
        for (int j = j0; j <= j1; ++j) {
            float mx, my;
            // The loop limits include their end column and row, so a point may lie outside the
            // tile; Map turns it away before the ellipse and the mask are asked.
            if (!tm.Map(float(i), float(j) + 0.5f, &mx, &my)) continue;
            const double u = (i - cx) / rx, v = (j - cy) / ry;
            if (u * u + v * v > 1) continue;
            if (bits == nullptr) return true;
            const int ix = int(mx), iy = int(my);
            if (ix >= 0 && iy >= 0 && ix < width && MaskBit(bits, (width + 7) / 8, ix, iy)) return true;
        }
    return false;
}

namespace {
// Steps along a line (x1 <= x2) over the rows or columns the tile spans;
// test(x, y) decides each point.
template <typename F>
bool WalkLine(const TileQuad& q, float x1, float y1, float x2, float y2, F&& test) {
    // A single point has no direction to walk and is tested directly.
    if (x1 == x2 && y1 == y2) return test(x1, y1);
    if (std::abs(ToInt(double(x2) - x1)) < std::abs(ToInt(double(y2) - y1))) {
        // Rows are walked downwards, so the upper end has to come first; x may then run either
        // way, since step carries its sign.
        if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
        const int j0 = ToInt(std::max(q.wy[0], y1)), j1 = ToInt(std::min(q.wy[2], y2));
        const double step = (double(x2) - x1) / (double(y2) - y1);
        // The walk begins at the tile's first row, so x is moved along the line to it. For a line
        // from (0, 0) to (2, 8) and a tile starting at row 4, step is 0.25 and x starts at 1.
        double x = x1 + (j0 - double(y1)) * step;
        for (int j = j0; j <= j1; ++j, x += step)
            if (test(float(x), float(j))) return true;
        return false;
    }
    const int i0 = ToInt(std::max(q.wx[0], x1)), i1 = ToInt(std::min(q.wx[1], x2));
    // x1 can equal x2 here when the ends differ by less than one row, because the lengths are
    // compared as whole numbers. A step of 0 then replaces a division by zero.
    const double step = x2 != x1 ? (double(y2) - y1) / (double(x2) - x1) : 0.0;
    double y = y1 + (i0 - double(x1)) * step;
    for (int i = i0; i <= i1; ++i, y += step)
        if (test(float(i), float(y))) return true;
    return false;
}
}  // namespace

// WalkLine includes both ends of its range and clips one axis only, so each point is tested
// against the half-open tile box here.
bool Tile_CollisionLineBox(const TileQuad& q, float x1, float y1, float x2, float y2) {
    return WalkLine(q, x1, y1, x2, y2, [&](float x, float y) {
        return q.wx[0] <= x && x < q.wx[1] && q.wy[0] <= y && y < q.wy[2];
    });
}

// The walk is the same as for the box, but each point must also be solid in the tile set's mask.
bool Tile_CollisionLine(const CSprite* tileSet, const uint8_t* bits, const TileQuad& q, float x1, float y1, float x2,
                        float y2) {
    const TileMap tm(q);
    const int width = TileMaskWidth(tileSet);
    return WalkLine(q, x1, y1, x2, y2, [&](float x, float y) { return tm.Solid(x, y, bits, width); });
}

// Tests a sprite mask against a tile mask by sampling the pixel centres of their overlap. Side
// answers for the sprite and TileMap for the tile, and a centre solid in both is a hit.
bool Sprite_CollisionTileMask(const CSprite* s, int frame, const float* box, const TileQuad& q,
                              const uint8_t* tileBits, float x, float y, float xscale, float yscale, float angle,
                              int tileMaskWidth) {
    if (s == nullptr || xscale == 0 || yscale == 0) return false;
    constexpr double kSampleLimit = 4194304.0;
    const double sx = Floor(std::max(box[0], q.wx[0])) + 0.5, ex = Ceil(std::min(box[2], q.wx[2]));
    const double sy = Floor(std::max(box[1], q.wy[0])) + 0.5, ey = Ceil(std::min(box[3], q.wy[2]));
    if (!(std::fabs(sx) < kSampleLimit && std::fabs(ex) < kSampleLimit && std::fabs(sy) < kSampleLimit &&
          std::fabs(ey) < kSampleLimit))
        return false;
    // Needed before the unrotated path, which answers true from a column alone when neither side
    // has a mask.
    if (!(sy < ey)) return false;
    Side A;
    A.Init(s, frame, x, y, xscale, yscale, angle);
    const TileMap tm(q);
    const bool rotated = std::fabs(double(angle)) > g_MathEpsilon;
    if (rotated) {
        for (double px = sx; px < ex; px += 1)
            for (double py = sy; py < ey; py += 1) {
                float lx, ly;
                A.Local(float(px), float(py), &lx, &ly);
                // The sprite is asked first, so the tile is mapped only for samples that are solid
                // in it.
                if (!A.InX(lx) || !A.InY(ly) || !A.Bit(lx, ly)) continue;
                if (tm.Solid(float(px), float(py), tileBits, tileMaskWidth)) return true;
            }
        return false;
    }
    const float ox = float(s->m_originX), oy = float(s->m_originY);
    // The start is worked out in double and stored as float; the loop then adds 1 / xscale for
    // each world pixel, so a sprite at scale 0.5 advances two of its pixels per sample.
    float lx = float((sx - x) / xscale) + ox;
    const float ly0 = float((sy - y) / yscale) + oy;
    for (double px = sx; px < ex; px += 1, lx += 1.0f / xscale) {
        if (!A.InX(lx)) continue;
        // Both sides are solid throughout here, and the row range is known not to be empty.
        if (A.mask == nullptr && tileBits == nullptr) return true;
        float ly = ly0;
        for (double py = sy; py < ey; py += 1, ly += 1.0f / yscale) {
            if (!A.InY(ly) || !A.Bit(lx, ly)) continue;
            if (tm.Solid(float(px), float(py), tileBits, tileMaskWidth)) return true;
        }
    }
    return false;
}
