// The sound engine on the silent device: start-up, channel counts, voice
// allocation and stealing, the fade stop, ended voices, sound records and
// the chunk readers; gain ramps read across threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "../common/CaptureConsole.h"
#include "AudioTestUtil.h"
#include "audio/Audio_Common.h"
#include "audio/Audio_DebugView.h"
#include "audio/Audio_Engine.h"
#include "audio/Audio_Interface.h"
#include "audio/Audio_SyncGroup.h"
#include "audio/Audio_VoiceTracker.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace engine_test {

namespace {

// A SOND-style AUDO entry of n frames of a square wave.
std::vector<uint8_t> WavEntry(uint32_t frames, uint32_t rate = 48000) { return AudioTest_WavEntry(frames, rate, true); }

// Each test gets a freshly started engine and the process-wide voice tracker emptied. Sound bytes
// live in the fixture, which is destroyed only after TearDown has shut the engine down, so
// attached pointers stay valid for as long as the engine runs.
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        OpenAL_SetLibraryNames("", "");  // the silent device, whatever is installed
        Audio_Init();
        // The tracker is a singleton that outlives one engine run. Draining it here keeps voices
        // ended by an earlier test out of the counts made below.
        CAudioVoiceTracker::Get().TakeEnded();
    }
    void TearDown() override {
        // The engine goes down before the library names are put back, so the names change only
        // while nothing runs. They are process-wide, and later tests would otherwise inherit the
        // ones set here.
        Audio_Shutdown();
        OpenAL_SetLibraryNames("libopenal.so", "libopenal.so.1");
    }
    // Builds the wave data, registers a sound that names it by its index in data, hands the engine
    // the bytes under group 0 and that same index, then prepares the sound. The index ties record
    // and bytes together, so the entry must be pushed before the record is made.
    int AddWavSound(const char* name, uint32_t frames) {
        data.push_back(WavEntry(frames));
        SoundEntry e{name, nullptr, 0, 1.0f, 0, int32_t(data.size() - 1)};
        const int id = Audio_AddSound(e);
        // The pointer survives later calls: when data grows, the inner vectors are moved and their
        // heap blocks stay where they are. Changing or resizing an inner vector afterwards would
        // break this.
        Audio_AttachSoundData(0, int32_t(data.size() - 1), data.back().data());
        Audio_PrepareSoundData(Audio_GetSound(id), 0);
        return id;
    }
    // Returns what Audio_PlaySound returns: a voice id, or -1 when no voice could be had.
    // Parameters other than sound and priority keep their defaults.
    int Play(int sound, double priority = 1.0) {
        AudioPlaySoundParams p;
        p.sound = sound;
        p.priority = priority;
        return Audio_PlaySound(p);
    }
    std::vector<std::vector<uint8_t>> data;
};

TEST_F(Engine, ChannelCounts) {
    EXPECT_EQ(Audio_GetSourceCount(), 128);
    // Pairs of asked and made counts, applied one after another to the running engine. The result
    // is no plain round-up and does not grow steadily: 5 gives 6, 6 gives 8, 7 gives 10, and 8
    // gives 8 again.
    const int cases[][2] = {{1, 4}, {2, 4}, {5, 6}, {7, 10}, {8, 8}, {6, 8}};
    for (auto& c : cases) {
        Audio_SetChannelCount(c[0]);
        EXPECT_EQ(Audio_GetSourceCount(), c[1]) << c[0];
    }
    // The first argument is rounded up to a multiple of the second: 6 becomes 8, 10 becomes 12,
    // and 128 is a multiple already and stays. Rounding INT32_MAX up to a multiple of 4 would need
    // 2147483648, so the largest multiple that fits, 2147483644, is expected below.
    EXPECT_EQ(Audio_OggChannelCount(6, 4), 8);
    EXPECT_EQ(Audio_OggChannelCount(10, 4), 12);
    EXPECT_EQ(Audio_OggChannelCount(128, 4), 128);
    // A count near the int limit stays an int instead of overflowing.
    EXPECT_EQ(Audio_OggChannelCount(INT32_MAX, 4), INT32_MAX / 4 * 4);
}

// A count past the most the pool is built for (a wrapped or mistaken
// argument) makes that many and says so, on a running engine, where the
// pool is built at once, and before it runs, where the count waits for the
// start. The pool then plays as any other.
TEST_F(Engine, HugeChannelCountsAreHeldAtTheMost) {
    for (const int n : {1025, 1 << 20, INT32_MAX}) {
        // Going back to 8 first makes each pass a real change. Without it the second and third
        // pass would find the 1024 channels of the pass before and could succeed by doing nothing.
        Audio_SetChannelCount(8);
        kntest::CaptureConsole out;
        tagIConsole* saved = g_pConsole;
        // The capture starts after the reset to 8, so the text holds only the output of the one
        // call under test. The old console is put back before the checks, since out dies at the
        // end of the pass.
        g_pConsole = &out;
        Audio_SetChannelCount(n);
        g_pConsole = saved;
        EXPECT_EQ(Audio_GetSourceCount(), 1024) << n;
        EXPECT_EQ(out.text, "audio_channel_num: " + std::to_string(n) +
                                " channels asked for, 1024 made\nAudio setting channel count to 1024\n");
    }
    // Exactly 1024 is still in range. The engine must then start a voice from a pool of that size.
    Audio_SetChannelCount(1024);
    EXPECT_EQ(Audio_GetSourceCount(), 1024);
    const int v = Play(AddWavSound("tone.wav", 4800));
    EXPECT_GE(v, 0);
    EXPECT_TRUE(Audio_IsPlaying(v));
}

// A plain TEST without the fixture, so Audio_Init is not called here and the count is only held
// for a later start. The second call shows that a limited request does not stick: 8 is reported as
// asked.
TEST(EngineNotRunning, ChannelCountNearTheIntLimit) {
    Audio_SetChannelCount(INT32_MAX);
    EXPECT_EQ(Audio_GetSourceCount(), 1024);
    Audio_SetChannelCount(8);
    EXPECT_EQ(Audio_GetSourceCount(), 8);
}

TEST_F(Engine, SoundNamesAndRecords) {
    // The name is the file name cut at its last dot, so "a.b.wav" keeps "a.b" and a name without a
    // dot is kept whole.
    struct Case {
        const char* file;
        const char* name;
    } cases[] = {{"music.ogg", "music"}, {"a.b.wav", "a.b"}, {"plain", "plain"}};
    for (const Case& c : cases) {
        // No data is attached for index 99; the record must still be made, with the entry's volume
        // 0.5 as the starting value of its gain ramp.
        SoundEntry e{c.file, nullptr, 101, 0.5f, 0, 99};
        const int id = Audio_AddSound(e);
        EXPECT_STREQ(Audio_GetSoundName(id), c.name);
        EXPECT_FLOAT_EQ(Audio_GetSound(id)->gainRamp.Get(), 0.5f);
    }
    // 400001 leads to the same record as 1 although this test has played no voice. A negative id
    // and an id beyond the three added sounds give null, which callers must check for.
    EXPECT_EQ(Audio_GetSound(400001), Audio_GetSound(1));
    EXPECT_EQ(Audio_GetSound(-1), nullptr);
    EXPECT_EQ(Audio_GetSound(77), nullptr);
}

TEST_F(Engine, StealingTakesTheLowestStrictlyLowerPriority) {
    Audio_SetChannelCount(4);
    // 192000 frames last four seconds at 48 kHz, long enough that no voice should end by itself
    // and free a channel while the test runs.
    const int snd = AddWavSound("long.wav", 48000 * 4);
    int v[4];
    for (int i = 0; i < 4; i++) {
        v[i] = Play(snd, 1.0);
        ASSERT_GE(v[i], 400001);
    }
    EXPECT_EQ(Play(snd, 1.0), -1);  // equal priority is never stolen
    // All four voices have priority 1.0, so 2.0 beats each of them and the tie has to be settled:
    // the oldest, v[0], gives way and v[1] plays on.
    const int stolen = Play(snd, 2.0);
    ASSERT_GE(stolen, 400001);
    EXPECT_FALSE(Audio_IsPlaying(v[0]));
    EXPECT_TRUE(Audio_IsPlaying(v[1]));
    // A voice fading out goes first.
    Audio_StopSound(v[2]);
    // The voices left have priorities 1.0, 1.0 and 2.0, so 0.5 could not win a channel by
    // priority. It gets one only because v[2] is fading out, and v[3] must be left alone.
    const int next = Play(snd, 0.5);
    EXPECT_GE(next, 400001);
    EXPECT_TRUE(Audio_IsPlaying(v[3]));
}

// Follows one stop through the ticks. The voice counts as not playing at once, but its source runs
// on: the first tick brings the gain to zero while the source still plays, the second stops the
// source, and after the third the tracker holds the report.
TEST_F(Engine, FadeStopKeepsTheSourceSilentForTwoTicks) {
    const int snd = AddWavSound("long.wav", 48000 * 4);
    const int v = Play(snd);
    ASSERT_GE(v, 400001);
    // The engine is fresh, so the only voice sits in slot 0. Voice and source name are fetched
    // before the stop, while the slot surely belongs to v.
    CAudioVoice* voice = Audio_Voice(0);
    const ALuint src = Audio_SourceName(0);
    Audio_StopSound(v);
    EXPECT_FALSE(Audio_IsPlaying(v));
    ALint st = 0;
    ALfloat g = 1;
    Audio_Tick();
    alGetSourcei(src, AL_SOURCE_STATE, &st);
    // Still playing, but with a final gain of zero: the source gets time to fade to silence before
    // it is halted, where an immediate stop could click.
    EXPECT_EQ(st, AL_PLAYING);
    EXPECT_EQ(voice->GetFinalGain(), 0.0f);
    Audio_Tick();
    alGetSourcei(src, AL_SOURCE_STATE, &st);
    EXPECT_EQ(st, AL_STOPPED);
    (void)g;
    Audio_Tick();
    // One stop gives one report, carrying the voice's own id and marked as stopped, unlike the
    // report of a voice that ran to its end.
    auto ended = CAudioVoiceTracker::Get().TakeEnded();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].voiceId, v);
    EXPECT_EQ(ended[0].wasStopped, 1);
}

TEST_F(Engine, EachEndedVoiceReachesTheTrackerOnce) {
    const int snd = AddWavSound("short.wav", 2400);  // 50 ms
    std::vector<int> ids;
    for (int i = 0; i < 3; i++) ids.push_back(Play(snd));
    std::vector<AudioEndedVoice> got;
    // Waits for three reports, giving up after 100 passes of at least 10 ms each, so a lost report
    // fails the test instead of hanging it. TakeEnded hands over what has gathered since the last
    // call, so the parts are collected in got.
    for (int i = 0; i < 100 && got.size() < 3; i++) {
        usleep(10000);
        Audio_Tick();
        auto e = CAudioVoiceTracker::Get().TakeEnded();
        got.insert(got.end(), e.begin(), e.end());
    }
    // Five more ticks after the third report give a repeated one the chance to show up; the size
    // check below would then see more than 3.
    for (int i = 0; i < 5; i++) {
        usleep(10000);
        Audio_Tick();
        auto e = CAudioVoiceTracker::Get().TakeEnded();
        got.insert(got.end(), e.begin(), e.end());
    }
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].soundId, snd);
        EXPECT_EQ(got[i].wasStopped, 0);
    }
}

TEST_F(Engine, ChannelChangeReportsEveryStartedVoiceAsStopped) {
    const int snd = AddWavSound("long.wav", 48000 * 4);
    const int v = Play(snd);
    Audio_SetChannelCount(8);
    EXPECT_FALSE(Audio_IsPlaying(v));
    // The report is there without an Audio_Tick in between: changing the channel count itself ends
    // the started voices and files them as stopped.
    auto e = CAudioVoiceTracker::Get().TakeEnded();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].wasStopped, 1);
    // The new voice gets a higher id although the pool was rebuilt, so an id kept from before the
    // change cannot name the new voice by mistake.
    const int w = Play(snd);
    EXPECT_GT(w, v);  // ids keep counting
}

TEST_F(Engine, PitchClampAndGainNeutrals) {
    const int snd = AddWavSound("s.wav", 480);
    // Pitch is held between 0.0039 and 256. The lower limit is the literal 0.0039 and not 1/256,
    // which is 0.00390625; the float comparison tells the two apart.
    Audio_SetSoundPitch(snd, 0.0f);
    EXPECT_FLOAT_EQ(Audio_GetSoundPitch(snd), 0.0039f);
    Audio_SetSoundPitch(snd, 1000.0f);
    EXPECT_FLOAT_EQ(Audio_GetSoundPitch(snd), 256.0f);
    // An id that names nothing gives pitch 1 and gain 0 rather than an error.
    EXPECT_EQ(Audio_GetSoundPitch(450000), 1.0f);
    EXPECT_EQ(Audio_GetSoundGain(450000), 0.0f);
    // A request for zero bytes gives null, and freeing null must be accepted, so the pair works
    // for empty data without a special case.
    EXPECT_EQ(Audio_AlignedAlloc(0, 16), nullptr);
    Audio_AlignedFree(nullptr);
    // Halving the amplitude is 20 * log10(0.5), about -6.0206 dB; the second line goes the same
    // way back.
    EXPECT_NEAR(lin_to_db(0.5), -6.0206, 1e-4);
    EXPECT_NEAR(db_to_lin(-6.0206), 0.5, 1e-5);
}

// ---- chunk readers ----

struct Image {
    std::vector<uint8_t> b;
    uint32_t Put(const void* p, size_t n) {
        const uint32_t at = uint32_t(b.size());
        b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n);
        return at;
    }
    uint32_t U32(uint32_t v) { return Put(&v, 4); }
    uint32_t Str(const char* s) { return Put(s, std::strlen(s) + 1); }
    // Overwrites a word already written, for offsets known only later and for damaging one field
    // of a good image. The word at offset at must lie fully inside b.
    void Set(uint32_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
};

TEST_F(Engine, SondEntriesKeepTheirSlots) {
    Image img;
    img.U32(0);  // offset 0 is "no string"
    const uint32_t n1 = img.Str("one.wav"), n3 = img.Str("three.wav");
    // Appends one sound entry of nine words, 36 bytes, and returns the offset of its first word.
    // The strings before it take 4 + 8 + 10 bytes, so the entries start at 22, 58 and 94, none a
    // multiple of 4, and the reader has to cope with that.
    auto entry = [&](uint32_t name, int32_t kind) {
        const uint32_t at = img.U32(0);
        img.U32(uint32_t(kind));
        img.U32(0);
        img.U32(name);
        img.U32(0);
        const float vol = 1.0f;
        img.Put(&vol, 4);
        img.U32(0);
        img.U32(0);
        img.U32(0);
        return at;
    };
    const uint32_t e1 = entry(n1, 101), e2 = entry(0, 101), e3 = entry(n3, 101);
    // The chunk is a count followed by that many offsets from the image's start. Five are given,
    // but only e1, e2 and e3 point at entries.
    const uint32_t chunk = img.U32(5);
    img.U32(e1);
    img.U32(0);
    img.U32(e2);
    img.U32(e3);
    // Adding the 36-byte entry size to this offset in 32 bits wraps round to 20, which is inside
    // the image. A bounds check must not be fooled by that sum.
    img.U32(0xFFFFFFF0u);  // past the image
    ASSERT_TRUE(AudioInterface_LoadSounds(img.b.data() + chunk, uint32_t(img.b.size() - chunk), img.b.data(),
                                          uint32_t(img.b.size())));
    // Bad and empty offsets still take up a slot with an empty name. Other data refers to sounds
    // by index, so dropping slot 1 would turn "three" from sound 3 into sound 2.
    ASSERT_EQ(Audio_SoundCount(), 5);
    EXPECT_STREQ(Audio_GetSoundName(0), "one");
    EXPECT_STREQ(Audio_GetSoundName(1), "");
    EXPECT_STREQ(Audio_GetSoundName(2), "");
    EXPECT_STREQ(Audio_GetSoundName(3), "three");
    EXPECT_STREQ(Audio_GetSoundName(4), "");
}

TEST_F(Engine, CountsPastTheChunkAreCut) {
    Image img;
    // Four bytes for each of 0x40000000 entries make 2^32, which is 0 in 32 bits, so a size check
    // done in that width would pass. The chunk is 8 bytes long, the count and one offset, and one
    // entry is what the readers must keep.
    const uint32_t chunk = img.U32(0x40000000u);
    img.U32(0);
    EXPECT_TRUE(AudioInterface_LoadSounds(img.b.data(), uint32_t(img.b.size()), img.b.data(), uint32_t(img.b.size())));
    EXPECT_EQ(Audio_SoundCount(), 1);
    EXPECT_TRUE(AudioInterface_LoadGroups(img.b.data() + chunk, uint32_t(img.b.size()), img.b.data(),
                                          uint32_t(img.b.size())));
    EXPECT_EQ(Audio_GroupCount(), 1);
    EXPECT_STREQ(Audio_GroupName(0), "");
    EXPECT_TRUE(AudioInterface_LoadAudio(img.b.data(), uint32_t(img.b.size()), img.b.data(), uint32_t(img.b.size())));
}

TEST_F(Engine, AudoLengthsAreCheckedAgainstTheImage) {
    SoundEntry e{"x.wav", nullptr, 101, 1.0f, 0, 0};
    Audio_AddSound(e);
    Image img;
    img.U32(0);
    const uint32_t entry = img.U32(1000);  // claims 1000 bytes, holds 4
    img.U32(0);
    // The chunk starts at offset 12 with one entry at offset 4, in an image of 20 bytes. The 1000
    // bytes claimed there run past its end, so the sound must be left without data.
    const uint32_t chunk = img.U32(1);
    img.U32(entry);
    AudioInterface_LoadAudio(img.b.data() + chunk, 8, img.b.data(), uint32_t(img.b.size()));
    EXPECT_EQ(Audio_GetSound(0)->data, nullptr);
}

TEST_F(Engine, GroupFileFormatErrors) {
    // The sound belongs to group 1 and uses its entry 0, which is what the file parsed below has
    // to supply.
    SoundEntry e{"g.wav", nullptr, 101, 1.0f, 1, 0};
    Audio_AddSound(e);
    std::vector<uint8_t> entry = WavEntry(10);
    Image f;
    // The layout is an 8-byte header, the tag at 8, the chunk length at 12, the count at 16, the
    // entry's offset at 20 and the entry itself at 24. The offset is written as 0 first and
    // patched once the entry has its place.
    f.Put("FORMxxxx", 8);
    f.Put("AUDO", 4);
    const uint32_t lenAt = f.U32(4);
    f.U32(1);
    const uint32_t offAt = f.U32(0);
    const uint32_t at = f.Put(entry.data(), entry.size());
    f.Set(offAt, at);
    EXPECT_TRUE(AudioInterface_ParseGroupFile("audiogroup1.dat", 1, f.b.data(), uint32_t(f.b.size())));
    // The sound points straight into the file's bytes, at the start of the entry; nothing is
    // copied. The buffer therefore has to stay in place while the sound uses it.
    EXPECT_EQ(Audio_GetSound(0)->data, f.b.data() + at);
    f.Set(lenAt, 0);
    EXPECT_FALSE(AudioInterface_ParseGroupFile("audiogroup1.dat", 1, f.b.data(), uint32_t(f.b.size())));
    // The good length is put back first, so that the replaced tag is the only thing wrong in the
    // next call.
    f.Set(lenAt, 4);
    f.Set(8, 0x4d524f46);
    EXPECT_FALSE(AudioInterface_ParseGroupFile("audiogroup1.dat", 1, f.b.data(), uint32_t(f.b.size())));
    EXPECT_FALSE(AudioInterface_ParseGroupFile("audiogroup1.dat", 1, f.b.data(), 10));
}

// A sync-group worker reads a sound's gain ramp while the main thread moves
// it: every value read lies between the ramp's ends and the last is the
// target (the race checker build also checks the hand-over itself).
TEST(GainRamp, ReadOnAWorkerWhileTheMainThreadUpdates) {
    CAudioRamp ramp(0.25f);
    std::atomic<bool> done{false};
    std::atomic<int> outside{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            const float v = ramp.Get();
            // Written as a negated range test so that a NaN, which fails both comparisons, is
            // counted as outside too.
            if (!(v >= 0.25f && v <= 1.0f)) outside.fetch_add(1);
        }
    });
    // The ramp takes its duration first and its target second. It moves only when Update is
    // called, here by the main thread alone.
    ramp.Set(5.0f, 1.0f);
    // Ends when the target is reached exactly, or after 5000 steps if it never is. No fatal check
    // may stand between starting the reader and join, since leaving the test with the thread
    // unjoined would end the program.
    for (int i = 0; i < 5000 && ramp.Get() != 1.0f; ++i) {
        ramp.Update();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(outside.load(), 0);
    EXPECT_EQ(ramp.Get(), 1.0f);
    // With a duration of 0 the target holds at once, without an Update.
    ramp.Set(0.0f, 0.5f);
    EXPECT_EQ(ramp.Get(), 0.5f);
}

}  // namespace

namespace {
// What an audio debug page drew, one line per call.
struct PageLog {
    std::vector<std::string> lines;
    AudioDebugDraw Draw() {
        AudioDebugDraw d;
        d.textOutlined = [this](uint32_t outline, uint32_t colour, float x, float y, const char* text) {
            lines.push_back(Line("text", x, y, colour, text) + " outline " + Hex(outline));
        };
        d.text = [this](uint32_t colour, float x, float y, const char* text) {
            lines.push_back(Line("text", x, y, colour, text));
        };
        d.rect = [this](uint32_t colour, float x, float y, float w, float h) {
            lines.push_back(Line("box", x, y, colour, "") + std::to_string(int(w)) + "x" + std::to_string(int(h)));
        };
        d.width = [](const char* text) { return 7 * int(std::strlen(text)); };  // 7 pixels a character
        d.lineHeight = 12;
        return d;
    }
    static std::string Hex(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%08x", v);
        return b;
    }
    // Positions are cut to whole pixels, and the text stands in brackets so that padding and empty
    // strings remain visible. An example is "text 10,124 ffffffff [0]".
    static std::string Line(const char* kind, float x, float y, uint32_t colour, const std::string& text) {
        return std::string(kind) + " " + std::to_string(int(x)) + "," + std::to_string(int(y)) + " " + Hex(colour) +
               " [" + text + "]";
    }
};
}  // namespace

// The audio page lists the sources in use at the documented places (widths
// of "MMM", "MMMMM" and "MMMMMMMM" are 21, 35 and 56 here; a line is 12),
// one box per queued buffer from the table's end; the sync-group page
// reports a missing group with the count alone, an empty group with its
// header and its queue.
TEST_F(Engine, DebugPagesDrawTheSourceTableAndTheSyncGroupReport) {
    const int snd = AddWavSound("tone.wav", 48000 * 4);
    const int v = Play(snd);
    ASSERT_GE(v, 400001);
    std::vector<AudioSourceInfo> info;
    ASSERT_TRUE(AudioInterface_GetSourceInfo(&info));
    const AudioSourceInfo* playing = nullptr;
    for (const AudioSourceInfo& s : info)
        if (s.state == 1) playing = &s;
    ASSERT_NE(playing, nullptr);
    ASSERT_EQ(playing->queued, 0);  // a static buffer: nothing queued, no boxes
    // Keeps the reading taken before the page is drawn; its position is the lower bound for the
    // one shown.
    const AudioSourceInfo before = *playing;
    PageLog page;
    AudioInterface_DrawDebug(page.Draw());
    // The source plays on while the page is drawn: the position it shows lies
    // between the readings before and after.
    std::vector<AudioSourceInfo> later;
    ASSERT_TRUE(AudioInterface_GetSourceInfo(&later));
    uint64_t after = before.position;
    for (const AudioSourceInfo& s : later)
        if (s.source == before.source) after = s.position;
    const std::string src = std::to_string(before.source), buf = std::to_string(before.buffer);
    char label[32], pos[16];
    std::snprintf(label, sizeof label, "%-10s", before.label.c_str());
    ASSERT_EQ(page.lines.size(), 9u);
    const std::string shown = page.lines[8];
    const size_t open = shown.find('['), close = shown.find(']');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << shown;
    // Takes the hexadecimal position back out of the brackets. Once it has been checked against
    // the readings before and after, it is put into the expected text, so the full comparison does
    // not depend on timing.
    const uint64_t drawn = std::strtoull(shown.substr(open + 1, close - open - 1).c_str(), nullptr, 16);
    EXPECT_GE(drawn, uint64_t(before.position)) << shown;
    EXPECT_LE(drawn, after) << shown;
    std::snprintf(pos, sizeof pos, "%08x", unsigned(drawn));
    // The columns start at 10 and move on by 21 four times, then by 35, then by 112, which is
    // twice 56. The rows are 12 apart, from 100.
    EXPECT_EQ(page.lines, (std::vector<std::string>{
                              "text 10,100 ffffffff [Audio Debug!] outline ff000000",
                              "text 10,112 ffffffff [Active Sources] outline ff000000",
                              "text 10,124 ffffffff [" + src + "] outline ff000000",
                              "text 31,124 ffffffff [" + buf + "] outline ff000000",
                              "text 52,124 ffffffff [0] outline ff000000",
                              "text 73,124 ffffffff [0] outline ff000000",
                              "text 94,124 ffffffff [65535] outline ff000000",
                              "text 129,124 ffffffff [" + std::string(label) + "] outline ff000000",
                              "text 241,124 ffffffff [" + std::string(pos) + "] outline ff000000",
                          }));
    EXPECT_GT(before.buffer, 0);
    // Pausing turns the row yellow.
    Audio_PauseSound(v);
    PageLog paused;
    AudioInterface_DrawDebug(paused.Draw());
    ASSERT_GE(paused.lines.size(), 3u);
    EXPECT_EQ(paused.lines[2], "text 10,124 ff00ffff [" + src + "] outline ff000000");

    PageLog none;
    // Selects group 0 before any group exists, so the page has only the count to show.
    AudioInterface_SetSyncDebug(0);
    AudioInterface_DrawSyncDebug(none.Draw());
    EXPECT_EQ(none.lines, std::vector<std::string>{"text 10,100 ffffffff [Audio Sync Count 0] outline ff000000"});
    // The first group gets id 0, the one already selected, so the same call now draws its report.
    // The queue line stands at 124, two lines below the header.
    const int g = Audio_CreateSyncGroup(false);
    ASSERT_EQ(g, 0);
    PageLog group;
    AudioInterface_DrawSyncDebug(group.Draw());
    EXPECT_EQ(group.lines, (std::vector<std::string>{
                               "text 10,100 ffffffff [Audio Sync Count 1 Debug 0, 0 channels, 0 fails] outline ff000000",
                               "text 10,124 ffffffff [0 buffers queued] outline ff000000"}));
    // The selection is global, so it is cleared again before the group goes away.
    AudioInterface_SetSyncDebug(-1);
    Audio_DestroySyncGroup(g);
}

}  // namespace engine_test
