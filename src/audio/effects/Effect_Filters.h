// The biquad filter effects (low- and high-pass, peaking band, low and high
// shelf, after the cookbook formulas) and the EQ, which runs up to eight
// other effects as its bands without owning them.
#pragma once
#include <memory>

#include "audio/effects/AudioEffect_Framework.h"

class BiquadEffect : public AudioEffect {
public:
    enum Type { LPF2, HPF2, PEAKEQ, LOSHELF, HISHELF };
    BiquadEffect(Type type, const double* params, const AudioDeviceProps* props);
    void OnDeviceChange(const AudioDeviceProps* props) override;
    void Process(float* samples, int channels, int frames) override;
    void SetParam(int index, float value) override;
    float Freq() const { return m_freq; }
    float Q() const { return m_q; }
    float Gain() const { return m_gain; }
    // b0, b1, b2, a1, a2, each already divided by a0.
    void Coefficients(float out[5]) const;

private:
    void Recompute();
    Type m_type;
    int32_t m_sampleRate = 0;
    float m_freq = 10.0f, m_q = 1.0f, m_gain = 1.0f;  // main thread
    AtomicParam m_b0, m_b1, m_b2, m_a1, m_a2;
    float m_x1[kAudioEffectMaxChannels] = {}, m_x2[kAudioEffectMaxChannels] = {};
    float m_y1[kAudioEffectMaxChannels] = {}, m_y2[kAudioEffectMaxChannels] = {};
};

class LPF2Effect : public BiquadEffect {
public:
    LPF2Effect(const double* p, const AudioDeviceProps* d) : BiquadEffect(LPF2, p, d) {}
};
class HPF2Effect : public BiquadEffect {
public:
    HPF2Effect(const double* p, const AudioDeviceProps* d) : BiquadEffect(HPF2, p, d) {}
};
class PeakEQEffect : public BiquadEffect {
public:
    PeakEQEffect(const double* p, const AudioDeviceProps* d) : BiquadEffect(PEAKEQ, p, d) {}
};
class LoShelfEffect : public BiquadEffect {
public:
    LoShelfEffect(const double* p, const AudioDeviceProps* d) : BiquadEffect(LOSHELF, p, d) {}
};
class HiShelfEffect : public BiquadEffect {
public:
    HiShelfEffect(const double* p, const AudioDeviceProps* d) : BiquadEffect(HISHELF, p, d) {}
};

class EQEffect : public AudioEffect {
public:
    explicit EQEffect(const double* params);
    ~EQEffect() override;
    void OnDeviceChange(const AudioDeviceProps*) override {}
    void Process(float* samples, int channels, int frames) override;
    void SetParam(int index, float value) override;
    // Only while the EQ is in no bus slot; the band is not kept alive.
    void SetBand(int index, const std::shared_ptr<AudioEffect>& band);

private:
    std::weak_ptr<AudioEffect> m_bands[8];
    AudioBuffer m_scratch;
};
