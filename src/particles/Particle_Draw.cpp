// Drawing particle systems (shape quads, game-data shape images, sprites,
// additive switching), the fourteen shape textures from the runner's
// embedded images and their replacements by name from the game data, and
// the module's reset and shutdown.
#include <cmath>
#include <cstring>

#include "core/Colour.h"
#include "graphics/Graphics_Draw.h"
#include "graphics/Graphics_Device.h"
#include "graphics/Graphics_Texture.h"
#include "graphics/Graphics_View.h"
#include "graphics/RenderStateManager.h"
#include "graphics/TextureLoadManager.h"
#include "linux/Graphics_FunctionsM.h"
#include "particles/Particle.h"
#include "game/EmbeddedImage.h"
#include "game/Run_Main.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

// The position in this table is the shape number a particle type stores, so the order is fixed:
// the built-in effects set 10 for the explosion and 13 for the snow. Embedded image numbers run
// one higher, 1 to 14.
const char* const kParticleShapeNames[14] = {
    "pt_shape_pixel", "pt_shape_disk",  "pt_shape_square", "pt_shape_line",      "pt_shape_star",
    "pt_shape_circle", "pt_shape_ring", "pt_shape_sphere", "pt_shape_flare",     "pt_shape_spark",
    "pt_shape_explosion", "pt_shape_cloud", "pt_shape_smoke", "pt_shape_snow"};

// A target rate of zero or less falls back to 30, so callers can divide by the result.
double Particle_FrameRate() {
    const int32_t r = Run_TargetRate();
    return r > 0 ? double(r) : 30.0;
}

namespace {
// Texture ids, with -1 for none.
int s_shapeTextures[14] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
EmbeddedImage* s_shapeImages[14] = {};
int s_bankImage16 = -1;

// DrawEmitter saves these states before its loop and writes them back when it leaves additive
// drawing.
constexpr uint32_t kBlendStates[4] = {6, 7, 34, 35};

// Replacements set from outside. They win over the built-in texture, and nothing here frees them.
CDeviceTexture* s_shapeOverride[14] = {};

// The shape must already be checked to be 0 to 13. A texture that is not ready gives null, and the
// particle is then not drawn.
CDeviceTexture* ShapeTexture(int32_t shape) {
    if (s_shapeOverride[shape]) return s_shapeOverride[shape];
    const int id = s_shapeTextures[shape];
    if (id < 0 || !GR_Texture_IsReady(id, false, false, false, true)) return nullptr;
    TextureTableEntry* e = GR_Texture_Find(id);
    return e ? e->texture : nullptr;
}

// Walks the particles from first up to, but not including, end. The loop tests for inequality, so
// step has to land exactly on end; that lets one loop run both forwards and backwards.
void DrawEmitter(const CParticleSystem* ps, CParticleEmitter* em, int32_t first, int32_t end, int32_t step,
                 uint32_t colour, float alpha) {
    // Spawning already adds the system position to global-space particles, so adding it again here
    // would shift them twice.
    const float offX = ps->globalSpace ? 0.0f : ps->x, offY = ps->globalSpace ? 0.0f : ps->y;
    uint32_t saved[4];
    for (int i = 0; i < 4; ++i) saved[i] = g_States.GetRenderState(kBlendStates[i]);
    bool additiveOn = false;
    for (int32_t k = first; k != end; k += step) {
        CParticle& p = em->particles[size_t(k)];
        // Ends the whole emitter, not just this particle, and keeps the division by life below
        // away from zero.
        if (p.life < 1) break;
        const CParticleType* t = ParticleType_Get(p.type);
        if (!t) continue;
        CSprite* sprite = Sprite_Exists(t->sprite) ? Sprite_Data(t->sprite) : nullptr;
        EmbeddedImage* image = nullptr;
        if (!sprite) {
            if (t->shape < 0 || t->shape > 13) break;
            image = s_shapeImages[t->shape];
        } else {
            if (sprite->m_frameCount <= 0) break;
            if (t->animate) {
                if (t->stretch) {
                    // Spreads the frames over the life: with 8 frames, a life of 40 and an age of
                    // 10, the image is 2 past the start.
                    p.image = float(p.startImage) + float(p.age) * float(sprite->m_frameCount) / float(p.life);
                } else if (!sprite->HasSequence()) {
                    // The image advances per draw, not per step, so drawing a system twice
                    // animates it twice as fast.
                    p.image += 1;
                } else {
                    double fps = Particle_FrameRate();
                    p.image += float(1.0 / fps);
                }
            }
        }
        // A triangle wave over 16 steps: phase 0 gives w = -1, phase 4 gives 0, phase 8 gives 1
        // and phase 12 gives 0 again. The seed shifts the phase so that particles do not wiggle in
        // unison, and it counts double here so that angle and size differ too.
        const float a = float((int64_t(p.age) + 2 * int64_t(p.seed)) % 16) * 0.25f;
        const float w = (a > 2 ? 4 - a : a) - 1;
        const float b = float((int64_t(p.age) + p.seed) % 16) * 0.25f;
        const float v = (b > 2 ? 4 - b : b) - 1;
        const float angle = p.orientation + (t->angRelative ? p.direction : 0.0f) + w * t->angWiggle;
        const float wf = p.sizeX + v * t->sizeXWiggle, hf = p.sizeY + v * t->sizeYWiggle;
        // Blending is switched only where neighbouring particles differ, which spares state
        // changes in a uniform run.
        if (t->additive && !additiveOn) {
            GR_SetBlendMode(1);
            additiveOn = true;
        } else if (!t->additive && additiveOn) {
            for (int i = 0; i < 4; ++i) g_States.SetRenderState(kBlendStates[i], saved[i]);
            additiveOn = false;
        }
        const uint32_t c = Colour_Multiply(uint32_t(ps->colour) & 0xFFFFFF, Colour_Multiply(uint32_t(p.colour), colour));
        const float al = p.alpha * ps->alpha * alpha;
        const float x = p.x + offX, y = p.y + offY;
        const float xs = wf * t->xScale, ys = hf * t->yScale;
        if (sprite) {
            sprite->Draw(c, p.image, x, y, xs, ys, angle, al);
        } else if (image && image->entry) {
            GR_TPE_DrawExt(image->entry, c, 32, 32, x, y, xs, ys, angle * 0.0174533f, al);
        } else if (CDeviceTexture* tex = ShapeTexture(t->shape)) {
            const float px = std::trunc(x), py = std::trunc(y);
            // At scale 1 the quad reaches 32 units each way from its centre, so it is 64 across.
            const float x0 = -32 * xs, x1 = 32 * xs, y0 = -32 * ys, y1 = 32 * ys;
            float cx[4], cy[4];
            const float xs4[4] = {x0, x1, x1, x0}, ys4[4] = {y0, y0, y1, y1};
            if (std::fabs(angle) < 0.0001f) {
                for (int i = 0; i < 4; ++i) cx[i] = px + xs4[i], cy[i] = py + ys4[i];
            } else {
                const float r = angle * 3.1415927f / 180, sn = std::sin(r), cs = std::cos(r);
                // At 90 degrees the offset (32, 0) becomes (0, -32).
                for (int i = 0; i < 4; ++i) cx[i] = px + xs4[i] * cs + ys4[i] * sn, cy[i] = py - xs4[i] * sn + ys4[i] * cs;
            }
            uint32_t col[4];
            GR_QuadColours(c, al, col);
            GR_DrawQuad(tex, col[0], col[1], col[2], col[3], cx[0], cy[0], cx[1], cy[1], cx[2], cy[2], cx[3], cy[3], 0,
                        0, 1, 1);
        }
    }
    // Without this the next emitter would save the additive states as its normal ones.
    if (additiveOn)
        for (int i = 0; i < 4; ++i) g_States.SetRenderState(kBlendStates[i], saved[i]);
}
}  // namespace

void ParticleSystem_Draw(int32_t s, uint32_t colour, float alpha) {
    CParticleSystem* ps = ParticleSystem_Get(s);
    if (!ps) return;
    float world[16];
    // Global-space particles were put through the system's matrix when spawned, so they are drawn
    // with an identity matrix and the caller's matrix is put back afterwards.
    if (ps->globalSpace) {
        Graphics::GetMatrix(2, world);
        static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        Graphics::SetMatrix(2, kIdentity);
        GR_ViewBounds_Invalidate();
    }
    for (CParticleEmitter* em : ps->emitters) {
        if (!em->enabled || em->count <= 0) continue;
        // Spawning appends to the list, so counting up draws later additions on top and counting
        // down draws them underneath.
        if (ps->oldToNew) DrawEmitter(ps, em, 0, em->count, 1, colour, alpha);
        else DrawEmitter(ps, em, em->count - 1, -1, -1, colour, alpha);
    }
    if (ps->globalSpace) {
        Graphics::SetMatrix(2, world);
        GR_ViewBounds_Invalidate();
    }
}

void Particle_SetShapeTexture(int32_t shape, CDeviceTexture* texture) {
    if (shape >= 0 && shape < 14) s_shapeOverride[shape] = texture;
}

// Also clears the images found by name, so Particle_FindShapeImages has to run after this. Call
// Particle_FreeShapes before making the textures again, because the old ids are overwritten.
void Particle_CreateShapeTextures() {
    for (int i = 0; i < 14; ++i) {
        s_shapeImages[i] = nullptr;
        s_shapeTextures[i] = EmbeddedImage_CreateTexture(i + 1);
    }
    s_bankImage16 = EmbeddedImage_CreateTexture(16);
}

void Particle_FindShapeImages() {
    for (int i = 0; i < 14; ++i) s_shapeImages[i] = GR_EmbeddedImage_Find(kParticleShapeNames[i], true);
}

void Particle_ResetAll() {
    ParticleType_DestroyAll();
    ParticleSystem_DestroyAll();
}

// The reset comes first, since it would otherwise destroy the types just remade.
void Particle_GameRestart() {
    Particle_ResetAll();
    ParticleResources_RemakeTypes();
}

void Particle_FreeAll() {
    ParticleType_DestroyAll();
    ParticleSystem_DestroyAll();
    ParticleResources_Free();
    Particle_FreeShapes();
}

// Setting each id back to -1 makes a second call harmless.
void Particle_FreeShapes() {
    for (int& id : s_shapeTextures) {
        if (id >= 0) GR_Texture_Free(id);
        id = -1;
    }
    if (s_bankImage16 >= 0) GR_Texture_Free(s_bankImage16);
    s_bankImage16 = -1;
    for (auto& img : s_shapeImages) img = nullptr;
}
