// Sync groups: several compressed sounds decoded by one worker and mixed in
// software into one 16-bit stream on a source of the group's own, so the
// tracks never drift apart. Group ids are slots of one table.
#pragma once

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
