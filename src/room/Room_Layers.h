// Layers and layer elements of a room: the records, their per-kind pools, the
// layer manager (depth order, ids, element placement, instances on layers,
// run-time parts), layer building from the game file, copying between rooms,
// the save form of one layer and the per-step element animation.
// Main thread only.
#pragma once
#include <cstdint>

#include "core/RValue.h"

class CRoom;
class CInstance;
class IBuffer;
struct FormView;

enum LayerElementType : int32_t {
    LAYER_ELEMENT_UNDEFINED = 0,
    LAYER_ELEMENT_BACKGROUND = 1,
    LAYER_ELEMENT_INSTANCE = 2,
    LAYER_ELEMENT_OLDTILEMAP = 3,
    LAYER_ELEMENT_SPRITE = 4,
    LAYER_ELEMENT_TILEMAP = 5,
    LAYER_ELEMENT_PARTICLESYSTEM = 6,
    LAYER_ELEMENT_TILE = 7,
    LAYER_ELEMENT_SEQUENCE = 8,
};

struct LayerEffectParam {
    char* name = nullptr;
    int32_t kind = 0;   // 1 numbers (float32), 4 texts
    int32_t count = 0;  // values
    void* values = nullptr;
};

struct LayerEffectInfo {
    char* name = nullptr;
    int32_t paramCount = 0;
    LayerEffectParam* params = nullptr;
    bool singleLayer = true;

    void CopyFrom(const LayerEffectInfo* source);
    void Free();  // releases every owned part (not the info itself)
};

class CLayer;

struct CLayerElementBase {
    int32_t m_type = 0;
    int32_t m_id = -1;
    bool m_runtimeDataInitialised = false;
    const char* m_pName = nullptr;  // borrowed
    CLayer* m_layer = nullptr;
    CLayerElementBase* m_flink = nullptr;
    CLayerElementBase* m_blink = nullptr;
};

struct CLayerBackgroundData {
    bool visible = true, foreground = false;
    int32_t index = -1;
    bool htiled = false, vtiled = false;
    float xscale = 1, yscale = 1;
    bool stretch = false;
    uint32_t blend = 0xFFFFFF;
    float alpha = 1;
    float imageIndex = 0, imageSpeed = 1;
    int32_t speedType = 0;
};

struct CLayerBackgroundElement : CLayerElementBase {
    CLayerBackgroundData* m_pBackground = nullptr;
};
struct CLayerInstanceElement : CLayerElementBase {
    int32_t m_instanceID = -1;
    CInstance* m_pInstance = nullptr;
};
struct LegacyTileSlot {
    float x = 0, y = 0;
    int32_t index = -1, left = 0, top = 0, width = 0, height = 0;
    float depth = 0;
    int32_t id = 0;
    float xscale = 1, yscale = 1;
    uint32_t blend = 0xFFFFFF;
    float alpha = 1;
    int32_t visible = 1;
};
struct OldTileBlock {
    LegacyTileSlot slots[32];
    int32_t used = 0;
    OldTileBlock* next = nullptr;
    OldTileBlock* prev = nullptr;
};
struct CLayerOldTilemapElement : CLayerElementBase {
    uint8_t* m_pTiles = nullptr;  // own copy: count, then 12-word tile records
    int32_t m_tileCount = 0;
    OldTileBlock* m_firstBlock = nullptr;
    OldTileBlock* m_lastBlock = nullptr;
    int32_t m_blockCount = 0;
};
struct CLayerSpriteElement : CLayerElementBase {
    int32_t m_spriteIndex = -1;
    float m_sequencePosition = 0;
    float m_sequenceDirection = 1;
    float m_imageIndex = 0;
    float m_imageSpeed = 1;
    int32_t m_speedType = 0;
    float m_imageScaleX = 1, m_imageScaleY = 1;
    float m_imageAngle = 0;
    uint32_t m_imageBlend = 0xFFFFFFFF;
    float m_imageAlpha = 1;
    float m_x = 0, m_y = 0;
};
struct CLayerTilemapElement : CLayerElementBase {
    int32_t m_backgroundIndex = -1;
    float m_x = 0, m_y = 0;
    int32_t m_mapWidth = 0, m_mapHeight = 0;
    float m_animationFrame = 0;
    uint32_t* m_pTiles = nullptr;  // may lie inside the game data
    uint32_t m_tiledataMask = 0x7FFFFFFF;
    bool m_ownsTiles = false;  // the cells are this element's allocation

    // Resizes the cells to width x height (each side below 1 becomes 1),
    // keeping the overlapping area and zeroing the rest; cells inside the game
    // data are left to it. False (console line, tilemap unchanged) when the
    // memory for the new size cannot be had. See room/Room_Tilemap.cpp.
    bool Resize(int32_t width, int32_t height);
};
struct CLayerParticleElement : CLayerElementBase {
    int32_t m_systemID = -1;
    int32_t m_ps = -1;
    float m_imageScaleX = 1, m_imageScaleY = 1;
    float m_imageAngle = 0;
    uint32_t m_imageBlend = 0xFFFFFF;
    float m_imageAlpha = 1;
    float m_x = 0, m_y = 0;
};
struct CLayerTileElement : CLayerElementBase {
    bool m_visible = false;
    int32_t m_index = -1;
    float m_x = 0, m_y = 0;
    int32_t m_w = 0, m_h = 0;
    float m_imageScaleX = 1, m_imageScaleY = 1;
    float m_reserved = 0;
    uint32_t m_imageBlend = 0xFFFFFFFF;
    float m_imageAlpha = 1;
    int32_t m_xo = 0, m_yo = 0;
};
struct CLayerSequenceElement : CLayerElementBase {
    int32_t m_sequenceIndex = -1;
    int32_t m_instanceIndex = -1;
    float m_playbackSpeed = 1;
    int32_t m_speedType = 0;
    float m_imageScaleX = 1, m_imageScaleY = 1;
    float m_imageAngle = 0;
    uint32_t m_imageBlend = 0xFFFFFFFF;
    float m_imageAlpha = 1;
    float m_x = 0, m_y = 0;
    float m_headPosition = 0;
    uint64_t m_updateWord = 0;
};

class CLayer {
public:
    int32_t m_id = -1;
    int32_t m_depth = 0;
    float m_xoffset = 0, m_yoffset = 0;
    float m_hspeed = 0, m_vspeed = 0;
    bool m_visible = true;
    bool m_deleting = false;
    bool m_dynamic = false;
    char* m_pName = nullptr;
    bool m_ownsName = false;  // names read from the game data are borrowed
    RValue m_beginScript;
    RValue m_endScript;
    bool m_effectEnabledThisFrame = true;
    bool m_effectEnabled = true;
    RValue m_effect;
    LayerEffectInfo* m_pEffectInfo = nullptr;
    int32_t m_shaderID = -1;
    CLayerElementBase* m_elementsFirst = nullptr;
    CLayerElementBase* m_elementsLast = nullptr;
    int32_t m_elementCount = 0;
    // Elements that are not instances (the list's links keep it): a layer
    // of instances alone has nothing for the step's layer animation.
    int32_t m_otherElementCount = 0;
    // Moves on whenever an element is linked into or out of the list: a
    // walk that reads ahead of where it is knows its place is still good.
    uint32_t m_linkStamp = 0;
    CLayer* m_flink = nullptr;
    CLayer* m_blink = nullptr;

    CLayer();
    // Releases what the layer owns (name unless in the game data, effect
    // info, script values); the layer is then fresh again.
    void ReleaseOwned();
    void Reset();
    // Script setters: numbers (script indices, -1 none) and methods pass;
    // anything else raises "<name> :: invalid script reference".
    void SetBeginScript(const RValue* value);
    void SetEndScript(const RValue* value);
    void SetEffect(const RValue* value);
};

// Per-kind free-list pools: first block sizes, growth by doubling.
struct LayerPoolStats {
    int32_t freeCount;
    int32_t growCount;
};
LayerPoolStats Layer_PoolStats(int32_t kind);  // 0 = layers, 1..8 element kinds

// Whether room layers are in use (a game-file header version above 1).
extern bool g_RoomLayersInUse;

namespace CLayerManager {
// Process-wide counters.
int32_t NextElementId();
int32_t PeekElementId();
int32_t NextLayerId();
void RaiseLoadedLayerCeiling(int32_t id);
void ResetCounters();  // tests and a fresh game only

CLayer* NewLayer();
CLayerBackgroundElement* NewBackgroundElement();
CLayerInstanceElement* NewInstanceElement();
CLayerOldTilemapElement* NewOldTilemapElement();
CLayerSpriteElement* NewSpriteElement();
CLayerTilemapElement* NewTilemapElement();
CLayerParticleElement* NewParticleSystemElement();
CLayerTileElement* NewTileElement();
CLayerSequenceElement* NewSequenceElement();
// Resets an element (freeing what it owns) and returns it to its pool.
void FreeElementRecord(CLayerElementBase* el);
void FreeLayerRecord(CLayer* layer);

CLayer* AddLayer(CRoom* room, int32_t depth, const char* name);
CLayer* AddDynamicLayer(CRoom* room, int32_t depth);
void InsertLayer(CRoom* room, CLayer* layer);  // by depth, after equal ones
void RemoveLayer(CRoom* room, int32_t id);
CLayer* GetLayerFromID(CRoom* room, int32_t id);
CLayer* GetLayerFromName(CRoom* room, const char* name);
CLayer* GetLayerAtDepth(CRoom* room, int32_t depth, bool dynamicOnly);
void SetLayerDepth(CRoom* room, CLayer* layer, int32_t depth, bool merge);
int32_t GetLayerCount(CRoom* room);

void AddElementToLayer(CRoom* room, CLayer* layer, CLayerElementBase* el, bool append);
int32_t AddNewElement(CRoom* room, CLayer* layer, CLayerElementBase* el, bool makeRuntime);
int32_t AddNewElementAtDepth(CRoom* room, int32_t depth, CLayerElementBase* el, bool makeRuntime, bool dynamic);
CLayerElementBase* GetElementFromID(CRoom* room, int32_t id, CLayer** outLayer);
void RemoveElement(CRoom* room, int32_t id, bool destroyEmptyDynamic, bool destroyInstance);
void MoveElement(CRoom* room, CLayerElementBase* el, CLayer* target);

void AddInstance(CRoom* room, CInstance* inst);
void AddInstanceToLayer(CRoom* room, CLayer* layer, CInstance* inst);
void RemoveInstance(CRoom* room, CInstance* inst);
void RemoveInstanceFromLayer(CRoom* room, CLayer* layer, CInstance* inst);
void UpdateInstanceDepth(CRoom* room, CInstance* inst);
void RepositionInstanceElement(CRoom* room, CInstance* inst);
int32_t GetInstanceLayerID(CRoom* room, int32_t instanceId);

void CreateElementRuntime(CRoom* room, CLayer* layer, CLayerElementBase* el);
void DestroyElementRuntime(CRoom* room, CLayerElementBase* el);
void StartRoomLayers(CRoom* room);
void EndRoomLayers(CRoom* room);
void ClearRoomLayers(CRoom* room);

// Small lookups.
CLayer* GetNthLayer(CRoom* room, int32_t n);
int32_t GetLayerDepth(CRoom* room, int32_t id);  // -1 when none
CLayerElementBase* GetElementByName(CRoom* room, CLayer* layer, const char* name);  // null layer: any
CLayerElementBase* GetLastElementOfKind(CLayer* layer, int32_t kind);
CLayerElementBase* GetLayerElementByID(CLayer* layer, int32_t id);
// The room the layer builtins act on (layer_set_target_room; -1 none).
extern int32_t g_LayerTargetRoom;
CRoom* GetTargetRoom();

// Builds the layers of a room record's layer list (list offset inside the
// image). False when a record or list lies outside the image.
bool BuildRoomLayers(CRoom* room, const FormView& view, uint32_t listOffset);
void CopyRoomLayers(CRoom* dest, CRoom* source);
void SerialiseLayer(CLayer* layer, IBuffer* buffer);
// Reads one layer in the save form; with a room, adds it there.
CLayer* RestoreRoomLayers(CRoom* room, IBuffer* buffer);
}  // namespace CLayerManager

// A keyframe's span for the time search: it starts at time and lasts
// length, or, stretched, until the next key's time (the last one unbounded).
struct KeyframeSpan {
    float time;
    float length;
    bool stretch;
};
// The key whose span holds t (binary search over keys sorted by time); -1
// when none. A head standing exactly at the end of the sequence shows the
// last key when that key ends there.
int32_t Keyframe_GetIndexAtTime(const KeyframeSpan* keys, int32_t count, float t, float sequenceLength);

// Hooks into modules that are not part of the room code (destroying an
// instance with its Destroy event when its layer goes, the frame rate).
struct LayerServices {
    void (*destroyInstance)(CInstance* inst) = nullptr;
    double (*fps)() = nullptr;
    // The room list and its kept persistent copies (the room module fills
    // these at start-up).
    CRoom* (*roomGet)(int32_t index) = nullptr;
    CRoom* (*persistentCopy)(int32_t index) = nullptr;
    // The sequence module makes and ends a sequence element's instance;
    // without it sequence elements stay unmade.
    bool (*sequenceElementCreate)(CRoom* room, CLayerSequenceElement* el) = nullptr;
    void (*sequenceElementDestroy)(CRoom* room, CLayerSequenceElement* el) = nullptr;
    void (*sequenceElementDraw)(CRoom* room, CLayer* layer, CLayerSequenceElement* el) = nullptr;
    // Sprites made from a sequence (installed by the sequence module): one
    // step of a sprite element along its sprite's sequence (false when the
    // sprite has none), and the frame and head position an image index
    // names (false when the sprite has no keyed frames track).
    bool (*spriteSequenceStep)(CLayerSpriteElement* el, double fps) = nullptr;
    bool (*spriteSequenceIndex)(int32_t sprite, float* index, float* head) = nullptr;
    // The particle module makes a room-editor particle element's system from
    // its asset and draws a particle element's system; without it particle
    // elements stay empty.
    void (*particleElementCreate)(CRoom* room, CLayer* layer, CLayerParticleElement* el) = nullptr;
    void (*particleElementDraw)(CRoom* room, CLayer* layer, CLayerParticleElement* el) = nullptr;
};
extern LayerServices g_LayerServices;
