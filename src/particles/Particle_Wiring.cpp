// Joins the particle module to the runner: the step's particle stage, the
// room start and end, the deferred depth changes, the layer elements of
// kind 6 (made from assets, drawn with the element's transform), the PSEM and
// PSYS chunk readers, the shape textures and images, and the shutdown.
#include <cmath>

#include "linux/Graphics_FunctionsM.h"
#include "particles/Particle.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "game/Kestrelon.h"
#include "game/Run_Main.h"
#include "game/Runner_Form.h"
#include "sequence/Sequence_Draw.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Model.h"
#include "sequence/Sequence_Play.h"

namespace {
ChunkReaderFn s_prevEmbi = nullptr;

void ElementCreate(CRoom*, CLayer* layer, CLayerParticleElement* el) {
    if (el->m_systemID != -1 || el->m_ps == -1) return;
    ParticleSystemResource_Instantiate(el->m_ps, layer ? layer->m_id : -1, false, el);
}

void ElementDraw(CRoom*, CLayer*, CLayerParticleElement* el) {
    const int32_t s = el->m_systemID;
    CParticleSystem* ps = ParticleSystem_Get(s);
    if (!ps || !ps->autoDraw) return;
    // World transform: scale, then the element's and system's angle
    // (counter-clockwise on screen), then the element's position.
    const float a = (el->m_imageAngle + ps->angle) * 3.1415927f / 180;
    const float c = std::cos(a), sn = std::sin(a);
    const float m[16] = {el->m_imageScaleX * c,  -el->m_imageScaleX * sn, 0, 0,
                         el->m_imageScaleY * sn, el->m_imageScaleY * c,   0, 0,
                         0,                      0,                       1, 0,
                         el->m_x,                el->m_y,                 0, 1};
    float saved[16];
    Graphics::GetMatrix(2, saved);
    Graphics::SetMatrix(2, m);
    ParticleSystem_SetMatrix(s, m);
    ParticleSystem_Draw(s, el->m_imageBlend & 0xFFFFFFu, el->m_imageAlpha);
    Graphics::SetMatrix(2, saved);
}

void BeforeRoom() { Effect_Clear(); }

// ---- Particle tracks of sequences ----------------------------------------------

// The particle key of a track's keyframe at the head, or null.
const CParticleTrackKey* ParticleKeyAt(CSequenceBaseTrack* t, float head, float length) {
    IKeyframeStore* st = t ? t->FindKeyframeStore() : nullptr;
    if (!st) return nullptr;
    const int32_t i = st->GetKeyframeIndexAtTime(head, length);
    return i < 0 ? nullptr : st->keys[size_t(i)]->FirstKey<CParticleTrackKey>();
}

// Places and steps the system the drawing made for the track's key: the
// system follows the track's world transform, re-bursts its burst emitters
// when the head wrapped, and advances one step.
void PlayParticleTrack(CSequenceInstance* inst, CSequenceBaseTrack* t, const Matrix44* world, float head,
                       float length) {
    if (!inst || !ParticleKeyAt(t, head, length)) return;
    auto it = inst->particleSystems.find(t->id);
    if (it == inst->particleSystems.end() || it->second == -1) return;
    const int32_t s = it->second;
    CParticleSystem* ps = ParticleSystem_Get(s);
    if (!ps) return;
    ParticleSystem_SetMatrix(s, world->m);
    if (inst->wrapped)
        for (size_t e = 0; e < ps->emitters.size(); ++e) {
            CParticleEmitter* em = ps->emitters[e];
            ParticleEmitter_ResetDelay(em);
            if (em->exists && em->enabled && em->mode == 1 && !(em->delayRemaining > 0))
                ParticleEmitter_Burst(s, int32_t(e), em->type, em->number);
        }
    ParticleSystem_Update(s);
}

// Makes the system of the key at the head (a new key replaces the system of
// the old one) and draws it under the track's transform. The system is the
// track's alone: the particle stage neither steps nor draws it.
void DrawParticleTrack(CSequenceInstance* inst, CSequenceBaseTrack* t, uint32_t colour, float alpha, float head,
                       float length) {
    if (!inst || !t) return;
    const CParticleTrackKey* key = ParticleKeyAt(t, head, length);
    if (!key) return;
    auto found = inst->particleKeys.find(t->id);
    if (found == inst->particleKeys.end() || found->second != key) {
        auto old = inst->particleSystems.find(t->id);
        if (old != inst->particleSystems.end() && old->second != -1) ParticleSystem_Destroy(old->second);
        int32_t s = -1;
        if (ParticleSystemResource_IsValid(key->particleSystemIndex)) {
            // Persistent: the sequence instance, not the room's end, ends it.
            s = ParticleSystemResource_Instantiate(key->particleSystemIndex, -1, true, nullptr);
            if (s != -1) {
                ParticleSystem_SetAutoUpdate(s, false);
                ParticleSystem_SetAutoDraw(s, false);
            }
        }
        inst->particleSystems[t->id] = s;
        inst->particleKeys[t->id] = key;
    }
    const int32_t s = inst->particleSystems[t->id];
    if (s != -1) ParticleSystem_Draw(s, colour & 0xFFFFFFu, alpha);
}
}  // namespace

void Particle_InstallServices() {
    g_pfnParticleStage = ParticleSystem_UpdateAll;
    g_ParticleRoomHooks.beforeRoom = BeforeRoom;
    g_ParticleRoomHooks.roomStart = ParticleSystem_RoomStart;
    g_ParticleRoomHooks.roomEnd = ParticleSystem_RoomEnd;
    g_ParticleRoomHooks.applyDepths = ParticleSystem_ApplyPendingDepths;
    g_ParticleRoomHooks.gameRestart = Particle_GameRestart;
    g_LayerServices.particleElementCreate = ElementCreate;
    g_LayerServices.particleElementDraw = ElementDraw;
    g_pfnSequenceParticleTrack = PlayParticleTrack;
    g_pfnSequenceDrawParticleTrack = DrawParticleTrack;
    g_pfnSequenceDestroyParticleSystem = ParticleSystem_Destroy;
    Chunk_SetReader("PSEM", ParticleEmitterResource_Load);
    Chunk_SetReader("PSYS", ParticleSystemResource_Load);
    ChunkReaderFn embi = Chunk_GetReader("EMBI");
    if (embi && embi != s_prevEmbi) {
        static ChunkReaderFn prev;
        prev = embi;
        s_prevEmbi = [](uint8_t* p, uint32_t s, uint8_t* img, uint32_t n) {
            const bool ok = prev(p, s, img, n);
            Particle_FindShapeImages();
            return ok;
        };
        Chunk_SetReader("EMBI", s_prevEmbi);
    }
    g_RunnerHooks.particleCreateTextures = Particle_CreateShapeTextures;
    Runner_SetShutdownHook(6, Particle_FreeAll);
}
