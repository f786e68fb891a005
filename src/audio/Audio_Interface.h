// The audio facade's start-up, per-frame update and shutdown, the SOND,
// AGRP and AUDO chunk readers and the audio-group side-file parser. The run
// loop reaches it only through the hooks Audio_InstallServices puts in place.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

struct AudioSourceInfo;

// Chunk readers, hooks and the shutdown finaliser; called once by the
// runner's wiring.
void Audio_InstallServices();

void AudioInterface_Init();
void AudioInterface_PrepareSounds();
void AudioInterface_Update();
// After every active-list update: the Ogg passes of workers that could not
// be started (nothing otherwise, or with audio off).
void AudioInterface_PollOgg();
void AudioInterface_StopAll();
void AudioInterface_Shutdown();

bool AudioInterface_LoadSounds(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool AudioInterface_LoadGroups(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool AudioInterface_LoadAudio(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);

// Parses a read audiogroup file: false (with the format message, the data
// freed by the caller) when it is not an AUDO container; otherwise attaches
// every entry to the group's sounds. The data must outlive the group.
bool AudioInterface_ParseGroupFile(const char* fileName, int group, const uint8_t* data, uint32_t size);

// Number of ended-voice events the last update posted (for tests).
int AudioInterface_LastEndedCount();

// ---- the facade: every operation answers a neutral value under "-noaudio" ----
struct AudioPlaySoundParams;
class ZQObjectBase;

bool AudioInterface_IsOff();
void AudioInterface_PostSystemStatus(bool available);
void AudioInterface_InitPlaySoundParams(AudioPlaySoundParams* p);
void AudioInterface_ParsePlaySoundParams(AudioPlaySoundParams* p, ZQObjectBase* obj);
int AudioInterface_PlaySound(const AudioPlaySoundParams& p);

void AudioInterface_SetMasterGain(int listener, double gain);
double AudioInterface_GetMasterGain(int listener);
void AudioInterface_SetListenerPosition(int listener, double x, double y, double z);
void AudioInterface_SetListenerVelocity(int listener, double x, double y, double z);
void AudioInterface_SetListenerOrientation(int listener, double ax, double ay, double az, double ux, double uy,
                                           double uz);
int AudioInterface_GetListenerData(int listener);  // ds_map or -1
int AudioInterface_GetListenerInfo(int index);     // ds_map or -1
int AudioInterface_GetListenerCount();
int32_t AudioInterface_GetListenerMask();
void AudioInterface_SetListenerMask(int32_t mask);

int AudioInterface_CreateEmitter();
void AudioInterface_FreeEmitter(int e);
bool AudioInterface_EmitterExists(int e);
void AudioInterface_SetEmitterPosition(int e, double x, double y, double z);
void AudioInterface_GetEmitterPosition(int e, double out[3]);
void AudioInterface_SetEmitterVelocity(int e, double x, double y, double z);
void AudioInterface_GetEmitterVelocity(int e, double out[3]);
void AudioInterface_SetEmitterFalloff(int e, double ref, double max, double factor);
void AudioInterface_SetEmitterGain(int e, double gain);
double AudioInterface_GetEmitterGain(int e);
void AudioInterface_SetEmitterPitch(int e, double pitch);
double AudioInterface_GetEmitterPitch(int e);
void AudioInterface_SetEmitterListenerMask(int e, uint32_t mask);
int32_t AudioInterface_GetEmitterListenerMask(int e);
int AudioInterface_CountEmitters(int* lastIndex, int* slots);

void AudioInterface_StopSound(int id);
void AudioInterface_PauseSound(int id);
void AudioInterface_ResumeSound(int id);
void AudioInterface_StopAllVoices();
void AudioInterface_PauseAll();
void AudioInterface_ResumeAll();
bool AudioInterface_IsPlaying(int id);
bool AudioInterface_IsPaused(int id);
bool AudioInterface_SoundExists(int id);
int AudioInterface_GetSoundType(int id);
void AudioInterface_SetChannelCount(int n);
void AudioInterface_SetFalloffModel(int model);
bool AudioInterface_IsAvailable();

void AudioInterface_SetSoundGain(int id, double gain, int timeMs);
void AudioInterface_SetSoundPitch(int id, double pitch);
double AudioInterface_GetSoundLength(int id);
double AudioInterface_GetSoundGain(int id);
double AudioInterface_GetSoundPitch(int id);
const char* AudioInterface_GetSoundName(int id);  // "<undefined>" when none
void AudioInterface_SetTrackPosition(int id, double s);
double AudioInterface_GetTrackPosition(int id);
void AudioInterface_SetSoundLoop(int id, bool loop);
bool AudioInterface_GetSoundLoop(int id);
void AudioInterface_SetLoopStart(int id, double s);
double AudioInterface_GetLoopStart(int id);
void AudioInterface_SetLoopEnd(int id, double s);
double AudioInterface_GetLoopEnd(int id);
int32_t AudioInterface_GetSoundListenerMask(int id);
void AudioInterface_SetSoundListenerMask(int id, uint32_t mask);
int AudioInterface_FindSound(const char* name);
int AudioInterface_GetSoundGroup(int id);
void AudioInterface_GetSoundIds(std::vector<int32_t>* out);

bool AudioInterface_LoadGroup(int group);
bool AudioInterface_UnloadGroup(int group);
bool AudioInterface_IsGroupLoaded(int group);
double AudioInterface_GetGroupProgress(int group);
const char* AudioInterface_GetGroupName(int group);
void AudioInterface_StopGroup(int group);
void AudioInterface_SetGroupGain(int group, double gain, int timeMs);
double AudioInterface_GetGroupGain(int group);
void AudioInterface_GetGroupAssets(int group, std::vector<int32_t>* out);

int AudioInterface_CreateBufferSound(int buffer, int format, int rate, int offset, int length, int channels);
bool AudioInterface_FreeBufferSound(int id);
int AudioInterface_CreatePlayQueue(int format, int rate, int channels, bool notify);
bool AudioInterface_FreePlayQueue(int queue);
int AudioInterface_QueueSound(int queue, int buffer, int offset, int length);
int AudioInterface_GetQueuedBufferCount(int queue);
void AudioInterface_PostQueueEvents();
int AudioInterface_CreateStream(const char* fileName);
int AudioInterface_DestroyStream(int id);

double AudioInterface_LinearToDb(double x);
double AudioInterface_DbToLinear(double x);
// The overlay's audio pages: on sets the page word to the overlay with its
// audio page (0x40000010), off clears it; a sync group (-1: none, the word
// cleared) selects the sync-group page (0x40000020) and the group it reports.
void AudioInterface_SetDebug(bool on);
// How the debug overlay lets the audio pages draw: window pixels, its debug
// font (text with a one-pixel outline, plain text, text width, line height)
// and filled boxes.
struct AudioDebugDraw {
    std::function<void(uint32_t outline, uint32_t colour, float x, float y, const char* text)> textOutlined;
    std::function<void(uint32_t colour, float x, float y, const char* text)> text;
    std::function<void(uint32_t colour, float x, float y, float w, float h)> rect;
    std::function<int(const char* text)> width;
    float lineHeight = 0;
};
// The audio page ("Audio Debug!", "Active Sources" and a row per source
// that is playing, paused or stopped) and the sync-group page.
void AudioInterface_DrawDebug(const AudioDebugDraw& draw);
void AudioInterface_DrawSyncDebug(const AudioDebugDraw& draw);
// The sources of the current context; false when off or without one.
bool AudioInterface_GetSourceInfo(std::vector<AudioSourceInfo>* out);
// Drops group files read but not yet parsed (shutdown).
void AudioInterface_FreePendingGroupFiles();

// Recording and sync groups.
int AudioInterface_StartRecording(int device);
int AudioInterface_StopRecording(int recorder);
int AudioInterface_GetRecorderCount();
int AudioInterface_GetRecorderInfo(int device);  // ds_map or -1
int AudioInterface_CreateSyncGroup(bool loop);
void AudioInterface_DestroySyncGroup(int g);
int AudioInterface_PlayInSyncGroup(int g, int sound);
void AudioInterface_StartSyncGroup(int g);
void AudioInterface_StopSyncGroup(int g);
void AudioInterface_PauseSyncGroup(int g);
void AudioInterface_ResumeSyncGroup(int g);
double AudioInterface_GetSyncGroupTrackPos(int g);
bool AudioInterface_SyncGroupIsPlaying(int g);
bool AudioInterface_SyncGroupIsPaused(int g);
void AudioInterface_SetSyncDebug(int g);

// Buses and effects (Audio_FacadeBuses.cpp). With audio off: null structs,
// 0 for a bus parameter, nothing done.
class AudioBusStruct;
class AudioEffectStruct;
class ZQObjectBase;
AudioBusStruct* AudioInterface_CreateBus();
void AudioInterface_DestroyBus(int32_t busId);
double AudioInterface_GetBusParam(int32_t busId, int index);
void AudioInterface_SetBusParam(int32_t busId, int index, double value);
AudioEffectStruct* AudioInterface_CreateEffect(int32_t kind, ZQObjectBase* options);
AudioBusStruct* AudioInterface_GetEmitterBus(int emitter);
void AudioInterface_SetEmitterBus(int emitter, AudioBusStruct* bus);
void AudioInterface_GetBusEmitters(AudioBusStruct* bus, std::vector<int32_t>* out);
void AudioInterface_ClearBusEmitters(AudioBusStruct* bus);
