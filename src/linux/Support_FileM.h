// Host file paths: the bundle ("assets/" beside the executable, never
// written) and the save area (a per-game folder under HOME), whole-file reads
// and writes there, the temporary and cache folders, and folder routines.
// Names that would lead outside the save area or the bundle (a ".." path
// segment) are refused: the mapping fails and nothing is read or written;
// links that would are refused when the file is opened beneath its folder.
#pragma once
#include <cstddef>
#include <cstdint>

// Settings from the game (loader) and the run: the game's name from the
// header, the working-directory text scripts see ("assets/" at start) and the
// sandbox-off option. Texts are copied.
void LoadSave_SetGameName(const char* name);
const char* LoadSave_GetGameName();
void LoadSave_SetWorkingDirectory(const char* text);
const char* LoadSave_GetWorkingDirectory();
void LoadSave_SetSandboxOff(bool off);

const char* Platform_GetBundlePrefix();  // "assets/"
// "%s/.config/%s//" from HOME and the game name, created on first success;
// the empty text without HOME or game name.
const char* Platform_GetSavePrefix();
// Forgets the cached prefix and folders (a new game pass, tests).
void LoadSave_ResetPaths();

// Map a game's file name into the save area / the bundle. out receives the
// path (outSize bytes, at least 2048 wanted). 0 on success; -1 with an empty
// out for a null name, a refused name or a path that does not fit.
int LoadSave_SavePath(char* out, size_t outSize, const char* name);
int LoadSave_BundlePath(char* out, size_t outSize, const char* name);

// Whole-file read: a memory-manager block of size + 1 bytes ending in 0, or
// null when the file does not open or cannot be read completely.
uint8_t* LoadSave_ReadFile(const char* path, int* outSize);
uint8_t* LoadSave_ReadSaveFile(const char* name, int* outSize);
uint8_t* LoadSave_ReadBundleFile(const char* name, int* outSize);
// True only when every byte was written and the file closed cleanly. The
// write is atomic (the old file stays until the new one is complete on disk)
// and resolved beneath the save area (see Support_FileConfined.h).
bool LoadSave_WriteSaveFile(const char* name, const void* data, size_t length);
bool LoadSave_SaveFileExists(const char* name);
bool LoadSave_BundleFileExists(const char* name);
bool LoadSave_FileExists(const char* name);
bool LoadSave_DeleteSaveFile(const char* name);

// Native libraries come only from the bundle or the install folder (the
// executable's folder), never from the writable save area. out receives the
// path to open; false when the name is refused or no such file exists there.
bool Platform_ResolveNativeLibrary(char* out, size_t outSize, const char* name);

// Allowed-path lists. The save-area list holds paths the save-area mapping
// uses as they are (writes included); the extension list is consulted only by
// native extensions through the runner interface. An entry matches a path
// only when, after "." and ".." are resolved, the path lies inside a listed
// folder by whole path components (or equals a listed file); letter case
// counts, as it does for the file system.
enum : int { kPathListSaveArea = 0, kPathListExtension = 1 };
void PathList_Add(int list, const char* path, bool directory);
bool PathList_Contains(int list, const char* path);
bool PathList_ContainsDirectory(int list, const char* path);  // folder entries only
// The temporary and cache folders: added to both lists.
void LoadSave_AllowPath(const char* path, bool directory);
// On the save-area list.
bool LoadSave_IsAllowedPath(const char* path);
void LoadSave_ClearAllowedPaths();

bool File_DirectoryExists(const char* path);
bool File_CreateDirectoryRecursive(const char* path);
bool File_CreatePathDirectory(const char* path);  // the folder part of a file path
// New memory-manager strings (free with KN_FREE).
char* File_GetExtension(const char* name);
char* File_GetName(const char* name);
char* File_GetDrive(const char* name);
char* Support_ExtractFilePath(const char* path, int extra);

void Platform_InitTempDirectory();
bool Platform_CreateTempDirectory();
const char* Platform_GetTempDirectory();
void Platform_RemoveTempDirectory();
// The same from inside a signal handler, as the process is ended at once:
// system calls only, on the path kept when the folder was made.
void Platform_RemoveTempDirectoryAtOnce();
const char* Platform_GetCacheDirectory();
int Platform_DeleteDirectoryTree(const char* path);

// The executable's path ("" when it cannot be read); printed once.
const char* Platform_GetExePath();
