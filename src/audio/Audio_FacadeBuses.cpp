// The facade's bus and effect operations: each answers its neutral value
// with audio off and otherwise forwards to the engine and the bus structs.
#include "audio/Audio_Emitter.h"
#include "audio/Audio_Interface.h"
#include "audio/effects/Audio_BusEngine.h"
#include "audio/effects/Audio_BusStruct.h"
#include "core/Error_Raise.h"
#include "game/Kestrelon.h"

namespace {
// Guards bus and effect calls on the runner's no-audio option. With audio on, ids and indices pass
// straight through, while functions given a bus struct hand on its id. The emitter lookups also
// turn a failed engine call into a raised error.
bool Off() { return g_RunnerOptions.noAudio; }
}  // namespace

AudioBusStruct* AudioInterface_CreateBus() { return Off() ? nullptr : AudioBus_Create(); }

void AudioInterface_DestroyBus(int32_t busId) {
    if (!Off()) Audio_DestroyBus(busId);
}

double AudioInterface_GetBusParam(int32_t busId, int index) { return Off() ? 0.0 : Audio_GetBusParam(busId, index); }

void AudioInterface_SetBusParam(int32_t busId, int index, double value) {
    if (!Off()) Audio_SetBusParam(busId, index, value);
}

AudioEffectStruct* AudioInterface_CreateEffect(int32_t kind, ZQObjectBase* options) {
    return Off() ? nullptr : AudioEffectStruct_Create(kind, options);
}

AudioBusStruct* AudioInterface_GetEmitterBus(int emitter) {
    if (Off()) return nullptr;
    int32_t id = -1;
    // The engine reports the bus id through the pointer and signals failure with a nonzero result,
    // which is raised here as a missing emitter.
    if (Audio_GetEmitterBus(emitter, &id) != 0) {
        Error_Raise("Audio emitter with index %d does not exist!\n", emitter);
        return nullptr;
    }
    return AudioBus_Find(id);
}

void AudioInterface_SetEmitterBus(int emitter, AudioBusStruct* bus) {
    if (Off() || !bus) return;
    // A nonzero result is not enough to raise: the emitter must also be absent, so a failure on an
    // existing emitter returns quietly.
    if (Audio_SetEmitterBus(emitter, bus->GetId()) != 0 && !Audio_EmitterExists(emitter))
        Error_Raise("Audio emitter with index %d does not exist!\n", emitter);
}

void AudioInterface_GetBusEmitters(AudioBusStruct* bus, std::vector<int32_t>* out) {
    if (!Off() && bus) Audio_GetBusEmitters(bus->GetId(), out);
}

void AudioInterface_ClearBusEmitters(AudioBusStruct* bus) {
    if (!Off() && bus) Audio_ClearBusEmitters(bus->GetId());
}
