// Motion builtins: the move commands, wrap and random placement, place tests,
// motion set/add, distances, and move_and_collide with its sliding.
#include <cmath>
#include <vector>

#include "builtins/Function_Collision.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/ObjectBase.h"
#include "core/Random.h"
#include "core/ScriptArray.h"
#include "sprite/Collision_Query.h"
#include "instance/Instance.h"
#include "instance/InstanceIterator.h"
#include "sprite/Instance_Collision.h"
#include "room/Room_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

// Turns script calls into movement of the calling instance, or into tests on it. Handlers other
// than F_MoveAndCollide take their arguments through PaddedArgs, then pass the work to a shared
// function or do it here on i_x, i_y and i_bbox. Code that reads i_bbox calls RefreshBox first,
// because the box can be marked out of date. Positions change through SetPosition or the commands,
// not by writing i_x and i_y here. F_MoveAndCollide walks in steps, testing each place before
// taking it and gathering what blocked it. The table at the end ties the script names to the
// handlers.
float F(RValue* a, int32_t i) { return Arg_GetFloat(a, i); }
void Boolean(RValue& r, bool b) { RValue_InitReal(&r, b ? 1 : 0); }

// Recomputes the box only when its dirty flag is set, so it can be called before each use of
// i_bbox at little cost.
void RefreshBox(CInstance* inst) {
    if (inst->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(inst, true);
}

void F_MoveRandom(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    if (!g_CurrentRoom || !IsInstanceObject(self)) return;
    const int32_t hsnap = Arg_GetInt32(a, 0), vsnap = Arg_GetInt32(a, 1);
    const int32_t w = g_CurrentRoom->width, h = g_CurrentRoom->height;
    int32_t xmin = 0, ymin = 0, xspan = w, yspan = h;
    // With neither a sprite nor a mask there is no box to keep inside the room, so the origin
    // itself ranges over the room size.
    if (Sprite_Exists(self->i_spriteindex) || Sprite_Exists(self->i_maskindex)) {
        RefreshBox(self);
        const float* b = self->i_bbox;
        // Start and span cover the origins that keep the box inside the room. In a room 640 wide,
        // with x at 100 and box edges at 84 and 116, xmin is 100 - 84 = 16 and xspan is 640 + 100
        // - 116 - 16 = 608.
        xmin = (int32_t)std::lrint(self->i_x - b[0]);
        xspan = (int32_t)std::lrint((float)w + self->i_x - b[2]) - xmin;
        ymin = (int32_t)std::lrint(self->i_y - b[1]);
        yspan = (int32_t)std::lrint((float)h + self->i_y - b[3]) - ymin;
    }
    // After 100 blocked draws the instance stays where it was, so a crowded room cannot hang the
    // script.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // An empty span has one place: its start (no draw, which would
        // divide by zero).
        int32_t cx = xmin + (xspan != 0 ? (int32_t)Random_Int(xspan) : 0);
        int32_t cy = ymin + (yspan != 0 ? (int32_t)Random_Int(yspan) : 0);
        // Snapping rounds down to a multiple: with hsnap 32, cx 50 becomes 32. A snap of zero or
        // less leaves the axis alone, which also avoids dividing by zero. It comes before the
        // place test so that the place tested is the place taken.
        if (hsnap > 0) cx = hsnap * (int32_t)std::floor((float)cx / (float)hsnap);
        if (vsnap > 0) cy = vsnap * (int32_t)std::floor((float)cy / (float)vsnap);
        if (Command_PlaceFree(self, (float)cx, (float)cy)) {
            self->SetPosition((float)cx, (float)cy);
            return;
        }
    }
}

void F_MoveSnap(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    Command_MoveSnap(self, F(a, 0), F(a, 1));
}
void F_MoveTowardsPoint(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 3);
    RValue* a = padded.args;
    Command_MoveTowardsPoint(self, F(a, 0), F(a, 1), F(a, 2));
}
// The solid and all forms share one command and differ in its flag: false here, true in
// F_MoveContactAll. The outside pair is built the same way.
void F_MoveContactSolid(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    Command_MoveContact(self, false, F(a, 0), F(a, 1));
}
void F_MoveContactAll(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    Command_MoveContact(self, true, F(a, 0), F(a, 1));
}
void F_MoveOutsideSolid(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    Command_MoveOutside(self, false, F(a, 0), F(a, 1));
}
void F_MoveOutsideAll(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    Command_MoveOutside(self, true, F(a, 0), F(a, 1));
}
// The flag that separates solid from all comes last in this command, after the script's own
// boolean, while the contact and outside commands take it second.
void F_MoveBounceSolid(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 1);
    RValue* a = padded.args;
    Command_MoveBounce(self, Arg_GetBool(a, 0), false);
}
void F_MoveBounceAll(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 1);
    RValue* a = padded.args;
    Command_MoveBounce(self, Arg_GetBool(a, 0), true);
}

void F_MoveWrap(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 3);
    RValue* a = padded.args;
    if (!g_CurrentRoom || !IsInstanceObject(self)) return;
    const bool hor = Arg_GetBool(a, 0), vert = Arg_GetBool(a, 1);
    const float m = F(a, 2), w = (float)g_CurrentRoom->width, h = (float)g_CurrentRoom->height;
    // The wrap distance is the room size plus the margin on both sides. With width 640 and margin
    // 16, x -20 becomes -20 + 640 + 32 = 652, which is not past 656 and so is not sent back by the
    // next test. An x of exactly -16 stays.
    if (hor) {
        float x = self->i_x;
        if (x < -m) x = x + w + 2 * m;
        if (x > w + m) x = x - w - 2 * m;
        self->SetPosition(x, self->i_y);
    }
    if (vert) {
        float y = self->i_y;
        if (y < -m) y = y + h + 2 * m;
        if (y > h + m) y = y - h - 2 * m;
        // i_x is read again here, after the horizontal wrap has stored its result, so wrapping
        // both ways keeps both changes.
        self->SetPosition(self->i_x, y);
    }
}

void F_PlaceFree(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    Boolean(r, Command_PlaceFree(self, F(a, 0), F(a, 1)));
}
void F_PlaceEmpty(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    // The argument count picks the form: a third argument is the target to test for, and without
    // one the command runs with target -3. A test result of -1 means nothing was met, so it
    // answers true here and false in F_PlaceMeeting.
    if (argc >= 3) Boolean(r, Instance_PlaceTest(self, &a[2], F(a, 0), F(a, 1)) == -1);
    else Boolean(r, Command_PlaceEmpty(self, -3, F(a, 0), F(a, 1)));
}

// A real -1 or -2 names self or other: replaced in the argument itself.
void ResolveSelfOther(RValue* v, CInstance* self, CInstance* other) {
    // A reference or any other kind passes through unchanged, since only a real is compared with
    // -1 and -2.
    if (v->Kind() != VALUE_REAL) return;
    // Self or other may be a struct or the global object, which have no
    // instance id: the value then stays -1 or -2 and names no instance.
    if (v->val == -1 && IsInstanceObject(self)) RValue_InitReal(v, self->i_id);
    else if (v->val == -2 && IsInstanceObject(other)) RValue_InitReal(v, other->i_id);
}

void F_PlaceMeeting(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 3);
    RValue* a = padded.args;
    ResolveSelfOther(&a[2], self, other);
    Boolean(r, Instance_PlaceTest(self, &a[2], F(a, 0), F(a, 1)) != -1);
}

void F_PlaceSnapped(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    if (!IsInstanceObject(self)) {
        Boolean(r, false);
        return;
    }
    const double hs = Arg_GetReal(a, 0), vs = Arg_GetReal(a, 1);
    bool ok = true;
    // Measures how far the position lies from the nearest multiple and allows less than 0.001 for
    // float error. With a snap of 32, x 64.0005 passes, while x 48 is 16 away and fails. A snap of
    // zero or less skips its axis, so two such snaps answer true.
    if (hs > 0 && std::fabs(self->i_x - std::lrint(self->i_x / hs) * hs) >= 0.001) ok = false;
    if (vs > 0 && std::fabs(self->i_y - std::lrint(self->i_y / vs) * vs) >= 0.001) ok = false;
    Boolean(r, ok);
}

void F_MotionSet(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    if (!IsInstanceObject(self)) return;
    self->SetDirection(F(a, 0));
    self->SetSpeed(F(a, 1));
}
void F_MotionAdd(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    if (!IsInstanceObject(self)) return;
    self->AddMotion(F(a, 0), F(a, 1));
}

void F_DistanceToPoint(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    if (!IsInstanceObject(self)) {
        RValue_InitReal(&r, 0);
        return;
    }
    RefreshBox(self);
    const double x = Arg_GetReal(a, 0), y = Arg_GetReal(a, 1);
    const float* b = self->i_bbox;
    // Each axis gives the gap to the nearer edge, or 0 between the edges, so a point inside the
    // box is at distance 0. For a box from 10 to 20 on both axes, the point (23, 6) gives gaps 3
    // and -4 and distance 5.
    const double dx = x < b[0] ? x - b[0] : x > b[2] ? x - b[2] : 0;
    const double dy = y < b[1] ? y - b[1] : y > b[3] ? y - b[3] : 0;
    RValue_InitReal(&r, std::sqrt(dx * dx + dy * dy));
}

void F_DistanceToObject(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 1);
    RValue* a = padded.args;
    // This start value is also the answer when no instance qualifies or self is not an instance.
    double best = 1000000;
    if (IsInstanceObject(self)) {
        InstanceIterator it;
        InstanceIterator::Begin(&it, Arg_GetInt32(a, 0), self, other, false);
        for (CInstance* o; (o = InstanceIterator::CurrentInstance(&it)); InstanceIterator::Next(&it)) {
            if (o == self || o->IsSkipped()) continue;
            RefreshBox(self);
            RefreshBox(o);
            const float *S = self->i_bbox, *O = o->i_bbox;
            // The gap between two boxes on one axis, 0 where they overlap: a right edge at 20 and
            // another box's left edge at 30 give 10. Its sign does not matter, as it is squared
            // below.
            const float dx = S[2] < O[0] ? O[0] - S[2] : O[2] < S[0] ? O[2] - S[0] : 0;
            const float dy = S[3] < O[1] ? O[1] - S[3] : O[3] < S[1] ? O[3] - S[1] : 0;
            const float d = std::sqrt(dx * dx + dy * dy);
            if (d <= best) best = d;
        }
    }
    RValue_InitReal(&r, best);
}

// Lets a script pass undefined to keep a default while still setting a later argument.
bool Given(RValue* a, int32_t argc, int32_t i) { return i < argc && a[i].Kind() != VALUE_UNDEFINED; }

// Works on the raw arguments because the number really given decides which options are read. Past
// the self check the result is an array on every return, empty if nothing was hit, so callers can
// read its length without a test.
void F_MoveAndCollide(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* a) {
    if (!IsInstanceObject(self)) {
        Error_Raise("Error:: move_and_collide::current self is not an instance");
        return;
    }
    ScriptArray* arr = Array_Create();
    RValue_InitArray(&r, arr);
    if (argc < 3) return;
    const float dx = F(a, 0), dy = F(a, 1);
    int32_t iterations = 4;
    float xoff = 0, yoff = 0, maxx = 0, maxy = 0;
    bool limitX = false, limitY = false;
    if (argc >= 4 && Given(a, argc, 3)) iterations = Arg_GetInt32(a, 3);
    // The slide offsets are read as a pair, so with five arguments the fifth is ignored. The
    // limits below need all eight in the same way.
    if (argc >= 6) {
        if (Given(a, argc, 4)) xoff = F(a, 4);
        if (Given(a, argc, 5)) yoff = F(a, 5);
    }
    if (argc >= 8) {
        if (Given(a, argc, 6)) {
            maxx = F(a, 6);
            // A negative limit means no limit, while 0 pins the axis to its starting value.
            limitX = maxx >= 0;
        }
        if (Given(a, argc, 7)) {
            maxy = F(a, 7);
            limitY = maxy >= 0;
        }
    }
    RValue* target = &a[2];
    if (target->Kind() == VALUE_REAL) {
        if (target->val == -4) return;
        ResolveSelfOther(target, self, other);
    }
    auto addHit = [&](int64_t payload) {
        // One instance can block many candidates, so a payload already in the array is not added
        // again. The array keeps the order of first contact.
        for (int32_t i = 0; i < arr->length; ++i)
            if (arr->items[i].Kind() == VALUE_REF && arr->items[i].v64 == payload) return;
        const int32_t n = arr->length;
        if (!Array_SetLength(arr, n + 1)) return;
        RValue v;
        v.v64 = payload;
        v.flags = 0;
        v.kind = VALUE_REF;
        arr->items[n] = v;
    };
    // An instance that already overlaps the target does not move, and the overlap is not reported.
    if (Instance_PlaceTest(self, target, self->i_x, self->i_y) != -1) return;
    const double eps = g_MathEpsilon;
    if (std::fabs(dx) < eps && std::fabs(dy) < eps) return;
    const bool slide = !(xoff == 0 && yoff == 0);
    float sx = 0, sy = 0;
    if (slide) {
        const float l = std::sqrt(xoff * xoff + yoff * yoff);
        sx = xoff / l;
        sy = yoff / l;
    }
    const float len = std::sqrt(dx * dx + dy * dy);
    // Guards the divisions below. A NaN distance passes the epsilon test above, since comparisons
    // with NaN are false, and is stopped here.
    if (iterations <= 0 || !std::isfinite(len)) return;
    const float ux = dx / len, uy = dy / len, step = len / (float)iterations;
    float remaining = len;
    const float x0 = self->i_x, y0 = self->i_y;
    // Limits count from the position at the start of the call, not from the current step, so they
    // bound the whole movement. A clamped candidate that is free still uses up its full share of
    // the distance.
    auto clamp = [&](float& x, float& y) {
        if (limitX) x = std::fmin(std::fmax(x, x0 - maxx), x0 + maxx);
        if (limitY) y = std::fmin(std::fmax(y, y0 - maxy), y0 + maxy);
    };
    // A free candidate is taken; a hit there joins the result.
    auto tryAt = [&](float x, float y) {
        clamp(x, y);
        const int64_t hit = Instance_PlaceTest(self, target, x, y);
        if (hit == -1) {
            self->SetPosition(x, y);
            return true;
        }
        addHit(hit);
        return false;
    };
    for (int32_t i = 0; i < iterations; ++i) {
        float A = step;
        if (step > remaining) {
            if (remaining <= 0) return;
            A = remaining;
        }
        const float x = self->i_x, y = self->i_y;
        if (tryAt(x + ux * A, y + uy * A)) {
            remaining -= A;
            continue;
        }
        // Fewer sideways tries are made as iterations are used up: of 4, the first may try j up to
        // 4 and the last only 1.
        const int32_t n = iterations - i;
        // The factor is 1 over the square root of 2, so a first sideways try is as long as a
        // straight step. With A 4 and direction (1, 0), j = 1 tries offsets (2.83, -2.83) and then
        // (2.83, 2.83), each of length 4; j = 2 leans further, to (2.83, -5.66).
        const float k = 0.70710677f * A;
        bool moved = false;
        for (int32_t j = 1; j <= n && !moved; ++j) {
            if (!slide) {
                // The second side is tried only when the first is blocked, and the first side's
                // hit stays in the result.
                if (tryAt(x + k * (ux + j * uy), y + k * (uy - j * ux)) ||
                    tryAt(x + k * (ux - j * uy), y + k * (uy + j * ux))) {
                    moved = true;
                    // A wider slide costs more: with a distance of 8 in 4 steps, a slide at j = 3
                    // uses 3 * 2 = 6 and leaves 2. The total may fall below zero, which ends the
                    // walk at the next step.
                    remaining -= A * (float)j;
                }
            } else if (tryAt(x + k * (ux + j * sx), y + k * (uy + j * sy))) {
                moved = true;
                remaining -= A * (float)j;
            }
        }
        if (!moved) return;
    }
}

const BuiltinImpl kFunctionMotionImpls[] = {
    {"move_random", F_MoveRandom},
    {"move_snap", F_MoveSnap},
    {"move_towards_point", F_MoveTowardsPoint},
    {"move_contact_solid", F_MoveContactSolid},
    {"move_contact_all", F_MoveContactAll},
    {"move_outside_solid", F_MoveOutsideSolid},
    {"move_outside_all", F_MoveOutsideAll},
    {"move_bounce_solid", F_MoveBounceSolid},
    {"move_bounce_all", F_MoveBounceAll},
    {"move_wrap", F_MoveWrap},
    {"move_and_collide", F_MoveAndCollide},
    {"place_free", F_PlaceFree},
    {"place_empty", F_PlaceEmpty},
    {"place_meeting", F_PlaceMeeting},
    {"place_snapped", F_PlaceSnapped},
    {"motion_set", F_MotionSet},
    {"motion_add", F_MotionAdd},
    {"distance_to_point", F_DistanceToPoint},
    {"distance_to_object", F_DistanceToObject},
};

}  // namespace

// The one function here visible to other units; the handlers have internal linkage and are reached
// through the table.
void Motion_ProvideBuiltins() { Builtin_Provide(kFunctionMotionImpls); }
