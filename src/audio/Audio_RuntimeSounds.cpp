// Sounds made at run time: buffer sounds over script-buffer memory, play
// queues that chain buffer sounds on one voice (and report each played
// region), and streams from Ogg files.
#include <cstring>

#include "audio/Audio_EngineState.h"
#include "core/Console.h"

using namespace audio_engine;

namespace {

// Builds sounds from memory and stream paths at run time and gives each kind its own id range:
// buffer sounds from 100000, queues from 200000, streams from 300000. Queueing a region wraps it
// in a buffer sound and chains that sound's AL buffer on the queue's single voice. Once AL has
// played a buffer, recycling unqueues it, frees its buffer sound and, for queues that ask for it,
// adds an event to this list. The events wait here until they are taken or cleared.
std::vector<AudioQueueEvent> s_queueEvents;

CSoundAsset* SlotRecord(std::vector<CSoundAsset*>& t, int id, int base) {
    const int n = id - base;
    // The upper bound keeps an id of the next range from being read as a slot of this table.
    if (id < base || id >= base + 100000 || size_t(n) >= t.size()) return nullptr;
    return t[size_t(n)];
}

void EmptySlot(std::vector<CSoundAsset*>& t, CSoundAsset* s) {
    for (CSoundAsset*& e : t)
        if (e == s) e = nullptr;
}

void StopVoicesOf(int id) {
    for (CAudioVoice* v : s_voices)
        if (v->soundId == id && v->active) v->Stop(true);
}

// Frees the buffer sound that owns an API buffer; its script buffer, or -1.
int FreeBufferSoundByBuffer(ALuint buffer) {
    // AL hands back only a buffer name when unqueueing, so the owning sound has to be searched for
    // by it.
    for (size_t i = 0; i < s_bufferSounds.size(); i++)
        if (s_bufferSounds[i] && s_bufferSounds[i]->alBuffer == int32_t(buffer))
            return Audio_FreeBufferSound(100000 + int(i));
    return -1;
}

}  // namespace

int Audio_CreateBufferSound(const uint8_t* data, int32_t bufferId, int bytesPerSample, int rate, int32_t offset,
                            int32_t length, int channels) {
    CSoundAsset* s = new CSoundAsset();
    const int slot = TakeSlot(s_bufferSounds, s);
    // Undoes the slot taken above, so a failed creation leaves no id behind.
    auto fail = [&]() {
        FreeRecord(s);
        s_bufferSounds[size_t(slot)] = nullptr;
        return -1;
    };
    ALuint b = 0;
    alGenBuffers(1, &b);
    s->alBuffer = int32_t(b);
    if (Audio_CheckError("Audio_CreateBufferSound(1)") != 0) return fail();
    // The channels argument is a code, not a count: 1 means stereo and other values mono. The sum
    // relies on AL numbering its formats mono 8, mono 16, stereo 8, stereo 16 in a row, so 2 bytes
    // with code 1 adds 3 and gives stereo 16.
    const ALenum fmt = AL_FORMAT_MONO8 + (bytesPerSample == 2 ? 1 : 0) + (channels == 1 ? 2 : 0);
    alBufferData(b, fmt, data + offset, length, rate);
    if (Audio_CheckError("Audio_CreateBufferSound(2)") != 0) {
        fail();
        g_pConsole->Output(
            "audio_create_buffer_sound: can't create buffer from this data - please check the parameters");
        return -1;
    }
    s->channels = channels == 1 ? 2 : 1;
    // Whole frames over the rate: 88200 bytes of 16-bit stereo are 22050 frames, or 0.5 s at 44100
    // Hz.
    s->length = float(length / (bytesPerSample * s->channels)) / float(rate);
    s->bufferIndex = bufferId;
    s->sampleRate = rate;
    return 100000 + slot;
}

int Audio_FreeBufferSound(int id) {
    CSoundAsset* s = SlotRecord(s_bufferSounds, id, 100000);
    if (!s) return -1;
    // Voices are stopped while the record still exists, and the script buffer's id is read before
    // FreeRecord takes the record away.
    StopVoicesOf(id);
    const int buffer = s->bufferIndex;
    EmptySlot(s_bufferSounds, s);
    FreeRecord(s);
    return buffer;
}

int Audio_CreatePlayQueue(int bytesPerSample, int rate, int channels, bool notify) {
    CSoundAsset* s = new CSoundAsset();
    s->sampleRate = rate;
    // Despite its name this field holds the bytes per sample. It and the channel code are passed
    // unchanged to Audio_CreateBufferSound for each queued region.
    s->queueFormat = bytesPerSample;
    s->queueChannels = channels;
    s->isQueue = 1;
    s->queueNotify = notify ? 1 : 0;
    s->length = 0;
    s->alBuffer = -1;
    const int id = 200000 + TakeSlot(s_queues, s);
    g_pConsole->Output("create queue %d\n", id);
    return id;
}

int Audio_QueueBufferSound(int queueId, const uint8_t* data, int32_t bufferId, int32_t offset, int32_t length) {
    CSoundAsset* q = SlotRecord(s_queues, queueId, 200000);
    if (!q) {
        g_pConsole->Output("audio_queue_buffer_sound: Invalid queue id: %d\n", queueId);
        return -1;
    }
    const int bs = Audio_CreateBufferSound(data, bufferId, q->queueFormat, q->sampleRate, offset, length,
                                           q->queueChannels);
    CSoundAsset* b = bs >= 0 ? SlotRecord(s_bufferSounds, bs, 100000) : nullptr;
    if (!b) {
        g_pConsole->Output("audio_queue_buffer_sound: Invalid buffer sound id: %d\n", bs);
        return -1;
    }
    CAudioVoice* v = static_cast<CAudioVoice*>(q->queueVoice);
    // The remembered voice is used again only while it still plays this queue and is not stopping;
    // otherwise it may already serve another sound, and a new one is set up.
    if (!v || v->stopCountdown > 0 || v->soundId != queueId) {
        v = Audio_AllocVoice(queueId, 10.0f);
        if (!v) {
            g_pConsole->Output("audio_queue_buffer_sound: Failed to find free voice");
            // The buffer sound made for this region has no voice to play it, so it is given up
            // here instead of staying in the table.
            Audio_FreeBufferSound(bs);
            return -1;
        }
        v->stopCountdown = 0;
        v->voiceId = TakeVoiceId();
        v->soundId = queueId;
        v->priority = 10.0f;
        v->loop = false;
        v->offset = -1.0f;
        v->pitch = 1.0f;
        v->listenerMask = 1;
        v->emitter = nullptr;
        const ALuint src = SourceOf(v);
        v->SetGain(1.0f, 0);
        v->ApplyMixGain();
        alSourcef(src, AL_PITCH, v->GetFinalPitch());
        // A position of zero relative to the listener keeps the queue centred wherever the
        // listener moves.
        alSourcei(src, AL_SOURCE_RELATIVE, 1);
        alSource3f(src, AL_POSITION, 0, 0, 0);
        q->queueVoice = v;
    }
    const ALuint src = SourceOf(v);
    const ALuint buf = ALuint(b->alBuffer);
    alSourceQueueBuffers(src, 1, &buf);
    Audio_CheckError("audio_queue_buffer_sound (queueing buffer)");
    // Looping must be off, since AL does not mark the buffers of a looping source as processed and
    // the recycling would never get them back. Playback is not started here.
    alSourcei(src, AL_LOOPING, 0);
    return v->voiceId;
}

void Audio_RecycleQueueBuffers(CAudioVoice* v, int queueId, bool shutdown) {
    if (!v) return;
    // The queue is looked up through the voice's current sound, so this must run before that id is
    // changed or the queue's slot emptied.
    CSoundAsset* q = IsQueueId(v->soundId) ? SlotRecord(s_queues, v->soundId, 200000) : nullptr;
    const bool record = q && q->queueNotify;
    const ALuint src = SourceOf(v);
    ALint processed = 0;
    alGetSourcei(src, AL_BUFFERS_PROCESSED, &processed);
    for (ALint i = 0; i < processed; i++) {
        ALuint buf = 0;
        // A buffer must leave the source before its sound is freed, as AL refuses to delete one
        // that is still queued.
        alSourceUnqueueBuffers(src, 1, &buf);
        const int bufferId = FreeBufferSoundByBuffer(buf);
        // Played regions are freed in either case; only the event depends on the queue's notify
        // setting.
        if (record) s_queueEvents.push_back({queueId, bufferId, shutdown});
    }
}

std::vector<AudioQueueEvent> Audio_TakeQueueEvents() {
    std::vector<AudioQueueEvent> out;
    // Swapping with an empty list hands over the events and clears the store in one step, so each
    // is delivered once.
    out.swap(s_queueEvents);
    return out;
}

void Audio_ClearQueueEvents() { s_queueEvents.clear(); }

bool Audio_FreePlayQueue(int id) {
    CSoundAsset* q = SlotRecord(s_queues, id, 200000);
    if (!q) return false;
    CAudioVoice* v = static_cast<CAudioVoice*>(q->queueVoice);
    if (v && v->soundId == id) {
        const ALuint src = SourceOf(v);
        // AL ignores a stop on a source that has never played. Starting it first makes the stop
        // mark every queued buffer as processed, so the recycling below returns them all,
        // including unplayed ones.
        alSourcePlay(src);
        alSourceStop(src);
        Audio_RecycleQueueBuffers(v, id, true);
        v->Stop(true);
        // The record goes away: the voice no longer plays any sound.
        v->active = false;
        v->soundId = -1;
    }
    EmptySlot(s_queues, q);
    FreeRecord(q);
    return true;
}

int Audio_GetQueuedBufferCount(int queueId) {
    for (CAudioVoice* v : s_voices)
        if (v->soundId == queueId && v->stopCountdown == 0) {
            ALint n = 0;
            // This count includes buffers already played but not yet unqueued, so it falls only
            // when they are recycled.
            alGetSourcei(SourceOf(v), AL_BUFFERS_QUEUED, &n);
            return n;
        }
    return 0;
}

// Only stores the path; the file is not opened here, so a bad path still gets an id. The length of
// 0 marks it as not yet known.
int Audio_CreateStream(const char* path) {
    CSoundAsset* s = new CSoundAsset();
    const char* p = path ? path : "";
    s->fileName = CopyText(p, std::strlen(p));
    s->streamPath = CopyText(p, std::strlen(p));
    s->isStreamed = s->isCompressed = 1;
    s->alBuffer = 0;
    s->length = 0;
    return 300000 + TakeSlot(s_streams, s);
}

int Audio_DestroyStream(int id) {
    if (id <= 299999 || id >= kFirstVoiceId) {
        g_pConsole->Output("audio_destroy_stream : Invalid stream id: %d\n", id);
        return -1;
    }
    const size_t n = size_t(id - 300000);
    if (n >= s_streams.size()) {
        Audio_GetSound(id);  // prints the table's range message
        return -1;
    }
    CSoundAsset* s = s_streams[n];
    if (!s || s->isFreed) return -1;
    // Voices refer to the stream by id, so they are stopped while that id still leads to a record.
    StopVoicesOf(id);
    s->isFreed = 1;
    // Nothing decodes streams on a channel that could still hold it: the
    // record goes at once.
    s_streams[n] = nullptr;
    FreeRecord(s);
    return 1;
}
