// Sequence instances' run-time resources: the voices and emitters of audio
// keys, pausing and resuming, and the walk that prepares audio keys.
#include "audio/Audio_Interface.h"
#include "sequence/Sequence_Manager.h"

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

// Game instances bound to instance keys are not driven by this runner's
// sequences yet: nothing is bound, so there is nothing to let go.
void CSequenceInstance::ReleaseInstanceControl() {}
void CSequenceInstance::ReleaseInstances() {
    for (auto& e : instanceKeys) e.second.instanceID = -1;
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

void CSequenceInstance::ReleaseParticleSystems() { particleSystems.clear(); }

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
}  // namespace

void CSequenceInstance::PrepareInstanceKeys(CSequenceBaseTrack*, int32_t, int32_t, int32_t) {}

void CSequenceInstance::PrepareAudioKeys(CSequenceBaseTrack* first) {
    WalkKeys(first, 0, [this](CSequenceBaseTrack* t) {
        if (t->type != TRACK_AUDIO) return;
        IKeyframeStore* store = t->GetKeyframeStore();
        if (!store) return;
        for (KeyframeBase* k : store->keys) {
            PathPush pk(k);
            for (auto& c : k->channels) {
                CAudioTrackKey* key = KeyAs<CAudioTrackKey>(c.second);
                if (!key || key->soundIndex == -1) continue;
                PathPush pd(key);
                if (audioKeys.count(g_SequenceTrackPath)) continue;
                const int e = AudioInterface_CreateEmitter();
                if (AudioInterface_EmitterExists(e)) audioKeys[g_SequenceTrackPath] = AudioKeyState{-1, 1, e};
            }
        }
    });
}
