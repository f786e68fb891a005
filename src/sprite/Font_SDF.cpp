// Signed-distance-field text: the effect parameters a script sets, the three
// game-supplied shaders (plain, effects, blurred drop shadow), their
// threshold uniforms and the linear filtering they need while text draws.
#include <algorithm>

#include "core/Args.h"
#include "core/Console.h"
#include "core/ObjectBase.h"
#include "core/RValue.h"
#include "graphics/Graphics_Globals.h"
#include "graphics/RenderStateManager.h"
#include "graphics/Shader.h"
#include "linux/Graphics_FunctionsM.h"
#include "sprite/Font_Class.h"
#include "sprite/Font_Main.h"
#include "sprite/Font_SDF.h"

namespace {

// Brackets text drawing with a signed-distance-field shader. Font_InitSDFShaders has to run first,
// because Begin selects nothing while the shader slots in s_sdf are null. Begin picks a mode from
// the effect parameters, uploads thresholds and colours and saves the sampler filters; End
// restores the filters and drops the shader. The mode kept in s_sdf also marks the bracket as
// open, so brackets do not nest. Script structs reach a font's m_effects through one key table
// that drives both setter and getter. Mode values index the shader array, so they must keep the
// order of kNames.
enum { kModeNone = -1, kModePlain = 0, kModeEffects = 1, kModeShadow = 2 };

// The uniform handles stay at -1 until their shader is found. The saved fields mean something only
// while mode is not kModeNone.
struct SDFState {
    CShader* shaders[3] = {nullptr, nullptr, nullptr};  // plain, effects, blur
    int drawGlow = -1, glowMinMax = -1, glowCol = -1, drawOutline = -1, outlineThresh = -1, outlineCol = -1,
        coreThresh = -1, coreCol = -1, blurMinMax = -1, blurCol = -1;
    int mode = kModeNone;
    uint32_t savedMag = 0, savedMin = 0;
    // Remembered so that End restores the stage Begin changed, even if g_BaseTextureStage has
    // moved in between.
    int savedStage = 0;
};
SDFState s_sdf;

// Keeps a threshold strictly between 0 and 1: 0 becomes 0.001 and 1 becomes 0.9999.
float Clamp01(float v) { return v < 0.001f ? 0.001f : std::min(v, 0.9999f); }

// Red sits in the low byte, so 0x0000FF gives (1, 0, 0). The top byte is ignored, as alpha comes
// separately.
void SetColour(int handle, uint32_t c, float alpha) {
    Graphics::ShaderSetUniformF(handle, 4, float(c & 0xFF) / 255.0f, float((c >> 8) & 0xFF) / 255.0f,
                                float((c >> 16) & 0xFF) / 255.0f, alpha);
}

}  // namespace

void Font_InitSDFShaders() {
    // Also clears the mode and the saved filters, so this must not run between Begin and End.
    s_sdf = SDFState{};
    static const char* const kNames[3] = {"__zq_sdf_shader", "__zq_sdf_effect_shader", "__zq_sdf_blur_shader"};
    for (int i = 0; i < 3; ++i) {
        const int index = Shader_Find(kNames[i]);
        // A shader that is not found leaves a null slot, and Begin then returns without selecting
        // anything for that mode.
        s_sdf.shaders[i] = index >= 0 ? Shader_Get(index) : nullptr;
    }
    if (const CShader* e = s_sdf.shaders[kModeEffects]) {
        s_sdf.drawGlow = Graphics::ShaderGetUniform(e, "kn_SDF_DrawGlow");
        s_sdf.glowMinMax = Graphics::ShaderGetUniform(e, "kn_SDF_Glow_MinMax");
        s_sdf.glowCol = Graphics::ShaderGetUniform(e, "kn_SDF_Glow_Col");
        s_sdf.drawOutline = Graphics::ShaderGetUniform(e, "kn_SDF_DrawOutline");
        s_sdf.outlineThresh = Graphics::ShaderGetUniform(e, "kn_SDF_Outline_Thresh");
        s_sdf.outlineCol = Graphics::ShaderGetUniform(e, "kn_SDF_Outline_Col");
        s_sdf.coreThresh = Graphics::ShaderGetUniform(e, "kn_SDF_Core_Thresh");
        s_sdf.coreCol = Graphics::ShaderGetUniform(e, "kn_SDF_Core_Col");
    }
    if (const CShader* b = s_sdf.shaders[kModeShadow]) {
        s_sdf.blurMinMax = Graphics::ShaderGetUniform(b, "kn_SDF_Blur_MinMax");
        s_sdf.blurCol = Graphics::ShaderGetUniform(b, "kn_SDF_Blur_Col");
    }
}

// Tells whether the text needs an extra draw for its shadow. It is false while another shader is
// current, because Begin would not apply the blur shader then either.
bool Font_NeedsShadowPass(CFontKN* font, const FontEffectParams* params) {
    if (!font || g_ShaderCurrent || !font->m_sdfEnabled) return false;
    const FontEffectParams& p = params ? *params : font->m_effects;
    return p.enabled && p.dropShadowEnable;
}

// Turns distances into field thresholds: distance 0 maps to 0.5, and larger distances map lower.
// With spread 8 and thickness 0 the scale is 1/16, so core is 0.5 and a glowEnd of 4 gives a
// glowMin of 0.25. Thickness shifts them all: at 1, core drops to 0.4375.
void Font_SDFThresholds(const FontEffectParams& p, int spread, SDFThresholds* out) {
    // A spread of zero or less counts as 1, which keeps the division defined.
    const float s = 1.0f / (2.0f * float(spread > 0 ? spread : 1)), t = p.thickness;
    out->glowMin = Clamp01(1 - ((p.glowEnd + t) * s + 0.5f));
    out->glowMax = Clamp01(1 - ((p.glowStart + t) * s + 0.5f));
    out->outline = Clamp01(1 - ((p.outlineDistance + t) * s + 0.5f));
    out->core = Clamp01(1 - (t * s + 0.5f));
    out->blurMin = Clamp01(1 - ((t + p.dropShadowSoftness / 2) * s + 0.5f));
    // Not clamped, unlike the others: softness 64 with spread 8 and thickness 0 gives 2.5.
    out->blurMax = 1 - ((t - p.dropShadowSoftness / 2) * s + 0.5f);
}

void Font_BeginSDFShader(CFontKN* font, bool shadow, const FontEffectParams* params) {
    if (!font) return;
    // Done before the shader checks, so the spread is set even when no shader gets applied here.
    // The global holds the last spread that was accepted; after a failure it keeps its old value
    // and the next Begin tries again.
    if (font->IsFreeType() && font->m_sdfSpread != g_FontDefaultSDFSpread) {
        if (!Font_FreeTypeSetSpread(font->m_sdfSpread))
            g_pConsole->Output("Could not set spread value of %d for SDF rendering of font %s\n", font->m_sdfSpread,
                               font->m_name ? font->m_name : "unknown");
        else g_FontDefaultSDFSpread = font->m_sdfSpread;
    }
    const FontEffectParams& p = params ? *params : font->m_effects;
    if (g_ShaderCurrent) return;
    // With effects off even a shadow pass draws plain, and a shadow pass without an enabled drop
    // shadow uses the effects shader.
    const int mode = !p.enabled ? kModePlain : (shadow && p.dropShadowEnable ? kModeShadow : kModeEffects);
    CShader* shader = s_sdf.shaders[mode];
    // Leaving here while a bracket is open protects the saved filters; saving again would record
    // the linear ones set below.
    if (!shader || s_sdf.mode != kModeNone) return;
    // Comes before the uniform calls, which pass only a handle and do not name the shader.
    Shader_Select(shader);
    Shader_Apply();
    SDFThresholds th;
    Font_SDFThresholds(p, font->m_sdfSpread, &th);
    if (mode == kModeEffects) {
        Graphics::ShaderSetUniformF(s_sdf.drawGlow, 1, p.glowEnable ? 1.0f : 0.0f, 0, 0, 0);
        Graphics::ShaderSetUniformF(s_sdf.glowMinMax, 2, th.glowMin, th.glowMax, 0, 0);
        SetColour(s_sdf.glowCol, p.glowColour, p.glowAlpha);
        Graphics::ShaderSetUniformF(s_sdf.drawOutline, 1, p.outlineEnable ? 1.0f : 0.0f, 0, 0, 0);
        Graphics::ShaderSetUniformF(s_sdf.outlineThresh, 1, th.outline, 0, 0, 0);
        SetColour(s_sdf.outlineCol, p.outlineColour, p.outlineAlpha);
        Graphics::ShaderSetUniformF(s_sdf.coreThresh, 1, th.core, 0, 0, 0);
        SetColour(s_sdf.coreCol, p.coreColour, p.coreAlpha);
    } else if (mode == kModeShadow) {
        Graphics::ShaderSetUniformF(s_sdf.blurMinMax, 2, th.blurMin, th.blurMax, 0, 0);
        SetColour(s_sdf.blurCol, p.dropShadowColour, p.dropShadowAlpha);
    }
    s_sdf.savedStage = g_BaseTextureStage;
    // Both filters must be read before they are overwritten below.
    s_sdf.savedMag = g_States.GetSamplerState(uint32_t(g_BaseTextureStage), SS_MAGFILTER);
    s_sdf.savedMin = g_States.GetSamplerState(uint32_t(g_BaseTextureStage), SS_MINFILTER);
    g_States.SetSamplerState(uint32_t(g_BaseTextureStage), SS_MAGFILTER, 1);
    g_States.SetSamplerState(uint32_t(g_BaseTextureStage), SS_MINFILTER, 1);
    s_sdf.mode = mode;
}

void Font_EndSDFShader() {
    if (s_sdf.mode == kModeNone) return;
    g_States.SetSamplerState(uint32_t(s_sdf.savedStage), SS_MAGFILTER, s_sdf.savedMag);
    g_States.SetSamplerState(uint32_t(s_sdf.savedStage), SS_MINFILTER, s_sdf.savedMin);
    // Begin goes ahead only when no shader is current, so selecting none returns to the state it
    // found.
    Shader_Select(nullptr);
    Shader_Apply();
    s_sdf.mode = kModeNone;
}

bool Font_SDFModeActive() { return s_sdf.mode != kModeNone; }

// ---- Effect parameters from and to script structs ---------------------------

namespace {

enum Kind { kBool, kFloat, kColour };
// One row ties a script key to a field by its byte offset. The kind must match the field's real
// type, since the offset is cast to it; lo and hi count for kFloat only.
struct Key {
    const char* name;
    const char* other;  // the American spelling of a colour
    Kind kind;
    size_t offset;
    float lo, hi;
};
#define KN_FX(f) offsetof(FontEffectParams, f)
constexpr float kNone = 1e30f;
const Key kKeys[] = {
    {"thickness", nullptr, kFloat, KN_FX(thickness), -32, 32},
    {"coreColour", "coreColor", kColour, KN_FX(coreColour), 0, 0},
    {"coreAlpha", nullptr, kFloat, KN_FX(coreAlpha), 0, 1},
    {"glowEnable", nullptr, kBool, KN_FX(glowEnable), 0, 0},
    {"glowStart", nullptr, kFloat, KN_FX(glowStart), 0, 64},
    {"glowEnd", nullptr, kFloat, KN_FX(glowEnd), 0, 64},
    {"glowColour", "glowColor", kColour, KN_FX(glowColour), 0, 0},
    {"glowAlpha", nullptr, kFloat, KN_FX(glowAlpha), 0, 1},
    {"outlineEnable", nullptr, kBool, KN_FX(outlineEnable), 0, 0},
    {"outlineDistance", nullptr, kFloat, KN_FX(outlineDistance), 0, 64},
    {"outlineColour", "outlineColor", kColour, KN_FX(outlineColour), 0, 0},
    {"outlineAlpha", nullptr, kFloat, KN_FX(outlineAlpha), 0, 1},
    {"dropShadowEnable", nullptr, kBool, KN_FX(dropShadowEnable), 0, 0},
    {"dropShadowSoftness", nullptr, kFloat, KN_FX(dropShadowSoftness), 0, 64},
    {"dropShadowOffsetX", nullptr, kFloat, KN_FX(dropShadowOffsetX), -kNone, kNone},
    {"dropShadowOffsetY", nullptr, kFloat, KN_FX(dropShadowOffsetY), -kNone, kNone},
    {"dropShadowColour", "dropShadowColor", kColour, KN_FX(dropShadowColour), 0, 0},
    {"dropShadowAlpha", nullptr, kFloat, KN_FX(dropShadowAlpha), 0, 1},
};
#undef KN_FX

}  // namespace

void Font_SetEffectParams(CFontKN* font, ZQObjectBase* st) {
    if (!font || !st) return;
    uint8_t* base = reinterpret_cast<uint8_t*>(&font->m_effects);
    for (const Key& k : kKeys) {
        RValue* v = st->FindMember(k.name);
        // The second spelling is tried only when the first is absent. A key missing in both leaves
        // the field as it was.
        if (!v && k.other) v = st->FindMember(k.other);
        if (!v) continue;
        switch (k.kind) {
            case kBool: *reinterpret_cast<bool*>(base + k.offset) = Arg_GetBool(v, 0); break;
            case kColour: *reinterpret_cast<uint32_t*>(base + k.offset) = Arg_GetUInt32(v, 0); break;
            case kFloat: {
                float f = Arg_GetFloat(v, 0);
                // std::clamp would let NaN through, as both its comparisons are false. NaN becomes
                // -32 for thickness, and 0 for the shadow offsets, whose lower limit is -kNone.
                if (f != f) f = k.lo > -kNone ? k.lo : 0;  // NaN keeps inside the range
                *reinterpret_cast<float*>(base + k.offset) = std::clamp(f, k.lo, k.hi);
                break;
            }
        }
    }
}

// Writes only the first spelling of a colour, which the setter looks up first, so the struct can
// be handed back to it. A double holds a 32-bit colour exactly.
void Font_GetEffectParams(const CFontKN* font, ZQObjectBase* st) {
    if (!font || !st) return;
    constexpr uint32_t kMember = PROPFLAG_ENUMERABLE | PROPFLAG_CONFIGURABLE | PROPFLAG_WRITABLE;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(&font->m_effects);
    for (const Key& k : kKeys) {
        switch (k.kind) {
            case kBool: st->AddBool(k.name, *reinterpret_cast<const bool*>(base + k.offset), kMember); break;
            case kColour:
                st->AddReal(k.name, double(*reinterpret_cast<const uint32_t*>(base + k.offset)), kMember);
                break;
            case kFloat: st->AddReal(k.name, double(*reinterpret_cast<const float*>(base + k.offset)), kMember); break;
        }
    }
}
