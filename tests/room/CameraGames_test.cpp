// Written games under the X display, run by the runner as a child: what the
// game header decides about cameras, views and drawing. A version-2 game
// scrolls through its views' cameras, view_current walks the views, an
// instance_change keeps the layer-era depth, a kept aspect ratio letter-boxes
// the picture and maps the mouse through it, and drawing starts in the reset
// colour.
#include "../common/XGame.h"

namespace {
using namespace kntest_x;

// The value of var printed after a label and a blank, then a line end.
std::string Show(const std::string& label, const std::string& pushValue) {
    return Print(label + " ") + pushValue + "    call.i $PRINT 1\n    popz.v\n" + Print("\\n");
}
std::string Push(const std::string& var) { return "    push.v " + var + "\n"; }
std::string EndGame() { return "    .call game_end\n    popz.v\n"; }

// Runs dir/game.unx to its own end (the game calls game_end).
GameRun RunToEnd(const std::string& dir, const std::vector<std::string>& extra = {}) {
    return RunGame(dir, extra, nullptr);
}

// Every line of the output that starts with prefix, without it.
std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) v.push_back(line.substr(prefix.size()));
    return v;
}

// A 1280-wide room seen through a 320 x 240 view that follows the player
// (border 64). The player starts at (40, 60) and moves 10 pixels a step up to
// 440; every step prints its view camera's x. Five steps after the player
// stopped the game prints READY; Q ends it.
TEST(CameraGames, ViewFollowingThePlayerScrollsThroughItsCamera) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("import");
    const std::string manifest =
        "game Scroll\nwindow 320 240\nspeed 60\nsource game.asm\n"
        "object oPlayer\n  event 0 0 p_create\n  event 3 0 p_step\n  event 8 0 p_draw\nend\n"
        "room rm\n  size 1280 240\n  colour 0x000000\n  views\n"
        "  view 0 0 0 320 240 0 0 320 240 follow oPlayer border 64 48\n"
        "  layer Instances 0 instances\n  instance oPlayer 40 60\nend\nrooms 0\n";
    const std::string source =
        ".code p_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n.end\n"
        ".code p_step\n" +
        Show("CAM", "    push.i.e 0\n    push.v builtin.view_camera[]\n    call.i camera_get_view_x 1\n") +
        "    push.v self.x\n    push.i.e 440\n    set.i.v lt\n    bf stopped\n"
        "    push.v self.x\n    push.i.e 10\n    add.i.v\n    pop.v.v self.x\n    b moved\n"
        "stopped:\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
        "    push.v global.n\n    push.i.e 5\n    set.i.v eq\n    bf moved\n" +
        Print("READY\\n") +
        "moved:\n    push.v self.x\n    pop.v.v global.px\n    push.v self.y\n    pop.v.v global.py\n"
        "    .call keyboard_check 81\n    push.i.e 0\n    set.i.v gt\n    bf done\n" +
        EndGame() + "done:\n.end\n" + ".code p_draw\n" +
        Expr("draw_set_colour(16711680); draw_circle(g.px, g.py, 8, false)") + ".end\n";
    const std::string dir = kntest::HarnessScratchDir();
    std::string err;
    ASSERT_TRUE(WriteGame(dir, manifest, source, &err)) << err;
    std::string probe;
    const GameRun run = RunGame(dir, {}, [&](int pid, const std::string& log) {
        const std::string w = WaitWindow(pid, "");
        if (w.empty() || !WaitOutput(log, "READY")) {
            ADD_FAILURE() << "no window or READY: " << ReadFileText(log);
            kill(pid, SIGKILL);
            return;
        }
        // The player (blue) sits 440 - 184 = 256 pixels into the scrolled
        // view, 60 pixels from its top; the view's first area (x 0-319) is
        // empty there, and so is the mirror place below.
        probe = Probe(w, {{256, 60}, {120, 60}, {256, 180}});
        X("keydown --window " + w + " q");
    });
    EXPECT_TRUE(run.finished) << run.output;
    EXPECT_EQ(probe, "0,0,255 0,0,0 0,0,0") << run.output;
    const std::vector<std::string> cams = Lines(run.output, "CAM ");
    ASSERT_GE(cams.size(), 45u) << run.output;
    EXPECT_EQ(cams.front(), "0");
    EXPECT_EQ(cams.back(), "184");
    // The camera moves with the player, a step behind it, and never back.
    double last = 0;
    int moves = 0;
    for (const std::string& c : cams) {
        const double v = std::atof(c.c_str());
        EXPECT_GE(v, last) << run.output;
        if (v > last) ++moves;
        last = v;
    }
    EXPECT_GE(moves, 15) << run.output;
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Two views side by side: the Draw event runs once per view with its number,
// Post-Draw and Draw GUI see the value the view loop left (7), and a Step
// sees 0. The first frame ends the game.
TEST(CameraGames, ViewCurrentWalksTheViews) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    const std::string manifest =
        "game Views\nwindow 320 240\nsource game.asm\n"
        "object oShow\n  event 3 0 s_step\n  event 8 0 s_draw\n  event 8 77 s_post\n  event 8 64 s_gui\nend\n"
        "room rm\n  size 640 240\n  views\n"
        "  view 0 0 0 160 240 0 0 160 240\n  view 1 320 0 160 240 160 0 160 240\n"
        "  layer Instances 0 instances\n  instance oShow 10 10\nend\nrooms 0\n";
    const std::string vc = Push("builtin.view_current");
    const std::string source = ".code s_step\n" + Show("STEP", vc) + ".end\n" + ".code s_draw\n" + Show("DRAW", vc) +
                               ".end\n" + ".code s_post\n" + Show("POST", vc) + ".end\n" + ".code s_gui\n" +
                               Show("GUI", vc) + EndGame() + ".end\n";
    const std::string dir = kntest::HarnessScratchDir();
    std::string err;
    ASSERT_TRUE(WriteGame(dir, manifest, source, &err)) << err;
    const GameRun run = RunToEnd(dir);
    EXPECT_TRUE(run.finished) << run.output;
    std::string seen;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);)
        for (const char* p : {"STEP ", "DRAW ", "POST ", "GUI "})
            if (line.rfind(p, 0) == 0) seen += line + ";";
    EXPECT_EQ(seen, "STEP 0;DRAW 0;DRAW 1;POST 7;GUI 7;") << run.output;
    std::system(("rm -rf '" + dir + "'").c_str());
}

// instance_change to an object of another depth: a version-2 game keeps the
// instance's depth and layer, a version-1 game takes the new object's depth.
TEST(CameraGames, InstanceChangeKeepsDepthAndLayerInVersionTwoGames) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    const std::string source =
        ".code a_step\n" + Show("BEFORE", Push("self.depth")) + Show("LAYERA", Push("self.layer")) +
        "    .call instance_change 1 0\n    popz.v\n.end\n" + ".code b_step\n" + Show("AFTER", Push("self.depth")) +
        Show("LAYERB", Push("self.layer")) + EndGame() + ".end\n";
    for (const int major : {2, 1}) {
        SCOPED_TRACE(major);
        const std::string manifest = "game Change\nmajor " + std::to_string(major) +
                                     "\nwindow 320 240\nsource game.asm\n"
                                     "object oA\n  depth 10\n  event 3 0 a_step\nend\n"
                                     "object oB\n  depth -20\n  event 3 0 b_step\nend\n"
                                     "room rm\n  layer Instances 10 instances\n  instance oA 10 10\nend\nrooms 0\n";
        const std::string dir = kntest::HarnessScratchDir();
        std::string err;
        ASSERT_TRUE(WriteGame(dir, manifest, source, &err)) << err;
        const GameRun run = RunToEnd(dir);
        EXPECT_TRUE(run.finished) << run.output;
        const auto before = Lines(run.output, "BEFORE "), after = Lines(run.output, "AFTER ");
        const auto layerA = Lines(run.output, "LAYERA "), layerB = Lines(run.output, "LAYERB ");
        ASSERT_EQ(before.size(), 1u) << run.output;
        ASSERT_EQ(after.size(), 1u) << run.output;
        ASSERT_EQ(layerA.size(), 1u) << run.output;
        ASSERT_EQ(layerB.size(), 1u) << run.output;
        EXPECT_EQ(before[0], "10");
        if (major == 2) {
            EXPECT_EQ(after[0], "10");
            EXPECT_EQ(layerB[0], layerA[0]);
        } else {
            EXPECT_EQ(after[0], "-20");
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

// The first Draw event's draw colour: the reset colour (white) in a
// version-2 game, or the game's "@@DrawColour"; a version-1 game keeps
// starting in black.
TEST(CameraGames, DrawingStartsInTheResetColour) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    struct Case {
        const char* extra;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"", "16777215"},
        {"constant @@DrawColour 0xFF0000\n", "16711680"},
        {"major 1\n", "0"},
    };
    const std::string source =
        ".code d_draw\n" + Show("COLOUR", "    .call draw_get_colour\n") + EndGame() + ".end\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        const std::string manifest = std::string("game Colour\n") + c.extra +
                                     "window 320 240\nsource game.asm\n"
                                     "object oD\n  event 8 0 d_draw\nend\n"
                                     "room rm\n  layer Instances 0 instances\n  instance oD 10 10\nend\nrooms 0\n";
        const std::string dir = kntest::HarnessScratchDir();
        std::string err;
        ASSERT_TRUE(WriteGame(dir, manifest, source, &err)) << err;
        const GameRun run = RunToEnd(dir);
        EXPECT_TRUE(run.finished) << run.output;
        const auto got = Lines(run.output, "COLOUR ");
        ASSERT_FALSE(got.empty()) << run.output;
        EXPECT_EQ(got[0], c.want) << run.output;
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

// A 320 x 240 room in a 640 x 240 window: with the keep-aspect flag (info
// flags 0x10) the picture is letter-boxed into the middle 320 columns and
// the mouse maps through the same rectangle; without it the picture is
// stretched over the window. A click at the picture's centre is the room's
// centre either way; a click at window (400, 60) tells the two apart.
TEST(CameraGames, KeptAspectRatioLetterBoxesThePictureAndTheMouse) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    KN_REQUIRE_DISPLAY_AND("import");
    const std::string pressed = "    .call mouse_check_button_pressed 1\n    push.i.e 0\n    set.i.v gt\n    bf none\n";
    const std::string source =
        ".code m_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n    push.i.e 0\n    conv.i.v\n"
        "    pop.v.v global.clicks\n.end\n"
        ".code m_step\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
        "    push.v global.n\n    push.i.e 5\n    set.i.v eq\n    bf notready\n" +
        Print("READY\\n") + "notready:\n" + pressed + Print("CLICK ") + PrintVar("builtin.mouse_x") + Print(" ") +
        PrintVar("builtin.mouse_y") + Print("\\n") +
        "    push.v global.clicks\n    push.i.e 1\n    add.i.v\n    pop.v.v global.clicks\n"
        "    push.v global.clicks\n    push.i.e 2\n    set.i.v eq\n    bf none\n" +
        EndGame() + "none:\n.end\n";
    struct Case {
        const char* flags;
        const char* picture;  // window (80, 120), (170, 120), (320, 120), (470, 120), (560, 120)
        const char* second;   // where window (400, 60) lands in the room
    };
    const std::vector<Case> cases = {
        {"flags 16\n", "0,0,0 255,0,0 255,0,0 255,0,0 0,0,0", "240 60"},
        {"", "255,0,0 255,0,0 255,0,0 255,0,0 255,0,0", "200 60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const std::string manifest = std::string("game Aspect\n") + c.flags +
                                     "window 640 240\nsource game.asm\n"
                                     "object oM\n  event 0 0 m_create\n  event 3 0 m_step\nend\n"
                                     "room rm\n  size 320 240\n  colour 0x0000FF\n"
                                     "  layer Instances 0 instances\n  instance oM 0 0\nend\nrooms 0\n";
        const std::string dir = kntest::HarnessScratchDir();
        std::string err;
        ASSERT_TRUE(WriteGame(dir, manifest, source, &err)) << err;
        std::string picture;
        const GameRun run = RunGame(dir, {}, [&](int pid, const std::string& log) {
            const std::string w = WaitWindow(pid, "");
            if (w.empty() || !WaitOutput(log, "READY")) {
                ADD_FAILURE() << "no window or READY: " << ReadFileText(log);
                kill(pid, SIGKILL);
                return;
            }
            picture = Probe(w, {{80, 120}, {170, 120}, {320, 120}, {470, 120}, {560, 120}});
            X("mousemove --window " + w + " 320 120 click 1");
            if (!WaitOutput(log, "CLICK ")) {
                ADD_FAILURE() << "the click was not seen: " << ReadFileText(log);
                kill(pid, SIGKILL);
                return;
            }
            X("mousemove --window " + w + " 400 60 click 1");
        });
        EXPECT_TRUE(run.finished) << run.output;
        EXPECT_EQ(picture, c.picture) << run.output;
        const auto clicks = Lines(run.output, "CLICK ");
        ASSERT_EQ(clicks.size(), 2u) << run.output;
        EXPECT_EQ(clicks[0], "160 120");
        EXPECT_EQ(clicks[1], c.second);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

// The default camera of a version-2 game is real from the first step, and
// camera_set_default chooses the camera the room drawing uses: a room
// without views is drawn through it, so the drawing sets it to the room's
// rectangle (its width 100 becomes the room's 320).
TEST(CameraGames, DefaultCameraIsRealAndChosenForTheRoomDrawing) {
    KN_REQUIRE_DISPLAY_AND("xdotool");
    const std::string source =
        ".code k_create\n    push.i.e 0\n    conv.i.v\n    pop.v.v global.n\n" +
        Expr("print(camera_get_view_width(camera_get_default())); g.c = camera_create_view(5, 5, 100, 50); "
             "print(camera_get_view_width(g.c)); camera_set_default(g.c); print(camera_get_default())") +
        PrintVar("global.c") + Print("\\n") + ".end\n" +
        ".code k_step\n    push.v global.n\n    push.i.e 1\n    add.i.v\n    pop.v.v global.n\n"
        "    push.v global.n\n    push.i.e 3\n    set.i.v eq\n    bf wait\n" +
        Print("WIDTH ") + Expr("print(camera_get_view_width(g.c))") + Print("\\n") + EndGame() + "wait:\n.end\n";
    const std::string manifest = "game Default\nwindow 320 240\nsource game.asm\n"
                                 "object oK\n  event 0 0 k_create\n  event 3 0 k_step\nend\n"
                                 "room rm\n  size 320 240\n  layer Instances 0 instances\n  instance oK 0 0\nend\n"
                                 "rooms 0\n";
    const std::string dir = kntest::HarnessScratchDir();
    std::string err;
    ASSERT_TRUE(WriteGame(dir, manifest, source, &err)) << err;
    const GameRun run = RunToEnd(dir);
    EXPECT_TRUE(run.finished) << run.output;
    // The default camera made at load answers with its width (0: never
    // pointed at anything yet, but a camera: not the -1 of none); the new
    // camera becomes the default.
    std::string created;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);)
        if (line.find("|100|") != std::string::npos) created = line;
    ASSERT_FALSE(created.empty()) << run.output;
    int first = -2, chosen = -3, made = -4;
    ASSERT_EQ(std::sscanf(created.c_str(), "%d|100|%d|%d", &first, &chosen, &made), 3) << created;
    EXPECT_GE(first, 0);
    EXPECT_EQ(chosen, made);
    EXPECT_EQ(Lines(run.output, "WIDTH "), std::vector<std::string>{"320|"}) << run.output;
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
