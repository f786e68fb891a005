// The particle stage of the game step: every automatically updated system
// ages its particles, kills and spawns, moves, grows, colours and fades them,
// and runs each emitter's emission schedule. Works in steps: speeds are
// pixels per update and lives count updates.
#include <cmath>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/Random.h"
#include "particles/Particle.h"
#include "game/Run_Main.h"
#include "vm/VM_DebugStage.h"

namespace {
constexpr float kPi = 3.1415927f;

// Spawned particles are handled in the pass that spawns them, so a type
// that spawns at death or every step can multiply within one update: what
// one update of a system may spawn, over all its emitters, is bounded, and
// the system as a whole holds no more than one emitter may.
constexpr int64_t kMaxSpawnsPerUpdate = int64_t(1) << 16;

struct SpawnBudget {
    int64_t spawned = 0;     // this update, all emitters
    int64_t systemTotal = 0; // particles of the whole system
    bool clamped = false;
};
SpawnBudget s_budget;

// n particles of a type at a point (death and step spawns).
void SpawnAt(CParticleSystem* ps, CParticleEmitter* em, int32_t type, int32_t n, float x, float y) {
    if (n <= 0) return;
    if (s_budget.systemTotal + n > kParticleMaxPerEmitter) {
        Error_Raise("particle update :: cannot hold %lld particles in one system (at most %lld)",
                    (long long)(s_budget.systemTotal + n), (long long)kParticleMaxPerEmitter);
        return;
    }
    if (s_budget.spawned + n > kMaxSpawnsPerUpdate) {
        if (!s_budget.clamped)
            g_pConsole->Output("particle update :: more than %lld particles spawned in one update, the rest are not\n",
                               (long long)kMaxSpawnsPerUpdate);
        s_budget.clamped = true;
        n = int32_t(kMaxSpawnsPerUpdate - s_budget.spawned);
        if (n <= 0) return;
    }
    s_budget.spawned += n;
    s_budget.systemTotal += n;
    if (int64_t(em->count) + n >= int64_t(em->particles.size()))
        em->particles.resize(size_t(em->count) + size_t(n) + 100);
    for (int32_t i = 0; i < n; ++i) {
        CParticle& rec = em->particles[size_t(em->count)];
        if (Particle_Create(ps, type, &rec, x, y)) ++em->count;
    }
}

// A negative spawn number -k gives one particle with probability 1/k.
int32_t SpawnCount(int32_t n) {
    if (n >= 0) return n;
    return int32_t(-double(n) * Random_Real(1)) == 0 ? 1 : 0;
}

void UpdateLife(CParticleSystem* ps, CParticleEmitter* em) {
    for (int32_t j = 0; j < em->count; ++j) {
        CParticle* p = &em->particles[size_t(j)];
        const CParticleType* t = ParticleType_Get(p->type);
        p->age += 1;
        if (p->age >= p->life) {
            p->alive = false;
            if (t) {
                const int32_t n = SpawnCount(t->deathNumber);
                const float x = p->x, y = p->y;
                if (n > 0) SpawnAt(ps, em, t->deathType, n, x, y);
            }
        }
        if (!t) continue;
        p = &em->particles[size_t(j)];
        if (!p->alive) continue;
        const int32_t n = SpawnCount(t->stepNumber);
        if (n <= 0) continue;
        if (t->stepType == p->type) {
            Error_Raise("Error: a particle cannot spawn another of the same type");
            continue;
        }
        SpawnAt(ps, em, t->stepType, n, p->x, p->y);
    }
    int32_t i = 0;
    for (int32_t k = 0; k < em->count; ++k) {
        if (!em->particles[size_t(k)].alive) continue;
        if (k != i) em->particles[size_t(i)] = em->particles[size_t(k)];
        ++i;
    }
    em->count = i;
}

// Triangle wave between -1 and 1 over `period` steps.
float Wave(int64_t phase, int32_t period, float div) {
    const float a = float(((phase % period) + period) % period) / div;
    return (a > 2 ? 4 - a : a) - 1;
}

void UpdateMotion(CParticleEmitter* em) {
    for (int32_t j = 0; j < em->count; ++j) {
        CParticle& p = em->particles[size_t(j)];
        const CParticleType* t = ParticleType_Get(p.type);
        if (!t) continue;
        p.speed = std::max(0.0f, p.speed + t->speedIncr);
        p.direction += t->dirIncr;
        p.orientation += t->angIncr;
        if (t->gravAmount != 0) {
            const float G = t->gravAmount;
            const float d = p.direction * kPi / 180, g = t->gravDir * kPi / 180;
            const float X = std::cos(g) * G + std::cos(d) * p.speed;
            const float Y = -std::sin(g) * G - std::sin(d) * p.speed;
            if (X == 0) {
                p.direction = Y > 0 ? 270.0f : 90.0f;
            } else {
                const float th = std::atan2(Y, X) * 180 / kPi;
                p.direction = th > 0 ? 360 - th : -th;
            }
            p.direction = p.direction - 360 * std::floor(p.direction / 360);
            p.speed = std::sqrt(X * X + Y * Y);
        }
        const float w1 = Wave(int64_t(p.age) + 3 * int64_t(p.seed), 24, 6);
        const float w2 = Wave(int64_t(p.age) + 4 * int64_t(p.seed), 20, 5);
        const float dir = (p.direction + w1 * t->dirWiggle) * kPi / 180;
        const float sp = p.speed + w2 * t->speedWiggle;
        p.x += std::cos(dir) * sp;
        p.y -= std::sin(dir) * sp;
    }
}

void UpdateLook(CParticleEmitter* em) {
    for (int32_t j = 0; j < em->count; ++j) {
        CParticle& p = em->particles[size_t(j)];
        const CParticleType* t = ParticleType_Get(p.type);
        if (!t) continue;
        p.sizeX = std::max(0.0f, p.sizeX + t->sizeXIncr);
        p.sizeY = std::max(0.0f, p.sizeY + t->sizeYIncr);
        Particle_UpdateColour(&p);
        const float k = p.life <= 0 ? 1.0f : 2.0f * float(p.age) / float(p.life);
        p.alpha = k < 1 ? (1 - k) * t->alpha1 + k * t->alpha2 : (2 - k) * t->alpha2 + (k - 1) * t->alpha3;
    }
}

void EmitOnce(int32_t s, int32_t e, CParticleEmitter* em) {
    if (!em->exists || !em->enabled) return;
    ParticleEmitter_Spawn(s, e, em->shape, em->distribution, em->type, em->xmin, em->ymin, em->xmax - em->xmin,
                          em->ymax - em->ymin, em->number);
}

double TimeStep(int32_t unit) { return unit == 1 ? 1.0 : double(float(double(g_StepDelta) * 0.000001)); }
}  // namespace

void ParticleSystem_Update(int32_t s) {
    CParticleSystem* ps = ParticleSystem_Get(s);
    if (!ps) return;
    s_budget = SpawnBudget{};
    for (const CParticleEmitter* em : ps->emitters) s_budget.systemTotal += em->count;
    for (size_t e = 0; e < ps->emitters.size(); ++e) {
        // The system may be destroyed or cleared by a script error's handler
        // only after this returns; spawns never touch the emitter list.
        CParticleEmitter* em = ps->emitters[e];
        if (!em->enabled || (!em->exists && !em->draining)) continue;
        UpdateLife(ps, em);
        UpdateMotion(em);
        UpdateLook(em);
        bool delayOnly = false;
        if (em->delayRemaining > 0) {
            delayOnly = true;
            em->delayRemaining -= TimeStep(em->delayUnit);
            if (em->delayRemaining <= 0) EmitOnce(s, int32_t(e), em);
        } else if (em->mode != 1) {
            em->intervalRemaining -= TimeStep(em->intervalUnit);
            if (em->intervalRemaining <= 0) {
                EmitOnce(s, int32_t(e), em);
                em->intervalRemaining = Particle_DrawRemaining(em->intervalMin, em->intervalMax, em->intervalUnit);
            }
        }
        if (!delayOnly && em->count == 0) em->draining = false;
    }
}

void ParticleSystem_UpdateAll() {
    ProfileStageScope stage(kStageParticleSystemUpdateAll);
    for (int32_t s = 0; s < ParticleSystem_GetTableSize(); ++s) {
        CParticleSystem* ps = ParticleSystem_Get(s);
        if (ps && ps->autoUpdate) ParticleSystem_Update(s);
    }
}
