// Particle types: the global type table, the setters, and the two
// type-driven operations on a particle record (creation and colour).
// Random numbers are drawn in a fixed order: games with a fixed seed rely on
// getting the same particles.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "core/Colour.h"
#include "core/Random.h"
#include "particles/Particle.h"

namespace {
// Keeps particle types in one table whose index is the type number handed out, and turns a type
// into the starting state and colour of a particle. Setters only write fields of the type;
// Particle_Create reads them once per particle, while Particle_UpdateColour reads the type again
// on later calls, so changing a type also affects particles already alive. A null entry is a
// destroyed type whose number is free for reuse.
std::vector<CParticleType*> s_types;

CParticleType* Get(int32_t t) {
    if (t < 0 || t >= int32_t(s_types.size())) return nullptr;
    return s_types[size_t(t)];
}

// A value in [a, b]: drawn only when the range is not empty.
float InRange(float a, float b) {
    // An empty or reversed range returns a without using up a random number, so changing a type's
    // limits can shift every later draw.
    if (double(b) - double(a) > 0) return float(double(a) + (double(b) - double(a)) * Random_Real(1));
    return a;
}
double InRangeD(double a, double b) {
    if (b - a > 0) return a + (b - a) * Random_Real(1);
    return a;
}

// Red goes in the lowest byte: 255, 128, 0 gives 0x0080FF. Each channel is masked, not clamped, so
// 256 wraps to 0.
uint32_t PackRGB(int64_t r, int64_t g, int64_t b) {
    return uint32_t(r & 0xFF) | uint32_t(g & 0xFF) << 8 | uint32_t(b & 0xFF) << 16;
}
}  // namespace

// The lowest free slot is reused before the table grows. Particles hold the type number, not a
// pointer, so survivors of a destroyed type take on whatever type gets its number next.
int32_t ParticleType_Create() {
    for (size_t i = 0; i < s_types.size(); ++i)
        if (!s_types[i]) {
            s_types[i] = new CParticleType();
            return int32_t(i);
        }
    s_types.push_back(new CParticleType());
    return int32_t(s_types.size() - 1);
}

// Assigns defaults in place, so pointers to the type stay valid. The blend flag and the last three
// colour slots survive the reset.
void ParticleType_Reset(int32_t t) {
    CParticleType* p = Get(t);
    if (!p) return;
    const bool additive = p->additive;
    const int32_t c4 = p->colour[3], c5 = p->colour[4], c6 = p->colour[5];
    *p = CParticleType();
    p->additive = additive;
    p->colour[3] = c4, p->colour[4] = c5, p->colour[5] = c6;
}

void ParticleType_Destroy(int32_t t) {
    CParticleType* p = Get(t);
    if (!p) return;
    delete p;
    // The slot is emptied, not erased, because erasing would renumber every type after it.
    s_types[size_t(t)] = nullptr;
}

bool ParticleType_Exists(int32_t t) { return Get(t) != nullptr; }
CParticleType* ParticleType_Get(int32_t t) { return Get(t); }
int32_t ParticleType_GetTableSize() { return int32_t(s_types.size()); }
// The pointer lasts only until the table grows or is released.
void* const* ParticleType_Table() { return reinterpret_cast<void* const*>(s_types.data()); }

int32_t ParticleType_CountInUse(int32_t* lastIndex, int32_t* tableSize) {
    return Particle_CountSlots(s_types, lastIndex, tableSize);
}

void ParticleType_DestroyAll() {
    for (CParticleType* p : s_types) delete p;
    s_types.clear();
    s_types.shrink_to_fit();
    Effect_Forget();
}

// Needs a parameter named t and leaves p declared in the caller. It expands to more than one
// statement, so it cannot be the body of an unbraced if. An unknown type makes the setter do
// nothing.
#define KN_TYPE_OR_RETURN \
    CParticleType* p = Get(t); \
    if (!p) return

void ParticleType_SetShape(int32_t t, int32_t shape) {
    KN_TYPE_OR_RETURN;
    p->shape = shape;
    // Drops any sprite set earlier; SetSprite, in contrast, leaves the shape as it was.
    p->sprite = -1;
}
void ParticleType_SetSprite(int32_t t, int32_t sprite, bool animate, bool stretch, bool random) {
    KN_TYPE_OR_RETURN;
    p->sprite = sprite, p->animate = animate, p->stretch = stretch, p->randomImage = random;
}
void ParticleType_SetSubimage(int32_t t, int32_t image) {
    KN_TYPE_OR_RETURN;
    p->startImage = image;
}
void ParticleType_SetSizeX(int32_t t, float mn, float mx, float incr, float wiggle) {
    KN_TYPE_OR_RETURN;
    p->sizeXMin = mn, p->sizeXMax = mx, p->sizeXIncr = incr, p->sizeXWiggle = wiggle;
}
void ParticleType_SetSizeY(int32_t t, float mn, float mx, float incr, float wiggle) {
    KN_TYPE_OR_RETURN;
    p->sizeYMin = mn, p->sizeYMax = mx, p->sizeYIncr = incr, p->sizeYWiggle = wiggle;
}
void ParticleType_SetSize(int32_t t, float mn, float mx, float incr, float wiggle) {
    ParticleType_SetSizeX(t, mn, mx, incr, wiggle);
    ParticleType_SetSizeY(t, mn, mx, incr, wiggle);
}
void ParticleType_SetScale(int32_t t, float xs, float ys) {
    KN_TYPE_OR_RETURN;
    p->xScale = xs, p->yScale = ys;
}
void ParticleType_SetLife(int32_t t, int32_t mn, int32_t mx) {
    KN_TYPE_OR_RETURN;
    p->lifeMin = mn, p->lifeMax = mx;
}
// A negative number is a chance: the update turns -4 into one particle with probability 1/4. The
// type must differ from t, or the update raises an error instead of spawning.
void ParticleType_SetStep(int32_t t, int32_t number, int32_t type) {
    KN_TYPE_OR_RETURN;
    p->stepNumber = number, p->stepType = type;
}
void ParticleType_SetDeath(int32_t t, int32_t number, int32_t type) {
    KN_TYPE_OR_RETURN;
    p->deathNumber = number, p->deathType = type;
}
void ParticleType_SetSpeed(int32_t t, float mn, float mx, float incr, float wiggle) {
    KN_TYPE_OR_RETURN;
    p->speedMin = mn, p->speedMax = mx, p->speedIncr = incr, p->speedWiggle = wiggle;
}
void ParticleType_SetDirection(int32_t t, float mn, float mx, float incr, float wiggle) {
    KN_TYPE_OR_RETURN;
    p->dirMin = mn, p->dirMax = mx, p->dirIncr = incr, p->dirWiggle = wiggle;
}
void ParticleType_SetOrientation(int32_t t, float mn, float mx, float incr, float wiggle, bool relative) {
    KN_TYPE_OR_RETURN;
    p->angMin = mn, p->angMax = mx, p->angIncr = incr, p->angWiggle = wiggle, p->angRelative = relative;
}
void ParticleType_SetGravity(int32_t t, float amount, float direction) {
    KN_TYPE_OR_RETURN;
    p->gravAmount = amount, p->gravDir = direction;
}
// Slots beyond the first keep their old values, which mode 0 does not read.
void ParticleType_SetColour1(int32_t t, int32_t c1) {
    KN_TYPE_OR_RETURN;
    p->colourMode = 0, p->colour[0] = c1;
}
void ParticleType_SetColour2(int32_t t, int32_t c1, int32_t c2) {
    KN_TYPE_OR_RETURN;
    p->colourMode = 1, p->colour[0] = c1, p->colour[1] = c2;
}
void ParticleType_SetColour3(int32_t t, int32_t c1, int32_t c2, int32_t c3) {
    KN_TYPE_OR_RETURN;
    p->colourMode = 2, p->colour[0] = c1, p->colour[1] = c2, p->colour[2] = c3;
}
void ParticleType_SetColourMix(int32_t t, int32_t c1, int32_t c2) {
    KN_TYPE_OR_RETURN;
    p->colourMode = 5, p->colour[0] = c1, p->colour[1] = c2;
}
void ParticleType_SetColourRGB(int32_t t, int32_t rmin, int32_t rmax, int32_t gmin, int32_t gmax, int32_t bmin,
                               int32_t bmax) {
    KN_TYPE_OR_RETURN;
    p->colourMode = 3;
    const int32_t w[6] = {rmin, rmax, gmin, gmax, bmin, bmax};
    for (int i = 0; i < 6; ++i) p->colour[i] = w[i];
}
void ParticleType_SetColourHSV(int32_t t, int32_t hmin, int32_t hmax, int32_t smin, int32_t smax, int32_t vmin,
                               int32_t vmax) {
    KN_TYPE_OR_RETURN;
    p->colourMode = 4;
    const int32_t w[6] = {hmin, hmax, smin, smax, vmin, vmax};
    for (int i = 0; i < 6; ++i) p->colour[i] = w[i];
}
void ParticleType_SetAlpha1(int32_t t, float a) {
    KN_TYPE_OR_RETURN;
    // The update blends across three alphas, so a constant one must fill them all.
    p->alpha1 = p->alpha2 = p->alpha3 = a;
}
void ParticleType_SetAlpha2(int32_t t, float start, float end) {
    KN_TYPE_OR_RETURN;
    // The midpoint makes the two-part blend a single straight line: 1 to 0 passes through 0.5 at
    // half life.
    p->alpha1 = start, p->alpha2 = (start + end) / 2, p->alpha3 = end;
}
void ParticleType_SetAlpha3(int32_t t, float start, float middle, float end) {
    KN_TYPE_OR_RETURN;
    p->alpha1 = start, p->alpha2 = middle, p->alpha3 = end;
}
void ParticleType_SetBlend(int32_t t, bool additive) {
    KN_TYPE_OR_RETURN;
    p->additive = additive;
}
#undef KN_TYPE_OR_RETURN

// Returns false with the record untouched if the type is missing. The order of the draws below is
// part of the behaviour: speed, direction, orientation, life, colour, size, image, seed.
bool Particle_Create(CParticleSystem* system, int32_t type, CParticle* p, float x, float y) {
    const CParticleType* t = Get(type);
    if (!t || !p) return false;
    p->alive = true;
    p->type = type;
    p->x = x, p->y = y;
    p->speed = InRange(t->speedMin, t->speedMax);
    p->direction = InRange(t->dirMin, t->dirMax);
    p->orientation = InRange(t->angMin, t->angMax);
    const float life = InRange(float(t->lifeMin), float(t->lifeMax));
    // Converting an out-of-range float to int is undefined, and a limit near INT32_MAX rounds up
    // to 2^31 as a float, hence the clamp. Otherwise the fraction is cut: 15.5 becomes 15.
    p->life = std::fabs(life) < 2147483520.0f ? int32_t(life) : (life > 0 ? INT32_MAX : INT32_MIN);
    p->age = 0;
    // Needs type, life and age set first; age 0 selects the birth colour, which may itself draw
    // random numbers.
    Particle_UpdateColour(p);
    p->alpha = t->alpha1;
    // One draw serves both axes, so they grow together: X 1 to 3 and Y 2 to 6 at 0.5 give 2 and 4.
    // It is drawn even when the ranges are empty.
    const double r = Random_Real(1);
    p->sizeX = float(t->sizeXMin + (double(t->sizeXMax) - t->sizeXMin) * r);
    p->sizeY = float(t->sizeYMin + (double(t->sizeYMax) - t->sizeYMin) * r);
    p->startImage = t->randomImage ? int32_t(Random_Int(10000)) : t->startImage;
    p->image = float(p->startImage);
    // Adds the system matrix's rotation in degrees: with matrix[4] = 1 and matrix[0] = 0 the
    // direction turns by 90. Orientation is not turned.
    if (system && system->globalSpace)
        p->direction += float(std::atan2(system->matrix[4], system->matrix[0]) * 57.295776f);
    // Offsets the phase of the wiggle waves, so particles of the same age need not sway in step.
    p->seed = int32_t(Random_Int(100000));
    return true;
}

void Particle_UpdateColour(CParticle* p) {
    const CParticleType* t = Get(p->type);
    if (!t) return;
    const uint32_t* w = reinterpret_cast<const uint32_t*>(t->colour);
    // Birth colour. A life below 1 also lands here, which keeps the divisions below away from
    // zero.
    if (p->age < 1 || p->life < 1) {
        switch (t->colourMode) {
            case 0:
            case 1:
            case 2: p->colour = int32_t(w[0]); break;
            case 3:
            case 4: {
                int64_t c[3];
                for (int i = 0; i < 3; ++i) {
                    // Channels are drawn in order and truncated: 10 to 20 at 0.55 gives 15.
                    c[i] = int64_t(float(InRangeD(double(w[2 * i]), double(w[2 * i + 1]))));
                }
                p->colour = t->colourMode == 3 ? int32_t(PackRGB(c[0], c[1], c[2]))
                                               : int32_t(Colour_MakeHSV(double(c[0]), double(c[1]), double(c[2])));
                break;
            }
            // Modes 3 to 5 are picked at random here and not touched by the code below, so the
            // particle keeps its colour as it ages.
            case 5: p->colour = int32_t(Colour_Merge(w[0], w[1], Random_Real(1))); break;
            default: break;
        }
        return;
    }
    if (t->colourMode == 1) {
        const double k = std::min(1.0, double(p->age) / double(p->life));
        p->colour = int32_t(Colour_Merge(w[0], w[1], k));
    } else if (t->colourMode == 2) {
        // k runs from 0 to 2, one unit per pair of colours: age 15 of 20 gives 1.5, halfway
        // between the second and third.
        const double k = std::min(2.0, 2.0 * double(p->age) / double(p->life));
        p->colour = int32_t(k < 1 ? Colour_Merge(w[0], w[1], k) : Colour_Merge(w[1], w[2], k - 1));
    }
}
