/* Preloaded into a runner to make its save area look like a full disk:
 * every write(2) into a regular file under KN_FULL_DISK_PATH fails with
 * ENOSPC; everything else (the console, other files) is written as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static char s_full[PATH_MAX];
static size_t s_fullLength;

__attribute__((constructor)) static void shim_start(void) {
    const char* p = getenv("KN_FULL_DISK_PATH");
    if (!p || !realpath(p, s_full)) return;
    s_fullLength = strlen(s_full);
    static const char line[] = "full disk shim active\n";
    if (syscall(SYS_write, 2, line, sizeof line - 1) < 0) s_fullLength = 0;
}

static int under_full_path(int fd) {
    struct stat st;
    if (s_fullLength == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return strncmp(path, s_full, s_fullLength) == 0 && (path[s_fullLength] == '/' || path[s_fullLength] == 0);
}

ssize_t write(int fd, const void* data, size_t length) {
    if (under_full_path(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return (ssize_t)syscall(SYS_write, fd, data, length);
}
