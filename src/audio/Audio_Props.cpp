// Sound and voice properties: length, play position, looping and loop
// points, listener masks, names, types, groups and the id lists. Each
// operation takes a sound id or a voice id (400000 and above).
#include <algorithm>
#include <cstring>

#include "audio/Audio_EngineState.h"
#include "audio/Audio_Ogg.h"
#include "core/Console.h"

using namespace audio_engine;

namespace {

// Answers and changes the properties of a sound or a voice through one id range: a voice id acts
// on the playing voice, a lower id on the asset record. Loop points set on an asset are stored
// there and then pushed to each of its voices, while a voice's own points leave the asset alone.
// Ogg voices are passed to the streaming calls and other voices straight to their AL source.
// Clamping leans on the sound length, which is worked out when first needed and kept in the
// record.
bool IsVoiceId(int id) { return id >= kFirstVoiceId; }

// The sound a voice plays, or the id itself for a sound id; -1 when a voice
// id names no voice.
int SoundOf(int id) {
    if (!IsVoiceId(id)) return id;
    CAudioVoice* v = FindVoice(id);
    return v ? v->soundId : -1;
}

// Voice ids and negative ids give null without a table lookup, so the -1 from SoundOf can be
// passed in directly.
CSoundAsset* Record(int id) { return id >= 0 && id < kFirstVoiceId ? Audio_GetSound(id) : nullptr; }

// Loop points are taken only by an active voice that has a source and is not counting down to a
// stop.
bool VoiceUsable(const CAudioVoice* v) { return v && v->active && v->stopCountdown == 0 && SourceOf(v); }

void VoiceLoopStart(CAudioVoice* v, double s) {
    if (!VoiceUsable(v)) return;
    // A loop end of 0 means none is set, so the sound's length is the limit then. An unknown
    // length of -1 becomes 0, which forces the start to 0.
    const double limit = v->loopEnd > 0 ? v->loopEnd : std::max(0.0, Audio_GetSoundLength(v->soundId));
    s = std::min(std::max(s, 0.0), limit);
    v->loopStart = s;
    if (v->isOgg) Ogg_SetLoopStart(v, s);
    else ZQAL_SourceLoopPoint(SourceOf(v), ZQAL_LOOP_START, s);
}

void VoiceLoopEnd(CAudioVoice* v, double e) {
    if (!VoiceUsable(v)) return;
    // The negated test also catches NaN. A positive end is kept between the voice's loop start and
    // the sound's length: with start 3 and length 10, 2 becomes 3 and 12 becomes 10.
    if (!(e > 0)) e = 0;
    else e = std::min(std::max(e, v->loopStart), std::max(0.0, Audio_GetSoundLength(v->soundId)));
    v->loopEnd = e;
    if (v->isOgg) Ogg_SetLoopEnd(v, e);
    else ZQAL_SourceLoopPoint(SourceOf(v), ZQAL_LOOP_END, e);
}

}  // namespace

double Audio_GetSoundLength(int id) {
    const int sid = SoundOf(id);
    CSoundAsset* s = Record(sid);
    if (!s) return -1.0;
    // Only a positive length counts as cached; otherwise it is looked for again on the next call.
    if (s->length > 0) return s->length;
    if (IsOggSound(s)) {
        Ogg_ProbeSound(s);
        return s->length;
    }
    if (s->alBuffer <= 0) return s->length;
    ALint size = 0, bits = 0, channels = 0, freq = 0;
    const ALuint b = ALuint(s->alBuffer);
    alGetBufferi(b, AL_SIZE, &size);
    alGetBufferi(b, AL_BITS, &bits);
    alGetBufferi(b, AL_CHANNELS, &channels);
    alGetBufferi(b, AL_FREQUENCY, &freq);
    if (alGetError() != AL_NO_ERROR || channels <= 0 || bits < 8 || freq <= 0) return -1.0;
    // Bytes over channels over bytes per sample gives frames, and frames over rate gives seconds:
    // 176400 bytes of 16-bit stereo at 44100 Hz are 44100 frames, or 1 s. The test above keeps
    // each divisor above zero.
    s->length = float(double((uint32_t(size) / uint32_t(channels)) / uint32_t(bits / 8)) / double(freq));
    return s->length;
}

void Audio_SetTrackPosition(int id, double seconds) {
    if (!(seconds > 0)) seconds = 0;
    if (!IsVoiceId(id)) {
        if (IsQueueId(id)) {
            g_pConsole->Output("Error: audio_sound_set_track_position not supported on sound queues.");
            return;
        }
        CSoundAsset* s = Record(id);
        // A position at or past the end leaves the old start position in place, and so does any
        // position while the length is unknown.
        if (s && seconds < Audio_GetSoundLength(id)) s->startPosition = float(seconds);
        return;
    }
    CAudioVoice* v = FindVoice(id);
    if (!v) return;
    if (v->isOgg) {
        Ogg_Seek(v, seconds);
        return;
    }
    const ALint st = SourceState(v);
    // Only a playing or paused source is moved; in other states the call has no effect.
    if (st != AL_PLAYING && st != AL_PAUSED) return;
    alSourcef(SourceOf(v), AL_SEC_OFFSET, float(seconds));
    Audio_CheckError("Set track position failed");
}

double Audio_GetTrackPosition(int id) {
    CAudioVoice* v = nullptr;
    // A queue answers with the position of the first voice that plays it and is not stopping, or 0
    // without one.
    if (IsQueueId(id)) {
        for (CAudioVoice* c : s_voices)
            if (c->soundId == id && c->stopCountdown == 0) {
                v = c;
                break;
            }
    } else if (!IsVoiceId(id)) {
        CSoundAsset* s = Record(id);
        return s ? s->startPosition : 0.0;
    } else {
        v = FindVoice(id);
    }
    if (!v) return 0.0;
    if (v->isOgg) {
        if (v->stopRequested) return 0.0;
        CSoundAsset* s = Record(v->soundId);
        // The stream's position call needs the sample rate, which a sound not yet probed may lack.
        if (s && s->sampleRate <= 0) Ogg_ProbeSound(s);
        return Ogg_GetTrackPosition(v, s ? s->sampleRate : 0);
    }
    ALfloat sec = 0;
    alGetSourcef(SourceOf(v), AL_SEC_OFFSET, &sec);
    return sec;
}

bool Audio_GetSoundLoop(int id) {
    if (!IsVoiceId(id)) return false;
    CAudioVoice* v = FindVoice(id);
    return v && SourceOf(v) && v->loop;
}

void Audio_SetSoundLoop(int id, bool loop) {
    if (!IsVoiceId(id)) return;
    CAudioVoice* v = FindVoice(id);
    // Queue voices keep looping off, because AL does not report the buffers of a looping source as
    // processed and they could not be recycled.
    if (!v || !Record(v->soundId) || IsQueueId(v->soundId)) return;
    v->loop = loop;
    if (v->isOgg) Ogg_SetLoop(v, loop);
    else alSourcei(SourceOf(v), AL_LOOPING, loop ? 1 : 0);
}

double Audio_GetLoopStart(int id) {
    if (IsVoiceId(id)) {
        CAudioVoice* v = FindVoice(id);
        return v ? v->loopStart : 0.0;
    }
    CSoundAsset* s = Record(id);
    return s ? s->loopStart : 0.0;
}

double Audio_GetLoopEnd(int id) {
    if (IsVoiceId(id)) {
        CAudioVoice* v = FindVoice(id);
        return v ? v->loopEnd : 0.0;
    }
    CSoundAsset* s = Record(id);
    return s ? s->loopEnd : 0.0;
}

void Audio_SetLoopStart(int id, double s) {
    if (IsVoiceId(id)) {
        CAudioVoice* v = FindVoice(id);
        if (v && Record(v->soundId) && !IsQueueId(v->soundId)) VoiceLoopStart(v, s);
        return;
    }
    CSoundAsset* r = Record(id);
    if (!r || IsQueueId(id)) return;
    const double len = std::max(0.0, Audio_GetSoundLength(id));
    s = std::max(s, 0.0);
    // std::max hands a NaN first argument through, so this second test is what turns it into 0.
    if (!(s >= 0)) s = 0;
    // To move both points later, set the end first: with an end of 4, a start of 6 is stored as 4.
    s = std::min(s, r->loopEnd > 0 ? r->loopEnd : len);
    r->loopStart = s;
    // Each voice clamps the value again to its own loop end, which can differ from the asset's.
    for (CAudioVoice* v : s_voices)
        if (v->soundId == id) VoiceLoopStart(v, s);
}

void Audio_SetLoopEnd(int id, double e) {
    if (IsVoiceId(id)) {
        CAudioVoice* v = FindVoice(id);
        if (v && Record(v->soundId) && !IsQueueId(v->soundId)) VoiceLoopEnd(v, e);
        return;
    }
    CSoundAsset* r = Record(id);
    if (!r || IsQueueId(id)) return;
    const double len = std::max(0.0, Audio_GetSoundLength(id));
    if (!(e > 0)) e = 0;
    else e = std::min(std::max(e, r->loopStart), len);
    r->loopEnd = e;
    for (CAudioVoice* v : s_voices)
        if (v->soundId == id) VoiceLoopEnd(v, e);
}

int32_t Audio_GetSoundListenerMask(int id) {
    CAudioVoice* v = IsVoiceId(id) ? FindVoice(id) : nullptr;
    return v ? v->listenerMask : 1;
}

void Audio_SetSoundListenerMask(int id, int32_t mask) {
    CAudioVoice* v = IsVoiceId(id) ? FindVoice(id) : nullptr;
    if (!v) return;
    v->listenerMask = mask;
    if (SourceOf(v)) ZQAL_SourceMask(SourceOf(v), uint32_t(mask));
}

int Audio_GetSoundType(int id) {
    // A voice answers for the sound it plays (never for the asset whose
    // number its id happens to end in).
    CSoundAsset* s = Record(SoundOf(id));
    return s ? (s->isStreamed ? 1 : 0) : -1;
}

const char* Audio_GetSoundNameOf(int id) {
    const int sid = SoundOf(id);
    return sid >= 0 ? Audio_GetSoundName(sid) : nullptr;
}

int Audio_FindSound(const char* name) {
    if (!name) return -1;
    int found = -1;
    // There is no early exit, so the highest index wins when names repeat. One index reads both
    // tables, so they must stay in step.
    for (size_t i = 0; i < s_soundNames.size(); i++)
        if (s_sounds[i] && s_soundNames[i] && std::strcmp(s_soundNames[i], name) == 0) found = int(i);
    return found;
}

int Audio_GetSoundGroup(int id) {
    CSoundAsset* s = Record(SoundOf(id));
    return s ? s->groupId : -1;
}

int Audio_CountSounds() {
    int n = 0;
    for (auto* t : {&s_sounds, &s_bufferSounds, &s_queues, &s_streams})
        for (CSoundAsset* s : *t) n += s ? 1 : 0;
    return n;
}

void Audio_GetSoundIds(std::vector<int32_t>* out) {
    out->clear();
    int base = 0;
    // The order of the tables fixes the id ranges, 100000 apart: slot 3 of s_queues becomes
    // 200003.
    for (auto* t : {&s_sounds, &s_bufferSounds, &s_queues, &s_streams}) {
        for (size_t i = 0; i < t->size(); i++)
            if ((*t)[i]) out->push_back(base + int32_t(i));
        base += 100000;
    }
}

bool Audio_SoundExists(int id) {
    if (id < 0) return false;
    const int sid = SoundOf(id);
    if (sid < 0) return false;
    // Undoes the numbering of Audio_GetSoundIds: 200003 gives table 2 and slot 3.
    const int q = sid / 100000;
    const size_t n = size_t(sid % 100000);
    const std::vector<CSoundAsset*>& t = q == 1 ? s_bufferSounds : q == 2 ? s_queues : q == 3 ? s_streams : s_sounds;
    return n < t.size() && t[n] && !t[n]->isFreed;
}
