// The mixer against sox: N positioned voices of 44.1 kHz mono 16-bit
// samples (pitches 1 and 1.37) mixed into 48 kHz stereo blocks by
// Mixer_MixBlock on a device whose thread is not started, and sox mixing the
// same N raw files (`sox -m ... -n`) in the same run. Both report
// voice-seconds per second of CPU (sox: of wall time for its process).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "audio/AL_Api.h"
#include "audio/AL_Device.h"
#include "audio/AL_Mixer.h"
#include "audio/Audio_Bus.h"

namespace {

constexpr int kRate = 44100;

std::vector<int16_t> Tone(int seed) {
    std::vector<int16_t> s(kRate);
    for (int i = 0; i < kRate; i++) s[size_t(i)] = int16_t(8000 * std::sin(0.01 * (seed + 1) * i));
    return s;
}

void BM_MixerVoices(benchmark::State& state) {
    const int n = int(state.range(0));
    ALCdevice_null dev;
    Mixer_InitPanning(&dev);
    CAudioContext* ctx = alcCreateContext(&dev, nullptr);
    alcMakeContextCurrent(ctx);
    g_AudioBusManager.store(new CAudioBusManager());
    std::vector<std::vector<int16_t>> data;
    for (int i = 0; i < n; i++) {
        data.push_back(Tone(i));
        ALuint b, s;
        alGenBuffers(1, &b);
        alBufferData(b, AL_FORMAT_MONO16, data.back().data(), ALsizei(data.back().size() * 2), kRate);
        alGenSources(1, &s);
        alSourcei(s, AL_BUFFER, ALint(b));
        alSourcei(s, AL_LOOPING, 1);
        alSourcef(s, AL_PITCH, i % 2 ? 1.37f : 1.0f);
        alSource3f(s, AL_POSITION, float(i % 7) - 3.0f, 0.0f, -float(i % 5) - 1.0f);
        alSourcePlay(s);
    }
    std::vector<int16_t> out(800 * 2);
    for (auto _ : state) {
        Mixer_MixBlock(&dev, out.data(), 800);
        Mixer_AdvanceSources(&dev, 800);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["voice_s_per_cpu_s"] =
        benchmark::Counter(double(n) * 800.0 / 48000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    delete g_AudioBusManager.exchange(nullptr);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(ctx);
}
BENCHMARK(BM_MixerVoices)->Arg(1)->Arg(16)->Arg(64)->Arg(128);

void BM_SoxMix(benchmark::State& state) {
    const int n = int(state.range(0));
    if (std::system("command -v sox >/dev/null 2>&1") != 0) {
        state.SkipWithError("sox missing");
        return;
    }
    const std::string dir = "/tmp/kn-audio-bench-" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    std::string cmd = "sox -V0 " + std::string(n > 1 ? "-m " : "");
    for (int i = 0; i < n; i++) {
        const std::string f = dir + "/v" + std::to_string(i) + ".raw";
        const std::vector<int16_t> t = Tone(i);
        std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(t.data()), std::streamsize(t.size() * 2));
        cmd += " -t raw -r 44100 -e signed -b 16 -c 1 " + f;
    }
    cmd += " -r 48000 -c 2 -n";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("sox failed");
            break;
        }
    }
    state.counters["voice_s_per_cpu_s"] = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
    std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_SoxMix)->Arg(2)->Arg(16)->Arg(64)->Arg(128)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
