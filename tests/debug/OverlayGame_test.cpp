// The overlay in a running game under an X display: show_debug_overlay(true)
// draws the main menu bar and, after its first frames, the FPS window over
// the room (probed on a screenshot of the window); a slider of a
// script-built view bound to an instance variable, clicked with injected
// mouse input, writes the variable.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/XGame.h"

// This file's helpers stay its own when the area's files are compiled together.
namespace overlaygame_test {

namespace {
using kntest_x::Probe;
using kntest_x::ReadFileText;
using kntest_x::Shell;
using kntest_x::Print;
using kntest_x::WaitChild;

bool WaitOutput(const std::string& log, const std::string& text, int tenths = 300) {
    for (int i = 0; i < tenths * 10; ++i) {
        if (ReadFileText(log).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const char* kManifest =
    "game OverlayGame\nwindow 400 300\nspeed 60\nsource game.asm\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\nend\n"
    "room rm_main\n  size 400 300\n  colour 0x00ff00\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
    "rooms 0\n";

// Create: val = 50, the overlay on (when asked), a view at (0, 120) with a
// slider from 0 to 100 on val, and a view without a name (the GUI refuses
// empty titles) watching val. Step: "READY" at frame 12, "CHANGED <val>"
// and the end once val moved, the end anyway after 20 s (the test ends the
// game without the overlay with Esc once it has its screenshot).
std::string Source(bool overlay) {
    std::string s = ".code main_create\n    push.d 50\n    conv.d.v\n    pop.v.v self.val\n";
    if (overlay)
        s += kntest::ExprCompiler("show_debug_overlay(true); dbg_view('V', true, 0, 120, 300, 160); "
                                  "dbg_slider(ref_create(0, 'val'), 0, 100); dbg_view('', true, 200, 20, 100, 60); "
                                  "dbg_watch(ref_create(0, 'val'))")
                 .Compile();
    s += "    push.d 0\n    conv.d.v\n    pop.v.v global.n\n.end\n";
    s += ".code main_step\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
         "    push.v global.n\n    push.i.e 12\n    set.i.v eq\n    bf notready\n" +
         Print("READY\\n") +
         "notready:\n    push.v self.val\n    push.i.e 50\n    set.i.v ne\n    bf same\n" + Print("CHANGED ") +
         "    push.v self.val\n    call.i $PRINT 1\n    popz.v\n" + Print("\\n") +
         "    call.i game_end 0\n    popz.v\nsame:\n    push.v global.n\n    push.i.e 1200\n    set.i.v gt\n"
         "    bf done\n    call.i game_end 0\n    popz.v\ndone:\n.end\n";
    return s;
}

struct GameRun {
    std::string output;
    bool finished = false;
};

// Runs the game as a child while driver(window, log) acts on it.
GameRun RunGame(bool overlay, const std::function<void(const std::string&, const std::string&)>& driver) {
    GameRun run;
    const std::string dir = kntest::HarnessScratchDir();
    std::ofstream(dir + "/game.asm", std::ios::binary) << Source(overlay);
    std::vector<kngw::RoomDef> rooms;
    std::string rest, err;
    kngw::Project p;
    std::vector<uint8_t> img;
    if (!kngw::ParseRoomManifest(kManifest, &rooms, &rest, &err) || !kngw::ParseManifest(rest, dir, &p, &err) ||
        !kngw::WriteGame(p, &img, &err) || !kngw::AppendRoomChunk(rooms, p, &img, &err)) {
        ADD_FAILURE() << err;
        return run;
    }
    std::ofstream(dir + "/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    const std::string log = dir + "/out.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::freopen(log.c_str(), "w", stdout);
        (void)f;
        dup2(fileno(stdout), 2);
        setenv("HOME", dir.c_str(), 1);
        std::string exe = std::string(KN_BINARY_DIR) + "/kestrelon", game = dir + "/game.unx";
        execl(exe.c_str(), exe.c_str(), "-game", game.c_str(), "-noaudio", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return run;
    const std::string window = Shell("timeout 120 xdotool search --sync --onlyvisible --pid " + std::to_string(pid) +
                                     " 2>/dev/null | head -1");
    if (!window.empty() && driver) driver(window, log);
    run.finished = WaitChild(pid, 120);
    run.output = ReadFileText(log);
    std::system(("rm -rf '" + dir + "'").c_str());
    return run;
}

TEST(OverlayGame, MenuBarAndFpsWindowShowAndASliderWritesTheVariable) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("import");
    KN_REQUIRE_DISPLAY_AND("convert");
    // The points: the menu bar, the FPS window's title bar at the GUI's
    // default place, and the room below everything.
    const std::vector<std::pair<int, int>> points = {{5, 5}, {70, 68}, {390, 290}};
    std::string plain, shown;
    const GameRun off = RunGame(false, [&](const std::string& w, const std::string& log) {
        ASSERT_TRUE(WaitOutput(log, "READY"));
        plain = Probe(w, points);
        // The window stays until the shot is taken, however slow the machine.
        std::system(("xdotool key --window " + w + " Escape >/dev/null 2>&1").c_str());
    });
    EXPECT_EQ(plain, "0,255,0 0,255,0 0,255,0") << off.output;
    const GameRun on = RunGame(true, [&](const std::string& w, const std::string& log) {
        ASSERT_TRUE(WaitOutput(log, "READY"));
        shown = Probe(w, points);
        // The slider's row: view at y 120, title bar 19, padding 8, the
        // section header 19 and spacing 4, then a 19-pixel slider in the
        // right column. A click near its right end sets a value near 100.
        const std::string at = "xdotool mousemove --window " + w + " 270 180 >/dev/null 2>&1";
        std::system(at.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::system("xdotool mousedown 1 >/dev/null 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::system("xdotool mouseup 1 >/dev/null 2>&1");
        WaitOutput(log, "CHANGED", 100);
    });
    std::istringstream in(shown);
    std::string bar, fps, room;
    in >> bar >> fps >> room;
    EXPECT_NE(bar, "0,255,0") << "menu bar missing: " << shown;
    EXPECT_NE(fps, "0,255,0") << "FPS window missing: " << shown;
    EXPECT_EQ(room, "0,255,0") << shown;
    const size_t c = on.output.find("CHANGED ");
    ASSERT_NE(c, std::string::npos) << on.output;
    EXPECT_GT(std::atof(on.output.c_str() + c + 8), 60.0) << on.output;
}

}  // namespace

}  // namespace overlaygame_test
