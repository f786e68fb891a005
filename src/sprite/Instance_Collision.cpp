// Instance bounding boxes, oriented-box arithmetic and the instance shape
// tests.
#include "sprite/Instance_Collision.h"
#include "instance/Skeleton_Collision.h"

#include <algorithm>
#include <cmath>

#include "instance/Instance.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "vm/VM_DebugStage.h"
#include "vm/VM_Vars.h"

// Computes instance bounding boxes and tests instances against points, rectangles, ellipses, lines
// and each other. Compute_BoundingBox fills i_bbox and the precise flag, which later tests rely
// on, so a stale box has to be refreshed first. A test rejects by box, then turns to a skeleton
// hook, an oriented box or the sprite's pixel mask, depending on the sprite's collision kind. With
// this flag set, right and bottom edges name the last covered pixel, and the tests add 1 to them;
// otherwise those edges are exclusive.
bool g_IntegerCollisionMode = false;
// Hooks may be unset. Without the box hook the sprite's rectangle is used; without one of the
// others that test reports no collision.
SkeletonCollisionHooks g_SkeletonCollision;
// A reference, not a copy: writing through either name changes the same value.
double& g_MathEpsilon = g_CompareEpsilon;
// Gets the instance with its new box already stored, and the old box as the second argument.
void (*g_pfnCollisionUpdateInTree)(CInstance*, const float*) = nullptr;

namespace {

constexpr uint32_t kGone = INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING;

// Nearest whole number, ties to even.
float Nearest(float v) {
    return std::nearbyint(v);
}
int NearestInt(float v) {
    const float r = std::nearbyint(v);
    // Written as a negated comparison so that NaN lands here too. The limits keep the cast below
    // in range, as converting an out-of-range float to int is undefined.
    if (!(r > -1073741824.0f)) return -1073741824;
    if (r > 1073741824.0f) return 1073741824;
    return int(r);
}

// Truncates towards zero, so 2.9 gives 2 and -0.5 gives 0. NaN and huge values give 0. The result
// is not wrapped to the sprite's frame count here.
int FrameOf(const CInstance* inst) {
    const float f = inst->i_imageindex;
    if (!(std::fabs(f) < 1073741824.0f)) return 0;
    return int(std::trunc(f));
}

bool HasFrames(const CSprite* s) {
    return s != nullptr && s->m_frameCount > 0;
}

// Unrotated local shape rectangle of a sprite (before the instance position).
void LocalRect(const CSprite* s, float xs, float ys, float* l, float* t, float* r, float* b) {
    *l = (std::min(s->m_bbox[0], s->m_bbox[2]) - float(s->m_originX)) * xs;
    *r = (std::max(s->m_bbox[0], s->m_bbox[2]) - float(s->m_originX) + 1) * xs;
    *t = (std::min(s->m_bbox[1], s->m_bbox[3]) - float(s->m_originY)) * ys;
    *b = (std::max(s->m_bbox[1], s->m_bbox[3]) - float(s->m_originY) + 1) * ys;
}

// Projection interval of n points on an axis.
void Project(const float* xs, const float* ys, int n, float ax, float ay, float* lo, float* hi) {
    // Starts from the first point, so n must be at least 1.
    float mn = xs[0] * ax + ys[0] * ay, mx = mn;
    for (int i = 1; i < n; ++i) {
        const float p = xs[i] * ax + ys[i] * ay;
        mn = std::min(mn, p);
        mx = std::max(mx, p);
    }
    *lo = mn;
    *hi = mx;
}

// Unit normal of the edge from (x0, y0) to (x1, y1); false for a zero edge.
bool EdgeNormal(float x0, float y0, float x1, float y1, float* ax, float* ay) {
    const float dx = x1 - x0, dy = y1 - y0;
    const float len = std::sqrt(dx * dx + dy * dy);
    // Rejects NaN lengths as well as zero, before the divisions.
    if (!(len > 0)) return false;
    *ax = -dy / len;
    *ay = dx / len;
    return true;
}

// Compares the two shapes' intervals on one axis. Intervals that only touch count as separated: 0
// to 10 and 10 to 20 do not overlap.
bool Separated(const float* ax_, const float* ay_, int na, const float* bx_, const float* by_, int nb, float ax,
               float ay) {
    float alo, ahi, blo, bhi;
    Project(ax_, ay_, na, ax, ay, &alo, &ahi);
    Project(bx_, by_, nb, ax, ay, &blo, &bhi);
    return alo >= bhi || blo >= ahi;
}

// floor(v) without a library call, for equality tests only: the same value
// but for the sign of a zero result, which == does not see.
inline float FloorForEquality(float v) {
    // From 2^23 upwards a float has no fraction bits. The limit also keeps the int32_t cast below
    // in range.
    if (!(std::fabs(v) < 8388608.0f)) return v;  // whole already, infinite or NaN
    const float t = float(int32_t(v));
    // The cast truncates towards zero, so negative fractions need one step down: -1.5 becomes -1,
    // then -2.
    return t > v ? t - 1.0f : t;
}

// The parameter e widens or narrows the right and bottom edges. With a box from 0 to 15 and e of
// 1, a minx of 15.5 still hits and 16 misses. A maxx equal to the left edge hits.
bool BoxTest(const CInstance* inst, float minx, float miny, float maxx, float maxy, float e) {
    const float* bb = inst->i_bbox;
    return !(minx >= bb[2] + e || bb[0] > maxx || miny >= bb[3] + e || bb[1] > maxy);
}

}  // namespace

// A mask index of 0 or more replaces the drawn sprite for collisions, with no return to the drawn
// sprite if the lookup fails.
CSprite* Instance_ShapeSprite(const CInstance* inst) {
    if (inst->i_maskindex >= 0) return Sprite_Data(inst->i_maskindex);
    return Sprite_Data(inst->i_spriteindex);
}

// Rebuilds i_bbox from the shape sprite in one of four ways: a point without a sprite, the
// skeleton hook, an upright box, or the upright box around a rotated rectangle. The precise and
// dirty flags are updated along with it.
void Compute_BoundingBox(CInstance* inst, bool updateTree) {
    ProfileStageScope stage(kStageComputeBoundingBox);
    // Copied before box is written, since the tree callback needs the previous box.
    float old[4] = {inst->i_bbox[0], inst->i_bbox[1], inst->i_bbox[2], inst->i_bbox[3]};
    const CSprite* s = Instance_ShapeSprite(inst);
    const float x = inst->i_x, y = inst->i_y;
    float* box = inst->i_bbox;
    if (s == nullptr) {
        box[0] = box[2] = x;
        box[1] = box[3] = y;
        inst->m_Instflags &= ~(INSTFLAG_PRECISE | INSTFLAG_BBOX_DIRTY);
        return;
    }
    // The hook fills the box itself and returns whether it did; on false the sprite's rectangle is
    // used instead.
    if (s->m_collisionKind == SPRITE_COLLISION_SKELETON && g_SkeletonCollision.box && g_SkeletonCollision.box(inst, box)) {
        inst->m_Instflags &= ~(INSTFLAG_PRECISE | INSTFLAG_BBOX_DIRTY);
        if (updateTree && g_pfnCollisionUpdateInTree) g_pfnCollisionUpdateInTree(inst, old);
        return;
    }
    const float xs = inst->i_imagescalex, ys = inst->i_imagescaley;
    const bool integer = g_IntegerCollisionMode;
    const bool nine = s->NineSliceEnabled();
    // The local box only needs the position added. It takes the integer flag itself, so nothing is
    // rounded here.
    if (inst->i_imageangle == 0.0f && nine) {
        float lb[4];
        s->GetLocalBox(xs, ys, integer, lb);
        box[0] = lb[0] + x;
        box[1] = lb[1] + y;
        box[2] = lb[2] + x;
        box[3] = lb[3] + y;
    } else if (inst->i_imageangle == 0.0f) {
        float left = (s->m_bbox[0] - float(s->m_originX)) * xs + x;
        // The sprite's right edge is inclusive, hence the +1. With edges 0 and 15, origin 8, scale
        // 1 and x 100, left is 92 and right is 108; integer mode later stores 107.
        float right = left + (s->m_bbox[2] - s->m_bbox[0] + 1) * xs;
        if (integer) {
            left = Nearest(left);
            right = Nearest(right);
        }
        // A negative scale mirrors the edges: scale -1 in the same case gives 108 and 92, which
        // are swapped here.
        if (left > right) std::swap(left, right);
        float top = (s->m_bbox[1] - float(s->m_originY)) * ys + y;
        float bottom = top + (s->m_bbox[3] - s->m_bbox[1] + 1) * ys;
        if (integer) {
            top = Nearest(top);
            bottom = Nearest(bottom);
        }
        if (top > bottom) std::swap(top, bottom);
        // Has to follow the swaps, so that the pixel comes off the larger edge in mirrored boxes
        // too.
        if (integer) {
            right -= 1;
            bottom -= 1;
        }
        box[0] = left;
        box[1] = top;
        box[2] = right;
        box[3] = bottom;
    } else {
        float l, t, r, b;
        if (nine) {
            float lb[4];
            s->GetLocalBox(xs, ys, integer, lb);
            // Makes the inclusive integer edges exclusive again before rotating; the last pixel is
            // taken off after rounding below.
            l = lb[0], t = lb[1], r = lb[2] + (integer ? 1 : 0), b = lb[3] + (integer ? 1 : 0);
        } else {
            LocalRect(s, xs, ys, &l, &t, &r, &b);
        }
        const double a = double(inst->i_imageangle) * 3.141592653589793 / 180.0;
        const float c = float(std::cos(a)), sn = float(std::sin(a));
        // The two local axes vary independently, so adding their separate extremes gives the
        // extreme corner without visiting all four. For l 0, r 16, t -2, b 2 at 90 degrees, the
        // box runs from x-2 to x+2 and from y-16 to y.
        float left = std::min(l * c, r * c) + x + std::min(t * sn, b * sn);
        float right = std::max(l * c, r * c) + x + std::max(t * sn, b * sn);
        float top = std::min(t * c, b * c) + y - std::max(l * sn, r * sn);
        float bottom = std::max(t * c, b * c) + y - std::min(l * sn, r * sn);
        if (integer) {
            left = Nearest(left);
            right = Nearest(right) - 1;
            top = Nearest(top);
            bottom = Nearest(bottom) - 1;
        }
        box[0] = left;
        box[1] = top;
        box[2] = right;
        box[3] = bottom;
    }
    // The rectangle, ellipse and line tests read this flag instead of the sprite's kind, so it
    // must change together with the box.
    if (s->m_collisionKind == SPRITE_COLLISION_PRECISE)
        inst->m_Instflags |= INSTFLAG_PRECISE;
    else
        inst->m_Instflags &= ~INSTFLAG_PRECISE;
    inst->m_Instflags &= ~INSTFLAG_BBOX_DIRTY;
    if (updateTree && g_pfnCollisionUpdateInTree) g_pfnCollisionUpdateInTree(inst, old);
}

// Writes the corners in order around the box, so edges 0-1 and 1-2 give its two directions; the
// overlap tests look at just those. The angle is negated because y grows downwards.
void Instance_GetRotatedBox(const CInstance* inst, OrientedBox* out) {
    const CSprite* s = Instance_ShapeSprite(inst);
    // Without a sprite the four corners fall on one point, and edges of zero length have no
    // normal.
    float l = 0, t = 0, r = 0, b = 0;
    if (s != nullptr && s->NineSliceEnabled()) {
        float lb[4];
        s->GetLocalBox(inst->i_imagescalex, inst->i_imagescaley, g_IntegerCollisionMode, lb);
        l = lb[0], t = lb[1], r = lb[2], b = lb[3];
    } else if (s != nullptr) {
        LocalRect(s, inst->i_imagescalex, inst->i_imagescaley, &l, &t, &r, &b);
    }
    const double a = -3.141592653589793 * double(inst->i_imageangle) / 180.0;
    const float c = float(std::cos(a)), sn = float(std::sin(a));
    // The half-pixel shift puts whole coordinates strictly inside: a 16-wide shape starting at x
    // 100 spans 99.5 to 115.5 and so contains 100 to 115.
    const float ox = inst->i_x - 0.5f, oy = inst->i_y - 0.5f;
    const float us[4] = {l, r, r, l}, vs[4] = {t, t, b, b};
    for (int i = 0; i < 4; ++i) {
        out->x[i] = us[i] * c - vs[i] * sn + ox;
        out->y[i] = us[i] * sn + vs[i] * c + oy;
    }
}

// Separating-axis test: two rectangles are apart exactly when some edge normal of either one
// separates them. Opposite edges are parallel, so two edges per box are enough.
bool OrientedBox_Overlaps(const OrientedBox& a, const OrientedBox& b) {
    const OrientedBox* boxes[2] = {&a, &b};
    for (const OrientedBox* o : boxes) {
        for (int e = 0; e < 2; ++e) {
            float ax, ay;
            if (!EdgeNormal(o->x[e], o->y[e], o->x[e + 1], o->y[e + 1], &ax, &ay)) continue;
            if (Separated(a.x, a.y, 4, b.x, b.y, 4, ax, ay)) return false;
        }
    }
    return true;
}

bool OrientedBox_ContainsPoint(const OrientedBox& box, float x, float y) {
    for (int e = 0; e < 2; ++e) {
        float ax, ay;
        // A box without extent contains nothing, whereas the box and line overlap tests skip such
        // an edge and go on.
        if (!EdgeNormal(box.x[e], box.y[e], box.x[e + 1], box.y[e + 1], &ax, &ay)) return false;
        float lo, hi;
        Project(box.x, box.y, 4, ax, ay, &lo, &hi);
        const float p = x * ax + y * ay;
        // Strict on both sides, so a point on the border is outside.
        if (!(p > lo && p < hi)) return false;
    }
    return true;
}

// Scales x by ry/rx so that the ellipse becomes a circle, then compares intervals along the box's
// edge normals. With rx 20 and ry 10 the x values are halved and the radius is 10.
bool OrientedBox_OverlapsEllipse(const OrientedBox& box, float cx, float cy, float rx, float ry) {
    // A zero radius never overlaps, and leaving here also avoids dividing by zero.
    if (!(rx != 0) || !(ry != 0)) return false;
    const float k = std::fabs(ry / rx), radius = std::fabs(ry);
    // Works on a copy, because the box's x values are scaled in place.
    OrientedBox s = box;
    for (int i = 0; i < 4; ++i) s.x[i] *= k;
    const float scx = cx * k;
    for (int e = 0; e < 2; ++e) {
        float ax, ay;
        if (!EdgeNormal(s.x[e], s.y[e], s.x[e + 1], s.y[e + 1], &ax, &ay)) return false;
        float lo, hi;
        Project(s.x, s.y, 4, ax, ay, &lo, &hi);
        const float p = scx * ax + cy * ay;
        // Centre plus or minus radius is the circle's interval only because EdgeNormal returns
        // unit normals.
        if (!(p - radius < hi && p + radius > lo)) return false;
    }
    return true;
}

bool OrientedBox_OverlapsLine(const OrientedBox& box, float x1, float y1, float x2, float y2) {
    const float lx[2] = {x1, x2}, ly[2] = {y1, y2};
    float ax, ay;
    for (int e = 0; e < 2; ++e) {
        if (!EdgeNormal(box.x[e], box.y[e], box.x[e + 1], box.y[e + 1], &ax, &ay)) continue;
        if (Separated(box.x, box.y, 4, lx, ly, 2, ax, ay)) return false;
    }
    // The segment's own normal is the last axis needed. A segment of zero length has none, and the
    // box's axes have already decided.
    if (EdgeNormal(x1, y1, x2, y2, &ax, &ay) && Separated(box.x, box.y, 4, lx, ly, 2, ax, ay)) return false;
    return true;
}

bool Instance_CollisionPoint(CInstance* inst, bool precise, float px, float py) {
    inst->RefreshSkeletonBox(true);  // a dirty box (or a moved skeleton) is brought up to date first
    // In integer mode a right edge of 107 accepts 107.9 and rejects 108. Otherwise the edge is
    // pulled in by a tiny amount.
    const float e = g_IntegerCollisionMode ? 1.0f : -0.00001f;
    const float* bb = inst->i_bbox;
    if (px >= bb[2] + e || px < bb[0] || py >= bb[3] + e || py < bb[1]) return false;
    if (inst->m_Instflags & kGone) return false;
    const CSprite* s = Instance_ShapeSprite(inst);
    if (!HasFrames(s)) return false;
    if (s->m_collisionKind == SPRITE_COLLISION_SKELETON)
        return g_SkeletonCollision.point && g_SkeletonCollision.point(inst, px, py);
    if (s->m_collisionKind == SPRITE_COLLISION_ROTATED) {
        OrientedBox ob;
        Instance_GetRotatedBox(inst, &ob);
        return OrientedBox_ContainsPoint(ob, px, py);
    }
    // For other kinds, or when the caller does not ask for precision, the box test above is the
    // answer.
    if (s->m_collisionKind == SPRITE_COLLISION_PRECISE && precise)
        return s->CollisionPoint(FrameOf(inst), bb, NearestInt(inst->i_x), NearestInt(inst->i_y), NearestInt(px),
                                 NearestInt(py), inst->i_imagescalex, inst->i_imagescaley, inst->i_imageangle);
    return true;
}

bool Instance_CollisionRectangle(CInstance* inst, bool precise, float x1, float y1, float x2, float y2) {
    inst->RefreshSkeletonBox(true);
    const bool integer = g_IntegerCollisionMode;
    // The corners may come in any order.
    const float minx = std::min(x1, x2), maxx = std::max(x1, x2), miny = std::min(y1, y2), maxy = std::max(y1, y2);
    if (!BoxTest(inst, minx, miny, maxx, maxy, integer ? 1.0f : 0.0f)) return false;
    if (inst->m_Instflags & kGone) return false;
    const CSprite* s = Instance_ShapeSprite(inst);
    if (!HasFrames(s)) return false;
    if (s->m_collisionKind == SPRITE_COLLISION_SKELETON)
        return g_SkeletonCollision.rect && g_SkeletonCollision.rect(inst, x1, y1, x2, y2);
    if (s->m_collisionKind == SPRITE_COLLISION_ROTATED) {
        // Unsorted corners do no harm here: they may reverse the winding, but the edge directions
        // stay the same.
        OrientedBox ob, rect{{x1, x2, x2, x1}, {y1, y1, y2, y2}};
        Instance_GetRotatedBox(inst, &ob);
        if (!OrientedBox_Overlaps(ob, rect)) return false;
    }
    const float* bb = inst->i_bbox;
    if (precise && (inst->m_Instflags & INSTFLAG_PRECISE)) {
        float r[4] = {minx, miny, maxx, maxy};
        if (integer)
            for (float& v : r) v = Nearest(v);
        return s->CollisionRectangle(FrameOf(inst), bb, NearestInt(inst->i_x), NearestInt(inst->i_y), r,
                                     inst->i_imagescalex, inst->i_imagescaley, inst->i_imageangle);
    }
    if (integer) return true;
    // The overlap must reach across a pixel centre. From 10.4 to 10.6 the floors are 10 and 11, a
    // hit; from 10.6 to 11.4 both are 11, a miss.
    if (std::floor(std::max(bb[0], minx) + 0.5f) == std::floor(std::min(bb[2], maxx) + 0.5f)) return false;
    if (std::floor(std::max(bb[1], miny) + 0.5f) == std::floor(std::min(bb[3], maxy) + 0.5f)) return false;
    return true;
}

bool Instance_CollisionEllipse(CInstance* inst, bool precise, float x1, float y1, float x2, float y2) {
    inst->RefreshSkeletonBox(true);
    const bool integer = g_IntegerCollisionMode;
    const float minx = std::min(x1, x2), maxx = std::max(x1, x2), miny = std::min(y1, y2), maxy = std::max(y1, y2);
    if (!BoxTest(inst, minx, miny, maxx, maxy, integer ? 1.0f : -0.00001f)) return false;
    if (inst->m_Instflags & kGone) return false;
    // An ellipse that is flat after rounding, such as y from 5.2 to 5.4, is tested as a rectangle.
    // This keeps the rounded radii used as divisors below from being zero.
    if (Nearest(x1) == Nearest(x2) || Nearest(y1) == Nearest(y2))
        return Instance_CollisionRectangle(inst, precise, x1, y1, x2, y2);
    if (const CSprite* sk = Instance_ShapeSprite(inst); sk && sk->m_collisionKind == SPRITE_COLLISION_SKELETON)
        return g_SkeletonCollision.ellipse && g_SkeletonCollision.ellipse(inst, minx, miny, maxx, maxy);
    const float* bb = inst->i_bbox;
    const float cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
    // With the centre outside the box on both axes, the nearest part of the box is a corner, so
    // one corner must lie inside the ellipse. If the centre is within the box's span on either
    // axis, the box test was enough.
    if ((cx < bb[0] || cx > bb[2]) && (cy < bb[1] || cy > bb[3])) {
        const double a = Nearest(minx), b = Nearest(maxx), c = Nearest(miny), d = Nearest(maxy);
        const double ecx = (a + b) / 2, erx = (b - a) / 2, ecy = (c + d) / 2, ery = (d - c) / 2;
        const float us[4] = {bb[0], bb[0], bb[2], bb[2]}, vs[4] = {bb[1], bb[3], bb[1], bb[3]};
        bool any = false;
        for (int i = 0; i < 4 && !any; ++i) {
            // Scales the ellipse to a unit circle. For an ellipse from 0 to 20 on both axes, the
            // corner (18, 18) gives 0.64 + 0.64 = 1.28, which is outside.
            const double u = (us[i] - ecx) / erx, v = (vs[i] - ecy) / ery;
            any = u * u + v * v <= 1.0;
        }
        if (!any) return false;
    }
    const CSprite* s = Instance_ShapeSprite(inst);
    if (!HasFrames(s)) return false;
    if (s->m_collisionKind == SPRITE_COLLISION_ROTATED) {
        OrientedBox ob;
        Instance_GetRotatedBox(inst, &ob);
        if (!OrientedBox_OverlapsEllipse(ob, cx, cy, std::fabs(x2 - x1) / 2, std::fabs(y2 - y1) / 2)) return false;
    }
    if (!precise || !(inst->m_Instflags & INSTFLAG_PRECISE)) return true;
    const float r[4] = {Nearest(minx), Nearest(miny), Nearest(maxx), Nearest(maxy)};
    return s->CollisionEllipse(FrameOf(inst), bb, NearestInt(inst->i_x), NearestInt(inst->i_y), r,
                               inst->i_imagescalex, inst->i_imagescaley, inst->i_imageangle);
}

bool Instance_CollisionLine(CInstance* inst, bool precise, float x1, float y1, float x2, float y2) {
    inst->RefreshSkeletonBox(true);
    const float e = g_IntegerCollisionMode ? 1.0f : -0.00001f;
    if (!BoxTest(inst, std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2), e)) return false;
    if (inst->m_Instflags & kGone) return false;
    // Orders the ends by x, so that the clipping below can treat the first as the left one.
    // Swapping both coordinates keeps the same segment.
    if (x1 > x2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    const float* bb = inst->i_bbox;
    // Cuts the segment at the box's left edge. From (0, 0) to (100, 50) with left edge 20, the
    // start becomes (20, 10). A vertical line is skipped, as it would divide by zero.
    if (bb[0] > x1 && x2 != x1) {
        y1 = y1 + (bb[0] - x1) * (y2 - y1) / (x2 - x1);
        x1 = bb[0];
    }
    // Uses the start as already clipped, which still lies on the same line, so the slope is
    // unchanged.
    if (bb[2] + e < x2 && x2 != x1) {
        y2 = y1 + (bb[2] + e - x1) * (y2 - y1) / (x2 - x1);
        x2 = bb[2] + e;
    }
    // Once clipped to the box's width, the segment misses when both ends are above the box or both
    // are below it.
    if ((y1 < bb[1] && y2 < bb[1]) || (y1 >= bb[3] + e && y2 >= bb[3] + e)) return false;
    const CSprite* s = Instance_ShapeSprite(inst);
    if (!HasFrames(s)) return false;
    if (s->m_collisionKind == SPRITE_COLLISION_SKELETON)
        return g_SkeletonCollision.line && g_SkeletonCollision.line(inst, x1, y1, x2, y2);
    if (s->m_collisionKind == SPRITE_COLLISION_ROTATED) {
        OrientedBox ob;
        Instance_GetRotatedBox(inst, &ob);
        if (!OrientedBox_OverlapsLine(ob, x1, y1, x2, y2)) return false;
    }
    if (!precise || !(inst->m_Instflags & INSTFLAG_PRECISE)) return true;
    return s->CollisionLine(FrameOf(inst), bb, NearestInt(inst->i_x), NearestInt(inst->i_y), NearestInt(x1),
                            NearestInt(y1), NearestInt(x2), NearestInt(y2), inst->i_imagescalex,
                            inst->i_imagescaley, inst->i_imageangle);
}

bool Collision_Instance(CInstance* a, CInstance* b, bool refreshBoxes) {
    ProfileStageScope stage(kStageCollisionInstance);
    if (a == b || (a->m_Instflags & kGone) || (b->m_Instflags & kGone)) return false;
    // With refreshBoxes false the stored boxes are used as they are, so the caller must have them
    // up to date.
    if (refreshBoxes) {
        if (b->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(b, true);
        if (a->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(a, true);
    }
    const bool integer = g_IntegerCollisionMode;
    // Integer edges are inclusive: boxes 0 to 15 and 15 to 30 share column 15 and overlap, while
    // 16 to 31 does not.
    const float e = integer ? 1.0f : 0.0f;
    const float *A = a->i_bbox, *B = b->i_bbox;
    if (B[0] >= A[2] + e || A[0] >= B[2] + e || B[1] >= A[3] + e || A[1] >= B[3] + e) return false;
    const CSprite* sa = Instance_ShapeSprite(a);
    const CSprite* sb = Instance_ShapeSprite(b);
    if (!HasFrames(sa) || !HasFrames(sb)) return false;
    const int ka = sa->m_collisionKind, kb = sb->m_collisionKind;
    // Skeleton shapes: against each other, a precise mask, or a box.
    if (ka == SPRITE_COLLISION_SKELETON && kb == SPRITE_COLLISION_SKELETON)
        return g_SkeletonCollision.pair && g_SkeletonCollision.pair(a, b);
    // Against a precise shape the other's mask bits decide, pixel by pixel.
    if (ka == SPRITE_COLLISION_SKELETON && kb == SPRITE_COLLISION_PRECISE)
        return g_SkeletonCollision.mask && g_SkeletonCollision.mask(a, b, sb, FrameOf(b));
    // The arguments trade places so that the skeleton instance comes first.
    if (kb == SPRITE_COLLISION_SKELETON && ka == SPRITE_COLLISION_PRECISE)
        return g_SkeletonCollision.mask && g_SkeletonCollision.mask(b, a, sa, FrameOf(a));
    // Against a box or rotated-box shape the skeleton's box (that of its
    // bounding-box attachments) overlapping the other's box is the answer.
    if (ka == SPRITE_COLLISION_SKELETON || kb == SPRITE_COLLISION_SKELETON) return true;
    const bool anyPrecise = ka == SPRITE_COLLISION_PRECISE || kb == SPRITE_COLLISION_PRECISE;
    // A cheap rejection before the pixel test. Upright precise pairs skip it, since without
    // rotation the box test has already covered it.
    if (ka == SPRITE_COLLISION_ROTATED || kb == SPRITE_COLLISION_ROTATED ||
        (anyPrecise && (a->i_imageangle != 0 || b->i_imageangle != 0))) {
        OrientedBox oa, ob;
        Instance_GetRotatedBox(a, &oa);
        Instance_GetRotatedBox(b, &ob);
        if (!OrientedBox_Overlaps(oa, ob)) return false;
    }
    if (anyPrecise) {
        // The two functions are called with the same arguments, so only the choice depends on the
        // mode.
        auto test = integer ? CSprite::PreciseCollisionInteger : CSprite::PreciseCollision;
        return test(sa, FrameOf(a), A, sb, FrameOf(b), B, a->i_x, a->i_y, a->i_imagescalex, a->i_imagescaley,
                    a->i_imageangle, b->i_x, b->i_y, b->i_imagescalex, b->i_imagescaley, b->i_imageangle);
    }
    if (integer) return true;
    const float l = std::max(A[0], B[0]), r = std::min(A[2], B[2]);
    const float t = std::max(A[1], B[1]), bt = std::min(A[3], B[3]);
    // As in the rectangle test, the overlap must reach a pixel centre. The smaller offset on the
    // low side lets an edge exactly on a centre count: 10.5 to 10.6 gives floors 10 and 11, a hit,
    // where adding 0.5 to both would give 11 twice.
    if (FloorForEquality(l + 0.49999f) == FloorForEquality(r + 0.5f) ||
        FloorForEquality(t + 0.49999f) == FloorForEquality(bt + 0.5f))
        return false;
    return true;
}
