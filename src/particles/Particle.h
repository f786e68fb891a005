// Particles: the type table, the particle record, the system table with its
// emitter slots, spawning, the per-step simulation, drawing, the
// particle-system assets of the game data and the built-in effects.
// Main thread only.
#pragma once
#include <cstdint>
#include <vector>

class CRoom;
class CLayer;
struct CLayerParticleElement;

// The number of live entries of a handle table (null = free slot), with the
// last index that holds one (-1 when none) and the table's size.
template <class T>
int32_t Particle_CountSlots(const std::vector<T*>& table, int32_t* lastIndex, int32_t* tableSize) {
    int32_t n = 0, last = -1;
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i]) ++n, last = int32_t(i);
    if (lastIndex) *lastIndex = last;
    if (tableSize) *tableSize = int32_t(table.size());
    return n;
}

// ---------------------------------------------------------------------------
// Types and the particle record.

struct CParticle {
    bool alive = false;
    int32_t type = 0;
    int32_t age = 0;
    int32_t life = 0;
    float x = 0, y = 0;
    float speed = 0;
    float direction = 0;
    float orientation = 0;
    int32_t colour = 0;
    float alpha = 0;
    float sizeX = 0, sizeY = 0;
    int32_t startImage = 0;
    float image = 0;
    int32_t seed = 0;
};

struct CParticleType {
    int32_t sprite = -1;
    int32_t startImage = 0;
    bool animate = true;
    bool stretch = false;
    bool randomImage = false;
    int32_t shape = 0;
    float sizeXMin = 1, sizeXMax = 1, sizeYMin = 1, sizeYMax = 1;
    float sizeXIncr = 0, sizeYIncr = 0;
    float sizeXWiggle = 0, sizeYWiggle = 0;
    float xScale = 1, yScale = 1;
    int32_t lifeMin = 100, lifeMax = 100;
    int32_t deathType = 0, deathNumber = 0;
    int32_t stepType = 0, stepNumber = 0;
    float speedMin = 0, speedMax = 0, speedIncr = 0, speedWiggle = 0;
    float dirMin = 0, dirMax = 0, dirIncr = 0, dirWiggle = 0;
    float gravAmount = 0, gravDir = 270;
    float angMin = 0, angMax = 0, angIncr = 0, angWiggle = 0;
    bool angRelative = false;
    int32_t colourMode = 0;
    int32_t colour[6] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 0};
    float alpha1 = 1, alpha2 = 1, alpha3 = 1;
    bool additive = false;
};

int32_t ParticleType_Create();
void ParticleType_Reset(int32_t t);
void ParticleType_Destroy(int32_t t);
bool ParticleType_Exists(int32_t t);
CParticleType* ParticleType_Get(int32_t t);  // null for a bad index or a free slot
int32_t ParticleType_GetTableSize();
int32_t ParticleType_CountInUse(int32_t* lastIndex, int32_t* tableSize);
void ParticleType_DestroyAll();
// The table as the handle checks of the builtins read it (null: free slot).
void* const* ParticleType_Table();

void ParticleType_SetShape(int32_t t, int32_t shape);
void ParticleType_SetSprite(int32_t t, int32_t sprite, bool animate, bool stretch, bool random);
void ParticleType_SetSubimage(int32_t t, int32_t image);
void ParticleType_SetSize(int32_t t, float mn, float mx, float incr, float wiggle);
void ParticleType_SetSizeX(int32_t t, float mn, float mx, float incr, float wiggle);
void ParticleType_SetSizeY(int32_t t, float mn, float mx, float incr, float wiggle);
void ParticleType_SetScale(int32_t t, float xs, float ys);
void ParticleType_SetLife(int32_t t, int32_t mn, int32_t mx);
void ParticleType_SetStep(int32_t t, int32_t number, int32_t type);
void ParticleType_SetDeath(int32_t t, int32_t number, int32_t type);
void ParticleType_SetSpeed(int32_t t, float mn, float mx, float incr, float wiggle);
void ParticleType_SetDirection(int32_t t, float mn, float mx, float incr, float wiggle);
void ParticleType_SetOrientation(int32_t t, float mn, float mx, float incr, float wiggle, bool relative);
void ParticleType_SetGravity(int32_t t, float amount, float direction);
void ParticleType_SetColour1(int32_t t, int32_t c1);
void ParticleType_SetColour2(int32_t t, int32_t c1, int32_t c2);
void ParticleType_SetColour3(int32_t t, int32_t c1, int32_t c2, int32_t c3);
void ParticleType_SetColourMix(int32_t t, int32_t c1, int32_t c2);
void ParticleType_SetColourRGB(int32_t t, int32_t rmin, int32_t rmax, int32_t gmin, int32_t gmax, int32_t bmin,
                               int32_t bmax);
void ParticleType_SetColourHSV(int32_t t, int32_t hmin, int32_t hmax, int32_t smin, int32_t smax, int32_t vmin,
                               int32_t vmax);
void ParticleType_SetAlpha1(int32_t t, float a);
void ParticleType_SetAlpha2(int32_t t, float start, float end);
void ParticleType_SetAlpha3(int32_t t, float start, float middle, float end);
void ParticleType_SetBlend(int32_t t, bool additive);

struct CParticleSystem;
bool Particle_Create(CParticleSystem* system, int32_t type, CParticle* p, float x, float y);
void Particle_UpdateColour(CParticle* p);

// ---------------------------------------------------------------------------
// Emitters and systems.

struct CParticleEmitter {
    // Live particles are the first `count` records; records past it are kept
    // for reuse (their contents are stale).
    std::vector<CParticle> particles;
    int32_t count = 0;
    bool exists = false;
    bool draining = false;
    const char* name = nullptr;  // not owned: an asset definition's text
    bool enabled = true;
    int32_t mode = -1;
    float number = 0;
    bool relative = false;
    double delayMin = 0, delayMax = 0, delayRemaining = 0;
    int32_t delayUnit = 1;
    double intervalMin = 0, intervalMax = 0, intervalRemaining = 0;
    int32_t intervalUnit = 1;
    float xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    int32_t distribution = 0;
    int32_t shape = 0;
    int32_t type = 0;
};

struct CParticleSystem {
    int32_t asset = -1;
    std::vector<CParticleEmitter*> emitters;
    bool oldToNew = true;
    float depth = 0;
    float x = 0, y = 0;
    bool autoUpdate = true;
    bool autoDraw = true;
    int32_t colour = 0xFFFFFF;
    float alpha = 1;
    float angle = 0;
    bool globalSpace = false;
    float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    int32_t elementId = -1;
    bool destroyAtRoomEnd = false;
};

int32_t ParticleSystem_Create(int32_t layerId, bool persistent);
int32_t ParticleSystem_CreateForElement(int32_t layerId, bool persistent, CLayerParticleElement* element);
bool ParticleSystem_Exists(int32_t s);
CParticleSystem* ParticleSystem_Get(int32_t s);
void* const* ParticleSystem_Table();
void ParticleSystem_Clear(int32_t s, bool replace);
void ParticleSystem_Destroy(int32_t s);
void ParticleSystem_DestroyAll();
int32_t ParticleSystem_GetLayer(int32_t s);
void ParticleSystem_SetLayer(int32_t s, int32_t layerId);
void ParticleSystem_SetDepth(int32_t s, float depth);
void ParticleSystem_ApplyDepth(int32_t s);
void ParticleSystem_ApplyPendingDepths();
void ParticleSystem_SetGlobalSpace(int32_t s, bool on);
void ParticleSystem_SetDrawOrder(int32_t s, bool oldToNew);
void ParticleSystem_SetColour(int32_t s, int32_t colour, float alpha);
void ParticleSystem_SetPosition(int32_t s, float x, float y);
void ParticleSystem_SetAngle(int32_t s, float angle);
void ParticleSystem_SetAutoUpdate(int32_t s, bool on);
void ParticleSystem_SetAutoDraw(int32_t s, bool on);
void ParticleSystem_SetMatrix(int32_t s, const float m[16]);
void ParticleSystem_ClearParticles(int32_t s);
int32_t ParticleSystem_CountParticles(int32_t s);
int32_t ParticleSystem_GetTableSize();
int32_t ParticleSystem_CountInUse(int32_t* lastIndex, int32_t* tableSize);
void ParticleSystem_RoomStart();
void ParticleSystem_RoomEnd();
extern int32_t g_ParticleEmitterCount;  // live emitters (debug resource report)

int32_t ParticleEmitter_Create(int32_t s);
void ParticleEmitter_Reset(int32_t s, int32_t e);
void ParticleEmitter_Destroy(int32_t s, int32_t e);
void ParticleEmitter_DestroyAll(int32_t s);
bool ParticleEmitter_Exists(int32_t s, int32_t e);
CParticleEmitter* ParticleEmitter_Get(int32_t s, int32_t e);  // existing emitters only
void ParticleEmitter_Enable(int32_t s, int32_t e, bool enabled);
void ParticleEmitter_SetRegion(int32_t s, int32_t e, int32_t shape, int32_t distribution, float xmin, float xmax,
                               float ymin, float ymax);
void ParticleEmitter_SetRelative(int32_t s, int32_t e, bool relative);
void ParticleEmitter_SetStream(int32_t s, int32_t e, int32_t type, float number);
void ParticleEmitter_Burst(int32_t s, int32_t e, int32_t type, float number);
void ParticleEmitter_SetDelay(int32_t s, int32_t e, int32_t unit, float mn, float mx);
void ParticleEmitter_SetInterval(int32_t s, int32_t e, int32_t unit, float mn, float mx);
void ParticleEmitter_ResetDelay(CParticleEmitter* em);
// Draws a remaining time from a range (frames unit 1, else seconds).
double Particle_DrawRemaining(double a, double b, int32_t unit);
void ParticleEmitter_Spawn(int32_t s, int32_t e, int32_t shape, int32_t distribution, int32_t type, float x, float y,
                           float w, float h, float number);
float Particle_RandomInRange(int32_t distribution, float mn, float mx);
void ParticleSystem_CreateParticles(int32_t s, int32_t type, double number, float x, float y);
void ParticleSystem_CreateParticlesColour(int32_t s, int32_t type, int32_t colour, double number, float x, float y);
// A script's particle count as a whole number: NaN and negatives give 0,
// fractions are cut, huge values are held at the per-emitter limit + 1 so
// that the growth check refuses them.
int64_t Particle_CountFromReal(double number);
// Most particles one emitter holds; asking for more raises a script error.
constexpr int64_t kParticleMaxPerEmitter = int64_t(1) << 22;

// ---------------------------------------------------------------------------
// Simulation (the step's particle stage).

void ParticleSystem_UpdateAll();
void ParticleSystem_Update(int32_t s);

// ---------------------------------------------------------------------------
// Drawing and shape textures.

void ParticleSystem_Draw(int32_t s, uint32_t colour, float alpha);
// The game's frame rate (its target rate; 30 when none).
double Particle_FrameRate();
void Particle_CreateShapeTextures();
// A device texture drawn for a shape in place of its embedded image (tests
// and benches that draw without a display); null restores the image.
struct CDeviceTexture;
void Particle_SetShapeTexture(int32_t shape, CDeviceTexture* texture);
void Particle_FindShapeImages();
void Particle_ResetAll();
// A game restart: every system, emitter and script-made type goes; the
// types of the emitter definitions are made again from the game file's
// settings, so systems made from assets work in the new game.
void Particle_GameRestart();
void Particle_FreeAll();
// The shape tables: their textures and the embedded images found for them.
void Particle_FreeShapes();
// The built-in shape names ("pt_shape_pixel" .. "pt_shape_snow").
extern const char* const kParticleShapeNames[14];

// ---------------------------------------------------------------------------
// Particle-system assets.

struct CParticleEmitterResource {
    char* name = nullptr;
    bool enabled = true;
    int32_t mode = 0;
    float number = 0;
    bool relative = false;
    double delayMin = 0, delayMax = 0;
    int32_t delayUnit = 1;
    double intervalMin = 0, intervalMax = 0;
    int32_t intervalUnit = 1;
    float xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    int32_t distribution = 0;
    int32_t shape = 0;
    int32_t type = 0;
    CParticleType settings;  // the type as read, made again after a game restart
};

struct CParticleSystemResource {
    char* name = nullptr;
    int32_t xorigin = 0, yorigin = 0;
    int32_t drawOrder = 0;
    bool globalSpace = false;
    int32_t index = 0;
    std::vector<int32_t> emitters;  // indices into the definition table
};

bool ParticleEmitterResource_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool ParticleSystemResource_Load(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool ParticleSystemResource_IsValid(int32_t index);
CParticleSystemResource* ParticleSystemResource_Get(int32_t index);
CParticleEmitterResource* ParticleEmitterResource_Get(int32_t index);
int32_t ParticleSystemResource_Instantiate(int32_t asset, int32_t layerId, bool persistent,
                                           CLayerParticleElement* element);
void ParticleSystem_BurstAsset(int32_t s, float x, float y, int32_t asset);
// Makes the emitter definitions' types again (after every type was freed).
void ParticleResources_RemakeTypes();
void ParticleResources_Free();

// ---------------------------------------------------------------------------
// Built-in effects.

void Effect_Init();
void Effect_Create(int32_t system, int32_t kind, int32_t size, int32_t colour, float x, float y);
void Effect_Clear();
int32_t Effect_BelowSystem();
int32_t Effect_AboveSystem();
// The effect system of a layer of the current room (made when missing).
int32_t Effect_LayerSystem(CRoom* room, CLayer* layer);
void Effect_Forget();  // all types freed / everything reset

// ---------------------------------------------------------------------------
// Wiring.

// Installs the particle stage, the room hooks, the layer element hooks, the
// chunk readers and the shutdown (start-up, once).
void Particle_InstallServices();
void Particle_ProvideBuiltins();
