// What every audio effect shares: the kinds and their parameter counts, the
// factory that builds an effect of a kind from its parameter doubles, the
// 720-frame linear ramp, the shared LFO wavetables and the LFO itself.
// Effects are parameterised from the main thread with single atomic stores;
// the mixing thread reads each parameter word once per block and lets the
// smoothers and ramps do the gliding, so no lock is taken for a parameter.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/Audio_Bus.h"

enum AudioEffectKind : int32_t {
    AUDIOFX_BITCRUSHER = 0,
    AUDIOFX_DELAY = 1,
    AUDIOFX_GAIN = 2,
    AUDIOFX_HPF2 = 3,
    AUDIOFX_LPF2 = 4,
    AUDIOFX_REVERB1 = 5,
    AUDIOFX_TREMOLO = 6,
    AUDIOFX_PEAKEQ = 7,
    AUDIOFX_HISHELF = 8,
    AUDIOFX_LOSHELF = 9,
    AUDIOFX_EQ = 10,
    AUDIOFX_COMPRESSOR = 11,
    AUDIOFX_KIND_COUNT = 12,
};

// Blocks never hold more than this many channels; per-channel state arrays
// have this many entries.
constexpr int kAudioEffectMaxChannels = 8;
constexpr float kAudioFloatMax = 3.4028235e38f;

// Number of parameters (bypass included) of a kind; 0 for an unknown kind.
int AudioEffect_ParamCount(int kind);

// A new effect of `kind` from its parameters in index order (the kind's
// count of them), or an empty owner for a kind outside 0..11. The effect and
// its reference count are one allocation.
std::shared_ptr<AudioEffect> AudioEffect_Create(int kind, const double* params, const AudioDeviceProps* props);

// clamp(v, lo, hi) as the effects define it: min with hi first, then max with
// lo, in single precision; a NaN gives lo.
inline float AudioFx_Clamp(float v, float lo, float hi) {
    if (!(v == v)) return lo;
    const float r = v < hi ? v : hi;
    return r > lo ? r : lo;
}

// An atomic float parameter word (written by one relaxed store).
struct AtomicParam {
    std::atomic<float> v{0.0f};
    void Set(float x) { v.store(x, std::memory_order_relaxed); }
    float Get() const { return v.load(std::memory_order_relaxed); }
};

// A value ramped linearly to its target over `length` frames.
struct LinearRamp {
    float target = 0, current = 0, step = 0;
    int32_t remaining = 0, length = 720;
    float Next() {
        if (remaining < 1) {
            current = target;
            step = 0;
            remaining = 0;
        } else {
            current += step;
            remaining -= 1;
        }
        return current;
    }
    void SetTarget(float v) {
        target = v;
        step = (v - current) / float(length);
        remaining = length;
    }
    void Reset(float v) {
        target = current = v;
        step = 0;
        remaining = 0;
    }
};

// A ramp whose target is written from the main thread: the mixing thread
// picks a changed target up once per block.
struct SharedRamp {
    AtomicParam want;
    LinearRamp ramp;
    void Reset(float v) {
        want.Set(v);
        ramp.Reset(v);
    }
    void BeginBlock() {
        const float t = want.Get();
        if (t != ramp.target) ramp.SetTarget(t);
    }
};

// A one-pole smoother whose target is written from the main thread.
struct SharedSmoother {
    AtomicParam want;
    OnePoleSmoother s;
    void Reset(float v) {
        want.Set(v);
        s.Reset(v);
    }
    void BeginBlock() { s.target = want.Get(); }
};

// One period of a waveform in 512 entries.
class Wavetable {
public:
    constexpr Wavetable() = default;
    ~Wavetable() { delete[] m_t; }
    Wavetable(const Wavetable&) = delete;
    Wavetable& operator=(const Wavetable&) = delete;
    // Fills entry i with f(i / 512); false when the memory is not there.
    bool Build(float (*f)(float));
    bool IsValid() const { return m_t != nullptr; }
    // Linear interpolation at x in 0..1, wrapping from entry 511 to entry 0.
    float Lookup(float x) const;

private:
    float* m_t = nullptr;
};

enum LFOShape : int32_t { LFO_RAMP_DOWN = 0, LFO_RAMP_UP = 1, LFO_SINE = 2, LFO_SQUARE = 3, LFO_TRIANGLE = 4 };

// The shared table of a shape (built by the first LFO); null when absent.
const Wavetable* AudioFx_Wavetable(int shape);

class LFO {
public:
    LFO();
    void SetSampleRate(int r);
    void SetFrequency(float f);
    void SetShape(int n);
    void SetPhaseOffset(float o);
    void SetPhase(float x, bool addOffset);
    float GetPhase() const { return m_phase; }
    float GetIncrement() const { return m_increment; }
    float GetFrequency() const { return m_frequency; }
    int GetShape() const { return m_shape; }
    float Tick();

private:
    void UpdateIncrement();
    int32_t m_sampleRate = 48000;
    int32_t m_shape = 0;
    float m_frequency = 1.0f;
    float m_phase = 0.0f;
    float m_increment = 0.0f;
    float m_phaseOffset = 0.0f;
};
