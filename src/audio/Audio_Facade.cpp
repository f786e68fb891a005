// The audio facade's operations: every one tests the "-noaudio" switch first
// and answers its neutral value when audio is off; the script-buffer
// arguments of buffer sounds and queues are checked here (in the order their
// messages are documented) before the engine sees them, and the engine's
// results become asynchronous events with ds_maps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "audio/Audio_Common.h"
#include "audio/Audio_Emitter.h"
#include "audio/Audio_Engine.h"
#include "audio/Audio_Group.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_Record.h"
#include "audio/Audio_SyncGroup.h"
#include "audio/Audio_Interface.h"
#include "audio/Audio_VoiceTracker.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/JS_Object.h"
#include "core/MemoryManager.h"
#include "core/ObjectBase.h"
#include "core/ValueText.h"
#include "data/Async_Request.h"
#include "data/Buffer_Manager.h"
#include "data/DS_AsyncMap.h"
#include "core/IBuffer.h"
#include "linux/Support_FileM.h"
#include "game/Kestrelon.h"

namespace {

// These subtypes are passed with each map this file posts and tell one kind of audio event from
// another. The keys inside the map differ by subtype, so a changed number must change wherever the
// event is received too.
constexpr int kSubtypeGroupLoaded = 72;
constexpr int kSubtypeRecorded = 73;
constexpr int kSubtypeQueue = 74;
constexpr int kSubtypeStatus = 75;
constexpr int kSubtypeVoiceEnded = 80;

bool Off() { return g_RunnerOptions.noAudio; }

// Stands in for a null name in the sound and group name getters, so their callers get a string to
// print or compare even when audio is off or the id has no name.
const char* const kUndefinedName = "<undefined>";

// Any nonzero status from an emitter call is reported as a missing emitter. The getters below set
// their local result to a neutral value before the call, so they have something defined to return
// if the lookup fails.
void EmitterCheck(int status, int e) {
    if (status != 0) Error_Raise("Audio emitter with index %d does not exist!\n", e);
}

// Lowers a script buffer's use count (with the console line when it would
// drop below zero).
void ReleaseBufferUse(int index) {
    // The buffer may no longer exist by the time its sound or queued region ends; then there is no
    // count to lower.
    IBuffer* b = Buffer_Get(index);
    if (!b) return;
    if (b->m_useCount <= 0) g_pConsole->Output("Decrementing buffer ref count to less than zero\n");
    --b->m_useCount;
}

// Reads a numeric property of a play struct (absent: the default stays).
bool PropReal(ZQObjectBase* obj, const char* name, double* out) {
    // Both kinds of value are accepted: a real is taken as it is and other kinds go through
    // RValue_ToReal. The out parameter is written only when the property is present, so one
    // scratch double can serve many calls as long as the return value is tested first.
    RValue v;
    RValue_InitUnset(&v);
    JS_GetOwnPropertyFromChain(obj, &v, name);
    const bool present = v.Kind() != VALUE_UNSET;
    if (present) *out = v.Kind() == VALUE_REAL ? v.val : RValue_ToReal(&v);
    // Released on both paths, since the lookup may have stored a value that holds a reference.
    RValue_Release(&v);
    return present;
}

// A file read on request for an audio group, parsed at the next update.
struct AudioGroupFileLoad {
    // The list is linked through the records themselves. A record owns its name, which comes from
    // Audio_AlignedAlloc, and its data, which goes back through KN_FREE, so the two must not be
    // released with the same call.
    AudioGroupFileLoad* next;
    char* fileName;
    // The update parses a record only in state 2, the one value AudioInterface_LoadGroup stores; a
    // record in another state stays in the list.
    int32_t state;
    // Owned by the record until Audio_LoadGroup accepts it; from then on the group holds it and
    // hands it back through Audio_PopGroupDataToFree.
    uint8_t* data;
    int32_t size;
    int32_t group;
};
// Head of the list, newest first: when groups 1 and 2 are requested in that order in one frame,
// the next update parses 2 before 1.
AudioGroupFileLoad* s_pendingGroupFiles = nullptr;

// Covers the gap between reading a file and parsing it, when the engine does not yet know that the
// group is being loaded.
bool GroupFilePending(int group) {
    for (AudioGroupFileLoad* r = s_pendingGroupFiles; r; r = r->next)
        if (r->group == group) return true;
    return false;
}

}  // namespace

bool AudioInterface_IsOff() { return Off(); }

// Unlike its neighbours this does not return early when audio is off: the event is still posted,
// with the status "unavailable". "available" needs both the argument and the switch to agree.
void AudioInterface_PostSystemStatus(bool available) {
    // Each entry of the pair list is a key, a number and a text. The text is null where the number
    // is the value, and the number is a filler 0.0 where the text is.
    const int map = DS_CreateMapFromPairs(2, "event_type", 0.0, "audio_system_status", "status", 0.0,
                                          available && !Off() ? "available" : "unavailable");
    AsyncEvent_PostMap(map, kSubtypeStatus);
}

void AudioInterface_InitPlaySoundParams(AudioPlaySoundParams* p) { *p = AudioPlaySoundParams(); }

// Everything starts from the defaults and only properties found on the struct replace them, so a
// null struct gives a plain request with sound -1, gain 1, pitch 1 and offset -1, which means not
// given.
void AudioInterface_ParsePlaySoundParams(AudioPlaySoundParams* p, ZQObjectBase* obj) {
    AudioInterface_InitPlaySoundParams(p);
    if (!obj) return;
    double d;
    // PropReal serves only as a presence test here. Its double is dropped and the property is read
    // again, so that the id is converted by RValue_ToInt32 rather than cut down from a double.
    if (PropReal(obj, "sound", &d)) {
        RValue v;
        RValue_InitUnset(&v);
        JS_GetOwnPropertyFromChain(obj, &v, "sound");
        p->sound = RValue_ToInt32(&v);
        RValue_Release(&v);
    }
    if (PropReal(obj, "priority", &d)) p->priority = d;
    {
        RValue v;
        RValue_InitUnset(&v);
        JS_GetOwnPropertyFromChain(obj, &v, "loop");
        if (v.Kind() != VALUE_UNSET) p->loop = RValue_ToBool(&v);
        RValue_Release(&v);
    }
    if (PropReal(obj, "gain", &d)) p->gain = d;
    if (PropReal(obj, "offset", &d)) p->offset = d;
    if (PropReal(obj, "pitch", &d)) p->pitch = d;
    // Read twice for the same reason as the sound id: the mask is a set of bits and goes through
    // the integer conversion before it becomes unsigned.
    if (PropReal(obj, "listener_mask", &d)) {
        RValue v;
        RValue_InitUnset(&v);
        JS_GetOwnPropertyFromChain(obj, &v, "listener_mask");
        p->listenerMask = uint32_t(RValue_ToInt32(&v));
        RValue_Release(&v);
    }
    // A position takes precedence over an emitter: the emitter property is looked up only when
    // there is no position, so a struct with both plays as kind 1 and its emitter is ignored.
    RValue pos;
    RValue_InitUnset(&pos);
    JS_GetOwnPropertyFromChain(obj, &pos, "position");
    if (pos.Kind() != VALUE_UNSET) {
        // The kind is set by the presence of the property alone. A position that is not an object
        // still makes a positioned sound, at 0, 0, 0 with the default falloff values.
        p->kind = 1;
        ZQObjectBase* po = pos.Kind() == VALUE_OBJECT ? pos.pObj : nullptr;
        if (po) {
            if (PropReal(po, "x", &d)) p->x = float(d);
            if (PropReal(po, "y", &d)) p->y = float(d);
            if (PropReal(po, "z", &d)) p->z = float(d);
            if (PropReal(po, "falloff_ref", &d)) p->falloffRef = float(d);
            if (PropReal(po, "falloff_max", &d)) p->falloffMax = float(d);
            if (PropReal(po, "falloff_fac", &d)) p->falloffFactor = float(d);
        }
    } else {
        RValue em;
        RValue_InitUnset(&em);
        JS_GetOwnPropertyFromChain(obj, &em, "emitter");
        if (em.Kind() != VALUE_UNSET) {
            p->kind = 2;
            p->emitter = RValue_ToInt32(&em);
        }
        RValue_Release(&em);
    }
    // The object pointer used above is borrowed from this value, so it is released only after all
    // the coordinates have been read.
    RValue_Release(&pos);
}

int AudioInterface_PlaySound(const AudioPlaySoundParams& p) { return Off() ? -1 : Audio_PlaySound(p); }

// ---- listener ----

void AudioInterface_SetMasterGain(int l, double g) {
    if (!Off()) Audio_SetMasterGain(l, float(g));
}
double AudioInterface_GetMasterGain(int l) { return Off() ? 0.0 : Audio_GetMasterGain(l); }
void AudioInterface_SetListenerPosition(int l, double x, double y, double z) {
    if (!Off()) Audio_SetListenerPosition(l, float(x), float(y), float(z));
}
void AudioInterface_SetListenerVelocity(int l, double x, double y, double z) {
    if (!Off()) Audio_SetListenerVelocity(l, float(x), float(y), float(z));
}
void AudioInterface_SetListenerOrientation(int l, double ax, double ay, double az, double ux, double uy, double uz) {
    if (!Off()) Audio_SetListenerOrientation(l, float(ax), float(ay), float(az), float(ux), float(uy), float(uz));
}

int AudioInterface_GetListenerData(int l) {
    AudioListenerData d;
    // The switch is tested first, so the engine is not asked when audio is off. Both an engine
    // failure and audio being off give -1 in place of a map index.
    if (Off() || Audio_GetListenerData(l, &d) != 0) return -1;
    const char* n = nullptr;
    return DS_CreateMapFromPairs(12, "x", double(d.x), n, "y", double(d.y), n, "z", double(d.z), n, "vx",
                                 double(d.vx), n, "vy", double(d.vy), n, "vz", double(d.vz), n, "lookat_x",
                                 double(d.atX), n, "lookat_y", double(d.atY), n, "lookat_z", double(d.atZ), n, "up_x",
                                 double(d.upX), n, "up_y", double(d.upY), n, "up_z", double(d.upZ), n);
}

int AudioInterface_GetListenerInfo(int index) {
    // Index 0 is the only listener described here, with a fixed name and a mask of 1; other
    // indices answer -1.
    if (Off() || index != 0) return -1;
    return DS_CreateMapFromPairs(3, "name", 0.0, "default", "mask", 1.0, (const char*)nullptr, "index",
                                 double(index), (const char*)nullptr);
}

int AudioInterface_GetListenerCount() { return Off() ? 0 : Audio_GetListenerCount(); }
int32_t AudioInterface_GetListenerMask() { return Off() ? 0 : Audio_GetListenerMask(); }
void AudioInterface_SetListenerMask(int32_t m) {
    if (!Off()) Audio_SetListenerMask(m);
}

// ---- emitters ----

int AudioInterface_CreateEmitter() { return Off() ? -1 : Audio_CreateEmitter(); }
void AudioInterface_FreeEmitter(int e) {
    if (!Off()) EmitterCheck(Audio_FreeEmitter(e), e);
}
bool AudioInterface_EmitterExists(int e) { return !Off() && Audio_EmitterExists(e); }
void AudioInterface_SetEmitterPosition(int e, double x, double y, double z) {
    if (!Off()) EmitterCheck(Audio_SetEmitterPosition(e, float(x), float(y), float(z)), e);
}
void AudioInterface_GetEmitterPosition(int e, double out[3]) {
    // The output is cleared before the switch is tested, so the caller never reads uninitialised
    // numbers, whichever way this ends.
    out[0] = out[1] = out[2] = 0;
    if (Off()) return;
    float f[3] = {0, 0, 0};
    EmitterCheck(Audio_GetEmitterPosition(e, f), e);
    for (int i = 0; i < 3; i++) out[i] = f[i];
}
void AudioInterface_SetEmitterVelocity(int e, double x, double y, double z) {
    if (!Off()) EmitterCheck(Audio_SetEmitterVelocity(e, float(x), float(y), float(z)), e);
}
void AudioInterface_GetEmitterVelocity(int e, double out[3]) {
    out[0] = out[1] = out[2] = 0;
    if (Off()) return;
    float f[3] = {0, 0, 0};
    EmitterCheck(Audio_GetEmitterVelocity(e, f), e);
    for (int i = 0; i < 3; i++) out[i] = f[i];
}
void AudioInterface_SetEmitterFalloff(int e, double r, double m, double f) {
    if (!Off()) EmitterCheck(Audio_SetEmitterFalloff(e, float(r), float(m), float(f)), e);
}
void AudioInterface_SetEmitterGain(int e, double g) {
    if (!Off()) EmitterCheck(Audio_SetEmitterGain(e, float(g)), e);
}
double AudioInterface_GetEmitterGain(int e) {
    if (Off()) return 0;
    float g = 0;
    EmitterCheck(Audio_GetEmitterGain(e, &g), e);
    return g;
}
void AudioInterface_SetEmitterPitch(int e, double p) {
    if (!Off()) EmitterCheck(Audio_SetEmitterPitch(e, float(p)), e);
}
double AudioInterface_GetEmitterPitch(int e) {
    if (Off()) return 1.0;
    float p = 1.0f;
    EmitterCheck(Audio_GetEmitterPitch(e, &p), e);
    return p;
}
void AudioInterface_SetEmitterListenerMask(int e, uint32_t m) {
    if (!Off()) EmitterCheck(Audio_SetEmitterListenerMask(e, int32_t(m)), e);
}
int32_t AudioInterface_GetEmitterListenerMask(int e) {
    if (Off()) return 1;
    // Starts at 1, the same value given when audio is off, so a failed lookup and a disabled
    // engine look alike to the caller.
    int32_t m = 1;
    EmitterCheck(Audio_GetEmitterListenerMask(e, &m), e);
    return m;
}
int AudioInterface_CountEmitters(int* lastIndex, int* slots) { return Audio_CountEmitters(lastIndex, slots); }

// ---- voices ----

void AudioInterface_StopSound(int id) {
    if (!Off()) Audio_StopSound(id);
}
void AudioInterface_PauseSound(int id) {
    if (!Off()) Audio_PauseSound(id);
}
void AudioInterface_ResumeSound(int id) {
    if (!Off()) Audio_ResumeSound(id);
}
void AudioInterface_StopAllVoices() {
    if (!Off()) Audio_StopAll(false);
}
void AudioInterface_PauseAll() {
    if (Off()) return;
    // Slots of the voice table can be null or inactive, hence both tests. The call takes the
    // voice's id and not the slot index, so each playing instance is addressed by itself, even
    // when several share one sound.
    for (int i = 0; i < Audio_VoiceCount(); i++)
        if (CAudioVoice* v = Audio_Voice(i); v && v->active) Audio_PauseSound(v->voiceId);
}
void AudioInterface_ResumeAll() {
    if (Off()) return;
    for (int i = 0; i < Audio_VoiceCount(); i++)
        if (CAudioVoice* v = Audio_Voice(i); v && v->active) Audio_ResumeSound(v->voiceId);
}
bool AudioInterface_IsPlaying(int id) { return !Off() && Audio_IsPlaying(id); }
bool AudioInterface_IsPaused(int id) { return !Off() && Audio_IsPaused(id); }
bool AudioInterface_SoundExists(int id) { return !Off() && Audio_SoundExists(id); }
int AudioInterface_GetSoundType(int id) { return Off() ? -1 : Audio_GetSoundType(id); }
void AudioInterface_SetChannelCount(int n) {
    if (!Off()) Audio_SetChannelCount(n);
}
void AudioInterface_SetFalloffModel(int m) {
    if (!Off()) Audio_SetFalloffModel(m);
}
bool AudioInterface_IsAvailable() { return !Off(); }

// ---- properties ----

void AudioInterface_SetSoundGain(int id, double g, int ms) {
    if (!Off()) Audio_SetSoundGain(id, float(g), ms);
}
void AudioInterface_SetSoundPitch(int id, double p) {
    if (!Off()) Audio_SetSoundPitch(id, float(p));
}
double AudioInterface_GetSoundLength(int id) { return Off() ? -1.0 : Audio_GetSoundLength(id); }
double AudioInterface_GetSoundGain(int id) { return Off() ? 0.0 : Audio_GetSoundGain(id); }
// The neutral pitch is 1.0 and not 0, because pitch is a multiplier and scripts may go on
// calculating with the answer.
double AudioInterface_GetSoundPitch(int id) { return Off() ? 1.0 : Audio_GetSoundPitch(id); }
const char* AudioInterface_GetSoundName(int id) {
    const char* n = Off() ? nullptr : Audio_GetSoundNameOf(id);
    return n ? n : kUndefinedName;
}
void AudioInterface_SetTrackPosition(int id, double s) {
    if (!Off()) Audio_SetTrackPosition(id, s);
}
double AudioInterface_GetTrackPosition(int id) { return Off() ? 0.0 : Audio_GetTrackPosition(id); }
void AudioInterface_SetSoundLoop(int id, bool l) {
    if (!Off()) Audio_SetSoundLoop(id, l);
}
bool AudioInterface_GetSoundLoop(int id) { return !Off() && Audio_GetSoundLoop(id); }
void AudioInterface_SetLoopStart(int id, double s) {
    if (!Off()) Audio_SetLoopStart(id, s);
}
double AudioInterface_GetLoopStart(int id) { return Off() ? 0.0 : Audio_GetLoopStart(id); }
void AudioInterface_SetLoopEnd(int id, double s) {
    if (!Off()) Audio_SetLoopEnd(id, s);
}
double AudioInterface_GetLoopEnd(int id) { return Off() ? 0.0 : Audio_GetLoopEnd(id); }
int32_t AudioInterface_GetSoundListenerMask(int id) { return Off() ? 0 : Audio_GetSoundListenerMask(id); }
void AudioInterface_SetSoundListenerMask(int id, uint32_t m) {
    if (!Off()) Audio_SetSoundListenerMask(id, int32_t(m));
}
int AudioInterface_FindSound(const char* name) { return Off() ? -1 : Audio_FindSound(name); }
int AudioInterface_GetSoundGroup(int id) { return Off() ? -1 : Audio_GetSoundGroup(id); }
void AudioInterface_GetSoundIds(std::vector<int32_t>* out) { Audio_GetSoundIds(out); }

// ---- groups ----

bool AudioInterface_LoadGroup(int group) {
    // A file read this frame and waiting for its parse counts as loading,
    // so a second call does not read it again.
    if (group == 0 || Off() || group < 0 || group >= Audio_GroupCount() || Audio_IsGroupLoaded(group) ||
        Audio_IsGroupLoading(group) || GroupFilePending(group))
        return false;
    // Group 3 reads "audiogroup3.dat". Even a ten-digit group number needs only 25 characters with
    // the terminator, so the name cannot be truncated.
    char name[128];
    std::snprintf(name, sizeof name, "audiogroup%d.dat", group);
    int size = 0;
    // The read happens here and blocks the caller; only the parsing is put off until the next
    // update.
    uint8_t* data = LoadSave_ReadBundleFile(name, &size);
    if (!data) {
        std::printf("Failed to load %s\n", name);
        std::fflush(stdout);
        return false;
    }
    // The initialisers follow the field order: next, fileName, state, data, size, group. The new
    // record already points at the old head, so setting the head below completes the insertion.
    auto* r = new AudioGroupFileLoad{s_pendingGroupFiles, nullptr, 2, data, size, group};
    r->fileName = static_cast<char*>(Audio_AlignedAlloc(std::strlen(name) + 1, 0));
    if (r->fileName) std::memcpy(r->fileName, name, std::strlen(name));
    s_pendingGroupFiles = r;
    // True means that the file was read and queued, not that the group is usable. That is
    // announced later by the "audiogroup_load" event from AudioInterface_Update.
    return true;
}

bool AudioInterface_UnloadGroup(int g) { return !Off() && Audio_UnloadGroup(g) != 0; }
bool AudioInterface_IsGroupLoaded(int g) { return !Off() && Audio_IsGroupLoaded(g); }
double AudioInterface_GetGroupProgress(int g) { return Off() ? 0.0 : Audio_GetGroupProgress(g); }
const char* AudioInterface_GetGroupName(int g) {
    const char* n = Off() ? nullptr : Audio_GroupName(g);
    return n ? n : kUndefinedName;
}
void AudioInterface_StopGroup(int g) {
    if (!Off()) Audio_StopGroup(g);
}
void AudioInterface_SetGroupGain(int g, double gain, int ms) {
    if (!Off()) Audio_SetGroupGain(g, float(gain), ms);
}
double AudioInterface_GetGroupGain(int g) { return Off() ? 0.0 : Audio_GetGroupGain(g); }
void AudioInterface_GetGroupAssets(int g, std::vector<int32_t>* out) {
    // Emptied even when audio is off, so ids left in the vector from an earlier call are not taken
    // for this group's assets.
    out->clear();
    if (!Off()) Audio_GetGroupAssets(g, out);
}

// ---- buffer sounds, queues, streams ----

int AudioInterface_CreateBufferSound(int buffer, int format, int rate, int offset, int length, int channels) {
    if (Off()) return -1;
    IBuffer* b = Buffer_Get(buffer);
    // Messages without arguments are collected here and raised once after the chain, while those
    // that print numbers raise and return in their own branch. The chain stops at the first test
    // that fails, so the order of the branches decides which message a script with several bad
    // arguments sees.
    const char* fail = nullptr;
    if (!b) {
        Error_Raise("audio_create_buffer_sound: invalid buffer id: %d\n", buffer);
        return -1;
    }
    if (b->m_kind == BUFFER_GROW) fail = "audio_create_buffer_sound: unsupported buffer type (buffer_grow)\n";
    else if (b->m_usedSize == 0) {
        Error_Raise("audio_create_buffer_sound: buffer with index %d is empty\n", buffer);
        return -1;
    } else if (format != BUFFER_U8 && format != BUFFER_S16)
        fail = "audio_create_buffer_sound: unsupported format (use buffer_u8 or buffer_s16)\n";
    else if (rate < 8000 || rate > 48000)
        fail = "audio_create_buffer_sound: unsupported sample rate (use a value between 8kHz and 48kHz)\n";
    else if (offset < 0)
        fail = "audio_create_buffer_sound: offset cannot be a negative value\n";
    else if (int64_t(offset) + int64_t(length) > int64_t(b->m_usedSize)) {
        // A negative length can pass this test, as offset 10 with length -5 ends at 5, and is
        // caught by the last branch of the chain.
        Error_Raise("audio_create_buffer_sound: not enough data in buffer to create sound with offset %d length %d",
                    offset, length);
        return -1;
    } else if (uint32_t(channels) > 2)
        fail = "audio_create_buffer_sound: channels should be audio_mono, audio_stereo, or audio_3d";
    else if (length <= 0)
        fail = "audio_create_buffer_sound: length must be greater than zero";
    if (fail) {
        Error_Raise("%s", fail);
        return -1;
    }
    // The engine takes the sample width in bytes, 1 for buffer_u8 and 2 for buffer_s16; the tests
    // above have ruled out other formats.
    const int id = Audio_CreateBufferSound(b->m_data, buffer, format == BUFFER_U8 ? 1 : 2, rate, offset, length,
                                           channels);
    // The sound counts as one use of the script buffer, taken only once the engine has accepted
    // it. AudioInterface_FreeBufferSound gives the use back, so the two must stay paired.
    if (id != -1) ++b->m_useCount;
    return id;
}

bool AudioInterface_FreeBufferSound(int id) {
    if (Off()) return false;
    // The engine answers the script buffer the sound was made from, which is how the matching use
    // is found without keeping a table here. With -1 no sound was freed and no count may change.
    const int buffer = Audio_FreeBufferSound(id);
    if (buffer == -1) return false;
    ReleaseBufferUse(buffer);
    return true;
}

int AudioInterface_CreatePlayQueue(int format, int rate, int channels, bool notify) {
    if (Off()) return -1;
    // The unsigned cast folds the two range tests into one: -1 becomes 4294967295 and fails along
    // with 3 and above, leaving 0, 1 and 2.
    if (uint32_t(channels) > 2) {
        Error_Raise("audio_create_play_queue: channels should be audio_mono, audio_stereo, or audio_3d");
        return -1;
    }
    if (rate < 8000 || rate > 48000) {
        Error_Raise("audio_create_play_queue: unsupported sample rate (use a value between 8kHz and 48kHz)\n");
        return -1;
    }
    if (format != BUFFER_U8 && format != BUFFER_S16) {
        Error_Raise("audio_create_play_queue: unsupported format (use buffer_u8 or buffer_s16)");
        return -1;
    }
    return Audio_CreatePlayQueue(format == BUFFER_U8 ? 1 : 2, rate, channels, notify);
}

bool AudioInterface_FreePlayQueue(int queue) {
    if (Off()) return false;
    const bool ok = Audio_FreePlayQueue(queue);
    // Freeing a queue can leave events for its regions, and posting them at once releases their
    // buffers now instead of at the next update. Events waiting from other queues go out with
    // them.
    AudioInterface_PostQueueEvents();
    return ok;
}

int AudioInterface_QueueSound(int queue, int buffer, int offset, int length) {
    if (Off()) return -1;
    IBuffer* b = Buffer_Get(buffer);
    if (!b) {
        Error_Raise("audio_queue_sound: invalid buffer id: %d\n", buffer);
        return -1;
    }
    if (b->m_kind == BUFFER_GROW) {
        Error_Raise("audio_queue_sound: unsupported buffer type (buffer_grow)\n");
        return -1;
    }
    if (b->m_usedSize == 0) {
        Error_Raise("audio_queue_sound: buffer with index %d is empty\n", buffer);
        return -1;
    }
    if (offset < 0) {
        Error_Raise("audio_queue_sound: offset cannot be a negative value\n");
        return -1;
    }
    // The sum is made in 64 bits: offset 2000000000 with length 2000000000 gives 4000000000, which
    // would overflow an int and could pass the test.
    if (int64_t(offset) + int64_t(length) > int64_t(b->m_usedSize)) {
        Error_Raise("audio_queue_sound: not enough data in buffer to queue sound with offset %d and length %d",
                    offset, length);
        return -1;
    }
    if (length <= 0) {
        Error_Raise("audio_queue_sound: length must be greater than zero");
        return -1;
    }
    const int r = Audio_QueueBufferSound(queue, b->m_data, buffer, offset, length);
    // Each accepted region holds its own use of the buffer, so a buffer queued three times has
    // three. AudioInterface_PostQueueEvents gives back one for each event.
    if (r != -1) ++b->m_useCount;
    return r;
}

int AudioInterface_GetQueuedBufferCount(int queue) { return Off() ? 0 : Audio_GetQueuedBufferCount(queue); }

void AudioInterface_PostQueueEvents() {
    // Taking the events hands over the whole list by value, so the loop works on its own copy and
    // an event is posted once.
    for (const AudioQueueEvent& e : Audio_TakeQueueEvents()) {
        // The use is dropped before the event is posted. An event whose buffer cannot be found is
        // still posted and lowers no count.
        ReleaseBufferUse(e.bufferId);
        const char* n = nullptr;
        const int map = DS_CreateMapFromPairs(3, "queue_id", double(e.queueId), n, "buffer_id", double(e.bufferId), n,
                                              "queue_shutdown", e.shutdown ? 1.0 : 0.0, n);
        AsyncEvent_PostMap(map, kSubtypeQueue);
    }
}

int AudioInterface_CreateStream(const char* fileName) {
    if (Off()) return -1;
    char path[2048];
    const char* name = fileName ? fileName : "";
    // The save area is searched before the bundle, so a saved file hides a bundled one of the same
    // name. If the saved file exists but its path cannot be built, the bundle is still tried.
    if (LoadSave_SaveFileExists(name) && LoadSave_SavePath(path, sizeof path, name) == 0) return Audio_CreateStream(path);
    if (LoadSave_BundleFileExists(name) && LoadSave_BundlePath(path, sizeof path, name) == 0)
        return Audio_CreateStream(path);
    Error_Raise("audio_create_stream: could not find file '%s'\n", name);
    return -1;
}

int AudioInterface_DestroyStream(int id) { return Off() ? 0 : Audio_DestroyStream(id); }

double AudioInterface_LinearToDb(double x) {
    // Negative infinity is the decibel value of a linear gain of 0, so it agrees with the 0.0 that
    // AudioInterface_DbToLinear answers when audio is off.
    return Off() ? -std::numeric_limits<double>::infinity() : lin_to_db(x);
}
double AudioInterface_DbToLinear(double x) { return Off() ? 0.0 : db_to_lin(x); }

// ---- per frame ----

namespace {
// The number of voices reported by the latest completed collection, replaced each time and not
// added up: three ended voices followed by a quiet frame leave 0.
int s_lastEndedCount = 0;
}

int AudioInterface_LastEndedCount() { return s_lastEndedCount; }

void AudioInterface_PollOgg() {
    if (Off() || !Audio_IsRunning()) return;
    Ogg_Poll();
}

void AudioInterface_Update() {
    // While the engine is not running nothing below is drained, so queue events and group files
    // stay pending until a later update.
    if (Off() || !Audio_IsRunning()) return;
    // The tick comes first so that voices and queue regions it finds finished are reported in this
    // same update.
    Audio_Tick();
    std::vector<AudioEndedVoice> ended = CAudioVoiceTracker::Get().TakeEnded();
    s_lastEndedCount = int(ended.size());
    for (const AudioEndedVoice& e : ended) {
        const char* n = nullptr;
        const int map = DS_CreateMapFromPairs(3, "sound_id", double(e.voiceId), n, "asset_id", double(e.soundId), n,
                                              "was_stopped", e.wasStopped ? 1.0 : 0.0, n);
        AsyncEvent_PostMap(map, kSubtypeVoiceEnded);
    }
    AudioInterface_PostQueueEvents();
    // Group files read last frame: parse, then hand their data to the group.
    AudioGroupFileLoad** link = &s_pendingGroupFiles;
    // The link is the address of the pointer that leads to the current record, either the head or
    // the previous record's next. Writing through it removes the record without a special case for
    // the head.
    while (AudioGroupFileLoad* r = *link) {
        if (r->state != 2) {
            link = &r->next;
            continue;
        }
        *link = r->next;
        // Parsing comes before the group receives the data, because the group needs the parsed
        // sounds to attach it to. The data is freed here when parsing fails or when
        // Audio_LoadGroup refuses it; otherwise it must stay allocated, since the group now uses
        // it.
        if (AudioInterface_ParseGroupFile(r->fileName, r->group, r->data, uint32_t(r->size))) {
            if (!Audio_LoadGroup(r->group, r->data)) KN_FREE(r->data);
        } else {
            KN_FREE(r->data);
        }
        // The name is needed by the parse, so it goes only now. The record was unlinked before the
        // parse, so the list never leads to freed memory.
        Audio_AlignedFree(r->fileName);
        delete r;
    }
    // Drained after the files are handed over, so a group that is complete by then is announced in
    // this update. The value -1 marks the end of the events.
    for (int g = Audio_PopGroupLoadedEvent(); g != -1; g = Audio_PopGroupLoadedEvent()) {
        const int map = DS_CreateMapFromPairs(2, "type", 0.0, "audiogroup_load", "group_id", double(g),
                                              (const char*)nullptr);
        AsyncEvent_PostMap(map, kSubtypeGroupLoaded);
    }
    // File data that the groups no longer need comes back here and is freed with the same call
    // that would have freed it had it been refused.
    for (void* p = Audio_PopGroupDataToFree(); p; p = Audio_PopGroupDataToFree()) KN_FREE(p);
    // Recorded samples, one buffer per recorder with data waiting; the
    // buffer goes away once its event has run.
    for (int i = 0; i < Audio_GetRecorderNameCount(); i++) {
        const int n = Audio_GetRecordedByteCount(i);
        if (n <= 0) continue;
        const int buffer = Buffer_Create(n, BUFFER_FAST, 0);
        IBuffer* b = Buffer_Get(buffer);
        if (!b) continue;
        // The read is limited to the smaller of the waiting bytes and the size the buffer really
        // got, so it cannot run past the allocation.
        const int got = Audio_ReadRecordedData(i, b->m_data, std::min(n, b->m_size));
        // The read may deliver fewer bytes than were waiting. The used size is set to what
        // arrived, and data_len below reports that same number.
        b->m_usedSize = std::min(got, b->m_size);
        const char* t = nullptr;
        const int map = DS_CreateMapFromPairs(3, "buffer_id", double(buffer), t, "channel_index", double(i), t,
                                              "data_len", double(b->m_usedSize), t);
        AsyncEvent_PostMapWithBuffer(map, buffer, kSubtypeRecorded);
    }
}

// Drops files that were read but not yet parsed, with no event posted for them. The head moves on
// before the record is deleted, because the next pointer is gone afterwards.
void AudioInterface_FreePendingGroupFiles() {
    while (AudioGroupFileLoad* r = s_pendingGroupFiles) {
        s_pendingGroupFiles = r->next;
        KN_FREE(r->data);
        Audio_AlignedFree(r->fileName);
        delete r;
    }
}

// ---- recording and sync groups ----

int AudioInterface_StartRecording(int device) { return Off() ? -1 : Audio_StartRecording(device); }
int AudioInterface_StopRecording(int recorder) { return Off() ? -1 : Audio_StopRecording(recorder); }
int AudioInterface_GetRecorderCount() { return Off() ? 0 : Audio_GetRecorderCount(); }
int AudioInterface_GetRecorderInfo(int device) {
    const char* name = nullptr;
    if (Off() || Audio_GetRecorderInfo(device, &name) != 0) return -1;
    const char* n = nullptr;
    // Only the name and the index come from the device; format 4, rate 16000 and channels 0 are
    // the same for every recorder.
    return DS_CreateMapFromPairs(5, "name", 0.0, name, "index", double(device), n, "data_format", 4.0, n,
                                 "sample_rate", 16000.0, n, "channels", 0.0, n);
}
// A script that gets -1 here because audio is off can go on using it: while the switch stays set,
// the sync group calls below do nothing or answer a neutral value before looking at the id.
int AudioInterface_CreateSyncGroup(bool loop) { return Off() ? -1 : Audio_CreateSyncGroup(loop); }
void AudioInterface_DestroySyncGroup(int g) {
    if (!Off()) Audio_DestroySyncGroup(g);
}
int AudioInterface_PlayInSyncGroup(int g, int sound) { return Off() ? -1 : Audio_PlayInSyncGroup(g, sound); }
void AudioInterface_StartSyncGroup(int g) {
    if (!Off()) Audio_StartSyncGroup(g);
}
void AudioInterface_StopSyncGroup(int g) {
    if (!Off()) Audio_StopSyncGroup(g);
}
void AudioInterface_PauseSyncGroup(int g) {
    if (!Off()) Audio_PauseSyncGroup(g);
}
void AudioInterface_ResumeSyncGroup(int g) {
    if (!Off()) Audio_ResumeSyncGroup(g);
}
double AudioInterface_GetSyncGroupTrackPos(int g) { return Off() ? 0.0 : Audio_GetSyncGroupTrackPos(g); }
bool AudioInterface_SyncGroupIsPlaying(int g) { return !Off() && Audio_SyncGroupIsPlaying(g); }
bool AudioInterface_SyncGroupIsPaused(int g) { return !Off() && Audio_SyncGroupIsPaused(g); }

