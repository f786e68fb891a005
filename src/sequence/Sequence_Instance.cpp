// Sequence instances' run-time resources: the game instances bound to
// instance keys (made, taken back and let go), the voices and emitters of
// audio keys, pausing and resuming, and the walks that prepare both kinds
// of keys.
#include "audio/Audio_Interface.h"
#include "core/GC.h"
#include "instance/Instance.h"
#include "game/Run_Main.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Play.h"

void CSequenceInstance::Pause() {
    if (paused) return;
    paused = true;
    for (auto& e : audioKeys)
        if (e.second.voice != -1 && !AudioInterface_IsPaused(e.second.voice)) AudioInterface_PauseSound(e.second.voice);
    ReleaseInstanceControl();
}

void CSequenceInstance::Resume() {
    if (!paused) return;
    paused = false;
    for (auto& e : audioKeys)
        if (e.second.voice != -1 && AudioInterface_IsPaused(e.second.voice)) AudioInterface_ResumeSound(e.second.voice);
}

namespace {
// The live game instance of a key entry, or null.
CInstance* BoundInstance(const InstanceKeyState& e) {
    if (e.instanceID < 0) return nullptr;
    CInstance* i = InstanceMap_Find(e.instanceID);
    return i && !(i->m_Instflags & (INSTFLAG_DESTROYED | INSTFLAG_DESTROY_PENDING)) ? i : nullptr;
}
void DropOwner(CInstance* i) {
    i->sequenceInstance = nullptr;
    i->owner = nullptr;
    GC_WriteBarrier(i, nullptr);
}
}  // namespace

void Sequence_BindInstance(CInstance* i, CSequenceInstance* owner) {
    i->m_Instflags |= INSTFLAG_SEQUENCE_TRACK | INSTFLAG_IN_SEQUENCE;
    i->sequenceInstance = owner;
    i->owner = owner;
    GC_WriteBarrier(i, owner);
}

// Paused or finished: the instances stay bound to their keys but are no
// longer driven; the next evaluation takes them back.
void CSequenceInstance::ReleaseInstanceControl() {
    for (auto& e : instanceKeys)
        if (CInstance* i = BoundInstance(e.second)) {
            i->m_Instflags &= ~INSTFLAG_IN_SEQUENCE;
            DropOwner(i);
        }
}

void CSequenceInstance::ReleaseInstances() {
    for (auto& e : instanceKeys) {
        if (CInstance* i = BoundInstance(e.second)) {
            i->m_Instflags &= ~(INSTFLAG_IN_SEQUENCE | INSTFLAG_SEQUENCE_TRACK);
            DropOwner(i);
            if (e.second.createdBySequence) Command_Destroy(i);
        }
        e.second.instanceID = -1;
    }
}

void CSequenceInstance::ReleaseAudio() {
    for (auto& e : audioKeys)
        if (AudioInterface_EmitterExists(e.second.emitter)) {
            if (e.second.voice != -1) AudioInterface_StopSound(e.second.voice);
            AudioInterface_FreeEmitter(e.second.emitter);
            e.second.emitter = e.second.voice = -1;
        }
}

void CSequenceInstance::StopAudio() {
    for (auto& e : audioKeys) {
        if (e.second.voice != -1) AudioInterface_StopSound(e.second.voice);
        e.second.voice = -1;
    }
}

void CSequenceInstance::FreeAudio() {
    for (auto& e : audioKeys) {
        if (e.second.voice != -1) AudioInterface_StopSound(e.second.voice);
        if (AudioInterface_EmitterExists(e.second.emitter)) AudioInterface_FreeEmitter(e.second.emitter);
    }
    audioKeys.clear();
}

void (*g_pfnSequenceDestroyParticleSystem)(int32_t system) = nullptr;

void CSequenceInstance::ReleaseParticleSystems() {
    if (g_pfnSequenceDestroyParticleSystem)
        for (const auto& e : particleSystems)
            if (e.second != -1) g_pfnSequenceDestroyParticleSystem(e.second);
    particleSystems.clear();
    particleKeys.clear();
}

namespace {
// Walks tracks and the sequences nested in sequence tracks with the path
// pushed; a sequence already on the way down (a sequence nesting itself)
// is not entered again.
template <class F>
void WalkKeys(CSequenceBaseTrack* first, int depth, F&& visit) {
    for (CSequenceBaseTrack* t = first; t; t = t->next) {
        PathPush pt(t);
        if (t->type == TRACK_SEQUENCE)
            if (IKeyframeStore* store = t->GetKeyframeStore())
                for (KeyframeBase* k : store->keys) {
                    PathPush pk(k);
                    for (auto& c : k->channels) {
                        CSequenceTrackKey* key = KeyAs<CSequenceTrackKey>(c.second);
                        if (!key || key->sequence == -1) continue;
                        PathPush pd(key);
                        CSequence* nested = CSequenceManager::GetSequence(key->sequence);
                        if (!nested || depth >= 32) continue;
                        bool cycle = false;
                        for (const void* p : g_SequenceTrackPath) cycle = cycle || p == nested;
                        if (cycle) continue;
                        PathPush ps(nested);
                        WalkKeys(nested->tracks, depth + 1, visit);
                    }
                }
        visit(t);
        WalkKeys(t->firstChild, depth + 1, visit);
    }
}

// Every key data of class K in the own stores of the tracks of one kind, with
// its path pushed. The walk runs over copies of the keyframe list and the
// channel map: creating an instance runs its Create event, whose script may
// edit the store.
template <class K, class F>
void ForEachKeyOfKind(CSequenceBaseTrack* first, int32_t kind, F&& visit) {
    WalkKeys(first, 0, [&](CSequenceBaseTrack* t) {
        if (t->type != kind) return;
        IKeyframeStore* store = t->GetKeyframeStore();
        if (!store) return;
        const std::vector<KeyframeBase*> keys = store->keys;
        for (KeyframeBase* k : keys) {
            PathPush pk(k);
            const auto channels = k->channels;
            for (auto& c : channels) {
                K* key = KeyAs<K>(c.second);
                if (!key) continue;
                PathPush pd(key);
                visit(key);
            }
        }
    });
}
}  // namespace

// Values below 10000 name objects, others instance ids. A key matching the
// filter (-3: every key) is overridden: the instance the sequence made for
// it goes and the override takes its place; every other key gets an
// instance of its object when it has none.
void CSequenceInstance::PrepareInstanceKeys(CSequenceBaseTrack* first, int32_t objectFilter, int32_t override,
                                            int32_t layerID) {
    constexpr int32_t kFirstInstanceId = 10000;
    // The sequence instance is no game instance, so it is made the owner
    // here rather than through the creation's owner argument.
    auto create = [&](int32_t object) -> int32_t {
        CInstance* i = layerID == -1 ? Command_CreateInstanceDepth(object, 0, nullptr, nullptr, 0, 0)
                                     : Command_CreateInstanceLayer(object, layerID, nullptr, nullptr, 0, 0);
        if (!i) return -1;
        i->m_Instflags |= INSTFLAG_OWNED;
        Sequence_BindInstance(i, this);
        GC_WriteBarrier(this, i);
        return i->i_id;
    };
    ForEachKeyOfKind<CInstanceTrackKey>(first, TRACK_INSTANCE, [&](CInstanceTrackKey* key) {
        if (key->objectIndex == -1) return;
        auto it = instanceKeys.find(g_SequenceTrackPath);
        if (objectFilter == -3 || objectFilter == key->objectIndex) {
            if (it != instanceKeys.end()) {
                CInstance* made = it->second.createdBySequence ? BoundInstance(it->second) : nullptr;
                instanceKeys.erase(it);
                if (made) Command_Destroy(made);
            }
            const bool object = override < kFirstInstanceId;
            instanceKeys[g_SequenceTrackPath] = InstanceKeyState{key, object ? override : -1, object ? -1 : override, object};
        } else if (it == instanceKeys.end()) {
            const TrackPath path = g_SequenceTrackPath;  // the creation runs scripts
            const int32_t id = create(key->objectIndex);
            if (id >= 0) instanceKeys[path] = InstanceKeyState{key, -1, id, true};
        } else if (it->second.objectOverride != -1 && it->second.instanceID == -1) {
            const TrackPath path = g_SequenceTrackPath;
            const int32_t id = create(it->second.objectOverride);
            auto again = instanceKeys.find(path);
            if (again != instanceKeys.end()) again->second.instanceID = id;
        }
    });
}

void CSequenceInstance::PrepareAudioKeys(CSequenceBaseTrack* first) {
    ForEachKeyOfKind<CAudioTrackKey>(first, TRACK_AUDIO, [this](CAudioTrackKey* key) {
        if (key->soundIndex == -1 || audioKeys.count(g_SequenceTrackPath)) return;
        const int e = AudioInterface_CreateEmitter();
        if (AudioInterface_EmitterExists(e)) audioKeys[g_SequenceTrackPath] = AudioKeyState{-1, 1, e};
    });
}
