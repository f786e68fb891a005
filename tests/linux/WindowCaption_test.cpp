// The window title of the running demo read from outside with xprop: the
// room caption the game writes every step ("Balls: N") reaches the X window
// and follows the count as balls are collected and their alarms remove them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostTestUtil.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace windowcaption_test {

namespace {

const std::string kRunner = std::string(KN_BINARY_DIR) + "/kestrelon";
const std::string kDemo = std::string(KN_BINARY_DIR) + "/demo/game.unx";
constexpr int kGuardSeconds = 120;

bool HaveTool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The window's WM_NAME as xprop prints it ("" when xprop says nothing).
std::string TitleOf(unsigned long window) {
    const std::string cmd = "xprop -id " + std::to_string(window) + " WM_NAME 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    const size_t open = out.find('"'), close = out.rfind('"');
    return open != std::string::npos && close > open ? out.substr(open + 1, close - open - 1) : "";
}

}  // namespace

TEST(WindowCaption, RoomCaptionIsTheWindowTitleAndFollowsTheGame) {
    KN_REQUIRE_DISPLAY();
    if (!HaveTool("xprop")) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "xprop (x11-utils) is missing";
        GTEST_SKIP() << "xprop is not installed";
    }
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> titles;
    const kntest::RunResult r = kntest::RunProgram({kRunner, "-game", kDemo}, kGuardSeconds, [&](int pid, const std::string&) {
        const Window w = kntest::FindWindowOfPid(d, pid);
        if (!w) return false;
        const std::string t = TitleOf(w);
        if (titles.empty() || titles.back() != t) titles.push_back(t);
        // The four balls of the first room live two seconds.
        if (t != "Balls: 0") return false;
        kntest::SendClose(w);
        return true;
    });
    XCloseDisplay(d);
    EXPECT_FALSE(r.hung) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string seen;
    for (const std::string& t : titles) seen += "[" + t + "] ";
    ASSERT_FALSE(titles.empty()) << r.output;
    EXPECT_EQ(titles.back(), "Balls: 0") << seen;
    // Earlier titles counted the balls still there (4 at the start, one less
    // once the player has collected the one coming its way).
    bool counting = false;
    for (const std::string& t : titles) counting = counting || t == "Balls: 4" || t == "Balls: 3";
    EXPECT_TRUE(counting) << seen;
}

}  // namespace windowcaption_test
