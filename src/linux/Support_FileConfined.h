// Confined file operations on mapped host paths (what LoadSave_SavePath and
// LoadSave_BundlePath give). A path is resolved by the kernel beneath the
// folder it belongs to (the save area, the bundle, or a folder on the
// allowed-path list) from a descriptor of that folder, so no symbolic link,
// wherever it sits, can take an operation outside; a link that stays inside
// keeps working. Whole-file writes are atomic: a temporary file beside the
// target, flushed to disk, renamed over it, and the folder synced, so a
// crash leaves either the old file or the new one.
//
// Failures return false or -1 with errno set; a path that leads out of its
// folder gives EXDEV and a console line naming it. With the sandbox off,
// paths are used as given (still written atomically).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

struct ConfinedPlace;

// Which folder a mapped path belongs to: 1 with the folder and the path
// relative to it ("." for the folder itself), 0 when the sandbox is off
// (used as given), -1 when it belongs to none (refused). Writing excludes
// the bundle.
int LoadSave_PathRoot(const char* path, bool write, std::string* root, std::string* rel);

// open(2) beneath the path's folder.
int Confined_Open(const char* path, int flags, mode_t mode, bool write);
bool Confined_Stat(const char* path, struct stat* st, bool write);

// A file being written in one piece: Begin makes the folders and the
// temporary file, Commit puts it in place. Abort (also from the destructor)
// removes the temporary file and leaves the target as it was.
class ConfinedWriter {
public:
    ConfinedWriter() = default;
    ConfinedWriter(const ConfinedWriter&) = delete;
    ConfinedWriter& operator=(const ConfinedWriter&) = delete;
    ~ConfinedWriter() { Abort(); }
    bool Begin(const char* path);
    // rel beneath an open folder (which the caller keeps); shown names the
    // file in messages.
    bool BeginAt(int folderFd, const char* rel, const char* shown);
    bool Write(const void* data, size_t length);
    bool Commit();
    void Abort();
    // True when the failure was a refusal (the path leads out).
    bool Refused() const { return m_refused; }

private:
    bool BeginIn(ConfinedPlace* place, const std::string& rel, const char* path);
    int m_dir = -1, m_fd = -1;
    std::string m_leaf, m_temp, m_path;
    bool m_failed = false, m_refused = false;
};

bool Confined_WriteFile(const char* path, const void* data, size_t length, bool* refused = nullptr);
// Removes the entry itself (a link is removed, never what it points at).
bool Confined_Unlink(const char* path);
bool Confined_Rename(const char* from, const char* to);
// Creates the folder and every missing folder above it.
bool Confined_MakeDirectories(const char* path);
bool Confined_MakeDirectoriesAt(int folderFd, const char* rel, const char* shown);
// Deletes a folder tree without following any link in it; a link given as
// the folder itself is removed as a link.
bool Confined_DestroyTree(const char* path);
// Test use: resolve by walking one component at a time, as on kernels
// without openat2.
void Confined_ForceWalk(bool on);
