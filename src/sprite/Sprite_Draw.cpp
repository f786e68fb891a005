// Drawing one frame of a sprite: frame choice, culling by a bounding sphere
// against the view's planes, and the hand-over to the textured-quad drawers.
// Nine-slice sprites go to their own drawer; vector and skeleton sprites to
// theirs.
#include <cmath>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "instance/Instance.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"
#include "sprite/Skeleton.h"
#include "sprite/NineSlice.h"
#include "vm/VM_DebugStage.h"

namespace {

// The page-entry and texture drawers take radians, while DrawVector, the nine-slice drawer and the
// skeleton drawer are handed the angle in degrees unchanged.
constexpr float kDegToRad = 3.1415927f / 180.0f;

// t mod n in 0..n-1, t given as a whole number in a double so that any float
// frame value reduces without overflow.
int ReduceFrame(double t, int n) {
    // The remainder of an infinity is NaN, and converting NaN to int is undefined, so such values
    // become frame 0. The count n must be above 0, which callers ensure by returning early on an
    // empty sprite.
    if (!std::isfinite(t)) return 0;
    double r = std::fmod(t, double(n));
    // fmod keeps the sign of its first argument, so a negative frame counts back from the end:
    // with 4 frames, -5 gives -1 and then 3.
    if (r < 0) r += n;
    int i = int(r);
    return i >= n ? n - 1 : i;
}

// A NaN operand loses to the other one, so a single bad scale does not spoil the culling radius.
// The result is NaN only when both are.
float MaxNaN(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

// World-matrix scale and the world position of (x, y, depth).
void WorldSphere(float x, float y, float centre[3], float* scale) {
    float w[16];
    Graphics::GetMatrix(2, w);
    // Row vectors are assumed: elements 12 to 14 hold the translation, and each length here
    // gathers what feeds one world axis. A plain scale of (2, 3, 1) gives 2, 3 and 1, and the
    // largest, 3, is reported.
    const float c0 = std::sqrt(w[0] * w[0] + w[4] * w[4] + w[8] * w[8]);
    const float c1 = std::sqrt(w[1] * w[1] + w[5] * w[5] + w[9] * w[9]);
    const float c2 = std::sqrt(w[2] * w[2] + w[6] * w[6] + w[10] * w[10]);
    *scale = MaxNaN(MaxNaN(c0, c1), c2);
    // Draw positions have only x and y, so the third coordinate is the global depth at the moment
    // of the call. It must already be set for this draw, or the culling tests the wrong place.
    const float z = g_DrawDepth;
    centre[0] = x * w[0] + y * w[4] + z * w[8] + w[12];
    centre[1] = x * w[1] + y * w[5] + z * w[9] + w[13];
    centre[2] = x * w[2] + y * w[6] + z * w[10] + w[14];
}

// The sphere is centred on the draw position, which is where the origin lands, because m_maxRadius
// reaches from the origin to the farthest corner. It therefore covers the frame at any rotation. A
// 64 by 64 frame with its origin at (32, 32) has radius 46, since 45.25 is rounded up; at scale 2
// callers pass 92.
bool Visible(float x, float y, float radiusBeforeScale, bool scaleRadius = true) {
    if (g_NoCulling) return true;
    float centre[3], s;
    WorldSphere(x, y, centre, &s);
    const CullPlanes* planes = GR_Matrix_GetViewProjection();
    // Without planes there is nothing to test against, so the sprite counts as visible.
    if (planes == nullptr) return true;
    const float radius = scaleRadius ? s * radiusBeforeScale : radiusBeforeScale;
    return Frustum_ContainsSphere(planes->plane, centre, radius);
}

const char* NameOf(const CSprite* s) {
    return s->m_name ? s->m_name : "<undefined>";
}

// The draws that cannot lay out a nine-slice refuse such sprites.
bool RefuseNineSlice(const CSprite* s) {
    // Callers return as soon as this answers true, so the script error is never followed by a
    // draw. Draws that can lay out slices hand the sprite to m_nineSlice instead.
    if (!s->NineSliceEnabled()) return false;
    Error_Raise("This function can't be used to draw sprites that have nine-slice drawing enabled");
    return true;
}

// The number tells which draw failed and by which route: 3 and 4 both come from DrawInstance, for
// an entry and a texture. Zero prints no number. A failure is only logged.
void Failed(const CSprite* s, int number) {
    if (number == 0)
        g_pConsole->Output("Error attempting to draw sprite %s\n", NameOf(s));
    else
        g_pConsole->Output("Error attempting to draw sprite (%d) %s\n", number, NameOf(s));
}

}  // namespace

namespace {
// The frame's drawable: an entry when the sprite lists entries, else a texture id.
struct FrameRef {
    // May be null even when useEntry is set, so callers test it before drawing and report a
    // failure.
    TPageEntry* entry;
    int texture;
    bool useEntry;
};
// The index must already be reduced to the frame count, as the entry list is read without a bounds
// check. A list with an empty slot does not fall back to the texture; only a sprite with no list
// at all uses texture ids, where -1 stands for none.
FrameRef FrameOf(const CSprite* s, int i) {
    if (s->m_frameEntries != nullptr) return {s->m_frameEntries[i], -1, true};
    return {nullptr, (s->m_textures && i < s->m_textureCount) ? s->m_textures[i] : -1, false};
}

// The frame value a skeleton sprite is posed at: wrapped into its
// animation's length (frames at the sprite's playback rate).
float SkeletonFrame(CSprite* s, CInstance* inst, float f) {
    // The instance's own animation state decides the length. Without one, the skeleton's first
    // animation does; with neither, the length stays 0 and the frame passes through unwrapped.
    CInstanceSkeleton* st = inst ? inst->GetSkeletonAnimation() : nullptr;
    double F = 0;
    if (st) {
        F = st->GetAnimationFrames(s, 0);
    } else if (s->m_skeleton && s->m_skeleton->data && !s->m_skeleton->data->animations.empty()) {
        F = Skeleton_PlaybackRate(s) * s->m_skeleton->data->animations[0]->duration;
    }
    // Values already in range are left untouched. The inner remainder may be negative, so the
    // length is added and the remainder taken again: with 60 frames, 65 becomes 5 and -5 becomes
    // 55.
    if (F > 0 && !(f >= 0 && f < F)) f = float(std::fmod(std::fmod(double(f), F) + F, F));
    return f;
}

// Vector sprites tile by drawing the frame once per cell, starting at most
// one tile before the area's left and top edges on each tiled axis.
void DrawVectorTiled(CSprite* s, int i, bool tileH, bool tileV, uint32_t colour, float x, float y, float xs, float ys,
                     float L, float T, float W, float H, float alpha) {
    // A zero scale would give tiles of no size, and the cell count below divides by the tile size.
    if (xs == 0 || ys == 0) return;
    const float tw = std::fabs(xs) * float(s->m_width), th = std::fabs(ys) * float(s->m_height);
    const float ox = float(s->m_originX) * xs, oy = float(s->m_originY) * ys;
    // Offset from a tile's left or top edge to its origin. Mirroring swaps the sides: width 32,
    // origin 8 and scale -1 give ox = -8, so the origin lies 24 from the left edge.
    const float xo = ox < 0 ? tw + ox : ox, yo = oy < 0 ? th + oy : oy;
    if (!tileH) L = 0;
    if (!tileV) T = 0;
    auto wrap = [](float p, float t) {
        if (t > 0 && !(p >= 0 && p < t)) p = float(std::fmod(std::fmod(double(p), double(t)) + t, double(t)));
        return p;
    };
    // The phase of the tile grid: how far inside the area the first tile edge falls, from 0 up to
    // one tile.
    const float px = wrap(x - L - xo, tw), py = wrap(y - T - yo, th);
    auto count = [](float area, float t) {
        // The extra cell makes up for starting before the area's edge. An area of 100 with tiles
        // of 32 needs 4, plus 1 makes 5; a start at -22 then reaches 138. A count that is not
        // finite or reaches a million becomes 0, so nothing is drawn and the loops stay bounded.
        const double c = std::ceil(double(area) / double(t));
        return std::isfinite(c) && c < 1e6 ? int(c) + 1 : 0;
    };
    const int nx = tileH ? count(W, tw) : 1, ny = tileV ? count(H, th) : 1;
    if (nx <= 0 || ny <= 0) return;
    // Unless an edge falls exactly on the area's border, the grid steps back one tile so the strip
    // before the first edge is filled too.
    const float sx = px > 0 ? px - tw : px, sy = py > 0 ? py - th : py;
    // An axis that does not tile keeps the draw's own position, as bitmap
    // sprites do (a wrapped start would move the single tile away from it).
    const float X0 = tileH ? L + xo + sx : x, Y0 = tileV ? T + yo + sy : y;
    // X0 and Y0 are origin positions, not corners, which is why the sprite's origin is passed
    // along and mirrored scales keep their sign.
    for (int j = 0; j < ny; ++j)
        for (int k = 0; k < nx; ++k)
            s->DrawVector(i, colour, float(s->m_originX), float(s->m_originY), X0 + float(k) * tw,
                          Y0 + float(j) * th, xs, ys, 0, alpha);
}

void DrawSkeletonSprite(CSprite* s, CInstance* inst, uint32_t colour, float frame, float x, float y, float xs,
                        float ys, float angle, float alpha) {
    if (!s->m_skeleton) return;
    // This is a reference to shared state, so assigning to it changes what the skeleton code sees
    // as the current instance. It must be set before SkeletonFrame and Draw run. A draw without an
    // instance is posed by whichever instance is already current.
    CInstance*& current = Skeleton_CurrentInstance();
    CInstance* saved = current;
    if (inst) current = inst;
    s->m_skeleton->Draw(s, colour, SkeletonFrame(s, current, frame), x, y, xs, ys, angle, alpha);
    current = inst ? nullptr : saved;
}
}  // namespace

void CSprite::Draw(uint32_t colour, float frame, float x, float y, float xscale, float yscale, float angle,
                   float alpha) {
    ProfileStageScope stage(kStageSpriteDraw);
    if (m_frameCount <= 0) return;
    // On a sprite with a stored sequence, a negative frame draws nothing. On others it wraps, so
    // -1 shows the last frame.
    if (frame < 0 && HasSequence()) return;
    // Skeletons are not culled: the radius comes from the frame's size and origin, and a pose need
    // not stay inside that rectangle.
    if (m_type != SPRITE_SKELETON) {
        const float r = float(m_maxRadius);
        if (!Visible(x, y, MaxNaN(std::fabs(r * xscale), std::fabs(r * yscale)))) return;
    }
    if (m_type == SPRITE_SKELETON) {
        DrawSkeletonSprite(this, nullptr, colour, frame, x, y, xscale, yscale, angle, alpha);
        return;
    }
    // Frames are floored here but truncated in DrawInstance and the simple draws: -0.5 shows the
    // last frame here and frame 0 there.
    const int i = ReduceFrame(std::floor(double(frame)), m_frameCount);
    if (m_type == SPRITE_VECTOR) {
        DrawVector(i, colour, float(m_originX), float(m_originY), x, y, xscale, yscale, angle, alpha);
        return;
    }
    if (m_type != SPRITE_BITMAP) return;
    if (NineSliceEnabled()) {
        // The nine-slice drawer wants the final size rather than a scale, so a 64 pixel wide
        // sprite at xscale 2 is passed as 128.
        m_nineSlice->DrawSprite(colour, i, this, false, x, y, float(m_width) * xscale, float(m_height) * yscale, angle,
                                alpha);
        return;
    }
    const FrameRef f = FrameOf(this, i);
    const float ox = float(m_originX), oy = float(m_originY), a = angle * kDegToRad;
    // An empty entry slot counts as a failed draw, and the drawer is not called with null.
    const bool ok = f.useEntry ? (f.entry && GR_TPE_DrawExt(f.entry, colour, ox, oy, x, y, xscale, yscale, a, alpha))
                               : GR_Texture_DrawExt(f.texture, colour, ox, oy, x, y, xscale, yscale, a, alpha);
    if (!ok) Failed(this, 0);
}

// Same path as Draw, with position, scale, angle, colour and alpha read from the instance. There
// is no sequence test here, so a negative image index always goes through the wrap.
void CSprite::DrawInstance(CInstance* inst) {
    ProfileStageScope stage(kStageSpriteDraw);
    if (m_frameCount <= 0 || inst == nullptr) return;
    if (m_type != SPRITE_SKELETON) {
        const float r = float(m_maxRadius);
        if (!Visible(inst->i_x, inst->i_y,
                     MaxNaN(std::fabs(r * inst->i_imagescalex), std::fabs(r * inst->i_imagescaley))))
            return;
    }
    // Read after culling, so an instance outside the view never has its image index asked for.
    const float frame = inst->GetImageIndex();
    if (m_type == SPRITE_SKELETON) {
        DrawSkeletonSprite(this, inst, inst->i_imageblend, frame, inst->i_x, inst->i_y, inst->i_imagescalex,
                           inst->i_imagescaley, inst->i_imageangle, inst->i_imagealpha);
        return;
    }
    const int i = ReduceFrame(std::trunc(double(frame)), m_frameCount);
    if (m_type == SPRITE_VECTOR) {
        DrawVector(i, inst->i_imageblend, float(m_originX), float(m_originY), inst->i_x, inst->i_y,
                   inst->i_imagescalex, inst->i_imagescaley, inst->i_imageangle, inst->i_imagealpha);
        return;
    }
    if (m_type != SPRITE_BITMAP) return;
    if (NineSliceEnabled()) {
        m_nineSlice->DrawSprite(inst->i_imageblend, i, this, false, inst->i_x, inst->i_y,
                                float(m_width) * inst->i_imagescalex, float(m_height) * inst->i_imagescaley,
                                inst->i_imageangle, inst->i_imagealpha);
        return;
    }
    const FrameRef f = FrameOf(this, i);
    const float ox = float(m_originX), oy = float(m_originY), a = inst->i_imageangle * kDegToRad;
    if (f.useEntry) {
        if (!f.entry || !GR_TPE_DrawExt(f.entry, inst->i_imageblend, ox, oy, inst->i_x, inst->i_y,
                                        inst->i_imagescalex, inst->i_imagescaley, a, inst->i_imagealpha))
            Failed(this, 3);
    } else if (!GR_Texture_DrawExt(f.texture, inst->i_imageblend, ox, oy, inst->i_x, inst->i_y, inst->i_imagescalex,
                                   inst->i_imagescaley, a, inst->i_imagealpha)) {
        Failed(this, 4);
    }
}

void CSprite::DrawSimple(float frame, float x, float y) {
    ProfileStageScope stage(kStageSpriteDrawSimple);
    if (m_frameCount <= 0) return;
    if (frame < 0 && HasSequence()) return;
    // There is no scale argument, so the stored radius is used as it is and only the world matrix
    // enlarges it.
    if (m_type != SPRITE_SKELETON && !Visible(x, y, float(m_maxRadius))) return;
    if (m_type == SPRITE_SKELETON) {
        // This bypasses DrawSkeletonSprite: the frame is passed on unwrapped and the current
        // instance is left alone.
        if (m_skeleton) m_skeleton->Draw(this, 0xFFFFFFFF, frame, x, y, 1, 1, 0, 1);
        return;
    }
    const int i = ReduceFrame(std::trunc(double(frame)), m_frameCount);
    if (m_type == SPRITE_VECTOR) {
        DrawVector(i, 0xFFFFFFFF, float(m_originX), float(m_originY), x, y, 1, 1, 0, 1);
        return;
    }
    if (m_type != SPRITE_BITMAP) return;
    if (NineSliceEnabled()) {
        m_nineSlice->DrawSprite(0xFFFFFFFF, i, this, false, x, y, float(m_width), float(m_height), 0, 1);
        return;
    }
    const FrameRef f = FrameOf(this, i);
    // The plain drawers take no origin, so the top-left corner is worked out here: x = 100 with
    // origin 32 draws from 68.
    const float dx = x - float(m_originX), dy = y - float(m_originY);
    if (f.useEntry) {
        if (!f.entry || !GR_TPE_Draw(f.entry, dx, dy)) Failed(this, 7);
    } else if (!GR_Texture_Draw(f.texture, dx, dy)) {
        Failed(this, 6);
    }
}

// Only the instance's position and image index are used; its blend colour, scale, angle and alpha
// are ignored.
void CSprite::DrawInstanceSimple(CInstance* inst) {
    ProfileStageScope stage(kStageSpriteDrawSimple);
    if (inst == nullptr) return;
    if (m_type != SPRITE_SKELETON && !Visible(inst->i_x, inst->i_y, float(m_maxRadius))) return;
    if (m_frameCount <= 0) return;
    const float frame = inst->GetImageIndex();
    if (m_type == SPRITE_SKELETON) {
        // Unlike DrawSimple, this goes through the helper, so the instance is current while
        // drawing and the frame wraps to its animation.
        DrawSkeletonSprite(this, inst, 0xFFFFFFFF, frame, inst->i_x, inst->i_y, 1, 1, 0, 1);
        return;
    }
    const int i = ReduceFrame(std::trunc(double(frame)), m_frameCount);
    if (m_type == SPRITE_VECTOR) {
        DrawVector(i, 0xFFFFFFFF, float(m_originX), float(m_originY), inst->i_x, inst->i_y, 1, 1, 0, 1);
        return;
    }
    if (m_type != SPRITE_BITMAP) return;
    if (NineSliceEnabled()) {
        m_nineSlice->DrawSprite(0xFFFFFFFF, i, this, false, inst->i_x, inst->i_y, float(m_width), float(m_height), 0,
                                1);
        return;
    }
    const FrameRef f = FrameOf(this, i);
    const float dx = inst->i_x - float(m_originX), dy = inst->i_y - float(m_originY);
    if (f.useEntry) {
        if (!f.entry || !GR_TPE_Draw(f.entry, dx, dy)) Failed(this, 9);
    } else if (!GR_Texture_Draw(f.texture, dx, dy)) {
        Failed(this, 8);
    }
}

// Places the frame on four free corners, so origin and m_maxRadius do not describe the result and
// no culling is done.
void CSprite::DrawPos(int frame, uint32_t colour, float x1, float y1, float x2, float y2, float x3, float y3,
                      float x4, float y4, float alpha) {
    if (m_frameCount <= 0) return;
    if (frame < 0 && HasSequence()) return;
    if (RefuseNineSlice(this)) return;
    // Only page entries can be drawn this way. Vector, skeleton and texture-only sprites return
    // without a message.
    if (m_type != SPRITE_BITMAP || m_frameEntries == nullptr) return;
    const int i = ReduceFrame(frame, m_frameCount);
    TPageEntry* e = m_frameEntries[i];
    if (!e || !GR_TPE_DrawPos(e, colour, x1, y1, x2, y2, x3, y3, x4, y4, alpha)) Failed(this, 5);
}

void CSprite::DrawStretched(int frame, uint32_t colour, float x, float y, float width, float height, float alpha) {
    if (m_frameCount <= 0) return;
    if (frame < 0 && HasSequence()) return;
    // Written as negated comparisons so that NaN sizes are refused along with zero and negative
    // ones. The sprite's own size is checked because it is the divisor for the scales below.
    if (!(width > 0) || !(height > 0) || m_width <= 0 || m_height <= 0) return;
    const int i = ReduceFrame(frame, m_frameCount);
    if (m_type == SPRITE_VECTOR) {
        // The origin is passed as zero because x and y name the top-left corner of the stretched
        // area, whatever the sprite's origin is.
        DrawVector(i, colour, 0, 0, x, y, width / float(m_width), height / float(m_height), 0, alpha);
        return;
    }
    if (m_type != SPRITE_BITMAP) return;
    if (NineSliceEnabled()) {
        m_nineSlice->DrawSprite(colour, i, this, true, x, y, width, height, 0, alpha);
        return;
    }
    const FrameRef f = FrameOf(this, i);
    const float xs = width / float(m_width), ys = height / float(m_height);
    if (f.useEntry) {
        if (!f.entry || !GR_TPE_DrawExt(f.entry, colour, 0, 0, x, y, xs, ys, 0, alpha)) Failed(this, 10);
    } else if (!GR_Texture_DrawExt(f.texture, colour, 0, 0, x, y, xs, ys, 0, alpha)) {
        Failed(this, 11);
    }
}

void CSprite::DrawPart(int frame, uint32_t colour, float left, float top, float width, float height, float x,
                       float y, float xscale, float yscale, float alpha) {
    if (m_frameCount <= 0) return;
    if (frame < 0 && HasSequence()) return;
    if (m_type != SPRITE_BITMAP) return;
    // The type test comes first, so vector and skeleton sprites leave silently here, whereas
    // DrawPos and DrawTiled raise the nine-slice error whatever the type.
    if (RefuseNineSlice(this)) return;
    const int i = ReduceFrame(frame, m_frameCount);
    const FrameRef f = FrameOf(this, i);
    if (f.useEntry) {
        if (!f.entry || !GR_TPE_DrawPart(f.entry, colour, left, top, width, height, x, y, xscale, yscale, 0, alpha))
            Failed(this, 12);
    } else if (!GR_Texture_DrawPart(f.texture, colour, left, top, width, height, x, y, xscale, yscale, 0, alpha)) {
        Failed(this, 13);
    }
}

void CSprite::DrawGeneral(int frame, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                          float width, float height, float x, float y, float xscale, float yscale, float angle,
                          float alpha) {
    if (m_frameCount <= 0) return;
    if (frame < 0 && HasSequence()) return;
    if (m_type != SPRITE_BITMAP) return;
    {
        const float w = width * xscale, h = height * yscale;
        const double a = double(angle) * 3.141592653589793 / 180.0;
        // The region's corner sits at (x, y), so its middle is half the size, turned by the angle
        // with y pointing down. For w = 100, h = 40 and 90 degrees, the middle lies at x + 20, y -
        // 50.
        const float cx = x + float((w * std::cos(a) + h * std::sin(a)) / 2);
        const float cy = y + float((h * std::cos(a) - w * std::sin(a)) / 2);
        if (!g_NoCulling) {
            float centre[3], s;
            WorldSphere(cx, cy, centre, &s);
            const CullPlanes* planes = GR_Matrix_GetViewProjection();
            // The radius is half the region's diagonal, about 53.9 for 100 by 40. Squaring makes
            // mirrored scales count as positive. Returning here precedes the nine-slice refusal,
            // so a culled draw raises no error.
            if (planes && !Frustum_ContainsSphere(planes->plane, centre, s * std::sqrt(w * w + h * h) / 2)) return;
        }
    }
    if (RefuseNineSlice(this)) return;
    const int i = ReduceFrame(frame, m_frameCount);
    const FrameRef f = FrameOf(this, i);
    const float a = angle * kDegToRad;
    if (f.useEntry) {
        if (!f.entry ||
            !GR_TPE_DrawGeneral(f.entry, c1, c2, c3, c4, left, top, width, height, x, y, xscale, yscale, a, alpha))
            Failed(this, 14);
    } else if (!GR_Texture_DrawGeneral(f.texture, c1, c2, c3, c4, left, top, width, height, x, y, xscale, yscale, a,
                                       alpha)) {
        Failed(this, 15);
    }
}

void CSprite::DrawTiled(int frame, bool tileH, bool tileV, uint32_t colour, float x, float y, float xscale,
                        float yscale, float areaL, float areaT, float areaW, float areaH, float alpha) {
    if (m_frameCount <= 0) return;
    if (frame < 0 && HasSequence()) return;
    if (RefuseNineSlice(this)) return;
    const int i = ReduceFrame(frame, m_frameCount);
    if (m_type == SPRITE_VECTOR) {
        DrawVectorTiled(this, i, tileH, tileV, colour, x, y, xscale, yscale, areaL, areaT, areaW, areaH, alpha);
        return;
    }
    if (m_type != SPRITE_BITMAP) return;
    const FrameRef f = FrameOf(this, i);
    const float ox = float(m_originX), oy = float(m_originY);
    if (f.useEntry) {
        // The area is not handed to the page-entry drawer; only the texture and vector routes
        // receive it.
        if (!f.entry || !GR_TPE_DrawTiled(f.entry, tileH, tileV, colour, ox, oy, x, y, xscale, yscale, alpha))
            Failed(this, 16);
    } else if (!GR_Texture_DrawTiled(f.texture, tileH, tileV, colour, ox, oy, x, y, xscale, yscale, areaL, areaT,
                                     areaW, areaH, alpha)) {
        Failed(this, 17);
    }
}

CInstance* g_DrawingInstance = nullptr;

// Entry point for drawing an instance by its sprite index. A null instance or an index without a
// sprite draws nothing and logs nothing.
void Sprite_DrawInstance(CInstance* inst) {
    if (inst == nullptr) return;
    CSprite* s = Sprite_Data(inst->i_spriteindex);
    if (s == nullptr) return;
    // The flag must be set only while the instance has default blend, scale, angle and alpha,
    // because the simple route ignores all four.
    if (inst->m_Instflags & INSTFLAG_PLAIN_DRAW)
        s->DrawInstanceSimple(inst);
    else
        s->DrawInstance(inst);
}
