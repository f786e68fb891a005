// Joins the particle module to the runner: the step's particle stage, the
// room start and end, the deferred depth changes, the layer elements of
// kind 6 (made from assets, drawn with the element's transform), the PSEM and
// PSYS chunk readers, the shape textures and images, and the shutdown.
#include <cmath>

#include "linux/Graphics_FunctionsM.h"
#include "particles/Particle.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "run/Kestrelon.h"
#include "run/Run_Main.h"
#include "run/Runner_Form.h"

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
