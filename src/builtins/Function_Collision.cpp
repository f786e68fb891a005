// Collision-query builtins: the shape queries and their list forms, instance
// position and place, the position commands and the pure geometry tests.
#include "builtins/Function_Collision.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/ScriptArray.h"
#include "data/DS_List.h"
#include "sprite/Collision_Query.h"
#include "instance/Instance.h"
#include "game/Run_Main.h"

// Answers collision, position and geometry queries from scripts. A shape handler pads its
// arguments, packs the shape into a small float array and passes it to RunSingle or RunList with a
// Query, which pairs an instance test with a tilemap test. Both walk the target through
// ForEachTarget, which separates tilemap references from int32 targets; the single form stops at
// the first hit, while the list form gathers hits and lets FillList write them out. Tilemap tests
// go through the hooks held here. The geometry tests at the end use only their numeric arguments.
TilemapCollisionHooks g_TilemapCollision;

// A hook that is not set counts as no hit, here and in the four wrappers below, so queries naming
// a tilemap still work when no tilemap code has registered.
bool Tilemap_PointPlace(const RValue* ref, float x, float y) {
    return g_TilemapCollision.pointPlace && g_TilemapCollision.pointPlace(ref, x, y);
}
bool Tilemap_CollisionRect(const RValue* ref, bool prec, float x1, float y1, float x2, float y2) {
    return g_TilemapCollision.collisionRect && g_TilemapCollision.collisionRect(ref, prec, x1, y1, x2, y2);
}
bool Tilemap_CollisionEllipse(const RValue* ref, bool prec, float x1, float y1, float x2, float y2) {
    return g_TilemapCollision.collisionEllipse && g_TilemapCollision.collisionEllipse(ref, prec, x1, y1, x2, y2);
}
bool Tilemap_CollisionLine(const RValue* ref, bool prec, float x1, float y1, float x2, float y2) {
    return g_TilemapCollision.collisionLine && g_TilemapCollision.collisionLine(ref, prec, x1, y1, x2, y2);
}
bool Tilemap_InstancePlace(CInstance* inst, const RValue* ref, bool prec, float x, float y) {
    return g_TilemapCollision.instancePlace && g_TilemapCollision.instancePlace(inst, ref, prec, x, y);
}

namespace {

constexpr int32_t kTilemapRef = 0x1000004;
// The name shown in handle errors by the ellipse and circle queries and by Instance_PlaceTest.
constexpr const char* kCollisionTestName = "Collision test";

bool IsTilemap(const RValue* v) { return v->Kind() == VALUE_REF && RValue_RefType(v) == kTilemapRef; }

// The int32 target of a non-tilemap value; a foreign reference raises the
// builtin's handle error first.
int32_t TargetOf(const RValue* v, const char* name) {
    // Object and instance references are both reduced to their index, so from here on the number
    // alone has to tell the two apart.
    if (v->Kind() == VALUE_REF) {
        const int32_t type = RValue_RefType(v);
        if (type != REFTYPE_OBJECT && type != REFTYPE_INSTANCE)
            Error_Raise("%s being called with handle that isn't a tilemap, instance or object %d\n", name, type);
        return RValue_RefIndex(v);
    }
    return Arg_GetInt32(v, 0);
}

// Calls f(tilemapRef or null, int32 target) for the value, or for each
// element of an array in order; f answers true to stop. Answers whether f
// stopped.
template <class F>
bool ForEachTarget(const RValue* v, const char* name, F&& f) {
    if (v->Kind() == VALUE_ARRAY) {
        ScriptArray* a = v->pArray;
        // The null check in the loop condition makes an array value without an array behind it
        // visit nothing and answer false. Only one level is unpacked: an array inside the array
        // goes to TargetOf like any other value.
        for (int32_t i = 0; a && i < a->length; ++i) {
            const RValue* e = &a->items[i];
            if (IsTilemap(e) ? f(e, 0) : f(nullptr, TargetOf(e, name))) return true;
        }
        return false;
    }
    return IsTilemap(v) ? f(v, 0) : f(nullptr, TargetOf(v, name));
}

// A null instance becomes an instance reference with index -1.
void SetInstanceRef(RValue& r, const CInstance* inst) { RValue_InitRef(&r, REFTYPE_INSTANCE, inst ? inst->i_id : -1); }

// One hit of a list form: an instance or a tilemap reference.
struct Hit {
    // Set for an instance hit. It is null for a tilemap hit, whose reference is then held in the
    // second field.
    CInstance* inst;
    RValue tilemap;
};

// Moves the hits into the script list, nearest to (px, py) first when
// ordered (an unstable sort: equal distances come in any order).
void FillList(std::vector<Hit>& hits, void* list, bool ordered, float px, float py) {
    auto valueOf = [](const Hit& h) {
        RValue v;
        // An instance takes precedence; the stored value is used only when it really is a
        // reference.
        if (h.inst || h.tilemap.Kind() != VALUE_REF) SetInstanceRef(v, h.inst);
        else v = h.tilemap;
        return v;
    };
    if (ordered) {
        struct Entry {
            RValue value;
            float key;
        };
        std::vector<Entry> e;
        e.reserve(hits.size());
        for (const Hit& h : hits) {
            // An element with no known position, such as a tilemap when the position hook is
            // missing or fails, keeps key 0 and sorts to the front.
            float x = 0, y = 0, key = 0;
            if (h.inst) {
                x = h.inst->i_x;
                y = h.inst->i_y;
                // The squared distance gives the same order as the distance and needs no square
                // root. An instance at (13, 14) seen from (10, 10) gets 9 + 16 = 25.
                key = (x - px) * (x - px) + (y - py) * (y - py);
            } else if (g_TilemapCollision.elementPosition && g_TilemapCollision.elementPosition(&h.tilemap, &x, &y)) {
                key = (x - px) * (x - px) + (y - py) * (y - py);
            }
            e.push_back(Entry{valueOf(h), key});
        }
        std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.key - b.key < 0; });
        for (const Entry& x : e) g_ScriptLists.add(list, &x.value);
        return;
    }
    // Without ordering the hits keep the order in which they were found: target by target, and
    // within a target as the core listed them.
    for (const Hit& h : hits) {
        const RValue v = valueOf(h);
        g_ScriptLists.add(list, &v);
    }
}

// A shape query: instance core and tilemap test for one target.
struct Query {
    // Appears in the error that TargetOf raises for a foreign handle.
    const char* name;
    // Instance side: first hit or, with a list, every hit into it.
    CInstance* (*core)(CInstance* self, int32_t target, bool prec, bool notme, CollisionHitList* list,
                       const float* shape);
    // Reads the same shape array as the instance side: two floats for a point, four for a
    // rectangle, ellipse or line. Both functions of a query must agree on that layout.
    bool (*tile)(const RValue* ref, bool prec, const float* shape);
};

void RunSingle(RValue& result, const Query& q, CInstance* self, const RValue* target, bool prec, bool notme,
               const float* shape) {
    // The answer when nothing is hit. With an array of targets the first element that hits
    // decides, not the nearest hit.
    RValue_InitReal(&result, -4);
    ForEachTarget(target, q.name, [&](const RValue* tile, int32_t t) {
        if (tile) {
            if (!q.tile(tile, prec, shape)) return false;
            // The script gets back the very reference it passed in, not the cell that was hit.
            result = *tile;
            return true;
        }
        // A null list asks the core for its first hit only.
        CInstance* hit = q.core(self, t, prec, notme, nullptr, shape);
        if (!hit) return false;
        SetInstanceRef(result, hit);
        return true;
    });
}

void RunList(RValue& result, const Query& q, CInstance* self, const RValue* target, bool prec, bool notme,
             int32_t listIndex, bool ordered, float px, float py, const float* shape) {
    // Without a list to fill nothing is tested, and the function returns before writing result.
    void* list = g_ScriptLists.find ? g_ScriptLists.find(listIndex) : nullptr;
    if (!list) return;
    std::vector<Hit> hits;
    CollisionHitList found;
    ForEachTarget(target, q.name, [&](const RValue* tile, int32_t t) {
        if (tile) {
            if (q.tile(tile, prec, shape)) hits.push_back(Hit{nullptr, *tile});
            return false;
        }
        // The buffer is reused for each target, so it must be emptied or earlier hits would be
        // entered again. Hits are not compared across targets: an instance that matches two
        // elements of a target array is listed twice.
        found.clear();
        q.core(self, t, prec, notme, &found, shape);
        for (CInstance* i : found) hits.push_back(Hit{i, RValue{}});
        // Answering false on each call keeps the walk going, so all targets are visited.
        return false;
    });
    FillList(hits, list, ordered, px, py);
    // The count covers instances and tilemaps together and equals the number of values offered to
    // the list by this call.
    RValue_InitReal(&result, (double)hits.size());
}

// The tilemap side drops the precision flag, since its point test has no parameter for it.
const Query kPoint = {
    "collision_point",
    [](CInstance* s, int32_t t, bool p, bool n, CollisionHitList* l, const float* v) {
        return Command_CollisionPoint(s, t, p, n, l, v[0], v[1]);
    },
    [](const RValue* r, bool, const float* v) { return Tilemap_PointPlace(r, v[0], v[1]); }};
const Query kRect = {
    "collision_rectangle",
    [](CInstance* s, int32_t t, bool p, bool n, CollisionHitList* l, const float* v) {
        return Command_CollisionRectangle(s, t, p, n, l, v[0], v[1], v[2], v[3]);
    },
    [](const RValue* r, bool p, const float* v) { return Tilemap_CollisionRect(r, p, v[0], v[1], v[2], v[3]); }};
// The four floats are the corners of the box around the ellipse. The circle builtins use this
// query too, with a square box.
const Query kEllipse = {
    kCollisionTestName,
    [](CInstance* s, int32_t t, bool p, bool n, CollisionHitList* l, const float* v) {
        return Command_CollisionEllipse(s, t, p, n, l, v[0], v[1], v[2], v[3]);
    },
    [](const RValue* r, bool p, const float* v) { return Tilemap_CollisionEllipse(r, p, v[0], v[1], v[2], v[3]); }};
const Query kLine = {
    "collision_line",
    [](CInstance* s, int32_t t, bool p, bool n, CollisionHitList* l, const float* v) {
        return Command_CollisionLine(s, t, p, n, l, v[0], v[1], v[2], v[3]);
    },
    [](const RValue* r, bool p, const float* v) { return Tilemap_CollisionLine(r, p, v[0], v[1], v[2], v[3]); }};
// The core takes only the target and the point, so self and the two flags that the handlers pass
// have no effect on this query.
const Query kPosition = {
    "instance_position",
    [](CInstance*, int32_t t, bool, bool, CollisionHitList* l, const float* v) {
        return Command_InstancePosition(t, l, v[0], v[1]);
    },
    [](const RValue* r, bool, const float* v) { return Tilemap_PointPlace(r, v[0], v[1]); }};

// Works on a copy, so the shared constant keeps its own name. The list handlers pass the temporary
// straight to RunList, where it lives until that call has returned.
Query Named(const Query& q, const char* name) {
    Query n = q;
    n.name = name;
    return n;
}

float F(RValue* a, int32_t i) { return Arg_GetFloat(a, i); }
bool B(RValue* a, int32_t i) { return Arg_GetBool(a, i); }

void F_CollisionPoint(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    // The number given here is how many slots the handler reads, a[0] to a[4], so that a call with
    // fewer arguments can still be read. Raise it together with any new argument.
    PaddedArgs padded(given, argc, 5);
    RValue* a = padded.args;
    const float s[2] = {F(a, 0), F(a, 1)};
    RunSingle(r, kPoint, self, &a[2], B(a, 3), B(a, 4), s);
}
void F_CollisionPointList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 7);
    RValue* a = padded.args;
    const float s[2] = {F(a, 0), F(a, 1)};
    RunList(r, Named(kPoint, "collision_point_list"), self, &a[2], B(a, 3), B(a, 4), Arg_GetInt32(a, 5), B(a, 6),
            s[0], s[1], s);
}
void F_CollisionRectangle(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 7);
    RValue* a = padded.args;
    const float s[4] = {F(a, 0), F(a, 1), F(a, 2), F(a, 3)};
    RunSingle(r, kRect, self, &a[4], B(a, 5), B(a, 6), s);
}
void F_CollisionRectangleList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 9);
    RValue* a = padded.args;
    const float s[4] = {F(a, 0), F(a, 1), F(a, 2), F(a, 3)};
    // Ordered hits are measured from the centre of the rectangle: corners (0, 0) and (10, 20) give
    // (5, 10).
    RunList(r, Named(kRect, "collision_rectangle_list"), self, &a[4], B(a, 5), B(a, 6), Arg_GetInt32(a, 7), B(a, 8),
            (s[0] + s[2]) / 2, (s[1] + s[3]) / 2, s);
}
void F_CollisionEllipse(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 7);
    RValue* a = padded.args;
    const float s[4] = {F(a, 0), F(a, 1), F(a, 2), F(a, 3)};
    RunSingle(r, kEllipse, self, &a[4], B(a, 5), B(a, 6), s);
}
void F_CollisionEllipseList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 9);
    RValue* a = padded.args;
    const float s[4] = {F(a, 0), F(a, 1), F(a, 2), F(a, 3)};
    RunList(r, kEllipse, self, &a[4], B(a, 5), B(a, 6), Arg_GetInt32(a, 7), B(a, 8), (s[0] + s[2]) / 2,
            (s[1] + s[3]) / 2, s);
}
void F_CollisionCircle(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 6);
    RValue* a = padded.args;
    const float x = F(a, 0), y = F(a, 1), rad = F(a, 2);
    // The circle is passed on as its bounding box: centre (50, 40) with radius 10 becomes 40, 30,
    // 60, 50.
    const float s[4] = {x - rad, y - rad, x + rad, y + rad};
    RunSingle(r, kEllipse, self, &a[3], B(a, 4), B(a, 5), s);
}
void F_CollisionCircleList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 8);
    RValue* a = padded.args;
    const float x = F(a, 0), y = F(a, 1), rad = F(a, 2);
    const float s[4] = {x - rad, y - rad, x + rad, y + rad};
    RunList(r, kEllipse, self, &a[3], B(a, 4), B(a, 5), Arg_GetInt32(a, 6), B(a, 7), x, y, s);
}
void F_CollisionLine(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 7);
    RValue* a = padded.args;
    const float s[4] = {F(a, 0), F(a, 1), F(a, 2), F(a, 3)};
    RunSingle(r, kLine, self, &a[4], B(a, 5), B(a, 6), s);
}
void F_CollisionLineList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 9);
    RValue* a = padded.args;
    const float s[4] = {F(a, 0), F(a, 1), F(a, 2), F(a, 3)};
    // For a line, ordered hits are measured from its first point rather than its middle, so they
    // come out from start towards end.
    RunList(r, Named(kLine, "collision_line_list"), self, &a[4], B(a, 5), B(a, 6), Arg_GetInt32(a, 7), B(a, 8), s[0],
            s[1], s);
}
void F_InstancePosition(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 3);
    RValue* a = padded.args;
    const float s[2] = {F(a, 0), F(a, 1)};
    RunSingle(r, kPosition, self, &a[2], true, false, s);
}
void F_InstancePositionList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 5);
    RValue* a = padded.args;
    const float s[2] = {F(a, 0), F(a, 1)};
    RunList(r, Named(kPosition, "instance_position_list"), self, &a[2], true, false, Arg_GetInt32(a, 3), B(a, 4),
            s[0], s[1], s);
}

void F_InstancePlace(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 3);
    RValue* a = padded.args;
    const int64_t hit = Instance_PlaceTest(self, &a[2], F(a, 0), F(a, 1));
    if (hit == -1) {
        RValue_InitReal(&r, -4);
        return;
    }
    // The test returns the raw 64 bits of a reference. Writing them back with kind VALUE_REF
    // restores an instance or a tilemap reference alike, without decoding which it is.
    r.v64 = hit;
    r.flags = 0;
    r.kind = VALUE_REF;
}
void F_InstancePlaceList(RValue& r, CInstance* self, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 5);
    RValue* a = padded.args;
    const float x = F(a, 0), y = F(a, 1);
    // RunList does not fit here: the tilemap test needs self, which a query's tile function does
    // not receive. The tile member is therefore null, and the loop below calls
    // Tilemap_InstancePlace itself.
    const Query q = {"instance_place_list",
                     [](CInstance* s, int32_t t, bool, bool, CollisionHitList* l, const float* v) {
                         return Command_InstancePlace(s, t, l, v[0], v[1]);
                     },
                     nullptr};
    void* list = g_ScriptLists.find ? g_ScriptLists.find(Arg_GetInt32(a, 3)) : nullptr;
    if (!list) return;
    std::vector<Hit> hits;
    CollisionHitList found;
    const float s[2] = {x, y};
    ForEachTarget(&a[2], q.name, [&](const RValue* tile, int32_t t) {
        if (tile) {
            if (Tilemap_InstancePlace(self, tile, true, x, y)) hits.push_back(Hit{nullptr, *tile});
            return false;
        }
        found.clear();
        q.core(self, t, true, false, &found, s);
        for (CInstance* i : found) hits.push_back(Hit{i, RValue{}});
        return false;
    });
    FillList(hits, list, B(a, 4), x, y);
    RValue_InitReal(&r, (double)hits.size());
}

// position_meeting's -1 and -2: self and other when they are instances (a
// struct or the global object has no id and names none).
int32_t SelfOther(int32_t t, CInstance* self, CInstance* other) {
    // When self is not an instance, -1 is passed on unchanged; the same goes for -2 and other.
    if (t == -1 && IsInstanceObject(self)) return self->i_id;
    if (t == -2 && IsInstanceObject(other)) return other->i_id;
    return t;
}

void F_PositionMeeting(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 3);
    RValue* a = padded.args;
    const float x = F(a, 0), y = F(a, 1);
    // One hit is enough for the answer, so the walk ends at the first target that is met.
    const bool hit = ForEachTarget(&a[2], "position_meeting", [&](const RValue* tile, int32_t t) {
        if (tile) return Tilemap_PointPlace(tile, x, y);
        // -2 has to be turned into an id here, because the query receives self but not other.
        return Command_CollisionPoint(self, SelfOther(t, self, other), true, false, nullptr, x, y) != nullptr;
    });
    RValue_InitReal(&r, hit ? 1 : 0);
}
void F_PositionEmpty(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    // The position is empty when the query finds no instance. Tilemaps are not asked.
    RValue_InitReal(&r, Command_InstancePosition(-3, nullptr, F(a, 0), F(a, 1)) ? 0 : 1);
}
void F_PositionDestroy(RValue&, CInstance*, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 2);
    RValue* a = padded.args;
    Command_DestroyAtPosition(F(a, 0), F(a, 1));
}
void F_PositionChange(RValue&, CInstance*, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 4);
    RValue* a = padded.args;
    // The script passes the position first, but the command takes it last.
    Command_ChangeAtPosition(Arg_GetInt32(a, 2), B(a, 3), F(a, 0), F(a, 1));
}

// Geometry.
// Barycentric test based at (x1, y1), in double precision so that points on
// the far edge P2P3 come out on it (single precision rounds some inside).
bool InTriangle(double px, double py, double x1, double y1, double x2, double y2, double x3, double y3) {
    // The vectors run from the first corner: a to the third corner, b to the second and c to the
    // tested point.
    const double ax = x3 - x1, ay = y3 - y1, bx = x2 - x1, by = y2 - y1, cx = px - x1, cy = py - y1;
    const double aa = ax * ax + ay * ay, ab = ax * bx + ay * by, ac = ax * cx + ay * cy, bb = bx * bx + by * by,
                 bc = bx * cx + by * cy;
    // A triangle without area makes the divisor 0. Where the numerators are 0 as well, u and v
    // become NaN, each comparison below fails and the point counts as outside.
    const double k = 1.0 / (aa * bb - ab * ab);
    const double u = (bb * ac - ab * bc) * k, v = (aa * bc - ab * ac) * k;
    // The edges that meet at the first corner belong to the triangle, the far edge does not. For
    // (0, 0), (4, 0), (0, 4) the point (1, 1) gives u = v = 0.25 and is inside, while (2, 2) gives
    // a sum of 1 and is outside.
    return u >= 0 && v >= 0 && u + v < 1;
}

void F_PointInRectangle(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 6);
    RValue* a = padded.args;
    const float px = F(a, 0), py = F(a, 1);
    // All four edges count as inside. The corners are not sorted, so a rectangle given with its
    // right edge first contains no point.
    RValue_InitReal(&r, (F(a, 2) <= px && px <= F(a, 4) && F(a, 3) <= py && py <= F(a, 5)) ? 1 : 0);
}
void F_PointInTriangle(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 8);
    RValue* a = padded.args;
    RValue_InitReal(&r, InTriangle(F(a, 0), F(a, 1), F(a, 2), F(a, 3), F(a, 4), F(a, 5), F(a, 6), F(a, 7)) ? 1 : 0);
}
void F_PointInCircle(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 5);
    RValue* a = padded.args;
    const float dx = F(a, 0) - F(a, 2), dy = F(a, 1) - F(a, 3);
    // The rim belongs to the circle: a point 3 across and 4 down from the centre is inside for
    // radius 5.
    RValue_InitReal(&r, F(a, 4) >= std::sqrt(dx * dx + dy * dy) ? 1 : 0);
}
void F_RectangleInRectangle(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 8);
    RValue* a = padded.args;
    // Both rectangles are sorted first, so their corners may be given in any order.
    const float sx1 = std::min(F(a, 0), F(a, 2)), sx2 = std::max(F(a, 0), F(a, 2));
    const float sy1 = std::min(F(a, 1), F(a, 3)), sy2 = std::max(F(a, 1), F(a, 3));
    const float dx1 = std::min(F(a, 4), F(a, 6)), dx2 = std::max(F(a, 4), F(a, 6));
    const float dy1 = std::min(F(a, 5), F(a, 7)), dy2 = std::max(F(a, 5), F(a, 7));
    // Partial overlap is the answer unless a test below says otherwise: 1 when the first rectangle
    // lies wholly in the second, 0 when they are apart. Edges that just touch still overlap, and a
    // first rectangle that encloses the second also gives 2.
    double out = 2;
    if (sx1 >= dx1 && sx2 <= dx2 && sy1 >= dy1 && sy2 <= dy2) out = 1;
    else if (sx2 < dx1 || sx1 > dx2 || sy2 < dy1 || sy1 > dy2) out = 0;
    RValue_InitReal(&r, out);
}
void F_RectangleInTriangle(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 10);
    RValue* a = padded.args;
    const float sx1 = F(a, 0), sy1 = F(a, 1), sx2 = F(a, 2), sy2 = F(a, 3);
    const float tx[3] = {F(a, 4), F(a, 6), F(a, 8)}, ty[3] = {F(a, 5), F(a, 7), F(a, 9)};
    // The four corners of the rectangle, as parallel x and y arrays.
    const float cx[4] = {sx1, sx2, sx1, sx2}, cy[4] = {sy1, sy1, sy2, sy2};
    int inside = 0;
    for (int i = 0; i < 4; ++i) inside += InTriangle(cx[i], cy[i], tx[0], ty[0], tx[1], ty[1], tx[2], ty[2]);
    // A triangle is convex, so four corners inside mean the whole rectangle is inside. One to
    // three corners prove a partial overlap and save the axis test.
    if (inside == 4 || inside > 0) {
        RValue_InitReal(&r, inside == 4 ? 1 : 2);
        return;
    }
    // With no corner inside, the shapes can still cross, or the triangle can lie within the
    // rectangle. Two convex shapes are apart exactly when some edge normal separates them, so the
    // two box axes and the three triangle normals are enough.
    const float axes[5][2] = {{0, 1},
                              {1, 0},
                              {-(ty[1] - ty[0]), tx[1] - tx[0]},
                              {-(ty[2] - ty[1]), tx[2] - tx[1]},
                              {-(ty[0] - ty[2]), tx[0] - tx[2]}};
    for (const auto& ax : axes) {
        // Both shapes are projected on the axis and reduced to a range. The axes need no unit
        // length, because both ranges are scaled alike.
        float tmin = tx[0] * ax[0] + ty[0] * ax[1], tmax = tmin;
        for (int i = 1; i < 3; ++i) {
            const float p = tx[i] * ax[0] + ty[i] * ax[1];
            tmin = std::min(tmin, p);
            tmax = std::max(tmax, p);
        }
        float rmin = cx[0] * ax[0] + cy[0] * ax[1], rmax = rmin;
        for (int i = 1; i < 4; ++i) {
            const float p = cx[i] * ax[0] + cy[i] * ax[1];
            rmin = std::min(rmin, p);
            rmax = std::max(rmax, p);
        }
        // One gap proves the shapes apart. Touching counts as a gap, so tmax = 5 against rmin = 5
        // answers 0; rectangle_in_rectangle treats a shared edge as overlap.
        if (tmax <= rmin || tmin >= rmax) {
            RValue_InitReal(&r, 0);
            return;
        }
    }
    RValue_InitReal(&r, 2);
}
void F_RectangleInCircle(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* given) {
    PaddedArgs padded(given, argc, 7);
    RValue* a = padded.args;
    const float sx1 = F(a, 0), sy1 = F(a, 1), sx2 = F(a, 2), sy2 = F(a, 3), cx = F(a, 4), cy = F(a, 5), rad = F(a, 6);
    // Clamping the centre to the rectangle gives its nearest point, which needs the smaller corner
    // to be passed first. For the rectangle (0, 0) to (10, 10) and centre (13, 14) that is (10,
    // 10), so dx = -3, dy = -4 and the squared distance is 25: any radius from 0 up to just under
    // 5 answers 0.
    const float dx = std::min(sx2, std::max(sx1, cx)) - cx, dy = std::min(sy2, std::max(sy1, cy)) - cy;
    const float rr = rad * rad;
    if (rr < dx * dx + dy * dy) {
        RValue_InitReal(&r, 0);
        return;
    }
    auto d2 = [&](float x, float y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy); };
    // A circle is convex, so the rectangle lies wholly inside when its four corners do; a corner
    // exactly on the rim counts as inside.
    const bool all = d2(sx1, sy1) <= rr && d2(sx2, sy1) <= rr && d2(sx1, sy2) <= rr && d2(sx2, sy2) <= rr;
    RValue_InitReal(&r, all ? 1 : 2);
}

const BuiltinImpl kFunctionCollisionImpls[] = {
    {"collision_point", F_CollisionPoint},
    {"collision_point_list", F_CollisionPointList},
    {"collision_rectangle", F_CollisionRectangle},
    {"collision_rectangle_list", F_CollisionRectangleList},
    {"collision_circle", F_CollisionCircle},
    {"collision_circle_list", F_CollisionCircleList},
    {"collision_ellipse", F_CollisionEllipse},
    {"collision_ellipse_list", F_CollisionEllipseList},
    {"collision_line", F_CollisionLine},
    {"collision_line_list", F_CollisionLineList},
    {"point_in_rectangle", F_PointInRectangle},
    {"point_in_triangle", F_PointInTriangle},
    {"point_in_circle", F_PointInCircle},
    {"rectangle_in_rectangle", F_RectangleInRectangle},
    {"rectangle_in_triangle", F_RectangleInTriangle},
    {"rectangle_in_circle", F_RectangleInCircle},
    {"instance_position", F_InstancePosition},
    {"instance_position_list", F_InstancePositionList},
    {"instance_place", F_InstancePlace},
    {"instance_place_list", F_InstancePlaceList},
    {"position_empty", F_PositionEmpty},
    {"position_meeting", F_PositionMeeting},
    {"position_destroy", F_PositionDestroy},
    {"position_change", F_PositionChange},
};

}  // namespace

// Tries the targets in order and returns the 64-bit payload of a reference to the first hit, or -1
// when nothing is hit. F_InstancePlace turns that payload back into a script value.
int64_t Instance_PlaceTest(CInstance* self, const RValue* target, float x, float y) {
    int64_t out = -1;
    ForEachTarget(target, kCollisionTestName, [&](const RValue* tile, int32_t t) {
        if (tile) {
            if (!Tilemap_InstancePlace(self, tile, true, x, y)) return false;
            out = tile->v64;
            return true;
        }
        CInstance* hit = Command_InstancePlace(self, t, nullptr, x, y);
        if (!hit) return false;
        // The reference is built only for its payload, so an instance hit is encoded the same way
        // as a tilemap hit.
        RValue v;
        RValue_InitRef(&v, REFTYPE_INSTANCE, hit->i_id);
        out = v.v64;
        return true;
    });
    return out;
}

void Collision_ProvideBuiltins() { Builtin_Provide(kFunctionCollisionImpls); }
