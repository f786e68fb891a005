// Script-side audio buses and effects: the "AudioBus" struct (object kind
// 26) standing for one engine bus, with its bypass, gain and eight effect
// slots, and the effect structs (object kind 27) of the twelve classes that
// hold the parameters of one effect kind. Placing an effect struct into a
// bus slot makes a new engine effect from its parameters; a property write
// clamps, stores and forwards to every engine effect made from the struct.
// Main thread only. Engine objects of a struct the collector frees are let
// go when the collector unlinks the struct (on the main thread), never from
// the collector's own thread.
#pragma once
#include <cstdint>
#include <vector>

#include "core/ObjectBase.h"

struct AudioEffectParamInfo {
    const char* name;
    float min;
    float max;
    float defaultValue;
    bool isInteger;
};

class AudioEffectStruct;

class AudioBusStruct : public ZQObjectBase {
public:
    explicit AudioBusStruct(int32_t busId);
    ~AudioBusStruct() override;
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;
    void DetachWeakRefs() override;
    int32_t GetId() const { return m_busId; }
    AudioEffectStruct* Slot(int i) const { return m_effects[i]; }
    // The "effects" element write (i may be negative: ignored).
    void SetSlot(int32_t i, AudioEffectStruct* e);

private:
    // Unregisters the struct and destroys its engine bus (once).
    void Unlink();
    int32_t m_busId;
    bool m_linked = true;
    AudioEffectStruct* m_effects[8] = {};
};

class AudioEffectStruct : public ZQObjectBase {
public:
    AudioEffectStruct(int32_t kind, ZQObjectBase* options);
    ~AudioEffectStruct() override;
    void Release(bool keepSmallMap) override;
    void ReleaseDeferred(bool keepSmallMap, GCDeferral* defer) override;
    void DetachWeakRefs() override;
    virtual int32_t CreateEngineEffect();
    virtual void SetParam(int index, float value);
    const AudioEffectParamInfo* GetParamInfo() const;
    void DestroyEngineEffect(int32_t id);
    int32_t Kind() const { return m_kind; }
    double Param(int i) const { return m_params[size_t(i)]; }
    int ParamCount() const { return int(m_params.size()); }
    const std::vector<int32_t>& EngineIds() const { return m_engineIds; }

protected:
    struct NoSetup {};
    AudioEffectStruct(int32_t kind, NoSetup);
    void Setup();
    void ReadOptions(ZQObjectBase* options);
    void DestroyAllEngineEffects();
    int32_t m_kind;
    std::vector<double> m_params;
    std::vector<int32_t> m_engineIds;
};

class EQEffectStruct : public AudioEffectStruct {
public:
    explicit EQEffectStruct(ZQObjectBase* options);
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    int32_t CreateEngineEffect() override;
    AudioEffectStruct* Band(int b) const { return m_bands[b]; }

private:
    AudioEffectStruct* m_bands[8] = {};
};

// At audio start-up: the main bus struct (a collector root) is there from
// now on, made on its first use.
void AudioBus_CreateMain();
// A new bus and its struct; null when the engine is not running.
AudioBusStruct* AudioBus_Create();
AudioBusStruct* AudioBus_Find(int32_t busId);
AudioBusStruct* AudioBus_GetMain();
void AudioBus_Unregister(int32_t busId);
// Lets go of the main bus struct and the registry (a test whose object
// model is torn down after it).
void AudioBus_ForgetStructs();
// A new effect struct of the kind, or null for a kind outside 0..11.
AudioEffectStruct* AudioEffectStruct_Create(int32_t kind, ZQObjectBase* options);
