// The output and capture devices and the run-time binding to the system
// OpenAL library. The library handle is reference-counted: each device that
// calls into it holds one reference, so closing the output device never pulls
// the library from under a capture thread.
#include "audio/AL_Device.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "core/Prefault.h"
#include "audio/AL_Api.h"
#include "audio/AL_Mixer.h"
#include "audio/Audio_Common.h"
#include "core/Console.h"

namespace {
// Names the calling thread for debuggers, race reports and the list of
// threads still running at exit.
void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Starts a device's thread under its name. One that cannot be started (no
// memory or no threads left) is reported by that name, and the device goes
// on without it: silent, as with no output at all.
template <class Body>
void StartNamedThread(std::thread* thread, const char* name, Body body) {
    try {
        *thread = std::thread([name, body] {
            NameThisThread(name);
            body();
        });
    } catch (const std::system_error& e) {
        g_pConsole->Output("Error: the %s thread could not be started (%s)\n", name, e.what());
    }
}
}  // namespace

namespace {

// The system library's entry points, in the order they are resolved.
struct SysAL {
    void* (*alcCreateContext)(void*, const int*);
    void* (*alcOpenDevice)(const char*);
    char (*alcMakeContextCurrent)(void*);
    void (*alGenBuffers)(int, uint32_t*);
    void (*alGenSources)(int, uint32_t*);
    int (*alGetError)();
    void (*alBufferData)(uint32_t, int, const void*, int, int);
    void (*alSourceQueueBuffers)(uint32_t, int, const uint32_t*);
    void (*alSourcePlay)(uint32_t);
    void (*alSourceStop)(uint32_t);
    void (*alGetSourcei)(uint32_t, int, int*);
    void (*alSourceUnqueueBuffers)(uint32_t, int, uint32_t*);
    void (*alDeleteSources)(int, const uint32_t*);
    void (*alDeleteBuffers)(int, const uint32_t*);
    void (*alcDestroyContext)(void*);
    char (*alcCloseDevice)(void*);
    const char* (*alcGetString)(void*, int);
    void (*alcGetIntegerv)(void*, int, int, int*);
    void* (*alcCaptureOpenDevice)(const char*, uint32_t, int, int);
    char (*alcCaptureCloseDevice)(void*);
    void (*alcCaptureStart)(void*);
    void (*alcCaptureStop)(void*);
    void (*alcCaptureSamples)(void*, void*, int);
};

const char* const kSymbolNames[23] = {
    "alcCreateContext", "alcOpenDevice", "alcMakeContextCurrent", "alGenBuffers", "alGenSources",
    "alGetError", "alBufferData", "alSourceQueueBuffers", "alSourcePlay", "alSourceStop",
    "alGetSourcei", "alSourceUnqueueBuffers", "alDeleteSources", "alDeleteBuffers", "alcDestroyContext",
    "alcCloseDevice", "alcGetString", "alcGetIntegerv", "alcCaptureOpenDevice", "alcCaptureCloseDevice",
    "alcCaptureStart", "alcCaptureStop", "alcCaptureSamples",
};

std::mutex s_libLock;
void* s_lib = nullptr;
int s_libRefs = 0;
SysAL s_al{};
KN_STARTUP_WRITTEN std::string s_libNames[2] = {"libopenal.so", "libopenal.so.1"};

// Output path state of the system library.
void* s_sysDevice = nullptr;
void* s_sysContext = nullptr;
// The system buffers: the first four are made at the start; a machine too
// busy to refill them in time gets more (see ALCdevice_openal::Run), up to
// kMaxBlocks. Names made but not queued wait in the spare list.
constexpr int kBaseBlocks = 4;
constexpr int kMaxBlocks = 32;  // 533 ms of 800-frame blocks at 48000 Hz
constexpr int kBlockFrames = 800;
constexpr int64_t kBlockNs = int64_t(kBlockFrames) * 1000000000 / 48000;
// Blocks mixed without trouble before the queue is made one block shorter.
constexpr int kCalmBlocks = 1800;  // 30 s
uint32_t s_sysBuffers[kMaxBlocks] = {};
int s_sysBufferCount = 0;
uint32_t s_spare[kMaxBlocks] = {};
int s_spareCount = 0;
std::atomic<int> s_queueDepth{0};
std::atomic<int> s_deepestQueue{0};
uint32_t s_sysSource = 0;
uint8_t s_staging[4][3200];
const char* s_captureList = nullptr;
std::atomic<int> s_stallMs{0};

// Forwarders: nothing (and 0 or null) while the library is not loaded or
// lacks the function.
template <typename F, typename... A>
auto Call(F SysAL::*fn, A... args) -> decltype((s_al.*fn)(args...)) {
    using R = decltype((s_al.*fn)(args...));
    if (!s_lib || !(s_al.*fn)) return R();
    return (s_al.*fn)(args...);
}

constexpr int kSysFormatStereo16 = 0x1103;
constexpr int kSysFormatMono16 = 0x1101;
constexpr int kSysBuffersQueued = 0x1015;
constexpr int kSysBuffersProcessed = 0x1016;
constexpr int kSysSourceState = 0x1010;
constexpr int kSysPlaying = 0x1012;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The mixing thread asks for a real-time round-robin priority, so that a
// machine loaded with ordinary work still runs it when a block is due; where
// that is not permitted, for the lowest nice value the process may take
// (at most 10 below normal); where that is refused too it runs as it is.
void RaiseMixerPriority() {
    sched_param param{};
    param.sched_priority = std::min(sched_get_priority_min(SCHED_RR) + 4, sched_get_priority_max(SCHED_RR));
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) return;
    rlimit limit{};
    int lowest = 0;
    if (getrlimit(RLIMIT_NICE, &limit) == 0)
        lowest = limit.rlim_cur == RLIM_INFINITY ? -20 : 20 - int(std::min<rlim_t>(limit.rlim_cur, 40));
    const int want = std::max(lowest, -10);
    const id_t tid = id_t(syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && want < now) (void)setpriority(PRIO_PROCESS, tid, want);
}

}  // namespace

void OpenAL_SetLibraryNames(const char* first, const char* second) {
    s_libNames[0] = first ? first : "";
    s_libNames[1] = second ? second : "";
}

bool OpenAL_Acquire() {
    std::lock_guard<std::mutex> lk(s_libLock);
    if (s_lib) {
        s_libRefs++;
        return true;
    }
    void* h = nullptr;
#ifdef KN_SANITIZED
    // Kept mapped after the last close, so leaks inside the library (and the
    // ALSA configuration it reads) keep their module names for the leak
    // suppressions.
    const int flags = RTLD_NOW | RTLD_NODELETE;
#else
    const int flags = RTLD_NOW;
#endif
    for (const std::string& n : s_libNames)
        if (!h && !n.empty()) h = dlopen(n.c_str(), flags);
    if (!h) {
        g_pConsole->Output("dlopen failed to open libopenal.so, there will be no sound!\n");
        return false;
    }
    g_pConsole->Output("Opened libopenal.so...\n");
    void** slots = reinterpret_cast<void**>(&s_al);
    for (int i = 0; i < 23; i++) {
        slots[i] = dlsym(h, kSymbolNames[i]);
        g_pConsole->Output("%s : %p\n", kSymbolNames[i], slots[i]);
    }
    s_lib = h;
    s_libRefs = 1;
    return true;
}

void OpenAL_Release() {
    std::lock_guard<std::mutex> lk(s_libLock);
    if (!s_lib || --s_libRefs > 0) return;
    dlclose(s_lib);
    s_lib = nullptr;
    s_libRefs = 0;
    s_al = SysAL{};
    s_captureList = nullptr;
}

bool OpenAL_Loaded() { return s_lib != nullptr; }

namespace {
const char* s_standInList = nullptr;
ALCdevice_struct* (*s_standInMake)(const char* name) = nullptr;
}  // namespace

void Capture_SetStandIn(const char* list, ALCdevice_struct* (*make)(const char* name)) {
    s_standInList = list;
    s_standInMake = make;
}

const char* OpenAL_CaptureDeviceList() {
    if (s_standInMake) return s_standInList;
    s_captureList = Call(&SysAL::alcGetString, (void*)nullptr, int(ALC_CAPTURE_DEVICE_SPECIFIER));
    return s_captureList;
}

// ---- base ----

ALCdevice_struct::ALCdevice_struct()
    : format(AL_FORMAT_STEREO16), frequency(48000), updateSize(1600), mask(1), outputChannels(2) {
    std::memset(speakerMap, 0, sizeof speakerMap);
    std::memset(panTable, 0, sizeof panTable);
}

ALCdevice_struct::~ALCdevice_struct() { JoinThread(); }

void ALCdevice_struct::JoinThread() {
    if (thread.joinable()) {
        stopRequested.store(1);
        thread.join();
        stopRequested.store(0);
    }
}

// ---- null device ----

ALCdevice_null::~ALCdevice_null() {
    JoinThread();
    Audio_AlignedFree(workBuffer);
    workBuffer = nullptr;
}

void ALCdevice_null::StartOutput() {
    if (thread.joinable()) return;
    StartNamedThread(&thread, "kn-mixer", [this] { Run(); });
}

void ALCdevice_null::StopOutput() { JoinThread(); }

void ALCdevice_null::Run() {
    const ALFormatInfo fi = AL_FormatInfo(format);
    if (!workBuffer)
        workBuffer = Audio_AlignedAlloc(size_t(fi.bytes > 0 ? fi.bytes : 2) * size_t(fi.channels > 0 ? fi.channels : 2) *
                                            size_t(updateSize),
                                        16);
    int64_t start = Audio_NowNs();
    const int rate = frequency, block = updateSize;
    const int64_t blockNs = int64_t(double(block) / double(rate) * 1e6) * 1000;
    while (!stopRequested.load()) {
        int64_t due = int64_t(double(rate) * double(Audio_NowNs() - start) / 1e9);
        if (due < block) {
            SleepMs(1);
            continue;
        }
        while (due >= block && !stopRequested.load()) {
            Mixer_MixBlock(this, workBuffer, block);
            Mixer_AdvanceSources(this, block);
            due -= block;
            start += blockNs;
        }
    }
}

// ---- OpenAL output ----

ALCdevice_openal::ALCdevice_openal() { m_lib = OpenAL_Acquire(); }

ALCdevice_openal::~ALCdevice_openal() {
    JoinThread();
    Audio_AlignedFree(workBuffer);
    workBuffer = nullptr;
    if (m_lib) OpenAL_Release();
    m_lib = false;
}

void ALCdevice_openal::OpenOutput(const char*) {
    if (!m_lib) {
        AL_SetError(AL_INVALID_VALUE);
        return;
    }
    s_sysDevice = Call(&SysAL::alcOpenDevice, (const char*)nullptr);
    g_pConsole->Output("g_device is %p\n", s_sysDevice);
    if (!s_sysDevice) return;
    s_sysContext = Call(&SysAL::alcCreateContext, s_sysDevice, (const int*)nullptr);
    g_pConsole->Output("g_context is %p\n", s_sysContext);
    if (!s_sysContext) return;
    if (Call(&SysAL::alcMakeContextCurrent, s_sysContext)) {
        g_pConsole->Output("g_context is set as current\n");
    } else {
        Call(&SysAL::alcDestroyContext, s_sysContext);
        Call(&SysAL::alcCloseDevice, s_sysDevice);
        s_sysContext = s_sysDevice = nullptr;
    }
}

void ALCdevice_openal::CloseOutput() {
    if (!m_lib) return;
    Call(&SysAL::alcMakeContextCurrent, (void*)nullptr);
    if (s_sysContext) Call(&SysAL::alcDestroyContext, s_sysContext);
    if (s_sysDevice) Call(&SysAL::alcCloseDevice, s_sysDevice);
    s_sysContext = s_sysDevice = nullptr;
}

void ALCdevice_openal::StartOutput() {
    // Without a system device or context there is nothing to play into:
    // report it so the opening falls back to the silent device.
    if (!m_lib || !s_sysDevice || !s_sysContext) {
        g_pConsole->Output("Error generating sources + buffers\n");
        AL_SetError(AL_INVALID_VALUE);
        return;
    }
    Call(&SysAL::alGenBuffers, kBaseBlocks, s_sysBuffers);
    s_sysBufferCount = kBaseBlocks;
    s_spareCount = 0;
    s_queueDepth.store(kBaseBlocks);
    s_deepestQueue.store(kBaseBlocks);
    Call(&SysAL::alGenSources, 1, &s_sysSource);
    if (Call(&SysAL::alGetError) != 0) {
        g_pConsole->Output("Error generating sources + buffers\n");
        AL_SetError(AL_INVALID_VALUE);
        return;
    }
    for (int i = 0; i < 4; i++) {
        std::memset(s_staging[i], 0, sizeof s_staging[i]);
        Call(&SysAL::alBufferData, s_sysBuffers[i], kSysFormatStereo16, (const void*)s_staging[i], 3200, 48000);
    }
    if (Call(&SysAL::alGetError) != 0) {
        g_pConsole->Output("Error buffering data\n");
        AL_SetError(AL_INVALID_VALUE);
        return;
    }
    Call(&SysAL::alSourceQueueBuffers, s_sysSource, 4, (const uint32_t*)s_sysBuffers);
    if (Call(&SysAL::alGetError) != 0) {
        g_pConsole->Output("Error queueing data\n");
        AL_SetError(AL_INVALID_VALUE);
        return;
    }
    Call(&SysAL::alSourcePlay, s_sysSource);
    if (Call(&SysAL::alGetError) != 0) {
        g_pConsole->Output("Error playing data\n");
        AL_SetError(AL_INVALID_VALUE);
        return;
    }
    if (!thread.joinable()) {
        // The blocks the system source plays are fixed: the mixer thread
        // only reads this output format, which the main thread reads too
        // (effects take the device's rate), so it is set before the start.
        frequency = 48000;
        format = AL_FORMAT_STEREO16;
        mask = 1;
        StartNamedThread(&thread, "kn-mixer", [this] { Run(); });
    }
}

void ALCdevice_openal::StopOutput() {
    if (!m_lib) return;
    if (s_sysSource) Call(&SysAL::alSourceStop, s_sysSource);
    JoinThread();
    if (s_sysSource) {
        Call(&SysAL::alDeleteSources, 1, (const uint32_t*)&s_sysSource);
        Call(&SysAL::alDeleteBuffers, s_sysBufferCount, (const uint32_t*)s_sysBuffers);
        if (Call(&SysAL::alGetError) != 0) g_pConsole->Output("Error deleting sources + buffers\n");
        s_sysSource = 0;
        std::memset(s_sysBuffers, 0, sizeof s_sysBuffers);
        s_sysBufferCount = s_spareCount = 0;
    }
}

void OpenAL_StallMixerOnce(int ms) { s_stallMs.store(ms); }

// One block of 800 frames mixed into the system buffer `name` and queued.
bool ALCdevice_openal::QueueBlock(uint32_t name) {
    uint8_t* block = name == s_sysBuffers[1] ? s_staging[1] : s_staging[0];
    Mixer_MixBlock(this, block, 800);
    Call(&SysAL::alBufferData, name, kSysFormatStereo16, (const void*)block, 3200, 48000);
    Call(&SysAL::alSourceQueueBuffers, s_sysSource, 1, (const uint32_t*)&name);
    if (Call(&SysAL::alGetError) != 0) {
        g_pConsole->Output("Error buffering data in mixing loop\n");
        return false;
    }
    Mixer_AdvanceSources(this, 800);
    return true;
}

int OpenAL_QueueDepth() { return s_queueDepth.load(); }
int OpenAL_DeepestQueue() { return s_deepestQueue.load(); }

namespace {
// A system buffer to add to the queue: a spare one, else a new name (0 when
// none can be made).
uint32_t TakeBuffer() {
    if (s_spareCount > 0) return s_spare[--s_spareCount];
    if (s_sysBufferCount >= kMaxBlocks) return 0;
    uint32_t name = 0;
    Call(&SysAL::alGenBuffers, 1, &name);
    if (Call(&SysAL::alGetError) != 0 || name == 0) return 0;
    s_sysBuffers[s_sysBufferCount++] = name;
    return name;
}

void SpareBuffer(uint32_t name) {
    if (name && s_spareCount < kMaxBlocks) s_spare[s_spareCount++] = name;
}
}  // namespace

// Each turn refills every block the library has finished and keeps `depth`
// blocks queued. The queue starts four blocks deep (67 ms). When the thread
// comes back to a source that ran dry, it was kept from running for longer
// than the queue lasts: the queue is made deep enough to cover that absence
// (and at least two blocks deeper); when it finds at most one block left it
// grows by one. After 30 s without either it gives one block back, so the
// delay before a new sound is heard returns to the start's once the machine
// is quiet. A loaded machine so trades delay for gaps, up to 533 ms.
void ALCdevice_openal::Run() {
    RaiseMixerPriority();
    int depth = kBaseBlocks, calm = 0;
    int64_t lastTurn = Audio_NowNs();
    while (!stopRequested.load()) {
        SleepMs(1);
        if (const int stall = s_stallMs.exchange(0)) SleepMs(stall);
        const int64_t now = Audio_NowNs();
        const int64_t absent = now - lastTurn;
        lastTurn = now;
        int processed = 0, queued = 0;
        Call(&SysAL::alGetSourcei, s_sysSource, kSysBuffersProcessed, &processed);
        Call(&SysAL::alGetSourcei, s_sysSource, kSysBuffersQueued, &queued);
        processed = std::clamp(processed, 0, kMaxBlocks);
        queued = std::clamp(queued, 0, kMaxBlocks);
        if (processed <= 0 && queued >= depth) continue;
        // At most one block was left to play: the thread came late.
        const bool late = processed > 0 && queued - processed <= 1;
        // Every finished block is refilled in one turn, so a late turn
        // catches up at once instead of a block a millisecond.
        uint32_t fresh[kMaxBlocks];
        int freshCount = 0;
        int live = queued;
        bool ok = true;
        for (int i = 0; i < processed && ok; i++) {
            uint32_t name = 0;
            Call(&SysAL::alSourceUnqueueBuffers, s_sysSource, 1, &name);
            live--;
            if (live >= depth) {
                SpareBuffer(name);
                continue;
            }
            ok = QueueBlock(name);
            if (ok) {
                fresh[freshCount++] = name;
                live++;
            } else {
                SpareBuffer(name);
            }
        }
        while (ok && live < depth) {
            const uint32_t name = TakeBuffer();
            if (!name) {
                depth = std::max(live, 1);
                break;
            }
            ok = QueueBlock(name);
            if (!ok) {
                SpareBuffer(name);
                break;
            }
            fresh[freshCount++] = name;
            live++;
        }
        calm += freshCount;
        if (!ok) continue;
        int state = 0;
        Call(&SysAL::alGetSourcei, s_sysSource, kSysSourceState, &state);
        if (state == kSysPlaying) {
            if (late && depth < kMaxBlocks) {
                depth++;
                calm = 0;
            } else if (calm >= kCalmBlocks) {
                calm = 0;
                if (depth > kBaseBlocks) depth--;
            }
            s_queueDepth.store(depth);
            s_deepestQueue.store(std::max(s_deepestQueue.load(), depth));
            continue;
        }
        // The source ran dry, so every block it held before this turn has
        // been heard; playing a stopped source starts its queue from the
        // head, where those blocks still wait. They are taken off and mixed
        // anew behind the ones this turn queued (whose data stays in them).
        int held = 0;
        Call(&SysAL::alGetSourcei, s_sysSource, kSysBuffersQueued, &held);
        uint32_t names[kMaxBlocks];
        const int n = std::clamp(held, 0, kMaxBlocks);
        if (n > 0) Call(&SysAL::alSourceUnqueueBuffers, s_sysSource, n, names);
        for (int i = 0; i < freshCount; i++)
            Call(&SysAL::alSourceQueueBuffers, s_sysSource, 1, (const uint32_t*)&fresh[i]);
        for (int i = 0; i < n && ok; i++)
            if (std::find(fresh, fresh + freshCount, names[i]) == fresh + freshCount) ok = QueueBlock(names[i]);
        Call(&SysAL::alSourcePlay, s_sysSource);
        const int cover = int((absent + kBlockNs - 1) / kBlockNs) + 1;
        depth = std::min(kMaxBlocks, std::max(depth + 2, cover));
        calm = 0;
        s_queueDepth.store(depth);
        s_deepestQueue.store(std::max(s_deepestQueue.load(), depth));
    }
}

// ---- opening ----

ALCdevice_struct* alcOpenDevice(const char*) {
    ALCdevice_openal* dev = new ALCdevice_openal();
    alGetError();
    dev->OpenOutput("null");
    bool failed = alGetError() != AL_NO_ERROR;
    if (!failed) {
        Mixer_InitPanning(dev);
        failed = alGetError() != AL_NO_ERROR;
    }
    if (!failed) {
        dev->ResetOutput();
        failed = alGetError() != AL_NO_ERROR;
    }
    if (!failed) {
        dev->StartOutput();
        failed = alGetError() != AL_NO_ERROR;
    }
    if (!failed) return dev;
    dev->StopOutput();
    dev->CloseOutput();
    delete dev;
    g_pConsole->Output("Could not initialize audio output device.  Falling back to use dummy output.\n");
    ALCdevice_null* n = new ALCdevice_null();
    n->OpenOutput("null");
    Mixer_InitPanning(n);
    n->ResetOutput();
    n->StartOutput();
    return n;
}

bool alcCloseDevice(ALCdevice_struct* device) {
    if (!device) return false;
    device->StopOutput();
    device->CloseOutput();
    delete device;
    return true;
}

const char* alcGetString(ALCdevice_struct* device, ALenum parameter) {
    if (parameter == ALC_DEVICE_SPECIFIER) return device ? "ZQOpenAL Device" : nullptr;
    if (parameter == ALC_CAPTURE_DEVICE_SPECIFIER) {
        if (!device) return OpenAL_CaptureDeviceList();
        g_pConsole->Output("ZQOpenAl alcGetString currently does not support getting the name of a device");
        return nullptr;
    }
    g_pConsole->Output("ZQOpenAl alcGetIntegerv currently does not support parameter %d\n", parameter);
    return nullptr;
}

void alcGetIntegerv(ALCdevice_struct* device, ALenum parameter, ALsizei size, ALint* out) {
    if (parameter != ALC_CAPTURE_SAMPLES) {
        g_pConsole->Output("ZQOpenAl alcGetIntegerv currently does not support parameter %d\n", parameter);
        return;
    }
    if (device && size > 0 && out) *out = device->InputAvailable();
}

// ---- capture ----

CAudioRingBuffer::CAudioRingBuffer(uint64_t bytes) : capacity(bytes) {
    data = static_cast<uint8_t*>(Audio_AlignedAlloc(size_t(bytes), 16));
    if (!data) capacity = 0;
}

CAudioRingBuffer::~CAudioRingBuffer() { Audio_AlignedFree(data); }

uint64_t CAudioRingBuffer::Readable() {
    std::lock_guard<std::mutex> lk(lock);
    return capacity ? (capacity + uint64_t(writeIndex) - uint64_t(readIndex)) % capacity : 0;
}

uint64_t CAudioRingBuffer::Writable() {
    std::lock_guard<std::mutex> lk(lock);
    return capacity ? (capacity + uint64_t(readIndex) - uint64_t(writeIndex) - 1) % capacity : 0;
}

uint64_t CAudioRingBuffer::Write(const uint8_t* src, uint64_t n) {
    const uint64_t m = std::min(n, Writable());
    std::lock_guard<std::mutex> lk(lock);
    for (uint64_t done = 0; done < m;) {
        const uint64_t run = std::min(m - done, capacity - uint64_t(writeIndex));
        std::memcpy(data + writeIndex, src + done, run);
        writeIndex = int32_t((uint64_t(writeIndex) + run) % capacity);
        done += run;
    }
    return m;
}

uint64_t CAudioRingBuffer::Read(uint8_t* dst, uint64_t n) {
    const uint64_t m = std::min(n, Readable());
    std::lock_guard<std::mutex> lk(lock);
    for (uint64_t done = 0; done < m;) {
        const uint64_t run = std::min(m - done, capacity - uint64_t(readIndex));
        std::memcpy(dst + done, data + readIndex, run);
        readIndex = int32_t((uint64_t(readIndex) + run) % capacity);
        done += run;
    }
    return m;
}

ALCdevice_capture_openal::ALCdevice_capture_openal() { m_lib = OpenAL_Acquire(); }

ALCdevice_capture_openal::~ALCdevice_capture_openal() {
    if (inputOpen) CloseInput();
    JoinThread();
    delete Ring();
    workBuffer = nullptr;
    if (m_lib) OpenAL_Release();
}

void ALCdevice_capture_openal::OpenInput(int, int samples) {
    inputOpen = 1;
    workBuffer = new CAudioRingBuffer(uint64_t(2) * uint64_t(samples > 0 ? samples : 0));
    if (!thread.joinable())
        StartNamedThread(&thread, "kn-capture", [this] { Run(); });
}

void ALCdevice_capture_openal::CloseInput() {
    StopInput();
    JoinThread();
    delete Ring();
    workBuffer = nullptr;
    inputOpen = 0;
}

void ALCdevice_capture_openal::StartInput() {
    if (systemDevice) Call(&SysAL::alcCaptureStart, systemDevice);
    capturing = 1;
}

void ALCdevice_capture_openal::StopInput() {
    if (systemDevice) Call(&SysAL::alcCaptureStop, systemDevice);
    capturing = 0;
}

int ALCdevice_capture_openal::ReadInput(void* dst, int samples) {
    if (!Ring() || !dst || samples <= 0) return 0;
    return int(Ring()->Read(static_cast<uint8_t*>(dst), uint64_t(samples) * 2));
}

int ALCdevice_capture_openal::InputAvailable() { return Ring() ? int(Ring()->Readable() / 2) : 0; }

void ALCdevice_capture_openal::Run() {
    uint8_t block[2048];
    while (!stopRequested.load()) {
        SleepMs(10);
        if (!capturing || !systemDevice) continue;
        int n = 0;
        Call(&SysAL::alcGetIntegerv, systemDevice, int(ALC_CAPTURE_SAMPLES), 4, &n);
        if (n > 1023) {
            Call(&SysAL::alcCaptureSamples, systemDevice, (void*)block, 1024);
            if (Ring()) Ring()->Write(block, sizeof block);
        }
    }
}

ALCdevice_struct* alcCaptureOpenDevice(const char* name, ALuint, ALenum, ALsizei) {
    if (s_standInMake) return s_standInMake(name);
    ALCdevice_capture_openal* dev = new ALCdevice_capture_openal();
    dev->systemDevice = Call(&SysAL::alcCaptureOpenDevice, name, uint32_t(16000), kSysFormatMono16, 65536);
    dev->OpenInput(16000, 32000);
    return dev;
}

void alcCaptureStart(ALCdevice_struct* device) {
    if (device) device->StartInput();
}

void alcCaptureStop(ALCdevice_struct* device) {
    if (device) device->StopInput();
}

int alcCaptureSamples(ALCdevice_struct* device, void* dst, ALsizei samples) {
    return device ? device->ReadInput(dst, samples) : 0;
}

bool alcCaptureCloseDevice(ALCdevice_struct* device) {
    if (!device) return false;
    device->StopInput();
    device->CloseInput();
    if (auto* cap = dynamic_cast<ALCdevice_capture_openal*>(device)) {
        if (cap->systemDevice) Call(&SysAL::alcCaptureCloseDevice, cap->systemDevice);
        cap->systemDevice = nullptr;
    }
    delete device;
    return true;
}
