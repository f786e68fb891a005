// The audio-group manager. The loader thread only prepares the group's
// sounds (their buffer fields, through the audio API's own lock) and sets
// the atomic progress and done flag; every state change is made by the main
// thread's update, which joins the loader once it has seen it done.
#include "audio/Audio_Group.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

#include "core/Prefault.h"
#include "audio/Audio_Common.h"
#include "audio/Audio_EngineState.h"
#include "audio/Audio_SyncGroup.h"
#include "core/Console.h"

using namespace audio_engine;

namespace {

// Moves audio groups through a cycle of states 0 to 3 and back to 0. A load request starts a
// worker that prepares the group's sounds, and the next update that sees it done makes the group
// loaded and queues its index. An unload request only stops the voices; a later update deletes the
// buffers and queues the file block once nothing plays from it. The group listing must be prepared
// before a load, because a group with no counted sounds is refused.
std::vector<CAudioGroup*> s_groups;
KN_STARTUP_WRITTEN std::deque<int32_t> s_loadedFifo;
std::deque<void*> s_freeFifo;
void (*s_loadStepHook)(int progress) = nullptr;

const char* StateName(int s) {
    static const char* const kNames[] = {"Unloaded", "Loading...", "Loaded", "Unloading..."};
    return s >= 0 && s < 4 ? kNames[s] : "?";
}

void SetState(CAudioGroup* g, int s) {
    g->state.store(s);
    g_pConsole->Output("Audio group %d -> %s\n", g->index, StateName(s));
}

CAudioGroup* Group(int index) {
    return index >= 0 && size_t(index) < s_groups.size() ? s_groups[size_t(index)] : nullptr;
}

void LoadGroupSounds(CAudioGroup* g) {
    const int n = Audio_SoundCount();
    for (int i = 0; i < n; i++) {
        CSoundAsset* s = s_sounds[size_t(i)];
        if (!s || s->groupId != g->index) continue;
        Audio_PrepareSoundData(s, g->index);
        // fetch_add returns the old count, hence the + 1. With 3 sounds the progress steps through
        // 33, 66 and 100.
        const int loaded = g->loadedCount.fetch_add(1) + 1;
        const int progress = g->assetCount > 0 ? loaded * 100 / g->assetCount : 100;
        g->progress.store(progress);
        if (s_loadStepHook) s_loadStepHook(progress);
    }
    // Stored last, so an update that sees it true finds the sounds prepared and has only the
    // thread's exit to wait for.
    g->loadDone.store(true);
}

void DeleteGroupBuffers(CAudioGroup* g) {
    for (CSoundAsset* s : g->assets) {
        if (!s) continue;
        if (s->alBuffer > 0) {
            const ALuint b = ALuint(s->alBuffer);
            if (alIsBuffer(b)) alDeleteBuffers(1, &b);
        }
        // Resets the sound to having no buffer and no data before the callers queue the group's
        // file block for freeing.
        s->alBuffer = -1;
        s->data = nullptr;
        s->oggData = nullptr;
        s->oggSize = 0;
    }
}

}  // namespace

void Audio_SetGroupLoadStepHook(void (*hook)(int progress)) { s_loadStepHook = hook; }

void Audio_AddGroup(const char* name) {
    CAudioGroup* g = new CAudioGroup();
    g->index = int32_t(s_groups.size());
    const char* n = name ? name : "";
    g->name = CopyText(n, std::strlen(n));
    s_groups.push_back(g);
}

int Audio_GroupCount() { return int(s_groups.size()); }

const char* Audio_GroupName(int index) {
    CAudioGroup* g = Group(index);
    return g ? g->name : nullptr;
}

void Audio_PrepareGroups() {
    for (CAudioGroup* g : s_groups) {
        g->assetCount = 0;
        g->assetListCount = 0;
        g->assets.clear();
    }
    // The first pass only counts, so the second can reserve each list at its final size. Sounds
    // whose group id has no table entry are left out of both.
    for (CSoundAsset* s : s_sounds)
        if (s && Group(s->groupId)) Group(s->groupId)->assetCount++;
    for (CSoundAsset* s : s_sounds) {
        CAudioGroup* g = s ? Group(s->groupId) : nullptr;
        if (!g) continue;
        if (g->assets.empty()) g->assets.reserve(size_t(g->assetCount));
        if (g->assetListCount < g->assetCount) {
            g->assets.push_back(s);
            g->assetListCount++;
        }
    }
}

int Audio_LoadGroup(int index, void* data) {
    CAudioGroup* g = Group(index);
    if (!g || g->assetCount <= 0 || g->state.load() != 0) return 0;
    g->data = data;
    SetState(g, 1);
    g->loadedCount.store(0);
    g->progress.store(0);
    // Assigning to a std::thread that is still joinable ends the process, so an earlier loader is
    // joined first.
    if (g->loader.joinable()) g->loader.join();
    // Must be cleared before the worker starts: a true left over from an earlier load would let
    // the update mark this one loaded at once.
    g->loadDone.store(false);
    try {
        g->loader = std::thread([g] {
            pthread_setname_np(pthread_self(), "kn-groupload");
            LoadGroupSounds(g);
        });
        g->threadStarted = true;
    } catch (const std::system_error& e) {
        // If no thread can be created, the sounds are prepared on the calling thread. That also
        // sets loadDone, so the next update finishes the load in the usual way.
        g_pConsole->Output("%s\n", e.what());
        g->threadStarted = false;
        LoadGroupSounds(g);
    }
    return 1;
}

int Audio_UnloadGroup(int index) {
    // Group 0 cannot be unloaded; the loaded query reports it as loaded whatever its state.
    CAudioGroup* g = index > 0 ? Group(index) : nullptr;
    if (!g || g->state.load() != 2) return 0;
    SetState(g, 3);
    Audio_StopGroup(index);
    return 1;
}

bool Audio_IsGroupLoaded(int index) {
    if (index == 0) return true;
    CAudioGroup* g = Group(index);
    return g && g->state.load() == 2;
}

bool Audio_IsGroupLoading(int index) {
    CAudioGroup* g = index > 0 ? Group(index) : nullptr;
    return g && g->state.load() == 1;
}

double Audio_GetGroupProgress(int index) {
    if (index == 0) return 100;
    CAudioGroup* g = Group(index);
    if (!g) return 0;
    const int st = g->state.load();
    if (st == 2) return 100;
    if (st == 1) return g->progress.load();
    return 0;
}

void Audio_SetGroupGain(int index, float gain, int timeMs) {
    CAudioGroup* g = Group(index);
    if (!g) return;
    // Written as a negated test so that NaN becomes 0 along with negative gains.
    if (!(gain > 0)) gain = 0;
    g->gainRamp.Set(float(timeMs > 0 ? timeMs : 0), gain);
}

float Audio_GetGroupGain(int index) {
    CAudioGroup* g = Group(index);
    return g ? g->gainRamp.Get() : 1.0f;
}

const CAudioRamp* Audio_GroupGainRamp(int index) {
    CAudioGroup* g = Group(index);
    return g ? &g->gainRamp : nullptr;
}

int Audio_GetGroupAssetCount(int index) {
    CAudioGroup* g = Group(index);
    return g ? g->assetCount : 0;
}

void Audio_GetGroupAssets(int index, std::vector<int32_t>* out) {
    out->clear();
    for (size_t i = 0; i < s_sounds.size(); i++)
        if (s_sounds[i] && s_sounds[i]->groupId == index) out->push_back(int32_t(i));
}

void Audio_StopGroup(int index) {
    for (CAudioVoice* v : s_voices) {
        // Voices with a stop countdown already running are left to finish it.
        if (!v->active || v->stopCountdown != 0) continue;
        CSoundAsset* s = Audio_GetSound(v->soundId);
        if (s && v->soundId < 100000 && s->groupId == index) v->Stop(false);
    }
}

bool Audio_IsGroupSilent(int index) {
    // Sync-group tracks decode the group's data too: they count as users.
    if (Audio_SyncGroupsUseAudioGroup(index)) return false;
    for (CAudioVoice* v : s_voices) {
        if (!v->active) continue;
        CSoundAsset* s = v->soundId >= 0 && v->soundId < 100000 ? Audio_GetSound(v->soundId) : nullptr;
        if (s && s->groupId == index) return false;
    }
    return true;
}

int Audio_PopGroupLoadedEvent() {
    if (s_loadedFifo.empty()) return -1;
    const int i = s_loadedFifo.front();
    s_loadedFifo.pop_front();
    return i;
}

void* Audio_PopGroupDataToFree() {
    if (s_freeFifo.empty()) return nullptr;
    void* p = s_freeFifo.front();
    s_freeFifo.pop_front();
    return p;
}

void Audio_UpdateGroups() {
    for (size_t i = 1; i < s_groups.size(); i++) {
        CAudioGroup* g = s_groups[i];
        const int st = g->state.load();
        if (st == 1 && g->loadDone.load()) {
            // The state changes before the event is queued, so whoever pops the index already
            // finds the group loaded.
            SetState(g, 2);
            if (g->loader.joinable()) g->loader.join();
            s_loadedFifo.push_back(g->index);
        } else if (st == 3 && Audio_IsGroupSilent(g->index)) {
            DeleteGroupBuffers(g);
            if (g->data) s_freeFifo.push_back(g->data);
            g->data = nullptr;
            SetState(g, 0);
        }
    }
    // Covers group 0 too, which the state loop above skips.
    for (CAudioGroup* g : s_groups) g->gainRamp.Update();
}

void Audio_FreeGroups() {
    for (CAudioGroup* g : s_groups) {
        // A loader still running uses the group, and destroying a joinable std::thread ends the
        // process, so the join comes before the delete.
        if (g->loader.joinable()) g->loader.join();
        if (g->data) {
            DeleteGroupBuffers(g);
            s_freeFifo.push_back(g->data);
            g->data = nullptr;
        }
        Audio_AlignedFree(g->name);
        delete g;
    }
    // s_freeFifo is kept, so the blocks just queued can still be popped after the groups are gone.
    s_groups.clear();
    s_loadedFifo.clear();
}
