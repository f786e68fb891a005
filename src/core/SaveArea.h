// Whole-file access to the game's two file places, the save area (written)
// and the bundle (read only), as used by the core's file-backed services
// (ini files, streams, the high-score table).
//
// By default names go through the host's file layer (LoadSave_*, which maps
// them into the per-game save folder and the "assets/" bundle). Tests and
// tools may resolve names under two plain folders instead
// (SaveArea_SetFolders) or install other hooks (SaveArea_SetHooks).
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

// The host's file layer (LoadSave_*, which maps names into the per-game save
// folder and the "assets/" bundle), the table in use unless replaced. The
// host floor defines it (linux/SaveArea_Host.cpp) as a constant table, so it
// is there before any start-up code runs.
extern const SaveAreaHooks g_HostSaveAreaHooks;

// Null restores the host's file layer.
void SaveArea_SetHooks(const SaveAreaHooks* hooks);
// Plain folders (null or empty: names used as given); both null restores the
// host's file layer.
void SaveArea_SetFolders(const char* saveFolder, const char* bundleFolder);

bool SaveArea_SaveFileExists(const char* name);
bool SaveArea_BundleFileExists(const char* name);
char* SaveArea_ReadSaveFile(const char* name, int* size);
char* SaveArea_ReadBundleFile(const char* name, int* size);
bool SaveArea_WriteSaveFile(const char* name, const void* data, int length);
