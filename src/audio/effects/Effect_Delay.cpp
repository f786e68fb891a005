// Delay line, echo and reverberator.
#include "audio/effects/Effect_Delay.h"

#include <cstring>

// ---- DelayLine ----

DelayLine::~DelayLine() {
    delete[] m_writePos;
    Free();
}

void DelayLine::EnsurePositions(int channels) {
    // The array only grows. Growing replaces it with a zeroed one, so the old positions are lost
    // for all channels.
    if (m_writePos && m_positionCount >= channels) return;
    delete[] m_writePos;
    m_writePos = new int32_t[size_t(channels)]();
    m_positionCount = channels;
}

void DelayLine::Resize(int channels, int frames) {
    AudioBuffer::Resize(channels, frames);
    // A shrunk line must not keep a write position past its end: with the
    // line cleared there is nothing to keep, so every position restarts.
    bool past = false;
    // m_frames is already the new length here, which is why the buffer is resized first.
    for (int c = 0; c < m_positionCount; c++) past |= m_writePos[c] >= m_frames;
    if (past) std::memset(m_writePos, 0, sizeof(int32_t) * size_t(m_positionCount));
}

float DelayLine::Read(int channel, float seconds) const {
    if (channel < 0 || channel >= m_positionCount || m_frames <= 0) return 0.0f;
    const int H = m_frames, p = m_writePos[channel];
    const float d = float(m_sampleRate) * seconds;
    const int di = int(d);
    const float frac = d - float(di);
    // Reads between two neighbouring frames, r1 being one frame older than r0. In C++ the
    // remainder of a negative number is negative, hence the corrections below. With H = 10, p = 2
    // and d = 3.25, r0 goes from -1 to 9 and r1 from -2 to 8, and the result is 0.75 of frame 9
    // plus 0.25 of frame 8.
    int r0 = (p - di) % H, r1 = (p - di - 1) % H;
    if (r0 < 0) r0 += H;
    if (r1 < 0) r1 += H;
    const float a = Get(channel, r0), b = Get(channel, r1);
    return (b - a) * frac + a;
}

void DelayLine::Write(int channel, float value) {
    if (channel < 0 || channel >= m_positionCount || m_frames <= 0) return;
    int32_t& p = m_writePos[channel];
    // The position moves before the write, so it always names the newest sample, and a read with a
    // delay of 0 returns that sample.
    p = (p + 1) % m_frames;
    Set(channel, p, value);
}

// ---- DelayEffect ----

DelayEffect::DelayEffect(const double* params, const AudioDeviceProps* props) {
    SetBypass(params[0]);
    m_time.Reset(AudioFx_Clamp(float(params[1]), 0.0f, 5.0f));
    m_feedback.Reset(AudioFx_Clamp(float(params[2]), 0.0f, 1.0f));
    m_mix.Reset(AudioFx_Clamp(float(params[3]), 0.0f, 1.0f));
    OnDeviceChange(props);
}

void DelayEffect::OnDeviceChange(const AudioDeviceProps* props) {
    // Five seconds is the longest time allowed, and the extra frame keeps that delay from wrapping
    // onto the newest sample: at 48000 the line has 240001 frames and the read goes back 240000.
    int frames = int(double(props->sampleRate) * 5.0 + 1.0);
    if (frames < 1) frames = 1;
    const int chans = props->channels < 1 ? 1 : props->channels;
    // Positions come first, because Resize checks them against the new length, and Read and Write
    // refuse a channel without one.
    m_line.EnsurePositions(chans);
    m_line.Resize(chans, frames);
    m_line.SetSampleRate(props->sampleRate);
}

void DelayEffect::SetParam(int index, float value) {
    switch (index) {
        case 0: SetBypass(value); break;
        // Only the wanted value is set here; Process calls BeginBlock once per block and then
        // takes one ramp step per frame.
        case 1: m_time.want.Set(AudioFx_Clamp(value, 0.0f, 5.0f)); break;
        case 2: m_feedback.want.Set(AudioFx_Clamp(value, 0.0f, 1.0f)); break;
        case 3: m_mix.want.Set(AudioFx_Clamp(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

void DelayEffect::Process(float* samples, int channels, int frames) {
    m_time.BeginBlock();
    m_feedback.BeginBlock();
    m_mix.BeginBlock();
    const bool bypass = Bypass();
    // Channels the line has no column for (more than the device has) pass
    // through untouched.
    const int used = channels < m_line.Channels() ? channels : m_line.Channels();
    for (int f = 0; f < frames; f++) {
        const float T = m_time.ramp.Next(), F = m_feedback.ramp.Next(), M = m_mix.ramp.Next();
        // Bypass only silences the delayed part. The line is still read and written, so it holds
        // current sound when bypass ends.
        const float w = bypass ? 0.0f : M;
        float* p = samples + size_t(f) * size_t(channels);
        for (int c = 0; c < used; c++) {
            const float x = p[c];
            const float delayed = m_line.Read(c, T);
            // Written one position after the read: the echo comes
            // sampleRate * time + 1 frames late.
            m_line.Write(c, F * delayed + x);
            p[c] = x * (1.0f - w) + delayed * w;
        }
    }
}

// ---- Reverb1Effect ----

namespace {
const int kCombTuning[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
const int kAllpassTuning[4] = {556, 441, 341, 225};
// Added to every length in the second half of each round, so two neighbouring channels ring
// differently: their first combs are 1116 and 1139 long.
constexpr int kStereoSpread = 23;
}  // namespace

Reverb1Effect::Reverb1Effect(const double* params) {
    m_combs.reserve(64);
    m_allpasses.reserve(32);
    // Each round makes filters for two channels, 16 combs and 8 allpasses, which gives the
    // reserved 64 and 32 after four rounds. Process relies on this order: channel k owns the eight
    // combs from 8k and the four allpasses from 4k.
    for (int round = 0; round < 4; round++) {
        for (int spread : {0, kStereoSpread})
            for (int n : kCombTuning) m_combs.emplace_back(n + spread);
        for (int spread : {0, kStereoSpread})
            for (int n : kAllpassTuning) m_allpasses.emplace_back(n + spread);
    }
    SetBypass(params[0]);
    SetParam(1, float(params[1]));
    SetParam(2, float(params[2]));
    m_mix.Reset(AudioFx_Clamp(float(params[3]), 0.0f, 1.0f));
}

void Reverb1Effect::SetParam(int index, float value) {
    switch (index) {
        case 0: SetBypass(value); break;
        case 1: {
            // Maps 0..1 to 0.7..0.98, so the feedback stays below 1 and the tail dies away even at
            // full size; a size of 0.5 gives 0.84.
            const float room = AudioFx_Clamp(value, 0.0f, 1.0f) * 0.28f + 0.7f;
            m_roomSize.Set(room);
            m_combFeedback.Set(AudioFx_Clamp(room, 0.0f, 1.0f));
            break;
        }
        case 2: m_damp.Set(AudioFx_Clamp(value, 0.0f, 1.0f) * 0.4f); break;
        case 3: m_mix.want.Set(AudioFx_Clamp(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

void Reverb1Effect::Process(float* samples, int channels, int frames) {
    const int n = channels < kAudioEffectMaxChannels ? channels : kAudioEffectMaxChannels;
    m_mix.BeginBlock();
    // The comb settings are read once per block (written by the main thread).
    const float feedback = m_combFeedback.Get(), damp1 = m_damp.Get(), damp2 = 1.0f - damp1;
    for (CombFilter& cf : m_combs) cf.feedback = feedback, cf.damp1 = damp1, cf.damp2 = damp2;
    const bool bypass = Bypass();
    for (int f = 0; f < frames; f++) {
        const float M = m_mix.ramp.Next();
        const float w = bypass ? 0.0f : M;
        float* p = samples + size_t(f) * size_t(n > 0 ? n : 0);
        for (int k = 0; k < n; k++) {
            const float x = p[k];
            // The input is scaled down because eight combs with strong feedback are added together
            // below.
            const float in = x * 0.015f;
            float sum = 0.0f;
            CombFilter* combs = &m_combs[size_t(k) * 8];
            // The combs run side by side on the same input and are summed; the allpasses then run
            // one after another, each on the output of the last.
            for (int i = 0; i < 8; i++) sum += combs[i].Process(in);
            float a = sum;
            AllpassFilter* aps = &m_allpasses[size_t(k) * 4];
            for (int i = 0; i < 4; i++) a = aps[i].Process(a);
            p[k] = a * w + x * (1.0f - w);
        }
    }
}
