// The mixer against sox: N positioned voices of 44.1 kHz mono 16-bit
// samples (pitches 1 and 1.37) mixed into 48 kHz stereo blocks by
// Mixer_MixBlock on a device whose thread is not started, and sox mixing the
// same N raw files (`sox -m ... -n`) in the same run. Both report
// voice-seconds per second of CPU (sox: of wall time for its process).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/AL_Api.h"
#include "audio/AL_Device.h"
#include "audio/AL_Mixer.h"
#include "audio/Audio_Bus.h"
#include "audio/Audio_Emitter.h"
#include "audio/Audio_Engine.h"

namespace {

constexpr int kRate = 44100;

// CPU seconds (user + system) of the children waited for so far.
double ChildCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
    const double cpu0 = ChildCpuSeconds();
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("sox failed");
            break;
        }
    }
    // sox's own CPU time (its process, not the wall clock).
    const double cpu = ChildCpuSeconds() - cpu0;
    state.counters["voice_s_per_cpu_s"] = cpu > 0 ? double(n) * double(state.iterations()) / cpu : 0.0;
    std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_SoxMix)->Arg(2)->Arg(16)->Arg(64)->Arg(128)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 60-second stereo Ogg made once per run with sox and oggenc (empty when
// the tools are missing).
const std::string& SixtySecondOgg() {
    static std::string path;
    if (!path.empty()) return path;
    const std::string dir = "/tmp/kn-audio-bench-ogg-" + std::to_string(getpid());
    const std::string cmd = "mkdir -p " + dir + " && sox -V0 -n -r 44100 -c 2 -b 16 " + dir +
                            "/s.wav synth 60 sine 440 sine 660 vol 0.5 && oggenc -Q -o " + dir + "/s.ogg " + dir +
                            "/s.wav";
    if (std::system(cmd.c_str()) == 0) path = dir + "/s.ogg";
    static const std::string made = dir;
    std::atexit([] { std::system(("rm -rf " + made).c_str()); });
    return path;
}

std::vector<uint8_t> ReadAll(const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Whole-file decoding of the 60 s stereo Ogg (compare with BM_Oggdec).
void BM_DecompressOgg(benchmark::State& state) {
    const std::string& f = SixtySecondOgg();
    if (f.empty()) {
        state.SkipWithError("sox or oggenc missing");
        return;
    }
    ALCdevice_null dev;
    CAudioContext* ctx = alcCreateContext(&dev, nullptr);
    alcMakeContextCurrent(ctx);
    const std::vector<uint8_t> bytes = ReadAll(f);
    for (auto _ : state) {
        CSoundAsset s;
        s.oggData = bytes.data();
        s.oggSize = int32_t(bytes.size());
        const ALuint b = DecompressOgg(&s);
        if (b) alDeleteBuffers(1, &b);
    }
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(ctx);
}
BENCHMARK(BM_DecompressOgg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Oggdec(benchmark::State& state) {
    const std::string& f = SixtySecondOgg();
    if (f.empty() || std::system("command -v oggdec >/dev/null 2>&1") != 0) {
        state.SkipWithError("oggdec missing");
        return;
    }
    const double cpu0 = ChildCpuSeconds();
    for (auto _ : state)
        if (std::system(("oggdec -Q -o /dev/null " + f).c_str()) != 0) {
            state.SkipWithError("oggdec failed");
            break;
        }
    // oggdec's CPU per second of the 60 s stream (compare with
    // BM_StreamedVoices).
    state.counters["cpu_s_per_stream_s"] = (ChildCpuSeconds() - cpu0) / 60.0 / double(state.iterations());
}
BENCHMARK(BM_Oggdec)->Unit(benchmark::kMillisecond)->UseRealTime();

// An AUDO entry of a looping mono WAV for the engine.
std::vector<uint8_t> EngineWav(uint32_t frames) {
    std::vector<uint8_t> w(4 + 44 + frames * 2, 0);
    const uint32_t len = 44 + frames * 2, rate = 48000, byteRate = 96000, dataLen = frames * 2, fmtLen = 16;
    const uint16_t pcm = 1, ch = 1, align = 2, bits = 16;
    std::memcpy(&w[0], &len, 4);
    uint8_t* p = &w[4];
    std::memcpy(p, "RIFF", 4);
    const uint32_t riff = len - 8;
    std::memcpy(p + 4, &riff, 4);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    std::memcpy(p + 16, &fmtLen, 4);
    std::memcpy(p + 20, &pcm, 2);
    std::memcpy(p + 22, &ch, 2);
    std::memcpy(p + 24, &rate, 4);
    std::memcpy(p + 28, &byteRate, 4);
    std::memcpy(p + 32, &align, 2);
    std::memcpy(p + 34, &bits, 2);
    std::memcpy(p + 36, "data", 4);
    std::memcpy(p + 40, &dataLen, 4);
    return w;
}

// One engine tick with 128 voices playing, 64 of them on 64 emitters (the
// budget is 1 ms a frame).
void BM_AudioTick(benchmark::State& state) {
    OpenAL_SetLibraryNames("", "");
    Audio_Init();
    std::vector<uint8_t> wav = EngineWav(48000);
    SoundEntry e{"bench.wav", nullptr, 0, 1.0f, 0, 0};
    const int snd = Audio_AddSound(e);
    Audio_AttachSoundData(0, 0, wav.data());
    Audio_PrepareSoundData(Audio_GetSound(snd), 0);
    for (int i = 0; i < 128; i++) {
        AudioPlaySoundParams p;
        p.sound = snd;
        p.loop = true;
        if (i < 64) {
            p.kind = 2;
            p.emitter = Audio_CreateEmitter();
            Audio_SetEmitterPosition(p.emitter, float(i), 0, 10);
        }
        Audio_PlaySound(p);
    }
    for (auto _ : state) Audio_Tick();
    Audio_Shutdown();
}
BENCHMARK(BM_AudioTick)->Unit(benchmark::kMicrosecond);

// CPU seconds so far of this process's threads named kn-ogg* (the Ogg
// streaming workers), from /proc.
double OggWorkerCpuSeconds() {
    double total = 0;
    const long tick = sysconf(_SC_CLK_TCK);
    const std::string task = "/proc/" + std::to_string(getpid()) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task)) {
        const std::string base = entry.path().string();
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm.rfind("kn-ogg", 0) != 0) continue;
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        // Fields after the command's closing parenthesis: utime and stime
        // are the 12th and 13th.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream in(stat.substr(close + 2));
        std::string field;
        double ut = 0, st = 0;
        for (int i = 1; i <= 13 && in >> field; i++) {
            if (i == 12) ut = std::atof(field.c_str());
            if (i == 13) st = std::atof(field.c_str());
        }
        total += (ut + st) / double(tick);
    }
    return total;
}

// 32 compressed voices streamed for one second of wall time: the process's
// CPU seconds per stream-second (compare with BM_Oggdec's 60 s per run).
void BM_StreamedVoices(benchmark::State& state) {
    const std::string& f = SixtySecondOgg();
    if (f.empty()) {
        state.SkipWithError("sox or oggenc missing");
        return;
    }
    OpenAL_SetLibraryNames("", "");
    Audio_Init();
    const std::vector<uint8_t> bytes = ReadAll(f);
    std::vector<uint8_t> entry(4 + bytes.size());
    const uint32_t n = uint32_t(bytes.size());
    std::memcpy(entry.data(), &n, 4);
    std::memcpy(entry.data() + 4, bytes.data(), bytes.size());
    SoundEntry e{"bench.ogg", nullptr, 102, 1.0f, 0, 0};
    const int snd = Audio_AddSound(e);
    Audio_AttachSoundData(0, 0, entry.data());
    Audio_PrepareSoundData(Audio_GetSound(snd), 0);
    for (auto _ : state) {
        std::vector<int> voices;
        for (int i = 0; i < 32; i++) {
            AudioPlaySoundParams p;
            p.sound = snd;
            voices.push_back(Audio_PlaySound(p));
        }
        // Steady state: the streams are opened and their first buffers
        // filled before the measured second.
        const auto warm = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (std::chrono::steady_clock::now() < warm) {
            Audio_Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        double before = 0;
        for (int v : voices) before += Audio_GetTrackPosition(v);
        const std::clock_t c0 = std::clock();
        const double w0 = OggWorkerCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < t0 + std::chrono::seconds(1)) {
            Audio_Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double workers = OggWorkerCpuSeconds() - w0, process = double(std::clock() - c0) / CLOCKS_PER_SEC;
        // Real time: the streams' positions advanced as far as the wall
        // clock did (1.0 when the workers keep up).
        double played = -before;
        for (int v : voices) played += Audio_GetTrackPosition(v);
        state.counters["stream_s_per_s"] = played / 32.0 / wall;
        // The workers' CPU, and the whole process's (mixing thread and
        // ticks included), per stream-second played.
        state.counters["worker_cpu_s_per_stream_s"] = played > 0 ? workers / played : 0.0;
        state.counters["cpu_s_per_stream_s"] = played > 0 ? process / played : 0.0;
        for (int v : voices) Audio_StopSound(v);
        Audio_Tick();
    }
    Audio_Shutdown();
}
BENCHMARK(BM_StreamedVoices)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
