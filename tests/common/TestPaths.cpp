// The checkout's and the build folder's paths, the only test file compiled
// with them (KN_TEST_SOURCE_PATH, KN_TEST_BINARY_PATH).
#include "TestPaths.h"

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kntest {

const char* SourceDir() { return KN_TEST_SOURCE_PATH; }
const char* BinaryDir() { return KN_TEST_BINARY_PATH; }

const char* InBinaryDir(const char* relative) {
    static std::mutex lock;
    static std::deque<std::string> held;  // growing at the end keeps earlier texts in place
    std::lock_guard<std::mutex> hold(lock);
    held.push_back(std::string(KN_TEST_BINARY_PATH) + "/" + relative);
    return held.back().c_str();
}

const char* ScratchRoot() {
    for (const char* name : {"KN_TEST_TMP", "TMPDIR"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "/tmp";
}

namespace {
// The folders NewScratchDir made: a program run by hand leaves nothing
// behind in the scratch root.
struct MadeScratchDirs {
    std::mutex lock;
    std::deque<std::string> dirs;  // growing at the end keeps earlier texts in place
    pid_t owner = getpid();
    ~MadeScratchDirs() {
        if (getpid() != owner) return;
        std::error_code gone;
        for (const std::string& d : dirs) std::filesystem::remove_all(d, gone);
    }
};
MadeScratchDirs& Made() {
    static MadeScratchDirs made;
    return made;
}
}  // namespace

const char* NewScratchDir(const char* prefix) {
    const std::string root = ScratchRoot();
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    std::string pattern = root + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return nullptr;
    MadeScratchDirs& made = Made();
    std::lock_guard<std::mutex> hold(made.lock);
    made.dirs.push_back(buf.data());
    return made.dirs.back().c_str();
}

}  // namespace kntest
