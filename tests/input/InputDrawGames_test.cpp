// Written games under an X display where input meets drawing: visible
// virtual keys are drawn as white rectangles at their GUI rectangles mapped
// to the window, a maximised GUI with scales and offsets places GUI drawing
// and maps the pointer back to GUI coordinates, and clicks and drags made
// with xdotool on the mouse (device 0) raise tap and drag gesture events.
#include "../common/XGame.h"

namespace {
using namespace kntest_x;

const char* kManifest =
    "game InputDraw\nwindow 400 300\nspeed 60\nsource game.asm\n"
    "object obj_main\n  event 0 0 main_create\n  event 3 0 main_step\n  event 8 64 main_gui\n"
    "  event 13 64 g_tap\n  event 13 66 g_start\n  event 13 68 g_end\nend\n"
    "room rm_main\n  size 400 300\n  colour 0x00ff00\n  layer Instances 0 instances\n  instance obj_main 0 0\nend\n"
    "rooms 0\n";

// "<name> <key value>...\n" from the event's data map.
std::string LogEvent(const std::string& unit, const std::string& name, const std::vector<std::string>& keys) {
    std::string s = ".code " + unit + "\n    push.v builtin.event_data\n    pop.v.v global.m\n" + Print(name);
    for (const std::string& k : keys)
        s += Expr("g.t = ds_map_find_value(g.m, '" + k + "')") + Print(" ") + PrintVar("global.t");
    return s + Print("\\n") + ".end\n";
}

// create runs once; gui draws in the Draw GUI event. From frame 10 on, each
// frame prints "READY" once and then "M <GUI x> <GUI y>" of device 0; Q
// ends the game.
std::string Source(const std::string& create, const std::string& gui) {
    std::string s = ".code main_create\n" + Expr(create) + "    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n.end\n";
    s += ".code main_step\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
         "    push.v global.n\n    push.i.e 10\n    set.i.v eq\n    bf notready\n" +
         Print("READY ") + Expr("g.t = display_get_gui_width()") + PrintVar("global.t") + Print(" ") +
         Expr("g.t = display_get_gui_height()") + PrintVar("global.t") + Print("\\n") +
         "notready:\n    push.v global.n\n    push.i.e 10\n    set.i.v gt\n    bf early\n" + Print("M ") +
         Expr("g.t = device_mouse_x_to_gui(0)") + PrintVar("global.t") + Print(" ") +
         Expr("g.t = device_mouse_y_to_gui(0)") + PrintVar("global.t") + Print("\\n") +
         "early:\n    .call keyboard_check 81\n    push.i.e 0\n    set.i.v gt\n    bf done\n"
         "    .call game_end\n    popz.v\ndone:\n.end\n";
    s += ".code main_gui\n" + (gui.empty() ? std::string() : Expr(gui)) + ".end\n";
    s += LogEvent("g_tap", "TAP", {"rawposX", "rawposY", "tapcount"});
    s += LogEvent("g_start", "DRAGSTART", {"rawstartposX", "rawstartposY"});
    s += LogEvent("g_end", "DRAGEND", {"rawposX", "rawposY"});
    return s;
}

// Runs the game; driver(window, log) acts once "READY" is out, then Q ends it.
GameRun RunDrawGame(const std::string& create, const std::string& gui,
            const std::function<void(const std::string&, const std::string&)>& driver) {
    const std::string dir = kntest::HarnessScratchDir();
    std::string err;
    if (!WriteGame(dir, kManifest, Source(create, gui), &err)) {
        ADD_FAILURE() << err;
        return {};
    }
    GameRun run = RunGame(dir, {}, [&](int pid, const std::string& log) {
        const std::string w = WaitWindow(pid, "");
        ASSERT_FALSE(w.empty());
        ASSERT_TRUE(WaitOutput(log, "READY")) << ReadFileText(log);
        driver(w, log);
        X("keydown --window " + w + " q");
    });
    std::system(("rm -rf '" + dir + "'").c_str());
    return run;
}

const char* kWhite = "255,255,255";
const char* kGreen = "0,255,0";
const char* kRed = "255,0,0";

struct ProbeCase {
    int x, y;
    const char* colour;
};

void ExpectProbes(const std::string& window, const std::vector<ProbeCase>& cases) {
    std::vector<std::pair<int, int>> points;
    std::string want;
    for (const ProbeCase& c : cases) {
        points.push_back({c.x, c.y});
        want += std::string(want.empty() ? "" : " ") + c.colour;
    }
    EXPECT_EQ(Probe(window, points), want);
}

TEST(VirtualKeyDrawing, ShownKeysAreWhiteAtTheirGUIRectangleScaledToTheWindow) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("import");
    KN_REQUIRE_DISPLAY_AND("convert");
    // GUI 200 x 150 on a 400 x 300 window: every GUI pixel is two window
    // pixels. The key (20, 30, 40 x 20) covers window x 40..120, y 60..100;
    // the second key was shown and hidden again, the third never shown.
    const GameRun run = RunDrawGame(
        "display_set_gui_size(200, 150); g.k = virtual_key_add(20, 30, 40, 20, 65); virtual_key_show(g.k); "
        "g.h = virtual_key_add(100, 100, 10, 10, 66); virtual_key_show(g.h); virtual_key_hide(g.h); "
        "g.u = virtual_key_add(150, 10, 10, 10, 67)",
        "", [](const std::string& w, const std::string&) {
            ExpectProbes(w, {{41, 61, kWhite},
                             {118, 98, kWhite},
                             {80, 80, kWhite},
                             {37, 80, kGreen},
                             {80, 57, kGreen},
                             {123, 80, kGreen},
                             {80, 103, kGreen},
                             {205, 205, kGreen},
                             {305, 25, kGreen}});
        });
    EXPECT_TRUE(run.finished) << run.output;
    EXPECT_NE(run.output.find("READY 200 150"), std::string::npos) << run.output;
}

TEST(GUIMaximise, ScalesAndOffsetsPlaceGUIDrawingAndMapThePointerBack) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("import");
    KN_REQUIRE_DISPLAY_AND("convert");
    // Scale 2 and offsets (10, 20): GUI (0, 0) is window (10, 20) and GUI
    // (50, 40) window (110, 100); the GUI is 400 / 2 by 300 / 2. The
    // maximised GUI has no set size, so a virtual key's GUI rectangle is in
    // window pixels.
    const GameRun run = RunDrawGame("display_set_gui_maximise(2, 2, 10, 20); g.k = virtual_key_add(300, 200, 20, 20, 65); "
                            "virtual_key_show(g.k)",
                            "draw_set_colour(255); draw_rectangle(0, 0, 50, 40, false)",
                            [](const std::string& w, const std::string& log) {
                                ExpectProbes(w, {{13, 23, kRed},
                                                 {107, 97, kRed},
                                                 {7, 23, kGreen},
                                                 {13, 17, kGreen},
                                                 {114, 60, kGreen},
                                                 {60, 104, kGreen},
                                                 {302, 202, kWhite},
                                                 {318, 218, kWhite},
                                                 {322, 210, kGreen}});
                                X("mousemove --window " + w + " 110 100");
                                EXPECT_TRUE(WaitOutput(log, "M 50 40")) << ReadFileText(log);
                                X("mousemove --window " + w + " 10 20");
                                EXPECT_TRUE(WaitOutput(log, "M 0 0")) << ReadFileText(log);
                            });
    EXPECT_TRUE(run.finished) << run.output;
    EXPECT_NE(run.output.find("READY 200 150"), std::string::npos) << run.output;
}

TEST(GUIMaximise, WithoutArgumentsTheGUIIsTheWindowFromItsTopLeftCorner) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("import");
    KN_REQUIRE_DISPLAY_AND("convert");
    const GameRun run = RunDrawGame("display_set_gui_size(100, 100); display_set_gui_maximise()",
                            "draw_set_colour(255); draw_rectangle(0, 0, 30, 30, false)",
                            [](const std::string& w, const std::string& log) {
                                ExpectProbes(w, {{2, 2, kRed}, {28, 28, kRed}, {34, 10, kGreen}, {10, 34, kGreen}});
                                X("mousemove --window " + w + " 123 45");
                                EXPECT_TRUE(WaitOutput(log, "M 123 45")) << ReadFileText(log);
                            });
    EXPECT_TRUE(run.finished) << run.output;
    EXPECT_NE(run.output.find("READY 400 300"), std::string::npos) << run.output;
}

TEST(GestureGame, ClicksAndDragsOnTheMouseRaiseTapAndDragEvents) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    // Presses are held across a few frames: a press and release between two
    // polls is never seen held.
    const GameRun run = RunDrawGame("g.t = 0", "", [](const std::string& w, const std::string& log) {
        X("mousemove --window " + w + " 50 60 sleep 0.1 mousedown 1 sleep 0.08 mouseup 1");
        EXPECT_TRUE(WaitOutput(log, "TAP")) << ReadFileText(log);
        X("sleep 0.3 mousemove --window " + w + " 100 100 sleep 0.1 mousedown 1 sleep 0.4 mousemove --window " + w +
          " 150 120 sleep 0.1 mousemove --window " + w + " 200 150 sleep 0.3 mouseup 1");
        EXPECT_TRUE(WaitOutput(log, "DRAGEND")) << ReadFileText(log);
    });
    EXPECT_TRUE(run.finished) << run.output;
    EXPECT_NE(run.output.find("TAP 50 60 1\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("DRAGSTART 100 100\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("DRAGEND 200 150\n"), std::string::npos) << run.output;
    // One tap: the drag's press came too far away and too late for a second.
    EXPECT_EQ(run.output.find("TAP", run.output.find("TAP") + 1), std::string::npos) << run.output;
}

}  // namespace
