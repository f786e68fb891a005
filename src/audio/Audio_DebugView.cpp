// Copies of mixed blocks and the voice snapshot for the debug overlay. The
// mixing thread copies each block into a pending set (buffers reused, at most
// kMaxBlocks) and publishes the set at its position update; the overlay
// copies the published set under the same lock.
#include "audio/Audio_DebugView.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "audio/AL_Api.h"

namespace {

// Passes mixer output and source state to the overlay. Captured blocks gather in s_pending,
// Audio_PublishMixBlocks swaps that set with s_published, and Audio_MixBuffers copies the
// published one out, all under s_lock. The two counts, not the vector sizes, tell how many entries
// are valid, so old entries keep their memory for reuse. The two source queries use the context's
// lock instead and return false when there is no current context.
constexpr size_t kMaxBlocks = 8;
std::atomic<bool> s_capture{false};
std::mutex s_lock;
std::vector<AudioMixBuffer> s_pending, s_published;
size_t s_pendingCount = 0, s_publishedCount = 0;

}  // namespace

void Audio_SetMixCapture(bool on) {
    s_capture.store(on, std::memory_order_relaxed);
    if (on) return;
    std::lock_guard<std::mutex> lock(s_lock);
    // Only the counts are reset; the buffers stay allocated for the next capture.
    s_pendingCount = s_publishedCount = 0;
}

void Audio_CaptureMixBlock(const void* out, int32_t frames, int32_t channels, int32_t bytes) {
    if (!s_capture.load(std::memory_order_relaxed) || !out || frames <= 0 || channels <= 0) return;
    if (bytes != 2 && bytes != 4) return;
    std::lock_guard<std::mutex> lock(s_lock);
    // Once eight blocks wait, further ones are dropped until the next publish, so the earliest are
    // kept.
    if (s_pendingCount >= kMaxBlocks) return;
    if (s_pending.size() <= s_pendingCount) s_pending.resize(s_pendingCount + 1);
    AudioMixBuffer& b = s_pending[s_pendingCount++];
    const size_t n = size_t(frames) * size_t(channels) * size_t(bytes);
    b.data.resize(n);
    std::memcpy(b.data.data(), out, n);
    // Counts samples over all channels: 512 stereo frames make 1024.
    b.samples = frames * channels;
    b.channels = channels;
    b.bytes = bytes;
}

void Audio_PublishMixBlocks() {
    if (!s_capture.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(s_lock);
    // With nothing new, the last published set stays visible instead of turning empty.
    if (s_pendingCount == 0) return;
    // Swapping copies no samples and hands the old published buffers back to be overwritten by the
    // next captures.
    s_pending.swap(s_published);
    s_publishedCount = s_pendingCount;
    s_pendingCount = 0;
}

void Audio_MixBuffers(std::vector<AudioMixBuffer>* out) {
    std::lock_guard<std::mutex> lock(s_lock);
    // Entries past the count are leftovers from earlier rounds and must not be copied.
    out->assign(s_published.begin(), s_published.begin() + std::ptrdiff_t(s_publishedCount));
}

bool Audio_GetVoiceSnapshot(std::vector<AudioVoiceInfo>* out) {
    out->clear();
    CAudioContext* c = AL_CurrentContext();
    if (!c) return false;
    std::lock_guard<CAudioApiMutex> lock(c->lock);
    for (const CALSource* s = c->sourceHead; s; s = s->next) {
        AudioVoiceInfo v;
        v.source = int32_t(s->id);
        const CALBuffer* b = s->currentBuffer;
        v.buffer = b ? int32_t(b->id) : 0;
        if (b && b->label) v.name = b->label;
        v.processed = s->processedCount;
        v.queued = s->queuedCount;
        // Percent, rounded to nearest: 0.756 becomes 76.
        v.gain = int32_t(s->gain * 100.0f + 0.5f);
        v.position = int32_t(s->playPosition);
        v.state = s->state == AL_PLAYING ? 1 : s->state == AL_PAUSED ? 2 : s->state == AL_STOPPED ? 3 : 0;
        out->push_back(std::move(v));
    }
    return true;
}

bool Audio_GetSourceInfo(std::vector<AudioSourceInfo>* out) {
    out->clear();
    CAudioContext* c = AL_CurrentContext();
    if (!c) return false;
    std::lock_guard<CAudioApiMutex> lock(c->lock);
    for (const CALSource* s = c->sourceHead; s; s = s->next) {
        AudioSourceInfo v;
        v.source = int32_t(s->id);
        if (const CALBuffer* b = s->currentBuffer) {
            v.buffer = int32_t(b->id);
            v.label = b->label ? b->label : "";
            // Position 22050 at frequency 44100 gives 0.5 s; the test avoids dividing by zero.
            if (b->frequency > 0) v.seconds = double(s->playPosition) / double(b->frequency);
        }
        int guard = 0;
        // The guard bounds the work done under the lock to 64 ids, however long the queue is.
        for (const CALBuffer* q = s->queueHead; q && guard < 64; q = q->queueNext, guard++)
            v.queue.push_back(int32_t(q->id));
        v.processed = s->processedCount;
        v.queued = s->queuedCount;
        // Scaled to 65535 and truncated, unlike the percentage in the voice snapshot: 0.5 becomes
        // 32767.
        v.gain = int32_t(s->gain * 65535.0f);
        v.position = int32_t(s->playPosition);
        v.state = s->state == AL_PLAYING ? 1 : s->state == AL_PAUSED ? 2 : s->state == AL_STOPPED ? 3 : 0;
        out->push_back(std::move(v));
    }
    return true;
}
