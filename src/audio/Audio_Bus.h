// Engine-side audio buses: the float sample block, the effect base with the
// gain effect every bus ends in, the bus with eight effect slots, and the one
// bus manager that owns the main bus, the extra buses and the effect
// registry. The mixer holds the bus lock (before the API lock) for a whole
// block; bypass and gain are atomics set from the main thread without it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

struct AudioDeviceProps {
    int32_t sampleRate;
    int32_t channels;
};

class AudioBuffer {
public:
    virtual void Resize(int channels, int frames);
    float* Data() { return m_data; }
    int Channels() const { return m_channels; }
    int Frames() const { return m_frames; }
    float Get(int c, int f) const;
    void Set(int c, int f, float v);
    void Clear();
    void Allocate(int channels, int frames);
    void Free();

protected:
    float* m_data = nullptr;
    int32_t m_capacityChannels = 0;
    int32_t m_capacityFrames = 0;
    int32_t m_channels = 0;
    int32_t m_frames = 0;
};

// The bus lock and the effect id counter beside it.
extern std::mutex g_AudioBusLock;
int32_t AudioEffect_NextId();

class AudioEffect {
public:
    AudioEffect() : m_id(AudioEffect_NextId()) {}
    virtual ~AudioEffect() = default;
    virtual void OnDeviceChange(const AudioDeviceProps* props) = 0;
    virtual void Process(float* samples, int channels, int frames) = 0;
    virtual void SetParam(int index, float value) = 0;
    int32_t GetId() const { return m_id; }
    void SetBypass(double v) { m_bypass.store(!(v == 0.0)); }
    bool Bypass() const { return m_bypass.load(std::memory_order_relaxed); }

protected:
    int32_t m_id;
    std::atomic<bool> m_bypass{false};
};

// One-pole glide towards a target, fixed at 200 Hz for 48 kHz.
struct OnePoleSmoother {
    float target = 0, inCoef = 0.025840223f, keepCoef = 0.97415978f, current = 0;
    float Next() {
        current = current * keepCoef + target * inCoef;
        return current;
    }
    void SetTarget(float v) { target = v; }
    void Reset(float v) { target = current = v; }
};

// Multiplies every sample by its gain. A gain set from another thread takes
// effect at the next block (no glide).
class GainEffect : public AudioEffect {
public:
    GainEffect() { m_gain.Reset(1.0f); }
    // From the factory's parameters (bypass, gain).
    explicit GainEffect(const double* params);
    void OnDeviceChange(const AudioDeviceProps*) override {}
    void Process(float* samples, int channels, int frames) override;
    void SetParam(int index, float value) override;
    float GetGain() const { return m_target.load(std::memory_order_relaxed); }
    void SetGain(float g);

private:
    OnePoleSmoother m_gain;  // touched by the mixing thread only
    std::atomic<float> m_target{1.0f};
    std::atomic<bool> m_reset{false};
};

class CAudioEmitter;

class CAudioBus {
public:
    CAudioBus();
    int32_t GetId() const { return m_id; }
    bool GetBypass() const { return m_bypass.load(std::memory_order_relaxed); }
    void SetBypass(bool b) { m_bypass.store(b); }
    float GetGain() const { return m_gain.GetGain(); }
    void SetGain(float g) { m_gain.SetGain(g); }
    std::shared_ptr<AudioEffect> GetEffect(int slot) const;
    void SetEffect(int slot, std::shared_ptr<AudioEffect> e);
    void AddEmitter(CAudioEmitter* e);
    void RemoveEmitter(CAudioEmitter* e);
    const std::vector<CAudioEmitter*>& Emitters() const { return m_emitters; }
    void Process(int channels, int frames, bool isMain);
    AudioBuffer& Buffer() { return m_buffer; }

private:
    int32_t m_id;
    std::atomic<bool> m_bypass{false};
    GainEffect m_gain;
    std::shared_ptr<AudioEffect> m_effects[8];
    AudioBuffer m_buffer;
    std::vector<CAudioEmitter*> m_emitters;
};

class CAudioBusManager {
public:
    CAudioBusManager();
    ~CAudioBusManager();
    CAudioBus* MainBus() { return m_main; }
    int32_t CreateBus();
    void DestroyBus(CAudioBus* bus);
    CAudioBus* FindBus(int32_t id);
    int32_t CreateEffect(std::shared_ptr<AudioEffect> effect);
    void DestroyEffect(int32_t id);
    std::shared_ptr<AudioEffect> FindEffect(int32_t id);
    void NotifyDeviceChange(const AudioDeviceProps& props);
    // The mixer's two steps (bus lock held).
    void PrepareBuffers(int maxSourceChannels, int outputChannels, int frames);
    void MixBuses(float* output, int channels, int frames);
    void ProcessBusInto(CAudioBus* bus, float* output, int channels, int frames);
    AudioBuffer& Scratch() { return m_scratch; }

private:
    CAudioBus* m_main;
    std::vector<CAudioBus*> m_buses;
    AudioBuffer m_scratch;
    std::unordered_map<int32_t, std::shared_ptr<AudioEffect>> m_registry;
};

// The one manager (null while the engine is not running).
extern std::atomic<CAudioBusManager*> g_AudioBusManager;
// Resets the bus id counter (a new engine starts at 0 again).
void AudioBus_ResetIds();
