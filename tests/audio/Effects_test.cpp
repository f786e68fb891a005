// The audio effects on their own: clamps by table, the smoothers, ramps and
// LFO, closed forms of the dynamics, delay and reverb, and the filters and
// the reverberator against the reference models of effects_model.py
// (scipy's lfilter and a float32 comb/all-pass model).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "AudioTestUtil.h"
#include "audio/effects/AudioEffect_Framework.h"
#include "audio/effects/Effect_Delay.h"
#include "audio/effects/Effect_Dynamics.h"
#include "audio/effects/Effect_Filters.h"

namespace {

const AudioDeviceProps k48{48000, 2};
const float kNaN = std::numeric_limits<float>::quiet_NaN();

template <class T>
std::shared_ptr<T> Make(int kind, std::vector<double> params, const AudioDeviceProps& props = k48) {
    return std::static_pointer_cast<T>(AudioEffect_Create(kind, params.data(), &props));
}

std::vector<float> Noise(int frames, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(size_t(frames) * size_t(channels));
    for (float& x : v) x = d(rng);
    return v;
}

// Runs a block through an effect in pieces of 512 frames (as the mixer would).
void Feed(AudioEffect& e, std::vector<float>& v, int channels) {
    const int frames = int(v.size()) / channels;
    for (int f = 0; f < frames; f += 512) e.Process(v.data() + size_t(f) * channels, channels, std::min(512, frames - f));
}

TEST(AudioEffects, FactoryKindsIdsAndParamCounts) {
    std::vector<double> p(8, 0.0);
    p[1] = 1000, p[2] = 1;
    for (int k = 0; k < AUDIOFX_KIND_COUNT; k++) EXPECT_NE(AudioEffect_Create(k, p.data(), &k48), nullptr) << k;
    EXPECT_EQ(AudioEffect_Create(12, p.data(), &k48), nullptr);
    EXPECT_EQ(AudioEffect_Create(-1, p.data(), &k48), nullptr);
    const int counts[] = {5, 4, 2, 3, 3, 4, 5, 4, 4, 4, 1, 7};
    for (int k = 0; k < AUDIOFX_KIND_COUNT; k++) EXPECT_EQ(AudioEffect_ParamCount(k), counts[k]);
    auto a = AudioEffect_Create(2, p.data(), &k48), b = AudioEffect_Create(2, p.data(), &k48);
    EXPECT_EQ(b->GetId(), a->GetId() + 1);
    // Index 0 is bypass for every kind (any non-zero value); unknown indices
    // change nothing.
    a->SetParam(0, 0.5f);
    EXPECT_TRUE(a->Bypass());
    a->SetParam(9, 1.0f);
    a->SetParam(0, 0.0f);
    EXPECT_FALSE(a->Bypass());
}

// Every parameter is clamped in single precision; NaN gives the lower bound.
TEST(AudioEffects, ClampsPerKind) {
    struct Case {
        const char* what;
        int kind;
        int index;
        float value;
        float want;
        std::function<float(AudioEffect&)> get;
    };
    auto bq = [](int what) {
        return [what](AudioEffect& e) {
            auto& b = static_cast<BiquadEffect&>(e);
            return what == 1 ? b.Freq() : what == 2 ? b.Q() : b.Gain();
        };
    };
    auto comp = [](int what) {
        return [what](AudioEffect& e) {
            auto& c = static_cast<CompressorEffect&>(e);
            return what == 2 ? c.Threshold() : what == 3 ? c.Ratio() : what == 4 ? c.Attack() : c.Release();
        };
    };
    auto crush = [](int what) {
        return [what](AudioEffect& e) {
            auto& c = static_cast<BitcrusherEffect&>(e);
            return float(what == 2 ? c.Factor() : c.Resolution());
        };
    };
    auto trem = [](int what) {
        return [what](AudioEffect& e) {
            auto& t = static_cast<TremoloEffect&>(e);
            std::vector<float> v(2, 0.0f);
            t.Process(v.data(), 2, 1);  // the LFOs take their parameters per block
            return what == 1 ? t.Lfo(0).GetFrequency() : float(t.Lfo(0).GetShape());
        };
    };
    auto delay = [](AudioEffect& e) { return static_cast<DelayEffect&>(e).TimeTarget(); };
    auto delayMix = [](AudioEffect& e) { return static_cast<DelayEffect&>(e).MixTarget(); };
    auto room = [](AudioEffect& e) { return static_cast<Reverb1Effect&>(e).CombFeedback(); };
    auto damp = [](AudioEffect& e) { return static_cast<Reverb1Effect&>(e).Damp(); };
    const Case cases[] = {
        {"lpf cutoff high", AUDIOFX_LPF2, 1, 30000, 20000, bq(1)},
        {"lpf cutoff low", AUDIOFX_LPF2, 1, 5, 10, bq(1)},
        {"lpf cutoff NaN", AUDIOFX_LPF2, 1, kNaN, 10, bq(1)},
        {"hpf q high", AUDIOFX_HPF2, 2, 500, 100, bq(2)},
        {"hpf q NaN", AUDIOFX_HPF2, 2, kNaN, 1, bq(2)},
        {"peak gain NaN", AUDIOFX_PEAKEQ, 3, kNaN, 0.000001f, bq(3)},
        {"shelf gain negative", AUDIOFX_LOSHELF, 3, -2, 0.000001f, bq(3)},
        {"hishelf freq NaN", AUDIOFX_HISHELF, 1, kNaN, 10, bq(1)},
        {"compressor threshold 0", AUDIOFX_COMPRESSOR, 2, 0, 0.001f, comp(2)},
        {"compressor ratio NaN", AUDIOFX_COMPRESSOR, 3, kNaN, 1, comp(3)},
        {"compressor attack 0.5", AUDIOFX_COMPRESSOR, 4, 0.5f, 0.1f, comp(4)},
        {"compressor release NaN", AUDIOFX_COMPRESSOR, 5, kNaN, 0.01f, comp(5)},
        {"bitcrusher factor 0.5", AUDIOFX_BITCRUSHER, 2, 0.5f, 1, crush(2)},
        {"bitcrusher factor NaN", AUDIOFX_BITCRUSHER, 2, kNaN, 1, crush(2)},
        {"bitcrusher resolution 40", AUDIOFX_BITCRUSHER, 3, 40, 16, crush(3)},
        {"tremolo rate 30", AUDIOFX_TREMOLO, 1, 30, 20, trem(1)},
        {"tremolo rate NaN", AUDIOFX_TREMOLO, 1, kNaN, 0, trem(1)},
        {"tremolo shape 2.7", AUDIOFX_TREMOLO, 4, 2.7f, 2, trem(4)},
        {"tremolo shape NaN", AUDIOFX_TREMOLO, 4, kNaN, 0, trem(4)},
        {"delay time 6", AUDIOFX_DELAY, 1, 6, 5, delay},
        {"delay time NaN", AUDIOFX_DELAY, 1, kNaN, 0, delay},
        {"delay mix NaN", AUDIOFX_DELAY, 3, kNaN, 0, delayMix},
        {"reverb size 1", AUDIOFX_REVERB1, 1, 1, 0.98f, room},
        {"reverb size NaN", AUDIOFX_REVERB1, 1, kNaN, 0.7f, room},
        {"reverb damp 1", AUDIOFX_REVERB1, 2, 1, 0.4f, damp},
    };
    for (const Case& c : cases) {
        std::vector<double> p(8, 0.0);
        p[1] = 1000, p[2] = 1, p[3] = 1;
        auto e = AudioEffect_Create(c.kind, p.data(), &k48);
        e->SetParam(c.index, c.value);
        EXPECT_FLOAT_EQ(c.get(*e), c.want) << c.what;
        // The same value given at construction is clamped the same way.
        p[size_t(c.index)] = double(c.value);
        auto f = AudioEffect_Create(c.kind, p.data(), &k48);
        EXPECT_FLOAT_EQ(c.get(*f), c.want) << c.what << " (constructor)";
    }
    // The cutoff bound follows the device rate; without a device it is 10.
    auto lpf = Make<BiquadEffect>(AUDIOFX_LPF2, {0, 20000, 1}, {32000, 2});
    EXPECT_FLOAT_EQ(lpf->Freq(), 16000);
    auto none = Make<BiquadEffect>(AUDIOFX_LPF2, {0, 1000, 1}, {0, 0});
    EXPECT_FLOAT_EQ(none->Freq(), 10);
    AudioDeviceProps later{48000, 2};
    none->OnDeviceChange(&later);
    EXPECT_FLOAT_EQ(none->Freq(), 10);
    float co[5];
    none->Coefficients(co);
    for (float v : co) EXPECT_TRUE(std::isfinite(v));
    // A gain of NaN silences.
    auto gain = Make<GainEffect>(AUDIOFX_GAIN, {0, 1});
    gain->SetParam(1, kNaN);
    std::vector<float> v = {0.5f, -0.5f};
    gain->Process(v.data(), 2, 1);
    EXPECT_EQ(v[0], 0.0f);
}

TEST(AudioEffects, RampSmootherAndLfo) {
    LinearRamp r;
    r.Reset(0);
    r.SetTarget(1);
    float last = 0;
    for (int i = 0; i < 720; i++) last = r.Next();
    EXPECT_NEAR(last, 1.0f, 1e-4);
    EXPECT_EQ(r.Next(), 1.0f);  // the 721st step snaps exactly
    OnePoleSmoother s;
    s.Reset(0);
    s.SetTarget(1);
    EXPECT_NEAR(s.Next(), 0.02584f, 1e-5);
    EXPECT_NEAR(s.Next(), 0.02584f + 0.97416f * 0.02584f, 1e-5);

    LFO l;
    l.SetSampleRate(48000);
    l.SetFrequency(25);
    EXPECT_EQ(l.GetFrequency(), 20.0f);
    l.SetShape(7);
    EXPECT_EQ(l.GetShape(), 4);
    l.SetFrequency(1);
    EXPECT_FLOAT_EQ(l.GetIncrement(), 1.0f / 48000);
    l.SetPhase(0.9f, false);
    l.SetPhaseOffset(0.25f);
    EXPECT_NEAR(l.GetPhase(), 0.15f, 1e-6);
    const Wavetable* sq = AudioFx_Wavetable(LFO_SQUARE);
    ASSERT_NE(sq, nullptr);
    for (int shape = 0; shape < 5; shape++) EXPECT_EQ(AudioFx_Wavetable(shape)->Lookup(1.0f), AudioFx_Wavetable(shape)->Lookup(0.0f));
    EXPECT_NEAR(AudioFx_Wavetable(LFO_SINE)->Lookup(0.5f), 1.0f, 1e-6);
    // A square LFO: 0 for the first half period, 1 for the second, values in
    // between only within 1/512 below an edge.
    LFO q;
    q.SetSampleRate(48000);
    q.SetShape(LFO_SQUARE);
    q.SetFrequency(1);
    for (int i = 0; i < 48000; i++) {
        const float phase = q.GetPhase(), v = q.Tick();
        if (phase < 0.5f - 1.0f / 512) {
            EXPECT_EQ(v, 0.0f) << i;
        } else if (phase >= 0.5f && phase < 1.0f - 1.0f / 512) {
            EXPECT_EQ(v, 1.0f) << i;
        }
    }
    EXPECT_LT(std::min(q.GetPhase(), 1.0f - q.GetPhase()), 1e-3);
    // Without a device the phase stands still.
    LFO z;
    z.SetSampleRate(0);
    z.Tick();
    EXPECT_EQ(z.GetPhase(), 0.0f);
}

TEST(AudioEffects, DynamicsClosedForms) {
    // Bitcrusher at 16 bits, factor 1, mix 1: steps of 1/32767 above zero
    // and 1/32768 below; inputs beyond 1 are held at 1.
    auto bc = Make<BitcrusherEffect>(AUDIOFX_BITCRUSHER, {0, 1, 1, 16, 1});
    std::vector<float> v = {0.3f, -0.3f, 1.7f, -2.0f};
    bc->Process(v.data(), 2, 2);
    EXPECT_FLOAT_EQ(v[0], std::round(0.3f * 32767) / 32767);
    EXPECT_FLOAT_EQ(v[1], std::round(-0.3f * 32768) / 32768);
    EXPECT_EQ(v[2], 1.0f);
    EXPECT_EQ(v[3], -1.0f);
    // Factor 4 holds each captured value for 4 frames.
    auto hold = Make<BitcrusherEffect>(AUDIOFX_BITCRUSHER, {0, 1, 4, 16, 1});
    std::vector<float> ramp;
    for (int i = 0; i < 8; i++) ramp.push_back(float(i) / 10);
    hold->Process(ramp.data(), 1, 8);
    for (int i = 0; i < 8; i++) EXPECT_NEAR(ramp[size_t(i)], float(i / 4 * 4) / 10, 1e-4) << i;

    // Compressor: 12 dB over the threshold at ratio 4 settles at 9 dB of
    // reduction; ratio 1 gives none; bypassed, the block is untouched.
    for (float ratio : {4.0f, 1.0f}) {
        auto c = Make<CompressorEffect>(AUDIOFX_COMPRESSOR, {0, 1, 0.125, ratio, 0.001, 0.01, 1});
        const float level = 0.125f * std::pow(10.0f, 12.0f / 20);
        std::vector<float> s(48000 * 2, level);
        Feed(*c, s, 2);
        const float db = 20 * std::log10(s.back() / level);
        EXPECT_NEAR(db, ratio == 4 ? -9.0f : 0.0f, 0.01f) << ratio;
        EXPECT_NEAR(c->Envelope(), 12.0f, 0.01f);
    }
    auto cb = Make<CompressorEffect>(AUDIOFX_COMPRESSOR, {1, 1, 0.125, 4, 0.001, 0.01, 1});
    std::vector<float> loud(4800, 0.9f);
    Feed(*cb, loud, 2);
    EXPECT_EQ(loud.back(), 0.9f);
    EXPECT_GT(cb->Envelope(), 10.0f);

    // Tremolo square at 1 Hz, intensity 1: each second half silent; with
    // offset 0.5 the right channel is silent while the left plays.
    auto t = Make<TremoloEffect>(AUDIOFX_TREMOLO, {0, 1, 1, 0.5, 3});
    std::vector<float> tone(48000 * 2, 1.0f);
    Feed(*t, tone, 2);
    int leftSilent = 0, bothPlay = 0;
    for (int f = 0; f < 48000; f++) {
        leftSilent += tone[size_t(f) * 2] == 0.0f;
        bothPlay += tone[size_t(f) * 2] != 0.0f && tone[size_t(f) * 2 + 1] != 0.0f;
    }
    EXPECT_NEAR(leftSilent, 24000, 200);
    EXPECT_LT(bothPlay, 400);
    EXPECT_EQ(tone[1000 * 2], 0.0f);
    EXPECT_EQ(tone[1000 * 2 + 1], 1.0f);
    // Intensity 0 passes audio unchanged.
    auto t0 = Make<TremoloEffect>(AUDIOFX_TREMOLO, {0, 5, 0, 0, 3});
    std::vector<float> same(2000, 0.25f);
    Feed(*t0, same, 2);
    for (float x : same) ASSERT_EQ(x, 0.25f);
}

TEST(AudioEffects, DelayEchoesAndDeviceChanges) {
    for (float fb : {0.0f, 0.5f}) {
        auto d = Make<DelayEffect>(AUDIOFX_DELAY, {0, 0.25, fb, 1});
        std::vector<float> v(size_t(40000) * 2, 0.0f);
        v[0] = 1.0f;
        Feed(*d, v, 2);
        for (int f = 0; f < 40000; f++) {
            const float want = f == 12001 ? 1.0f : f == 24002 ? fb : f == 36003 ? fb * fb : 0.0f;
            ASSERT_NEAR(v[size_t(f) * 2], want, 1e-6) << "frame " << f << " feedback " << fb;
            ASSERT_EQ(v[size_t(f) * 2 + 1], 0.0f);
        }
    }
    // A device change empties the line; a shrink past a write position
    // restarts the positions inside the new line.
    auto d = Make<DelayEffect>(AUDIOFX_DELAY, {0, 0.01, 0, 1});
    std::vector<float> v(size_t(100000) * 2, 0.5f);
    Feed(*d, v, 2);
    AudioDeviceProps small{8000, 2};
    d->OnDeviceChange(&small);
    EXPECT_EQ(d->Line().Frames(), 40001);
    std::vector<float> quiet(size_t(200) * 2, 0.0f);
    Feed(*d, quiet, 2);
    for (float x : quiet) ASSERT_EQ(x, 0.0f);
    // More channels than the device has pass through; no device, no rate.
    std::vector<float> six(size_t(64) * 6, 0.25f);
    d->Process(six.data(), 6, 64);
    EXPECT_EQ(six[5], 0.25f);
    AudioDeviceProps none{0, 0};
    d->OnDeviceChange(&none);
    EXPECT_EQ(d->Line().Frames(), 1);
    d->Process(six.data(), 6, 64);
    d->Process(six.data(), 2, 0);
}

// Filters, the EQ cascade and the reverberator against effects_model.py.
TEST(AudioEffects, FiltersAndReverbMatchReferenceModels) {
    const std::string py = AudioTest_Python("numpy, scipy.signal");
    if (py.empty()) GTEST_SKIP() << "no python3 with numpy and scipy";
    std::string json = "[";
    int n = 0;
    auto save = [&](const std::string& name, const std::vector<float>& v) {
        FILE* f = std::fopen(AudioTest_TempPath(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(v.data(), sizeof(float), v.size(), f);
        std::fclose(f);
    };
    struct F {
        const char* kind;
        int fx;
        double freq, q, gain;
        int rate;
    };
    const F filters[] = {
        {"lpf", AUDIOFX_LPF2, 1000, 1.5, 1, 48000},    {"lpf", AUDIOFX_LPF2, 30000, 0.7, 1, 48000},
        {"hpf", AUDIOFX_HPF2, 1500, 1.5, 1, 48000},    {"hpf", AUDIOFX_HPF2, 200, 3, 1, 44100},
        {"peak", AUDIOFX_PEAKEQ, 1500, 1, 4, 48000},   {"peak", AUDIOFX_PEAKEQ, 3000, 2, 0.01, 48000},
        {"loshelf", AUDIOFX_LOSHELF, 500, 1, 4, 48000}, {"hishelf", AUDIOFX_HISHELF, 5000, 1, 0.25, 48000},
        {"lpf", AUDIOFX_LPF2, 20000, 1, 1, 48000},
    };
    for (const F& c : filters) {
        const AudioDeviceProps props{c.rate, 2};
        auto e = Make<BiquadEffect>(c.fx, {0, c.freq, c.q, c.gain}, props);
        std::vector<float> in = Noise(6000, 2, unsigned(n + 1));
        // A sweep in the second half: 20 Hz to 20 kHz.
        for (int f = 3000; f < 6000; f++) in[size_t(f) * 2] = 0.4f * std::sin(float(f - 3000) * float(f - 3000) * 0.0007f);
        std::vector<float> out = in;
        Feed(*e, out, 2);
        float co[5];
        e->Coefficients(co);
        const std::string base = "fx" + std::to_string(n);
        save(base + "-in.f32", in);
        save(base + "-out.f32", out);
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "%s{\"type\":\"biquad\",\"name\":\"%s %g\",\"kind\":\"%s\",\"freq\":%.9g,\"q\":%.9g,\"gain\":%.9g,"
                      "\"rate\":%d,\"channels\":2,\"coefs\":[%.9g,%.9g,%.9g,%.9g,%.9g],\"in\":\"%s-in.f32\",\"out\":\"%s-out.f32\"}",
                      n ? "," : "", c.kind, c.freq, c.kind, double(e->Freq()), double(e->Q()), double(e->Gain()), c.rate,
                      double(co[0]), double(co[1]), double(co[2]), double(co[3]), double(co[4]), base.c_str(), base.c_str());
        json += buf;
        n++;
    }
    // A gain of 1 leaves the peaking filter transparent; 4 gives +12 dB.
    auto flat = Make<BiquadEffect>(AUDIOFX_PEAKEQ, {0, 1500, 1, 1});
    float co[5];
    flat->Coefficients(co);
    EXPECT_FLOAT_EQ(co[0], 1.0f);
    EXPECT_FLOAT_EQ(co[1], co[3]);
    EXPECT_FLOAT_EQ(co[2], co[4]);
    // The reverberator: 4 channels (0 and 2 alike), mix 1 and a partial mix.
    for (double mix : {1.0, 0.35}) {
        auto r = Make<Reverb1Effect>(AUDIOFX_REVERB1, {0, 0.7, 0.1, mix});
        std::vector<float> in(size_t(4000) * 4, 0.0f);
        for (int f = 0; f < 40; f++)
            for (int c = 0; c < 4; c++) in[size_t(f) * 4 + c] = f == 0 ? 1.0f : 0.2f * std::sin(float(f + c % 2));
        std::vector<float> out = in;
        Feed(*r, out, 4);
        const std::string base = "fx" + std::to_string(n);
        save(base + "-in.f32", in);
        save(base + "-out.f32", out);
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      ",{\"type\":\"reverb\",\"name\":\"reverb mix %g\",\"size\":0.7,\"damp\":0.1,\"mix\":%g,\"channels\":4,"
                      "\"in\":\"%s-in.f32\",\"out\":\"%s-out.f32\"}",
                      mix, mix, base.c_str(), base.c_str());
        json += buf;
        n++;
        if (mix == 1.0) {
            for (int f = 0; f < 4000; f++) ASSERT_EQ(out[size_t(f) * 4], out[size_t(f) * 4 + 2]) << f;
            EXPECT_NE(out[1116 * 4], out[1116 * 4 + 1]);
        }
    }
    json += "]";
    FILE* f = std::fopen(AudioTest_TempPath("cases.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(json.data(), 1, json.size(), f);
    std::fclose(f);
    std::string dir = AudioTest_TempPath("cases.json");
    dir.resize(dir.size() - std::string("/cases.json").size());
    EXPECT_EQ(AudioTest_Run(py + " " + KN_SOURCE_DIR + "/tests/audio/effects_model.py " + dir), 0);
}

TEST(AudioEffects, ReverbImpulseClosedForm) {
    auto r = Make<Reverb1Effect>(AUDIOFX_REVERB1, {0, 1, 0, 1});
    std::vector<float> v(size_t(48000) * 2, 0.0f);
    v[0] = v[1] = 1.0f;
    Feed(*r, v, 2);
    for (int f = 0; f < 1116; f++) ASSERT_EQ(v[size_t(f) * 2], 0.0f) << f;
    for (int f = 0; f < 1139; f++) ASSERT_EQ(v[size_t(f) * 2 + 1], 0.0f) << f;
    // Through the comb (0.015 into the line) and four all-passes whose first
    // echo passes unscaled, the first nonzero output is 0.015 (less the
    // all-passes' direct -a path, which only carries later echoes).
    EXPECT_NEAR(std::fabs(v[1116 * 2]), 0.015f, 1e-6);
    // The tail at size 1 still rings after most of a second.
    float late = 0;
    for (int f = 40000; f < 48000; f++) late = std::max(late, std::fabs(v[size_t(f) * 2]));
    EXPECT_GT(late, 1e-4f);
    // Mix 0 outputs the input exactly.
    auto dry = Make<Reverb1Effect>(AUDIOFX_REVERB1, {0, 1, 0, 0});
    std::vector<float> in = Noise(2000, 2, 7), out = in;
    Feed(*dry, out, 2);
    EXPECT_EQ(in, out);
}

TEST(AudioEffects, EqRunsItsBandsAsACascade) {
    auto eq = Make<EQEffect>(AUDIOFX_EQ, {0});
    std::vector<float> in = Noise(4000, 2, 3), direct = in, viaEq = in;
    Feed(*eq, viaEq, 2);
    EXPECT_EQ(viaEq, in);  // no bands: unchanged
    auto b1 = Make<BiquadEffect>(AUDIOFX_LOSHELF, {0, 200, 1, 4}), b2 = Make<BiquadEffect>(AUDIOFX_PEAKEQ, {0, 1000, 2, 0.25});
    auto c1 = Make<BiquadEffect>(AUDIOFX_LOSHELF, {0, 200, 1, 4}), c2 = Make<BiquadEffect>(AUDIOFX_PEAKEQ, {0, 1000, 2, 0.25});
    eq->SetBand(1, b1);
    eq->SetBand(4, b2);
    Feed(*eq, viaEq, 2);
    Feed(*c1, direct, 2);
    Feed(*c2, direct, 2);
    EXPECT_EQ(viaEq, direct);
    // Bypassed, the output is the input although the bands ran; a band that
    // no longer exists is skipped.
    eq->SetParam(0, 1);
    std::vector<float> again = in;
    Feed(*eq, again, 2);
    EXPECT_EQ(again, in);
    eq->SetParam(0, 0);
    b2.reset();
    std::vector<float> one = in;
    Feed(*eq, one, 2);
    EXPECT_NE(one, in);
    // Six channels: the filter keeps six histories.
    auto six = Make<BiquadEffect>(AUDIOFX_LPF2, {0, 500, 1});
    std::vector<float> s6 = Noise(512, 6, 9);
    six->Process(s6.data(), 6, 512);
    auto mono = Make<BiquadEffect>(AUDIOFX_LPF2, {0, 500, 1});
    std::vector<float> ch5;
    std::vector<float> src = Noise(512, 6, 9);
    for (int f = 0; f < 512; f++) ch5.push_back(src[size_t(f) * 6 + 5]);
    mono->Process(ch5.data(), 1, 512);
    for (int f = 0; f < 512; f++) ASSERT_EQ(s6[size_t(f) * 6 + 5], ch5[size_t(f)]);
}

}  // namespace
