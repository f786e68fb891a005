// Maps the game file for the run, falling back to a whole-file read.
#include "linux/GameFileMap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/MemoryManager.h"
#include "linux/Support_FileM.h"

namespace {

// -1: not decided yet (the environment decides on first use).
std::atomic<int> s_mapping{-1};

// The largest file a read accepts; a mapping takes the same files.
constexpr off_t kMaxGameFile = 0x7ffffffe;

// Maps an open regular file of size bytes followed by at least one zero
// byte: an anonymous reservation one byte longer, rounded up to whole pages,
// with the file placed over its start. Bytes past the end of the file in its
// last page read as zero, and when the size is a multiple of the page size
// the zero byte is the reservation's own. Null when either step fails.
uint8_t* MapWithTerminator(int fd, size_t size, size_t* mapBytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t total = (size + 1 + page - 1) / page * page;
    void* area = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    void* file = mmap(area, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0);
    if (file == MAP_FAILED) {
        munmap(area, total);
        return nullptr;
    }
    *mapBytes = total;
    return static_cast<uint8_t*>(area);
}

bool TryMap(const char* path, GameFileImage* out) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = false;
    // Anything but a non-empty regular file of a size a read accepts is left
    // to the read, which reports it as it always did.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxGameFile) {
        size_t bytes = 0;
        if (uint8_t* p = MapWithTerminator(fd, size_t(st.st_size), &bytes)) {
            out->data = p;
            out->size = int(st.st_size);
            out->mapBytes = bytes;
            ok = true;
        }
    }
    close(fd);  // the mapping keeps the file
    return ok;
}

}  // namespace

bool GameFile_MappingEnabled() {
    int m = s_mapping.load(std::memory_order_relaxed);
    if (m < 0) {
        const char* v = std::getenv("KN_GAME_FILE_MAP");
        m = (v && std::strcmp(v, "0") == 0) ? 0 : 1;
        s_mapping.store(m, std::memory_order_relaxed);
    }
    return m != 0;
}

void GameFile_SetMapping(bool on) { s_mapping.store(on ? 1 : 0, std::memory_order_relaxed); }

bool GameFile_Open(const char* path, GameFileImage* out) {
    *out = GameFileImage{};
    if (!path) return false;
    if (GameFile_MappingEnabled() && TryMap(path, out)) return true;
    int size = 0;
    uint8_t* data = LoadSave_ReadFile(path, &size);
    if (!data) return false;
    out->data = data;
    out->size = size;
    return true;
}

void GameFile_Close(GameFileImage* image) {
    if (!image || !image->data) return;
    if (image->mapBytes) munmap(image->data, image->mapBytes);
    else KN_FREE(image->data);
    *image = GameFileImage{};
}
