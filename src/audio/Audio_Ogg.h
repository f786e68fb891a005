// Ogg Vorbis streaming: four workers, each serving every fourth source of the
// engine's pool, decode compressed and streamed sounds a little ahead of
// playback into two 16384-byte AL buffers per voice. Workers only touch
// their channels and the API; voices are released by the main thread when a
// worker reports a channel as no longer in use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CAudioVoice;
struct CSoundAsset;

// (Re)creates the workers' records for a pool of `sources` (started lazily).
void Ogg_Init(int sources);
// Stops and joins every worker, closing its streams.
void Ogg_Shutdown();
// Hands a voice's sound to the channel of its source; false when there is
// no channel for it.
bool Ogg_Play(CAudioVoice* v, CSoundAsset* s);
void Ogg_Stop(CAudioVoice* v);
void Ogg_Seek(CAudioVoice* v, double seconds);
void Ogg_SetLoop(CAudioVoice* v, bool loop);
void Ogg_SetLoopStart(CAudioVoice* v, double seconds);
void Ogg_SetLoopEnd(CAudioVoice* v, double seconds);
// While the play command is still pending: remember a pause (or drop it).
bool Ogg_SetPendingPause(CAudioVoice* v, bool paused);
// The stream position of a voice in seconds (0 when unknown).
double Ogg_GetTrackPosition(CAudioVoice* v, int sampleRate);
// Per tick on the main thread: prints worker errors, releases voices whose
// channel ended, and runs a pass for workers that could not be started.
void Ogg_Update();
// The passes of workers that could not be started, at most one per 16 ms
// each: also run after every active-list update, so streams keep flowing
// between ticks.
void Ogg_Poll();
// Test seam: workers created from now on poll on the main thread as if their
// threads could not start.
void Ogg_SetForcePollingForTest(bool on);
// Opens a sound's data once to learn its length, rate and channels.
void Ogg_ProbeSound(CSoundAsset* s);
// Ogg data held in memory, read through the decoder's callbacks (a seek
// outside the data fails and leaves the position at its end).
struct OggMemorySource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};
// ov_open_callbacks over the source; vf is an OggVorbis_File.
int Ogg_OpenMemory(void* vf, OggMemorySource* src);
// Opens a sound's stream (its file when streamed, else its data in memory
// through mem) into vf, an OggVorbis_File; false with the error text. Only
// mono and stereo streams open.
bool Ogg_OpenSound(void* vf, CSoundAsset* s, OggMemorySource* mem, int* channels, int* rate, std::string* err);
// The decoder's text for an error code.
const char* Ogg_ErrorText(int code);
// Test seam: decode arbitrary bytes through the memory callbacks and the
// channel fill; answers the bytes decoded (negative: the open failed).
long Ogg_DecodeMemoryForTest(const uint8_t* data, size_t size);
