// The "AudioBus" struct, the effect structs and their property accessors.
#include "audio/effects/Audio_BusStruct.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "audio/Audio_Bus.h"
#include "audio/Audio_Interface.h"
#include "audio/effects/AudioEffect_Framework.h"
#include "audio/effects/Audio_BusEngine.h"
#include "core/Error_Raise.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "core/ObjectBase.h"
#include "vm/JS_Object.h"
#include "core/ScriptArray.h"
#include "core/ValueText.h"
#include "vm/Variable_BuiltIn.h"

namespace {

constexpr float MAX = kAudioFloatMax;

// Parameter tables in index order; every class starts with "bypass".
#define BYPASS {"bypass", 0, 1, 0, true}
// The columns are name, minimum, maximum, default and whether the value is floored. A row's
// position is the parameter index the engine effect uses, so rows can't be reordered: "time" is
// row 1 of kDelay because DelayEffect reads params[1] as its time.
const AudioEffectParamInfo kBitcrusher[] = {BYPASS, {"gain", 0, MAX, 1, false}, {"factor", 1, 100, 20, true},
                                            {"resolution", 2, 16, 8, true}, {"mix", 0, 1, 0.8f, false}};
const AudioEffectParamInfo kDelay[] = {BYPASS, {"time", 0, 5, 0.2f, false}, {"feedback", 0, 1, 0.5f, false},
                                       {"mix", 0, 1, 0.35f, false}};
const AudioEffectParamInfo kGain[] = {BYPASS, {"gain", 0, MAX, 0.5f, false}};
const AudioEffectParamInfo kHPF2[] = {BYPASS, {"cutoff", 10, 20000, 1500, false}, {"q", 1, 100, 1.5f, false}};
const AudioEffectParamInfo kLPF2[] = {BYPASS, {"cutoff", 10, 20000, 500, false}, {"q", 1, 100, 1.5f, false}};
const AudioEffectParamInfo kReverb1[] = {BYPASS, {"size", 0, 1, 0.7f, false}, {"damp", 0, 1, 0.1f, false},
                                         {"mix", 0, 1, 0.35f, false}};
const AudioEffectParamInfo kTremolo[] = {BYPASS, {"rate", 0, 20, 5, false}, {"intensity", 0, 1, 1, false},
                                         {"offset", 0, 1, 0, false}, {"shape", 0, 4, 0, true}};
// The lowest gain is above zero in the three tables that have a frequency, q and gain: writing 0
// stores 0.000001.
const AudioEffectParamInfo kPeakEQ[] = {BYPASS, {"freq", 10, 20000, 1500, false}, {"q", 1, 100, 1, false},
                                        {"gain", 0.000001f, MAX, 0.01f, false}};
const AudioEffectParamInfo kHiShelf[] = {BYPASS, {"freq", 10, 20000, 5000, false}, {"q", 1, 100, 1, false},
                                         {"gain", 0.000001f, MAX, 0.01f, false}};
const AudioEffectParamInfo kLoShelf[] = {BYPASS, {"freq", 10, 20000, 500, false}, {"q", 1, 100, 1, false},
                                         {"gain", 0.000001f, MAX, 0.01f, false}};
// Bypass is the EQ's only parameter of its own; everything else lives in its eight band structs.
const AudioEffectParamInfo kEQ[] = {BYPASS};
const AudioEffectParamInfo kCompressor[] = {BYPASS,
                                            {"ingain", 0, MAX, 1, false},
                                            {"threshold", 0.001f, 1, 0.125f, false},
                                            {"ratio", 1, MAX, 4, false},
                                            {"attack", 0.001f, 0.1f, 0.05f, false},
                                            {"release", 0.01f, 1, 0.25f, false},
                                            {"outgain", 0, MAX, 1, false}};
#undef BYPASS

struct ClassInfo {
    const char* name;
    const char* prototypeName;
    const AudioEffectParamInfo* params;
};
// Indexed by effect kind, so the rows must stand in the order of the AUDIOFX_ constants. A row out
// of place would give a struct another kind's name, ranges and defaults.
const ClassInfo kClasses[AUDIOFX_KIND_COUNT] = {
    {"BitcrusherEffect", "BitcrusherEffectPrototype", kBitcrusher},
    {"DelayEffect", "DelayEffectPrototype", kDelay},
    {"GainEffect", "GainEffectPrototype", kGain},
    {"HPF2Effect", "HPF2EffectPrototype", kHPF2},
    {"LPF2Effect", "LPF2EffectPrototype", kLPF2},
    {"Reverb1Effect", "Reverb1EffectPrototype", kReverb1},
    {"TremoloEffect", "TremoloEffectPrototype", kTremolo},
    {"PeakEQEffect", "PeakEQEffectPrototype", kPeakEQ},
    {"HiShelfEffect", "HiShelfEffectPrototype", kHiShelf},
    {"LoShelfEffect", "LoShelfEffectPrototype", kLoShelf},
    {"EQEffect", "EQEffectPrototype", kEQ},
    {"CompressorEffect", "CompressorEffectPrototype", kCompressor},
};

ZQObjectBase* s_effectPrototypes[AUDIOFX_KIND_COUNT] = {};
ZQObjectBase* s_busPrototype = nullptr;
AudioBusStruct* s_mainBus = nullptr;
// Extra buses by id; the main bus is not in here. The map holds plain pointers that keep nothing
// alive for the collector, so Unlink has to erase the entry before the struct is deleted, or
// AudioBus_Find would return a dangling pointer.
std::unordered_map<int32_t, AudioBusStruct*> s_buses;

// The kinds whose parameter 1 is a frequency. SetParam bounds that one by the device rate, which
// must not happen to parameter 1 of other kinds, such as the delay's time.
bool IsFilterKind(int kind) {
    return kind == AUDIOFX_HPF2 || kind == AUDIOFX_LPF2 || kind == AUDIOFX_PEAKEQ || kind == AUDIOFX_HISHELF ||
           kind == AUDIOFX_LOSHELF;
}

// Accessors receive the element index (getters in args[0], setters in
// args[1] after the value, with argc 1 either way); none means the whole
// property.
int32_t IndexArg(int32_t argc, RValue** args, int at) {
    if (argc < 1 || !args || !args[at]) return ARRAY_INDEX_WHOLE;
    return int32_t(RValue_ToInt64(args[at]));
}

AudioEffectStruct* EffectSelf(CInstance* self) {
    auto* o = reinterpret_cast<ZQObjectBase*>(self);
    // The object kind is compared before the downcast, because self may be some other object. The
    // accessors then see null and leave the result as it was.
    return o && o->m_objectKind == OBJECT_KIND_AUDIOEFFECT ? static_cast<AudioEffectStruct*>(o) : nullptr;
}

AudioBusStruct* BusSelf(CInstance* self) {
    auto* o = reinterpret_cast<ZQObjectBase*>(self);
    return o && o->m_objectKind == OBJECT_KIND_AUDIOBUS ? static_cast<AudioBusStruct*>(o) : nullptr;
}

void StructOrUndefined(RValue* out, ZQObjectBase* o) {
    if (o) RValue_InitObject(out, o);
    else RValue_InitUndefined(out);
}

// ---- effect accessors ----

void GetType(RValue& result, CInstance* self, CInstance*, int32_t, RValue**) {
    if (AudioEffectStruct* e = EffectSelf(self)) RValue_InitInt32(&result, e->Kind());
}
void GetBypass(RValue& result, CInstance* self, CInstance*, int32_t, RValue**) {
    if (AudioEffectStruct* e = EffectSelf(self)) RValue_InitBool(&result, e->Param(0) != 0.0);
}
void SetBypass(RValue&, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    AudioEffectStruct* e = EffectSelf(self);
    if (!e || argc < 1) return;
    const bool b = RValue_ToBool(args[0]);
    e->SetParam(0, b ? 1.0f : 0.0f);
}
// Accessors are plain function pointers with no place for extra data, so the parameter index is
// built into the function and each index gets its own instance. The count is checked because kinds
// differ in size: a gain effect has two parameters, so GetParam<3> on it does nothing.
template <int I>
void GetParam(RValue& result, CInstance* self, CInstance*, int32_t, RValue**) {
    AudioEffectStruct* e = EffectSelf(self);
    if (e && I < e->ParamCount()) RValue_InitReal(&result, e->Param(I));
}
template <int I>
void SetParamAcc(RValue&, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    AudioEffectStruct* e = EffectSelf(self);
    if (!e || argc < 1 || I >= e->ParamCount()) return;
    const double v = RValue_ToReal(args[0]);
    // SetParam may change the value, so a script can read back something else than it wrote: 7
    // written to a delay's time reads back as 5.
    e->SetParam(I, float(v));
}
template <int B>
void GetBand(RValue& result, CInstance* self, CInstance*, int32_t, RValue**) {
    AudioEffectStruct* e = EffectSelf(self);
    // The kind test is what justifies the downcast: AudioEffectStruct_Create makes an
    // EQEffectStruct for AUDIOFX_EQ and a plain struct for the other kinds.
    if (e && e->Kind() == AUDIOFX_EQ) StructOrUndefined(&result, static_cast<EQEffectStruct*>(e)->Band(B));
}

// Row i serves parameter i + 1. The names are null because one index has a different name in each
// class; Setup fills them in from the class table. Six rows cover the compressor, the longest
// table; a kind with more parameters needs more rows here and a larger array in Setup.
const NativeAccessorRow kParamRows[] = {
    {nullptr, GetParam<1>, SetParamAcc<1>}, {nullptr, GetParam<2>, SetParamAcc<2>},
    {nullptr, GetParam<3>, SetParamAcc<3>}, {nullptr, GetParam<4>, SetParamAcc<4>},
    {nullptr, GetParam<5>, SetParamAcc<5>}, {nullptr, GetParam<6>, SetParamAcc<6>},
};
// The position is the band index, shared with the GetBand rows, kBandKinds and kPlain; all of them
// must change together.
const char* const kBandNames[8] = {"locut", "loshelf", "eq1", "eq2", "eq3", "eq4", "hishelf", "hicut"};
// The bands have no setter: a script changes the parameters of a band struct but can't put another
// struct in its place through these rows.
const NativeAccessorRow kEQRows[] = {
    {"type", GetType, nullptr},       {"bypass", GetBypass, SetBypass}, {"locut", GetBand<0>, nullptr},
    {"loshelf", GetBand<1>, nullptr}, {"eq1", GetBand<2>, nullptr},     {"eq2", GetBand<3>, nullptr},
    {"eq3", GetBand<4>, nullptr},     {"eq4", GetBand<5>, nullptr},     {"hishelf", GetBand<6>, nullptr},
    {"hicut", GetBand<7>, nullptr},
};

// ---- bus accessors ----

void GetBusBypass(RValue& result, CInstance* self, CInstance*, int32_t, RValue**) {
    // Bypass (index 0) and gain (index 1) are not kept in the struct, unlike the parameters of an
    // effect: each read and write goes through to the engine by bus id.
    if (AudioBusStruct* b = BusSelf(self)) RValue_InitBool(&result, AudioInterface_GetBusParam(b->GetId(), 0) != 0.0);
}
void SetBusBypass(RValue&, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    AudioBusStruct* b = BusSelf(self);
    if (!b || argc < 1) return;
    AudioInterface_SetBusParam(b->GetId(), 0, RValue_ToBool(args[0]) ? 1.0 : 0.0);
}
void GetBusGain(RValue& result, CInstance* self, CInstance*, int32_t, RValue**) {
    if (AudioBusStruct* b = BusSelf(self)) RValue_InitReal(&result, AudioInterface_GetBusParam(b->GetId(), 1));
}
void SetBusGain(RValue&, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    AudioBusStruct* b = BusSelf(self);
    if (!b || argc < 1) return;
    AudioInterface_SetBusParam(b->GetId(), 1, RValue_ToReal(args[0]));
}
void GetBusEffects(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    AudioBusStruct* b = BusSelf(self);
    if (!b) return;
    const int32_t i = IndexArg(argc, args, 0);
    // Reading the whole property builds a new array of eight elements, with undefined for empty
    // slots. It is a snapshot: changing that array does not change the bus.
    if (i == ARRAY_INDEX_WHOLE) {
        ScriptArray* a = Array_Create();
        for (int k = 0; k < 8; k++) {
            RValue v;
            StructOrUndefined(&v, b->Slot(k));
            Array_Append(a, &v);
        }
        RValue_InitArray(&result, a);
        return;
    }
    // Only an index past the end raises an error, so 8 does. A negative index other than
    // ARRAY_INDEX_WHOLE reads as undefined, and on a write SetSlot ignores it.
    if (i > 7) {
        Error_Raise("Invalid index %d for array of size %d.", i, 8);
        return;
    }
    StructOrUndefined(&result, i >= 0 ? b->Slot(i) : nullptr);
}
void SetBusEffects(RValue&, CInstance* self, CInstance*, int32_t argc, RValue** args) {
    AudioBusStruct* b = BusSelf(self);
    if (!b || argc < 1) return;
    const int32_t i = IndexArg(argc, args, 1);
    if (i == ARRAY_INDEX_WHOLE) {
        // Each slot change has to pass through SetSlot, which replaces the engine effect as well,
        // so the array can't be assigned as a whole.
        Error_Raise("Cannot overwrite Struct.AudioBus.effects - access elements by index.");
        return;
    }
    if (i > 7) {
        Error_Raise("Invalid index %d for array of size %d.", i, 8);
        return;
    }
    const RValue* v = args[0];
    if (v->Kind() == VALUE_UNDEFINED) {
        b->SetSlot(i, nullptr);
        return;
    }
    // The kind is checked before the downcast; a null object or a struct of another kind falls
    // through to the error below and leaves the slot alone.
    if (v->Kind() == VALUE_OBJECT && v->pObj && v->pObj->m_objectKind == OBJECT_KIND_AUDIOEFFECT) {
        b->SetSlot(i, static_cast<AudioEffectStruct*>(v->pObj));
        return;
    }
    Error_Raise("Elements in AudioBus.effects must be either of type Struct.AudioEffect or undefined.");
}

const NativeAccessorRow kBusRows[] = {
    {"bypass", GetBusBypass, SetBusBypass},
    {"gain", GetBusGain, SetBusGain},
    {"effects", GetBusEffects, SetBusEffects},
};

}  // namespace

// ---- AudioBusStruct ----

AudioBusStruct::AudioBusStruct(int32_t busId) : ZQObjectBase(3, VALUE_UNSET), m_busId(busId) {
    Object_Register(this, OBJECT_KIND_AUDIOBUS);
    JS_SetupNativeClass(this, &s_busPrototype, "AudioBus", "AudioBusPrototype", kBusRows,
                        int(sizeof kBusRows / sizeof kBusRows[0]));
}

AudioBusStruct::~AudioBusStruct() = default;

bool AudioBusStruct::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    // These pointers are known only to this class. Without marking them here, an effect that a
    // script dropped after placing it in a slot would be collected while the bus still uses it.
    for (AudioEffectStruct* e : m_effects)
        if (e) GC_MarkObject(e, false);
    return true;
}

void AudioBusStruct::Unlink() {
    // Both DetachWeakRefs and Release come here, and the flag lets only the first call act. The
    // main bus loses its struct but its engine bus is left standing.
    if (!m_linked) return;
    m_linked = false;
    AudioBus_Unregister(m_busId);
    if (this != s_mainBus) AudioInterface_DestroyBus(m_busId);
}

// The collector unlinks on the main thread before a deferred release.
void AudioBusStruct::DetachWeakRefs() {
    ZQObjectBase::DetachWeakRefs();
    Unlink();
}

void AudioBusStruct::Release(bool keepSmallMap) {
    Unlink();
    ReleaseValues(keepSmallMap, nullptr);
    delete this;
}

void AudioBusStruct::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    // Unlink is not called here, because DetachWeakRefs has already run it and this may be running
    // off the main thread.
    ReleaseValues(keepSmallMap, defer);
    delete this;
}

void AudioBusStruct::SetSlot(int32_t i, AudioEffectStruct* e) {
    if (i < 0 || i > 7) return;
    // The engine slot is emptied before its effect is destroyed. One struct may sit in several
    // slots with a separate engine effect for each, so only the id taken from this slot is given
    // up: with ids 7 and 9 in slots 0 and 1, clearing slot 0 destroys 7 while 9 keeps receiving
    // parameters.
    const int32_t old = Audio_ClearBusEffect(m_busId, i);
    if (old != -1 && m_effects[i]) m_effects[i]->DestroyEngineEffect(old);
    m_effects[i] = e;
    if (!e) return;
    // Tells the collector about the new reference, in case this bus was already marked in the
    // current cycle.
    GC_WriteBarrier(this, e);
    // A new engine effect is made on every placement, even when the same struct is written to its
    // own slot again, so its sound state starts afresh.
    const int32_t id = e->CreateEngineEffect();
    Audio_SetBusEffect(m_busId, i, id);
}

namespace {
bool s_mainWanted = false;

// The struct is made on first use, so a game that never touches buses
// registers none of their property names.
ZQObjectBase* MakeMain() {
    // Gives null until AudioBus_CreateMain has been called, and again after
    // AudioBus_ForgetStructs.
    if (s_mainBus || !s_mainWanted) return s_mainBus;
    CAudioBusManager* m = g_AudioBusManager.load();
    s_mainBus = new AudioBusStruct(m ? m->MainBus()->GetId() : 0);
    // The struct must outlive the moments when no script refers to it, and s_mainBus alone means
    // nothing to the collector, so it is made a root.
    GC_AddRoot(s_mainBus);
    g_AudioBusMain = s_mainBus;
    return s_mainBus;
}
}  // namespace

void AudioBus_CreateMain() {
    s_mainWanted = true;
    g_AudioBusMainMaker = MakeMain;
}

AudioBusStruct* AudioBus_Create() {
    const int32_t id = Audio_CreateBus();
    if (id < 0) return nullptr;
    auto* b = new AudioBusStruct(id);
    s_buses[id] = b;
    return b;
}

AudioBusStruct* AudioBus_Find(int32_t busId) {
    // The main bus is compared separately because it is not in s_buses. This lookup may itself
    // create the main struct.
    if (AudioBusStruct* main = AudioBus_GetMain(); main && main->GetId() == busId) return main;
    auto it = s_buses.find(busId);
    return it == s_buses.end() ? nullptr : it->second;
}

AudioBusStruct* AudioBus_GetMain() { return static_cast<AudioBusStruct*>(MakeMain()); }

void AudioBus_ForgetStructs() {
    // The root is removed while the pointer is still known. Clearing s_mainWanted then keeps
    // MakeMain from building a new struct, and clearing the map forgets the extra buses without
    // destroying them.
    if (s_mainBus) GC_RemoveRoot(s_mainBus);
    s_mainBus = nullptr;
    s_mainWanted = false;
    g_AudioBusMain = nullptr;
    g_AudioBusMainMaker = nullptr;
    s_buses.clear();
}

void AudioBus_Unregister(int32_t busId) { s_buses.erase(busId); }

// ---- AudioEffectStruct ----

AudioEffectStruct::AudioEffectStruct(int32_t kind, NoSetup) : ZQObjectBase(0, VALUE_UNSET), m_kind(kind) {
    Object_Register(this, OBJECT_KIND_AUDIOEFFECT);
    // Setup and ReadOptions take their loop bounds from this size, so it has to be set before
    // either runs.
    m_params.resize(size_t(AudioEffect_ParamCount(kind)), 0.0);
}

AudioEffectStruct::AudioEffectStruct(int32_t kind, ZQObjectBase* options) : AudioEffectStruct(kind, NoSetup{}) {
    Setup();
    ReadOptions(options);
}

void AudioEffectStruct::Setup() {
    const ClassInfo& c = kClasses[m_kind];
    if (m_kind == AUDIOFX_EQ) {
        JS_SetupNativeClass(this, &s_effectPrototypes[m_kind], c.name, c.prototypeName, kEQRows,
                            int(sizeof kEQRows / sizeof kEQRows[0]));
        return;
    }
    // Room for "type", "bypass" and up to six named parameters. Since n counts bypass, 1 + n rows
    // are used: a delay has n = 4 and fills five rows, the last being "mix" at rows[4] with the
    // accessors of parameter 3.
    NativeAccessorRow rows[2 + 6];
    rows[0] = {"type", GetType, nullptr};
    rows[1] = {"bypass", GetBypass, SetBypass};
    const int n = int(m_params.size());
    for (int i = 1; i < n; i++) rows[1 + i] = {c.params[i].name, kParamRows[i - 1].getter, kParamRows[i - 1].setter};
    JS_SetupNativeClass(this, &s_effectPrototypes[m_kind], c.name, c.prototypeName, rows, 1 + n);
}

// Each parameter from the option of its name (along the prototype chain),
// converted to a real and then to float; else the class default.
void AudioEffectStruct::ReadOptions(ZQObjectBase* options) {
    const AudioEffectParamInfo* info = GetParamInfo();
    for (int i = 0; i < int(m_params.size()); i++) {
        float v = info[i].defaultValue;
        if (options && JS_HasProperty(options, info[i].name)) {
            RValue r;
            RValue_InitUndefined(&r);
            JS_GetProperty(options, &r, info[i].name);
            v = float(RValue_ToReal(&r));
            RValue_Release(&r);
        }
        // Defaults take the same path as options, so they are bounded too: without a device, a
        // default cutoff of 1500 is stored as 10. No engine effect exists yet, so nothing is
        // forwarded.
        SetParam(i, v);
    }
}

AudioEffectStruct::~AudioEffectStruct() = default;

void AudioEffectStruct::DestroyAllEngineEffects() {
    for (int32_t id : m_engineIds) Audio_DestroyEffect(id);
    // Emptying the list makes a second call harmless, as when Release follows DetachWeakRefs.
    m_engineIds.clear();
}

void AudioEffectStruct::DetachWeakRefs() {
    ZQObjectBase::DetachWeakRefs();
    DestroyAllEngineEffects();
}

void AudioEffectStruct::Release(bool keepSmallMap) {
    DestroyAllEngineEffects();
    ReleaseValues(keepSmallMap, nullptr);
    delete this;
}

void AudioEffectStruct::ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) {
    ReleaseValues(keepSmallMap, defer);
    delete this;
}

const AudioEffectParamInfo* AudioEffectStruct::GetParamInfo() const { return kClasses[m_kind].params; }

void AudioEffectStruct::SetParam(int index, float value) {
    if (index < 0 || index >= int(m_params.size())) return;
    const AudioEffectParamInfo& info = GetParamInfo()[index];
    float v;
    if (index == 1 && IsFilterKind(m_kind)) {
        // The cutoff follows the device: at most half its rate.
        const int32_t r = Audio_GetDeviceSampleRate();
        // At a rate of 48000 the table's limit of 20000 holds; at 22050 the limit is 11025, so a
        // cutoff of 15000 is stored as 11025.
        v = AudioFx_Clamp(value, 10.0f, std::fmin(20000.0f, 0.5f * float(r)));
        // With a rate of 0 the upper limit falls below the lower one, and a NaN fits no range;
        // both end up as 10.
        if (v < 10.0f || !(value == value)) v = 10.0f;
    } else {
        v = AudioFx_Clamp(value, info.min, info.max);
    }
    double d = double(v);
    // Flooring comes after clamping and can't leave the range, since the integer parameters have
    // whole minimums: a resolution of 8.9 becomes 8.
    if (info.isInteger) d = std::floor(d);
    m_params[size_t(index)] = d;
    // The stored value is sent, not the one passed in, so the struct and all engine effects made
    // from it agree.
    for (int32_t id : m_engineIds) Audio_SetEffectParam(id, index, d);
}

int32_t AudioEffectStruct::CreateEngineEffect() {
    const int32_t id = Audio_CreateEffect(m_kind, m_params.data());
    // The id is remembered so that later parameter writes reach this engine effect and
    // DestroyEngineEffect accepts it; that method ignores ids that are not in the list.
    m_engineIds.push_back(id);
    return id;
}

void AudioEffectStruct::DestroyEngineEffect(int32_t id) {
    auto it = std::find(m_engineIds.begin(), m_engineIds.end(), id);
    if (it == m_engineIds.end()) return;
    Audio_DestroyEffect(id);
    m_engineIds.erase(it);
}

// ---- EQEffectStruct ----

EQEffectStruct::EQEffectStruct(ZQObjectBase* options) : AudioEffectStruct(AUDIOFX_EQ, NoSetup{}) {
    Setup();
    ReadOptions(options);
    // The outer bands are cut filters: "locut" is a high-pass and "hicut" a low-pass.
    static const int kBandKinds[8] = {AUDIOFX_HPF2,   AUDIOFX_LOSHELF, AUDIOFX_PEAKEQ,  AUDIOFX_PEAKEQ,
                                      AUDIOFX_PEAKEQ, AUDIOFX_PEAKEQ,  AUDIOFX_HISHELF, AUDIOFX_LPF2};
    ZQObjectBase* bandOptions[8] = {};
    if (options)
        for (int b = 0; b < 8; b++) {
            RValue r;
            RValue_InitUndefined(&r);
            JS_GetOwnPropertyFromChain(options, &r, kBandNames[b]);
            // Only a struct counts as options for a band. An instance or any other value is
            // treated as if the band had not been given.
            if (r.Kind() == VALUE_OBJECT && r.pObj && !IsInstanceObject(r.pObj)) bandOptions[b] = r.pObj;
        }
    for (int b = 0; b < 8; b++) m_bands[b] = new AudioEffectStruct(kBandKinds[b], bandOptions[b]);
    // Two cases of missing band options are told apart. With no options at all, the bands take the
    // gains in kPlain; with an options struct that lacks a band, that band takes the same
    // frequency but 0 dB. So "eq1" sits at 500 with -24 dB in the first case and at 500 with 0 dB
    // in the second.
    const bool plain = options == nullptr;
    auto db = [](double d) { return float(AudioInterface_DbToLinear(d)); };
    struct Setting {
        float freq;
        float gainDb;
    };
    const Setting kPlain[8] = {{10, 0}, {200, 12}, {500, -24}, {1000, 0}, {2000, 0}, {3000, 0}, {5000, 18}, {20000, 0}};
    for (int b = 0; b < 8; b++) {
        if (bandOptions[b]) continue;
        AudioEffectStruct* band = m_bands[b];
        const float gainDb = plain ? kPlain[b].gainDb : 0.0f;
        // The cut filters have no gain, and their index 2 is q. They are opened to the ends of the
        // range, 10 and 20000 (or half the device rate), so the first and last rows of kPlain are
        // not read. For the other bands index 3 is the gain, and q keeps its default.
        if (b == 0 || b == 7) {
            band->SetParam(1, b == 0 ? 10.0f : kLPF2[1].max);
            band->SetParam(2, 1.0f);
        } else {
            band->SetParam(1, kPlain[b].freq);
            band->SetParam(3, db(gainDb));
        }
    }
    for (AudioEffectStruct* band : m_bands) GC_WriteBarrier(this, band);
}

bool EQEffectStruct::Mark(uint32_t* bitmap, uint32_t bitCount) {
    if (!ZQObjectBase::Mark(bitmap, bitCount)) return false;
    // The bands are referred to from m_bands, so they stay alive as long as the EQ does only
    // because they are marked here.
    for (AudioEffectStruct* b : m_bands)
        if (b) GC_MarkObject(b, false);
    return true;
}

int32_t EQEffectStruct::CreateEngineEffect() {
    const int32_t id = AudioEffectStruct::CreateEngineEffect();
    // One placement of an EQ makes nine engine effects: the EQ and one for each band. Each band
    // struct records its own id, which is how a later write to a band's parameter reaches the
    // sound.
    for (int b = 0; b < 8; b++) Audio_SetEffectSubEffect(id, b, m_bands[b]->CreateEngineEffect());
    return id;
}

AudioEffectStruct* AudioEffectStruct_Create(int32_t kind, ZQObjectBase* options) {
    // The kind indexes kClasses and the prototype table without a further check, so it is bounded
    // here.
    if (kind < 0 || kind >= AUDIOFX_KIND_COUNT) return nullptr;
    if (kind == AUDIOFX_EQ) return new EQEffectStruct(options);
    return new AudioEffectStruct(kind, options);
}
