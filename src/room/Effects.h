// Layer effects: the effect types read from the game's JSON descriptions,
// the effect values scripts and layers hold (EffectInstance, object kind 22)
// wrapping either a filter host or a struct made by the effect's constructor
// script, and the manager that attaches them to layers at game start, steps
// them, tells them about room start and end and lends them temporary
// surfaces. Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ObjectBase.h"

class CRoom;
class CLayer;

enum EffectParamType : int32_t {
    EFFECT_PARAM_UNKNOWN = 0,
    EFFECT_PARAM_FLOAT = 1,
    EFFECT_PARAM_INT = 2,
    EFFECT_PARAM_BOOL = 3,
    EFFECT_PARAM_SAMPLER = 4,
};

// One parameter of an effect type. The value blocks hold ValueCount()
// elements of ElementSize() bytes (a sampler element is an owned text).
struct EffectParamInfo {
    char* name = nullptr;
    char* displayName = nullptr;
    int32_t type = EFFECT_PARAM_UNKNOWN;
    int32_t elements = 0;
    int32_t arraySize = 0;
    void* defaults = nullptr;
    void* minimum = nullptr;
    void* maximum = nullptr;
    uint8_t repeat = 0, filter = 0;

    int32_t ElementSize() const;
    int32_t ValueCount() const { return elements * (arraySize ? arraySize : 1); }
    void Free();
};

enum EffectKind : int32_t { EFFECT_KIND_NONE = 0, EFFECT_KIND_FILTER = 1, EFFECT_KIND_EFFECT = 2 };

struct EffectInfo {
    char* name = nullptr;
    char* displayName = nullptr;
    char* targetName = nullptr;  // shader of a filter, constructor script of an effect
    int32_t kind = EFFECT_KIND_NONE;
    int32_t paramCount = 0;
    EffectParamInfo* params = nullptr;

    // Fills the info from a JSON description; raises "JSON parse error" when
    // json-c cannot read the text. A JSON value that is not an object leaves
    // the info empty.
    static void Parse(EffectInfo* info, const char* json);
    // As Parse, but answers false instead of raising (start-up, outside any
    // script).
    static bool TryParse(EffectInfo* info, const char* json);
    const EffectParamInfo* FindParam(const char* paramName) const;
    void Free();
};

// The value a layer or a script holds: a struct (kind 6) whose object is
// this record.
class EffectInstance : public ZQObjectBase {
public:
    ZQObjectBase* effectObject = nullptr;  // filter host or constructed struct
    EffectInfo* info = nullptr;            // not owned
    int32_t serial = 0;
    int32_t lastStepped = -1;

    EffectInstance(ZQObjectBase* object, EffectInfo* type);
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;
    void DetachWeakRefs() override;

    void SetParameterValue(const char* paramName, int32_t type, int32_t count, const void* values);
    void ApplyDefaults();
    RValue* GetParameter(const char* paramName);
    bool SetParameter(const char* paramName, const RValue* value);
    bool SetParameters(ZQObjectBase* source);
    // A new struct of class "EffectParameterObject"; false when there is
    // nothing to give.
    bool GetParameters(RValue* out);
    void GetParameterNames(RValue* out);
    RValue* GetSingleLayerMember();
};

bool FX_IsEffectInstance(const RValue* value);
ZQObjectBase* FX_GetEffectObject(const RValue* value);
EffectInstance* FX_GetEffectInstance(const RValue* value);

// The hidden member that selects single-layer rendering.
constexpr const char* kAffectsSingleLayerOnly = "knAffectsSingleLayerOnly";

struct EffectTempSurface {
    int32_t width = 0, height = 0;
    int32_t surface = -1;
    int32_t releasedFrame = -1;
    bool inUse = false;
};

// What effects need of modules above the graphics core (sprites), installed
// at start-up; null members answer "none".
struct EffectServices {
    int32_t (*spriteFind)(const char* name) = nullptr;
    // Texture of frame 0 of a bitmap sprite with its size; false for any
    // other sprite or none.
    bool (*spriteTexture)(int32_t sprite, struct TextureTableEntry** texture, int32_t* width, int32_t* height) =
        nullptr;
};
extern EffectServices g_EffectServices;

// Constant-initialised (the info map is made on first use); texts and blocks
// of the infos come from the C heap so the exit-time destructor does not
// depend on the memory manager.
class EffectsManager {
public:
    constexpr EffectsManager() = default;
    ~EffectsManager();
    bool LoadChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize);
    void AddInfo(const char* name, EffectInfo* info);
    EffectInfo* FindInfo(const char* name) const;
    EffectInfo* GetInfo(const char* name);
    EffectInstance* CreateEffect(const char* name);

    void Init();
    void Shutdown();
    void Step(CRoom* room = nullptr);
    void CallRoomEvent(const char* method, CRoom* room = nullptr, bool visibleOnly = false);
    void CreateRoomEffects();
    void CreateLayerEffect(CRoom* room, CLayer* layer);
    void ClearAllRoomEffects();
    void ClearInfos();

    int32_t AcquireTempSurface(int32_t width, int32_t height);
    void ReleaseTempSurface(int32_t surface);
    void ReleaseUnusedTempSurfaces();

    int32_t FrameCounter() const { return m_frame; }
    int32_t TempSurfaceCount() const { return int32_t(m_temp.size()); }
    ZQObjectBase* RootObject() const { return m_root; }

private:
    std::unordered_map<std::string, EffectInfo*>* m_infos = nullptr;
    ZQObjectBase* m_root = nullptr;
    int32_t m_frame = 0;
    std::vector<EffectTempSurface> m_temp;
    bool m_initialised = false;
};
extern EffectsManager g_EffectsManager;

// Installs the "FEDS" reader, the run loop's effect stages (game start and
// end, the step, room start and end) and the room drawing's effect lookup.
void Effects_InstallServices();
// Registers the fx_* and layer_*_fx builtins' handlers.
void Effects_ProvideBuiltins();
