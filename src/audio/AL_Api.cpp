// The audio API's entry points: buffers, sources, listener, errors and the
// WAV reader. Every entry point that touches the context takes its lock for
// its whole body; refusals only set the last-error code.
#include "audio/AL_Api.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/AL_Device.h"
#include "audio/Audio_Common.h"

namespace {

// One slot for the process, not one per context. A later refusal overwrites an earlier code that
// nobody has read yet.
std::atomic<ALenum> s_lastError{AL_NO_ERROR};
std::atomic<CAudioContext*> s_current{nullptr};
// Copied into each source as it starts, so sources started between two AL_SetPlayStamp calls carry
// the same stamp.
std::atomic<int64_t> s_playStamp{0};
bool s_initialised = false;
// The context ZQAL_Init made, kept apart from s_current because alcMakeContextCurrent may switch
// that; ZQAL_Exit destroys this one.
CAudioContext* s_initContext = nullptr;

void SetError(ALenum e) { s_lastError.store(e, std::memory_order_relaxed); }

// The lock of the current context, or nothing when there is none.
struct ApiLock {
    CAudioContext* ctx;
    std::unique_lock<CAudioApiMutex> lk;
    // The current context is read once, so an entry point works on the same context throughout
    // even if another is made current meanwhile. With no context lk owns nothing, and callers must
    // test ctx or go through the find functions, which accept null.
    ApiLock() : ctx(s_current.load()) {
        if (ctx) lk = std::unique_lock<CAudioApiMutex>(ctx->lock);
    }
};

// The context keeps its buffers and its sources in two intrusive lists of
// the same shape, in creation order.
template <class T>
void ListLink(T*& head, T*& tail, T* n) {
    // The node's old links are overwritten, so it must not be in another list at this point. Head
    // and tail come by reference because an empty list needs both changed.
    n->prev = tail;
    n->next = nullptr;
    if (tail) tail->next = n;
    else head = n;
    tail = n;
}

template <class T>
void ListUnlink(T*& head, T*& tail, T* n) {
    // A missing neighbour means the node is at that end, so the list's head or tail moves instead.
    if (n->prev) n->prev->next = n->next;
    else head = n->next;
    if (n->next) n->next->prev = n->prev;
    else tail = n->prev;
    n->next = n->prev = nullptr;
}

void LinkBuffer(CAudioContext* c, CALBuffer* b) { ListLink(c->bufferHead, c->bufferTail, b); }
void UnlinkBuffer(CAudioContext* c, CALBuffer* b) { ListUnlink(c->bufferHead, c->bufferTail, b); }
void LinkSource(CAudioContext* c, CALSource* s) { ListLink(c->sourceHead, c->sourceTail, s); }
void UnlinkSource(CAudioContext* c, CALSource* s) { ListUnlink(c->sourceHead, c->sourceTail, s); }

// Bit 0 of flags says the record owns its samples; without it they belong to the caller and are
// left alone. The record must already be off the context's list, unless the whole list is being
// dropped.
void FreeBufferRecord(CALBuffer* b) {
    if (b->flags & 1) Audio_AlignedFree(const_cast<uint8_t*>(b->data));
    delete[] b->label;
    delete b;
}

// Both bounds are included and NaN is refused. With an infinite upper bound, infinity itself
// passes.
bool InRange(float v, float lo, float hi) { return !std::isnan(v) && v >= lo && v <= hi; }

// The caller holds the context lock. The play position is left as it is, so an offset set
// beforehand takes effect. The listener mask is copied from the context here, which means a mask
// set by ZQAL_SourceMask lasts only until the next play.
void PlayLocked(CAudioContext* c, CALSource* s) {
    s->state = AL_PLAYING;
    s->listenerMask = c->playMask;
    s->playStamp = s_playStamp.load(std::memory_order_relaxed);
    s->firstBlock = 1;
    s->startDelay = 0;
}

// Little-endian reads one byte at a time, so neither alignment nor the host's byte order matters:
// bytes 0x44 0xAC give 0xAC44, which is 44100.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// The values are channels, bytes per sample, bits per sample and bytes per frame. For 16-bit
// stereo a frame is 2 x 2 = 4 bytes.
ALFormatInfo AL_FormatInfo(ALenum f) {
    switch (f) {
        case AL_FORMAT_MONO8: return {1, 1, 8, 1};
        case AL_FORMAT_MONO16: return {1, 2, 16, 2};
        case AL_FORMAT_STEREO8: return {2, 1, 8, 2};
        case AL_FORMAT_STEREO16: return {2, 2, 16, 4};
        case AL_FORMAT_MONO_FLOAT32: return {1, 4, 32, 4};
        case AL_FORMAT_STEREO_FLOAT32: return {2, 4, 32, 8};
        case AL_FORMAT_MONO_DOUBLE_EXT: return {1, 8, 64, 8};
        case AL_FORMAT_STEREO_DOUBLE_EXT: return {2, 8, 64, 16};
        // The formats from here on describe their channels and bits but have a frame size of 0,
        // which makes alBufferData refuse them with AL_INVALID_ENUM.
        case 0x1204: case 0x10004: return {4, 1, 8, 0};
        case 0x1205: case 0x10005: return {4, 2, 16, 0};
        case 0x1206: return {4, 4, 32, 0};
        case 0x120A: return {6, 1, 8, 0};
        case 0x120B: return {6, 2, 16, 0};
        case 0x120C: return {6, 4, 32, 0};
        case 0x120D: return {7, 1, 8, 0};
        case 0x120E: return {7, 2, 16, 0};
        case 0x120F: return {7, 4, 32, 0};
        case 0x1210: return {8, 1, 8, 0};
        case 0x1211: return {8, 2, 16, 0};
        case 0x1212: return {8, 4, 32, 0};
        default: return {0, 0, 0, 0};
    }
}

CAudioContext* AL_CurrentContext() { return s_current.load(); }
void AL_SetError(ALenum code) { SetError(code); }
void AL_SetPlayStamp(int64_t ns) { s_playStamp.store(ns, std::memory_order_relaxed); }

CALSource* AL_FindSourceLocked(CAudioContext* c, ALuint id) {
    if (!c || id == 0) return nullptr;
    for (CALSource* s = c->sourceHead; s; s = s->next)
        if (s->id == id) return s;
    return nullptr;
}

// Same contract as AL_FindSourceLocked: lock held, null for a null context, id 0 or an unknown id.
CALBuffer* AL_FindBufferLocked(CAudioContext* c, ALuint id) {
    if (!c || id == 0) return nullptr;
    for (CALBuffer* b = c->bufferHead; b; b = b->next)
        if (b->id == id) return b;
    return nullptr;
}

// ---- library set-up ----

bool ZQAL_Init(void* a, void* b) {
    if (s_initialised) return false;
    // The two pointers must be both given or both null; they have no other use here.
    if ((a == nullptr) != (b == nullptr)) return false;
    ALCdevice_struct* dev = alcOpenDevice(nullptr);
    if (!dev) return false;
    CAudioContext* ctx = alcCreateContext(dev, nullptr);
    if (ctx && alcMakeContextCurrent(ctx)) {
        s_initContext = ctx;
        s_initialised = true;
        return true;
    }
    alcDestroyContext(ctx);
    alcCloseDevice(dev);
    return false;
}

bool ZQAL_Exit() {
    if (!s_initialised) return false;
    CAudioContext* ctx = s_initContext;
    // The context is taken out of use first, so calls that start from now on find none and do
    // nothing while the device closes and the record goes.
    alcMakeContextCurrent(nullptr);
    if (ctx && ctx->device) {
        alcCloseDevice(ctx->device);
        ctx->device = nullptr;
    }
    alcDestroyContext(ctx);
    s_initContext = nullptr;
    s_initialised = false;
    return true;
}

// Only the pointer changes: the previous device is not closed, and ZQAL_Exit closes whichever
// device its context holds by then.
void ZQAL_SetContextDevice(CAudioContext* ctx, ALCdevice_struct* device) {
    if (ctx) ctx->device = device;
}

CAudioContext* alcCreateContext(ALCdevice_struct* device, const int*) {
    CAudioContext* c = new CAudioContext();
    c->device = device;
    return c;
}

// Null detaches the current context. The one that was current is not destroyed and stays its
// owner's to release.
bool alcMakeContextCurrent(CAudioContext* ctx) {
    s_current.store(ctx);
    return true;
}

void alcDestroyContext(CAudioContext* ctx) {
    if (!ctx) return;
    // Destroying a context that is not current leaves the current one in place.
    if (s_current.load() == ctx) s_current.store(nullptr);
    // Sources and buffers the engine did not delete go with the record, so
    // a shut-down engine leaves nothing behind.
    for (CALSource* s = ctx->sourceHead; s;) {
        // The link is read before the record holding it is deleted.
        CALSource* n = s->next;
        delete s;
        s = n;
    }
    // Deleted sources are only on this list, chained through next, so the loop above does not
    // reach them.
    for (CALSource* s = ctx->freeSources; s;) {
        CALSource* n = s->next;
        delete s;
        s = n;
    }
    for (CALBuffer* b = ctx->bufferHead; b;) {
        CALBuffer* n = b->next;
        // Also releases the label and any owned samples, whatever the buffer's useCount.
        FreeBufferRecord(b);
        b = n;
    }
    delete ctx;
}

ALCdevice_struct* alcGetContextsDevice(CAudioContext* ctx) { return ctx ? ctx->device : nullptr; }

void ZQAL_DeviceHookA(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
    CAudioContext* ctx = s_current.load();
    if (ctx && ctx->device) ctx->device->HookA(a, b, c, d, e);
}

void ZQAL_DeviceHookB(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
    CAudioContext* ctx = s_current.load();
    if (ctx && ctx->device) ctx->device->HookB(a, b, c, d, e);
}

// Reading and clearing are one atomic step, so a code set by another thread at the same moment is
// either returned now or kept for the next call.
ALenum alGetError() { return s_lastError.exchange(AL_NO_ERROR); }

// ---- buffers ----

void alGenBuffers(ALsizei n, ALuint* out) {
    // Without a context the output is left untouched and no error is set, so callers that need to
    // know start with an id of 0 and test it afterwards.
    ApiLock l;
    if (!l.ctx || !out) return;
    for (ALsizei i = 0; i < n; i++) {
        CALBuffer* b = new CALBuffer();
        b->id = l.ctx->nextBufferId++;
        LinkBuffer(l.ctx, b);
        out[i] = b->id;
    }
}

void alDeleteBuffers(ALsizei n, const ALuint* ids) {
    ApiLock l;
    if (!l.ctx || !ids || n <= 0) return;
    // Walks the buffers rather than the ids, so an id listed twice is harmless. A buffer whose
    // useCount is not 0 stays, without an error.
    for (CALBuffer* b = l.ctx->bufferHead; b;) {
        CALBuffer* nx = b->next;
        bool listed = false;
        for (ALsizei i = 0; i < n && !listed; i++) listed = ids[i] == b->id;
        if (listed && b->useCount == 0) {
            UnlinkBuffer(l.ctx, b);
            FreeBufferRecord(b);
        }
        b = nx;
    }
}

bool alIsBuffer(ALuint id) {
    ApiLock l;
    return l.ctx && AL_FindBufferLocked(l.ctx, id) != nullptr;
}

// Keeps the pointer and copies nothing, so the samples must outlive the buffer unless
// ZQAL_BufferOwnData hands them over.
void alBufferData(ALuint id, ALenum format, const void* data, ALsizei size, ALsizei frequency) {
    ApiLock l;
    if (!l.ctx) return;
    CALBuffer* b = AL_FindBufferLocked(l.ctx, id);
    // A buffer in use is refused, so its samples and frame count do not change under whoever
    // counts as a user.
    if (!b || size <= 0 || b->useCount != 0) {
        SetError(AL_INVALID_VALUE);
        return;
    }
    const ALFormatInfo fi = AL_FormatInfo(format);
    if (fi.frameBytes == 0) {
        SetError(AL_INVALID_ENUM);
        return;
    }
    // Only whole frames are accepted: 10 bytes of 16-bit stereo leave 2 over and are refused.
    if (size % fi.frameBytes != 0) {
        SetError(AL_INVALID_VALUE);
        return;
    }
    b->data = static_cast<const uint8_t*>(data);
    b->format = format;
    b->size = size;
    b->frequency = frequency;
    // New data resets the loop to the whole buffer: 176400 bytes of 16-bit stereo make 44100
    // frames, looping from 0 to 44100.
    b->frameCount = b->loopEnd = uint32_t(size / fi.frameBytes);
    b->loopStart = 0;
}

void alGetBufferi(ALuint id, ALenum parameter, ALint* out) {
    ApiLock l;
    if (!l.ctx) return;
    if (!out) {
        SetError(AL_INVALID_VALUE);
        return;
    }
    CALBuffer* b = AL_FindBufferLocked(l.ctx, id);
    if (!b) {
        SetError(AL_INVALID_NAME);
        return;
    }
    switch (parameter) {
        case AL_FREQUENCY: *out = b->frequency; break;
        case AL_BITS: *out = AL_FormatInfo(b->format).bits; break;
        case AL_CHANNELS: *out = AL_FormatInfo(b->format).channels; break;
        case AL_SIZE: *out = b->size; break;
        default: SetError(AL_INVALID_ENUM);
    }
}

// From here on the record frees its samples with Audio_AlignedFree, so they must come from the
// matching allocator and the caller must not free them.
void ZQAL_BufferOwnData(ALuint id) {
    ApiLock l;
    if (CALBuffer* b = AL_FindBufferLocked(l.ctx, id)) b->flags |= 1;
}

void ZQAL_BufferName(ALuint id, const char* text) {
    ApiLock l;
    CALBuffer* b = AL_FindBufferLocked(l.ctx, id);
    if (!b) return;
    // The text is copied with its terminator, so the caller keeps its own string; null just
    // removes the label.
    delete[] b->label;
    b->label = nullptr;
    if (text) {
        const size_t n = std::strlen(text);
        b->label = new char[n + 1];
        std::memcpy(b->label, text, n + 1);
    }
}

// Walks the chunks until the first "data" chunk and returns the new buffer's id, or 0 on failure.
// The buffer points into the image, so the image must outlive it.
ALuint ZQAL_CreateBufferFromWAV(const void* image, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(image);
    if (!p || length < 12) return 0;
    if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) return 0;
    size_t off = 12;
    bool haveFmt = false;
    unsigned channels = 0, bits = 0;
    uint32_t rate = 0;
    while (off + 8 <= length) {
        const uint8_t* h = p + off;
        const uint32_t size = U32(h + 4);
        const size_t body = off + 8;
        // Compared by subtraction because body is at most length here, whereas body + size could
        // wrap where size_t is 32 bits wide.
        if (size > length - body) return 0;  // the chunk runs past the image
        if (std::memcmp(h, "fmt ", 4) == 0) {
            // The last field read, bits per sample, ends at byte 16.
            if (size < 16) return 0;
            if (U16(p + body) != 1) return 0;  // integer PCM only
            channels = U16(p + body + 2);
            rate = U32(p + body + 4);
            bits = U16(p + body + 14);
            haveFmt = true;
        } else if (std::memcmp(h, "data", 4) == 0) {
            // The format chunk has to come before the samples, since it decides how they are read.
            if (!haveFmt) return 0;
            ALenum format;
            if (bits == 8 && channels == 1) format = AL_FORMAT_MONO8;
            else if (bits == 16 && channels == 1) format = AL_FORMAT_MONO16;
            else if (bits == 8 && channels == 2) format = AL_FORMAT_STEREO8;
            else if (bits == 16 && channels == 2) format = AL_FORMAT_STEREO16;
            else return 0;
            // Both values go on as signed ALsizei, so anything above its maximum would turn
            // negative.
            if (size > uint32_t(std::numeric_limits<ALsizei>::max()) || rate > uint32_t(std::numeric_limits<ALsizei>::max()))
                return 0;
            ALuint id = 0;
            // No lock is held here; each call below takes its own.
            alGenBuffers(1, &id);
            if (alGetError() != AL_NO_ERROR || id == 0) return 0;
            alBufferData(id, format, p + body, ALsizei(size), ALsizei(rate));
            if (alGetError() != AL_NO_ERROR) return 0;
            return id;
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte: a body at 20
        // with size 5 puts the next header at 26.
        off = body + size + (size & 1);
    }
    return 0;
}

ALuint ZQAL_CreateBufferFromPCM(const void* samples, ALsizei bytes, int channels, int bits, int frequency) {
    // A pending error would be mistaken for a failure of this call at the check below, so the call
    // is refused and the code left for the caller to read.
    if (s_lastError.load() != AL_NO_ERROR) return 0;
    ALenum format;
    if (channels == 1 && bits == 8) format = AL_FORMAT_MONO8;
    else if (channels == 1 && bits == 16) format = AL_FORMAT_MONO16;
    else if (channels == 2 && bits == 8) format = AL_FORMAT_STEREO8;
    else if (channels == 2 && bits == 16) format = AL_FORMAT_STEREO16;
    else return 0;
    ALuint id = 0;
    alGenBuffers(1, &id);
    if (id == 0) return 0;
    // As with alBufferData, the samples are referenced, not copied.
    alBufferData(id, format, samples, bytes, frequency);
    // The check consumes the code, so the caller learns of the failure only from the 0. The new
    // buffer is deleted so that it does not linger without data.
    if (alGetError() != AL_NO_ERROR) {
        alDeleteBuffers(1, &id);
        return 0;
    }
    return id;
}

// ---- sources ----

void alGenSources(ALsizei n, ALuint* out) {
    ApiLock l;
    if (!l.ctx || !out) return;
    CAudioContext* c = l.ctx;
    for (ALsizei i = 0; i < n; i++) {
        CALSource* s;
        // A reused record keeps its old id, so an id held on to after deletion can come to name
        // the new source. The free list must advance before LinkSource overwrites next.
        if (c->freeSources) {
            s = c->freeSources;
            c->freeSources = s->next;
        } else {
            s = new CALSource();
            s->id = c->nextSourceId++;
        }
        // A reused record keeps its settings, but not a fade meant for its
        // previous owner.
        s->fade = s->fadeTarget = 1.0f;
        s->fadeLeft = 0;
        // A negative value means no fade is waiting to start.
        s->fadePendingMs = -1.0f;
        LinkSource(c, s);
        out[i] = s->id;
    }
}

void alDeleteSources(ALsizei n, const ALuint* ids) {
    ApiLock l;
    if (!l.ctx || !ids) return;
    for (ALsizei i = 0; i < n; i++) {
        // An id listed twice is found only the first time, because the record has left the live
        // list by the second.
        CALSource* s = AL_FindSourceLocked(l.ctx, ids[i]);
        if (!s) continue;
        UnlinkSource(l.ctx, s);
        // Records are kept for alGenSources to hand out again, the last deleted first; they are
        // freed only with the context.
        s->next = l.ctx->freeSources;
        l.ctx->freeSources = s;
    }
}

void alSourcef(ALuint id, ALenum parameter, ALfloat v) {
    ApiLock l;
    CALSource* s = AL_FindSourceLocked(l.ctx, id);
    if (!s) return;
    const float kMax = std::numeric_limits<float>::infinity();
    // A refused value leaves the field as it was.
    auto set = [&](float* field, float lo, float hi) {
        if (!InRange(v, lo, hi)) SetError(AL_INVALID_VALUE);
        else *field = v;
    };
    switch (parameter) {
        case AL_CONE_INNER_ANGLE: set(&s->coneInnerAngle, 0, 360); break;
        case AL_CONE_OUTER_ANGLE: set(&s->coneOuterAngle, 0, 360); break;
        case AL_PITCH:
            // Zero is accepted but raised to 0.001, so this call never stores a pitch of zero.
            if (!InRange(v, 0, kMax)) SetError(AL_INVALID_VALUE);
            else s->pitch = v < 0.001f ? 0.001f : v;
            break;
        case AL_GAIN: set(&s->gain, 0, kMax); break;
        case AL_MIN_GAIN: set(&s->minGain, 0, 1); break;
        case AL_MAX_GAIN: set(&s->maxGain, 0, 1); break;
        case AL_REFERENCE_DISTANCE: set(&s->referenceDistance, 0, kMax); break;
        case AL_ROLLOFF_FACTOR: set(&s->rolloffFactor, 0, kMax); break;
        case AL_CONE_OUTER_GAIN: set(&s->coneOuterGain, 0, 1); break;
        case AL_MAX_DISTANCE: set(&s->maxDistance, 0, kMax); break;
        case AL_DOPPLER_FACTOR: set(&s->dopplerFactor, 0, 1); break;
        case AL_SEC_OFFSET:
        case AL_SAMPLE_OFFSET:
        case AL_BYTE_OFFSET: {
            if (!InRange(v, 0, kMax)) {
                SetError(AL_INVALID_VALUE);
                break;
            }
            CALBuffer* b = s->currentBuffer;
            // Without a buffer there is no length to place the offset in, so it is dropped without
            // an error. A byte offset is range-checked and then ignored.
            if (!b || parameter == AL_BYTE_OFFSET) break;
            // Half a second at 44100 Hz is frame 22050. An offset past the end lands on
            // frameCount.
            const double frames = parameter == AL_SEC_OFFSET ? double(b->frequency) * double(v) : double(v);
            // Compared before the conversion so a huge offset cannot overflow.
            s->playPosition = frames >= double(b->frameCount) ? b->frameCount : uint32_t(int64_t(frames));
            break;
        }
        default: SetError(AL_INVALID_ENUM);
    }
}

void alSourcei(ALuint id, ALenum parameter, ALint value) {
    ApiLock l;
    CALSource* s = AL_FindSourceLocked(l.ctx, id);
    if (!s) return;
    switch (parameter) {
        case AL_SOURCE_RELATIVE:
        case AL_LOOPING:
            // The unsigned cast lets one comparison catch negatives too: -1 becomes 4294967295.
            if (uint32_t(value) > 1) SetError(AL_INVALID_VALUE);
            else (parameter == AL_LOOPING ? s->looping : s->sourceRelative) = uint8_t(value);
            break;
        case AL_BUFFER: {
            // The buffer can be changed only while the source is neither playing nor paused.
            if (s->state != AL_STOPPED && s->state != AL_INITIAL) {
                SetError(AL_INVALID_VALUE);
                break;
            }
            // Id 0 or an unknown id gives null, which detaches the buffer.
            CALBuffer* b = AL_FindBufferLocked(l.ctx, ALuint(value));
            s->currentBuffer = b;
            s->playPosition = 0;
            if (!b) s->processedCount = 0;
            break;
        }
        case AL_DISTANCE_MODEL: s->distanceModel = value; break;
        case ZQAL_DIRECT: s->direct = value != 0; break;
        default: SetError(AL_INVALID_ENUM);
    }
}

void alSource3f(ALuint id, ALenum parameter, ALfloat x, ALfloat y, ALfloat z) {
    ApiLock l;
    CALSource* s = AL_FindSourceLocked(l.ctx, id);
    if (!s) return;
    float* dst = parameter == AL_POSITION ? s->position
                 : parameter == AL_VELOCITY ? s->velocity
                 : parameter == AL_DIRECTION ? s->direction
                                             : nullptr;
    if (!dst) {
        SetError(AL_INVALID_ENUM);
        return;
    }
    dst[0] = x;
    dst[1] = y;
    dst[2] = z;
}

void alGetSourcei(ALuint id, ALenum parameter, ALint* out) {
    ApiLock l;
    if (!l.ctx) return;
    if (!out) {
        SetError(AL_INVALID_VALUE);
        return;
    }
    CALSource* s = AL_FindSourceLocked(l.ctx, id);
    if (!s) {
        SetError(AL_INVALID_NAME);
        return;
    }
    // Offsets read as 0 unless the source is playing or paused, even if playPosition holds
    // something else.
    const bool live = s->state == AL_PLAYING || s->state == AL_PAUSED;
    // Converting an out-of-range float to int is undefined, and alSourcef accepts infinity for
    // distances, so the result saturates: infinity reads as 2147483647.
    auto trunc = [](float f) -> ALint {
        if (std::isnan(f)) return 0;
        if (f >= 2147483647.0f) return 2147483647;
        if (f <= -2147483648.0f) return int32_t(-2147483647 - 1);
        return ALint(f);
    };
    switch (parameter) {
        case AL_SOURCE_RELATIVE: *out = s->sourceRelative; break;
        case AL_LOOPING: *out = s->looping; break;
        case AL_CONE_INNER_ANGLE: *out = trunc(s->coneInnerAngle); break;
        case AL_CONE_OUTER_ANGLE: *out = trunc(s->coneOuterAngle); break;
        case AL_REFERENCE_DISTANCE: *out = trunc(s->referenceDistance); break;
        case AL_ROLLOFF_FACTOR: *out = trunc(s->rolloffFactor); break;
        case AL_MAX_DISTANCE: *out = trunc(s->maxDistance); break;
        case AL_DOPPLER_FACTOR: *out = trunc(s->dopplerFactor); break;
        // Tells only whether a buffer is attached; the 1 is not its id.
        case AL_BUFFER: *out = s->currentBuffer ? 1 : 0; break;
        case AL_SOURCE_STATE: *out = s->state; break;
        case AL_BUFFERS_QUEUED: *out = s->queuedCount; break;
        case AL_BUFFERS_PROCESSED: *out = s->processedCount; break;
        // Whole seconds by integer division: frame 66150 at 44100 Hz reads as 1, where
        // alGetSourcef gives 1.5.
        case AL_SEC_OFFSET:
            *out = (live && s->currentBuffer && s->currentBuffer->frequency > 0)
                       ? ALint(s->playPosition / uint32_t(s->currentBuffer->frequency))
                       : 0;
            break;
        case AL_SAMPLE_OFFSET: *out = live ? ALint(s->playPosition) : 0; break;
        case AL_BYTE_OFFSET: *out = 0; break;
        case AL_SOURCE_TYPE: *out = s->sourceType; break;
        case AL_DISTANCE_MODEL: *out = s->distanceModel; break;
        default: SetError(AL_INVALID_ENUM);
    }
}

void alGetSourcef(ALuint id, ALenum parameter, ALfloat* out) {
    ApiLock l;
    if (!l.ctx) return;
    if (!out) {
        SetError(AL_INVALID_VALUE);
        return;
    }
    CALSource* s = AL_FindSourceLocked(l.ctx, id);
    if (!s) {
        SetError(AL_INVALID_NAME);
        return;
    }
    // Includes the buffer test, so the offset cases below can use currentBuffer directly.
    const bool live = (s->state == AL_PLAYING || s->state == AL_PAUSED) && s->currentBuffer;
    switch (parameter) {
        case AL_CONE_INNER_ANGLE: *out = s->coneInnerAngle; break;
        case AL_CONE_OUTER_ANGLE: *out = s->coneOuterAngle; break;
        case AL_PITCH: *out = s->pitch; break;
        // This is appliedGain, not the gain field alSourcef writes, so the two can differ.
        case AL_GAIN: *out = s->appliedGain; break;
        case AL_MIN_GAIN: *out = s->minGain; break;
        case AL_MAX_GAIN: *out = s->maxGain; break;
        case AL_REFERENCE_DISTANCE: *out = s->referenceDistance; break;
        case AL_ROLLOFF_FACTOR: *out = s->rolloffFactor; break;
        case AL_CONE_OUTER_GAIN: *out = s->coneOuterGain; break;
        case AL_MAX_DISTANCE: *out = s->maxDistance; break;
        case AL_DOPPLER_FACTOR: *out = s->dopplerFactor; break;
        case AL_SEC_OFFSET:
            *out = (live && s->currentBuffer->frequency > 0)
                       ? float(double(s->playPosition) / double(s->currentBuffer->frequency))
                       : 0.0f;
            break;
        case AL_SAMPLE_OFFSET: *out = live ? float(s->playPosition) : 0.0f; break;
        case AL_BYTE_OFFSET: *out = 0; break;
        default: SetError(AL_INVALID_ENUM);
    }
}

void alSourcePlay(ALuint id) {
    ApiLock l;
    if (CALSource* s = AL_FindSourceLocked(l.ctx, id)) PlayLocked(l.ctx, s);
}

void alSourcePlayv(ALsizei n, const ALuint* ids) {
    ApiLock l;
    if (!l.ctx || !ids) return;
    for (ALsizei i = 0; i < n; i++) {
        CALSource* s = AL_FindSourceLocked(l.ctx, ids[i]);
        if (!s) continue;
        // A paused source resumes where it was; one in any other state, even playing, starts again
        // from the beginning.
        if (s->state != AL_PAUSED) s->playPosition = s->playFraction = 0;
        PlayLocked(l.ctx, s);
    }
}

void alSourcePause(ALuint id) {
    ApiLock l;
    if (CALSource* s = AL_FindSourceLocked(l.ctx, id)) s->state = AL_PAUSED;
}

void alSourceStop(ALuint id) {
    ApiLock l;
    if (CALSource* s = AL_FindSourceLocked(l.ctx, id)) {
        s->state = AL_STOPPED;
        // Stopping counts the whole queue as processed, so alSourceUnqueueBuffers can then take
        // every buffer back.
        s->processedCount = s->queuedCount;
    }
}

void alSourceQueueBuffers(ALuint id, ALsizei n, const ALuint* buffers) {
    ApiLock l;
    CALSource* s = AL_FindSourceLocked(l.ctx, id);
    if (!s || !buffers) return;
    for (ALsizei i = 0; i < n; i++) {
        CALBuffer* b = AL_FindBufferLocked(l.ctx, buffers[i]);
        if (!b) continue;
        // The queue links live in the buffer itself, so a buffer can stand in only one queue, and
        // only once. Queueing it again before it is unqueued would break the chain.
        b->queueNext = nullptr;
        b->queuePrev = s->queueTail;
        if (s->queueTail) s->queueTail->queueNext = b;
        else s->queueHead = b;
        s->queueTail = b;
        s->queuedCount++;
    }
    // An idle source starts with the head of the queue; a buffer already attached stays current.
    if (!s->currentBuffer) s->currentBuffer = s->queueHead;
}

void alSourceUnqueueBuffers(ALuint id, ALsizei n, ALuint* out) {
    ApiLock l;
    CALSource* s = AL_FindSourceLocked(l.ctx, id);
    if (!s) return;
    // All or nothing: with 2 processed buffers, asking for 3 removes none.
    if (s->processedCount < n) {
        SetError(AL_INVALID_VALUE);
        return;
    }
    // Buffers leave from the head, in the order they were queued. A null out drops their ids.
    for (ALsizei i = 0; i < n && s->queueHead; i++) {
        CALBuffer* b = s->queueHead;
        if (out) out[i] = b->id;
        s->queueHead = b->queueNext;
        if (s->queueHead) s->queueHead->queuePrev = nullptr;
        else s->queueTail = nullptr;
        b->queueNext = b->queuePrev = nullptr;
        // The caller may delete an unqueued buffer, so the source must not go on pointing at it.
        if (s->currentBuffer == b) s->currentBuffer = nullptr;
        s->queuedCount--;
        s->processedCount--;
    }
}

void alDistanceModel(ALenum model) {
    ApiLock l;
    if (!l.ctx) return;
    // Zero lies outside the run of model constants, so it is tested by itself. A refused value
    // leaves the previous model in force.
    if (model == 0 || (model >= AL_INVERSE_DISTANCE && model <= ZQAL_EXPONENT_DISTANCE_FADED))
        l.ctx->distanceModel = model;
    else
        SetError(AL_INVALID_VALUE);
}

// Reaches only sources started afterwards, as each copies the mask when it is played.
void ZQAL_SetPlayMask(uint32_t mask) {
    if (CAudioContext* c = s_current.load()) c->playMask = mask;
}

void ZQAL_SourceMask(ALuint id, uint32_t mask) {
    ApiLock l;
    if (CALSource* s = AL_FindSourceLocked(l.ctx, id)) s->listenerMask = mask;
}

// The source only borrows the bus: nothing here frees it, so it must stay alive while a source
// refers to it.
void ZQAL_SourceBus(ALuint id, CAudioBus* bus) {
    ApiLock l;
    if (CALSource* s = AL_FindSourceLocked(l.ctx, id)) s->bus = bus;
}

void ZQAL_SourceFade(ALuint id, float target, float ms) {
    ApiLock l;
    CALSource* s = AL_FindSourceLocked(l.ctx, id);
    if (!s) return;
    if (!(target >= 0)) target = 0;  // NaN too
    s->fadeTarget = target;
    // A timed fade is only noted here and the current level stays as it is. Zero, negative, NaN or
    // infinite times jump straight to the target and cancel a fade still waiting.
    if (ms > 0 && std::isfinite(ms)) {
        s->fadePendingMs = ms;
    } else {
        s->fade = target;
        s->fadeLeft = 0;
        s->fadePendingMs = -1.0f;
    }
}

void ZQAL_SourceLoopPoint(ALuint id, ALenum parameter, double seconds) {
    ApiLock l;
    CALSource* s = AL_FindSourceLocked(l.ctx, id);
    if (!s) return;
    if (parameter != ZQAL_LOOP_START && parameter != ZQAL_LOOP_END) {
        SetError(AL_INVALID_ENUM);
        return;
    }
    // Loop points are stored in the buffer, so they apply to every source that shares it.
    CALBuffer* b = s->currentBuffer;
    if (!b) return;
    // Truncated to int as a frame count; out-of-range values saturate
    // instead of being undefined.
    double f = double(b->frequency) * seconds;
    int32_t n = std::isnan(f) ? 0 : f >= 2147483647.0 ? 2147483647 : f <= -2147483648.0 ? INT32_MIN : int32_t(f);
    if (parameter == ZQAL_LOOP_START) {
        // The start stays at least one frame before the end: with an end of 1000 it is at most
        // 999. Testing for less than 2 keeps limit - 1 from wrapping when the limit is 0.
        const uint32_t limit = b->loopEnd ? b->loopEnd : b->frameCount;
        const uint32_t maxStart = limit < 2 ? 0 : limit - 1;
        b->loopStart = std::min(maxStart, uint32_t(n));
    } else if (n == 0) {
        // An end of 0 stands for the end of the buffer.
        b->loopEnd = b->frameCount;
    } else {
        // The end stays at least one frame after the start and within the buffer: with 1000 frames
        // and a start of 500, asking for 300 gives 501.
        const uint32_t lo = std::min(b->frameCount, b->loopStart + 1);
        b->loopEnd = std::min(b->frameCount, std::max(lo, uint32_t(n)));
    }
}

// ---- listener ----

void alListenerf(ALenum parameter, ALfloat value) {
    ApiLock l;
    if (!l.ctx) return;
    // The gain test is written as a negation so that NaN is refused along with negative values.
    if (parameter != AL_GAIN) SetError(AL_INVALID_ENUM);
    else if (!(value >= 0)) SetError(AL_INVALID_VALUE);
    else l.ctx->listenerGain = value;
}

void alListener3f(ALenum parameter, ALfloat x, ALfloat y, ALfloat z) {
    ApiLock l;
    if (!l.ctx) return;
    float* d = parameter == AL_POSITION ? l.ctx->listenerPosition
               : parameter == AL_VELOCITY ? l.ctx->listenerVelocity
                                          : nullptr;
    if (!d) {
        SetError(AL_INVALID_ENUM);
        return;
    }
    d[0] = x;
    d[1] = y;
    d[2] = z;
}

// The parameter decides how many floats are read from v: three for position or velocity, one for
// gain, and six for orientation, the "at" vector first and then "up".
void alListenerfv(ALenum parameter, const ALfloat* v) {
    ApiLock l;
    if (!l.ctx) return;
    if (!v) {
        SetError(AL_INVALID_VALUE);
        return;
    }
    CAudioContext* c = l.ctx;
    switch (parameter) {
        case AL_POSITION: std::memcpy(c->listenerPosition, v, 12); break;
        case AL_VELOCITY: std::memcpy(c->listenerVelocity, v, 12); break;
        case AL_GAIN:
            if (!(v[0] >= 0)) SetError(AL_INVALID_VALUE);
            else c->listenerGain = v[0];
            break;
        case AL_ORIENTATION:
            std::memcpy(c->listenerAt, v, 12);
            std::memcpy(c->listenerUp, v + 3, 12);
            break;
        default: SetError(AL_INVALID_ENUM);
    }
}
