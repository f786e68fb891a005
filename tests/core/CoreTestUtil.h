// Small helpers for the core utility tests: scratch files and running the
// outside reference tools (coreutils, python3) on them.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace coretest {

// A fresh scratch directory under KN_TEST_TMP (or /tmp).
inline std::string MakeTempDir() {
    const char* base = std::getenv("KN_TEST_TMP");
    std::string root = (base && *base) ? base : "/tmp";
    std::string mk = "mkdir -p '" + root + "'";
    if (std::system(mk.c_str()) != 0) root = "/tmp";
    std::string templ = root + "/kn_core_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    char* dir = mkdtemp(buf.data());
    return dir ? std::string(dir) : std::string();
}

// A scratch directory removed with its contents at scope end.
struct ScopedTempDir {
    std::string path = MakeTempDir();
    ScopedTempDir() = default;
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    ~ScopedTempDir() {
        if (path.size() > 5) {
            std::string cmd = "rm -rf '" + path + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        }
    }
};

inline bool WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

inline std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Runs a shell command and returns its standard output; ok is false when the
// command could not run or exited non-zero.
inline std::string RunCommand(const std::string& cmd, bool* ok = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (ok) *ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (ok) *ok = (rc == 0);
    return out;
}

inline bool HaveTool(const std::string& name) {
    bool ok = false;
    RunCommand("command -v " + name + " >/dev/null 2>&1", &ok);
    return ok;
}

// An outside reference tool the test compares against: missing, the test
// fails under CI (CI=true) and skips elsewhere.
#define KN_REQUIRE_TOOL(name)                                                            \
    do {                                                                                 \
        if (!coretest::HaveTool(name)) {                                                 \
            const char* ci_ = std::getenv("CI");                                         \
            if (ci_ && std::string(ci_) == "true") FAIL() << name << " missing under CI"; \
            GTEST_SKIP() << name << " not installed";                                    \
        }                                                                                \
    } while (0)

inline std::string Hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Deterministic pseudo-random bytes for round-trip data.
inline std::string NoiseBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 7);
    }
    return s;
}

}  // namespace coretest
