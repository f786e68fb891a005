// The sound engine: the source pool and its voices, the sound records, the
// per-frame tick, channel-count changes, suspension and shutdown. Runs on the
// main thread; it reaches the mixing thread only through the audio API and
// the ended-voice tracker, and the sync-group workers through gain ramps.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/AL_Api.h"

// A float moving linearly to a target over a time on the steady clock. The
// main thread sets and updates it; the sync-group workers read the value
// while they mix, so the value alone is stored and read atomically (relaxed:
// nothing else is published with it).
struct CAudioRamp {
    float current, start, target, delta;
    int64_t startTime = 0, endTime = 0;
    float reciprocal = 0;
    explicit CAudioRamp(float v = 1.0f) : current(v), start(v), target(v), delta(0) {}
    void Set(float timeMs, float x);
    void Update();
    float Get() const { return std::atomic_ref<float>(const_cast<float&>(current)).load(std::memory_order_relaxed); }

private:
    void Store(float v) { std::atomic_ref<float>(current).store(v, std::memory_order_relaxed); }
};

struct CSoundAsset {
    char* fileName = nullptr;
    CAudioRamp gainRamp{1.0f};
    float pitch = 1.0f;
    double loopStart = 0, loopEnd = 0;
    const uint8_t* data = nullptr;  // AUDO entry: 32-bit length then bytes
    int32_t bufferIndex = 0;
    int32_t audioId = 0;
    int32_t alBuffer = -1;
    uint8_t isStreamed = 0, isCompressed = 0, decompressOnLoad = 0, isFreed = 0;
    const uint8_t* oggData = nullptr;
    int32_t oggSize = 0;
    char* streamPath = nullptr;
    float length = 0;
    int32_t sampleRate = 0;
    int32_t channels = 1;
    int64_t totalSamples = 0;
    float startPosition = 0;
    int32_t groupId = 0;
    int32_t queueFormat = 0, queueChannels = 0;
    void* queueVoice = nullptr;
    uint8_t isQueue = 0, queueNotify = 0;
    ~CSoundAsset();
    int GetSampleRate();
    int GetChannels();
};

// A SOND entry as the chunk reader hands it over.
struct SoundEntry {
    const char* fileName;
    const char* streamPath;
    int32_t kind;
    float volume;
    int32_t group;
    int32_t audioId;
};

// A play request (offset -1: not given, the sound's start position is used).
struct AudioPlaySoundParams {
    int32_t kind = 0;  // 0 plain, 1 at a position, 2 on an emitter
    int32_t sound = -1;
    double priority = 0;
    bool loop = false;
    double gain = 1, offset = -1, pitch = 1;
    uint32_t listenerMask = 1;
    float x = 0, y = 0, z = 0, falloffRef = 0, falloffMax = 0, falloffFactor = 1;
    int32_t emitter = -1;
};

struct CAudioVoice {
    bool active = false;
    int32_t stopCountdown = 0;
    bool isOgg = false;
    bool stopRequested = false;
    int32_t sourceIndex = -1;
    int32_t voiceId = 0, soundId = 0;
    float priority = 1.0f;
    bool loop = false;
    CAudioRamp gainRamp{1.0f};
    float offset = 0;
    float pitch = 1.0f;
    int32_t listenerMask = 1;
    void* emitter = nullptr;
    double loopStart = 0, loopEnd = 0;

    // Sound × voice × emitter × group gain.
    float GetFinalGain() const;
    // The same without the voice's own gain, which the mixer applies as the
    // source's fade so a timed change follows the mixed samples.
    float GetMixGain() const;
    // Sets the voice's gain, reached after timeMs (at once when 0), and
    // hands the change to the voice's source.
    void SetGain(float gain, int timeMs);
    // Pushes GetMixGain() to the voice's source.
    void ApplyMixGain() const;
    float GetFinalPitch() const;
    float GetStartOffset() const;
    void Stop(bool immediate);
    void Release();
};

// Engine life.
void Audio_Init();
void Audio_Tick();
void Audio_Shutdown();
bool Audio_IsRunning();
void Audio_SetChannelCount(int n);
int Audio_GetSourceCount();  // size of the engine's source pool
void Audio_Suspend();
void Audio_Resume();
int Audio_CheckError(const char* context);
void Audio_RequestDeviceReset();

// Sound records.
// Frees every sound record, name and group (part of shutdown).
void Audio_FreeSounds();
int Audio_AddSound(const SoundEntry& e);
CSoundAsset* Audio_GetSound(int id);
const char* Audio_GetSoundName(int id);
int Audio_SoundCount();
void Audio_AttachSoundData(int group, int audioId, const uint8_t* data);
void Audio_PrepareSoundData(CSoundAsset* s, int group);
uint32_t DecompressOgg(CSoundAsset* s);
// Audio groups: Audio_Group.h.
void Audio_AddGroup(const char* name);
int Audio_GroupCount();
const char* Audio_GroupName(int group);

// Voices.
int Audio_PlaySound(const AudioPlaySoundParams& p);
void Audio_StopSound(int id);
void Audio_StopAll(bool immediate);
void Audio_PauseSound(int id);
void Audio_ResumeSound(int id);
bool Audio_IsPlaying(int id);
bool Audio_IsPaused(int id);
float Audio_GetSoundGain(int id);
void Audio_SetSoundGain(int id, float gain, int timeMs);
float Audio_GetSoundPitch(int id);
void Audio_SetSoundPitch(int id, float pitch);
CAudioVoice* Audio_AllocVoice(int soundId, float priority);
int Audio_VoiceCount();
CAudioVoice* Audio_Voice(int index);
uint32_t Audio_SourceName(int index);

// Ended voices for the facade.
int Audio_GetEndedVoiceCount();

// The Ogg channel count the dispatcher uses for a source count (rounded up
// to a multiple of the worker count, so every source has a channel).
int Audio_OggChannelCount(int sources, int workers);

// Run-time sounds: buffer sounds (100000 + slot), play queues (200000 +
// slot) and streams (300000 + slot).
struct AudioQueueEvent {
    int32_t queueId;
    int32_t bufferId;  // the script buffer of the played region, -1 when unknown
    bool shutdown;
};
int Audio_CreateBufferSound(const uint8_t* data, int32_t bufferId, int bytesPerSample, int rate, int32_t offset,
                            int32_t length, int channels);
int Audio_FreeBufferSound(int id);
int Audio_CreatePlayQueue(int bytesPerSample, int rate, int channels, bool notify);
int Audio_QueueBufferSound(int queueId, const uint8_t* data, int32_t bufferId, int32_t offset, int32_t length);
bool Audio_FreePlayQueue(int id);
void Audio_RecycleQueueBuffers(CAudioVoice* v, int queueId, bool shutdown);
std::vector<AudioQueueEvent> Audio_TakeQueueEvents();
void Audio_ClearQueueEvents();
int Audio_GetQueuedBufferCount(int queueId);
int Audio_CreateStream(const char* path);
int Audio_DestroyStream(int id);

// Sound and voice properties.
double Audio_GetSoundLength(int id);
double Audio_GetTrackPosition(int id);
void Audio_SetTrackPosition(int id, double seconds);
bool Audio_GetSoundLoop(int id);
void Audio_SetSoundLoop(int id, bool loop);
double Audio_GetLoopStart(int id);
void Audio_SetLoopStart(int id, double s);
double Audio_GetLoopEnd(int id);
void Audio_SetLoopEnd(int id, double s);
int32_t Audio_GetSoundListenerMask(int id);
void Audio_SetSoundListenerMask(int id, int32_t mask);
int Audio_GetSoundType(int id);
// The name of a sound asset or of a voice's sound; null otherwise.
const char* Audio_GetSoundNameOf(int id);
int Audio_FindSound(const char* name);
int Audio_GetSoundGroup(int id);
int Audio_CountSounds();
void Audio_GetSoundIds(std::vector<int32_t>* out);
// A sound id names a live record (voices: their sound).
bool Audio_SoundExists(int id);
