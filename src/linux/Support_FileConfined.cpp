// Confined, atomic file operations (see Support_FileConfined.h). Paths are
// opened with openat2 and RESOLVE_BENEATH from a descriptor of their folder;
// on kernels without it, one component at a time without following links.
#include "linux/Support_FileConfined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/Console.h"

namespace {

// Either flag sends opens down the component walk. This one follows Confined_ForceWalk both ways;
// s_noOpenat2 is set once the kernel answers ENOSYS and is not cleared again.
std::atomic<bool> s_forceWalk{false};
std::atomic<bool> s_noOpenat2{false};

bool Walking() { return s_forceWalk.load() || s_noOpenat2.load(); }

// Empty and "." segments vanish, so "a//./b/" gives {"a", "b"}. A ".." is kept, which lets
// WalkOpen refuse it. The loop runs one step past the end to flush the last segment.
std::vector<std::string> Segments(const std::string& rel) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= rel.size(); ++i) {
        if (i == rel.size() || rel[i] == '/') {
            if (i > start) {
                std::string seg = rel.substr(start, i - start);
                if (seg != ".") out.push_back(std::move(seg));
            }
            start = i + 1;
        }
    }
    return out;
}

// A count of 0 gives ".", so MakeDirs can open the parent of the first segment, the root itself,
// the same way as any deeper one.
std::string Join(const std::vector<std::string>& segs, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < segs.size(); ++i) {
        if (!out.empty()) out += '/';
        out += segs[i];
    }
    return out.empty() ? std::string(".") : out;
}

// errno is set after the console call, which could change it; callers up the chain still read
// EXDEV as "refused".
void ReportRefused(const char* path) {
    g_pConsole->Output("Refused %s: a link leads out of its folder\n", path ? path : "");
    errno = EXDEV;
}

// One component at a time, never through a link: a link anywhere on the way
// (even one that stays inside) counts as leading out.
int WalkOpen(int rootFd, const std::string& rel, int flags, mode_t mode) {
    const std::vector<std::string> segs = Segments(rel);
    // A path with no segments means the folder itself. It gets a new descriptor, so the caller can
    // close the result without closing rootFd.
    if (segs.empty()) return openat(rootFd, ".", flags | O_CLOEXEC, mode);
    int dir = rootFd;
    for (size_t k = 0; k < segs.size(); ++k) {
        const std::string& seg = segs[k];
        const bool last = k + 1 == segs.size();
        if (seg == "..") {
            if (dir != rootFd) close(dir);
            errno = EXDEV;
            return -1;
        }
        // Only the last component gets the caller's flags and mode; those before it are opened
        // merely as folders to step through. The previous step's descriptor is closed once the
        // next is open, but rootFd stays with its owner.
        const int next = last ? openat(dir, seg.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                              : openat(dir, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept before fstatat and close can overwrite it. The failed open's own code does not
        // reliably tell a link from other failures, so the entry is looked at again and a link
        // becomes EXDEV.
        const int saved = errno;
        if (next < 0) {
            struct stat st;
            const bool link = fstatat(dir, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            if (dir != rootFd) close(dir);
            errno = link ? EXDEV : saved;
            return -1;
        }
        if (dir != rootFd) close(dir);
        dir = next;
    }
    return dir;
}

int BeneathOpen(int rootFd, const std::string& rel, int flags, mode_t mode) {
    if (!Walking()) {
        open_how how{};
        how.flags = uint64_t(flags | O_CLOEXEC);
        // Unlike openat, openat2 rejects a nonzero mode when the flags create nothing.
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd;
        // With RESOLVE_BENEATH the kernel answers EAGAIN when a rename elsewhere kept it from
        // proving that a ".." stayed inside; trying again is the expected response.
        do {
            fd = syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EAGAIN);
        if (fd >= 0) return int(fd);
        if (errno != ENOSYS) {
            // The kernel uses ELOOP for a refused magic link, while callers recognise only EXDEV
            // as a refusal.
            if (errno == ELOOP) errno = EXDEV;
            return -1;
        }
        // Only ENOSYS reaches this point. Later opens skip the system call, and this one carries
        // on with the walk below.
        s_noOpenat2.store(true);
    }
    return WalkOpen(rootFd, rel, flags, mode);
}

}  // namespace

// The folder a path belongs to, opened, and the path relative to it (the
// path itself, from the working folder, with the sandbox off).
struct ConfinedPlace {
    int rootFd = -1;
    std::string root, rel;
    // With owned false the descriptor belongs to whoever passed it in (BeginAt,
    // Confined_MakeDirectoriesAt), and the destructor leaves it open.
    bool confined = false, owned = true;
    ~ConfinedPlace() {
        if (rootFd >= 0 && owned) close(rootFd);
    }
};

namespace {
using Place = ConfinedPlace;

// LoadSave_PathRoot decides: negative refuses the path with EXDEV, 0 leaves it unconfined,
// positive confines it to root with rel below it. AT_FDCWD is negative, so the destructor does not
// try to close it.
bool FindPlace(const char* path, bool write, Place* p) {
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    const int r = LoadSave_PathRoot(path, write, &p->root, &p->rel);
    if (r < 0) {
        errno = EXDEV;
        return false;
    }
    if (r == 0) {
        p->confined = false;
        p->rel = path;
        p->rootFd = AT_FDCWD;
        return true;
    }
    p->confined = true;
    if (write) {
        // The save area (or allowed folder) itself may not exist yet; it is
        // created as it is named, links in it followed: it is trusted.
        mkdir(p->root.c_str(), 0777);
    }
    // The result of mkdir is not checked, because this open settles whether the folder is there,
    // whether it existed before or was just made.
    p->rootFd = open(p->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return p->rootFd >= 0;
}

// Unconfined paths follow links as usual; confined ones go through the checks of BeneathOpen.
int PlaceOpen(Place& p, const std::string& rel, int flags, mode_t mode) {
    if (!p.confined) return openat(AT_FDCWD, rel.c_str(), flags | O_CLOEXEC, mode);
    return BeneathOpen(p.rootFd, rel, flags, mode);
}

// Creates every missing folder of rel (all its segments).
bool MakeDirs(Place& p, const std::string& rel) {
    const std::vector<std::string> segs = Segments(rel);
    if (!p.confined) {
        std::string path;
        const bool absolute = !rel.empty() && rel[0] == '/';
        for (size_t k = 0; k < segs.size(); ++k) {
            // "/a/b" makes "/a" then "/a/b"; "a/b" makes "a" then "a/b". EEXIST also comes back
            // for a plain file of that name, hence the stat after the loop.
            path = (k == 0 && !absolute ? std::string() : path + "/") + segs[k];
            if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
        struct stat st;
        return stat(rel.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? true : (errno = ENOTDIR, false);
    }
    for (size_t k = 1; k <= segs.size(); ++k) {
        const std::string prefix = Join(segs, k);
        // Each prefix is resolved afresh from the root, so a link on the way is checked every
        // time. For "a/b" with only "a" present, the first round just opens "a"; the second gets
        // ENOENT, opens "a" as parent and makes "b" in it.
        int fd = BeneathOpen(p.rootFd, prefix, O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0 && errno == ENOENT) {
            const int parent = BeneathOpen(p.rootFd, Join(segs, k - 1), O_RDONLY | O_DIRECTORY, 0);
            if (parent < 0) return false;
            // EEXIST means someone else made the entry in the meantime, which serves as well.
            const bool made = mkdirat(parent, segs[k - 1].c_str(), 0777) == 0 || errno == EEXIST;
            const int saved = errno;
            close(parent);
            if (!made) {
                errno = saved;
                return false;
            }
            // Opening again confirms that the entry is a folder reachable inside the root, even if
            // another process made it.
            fd = BeneathOpen(p.rootFd, prefix, O_RDONLY | O_DIRECTORY, 0);
        }
        if (fd < 0) return false;
        close(fd);
    }
    return true;
}

std::string Dirname(const std::string& rel) {
    const size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
}
std::string Basename(const std::string& rel) {
    const size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The folder holding rel, opened for reading (so it can be synced), and the
// last segment. Folders are made first when asked.
int OpenParent(Place& p, const std::string& rel, bool create, std::string* leaf) {
    std::string r = rel;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    *leaf = Basename(r);
    // The leaf is later created, renamed or deleted by name inside its parent, so it must be a
    // real name: "a/..", "." and "/" are turned away.
    if (leaf->empty() || *leaf == "." || *leaf == "..") {
        errno = EINVAL;
        return -1;
    }
    const std::string dir = Dirname(r);
    if (!p.confined && dir == "." && !r.empty() && r[0] == '/') {
        errno = EINVAL;
        return -1;
    }
    // Only the folders above the leaf are made; the leaf itself is left to the caller.
    if (create && dir != "." && !MakeDirs(p, dir)) return -1;
    return PlaceOpen(p, dir, O_RDONLY | O_DIRECTORY, 0);
}

// The kernel reports where an open descriptor really lies, with links resolved. readlink adds no
// terminator, so the length comes from n.
std::string FdPath(int fd) {
    char link[64], buf[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, size_t(n));
}

// A write to a name that is a link goes to the file the link names, when
// that file lies inside the same folder; rel becomes its path. False (errno
// EXDEV) when the link leads out.
bool FollowLeafLink(Place& p, std::string* rel) {
    if (!p.confined) return true;
    std::string leaf;
    const int parent = OpenParent(p, *rel, false, &leaf);
    if (parent < 0) return errno == ENOENT;  // made later
    struct stat st;
    const bool link = fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    close(parent);
    if (!link) return true;
    // The walk refuses links even when they stay inside, so the target cannot be opened to find
    // its path.
    if (Walking()) {
        errno = EXDEV;
        return false;
    }
    // A link leading out fails here with EXDEV, and O_PATH avoids needing read permission on the
    // target.
    const int target = BeneathOpen(p.rootFd, *rel, O_PATH, 0);
    if (target < 0) return errno == ENOENT;  // dangling inside: the link is replaced
    const std::string real = FdPath(target), rootReal = FdPath(p.rootFd);
    close(target);
    // Matching the prefix alone is not enough: with root "/data/save", the file "/data/save2/x"
    // matches too, but its next character is '2' and not '/'. "/data/save/a.sav" passes and rel
    // becomes "a.sav".
    if (real.empty() || rootReal.empty() || real.size() <= rootReal.size() + 1 ||
        real.compare(0, rootReal.size(), rootReal) != 0 || (rootReal != "/" && real[rootReal.size()] != '/')) {
        errno = EXDEV;
        return false;
    }
    *rel = real.substr(rootReal == "/" ? 1 : rootReal.size() + 1);
    return true;
}

// Deletes depth first, relative to open folder descriptors. Depth 0 is the entry the caller named;
// plain files are deleted only below it.
bool DestroyAt(int parent, const std::string& leaf, int depth) {
    struct stat st;
    if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (depth == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;  // a folder routine never deletes a plain file
        return false;
    }
    // A link is removed as an entry, and whatever it points to stays untouched.
    if (!S_ISDIR(st.st_mode)) return unlinkat(parent, leaf.c_str(), 0) == 0;
    if (depth > 256) {
        errno = ELOOP;
        return false;
    }
    const int fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // closedir closes the descriptor given to fdopendir, while fd is still needed to delete the
    // children.
    const int listFd = dup(fd);
    DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) close(listFd);
        close(fd);
        return false;
    }
    // Names are gathered first so that entries are not removed while the folder is being read.
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    // A child's failure is not returned directly: what is left behind makes the final AT_REMOVEDIR
    // fail, and so each folder above it.
    for (const std::string& n : names) DestroyAt(fd, n, depth + 1);
    close(fd);
    return unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

void Confined_ForceWalk(bool on) { s_forceWalk.store(on); }

// write picks the rule for finding the root and may create that root; it does not alter flags. The
// caller owns the returned descriptor. Only refusals print a message, other failures just leave
// errno.
int Confined_Open(const char* path, int flags, mode_t mode, bool write) {
    Place p;
    if (!FindPlace(path, write, &p)) {
        if (errno == EXDEV) ReportRefused(path);
        return -1;
    }
    const int fd = PlaceOpen(p, p.rel, flags, mode);
    if (fd < 0 && errno == EXDEV) ReportRefused(path);
    return fd;
}

// O_PATH lets the entry be examined without read permission on it. A refusal is returned as false
// without a console message.
bool Confined_Stat(const char* path, struct stat* st, bool write) {
    Place p;
    if (!FindPlace(path, write, &p)) return false;
    const int fd = PlaceOpen(p, p.rel, O_PATH, 0);
    if (fd < 0) return false;
    const bool ok = fstat(fd, st) == 0;
    close(fd);
    return ok;
}

// Abort first drops any write still in progress. When no place is found, BeginIn gets null and
// reads the errno FindPlace left to tell a refusal from other failures.
bool ConfinedWriter::Begin(const char* path) {
    Abort();
    Place p;
    const bool found = FindPlace(path, true, &p);
    return BeginIn(found ? &p : nullptr, p.rel, path);
}

// folderFd is borrowed and may be closed by its owner after this returns, since the writer keeps
// its own descriptor of the target's folder. shown serves only for messages.
bool ConfinedWriter::BeginAt(int folderFd, const char* rel, const char* shown) {
    Abort();
    Place p;
    p.rootFd = folderFd;
    p.owned = false;
    p.confined = true;
    return BeginIn(folderFd >= 0 && rel ? &p : nullptr, rel ? rel : "", shown);
}

bool ConfinedWriter::BeginIn(Place* place, const std::string& where, const char* path) {
    m_failed = m_refused = false;
    m_path = path ? path : "";
    std::string rel = where;
    int dir = -1;
    if (place && FollowLeafLink(*place, &rel)) dir = OpenParent(*place, rel, true, &m_leaf);
    if (dir < 0) {
        m_refused = errno == EXDEV;
        if (m_refused) ReportRefused(path);
        m_failed = true;
        return false;
    }
    // A temporary name beside the target: the final rename stays within one
    // folder and so within one file system.
    std::random_device rd;
    // O_EXCL makes a name already in use fail with EEXIST, which draws a new random suffix, up to
    // 16 times. Any other error would recur, so it ends the loop.
    for (int attempt = 0; attempt < 16 && m_fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(rd()));
        m_temp = "." + m_leaf + suffix;
        // File names are limited to 255 bytes. The dot and the 13-character suffix leave 241 for
        // the leaf; a longer one gets the short fixed prefix instead.
        if (m_temp.size() > 255) m_temp = std::string(".kn") + suffix;
        m_fd = openat(dir, m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_fd < 0 && errno != EEXIST) break;
    }
    if (m_fd < 0) {
        const int saved = errno;
        close(dir);
        m_failed = true;
        errno = saved;
        return false;
    }
    m_dir = dir;
    return true;
}

// Loops because write may take only part of the data. A failure sticks: later calls return false
// and Commit discards the temporary file.
bool ConfinedWriter::Write(const void* data, size_t length) {
    if (m_fd < 0 || m_failed) return false;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(m_fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for the caller.
            if (n == 0) errno = ENOSPC;
            m_failed = true;
            return false;
        }
        p += n;
        length -= size_t(n);
    }
    return true;
}

// The order matters: data is synced and the file closed before the rename, so the target name
// shows either the old contents or the complete new ones. On failure the temporary file is removed
// and the target stays as it was.
bool ConfinedWriter::Commit() {
    if (m_fd < 0 || m_failed) {
        Abort();
        return false;
    }
    bool ok = fsync(m_fd) == 0;
    int saved = errno;
    // close can report a write error that was held back, so its result counts too. m_fd is cleared
    // either way, or Abort would close the same number twice.
    if (close(m_fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    m_fd = -1;
    if (ok && renameat(m_dir, m_temp.c_str(), m_dir, m_leaf.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        Abort();
        errno = saved;
        return false;
    }
    // The rename itself reaches the disk with the folder.
    fsync(m_dir);
    close(m_dir);
    m_dir = -1;
    // With no temporary name left, a later Abort has nothing to unlink.
    m_temp.clear();
    return true;
}

// Can be called in any state, also repeatedly. errno is preserved so that cleanup does not hide
// the error that led here.
void ConfinedWriter::Abort() {
    const int saved = errno;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    if (m_dir >= 0) {
        if (!m_temp.empty()) unlinkat(m_dir, m_temp.c_str(), 0);
        close(m_dir);
    }
    m_dir = -1;
    m_temp.clear();
    errno = saved;
}

bool Confined_WriteFile(const char* path, const void* data, size_t length, bool* refused) {
    ConfinedWriter w;
    const bool ok = w.Begin(path) && w.Write(data, length) && w.Commit();
    if (refused) *refused = w.Refused();
    return ok;
}

// Acts on the name itself, so a link is removed and not its target. Folders are not removed this
// way; Confined_DestroyTree does that.
bool Confined_Unlink(const char* path) {
    Place p;
    std::string leaf;
    const int dir = FindPlace(path, true, &p) ? OpenParent(p, p.rel, false, &leaf) : -1;
    if (dir < 0) {
        if (errno == EXDEV) ReportRefused(path);
        return false;
    }
    const bool ok = unlinkat(dir, leaf.c_str(), 0) == 0;
    close(dir);
    return ok;
}

// Both parent folders must already exist, and a link at either name is itself moved or replaced.
// Both paths must lie on one file system, as renameat does not copy.
bool Confined_Rename(const char* from, const char* to) {
    Place a, b;
    std::string leafA, leafB;
    const int dirA = FindPlace(from, true, &a) ? OpenParent(a, a.rel, false, &leafA) : -1;
    if (dirA < 0) {
        if (errno == EXDEV) ReportRefused(from);
        return false;
    }
    const int dirB = FindPlace(to, true, &b) ? OpenParent(b, b.rel, false, &leafB) : -1;
    if (dirB < 0) {
        const int saved = errno;
        close(dirA);
        if (saved == EXDEV) ReportRefused(to);
        errno = saved;
        return false;
    }
    const bool ok = renameat(dirA, leafA.c_str(), dirB, leafB.c_str()) == 0;
    if (ok) {
        // The entry leaves one folder and appears in the other, so both are synced.
        fsync(dirB);
        fsync(dirA);
    }
    close(dirA);
    close(dirB);
    return ok;
}

// Makes the last segment as well, and succeeds when all the folders already exist.
bool Confined_MakeDirectories(const char* path) {
    Place p;
    if (!FindPlace(path, true, &p) || !MakeDirs(p, p.rel)) {
        if (errno == EXDEV) ReportRefused(path);
        return false;
    }
    return true;
}

bool Confined_MakeDirectoriesAt(int folderFd, const char* rel, const char* shown) {
    Place p;
    p.rootFd = folderFd;
    p.owned = false;
    p.confined = true;
    if (folderFd < 0 || !rel || !MakeDirs(p, rel)) {
        if (errno == EXDEV) ReportRefused(shown);
        return false;
    }
    return true;
}

bool Confined_DestroyTree(const char* path) {
    Place p;
    std::string leaf;
    const int dir = FindPlace(path, true, &p) ? OpenParent(p, p.rel, false, &leaf) : -1;
    if (dir < 0) {
        if (errno == EXDEV) ReportRefused(path);
        return false;
    }
    // Depth 0 makes a plain file fail with ENOTDIR, while a link given as path is just unlinked.
    const bool ok = DestroyAt(dir, leaf, 0);
    close(dir);
    return ok;
}
