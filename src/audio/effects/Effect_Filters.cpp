// Biquad filters and the EQ.
#include "audio/effects/Effect_Filters.h"

#include <cmath>
#include <cstring>

namespace {
// The cutoff of a filter: at most 20 kHz and half the device rate, at least
// 10 Hz (also when there is no device, rate 0).
float ClampFreq(float v, int32_t rate) {
    // At 8000 Hz the upper limit is 4000 Hz, however high the requested cutoff.
    float m = std::fmin(20000.0f, 0.5f * float(rate));
    // A NaN would otherwise come out as the upper limit, since NaN < m is false.
    if (!(v == v)) return 10.0f;
    m = v < m ? v : m;
    return m > 10.0f ? m : 10.0f;
}
}  // namespace

// The fourth parameter is read only for the types that use a gain, so low- and high-pass need just
// three; their gain stays 1.
BiquadEffect::BiquadEffect(Type type, const double* params, const AudioDeviceProps* props) : m_type(type) {
    m_sampleRate = props->sampleRate;
    SetBypass(params[0]);
    m_freq = ClampFreq(float(params[1]), m_sampleRate);
    m_q = AudioFx_Clamp(float(params[2]), 1.0f, 100.0f);
    if (type == PEAKEQ || type == LOSHELF || type == HISHELF) m_gain = AudioFx_Clamp(float(params[3]), 0.000001f, kAudioFloatMax);
    Recompute();
}

void BiquadEffect::OnDeviceChange(const AudioDeviceProps* props) {
    // The coefficients depend on the ratio of cutoff to rate, so the same cutoff needs new ones.
    m_sampleRate = props->sampleRate;
    Recompute();
}

void BiquadEffect::SetParam(int index, float value) {
    switch (index) {
        // Bypass is not part of the coefficients, so this returns without recomputing them.
        case 0: SetBypass(value); return;
        case 1: m_freq = ClampFreq(value, m_sampleRate); break;
        case 2: m_q = AudioFx_Clamp(value, 1.0f, 100.0f); break;
        case 3:
            if (m_type == LPF2 || m_type == HPF2) return;
            m_gain = AudioFx_Clamp(value, 0.000001f, kAudioFloatMax);
            break;
        default: return;
    }
    Recompute();
}

// Turns cutoff, Q, gain and rate into the five coefficients Process reads. The starting values
// describe a filter whose output equals its input.
void BiquadEffect::Recompute() {
    float b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    // Without a device the filter passes its input (no NaN coefficients).
    if (m_sampleRate > 0) {
        // The cutoff as an angle per sample: 12000 Hz at 48000 Hz is a quarter turn, so cs = 0 and
        // sn = 1, and Q = 1 gives alpha = 0.5. The low-pass then has b = 0.5, 1, 0.5 and a = 1.5,
        // 0, 0.5, which becomes 1/3, 2/3, 1/3 and 0, 1/3 after the division by a0.
        const float w0 = (m_freq * 6.2831855f) / float(m_sampleRate);
        const float cs = std::cos(w0), sn = std::sin(w0);
        const float alpha = sn / (2.0f * m_q);
        // The gain is a linear amplitude and the formulas apply A twice, hence the root: gain 4
        // gives A = 2, and the peak or shelf reaches A * A = 4. The lower bound on the gain keeps
        // alpha / A from dividing by zero.
        const float A = std::sqrt(m_gain), sA = std::sqrt(A);
        switch (m_type) {
            case LPF2:
                b0 = (1 - cs) / 2, b1 = 1 - cs, b2 = (1 - cs) / 2;
                a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
                break;
            case HPF2:
                // The three b values add up to 0, so a constant input is removed entirely.
                b0 = (1 + cs) / 2, b1 = -(1 + cs), b2 = (1 + cs) / 2;
                a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
                break;
            case PEAKEQ:
                b0 = 1 + alpha * A, b1 = -2 * cs, b2 = 1 - alpha * A;
                a0 = 1 + alpha / A, a1 = -2 * cs, a2 = 1 - alpha / A;
                break;
            case LOSHELF:
                b0 = A * ((A + 1) - (A - 1) * cs + 2 * sA * alpha);
                b1 = 2 * A * ((A - 1) - (A + 1) * cs);
                b2 = A * ((A + 1) - (A - 1) * cs - 2 * sA * alpha);
                a0 = (A + 1) + (A - 1) * cs + 2 * sA * alpha;
                a1 = -2 * ((A - 1) + (A + 1) * cs);
                a2 = (A + 1) + (A - 1) * cs - 2 * sA * alpha;
                break;
            case HISHELF:
                b0 = A * ((A + 1) + (A - 1) * cs + 2 * sA * alpha);
                b1 = -2 * A * ((A - 1) + (A + 1) * cs);
                b2 = A * ((A + 1) + (A - 1) * cs - 2 * sA * alpha);
                a0 = (A + 1) - (A - 1) * cs + 2 * sA * alpha;
                a1 = 2 * ((A - 1) - (A + 1) * cs);
                a2 = (A + 1) - (A - 1) * cs - 2 * sA * alpha;
                break;
        }
    }
    // Dividing by a0 here spares Process a division per sample.
    m_b0.Set(b0 / a0);
    m_b1.Set(b1 / a0);
    m_b2.Set(b2 / a0);
    m_a1.Set(a1 / a0);
    m_a2.Set(a2 / a0);
}

void BiquadEffect::Coefficients(float out[5]) const {
    out[0] = m_b0.Get(), out[1] = m_b1.Get(), out[2] = m_b2.Get(), out[3] = m_a1.Get(), out[4] = m_a2.Get();
}

void BiquadEffect::Process(float* samples, int channels, int frames) {
    const int n = channels < kAudioEffectMaxChannels ? channels : kAudioEffectMaxChannels;
    if (n <= 0 || frames <= 0) return;
    // Read once, so the whole block and all its channels use the same coefficients.
    const float b0 = m_b0.Get(), b1 = m_b1.Get(), b2 = m_b2.Get(), a1 = m_a1.Get(), a2 = m_a2.Get();
    const bool bypass = Bypass();
    for (int c = 0; c < n; c++) {
        float x1 = m_x1[c], x2 = m_x2[c], y1 = m_y1[c], y2 = m_y2[c];
        // Samples are interleaved: each channel starts at its own offset and steps by n.
        float* p = samples + c;
        for (int f = 0; f < frames; f++, p += n) {
            const float x = *p;
            // The a coefficients are stored with the sign of the denominator, so the past outputs
            // are subtracted.
            const float y = ((b1 * x1 + b0 * x) + b2 * x2) - a1 * y1 - a2 * y2;
            // The older value must be moved first; setting x1 before x2 would lose a sample of
            // history.
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            // Bypassed, the history still follows the input so switching
            // back on continues without a click.
            if (!bypass) *p = y;
        }
        // Saved so that the next block continues the recursion without a jump.
        m_x1[c] = x1, m_x2[c] = x2, m_y1[c] = y1, m_y2[c] = y2;
    }
}

// ---- EQEffect ----

EQEffect::EQEffect(const double* params) { SetBypass(params[0]); }

EQEffect::~EQEffect() { m_scratch.Free(); }

void EQEffect::SetParam(int index, float value) {
    if (index == 0) SetBypass(value);
}

// An index outside 0 to 7 is ignored, and a null band empties the slot.
void EQEffect::SetBand(int index, const std::shared_ptr<AudioEffect>& band) {
    if (index >= 0 && index < 8) m_bands[index] = band;
}

void EQEffect::Process(float* samples, int channels, int frames) {
    const int n = channels < kAudioEffectMaxChannels ? channels : kAudioEffectMaxChannels;
    if (n <= 0 || frames <= 0) return;
    const bool bypass = Bypass();
    const size_t count = size_t(n) * size_t(frames);
    if (bypass) {
        m_scratch.Resize(n, frames);  // grows only
        // The bands overwrite the samples in place, so the input must be saved before they run.
        std::memcpy(m_scratch.Data(), samples, count * sizeof(float));
    }
    // The bands run in series, each on the result of the one before. Locking keeps a band alive
    // during its call, and a band that no longer exists is skipped. They run under bypass too, so
    // their own state keeps following the signal.
    for (auto& w : m_bands)
        if (std::shared_ptr<AudioEffect> band = w.lock()) band->Process(samples, n, frames);
    if (bypass) std::memcpy(samples, m_scratch.Data(), count * sizeof(float));
}
