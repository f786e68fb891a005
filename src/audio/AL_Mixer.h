// The software mixer: panning table, per-source gains and doppler pitch,
// linear-interpolating fetch kernels at a 14-bit fractional step, gain ramps
// into the bus buffers, conversion to the device format, and the position
// update that follows loops and queues and reports ended sources.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/AL_Api.h"

struct SourceParams {
    float gains[9];
    float pitchFactor;
};

struct MixerBlockRecord {
    void* out;
    int32_t frames, channels, bytes;
};

// Records of the blocks mixed since the last position update; read by the
// debug overlay under the bus lock.
struct MixerBlockLog {
    std::vector<MixerBlockRecord> records;
    int count = 0, highWater = 0;
};
extern MixerBlockLog g_MixerBlockLog;

// Steady-clock ns of the last mixed block (0 until the engine's first tick).
extern std::atomic<int64_t> g_MixerLastMixTime;

void Mixer_InitPanning(ALCdevice_struct* device);
void Mixer_MixBlock(ALCdevice_struct* device, void* out, int frames);
void Mixer_AdvanceSources(ALCdevice_struct* device, int frames);
// Advances s's fade by the frames of one block at the device's rate and
// answers the factor at the block's end (mixing thread, API lock held).
float Mixer_AdvanceFade(CALSource* s, int frames, int rate);
void Mixer_CalcSourceParams(const CALSource* s, const CAudioContext* c, const ALCdevice_struct* d,
                            SourceParams* out, float sourceGain);

// One fetch kernel: resamples up to n frames of s's current buffer into
// out (interleaved by the buffer's channels); returns the frames made.
typedef int (*MixerFetchFn)(float* out, int n, const CALBuffer* b, const CALSource* s, const ALCdevice_struct* d);
// The kernel for (channels, bytes per sample), or null when there is none.
MixerFetchFn Mixer_FindKernel(int channels, int bytes);

// Adds n frames of a source (scratch, `channels` per frame) into a bus block
// (`outChannels` per frame), ramping from cur to tgt over rampLen frames.
void Mixer_MixSource(const ALCdevice_struct* d, int channels, const float* scratch, int outChannels,
                     float* bus, float* cur, const float* tgt, int rampLen, int n);
float Mixer_SourceChannelGain(const ALCdevice_struct* d, int channels, int channel, int slot);

// The step of a source in 1/16384 frames per output frame, as the kernels
// take it (64-bit so fast pitches on slow devices do not wrap).
int64_t Mixer_KernelStep(const CALSource* s, const CALBuffer* b, const ALCdevice_struct* d);
