// Emitters, the listener and the falloff model of the sound engine.
#include "audio/Audio_Emitter.h"

#include <algorithm>

#include "audio/AL_Api.h"
#include "audio/Audio_Bus.h"
#include "audio/Audio_EngineState.h"
#include "core/Console.h"

using namespace audio_engine;

namespace {

// Keeps the game's emitters in a table whose index is the number callers use, along with the
// single listener and the chosen falloff model. Setters store a value on the emitter, and gain,
// pitch, falloff and listener mask also go straight to the sources of its live voices. Position
// and velocity wait for Audio_UpdateEmitters in the engine's tick, which also lets go of voices
// that have ended. A freed emitter stays in the table as a dead object for Audio_CreateEmitter to
// reuse, until Audio_FreeEmitters deletes the lot. Bus changes go through MoveToBus, so the bus's
// list and the emitter's pointer stay in step.
std::vector<CAudioEmitter*> s_emitters;

// The defaults look along +z with +y up. Audio_ApplyListener sends the vectors, while gain goes
// out from Audio_SetMasterGain.
struct Listener {
    float pos[3] = {0, 0, 0};
    float vel[3] = {0, 0, 0};
    float at[3] = {0, 0, 1};
    float up[3] = {0, 1, 0};
    float gain = 1.0f;
} s_listener;

// Holds the index as the caller gave it, even one outside 0..8, so readers check the range before
// using the table.
int s_falloffModel = 0;

// The position in this table is the public model index, so the order must not change: index 2, for
// example, selects AL_INVERSE_DISTANCE_CLAMPED.
constexpr ALenum kFalloffModels[9] = {AL_NONE,
                                      AL_INVERSE_DISTANCE,
                                      AL_INVERSE_DISTANCE_CLAMPED,
                                      AL_LINEAR_DISTANCE,
                                      AL_LINEAR_DISTANCE_CLAMPED,
                                      AL_EXPONENT_DISTANCE,
                                      AL_EXPONENT_DISTANCE_CLAMPED,
                                      ZQAL_INVERSE_DISTANCE_FADED,
                                      ZQAL_EXPONENT_DISTANCE_FADED};

// Null while there is no bus manager; MoveToBus accepts that and leaves the emitter where it is.
CAudioBus* MainBus() {
    CAudioBusManager* m = g_AudioBusManager.load();
    return m ? m->MainBus() : nullptr;
}

// Voices of an emitter that are active, not stopping and have a source.
template <typename F>
void ForLiveVoices(CAudioEmitter* e, F&& f) {
    // The callback runs while the voice list is being walked, so it must not add voices to the
    // emitter.
    for (CAudioVoice* v : e->voices)
        if (v && v->active && v->stopCountdown == 0 && SourceOf(v)) f(v, SourceOf(v));
}

// Takes g_AudioBusLock itself, and a std::mutex can't be locked twice by one thread, so callers
// must not hold it already.
void MoveToBus(CAudioEmitter* e, CAudioBus* bus) {
    // A null bus or the bus it is already on changes nothing, which also avoids a needless lock.
    if (!bus || e->bus == bus) {
        e->bus = bus ? bus : e->bus;
        return;
    }
    std::lock_guard<std::mutex> hold(g_AudioBusLock);
    if (e->bus) e->bus->RemoveEmitter(e);
    bus->AddEmitter(e);
    e->bus = bus;
    // Sources already set up keep their own bus setting, so they are rerouted here or they would
    // go on feeding the old bus.
    for (CAudioVoice* v : e->voices)
        if (v && SourceOf(v)) ZQAL_SourceBus(SourceOf(v), bus);
}

}  // namespace

// Leaves alive and bus to Audio_CreateEmitter. The mask is copied from the current default, so a
// later change of that default doesn't reach this emitter. Clearing the list drops pointers; the
// engine owns the voices.
void CAudioEmitter::Reset() {
    x = y = z = vx = vy = vz = 0;
    falloffRef = 100.0f;
    falloffMax = 100000.0f;
    falloffFactor = 1.0f;
    gain = pitch = 1.0f;
    listenerMask = s_defaultListenerMask;
    voices.clear();
}

// Takes the first slot that is null or whose voice has gone inactive. Audio_PlaySound calls this
// before it marks the new voice active.
void CAudioEmitter::AddVoice(CAudioVoice* v) {
    for (CAudioVoice*& slot : voices)
        if (!slot || !slot->active) {
            slot = v;
            return;
        }
    voices.push_back(v);
}

// Nulls the slot instead of erasing it, so the indexes Audio_UpdateEmitters walks by stay valid.
void CAudioEmitter::RemoveVoice(CAudioVoice* v) {
    for (CAudioVoice*& slot : voices)
        if (slot == v) slot = nullptr;
}

// Hands out the lowest dead index first: with 0 and 2 alive and 1 dead, the result is 1 and the
// table doesn't grow.
int Audio_CreateEmitter() {
    size_t i = 0;
    while (i < s_emitters.size() && s_emitters[i]->alive) i++;
    if (i == s_emitters.size()) s_emitters.push_back(new CAudioEmitter());
    CAudioEmitter* e = s_emitters[i];
    e->Reset();
    e->alive = true;
    MoveToBus(e, MainBus());
    return int(i);
}

CAudioEmitter* Audio_GetEmitter(int index) {
    // -1 stands for no emitter and is refused without a message.
    if (index == -1) return nullptr;
    if (index < 0 || size_t(index) >= s_emitters.size()) {
        g_pConsole->Output("Warning: Invalid audio emitter index (%d)\n", index);
        return nullptr;
    }
    CAudioEmitter* e = s_emitters[size_t(index)];
    // A freed emitter in range gives null without a warning.
    return e->alive ? e : nullptr;
}

// The object outlives this call, so voices still counting down to their stop can keep pointing at
// it until they are released.
int Audio_FreeEmitter(int index) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    // The ids are gathered first and the stops begun afterwards, so stopping doesn't happen inside
    // the walk over the voices.
    std::vector<int> ids;
    ForLiveVoices(e, [&](CAudioVoice* v, ALuint) { ids.push_back(v->voiceId); });
    for (int id : ids) Audio_StopSound(id);
    // Returns it to the main bus so that its former bus no longer lists a dead emitter.
    MoveToBus(e, MainBus());
    e->alive = false;
    return 0;
}

bool Audio_EmitterExists(int index) {
    return index >= 0 && size_t(index) < s_emitters.size() && s_emitters[size_t(index)]->alive;
}

int Audio_SetEmitterPosition(int index, float x, float y, float z) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    // The sources follow at the next Audio_UpdateEmitters.
    e->x = x, e->y = y, e->z = z;
    return 0;
}

int Audio_GetEmitterPosition(int index, float out[3]) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    out[0] = e->x, out[1] = e->y, out[2] = e->z;
    return 0;
}

int Audio_SetEmitterVelocity(int index, float x, float y, float z) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    e->vx = x, e->vy = y, e->vz = z;
    return 0;
}

int Audio_GetEmitterVelocity(int index, float out[3]) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    out[0] = e->vx, out[1] = e->vy, out[2] = e->vz;
    return 0;
}

// Live voices get the new curve at once; sounds started later read the stored values in
// Audio_PlaySound.
int Audio_SetEmitterFalloff(int index, float ref, float max, float factor) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    e->falloffRef = ref, e->falloffMax = max, e->falloffFactor = factor;
    ForLiveVoices(e, [&](CAudioVoice*, ALuint src) {
        alSourcef(src, AL_REFERENCE_DISTANCE, ref);
        alSourcef(src, AL_MAX_DISTANCE, max);
        alSourcef(src, AL_ROLLOFF_FACTOR, factor);
    });
    return 0;
}

int Audio_SetEmitterGain(int index, float gain) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    e->gain = std::max(gain, 0.0f);
    // std::max lets a NaN in its first argument through, and this comparison turns it into 0.
    if (!(e->gain >= 0)) e->gain = 0;
    // The source gets the mix gain, without the voice's own ramp, which reaches the source
    // separately as a fade.
    ForLiveVoices(e, [&](CAudioVoice* v, ALuint src) { alSourcef(src, AL_GAIN, v->GetMixGain()); });
    return 0;
}

int Audio_GetEmitterGain(int index, float* out) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    *out = e->gain;
    return 0;
}

int Audio_SetEmitterPitch(int index, float pitch) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    e->pitch = std::max(pitch, 0.0f);
    // Catches NaN, as for the gain.
    if (!(e->pitch >= 0)) e->pitch = 0;
    ForLiveVoices(e, [&](CAudioVoice* v, ALuint src) { alSourcef(src, AL_PITCH, v->GetFinalPitch()); });
    return 0;
}

int Audio_GetEmitterPitch(int index, float* out) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    *out = e->pitch;
    return 0;
}

int Audio_SetEmitterListenerMask(int index, int32_t mask) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    e->listenerMask = mask;
    ForLiveVoices(e, [&](CAudioVoice* v, ALuint src) {
        // The voice keeps a copy because resuming it sets the play mask from there.
        v->listenerMask = mask;
        ZQAL_SourceMask(src, uint32_t(mask));
    });
    return 0;
}

int Audio_GetEmitterListenerMask(int index, int32_t* out) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    *out = e->listenerMask;
    return 0;
}

int Audio_SetEmitterBus(int index, int32_t busId) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    CAudioBusManager* m = g_AudioBusManager.load();
    CAudioBus* bus = m ? m->FindBus(busId) : nullptr;
    // An unknown bus id fails and leaves the emitter on its present bus.
    if (!bus) return 1;
    MoveToBus(e, bus);
    return 0;
}

int Audio_GetEmitterBus(int index, int32_t* out) {
    CAudioEmitter* e = Audio_GetEmitter(index);
    if (!e) return 1;
    *out = e->bus ? e->bus->GetId() : -1;
    return 0;
}

// With slots alive, dead, alive, dead it returns 2, highest is 2 and slots is 4. With none alive,
// highest is -1.
int Audio_CountEmitters(int* highest, int* slots) {
    int n = 0;
    *highest = -1;
    for (size_t i = 0; i < s_emitters.size(); i++)
        if (s_emitters[i]->alive) {
            n++;
            *highest = int(i);
        }
    *slots = int(s_emitters.size());
    return n;
}

int Audio_GetBusEmitterCount(int32_t busId) {
    CAudioBusManager* m = g_AudioBusManager.load();
    CAudioBus* bus = m ? m->FindBus(busId) : nullptr;
    return bus ? int(bus->Emitters().size()) : 0;
}

void Audio_GetBusEmitters(int32_t busId, std::vector<int32_t>* out) {
    out->clear();
    CAudioBusManager* m = g_AudioBusManager.load();
    CAudioBus* bus = m ? m->FindBus(busId) : nullptr;
    if (!bus) return;
    // Scanning the table yields indexes in rising order.
    for (size_t i = 0; i < s_emitters.size(); i++)
        if (s_emitters[i]->alive && s_emitters[i]->bus == bus) out->push_back(int32_t(i));
}

void Audio_ClearBusEmitters(int32_t busId) {
    CAudioBusManager* m = g_AudioBusManager.load();
    CAudioBus* bus = m ? m->FindBus(busId) : nullptr;
    // The main bus is where cleared emitters go, so clearing it is refused.
    if (!bus || bus == m->MainBus()) return;
    // Walks the table and not the bus's own list, since MoveToBus changes that membership along
    // the way.
    for (CAudioEmitter* e : s_emitters)
        if (e->alive && e->bus == bus) MoveToBus(e, m->MainBus());
}

// Comes after the voice countdowns in Audio_Tick, so voices released there are already out of the
// slots.
void Audio_UpdateEmitters() {
    for (size_t i = 0; i < s_emitters.size(); i++) {
        CAudioEmitter* e = s_emitters[i];
        if (!e->alive) continue;
        const size_t n = e->voices.size();
        for (size_t k = 0; k < n; k++) {
            CAudioVoice* v = e->voices[k];
            if (!v) continue;
            if (VoicePlaying(v)) {
                const ALuint src = SourceOf(v);
                alSource3f(src, AL_POSITION, e->x, e->y, e->z);
                alSource3f(src, AL_VELOCITY, e->vx, e->vy, e->vz);
                if (const ALenum err = alGetError()) g_pConsole->Output("Error updating audio emitter %d\n", err);
            } else {
                // The voice has ended or its sound is gone. Clearing these fields makes it idle
                // again for Audio_AllocVoice, and the null slot can be reused.
                v->active = false;
                v->stopCountdown = 0;
                v->stopRequested = false;
                v->emitter = nullptr;
                e->voices[k] = nullptr;
            }
        }
    }
}

void Audio_FreeEmitters() {
    CAudioBusManager* m = g_AudioBusManager.load();
    {
        // The lock covers just the removal from the buses; the objects are deleted after it is let
        // go.
        std::lock_guard<std::mutex> hold(g_AudioBusLock);
        for (CAudioEmitter* e : s_emitters)
            if (m && e->bus) e->bus->RemoveEmitter(e);
    }
    for (CAudioEmitter* e : s_emitters) delete e;
    s_emitters.clear();
}

// ---- listener ----

void Audio_ResetListener() {
    s_listener = Listener();
    s_falloffModel = 0;
    // Emitters and voices made from here on start with mask 1.
    s_defaultListenerMask = 1;
}

int Audio_SetListenerPosition(int index, float x, float y, float z) {
    if (index != 0) return 1;
    s_listener.pos[0] = x, s_listener.pos[1] = y, s_listener.pos[2] = z;
    return 0;
}

int Audio_SetListenerVelocity(int index, float x, float y, float z) {
    if (index != 0) return 1;
    s_listener.vel[0] = x, s_listener.vel[1] = y, s_listener.vel[2] = z;
    return 0;
}

int Audio_SetListenerOrientation(int index, float ax, float ay, float az, float ux, float uy, float uz) {
    if (index != 0) return 1;
    s_listener.at[0] = ax, s_listener.at[1] = ay, s_listener.at[2] = az;
    s_listener.up[0] = ux, s_listener.up[1] = uy, s_listener.up[2] = uz;
    return 0;
}

int Audio_GetListenerData(int index, AudioListenerData* o) {
    if (index != 0) return 1;
    *o = {s_listener.pos[0], s_listener.pos[1], s_listener.pos[2], s_listener.vel[0], s_listener.vel[1],
          s_listener.vel[2], s_listener.at[0],  s_listener.at[1],  s_listener.at[2],  s_listener.up[0],
          s_listener.up[1],  s_listener.up[2]};
    return 0;
}

int Audio_SetMasterGain(int index, float gain) {
    if (index != 0) return 1;
    // The comparison also fails for NaN, so NaN and negative gains become 0.
    s_listener.gain = gain > 0 ? gain : 0.0f;
    alListenerf(AL_GAIN, s_listener.gain);
    return 0;
}

float Audio_GetMasterGain(int index) { return index == 0 ? s_listener.gain : 0.0f; }
int32_t Audio_GetListenerMask() { return s_defaultListenerMask; }
// Affects emitters and voices created later; existing ones keep their mask.
void Audio_SetListenerMask(int32_t mask) { s_defaultListenerMask = mask; }
int Audio_GetListenerCount() { return 1; }

void Audio_ApplyListener() {
    if (!AL_CurrentContext()) return;
    alListener3f(AL_POSITION, s_listener.pos[0], s_listener.pos[1], s_listener.pos[2]);
    if (const ALenum e = alGetError()) g_pConsole->Output("Error setting listener position %d\n", e);
    alListener3f(AL_VELOCITY, s_listener.vel[0], s_listener.vel[1], s_listener.vel[2]);
    if (const ALenum e = alGetError()) g_pConsole->Output("Error setting listener velocity %d\n", e);
    // AL_ORIENTATION takes six floats, the at vector first and then up.
    const float orient[6] = {s_listener.at[0], s_listener.at[1], s_listener.at[2],
                             s_listener.up[0], s_listener.up[1], s_listener.up[2]};
    alListenerfv(AL_ORIENTATION, orient);
    if (const ALenum e = alGetError()) g_pConsole->Output("Error setting listener orientation %d\n", e);
}

void Audio_SetFalloffModel(int index) {
    // Stored before the check, so an unknown index is kept and Audio_GetFalloffModel reports it,
    // while the API stays on its previous model.
    s_falloffModel = index;
    if (index >= 0 && index <= 8) alDistanceModel(kFalloffModels[index]);
    else g_pConsole->Output("Attempting to set audio falloff to unknown model");
}

// Gives the API constant, not the index; Audio_PlaySound puts it on the sources of positioned
// sounds.
int Audio_GetFalloffModel() {
    if (s_falloffModel >= 0 && s_falloffModel <= 8) return kFalloffModels[s_falloffModel];
    g_pConsole->Output("Audio falloff is an unknown model");
    return -1;
}
