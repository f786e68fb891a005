// The constraint solvers of posed skeletons: IK (one bone aiming at a
// target, or a parent and child bent to reach it), transform constraints
// (bones take a target bone's world or local values) and path constraints
// (bones placed along a path attachment). Each runs on the world transforms
// of the pass so far, writes the applied local values of its bones and
// brings their world transforms and those of their descendants up to date.
#include "sprite/skel/SkelConstraints.h"

#include <algorithm>
#include <cmath>

namespace skel {

namespace {
constexpr float kPi = 3.14159265358979323846f;
constexpr float kDegRad = kPi / 180.0f;

// The result lies in (-180, 180], so a blend by mix turns the short way round. From 350 to 10 the
// difference is -340, fmod leaves it alone and adding 360 gives 20. A difference of exactly -180
// comes out as 180.
float AngleDelta(float from, float to) {
    float d = std::fmod(to - from, 360.0f);
    if (d > 180) d -= 360;
    else if (d <= -180) d += 360;
    return d;
}

// Recomputes the world transforms of the changed bones (from their applied
// values) and of every bone below them. Bones come after their parents.
void UpdateFrom(Skeleton& sk, const std::vector<Bone*>& changed) {
    // One flag per bone, indexed by data->index, which must match the bone's position in sk.bones.
    // A single forward pass is enough because a parent's flag is settled before its children are
    // looked at.
    std::vector<uint8_t> dirty(sk.bones.size(), 0);
    size_t first = sk.bones.size();
    for (Bone* b : changed) {
        dirty[size_t(b->data->index)] = 1;
        first = std::min(first, size_t(b->data->index));
    }
    for (size_t i = first; i < sk.bones.size(); ++i) {
        Bone& b = *sk.bones[i];
        if (!dirty[i] && !(b.parent && dirty[size_t(b.parent->data->index)])) continue;
        // Marking the bone itself passes the change on to its own children later in the pass, so
        // whole subtrees are refreshed and unrelated bones are skipped.
        dirty[i] = 1;
        b.UpdateAppliedTransform();
    }
}

// Model-space angle (degrees) of a model-space vector.
float AngleOf(float x, float y) { return std::atan2(y, x) / kDegRad; }

// Aims one bone's x axis at a model-space point, by mix; stretches or
// compresses it to reach when asked.
void AimBone(Bone& b, float tx, float ty, float mix, bool compress, bool stretch, bool uniform) {
    const float dx = tx - b.mx, dy = ty - b.my;
    // A target exactly on the bone's origin gives no direction to aim at, so the bone keeps its
    // rotation and scale.
    if (dx == 0 && dy == 0) return;
    const float want = b.LocalRotationFor(AngleOf(dx, dy));
    b.arotation += AngleDelta(b.arotation, want) * mix;
    if ((compress || stretch) && b.data->length > 0) {
        // The x axis column (ma, mc) carries the accumulated scale, so its length times the setup
        // length is the bone's present length in the same units as dist.
        const float len = b.data->length * std::hypot(b.ma, b.mc);
        const float dist = std::hypot(dx, dy);
        if (len > 1e-4f && ((compress && dist < len) || (stretch && dist > len))) {
            // The mix blends the factor between 1 and a full fit. With len 40, dist 60 and mix
            // 0.5, s is (1.5 - 1) * 0.5 + 1 = 1.25, which makes the bone 50 long.
            const float s = (dist / len - 1) * mix + 1;
            b.ascaleX *= s;
            if (uniform) b.ascaleY *= s;
        }
    }
    b.UpdateAppliedTransform();
}

// One bone is simply aimed. With two, the second must be a child of the first, since its ax and ay
// are read in the first one's axes. The parent's angle is solved from the triangle of both lengths
// and the target distance, then the child is aimed at the target from its new origin. Bones past
// the second are not used.
void ApplyIk(Skeleton& sk, IkConstraint& c) {
    if (c.mix == 0 || !c.target || c.bones.empty()) return;
    float tx = c.target->mx, ty = c.target->my;
    const IkConstraintData& d = *c.data;
    if (c.bones.size() == 1) {
        AimBone(*c.bones[0], tx, ty, c.mix, c.compress, c.stretch, d.uniform);
        UpdateFrom(sk, c.bones);
        return;
    }
    Bone& p = *c.bones[0];
    Bone& ch = *c.bones[1];
    // The child's origin as seen from the parent, and the child's length, in model units.
    const float ox = p.ma * ch.ax + p.mb * ch.ay, oy = p.mc * ch.ax + p.md * ch.ay;
    float l1 = std::hypot(ox, oy);
    const float theta = AngleOf(ox, oy) - AngleOf(p.ma, p.mc);  // the offset from the parent's axis
    float l2 = ch.data->length * std::hypot(ch.ma, ch.mc);
    float dx = tx - p.mx, dy = ty - p.my;
    float dist = std::hypot(dx, dy);
    const float reach = l1 + l2;
    // Softness eases the chain straight over its last units of reach.
    if (c.softness > 0 && dist > 0 && reach > 0) {
        // Past start, the distance grows ever more slowly towards reach instead of hitting it
        // abruptly. With reach 100, softness 20 and dist 100, start is 80 and eased is 80 + 20 *
        // (1 - 1/e), about 92.6.
        const float start = reach - c.softness;
        if (dist > start) {
            const float eased = start + c.softness * (1 - std::exp(-(dist - start) / c.softness));
            // The target slides along its own direction from the parent, so only the distance
            // changes. Both coordinates need the old dx, dy and dist, which is why those are
            // replaced afterwards.
            tx = p.mx + dx * eased / dist;
            ty = p.my + dy * eased / dist;
            dx = tx - p.mx, dy = ty - p.my;
            dist = eased;
        }
    }
    if (c.stretch && reach > 1e-4f && dist > reach) {
        const float s = (dist / reach - 1) * c.mix + 1;
        p.ascaleX *= s;
        if (d.uniform) p.ascaleY *= s;
        l1 *= s;
        l2 *= s;
    }
    const float aT = AngleOf(dx, dy);
    float bend = 0;
    if (l1 > 1e-4f && dist > 1e-4f) {
        // Law of cosines for the angle at the parent between the target line and the line to the
        // child's origin. Lengths 30 and 40 with dist 50 give cosine 0.6 and a bend of about 53
        // degrees. The clamp covers targets no triangle can reach: too far away gives 1, a
        // straight chain, and acos never sees a value outside its domain.
        const float cosA = std::clamp((l1 * l1 + dist * dist - l2 * l2) / (2 * l1 * dist), -1.0f, 1.0f);
        bend = std::acos(cosA) / kDegRad;
    }
    // bendDirection picks the side the joint bends to. Taking off theta makes the line to the
    // child's origin, rather than the parent's x axis, follow the solved angle when the child sits
    // off that axis.
    const float parentAxis = aT - float(c.bendDirection) * bend - theta;
    p.arotation += AngleDelta(p.arotation, p.LocalRotationFor(parentAxis)) * c.mix;
    // Parent before child: the child's world transform builds on the parent's, and AimBone below
    // reads the child's moved origin.
    p.UpdateAppliedTransform();
    ch.UpdateAppliedTransform();
    if (c.stretch && reach > 1e-4f && dist > reach) {
        const float s = (dist / reach - 1) * c.mix + 1;
        ch.ascaleX *= s;
        if (d.uniform) ch.ascaleY *= s;
        ch.UpdateAppliedTransform();
    }
    AimBone(ch, tx, ty, c.mix, false, false, false);
    UpdateFrom(sk, {&p, &ch});
}

// Each bone is handled in one of three ways, with relative taking precedence over local and world
// values used when neither is set. Each bone's own transform is refreshed inside the loop, while
// descendants outside the list wait for the UpdateFrom at the end.
void ApplyTransform(Skeleton& sk, TransformConstraint& c) {
    if (!c.target || c.bones.empty()) return;
    const TransformConstraintData& d = *c.data;
    Bone& t = *c.target;
    for (Bone* bp : c.bones) {
        Bone& b = *bp;
        if (d.relative) {
            // The target's way from its setup pose, added to the bone's own values.
            b.arotation += (t.arotation - t.data->rotation + d.offsetRotation) * c.rotateMix;
            // With the target's setup x at 10, its present x at 25, an offset of 5 and a mix of
            // 0.5, the bone moves by (25 - 10 + 5) * 0.5 = 10.
            b.ax += (t.ax - t.data->x + d.offsetX) * c.translateMix;
            b.ay += (t.ay - t.data->y + d.offsetY) * c.translateMix;
            // Scale is compared as a ratio to the setup scale, and a setup scale of zero counts as
            // unchanged to avoid the division. Going from 2 to 3 gives 1.5, which at mix 0.5 and
            // no offset multiplies the bone's scale by 1.25.
            const float sx = t.data->scaleX != 0 ? t.ascaleX / t.data->scaleX : 1;
            const float sy = t.data->scaleY != 0 ? t.ascaleY / t.data->scaleY : 1;
            b.ascaleX *= 1 + (sx - 1 + d.offsetScaleX) * c.scaleMix;
            b.ascaleY *= 1 + (sy - 1 + d.offsetScaleY) * c.scaleMix;
            b.ashearY += (t.ashearY - t.data->shearY + d.offsetShearY) * c.shearMix;
            b.UpdateAppliedTransform();
            continue;
        }
        if (d.local) {
            // Here the bone moves towards the target's values instead of adding to its own, so a
            // mix of 1 replaces them. Angles go through AngleDelta to take the short way.
            b.arotation += AngleDelta(b.arotation, t.arotation + d.offsetRotation) * c.rotateMix;
            b.ax += (t.ax + d.offsetX - b.ax) * c.translateMix;
            b.ay += (t.ay + d.offsetY - b.ay) * c.translateMix;
            b.ascaleX += (t.ascaleX * (1 + d.offsetScaleX) - b.ascaleX) * c.scaleMix;
            b.ascaleY += (t.ascaleY * (1 + d.offsetScaleY) - b.ascaleY) * c.scaleMix;
            b.ashearY += AngleDelta(b.ashearY, t.ashearY + d.offsetShearY) * c.shearMix;
            b.UpdateAppliedTransform();
            continue;
        }
        // World values: the target's axis angle, its point at the offset,
        // its axis lengths.
        const float tAngle = AngleOf(t.ma, t.mc);
        // The four world steps run in sequence, and each refreshes the bone because the next one
        // measures its current axes or origin. A step with zero mix leaves its values untouched.
        if (c.rotateMix != 0) {
            const float cur = AngleOf(b.ma, b.mc);
            const float want = cur + AngleDelta(cur, tAngle + d.offsetRotation) * c.rotateMix;
            b.arotation = b.LocalRotationFor(want);
            b.UpdateAppliedTransform();
        }
        if (c.translateMix != 0) {
            // The offset is measured along the target's own axes, so it turns and scales with the
            // target.
            const float px = t.mx + t.ma * d.offsetX + t.mb * d.offsetY;
            const float py = t.my + t.mc * d.offsetX + t.md * d.offsetY;
            const float wx = b.mx + (px - b.mx) * c.translateMix;
            const float wy = b.my + (py - b.my) * c.translateMix;
            float pa, pb, pc, pd;
            b.ParentBasis(&pa, &pb, &pc, &pd);
            const float bx = b.parent ? b.parent->mx : 0, by = b.parent ? b.parent->my : 0;
            const float det = pa * pd - pb * pc;
            // Inverts the parent's 2x2 basis to turn the wanted model-space point into ax and ay.
            // With a basis of 2, 0, 0, 2 and a way of (10, 6) from the parent, det is 4 and the
            // result is (5, 3). A basis flattened to zero area has no inverse, so the old position
            // stays.
            if (det != 0 && std::isfinite(det)) {
                const float rx = wx - bx, ry = wy - by;
                b.ax = (pd * rx - pb * ry) / det;
                b.ay = (pa * ry - pc * rx) / det;
            }
            b.UpdateAppliedTransform();
        }
        if (c.scaleMix != 0) {
            const float bs = std::hypot(b.ma, b.mc), bsy = std::hypot(b.mb, b.md);
            const float ts = std::hypot(t.ma, t.mc), tsy = std::hypot(t.mb, t.md);
            if (bs > 1e-5f) {
                // The wanted axis length is turned into a factor on the applied scale. Going from
                // 2 towards 3 at mix 0.5 wants 2.5, so the scale is multiplied by 1.25. The check
                // above keeps a collapsed axis from being divided by.
                const float want = bs + (ts * (1 + d.offsetScaleX) - bs) * c.scaleMix;
                b.ascaleX *= want / bs;
            }
            if (bsy > 1e-5f) {
                const float want = bsy + (tsy * (1 + d.offsetScaleY) - bsy) * c.scaleMix;
                b.ascaleY *= want / bsy;
            }
            b.UpdateAppliedTransform();
        }
        if (c.shearMix != 0) {
            // The angle between the y and x axes, taken from the target.
            const float tShear = AngleOf(t.mb, t.md) - AngleOf(t.ma, t.mc);
            const float bShear = AngleOf(b.mb, b.md) - AngleOf(b.ma, b.mc);
            b.ashearY += AngleDelta(bShear, tShear + d.offsetShearY) * c.shearMix;
            b.UpdateAppliedTransform();
        }
    }
    UpdateFrom(sk, c.bones);
}

// ---- paths ----------------------------------------------------------------

struct Point {
    float x, y;
};

Point Bezier(const Point& p0, const Point& p1, const Point& p2, const Point& p3, float t) {
    const float r = 1 - t;
    const float a = r * r * r, b = 3 * r * r * t, c = 3 * r * t * t, d = t * t * t;
    return {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y};
}

// The derivative of Bezier at t, not normalised. It is zero at an end whose handle coincides with
// its end point, a case At has to handle.
Point BezierTangent(const Point& p0, const Point& p1, const Point& p2, const Point& p3, float t) {
    const float r = 1 - t;
    const float a = 3 * r * r, b = 6 * r * t, c = 3 * t * t;
    return {a * (p1.x - p0.x) + b * (p2.x - p1.x) + c * (p3.x - p2.x),
            a * (p1.y - p0.y) + b * (p2.y - p1.y) + c * (p3.y - p2.y)};
}

// Building and lookup share this constant: a segment owns kSteps + 1 entries in cumulative, so
// segment 1 starts at entry 33. Lengths are sums of straight chords, hence approximate on curved
// segments.
constexpr int kSteps = 32;  // samples per segment for arc lengths

// The path's segments in model space, with sampled arc lengths.
struct PathShape {
    std::vector<Point> control;  // 4 per segment
    std::vector<float> cumulative;  // per segment: kSteps + 1 arc lengths from the path's start
    float total = 0;

    // Knots come as triples: incoming handle, anchor, outgoing handle. A segment runs from one
    // anchor to the next using the two handles between them, and the modulo joins the last knot to
    // the first on closed paths. Nine points are three knots, giving two segments when open and
    // three when closed.
    void Build(const std::vector<Point>& knots, bool closed) {
        const size_t k = knots.size() / 3;
        const size_t segments = closed ? k : (k > 0 ? k - 1 : 0);
        for (size_t s = 0; s < segments; ++s) {
            const size_t a = s, b = (s + 1) % k;
            control.push_back(knots[a * 3 + 1]);
            control.push_back(knots[a * 3 + 2]);
            control.push_back(knots[b * 3]);
            control.push_back(knots[b * 3 + 1]);
        }
        for (size_t s = 0; s < segments; ++s) {
            const Point* c = &control[s * 4];
            Point prev = c[0];
            // Repeats the previous segment's end length as this one's start, so a lookup can work
            // within one segment's entries alone.
            cumulative.push_back(total);
            for (int i = 1; i <= kSteps; ++i) {
                const Point p = Bezier(c[0], c[1], c[2], c[3], float(i) / kSteps);
                total += std::hypot(p.x - prev.x, p.y - prev.y);
                cumulative.push_back(total);
                prev = p;
            }
        }
    }
    size_t Segments() const { return control.size() / 4; }

    // Point and tangent angle at an arc length (clamped to the path; closed
    // paths wrap).
    void At(float dist, bool closed, Point* out, float* angle) const {
        const size_t n = Segments();
        if (n == 0) {
            *out = {0, 0};
            *angle = 0;
            return;
        }
        if (closed && total > 0) {
            // fmod keeps the sign of dist, so negative distances need the extra turn: on a path of
            // length 100, -10 becomes 90 and 230 becomes 30.
            dist = std::fmod(dist, total);
            if (dist < 0) dist += total;
        } else {
            dist = std::clamp(dist, 0.0f, total);
        }
        // The sample interval holding dist.
        const size_t per = kSteps + 1;
        size_t seg = 0;
        while (seg + 1 < n && cumulative[(seg + 1) * per] <= dist) ++seg;
        const float* c = &cumulative[seg * per];
        int i = 1;
        while (i < kSteps && c[i] < dist) ++i;
        const float span = c[i] - c[i - 1];
        // Interpolates within the sample interval, as equal steps of t do not cover equal lengths.
        // If c[4] is 10, c[5] is 14 and dist is 13, i is 5, f is 0.75 and t is 4.75 / 32. A
        // zero-length interval uses its start.
        const float f = span > 0 ? (dist - c[i - 1]) / span : 0;
        const float t = (float(i - 1) + std::clamp(f, 0.0f, 1.0f)) / kSteps;
        const Point* q = &control[seg * 4];
        *out = Bezier(q[0], q[1], q[2], q[3], t);
        const Point tan = BezierTangent(q[0], q[1], q[2], q[3], t);
        *angle = (tan.x == 0 && tan.y == 0) ? AngleOf(q[3].x - q[0].x, q[3].y - q[0].y) : AngleOf(tan.x, tan.y);
    }
};

// Places are first laid out as arc lengths, then the bones are moved and turned in list order. The
// path is read from whatever attachment the target slot shows now, so nothing happens while that
// is not a path.
void ApplyPath(Skeleton& sk, PathConstraint& c) {
    if (!c.target || c.bones.empty()) return;
    if (c.rotateMix == 0 && c.translateMix == 0) return;
    const Attachment* a = c.target->attachment;
    if (!a || a->type != ATTACHMENT_PATH) return;
    const auto* path = static_cast<const PathAttachment*>(a);
    if (path->worldVerticesLength < 6) return;
    // World vertices are screen values; the solver works in model space.
    std::vector<float> world(size_t(path->worldVerticesLength));
    path->ComputeWorldVertices(*c.target, world.data());
    std::vector<Point> knots(world.size() / 2);
    // Takes off the skeleton's position and flips y. With the skeleton at (100, 200), a vertex at
    // (130, 150) becomes (30, 50).
    for (size_t i = 0; i < knots.size(); ++i) knots[i] = {world[i * 2] - sk.x, sk.y - world[i * 2 + 1]};
    PathShape shape;
    shape.Build(knots, path->closed);
    if (shape.Segments() == 0 || !(shape.total > 0)) return;
    const PathConstraintData& d = *c.data;
    const size_t n = c.bones.size();
    // Arc length of each bone's place.
    std::vector<float> at(n + 1);
    float pos = d.positionMode == POSITION_PERCENT ? c.position * shape.total : c.position;
    // One place more than there are bones, so the last bone also has a next point in the chain
    // modes. Lengths are measured before any bone here is moved. On a path of 200, position 0.25
    // and spacing 0.1, both in percent mode, give 50, 70, 90 and so on.
    for (size_t i = 0; i <= n; ++i) {
        at[i] = pos;
        if (i == n) break;
        const Bone& b = *c.bones[i];
        float step;
        switch (d.spacingMode) {
        case SPACING_FIXED: step = c.spacing; break;
        case SPACING_PERCENT: step = c.spacing * shape.total; break;
        default: step = b.data->length * std::hypot(b.ma, b.mc) + c.spacing; break;
        }
        pos += step;
    }
    for (size_t i = 0; i < n; ++i) {
        Bone& b = *c.bones[i];
        Point p;
        float tangent;
        shape.At(at[i], path->closed, &p, &tangent);
        if (c.translateMix != 0) {
            const float wx = b.mx + (p.x - b.mx) * c.translateMix;
            const float wy = b.my + (p.y - b.my) * c.translateMix;
            float pa, pb, pc, pd;
            b.ParentBasis(&pa, &pb, &pc, &pd);
            const float bx = b.parent ? b.parent->mx : 0, by = b.parent ? b.parent->my : 0;
            const float det = pa * pd - pb * pc;
            if (det != 0 && std::isfinite(det)) {
                b.ax = (pd * (wx - bx) - pb * (wy - by)) / det;
                b.ay = (pa * (wy - by) - pc * (wx - bx)) / det;
            }
            b.UpdateAppliedTransform();
        }
        if (c.rotateMix != 0) {
            float want = tangent;
            if (d.rotateMode != ROTATE_TANGENT) {
                Point next;
                float unused;
                shape.At(at[i + 1], path->closed, &next, &unused);
                // Measured from the bone's actual origin after the translate step, so with a
                // partial translateMix it still points at the next place. If the two points
                // coincide, the path's tangent is kept.
                const float dx = next.x - b.mx, dy = next.y - b.my;
                if (dx != 0 || dy != 0) want = AngleOf(dx, dy);
                if (d.rotateMode == ROTATE_CHAIN_SCALE && b.data->length > 0) {
                    const float len = b.data->length * std::hypot(b.ma, b.mc);
                    // Scales the bone to span the gap to the next place, blended by rotateMix:
                    // length 40 and gap 50 at full mix give a factor of 1.25.
                    if (len > 1e-4f) b.ascaleX *= 1 + (std::hypot(dx, dy) / len - 1) * c.rotateMix;
                }
            }
            want += d.offsetRotation;
            const float cur = AngleOf(b.ma, b.mc);
            b.arotation = b.LocalRotationFor(cur + AngleDelta(cur, want) * c.rotateMix);
            b.UpdateAppliedTransform();
        }
        // The next bone sees this one moved.
        UpdateFrom(sk, {&b});
    }
}

}  // namespace

// Constraints of all kinds run in the one sequence given by updateOrder, so each works on the
// bones as earlier ones left them, and reordering changes the pose. Each index must be valid for
// the list of its kind, as it is not checked here.
void Constraints_Apply(Skeleton& sk) {
    for (const auto& [kind, index] : sk.updateOrder) {
        switch (kind) {
        case 0: ApplyIk(sk, *sk.ikConstraints[size_t(index)]); break;
        case 1: ApplyTransform(sk, *sk.transformConstraints[size_t(index)]); break;
        default: ApplyPath(sk, *sk.pathConstraints[size_t(index)]); break;
        }
    }
}

// Takes x, y pairs in the same triple layout as Build and measures with the same sampling as the
// solver. An open path of fewer than two knots has no segments and yields 0.
float PathAttachment_ArcLength(const std::vector<float>& modelKnots, bool closed) {
    std::vector<Point> k(modelKnots.size() / 2);
    for (size_t i = 0; i < k.size(); ++i) k[i] = {modelKnots[i * 2], modelKnots[i * 2 + 1]};
    PathShape s;
    s.Build(k, closed);
    return s.total;
}

}  // namespace skel
