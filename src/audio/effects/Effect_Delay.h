// The effects with long memory: the echo over a per-channel delay line of up
// to five seconds, and the reverberator of eight parallel damped combs and
// four series all-passes per channel with fixed tunings.
#pragma once
#include <vector>

#include "audio/effects/AudioEffect_Framework.h"

// Five seconds and one frame per channel of the device, with one write
// position per channel.
class DelayLine : public AudioBuffer {
public:
    ~DelayLine();
    // Storage grows only; the used area is cleared. Write positions past the
    // new end start over at 0 (all of them, the line being empty anyway).
    void Resize(int channels, int frames) override;
    // Makes sure there is a write position for `channels` channels.
    void EnsurePositions(int channels);
    void SetSampleRate(int r) { m_sampleRate = r; }
    int SampleRate() const { return m_sampleRate; }
    int PositionCount() const { return m_positionCount; }
    // The sample written `seconds` ago (linear interpolation).
    float Read(int channel, float seconds) const;
    // Advances the channel's write position and stores the value there.
    void Write(int channel, float value);

private:
    int32_t* m_writePos = nullptr;
    int32_t m_positionCount = 0;
    int32_t m_sampleRate = 0;
};

class DelayEffect : public AudioEffect {
public:
    DelayEffect(const double* params, const AudioDeviceProps* props);
    void OnDeviceChange(const AudioDeviceProps* props) override;
    void Process(float* samples, int channels, int frames) override;
    void SetParam(int index, float value) override;
    const DelayLine& Line() const { return m_line; }
    float MixTarget() const { return m_mix.want.Get(); }
    float TimeTarget() const { return m_time.want.Get(); }

private:
    SharedRamp m_time, m_feedback, m_mix;
    DelayLine m_line;
};

struct CombFilter {
    float damp1 = 0, damp2 = 1, feedback = 0, filterStore = 0;
    std::vector<float> buffer;
    int32_t index = 0, size = 0;
    explicit CombFilter(int n) : buffer(size_t(n), 0.0f), size(n) {}
    float Process(float in) {
        const float out = buffer[size_t(index)];
        filterStore = out * damp2 + filterStore * damp1;
        buffer[size_t(index)] = filterStore * feedback + in;
        if (++index >= size) index = 0;
        return out;
    }
};

struct AllpassFilter {
    float feedback = 0.5f;
    std::vector<float> buffer;
    int32_t index = 0, size = 0;
    explicit AllpassFilter(int n) : buffer(size_t(n), 0.0f), size(n) {}
    float Process(float a) {
        const float bo = buffer[size_t(index)];
        buffer[size_t(index)] = bo * feedback + a;
        if (++index >= size) index = 0;
        return bo - a;
    }
};

class Reverb1Effect : public AudioEffect {
public:
    explicit Reverb1Effect(const double* params);
    void OnDeviceChange(const AudioDeviceProps*) override {}
    void Process(float* samples, int channels, int frames) override;
    void SetParam(int index, float value) override;
    float RoomSize() const { return m_roomSize.Get(); }
    float Damp() const { return m_damp.Get(); }
    // The comb settings as the next block will use them.
    float CombFeedback() const { return m_combFeedback.Get(); }

private:
    AtomicParam m_roomSize, m_damp, m_combFeedback;
    SharedRamp m_mix;
    std::vector<CombFilter> m_combs;
    std::vector<AllpassFilter> m_allpasses;
};
