// The sound engine's state, start-up, tick, channel count, shutdown, sound
// records, whole-file Ogg decoding and the voices.
#include "audio/Audio_Engine.h"
#include "audio/Audio_EngineState.h"

#include <tremor/ivorbisfile.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "audio/AL_Device.h"
#include "audio/AL_Mixer.h"
#include "audio/Audio_Bus.h"
#include "audio/Audio_Common.h"
#include "audio/Audio_Emitter.h"
#include "audio/Audio_Group.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_Record.h"
#include "audio/Audio_SyncGroup.h"
#include "core/MemoryManager.h"
#include "audio/Audio_VoiceTracker.h"
#include "core/Console.h"

namespace audio_engine {

// Runs the sound engine: it owns the API sources, the voices that play on them and the sound
// records, and starts, ticks and shuts them down. Voice i is tied to source i for as long as the
// pool exists. Audio_PlaySound checks the sound, gets a voice from Audio_AllocVoice, sets up its
// source and starts it, and Audio_Tick then moves ramps, stop countdowns, emitters and queues
// forward. Most calls take one id, which from kFirstVoiceId up names a single playing voice and
// below that a sound with its voices. Audio_Init must come before playing, and shutdown stops the
// workers before it takes away sources, sounds and the context.
std::vector<ALuint> s_sources;
// Grows in Audio_AllocVoice and is emptied when the pool is rebuilt or shut down. Entries are not
// null; an idle voice stays here for reuse.
std::vector<CAudioVoice*> s_voices;
// A sound's id is its index here. A null entry is a hole that Audio_AddSound fills again, and
// s_soundNames runs in step with it.
std::vector<CSoundAsset*> s_sounds;
std::vector<char*> s_soundNames;
// Sounds in these tables have ids from 100000, 200000 and 300000 up, in this order.
std::vector<CSoundAsset*> s_bufferSounds, s_queues, s_streams;
int32_t s_defaultListenerMask = 1;

char* CopyText(const char* t, size_t n) {
    char* c = static_cast<char*>(Audio_AlignedAlloc(n + 1, 0));
    if (c) std::memcpy(c, t, n);
    return c;
}

// A voice without a valid source reports AL_INITIAL, as if it had not been started.
ALint SourceState(const CAudioVoice* v) {
    ALint st = AL_INITIAL;
    if (v->sourceIndex >= 0 && size_t(v->sourceIndex) < s_sources.size())
        alGetSourcei(s_sources[v->sourceIndex], AL_SOURCE_STATE, &st);
    return st;
}

// Answers 0 for a voice without a source, which callers test before touching the API.
ALuint SourceOf(const CAudioVoice* v) {
    return (v->sourceIndex >= 0 && size_t(v->sourceIndex) < s_sources.size()) ? s_sources[v->sourceIndex] : 0;
}

// A voice stops being found as soon as its stop begins, so its id is dead to callers while it is
// still winding down.
CAudioVoice* FindVoice(int voiceId) {
    for (CAudioVoice* v : s_voices)
        if (v->active && v->stopCountdown == 0 && v->voiceId == voiceId) return v;
    return nullptr;
}

bool VoicePlaying(const CAudioVoice* v) {
    if (!v->active || !Audio_GetSound(v->soundId)) return false;
    // For an Ogg voice the active flag decides, whatever state its source is in.
    if (v->isOgg) return true;
    const ALint st = SourceState(v);
    return st == AL_PLAYING || st == AL_PAUSED;
}

// Fills the first hole before growing the table, so an index can come round again after its sound
// is deleted.
int TakeSlot(std::vector<CSoundAsset*>& table, CSoundAsset* s) {
    for (size_t i = 0; i < table.size(); i++)
        if (!table[i]) {
            table[i] = s;
            return int(i);
        }
    table.push_back(s);
    return int(table.size() - 1);
}

// Accepts null, so tables with holes can be passed through it entry by entry.
void FreeRecord(CSoundAsset* s) {
    if (!s) return;
    if (s->alBuffer > 0) {
        const ALuint b = ALuint(s->alBuffer);
        if (alIsBuffer(b)) alDeleteBuffers(1, &b);
    }
    delete s;
}

}  // namespace audio_engine

using namespace audio_engine;

namespace {
// Restarted by Audio_Init. Within one run each started voice gets a new number, so an old id
// doesn't match a reused voice.
int32_t s_nextVoiceId = kFirstVoiceId + 1;
}

// Draws from the same counter as Audio_PlaySound, so the two can't hand out the same id.
int32_t audio_engine::TakeVoiceId() { return s_nextVoiceId++; }

namespace {

constexpr float kPlainMaxDistance = 100000.0f;
// Lower than normal priorities, so a voice on its way out is the first to be taken for a new
// sound.
constexpr float kFadePriority = -1000000000.0f;
constexpr int kOggWorkers = 4;
// The most channels audio_channel_num builds a pool of (a multiple of 4).
constexpr int kMaxChannelCount = 1024;

bool s_running = false;
bool s_suspended = false;
int s_sourceCount = 128;
int s_voiceLimit = 127;
// Audio_Tick takes the flag with an exchange, so several requests between two ticks lead to one
// reopening.
std::atomic<bool> s_resetRequest{false};
int s_oggChannels = 0;

// The sources must exist before the tracker is given their names and before the Ogg side is
// started for the same count.
void MakeSources(int count) {
    s_sourceCount = count;
    s_sources.assign(size_t(count), 0);
    alGenSources(count, s_sources.data());
    Audio_CheckError("Generating AL sources");
    CAudioVoiceTracker::Get().SetSourceNames(s_sources.data(), count);
    s_oggChannels = Audio_OggChannelCount(count, kOggWorkers);
    Ogg_Init(count);
    s_voiceLimit = count;
}

void DropSources() {
    // Comes ahead of the empty check and before the sources go, because the workers feed those
    // sources.
    Ogg_Shutdown();
    Audio_FreeSyncGroups();
    if (s_sources.empty()) return;
    // Takes the buffers off first, since a buffer can't be deleted while a source still holds it.
    for (ALuint s : s_sources) alSourcei(s, AL_BUFFER, 0);
    alDeleteSources(ALsizei(s_sources.size()), s_sources.data());
    Audio_CheckError("Deleting AL sources");
    s_sources.clear();
}


}  // namespace

// ---- CAudioRamp ----

void CAudioRamp::Set(float timeMs, float x) {
    const int64_t now = Audio_NowNs();
    // Written so that zero, negative and NaN times all jump to x at once. With endTime at now, the
    // next Update stores the target again.
    if (!(timeMs > 0)) {
        target = x;
        Store(x);
        endTime = now;
        return;
    }
    // Starts from the present value, so changing course in the middle of a ramp makes no jump.
    // From 1 to 0 in 500 ms, delta is -1, and after 250 ms t is 0.5 and the value 0.5.
    start = current;
    target = x;
    delta = x - start;
    startTime = now;
    reciprocal = 1.0f / (timeMs * 1000000.0f);
    endTime = now + int64_t(double(timeMs) * 1000000.0);
}

void CAudioRamp::Update() {
    const int64_t now = Audio_NowNs();
    if (now < endTime) {
        float t = float(now - startTime) * reciprocal;
        t = std::min(1.0f, std::max(0.0f, t));
        Store(start + t * delta);
    } else {
        // Past the end the exact target is stored, free of rounding from the interpolation.
        Store(target);
    }
}

// ---- records ----

CSoundAsset::~CSoundAsset() {
    // The two texts belong to the record. The data and oggData pointers are borrowed and are not
    // freed here.
    Audio_AlignedFree(fileName);
    Audio_AlignedFree(streamPath);
}

int CSoundAsset::GetSampleRate() {
    // A rate once found is cached; a 0 is not, so the buffer is asked again next time.
    if (sampleRate > 0) return sampleRate;
    if (isStreamed || isCompressed) return 0;  // probed by the streaming workers
    if (alBuffer <= 0) return 0;
    ALint v = 0;
    alGetBufferi(ALuint(alBuffer), AL_FREQUENCY, &v);
    // Reads the error to clear it, so a failed query isn't blamed on a later call.
    alGetError();
    return sampleRate = v;
}

// Asks the buffer when there is one and falls back on the stored count if the answer isn't
// positive.
int CSoundAsset::GetChannels() {
    if (isStreamed || isCompressed || alBuffer <= 0) return channels;
    ALint v = 0;
    alGetBufferi(ALuint(alBuffer), AL_CHANNELS, &v);
    alGetError();
    if (v > 0) channels = v;
    return channels;
}

int Audio_AddSound(const SoundEntry& e) {
    CSoundAsset* s = new CSoundAsset();
    const char* fn = e.fileName ? e.fileName : "";
    s->fileName = CopyText(fn, std::strlen(fn));
    if (e.streamPath) s->streamPath = CopyText(e.streamPath, std::strlen(e.streamPath));
    s->gainRamp.Set(0, e.volume);
    s->audioId = e.audioId;
    s->alBuffer = 0;
    s->length = -1.0f;
    s->groupId = e.group;
    const int k = e.kind;
    // Kinds 1 to 100 stream, 102 stays compressed in memory and 103 is decoded on loading. Other
    // kinds leave the flags alone and are loaded as WAV data.
    if ((k > 0 && k < 100) || k == 100) s->isStreamed = s->isCompressed = 1;
    else if (k == 102) s->isCompressed = 1;
    else if (k == 103) s->decompressOnLoad = 1;
    // Cuts at the last dot, so "a.b.ogg" is named "a.b"; without a dot the whole file name is
    // kept.
    const char* dot = std::strrchr(fn, '.');
    char* name = CopyText(fn, dot ? size_t(dot - fn) : std::strlen(fn));
    // Both tables are filled at the same index, or a sound would answer to another one's name.
    for (size_t i = 0; i < s_sounds.size(); i++) {
        if (!s_sounds[i]) {
            s_sounds[i] = s;
            s_soundNames[i] = name;
            return int(i);
        }
    }
    s_sounds.push_back(s);
    s_soundNames.push_back(name);
    return int(s_sounds.size() - 1);
}

CSoundAsset* Audio_GetSound(int id) {
    if (id < 0) return nullptr;
    // The hundred thousands pick the table and the rest is the index: 200003 gives q 2 and n 3,
    // which is the fourth queue.
    const int q = id / 100000, n = id % 100000;
    std::vector<CSoundAsset*>* t = q == 1 ? &s_bufferSounds : q == 2 ? &s_queues : q == 3 ? &s_streams : &s_sounds;
    if (size_t(n) >= t->size()) {
        g_pConsole->Output("vector::_M_range_check: __n (which is %zu) >= this->size() (which is %zu)", size_t(n),
                           t->size());
        return nullptr;
    }
    CSoundAsset* s = (*t)[size_t(n)];
    // A stream marked as freed counts as gone although its record is still in the table.
    if (q == 3 && s && s->isFreed) return nullptr;
    return s;
}

const char* Audio_GetSoundName(int id) {
    // Names exist for the plain sounds alone, so ids from 100000 up give null.
    if (id < 0 || id >= 100000 || size_t(id) >= s_soundNames.size()) return nullptr;
    return s_soundNames[size_t(id)];
}

int Audio_SoundCount() { return int(s_sounds.size()); }

void Audio_AttachSoundData(int group, int audioId, const uint8_t* data) {
    for (CSoundAsset* s : s_sounds)
        if (s && s->groupId == group && s->audioId == audioId) {
            // Keeps the pointer without copying, so the data must stay in place while the record
            // uses it. The first match gets it.
            s->data = data;
            return;
        }
}

// Turns attached data into something playable. The data is a 4-byte length followed by that many
// bytes of sound.
void Audio_PrepareSoundData(CSoundAsset* s, int group) {
    if (!s || !s->data) return;
    // Without groups the sound is put in group 0 and loaded; otherwise sounds of other groups are
    // passed over.
    if (Audio_GroupCount() == 0) s->groupId = 0;
    else if (s->groupId != group) return;
    uint32_t len;
    // Copied byte by byte because the data need not be aligned for a 32-bit read.
    std::memcpy(&len, s->data, 4);
    // Streamed sounds also carry the compressed flag, so this test has to come before the one for
    // isCompressed.
    if (s->isStreamed) return;
    if (s->decompressOnLoad) {
        s->oggData = s->data + 4;
        // oggSize is signed, so a length of 3000000000 is held at 2147483647.
        s->oggSize = int32_t(std::min<uint32_t>(len, INT32_MAX));
        s->alBuffer = int32_t(DecompressOgg(s));
        if (s->alBuffer > 0) ZQAL_BufferOwnData(ALuint(s->alBuffer));
    } else if (s->isCompressed) {
        // Keeps pointing into the loaded data; nothing is decoded yet.
        s->oggData = s->data + 4;
        s->oggSize = int32_t(std::min<uint32_t>(len, INT32_MAX));
    } else {
        const ALuint b = ZQAL_CreateBufferFromWAV(s->data + 4, len);
        // On failure alBuffer stays 0, and Audio_PlaySound then refuses the sound.
        if (b && alGetError() == AL_NO_ERROR) s->alBuffer = int32_t(b);
    }
}

// Decodes the whole sound into one block and hands that to a new buffer. Returns the buffer's
// name, or 0 on failure with the decoder closed and the block freed.
uint32_t DecompressOgg(CSoundAsset* s) {
    if (!s || !s->oggData || s->oggSize <= 0) return 0;
    const char* name = s->fileName ? s->fileName : "";
    g_pConsole->Output("Decoding ogg %s ...\n", name);
    OggMemorySource mem{s->oggData, size_t(s->oggSize), 0};
    OggVorbis_File vf;
    const int r = Ogg_OpenMemory(&vf, &mem);
    if (r != 0) {
        g_pConsole->Output("Error %d opening ogg stream for %s\n", r, name);
        return 0;
    }
    vorbis_info* info = ov_info(&vf, -1);
    const int channels = info ? info->channels : 0;
    const long rate = info ? info->rate : 0;
    if (channels < 1 || channels > 2) {
        // Decoding more channels into a stereo-sized block would interleave
        // them as garbage: refuse the sound instead.
        g_pConsole->Output("Ogg %s has %d channels: only mono and stereo sounds can be played\n", name, channels);
        ov_clear(&vf);
        return 0;
    }
    const int64_t frames = ov_pcm_total(&vf, -1);
    // 16-bit samples take 2 bytes a frame in mono and 4 in stereo, so 44100 stereo frames need
    // 176400 bytes. An error or an empty stream gives size 0, which is refused below.
    const long long size = frames > 0 ? (long long)frames * (channels == 1 ? 2 : 4) : 0;
    // The upper limit is there because alBufferData takes a 32-bit size.
    uint8_t* block = (size > 0 && size <= INT32_MAX) ? static_cast<uint8_t*>(Audio_AlignedAlloc(size_t(size), 16)) : nullptr;
    if (!block) {
        g_pConsole->Output("ERROR: failed to allocate buffer of %lld bytes for sound %s\n", size, name);
        ov_clear(&vf);
        return 0;
    }
    long long filled = 0;
    // ov_read may return fewer bytes than asked for, so it is called until the block is full, with
    // at most 1 MiB requested at a time.
    while (filled < size) {
        int bitstream = 0;
        const int chunk = int(std::min<long long>(size - filled, 1 << 20));
        const long got = ov_read(&vf, reinterpret_cast<char*>(block + filled), chunk, &bitstream);
        if (got < 0) {
            g_pConsole->Output("ov_read error: %d\n", int(got));
            break;
        }
        if (got == 0) break;
        filled += got;
    }
    if (filled < size) g_pConsole->Output("Ogg unexpected decompressed size: %d (expected: %lld)\n", int(filled), size);
    ALuint buf = 0;
    alGenBuffers(1, &buf);
    alBufferData(buf, channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16, block, ALsizei(size), ALsizei(rate));
    // Up to here the block still belongs to this function, so the failure path frees it by hand
    // along with the buffer.
    if (Audio_CheckError("DecompressOgg: alBufferData") != 0 || buf == 0) {
        if (buf) alDeleteBuffers(1, &buf);
        Audio_AlignedFree(block);
        ov_clear(&vf);
        return 0;
    }
    // The caller marks the buffer as owning the block; until then a failure
    // there would leak it, so mark it here as well.
    ZQAL_BufferOwnData(buf);
    s->sampleRate = int32_t(rate);
    s->channels = channels;
    ov_clear(&vf);
    return buf;
}

// ---- engine life ----

int Audio_OggChannelCount(int sources, int workers) {
    // Rounds up to a multiple of the worker count: 126 sources with 4 workers give 129 / 4 * 4 =
    // 128. No workers gives 0, which also avoids dividing by zero.
    if (workers <= 0) return 0;
    // In 64 bits, and never past the largest multiple an int holds.
    const int64_t up = (int64_t(sources) + workers - 1) / workers * workers;
    return int(std::min<int64_t>(up, INT32_MAX / workers * workers));
}

int Audio_CheckError(const char* context) {
    // Reading the error also clears it, so what is reported may stem from an earlier call than the
    // one the context names.
    const ALenum e = alGetError();
    if (e != AL_NO_ERROR) {
        if (context) g_pConsole->Output("OpenAL error: %d (%s)\n", e, context);
        else g_pConsole->Output("OpenAL error: %d\n", e);
    }
    return e;
}

bool Audio_IsRunning() { return s_running; }

void Audio_Init() {
    // A second call while running changes nothing.
    if (s_running) return;
    // Has to come first, as the source and listener calls below need a current context.
    ZQAL_Init();
    Audio_CheckError("Initialising AL");
    // A manager that already exists is kept, along with its buses.
    if (!g_AudioBusManager.load()) {
        AudioBus_ResetIds();
        g_AudioBusManager.store(new CAudioBusManager());
    }
    s_voiceLimit = 127;
    s_nextVoiceId = kFirstVoiceId + 1;
    // 127 + 1 makes 128 sources, and MakeSources then raises the voice limit to the same number.
    MakeSources(s_voiceLimit + 1);
    Audio_ResetListener();
    alDistanceModel(AL_INVERSE_DISTANCE);
    alListener3f(AL_POSITION, 0, 0, 0);
    const float orient[6] = {0, 0, 1, 0, 1, 0};
    alListenerfv(AL_ORIENTATION, orient);
    Audio_CheckError("Audio_Init");
    s_suspended = false;
    s_running = true;
}

// Leaves a request behind; the device itself is reopened in the next Audio_Tick that runs.
void Audio_RequestDeviceReset() { s_resetRequest.store(true); }

void Audio_Tick() {
    if (!s_running || s_suspended) return;
    if (s_resetRequest.exchange(false)) {
        CAudioContext* c = AL_CurrentContext();
        if (c && c->device) {
            alcCloseDevice(c->device);
            // Cleared between closing and opening so the context doesn't point at a closed device.
            // If opening fails it stays null and the buses are told 0 for both values.
            ZQAL_SetContextDevice(c, nullptr);
            ALCdevice_struct* d = alcOpenDevice(nullptr);
            ZQAL_SetContextDevice(c, d);
            if (CAudioBusManager* m = g_AudioBusManager.load())
                m->NotifyDeviceChange({d ? d->frequency : 0, d ? d->outputChannels : 0});
        }
    }
    CAudioVoiceTracker::Get().Update();
    const int64_t now = Audio_NowNs();
    int64_t zero = 0;
    // Takes effect while the value is still 0, so the first tick after start-up sets it and later
    // ticks leave it alone.
    g_MixerLastMixTime.compare_exchange_strong(zero, now);
    AL_SetPlayStamp(now);
    Audio_UpdateGroups();
    Audio_ApplyListener();
    Audio_CheckError("Audio_Tick Start");
    Ogg_Update();
    Audio_UpdateSyncGroups();
    // Sound ramps move before the voice loop, so ApplyMixGain below works with this tick's values.
    for (auto* t : {&s_sounds, &s_bufferSounds, &s_queues, &s_streams})
        for (CSoundAsset* s : *t)
            if (s) s->gainRamp.Update();
    for (CAudioVoice* v : s_voices) {
        if (v->stopCountdown != 0) {
            // Stop(false) sets 1. The next tick makes it 2, and the one after sees 2 and stops the
            // voice for good. A plain voice is released there and then with the count at 0; an Ogg
            // voice is left at 3, and the following tick sets it back to 0.
            const int old = v->stopCountdown++;
            if (old == 2) v->Stop(true);
            else if (old > 2) v->stopCountdown = 0;
        } else if (v->active) {
            v->gainRamp.Update();
            if (v->active && v->stopCountdown == 0) v->ApplyMixGain();
        }
    }
    Audio_UpdateEmitters();
    // Takes back the buffers each queue has finished with. A queue plays on one voice at a time,
    // so the search ends at the first match.
    for (size_t i = 0; i < s_queues.size(); i++) {
        if (!s_queues[i]) continue;
        const int id = 200000 + int(i);
        for (CAudioVoice* v : s_voices)
            if (v->soundId == id && v->stopCountdown == 0) {
                Audio_RecycleQueueBuffers(v, id, false);
                break;
            }
    }
    Audio_CheckError("Audio_Tick End");
}

void Audio_SetChannelCount(int n) {
    // Each channel is an API source, a voice and, once a stream plays on it,
    // a worker's staging block: a count far past any mix only exhausts
    // memory, so it is held at the most the pool is built for.
    if (n > kMaxChannelCount) {
        g_pConsole->Output("audio_channel_num: %d channels asked for, %d made\n", n, kMaxChannelCount);
        n = kMaxChannelCount;
    }
    const int m = std::max(n, 2);
    // Adds the remainder by 4: 8 stays 8, 6 becomes 8, and 1 is first raised to 2 and becomes 4.
    const int count = m + m % 4;
    // An unchanged count returns here, so sounds that are playing go on undisturbed.
    if (count == s_sourceCount) return;
    g_pConsole->Output("Audio setting channel count to %d\n", count);
    if (!s_running) {
        s_sourceCount = count;
        return;
    }
    // Stops the voices while their sources still exist. They are deleted after DropSources, once
    // the Ogg workers that were given them have been shut down.
    for (CAudioVoice* v : s_voices) v->Stop(true);
    DropSources();
    for (CAudioVoice* v : s_voices) delete v;
    s_voices.clear();
    // Forgets the old pool before MakeSources registers the new source names.
    CAudioVoiceTracker::Get().Clear();
    MakeSources(count);
}

int Audio_GetSourceCount() { return s_sourceCount; }

void Audio_Suspend() {
    g_pConsole->Output("Suspending Audio...\n");
    // Holds back the tick. Ramps go by the clock, so one whose end passes meanwhile lands on its
    // target in the first tick after resuming.
    s_suspended = true;
    g_pConsole->Output("Audio Suspended\n");
}

void Audio_Resume() {
    if (s_suspended) s_suspended = false;
}

void Audio_Shutdown() {
    if (!s_running) {
        // Records the readers made for a game whose engine never started.
        Audio_FreeSounds();
        return;
    }
    // Done first, while sources, sounds and workers are still there to be stopped.
    for (CAudioVoice* v : s_voices) v->Stop(true);
    // The workers stop before the sources and the device they feed go away;
    // recorders stop before the output device lets the library go.
    Ogg_Shutdown();
    Audio_FreeSyncGroups();
    Audio_FreeRecorders();
    // The output device goes first, so no block is mixed from here on.
    if (CAudioContext* c = AL_CurrentContext()) {
        if (c->device) alcCloseDevice(c->device);
        ZQAL_SetContextDevice(c, nullptr);
    }
    // Must come before the bus manager is deleted, because it takes the emitters off their buses.
    Audio_FreeEmitters();
    Audio_FreeGroups();
    DropSources();
    // After the sources, so no source still holds a buffer that is deleted here.
    Audio_FreeSounds();
    for (CAudioVoice* v : s_voices) delete v;
    s_voices.clear();
    ZQAL_Exit();
    // The exchange makes the global pointer null before the object is destroyed, so later loads
    // find no manager.
    delete g_AudioBusManager.exchange(nullptr);
    CAudioVoiceTracker::Get().Clear();
    (void)CAudioVoiceTracker::Get().TakeEnded();
    // Back to 0 so that the first tick of another run stamps it afresh.
    g_MixerLastMixTime.store(0);
    s_sourceCount = 128;
    s_running = false;
}

// Also used by Audio_Shutdown when the engine was not started, so it must cope with empty tables.
void Audio_FreeSounds() {
    for (auto* t : {&s_sounds, &s_bufferSounds, &s_queues, &s_streams}) {
        for (CSoundAsset* s : *t) FreeRecord(s);
        t->clear();
    }
    for (char* n : s_soundNames) Audio_AlignedFree(n);
    s_soundNames.clear();
    Audio_FreeGroups();
    // The records borrow pointers into loaded data, so the blocks are freed after the records are
    // gone. The loop ends when null comes back.
    for (void* p = Audio_PopGroupDataToFree(); p; p = Audio_PopGroupDataToFree()) KN_FREE(p);
    Audio_ClearQueueEvents();
}

int Audio_GetEndedVoiceCount() { return CAudioVoiceTracker::Get().EndedCount(); }

// ---- voices ----

int Audio_VoiceCount() { return int(s_voices.size()); }
CAudioVoice* Audio_Voice(int i) { return (i >= 0 && size_t(i) < s_voices.size()) ? s_voices[size_t(i)] : nullptr; }
uint32_t Audio_SourceName(int i) { return (i >= 0 && size_t(i) < s_sources.size()) ? s_sources[size_t(i)] : 0; }

// Adds the voice's own ramp to the mix gain, for those who want the complete value.
float CAudioVoice::GetFinalGain() const { return GetMixGain() * gainRamp.Get(); }

// Multiplies the sound, emitter and group gains, with 1 for a missing one: 0.5 * 0.8 * 0.5 gives
// 0.2. The voice's own gain is left out because SetGain sends it as a fade, and it would otherwise
// count twice.
float CAudioVoice::GetMixGain() const {
    const CSoundAsset* s = Audio_GetSound(soundId);
    const CAudioEmitter* e = static_cast<const CAudioEmitter*>(emitter);
    const CAudioRamp* g = s ? Audio_GroupGainRamp(s->groupId) : nullptr;
    return (s ? s->gainRamp.Get() : 1.0f) * (e ? e->gain : 1.0f) * (g ? g->Get() : 1.0f);
}

// Runs the change twice over: in the ramp, which answers queries, and as a fade on the source,
// which is heard.
void CAudioVoice::SetGain(float gain, int timeMs) {
    gainRamp.Set(float(timeMs), gain);
    if (const ALuint src = SourceOf(this)) ZQAL_SourceFade(src, gain, float(timeMs));
}

void CAudioVoice::ApplyMixGain() const {
    if (const ALuint src = SourceOf(this)) alSourcef(src, AL_GAIN, GetMixGain());
}

float CAudioVoice::GetFinalPitch() const {
    const CSoundAsset* s = Audio_GetSound(soundId);
    const CAudioEmitter* e = static_cast<const CAudioEmitter*>(emitter);
    return (s ? s->pitch : 1.0f) * pitch * (e ? e->pitch : 1.0f);
}

float CAudioVoice::GetStartOffset() const {
    // -1 means no offset was given and the sound's own start position applies; 0 is a real offset.
    if (offset != -1.0f) return offset;
    const CSoundAsset* s = Audio_GetSound(soundId);
    return s ? s->startPosition : 0.0f;
}

// Makes the voice idle and unhooks it from its emitter, queue and buffer. The source must have
// stopped by now, since OpenAL refuses a change of AL_BUFFER on a playing or paused source.
void CAudioVoice::Release() {
    active = false;
    stopCountdown = 0;
    stopRequested = false;
    if (emitter) static_cast<CAudioEmitter*>(emitter)->RemoveVoice(this);
    emitter = nullptr;
    // Queued buffers are handed back before AL_BUFFER is set to 0, which empties the source's
    // queue.
    if (IsQueueId(soundId)) Audio_RecycleQueueBuffers(this, soundId, true);
    if (ALuint src = SourceOf(this)) alSourcei(src, AL_BUFFER, 0);
}

// With immediate set, the source stops now; otherwise the voice is silenced and Audio_Tick ends it
// two ticks later.
void CAudioVoice::Stop(bool immediate) {
    // A queue's voice goes on even when inactive, as it may still hold buffers to hand back.
    if (!active && !IsQueueId(soundId)) return;
    CSoundAsset* s = Audio_GetSound(soundId);
    if (immediate) {
        // A voice already counting down was reported when its countdown began, so the tracker
        // isn't told a second time.
        if (!IsQueueId(soundId) && stopCountdown <= 0) CAudioVoiceTracker::Get().VoiceStopped(sourceIndex);
        stopRequested = true;
        // Without its sound the voice is just marked, and nothing is sent to the source.
        if (!s) return;
        if (IsOggSound(s) || isOgg) {
            // The worker closes the stream; the next tick releases the voice.
            Ogg_Stop(this);
            return;
        }
        alSourceStop(SourceOf(this));
        if (const ALenum e = alGetError()) g_pConsole->Output("Error stopping sound %d error code %d\n", soundId, e);
        Release();
        return;
    }
    // A repeated gentle stop doesn't restart the countdown.
    if (stopCountdown != 0) return;
    stopCountdown = 1;
    SetGain(0.0f, 0);
    priority = kFadePriority;
    if (!IsQueueId(soundId)) CAudioVoiceTracker::Get().VoiceStopped(sourceIndex);
}

// Looks for a voice in order of cost: the queue's own voice, an idle or finished one, a new one,
// and last a less important one that is cut off. Null means the sound can't be played.
CAudioVoice* Audio_AllocVoice(int soundId, float priority) {
    CSoundAsset* snd = Audio_GetSound(soundId);
    if (!snd) return nullptr;
    const size_t n = s_voices.size();
    // A queue comes back to the voice it used before, since its buffers sit on that voice's
    // source.
    if (IsQueueId(soundId)) {
        for (CAudioVoice* v : s_voices)
            if (v->soundId == soundId && v->stopCountdown == 0) {
                if (!v->active) return v;
                const ALint st = SourceState(v);
                if (IsOggSound(snd) || st == AL_PLAYING || st == AL_PAUSED) {
                    g_pConsole->Output("Warning: Can only play one instance of each audio queue.\n");
                    return nullptr;
                }
                return v;
            }
    }
    for (size_t i = 0; i < n; i++) {
        CAudioVoice* v = s_voices[i];
        if (IsQueueId(v->soundId)) {
            ALint queued = 0;
            alGetSourcei(SourceOf(v), AL_BUFFERS_QUEUED, &queued);
            // A source with buffers still queued belongs to its queue even when idle, and must not
            // be given to another sound.
            if (queued > 0) continue;
        }
        if (!v->active && v->stopCountdown == 0) return v;
        // The source state of an Ogg voice doesn't tell whether its stream has ended, so an active
        // one isn't taken here.
        if (v->isOgg) continue;
        const ALint st = SourceState(v);
        if (st == AL_INITIAL || st == AL_STOPPED) {
            // The sound ran out by itself, so its emitter slot and buffer are cleared before the
            // voice is reused.
            v->Release();
            return v;
        }
    }
    // The new voice takes the source with its own index, so both the limit and the number of
    // sources bound the growth.
    if (int(n) < s_voiceLimit && n < s_sources.size()) {
        CAudioVoice* v = new CAudioVoice();
        v->sourceIndex = int32_t(n);
        v->listenerMask = s_defaultListenerMask;
        s_voices.push_back(v);
        return v;
    }
    // The threshold drops with each better candidate, so the lowest priority wins. A new sound at
    // 10 against 5, 3 and 10 takes the 3; against voices all at 10 it gets nothing, as equal
    // priority isn't enough.
    float threshold = priority;
    CAudioVoice* cand = nullptr;
    for (CAudioVoice* v : s_voices) {
        if (!v->active) {
            cand = v;
            break;
        }
        // A plain sound doesn't push out an Ogg voice, whose stop is finished later by a worker.
        if (!IsOggSound(snd) && v->isOgg) continue;
        if (threshold > v->priority) {
            cand = v;
            threshold = v->priority;
        }
    }
    if (!cand) return nullptr;
    cand->Stop(true);
    return cand;
}

// Returns the new voice's id, or -1 if the sound can't start. Kind 1 plays at a fixed point, kind
// 2 on an emitter and other kinds at the listener.
int Audio_PlaySound(const AudioPlaySoundParams& p) {
    CSoundAsset* snd = Audio_GetSound(p.sound);
    if (!snd) {
        g_pConsole->Output("Error: No sound found for asset index %d\n", p.sound);
        return -1;
    }
    // Applies to ids below 100000; queues and the other created sounds don't depend on a loaded
    // group.
    if (p.sound < 100000 && !Audio_IsGroupLoaded(snd->groupId) && Audio_GroupCount() > 0) {
        const char* name = Audio_GetSoundName(p.sound);
        g_pConsole->Output("Error: Audio group for %s (%d) is not loaded\n", name ? name : "", snd->groupId);
        return -1;
    }
    CAudioEmitter* em = p.kind == 2 ? Audio_GetEmitter(p.emitter) : nullptr;
    if (p.kind == 2 && !em) {
        g_pConsole->Output("Error: No emitter found for index %d\n", p.emitter);
        return -1;
    }
    // Asked for after the checks above, so a call refused by them doesn't cut off another sound.
    CAudioVoice* v = Audio_AllocVoice(p.sound, float(p.priority));
    if (!v) return -1;
    Audio_CheckError("Before playing sound");
    // Set-up.
    v->stopCountdown = 0;
    v->voiceId = s_nextVoiceId++;
    v->soundId = p.sound;
    v->priority = float(p.priority);
    v->offset = float(p.offset);
    v->pitch = float(p.pitch);
    v->listenerMask = p.listenerMask;
    // A queue plays what is put into it, so the loop request is dropped.
    v->loop = p.loop && !IsQueueId(p.sound);
    v->emitter = em;
    if (em) em->AddVoice(v);
    v->loopStart = snd->loopStart;
    v->loopEnd = snd->loopEnd;
    const ALuint src = SourceOf(v);
    const bool ogg = IsOggSound(snd);
    if (ogg) {
        // The worker feeds the stream in pieces, so looping on the source is switched off; the
        // wish is kept in v->loop.
        alSourcei(src, AL_LOOPING, 0);
    } else if (!IsQueueId(p.sound)) {
        // The buffer goes on before the offset, which is a position within it.
        alSourcei(src, AL_BUFFER, snd->alBuffer > 0 ? snd->alBuffer : 0);
        alSourcef(src, AL_SEC_OFFSET, v->GetStartOffset());
        alSourcei(src, AL_LOOPING, p.loop ? 1 : 0);
        ZQAL_SourceLoopPoint(src, ZQAL_LOOP_START, v->loopStart);
        ZQAL_SourceLoopPoint(src, ZQAL_LOOP_END, v->loopEnd);
    }
    v->SetGain(float(p.gain), 0);
    v->ApplyMixGain();
    alSourcef(src, AL_PITCH, v->GetFinalPitch());
    CAudioBusManager* mgr = g_AudioBusManager.load();
    // Falls back from the emitter's bus to the main bus, and to null when there is no manager.
    ZQAL_SourceBus(src, em && em->bus ? em->bus : mgr ? mgr->MainBus() : nullptr);
    ZQAL_SetPlayMask(uint32_t(v->listenerMask));
    if (p.kind == 1) {
        alSourcef(src, AL_MAX_DISTANCE, float(p.falloffMax));
        alSourcei(src, AL_SOURCE_RELATIVE, 0);
        alSource3f(src, AL_POSITION, float(p.x), float(p.y), float(p.z));
        alSource3f(src, AL_VELOCITY, 0, 0, 0);
        alSourcef(src, AL_REFERENCE_DISTANCE, float(p.falloffRef));
        alSourcef(src, AL_ROLLOFF_FACTOR, float(p.falloffFactor));
        alSourcei(src, AL_DISTANCE_MODEL, Audio_GetFalloffModel());
    } else if (p.kind == 2) {
        // Takes the emitter's present values; Audio_UpdateEmitters keeps position and velocity
        // current from then on.
        alSourcef(src, AL_MAX_DISTANCE, em->falloffMax);
        alSourcei(src, AL_SOURCE_RELATIVE, 0);
        alSource3f(src, AL_POSITION, em->x, em->y, em->z);
        alSource3f(src, AL_VELOCITY, em->vx, em->vy, em->vz);
        alSourcef(src, AL_REFERENCE_DISTANCE, em->falloffRef);
        alSourcef(src, AL_ROLLOFF_FACTOR, em->falloffFactor);
        alSourcei(src, AL_DISTANCE_MODEL, Audio_GetFalloffModel());
    } else {
        alSourcef(src, AL_MAX_DISTANCE, kPlainMaxDistance);
        // Relative and at the origin puts the source on the listener, so distance doesn't make it
        // quieter.
        alSourcei(src, AL_SOURCE_RELATIVE, 1);
        alSource3f(src, AL_POSITION, 0, 0, 0);
        alSource3f(src, AL_VELOCITY, 0, 0, 0);
    }
    // Start.
    bool ok;
    if (IsQueueId(p.sound)) {
        ZQAL_SetPlayMask(uint32_t(v->listenerMask));
        alSourcePlay(src);
        ok = true;
    } else if (ogg) {
        ok = Ogg_Play(v, snd);
    } else if (snd->alBuffer <= 0) {
        // No buffer means the sound's data was not loaded or could not be read.
        ok = false;
    } else {
        ZQAL_BufferName(ALuint(snd->alBuffer), snd->fileName);
        ZQAL_SetPlayMask(uint32_t(v->listenerMask));
        alSourcePlay(src);
        ok = true;
    }
    if (!ok) {
        // Undoes the AddVoice above, or the emitter would hold a voice that isn't playing on it.
        if (v->emitter) static_cast<CAudioEmitter*>(v->emitter)->RemoveVoice(v);
        v->emitter = nullptr;
        return -1;
    }
    v->stopRequested = false;
    v->isOgg = ogg;
    // Set once the start has worked, as this flag makes the tick, FindVoice and the emitter treat
    // the voice as live.
    v->active = true;
    Audio_CheckError("After playing sound");
    // Queues are not reported here, which matches Stop leaving them out as well.
    if (!IsQueueId(p.sound)) CAudioVoiceTracker::Get().VoiceStarted(v->sourceIndex, v->voiceId, p.sound);
    return v->voiceId;
}

void Audio_StopSound(int id) {
    // A voice id stops that one voice; a smaller id is a sound and stops the voices playing it.
    if (id >= kFirstVoiceId) {
        if (CAudioVoice* v = FindVoice(id)) v->Stop(false);
        return;
    }
    // Includes an inactive voice if the id is a queue, so its buffers are handed back too.
    for (CAudioVoice* v : s_voices)
        if (v->soundId == id && !v->stopRequested && v->stopCountdown == 0 && (v->active || IsQueueId(id)))
            v->Stop(false);
}

void Audio_StopAll(bool immediate) {
    for (CAudioVoice* v : s_voices) v->Stop(immediate);
}

namespace {
void PauseVoice(CAudioVoice* v) {
    if (!v || !v->active || !Audio_GetSound(v->soundId)) return;
    // When this answers true, the Ogg side has taken note of the pause and the source is left
    // alone.
    if (v->isOgg && Ogg_SetPendingPause(v, true)) return;
    if (SourceState(v) == AL_PLAYING) {
        alSourcePause(SourceOf(v));
        if (const ALenum e = alGetError()) g_pConsole->Output("Error pausing sound %d error code %d\n", v->soundId, e);
    }
}
void ResumeVoice(CAudioVoice* v) {
    if (!v || !v->active || !Audio_GetSound(v->soundId)) return;
    if (v->isOgg && Ogg_SetPendingPause(v, false)) return;
    // Checked because alSourcePlay on a source that is already playing would start it again from
    // the beginning.
    if (SourceState(v) == AL_PAUSED) {
        ZQAL_SetPlayMask(uint32_t(v->listenerMask));
        alSourcePlay(SourceOf(v));
        if (const ALenum e = alGetError()) g_pConsole->Output("Error resuming sound %d error code %d\n", v->soundId, e);
    }
}
}  // namespace

void Audio_PauseSound(int id) {
    if (id >= kFirstVoiceId) return PauseVoice(FindVoice(id));
    for (CAudioVoice* v : s_voices)
        if (v->soundId == id) PauseVoice(v);
}

void Audio_ResumeSound(int id) {
    if (id >= kFirstVoiceId) return ResumeVoice(FindVoice(id));
    for (CAudioVoice* v : s_voices)
        if (v->soundId == id) ResumeVoice(v);
}

// A paused voice counts as playing, since VoicePlaying accepts AL_PAUSED; Audio_IsPaused tells the
// two apart.
bool Audio_IsPlaying(int id) {
    if (id >= kFirstVoiceId) {
        CAudioVoice* v = FindVoice(id);
        return v && VoicePlaying(v);
    }
    for (CAudioVoice* v : s_voices)
        if (v->soundId == id && v->stopCountdown == 0 && VoicePlaying(v)) return true;
    return false;
}

bool Audio_IsPaused(int id) {
    if (id >= kFirstVoiceId) {
        CAudioVoice* v = FindVoice(id);
        return v && SourceState(v) == AL_PAUSED;
    }
    for (CAudioVoice* v : s_voices)
        if (v->soundId == id && v->active && SourceState(v) == AL_PAUSED) return true;
    return false;
}

float Audio_GetSoundGain(int id) {
    if (id >= kFirstVoiceId) {
        CAudioVoice* v = FindVoice(id);
        // The value the ramp has reached, which during a change is not yet the target.
        return v ? v->gainRamp.Get() : 0.0f;
    }
    CSoundAsset* s = id >= 0 && id < 400000 ? Audio_GetSound(id) : nullptr;
    return s ? s->gainRamp.Get() : 0.0f;
}

void Audio_SetSoundGain(int id, float gain, int timeMs) {
    // Turns NaN as well as negative gains into 0.
    if (!(gain >= 0)) gain = 0;
    if (id >= kFirstVoiceId) {
        CAudioVoice* v = FindVoice(id);
        if (!v) return;
        v->SetGain(gain, timeMs);
        return;
    }
    CSoundAsset* s = Audio_GetSound(id);
    if (!s) return;
    s->gainRamp.Set(float(timeMs), gain);
    // A timed change reaches the voices from Audio_Tick as the ramp moves. An immediate one is
    // sent here without waiting for a tick.
    if (timeMs != 0) return;
    for (CAudioVoice* v : s_voices)
        if (v->soundId == id && v->active && v->stopCountdown == 0 && SourceOf(v))
            v->ApplyMixGain();
}

// An unknown id answers 1, the neutral pitch, whereas Audio_GetSoundGain answers 0.
float Audio_GetSoundPitch(int id) {
    if (id >= kFirstVoiceId) {
        CAudioVoice* v = FindVoice(id);
        return v ? v->pitch : 1.0f;
    }
    CSoundAsset* s = Audio_GetSound(id);
    return s ? s->pitch : 1.0f;
}

void Audio_SetSoundPitch(int id, float pitch) {
    // Keeps the pitch within 0.0039 to 256, so 0 and NaN both become 0.0039 and the sound creeps
    // on instead of standing still.
    pitch = std::isnan(pitch) ? 0.0039f : std::min(256.0f, std::max(0.0039f, pitch));
    if (id >= kFirstVoiceId) {
        CAudioVoice* v = FindVoice(id);
        if (!v) return;
        v->pitch = pitch;
        alSourcef(SourceOf(v), AL_PITCH, v->GetFinalPitch());
        return;
    }
    CSoundAsset* s = Audio_GetSound(id);
    if (!s) return;
    s->pitch = pitch;
    // The pitch is stored on the sound, but sources hold the finished product, so the live voices
    // have to be sent theirs again.
    for (CAudioVoice* v : s_voices)
        if (v->soundId == id && v->active && v->stopCountdown == 0) alSourcef(SourceOf(v), AL_PITCH, v->GetFinalPitch());
}
