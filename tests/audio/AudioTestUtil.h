// Shared fixture of the audio tests: a current context on a silent device
// whose thread is not started, so the tests drive the mixer block by block.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/AL_Api.h"
#include "audio/AL_Device.h"
#include "audio/AL_Mixer.h"
#include "audio/Audio_Bus.h"

class AudioApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        alGetError();
        dev = new ALCdevice_null();
        Mixer_InitPanning(dev);
        ctx = alcCreateContext(dev, nullptr);
        alcMakeContextCurrent(ctx);
        g_AudioBusManager.store(new CAudioBusManager());
        g_MixerLastMixTime.store(0);
    }
    void TearDown() override {
        delete g_AudioBusManager.exchange(nullptr);
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(ctx);
        delete dev;
        alGetError();
    }
    // A buffer holding a copy of the samples (kept alive by the fixture).
    ALuint MakeBuffer(ALenum format, const void* data, size_t bytes, int rate) {
        keep.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
        ALuint b = 0;
        alGenBuffers(1, &b);
        alBufferData(b, format, keep.back().data(), ALsizei(bytes), rate);
        return b;
    }
    ALuint MakeSource() {
        ALuint s = 0;
        alGenSources(1, &s);
        return s;
    }
    CALSource* Src(ALuint id) { return AL_FindSourceLocked(ctx, id); }
    // Mixes one block of float output (the device format switched to
    // stereo float for the duration).
    std::vector<float> MixFloat(int frames) {
        std::vector<float> out(size_t(frames) * 2, 0.0f);
        const int32_t fmt = dev->format;
        dev->format = AL_FORMAT_STEREO_FLOAT32;
        Mixer_MixBlock(dev, out.data(), frames);
        dev->format = fmt;
        return out;
    }
    ALCdevice_null* dev = nullptr;
    CAudioContext* ctx = nullptr;
    std::vector<std::vector<uint8_t>> keep;
};

// Writes a file under the test scratch directory; returns its path.
std::string AudioTest_TempPath(const std::string& name);
// Runs a shell command; its exit status.
int AudioTest_Run(const std::string& cmd);
// The whole file, empty when it cannot be read.
std::vector<uint8_t> AudioTest_ReadFile(const std::string& path);
// True when a tool is on the PATH; when CI=true a missing tool fails the test.
bool AudioTest_HaveTool(const char* tool);
// A Python that imports `modules` (e.g. "numpy, scipy.signal"): the one on
// the PATH, else the system's; empty when neither does (and when CI=true the
// test fails).
std::string AudioTest_Python(const char* modules);
// A mono 16-bit PCM WAV file's bytes holding the samples.
std::vector<uint8_t> AudioTest_MonoWav(const std::vector<int16_t>& samples, uint32_t rate);
void AudioTest_WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// An AUDO entry (32-bit length, then a mono 16-bit WAV of n frames at the
// rate): a square wave of +-8000 when square is set, else silence.
std::vector<uint8_t> AudioTest_WavEntry(uint32_t frames, uint32_t rate, bool square);
