// The runner's own OpenAL-style audio API: one context with its listener,
// sources and buffers, the API lock every entry point takes, the last-error
// code, and the RIFF/WAVE reader. The mixer (AL_Mixer) plays what is set up
// here on the output device's thread (AL_Device). The functions keep the
// standard names but have C++ linkage, so they never clash with the system
// library that the output device opens at run time.
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include <mutex>

typedef int32_t ALint;
typedef uint32_t ALuint;
typedef int32_t ALenum;
typedef float ALfloat;
typedef int32_t ALsizei;
typedef char ALboolean;

enum : ALenum {
    AL_NONE = 0,
    AL_SOURCE_RELATIVE = 0x202,
    AL_CONE_INNER_ANGLE = 0x1001,
    AL_CONE_OUTER_ANGLE = 0x1002,
    AL_PITCH = 0x1003,
    AL_POSITION = 0x1004,
    AL_DIRECTION = 0x1005,
    AL_VELOCITY = 0x1006,
    AL_LOOPING = 0x1007,
    AL_BUFFER = 0x1009,
    AL_GAIN = 0x100A,
    AL_MIN_GAIN = 0x100D,
    AL_MAX_GAIN = 0x100E,
    AL_ORIENTATION = 0x100F,
    AL_SOURCE_STATE = 0x1010,
    AL_INITIAL = 0x1011,
    AL_PLAYING = 0x1012,
    AL_PAUSED = 0x1013,
    AL_STOPPED = 0x1014,
    AL_BUFFERS_QUEUED = 0x1015,
    AL_BUFFERS_PROCESSED = 0x1016,
    ZQAL_LOOP_START = 0x1018,
    ZQAL_LOOP_END = 0x1019,
    AL_REFERENCE_DISTANCE = 0x1020,
    AL_ROLLOFF_FACTOR = 0x1021,
    AL_CONE_OUTER_GAIN = 0x1022,
    AL_MAX_DISTANCE = 0x1023,
    AL_SEC_OFFSET = 0x1024,
    AL_SAMPLE_OFFSET = 0x1025,
    AL_BYTE_OFFSET = 0x1026,
    AL_SOURCE_TYPE = 0x1027,
    AL_UNDETERMINED = 0x1030,
    AL_FORMAT_MONO8 = 0x1100,
    AL_FORMAT_MONO16 = 0x1101,
    AL_FORMAT_STEREO8 = 0x1102,
    AL_FORMAT_STEREO16 = 0x1103,
    AL_FREQUENCY = 0x2001,
    AL_BITS = 0x2002,
    AL_CHANNELS = 0x2003,
    AL_SIZE = 0x2004,
    AL_NO_ERROR = 0,
    AL_INVALID_NAME = 0xA001,
    AL_INVALID_ENUM = 0xA002,
    AL_INVALID_VALUE = 0xA003,
    AL_DOPPLER_FACTOR = 0xC000,
    AL_DISTANCE_MODEL = 0xD000,
    AL_INVERSE_DISTANCE = 0xD001,
    AL_INVERSE_DISTANCE_CLAMPED = 0xD002,
    AL_LINEAR_DISTANCE = 0xD003,
    AL_LINEAR_DISTANCE_CLAMPED = 0xD004,
    AL_EXPONENT_DISTANCE = 0xD005,
    AL_EXPONENT_DISTANCE_CLAMPED = 0xD006,
    ZQAL_INVERSE_DISTANCE_FADED = 0xD007,
    ZQAL_EXPONENT_DISTANCE_FADED = 0xD008,
    ZQAL_DIRECT = 0xE000,
    AL_FORMAT_MONO_FLOAT32 = 0x10010,
    AL_FORMAT_STEREO_FLOAT32 = 0x10011,
    AL_FORMAT_MONO_DOUBLE_EXT = 0x10012,
    AL_FORMAT_STEREO_DOUBLE_EXT = 0x10013,
    ALC_CAPTURE_DEVICE_SPECIFIER = 0x310,
    ALC_CAPTURE_SAMPLES = 0x312,
    ALC_DEVICE_SPECIFIER = 0x1005,
};

struct ALCdevice_struct;
class CAudioBus;

// Channels and bytes per sample of a format (0 and 0 for unknown formats),
// its bits for AL_BITS and the frame bytes alBufferData accepts (0: refused).
struct ALFormatInfo {
    int channels, bytes, bits, frameBytes;
};
ALFormatInfo AL_FormatInfo(ALenum format);

struct CALBuffer {
    CALBuffer* next = nullptr;
    CALBuffer* prev = nullptr;
    CALBuffer* queueNext = nullptr;
    CALBuffer* queuePrev = nullptr;
    const uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t format = 0;
    int32_t frequency = 0;
    uint32_t loopStart = 0;
    uint32_t loopEnd = 0;
    uint32_t frameCount = 0;
    int32_t useCount = 0;
    uint32_t flags = 0;  // bit 0: owns data (Audio_AlignedFree on delete)
    uint32_t id = 0;
    char* label = nullptr;
};

struct CALSource {
    CALSource* next = nullptr;
    CALSource* prev = nullptr;
    CALBuffer* queueHead = nullptr;
    CALBuffer* queueTail = nullptr;
    int32_t queuedCount = 0;
    int32_t processedCount = 0;
    uint32_t listenerMask = 1;
    uint32_t id = 0;
    int32_t state = AL_INITIAL;
    uint8_t firstBlock = 0;
    uint8_t direct = 0;
    float mixGains[10] = {};
    int64_t playStamp = 0;
    int32_t startDelay = 0;
    float pitch = 1.0f;
    float appliedGain = 1.0f;
    float gain = 1.0f;
    // A fade on top of `gain`, advanced by the frames the mixer actually
    // mixes, so it lands on a straight line whatever the tick timing: the
    // factor at the end of the last mixed block, its target, the frames
    // still to go, and a newly asked length in ms (< 0: none waiting) that
    // the mixer turns into frames at the device's rate.
    float fade = 1.0f, fadeTarget = 1.0f;
    int64_t fadeLeft = 0;
    float fadePendingMs = -1.0f;
    float coneOuterGain = 0.0f;
    float minGain = 0.0f;
    float maxGain = 1.0f;
    float coneInnerAngle = 360.0f;
    float coneOuterAngle = 360.0f;
    float referenceDistance = 1.0f;
    float maxDistance = 3.4028235e38f;
    float rolloffFactor = 1.0f;
    float position[3] = {};
    float velocity[3] = {};
    float direction[3] = {};
    uint8_t sourceRelative = 0;
    uint8_t looping = 0;
    int32_t distanceModel = AL_INVERSE_DISTANCE_CLAMPED;
    uint32_t playPosition = 0;
    uint32_t playFraction = 0;
    float dopplerFactor = 1.0f;
    CALBuffer* currentBuffer = nullptr;
    int32_t sourceType = AL_UNDETERMINED;
    float pitchScale = 0.0f;
    CAudioBus* bus = nullptr;
};

// The API lock. It passes the priority of a waiter to the holder, so the
// real-time mixing thread waiting for a main or decoding thread that holds
// it on a busy machine lends that thread its priority until it lets go.
class CAudioApiMutex {
public:
    CAudioApiMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
        if (pthread_mutex_init(&m_mutex, &attr) != 0) pthread_mutex_init(&m_mutex, nullptr);
        pthread_mutexattr_destroy(&attr);
    }
    ~CAudioApiMutex() { pthread_mutex_destroy(&m_mutex); }
    CAudioApiMutex(const CAudioApiMutex&) = delete;
    CAudioApiMutex& operator=(const CAudioApiMutex&) = delete;
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }

private:
    pthread_mutex_t m_mutex;
};

struct CAudioContext {
    float listenerPosition[3] = {};
    float listenerVelocity[3] = {};
    float listenerUp[3] = {0, 1, 0};
    float listenerAt[3] = {0, 0, -1};
    float listenerGain = 1.0f;
    float dopplerFactor = 1.0f;
    float dopplerVelocity = 1.0f;
    float speedOfSound = 343.3f;
    int32_t distanceModel = AL_NONE;
    uint32_t playMask = 1;
    CAudioApiMutex lock;  // the API lock (plain, not recursive)
    CALSource* sourceHead = nullptr;
    CALSource* sourceTail = nullptr;
    uint32_t nextSourceId = 1;
    CALSource* freeSources = nullptr;  // linked through `next`, last deleted first
    CALBuffer* bufferHead = nullptr;
    CALBuffer* bufferTail = nullptr;
    uint32_t nextBufferId = 1;
    ALCdevice_struct* device = nullptr;
};

// The current context (null before ZQAL_Init and after ZQAL_Exit).
CAudioContext* AL_CurrentContext();
// Sets the last-error code (used by the devices).
void AL_SetError(ALenum code);
// The time alSourcePlay stamps on a source (the sound engine's tick time).
void AL_SetPlayStamp(int64_t ns);

// Library set-up.
bool ZQAL_Init(void* a = nullptr, void* b = nullptr);
bool ZQAL_Exit();
void ZQAL_SetContextDevice(CAudioContext* ctx, ALCdevice_struct* device);

// Context and device entry points.
ALCdevice_struct* alcOpenDevice(const char* name);
bool alcCloseDevice(ALCdevice_struct* device);
CAudioContext* alcCreateContext(ALCdevice_struct* device, const int* attributes);
bool alcMakeContextCurrent(CAudioContext* ctx);
void alcDestroyContext(CAudioContext* ctx);
ALCdevice_struct* alcGetContextsDevice(CAudioContext* ctx);
const char* alcGetString(ALCdevice_struct* device, ALenum parameter);
void alcGetIntegerv(ALCdevice_struct* device, ALenum parameter, ALsizei size, ALint* out);
ALCdevice_struct* alcCaptureOpenDevice(const char* name, ALuint rate, ALenum format, ALsizei size);
void alcCaptureStart(ALCdevice_struct* device);
void alcCaptureStop(ALCdevice_struct* device);
int alcCaptureSamples(ALCdevice_struct* device, void* dst, ALsizei samples);
bool alcCaptureCloseDevice(ALCdevice_struct* device);
void ZQAL_DeviceHookA(intptr_t a = 0, intptr_t b = 0, intptr_t c = 0, intptr_t d = 0, intptr_t e = 0);
void ZQAL_DeviceHookB(intptr_t a = 0, intptr_t b = 0, intptr_t c = 0, intptr_t d = 0, intptr_t e = 0);

ALenum alGetError();

// Buffers.
void alGenBuffers(ALsizei n, ALuint* out);
void alDeleteBuffers(ALsizei n, const ALuint* ids);
bool alIsBuffer(ALuint id);
void alBufferData(ALuint id, ALenum format, const void* data, ALsizei size, ALsizei frequency);
void alGetBufferi(ALuint id, ALenum parameter, ALint* out);
void ZQAL_BufferOwnData(ALuint id);
void ZQAL_BufferName(ALuint id, const char* text);
ALuint ZQAL_CreateBufferFromWAV(const void* image, size_t length);
ALuint ZQAL_CreateBufferFromPCM(const void* samples, ALsizei bytes, int channels, int bits, int frequency);

// Sources.
void alGenSources(ALsizei n, ALuint* out);
void alDeleteSources(ALsizei n, const ALuint* ids);
void alSourcef(ALuint id, ALenum parameter, ALfloat value);
void alSourcei(ALuint id, ALenum parameter, ALint value);
void alSource3f(ALuint id, ALenum parameter, ALfloat x, ALfloat y, ALfloat z);
void alGetSourcei(ALuint id, ALenum parameter, ALint* out);
void alGetSourcef(ALuint id, ALenum parameter, ALfloat* out);
void alSourcePlay(ALuint id);
void alSourcePlayv(ALsizei n, const ALuint* ids);
void alSourcePause(ALuint id);
void alSourceStop(ALuint id);
void alSourceQueueBuffers(ALuint id, ALsizei n, const ALuint* buffers);
void alSourceUnqueueBuffers(ALuint id, ALsizei n, ALuint* out);
void alDistanceModel(ALenum model);
void ZQAL_SetPlayMask(uint32_t mask);
void ZQAL_SourceMask(ALuint id, uint32_t mask);
void ZQAL_SourceBus(ALuint id, CAudioBus* bus);
void ZQAL_SourceLoopPoint(ALuint id, ALenum parameter, double seconds);
// Moves the source's fade factor to `target` over `ms` of mixed output (at
// once when ms <= 0). The factor multiplies AL_GAIN.
void ZQAL_SourceFade(ALuint id, float target, float ms);

// Listener.
void alListenerf(ALenum parameter, ALfloat value);
void alListener3f(ALenum parameter, ALfloat x, ALfloat y, ALfloat z);
void alListenerfv(ALenum parameter, const ALfloat* values);

// Lookups for code that already holds the API lock (the mixer, source info).
CALSource* AL_FindSourceLocked(CAudioContext* ctx, ALuint id);
CALBuffer* AL_FindBufferLocked(CAudioContext* ctx, ALuint id);
