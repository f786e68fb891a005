// The effect factory, the shared LFO wavetables and the LFO.
#include "audio/effects/AudioEffect_Framework.h"

#include <cmath>
#include <new>

#include "audio/effects/Effect_Delay.h"
#include "audio/effects/Effect_Dynamics.h"
#include "audio/effects/Effect_Filters.h"

namespace {

// Indexed by AudioEffectKind, so the order must follow the enum: entry 6, tremolo, is 5 and entry
// 10, EQ, is 1. A new kind needs its count here, since a shorter list would compile and leave a
// zero at the end.
constexpr int kParamCounts[AUDIOFX_KIND_COUNT] = {5, 4, 2, 3, 3, 4, 5, 4, 4, 4, 1, 7};

// Constant-initialised, so no start-up order is involved; the array's
// elements are destroyed in reverse shape order at exit.
Wavetable s_tables[5];
bool s_tablesBuilt = false;

float RampDown(float x) { return 1.0f - x; }
float RampUp(float x) { return x; }
float Sine(float x) { return (std::sin(6.2831855f * x - 3.1415927f * 0.5f) + 1.0f) * 0.5f; }
float Square(float x) { return x < 0.5f ? 0.0f : 1.0f; }
float Triangle(float x) { return x < 0.5f ? 2.0f * x : 2.0f - 2.0f * x; }

// Built by the first LFO (main thread); a failed allocation leaves the flag
// clear so the next LFO tries again for the missing tables.
void BuildTables() {
    if (s_tablesBuilt) return;
    // The position in this list is the shape number that LFO::SetShape selects, so it has to match
    // LFOShape.
    static float (*const kShapes[5])(float) = {RampDown, RampUp, Sine, Square, Triangle};
    for (int i = 0; i < 5; i++)
        if (!s_tables[i].IsValid() && !s_tables[i].Build(kShapes[i])) return;
    s_tablesBuilt = true;
}

}  // namespace

int AudioEffect_ParamCount(int kind) { return kind >= 0 && kind < AUDIOFX_KIND_COUNT ? kParamCounts[kind] : 0; }

std::shared_ptr<AudioEffect> AudioEffect_Create(int kind, const double* params, const AudioDeviceProps* props) {
    // Static because effects are handed its address, which must stay valid after this call
    // returns.
    static const AudioDeviceProps kNone{0, 0};
    const AudioDeviceProps* p = props ? props : &kNone;
    switch (kind) {
        case AUDIOFX_BITCRUSHER: return std::make_shared<BitcrusherEffect>(params);
        case AUDIOFX_DELAY: return std::make_shared<DelayEffect>(params, p);
        case AUDIOFX_GAIN: return std::make_shared<GainEffect>(params);
        case AUDIOFX_HPF2: return std::make_shared<BiquadEffect>(BiquadEffect::HPF2, params, p);
        case AUDIOFX_LPF2: return std::make_shared<BiquadEffect>(BiquadEffect::LPF2, params, p);
        case AUDIOFX_REVERB1: return std::make_shared<Reverb1Effect>(params);
        case AUDIOFX_TREMOLO: return std::make_shared<TremoloEffect>(params, p);
        case AUDIOFX_PEAKEQ: return std::make_shared<BiquadEffect>(BiquadEffect::PEAKEQ, params, p);
        case AUDIOFX_HISHELF: return std::make_shared<BiquadEffect>(BiquadEffect::HISHELF, params, p);
        case AUDIOFX_LOSHELF: return std::make_shared<BiquadEffect>(BiquadEffect::LOSHELF, params, p);
        case AUDIOFX_EQ: return std::make_shared<EQEffect>(params);
        case AUDIOFX_COMPRESSOR: return std::make_shared<CompressorEffect>(params, p);
        default: return nullptr;
    }
}

// ---- Wavetable ----

bool Wavetable::Build(float (*f)(float)) {
    float* t = new (std::nothrow) float[512];
    if (!t) return false;
    // The factor is exactly 1/512, so the last entry holds f(511/512) and f(1) is never sampled.
    for (int i = 0; i < 512; i++) t[i] = f(float(i) * 0.001953125f);
    // The old table is released only once the new one is filled, so a failed allocation leaves the
    // existing contents usable.
    delete[] m_t;
    m_t = t;
    return true;
}

float Wavetable::Lookup(float x) const {
    if (!(x > 0.0f)) x = 0.0f;  // NaN too
    if (x > 1.0f) x = 1.0f;
    const float s = x * 512.0f;
    const int i = int(s);
    const float f = s - float(i);
    // Both indices wrap. At x = 1, i is 512 and f is 0, so the result is entry 0; at i = 511 the
    // upper neighbour is entry 0, which makes a ramp slide back to its start across the last step
    // instead of jumping.
    const int i0 = i <= 511 ? i : i - 512;
    const int i1 = i <= 510 ? i + 1 : i - 511;
    return (m_t[i1] - m_t[i0]) * f + m_t[i0];
}

const Wavetable* AudioFx_Wavetable(int shape) {
    if (shape < 0 || shape > 4 || !s_tables[shape].IsValid()) return nullptr;
    return &s_tables[shape];
}

// ---- LFO ----

LFO::LFO() { BuildTables(); }

// Without a device (rate 0) the phase stands still rather than stepping by
// an infinite increment.
void LFO::UpdateIncrement() { m_increment = m_sampleRate > 0 ? m_frequency / float(m_sampleRate) : 0.0f; }

void LFO::SetSampleRate(int r) {
    m_sampleRate = r;
    UpdateIncrement();
}

void LFO::SetFrequency(float f) {
    // A NaN becomes 0 here, which stops the phase. At 48000 Hz the top rate of 20 steps the phase
    // by about 0.00042 per tick.
    m_frequency = AudioFx_Clamp(f, 0.0f, 20.0f);
    UpdateIncrement();
}

void LFO::SetShape(int n) { m_shape = n < 0 ? 0 : n > 4 ? 4 : n; }

void LFO::SetPhaseOffset(float o) {
    o = AudioFx_Clamp(o, 0.0f, 1.0f);
    // Only the change in offset is added, so a running LFO keeps its place: phase 0.9 with the
    // offset going from 0 to 0.25 gives 1.15, wrapped below to 0.15.
    m_phase += o - m_phaseOffset;
    m_phaseOffset = o;
    while (m_phase >= 1.0f) m_phase -= 1.0f;
    while (m_phase < 0.0f) m_phase += 1.0f;
}

void LFO::SetPhase(float x, bool addOffset) {
    if (addOffset) x += m_phaseOffset;
    if (!std::isfinite(x)) x = 0.0f;
    // Truncation keeps the sign, so -0.25 stays -0.25 and the next line lifts it to 0.75.
    float f = x - std::trunc(x);
    if (f < 0.0f) f += 1.0f;
    if (f >= 1.0f) f = 0.0f;  // -tiny + 1 rounds to 1
    m_phase = f;
}

float LFO::Tick() {
    const Wavetable* t = AudioFx_Wavetable(m_shape);
    // With no table the output is a constant 1 and the phase does not advance.
    if (!t) return 1.0f;
    // Read before stepping, so the first tick after SetPhase returns the value at exactly that
    // phase.
    const float v = t->Lookup(m_phase);
    m_phase += m_increment;
    while (m_phase >= 1.0f) m_phase -= 1.0f;
    return v;
}
