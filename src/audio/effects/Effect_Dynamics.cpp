// Bitcrusher, compressor and tremolo.
#include "audio/effects/Effect_Dynamics.h"

#include <cmath>

namespace {
int ChannelLimit(int channels) { return channels < kAudioEffectMaxChannels ? channels : kAudioEffectMaxChannels; }

// Compressor limits: the lower bound wins unless the value is above it (so
// a NaN gives the lower bound).
float AtLeast(float v, float hi, float lo) {
    // Without this test a NaN would come out as hi, because NaN < hi is false.
    if (!(v == v)) return lo;
    const float r = v < hi ? v : hi;
    return r > lo ? r : lo;
}
}  // namespace

// ---- BitcrusherEffect ----

BitcrusherEffect::BitcrusherEffect(const double* params) {
    SetBypass(params[0]);
    m_gain.Reset(AudioFx_Clamp(float(params[1]), 0.0f, kAudioFloatMax));
    SetParam(2, float(params[2]));
    SetParam(3, float(params[3]));
    m_mix.Reset(AudioFx_Clamp(float(params[4]), 0.0f, 1.0f));
}

void BitcrusherEffect::SetParam(int index, float value) {
    switch (index) {
        case 0: SetBypass(value); break;
        case 1: m_gain.want.Set(AudioFx_Clamp(value, 0.0f, kAudioFloatMax)); break;
        // The fraction is cut off, so 20.9 holds for 20 frames. The lower bound of 1 also keeps
        // the modulo in Process from dividing by zero.
        case 2: m_factor.store(int32_t(AudioFx_Clamp(value, 1.0f, 100.0f)), std::memory_order_relaxed); break;
        // At least 2 bits are needed: with 1 bit, L - 1 in Process would be 0 and positive samples
        // would be divided by it.
        case 3: m_resolution.store(int32_t(AudioFx_Clamp(value, 2.0f, 16.0f)), std::memory_order_relaxed); break;
        case 4: m_mix.want.Set(AudioFx_Clamp(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

// Samples are taken once every factor frames, held in between, then rounded to the grid and mixed
// with the dry input. Hold state outlives the call, so a hold can span two blocks.
void BitcrusherEffect::Process(float* samples, int channels, int frames) {
    const int n = ChannelLimit(channels);
    m_gain.BeginBlock();
    m_mix.BeginBlock();
    const bool bypass = Bypass();
    const int32_t factor = m_factor.load(std::memory_order_relaxed);
    // L is the number of steps below zero: 8 bits give 128, 16 bits give 32768.
    const int32_t L = int32_t(1) << (m_resolution.load(std::memory_order_relaxed) - 1);
    // With factor 20 and the counter at 15, a new factor of 4 restarts at 0, so a fresh sample is
    // taken at once instead of finishing the old hold.
    if (m_counter >= factor) m_counter = 0;  // the factor shrank
    for (int f = 0; f < frames; f++) {
        const float g = m_gain.s.Next();
        const float m = m_mix.ramp.Next();
        float* p = samples + size_t(f) * size_t(n > 0 ? n : 0);
        for (int c = 0; c < n; c++) {
            const float x = p[c];
            if (m_counter == 0) {
                const float v = x * g;
                // The gained sample is limited to -1..1 before it is held. A NaN fails both
                // comparisons and is held as -1.
                m_held[c] = v > 1.0f ? 1.0f : (v > -1.0f ? v : -1.0f);
            }
            // The gain, the mix and the held samples have already moved on, so only the rounding
            // and the output are skipped.
            if (bypass) continue;
            // Like signed integers, the grid has one step fewer above zero. At 8 bits, 0.5 * 127 =
            // 63.5 rounds to 64 and gives 64 / 127 = 0.504, while -0.5 * 128 is exactly -64.
            // Rounding a held value again on later frames leaves it on the same step.
            const float s = float(m_held[c] > 0.0f ? L - 1 : L);
            m_held[c] = std::round(m_held[c] * s) / s;
            p[c] = x * (1.0f - m) + m_held[c] * m;
        }
        // Counted once per frame, after all channels, so every channel takes its sample on the
        // same frame.
        m_counter = (m_counter + 1) % factor;
    }
}

// ---- EnvelopeFollower ----

void EnvelopeFollower::Init(int rate, float attack, float release) {
    attackRate = releaseRate = rate;
    SetAttack(attack);
    SetRelease(release);
}

// The coefficient is the share of the distance to the input that is left after one step, so after
// rate * seconds steps about 37% remains. At 48000 Hz and 0.05 s that is exp(-1 / 2400), about
// 0.99958. A rate of 0 gives exp(-infinity) = 0, and the envelope then jumps straight to its
// input.
void EnvelopeFollower::SetAttack(float seconds) {
    attackTime = seconds;
    attackCoef = std::exp(-1.0f / (float(attackRate) * seconds));
}

void EnvelopeFollower::SetRelease(float seconds) {
    releaseTime = seconds;
    releaseCoef = std::exp(-1.0f / (float(releaseRate) * seconds));
}

// ---- CompressorEffect ----

CompressorEffect::CompressorEffect(const double* params, const AudioDeviceProps* props) {
    // These times are only starting values; Process replaces them once it sees that the attack or
    // release parameter differs.
    m_follower.Init(props->sampleRate, 0.05f, 0.25f);
    SetBypass(params[0]);
    m_ingain.Reset(AudioFx_Clamp(float(params[1]), 0.0f, kAudioFloatMax));
    for (int i = 2; i <= 5; i++) SetParam(i, float(params[i]));
    m_outgain.Reset(AudioFx_Clamp(float(params[6]), 0.0f, kAudioFloatMax));
}

void CompressorEffect::SetParam(int index, float value) {
    switch (index) {
        case 0: SetBypass(value); break;
        case 1: m_ingain.want.Set(AudioFx_Clamp(value, 0.0f, kAudioFloatMax)); break;
        // The lower bound keeps the logarithm in Process finite: 0.001 is -60 dB and 1 is 0 dB.
        case 2: m_threshold.v.exchange(AtLeast(value, 1.0f, 0.001f)); break;
        // A ratio of at least 1 means the computed gain can reduce the level but not raise it.
        case 3: m_ratio.v.exchange(AtLeast(value, kAudioFloatMax, 1.0f)); break;
        // Only the time is stored here. The follower's coefficients are recomputed in Process,
        // which is their only user after construction.
        case 4: m_attack.v.exchange(AtLeast(value, 0.1f, 0.001f)); break;
        case 5: m_release.v.exchange(AtLeast(value, 1.0f, 0.01f)); break;
        case 6: m_outgain.want.Set(AudioFx_Clamp(value, 0.0f, kAudioFloatMax)); break;
        default: break;
    }
}

void CompressorEffect::Process(float* samples, int channels, int frames) {
    const int n = ChannelLimit(channels);
    m_ingain.BeginBlock();
    m_outgain.BeginBlock();
    const bool bypass = Bypass();
    const float threshold = m_threshold.Get(), ratio = m_ratio.Get();
    const float attack = m_attack.Get(), release = m_release.Get();
    const float thresholdDb = float(20.0 * std::log10(double(threshold)));
    for (int f = 0; f < frames; f++) {
        // The gained samples are kept aside because the peak over all channels must be known
        // before any of them can be scaled.
        float s[kAudioEffectMaxChannels];
        float* p = samples + size_t(f) * size_t(n > 0 ? n : 0);
        const float G = m_ingain.s.Next();
        float peak = 0.0f;
        for (int c = 0; c < n; c++) {
            s[c] = p[c] * G;
            const float a = std::fabs(s[c]);
            if (a > peak) peak = a;
        }
        float over = 0.0f;
        // Silence skips the logarithm, which would be minus infinity, and counts as 0 dB over the
        // threshold.
        if (peak > 0.0f) {
            over = float(20.0 * std::log10(double(peak))) - thresholdDb;
            if (!(over > 0.0f)) over = 0.0f;
        }
        // The exponential is recomputed only when the time has changed, not on every frame.
        if (attack != m_follower.attackTime) m_follower.SetAttack(attack);
        if (release != m_follower.releaseTime) m_follower.SetRelease(release);
        m_envelope = m_follower.Step(over, m_envelope);
        // The envelope is already up to date here, so switching back on starts from the current
        // level rather than a stale one.
        if (bypass) continue;
        // The excess over the threshold is divided by the ratio. With threshold 0.1 (-20 dB), peak
        // 0.5 (-6.02 dB) and ratio 4, a settled envelope of 13.98 dB should become 3.49 dB, so K =
        // 10^(-10.48 / 20), about 0.30. One K for all channels keeps their balance.
        const float K = float(std::pow(10.0, (double(m_envelope) / double(ratio) - double(m_envelope)) / 20.0));
        const float O = m_outgain.s.Next();
        for (int c = 0; c < n; c++) p[c] = (s[c] * K) * O;
    }
}

// ---- TremoloEffect ----

TremoloEffect::TremoloEffect(const double* params, const AudioDeviceProps* props) {
    OnDeviceChange(props);
    SetBypass(params[0]);
    m_rate.Set(AudioFx_Clamp(float(params[1]), 0.0f, 20.0f));
    m_offset.Set(AudioFx_Clamp(float(params[3]), 0.0f, 1.0f));
    m_shape.store(int32_t(AudioFx_Clamp(float(params[4]), 0.0f, 4.0f)));
    // Hands the rate, offset and shape stored above to the LFOs already, before the first block.
    ApplyLfoParams();
    m_intensity.Reset(AudioFx_Clamp(float(params[2]), 0.0f, 1.0f));
}

void TremoloEffect::SetParam(int index, float value) {
    switch (index) {
        case 0: SetBypass(value); break;
        case 1: m_rate.Set(AudioFx_Clamp(value, 0.0f, 20.0f)); break;
        case 2: m_intensity.want.Set(AudioFx_Clamp(value, 0.0f, 1.0f)); break;
        case 3: m_offset.Set(AudioFx_Clamp(value, 0.0f, 1.0f)); break;
        // The fraction is cut off, so 2.9 selects shape 2.
        case 4: m_shape.store(int32_t(AudioFx_Clamp(value, 0.0f, 4.0f)), std::memory_order_relaxed); break;
        default: break;
    }
}

// SetParam only stores values; this copies them into the LFOs from Process, so the LFOs do not
// change in the middle of a block.
void TremoloEffect::ApplyLfoParams() {
    const float rate = m_rate.Get(), offset = m_offset.Get();
    const int shape = m_shape.load(std::memory_order_relaxed);
    for (int i = 0; i < kAudioEffectMaxChannels; i++) {
        if (m_lfos[i].GetFrequency() != rate) m_lfos[i].SetFrequency(rate);
        if (m_lfos[i].GetShape() != shape) m_lfos[i].SetShape(shape);
        // Only the odd LFOs (right channels) run ahead by the offset.
        if (i & 1) m_lfos[i].SetPhaseOffset(offset);
    }
}

// Every LFO restarts from LFO 0's phase plus its own offset.
void TremoloEffect::OnDeviceChange(const AudioDeviceProps* props) {
    for (LFO& l : m_lfos) l.SetSampleRate(props->sampleRate);
    // Read before the loop, because its first pass already sets LFO 0's phase.
    const float p = m_lfos[0].GetPhase();
    for (LFO& l : m_lfos) l.SetPhase(p, true);
}

void TremoloEffect::Process(float* samples, int channels, int frames) {
    const int n = ChannelLimit(channels);
    ApplyLfoParams();
    m_intensity.BeginBlock();
    const bool bypass = Bypass();
    for (int f = 0; f < frames; f++) {
        const float I = m_intensity.s.Next();
        float* p = samples + size_t(f) * size_t(n > 0 ? n : 0);
        for (int c = 0; c < n; c++) {
            // The LFO ticks even when bypassed, so the modulation keeps its place in time.
            const float v = m_lfos[c].Tick();
            // Intensity blends the modulated sample with the plain one: v = 0.2 and I = 0.5 give
            // 0.1 + 0.5 = 0.6 of the input.
            if (!bypass) p[c] = (v * p[c]) * I + p[c] * (1.0f - I);
        }
    }
}
