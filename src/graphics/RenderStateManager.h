// The single owner of GPU pipeline state as the graphics core sees it: 36
// render states, 10 sampler states on each of 8 texture stages and the device
// texture bound on each stage. It keeps the wanted (current) and the last
// applied value of each, a dirty bit per value, and a 32-entry stack of saved
// states. Only changed values reach the device, and only at Flush.
// Main thread only.
#pragma once
#include <cstdint>

struct CDeviceTexture;

constexpr int kRenderStateCount = 36;
constexpr int kSamplerStageCount = 8;
constexpr int kSamplerStateCount = 10;
constexpr int kSamplerValueCount = kSamplerStageCount * kSamplerStateCount;
constexpr int kStateStackSize = 32;

// Render-state ids.
enum RenderStateId : uint32_t {
    RS_ZTESTENABLE = 1,
    RS_ZWRITEENABLE = 4,
    RS_ALPHATESTENABLE = 5,
    RS_SRCBLEND = 6,
    RS_DESTBLEND = 7,
    RS_CULLMODE = 8,
    RS_ZFUNC = 9,
    RS_ALPHAREF = 10,
    RS_ALPHAFUNC = 11,
    RS_ALPHABLENDENABLE = 12,
    RS_FOGENABLE = 13,
    RS_FOGCOLOR = 15,
    RS_FOGSTART = 17,
    RS_FOGEND = 18,
    RS_LIGHTING = 21,
    RS_COLORWRITEENABLE = 24,
    RS_STENCILENABLE = 25,
    RS_STENCILFAIL = 26,
    RS_STENCILZFAIL = 27,
    RS_STENCILPASS = 28,
    RS_STENCILFUNC = 29,
    RS_STENCILREF = 30,
    RS_STENCILMASK = 31,
    RS_STENCILWRITEMASK = 32,
    RS_SEPARATEALPHABLENDENABLE = 33,
    RS_SRCBLENDALPHA = 34,
    RS_DESTBLENDALPHA = 35,
};

// Sampler-state ids.
enum SamplerStateId : uint32_t {
    SS_MAGFILTER = 0,
    SS_MINFILTER = 1,
    SS_ADDRESSU = 2,
    SS_ADDRESSV = 3,
    SS_MIPFILTER = 4,
    SS_MINMIP = 5,
    SS_MAXMIP = 6,
    SS_MIPBIAS = 7,
    SS_MAXANISO = 8,
    SS_MIPENABLE = 9,
};

// Where applied state goes. The OpenGL back end is wired in at graphics
// start-up; until then (and in tests) any member may be null.
struct RenderStateDevice {
    void (*setRenderState)(int id, uint32_t value) = nullptr;
    void (*setSamplerState)(int stage, int id, uint32_t value) = nullptr;
    void (*flushBatch)() = nullptr;                              // submit pending vertices
    void (*setTexture)(int stage, CDeviceTexture* texture) = nullptr;  // binds and records the stage
};

namespace render_defaults {
constexpr uint32_t FloatBits(float f) { return __builtin_bit_cast(uint32_t, f); }
// Render states 0..35 (0 is never written).
inline constexpr uint32_t kRender[kRenderStateCount] = {
    0, 0, 3, 2, 1, 0, 5, 6, 0, 4, 0, 5, 1, 0, 0, 0, 1, FloatBits(0.0f), FloatBits(1.0f),
    0, 0, 0, 0, 3, 15, 0, 1, 1, 1, 8, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 5, 6,
};
// Sampler states 0..9 of every stage.
inline constexpr uint32_t kSampler[kSamplerStateCount] = {
    1, 1, 1, 1, 1, FloatBits(0.0f), FloatBits(16.0f), FloatBits(0.0f), 16, 2,
};
}  // namespace render_defaults

// Writes count elements of elemSize bytes into a buffer; returns bytes written.
using RawWriteFn = int (*)(void* buffer, const void* data, int elemSize, int count);

class RenderStateManager {
public:
    // Constant-initialised: the manager exists, reset, before any code runs.
    constexpr RenderStateManager() { Reset(); }

    void SetDevice(const RenderStateDevice& device) { m_device = device; }
    const RenderStateDevice& GetDevice() const { return m_device; }

    void SetRenderState(uint32_t id, uint32_t value);
    void SetSamplerState(uint32_t stage, uint32_t id, uint32_t value);
    uint32_t GetRenderState(uint32_t id) const { return id < kRenderStateCount ? m_current[id] : 0; }
    uint32_t GetSamplerState(uint32_t stage, uint32_t id) const;
    uint32_t GetAppliedSamplerState(uint32_t stage, uint32_t id) const;
    uint32_t GetAppliedRenderState(uint32_t id) const { return id < kRenderStateCount ? m_applied[id] : 0; }
    void SetStageTexture(uint32_t stage, CDeviceTexture* texture);
    CDeviceTexture* GetStageTexture(uint32_t stage) const;
    void ForgetTexture(CDeviceTexture* texture);

    void PushState();
    void PopState(bool rebind);
    uint32_t PeekPrevState(uint32_t id) const;
    uint32_t PeekPrevSamplerState(uint32_t stage, uint32_t id) const;
    int GetStackDepth() const { return m_depth; }

    void Flush();
    void ForceFlush();
    constexpr void Reset() {
        m_renderDirty = ~uint64_t(0);
        m_samplerDirty[0] = m_samplerDirty[1] = ~uint64_t(0);
        for (int id = 1; id < kRenderStateCount; ++id) m_applied[id] = render_defaults::kRender[id];
        for (int k = 0; k < kSamplerValueCount; ++k)
            m_appliedSampler[k] = render_defaults::kSampler[k % kSamplerStateCount];
        for (int id = 0; id < kRenderStateCount; ++id) m_current[id] = m_applied[id];
        for (int k = 0; k < kSamplerValueCount; ++k) m_currentSampler[k] = m_appliedSampler[k];
        for (auto& t : m_stageTexture) t = nullptr;
        UpdateAnyDirty();
    }
    bool AnyDirty() const { return m_anyDirty != 0; }
    uint64_t RenderDirtyMask() const { return m_renderDirty; }

    // The 35 current render states 1..35 as little-endian words; returns 35.
    int WriteStates(RawWriteFn write, void* buffer) const;
    int WriteStates(uint8_t out[35 * 4]) const;

private:
    void SetCurrent(uint32_t id, uint32_t value);
    void SetCurrentSampler(uint32_t k, uint32_t value);
    constexpr void UpdateAnyDirty() { m_anyDirty = m_renderDirty | ((m_samplerDirty[0] | m_samplerDirty[1]) ? 1 : 0); }

    struct SavedState {
        uint32_t render[kRenderStateCount];
        uint32_t sampler[kSamplerValueCount];
        CDeviceTexture* textures[kSamplerStageCount];
    };

    uint64_t m_renderDirty = 0;
    uint64_t m_samplerDirty[2] = {0, 0};
    uint32_t m_applied[kRenderStateCount] = {};
    uint32_t m_appliedSampler[kSamplerValueCount] = {};
    CDeviceTexture* m_stageTexture[kSamplerStageCount] = {};
    uint32_t m_current[kRenderStateCount] = {};
    uint32_t m_currentSampler[kSamplerValueCount] = {};
    uint64_t m_anyDirty = 0;
    SavedState m_stack[kStateStackSize] = {};
    int32_t m_depth = 0;
    RenderStateDevice m_device;
};

extern constinit RenderStateManager g_States;

// Convenience setters (all through the dirty rule).
void GR_SetBlendFunc(uint32_t src, uint32_t dest);
void GR_SetBlendMode(int mode);
void GR_SetLighting(bool on);
void GR_Texture_SetInterpolation(bool on);
void GR_Texture_SetRepeat(bool on);
bool GR_Texture_GetInterpolation();
bool GR_Texture_GetRepeat();
