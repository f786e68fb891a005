// Sync groups: several compressed sounds decoded by one worker and mixed in
// software into one 16-bit stream on a source of the group's own, so the
// tracks never drift apart. Group ids are slots of one table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

int Audio_CreateSyncGroup(bool loop);
void Audio_DestroySyncGroup(int id);
// The track number, or -1 with the reason printed.
int Audio_PlayInSyncGroup(int id, int sound);
void Audio_StartSyncGroup(int id);
void Audio_StopSyncGroup(int id);
void Audio_PauseSyncGroup(int id);
void Audio_ResumeSyncGroup(int id);
bool Audio_SyncGroupIsPlaying(int id);
bool Audio_SyncGroupIsPaused(int id);
// Seconds, -1 when unknown.
double Audio_GetSyncGroupTrackPos(int id);
void Audio_SetSyncGroupDebug(int id);
// True while a sync group holds a track of a sound of the audio group (its
// data must stay).
bool Audio_SyncGroupsUseAudioGroup(int group);
// Per tick: prints worker errors and destroys groups whose track failed.
void Audio_UpdateSyncGroups();
void Audio_FreeSyncGroups();

// What the sync-group page of the debug overlay shows of the group chosen
// with Audio_SetSyncGroupDebug.
struct AudioSyncTrackInfo {
    int number = 0;
    std::string file;       // the asset's file name, "NULL" without one
    int64_t length = 0;     // frames while the group's source is playing, paused or stopped, else 0
    int channels = 1;
    int rate = 44100;
    int64_t startLength = 0;  // frames, as taken when the group started
    bool muted = false;       // the sound's gain is exactly 0
};
struct AudioSyncDebugInfo {
    int groups = 0;    // sync-group slots
    int index = 0;
    int state = 0;     // of the group's source: 0 initial, 1 playing, 2 paused, 3 stopped
    int64_t position = 0;  // frames
    int queued = 0;
    int failures = 0;
    float fraction = 0;  // play fraction within the playing 16384-byte buffer
    std::vector<AudioSyncTrackInfo> tracks;
};
// 0 with everything filled; 1 (only `groups` filled) when the chosen index
// names no group.
int Audio_GetSyncGroupDebugInfo(AudioSyncDebugInfo* out);
int Audio_GetSyncGroupDebugTrackCount();
