// Output and capture devices under the audio API: the silent device that
// keeps time with the steady clock, the device that plays through the system
// OpenAL library (opened at run time with dlopen, never linked), and the
// capture device with its ring buffer. Each output device runs one thread
// that mixes blocks (AL_Mixer) and moves the sources on.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

struct ALCdevice_struct {
    int32_t format;
    int32_t frequency;
    int32_t updateSize;
    uint32_t mask;
    int32_t outputChannels;
    int32_t speakerMap[9];
    float panTable[512][9];
    std::thread thread;
    std::atomic<uint8_t> stopRequested{0};
    void* workBuffer = nullptr;

    ALCdevice_struct();
    virtual ~ALCdevice_struct();
    virtual void MapSpeakers() {}
    virtual void OpenOutput(const char*) {}
    virtual void CloseOutput() {}
    virtual void ResetOutput() {}
    virtual void StartOutput() {}
    virtual void StopOutput() {}
    virtual void HookA(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {}
    virtual void HookB(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {}
    virtual void OpenInput(int, int) {}
    virtual void CloseInput() {}
    virtual void StartInput() {}
    virtual void StopInput() {}
    virtual int ReadInput(void*, int) { return 0; }
    virtual int InputAvailable() { return 0; }

protected:
    void JoinThread();
};

// Silent output: mixes on the steady clock's schedule into a scratch block.
struct ALCdevice_null : ALCdevice_struct {
    ~ALCdevice_null() override;
    void StartOutput() override;
    void StopOutput() override;

private:
    void Run();
};

// Output through the system library: 800-frame buffers refilled by the
// mixing thread as the library finishes them, four at the start and more
// (up to 32) while the machine keeps the thread from refilling them in time.
struct ALCdevice_openal : ALCdevice_struct {
    ALCdevice_openal();  // loads the library (OpenAL_Load)
    ~ALCdevice_openal() override;
    void OpenOutput(const char* name) override;
    void CloseOutput() override;
    void StartOutput() override;
    void StopOutput() override;
    bool HasLibrary() const { return m_lib; }

private:
    void Run();
    bool QueueBlock(uint32_t name);
    bool m_lib = false;  // holds one reference on the library
};

// One writer and one reader byte ring; one byte always stays free.
struct CAudioRingBuffer {
    std::mutex lock;
    uint8_t* data = nullptr;
    uint64_t capacity = 0;
    int32_t readIndex = 0;
    int32_t writeIndex = 0;

    explicit CAudioRingBuffer(uint64_t bytes);
    ~CAudioRingBuffer();
    uint64_t Readable();
    uint64_t Writable();
    uint64_t Write(const uint8_t* src, uint64_t n);
    uint64_t Read(uint8_t* dst, uint64_t n);
};

struct ALCdevice_capture_openal : ALCdevice_struct {
    uint8_t capturing = 0;
    uint8_t inputOpen = 0;
    void* systemDevice = nullptr;  // the library's capture device

    ALCdevice_capture_openal();
    ~ALCdevice_capture_openal() override;
    void OpenInput(int rate, int samples) override;
    void CloseInput() override;
    void StartInput() override;
    void StopInput() override;
    int ReadInput(void* dst, int samples) override;
    int InputAvailable() override;

private:
    void Run();
    CAudioRingBuffer* Ring() { return static_cast<CAudioRingBuffer*>(workBuffer); }
    bool m_lib = false;
};

// The system library: one handle shared by every device that uses it,
// released when the last one lets go. False when it cannot be opened.
bool OpenAL_Acquire();
void OpenAL_Release();
bool OpenAL_Loaded();
// The library's capture device list (null without the library).
const char* OpenAL_CaptureDeviceList();

// Test seam: capture devices come from `make` and the device list is `list`
// (names each ended by a NUL, the whole by an empty name); null restores the
// system library's devices.
void Capture_SetStandIn(const char* list, ALCdevice_struct* (*make)(const char* name));

// Test seam: the names dlopen tries (default "libopenal.so", then
// "libopenal.so.1"); an empty list forces the silent device.
void OpenAL_SetLibraryNames(const char* first, const char* second);

// Test seam: the output mixing thread sleeps `ms` once before its next
// refill, as on a machine too busy to run it, so the system source runs dry.
void OpenAL_StallMixerOnce(int ms);

// The number of blocks the output mixing thread keeps queued now, and the
// most it has kept since the output started.
int OpenAL_QueueDepth();
int OpenAL_DeepestQueue();
