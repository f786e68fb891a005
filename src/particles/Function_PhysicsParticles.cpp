// The soft-body particle builtins of the "Physics.." family: particles,
// groups, the system's settings and the export of particle data into
// buffers.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Error_Raise.h"
#include "core/RValue.h"
#include "data/Buffer_Manager.h"
#include "data/DS_List.h"
#include "core/IBuffer.h"
#include "core/ValueText.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "linux/Graphics_FunctionsM.h"
#include "particles/PhysicsWorld_Class.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

using Result = RValue&;
// Builtins that report a value call this first with a fallback, so an early return leaves that in
// the result, and call it again once the real answer is known.
void Ret(Result r, double v) { RValue_InitReal(&r, v); }

// The world, or the builtin's own "name() ..." message.
CPhysicsWorld* World(const char* name) {
    // Raising the error does not stand in for a return: null still comes back, and callers test it
    // before touching the world. Callers convert their arguments before calling this, so a bad
    // argument is reported ahead of a missing world.
    CPhysicsWorld* w = Physics_CurrentWorld();
    if (!w) Error_Raise("%s() The current room does not have a physics world representation", name);
    return w;
}
// Tests the values together and hands the verdict to Physics_Check with one message for the lot.
// Callers give up when it answers false, before anything in the world has changed.
bool Finite(std::initializer_list<float> vs) {
    bool ok = true;
    for (float v : vs) ok = ok && Physics_Usable(v);
    return Physics_Check(ok, "b2IsValid(value)");
}
uint32_t ColourBytes(int32_t colour, float alpha) {
    // The low byte of the truncated product; a product past the 32-bit range
    // gives the processor's "integer indefinite", whose low byte is 0.
    const float v = alpha * 255.0f;
    // NaN fails both comparisons and so gives 0, and the range test keeps the cast defined. The
    // byte wraps and is not clamped: alpha 1 gives 255, 0.5 gives 127, but 2 gives 510, whose low
    // byte is 254, and -1 gives -255, whose low byte is 1.
    const int32_t i = v > -2147483648.0f && v < 2147483648.0f ? int32_t(v) : 0;
    const uint32_t a = uint32_t(i) & 0xFF;
    // The shift binds before the "or", so alpha lands in bits 24 to 31. Masking the colour first
    // keeps stray high bits of the script's value out of the alpha.
    return (uint32_t(colour) & 0xFFFFFF) | a << 24;
}

void F_PhysicsParticleCreate(Result r, CInstance*, CInstance*, int32_t, RValue* args) {
    // Stays the answer when there is no world or a value is refused below.
    Ret(r, -1);
    const uint32_t flags = Arg_GetUInt32(args, 0);
    const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2), vx = Arg_GetFloat(args, 3),
                vy = Arg_GetFloat(args, 4);
    const int32_t colour = Arg_GetInt32(args, 5);
    const float alpha = Arg_GetFloat(args, 6);
    const int32_t category = Arg_GetInt32(args, 7);
    CPhysicsWorld* w = World("physics_particle_create");
    if (!w) return;
    const float s = w->scale;
    // Positions and velocities are tested after scaling, so a product that leaves the float range
    // is tested as it will be stored. Alpha has no unit and is tested as given.
    if (!Finite({x * s, y * s, vx * s, vy * s, alpha})) return;
    Ret(r, w->particles.Create(flags, b2Vec2(x * s, y * s), b2Vec2(vx * s, vy * s), ColourBytes(colour, alpha), category));
}
void F_PhysicsParticleDelete(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t i = Arg_GetInt32(args, 0);
    if (CPhysicsWorld* w = World("physics_particle_delete")) w->particles.Destroy(i);
}
void F_PhysicsParticleDeleteRegionCircle(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1), rad = Arg_GetFloat(args, 2);
    CPhysicsWorld* w = World("physics_particle_delete_region_circle");
    if (!w || !Finite({x, y, rad})) return;
    b2CircleShape c;
    // The shape is built around its own origin and the transform carries it to the requested
    // place. Radius and position both need the scale, since particles are held in physics units.
    c.m_radius = rad * w->scale;
    w->particles.DestroyInShape(c, b2Transform(b2Vec2(x * w->scale, y * w->scale), b2Rot(0)));
}
void F_PhysicsParticleDeleteRegionBox(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1), hw = Arg_GetFloat(args, 2),
                hh = Arg_GetFloat(args, 3);
    CPhysicsWorld* w = World("physics_particle_delete_region_box");
    if (!w || !Finite({x, y, hw, hh})) return;
    b2PolygonShape b;
    // SetAsBox takes half extents, so arguments of 10 and 20 clear an area 20 wide and 40 high,
    // centred on x, y.
    b.SetAsBox(hw * w->scale, hh * w->scale);
    w->particles.DestroyInShape(b, b2Transform(b2Vec2(x * w->scale, y * w->scale), b2Rot(0)));
}
void F_PhysicsParticleDeleteRegionPoly(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t list = Arg_GetInt32(args, 0);
    CPhysicsWorld* w = World("physics_particle_delete_region_poly");
    if (!w) return;
    CDS_List* l = DS_GetList(list);
    if (!l) return Error_Raise("Data structure with index does not exist.");
    // The list holds x, y pairs. An odd last entry is dropped by the division and points past the
    // eighth are ignored: 7 entries give 3 points, 20 entries give 8.
    const int32_t n = std::min(l->Size() / 2, 8);
    // An empty list, or one with a single value, ends quietly here. One or two points go on to the
    // polygon check below, which has a message for them.
    if (n == 0) return;
    std::vector<b2Vec2> pts;
    for (int32_t i = 0; i < n; ++i)
        pts.emplace_back(float(RValue_ToReal(l->Get(2 * i))) * w->scale, float(RValue_ToReal(l->Get(2 * i + 1))) * w->scale);
    // This has to pass before Set is given the points, because Box2D asserts on a polygon it
    // cannot build.
    if (!Physics_Check(Physics_PolygonUsable(pts.data(), n), "3 <= count && count <= b2_maxPolygonVertices")) return;
    b2PolygonShape p;
    p.Set(pts.data(), n);
    // The points are already world positions, so the transform moves and turns nothing, unlike in
    // the circle and box versions.
    w->particles.DestroyInShape(p, b2Transform(b2Vec2(0, 0), b2Rot(0)));
}
void F_PhysicsParticleSetFlags(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t i = Arg_GetInt32(args, 0);
    const uint32_t flags = Arg_GetUInt32(args, 1);
    CPhysicsWorld* w = World("physics_particle_set_flags");
    // An index outside the current particles is ignored without an error. The flag word is
    // replaced as a whole; bits the caller wants kept must be passed in again.
    if (w && i >= 0 && i < w->particles.Count()) w->particles.flags[size_t(i)] = flags;
}
void F_PhysicsParticleSetCategoryFlags(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t category = Arg_GetInt32(args, 0);
    const uint32_t flags = Arg_GetUInt32(args, 1);
    CPhysicsWorld* w = World("physics_particle_set_category_flags");
    if (!w) return;
    // Category 0 means every particle, so particles whose own category is 0 cannot be picked out
    // alone. As with a single particle, the old flags are overwritten and not merged.
    for (int32_t i = 0; i < w->particles.Count(); ++i)
        if (category == 0 || w->particles.categories[size_t(i)] == category) w->particles.flags[size_t(i)] = flags;
}
void F_PhysicsParticleCount(Result r, CInstance*, CInstance*, int32_t, RValue*) {
    Ret(r, -1);
    // An empty system answers 0, which keeps it apart from the -1 of a missing world.
    if (CPhysicsWorld* w = World("physics_particle_count")) Ret(r, w->particles.Count());
}

// Writes particles first..end-1 at the buffer's cursor and puts the cursor
// back; a fixed buffer's end stops the writing.
void WriteParticleData(CPhysicsWorld* w, IBuffer* b, uint32_t dataFlags, int32_t first, int32_t end) {
    const PhysicsParticleSystem& ps = w->particles;
    // A first index equal to the count is refused, which also covers an empty system. An end equal
    // to first passes and writes nothing.
    if (first < 0 || first >= ps.Count() || end < first || end > ps.Count()) return;
    // Because the cursor is restored, a script can read the data at once without seeking, but two
    // exports in a row overwrite each other unless the script moves the cursor between them.
    const int32_t cursor = b->m_cursor;
    const float s = w->scale;
    // Values pass through an RValue as a double, which holds any 32-bit integer exactly, so flags
    // and colours lose no bits. A Write result of 0 counts as success.
    auto put = [&](int32_t type, double v) {
        RValue x;
        RValue_InitReal(&x, v);
        return b->Write(type, &x) == 0;
    };
    // Once a write fails nothing more is attempted, so the last particle in a full buffer may be
    // incomplete. What was written before it stays.
    bool ok = true;
    for (int32_t i = first; i < end && ok; ++i) {
        const size_t k = size_t(i);
        // The fields of a particle follow in a fixed order (flags, position, velocity, colour,
        // category), and fields not asked for leave no gap. A dataFlags of 6, for example, gives
        // four values per particle: x, y, then the two velocity parts.
        if (ok && (dataFlags & 1)) ok = put(5, ps.flags[k]);
        // Dividing by the scale undoes the multiplication done at creation: with a scale of 0.1,
        // an x of 100 is held as 10 and written as 100. If x does not fit, y is not tried.
        if (ok && (dataFlags & 2)) ok = put(8, ps.positions[k].x / s) && put(8, ps.positions[k].y / s);
        if (ok && (dataFlags & 4)) ok = put(8, ps.velocities[k].x / s) && put(8, ps.velocities[k].y / s);
        if (ok && (dataFlags & 8)) {
            const uint32_t c = ps.colours[k];
            // Swaps the lowest and third bytes and keeps the other two: 0xFF112233 is written as
            // 0xFF332211. A reader must not expect the byte order that the create builtin takes.
            const uint32_t argb = (c >> 24) << 24 | (c & 0xFF) << 16 | ((c >> 8) & 0xFF) << 8 | ((c >> 16) & 0xFF);
            ok = put(5, argb);
        }
        if (ok && (dataFlags & 16)) ok = put(6, ps.categories[k]);
    }
    // Reached after a failed write too, so the cursor is restored in both cases.
    b->Seek(0, cursor);
}
// Raises and answers null for an index with no buffer. Callers then skip the world lookup, so one
// mistake does not raise a second error.
IBuffer* BufferArg(RValue* args, int32_t i) {
    const int32_t index = Arg_GetRef(args, i, REFTYPE_BUFFER, 0, nullptr, true, false);
    IBuffer* b = Buffer_Get(index);
    if (!b) Error_Raise("Illegal Buffer Index");
    return b;
}
void F_PhysicsParticleGetData(Result r, CInstance*, CInstance*, int32_t, RValue* args) {
    // Nothing replaces this later: the result is -1 even when data was written, as in the two
    // export builtins that follow.
    Ret(r, -1);
    IBuffer* b = BufferArg(args, 0);
    const uint32_t flags = Arg_GetUInt32(args, 1);
    CPhysicsWorld* w = b ? World("physics_particle_get_data") : nullptr;
    if (w) WriteParticleData(w, b, flags, 0, w->particles.Count());
}
void F_PhysicsParticleGetDataParticle(Result r, CInstance*, CInstance*, int32_t, RValue* args) {
    Ret(r, -1);
    const int32_t index = Arg_GetInt32(args, 0);
    IBuffer* b = BufferArg(args, 1);
    const uint32_t flags = Arg_GetUInt32(args, 2);
    CPhysicsWorld* w = b ? World("physics_particle_get_data_particle") : nullptr;
    // The test keeps index + 1 from overflowing. Negative indices and those past the last particle
    // are turned away by WriteParticleData.
    if (w && index < INT32_MAX) WriteParticleData(w, b, flags, index, index + 1);
}
void F_PhysicsParticleGroupGetData(Result r, CInstance*, CInstance*, int32_t, RValue* args) {
    Ret(r, -1);
    const int32_t slot = Arg_GetInt32(args, 0);
    IBuffer* b = BufferArg(args, 1);
    const uint32_t flags = Arg_GetUInt32(args, 2);
    CPhysicsWorld* w = b ? World("physics_particle_group_get_data") : nullptr;
    if (!w) return;
    // A group's particles lie side by side in the system's arrays, so first and count describe the
    // range to export. An unknown or empty group writes nothing.
    if (const PhysicsParticleGroup* g = w->particles.Group(slot); g && g->count > 0)
        WriteParticleData(w, b, flags, g->first, g->first + g->count);
}

// ---------------------------------------------------------------------------
// Drawing: each selected particle is a quad of the sprite's frame, written
// straight into the vertex batch.

bool Selected(const PhysicsParticleSystem& ps, size_t i, uint32_t typeMask, int32_t category) {
    // A particle with no flags passes any mask, since the bit test could never be true for it.
    // With flags 6, a mask of 4 selects the particle and a mask of 1 does not; category 0 accepts
    // all categories.
    const uint32_t f = ps.flags[i];
    return (f == 0 || (f & typeMask) != 0) && (category == 0 || ps.categories[i] == category);
}

// A sprite frame as the particles draw it: the page texture, the frame's
// rectangle in texture coordinates, and the cropped image relative to the
// sprite's origin (left, top, width, height in pixels).
struct FrameQuad {
    CDeviceTexture* texture;
    float u0, v0, u1, v1;
    // Left and top are offsets from the drawing position, not screen positions: an uncropped 32 by
    // 32 image with its origin in the middle has -16, -16, 32, 32.
    float left, top, width, height;
};

// False when the sprite does not exist, has no frames or its frame has no
// texture. A zero crop size becomes 1 in the entry itself.
bool SpriteFrameQuad(int32_t sprite, int32_t frame, FrameQuad* q) {
    CSprite* s = Sprite_Exists(sprite) ? Sprite_Data(sprite) : nullptr;
    if (!s || s->m_type != SPRITE_BITMAP || s->m_frameCount <= 0) return false;
    // The remainder keeps the sign of the frame, hence the correction below. With 4 frames, 5
    // becomes 1, and -1 stays -1 and is then raised to 3. The frame count was tested above, so
    // this never divides by zero.
    int32_t i = frame % s->m_frameCount;
    if (i < 0) i += s->m_frameCount;
    // Frames with texture page entries take this path; the run-time textures further down are
    // looked at only when the sprite has no entry array.
    if (s->m_frameEntries) {
        TPageEntry* e = s->m_frameEntries[i];
        TextureTableEntry* page = e ? GR_Texture_Get(e->texture, false, false, false, true) : nullptr;
        if (!page || !page->texture) return false;
        // Texture coordinates come from the entry's width and height, but the drawn size comes
        // from the crop size, so where the two differ the page's pixels are stretched. The entry
        // itself is changed, so a 1 set here lasts beyond this draw.
        if (e->cropWidth == 0) e->cropWidth = 1;
        if (e->cropHeight == 0) e->cropHeight = 1;
        *q = {page->texture,
              e->x * page->invTexWidth,
              e->y * page->invTexHeight,
              (e->x + e->width) * page->invTexWidth,
              (e->y + e->height) * page->invTexHeight,
              float(e->xOffset - s->m_originX),
              float(e->yOffset - s->m_originY),
              float(e->cropWidth),
              float(e->cropHeight)};
        return true;
    }
    // Frames made at run time: a whole texture each.
    const int id = s->m_textures && i < s->m_textureCount ? s->m_textures[i] : -1;
    // An id of -1 stands for a missing texture array or a frame past its end, and must be caught
    // before the texture functions are asked about it.
    if (id < 0 || !GR_Texture_IsReady(id, false, false, false, true)) return false;
    // Such a texture has no crop offset, so the quad starts at minus the origin and takes the
    // texture's own width and height.
    TextureTableEntry* t = GR_Texture_Find(id);
    if (!t || !t->texture) return false;
    *q = {t->texture, 0, 0, t->width * t->invTexWidth, t->height * t->invTexHeight, float(-s->m_originX),
          float(-s->m_originY), float(t->width), float(t->height)};
    return true;
}

// Six vertices of one quad (left-top, right-top, right-bottom twice,
// left-bottom, left-top) from its four corners in that order.
void PutQuad(Vertex_PosColourUV* v, const float x[4], const float y[4], uint32_t colour, const FrameQuad& q) {
    // Two triangles, 0-1-2 and 2-3-0, share the diagonal from left-top to right-bottom. Turned or
    // mirrored corners work as well, as long as the corner order is kept.
    static const int kCorner[6] = {0, 1, 2, 2, 3, 0};
    // Here w holds the vertical texture coordinates. Both arrays follow the corner order of x and
    // y; changing one without the others would twist the image.
    const float u[4] = {q.u0, q.u1, q.u1, q.u0}, w[4] = {q.v0, q.v0, q.v1, q.v1};
    for (int k = 0; k < 6; ++k) {
        const int c = kCorner[k];
        v[k].u = u[c];
        v[k].v = w[c];
        v[k].colour = colour;
        v[k].x = x[c];
        v[k].y = y[c];
        v[k].z = g_DrawDepth;
    }
}

// Writes `count` selected particles' quads in batches of at most the batch
// limit (a whole number of quads each); corners(i, x, y) gives particle
// i's corners and answers its colour.
template <class Corners>
void EmitParticleQuads(const PhysicsParticleSystem& ps, size_t count, uint32_t mask, int32_t category,
                       const FrameQuad& q, Corners corners) {
    // At least one quad per batch, because a batch of zero would never lower count and the outer
    // loop would not end. A limit of 100 vertices gives 16 quads, or 96 vertices.
    const size_t perBatch = size_t(std::max(Graphics::GetMaxBatchVerts() / 6, 1));
    // Runs on across batches, so each one resumes after the last particle drawn. The search below
    // has no end test of its own: count must come from CountSelected with the same mask and
    // category, and the particles must not change in between.
    size_t i = 0;
    while (count > 0) {
        // With 40 selected particles and 16 quads per batch, the rounds take 16, 16 and 8.
        const size_t n = std::min(count, perBatch);
        // Room is reserved for exactly n quads, and the loop below fills all of it. If no room is
        // given the rest is not drawn, while earlier batches stay in place.
        auto* v = static_cast<Vertex_PosColourUV*>(GR_AllocVerts(4, q.texture, KN_VF_POSCOLOURUV, int(n * 6)));
        if (!v) return;
        // The index advances for skipped and drawn particles alike, but done rises only when a
        // quad was written, so skipped particles leave no holes in the vertices.
        for (size_t done = 0; done < n; ++i) {
            if (!Selected(ps, i, mask, category)) continue;
            float x[4], y[4];
            const uint32_t colour = corners(i, x, y);
            PutQuad(v + 6 * done, x, y, colour, q);
            ++done;
        }
        count -= n;
    }
}

// A separate pass before drawing, because the vertex space has to be requested by size before the
// first quad is written. Each match adds 1.
size_t CountSelected(const PhysicsParticleSystem& ps, uint32_t mask, int32_t category) {
    size_t n = 0;
    for (size_t i = 0; i < ps.flags.size(); ++i) n += Selected(ps, i, mask, category);
    return n;
}

void F_PhysicsParticleDraw(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const uint32_t mask = Arg_GetUInt32(args, 0);
    const int32_t category = Arg_GetInt32(args, 1);
    const int32_t sprite = Arg_GetRef(args, 2, REFTYPE_SPRITE, 0, nullptr, true, false);
    const int32_t frame = Arg_GetInt32(args, 3);
    CPhysicsWorld* w = World("physics_particle_draw");
    FrameQuad q;
    // The quad is filled in only when SpriteFrameQuad answers true, so nothing may read it before
    // this test.
    if (!w || !SpriteFrameQuad(sprite, frame, &q)) return;
    const PhysicsParticleSystem& ps = w->particles;
    const size_t count = CountSelected(ps, mask, category);
    if (count == 0) return;
    const float k = 1.0f / w->scale;
    EmitParticleQuads(ps, count, mask, category, q, [&](size_t i, float* x, float* y) {
        // The sprite's origin falls on the particle. With a scale of 0.1, a stored x of 10 becomes
        // 100; a left of -16 and a width of 32 then give edges at 84 and 116.
        const float l = ps.positions[i].x * k + q.left, t = ps.positions[i].y * k + q.top;
        const float r = l + q.width, b = t + q.height;
        x[0] = l, x[1] = r, x[2] = r, x[3] = l;
        y[0] = t, y[1] = t, y[2] = b, y[3] = b;
        // The particle's own colour, alpha included, tints its quad; the extended version uses one
        // colour for all.
        return ps.colours[i];
    });
}

void F_PhysicsParticleDrawExt(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const uint32_t mask = Arg_GetUInt32(args, 0);
    const int32_t category = Arg_GetInt32(args, 1);
    const int32_t sprite = Arg_GetRef(args, 2, REFTYPE_SPRITE, 0, nullptr, true, false);
    const int32_t frame = Arg_GetInt32(args, 3);
    const float xs = Arg_GetFloat(args, 4), ys = Arg_GetFloat(args, 5);
    // The script gives degrees; the sine and cosine below need radians.
    const float angle = Arg_GetFloat(args, 6) * 3.14159265f / 180.0f;
    const int32_t colour = Arg_GetInt32(args, 7);
    const float a255 = Arg_GetFloat(args, 8) * 255.0f;
    CPhysicsWorld* w = World("physics_particle_draw_ext");
    FrameQuad q;
    if (!w || !SpriteFrameQuad(sprite, frame, &q)) return;
    const PhysicsParticleSystem& ps = w->particles;
    const size_t count = CountSelected(ps, mask, category);
    if (count == 0) return;
    // Truncated and held to a byte (NaN gives 0).
    const uint32_t alpha = !(a255 > 0) ? 0u : a255 >= 255 ? 255u : uint32_t(a255);
    // One colour for the whole call; the particles' own colours and alphas are not used.
    const uint32_t c = alpha << 24 | (uint32_t(colour) & 0xFFFFFF);
    // Corners relative to the particle, scaled, then turned
    // counter-clockwise on screen by the angle.
    const float l = q.left * xs, t = q.top * ys, r = q.width * xs + l, b = q.height * ys + t;
    float cx[4] = {l, r, r, l}, cy[4] = {t, t, b, b};
    // Turns of less than a thousandth of a radian are skipped, and the corners stay on the exact
    // axes.
    if (!(std::fabs(angle) < 0.001f)) {
        const float cs = std::cos(angle), sn = std::sin(angle);
        for (int k = 0; k < 4; ++k) {
            // Both old coordinates are kept, since each new one needs the pair. At 90 degrees the
            // corner (1, 0) goes to (0, -1), which is upwards where y grows downwards.
            const float px = cx[k], py = cy[k];
            cx[k] = px * cs + py * sn;
            cy[k] = -px * sn + py * cs;
        }
    }
    const float k = 1.0f / w->scale;
    // Scaling and turning are the same for each particle, so they were done once above; here the
    // corners are only shifted to the particle's position.
    EmitParticleQuads(ps, count, mask, category, q, [&](size_t i, float* x, float* y) {
        const float px = ps.positions[i].x * k, py = ps.positions[i].y * k;
        for (int j = 0; j < 4; ++j) x[j] = px + cx[j], y[j] = py + cy[j];
        return c;
    });
}

// ---------------------------------------------------------------------------
// Groups

void F_PhysicsParticleGroupBegin(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    // First step of building a group: begin stores the common settings, a shape builtin picks the
    // form, polygons then receive their points, and the end builtin creates the group. The pending
    // definition in the world carries the state between these calls.
    const uint32_t flags = Arg_GetUInt32(args, 0), groupFlags = Arg_GetUInt32(args, 1);
    const float x = Arg_GetFloat(args, 2), y = Arg_GetFloat(args, 3), angle = Arg_GetFloat(args, 4),
                vx = Arg_GetFloat(args, 5), vy = Arg_GetFloat(args, 6), av = Arg_GetFloat(args, 7);
    const int32_t colour = Arg_GetInt32(args, 8);
    const float alpha = Arg_GetFloat(args, 9), strength = Arg_GetFloat(args, 10);
    const int32_t category = Arg_GetInt32(args, 11);
    CPhysicsWorld* w = World("physics_particle_group_begin");
    // Tested before the first field is written, so a refused call leaves the pending definition as
    // it was.
    if (!w || !Finite({x, y, angle, vx, vy, av, alpha, strength})) return;
    const float s = w->scale;
    // Shape, radius, extents and points are left alone here, so a shape chosen earlier still holds
    // until a shape builtin replaces it.
    PhysicsParticleGroupDef& d = w->pendingGroup;
    d.flags = flags;
    d.groupFlags = groupFlags;
    d.position.Set(x * s, y * s);
    // Degrees become radians with the sign turned: 90 gives about -1.571.
    d.angle = angle * -kPhysicsPi / 180.0f;
    d.linearVelocity.Set(vx * s, vy * s);
    // Also degrees to radians, but the sign is kept: 90 gives about 1.571.
    d.angularVelocity = av * kPhysicsPi / 180.0f;
    // The lowest byte goes first: 0x112233 is stored as 0x33, 0x22, 0x11, with the alpha byte
    // following.
    d.colour[0] = uint8_t(colour & 0xFF);
    d.colour[1] = uint8_t((colour >> 8) & 0xFF);
    d.colour[2] = uint8_t((colour >> 16) & 0xFF);
    d.colour[3] = uint8_t(int32_t(alpha * 255.0f) & 0xFF);
    d.strength = strength;
    d.category = category;
}
void F_PhysicsParticleGroupCircle(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const float rad = Arg_GetFloat(args, 0);
    CPhysicsWorld* w = World("physics_particle_group_circle");
    if (!w || !Finite({rad})) return;
    w->pendingGroup.shape = PhysicsParticleGroupDef::Shape::Circle;
    // A negative radius counts as its positive size: -20 with a scale of 0.1 gives 2.
    w->pendingGroup.radius = std::fabs(rad * w->scale);
}
void F_PhysicsParticleGroupBox(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    float hw = Arg_GetFloat(args, 0), hh = Arg_GetFloat(args, 1);
    CPhysicsWorld* w = World("physics_particle_group_box");
    if (!w || !Finite({hw, hh})) return;
    // A zero half extent is replaced before scaling, so it stands for one room unit and not one
    // physics unit. With a scale of 0.1 it is stored as 0.1.
    if (hw == 0) hw = 1;
    if (hh == 0) hh = 1;
    w->pendingGroup.shape = PhysicsParticleGroupDef::Shape::Box;
    w->pendingGroup.halfExtents.Set(hw * w->scale, hh * w->scale);
}
void F_PhysicsParticleGroupPolygon(Result, CInstance*, CInstance*, int32_t, RValue*) {
    CPhysicsWorld* w = World("physics_particle_group_polygon");
    if (!w) return;
    w->pendingGroup.shape = PhysicsParticleGroupDef::Shape::Polygon;
    // Points from an earlier polygon would otherwise be joined to the new one, as the pending
    // definition outlives the group it made.
    w->pendingGroup.vertices.clear();
}
void F_PhysicsParticleGroupAddPoint(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const float x = Arg_GetFloat(args, 0), y = Arg_GetFloat(args, 1);
    CPhysicsWorld* w = World("physics_particle_group_add_point");
    if (!w || !Finite({x, y})) return;
    PhysicsParticleGroupDef& d = w->pendingGroup;
    // Points are dropped without an error unless the polygon builtin came first, and again from
    // the ninth on. They are scaled here, so the end builtin can pass them on unchanged.
    if (d.shape == PhysicsParticleGroupDef::Shape::Polygon && d.vertices.size() < 8)
        d.vertices.emplace_back(x * w->scale, y * w->scale);
}
void F_PhysicsParticleGroupEnd(Result r, CInstance*, CInstance*, int32_t, RValue*) {
    Ret(r, -1);
    CPhysicsWorld* w = World("physics_particle_group_end");
    if (!w) return;
    // The definition is only read and not reset here, so calling end again without a new begin
    // uses the same settings once more.
    const PhysicsParticleGroupDef& d = w->pendingGroup;
    // Points matter for polygons alone, so the check is skipped for other shapes. With too few
    // points the result remains -1.
    if (d.shape == PhysicsParticleGroupDef::Shape::Polygon &&
        !Physics_Check(Physics_PolygonUsable(d.vertices.data(), int32_t(d.vertices.size())),
                       "3 <= count && count <= b2_maxPolygonVertices"))
        return;
    // Catches an end without any shape chosen before it.
    if (!Physics_Check(d.shape != PhysicsParticleGroupDef::Shape::None, "groupDef.shape")) return;
    Ret(r, w->particles.CreateGroup(d));
}
void F_PhysicsParticleGroupJoin(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t a = Arg_GetInt32(args, 0), b = Arg_GetInt32(args, 1);
    if (CPhysicsWorld* w = World("physics_particle_group_join")) w->particles.JoinGroups(a, b);
}
void F_PhysicsParticleGroupDelete(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t a = Arg_GetInt32(args, 0);
    if (CPhysicsWorld* w = World("physics_particle_group_delete")) w->particles.DestroyGroup(a);
}
void F_PhysicsParticleGroupCount(Result r, CInstance*, CInstance*, int32_t, RValue* args) {
    Ret(r, -1);
    const int32_t a = Arg_GetInt32(args, 0);
    CPhysicsWorld* w = World("physics_particle_group_count");
    if (!w) return;
    const PhysicsParticleGroup* g = w->particles.Group(a);
    // An unknown group counts as 0 particles; -1 is left for a missing world.
    Ret(r, g ? g->count : 0);
}
void F_PhysicsParticleSetGroupFlags(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    const int32_t a = Arg_GetInt32(args, 0);
    const uint32_t flags = Arg_GetUInt32(args, 1);
    CPhysicsWorld* w = World("physics_particle_set_group_flags");
    // A missing world has raised its error already and ends up as a null group here. The new flags
    // replace the old ones entirely.
    if (PhysicsParticleGroup* g = w ? w->particles.Group(a) : nullptr) g->groupFlags = flags;
}
void F_PhysicsParticleGetGroupFlags(Result r, CInstance*, CInstance*, int32_t, RValue* args) {
    Ret(r, -1);
    const int32_t a = Arg_GetInt32(args, 0);
    CPhysicsWorld* w = World("physics_particle_get_group_flags");
    if (!w) return;
    const PhysicsParticleGroup* g = w->particles.Group(a);
    // The answer 0 can mean either a group without flags or no such group.
    Ret(r, g ? g->groupFlags : 0);
}

// The group queries, in the family's order.
enum class GroupQuery { Mass, Inertia, CentreX, CentreY, VelX, VelY, AngVel, X, Y, Angle };
// One function is compiled per query. The value of Q also picks the name for the error message, so
// the enumerators and the names array must stay in the same order when a query is added.
template <GroupQuery Q>
void F_GroupQuery(Result r, CInstance*, CInstance*, int32_t, RValue* args) {
    static const char* const names[] = {
        "physics_particle_group_get_mass",    "physics_particle_group_get_inertia", "physics_particle_group_get_centre_x",
        "physics_particle_group_get_centre_y", "physics_particle_group_get_vel_x",  "physics_particle_group_get_vel_y",
        "physics_particle_group_get_ang_vel", "physics_particle_group_get_x",       "physics_particle_group_get_y",
        "physics_particle_group_get_angle"};
    Ret(r, -1);
    const int32_t a = Arg_GetInt32(args, 0);
    CPhysicsWorld* w = World(names[int(Q)]);
    if (!w) return;
    const PhysicsParticleSystem& ps = w->particles;
    const PhysicsParticleGroup* g = ps.Group(a);
    // An unknown group answers 0 for every query, which a script cannot tell from a true zero.
    if (!g) return Ret(r, 0);
    const float s = w->scale;
    switch (Q) {
        // Mass and inertia are returned in physics units, without conversion.
        case GroupQuery::Mass: return Ret(r, ps.GroupMass(*g));
        case GroupQuery::Inertia: return Ret(r, ps.GroupInertia(*g));
        // The centre and velocity queries ask the system for the whole vector and keep one part.
        // Lengths are divided by the scale to give room units.
        case GroupQuery::CentreX: return Ret(r, ps.GroupCentre(*g).x / s);
        case GroupQuery::CentreY: return Ret(r, ps.GroupCentre(*g).y / s);
        case GroupQuery::VelX: return Ret(r, ps.GroupVelocity(*g).x / s);
        case GroupQuery::VelY: return Ret(r, ps.GroupVelocity(*g).y / s);
        case GroupQuery::AngVel: return Ret(r, ps.GroupAngularVelocity(*g) * 180.0f / kPhysicsPi);
        // This is the position stored in the group, as opposed to the centre that GroupCentre
        // supplies.
        case GroupQuery::X: return Ret(r, g->position.x / s);
        case GroupQuery::Y: return Ret(r, g->position.y / s);
        case GroupQuery::Angle: return Ret(r, g->angle * 180.0f / kPhysicsPi);
    }
}

// The system's settings.
enum class Setting { MaxCount, Radius, Density, Damping, GravityScale };
// Built like the group queries: S selects both the field and the message name, so the enum and
// both settings' name arrays share one order.
template <Setting S>
void F_GetSetting(Result r, CInstance*, CInstance*, int32_t, RValue*) {
    static const char* const names[] = {"physics_particle_get_max_count", "physics_particle_get_radius",
                                        "physics_particle_get_density", "physics_particle_get_damping",
                                        "physics_particle_get_gravity_scale"};
    Ret(r, -1);
    CPhysicsWorld* w = World(names[int(S)]);
    if (!w) return;
    const PhysicsParticleSystem& ps = w->particles;
    switch (S) {
        case Setting::MaxCount: return Ret(r, ps.maxCount);
        // The radius is the one length among the settings, so it alone is converted, here and in
        // the setter.
        case Setting::Radius: return Ret(r, ps.radius / w->scale);
        case Setting::Density: return Ret(r, ps.density);
        case Setting::Damping: return Ret(r, ps.damping);
        case Setting::GravityScale: return Ret(r, ps.gravityScale);
    }
}
template <Setting S>
void F_SetSetting(Result, CInstance*, CInstance*, int32_t, RValue* args) {
    static const char* const names[] = {"physics_particle_set_max_count", "physics_particle_set_radius",
                                        "physics_particle_set_density", "physics_particle_set_damping",
                                        "physics_particle_set_gravity_scale"};
    // The maximum count also arrives as a float, which is exact for whole numbers up to 16777216;
    // 16777217 is read as 16777216.
    const float v = Arg_GetFloat(args, 0);
    CPhysicsWorld* w = World(names[int(S)]);
    if (!w) return;
    PhysicsParticleSystem& ps = w->particles;
    switch (S) {
        case Setting::MaxCount:
            // Zero is accepted; negatives, NaN and infinity are refused and the old value stays.
            // The cap lies below the largest int32, so the cast is always in range: 3e9 becomes
            // 2e9, and 2.5 is cut to 2.
            if (Physics_Check(std::isfinite(v) && v >= 0, "count >= 0")) ps.maxCount = int32_t(std::min(v, 2.0e9f));
            return;
        case Setting::Radius:
            // Zero is refused here, as it is for density. The test looks at the script's value,
            // before scaling.
            if (Physics_Check(std::isfinite(v) && v > 0, "radius > 0")) ps.radius = v * w->scale;
            return;
        case Setting::Density:
            if (Physics_Check(std::isfinite(v) && v > 0, "density > 0")) ps.density = v;
            return;
        case Setting::Damping:
            // Any finite number is taken, negative ones included; the same goes for the gravity
            // scale.
            if (Physics_Check(std::isfinite(v), "b2IsValid(damping)")) ps.damping = v;
            return;
        case Setting::GravityScale:
            if (Physics_Check(std::isfinite(v), "b2IsValid(gravityScale)")) ps.gravityScale = v;
            return;
    }
}

// Ties script names to functions. The names inside the functions serve error messages only, so
// renaming a builtin means changing both places. Listing a template here is also what creates that
// version of it.
const BuiltinImpl kFunctionPhysicsParticlesImpls[] = {
    {"physics_particle_create", F_PhysicsParticleCreate},
    {"physics_particle_delete", F_PhysicsParticleDelete},
    {"physics_particle_delete_region_circle", F_PhysicsParticleDeleteRegionCircle},
    {"physics_particle_delete_region_box", F_PhysicsParticleDeleteRegionBox},
    {"physics_particle_delete_region_poly", F_PhysicsParticleDeleteRegionPoly},
    {"physics_particle_set_flags", F_PhysicsParticleSetFlags},
    {"physics_particle_set_category_flags", F_PhysicsParticleSetCategoryFlags},
    {"physics_particle_count", F_PhysicsParticleCount},
    {"physics_particle_draw", F_PhysicsParticleDraw},
    {"physics_particle_draw_ext", F_PhysicsParticleDrawExt},
    {"physics_particle_get_data", F_PhysicsParticleGetData},
    {"physics_particle_get_data_particle", F_PhysicsParticleGetDataParticle},
    {"physics_particle_group_begin", F_PhysicsParticleGroupBegin},
    {"physics_particle_group_circle", F_PhysicsParticleGroupCircle},
    {"physics_particle_group_box", F_PhysicsParticleGroupBox},
    {"physics_particle_group_polygon", F_PhysicsParticleGroupPolygon},
    {"physics_particle_group_add_point", F_PhysicsParticleGroupAddPoint},
    {"physics_particle_group_end", F_PhysicsParticleGroupEnd},
    {"physics_particle_group_join", F_PhysicsParticleGroupJoin},
    {"physics_particle_group_delete", F_PhysicsParticleGroupDelete},
    {"physics_particle_group_count", F_PhysicsParticleGroupCount},
    {"physics_particle_group_get_data", F_PhysicsParticleGroupGetData},
    {"physics_particle_group_get_mass", F_GroupQuery<GroupQuery::Mass>},
    {"physics_particle_group_get_inertia", F_GroupQuery<GroupQuery::Inertia>},
    {"physics_particle_group_get_centre_x", F_GroupQuery<GroupQuery::CentreX>},
    {"physics_particle_group_get_centre_y", F_GroupQuery<GroupQuery::CentreY>},
    {"physics_particle_group_get_vel_x", F_GroupQuery<GroupQuery::VelX>},
    {"physics_particle_group_get_vel_y", F_GroupQuery<GroupQuery::VelY>},
    {"physics_particle_group_get_ang_vel", F_GroupQuery<GroupQuery::AngVel>},
    {"physics_particle_group_get_x", F_GroupQuery<GroupQuery::X>},
    {"physics_particle_group_get_y", F_GroupQuery<GroupQuery::Y>},
    {"physics_particle_group_get_angle", F_GroupQuery<GroupQuery::Angle>},
    {"physics_particle_set_group_flags", F_PhysicsParticleSetGroupFlags},
    {"physics_particle_get_group_flags", F_PhysicsParticleGetGroupFlags},
    {"physics_particle_get_max_count", F_GetSetting<Setting::MaxCount>},
    {"physics_particle_get_radius", F_GetSetting<Setting::Radius>},
    {"physics_particle_get_density", F_GetSetting<Setting::Density>},
    {"physics_particle_get_damping", F_GetSetting<Setting::Damping>},
    {"physics_particle_get_gravity_scale", F_GetSetting<Setting::GravityScale>},
    {"physics_particle_set_max_count", F_SetSetting<Setting::MaxCount>},
    {"physics_particle_set_radius", F_SetSetting<Setting::Radius>},
    {"physics_particle_set_density", F_SetSetting<Setting::Density>},
    {"physics_particle_set_damping", F_SetSetting<Setting::Damping>},
    {"physics_particle_set_gravity_scale", F_SetSetting<Setting::GravityScale>},
};

}  // namespace

// The one function visible outside; the rest is reached through the table, so a builtin without an
// entry there cannot be called by a script.
void PhysicsParticles_ProvideBuiltins() { Builtin_Provide(kFunctionPhysicsParticlesImpls); }
