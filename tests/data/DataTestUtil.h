// Shared pieces of the data tests: outside tools as oracles (python3,
// coreutils), which must be present when CI=true, and a scratch folder.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace datatest {

inline bool ToolPresent(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// True when the tool can be used; otherwise the test fails under CI and is
// skipped elsewhere (the caller returns).
#define DATA_REQUIRE_TOOL(tool)                                                              \
    do {                                                                                     \
        if (!datatest::ToolPresent(tool)) {                                                  \
            const char* ci = std::getenv("CI");                                              \
            if (ci && std::string(ci) == "true") FAIL() << tool << " is needed under CI";    \
            GTEST_SKIP() << tool << " not installed";                                        \
        }                                                                                    \
    } while (0)

// Standard output of a shell command.
inline std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::string Python(const std::string& dir, const std::string& script) {
    const std::string path = dir + "/oracle.py";
    std::ofstream(path) << script;
    return Capture("python3 '" + path + "'");
}

inline std::string ScratchDir(const char* tag) {
    const char* base = std::getenv("KN_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    std::system(("mkdir -p '" + root + "'").c_str());
    std::string pattern = root + "/" + tag + "-XXXXXX";
    char* d = mkdtemp(pattern.data());
    return d ? std::string(d) : std::string();
}

inline std::string ReadFile(const std::string& path) {
    std::stringstream ss;
    ss << std::ifstream(path, std::ios::binary).rdbuf();
    return ss.str();
}

inline std::string Hex(const uint8_t* p, int n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

}  // namespace datatest
