// Whole-file access to the game's two file places, the save area (written)
// and the bundle (read only), as used by the core's file-backed services
// (ini files, streams, the high-score table).
//
// The host installs its own file layer with SaveArea_SetHooks at start-up.
// Until then (and in tools and tests) names resolve under two plain folders,
// set with SaveArea_SetFolders (both empty by default: names used as given).
#pragma once

struct SaveAreaHooks {
    bool (*saveFileExists)(const char* name);
    bool (*bundleFileExists)(const char* name);
    // A memory-manager block of size + 1 bytes ending in 0, or null.
    char* (*readSaveFile)(const char* name, int* size);
    char* (*readBundleFile)(const char* name, int* size);
    // Writes the whole block, creating folders; false when it cannot open.
    bool (*writeSaveFile)(const char* name, const void* data, int length);
};

// Null restores the plain-folder default.
void SaveArea_SetHooks(const SaveAreaHooks* hooks);
void SaveArea_SetFolders(const char* saveFolder, const char* bundleFolder);

bool SaveArea_SaveFileExists(const char* name);
bool SaveArea_BundleFileExists(const char* name);
char* SaveArea_ReadSaveFile(const char* name, int* size);
char* SaveArea_ReadBundleFile(const char* name, int* size);
bool SaveArea_WriteSaveFile(const char* name, const void* data, int length);
