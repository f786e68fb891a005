// Host file paths: maps names into the bundle and the save area (refusing any
// that lead outside them), whole-file reads and writes, and folder routines.
#include "linux/Support_FileM.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/Prefault.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "linux/Support_FileConfined.h"

namespace {
const char kBundlePrefix[] = "assets/";

KN_STARTUP_WRITTEN std::string s_gameName;
std::string s_workingDirectory = kBundlePrefix;
bool s_sandboxOff = false;
std::string s_savePrefix;  // empty until made
std::string s_tempDirectory;
bool s_tempCreated = false;
pid_t s_tempOwner = 0;  // the process that made the folder
// The folder's path as a signal handler can read it: set once it is made,
// emptied before it is removed (see Platform_RemoveTempDirectoryAtOnce).
char s_tempPathAtOnce[4096];
volatile sig_atomic_t s_tempPathAtOnceSet = 0;
std::string s_cacheDirectory;
bool s_cacheCreated = false;
std::string s_exePath;
bool s_exePathRead = false;

struct AllowedPath {
    std::string path;  // canonical, without a closing slash for folders
    bool directory;
};
// Index 0: the save-area list (writes; the save-area mapping uses its names
// verbatim); index 1: the list only native extensions consult (reads).
std::vector<AllowedPath> s_allowed[2];

bool StartsWith(const std::string& s, const std::string& prefix) {
    return !prefix.empty() && s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

void LowerAscii(std::string& s, size_t from) {
    // Only A-Z change; UTF-8 sequences are bytes of 0x80 and above, so a
    // byte-wise pass is the same as a code-point-wise one.
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] >= 'A' && s[i] <= 'Z') s[i] = char(s[i] - 'A' + 'a');
}

// True when a path segment (separated by '/' or '\\') is "..".
bool HasParentSegment(const std::string& s) {
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '/' || s[i] == '\\') {
            if (i - start == 2 && s[start] == '.' && s[start + 1] == '.') return true;
            start = i + 1;
        }
    }
    return false;
}

// Resolves ".", ".." and repeated separators textually; relative paths are
// taken against the working directory of the process. Empty when ".." climbs
// above the root. `cwd`, when given, keeps the working directory read by the
// first relative path, for the others of one question (a call each).
std::string Canonical(const std::string& in, std::string* cwd = nullptr) {
    std::string path = in;
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.empty() || path[0] != '/') {
        std::string here;
        if (!cwd || cwd->empty()) {
            char buffer[4096];
            if (!getcwd(buffer, sizeof buffer)) return std::string();
            here = buffer;
            if (cwd) *cwd = here;
        } else {
            here = *cwd;
        }
        path = here + "/" + path;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string seg = path.substr(start, i - start);
            start = i + 1;
            if (seg.empty() || seg == ".") continue;
            if (seg == "..") {
                if (parts.empty()) return std::string();
                parts.pop_back();
                continue;
            }
            parts.push_back(std::move(seg));
        }
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? std::string("/") : out;
}

bool FitOut(char* out, size_t outSize, const std::string& s) {
    if (!out || outSize == 0) return false;
    if (s.size() + 1 > outSize) {
        out[0] = 0;
        return false;
    }
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

// The mapping itself; false when the name is refused.
bool MapSavePath(const char* name, std::string& result) {
    std::string n = name;
    if (s_sandboxOff) {
        result = n;
    } else if (!*Platform_GetSavePrefix()) {
        // No save area (no HOME or no game name): other names would land in
        // the working folder, which is the install folder and its bundle.
        if (!LoadSave_IsAllowedPath(n.c_str())) return false;
        result = n;
    } else if (StartsWith(n, s_workingDirectory)) {
        std::string rest = n.substr(s_workingDirectory.size());
        if (HasParentSegment(rest)) return false;
        LowerAscii(rest, 0);
        result = std::string(Platform_GetSavePrefix()) + rest;
    } else if (const std::string prefix = Platform_GetSavePrefix(); StartsWith(n, prefix)) {
        std::string rest = n.substr(prefix.size());
        if (HasParentSegment(rest)) return false;
        LowerAscii(rest, 0);
        result = prefix + rest;
    } else if (LoadSave_IsAllowedPath(n.c_str())) {
        result = n;
    } else {
        if (HasParentSegment(n)) return false;
        std::string rest = n;
        LowerAscii(rest, 0);
        result = prefix + rest;
    }
    for (char& c : result)
        if (c == '\\') c = '/';
    return true;
}

bool MapBundlePath(const char* name, std::string& result) {
    std::string rest = name;
    if (StartsWith(rest, s_workingDirectory)) rest = rest.substr(s_workingDirectory.size());
    if (HasParentSegment(rest)) return false;
    LowerAscii(rest, 0);
    result = std::string(kBundlePrefix) + rest;
    for (char& c : result) {
        if (c == ' ') c = '_';
        else if (c == '\\') c = '/';
    }
    return true;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// As IsRegularFile, resolved beneath the path's own folder.
bool IsConfinedRegularFile(const std::string& path) {
    struct stat st;
    return !path.empty() && Confined_Stat(path.c_str(), &st, false) && S_ISREG(st.st_mode);
}

char* DupString(const std::string& s) {
    char* p = static_cast<char*>(KN_ALLOC(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The game name as one path segment: separators and a bare "." or ".."
// cannot take the save or cache folder elsewhere.
std::string SafeGameSegment() {
    std::string g = s_gameName;
    for (char& c : g)
        if (c == '/' || c == '\\') c = '_';
    if (g == "." || g == "..") g = "_";
    return g;
}
}  // namespace

void LoadSave_SetGameName(const char* name) {
    s_gameName = name ? name : "";
    s_savePrefix.clear();
}
const char* LoadSave_GetGameName() { return s_gameName.c_str(); }
void LoadSave_SetWorkingDirectory(const char* text) { s_workingDirectory = text ? text : ""; }
const char* LoadSave_GetWorkingDirectory() { return s_workingDirectory.c_str(); }
void LoadSave_SetSandboxOff(bool off) { s_sandboxOff = off; }

const char* Platform_GetBundlePrefix() { return kBundlePrefix; }

const char* Platform_GetSavePrefix() {
    if (!s_savePrefix.empty()) return s_savePrefix.c_str();
    const char* home = std::getenv("HOME");
    if (!home || !*home || s_gameName.empty()) return "";
    std::string prefix = std::string(home) + "/.config/" + SafeGameSegment() + "//";
    File_CreateDirectoryRecursive(prefix.c_str());
    g_pConsole->Output("SavePrePend %s \n", prefix.c_str());
    s_savePrefix = prefix;
    return s_savePrefix.c_str();
}

void LoadSave_ResetPaths() {
    s_savePrefix.clear();
    s_cacheDirectory.clear();
    s_cacheCreated = false;
}

int LoadSave_SavePath(char* out, size_t outSize, const char* name) {
    if (out && outSize) out[0] = 0;
    std::string path;
    if (!name || !MapSavePath(name, path)) return -1;
    return FitOut(out, outSize, path) ? 0 : -1;
}

int LoadSave_BundlePath(char* out, size_t outSize, const char* name) {
    if (out && outSize) out[0] = 0;
    std::string path;
    if (!name || !MapBundlePath(name, path)) return -1;
    return FitOut(out, outSize, path) ? 0 : -1;
}

namespace {
uint8_t* ReadFromDescriptor(int fd, const char* path, int* outSize);
}

uint8_t* LoadSave_ReadFile(const char* path, int* outSize) {
    if (outSize) *outSize = 0;
    if (!path) return nullptr;
    // Only regular files: opening a FIFO or a device for reading could wait
    // forever, so the open never blocks and anything else is refused.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return ReadFromDescriptor(fd, path, outSize);
}

namespace {
uint8_t* ReadFromDescriptor(int fd, const char* path, int* outSize) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        g_pConsole->Output("Not reading %s: it is not a regular file\n", path);
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return nullptr;
    }
    std::setvbuf(f, nullptr, _IOFBF, 32768);
    long length = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
    if (length < 0 || length > 0x7ffffffe || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    uint8_t* data = static_cast<uint8_t*>(KN_ALLOC(uint64_t(length) + 1));
    if (!data) {
        std::fclose(f);
        return nullptr;
    }
    size_t got = 0;
    while (got < size_t(length)) {
        const size_t n = std::fread(data + got, 1, size_t(length) - got, f);
        if (n == 0) break;
        got += n;
    }
    std::fclose(f);
    if (got != size_t(length)) {
        // A short read is a failure, not a block with an unfilled tail.
        g_pConsole->Output("read underflow detected");
        KN_FREE(data);
        return nullptr;
    }
    data[length] = 0;
    if (outSize) *outSize = int(length);
    return data;
}

// A mapped path read beneath its own folder.
uint8_t* ReadConfined(const std::string& path, int* outSize) {
    const int fd = Confined_Open(path.c_str(), O_RDONLY | O_NONBLOCK, 0, false);
    if (fd < 0) return nullptr;
    return ReadFromDescriptor(fd, path.c_str(), outSize);
}
}  // namespace

uint8_t* LoadSave_ReadSaveFile(const char* name, int* outSize) {
    if (outSize) *outSize = 0;
    std::string path;
    if (!name || !MapSavePath(name, path)) return nullptr;
    return ReadConfined(path, outSize);
}

uint8_t* LoadSave_ReadBundleFile(const char* name, int* outSize) {
    if (outSize) *outSize = 0;
    std::string path;
    if (!name || !MapBundlePath(name, path)) return nullptr;
    return ReadConfined(path, outSize);
}

bool LoadSave_WriteSaveFile(const char* name, const void* data, size_t length) {
    std::string path;
    if (!name || !MapSavePath(name, path) || path.size() >= 2048) return false;
    // Atomic, and beneath the save area: a link planted there (as the file
    // or as one of its folders) never takes the write outside.
    return Confined_WriteFile(path.c_str(), data, length);
}

bool LoadSave_SaveFileExists(const char* name) {
    std::string path;
    return name && MapSavePath(name, path) && IsConfinedRegularFile(path);
}

bool LoadSave_BundleFileExists(const char* name) {
    std::string path;
    return name && MapBundlePath(name, path) && IsConfinedRegularFile(path);
}

bool LoadSave_FileExists(const char* name) { return LoadSave_SaveFileExists(name) || LoadSave_BundleFileExists(name); }

bool LoadSave_DeleteSaveFile(const char* name) {
    std::string path;
    // A link in the save area is removed itself; what it points to stays.
    return name && MapSavePath(name, path) && Confined_Unlink(path.c_str());
}

namespace {
// The real location of an existing path (links followed), or empty.
std::string RealPath(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return std::string();
    std::string out = r;
    std::free(r);
    return out;
}

// True when the file's real location lies inside the folder's.
bool RealLocationInside(const std::string& file, const std::string& folder) {
    if (folder.empty()) return false;
    const std::string f = RealPath(file), d = RealPath(folder);
    return !f.empty() && !d.empty() && f.size() > d.size() + 1 && f.compare(0, d.size(), d) == 0 &&
           (d == "/" || f[d.size()] == '/');
}
}  // namespace

bool Platform_ResolveNativeLibrary(char* out, size_t outSize, const char* name) {
    if (out && outSize) out[0] = 0;
    if (!name || !*name || HasParentSegment(name)) return false;
    std::string path;
    const std::string installFolder = FolderOf(Platform_GetExePath());
    // By name in the bundle; a link there that leads out of it does not count.
    if (MapBundlePath(name, path) && IsRegularFile(path) && RealLocationInside(path, kBundlePrefix))
        return FitOut(out, outSize, path);
    if (std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr) {
        // The install folder: the executable's own folder, by the plain name.
        if (!installFolder.empty()) {
            path = installFolder + "/" + name;
            if (IsRegularFile(path) && RealLocationInside(path, installFolder)) return FitOut(out, outSize, path);
        }
        return false;
    }
    // A path already naming a file in the bundle or the install folder (as
    // this function answered before); every other folder is refused.
    path = name;
    if (IsRegularFile(path) && (RealLocationInside(path, kBundlePrefix) || RealLocationInside(path, installFolder)))
        return FitOut(out, outSize, path);
    return false;
}

void PathList_Add(int list, const char* path, bool directory) {
    if (list < 0 || list > 1 || !path || !*path) return;
    std::string c = Canonical(path);
    if (c.empty()) return;
    s_allowed[list].insert(s_allowed[list].begin(), AllowedPath{c, directory});
}

namespace {
bool ListContains(int list, const char* path, bool directoriesOnly) {
    // An empty list (most runs) contains nothing: no path to resolve.
    if (list < 0 || list > 1 || !path || !*path || s_allowed[list].empty()) return false;
    const std::string c = Canonical(path);
    if (c.empty()) return false;
    for (const AllowedPath& a : s_allowed[list]) {
        if (a.directory) {
            if (c == a.path) return true;
            const std::string base = a.path == "/" ? std::string("/") : a.path + "/";
            if (StartsWith(c, base)) return true;
        } else if (!directoriesOnly && c == a.path) {
            return true;
        }
    }
    return false;
}
}  // namespace

int LoadSave_PathRoot(const char* path, bool write, std::string* root, std::string* rel) {
    if (!path || !*path) return -1;
    if (s_sandboxOff) return 0;
    std::string cwd;  // read once for the relative paths below
    const std::string c = Canonical(path, &cwd);
    if (c.empty()) return -1;
    bool found = false;
    // The deepest folder the path lies in wins.
    auto consider = [&](const std::string& folder, const std::string& leafOnly) {
        if (folder.empty() || (found && folder.size() <= root->size())) return;
        std::string r;
        if (!leafOnly.empty()) {
            r = leafOnly;
        } else if (c == folder) {
            r = ".";
        } else {
            const std::string base = folder == "/" ? folder : folder + "/";
            if (!StartsWith(c, base)) return;
            r = c.substr(base.size());
        }
        *root = folder;
        *rel = r;
        found = true;
    };
    // A read of a save-area path follows its mapping, which made the prefix;
    // a read elsewhere (the bundle) must not make the save folder.
    if (const std::string prefix = write ? std::string(Platform_GetSavePrefix()) : s_savePrefix; !prefix.empty())
        consider(Canonical(prefix, &cwd), std::string());
    if (!write) consider(Canonical(kBundlePrefix, &cwd), std::string());
    for (const AllowedPath& a : s_allowed[kPathListSaveArea]) {
        if (a.directory) consider(a.path, std::string());
        else if (c == a.path && a.path != "/") {
            const size_t slash = a.path.find_last_of('/');
            consider(slash == 0 ? std::string("/") : a.path.substr(0, slash), a.path.substr(slash + 1));
        }
    }
    return found ? 1 : -1;
}

bool PathList_Contains(int list, const char* path) { return ListContains(list, path, false); }
bool PathList_ContainsDirectory(int list, const char* path) { return ListContains(list, path, true); }

void LoadSave_AllowPath(const char* path, bool directory) {
    PathList_Add(kPathListSaveArea, path, directory);
    PathList_Add(kPathListExtension, path, directory);
}

bool LoadSave_IsAllowedPath(const char* path) { return PathList_Contains(kPathListSaveArea, path); }

void LoadSave_ClearAllowedPaths() {
    s_allowed[0].clear();
    s_allowed[1].clear();
}

bool File_DirectoryExists(const char* path) {
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool File_CreateDirectoryRecursive(const char* path) {
    if (!path || !*path) return false;
    if (File_DirectoryExists(path)) return true;
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    if (File_DirectoryExists(p.c_str())) return true;
    const std::string parent = FolderOf(p);
    if (!parent.empty() && !File_CreateDirectoryRecursive(parent.c_str())) return false;
    if (mkdir(p.c_str(), 0777) == 0 || errno == EEXIST) return true;
    g_pConsole->Output("Error creating directory %s: %s\n", p.c_str(), std::strerror(errno));
    return false;
}

bool File_CreatePathDirectory(const char* path) {
    if (!path) return false;
    const std::string folder = FolderOf(path);
    return folder.empty() || File_CreateDirectoryRecursive(folder.c_str());
}

char* File_GetExtension(const char* name) {
    const std::string n = name ? name : "";
    const size_t dot = n.find_last_of('.');
    return DupString(dot == std::string::npos ? std::string() : n.substr(dot));
}

char* File_GetName(const char* name) {
    const std::string n = name ? name : "";
    const size_t slash = n.find_last_of("/\\");
    return DupString(slash == std::string::npos ? n : n.substr(slash + 1));
}

char* File_GetDrive(const char* name) { return DupString(name ? name : ""); }

char* Support_ExtractFilePath(const char* path, int extra) {
    const std::string p = path ? path : "";
    const size_t slash = p.find_last_of("/\\");
    if (slash == std::string::npos) return DupString(std::string());
    size_t len = slash + size_t(extra > 0 ? extra : 0);
    if (len > p.size()) len = p.size();
    return DupString(p.substr(0, len));
}

void Platform_InitTempDirectory() { Platform_CreateTempDirectory(); }

bool Platform_CreateTempDirectory() {
    if (s_tempCreated) return true;
    const std::string name = s_gameName.empty() ? std::string("Kestrelon") : SafeGameSegment();
    // The usual TMPDIR, else /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
        g_pConsole->Output("Unable to create temporary directory - %s\n", std::strerror(errno));
        return false;
    }
    s_tempDirectory = std::string(buf.data()) + "/";
    s_tempCreated = true;
    s_tempOwner = getpid();
    if (std::strlen(buf.data()) < sizeof s_tempPathAtOnce) {
        std::memcpy(s_tempPathAtOnce, buf.data(), std::strlen(buf.data()) + 1);
        s_tempPathAtOnceSet = 1;
    }
    LoadSave_AllowPath(s_tempDirectory.c_str(), true);
    // However the process ends normally, the folder goes with it: the
    // runner's own ending removes it first, but a process that only set the
    // platform up (a tool, a test) has no such step. A forked child that
    // exits leaves its parent's folder alone.
    static bool s_removeAtExit = false;
    if (!s_removeAtExit) {
        s_removeAtExit = true;
        std::atexit([] {
            if (getpid() == s_tempOwner) Platform_RemoveTempDirectory();
        });
    }
    return true;
}

const char* Platform_GetTempDirectory() { return s_tempCreated ? s_tempDirectory.c_str() : nullptr; }

void Platform_RemoveTempDirectory() {
    if (!s_tempCreated) return;
    s_tempPathAtOnceSet = 0;
    Platform_DeleteDirectoryTree(s_tempDirectory.c_str());
    s_tempCreated = false;
    s_tempDirectory.clear();
}

namespace {

// Empties the open folder with system calls only: each pass reads the names
// from the start and removes them (a folder's own contents first), until a
// pass removes nothing. Passes and depth are bounded: another thread of the
// process may still be writing there, and the handler's stack is the
// process's. Links are removed, never followed.
void EmptyFolderAtOnce(int fd, int depth) {
    struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buf[1024];
    bool removed = true;
    for (int pass = 0; removed && pass < 8; ++pass) {
        removed = false;
        if (lseek(fd, 0, SEEK_SET) != 0) return;
        for (;;) {
            const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const Entry* e = reinterpret_cast<const Entry*>(buf + at);
                if (e->reclen == 0) return;
                at += e->reclen;
                const char* name = e->name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                if (unlinkat(fd, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (errno != EISDIR || depth >= 8) continue;
                const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                EmptyFolderAtOnce(sub, depth + 1);
                close(sub);
                if (unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
            }
        }
    }
}

}  // namespace

void Platform_RemoveTempDirectoryAtOnce() {
    if (!s_tempPathAtOnceSet || getpid() != s_tempOwner) return;
    const int saved = errno;
    const int fd = open(s_tempPathAtOnce, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        EmptyFolderAtOnce(fd, 0);
        close(fd);
        rmdir(s_tempPathAtOnce);
    }
    errno = saved;
}

const char* Platform_GetCacheDirectory() {
    if (s_cacheCreated) return s_cacheDirectory.c_str();
    if (s_gameName.empty()) return nullptr;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string dir;
    if (xdg && *xdg) dir = std::string(xdg) + "/" + SafeGameSegment() + "/";
    else if (home && *home) dir = std::string(home) + "/.cache/" + SafeGameSegment() + "/";
    else {
        g_pConsole->Output(
            "Unable to create cache directory - neither XDG_CACHE_HOME nor HOME found in environment\n");
        return nullptr;
    }
    if (!File_CreateDirectoryRecursive(dir.c_str())) {
        g_pConsole->Output("Unable to create cache directory %s\n", dir.c_str());
        return nullptr;
    }
    s_cacheDirectory = dir;
    s_cacheCreated = true;
    LoadSave_AllowPath(dir.c_str(), true);
    return s_cacheDirectory.c_str();
}

int Platform_DeleteDirectoryTree(const char* path) {
    if (!path) return -1;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            const std::string child = std::string(path) + "/" + e->d_name;
            struct stat st;
            // A link to a folder is removed as a link, never followed.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Platform_DeleteDirectoryTree(child.c_str());
            else unlink(child.c_str());
        }
        closedir(d);
    }
    return rmdir(path);
}

const char* Platform_GetExePath() {
    if (!s_exePathRead) {
        s_exePathRead = true;
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n < 0) {
            std::perror("/proc/self/exe");
        } else {
            buf[n] = 0;
            s_exePath = buf;
            g_pConsole->Output("ExeName= %s\n", s_exePath.c_str());
        }
    }
    return s_exePath.c_str();
}
