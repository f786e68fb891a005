// The audio API: ids and their reuse, argument checks and error codes,
// offsets, queues, loop points and the WAV reader.
#include <cmath>
#include <cstring>

#include "AudioTestUtil.h"

namespace {

using AlApi = AudioApiFixture;

// Buffer ids count on past a deleted one: with 1 and 2 made and 1 deleted, the next is 3. Source
// ids are handed out again in reverse order of deletion, so deleting 2 and then 3 gives back 3 and
// then 2.
TEST_F(AlApi, BufferIdsAreNeverReusedSourceIdsComeBackLastDeletedFirst) {
    ALuint b[2];
    alGenBuffers(2, b);
    EXPECT_EQ(b[0], 1u);
    EXPECT_EQ(b[1], 2u);
    alDeleteBuffers(1, &b[0]);
    ALuint b3;
    alGenBuffers(1, &b3);
    EXPECT_EQ(b3, 3u);

    ALuint s[3];
    alGenSources(3, s);
    EXPECT_EQ(s[0], 1u);
    EXPECT_EQ(s[2], 3u);
    // These gains and the paused state are marks: they show later whether a reused source was
    // reset.
    alSourcef(2, AL_GAIN, 0.25f);
    alSourcef(3, AL_GAIN, 0.5f);
    alSourcePause(3);
    const ALuint del[2] = {2, 3};
    // Two calls rather than one, so that the order of deletion is fixed by the test.
    alDeleteSources(1, &del[0]);
    alDeleteSources(1, &del[1]);
    ALuint again[2];
    alGenSources(2, again);
    EXPECT_EQ(again[0], 3u);
    EXPECT_EQ(again[1], 2u);
    // Taken back exactly as they were.
    EXPECT_EQ(Src(3)->gain, 0.5f);
    EXPECT_EQ(Src(3)->state, AL_PAUSED);
    EXPECT_EQ(Src(2)->gain, 0.25f);
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
}

TEST_F(AlApi, BufferDataChecks) {
    static const uint8_t bytes[16] = {};
    ALuint b;
    alGenBuffers(1, &b);
    // Each row is one alBufferData call and the error it must leave. A stereo 16-bit frame takes 4
    // bytes, so 6 bytes is refused as a broken frame while 16 bytes makes 4 frames. No row may ask
    // for more than the 16 bytes the array holds.
    struct Case {
        ALuint id;
        ALenum format;
        int size;
        ALenum error;
    } cases[] = {
        {b, AL_FORMAT_STEREO16, 6, AL_INVALID_VALUE},
        {b, 0x1204, 8, AL_INVALID_ENUM},
        {b, AL_FORMAT_MONO16, 0, AL_INVALID_VALUE},
        {0, AL_FORMAT_MONO16, 8, AL_INVALID_VALUE},
        {99, AL_FORMAT_MONO16, 8, AL_INVALID_VALUE},
        {b, AL_FORMAT_STEREO16, 16, AL_NO_ERROR},
    };
    for (const Case& c : cases) {
        alBufferData(c.id, c.format, bytes, c.size, 44100);
        // alGetError also clears the error, so a row doesn't see the one before it.
        EXPECT_EQ(alGetError(), c.error) << std::hex << c.format << " size " << c.size;
    }
    // The queries see what the last row stored, the one accepted call of the table.
    ALint v = 0;
    alGetBufferi(b, AL_CHANNELS, &v);
    EXPECT_EQ(v, 2);
    alGetBufferi(b, AL_BITS, &v);
    EXPECT_EQ(v, 16);
    alGetBufferi(b, AL_SIZE, &v);
    EXPECT_EQ(v, 16);
    // An unknown id is AL_INVALID_NAME here, though alBufferData reported AL_INVALID_VALUE for id
    // 99.
    alGetBufferi(77, AL_SIZE, &v);
    EXPECT_EQ(alGetError(), AL_INVALID_NAME);
    alGetBufferi(b, AL_SIZE, nullptr);
    EXPECT_EQ(alGetError(), AL_INVALID_VALUE);
}

TEST_F(AlApi, SourceParameterChecks) {
    ALuint s = MakeSource();
    // Zero is raised to the smallest pitch, 0.001, while a negative pitch is an error.
    alSourcef(s, AL_PITCH, 0.0f);
    EXPECT_FLOAT_EQ(Src(s)->pitch, 0.001f);
    // Set first so that the refused -1 can be seen to leave the old value in place.
    alSourcef(s, AL_PITCH, 2.0f);
    alSourcef(s, AL_PITCH, -1.0f);
    EXPECT_EQ(alGetError(), AL_INVALID_VALUE);
    EXPECT_EQ(Src(s)->pitch, 2.0f);
    // NaN is refused as well, and the gain stays at the 1.0 the source started with.
    alSourcef(s, AL_GAIN, NAN);
    EXPECT_EQ(alGetError(), AL_INVALID_VALUE);
    EXPECT_EQ(Src(s)->gain, 1.0f);
    alSourcef(s, 0x7777, 1.0f);
    EXPECT_EQ(alGetError(), AL_INVALID_ENUM);
    alSourcef(999, 0x7777, 1.0f);  // unmatched: silent
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
    // AL_LOOPING is a strict flag: values on both sides of 0 and 1 are refused.
    alSourcei(s, AL_LOOPING, 2);
    EXPECT_EQ(alGetError(), AL_INVALID_VALUE);
    alSourcei(s, AL_LOOPING, -1);
    EXPECT_EQ(alGetError(), AL_INVALID_VALUE);
    // This model is the upper end of the accepted range; one above it is an error.
    alDistanceModel(ZQAL_EXPONENT_DISTANCE_FADED);
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
    alDistanceModel(ZQAL_EXPONENT_DISTANCE_FADED + 1);
    EXPECT_EQ(alGetError(), AL_INVALID_VALUE);
    ALint v;
    // Reading from an unknown source reports an error, unlike the silent write above.
    alGetSourcei(12345, AL_SOURCE_STATE, &v);
    EXPECT_EQ(alGetError(), AL_INVALID_NAME);
}

TEST_F(AlApi, OffsetsBufferSwitchAndQueries) {
    std::vector<int16_t> samples(100000, 0);
    // 100000 frames at 44100 Hz last about 2.27 seconds, so an offset of 2.5 seconds lies past the
    // end.
    ALuint b = MakeBuffer(AL_FORMAT_MONO16, samples.data(), samples.size() * 2, 44100);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    alSourcef(s, AL_SEC_OFFSET, 2.5f);  // 110250 frames: clamped
    EXPECT_EQ(Src(s)->playPosition, 100000u);
    alSourcef(s, AL_SEC_OFFSET, 1e30f);  // far past the end: clamped too
    EXPECT_EQ(Src(s)->playPosition, 100000u);
    // Starts at -1 so that the 0 expected below must have been written by the query.
    ALint v = -1;
    alGetSourcei(s, AL_SAMPLE_OFFSET, &v);
    EXPECT_EQ(v, 0);  // not playing
    alGetSourcei(s, AL_BUFFER, &v);
    EXPECT_EQ(v, 1);
    // Played from the end: no samples, stopped by the next update.
    alSourcePlay(s);
    auto out = MixFloat(800);
    for (float f : out) ASSERT_EQ(f, 0.0f);
    Mixer_AdvanceSources(dev, 800);
    EXPECT_EQ(Src(s)->state, AL_STOPPED);
    alSourcePlay(s);
    // Detaching the buffer is refused while the source plays; it has to be stopped first.
    alSourcei(s, AL_BUFFER, 0);
    EXPECT_EQ(alGetError(), AL_INVALID_VALUE);
    alSourceStop(s);
    // A non-zero offset, so that the 0 at the end proves that attaching a buffer rewinds the
    // source.
    alSourcef(s, AL_SAMPLE_OFFSET, 10);
    alSourcei(s, AL_BUFFER, ALint(b));
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
    EXPECT_EQ(Src(s)->playPosition, 0u);
}

TEST_F(AlApi, UnqueueNeedsProcessedBuffers) {
    static const int16_t z[64] = {};
    ALuint b1 = MakeBuffer(AL_FORMAT_MONO16, z, sizeof z, 48000);
    ALuint b2 = MakeBuffer(AL_FORMAT_MONO16, z, sizeof z, 48000);
    ALuint s = MakeSource();
    const ALuint q[2] = {b1, b2};
    alSourceQueueBuffers(s, 2, q);
    EXPECT_EQ(Src(s)->currentBuffer->id, b1);
    // Set by hand in place of mixing until the first buffer is used up.
    Src(s)->processedCount = 1;
    ALuint out[2] = {};
    // Two are asked for and one is processed: the request fails as a whole and both stay queued.
    alSourceUnqueueBuffers(s, 2, out);
    EXPECT_EQ(alGetError(), AL_INVALID_VALUE);
    EXPECT_EQ(Src(s)->queuedCount, 2);
    alSourceUnqueueBuffers(s, 1, out);
    EXPECT_EQ(out[0], b1);
    EXPECT_EQ(Src(s)->queuedCount, 1);
}

TEST_F(AlApi, LoopPointsStayInsideTheBuffer) {
    std::vector<int16_t> z(1000);
    // 1000 frames at 1000 Hz make a frame a millisecond, so 0.2 seconds is frame 200.
    ALuint b = MakeBuffer(AL_FORMAT_MONO16, z.data(), z.size() * 2, 1000);
    ALuint s = MakeSource();
    alSourcei(s, AL_BUFFER, ALint(b));
    // The points are set through the source but kept on its buffer. Each call below is limited by
    // the values the earlier ones left, so their order matters.
    CALBuffer* B = AL_FindBufferLocked(ctx, b);
    ZQAL_SourceLoopPoint(s, ZQAL_LOOP_START, 0.2);
    EXPECT_EQ(B->loopStart, 200u);
    ZQAL_SourceLoopPoint(s, ZQAL_LOOP_END, 0.1);  // before the start: just after it
    EXPECT_EQ(B->loopEnd, 201u);
    ZQAL_SourceLoopPoint(s, ZQAL_LOOP_END, 50.0);
    EXPECT_EQ(B->loopEnd, 1000u);
    ZQAL_SourceLoopPoint(s, ZQAL_LOOP_START, -1.0);  // negative: the latest start
    EXPECT_EQ(B->loopStart, 999u);
    // The start is at 999 by now, so an end of 0 is raised to the frame after it, 1000.
    ZQAL_SourceLoopPoint(s, ZQAL_LOOP_END, 0.0);
    EXPECT_EQ(B->loopEnd, 1000u);
    ZQAL_SourceLoopPoint(s, ZQAL_LOOP_START, 1e300);  // saturates, no overflow
    EXPECT_EQ(B->loopStart, 999u);
}

TEST_F(AlApi, DeviceStrings) {
    EXPECT_STREQ(alcGetString(dev, ALC_DEVICE_SPECIFIER), "ZQOpenAL Device");
    EXPECT_EQ(alcGetString(nullptr, ALC_DEVICE_SPECIFIER), nullptr);
}

// ---- WAV images built in memory ----

std::vector<uint8_t> Wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t dataBytes,
                         bool listFirst = false, uint32_t fmtSize = 16) {
    std::vector<uint8_t> w;
    // Numbers are appended in the host's byte order, which matches WAV on a little-endian machine.
    auto put = [&](const void* p, size_t n) { w.insert(w.end(), (const uint8_t*)p, (const uint8_t*)p + n); };
    auto u32 = [&](uint32_t v) { put(&v, 4); };
    auto u16 = [&](uint16_t v) { put(&v, 2); };
    put("RIFF", 4);
    // The RIFF size stays 0; the accepted images below show that the reader doesn't depend on it.
    u32(0);
    put("WAVE", 4);
    // RIFF chunks start on even offsets and the size field leaves the pad byte out. A reader that
    // skips just the 5 bytes looks for "fmt " one byte early.
    if (listFirst) {
        put("LIST", 4);
        u32(5);
        put("INFOx", 5);
        w.push_back(0);  // pad byte
    }
    put("fmt ", 4);
    u32(fmtSize);
    u16(tag);
    u16(channels);
    u32(rate);
    u32(rate * channels * bits / 8);
    u16(uint16_t(channels * bits / 8));
    u16(bits);
    // A size of 18 adds two zero bytes. A size of 14 adds none, and the 16 bytes above are still
    // written, so the header then claims less than follows it.
    for (uint32_t i = 16; i < fmtSize; i++) w.push_back(0);
    put("data", 4);
    u32(dataBytes);
    for (uint32_t i = 0; i < dataBytes; i++) w.push_back(uint8_t(i));
    return w;
}

TEST_F(AlApi, WavReaderAcceptsPcmAndRefusesTheRest) {
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        bool ok;
        ALenum format;
    } cases[] = {
        {"mono 8", Wav(1, 1, 22050, 8, 100), true, AL_FORMAT_MONO8},
        {"mono 16", Wav(1, 1, 44100, 16, 100), true, AL_FORMAT_MONO16},
        {"stereo 8", Wav(1, 2, 44100, 8, 100), true, AL_FORMAT_STEREO8},
        {"stereo 16", Wav(1, 2, 48000, 16, 100), true, AL_FORMAT_STEREO16},
        {"odd LIST first", Wav(1, 1, 44100, 16, 64, true), true, AL_FORMAT_MONO16},
        {"long fmt", Wav(1, 1, 44100, 16, 64, false, 18), true, AL_FORMAT_MONO16},
        {"float", Wav(3, 1, 44100, 32, 64), false, 0},
        {"24-bit", Wav(1, 1, 44100, 24, 66), false, 0},
        {"short fmt", Wav(1, 1, 44100, 16, 64, false, 14), false, 0},
        {"odd 16-bit data", Wav(1, 1, 44100, 16, 63), false, 0},
    };
    for (Case& c : cases) {
        const ALuint id = ZQAL_CreateBufferFromWAV(c.image.data(), c.image.size());
        EXPECT_EQ(id != 0, c.ok) << c.what;
        if (id) {
            EXPECT_EQ(AL_FindBufferLocked(ctx, id)->format, c.format) << c.what;
        }
        // Drops the error a refused image may have left, before the next row.
        alGetError();
    }
    // Truncated anywhere: refused, nothing read past the end.
    std::vector<uint8_t> good = Wav(1, 2, 44100, 16, 100);
    // The whole image is 44 + 100 = 144 bytes, so lengths 0 to 143 are tried.
    for (size_t n = 0; n < good.size(); n++) {
        // A vector of its own, so that a read past the cut can't find the rest of the good image
        // there.
        std::vector<uint8_t> cut(good.begin(), good.begin() + n);
        EXPECT_EQ(ZQAL_CreateBufferFromWAV(cut.data(), cut.size()), 0u) << n;
        alGetError();
    }
    // "data" before "fmt ".
    std::vector<uint8_t> swapped = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 2, 0, 0, 0, 1, 2};
    EXPECT_EQ(ZQAL_CreateBufferFromWAV(swapped.data(), swapped.size()), 0u);
}

}  // namespace
