// The software mixer. Runs on the output device's thread: Mixer_MixBlock
// under the bus lock and then the API lock, Mixer_AdvanceSources under the
// API lock only, reporting ended sources to the voice tracker after it.
#include "audio/AL_Mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "audio/AL_Device.h"
#include "audio/Audio_Bus.h"
#include "audio/Audio_Common.h"
#include "audio/Audio_DebugView.h"
#include "audio/Audio_VoiceTracker.h"
#include "core/Console.h"

// Turns the playing sources of the current context into one block of output samples, then moves
// those sources on by the time just mixed. Mixer_MixBlock picks the audible sources, derives gains
// and pitch for each, resamples it into a scratch buffer through a kernel and adds it to its bus,
// after which the buses are combined and converted to the device format. Mixer_AdvanceSources must
// follow with the same frame count, because the kernels leave the play position untouched. The two
// share pitchScale and startDelay on the source, as well as this block log, which the first fills
// and the second publishes and empties.
MixerBlockLog g_MixerBlockLog;
// Zero until a block has been mixed; Mixer_MixBlock then starts new sources at the block's
// beginning instead of working out a late start.
std::atomic<int64_t> g_MixerLastMixTime{0};

namespace {

constexpr float kHalfPi = 1.5707964f;
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// A zero vector stays zero instead of dividing by zero, so a source without a direction later gets
// a dot product of 0 with the listener direction.
void Normalize(float v[3]) {
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len > 0) {
        v[0] /= len;
        v[1] /= len;
        v[2] /= len;
    }
}

float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void Cross(const float a[3], const float b[3], float out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Settings that would divide by zero or turn the curve negative give a gain of 1. With reference
// 1, rolloff 2 and distance 0.25, the inverse denominator is 1 - 1.5 = -0.5, so the result is 1.
float DistanceGain(const CALSource* s, float dist) {
    const float ref = s->referenceDistance, mx = s->maxDistance, r = s->rolloffFactor;
    const float clamped = std::min(std::max(dist, ref), mx);
    auto inverse = [&](float d) -> float {
        const float den = ref + r * (d - ref);
        return (ref > 0 && den > 0) ? ref / den : 1.0f;
    };
    auto linear = [&](float d) -> float { return mx != ref ? 1.0f - r * (d - ref) / (mx - ref) : 1.0f; };
    auto exponent = [&](float d) -> float {
        return (d > 0 && ref > 0) ? float(std::pow(double(d) / double(ref), -double(r))) : 1.0f;
    };
    switch (s->distanceModel) {
        case AL_INVERSE_DISTANCE: return inverse(dist);
        case AL_INVERSE_DISTANCE_CLAMPED: return (mx < ref || ref <= 0) ? 1.0f : inverse(clamped);
        case AL_LINEAR_DISTANCE: return linear(std::min(dist, mx));
        case AL_LINEAR_DISTANCE_CLAMPED: return ref > mx ? 1.0f : linear(clamped);
        case AL_EXPONENT_DISTANCE: return exponent(dist);
        case AL_EXPONENT_DISTANCE_CLAMPED: return ref > mx ? 1.0f : exponent(clamped);
        case ZQAL_INVERSE_DISTANCE_FADED: {
            if (!(ref < mx && ref > 0)) return 1.0f;
            const float d = clamped, den = ref + r * (d - ref);
            if (den <= 0) return 1.0f;
            // The second factor pulls the inverse curve down to exactly 0 at maxDistance. With
            // reference 1, maximum 10, rolloff 1 and distance 4, it is 0.25 * (6/9)^0.4, about
            // 0.21.
            return float(double(ref / den) * std::pow(double((mx - d) / (mx - ref)), double(d / mx)));
        }
        case ZQAL_EXPONENT_DISTANCE_FADED: {
            if (!(mx > ref && ref > 0)) return 1.0f;
            const float d = clamped;
            return float(std::pow(double(d) / double(ref), -double(r)) *
                         std::pow(double((mx - d) / (mx - ref)), double(d / mx)));
        }
        default: return 1.0f;
    }
}

// The unnamed second parameter only selects the overload by sample type. Unsigned bytes are
// centred on 128, so 0 becomes -1 and 128 becomes silence.
inline float Sample(const uint8_t* p, uint8_t) { return (float(*p) - 128.0f) * 0.0078125f; }
inline float Sample(const uint8_t* p, int16_t) {
    int16_t v;
    // Copied bytewise because the buffer is plain bytes and carries no alignment promise for wider
    // samples.
    std::memcpy(&v, p, 2);
    return float(v) / 32768.0f;
}
inline float Sample(const uint8_t* p, float) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// Folds a position that ran past a loop end back into the loop.
inline uint64_t WrapLoop(uint64_t p, uint32_t loopStart, uint32_t loopEnd) {
    // Needs p >= loopEnd, since the subtraction is unsigned. With a loop from 100 to 400, position
    // 1050 gives 650 % 300 + 100 = 150. An empty loop counts as one frame long, which avoids a
    // modulo by zero and lands on loopStart.
    const uint64_t len = loopEnd > loopStart ? loopEnd - loopStart : 1;
    return (p - loopEnd) % len + loopStart;
}

// Successor frame of p in b (possibly frame 0 of the next queued buffer).
inline void Successor(const CALSource* s, const CALBuffer* b, uint64_t p, const CALBuffer** qb, uint64_t* q) {
    // True only for the last frame inside the loop, so interpolation blends it with the loop's
    // first frame and the seam does not click.
    if (s->looping && p < b->loopEnd && b->loopEnd <= p + 1) {
        *qb = b;
        *q = b->loopStart;
    } else if (p + 1 >= b->frameCount) {
        // A queued buffer of another format cannot be blended, because the kernel reads with one
        // fixed sample type and channel count. The last frame is then its own successor and simply
        // holds its value.
        if (b->queueNext && b->queueNext->frameCount > 0 && b->queueNext->format == b->format) {
            *qb = b->queueNext;
            *q = 0;
        } else {
            *qb = b;
            *q = p;
        }
    } else {
        *qb = b;
        *q = p + 1;
    }
}

// Resamples by linear interpolation between a frame and its successor, with the position kept as
// whole frames plus a 14-bit fraction (16384 is one frame). It works on local copies of position
// and fraction and may walk through several queued buffers; the source itself is moved later by
// Mixer_AdvanceSources.
template <typename T, int CH>
int Fetch(float* out, int n, const CALBuffer* b, const CALSource* s, const ALCdevice_struct* d) {
    const int64_t step = Mixer_KernelStep(s, b, d);
    constexpr size_t kFrame = sizeof(T) * CH;
    uint64_t p = s->playPosition;
    uint64_t f = s->playFraction;
    if (p >= b->frameCount || !b->data) return 0;
    const CALBuffer* qb;
    uint64_t q;
    Successor(s, b, p, &qb, &q);
    for (int k = 0; k < n; k++) {
        const float t = float(f) / 16384.0f;
        const uint8_t* pp = b->data + p * kFrame;
        const uint8_t* qp = qb->data + q * kFrame;
        for (int c = 0; c < CH; c++)
            out[k * CH + c] = Sample(qp + c * sizeof(T), T()) * t + Sample(pp + c * sizeof(T), T()) * (1.0f - t);
        f += uint64_t(step);
        const uint64_t before = p;
        p += f >> 14;
        f &= 16383;
        // Wraps only when this step crosses loopEnd. A position that already lies beyond the loop
        // plays on to the end of the buffer.
        if (s->looping && before < b->loopEnd && p >= b->loopEnd) {
            p = WrapLoop(p, b->loopStart, b->loopEnd);
        }
        while (p >= b->frameCount) {
            const CALBuffer* nb = b->queueNext;
            // Data ends here or changes format, so the kernel stops early and the caller mixes
            // only the count it returns.
            if (!nb || nb->format != b->format || !nb->data) return k;
            p -= b->frameCount;
            b = nb;
        }
        Successor(s, b, p, &qb, &q);
    }
    return n;
}

// Kernel table indexed by [channels - 1][bytes].
const MixerFetchFn kKernels[2][5] = {
    {nullptr, Fetch<uint8_t, 1>, Fetch<int16_t, 1>, nullptr, Fetch<float, 1>},
    {nullptr, Fetch<uint8_t, 2>, Fetch<int16_t, 2>, nullptr, Fetch<float, 2>},
};

std::vector<CALSource*> s_mixList;  // guarded by the bus lock

}  // namespace

// Null means the layout cannot be mixed, and callers must check for it. Three-byte samples pass
// the range test but have an empty table entry.
MixerFetchFn Mixer_FindKernel(int channels, int bytes) {
    if (channels < 1 || channels > 2 || bytes < 1 || bytes > 4) return nullptr;
    return kKernels[channels - 1][bytes];
}

// Source frames per output frame in 14-bit fixed point: a 22050 Hz buffer on a 44100 Hz device at
// pitch 1 gives 8192, half a frame. Reads pitchScale, so that must be set for the block first.
int64_t Mixer_KernelStep(const CALSource* s, const CALBuffer* b, const ALCdevice_struct* d) {
    const float v = (s->pitchScale * s->pitch) * float(b->frequency) / float(d->frequency) * 16384.0f;
    // Written as a negation so that NaN, as well as zero and negative pitch, yields a step of 0
    // and the source stands still.
    if (!(v > 0)) return 0;
    // Converting a float beyond the int64_t range is undefined, so huge steps are capped before
    // the cast.
    if (v >= 9.2e18f) return int64_t(1) << 62;
    return int64_t(v);
}

// Fills 512 directions, 128 to a quadrant: row 0 is ahead, 128 right, 256 behind and 384 left.
// Each row holds a cosine and sine pair, so the summed power stays constant while a sound moves
// around. Mixer_CalcSourceParams computes its row by the same scheme, so the two must change
// together.
void Mixer_InitPanning(ALCdevice_struct* d) {
    std::memset(d->panTable, 0, sizeof d->panTable);
    std::memset(d->speakerMap, 0, sizeof d->speakerMap);
    struct Speaker {
        float angle;
        int channel;
    };
    Speaker sp[2] = {{-kHalfPi, 0}, {kHalfPi, 1}};
    const int count = 2;
    if (d->format == AL_FORMAT_STEREO8 || d->format == AL_FORMAT_STEREO16 || d->format == AL_FORMAT_STEREO_FLOAT32) {
        d->outputChannels = 2;
        d->speakerMap[0] = 0;
        d->speakerMap[1] = 1;
    }
    for (int i = 0; i < 512; i++) {
        float theta;
        // Rows are spaced evenly in |x| / (|x| + |z|), not in angle; the arctangent recovers the
        // true angle. Row 64 has a ratio of 1, which is 45 degrees.
        if (i < 128) theta = float(std::atan(double(float(i) / float(128 - i))));
        else if (i < 256) theta = float(std::atan(double(float(i - 128) / float(256 - i)))) + kHalfPi;
        else if (i < 384) theta = float(std::atan(double(float(i - 256) / float(384 - i)))) - kPi;
        else theta = float(std::atan(double(float(i - 384) / float(512 - i)))) - kHalfPi;
        bool done = false;
        for (int k = 0; k + 1 < count; k++) {
            if (sp[k].angle <= theta && theta < sp[k + 1].angle) {
                // Rescales the place between two speakers to a quarter circle. Straight ahead is
                // halfway, so t is pi/4 and both sides get about 0.707.
                const float t = (theta - sp[k].angle) * kHalfPi / (sp[k + 1].angle - sp[k].angle);
                d->panTable[i][sp[k].channel] = std::cos(t);
                d->panTable[i][sp[k + 1].channel] = std::sin(t);
                done = true;
                break;
            }
        }
        // The direction lies in the arc behind, from the last speaker round to the first. Adding a
        // full turn keeps the angle increasing across the wrap, so directly behind also gives
        // about 0.707 on both sides.
        if (!done) {
            const float th = theta < sp[0].angle ? theta + kTwoPi : theta;
            const float t = (th - sp[count - 1].angle) * kHalfPi / (sp[0].angle + kTwoPi - sp[count - 1].angle);
            d->panTable[i][sp[count - 1].channel] = std::cos(t);
            d->panTable[i][sp[0].channel] = std::sin(t);
        }
    }
    // Called last, so an override sees the finished tables and can change them.
    d->MapSpeakers();
}

// Works in listener space, with x to the right and negative z ahead. The caller's g0 carries
// source gain and fade, so the result is the complete gain for each output slot plus the Doppler
// factor. It changes neither source nor context.
void Mixer_CalcSourceParams(const CALSource* s, const CAudioContext* c, const ALCdevice_struct* d,
                            SourceParams* out, float g0) {
    std::memset(out, 0, sizeof *out);
    const float DF = c->dopplerFactor * s->dopplerFactor;
    const float SS = c->dopplerVelocity * c->speedOfSound;
    float pos[3], dir[3], vel[3], lvel[3] = {0, 0, 0};
    if (!s->sourceRelative) {
        float at[3] = {c->listenerAt[0], c->listenerAt[1], c->listenerAt[2]};
        float up[3] = {c->listenerUp[0], c->listenerUp[1], c->listenerUp[2]};
        Normalize(at);
        Normalize(up);
        float right[3];
        Cross(at, up, right);
        Normalize(right);
        const float rel[3] = {s->position[0] - c->listenerPosition[0], s->position[1] - c->listenerPosition[1],
                              s->position[2] - c->listenerPosition[2]};
        auto rot = [&](const float v[3], float o[3]) {
            o[0] = Dot(right, v);
            o[1] = Dot(up, v);
            o[2] = -Dot(at, v);
        };
        rot(rel, pos);
        rot(s->direction, dir);
        rot(s->velocity, vel);
        rot(c->listenerVelocity, lvel);
    } else {
        // A relative source is already in listener space, so nothing is rotated and the listener's
        // velocity stays zero.
        std::memcpy(pos, s->position, 12);
        std::memcpy(dir, s->direction, 12);
        std::memcpy(vel, s->velocity, 12);
    }
    const float dist = std::sqrt(Dot(pos, pos));
    float toListener[3] = {-pos[0], -pos[1], -pos[2]};
    Normalize(toListener);
    Normalize(dir);

    const float gd = DistanceGain(s, dist);
    // Rounding can push the dot product of unit vectors slightly past 1, where acos would return
    // NaN.
    const float cosAngle = std::max(-1.0f, std::min(1.0f, Dot(dir, toListener)));
    const float angle = std::acos(cosAngle) * 180.0f / 3.1415927f;
    float cone;
    if (angle < s->coneInnerAngle) cone = 1.0f;
    else if (angle > s->coneOuterAngle) cone = s->coneOuterGain;
    else if (s->coneOuterAngle > s->coneInnerAngle)
        cone = 1.0f + (s->coneOuterGain - 1.0f) * (angle - s->coneInnerAngle) / (s->coneOuterAngle - s->coneInnerAngle);
    else cone = 1.0f;
    // min first, then max: when minGain > maxGain the minimum wins.
    float gain = std::min(s->maxGain, cone * gd * g0);
    if (std::isnan(gain)) gain = 0.0f;
    gain = std::max(s->minGain, gain);
    const float finalGain = c->listenerGain * gain;

    // Direct sources skip panning and Doppler, but distance, cone and gain limits have already
    // been applied.
    if (s->direct) {
        out->pitchFactor = 1.0f;
        for (int i = 0; i < 9; i++) out->gains[i] = finalGain;
        return;
    }
    if (DF != 0) {
        const float limit = SS / DF;
        // Keeps speeds below the point where the Doppler fraction reaches zero or changes sign.
        // With SS 343.3 and DF 1, a source approaching at 34.33 gives 343.3 / 308.97, about 1.11.
        auto bound = [&](float v) {
            if (v >= limit) return limit - 1.0f;
            if (v <= -limit) return 1.0f - limit;
            return v;
        };
        const float VSS = bound(Dot(vel, toListener));
        const float VLS = bound(Dot(lvel, toListener));
        out->pitchFactor = (SS - DF * VLS) / (SS - DF * VSS);
        if (!std::isfinite(out->pitchFactor) || out->pitchFactor < 0) out->pitchFactor = 1.0f;
    } else {
        out->pitchFactor = 1.0f;
    }
    // Inside the reference distance the vector is divided by more than its length, so r falls
    // below 1 and the panning softens as the source nears the listener.
    const float dd = std::max(s->referenceDistance, dist);
    float px = pos[0], pz = pos[2];
    if (dd > 0) {
        px /= dd;
        pz /= dd;
    }
    const float sum = std::fabs(px) + std::fabs(pz);
    // Finds the panTable row: the first quadrant comes from the ratio, then the two lines below
    // mirror it for behind and left. A source at x = -1, z = 0 gives 128, then 512 - 128 = 384,
    // the left row.
    int p = sum > 0 ? int(std::fabs(px) * 128.0f / sum + 0.5f) : 0;
    if (pz > 0) p = 256 - p;
    if (px < 0) p = 512 - p;
    const int row = ((p % 512) + 512) % 512;
    const float r = std::sqrt(px * px + pz * pz);
    const int outCh = std::min(std::max(d->outputChannels, 0), 9);
    // Whatever the directional part leaves is spread evenly. A source at the listener has r = 0,
    // so each of two channels gets 1 / sqrt(2). Height also lowers r, as only x and z count.
    const float ambient = outCh > 0 ? (1.0f - r) / std::sqrt(float(outCh)) : 0.0f;
    for (int i = 0; i < outCh; i++) {
        const int ch = d->speakerMap[i];
        if (ch == 3) out->gains[i] = finalGain;
        else out->gains[i] = (d->panTable[row][ch] * r + ambient) * finalGain;
    }
}

// Mono feeds every slot and leaves placement to the gains; stereo channels go only to the slot
// mapped to their own side.
float Mixer_SourceChannelGain(const ALCdevice_struct* d, int channels, int channel, int slot) {
    if (channels <= 1) return 1.0f;
    const int ch = d->speakerMap[slot];
    return ((channel == 0 && ch == 0) || (channel == 1 && ch == 1)) ? 1.0f : 0.0f;
}

// Adds to the bus, never overwrites it, and leaves in cur the gains reached by ramping. A rampLen
// of 0 holds the current gains for the whole block.
void Mixer_MixSource(const ALCdevice_struct* d, int channels, const float* scratch, int outChannels, float* bus,
                     float* cur, const float* tgt, int rampLen, int n) {
    const float inv = rampLen > 0 ? 1.0f / float(rampLen) : 0.0f;
    for (int c = 0; c < channels; c++) {
        for (int j = 0; j < outChannels; j++) {
            const float w = Mixer_SourceChannelGain(d, channels, c, j);
            float g = cur[j] * w;
            const float delta = (tgt[j] * w - g) * inv;
            int m = 0;
            if (std::fabs(delta) > kAudioEpsilon) {
                // When fewer frames than the ramp length were produced, the ramp stops partway
                // with its slope unchanged.
                m = std::min(n, rampLen);
                for (int k = 0; k < m; k++) {
                    bus[size_t(k) * outChannels + j] += g * scratch[size_t(k) * channels + c];
                    g += delta;
                }
                // Lands exactly on the target, dropping the rounding error built up by repeated
                // addition.
                if (m == rampLen) g = tgt[j] * w;
                cur[j] = g;
            }
            if (std::fabs(g) > 0.001f)
                for (int k = m; k < n; k++) bus[size_t(k) * outChannels + j] += g * scratch[size_t(k) * channels + c];
        }
    }
}

// Returns the fade level at the end of the block. Dividing the remaining change by the remaining
// frames makes the fade linear: 1 to 0 over 100 ms at 48000 Hz is 4800 frames, so blocks of 800
// give 0.833, then 0.667.
float Mixer_AdvanceFade(CALSource* s, int frames, int rate) {
    if (s->fadePendingMs >= 0) {
        // The request arrives in milliseconds and becomes frames here, where the rate is known. At
        // least one frame is kept, so a zero-length fade still reaches its target in the next
        // block.
        s->fadeLeft = std::max<int64_t>(1, std::llround(double(s->fadePendingMs) * double(rate) / 1000.0));
        s->fadePendingMs = -1.0f;
    }
    if (s->fadeLeft <= 0 || frames <= 0) return s->fade;
    if (frames >= s->fadeLeft) {
        s->fade = s->fadeTarget;
        s->fadeLeft = 0;
    } else {
        s->fade += (s->fadeTarget - s->fade) * float(double(frames) / double(s->fadeLeft));
        s->fadeLeft -= frames;
    }
    return s->fade;
}

void Mixer_MixBlock(ALCdevice_struct* d, void* out, int frames) {
    CAudioContext* c = AL_CurrentContext();
    CAudioBusManager* mgr = g_AudioBusManager.load();
    // Returns without writing to out, so the caller cannot count on the buffer being filled.
    if (!c || !mgr || !mgr->MainBus() || frames <= 0) return;
    std::lock_guard<std::mutex> busLock(g_AudioBusLock);
    std::lock_guard<CAudioApiMutex> apiLock(c->lock);
    s_mixList.clear();
    int maxCh = 1;
    for (CALSource* s = c->sourceHead; s; s = s->next) {
        if (s->state != AL_PLAYING || !s->currentBuffer || (d->mask & s->listenerMask) == 0) continue;
        s_mixList.push_back(s);
        // The widest source decides the scratch size, so this scan must finish before
        // PrepareBuffers runs.
        maxCh = std::max(maxCh, AL_FormatInfo(s->currentBuffer->format).channels);
    }
    const ALFormatInfo outFmt = AL_FormatInfo(d->format);
    const int outCh = std::max(1, std::min(outFmt.channels, 9));
    mgr->PrepareBuffers(maxCh, outCh, frames);
    const int64_t lastMix = g_MixerLastMixTime.load();
    for (CALSource* s : s_mixList) {
        CALBuffer* b = s->currentBuffer;
        if (!s->bus) s->bus = mgr->MainBus();
        float* dst = s->bus->Buffer().Data();
        int count = frames;
        s->startDelay = 0;
        if (s->playPosition == 0 && lastMix > 0) {
            // Places a new source inside the block according to when it was started after the
            // previous mix. Started 5 ms after it, a 48000 Hz buffer is delayed 240 frames. Delays
            // outside the block are ignored.
            const int64_t delay = int64_t(double(b->frequency) * (double(s->playStamp - lastMix) / 1e9));
            if (delay > 0 && delay < frames) {
                dst += size_t(delay) * outCh;
                count = frames - int(delay);
                // Despite the name this holds the frames still to be played, for example 800 - 240
                // = 560. Mixer_AdvanceSources moves the source by that number instead of the full
                // block.
                s->startDelay = count;
            }
        }
        bool noRamp = false;
        const float fadeStart = s->fade;
        const float fadeEnd = Mixer_AdvanceFade(s, count, d->frequency);
        // A new source has no earlier gains to ramp from, so they are set outright from the fade
        // level at the block's start.
        if (s->firstBlock) {
            s->appliedGain = s->gain;
            SourceParams first;
            Mixer_CalcSourceParams(s, c, d, &first, s->gain * fadeStart);
            // Copies the whole struct, and Mixer_MixSource then reads mixGains from index 0 as
            // slot gains, so SourceParams must begin with its gains.
            std::memcpy(s->mixGains, &first, sizeof first);
            s->firstBlock = 0;
            noRamp = true;
        }
        SourceParams P;
        Mixer_CalcSourceParams(s, c, d, &P, s->gain * fadeEnd);
        const ALFormatInfo fi = AL_FormatInfo(b->format);
        MixerFetchFn kernel = Mixer_FindKernel(fi.channels, fi.bytes);
        if (!kernel) {
            g_pConsole->Output("no mixing function for %d source channels %d source bytes\n", fi.channels, fi.bytes);
            // The source stays silent but keeps its pitch, so Mixer_AdvanceSources still carries
            // it to its end.
            s->pitchScale = P.pitchFactor;
            continue;
        }
        // Must be set before the kernel runs, because Mixer_KernelStep reads it.
        // Mixer_AdvanceSources uses the same value to move by what was heard.
        s->pitchScale = P.pitchFactor;
        float* scratch = mgr->Scratch().Data();
        const int produced = kernel(scratch, count, b, s, d);
        Mixer_MixSource(d, fi.channels, scratch, outCh, dst, s->mixGains, P.gains, noRamp ? 0 : count,
                        std::min(produced, count));
        // The targets become the next block's starting gains, including slots whose change was too
        // small to ramp.
        std::memcpy(s->mixGains, &P, sizeof P);
        s->appliedGain = s->gain;
    }
    AudioBuffer& scratch = mgr->Scratch();
    // Every source has been added to its bus by now, so the scratch buffer can be reused for the
    // final mix.
    scratch.Resize(outCh, frames);
    mgr->MixBuses(scratch.Data(), outCh, frames);
    const float* mix = scratch.Data();
    const size_t n = size_t(outCh) * size_t(frames);
    if (outFmt.bytes == 4) {
        std::memcpy(out, mix, n * 4);
    } else if (outFmt.bytes == 2) {
        int16_t* o = static_cast<int16_t*>(out);
        for (size_t i = 0; i < n; i++) {
            float v = mix[i] * 32768.0f;
            if (!(v > -32768.0f)) v = -32768.0f;  // NaN too
            // Full scale 1.0 scales to 32768, one more than int16_t can hold, and casting it
            // unclamped would be undefined.
            if (v > 32767.0f) v = 32767.0f;
            o[i] = int16_t(v);
        }
    }
    MixerBlockLog& log = g_MixerBlockLog;
    // Records are reused through count, so the vector only grows, by half each time: 2, 3, 4, 6.
    if (size_t(log.count) >= log.records.size())
        log.records.resize(std::max<size_t>(2, log.records.size() * 3 / 2));
    log.records[log.count++] = {out, frames, outCh, outFmt.bytes};
    log.highWater = std::max(log.highWater, log.count);
    Audio_CaptureMixBlock(out, frames, outCh, outFmt.bytes);
    // Stored at the very end, so start times for the next block are measured from here.
    g_MixerLastMixTime.store(Audio_NowNs());
}

// Moves each playing source by the frames just mixed, through loops and queued buffers, and stops
// those that run out.
void Mixer_AdvanceSources(ALCdevice_struct* d, int frames) {
    CAudioContext* c = AL_CurrentContext();
    if (!c) return;
    // Holds ids rather than pointers, because it is used after the API lock has been released.
    std::vector<uint32_t> ended;
    {
        std::lock_guard<CAudioApiMutex> apiLock(c->lock);
        for (CALSource* s = c->sourceHead; s; s = s->next) {
            CALBuffer* b = s->currentBuffer;
            if (s->state != AL_PLAYING || !b) continue;
            const uint64_t n = s->startDelay > 0 ? uint64_t(s->startDelay) : uint64_t(frames);
            const float v = float(b->frequency) * s->pitchScale * s->pitch / float(d->frequency) * 16384.0f;
            const uint64_t step = !(v > 0) ? 0 : v >= 1.8e19f ? (uint64_t(1) << 62) : uint64_t(v);
            // The leftover fraction is carried in, so no time is lost between blocks. A step of
            // 8192 over 800 frames is 6553600, or 400 source frames.
            const uint64_t a = step * n + s->playFraction;
            const uint64_t before = s->playPosition;
            uint64_t pos = before + (a >> 14);
            s->playFraction = uint32_t(a & 16383);
            bool wrapped = false;
            for (;;) {
                // One wrap is enough, since WrapLoop folds any number of passes at once.
                if (s->looping && !wrapped && pos >= b->loopEnd && before < b->loopEnd) {
                    pos = WrapLoop(pos, b->loopStart, b->loopEnd);
                    wrapped = true;
                }
                if (pos < b->frameCount) break;
                // Without a queue the single buffer has ended: the source stops, rewinds to frame
                // 0 and is reported.
                if (!s->queueHead) {
                    s->state = AL_STOPPED;
                    pos = 0;
                    ended.push_back(s->id);
                    break;
                }
                // The surplus carries into the next queued buffer: 1050 in a 1000-frame buffer
                // becomes 50. Short buffers can be used up several at a time, each counted as
                // processed.
                pos -= b->frameCount;
                b = b->queueNext;
                s->currentBuffer = b;
                s->processedCount++;
                if (!b) {
                    s->state = AL_STOPPED;
                    pos = 0;
                    ended.push_back(s->id);
                    break;
                }
            }
            s->playPosition = uint32_t(pos);
        }
    }
    Audio_PublishMixBlocks();
    // Emptied only after publishing, which would otherwise find no blocks.
    g_MixerBlockLog.count = 0;
    // Called with the API lock released, so the tracker does not run while this function holds it.
    if (!ended.empty()) CAudioVoiceTracker::Get().SourcesEnded(ended.data(), int(ended.size()));
}
