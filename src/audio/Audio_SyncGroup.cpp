// Sync-group workers. A pass every 16 ms acts on the group's request, then
// refills each processed 16384-byte buffer with every track read and mixed
// sample for sample (per-track gain ramped across the block, clamped to
// 16 bits). The group's lock guards requests, tracks and the positions the
// main thread reads; the worker takes it before the API lock.
#include "audio/Audio_SyncGroup.h"

#include <pthread.h>
#include <tremor/ivorbisfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/Audio_Engine.h"
#include "audio/Audio_EngineState.h"
#include "audio/Audio_Group.h"
#include "audio/Audio_Ogg.h"
#include "core/Console.h"

using namespace audio_engine;

namespace {

// Gives each sync group one worker thread and one AL source, fed from two buffers that take turns.
// The main thread adds tracks, leaves a request number and reads status and position; the worker
// opens the streams, mixes them and alone changes the playing status. Worker errors travel back as
// text and a flag, which the per-tick update prints and acts on. A group has to be created, given
// at least one track and then started, and destroying it joins the worker before anything the
// worker uses is freed.
constexpr int kBlock = 16384;  // bytes per AL buffer

// One sound of a group with its own decoder. mixPos and mixTotal count frames, not bytes: mixPos
// is where the next block starts reading, and mixTotal stays 0 until the group is first started.
// While open is true, vf holds decoder state that ov_clear must release.
struct Track {
    CSoundAsset* sound = nullptr;
    OggVorbis_File vf{};
    OggMemorySource mem{nullptr, 0, 0};
    bool open = false;
    int channels = 0, rate = 0;
    // The gain the last mixed block ended on. The next block ramps from it, so a changed sound
    // gain comes in without a step.
    float gain = 1.0f;
    int64_t mixPos = 0, mixTotal = 0;
    // Holds one decoded block before mixing: 16384 / 2 = 8192 samples, which is 4096 stereo frames
    // or about 93 ms at 44100 Hz.
    std::vector<int16_t> stage = std::vector<int16_t>(kBlock / 2);
};

class COggSyncThread {
public:
    std::mutex lock;
    std::thread thread;
    bool loop = false;
    int groupIndex = 0;
    // Track limit: a quarter of the engine's sources, as each streaming
    // worker serves a quarter of them.
    int capacity = 0;
    // Owned here: AddTrack allocates, Shutdown deletes. No track is removed on its own, so a
    // track's number holds for the life of the group.
    std::vector<Track*> tracks;
    int rate = 0;
    ALenum format = 0;
    // The frame up to which sound has been mixed. It runs ahead of what is heard by the blocks
    // still queued on the source.
    int64_t groupPos = 0;
    int failures = 0;
    int request = 0;  // 1 stop, 2 start, 3 pause, 4 resume
    int status = 0;   // 0 stopped, 1 playing, 2 paused
    // The worker raises failed, the main thread raises stopRequest. Either one makes the next pass
    // close the tracks and end the thread.
    bool failed = false, stopRequest = false;
    bool countRestarts = false;
    ALuint source = 0;
    ALuint buffers[2] = {0, 0};
    // One block of samples per AL buffer: a buffer plays from the samples it
    // was given (no copy is made), so the block mixed for one buffer must not
    // be the block the other, still queued, is playing from.
    std::vector<int16_t> halves[2] = {std::vector<int16_t>(kBlock / 2), std::vector<int16_t>(kBlock / 2)};
    std::string errorText;

    bool Init(int index, bool loops);
    void Shutdown();
    int AddTrack(CSoundAsset* s);
    int64_t Length() {
        int64_t m = 0;
        for (Track* t : tracks) m = std::max(m, t->mixTotal);
        return m;
    }
    // Gives 0 until the first track has set the format, so test it before dividing. Stereo makes
    // 16384 / 4 = 4096 frames a block, mono 8192.
    int BytesPerFrame() const { return format == AL_FORMAT_STEREO16 ? 4 : format == AL_FORMAT_MONO16 ? 2 : 0; }

private:
    bool Pass();
    void CloseTracks();
    void MixAll(std::vector<int16_t>& half);
    std::vector<int16_t>& HalfOf(ALuint buffer) { return halves[buffer == buffers[1] ? 1 : 0]; }
    // Takes the lock itself, and std::mutex is not recursive, so the caller must not hold it.
    void Error(const std::string& t) {
        std::lock_guard<std::mutex> hold(lock);
        errorText += t;
    }
};

std::vector<COggSyncThread*> s_groups;
int s_debugGroup = 0;

COggSyncThread* Group(int id) { return id >= 0 && size_t(id) < s_groups.size() ? s_groups[size_t(id)] : nullptr; }

// Starts the thread last, so that its first pass finds the source, the buffers and the index
// ready. When the thread cannot be created the AL objects are given back here, and the caller has
// only to delete the group.
bool COggSyncThread::Init(int index, bool loops) {
    groupIndex = index;
    loop = loops;
    capacity = Audio_GetSourceCount() / 4;
    alGenSources(1, &source);
    alSourcef(source, AL_GAIN, 0);
    alSourcei(source, AL_DISTANCE_MODEL, 0);
    alSourcei(source, ZQAL_DIRECT, 1);
    alGenBuffers(2, buffers);
    try {
        thread = std::thread([this] {
            char name[16];
            std::snprintf(name, sizeof name, "kn-sync%d", groupIndex);
            pthread_setname_np(pthread_self(), name);
            for (;;) {
                const auto t0 = std::chrono::steady_clock::now();
                if (!Pass()) return;
                // Measured from the start of the pass, so mixing time does not lengthen the
                // period. A pass longer than 16 ms is followed at once by the next.
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(16));
            }
        });
    } catch (const std::system_error&) {
        g_pConsole->Output("Error: Ogg sync thread was not created");
        alDeleteSources(1, &source);
        alDeleteBuffers(2, buffers);
        return false;
    }
    return true;
}

// The flag is set under the lock, but the join waits without it, because the worker needs the lock
// to finish its pass. Only after the join may the tracks, source and buffers go, since the worker
// reads all of them.
void COggSyncThread::Shutdown() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopRequest = true;
    }
    if (thread.joinable()) thread.join();
    if (!errorText.empty()) g_pConsole->Output("%s", errorText.c_str());
    for (Track* t : tracks) delete t;
    tracks.clear();
    alSourceStop(source);
    alSourcei(source, AL_BUFFER, 0);
    alDeleteSources(1, &source);
    alDeleteBuffers(2, buffers);
}

int COggSyncThread::AddTrack(CSoundAsset* s) {
    std::lock_guard<std::mutex> hold(lock);
    const int n = int(tracks.size());
    if (n >= capacity) {
        g_pConsole->Output("Warning: Audio sync groups cannot contain more than %d tracks.\n", capacity);
        return n;
    }
    Track* t = new Track();
    t->sound = s;
    tracks.push_back(t);
    if (rate == 0) rate = s->sampleRate;
    if (format == 0) format = s->channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16;
    return n;
}

void COggSyncThread::CloseTracks() {
    for (Track* t : tracks) {
        if (t->open) ov_clear(&t->vf);
        t->open = false;
    }
}

// Builds one block by adding each open track onto silence, so a track that ends early simply
// leaves the rest of the block to the others. Call it without the lock: it takes the lock at its
// end to publish groupPos.
void COggSyncThread::MixAll(std::vector<int16_t>& half) {
    std::fill(half.begin(), half.end(), int16_t(0));
    int64_t pos = 0, total = 0;
    for (Track* t : tracks) {
        if (!t->open) continue;
        // The decoder normally stands at mixPos already. It differs when a looping track ended
        // exactly on a block edge: with 8192 stereo frames, two blocks leave the decoder at 8192
        // while mixPos has wrapped to 0, so this seek restarts it.
        if (ov_pcm_tell(&t->vf) != t->mixPos && t->mixPos <= t->mixTotal) ov_pcm_seek(&t->vf, t->mixPos);
        char* dst = reinterpret_cast<char*>(t->stage.data());
        int got = 0;
        while (got < kBlock) {
            int bs = 0;
            const long n = ov_read(&t->vf, dst + got, kBlock - got, &bs);
            if (n < 0) {
                Error("ov_read returned " + std::to_string(n) + " -> " + Ogg_ErrorText(int(n)) + "\n");
                got = 0;
                break;
            }
            if (n == 0) {
                if (!loop || t->mixTotal <= 0) break;
                // Wraps inside the block, so a loop has no gap. A stereo track of 10000 frames
                // gives its third block 1808 frames, seeks to 0 and reads 2288 more; mixPos then
                // becomes 12288 % 10000 = 2288. The length test above keeps an empty stream from
                // looping here forever.
                const int r = ov_pcm_seek(&t->vf, ov_pcm_tell(&t->vf) % t->mixTotal);
                if (r != 0) {
                    Error("ov_pcm_seek returned " + std::to_string(r) + " -> " + Ogg_ErrorText(r) + "\n");
                    break;
                }
                continue;
            }
            got += int(n);
        }
        // Reached on a decode error, which discards what was read of the block, and at the end of
        // a track that does not loop. Such a track still mixes its short last block and is closed
        // on the following one.
        if (got == 0) {
            ov_clear(&t->vf);
            t->open = false;
            continue;
        }
        const int n = got / 2;
        const float g0 = t->gain, g1 = t->sound ? t->sound->gainRamp.Get() : 1.0f;
        for (int i = 0; i < n; i++) {
            const float g = g0 + (g1 - g0) * float(i) / float(n);
            const float v = float(half[size_t(i)]) + float(t->stage[size_t(i)]) * g;
            // The running sum is clamped after each track, since a value outside 16 bits would not
            // survive the cast. With a ramp from 0 to 1 over 8192 samples, sample 4096 is added at
            // half gain.
            half[size_t(i)] = int16_t(std::max(-32767.0f, std::min(32767.0f, v)));
        }
        t->gain = g1;
        t->mixPos += got / (2 * t->channels);
        if (loop && t->mixTotal > 0) t->mixPos %= t->mixTotal;
        pos = std::max(pos, t->mixPos);
        total = std::max(total, t->mixTotal);
    }
    std::lock_guard<std::mutex> hold(lock);
    groupPos = std::min(pos, total);
}

// Takes the request and the flags in one locked step, so each request is acted on at most once,
// then refills the buffers. A false result ends the thread. The source state is read once at the
// top, so later tests see it as it was before the request was carried out.
bool COggSyncThread::Pass() {
    int req;
    bool stop, fail;
    {
        std::lock_guard<std::mutex> hold(lock);
        req = request;
        request = 0;
        stop = stopRequest;
        fail = failed;
    }
    ALint st = 0;
    alGetSourcei(source, AL_SOURCE_STATE, &st);
    if (stop || fail) {
        alSourceStop(source);
        alSourcei(source, AL_BUFFER, 0);
        CloseTracks();
        return false;
    }
    // A start counts only for a source that is stopped or was never played; in other states the
    // request is dropped. Emptying the source's queue first matters because AL refuses new data
    // for a buffer that is still queued.
    if (req == 2 && (st == AL_STOPPED || st == AL_INITIAL)) {
        alSourcei(source, AL_BUFFER, 0);
        {
            std::lock_guard<std::mutex> hold(lock);
            for (Track* t : tracks) t->mixPos = 0;
            groupPos = 0;
        }
        for (Track* t : tracks) {
            t->gain = t->sound ? t->sound->gainRamp.Get() : 1.0f;
            std::string err;
            if (!Ogg_OpenSound(&t->vf, t->sound, &t->mem, &t->channels, &t->rate, &err)) {
                Error("failed to open stream file!");
                std::lock_guard<std::mutex> hold(lock);
                // Tracks opened before this one stay open for now. The pass returns true, and the
                // next one sees failed, closes them and ends the thread.
                failed = true;
                return true;
            }
            t->open = true;
            t->mixTotal = ov_pcm_total(&t->vf, -1);
        }
        for (int b = 0; b < 2; b++) {
            MixAll(halves[b]);
            alBufferData(buffers[b], format, halves[b].data(), kBlock, rate);
        }
        alSourceQueueBuffers(source, 2, buffers);
        alSourcef(source, AL_GAIN, 1);
        alSourcePlay(source);
        std::lock_guard<std::mutex> hold(lock);
        status = 1;
        countRestarts = false;
        return true;
    }
    if (req == 1) {
        alSourceStop(source);
        alSourcei(source, AL_BUFFER, 0);
        CloseTracks();
        std::lock_guard<std::mutex> hold(lock);
        for (Track* t : tracks) t->mixPos = 0;
        groupPos = 0;
        status = 0;
    } else if (req == 3 && st == AL_PLAYING) {
        alSourcePause(source);
        std::lock_guard<std::mutex> hold(lock);
        status = 2;
    } else if (req == 4 && st == AL_PAUSED) {
        alSourcePlay(source);
        std::lock_guard<std::mutex> hold(lock);
        status = 1;
    }
    // Can be read without the lock, as this thread is the one that writes it.
    if (status != 1) return true;
    bool any = false;
    for (Track* t : tracks) any = any || t->open;
    ALint processed = 0;
    alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
    if (any) {
        for (ALint i = 0; i < processed; i++) {
            ALuint b = 0;
            {
                std::lock_guard<std::mutex> hold(lock);
                alSourceUnqueueBuffers(source, 1, &b);
            }
            if (b != buffers[0] && b != buffers[1]) break;  // nothing came off the queue
            std::vector<int16_t>& half = HalfOf(b);  // the unqueued buffer's own: nothing plays it now
            MixAll(half);
            std::lock_guard<std::mutex> hold(lock);
            alBufferData(b, format, half.data(), kBlock, rate);
            alSourceQueueBuffers(source, 1, &b);
        }
        // The source played out both buffers before the refill and stopped by itself, so it must
        // be started again. The first such restart after a start is not counted in failures; later
        // ones are.
        if (st != AL_PLAYING && st != AL_PAUSED) {
            alSourcePlay(source);
            if (countRestarts) {
                std::lock_guard<std::mutex> hold(lock);
                failures++;
            }
            countRestarts = true;
        }
    } else {
        // All tracks are finished, so buffers are taken off but not refilled. The group becomes
        // stopped only when the queue is empty, which lets the last mixed blocks be heard.
        for (ALint i = 0; i < processed; i++) {
            ALuint b = 0;
            alSourceUnqueueBuffers(source, 1, &b);
        }
        ALint queued = 0;
        alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
        if (queued == 0) {
            std::lock_guard<std::mutex> hold(lock);
            status = 0;
        }
    }
    return true;
}

}  // namespace

int Audio_CreateSyncGroup(bool loop) {
    // Uses the first slot freed by a destroyed group before growing the table, so ids are used
    // again.
    size_t slot = 0;
    while (slot < s_groups.size() && s_groups[slot]) slot++;
    COggSyncThread* g = new COggSyncThread();
    if (!g->Init(int(slot), loop)) {
        delete g;
        return -1;
    }
    if (slot == s_groups.size()) s_groups.push_back(g);
    else s_groups[slot] = g;
    Audio_CheckError("ZQAL_SyncGroupCreate");
    return int(slot);
}

void Audio_DestroySyncGroup(int id) {
    COggSyncThread* g = Group(id);
    if (!g) return;
    g->Shutdown();
    delete g;
    s_groups[size_t(id)] = nullptr;
}

int Audio_PlayInSyncGroup(int id, int sound) {
    CSoundAsset* s = sound >= 0 && sound < kFirstVoiceId ? Audio_GetSound(sound) : nullptr;
    if (!s) {
        g_pConsole->Output("Error: no sound exists for soundid %d\n", sound);
        return -1;
    }
    if (!IsOggSound(s)) {
        g_pConsole->Output("Error: cannot play uncompressed sounds in a sync group");
        return -1;
    }
    const char* name = Audio_GetSoundName(sound);
    if (sound < 100000 && Audio_GroupCount() > 0 && !Audio_IsGroupLoaded(s->groupId)) {
        g_pConsole->Output("%s: Audio Group %d is not loaded\n", name ? name : "", s->groupId);
        return -1;
    }
    COggSyncThread* g = Group(id);
    if (!g) return -1;
    // Comes before the comparisons below and before AddTrack, which work with the sound's rate and
    // channel count. An empty group has rate 0 and channels 0 and so skips both comparisons; its
    // first track sets them.
    Ogg_ProbeSound(s);
    int rate, channels;
    {
        std::lock_guard<std::mutex> hold(g->lock);
        rate = g->rate;
        channels = g->format == AL_FORMAT_MONO16 ? 1 : g->format == AL_FORMAT_STEREO16 ? 2 : 0;
    }
    if (rate > 0 && rate != s->sampleRate) {
        g_pConsole->Output(
            "Error: Cannot mix assets of differing sample rates in a sync group.\nNote: Sync group %d uses assets "
            "with a sample rate of %dHz, but asset %s has a sample rate of %dHz\n",
            id, rate, name ? name : "", s->sampleRate);
        return -1;
    }
    if (channels > 0 && channels != s->channels) {
        g_pConsole->Output(
            "Error: Cannot mix assets of differing channel formats in a sync group.\nNote: Sync group %d uses "
            "assets with %d channel(s), but asset %s has %d channel(s)\n",
            id, channels, name ? name : "", s->channels);
        return -1;
    }
    if (s->isStreamed && !s->streamPath) {
        g_pConsole->Output("COggAudio::PlaySound- could not find audio file for sound %s\n", name ? name : "");
        return -1;
    }
    return g->AddTrack(s);
}

void Audio_StartSyncGroup(int id) {
    if (COggSyncThread* g = Group(id)) {
        std::lock_guard<std::mutex> hold(g->lock);
        if (!g->tracks.empty()) g->request = 2;
    }
}

namespace {
// There is a single request slot, so a newer call replaces one the worker has not yet taken.
void Request(int id, int r) {
    if (COggSyncThread* g = Group(id)) {
        std::lock_guard<std::mutex> hold(g->lock);
        g->request = r;
    }
}
int Status(int id) {
    COggSyncThread* g = Group(id);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    return g->status;
}
}  // namespace

void Audio_StopSyncGroup(int id) { Request(id, 1); }
void Audio_PauseSyncGroup(int id) { Request(id, 3); }
void Audio_ResumeSyncGroup(int id) { Request(id, 4); }
// A paused group counts as playing. After a start this stays false until the worker's next pass
// has opened the tracks and queued the first two blocks.
bool Audio_SyncGroupIsPlaying(int id) { return Status(id) == 1 || Status(id) == 2; }
bool Audio_SyncGroupIsPaused(int id) { return Status(id) == 2; }

double Audio_GetSyncGroupTrackPos(int id) {
    COggSyncThread* g = Group(id);
    if (!g) return -1;
    int R, B;
    int64_t D;
    {
        std::lock_guard<std::mutex> hold(g->lock);
        R = g->rate;
        B = g->BytesPerFrame();
        D = g->groupPos;
    }
    if (R <= 0 || B == 0) return -1;
    ALint s = 0, q = 0, p = 0;
    alGetSourcei(g->source, AL_SAMPLE_OFFSET, &s);
    alGetSourcei(g->source, AL_BUFFERS_QUEUED, &q);
    alGetSourcei(g->source, AL_BUFFERS_PROCESSED, &p);
    // Each buffer still waiting holds a whole 16384-byte block.
    int64_t frames = D + s - int64_t(std::max(q - p, 0)) * (kBlock / B);
    // Takes the mixed position back by the blocks not yet played. In stereo with groupPos 12288,
    // two blocks waiting and offset 1000, that is 12288 + 1000 - 8192 = 5096 frames. If a
    // 10000-frame loop has wrapped groupPos to 2288, the sum is -4904, and adding the length gives
    // 5096 again.
    if (g->loop && frames < 0) frames += g->Length();
    return double(frames) / R;
}

void Audio_SetSyncGroupDebug(int id) { s_debugGroup = id; }

bool Audio_SyncGroupsUseAudioGroup(int group) {
    for (COggSyncThread* g : s_groups) {
        if (!g) continue;
        std::lock_guard<std::mutex> hold(g->lock);
        // The test for request 2 covers the time between a start call and the worker's pass, when
        // status is still 0 but the sound's data is about to be opened.
        for (Track* t : g->tracks)
            if (t->sound && t->sound->groupId == group && (g->status != 0 || g->request == 2 || t->open)) return true;
    }
    return false;
}

void Audio_UpdateSyncGroups() {
    for (size_t i = 0; i < s_groups.size(); i++) {
        COggSyncThread* g = s_groups[i];
        if (!g) continue;
        std::string text;
        bool failed;
        {
            std::lock_guard<std::mutex> hold(g->lock);
            // Swapping empties the group's text, so each message is printed once, and the printing
            // happens outside the lock.
            text.swap(g->errorText);
            failed = g->failed;
        }
        if (!text.empty()) g_pConsole->Output("Error (thread index %d): %s", g->groupIndex, text.c_str());
        // Must come after the lock is released: destroying takes the same lock and then deletes
        // the group that holds it.
        if (failed) Audio_DestroySyncGroup(int(i));
    }
}

void Audio_FreeSyncGroups() {
    for (size_t i = 0; i < s_groups.size(); i++) Audio_DestroySyncGroup(int(i));
    s_groups.clear();
}

int Audio_GetSyncGroupDebugTrackCount() {
    COggSyncThread* g = Group(s_debugGroup);
    if (!g) return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    return int(g->tracks.size());
}

int Audio_GetSyncGroupDebugInfo(AudioSyncDebugInfo* out) {
    *out = AudioSyncDebugInfo{};
    out->groups = int(s_groups.size());
    COggSyncThread* g = Group(s_debugGroup);
    if (!g) return 1;
    out->index = s_debugGroup;
    ALint st = 0, queued = 0, offset = 0;
    alGetSourcei(g->source, AL_SOURCE_STATE, &st);
    alGetSourcei(g->source, AL_BUFFERS_QUEUED, &queued);
    alGetSourcei(g->source, AL_SAMPLE_OFFSET, &offset);
    out->state = st == AL_PLAYING ? 1 : st == AL_PAUSED ? 2 : st == AL_STOPPED ? 3 : 0;
    out->queued = queued;
    const bool running = out->state != 0;
    // A sound whose rate is not known yet is read first (outside the
    // group's lock: the tracks change only on this thread).
    for (Track* t : g->tracks) {
        CSoundAsset* s = t->sound;
        if (!s || s->sampleRate > 0) continue;
        if (s->isStreamed && !s->streamPath)
            g_pConsole->Output("Warning: No path found for asset '%s'\n", s->fileName ? s->fileName : "");
        else
            Ogg_ProbeSound(s);
    }
    std::lock_guard<std::mutex> hold(g->lock);
    out->position = g->groupPos;
    out->failures = g->failures;
    const CSoundAsset* first = g->tracks.empty() ? nullptr : g->tracks[0]->sound;
    const int firstBytes = first ? 2 * std::max(first->channels, 1) : 2;
    // Turns the frame offset into bytes of the block: a stereo offset of 1024 gives 4 * 1024 /
    // 16384 = 0.25.
    out->fraction = float(firstBytes) * float(offset) * (1.0f / 16384.0f);
    for (size_t i = 0; i < g->tracks.size(); i++) {
        Track* t = g->tracks[i];
        AudioSyncTrackInfo info;
        info.number = int(i);
        if (CSoundAsset* s = t->sound) {
            info.file = s->fileName ? s->fileName : "NULL";
            info.channels = s->channels;
            info.rate = s->sampleRate;
            info.muted = s->gainRamp.Get() == 0.0f;
        } else {
            info.file = "NULL";
        }
        info.length = running ? t->mixTotal : 0;
        info.startLength = t->mixTotal;
        out->tracks.push_back(std::move(info));
    }
    return 0;
}
