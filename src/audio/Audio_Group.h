// Audio groups: the group table, loading a group's sounds on a worker thread
// with its progress, the load / loaded / unload / unloaded states, the two
// FIFOs the per-frame update reports through (finished loads, file data to
// free) and the group gain.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "audio/Audio_Engine.h"

struct CSoundAsset;

struct CAudioGroup {
    std::atomic<int32_t> state{0};  // 0 unloaded, 1 loading, 2 loaded, 3 unloading
    int32_t index = 0;
    int32_t assetCount = 0;
    int32_t assetListCount = 0;
    std::atomic<int32_t> loadedCount{0};
    std::atomic<int32_t> progress{0};
    bool threadStarted = false;
    std::atomic<bool> loadDone{false};
    void* data = nullptr;  // the group file's block while loading or loaded
    char* name = nullptr;
    std::thread loader;
    std::vector<CSoundAsset*> assets;
    CAudioRamp gainRamp{1.0f};
};

void Audio_AddGroup(const char* name);
int Audio_GroupCount();
const char* Audio_GroupName(int group);  // null for a bad index
// Counts and lists each group's sounds (at the end of game preparation).
void Audio_PrepareGroups();
int Audio_LoadGroup(int index, void* data);
int Audio_UnloadGroup(int index);
bool Audio_IsGroupLoaded(int index);
bool Audio_IsGroupLoading(int index);
double Audio_GetGroupProgress(int index);
void Audio_SetGroupGain(int index, float gain, int timeMs);
float Audio_GetGroupGain(int index);  // 1 when the group does not exist
int Audio_GetGroupAssetCount(int index);
void Audio_GetGroupAssets(int index, std::vector<int32_t>* out);
void Audio_StopGroup(int index);
bool Audio_IsGroupSilent(int index);
int Audio_PopGroupLoadedEvent();      // -1 when empty
void* Audio_PopGroupDataToFree();     // null when empty
// The ramp of a sound's group (null when the group does not exist).
const CAudioRamp* Audio_GroupGainRamp(int index);
// The per-frame step of the tick.
void Audio_UpdateGroups();
// Shutdown: joins loaders, deletes buffers of loaded groups, queues their data.
void Audio_FreeGroups();
// Test seam: the loader thread calls this after each sound with the progress
// it has just published (null: no call), so a test can hold it there.
void Audio_SetGroupLoadStepHook(void (*hook)(int progress));
