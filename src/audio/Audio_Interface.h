// The audio facade's start-up, per-frame update and shutdown, the SOND,
// AGRP and AUDO chunk readers and the audio-group side-file parser. The run
// loop reaches it only through the hooks Audio_InstallServices puts in place.
#pragma once
#include <cstdint>

// Chunk readers, hooks and the shutdown finaliser; called once by the
// runner's wiring.
void Audio_InstallServices();

void AudioInterface_Init();
void AudioInterface_PrepareSounds();
void AudioInterface_Update();
void AudioInterface_StopAll();
void AudioInterface_Shutdown();

bool AudioInterface_LoadSounds(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool AudioInterface_LoadGroups(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);
bool AudioInterface_LoadAudio(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize);

// Parses a read audiogroup file: false (with the format message, the data
// freed by the caller) when it is not an AUDO container; otherwise attaches
// every entry to the group's sounds. The data must outlive the group.
bool AudioInterface_ParseGroupFile(const char* fileName, int group, const uint8_t* data, uint32_t size);

// Number of ended-voice events the last update posted (for tests).
int AudioInterface_LastEndedCount();
