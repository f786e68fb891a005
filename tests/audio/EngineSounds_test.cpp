// The sound engine's groups, run-time sounds and properties on the silent
// device: group loading with progress and its loaded event, unloading that
// waits for the group's voices to fade, buffer-sound lengths, play queues
// and their buffer events, loop-point clamps, and the type of a voice.
#include <chrono>
#include <functional>
#include <cstring>
#include <set>
#include <thread>

#include "AudioTestUtil.h"
#include "audio/Audio_Common.h"
#include "audio/Audio_Emitter.h"
#include "audio/Audio_Engine.h"
#include "audio/Audio_Group.h"
#include "core/MemoryManager.h"

namespace {

// An AUDO-style entry: 32-bit length then a mono 16-bit WAV of n frames.
std::vector<uint8_t> WavEntry(uint32_t frames, uint32_t rate = 48000) {
    std::vector<uint8_t> w(4 + 44 + frames * 2, 0);
    const uint32_t len = 44 + frames * 2;
    std::memcpy(&w[0], &len, 4);
    uint8_t* p = &w[4];
    auto u32 = [](uint8_t* d, uint32_t v) { std::memcpy(d, &v, 4); };
    auto u16 = [](uint8_t* d, uint16_t v) { std::memcpy(d, &v, 2); };
    std::memcpy(p, "RIFF", 4);
    u32(p + 4, len - 8);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    u32(p + 16, 16);
    u16(p + 20, 1);
    u16(p + 22, 1);
    u32(p + 24, rate);
    u32(p + 28, rate * 2);
    u16(p + 32, 2);
    u16(p + 34, 16);
    std::memcpy(p + 36, "data", 4);
    u32(p + 40, frames * 2);
    return w;
}

class EngineSounds : public ::testing::Test {
protected:
    void SetUp() override {
        OpenAL_SetLibraryNames("", "");
        Audio_Init();
    }
    void TearDown() override {
        Audio_SetGroupLoadDelayMs(0);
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
    void TickUntil(const std::function<bool()>& done, int ms = 3000) {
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
    Audio_SetGroupLoadDelayMs(40);
    void* block = MemoryManager::Alloc(16, __FILE__, __LINE__, true);
    ASSERT_EQ(Audio_LoadGroup(1, block), 1);
    EXPECT_EQ(Audio_LoadGroup(1, block), 0);  // already loading
    std::set<int> seen;
    TickUntil([&] {
        seen.insert(int(Audio_GetGroupProgress(1)));
        return Audio_IsGroupLoaded(1);
    });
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
              500);
    Audio_Tick();
    EXPECT_FALSE(Audio_IsPlaying(v));
    void* freed = Audio_PopGroupDataToFree();
    EXPECT_EQ(freed, block);
    KN_FREE(freed);
    // Loading again works and reports again.
    void* again = MemoryManager::Alloc(16, __FILE__, __LINE__, true);
    Audio_SetGroupLoadDelayMs(0);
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
        std::lock_guard<std::mutex> hold(c->lock);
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
    TickUntil([&] { return !Audio_IsPlaying(v); }, 500);
    EXPECT_FALSE(Audio_IsPlaying(v));
    EXPECT_EQ(Audio_CreateEmitter(), e);  // the slot is reused, with the defaults
    float g = 0;
    Audio_GetEmitterGain(e, &g);
    EXPECT_FLOAT_EQ(g, 1.0f);
}

}  // namespace
