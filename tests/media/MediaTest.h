// Shared pieces of the media tests: outside tools and the display they need
// (missing ones fail in CI), and a one-room game run with HOME pointing at a
// scratch folder so that files the game saves can be found.
#pragma once
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "../common/BuiltinHarness.h"

namespace kntest {

inline bool MediaInCI() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

inline bool MediaHaveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}

inline bool MediaHaveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a shell command (standard output only).
inline std::string MediaShell(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Empty when the display and every tool are present; else why not.
inline std::string MediaMissing(bool display, std::initializer_list<const char*> tools) {
    if (display && !MediaHaveDisplay()) return "no X display";
    for (const char* t : tools)
        if (!MediaHaveTool(t)) return std::string(t) + " missing";
    return {};
}

#define KN_MEDIA_REQUIRE(display, ...)                                          \
    do {                                                                        \
        const std::string why_ = kntest::MediaMissing(display, {__VA_ARGS__});  \
        if (!why_.empty()) {                                                    \
            if (kntest::MediaInCI()) FAIL() << why_ << " in CI";                \
            GTEST_SKIP() << why_;                                               \
        }                                                                       \
    } while (0)

// Runs the Create-event code in a game named `name` with HOME at `home`; the
// game's save area is then home + "/.config/" + name + "/".
inline GameRun RunMediaGame(const std::string& name, const std::string& home, const std::string& createCode,
                            int timeoutSeconds = 120) {
    setenv("HOME", home.c_str(), 1);
    const std::string manifest = "game " + name +
                                 "\nwindow 64 64\nspeed 60\nsource game.asm\n"
                                 "object obj_main\n  event 0 0 main_create\nend\n"
                                 "room rm_main\n  size 64 64\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
                                 "rooms 0\n";
    // An error these games expect ends them with its report, without waiting
    // on the error box for an answer.
    return RunWrittenGame(manifest, ".code main_create\n" + createCode + "\n.end\n", "-noerrors", timeoutSeconds);
}

}  // namespace kntest
