// The checkout's and the build folder's paths, the only test file compiled
// with them (KN_TEST_SOURCE_PATH, KN_TEST_BINARY_PATH).
#include "TestPaths.h"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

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

}  // namespace kntest
