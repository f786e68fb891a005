// Written games under the X display, run by the runner as a child: view ports,
// window and surface sizes as far out as a signed word can put them, whether
// a damaged room record holds them or a script sets them, give a clean run
// (the drawing size held to what the device can make), never an overflow or
// memory corruption.
#include "../common/XGame.h"

namespace {
using namespace kntest_x;

struct PortCase {
    std::string what;
    std::string firstView;  // rm_first's view 0: view x y w h, port x y w h
    std::string firstCode;  // rm_first's creation code (statements)
    std::string expect;     // printed before the first room's drawing
};

// Runs dir/game.unx to its end; its exit status, or -1 when it did not end by
// itself.
int RunStatus(const std::string& dir, std::string* output) {
    const std::string log = dir + "/out.txt";
    const pid_t pid = StartRunner(dir, log, {});
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *output = ReadFileText(log);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two rooms with views on: the first draws once with the case's view and
// creation code and goes on; the second (its view 0 possibly moved by the
// first room's code) draws once and ends the game.
TEST(PortLimits, HugePortsWindowAndSurfaceSizesRunCleanly) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    const std::string most = "2147483647", below = "2147483646", least = "-2147483648";
    const std::vector<PortCase> cases = {
        {"damaged port x", "0 0 64 64 " + most + " 0 64 64", "", ""},
        {"damaged port width", "0 0 64 64 0 0 " + most + " 64", "", ""},
        {"damaged port y and height", "0 0 64 64 0 " + most + " 64 " + most, "", ""},
        {"damaged port x at the least", "0 0 64 64 " + least + " 0 " + most + " 64", "", ""},
        // (The view builtins take values below 2^31 - 1.)
        {"script port x and width", "0 0 64 64 0 0 64 64",
         "view_set_xport(0, " + below + "); view_set_wport(0, " + below + "); print(view_get_xport(0))", below + "|"},
        {"script ports without the application surface", "0 0 64 64 0 0 64 64",
         "application_surface_enable(false); view_set_yport(0, " + below + "); view_set_hport(0, " + below +
             "); print(view_get_hport(0))",
         below + "|"},
        // (One side at a time: the other small keeps the window cheap.)
        {"script window width", "0 0 64 64 0 0 64 64", "window_set_size(" + most + ", 64); print('set')", "set|"},
        {"script window height", "0 0 64 64 0 0 64 64", "window_set_size(64, " + most + "); print('set')", "set|"},
        {"script surface size", "0 0 64 64 0 0 64 64",
         "print(surface_create(" + most + ", 64)); print(surface_create(64, " + most + "))",
         "ref surface -1|ref surface -1|"},
        {"script port of the next room", "0 0 64 64 0 0 64 64",
         "room_set_viewport(1, 0, true, " + most + ", 0, 64, 64); print('set')", "set|"},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string manifest =
            "game Ports\nwindow 64 64\nsource game.asm\n"
            "object oFirst\n  event 8 0 first_draw\nend\n"
            "object oSecond\n  event 8 0 second_draw\nend\n"
            "room rm_first\n  size 64 64\n  code first_code\n  views\n  view 0 " + c.firstView +
            "\n  layer Instances 0 instances\n  instance oFirst 8 8\nend\n"
            "room rm_second\n  size 64 64\n  views\n  view 0 0 0 64 64 0 0 64 64\n"
            "  layer Instances 0 instances\n  instance oSecond 8 8\nend\nrooms 0 1\n";
        const std::string source = ".code first_code\n" + (c.firstCode.empty() ? std::string() : Expr(c.firstCode)) +
                                   ".end\n.code first_draw\n" + Expr("print('A'); room_goto_next()") +
                                   ".end\n.code second_draw\n" + Expr("print('B'); game_end()") + ".end\n";
        const std::string dir = kntest::HarnessScratchDir();
        std::string err;
        ASSERT_TRUE(WriteGame(dir, manifest, source, &err)) << err;
        std::string out;
        EXPECT_EQ(RunStatus(dir, &out), 0) << out;
        const size_t drawn = out.find("A|");
        EXPECT_NE(drawn, std::string::npos) << out;
        EXPECT_LT(out.find(c.expect), drawn) << out;
        EXPECT_TRUE(drawn != std::string::npos && out.find("B|", drawn) != std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
    }
}

// The drawing size the views ask for is held to the monitor's: ports wider
// and taller than the display give an application surface of the display's
// size (the runner's start-up connects the room to the window layer's
// display size; without it the surface took the ports' whole size).
TEST(PortLimits, PortsLargerThanTheDisplayGiveTheDisplaysSize) {
    KN_REQUIRE_DISPLAY_AND("xdpyinfo");
    const std::string manifest =
        "game Ports\nwindow 64 64\nsource game.asm\n"
        "object oFirst\n  event 8 0 first_draw\nend\n"
        "room rm_first\n  size 64 64\n  views\n  view 0 0 0 64 64 0 0 6000 5000\n"
        "  layer Instances 0 instances\n  instance oFirst 8 8\nend\nrooms 0\n";
    const std::string source =
        std::string(".code first_draw\n") +
        "    push.v builtin.application_surface\n    call.i surface_get_width 1\n    pop.v.v global.sw\n"
        "    push.v builtin.application_surface\n    call.i surface_get_height 1\n    pop.v.v global.sh\n" +
        Expr("print('drawsize'); print(g.sw); print(g.sh); print(display_get_width()); print(display_get_height()); "
             "game_end()") +
        ".end\n";
    const std::string dir = kntest::HarnessScratchDir();
    std::string err;
    ASSERT_TRUE(WriteGame(dir, manifest, source, &err)) << err;
    std::string out;
    EXPECT_EQ(RunStatus(dir, &out), 0) << out;
    int sw = 0, sh = 0, dw = 0, dh = 0;
    const size_t at = out.find("drawsize|");
    const bool found =
        at != std::string::npos && std::sscanf(out.c_str() + at, "drawsize|%d|%d|%d|%d|", &sw, &sh, &dw, &dh) == 4;
    ASSERT_TRUE(found) << out;
    ASSERT_GT(dw, 0) << out;
    ASSERT_LT(dw, 6000) << out;
    EXPECT_EQ(sw, dw) << out;
    EXPECT_EQ(sh, std::min(5000, dh)) << out;
    if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
