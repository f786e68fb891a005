// The sound engine's bus and effect operations (main thread): buses made and
// destroyed in the bus manager, effects made by the factory and kept in its
// registry, slot changes under the bus lock, parameters forwarded to the
// engine effects without a lock.
#pragma once
#include <cstdint>

// A new bus; -1 when the engine is not running.
int32_t Audio_CreateBus();
// Destroys an extra bus (its emitters return to the main bus); the main bus
// and unknown ids are left alone.
void Audio_DestroyBus(int32_t busId);
// Installs the registered effect in the bus slot (nothing for an unknown bus,
// slot or effect).
void Audio_SetBusEffect(int32_t busId, int slot, int32_t effectId);
// Empties the slot; the id of the effect that was there, or -1.
int32_t Audio_ClearBusEffect(int32_t busId, int slot);
// A new registered effect of the kind from its parameters (the kind's count
// of them); -1 when the engine is not running or the kind is unknown.
int32_t Audio_CreateEffect(int kind, const double* params);
void Audio_DestroyEffect(int32_t effectId);
void Audio_SetEffectParam(int32_t effectId, int index, double value);
void Audio_SetEffectSubEffect(int32_t eqId, int band, int32_t effectId);
// The output device's rate (0 without a device).
int32_t Audio_GetDeviceSampleRate();
// Bus bypass (0) and gain (1); 0 for an unknown bus.
double Audio_GetBusParam(int32_t busId, int index);
void Audio_SetBusParam(int32_t busId, int index, double value);
