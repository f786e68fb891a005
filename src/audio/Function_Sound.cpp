// The "Sound.." family: the audio builtins (listener, emitters, playing,
// sound properties, audio groups, buffer sounds and queues, recording, sync
// groups, streams, buses and effects, and the old music names).
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include <vector>

#include "audio/Audio_Engine.h"
#include "audio/Audio_Interface.h"
#include "audio/Function_Sound.h"
#include "audio/effects/Audio_BusStruct.h"
#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/ScriptArray.h"
#include "game/Kestrelon.h"
#include "game/Run_Functions.h"

// Connects script function names to the audio facade in two halves: a table of names with argument
// counts, and a table of the functions that carry them out. A handler reads its arguments through
// the Arg_ accessors, calls one AudioInterface function and stores the answer in the result value.
// Handlers keep no state of their own; what lasts between calls lives behind the facade. A new
// builtin needs an entry in both tables under exactly the same name, and a handler that accepts a
// varying number of arguments has to check argc itself.
void Sound_RegisterBuiltins() {
    // Rows with -1 promise no count, so their handlers test argc before they touch args. Two rows
    // say 0 although their handlers look for a first argument: audio_get_listener_info and
    // audio_free_play_queue both work with or without it.
    static const BuiltinRow kRows[] = {
        // Listener.
        {"audio_listener_position", 3}, {"audio_listener_velocity", 3}, {"audio_listener_orientation", 6},
        {"audio_listener_set_position", 4}, {"audio_listener_set_velocity", 4},
        {"audio_listener_set_orientation", 7}, {"audio_listener_get_data", 1}, {"audio_get_listener_mask", 0},
        {"audio_set_listener_mask", 1}, {"audio_get_listener_info", 0}, {"audio_get_listener_count", 0},
        {"audio_master_gain", 1}, {"audio_set_master_gain", 2}, {"audio_get_master_gain", 1},
        // Emitters.
        {"audio_emitter_create", 0}, {"audio_emitter_free", 1}, {"audio_emitter_exists", 1},
        {"audio_emitter_get_x", 1}, {"audio_emitter_get_y", 1}, {"audio_emitter_get_z", 1},
        {"audio_emitter_position", 4}, {"audio_emitter_get_vx", 1}, {"audio_emitter_get_vy", 1},
        {"audio_emitter_get_vz", 1}, {"audio_emitter_velocity", 4}, {"audio_emitter_falloff", 4},
        {"audio_emitter_get_gain", 1}, {"audio_emitter_gain", 2}, {"audio_emitter_get_pitch", 1},
        {"audio_emitter_pitch", 2}, {"audio_emitter_get_listener_mask", 1},
        {"audio_emitter_set_listener_mask", 2}, {"audio_emitter_get_bus", 1}, {"audio_emitter_bus", 2},
        // Playing and voices.
        {"audio_play_sound", -1}, {"audio_play_sound_on", -1}, {"audio_play_sound_at", -1},
        {"audio_play_sound_ext", 1}, {"audio_stop_sound", 1}, {"audio_pause_sound", 1},
        {"audio_resume_sound", 1}, {"audio_stop_all", 0}, {"audio_pause_all", 0}, {"audio_resume_all", 0},
        {"audio_is_playing", 1}, {"audio_is_paused", 1}, {"audio_exists", 1}, {"audio_sound_is_playable", 1},
        {"audio_get_type", 1}, {"audio_channel_num", 1}, {"audio_falloff_set_model", 1}, {"audio_system", 0},
        {"audio_system_is_available", 0}, {"audio_system_is_initialised", 0},
        // Sound and voice properties.
        {"audio_sound_gain", 3}, {"audio_sound_pitch", 2}, {"audio_sound_length", 1},
        {"audio_sound_get_gain", 1}, {"audio_sound_get_pitch", 1}, {"audio_get_name", 1},
        {"audio_sound_set_track_position", 2}, {"audio_sound_get_track_position", 1}, {"audio_sound_loop", 2},
        {"audio_sound_get_loop", 1}, {"audio_sound_loop_start", 2}, {"audio_sound_get_loop_start", 1},
        {"audio_sound_loop_end", 2}, {"audio_sound_get_loop_end", 1}, {"audio_sound_get_listener_mask", 1},
        {"audio_sound_set_listener_mask", 2},
        // Audio groups.
        {"audio_group_load", 1}, {"audio_group_unload", 1}, {"audio_group_is_loaded", 1},
        {"audio_group_load_progress", 1}, {"audio_group_name", 1}, {"audio_group_stop_all", 1},
        {"audio_group_set_gain", 3}, {"audio_group_get_gain", 1}, {"audio_group_get_assets", 1},
        {"audio_sound_get_audio_group", 1},
        // Buffer sounds, play queues, recording.
        {"audio_create_buffer_sound", 6}, {"audio_free_buffer_sound", 1}, {"audio_create_play_queue", 3},
        {"audio_free_play_queue", 0}, {"audio_queue_sound", 4}, {"audio_start_recording", 1},
        {"audio_stop_recording", 1}, {"audio_get_recorder_count", 0}, {"audio_get_recorder_info", 1},
        // Sync groups.
        {"audio_create_sync_group", 1}, {"audio_destroy_sync_group", 1}, {"audio_play_in_sync_group", 4},
        {"audio_start_sync_group", 1}, {"audio_stop_sync_group", 1}, {"audio_pause_sync_group", 1},
        {"audio_resume_sync_group", 1}, {"audio_sync_group_get_track_pos", 1},
        {"audio_sync_group_is_playing", 1}, {"audio_sync_group_is_paused", 1}, {"audio_sync_group_debug", 1},
        // Streams, buses, effects, debug, decibels.
        {"audio_create_stream", 1}, {"audio_destroy_stream", 1}, {"audio_bus_create", 0},
        {"audio_effect_create", -1}, {"audio_bus_get_emitters", 1}, {"audio_bus_clear_emitters", 1},
        {"audio_debug", 1}, {"lin_to_db", 1}, {"db_to_lin", 1},
        // Old music names.
        {"audio_play_music", 2}, {"audio_stop_music", 0}, {"audio_pause_music", 0}, {"audio_resume_music", 0},
        {"audio_music_is_playing", 0}, {"audio_music_gain", 2},
    };
    Builtin_RegisterRows(kRows);
}

// ---- handlers ----

namespace {

using Args = RValue*;
// Gives every handler the same signature, which the table at the end of the file relies on. The
// two instance parameters have no name because no handler here uses them. A handler that does not
// write result leaves it as the caller passed it in.
#define H(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
// Marks argc as deliberately unread in handlers whose row fixes the count. Leave it out of a
// handler that tests argc.
#define UNUSED_ARGC (void)argc

bool SoundValid(int32_t id) {
    // With audio off every id is let through: the facade answers its neutral
    // value instead of the script stopping on a reference error.
    return AudioInterface_IsOff() || AudioInterface_SoundExists(id);
}

// Used where an unknown sound should be caught while the argument is read, before the facade is
// called. audio_play_sound_on and audio_exists do not use it and read their sound without
// SoundValid.
int SoundArg(RValue* args, int i) { return Arg_GetRefValidated(args, i, REFTYPE_SOUND, SoundValid, false, false); }

// Stores a real. Other handlers store int32, bool or a reference instead, and scripts can see the
// kind of a result, so changing the helper a handler uses changes what the script gets.
void SetNumber(RValue& r, double d) { RValue_InitReal(&r, d); }

// An optional gain, offset or pitch of the play builtins: single precision,
// never below 0 (NaN counts as 0); undefined keeps the default.
void OptionalG(RValue* args, int i, double* out) {
    // Leaving *out alone is what lets a script skip one option and still give a later one, so the
    // caller must have put the default there beforehand.
    if (args[i].Kind() == VALUE_UNDEFINED) return;
    // The comparison below is false for NaN as well as for negative numbers, so one test covers
    // both: -0.5 gives 0 and 0.25 stays 0.25. The detour through float also rounds, so 0.1 is
    // stored as about 0.10000000149.
    const float f = float(Arg_GetReal(args, i));
    *out = f > 0 ? f : 0.0f;
}

// Reads gain, offset, pitch and listener mask from four places in a row, beginning at first, which
// equals the number of required arguments. With first 3 and argc 5, args[3] is the gain and
// args[4] the offset, while pitch and mask keep their defaults. The parameters must have been
// initialised before this call.
void ReadOptionalPlayArgs(RValue* args, int argc, int first, AudioPlaySoundParams* p) {
    if (argc > first) OptionalG(args, first, &p->gain);
    if (argc > first + 1) OptionalG(args, first + 1, &p->offset);
    if (argc > first + 2) OptionalG(args, first + 2, &p->pitch);
    // The mask does not go through OptionalG: a float holds only 24 significant bits, so a mask
    // using more of its 32 bits would be changed.
    if (argc > first + 3 && args[first + 3].Kind() != VALUE_UNDEFINED) p->listenerMask = Arg_GetUInt32(args, first + 3);
}

// Builds a script array in the order of ids; an empty list gives an empty array. asInt32 chooses
// the kind of the elements: group assets are returned as int32, bus emitters as reals. No value is
// lost either way, as a double holds every int32 exactly.
void IntList(RValue& r, const std::vector<int32_t>& ids, bool asInt32) {
    ScriptArray* a = Array_Create();
    for (int32_t id : ids) {
        RValue v;
        if (asInt32) RValue_InitInt32(&v, id);
        else RValue_InitReal(&v, id);
        Array_Append(a, &v);
    }
    RValue_InitArray(&r, a);
}

// A bus argument: a struct of the "AudioBus" class; anything else raises
// the accessor's type error (never a wrong object taken as a bus).
AudioBusStruct* BusArg(RValue* args, int i) {
    // When this gives null the function leaves without raising an error of its own, so the bus
    // type message below is kept for structs of another class.
    ZQObjectBase* o = Arg_GetStruct(args, i);
    if (!o) return nullptr;
    // The kind has to be tested before the cast, because static_cast checks nothing at run time
    // and would treat another struct's memory as a bus.
    if (o->m_objectKind == OBJECT_KIND_AUDIOBUS) return static_cast<AudioBusStruct*>(o);
    // Arguments are counted from 0 in args but from 1 in the message, so a wrong args[1] is
    // reported as argument 2. A struct without a class name is called "struct".
    Error_Raise("%s argument %d incorrect type (%s) expecting a Struct.AudioBus", RFunction_GetName(g_CurrentBuiltin),
                i + 1, o->m_className ? o->m_className : "struct");
    return nullptr;
}

// A struct result; a struct value with no object when there is none.
void SetStruct(RValue& r, ZQObjectBase* o) { RValue_InitObject(&r, o); }

// Listener.
H(F_AudioListenerPosition) { UNUSED_ARGC; (void)result; AudioInterface_SetListenerPosition(0, Arg_GetReal(args, 0), Arg_GetReal(args, 1), Arg_GetReal(args, 2)); }
// The forms without "set" in their name act on listener 0. The "set" forms further down take the
// listener from args[0], which moves each component up by one place.
H(F_AudioListenerVelocity) { UNUSED_ARGC; (void)result; AudioInterface_SetListenerVelocity(0, Arg_GetReal(args, 0), Arg_GetReal(args, 1), Arg_GetReal(args, 2)); }
H(F_AudioListenerOrientation) {
    UNUSED_ARGC; (void)result;
    AudioInterface_SetListenerOrientation(0, Arg_GetReal(args, 0), Arg_GetReal(args, 1), Arg_GetReal(args, 2),
                                          Arg_GetReal(args, 3), Arg_GetReal(args, 4), Arg_GetReal(args, 5));
}
H(F_AudioListenerSetPosition) { UNUSED_ARGC; (void)result; AudioInterface_SetListenerPosition(Arg_GetInt32(args, 0), Arg_GetReal(args, 1), Arg_GetReal(args, 2), Arg_GetReal(args, 3)); }
H(F_AudioListenerSetVelocity) { UNUSED_ARGC; (void)result; AudioInterface_SetListenerVelocity(Arg_GetInt32(args, 0), Arg_GetReal(args, 1), Arg_GetReal(args, 2), Arg_GetReal(args, 3)); }
// Seven arguments: the listener index, then the six orientation components in args[1] to args[6],
// passed on in the same order as the six-argument form does.
H(F_AudioListenerSetOrientation) {
    UNUSED_ARGC; (void)result;
    AudioInterface_SetListenerOrientation(Arg_GetInt32(args, 0), Arg_GetReal(args, 1), Arg_GetReal(args, 2),
                                          Arg_GetReal(args, 3), Arg_GetReal(args, 4), Arg_GetReal(args, 5),
                                          Arg_GetReal(args, 6));
}
H(F_AudioListenerGetData) { UNUSED_ARGC; RValue_InitInt32(&result, AudioInterface_GetListenerData(Arg_GetInt32(args, 0))); }
H(F_AudioGetListenerMask) { UNUSED_ARGC; (void)args; RValue_InitInt32(&result, AudioInterface_GetListenerMask()); }
// Read as unsigned and then cast, so the bits are kept and the top bit can be used: 0xFFFFFFFF is
// passed on as -1. audio_get_listener_mask returns int32, so a mask with the top bit set shows as
// a negative number.
H(F_AudioSetListenerMask) { UNUSED_ARGC; (void)result; AudioInterface_SetListenerMask(int32_t(Arg_GetUInt32(args, 0))); }
// The argument is optional here, and without it listener 0 is described. Testing argc first
// matters, as args[0] does not exist in a call without arguments.
H(F_AudioGetListenerInfo) { SetNumber(result, AudioInterface_GetListenerInfo(argc > 0 ? Arg_GetInt32(args, 0) : 0)); }
H(F_AudioGetListenerCount) { UNUSED_ARGC; (void)args; SetNumber(result, AudioInterface_GetListenerCount()); }
// Sets the gain of listener 0 only; audio_set_master_gain takes the listener as its first
// argument.
H(F_AudioMasterGain) { UNUSED_ARGC; (void)result; AudioInterface_SetMasterGain(0, Arg_GetReal(args, 0)); }
H(F_AudioSetMasterGain) { UNUSED_ARGC; (void)result; AudioInterface_SetMasterGain(Arg_GetInt32(args, 0), Arg_GetReal(args, 1)); }
H(F_AudioGetMasterGain) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetMasterGain(Arg_GetInt32(args, 0))); }

// Emitters.
H(F_AudioEmitterCreate) { UNUSED_ARGC; (void)args; RValue_InitInt32(&result, AudioInterface_CreateEmitter()); }
H(F_AudioEmitterFree) { UNUSED_ARGC; (void)result; AudioInterface_FreeEmitter(Arg_GetInt32(args, 0)); }
H(F_AudioEmitterExists) { UNUSED_ARGC; RValue_InitBool(&result, AudioInterface_EmitterExists(Arg_GetInt32(args, 0))); }
// Shared by the six coordinate getters. The facade deals in whole vectors, so all three components
// are fetched and one is picked; axis must be 0, 1 or 2 for x, y or z.
void EmitterCoord(RValue& result, RValue* args, bool velocity, int axis) {
    double v[3];
    if (velocity) AudioInterface_GetEmitterVelocity(Arg_GetInt32(args, 0), v);
    else AudioInterface_GetEmitterPosition(Arg_GetInt32(args, 0), v);
    SetNumber(result, v[axis]);
}
H(F_AudioEmitterGetX) { UNUSED_ARGC; EmitterCoord(result, args, false, 0); }
H(F_AudioEmitterGetY) { UNUSED_ARGC; EmitterCoord(result, args, false, 1); }
H(F_AudioEmitterGetZ) { UNUSED_ARGC; EmitterCoord(result, args, false, 2); }
H(F_AudioEmitterGetVx) { UNUSED_ARGC; EmitterCoord(result, args, true, 0); }
H(F_AudioEmitterGetVy) { UNUSED_ARGC; EmitterCoord(result, args, true, 1); }
H(F_AudioEmitterGetVz) { UNUSED_ARGC; EmitterCoord(result, args, true, 2); }
H(F_AudioEmitterPosition) { UNUSED_ARGC; (void)result; AudioInterface_SetEmitterPosition(Arg_GetInt32(args, 0), Arg_GetReal(args, 1), Arg_GetReal(args, 2), Arg_GetReal(args, 3)); }
H(F_AudioEmitterVelocity) { UNUSED_ARGC; (void)result; AudioInterface_SetEmitterVelocity(Arg_GetInt32(args, 0), Arg_GetReal(args, 1), Arg_GetReal(args, 2), Arg_GetReal(args, 3)); }
H(F_AudioEmitterFalloff) { UNUSED_ARGC; (void)result; AudioInterface_SetEmitterFalloff(Arg_GetInt32(args, 0), Arg_GetReal(args, 1), Arg_GetReal(args, 2), Arg_GetReal(args, 3)); }
H(F_AudioEmitterGetGain) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetEmitterGain(Arg_GetInt32(args, 0))); }
H(F_AudioEmitterGain) { UNUSED_ARGC; (void)result; AudioInterface_SetEmitterGain(Arg_GetInt32(args, 0), Arg_GetReal(args, 1)); }
H(F_AudioEmitterGetPitch) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetEmitterPitch(Arg_GetInt32(args, 0))); }
H(F_AudioEmitterPitch) { UNUSED_ARGC; (void)result; AudioInterface_SetEmitterPitch(Arg_GetInt32(args, 0), Arg_GetReal(args, 1)); }
H(F_AudioEmitterGetListenerMask) { UNUSED_ARGC; RValue_InitInt32(&result, AudioInterface_GetEmitterListenerMask(Arg_GetInt32(args, 0))); }
H(F_AudioEmitterSetListenerMask) { UNUSED_ARGC; (void)result; AudioInterface_SetEmitterListenerMask(Arg_GetInt32(args, 0), Arg_GetUInt32(args, 1)); }
H(F_AudioEmitterGetBus) { UNUSED_ARGC; SetStruct(result, AudioInterface_GetEmitterBus(Arg_GetInt32(args, 0))); }
H(F_AudioEmitterBus) {
    UNUSED_ARGC;
    // Set before any argument is read, so the result is already undefined if reading an argument
    // fails.
    RValue_InitUndefined(&result);
    const int e = Arg_GetInt32(args, 0);
    // With a null bus the facade is not called, and the emitter keeps the bus it had.
    if (AudioBusStruct* b = BusArg(args, 1)) AudioInterface_SetEmitterBus(e, b);
}

// Playing and voices.
H(F_AudioPlaySound) {
    // The row allows any count, so this test has to come before the first read of args. Three are
    // needed: sound, priority and loop.
    if (argc < 3) return Error_Raise("audio_play_sound requires at least 3 arguments");
    AudioPlaySoundParams p;
    // Has to come before ReadOptionalPlayArgs, which writes only the options the script gave and
    // relies on the defaults for the rest.
    AudioInterface_InitPlaySoundParams(&p);
    // The kind tells the facade which fields count: 0 is a plain sound, 1 a sound at a position
    // and 2 a sound on an emitter. Each play handler fills only the fields of its own kind.
    p.kind = 0;
    p.sound = SoundArg(args, 0);
    p.priority = Arg_GetReal(args, 1);
    p.loop = Arg_GetBool(args, 2);
    ReadOptionalPlayArgs(args, argc, 3, &p);
    SetNumber(result, AudioInterface_PlaySound(p));
}
H(F_AudioPlaySoundOn) {
    if (argc < 4) return Error_Raise("audio_play_sound_on requires at least 4 arguments");
    AudioPlaySoundParams p;
    AudioInterface_InitPlaySoundParams(&p);
    p.kind = 2;
    p.emitter = Arg_GetInt32(args, 0);
    // SoundValid is not used here: no validator is passed, so whatever id the accessor returns
    // goes on to the facade.
    p.sound = Arg_GetRefValidated(args, 1, REFTYPE_SOUND, nullptr, true, false);
    // Loop comes before priority here and in audio_play_sound_at, whereas audio_play_sound takes
    // priority first. Check these indexes when code is copied between the three handlers.
    p.loop = Arg_GetBool(args, 2);
    p.priority = Arg_GetReal(args, 3);
    ReadOptionalPlayArgs(args, argc, 4, &p);
    SetNumber(result, AudioInterface_PlaySound(p));
}
H(F_AudioPlaySoundAt) {
    if (argc < 9) return Error_Raise("audio_play_sound_at requires at least 9 arguments");
    AudioPlaySoundParams p;
    AudioInterface_InitPlaySoundParams(&p);
    p.kind = 1;
    p.sound = SoundArg(args, 0);
    // The position and falloff fields are stored as float, so coordinates are rounded to about
    // seven digits. Whole numbers stay exact up to 16777216.
    p.x = float(Arg_GetReal(args, 1));
    p.y = float(Arg_GetReal(args, 2));
    p.z = float(Arg_GetReal(args, 3));
    p.falloffRef = float(Arg_GetReal(args, 4));
    p.falloffMax = float(Arg_GetReal(args, 5));
    p.falloffFactor = float(Arg_GetReal(args, 6));
    p.loop = Arg_GetBool(args, 7);
    p.priority = Arg_GetReal(args, 8);
    // The nine required arguments end at args[8], so the options are args[9] to args[12], and a
    // full call has 13 arguments.
    ReadOptionalPlayArgs(args, argc, 9, &p);
    SetNumber(result, AudioInterface_PlaySound(p));
}
H(F_AudioPlaySoundExt) {
    UNUSED_ARGC;
    const RValue& v = args[0];
    // Both tests are needed: a value can be of the object kind and still hold no object, as
    // SetStruct makes when there is none. The parser below is therefore handed an existing object.
    if (v.Kind() != VALUE_OBJECT || !v.pObj) return Error_Raise("Error: audio_play_sound_ext -> argument must be a struct");
    AudioPlaySoundParams p;
    // The options come from members of the struct, so there are no argument positions to count.
    // The other play handlers call InitPlaySoundParams first; here the values of members the
    // script left out are up to the parser.
    AudioInterface_ParsePlaySoundParams(&p, v.pObj);
    SetNumber(result, AudioInterface_PlaySound(p));
}
H(F_AudioStopSound) { UNUSED_ARGC; (void)result; AudioInterface_StopSound(Arg_GetInt32(args, 0)); }
H(F_AudioPauseSound) { UNUSED_ARGC; (void)result; AudioInterface_PauseSound(Arg_GetInt32(args, 0)); }
H(F_AudioResumeSound) { UNUSED_ARGC; (void)result; AudioInterface_ResumeSound(Arg_GetInt32(args, 0)); }
H(F_AudioStopAll) { UNUSED_ARGC; (void)args; (void)result; AudioInterface_StopAll(); }
H(F_AudioPauseAll) { UNUSED_ARGC; (void)args; (void)result; AudioInterface_PauseAll(); }
H(F_AudioResumeAll) { UNUSED_ARGC; (void)args; (void)result; AudioInterface_ResumeAll(); }
// Answers with the real 1 or 0, not with a bool, and so do audio_is_paused, audio_exists and
// audio_sound_is_playable. audio_emitter_exists and the sync-group queries return real bools.
H(F_AudioIsPlaying) { UNUSED_ARGC; SetNumber(result, AudioInterface_IsPlaying(Arg_GetInt32(args, 0)) ? 1 : 0); }
H(F_AudioIsPaused) { UNUSED_ARGC; SetNumber(result, AudioInterface_IsPaused(Arg_GetInt32(args, 0)) ? 1 : 0); }
H(F_AudioExists) {
    UNUSED_ARGC;
    // No validator is passed, because a question about existence must be answerable for an id that
    // names nothing; the facade's answer below becomes 0.
    const int id = Arg_GetRefValidated(args, 0, REFTYPE_SOUND, nullptr, true, true);
    SetNumber(result, AudioInterface_SoundExists(id) ? 1 : 0);
}
// Asks the facade the same question as audio_exists, but reads the argument as a plain int32 and
// not as a sound reference.
H(F_AudioSoundIsPlayable) { UNUSED_ARGC; SetNumber(result, AudioInterface_SoundExists(Arg_GetInt32(args, 0)) ? 1 : 0); }
H(F_AudioGetType) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetSoundType(Arg_GetInt32(args, 0))); }
H(F_AudioChannelNum) { UNUSED_ARGC; (void)result; AudioInterface_SetChannelCount(Arg_GetInt32(args, 0)); }
H(F_AudioFalloffSetModel) { UNUSED_ARGC; (void)result; AudioInterface_SetFalloffModel(Arg_GetInt32(args, 0)); }
// A constant that does not depend on the state of audio. audio_system_is_initialised is likewise
// fixed at true, so only audio_system_is_available asks the facade.
H(F_AudioSystem) { UNUSED_ARGC; (void)args; RValue_InitInt32(&result, 1); }
H(F_AudioSystemIsAvailable) { UNUSED_ARGC; (void)args; RValue_InitBool(&result, AudioInterface_IsAvailable()); }
H(F_AudioSystemIsInitialised) { UNUSED_ARGC; (void)args; RValue_InitBool(&result, true); }

// Sound and voice properties.
H(F_AudioSoundGain) { UNUSED_ARGC; (void)result; AudioInterface_SetSoundGain(Arg_GetInt32(args, 0), Arg_GetFloat(args, 1), Arg_GetInt32(args, 2)); }
H(F_AudioSoundPitch) { UNUSED_ARGC; (void)result; AudioInterface_SetSoundPitch(Arg_GetInt32(args, 0), Arg_GetFloat(args, 1)); }
H(F_AudioSoundLength) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetSoundLength(Arg_GetInt32(args, 0))); }
H(F_AudioSoundGetGain) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetSoundGain(Arg_GetInt32(args, 0))); }
H(F_AudioSoundGetPitch) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetSoundPitch(Arg_GetInt32(args, 0))); }
H(F_AudioGetName) { UNUSED_ARGC; RValue_SetString(&result, AudioInterface_GetSoundName(Arg_GetInt32(args, 0))); }
// The position is rounded to float, whose steps are about 0.00024 for values between 2048 and
// 4096. Loop start and loop end are passed on as double and keep their full precision.
H(F_AudioSoundSetTrackPosition) { UNUSED_ARGC; (void)result; AudioInterface_SetTrackPosition(Arg_GetInt32(args, 0), Arg_GetFloat(args, 1)); }
H(F_AudioSoundGetTrackPosition) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetTrackPosition(Arg_GetInt32(args, 0))); }
H(F_AudioSoundLoop) { UNUSED_ARGC; (void)result; AudioInterface_SetSoundLoop(Arg_GetInt32(args, 0), Arg_GetBool(args, 1)); }
H(F_AudioSoundGetLoop) { UNUSED_ARGC; RValue_InitBool(&result, AudioInterface_GetSoundLoop(Arg_GetInt32(args, 0))); }
H(F_AudioSoundLoopStart) { UNUSED_ARGC; (void)result; AudioInterface_SetLoopStart(Arg_GetInt32(args, 0), Arg_GetReal(args, 1)); }
H(F_AudioSoundGetLoopStart) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetLoopStart(Arg_GetInt32(args, 0))); }
H(F_AudioSoundLoopEnd) { UNUSED_ARGC; (void)result; AudioInterface_SetLoopEnd(Arg_GetInt32(args, 0), Arg_GetReal(args, 1)); }
H(F_AudioSoundGetLoopEnd) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetLoopEnd(Arg_GetInt32(args, 0))); }
H(F_AudioSoundGetListenerMask) { UNUSED_ARGC; RValue_InitInt32(&result, AudioInterface_GetSoundListenerMask(Arg_GetInt32(args, 0))); }
H(F_AudioSoundSetListenerMask) { UNUSED_ARGC; (void)result; AudioInterface_SetSoundListenerMask(Arg_GetInt32(args, 0), Arg_GetUInt32(args, 1)); }

// Audio groups.
H(F_AudioGroupLoad) { UNUSED_ARGC; RValue_InitBool(&result, AudioInterface_LoadGroup(Arg_GetInt32(args, 0))); }
H(F_AudioGroupUnload) { UNUSED_ARGC; RValue_InitBool(&result, AudioInterface_UnloadGroup(Arg_GetInt32(args, 0))); }
H(F_AudioGroupIsLoaded) { UNUSED_ARGC; RValue_InitBool(&result, AudioInterface_IsGroupLoaded(Arg_GetInt32(args, 0))); }
H(F_AudioGroupLoadProgress) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetGroupProgress(Arg_GetInt32(args, 0))); }
H(F_AudioGroupName) { UNUSED_ARGC; RValue_SetString(&result, AudioInterface_GetGroupName(Arg_GetInt32(args, 0))); }
H(F_AudioGroupStopAll) { UNUSED_ARGC; (void)result; AudioInterface_StopGroup(Arg_GetInt32(args, 0)); }
H(F_AudioGroupSetGain) { UNUSED_ARGC; (void)result; AudioInterface_SetGroupGain(Arg_GetInt32(args, 0), Arg_GetFloat(args, 1), Arg_GetInt32(args, 2)); }
H(F_AudioGroupGetGain) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetGroupGain(Arg_GetInt32(args, 0))); }
H(F_AudioGroupGetAssets) {
    UNUSED_ARGC;
    // Starts empty, so when the facade adds nothing the script receives an empty array it can
    // still loop over.
    std::vector<int32_t> ids;
    AudioInterface_GetGroupAssets(Arg_GetInt32(args, 0), &ids);
    IntList(result, ids, true);
}
H(F_AudioSoundGetAudioGroup) { UNUSED_ARGC; RValue_InitInt32(&result, AudioInterface_GetSoundGroup(Arg_GetInt32(args, 0))); }

// Buffer sounds, queues, recording.
H(F_AudioCreateBufferSound) {
    UNUSED_ARGC;
    const int id = AudioInterface_CreateBufferSound(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2),
                                                    Arg_GetInt32(args, 3), Arg_GetInt32(args, 4), Arg_GetInt32(args, 5));
    // The id is returned as a sound reference, the type SoundArg asks for, so scripts can hand it
    // straight to the play builtins. It is wrapped whatever its value is, a failed creation
    // included.
    RValue_InitRef(&result, REFTYPE_SOUND, id);
}
H(F_AudioFreeBufferSound) { UNUSED_ARGC; RValue_InitBool(&result, AudioInterface_FreeBufferSound(Arg_GetInt32(args, 0))); }
// The last argument is always true and cannot be chosen from a script; the three script arguments
// are passed through in order.
H(F_AudioCreatePlayQueue) { UNUSED_ARGC; RValue_InitInt32(&result, AudioInterface_CreatePlayQueue(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), true)); }
// The row lists no arguments, so a call may arrive without any. The && then stops before args[0]
// is read, nothing is freed and the result is false.
H(F_AudioFreePlayQueue) { RValue_InitBool(&result, argc > 0 && AudioInterface_FreePlayQueue(Arg_GetInt32(args, 0))); }
H(F_AudioQueueSound) { UNUSED_ARGC; RValue_InitInt32(&result, AudioInterface_QueueSound(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1), Arg_GetInt32(args, 2), Arg_GetInt32(args, 3))); }
H(F_AudioStartRecording) { UNUSED_ARGC; RValue_InitInt32(&result, AudioInterface_StartRecording(Arg_GetInt32(args, 0))); }
H(F_AudioStopRecording) { UNUSED_ARGC; RValue_InitInt32(&result, AudioInterface_StopRecording(Arg_GetInt32(args, 0))); }
// In wallpaper mode scripts are told there are no recorders, and the facade is not asked at all.
H(F_AudioGetRecorderCount) { UNUSED_ARGC; (void)args; RValue_InitInt32(&result, g_RunnerOptions.wallpaper ? 0 : AudioInterface_GetRecorderCount()); }
// The facade's number is wrapped as a map reference, so the script reads the recorder's details
// with the ds_map functions.
H(F_AudioGetRecorderInfo) { UNUSED_ARGC; RValue_InitRef(&result, REFTYPE_DS_MAP, AudioInterface_GetRecorderInfo(Arg_GetInt32(args, 0))); }

// Sync groups.
H(F_AudioCreateSyncGroup) { UNUSED_ARGC; RValue_InitInt32(&result, AudioInterface_CreateSyncGroup(Arg_GetInt32(args, 0) > 0)); }
H(F_AudioDestroySyncGroup) { UNUSED_ARGC; (void)result; AudioInterface_DestroySyncGroup(Arg_GetInt32(args, 0)); }
// The row asks for four arguments but only the first two are read. The group gets its own
// statement so that it is converted before the sound; as two arguments of one call, their order
// would be up to the compiler.
H(F_AudioPlayInSyncGroup) { UNUSED_ARGC; const int g = Arg_GetInt32(args, 0); RValue_InitInt32(&result, AudioInterface_PlayInSyncGroup(g, SoundArg(args, 1))); }
H(F_AudioStartSyncGroup) { UNUSED_ARGC; (void)result; AudioInterface_StartSyncGroup(Arg_GetInt32(args, 0)); }
H(F_AudioStopSyncGroup) { UNUSED_ARGC; (void)result; AudioInterface_StopSyncGroup(Arg_GetInt32(args, 0)); }
H(F_AudioPauseSyncGroup) { UNUSED_ARGC; (void)result; AudioInterface_PauseSyncGroup(Arg_GetInt32(args, 0)); }
H(F_AudioResumeSyncGroup) { UNUSED_ARGC; (void)result; AudioInterface_ResumeSyncGroup(Arg_GetInt32(args, 0)); }
H(F_AudioSyncGroupGetTrackPos) { UNUSED_ARGC; SetNumber(result, AudioInterface_GetSyncGroupTrackPos(Arg_GetInt32(args, 0))); }
H(F_AudioSyncGroupIsPlaying) { UNUSED_ARGC; RValue_InitBool(&result, AudioInterface_SyncGroupIsPlaying(Arg_GetInt32(args, 0))); }
H(F_AudioSyncGroupIsPaused) { UNUSED_ARGC; RValue_InitBool(&result, AudioInterface_SyncGroupIsPaused(Arg_GetInt32(args, 0))); }
H(F_AudioSyncGroupDebug) {
    UNUSED_ARGC;
    AudioInterface_SetSyncDebug(Arg_GetInt32(args, 0));
    result.kind = VALUE_REAL;  // the kind changes; the value is left as it was
}

// Streams, buses, effects, debug, decibels.
H(F_AudioCreateStream) { UNUSED_ARGC; RValue_InitRef(&result, REFTYPE_SOUND, AudioInterface_CreateStream(Arg_GetString(args, 0))); }
H(F_AudioDestroyStream) { UNUSED_ARGC; RValue_InitInt32(&result, AudioInterface_DestroyStream(Arg_GetInt32(args, 0))); }
H(F_AudioBusCreate) { UNUSED_ARGC; (void)args; SetStruct(result, AudioInterface_CreateBus()); }
H(F_AudioEffectCreate) {
    if (argc < 1) return Error_Raise("audio_effect_create requires at least 1 argument");
    const int32_t kind = Arg_GetInt32(args, 0);
    // Stays null when the script gives no options, and is passed on that way.
    ZQObjectBase* options = nullptr;
    if (argc > 1) {
        options = Arg_GetStruct(args, 1);
        // A second argument was given but is no struct, so no effect is made and the result is
        // left untouched. An explicit undefined also comes this way, because only argc decides
        // whether options were given.
        if (!options) return;
    }
    SetStruct(result, AudioInterface_CreateEffect(kind, options));
}
H(F_AudioBusGetEmitters) {
    UNUSED_ARGC;
    std::vector<int32_t> ids;
    // With a wrong argument ids stays empty, and the script still gets an array as its result.
    if (AudioBusStruct* b = BusArg(args, 0)) AudioInterface_GetBusEmitters(b, &ids);
    IntList(result, ids, false);
}
H(F_AudioBusClearEmitters) {
    UNUSED_ARGC;
    // As in audio_emitter_bus, the result is made undefined first and holds even when the bus
    // argument is refused.
    RValue_InitUndefined(&result);
    if (AudioBusStruct* b = BusArg(args, 0)) AudioInterface_ClearBusEmitters(b);
}
H(F_AudioDebug) { UNUSED_ARGC; (void)result; AudioInterface_SetDebug(Arg_GetBool(args, 0)); }
H(F_LinToDb) { UNUSED_ARGC; SetNumber(result, AudioInterface_LinearToDb(Arg_GetReal(args, 0))); }
H(F_DbToLin) { UNUSED_ARGC; SetNumber(result, AudioInterface_DbToLinear(Arg_GetReal(args, 0))); }

// Old music names: only a console line each.
void Deprecated(const char* name) { g_pConsole->Output("%s :: deprecated function\n", name); }
H(F_AudioPlayMusic) { UNUSED_ARGC; (void)args; (void)result; Deprecated("audio_play_music"); }
H(F_AudioStopMusic) { UNUSED_ARGC; (void)args; (void)result; Deprecated("audio_stop_music"); }
H(F_AudioPauseMusic) { UNUSED_ARGC; (void)args; (void)result; Deprecated("audio_pause_music"); }
H(F_AudioResumeMusic) { UNUSED_ARGC; (void)args; (void)result; Deprecated("audio_resume_music"); }
// The one old music name that asks a question, so it also sets a result: false, whatever is
// playing.
H(F_AudioMusicIsPlaying) { UNUSED_ARGC; (void)args; Deprecated("audio_music_is_playing"); RValue_InitBool(&result, false); }
H(F_AudioMusicGain) { UNUSED_ARGC; (void)args; (void)result; Deprecated("audio_music_gain"); }

#undef H
#undef UNUSED_ARGC

// The handlers are local to this file and reach the rest of the program only through this table.
// Matching goes by the text of the name, so the order of the entries is free, but a misspelled
// name would leave its row without a function, and the compiler cannot notice that.
const BuiltinImpl kFunctionSoundImpls[] = {
    {"audio_listener_position", F_AudioListenerPosition},
    {"audio_listener_velocity", F_AudioListenerVelocity},
    {"audio_listener_orientation", F_AudioListenerOrientation},
    {"audio_listener_set_position", F_AudioListenerSetPosition},
    {"audio_listener_set_velocity", F_AudioListenerSetVelocity},
    {"audio_listener_set_orientation", F_AudioListenerSetOrientation},
    {"audio_listener_get_data", F_AudioListenerGetData},
    {"audio_get_listener_mask", F_AudioGetListenerMask},
    {"audio_set_listener_mask", F_AudioSetListenerMask},
    {"audio_get_listener_info", F_AudioGetListenerInfo},
    {"audio_get_listener_count", F_AudioGetListenerCount},
    {"audio_master_gain", F_AudioMasterGain},
    {"audio_set_master_gain", F_AudioSetMasterGain},
    {"audio_get_master_gain", F_AudioGetMasterGain},
    {"audio_emitter_create", F_AudioEmitterCreate},
    {"audio_emitter_free", F_AudioEmitterFree},
    {"audio_emitter_exists", F_AudioEmitterExists},
    {"audio_emitter_get_x", F_AudioEmitterGetX},
    {"audio_emitter_get_y", F_AudioEmitterGetY},
    {"audio_emitter_get_z", F_AudioEmitterGetZ},
    {"audio_emitter_position", F_AudioEmitterPosition},
    {"audio_emitter_get_vx", F_AudioEmitterGetVx},
    {"audio_emitter_get_vy", F_AudioEmitterGetVy},
    {"audio_emitter_get_vz", F_AudioEmitterGetVz},
    {"audio_emitter_velocity", F_AudioEmitterVelocity},
    {"audio_emitter_falloff", F_AudioEmitterFalloff},
    {"audio_emitter_get_gain", F_AudioEmitterGetGain},
    {"audio_emitter_gain", F_AudioEmitterGain},
    {"audio_emitter_get_pitch", F_AudioEmitterGetPitch},
    {"audio_emitter_pitch", F_AudioEmitterPitch},
    {"audio_emitter_get_listener_mask", F_AudioEmitterGetListenerMask},
    {"audio_emitter_set_listener_mask", F_AudioEmitterSetListenerMask},
    {"audio_emitter_get_bus", F_AudioEmitterGetBus},
    {"audio_emitter_bus", F_AudioEmitterBus},
    {"audio_play_sound", F_AudioPlaySound},
    {"audio_play_sound_on", F_AudioPlaySoundOn},
    {"audio_play_sound_at", F_AudioPlaySoundAt},
    {"audio_play_sound_ext", F_AudioPlaySoundExt},
    {"audio_stop_sound", F_AudioStopSound},
    {"audio_pause_sound", F_AudioPauseSound},
    {"audio_resume_sound", F_AudioResumeSound},
    {"audio_stop_all", F_AudioStopAll},
    {"audio_pause_all", F_AudioPauseAll},
    {"audio_resume_all", F_AudioResumeAll},
    {"audio_is_playing", F_AudioIsPlaying},
    {"audio_is_paused", F_AudioIsPaused},
    {"audio_exists", F_AudioExists},
    {"audio_sound_is_playable", F_AudioSoundIsPlayable},
    {"audio_get_type", F_AudioGetType},
    {"audio_channel_num", F_AudioChannelNum},
    {"audio_falloff_set_model", F_AudioFalloffSetModel},
    {"audio_system", F_AudioSystem},
    {"audio_system_is_available", F_AudioSystemIsAvailable},
    {"audio_system_is_initialised", F_AudioSystemIsInitialised},
    {"audio_sound_gain", F_AudioSoundGain},
    {"audio_sound_pitch", F_AudioSoundPitch},
    {"audio_sound_length", F_AudioSoundLength},
    {"audio_sound_get_gain", F_AudioSoundGetGain},
    {"audio_sound_get_pitch", F_AudioSoundGetPitch},
    {"audio_get_name", F_AudioGetName},
    {"audio_sound_set_track_position", F_AudioSoundSetTrackPosition},
    {"audio_sound_get_track_position", F_AudioSoundGetTrackPosition},
    {"audio_sound_loop", F_AudioSoundLoop},
    {"audio_sound_get_loop", F_AudioSoundGetLoop},
    {"audio_sound_loop_start", F_AudioSoundLoopStart},
    {"audio_sound_get_loop_start", F_AudioSoundGetLoopStart},
    {"audio_sound_loop_end", F_AudioSoundLoopEnd},
    {"audio_sound_get_loop_end", F_AudioSoundGetLoopEnd},
    {"audio_sound_get_listener_mask", F_AudioSoundGetListenerMask},
    {"audio_sound_set_listener_mask", F_AudioSoundSetListenerMask},
    {"audio_group_load", F_AudioGroupLoad},
    {"audio_group_unload", F_AudioGroupUnload},
    {"audio_group_is_loaded", F_AudioGroupIsLoaded},
    {"audio_group_load_progress", F_AudioGroupLoadProgress},
    {"audio_group_name", F_AudioGroupName},
    {"audio_group_stop_all", F_AudioGroupStopAll},
    {"audio_group_set_gain", F_AudioGroupSetGain},
    {"audio_group_get_gain", F_AudioGroupGetGain},
    {"audio_group_get_assets", F_AudioGroupGetAssets},
    {"audio_sound_get_audio_group", F_AudioSoundGetAudioGroup},
    {"audio_create_buffer_sound", F_AudioCreateBufferSound},
    {"audio_free_buffer_sound", F_AudioFreeBufferSound},
    {"audio_create_play_queue", F_AudioCreatePlayQueue},
    {"audio_free_play_queue", F_AudioFreePlayQueue},
    {"audio_queue_sound", F_AudioQueueSound},
    {"audio_start_recording", F_AudioStartRecording},
    {"audio_stop_recording", F_AudioStopRecording},
    {"audio_get_recorder_count", F_AudioGetRecorderCount},
    {"audio_get_recorder_info", F_AudioGetRecorderInfo},
    {"audio_create_sync_group", F_AudioCreateSyncGroup},
    {"audio_destroy_sync_group", F_AudioDestroySyncGroup},
    {"audio_play_in_sync_group", F_AudioPlayInSyncGroup},
    {"audio_start_sync_group", F_AudioStartSyncGroup},
    {"audio_stop_sync_group", F_AudioStopSyncGroup},
    {"audio_pause_sync_group", F_AudioPauseSyncGroup},
    {"audio_resume_sync_group", F_AudioResumeSyncGroup},
    {"audio_sync_group_get_track_pos", F_AudioSyncGroupGetTrackPos},
    {"audio_sync_group_is_playing", F_AudioSyncGroupIsPlaying},
    {"audio_sync_group_is_paused", F_AudioSyncGroupIsPaused},
    {"audio_sync_group_debug", F_AudioSyncGroupDebug},
    {"audio_create_stream", F_AudioCreateStream},
    {"audio_destroy_stream", F_AudioDestroyStream},
    {"audio_bus_create", F_AudioBusCreate},
    {"audio_effect_create", F_AudioEffectCreate},
    {"audio_bus_get_emitters", F_AudioBusGetEmitters},
    {"audio_bus_clear_emitters", F_AudioBusClearEmitters},
    {"audio_debug", F_AudioDebug},
    {"lin_to_db", F_LinToDb},
    {"db_to_lin", F_DbToLin},
    {"audio_play_music", F_AudioPlayMusic},
    {"audio_stop_music", F_AudioStopMusic},
    {"audio_pause_music", F_AudioPauseMusic},
    {"audio_resume_music", F_AudioResumeMusic},
    {"audio_music_is_playing", F_AudioMusicIsPlaying},
    {"audio_music_gain", F_AudioMusicGain},
};

}  // namespace

// Stands outside the unnamed namespace so that other files can call it. It only supplies the
// functions; the argument counts come from Sound_RegisterBuiltins.
void Sound_ProvideBuiltins() { Builtin_Provide(kFunctionSoundImpls); }
