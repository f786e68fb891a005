// Each effect kind on 10 s of 48 kHz stereo noise, in 800-frame blocks as
// the mixer runs them, against sox's nearest effect on the same file in the
// same run (`sox ... -n`, CPU time of its process). Both report seconds of
// audio per CPU second; the ratio of the two counters is the comparison (the
// biquads and the reverb should be at least as fast as sox). BM_MainBus
// mixes 64 voices through a main bus holding 8 effects: its realtime_share
// counter is the share of real time one core spends on it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/AL_Api.h"
#include "audio/AL_Device.h"
#include "audio/AL_Mixer.h"
#include "audio/Audio_Bus.h"
#include "audio/effects/AudioEffect_Framework.h"

namespace {

constexpr int kRate = 48000, kSeconds = 10, kBlock = 800;

const std::vector<float>& Noise() {
    static std::vector<float> v;
    if (v.empty()) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        v.resize(size_t(kRate) * kSeconds * 2);
        for (float& x : v) x = d(rng);
    }
    return v;
}

// The noise as a 16-bit stereo WAV for sox (made once per run).
const std::string& NoiseWav() {
    static std::string path;
    if (!path.empty()) return path;
    path = "/tmp/kn-fx-bench-" + std::to_string(getpid()) + ".wav";
    std::atexit([] { std::remove(path.c_str()); });
    const std::vector<float>& n = Noise();
    std::vector<int16_t> s(n.size());
    for (size_t i = 0; i < n.size(); i++) s[i] = int16_t(n[i] * 32767.0f);
    const uint32_t data = uint32_t(s.size() * 2), riff = 36 + data, fmt = 16, rate = kRate, bps = kRate * 4;
    const uint16_t pcm = 1, ch = 2, align = 4, bits = 16;
    std::ofstream f(path, std::ios::binary);
    f.write("RIFF", 4).write(reinterpret_cast<const char*>(&riff), 4).write("WAVEfmt ", 8);
    f.write(reinterpret_cast<const char*>(&fmt), 4).write(reinterpret_cast<const char*>(&pcm), 2);
    f.write(reinterpret_cast<const char*>(&ch), 2).write(reinterpret_cast<const char*>(&rate), 4);
    f.write(reinterpret_cast<const char*>(&bps), 4).write(reinterpret_cast<const char*>(&align), 2);
    f.write(reinterpret_cast<const char*>(&bits), 2).write("data", 4).write(reinterpret_cast<const char*>(&data), 4);
    f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(data));
    return path;
}

// CPU seconds (user + system) of the children waited for so far.
double ChildCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Kind {
    int kind;
    std::vector<double> params;
    const char* sox;
};

const Kind kKinds[] = {
    {AUDIOFX_BITCRUSHER, {0, 1, 20, 8, 0.8}, ""},
    {AUDIOFX_DELAY, {0, 0.2, 0.5, 0.35}, "echo 0.8 0.9 200 0.5"},
    {AUDIOFX_GAIN, {0, 0.5}, "vol 0.5"},
    {AUDIOFX_HPF2, {0, 1500, 1.5}, "highpass -2 1500 1.5q"},
    {AUDIOFX_LPF2, {0, 500, 1.5}, "lowpass -2 500 1.5q"},
    {AUDIOFX_REVERB1, {0, 0.7, 0.1, 0.35}, "reverb"},
    {AUDIOFX_TREMOLO, {0, 5, 1, 0, 0}, "tremolo 5 100"},
    {AUDIOFX_PEAKEQ, {0, 1500, 1, 0.5}, "equalizer 1500 1q -6"},
    {AUDIOFX_HISHELF, {0, 5000, 1, 0.5}, "treble -6 5000"},
    {AUDIOFX_LOSHELF, {0, 500, 1, 2}, "bass 6 500"},
    {AUDIOFX_COMPRESSOR, {0, 1, 0.125, 4, 0.05, 0.25, 1}, "compand 0.05,0.25 -18,-18,0,-13.5"},
};

void BM_Effect(benchmark::State& state) {
    const Kind& k = kKinds[state.range(0)];
    const AudioDeviceProps props{kRate, 2};
    std::shared_ptr<AudioEffect> e = AudioEffect_Create(k.kind, k.params.data(), &props);
    std::vector<float> buf = Noise();
    for (auto _ : state) {
        for (size_t f = 0; f < buf.size() / 2; f += kBlock) e->Process(buf.data() + f * 2, 2, kBlock);
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(double(kSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Effect)->DenseRange(0, 10)->Unit(benchmark::kMillisecond);

void BM_Sox(benchmark::State& state) {
    const Kind& k = kKinds[state.range(0)];
    if (!*k.sox) {
        state.SkipWithError("no sox counterpart");
        return;
    }
    if (std::system("command -v sox >/dev/null 2>&1") != 0) {
        state.SkipWithError("sox missing");
        return;
    }
    const std::string cmd = "sox -V0 " + NoiseWav() + " -n " + k.sox;
    const double cpu0 = ChildCpuSeconds();
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("sox failed");
            break;
        }
    // Seconds of audio per second of sox's own CPU time (its process, start
    // and file reading included), as BM_Effect counts its CPU time.
    const double cpu = ChildCpuSeconds() - cpu0;
    state.counters["audio_s_per_s"] = cpu > 0 ? double(kSeconds) * double(state.iterations()) / cpu : 0.0;
}
BENCHMARK(BM_Sox)->DenseRange(0, 10)->UseRealTime()->Unit(benchmark::kMillisecond);

// 64 looping voices into a main bus with 8 effects (the filters, a
// compressor, a delay and a reverb), one 800-frame block per iteration.
void BM_MainBus(benchmark::State& state) {
    ALCdevice_null dev;
    Mixer_InitPanning(&dev);
    CAudioContext* ctx = alcCreateContext(&dev, nullptr);
    alcMakeContextCurrent(ctx);
    CAudioBusManager* m = new CAudioBusManager();
    g_AudioBusManager.store(m);
    const AudioDeviceProps props{kRate, 2};
    const int slots[8] = {3, 4, 7, 8, 9, 11, 1, 5};
    for (int i = 0; i < 8; i++) {
        const Kind* k = nullptr;
        for (const Kind& c : kKinds)
            if (c.kind == slots[i]) k = &c;
        m->MainBus()->SetEffect(i, AudioEffect_Create(k->kind, k->params.data(), &props));
    }
    std::vector<int16_t> tone(kRate);
    for (int i = 0; i < kRate; i++) tone[size_t(i)] = int16_t(i * 37 % 16000 - 8000);
    std::vector<ALuint> ids;
    for (int i = 0; i < 64; i++) {
        ALuint b, s;
        alGenBuffers(1, &b);
        alBufferData(b, AL_FORMAT_MONO16, tone.data(), ALsizei(tone.size() * 2), kRate);
        alGenSources(1, &s);
        alSourcei(s, AL_BUFFER, ALint(b));
        alSourcei(s, AL_LOOPING, 1);
        alSource3f(s, AL_POSITION, float(i % 7) - 3.0f, 0.0f, -1.0f);
        alSourcePlay(s);
    }
    std::vector<int16_t> out(kBlock * 2);
    for (auto _ : state) {
        Mixer_MixBlock(&dev, out.data(), kBlock);
        Mixer_AdvanceSources(&dev, kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    // Seconds of CPU per second of audio.
    state.counters["realtime_share"] = benchmark::Counter(
        double(state.iterations()) * kBlock / kRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    delete g_AudioBusManager.exchange(nullptr);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(ctx);
}
BENCHMARK(BM_MainBus)->Unit(benchmark::kMicrosecond);

}  // namespace
