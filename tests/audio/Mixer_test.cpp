// The mixer's numbers: gains by distance and direction, steps, loops, start
// delay, ramps, clipping, queues and their end reports.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AudioTestUtil.h"
#include "audio/Audio_VoiceTracker.h"

namespace {

using Mixer = AudioApiFixture;

// Runs only the gain and pitch calculation for a source, without mixing, so placement can be
// checked apart from sample data. The source's own gain is passed in as it stands, with no fade
// applied.
SourceParams Params(CAudioContext* ctx, ALCdevice_struct* dev, CALSource* s) {
    SourceParams p;
    Mixer_CalcSourceParams(s, ctx, dev, &p, s->gain);
    return p;
}

// The 512 rows cover the full circle around the listener: row 0 is ahead, 128 right, 256 behind
// and 384 left, with the left gain in column 0 and the right in column 1. The squares of each row
// add up to 1, so loudness stays even as a sound moves round.
TEST_F(Mixer, PanningTableRows) {
    EXPECT_NEAR(dev->panTable[0][0], 0.70710678f, 1e-6);
    EXPECT_NEAR(dev->panTable[0][1], 0.70710678f, 1e-6);
    EXPECT_NEAR(dev->panTable[128][1], 1.0f, 1e-6);
    EXPECT_NEAR(dev->panTable[128][0], 0.0f, 1e-6);
    EXPECT_NEAR(dev->panTable[256][0], 0.70710678f, 1e-5);
    EXPECT_NEAR(dev->panTable[384][0], 1.0f, 1e-6);
    EXPECT_NEAR(dev->panTable[384][1], 0.0f, 1e-6);
    for (int i = 0; i < 512; i++)
        ASSERT_NEAR(dev->panTable[i][0] * dev->panTable[i][0] + dev->panTable[i][1] * dev->panTable[i][1], 1.0f, 1e-5) << i;
}

TEST_F(Mixer, GainsByPlacement) {
    // The expected gains are the distance gain times the table row. At distance 10 that is 1/10 of
    // 0.7071 on both sides; 5 to the right is 1/5, all of it on the right. At the listener the
    // distance is 0, which must give the front row at full gain and no division by zero.
    struct Case {
        const char* what;
        float x, y, z;
        bool direct;
        float left, right;
    } cases[] = {
        // Default listener looks down -z.
        {"ahead at distance 10", 0, 0, -10, false, 0.0707107f, 0.0707107f},
        {"5 to the right", 5, 0, 0, false, 0.0f, 0.2f},
        {"at the listener", 0, 0, 0, false, 0.7071068f, 0.7071068f},
        // Direct: no panning, both sides get the gain (the distance still
        // counts; these sources use no distance model).
        {"direct, far left", -50, 0, 0, true, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        ALuint id = MakeSource();
        alSource3f(id, AL_POSITION, c.x, c.y, c.z);
        alSourcei(id, ZQAL_DIRECT, c.direct);
        if (c.direct) alSourcei(id, AL_DISTANCE_MODEL, AL_NONE);
        SourceParams p = Params(ctx, dev, Src(id));
        EXPECT_NEAR(p.gains[0], c.left, 1e-5) << c.what;
        EXPECT_NEAR(p.gains[1], c.right, 1e-5) << c.what;
        EXPECT_FLOAT_EQ(p.pitchFactor, 1.0f) << c.what;
    }
}

TEST_F(Mixer, DopplerFactorZeroKeepsThePitch) {
    ALuint id = MakeSource();
    alSource3f(id, AL_POSITION, 0, 0, -10);
    alSource3f(id, AL_VELOCITY, 0, 0, 100);  // towards the listener
    // Shows first that the movement does raise the pitch. Otherwise the factor of 1 below would
    // prove nothing.
    EXPECT_GT(Params(ctx, dev, Src(id)).pitchFactor, 1.0f);
    alSourcef(id, AL_DOPPLER_FACTOR, 0.0f);
    EXPECT_FLOAT_EQ(Params(ctx, dev, Src(id)).pitchFactor, 1.0f);
}

// Positions are kept as whole frames plus a fraction in 1/16384 frame. The step is 44100 / 48000 *
// 16384 = 15052.8, cut to 15052. After 800 frames that makes 12041600, which is 734 whole frames
// and a remainder of 15744.
TEST_F(Mixer, StepAndFractionAfterOneBlock) {
    std::vector<int16_t> z(44100);
    ALuint b = MakeBuffer(AL_FORMAT_MONO16, z.data(), z.size() * 2, 44100);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    alSourcePlay(s);
    Src(s)->pitchScale = 1.0f;
    EXPECT_EQ(Mixer_KernelStep(Src(s), AL_FindBufferLocked(ctx, b), dev), 15052);
    MixFloat(800);
    // Mixing and moving on are separate: MixFloat produces the block, and Mixer_AdvanceSources
    // then moves the play positions by the same number of frames. The tests here pass the same
    // count to both.
    Mixer_AdvanceSources(dev, 800);
    EXPECT_EQ(Src(s)->playPosition, 734u);
    EXPECT_EQ(Src(s)->playFraction, 15744u);
}

TEST_F(Mixer, LoopWrapsBackIntoTheLoop) {
    std::vector<int16_t> z(1000);
    ALuint b = MakeBuffer(AL_FORMAT_MONO16, z.data(), z.size() * 2, 48000);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    alSourcei(s, AL_LOOPING, 1);
    CALBuffer* B = AL_FindBufferLocked(ctx, b);
    // The loop points are written straight into the buffer, before the source starts. The end is
    // exclusive, so the loop is 100 frames long.
    B->loopStart = 100;
    B->loopEnd = 200;
    alSourcePlay(s);
    MixFloat(20);
    // Twenty frames from 190 lead to 210, which is 10 past the loop's end. The position goes back
    // by the loop's length to 110 and keeps the overshoot; a jump to the start would give 100 and
    // make the loop drift.
    Src(s)->playPosition = 190;
    Src(s)->playFraction = 0;
    Mixer_AdvanceSources(dev, 20);
    EXPECT_EQ(Src(s)->playPosition, 110u);
}

TEST_F(Mixer, HugePitchStepsDoNotWrap) {
    // 256 x pitch on a 192 kHz buffer mixed at 8 kHz: the step no longer
    // fits 32 bits; the source must run out, not wrap to an early frame.
    std::vector<int16_t> z(1 << 20);
    ALuint b = MakeBuffer(AL_FORMAT_MONO16, z.data(), z.size() * 2, 192000);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    alSourcef(s, AL_PITCH, 256.0f);
    alSourcei(s, ZQAL_DIRECT, 1);
    alSourcePlay(s);
    // Each output frame now takes 192000 / 8000 * 256 = 6144 source frames, so the 1048576 frames
    // are used up after about 171 of the 2000 mixed. In 1/16384 frame units the whole block is
    // about 2 * 10^11, far beyond 32 bits.
    dev->frequency = 8000;
    MixFloat(2000);
    Mixer_AdvanceSources(dev, 2000);
    // Put back before the check.
    dev->frequency = 48000;
    EXPECT_EQ(Src(s)->state, AL_STOPPED);
}

TEST_F(Mixer, StartDelayPlacesTheFirstSample) {
    std::vector<int16_t> ones(48000, 16384);
    ALuint b = MakeBuffer(AL_FORMAT_MONO16, ones.data(), ones.size() * 2, 48000);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    alSourcei(s, ZQAL_DIRECT, 1);
    const int64_t T = 1000000000;
    g_MixerLastMixTime.store(T);
    // The stamp lies 5 ms, given in nanoseconds, after the last mix time; at 48 kHz that is 240
    // frames. It has to be set before alSourcePlay, which is the call that uses it.
    AL_SetPlayStamp(T + 5000000);
    alSourcePlay(s);
    auto out = MixFloat(800);
    // The output is interleaved stereo, so 2 * 239 is the left sample of the last silent frame and
    // 2 * 240 the first that sounds. 16384 of 32768 gives 0.5.
    EXPECT_EQ(out[2 * 239], 0.0f);
    EXPECT_NEAR(out[2 * 240], 0.5f, 1e-6);
    Mixer_AdvanceSources(dev, 800);
    // Only the frames that sounded count: 800 - 240 = 560.
    EXPECT_EQ(Src(s)->playPosition, 560u);
    // The stamp is not part of the source, so it is cleared here to keep it from delaying later
    // starts.
    AL_SetPlayStamp(0);
}

TEST_F(Mixer, GainChangeFadesAcrossTheNextBlock) {
    std::vector<int16_t> ones(48000, 16384);
    ALuint b = MakeBuffer(AL_FORMAT_MONO16, ones.data(), ones.size() * 2, 48000);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    alSourcei(s, ZQAL_DIRECT, 1);
    alSourcePlay(s);
    auto first = MixFloat(800);
    Mixer_AdvanceSources(dev, 800);
    // The first block after a start is at full gain from its first frame; there is no fade in.
    EXPECT_NEAR(first[0], 0.5f, 1e-6);
    alSourcef(s, AL_GAIN, 0.0f);
    // The mixer goes from the previous block's gain to the new one over the whole block, so frame
    // 400 is at half, 0.25. The block after it must be exactly silent, with no rest of the ramp.
    auto fade = MixFloat(800);
    for (int k = 0; k < 800; k++) ASSERT_NEAR(fade[2 * k], 0.5f * (1.0f - k / 800.0f), 1e-4) << k;
    Mixer_AdvanceSources(dev, 800);
    auto after = MixFloat(800);
    for (float f : after) ASSERT_EQ(f, 0.0f);
}

// A timed fade advances by the frames mixed, whatever the block sizes: a
// 0.8 → 0 fade over 50 ms (2400 frames at 48 kHz) mixed in uneven blocks
// lies on one line and then stays silent; a fade asked mid-way starts from
// where the last one got to.
TEST_F(Mixer, FadeFollowsTheMixedFramesAcrossUnevenBlocks) {
    std::vector<int16_t> ones(48000, 16384);
    ALuint b = MakeBuffer(AL_FORMAT_MONO16, ones.data(), ones.size() * 2, 48000);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    alSourcei(s, ZQAL_DIRECT, 1);
    // A fade over 0 ms takes effect at once, so the source already starts at 0.8.
    ZQAL_SourceFade(s, 0.8f, 0);
    alSourcePlay(s);
    MixFloat(100);
    Mixer_AdvanceSources(dev, 100);
    ZQAL_SourceFade(s, 0.0f, 50);
    std::vector<float> left;
    // The first five blocks add up to exactly 2400 frames, the length of the fade, and the last
    // 300 frames lie after it. The block of 5 and the one of 1000 would show a fade that advances
    // per block instead of per frame.
    for (int n : {37, 800, 5, 1000, 558, 300}) {
        const std::vector<float> block = MixFloat(n);
        Mixer_AdvanceSources(dev, n);
        for (int k = 0; k < n; k++) left.push_back(block[2 * size_t(k)]);
    }
    ASSERT_EQ(left.size(), 2700u);
    // Within a block the gain ramps from the fade at its start towards the
    // fade at its end, one step per frame: frame k of the fade is at
    // 0.8 (1 - k / 2400), with the blocks' last frames one step short.
    for (size_t k = 0; k < 2400; k++) ASSERT_NEAR(left[k], 0.5f * 0.8f * (1.0f - float(k) / 2400.0f), 2e-4) << k;
    // The buffer holds 48000 frames and far fewer have been played, so the silence comes from the
    // fade and not from the source running out.
    for (size_t k = 2400; k < left.size(); k++) ASSERT_EQ(left[k], 0.0f) << k;

    // Fading back up to 1 over 10 ms, then halfway through turned down to
    // 0.5 over 10 ms: the second fade starts at the first one's value.
    ZQAL_SourceFade(s, 1.0f, 10);
    // 10 ms are 480 frames, so after 240 the fade is halfway, at 0.5. With the sample value 0.5
    // that gives about 0.25.
    const std::vector<float> up = MixFloat(240);
    Mixer_AdvanceSources(dev, 240);
    EXPECT_NEAR(up[2 * 239], 0.5f * 0.5f, 2e-3);
    // The new fade starts at the 0.5 reached so far and also ends there, so the output stays
    // level. Starting from the old target of 1 would give 0.5 in the first frame instead of 0.25.
    ZQAL_SourceFade(s, 0.5f, 10);
    const std::vector<float> down = MixFloat(480);
    EXPECT_NEAR(down[0], 0.5f * 0.5f, 2e-3);
    EXPECT_NEAR(down[2 * 479], 0.5f * 0.5f, 2e-3);  // 0.5 all along
    // A reused source id starts without the fade of its last owner.
    alDeleteSources(1, &s);
    // The test relies on the freed id being handed out again at once; otherwise it would be
    // looking at a source that never had a fade.
    EXPECT_EQ(MakeSource(), s);
    EXPECT_EQ(Src(s)->fade, 1.0f);
    EXPECT_EQ(Src(s)->fadeLeft, 0);
}

TEST_F(Mixer, SixteenBitOutputClipsAndStereoKeepsSides) {
    // Left +1.0 and right -1.0 at gain 2: clipped to the 16-bit limits.
    std::vector<float> lr = {1.0f, -1.0f, 1.0f, -1.0f};
    ALuint b = MakeBuffer(AL_FORMAT_STEREO_FLOAT32, lr.data(), lr.size() * 4, 48000);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    alSourcei(s, ZQAL_DIRECT, 1);
    alSourcef(s, AL_GAIN, 2.0f);
    // The source's own gain is capped at 1 here, so the doubling comes from the listener gain set
    // on the next line. Samples of +2.0 and -2.0 then have to clip at the two unequal ends of the
    // 16-bit range.
    alSourcef(s, AL_MAX_GAIN, 1.0f);
    ctx->listenerGain = 2.0f;
    alSourcePlay(s);
    int16_t out[4] = {};
    Mixer_MixBlock(dev, out, 1);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
}

// Two queued buffers of 100 frames each run out inside one block of 800. The mixer stops the
// source, and the tracker has to report the voice as ended by itself, once.
TEST_F(Mixer, QueueRunsOutAndReportsOnce) {
    static const int16_t z[100] = {};
    ALuint b1 = MakeBuffer(AL_FORMAT_MONO16, z, sizeof z, 48000);
    ALuint b2 = MakeBuffer(AL_FORMAT_MONO16, z, sizeof z, 48000);
    ALuint s = MakeSource();
    const ALuint q[2] = {b1, b2};
    alSourceQueueBuffers(s, 2, q);
    alSourcePlay(s);
    CAudioVoiceTracker& t = CAudioVoiceTracker::Get();
    // Drops reports left over from other tests, since the tracker is shared by the whole process.
    t.TakeEnded();
    // The tracker knows voices by slot and the mixer knows sources by name. This table puts the
    // source s into slot s - 1, the slot then passed to VoiceStarted and VoiceStopped.
    std::vector<uint32_t> names(s, 0);
    names[s - 1] = s;
    t.SetSourceNames(names.data(), int(names.size()));
    t.VoiceStarted(int(s - 1), 400123, 7);
    MixFloat(800);
    Mixer_AdvanceSources(dev, 800);
    // A source that runs out goes back to position 0, with both buffers counted as processed.
    EXPECT_EQ(Src(s)->state, AL_STOPPED);
    EXPECT_EQ(Src(s)->playPosition, 0u);
    EXPECT_EQ(Src(s)->processedCount, 2);
    // The voice has already ended by itself, so this stop must neither add a second report nor
    // turn wasStopped into 1.
    t.VoiceStopped(int(s - 1));  // a later stop adds nothing
    t.Update();
    auto ended = t.TakeEnded();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].voiceId, 400123);
    EXPECT_EQ(ended[0].soundId, 7);
    EXPECT_EQ(ended[0].wasStopped, 0);
}

// A sample format the mixer cannot render must not hang its source: the position still moves, here
// by one frame per output frame as both rates are 48 kHz, so the source can reach its end.
TEST_F(Mixer, NoKernelForDoubleSamplesButPositionAdvances) {
    std::vector<double> d(48000);
    ALuint b = MakeBuffer(AL_FORMAT_MONO_DOUBLE_EXT, d.data(), d.size() * 8, 48000);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    alSourcePlay(s);
    MixFloat(800);
    Mixer_AdvanceSources(dev, 800);
    EXPECT_EQ(Src(s)->playPosition, 800u);
}

TEST_F(Mixer, SilentDeviceEndsA48000FrameSourceAfter30Blocks) {
    std::vector<int16_t> z(48000);
    ALuint b = MakeBuffer(AL_FORMAT_MONO16, z.data(), z.size() * 2, 48000);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    alSourcePlay(s);
    std::vector<int16_t> out(3200);
    // 29 blocks of 1600 are 46400 frames, which leaves 1600 to play. The thirtieth block uses up
    // exactly the last frame, and the source must stop then and not one block later.
    for (int i = 0; i < 29; i++) {
        Mixer_MixBlock(dev, out.data(), 1600);
        Mixer_AdvanceSources(dev, 1600);
        ASSERT_EQ(Src(s)->state, AL_PLAYING) << i;
    }
    Mixer_MixBlock(dev, out.data(), 1600);
    Mixer_AdvanceSources(dev, 1600);
    EXPECT_EQ(Src(s)->state, AL_STOPPED);
}

TEST(AudioBuffer, ResizeAndBounds) {
    AudioBuffer b;
    // A size of zero is raised to one channel and one frame, so the buffer is never empty, and the
    // new content is silent.
    b.Resize(0, 0);
    EXPECT_EQ(b.Channels(), 1);
    EXPECT_EQ(b.Frames(), 1);
    EXPECT_EQ(b.Get(0, 0), 0.0f);
    b.Resize(2, 4);
    b.Set(1, 3, 0.5f);
    EXPECT_EQ(b.Get(1, 3), 0.5f);
    // Channel 2 is out of range in a buffer of two channels; reading it gives 0 rather than
    // touching other memory.
    EXPECT_EQ(b.Get(2, 0), 0.0f);
    b.Free();
}

TEST(AudioBus, BusIdsEffectsAndGainStage) {
    // Bus ids come from a counter outside the manager. It has to be reset before the manager is
    // made, so that the main bus gets 0 and the next bus 1.
    AudioBus_ResetIds();
    CAudioBusManager m;
    EXPECT_EQ(m.MainBus()->GetId(), 0);
    const int id = m.CreateBus();
    EXPECT_EQ(id, 1);
    EXPECT_EQ(m.FindBus(0), m.MainBus());
    m.MainBus()->SetGain(0.5f);
    EXPECT_EQ(m.MainBus()->GetGain(), 0.5f);
    m.PrepareBuffers(1, 2, 4);
    // Two channels of four frames are 8 samples. Filled with 1.0, they come out of the mix as the
    // main bus gain itself, 0.5.
    for (int i = 0; i < 8; i++) m.MainBus()->Buffer().Data()[i] = 1.0f;
    m.Scratch().Resize(2, 4);
    m.MixBuses(m.Scratch().Data(), 2, 4);
    for (int i = 0; i < 8; i++) EXPECT_FLOAT_EQ(m.Scratch().Data()[i], 0.5f);
    // With bypass on, the gain of 0.5 is still set but no longer applied, so 1.0 passes through
    // unchanged. The buffers are prepared and filled again for this second mix.
    m.MainBus()->SetBypass(true);
    m.PrepareBuffers(1, 2, 4);
    for (int i = 0; i < 8; i++) m.MainBus()->Buffer().Data()[i] = 1.0f;
    m.Scratch().Resize(2, 4);
    m.MixBuses(m.Scratch().Data(), 2, 4);
    EXPECT_FLOAT_EQ(m.Scratch().Data()[0], 1.0f);
    m.DestroyBus(m.FindBus(1));
    EXPECT_EQ(m.FindBus(1), nullptr);
}

}  // namespace

namespace {

// Random direct sources of every sample format, pitch 0.5..2, loops, queues
// and gain changes between blocks, mixed by the runner and checked block for
// block against the numpy model in mixer_model.py.
TEST_F(Mixer, MatchesTheReferenceModel) {
    // The first Python with numpy (the system one has it from the package
    // list even when another python3 comes first on the PATH).
    std::string py;
    for (const char* cand : {"python3", "/usr/bin/python3"})
        if (py.empty() && AudioTest_Run(std::string(cand) + " -c 'import numpy' 2>/dev/null") == 0) py = cand;
    // Without numpy the test is skipped, except where CI is "true": there it fails, so the
    // comparison cannot drop out unnoticed.
    if (py.empty()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "python3-numpy missing";
        GTEST_SKIP() << "numpy missing";
    }
    // A fixed seed with an xorshift generator gives the same cases on every run, so a failure can
    // be repeated. Adding, removing or reordering a draw changes all the cases after it.
    uint64_t seed = 0x2545F4914F6CDD1Dull;
    auto rnd = [&]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    auto uni = [&](double lo, double hi) { return lo + (hi - lo) * double(rnd() % 1000000) / 1000000.0; };
    const ALenum formats[] = {AL_FORMAT_MONO8, AL_FORMAT_MONO16, AL_FORMAT_STEREO8, AL_FORMAT_STEREO16,
                              AL_FORMAT_MONO_FLOAT32, AL_FORMAT_STEREO_FLOAT32};
    const int rates[] = {22050, 32000, 44100, 48000};
    std::string json = "{\"dfreq\":48000,\"sources\":[";
    std::vector<ALuint> ids;
    const int kSources = 12;
    for (int i = 0; i < kSources; i++) {
        const ALenum fmt = formats[i % 6];
        const ALFormatInfo fi = AL_FormatInfo(fmt);
        const int rate = rates[rnd() % 4];
        // Sources 0 to 5 loop and 6 to 11 play from a queue. As the format goes by i % 6, each of
        // the six formats is tested once in both ways.
        const bool loop = (i / 6) % 2 == 0;
        const int nbufs = loop ? 1 : 1 + int(rnd() % 2);
        const float pitch = float(uni(0.5, 2.0));
        const float gain = float(uni(0.1, 1.0));
        ALuint s = MakeSource();
        ids.push_back(s);
        std::string bufs;
        std::vector<ALuint> bids;
        uint32_t frames0 = 0;
        for (int k = 0; k < nbufs; k++) {
            const uint32_t frames = 200 + uint32_t(rnd() % 2800);
            if (k == 0) frames0 = frames;
            std::vector<uint8_t> bytes(size_t(frames) * fi.channels * fi.bytes);
            // Float samples are drawn as numbers from -1 to 1, because random bytes could form NaN
            // or huge values. For the integer formats every byte pattern is a valid sample.
            if (fi.bytes == 4) {
                for (size_t j = 0; j < bytes.size(); j += 4) {
                    const float v = float(uni(-1.0, 1.0));
                    std::memcpy(&bytes[j], &v, 4);
                }
            } else {
                for (auto& byte : bytes) byte = uint8_t(rnd());
            }
            bids.push_back(MakeBuffer(fmt, bytes.data(), bytes.size(), rate));
            bufs += (k ? ",[" : "[");
            for (size_t j = 0; j < bytes.size(); j++) bufs += (j ? "," : "") + std::to_string(bytes[j]);
            bufs += "]";
        }
        uint32_t ls = 0, le = frames0;
        if (loop) {
            alSourcei(s, AL_BUFFER, ALint(bids[0]));
            alSourcei(s, AL_LOOPING, 1);
            // The loop starts in the first half of the buffer and is at least 50 frames long. With
            // the fewest frames, 200, the start is at most 99, which leaves 200 - 99 - 50 = 51, so
            // the modulo below never divides by zero and the end stays inside the buffer.
            ls = uint32_t(rnd() % (frames0 / 2));
            le = ls + 50 + uint32_t(rnd() % (frames0 - ls - 50));
            CALBuffer* B = AL_FindBufferLocked(ctx, bids[0]);
            B->loopStart = ls;
            B->loopEnd = le;
        } else {
            alSourceQueueBuffers(s, ALsizei(bids.size()), bids.data());
        }
        alSourcef(s, AL_PITCH, pitch);
        alSourcef(s, AL_GAIN, gain);
        alSourcei(s, ZQAL_DIRECT, 1);
        alSourcePlay(s);
        char head[256];
        // Nine significant digits are enough to read back the exact float, so the model works with
        // the same pitch and gain as the mixer.
        std::snprintf(head, sizeof head, "%s{\"fmt\":%d,\"freq\":%d,\"loop\":%d,\"ls\":%u,\"le\":%u,\"pitch\":%.9g,\"gain\":%.9g,\"queued\":%d,\"bufs\":[",
                      i ? "," : "", fmt, rate, loop ? 1 : 0, ls, le, double(pitch), double(gain), loop ? 0 : 1);
        json += head + bufs + "]}";
    }
    json += "],\"blocks\":[";
    for (int blk = 0; blk < 16; blk++) {
        const int frames = 256 + int(rnd() % 600);
        std::string gains;
        // The first block has no gain changes and so uses the starting gains. Later each source
        // has about one chance in three to change, and the change is noted with the block that
        // follows, the one in which the mixer fades to it.
        if (blk > 0)
            for (int i = 0; i < kSources; i++)
                if (rnd() % 3 == 0) {
                    const float g = float(uni(0.0, 1.0));
                    alSourcef(ids[size_t(i)], AL_GAIN, g);
                    char t[64];
                    std::snprintf(t, sizeof t, "%s[%d,%.9g]", gains.empty() ? "" : ",", i, double(g));
                    gains += t;
                }
        auto out = MixFloat(frames);
        // State and position are written after the advance, so they describe the end of the block,
        // while out holds the samples mixed within it.
        Mixer_AdvanceSources(dev, frames);
        json += std::string(blk ? "," : "") + "{\"frames\":" + std::to_string(frames) + ",\"gains\":[" + gains + "],\"out\":[";
        for (size_t j = 0; j < out.size(); j++) {
            char t[32];
            std::snprintf(t, sizeof t, "%s%.9g", j ? "," : "", double(out[j]));
            json += t;
        }
        json += "],\"playing\":[";
        std::string pos;
        for (int i = 0; i < kSources; i++) {
            json += std::string(i ? "," : "") + (Src(ids[size_t(i)])->state == AL_PLAYING ? "1" : "0");
            pos += std::string(i ? "," : "") + std::to_string(Src(ids[size_t(i)])->playPosition);
        }
        json += "],\"pos\":[" + pos + "]}";
    }
    json += "]}";
    const std::string path = AudioTest_TempPath("mixer-dump.json");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(json.data(), 1, json.size(), f);
    // The file has to be closed before the script starts, or part of the text could still sit in
    // the stream's buffer.
    std::fclose(f);
    // The script reports through its exit code; anything but 0 fails the test.
    EXPECT_EQ(AudioTest_Run(py + " " + KN_SOURCE_DIR + "/tests/audio/mixer_model.py " + path), 0);
}

}  // namespace
