// Buses, the bus manager, the float sample block and the gain effect.
#include "audio/Audio_Bus.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/Audio_Common.h"

// Processes one block of audio through the buses. PrepareBuffers sizes and zeroes the scratch
// block and the bus buffers, the mixer adds its sources, then MixBuses runs the extra buses, sums
// them into the main bus and adds that to the output. Creating or destroying a bus, swapping an
// effect slot and announcing a device change take g_AudioBusLock themselves, so a caller must not
// already hold it. The mixing steps take no lock and rely on the caller's.
std::mutex g_AudioBusLock;
std::atomic<CAudioBusManager*> g_AudioBusManager{nullptr};

namespace {
std::atomic<int32_t> s_effectIds{0};
std::atomic<int32_t> s_busIds{0};

float ClampGain(float v) {
    // min then max in single precision: a NaN becomes the lower bound.
    float r = std::min(v, 3.4028235e38f);
    // std::min hands back its first argument when the comparison is false, so a NaN gets past the
    // line above, and std::max would pass it on too.
    if (std::isnan(r)) r = 0.0f;
    return std::max(r, 0.0f);
}
}  // namespace

int32_t AudioEffect_NextId() { return s_effectIds.fetch_add(1); }
// The next bus built gets id 0, so a reset before the manager is constructed makes its main bus 0
// and the first extra bus 1.
void AudioBus_ResetIds() { s_busIds.store(0); }

// ---- AudioBuffer ----

void AudioBuffer::Resize(int channels, int frames) {
    const int c = std::max(1, channels), n = std::max(1, frames);
    // Each dimension is checked on its own: going from 2x512 to 1x1024 reallocates although the
    // sample count is equal. Old samples are dropped, not copied.
    if (m_capacityChannels < c || m_capacityFrames < n) {
        Audio_AlignedFree(m_data);
        m_data = static_cast<float*>(Audio_AlignedAlloc(sizeof(float) * size_t(c) * size_t(n), 16));
        m_capacityChannels = c;
        m_capacityFrames = n;
    }
    m_channels = c;
    m_frames = n;
    // Must follow the two assignments, since Clear measures by them. A reused block still holds
    // the last samples, and the mix adds into it.
    Clear();
}

float AudioBuffer::Get(int c, int f) const {
    if (!m_data || c < 0 || c >= m_channels || f < 0 || f >= m_frames) return 0.0f;
    // Interleaved by frame: in stereo, channel 1 of frame 3 is at 3 * 2 + 1 = 7.
    return m_data[size_t(f) * m_channels + c];
}

void AudioBuffer::Set(int c, int f, float v) {
    if (!m_data || c < 0 || c >= m_channels || f < 0 || f >= m_frames) return;
    m_data[size_t(f) * m_channels + c] = v;
}

void AudioBuffer::Clear() {
    if (m_data) std::memset(m_data, 0, sizeof(float) * size_t(m_channels) * size_t(m_frames));
}

void AudioBuffer::Allocate(int channels, int frames) {
    Audio_AlignedFree(m_data);
    m_data = static_cast<float*>(Audio_AlignedAlloc(sizeof(float) * size_t(std::max(channels, 0)) * size_t(std::max(frames, 0)), 16));
    // Only the capacity is recorded. On a fresh buffer Get and Set still reject every index until
    // Resize sets the counts.
    m_capacityChannels = channels;
    m_capacityFrames = frames;
}

void AudioBuffer::Free() {
    Audio_AlignedFree(m_data);
    m_data = nullptr;
    m_capacityChannels = m_capacityFrames = m_channels = m_frames = 0;
}

// ---- GainEffect ----

GainEffect::GainEffect(const double* params) {
    SetBypass(float(params[0]));
    const float g = ClampGain(float(params[1]));
    m_gain.Reset(g);
    m_target.store(g);
}

void GainEffect::SetGain(float g) {
    // The target is stored before the flag, so a block that sees the flag also sees this gain or a
    // later one.
    m_target.store(ClampGain(g));
    m_reset.store(true);
}

void GainEffect::SetParam(int index, float value) {
    if (index == 0) SetBypass(value);
    else if (index == 1) SetGain(value);
}

void GainEffect::Process(float* samples, int channels, int frames) {
    // Reading and clearing in one step keeps a SetGain that lands just afterwards: its flag stays
    // up for the next block.
    if (m_reset.exchange(false)) m_gain.Reset(m_target.load());
    const bool bypass = Bypass();
    for (int f = 0; f < frames; f++) {
        // Reset made current equal to target, so the two coefficients, which add up to about 1,
        // give back the same gain each frame. The smoother is stepped even when bypassed.
        const float g = m_gain.Next();
        if (bypass) continue;
        float* p = samples + size_t(f) * channels;
        for (int c = 0; c < channels; c++) p[c] *= g;
    }
}

// ---- CAudioBus ----

CAudioBus::CAudioBus() : m_id(s_busIds.fetch_add(1)) {}

std::shared_ptr<AudioEffect> CAudioBus::GetEffect(int slot) const {
    if (slot < 0 || slot > 7) return nullptr;
    // The returned copy shares ownership, so the effect outlives a later SetEffect on this slot.
    return m_effects[slot];
}

void CAudioBus::SetEffect(int slot, std::shared_ptr<AudioEffect> e) {
    if (slot < 0 || slot > 7) return;
    std::shared_ptr<AudioEffect> old;
    {
        std::lock_guard<std::mutex> lk(g_AudioBusLock);
        old = std::move(m_effects[slot]);
        m_effects[slot] = std::move(e);
    }
    // `old` dies here, outside the lock.
}

void CAudioBus::AddEmitter(CAudioEmitter* e) {
    // Keeping the list free of duplicates lets RemoveEmitter stop at the first match.
    if (std::find(m_emitters.begin(), m_emitters.end(), e) == m_emitters.end()) m_emitters.push_back(e);
}

void CAudioBus::RemoveEmitter(CAudioEmitter* e) {
    auto it = std::find(m_emitters.begin(), m_emitters.end(), e);
    if (it != m_emitters.end()) m_emitters.erase(it);
}

void CAudioBus::Process(int channels, int frames, bool isMain) {
    // A bypassed bus skips its effects and gain, but its buffer is still summed by the caller.
    if (GetBypass()) return;
    // An extra bus without emitters has nothing to process; the main bus always goes on because it
    // carries the sum of the others.
    if (!isMain && m_emitters.empty()) return;
    float* d = m_buffer.Data();
    if (!d) return;
    for (auto& e : m_effects)
        if (e) e->Process(d, channels, frames);
    m_gain.Process(d, channels, frames);
}

// ---- CAudioBusManager ----

CAudioBusManager::CAudioBusManager() : m_main(new CAudioBus()) {}

CAudioBusManager::~CAudioBusManager() {
    // AudioBuffer has no destructor, so the samples must be freed by hand before the bus that
    // holds them is deleted.
    m_main->Buffer().Free();
    delete m_main;
    // Extra buses still alive belong to their script structs' owners; the
    // engine destroys them before it gets here, so nothing is left to free
    // but their records.
    for (CAudioBus* b : m_buses) {
        b->Buffer().Free();
        delete b;
    }
    m_scratch.Free();
}

int32_t CAudioBusManager::CreateBus() {
    std::lock_guard<std::mutex> lk(g_AudioBusLock);
    CAudioBus* b = new CAudioBus();
    m_buses.push_back(b);
    return b->GetId();
}

void CAudioBusManager::DestroyBus(CAudioBus* bus) {
    std::lock_guard<std::mutex> lk(g_AudioBusLock);
    auto it = std::find(m_buses.begin(), m_buses.end(), bus);
    // The pointer is compared before it is ever followed, so null, the main bus or a bus already
    // destroyed is ignored.
    if (it == m_buses.end()) return;
    // Emitters (and their sources) move to the main bus in the emitter
    // code, which is not part of this engine yet: a bus has none here.
    m_buses.erase(it);
    bus->Buffer().Free();
    delete bus;
}

CAudioBus* CAudioBusManager::FindBus(int32_t id) {
    if (id == m_main->GetId()) return m_main;
    for (CAudioBus* b : m_buses)
        if (b->GetId() == id) return b;
    return nullptr;
}

int32_t CAudioBusManager::CreateEffect(std::shared_ptr<AudioEffect> effect) {
    if (!effect) return -1;
    // Read the id first: the move on the next line leaves `effect` empty.
    const int32_t id = effect->GetId();
    m_registry[id] = std::move(effect);
    return id;
}

// Drops only the registry's reference; a bus slot holding the effect keeps it alive and running.
void CAudioBusManager::DestroyEffect(int32_t id) { m_registry.erase(id); }

std::shared_ptr<AudioEffect> CAudioBusManager::FindEffect(int32_t id) {
    auto it = m_registry.find(id);
    return it == m_registry.end() ? nullptr : it->second;
}

void CAudioBusManager::NotifyDeviceChange(const AudioDeviceProps& props) {
    std::lock_guard<std::mutex> lk(g_AudioBusLock);
    for (auto& kv : m_registry) {
        std::shared_ptr<AudioEffect> e = kv.second;
        e->OnDeviceChange(&props);
    }
}

void CAudioBusManager::PrepareBuffers(int maxSourceChannels, int outputChannels, int frames) {
    // Resize also zeroes, so this has to run before any source is mixed into the block.
    m_scratch.Resize(maxSourceChannels, frames);
    m_main->Buffer().Resize(outputChannels, frames);
    for (CAudioBus* b : m_buses) b->Buffer().Resize(outputChannels, frames);
}

void CAudioBusManager::MixBuses(float* output, int channels, int frames) {
    // Must match the sizes given to PrepareBuffers, as this many samples are read from each
    // buffer.
    const size_t n = size_t(channels) * size_t(frames);
    float* main = m_main->Buffer().Data();
    for (CAudioBus* b : m_buses) {
        b->Process(channels, frames, false);
        const float* src = b->Buffer().Data();
        if (src && main)
            for (size_t i = 0; i < n; i++) main[i] += src[i];
    }
    // Runs after the summing so that the main effects and gain act on the whole mix.
    m_main->Process(channels, frames, true);
    if (main)
        for (size_t i = 0; i < n; i++) output[i] += main[i];
}

void CAudioBusManager::ProcessBusInto(CAudioBus* bus, float* output, int channels, int frames) {
    if (!bus) return;
    // The bus goes straight to the output here, without passing through the main bus's effects or
    // gain.
    bus->Process(channels, frames, bus == m_main);
    const float* src = bus->Buffer().Data();
    if (!src) return;
    const size_t n = size_t(channels) * size_t(frames);
    for (size_t i = 0; i < n; i++) output[i] += src[i];
}
