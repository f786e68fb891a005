// Emitters (points in the world that voices play on), the one listener and
// the falloff model. Main thread only; moving an emitter between buses takes
// the bus lock through the bus manager.
#pragma once
#include <cstdint>
#include <vector>

struct CAudioVoice;
class CAudioBus;

class CAudioEmitter {
public:
    float x = 0, y = 0, z = 0;
    float vx = 0, vy = 0, vz = 0;
    bool alive = false;
    float falloffRef = 100.0f, falloffMax = 100000.0f, falloffFactor = 1.0f;
    float gain = 1.0f, pitch = 1.0f;
    int32_t listenerMask = 1;
    std::vector<CAudioVoice*> voices;  // an empty slot is null and is reused
    CAudioBus* bus = nullptr;

    void Reset();
    void AddVoice(CAudioVoice* v);
    void RemoveVoice(CAudioVoice* v);
};

struct AudioListenerData {
    float x, y, z, vx, vy, vz, atX, atY, atZ, upX, upY, upZ;
};

// Emitters: -1 fails quietly, an index past the table warns; 0 success, 1 failure.
int Audio_CreateEmitter();
// The live emitter at index, or null (with the warning for an index past the table).
CAudioEmitter* Audio_GetEmitter(int index);
int Audio_FreeEmitter(int index);
bool Audio_EmitterExists(int index);
int Audio_SetEmitterPosition(int index, float x, float y, float z);
int Audio_GetEmitterPosition(int index, float out[3]);
int Audio_SetEmitterVelocity(int index, float x, float y, float z);
int Audio_GetEmitterVelocity(int index, float out[3]);
int Audio_SetEmitterFalloff(int index, float ref, float max, float factor);
int Audio_SetEmitterGain(int index, float gain);
int Audio_GetEmitterGain(int index, float* out);
int Audio_SetEmitterPitch(int index, float pitch);
int Audio_GetEmitterPitch(int index, float* out);
int Audio_SetEmitterListenerMask(int index, int32_t mask);
int Audio_GetEmitterListenerMask(int index, int32_t* out);
int Audio_SetEmitterBus(int index, int32_t busId);
int Audio_GetEmitterBus(int index, int32_t* out);
int Audio_CountEmitters(int* highest, int* slots);
int Audio_GetBusEmitterCount(int32_t busId);
void Audio_GetBusEmitters(int32_t busId, std::vector<int32_t>* out);
void Audio_ClearBusEmitters(int32_t busId);
// Tick step: voices on alive emitters follow them; ended ones are released.
void Audio_UpdateEmitters();
// Shutdown: every emitter is deleted.
void Audio_FreeEmitters();

// Listener (only index 0; another index answers 1 and changes nothing).
void Audio_ResetListener();
int Audio_SetListenerPosition(int index, float x, float y, float z);
int Audio_SetListenerVelocity(int index, float x, float y, float z);
int Audio_SetListenerOrientation(int index, float ax, float ay, float az, float ux, float uy, float uz);
int Audio_GetListenerData(int index, AudioListenerData* out);
int Audio_SetMasterGain(int index, float gain);
float Audio_GetMasterGain(int index);
int32_t Audio_GetListenerMask();
void Audio_SetListenerMask(int32_t mask);
int Audio_GetListenerCount();
// Sends position, velocity and orientation to the API (every tick).
void Audio_ApplyListener();

// Falloff model index 0..8 (others are stored but unknown).
void Audio_SetFalloffModel(int index);
// The API value of the stored index, -1 (with the message) when unknown.
int Audio_GetFalloffModel();
