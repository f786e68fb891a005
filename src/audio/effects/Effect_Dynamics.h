// Effects that work sample by sample without long memory: the bitcrusher
// (sample-and-hold and quantiser), the peak compressor in decibels, and the
// tremolo (one LFO per channel). The gain effect lives with the buses.
#pragma once
#include "audio/effects/AudioEffect_Framework.h"

// Parameters arrive through SetParam as atomics or wanted values and are picked up by Process at
// the start of a block; the hold state belongs to Process alone.
class BitcrusherEffect : public AudioEffect {
public:
    explicit BitcrusherEffect(const double* params);
    void OnDeviceChange(const AudioDeviceProps*) override {}
    void Process(float* samples, int channels, int frames) override;
    void SetParam(int index, float value) override;
    int Factor() const { return m_factor.load(std::memory_order_relaxed); }
    int Resolution() const { return m_resolution.load(std::memory_order_relaxed); }

private:
    SharedSmoother m_gain;
    std::atomic<int32_t> m_factor{20}, m_resolution{8};
    SharedRamp m_mix;
    // The last sample taken per channel, limited to -1..1 and rounded to the grid while not
    // bypassed.
    float m_held[kAudioEffectMaxChannels] = {};
    // Frames since the last sample was taken, shared by all channels; 0 means the next frame takes
    // a new one.
    int32_t m_counter = 0;
};

// A one-pole smoother with separate speeds for rising and falling input. The envelope itself is
// kept by the caller and passed to Step.
struct EnvelopeFollower {
    float attackCoef = 0;
    int32_t attackRate = 0;
    float releaseCoef = 0;
    int32_t releaseRate = 0;
    // The times behind the current coefficients, compared by the compressor to notice a change.
    float attackTime = 0, releaseTime = 0;
    void Init(int rate, float attack, float release);
    void SetAttack(float seconds);
    void SetRelease(float seconds);
    // Moves the envelope toward the input and keeps the share c of the distance: from 0 toward 10
    // with c = 0.9 the result is (0 - 10) * 0.9 + 10 = 1.
    float Step(float input, float envelope) const {
        const float c = input > envelope ? attackCoef : releaseCoef;
        return (envelope - input) * c + input;
    }
};

class CompressorEffect : public AudioEffect {
public:
    CompressorEffect(const double* params, const AudioDeviceProps* props);
    void OnDeviceChange(const AudioDeviceProps*) override {}
    void Process(float* samples, int channels, int frames) override;
    void SetParam(int index, float value) override;
    float Threshold() const { return m_threshold.Get(); }
    float Ratio() const { return m_ratio.Get(); }
    float Attack() const { return m_attack.Get(); }
    float Release() const { return m_release.Get(); }
    float Envelope() const { return m_envelope; }

private:
    SharedSmoother m_ingain;
    AtomicParam m_threshold, m_ratio, m_attack, m_release;
    SharedSmoother m_outgain;
    // Smoothed excess over the threshold in decibels, carried from block to block; 0 means no
    // reduction.
    float m_envelope = 0;
    EnvelopeFollower m_follower;
};

class TremoloEffect : public AudioEffect {
public:
    TremoloEffect(const double* params, const AudioDeviceProps* props);
    void OnDeviceChange(const AudioDeviceProps* props) override;
    void Process(float* samples, int channels, int frames) override;
    void SetParam(int index, float value) override;
    const LFO& Lfo(int c) const { return m_lfos[c]; }

private:
    // Rate, offset and shape reach the LFOs at the start of a block.
    void ApplyLfoParams();
    SharedSmoother m_intensity;
    // Written by SetParam and passed on by ApplyLfoParams, so a new value is heard from the next
    // block.
    AtomicParam m_rate, m_offset;
    std::atomic<int32_t> m_shape{0};
    LFO m_lfos[kAudioEffectMaxChannels];
};
