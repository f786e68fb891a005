// End to end through the system library: a game written with the game-file
// writer holds a WAV tone, an Ogg tone (decoded at load) and a constant
// level; its chunks go through the runner's readers, the engine plays them
// on the system OpenAL library with its wave-file back end, and the file it
// writes is measured: pitch, level, length, silence, a linear fade, and the
// Ogg against oggdec's decoding.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "AudioTestUtil.h"
#include "GameWriter.h"
#include "GameWriter_Sounds.h"
#include "audio/AL_Device.h"
#include "audio/Audio_Common.h"
#include "audio/Audio_Engine.h"
#include "audio/Audio_Interface.h"

namespace {

// The left channel of frames [start, end) of an interleaved stereo
// recording, without the runs of silence a busy machine makes when the
// output library runs dry for a moment (they move what follows without
// changing the samples). The library dithers its output, so silence is
// within one step of zero. `cuts` gets where each run was taken out.
std::vector<int16_t> WithoutDropouts(const std::vector<int16_t>& all, size_t start, size_t end,
                                     std::vector<size_t>* cuts = nullptr) {
    auto silent = [&](size_t f) { return std::abs(all[2 * f]) <= 1 && std::abs(all[2 * f + 1]) <= 1; };
    std::vector<int16_t> left;
    for (size_t f = start; f < end;) {
        size_t run = 0;
        while (f + run < end && silent(f + run)) run++;
        if (run >= 32) {
            if (cuts) cuts->push_back(left.size());
            f += run;
            continue;
        }
        const size_t n = std::max<size_t>(run, 1);
        for (size_t k = 0; k < n; k++) left.push_back(all[2 * (f + k)]);
        f += n;
    }
    return left;
}

constexpr double kPi = 3.14159265358979323846;

// Least squares of out[shift + k] against dec[k - 1], dec[k], dec[k + 1]
// over the 4800 samples from k0: the three taps and the residual energy.
double FitThreeTaps(const std::vector<int16_t>& out, const std::vector<int16_t>& dec, size_t k0, long shift,
                    double taps[3]) {
    double a[3][4] = {};
    for (size_t k = std::max<size_t>(k0, 1); k < k0 + 4800 && k + 1 < dec.size(); k++) {
        const long f = shift + long(k);
        if (f < 0 || size_t(f) >= out.size()) continue;
        const double x[3] = {double(dec[k - 1]), double(dec[k]), double(dec[k + 1])};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) a[i][j] += x[i] * x[j];
            a[i][3] += x[i] * out[size_t(f)];
        }
    }
    // Gauss-Jordan with partial pivoting on the 3x3 normal equations.
    for (int c = 0; c < 3; c++) {
        int p = c;
        for (int r = c + 1; r < 3; r++)
            if (std::abs(a[r][c]) > std::abs(a[p][c])) p = r;
        for (int j = 0; j < 4; j++) std::swap(a[c][j], a[p][j]);
        if (a[c][c] == 0) {
            taps[0] = taps[1] = taps[2] = 0;
            return 1e300;
        }
        for (int r = 0; r < 3; r++) {
            if (r == c) continue;
            const double m = a[r][c] / a[c][c];
            for (int j = c; j < 4; j++) a[r][j] -= m * a[c][j];
        }
    }
    for (int i = 0; i < 3; i++) taps[i] = a[i][3] / a[i][i];
    double e = 0;
    for (size_t k = std::max<size_t>(k0, 1); k < k0 + 4800 && k + 1 < dec.size(); k++) {
        const long f = shift + long(k);
        if (f < 0 || size_t(f) >= out.size()) continue;
        const double d = out[size_t(f)] - (taps[0] * dec[k - 1] + taps[1] * dec[k] + taps[2] * dec[k + 1]);
        e += d * d;
    }
    return e;
}

std::vector<int16_t> WavSamples(const std::vector<uint8_t>& w, int* channels) {
    size_t off = 12;
    *channels = 0;
    while (off + 8 <= w.size()) {
        uint32_t n;
        std::memcpy(&n, &w[off + 4], 4);
        if (std::memcmp(&w[off], "fmt ", 4) == 0 && off + 10 <= w.size()) {
            uint16_t c;
            std::memcpy(&c, &w[off + 10], 2);
            *channels = c;
        }
        if (std::memcmp(&w[off], "data", 4) == 0) {
            const size_t avail = w.size() - off - 8;
            const size_t bytes = std::min<size_t>(n, avail) & ~size_t(1);
            std::vector<int16_t> s(bytes / 2);
            std::memcpy(s.data(), &w[off + 8], bytes);
            return s;
        }
        off += 8 + size_t(n) + (n & 1);
    }
    return {};
}

void WriteConstantWav(const std::string& path, int frames, int16_t level) {
    AudioTest_WriteFile(path, AudioTest_MonoWav(std::vector<int16_t>(size_t(frames), level), 48000));
}

// Power of one frequency in a mono signal (Goertzel).
double Power(const std::vector<double>& x, double freq, double rate) {
    const double w = 2 * kPi * freq / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Ticks the engine like the run loop does, every `stepMs` milliseconds of
// wall time.
void RunFor(int ms, int stepMs = 16) {
    const int64_t end = Audio_NowNs() + int64_t(ms) * 1000000;
    while (Audio_NowNs() < end) {
        Audio_Tick();
        usleep(useconds_t(stepMs) * 1000);
    }
}

TEST(AudioEndToEnd, WrittenGameThroughTheWaveBackEnd) {
    if (!AudioTest_HaveTool("sox") || !AudioTest_HaveTool("oggenc") || !AudioTest_HaveTool("oggdec"))
        GTEST_SKIP() << "sox or vorbis-tools missing";
    const std::string dir = AudioTest_TempPath("e2e");
    const std::string out = dir + "/out.wav", conf = dir + "/alsoft.conf";
    AudioTest_Run("mkdir -p " + dir);
    // The library reads its configuration when it first opens a device;
    // point it at the wave back end before anything loads it. Its period is
    // one of the runner's 800-frame blocks, so it takes them one at a time
    // instead of in bursts that would step the fade below.
    std::ofstream(conf) << "[general]\ndrivers = wave\nfrequency = 48000\nchannels = stereo\nsample-type = int16\nperiod_size = 800\n"
                           "[wave]\nfile = "
                        << out << "\n";
    setenv("ALSOFT_CONF", conf.c_str(), 1);
    if (!OpenAL_Acquire()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "libopenal1 missing";
        GTEST_SKIP() << "no system OpenAL library";
    }
    OpenAL_Release();
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 -b 16 " + dir + "/tone.wav synth 1 sine 440 vol 0.5"), 0);
    ASSERT_EQ(AudioTest_Run("sox -n -r 48000 -c 1 -b 16 " + dir + "/ogg.wav synth 1 sine 660 vol 0.5"), 0);
    ASSERT_EQ(AudioTest_Run("oggenc -Q -o " + dir + "/tone.ogg " + dir + "/ogg.wav"), 0);
    ASSERT_EQ(AudioTest_Run("oggdec -Q -o " + dir + "/tone.dec.wav " + dir + "/tone.ogg"), 0);
    WriteConstantWav(dir + "/level.wav", 48000 * 2, 16384);

    // The game: its sounds through the writer, its chunks through the readers.
    const std::string manifest =
        "game Sounds\n"
        "sound snd_tone tone.wav\n"
        "sound snd_ogg tone.ogg kind 103\n"
        "sound snd_level level.wav volume 1.0\n";
    kngw::SoundProject sounds;
    std::string rest, err;
    ASSERT_TRUE(kngw::ParseSoundManifest(manifest, dir, &sounds, &rest, &err)) << err;
    kngw::Project p;
    ASSERT_TRUE(kngw::ParseManifest(rest, dir, &p, &err)) << err;
    std::vector<uint8_t> image;
    ASSERT_TRUE(kngw::WriteGame(p, &image, &err)) << err;
    ASSERT_TRUE(kngw::AppendSoundChunks(sounds, &image, &err)) << err;

    // The library plays in real time: on a machine too busy to refill its
    // four 800-frame buffers in time it runs dry and pads with silence,
    // which shows as a tone longer than one second or, when the mixing
    // stalls longer than the pause before the next sound (which starts by
    // the clock), as a first block of a few hundred frames cut off from a
    // rest that runs into the next sound. Such a run is played again (at
    // most three times) before the samples are judged.
    struct Seg {
        size_t start, end;
    };
    std::vector<int16_t> all;
    std::vector<Seg> segs;
    size_t frames = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        Audio_Init();
        for (size_t off = 8; off + 8 <= image.size();) {
            uint32_t len;
            std::memcpy(&len, &image[off + 4], 4);
            uint8_t* payload = image.data() + off + 8;
            if (std::memcmp(&image[off], "SOND", 4) == 0)
                AudioInterface_LoadSounds(payload, len, image.data(), uint32_t(image.size()));
            if (std::memcmp(&image[off], "AUDO", 4) == 0)
                AudioInterface_LoadAudio(payload, len, image.data(), uint32_t(image.size()));
            off += 8 + len;
        }
        AudioInterface_PrepareSounds();
        ASSERT_EQ(Audio_SoundCount(), 3);
        ASSERT_GT(Audio_GetSound(0)->alBuffer, 0);
        ASSERT_GT(Audio_GetSound(1)->alBuffer, 0);

        AudioPlaySoundParams play;
        RunFor(200);
        play.sound = 0;
        ASSERT_GE(Audio_PlaySound(play), 400001);
        RunFor(1500);
        play.sound = 1;
        ASSERT_GE(Audio_PlaySound(play), 400001);
        // Halfway through the Ogg the mixing thread misses its turn for
        // longer than the four queued blocks last: the output runs dry and
        // must go on with new blocks, never play the finished ones again.
        RunFor(500);
        OpenAL_StallMixerOnce(100);
        RunFor(1000);
        play.sound = 2;
        const int level = Audio_PlaySound(play);
        ASSERT_GE(level, 400001);
        RunFor(300);
        // Ticks at frame rate: the fade follows the mixed samples, not the
        // moments the ticks happen to run.
        Audio_SetSoundGain(level, 0.0f, 500);
        RunFor(900);
        Audio_Shutdown();

        int channels = 0;
        all = WavSamples(AudioTest_ReadFile(out), &channels);
        ASSERT_EQ(channels, 2);
        frames = all.size() / 2;
        ASSERT_GT(frames, size_t(48000 * 3));
        // Segments of sound separated by at least 0.1 s of silence.
        segs.clear();
        size_t quiet = 0;
        for (size_t f = 0; f < frames; f++) {
            const bool loud = std::abs(all[2 * f]) > 1 || std::abs(all[2 * f + 1]) > 1;
            if (loud) {
                if (segs.empty() || quiet > 4800) segs.push_back({f, f + 1});
                else segs.back().end = f + 1;
                quiet = 0;
            } else {
                quiet++;
            }
        }
        if (segs.size() == 3 && segs[0].end - segs[0].start < 48000 + 800 && segs[0].end - segs[0].start > 48000 - 800)
            break;
        std::printf("the library ran dry (busy machine): playing again\n");
    }
    unsetenv("ALSOFT_CONF");
    ASSERT_EQ(segs.size(), 3u);

    // The WAV tone: 440 Hz, -3 dB on both sides, one second long.
    {
        const Seg s = segs[0];
        EXPECT_NEAR(double(s.end - s.start), 48000.0, 800.0);
        std::vector<double> left, right;
        for (size_t f = s.start + 4800; f < s.start + 43200; f++) {
            left.push_back(all[2 * f] / 32768.0);
            right.push_back(all[2 * f + 1] / 32768.0);
        }
        EXPECT_GT(Power(left, 440, 48000), 100 * Power(left, 400, 48000));
        EXPECT_GT(Power(left, 440, 48000), 100 * Power(left, 480, 48000));
        auto rms = [](const std::vector<double>& v) {
            double a = 0;
            for (double x : v) a += x * x;
            return std::sqrt(a / double(v.size()));
        };
        const double ref = 0.5 / std::sqrt(2.0);  // the tone's own RMS
        EXPECT_NEAR(20 * std::log10(rms(left) / ref), -3.01, 0.1);
        EXPECT_NEAR(20 * std::log10(rms(right) / ref), -3.01, 0.1);
        // Silence after it, until the next sound.
        for (size_t f = s.end; f < segs[1].start; f++) ASSERT_LE(std::abs(all[2 * f]), 1) << f;
    }

    // The Ogg against oggdec, scaled by the same panning.
    {
        int decCh = 0;
        const std::vector<int16_t> dec = WavSamples(AudioTest_ReadFile(dir + "/tone.dec.wav"), &decCh);
        ASSERT_EQ(decCh, 1);
        const Seg s = segs[1];
        // On a busy machine the library may run dry for a moment and insert
        // silence, which moves what follows without changing the samples:
        // runs of silence inside the sound are taken out. A chunk holding
        // such a cut is not judged (the cut may take a sample next to a zero
        // crossing with it); every other chunk lines up with the decoding
        // within a few samples of where the one before did, so the sound
        // went on where it stopped: no block played again, none skipped.
        std::vector<size_t> cuts;
        const std::vector<int16_t> left = WithoutDropouts(all, s.start, s.end, &cuts);
        long shift = 0;
        int judged = 0, chunks = 0;
        double worstRaw = 1e300, worstFitted = 1e300;
        for (size_t k0 = 0; k0 + 4800 <= dec.size() - 2400; k0 += 4800, chunks++) {
            const bool cut = std::any_of(cuts.begin(), cuts.end(), [&](size_t c) {
                return long(c) + 16 > shift + long(k0) && long(c) < shift + long(k0) + 4800 + 16;
            });
            if (cut) continue;
            double best = 1e300;
            long bestShift = shift;
            const long lo = judged ? shift - 16 : -400, hi = judged ? shift + 16 : 4000;
            for (long d = lo; d <= hi; d++) {
                double e = 0;
                for (size_t k = k0; k < k0 + 4800 && e < best; k++) {
                    const long f = d + long(k);
                    if (f < 0 || size_t(f) >= left.size()) {
                        e = 1e300;
                        break;
                    }
                    const double diff = left[size_t(f)] - dec[k] * std::sqrt(0.5);
                    e += diff * diff;
                }
                if (e < best) {
                    best = e;
                    bestShift = d;
                }
            }
            shift = bestShift;
            // A constant latency below one sample or a level a hair off is
            // not heard and says nothing about blocks played twice or
            // skipped: the chunk is judged against the best three-tap
            // filter of the decoding (level and fractional delay), and the
            // level it finds is checked on its own.
            double taps[3];
            const double residual = FitThreeTaps(left, dec, k0, shift, taps);
            double sig = 0;
            for (size_t k = k0; k < k0 + 4800; k++) sig += 0.5 * double(dec[k]) * dec[k];
            const double raw = 10 * std::log10(sig / std::max(best, 1e-9));
            const double fitted = 10 * std::log10(sig / std::max(residual, 1e-9));
            const double level = 20 * std::log10(std::max(taps[0] + taps[1] + taps[2], 1e-9) / std::sqrt(0.5));
            worstRaw = std::min(worstRaw, raw);
            worstFitted = std::min(worstFitted, fitted);
            EXPECT_GT(fitted, 60.0) << "chunk at " << k0 << ", shift " << shift << ", taps " << taps[0] << " " << taps[1]
                                    << " " << taps[2] << ", unfitted " << raw << " dB";
            EXPECT_NEAR(level, 0.0, 0.25) << "chunk at " << k0;
            judged++;
        }
        EXPECT_EQ(chunks, 9);
        // The forced stall cuts one chunk; a busy machine may cut one more.
        EXPECT_GE(judged, 7);
        // Silence inside the sound means the output ran dry, and the mixing
        // thread that finds it so makes its queue at least two blocks deeper.
        std::printf("dropouts in the Ogg: %zu; deepest queue: %d blocks; worst chunk against oggdec's: %.1f dB, "
                    "%.1f dB fitted\n",
                    cuts.size(), OpenAL_DeepestQueue(), worstRaw, worstFitted);
        if (!cuts.empty()) {
            EXPECT_GE(OpenAL_DeepestQueue(), 6);
        }
    }

    // The constant level fades to silence over 500 ms along a straight line.
    {
        const Seg s = segs[2];
        const std::vector<int16_t> left = WithoutDropouts(all, s.start, s.end);
        const double full = 16384 * std::sqrt(0.5);
        size_t top = 0, bottom = left.size();
        for (size_t f = 0; f < left.size(); f++)
            if (left[f] > 0.9 * full) top = f;
        for (size_t f = left.size(); f-- > 0;)
            if (left[f] < 0.1 * full) bottom = f;
        const double frames90to10 = double(bottom) - double(top);
        EXPECT_NEAR(frames90to10 / 48000.0, 0.4, 0.002);  // 80 % of a 500 ms fade
        // Straight: every sample between the two marks lies on the line.
        double worst = 0;
        for (size_t f = top; f < bottom; f++) {
            const double t = (double(f) - double(top)) / frames90to10;
            const double line = 0.9 * full + (0.1 * full - 0.9 * full) * t;
            worst = std::max(worst, std::fabs(left[f] - line) / full);
        }
        std::printf("fade: largest distance from the line %.4f of full scale\n", worst);
        EXPECT_LT(worst, 0.01);
    }
}

}  // namespace
