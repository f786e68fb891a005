// Bus and effect operations of the sound engine over the bus manager.
#include "audio/effects/Audio_BusEngine.h"

#include "audio/AL_Api.h"
#include "audio/AL_Device.h"
#include "audio/Audio_Bus.h"
#include "audio/Audio_Emitter.h"
#include "audio/effects/AudioEffect_Framework.h"
#include "audio/effects/Effect_Filters.h"

namespace {
// Null means the engine is not running. Each operation below loads the pointer once, so its null
// test and its use see the same manager.
CAudioBusManager* Manager() { return g_AudioBusManager.load(); }

AudioDeviceProps DeviceProps() {
    CAudioContext* c = AL_CurrentContext();
    ALCdevice_struct* d = c ? c->device : nullptr;
    // Without a current context or device both numbers are 0, so effects built from them must cope
    // with a rate of 0; DelayEffect does by holding its line to at least one frame.
    return {d ? d->frequency : 0, d ? d->outputChannels : 0};
}
}  // namespace

int32_t Audio_CreateBus() {
    CAudioBusManager* m = Manager();
    return m ? m->CreateBus() : -1;
}

void Audio_DestroyBus(int32_t busId) {
    CAudioBusManager* m = Manager();
    if (!m) return;
    CAudioBus* bus = m->FindBus(busId);
    if (!bus || bus == m->MainBus()) return;
    // Emitters are moved off first, so none still refers to the bus when it is destroyed.
    Audio_ClearBusEmitters(busId);
    m->DestroyBus(bus);
}

void Audio_SetBusEffect(int32_t busId, int slot, int32_t effectId) {
    CAudioBusManager* m = Manager();
    CAudioBus* bus = m ? m->FindBus(busId) : nullptr;
    if (!bus || slot < 0 || slot > 7) return;
    // A failed lookup leaves the slot as it was; emptying is done by Audio_ClearBusEffect.
    if (std::shared_ptr<AudioEffect> e = m->FindEffect(effectId)) bus->SetEffect(slot, std::move(e));
}

int32_t Audio_ClearBusEffect(int32_t busId, int slot) {
    CAudioBusManager* m = Manager();
    CAudioBus* bus = m ? m->FindBus(busId) : nullptr;
    if (!bus || slot < 0 || slot > 7) return -1;
    // This reference keeps the effect alive after the slot lets go of it, so its id can still be
    // read. The effect is not destroyed here: the caller gets the id and decides.
    std::shared_ptr<AudioEffect> old = bus->GetEffect(slot);
    if (!old) return -1;
    bus->SetEffect(slot, nullptr);
    return old->GetId();
}

int32_t Audio_CreateEffect(int kind, const double* params) {
    CAudioBusManager* m = Manager();
    if (!m) return -1;
    const AudioDeviceProps props = DeviceProps();
    // props lives only for this call, so an effect has to copy what it needs while it is being
    // built.
    return m->CreateEffect(AudioEffect_Create(kind, params, &props));
}

void Audio_DestroyEffect(int32_t effectId) {
    if (CAudioBusManager* m = Manager()) m->DestroyEffect(effectId);
}

void Audio_SetEffectParam(int32_t effectId, int index, double value) {
    CAudioBusManager* m = Manager();
    if (std::shared_ptr<AudioEffect> e = m ? m->FindEffect(effectId) : nullptr) e->SetParam(index, float(value));
}

void Audio_SetEffectSubEffect(int32_t eqId, int band, int32_t effectId) {
    CAudioBusManager* m = Manager();
    if (!m) return;
    std::shared_ptr<AudioEffect> eq = m->FindEffect(eqId), sub = m->FindEffect(effectId);
    // The cast gives null both for an unknown id and for an effect that is not an EQ, and either
    // makes the call do nothing.
    if (auto* e = dynamic_cast<EQEffect*>(eq.get())) e->SetBand(band, sub);
}

int32_t Audio_GetDeviceSampleRate() { return Manager() ? DeviceProps().sampleRate : 0; }

double Audio_GetBusParam(int32_t busId, int index) {
    CAudioBusManager* m = Manager();
    CAudioBus* bus = m ? m->FindBus(busId) : nullptr;
    if (!bus) return 0.0;
    if (index == 0) return bus->GetBypass() ? 1.0 : 0.0;
    if (index == 1) return double(bus->GetGain());
    return 0.0;
}

void Audio_SetBusParam(int32_t busId, int index, double value) {
    CAudioBusManager* m = Manager();
    CAudioBus* bus = m ? m->FindBus(busId) : nullptr;
    if (!bus) return;
    if (index == 0) bus->SetBypass(value != 0.0);
    else if (index == 1) bus->SetGain(float(value));
}
