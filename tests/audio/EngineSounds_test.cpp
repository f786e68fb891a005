// The sound engine's groups, run-time sounds and properties on the silent
// device: group loading with progress and its loaded event, unloading that
// waits for the group's voices to fade, buffer-sound lengths, play queues
// and their buffer events, loop-point clamps, and the type of a voice.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <functional>
#include <cstring>
#include <set>
#include <thread>

#include "../common/CaptureConsole.h"
#include "AudioTestUtil.h"
#include "audio/Audio_SyncGroup.h"
#include "audio/Audio_Common.h"
#include "audio/Audio_Emitter.h"
#include "audio/Audio_Engine.h"
#include "audio/Audio_Group.h"
#include "audio/Audio_Interface.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_Record.h"
#include "core/MemoryManager.h"

namespace {

std::vector<uint8_t> WavEntry(uint32_t frames) { return AudioTest_WavEntry(frames, 48000, false); }

// Polls `done` until it holds; the bound only ends a hang.
bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Holds the group loader after each sound until the main thread has read
// that progress, so every step is seen however the threads are scheduled.
struct LoadGate {
    static std::mutex lock;
    static std::condition_variable changed;
    static std::set<int> seen;
    static void Step(int progress) {
        std::unique_lock<std::mutex> g(lock);
        // The bound only ends a hang when the main thread stopped reading.
        changed.wait_for(g, std::chrono::seconds(30), [&] { return seen.count(progress) > 0; });
    }
    static void See(int progress) {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.insert(progress);
        }
        changed.notify_all();
    }
};
std::mutex LoadGate::lock;
std::condition_variable LoadGate::changed;
std::set<int> LoadGate::seen;

class EngineSounds : public ::testing::Test {
protected:
    void SetUp() override {
        OpenAL_SetLibraryNames("", "");
        Audio_Init();
    }
    void TearDown() override {
        Audio_SetGroupLoadStepHook(nullptr);
        Audio_Shutdown();
        OpenAL_SetLibraryNames("libopenal.so", "libopenal.so.1");
    }
    int AddSound(const char* name, uint32_t frames, int group, int kind = 0) {
        data.push_back(WavEntry(frames));
        const int audioId = int(data.size() - 1);
        SoundEntry e{name, nullptr, kind, 1.0f, group, audioId};
        const int id = Audio_AddSound(e);
        Audio_AttachSoundData(group, audioId, data.back().data());
        return id;
    }
    int Play(int sound) {
        AudioPlaySoundParams p;
        p.sound = sound;
        return Audio_PlaySound(p);
    }
    void TickUntil(const std::function<bool()>& done, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < end) {
            Audio_Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::vector<std::vector<uint8_t>> data;
};

TEST_F(EngineSounds, GroupLoadsWithProgressThenUnloadsAfterItsVoicesFade) {
    Audio_AddGroup("audiogroup_default");
    Audio_AddGroup("music");
    for (int i = 0; i < 3; i++) AddSound("m.wav", 48000, 1);
    Audio_PrepareGroups();
    EXPECT_EQ(Audio_GetGroupAssetCount(1), 3);
    EXPECT_EQ(Play(0), -1);  // not loaded yet
    LoadGate::seen.clear();
    Audio_SetGroupLoadStepHook(LoadGate::Step);
    void* block = MemoryManager::Alloc(16, __FILE__, __LINE__, true);
    ASSERT_EQ(Audio_LoadGroup(1, block), 1);
    EXPECT_EQ(Audio_LoadGroup(1, block), 0);  // already loading
    std::set<int> seen;
    TickUntil(
        [&] {
            const int progress = int(Audio_GetGroupProgress(1));
            seen.insert(progress);
            LoadGate::See(progress);
            return Audio_IsGroupLoaded(1);
        },
        60000);
    ASSERT_TRUE(Audio_IsGroupLoaded(1));
    EXPECT_TRUE(seen.count(33) && seen.count(66)) << "progress went through 33 and 66";
    EXPECT_EQ(Audio_GetGroupProgress(1), 100);
    EXPECT_EQ(Audio_PopGroupLoadedEvent(), 1);
    EXPECT_EQ(Audio_PopGroupLoadedEvent(), -1);

    const int v = Play(1);
    ASSERT_GE(v, 400001);
    ASSERT_EQ(Audio_UnloadGroup(1), 1);
    Audio_Tick();
    // The voice fades over two ticks; the group waits for it.
    EXPECT_FALSE(Audio_IsGroupLoaded(1));
    EXPECT_EQ(Audio_PopGroupDataToFree(), nullptr);
    TickUntil([&] { return !Audio_IsGroupLoading(1) && Audio_IsGroupSilent(1) && Audio_GetGroupProgress(1) == 0; },
              5000);
    Audio_Tick();
    EXPECT_FALSE(Audio_IsPlaying(v));
    void* freed = Audio_PopGroupDataToFree();
    EXPECT_EQ(freed, block);
    KN_FREE(freed);
    // Loading again works and reports again.
    void* again = MemoryManager::Alloc(16, __FILE__, __LINE__, true);
    Audio_SetGroupLoadStepHook(nullptr);
    ASSERT_EQ(Audio_LoadGroup(1, again), 1);
    TickUntil([] { return Audio_IsGroupLoaded(1); });
    EXPECT_EQ(Audio_PopGroupLoadedEvent(), 1);
}

TEST_F(EngineSounds, BufferSoundLengthAndQueueEvents) {
    std::vector<uint8_t> pcm(44100, 0);
    const int bs = Audio_CreateBufferSound(pcm.data(), 7, 2, 11025, 0, 44100, 1);
    ASSERT_EQ(bs, 100000);
    EXPECT_DOUBLE_EQ(Audio_GetSoundLength(bs), 1.0);
    EXPECT_EQ(Audio_FreeBufferSound(bs), 7);
    EXPECT_EQ(Audio_FreeBufferSound(bs), -1);

    // Three regions queued and never played: freeing the queue reports each
    // with shutdown set.
    const int q = Audio_CreatePlayQueue(2, 8000, 0, true);
    EXPECT_EQ(q, 200000);
    std::vector<uint8_t> tone(3 * 1600, 0);
    for (int i = 0; i < 3; i++) ASSERT_GE(Audio_QueueBufferSound(q, tone.data(), 10 + i, i * 1600, 1600), 400001);
    EXPECT_EQ(Audio_GetQueuedBufferCount(q), 3);
    ASSERT_TRUE(Audio_FreePlayQueue(q));
    std::vector<AudioQueueEvent> ev = Audio_TakeQueueEvents();
    ASSERT_EQ(ev.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ev[size_t(i)].queueId, q);
        EXPECT_EQ(ev[size_t(i)].bufferId, 10 + i);
        EXPECT_TRUE(ev[size_t(i)].shutdown);
    }
    EXPECT_FALSE(Audio_FreePlayQueue(q));

    // Played to the end: each region is reported once, in order, not as shutdown.
    const int q2 = Audio_CreatePlayQueue(2, 8000, 0, true);
    for (int i = 0; i < 3; i++) ASSERT_GE(Audio_QueueBufferSound(q2, tone.data(), 20 + i, i * 1600, 1600), 400001);
    ASSERT_GE(Play(q2), 400001);
    std::vector<AudioQueueEvent> played;
    TickUntil([&] {
        for (const AudioQueueEvent& e : Audio_TakeQueueEvents()) played.push_back(e);
        return played.size() >= 3;
    });
    ASSERT_EQ(played.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(played[size_t(i)].bufferId, 20 + i);
        EXPECT_FALSE(played[size_t(i)].shutdown);
    }
}

TEST_F(EngineSounds, LoopPointsClampAndVoiceTypesFollowTheirSound) {
    const int wav = AddSound("one.wav", 48000, 0);          // 1 s
    const int streamed = AddSound("s.ogg", 48000, 0, 100);  // a streamed sound right after it
    for (int id : {wav, streamed}) Audio_PrepareSoundData(Audio_GetSound(id), 0);
    EXPECT_DOUBLE_EQ(Audio_GetSoundLength(wav), 1.0);
    Audio_SetLoopStart(wav, 0.5);
    Audio_SetLoopEnd(wav, 0.2);
    EXPECT_DOUBLE_EQ(Audio_GetLoopEnd(wav), 0.5);  // not before the start
    Audio_SetLoopEnd(wav, 5);
    EXPECT_DOUBLE_EQ(Audio_GetLoopEnd(wav), 1.0);  // not past the end
    Audio_SetLoopEnd(wav, 0);
    EXPECT_DOUBLE_EQ(Audio_GetLoopEnd(wav), 0.0);
    Audio_SetLoopStart(wav, -3);
    EXPECT_DOUBLE_EQ(Audio_GetLoopStart(wav), 0.0);
    Audio_SetTrackPosition(wav, 2.0);  // beyond the length: kept as it was
    EXPECT_DOUBLE_EQ(Audio_GetTrackPosition(wav), 0.0);
    Audio_SetTrackPosition(wav, 0.25);
    EXPECT_DOUBLE_EQ(Audio_GetTrackPosition(wav), 0.25);

    EXPECT_EQ(Audio_GetSoundType(streamed), 1);
    const int v = Play(wav);
    ASSERT_EQ(v, 400001);
    // The voice's id ends in 1 (the streamed sound's index); it answers for
    // the WAV it plays.
    EXPECT_EQ(Audio_GetSoundType(v), 0);
    EXPECT_EQ(Audio_GetSoundGroup(v), 0);
    EXPECT_STREQ(Audio_GetSoundNameOf(v), "one");
    EXPECT_EQ(Audio_GetSoundType(499999), -1);
}

TEST_F(EngineSounds, EmitterVoicesFollowTheEmitterAndFreeingFadesThem) {
    const int snd = AddSound("e.wav", 48000 * 2, 0);
    Audio_PrepareSoundData(Audio_GetSound(snd), 0);
    const int e = Audio_CreateEmitter();
    ASSERT_EQ(e, 0);
    Audio_SetEmitterPosition(e, 100, 0, 0);
    AudioPlaySoundParams p;
    p.kind = 2;
    p.sound = snd;
    p.emitter = e;
    const int v = Audio_PlaySound(p);
    ASSERT_GE(v, 400001);
    Audio_SetEmitterPosition(e, -50, 2, 0);
    Audio_Tick();
    ALuint src = Audio_SourceName(0);
    {
        CAudioContext* c = AL_CurrentContext();
        std::lock_guard<CAudioApiMutex> hold(c->lock);
        CALSource* s = AL_FindSourceLocked(c, src);
        ASSERT_NE(s, nullptr);
        EXPECT_FLOAT_EQ(s->position[0], -50.0f);
        EXPECT_FLOAT_EQ(s->position[1], 2.0f);
        EXPECT_EQ(s->sourceRelative, 0);
        EXPECT_EQ(s->distanceModel, AL_NONE);  // the falloff model index is still 0
    }
    Audio_SetEmitterGain(e, -1);
    EXPECT_FLOAT_EQ(Audio_Voice(0)->GetFinalGain(), 0.0f);
    EXPECT_EQ(Audio_FreeEmitter(e), 0);
    EXPECT_FALSE(Audio_EmitterExists(e));
    EXPECT_EQ(Audio_FreeEmitter(e), 1);
    TickUntil([&] { return !Audio_IsPlaying(v); }, 5000);
    EXPECT_FALSE(Audio_IsPlaying(v));
    EXPECT_EQ(Audio_CreateEmitter(), e);  // the slot is reused, with the defaults
    float g = 0;
    Audio_GetEmitterGain(e, &g);
    EXPECT_FLOAT_EQ(g, 1.0f);
}

}  // namespace

namespace {

// A compressed sound (kind 102) made from an oggenc file: played through
// the streaming workers.
class EngineStreams : public EngineSounds {
protected:
    int AddOgg(const std::string& dir, double seconds, int rate = 48000, int channels = 1, const char* name = "t") {
        const std::string wav = dir + "/" + name + ".wav", ogg = dir + "/" + name + ".ogg";
        if (AudioTest_Run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 '" + wav +
                          "' synth " + std::to_string(seconds) + " sine 440 vol 0.5") != 0 ||
            AudioTest_Run("oggenc -Q -o '" + ogg + "' '" + wav + "'") != 0)
            return -1;
        const std::vector<uint8_t> bytes = AudioTest_ReadFile(ogg);
        std::vector<uint8_t> entry(4 + bytes.size());
        const uint32_t n = uint32_t(bytes.size());
        std::memcpy(entry.data(), &n, 4);
        std::memcpy(entry.data() + 4, bytes.data(), bytes.size());
        data.push_back(entry);
        const int audioId = int(data.size() - 1);
        const std::string file = std::string(name) + ".ogg";
        SoundEntry e{file.c_str(), nullptr, 102, 1.0f, 0, audioId};
        const int id = Audio_AddSound(e);
        Audio_AttachSoundData(0, audioId, data.back().data());
        Audio_PrepareSoundData(Audio_GetSound(id), 0);
        return id;
    }
};

TEST_F(EngineStreams, CompressedSoundsStreamLoopSeekAndEnd) {
    if (!AudioTest_HaveTool("sox") || !AudioTest_HaveTool("oggenc")) GTEST_SKIP() << "sox or oggenc missing";
    const std::string dir = AudioTest_TempPath("streams");
    AudioTest_Run("mkdir -p '" + dir + "'");
    const int snd = AddOgg(dir, 0.3);
    ASSERT_GE(snd, 0);
    EXPECT_NEAR(Audio_GetSoundLength(snd), 0.3, 0.01);

    // Played once: it advances, then ends and its voice is released.
    const int once = Play(snd);
    ASSERT_GE(once, 400001);
    TickUntil([&] { return Audio_GetTrackPosition(once) > 0.05; }, 8000);
    EXPECT_GT(Audio_GetTrackPosition(once), 0.05);
    TickUntil([&] { return !Audio_IsPlaying(once); }, 8000);
    EXPECT_FALSE(Audio_IsPlaying(once));

    // Looping: still playing well past its length, its position within it.
    AudioPlaySoundParams p;
    p.sound = snd;
    p.loop = true;
    const int looped = Audio_PlaySound(p);
    ASSERT_GE(looped, 400001);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    TickUntil([&] { return std::chrono::steady_clock::now() > until; }, 1000);
    EXPECT_TRUE(Audio_IsPlaying(looped));
    const double pos = Audio_GetTrackPosition(looped);
    EXPECT_GE(pos, 0.0);
    EXPECT_LT(pos, 0.31);

    // A seek while paused keeps it paused.
    Audio_PauseSound(looped);
    EXPECT_TRUE(Audio_IsPaused(looped));
    Audio_SetTrackPosition(looped, 0.1);
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    TickUntil([&] { return std::chrono::steady_clock::now() > settle; }, 500);
    EXPECT_TRUE(Audio_IsPaused(looped));
    Audio_StopSound(looped);
    TickUntil([&] { return !Audio_IsPlaying(looped); }, 8000);
    EXPECT_FALSE(Audio_IsPlaying(looped));
}

// Workers that cannot start leave the streams to the main thread: the polls
// after the active-list updates alone keep a stream playing, without ticks.
TEST_F(EngineStreams, WithoutWorkerThreadsThePollsAloneStream) {
    if (!AudioTest_HaveTool("sox") || !AudioTest_HaveTool("oggenc")) GTEST_SKIP() << "sox or oggenc missing";
    const std::string dir = AudioTest_TempPath("streams-poll");
    AudioTest_Run("mkdir -p '" + dir + "'");
    struct Restore {
        ~Restore() { Ogg_SetForcePollingForTest(false); }
    } restore;
    Ogg_SetForcePollingForTest(true);
    Audio_Shutdown();  // the workers' records are made again, polling
    Audio_Init();
    const int snd = AddOgg(dir, 0.5);
    ASSERT_GE(snd, 0);
    const int v = Play(snd);
    ASSERT_GE(v, 400001);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Audio_GetTrackPosition(v) <= 0.1 && std::chrono::steady_clock::now() < end) {
        AudioInterface_PollOgg();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(Audio_GetTrackPosition(v), 0.1);
    EXPECT_TRUE(Audio_IsPlaying(v));
    Audio_StopSound(v);
    TickUntil([&] { return !Audio_IsPlaying(v); }, 8000);
    EXPECT_FALSE(Audio_IsPlaying(v));
}

TEST_F(EngineStreams, SyncGroupsCheckTheirTracksAndPlay) {
    if (!AudioTest_HaveTool("sox") || !AudioTest_HaveTool("oggenc")) GTEST_SKIP() << "sox or oggenc missing";
    const std::string dir = AudioTest_TempPath("sync");
    AudioTest_Run("mkdir -p '" + dir + "'");
    const int a = AddOgg(dir, 0.4, 48000, 1, "a");
    const int b = AddOgg(dir, 0.4, 48000, 1, "b");
    const int slow = AddOgg(dir, 0.4, 44100, 1, "slow");
    const int wide = AddOgg(dir, 0.4, 48000, 2, "wide");
    const int wav = AddSound("w.wav", 4800, 0);
    Audio_PrepareSoundData(Audio_GetSound(wav), 0);
    ASSERT_TRUE(a >= 0 && b >= 0 && slow >= 0 && wide >= 0);
    kntest::CaptureConsole out;
    tagIConsole* saved = g_pConsole;
    g_pConsole = &out;
    const int g = Audio_CreateSyncGroup(false);
    ASSERT_EQ(g, 0);
    EXPECT_EQ(Audio_PlayInSyncGroup(g, a), 0);
    EXPECT_EQ(Audio_PlayInSyncGroup(g, slow), -1);
    EXPECT_EQ(Audio_PlayInSyncGroup(g, wide), -1);
    EXPECT_EQ(Audio_PlayInSyncGroup(g, wav), -1);
    EXPECT_EQ(Audio_PlayInSyncGroup(g, b), 1);
    g_pConsole = saved;
    EXPECT_NE(out.text.find("Error: Cannot mix assets of differing sample rates in a sync group.\nNote: Sync group 0 "
                            "uses assets with a sample rate of 48000Hz, but asset slow has a sample rate of 44100Hz\n"),
              std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("Sync group 0 uses assets with 1 channel(s), but asset wide has 2 channel(s)\n"),
              std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("Error: cannot play uncompressed sounds in a sync group"), std::string::npos);
    EXPECT_EQ(Audio_GetSyncGroupTrackPos(7), -1);
    Audio_StartSyncGroup(g);
    TickUntil([&] { return Audio_SyncGroupIsPlaying(g) && Audio_GetSyncGroupTrackPos(g) > 0.05; }, 8000);
    EXPECT_TRUE(Audio_SyncGroupIsPlaying(g));
    const double pos = Audio_GetSyncGroupTrackPos(g);
    EXPECT_GT(pos, 0.05);
    EXPECT_LT(pos, 0.4);
    Audio_PauseSyncGroup(g);
    TickUntil([&] { return Audio_SyncGroupIsPaused(g); }, 8000);
    EXPECT_TRUE(Audio_SyncGroupIsPaused(g));
    Audio_ResumeSyncGroup(g);
    // Not looping: the group stops once every track has played out.
    TickUntil([&] { return !Audio_SyncGroupIsPlaying(g); }, 8000);
    EXPECT_FALSE(Audio_SyncGroupIsPlaying(g));
    Audio_DestroySyncGroup(g);
    EXPECT_FALSE(Audio_SyncGroupIsPlaying(g));
}

// A buffer plays from the samples it was given, so the two buffers a sync
// group keeps queued must each have a block of their own: while one plays,
// the other's block is mixed. Sampled over the whole playback, under the
// API's lock (the mixer's), every pair of queued group buffers holds two
// blocks, and the same two throughout.
TEST_F(EngineStreams, SyncGroupBuffersEachKeepTheirOwnSamples) {
    if (!AudioTest_HaveTool("sox") || !AudioTest_HaveTool("oggenc")) GTEST_SKIP() << "sox or oggenc missing";
    const std::string dir = AudioTest_TempPath("sync-halves");
    AudioTest_Run("mkdir -p '" + dir + "'");
    const int a = AddOgg(dir, 1.0, 48000, 1, "a");
    ASSERT_GE(a, 0);
    const int g = Audio_CreateSyncGroup(false);
    ASSERT_GE(g, 0);
    ASSERT_EQ(Audio_PlayInSyncGroup(g, a), 0);
    Audio_StartSyncGroup(g);
    CAudioContext* ctx = AL_CurrentContext();
    ASSERT_NE(ctx, nullptr);
    std::set<const uint8_t*> blocks;
    int pairs = 0, shared = 0;
    TickUntil([&] {
        // The group's own lock is taken before the API's (as its worker
        // does), so the group is asked only after the API lock is let go.
        if (!Audio_SyncGroupIsPlaying(g) && pairs > 0) return true;
        std::lock_guard<CAudioApiMutex> hold(ctx->lock);
        for (CALSource* s = ctx->sourceHead; s; s = s->next) {
            if (s->queuedCount != 2 || !s->queueHead || !s->queueHead->queueNext) continue;
            const CALBuffer* first = s->queueHead;
            const CALBuffer* second = first->queueNext;
            if (first->size != 16384 || second->size != 16384) continue;
            if (first->data == second->data) shared++;
            blocks.insert(first->data);
            blocks.insert(second->data);
            pairs++;
        }
        return false;
    }, 8000);
    EXPECT_GT(pairs, 10);
    EXPECT_EQ(shared, 0) << "of " << pairs << " queued pairs";
    EXPECT_EQ(blocks.size(), 2u);
    Audio_DestroySyncGroup(g);
}

TEST_F(EngineStreams, BytesThatAreNotOggEndInTheDecoderText) {
    const uint8_t junk[64] = {'O', 'g', 'g', 'S', 0, 2};
    EXPECT_LT(Ogg_DecodeMemoryForTest(junk, sizeof junk), 0);
    EXPECT_STREQ(Ogg_ErrorText(-132), "Bitstream/page/packet is not Vorbis data.");
    EXPECT_STREQ(Ogg_ErrorText(7), "Unknown return/error code.");
}

}  // namespace

namespace {

// A capture device delivering a 1000 Hz sine at 16 kHz, as fast as the
// clock moves.
struct SineCapture : ALCdevice_struct {
    int64_t start = 0;
    int64_t taken = 0;
    bool on = false;
    void StartInput() override {
        start = Audio_NowNs();
        on = true;
    }
    void StopInput() override { on = false; }
    int InputAvailable() override {
        if (!on) return 0;
        return int((Audio_NowNs() - start) / 62500 - taken);  // 16000 samples a second
    }
    int ReadInput(void* dst, int samples) override {
        const int n = std::min(samples, InputAvailable());
        int16_t* out = static_cast<int16_t*>(dst);
        for (int i = 0; i < n; i++, taken++)
            out[i] = int16_t(10000.0 * std::sin(2 * 3.14159265358979 * 1000.0 * double(taken) / 16000.0));
        return n * 2;
    }
};

ALCdevice_struct* MakeSine(const char*) { return new SineCapture(); }

class EngineRecording : public EngineSounds {
protected:
    void SetUp() override {
        Capture_SetStandIn("Test Microphone\0Second\0", MakeSine);
        EngineSounds::SetUp();
    }
    void TearDown() override {
        EngineSounds::TearDown();
        Capture_SetStandIn(nullptr, nullptr);
    }
};

TEST_F(EngineRecording, RecordersDeliverTheSineAtSixteenKilohertz) {
    EXPECT_EQ(Audio_GetRecorderCount(), 2);
    const char* name = nullptr;
    ASSERT_EQ(Audio_GetRecorderInfo(0, &name), 0);
    EXPECT_STREQ(name, "Test Microphone");
    EXPECT_EQ(Audio_GetRecorderInfo(2, &name), 1);
    EXPECT_EQ(Audio_StartRecording(2), -1);  // out of range
    const int rec = Audio_StartRecording(0);
    ASSERT_EQ(rec, 0);
    EXPECT_EQ(Audio_StartRecording(0), -1);  // already recording
    // At least 50 ms of samples (the bound only ends a hang).
    ASSERT_TRUE(WaitFor([&] { return Audio_GetRecordedByteCount(rec) >= 1600; }));
    const int n = Audio_GetRecordedByteCount(rec);
    // An odd destination size reads whole samples only, never past it.
    std::vector<int16_t> got(size_t(n / 2) + 8, 0x7777);
    EXPECT_EQ(Audio_ReadRecordedData(rec, got.data(), n - 1), ((n - 1) / 2) * 2);
    EXPECT_EQ(got[size_t((n - 1) / 2)], 0x7777);
    // 1000 Hz at 16 kHz: 16 samples a period, 2 zero crossings each.
    int crossings = 0;
    const int samples = (n - 1) / 2;
    for (int i = 1; i < samples; i++) crossings += (got[size_t(i - 1)] < 0) != (got[size_t(i)] < 0);
    EXPECT_NEAR(double(crossings) / samples, 2.0 / 16.0, 0.01);
    EXPECT_EQ(Audio_StopRecording(rec), 0);
    EXPECT_EQ(Audio_StopRecording(rec), -1);
    EXPECT_EQ(Audio_GetRecordedByteCount(rec), 0);
    // Paused and resumed by device name.
    ASSERT_EQ(Audio_StartRecording(1), 0);
    Audio_PauseRecording();
    EXPECT_EQ(Audio_GetRecordedByteCount(0), 0);
    Audio_ResumeRecording();
    EXPECT_TRUE(WaitFor([] { return Audio_GetRecordedByteCount(0) > 0; }));
}

}  // namespace
