// The Ogg streaming workers. Each worker pass (every 16 ms) takes the
// channels' commands under the worker's lock, then opens, seeks and refills
// streams outside it; it takes its lock again around every change of a
// source's buffer queue together with the channel's position lists, so the
// main thread always sees the two agree. Lock order: worker, then API.
#include "audio/Audio_Ogg.h"

#include <pthread.h>

#include <tremor/ivorbisfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "audio/Audio_Common.h"
#include "audio/Audio_EngineState.h"
#include "core/Console.h"

using namespace audio_engine;

namespace {

// The number of workers is also the stride between sources: source i belongs to worker i % 4 as
// its channel i / 4. Init and ChannelOf must use the same split.
constexpr int kWorkers = 4;
// Bytes of 16-bit PCM in one AL buffer. In stereo that is 16384 / 4 = 4096 frames, about 93 ms at
// 44100 Hz, so the two queued buffers outlast many 16 ms passes.
constexpr int kHalf = 16384;
constexpr int64_t kPassNs = 16000000;

// Bits of SOggChannel::command. Loop, pause and seek can accompany play in one byte, while
// Ogg_Stop and Ogg_Play assign the whole byte and so replace whatever was still waiting.
enum : uint8_t { kCmdPlay = 0x01, kCmdLoop = 0x02, kCmdPause = 0x04, kCmdStop = 0x08, kCmdSeek = 0x10 };

using MemSource = OggMemorySource;

// fread over a memory block. With 10 bytes left, a request for 4096 single bytes copies 10 and
// returns 10; the next call returns 0, which the decoder takes as end of file.
size_t MemRead(void* ptr, size_t size, size_t count, void* src) {
    MemSource* m = static_cast<MemSource*>(src);
    if (size == 0 || count == 0) return 0;
    // pos is clamped first because the subtraction is unsigned and would wrap to a huge count if
    // pos were past the end.
    const size_t left = m->size - std::min(m->pos, m->size);
    const size_t want = std::min(size * count, left);
    if (want) std::memcpy(ptr, m->data + m->pos, want);  // no data at all is an empty source
    m->pos += want;
    return want / size;
}

int MemSeek(void* src, ogg_int64_t off, int whence) {
    MemSource* m = static_cast<MemSource*>(src);
    int64_t base;
    if (whence == SEEK_SET) base = 0;
    else if (whence == SEEK_CUR) base = int64_t(m->pos);
    else if (whence == SEEK_END) base = int64_t(m->size);
    else return -1;
    const int64_t p = base + off;
    // A target equal to size is allowed, since vorbisfile seeks to the end to measure the stream.
    // Anything outside the block parks the position at the end and fails.
    if (p < 0 || p > int64_t(m->size)) {
        m->pos = m->size;
        return -1;
    }
    m->pos = size_t(p);
    return 0;
}

// Nothing is released here: the bytes belong to whoever filled in the source, and ov_clear must
// not free them.
int MemClose(void*) { return 0; }
long MemTell(void* src) { return long(static_cast<MemSource*>(src)->pos); }

size_t FileRead(void* ptr, size_t size, size_t count, void* f) { return std::fread(ptr, size, count, static_cast<FILE*>(f)); }
int FileSeek(void* f, ogg_int64_t off, int whence) { return fseeko(static_cast<FILE*>(f), off_t(off), whence); }
// ov_clear reaches this for a successfully opened stream, so the FILE must not be closed a second
// time by its opener.
int FileClose(void* f) { return std::fclose(static_cast<FILE*>(f)); }
long FileTell(void* f) { return long(ftello(static_cast<FILE*>(f))); }

using SpanList = std::vector<std::pair<int64_t, int64_t>>;  // (frame in buffer, stream frame)

// One streaming slot, bound to one AL source for the worker's lifetime. The decoder, staging
// memory and buffers are used by the worker pass; the main thread asks for work by setting the
// command fields.
struct SOggChannel {
    OggVorbis_File vf{};
    bool open = false;
    MemSource mem{nullptr, 0, 0};
    uint8_t* staging = nullptr;  // two halves of kHalf bytes
    // Which half of staging the next Fill decodes into, 0 or 1; Fill flips it on the way out.
    int half = 0;
    ALuint alBuffers[2] = {0, 0};
    bool buffersSetUp = false;
    ALuint alSource = 0;
    int sourceIndex = -1;
    int channels = 0, rate = 0;
    CSoundAsset* sound = nullptr;
    int state = 0;  // 0 idle, 1 opening, 2 opened, 3 playing, 4 looping, 5 data exhausted
    int loop = 0;
    int startMs = 0;
    int64_t pcmPos = 0, pcmTotal = 0, loopStartPcm = 0, loopEndPcm = 0;
    // One list per filled buffer, oldest first. A list begins with {0, first stream frame} and
    // gains an entry for each loop jump inside that buffer, which lets Ogg_GetTrackPosition map a
    // play offset back to the stream.
    std::deque<SpanList> positions;
    // Written by the main thread under the worker's lock.
    std::atomic<uint8_t> inUse{0};
    // Requests not yet taken. Pass copies the byte into snapshot and zeroes it under the lock, so
    // a request made during a pass waits for the next one.
    uint8_t command = 0;
    CSoundAsset* pendingSound = nullptr;
    uint32_t listenerMask = 1;
    int buffersDone = 0;
    // Derived from seekSeconds at the start of a pass; Tremor's time calls take whole
    // milliseconds.
    int seekMs = 0;
    float seekSeconds = 0;
    double loopStartSec = 0, loopEndSec = 0;
    bool pauseAtStart = false;
};

class COggThread {
public:
    std::recursive_mutex lock;
    std::vector<SOggChannel*> channels;
    // The commands taken by the current pass, one per channel, so that slow decoding can go on
    // without holding the lock.
    std::vector<uint8_t> snapshot;
    std::thread thread;
    bool stopRequest = false;
    bool initialised = false;
    bool polling = false;
    int threadIndex = -1;
    int64_t lastPoll = 0;
    std::string errorText;

    bool Init(int first, int stride, int count);
    void Shutdown();
    bool Pass();  // false: stop
    void ReportError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void SetLoopRegionPublic(SOggChannel* c) { SetLoopRegion(c); }

private:
    void Close(SOggChannel* c);
    bool OpenStream(SOggChannel* c);
    void Begin(SOggChannel* c);
    void Reseek(SOggChannel* c);
    int Fill(SOggChannel* c, ALuint buffer, bool looping);
    void StartSource(SOggChannel* c);
    void SetLoopRegion(SOggChannel* c);
};

// Indexed by source index modulo kWorkers, so it must hold either no entries or exactly kWorkers
// of them.
std::vector<COggThread*> s_threads;
int s_poolSize = 0;
std::atomic<bool> s_forcePolling{false};

void COggThread::ReportError(const char* fmt, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::lock_guard<std::recursive_mutex> hold(lock);
    // Pending text is capped at 2047 characters until Ogg_Update collects it. With 2000 already
    // stored, only the first 47 of a new message are kept.
    const size_t room = errorText.size() < 2047 ? 2047 - errorText.size() : 0;
    errorText.append(msg, std::min(room, std::strlen(msg)));
}

bool COggThread::Init(int first, int stride, int count) {
    threadIndex = first;
    for (int k = 0; k < count; k++) {
        SOggChannel* c = new SOggChannel();
        // Worker 1 with a stride of 4 gets sources 1, 5, 9 and so on.
        c->sourceIndex = first + k * stride;
        // A channel beyond the end of the source array gets source 0, which makes Pass skip it and
        // Ogg_Play refuse it.
        c->alSource = c->sourceIndex < int(s_sources.size()) ? s_sources[size_t(c->sourceIndex)] : 0;
        c->staging = static_cast<uint8_t*>(Audio_AlignedAlloc(2 * kHalf, 16));
        Audio_CheckError("SOggChannel before alGenBuffers");
        alGenBuffers(2, c->alBuffers);
        // Remembered so that Shutdown deletes the buffer names only if they were really generated.
        c->buffersSetUp = Audio_CheckError("SOggChannel alGenBuffers") == AL_NO_ERROR;
        channels.push_back(c);
    }
    snapshot.assign(size_t(count), 0);
    polling = s_forcePolling.load();
    // The thread starts after channels and snapshot have reached their final size, because Pass
    // walks both without the lock.
    if (!polling) {
        try {
            thread = std::thread([this] {
                // Named so profilers and the streaming bench can tell the
                // workers apart.
                char name[16];
                std::snprintf(name, sizeof name, "kn-ogg%d", threadIndex);
                pthread_setname_np(pthread_self(), name);
                for (;;) {
                    const auto t0 = std::chrono::steady_clock::now();
                    if (!Pass()) return;
                    // The wait counts from the start of the pass, so decoding time does not
                    // stretch the period. A pass longer than 16 ms is followed by the next one at
                    // once.
                    std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(kPassNs));
                }
            });
        } catch (const std::system_error&) {
            std::printf("Error: Ogg thread was not created, swapping to main thread polling\n");
            std::fflush(stdout);
            polling = true;
        }
    }
    initialised = true;
    return true;
}

void COggThread::Shutdown() {
    if (!initialised) return;
    {
        // The lock is dropped before the join: Pass needs it to read stopRequest, and holding it
        // here would deadlock.
        std::lock_guard<std::recursive_mutex> hold(lock);
        stopRequest = true;
    }
    if (thread.joinable()) thread.join();
    else Pass();  // polling mode: the stop pass closes the streams here
    // The worker has ended or the stop pass has run by now, so nothing else touches the channels.
    // Their sources were emptied by Close first, as AL refuses to delete a buffer that is still
    // queued.
    for (SOggChannel* c : channels) {
        if (c->buffersSetUp) alDeleteBuffers(2, c->alBuffers);
        Audio_AlignedFree(c->staging);
        delete c;
    }
    channels.clear();
    snapshot.clear();
    initialised = false;
}

// Empties the source and the decoder and returns the channel to idle. inUse is left alone: Pass
// also closes a channel to start another sound on it, and then the voice must stay claimed.
void COggThread::Close(SOggChannel* c) {
    if (c->alSource) {
        // Stopping marks all queued buffers as processed, so the loop below can unqueue the whole
        // queue.
        alSourceStop(c->alSource);
        std::lock_guard<std::recursive_mutex> hold(lock);
        ALint n = 0;
        alGetSourcei(c->alSource, AL_BUFFERS_PROCESSED, &n);
        for (ALint i = 0; i < n; i++) {
            ALuint b;
            alSourceUnqueueBuffers(c->alSource, 1, &b);
        }
        c->positions.clear();
    }
    // For a streamed sound this also closes the file, through FileClose.
    if (c->open) ov_clear(&c->vf);
    c->open = false;
    c->state = 0;
    c->buffersDone = 0;
}

// Failure is reported through ReportError rather than the console, because this may run on a
// worker; Ogg_Update prints the text later.
bool COggThread::OpenStream(SOggChannel* c) {
    std::string err;
    if (!Ogg_OpenSound(&c->vf, c->sound, &c->mem, &c->channels, &c->rate, &err)) {
        if (!err.empty()) ReportError("%s", err.c_str());
        return false;
    }
    c->open = true;
    return true;
}

// Turns the loop seconds into frames with 0 <= start < end <= total for a non-empty stream.
// Callers hold the lock. Before the stream is open it does nothing; the stored seconds are applied
// when Begin calls it again.
void COggThread::SetLoopRegion(SOggChannel* c) {
    if (!c->open || c->rate == 0) return;
    const double r = c->rate;
    // End first from its seconds, then the start against it, then the end
    // against the start.
    int64_t e = int64_t(r * c->loopEndSec);
    // An end of zero or less means the end of the stream.
    if (e <= 0) e = c->pcmTotal;
    const int64_t endForStart = e > 0 ? e : c->pcmTotal;
    // The start is held at least one frame before the end. At 44100 Hz a start of 5 s and an end
    // of 3 s give an end of 132300 and a start of 132299, a loop of one frame.
    c->loopStartPcm = std::min(std::max<int64_t>(int64_t(r * c->loopStartSec), 0), std::max<int64_t>(endForStart - 1, 0));
    c->loopEndPcm = std::min(std::max(e, std::min(c->loopStartPcm + 1, c->pcmTotal)), c->pcmTotal);
}

// Decodes up to one half of staging into an AL buffer and returns the bytes written, 0 at the end
// or on a read error. It does not queue the buffer; the caller does that when the result is
// positive.
int COggThread::Fill(SOggChannel* c, ALuint buffer, bool looping) {
    uint8_t* out = c->staging + c->half * kHalf;
    // Bytes per frame: two per sample, times the channel count.
    const int F = 2 * c->channels;
    int64_t p = c->pcmPos;
    int64_t loopStart, loopEnd;
    {
        // The main thread can move the loop points at any moment, so one fill works with a single
        // copy of them.
        std::lock_guard<std::recursive_mutex> hold(lock);
        loopStart = c->loopStartPcm;
        loopEnd = c->loopEndPcm > 0 ? c->loopEndPcm : c->pcmTotal;
    }
    SpanList spans{{0, p}};
    int filled = 0;
    // ov_read may return far less than asked for, so reading repeats until the half is full.
    while (filled < kHalf) {
        int want = kHalf - filled;
        // Reads stop exactly at the loop end. With 1000 stereo frames left before it, want becomes
        // 4 * 1000 = 4000 bytes even if the half has more room.
        if (looping && loopStart <= p && p < loopEnd)
            want = int(F * std::min<int64_t>(loopEnd - p, (kHalf - filled) / F));
        // A request for 0 bytes could be mistaken below for the end of the stream.
        if (want <= 0) want = kHalf - filled;
        int bitstream = 0;
        const long n = ov_read(&c->vf, reinterpret_cast<char*>(out + filled), want, &bitstream);
        // A read error also throws away what this call had decoded, so the caller sees 0 and
        // treats the stream as exhausted.
        if (n < 0) {
            ReportError("ov_read returned %d -> %s\n", int(n), Ogg_ErrorText(int(n)));
            filled = 0;
            break;
        }
        if (n == 0) {
            // Without looping, a partly filled buffer is still delivered. A position outside the
            // loop region does not wrap either, so a stream already past its loop end plays out.
            if (!looping || p < loopStart || p > loopEnd) break;
            const int r = ov_pcm_seek(&c->vf, loopStart);
            if (r != 0) {
                ReportError("ov_pcm_seek returned %d -> %s\n", r, r < 0 ? Ogg_ErrorText(r) : "Unknown return/error code.");
                break;
            }
            p = ov_pcm_tell(&c->vf);
            spans.push_back({filled / F, p});
            // An empty region would yield no data and keep this loop jumping back for ever.
            if (loopEnd - loopStart <= 0) break;
            continue;
        }
        filled += int(n);
        int64_t q = ov_pcm_tell(&c->vf);
        // This read reached the loop end, so decoding goes on from the loop start in the same
        // buffer, without a gap. After 4000 stereo bytes the new span is {1000, loop start}.
        if (looping && p < loopEnd && loopEnd <= q) {
            const int r = ov_pcm_seek(&c->vf, loopStart);
            if (r != 0) {
                ReportError("ov_pcm_seek returned %d -> %s\n", r, r < 0 ? Ogg_ErrorText(r) : "Unknown return/error code.");
                break;
            }
            q = ov_pcm_tell(&c->vf);
            spans.push_back({filled / F, q});
        }
        p = q;
    }
    if (filled > 0) {
        std::lock_guard<std::recursive_mutex> hold(lock);
        // alBufferData copies the samples, so this half of staging may be overwritten later. Mono
        // or stereo are the only cases, since Ogg_OpenSound rejects other channel counts.
        alBufferData(buffer, c->channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16, out, filled, c->rate);
        c->pcmPos = ov_pcm_tell(&c->vf);
        c->positions.push_back(std::move(spans));
    }
    c->half ^= 1;
    return filled;
}

// Fills and queues both buffers and starts playback. The source's queue must already be empty and
// state must be 3 or 4. Callers check for state 0 afterwards, which means there was nothing to
// play.
void COggThread::StartSource(SOggChannel* c) {
    c->half = 0;
    const int a = Fill(c, c->alBuffers[0], c->state == 4);
    if (a <= 0) {
        Close(c);
        // Clearing inUse is what tells Ogg_Update on the main thread to release the voice.
        c->inUse.store(0);
        return;
    }
    const int b = Fill(c, c->alBuffers[1], c->state == 4);
    std::lock_guard<std::recursive_mutex> hold(lock);
    // A sound that fits into the first buffer is queued with that one alone.
    alSourceQueueBuffers(c->alSource, b > 0 ? 2 : 1, c->alBuffers);
    ZQAL_SetPlayMask(c->listenerMask);
    alSourcePlay(c->alSource);
}

void COggThread::Begin(SOggChannel* c) {
    // Set before StartSource, which passes state == 4 to Fill as the looping flag.
    c->state = c->loop ? 4 : 3;
    c->buffersDone = 0;
    // AL does not accept queued buffers on a source that still has a static buffer attached.
    alSourcei(c->alSource, AL_BUFFER, 0);
    if (const ALenum e = alGetError()) ReportError("AL Error %x detaching buffer", unsigned(e));
    // Loops are made by Fill while decoding. AL's own looping would repeat the queue and stop its
    // buffers from ever counting as processed, so none would be refilled.
    alSourcei(c->alSource, AL_LOOPING, 0);
    if (const ALenum e = alGetError()) ReportError("AL Error %x set looping to false", unsigned(e));
    if (c->startMs > 0) {
        const int64_t total = ov_time_total(&c->vf, -1);
        if (c->startMs < total) ov_time_seek(&c->vf, c->startMs);
        else ov_raw_seek(&c->vf, ov_raw_total(&c->vf, -1));
    }
    c->pcmPos = ov_pcm_tell(&c->vf);
    // Needed before SetLoopRegion, which clamps both loop points to the total.
    c->pcmTotal = ov_pcm_total(&c->vf, -1);
    {
        std::lock_guard<std::recursive_mutex> hold(lock);
        SetLoopRegion(c);
    }
    StartSource(c);
    // A pause asked before the stream started is kept.
    if (c->pauseAtStart && c->state != 0) alSourcePause(c->alSource);
}

void COggThread::Reseek(SOggChannel* c) {
    ALint st = 0;
    // Read before the stop below, which would otherwise hide that the voice was paused.
    alGetSourcei(c->alSource, AL_SOURCE_STATE, &st);
    alSourceStop(c->alSource);
    {
        std::lock_guard<std::recursive_mutex> hold(lock);
        ALint n = 0;
        alGetSourcei(c->alSource, AL_BUFFERS_PROCESSED, &n);
        for (ALint i = 0; i < n; i++) {
            ALuint b;
            alSourceUnqueueBuffers(c->alSource, 1, &b);
        }
        c->positions.clear();
    }
    c->buffersDone = 0;
    ov_time_seek(&c->vf, c->seekMs);
    // Taken from the decoder rather than computed from seekMs, so the recorded spans match where
    // decoding really resumes.
    c->pcmPos = ov_pcm_tell(&c->vf);
    StartSource(c);
    // The seek landed where no data was left; StartSource has already closed the channel.
    if (c->state == 0) return;
    alSourcef(c->alSource, AL_SAMPLE_OFFSET, 0);
    if (st == AL_PAUSED) alSourcePause(c->alSource);
}

// One round over the worker's channels: take the commands, apply stop, play or seek, then refill
// what has played. Runs on the worker thread, or on the main thread when polling.
bool COggThread::Pass() {
    bool stop;
    {
        std::lock_guard<std::recursive_mutex> hold(lock);
        for (size_t k = 0; k < channels.size(); k++) {
            SOggChannel* c = channels[k];
            snapshot[k] = c->command;
            // The sound is switched only with a play command, together with the reopening of the
            // stream.
            if (c->command & kCmdPlay) c->sound = c->pendingSound;
            c->seekMs = int(c->seekSeconds * 1000.0f);
            c->command = 0;
        }
        stop = stopRequest;
    }
    if (stop) {
        for (SOggChannel* c : channels) {
            if (c->state != 0) Close(c);
            // Cleared for idle channels too, so a play that was requested but not yet begun does
            // not keep its voice claimed.
            c->inUse.store(0);
        }
        return false;
    }
    for (size_t k = 0; k < channels.size(); k++) {
        SOggChannel* c = channels[k];
        const uint8_t cmd = snapshot[k];
        if (!c->alSource) continue;
        if (c->state == 1) continue;
        if (c->state == 2) {
            Begin(c);
            continue;
        }
        if (c->state == 0 && cmd == 0) continue;
        // A play on a busy channel closes the old stream first but leaves inUse set, because the
        // new sound takes over the same slot.
        if (c->state != 0 && ((cmd & kCmdPlay) || cmd == kCmdStop)) Close(c);
        if (cmd == kCmdStop) {
            // Also reached when the channel was idle, which is how a play stopped before any pass
            // saw it gives its voice back.
            c->inUse.store(0);
            continue;
        }
        if (cmd & kCmdPlay) {
            c->state = 1;
            c->loop = (cmd & kCmdLoop) ? 1 : 0;
            // A seek that arrives with a play becomes the start position; Reseek is for streams
            // already running.
            c->startMs = (cmd & kCmdSeek) ? c->seekMs : 0;
            c->pauseAtStart = (cmd & kCmdPause) != 0;
            if (!OpenStream(c)) {
                c->state = 0;
                c->inUse.store(0);
                continue;
            }
            c->state = 2;
            Begin(c);
        } else if ((cmd & kCmdSeek) && c->state != 0) {
            Reseek(c);
        }
        if (c->state == 0) continue;
        ALint processed = 0;
        alGetSourcei(c->alSource, AL_BUFFERS_PROCESSED, &processed);
        for (ALint i = 0; i < processed && c->state != 0; i++) {
            ALuint b = 0;
            {
                std::lock_guard<std::recursive_mutex> hold(lock);
                alSourceUnqueueBuffers(c->alSource, 1, &b);
                // Removed under the same lock as the unqueue, so the front list keeps describing
                // the oldest buffer in the queue.
                if (!c->positions.empty()) c->positions.pop_front();
            }
            c->buffersDone++;
            // Nothing is left to decode; the remaining buffers are just taken off as they finish.
            if (c->state == 5) continue;
            if (Fill(c, b, c->state == 4) <= 0) {
                c->state = 5;
            } else {
                std::lock_guard<std::recursive_mutex> hold(lock);
                alSourceQueueBuffers(c->alSource, 1, &b);
            }
        }
        ALint st = 0;
        alGetSourcei(c->alSource, AL_SOURCE_STATE, &st);
        // A stopped source means either an underrun, restarted with the refilled buffers, or the
        // end. A 20000-byte stream fills 16384 and 3616 bytes; the refill after the first buffer
        // returns 0 and sets state 5, and the source stops once the second has played.
        if (st == AL_STOPPED) {
            if (c->state != 5) {
                ZQAL_SetPlayMask(c->listenerMask);
                alSourcePlay(c->alSource);
            } else {
                // The stream is over; the main thread releases the voice.
                Close(c);
                c->inUse.store(0);
            }
        }
    }
    return true;
}

// Finds a voice's channel, or null without a source or before Ogg_Init. Source 6 gives worker 2,
// channel 1. The first use of a worker initialises it here without a lock, so calls must come from
// one thread.
SOggChannel* ChannelOf(const CAudioVoice* v, COggThread** owner) {
    if (!v || v->sourceIndex < 0 || s_threads.empty()) return nullptr;
    COggThread* t = s_threads[size_t(v->sourceIndex % kWorkers)];
    const size_t k = size_t(v->sourceIndex / kWorkers);
    if (!t->initialised) {
        const int per = Audio_OggChannelCount(s_poolSize, kWorkers) / kWorkers;
        t->Init(v->sourceIndex % kWorkers, kWorkers, per);
    }
    if (k >= t->channels.size()) return nullptr;
    if (owner) *owner = t;
    return t->channels[k];
}

}  // namespace

// Opens a sound from its file or from memory and returns its channel count and rate. On false
// nothing is left open, and err holds a message unless the sound was null.
bool Ogg_OpenSound(void* vfp, CSoundAsset* s, OggMemorySource* mem, int* channels, int* rate, std::string* err) {
    auto* vf = static_cast<OggVorbis_File*>(vfp);
    char msg[512];
    if (!s) return false;
    if (s->isStreamed && s->streamPath) {
        FILE* f = std::fopen(s->streamPath, "rb");
        if (!f) {
            std::snprintf(msg, sizeof msg, "Could not open Ogg file %s\n", s->streamPath);
            *err = msg;
            return false;
        }
        const int r = ov_open_callbacks(f, vf, nullptr, 0, {FileRead, FileSeek, FileClose, FileTell});
        if (r != 0) {
            // vorbisfile takes over the FILE only when the open succeeds; after a failure it is
            // still ours to close.
            std::fclose(f);
            std::snprintf(msg, sizeof msg, "ov_open returned %d -> %s\n", r, Ogg_ErrorText(r));
            *err = msg;
            return false;
        }
    } else {
        *mem = {s->oggData, s->oggData && s->oggSize > 0 ? size_t(s->oggSize) : 0, 0};
        // The decoder keeps the pointer to mem, so mem must stay in place until ov_clear; channels
        // keep it as a member beside vf for that reason.
        const int r = ov_open_callbacks(mem, vf, nullptr, 0, {MemRead, MemSeek, MemClose, MemTell});
        if (r != 0) {
            std::snprintf(msg, sizeof msg, "ov_open_callbacks returned %d -> %s\n", r, Ogg_ErrorText(r));
            *err = msg;
            return false;
        }
    }
    vorbis_info* vi = ov_info(vf, -1);
    *channels = vi ? vi->channels : 0;
    *rate = vi ? int(vi->rate) : 0;
    if (*channels < 1 || *channels > 2 || *rate <= 0) {
        // More than two channels would be played as interleaved garbage.
        std::snprintf(msg, sizeof msg, "ov_open_callbacks returned %d -> %s\n", -130, Ogg_ErrorText(-130));
        *err = msg;
        ov_clear(vf);
        return false;
    }
    return true;
}

// Returns vorbisfile's own result, 0 on success. src must outlive vf, and reading begins at its
// current pos, which is not reset here.
int Ogg_OpenMemory(void* vf, OggMemorySource* src) {
    return ov_open_callbacks(src, static_cast<OggVorbis_File*>(vf), nullptr, 0, {MemRead, MemSeek, MemClose, MemTell});
}

const char* Ogg_ErrorText(int code) {
    switch (code) {
        case -1: return "The call returned a 'false' status.";
        case -3: return "There was an interruption in the data (one of: garbage between pages, loss of sync followed by recapture, or a corrupt page)";
        case -128: return "A read from media returned an error.";
        case -129: return "Internal logic fault; indicates a bug or heap/stack corruption.";
        case -130: return "The bitstream makes use of a feature not implemented in this library version.";
        case -131: return "Invalid argument value.";
        case -132: return "Bitstream/page/packet is not Vorbis data.";
        case -133: return "Invalid Vorbis bitstream header.";
        case -134: return "Vorbis version mismatch.";
        case -135: return "Packet data submitted to vorbis_synthesis is not audio data.";
        case -136: return "Invalid packet submitted to vorbis_synthesis.";
        case -137: return "Invalid stream section supplied to libvorbis/libvorbisfile, or the requested link is corrupt.";
        case -138: return "Bitstream is not seekable.";
        default: return "Unknown return/error code.";
    }
}

// Creates the worker objects only. Threads, channels and AL buffers wait until ChannelOf first
// needs a worker.
void Ogg_Init(int sources) {
    Ogg_Shutdown();
    s_poolSize = sources;
    for (int i = 0; i < kWorkers; i++) s_threads.push_back(new COggThread());
}

void Ogg_Shutdown() {
    for (COggThread* t : s_threads) {
        t->Shutdown();
        delete t;
    }
    s_threads.clear();
}

// Queues the request and returns; the stream is opened by a later pass. True therefore does not
// promise that the data could be opened: a failure there clears inUse and Ogg_Update releases the
// voice.
bool Ogg_Play(CAudioVoice* v, CSoundAsset* s) {
    // A streamed sound whose file was not in the bundle has nothing to open.
    if (s->isStreamed && !s->streamPath) {
        g_pConsole->Output("COggAudio::PlaySound- could not find audio file for sound %s\n",
                           s->fileName ? s->fileName : "");
        return false;
    }
    COggThread* t = nullptr;
    SOggChannel* c = ChannelOf(v, &t);
    if (!c || !c->alSource) return false;
    std::lock_guard<std::recursive_mutex> hold(t->lock);
    const float start = v->GetStartOffset();
    // A looping voice starting at 1.5 s gives 0x01 | 0x10 | 0x02 = 0x13. Assigning rather than
    // OR-ing drops an untaken stop, which is harmless because play closes the old stream anyway.
    c->command = kCmdPlay | (start > 0 ? kCmdSeek : 0) | (v->loop ? kCmdLoop : 0);
    c->listenerMask = uint32_t(v->listenerMask);
    c->seekSeconds = start;
    c->pendingSound = s;
    c->loopStartSec = v->loopStart;
    c->loopEndSec = v->loopEnd;
    // Set now rather than by the worker, or Ogg_Update could release the voice before a pass has
    // seen the command.
    c->inUse.store(1);
    c->buffersDone = 0;
    ZQAL_BufferName(c->alBuffers[0], s->fileName);
    ZQAL_BufferName(c->alBuffers[1], s->fileName);
    return true;
}

namespace {
// Runs f on a voice's channel under its worker's lock.
template <typename F>
void WithChannel(CAudioVoice* v, F&& f) {
    COggThread* t = nullptr;
    if (SOggChannel* c = ChannelOf(v, &t)) {
        std::lock_guard<std::recursive_mutex> hold(t->lock);
        f(t, c);
    }
}
}  // namespace

void Ogg_Stop(CAudioVoice* v) {
    WithChannel(v, [](COggThread*, SOggChannel* c) { c->command = kCmdStop; });
}

// If a play is still waiting, this becomes its start position. Of several seeks between two passes
// the last one counts.
void Ogg_Seek(CAudioVoice* v, double seconds) {
    WithChannel(v, [&](COggThread*, SOggChannel* c) {
        c->command |= kCmdSeek;
        c->seekSeconds = float(seconds);
    });
}

void Ogg_SetLoop(CAudioVoice* v, bool loop) {
    WithChannel(v, [&](COggThread*, SOggChannel* c) {
        c->loop = loop ? 1 : 0;
        // Switches between playing and looping only; the other states keep their meaning. Buffers
        // already decoded play out as they are, and the next Fill follows the new setting.
        if (c->state == 3 || c->state == 4) c->state = 3 + c->loop;
    });
}

void Ogg_SetLoopStart(CAudioVoice* v, double seconds) {
    WithChannel(v, [&](COggThread* t, SOggChannel* c) {
        c->loopStartSec = seconds;
        t->SetLoopRegionPublic(c);
    });
}

void Ogg_SetLoopEnd(CAudioVoice* v, double seconds) {
    WithChannel(v, [&](COggThread* t, SOggChannel* c) {
        c->loopEndSec = seconds;
        t->SetLoopRegionPublic(c);
    });
}

// Sets or clears a pause on a play that no pass has taken yet. False means no play was waiting and
// nothing was recorded.
bool Ogg_SetPendingPause(CAudioVoice* v, bool paused) {
    COggThread* t = nullptr;
    SOggChannel* c = ChannelOf(v, &t);
    if (!c) return false;
    std::lock_guard<std::recursive_mutex> hold(t->lock);
    if (!(c->command & kCmdPlay)) return false;
    if (paused) c->command |= kCmdPause;
    else c->command &= uint8_t(~kCmdPause);
    return true;
}

// Stream time in seconds of the sample being heard, or 0 when nothing is queued. It follows loop
// jumps, which a plain count of played frames would not.
double Ogg_GetTrackPosition(CAudioVoice* v, int sampleRate) {
    COggThread* t = nullptr;
    SOggChannel* c = ChannelOf(v, &t);
    if (!c || sampleRate <= 0) return 0;
    std::deque<SpanList> positions;
    ALint offset = 0, queued = 0, processed = 0;
    {
        // The position lists and the AL counters are read under one lock hold, so the worker
        // cannot change the queue between them.
        std::lock_guard<std::recursive_mutex> hold(t->lock);
        positions = c->positions;
        alGetSourcei(c->alSource, AL_SAMPLE_OFFSET, &offset);
        alGetSourcei(c->alSource, AL_BUFFERS_QUEUED, &queued);
        alGetSourcei(c->alSource, AL_BUFFERS_PROCESSED, &processed);
    }
    if (positions.empty()) return 0;
    // Processed buffers still have their lists at the front, so their count is the index of the
    // current one. It is clamped for the moment when every buffer has played.
    const size_t now = std::min<size_t>(size_t(std::max(processed, 0)), positions.size() - 1);
    int64_t spanOffset = 0, streamPos = 0;
    for (const auto& sp : positions[now])
        if (sp.first <= offset) spanOffset = sp.first, streamPos = sp.second;
    // With spans {0, 90000} and {1000, 20000}, an offset of 1500 picks the second: 20000 + 1500 -
    // 1000 = frame 20500, about 0.46 s at 44100 Hz.
    return double(streamPos + offset - spanOffset) / double(sampleRate);
}

void Ogg_Poll() {
    for (COggThread* t : s_threads) {
        if (!t->initialised || !t->polling) continue;
        const int64_t now = Audio_NowNs();
        // Keeps polled workers to the threads' rhythm: calls less than 16 ms after the last pass
        // do nothing.
        if (now - t->lastPoll > kPassNs - 1) {
            t->lastPoll = now;
            t->Pass();
        }
    }
}

// Read once when a worker is initialised, so it has no effect on workers already in use.
void Ogg_SetForcePollingForTest(bool on) { s_forcePolling.store(on); }

void Ogg_Update() {
    for (COggThread* t : s_threads) {
        if (!t->initialised) continue;
        std::string text;
        {
            std::lock_guard<std::recursive_mutex> hold(t->lock);
            // Swapped out so that printing happens without the lock and the console does not hold
            // up the worker.
            text.swap(t->errorText);
        }
        if (!text.empty()) g_pConsole->Output("Error (thread index %d): %s", t->threadIndex, text.c_str());
    }
    // Comes before the release loop, so a voice ended by a polled pass is released in this same
    // update.
    Ogg_Poll();
    // Voices whose stream ended or failed are released here, never by the
    // workers.
    for (CAudioVoice* v : s_voices) {
        if (!v->active || !v->isOgg) continue;
        SOggChannel* c = ChannelOf(v, nullptr);
        // Until a pass clears inUse the voice stays claimed, even if its source has already fallen
        // silent.
        if (!c || !c->inUse.load()) v->Release();
    }
}

// Fills in rate, channels, frame count and length by opening the stream briefly. A positive
// sampleRate means this is already known; if the open fails the fields keep their values.
void Ogg_ProbeSound(CSoundAsset* s) {
    if (!s || s->sampleRate > 0) return;
    if (s->isStreamed && !s->streamPath) {
        g_pConsole->Output("Warning: No path found for asset '%s'\n", s->fileName ? s->fileName : "");
        return;
    }
    OggVorbis_File vf{};
    MemSource mem{s->oggData, s->oggData && s->oggSize > 0 ? size_t(s->oggSize) : 0, 0};
    int r;
    FILE* f = nullptr;
    if (s->isStreamed) {
        f = std::fopen(s->streamPath, "rb");
        if (!f) return;
        r = ov_open_callbacks(f, &vf, nullptr, 0, {FileRead, FileSeek, FileClose, FileTell});
        if (r != 0) std::fclose(f);
    } else {
        r = ov_open_callbacks(&mem, &vf, nullptr, 0, {MemRead, MemSeek, MemClose, MemTell});
    }
    if (r != 0) return;
    vorbis_info* vi = ov_info(&vf, -1);
    const int64_t frames = ov_pcm_total(&vf, -1);
    s->sampleRate = vi ? int32_t(vi->rate) : 0;
    s->channels = vi ? vi->channels : 1;
    s->totalSamples = frames;
    // 66150 frames at 44100 Hz give 1.5 s. An unknown length, reported as a negative frame count,
    // gives 0.
    s->length = (frames > 0 && s->sampleRate > 0) ? float(double(frames) / s->sampleRate) : 0.0f;
    ov_clear(&vf);
}

// Returns the number of decoded bytes, or vorbisfile's non-zero code if the data cannot be opened.
// A read error part-way ends the count without being reported.
long Ogg_DecodeMemoryForTest(const uint8_t* data, size_t size) {
    MemSource mem{data, size, 0};
    OggVorbis_File vf{};
    const int r = ov_open_callbacks(&mem, &vf, nullptr, 0, {MemRead, MemSeek, MemClose, MemTell});
    if (r != 0) return r;
    std::vector<char> buf(kHalf);
    long total = 0;
    // The bound on reads makes the call finish whatever the data holds, so a long stream may be
    // counted only in part.
    for (int i = 0; i < 4096; i++) {
        int bs = 0;
        const long n = ov_read(&vf, buf.data(), kHalf, &bs);
        if (n <= 0) break;
        total += n;
    }
    ov_clear(&vf);
    return total;
}
