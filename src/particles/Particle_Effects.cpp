// Built-in effects: twelve ready-made effects in three sizes over 35 particle
// types made on first use, put into a shared system below the instances, one
// above them, or a layer's own effect system. Tuned for 30 steps per second
// and scaled by the factor f when the game runs faster.
#include <cfenv>
#include <cmath>
#include <unordered_map>

#include "core/Random.h"
#include "core/Prefault.h"
#include "particles/Particle.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "game/Run_Main.h"

namespace {
// -1 until Effect_Init makes them. Creation also gives -1 while room layers are not in use, and
// the next Effect_Init then tries again.
int32_t s_below = -1, s_above = -1;
bool s_typesMade = false;
// Types by kind: kind 0 has A and B per size; kinds 1, 2, 4..9 one per
// size; kind 3 one shared (and two unused); kinds 10 and 11 one each.
int32_t s_explA[3], s_explB[3], s_kind[12][3];
// Effect systems of layers by layer id.
KN_STARTUP_WRITTEN std::unordered_map<int32_t, int32_t> s_layerSystems;

// Set by ComputeFactor before an effect is built. Speeds and growth per step are multiplied by it
// and lives are divided by it.
float s_f = 1;

// Stretches a life given in steps at 30 per second: with a factor of 0.5, 15 becomes 30. Under the
// default rounding mode exact halves go to the even number.
int32_t L(double n) { return int32_t(std::nearbyint(n / s_f)); }

// Leaves the factor at 1 unless both the wanted rate r and g_Fps exceed 30. When r is less than
// 1.2 times g_Fps the wanted rate is used: 60 against 58 gives 30 / 60 = 0.5. Otherwise g_Fps
// decides: 60 against 40 gives 30 / 40 = 0.75.
void ComputeFactor() {
    double r;
    if (g_RoomLayersInUse) r = double(int32_t(Particle_FrameRate()));
    else r = g_CurrentRoom ? double(g_CurrentRoom->speed) : 0;
    const double m = double(g_Fps);
    s_f = 1;
    if (!g_CurrentRoom) return;
    if (r > 30 && m > 30) s_f = float(r / m < 1.2 ? 30 / r : 30 / m);
}

// Makes 6 + 6 + 1 + 2 + 18 + 2 = 35 types. They get no settings here; each effect function
// configures its types just before using them.
void CreateTypes() {
    for (int s = 0; s < 3; ++s) s_explA[s] = ParticleType_Create(), s_explB[s] = ParticleType_Create();
    for (int k = 1; k <= 2; ++k)
        for (int s = 0; s < 3; ++s) s_kind[k][s] = ParticleType_Create();
    s_kind[3][0] = s_kind[3][1] = s_kind[3][2] = ParticleType_Create();
    ParticleType_Create();
    ParticleType_Create();
    for (int k = 4; k <= 9; ++k)
        for (int s = 0; s < 3; ++s) s_kind[k][s] = ParticleType_Create();
    for (int k = 10; k <= 11; ++k) s_kind[k][0] = s_kind[k][1] = s_kind[k][2] = ParticleType_Create();
    s_typesMade = true;
}

// Sizes other than 0 and 2 count as the middle one, so the result can index the three-entry tables
// directly.
int SizeIndex(int32_t size) { return size == 0 ? 0 : size == 2 ? 2 : 1; }

// The types are set up again on every call because the factor may have changed since the last one.
// Living particles look their type up when drawn, so they see the new settings too. The colour is
// written to the particles instead, so earlier explosions keep theirs.
void Explosion(int32_t sys, int z, int32_t colour, float x, float y) {
    const float f = s_f;
    static const float kSize[3] = {0.1f, 0.3f, 0.4f}, kIncA[3] = {0.05f, 0.1f, 0.2f}, kIncB[3] = {0.1f, 0.2f, 0.4f};
    static const float kSpeed[3] = {2, 4, 7}, kSpeedInc[3] = {-0.1f, -0.18f, -0.2f};
    static const int kLifeMin[3] = {10, 12, 15}, kLifeMax[3] = {15, 17, 20};
    const int32_t a = s_explA[z], b = s_explB[z];
    ParticleType_SetShape(a, 10);
    // Growth per step shrinks by the factor while the life grows by it, so the final size stays
    // the same. For the middle size, 0.1 over 15 steps and 0.05 over 30 steps both add 1.5.
    ParticleType_SetSize(a, kSize[z], kSize[z], kIncA[z] * f, 0);
    ParticleType_SetOrientation(a, 0, 360, 0, 0, false);
    ParticleType_SetDirection(a, 0, 360, 0, 0);
    ParticleType_SetSpeed(a, kSpeed[z] * f, kSpeed[z] * f, kSpeedInc[z] * f, 0);
    ParticleType_SetAlpha2(a, 0.6f, 0);
    ParticleType_SetLife(a, L(kLifeMin[z]), L(kLifeMax[z]));
    ParticleType_SetShape(b, 10);
    ParticleType_SetSize(b, kSize[z], kSize[z], kIncB[z] * f, 0);
    ParticleType_SetOrientation(b, 0, 360, 0, 0, false);
    ParticleType_SetAlpha2(b, 0.8f, 0);
    ParticleType_SetLife(b, L(kLifeMax[z]), L(kLifeMax[z]));
    ParticleSystem_CreateParticlesColour(sys, a, colour, 20, x, y);
    // A single particle of colour 0 goes in after the 20 coloured ones. It grows twice as fast as
    // they do and gets the longest of their lives.
    ParticleSystem_CreateParticlesColour(sys, b, 0, 1, x, y);
}

// Accepts kinds 1 and 2 only, since kind - 1 picks the row of growth rates. The ring starts at
// size 0; at factor 1 the middle size grows by 0.25 for 13 to 15 steps, to between 3.25 and 3.75.
void Ring(int32_t sys, int kind, int z, int32_t colour, float x, float y) {
    const float f = s_f;
    static const float kInc[2][3] = {{0.15f, 0.25f, 0.4f}, {0.2f, 0.35f, 0.6f}};
    static const int kLifeMin[3] = {10, 13, 18}, kLifeMax[3] = {12, 15, 20};
    const int32_t t = s_kind[kind][z];
    ParticleType_SetShape(t, 6);
    ParticleType_SetSize(t, 0, 0, kInc[kind - 1][z] * f, 0);
    ParticleType_SetAlpha2(t, 1, 0);
    ParticleType_SetLife(t, L(kLifeMin[z]), L(kLifeMax[z]));
    if (kind == 2) ParticleType_SetScale(t, 1, 0.5f);
    ParticleSystem_CreateParticlesColour(sys, t, colour, 1, x, y);
}

void Firework(int32_t sys, int z, int32_t colour, float x, float y) {
    const float f = s_f;
    static const float kSpeedMax[3] = {3, 6, 8}, kGrav[3] = {0.1f, 0.15f, 0.17f};
    static const int kLifeMin[3] = {15, 20, 30}, kLifeMax[3] = {25, 30, 40}, kCount[3] = {75, 150, 250};
    // All three sizes share this type, so a firework of another size changes the settings of one
    // still burning.
    const int32_t t = s_kind[3][z];
    ParticleType_SetShape(t, 8);
    ParticleType_SetSize(t, 0.1f, 0.2f, 0, 0);
    ParticleType_SetSpeed(t, 0.5f * f, kSpeedMax[z] * f, 0, 0);
    ParticleType_SetDirection(t, 0, 360, 0, 0);
    ParticleType_SetAlpha2(t, 1, 0.4f);
    ParticleType_SetGravity(t, kGrav[z] * f, 270);
    ParticleType_SetLife(t, L(kLifeMin[z]), L(kLifeMax[z]));
    ParticleSystem_CreateParticlesColour(sys, t, colour, kCount[z], x, y);
}

// Kinds 4 and 5 use the same look, but each has its own types, so the speed and direction given to
// kind 5 never reach kind 4.
void Smoke(int32_t sys, int kind, int z, int32_t colour, float x, float y) {
    const float f = s_f;
    static const float kMin[3] = {0.2f, 0.4f, 0.4f}, kMax[3] = {0.4f, 0.7f, 1.0f};
    static const int kLife[3] = {25, 30, 50}, kCount[3] = {6, 11, 16}, kSpread[3] = {5, 15, 30};
    static const float kSpeedMin[3] = {3, 5, 6}, kSpeedMax[3] = {4, 6, 7};
    const int32_t t = s_kind[kind][z];
    ParticleType_SetShape(t, 10);
    ParticleType_SetSize(t, kMin[z], kMax[z], -0.01f * f, 0);
    ParticleType_SetAlpha2(t, 0.4f, 0);
    ParticleType_SetLife(t, L(kLife[z]), L(kLife[z]));
    if (kind == 5) {
        ParticleType_SetSpeed(t, kSpeedMin[z] * f, kSpeedMax[z] * f, 0, 0);
        ParticleType_SetDirection(t, 90, 90, 0, 0);
    }
    const int32_t s = kSpread[z];
    // Particles are created one by one because each needs its own place, in a square reaching 15
    // units each way from (x, y) for the middle size.
    for (int i = 0; i < kCount[z]; ++i) {
        const float px = x - float(s) + float(Random_Int(2 * s));
        const float py = y - float(s) + float(Random_Int(2 * s));
        ParticleSystem_CreateParticlesColour(sys, t, colour, 1, px, py);
    }
}

// Accepts kinds 6 to 8, which take shapes 4, 9 and 8. Growth is negative and matched to the life,
// so a particle shrinks to nothing as it ends: the middle size loses 0.03 over 25 steps, which is
// its full 0.75. Change the size, growth and life tables together.
void Star(int32_t sys, int kind, int z, int32_t colour, float x, float y) {
    const float f = s_f;
    static const float kInc[3] = {-0.02f, -0.03f, -0.04f}, kSize[3] = {0.4f, 0.75f, 1.2f};
    static const int kLife[3] = {20, 25, 30};
    static const int kShape[3] = {4, 9, 8};
    const int32_t t = s_kind[kind][z];
    ParticleType_SetShape(t, kShape[kind - 6]);
    if (kind == 6 && z == 0) ParticleType_SetSize(t, 0.4f, 0.3f, kInc[z] * f, 0);
    else ParticleType_SetSize(t, kSize[z], kSize[z], kInc[z] * f, 0);
    ParticleType_SetOrientation(t, 0, 360, 0, 0, false);
    ParticleType_SetLife(t, L(kLife[z]), L(kLife[z]));
    ParticleSystem_CreateParticlesColour(sys, t, colour, 1, x, y);
}

// Clouds neither move nor grow, so the life is the only value that needs the factor.
void Cloud(int32_t sys, int z, int32_t colour, float x, float y) {
    static const float kSize[3] = {2, 4, 8};
    const int32_t t = s_kind[9][z];
    ParticleType_SetShape(t, 10);
    ParticleType_SetSize(t, kSize[z], kSize[z], 0, 0);
    ParticleType_SetScale(t, 1, 0.5f);
    ParticleType_SetAlpha3(t, 0, 0.3f, 0);
    ParticleType_SetLife(t, L(100), L(100));
    ParticleSystem_CreateParticlesColour(sys, t, colour, 1, x, y);
}

// Covers the room rather than a point, which is why it takes no position and does nothing without
// a current room. Each call adds just a few particles, so continuous weather needs a call every
// step.
void Weather(int32_t sys, int kind, int z, int32_t colour) {
    CRoom* room = g_CurrentRoom;
    if (!room) return;
    const float f = s_f;
    const int32_t t = s_kind[kind][z];
    const double w = room->width, h = room->height;
    int count;
    float xShift;
    if (kind == 10) {
        static const int kCount[3] = {2, 5, 9};
        ParticleType_SetShape(t, 3);
        ParticleType_SetSize(t, 0.2f, 0.3f, 0, 0);
        ParticleType_SetOrientation(t, 0, 0, 0, 0, true);
        ParticleType_SetSpeed(t, 7 * f, 7 * f, 0, 0);
        ParticleType_SetDirection(t, 260, 260, 0, 0);
        ParticleType_SetAlpha1(t, 0.4f);
        // The life follows the room height so that a drop gets past the bottom: 7 units over 0.2 h
        // steps is a path of 1.4 h. The factor cancels out, since it scales speed and life in
        // opposite ways.
        ParticleType_SetLife(t, L(0.2 * h), L(0.2 * h));
        count = kCount[z];
        xShift = 0;
    } else {
        static const int kCount[3] = {1, 3, 7};
        ParticleType_SetShape(t, 13);
        ParticleType_SetSize(t, 0.1f, 0.25f, 0, 0);
        ParticleType_SetAlpha1(t, 0.6f);
        ParticleType_SetOrientation(t, 0, 360, 0, 0, false);
        ParticleType_SetSpeed(t, 2.5f * f, 3 * f, 0, 0);
        ParticleType_SetDirection(t, 240, 300, 0, 20);
        // At 2.5 to 3 units a step this gives a path of 1.25 to 1.5 room heights, the extra making
        // up for flakes that fall at a slant.
        ParticleType_SetLife(t, L(0.5 * h), L(0.5 * h));
        count = kCount[z];
        xShift = 60;
    }
    for (int i = 0; i < count; ++i) {
        // Start points span 1.2 room widths. In a room 1000 wide, rain starts between 0 and 1200,
        // which makes up for its drift to the left, and snow between -60 and 1140. The height is
        // 10 to 30 units above the top edge, so particles do not pop into view.
        const float px = float(w * Random_Real(1) * 1.2) - xShift;
        const float py = float(Random_Real(20) - 30);
        ParticleSystem_CreateParticlesColour(sys, t, colour, 1, px, py);
    }
}

// True only if the system still exists, has an element in this room and that element sits on the
// given layer.
bool ElementOnLayer(int32_t s, CRoom* room, CLayer* layer) {
    CParticleSystem* ps = ParticleSystem_Get(s);
    if (!ps || ps->elementId == -1 || !room) return false;
    CLayer* on = nullptr;
    return CLayerManager::GetElementFromID(room, ps->elementId, &on) && on == layer;
}
}  // namespace

// May be called at any time: it makes only what is absent, including systems destroyed since the
// last call. The systems are persistent, so they outlast a room change. Their depths are queued
// and take effect with the next ParticleSystem_ApplyPendingDepths.
void Effect_Init() {
    if (!ParticleSystem_Exists(s_below)) {
        s_below = ParticleSystem_Create(-1, true);
        ParticleSystem_SetDepth(s_below, 50);
    }
    if (!ParticleSystem_Exists(s_above)) {
        s_above = ParticleSystem_Create(-1, true);
        ParticleSystem_SetDepth(s_above, -15000);
    }
    if (!s_typesMade) CreateTypes();
}

int32_t Effect_BelowSystem() { return s_below; }
int32_t Effect_AboveSystem() { return s_above; }

// The system number is fixed before Effect_Init runs in here, so a caller that wants one of the
// shared systems has to call Effect_Init before asking for its number.
void Effect_Create(int32_t system, int32_t kind, int32_t size, int32_t colour, float x, float y) {
    Effect_Init();
    if (kind < 0 || kind > 11) return;
    // Has to come before the switch, because the effect functions read the factor.
    ComputeFactor();
    const int z = SizeIndex(size);
    switch (kind) {
        case 0: Explosion(system, z, colour, x, y); break;
        case 1:
        case 2: Ring(system, kind, z, colour, x, y); break;
        case 3: Firework(system, z, colour, x, y); break;
        case 4:
        case 5: Smoke(system, kind, z, colour, x, y); break;
        case 6:
        case 7:
        case 8: Star(system, kind, z, colour, x, y); break;
        case 9: Cloud(system, z, colour, x, y); break;
        // Only kinds 10 and 11 get here after the range check above.
        default: Weather(system, kind, z, colour); break;
    }
}

// Removes the particles but keeps the systems and their emitters. A system not yet made is -1,
// which is ignored.
void Effect_Clear() {
    ParticleSystem_ClearParticles(s_below);
    ParticleSystem_ClearParticles(s_above);
}

int32_t Effect_LayerSystem(CRoom* room, CLayer* layer) {
    if (!layer) return -1;
    auto it = s_layerSystems.find(layer->m_id);
    // A stored index is only this layer's while that system's element is on
    // it: after the slot is reused it may name another layer's system.
    if (it != s_layerSystems.end() && ElementOnLayer(it->second, room, layer)) return it->second;
    // The new system ends with the room. If creation fails, the stored -1 does not pass
    // ElementOnLayer, so the next call tries again.
    const int32_t s = ParticleSystem_Create(layer->m_id, false);
    s_layerSystems[layer->m_id] = s;
    return s;
}

// For use once the particle types have been destroyed: the stored type numbers are then stale, and
// the next Effect_Init makes a new set.
void Effect_Forget() {
    s_typesMade = false;
}
