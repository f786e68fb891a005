// The sound engine's tables and small voice helpers, shared by the engine's
// own files (voices, emitters, run-time sounds, properties, groups). Nothing
// outside src/audio includes it; all of it is main-thread state.
#pragma once
#include <cstdint>
#include <vector>

#include "audio/AL_Api.h"
#include "audio/Audio_Engine.h"

namespace audio_engine {

constexpr int kFirstVoiceId = 400000;

extern std::vector<ALuint> s_sources;
extern std::vector<CAudioVoice*> s_voices;
extern std::vector<CSoundAsset*> s_sounds;
extern std::vector<char*> s_soundNames;
extern std::vector<CSoundAsset*> s_bufferSounds, s_queues, s_streams;
extern int32_t s_defaultListenerMask;

// The next voice id (each set-up of a voice takes one).
int32_t TakeVoiceId();
char* CopyText(const char* t, size_t n);
inline bool IsQueueId(int id) { return id >= 200000 && id < 300000; }
inline bool IsOggSound(const CSoundAsset* s) { return s && (s->isStreamed || s->isCompressed); }
ALint SourceState(const CAudioVoice* v);
ALuint SourceOf(const CAudioVoice* v);
// The first active voice with a zero countdown carrying the id.
CAudioVoice* FindVoice(int voiceId);
// Active, its sound exists, and its source plays or is paused (Ogg voices
// count as playing while active).
bool VoicePlaying(const CAudioVoice* v);
// Takes the first empty slot of a table, else appends; answers the slot.
int TakeSlot(std::vector<CSoundAsset*>& table, CSoundAsset* s);
// Deletes a record with its names and its API buffer when that is valid.
void FreeRecord(CSoundAsset* s);

}  // namespace audio_engine
