// What tests that reach outside the process share: whether this is a CI run
// (where a missing display or tool fails the test instead of skipping it), a
// shell command's output and exit status, and files read whole.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace kntest {

inline bool InCI() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

// Everything the command wrote to its standard output; *rc gets its exit
// status (-1 when it did not exit normally).
inline std::string Shell(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int st = pclose(p);
        if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else if (rc) {
        *rc = -1;
    }
    return out;
}

// As Shell, without the trailing newlines and spaces.
inline std::string ShellTrimmed(const std::string& cmd) {
    std::string out = Shell(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

inline bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string ReadFileText(const std::string& path) {
    std::stringstream ss;
    ss << std::ifstream(path, std::ios::binary).rdbuf();
    return ss.str();
}

// Everything read from fd until every writer has closed it (a child's pipe).
inline std::string ReadToEnd(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    return text;
}

}  // namespace kntest

// Skips the test without a display or without the tool; in CI both are
// expected, so their absence fails it.
#define KN_REQUIRE_DISPLAY_AND(tool)                                        \
    do {                                                                    \
        const char* d_ = std::getenv("DISPLAY");                            \
        if (!d_ || !*d_) {                                                  \
            if (kntest::InCI()) FAIL() << "no DISPLAY under CI";            \
            GTEST_SKIP() << "no DISPLAY";                                   \
        }                                                                   \
        if (!kntest::HaveTool(tool)) {                                      \
            if (kntest::InCI()) FAIL() << tool " missing under CI";         \
            GTEST_SKIP() << tool " missing";                                \
        }                                                                   \
    } while (0)
